/* The relay latency exchange and election of the call transport, on a
 * transport made on an endpoint with relays and peers written straight
 * into its configuration and a scripted clock. Events are read from the
 * transport's queue; no worker runs. */
#include "ko_transport_p2p_int.h"

#include <ko_test.h>

#include <pj/errno.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The scripted time of one side. No helper advances it, so both values stay at their start until a
// test writes them, and a latency computed from wall is an exact difference rather than elapsed
// time.
struct ClockState
{
    pj_uint64_t mono = 10000000;
    pj_uint64_t wall = 1700000000000ull;
};

pj_uint64_t mono_ms(void *user) { return static_cast<ClockState *>(user)->mono; }
pj_uint64_t wall_ms(void *user) { return static_cast<ClockState *>(user)->wall; }

pj_sockaddr v4(int last, pj_uint16_t port)
{
    pj_sockaddr a;
    std::string text = "10.0.0." + std::to_string(last);
    pj_str_t s = pj_str(const_cast<char *>(text.c_str()));
    EXPECT_EQ(pj_sockaddr_init(pj_AF_INET(), &a, &s, port), PJ_SUCCESS);
    return a;
}

/* Relay i answers at 10.0.0.(i+1), UDP port 3478, TCP port 443. */
pj_sockaddr relay_udp(int i) { return v4(i + 1, 3478); }
pj_sockaddr relay_tcp(int i) { return v4(i + 1, 443); }

// One item taken out of the transport's queue by Side::events(). The payload is a copy, so it
// stays valid after a later event reuses the queue slot.
struct Event
{
    int code;
    std::vector<pj_uint8_t> data;
};

// Codes the transport passed straight to its callback. A received election delivers
// KO_TP_EVENT_RELAY_CONNECTED this way, while an election run through update_best_relays leaves
// the same event in the queue, so tests have to look in the right one of the two places.
struct Direct
{
    std::vector<int> codes;
};

// The user pointer is the Direct of the Side that created the transport. The payload is not kept,
// since the tests compare codes alone.
pj_status_t on_event(int code, const void *, void *user)
{
    static_cast<Direct *>(user)->codes.push_back(code);
    return PJ_SUCCESS;
}

// Takes raw numbers so that tables can also pass values outside the named constants. In the tables
// state 0 holds nothing, 1 is unreachable and 2 is measured; kind 1 is a round trip and kind 0 a
// one-way value.
ko_tp_latency_entry_t entry(int state, int kind, pj_int32_t latency,
                            pj_uint8_t priority = KO_TP_PRIORITY_UNKNOWN)
{
    ko_tp_latency_entry_t e;
    e.state = state;
    e.kind = kind;
    e.latency = latency;
    e.priority = priority;
    return e;
}

// An empty entry is told by its state alone. The zero latency beside it is not a measurement, so
// tests compare the state with KO_TP_LAT_NONE instead of looking for a zero.
const ko_tp_latency_entry_t kNone = {KO_TP_LAT_NONE, 0, 0, KO_TP_PRIORITY_UNKNOWN};

/* One transport with its endpoint's share and its own clock. */
struct Side
{
    ClockState clock;
    Direct direct;
    // The handle taken by the ko_transport_p2p_* calls; t is the internal structure behind it,
    // through which tests write the configuration and read the outcome. Both are null before
    // create() and after destroy().
    pjmedia_transport *tp = nullptr;
    transport_p2p *t = nullptr;

    // The addresses of direct and clock are handed to the transport, so a Side must stay in place
    // and outlive it. The clock goes in right after creation, before any latency is fed, so that
    // send and receive times come from the same script.
    void create(pjmedia_endpt *endpt, bool callee)
    {
        ko_transport_p2p_cbs_t cbs;
        std::memset(&cbs, 0, sizeof(cbs));
        cbs.on_event = &on_event;
        ASSERT_EQ(ko_transport_p2p_create(endpt, &cbs, nullptr, &direct, 0, 0, nullptr,
                                          callee ? PJ_TRUE : PJ_FALSE, 0, nullptr, &tp),
                  PJ_SUCCESS);
        t = ko_tp_from(tp);
        ASSERT_NE(t, nullptr);
        ko_tp_clock_t c = {&mono_ms, &wall_ms, &clock};
        ASSERT_EQ(ko_tp_set_clock(t, &c, PJ_TRUE), PJ_SUCCESS);
    }
    void destroy()
    {
        // The null check makes destroy() repeatable. TearDown calls it on both sides although most
        // tests create only a_, and the two-transport test has already destroyed both by then.
        if (tp) {
            EXPECT_EQ(ko_transport_p2p_destroy(tp), PJ_SUCCESS);
        }
        tp = nullptr;
        t = nullptr;
    }

    transport_p2p_config &cfg() { return t->cfg; }

    /* n relays with both protocols, heard from just now (not stale). */
    void relays(unsigned n)
    {
        // Writes the relays in place and empties their latency tables, so that a loop can call it
        // once per case. Fields not written here keep their values: latency_sent, mark and
        // external of a relay, and bound of its connection, have to be reset by the test where
        // they matter.
        for (unsigned i = 0; i < n; ++i) {
            relay_info_t *r = &t->cfg.relays[i];
            r->id = i + 1;
            r->slots[KO_TP_SLOT_UDP_FIRST].addr = relay_udp((int)i);
            r->slots[KO_TP_SLOT_UDP_FIRST].set = 1;
            r->slots[KO_TP_SLOT_TCP_FIRST].addr = relay_tcp((int)i);
            r->slots[KO_TP_SLOT_TCP_FIRST].set = 1;
            for (auto &pp : r->peer_lat)
                for (auto &e : pp)
                    e = kNone;
            for (auto &e : r->own_lat)
                e = kNone;
            // conns and cfg.relays run in parallel: connection i serves relay i. bound is left
            // alone here, so a test that needs a bound relay sets it itself.
            t->conns[i].relay = r;
            t->conns[i].last_rx_ms = clock.mono;
        }
        t->cfg.relay_count = n;
    }
    void peers(std::initializer_list<const char *> ids)
    {
        unsigned i = 0;
        for (const char *id : ids) {
            peer_info_t *p = &t->cfg.peers[i++];
            // Clearing the whole record drops round, has_round, connected, paused and abs_rtt of
            // an earlier case. It also supplies the terminating zero for the strncpy below, which
            // copies at most one byte less than the field holds.
            std::memset(p, 0, sizeof(*p));
            std::strncpy(p->device_id, id, sizeof(p->device_id) - 1);
            // No receive relay yet. The zero left by the memset would name relay 0.
            p->best_rx_relay = -1;
            p->net_medium = 3;
        }
        t->cfg.peer_count = i;
    }

    std::vector<Event> events()
    {
        // Empties the queue: it is a ring of KO_TP_EVENT_QUEUE slots, and equal read and write
        // positions mean empty. A second call returns just what was posted since the first, which
        // is how tests show that a step posted nothing.
        std::vector<Event> out;
        while (t->cbq_read != t->cbq_write) {
            const cbq_item_t &it = t->cbq[t->cbq_read];
            out.push_back({it.code, std::vector<pj_uint8_t>(it.payload, it.payload + it.len)});
            t->cbq_read = (t->cbq_read + 1) % KO_TP_EVENT_QUEUE;
        }
        return out;
    }
    std::vector<Event> events_of(int code)
    {
        // Drains the whole queue and drops the events with other codes. To check two kinds of
        // event from the same step, call events() once and look through its result.
        std::vector<Event> out;
        for (auto &e : events())
            if (e.code == code)
                out.push_back(e);
        return out;
    }

    pj_status_t elect()
    {
        // update_best_relays returns PJ_EBUG and records an anomaly when the caller does not hold
        // rapi_mutex, so tests run the election through this wrapper.
        ko_mutex_lock(t->rapi_mutex);
        pj_status_t s = update_best_relays(t);
        ko_mutex_unlock(t->rapi_mutex);
        return s;
    }

    /* An allocate response from relay r over proto measuring latency ms,
     * answering the request kept in the ring with tid byte tag. */
    void own_sample(int r, int proto, pj_int32_t latency, pj_uint8_t tag = 1,
                    pj_bool_t has_prio = PJ_FALSE, pj_uint8_t prio = 0)
    {
        // Sets up the request that the response answers. With ring[0] sent at clock.wall and the
        // response received at clock.wall + latency, a round trip source measures exactly latency.
        // Each call overwrites slot 0, so just the latest request can be matched.
        ko_tp_bind_rec_t *b = &t->conns[r].bind[proto];
        std::memset(b->ring[0].tid, tag, STUN_TID_LEN);
        b->ring[0].wall_ms = clock.wall;
        b->ring_count = 1;
        b->ring_next = 1;
        b->last_req_wall_ms = clock.wall;
        // Bound both for this protocol and for the connection as a whole; the election in protocol
        // 0 counts the own side on bound relays only.
        b->bound = 1;
        t->conns[r].bound = 1;
        pj_uint8_t tid[STUN_TID_LEN];
        std::memset(tid, tag, sizeof(tid));
        ko_mutex_lock(t->rapi_mutex);
        // The server timestamp is passed as 0, so the sample makes sense with time source 1 or 2,
        // which use the receive time. Sources 0 and 3 would subtract the send time from that zero.
        ko_tp_own_latency_from_alloc(t, r, proto, tid, 0, has_prio, prio,
                                     clock.wall + (pj_uint64_t)latency);
        ko_mutex_unlock(t->rapi_mutex);
    }
};

const bool kCaller = false, kCallee = true;

class ElectionTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        // The base class goes first, because the endpoint is created on the factory of cp_, which
        // comes from it.
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_endpt_create(&cp_.factory, nullptr, 0, &endpt_), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // Teardown runs in the reverse order of creation: transports, then the endpoint they were
        // made on, then the base class with the factory under the endpoint.
        a_.destroy();
        b_.destroy();
        if (endpt_) {
            EXPECT_EQ(pjmedia_endpt_destroy(endpt_), PJ_SUCCESS);
        }
        EngineTest::TearDown();
    }
    /* The callee unless told: in one-to-one calls it is the side that
     * elects from the caller's latencies. */
    void make(bool callee = kCallee) { a_.create(endpt_, callee); }

    pjmedia_endpt *endpt_ = nullptr;
    Side a_, b_;
};

// Reads a queued payload back as its structure. A payload of the wrong size fails the test but
// still yields a value: the copy is bounded by the smaller size and the rest stays zero, so
// nothing is read past the payload.
ko_tp_event_relay_latency_t as_latency_event(const Event &e)
{
    ko_tp_event_relay_latency_t ev;
    std::memset(&ev, 0, sizeof(ev));
    EXPECT_EQ(e.data.size(), sizeof(ev));
    std::memcpy(&ev, e.data.data(), e.data.size() < sizeof(ev) ? e.data.size() : sizeof(ev));
    return ev;
}

