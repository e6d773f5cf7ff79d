/* The steps the answer's handlers share: the peer's audio rates, capabilities,
 * parameters and video parameters, the answering device, the first
 * preaccept, the accept receipt, and the transport media and stream start. */
#include <pjmedia/signaling/ko_call_accept_handle.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_participant_keys.h>
#include <pjmedia/call/ko_call_participants.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/call/ko_video_codec.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/params/ko_voip_params_store.h>
#include <pjmedia/params/ko_voip_params_switch.h>
#include <pjmedia/signaling/ko_call_setup_send.h>
#include <pjmedia/signaling/ko_call_transport_msg.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <cstring>

namespace {

const char *const kSender = "ko_call_signaling";

#define ACC_LOG(level, ...)                                                               \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

// Tells whether the peer was called on several known devices. Both pointer and count are tested,
// so a list that is allocated but empty counts as none.
pj_bool_t has_device_list(const ko_call_participant_t *p)
{
    return p->devices && p->device_count > 0;
}

// Gives the reason text for the terminate that caller_determine_callee_device_jid sends once one
// device has answered or rejected.
const char *reason_for_kind(int kind)
{
    switch (kind) {
    case KO_CALL_DETERMINE_BY_ACCEPT:
        return "accepted_elsewhere";
    case KO_CALL_DETERMINE_BY_REJECT:
        return "rejected_elsewhere";
    default:
        return "";
    }
}

/* The key slot of the participant's active device in its saved offer. */
pj_status_t update_keys_from_saved_offer(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    ko_call_msg *saved = ko_call_participant_get_saved_offer(p);
    // The saved message is cast to an Offer below, so its kind has to be checked first.
    if (!saved || saved->hdr.kind != kMessageTypeOffer)
        return PJ_EBUG;
    const ko_call_offer_t *offer = reinterpret_cast<const ko_call_offer_t *>(saved);
    // Slot 0 holds for an offer without a destination list. With a list, keys[i] belongs to
    // destinations.jids[i]: if the active device is third of three, the loop stops at i = 2 and
    // keys[2] is used.
    unsigned slot = 0;
    const unsigned n = ko_call_destination_list_count(&offer->destinations);
    if (n > 0) {
        unsigned i = 0;
        // The bound is tested before the comparison, so the entry at n is not read.
        while (i < n && !ko_call_jid_equals(offer->destinations.jids[i],
                                            p->active_device.device_jid))
            ++i;
        // An active device that the offer did not address is an error; falling back to slot 0
        // would take the key meant for another device.
        if (i == n)
            return PJ_EBUG;
        slot = i;
    }
    return call_update_participant_keys(ctx, offer->keys[slot], KO_CALL_MSG_KEY_SIZE,
                                        ctx->keygen_version);
}

} // namespace

