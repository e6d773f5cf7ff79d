/*
 * Plays short scripted calls against the call's network watch: lost traffic in either direction,
 * transport restarts and the check for a better network. A test moves the fixture's clock with
 * advance(), feeds packets with send_packet() and receive_packet(), runs tick() and then reads the
 * outcome from posted events, log lines, sent trees and the call context. The fixture's own thread
 * holds the stream mutex while a test body runs, so calls that need a thread without that hold go
 * through as_transport_thread(). Counts of events add up over a test, so tests with several phases
 * clear got_ where an earlier phase would blur the next.
 */
#include "ko_call_netwatch_fixture.h"
#include "ko_test_transport.h"
#include "ko_test_alt_ifaces.h"

#include <pjmedia/call/ko_call_errno.h>

#include <pj/sock.h>

#include <string>

namespace {

using netwatch_test::NetwatchTest;

/* ---- the statistics tick: send and receive timeouts ------------------- */

TEST_F(NetwatchTest, TickCopiesSelfStatisticsAndRefusesWithoutDestination)
{
    // Two packets make 120 bytes below, so send_packet() carries 60 bytes of payload. One packet
    // goes the other way, so swapped send and receive counters would show.
    send_packet();
    send_packet();
    receive_packet();
    ko_call_stream_stats_t s;
    ASSERT_EQ(tick(&s), PJ_SUCCESS);
    EXPECT_EQ(s.tx_audio_packets, 2u);
    EXPECT_EQ(s.tx_audio_bytes, 120u);
    EXPECT_EQ(s.rx_audio_packets, 1u);

    // The status starts as the opposite of what is expected, so a call that never ran cannot pass
    // the check. Other tests here start it at PJ_EBUG or PJ_SUCCESS for the same reason.
    pj_status_t st = PJ_SUCCESS;
    as_transport_thread([&] { st = ko_call_get_stream_statistics(nullptr); });
    EXPECT_EQ(st, PJ_EINVAL);
    EXPECT_TRUE(log_.contains("Error: invalid input"));
}

struct TxCase
{
    const char *name;
    bool sent_first;            /* packets went out in the first second */
    // The loop runs one tick beyond this value, and that tick must post the event: 17000 here
    // means that the timeout is due at 18000 ms.
    unsigned quiet_until_ms;    /* last tick without a timeout */
    const char *line;
};

/* A stream that never sent is reported after 18 s, one that stopped later
 * only after 28 s; both post event 42. */
TEST_F(NetwatchTest, TransmitTimeouts)
{
    const TxCase cases[] = {
        {"never sent", false, 17000, "failed to send rtp packets at the beginning of the call"},
        {"stopped later", true, 27000, "Tx timed out, stopped sending packets for 28000 ms"},
    };
    for (const TxCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Zero makes the stream look as if it had not sent yet, so the next tick takes the current
        // time as the start of the wait. Without this the second case would inherit the send time
        // of the first.
        self_->last_tx_time = 0;
        got_.clear();
        log_.clear();
        ASSERT_EQ(tick(), PJ_SUCCESS);     /* stamps the start */
        // The later send moves the start of the wait: the loop's first step is 1 s after this
        // packet, so its 28th step is exactly 28000 ms of silence, the figure in the log line.
        if (c.sent_first) {
            advance(1000);
            send_packet();
            ASSERT_EQ(tick(), PJ_SUCCESS);
        }
        for (unsigned ms = 1000; ms <= c.quiet_until_ms + 1000; ms += 1000) {
            advance(1000);
            // The peer delivers in every step, so the receive side stays alive and a timeout can
            // come from the transmit side alone.
            receive_packet();
            ASSERT_EQ(tick(), PJ_SUCCESS);
            if (ms <= c.quiet_until_ms) {
                ASSERT_EQ(count(KO_CALL_EVENT_TX_TIMEOUT), 0u) << ms;
            }
        }
        EXPECT_EQ(count(KO_CALL_EVENT_TX_TIMEOUT), 1u);
        EXPECT_TRUE(log_.contains(c.line));
        EXPECT_EQ(count(KO_CALL_EVENT_RX_TIMEOUT), 0u) << "a transmit timeout comes first";
        /* Sending again starts the wait afresh. */
        send_packet();
        ASSERT_EQ(tick(), PJ_SUCCESS);
    }
}

/* A peer silent for 5 s gets event 75 with state 1 and the short tone;
 * packets again give state 0; 30 s of silence time it out, and with every
 * peer timed out event 41 follows. */
TEST_F(NetwatchTest, ReceiveSilenceResumeAndTimeout)
{
    receive_packet();
    ASSERT_EQ(tick(), PJ_SUCCESS);
    // The last packet came at second 0, so steps 1 to 4 must stay quiet and step 5 reaches the
    // limit. Sending in each step keeps the transmit timeout out of the picture.
    for (int s = 1; s <= 5; ++s) {
        advance(1000);
        send_packet();
        ASSERT_EQ(tick(), PJ_SUCCESS);
        if (s < 5) {
            ASSERT_EQ(count(KO_CALL_EVENT_PEER_INCOMING_TRAFFIC_CHANGED), 0u) << s;
        }
    }
    // The event must name the peer by its device JID as text and by the JID held in its info. Both
    // are compared with the participant itself, so an event about self would fail.
    const netwatch_test::Event *e = last(KO_CALL_EVENT_PEER_INCOMING_TRAFFIC_CHANGED);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->peer.state, 1);
    EXPECT_STREQ(e->peer.peer_jid_text, peer()->info.device_raw_jid);
    EXPECT_EQ(e->peer.peer_jid, peer()->info.jid);
    EXPECT_EQ(peer()->info.rx_connecting, 1);
    EXPECT_EQ(tone_playback_manager_playing_tone(ctx_->tone_manager),
              (unsigned)KO_TONE_GROUP_CALL_EVENT_SHORT);

