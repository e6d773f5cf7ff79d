/* The callee side of an incoming Offer. */
#include <pjmedia/signaling/ko_call_offer_handle.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_participant_keys.h>
#include <pjmedia/call/ko_call_participants.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_call_waiting.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/call/ko_video_codec.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/params/ko_voip_params_store.h>
#include <pjmedia/params/ko_voip_params_switch.h>
#include <pjmedia/signaling/ko_call_context_init.h>
#include <pjmedia/signaling/ko_call_end.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_missed_event.h>
#include <pjmedia/signaling/ko_call_setup_send.h>
#include <pjmedia/signaling/ko_call_transport_msg.h>
#include <pjmedia/signaling/ko_message_buffer.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <atomic>
#include <cstring>

// Brings an incoming offer to a ringing call, or refuses it. handle_incoming_offer drops expired
// and oversized offers, keeps a copy of the record in the call's pool under the call-info mutex,
// creates the peer-to-peer transport and runs handle_offer on that copy. handle_offer fills
// participants, keys, parameters, codecs and relays in the context; most of its failures go
// through offer_failed, which sends a Reject and ends the call. Afterwards the state changes, a
// Preaccept may go out, the application is told and buffered messages are replayed. Later steps
// read what earlier ones left in the context, so their order matters.
#define OFFER_LOG(level, ...)                                                             \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_signaling";

/* The codec mask bit of VP8 (ko_codec_names.h). */
const pj_int32_t kVp8Mask = 2;

// Null until ko_call_offer_set_replay_func is called. It is atomic, so it can be set while another
// thread handles an offer.
std::atomic<ko_call_offer_replay_func *> g_replay{nullptr};

/* A text field of a wire record, read within its field. */
template <pj_size_t N> int field_len(const char (&text)[N])
{
    // A text that fills the whole field without a terminator gives N, so callers copy into a
    // zeroed buffer of N + 1 bytes.
    return (int)strnlen(text, N);
}

/* Bounded copy of a record's text field into a context field. */
template <pj_size_t D, pj_size_t S> void copy_field(char (&dst)[D], const char (&src)[S])
{
    // The extra zeroed byte terminates the text even if src fills its field; only then can it be
    // passed to a string copy that looks for the end.
    char tmp[S + 1] = {};
    std::memcpy(tmp, src, strnlen(src, S));
    PJ_STRCPY_S(dst, D, tmp);
}

const ko_call_offer_t *incoming_offer_of(const ko_call_ctx_t *ctx)
{
    // The context holds the copy under the general message type. The cast fits because
    // setup_call_from_offer allocates a full ko_call_offer_t for it. Null stays null before the
    // first offer is kept.
    return reinterpret_cast<const ko_call_offer_t *>(ctx->incoming_offer);
}

pj_status_t replay_one(void *user_data, ko_call_msg *msg, pj_size_t len)
{
    // Loaded once into a local, so a change of the handler between the test and the call cannot
    // lead to a call through null.
    ko_call_offer_replay_func *fn = g_replay.load();
    return fn ? fn(static_cast<ko_call_ctx_t *>(user_data), msg, len) : PJ_ENOTFOUND;
}

/* Failure tail of handle_offer: the Reject goes out from ReceivedCall (no
 * state event), then the call ends. */
pj_status_t offer_failed(ko_call_ctx_t *ctx, pj_status_t status, const char *reason)
{
    // A context that is already in another state keeps it. The null argument is what leaves the
    // application without a state event.
    if (ctx->call_state == kCallStateNone)
        (void)change_call_state(ctx, kCallStateReceivedCall, nullptr);
    (void)reject_offer_and_end_call(ctx, reason);
    // The caller gets the cause of the failure, not the result of sending the Reject. By now
    // end_call has cleared the context, so callers must return at once and read nothing more from
    // it.
    return status;
}

