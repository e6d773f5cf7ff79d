/*
 * Checks how signaling drives the peer-to-peer transport of a call: incoming transport, relay
 * latency and relay election records, relay information, options, addresses and IP version
 * switching. Each test runs the handlers on the engine's real call context, then reads the result
 * back from the transport's views, the context's fields, the captured log lines and the recorded
 * events. Relay information passes through two stages, first stored in the call and then pushed to
 * the transport, and many cases check that each stage refuses or keeps data on its own.
 * Transaction ids order that flow, so cases sharing a transport must use rising ids or start from
 * a fresh one. Results that depend on the addresses of the test machine are accepted in both
 * forms.
 */
#include "ko_test.h"
#include "ko_test_transport.h"
#include "ko_test_addr.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_transport_msg.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Expands to string literals, so the compiler joins it with the text before it: "222.1:1" U is one
// constant and can stand in static tables and array initialisers.
#define U "@" KO_CALL_JID_DEFAULT_USER_SERVER

// record() writes this text into the header of the messages it builds, and sender_in_slot0()
// parses the same text into the group. The transport finds the sender among its peers only because
// the two agree.
const char kPeer[] = "222.1:1" U;

// The callback is a plain function that ignores its pointer arguments, so the running fixture is
// reached through this global. SetUp points it at the fixture's vector and TearDown clears it
// before the fixture goes away.
std::vector<int> *g_events = nullptr;

// The null check lets an event that arrives while no fixture is listening pass without effect.
int record_event(int event, void *, void *)
{
    if (g_events)
        g_events->push_back(event);
    return 0;
}

using ko_test::v4;
using ko_test::v6;

// The family is taken from the address itself, so one helper serves IPv4 and IPv6. The result
// starts uninitialised, which works because sockaddr_to_msg_addr also zeroes the bytes of the
// family it does not fill.
ko_call_endpoint_addr_t msg_addr(const pj_sockaddr &a)
{
    ko_call_endpoint_addr_t m;
    sockaddr_to_msg_addr(a.addr.sa_family, &m, &a);
    return m;
}

/* Relay information with one UDP relay at 198.51.100.1:3478 (and its IPv6
 * twin), one token and a key. */
ko_call_relay_info_t relay_info(pj_uint32_t tid)
{
    ko_call_relay_info_t r;
    ko_call_relay_info_init(&r);
    // Value-initialised because just five of the sixteen IPv6 bytes are written below; the others
    // must be zero for the address to read 2001:db8::1.
    ko_call_relay_addr_t ra{};
    const pj_uint8_t ip4[4] = {198, 51, 100, 1};
    std::memcpy(ra.ipv4, ip4, 4);
    ra.ipv6[0] = 0x20;
    ra.ipv6[1] = 0x01;
    ra.ipv6[2] = 0x0d;
    ra.ipv6[3] = 0xb8;
    ra.ipv6[15] = 1;
    // Relay ports are kept in network byte order, hence the conversion here and again where a test
    // adds a second relay.
    ra.ipv4_port = pj_htons(3478);
    ra.ipv6_port = pj_htons(3478);
    EXPECT_EQ(add_relay_to_list(1, 0, KO_CALL_RELAY_PROTO_UDP, PJ_TRUE, PJ_TRUE, &ra, &r.relays),
              PJ_SUCCESS);
    const pj_uint8_t token[3] = {7, 8, 9};
    EXPECT_EQ(ko_call_relay_info_add_token(&r, token, sizeof(token)), PJ_SUCCESS);
    // The key runs 0xA0, 0xA1 up to 0xAF. Later tests rely on these values: the stored first byte
    // is compared with 0xA0, and the log is searched for the first two bytes in hex.
    pj_uint8_t key[16];
    for (unsigned i = 0; i < sizeof(key); ++i)
        key[i] = (pj_uint8_t)(0xA0 + i);
    EXPECT_EQ(ko_call_relay_info_set_key(&r, key, sizeof(key)), PJ_SUCCESS);
    // The id is unsigned here but signed in the call and in the transport's view, so
    // KO_CALL_MSG_NONE_U32 shows up there and in the logs as -1.
    r.transaction_id = tid;
    r.attribute_padding = 1;
    return r;
}

/* The engine's context on a fresh call pool and group record, the stream
 * mutex held as the dispatch holds it, the call's fields as the per-call
 * set-up leaves them, and the application events recorded. */
class KoCallTransportMsgTest : public ko_test::EngineTest
{
protected:
    // The order matters: the context exists only after the engine starts, the group is reset and
    // initialised under the stream mutex, and the call pool must exist before the group is built
    // on it. The transport is left out, because several tests need a call without one; others add
    // it through with_transport().
    void SetUp() override
    {
        EngineTest::SetUp();
        pj_log_set_level(6);
        // Stops an engine left running by an earlier test, so that the initialisation below starts
        // from a clean state.
        ko_call_voip_shutdown_for_test();
        ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
        ctx_ = ko_call_get_ctx();
        ASSERT_NE(ctx_, nullptr);
        group_ = ctx_->group;
        ASSERT_NE(group_, nullptr);
        ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
        ko_call_group_reset(group_);
        call_pool_ = pool("call", 4000, 4000);
        ASSERT_EQ(ko_call_group_init(group_, call_pool_, ctx_), PJ_SUCCESS);
        ctx_->call_pool = call_pool_;
        ctx_->relay_info = nullptr;
        // With -1 no transaction is stored yet, so the first relay information is accepted
        // whatever its id.
        ctx_->relay_transaction_id = -1;
        ctx_->relay_af = (pj_uint16_t)pj_AF_INET();
        // Caller with proto 1 is the set-up in which both sides exchange latencies. Tests of the
        // callee or of the callee-elects rule override these two fields.
        ctx_->is_caller = 1;
        ctx_->voip_params.re.proto = 1;
        g_events = &events_;
        ko_call_register_event_callback(&record_event, nullptr);
        ko_call_set_non_md_mode(0);
    }
    // Undoes SetUp in reverse: the transport goes first, while the engine and the pool still
    // exist, and the engine stops last, once the mutex is released. The checks for null cover a
    // SetUp that ended early on a failed assertion.
    void TearDown() override
    {
        if (ctx_ && ctx_->transport_p2p) {
            EXPECT_EQ(ko_transport_p2p_destroy(ctx_->transport_p2p), PJ_SUCCESS);
            ctx_->transport_p2p = nullptr;
        }
        // These point to memory the engine does not own. An offer set by a test is already freed
        // when its unique_ptr left the test body, so the pointer has to be gone before the engine
        // shuts down.
        if (ctx_) {
            ctx_->relay_info = nullptr;
            ctx_->incoming_offer = nullptr;
            ctx_->call_pool = nullptr;
        }
        ko_call_register_event_callback(nullptr, nullptr);
        g_events = nullptr;
        ko_call_set_non_md_mode(0);
        (void)ko_mutex_unlock(ko_call_stream_mutex());
        ko_call_voip_shutdown_for_test();
        EngineTest::TearDown();
    }

    // ASSERT_EQ returns from the function it stands in, which is why this helper and the other
    // asserting ones return void.
    void with_transport() { ASSERT_EQ(create_p2p_transport(ctx_), PJ_SUCCESS); }

    /* A transport of its own for a case: the group-call mode a relay
     * information id above 0 switches on never switches back. */
    void fresh_transport()
    {
        if (ctx_->transport_p2p) {
            ASSERT_EQ(ko_transport_p2p_destroy(ctx_->transport_p2p), PJ_SUCCESS);
        }
        ctx_->transport_p2p = nullptr;
        // The stored id belongs to the call and outlives the transport. Without this reset, a loop
        // that installs id 5 for each case would be refused the second time, as 5 is not newer
        // than 5.
        ctx_->relay_transaction_id = -1;
        with_transport();
    }

