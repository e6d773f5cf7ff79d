/* The watch over a running call's network: network changes and transport
 * restarts, the alternative-network quality check, and the one-second
 * statistics tick with its send and receive timeouts. */
#include <pjmedia/call/ko_call_netwatch.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/signaling/ko_call_incall_send.h>
#include <pjmedia/signaling/ko_call_transport_msg.h>
#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <ko_os.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <atomic>
#include <cstdint>

// Keeps a call's transport usable and notices when packets stop. A network change passes through
// ko_call_restart_on_default_network and restart_network_internal to restart_transport, which
// pauses the streams, rebuilds the transport state and resumes them. The statistics tick compares
// packet counts with those saved on the previous tick, turns silence into tones, peer states and
// timeout events, and runs a restart that was left pending. Restarts expect the API mutex to be
// held already, with the stream lock taken after it. Progress is shared through the call context
// and the participants' time stamps and flags.
#define WATCH_LOG(level, ...)                                                             \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_netwatch";

/* Send and receive timeouts of the tick. */
constexpr pj_uint64_t kTxNeverSentMs = 18000;
// A side that has sent before gets ten seconds more than one that never did, 28000 ms against
// 18000; the receive limits below differ in the same way, 30000 against 20000.
constexpr pj_uint64_t kTxStoppedMs = 28000;
constexpr pj_uint64_t kRxSilentMs = 4999;          /* more than this: silent */
constexpr pj_uint64_t kRxNeverReceivedMs = 20000;
constexpr pj_uint64_t kRxStoppedMs = 30000;
/* PeerState values about a peer whose packets stopped and came back. */
constexpr int kPeerStateRxTimedOut = 8;
constexpr int kPeerStateRxResumed = 9;
constexpr int kTestRunning = 1;
// Used for pausing and resuming alike, so that a restart undoes exactly what it paused.
constexpr unsigned kBothDirections = 3;

std::atomic<ko_call_restart_fault_func *> g_restart_fault{nullptr};

pj_status_t restart_fault(ko_call_restart_step step)
{
    // Loaded once into a local, so a hook that is removed between the test and the call cannot
    // turn into a null call. Without a hook, each step reports success and the real operation
    // runs.
    ko_call_restart_fault_func *hook = g_restart_fault.load();
    return hook ? hook(step) : PJ_SUCCESS;
}

/* A call that is neither idle, answered elsewhere nor ending. */
bool call_runs(const ko_call_ctx_t *ctx)
{
    return ctx && ctx->call_state != kCallStateNone &&
           ctx->call_state != kCallStateCallActiveElseWhere && !ctx->call_ending;
}

void assert_held(ko_mutex_t *m)
{
    // The check takes an array of mutexes, hence the address of one pointer and a count of 1. A
    // mutex that does not exist is skipped.
    if (m)
        (void)ko_mutex_assert_locked(&m, 1);
}

void release_own_stream_hold()
{
    ko_mutex_t *stream = ko_call_stream_mutex();
    if (stream)
        (void)ko_mutex_check_unlocked(stream);
}

/* Stops, clears and starts the transport again with the streams paused;
 * the streams resume on every path, so a failed restart does not leave
 * the call silent. */
