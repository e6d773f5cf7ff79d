/* The call's handling of its transport's events, played through the
 * transport as its thread would report them. */
#include "ko_call_accept_fixture.h"
#include "ko_test_endpt.h"
#include "ko_test_transport.h"
#include "ko_test_alt_ifaces.h"
#include "ko_call_setup_send_fixture.h"

#include <pjmedia/callmedia/ko_call_audio_stream.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/audio/conference.h>
#include <pjmedia/signaling/ko_call_transport_events.h>
#include <pjmedia/signaling/ko_call_transport_msg.h>
#include <pjmedia/rtcp/rtcp_report.h>
#include <pjmedia/stream/stream_record.h>

#include <pj/errno.h>
#include <pj/sock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using accept_test::AcceptTest;
using accept_test::kDevices;

using ctx_t = ko_call_ctx_t;

// Planted on a peer's device so that an event carrying this SSRC can be matched to it; 0x77 and
// 0x99 below stand for SSRCs that no device owns.
constexpr pj_uint32_t kDeviceSsrc = 0x0BADF00Du;

// Collects what the call reports to its user: the event codes in order of arrival and, for each
// relay bind failure that came with data, a copy of its 32 bytes.
struct EventLog
{
    std::vector<int> events;
    std::vector<std::array<pj_uint8_t, 32>> binds_failed_data;
};

// Registered in SetUp with the fixture's log as user. The payload is copied during the callback,
// so the log does not depend on how long the pointer stays valid; data of a bind failure must hold
// at least 32 bytes.
int record(int event, void *user, void *data)
{
    auto *log = static_cast<EventLog *>(user);
    log->events.push_back(event);
    if (event == KO_CALL_EVENT_RELAY_BINDS_FAILED && data) {
        std::array<pj_uint8_t, 32> d;
        std::memcpy(d.data(), data, d.size());
        log->binds_failed_data.push_back(d);
    }
    return 0;
}

/* A caller waiting for the answer, the transport reporting to the call as
 * create_p2p_transport wires it. The transport's thread holds no call
 * mutex, so neither does the test. */
class TransportEventsTest : public AcceptTest
{
protected:
    // The base SetUp leaves the stream mutex locked by this thread, so it is released here before
    // any event is posted. The context is given as the callbacks' user pointer, which is how each
    // posted event finds its call.
    void SetUp() override
    {
        AcceptTest::SetUp();
        ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
        ko_call_register_event_callback(&record, &ev_);
        ko_transport_p2p_cbs_t cbs = {&transport_p2p_cb, &init_bwe_cb, &ko_one_side_init_bwe_cb2};
        ASSERT_EQ(ko_transport_p2p_set_callbacks(ctx_->transport_p2p, &cbs, ctx_), PJ_SUCCESS);
        // A known starting family: the bind failure and family mismatch tests check whether
        // relay_af has moved away from IPv4.
        ctx_->relay_af = (pj_uint16_t)pj_AF_INET();
    }
    // Mirrors SetUp: the mutex is locked again before the base TearDown, so that the base gets
    // back the lock state its own SetUp left behind.
    void TearDown() override
    {
        end_transport();
        ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
        AcceptTest::TearDown();
    }

    // Plays one event through the transport's registered callback and hands back the handler's
    // status, which the tests check directly, for instance -1 for an unknown code or PJ_EINVAL for
    // missing data.
    pj_status_t post(int code, const void *data = nullptr)
    {
        return ko_transport_p2p_post_event(ctx_->transport_p2p, code, data);
    }
    // Counts over everything logged since the log was last cleared; tests that loop over cases
    // clear ev_.events first to get a count per case.
    int count(int event) const
    {
        int n = 0;
        for (int e : ev_.events)
            n += e == event;
        return n;
    }
    /* The fixture's caller has its bridge and tones already. */
    void with_bridge() { ASSERT_NE(ctx_->conf_bridge, nullptr); }
    // The relay list comes from the call's pool and so is not freed here. It has to be initialised
    // before a relay is added to it.
    void with_relays()
    {
        auto *relays = PJ_POOL_ZALLOC_T(call_pool_, ko_call_relay_info_t);
        ASSERT_NE(relays, nullptr);
        ko_call_relay_info_init(relays);
        accept_test::add_relay(relays);
        ctx_->relay_info = relays;
    }
    /* Self's encoding stream and the peer's decoding one as the call
     * starts them, the peer's registrar session associated with both;
     * the session self's stream reads, or NULL. */
    pjmedia_rtcp_session *with_streams()
    {
        // Needs the stream mutex free on entry, since it takes the mutex itself around the stream
        // creation. Returns null when a participant, self's stream or the peer's session is
        // missing, so callers assert on the result.
        ko_call_participant_t *self = get_self_participant(ctx_);
        EXPECT_NE(self, nullptr);
        // A googletest ASSERT cannot be used in a function that returns a value, so the failure is
        // recorded with EXPECT and the null pointers are kept away from the code below by an
        // explicit return.
        if (!self || !peer_)
            return nullptr;
        // Both participants are marked connected before their streams are created.
        self->info.state = peer_->info.state = kParticipantStateConnected;
        EXPECT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
        EXPECT_EQ(create_and_connect_audio_stream_for_participant(ctx_, self), PJ_SUCCESS);
        EXPECT_EQ(create_and_connect_audio_stream_for_participant(ctx_, peer_), PJ_SUCCESS);
        EXPECT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
        if (!self->audio.stream || !peer_->audio.rtcp)
            return nullptr;
        // The link the BYE test relies on: self's stream reads exactly one session, and it is the
        // same object as the peer's, so what is parsed into the returned session is visible
        // through self's stream.
        EXPECT_EQ(self->audio.stream->rtcp_cnt.load(), 1u);
        EXPECT_EQ(self->audio.stream->rtcp[0], peer_->audio.rtcp);
        return peer_->audio.rtcp;
    }
    // Takes a fresh snapshot by value; call it again after each event, since an earlier copy does
    // not follow the transport.
    ko_transport_alt_view_t alt()
    {
        ko_transport_alt_view_t v;
        EXPECT_EQ(ko_transport_alt_get_view(ctx_->transport_p2p, &v), PJ_SUCCESS);
        return v;
    }
    // Also a snapshot by value. The relay connection test reads the number of initial bandwidth
    // probes from it before and after an event and compares the two.
    ko_transport_p2p_steer_view_t steer()
    {
        ko_transport_p2p_steer_view_t v;
        EXPECT_EQ(ko_transport_p2p_get_steer_view(ctx_->transport_p2p, &v), PJ_SUCCESS);
        return v;
    }

