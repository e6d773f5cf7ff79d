/* Call set-up senders: offer destinations and keys, the offer resend,
 * Preaccept, Reject and Terminate. The Offer itself is built in
 * ko_call_offer_send.cpp and the Accept in ko_call_accept_send.cpp. */
#include <pjmedia/signaling/ko_call_setup_send.h>

#include <pjmedia/signaling/ko_call_send.h>
#include "ko_call_setup_send_util.h"
#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/call/ko_call_participants.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_video_codec.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/params/ko_voip_params_registry.h>
#include <pjmedia/signaling/ko_call_incall_send.h>
#include <pjmedia/signaling/ko_call_missed_event.h>
#include <pjmedia/signaling/ko_local_capabilities.h>
#include <pjmedia/signaling/ko_voip_capabilities.h>

#include <ko_os.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

using namespace ko_setup_send;

namespace {

/* What the preaccept reports for any failed send. */
const pj_status_t kPreacceptSendFailed = PJ_ERRNO_START_STATUS + 24;

} // namespace

/* ---------------------------------------------------- offer helpers */

PJ_DEF(pj_status_t) handle_destination_device_on_send_offer(ko_call_participant_jid *const *targets,
                                                            unsigned n, ko_call_offer_t *offer)
{
    // Only a call with one target uses the destination list. With several targets it stays empty
    // and the function succeeds; with none, or a null first entry, it fails. The list is cleared
    // before these tests, so an offer reused from an earlier attempt doesn't keep old devices.
    if (!targets || !offer)
        return PJ_EINVAL;
    pj_bzero(&offer->destinations, sizeof(offer->destinations));
    if (n > 1)
        return PJ_SUCCESS;
    if (n == 0 || !targets[0])
        return PJ_EINVAL;
    const ko_call_participant_jid *t = targets[0];
    // The clamp keeps the index within the slots of the list: a target with more devices than
    // KO_CALL_MSG_MAX_DESTINATIONS has the surplus left out, and the call still goes ahead.
    const pj_uint64_t devices =
        std::min<pj_uint64_t>(ko_call_participant_jid_device_count(t), KO_CALL_MSG_MAX_DESTINATIONS);
    // A single device needs no list, so count 0 covers both "one device" and "several targets".
    // Later steps rely on this: handle_keys_on_send_offer uses one key slot for it, and
    // resend_offer_on_decryption_failure takes an empty list as the non-md format.
    if (devices < 2)
        return PJ_SUCCESS;
    // Two or more devices can't be expressed when the process runs in non-md mode, so the offer is
    // refused instead of reaching just some of them.
    if (ko_call_is_non_md_mode())
        return PJ_EINVAL;
    for (pj_uint64_t i = 0; i < devices; ++i) {
        pj_status_t st = ko_call_destination_list_add(&offer->destinations, t->devices[i]);
        // One failed add empties the whole list, so the caller never sees a partly filled one
        // whose count would pass for the full set of devices.
        if (st != PJ_SUCCESS) {
            pj_bzero(&offer->destinations, sizeof(offer->destinations));
            return PJ_EINVAL;
        }
    }
    return PJ_SUCCESS;
}

// Fills one key slot from the random source registered in the crypto callbacks. Without such a
// source it returns PJ_ENOTFOUND and leaves the slot untouched. Otherwise the callback's own
// status is passed on, and the caller must check it before using the bytes.
PJ_DEF(pj_status_t) generate_raw_e2e_keys(pj_uint8_t key[KO_CALL_MSG_KEY_SIZE])
{
    if (!key)
        return PJ_EINVAL;
    voip_crypto_callbacks_t cbs;
    ko_call_get_crypto_callbacks(&cbs);
    if (!cbs.get_random_bytes)
        return PJ_ENOTFOUND;
    return cbs.get_random_bytes(key, KO_CALL_MSG_KEY_SIZE, cbs.user_data);
}

