/*
 * Checks the control side of the peer-to-peer transport: what it keeps or refuses when candidates,
 * relay info, options and callbacks are handed to it. A fixture makes one transport for each test
 * and destroys it afterwards. Tests feed it through the public calls and read the result back
 * through view structures, or from transport_p2p itself where they need the stored records.
 * Refused input is judged both by its status and by the stored state, which must not have changed.
 * No test here sends media or runs connectivity checks.
 */
#include "ko_test.h"
#include "ko_test_addr.h"
#include "ko_test_endpt.h"
#include "ko_transport_p2p_int.h"

#include <pjmedia/transport/ko_transport_active_sock.h>

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia/transport/ko_transport_srtp.h>

#include <pj/errno.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ko_test::v4;
using ko_test::v6;

// The priority goes through one byte here, so values above 255 would be cut; the largest one used
// below is 200.
ko_transport_cand_t cand(const pj_sockaddr &a, pj_uint8_t prio)
{
    ko_transport_cand_t c{};
    c.addr = a;
    c.priority = prio;
    return c;
}

/* A relay list with one relay: UDP 198.51.100.1:3478 and [2001:db8::1]:3478. */
ko_call_relay_list_t one_relay()
{
    // Address bytes and ports are both in network order in this record, hence pj_htons. The
    // installed slots are later compared with addresses built from the plain number 3478, which
    // shows that the transport converts nothing twice.
    ko_call_relay_list_t list{};
    ko_call_relay_addr_t ra{};
    const pj_uint8_t ip4[4] = {198, 51, 100, 1};
    std::memcpy(ra.ipv4, ip4, 4);
    ra.ipv6[0] = 0x20;
    ra.ipv6[1] = 0x01;
    ra.ipv6[2] = 0x0d;
    ra.ipv6[3] = 0xb8;
    ra.ipv6[15] = 1;
    ra.ipv4_port = pj_htons(3478);
    ra.ipv6_port = pj_htons(3478);
    EXPECT_EQ(add_relay_to_list(1, 0, KO_CALL_RELAY_PROTO_UDP, PJ_TRUE, PJ_TRUE, &ra, &list),
              PJ_SUCCESS);
    return list;
}

// Holds one transport with nothing configured yet: no options, relay info, candidates or
// callbacks. Tests rely on these starting values, such as a transaction id of -1.
class KoTransportP2pTest : public ko_test::EngineTest
{
protected:
    // The engine is set up before the transport is made on it. The log level is raised to 6, the
    // most detailed one, so that the lines which tests look for in log_ are not filtered out.
    void SetUp() override
    {
        EngineTest::SetUp();
        pj_log_set_level(6);
        ASSERT_EQ(ko_test::make_p2p_transport(&tp_), PJ_SUCCESS);
    }
    // Reverse order of SetUp: the transport goes first, while the engine it was made on still
    // exists.
    void TearDown() override
    {
        EXPECT_EQ(ko_transport_p2p_destroy(tp_), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    pj_status_t install(const ko_call_relay_list_t &list, pj_int32_t tid)
    {
        return ko_transport_p2p_set_relay_info(tp_, &list, 0, nullptr, nullptr, nullptr, nullptr,
                                               0, tid, nullptr, 0, 0);
    }

    ko_transport_p2p_relay_view_t view()
    {
        ko_transport_p2p_relay_view_t v;
        EXPECT_EQ(ko_transport_p2p_get_relay_view(tp_, &v), PJ_SUCCESS);
        return v;
    }

    // The buffer has room for five more than the limit. If the transport ever held more than
    // twenty, the size would show it instead of being hidden by a buffer of just the right length.
    std::vector<ko_transport_cand_t> remote()
    {
        std::vector<ko_transport_cand_t> out(KO_TRANSPORT_P2P_MAX_CANDS + 5);
        unsigned n = 0;
        EXPECT_EQ(ko_transport_p2p_get_remote_candidates(tp_, out.data(), (unsigned)out.size(),
                                                         &n),
                  PJ_SUCCESS);
        out.resize(n);
        return out;
    }

    unsigned latencies(const char *peer)
    {
        ko_transport_relay_latency_t out[KO_TRANSPORT_P2P_MAX_LATENCIES];
        unsigned n = 99;
        EXPECT_EQ(ko_transport_p2p_get_remote_relay_latencies(tp_, peer, out,
                                                              KO_TRANSPORT_P2P_MAX_LATENCIES, &n),
                  PJ_SUCCESS);
        return n;
    }

    pjmedia_transport *tp_ = nullptr;
};

// Follows one list through an update in place, a refused batch and a batch that fills it to the
// last entry.
TEST_F(KoTransportP2pTest, RemoteCandidatesAreKeptOnceEachAndStopAtTwenty)
{
    std::vector<ko_transport_cand_t> first = {cand(v4("192.0.2.10", 4000), 9),
                                              cand(v6("2001:db8::10", 4000), 8)};
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(tp_, first.data(), 2), PJ_SUCCESS);
    /* The same address again takes the new priority, not a new entry. */
    ko_transport_cand_t again = cand(v4("192.0.2.10", 4000), 200);
    again.port_predicting = 1;
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(tp_, &again, 1), PJ_SUCCESS);
    auto held = remote();
    ASSERT_EQ(held.size(), 2u);
    // The entry is found by its address and port and keeps its place in the list; only the
    // priority changes, from 9 to 200.
    EXPECT_EQ(held[0].priority, 200u);
    /* Without port predicting the flag is not taken over. */
    EXPECT_EQ(held[0].port_predicting, 0u);