    EventLog ev_;
};

/* ------------------------------------------------------ dispatch and guards */

TEST_F(TransportEventsTest, UnknownCodesAreRefusedWithAWarning)
{
    // The log is cleared for each code, so every warning must come from the post just made. None
    // of these codes may reach the user as an event.
    for (int code : {0, 21, -3, 1000}) {
        log_.clear();
        EXPECT_EQ(post(code), -1) << code;
        EXPECT_TRUE(log_.contains("transport_p2p_cb: Unknown code " + std::to_string(code)));
    }
    EXPECT_TRUE(ev_.events.empty());
}

TEST_F(TransportEventsTest, EndingCallIgnoresEveryEvent)
{
    // With the flag set even code 21, refused with -1 in the test above, returns PJ_SUCCESS. That
    // pins the order: the ending check comes before the code is looked at.
    ctx_->call_ending = 1;
    EXPECT_EQ(post(KO_TP_EVENT_FD_LEAK), PJ_SUCCESS);
    EXPECT_EQ(post(21), PJ_SUCCESS);
    EXPECT_EQ(post(KO_TP_EVENT_RELAY_BINDS_FAILED), PJ_SUCCESS);
    EXPECT_TRUE(ev_.events.empty());
    EXPECT_EQ(ctx_->ip_version_switch_tried, 0);
}

/* The transport's thread looks at the ending flag before it takes the API
 * mutex, while the end sets it under that mutex. */
TEST_F(TransportEventsTest, EventsRaceTheEndOfTheCall)
{
    // The worker hammers the callback with a code that has no handler, so the loop exercises the
    // flag check and leaves the call's state alone. Its return values are dropped because they
    // change from -1 to PJ_SUCCESS at the moment the call starts ending.
    std::atomic<bool> stop{false};
    std::thread transport([&] {
        // PJLIB wants threads it did not create to be registered before they use its functions.
        // The descriptor must live as long as the thread does, which a local of the thread
        // function satisfies.
        pj_thread_desc desc = {};
        pj_thread_t *th = nullptr;
        (void)pj_thread_register("tp-events", desc, &th);
        while (!stop.load())
            (void)transport_p2p_cb(21, nullptr, ctx_);
    });
    // Gives the worker time to run with the flag still clear, so that both sides of the change are
    // covered.
    pj_thread_sleep(5);
    ko_call_lock_api_mutex();
    ctx_->call_ending = 1;
    ko_call_unlock_api_mutex();
    // Must be set before the join, as the worker's loop has no other way out.
    stop = true;
    transport.join();
    // After the end a bind failure is swallowed: success is returned and the IP version switch is
    // not tried.
    EXPECT_EQ(post(KO_TP_EVENT_RELAY_BINDS_FAILED), PJ_SUCCESS);
    EXPECT_EQ(ctx_->ip_version_switch_tried, 0);
}

/* The end of a call stops the transport's worker while it holds the API
 * mutex; a callback already waiting for that mutex must give up once the
 * call is ending, or the stop waits for it forever. */
TEST_F(TransportEventsTest, AWaitingEventGivesUpWhenTheCallEnds)
{
    // Held by the test thread until the worker has returned or the wait has timed out, so the
    // worker can finish only by giving up on the mutex, not by getting it.
    ko_call_lock_api_mutex();
    std::promise<pj_status_t> done;
    std::future<pj_status_t> result = done.get_future();
    std::thread transport([&] {
        pj_thread_desc desc = {};
        pj_thread_t *th = nullptr;
        (void)pj_thread_register("tp-worker", desc, &th);
        // The status travels through the promise, so the test can wait for it with a time limit; a
        // plain join could not time out.
        done.set_value(transport_p2p_cb(KO_TP_EVENT_RELAY_BINDS_FAILED, nullptr, ctx_));
    });
    /* Time for the worker to pass the first look at the flag and block on
     * the mutex; were it slower, the test would only pass too easily. */
    pj_thread_sleep(50);
    // Set while the mutex is still held, as the end of a call does it.
    ctx_->call_ending = 1;
    // A worker that never gives up makes this false after ten seconds instead of hanging the test.
    const bool returned = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Unlock and join come before the assertion on purpose. Should the worker still be waiting,
    // the unlock lets it finish; and leaving the test with an unjoined std::thread would terminate
    // the whole program.
    ko_call_unlock_api_mutex();
    transport.join();
    ASSERT_TRUE(returned) << "the event still waits for the API mutex";
    EXPECT_EQ(result.get(), PJ_SUCCESS);
    EXPECT_EQ(ctx_->ip_version_switch_tried, 0);
}

TEST_F(TransportEventsTest, CodesWithDataRefuseNone)
{
    // Each of these codes hands the handler a payload to read, so a null pointer has to be refused
    // before it is used.
    for (int code : {KO_TP_EVENT_REFLEXIVE_CAND, KO_TP_EVENT_AUDIO_RTCP,
                     KO_TP_EVENT_RELAY_LATENCY, KO_TP_EVENT_RELAY_ELECTED,
                     KO_TP_EVENT_ALT_NET_TEST_DONE, KO_TP_EVENT_PEER_INITIAL_BW})
        EXPECT_EQ(post(code, nullptr), PJ_EINVAL) << code;
    // The user pointer is checked as well: without a context even a code that needs no data is
    // refused. The callback is called directly because post always supplies ctx_.
    EXPECT_EQ(transport_p2p_cb(KO_TP_EVENT_FD_LEAK, nullptr, nullptr), PJ_EINVAL);
}

TEST_F(TransportEventsTest, CreatedTransportReportsToTheCall)
{
    // The fixture's transport, wired by hand in SetUp, is replaced by one from
    // create_p2p_transport. The events below therefore test the wiring done by that function, not
    // the fixture's.
    ASSERT_EQ(ko_transport_p2p_destroy(ctx_->transport_p2p), PJ_SUCCESS);
    ctx_->transport_p2p = nullptr;
    ASSERT_EQ(create_p2p_transport(ctx_), PJ_SUCCESS);
    ASSERT_NE(ctx_->transport_p2p, nullptr);
    EXPECT_EQ(post(KO_TP_EVENT_FD_LEAK), PJ_SUCCESS);
    EXPECT_EQ(count(KO_CALL_EVENT_FD_LEAK), 1);
    EXPECT_TRUE(log_.contains("transport_p2p_cb: File descriptor leak detected"));
    // The two bandwidth callbacks have slots of their own, so each is posted once to see that the
    // new transport accepts them too.
    EXPECT_EQ(ko_transport_p2p_post_init_bwe(ctx_->transport_p2p, nullptr, 500000), PJ_SUCCESS);
    EXPECT_EQ(ko_transport_p2p_post_one_side_init_bwe(ctx_->transport_p2p, nullptr, 500000),
              PJ_SUCCESS);
}