// Gives the offer its end-to-end keys, one slot per destination in the same order as the
// destination list. Call it after the destinations and group information are filled, because both
// decide how many keys are made. A group offer returns early with no keys, keygen or key_len set.
PJ_DEF(pj_status_t) handle_keys_on_send_offer(ko_call_ctx_t *ctx, ko_call_offer_t *offer)
{
    if (!ctx || !offer)
        return PJ_EINVAL;
    /* Group members derive their keys from the group's rekey instead. */
    if (offer->group_info.participant_count > 0)
        return PJ_SUCCESS;
    /* The raw count, not the clamped one: a list past its slots has no
     * key slot for every device. */
    if (offer->destinations.count > KO_CALL_MSG_MAX_KEYS)
        return PJ_EBUG;
    // The cast loses nothing, as the count was just checked against KO_CALL_MSG_MAX_KEYS.
    const unsigned dests = (unsigned)offer->destinations.count;

    // A key already held by the call is reused when there is at most one destination. With
    // several, each device gets a key of its own, so the held key is not used even when its length
    // is right.
    if (ctx->raw_e2e_len == KO_CALL_RAW_E2E_KEY_SIZE && dests < 2) {
        std::memcpy(offer->keys[0], ctx->raw_e2e_key, KO_CALL_MSG_KEY_SIZE);
    } else {
        // An empty destination list still means one receiver, hence at least one slot: 0
        // destinations fill keys[0], 3 destinations fill keys[0] to keys[2].
        const unsigned slots = std::max(dests, 1u);
        for (unsigned i = 0; i < slots; ++i) {
            pj_status_t st = generate_raw_e2e_keys(offer->keys[i]);
            if (st != PJ_SUCCESS) {
                PJ_LOG(1, (kSender, "handle_keys_on_send_offer: generate_raw_e2e_keys error %d",
                           st));
                // Slots filled before the failure are wiped too, so no half-keyed offer is left
                // behind. The keygen and key_len fields have not been set at this point.
                pj_bzero(offer->keys, sizeof(offer->keys));
                return st;
            }
        }
    }
    offer->keygen = (pj_uint32_t)ctx->keygen_version;
    offer->key_len = KO_CALL_MSG_KEY_SIZE;
    return PJ_SUCCESS;
}

// Bookkeeping once an offer has gone out. The participant is optional, and clearing its deadline
// ends the wait for that offer. The application event is posted after the call info mutex is
// released, so a handler that needs that mutex isn't blocked by this function.
PJ_DEF(void) on_offer_sent(ko_call_ctx_t *ctx, const ko_call_offer_t *offer,
                           ko_call_participant_t *p)
{
    PJ_UNUSED_ARG(offer);
    if (!ctx)
        return;
    if (p)
        p->offer_deadline = 0;
    ko_call_lock_call_info_mutex();
    // Only the first offer sets the stamp, so in a call with several offers it keeps the time of
    // the earliest. The acknowledgement stamp is reset on each one, since the newest offer has not
    // been acknowledged yet.
    if (!ctx->offer_sent_stamp)
        ctx->offer_sent_stamp = ko_call_clock_stamp();
    ctx->offer_ack_stamp = 0;
    ko_call_unlock_call_info_mutex();
    post_app_event(ctx, KO_CALL_EVENT_OFFER_SENT);
}

// Serializes this side's capabilities at a version both ends know. Version -1 with an empty mask
// means "no capabilities to report", which is the result for a peer version of 0 or less and for a
// failed serialization.
PJ_DEF(void) fill_capability_blob(int peer_version, ko_call_capability_blob_t *blob)
{
    if (!blob)
        return;
    pj_bzero(blob, sizeof(*blob));
    blob->version = -1;
    if (peer_version <= 0)
        return;
    // The lower of the two versions wins: with 3 here and 2 at the peer, version 2 is written.
    const int version = std::min(pjmedia_voip_capabilities_current_version(), peer_version);
    /* Room for 63 bytes: the form a one-version peer reads. */
    pj_size_t len = sizeof(blob->mask) - 1;
    // On entry len is the room in the mask, on return the bytes used. The version and length are
    // stored only after success, so a failure leaves the -1 set above, and the mask is cleared of
    // anything partly written.
    if (ko_call_serialize_capabilities(pjmedia_voip_capabilities_get_self(), version, blob->mask,
                                       &len, PJ_TRUE) != 0) {
        pj_bzero(blob->mask, sizeof(blob->mask));
        return;
    }
    blob->version = version;
    blob->length = (pj_uint32_t)len;
}

/* ------------------------------------------------------ offer resend */

PJ_DEF(int) find_destination_index(const ko_call_offer_t *offer, const ko_call_jid *device)
{
    if (!offer || !device)
        return -1;
    // Uses the list's count function, unlike the raw count in handle_keys_on_send_offer. The index
    // returned also selects the device's key in the offer, since keys and destinations share their
    // order.
    const unsigned n = ko_call_destination_list_count(&offer->destinations);
    for (unsigned i = 0; i < n; ++i)
        if (ko_call_jid_equals(offer->destinations.jids[i], device))
            return (int)i;
    return -1;
}