pj_status_t restart_transport(ko_call_ctx_t *ctx, pj_bool_t take_stream_lock)
{
    pjmedia_transport *tp = ctx->transport_p2p;
    // With PJ_FALSE the caller already holds the stream mutex; restart_network_internal asserts
    // that before it comes here.
    if (take_stream_lock)
        ko_call_lock_set(KO_CALL_LOCK_STREAM);

    (void)pause_audio_streams(ctx, kBothDirections);
    (void)pause_video_streams(ctx, kBothDirections);
    (void)ko_call_shaper_pause(ctx, PJ_TRUE);

    WATCH_LOG(4, "Stopping transport_p2p...");
    ko_transport_p2p_relay_view_t view;
    // Has to be read before the stop below, as it decides later whether media is started again. A
    // transport whose media was not running gets fresh state and relay binds but stays without
    // media.
    const pj_bool_t media_started =
        ko_transport_p2p_get_relay_view(tp, &view) == PJ_SUCCESS && view.media_started;
    pj_status_t st = restart_fault(KO_CALL_RESTART_STEP_MEDIA_STOP);
    if (st == PJ_SUCCESS)
        st = pjmedia_transport_media_stop(tp);
    // A failed stop is logged and goes no further: result starts afresh below, so the clear and
    // the new binds are still attempted.
    if (st != PJ_SUCCESS)
        WATCH_LOG(2, "transport_p2p stop failed: %d", st);

    pj_status_t result = PJ_SUCCESS;
    // Tests the call again before rebuilding anything. If it is idle, has no id or is ending, the
    // transport stays stopped, the streams resume below and the result is KO_CALL_ENOTACTIVE.
    if (ctx->call_state != kCallStateNone && ctx->call_id[0] && !ctx->call_ending) {
        result = restart_fault(KO_CALL_RESTART_STEP_CLEAR_STATE);
        // A step runs its real operation when the hook reports success; a failure from the hook
        // takes the place of the operation's own status and follows the same error path.
        if (result == PJ_SUCCESS)
            result = ko_transport_p2p_clear_state(tp);
        if (result != PJ_SUCCESS)
            WATCH_LOG(1, "transport_p2p destroy failed: %d", result);
        if (result == PJ_SUCCESS) {
            // The old relay connection went with the cleared state, so readiness has to be earned
            // again by the new binds.
            ctx->relay_connection_ready = 0;
            WATCH_LOG(4, "Restarting transport_p2p...");
            /* A failure posts its own event; the relays may still bind. */
            (void)gather_host_candidates(ctx);
            result = restart_fault(KO_CALL_RESTART_STEP_RELAY_BINDS);
            if (result == PJ_SUCCESS)
                result = ko_transport_p2p_start_relay_binds(tp);
            if (result != PJ_SUCCESS)
                WATCH_LOG(1, "relay binds failed to start: %d", result);
        }
        // A callee that has not begun to accept sends no candidates. A failed send is logged
        // without failing the restart, since result is left alone.
        if (result == PJ_SUCCESS && (ctx->is_caller || ctx->accept_started)) {
            pj_status_t s = send_local_transport_candidates(ctx);
            if (s != PJ_SUCCESS)
                WATCH_LOG(1, "send_local_transport_candidates failed: %d", s);
        }
        if (result == PJ_SUCCESS && media_started) {
            result = restart_fault(KO_CALL_RESTART_STEP_MEDIA_START);
            if (result == PJ_SUCCESS)
                result = pjmedia_transport_media_start(tp, ctx->call_pool, nullptr, nullptr, 0);
            if (result != PJ_SUCCESS) {
                WATCH_LOG(1, "transport_p2p start failed: %d", result);
                post_app_event(ctx, KO_CALL_EVENT_P2P_TRANSPORT_START_FAILED);
            }
        }
        if (result == PJ_SUCCESS) {
            WATCH_LOG(4, "Restart transport_p2p done.");
            // Counts restarts whose steps succeeded; a failed stop or a failed candidate send does
            // not prevent the increment.
            ++ctx->network_restart_count;
        }
    } else {
        result = KO_CALL_ENOTACTIVE;
    }

    (void)ko_call_shaper_resume(ctx);
    (void)resume_audio_streams(ctx, kBothDirections);
    (void)resume_video_streams(ctx, kBothDirections);
    // The MTU is refreshed after a successful restart, while the stream lock is still held.
    if (result == PJ_SUCCESS)
        (void)update_streams_mtu(ctx);
    if (take_stream_lock)
        ko_call_unlock_set(KO_CALL_LOCK_STREAM);
    return result;
}

/* The participant's saved stream statistics, from the call pool on first
 * use; NULL when out of memory. */
pjmedia_stream_stat *saved_stream_stat(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    // The memory comes zeroed, so the packet counts compared on the first tick start from 0. It
    // belongs to the call pool and is not freed separately.
    if (!p->stream_stat.stream_stat)
        p->stream_stat.stream_stat = pj_pool_calloc(ctx->call_pool, 1, sizeof(pjmedia_stream_stat));
    return static_cast<pjmedia_stream_stat *>(p->stream_stat.stream_stat);
}

void post_rx_state(ko_call_ctx_t *ctx, ko_call_participant_t *p, int state)
{
    ko_call_peer_state_event_t ev;
    pj_bzero(&ev, sizeof(ev));
    // The limit is the size of the source field, so the copy is bounded by what the participant's
    // info can hold.
    ko_call_copy_field(ev.peer_jid_text, p->info.device_raw_jid, sizeof(p->info.device_raw_jid));
    ev.peer_jid = p->info.jid;
    // Callers pass 1 when packets stop arriving and 0 when they arrive again.
    ev.state = state;
    post_app_event_with_data(ctx, KO_CALL_EVENT_PEER_INCOMING_TRAFFIC_CHANGED, &ev);
}