ko_transport_relay_election_t as_election_event(const Event &e)
{
    ko_transport_relay_election_t ev;
    std::memset(&ev, 0, sizeof(ev));
    EXPECT_EQ(e.data.size(), sizeof(ev));
    std::memcpy(&ev, e.data.data(), e.data.size() < sizeof(ev) ? e.data.size() : sizeof(ev));
    return ev;
}

// A latency as it stands in a peer's message. It is stored as given, so the caller adds the round
// bits or the offset itself, for example (5 << 25) | 50 for 50 ms in round 5.
ko_tp_latency_record_t record(const pj_sockaddr &addr, pj_uint32_t latency,
                              pj_uint8_t priority = 128)
{
    ko_tp_latency_record_t r;
    std::memset(&r, 0, sizeof(r));
    r.addr = addr;
    r.latency = latency;
    r.priority = priority;
    return r;
}

/* --------------------------------------------------------------- encoding */

TEST_F(ElectionTest, OwnLatencyEncodesPerProtocolAndTimeSource)
{
    make();
    // Protocol 1 packs the round from bit 25 up and the latency in the low 24 bits: round 5 is
    // 0x0A000000, and 150 ms adds 0x96. A state other than measured sends 0x7FFFFF, so a real
    // 0x7FFFFF is sent as 0x7FFFFE. Protocol 0 with source 1 or 2 adds 0x28000000 and clamps to
    // 0x20000000..0x2FFFFFFF: -100000 gives 0x27FE7960, while 0x10000000 would give 0x38000000 and
    // is cut.
    struct Case
    {
        int proto, source, round;
        ko_tp_latency_entry_t own;
        pj_uint32_t expected;
        bool adjusted_logged;
    } cases[] = {
        /* protocol 1: round in bits 25..30, bit 24 = not a round trip */
        {1, 1, 5, entry(2, 1, 150), 0x0A000096u, false},
        {1, 1, 5, entry(2, 0, 150), 0x0B000096u, false},
        {1, 1, 63, entry(2, 1, -1), 0x7EFFFFFFu, false},
        {1, 1, 1, entry(2, 1, 0x7FFFFF), 0x027FFFFEu, false},   /* never reads unreachable */
        {1, 1, 0, entry(2, 1, 0x1234567), 0x00234567u, false},  /* 24 bits kept */
        {1, 1, 2, entry(1, 1, 80), 0x047FFFFFu, false},
        {1, 1, 2, entry(0, 0, 80), 0x057FFFFFu, false},
        {1, 1, 2, entry(1, 2, 80), 0x057FFFFFu, false},
        /* protocol 0, round trip sources: offset form, clamped */
        {0, 1, 9, entry(2, 1, 100), 0x28000064u, true},
        {0, 2, 9, entry(2, 1, -100000), 0x27FE7960u, true},
        {0, 1, 9, entry(2, 1, 0x10000000), 0x2FFFFFFFu, true},
        {0, 2, 9, entry(2, 1, -0x10000000), 0x20000000u, true},
        /* protocol 0, other sources: unchanged */
        {0, 0, 9, entry(2, 0, 100), 100u, false},
        {0, 3, 9, entry(2, 0, -5), 0xFFFFFFFBu, false},
        {0, 4, 9, entry(2, 0, 0x30000000), 0x30000000u, false},
        /* an unknown protocol encodes as 0, sources 0 and 3 clamped */
        {7, 0, 9, entry(2, 0, 0x30000000), 0x1FFFFFFFu, true},
        {7, 3, 9, entry(2, 0, 5), 5u, false},
        {7, 1, 9, entry(2, 1, 100), 0x28000064u, true},
        {7, 4, 9, entry(2, 0, 0x30000000), 0x30000000u, false},
    };
    for (const Case &c : cases) {
        a_.cfg().re.timestamp_source = c.source;
        a_.cfg().round = (pj_uint8_t)c.round;
        // The log is cleared for each case, so that the two log checks below see the lines of this
        // encoding and none from an earlier row.
        log_.clear();
        EXPECT_EQ(ko_tp_encode_latency(&a_.cfg(), c.proto, &c.own), c.expected)
            << "proto " << c.proto << " source " << c.source << " latency " << c.own.latency;
        EXPECT_EQ(log_.contains("Peer latency was adjusted before sending"), c.adjusted_logged)
            << "proto " << c.proto << " latency " << c.own.latency;
        EXPECT_EQ(log_.contains("Unknown relay election proto 7"), c.proto == 7);
    }
}

// The comparison goes by state first. Unreachable beats both nothing and a measurement, a
// measurement beats nothing but never unreachable, and two measurements are compared by latency,
// where an equal value is not better. So within a round an unreachable report sticks until
// something clears the entry.
TEST_F(ElectionTest, BetterThanLetsUnreachableReplaceAMeasurementButNotTheReverse)
{
    make();
    struct Case
    {
        ko_tp_latency_entry_t n, o;
        bool better;
    } cases[] = {
        {entry(0, 1, 1), entry(0, 1, 9), false},    /* nothing never wins */
        {entry(0, 1, 1), entry(2, 1, 9), false},
        {entry(1, 1, 0), entry(0, 1, 0), true},
        {entry(1, 1, 0), entry(2, 1, 5), true},
        {entry(1, 1, 0), entry(1, 1, 0), false},
        {entry(2, 1, 50), entry(0, 1, 10), true},
        {entry(2, 1, 5), entry(1, 1, 0), false},
        {entry(2, 1, 9), entry(2, 1, 10), true},
        {entry(2, 1, 10), entry(2, 1, 10), false},
        {entry(2, 1, 11), entry(2, 1, 10), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ko_tp_latency_better(&c.n, &c.o) != 0, c.better)
            << "new " << c.n.state << "/" << c.n.latency << " old " << c.o.state << "/"
            << c.o.latency;
}

/* --------------------------------------------------------------- unpacking */

TEST_F(ElectionTest, ProtocolOneValuesUnpackIntoStateKindLatencyAndRound)
{
    make();
    // The reverse of the protocol 1 encoding. 0x0A000096 splits into round 5 (bits 25 to 30), bit
    // 24 clear for a round trip, and 0x96 = 150 ms. The low 24 bits are signed, so 0xFFFFFF is -1,
    // while 0x7FFFFF is the unreachable mark. The priority passed in is 40; it is stored when
    // use_relay_priority is set, otherwise 128 takes its place.
    struct Case
    {
        pj_uint32_t value;
        int use_prio;
        int state, kind;
        pj_int32_t latency;
        pj_uint8_t priority;
        int round;
    } cases[] = {
        {0x0A000096u, 0, 2, 1, 150, 128, 5},
        {0x0B000096u, 1, 2, 0, 150, 40, 5},
        {0x7EFFFFFFu, 0, 2, 1, -1, 128, 63},
        {0x0A800000u, 0, 2, 1, -0x800000, 128, 5},  /* bit 23 is the sign */
        {0x047FFFFFu, 1, 1, 1, 0x7FFFFF, 40, 2},
        {0x057FFFFFu, 0, 1, 0, 0x7FFFFF, 128, 2},
        {0x80000064u, 0, 2, 1, 100, 128, 0},        /* bit 31 is no part of the round */
    };
    for (const Case &c : cases) {
        // Fresh relays and peers for each row. With a round kept from the row before, the next
        // value could count as older or as not better, and would not be applied.
        a_.relays(2);
        a_.peers({"b@x"});
        a_.cfg().re.proto = 1;
        a_.cfg().re.use_relay_priority = c.use_prio;
        EXPECT_EQ(unpack_and_apply_relay_latency(&a_.cfg(), 1, 0, c.value, 40, 0), 1);
        const ko_tp_latency_entry_t &e = a_.cfg().relays[1].peer_lat[0][0];
        SCOPED_TRACE(testing::Message() << std::hex << c.value);
        EXPECT_EQ(e.state, c.state);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.latency, c.latency);
        EXPECT_EQ(e.priority, c.priority);
        EXPECT_EQ(a_.cfg().peers[0].round, c.round);
        EXPECT_TRUE(a_.cfg().peers[0].has_round);
    }
}