    /* Still silent: no second event. */
    advance(1000);
    send_packet();
    ASSERT_EQ(tick(), PJ_SUCCESS);
    EXPECT_EQ(count(KO_CALL_EVENT_PEER_INCOMING_TRAFFIC_CHANGED), 1u);

    // This is second 7: the packet ends the silence, so the count goes from 1 to 2 with state 0.
    // The packet count of 2 is the one from second 0 and this one.
    advance(1000);
    send_packet();
    receive_packet();
    ASSERT_EQ(tick(), PJ_SUCCESS);
    ASSERT_EQ(count(KO_CALL_EVENT_PEER_INCOMING_TRAFFIC_CHANGED), 2u);
    EXPECT_EQ(last(KO_CALL_EVENT_PEER_INCOMING_TRAFFIC_CHANGED)->peer.state, 0);
    EXPECT_EQ(peer()->info.rx_connecting, 0);
    EXPECT_EQ(peer()->info.rx_audio_packet_count, 2u);

    // The wait is measured from the packet just received, not from the start of the call: 29 s
    // give no timeout, the 30th does. Silence events posted on the way are not counted here.
    for (int s = 1; s <= 30; ++s) {
        advance(1000);
        send_packet();
        ASSERT_EQ(tick(), PJ_SUCCESS);
        if (s < 30) {
            ASSERT_EQ(count(KO_CALL_EVENT_RX_TIMEOUT), 0u) << s;
        }
    }
    EXPECT_EQ(count(KO_CALL_EVENT_RX_TIMEOUT), 1u);
    EXPECT_EQ(peer()->info.rx_timedout, 1);
    EXPECT_TRUE(log_.contains("rx timed out, stopped receiving packets from all 1 peer"));
    EXPECT_TRUE(trees_.empty()) << "PeerState goes only in a call created on the server";
}

/* In a call of three, one peer timing out is not a call that lost its
 * receive side: event 41 comes only on the tick where the last peer still
 * delivering has been silent for 30 s too. */
