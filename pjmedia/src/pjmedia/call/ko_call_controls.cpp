/* The public controls of a running call. */
#include <pjmedia/call/ko_call_controls.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_netwatch.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/signaling/ko_call_end.h>
#include <pjmedia/signaling/ko_call_incall_send.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include "ko_call_bitrate.h"

#include <ko_os.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <atomic>

// The level is pasted into the name of the pj_log macro, so it has to be a literal digit, not a
// variable. The arguments are evaluated only when that level is enabled, so they must have no side
// effects. The do/while keeps the macro one statement, which the unbraced ifs below rely on.
#define CTL_LOG(level, ...)                                                               \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_controls";

/* The level of the conference links the controls restore: the bridge's
 * gains are its own, a link takes level 0. */
constexpr int kConfLinkLevel = 0;

/* A call is up for the controls: not None and not ending. */
bool call_usable(const ko_call_ctx_t *ctx)
{
    // A NULL context gives false, so callers may pass what ko_call_get_ctx returned unchecked. No
    // lock is taken here: callers hold at least the api mutex, so that the answer still holds when
    // they act on it.
    return ctx && ctx->call_state != kCallStateNone && !ctx->call_ending;
}

// Copies what the event needs out of the participant while the caller still holds the locks, so
// that the event can be posted after they are released. The text copy is bounded by the event's
// own field.
void fill_state_event(ko_call_peer_state_event_t *ev, const ko_call_participant_t *p, int state)
{
    pj_bzero(ev, sizeof(*ev));
    ko_call_copy_field(ev->peer_jid_text, p->info.device_raw_jid, sizeof(ev->peer_jid_text));
    ev->peer_jid = p->info.jid;
    ev->state = state;
}

/* Registers the thread, holds locks around op(ctx) and gives op's status. */
template <typename Op> pj_status_t under_locks(unsigned locks, Op op)
{
    // A failed entry returns before a lock is taken, and op does not run.
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    // The context goes to op unchecked, so op or the function it calls has to cope with NULL.
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    ko_call_lock_set(locks);
    // The unlock is a plain call and no scope guard, so op must come back by returning. An early
    // return inside a lambda is fine, since it only leaves the lambda.
    st = op(ctx);
    ko_call_unlock_set(locks);
    return st;
}

// For controls that touch participants or streams. Pausing and resuming video take the API lock
// alone.
constexpr unsigned kApiStream = KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM;

/* The process-wide medium is also written by the transport's thread. */
pj_int32_t load_net(pj_int32_t &field)
{
    // Relaxed order is enough because the value is only compared, and no other data is read on the
    // strength of it. Medium and MTU are two separate loads, not one snapshot of the pair.
    return std::atomic_ref<pj_int32_t>(field).load(std::memory_order_relaxed);
}

} // namespace

/* ---------------------------------------------------------------- mute */

PJ_DEF(pj_status_t) ko_call_mute(pj_bool_t muted)
{
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    // Any nonzero argument becomes 1, so the participant, the message and the event carry the same
    // 0 or 1.
    const int state = muted ? 1 : 0;
    ko_call_lock_set(kApiStream);
    ko_call_participant_t *self = ctx ? get_self_participant(ctx) : nullptr;
    if (!call_usable(ctx) || !self) {
        ko_call_unlock_set(kApiStream);
        CTL_LOG(3, "ko_call_mute should only be called after voip call is started");
        return KO_CALL_ENOTACTIVE;
    }
    self->info.is_muted = state;
    // Without an audio stream st keeps the PJ_SUCCESS of the entry check: the mute is then
    // recorded on the participant alone, and the peer and the application are still told.
    pjmedia_stream *stream = get_self_audio_stream(ctx);
    if (stream)
        st = state ? pjmedia_stream_mute(stream) : pjmedia_stream_unmute(stream);
    ko_call_peer_state_event_t ev;
    fill_state_event(&ev, self, state);
    // The event is filled by now, so self is not needed past this point. Sending and posting
    // follow without the locks taken here.
    ko_call_unlock_set(kApiStream);
    // When the stream refuses the change, neither the peer nor the application hears of it.
    if (st != PJ_SUCCESS)
        return st;

    /* The peer learns it when the message gets through; the local mute
     * holds either way. */
    (void)make_and_send_mute_msg(ctx, state);
    post_app_event_with_data(ctx, KO_CALL_EVENT_MUTE_STATE_CHANGED, &ev);
    return PJ_SUCCESS;
}

