/* The transport's candidates: the port-predicting widening of reflexive
 * candidates, merging remote candidates (the twenty limit, duplicates,
 * port-predicting updates), the marks handed out with local candidates,
 * the public-address choice and the signaling address form. */
#include "ko_test.h"
#include "ko_test_endpt.h"
#include "ko_transport_p2p_int.h"

#include <pjmedia/transport/ko_transport_p2p.h>

#include <pj/errno.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// The family comes from the text itself: a colon means IPv6, otherwise IPv4. The port is given in
// host order. A failed parse is recorded as a test failure but does not stop the caller, which
// still gets the address back.
pj_sockaddr ip(const char *text, pj_uint16_t port)
{
    pj_sockaddr a;
    pj_str_t s = pj_str(const_cast<char *>(text));
    const int af = std::strchr(text, ':') ? pj_AF_INET6() : pj_AF_INET();
    EXPECT_EQ(pj_sockaddr_init(af, &a, &s, port), PJ_SUCCESS);
    return a;
}

// Value-initialising the struct leaves fields not set here at zero, so a test sees only the
// address, priority and mark it asked for.
ko_transport_cand_t cand(const char *text, pj_uint16_t port, pj_uint32_t prio = 1,
                         pj_uint32_t predicting = 0)
{
    ko_transport_cand_t c{};
    c.addr = ip(text, port);
    c.priority = prio;
    c.port_predicting = predicting;
    return c;
}

class TransportCandsTest : public ko_test::EngineTest
{
protected:
    // The endpoint has to exist before the transport, which is created on it. A failed ASSERT
    // returns from here at once and skips the test body, but TearDown still runs, possibly with
    // tp_ still null.
    void SetUp() override
    {
        EngineTest::SetUp();
        endpt_ = std::make_unique<ko_test::TestEndpt>(1);
        ASSERT_NE(endpt_->get(), nullptr);
        ASSERT_EQ(ko_transport_p2p_create(endpt_->get(), nullptr, nullptr, nullptr, 0, 0, nullptr,
                                          PJ_FALSE, 0, nullptr, &tp_),
                  PJ_SUCCESS);
        t_ = ko_tp_from(tp_);
    }
    // Reverse order of SetUp: the transport goes first because it was created on the endpoint, and
    // the base fixture goes last.
    void TearDown() override
    {
        if (tp_) {
            EXPECT_EQ(ko_transport_p2p_destroy(tp_), PJ_SUCCESS);
        }
        endpt_.reset();
        EngineTest::TearDown();
    }
    // Changes the configuration of the live transport with all its locks held, so a test can call
    // it again for each case of a loop.
    void predicting(int range)
    {
        ko_transport_lock_all(t_);
        t_->cfg.tp.enable_port_predicting = 1;
        t_->cfg.tp.port_predicting_range = range;
        ko_transport_unlock_all(t_);
    }
    /* A reflexive address as a relay reports it. */
    int reflexive(const char *text, pj_uint16_t port)
    {
        pj_sockaddr a = ip(text, port);
        ko_transport_cand_t ev{};
        // The list is changed with list_mutex held by this helper across the whole call. The
        // result is 1 when a candidate was added and 0 when the address was taken as one already
        // stored.
        ko_mutex_lock(t_->list_mutex);
        const int r = ko_tp_add_local_cand(t_, &a, nullptr, &ev);
        ko_mutex_unlock(t_->list_mutex);
        return r;
    }
    std::vector<ko_transport_cand_t> local()
    {
        ko_transport_cand_t out[KO_TRANSPORT_P2P_MAX_CANDS];
        unsigned n = 0;
        EXPECT_EQ(ko_transport_p2p_get_local_candidates(tp_, out, KO_TRANSPORT_P2P_MAX_CANDS, &n),
                  PJ_SUCCESS);
        // Only the first n entries were filled in; the rest of the array is uninitialised and must
        // not be copied.
        return std::vector<ko_transport_cand_t>(out, out + n);
    }
    std::vector<ko_transport_cand_t> remote()
    {
        ko_transport_cand_t out[KO_TRANSPORT_P2P_MAX_CANDS];
        unsigned n = 0;
        EXPECT_EQ(ko_transport_p2p_get_remote_candidates(tp_, out, KO_TRANSPORT_P2P_MAX_CANDS,
                                                         &n),
                  PJ_SUCCESS);
        return std::vector<ko_transport_cand_t>(out, out + n);
    }