TEST_F(NetwatchTest, ReceiveTimeoutEventNeedsEveryPeerSilent)
{
    // The group flag is set before the group information is handled. The three connected users are
    // self and two peers, which is why the log line at the end speaks of 2 peers.
    ctx_->is_group_call = 1;
    auto m = group_info(1, connected(3));
    ASSERT_EQ(handle_group_info(ctx_, m.get()), PJ_SUCCESS);
    restart_streams();
    ko_call_participant_t *other =
        find_active_participant_by_jid(ctx_, user_jid("300" KO_END_TEST_USER_SERVER));
    ASSERT_NE(other, nullptr);
    ASSERT_NE(other->audio.stream, nullptr);
    auto other_delivers = [&] { receive_packet(other); };
    // Both peers deliver once before the first tick, so both fall under the 30 s limit and not
    // under the shorter one for a peer that never delivered. The events and log of the setup are
    // then dropped.
    receive_packet();
    other_delivers();
    ASSERT_EQ(tick(), PJ_SUCCESS);
    got_.clear();
    log_.clear();

    /* The first peer goes quiet; the other keeps delivering. */
    for (int s = 1; s <= 31; ++s) {
        advance(1000);
        send_packet();
        other_delivers();
        ASSERT_EQ(tick(), PJ_SUCCESS);
    }
    EXPECT_EQ(peer()->info.rx_timedout, 1);
    EXPECT_EQ(other->info.rx_timedout, 0);
    EXPECT_EQ(count(KO_CALL_EVENT_RX_TIMEOUT), 0u);
    EXPECT_FALSE(log_.contains("stopped receiving packets from all"));

    /* Now the other one too. */
    for (int s = 1; s <= 30; ++s) {
        advance(1000);
        send_packet();
        ASSERT_EQ(tick(), PJ_SUCCESS);
        if (s < 30) {
            ASSERT_EQ(count(KO_CALL_EVENT_RX_TIMEOUT), 0u) << s;
        }
    }
    EXPECT_EQ(count(KO_CALL_EVENT_RX_TIMEOUT), 1u);
    EXPECT_EQ(other->info.rx_timedout, 1);
    EXPECT_TRUE(log_.contains("rx timed out, stopped receiving packets from all 2 peer"));
}

// No packet is received at all, so the wait runs from the first tick and ends after 20 s, not the
// 30 s granted to a peer that was heard before.
TEST_F(NetwatchTest, PeerThatNeverDeliveredTimesOutAfterTwentySeconds)
{
    ASSERT_EQ(tick(), PJ_SUCCESS);
    for (int s = 1; s <= 20; ++s) {
        advance(1000);
        send_packet();
        ASSERT_EQ(tick(), PJ_SUCCESS);
        if (s < 20) {
            ASSERT_EQ(count(KO_CALL_EVENT_RX_TIMEOUT), 0u) << s;
        }
    }
    EXPECT_EQ(count(KO_CALL_EVENT_RX_TIMEOUT), 1u);
    EXPECT_TRUE(log_.contains("at the beginning of the call for 20000 ms"));
}

// The 31 s go past both the 5 s silence mark and the 30 s timeout, so the flag has to hold back
// both events, not just the first.
TEST_F(NetwatchTest, InterruptedPeerIsNeverSilent)
{
    receive_packet();
    ASSERT_EQ(tick(), PJ_SUCCESS);
    peer()->info.is_interrupted = 1;
    for (int s = 1; s <= 31; ++s) {
        advance(1000);
        send_packet();
        ASSERT_EQ(tick(), PJ_SUCCESS);
    }
    EXPECT_EQ(count(KO_CALL_EVENT_PEER_INCOMING_TRAFFIC_CHANGED), 0u);
    EXPECT_EQ(count(KO_CALL_EVENT_RX_TIMEOUT), 0u);
}

// Counts trees, not occurrences: each comparison adds 0 or 1, so a tree that holds the text twice
// still adds one. An empty list gives 0.
size_t count_containing(const std::vector<std::string> &trees, const std::string &needle)
{
    size_t n = 0;
    for (const auto &t : trees)
        n += t.find(needle) != std::string::npos;
    return n;
}