    /* Relay information of id tid stored in the call and handed to the
     * transport, as the offer and accept paths do. */
    pj_status_t install(pj_uint32_t tid)
    {
        ko_call_relay_info_t r = relay_info(tid);
        pj_status_t st = copy_relay_info(ctx_, &r);
        // A refusal by the call is returned at once and the transport is not touched. A result
        // other than success may therefore come from either stage, and the transport's own refusal
        // means the call has already stored the new information.
        return st != PJ_SUCCESS ? st : update_transport_relay_info(ctx_);
    }

    /* The peer the latency and election records come from, connected in
     * slot 0, so the transport knows it once relay information is in. */
    void sender_in_slot0()
    {
        ASSERT_EQ(ko_call_group_alloc_participants(group_, 1), PJ_SUCCESS);
        ko_call_participant_t *p = peer(0, kParticipantStateConnected);
        // peer() has just given slot 0 the generated device 300.1:1. Parsing again replaces it
        // with the JID that the message headers carry.
        ASSERT_EQ(ko_call_jid_parse_device(call_pool_, &p->active_device.device_jid, kPeer),
                  PJ_SUCCESS);
    }

    // make_unique zeroes the whole record, so fields a test does not set are 0, and
    // ko_call_msg_init then sets the header for the kind and size. The test owns the record and
    // must keep it alive while the context points to it.
    template <typename T> std::unique_ptr<T> record(int kind)
    {
        auto m = std::make_unique<T>();
        EXPECT_EQ(ko_call_msg_init(m.get(), sizeof(T), kind), PJ_SUCCESS);
        std::snprintf(m->hdr.peer_jid, sizeof(m->hdr.peer_jid), "%s", kPeer);
        return m;
    }

    ko_transport_p2p_relay_view_t view()
    {
        ko_transport_p2p_relay_view_t v;
        EXPECT_EQ(ko_transport_p2p_get_relay_view(ctx_->transport_p2p, &v), PJ_SUCCESS);
        return v;
    }

    // The buffer is given at the transport's full capacity and then cut to the number written, so
    // size() is the count the transport really holds, in the order it holds them.
    std::vector<ko_transport_cand_t> remote()
    {
        std::vector<ko_transport_cand_t> out(KO_TRANSPORT_P2P_MAX_CANDS);
        unsigned n = 0;
        EXPECT_EQ(ko_transport_p2p_get_remote_candidates(ctx_->transport_p2p, out.data(),
                                                         (unsigned)out.size(), &n),
                  PJ_SUCCESS);
        out.resize(n);
        return out;
    }

    // Asks for the latencies held for kPeer alone; a set sent under another JID would not show up
    // here.
    std::vector<ko_transport_relay_latency_t> latencies()
    {
        std::vector<ko_transport_relay_latency_t> out(KO_TRANSPORT_P2P_MAX_LATENCIES);
        unsigned n = 0;
        EXPECT_EQ(ko_transport_p2p_get_remote_relay_latencies(ctx_->transport_p2p, kPeer,
                                                              out.data(), (unsigned)out.size(),
                                                              &n),
                  PJ_SUCCESS);
        out.resize(n);
        return out;
    }

    /* A peer in slot i with its active device (or devices) set by hand. */
    ko_call_participant_t *peer(unsigned i, int state, unsigned devices = 0)
    {
        // A slot already in use is taken over, so a test can call this again to change the state
        // or the devices. Calling it with devices at 0 leaves an earlier device list in place.
        ko_call_participant_t *p = group_->participants[i];
        if (!p)
            p = ko_call_group_alloc_participant_slot(group_, call_pool_, i);
        EXPECT_NE(p, nullptr);
        p->info.state = state;
        fill_device(&p->active_device, i, 0);
        if (devices) {
            // The array comes from the call pool and is not freed on its own; a later call for the
            // same slot simply points to a new array and the old one stays until the pool goes.
            p->devices = static_cast<ko_call_device_t *>(
                pj_pool_zalloc(call_pool_, sizeof(ko_call_device_t) * devices));
            // Number 0 is used by the active device, so the list starts at 1. Slot 2 with two
            // devices gets 302.2:2 and 302.3:3 beside the active 302.1:1, which lets a test tell
            // whether the list or the active device was used.
            for (unsigned d = 0; d < devices; ++d)
                fill_device(&p->devices[d], i, d + 1);
            p->device_count = devices;
        }
        return p;
    }

    void fill_device(ko_call_device_t *d, unsigned slot, unsigned n)
    {
        char text[80];
        /* Device 0 would print as the user JID. */
        std::snprintf(text, sizeof(text), "30%u.%u:%u" U, slot, n + 1, n + 1);
        ASSERT_EQ(ko_call_jid_parse_device(call_pool_, &d->device_jid, text), PJ_SUCCESS);
        // Identifiers are built from slot and number so that a mix-up shows in the value. Slot 1,
        // number 0 gives pid 10, audio SSRCs 1000 to 1002, and 1010 to 1012 and 1020 to 1022 for
        // the first two video slots.
        d->pid = (pj_int16_t)(slot * 10 + n);
        for (unsigned k = 0; k < 3; ++k)
            d->audio_ssrcs[k] = slot * 1000 + n * 100 + k;
        for (unsigned v = 0; v < KO_CALL_PARTICIPANT_VIDEO_SLOTS; ++v)
            for (unsigned k = 0; k < 3; ++k)
                d->video_ssrcs[v][k] = slot * 1000 + n * 100 + 10 * (v + 1) + k;
    }

    // Borrowed from the engine, as is the group below; the fixture resets their fields but does
    // not free them.
    ko_call_ctx_t *ctx_ = nullptr;
    ko_call_group_t *group_ = nullptr;
    pj_pool_t *call_pool_ = nullptr;
    // Grows through the whole test and is not cleared between steps, so back() gives the latest
    // event and must be guarded against an empty vector.
    std::vector<int> events_;
};

/* ---------------------------------------------------------------- handlers */