    std::unique_ptr<ko_test::TestEndpt> endpt_;
    pjmedia_transport *tp_ = nullptr;
    // The internal view of tp_, for settings and state the public calls do not reach. It has no
    // release of its own and is valid only while tp_ lives.
    transport_p2p *t_ = nullptr;
};

TEST_F(TransportCandsTest, AReflexivePortMovesUpOnlyWithinThePredictingRange)
{
    // Each case starts from port 10000 with a range of 20. 10015 is 15 above and replaces it;
    // 10030 is 30 above, beyond the range, so 10000 stays; 9990 is lower, and the stored port
    // never moves down.
    struct Case
    {
        const char *name;
        pj_uint16_t later;
        pj_uint16_t want;
    } cases[] = {{"15 above, range 20", 10015, 10015},
                 {"30 above, range 20", 10030, 10000},
                 {"below the stored port", 9990, 10000}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // One transport serves all the cases, so the candidate and the lowest and highest port
        // seen are both wiped. Otherwise the first address of the next case would meet the old
        // candidate and not return 1.
        ko_mutex_lock(t_->list_mutex);
        t_->local_cand_count = 0;
        t_->refl_port_lo = t_->refl_port_hi = 0;
        ko_mutex_unlock(t_->list_mutex);
        predicting(20);
        ASSERT_EQ(reflexive("198.51.100.7", 10000), 1);
        EXPECT_EQ(reflexive("198.51.100.7", k.later), 0);   /* never a second candidate */
        auto l = local();
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(pj_sockaddr_get_port(&l[0].addr), k.want);
        EXPECT_EQ(l[0].is_host, 0u);
        EXPECT_EQ(l[0].priority, 1u);   /* reflexive, first generation */
    }
    // The log is not cleared between cases, so messages from the whole loop can be checked here:
    // the move comes from the 10015 case, the refusal from the 10030 case.
    EXPECT_TRUE(log_.contains("PORT PREDICTING: Update cand port to a larger port number from "
                              "10000 to 10015"));
    EXPECT_TRUE(log_.contains("as they depart too much from each other (gap > 20)"));
}

TEST_F(TransportCandsTest, ThePortsSeenDecideThePredictingMarkHandedOut)
{
    // The mark depends on the spread between the ports seen against the range. The same port twice
    // gives 0 and keeps the mark; 10000 and 10005 give 5, which fits in 20 but not in 3, so the
    // last case hands out 0.
    struct Case
    {
        const char *name;
        int range;
        pj_uint16_t second;
        pj_uint32_t want;
    } cases[] = {{"one port", 20, 10000, 1}, {"spread 5, range 20", 20, 10005, 1},
                 {"spread 5, range 3", 3, 10005, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ko_mutex_lock(t_->list_mutex);
        t_->local_cand_count = 0;
        t_->refl_port_lo = t_->refl_port_hi = 0;
        ko_mutex_unlock(t_->list_mutex);
        predicting(k.range);
        ASSERT_EQ(reflexive("198.51.100.7", 10000), 1);
        (void)reflexive("198.51.100.7", k.second);
        auto l = local();
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0].port_predicting, k.want);
    }
}