/* ------------------------------------------------ camera, pause, upgrade */

PJ_DEF(pj_status_t) ko_call_video_turn_camera_on(void)
{
    pj_status_t st = under_locks(kApiStream, [](ko_call_ctx_t *ctx) {
        return call_video_turn_camera_on(ctx);
    });
    // Written after the locks are released, and also when the entry check failed, so this line in
    // a log does not show that the camera was turned on.
    CTL_LOG(4, "ko_call_video_turn_camera_on Exit");
    return st;
}

PJ_DEF(pj_status_t) ko_call_video_turn_camera_off(void)
{
    pj_status_t st = under_locks(kApiStream, [](ko_call_ctx_t *ctx) {
        return call_video_turn_camera_off(ctx);
    });
    CTL_LOG(4, "ko_call_video_turn_camera_off Exit");
    return st;
}

PJ_DEF(pj_status_t) ko_call_video_stream_pause(unsigned dir_flags, int selector)
{
    // ko_call_peer_call_interrupted pauses through this function too, so its pauses carry the USER
    // reason just as the application's do. The resume below names the same reason.
    pj_status_t st = under_locks(KO_CALL_LOCK_API, [&](ko_call_ctx_t *ctx) {
        return pause_video_stream(ctx, dir_flags, selector, KO_CALL_VIDEO_PAUSE_REASON_USER);
    });
    CTL_LOG(4, "ko_call_video_stream_pause EXIT with status %d", st);
    return st;
}

PJ_DEF(pj_status_t) ko_call_video_stream_resume(unsigned dir_flags, int selector)
{
    pj_status_t st = under_locks(KO_CALL_LOCK_API, [&](ko_call_ctx_t *ctx) {
        return resume_video_capture_and_render(ctx, dir_flags, selector,
                                               KO_CALL_VIDEO_PAUSE_REASON_USER);
    });
    CTL_LOG(4, "ko_call_video_stream_resume EXIT with status %d", st);
    return st;
}

PJ_DEF(pj_status_t) ko_call_video_request_upgrade(void)
{
    pj_status_t st = under_locks(kApiStream, [](ko_call_ctx_t *ctx) {
        return call_video_request_upgrade(ctx);
    });
    CTL_LOG(4, "ko_call_video_request_upgrade Exit");
    return st;
}

PJ_DEF(pj_status_t) ko_call_video_upgrade_asymmetric(int unused, pj_bool_t with_video)
{
    (void)unused;
    pj_status_t st = under_locks(kApiStream, [&](ko_call_ctx_t *ctx) {
        // Accepting comes first, and a failure ends the operation before the camera is touched.
        pj_status_t s = call_video_accept_upgrade(ctx);
        if (s != PJ_SUCCESS) {
            CTL_LOG(1, "call_video_accept_upgrade failed with status %d.", s);
            return s;
        }
        if (!with_video) {
            /* The upgrade is accepted already; only our camera stays off. */
            pj_status_t cam = call_video_turn_camera_off(ctx);
            if (cam != PJ_SUCCESS)
                CTL_LOG(1, "call_video_turn_camera_off failed with status %d.", cam);
        }
        // This is the status of the accept. If turning the camera off failed, the caller still
        // gets PJ_SUCCESS and the failure shows only in the log.
        return s;
    });
    CTL_LOG(4, "ko_call_video_upgrade_asymmetric Exit");
    return st;
}