// A report is judged by its round first. The distance from the current round is taken modulo 64: 1
// to 32 is newer and replaces the entry whatever its latency, 33 to 63 is older and is ignored,
// and 0 falls back to the better-than comparison. From round 60 to round 16 the distance is 20, so
// 16 is newer; from 10 to 50 it is 40, so 50 is older.
TEST_F(ElectionTest, RoundsDecideWhetherAPeerReportIsApplied)
{
    make();
    // Packs a round trip in protocol 1 form: bit 24 stays clear, and a latency of 0x7FFFFF makes
    // the report unreachable.
    auto v = [](int round, pj_uint32_t lat) { return ((pj_uint32_t)round << 25) | lat; };
    struct Step
    {
        int relay;
        pj_uint32_t value;
        int changed;
        int state_after;          /* of that relay's entry */
        pj_int32_t latency_after;
        const char *log;
    };
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"unreachable holds for its round, the next round replaces it",
         {{0, v(10, 0x7FFFFF), 1, 1, 0x7FFFFF, "Updated (new round)"},
          {0, v(10, 80), 0, 1, 0x7FFFFF, "Ignored higher latency from 'b@x' for relay 0"},
          {0, v(11, 90), 1, 2, 90, "Updated (new round)"}}},
        {"within a round only a lower latency is applied",
         {{0, v(10, 80), 1, 2, 80, nullptr},
          {0, v(10, 90), 0, 2, 80, "Ignored higher latency"},
          {0, v(10, 70), 1, 2, 70, "Updated priority 128 and UDP latency from 'b@x' for relay 0: "
                                   "70ms, server 0, reachable 1, round 10"},
          {0, v(10, 0x7FFFFF), 1, 1, 0x7FFFFF, nullptr}}},
        {"a round 40 ahead modulo 64 counts as older",
         {{0, v(10, 80), 1, 2, 80, nullptr},
          {0, v(50, 20), 0, 2, 80, "Ignored latency from 'b@x' for relay 0: 20ms, server 0, "
                                   "reachable 1, cur round 10, rcvd round 50"}}},
        {"a round 20 ahead starts a new round, also across the wrap",
         {{0, v(60, 80), 1, 2, 80, nullptr},
          {0, v(16, 95), 1, 2, 95, "cur round 60, rcvd round 16"}}},
        {"a round 32 ahead is still newer, 33 is older",
         {{0, v(0, 80), 1, 2, 80, nullptr},
          {0, v(33, 70), 0, 2, 80, "rcvd round 33"},
          {0, v(32, 99), 1, 2, 99, "Updated (new round)"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the rounds and entries of the case before, so that the first step of each case
        // meets a peer without a round.
        a_.relays(2);
        a_.peers({"b@x"});
        a_.cfg().re.proto = 1;
        for (const Step &s : c.steps) {
            log_.clear();
            EXPECT_EQ(unpack_and_apply_relay_latency(&a_.cfg(), s.relay, 0, s.value, 7, 0),
                      s.changed)
                << std::hex << s.value;
            const ko_tp_latency_entry_t &e = a_.cfg().relays[s.relay].peer_lat[0][0];
            EXPECT_EQ(e.state, s.state_after) << std::hex << s.value;
            EXPECT_EQ(e.latency, s.latency_after) << std::hex << s.value;
            if (s.log) {
                EXPECT_TRUE(log_.contains(s.log)) << s.log;
            }
        }
    }
}

// A newer round clears what the peer reported before it, so that old and new measurements are
// never added up. The clearing covers one peer and one protocol: the round 5 UDP value on relay 2
// empties this peer's UDP entries on relays 0 and 1, while its TCP entry on relay 1 and the other
// peer's entry stay.
TEST_F(ElectionTest, ANewRoundForgetsThePeersOtherRelaysOnThatProtocolOnly)
{
    make();
    a_.relays(3);
    a_.peers({"b@x", "c@x"});
    a_.cfg().re.proto = 1;
    const pj_uint32_t r4 = 4u << 25, r5 = 5u << 25;
    ASSERT_EQ(unpack_and_apply_relay_latency(&a_.cfg(), 0, 0, r4 | 10, 0, 0), 1);
    ASSERT_EQ(unpack_and_apply_relay_latency(&a_.cfg(), 1, 0, r4 | 20, 0, 0), 1);
    ASSERT_EQ(unpack_and_apply_relay_latency(&a_.cfg(), 1, 0, r4 | 30, 0, 1), 1);
    ASSERT_EQ(unpack_and_apply_relay_latency(&a_.cfg(), 1, 1, r4 | 40, 0, 0), 1);
    ASSERT_EQ(unpack_and_apply_relay_latency(&a_.cfg(), 2, 0, r5 | 50, 0, 0), 1);
    EXPECT_EQ(a_.cfg().relays[2].peer_lat[0][0].state, KO_TP_LAT_MEASURED);
    EXPECT_EQ(a_.cfg().relays[0].peer_lat[0][0].state, KO_TP_LAT_NONE);
    EXPECT_EQ(a_.cfg().relays[1].peer_lat[0][0].state, KO_TP_LAT_NONE);
    EXPECT_EQ(a_.cfg().relays[1].peer_lat[0][1].state, KO_TP_LAT_MEASURED) << "TCP entry kept";
    EXPECT_EQ(a_.cfg().relays[1].peer_lat[1][0].state, KO_TP_LAT_MEASURED) << "other peer kept";
}

// Protocol 0 has no round or state bits to take apart, so the whole 32-bit value becomes the
// latency. 0x28000064 is stored as 671088740 with its offset still in it, and the offset is dealt
// with later, when an election is encoded.
TEST_F(ElectionTest, ProtocolZeroStoresTheValueAsReceivedExceptInAGroupCall)
{
    make();
    a_.relays(1);
    a_.peers({"b@x"});
    a_.cfg().relays[0].peer_lat[0][1] = entry(0, 0, 0, 128);
    EXPECT_EQ(unpack_and_apply_relay_latency(&a_.cfg(), 0, 0, 0x28000064u, 17, 1), 1);
    const ko_tp_latency_entry_t &e = a_.cfg().relays[0].peer_lat[0][1];
    EXPECT_EQ(e.state, KO_TP_LAT_MEASURED);
    EXPECT_EQ(e.kind, 0) << "kind left as it was";
    EXPECT_EQ((pj_uint32_t)e.latency, 0x28000064u);
    EXPECT_EQ(e.priority, 17);
    EXPECT_TRUE(log_.contains("Peer relay latency for relay idx 0: 671088740ms"));
    EXPECT_EQ(a_.cfg().re.proto, 0);

    /* In a group call the value is read as protocol 1, and stays so. */
    a_.cfg().relay_tid = 4;
    EXPECT_EQ(unpack_and_apply_relay_latency(&a_.cfg(), 0, 0, (3u << 25) | 77, 17, 0), 1);
    EXPECT_TRUE(
        log_.contains("unpack_and_apply_relay_latency: proto is not latencies in a group call"));
    EXPECT_EQ(a_.cfg().re.proto, 1);
    EXPECT_EQ(a_.cfg().relays[0].peer_lat[0][0].latency, 77);
    EXPECT_EQ(a_.cfg().peers[0].round, 3);
}

/* --------------------------------------------------- applying a message */

TEST_F(ElectionTest, ApplyingRecordsNeedsAKnownPeerAndSkipsUnknownRelays)
{
    make();
    a_.relays(2);
    a_.peers({"b@x"});
    a_.cfg().re.proto = 1;
    a_.cfg().relays[1].external = 1;
    const pj_uint32_t r1 = 1u << 25;
    // One record of each sort: an address that belongs to no relay, relay 1 by its TCP address,
    // and relay 0 by its UDP address with the unreachable mark. The address picks both the relay
    // and the protocol slot. The unknown one is skipped with a log line, and the two after it are
    // still applied.
    ko_tp_latency_record_t recs[3] = {record(v4(99, 1), r1 | 5), record(relay_tcp(1), r1 | 60),
                                      record(relay_udp(0), r1 | 0x7FFFFF)};
    // The peer is looked up before any record is looked at, so an unknown sender leaves the tables
    // untouched.
    EXPECT_EQ(apply_relay_latencies(&a_.cfg(), "nobody@x", recs, 3), PJ_ENOTFOUND);
    EXPECT_TRUE(log_.contains("apply_relay_latencies: Peer nobody@x not found"));
    EXPECT_EQ(a_.cfg().relays[1].peer_lat[0][1].state, KO_TP_LAT_NONE);

    EXPECT_EQ(apply_relay_latencies(&a_.cfg(), "b@x", recs, 3), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("apply_relay_latencies: unknown relay latency at idx 0"));
    EXPECT_EQ(a_.cfg().relays[1].peer_lat[0][1].latency, 60) << "matched by its TCP address";
    EXPECT_EQ(a_.cfg().relays[1].peer_lat[0][0].state, KO_TP_LAT_NONE);
    EXPECT_EQ(a_.cfg().relays[0].peer_lat[0][0].state, KO_TP_LAT_UNREACHABLE);
    EXPECT_EQ(a_.cfg().peers[0].af, pj_AF_INET());
    // Relay 1 was marked external above. A peer's latency for such a relay turns allow_external
    // on.
    EXPECT_TRUE(a_.cfg().allow_external);
    EXPECT_TRUE(log_.contains("Receive peer latency from external relay"));
}

// A message is compared with the transaction id of the relay information at hand, here 5. A lower
// id is rejected and a higher one is stashed until its relays arrive. The stash holds a single
// transaction id: 8 throws out the two messages of 7, and 6 is dropped after 7. A dropped future
// message still returns PJ_SUCCESS, unlike the rejected id 4.
TEST_F(ElectionTest, MessagesAheadOfTheRelayInformationAreStashed)
{
    make();
    a_.relays(2);
    a_.peers({"b@x"});
    a_.cfg().relay_tid = 5;
    transport_p2p_config &cfg = a_.cfg();
    ko_tp_latency_record_t rec = record(relay_udp(0), 100);

    EXPECT_EQ(set_remote_relay_latencies(a_.t, "b@x", 4, &rec, 1), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("set_remote_relay_latencies: rejecting msg with transaction_id 4 < 5"));

    struct Step
    {
        pj_int32_t tid;
        unsigned count_after;
        pj_int32_t stash_tid_after;
        const char *log;
    } steps[] = {
        {7, 1, 7, "stashed msg with transaction_id 7 > 5, count 1"},
        {7, 2, 7, "stashed msg with transaction_id 7 > 5"},
        {6, 2, 7, "ignoring future msg with transaction_id 6 < 7"},
        {8, 1, 8, "stashed msg with transaction_id 8 > 5"},
    };
    for (const Step &s : steps) {
        log_.clear();
        EXPECT_EQ(set_remote_relay_latencies(a_.t, "b@x", s.tid, &rec, 1), PJ_SUCCESS);
        EXPECT_EQ(cfg.stash_count, s.count_after) << s.tid;
        EXPECT_EQ(cfg.stash_tid, s.stash_tid_after) << s.tid;
        EXPECT_TRUE(log_.contains(s.log)) << s.log;
    }
    EXPECT_EQ(cfg.relays[0].peer_lat[0][0].state, KO_TP_LAT_NONE) << "nothing applied yet";
    EXPECT_TRUE(a_.events().empty());

    /* More records than a message holds are cut to 8. */
    ko_tp_latency_record_t many[12];
    for (auto &r : many)
        r = rec;
    // The stash holds one message of transaction 8 from the last step, so this one lands at index
    // 1.
    EXPECT_EQ(set_remote_relay_latencies(a_.t, "b@x", 8, many, 12), PJ_SUCCESS);
    EXPECT_EQ(cfg.stash[1].count, 8u);
}

// The stash keeps 32 messages. Messages 33 and 34 each push out the oldest, so index 0 ends with
// message 2 (1002) and index 31 with message 33 (1033). Replay goes from index 0 up, and in
// protocol 0 each value overwrites the one before, which leaves 1033.
TEST_F(ElectionTest, TheStashKeepsTheNewest32AndAppliesThemInArrivalOrder)
{
    make();
    a_.relays(2);
    a_.peers({"b@x"});
    transport_p2p_config &cfg = a_.cfg();
    /* One-to-one (transaction ids up to 0). Message i reports latency
     * 1000 + i on relay 0; 34 of them. */
    ASSERT_EQ(cfg.relay_tid, -1);
    for (int i = 0; i < 34; ++i) {
        ko_tp_latency_record_t rec = record(relay_udp(0), 1000 + i);
        ASSERT_EQ(set_remote_relay_latencies(a_.t, "b@x", 0, &rec, 1), PJ_SUCCESS);
    }
    EXPECT_EQ(cfg.stash_count, 32u);
    EXPECT_EQ(log_.count("set_remote_relay_latencies: queue overflow 33 > 32"), 2u);
    EXPECT_EQ(cfg.stash[0].records[0].latency, 1002u) << "the two oldest went";
    EXPECT_EQ(cfg.stash[31].records[0].latency, 1033u);

    /* The own side reaches relay 0, so applying elects it (callee, protocol 0). */
    cfg.relays[0].own_lat[0] = entry(2, 1, 10);
    a_.t->conns[0].bound = 1;
    // Takes the transaction id up to that of the stashed messages, as if their relay information
    // had arrived.
    cfg.relay_tid = 0;
    // The replay needs all of the transport's locks, because it writes the latency tables and then
    // runs an election. Without them it returns PJ_EBUG.
    ko_transport_lock_all(a_.t);
    EXPECT_EQ(ko_tp_apply_stashed_latencies(a_.t), PJ_SUCCESS);
    ko_transport_unlock_all(a_.t);
    EXPECT_EQ(cfg.relays[0].peer_lat[0][0].latency, 1033) << "the last arrival applied last";
    EXPECT_EQ(cfg.elected_relay, 0);
    auto el = a_.events_of(KO_TP_EVENT_RELAY_ELECTED);
    ASSERT_EQ(el.size(), 1u);
    // The own 10 ms plus the peer's last value, 1033.
    EXPECT_EQ(as_election_event(el[0]).latency, 1043u);
}

// Stashing does not check the sender, so the message from z@x is accepted and fails only when it
// is replayed. The replay stops there: index 0 has been applied (11), and index 2 with 22 never
// is, although its peer is known.
TEST_F(ElectionTest, AStashedMessageOfAnUnknownPeerStopsTheReplay)
{
    make();
    a_.relays(1);
    a_.peers({"b@x"});
    transport_p2p_config &cfg = a_.cfg();
    ko_tp_latency_record_t r1 = record(relay_udp(0), 11), r2 = record(relay_udp(0), 22);
    ASSERT_EQ(set_remote_relay_latencies(a_.t, "b@x", 3, &r1, 1), PJ_SUCCESS);
    ASSERT_EQ(set_remote_relay_latencies(a_.t, "z@x", 3, &r2, 1), PJ_SUCCESS);
    ASSERT_EQ(set_remote_relay_latencies(a_.t, "b@x", 3, &r2, 1), PJ_SUCCESS);
    cfg.relay_tid = 3;
    ko_transport_lock_all(a_.t);
    EXPECT_EQ(ko_tp_apply_stashed_latencies(a_.t), PJ_ENOTFOUND);
    ko_transport_unlock_all(a_.t);
    EXPECT_TRUE(log_.contains("Error applying latency from queue idx 1"));
    EXPECT_EQ(cfg.relays[0].peer_lat[0][0].latency, 11);

    /* Outside lock-all the replay is refused. */
    EXPECT_EQ(ko_tp_apply_stashed_latencies(a_.t), PJ_EBUG);
    EXPECT_NE(take_anomaly(), 0);
}

// With an equal transaction id, -1 on both sides here, the message is applied at once and the
// election runs within the same call. Relay 0 has the peer's 5 ms but no own entry, so it is one
// party short, and relay 1 is elected with 30 + 40 = 70.
TEST_F(ElectionTest, AMessageOfTheCurrentTransactionIsAppliedAndElects)
{
    make();
    a_.relays(2);
    a_.peers({"b@x"});
    transport_p2p_config &cfg = a_.cfg();
    cfg.relays[1].own_lat[0] = entry(2, 1, 30);
    a_.t->conns[1].bound = 1;
    ko_tp_latency_record_t recs[2] = {record(relay_udp(0), 5), record(relay_udp(1), 40)};
    EXPECT_EQ(set_remote_relay_latencies(a_.t, "z@x", -1, recs, 2), PJ_ENOTFOUND);
    EXPECT_EQ(set_remote_relay_latencies(a_.t, "b@x", -1, recs, 2), PJ_SUCCESS);
    EXPECT_EQ(cfg.elected_relay, 1);
    auto el = a_.events_of(KO_TP_EVENT_RELAY_ELECTED);
    ASSERT_EQ(el.size(), 1u);
    const ko_transport_relay_election_t got = as_election_event(el[0]);
    EXPECT_EQ(pj_sockaddr_cmp(&got.addr, &recs[1].addr), 0);
    EXPECT_EQ(got.latency, 70u);
}

/* ---------------------------------------------------------- the election */

struct Lat
{
    // One table entry to write before a case: party picks the own row (-1) or a peer's row, and
    // proto is 0 for UDP or 1 for TCP.
    int relay;
    int party;          /* -1 the own side, else the peer index */
    int proto;
    pj_int32_t latency;
    pj_uint8_t priority;
    int state;
};

// The settings, the latencies and the expected outcome of one find_best_relay call. sum adds up
// the parties counted on the winning relay; ref is the latency of the party the election is for.
// When status is not PJ_SUCCESS the other results are not compared.
struct ElectionCase
{
    const char *name;
    int proto, mode, use_prio, policy, source, only_connected;
    unsigned relays, peers;
    std::vector<int> connected;     /* peers marked connected */
    std::vector<int> bound;         /* relays with a bind */
    std::vector<Lat> lats;
    int for_peer;                   /* -1 the own side */
    pj_status_t status;
    int relay;
    pj_int32_t sum, ref;
};

// Brings the transport into the state of one case without creating it again, so that everything a
// case can set is also reset here. The latency tables are emptied by relays() and the peers' flags
// by the memset, which also gives peers that are not listed connected = 0.
void load(Side &s, const ElectionCase &c)
{
    s.relays(c.relays);
    const char *ids[] = {"p0@x", "p1@x", "p2@x", "p3@x", "p4@x"};
    s.cfg().peer_count = 0;
    for (unsigned i = 0; i < c.peers; ++i) {
        peer_info_t *p = &s.cfg().peers[i];
        std::memset(p, 0, sizeof(*p));
        std::strncpy(p->device_id, ids[i], sizeof(p->device_id) - 1);
        p->best_rx_relay = -1;
    }
    s.cfg().peer_count = c.peers;
    s.cfg().re.proto = c.proto;
    s.cfg().re.mode = c.mode;
    s.cfg().re.use_relay_priority = c.use_prio;
    s.cfg().tp.transport_protocol_policy = (pj_uint32_t)c.policy;
    s.cfg().re.timestamp_source = c.source;
    s.cfg().tp.md_params.caller_delay_relay_election_until_streaming_start = c.only_connected;
    for (int k : c.connected)
        s.cfg().peers[k].connected = 1;
    // relays() leaves bound alone, so flags from an earlier case are cleared on every connection
    // before the listed ones are set.
    for (unsigned r = 0; r < KO_TP_MAX_RELAYS; ++r)
        s.t->conns[r].bound = 0;
    for (int r : c.bound)
        s.t->conns[r].bound = 1;
    for (const Lat &l : c.lats) {
        ko_tp_latency_entry_t e = entry(l.state, 1, l.latency, l.priority);
        if (l.party < 0)
            s.cfg().relays[l.relay].own_lat[l.proto] = e;
        else
            s.cfg().relays[l.relay].peer_lat[l.party][l.proto] = e;
    }
}

// Candidates are compared by the number of parties with a measured entry, then by the tie-breaks
// in use: UDP parties under policy 3, the worst priority when priorities are in use, then latency.
// A later relay has to be strictly better. With priorities 50/60 on relay 0 and 20/30 on relay 1
// the worst are 60 and 30, so relay 1 wins with a sum of 600 against 200.
TEST_F(ElectionTest, TheRelayReachedByMostPartiesWinsThenTheTieBreaks)
{
    make();
    // Short names that keep the rows readable: M is a measured entry, X an unreachable one. The
    // trailing fields of a row are for_peer, status, relay, sum and ref. In the second row relay 0
    // has two parties, but the own side is not among them, and relay 1 has the own side alone, so
    // neither can be elected.
    const int M = KO_TP_LAT_MEASURED, X = KO_TP_LAT_UNREACHABLE;
    const ElectionCase cases[] = {
        {"two peers on A beat the own side alone on B, for a peer's election", 1, 0, 0, 1, 0, 0,
         2, 2, {}, {}, {{0, 0, 0, 100, 128, M}, {0, 1, 0, 200, 128, M}, {1, -1, 0, 50, 128, M}},
         0, PJ_SUCCESS, 0, 300, 100},
        {"one party on a relay never elects it", 1, 0, 0, 1, 0, 0, 2, 2, {}, {},
         {{0, 0, 0, 100, 128, M}, {0, 1, 0, 200, 128, M}, {1, -1, 0, 50, 128, M}}, -1,
         PJ_ENOTFOUND, -1, 0, 0},
        {"more parties beat a smaller sum", 1, 0, 0, 1, 0, 0, 2, 2, {}, {},
         {{0, -1, 0, 5, 128, M}, {0, 0, 0, 5, 128, M}, {1, -1, 0, 3000, 128, M},
          {1, 0, 0, 3000, 128, M}, {1, 1, 1, 3000, 128, M}},
         -1, PJ_SUCCESS, 1, 9000, 3000},
        {"equal counts: the smaller sum", 1, 0, 0, 1, 0, 0, 2, 1, {}, {},
         {{0, -1, 0, 100, 50, M}, {0, 0, 0, 100, 60, M}, {1, -1, 0, 300, 20, M},
          {1, 0, 0, 300, 30, M}},
         -1, PJ_SUCCESS, 0, 200, 100},
        {"with relay priority the lower worst priority wins over a smaller sum", 1, 0, 1, 1, 0,
         0, 2, 1, {}, {},
         {{0, -1, 0, 100, 50, M}, {0, 0, 0, 100, 60, M}, {1, -1, 0, 300, 20, M},
          {1, 0, 0, 300, 30, M}},
         -1, PJ_SUCCESS, 1, 600, 300},
        {"mode 1 keeps the earlier relay", 1, 1, 0, 1, 0, 0, 2, 1, {}, {},
         {{0, -1, 0, 300, 128, M}, {0, 0, 0, 300, 128, M}, {1, -1, 0, 100, 128, M},
          {1, 0, 0, 100, 128, M}},
         -1, PJ_SUCCESS, 0, 600, 300},
        {"policy 3: more parties over UDP", 1, 0, 0, 3, 0, 0, 2, 1, {}, {},
         {{0, -1, 1, 100, 128, M}, {0, 0, 1, 100, 128, M}, {1, -1, 0, 300, 128, M},
          {1, 0, 0, 300, 128, M}},
         -1, PJ_SUCCESS, 1, 600, 300},
        {"without policy 3 the UDP count does not matter", 1, 0, 0, 1, 0, 0, 2, 1, {}, {},
         {{0, -1, 1, 100, 128, M}, {0, 0, 1, 100, 128, M}, {1, -1, 0, 300, 128, M},
          {1, 0, 0, 300, 128, M}},
         -1, PJ_SUCCESS, 0, 200, 100},
        {"source 2 compares the reference latency, the sum goes with it", 1, 0, 0, 1, 2, 0, 2, 1,
         {}, {},
         {{0, -1, 0, 50, 128, M}, {0, 0, 0, 500, 128, M}, {1, -1, 0, 40, 128, M},
          {1, 0, 0, 900, 128, M}},
         -1, PJ_SUCCESS, 1, 940, 40},
        {"source 3 likewise", 1, 0, 0, 1, 3, 0, 2, 1, {}, {},
         {{0, -1, 0, 50, 128, M}, {0, 0, 0, 500, 128, M}, {1, -1, 0, 40, 128, M},
          {1, 0, 0, 900, 128, M}},
         -1, PJ_SUCCESS, 1, 940, 40},
        {"source 1 compares the sum", 1, 0, 0, 1, 1, 0, 2, 1, {}, {},
         {{0, -1, 0, 50, 128, M}, {0, 0, 0, 500, 128, M}, {1, -1, 0, 40, 128, M},
          {1, 0, 0, 900, 128, M}},
         -1, PJ_SUCCESS, 0, 550, 50},
        {"a peer's election takes that peer's latency as reference", 1, 0, 0, 1, 2, 0, 2, 1, {},
         {},
         {{0, -1, 0, 50, 128, M}, {0, 0, 0, 500, 128, M}, {1, -1, 0, 40, 128, M},
          {1, 0, 0, 900, 128, M}},
         0, PJ_SUCCESS, 0, 550, 500},
        {"a full tie keeps the earlier relay", 1, 0, 1, 3, 0, 0, 3, 1, {}, {},
         {{1, -1, 0, 70, 9, M}, {1, 0, 0, 30, 9, M}, {2, -1, 0, 50, 9, M},
          {2, 0, 0, 50, 9, M}},
         -1, PJ_SUCCESS, 1, 100, 70},
        {"unreachable entries are no parties", 1, 0, 0, 1, 0, 0, 2, 1, {}, {},
         {{0, -1, 0, 10, 128, M}, {0, 0, 0, 10, 128, X}, {1, -1, 0, 80, 128, M},
          {1, 0, 0, 80, 128, M}},
         -1, PJ_SUCCESS, 1, 160, 80},
        {"the own side's UDP entry is taken before its TCP one", 1, 0, 0, 1, 0, 0, 1, 1, {}, {},
         {{0, -1, 1, 5, 128, M}, {0, -1, 0, 70, 128, M}, {0, 0, 1, 30, 128, M}}, -1,
         PJ_SUCCESS, 0, 100, 70},
        {"delayed election counts connected peers only", 1, 0, 0, 1, 0, 1, 2, 2, {1}, {},
         {{0, -1, 0, 10, 128, M}, {0, 0, 0, 10, 128, M}, {1, -1, 0, 90, 128, M},
          {1, 1, 0, 90, 128, M}},
         -1, PJ_SUCCESS, 1, 180, 90},
        {"without the delay every peer counts", 1, 0, 0, 1, 0, 0, 2, 2, {1}, {},
         {{0, -1, 0, 10, 128, M}, {0, 0, 0, 10, 128, M}, {1, -1, 0, 90, 128, M},
          {1, 1, 0, 90, 128, M}},
         -1, PJ_SUCCESS, 0, 20, 10},
        {"protocol 0: the own side counts on bound relays only", 0, 0, 0, 1, 0, 0, 2, 1, {}, {1},
         {{0, -1, 0, 10, 128, M}, {0, 0, 0, 10, 128, M}, {1, -1, 0, 90, 128, M},
          {1, 0, 0, 90, 128, M}},
         -1, PJ_SUCCESS, 1, 180, 90},
        {"protocol 1 needs no bind", 1, 0, 0, 1, 0, 0, 2, 1, {}, {1},
         {{0, -1, 0, 10, 128, M}, {0, 0, 0, 10, 128, M}, {1, -1, 0, 90, 128, M},
          {1, 0, 0, 90, 128, M}},
         -1, PJ_SUCCESS, 0, 20, 10},
        {"no peers", 1, 0, 0, 1, 0, 0, 2, 0, {}, {}, {{0, -1, 0, 10, 128, M}}, -1, PJ_EBUG, -1,
         0, 0},
        {"no relays", 1, 0, 0, 1, 0, 0, 0, 1, {}, {}, {}, -1, PJ_ENOTFOUND, -1, 0, 0},
    };
    for (const ElectionCase &c : cases) {
        SCOPED_TRACE(c.name);
        load(a_, c);
        int relay = -1;
        pj_int32_t sum = 0, ref = 0;
        EXPECT_EQ(find_best_relay(a_.t, c.for_peer, &relay, &sum, &ref), c.status);
        if (c.status != PJ_SUCCESS)
            continue;
        EXPECT_EQ(relay, c.relay);
        EXPECT_EQ(sum, c.sum);
        EXPECT_EQ(ref, c.ref);
    }
    EXPECT_TRUE(log_.contains("find_best_relay idx -1: no peers"));
}

// The check for the mutex comes before anything is changed: elected_relay is still -1 afterwards.
TEST_F(ElectionTest, TheElectionRequiresTheRelayMutex)
{
    make();
    a_.relays(1);
    a_.peers({"b@x"});
    EXPECT_EQ(update_best_relays(a_.t), PJ_EBUG);
    EXPECT_NE(take_anomaly(), 0);
    EXPECT_EQ(a_.cfg().elected_relay, -1);
}

// The latency announced with a new relay is capped at one below the last announced one, since the
// caller refuses an election with a higher latency. Going from 200 to a relay with 300 therefore
// reports 199, and the caller can follow. A relay that really is faster is announced with its own
// sum, 50.
TEST_F(ElectionTest, TheCalleeElectsPostsTheElectionAndNeverReportsAHigherLatency)
{
    make();
    a_.relays(2);
    a_.peers({"b@x"});
    transport_p2p_config &cfg = a_.cfg();
    // The own value is a round trip and the peer's has kind 0, so the sum is not absolute, as the
    // log line below shows.
    auto set = [&](int r, pj_int32_t own, pj_int32_t peer) {
        cfg.relays[r].own_lat[0] = entry(2, 1, own);
        cfg.relays[r].peer_lat[0][0] = entry(2, 0, peer);
        a_.t->conns[r].bound = 1;
    };
    set(0, 80, 120);
    set(1, 150, 150);
    EXPECT_EQ(a_.elect(), PJ_SUCCESS);
    EXPECT_EQ(cfg.elected_relay, 0);
    EXPECT_EQ(cfg.elected_latency, 200);
    pj_sockaddr r0 = relay_udp(0), r1 = relay_udp(1);
    EXPECT_EQ(pj_sockaddr_cmp(&a_.t->media_dest, &r0), 0);
    EXPECT_TRUE(log_.contains("Min latency relay idx: 0, RTT: 200ms, absolute: 0"));
    EXPECT_TRUE(log_.contains("set elected relay addr to UDP addr: 10.0.0.1:3478"));
    EXPECT_TRUE(a_.t->relay_active);
    EXPECT_TRUE(log_.contains("UDP relay active"));
    // All events are read at once because their order matters: the election is posted before the
    // relay path is reported as connected.
    auto ev = a_.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].code, KO_TP_EVENT_RELAY_ELECTED);
    const ko_transport_relay_election_t got = as_election_event(ev[0]);
    EXPECT_EQ(pj_sockaddr_cmp(&got.addr, &r0), 0);
    EXPECT_EQ(got.latency, 200u);
    EXPECT_EQ(ev[1].code, KO_TP_EVENT_RELAY_CONNECTED);

    /* The same relay again: nothing changes. */
    EXPECT_EQ(a_.elect(), PJ_EIGNORED);
    EXPECT_TRUE(a_.events().empty());

    /* Relay 0 got slower: relay 1 wins with 300, but 199 is reported. */
    set(0, 400, 400);
    EXPECT_EQ(a_.elect(), PJ_SUCCESS);
    EXPECT_EQ(cfg.elected_relay, 1);
    EXPECT_EQ(cfg.elected_latency, 199);
    EXPECT_EQ(pj_sockaddr_cmp(&a_.t->media_dest, &r1), 0);
    ev = a_.events_of(KO_TP_EVENT_RELAY_ELECTED);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(as_election_event(ev[0]).latency, 199u);

    /* Relay 0 faster than ever: its lower latency is taken. */
    set(0, 20, 30);
    EXPECT_EQ(a_.elect(), PJ_SUCCESS);
    EXPECT_EQ(cfg.elected_latency, 50);
}