void send_peer_state(ko_call_ctx_t *ctx, ko_call_participant_t *p, int state)
{
    pj_status_t st = make_and_send_participant_peer_state(ctx, p, state);
    if (st != PJ_SUCCESS)
        WATCH_LOG(2, "PeerState %d about %s not sent: %d", state, p->info.device_raw_jid, st);
}

void check_self_tx(ko_call_participant_t *self, pj_uint32_t old_tx,
                   const pjmedia_stream_stat &now_stat, pj_uint64_t now, pj_bool_t *tx_timed_out)
{
    // The stamp is renewed on the first tick, during an interruption and whenever the count moved,
    // so the silence measured below excludes time spent interrupted.
    if (!self->last_tx_time || self->info.is_interrupted || now_stat.tx_pkt != old_tx) {
        self->last_tx_time = now;
        return;
    }
    const pj_uint64_t d = ko_call_stamp_diff_ms(self->last_tx_time, now);
    // With no packet ever sent, 18000 ms are enough. If the count stands still at 500, a gap of
    // 27999 ms passes and 28000 ms sets the flag through the second branch.
    if (now_stat.tx_pkt == 0 && d >= kTxNeverSentMs) {
        WATCH_LOG(1, "Tx timed out, failed to send rtp packets at the beginning of the call "
                     "for %d ms",
                  (int)d);
        *tx_timed_out = PJ_TRUE;
    } else if (d >= kTxStoppedMs) {
        WATCH_LOG(1, "Tx timed out, stopped sending packets for %d ms", (int)d);
        *tx_timed_out = PJ_TRUE;
    }
}

/* One peer's receive side; true when it counts as timed out. */
bool check_peer_rx(ko_call_ctx_t *ctx, ko_call_participant_t *p, pj_uint32_t old_rx,
                   const pjmedia_stream_stat &now_stat, pj_uint64_t now, bool *play_tone)
{
    ko_call_participant_detail_info_t &info = p->info;
    bool timed_out = false;
    if (p->last_rx_time && !info.is_interrupted) {
        // For a peer stuck at 1200 packets, 4999 ms changes nothing, 5000 ms marks it as
        // connecting and 30000 ms counts it as timed out. A peer stuck at 0 packets times out at
        // 20000 ms.
        if (now_stat.rx_pkt == old_rx) {
            const pj_uint64_t d = ko_call_stamp_diff_ms(p->last_rx_time, now);
            // The flag is part of the test so that one period of silence brings one event and one
            // tone request, not one per tick.
            if (!info.rx_connecting && d > kRxSilentMs) {
                WATCH_LOG(3, "RX: stopped receiving packets from %s for %d ms",
                          info.device_raw_jid, (int)d);
                info.rx_connecting = 1;
                *play_tone = true;
                post_rx_state(ctx, p, 1);
            }
            if (now_stat.rx_pkt == 0 && d >= kRxNeverReceivedMs) {
                WATCH_LOG(1, "RX: failed to receive rtp packets from %s at the beginning of the "
                             "call for %d ms",
                          info.device_raw_jid, (int)d);
                timed_out = true;
            } else if (d >= kRxStoppedMs) {
                WATCH_LOG(1, "RX: stopped receiving packets from %s for %d ms",
                          info.device_raw_jid, (int)d);
                timed_out = true;
            }
            if (timed_out) {
                // Tested before rx_timedout is set, so the peer state is sent once per timeout
                // although the timeout itself is found again on later ticks. Calls not created on
                // the server set the flag without sending.
                if (ctx->is_group_call_created_on_server && !info.rx_timedout)
                    send_peer_state(ctx, p, kPeerStateRxTimedOut);
                info.rx_timedout = 1;
            }
        } else {
            p->last_rx_time = now;
            if (info.rx_connecting) {
                WATCH_LOG(4, "RX: resumed receiving packets from %s", info.device_raw_jid);
                info.rx_connecting = 0;
                post_rx_state(ctx, p, 0);
            }
        }
    } else {
        // Without a stamp, or while the peer is interrupted, the silence is counted from now, so a
        // long interruption does not end in an immediate timeout.
        p->last_rx_time = now;
        info.rx_connecting = 0;
    }
    // Reached both when packets flow again and when the peer becomes interrupted, because
    // timed_out is false in either case. Clearing the flag lets a later timeout be announced anew.
    if (!timed_out && info.rx_timedout) {
        if (ctx->is_group_call_created_on_server)
            send_peer_state(ctx, p, kPeerStateRxResumed);
        info.rx_timedout = 0;
    }
    return timed_out;
}

