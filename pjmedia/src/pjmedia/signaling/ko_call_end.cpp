/* The teardown of the call: media graph, participants, transports, then
 * the call's memory, in a fixed order that never stops on a failure. */
#include <pjmedia/signaling/ko_call_end.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_field_stats_post.h>
#include <pjmedia/call/ko_call_history.h>
#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_waiting.h>
#include <pjmedia/signaling/ko_call_waiting_signal.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/audio/conference.h>
#include <pjmedia/audio/sound_port.h>
#include <pjmedia/params/ko_voip_params_registry.h>
#include <pjmedia/params/ko_voip_params_store.h>
#include <pjmedia/signaling/ko_call_context_init.h>
#include <pjmedia/signaling/ko_message_buffer.h>
#include <pjmedia/rtcp/rtcp_registrar.h>
#include <pjmedia/rtcp/transport_feedback_util.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia/transport/ko_transport_srtp.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

// Ends a call in two layers. end_call may first stop the endpoint's polling threads, then runs
// end_call_no_msg and, if that succeeds, hands over to call waiting. end_call_no_msg turns its
// reason code into step bits that gate the statistics, the call log event, the state change and
// the memory release; the media graph, participants and transports are taken down whatever the
// code. The helpers share the call context, and those for the graph and the transports null each
// pointer they release, so later steps see what is left.
#define END_LOG(level, ...)                                                               \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

// END_LOG passes this as the sender. The macro pastes its level into the function name (level 4
// becomes pj_log_4), so the level must be a literal digit, and the arguments are not evaluated
// when the level is filtered out: keep side effects out of them.
const char *const kSender = "ko_call_end";

/* The endpoint workers poll this long once the call is gone. */
constexpr pj_int32_t kIdlePollTimeoutMs = 500;

// RTCP packets are not retransmitted, so repeating the BYE raises the chance that one gets
// through.
constexpr int kRtcpByeCount = 3;

// False as well when no stream mutex exists, so false does not prove that another thread holds it.
bool stream_mutex_held()
{
    ko_mutex_t *m = ko_call_stream_mutex();
    return m && ko_mutex_assert_locked(&m, 1);
}

const char *call_side_name(const ko_call_ctx_t *ctx)
{
    return ctx->is_caller ? "caller" : "callee";
}

/* Step 6: the last field statistics of the call, before its media goes. */
void prepare_end_of_call_segment(ko_call_ctx_t *ctx)
{
    // Being held wins over the segment stamp. A call that is not held but has a non-zero
    // segment_start_stamp reports KO_CALL_FS_REASON_HELD_CALL; only one with neither reports
    // KO_CALL_FS_REASON_CALL_END.
    const bool held = is_held_call_id(ctx->call_id) != PJ_FALSE;
    const int reason = held                       ? 1
                       : ctx->segment_start_stamp ? KO_CALL_FS_REASON_HELD_CALL
                                                  : KO_CALL_FS_REASON_CALL_END;
    pj_status_t status = prepare_call_fieldstats(ctx, reason);
    if (status != PJ_SUCCESS)
        END_LOG(4, "prepare_call_fieldstats: %d", status);
    // The segment is remembered even when preparing the statistics failed, since that status is
    // only logged.
    if (held)
        remember_held_call_segment(ctx);
}