// In protocol 0 the callee decides. The caller's run returns PJ_EIGNORED and leaves elected_relay
// at -1, although relay 0 has two measured parties, yet the bound relay still makes its relay path
// active.
TEST_F(ElectionTest, TheCallerAndAnUnboundRelayDoNotElectOrActivate)
{
    make(kCaller);
    a_.relays(1);
    a_.peers({"b@x"});
    transport_p2p_config &cfg = a_.cfg();
    cfg.relays[0].own_lat[0] = entry(2, 1, 10);
    cfg.relays[0].peer_lat[0][0] = entry(2, 1, 10);
    a_.t->conns[0].bound = 1;
    EXPECT_EQ(a_.elect(), PJ_EIGNORED);
    EXPECT_EQ(cfg.elected_relay, -1);
    auto ev = a_.events();
    ASSERT_EQ(ev.size(), 1u) << "the caller's relay path still becomes active";
    EXPECT_EQ(ev[0].code, KO_TP_EVENT_RELAY_CONNECTED);

    /* An unknown election protocol. */
    cfg.re.proto = 5;
    // Cleared by hand, so that the check below can tell whether the failed election set it again.
    // Relay 0 is still bound; it is the unknown protocol that ends the run early.
    a_.t->relay_active = 0;
    EXPECT_EQ(a_.elect(), PJ_EBUG);
    EXPECT_TRUE(log_.contains("update_best_relays: status 70008"));
    EXPECT_FALSE(a_.t->relay_active);
}