/* ------------------------------------------------------ relay bind failures */

TEST_F(TransportEventsTest, BindFailuresWalkAlternativeNetworkIpVersionThenEvent)
{
    // Follows one call through repeated bind failures. Each remedy is tried in turn, first the
    // alternative network, then the other IP version, and the user is told only when neither is
    // left.
    ctx_->voip_params.tp.use_alt_interface_on_relay_bind_failure = 1;
    ctx_->voip_params.re.relay_binds_failed_event_value = 0x01020304;
    ko_alt_test::Scope net(ko_alt_test::two_networks());
    // A precondition of the walk: without an alternative network the first failure would go
    // straight on to the IP version, as the next test shows.
    ASSERT_TRUE(ko_transport_alt_has_alternative(ctx_->transport_p2p));

    // First failure: the call moves to the alternative network and records reason 4, the value
    // listed as "bind failure" in the table of the alternative network test. The IP version is not
    // touched yet.
    EXPECT_EQ(post(KO_TP_EVENT_RELAY_BINDS_FAILED), PJ_SUCCESS);
    EXPECT_EQ(alt().bind_failure_switch, PJ_TRUE);
    EXPECT_TRUE(alt().active);
    EXPECT_EQ(ctx_->alt_network_tried, 1);
    EXPECT_EQ(ctx_->alt_net.last_switch_reason, 4u);
    EXPECT_EQ(ctx_->ip_version_switch_tried, 0);

    /* Binds on the alternative network are still in the transport's hands. */
    EXPECT_EQ(post(KO_TP_EVENT_RELAY_BINDS_FAILED), PJ_SUCCESS);
    // Second failure: as long as the alternative network is active, the call goes no further down
    // the list.
    EXPECT_EQ(ctx_->ip_version_switch_tried, 0);

    /* They failed too and the transport went back to the default. */
    ASSERT_EQ(ko_transport_alt_clear_active_addr(ctx_->transport_p2p), PJ_SUCCESS);
    // Third failure: the outcome depends on the machine running the test. With a local address of
    // the other family relay_af changes and the user hears nothing yet; without one the family
    // stays and the event goes out at once.
    const int other = ko_transport_other_af(pj_AF_INET());
    const bool can_switch = ko_transport_has_local_addr(other);
    EXPECT_EQ(post(KO_TP_EVENT_RELAY_BINDS_FAILED), PJ_SUCCESS);
    EXPECT_EQ(ctx_->ip_version_switch_tried, 1);
    EXPECT_EQ(alt().bind_failure_switch, PJ_TRUE);
    EXPECT_TRUE(log_.contains("try switching ip version on bind failures"));
    EXPECT_EQ(ctx_->relay_af, can_switch ? other : pj_AF_INET());
    EXPECT_EQ(count(KO_CALL_EVENT_RELAY_BINDS_FAILED), can_switch ? 0 : 1);

    // After a successful switch one more failure is needed before the user is told. Either way
    // exactly one event has been recorded by the time of the next check.
    if (can_switch) {
        EXPECT_EQ(post(KO_TP_EVENT_RELAY_BINDS_FAILED), PJ_SUCCESS);
    }
    ASSERT_EQ(ev_.binds_failed_data.size(), 1u);
    // The configured value fills the first 4 of the 32 bytes and the rest stay zero. It is copied
    // as a native integer, so the expectation holds for either byte order; a little-endian host
    // has 04 03 02 01 there.
    std::array<pj_uint8_t, 32> want{};
    const pj_int32_t word = 0x01020304;
    std::memcpy(want.data(), &word, sizeof(word));
    EXPECT_EQ(ev_.binds_failed_data[0], want);
    EXPECT_TRUE(log_.contains("transport_p2p_cb: Relay binds failed (no response)"));
    EXPECT_EQ(alt().bind_failure_switch, PJ_TRUE);
}

TEST_F(TransportEventsTest, BindFailureWithoutAlternativeGoesToTheIpVersion)
{
    ctx_->voip_params.tp.use_alt_interface_on_relay_bind_failure = 1;
    // The interface list holds only the loopback address, so there is nothing to switch to.
    ko_alt_test::Scope net(ko_alt_test::Ifaces{{"127.0.0.1"}, "127.0.0.1", "127.0.0.1"});
    // One event covers two steps here: the alternative network counts as tried although no switch
    // took place, with the reason still 0, and the IP version is tried right after it.
    EXPECT_EQ(post(KO_TP_EVENT_RELAY_BINDS_FAILED), PJ_SUCCESS);
    EXPECT_EQ(ctx_->alt_network_tried, 1);
    EXPECT_EQ(ctx_->alt_net.last_switch_reason, 0u);
    EXPECT_EQ(alt().bind_failure_switch, PJ_FALSE);
    EXPECT_EQ(ctx_->ip_version_switch_tried, 1);
}

TEST_F(TransportEventsTest, BindFailureWhileP2pCarriesAnActiveCallOnlyLogs)
{
    // The alternative network is enabled and available, so if it stays unused, that is due to the
    // working peer-to-peer path and not to a lack of choices.
    ctx_->call_state = kCallStateCallActive;
    ctx_->voip_params.tp.use_alt_interface_on_relay_bind_failure = 1;
    ko_alt_test::Scope net(ko_alt_test::two_networks());
    /* A pair is in use only while peer-to-peer is on. */
    voip_tp_params_t tpo = ctx_->voip_params.tp;
    // Changed on a copy of the parameters, so that only the transport sees peer-to-peer enabled
    // and the call's own settings stay as the fixture made them.
    tpo.disable_p2p_transport = 0;
    tpo.transport_protocol_policy |= VOIP_TP_POLICY_UDP;
    ko_transport_p2p_call_opts_t call{};
    ASSERT_EQ(ko_transport_p2p_apply_options(ctx_->transport_p2p, &tpo,
                                             &ctx_->voip_params.xor_cipher,
                                             &ctx_->voip_params.re, &ctx_->voip_params.sfu,
                                             &call),
              PJ_SUCCESS);
    // Selecting a best candidate pair is what makes the transport count as carried by
    // peer-to-peer.
    ASSERT_EQ(ko_transport_p2p_set_best_cand_pair(ctx_->transport_p2p, 0), PJ_SUCCESS);
    // Repeated to show that such failures do not add up: each one logs its line, and neither
    // remedy is used up for a later failure that does matter.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(post(KO_TP_EVENT_RELAY_BINDS_FAILED), PJ_SUCCESS);
    EXPECT_EQ(log_.count("Relay binds failed (no response), but p2p works..."), 3u);
    EXPECT_EQ(ctx_->alt_network_tried, 0);
    EXPECT_EQ(ctx_->ip_version_switch_tried, 0);
    EXPECT_EQ(alt().bind_failure_switch, PJ_FALSE);
    EXPECT_TRUE(ev_.events.empty());
}

