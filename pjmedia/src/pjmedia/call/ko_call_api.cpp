/* The public call API. */
#include <pjmedia/call/ko_call_api.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_controls.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_participants.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/signaling/ko_call_waiting_signal.h>
#include <pjmedia/signaling/ko_call_accept_handle.h>
#include <pjmedia/signaling/ko_call_context_init.h>
#include <pjmedia/signaling/ko_call_dispatch.h>
#include <pjmedia/signaling/ko_call_end.h>
#include <pjmedia/signaling/ko_call_setup_send.h>
#include <pjmedia/signaling/ko_call_transport_msg.h>

#include <pjmedia/signaling/ko_call_send.h>

#include "ko_call_bitrate.h"

#include <ko_os.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <atomic>
#include <cstring>

namespace {

// Sender tag shown with the log lines of this file.
const char *const kSender = "ko_call";

// Passed for both size arguments of the short-lived pools that hold a few JIDs during one API
// call.
const pj_size_t kPeerPoolSize = 64;

// Takes a stamp from ko_call_clock_stamp and measures up to now. The result is narrowed to signed
// 32 bits, enough for about 24 days in milliseconds.
pj_int32_t elapsed_ms(pj_uint64_t since)
{
    return (pj_int32_t)ko_call_stamp_diff_ms(since, ko_call_clock_stamp());
}

/* An 80-byte name from a JID's text; a text that does not fit is logged
 * and left empty. */
void copy_jid_name(char (&out)[KO_CALL_JID_TEXT_SIZE], const ko_call_jid *jid)
{
    // Terminated first, so a failed copy still leaves a valid string. ko_call_invite_to_group_call
    // relies on this when it tests for an empty name.
    out[0] = '\0';
    (void)COPY_KO_STR_TO_CSTR(out, ko_call_jid_get_str(jid));
}

// N is deduced from the destination array, so the size handed to the copy cannot drift from the
// real one, and a plain pointer as destination does not compile. A null source counts as an empty
// string.
template <pj_size_t N> void copy_text(char (&dst)[N], const char *src)
{
    ko_call_copy_field(dst, src ? src : "", N);
}

/* The participant JID a new call or invitation uses: whole in
 * multi-device mode, else the user with its first device. */
pj_status_t make_call_participant_jid(ko_call_ctx_t *ctx, const ko_call_participant_jid *src,
                                      ko_call_participant_jid **out)
{
    // A JID without devices is refused here because the single-device path below reads device 0.
    if (!src || !out || ko_call_participant_jid_device_count(src) == 0)
        return PJ_EINVAL;
    // The result is allocated in the pool of the call, not in one the caller owns, because callers
    // such as ko_call_start_with_raw_jid release their pool as soon as the start returns.
    pj_pool_t *pool = ctx->call_pool;
    if (ctx->app_settings.multi_device)
        return ko_call_participant_jid_clone(pool, out, src);
    ko_call_jid *user = NULL;
    ko_call_jid *device = NULL;
    // Single-device mode rebuilds the JID from two clones, each step running only if the one
    // before succeeded. A user with devices 0, 1 and 2 comes out as the same user with device 0
    // alone.
    pj_status_t st = ko_call_jid_clone(pool, &user, ko_call_participant_jid_user(src));
    if (st == PJ_SUCCESS)
        st = ko_call_jid_clone_device(pool, &device, ko_call_participant_jid_get_device(src, 0));
    if (st == PJ_SUCCESS)
        st = ko_call_participant_jid_create(pool, out, user, 1, &device);
    return st;
}

/* The first device's user as text; 70004 without one. */
pj_status_t first_device_user_name(pj_pool_t *scratch, const ko_call_participant_jid *p,
                                   char (&out)[KO_CALL_JID_TEXT_SIZE])
{
    // The user is derived from the device JID instead of being read from the participant JID, so
    // the name always matches the device that is logged.
    ko_call_jid *device = ko_call_participant_jid_get_device(p, 0);
    ko_call_jid *user = NULL;
    if (!device || ko_call_jid_user_from_device(scratch, &user, device) != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Attempting to start call with invalid jid"));
        return PJ_EINVAL;
    }
    PJ_LOG(4, (kSender, "Jid: %.*s", ko_call_jid_log_len(device), ko_call_jid_log_ptr(device)));
    // Only the text leaves this function. The JID behind it lives in the scratch pool, which
    // start_impl releases before it takes any lock.
    copy_jid_name(out, user);
    return PJ_SUCCESS;
}

// Resolves the peer names, claims the context, fills it in, creates the participants, moves to the
// calling state and sends the offer. The caller must have checked that count is between 1 and
// KO_CALL_START_MAX_PEERS, since the local arrays are indexed by it. Every return leaves the three
// mutexes taken here unlocked.
pj_status_t start_impl(ko_call_participant_jid *const *peers, unsigned count,
                       const char *call_id, pj_bool_t has_video, pj_bool_t resume,
                       const ko_call_jid *group_jid)
{
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    char names[KO_CALL_START_MAX_PEERS][KO_CALL_JID_TEXT_SIZE] = {};
    pj_pool_t *scratch = NULL;
    // Names are worked out before any lock is taken, so a bad peer is reported without touching
    // the context or a call already running.
    pj_status_t st = ko_call_create_mem_pool(&scratch, "call_start_jid", 512, 512);
    if (st != PJ_SUCCESS)
        return st;
    for (unsigned i = 0; i < count; ++i) {
        // A null entry or one without devices gives PJ_EBUG, while a device whose user cannot be
        // derived gives PJ_EINVAL from the helper.
        if (!peers[i] || ko_call_participant_jid_device_count(peers[i]) == 0) {
            pj_pool_release(scratch);
            return PJ_EBUG;
        }
        st = first_device_user_name(scratch, peers[i], names[i]);
        if (st != PJ_SUCCESS) {
            pj_pool_release(scratch);
            return st;
        }
    }
    pj_pool_release(scratch);

    ko_call_lock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM | KO_CALL_LOCK_CALL_INFO);
    // Tested with the api mutex held, which stays held until the start is over. Two threads
    // starting at once therefore cannot both find the idle state; if the first succeeds, the
    // second gets 670001 and leaves that call alone.
    if (ctx->call_state != kCallStateNone) {
        PJ_LOG(4, (kSender, "ko_call_start ignored, already in a call, call state is %s",
                   ko_call_state_name(ctx->call_state)));
        ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM | KO_CALL_LOCK_CALL_INFO);
        return 670001;
    }

    // Holds the text of the step that failed. Later steps run only while st is PJ_SUCCESS, so the
    // first error survives down to the single cleanup point near the end.
    const char *failure = NULL;
    ko_call_participant_jid *pjids[KO_CALL_START_MAX_PEERS] = {};
    st = init_call_context(ctx, call_id);
    if (st == PJ_SUCCESS) {
        PJ_LOG(3, (kSender, "ko_call_start begin, call_id: %s, has_video: %d, "
                            "audio_video_switch: %d with following peers",
                   call_id, has_video ? 1 : 0, ctx->app_settings.audio_video_switch));
        // More than one peer makes a group call: three peers set the flag and a start count of 3,
        // while a single peer leaves both fields as init_call_context left them.
        if (count > 1) {
            ctx->is_group_call = 1;
            ctx->participant_count_at_call_start = (pj_int32_t)count;
        }
        set_video_enabled(ctx, has_video);
        // Read back from the context after set_video_enabled, so the recorded value is the one the
        // call really uses and not the raw argument.
        ctx->video_enabled_at_call_start = ctx->video_enabled;
        if (ctx->video_enabled) {
            st = init_video_subsystem(ctx);
            if (st != PJ_SUCCESS)
                failure = "ko_call_start failed to init_video_codecs";
        }
    }
    if (st == PJ_SUCCESS) {
        // The caller role and a provisional result are in place before anything is sent, so an
        // early end of the call already finds them.
        ctx->is_caller = 1;
        set_call_result(ctx, kCallResultCallOfferAckNotReceived);
        ctx->call_start_stamp = ko_call_clock_stamp();
        // The first peer stands for the whole call. With peers A, B and C, both texts name A, and
        // the peer JID below is parsed from A too.
        copy_text(ctx->peer_jid_text, names[0]);
        copy_text(ctx->initial_peer_jid_text, names[0]);

        // The side that starts the call is its creator, so the creator device is parsed from this
        // device's own JID text.
        st = ko_call_jid_parse_device(ctx->call_pool, &ctx->creator_device_jid,
                                      ctx->self_device_jid_text);
        if (st != PJ_SUCCESS) {
            failure = "ko_call_start failed creating call_creator_device_jid";
        } else {
            // The initial peer receives the same pointer as the peer, not a clone, so both refer
            // to one object in the call pool.
            st = ko_call_jid_parse_user(ctx->call_pool, &ctx->peer_jid, names[0]);
            if (st == PJ_SUCCESS)
                ctx->initial_peer_jid = ctx->peer_jid;
            ctx->creator_jid = ctx->self_jid;
            if (st != PJ_SUCCESS)
                failure = "ko_call_start failed creating participant jid";
        }
    }
    // Stops at the first peer that cannot be copied; the slots after it stay null, and neither
    // participants nor an offer are made from them.
    for (unsigned i = 0; st == PJ_SUCCESS && i < count; ++i) {
        st = make_call_participant_jid(ctx, peers[i], &pjids[i]);
        if (st != PJ_SUCCESS)
            failure = "ko_call_start failed creating participant jid";
    }
    // The group JID is optional. When given, it is cloned into the call pool because the argument
    // belongs to the caller.
    if (st == PJ_SUCCESS && group_jid) {
        st = ko_call_jid_clone_any(ctx->call_pool, &ctx->group_jid, group_jid);
        if (st != PJ_SUCCESS)
            failure = "ko_call_start failed creating participant jid";
    }
    if (st == PJ_SUCCESS) {
        if (ctx->is_group_call) {
            // The three names are listed by hand, so this list has to follow any change of
            // KO_CALL_START_MAX_PEERS. With two peers the third entry is an empty string, and
            // count tells the callee how many to use.
            const char *texts[KO_CALL_START_MAX_PEERS] = {names[0], names[1], names[2]};
            st = call_create_participants_group(ctx, texts, pjids, count, PJ_TRUE);
        } else {
            st = call_create_participants_one_to_one(ctx, names[0], pjids[0], PJ_TRUE);
        }
        if (st != PJ_SUCCESS)
            failure = "ko_call_start failed creating participants";
    }
    // The state leaves none before the offer goes out, so an answer cannot meet a context that
    // still looks idle.
    if (st == PJ_SUCCESS)
        st = change_call_state_and_notify(ctx, kCallStateCalling);

    // Only the call info mutex is given up here. The api and stream mutexes stay held while the
    // transport is created and the offer is sent.
    ko_call_unlock_call_info_mutex();

    if (st == PJ_SUCCESS) {
        // The transport comes first, and no offer is attempted without it. Only a failed offer
        // posts its own event; a failed transport shows up in the log and the returned status.
        st = create_p2p_transport(ctx);
        if (st == PJ_SUCCESS) {
            st = make_and_send_offer(ctx, pjids, count, resume);
            if (st != PJ_SUCCESS) {
                PJ_LOG(1, (kSender, "ko_call_start make_and_send_offer failed: %d", st));
                post_app_event(ctx, KO_CALL_EVENT_OFFER_SEND_FAILED);
            }
        }
    }
    // Common cleanup for every failure after the context was claimed, including a failed
    // init_call_context. It runs with the api and stream mutexes held, as the end_call calls in
    // ko_call_reject and ko_call_end do.
    if (st != PJ_SUCCESS) {
        if (failure)
            PJ_LOG(1, (kSender, "%s", failure));
        PJ_LOG(1, (kSender, "ko_call_start failed: %d", st));
        end_call(ctx);
    }

    // From here on only the api mutex is held, which covers applying the network medium and the
    // Wi-Fi flag.
    ko_mutex_unlock(ko_call_stream_mutex());
    /* A medium the application gave between calls takes effect now. */
    PJ_LOG(3, (kSender, "In call_start_done setting network medium %d", ctx->network_medium));
    if (st == PJ_SUCCESS) {
        // The record is shared, so each value is read with an atomic load. The medium and the MTU
        // are two separate loads and are not read as one unit.
        ko_last_call_record_t *rec = ko_call_get_last_call_record();
        (void)ko_call_set_network_medium(
            std::atomic_ref<pj_int32_t>(rec->self_network_medium).load(),
            std::atomic_ref<pj_int32_t>(rec->self_network_mtu).load());
    }
    // Tested after the stored medium has been handed over, so a Wi-Fi medium reported before the
    // call counts as well.
    if (st == PJ_SUCCESS && ctx->network_medium == KO_CALL_NETWORK_WIFI)
        ctx->on_wifi_at_start = 1;
    ko_call_unlock_api_mutex();
    return st;
}