TEST_F(KoCallTransportMsgTest, HandlersRefuseACallWithoutTransport)
{
    // SetUp creates no transport, so the context is already in the state these handlers must
    // refuse.
    auto t = record<ko_call_transport_t>(kMessageTypeTransport);
    auto l = record<ko_call_relay_latency_t>(kMessageTypeRelayLatency);
    auto e = record<ko_call_relay_election_t>(kMessageTypeRelayElection);
    struct Case
    {
        std::function<pj_status_t()> run;
        const char *line;
    } cases[] = {
        {[&] { return handle_transport_msg(ctx_, t.get()); },
         "Error: Received remote candidate, but no P2P transport"},
        {[&] { return handle_relay_latency_msg(ctx_, l.get()); },
         "Error: Received relay latency info, but no P2P transport"},
        {[&] { return handle_relay_election_msg(ctx_, e.get()); },
         "Error: Received relay election, but no P2P transport"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        log_.clear();
        EXPECT_EQ(c.run(), 670002);
        EXPECT_EQ(log_.count(c.line), 1u);
        // The count of all lines shows that the refusal logs its error and nothing more, so the
        // handler stopped before doing any work on the message.
        EXPECT_EQ(log_.lines().size(), 1u);
    }
    // There is still no transport here, yet the result is PJ_EINVAL and not 670002: the message
    // pointer is checked before the transport.
    EXPECT_EQ(handle_transport_msg(ctx_, nullptr), PJ_EINVAL);
}

// One message feeds two places: the candidate list goes to the transport's remote candidates, and
// the network medium is stored under the sender's JID.
TEST_F(KoCallTransportMsgTest, TransportMessageGivesCandidatesAndThePeersMedium)
{
    with_transport();
    auto t = record<ko_call_transport_t>(kMessageTypeTransport);
    t->candidates.count = 1;
    t->candidates.candidates[0].addr = msg_addr(v4("192.0.2.50", 6000));
    t->candidates.candidates[0].priority = 77;
    t->net_medium = KO_CALL_NETWORK_CELLULAR;
    // The medium can be read back only for a peer the transport knows. No relay information is
    // installed here, which is how other tests make peers known, so the peer is added directly.
    ASSERT_TRUE(ko_test::tp_add_peer(ctx_->transport_p2p, kPeer));
    log_.clear();
    EXPECT_EQ(handle_transport_msg(ctx_, t.get()), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("More remote candidates, count: 1"));
    auto held = remote();
    ASSERT_EQ(held.size(), 1u);
    pj_sockaddr want = v4("192.0.2.50", 6000);
    EXPECT_EQ(pj_sockaddr_cmp(&held[0].addr, &want), 0);
    EXPECT_EQ(held[0].priority, 77);
    EXPECT_EQ(ko_transport_p2p_get_peer_network_medium(ctx_->transport_p2p, kPeer),
              KO_CALL_NETWORK_CELLULAR);

    /* A sender text without its terminator is read within its field. */
    std::memset(t->hdr.peer_jid, 'x', sizeof(t->hdr.peer_jid));
    // The field is now filled with 'x' to its last byte and names no known peer, yet the message
    // still succeeds.
    EXPECT_EQ(handle_transport_msg(ctx_, t.get()), PJ_SUCCESS);
}

/* -------------------------------------------------------------- candidates */

TEST_F(KoCallTransportMsgTest, EachCandidateGivesItsIpv4ThenIpv6AndTwentyInAll)
{
    with_transport();
    ko_call_candidate_list_t list{};
    list.count = 12;
    // Twelve candidates with two addresses each offer 24 addresses, four more than the transport
    // takes.
    for (unsigned i = 0; i < 12; ++i) {
        ko_call_candidate_t *c = &list.candidates[i];
        char a4[32], a6[48];
        std::snprintf(a4, sizeof(a4), "192.0.2.%u", 10 + i);
        std::snprintf(a6, sizeof(a6), "2001:db8::%u", 10 + i);
        c->addr = msg_addr(v4(a4, (pj_uint16_t)(7000 + i)));
        ko_call_endpoint_addr_t six = msg_addr(v6(a6, (pj_uint16_t)(7000 + i)));
        // A message address has room for both families but one port. Copying the IPv6 bytes into
        // the IPv4 address gives a candidate with both, which share port 7000 + i.
        std::memcpy(c->addr.ipv6, six.ipv6, 16);
        c->priority = (pj_uint8_t)i;
    }
    // Index 9 is the last candidate that fits, as its two addresses take places 18 and 19. Both
    // are logged, which gives the two PORT PREDICTING lines counted below.
    list.candidates[9].port_predicting = 1;
    log_.clear();
    ASSERT_EQ(add_remote_candidates(ctx_, &list), PJ_SUCCESS);
    auto held = remote();
    ASSERT_EQ(held.size(), 20u);
    // Even places are IPv4 and odd ones IPv6 of the same candidate. Place 7, for example, is the
    // IPv6 address of candidate 3, with priority 3 and port 7003.
    for (unsigned k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(held[k].addr.addr.sa_family, k % 2 ? pj_AF_INET6() : pj_AF_INET());
        EXPECT_EQ(held[k].priority, k / 2);
        EXPECT_EQ(pj_sockaddr_get_port(&held[k].addr), 7000 + k / 2);
    }
    EXPECT_TRUE(log_.contains("PORT PREDICTING: port predicting enabled for cand 192.0.2.19:7009"));
    EXPECT_TRUE(
        log_.contains("PORT PREDICTING: port predicting enabled for cand [2001:db8::19]:7009"));
    EXPECT_EQ(log_.count("PORT PREDICTING"), 2u);
}

TEST_F(KoCallTransportMsgTest, CandidatesWithoutAddressOrPortGiveNothing)
{
    with_transport();
    ko_call_candidate_list_t list{};
    EXPECT_EQ(add_remote_candidates(ctx_, &list), PJ_SUCCESS);
    list.count = 2;
    // Two ways of being empty are covered: entry 0 has an address but loses its port on the next
    // line, and entry 1 is all zero. Neither is an error, they just add nothing.
    list.candidates[0].addr = msg_addr(v4("192.0.2.1", 1));
    list.candidates[0].addr.port = 0;   /* an address without a port */
    EXPECT_EQ(add_remote_candidates(ctx_, &list), PJ_SUCCESS);
    EXPECT_TRUE(remote().empty());

    /* A count past the array is cut to it, with a log line. */
    list.count = 200;
    // Entry 0 still lacks its port and the entries after this one are zero, so reading all 20
    // gives exactly one candidate.
    list.candidates[1].addr = msg_addr(v4("192.0.2.2", 2));
    log_.clear();
    EXPECT_EQ(add_remote_candidates(ctx_, &list), PJ_SUCCESS);
    EXPECT_EQ(remote().size(), 1u);
    EXPECT_TRUE(log_.contains("candidate count 200 past its 20 entries"));
}

/* ------------------------------------------------------------ relay latency */

TEST_F(KoCallTransportMsgTest, RelayLatenciesFollowTheElectionRule)
{
    with_transport();
    sender_in_slot0();
    /* One-to-one relay information carries no id; the latencies neither. */
    ASSERT_EQ(install(KO_CALL_MSG_NONE_U32), PJ_SUCCESS);
    struct Case
    {
        const char *name;
        pj_uint32_t is_caller;
        pj_int32_t proto;
        pj_uint8_t count;
        pj_int32_t one_side;
        pj_uint32_t group;
        pj_uint32_t ul_bw;
        // Number of latencies the transport holds afterwards. A caller drops them when proto is 0,
        // because it waits for the callee's election. One-side mode drops them too, but only in a
        // one-to-one call whose entries carry bandwidth; a group call or zero bandwidth keeps
        // them.
        size_t given;
        const char *line;
    } cases[] = {
        {"caller, callee elects", 1, 0, 2, 0, 0, 0, 0,
         "Caller received relay latencies but expected election, ignoring the message"},
        {"caller, both exchange", 1, 1, 2, 0, 0, 0, 2, nullptr},
        {"callee, callee elects", 0, 0, 2, 0, 0, 0, 2, nullptr},
        {"nine entries", 0, 1, 9, 0, 0, 0, 0, "relay latencies: count 9 above 8"},
        {"one-side one-to-one", 0, 1, 2, 1, 0, 8000, 0, nullptr},
        {"one-side group call", 0, 1, 2, 1, 1, 8000, 2, nullptr},
        {"one-side without bandwidth", 0, 1, 2, 1, 0, 0, 2, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one transport, so the set kept by the previous case is cleared first.
        // Otherwise a case expecting 0 would see the two entries left from before it.
        ASSERT_EQ(ko_transport_p2p_set_remote_relay_latencies(ctx_->transport_p2p, kPeer, -1,
                                                              nullptr, 0),
                  PJ_SUCCESS);
        ctx_->is_caller = c.is_caller;
        ctx_->voip_params.re.proto = c.proto;
        ctx_->voip_params.init_bwe.enable_one_side_mode = c.one_side;
        ctx_->is_group_call = c.group;
        auto m = record<ko_call_relay_latency_t>(kMessageTypeRelayLatency);
        m->transaction_id = KO_CALL_MSG_NONE_U32;
        m->latency_count = c.count;
        for (unsigned i = 0; i < KO_CALL_MSG_MAX_LATENCIES; ++i) {
            // The whole array is filled whatever the case's count, so the entries counted are real
            // ones. The ports differ from 3478 on, and 3479 is kept although the installed relay
            // uses 3478.
            m->latencies[i].addr = msg_addr(v4("198.51.100.1", (pj_uint16_t)(3478 + i)));
            m->latencies[i].latency = 10 + i;
            m->latencies[i].priority = KO_CALL_MSG_NO_PRIORITY;
        }
        // Bandwidth is set in the second entry alone, so one entry that carries it is enough to
        // bring the one-side rule into play.
        m->latencies[1].ul_bw = c.ul_bw;
        log_.clear();
        // Dropping the message is normal behaviour and not an error: the result is success in each
        // case, and what happened shows only in the log and in the number of entries held.
        EXPECT_EQ(handle_relay_latency_msg(ctx_, m.get()), PJ_SUCCESS);
        char debug[96];
        std::snprintf(debug, sizeof(debug), "Relay latency info from peer, is caller: %u, count: %u",
                      c.is_caller, (unsigned)c.count);
        EXPECT_TRUE(log_.contains(debug));
        EXPECT_EQ(latencies().size(), c.given);
        if (c.line) {
            EXPECT_TRUE(log_.contains(c.line));
        }
    }
}

TEST_F(KoCallTransportMsgTest, RelayLatencyEntriesKeepAddressFamilyAndFigures)
{
    with_transport();
    sender_in_slot0();
    ASSERT_EQ(install(KO_CALL_MSG_NONE_U32), PJ_SUCCESS);
    ctx_->is_caller = 0;
    auto m = record<ko_call_relay_latency_t>(kMessageTypeRelayLatency);
    m->transaction_id = KO_CALL_MSG_NONE_U32;
    m->latency_count = 2;
    m->latencies[0].addr = msg_addr(v4("198.51.100.1", 3478));
    /* The IPv4 address wins when both are set. */
    std::memcpy(m->latencies[0].addr.ipv6, msg_addr(v6("2001:db8::9", 1)).ipv6, 16);
    m->latencies[0].latency = 31;
    // The message field is wider than the transport's priority, which keeps the low byte: 0x1FE
    // becomes 0xFE. The special value KO_CALL_MSG_NO_PRIORITY in the other entry must come through
    // unchanged.
    m->latencies[0].priority = 0x1FE;
    m->latencies[0].dl_bw = 64000;
    // Its IPv4 bytes stay zero, so the IPv6 address is the one taken.
    m->latencies[1].addr = msg_addr(v6("2001:db8::1", 3478));
    m->latencies[1].priority = KO_CALL_MSG_NO_PRIORITY;
    ASSERT_EQ(handle_relay_latency_msg(ctx_, m.get()), PJ_SUCCESS);
    auto got = latencies();
    ASSERT_EQ(got.size(), 2u);
    pj_sockaddr a0 = v4("198.51.100.1", 3478), a1 = v6("2001:db8::1", 3478);
    EXPECT_EQ(pj_sockaddr_cmp(&got[0].addr, &a0), 0);
    EXPECT_EQ(got[0].latency, 31u);
    EXPECT_EQ(got[0].priority, 0xFE);
    EXPECT_EQ(got[0].dl_bw, 64000u);
    EXPECT_EQ(pj_sockaddr_cmp(&got[1].addr, &a1), 0);
    EXPECT_EQ(got[1].priority, KO_CALL_MSG_NO_PRIORITY);
}

/* The transport's refusals and its stash stay behind the handler, which
 * answers 0 whatever the transport said. */
TEST_F(KoCallTransportMsgTest, LatenciesTheTransportRefusesOrHoldsStillAnswerZero)
{
    struct Case
    {
        const char *name;
        const char *sender;
        pj_uint32_t tid;
        // Latency sets the transport holds back for relay information that has not arrived. With
        // id 5 installed, 4 is too old and is dropped, while 6 is ahead and waits.
        unsigned queued;
        const char *line;
    } cases[] = {
        {"sender not among the peers", "333.1:1" U, 5, 0,
         "apply_relay_latencies: Peer 333.1:1" U " not found"},
        {"older relay information", kPeer, 4, 0,
         "set_remote_relay_latencies: rejecting msg with transaction_id 4 < 5"},
        {"newer relay information", kPeer, 6, 1,
         "set_remote_relay_latencies: stashed msg with transaction_id 6 > 5, count 2"},
    };
    // Done once before the loop: the participant lives in the group, so each fresh transport
    // learns about it again from install().
    sender_in_slot0();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_transport();
        ASSERT_EQ(install(5), PJ_SUCCESS);
        auto m = record<ko_call_relay_latency_t>(kMessageTypeRelayLatency);
        std::snprintf(m->hdr.peer_jid, sizeof(m->hdr.peer_jid), "%s", c.sender);
        m->transaction_id = c.tid;
        m->latency_count = 2;
        m->latencies[0].addr = msg_addr(v4("198.51.100.1", 3478));
        m->latencies[1].addr = msg_addr(v6("2001:db8::1", 3478));
        log_.clear();
        EXPECT_EQ(handle_relay_latency_msg(ctx_, m.get()), PJ_SUCCESS);
        EXPECT_TRUE(log_.contains(c.line));
        /* A refused set is not kept. */
        if (c.queued == 0) {
            EXPECT_TRUE(latencies().empty());
        }
        EXPECT_EQ(ko_transport_p2p_queued_latency_count(ctx_->transport_p2p), c.queued);
    }
    /* The relay information the stashed set waited for: installing it
     * through signaling applies the set. */
    ko_call_relay_info_t r = relay_info(6);
    log_.clear();
    // The last case left a set waiting for id 6 on the current transport, and this brings exactly
    // that id. PJ_ENOTFOUND is allowed because the later gathering step fails on a machine without
    // an IPv4 address, after the relay information has been passed on.
    pj_status_t st = handle_relay_info(ctx_, &r, kMessageTypeGroupInfo);
    EXPECT_TRUE(st == PJ_SUCCESS || st == PJ_ENOTFOUND) << st;
    EXPECT_EQ(view().transaction_id, 6);
    EXPECT_EQ(ko_transport_p2p_queued_latency_count(ctx_->transport_p2p), 0u);
    EXPECT_FALSE(log_.contains("Error applying latency from queue"));
}

/* ----------------------------------------------------------- relay election */

TEST_F(KoCallTransportMsgTest, RelayElectionSetsTheElectedRelayAddress)
{
    with_transport();
    sender_in_slot0();
    /* One-to-one, with a second relay at 198.51.100.2:3478. */
    ko_call_relay_info_t r = relay_info(KO_CALL_MSG_NONE_U32);
    ko_call_relay_addr_t second{};
    const pj_uint8_t ip4[4] = {198, 51, 100, 2};
    std::memcpy(second.ipv4, ip4, 4);
    second.ipv4_port = pj_htons(3478);
    ASSERT_EQ(add_relay_to_list(2, 0, KO_CALL_RELAY_PROTO_UDP, PJ_TRUE, PJ_FALSE, &second,
                                &r.relays),
              PJ_SUCCESS);
    // Both stages are called by hand because install() builds its own relay information, which
    // would lack the second relay.
    ASSERT_EQ(copy_relay_info(ctx_, &r), PJ_SUCCESS);
    ASSERT_EQ(update_transport_relay_info(ctx_), PJ_SUCCESS);

    auto e = record<ko_call_relay_election_t>(kMessageTypeRelayElection);
    // The election names the relay by its IPv6 twin while the call's family is IPv4, so either
    // address of a listed relay can be elected.
    e->addr = msg_addr(v6("2001:db8::1", 3478));
    e->latency = 44;
    log_.clear();
    EXPECT_EQ(handle_relay_election_msg(ctx_, e.get()), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Relay election info from callee received"));
    auto v = view();
    ASSERT_TRUE(v.relay_elected);
    pj_sockaddr want = v6("2001:db8::1", 3478);
    EXPECT_EQ(pj_sockaddr_cmp(&v.elected.addr, &want), 0);
    EXPECT_EQ(v.elected.latency, 44u);
    EXPECT_STREQ(v.elected_by, kPeer);

    /* Refusals are logged, returned, and leave the elected relay. */
    struct Case
    {
        const char *name;
        const char *addr;
        pj_uint32_t latency;
        pj_status_t expected;
    } cases[] = {
        {"a slower relay", "198.51.100.2", 60, PJ_EIGNORED},
        {"no relay of the call", "198.51.100.99", 10, PJ_ENOTFOUND},
    };
    // 60 loses against the elected 44. The unknown address offers 10 and is still refused, so
    // being fast does not make up for not being in the relay list.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        e->addr = msg_addr(v4(c.addr, 3478));
        e->latency = c.latency;
        log_.clear();
        EXPECT_EQ(handle_relay_election_msg(ctx_, e.get()), c.expected);
        EXPECT_TRUE(
            log_.contains("Set elected relay info error: " + std::to_string(c.expected)));
        v = view();
        EXPECT_EQ(pj_sockaddr_cmp(&v.elected.addr, &want), 0);
        EXPECT_EQ(v.elected.latency, 44u);
    }

    /* A faster one takes over. */
    e->addr = msg_addr(v4("198.51.100.2", 3478));
    e->latency = 30;
    EXPECT_EQ(handle_relay_election_msg(ctx_, e.get()), PJ_SUCCESS);
    v = view();
    want = v4("198.51.100.2", 3478);
    EXPECT_EQ(pj_sockaddr_cmp(&v.elected.addr, &want), 0);
    EXPECT_EQ(v.elected.latency, 30u);

    /* Relay information with an id makes it a group call: no election. */
    ASSERT_EQ(install(3), PJ_SUCCESS);
    // The earlier information carried no id and so guards nothing, which is why id 3 was accepted.
    // From here the transport treats the call as a group call.
    log_.clear();
    EXPECT_EQ(handle_relay_election_msg(ctx_, e.get()), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("Relay election forbidden in a group call, ignoring"));
    // 70020 is the numeric form of the PJ_EIGNORED checked above, as the log prints plain numbers.
    EXPECT_TRUE(log_.contains("Set elected relay info error: 70020"));
}

/* ---------------------------------------------------------- relay information */

TEST_F(KoCallTransportMsgTest, RelayInfoIsStoredAndHandedToTheTransport)
{
    with_transport();
    ctx_->is_caller = 0;
    ko_call_relay_info_t empty;
    ko_call_relay_info_init(&empty);
    // An empty list ends the path before anything is stored, so relay_info stays null.
    // copy_relay_info called directly answers success for the same input.
    EXPECT_EQ(handle_relay_info(ctx_, &empty, kMessageTypeOffer), PJ_EIGNORED);
    EXPECT_EQ(ctx_->relay_info, nullptr);

    // SetUp chose IPv4 as the call's family, so this alone decides whether gathering can succeed
    // on the test machine.
    const bool has_v4 = ko_transport_has_local_addr(pj_AF_INET()) == 1;
    ko_call_relay_info_t r = relay_info(7);
    log_.clear();
    // The status is judged further down because it depends on the host. Storing, handing over and
    // applying options come before gathering, so they are checked in both outcomes.
    pj_status_t st = handle_relay_info(ctx_, &r, kMessageTypeOffer);
    ASSERT_NE(ctx_->relay_info, nullptr);
    EXPECT_EQ(ctx_->relay_transaction_id, 7);
    EXPECT_EQ(ctx_->relay_info->relays.count, 1);
    auto v = view();
    EXPECT_EQ(v.transaction_id, 7);
    EXPECT_EQ(v.relays.count, 1);
    EXPECT_EQ(v.token_count, 1u);
    EXPECT_EQ(v.tokens[0].length, 3u);
    EXPECT_EQ(v.relay_key_len, 16u);
    EXPECT_EQ(std::memcmp(v.relay_key, r.relay_key, 16), 0);
    EXPECT_EQ(v.attribute_padding, 1u);
    EXPECT_EQ(v.relay_af, pj_AF_INET());
    EXPECT_TRUE(v.relay_request);
    ko_transport_p2p_opts_view_t o;
    ASSERT_EQ(ko_transport_p2p_get_options(ctx_->transport_p2p, &o), PJ_SUCCESS);
    EXPECT_TRUE(o.applied);
    if (has_v4) {
        EXPECT_EQ(st, PJ_SUCCESS);
        EXPECT_TRUE(log_.contains("gather_host_candidates done"));
        ko_call_candidate_list_t local{};
        ASSERT_EQ(fill_local_candidates(ctx_, &local), PJ_SUCCESS);
        EXPECT_GT(local.count, 0);
    } else {
        EXPECT_EQ(st, PJ_ENOTFOUND);
        EXPECT_EQ(events_.back(), KO_CALL_EVENT_HOST_CANDIDATES_FAILED);
    }
    /* Relay keys never reach the log. */
    char key_hex[8];
    // Gives "a0a1". The fixture logs at level 6, so detailed lines are searched as well.
    std::snprintf(key_hex, sizeof(key_hex), "%02x%02x", r.relay_key[0], r.relay_key[1]);
    EXPECT_FALSE(log_.contains(key_hex));
}

TEST_F(KoCallTransportMsgTest, OnlyANewerTransactionReplacesTheStoredOne)
{
    with_transport();
    ko_call_relay_info_t r = relay_info(7);
    // Leaves id 7 with a padding of 1 in the call, the state each refused case must find
    // unchanged.
    ASSERT_EQ(copy_relay_info(ctx_, &r), PJ_SUCCESS);
    struct Case
    {
        pj_uint32_t tid;
        pj_uint8_t tokens;
        pj_status_t expected;
        const char *line;
    } cases[] = {
        {7, 1, PJ_EIGNORED, "copy_relay_info: ignored transaction_id 7 <= 7"},
        {6, 1, PJ_EIGNORED, "copy_relay_info: ignored transaction_id 6 <= 7"},
        {KO_CALL_MSG_NONE_U32, 1, PJ_EIGNORED, "copy_relay_info: ignored transaction_id -1 <= 7"},
        {8, 0, PJ_EINVAL, "Error: relay tokens: 0, relay items: 1"},
        {8, 9, PJ_EINVAL, "Error: relay tokens: 9, relay items: 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ko_call_relay_info_t in = relay_info(c.tid);
        in.token_count = c.tokens;
        // A marker: if a refused record were copied even in part, the stored padding would read 99
        // and no longer 1. The cases with id 8 are newer than 7, so it is the token count that
        // gets them refused.
        in.attribute_padding = 99;
        log_.clear();
        EXPECT_EQ(copy_relay_info(ctx_, &in), c.expected);
        EXPECT_TRUE(log_.contains(c.line));
        EXPECT_EQ(ctx_->relay_transaction_id, 7);
        EXPECT_EQ(ctx_->relay_info->attribute_padding, 1u);
    }
    // Id 8 was refused twice for its token count and is still accepted now, so a refused record
    // does not move the stored id forward.
    ko_call_relay_info_t newer = relay_info(8);
    newer.attribute_padding = 5;
    EXPECT_EQ(copy_relay_info(ctx_, &newer), PJ_SUCCESS);
    EXPECT_EQ(ctx_->relay_transaction_id, 8);
    EXPECT_EQ(ctx_->relay_info->attribute_padding, 5u);
}

TEST_F(KoCallTransportMsgTest, FirstRelayInfoIsAcceptedWhateverItsIdAndBadKeysStayOut)
{
    with_transport();
    ko_call_relay_info_t r = relay_info(0);
    ASSERT_EQ(copy_relay_info(ctx_, &r), PJ_SUCCESS);
    EXPECT_EQ(ctx_->relay_transaction_id, 0);
    /* An id of 0 stored guards nothing: the next one replaces it. */
    ko_call_relay_info_t again = relay_info(0);
    // The same id twice is accepted here, while 7 over 7 is refused in the test above: the guard
    // works only for stored ids above 0.
    EXPECT_EQ(copy_relay_info(ctx_, &again), PJ_SUCCESS);

    /* A key length past the key keeps the stored bytes, and the transport
     * is not told to read past them. */
    ko_call_relay_info_t bad = relay_info(2);
    // The 0x55 bytes would show at once if the bad key were copied; the first byte must remain
    // 0xA0 from the earlier record. The rest of the record is taken over, and its id 2 becomes the
    // stored one.
    std::memset(bad.relay_key, 0x55, sizeof(bad.relay_key));
    bad.relay_key_len = 30;
    ASSERT_EQ(copy_relay_info(ctx_, &bad), PJ_SUCCESS);
    EXPECT_EQ(ctx_->relay_info->relay_key[0], 0xA0);
    EXPECT_EQ(update_transport_relay_info(ctx_), PJ_SUCCESS);
    // The transport is given a length of 0, so it holds no key and not a shortened one.
    EXPECT_EQ(view().relay_key_len, 0u);

    /* An empty list is logged and copies nothing. */
    ko_call_relay_info_t empty;
    ko_call_relay_info_init(&empty);
    empty.transaction_id = 3;
    log_.clear();
    EXPECT_EQ(copy_relay_info(ctx_, &empty), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("empty relay info"));
    // The empty record carried id 3, but the stored id stays 2, so a later record with id 3 would
    // still count as newer.
    EXPECT_EQ(ctx_->relay_transaction_id, 2);
}

TEST_F(KoCallTransportMsgTest, NonMultiDeviceOfferLeavesRelayRequestsOff)
{
    with_transport();
    struct Case
    {
        int non_md;
        int source;
        pj_bool_t request;
    } cases[] = {
        {1, kMessageTypeOffer, PJ_FALSE},
        {1, kMessageTypeAccept, PJ_TRUE},
        {0, kMessageTypeOffer, PJ_TRUE},
    };
    // The cases share one call, so each needs a higher id; with a repeated one the relay
    // information would be ignored.
    pj_uint32_t tid = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        // Switched on before each case because the first one turns it off and the others would
        // inherit that. Only an offer in non-multi-device mode turns it off; the same mode with an
        // accept leaves it on.
        ASSERT_EQ(ko_transport_p2p_set_relay_request(ctx_->transport_p2p, PJ_TRUE), PJ_SUCCESS);
        ko_call_set_non_md_mode(c.non_md);
        ko_call_relay_info_t r = relay_info(tid++);
        pj_status_t st = handle_relay_info(ctx_, &r, c.source);
        if (st != PJ_SUCCESS) {
            /* No host address to gather: the path stops before this step. */
            EXPECT_EQ(st, PJ_ENOTFOUND);
            continue;
        }
        EXPECT_EQ(view().relay_request, c.request);
    }
}

TEST_F(KoCallTransportMsgTest, WithoutTransportGatheringFailsWithEvent34)
{
    // Without a transport the information is still stored first; gathering host candidates then
    // fails with PJ_EINVAL, which is the 70004 in the log, and that failure posts the event.
    ko_call_relay_info_t r = relay_info(4);
    log_.clear();
    EXPECT_EQ(handle_relay_info(ctx_, &r, kMessageTypeAccept), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("tp_p2p get local cands error: 70004"));
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back(), KO_CALL_EVENT_HOST_CANDIDATES_FAILED);
    /* The relay information is kept for the transport to come. */
    EXPECT_EQ(ctx_->relay_transaction_id, 4);
}