/* The stream mutex is held. */
void check_stream_timeouts(ko_call_ctx_t *ctx, pj_bool_t *all_peers_timed_out,
                           pj_bool_t *tx_timed_out)
{
    *all_peers_timed_out = PJ_FALSE;
    *tx_timed_out = PJ_FALSE;
    ko_call_group_t *g = ctx->group;
    ko_call_participant_t *self = ko_call_group_get_self_participant(g);
    const pj_uint64_t now = ko_call_clock_stamp();
    unsigned peers = 0;
    unsigned timed_out = 0;
    bool play_tone = false;
    const unsigned n = ko_call_group_get_allocated_count(g);
    for (unsigned i = 0; i < n; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(g, i);
        // Slots without a connected participant and an audio stream take no part, so somebody who
        // is still being invited cannot count as silent.
        if (!p || !participant_slot_in_use(p) || !participant_is_connected(p) || !p->audio.stream)
            continue;
        pjmedia_stream_stat *saved = saved_stream_stat(ctx, p);
        pjmedia_stream_stat fresh;
        // A peer whose statistics cannot be read is skipped before it is counted, so it affects
        // neither side of the comparison for all peers.
        if (!saved || pjmedia_stream_get_stat(p->audio.stream, &fresh) != PJ_SUCCESS) {
            WATCH_LOG(1, "Error: can not obtain stream stats for %s", p->info.device_raw_jid);
            continue;
        }
        // Both old counts are taken before the saved record is overwritten. Read afterwards they
        // would equal the fresh ones, and each tick would look silent.
        const pj_uint32_t old_tx = saved->tx_pkt;
        const pj_uint32_t old_rx = saved->rx_pkt;
        *saved = fresh;
        // The saved counts are kept current while the call ends, but silence is no longer judged.
        if (ctx->call_ending)
            continue;
        if (p == self) {
            check_self_tx(p, old_tx, fresh, now, tx_timed_out);
            continue;
        }
        p->info.rx_audio_packet_count = fresh.rx_pkt;
        ++peers;
        if (check_peer_rx(ctx, p, old_rx, fresh, now, &play_tone))
            ++timed_out;
    }
    // Started once after the loop, so several peers falling silent in the same tick produce a
    // single tone.
    if (play_tone && ctx->tone_manager)
        (void)tone_playback_manager_start_tone(ctx->tone_manager, KO_TONE_GROUP_CALL_EVENT_SHORT);
    // Without the first condition, a call with no peers would compare 0 with 0 and report a
    // timeout. With three peers, two silent ones are not enough.
    if (peers > 0 && timed_out == peers) {
        WATCH_LOG(1, "rx timed out, stopped receiving packets from all %d peer participants",
                  (int)peers);
        *all_peers_timed_out = PJ_TRUE;
    }
}

/* Self's sent audio, what every peer delivered, and the receive quality
 * self's stream measured. The stream mutex is held. */
void fill_stream_stats(ko_call_ctx_t *ctx, ko_call_participant_t *self, ko_call_stream_stats_t *out)
{
    pj_bzero(out, sizeof(*out));
    pjmedia_stream_stat st;
    // Zeros from the clearing above remain if self has no stream or its statistics fail.
    if (self->audio.stream && pjmedia_stream_get_stat(self->audio.stream, &st) == PJ_SUCCESS) {
        out->tx_audio_packets = st.tx_pkt;
        out->tx_audio_bytes = st.tx_bytes;
        out->rx_jitter_us = st.rx_jitter_us;
        out->rx_loss_fraction = st.rx_loss_fraction;
    }
    const unsigned n = ko_call_group_get_allocated_count(ctx->group);
    for (unsigned i = 0; i < n; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(ctx->group, i);
        // st is reused for the peers, which is sound since self's values are already copied and a
        // failed read skips the sums below.
        if (!p || p == self || !p->audio.stream ||
            pjmedia_stream_get_stat(p->audio.stream, &st) != PJ_SUCCESS)
            continue;
        out->rx_audio_packets += st.rx_pkt;
        out->rx_audio_bytes += st.rx_bytes;
    }
    /* No video streams exist in this build; their byte counts stay 0. */
}