/* Group offer: the codec masks a video group call can use. */
pj_status_t handle_group_offer_video(ko_call_ctx_t *ctx)
{
    ko_call_video_codec_caps_cb_t *caps_cb = ko_call_get_video_codec_caps_callback();
    ctx->peer_support_vpx = 1;
    /* The lobby flag of an offer is never set by the stanza conversion:
     * only the one-way marker keeps the previous selection. */
    if (ctx->voip_params.vid_one_way_codec_nego_supported) {
        // Read before init_video_codec_capabilities runs, so the earlier selection does not depend
        // on what that call writes.
        const pj_int32_t kept = ctx->selected_codec_mask;
        (void)init_video_codec_capabilities(ctx, caps_cb);
        // Keeps the codecs of the earlier selection that this device can also encode. A kept mask
        // of 6 with an encode mask of 2 leaves 2; masks without a common bit leave 0, which is
        // still returned as success.
        ctx->selected_codec_mask = kept & ctx->encode_codec_mask;
        OFFER_LOG(3, "Gcall_codec_nego: Out common codec cap after receiving group offer is %u",
                  (unsigned)ctx->selected_codec_mask);
        return PJ_SUCCESS;
    }
    (void)init_video_codec_capabilities(ctx, caps_cb);
    // Without the marker a group video call uses VP8 alone, so a device that lacks it has to
    // refuse the offer.
    ctx->selected_codec_mask = kVp8Mask;
    if (!ctx->vpx_supported) {
        OFFER_LOG(1, "handle_offer: can not join video group call because vp8 is not supported");
        return offer_failed(ctx, PJ_ENOTSUP, "");
    }
    return PJ_SUCCESS;
}

/* One-way negotiation: the peer names the decoders it has. */
pj_status_t negotiate_one_way(ko_call_ctx_t *ctx, const ko_call_offer_t *offer,
                              ko_call_participant_t *peer)
{
    const pj_bool_t marker = ctx->voip_params.vid_one_way_codec_nego_supported ? 1 : 0;
    const unsigned n = ko_call_offer_video_count(offer);
    bool found = false;
    // The first entry with a decoder text decides and ends the loop; entries without one are
    // passed over. Later entries are not merged in.
    for (unsigned i = 0; i < n; ++i) {
        const ko_call_video_info_t *v = &offer->videos[i];
        if (field_len(v->dec) == 0)
            continue;
        found = true;
        char dec[KO_CALL_MSG_TEXT_SIZE + 1] = {};
        std::memcpy(dec, v->dec, (pj_size_t)field_len(v->dec));
        // found is already set here, so a text that cannot be merged ends the search without the
        // VP8 fallback and leaves the video flag as it was.
        if (merge_video_codec_caps_from_string(&ctx->selected_codec_mask, ctx->decoder_priorities,
                                               4, dec, KO_CALL_MSG_TEXT_SIZE) != PJ_SUCCESS)
            break;
        if (marker) {
            (void)ko_call_participant_set_vid_dec_capability(peer, dec);
            OFFER_LOG(4, "Gcall_codec_nego: Setting vid dec capability for peer %s to %s based "
                         "on offer",
                      ctx->peer_jid_text, dec);
        }
        if (ctx->selected_codec_mask) {
            peer->active_device.video_info.device_orientation = v->device_orientation;
            // A size is taken when both sides are nonzero; otherwise the values already in the
            // context and on the device stay.
            if (v->screen_width && v->screen_height) {
                ctx->peer_screen_width = (pj_int32_t)v->screen_width;
                ctx->peer_screen_height = (pj_int32_t)v->screen_height;
                peer->active_device.video_info.screen_width = v->screen_width;
                peer->active_device.video_info.screen_height = v->screen_height;
            }
            set_video_enabled(ctx, PJ_TRUE);
            // Tests the VP8 bit of the merged mask: 3 contains bit 2 and gives 1, while 1 does not
            // and gives 0.
            ctx->peer_support_vpx = (ctx->selected_codec_mask & kVp8Mask) ? 1 : 0;
        } else {
            set_video_enabled(ctx, PJ_FALSE);
        }
        break;
    }
    if (found)
        return PJ_SUCCESS;
    // Without the marker a missing decoder text is an error, and update_video_info hands it to its
    // caller. With the marker the peer is treated as one that decodes VP8.
    if (!marker) {
        OFFER_LOG(1, "No dec in outer video tag with one way codec nego enabled");
        return PJ_EINVAL;
    }
    OFFER_LOG(3, "No dec in outer video tag.  Falling back to VP8 only");
    (void)ko_call_participant_set_vid_dec_capability(peer, "VP8");
    ctx->selected_codec_mask = kVp8Mask;
    ctx->peer_support_vpx = 1;
    set_video_enabled(ctx, PJ_TRUE);
    /* No priorities: VP8 is the only codec left to order. */
    for (int i = 0; i < 4; ++i)
        ctx->decoder_priorities[i] = VIDEO_DECODER_PRIORITY_UNSET;
    return PJ_SUCCESS;
}