/* In a call created on the server the peer's timeout goes out once as
 * PeerState 8, and its recovery once as PeerState 9. */
TEST_F(NetwatchTest, ServerCallReportsTimeoutAndRecoveryOnce)
{
    make_group_call();
    restart_streams();
    ASSERT_NE(peer()->audio.stream, nullptr);
    receive_packet();
    ASSERT_EQ(tick(), PJ_SUCCESS);
    // The timeout falls on step 30; steps 31 and 32 run with the peer already timed out, so a
    // report repeated on each tick would raise the count above 1.
    for (int s = 1; s <= 32; ++s) {
        advance(1000);
        send_packet();
        ASSERT_EQ(tick(), PJ_SUCCESS);
    }
    EXPECT_EQ(count_containing(trees_, "<peer_state"), 1u);
    EXPECT_EQ(count_containing(trees_, "state=\"invisible\""), 1u);
    EXPECT_EQ(peer()->info.rx_timedout, 1);

    // Two ticks with fresh packets: the first reports the recovery, the second must add nothing.
    // The total of 2 trees is then one invisible and one visible.
    advance(1000);
    receive_packet();
    send_packet();
    ASSERT_EQ(tick(), PJ_SUCCESS);
    advance(1000);
    receive_packet();
    send_packet();
    ASSERT_EQ(tick(), PJ_SUCCESS);
    EXPECT_EQ(count_containing(trees_, "<peer_state"), 2u);
    EXPECT_EQ(count_containing(trees_, "state=\"visible\""), 1u);
    EXPECT_EQ(peer()->info.rx_timedout, 0);
}

TEST_F(NetwatchTest, TickWithoutActiveCallRefuses)
{
    ASSERT_EQ(change_call_state(ctx_, kCallStateNone, nullptr), PJ_SUCCESS);
    EXPECT_EQ(tick(), (pj_status_t)KO_CALL_ENOTACTIVE);
}

/* ---- network change and transport restart ----------------------------- */

TEST_F(NetwatchTest, NetworkChangeBeforeRelayInformationRestartsNothing)
{
    // The refusal must come before any state is cleared. The zero counters below prove that the
    // steering and alternative-network state were left as they were.
    ctx_->relay_info = nullptr;
    pj_status_t st = PJ_SUCCESS;
    as_transport_thread([&] { st = ko_call_on_network_change(); });
    EXPECT_EQ(st, (pj_status_t)KO_CALL_EINVALIDSTATE);
    EXPECT_EQ(steer().state_clears, 0u);
    EXPECT_EQ(alt().active_addr_clears, 0u);
    EXPECT_EQ(count(KO_CALL_EVENT_P2P_TRANSPORT_RESTART_SUCCESS), 0u);
    EXPECT_TRUE(log_.contains("relay info not received yet"));
}

/* The restart releases this thread's stream hold, clears and restarts the
 * transport on the default network, and leaves the streams running with
 * the call's MTU. */