/* -------------------------------------------------------------- RTCP BYE */

TEST_F(TransportEventsTest, PeerByeIsReportedOnceAndSetupErrorSetsTheResult)
{
    // The events column is the total after posting the same report twice. The last three rows each
    // break one condition: a reason that is not one of the call's own, flags without the BYE bit,
    // and a group call created on the server.
    struct
    {
        const char *reason;
        pj_uint32_t flags;
        pj_int32_t created_on_server;
        int events;
        bool setup_error;
    } const cases[] = {
        {PJMEDIA_RTCP_BYE_KO_CALL_SETUP_ERROR, KO_TP_RTCP_EVENT_BYE, 0, 1, true},
        {PJMEDIA_RTCP_BYE_KO_CALL_TERMINATED, KO_TP_RTCP_EVENT_BYE, 0, 1, false},
        {"other", KO_TP_RTCP_EVENT_BYE, 0, 0, false},
        {PJMEDIA_RTCP_BYE_KO_CALL_SETUP_ERROR, 0x2, 0, 0, false},
        {PJMEDIA_RTCP_BYE_KO_CALL_SETUP_ERROR, KO_TP_RTCP_EVENT_BYE, 1, 0, false},
    };
    /* The peer's BYE arrives on its registrar session, which self's
     * stream reads. */
    pjmedia_rtcp_session *sess = with_streams();
    ASSERT_NE(sess, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.reason) + " flags " + std::to_string(c.flags));
        // All cases share one session, and the parser leaves its findings there. Without clearing
        // them an earlier row's BYE would still be seen in the rows that expect none.
        sess->bye_terminated = sess->bye_setup_error = 0;
        pj_uint8_t bye[64];
        // Goes in as the size of the buffer and comes back as the length of the packet, which is
        // what the parser is given below.
        pj_size_t len = sizeof(bye);
        pj_str_t text = pj_str(const_cast<char *>(c.reason));
        ASSERT_EQ(pjmedia_rtcp_build_rtcp_bye(sess, bye, &len, &text), PJ_SUCCESS);
        // Parsing stores the BYE in the session. The event posted later carries only flags, so the
        // handler has to take the reason from the session's state.
        ASSERT_EQ(parse_rtcp_bye(sess, bye, len), PJ_SUCCESS);
        ev_.events.clear();
        // Cleared for every case, as this is the mark that keeps a second report of the same BYE
        // quiet.
        ctx_->rtcp_bye_reported = 0;
        ctx_->call_result = kCallResultConnected;
        ctx_->call_setup_error_type = KO_CALL_SETUP_ERR_NONE;
        ctx_->is_group_call_created_on_server = c.created_on_server;
        const ko_tp_event_rtcp_t rtcp = {c.flags, 0};
        EXPECT_EQ(post(KO_TP_EVENT_AUDIO_RTCP, &rtcp), PJ_SUCCESS);
        // The second post finds the BYE already reported, so the count must stay at c.events and
        // not double.
        EXPECT_EQ(post(KO_TP_EVENT_AUDIO_RTCP, &rtcp), PJ_SUCCESS);
        EXPECT_EQ(count(KO_CALL_EVENT_RTCP_BYE_RECEIVED), c.events);
        EXPECT_EQ(ctx_->rtcp_bye_reported, (pj_uint32_t)c.events);
        EXPECT_EQ(ctx_->call_result,
                  c.setup_error ? kCallResultPeerSetupError : kCallResultConnected);
        EXPECT_EQ(ctx_->call_setup_error_type,
                  c.setup_error ? KO_CALL_SETUP_ERR_PEER_SETUP : KO_CALL_SETUP_ERR_NONE);
    }
}

/* Code 13 hands the receive store's feedback on at most once per
 * interval (the parameter's or the store's, the longer), only with
 * transport feedback on and a store made. */
TEST_F(TransportEventsTest, TransportFeedbackGoesOutOncePerInterval)
{
    // With the feature off the timer event still succeeds, but the stamp stays 0, showing that
    // nothing was sent.
    ctx_->voip_params.send_transport_feedback_interval_ms = 100;
    EXPECT_EQ(post(KO_TP_EVENT_SIGNALING_TIMER), PJ_SUCCESS);
    EXPECT_EQ(ctx_->tf_last_feedback_stamp, 0u);    /* off: no store */

    ctx_->voip_params.enable_transport_feedback = 1;
    // Makes the receive store, which the assertion below confirms; the feature flag has to be set
    // before this call.
    ASSERT_EQ(init_audio_stream_params(ctx_), PJ_SUCCESS);
    ASSERT_NE(ctx_->tfb_rx_store, nullptr);
    ASSERT_NE(with_streams(), nullptr);
    // Leaves the parameter's 100 ms as the only limit for the first steps.
    ctx_->tf_report_interval_ms = 0;
    // The interval must be exceeded, not just reached. After the first send, 100 ms later is too
    // early and 1 ms more, 101 in all, sends again. With a report interval of 200 the longer limit
    // applies: 150 ms is too early, and 51 more, 201 in all, sends.
    struct Step
    {
        pj_uint64_t advance_ms;
        pj_uint32_t report_interval_ms;
        bool sent;
    } const steps[] = {
        {0, 0, true}, {100, 0, false}, {1, 0, true}, {150, 200, false}, {51, 200, true},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.advance_ms);
        // Advances add up across steps, so the time since the last send is the sum of the advances
        // after it.
        rec_.now += st.advance_ms;
        ctx_->tf_report_interval_ms = st.report_interval_ms;
        // A changed stamp is the sign of a send. This works because the clock has moved on between
        // any two sends in the table.
        const pj_uint64_t before = ctx_->tf_last_feedback_stamp;
        EXPECT_EQ(post(KO_TP_EVENT_SIGNALING_TIMER), PJ_SUCCESS);
        EXPECT_EQ(ctx_->tf_last_feedback_stamp != before, st.sent);
    }
}