// The latencies would be enough for an election, but conns[0] is not bound. In protocol 0 the own
// side then does not count, which leaves the peer alone on the relay.
TEST_F(ElectionTest, ProtocolZeroWithoutABoundRelayHasNothingToElect)
{
    make();
    a_.relays(1);
    a_.peers({"b@x"});
    a_.cfg().relays[0].own_lat[0] = entry(2, 1, 10);
    a_.cfg().relays[0].peer_lat[0][0] = entry(2, 1, 10);
    EXPECT_EQ(a_.elect(), PJ_ENOTFOUND);
    EXPECT_TRUE(log_.contains("update_best_relays: no tx relays available"));
    EXPECT_EQ(a_.cfg().elected_relay, -1);
    EXPECT_TRUE(a_.events().empty());
}

// The peer's value arrives with 0x28000000 added and the own value carries a bias of -100000 per
// reset. The sum, 0x28000000 + 60 + 40 - 200000, loses the offset for the log (-199900) and is
// sent with 0x38000000 added, which marks it as absolute. For the peer's abs_rtt the bias is
// undone: -199900 + 200000 = 100.
TEST_F(ElectionTest, AbsoluteRoundTripsAreMarkedAndUndoTheBias)
{
    make();
    a_.relays(1);
    a_.peers({"b@x"});
    transport_p2p_config &cfg = a_.cfg();
    cfg.re.timestamp_source = 1;
    /* Own 40 ms after two resets (bias -200,000), peer 60 ms in offset form. */
    cfg.relays[0].own_lat[0] = entry(2, 1, 40 - 200000);
    cfg.relays[0].peer_lat[0][0] = entry(2, 0, 0x28000000 + 60);
    a_.t->conns[0].bound = 1;
    EXPECT_EQ(a_.elect(), PJ_SUCCESS);
    auto ev = a_.events_of(KO_TP_EVENT_RELAY_ELECTED);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(as_election_event(ev[0]).latency, (pj_uint32_t)(0x38000000 + 100 - 200000));
    EXPECT_TRUE(log_.contains("Min latency relay idx: 0, RTT: -199900ms, absolute: 1"));
    EXPECT_EQ(cfg.peers[0].abs_rtt, 100);
    EXPECT_TRUE(log_.contains("Absolute RTT for 'b@x' updated: 100ms"));

    // In protocol 0, 100000 is added until the value is no longer negative: -200000 becomes 0
    // after two steps, and -200001 takes a third and becomes 99999. Protocol 1 stores -5 as it is.
    // Nothing is stored for a value that is not absolute, or with time source 0 or 3, so the 7
    // written before each call survives.
    struct Case
    {
        int proto, source;
        pj_int32_t value;
        pj_bool_t absolute;
        pj_bool_t stored;
        pj_int32_t after;
    } cases[] = {
        {0, 1, -99900, PJ_TRUE, PJ_TRUE, 100},
        {0, 2, -200000, PJ_TRUE, PJ_TRUE, 0},
        {0, 2, -200001, PJ_TRUE, PJ_TRUE, 99999},
        {0, 1, 250, PJ_TRUE, PJ_TRUE, 250},
        {1, 1, -5, PJ_TRUE, PJ_TRUE, -5},
        {0, 1, 70, PJ_FALSE, PJ_FALSE, 7},
        {0, 0, 70, PJ_TRUE, PJ_FALSE, 7},
        {0, 3, 70, PJ_TRUE, PJ_FALSE, 7},
    };
    for (const Case &c : cases) {
        cfg.re.proto = c.proto;
        cfg.re.timestamp_source = c.source;
        cfg.peers[0].abs_rtt = 7;
        EXPECT_EQ(ko_tp_store_peer_abs_rtt(a_.t, 0, c.value, c.absolute), c.stored) << c.value;
        EXPECT_EQ(cfg.peers[0].abs_rtt, c.after) << c.value;
    }
}