// Turns a saved multi-device offer into an offer for one device: copy it, drop the destination
// list, address the header to the device and move that device's key to the first slot. The saved
// offer stays unchanged, so further devices can ask for a resend later.
PJ_DEF(pj_status_t) resend_offer_to_destination(ko_call_ctx_t *ctx, const ko_call_offer_t *saved,
                                                const ko_call_jid *device)
{
    if (!ctx || !saved || !device)
        return PJ_EINVAL;
    const int idx = find_destination_index(saved, device);
    if (idx < 0) {
        PJ_LOG(2, (kSender, "Retry target %.*s, not in the list of %d peer devices.",
                   ko_call_jid_log_len(device), ko_call_jid_log_ptr(device),
                   (int)ko_call_destination_list_count(&saved->destinations)));
        return PJ_ENOTFOUND;
    }
    // The index was found in the destination list, whose limit is separate from that of the key
    // table, so it has to be checked again before it selects a key.
    if (idx >= KO_CALL_MSG_MAX_KEYS)
        return PJ_EBUG;

    /* Too large for the stack, and a resend should not grow the call pool. */
    std::unique_ptr<ko_call_offer_t> copy(new (std::nothrow) ko_call_offer_t);
    if (!copy)
        return PJ_ENOMEM;
    std::memcpy(copy.get(), saved, sizeof(*copy));
    // With the list gone, the receiver is named by peer_jid alone, which is set to the device
    // next.
    pj_bzero(&copy->destinations, sizeof(copy->destinations));
    set_jid_text(copy->hdr.peer_jid, sizeof(copy->hdr.peer_jid), device);
    // A receiver outside a destination list has its key in slot 0. For index 2, keys[2] and
    // key_count[2] move to slot 0; for index 0 the whole-record copy has already put them there.
    if (idx > 0) {
        std::memcpy(copy->keys[0], saved->keys[idx], ko_call_offer_key_length(saved));
        copy->key_count[0] = saved->key_count[idx];
    }
    return send_outgoing_message(ctx, reinterpret_cast<const ko_call_msg *>(copy.get()),
                                 sizeof(*copy));
}

// Handles a device's report that it could not decrypt the offer. The checks run from call state to
// participant to call id, and then the format of the saved offer decides how it is sent again.
// PJ_EIGNORED means the request was understood but needs no resend.
PJ_DEF(pj_status_t) resend_offer_on_decryption_failure(ko_call_ctx_t *ctx,
                                                       const ko_call_jid *device,
                                                       const char *call_id)
{
    if (!ctx || !device)
        return PJ_EINVAL;
    // A resend makes sense only while the offer is still open on the peer's side, so the other
    // call states are refused.
    if (ctx->call_state != kCallStateCalling && ctx->call_state != kCallStatePreacceptReceived &&
        ctx->call_state != kCallStateCallActiveElseWhere) {
        PJ_LOG(4, (kSender, "Can't resend offer if not calling"));
        return PJ_EINVAL;
    }
    // Once one callee device has been settled on, the remaining devices no longer need a readable
    // offer.
    if (ctx->callee_device_determined) {
        PJ_LOG(3, (kSender, "Ignore resend offer request if callee is determined"));
        return PJ_EIGNORED;
    }
    ko_call_jid *user = nullptr;
    // Offers are saved per participant, who is found by user JID, while the request names a
    // device. The user JID is therefore derived first, and it lives in the call pool.
    if (!ctx->call_pool || ko_call_jid_user_from_device(ctx->call_pool, &user, device) !=
                               PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Can't create user jid from %.*s", ko_call_jid_log_len(device),
                   ko_call_jid_log_ptr(device)));
        return PJ_EINVAL;
    }
    ko_call_participant_t *p = find_participant_by_jid(ctx, user);
    const ko_call_offer_t *saved =
        p ? reinterpret_cast<const ko_call_offer_t *>(ko_call_participant_get_saved_offer(p))
          : nullptr;
    if (!saved) {
        PJ_LOG(4, (kSender, "No offer sent to %.*s", ko_call_jid_log_len(user),
                   ko_call_jid_log_ptr(user)));
        return PJ_EINVAL;
    }
    // The request must name the call of the saved offer. A late request from an earlier call with
    // the same peer would otherwise trigger a resend for this one. A null call id counts as a
    // mismatch.
    if (!call_id || std::strncmp(saved->hdr.call_id, call_id, KO_CALL_MSG_CALL_ID_SIZE) != 0) {
        PJ_LOG(4, (kSender, "Can't resend call offer: peer jid or call id don't match"));
        return PJ_EINVAL;
    }

    PJ_LOG(4, (kSender, "Resending call offer because of peer decryption failure to %.*s",
               ko_call_jid_log_len(device), ko_call_jid_log_ptr(device)));
    pj_status_t st;
    // A filled destination list shows that the offer went out in multi-device form, so the device
    // must be found in it and gets its own key.
    if (ko_call_destination_list_count(&saved->destinations) > 0) {
        if (!ctx->app_settings.multi_device)
            return PJ_EBUG;
        // Without a list the offer was for one receiver, so the saved record can go out again as
        // it is, but only to the primary device.
        st = resend_offer_to_destination(ctx, saved, device);
    } else if (ko_call_jid_is_primary_device(device)) {
        st = send_outgoing_message(ctx, reinterpret_cast<const ko_call_msg *>(saved),
                                   sizeof(*saved));
    } else {
        PJ_LOG(2, (kSender, "Retry target %.*s is skipped because offer in non-md format.",
                   ko_call_jid_log_len(device), ko_call_jid_log_ptr(device)));
        return PJ_EIGNORED;
    }

    PJ_LOG(4, (kSender, "resend call offer status %d", st));
    ko_call_lock_call_info_mutex();
    // The flag marks that a resend was attempted, whatever its status. Paths that returned earlier
    // leave it unset.
    ctx->offer_resent = 1;
    ko_call_unlock_call_info_mutex();
    return st;
}