/* Both sides name their codecs; the scheme follows the priority. */
void negotiate_scheme(ko_call_ctx_t *ctx, const ko_call_offer_t *offer,
                      ko_call_participant_t *peer)
{
    // The flags of all entries are gathered before a scheme is selected, because an offer can name
    // several codecs. Entries with other codec numbers are ignored, and a flag set earlier is not
    // cleared here.
    const unsigned n = ko_call_offer_video_count(offer);
    for (unsigned i = 0; i < n; ++i) {
        switch (offer->videos[i].codec) {
        case 1:
            ctx->peer_support_h26x = 1;
            break;
        case 2:
            ctx->peer_support_vpx = 1;
            break;
        case 3:
            ctx->peer_support_hybrid = 1;
            break;
        default:
            break;
        }
    }
    ctx->video_codec_scheme =
        select_video_codec_scheme(ctx, offer->voip_params.video.codec_priority);
    // No common scheme is not a failure: the call goes on without video.
    if (ctx->video_codec_scheme == kVideoCodecSchemeNone) {
        set_video_enabled(ctx, PJ_FALSE);
        return;
    }
    // Orientation and screen size come from the first entry, whichever codec was chosen. The entry
    // exists because update_video_info returns early when the offer has no video.
    const ko_call_video_info_t *v = &offer->videos[0];
    peer->active_device.video_info.device_orientation = v->device_orientation;
    peer->active_device.video_info.screen_width = v->screen_width;
    peer->active_device.video_info.screen_height = v->screen_height;
    ctx->peer_screen_width = (pj_int32_t)v->screen_width;
    ctx->peer_screen_height = (pj_int32_t)v->screen_height;
    set_video_enabled(ctx, PJ_TRUE);
    // Starts at zero, so the selected mask has a defined value even if the conversion writes
    // nothing.
    pj_int32_t mask = 0;
    (void)video_codec_scheme_to_mask(ctx->video_codec_scheme, &mask);
    ctx->selected_codec_mask = mask;
}