pj_status_t print_media_addr(bool tx, char *buf, pj_size_t size, int path, int *type)
{
    (void)path;     /* the transport keeps one path each way */
    // Buffers under 32 bytes are refused before the call is looked at, and buf is left untouched
    // on each error path.
    if (!buf || !type || size < 32)
        return PJ_EINVAL;
    assert_held(ko_call_api_mutex());
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx || ctx->call_state == kCallStateNone || !ctx->transport_p2p)
        return KO_CALL_ENOTACTIVE;
    pj_sockaddr addr;
    pj_status_t st = tx ? ko_transport_p2p_get_tx_addr(ctx->transport_p2p, &addr)
                        : ko_transport_p2p_get_rx_addr(ctx->transport_p2p, &addr);
    const int conn = tx ? ko_transport_p2p_get_tx_conn_type(ctx->transport_p2p, 1)
                        : ko_transport_p2p_get_rx_conn_type(ctx->transport_p2p, 1);
    // A connection type of 0 means there is no usable path, even if an address could be read; the
    // status then names the direction.
    if (st != PJ_SUCCESS || conn == 0)
        return tx ? KO_CALL_ENOTXMEDIA : KO_CALL_ENORXMEDIA;
    pj_bzero(buf, size);
    // The flag value 3 asks PJLIB to add the port and to put an IPv6 address in brackets.
    pj_sockaddr_print(&addr, buf, (int)size, 3);
    *type = conn;
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) check_call_state_active_internal(void)
{
    assert_held(ko_call_api_mutex());
    const ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx)
        return KO_CALL_ENOTACTIVE;
    // Tested before the call state, so an idle call without relay info yields
    // KO_CALL_EINVALIDSTATE and not KO_CALL_ENOTACTIVE.
    if (!ctx->relay_info) {
        WATCH_LOG(4, "check_call_state_active_internal end relay info not received yet");
        return KO_CALL_EINVALIDSTATE;
    }
    return call_runs(ctx) ? PJ_SUCCESS : (pj_status_t)KO_CALL_ENOTACTIVE;
}

PJ_DEF(pj_status_t) ko_call_on_network_change(void)
{
    assert_held(ko_call_api_mutex());
    /* The restart takes the mutexes in order, so this thread's stream
     * hold goes first. */
    release_own_stream_hold();
    pj_status_t st = check_call_state_active_internal();
    if (st != PJ_SUCCESS)
        return st;
    /* The platform cannot use two networks at once, so staying on the
     * current interface is not tried (tp.stay_on_alt_net_interface has no
     * effect here). */
    return ko_call_restart_on_default_network();
}

PJ_DEF(pj_status_t) ko_call_restart_on_default_network(void)
{
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx || !ctx->transport_p2p)
        return PJ_EINVAL;
    (void)ko_transport_alt_clear_active_addr(ctx->transport_p2p);
    // Runs after the alternative address is cleared, so the transport is not rebuilt around it.
    // The stream lock is taken further down, hence PJ_TRUE.
    return restart_network_internal(PJ_TRUE);
}

PJ_DEF(pj_status_t) restart_network_internal(pj_bool_t take_stream_lock)
{
    assert_held(ko_call_api_mutex());
    // The two cases exclude each other: with PJ_TRUE the lock is taken later in the restart, with
    // PJ_FALSE the caller must hold it throughout.
    if (take_stream_lock)
        release_own_stream_hold();
    else
        assert_held(ko_call_stream_mutex());
    pj_status_t result = check_call_state_active_internal();
    if (result != PJ_SUCCESS)
        return result;
    ko_call_ctx_t *ctx = ko_call_get_ctx();

    // Done before the transport restarts, because the relay binds and candidates that follow
    // depend on the address family in use.
    if (!ko_transport_has_local_addr(ctx->relay_af)) {
        WATCH_LOG(4, "current IP version not available on new network, trying to switch");
        (void)switch_ip_version(ctx, PJ_FALSE);
    }
    if (ctx->transport_p2p)
        result = restart_transport(ctx, take_stream_lock);

    ko_call_lock_call_info_mutex();
    // Cleared after a failed restart too, so the statistics tick does not repeat the attempt each
    // time; a new request has to set it again.
    ctx->network_restart_pending = 0;
    ko_call_unlock_call_info_mutex();
    if (result == PJ_SUCCESS)
        post_app_event(ctx, KO_CALL_EVENT_P2P_TRANSPORT_RESTART_SUCCESS);
    WATCH_LOG(4, "restart_network_internal end");
    return result;
}