TEST_F(TransportCandsTest, RemoteCandidatesPastTwentyAreRefusedWholeAndDuplicatesKeptOnce)
{
    std::vector<ko_transport_cand_t> many;
    // Ports 5000 to 5020 are all different, so the refusal is due to the count of 21 and not to
    // duplicates.
    for (int i = 0; i < 21; ++i)
        many.push_back(cand("192.0.2.20", (pj_uint16_t)(5000 + i)));
    EXPECT_EQ(ko_transport_p2p_add_remote_candidates(tp_, many.data(), 21), PJ_ETOOMANY);
    // Nothing is stored, not even the first twenty.
    EXPECT_TRUE(remote().empty());
    EXPECT_TRUE(log_.contains("Error: Too many candidates: 21, ignore"));

    ko_transport_cand_t c = cand("192.0.2.30", 6000, 3);
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(tp_, &c, 1), PJ_SUCCESS);
    // Cleared so that the message checked below can only come from the second add. That add still
    // succeeds: a duplicate is skipped, not an error.
    log_.clear();
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(tp_, &c, 1), PJ_SUCCESS);
    EXPECT_EQ(remote().size(), 1u);
    EXPECT_TRUE(log_.contains("Skipping duplicate remote candidate"));

    // Each entry breaks one argument and keeps the other valid, so each check is exercised on its
    // own.
    struct Bad
    {
        const char *name;
        const ko_transport_cand_t *cands;
        int count;
    } bad[] = {{"no candidates", &c, 0}, {"negative count", &c, -1}, {"NULL", nullptr, 1}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(ko_transport_p2p_add_remote_candidates(tp_, b.cands, b.count), PJ_EINVAL);
    }
    EXPECT_EQ(remote().size(), 1u);
}

TEST_F(TransportCandsTest, WithPortPredictingTheSameIpUpdatesPortAndMark)
{
    predicting(20);
    ko_transport_cand_t first = cand("192.0.2.40", 7000, 3);
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(tp_, &first, 1), PJ_SUCCESS);
    // Same IP, but a new port, priority and mark: the stored entry takes all three (7000 to 7004,
    // 3 to 5, 0 to 1) and the list stays at one.
    ko_transport_cand_t moved = cand("192.0.2.40", 7004, 5, 1);
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(tp_, &moved, 1), PJ_SUCCESS);
    auto r = remote();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(pj_sockaddr_get_port(&r[0].addr), 7004);
    EXPECT_EQ(r[0].priority, 5u);
    EXPECT_EQ(r[0].port_predicting, 1u);
    EXPECT_TRUE(log_.contains("Update remote candidate with port predicting:"));
}

TEST(TransportCandsPublic, TheLastPublicCandidateElseTheFallbackElseTheLast)
{
    const ko_transport_cand_t all_private[] = {cand("10.0.0.1", 1), cand("192.168.1.2", 2),
                                               cand("100.64.3.4", 3)};
    const ko_transport_cand_t mixed[] = {cand("203.0.113.1", 1), cand("10.0.0.1", 2),
                                         cand("198.51.100.2", 3), cand("169.254.1.1", 4)};
    const ko_transport_cand_t fb = cand("203.0.113.99", 9);
    // The search result is compared by pointer: it is an element of the caller's array or the
    // fallback itself, not a copy. Index 2 wins over the public address at index 0, and the
    // link-local one after it is passed over.
    EXPECT_EQ(ko_transport_find_public_addr(mixed, 4, nullptr), &mixed[2]);
    EXPECT_EQ(ko_transport_find_public_addr(all_private, 3, &fb), &fb);
    EXPECT_EQ(ko_transport_find_public_addr(all_private, 3, nullptr), &all_private[2]);
    EXPECT_EQ(ko_transport_find_public_addr(nullptr, 0, nullptr), nullptr);
}

TEST(TransportCandsMsgAddr, FamilyAddressAndPortInNetworkOrder)
{
    // The two bytes of 0x1234 differ, so a port left in host order on a little-endian machine
    // would show up as 0x34 first.
    ko_transport_cand_t v4 = cand("192.0.2.1", 0x1234);
    ko_call_endpoint_addr_t out;
    ko_transport_candidate_to_msg_addr(pj_AF_INET(), &v4, &out);
    const pj_uint8_t want4[4] = {192, 0, 2, 1};
    EXPECT_EQ(std::memcmp(out.ipv4, want4, 4), 0);
    const pj_uint8_t *port = reinterpret_cast<const pj_uint8_t *>(&out.port);
    EXPECT_EQ(port[0], 0x12);
    EXPECT_EQ(port[1], 0x34);
    /* Asked for the other family: nothing. */
    ko_transport_candidate_to_msg_addr(pj_AF_INET6(), &v4, &out);
    // The same struct is reused and still held the port from the IPv4 call, so a zero shows that
    // the call cleared it.
    EXPECT_EQ(out.port, 0);
}

} // namespace