/* The accept steps, under the api mutex. */
pj_status_t call_accept_impl(ko_call_ctx_t *ctx)
{
    // Kept for the whole function: it decides whether accepting is allowed and is also the state
    // to go back to if the accept fails.
    const int state = ctx->call_state;
    if (state != kCallStateReceivedCall && state != kCallStateRejoining) {
        PJ_LOG(4, (kSender, "Accepting on call state: %d", state));
        // Accepting twice, or accepting a call another device has already answered or rejected, is
        // a success with nothing to do. Otherwise an idle context gives 670007, and any other
        // state, such as calling, gives PJ_EBUG.
        if (state == kCallStateAcceptSent || state == kCallStateCallActive ||
            ctx->call_result == kCallResultAcceptedElsewhere ||
            ctx->call_result == kCallResultRejectedElsewhere)
            return PJ_SUCCESS;
        if (state != kCallStateNone)
            return PJ_EBUG;
        PJ_LOG(1, (kSender, "Failed accept (call not active)"));
        return 670007;
    }
    if (ctx->call_ending) {
        PJ_LOG(1, (kSender, "Failed accept (call ending)"));
        return 670007;
    }
    ko_call_lock_call_info_mutex();
    ctx->accept_by_user_stamp = ko_call_clock_stamp();
    ko_call_unlock_call_info_mutex();

    // Device rates, pipeline rates and video devices are set up before the state changes. A
    // failure in this part can return directly, because the call is still ringing and nothing has
    // to be rolled back.
    pj_status_t st = init_audio_device_sampling_rates(ctx, (int)ctx->voip_params.audio_sampling_rate);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "failed to init_audio_device_sampling_rates"));
        return st;
    }
    st = configure_audio_pipeline_sampling_rates(ctx);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "failed to configure_audio_pipeline_sampling_rates"));
        return st;
    }
    if (ctx->video_enabled) {
        st = init_video_devices(ctx);
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "failed to init_video_devices"));
            return st;
        }
    }
    /* Stopping the bandwidth probe before the accept belongs to the
     * estimators, which do not probe in this build. */

    ko_mutex_lock(ko_call_stream_mutex());
    // Either received call or rejoining, by the check at the top.
    const ko_call_state_t ringing = (ko_call_state_t)state;
    ctx->accept_started = 1;
    // An automatically accepted call changes state through the variant without a notification; an
    // accept by the user also notifies.
    if (ctx->auto_accepted)
        change_call_state(ctx, kCallStateAcceptSent, NULL);
    else
        change_call_state_and_notify(ctx, kCallStateAcceptSent);

    // Outside non-MD mode, media must be running before the accept is sent, and a failure there
    // prevents the sending. In non-MD mode this step is skipped and st still holds success from
    // the setup above.
    if (!ko_call_is_non_md_mode()) {
        st = start_transport_media_and_stream(ctx);
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "Failed to start transport media or streams before sending "
                                "Accept."));
        } else {
            ctx->media_start_stamp = ko_call_clock_stamp();
        }
    }
    /* The lobby message of a joinable call is an in-call message this
     * build does not send yet. */
    if (st == PJ_SUCCESS) {
        st = make_and_send_accept(ctx);
        if (st == PJ_SUCCESS) {
            // The stream mutex is released before the result is set; the api mutex of the caller
            // is still held at that point.
            ko_mutex_unlock(ko_call_stream_mutex());
            set_call_result(ctx, kCallResultAcceptedButNotConnected);
            return PJ_SUCCESS;
        }
        PJ_LOG(1, (kSender, "make_and_send_accept failed: %d", st));
        post_app_event(ctx, KO_CALL_EVENT_ACCEPT_SEND_FAILED);
    }
    /* The call rings again, so a retried accept really answers it. */
    ctx->accept_started = 0;
    // The ringing state is restored only if the call is still where this function put it. A state
    // that moved on during the attempt, or a call that began to end, is not overwritten.
    if (ctx->call_state == kCallStateAcceptSent && !ctx->call_ending)
        change_call_state_and_notify(ctx, ringing);
    ko_mutex_unlock(ko_call_stream_mutex());
    return st;
}