TEST_F(NetwatchTest, NetworkChangeRestartsTransportOnDefaultNetwork)
{
    ctx_->network_restart_pending = 1;
    // Setup may already have started binds, so the check compares with this figure instead of a
    // fixed number.
    const unsigned binds = steer().relay_bind_starts;
    pj_status_t st = PJ_EBUG;
    // The hold is given up and taken again so that the API mutex is locked first and the stream
    // mutex second. Taking the API mutex while holding the stream mutex would turn that order
    // round.
    ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
    ASSERT_EQ(ko_mutex_lock(ko_call_api_mutex()), PJ_SUCCESS);
    ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);   /* a hold to give up */
    st = ko_call_on_network_change();
    // The restart must drop the stream hold that its caller still has, and the lock layer records
    // this as an anomaly. Taking it here marks it as expected.
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_STILL_HELD);
    ASSERT_EQ(ko_mutex_unlock(ko_call_api_mutex()), PJ_SUCCESS);
    // The restart gave the stream mutex back, so it is locked once more to return to the state in
    // which the fixture started the test, before the streams are read.
    ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);

    EXPECT_EQ(st, PJ_SUCCESS);
    EXPECT_EQ(count(KO_CALL_EVENT_P2P_TRANSPORT_RESTART_SUCCESS), 1u);
    EXPECT_EQ(alt().active_addr_clears, 1u);
    EXPECT_EQ(steer().state_clears, 1u);
    EXPECT_EQ(steer().relay_bind_starts, binds + 1);
    ko_transport_p2p_relay_view_t rv;
    ASSERT_EQ(ko_transport_p2p_get_relay_view(tp(), &rv), PJ_SUCCESS);
    EXPECT_TRUE(rv.media_started) << "media that ran are started again";
    EXPECT_EQ(ctx_->network_restart_count, 1);
    EXPECT_EQ(ctx_->network_restart_pending, 0);
    EXPECT_EQ(ctx_->relay_connection_ready, 0);
    for (ko_call_participant_t *p : {self_, peer()}) {
        EXPECT_EQ(pjmedia_stream_get_paused(p->audio.stream), 0u);
        pjmedia_stream_info si;
        ASSERT_EQ(pjmedia_stream_get_info(p->audio.stream, &si), PJ_SUCCESS);
        EXPECT_EQ(si.mtu, 1200u);
    }
    EXPECT_TRUE(log_.contains("Restart transport_p2p done."));
    EXPECT_TRUE(log_.contains("restart_network_internal end"));
}

// With no transport there is nothing to restart, and that counts as done: the success event is
// posted and the pending flag is cleared. The public entry is stricter and refuses the same state.
TEST_F(NetwatchTest, RestartWithoutTransportPostsSuccess)
{
    ctx_->transport_p2p = nullptr;
    ctx_->network_restart_pending = 1;
    pj_status_t st = PJ_EBUG;
    as_transport_thread([&] { st = restart_network_internal(PJ_TRUE); });
    EXPECT_EQ(st, PJ_SUCCESS);
    EXPECT_EQ(count(KO_CALL_EVENT_P2P_TRANSPORT_RESTART_SUCCESS), 1u);
    EXPECT_EQ(ctx_->network_restart_pending, 0);
    /* The network change itself needs a transport to go back to. */
    as_transport_thread([&] { st = ko_call_on_network_change(); });
    EXPECT_EQ(st, PJ_EINVAL);
}

// The hook is a plain function pointer and cannot capture anything, so the step to fail and its
// status are handed over in these two variables. They must be set before the restart runs.
pj_status_t g_fault_status = PJ_SUCCESS;
ko_call_restart_step g_fault_step = KO_CALL_RESTART_STEP_MEDIA_START;
// Fails at the chosen step alone; the steps before it return PJ_SUCCESS, so the restart gets as
// far as that step and must undo what it did until then.
pj_status_t fail_step(ko_call_restart_step step)
{
    return step == g_fault_step ? g_fault_status : PJ_SUCCESS;
}

/* A restart that fails at any step resumes the streams it paused and
 * posts no success. */
TEST_F(NetwatchTest, FailedRestartResumesStreamsAndPostsNoSuccess)
{
    const struct
    {
        ko_call_restart_step step;
        // Only a failure while starting the media posts the start-failed event; the two earlier
        // steps report through the returned status alone.
        size_t start_failed_events;
    } cases[] = {
        {KO_CALL_RESTART_STEP_CLEAR_STATE, 0},
        {KO_CALL_RESTART_STEP_RELAY_BINDS, 0},
        {KO_CALL_RESTART_STEP_MEDIA_START, 1},
    };
    ko_call_set_restart_fault_hook(&fail_step);
    for (const auto &c : cases) {
        SCOPED_TRACE((int)c.step);
        got_.clear();
        g_fault_step = c.step;
        g_fault_status = PJ_ETOOMANY;
        // Each case has to begin with running media, since the case before it broke off in the
        // middle of a restart.
        ASSERT_EQ(pjmedia_transport_media_start(tp(), ctx_->call_pool, nullptr, nullptr, 0),
                  PJ_SUCCESS);
        ctx_->network_restart_pending = 1;
        pj_status_t st = PJ_SUCCESS;
        as_transport_thread([&] { st = ko_call_on_network_change(); });
        EXPECT_EQ(st, PJ_ETOOMANY);
        EXPECT_EQ(count(KO_CALL_EVENT_P2P_TRANSPORT_RESTART_SUCCESS), 0u);
        EXPECT_EQ(count(KO_CALL_EVENT_P2P_TRANSPORT_START_FAILED), c.start_failed_events);
        // The counter takes successful restarts only, so it stays 0 through all three cases. The
        // pending flag is cleared all the same, so the failed restart is not left waiting for the
        // next tick.
        EXPECT_EQ(ctx_->network_restart_count, 0);
        EXPECT_EQ(ctx_->network_restart_pending, 0);
        for (ko_call_participant_t *p : {self_, peer()})
            EXPECT_EQ(pjmedia_stream_get_paused(p->audio.stream), 0u);
    }
    EXPECT_TRUE(log_.contains("transport_p2p start failed: 70010"));
}