    /* A batch that would pass twenty is refused whole. */
    std::vector<ko_transport_cand_t> many;
    // The ports differ, 5000 to 5024, so none of the 25 can be taken for a repeat of another and
    // each would need an entry of its own.
    for (int i = 0; i < 25; ++i)
        many.push_back(cand(v4("192.0.2.20", (pj_uint16_t)(5000 + i)), 1));
    log_.clear();
    // The limit is applied to the sum, 2 held plus 25 new, before anything is stored. That is why
    // the log says 27 and the list still has its two entries.
    EXPECT_EQ(ko_transport_p2p_add_remote_candidates(tp_, many.data(), (int)many.size()),
              PJ_ETOOMANY);
    held = remote();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_TRUE(log_.contains("Error: Too many candidates: 27, ignore"));
    // 2 held plus 18 new makes exactly twenty, so the limit itself is still allowed. It also shows
    // that the refused batch left nothing behind, or these 18 would not fit.
    EXPECT_EQ(ko_transport_p2p_add_remote_candidates(tp_, many.data(), 18), PJ_SUCCESS);
    EXPECT_EQ(remote().size(), (size_t)KO_TRANSPORT_P2P_MAX_CANDS);
}

// In the last row a good candidate stands before the bad one. The list must stay empty there too,
// so the whole batch has to be validated before the first entry is stored.
TEST_F(KoTransportP2pTest, UnusableCandidatesAreRefusedWhole)
{
    pj_sockaddr none{};
    const std::vector<ko_transport_cand_t> cases[] = {
        {cand(v4("192.0.2.1", 0), 1)},                      /* no port */
        {cand(v4("0.0.0.0", 9), 1)},                        /* any address */
        {cand(v4("192.0.2.1", 9), 1), cand(none, 1)},       /* no family */
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ko_transport_p2p_add_remote_candidates(tp_, c.data(), (unsigned)c.size()),
                  PJ_EINVAL);
        EXPECT_TRUE(remote().empty());
    }
    EXPECT_EQ(ko_transport_p2p_add_remote_candidates(tp_, nullptr, 1), PJ_EINVAL);
    // An empty batch does not excuse a null transport: the transport is checked whatever the
    // count.
    EXPECT_EQ(ko_transport_p2p_add_remote_candidates(nullptr, nullptr, 0), PJ_EINVAL);
}