/* -------------------------------------------------------- preaccept */

PJ_DEF(pj_status_t) make_and_send_preaccept(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    // The caller must already hold the stream mutex. This function doesn't take it, and reads
    // negotiated rates, video state and participants under the caller's lock.
    if (!stream_mutex_held())
        return PJ_EBUG;
    ko_call_preaccept_t *m =
        ctx->call_pool ? PJ_POOL_ZALLOC_T(ctx->call_pool, ko_call_preaccept_t) : nullptr;
    if (!m) {
        PJ_LOG(1, (kSender, "Accept allocation error"));
        return PJ_ENOMEM;
    }
    ko_call_participant_t *peer = find_participant_by_jid(ctx, ctx->peer_jid);
    // The peer's capability version is needed further down, so a call without a matching peer
    // participant stops here, before anything is sent.
    if (!peer)
        return PJ_EBUG;

    fill_outgoing_message_header(ctx, kMessageTypePreaccept, &m->hdr, nullptr);
    m->audio_rates = (pj_uint32_t)ctx->negotiated_audio_sampling_rates;
    PJ_LOG(4, (kSender, "Sending preaccept, audio_caps: 0x%X", m->audio_rates));

    // The video part is filled only for a video call. Otherwise it keeps the zeros of the pool
    // allocation, so present stays 0.
    if (ctx->video_enabled) {
        ko_call_participant_t *self = get_self_participant(ctx);
        if (self)
            fill_self_video(&m->video, self, PJ_TRUE);
        else
            m->video.present = 1;
        // The two negotiation styles exclude each other: one-way negotiation sends the list of
        // formats this side can decode, the other sends the codec scheme already chosen. Failing
        // to build the list costs only that text, and the preaccept is still sent.
        if (is_one_way_vid_codec_nego_enabled(&ctx->voip_params)) {
            pj_status_t st = decoder_caps_text(ctx, m->video.dec, sizeof(m->video.dec));
            if (st != PJ_SUCCESS)
                PJ_LOG(2, (kSender, "Sending preaccept without decoder capabilities: %d", st));
        } else {
            m->video.codec = (pj_uint32_t)ctx->video_codec_scheme;
        }
    }

    m->keygen = (pj_uint32_t)ctx->keygen_version;
    // The blob is cut to what the peer's active device understands, so an old or unknown peer gets
    // version -1 and no mask.
    fill_capability_blob(pjmedia_voip_capabilities_get_version(peer->active_device.caps),
                         &m->capability);
    PJ_LOG(4, (kSender, "Sending preaccept (voip_capability.version: %d):", m->capability.version));

    pj_status_t st =
        send_outgoing_message(ctx, reinterpret_cast<const ko_call_msg *>(m), sizeof(*m));
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Could not send accept, bytes sent: %d", st));
        return kPreacceptSendFailed;
    }
    return PJ_SUCCESS;
}