PJ_DEF(void) ko_call_check_network_condition(int test_result)
{
    if (check_call_state_active_internal() != PJ_SUCCESS)
        return;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    pjmedia_transport *tp = ctx->transport_p2p;
    if (!tp)
        return;
    // Reset before the view is read, as a finished test could otherwise still show as running and
    // end the function on the next check.
    if (test_result)
        (void)ko_transport_alt_set_test_state(tp, 0);
    ko_transport_alt_view_t view;
    if (ko_transport_alt_get_view(tp, &view) != PJ_SUCCESS || view.test_state == kTestRunning)
        return;
    const voip_tp_params_t &tpp = ctx->voip_params.tp;
    // A negative age passes this limit. Otherwise the check waits until the configured interval
    // has gone by: with 10000 ms configured, an age of 9999 returns and 10000 continues.
    if (view.ms_since_last_check >= 0 &&
        view.ms_since_last_check < (pj_int64_t)tpp.test_alt_net_interval_in_msec)
        return;

    // On the alternative network the receive quality is not measured; a new network test is
    // started and the function returns.
    if (view.active) {
        WATCH_LOG(3, "on non-default network, attempting to switch to the alternative network if "
                     "available");
        if (test_result)
            ++ctx->alt_net.attempts_good;
        else
            ++ctx->alt_net.attempts;
        ctx->alt_net.last_switch_reason = test_result ? 3 : 1;
        (void)ko_transport_alt_start_network_test(tp, test_result ? PJ_TRUE : PJ_FALSE);
        return;
    }

    /* Only audio streams exist in this build, so self's audio stream
     * gives the receive quality. */
    pjmedia_stream_stat st;
    // Cleared so that a call without a self stream, or with unreadable statistics, shows no
    // jitter, no loss and no gap, and so does not count as a bad network.
    pj_bzero(&st, sizeof(st));
    // The lock spans both the lookup and the read, so the stream cannot be replaced between them
    // by a thread that takes the same lock.
    ko_call_lock_set(KO_CALL_LOCK_STREAM);
    pjmedia_stream *s = get_self_audio_stream(ctx);
    if (s)
        (void)pjmedia_stream_get_stat(s, &st);
    ko_call_unlock_set(KO_CALL_LOCK_STREAM);
    // Whole milliseconds, rounded down: 45900 us becomes 45 ms.
    const int jitter_ms = (int)(st.rx_jitter_us / 1000);
    // The fraction is in units of 1/256, so 64 gives 0.25, which can be compared with the
    // configured loss threshold.
    const float loss = (float)st.rx_loss_fraction / 256.0f;
    /* The stream stamps its last packet on the meter clock, not the
     * call's. */
    const pj_uint64_t since_rtp =
        st.rx_last_rtp_stamp
            ? meter_clock_ms_between(st.rx_last_rtp_stamp, meter_clock_time_of(nullptr))
            : 0;
    // Limited to INT32_MAX so that a very long gap does not turn negative in the conversion to
    // int.
    const int loss_period = since_rtp > INT32_MAX ? INT32_MAX : (int)since_rtp;
    // Values equal to their thresholds still pass, and a single one above its threshold makes the
    // network count as bad.
    if ((pj_uint32_t)jitter_ms <= tpp.switch_network_jitter_threshold &&
        loss <= tpp.switch_network_plr_threshold &&
        (pj_uint32_t)loss_period <= tpp.elapsed_msec_since_last_rtp_threshold) {
        (void)ko_transport_alt_set_test_state(tp, 0);
        if (test_result && ctx->network_medium == KO_CALL_NETWORK_WIFI)
            (void)restart_network_internal(PJ_TRUE);
        return;
    }
    // Uses the medium in effect, not the stored one, so the poor quality is booked on the network
    // that carried the packets.
    const int medium = get_current_network_medium();
    if (medium == KO_CALL_NETWORK_CELLULAR)
        ++ctx->alt_net.bad_quality_cellular;
    else if (medium == KO_CALL_NETWORK_WIFI)
        ++ctx->alt_net.bad_quality_wifi;
    WATCH_LOG(3, "network condition bad with jitter=%d plr=%f loss period=%d, attempting to "
                 "switch to the alternative network",
              jitter_ms, (double)loss, loss_period);
    WATCH_LOG(4, "multi-network is not supported.");
}