// Gives a complete set of relay info, then looks at the stored records field by field. The arrays
// for peers, ids and SSRCs run in parallel, so index 1 in each of them belongs to the same device.
TEST_F(KoTransportP2pTest, RelayInfoIsInstalledIntoTheRelayRecords)
{
    ko_call_relay_list_t list = one_relay();
    char jids[2][KO_TRANSPORT_P2P_JID_TEXT] = {"101.1:1@u", "102.2:1@u"};
    pj_uint16_t pids[2] = {1, 2};
    pj_uint32_t ssrcs[2][KO_TRANSPORT_P2P_DEVICE_SSRCS] = {};
    // The value names its place: device 1, entry 3 gives 103. A mix-up of devices or entries would
    // thus show in the number read back.
    for (unsigned i = 0; i < 2; ++i)
        for (unsigned k = 0; k < KO_TRANSPORT_P2P_DEVICE_SSRCS; ++k)
            ssrcs[i][k] = i * 100 + k;
    ko_call_relay_token_t tokens[KO_CALL_MSG_MAX_TOKENS] = {};
    // The relay does not carry the token itself but an index into this table. The byte 0xAB found
    // later in the relay record shows that the index was resolved and the token copied.
    tokens[0].bytes[0] = 0xAB;
    tokens[0].length = 1;
    const pj_uint8_t key[24] = {1, 2, 3};

    ASSERT_EQ(ko_transport_p2p_set_relay_info(tp_, &list, 2, jids, pids, ssrcs, tokens, 1, 0,
                                              key, 24, 4),
              PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("setting relay info, num_relays: 1, num_peers: 2, num_tokens: "
                              "1,transaction_id: 0, relay_key_len: 24"));
    // The view does not give the slots and tokens as they are stored for sending, so the test
    // reads the transport's own configuration.
    transport_p2p *t = ko_tp_from(tp_);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->cfg.relay_count, 1u);
    const relay_info_t &r = t->cfg.relays[0];
    /* IPv4 first: the relay family at creation. */
    ASSERT_TRUE(r.slots[KO_TP_SLOT_UDP_FIRST].set);
    const pj_sockaddr want4 = v4("198.51.100.1", 3478), want6 = v6("2001:db8::1", 3478);
    EXPECT_EQ(pj_sockaddr_cmp(&r.slots[KO_TP_SLOT_UDP_FIRST].addr, &want4), 0);
    ASSERT_TRUE(r.slots[KO_TP_SLOT_UDP_SECOND].set);
    EXPECT_EQ(pj_sockaddr_cmp(&r.slots[KO_TP_SLOT_UDP_SECOND].addr, &want6), 0);
    // The relay was listed for UDP only, so the TCP slots must stay unset although the address is
    // known.
    EXPECT_FALSE(r.slots[KO_TP_SLOT_TCP_FIRST].set);
    EXPECT_EQ(r.token_len, 1u);
    EXPECT_EQ(r.token[0], 0xAB);
    EXPECT_EQ(r.key_len, 24u);
    EXPECT_EQ(r.padded, 1);
    ASSERT_EQ(t->cfg.peer_count, 2u);
    EXPECT_STREQ(t->cfg.peers[1].device_id, "102.2:1@u");
    EXPECT_EQ(t->cfg.peers[1].pid, 2);
    // -1 means that no relay has been chosen for this peer; 0 would already name the first one.
    EXPECT_EQ(t->cfg.peers[1].best_rx_relay, -1);
    EXPECT_EQ(t->cfg.peers[1].net_medium, 3);
    pj_uint32_t video_ssrc;
    // streams is addressed in bytes, so offset 12 is the fourth 4-byte SSRC of the device. For
    // device 1 that is 1 * 100 + 3 = 103. memcpy reads it without assuming alignment.
    std::memcpy(&video_ssrc, &t->cfg.peers[1].streams[12], 4);
    EXPECT_EQ(video_ssrc, 103u);
    auto v = view();
    EXPECT_EQ(v.relays.count, 1);
    EXPECT_EQ(v.device_count, 2u);
    // 0 is a real transaction id here, distinct from the -1 of a transport that has had no relay
    // info.
    EXPECT_EQ(v.transaction_id, 0);
    EXPECT_EQ(std::memcmp(v.relay_key, key, 24), 0);
}