/* Step 9 of the teardown, under the conf mutex. */
void release_media_graph(ko_call_ctx_t *ctx)
{
    // Sized from the field itself, so the copy keeps fitting if abtest_bucket changes its length.
    char bucket[sizeof(ctx->voip_params.abtest_bucket)];
    ko_call_copy_field(bucket, ctx->voip_params.abtest_bucket, sizeof(ctx->voip_params.abtest_bucket));
    END_LOG(3, "Call end, duration: %d, video call: %d, call side: %s, call_id: %s, "
               "random_call_id: %s, peer_jid: %s, test bucket: %s, call result: %d, call "
               "setup error type: %d",
            ko_call_info_active_duration_ms(ctx), (int)ctx->video_enabled, call_side_name(ctx),
            ctx->call_id, ctx->call_random_id, ctx->peer_jid_text, bucket, ctx->call_result,
            ctx->call_setup_error_type);

    // Ports are unlinked from each other before they are removed, and both need the bridge alive.
    // Without a bridge there is nothing to detach, but the tone manager and sound port below are
    // still released.
    if (ctx->conf_bridge) {
        END_LOG(4, "Removing stream port");
        (void)disconnect_participant_ports_from_conf_port(
            ctx, KO_CALL_CONF_LINK_SELF | KO_CALL_CONF_LINK_PEERS, 0);
        (void)remove_participant_conf_ports(ctx, KO_CALL_CONF_LINK_SELF |
                                                     KO_CALL_CONF_LINK_PEERS);
        /* The bridge of this build has no comfort-noise port. */
        END_LOG(4, "Removing comfort noise port");
        if (ctx->sound_port) {
            END_LOG(4, "Disconnecting sound port");
            // This only detaches the sound port from the bridge; the device itself is closed by
            // the destroy further down, which runs whether or not the disconnect worked.
            pj_status_t status = pjmedia_snd_port_disconnect(ctx->sound_port);
            if (status != PJ_SUCCESS)
                END_LOG(1, "Error removing sound port: %d", status);
        }
    }
    /* The tone ports leave the bridge before it goes. */
    if (ctx->tone_manager) {
        pj_status_t status = tone_playback_manager_cleanup(ctx->tone_manager);
        if (status != PJ_SUCCESS)
            END_LOG(1, "Error tone_playback_manager_cleanup: %d", status);
        // Cleared on failure too, so no later step, such as the busy tone of an incoming Reject,
        // starts a tone on a manager already cleaned up.
        ctx->tone_manager = nullptr;
    }
    /* The sound port goes before the bridge: its device threads call into
     * the bridge's master port until it is destroyed. */
    if (ctx->sound_port) {
        END_LOG(4, "Closing sound port");
        pj_status_t status = pjmedia_snd_port_destroy(ctx->sound_port);
        if (status != PJ_SUCCESS)
            END_LOG(1, "Error closing sound port: %d", status);
        ctx->sound_port = nullptr;
    }
    if (ctx->conf_bridge) {
        END_LOG(4, "Destroying conf bridge");
        pj_status_t status = pjmedia_conf_destroy(ctx->conf_bridge);
        if (status != PJ_SUCCESS)
            END_LOG(1, "Error destroying conf bridge: %d", status);
        // From here on the context has no bridge, so destroy_participants, which runs next, passes
        // null for it.
        ctx->conf_bridge = nullptr;
    }
}

/* Three BYEs on self's stream tell the peers this side ended the call,
 * saying whether its set-up failed. */
void send_rtcp_byes(ko_call_ctx_t *ctx, ko_call_participant_t *self)
{
    // Nothing is sent when the peer ended the call, or when self has no audio stream to carry the
    // packet.
    if (!ctx->call_ended_by_me || !self || !self->audio.stream)
        return;
    // Either sign of a failed set-up is enough: a call_result of another value with a set error
    // type still sends the set-up error reason.
    const bool setup_error = ctx->call_result == kCallResultSetupError ||
                             ctx->call_setup_error_type != KO_CALL_SETUP_ERR_NONE;
    // pj_str only wraps the literal without copying it, and the cast is there because it takes a
    // non-const pointer. The text must not be written through this string.
    pj_str_t reason = pj_str(const_cast<char *>(setup_error
                                                    ? PJMEDIA_RTCP_BYE_KO_CALL_SETUP_ERROR
                                                    : PJMEDIA_RTCP_BYE_KO_CALL_TERMINATED));
    END_LOG(4, "Sending RTCP bye %d time(s) to notify call terminated", kRtcpByeCount);
    for (int i = 0; i < kRtcpByeCount; ++i) {
        // A failed send does not end the loop, so the remaining BYEs are still tried.
        pj_status_t status = pjmedia_stream_send_rtcp_bye(self->audio.stream, &reason);
        if (status != PJ_SUCCESS)
            END_LOG(4, "pjmedia_stream_send_rtcp_bye error: %d", status);
    }
}