PJ_DEF(pj_status_t) ko_call_video_reject_upgrade(int reason)
{
    pj_status_t st = under_locks(kApiStream, [&](ko_call_ctx_t *ctx) {
        return call_video_reject_upgrade(ctx, reason);
    });
    CTL_LOG(4, "ko_call_video_reject_upgrade Exit");
    return st;
}

PJ_DEF(pj_status_t) ko_call_video_cancel_upgrade(int reason)
{
    pj_status_t st = under_locks(kApiStream, [&](ko_call_ctx_t *ctx) {
        return call_video_cancel_upgrade(ctx, reason);
    });
    CTL_LOG(4, "ko_call_video_cancel_upgrade Exit");
    return st;
}

/* ------------------------------------------------------- network medium */

PJ_DEF(pj_status_t) ko_call_update_network_medium(int medium, int mtu)
{
    if (!ko_call_is_initialised())
        return KO_CALL_ENOTINIT;
    // The medium has to lie between the two constants, ends included; with the record's numbering,
    // 1 to 3 pass and 0 or 4 give PJ_EINVAL. The MTU is not checked here: the record is handed it
    // as given, and ko_call_set_network_medium limits it for the call.
    if (medium < KO_CALL_NETWORK_CELLULAR || medium > KO_CALL_NETWORK_NONE) {
        CTL_LOG(1, "ko_call_update_network_medium: invalid network medium %d", medium);
        return PJ_EINVAL;
    }
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    // Held until the end, because ko_call_set_network_medium relies on its caller's api mutex
    // while it uses the transport.
    ko_call_lock_api_mutex();
    ko_last_call_record_t *rec = ko_call_get_last_call_record();
    // A repeated report is dropped whole: no count, no word to the transport, no network-change
    // handling. After medium 2 with MTU 1400, the same pair does nothing, while medium 2 with MTU
    // 1300 goes through.
    if (load_net(rec->self_network_medium) != medium || load_net(rec->self_network_mtu) != mtu) {
        CTL_LOG(4, "ko_call_update_network_medium %s %d", network_medium_name(medium), mtu);
        /* The process-wide record counts its own changes. */
        ko_last_call_record_set_self_network(rec, medium, mtu);
        // Held for the counter alone. It has to be released before ko_call_set_network_medium,
        // which takes it itself and then calls the transport without it.
        ko_call_lock_call_info_mutex();
        ctx->network_medium_updates += 1;
        ko_call_unlock_call_info_mutex();
        /* Between calls this only resets the call's medium; the next call
         * takes the process-wide values when it starts. */
        (void)ko_call_set_network_medium(medium, mtu);
        (void)ko_call_on_network_change();
    }
    ko_call_unlock_api_mutex();
    // The results of the two calls above are dropped, so an update between calls succeeds even
    // though ko_call_set_network_medium answers KO_CALL_ENOTACTIVE.
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_call_set_network_medium(int medium, int mtu)
{
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx)
        return KO_CALL_ENOTINIT;
    ko_call_lock_call_info_mutex();
    CTL_LOG(4, "About to set ko_call_set_network_medium %s, network_mtu %d",
            network_medium_name(medium), mtu);
    // Outside a call the given medium is not stored: the context goes back to None, and its MTU,
    // the transport and the streams are left alone.
    if (!is_call_in_progress(ctx)) {
        CTL_LOG(3, "Abort. But reset ko_call_set_network_medium to "
                   "KOM_ENUM_CALL_NETWORK_MEDIUM_NONE");
        ctx->network_medium = KO_CALL_NETWORK_NONE;
        ko_call_unlock_call_info_mutex();
        return KO_CALL_ENOTACTIVE;
    }
    CTL_LOG(4, "Set ko_call_set_network_medium %s, network_mtu %d", network_medium_name(medium),
            mtu);
    // The default is also the ceiling. An MTU of 0, a negative one, or one at or above the default
    // gives the default; 1 up to the default minus 1 is used as given.
    const int used = (mtu >= 1 && mtu < KO_CALL_DEFAULT_MTU) ? mtu : KO_CALL_DEFAULT_MTU;
    ctx->network_medium = medium;
    ctx->network_mtu = used;
    // Read while call-info is held, since the call to the transport comes after its release.
    struct pjmedia_transport *tp = ctx->transport_p2p;
    ko_call_unlock_call_info_mutex();

    /* The transport takes its own API mutex, which ranks below call-info:
     * it is told only after call-info is released. The api mutex the
     * caller holds keeps the transport from being torn down meanwhile. */
    if (tp) {
        pj_status_t st = ko_transport_p2p_set_network_medium(tp, medium, used);
        // A refusal by the transport is not passed on: the context keeps the new medium and MTU,
        // and the streams are still updated.
        if (st != PJ_SUCCESS)
            CTL_LOG(2, "ko_transport_p2p_set_network_medium failed: %d", st);
    }
    // Taken after call-info is released. The ending flag is tested under this mutex, so the
    // streams of a call already marked as ending are left alone. update_streams_mtu gets just the
    // context, so the new MTU has to be stored there first.
    ko_mutex_t *stream = ko_call_stream_mutex();
    (void)ko_mutex_lock(stream);
    if (!ctx->call_ending)
        (void)update_streams_mtu(ctx);
    (void)ko_mutex_unlock(stream);
    return PJ_SUCCESS;
}