// Each call passes transaction id 5, and the view must still say -1 afterwards. A refused message
// thus does not use up its id, and a correct one with the same id could follow.
TEST_F(KoTransportP2pTest, BadRelayInfoIsRefusedWholeAndChangesNothing)
{
    // The arrays have six rows and the key 25 bytes, one more than is accepted, so even the
    // oversized cases describe memory that really exists.
    char jids[6][KO_TRANSPORT_P2P_JID_TEXT] = {"a@u", "b@u", "c@u", "d@u", "e@u", "f@u"};
    pj_uint16_t pids[6] = {};
    pj_uint32_t ssrcs[6][KO_TRANSPORT_P2P_DEVICE_SSRCS] = {};
    ko_call_relay_token_t tokens[KO_CALL_MSG_MAX_TOKENS] = {};
    tokens[0].length = 4;
    const pj_uint8_t key[25] = {};
    // Each row departs from a valid call in one value only: one relay, one peer, one token of 4
    // bytes, no key, token index 0. With one token the only valid index is 0, so index 1 is the
    // first that is out of range.
    struct Case
    {
        const char *what;
        unsigned relays, peers, tokens, token_len, key_len;
        pj_uint8_t token_id;
    } cases[] = {
        {"six peers", 1, 6, 1, 4, 0, 0},
        {"no relay", 0, 1, 1, 4, 0, 0},
        {"nine relays", 9, 1, 1, 4, 0, 0},
        {"no token", 1, 1, 0, 4, 0, 0},
        {"token index equal to the count", 1, 1, 1, 4, 0, 1},
        /* Longer than their fields: refused, never cut. */
        {"token of 257 bytes", 1, 1, 1, 257, 0, 0},
        {"key of 25 bytes", 1, 1, 1, 4, 25, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ko_call_relay_list_t list = one_relay();
        // The other relay records are copies of the valid one, so a larger count is refused for
        // the count and not for what the records contain.
        for (unsigned i = 1; i < KO_CALL_MAX_RELAYS; ++i)
            list.relays[i] = list.relays[0];
        list.count = (pj_uint8_t)c.relays;
        list.relays[0].token_id = c.token_id;
        // The token table is shared by the cases, so its length is set again in each round; the
        // relay list is built anew.
        tokens[0].length = c.token_len;
        EXPECT_EQ(ko_transport_p2p_set_relay_info(tp_, &list, c.peers, jids, pids, ssrcs, tokens,
                                                  c.tokens, 5, key, c.key_len, 0),
                  PJ_EINVAL);
        EXPECT_EQ(ko_tp_from(tp_)->cfg.relay_count, 0u);
        EXPECT_EQ(view().transaction_id, -1);
    }
}

// Relay info must carry a higher transaction id than the one held. After 7, another 7 is turned
// away and 8 is taken, so a repeated or late message cannot put old relays back.
TEST_F(KoTransportP2pTest, OlderRelayInfoIsIgnoredInAGroupCall)
{
    ko_call_relay_list_t list = one_relay();
    ko_call_relay_token_t tokens[1] = {};
    tokens[0].length = 2;
    // With zero peers the three peer arrays may be null, and so may the key when its length is 0.
    ASSERT_EQ(ko_transport_p2p_set_relay_info(tp_, &list, 0, nullptr, nullptr, nullptr, tokens,
                                              1, 7, nullptr, 0, 0),
              PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("switching relay info to group call mode"));
    EXPECT_EQ(ko_tp_from(tp_)->cfg.re.p2p_retry_mode, 1);
    // A stale message has its own status, PJ_EIGNORED, so a caller can tell it from malformed
    // input, which gives PJ_EINVAL.
    EXPECT_EQ(ko_transport_p2p_set_relay_info(tp_, &list, 0, nullptr, nullptr, nullptr, tokens, 1,
                                              7, nullptr, 0, 0),
              PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("not setting relay info transaction_id 7 <= 7"));
    EXPECT_EQ(ko_transport_p2p_set_relay_info(tp_, &list, 0, nullptr, nullptr, nullptr, tokens, 1,
                                              8, nullptr, 0, 0),
              PJ_SUCCESS);
    EXPECT_EQ(view().transaction_id, 8);
}

// Each option structure gets a recognisable value, which shows that all five are copied to their
// own place in the view.
TEST_F(KoTransportP2pTest, OptionsAreKeptAndDecidePeerToPeer)
{
    ko_transport_p2p_opts_view_t o;
    // Reading the options works before any were applied; the applied flag tells whether the rest
    // of the view means anything.
    ASSERT_EQ(ko_transport_p2p_get_options(tp_, &o), PJ_SUCCESS);
    EXPECT_FALSE(o.applied);
    voip_tp_params_t tpo{};
    tpo.max_rtp_video_packet_resends = 7;
    tpo.transport_protocol_policy = VOIP_TP_POLICY_UDP;
    voip_xor_cipher_params_t xc{};
    xc.p1 = 12;
    voip_re_params_t re{};
    re.proto = 1;
    voip_sfu_params_t sfu{};
    sfu.enable_vorn_sfu = 1;
    ko_transport_p2p_call_opts_t call{2, 0, 1, 0};
    // Both rounds use the same transport: the first enables peer-to-peer and the second turns it
    // off again. Options applied later therefore replace the earlier ones and are not merged with
    // them.
    for (int disable = 0; disable < 2; ++disable) {
        tpo.disable_p2p_transport = disable;
        ASSERT_EQ(ko_transport_p2p_apply_options(tp_, &tpo, &xc, &re, &sfu, &call),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_transport_p2p_get_options(tp_, &o), PJ_SUCCESS);
        EXPECT_TRUE(o.applied);
        EXPECT_EQ(o.p2p_enabled, disable ? PJ_FALSE : PJ_TRUE);
        EXPECT_EQ(o.tp.max_rtp_video_packet_resends, 7u);
        EXPECT_EQ(o.xor_cipher.p1, 12u);
        EXPECT_EQ(o.relay.proto, 1);
        EXPECT_EQ(o.sfu.enable_vorn_sfu, 1);
        EXPECT_EQ(o.call.zero_rate_sig_mode, 2);
        EXPECT_EQ(o.call.video_enabled, 1u);
    }
    // The structures are required together: leaving one of them null refuses the call.
    EXPECT_EQ(ko_transport_p2p_apply_options(tp_, &tpo, nullptr, &re, &sfu, &call), PJ_EINVAL);
}

// Checks the start flag both in the view and in the transport itself, then the answers for a
// transport that cannot be started.
TEST_F(KoTransportP2pTest, MediaStartAndStopOnlyOnThisTransport)
{
    EXPECT_FALSE(view().media_started);
    ASSERT_EQ(pjmedia_transport_media_start(tp_, pool(), nullptr, nullptr, 0), PJ_SUCCESS);
    EXPECT_TRUE(view().media_started);
    EXPECT_TRUE(ko_tp_from(tp_)->started);
    ASSERT_EQ(pjmedia_transport_media_stop(tp_), PJ_SUCCESS);
    EXPECT_FALSE(ko_tp_from(tp_)->started);

    /* a transport without a table of operations */
    pjmedia_transport bare;
    // Zeroing leaves the pointer to the operations null. The calls must look at it before going
    // through it: a transport without operations is reported as not supported, a null transport as
    // an invalid argument.
    std::memset(&bare, 0, sizeof(bare));
    EXPECT_EQ(pjmedia_transport_media_start(&bare, pool(), nullptr, nullptr, 0), PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_transport_media_stop(&bare), PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_transport_media_stop(nullptr), PJ_EINVAL);
}

TEST_F(KoTransportP2pTest, GatheringBindsTheMediaSocketAsTheHostCandidate)
{
    ko_transport_cand_t out[KO_TRANSPORT_P2P_MAX_CANDS];
    // The count starts at 99, so the 0 below can only come from the call, which has to write it
    // even when there is nothing to copy.
    unsigned n = 99;
    ASSERT_EQ(ko_transport_p2p_get_local_candidates(tp_, out, KO_TRANSPORT_P2P_MAX_CANDS, &n),
              PJ_SUCCESS);
    EXPECT_EQ(n, 0u);
    // On a machine without an IPv4 address gathering cannot succeed. The test then only confirms
    // that the address helper agrees and ends, so it does not fail for the machine's network
    // setup.
    if (ko_transport_p2p_gather_local_candidates(tp_) != PJ_SUCCESS) {
        EXPECT_EQ(ko_transport_has_local_addr(pj_AF_INET()), 0);
        return;
    }
    ASSERT_EQ(ko_transport_p2p_get_local_candidates(tp_, out, KO_TRANSPORT_P2P_MAX_CANDS, &n),
              PJ_SUCCESS);
    ASSERT_EQ(n, 1u);
    transport_p2p *t = ko_tp_from(tp_);
    pj_sockaddr bound;
    // The candidate is compared with what the socket is really bound to. A candidate with port 0
    // would be useless to the peer, so the port must be read back after binding.
    ASSERT_EQ(ko_transport_get_sock_bound_addr(t->ifaces[0].sock[0], &bound), PJ_SUCCESS);
    EXPECT_EQ(pj_sockaddr_cmp(&out[0].addr, &bound), 0);
    EXPECT_NE(pj_sockaddr_get_port(&out[0].addr), 0);
    EXPECT_EQ(out[0].is_host, 1u);
    // The candidate points into the transport's own interface table, so this pointer is good only
    // as long as the transport lives.
    EXPECT_EQ(out[0].iface, &t->ifaces[0]);
    /* Host candidates of the first generation rank 2. */
    EXPECT_EQ(out[0].priority, 2u);
    /* A second gathering keeps the socket and the candidate. */
    log_.clear();
    // Gathering again counts as success. The log was cleared before, so the line found below
    // belongs to this call, and a count of 1 shows that no second entry was added.
    ASSERT_EQ(ko_transport_p2p_gather_local_candidates(tp_), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("get_local_candidates: do nothing, socket already created."));
    ASSERT_EQ(ko_transport_p2p_get_local_candidates(tp_, out, KO_TRANSPORT_P2P_MAX_CANDS, &n),
              PJ_SUCCESS);
    EXPECT_EQ(n, 1u);
}

// Family 0 stands for a family that is neither IPv4 nor IPv6: the helpers answer with a fixed text
// or 0 and do not fail.
TEST_F(KoTransportP2pTest, AddressFamilyHelpers)
{
    EXPECT_EQ(ko_transport_other_af(pj_AF_INET()), pj_AF_INET6());
    EXPECT_EQ(ko_transport_other_af(pj_AF_INET6()), pj_AF_INET());
    EXPECT_STREQ(ko_transport_af_name(pj_AF_INET()), "IPv4");
    EXPECT_STREQ(ko_transport_af_name(pj_AF_INET6()), "IPv6");
    EXPECT_STREQ(ko_transport_af_name(0), "unknown");
    EXPECT_EQ(ko_transport_has_local_addr(0), 0);

    /* Golden bytes of the signaling form, network order. */
    ko_transport_cand_t c = cand(v4("192.0.2.7", 5004), 1);
    ko_call_endpoint_addr_t m;
    // The target is filled with 0xEE, so zeros found in the unused IPv6 field must have been
    // written by the conversion and cannot be left over.
    std::memset(&m, 0xEE, sizeof(m));
    ko_transport_candidate_to_msg_addr(pj_AF_INET(), &c, &m);
    const pj_uint8_t ip4[4] = {192, 0, 2, 7};
    const pj_uint8_t zero16[16] = {};
    EXPECT_EQ(std::memcmp(m.ipv4, ip4, 4), 0);
    EXPECT_EQ(std::memcmp(m.ipv6, zero16, 16), 0);
    const pj_uint8_t *port = reinterpret_cast<const pj_uint8_t *>(&m.port);
    // 5004 is 0x138c, high byte first: 0x13 * 256 + 0x8c = 4864 + 140. Reading single bytes makes
    // the check independent of the byte order of the machine.
    EXPECT_EQ(port[0], 0x13);
    EXPECT_EQ(port[1], 0x8c);
    /* A family other than the candidate's gives nothing. */
    ko_transport_candidate_to_msg_addr(pj_AF_INET6(), &c, &m);
    EXPECT_EQ(std::memcmp(m.ipv4, zero16, 4), 0);
    EXPECT_EQ(m.port, 0);
}

} // namespace