/* Steps of the incoming offer done under the call-info mutex. */
pj_status_t setup_call_from_offer(ko_call_ctx_t *ctx, const ko_call_offer_t *offer,
                                  pj_bool_t has_video)
{
    char call_id[KO_CALL_MSG_CALL_ID_SIZE + 1] = {};
    std::memcpy(call_id, offer->hdr.call_id, (pj_size_t)field_len(offer->hdr.call_id));
    pj_status_t init_st = init_call_context(ctx, call_id);
    if (init_st != PJ_SUCCESS)
        OFFER_LOG(1, "handle_incoming_offer: init_call_context error %d", init_st);
    /* The set-up goes on after a failing init, but not without a pool to
     * hold the offer's copy. */
    if (!ctx->call_pool)
        return init_st != PJ_SUCCESS ? init_st : PJ_EBUG;

    const ko_call_waiting_holder_t *holder = ko_call_waiting_holder();
    // True when this offer is the crossing call that switch_to_crossing_call has put into the
    // holder. handle_incoming_offer then changes state without notifying, since the accept follows
    // by itself.
    ctx->auto_accepted =
        holder && std::strncmp(call_id, holder->accepted_call_id, KO_CALL_ID_SIZE) == 0 ? 1 : 0;
    ctx->call_start_stamp = ko_call_clock_stamp();

    // A buffer already in the context is used again; otherwise a zeroed one comes from the call
    // pool and lives as long as that pool.
    if (!ctx->incoming_offer) {
        ctx->incoming_offer =
            static_cast<ko_call_msg *>(pj_pool_zalloc(ctx->call_pool, sizeof(ko_call_offer_t)));
        if (!ctx->incoming_offer) {
            OFFER_LOG(1, "handle_incoming_offer: no memory for the offer copy");
            return PJ_ENOMEM;
        }
    }
    pj_status_t st =
        clone_incoming_message(ctx->call_pool, ctx->incoming_offer, sizeof(ko_call_offer_t),
                               reinterpret_cast<const ko_call_msg *>(offer),
                               sizeof(ko_call_offer_t));
    if (st != PJ_SUCCESS)
        return st;
    // The jid pointers stored in the context below come from the kept copy. Pointers out of the
    // passed record would tie the call to memory that it does not own.
    const ko_call_offer_t *kept = incoming_offer_of(ctx);

    copy_field(ctx->peer_jid_text, offer->hdr.peer_jid);
    copy_field(ctx->initial_peer_jid_text, offer->hdr.peer_jid);
    // An offer that names no creator device counts as created by the device that sent it. The
    // creator's user jid is then derived from this choice, so it must be made first.
    ctx->creator_device_jid = kept->hdr.call_creator_device_jid ? kept->hdr.call_creator_device_jid
                                                                : kept->hdr.peer_device_jid;
    ctx->peer_jid = kept->hdr.peer_user_jid;
    ctx->initial_peer_jid = kept->hdr.peer_user_jid;
    ko_call_jid *creator = nullptr;
    st = ko_call_jid_user_from_device(ctx->call_pool, &creator, ctx->creator_device_jid);
    if (st != PJ_SUCCESS)
        return st;
    ctx->creator_jid = creator;

    // An empty group jid is normal for a one-to-one offer and leaves the field alone. One that is
    // present but cannot be parsed fails the set-up.
    if (field_len(offer->group_jid) > 0) {
        char text[KO_CALL_MSG_JID_SIZE + 1] = {};
        std::memcpy(text, offer->group_jid, (pj_size_t)field_len(offer->group_jid));
        ko_call_jid *group_jid = nullptr;
        st = ko_call_jid_parse_group(ctx->call_pool, &group_jid, text);
        if (st != PJ_SUCCESS)
            return st;
        ctx->group_jid = group_jid;
    }

    set_video_enabled(ctx, has_video);
    // Records the flag as it stands after set_video_enabled, not has_video itself, so it matches
    // what the context really holds.
    ctx->video_enabled_at_call_start = ctx->video_enabled;
    ctx->lobby_rejoin_offer = 0;
    ctx->joinable_call = offer->joinable;
    return PJ_SUCCESS;
}

} // namespace

// Must be called before offers arrive if buffered messages are to be replayed. Passing null turns
// the replay off again, and handle_incoming_offer then leaves the messages in the buffer.
PJ_DEF(void) ko_call_offer_set_replay_func(ko_call_offer_replay_func *fn)
{
    g_replay.store(fn);
}