TEST_F(KoCallTransportMsgTest, PeerDevicesGoToTheTransportInSlotOrder)
{
    with_transport();
    ASSERT_EQ(ko_call_group_alloc_participants(group_, 4), PJ_SUCCESS);
    // The call's own participant holds a slot and is connected, but its device 300.1:1 must not
    // appear among the peers.
    ko_call_participant_t *self = peer(0, kParticipantStateConnected);
    self->info.is_self = 1;
    group_->self_participant = self;
    peer(1, kParticipantStateConnected);
    // Both listed devices are expected, in list order, and the active 302.1:1 is not: a
    // participant with a device list is represented by that list.
    peer(2, kParticipantStateOutgoing, 2);      /* in use, not connected */
    peer(3, kParticipantStateInvalid);

    /* Each group update brings a newer id, as the server sends them. */
    struct Case
    {
        pj_uint32_t tid;
        // With 0 each peer in use is passed on, connected or not. With 1 only connected peers are,
        // so the outgoing peer's two devices drop out and one device remains.
        pj_int32_t on_server;
        std::vector<std::string> jids;
    } cases[] = {
        {9, 0, {"301.1:1" U, "302.2:2" U, "302.3:3" U}},
        {10, 1, {"301.1:1" U}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.on_server);
        ctx_->is_group_call_created_on_server = c.on_server;
        ASSERT_EQ(install(c.tid), PJ_SUCCESS);
        auto v = view();
        EXPECT_EQ(v.transaction_id, (pj_int32_t)c.tid);
        ASSERT_EQ(v.device_count, c.jids.size());
        for (size_t i = 0; i < c.jids.size(); ++i)
            EXPECT_EQ(v.device_jids[i], c.jids[i]);
        /* The caller with a stored transaction marks them connected. */
        EXPECT_EQ(v.peers_connected_count, c.jids.size());
    }
    auto v = view();
    EXPECT_EQ(v.device_pids[0], 10);
    // The transport keeps nine SSRCs per device in one row: three for audio, then three for each
    // video slot. The values are the ones fill_device derives for slot 1.
    const pj_uint32_t ssrcs[9] = {1000, 1001, 1002, 1010, 1011, 1012, 1020, 1021, 1022};
    EXPECT_EQ(std::memcmp(v.device_ssrcs[0], ssrcs, sizeof(ssrcs)), 0);

    /* Pushing the same id again (the accept path does) in a group call is
     * ignored by the transport: the devices it holds stay. */
    ctx_->is_group_call_created_on_server = 0;
    log_.clear();
    EXPECT_EQ(update_transport_relay_info(ctx_), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("not setting relay info transaction_id 10 <= 10"));
    // With the flag back at 0 the call would offer three devices again. The count of 1 shows that
    // the ignored update did not replace the device list.
    EXPECT_EQ(view().device_count, 1u);
}