// Sends the BYEs first, because they travel on self's stream, which must still exist, and then
// walks the group's slots. It has to run before release_transports for the same reason: the
// packets need a transport.
void destroy_participants(ko_call_ctx_t *ctx)
{
    ko_call_group_t *g = ctx->group;
    if (!g)
        return;
    ko_call_participant_t *self = ko_call_group_get_self_participant(g);
    send_rtcp_byes(ctx, self);
    // The bound is the allocated count, not the number of people present, so a slot in the range
    // can be empty and is skipped.
    const unsigned n = ko_call_group_get_allocated_count(g);
    for (unsigned i = 0; i < n; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(g, i);
        if (!p)
            continue;
        pj_status_t status = ko_call_group_destroy_participant(
            g, p, self, ctx->transport_srtp, ctx->conf_bridge, ctx->call_ending != 0,
            ctx->multi_stream_video != 0);
        if (status != PJ_SUCCESS)
            END_LOG(1, "ko_call_group_destroy_participant error: %d", status);
    }
}

// Stops media on the outermost transport and then unbinds the relays. The unbind goes through the
// P2P transport even when tp is the splitter or SRTP transport, so callers must run this before
// destroying any of them. A failed stop does not prevent the unbind.
void stop_and_unbind(ko_call_ctx_t *ctx, pjmedia_transport *tp, const char *stop_line)
{
    END_LOG(4, "%s", stop_line);
    pj_status_t status = pjmedia_transport_media_stop(tp);
    if (status != PJ_SUCCESS)
        END_LOG(1, "pjmedia_transport_media_stop error: %d", status);
    END_LOG(4, "Sending relay unbinds");
    if (ctx->transport_p2p) {
        status = ko_transport_p2p_unbind_relays(ctx->transport_p2p);
        if (status != PJ_SUCCESS)
            END_LOG(1, "ko_transport_p2p_unbind_relays error: %d", status);
    }
}

// Picks the outermost transport present (splitter, then SRTP, then P2P), stops it once, and
// destroys the P2P transport last. With all three set, the splitter is stopped and destroyed,
// taking SRTP with it, and only the P2P destroy remains.
void release_transports(ko_call_ctx_t *ctx)
{
    if (ctx->tfb_rx_store || ctx->tfb_tx_store)
        (void)tfb_stores_destroy(&ctx->tfb_rx_store, &ctx->tfb_tx_store);
    ctx->tfb_rx_store = nullptr;
    ctx->tfb_tx_store = nullptr;
    if (ctx->transport_p2p)
        END_LOG(4, "Stopping upnp port mapping");

    if (ctx->splitter) {
        stop_and_unbind(ctx, ctx->splitter, "Stopping splitter transport");
        /* The splitter destroys its member, the SRTP transport, which
         * leaves the relay transport to the destroy below. */
        END_LOG(4, "Destroying splitter transport");
        // A transport without a destroy operation yields PJ_EINVALIDOP, which is logged like any
        // other failure instead of calling through a null pointer.
        pj_status_t status = ctx->splitter->op && ctx->splitter->op->destroy
                                 ? ctx->splitter->op->destroy(ctx->splitter)
                                 : PJ_EINVALIDOP;
        if (status != PJ_SUCCESS)
            END_LOG(1, "pjmedia_transport_close error: %d", status);
        ctx->splitter = nullptr;
        // The SRTP transport went with the splitter, so its pointer is dropped here without a
        // destroy of its own; a second destroy would act on freed memory.
        ctx->transport_srtp = nullptr;
        ctx->active_transport = nullptr;
    } else if (ctx->transport_srtp) {
        stop_and_unbind(ctx, ctx->transport_srtp, "Stopping SRTP transport");
        END_LOG(4, "Destroying SRTP transport");
        pj_status_t status = ko_transport_srtp_destroy(ctx->transport_srtp);
        if (status != PJ_SUCCESS)
            END_LOG(1, "ko_transport_srtp_destroy error: %d", status);
        ctx->transport_srtp = nullptr;
    } else if (ctx->transport_p2p) {
        /* Its destroy is the one below: run once. */
        stop_and_unbind(ctx, ctx->transport_p2p, "Stopping P2P transport");
    }
    if (ctx->transport_p2p) {
        END_LOG(4, "Destroying P2P transport");
        pj_status_t status = ko_transport_p2p_destroy(ctx->transport_p2p);
        if (status != PJ_SUCCESS)
            END_LOG(1, "ko_transport_p2p_destroy error: %d", status);
        ctx->transport_p2p = nullptr;
    }
    // active_transport is only an alias of a transport released above, so it is cleared without
    // being destroyed.
    ctx->active_transport = nullptr;
}