// Shared body of the two public accepts. The asymmetric flag selects the log lines and decides
// whether with_video is looked at; without it, with_video has no effect. Once the library is known
// to be initialised, every failure also posts the accept-failed event.
pj_status_t accept_common(pj_bool_t asymmetric, pj_bool_t with_video)
{
    if (!ko_call_is_initialised())
        return 670010;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    // Taken before the entry check and the api mutex, so the measured time includes waiting for
    // another API call to finish.
    const pj_uint64_t start = ko_call_clock_stamp();
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS) {
        post_app_event(ctx, KO_CALL_EVENT_ACCEPT_FAILED);
        return st;
    }
    if (asymmetric)
        PJ_LOG(4, (kSender, "ko_call_accept_asymmetric_begin"));
    else
        PJ_LOG(3, (kSender, "ko_call_accept begin"));
    ko_call_lock_api_mutex();
    // Marks the own participant's video as stopped before the accept steps run, so the choice is
    // in place when the accept is made. The mutex is released again because call_accept_impl takes
    // it itself.
    if (asymmetric && !with_video) {
        ko_mutex_lock(ko_call_stream_mutex());
        ko_call_participant_t *self = get_self_participant(ctx);
        if (self)
            self->info.video_state = kVideoStateStopped;
        ko_mutex_unlock(ko_call_stream_mutex());
    }
    st = call_accept_impl(ctx);
    if (asymmetric)
        PJ_LOG(4, (kSender, "call_accept_impl returns with status %d.", st));
    ko_call_unlock_api_mutex();
    if (st != PJ_SUCCESS)
        post_app_event(ctx, KO_CALL_EVENT_ACCEPT_FAILED);
    ko_call_lock_call_info_mutex();
    // Recorded for failed attempts too, except those turned away by the entry check.
    ctx->accept_elapsed_ms = elapsed_ms(start);
    ko_call_unlock_call_info_mutex();
    if (asymmetric)
        PJ_LOG(3, (kSender, "ko_call_accept_asymmetric end, elapsed %d ms", ctx->accept_elapsed_ms));
    else
        PJ_LOG(3, (kSender, "ko_call_accept end, elapsed %d ms", ctx->accept_elapsed_ms));
    return st;
}