/* ----------------------------------------------------------- reject */

PJ_DEF(pj_status_t) make_and_send_reject(ko_call_ctx_t *ctx, const char *reason,
                                         const char *peer_jid_text, const ko_call_jid *creator,
                                         const char *call_id, pj_bool_t to_call_jid,
                                         const ko_call_offer_t *offer)
{
    if (!ctx || !call_id)
        return PJ_EINVAL;
    // The call being rejected need not be the one in ctx, for example when a second call comes in
    // during the first. The comparison decides which side effects apply: a different call is
    // reported as missed, the current one has its result set.
    const bool current =
        std::strncmp(call_id, ctx->call_id, KO_CALL_MSG_CALL_ID_SIZE) == 0;
    if (!current)
        send_call_missed_event(ctx, offer);

    ko_call_reject_t r;
    ko_call_msg_init(&r, sizeof(r), kMessageTypeReject);
    set_text(r.hdr.call_id, sizeof(r.hdr.call_id), call_id);
    if (to_call_jid) {
        // The copy is at most one byte shorter than the buffer, so the zero fill always leaves a
        // terminator, even when call_id is longer than the field.
        char id[KO_CALL_MSG_CALL_ID_SIZE] = {};
        std::memcpy(id, call_id, strnlen(call_id, sizeof(id) - 1));
        make_call_jid_string(id, r.hdr.peer_jid);
    } else {
        set_text(r.hdr.peer_jid, sizeof(r.hdr.peer_jid), peer_jid_text);
    }
    // The record stores the pointer and makes no copy, so creator must stay valid until the send
    // below returns. The cast is there because the header field isn't const.
    r.hdr.call_creator_device_jid = const_cast<ko_call_jid *>(creator);
    set_text(r.reason, sizeof(r.reason), reason);

    pj_status_t st = send_outgoing_message(ctx, reinterpret_cast<const ko_call_msg *>(&r),
                                           sizeof(r));
    // The result follows the reason given and doesn't depend on whether the send worked. For a
    // different call it must be left alone, or the running call would take on the other one's
    // outcome.
    if (current)
        set_call_result_from_reject_reason(ctx, reason ? reason : "");
    (void)release_voip_params_of_call(r.hdr.call_id);
    return st;
}

/* -------------------------------------------------------- terminate */

PJ_DEF(pj_status_t) make_and_send_terminate(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    // The reason tells the peer why the call ended. Without a set-up error, a caller whose offer
    // was never accepted sends "timeout", and other endings send an empty reason. Failed relay
    // binds have a text of their own. Further errors give "setup_failed", but only if the call
    // never became active.
    const char *reason;
    if (ctx->call_setup_error_type == KO_CALL_SETUP_ERR_NONE)
        reason = ctx->is_caller && !ctx->accept_received ? "timeout" : "";
    else if (ctx->call_setup_error_type == KO_CALL_SETUP_ERR_RELAY_BINDS)
        reason = "relay_bind_failed";
    else
        reason = ctx->call_state != kCallStateCallActive ? "setup_failed" : "";
    return make_and_send_terminate_with_reason(ctx, reason);
}