/* ------------------------------------------------- device identity change */

PJ_DEF(pj_status_t) ko_call_notify_device_identity_changed(const ko_call_jid *device)
{
    if (!device)
        return PJ_EINVAL;
    if (!ko_call_is_initialised())
        return KO_CALL_ENOTINIT;
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    ko_call_lock_api_mutex();
    // The branches only set st, which leaves one place to release the api mutex. A call active
    // elsewhere passes call_usable, so it needs its own branch and gives PJ_EIGNORED rather than
    // KO_CALL_ENOTACTIVE.
    if (!call_usable(ctx)) {
        st = KO_CALL_ENOTACTIVE;
    } else if (ctx->call_state == kCallStateCallActiveElseWhere) {
        CTL_LOG(3, "Ignore device identity change in non-md protocol");
        st = PJ_EIGNORED;
    } else {
        // Nested inside the api mutex and held just for the notification, in the same order as in
        // ko_call_video_set_render_hwnd.
        ko_mutex_t *stream = ko_call_stream_mutex();
        (void)ko_mutex_lock(stream);
        st = notify_device_identity_change(ctx, device);
        (void)ko_mutex_unlock(stream);
    }
    ko_call_unlock_api_mutex();
    return st;
}

/* ------------------------------------------------------- peer interruption */

namespace {

/* The bridge links and the tone after a peer's interruption changed; the
 * caller holds api, stream and conf. */
pj_status_t relink_self_audio(ko_call_ctx_t *ctx, ko_call_participant_t *self,
                              ko_call_participant_t *peer, bool all_interrupted)
{
    // The caller keeps this status while it handles video and the segment stamp, then returns it
    // without posting the event.
    if (!ctx->conf_bridge)
        return PJ_ENOTFOUND;
    /* The peers' ports feed the master slot, the speaker. */
    (void)self;
    const unsigned slot = 0;
    // The links are switched for the peers as a group. With peers A and B: A interrupted leaves
    // them connected and starts the tone; B interrupted as well disconnects them without a tone; A
    // coming back reconnects them, again without a tone because A is no longer interrupted.
    const pj_status_t st =
        all_interrupted
            ? disconnect_participant_ports_from_conf_port(ctx, KO_CALL_CONF_LINK_PEERS, slot)
            : connect_participant_ports_to_conf_port(ctx, KO_CALL_CONF_LINK_PEERS, slot,
                                                     kConfLinkLevel);
    if (!all_interrupted && peer->info.is_interrupted)
        (void)tone_playback_manager_start_tone(ctx->tone_manager,
                                               KO_TONE_GROUP_CALL_EVENT_SHORT);
    return st;
}

} // namespace