// Narrows the call's sampling rates to those the peer has too. Local rates 6 and peer rates 3
// leave 6 & 3 = 2. A rate once dropped does not come back here, as each further message can only
// clear bits.
PJ_DEF(pj_status_t) handle_peer_audio_caps(ko_call_ctx_t *ctx, pj_uint32_t rates)
{
    if (!ctx)
        return PJ_EINVAL;
    ctx->negotiated_audio_sampling_rates &= (pj_int32_t)rates;
    // The empty result has already been stored at this point, so after this error the context
    // holds no rates.
    if (ctx->negotiated_audio_sampling_rates == 0) {
        ACC_LOG(1, "handle_peer_audio_caps: no common codec/sampling_rate is available among "
                   "all participants");
        return PJ_EINVAL;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) update_device_capability_from_blob(ko_call_device_t *device,
                                                       const ko_call_capability_blob_t *blob)
{
    if (!device || !blob)
        return PJ_EINVAL;
    // A negative version marks a message without capabilities. That is no error, and what is known
    // of the device stays.
    if (blob->version < 0)
        return PJ_SUCCESS;
    return call_update_participant_device_capabilities(PJ_FALSE, device, blob->version,
                                                       blob->mask,
                                                       (int)ko_call_capability_blob_length(blob));
}

// Updates the capabilities at the record that owns them and then brings the active device's copy
// into line, whichever of the two the caller passed in.
PJ_DEF(pj_status_t) update_participant_device_capability(ko_call_participant_t *p,
                                                         ko_call_device_t *device,
                                                         const ko_call_capability_blob_t *blob)
{
    if (!p || !device || !blob)
        return PJ_EINVAL;
    ko_call_device_t *active = &p->active_device;
    /* The active device is a copy of a list entry and shares its set:
     * the entry owns it, so the update goes there and the copy follows. */
    ko_call_device_t *owner = device;
    if (device == active && has_device_list(p)) {
        // If the list has no entry for the active device, the active record itself is updated.
        ko_call_device_t *entry = find_participant_device(p, active->device_jid);
        if (entry)
            owner = entry;
    }
    pj_status_t st = update_device_capability_from_blob(owner, blob);
    // The mirror also runs when a list entry was passed that happens to be the active device. An
    // entry of another device leaves the active record alone. The status is not consulted, so both
    // records agree after a failed update too.
    if (owner != active && ko_call_jid_equals(owner->device_jid, active->device_jid)) {
        active->caps = owner->caps;
        active->caps_version = owner->caps_version;
        active->caps_wire_len = owner->caps_wire_len;
        std::memcpy(active->caps_wire, owner->caps_wire, sizeof(active->caps_wire));
    }
    return st;
}

// Only records what the peer sent, on the device and, for the screen size, in the context. The
// choice of codec is left to apply_peer_video_params.
PJ_DEF(pj_status_t) handle_peer_video_params(ko_call_ctx_t *ctx, ko_call_device_t *device,
                                             const ko_call_video_info_t *video,
                                             pj_bool_t take_screen_size)
{
    if (!ctx || !device || !video)
        return PJ_EINVAL;
    char dec[KO_CALL_MSG_TEXT_SIZE];
    // The field may lack its terminator, so the log prints a bounded local copy rather than the
    // message's own bytes.
    ko_call_msg_set_text(dec, sizeof(dec), video->dec, sizeof(video->dec));
    ACC_LOG(4,
            "handle_peer_video_params for %.*s, codec_scheme %s, vid_dec %s, "
            "device_orientation %d, screen size %dx%d",
            ko_call_jid_log_len(device->device_jid), ko_call_jid_log_ptr(device->device_jid),
            video_codec_scheme_name((pj_int32_t)video->codec), dec,
            (int)video->device_orientation, (int)video->screen_width,
            (int)video->screen_height);
    ko_call_video_info_t *mine = &device->video_info;
    // Copied even when it is not 1, because apply_peer_video_params decides by this field. The
    // other fields then keep their earlier values.
    mine->present = video->present;
    if (video->present != 1)
        return PJ_SUCCESS;
    mine->codec = video->codec;
    mine->enc_supported = video->enc_supported;
    mine->orientation = video->orientation;
    mine->device_orientation = video->device_orientation;
    if (take_screen_size) {
        ctx->peer_screen_width = (pj_int32_t)video->screen_width;
        ctx->peer_screen_height = (pj_int32_t)video->screen_height;
        mine->screen_width = video->screen_width;
        mine->screen_height = video->screen_height;
    }
    /* A decoder text without its terminator is refused by the setter. */
    return set_vid_dec_capability_str(device, strnlen(video->dec, sizeof(video->dec)) <
                                                      sizeof(video->dec)
                                                  ? video->dec
                                                  : "");
}

// Turns the peer's video parameters into the call's codec choice. One-way negotiation works on the
// codec mask and leaves video_codec_scheme alone; the other way takes the peer's scheme and
// derives the mask and support flags from it.
PJ_DEF(pj_status_t) apply_peer_video_params(ko_call_ctx_t *ctx,
                                            const ko_call_video_info_t *video)
{
    if (!ctx || !video)
        return PJ_EINVAL;
    if (video->present == 1) {
        if (is_one_way_vid_codec_nego_enabled(&ctx->voip_params)) {
            // With an empty decoder text there is nothing to merge, and the mask stays as
            // negotiated so far.
            if (video->dec[0])
                (void)merge_video_codec_caps_from_string(&ctx->selected_codec_mask,
                                                         ctx->decoder_priorities, 4, video->dec,
                                                         sizeof(video->dec));
            // The VPX flag follows bit 2 of the mask: a mask of 6 gives 6 & 2 = 2 and sets it, a
            // mask of 4 gives 0 and clears it.
            ctx->peer_support_vpx = (ctx->selected_codec_mask & 2) ? 1 : 0;
        } else {
            const pj_int32_t scheme = (pj_int32_t)video->codec;
            ctx->video_codec_scheme = scheme;
            // The combined scheme VPXH26X sets all three flags, while VPX or H26X alone sets just
            // its own.
            ctx->peer_support_h26x = scheme == kVideoCodecSchemeH26X ||
                                     scheme == kVideoCodecSchemeVPXH26X;
            ctx->peer_support_vpx = scheme == kVideoCodecSchemeVPX ||
                                    scheme == kVideoCodecSchemeVPXH26X;
            ctx->peer_support_hybrid = scheme == kVideoCodecSchemeVPXH26X;
            pj_int32_t mask = 0;
            // A scheme that has no mask counts as no codec instead of failing the call.
            if (video_codec_scheme_to_mask(scheme, &mask) != PJ_SUCCESS)
                mask = 0;
            ctx->selected_codec_mask = mask;
        }
    } else {
        // Without one-way negotiation, this None is what makes handle_accept fall back to audio
        // only.
        ctx->video_codec_scheme = kVideoCodecSchemeNone;
    }
    ACC_LOG(4, "apply_peer_video_params: final video_codec_scheme %s",
            video_codec_scheme_name(ctx->video_codec_scheme));
    return PJ_SUCCESS;
}

// Puts the stored parameters of the call's type into use and passes their effects on to the
// transport. It takes no message, so the caller must have stored or selected the raw parameters
// beforehand.
PJ_DEF(pj_status_t) handle_peer_voip_settings(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    pj_status_t st = apply_voip_params_in_use(ctx, voip_params_type_of_call(ctx), PJ_TRUE);
    if (st != PJ_SUCCESS) {
        ACC_LOG(1, "handle_peer_voip_settings: update_voip_params_in_use failed, error %d", st);
        return st;
    }
    (void)apply_transport_options(ctx);
    // The retry flags are cleared only when the transport accepts the family; with another status
    // they keep blocking a second fallback. Such a status does not fail the function.
    if (ctx->transport_p2p &&
        ko_transport_p2p_set_relay_af(ctx->transport_p2p, ctx->relay_af) == PJ_SUCCESS) {
        /* A new relay family: the bind-failure fallbacks may run again. */
        ctx->ip_version_switch_tried = 0;
        ctx->alt_network_tried = 0;
        (void)update_transport_relay_info(ctx);
        /* The network path restart belongs to the network-change module,
         * which is not there yet. */
    }
    return PJ_SUCCESS;
}

// Clearing the ready flag holds the stream back: until it is set again,
// start_transport_media_and_stream starts the transport but stops short of start_stream. Without a
// transport, clearing the flag is all there is to do.
PJ_DEF(pj_status_t) reset_elected_relay(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    ctx->relay_connection_ready = 0;
    if (!ctx->transport_p2p)
        return PJ_SUCCESS;
    return ko_transport_p2p_reset_elected_relay(ctx->transport_p2p);
}

// Passes three gates in turn: relays known, transport started, relay connection ready. Being held
// at the first or the last is reported as success, since handlers call this as soon as their own
// part is done, be it the Accept or the accept receipt.
PJ_DEF(pj_status_t) start_transport_media_and_stream(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    if (!ctx->relay_info || ko_call_relay_list_count(&ctx->relay_info->relays) == 0) {
        ACC_LOG(3, "start_transport_media_and_stream no relays yet, do nothing");
        return PJ_SUCCESS;
    }
    // A call without a transport takes the same path as a failed start, so the application gets
    // the event in both cases.
    pj_status_t st = ctx->transport_p2p
                         ? pjmedia_transport_media_start(ctx->transport_p2p, ctx->call_pool,
                                                         nullptr, nullptr, 0)
                         : PJ_EINVAL;
    if (st != PJ_SUCCESS) {
        ACC_LOG(1, "pjmedia_transport_media_start error");
        post_app_event(ctx, KO_CALL_EVENT_P2P_TRANSPORT_START_FAILED);
        return st;
    }
    // The transport is running but has no usable relay yet, so the call is not marked active.
    if (!ctx->relay_connection_ready)
        return PJ_SUCCESS;
    // The call becomes active only after its stream has started.
    st = start_stream(ctx);
    if (st == PJ_SUCCESS) {
        ACC_LOG(4, "marking call active");
        mark_call_active(ctx);
    }
    return st;
}

// Fixes, once per call, which of the callee's devices the caller talks to. It can be reached from
// an Accept or from the SSRC lookup, whichever is first. Group calls, the callee side and a null
// device give PJ_EIGNORED.
PJ_DEF(pj_status_t) caller_determine_callee_device_jid(ko_call_ctx_t *ctx,
                                                       const ko_call_jid *device, int kind)
{
    if (!ctx || !device || ctx->is_group_call || !ctx->is_caller)
        return PJ_EIGNORED;
    // Zeroed because the whole buffer is copied on below, including the bytes after the text.
    char text[KO_CALL_JID_TEXT_SIZE] = {};
    (void)COPY_KO_STR_TO_CSTR(text, ko_call_jid_get_str(device));

    // The first device wins. A later answer, even from another device, gets PJ_EIGNORED and
    // changes nothing.
    if (ctx->callee_device_determined) {
        char known[KO_CALL_JID_TEXT_SIZE];
        ko_call_msg_set_text(known, sizeof(known), ctx->callee_device_text,
                     sizeof(ctx->callee_device_text));
        ACC_LOG(4, "Callee device %s was already determined, ignore %s", known, text);
        return PJ_EIGNORED;
    }
    // Set before the steps that can fail, so a failure below is not retried: the next call ends at
    // the check above.
    ctx->callee_device_determined = 1;
    // The size is that of text, so both targets must hold at least KO_CALL_JID_TEXT_SIZE bytes.
    std::memcpy(ctx->callee_device_text, text, sizeof(text));
    std::memcpy(ctx->peer_jid_text, text, sizeof(text));
    ACC_LOG(4, "Determine accepted callee device is %s", text);
    /* The one-side estimator's active peer is set here once that estimator
     * exists. */

    ko_call_jid *user = nullptr;
    ko_call_participant_t *p = nullptr;
    if (ctx->call_pool && ko_call_jid_user_from_device(ctx->call_pool, &user, device) ==
                              PJ_SUCCESS)
        p = find_participant_by_jid(ctx, user);
    if (!p)
        return PJ_EBUG;
    ko_call_msg_set_text(p->info.device_raw_jid, sizeof(p->info.device_raw_jid), text, sizeof(text));
    bool changed = false;
    // The active record is replaced only if another device answered and it is in the list. Only
    // then does changed ask for new parameters below.
    if (!ko_call_jid_equals(p->active_device.device_jid, device)) {
        ko_call_device_t *d = find_participant_device(p, device);
        if (d && d != &p->active_device) {
            p->active_device = *d;
            changed = true;
        }
    }
    // Sent for a reject as well, with its own reason; without a device list there are no other
    // devices to tell.
    if (has_device_list(p))
        (void)make_and_send_terminate_with_reason(ctx, reason_for_kind(kind));
    // A reject ends here, because parameters, subscriptions and keys matter only for a device that
    // takes the call.
    if (kind != KO_CALL_DETERMINE_BY_ACCEPT)
        return PJ_SUCCESS;

    if (changed) {
        // The raw parameters are selected by device, so another answering device needs its own set
        // chosen before handle_peer_voip_settings applies it.
        pj_status_t st = select_active_raw_voip_params(&ctx->voip_params_store,
                                                       voip_params_type_of_call(ctx), device);
        if (st != PJ_SUCCESS) {
            ACC_LOG(1, "caller_determine_callee_device_jid: select active raw voip params "
                       "failed %d",
                    st);
            return st;
        }
        st = handle_peer_voip_settings(ctx);
        if (st != PJ_SUCCESS) {
            ACC_LOG(1, "caller_determine_callee_device_jid: handle_peer_voip_settings failed %d",
                    st);
            return st;
        }
    }
    /* With caller_delay_p2p_until_streaming_start the local candidates go
     * to the device here, once their in-call sender exists. */
    if (ctx->voip_params.tp.md_params.caller_delay_relay_election_until_streaming_start &&
        ctx->transport_p2p) {
        // One zeroed row for the single peer. The copy below takes the full size of text, so
        // KO_TRANSPORT_P2P_JID_TEXT must not be smaller than KO_CALL_JID_TEXT_SIZE.
        char peers[1][KO_TRANSPORT_P2P_JID_TEXT] = {};
        std::memcpy(peers[0], text, sizeof(text));
        (void)ko_transport_p2p_set_peers_connected(ctx->transport_p2p, peers, 1, PJ_TRUE);
    }
    (void)update_stream_subscription_mode(ctx, 1);
    // Comes last because the key slot is found by the active device, which may have been switched
    // above. Its status becomes the result.
    return update_keys_from_saved_offer(ctx, p);
}

// Prepares the call for the device that rings first. It is accepted only in Calling, and the state
// change at its end makes a second run return PJ_EINVAL.
PJ_DEF(pj_status_t) on_first_preaccept(ko_call_ctx_t *ctx, ko_call_participant_t *peer,
                                       const ko_call_video_info_t *video,
                                       const ko_call_device_t *device)
{
    PJ_UNUSED_ARG(video);
    if (!ctx || !peer || !device || ctx->call_state != kCallStateCalling)
        return PJ_EINVAL;
    pj_status_t st;
    if (has_device_list(peer)) {
        // The caller may pass the active device itself, in which case there is nothing to copy.
        if (device != &peer->active_device)
            peer->active_device = *device;
        st = select_active_raw_voip_params(&ctx->voip_params_store, voip_params_type_of_call(ctx),
                                           device->device_jid);
        if (st != PJ_SUCCESS) {
            ACC_LOG(1, "on_first_preaccept: select active raw voip params failed %d", st);
            return st;
        }
    }
    st = handle_peer_voip_settings(ctx);
    if (st != PJ_SUCCESS) {
        ACC_LOG(1, "on_first_preaccept: handle_peer_voip_settings failed %d", st);
        return st;
    }
    // The offer tone is stopped before ringback starts, so the two do not overlap. A tone failure
    // is logged and the call continues. handle_accept stops the ringback later.
    if (ctx->voip_params.ringback_mode == 2) {
        st = tone_playback_manager_stop_tone(ctx->tone_manager, KO_TONE_OFFER_SENT);
        if (st != PJ_SUCCESS)
            ACC_LOG(2, "Error: handle_preaccept failed to stop OfferSent tone: %d, continue "
                       "call anyway...",
                    st);
        st = tone_playback_manager_start_tone(ctx->tone_manager, KO_TONE_RINGBACK);
        if (st != PJ_SUCCESS)
            ACC_LOG(2, "Error: handle_preaccept failed to start ringback: %d, continue call "
                       "anyway...",
                    st);
    }
    // Reached only after the settings were applied, so a failed preaccept leaves the flag, the
    // stamp and the state unchanged.
    ctx->preaccept_received = 1;
    ko_call_stamp_under_info_mutex(&ctx->preaccept_stamp, PJ_FALSE);
    post_app_event(ctx, KO_CALL_EVENT_PREACCEPT_RECEIVED);
    (void)change_call_state_and_notify(ctx, kCallStatePreacceptReceived);
    return PJ_SUCCESS;
}

// Stamps each receipt, but lets it start media only in non-multi-device mode and only once the
// accept has been started.
PJ_DEF(pj_status_t) handle_accept_receipt(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    ko_call_stamp_under_info_mutex(&ctx->accept_receipt_stamp, PJ_FALSE);
    if (!ko_call_is_non_md_mode() || !ctx->accept_started)
        return PJ_SUCCESS;
    ctx->accept_receipt_received = 1;
    pj_status_t st = start_transport_media_and_stream(ctx);
    // Success also covers a start that is still waiting for relays, so the stamp can be taken
    // before any stream runs.
    if (st == PJ_SUCCESS)
        ko_call_stamp_under_info_mutex(&ctx->media_start_stamp, PJ_FALSE);
    return st;
}

// Lets an SSRC settle the answering device in place of the Accept. The device's stored video
// parameters are applied as well, since no message is at hand to supply them.
PJ_DEF(pj_status_t) caller_determine_accepted_callee_id_by_ssrc(ko_call_ctx_t *ctx,
                                                                pj_uint32_t ssrc)
{
    if (!ctx)
        return PJ_EINVAL;
    // Held over the lookup and the determination, so the device record is used under the same lock
    // it was found under. Every path below runs on to the unlock at the end.
    ko_mutex_t *stream_mutex = ko_call_stream_mutex();
    (void)ko_mutex_lock(stream_mutex);
    // This is the result for an SSRC that belongs to no known device.
    pj_status_t st = PJ_ENOTFOUND;
    ko_call_device_t *device = lookup_device_by_ssrc(ctx, ssrc);
    if (device) {
        /* The device record may be replaced by the determination. */
        const ko_call_video_info_t video = device->video_info;
        st = caller_determine_callee_device_jid(ctx, device->device_jid,
                                                KO_CALL_DETERMINE_BY_ACCEPT);
        // On PJ_EIGNORED the device was settled earlier or the call is not one to settle, so its
        // video choice must not be overwritten here.
        if (st == PJ_SUCCESS)
            (void)apply_peer_video_params(ctx, &video);
    }
    // PJ_EIGNORED is expected once the device is known, so it is returned without a warning.
    if (st != PJ_SUCCESS && st != PJ_EIGNORED)
        ACC_LOG(2, "caller_determine_accepted_callee_id_by_ssrc error %d", st);
    (void)ko_mutex_unlock(stream_mutex);
    return st;
}