/* ------------------------------------------------------ incoming media */

TEST_F(TransportEventsTest, TrafficEventsWithoutBridgeAreRefused)
{
    /* Before the bridge there are no tones either. */
    ko_test::release_call_tones(ctx_);
    // Active is the state in which the next test sees a stop counted, so the refusal here cannot
    // be due to the call's state.
    ctx_->call_state = kCallStateCallActive;
    for (int code : {KO_TP_EVENT_RX_TRAFFIC_STOPPED, KO_TP_EVENT_RX_TRAFFIC_STARTED})
        EXPECT_EQ(post(code), -1) << code;
    // The refusal comes before any side effect: no count, no mark of received traffic and no event
    // to the user.
    EXPECT_EQ(ctx_->reconnecting_count, 0);
    EXPECT_EQ(ctx_->rx_traffic_started, 0u);
    EXPECT_TRUE(ev_.events.empty());
}

TEST_F(TransportEventsTest, StoppedTrafficCountsAndPlaysReconnectingUntilItComesBack)
{
    with_bridge();
    ctx_->call_state = kCallStateCallActive;
    // Two stops without a start between them both count and are both reported, while the
    // reconnecting tone simply keeps playing.
    EXPECT_EQ(post(KO_TP_EVENT_RX_TRAFFIC_STOPPED), PJ_SUCCESS);
    EXPECT_EQ(post(KO_TP_EVENT_RX_TRAFFIC_STOPPED), PJ_SUCCESS);
    EXPECT_EQ(ctx_->reconnecting_count, 2);
    EXPECT_TRUE(tone_playback_manager_query_tone(ctx_->tone_manager, KO_TONE_RECONNECTING));
    EXPECT_EQ(count(KO_CALL_EVENT_RX_TRAFFIC_STOPPED), 2);

    EXPECT_EQ(post(KO_TP_EVENT_RX_TRAFFIC_STARTED), PJ_SUCCESS);
    EXPECT_FALSE(tone_playback_manager_query_tone(ctx_->tone_manager, KO_TONE_RECONNECTING));
    EXPECT_EQ(ctx_->rx_traffic_started, 1u);
    EXPECT_EQ(count(KO_CALL_EVENT_RX_TRAFFIC_STARTED), 1);
    // The return of traffic stops the tone but does not reset the counter, which is a running
    // total for the call.
    EXPECT_EQ(ctx_->reconnecting_count, 2);
}

TEST_F(TransportEventsTest, FirstMediaBeforeAcceptNamesTheCalleeDeviceAndStartsMedia)
{
    with_bridge();
    with_relays();
    // Relays, a ready relay connection and a received preaccept, but no accept: the caller is
    // hearing media before the answer's signaling has arrived.
    ctx_->relay_connection_ready = 1;
    ctx_->preaccept_received = 1;
    ko_call_device_t *dev = ko_call_participant_get_device(peer_, 1);
    ASSERT_NE(dev, nullptr);
    // The same SSRC is given to device 1 and to the transport as the first one received. The
    // handler looks it up among the peer's devices, which is why kDevices[1] is expected as the
    // callee's name below.
    dev->audio_ssrcs[0] = kDeviceSsrc;
    ko_test::tp_set_first_rx_ssrc(ctx_->transport_p2p, kDeviceSsrc);
    // Any recognisable time will do; it must come back as first_accept_stamp, since this media
    // stands in for the accept.
    rec_.now = 4321;

    EXPECT_EQ(post(KO_TP_EVENT_RX_TRAFFIC_STARTED), PJ_SUCCESS);
    EXPECT_EQ(ctx_->callee_device_determined, 1u);
    EXPECT_STREQ(ctx_->callee_device_text, kDevices[1]);
    EXPECT_EQ(ctx_->first_accept_stamp, 4321u);
    EXPECT_EQ(ctx_->call_state, kCallStateCallActive);
    EXPECT_EQ(ctx_->rx_traffic_started, 1u);
    EXPECT_EQ(count(KO_CALL_EVENT_RX_TRAFFIC_STARTED), 1);
    EXPECT_TRUE(log_.contains("Determine callee device from first RTP"));
}

