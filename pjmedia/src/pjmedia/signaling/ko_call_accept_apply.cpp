/* The Accept on the caller side and the AcceptAck on the callee side:
 * the steps that apply what the answer carries. They sit apart from the
 * shared steps because they need the offer handling's key and video
 * set-up. */
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/signaling/ko_call_accept_handle.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/call/ko_video_codec.h>
#include <pjmedia/params/ko_voip_params_store.h>
#include <pjmedia/params/ko_voip_params_switch.h>
#include <pjmedia/signaling/ko_call_offer_handle.h>
#include <pjmedia/signaling/ko_call_transport_msg.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <cstring>

namespace {

// Both files of the answer handling log under this one sender name, so a call's accept steps read
// as one sequence in the log.
const char *const kSender = "ko_call_signaling";

// The level is pasted into the function name, so it must be a literal digit, not a variable. The
// test in front keeps the arguments from being evaluated when the level is filtered out, so no
// argument may have a side effect the code relies on.
#define ACC_LOG(level, ...)                                                               \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

} // namespace

// Applies an Accept in a fixed order: candidates, answering device, raw parameters, negotiated
// audio and video, relays, keys, then the media start. The first failing step ends it and nothing
// is rolled back, so on an error the context keeps whatever the earlier steps wrote.
PJ_DEF(pj_status_t) handle_accept(ko_call_ctx_t *ctx, const ko_call_accept_t *msg)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    const pj_uint64_t start = ko_call_clock_stamp();
    char peer[KO_CALL_MSG_JID_SIZE];
    ko_call_msg_set_text(peer, sizeof(peer), msg->hdr.peer_jid, sizeof(msg->hdr.peer_jid));
    (void)add_remote_candidates(ctx, &msg->candidates);
    if (ctx->transport_p2p)
        (void)ko_transport_p2p_on_peer_network_medium(ctx->transport_p2p, peer,
                                                      (int)msg->net_medium, 0);
    ACC_LOG(4, "Received accept, #candidates: %d, audio_caps: %d",
            (int)ko_call_candidate_list_count(&msg->candidates), (int)msg->audio_rates);

    // Written before the participant is looked up, so both fields stay set even when the lookup
    // below ends in PJ_EBUG.
    ctx->peer_platform = (pj_int32_t)msg->peer_platform;
    ctx->accept_received = 1;
    // The lookup goes by the user JID of the header, while the transport above was given the text
    // of peer_jid.
    ko_call_participant_t *p = find_participant_by_jid(ctx, msg->hdr.peer_user_jid);
    if (!p)
        return PJ_EBUG;
    // handle_incoming_accept has the answering device determined before it calls this, so the
    // details of the Accept land on the device that answered rather than on one that merely rang.
    ko_call_device_t *dev = ko_call_participant_get_active_device(p);
    ko_call_msg_set_text(dev->device_text, sizeof(dev->device_text), msg->device, sizeof(msg->device));
    dev->platform = (pj_int32_t)msg->peer_platform;

    pj_status_t st;
    // This step only stores the raw parameters; they take effect in handle_peer_voip_settings
    // further down. An Accept with type NONE leaves the store as it is.
    if (msg->voip_settings_type != KO_CALL_VOIP_SETTINGS_NONE) {
        const int type = msg->voip_settings_type == KO_CALL_VOIP_SETTINGS_VIDEO
                             ? VOIP_PARAMS_TYPE_VIDEO
                             : VOIP_PARAMS_TYPE_AUDIO;
        st = store_raw_voip_params_by_type(&ctx->voip_params_store, type, &msg->voip_params,
                                           PJ_TRUE);
        if (st != PJ_SUCCESS)
            return st;
    }
    /* The peer's relay bandwidth figures go to the one-side estimator once
     * it exists. */

    const pj_int32_t old_scheme = ctx->video_codec_scheme;
    // From here each step runs only if the one before succeeded. The settings come before the
    // video steps because apply_peer_video_params picks its way of negotiating by
    // ctx->voip_params.
    st = handle_peer_audio_caps(ctx, msg->audio_rates);
    if (st == PJ_SUCCESS)
        st = update_participant_device_capability(p, dev, &msg->capability);
    // A capability alone is reason enough to reapply the settings. With type NONE, version 0 runs
    // this step, while version -1, which stands for no capability in the message, skips it.
    if (st == PJ_SUCCESS && (msg->voip_settings_type != KO_CALL_VOIP_SETTINGS_NONE ||
                             msg->capability.version >= 0))
        st = handle_peer_voip_settings(ctx);
    // The screen size is taken over only from an Accept that also carries settings.
    if (st == PJ_SUCCESS)
        st = handle_peer_video_params(ctx, dev, &msg->video,
                                      msg->voip_settings_type != KO_CALL_VOIP_SETTINGS_NONE);
    // Reads the copy just stored on the device, not the message, so device record and call context
    // agree.
    if (st == PJ_SUCCESS)
        st = apply_peer_video_params(ctx, &dev->video_info);
    if (st != PJ_SUCCESS)
        return st;

    // An Accept without relays keeps the relay state and the elected relay untouched. With relays,
    // the election is reset because it was made before this list came in.
    if (ko_call_relay_list_count(&msg->relay.relays) > 0) {
        dev->pid = (pj_int16_t)msg->peer_pid;
        st = handle_relay_info(ctx, &msg->relay, kMessageTypeAccept);
        if (st != PJ_SUCCESS)
            return st;
        (void)reset_elected_relay(ctx);
    }
    /* stop_probing_after_accept_received stops the initial or one-side
     * estimator's probing once those estimators exist. */

    ko_call_stamp_under_info_mutex(&ctx->media_start_stamp, PJ_FALSE);
    // The keys have to be in place before start_transport_media_and_stream starts the transport at
    // the end.
    st = set_transport_p2p_keys(ctx);
    if (st != PJ_SUCCESS)
        return st;
    (void)tone_playback_manager_stop_tone(ctx->tone_manager, KO_TONE_RINGBACK);

    if (ctx->video_enabled) {
        // The two ways of negotiating leave their result in different fields: one-way negotiation
        // in the codec mask, the other in the scheme. Testing the wrong one would judge by a value
        // this negotiation did not set.
        const bool common = is_one_way_vid_codec_nego_enabled(&ctx->voip_params)
                                ? ctx->selected_codec_mask != 0
                                : ctx->video_codec_scheme != kVideoCodecSchemeNone;
        // Having no common video codec does not fail the call: video is switched off, the
        // application is told, and the media start still follows.
        if (!common) {
            ACC_LOG(3, "handle_accept no common video codec found, fallback to audio only "
                       "mode ");
            set_video_enabled(ctx, PJ_FALSE);
            post_app_event(ctx, KO_CALL_EVENT_VIDEO_CODEC_MISMATCH);
        } else if (ctx->video_codec_scheme == kVideoCodecSchemeVPX &&
                   old_scheme == kVideoCodecSchemeH26X) {
            // Only a move from H26X to VPX needs the restart. If the scheme goes from H26X to
            // VPXH26X, the stream carries on.
            ACC_LOG(4, "handle_accept: restarting with vpx");
            (void)restart_vid_stream_with_vpx(ctx);
        }
        (void)send_video_orientation(ctx);
    } else {
        (void)disconnect_and_destroy_video_stream(ctx, PJ_TRUE);
    }

    // Success here does not prove that media flows: the start also reports success while there are
    // no relays or the relay connection is not ready.
    st = start_transport_media_and_stream(ctx);
    if (st == PJ_SUCCESS)
        ko_call_stamp_under_info_mutex(&ctx->media_start_stamp, PJ_FALSE);
    ACC_LOG(4, "handle_accept end, elapsed %d ms",
            (int)ko_call_stamp_diff_ms(start, ko_call_clock_stamp()));
    return st;
}