PJ_DEF(pj_status_t) handle_incoming_offer(ko_call_ctx_t *ctx, const ko_call_offer_t *offer)
{
    if (!ctx || !offer)
        return PJ_EINVAL;

    // The factor is widened before the multiplication, so a large timeout does not wrap at 32
    // bits. A timeout of 45 gives 45000 ms: an offer aged 44999 ms goes on, one aged 45000 ms is
    // expired. A timeout of 0 makes each offer expired.
    const pj_uint64_t timeout_ms = (pj_uint64_t)offer->voip_params.caller_timeout * 1000u;
    if ((pj_uint64_t)offer->offer_elapsed_ms >= timeout_ms) {
        OFFER_LOG(4, "caller has been timeout already, joinable offer = %s",
                  offer->joinable ? "true" : "false");
        // An expired offer is a normal outcome and returns success. The missed-call event is left
        // out for a joinable call.
        if (!offer->joinable)
            send_call_missed_event(ctx, offer);
        return PJ_SUCCESS;
    }

    // Tested before the context is touched, so there is no call to end: a Reject built from the
    // offer's own texts is enough.
    if (offer->group_info.participant_count > KO_CALL_OFFER_MAX_GROUP_SIZE) {
        OFFER_LOG(1, "group call size exceeds maximum, rejecting call");
        char call_id[KO_CALL_MSG_CALL_ID_SIZE + 1] = {};
        std::memcpy(call_id, offer->hdr.call_id, (pj_size_t)field_len(offer->hdr.call_id));
        char peer[KO_CALL_MSG_JID_SIZE + 1] = {};
        std::memcpy(peer, offer->hdr.peer_jid, (pj_size_t)field_len(offer->hdr.peer_jid));
        (void)make_and_send_reject(ctx, "group_size_exceed", peer,
                                   offer->hdr.call_creator_device_jid, call_id, PJ_TRUE, offer);
        return PJ_EINVAL;
    }

    /* The lobby flag (video by the group's media type) is never set by the
     * stanza conversion. */
    const pj_bool_t has_video = ko_call_offer_video_count(offer) > 0 ? 1 : 0;

    // Released before the status is looked at, so that an early return does not leave the mutex
    // locked.
    ko_call_lock_call_info_mutex();
    pj_status_t st = setup_call_from_offer(ctx, offer, has_video);
    ko_call_unlock_call_info_mutex();
    if (st != PJ_SUCCESS)
        return st;

    // Must exist before handle_offer, which gives the transport the peer's network medium and the
    // message keys.
    st = create_p2p_transport(ctx);
    if (st != PJ_SUCCESS)
        return st;

    // Works on the kept copy. On a failure the call may already be rejected and cleared, so
    // nothing below may run.
    st = handle_offer(ctx);
    if (st != PJ_SUCCESS)
        return st;

    if (ctx->auto_accepted)
        (void)change_call_state(ctx, kCallStateReceivedCall, nullptr);
    else
        (void)change_call_state_and_notify(ctx, kCallStateReceivedCall);

    OFFER_LOG(4, "Incoming call offer, call_id: %s, peer_jid: %s (has_video_in_offer: %d, "
                 "has_video: %d), creator_jid: %.*s, peer_platform: %d",
              ctx->call_id, ctx->peer_jid_text, (int)has_video, (int)ctx->video_enabled,
              ko_call_jid_log_len(ctx->creator_jid), ko_call_jid_log_ptr(ctx->creator_jid),
              (int)ctx->peer_platform);

    /* Non-multi-device mode answers only a replayed pending call with a
     * Preaccept, unless another device of ours answers for it. */
    if (!ko_call_is_non_md_mode() || should_send_preaccept_for_pending_call(ctx->call_id) == 1) {
        // In multi-device mode the test above succeeds at once and the pending-call question is
        // not asked. A failed send returns before the application hears of the offer.
        st = make_and_send_preaccept(ctx);
        if (st != PJ_SUCCESS)
            return st;
    }

    ko_call_lock_call_info_mutex();
    ctx->offer_handled_stamp = ko_call_clock_stamp();
    OFFER_LOG(4, "Handle incoming call offer takes %d ms",
              (int)ko_call_stamp_diff_ms(ctx->call_start_stamp, ctx->offer_handled_stamp));
    ko_call_unlock_call_info_mutex();

    /* The application's last network medium and MTU are applied to the new
     * call once ko_call_set_network_medium exists. */

    (void)post_app_event(ctx, KO_CALL_EVENT_OFFER_RECEIVED);

    // Runs after the offer event, so the application knows of the call before the messages
    // buffered for it take effect. Without a handler they stay in the buffer instead of being
    // taken out and lost.
    MessageBuffer *buf = ko_call_get_message_buffer();
    if (buf && message_buffer_callee_buffering_enabled(buf)) {
        if (g_replay.load())
            message_buffer_process_buffered_messages(buf, &replay_one, ctx, ctx->call_id,
                                                     &ctx->buffered_message_count);
        else
            OFFER_LOG(1, "handle_incoming_offer: no replay handler, buffered messages kept");
    }
    return PJ_SUCCESS;
}