// Nobody reports a network change here: the flag alone makes the tick restart the transport, and
// the tick clears it. One packet each way keeps the timeouts quiet.
TEST_F(NetwatchTest, PendingRestartRunsFromTheTick)
{
    ctx_->network_restart_pending = 1;
    receive_packet();
    send_packet();
    ASSERT_EQ(tick(), PJ_SUCCESS);
    EXPECT_EQ(count(KO_CALL_EVENT_P2P_TRANSPORT_RESTART_SUCCESS), 1u);
    EXPECT_EQ(ctx_->network_restart_pending, 0);
    EXPECT_EQ(ctx_->network_restart_count, 1);
}

/* ---- the alternative-network check ------------------------------------ */

class NetworkConditionTest : public NetwatchTest
{
protected:
    // A nonzero flag tells the check that a test result is there. The call runs on a thread that
    // does not hold the stream mutex.
    void check_condition(int flag)
    {
        as_transport_thread([&] { ko_call_check_network_condition(flag); });
    }
    // Uses EXPECT because an ASSERT cannot stand in a function that returns a value.
    pjmedia_stream_stat self_stat()
    {
        pjmedia_stream_stat st;
        EXPECT_EQ(pjmedia_stream_get_stat(self_->audio.stream, &st), PJ_SUCCESS);
        return st;
    }
};

TEST_F(NetworkConditionTest, PathsOfTheCheck)
{
    /* A running test: nothing is touched. */
    ko_alt_test::Scope net(ko_alt_test::two_networks());
    ASSERT_EQ(ko_transport_alt_start_network_test(tp(), PJ_FALSE), PJ_SUCCESS);
    ctx_->voip_params.tp.test_alt_net_interval_in_msec = 10000;
    check_condition(0);
    EXPECT_EQ(alt().test_state, 1);
    EXPECT_EQ(alt().tests_started, 1u);

    /* Test over, interval not passed: nothing either. */
    ASSERT_EQ(ko_transport_alt_set_test_state(tp(), 2), PJ_SUCCESS);
    advance(9999);
    check_condition(0);
    EXPECT_EQ(alt().test_state, 2);

    /* Good quality on the default network: the test state goes to 0, and
     * with a result on wifi the transport restarts. The interval runs on
     * the transport's clock (its boundary is the transport's tests'), so
     * it is taken away here. */
    advance(1);
    ctx_->voip_params.tp.test_alt_net_interval_in_msec = 0;
    ctx_->voip_params.tp.switch_network_jitter_threshold = 50;
    ctx_->voip_params.tp.switch_network_plr_threshold = 0.1f;
    ctx_->voip_params.tp.elapsed_msec_since_last_rtp_threshold = 2000;
    check_condition(0);
    EXPECT_EQ(alt().test_state, 0);
    EXPECT_EQ(count(KO_CALL_EVENT_P2P_TRANSPORT_RESTART_SUCCESS), 0u);
    check_condition(1);
    EXPECT_EQ(count(KO_CALL_EVENT_P2P_TRANSPORT_RESTART_SUCCESS), 1u);

    /* Bad quality on wifi is counted and stays on this network: packets
     * sent 100 ms apart arrive 10 and 190 ms apart, a jitter near 90 ms
     * on the peer's session, which self's stream reads. */
    for (pj_uint32_t i = 0; i < 80; ++i) {
        advance(i % 2 ? 190 : 10);
        receive_packet(peer(), 1600 * i);
    }
    const pjmedia_stream_stat st = self_stat();
    const unsigned jitter_ms = st.rx_jitter_us / 1000;
    EXPECT_GE(jitter_ms, 85u);
    EXPECT_LE(jitter_ms, 90u);
    ASSERT_EQ(ko_transport_alt_set_test_state(tp(), 2), PJ_SUCCESS);
    check_condition(0);
    EXPECT_EQ(ctx_->alt_net.bad_quality_wifi, 1u);
    EXPECT_EQ(ctx_->alt_net.bad_quality_cellular, 0u);
    EXPECT_EQ(alt().test_state, 2);
    EXPECT_TRUE(log_.contains("network condition bad with jitter=" + std::to_string(jitter_ms) +
                              " plr=0.000000 loss period=0,"));
    EXPECT_TRUE(log_.contains("multi-network is not supported."));
}