/* The four stanza entry points share their discipline. */
template <typename F> pj_status_t incoming_entry(const char *ending_line, F &&hand_off)
{
    (void)ko_call_voip_init();
    /* Converted records go to this dispatch from now on. */
    ko_call_dispatch_install();
    // The result of the initialisation above is not used; this check and the null test on the
    // context decide whether the stanza goes any further.
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx)
        return 670010;
    // The ending check and the hand-off share one hold of the api mutex, so neither ko_call_end
    // nor ko_call_reject can run between them.
    ko_call_lock_api_mutex();
    if (ctx->call_ending) {
        PJ_LOG(1, (kSender, "%s", ending_line));
        ko_call_unlock_api_mutex();
        return 670007;
    }
    // The handler runs with the api mutex held, and its status is returned unchanged.
    st = hand_off(ctx);
    ko_call_unlock_api_mutex();
    return st;
}

} // namespace

/* ----------------------------------------------------------------- start */

PJ_DEF(pj_status_t) ko_call_start(ko_call_participant_jid *const *peers, unsigned count,
                                  const char *call_id, pj_bool_t has_video, pj_bool_t resume,
                                  const ko_call_jid *group_jid)
{
    // This range check is what start_impl relies on for its fixed arrays. The entries themselves
    // are checked there, not here.
    if (count < 1 || count > KO_CALL_START_MAX_PEERS || !peers || !call_id)
        return PJ_EINVAL;
    pj_status_t st = ko_call_voip_init();
    if (st != PJ_SUCCESS)
        return st;
    // Installed before the offer is sent, so that replies to it are already routed to this
    // dispatch.
    ko_call_dispatch_install();
    const pj_uint64_t start = ko_call_clock_stamp();
    st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    st = start_impl(peers, count, call_id, has_video, resume, group_jid);
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    // 670001 means another call owns the context, and its recorded start time must not be
    // overwritten by this refused attempt.
    if (st != 670001) {
        ko_call_lock_call_info_mutex();
        ctx->start_elapsed_ms = elapsed_ms(start);
        ko_call_unlock_call_info_mutex();
        PJ_LOG(4, (kSender, "ko_call_start elapsed %d ms", ctx->start_elapsed_ms));
    }
    return st;
}