// Sets the call up from ctx->incoming_offer, so the offer must have been kept first. A group offer
// returns after participants and codecs; a one-to-one offer goes on through keys, audio rates,
// parameters, video, transport keys and relays. After a failure that went through offer_failed the
// context no longer describes a call.
PJ_DEF(pj_status_t) handle_offer(ko_call_ctx_t *ctx)
{
    if (!ctx || !ctx->incoming_offer)
        return PJ_EINVAL;
    const ko_call_offer_t *offer = incoming_offer_of(ctx);
    const pj_bool_t non_md = ko_call_is_non_md_mode() ? 1 : 0;

    // Set before the participants are updated and read by the branches below to tell group offers
    // from one-to-one ones.
    ctx->is_group_call_invitee = offer_has_group_info(offer) ? 1 : 0;

    // In non-multi-device mode no parameters are passed here, and the storing and applying further
    // down is skipped as well.
    pj_status_t st = call_update_participants(ctx, &offer->group_info, kMessageTypeOffer,
                                              non_md ? nullptr : &offer->voip_params, nullptr,
                                              nullptr);
    if (st != PJ_SUCCESS) {
        OFFER_LOG(1, "handle_offer: failed to call_update_participants, error %d", st);
        return offer_failed(ctx, st, "");
    }

    const unsigned key_len = ko_call_offer_key_length(offer);
    // A one-to-one offer without a key passes this point and is refused further down. The refusal
    // waits until group offers, which may come without a key here, have returned.
    if (!ctx->is_group_call_invitee && !ctx->is_group_call_created_on_server && key_len) {
        st = call_update_participant_keys(ctx, offer->keys[0], (int)key_len, (int)offer->keygen);
        if (st != PJ_SUCCESS) {
            OFFER_LOG(1, "handle_offer: failed to call_update_participant_keys error %d", st);
            return offer_failed(ctx, st, "");
        }
    }

    // Looked up after the participant update, which is what puts both into the context.
    ko_call_participant_t *self = get_self_participant(ctx);
    ko_call_participant_t *peer = find_participant_by_jid(ctx, offer->hdr.peer_user_jid);
    ctx->peer_platform = (pj_int32_t)offer->peer_platform;
    if (peer)
        peer->active_device.platform = (pj_int32_t)offer->peer_platform;
    if (!self || !peer)
        return PJ_EBUG;

    PJ_STRCPY_S(self->active_device.device_text, sizeof(self->active_device.device_text),
                get_self_platform_name());

    if (!ctx->is_group_call_invitee) {
        copy_field(peer->active_device.device_text, offer->device);
        // The length comes from the record and may exceed the mask field, so it is cut to the
        // field's size: with a mask of 8 bytes, a length of 20 becomes 8.
        const int cap_len = (int)(offer->capability.length < sizeof(offer->capability.mask)
                                      ? offer->capability.length
                                      : sizeof(offer->capability.mask));
        (void)call_update_participant_device_capabilities(peer->info.is_self, &peer->active_device,
                                                          offer->capability.version,
                                                          offer->capability.mask, cap_len);
        peer->active_device.pid = (pj_int16_t)offer->peer_pid;
    }

    if (ctx->video_enabled) {
        st = init_video_codecs(ctx);
        if (st != PJ_SUCCESS) {
            OFFER_LOG(1, "handle_offer: failed to init_video_codecs");
            return offer_failed(ctx, st, "failed-init-video-codecs");
        }
    }

    // Group offers end here: the raw key, audio rates, candidates and relays handled below belong
    // to one-to-one calls. The transaction id of the offer is kept with the group.
    if (ctx->is_group_call_invitee) {
        ko_call_group_set_offer_transaction_id(ctx->group,
                                               (pj_int32_t)offer->group_info.transaction_id);
        return ctx->video_enabled ? handle_group_offer_video(ctx) : PJ_SUCCESS;
    }

    if (key_len == 0) {
        OFFER_LOG(1, "handle_offer: No raw e2e in offer");
        return offer_failed(ctx, PJ_EIGNORED, "no-raw-e2e");
    }

    // Leaves the rates that both sides have. Own bits 6 and offered bits 3 leave 2; own bits 4 and
    // offered bits 3 leave 0, and the call is refused because no rate is shared.
    ctx->negotiated_audio_sampling_rates &= (pj_int32_t)offer->audio_rates;
    if (ctx->negotiated_audio_sampling_rates == 0)
        return offer_failed(ctx, PJ_EBUG, "unsupported-audio-caps");

    (void)add_remote_candidates(ctx, &offer->candidates);
    char peer_jid[KO_CALL_MSG_JID_SIZE + 1] = {};
    std::memcpy(peer_jid, offer->hdr.peer_jid, (pj_size_t)field_len(offer->hdr.peer_jid));
    (void)ko_transport_p2p_on_peer_network_medium(ctx->transport_p2p, peer_jid,
                                                  (int)offer->net_medium, 0);
    OFFER_LOG(4, "Received offer, #candidates: %d, audio_caps: %d",
              (int)ko_call_candidate_list_count(&offer->candidates), (int)offer->audio_rates);

    ctx->fs_upload = offer->fs_upload;

    const pj_bool_t has_video_in_offer = ko_call_offer_video_count(offer) > 0 ? 1 : 0;
    // The parameters are stored under the call's media type and then applied. This must come
    // before the video negotiation and the SFU test, which read ctx->voip_params.
    if (!non_md) {
        const int type = has_video_in_offer ? VOIP_PARAMS_TYPE_VIDEO : VOIP_PARAMS_TYPE_AUDIO;
        st = store_raw_voip_params_by_type(&ctx->voip_params_store, type, &offer->voip_params,
                                           PJ_TRUE);
        if (st == PJ_SUCCESS)
            st = apply_voip_params_in_use(ctx, type, PJ_TRUE);
        if (st != PJ_SUCCESS)
            return offer_failed(ctx, st, "");
    }

    // Own capabilities are set up first, because update_video_info negotiates the peer's codecs
    // against them. An offer without video switches the flag off.
    if (has_video_in_offer) {
        (void)init_video_codec_capabilities(ctx, ko_call_get_video_codec_caps_callback());
        if (!non_md) {
            st = update_video_info(ctx);
            if (st != PJ_SUCCESS) {
                OFFER_LOG(1, "handle_offer: update_video_info failed");
                return st;
            }
        }
    } else {
        set_video_enabled(ctx, PJ_FALSE);
    }

    // Depends on call_update_participant_keys having run above: the keys are read from the two
    // participants.
    st = set_transport_p2p_keys(ctx);
    if (st != PJ_SUCCESS) {
        OFFER_LOG(1, "handle_offer: set_transport_p2p_keys failed");
        return offer_failed(ctx, st, "");
    }

    // Built before the relay information is handled, in the same order as on the caller's side.
    if (ctx->voip_params.sfu.enable_vorn_sfu) {
        st = init_sfu_media_pipeline(ctx);
        if (st != PJ_SUCCESS) {
            OFFER_LOG(1, "handle_offer: initialize sfu components failed");
            return offer_failed(ctx, st, "");
        }
    }

    /* The call history (history_storage.enabled) is created here once the
     * history module exists. */

    st = handle_relay_info(ctx, &offer->relay, 1);
    // Each status other than PJ_SUCCESS refuses the offer, PJ_EIGNORED included. The caller's side
    // is more lenient with an acknowledgement.
    if (st != PJ_SUCCESS) {
        OFFER_LOG(1, "handle_offer: handle_relay_info failed");
        return offer_failed(ctx, st, "");
    }
    return PJ_SUCCESS;
}