/* Signaling's list has room for seven devices, the transport takes five
 * peers: a longer list is refused whole and the transport keeps the relay
 * information it had. The refusal is returned; handle_relay_info goes on
 * without it (the call keeps the older relays). */
TEST_F(KoCallTransportMsgTest, PeerDevicesPastFiveAreRefusedByTheTransport)
{
    with_transport();
    ASSERT_EQ(ko_call_group_alloc_participants(group_, 2), PJ_SUCCESS);
    // No peers exist yet, so this gives the transport a first id without devices.
    ASSERT_EQ(install(1), PJ_SUCCESS);
    struct Case
    {
        unsigned first, second;     /* devices of the two peers */
        pj_status_t expected;
        unsigned held;              /* devices the transport then holds */
        bool cut_line;
    } cases[] = {
        {3, 2, PJ_SUCCESS, 5, false},
        {3, 3, PJ_EINVAL, 5, false},
        {5, 5, PJ_EINVAL, 5, true},     /* cut at seven by signaling first */
    };
    pj_uint32_t tid = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first + c.second);
        peer(0, kParticipantStateConnected, c.first);
        peer(1, kParticipantStateConnected, c.second);
        // Read before the update, since a refusal must leave exactly this id in place.
        const pj_int32_t held_tid = view().transaction_id;
        ko_call_relay_info_t r = relay_info(tid++);
        // The call stores the new id even where the transport refuses it next. After the two
        // refused cases the call holds 4 and the transport still 2.
        ASSERT_EQ(copy_relay_info(ctx_, &r), PJ_SUCCESS);
        log_.clear();
        EXPECT_EQ(update_transport_relay_info(ctx_), c.expected);
        auto v = view();
        EXPECT_EQ(v.device_count, c.held);
        if (c.expected == PJ_SUCCESS) {
            EXPECT_EQ(v.transaction_id, (pj_int32_t)r.transaction_id);
        } else {
            EXPECT_EQ(v.transaction_id, held_tid);
            char line[64];
            std::snprintf(line, sizeof(line), "relay info refused: %u peers",
                          c.cut_line ? 7u : c.first + c.second);
            EXPECT_TRUE(log_.contains(line));
        }
        // Ten devices are cut to seven by signaling and then refused for being more than five, so
        // the last case gives both log lines. Six devices fit signaling's list and give just the
        // refusal.
        EXPECT_EQ(log_.contains("more than 7 peer devices, the rest left out"), c.cut_line);
    }
    // From the accepted first case: three devices of slot 0 come first, then 301.2:2 and 301.3:3
    // of slot 1, which puts the latter at index 4.
    EXPECT_STREQ(view().device_jids[4], "301.3:3" U);

    /* Through the relay-information path the refusal is not the result. */
    ko_call_relay_info_t r = relay_info(tid);
    pj_status_t st = handle_relay_info(ctx_, &r, kMessageTypeGroupInfo);
    EXPECT_TRUE(st == PJ_SUCCESS || st == PJ_ENOTFOUND) << st;
    // The id is now 5 in the call, while the transport keeps 2 from the one accepted case.
    EXPECT_EQ(ctx_->relay_transaction_id, (pj_int32_t)tid);
    EXPECT_EQ(view().transaction_id, 2);
}