// Ends the context's use for this call. Whatever was allocated from call_pool is invalid after the
// release, so nothing that follows may use such pointers.
void release_call_memory(ko_call_ctx_t *ctx)
{
    clear_raw_voip_params(&ctx->voip_params_store, VOIP_PARAMS_TYPE_AUDIO);
    clear_raw_voip_params(&ctx->voip_params_store, VOIP_PARAMS_TYPE_VIDEO);
    char call_id[KO_CALL_ID_SIZE];
    ko_call_copy_field(call_id, ctx->call_id, sizeof(ctx->call_id));
    END_LOG(4, "Releasing memory pool");
    if (ctx->call_pool) {
        pj_pool_release(ctx->call_pool);
        ctx->call_pool = nullptr;
    }
    (void)release_voip_params_of_call(call_id);
    ko_call_ctx_zero_for_new_call(ctx);
    // Chosen after the context was reset, hence the fallback to the global factory when the
    // context holds none. The atomic AND clears just the padding bit and leaves the other policy
    // flags as they are.
    pj_pool_factory *f = ctx->pool_factory ? ctx->pool_factory : ko_call_get_pool_factory();
    /* Pools of the next call start without random padding until its
     * parameters switch it on again. */
    if (f)
        __atomic_fetch_and(&f->policy.flags, ~PJ_POOL_FACTORY_RANDOM_PADDING, __ATOMIC_RELEASE);
}

} // namespace

// Expects the caller to hold the stream mutex, and gives it up only while the polling threads are
// being stopped. The result is that of the call-waiting step, unless the teardown itself fails.
PJ_DEF(pj_status_t) end_call(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    ko_mutex_t *stream = ko_call_stream_mutex();
    (void)stream_mutex_held();
    // Read before the teardown, because end_call_no_msg may reset the context and the call-waiting
    // step needs the value afterwards.
    const pj_bool_t ended_by_me = ctx->call_ended_by_me ? PJ_TRUE : PJ_FALSE;
    const bool held_call = has_held_call() != PJ_FALSE;

    if (ctx->voip_params.enable_stop_endpt_polling_for_graceful_exit && ctx->endpt) {
        /* The workers may be waiting for the stream mutex in a transport
         * callback: they can only finish with it released. */
        int held = 0;
        // The unlock releases every level this thread holds and stores the depth, so the same
        // number is taken again below: a depth of 2 is restored as 2. If it fails, held is 0 and
        // nothing is relocked.
        if (stream && ko_mutex_unlock_all(stream, &held) != PJ_SUCCESS)
            held = 0;
        pj_status_t status = pjmedia_endpt_stop_threads(ctx->endpt);
        if (status != PJ_SUCCESS)
            END_LOG(1, "pjmedia_endpt_stop_threads error: %d", status);
        END_LOG(4, "endpoint polling thread stopped");
        if (stream && held > 0)
            (void)ko_mutex_lock_n(stream, held);
    }
    // With another call on hold the reason is KO_CALL_END_REASON_HELD_CALL_LEFT, which selects its
    // own set of steps in end_call_no_msg.
    pj_status_t st = end_call_no_msg(ctx, held_call ? KO_CALL_END_REASON_HELD_CALL_LEFT
                                                   : KO_CALL_END_REASON_END);
    if (st != PJ_SUCCESS)
        return st;
    /* A waiting call's kept messages now arrive as an ordinary call. */
    return call_waiting_on_call_ended(ctx, ended_by_me);
}