/* ------------------------------------------------- events towards the call */

namespace {

// Stands for the call and is passed as the user pointer. The callbacks write down what they were
// given, and the test compares it afterwards. tp must be set before an event is posted, because
// on_event calls back through it.
struct CallSide
{
    pjmedia_transport *tp = nullptr;
    int code = 0;
    const void *data = nullptr;
    void *user = nullptr;
    int bitrate = 0;
    void *bwe = nullptr;
};

// Clears the callbacks from within a callback, which would hang or fail if the transport called it
// with a plain lock held or used its stored table afterwards. The odd return value lets the test
// see that it is handed to whoever posted the event.
pj_status_t on_event(int code, const void *data, void *user)
{
    auto *s = static_cast<CallSide *>(user);
    s->code = code;
    s->data = data;
    s->user = user;
    /* Reaches back into the transport: its lock is not held here. */
    EXPECT_EQ(ko_transport_p2p_set_callbacks(s->tp, nullptr, nullptr), PJ_SUCCESS);
    return 1234;
}

// Returns nothing, so the status the poster gets in this case is the transport's own.
void on_bwe(void *bwe, int bitrate, void *user)
{
    auto *s = static_cast<CallSide *>(user);
    s->bwe = bwe;
    s->bitrate = bitrate;
}

} // namespace