TEST_F(TransportEventsTest, FirstMediaAfterTheCalleeIsKnownIsOnlyLogged)
{
    with_bridge();
    with_relays();
    ctx_->relay_connection_ready = 1;
    ctx_->preaccept_received = 1;
    // The only difference in setup that matters against the test above. With the callee known, the
    // media neither starts the call nor sets the accept stamp, yet the user still gets the traffic
    // event.
    ctx_->callee_device_determined = 1;
    EXPECT_EQ(post(KO_TP_EVENT_RX_TRAFFIC_STARTED), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Ignoring first RTP traffic because callee has been determined"));
    EXPECT_EQ(ctx_->call_state, kCallStateCalling);
    EXPECT_EQ(ctx_->first_accept_stamp, 0u);
    EXPECT_EQ(count(KO_CALL_EVENT_RX_TRAFFIC_STARTED), 1);
}

TEST_F(TransportEventsTest, FirstMediaWithUnknownSsrcStillStartsTheMedia)
{
    with_bridge();
    with_relays();
    ctx_->relay_connection_ready = 1;
    ctx_->preaccept_received = 1;
    // No device has this SSRC, so the lookup fails. The failure is logged, with the SSRC in
    // hexadecimal, and the callee stays undetermined, but the call still becomes active.
    ko_test::tp_set_first_rx_ssrc(ctx_->transport_p2p, 0x77);
    EXPECT_EQ(post(KO_TP_EVENT_RX_TRAFFIC_STARTED), PJ_SUCCESS);
    EXPECT_EQ(ctx_->callee_device_determined, 0u);
    EXPECT_TRUE(log_.contains("Could not find device with ssrc 77"));
    EXPECT_TRUE(log_.contains("caller_determine_accepted_callee_id_by_ssrc error 70006"));
    EXPECT_EQ(ctx_->call_state, kCallStateCallActive);
}

/* ------------------------------------------------------ relay connection */

TEST_F(TransportEventsTest, RelayConnectionStartsMediaOnceTheAnswerAllows)
{
    // Each side has its own condition: the caller needs a received accept, the callee must have
    // started accepting. When it is not met, the relay is only marked ready and an initial
    // bandwidth probe starts instead of the media.
    struct
    {
        const char *name;
        pj_uint32_t is_caller;
        pj_uint32_t accept_received;
        pj_int32_t accept_started;
        bool active;
    } const cases[] = {
        {"caller, accepted", 1, 1, 0, true},
        {"caller, not accepted", 1, 0, 0, false},
        {"callee, accepting", 0, 0, 1, true},
        {"callee, not accepting", 0, 0, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // State left by the case before is undone first. An already active call or a ready flag
        // still set would make the checks below pass without the event doing anything.
        ctx_->call_state = kCallStateCalling;
        ctx_->is_caller = c.is_caller;
        ctx_->accept_received = c.accept_received;
        ctx_->accept_started = c.accept_started;
        ctx_->relay_connection_ready = 0;
        ev_.events.clear();
        // The transport's counter runs on over all cases, so only the difference made by this
        // event is compared.
        const unsigned probes = steer().initial_bwe_starts;
        EXPECT_EQ(post(KO_TP_EVENT_RELAY_CONNECTED), PJ_SUCCESS);
        EXPECT_EQ(ctx_->relay_connection_ready, 1);
        EXPECT_EQ(count(KO_CALL_EVENT_RELAY_CREATE_SUCCESS), 1);
        EXPECT_EQ(ctx_->call_state == kCallStateCallActive, c.active);
        // Exactly one of the two happens for each event: the media starts, or one more bandwidth
        // probe does.
        EXPECT_EQ(steer().initial_bwe_starts, probes + (c.active ? 0u : 1u));
    }
}

TEST_F(TransportEventsTest, RelayConnectionStampsOnlyTheFirstAndLogsAFamilyMismatch)
{
    // Automatic switching is on and the peer is made IPv6 while relay_af is IPv4, so every relay
    // connection meets the mismatch.
    ctx_->voip_params.ip_auto_switchover = 1;
    ctx_->voip_params.ip_config = 0;
    ASSERT_TRUE(ko_test::tp_set_peer_af(ctx_->transport_p2p, ctx_->peer_jid_text, pj_AF_INET6()));
    rec_.now = 2000;
    EXPECT_EQ(post(KO_TP_EVENT_RELAY_CONNECTED), PJ_SUCCESS);
    rec_.now = 3000;
    EXPECT_EQ(post(KO_TP_EVENT_RELAY_CONNECTED), PJ_SUCCESS);
    // The second connection at 3000 must not move the stamp, though the mismatch is logged again,
    // hence the count of 2.
    EXPECT_EQ(ctx_->relay_connected_stamp, 2000u);
    EXPECT_EQ(log_.count("IP config mismatch detected"), 2u);
    /* ip_config 0 never switches. */
    EXPECT_EQ(ctx_->relay_af, pj_AF_INET());
}

TEST_F(TransportEventsTest, P2pSuccessStampsEveryTimeAndStartsMediaWhenAnswered)
{
    // The caller already has its accept, so the first success can start the media right away.
    ctx_->accept_received = 1;
    rec_.now = 2500;
    EXPECT_EQ(post(KO_TP_EVENT_P2P_SUCCEEDED), PJ_SUCCESS);
    EXPECT_EQ(ctx_->p2p_negotiated_stamp, 2500u);
    EXPECT_EQ(count(KO_CALL_EVENT_P2P_NEGOTIATION_SUCCESS), 1);
    EXPECT_EQ(ctx_->call_state, kCallStateCallActive);
    // Unlike the relay's stamp, this one follows the latest success: 2500 becomes 2600.
    rec_.now = 2600;
    EXPECT_EQ(post(KO_TP_EVENT_P2P_SUCCEEDED), PJ_SUCCESS);
    EXPECT_EQ(ctx_->p2p_negotiated_stamp, 2600u);
    // A failure is reported even after an earlier success.
    EXPECT_EQ(post(KO_TP_EVENT_P2P_FAILED), PJ_SUCCESS);
    EXPECT_EQ(count(KO_CALL_EVENT_P2P_NEGOTIATION_FAILED), 1);
}

/* ------------------------------------------------------ candidates */

TEST_F(TransportEventsTest, ReflexiveCandidateGoesOutOnlyWhenTheAnswerSideAllows)
{
    // The callee may send once it has started accepting. The caller may send at any time, unless
    // it is set to delay peer-to-peer, and then only when the answering device is known.
    struct
    {
        const char *name;
        pj_uint32_t is_caller;
        pj_int32_t accept_started;
        pj_int32_t delay_p2p;
        pj_uint32_t callee_determined;
        bool sent;
    } const cases[] = {
        {"caller", 1, 0, 0, 0, true},
        {"caller delaying p2p", 1, 0, 1, 0, false},
        {"caller delaying p2p, callee known", 1, 0, 1, 1, true},
        {"callee before accepting", 0, 0, 0, 0, false},
        {"callee accepting", 0, 1, 0, 0, true},
    };
    ko_tp_event_cand_t cand = {};
    pj_str_t ip = pj_str(const_cast<char *>("203.0.113.5"));
    ASSERT_EQ(pj_sockaddr_init(pj_AF_INET(), &cand.addr, &ip, 4000), PJ_SUCCESS);
    cand.port_predicting = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        ctx_->is_caller = c.is_caller;
        ctx_->accept_started = c.accept_started;
        ctx_->voip_params.tp.md_params.caller_delay_p2p_until_streaming_start = c.delay_p2p;
        ctx_->callee_device_determined = c.callee_determined;
        (void)post(KO_TP_EVENT_REFLEXIVE_CAND, &cand);
        // Gathering is logged in every case. Only the sending line depends on the side and its
        // state, so the two checks together tell a withheld candidate from an event that never
        // arrived.
        EXPECT_TRUE(log_.contains("Gathered a reflexive candidate address: 203.0.113.5:4000, "
                                  "port predicting enabled"));
        EXPECT_EQ(log_.contains("Sending candidate address to peer"), c.sent);
    }
}

/* ------------------------------------------------------ relay election */

TEST_F(TransportEventsTest, OnlyTheCalleeSendsTheElectedRelay)
{
    // The port and the latency set here must both show up in the callee's log line, "port=3478:
    // 42ms".
    ko_transport_relay_election_t elected = {};
    pj_str_t ip = pj_str(const_cast<char *>("10.0.0.1"));
    ASSERT_EQ(pj_sockaddr_init(pj_AF_INET(), &elected.addr, &ip, 3478), PJ_SUCCESS);
    elected.latency = 42;
    // On the caller's side the event logs an error and sends nothing, yet still returns
    // PJ_SUCCESS. Only the callee's pass adds a stanza.
    for (pj_uint32_t caller : {1u, 0u}) {
        SCOPED_TRACE(caller ? "caller" : "callee");
        log_.clear();
        ctx_->is_caller = caller;
        // The record of sent stanzas is not cleared between passes, so the new size is compared
        // with the one before the event.
        const size_t before = rec_.sent.size();
        EXPECT_EQ(post(KO_TP_EVENT_RELAY_ELECTED, &elected), PJ_SUCCESS);
        EXPECT_TRUE(log_.contains("transport_p2p_cb: to send relay election info"));
        EXPECT_EQ(log_.contains("Error: relay election msg from transport p2p (caller)"),
                  caller != 0);
        EXPECT_EQ(log_.contains("Sending relay election port=3478: 42ms"), caller == 0);
        EXPECT_EQ(rec_.sent.size(), before + (caller ? 0u : 1u));
    }
}

/* ------------------------------------------------------ peer bandwidth */

TEST_F(TransportEventsTest, PeerInitialBandwidthNeedsTheOwningDeviceOfAOneToOneCall)
{
    // The status tells how far the handler got. PJ_EIGNORED means that the owner was found and the
    // value reached the transport, which has no one-side estimator here; PJ_SUCCESS means that the
    // handler stopped earlier, for lack of an owner or because of the mode or call type.
    struct
    {
        const char *name;
        pj_int32_t one_side;
        pj_uint32_t group;
        pj_uint32_t ssrc;
        pj_status_t status;
    } const cases[] = {
        {"owner found, no one-side estimator", 1, 0, kDeviceSsrc, PJ_EIGNORED},
        {"video SSRC of the owner", 1, 0, kDeviceSsrc + 1, PJ_EIGNORED},
        {"no owner", 1, 0, 0x99, PJ_SUCCESS},
        {"one-side mode off", 0, 0, kDeviceSsrc, PJ_SUCCESS},
        {"group call", 1, 1, kDeviceSsrc, PJ_SUCCESS},
    };
    // Placed away from the first slots, so the owner is found only if the search goes through the
    // audio and video arrays beyond index 0.
    peer_->active_device.audio_ssrcs[1] = kDeviceSsrc;
    peer_->active_device.video_ssrcs[1][2] = kDeviceSsrc + 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ctx_->voip_params.init_bwe.enable_one_side_mode = c.one_side;
        ctx_->is_group_call = c.group;
        const ko_tp_event_initial_bw_t bw = {c.ssrc, 30, 40};
        EXPECT_EQ(post(KO_TP_EVENT_PEER_INITIAL_BW, &bw), c.status);
    }
}