/* The time since the peer's last packet, on the clock its stream stamps
 * packets with, is the loss period: past the threshold the path is bad
 * though jitter and loss are fine. */
TEST_F(NetworkConditionTest, SilenceSinceTheLastPacketIsALossPeriod)
{
    ctx_->voip_params.tp.test_alt_net_interval_in_msec = 0;
    ctx_->voip_params.tp.switch_network_jitter_threshold = 50;
    ctx_->voip_params.tp.switch_network_plr_threshold = 0.1f;
    ctx_->voip_params.tp.elapsed_msec_since_last_rtp_threshold = 2000;
    const struct
    {
        // The threshold is 2000 ms and must be exceeded: 2000 is still good, 2500 is bad.
        pj_uint64_t quiet_ms;
        unsigned bad;
    } cases[] = {{2000, 0}, {2500, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quiet_ms);
        // The counter adds up over checks, so it is cleared for each case.
        ctx_->alt_net.bad_quality_wifi = 0;
        log_.clear();
        // Evenly spaced packets keep jitter and loss at 0, which leaves the silence after them as
        // the one possible reason for a bad verdict.
        for (int i = 0; i < 5; ++i) {
            advance(20);
            receive_packet();
        }
        advance(c.quiet_ms);
        ASSERT_EQ(ko_transport_alt_set_test_state(tp(), 2), PJ_SUCCESS);
        check_condition(0);
        EXPECT_EQ(ctx_->alt_net.bad_quality_wifi, c.bad);
        EXPECT_EQ(alt().test_state, c.bad ? 2 : 0);
        if (c.bad) {
            EXPECT_TRUE(log_.contains("jitter=0 plr=0.000000 loss period=2500,"));
        }
    }
}

/* On a non-default network a test starts, with reason 3 after a result
 * and 1 without; the medium in use is the other one. */
TEST_F(NetworkConditionTest, NonDefaultNetworkStartsATest)
{
    ko_alt_test::Scope net(ko_alt_test::two_networks());
    // Moves the transport off its default network, from wifi to cellular, without a running test.
    ASSERT_EQ(ko_transport_alt_switch_on_bind_failure(tp()), PJ_SUCCESS);
    EXPECT_EQ(get_current_network_medium(), KO_CALL_NETWORK_CELLULAR);
    ctx_->voip_params.tp.test_alt_net_interval_in_msec = 0;
    const struct
    {
        int flag;
        pj_uint32_t reason;
        // Running totals, not figures per case: the first case adds a good attempt, the second a
        // plain one, and the good attempt of the first is still there.
        pj_uint32_t attempts;
        pj_uint32_t attempts_good;
    } cases[] = {{1, 3, 0, 1}, {0, 1, 1, 1}};
    unsigned started = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flag);
        ASSERT_EQ(ko_transport_alt_set_test_state(tp(), 0), PJ_SUCCESS);
        advance(1000);
        check_condition(c.flag);
        EXPECT_EQ(alt().tests_started, ++started);
        EXPECT_EQ(alt().last_test_flag, c.flag);
        EXPECT_EQ(alt().test_state, 1);
        EXPECT_EQ(ctx_->alt_net.last_switch_reason, c.reason);
        EXPECT_EQ(ctx_->alt_net.attempts, c.attempts);
        EXPECT_EQ(ctx_->alt_net.attempts_good, c.attempts_good);
    }
}