TEST_F(KoCallTransportMsgTest, PeersConnectedOnlyWhereTheRuleSays)
{
    ASSERT_EQ(ko_call_group_alloc_participants(group_, 1), PJ_SUCCESS);
    peer(0, kParticipantStateConnected);
    struct Case
    {
        const char *name;
        pj_uint32_t is_caller;
        pj_uint32_t tid;
        pj_int32_t delay;
        pj_uint32_t group;
        // A callee marks its peers connected even with id 0. A caller needs an id above 0, or else
        // both the delay setting and a group call; the delay alone in a one-to-one call is not
        // enough.
        unsigned expected;
    } cases[] = {
        {"caller, id 0", 1, 0, 0, 0, 0},
        {"caller, id 0, delayed group", 1, 0, 1, 1, 1},
        {"caller, delay one-to-one", 1, 0, 1, 0, 0},
        {"caller, id 5", 1, 5, 0, 0, 1},
        {"callee, id 0", 0, 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Id 5 turns on group-call mode for the life of the transport, and the cases after it must
        // not inherit that.
        fresh_transport();
        ctx_->is_caller = c.is_caller;
        ctx_->voip_params.tp.md_params.caller_delay_relay_election_until_streaming_start =
            c.delay;
        ctx_->is_group_call = c.group;
        ASSERT_EQ(install(c.tid), PJ_SUCCESS);
        EXPECT_EQ(view().peers_connected_count, c.expected);
    }
}

/* ------------------------------------------------------------------ options */

TEST_F(KoCallTransportMsgTest, PeerToPeerIsDisabledByParameterGroupOrUnknownCaller)
{
    auto offer = record<ko_call_offer_t>(kMessageTypeOffer);
    // The context stores the offer as a general message pointer and does not own it here. What the
    // record really is must be told from the kind in its header before offer fields are read.
    ctx_->incoming_offer = reinterpret_cast<ko_call_msg *>(offer.get());
    struct Case
    {
        const char *name;
        pj_uint32_t is_caller;
        pj_uint32_t not_in_contacts;
        pj_int32_t forbid;
        pj_int32_t disable;
        pj_uint32_t group;
        // The unknown-caller rule needs three things together: the callee side, a caller outside
        // the contacts and the setting that forbids it. The parameter and a group call each
        // disable peer-to-peer by themselves and give no contact log line.
        pj_bool_t expected;
        bool contact_line;
    } cases[] = {
        {"nothing", 0, 0, 0, 0, 0, PJ_FALSE, false},
        {"callee, unknown caller, forbidden", 0, 1, 1, 0, 0, PJ_TRUE, true},
        {"callee, unknown caller, allowed", 0, 1, 0, 0, 0, PJ_FALSE, false},
        {"caller side ignores contacts", 1, 1, 1, 0, 0, PJ_FALSE, false},
        {"parameter", 1, 0, 0, 1, 0, PJ_TRUE, false},
        {"group call", 0, 0, 0, 0, 1, PJ_TRUE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ctx_->is_caller = c.is_caller;
        offer->caller_not_in_contacts = c.not_in_contacts;
        ctx_->voip_params.tp.forbid_p2p_for_non_contact = c.forbid;
        ctx_->voip_params.tp.disable_p2p_transport = c.disable;
        ctx_->is_group_call = c.group;
        log_.clear();
        EXPECT_EQ(is_p2p_disabled(ctx_), c.expected);
        EXPECT_EQ(log_.contains("P2P connection is disabled because caller is not in the "
                                "contact list"),
                  c.contact_line);
    }
    /* A stored record of another kind is no offer. */
    offer->hdr.kind = kMessageTypeAccept;
    // These are the settings of the second case, which gave PJ_TRUE. Only the kind differs, so the
    // contact flag must not be read from a record that is no offer.
    offer->caller_not_in_contacts = 1;
    ctx_->voip_params.tp.forbid_p2p_for_non_contact = 1;
    ctx_->is_caller = 0;
    ctx_->is_group_call = 0;
    EXPECT_FALSE(is_p2p_disabled(ctx_));
}

TEST_F(KoCallTransportMsgTest, TransportOptionsCarryTheCallsOverrides)
{
    // Having no transport is a success here and not an error, so callers can apply options before
    // one exists.
    EXPECT_EQ(apply_transport_options(ctx_), PJ_SUCCESS);   /* no transport: nothing */
    with_transport();
    auto offer = record<ko_call_offer_t>(kMessageTypeOffer);
    offer->caller_not_in_contacts = 1;
    ctx_->incoming_offer = reinterpret_cast<ko_call_msg *>(offer.get());
    ctx_->voip_params.tp.forbid_p2p_for_non_contact = 1;
    ctx_->voip_params.tp.discard_peer_packets_for_non_contact = 1;
    ctx_->voip_params.tp.max_rtp_video_packet_resends = 3;
    ctx_->voip_params.ko_zero_rate_sig = 2;
    ctx_->video_enabled = 1;
    /* Peer-to-peer also needs UDP in the protocol policy. */
    struct Case
    {
        pj_uint32_t is_caller;
        pj_uint32_t policy;
        pj_int32_t disable;
        // The parameter is 1 throughout, but as a caller the call passes 0: the setting counts
        // only for a callee whose caller is not in the contacts.
        pj_int32_t discard;
        // In the first case the policy allows UDP and the contact rule still switches peer-to-peer
        // off. In the last nothing disables it, but a TCP policy is enough to keep it off.
        pj_bool_t p2p;
    } cases[] = {
        {0, VOIP_TP_POLICY_UDP, 1, 1, PJ_FALSE},
        {1, VOIP_TP_POLICY_UDP, 0, 0, PJ_TRUE},
        {1, VOIP_TP_POLICY_TCP, 0, 0, PJ_FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.is_caller);
        ctx_->is_caller = c.is_caller;
        ctx_->voip_params.tp.transport_protocol_policy = c.policy;
        ASSERT_EQ(apply_transport_options(ctx_), PJ_SUCCESS);
        ko_transport_p2p_opts_view_t o;
        ASSERT_EQ(ko_transport_p2p_get_options(ctx_->transport_p2p, &o), PJ_SUCCESS);
        EXPECT_EQ(o.tp.disable_p2p_transport, c.disable);
        EXPECT_EQ(o.p2p_enabled, c.p2p);
        EXPECT_EQ(o.tp.discard_peer_packets_for_non_contact, c.discard);
        EXPECT_EQ(o.tp.max_rtp_video_packet_resends, 3u);
        EXPECT_EQ(o.call.zero_rate_sig_mode, 2);
        EXPECT_EQ(o.call.video_enabled, 1u);
        EXPECT_EQ(o.call.is_group_call, 0u);
    }
}

TEST_F(KoCallTransportMsgTest, ZeroRateSignatureModeIsOneOrTwoElseZero)
{
    // Pairs of configured value and resulting mode. Values on both sides of the valid range, -1
    // and 3, fall back to 0 and are not clamped to the nearest mode.
    const int cases[][2] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 0}};
    for (const auto &c : cases) {
        ctx_->voip_params.ko_zero_rate_sig = c[0];
        EXPECT_EQ(zero_rate_sig_mode(ctx_), c[1]) << c[0];
    }
    EXPECT_EQ(zero_rate_sig_mode(nullptr), 0);
}