// In protocol 1 each side elects its own sending relay and works out the relay it will receive on
// from each peer. Relay 1 has three parties (20 + 25 + 5) against two on relay 0 and is elected,
// yet b@x has an entry on relay 0 only, so 0 is its receive relay.
TEST_F(ElectionTest, ProtocolOneFindsEachPeersReceiveRelayAndMarksRelays)
{
    make();
    a_.relays(3);
    a_.peers({"b@x", "c@x", "d@x"});
    transport_p2p_config &cfg = a_.cfg();
    cfg.re.proto = 1;
    cfg.re.timestamp_source = 1;
    cfg.peers[1].paused = 1;
    cfg.peers[2].paused = 1;
    cfg.relays[0].own_lat[0] = entry(2, 1, 10);
    cfg.relays[0].peer_lat[0][0] = entry(2, 1, 15);
    cfg.relays[1].own_lat[1] = entry(2, 1, 20);
    cfg.relays[1].peer_lat[1][1] = entry(2, 1, 25);
    cfg.relays[1].peer_lat[2][1] = entry(2, 0, 5);
    // Starts from 2 everywhere, so that the 1 and the 0 below have to be written by the election.
    // A relay ends with 2 when an unpaused peer sends through it, 1 when just paused peers do and
    // 0 when none does. Being the elected relay does not raise the mark: relay 1 is elected and
    // still gets 1.
    for (int r = 0; r < 3; ++r)
        cfg.relays[r].mark = 2;
    EXPECT_EQ(a_.elect(), PJ_SUCCESS);
    EXPECT_EQ(cfg.elected_relay, 1) << "three parties on relay 1";
    EXPECT_EQ(cfg.peers[0].best_rx_relay, 0);
    EXPECT_EQ(cfg.peers[1].best_rx_relay, 1);
    EXPECT_EQ(cfg.peers[2].best_rx_relay, 1);
    EXPECT_EQ(cfg.relays[0].mark, 2);
    EXPECT_EQ(cfg.relays[1].mark, 1) << "used by paused peers only";
    EXPECT_EQ(cfg.relays[2].mark, 0);
    EXPECT_EQ(cfg.peers[0].abs_rtt, 25);
    EXPECT_EQ(cfg.peers[1].abs_rtt, 45);
    EXPECT_EQ(cfg.peers[2].abs_rtt, 0) << "a one-way value is not absolute";
    EXPECT_TRUE(log_.contains("Best relay with 'b@x': idx tx, 1, rx: 0, latency: 25ms "
                              "(absolute: 1)"));
    EXPECT_TRUE(log_.contains("Best relay with 'd@x': idx tx, 1, rx: 1, latency: 25ms "
                              "(absolute: 0)"));
    EXPECT_TRUE(a_.events_of(KO_TP_EVENT_RELAY_ELECTED).empty()) << "no election message";

    /* A peer without any relay: no receive relay and an unknown round trip. */
    cfg.peers[1].paused = 0;
    // Now relay 1 is down to the own side and d@x, 20 + 5 = 25, the same as 10 + 15 on relay 0.
    // c@x is left without a measured entry, so it has no receive relay and its former round trip
    // of 45 goes back to 0.
    cfg.relays[1].peer_lat[1][1].state = KO_TP_LAT_NONE;
    EXPECT_EQ(a_.elect(), PJ_SUCCESS);
    EXPECT_EQ(cfg.elected_relay, 0) << "equal sums: the earlier relay";
    EXPECT_EQ(cfg.peers[1].best_rx_relay, -1);
    EXPECT_EQ(cfg.peers[1].abs_rtt, 0);
    EXPECT_TRUE(log_.contains("Best relay with 'c@x': idx tx, 0, rx: -1, latency: 0ms "
                              "(absolute: 255)"));
    EXPECT_EQ(cfg.relays[1].mark, 1);
}

/* ------------------------------------------------------- own latencies */

TEST_F(ElectionTest, TheCallerSendsItsFirstLatencyOncePerRelay)
{
    // The first sample for a relay is sent to the peer as a message, and latency_sent then holds
    // back further ones. The stored latency includes the bias, 120 - 100000, and the message adds
    // 0x28000000 on top, which keeps the transmitted value positive.
    make(kCaller);
    a_.relays(2);
    a_.peers({"b@x"});
    transport_p2p_config &cfg = a_.cfg();
    cfg.re.timestamp_source = 1;
    cfg.relay_tid = 0;
    cfg.bias = -100000;
    a_.own_sample(1, 0, 120);
    EXPECT_TRUE(log_.contains("Relay UDP latency for relay idx 1: 120ms with bias: -100000ms"));
    // A reference into the table, so the checks after the next sample read the updated entry.
    const ko_tp_latency_entry_t &own = cfg.relays[1].own_lat[0];
    EXPECT_EQ(own.state, KO_TP_LAT_MEASURED);
    EXPECT_EQ(own.kind, KO_TP_LAT_KIND_RTT);
    EXPECT_EQ(own.latency, 120 - 100000);
    EXPECT_EQ(own.priority, 128);
    auto ev = a_.events_of(KO_TP_EVENT_RELAY_LATENCY);
    ASSERT_EQ(ev.size(), 1u);
    ko_tp_event_relay_latency_t e = as_latency_event(ev[0]);
    pj_sockaddr r1 = relay_udp(1);
    EXPECT_EQ(e.transaction_id, 0u);
    EXPECT_EQ(pj_sockaddr_cmp(&e.relay.addr, &r1), 0);
    EXPECT_EQ(e.relay.latency, 0x28000000u + 120u - 100000u);
    EXPECT_EQ(e.relay.priority, 128);
    EXPECT_TRUE(cfg.relays[1].latency_sent);

    /* A later sample updates the entry without a second message. */
    a_.own_sample(1, 0, 90, 2);
    EXPECT_EQ(own.latency, 90 - 100000);
    EXPECT_TRUE(a_.events_of(KO_TP_EVENT_RELAY_LATENCY).empty());

    /* The callee keeps its one-to-one latencies: it elects from the caller's. */
    cfg.callee = 1;
    a_.own_sample(0, 0, 70, 3);
    EXPECT_EQ(cfg.relays[0].own_lat[0].latency, 70 - 100000);
    EXPECT_TRUE(a_.events_of(KO_TP_EVENT_RELAY_LATENCY).empty());
    EXPECT_FALSE(cfg.relays[0].latency_sent);
}

// The send time comes from the ring entry whose transaction id matches the response. Sources 1 and
// 2 subtract it from the receive time: 0xA2 was sent at w - 300, which gives 300. Sources 0 and 3
// subtract it from the server's timestamp: (w - 260) - (w - 300) = 40. An id that is not in the
// ring falls back to the last request, at w - 100.
TEST_F(ElectionTest, TheSampleTakesItsRequestsSendTimeAndTheConfiguredTimeSource)
{
    make(kCaller);
    a_.relays(1);
    a_.peers({"b@x"});
    transport_p2p_config &cfg = a_.cfg();
    ko_tp_bind_rec_t *b = &a_.t->conns[0].bind[1];
    const pj_uint64_t w = a_.clock.wall;
    std::memset(b->ring[0].tid, 0xA1, STUN_TID_LEN);
    b->ring[0].wall_ms = w - 500;
    std::memset(b->ring[1].tid, 0xA2, STUN_TID_LEN);
    b->ring[1].wall_ms = w - 300;
    b->ring_count = 2;
    b->last_req_wall_ms = w - 100;
    struct Case
    {
        int source;
        pj_uint8_t tid;
        pj_uint64_t server_ts, rx;
        pj_bool_t has_prio;
        int use_prio;
        pj_int32_t latency;
        int kind;
        pj_uint8_t priority;
    } cases[] = {
        {1, 0xA2, 0, w, PJ_FALSE, 0, 300, KO_TP_LAT_KIND_RTT, 128},
        {2, 0xA1, 0, w, PJ_TRUE, 0, 500, KO_TP_LAT_KIND_RTT, 128},
        {1, 0xEE, 0, w, PJ_TRUE, 1, 100, KO_TP_LAT_KIND_RTT, 33},    /* no match: the last request */
        {0, 0xA2, w - 260, 0, PJ_FALSE, 1, 40, KO_TP_LAT_KIND_SERVER_TS, 77}, /* stored priority */
        {3, 0xA1, w - 480, 0, PJ_FALSE, 0, 20, KO_TP_LAT_KIND_SERVER_TS, 128},
    };
    for (const Case &c : cases) {
        cfg.re.timestamp_source = c.source;
        cfg.re.use_relay_priority = c.use_prio;
        // Puts 77 in as the stored priority. It survives when priorities are in use and the
        // response brings none; a response with one stores 33, and with priorities off the entry
        // gets 128.
        cfg.relays[0].own_lat[1] = entry(0, 0, 0, 77);
        pj_uint8_t tid[STUN_TID_LEN];
        std::memset(tid, c.tid, sizeof(tid));
        ko_mutex_lock(a_.t->rapi_mutex);
        ko_tp_own_latency_from_alloc(a_.t, 0, 1, tid, c.server_ts, c.has_prio, 33, c.rx);
        ko_mutex_unlock(a_.t->rapi_mutex);
        const ko_tp_latency_entry_t &own = cfg.relays[0].own_lat[1];
        EXPECT_EQ(own.latency, c.latency) << "source " << c.source;
        EXPECT_EQ(own.kind, c.kind) << "source " << c.source;
        EXPECT_EQ(own.priority, c.priority) << "source " << c.source;
    }
}