// Wraps the peer in an array of one. A null peer passes the array check in ko_call_start and is
// turned down by start_impl with PJ_EBUG.
PJ_DEF(pj_status_t) ko_call_start_single(ko_call_participant_jid *peer, const char *call_id,
                                         pj_bool_t has_video)
{
    ko_call_participant_jid *peers[1] = {peer};
    return ko_call_start(peers, 1, call_id, has_video, PJ_FALSE, NULL);
}

// Starts without resuming and without a group JID. A count of 1 is allowed and gives a one-to-one
// call, since start_impl makes a group only above one.
PJ_DEF(pj_status_t) ko_call_start_multi(ko_call_participant_jid *const *peers, unsigned count,
                                        const char *call_id, pj_bool_t has_video)
{
    return ko_call_start(peers, count, call_id, has_video, PJ_FALSE, NULL);
}

PJ_DEF(pj_status_t) ko_call_start_with_raw_jid(const char *peer_jid, const char *call_id,
                                               pj_bool_t has_video)
{
    // Only the peer text is checked here; a missing call id is refused by ko_call_start, after
    // which the pool is still released.
    if (!peer_jid)
        return PJ_EINVAL;
    pj_pool_t *pool = NULL;
    pj_status_t st =
        ko_call_create_mem_pool(&pool, "peer_participant_jid", kPeerPoolSize, kPeerPoolSize);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_jid *device = NULL;
    ko_call_jid *user = NULL;
    ko_call_participant_jid *pjid = NULL;
    // The text has to parse as a device JID; the user is derived from it and both are joined into
    // a participant with that one device. A failure in any of the three steps gives PJ_EINVAL,
    // whatever the step itself returned.
    if (ko_call_jid_parse_device(pool, &device, peer_jid) != PJ_SUCCESS ||
        ko_call_jid_user_from_device(pool, &user, device) != PJ_SUCCESS ||
        ko_call_participant_jid_create(pool, &pjid, user, 1, &device) != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Failed to create participant jid from raw jid"));
        pj_pool_release(pool);
        return PJ_EINVAL;
    }
    st = ko_call_start_single(pjid, call_id, has_video);
    pj_pool_release(pool);
    return st;
}

/* ---------------------------------------------------------------- invite */