// Builds the terminate record in three steps: the receivers, then durations and self video state
// under the stream mutex, then the withdrawal of invitations that are still ringing. The record
// lives on the stack and is sent last.
PJ_DEF(pj_status_t) make_and_send_terminate_with_reason(ko_call_ctx_t *ctx, const char *reason)
{
    if (!ctx)
        return PJ_EINVAL;
    ko_call_terminate_t t;
    ko_call_msg_init(&t, sizeof(t), kMessageTypeTerminate);

    /* A callee that has not answered yet may ring on every device: tell
     * each of them, except the one that answered. */
    ko_call_participant_t *peer = get_peer_participant(ctx);
    // The device list is used for a one-to-one call that isn't active yet. An active call or a
    // group call, or a peer with no known devices, gets the ordinary header with no destinations.
    if (!ctx->is_group_call && ctx->call_state != kCallStateCallActive && peer && peer->devices &&
        peer->device_count > 0) {
        const pj_uint64_t n = std::min<pj_uint64_t>(peer->device_count, KO_CALL_MSG_MAX_DEVICES);
        for (pj_uint64_t i = 0; i < n; ++i) {
            ko_call_jid *d = peer->devices[i].device_jid;
            // With three devices of which the second answered, the list holds the first and the
            // third. While no device has been determined, all three are listed.
            if (!d || (ctx->callee_device_determined &&
                       ko_call_jid_equals(d, peer->active_device.device_jid)))
                continue;
            (void)ko_call_destination_list_add(&t.destinations, d);
        }
        // The header is addressed to the user, not to a device, because the individual devices are
        // already named in the destination list.
        char to[KO_CALL_MSG_JID_SIZE] = {};
        const ko_call_participant_jid *pj =
            static_cast<const ko_call_participant_jid *>(peer->info.jid);
        set_jid_text(to, sizeof(to), ko_call_participant_jid_user(pj));
        fill_outgoing_message_header_to(ctx, kMessageTypeTerminate, &t.hdr, to);
    } else {
        fill_outgoing_message_header(ctx, kMessageTypeTerminate, &t.hdr, nullptr);
    }
    if (reason)
        set_text(t.reason, sizeof(t.reason), reason);

    ko_mutex_t *stream = ko_call_stream_mutex();
    // Sending the terminate matters more than the lock, so a missing mutex or a failed lock
    // doesn't stop it. The result is remembered so that only a lock really taken here is released.
    const bool locked = stream && ko_mutex_lock(stream) == PJ_SUCCESS;
    ko_call_participant_t *self = get_self_participant(ctx);
    t.self_video_state = self ? (pj_uint32_t)self->info.video_state : 0;

    // Allocated on the heap and released on return. If there is no memory, st keeps PJ_ENOMEM and
    // the code goes on as for a failed fill.
    std::unique_ptr<ko_call_info_t> info(new (std::nothrow) ko_call_info_t);
    pj_status_t st = PJ_ENOMEM;
    if (info) {
        pj_bzero(info.get(), sizeof(*info));
        // The call info mutex is taken inside the stream mutex. Other code that needs both must
        // keep this order to avoid a deadlock.
        ko_call_lock_call_info_mutex();
        st = ko_call_info_fill(ctx, info.get(), PJ_TRUE);
        ko_call_unlock_call_info_mutex();
    }
    if (st == PJ_SUCCESS) {
        t.duration = info->call_duration;
        t.video_duration = info->call_video_duration;
        t.audio_duration = info->call_audio_duration;
    } else {
        // A negative duration can't be mistaken for a call of 0 length. The terminate goes out in
        // either case.
        t.duration = -1;
        t.audio_duration = -1;
    }

    ko_call_group_t *group = ctx->group;
    const unsigned slots = ko_call_group_get_allocated_count(group);
    // The loop runs over allocated slots, not over present participants, so empty slots in between
    // are expected and skipped. What remains are people this side invited who are still ringing.
    for (unsigned i = 0; i < slots; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(group, i);
        if (!p || !participant_is_ringing(p) || !p->info.is_invited_by_self)
            continue;
        // In a joinable group call the invitation outlives this side's departure, so the invited
        // participants are neither told of a cancellation nor marked as terminated. Their call log
        // entry is updated in both cases.
        if (!(ctx->joinable_call && ctx->is_group_call)) {
            const auto *pj = static_cast<const ko_call_participant_jid *>(p->info.jid);
            const ko_call_jid *invited = pj ? ko_call_participant_jid_user(pj) : nullptr;
            if (invited)
                (void)make_and_send_peer_state_msg(ctx, const_cast<ko_call_jid *>(invited),
                                                   kParticipantStateCancelOffer);
            // Marked before the log update below, which is handed the participant and so works on
            // its final state.
            p->info.is_call_offer_cancelled = 1;
            p->info.state = kParticipantStateTerminated;
        }
        (void)call_update_call_log_item(group, p, ctx->is_caller ? PJ_TRUE : PJ_FALSE,
                                        ctx->peer_jid);
    }
    // The record is complete by now, so the lock taken above isn't held across the send.
    if (locked)
        ko_mutex_unlock(stream);

    return send_outgoing_message(ctx, reinterpret_cast<const ko_call_msg *>(&t), sizeof(t));
}