/* ------------------------------------------------------ periodic work */

TEST_F(TransportEventsTest, ConnectingToneWaitsForItsDelayAfterTheAnswer)
{
    // elapsed counts from the answer at 10000 and the delay is 3000. The delay must be exceeded:
    // at 3000 there is silence, at 3001 the tone plays. Without an answer, or once media has come,
    // even 9000 is not enough.
    struct
    {
        const char *name;
        pj_uint32_t is_caller;
        pj_uint32_t accept_received;
        pj_int32_t accept_started;
        pj_uint32_t rx_started;
        pj_uint64_t elapsed;
        bool tone;
    } const cases[] = {
        {"caller at the delay", 1, 1, 0, 0, 3000, false},
        {"caller past the delay", 1, 1, 0, 0, 3001, true},
        {"caller without accept", 1, 0, 0, 0, 9000, false},
        {"callee past the delay", 0, 0, 1, 0, 3001, true},
        {"callee not accepting", 0, 0, 0, 0, 9000, false},
        {"media already came", 1, 1, 0, 1, 9000, false},
    };
    ctx_->voip_params.initial_connecting_sound_delay = 3000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // The tone of the case before is stopped under the stream mutex, which is released again
        // before the event because events are posted with no call mutex held.
        ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
        ASSERT_EQ(tone_playback_manager_stop_tone(ctx_->tone_manager, KO_TONE_CONNECTING),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
        ctx_->is_caller = c.is_caller;
        ctx_->accept_received = c.accept_received;
        ctx_->accept_started = c.accept_started;
        ctx_->rx_traffic_started = c.rx_started;
        // The caller counts from the first accept, the callee from the user's own accept; the
        // other stamp is left 0. Reading the wrong one would make 3000 ms look like 13000 and play
        // the tone too early.
        ctx_->first_accept_stamp = c.is_caller ? 10000 : 0;
        ctx_->accept_by_user_stamp = c.is_caller ? 0 : 10000;
        rec_.now = 10000 + c.elapsed;
        EXPECT_EQ(post(KO_TP_EVENT_PERIODIC_TICK), PJ_SUCCESS);
        EXPECT_EQ(tone_playback_manager_query_tone(ctx_->tone_manager, KO_TONE_CONNECTING) != 0,
                  c.tone);
        EXPECT_EQ(log_.contains("play connecting sound at call start"), c.tone);
    }
}

/* ------------------------------------------------ alternative network test */