PJ_DEF(pj_status_t) ko_call_invite_to_group_call(const ko_call_participant_jid *invitee)
{
    if (!ko_call_is_initialised())
        return 670010;
    if (!invitee)
        return PJ_EINVAL;
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    // Both mutexes are held for the whole invitation, so every return below has to release them.
    ko_call_lock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);

    // The switch only picks a log line for the refusal. Every status other than success is
    // returned to the caller by the test after it.
    st = call_add_participant_check(ctx);
    switch (st) {
    case PJ_SUCCESS:
        break;
    case 670015:
        PJ_LOG(1, (kSender, "ko_call_invite_to_group_call failed, call not active"));
        break;
    case 670023:
        PJ_LOG(1, (kSender, "ko_call_invite_to_group_call group has %d members, exceeds "
                            "maximum limit",
                   (int)ko_call_group_get_participant_count(ctx->group)));
        break;
    case 670024:
        PJ_LOG(1, (kSender, "ko_call_invite_to_group_call failed because vp8 is not supported "
                            "on this device"));
        break;
    case 670025:
        PJ_LOG(1, (kSender, "ko_call_invite_to_group_call failed, group calling is not enabled "
                            "on this device"));
        break;
    case 670026:
        PJ_LOG(1, (kSender, "ko_call_invite_to_group_call failed, can not start group call "
                            "while upgrading to video call"));
        break;
    case 670031:
        PJ_LOG(1, (kSender, "ko_call_invite_to_group_call failed, cannot add participant while "
                            "call on hold"));
        break;
    case 670033:
        PJ_LOG(1, (kSender, "ko_call_invite_to_group_call failed because vp8 is not supported "
                            "on %s",
                   ctx->peer_jid_text));
        break;
    default:
        PJ_LOG(1, (kSender, "ko_call_invite_to_group_call add participant check failed with "
                            "unexpected status %d",
                   st));
        break;
    }
    if (st != PJ_SUCCESS) {
        ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
        return st;
    }

    // Compares by user, so a person already active in the call is refused even when invited with
    // another device. A JID without a user skips the test.
    const ko_call_jid *user = ko_call_participant_jid_user(invitee);
    if (user && find_active_participant_by_jid(ctx, user)) {
        PJ_LOG(3, (kSender, "ko_call_invite_to_group_call %.*s is already in the group call",
                   ko_call_jid_log_len(user), ko_call_jid_log_ptr(user)));
        ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
        return 670021;
    }
    // Done only after the checks have passed, so a refused invitation leaves a running video
    // upgrade alone.
    call_abort_video_upgrade(ctx);

    ko_call_participant_jid *pjid = NULL;
    const ko_call_participant_jid *src = invitee;
    ko_call_participant_jid *first_only = NULL;
    // In multi-device mode the copy below would keep all devices of the invitee. With a web client
    // in the group the source is narrowed first: an invitee with three devices is then offered the
    // call on the first one only.
    if (ctx->app_settings.multi_device && group_has_web_client(ctx)) {
        PJ_LOG(4, (kSender, "ko_call_invite_to_group_call web client present, not fanning out "
                            "the offer"));
        ko_call_jid *device = ko_call_participant_jid_get_device(invitee, 0);
        if (ko_call_participant_jid_create(ctx->call_pool, &first_only,
                                           ko_call_participant_jid_user(invitee), 1,
                                           &device) == PJ_SUCCESS)
            src = first_only;
    }
    st = make_call_participant_jid(ctx, src, &pjid);
    char name[KO_CALL_JID_TEXT_SIZE] = {};
    if (st == PJ_SUCCESS)
        copy_jid_name(name, ko_call_participant_jid_user(pjid));
    // The copy can succeed while the name stays empty, when the text does not fit in its 80 bytes.
    // The participant is created under this name, so that case is refused with PJ_EINVAL.
    if (st != PJ_SUCCESS || name[0] == '\0') {
        PJ_LOG(1, (kSender, "ko_call_invite_to_group_call failed to create participant jid"));
        ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
        return st != PJ_SUCCESS ? st : PJ_EINVAL;
    }

    // The first invitation turns a one-to-one call into a group call; on a call that is already a
    // group this changes nothing.
    ctx->is_group_call = 1;
    ko_call_group_inc_invite_count(ctx->group);
    ko_call_participant_create_params_t params;
    // The general values must be filled in first and the video field set afterwards, or the fill
    // could replace it. The field takes the current video setting, not the one recorded when the
    // call started.
    call_fill_participant_create_params(ctx, &params);
    params.video_enabled_at_start = (pj_int32_t)ctx->video_enabled;
    ko_call_participant_t *p = ko_call_group_create_participant(
        ctx->group, name, pjid, kParticipantStateOutgoing, PJ_TRUE, "", PJ_TRUE, &params, ctx);
    if (!p) {
        ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
        return PJ_EUNKNOWN;
    }
    p->info.is_invited_by_self = 1;

    post_app_event(ctx, KO_CALL_EVENT_GROUP_INFO_CHANGED);
    // The offer goes to the new participant alone; those already in the call are not offered
    // again.
    ko_call_participant_jid *targets[1] = {pjid};
    st = make_and_send_offer(ctx, targets, 1, PJ_FALSE);
    // An invitee whose offer could not be sent is removed again, so the group does not keep an
    // outgoing participant that was never called.
    if (st != PJ_SUCCESS)
        ko_call_group_destroy_participant(ctx->group, p, get_self_participant(ctx),
                                          ctx->transport_srtp, ctx->conf_bridge, PJ_FALSE,
                                          ctx->multi_stream_video ? PJ_TRUE : PJ_FALSE);
    ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
    return st;
}

/* ---------------------------------------------------------------- accept */

PJ_DEF(pj_status_t) ko_call_accept(void)
{
    return accept_common(PJ_FALSE, PJ_TRUE);
}

// Passing false for with_video affects only the state of the own participant. Whether the call has
// video is not changed, so video devices are still set up for a video call.
PJ_DEF(pj_status_t) ko_call_accept_asymmetric(int, pj_bool_t with_video)
{
    return accept_common(PJ_TRUE, with_video);
}

/* ---------------------------------------------------------------- reject */