PJ_DEF(pj_status_t) ko_call_peer_call_interrupted(const char *peer_jid, pj_bool_t paused,
                                                  int segment)
{
    // Logged before the NULL check, hence the substitute text for a NULL jid.
    CTL_LOG(4, "ko_call_peer_call_interrupted '%s' = %d", peer_jid ? peer_jid : "",
            (int)paused);
    if (!peer_jid)
        return PJ_EINVAL;
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    const int state = paused ? 1 : 0;
    ko_call_lock_set(kApiStream);
    /* The call is checked before anything comes from its pool: an ending
     * call's pool is about to go. */
    ko_call_participant_t *self = ctx ? get_self_participant(ctx) : nullptr;
    // Stricter than call_usable: the call has to be active and have its pool and own participant.
    // The NULL test comes first because the later terms read the context.
    if (!ctx || !ko_call_ctx_is_call_active(ctx) || ctx->call_ending || !ctx->call_pool ||
        !self) {
        ko_call_unlock_set(kApiStream);
        CTL_LOG(3, "ko_call_peer_call_interrupted: call not active");
        return KO_CALL_ENOTACTIVE;
    }
    ko_call_jid *jid = nullptr;
    // The parsed jid is tied to the call's pool, so nothing here frees it, on the error paths
    // either.
    st = ko_call_jid_parse_user(ctx->call_pool, &jid, peer_jid);
    if (st != PJ_SUCCESS) {
        ko_call_unlock_set(kApiStream);
        CTL_LOG(1, "ko_call_peer_call_interrupted: cannot parse '%s': %d", peer_jid, st);
        return st;
    }
    // An unknown participant gives KO_CALL_ENOTACTIVE here, while ko_call_video_set_render_hwnd
    // answers the same failed lookup with PJ_ENOTFOUND.
    ko_call_participant_t *p = find_active_participant_by_jid(ctx, jid);
    if (!p) {
        ko_call_unlock_set(kApiStream);
        CTL_LOG(3, "ko_call_peer_call_interrupted: '%s' is not in the call", peer_jid);
        return KO_CALL_ENOTACTIVE;
    }
    if (paused)
        call_abort_video_upgrade(ctx);
    ko_call_lock_call_info_mutex();
    // Has to be set before all_peers_interrupted and relink_self_audio run, since both the group's
    // answer and the tone depend on the new value.
    p->info.is_interrupted = state;
    ko_call_unlock_call_info_mutex();
    // Told after call-info is released, for the lock order explained in
    // ko_call_set_network_medium.
    if (ctx->transport_p2p)
        (void)ko_transport_p2p_on_stream_pause(ctx->transport_p2p, peer_jid, state);

    // The last of the three locks relink_self_audio expects; api and stream are held already. It
    // stays held until the event is filled.
    ko_mutex_t *conf = ko_call_conf_mutex();
    (void)ko_mutex_lock(conf);
    // Worked out once, so that the links, the video and the segment stamp follow the same answer.
    const bool all = all_peers_interrupted(ctx) != PJ_FALSE;
    // Kept apart from the video status below, because this one decides whether the event is
    // posted.
    st = relink_self_audio(ctx, self, p, all);
    if (ctx->video_enabled) {
        /* No video pipeline answers here yet; the audio side of the
         * interruption stands either way. */
        pj_status_t vst;
        // The choice follows the whole group, not this peer: while one of several peers is
        // interrupted and another is not, the resume branch runs.
        if (all) {
            // The pause and resume calls take the API lock again on a thread that already holds
            // it, so that lock has to be recursive.
            CTL_LOG(4, "pause video transmission after peer is interrupted by phone call");
            vst = ko_call_video_stream_pause(KO_CALL_VIDEO_DIR_CAPTURE, 1);
        } else {
            CTL_LOG(4, "try to resume video transmission after peer is out of phone call");
            vst = ko_call_video_stream_resume(KO_CALL_VIDEO_DIR_CAPTURE, 1);
        }
        if (vst != PJ_SUCCESS)
            CTL_LOG(3, "ko_call_peer_call_interrupted: video %s gave %d",
                    all ? "pause" : "resume", vst);
    }
    if (all && segment == 1) {
        /* A new statistics segment begins; the field statistics that
         * would be prepared for it are not built yet, only its stamp. */
        ko_call_stamp_under_info_mutex(&ctx->segment_start_stamp, PJ_FALSE);
    }
    ko_call_peer_state_event_t ev;
    // Last use of the participant; the event is a copy on the stack and outlives the locks.
    fill_state_event(&ev, p, state);
    (void)ko_mutex_unlock(conf);
    ko_call_unlock_set(kApiStream);
    // If the links could not be changed, the application gets the error instead of the event. The
    // participant's flag, the notice to the transport and the video change are not undone.
    if (st != PJ_SUCCESS)
        return st;
    post_app_event_with_data(ctx, KO_CALL_EVENT_INTERRUPTION_STATE_CHANGED, &ev);
    return PJ_SUCCESS;
}