/* ---- small readers ---------------------------------------------------- */

TEST_F(NetwatchTest, MediaAddresses)
{
    char buf[64];
    int type = -1;
    const struct
    {
        char *buf;
        pj_size_t size;
        int *type;
    } bad[] = {{nullptr, 64, &type}, {buf, 31, &type}, {buf, 64, nullptr}};
    // The references stay valid because the helper returns after the lambda has ended. A failed
    // ASSERT inside leaves the lambda only, not the whole test.
    as_transport_thread([&] {
        for (const auto &b : bad) {
            EXPECT_EQ(get_media_tx_address(b.buf, b.size, 0, b.type), PJ_EINVAL);
            EXPECT_EQ(get_media_rx_address(b.buf, b.size, 0, b.type), PJ_EINVAL);
        }
        EXPECT_EQ(get_media_tx_address(buf, sizeof(buf), 0, &type),
                  (pj_status_t)KO_CALL_ENOTXMEDIA);
        EXPECT_EQ(get_media_rx_address(buf, sizeof(buf), 0, &type),
                  (pj_status_t)KO_CALL_ENORXMEDIA);

        pj_sockaddr addr;
        pj_str_t host = pj_str(const_cast<char *>("10.0.0.7"));
        ASSERT_EQ(pj_sockaddr_init(pj_AF_INET(), &addr, &host, 4000), PJ_SUCCESS);
        ko_test::tp_set_paths(tp(), &addr, 2, nullptr, 0);
        // Filling the buffer with a letter makes a missing terminator show up in the string
        // comparison.
        std::memset(buf, 'x', sizeof(buf));
        ASSERT_EQ(get_media_tx_address(buf, sizeof(buf), 0, &type), PJ_SUCCESS);
        EXPECT_STREQ(buf, "10.0.0.7:4000");
        EXPECT_EQ(type, 2);

        pjmedia_transport *kept = ctx_->transport_p2p;
        ctx_->transport_p2p = nullptr;
        EXPECT_EQ(get_media_tx_address(buf, sizeof(buf), 0, &type),
                  (pj_status_t)KO_CALL_ENOTACTIVE);
        ctx_->transport_p2p = kept;
    });
}

TEST_F(NetwatchTest, ActiveTimeAndAltNetworkSetting)
{
    advance(2500);
    EXPECT_EQ(get_call_active_ms(), 2500);
    ctx_->app_settings.allow_alt_network_audio = 1;
    ctx_->app_settings.allow_alt_network_video = 2;
    const struct
    {
        pj_uint32_t now;
        pj_uint32_t at_start;
        int expect;
    } cases[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 2}};
    // The video setting, 2, applies only when video is on now and was on at the start of the call;
    // one of the two alone still gives the audio setting, 1.
    for (const auto &c : cases) {
        ctx_->video_enabled = c.now;
        ctx_->video_enabled_at_call_start = c.at_start;
        EXPECT_EQ(get_user_allow_alt_network(), c.expect) << c.now << c.at_start;
    }
    // Ending the call comes last, as the time and settings above belong to an active call. The
    // error comes back negated, so it cannot be taken for a duration.
    ASSERT_EQ(change_call_state(ctx_, kCallStateNone, nullptr), PJ_SUCCESS);
    EXPECT_EQ(get_call_active_ms(), -(pj_int64_t)KO_CALL_ENOTACTIVE);
}

} // namespace