/* --------------------------------------------------------------- addresses */

TEST_F(KoCallTransportMsgTest, SocketAddressesBecomeSignalingBytes)
{
    ko_call_endpoint_addr_t m;
    pj_sockaddr a = v4("192.0.2.7", 5004);
    // Filled with a non-zero pattern so that the zero check on the IPv6 bytes proves they were
    // written and not just left alone.
    std::memset(&m, 0xEE, sizeof(m));
    sockaddr_to_msg_addr(pj_AF_INET(), &m, &a);
    const pj_uint8_t ip4[4] = {192, 0, 2, 7};
    const pj_uint8_t zero16[16] = {};
    EXPECT_EQ(std::memcmp(m.ipv4, ip4, 4), 0);
    EXPECT_EQ(std::memcmp(m.ipv6, zero16, 16), 0);
    // 5004 is 0x138C, and network order puts 0x13 first. Looking at single bytes makes the check
    // hold on hosts of either byte order.
    const pj_uint8_t *port = reinterpret_cast<const pj_uint8_t *>(&m.port);
    EXPECT_EQ(port[0], 0x13);
    EXPECT_EQ(port[1], 0x8c);
    EXPECT_EQ(sockaddr_port(&a), pj_htons(5004));

    pj_sockaddr b = v6("2001:db8::1", 443);
    sockaddr_to_msg_addr(pj_AF_INET6(), &m, &b);
    const pj_uint8_t ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(m.ipv6, ip6, 16), 0);
    EXPECT_EQ(std::memcmp(m.ipv4, zero16, 4), 0);
    EXPECT_EQ(m.port, pj_htons(443));

    // An address without a family has no port to read, and it gives 0 just as a null pointer does.
    pj_sockaddr none{};
    EXPECT_EQ(sockaddr_port(&none), 0);
    EXPECT_EQ(sockaddr_port(nullptr), 0);
}