// Steps run in dependency order: what reads the streams, state or context comes before what
// destroys them. Failures of single steps are logged or ignored, so PJ_SUCCESS means the sequence
// was run, not that each release worked.
PJ_DEF(pj_status_t) end_call_no_msg(ko_call_ctx_t *ctx, int code)
{
    if (!ctx)
        return PJ_EINVAL;
    END_LOG(4, "end_call_no_msg start");
    // Guards against re-entry: a second call while the first is under way returns PJ_SUCCESS and
    // touches nothing, so no resource is released twice.
    if (ctx->call_ending)
        return PJ_SUCCESS;
    ctx->call_ending = 1;

    /* The record is taken while the streams and the transport still run. */
    if (ctx->voip_params.history_storage.enabled) {
        // The save uses the P2P transport and the call pool, both of which later steps release.
        if (ctx->call_history) {
            END_LOG(4, "calling ko_voip_history_save_call_record start");
            const pj_status_t status = ko_voip_history_save_call_record(
                static_cast<ko_voip_history_t *>(ctx->call_history), ctx->transport_p2p,
                ctx->call_pool, ctx);
            if (status != PJ_SUCCESS)
                END_LOG(1, "ko_voip_history_save_call_record error: %d", status);
            END_LOG(4, "calling ko_voip_history_save_call_record end");
        } else {
            END_LOG(4, "ko_voip_history not initialized, skip calling "
                       "ko_voip_history_save_call_record");
        }
    }

    // Only the segment, call log, state change and memory release depend on these bits.
    const unsigned steps = end_call_flags_for_reason(code);

    char call_id[KO_CALL_ID_SIZE];
    ko_call_copy_field(call_id, ctx->call_id, sizeof(ctx->call_id));
    MessageBuffer *buffer = ko_call_get_message_buffer();
    if (buffer)
        message_buffer_record_call_end(buffer, ctx->is_group_call ? PJ_TRUE : PJ_FALSE,
                                       call_id);

    const pj_uint64_t now = ko_call_clock_stamp();
    if (ctx->call_state == kCallStateCallActive) {
        /* The last-call and last-probing records take their samples from
         * the streams and the estimators, which this build does not have:
         * nothing is stored for the next call's bitrate. */
        END_LOG(3, "Call duration: %.3f secs",
                (double)ko_call_stamp_diff_ms(ctx->active_stamp, now) / 1000.0);
    }

    // Must precede the state change and the memory release, which would wipe the values being
    // reported.
    if (steps & KO_CALL_END_STEP_SEGMENT)
        prepare_end_of_call_segment(ctx);

    if (steps & KO_CALL_END_STEP_CALL_LOG) {
        ko_call_log_event_t ev;
        pj_bzero(&ev, sizeof(ev));
        fill_call_log_event_for_ending_call(ctx, &ev);
        // Relies on call_state still being the one the call ended in. A call that never became
        // active gets -1 instead of an interval.
        ev.user_rating_interval = ctx->call_state == kCallStateCallActive
                                      ? (pj_int32_t)ctx->fs_upload.userrate_interval
                                      : -1;
        (void)post_app_event_with_data(ctx, KO_CALL_EVENT_CALL_ENDING, &ev);
    }

    // The conf mutex covers the media graph alone; it is released before participants and
    // transports are destroyed. If there is no such mutex, the graph is released without locking.
    ko_mutex_t *conf = ko_call_conf_mutex();
    if (conf)
        (void)ko_mutex_lock(conf);
    release_media_graph(ctx);
    if (conf)
        (void)ko_mutex_unlock(conf);

    destroy_participants(ctx);
    release_transports(ctx);
    destroy_traffic_shaper(ctx);

    // The notify bit counts only together with the state bit: set alone, it changes nothing.
    if (steps & KO_CALL_END_STEP_STATE_NONE) {
        if (steps & KO_CALL_END_STEP_NOTIFY)
            (void)change_call_state_and_notify(ctx, kCallStateNone);
        else
            (void)change_call_state(ctx, kCallStateNone, nullptr);
    }

    /* Every session was dissociated with its participant. */
    (void)pjmedia_rtcp_registrar_deinit();

    // Comes after every step that reads the call's data, since it resets the context.
    if (steps & KO_CALL_END_STEP_RELEASE)
        release_call_memory(ctx);

    if (ctx->endpt)
        (void)pjmedia_endpt_set_poll_timeout(ctx->endpt, kIdlePollTimeoutMs);
    END_LOG(4, "end_call_no_msg end");
    return PJ_SUCCESS;
}