// An Accept ends in one of three ways: kept for later, dropped because one is already kept, or
// handled at once. The first two also return PJ_SUCCESS, so the result does not tell whether the
// answer was applied.
PJ_DEF(pj_status_t) handle_incoming_accept(ko_call_ctx_t *ctx, const ko_call_accept_t *msg,
                                           pj_size_t len)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    char peer[KO_CALL_MSG_JID_SIZE];
    ko_call_msg_set_text(peer, sizeof(peer), msg->hdr.peer_jid, sizeof(msg->hdr.peer_jid));
    ko_call_jid *device = nullptr;
    if (!ctx->call_pool || ko_call_jid_parse_device(ctx->call_pool, &device, peer) !=
                               PJ_SUCCESS)
        device = nullptr;
    // The status is only logged. PJ_EIGNORED is an ordinary result, for instance in a group call
    // or once the device is determined, and must not stop the Accept.
    pj_status_t st = caller_determine_callee_device_jid(ctx, device,
                                                        KO_CALL_DETERMINE_BY_ACCEPT);
    ACC_LOG(4, "Determine callee device from accept stanza, status=%d", st);

    /* A callee in non-multi-device mode answers without a Preaccept (it
     * sends one only for a replayed waiting call), so there its Accept in
     * Calling is the answer: keeping it for a Preaccept that never comes
     * would leave an answered call ringing. */
    if (ctx->call_state == kCallStateCalling && ko_call_is_non_md_mode())
        ACC_LOG(4, "Received call accept without call pre-accept in non-md mode, handle it now");
    else if (ctx->call_state == kCallStateCalling) {
        // The first early Accept wins; a later one must not replace it, since the callee device
        // was determined from the first.
        if (ctx->saved_accept) {
            ACC_LOG(4, "ignore later accept");
            return PJ_SUCCESS;
        }
        // The copy comes from the call pool because it has to outlive msg, which belongs to the
        // caller.
        void *copy = ctx->call_pool ? pj_pool_zalloc(ctx->call_pool, sizeof(ko_call_accept_t))
                                    : nullptr;
        if (!copy) {
            ACC_LOG(1, "handle_incoming_accept: no memory to keep the early accept");
            return PJ_ENOMEM;
        }
        st = clone_incoming_message(ctx->call_pool, copy, sizeof(ko_call_accept_t),
                                    reinterpret_cast<const ko_call_msg *>(msg), len);
        if (st != PJ_SUCCESS)
            return st;
        // Set only after the clone succeeded, so a failed copy leaves the slot empty and a later
        // Accept can still be kept.
        ctx->saved_accept = static_cast<ko_call_msg *>(copy);
        ACC_LOG(4, "Received call accept before call pre-accept, save the call accept "
                   "message, it will be processed later.");
        return PJ_SUCCESS;
    }

    post_app_event(ctx, KO_CALL_EVENT_ACCEPT_RECEIVED);
    ko_call_stamp_under_info_mutex(&ctx->first_accept_stamp, PJ_TRUE);
    ACC_LOG(4, "Received accept, peer_platform: %d", (int)msg->peer_platform);
    if (ctx->transport_p2p)
        (void)ko_transport_p2p_on_peer_network_medium(ctx->transport_p2p, peer,
                                                      (int)msg->net_medium, 0);
    // An Accept that reaches an already active call must not throw its state back to
    // AcceptReceived. The change comes before handle_accept because that may itself mark the call
    // active.
    if (ctx->call_state != kCallStateCallActive) {
        (void)change_call_state_and_notify(ctx, kCallStateAcceptReceived);
        (void)set_call_result(ctx, kCallResultAcceptedButNotConnected);
    }
    st = handle_accept(ctx, msg);
    // The state set above is not taken back here; the application learns of the failure through
    // the event and the caller through the status.
    if (st != PJ_SUCCESS) {
        ACC_LOG(1, "Error: handle_accept failed: %d", st);
        post_app_event(ctx, KO_CALL_EVENT_PROCESS_ACCEPT_FAILED);
    }
    return st;
}