// After the first sample, a lower one is stored and sent only if it improves on the stored value
// by enough. With 100 stored and a threshold of 20, 85 gains 15 and is dropped altogether, so
// later samples are still measured against 100, and 70 gains 30 and replaces it. Changing the
// stored value without a message would leave the two sides with different numbers.
TEST_F(ElectionTest, ProtocolOneKeepsTheLowestLatencyAndResendsPastTheThreshold)
{
    make();
    a_.relays(1);
    a_.peers({"b@x"});
    transport_p2p_config &cfg = a_.cfg();
    cfg.re.proto = 1;
    cfg.re.timestamp_source = 1;
    cfg.re.latency_update_threshold = 20;
    cfg.round = 3;
    cfg.relay_tid = 6;
    struct Step
    {
        pj_int32_t sample;
        pj_int32_t stored_after;
        int sent_latency;           /* -1: no message */
        const char *log;
    } steps[] = {
        {100, 100, 100, "Relay UDP latency for relay idx 0: 100ms with bias: 0ms"},
        {130, 100, -1, "Ignored higher relay latency for relay idx 0: 130ms with bias: 0ms"},
        {85, 100, -1, "Ignored relay latency for relay idx 0: 85ms, old is 100ms, threshold is "
                      "20ms"},
        {70, 70, 70, "Relay UDP latency for relay idx 0: 70ms"},
    };
    for (const Step &s : steps) {
        log_.clear();
        a_.own_sample(0, 0, s.sample);
        EXPECT_EQ(cfg.relays[0].own_lat[0].latency, s.stored_after) << s.sample;
        EXPECT_TRUE(log_.contains(s.log)) << s.log;
        auto ev = a_.events_of(KO_TP_EVENT_RELAY_LATENCY);
        if (s.sent_latency < 0) {
            EXPECT_TRUE(ev.empty()) << s.sample;
            continue;
        }
        ASSERT_EQ(ev.size(), 1u) << s.sample;
        ko_tp_event_relay_latency_t e = as_latency_event(ev[0]);
        EXPECT_EQ(e.transaction_id, 6u);
        // Round 3 in the bits from 25 up. Bit 24 stays clear because the sample is a round trip.
        EXPECT_EQ(e.relay.latency, (3u << 25) | (pj_uint32_t)s.sent_latency);
    }
}

/* ------------------------------------------------- a received election */

TEST_F(ElectionTest, AReceivedElectionIsCheckedThenTaken)
{
    // The caller's half of protocol 0: it takes over what the callee elected. The refusals come
    // first and change nothing: a group call, an address that belongs to no relay, and missing
    // arguments.
    make(kCaller);
    a_.relays(3);
    a_.peers({"callee@x"});
    transport_p2p_config &cfg = a_.cfg();
    ko_transport_relay_election_t el;
    std::memset(&el, 0, sizeof(el));
    el.addr = relay_tcp(2);
    // 0x38000000 marks an absolute round trip. With time source 1 it is taken off again, which
    // leaves 150.
    el.latency = 0x38000000u + 150u;

    cfg.relay_tid = 2;
    EXPECT_EQ(ko_transport_p2p_handle_relay_election(a_.tp, "callee@x", &el), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("Relay election forbidden in a group call, ignoring"));
    cfg.relay_tid = 0;

    ko_transport_relay_election_t unknown = el;
    unknown.addr = v4(77, 3478);
    EXPECT_EQ(ko_transport_p2p_handle_relay_election(a_.tp, "callee@x", &unknown), PJ_ENOTFOUND);
    EXPECT_TRUE(log_.contains("relay sent from remote party was not found"));
    EXPECT_EQ(ko_transport_p2p_handle_relay_election(nullptr, "callee@x", &el), PJ_EINVAL);
    EXPECT_EQ(ko_transport_p2p_handle_relay_election(a_.tp, "callee@x", nullptr), PJ_EINVAL);

    cfg.re.timestamp_source = 1;
    // Two older entries of the callee, one on each protocol. The election names a TCP address, so
    // the callee's TCP entry on relay 0 is cleared and the one on relay 2 written, while its UDP
    // entries are left as they are.
    cfg.relays[0].peer_lat[0][1] = entry(2, 1, 9);
    cfg.relays[2].peer_lat[0][0] = entry(2, 1, 9);
    a_.t->conns[2].bound = 1;
    log_.clear();
    EXPECT_EQ(ko_transport_p2p_handle_relay_election(a_.tp, "callee@x", &el), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Min latency relay idx (from callee): 2, RTT: 150ms, absolute: 1"));
    EXPECT_EQ(cfg.elected_relay, 2);
    EXPECT_EQ(cfg.elected_latency, 150);
    EXPECT_EQ(cfg.peers[0].abs_rtt, 150);
    const ko_tp_latency_entry_t &e = cfg.relays[2].peer_lat[0][1];
    EXPECT_EQ(e.state, KO_TP_LAT_MEASURED);
    EXPECT_EQ(e.kind, KO_TP_LAT_KIND_ELECTION);
    EXPECT_EQ(e.latency, 150);
    EXPECT_EQ(e.priority, 0);
    EXPECT_EQ(cfg.relays[0].peer_lat[0][1].state, KO_TP_LAT_NONE);
    EXPECT_EQ(cfg.relays[2].peer_lat[0][0].state, KO_TP_LAT_MEASURED) << "the UDP entry stays";
    EXPECT_EQ(pj_sockaddr_cmp(&a_.t->media_dest, &el.addr), 0);
    EXPECT_EQ(cfg.peers[0].af, pj_AF_INET());
    EXPECT_TRUE(a_.t->relay_active);
    EXPECT_EQ(a_.direct.codes, std::vector<int>{KO_TP_EVENT_RELAY_CONNECTED});
    EXPECT_TRUE(log_.contains("Relay active"));
    EXPECT_TRUE(a_.events_of(KO_TP_EVENT_RELAY_CONNECTED).empty()) << "not through the queue";

    /* The same relay again changes nothing; a higher one is refused. */
    EXPECT_EQ(ko_transport_p2p_handle_relay_election(a_.tp, "callee@x", &el), PJ_SUCCESS);
    ko_transport_relay_election_t higher = el;
    // Relay 1 by its UDP address. A switch to another relay is refused when its latency is higher
    // than the elected one, 151 against 150. With 149 the same relay is accepted, although it is
    // not bound yet.
    higher.addr = relay_udp(1);
    higher.latency = 0x38000000u + 151u;
    EXPECT_EQ(ko_transport_p2p_handle_relay_election(a_.tp, "callee@x", &higher), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("Ignoring relay election for idx 1 (151ms > 150ms)"));
    EXPECT_EQ(cfg.elected_relay, 2);

    /* A lower one on an unbound relay is taken; the path stays active. */
    higher.latency = 0x38000000u + 149u;
    EXPECT_EQ(ko_transport_p2p_handle_relay_election(a_.tp, "callee@x", &higher), PJ_SUCCESS);
    EXPECT_EQ(cfg.elected_relay, 1);
    EXPECT_TRUE(log_.contains("No bind success yet, but setting elected relay 1"));
    // Still the single event from the first election: the path was active already, so it is not
    // reported a second time.
    EXPECT_EQ(a_.direct.codes.size(), 1u);
}

// Receiving an election means that the other side works with protocol 0, so this side changes over
// to it. The first value is still read under protocol 1, where there are no absolute values:
// 0x38000096 is taken whole and no round trip is stored.
TEST_F(ElectionTest, AnElectionInProtocolOneSwitchesToTheCalleeProtocolWithoutAbsoluteValues)
{
    make(kCaller);
    a_.relays(1);
    a_.peers({"callee@x"});
    transport_p2p_config &cfg = a_.cfg();
    cfg.re.proto = 1;
    cfg.re.timestamp_source = 2;
    ko_transport_relay_election_t el;
    std::memset(&el, 0, sizeof(el));
    el.addr = relay_udp(0);
    el.latency = 0x38000000u + 150u;
    EXPECT_EQ(ko_transport_p2p_handle_relay_election(a_.tp, "callee@x", &el), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Relay election received in 1 mode, switching to "
                              "KRelayElectionProtoCallee"));
    EXPECT_EQ(cfg.re.proto, 0);
    EXPECT_EQ(cfg.elected_latency, 0x38000096);
    EXPECT_EQ(cfg.peers[0].abs_rtt, 0) << "not absolute";

    // Read under protocol 0, to which the transport has switched by now. With source 1 or 2 the
    // values 0x30000000 to 0x3FFFFFFF are absolute and lose 0x38000000, so the lowest becomes
    // -0x8000000. The neighbours 0x2FFFFFFF and 0x40000000 are taken as they are, and so is
    // everything with source 0 or 3.
    struct Case
    {
        int source;
        pj_uint32_t value;
        pj_int32_t taken;
    } cases[] = {
        {1, 0x30000000u, 0x30000000 - 0x38000000},
        {2, 0x3FFFFFFFu, 0x3FFFFFFF - 0x38000000},
        {1, 0x2FFFFFFFu, 0x2FFFFFFF},
        {1, 0x40000000u, 0x40000000},
        {0, 0x38000000u, 0x38000000},
        {3, 0x38000005u, 0x38000005},
    };
    for (const Case &c : cases) {
        a_.relays(1);
        // Without an elected relay there is no latency to be higher than, so each value is judged
        // by itself and not refused or skipped because of the row before.
        cfg.elected_relay = -1;
        cfg.re.timestamp_source = c.source;
        el.latency = c.value;
        EXPECT_EQ(ko_transport_p2p_handle_relay_election(a_.tp, "callee@x", &el), PJ_SUCCESS);
        EXPECT_EQ(cfg.elected_latency, c.taken) << std::hex << c.value;
    }
}