// The bandwidth callbacks are tried before the event, because on_event removes all of them and
// nothing could be delivered after it.
TEST_F(KoTransportP2pTest, EventsReachTheCallWithItsUserData)
{
    CallSide side;
    side.tp = tp_;
    // Without callbacks a post gives PJ_ENOTFOUND, so the poster can tell that nobody received it.
    EXPECT_EQ(ko_transport_p2p_post_event(tp_, 19, nullptr), PJ_ENOTFOUND);
    ko_transport_p2p_cbs_t cbs = {&on_event, &on_bwe, nullptr};
    ASSERT_EQ(ko_transport_p2p_set_callbacks(tp_, &cbs, &side), PJ_SUCCESS);
    cbs.on_event = nullptr;     /* the transport keeps its own copy */

    int bwe = 0;
    EXPECT_EQ(ko_transport_p2p_post_init_bwe(tp_, &bwe, 250000), PJ_SUCCESS);
    EXPECT_EQ(side.bitrate, 250000);
    EXPECT_EQ(side.bwe, &bwe);
    // The third callback was left null while the other two are set: each is looked at on its own,
    // and a missing one gives the same status as no callbacks at all.
    EXPECT_EQ(ko_transport_p2p_post_one_side_init_bwe(tp_, &bwe, 1), PJ_ENOTFOUND);

    const pj_uint32_t value = 7;
    EXPECT_EQ(ko_transport_p2p_post_event(tp_, KO_TP_EVENT_NETWORK_CONDITION, &value), 1234);
    EXPECT_EQ(side.code, KO_TP_EVENT_NETWORK_CONDITION);
    // The same pointer arrives, not a copy of the value. A receiver that needs the data after the
    // callback must copy it, since the poster's variable may be gone by then.
    EXPECT_EQ(side.data, &value);
    EXPECT_EQ(side.user, &side);
    /* The callback cleared them. */
    EXPECT_EQ(ko_transport_p2p_post_event(tp_, 19, nullptr), PJ_ENOTFOUND);
    EXPECT_EQ(ko_transport_p2p_post_event(nullptr, 19, nullptr), PJ_EINVAL);
}