PJ_DEF(pj_status_t) ko_call_reject(const char *reason)
{
    if (!ko_call_is_initialised())
        return 670010;
    const pj_uint64_t start = ko_call_clock_stamp();
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    PJ_LOG(4, (kSender, "ko_call_reject begin"));
    ko_call_lock_api_mutex();
    const int state = ctx->call_state;
    // Only an incoming call not yet answered, or one being rejoined, can be rejected. An active
    // call gives 670015 and has to be finished through ko_call_end.
    if (state != kCallStateReceivedCall && state != kCallStateReceivedCallWithoutOffer &&
        state != kCallStateRejoining) {
        ko_call_unlock_api_mutex();
        return 670015;
    }
    if (ctx->call_ending) {
        PJ_LOG(1, (kSender, "Failed reject (call ending)"));
        ko_call_unlock_api_mutex();
        return 670007;
    }
    ko_call_lock_call_info_mutex();
    // Set before end_call runs, so the ending already knows which side caused it.
    ctx->call_ended_by_me = 1;
    ko_call_unlock_call_info_mutex();
    ko_mutex_lock(ko_call_stream_mutex());
    /* The lobby message of a joinable call is not sent by this build. */
    if (state != kCallStateRejoining) {
        // The id and the peer are copied to the stack, so the arguments do not point into the
        // context that is passed along with them.
        char call_id[KO_CALL_ID_SIZE];
        copy_text(call_id, ctx->call_id);
        char peer[KO_CALL_JID_TEXT_SIZE];
        copy_text(peer, ctx->peer_jid_text);
        st = make_and_send_reject(ctx, reason ? reason : "", peer, ctx->creator_device_jid,
                                  call_id, ctx->is_group_call_created_on_server ? PJ_TRUE
                                                                                : PJ_FALSE,
                                  NULL);
    }
    // The call ends here whether or not the reject could be sent. The returned status is that of
    // the sending, or success for a rejoining call, where nothing is sent.
    end_call(ctx);
    ko_mutex_unlock(ko_call_stream_mutex());
    ko_call_unlock_api_mutex();
    PJ_LOG(4, (kSender, "ko_call_reject end"));
    ko_call_lock_call_info_mutex();
    ctx->reject_elapsed_ms = elapsed_ms(start);
    ko_call_unlock_call_info_mutex();
    return st;
}

// Builds a reject record from the arguments alone, so a call can be turned down without a context
// describing it; the state of a current call is neither checked nor changed here. The call id and
// peer JID are required, while creator and reason may be null.
PJ_DEF(pj_status_t) ko_call_reject_without_call_ctx(const char *call_id,
                                                    pj_bool_t to_call_jid,
                                                    const char *peer_jid,
                                                    const char *creator,
                                                    const char *reason,
                                                    pj_int32_t retry_count,
                                                    pj_uint32_t value)
{
    if (!ko_call_is_initialised())
        return 670010;
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    if (!call_id || !peer_jid)
        return PJ_EINVAL;

    ko_call_reject_t rec;
    ko_call_msg_init(&rec, sizeof(rec), kMessageTypeReject);
    ko_call_msg_set_text(rec.hdr.call_id, sizeof(rec.hdr.call_id), call_id, strlen(call_id));
    // The reject is addressed either to a JID made from the call id or to the peer. The id is
    // first copied into an array of message size, which is what the JID builder is given.
    if (to_call_jid) {
        char id[KO_CALL_MSG_CALL_ID_SIZE];
        copy_text(id, call_id);
        make_call_jid_string(id, rec.hdr.peer_jid);
    } else {
        ko_call_msg_set_text(rec.hdr.peer_jid, sizeof(rec.hdr.peer_jid), peer_jid,
                             strlen(peer_jid));
    }

    pj_pool_t *pool = NULL;
    st = ko_call_create_mem_pool(&pool, "call_creator_jid", kPeerPoolSize, kPeerPoolSize);
    if (st != PJ_SUCCESS)
        return st;
    if (!creator)
        PJ_LOG(4, (kSender, "ko_call_reject_without_call_ctx call_creator_device_raw_jid is "
                            "NULL"));
    // Without a creator the peer is taken as the one who created the call, so its text then has to
    // parse as a device JID. The record points into this pool, which is why the pool is released
    // only after sending.
    st = ko_call_jid_parse_device(pool, &rec.hdr.call_creator_device_jid,
                                  creator ? creator : peer_jid);
    if (st != PJ_SUCCESS) {
        pj_pool_release(pool);
        return st;
    }
    if (reason) {
        ko_call_msg_set_text(rec.reason, sizeof(rec.reason), reason, strlen(reason));
        // The retry count and the value matter only for this reason and are ignored for others.
        // The value is stored in network byte order: 1 becomes the bytes 00 00 00 01 on any host.
        if (std::strcmp(reason, "enc") == 0) {
            rec.count = (pj_uint32_t)retry_count;
            pj_uint32_t be = pj_htonl(value);
            std::memcpy(&rec.registration, &be, sizeof(be));
        }
    }
    // The record is local, so the mutex is needed only around the sending.
    ko_call_lock_api_mutex();
    st = send_outgoing_message(ko_call_get_ctx(), reinterpret_cast<ko_call_msg *>(&rec),
                               (pj_ssize_t)sizeof(rec));
    ko_call_unlock_api_mutex();
    pj_pool_release(pool);
    return st;
}

/* ------------------------------------------------------------------- end */