// Finishes the callee's answer: a refusal is passed to the application, otherwise the parameters,
// the video decision and the relays are taken from the ack.
PJ_DEF(pj_status_t) handle_accept_ack(ko_call_ctx_t *ctx, const ko_call_accept_ack_t *msg)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    ACC_LOG(3, "Received call accept ack");
    ko_call_participant_t *peer = get_peer_participant(ctx);
    if (!peer)
        return PJ_EBUG;
    if (ctx->is_caller) {
        ACC_LOG(3, "Call accept ack is received on caller side, ignoring");
        return PJ_EIGNORED;
    }
    // A refusal counts as handled, hence PJ_SUCCESS. Every error code reaches the application;
    // codes other than 409 and 434 are logged as well.
    if (msg->error != 0) {
        if (msg->error != 409 && msg->error != 434)
            ACC_LOG(3, "Accept NACK: Unknown Error Code = %d", (int)msg->error);
        ko_call_accept_ack_failed_event_t ev;
        // Zeroed first, so device_jid is an empty text when the ack names no device.
        pj_bzero(&ev, sizeof(ev));
        ev.error = (pj_int32_t)msg->error;
        if (msg->error_device_jid)
            (void)COPY_KO_STR_TO_CSTR(ev.device_jid,
                                      ko_call_jid_device_str(msg->error_device_jid));
        post_app_event_with_data(ctx, KO_CALL_EVENT_ACCEPT_ACK_FAILED, &ev);
        return PJ_SUCCESS;
    }
    // The settings must be of the call's own kind: with video enabled, AUDIO settings do not
    // match, and type NONE matches neither kind.
    const bool type_matches =
        ctx->video_enabled ? msg->voip_settings_type == KO_CALL_VOIP_SETTINGS_VIDEO
                           : msg->voip_settings_type == KO_CALL_VOIP_SETTINGS_AUDIO;
    // Checked before anything is stored, so a rejected ack leaves parameters and relays as they
    // were.
    if (ko_call_relay_list_count(&msg->relay.relays) == 0 || !type_matches)
        return PJ_EINVAL;
    pj_status_t st = store_raw_voip_params_by_type(&ctx->voip_params_store, voip_params_type_of_call(ctx),
                                                   &msg->voip_params, PJ_TRUE);
    if (st == PJ_SUCCESS)
        st = apply_voip_params_in_use(ctx, voip_params_type_of_call(ctx), PJ_TRUE);
    if (st != PJ_SUCCESS)
        return st;
    // The kind is tested before the cast because only an Offer has the layout that the video count
    // reads.
    const ko_call_msg *offer = ctx->incoming_offer;
    if (offer && offer->hdr.kind == kMessageTypeOffer &&
        ko_call_offer_video_count(reinterpret_cast<const ko_call_offer_t *>(offer)) > 0) {
        st = update_video_info(ctx);
        if (st != PJ_SUCCESS) {
            ACC_LOG(1, "handle_accept_ack: update_video_info failed");
            return st;
        }
    } else {
        // An offer without video leaves nothing to set up, so the call goes on as audio only.
        set_video_enabled(ctx, PJ_FALSE);
    }
    // As in handle_accept, the peer's pid is recorded before the relay information is handled.
    peer->active_device.pid = (pj_int16_t)msg->peer_pid;
    st = handle_relay_info(ctx, &msg->relay, kMessageTypeAcceptAck);
    if (st != PJ_SUCCESS)
        return st;
    /* The local candidates follow through the in-call sender once it
     * exists. */
    return PJ_SUCCESS;
}