// Looks at a transport on which no check has ever run: asking for a pair, choosing one and
// resetting must each give a defined answer with an empty pair list.
TEST_F(KoTransportP2pTest, PathFactsTheChecksLeave)
{
    EXPECT_FALSE(ko_transport_p2p_has_best_cand_pair(tp_));
    /* Peer-to-peer is off until options enable it: no pair can be used. */
    EXPECT_EQ(ko_transport_p2p_set_best_cand_pair(tp_, 2), PJ_ENOTSUP);
    EXPECT_FALSE(ko_transport_p2p_has_best_cand_pair(tp_));
    // Resetting with no pairs succeeds, so callers need not ask first whether there are any.
    ASSERT_EQ(ko_transport_p2p_reset_cand_pairs(tp_), PJ_SUCCESS);
    EXPECT_FALSE(ko_transport_p2p_has_best_cand_pair(tp_));

    // The pointer starts as something other than null, its own address, so finding null afterwards
    // shows that the call clears its output even when it reports PJ_ENOTFOUND.
    void *mcs = &mcs;
    EXPECT_EQ(ko_transport_p2p_get_vorn_mcs(tp_, &mcs), PJ_ENOTFOUND);
    EXPECT_EQ(mcs, nullptr);
    EXPECT_EQ(ko_transport_p2p_get_vorn_mcs(tp_, nullptr), PJ_EINVAL);
}