// A null reason is sent as an empty text. The status returned is that of the Reject; the call is
// ended even when sending it failed.
PJ_DEF(pj_status_t) reject_offer_and_end_call(ko_call_ctx_t *ctx, const char *reason)
{
    if (!ctx)
        return PJ_EINVAL;
    /* end_call zeroes the context: the texts go out before it runs. */
    pj_status_t st = make_and_send_reject(ctx, reason ? reason : "", ctx->peer_jid_text,
                                          ctx->creator_device_jid, ctx->call_id,
                                          ctx->is_group_call_created_on_server ? 1 : 0,
                                          incoming_offer_of(ctx));
    (void)end_call(ctx);
    return st;
}

PJ_DEF(pj_status_t) set_transport_p2p_keys(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    // A group call has no single peer whose key could check incoming messages, so the transport is
    // left without keys and this counts as success.
    if (ctx->is_group_call)
        return PJ_SUCCESS;
    ko_call_participant_t *self = find_participant_by_jid(ctx, ctx->self_jid);
    ko_call_participant_t *peer = find_participant_by_jid(ctx, ctx->peer_jid);
    if (!self || !peer)
        return PJ_EBUG;
    /* Self's key signs peer-to-peer messages, the peer's checks them. */
    pj_status_t st = ko_transport_p2p_set_tx_key(
        ctx->transport_p2p, ko_call_participant_get_p2p_key(self), KO_TRANSPORT_P2P_KEY_SIZE);
    // The receiving key is set only after the sending key was accepted, and the first failure is
    // the status returned.
    if (st == PJ_SUCCESS)
        st = ko_transport_p2p_set_rx_key(ctx->transport_p2p,
                                         ko_call_participant_get_p2p_key(peer),
                                         KO_TRANSPORT_P2P_KEY_SIZE);
    return st;
}