PJ_DEF(pj_status_t) ko_call_get_stream_statistics(ko_call_stream_stats_t *dst)
{
    if (!dst) {
        WATCH_LOG(1, "Error: invalid input");
        return PJ_EINVAL;
    }
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx)
        return KO_CALL_ENOTACTIVE;
    // Stays this way unless the call is active and has a self participant; *dst is then left
    // untouched.
    pj_status_t result = KO_CALL_ENOTACTIVE;
    pj_bool_t all_peers = PJ_FALSE;
    pj_bool_t tx = PJ_FALSE;
    ko_call_stream_stats_t stats;
    ko_call_lock_set(KO_CALL_LOCK_STREAM);
    ko_call_participant_t *self = ctx->group ? ko_call_group_get_self_participant(ctx->group)
                                             : nullptr;
    if (ko_call_ctx_is_call_active(ctx) && self) {
        // Comes before the statistics are filled and updates the participants' counts and flags,
        // so calling this function more or less often changes how finely silence is noticed.
        check_stream_timeouts(ctx, &all_peers, &tx);
        (void)check_audio_callback_health(self);
        fill_stream_stats(ctx, self, &stats);
        result = PJ_SUCCESS;
    }
    ko_call_unlock_set(KO_CALL_LOCK_STREAM);

    // Placed after the unlock because restart_network_internal takes the stream lock itself.
    if (!ctx->call_ending) {
        // One action at most per tick, in this order: a send timeout hides a receive timeout, and
        // either one leaves a pending restart for a later tick.
        if (tx)
            post_app_event(ctx, KO_CALL_EVENT_TX_TIMEOUT);
        else if (all_peers)
            post_app_event(ctx, KO_CALL_EVENT_RX_TIMEOUT);
        else if (ctx->network_restart_pending)
            (void)restart_network_internal(PJ_TRUE);
    }
    if (result == PJ_SUCCESS)
        *dst = stats;
    return result;
}

PJ_DEF(int) get_current_network_medium(void)
{
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx)
        return KO_CALL_NETWORK_NONE;
    ko_call_lock_call_info_mutex();
    int medium = ctx->network_medium;
    ko_transport_alt_view_t view;
    // While the alternative address is active, the traffic runs over the other medium: stored
    // Wi-Fi is reported as cellular and the reverse. Any other stored value has no counterpart and
    // becomes none.
    if (ctx->transport_p2p && ko_transport_alt_get_view(ctx->transport_p2p, &view) == PJ_SUCCESS &&
        view.active) {
        if (medium == KO_CALL_NETWORK_CELLULAR)
            medium = KO_CALL_NETWORK_WIFI;
        else if (medium == KO_CALL_NETWORK_WIFI)
            medium = KO_CALL_NETWORK_CELLULAR;
        else
            medium = KO_CALL_NETWORK_NONE;
    }
    ko_call_unlock_call_info_mutex();
    return medium;
}

PJ_DEF(int) get_user_allow_alt_network(void)
{
    const ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx)
        return 0;
    // The video setting applies if video is on now and was on at the start; a call that began as
    // audio keeps the audio setting after video is turned on.
    return ctx->video_enabled && ctx->video_enabled_at_call_start
               ? ctx->app_settings.allow_alt_network_video
               : ctx->app_settings.allow_alt_network_audio;
}

PJ_DEF(pj_status_t) get_media_tx_address(char *buf, pj_size_t size, int path, int *type)
{
    return print_media_addr(true, buf, size, path, type);
}

PJ_DEF(pj_status_t) get_media_rx_address(char *buf, pj_size_t size, int path, int *type)
{
    return print_media_addr(false, buf, size, path, type);
}

PJ_DEF(void) ko_call_set_restart_fault_hook(ko_call_restart_fault_func *hook)
{
    // A null hook restores normal restarts. The store is atomic, and a step that already loaded
    // the former hook may still call it.
    g_restart_fault.store(hook);
}