/* --------------------------------------------------- render window, preview */

PJ_DEF(pj_status_t) ko_call_video_set_render_hwnd(const char *jid, void *window)
{
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    ko_call_lock_api_mutex();
    // The pool is required as well, because the jid is parsed into it.
    if (!call_usable(ctx) || !ctx->call_pool) {
        ko_call_unlock_api_mutex();
        return KO_CALL_ENOTACTIVE;
    }
    ko_call_jid *user = nullptr;
    // A NULL jid is caught before the parser sees it and gets the same answer as unreadable text.
    if (!jid || ko_call_jid_parse_user(ctx->call_pool, &user, jid) != PJ_SUCCESS) {
        ko_call_unlock_api_mutex();
        CTL_LOG(1, "Failed to create user jid from raw jid");
        return PJ_EINVAL;
    }
    ko_mutex_t *stream = ko_call_stream_mutex();
    (void)ko_mutex_lock(stream);
    ko_call_participant_t *p = find_active_participant_by_jid(ctx, user);
    if (!p) {
        (void)ko_mutex_unlock(stream);
        ko_call_unlock_api_mutex();
        CTL_LOG(3, "participant can not be null in ko_call_video_set_render_hwnd");
        return PJ_ENOTFOUND;
    }
    ko_call_video_slot_t *slot = &p->video[0];
    // Without a port st stays PJ_SUCCESS and the window is just remembered. With one, the last
    // frame is drawn again only if the port took the window, so the picture need not wait for the
    // next frame. The window is remembered even when the port failed, and the error is still
    // returned.
    if (slot->port) {
        st = call_video_port_set_render_window(ctx, slot->port, window);
        if (st == PJ_SUCCESS)
            st = call_video_port_rerender_last_frame(ctx, slot->port);
    }
    /* Kept for the render port the participant may get later. */
    slot->render_window = window;
    (void)ko_mutex_unlock(stream);
    ko_call_unlock_api_mutex();
    return st;
}

PJ_DEF(pj_status_t) ko_call_setup_video_preview_for_call(void *target, const char *call_id)
{
    return under_locks(kApiStream, [&](ko_call_ctx_t *ctx) {
        return call_setup_video_preview(ctx, target, call_id);
    });
}

PJ_DEF(pj_status_t) ko_call_setup_video_preview(void *target)
{
    return under_locks(kApiStream, [&](ko_call_ctx_t *ctx) {
        // The call id is read inside the lambda, so under the locks; a NULL context gives a NULL
        // id.
        return call_setup_video_preview(ctx, target, ctx ? ctx->call_id : nullptr);
    });
}