// Each address has one family, so two entries give two candidates at the same places. The
// comparison covers family, address and port after both conversions.
TEST_F(KoCallTransportMsgTest, AddressesRoundTripThroughACandidate)
{
    with_transport();
    const pj_sockaddr addrs[] = {v4("192.0.2.7", 5004), v6("2001:db8::1", 443)};
    ko_call_candidate_list_t list{};
    list.count = 2;
    for (unsigned i = 0; i < 2; ++i)
        sockaddr_to_msg_addr(addrs[i].addr.sa_family, &list.candidates[i].addr, &addrs[i]);
    ASSERT_EQ(add_remote_candidates(ctx_, &list), PJ_SUCCESS);
    auto held = remote();
    ASSERT_EQ(held.size(), 2u);
    for (unsigned i = 0; i < 2; ++i)
        EXPECT_EQ(pj_sockaddr_cmp(&held[i].addr, &addrs[i]), 0) << i;
}

TEST_F(KoCallTransportMsgTest, LocalCandidatesComeInTheCallsFamily)
{
    ko_call_candidate_list_t out{};
    // A stale count, to show that it is reset to 0 even when the call fails for lack of a
    // transport.
    out.count = 5;
    EXPECT_EQ(fill_local_candidates(ctx_, &out), PJ_EINVAL);    /* no transport */
    EXPECT_EQ(out.count, 0);
    with_transport();
    EXPECT_EQ(fill_local_candidates(ctx_, &out), PJ_SUCCESS);   /* none gathered yet */
    EXPECT_EQ(out.count, 0);
    /* The transport binds its socket once: the family is the first one
     * the host has. */
    for (int af : {pj_AF_INET(), pj_AF_INET6()}) {
        SCOPED_TRACE(ko_transport_af_name(af));
        if (ko_transport_has_local_addr(af) != 1)
            continue;
        // The family is kept in the call and in the transport, and both must agree before
        // gathering.
        ctx_->relay_af = (pj_uint16_t)af;
        const pj_status_t af_st = ko_transport_p2p_set_relay_af(ctx_->transport_p2p, af);
        ASSERT_TRUE(af_st == PJ_SUCCESS || af_st == PJ_EIGNORED) << af_st;   /* 70020: unchanged */
        if (gather_host_candidates(ctx_) != PJ_SUCCESS) {
            EXPECT_EQ(ko_transport_has_local_addr(af), 0);
            continue;
        }
        ko_transport_cand_t cands[KO_TRANSPORT_P2P_MAX_CANDS];
        unsigned n = 0;
        ASSERT_EQ(ko_transport_p2p_get_local_candidates(ctx_->transport_p2p, cands,
                                                        KO_TRANSPORT_P2P_MAX_CANDS, &n),
                  PJ_SUCCESS);
        ASSERT_EQ(fill_local_candidates(ctx_, &out), PJ_SUCCESS);
        ASSERT_EQ(out.count, n);
        for (unsigned i = 0; i < n; ++i) {
            ko_call_endpoint_addr_t want;
            sockaddr_to_msg_addr(af, &want, &cands[i].addr);
            // The whole structure is compared, so the bytes of the unused family have to be zero
            // in both as well.
            EXPECT_EQ(std::memcmp(&out.candidates[i].addr, &want, sizeof(want)), 0);
            EXPECT_EQ(out.candidates[i].priority, cands[i].priority);
        }
        break;
    }
}

/* --------------------------------------------------------- IP version, create */

TEST_F(KoCallTransportMsgTest, SwitchIpVersionOnlyToAFamilyTheHostHas)
{
    with_transport();
    // Both directions are tried, so a host with a single family goes through the successful switch
    // once and the refused one once.
    for (int from : {pj_AF_INET(), pj_AF_INET6()}) {
        const int to = ko_transport_other_af(from);
        SCOPED_TRACE(ko_transport_af_name(to));
        ctx_->relay_af = (pj_uint16_t)from;
        const pj_status_t af_st = ko_transport_p2p_set_relay_af(ctx_->transport_p2p, from);
        ASSERT_TRUE(af_st == PJ_SUCCESS || af_st == PJ_EIGNORED) << af_st;   /* 70020: unchanged */
        log_.clear();
        pj_status_t st = switch_ip_version(ctx_, PJ_FALSE);
        std::string name = ko_transport_af_name(to);
        if (ko_transport_has_local_addr(to)) {
            EXPECT_EQ(st, PJ_SUCCESS);
            EXPECT_EQ(ctx_->relay_af, to);
            EXPECT_EQ(view().relay_af, to);
            EXPECT_TRUE(log_.contains("Switching to using " + name));
        } else {
            EXPECT_EQ(st, PJ_ENOTFOUND);
            // A refused switch must leave the call and the transport on the old family; changing
            // just one of them would let the two disagree.
            EXPECT_EQ(ctx_->relay_af, from);
            EXPECT_EQ(view().relay_af, from);
            EXPECT_TRUE(log_.contains("cannot switch to " + name + ": not available"));
        }
    }
}

TEST_F(KoCallTransportMsgTest, CreateStoresTheTransportOrPostsEvent29)
{
    log_.clear();
    ASSERT_EQ(create_p2p_transport(ctx_), PJ_SUCCESS);
    EXPECT_NE(ctx_->transport_p2p, nullptr);
    EXPECT_TRUE(log_.contains("create_p2p_transport start"));
    EXPECT_TRUE(log_.contains("create_p2p_transport success"));
    EXPECT_EQ(ko_transport_p2p_destroy(ctx_->transport_p2p), PJ_SUCCESS);
    // Cleared so that the failing creation below can show that it stores nothing, and so that
    // TearDown does not destroy the transport a second time.
    ctx_->transport_p2p = nullptr;

    /* The transport's pool comes from the engine's endpoint: a factory
     * that makes none fails the creation. */
    pj_pool_factory *pf = ko_call_get_pool_factory();
    ASSERT_NE(pf, nullptr);
    auto *const made = pf->create_pool;
    // A lambda without captures converts to the plain function pointer this C structure holds.
    pf->create_pool = [](pj_pool_factory *, const char *, pj_size_t,
                         pj_size_t) -> pj_pool_t * { return nullptr; };
    log_.clear();
    const pj_status_t st = create_p2p_transport(ctx_);
    // Restored before any check, because a failed assertion would leave the test early and the
    // engine would keep a factory that makes no pools.
    pf->create_pool = made;
    EXPECT_EQ(st, PJ_ENOMEM);
    EXPECT_EQ(ctx_->transport_p2p, nullptr);
    EXPECT_TRUE(log_.contains("ko_transport_p2p_create error"));
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back(), KO_CALL_EVENT_P2P_TRANSPORT_CREATE_FAILED);
}

} // namespace