// The reset has to undo three things together: the elected index, the active flag and the media
// destination. The destination keeps an address family but has no address or port left, so a stale
// relay address cannot be used for sending.
TEST_F(ElectionTest, ResettingTheElectedRelayForgetsItAndItsPath)
{
    make();
    a_.relays(1);
    a_.peers({"b@x"});
    a_.cfg().elected_relay = 0;
    a_.t->relay_active = 1;
    a_.t->media_dest = relay_udp(0);
    EXPECT_EQ(ko_transport_p2p_reset_elected_relay(a_.tp), PJ_SUCCESS);
    EXPECT_EQ(a_.cfg().elected_relay, -1);
    EXPECT_FALSE(a_.t->relay_active);
    EXPECT_EQ(a_.t->media_dest.addr.sa_family, pj_AF_INET()) << "the relay family at creation";
    EXPECT_FALSE(pj_sockaddr_has_addr(&a_.t->media_dest));
    EXPECT_EQ(pj_sockaddr_get_port(&a_.t->media_dest), 0);
    EXPECT_EQ(ko_transport_p2p_reset_elected_relay(nullptr), PJ_EINVAL);
}

// With the delay switched on, an election counts connected peers only. Marking a peer does not
// elect by itself; the force flag does. First c@x alone counts, so relay 1 wins with 50 + 50. Once
// b@x is connected too, both relays have two parties and relay 0 wins with 20.
TEST_F(ElectionTest, ConnectedPeersCountAndForceAnElection)
{
    make();
    a_.relays(2);
    a_.peers({"b@x", "c@x"});
    transport_p2p_config &cfg = a_.cfg();
    cfg.re.proto = 1;
    cfg.tp.md_params.caller_delay_relay_election_until_streaming_start = 1;
    cfg.relays[0].own_lat[0] = entry(2, 1, 10);
    cfg.relays[0].peer_lat[0][0] = entry(2, 1, 10);
    cfg.relays[1].own_lat[0] = entry(2, 1, 50);
    cfg.relays[1].peer_lat[1][0] = entry(2, 1, 50);

    char jids[9][KO_TRANSPORT_P2P_JID_TEXT];
    // Filling with a character other than zero leaves the unused names without a terminator. The
    // call with nine names then has to keep within the size of each one, and still finds c@x at
    // index 0.
    std::memset(jids, 'z', sizeof(jids));       /* unterminated */
    std::strcpy(jids[0], "c@x");
    EXPECT_EQ(ko_transport_p2p_set_peers_connected(a_.tp, jids, 1, PJ_FALSE), PJ_SUCCESS);
    EXPECT_TRUE(cfg.peers[1].connected);
    EXPECT_FALSE(cfg.peers[0].connected);
    EXPECT_EQ(cfg.elected_relay, -1) << "no election without force";

    EXPECT_EQ(ko_transport_p2p_set_peers_connected(a_.tp, jids, 9, PJ_TRUE), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Force a relay election when peer id is set connected"));
    EXPECT_EQ(cfg.elected_relay, 1) << "only c@x counts";

    std::strcpy(jids[1], "b@x");
    EXPECT_EQ(ko_transport_p2p_set_peers_connected(a_.tp, jids, 2, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(cfg.elected_relay, 0);
    EXPECT_EQ(ko_transport_p2p_set_peers_connected(a_.tp, nullptr, 1, PJ_TRUE), PJ_EINVAL);
}

/* ------------------------------------------- two transports, one relay */

struct AgreeCase
{
    // One set of measurements for both sides. A latency of -1 means that no sample is fed, so the
    // side has no entry for that relay at all. Empty priority lists stand for responses that carry
    // no priority.
    const char *name;
    int use_prio;
    std::vector<pj_int32_t> lat_a, lat_b;     /* per relay; -1 no answer */
    std::vector<pj_uint8_t> prio_a, prio_b;
    int expected;
};

// Both sides use protocol 1 and elect for themselves, so they agree only because they hold the
// same entries and break ties alike. Sums of 170, 70 and 160 elect relay 1, and three sums of 40
// elect relay 0 on both. In the priority case relay 0 has the smallest sum, 20, but its worst
// priority is 90 against 30 on relay 1.
TEST_F(ElectionTest, TwoTransportsThatExchangeTheirLatenciesElectTheSameRelay)
{
    const AgreeCase cases[] = {
        {"plain minimum", 0, {90, 40, 70}, {80, 30, 90}, {}, {}, 1},
        {"a tie of the sums keeps the earlier relay on both", 0, {10, 30, 20}, {30, 10, 20}, {},
         {}, 0},
        {"a relay one side cannot reach", 0, {5, 60, -1}, {-1, 70, 1}, {}, {}, 1},
        {"priority before the sum", 1, {10, 80, 70}, {10, 80, 70}, {90, 20, 20}, {10, 30, 40},
         1},
    };
    for (const AgreeCase &c : cases) {
        SCOPED_TRACE(c.name);
        a_.create(endpt_, kCaller);
        b_.create(endpt_, kCallee);
        /* The lock order has one slot per level: the second transport's
         * mutexes are created outside it, which is recorded. */
        EXPECT_EQ(take_anomaly(), KO_OS_ERR_CREATED);
        Side *sides[2] = {&a_, &b_};
        const char *ids[2] = {"a@x", "b@x"};
        const std::vector<pj_int32_t> *lats[2] = {&c.lat_a, &c.lat_b};
        const std::vector<pj_uint8_t> *prios[2] = {&c.prio_a, &c.prio_b};
        for (int s = 0; s < 2; ++s) {
            Side &me = *sides[s];
            me.relays(3);
            me.peers({ids[1 - s]});
            me.cfg().re.proto = 1;
            me.cfg().re.timestamp_source = 1;
            me.cfg().re.use_relay_priority = c.use_prio;
            // The same transaction id and round on both sides: a message with the id at hand is
            // applied at once, and one with a higher id would be stashed instead.
            me.cfg().relay_tid = 4;
            me.cfg().round = 7;
            for (int r = 0; r < 3; ++r) {
                const pj_int32_t lat = (*lats[s])[r];
                if (lat < 0)
                    continue;
                const bool has_prio = !prios[s]->empty();
                // A transaction id of its own for each relay, starting from 1 so that none
                // consists of zeros.
                me.own_sample(r, 0, lat, (pj_uint8_t)(r + 1), has_prio ? PJ_TRUE : PJ_FALSE,
                              has_prio ? (*prios[s])[r] : 0);
            }
        }
        /* Each side's RelayLatency messages, handed to the other. */
        for (int s = 0; s < 2; ++s) {
            std::vector<ko_tp_latency_record_t> recs;
            pj_uint32_t tid = 0;
            // This drains the sender's queue and nothing of the receiver's. The second side's
            // messages still wait in its own queue while the first side's are handed to it.
            for (const Event &e : sides[s]->events_of(KO_TP_EVENT_RELAY_LATENCY)) {
                ko_tp_event_relay_latency_t ev = as_latency_event(e);
                tid = ev.transaction_id;
                recs.push_back(record(ev.relay.addr, ev.relay.latency, ev.relay.priority));
            }
            ASSERT_FALSE(recs.empty());
            EXPECT_EQ(tid, 4u);
            EXPECT_EQ(set_remote_relay_latencies(sides[1 - s]->t, ids[s], (pj_int32_t)tid,
                                                 recs.data(), (unsigned)recs.size()),
                      PJ_SUCCESS);
        }
        EXPECT_EQ(a_.cfg().elected_relay, c.expected);
        EXPECT_EQ(b_.cfg().elected_relay, c.expected);
        EXPECT_EQ(a_.cfg().peers[0].best_rx_relay, c.expected);
        EXPECT_EQ(b_.cfg().peers[0].best_rx_relay, c.expected);
        // Destroyed within the loop, since the next case creates both sides again; TearDown then
        // finds nothing left to do.
        a_.destroy();
        b_.destroy();
    }
}

} // namespace

namespace {

/* Through signaling's entries: a RelayLatency message ahead of its relay
 * information waits for it, then counts. */
TEST_F(ElectionTest, ALatencyMessageAheadOfItsRelayInformationCountsOnceItArrives)
{
    // A new transport has no relay information, so its transaction id is -1 and a message with id
    // 2 is ahead of it. The message goes to the stash, although at this point neither the relays
    // nor the peer are known.
    make();
    ko_transport_relay_latency_t lat[2];
    std::memset(lat, 0, sizeof(lat));
    lat[0].addr = relay_udp(0);
    lat[0].latency = (2u << 25) | 40u;
    lat[1].addr = relay_udp(1);
    lat[1].latency = (2u << 25) | 0x7FFFFFu;
    ASSERT_EQ(ko_transport_p2p_set_remote_relay_latencies(a_.tp, "b@x", 2, lat, 2), PJ_SUCCESS);
    EXPECT_EQ(a_.cfg().stash_count, 1u);
    EXPECT_EQ(a_.cfg().stash_tid, 2);

    ko_call_relay_list_t relays;
    std::memset(&relays, 0, sizeof(relays));
    relays.count = 2;
    for (unsigned i = 0; i < 2; ++i) {
        ko_call_relay_entry_t *e = &relays.relays[i];
        e->relay_id = (pj_uint8_t)(i + 1);
        const pj_uint8_t ip[4] = {10, 0, 0, (pj_uint8_t)(i + 1)};
        std::memcpy(e->addr[0].ipv4, ip, 4);
        // Ports go in network byte order here. Address and port have to equal relay_udp(i) and
        // relay_tcp(i), because the stashed records are matched to relays by address.
        e->addr[0].ipv4_port = pj_htons(3478);
        std::memcpy(e->addr[1].ipv4, ip, 4);
        e->addr[1].ipv4_port = pj_htons(443);
    }
    ko_call_relay_token_t token;
    std::memset(&token, 0, sizeof(token));
    token.length = 4;
    char jids[1][KO_TRANSPORT_P2P_JID_TEXT] = {"b@x"};
    pj_uint16_t pids[1] = {7};
    pj_uint32_t ssrcs[1][KO_TRANSPORT_P2P_DEVICE_SSRCS] = {{0}};
    ASSERT_EQ(ko_transport_p2p_set_relay_info(a_.tp, &relays, 1, jids, pids, ssrcs, &token, 1, 2,
                                              nullptr, 0, 0),
              PJ_SUCCESS);

    // The peer's index is looked up by name, as the peers are filled in by the call above and not
    // by the test.
    const int p = ko_tp_find_peer(&a_.cfg(), "b@x");
    ASSERT_GE(p, 0);
    ASSERT_EQ(a_.cfg().relay_count, 2u);
    EXPECT_EQ(a_.cfg().relays[0].peer_lat[p][0].state, KO_TP_LAT_MEASURED);
    EXPECT_EQ(a_.cfg().relays[0].peer_lat[p][0].latency, 40);
    // Known but not reachable, which is different from an empty entry: 0x7FFFFF came through the
    // stash as a report of its own.
    EXPECT_EQ(a_.cfg().relays[1].peer_lat[p][0].state, KO_TP_LAT_UNREACHABLE);
    EXPECT_EQ(a_.cfg().peers[p].round, 2);
}

} // namespace