// Matches the peer's codecs with the device's own and leaves the outcome in the context: video
// flag, selected mask and peer screen size. Needs a kept offer with at least one video entry and a
// known peer, and gives PJ_EBUG otherwise. Video that ends up switched off is still a success.
PJ_DEF(pj_status_t) update_video_info(ko_call_ctx_t *ctx)
{
    if (!ctx || !ctx->incoming_offer)
        return PJ_EBUG;
    const ko_call_offer_t *offer = incoming_offer_of(ctx);
    ko_call_participant_t *peer = find_participant_by_jid(ctx, offer->hdr.peer_user_jid);
    if (!peer || ko_call_offer_video_count(offer) == 0)
        return PJ_EBUG;

    // The applied parameters choose the method: either the peer's decoder texts decide, or the
    // codec numbers together with the offer's codec priority. Just the first can fail.
    if (is_one_way_vid_codec_nego_enabled(&ctx->voip_params)) {
        pj_status_t st = negotiate_one_way(ctx, offer, peer);
        if (st != PJ_SUCCESS)
            return st;
    } else {
        negotiate_scheme(ctx, offer, peer);
    }

    if (ctx->video_enabled)
        OFFER_LOG(4, "update_video_info: video enabled %d, codec_scheme: %s. Based on "
                     "codec_priority: %d; self_support_vpx %d, self_support_h26x %d, "
                     "peer_support_hybrid %d; peer_support_vpx %d, peer_support_h26x %d, "
                     "peer_support_hybrid %d;  peer video orientation: %d, peer screen size: "
                     "%dx%d",
                  (int)ctx->video_enabled, video_codec_scheme_name(ctx->video_codec_scheme),
                  (int)offer->voip_params.video.codec_priority, (int)ctx->self_support_vpx,
                  (int)ctx->self_support_h26x, (int)ctx->self_support_hybrid,
                  (int)ctx->peer_support_vpx, (int)ctx->peer_support_h26x,
                  (int)ctx->peer_support_hybrid,
                  (int)peer->active_device.video_info.device_orientation,
                  (int)ctx->peer_screen_width, (int)ctx->peer_screen_height);
    return PJ_SUCCESS;
}