TEST_F(TransportEventsTest, AlternativeNetworkResultsCountAndSetTheTransport)
{
    // Among the rows with result 1 the reason of the last switch picks the counter. counter is a
    // pointer to a member of the context, and null marks the bind failure row, where none of the
    // five may change.
    struct
    {
        const char *name;
        pj_uint32_t result;
        pj_uint32_t reason;
        pj_uint32_t ctx_t::*counter;
        bool use_alt;       /* the transport's flag as the result leaves it */
    } const cases[] = {
        {"false positive", 0, 0, &ctx_t::weak_wifi_switch_to_non_def_net_false_positive, true},
        {"periodic check", 1, 1,
         &ctx_t::weak_wifi_switch_to_def_net_success_by_periodical_check, false},
        {"bad quality", 1, 2, &ctx_t::weak_wifi_switch_to_non_def_net_success, false},
        {"test after good", 1, 3, &ctx_t::weak_wifi_switch_to_def_net_success, true},
        {"bind failure", 1, 4, nullptr, true},
        {"good default", 3, 0, &ctx_t::switch_to_def_triggered_by_good_def_net, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // All five are reset, since the total below must show this case's result alone.
        ctx_->weak_wifi_switch_to_non_def_net_false_positive = 0;
        ctx_->weak_wifi_switch_to_def_net_success_by_periodical_check = 0;
        ctx_->weak_wifi_switch_to_non_def_net_success = 0;
        ctx_->weak_wifi_switch_to_def_net_success = 0;
        ctx_->switch_to_def_triggered_by_good_def_net = 0;
        ctx_->alt_net.last_switch_reason = c.reason;
        // The alternative network starts out in use for every case, so a false afterwards was
        // caused by the result itself.
        ASSERT_EQ(ko_transport_alt_set_use_alt(ctx_->transport_p2p, PJ_TRUE), PJ_SUCCESS);
        ASSERT_EQ(ko_transport_alt_set_test_state(ctx_->transport_p2p, 1), PJ_SUCCESS);
        EXPECT_EQ(post(KO_TP_EVENT_ALT_NET_TEST_DONE, &c.result), PJ_SUCCESS);
        // The sum shows that no other counter moved along with the expected one; checking that one
        // alone would miss this.
        const pj_uint32_t total = ctx_->weak_wifi_switch_to_non_def_net_false_positive +
                                  ctx_->weak_wifi_switch_to_def_net_success_by_periodical_check +
                                  ctx_->weak_wifi_switch_to_non_def_net_success +
                                  ctx_->weak_wifi_switch_to_def_net_success +
                                  ctx_->switch_to_def_triggered_by_good_def_net;
        EXPECT_EQ(total, c.counter ? 1u : 0u);
        if (c.counter) {
            EXPECT_EQ(ctx_->*c.counter, 1u);
        }
        EXPECT_EQ(alt().use_alt, c.use_alt ? PJ_TRUE : PJ_FALSE);
        // A false positive also moves the test state, from the 1 set above to 3.
        if (c.result == 0) {
            EXPECT_EQ(alt().test_state, 3);
        }
    }
}

/* ------------------------------------------------ initial bandwidth */

TEST_F(TransportEventsTest, InitialBitratesAreIgnoredWhenNotUsable)
{
    // The same bitrate goes to both callbacks. It is used only if it is positive and the call is
    // not ending; the posts succeed in either case, so the log is what tells the rows apart.
    struct
    {
        const char *name;
        int bitrate;
        pj_uint32_t ending;
        bool used;
    } const cases[] = {
        {"usable", 300000, 0, true},
        {"zero", 0, 0, false},
        {"negative", -5, 0, false},
        {"call ending", 300000, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        ctx_->call_ending = c.ending;
        EXPECT_EQ(ko_transport_p2p_post_init_bwe(ctx_->transport_p2p, nullptr, c.bitrate),
                  PJ_SUCCESS);
        EXPECT_EQ(ko_transport_p2p_post_one_side_init_bwe(ctx_->transport_p2p, nullptr,
                                                          c.bitrate),
                  PJ_SUCCESS);
        EXPECT_EQ(log_.contains("init_bwe_cb: initial bitrate"), c.used);
        EXPECT_EQ(log_.contains("ko_one_side_init_bwe_cb2: initial bitrate"), c.used);
        /* The one-side callback reports every usable bitrate, ending or not. */
        EXPECT_EQ(log_.contains("ko_one_side_init_bwe_cb2 call_ending:" +
                                std::to_string(c.ending)),
                  c.bitrate > 0);
    }
    // The last row left the ending flag set, so it is cleared again.
    ctx_->call_ending = 0;
    // With a null user pointer there is no call to look at and nothing to compare afterwards; the
    // test is that both callbacks return.
    init_bwe_cb(nullptr, 300000, nullptr);
    ko_one_side_init_bwe_cb2(nullptr, 300000, nullptr);
}

/* ------------------------------------------------ delayed group offers */

class DelayedOfferTest : public SetupSendTest
{};

TEST_F(DelayedOfferTest, OfferGoesAtItsDeadlineOnce)
{
    // An active group call with a delay set, so an offer is held back with a deadline instead of
    // going out at once.
    ctx_->is_group_call = 1;
    ctx_->call_state = kCallStateCallActive;
    ctx_->voip_params.call_offer_delay = 3000;
    ko_call_participant_jid *connected = pjid(333, {{0, 0}});
    ASSERT_NE(add_peer(connected, kParticipantStateConnected), nullptr);
    ko_call_participant_jid *target = pjid(222, {{0, 0}});
    ko_call_participant_t *peer = add_peer(target, kParticipantStateOutgoing);
    ASSERT_NE(peer, nullptr);
    peer->info.is_invited_by_self = 1;
    // Returns success although nothing has been sent: it has only set the peer's deadline, as the
    // next checks show.
    ASSERT_EQ(make_and_send_offer(ctx_, &target, 1, PJ_FALSE), PJ_SUCCESS);
    ASSERT_EQ(peer->offer_deadline, 8000u);

    // One millisecond before the deadline nothing may leave. This direct call runs with the stream
    // mutex still held, as the fixture left it.
    EXPECT_EQ(resend_offers_past_deadline(ctx_, 7999), PJ_SUCCESS);
    EXPECT_TRUE(cap_.stanzas.empty());

    /* The signaling timer, on the transport's thread. */
    ASSERT_EQ(ko_test::make_p2p_transport(&ctx_->transport_p2p), PJ_SUCCESS);
    // Only the event callback is needed for the timer, so both bandwidth slots stay empty.
    ko_transport_p2p_cbs_t cbs = {&transport_p2p_cb, nullptr, nullptr};
    ASSERT_EQ(ko_transport_p2p_set_callbacks(ctx_->transport_p2p, &cbs, ctx_), PJ_SUCCESS);
    // The transport's thread reports events without holding a call mutex, so it is released around
    // the post and taken back before the captured stanzas are read.
    ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
    // Exactly the deadline, at which the offer must go out: 7999 was too early, 8000 is due.
    g_now = 8000;
    EXPECT_EQ(ko_transport_p2p_post_event(ctx_->transport_p2p, KO_TP_EVENT_SIGNALING_TIMER,
                                          nullptr),
              PJ_SUCCESS);
    ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
    ASSERT_EQ(cap_.stanzas.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the stanza itself is printed if it fails.
    EXPECT_EQ(cap_.stanzas[0].tree.rfind("<offer ", 0), 0u) << cap_.stanzas[0].tree;
    // The cleared deadline is what makes the offer go out once: the later pass at 9000 finds
    // nothing due and the stanza count stays at 1.
    EXPECT_EQ(peer->offer_deadline, 0u);
    EXPECT_EQ(ctx_->offer_sent_stamp, 8000u);
    EXPECT_EQ(std::count(cap_.events.begin(), cap_.events.end(), KO_CALL_EVENT_OFFER_SENT), 1);

    EXPECT_EQ(resend_offers_past_deadline(ctx_, 9000), PJ_SUCCESS);
    EXPECT_EQ(cap_.stanzas.size(), 1u);
    (void)ko_transport_p2p_destroy(ctx_->transport_p2p);
    // This test made the transport itself, so it destroys it and leaves no dangling pointer in the
    // context.
    ctx_->transport_p2p = nullptr;
}

} // namespace