PJ_DEF(pj_status_t) ko_call_end(pj_bool_t with_message)
{
    if (!ko_call_is_initialised())
        return 670010;
    const pj_uint64_t start = ko_call_clock_stamp();
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    PJ_LOG(3, (kSender, "ko_call_end begin"));
    ko_call_lock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
    // A second end while the first is still in progress gets 670007 and sends nothing.
    if (ctx->call_ending) {
        ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
        return 670007;
    }
    if (ctx->call_state == kCallStateNone) {
        /* Without a call, ending is for a saved call if one is kept. */
        const pj_bool_t held = has_held_call();
        if (held)
            (void)terminate_held_call_if_any(ctx);
        ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
        // Success here means that a held call existed and was asked to terminate; its own status
        // is not passed on.
        return held ? PJ_SUCCESS : 670007;
    }
    ko_call_lock_call_info_mutex();
    ctx->call_ended_by_me = with_message ? 1 : 0;
    ko_call_unlock_call_info_mutex();
    // The terminate message is made from the context, so it has to go out before end_call. If it
    // cannot be sent, the call still ends and the failure is only logged.
    if (with_message) {
        pj_status_t sent = make_and_send_terminate(ctx);
        if (sent != PJ_SUCCESS)
            PJ_LOG(2, (kSender, "ko_call_end: terminate not sent: %d", sent));
    }
    // The reason is rewritten before end_call, and only for an active call; a call that never
    // became active keeps reason 1.
    if (ctx->call_state == kCallStateCallActive && ctx->call_term_reason == 1)
        ctx->call_term_reason = 4;
    st = end_call(ctx);
    ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
    PJ_LOG(3, (kSender, "ko_call_end end"));
    ko_call_lock_call_info_mutex();
    ctx->end_elapsed_ms = elapsed_ms(start);
    ko_call_unlock_call_info_mutex();
    return st;
}

/* ---------------------------------------------------- decryption failure */

PJ_DEF(pj_status_t) ko_call_resend_offer_on_decryption_failure(const ko_call_jid *device,
                                                               const char *call_id)
{
    // Tries to send the offer again to a device that could not decrypt it. If that fails for a
    // primary device, the application is told that the user rejected the call.
    if (!device)
        return PJ_EINVAL;
    if (!ko_call_is_initialised())
        return 670010;
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    ko_call_lock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
    st = resend_offer_on_decryption_failure(ctx, device, call_id);
    // Released before the fallback below, so the event is sent without holding either mutex.
    ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
    // Success, an ignored request and a failure for a non-primary device are all final here. Only
    // a failed resend to a primary device continues.
    if (st == PJ_SUCCESS || st == PJ_EIGNORED || !ko_call_jid_is_primary_device(device))
        return st;

    pj_pool_t *pool = NULL;
    if (ko_call_create_mem_pool(&pool, "resend_offer_user", kPeerPoolSize, kPeerPoolSize) !=
        PJ_SUCCESS)
        return PJ_EINVAL;
    ko_call_jid *user = NULL;
    if (ko_call_jid_user_from_device(pool, &user, device) != PJ_SUCCESS) {
        pj_pool_release(pool);
        return PJ_EINVAL;
    }
    // The event names the user, not the device, so the user JID is derived in a short-lived pool
    // first. The reason is the same text ko_call_reject_without_call_ctx treats specially. Success
    // is returned because the failure has now been reported.
    send_call_reject_received_event(ctx, user, call_id, "enc");
    pj_pool_release(pool);
    return PJ_SUCCESS;
}

/* ------------------------------------------------------- stanza entries */

PJ_DEF(pj_status_t) ko_call_handle_incoming_xmpp_ack(const ko_call_incoming_ack_t *ack)
{
    // Checked before the shared entry, so a null argument does not trigger the initialisation done
    // there.
    if (!ack)
        return PJ_EINVAL;
    // Capturing by reference is fine because incoming_entry calls the function before it returns
    // and does not keep it.
    return incoming_entry("Ignoring signaling ack (call ending)", [&](ko_call_ctx_t *ctx) {
        return voip_signaling_incoming_ack(ctx, ack);
    });
}

PJ_DEF(pj_status_t) ko_call_handle_incoming_xmpp_msg(const ko_call_incoming_stanza_t *stanza)
{
    if (!stanza)
        return PJ_EINVAL;
    return incoming_entry("Ignoring signaling msg (call ending)", [&](ko_call_ctx_t *ctx) {
        return voip_signaling_incoming_xmpp(ctx, stanza);
    });
}

PJ_DEF(pj_status_t)
ko_call_handle_incoming_xmpp_receipt(const ko_call_incoming_stanza_t *stanza)
{
    if (!stanza)
        return PJ_EINVAL;
    return incoming_entry("Ignoring signaling receipt (call ending)", [&](ko_call_ctx_t *ctx) {
        return voip_signaling_incoming_receipt(ctx, stanza);
    });
}

PJ_DEF(pj_status_t) ko_call_handle_incoming_xmpp_offer(const ko_call_incoming_stanza_t *stanza,
                                                       const ko_call_offer_extra_t *extra)
{
    // The handler receives both parts of the offer, so either one missing is refused before the
    // shared entry.
    if (!stanza || !extra)
        return PJ_EINVAL;
    // A new offer is subject to the same ending check: while the current call is being torn down
    // it is dropped with 670007.
    return incoming_entry("ko_call_handle_incoming_xmpp_offer ignoring signaling msg (call "
                          "ending)",
                          [&](ko_call_ctx_t *ctx) {
                              return voip_signaling_incoming_offer(ctx, stanza, extra);
                          });
}
