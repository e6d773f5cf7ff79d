/*
 * Drives the SRTP transport with real packets and checks the bytes it sends, the packets it hands
 * up, its error counts, its log lines and what becomes of its keys. In the chain tests a packet
 * goes through the sending transport into a recording member, is carried by hand to the receiver's
 * member, and comes up in a sink. Both ends must first be started with the same key and suite, and
 * the rollover counter they keep per SSRC has to agree. The relay tests put the receiver over a
 * p2p transport instead and feed it vorn messages, which can carry that counter. The rest covers
 * the library wrapper, start-up over an initialised libsrtp, contexts managed without a member,
 * and the p2p transport's estimator list.
 */
#include "ko_test.h"
#include "ko_test_addr.h"
#include "ko_test_endpt.h"
#include "ko_test_transport.h"

#include <pjmedia/ko_bytebuf.h>
#include <pjmedia/transport/ko_srtp_lib.h>
#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia/transport/ko_transport_srtp.h>
#include <pjmedia/transport/ko_vorn_msg.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/string.h>

#include <srtp2/srtp.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

typedef std::vector<pj_uint8_t> bytes;

// Reads two digits at a time and stops when either of them is the terminator, so "800f" gives
// 0x80, 0x0f and an odd last digit is dropped. A pair that starts with no hex digit makes
// std::stoul throw.
bytes hex(const char *h)
{
    bytes out;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2)
        out.push_back((pj_uint8_t)std::stoul(std::string(h + i, 2), nullptr, 16));
    return out;
}

/* A member transport that keeps what is sent through it and lets the test
 * deliver packets up to whoever attached. */
struct member_tp
{
    // Has to stay the first member: of() turns the pjmedia_transport pointer that the transport
    // passes in straight back into a member_tp.
    pjmedia_transport base;
    std::vector<bytes> rtp_sent;
    std::vector<bytes> rtcp_sent;
    void *user = nullptr;
    pjmedia_transport_rtp_cb *rtp_cb = nullptr;
    pjmedia_transport_rtcp_cb *rtcp_cb = nullptr;
    int attached = 0;
    int started = 0;
    int destroyed = 0;
    /* when set, runs inside send_rtp2 (a sender re-entering the chain) */
    void (*inside_send)(member_tp *) = nullptr;
    // The transport that inside_send sends through again; the test sets it together with the hook.
    pjmedia_transport *above = nullptr;
    // Takes the status of a nested send that failed. The hook is a plain function pointer and
    // cannot capture a local, so the result is left here for the test to read.
    pj_status_t inner_status = PJ_SUCCESS;

    static member_tp *of(pjmedia_transport *tp) { return reinterpret_cast<member_tp *>(tp); }
    static pj_status_t attach(pjmedia_transport *tp, void *u, pjmedia_transport_rtp_cb *r,
                              pjmedia_transport_rtcp_cb *c, void *, int, pj_uint32_t)
    {
        // One set of callbacks is kept, and a later attach replaces it. The deliver functions call
        // whatever was stored last, so a test has to attach before it delivers.
        of(tp)->user = u;
        of(tp)->rtp_cb = r;
        of(tp)->rtcp_cb = c;
        ++of(tp)->attached;
        return PJ_SUCCESS;
    }
    static pj_status_t detach(pjmedia_transport *tp, void *)
    {
        // The stored user and callbacks stay in place. Tests use this to deliver a packet after
        // the detach and see that the transport itself drops it.
        --of(tp)->attached;
        return PJ_SUCCESS;
    }
    static pj_status_t send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                 pj_uint32_t, void *)
    {
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
        // The packet is copied before the hook runs, so with nested sends the outermost packet
        // comes first in rtp_sent. The caller's buffer need not outlive the call.
        of(tp)->rtp_sent.emplace_back(p, p + size);
        // The sender's own send_rtp2 has not returned at this point, so whatever it holds for the
        // packet is still held while the hook sends more.
        if (of(tp)->inside_send)
            of(tp)->inside_send(of(tp));
        return PJ_SUCCESS;
    }
    static pj_status_t send_rtcp2(pjmedia_transport *tp, const pj_sockaddr_t *, unsigned,
                                  const void *pkt, pj_size_t size)
    {
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
        of(tp)->rtcp_sent.emplace_back(p, p + size);
        return PJ_SUCCESS;
    }
    static pj_status_t media_start(pjmedia_transport *tp, pj_pool_t *, const void *, const void *,
                                   unsigned)
    {
        ++of(tp)->started;
        return PJ_SUCCESS;
    }
    static pj_status_t destroy(pjmedia_transport *tp)
    {
        ++of(tp)->destroyed;
        return PJ_SUCCESS;
    }

    /* Hands a packet up in an aligned buffer of its own, as a socket would. */
    void deliver_rtp(const bytes &pkt)
    {
        // Words rather than bytes give the alignment, and the extra word covers the remainder: 38
        // bytes need 38 / 4 + 1 = 10 words. The private copy also means that a receiver decrypting
        // in place leaves the caller's packet intact, so the same one can be delivered twice.
        std::vector<pj_uint32_t> buf(pkt.size() / 4 + 1);
        std::memcpy(buf.data(), pkt.data(), pkt.size());
        rtp_cb(user, buf.data(), (pj_ssize_t)pkt.size());
    }
    void deliver_rtcp(const bytes &pkt, pj_uint32_t ssrc)
    {
        std::vector<pj_uint32_t> buf(pkt.size() / 4 + 1);
        std::memcpy(buf.data(), pkt.data(), pkt.size());
        rtcp_cb(user, buf.data(), (pj_ssize_t)pkt.size(), 0, ssrc);
    }

    // Operations not set here stay null, which is how the tests see what the transport answers
    // when its member lacks one. base.op points into this very object, so a member_tp must not be
    // copied or moved once it is in use.
    member_tp()
    {
        std::memset(&op, 0, sizeof(op));
        op.attach = &attach;
        op.detach = &detach;
        op.send_rtp2 = &send_rtp2;
        op.send_rtcp2 = &send_rtcp2;
        op.media_start = &media_start;
        op.destroy = &destroy;
        std::memset(&base, 0, sizeof(base));
        base.op = &op;
    }
    pjmedia_transport_op op;
};

/* What the stream above the SRTP transport was handed. */
struct stream_sink
{
    std::vector<bytes> rtp;
    std::vector<bytes> rtcp;
    static void on_rtp(void *u, void *pkt, pj_ssize_t size)
    {
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
        static_cast<stream_sink *>(u)->rtp.emplace_back(p, p + size);
    }
    static void on_rtcp(void *u, void *pkt, pj_ssize_t size, int, pj_uint32_t)
    {
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
        static_cast<stream_sink *>(u)->rtcp.emplace_back(p, p + size);
    }
};

/* RFC 3711 B.3's master key and salt (also libsrtp's own known-answer
 * key). The protected packets below were worked out independently of
 * libsrtp from RFC 3711 (AES-CM key derivation with label 0-5, AES-CM
 * keystream, HMAC-SHA1 over header, payload and ROC / SRTCP index). */
const char *const kMaster = "e1f97a0d3e018be0d64fa32c06de4139"
                            "0ec675ad498afeebb6960b3aabe6";
// 28 bytes: a 12-byte RTP header with sequence number 0x1234 and SSRC 0xcafebabe, then 16 bytes of
// payload.
const char *const kPlainRtp = "800f1234decafbadcafebabe"
                              "abababababababababababababababab";

// Builds a request that borrows its key, suite and jid, so these must stay alive until the request
// has been used. The whole SSRC array is filled with consecutive numbers, while ssrc_count says
// how many are meant: 0xdecafbad with a count of 1 declares that one SSRC, although 0xdecafbae
// stands behind it.
pjmedia_srtp_crypto crypto_of(const bytes &key, const char *suite, const char *jid, int dir,
                              pj_uint32_t first_ssrc, pj_uint8_t ssrc_count = KO_SRTP_SSRC_COUNT)
{
    pjmedia_srtp_crypto c;
    std::memset(&c, 0, sizeof(c));
    c.direction = dir;
    c.key.ptr = const_cast<char *>(reinterpret_cast<const char *>(key.data()));
    c.key.slen = (pj_ssize_t)key.size();
    c.name = pj_str(const_cast<char *>(suite));
    c.jid = pj_str(const_cast<char *>(jid));
    for (unsigned i = 0; i < KO_SRTP_SSRC_COUNT; ++i)
        c.ssrcs[i] = first_ssrc + i;
    c.ssrc_count = ssrc_count;
    return c;
}

// Makes a 12-byte header without CSRCs or extension, followed by payload bytes that all equal
// fill, so that packets can be told apart after decryption. Sequence number 100 with a payload of
// 40 gives 52 bytes, with 0x00 0x64 at offsets 2 and 3.
bytes rtp_packet(pj_uint16_t seq, pj_uint32_t ssrc, size_t payload, pj_uint8_t fill)
{
    bytes p(12 + payload, fill);
    // Version 2 in the top two bits; padding, extension and CSRC count are zero.
    p[0] = 0x80;
    // Marker bit clear and payload type 111, the type the chain fixture attaches with.
    p[1] = 0x6f;
    p[2] = (pj_uint8_t)(seq >> 8);
    p[3] = (pj_uint8_t)seq;
    std::memset(&p[4], 0, 4);
    p[8] = (pj_uint8_t)(ssrc >> 24);
    p[9] = (pj_uint8_t)(ssrc >> 16);
    p[10] = (pj_uint8_t)(ssrc >> 8);
    p[11] = (pj_uint8_t)ssrc;
    return p;
}

/* A sending and a receiving SRTP transport, each over a member of its own,
 * with a sink attached above the receiver. */
class KoSrtpChainTest : public ko_test::EngineTest
{
protected:
    // Both transports are made with null settings and therefore take the defaults, which include
    // destroying the member along with the transport. The receiver's sink is attached here, so a
    // test can start the contexts and deliver at once.
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(transport_srtp_create(ko_test::shared_endpt(), &tx_member_.base, nullptr, &tx_),
                  PJ_SUCCESS);
        ASSERT_EQ(transport_srtp_create(ko_test::shared_endpt(), &rx_member_.base, nullptr, &rx_),
                  PJ_SUCCESS);
        ASSERT_EQ(tx_->op->attach(tx_, &tx_sink_, &stream_sink::on_rtp, &stream_sink::on_rtcp,
                                  nullptr, 111, 0),
                  PJ_SUCCESS);
        ASSERT_EQ(rx_->op->attach(rx_, &sink_, &stream_sink::on_rtp, &stream_sink::on_rtcp,
                                  nullptr, 111, 0),
                  PJ_SUCCESS);
    }
    void TearDown() override
    {
        // googletest runs TearDown even when an assertion in SetUp failed, so either pointer can
        // still be null here.
        if (tx_) {
            EXPECT_EQ(tx_->op->destroy(tx_), PJ_SUCCESS);
        }
        if (rx_) {
            EXPECT_EQ(rx_->op->destroy(rx_), PJ_SUCCESS);
        }
        EXPECT_EQ(tx_member_.destroyed, tx_ ? 1 : 0);   /* close-member is the default */
        EngineTest::TearDown();
    }
    // Gives both ends the same key and suite, the sender under "self@u" and the receiver under
    // "peer@u", with one declared SSRC. Tests that loop call it again and need fresh replay and
    // rollover state from it, since they send the same sequence numbers once more. A failed
    // assertion leaves this helper, not the test that called it.
    void start(const char *suite, const bytes &key = hex(kMaster))
    {
        // The requests point into key_, so the bytes are kept in the fixture; the key-wiping test
        // also compares the stored key against them later.
        key_ = key;
        pjmedia_srtp_crypto t = crypto_of(key_, suite, "self@u", KO_SRTP_DIRECTION_SELF, 0xdecafbad, 1);
        pjmedia_srtp_crypto r = crypto_of(key_, suite, "peer@u", KO_SRTP_DIRECTION_PEER, 0xdecafbad, 1);
        ASSERT_EQ(pjmedia_transport_srtp_start(tx_, &t, 1), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_transport_srtp_start(rx_, &r, 1), PJ_SUCCESS);
    }
    pj_status_t send(const bytes &plain)
    {
        return tx_->op->send_rtp2(tx_, plain.data(), plain.size(), 0, nullptr);
    }
    // Reads the state of the receiver's "peer@u" context. It returns a value, so a failure can
    // only be recorded with EXPECT, and the caller then gets the zeroed struct. It must not be
    // used while that context does not exist.
    ko_transport_srtp_context_info_t rx_info()
    {
        ko_transport_srtp_context_info_t i{};
        EXPECT_EQ(ko_transport_srtp_get_context(rx_, "peer@u", &i), PJ_SUCCESS);
        return i;
    }

    member_tp tx_member_, rx_member_;
    stream_sink sink_, tx_sink_;
    pjmedia_transport *tx_ = nullptr;
    pjmedia_transport *rx_ = nullptr;
    bytes key_;
};

// Checks sending and receiving against fixed bytes separately: the sender's output must equal the
// wire text, and the receiver is then given that text itself. A mistake made alike at both ends
// would therefore still show. The 28-byte RTP packet grows to 38 bytes with the 80-bit tag and to
// 32 with the 32-bit one, whose tag is the first four bytes of the longer tag. The SRTCP case
// grows from 32 to 46 bytes: a 4-byte index and a 10-byte tag, since the _32 suite shortens the
// tag for RTP only.
TEST_F(KoSrtpChainTest, KnownAnswerPacketsBothWays)
{
    struct
    {
        const char *suite;
        bool rtcp;
        std::vector<const char *> plain;    /* sent in order; the last one is checked */
        const char *wire;
    } const cases[] = {
        {"AES_CM_128_HMAC_SHA1_80", false, {kPlainRtp},
         "800f1234decafbadcafebabe4e55dc4ce79978d88ca4d215949d2402b78d6acc99ea179b8dbb"},
        {"AES_CM_128_HMAC_SHA1_32", false, {kPlainRtp},
         "800f1234decafbadcafebabe4e55dc4ce79978d88ca4d215949d2402b78d6acc"},
        /* the second packet follows a sequence-number wrap: ROC 1 in the
         * keystream and in the authentication */
        {"AES_CM_128_HMAC_SHA1_80", false,
         {"800ffffedecafbadcafebabecdcdcdcdcdcdcdcd", "800f0002decafbadcafebabecdcdcdcdcdcdcdcd"},
         "800f0002decafbadcafebabe05b914205a11e07f232a6edd1aff8842b215"},
        /* a receiver report as the first SRTCP packet (index 1, E set) */
        {"AES_CM_128_HMAC_SHA1_32", true,
         {"81c90007cafebabedeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeef"},
         "81c90007cafebabe042e161f9181acf9cbfe85058c71b0eca0e9adc51fb993c8800000017f06e14960c45c426401"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.suite) + (c.rtcp ? " rtcp " : " rtp ") + c.plain.back());
        // The recorders live as long as the fixture, and the size checks below count packets of
        // the current case alone.
        tx_member_.rtp_sent.clear();
        tx_member_.rtcp_sent.clear();
        sink_.rtp.clear();
        sink_.rtcp.clear();
        start(c.suite);
        for (const char *p : c.plain) {
            const bytes plain = hex(p);
            if (c.rtcp)
                ASSERT_EQ(tx_->op->send_rtcp(tx_, plain.data(), plain.size()), PJ_SUCCESS);
            else
                ASSERT_EQ(send(plain), PJ_SUCCESS);
        }
        // Both branches name a vector of the same type, so this is a reference to the recorder and
        // not a copy.
        const auto &sent = c.rtcp ? tx_member_.rtcp_sent : tx_member_.rtp_sent;
        ASSERT_EQ(sent.size(), c.plain.size());
        EXPECT_EQ(sent.back(), hex(c.wire));

        /* the receiver gets the known bytes (after the earlier ones) and
         * hands up the plain packet */
        for (size_t i = 0; i + 1 < sent.size(); ++i)
            rx_member_.deliver_rtp(sent[i]);
        if (c.rtcp)
            rx_member_.deliver_rtcp(hex(c.wire), 0xcafebabe);
        else
            rx_member_.deliver_rtp(hex(c.wire));
        const auto &got = c.rtcp ? sink_.rtcp : sink_.rtp;
        ASSERT_EQ(got.size(), c.plain.size());
        EXPECT_EQ(got.back(), hex(c.plain.back()));
        EXPECT_EQ(rx_info().errors, 0u);
    }
}

// Sixteen packets cross one wrap: index 5 is sequence number 65535, and index 6 is 65536 cut to 16
// bits, which is 0. The receiver has to work out for itself which side of the wrap a late packet
// belongs to.
TEST_F(KoSrtpChainTest, RolloverAcrossTheWrapWithReordering)
{
    start("AES_CM_128_HMAC_SHA1_32");
    const pj_uint32_t ssrc = 0xdecafbad;
    std::vector<bytes> plain, wire;
    /* 65530 .. 65535, 0 .. 9: two sequence-number cycles */
    for (int i = 0; i < 16; ++i) {
        plain.push_back(rtp_packet((pj_uint16_t)(65530 + i), ssrc, 20, (pj_uint8_t)i));
        ASSERT_EQ(send(plain.back()), PJ_SUCCESS);
        wire.push_back(tx_member_.rtp_sent.back());
    }
    /* delivered out of order across the wrap, within the replay window:
     * each pair swapped, so 65535 arrives after 0, and 65534 after 1 */
    const int order[] = {0, 1, 2, 3, 6, 4, 7, 5, 8, 9, 11, 10, 13, 12, 15, 14};
    // The sequence numbers arrive as 65530 to 65533, 0, 65534, 1, 65535, 2, 3, 5, 4, 7, 6, 9, 8.
    // Once 0 has raised the receiver's counter to 1, packets 65534 and 65535 still have to be
    // checked with counter 0.
    for (int i : order)
        rx_member_.deliver_rtp(wire[i]);
    ASSERT_EQ(sink_.rtp.size(), 16u);
    // The sink has to show arrival order, not sequence order: the transport decrypts late packets
    // but does not sort them.
    for (size_t k = 0; k < 16; ++k)
        EXPECT_EQ(sink_.rtp[k], plain[order[k]]) << k;
    EXPECT_EQ(rx_info().errors, 0u);
    // Starts at a value that no expectation uses, so a call that succeeds without writing its
    // result cannot pass.
    pj_uint32_t roc = 99;
    ASSERT_EQ(pjmedia_transport_srtp_get_roc(rx_, ssrc, &roc), PJ_SUCCESS);
    EXPECT_EQ(roc, 1u);
    ASSERT_EQ(pjmedia_transport_srtp_get_roc(tx_, ssrc, &roc), PJ_SUCCESS);
    EXPECT_EQ(roc, 1u);

    /* a counter going backwards is refused, one forwards is taken */
    EXPECT_EQ(pjmedia_transport_srtp_update_roc(rx_, ssrc, 0), PJ_ETOOSMALL);
    EXPECT_TRUE(log_.contains("smaller than the current srtp roc"));
    EXPECT_EQ(pjmedia_transport_srtp_update_roc(rx_, ssrc, 1), PJ_SUCCESS);
    // 0x1234 is on no context's SSRC list, and the counter functions are expected to refuse it for
    // that reason, even though a lone receive context does take packets from unlisted SSRCs.
    EXPECT_EQ(pjmedia_transport_srtp_set_roc(rx_, 0x1234, 1), PJ_ENOTFOUND);
    EXPECT_EQ(pjmedia_transport_srtp_get_roc(rx_, 0x1234, &roc), PJ_ENOTFOUND);
    EXPECT_EQ(pjmedia_transport_srtp_update_roc(rx_, 0x1234, 1), PJ_ENOTFOUND);
}

/* Counts the rollover counters written into libsrtp. */
int g_roc_writes = 0;
// Stands in for the library's setter, counts the call and passes it on, so that behaviour stays
// the same. It goes through the default table because the watched table's entry is this function
// itself.
int counting_set_roc(void *session, pj_uint32_t ssrc, pj_uint32_t roc)
{
    ++g_roc_writes;
    return ko_srtp_lib_default_ops()->srtp_lib_set_roc(session, ssrc, roc);
}

// Sequence numbers 65533 to 65535 and then 0 to 2 carry six packets over a wrap, with an SRTCP
// packet after each one so that both receive paths are watched for writes.
TEST_F(KoSrtpChainTest, ReceivingNeverOverwritesTheRolloverEstimate)
{
    /* Writing the counter back after each packet would undo libsrtp's
     * RFC 3711 estimate at the next wrap (and, on libsrtp builds that
     * apply it at once, break every packet after the first wrap). */
    srtp_lib_ops watched = *ko_srtp_lib_default_ops();
    // One entry of a copied table is replaced; the others keep pointing at the default functions.
    watched.srtp_lib_set_roc = &counting_set_roc;
    g_roc_writes = 0;
    ko_srtp_lib_set_ops(&watched);
    start("AES_CM_128_HMAC_SHA1_32");
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(send(rtp_packet((pj_uint16_t)(65533 + i), 0xdecafbad, 8, 1)), PJ_SUCCESS);
        rx_member_.deliver_rtp(tx_member_.rtp_sent.back());
        // Eight bytes: a length field of 1 means two words, here the RTCP header and the sender's
        // SSRC.
        const bytes rr = hex("81c90001decafbad");
        ASSERT_EQ(tx_->op->send_rtcp(tx_, rr.data(), rr.size()), PJ_SUCCESS);
        rx_member_.deliver_rtcp(tx_member_.rtcp_sent.back(), 0xdecafbad);
    }
    EXPECT_EQ(sink_.rtp.size(), 6u);
    EXPECT_EQ(sink_.rtcp.size(), 6u);
    EXPECT_EQ(g_roc_writes, 0);
    /* only an explicit update writes it */
    EXPECT_EQ(pjmedia_transport_srtp_update_roc(rx_, 0xdecafbad, 1), PJ_SUCCESS);
    // The fourth packet, sequence number 0, has already taken the receiver's counter to 1. The
    // update asks for the same value and is still written through once.
    EXPECT_EQ(g_roc_writes, 1);
    // Takes the counting table out before it leaves scope and before the fixture destroys its
    // transports.
    ko_srtp_lib_set_ops(nullptr);
}

// Covers both ways of giving a late receiver the sender's counter, update and set. Every round
// first shows that the packet fails without the counter, then delivers the same packet again with
// it.
TEST_F(KoSrtpChainTest, AReceiverJoiningAfterTheSendersWrapsDecryptsItsFirstPacket)
{
    /* The sender is past two sequence-number wraps (counter 2) when the
     * receiver gets its first packet: libsrtp has no stream for the SSRC
     * yet, and without the counter no packet of it ever verifies. */
    const pj_uint32_t ssrc = 0xdecafbad;
    struct
    {
        const char *what;
        bool update;                        /* else set */
        std::vector<pj_uint16_t> seqs;      /* the first one is set up for */
        std::vector<pj_uint32_t> rocs;      /* the sender's counter after each */
    } const cases[] = {
        {"update, then in order", true, {7, 8, 9}, {2, 2, 2}},
        {"update, then across the next wrap", true, {65000, 65535, 0, 1}, {2, 2, 3, 3}},
        {"set", false, {7, 8}, {2, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start("AES_CM_128_HMAC_SHA1_32");
        tx_member_.rtp_sent.clear();
        sink_.rtp.clear();
        // Goes out with counter 0 as rtp_sent[0] and is never delivered. It leaves the sender's
        // highest sequence number right before a wrap.
        ASSERT_EQ(send(rtp_packet(65535, ssrc, 20, 0xEE)), PJ_SUCCESS);
        // The counter given is the one the next packet goes out with: sequence number 7 after
        // 65535 is sent with 2 and is not counted as one more wrap. In the second case 65000 and
        // 65535 use 2, and the wrap to 0 makes it 3.
        ASSERT_EQ(pjmedia_transport_srtp_set_roc(tx_, ssrc, 2), PJ_SUCCESS);
        std::vector<bytes> plain;
        for (size_t i = 0; i < c.seqs.size(); ++i) {
            plain.push_back(rtp_packet(c.seqs[i], ssrc, 20, (pj_uint8_t)i));
            ASSERT_EQ(send(plain.back()), PJ_SUCCESS);
            pj_uint32_t roc = 99;
            ASSERT_EQ(pjmedia_transport_srtp_get_roc(tx_, ssrc, &roc), PJ_SUCCESS);
            EXPECT_EQ(roc, c.rocs[i]);
        }
        // Index 1 is the first packet sent with counter 2; index 0 is the one sent before the
        // counter was set.
        const bytes first = tx_member_.rtp_sent[1];

        /* without the counter the first packet fails, and leaves no stream */
        rx_member_.deliver_rtp(first);
        EXPECT_TRUE(sink_.rtp.empty());
        pj_uint32_t roc = 99;
        // The SSRC is on the context's list, so the context is found; it is the library that has
        // no stream for it. That is why the status differs from the PJ_ENOTFOUND of an unlisted
        // SSRC.
        EXPECT_EQ(pjmedia_transport_srtp_get_roc(rx_, ssrc, &roc),
                  PJMEDIA_ERRNO_FROM_LIBSRTP(KO_SRTP_LIB_NO_STREAM));
        // The failed delivery has raised the count, so this value is the baseline: the packets
        // delivered after the counter is set must add nothing to it.
        const pj_uint32_t errors = rx_info().errors;

        // No stream exists yet for the counter to go into, so the value has to last until the next
        // packet creates one.
        EXPECT_EQ(c.update ? pjmedia_transport_srtp_update_roc(rx_, ssrc, 2)
                           : pjmedia_transport_srtp_set_roc(rx_, ssrc, 2),
                  PJ_SUCCESS);
        // Starts with the packet that has just failed. A packet that did not authenticate is not
        // entered in the replay window, so it can be accepted now.
        for (size_t i = 1; i < tx_member_.rtp_sent.size(); ++i)
            rx_member_.deliver_rtp(tx_member_.rtp_sent[i]);
        ASSERT_EQ(sink_.rtp.size(), plain.size());
        for (size_t i = 0; i < plain.size(); ++i)
            EXPECT_EQ(sink_.rtp[i], plain[i]) << i;
        ASSERT_EQ(pjmedia_transport_srtp_get_roc(rx_, ssrc, &roc), PJ_SUCCESS);
        EXPECT_EQ(roc, c.rocs.back());
        EXPECT_EQ(rx_info().errors, errors);
        /* the stream now exists: a counter going back is refused */
        EXPECT_EQ(pjmedia_transport_srtp_update_roc(rx_, ssrc, 1), PJ_ETOOSMALL);
    }
}

// Delivers altered, cut, repeated and wrongly keyed packets and follows the error count exactly,
// so that a packet dropped without being counted shows up as well as one let through.
TEST_F(KoSrtpChainTest, TamperedReplayedAndForeignPacketsNeverReachTheStream)
{
    start("AES_CM_128_HMAC_SHA1_80");
    ASSERT_EQ(send(rtp_packet(100, 0xdecafbad, 40, 0x55)), PJ_SUCCESS);
    ASSERT_EQ(send(rtp_packet(101, 0xdecafbad, 40, 0x56)), PJ_SUCCESS);
    const bytes good = tx_member_.rtp_sent[0];
    // The protected packet is 12 + 40 + 10 = 62 bytes, so the cut one has 59. The last two cases
    // have no room for a tag, and three bytes do not even reach the SSRC at offset 8.
    struct
    {
        const char *what;
        bytes pkt;
    } cases[] = {
        {"payload bit", good},
        {"tag bit", good},
        {"sequence number", good},
        {"cut tag", bytes(good.begin(), good.end() - 3)},
        {"header only", bytes(good.begin(), good.begin() + 12)},
        {"three bytes", bytes(good.begin(), good.begin() + 3)},
    };
    // Byte 20 is the ninth payload byte, the last byte belongs to the tag, and flipping bit 1 of
    // byte 3 turns sequence number 100 into 102. The tag covers the header as well as the payload,
    // so the changed number is caught too.
    cases[0].pkt[20] ^= 0x01;
    cases[1].pkt.back() ^= 0x80;
    cases[2].pkt[3] ^= 0x02;
    pj_uint32_t expect_errors = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rx_member_.deliver_rtp(c.pkt);
        EXPECT_TRUE(sink_.rtp.empty());
        EXPECT_EQ(rx_info().errors, ++expect_errors);
    }
    /* 1st and 11th failures are logged, never each one */
    EXPECT_EQ(log_.count("srtp_rtp_cb: Failed to unprotect SRTP"), 1u);

    /* the genuine packet still passes once, and only once */
    rx_member_.deliver_rtp(good);
    // The six bad packets, one of them claiming sequence number 102, neither used up number 100
    // nor moved the replay window.
    ASSERT_EQ(sink_.rtp.size(), 1u);
    EXPECT_EQ(sink_.rtp[0], rtp_packet(100, 0xdecafbad, 40, 0x55));
    // The same bytes again: the tag is right, but number 100 has been seen, so the packet is
    // dropped and counted as an error.
    rx_member_.deliver_rtp(good);
    EXPECT_EQ(sink_.rtp.size(), 1u);
    EXPECT_EQ(rx_info().errors, expect_errors + 1);
    rx_member_.deliver_rtp(tx_member_.rtp_sent[1]);
    EXPECT_EQ(sink_.rtp.size(), 2u);
    // The packet count includes the failed ones: six bad packets, the genuine one, its replay and
    // the second genuine one make nine.
    EXPECT_EQ(rx_info().packets, expect_errors + 3);

    /* a packet made with another key fails authentication */
    member_tp other_member;
    pjmedia_transport *other = nullptr;
    ASSERT_EQ(transport_srtp_create(ko_test::shared_endpt(), &other_member.base, nullptr, &other),
              PJ_SUCCESS);
    bytes other_key(30, 0x42);
    // Uses the receiver's SSRC on purpose, so the packet finds its context and is refused by its
    // tag alone.
    pjmedia_srtp_crypto t = crypto_of(other_key, "AES_CM_128_HMAC_SHA1_80", "x@u", 1, 0xdecafbad);
    ASSERT_EQ(pjmedia_transport_srtp_start(other, &t, 1), PJ_SUCCESS);
    const bytes p = rtp_packet(102, 0xdecafbad, 40, 0x57);
    ASSERT_EQ(other->op->send_rtp2(other, p.data(), p.size(), 0, nullptr), PJ_SUCCESS);
    rx_member_.deliver_rtp(other_member.rtp_sent[0]);
    EXPECT_EQ(sink_.rtp.size(), 2u);
    EXPECT_EQ(rx_info().errors, expect_errors + 2);
    // With default settings this also calls the member's destroy, so other_member has to be still
    // alive here.
    EXPECT_EQ(other->op->destroy(other), PJ_SUCCESS);

    /* a tampered SRTCP packet is dropped as well */
    const bytes rr = hex("81c90007decafbaddeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeef");
    ASSERT_EQ(tx_->op->send_rtcp(tx_, rr.data(), rr.size()), PJ_SUCCESS);
    bytes bad = tx_member_.rtcp_sent[0];
    // The first eight bytes of an SRTCP packet travel in the clear; byte 9 lies in the encrypted
    // part behind them.
    bad[9] ^= 1;
    rx_member_.deliver_rtcp(bad, 0xdecafbad);
    EXPECT_TRUE(sink_.rtcp.empty());
    // SRTCP failures go into the same counter as SRTP ones.
    EXPECT_EQ(rx_info().errors, expect_errors + 3);
    rx_member_.deliver_rtcp(tx_member_.rtcp_sent[0], 0xdecafbad);
    ASSERT_EQ(sink_.rtcp.size(), 1u);
    EXPECT_EQ(sink_.rtcp[0], rr);
}

// Calls the member's callback directly, because deliver_rtp would align the packet again.
TEST_F(KoSrtpChainTest, UnalignedPacketsAreUnprotectedInACopy)
{
    start("AES_CM_128_HMAC_SHA1_32");
    const bytes plain = rtp_packet(7, 0xdecafbad, 30, 0x11);
    ASSERT_EQ(send(plain), PJ_SUCCESS);
    const bytes &wire = tx_member_.rtp_sent[0];
    // The 42-byte packet becomes 46 bytes with its tag. 46 / 4 + 2 = 13 words are 52 bytes, enough
    // for the packet shifted by one.
    std::vector<pj_uint32_t> buf(wire.size() / 4 + 2);
    pj_uint8_t *odd = reinterpret_cast<pj_uint8_t *>(buf.data()) + 1;
    std::memcpy(odd, wire.data(), wire.size());
    rx_member_.rtp_cb(rx_member_.user, odd, (pj_ssize_t)wire.size());
    ASSERT_EQ(sink_.rtp.size(), 1u);
    EXPECT_EQ(sink_.rtp[0], plain);
}

// Goes through the refusals in turn: no transmit context, no session, a packet over the size
// limit, an empty one, a repeated sequence number and no free buffer. Several share a status, so
// the log line tells which check answered.
TEST_F(KoSrtpChainTest, SendRefusalsAndTheFifthSenderInFlight)
{
    const bytes p = rtp_packet(1, 0xdecafbad, 10, 0);
    /* started with no contexts: nothing to protect with */
    ASSERT_EQ(pjmedia_transport_srtp_start(tx_, nullptr, 0), PJ_SUCCESS);
    // A session without contexts refuses to send. It does not fall back to clear packets, which is
    // what the bypass asked for by flags does.
    EXPECT_EQ(send(p), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains("transport_send_rtp2: srtp->tx_ctx == NULL"));
    EXPECT_EQ(tx_->op->send_rtcp(tx_, p.data(), p.size()), PJ_EINVALIDOP);
    ASSERT_EQ(pjmedia_transport_srtp_stop(tx_), PJ_SUCCESS);
    EXPECT_EQ(send(p), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains("transport_send_rtp2: !srtp->session_inited"));

    start("AES_CM_128_HMAC_SHA1_80");
    // The limit applies to the plain packet: 1470 bytes pass and 1471 do not. The largest one
    // leaves with its 10-byte tag as 1480 bytes.
    const bytes big(1471, 0x80), largest = rtp_packet(2, 0xdecafbad, 1470 - 12, 0);
    EXPECT_EQ(send(big), PJ_ETOOBIG);
    EXPECT_EQ(tx_->op->send_rtcp(tx_, big.data(), big.size()), PJ_ETOOBIG);
    EXPECT_EQ(tx_->op->send_rtcp(tx_, big.data(), 0), PJ_ETOOSMALL);
    // The size checks come before anything is passed to the member.
    EXPECT_TRUE(tx_member_.rtp_sent.empty());
    ASSERT_EQ(send(largest), PJ_SUCCESS);
    EXPECT_EQ(tx_member_.rtp_sent.back().size(), 1480u);
    /* the largest RTCP packet with its index and tag (1,484 bytes) fits */
    bytes rtcp_big(1470, 0);
    // Version 2 with a count of 1, and packet type 201, a receiver report; the rest of the packet
    // is zeros.
    rtcp_big[0] = 0x81;
    rtcp_big[1] = 0xc9;
    ASSERT_EQ(tx_->op->send_rtcp(tx_, rtcp_big.data(), rtcp_big.size()), PJ_SUCCESS);
    EXPECT_EQ(tx_member_.rtcp_sent.back().size(), 1484u);

    /* a packet sent again with its sequence number is refused by libsrtp */
    EXPECT_EQ(send(largest), PJMEDIA_ERRNO_FROM_LIBSRTP(srtp_err_status_replay_fail));

    /* senders re-entering from the member hold all four buffers: the
     * fifth is refused, and the buffers come back afterwards */
    static int depth;
    // Both variables are static because the hook below must convert to a plain function pointer
    // and so cannot capture. They are set again on entry for the case that the test runs more than
    // once in a process.
    static pj_uint16_t seq;
    depth = 0;
    seq = 100;
    tx_member_.above = tx_;
    // The outer send of number 100 holds the first buffer. The nested sends of 101, 102 and 103
    // take the other three, and 104 finds none, so its PJ_ENOMEM is stored. The member is not
    // entered for 104, which ends the nesting; the depth check would stop it if a fifth buffer
    // were handed out.
    tx_member_.inside_send = [](member_tp *m) {
        if (++depth > 4)
            return;
        const bytes q = rtp_packet(seq++, 0xdecafbad, 10, 0);
        const pj_status_t st = m->above->op->send_rtp2(m->above, q.data(), q.size(), 0, nullptr);
        if (st != PJ_SUCCESS)
            m->inner_status = st;
    };
    // The outer send still succeeds: the refused one is seen through inner_status, as the member
    // itself reports success.
    ASSERT_EQ(send(rtp_packet(seq++, 0xdecafbad, 10, 0)), PJ_SUCCESS);
    EXPECT_EQ(tx_member_.inner_status, PJ_ENOMEM);
    EXPECT_TRUE(log_.contains("transport_send_rtp2: Failed to get rtp_tx_buffer"));
    // With the hook gone, the six sends below run one after another. That is more than the four
    // buffers, so they would run out if a send kept its buffer.
    tx_member_.inside_send = nullptr;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(send(rtp_packet(seq++, 0xdecafbad, 10, 0)), PJ_SUCCESS);
}

/* Senders on several threads, each wired straight into the receiver as a
 * socket thread would be: every packet comes up intact, none fails. */
struct wire_tp
{
    // First member, because wire_send casts the transport pointer back to wire_tp.
    pjmedia_transport base;
    pjmedia_transport_op op;
    pjmedia_transport *peer_member;     /* the receiver's member_tp */
};

// Calls the receiver's callback on the sending thread, so several senders enter the receiver at
// the same time. The packet is copied first into an aligned buffer that the receiver may write to,
// as pkt is the sender's and const. size must not exceed 1600; the packets of this test have 36
// bytes.
pj_status_t wire_send(pjmedia_transport *tp, const void *pkt, pj_size_t size, pj_uint32_t, void *)
{
    member_tp *m = member_tp::of(reinterpret_cast<wire_tp *>(tp)->peer_member);
    alignas(8) pj_uint8_t buf[1600];
    std::memcpy(buf, pkt, size);
    m->rtp_cb(m->user, buf, (pj_ssize_t)size);
    return PJ_SUCCESS;
}

std::mutex g_sink_lock;
std::atomic<int> g_up{0};
// Counts a packet when it has its plain size of 12 + 20 bytes and its first payload byte equals
// the high byte of its sequence number. For number 300, which is 0x012c, both are 1.
void count_up(void *, void *pkt, pj_ssize_t size)
{
    std::lock_guard<std::mutex> g(g_sink_lock);
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
    if (size == 32 && p[12] == p[2])
        ++g_up;
}

// Four threads share one transmit context and one receive context. Both ends use the same master
// key, and the test expects each packet sent to come up decrypted.
TEST_F(KoSrtpChainTest, ConcurrentSendersAndReceivers)
{
    wire_tp wire;
    std::memset(&wire, 0, sizeof(wire));
    wire.op.send_rtp2 = &wire_send;
    wire.base.op = &wire.op;
    wire.peer_member = &rx_member_.base;
    pjmedia_transport *tx = nullptr;
    ASSERT_EQ(transport_srtp_create(ko_test::shared_endpt(), &wire.base, nullptr, &tx), PJ_SUCCESS);
    const bytes master = hex(kMaster);
    // Declares SSRCs counted up from 0, while the threads send from 0x1000 upwards: the transmit
    // context protects packets whatever SSRC they carry.
    pjmedia_srtp_crypto t = crypto_of(master, "AES_CM_128_HMAC_SHA1_32", "self@u", 1, 0);
    ASSERT_EQ(pjmedia_transport_srtp_start(tx, &t, 1), PJ_SUCCESS);
    start("AES_CM_128_HMAC_SHA1_32");       /* the receiver's single context */
    // Replaces the fixture's sink, since stream_sink appends to a plain vector, which several
    // threads must not do at once.
    ASSERT_EQ(rx_->op->detach(rx_, &sink_), PJ_SUCCESS);
    ASSERT_EQ(rx_->op->attach(rx_, &sink_, &count_up, nullptr, nullptr, 0, 0), PJ_SUCCESS);
    g_up = 0;
    const int kThreads = 4, kPackets = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th)
        threads.emplace_back([&, th] {
            // PJLIB wants threads it did not create to be registered before they use it, and the
            // descriptor has to last as long as the thread does. Here it lives on the thread's own
            // stack.
            pj_thread_desc desc;
            pj_thread_t *self = nullptr;
            std::memset(desc, 0, sizeof(desc));
            pj_thread_register("srtp-sender", desc, &self);
            for (int i = 0; i < kPackets; ++i) {
                // An SSRC of its own gives each thread its own numbering from 1 to 300. With a
                // shared SSRC the same numbers would come up four times and be refused as replays.
                bytes p = rtp_packet((pj_uint16_t)(i + 1), 0x1000u + (pj_uint32_t)th, 20, 0);
                p[12] = p[2];   /* a mark tied to the sequence number */
                if (tx->op->send_rtp2(tx, p.data(), p.size(), 0, nullptr) != PJ_SUCCESS)
                    ++failures;
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads with 300 packets each make 1200.
    EXPECT_EQ(g_up.load(), kThreads * kPackets);
    EXPECT_EQ(rx_info().errors, 0u);
    EXPECT_EQ(tx->op->destroy(tx), PJ_SUCCESS);
}

// A request that turns off both encryption and authentication makes no context and lets packets
// pass unchanged in both directions. Its empty key is accepted for that reason.
TEST_F(KoSrtpChainTest, NoCryptoAtAllBypassesUntilMediaStart)
{
    pjmedia_srtp_crypto c = crypto_of(bytes(), "AES_CM_128_HMAC_SHA1_80", "peer@u",
                                      KO_SRTP_DIRECTION_PEER, 1);
    c.flags = KO_SRTP_FLAG_NO_ENCRYPTION | KO_SRTP_FLAG_NO_AUTHENTICATION;
    ASSERT_EQ(pjmedia_transport_srtp_start(rx_, &c, 1), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("pjmedia_transport_srtp_start bypass_srtp 1."));
    // Not zero beforehand, so the expected 0 has to come from the call.
    unsigned n = 9;
    ASSERT_EQ(ko_transport_srtp_get_context_count(rx_, &n), PJ_SUCCESS);
    EXPECT_EQ(n, 0u);
    const bytes plain = rtp_packet(5, 77, 8, 1);
    rx_member_.deliver_rtp(plain);
    ASSERT_EQ(sink_.rtp.size(), 1u);
    EXPECT_EQ(sink_.rtp[0], plain);
    ASSERT_EQ(rx_->op->send_rtp2(rx_, plain.data(), plain.size(), 0, nullptr), PJ_SUCCESS);
    EXPECT_EQ(rx_member_.rtp_sent.back(), plain);

    // Media start ends the bypass even though no keys were added, so the same packet is dropped
    // from here on. The call is also passed on to the member.
    ASSERT_EQ(rx_->op->media_start(rx_, pool(), nullptr, nullptr, 0), PJ_SUCCESS);
    EXPECT_EQ(rx_member_.started, 1);
    rx_member_.deliver_rtp(plain);      /* no context now: dropped as unknown */
    EXPECT_EQ(sink_.rtp.size(), 1u);
    pj_uint32_t unknown = 0;
    ASSERT_EQ(ko_transport_srtp_get_unknown_ssrc_count(rx_, &unknown), PJ_SUCCESS);
    EXPECT_EQ(unknown, 1u);
}

/* A stream whose RTP callback holds until the test lets it go. */
struct HeldSink
{
    // Guards inside and release. detached is atomic instead, because the detaching thread sets it
    // without taking this lock.
    std::mutex mx;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    std::atomic<bool> detached{false};
    // Starts as true so that the test fails if the callback never reaches the line that sets it.
    bool detached_while_inside = true;

    static void on_rtp(void *u, void *, pj_ssize_t)
    {
        HeldSink *s = static_cast<HeldSink *>(u);
        std::unique_lock<std::mutex> g(s->mx);
        s->inside = true;
        s->cv.notify_all();
        s->cv.wait(g, [&] { return s->release; });
        /* Still the stream's memory: detach must not have returned. */
        s->detached_while_inside = s->detached.load();
    }
    static void on_rtcp(void *, void *, pj_ssize_t, int, pj_uint32_t) {}
};

/* A packet on its way up read the stream before the last detach cleared
 * it: detach returns only once that callback has left, so the stream may
 * go right after. */
TEST_F(KoSrtpChainTest, LastDetachWaitsForARunningCallback)
{
    // The bypass is used so that a plain packet reaches the callback without any keys.
    pjmedia_srtp_crypto c = crypto_of(bytes(), "AES_CM_128_HMAC_SHA1_80", "peer@u",
                                      KO_SRTP_DIRECTION_PEER, 1);
    c.flags = KO_SRTP_FLAG_NO_ENCRYPTION | KO_SRTP_FLAG_NO_AUTHENTICATION;
    ASSERT_EQ(pjmedia_transport_srtp_start(rx_, &c, 1), PJ_SUCCESS);
    // Takes the fixture's sink off, so that the held sink is the one attached and its detach is
    // the last.
    ASSERT_EQ(rx_->op->detach(rx_, &sink_), PJ_SUCCESS);
    auto held = std::make_unique<HeldSink>();
    ASSERT_EQ(rx_->op->attach(rx_, held.get(), &HeldSink::on_rtp, &HeldSink::on_rtcp, nullptr,
                              111, 0),
              PJ_SUCCESS);
    const bytes plain = rtp_packet(5, 77, 8, 1);
    // Starts a thread that registers itself with PJLIB before it runs f. The name and f are
    // captured by value because this call returns while the thread may not have started; what f
    // refers to must outlive the join.
    auto registered = [](const char *name, std::function<void()> f) {
        return std::thread([name, f] {
            pj_thread_desc desc;
            pj_thread_t *th = nullptr;
            pj_bzero(desc, sizeof(desc));
            if (pj_thread_register(name, desc, &th) == PJ_SUCCESS)
                f();
        });
    };
    std::thread rx = registered("rx", [&] { rx_member_.deliver_rtp(plain); });
    {
        // Waits until the callback is really running. A detach started earlier might find nothing
        // to wait for and prove nothing.
        std::unique_lock<std::mutex> g(held->mx);
        held->cv.wait(g, [&] { return held->inside; });
    }
    std::thread det = registered("detach", [&] {
        EXPECT_EQ(rx_->op->detach(rx_, held.get()), PJ_SUCCESS);
        held->detached = true;
    });
    // Ends when the detach reports that it is waiting, or when it has returned too early. Without
    // the second condition a detach that does not wait would hang the test instead of failing the
    // check below.
    while (!log_.contains("srtp transport detach waits for 1 receive callbacks") &&
           !held->detached)
        std::this_thread::yield();
    EXPECT_FALSE(held->detached.load());
    {
        std::lock_guard<std::mutex> g(held->mx);
        held->release = true;
        held->cv.notify_all();
    }
    // After both joins detached_while_inside can be read without the lock, and nothing uses the
    // sink any more.
    rx.join();
    det.join();
    EXPECT_FALSE(held->detached_while_inside);
    held.reset();               /* what a stream does right after detach */
    // The member still calls the transport, which now has to drop the packet without touching the
    // freed sink.
    rx_member_.deliver_rtp(plain);
    EXPECT_TRUE(log_.contains("srtp_rtp_cb: not attached"));
}

// With a single receive context any SSRC is tried with its key. After a second one is added, the
// declared SSRC lists alone decide, and a packet on neither list is counted as unknown.
TEST_F(KoSrtpChainTest, OneReceiveContextTakesAnySsrcTwoDecideBySsrc)
{
    start("AES_CM_128_HMAC_SHA1_32");
    /* the single receive context serves an SSRC outside its list */
    const bytes plain = rtp_packet(1, 0x5555, 12, 3);
    ASSERT_EQ(send(plain), PJ_SUCCESS);
    rx_member_.deliver_rtp(tx_member_.rtp_sent.back());
    ASSERT_EQ(sink_.rtp.size(), 1u);

    bytes key2(30, 0x21);
    // Declares the SSRCs from 0x9000 upwards, so 0x5555 is now on neither list.
    pjmedia_srtp_crypto second = crypto_of(key2, "AES_CM_128_HMAC_SHA1_32", "peer2@u",
                                           KO_SRTP_DIRECTION_PEER, 0x9000);
    ASSERT_EQ(pjmedia_transport_srtp_add(rx_, &second), PJ_SUCCESS);
    // Delivered eleven times below. The copies are turned away by SSRC before any replay check, so
    // each counts as unknown and the total is 11.
    ASSERT_EQ(send(rtp_packet(2, 0x5555, 12, 3)), PJ_SUCCESS);
    for (int i = 0; i < 11; ++i)
        rx_member_.deliver_rtp(tx_member_.rtp_sent.back());
    EXPECT_EQ(sink_.rtp.size(), 1u);
    pj_uint32_t unknown = 0;
    ASSERT_EQ(ko_transport_srtp_get_unknown_ssrc_count(rx_, &unknown), PJ_SUCCESS);
    EXPECT_EQ(unknown, 11u);
    EXPECT_EQ(log_.count("srtp_rtp_cb unknown ssrc 0x5555"), 2u);   /* 1st and 11th */

    /* an SSRC in the first list still reaches its context */
    ASSERT_EQ(send(rtp_packet(3, 0xdecafbad, 12, 3)), PJ_SUCCESS);
    rx_member_.deliver_rtp(tx_member_.rtp_sent.back());
    EXPECT_EQ(sink_.rtp.size(), 2u);

    /* with the first gone again, the second is no single context: it only
     * takes its own SSRCs */
    ASSERT_EQ(pjmedia_transport_srtp_remove(rx_, "peer@u"), PJ_SUCCESS);
    ASSERT_EQ(send(rtp_packet(4, 0xdecafbad, 12, 3)), PJ_SUCCESS);
    rx_member_.deliver_rtp(tx_member_.rtp_sent.back());
    EXPECT_EQ(sink_.rtp.size(), 2u);
    ASSERT_EQ(ko_transport_srtp_get_unknown_ssrc_count(rx_, &unknown), PJ_SUCCESS);
    // The eleven from before plus the one for 0xdecafbad, whose context has just been removed.
    EXPECT_EQ(unknown, 12u);
}

// Keeps a pointer to the stored key, removes the context in four ways and reads the same memory
// again. The key is one repeated byte, so even a part of it is easy to find in the log.
TEST_F(KoSrtpChainTest, KeysAreWipedWhenTheirContextGoesAndNeverLogged)
{
    start("AES_CM_128_HMAC_SHA1_80", bytes(30, 0x3c));
    const ko_transport_srtp_context_info_t info = rx_info();
    const void *area = nullptr;
    pj_size_t len = 0;
    ASSERT_EQ(ko_transport_srtp_get_key_area(rx_, info.slot, &area, &len), PJ_SUCCESS);
    // 30 bytes: a 16-byte AES master key followed by its 14-byte salt.
    ASSERT_EQ(len, 30u);
    const pj_uint8_t *k = static_cast<const pj_uint8_t *>(area);
    EXPECT_EQ(bytes(k, k + len), bytes(30, 0x3c));

    struct
    {
        const char *what;
        void (*drop)(pjmedia_transport *);
    } const ways[] = {
        {"remove", [](pjmedia_transport *tp) { pjmedia_transport_srtp_remove(tp, "peer@u"); }},
        {"changed key", [](pjmedia_transport *tp) {
             // The same jid with another key replaces the context. The new key has to go to a
             // different area, as the old one is expected to read as zeros and not as 0x77.
             bytes other(30, 0x77);
             pjmedia_srtp_crypto c = crypto_of(other, "AES_CM_128_HMAC_SHA1_80", "peer@u",
                                               KO_SRTP_DIRECTION_PEER, 0xdecafbad, 1);
             pjmedia_transport_srtp_add(tp, &c);
         }},
        {"stop", [](pjmedia_transport *tp) { pjmedia_transport_srtp_stop(tp); }},
        {"media stop", [](pjmedia_transport *tp) { tp->op->media_stop(tp); }},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.what);
        pjmedia_srtp_crypto r = crypto_of(key_, "AES_CM_128_HMAC_SHA1_80", "peer@u",
                                          KO_SRTP_DIRECTION_PEER, 0xdecafbad, 1);
        (void)pjmedia_transport_srtp_remove(rx_, "peer@u");
        ASSERT_EQ(pjmedia_transport_srtp_start(rx_, &r, 1), PJ_SUCCESS);
        // Asked for anew in every round, because the new context need not get the slot of the one
        // before.
        const ko_transport_srtp_context_info_t i = rx_info();
        ASSERT_EQ(ko_transport_srtp_get_key_area(rx_, i.slot, &area, &len), PJ_SUCCESS);
        k = static_cast<const pj_uint8_t *>(area);
        // Shows that the key was there before the drop; otherwise the zeros found afterwards would
        // prove nothing.
        ASSERT_EQ(bytes(k, k + len), key_);
        w.drop(rx_);
        /* the pool still holds the bytes: they must be zero now */
        EXPECT_EQ(bytes(k, k + len), bytes(30, 0));
    }
    // A hex dump of any two neighbouring key bytes would contain 3c3c in one case or the other,
    // and the raw bytes would read as a row of '<'.
    for (const auto &l : log_.lines()) {
        EXPECT_EQ(l.text.find("3c3c"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("3C3C"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("<<<<"), std::string::npos) << l.text;   /* 0x3c as text */
    }
}

// Checks which calls reach the member and what comes back for operations it leaves null.
TEST_F(KoSrtpChainTest, OperationsForwardToTheMember)
{
    EXPECT_EQ(rx_member_.attached, 1);
    EXPECT_TRUE(log_.contains("srtp transport attach pt 111, attach_count 1"));
    EXPECT_EQ(rx_member_.user, static_cast<void *>(rx_));   /* the member calls the transport */
    ko_packet_cache *cache = nullptr;
    EXPECT_EQ(rx_->op->get_packet_cache(rx_, &cache), PJ_EINVAL);   /* the member has none */
    EXPECT_EQ(rx_->op->resend_rtp(rx_, 0, 1, 0, nullptr), PJ_EINVALIDOP);
    unsigned specific = 3;
    EXPECT_EQ(rx_->op->get_info(rx_, &specific), PJ_ENOMEM);
    specific = 4;
    EXPECT_EQ(rx_->op->get_info(rx_, &specific), PJ_ETOOMANY);
    EXPECT_EQ(rx_->op->get_info(rx_, nullptr), PJ_EINVAL);
    EXPECT_EQ(std::string(rx_->name), "srtp_p");
    EXPECT_EQ(rx_->op->detach(rx_, &sink_), PJ_SUCCESS);
    EXPECT_EQ(rx_member_.attached, 0);
    start("AES_CM_128_HMAC_SHA1_80");
    // The member keeps its callbacks after the detach, so the packet still enters the receiver,
    // which has nobody to hand it to.
    ASSERT_EQ(send(rtp_packet(1, 0xdecafbad, 4, 0)), PJ_SUCCESS);
    rx_member_.deliver_rtp(tx_member_.rtp_sent.back());
    EXPECT_TRUE(sink_.rtp.empty());
    EXPECT_TRUE(log_.contains("srtp_rtp_cb: not attached"));

    /* a setting that does not close the member leaves it alive */
    member_tp kept;
    pjmedia_srtp_setting s;
    pjmedia_srtp_setting_default(&s);
    ASSERT_EQ(s.crypto_count, 2u);
    EXPECT_EQ(std::string(s.crypto[0].name.ptr, s.crypto[0].name.slen), "AES_CM_128_HMAC_SHA1_80");
    EXPECT_EQ(std::string(s.crypto[1].name.ptr, s.crypto[1].name.slen), "AES_CM_128_HMAC_SHA1_32");
    s.close_member_tp = 0;
    s.crypto_count = 0;
    pjmedia_transport *tp = nullptr;
    ASSERT_EQ(transport_srtp_create(ko_test::shared_endpt(), &kept.base, &s, &tp), PJ_SUCCESS);
    EXPECT_EQ(tp->op->destroy(tp), PJ_SUCCESS);
    EXPECT_EQ(kept.destroyed, 0);
}

// The setting is checked when the transport is made, and use decides how strictly: 2 demands a
// crypto, 1 checks the ones given, and 0 skips the check, so that an unknown suite with a 29-byte
// key passes.
TEST_F(KoSrtpChainTest, CreateRefusesBadSettings)
{
    member_tp m;
    pjmedia_transport *tp = nullptr;
    bytes key(30, 1), short_key(29, 1);
    struct
    {
        const char *what;
        pj_int32_t use;
        const char *suite;          /* nullptr: no crypto */
        const bytes *key;
        pj_status_t want;
    } const cases[] = {
        {"mandatory without crypto", 2, nullptr, nullptr, PJMEDIA_SRTP_ESDPREQCRYPTO},
        {"unknown suite", 1, "AES_256_CM", &key, PJMEDIA_SRTP_ENOTSUPCRYPTO},
        {"short key", 1, "AES_CM_128_HMAC_SHA1_80", &short_key, PJMEDIA_SRTP_EINKEYLEN},
        {"disabled, anything goes", 0, "AES_256_CM", &short_key, PJ_SUCCESS},
        {"good", 2, "AES_CM_128_HMAC_SHA1_32", &key, PJ_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pjmedia_srtp_setting s;
        // Zeroing also leaves close_member_tp at 0, so destroying a transport does not touch m and
        // the next case can use it again.
        std::memset(&s, 0, sizeof(s));
        s.use = c.use;
        if (c.suite) {
            s.crypto_count = 1;
            s.crypto[0] = crypto_of(*c.key, c.suite, "", 1, 0);
        }
        ASSERT_EQ(transport_srtp_create(ko_test::shared_endpt(), &m.base, &s, &tp), c.want);
        if (c.want == PJ_SUCCESS) {
            EXPECT_EQ(tp->op->destroy(tp), PJ_SUCCESS);
        }
    }
    EXPECT_EQ(transport_srtp_create(nullptr, &m.base, nullptr, &tp), PJ_EINVAL);
    EXPECT_EQ(transport_srtp_create(ko_test::shared_endpt(), nullptr, nullptr, &tp), PJ_EINVAL);
    EXPECT_EQ(transport_srtp_create(ko_test::shared_endpt(), &m.base, nullptr, nullptr), PJ_EINVAL);
}

/* SRTP over a relay transport of a group call, whose relay hands up the
 * forwarding server's vorn messages; the sender is an SRTP transport over
 * a member of the test's own. */
class KoSrtpVornTest : public ko_test::EngineTest
{
protected:
    // The receiver sits on a p2p transport bound to a relay address, while the sender keeps a
    // recording member. Packets are taken from that recorder and reach the receiver wrapped by
    // receive().
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(ko_test::make_p2p_transport(&p2p_), PJ_SUCCESS);
        relay_ = ko_test::v4("192.0.2.1", 3478);
        ko_test::tp_bind_relay(p2p_, relay_);

        pjmedia_srtp_setting setting;
        pjmedia_srtp_setting_default(&setting);
        // The fixture destroys p2p_ itself in TearDown, so the SRTP transport above it must not do
        // so as well.
        setting.close_member_tp = 0;
        setting.crypto_count = 0;
        ASSERT_EQ(transport_srtp_create(ko_test::shared_endpt(), p2p_, &setting, &rx_),
                  PJ_SUCCESS);
        ASSERT_EQ(transport_srtp_create(ko_test::shared_endpt(), &tx_member_.base, nullptr, &tx_),
                  PJ_SUCCESS);
        const bytes key = hex(kMaster);
        pjmedia_srtp_crypto t_c = crypto_of(key, KO_SRTP_SUITE_DEFAULT, "self@u", 1, kSsrc, 1);
        pjmedia_srtp_crypto r_c = crypto_of(key, KO_SRTP_SUITE_DEFAULT, "peer@u", 2, kSsrc, 1);
        ASSERT_EQ(pjmedia_transport_srtp_start(tx_, &t_c, 1), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_transport_srtp_start(rx_, &r_c, 1), PJ_SUCCESS);
        ASSERT_EQ(rx_->op->attach(rx_, &sink_, &stream_sink::on_rtp, &stream_sink::on_rtcp,
                                  nullptr, 100, 0),
                  PJ_SUCCESS);
    }
    void TearDown() override
    {
        // Null when a test has destroyed the receiver itself. The receiver goes before p2p_, which
        // it sits on.
        if (rx_) {
            EXPECT_EQ(rx_->op->destroy(rx_), PJ_SUCCESS);
        }
        EXPECT_EQ(tx_->op->destroy(tx_), PJ_SUCCESS);
        EXPECT_EQ(ko_transport_p2p_destroy(p2p_), PJ_SUCCESS);
        EngineTest::TearDown();
    }
    // Turns on parsing of the vorn messages in either case; simulcast alone varies, and it decides
    // whether a counter found in a message is passed to SRTP.
    void options(pj_int32_t simulcast)
    {
        voip_tp_params_t tpo{};
        voip_xor_cipher_params_t xc{VOIP_XOR_CIPHER_DEFAULT_P1, VOIP_XOR_CIPHER_DEFAULT_P2, 0};
        voip_re_params_t re{};
        voip_sfu_params_t sfu{};
        sfu.enable_vorn_sfu_msg_parsing = 1;
        sfu.enable_vorn_sfu_bwe = 1;
        sfu.enable_vorn_sfu_simulcast = simulcast;
        ko_transport_p2p_call_opts_t call{};
        ASSERT_EQ(ko_transport_p2p_apply_options(p2p_, &tpo, &xc, &re, &sfu, &call),
                  PJ_SUCCESS);
    }
    /* pkt in a vorn message with a sequence number and, when roc is set,
     * the sender's rollover counter; handed to the receive path in a
     * word-aligned buffer as a socket would. */
    pj_status_t receive(const bytes &pkt, const pj_uint32_t *roc)
    {
        // The 32 extra bytes are room for the message's own fields. Dividing rounds down by at
        // most 3 bytes, so at least 29 remain: a 36-byte packet gets 17 words, which is 68 bytes.
        std::vector<pj_uint32_t> buf((pkt.size() + 32) / 4);
        ko_bytebuf w, payload;
        EXPECT_EQ(ko_bytebuf_init(&w, buf.data(), buf.size() * 4), PJ_SUCCESS);
        EXPECT_EQ(ko_bytebuf_init(&payload, const_cast<pj_uint8_t *>(pkt.data()), pkt.size()),
                  PJ_SUCCESS);
        const pj_uint16_t seq = 1;
        // The counter's flag is set only when there is a counter; the attributes passed as null
        // have no flag here.
        const pj_uint8_t flags = VORN_ATTR_FLAG_SEQ | (roc ? VORN_ATTR_FLAG_RC : 0);
        const int n = ko_vorn_msg_write(&w, &payload, 0x0102, flags, &seq, nullptr, nullptr,
                                        nullptr, roc);
        EXPECT_GT(n, (int)pkt.size());
        // A write that failed is handed on with length 0, so a negative result cannot turn into a
        // huge size.
        return ko_tp_receive(ko_tp_from(p2p_), 0, buf.data(), n > 0 ? (pj_size_t)n : 0, &relay_);
    }
    /* The sender's video packets at sequence numbers seqs, past its
     * second wrap. */
    std::vector<bytes> send_past_two_wraps(std::initializer_list<pj_uint16_t> seqs)
    {
        std::vector<bytes> plain;
        // Sent with counter 0 before the counter is set to 2, and then removed from the recorder,
        // so that rtp_sent[0] is the packet for the first entry of seqs.
        const bytes before = rtp_packet(65535, kSsrc, 20, 0xEE);
        EXPECT_EQ(tx_->op->send_rtp2(tx_, before.data(), before.size(), 0, nullptr), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_transport_srtp_set_roc(tx_, kSsrc, 2), PJ_SUCCESS);
        tx_member_.rtp_sent.clear();
        for (pj_uint16_t seq : seqs) {
            plain.push_back(rtp_packet(seq, kSsrc, 20, (pj_uint8_t)seq));
            // Payload type 100 with the marker clear, the type this fixture attaches with.
            plain.back()[1] = 100;
            EXPECT_EQ(tx_->op->send_rtp2(tx_, plain.back().data(), plain.back().size(), 0,
                                         nullptr),
                      PJ_SUCCESS);
        }
        return plain;
    }

    static const pj_uint32_t kSsrc = 0xdecafbad;
    pjmedia_transport *p2p_ = nullptr;
    pjmedia_transport *rx_ = nullptr;
    pjmedia_transport *tx_ = nullptr;
    member_tp tx_member_;
    stream_sink sink_;
    pj_sockaddr relay_;
};

// Packet 40 was sent with counter 2. A receiver without a stream would try it with 0 and fail, so
// the counter in the message has to be applied before the packet goes up.
TEST_F(KoSrtpVornTest, TheCounterOfAVornMessageLetsALateReceiverDecryptItsPacket)
{
    options(1);
    const std::vector<bytes> plain = send_past_two_wraps({40, 41});
    const pj_uint32_t roc = 2;
    /* the first packet the receiver ever gets, with its counter */
    EXPECT_EQ(receive(tx_member_.rtp_sent[0], &roc), PJ_SUCCESS);
    ASSERT_EQ(sink_.rtp.size(), 1u);
    EXPECT_EQ(sink_.rtp[0], plain[0]);
    EXPECT_TRUE(log_.contains("Update srtp roc for ssrc 0xDECAFBAD 0 -> 2"));
    /* later packets need it no more */
    EXPECT_EQ(receive(tx_member_.rtp_sent[1], nullptr), PJ_SUCCESS);
    ASSERT_EQ(sink_.rtp.size(), 2u);
    EXPECT_EQ(sink_.rtp[1], plain[1]);

    /* a counter going back is refused and logged; the packet still goes up
     * (and fails there: it is a replay) */
    const pj_uint32_t old = 1;
    EXPECT_EQ(receive(tx_member_.rtp_sent[1], &old), PJ_SUCCESS);
    // 70019 is PJ_ETOOSMALL, the status of an update to a lower counter.
    EXPECT_TRUE(log_.contains("Failed to update srtp roc for ssrc 0xDECAFBAD. Error status 70019"));
    EXPECT_EQ(sink_.rtp.size(), 2u);
}

TEST_F(KoSrtpVornTest, TheCounterStaysWithTheRelayWithoutSimulcastOrOnceSrtpIsGone)
{
    options(0);
    send_past_two_wraps({40});
    const pj_uint32_t roc = 2;
    EXPECT_EQ(receive(tx_member_.rtp_sent[0], &roc), PJ_SUCCESS);
    // The receive call reports success although nothing came up: the relay did its part, and it
    // was SRTP that could not verify the packet with counter 0.
    EXPECT_TRUE(sink_.rtp.empty());
    EXPECT_FALSE(log_.contains("Update srtp roc"));

    /* a destroyed SRTP transport is out of the receive path at once */
    options(1);
    ASSERT_EQ(rx_->op->destroy(rx_), PJ_SUCCESS);
    // Keeps TearDown from destroying the transport a second time.
    rx_ = nullptr;
    EXPECT_EQ(receive(tx_member_.rtp_sent[0], &roc), PJ_SUCCESS);
    EXPECT_FALSE(log_.contains("Update srtp roc"));
}

// Names are matched without regard to case, and a name also fits a row that it is the beginning
// of. "AES_CM_128_HMAC_SHA1" begins rows 1 and 2 and gets the first of them, while one character
// too many fits none and gives -1.
TEST(KoSrtpLib, SuiteTableAndStatusTexts)
{
    const srtp_lib_ops *ops = ko_srtp_lib_ops();
    struct
    {
        const char *name;
        int index;
    } const names[] = {
        {"", 0},
        {"NULL", 0},
        {"AES_CM_128_HMAC_SHA1_80", 1},
        {"AES_CM_128_HMAC_SHA1_32", 2},
        {"AES_CM_128_HMAC_SHA1", 1},      /* the first row it begins */
        {"aes_cm_128_hmac_sha1_32", 2},
        {"AES_CM_128_HMAC_SHA1_32X", -1},
        {"F8_128_HMAC_SHA1_80", -1},
    };
    for (const auto &n : names)
        EXPECT_EQ(ops->srtp_lib_suite_index(n.name, std::strlen(n.name)), n.index) << n.name;
    EXPECT_EQ(ops->srtp_lib_suite_count(), 3);
    EXPECT_EQ(ops->srtp_lib_suite_key_length(0), 0);
    EXPECT_EQ(ops->srtp_lib_suite_key_length(2), 30);
    EXPECT_STREQ(ops->srtp_lib_suite_name(1), "AES_CM_128_HMAC_SHA1_80");
    char b[32];
    // 24 is the highest code with a text of its own here; 25 gets the general one with its number.
    EXPECT_STREQ(get_libsrtp_errstr(7, b, sizeof(b)), "authentication failure");
    EXPECT_STREQ(get_libsrtp_errstr(24, b, sizeof(b)), "error while using pfkey");
    EXPECT_STREQ(get_libsrtp_errstr(25, b, sizeof(b)), "Unknown libsrtp error 25");
    /* the log lines and the status texts of the framework tell one story */
    for (int code = 0; code <= 25; ++code) {
        char framework[80];
        // Code 25 is compared as well, so both sources also have to agree on the text for an
        // unknown code.
        const pj_str_t t = pjmedia_strerror(PJMEDIA_ERRNO_FROM_LIBSRTP(code), framework,
                                            sizeof(framework));
        EXPECT_EQ(std::string(t.ptr, (size_t)t.slen), get_libsrtp_errstr(code, b, sizeof(b)))
            << code;
    }
}

/* In a process of its own (re-run by the death-test machinery): someone
 * else initialised libsrtp before any transport was made. Exits 0 when a
 * transport is made, protects, and leaves the library up at its endpoint's
 * exit; else the step that failed. */
int create_after_foreign_init()
{
    // Plays the part of the other user of libsrtp. The codes tell the steps apart: 10 for this
    // call, 11 for making the transport, 12 for starting or sending, 13 for the library being down
    // afterwards.
    if (srtp_init() != srtp_err_status_ok)
        return 10;
    int rc = 0;
    {
        // The inner block ends the endpoint's life before the library is tested below. The member
        // is declared after it and so goes first.
        ko_test::TestEndpt endpt(0);
        member_tp m;
        pjmedia_transport *tp = nullptr;
        if (transport_srtp_create(endpt.get(), &m.base, nullptr, &tp) != PJ_SUCCESS)
            return 11;
        const bytes key(30, 0x21);
        pjmedia_srtp_crypto c = crypto_of(key, KO_SRTP_SUITE_DEFAULT, "self@u", 1, 5);
        const bytes p = rtp_packet(1, 5, 20, 0);
        if (pjmedia_transport_srtp_start(tp, &c, 1) != PJ_SUCCESS ||
            tp->op->send_rtp2(tp, p.data(), p.size(), 0, nullptr) != PJ_SUCCESS ||
            m.rtp_sent.size() != 1)
            rc = 12;
        (void)tp->op->destroy(tp);
    }
    /* the endpoint's exit shut nothing down that was not the engine's */
    srtp_t s = nullptr;
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    // Any inbound SSRC will do, as this session never sees a packet.
    policy.ssrc.type = ssrc_any_inbound;
    unsigned char key[30] = {0};
    policy.key = key;
    // Creating a session needs the library's cipher tables, which a shutdown frees, so its success
    // shows that the library is still up.
    if (rc == 0 && srtp_create(&s, &policy) != srtp_err_status_ok)
        rc = 13;
    if (s)
        (void)srtp_dealloc(s);
    (void)srtp_shutdown();
    return rc;
}

TEST(KoSrtpLibInit, ATransportIsMadeOverALibraryInitialisedBeforeIt)
{
    // In this style the child process runs the test binary again from its start. A plain fork
    // would inherit a libsrtp that earlier tests may already have initialised.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(create_after_foreign_init()), ::testing::ExitedWithCode(0), "");
}

/* The member-less form the call engine keeps its participant keys in. */
class KoTransportTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(ko_transport_srtp_create(pool(), &srtp_), PJ_SUCCESS);
        ASSERT_EQ(ko_test::make_p2p_transport(&p2p_), PJ_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(ko_transport_srtp_destroy(srtp_), PJ_SUCCESS);
        EXPECT_EQ(ko_transport_p2p_destroy(p2p_), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    // The key goes into the fixture's single key_ buffer, to which the request points. The next
    // call overwrites it, so a request has to be added before another with a different key byte is
    // made.
    pjmedia_srtp_crypto request(const char *jid, pj_uint8_t key_byte, pj_uint32_t first_ssrc,
                                int direction = KO_SRTP_DIRECTION_PEER)
    {
        std::memset(key_, key_byte, sizeof(key_));
        pjmedia_srtp_crypto c;
        std::memset(&c, 0, sizeof(c));
        c.direction = direction;
        c.key.ptr = reinterpret_cast<char *>(key_);
        c.key.slen = KO_SRTP_KEY_LEN;
        c.name = pj_str(const_cast<char *>("AES_CM_128_HMAC_SHA1_32"));
        c.jid = pj_str(const_cast<char *>(jid));
        for (unsigned i = 0; i < KO_SRTP_SSRC_COUNT; ++i)
            c.ssrcs[i] = first_ssrc + i;
        c.ssrc_count = KO_SRTP_SSRC_COUNT;
        return c;
    }

    pjmedia_transport *srtp_ = nullptr;
    pjmedia_transport *p2p_ = nullptr;
    pj_uint8_t key_[KO_SRTP_KEY_LEN];
};

// Adding under a known jid has two outcomes. The same key, suite and flags keep the context and
// replace its SSRCs; a difference in any of them builds a new one, which shows as a new
// generation.
TEST_F(KoTransportTest, SameCryptoUpdatesTheSsrcsAndChangedCryptoRecreates)
{
    ko_test::LogCapture log;
    pjmedia_srtp_crypto c = request("1.0:1@u", 0x11, 100);
    ASSERT_EQ(pjmedia_transport_srtp_add(srtp_, &c), PJ_SUCCESS);
    ko_transport_srtp_context_info_t first{};
    ASSERT_EQ(ko_transport_srtp_get_context(srtp_, "1.0:1@u", &first), PJ_SUCCESS);

    c = request("1.0:1@u", 0x11, 200);
    c.name = pj_str(const_cast<char *>("aes_cm_128_hmac_sha1_32"));  /* names compare without case */
    ASSERT_EQ(pjmedia_transport_srtp_add(srtp_, &c), PJ_SUCCESS);
    ko_transport_srtp_context_info_t updated{};
    ASSERT_EQ(ko_transport_srtp_get_context(srtp_, "1.0:1@u", &updated), PJ_SUCCESS);
    EXPECT_EQ(updated.generation, first.generation);
    // The ninth SSRC, 200 + 8. The log lines below show the same list in hex, from 0xC8 for 200 to
    // 0xD0 for 208.
    EXPECT_EQ(updated.ssrcs[8], 208u);
    EXPECT_TRUE(log.contains("no change in the crypto settings, updating the ssrcs: [0x000000C8, "));
    EXPECT_TRUE(log.contains("0x000000D0] ."));

    struct
    {
        const char *what;
        void (*change)(pjmedia_srtp_crypto *);
    } const changes[] = {
        {"key", [](pjmedia_srtp_crypto *r) { r->key.ptr[0] ^= 1; }},
        {"suite", [](pjmedia_srtp_crypto *r) { r->name = pj_str(const_cast<char *>("AES_CM_128_HMAC_SHA1_80")); }},
        {"flags", [](pjmedia_srtp_crypto *r) { r->flags = KO_SRTP_FLAG_NO_ENCRYPTION; }},
    };
    pj_uint32_t last = first.generation;
    for (const auto &ch : changes) {
        SCOPED_TRACE(ch.what);
        log.clear();
        c = request("1.0:1@u", 0x22, 300);
        // Changes the request after the key buffer was refilled, so a byte flipped in one round
        // does not carry over into the next.
        ch.change(&c);
        ASSERT_EQ(pjmedia_transport_srtp_add(srtp_, &c), PJ_SUCCESS);
        ko_transport_srtp_context_info_t recreated{};
        ASSERT_EQ(ko_transport_srtp_get_context(srtp_, "1.0:1@u", &recreated), PJ_SUCCESS);
        // Compared with the generation the previous round left, so every round has to make a new
        // context.
        EXPECT_NE(recreated.generation, last);
        last = recreated.generation;
        EXPECT_TRUE(log.contains("crypto changed, recreating."));
        unsigned n = 0;
        ASSERT_EQ(ko_transport_srtp_get_context_count(srtp_, &n), PJ_SUCCESS);
        // The new context takes the old one's place and is not kept beside it.
        EXPECT_EQ(n, 1u);
    }
    /* no key byte (0x22 repeated) reaches the log */
    for (const auto &l : log.lines())
        EXPECT_EQ(l.text.find("2222"), std::string::npos) << l.text;
}

// First fills the table with one transmit context and as many receive contexts as fit, then checks
// what is refused when it is full and which malformed requests are turned down.
TEST_F(KoTransportTest, SevenContextsOneTransmitAndBadRequestsAreRefused)
{
    pjmedia_srtp_crypto self = request("self@u", 9, 0, KO_SRTP_DIRECTION_SELF);
    ASSERT_EQ(pjmedia_transport_srtp_add(srtp_, &self), PJ_SUCCESS);
    pjmedia_srtp_crypto self2 = request("self2@u", 9, 0, KO_SRTP_DIRECTION_SELF);
    EXPECT_EQ(pjmedia_transport_srtp_add(srtp_, &self2), PJ_EBUG);     /* 70008 */
    // The transmit context holds one slot, so the peers numbered from 1 to one below the maximum
    // take the rest, and "8@u" finds none.
    std::vector<std::string> jids;
    for (int i = 1; i < KO_SRTP_MAX_CONTEXTS; ++i)
        jids.push_back(std::to_string(i) + "@u");
    for (const auto &j : jids) {
        pjmedia_srtp_crypto c = request(j.c_str(), 1, 0);
        ASSERT_EQ(pjmedia_transport_srtp_add(srtp_, &c), PJ_SUCCESS);
    }
    pjmedia_srtp_crypto c = request("8@u", 1, 0);
    EXPECT_EQ(pjmedia_transport_srtp_add(srtp_, &c), PJ_ENOMEM);
    EXPECT_TRUE(log_.contains("create_srtp_context no empty slot"));
    EXPECT_EQ(pjmedia_transport_srtp_remove(srtp_, "3@u"), PJ_SUCCESS);
    // Removing a jid that has no context counts as success, so a caller need not look first.
    EXPECT_EQ(pjmedia_transport_srtp_remove(srtp_, "nobody@u"), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_transport_srtp_add(srtp_, &c), PJ_SUCCESS);
    // Frees a slot again, which the last row of the table below needs for the request that is
    // accepted.
    EXPECT_EQ(pjmedia_transport_srtp_remove(srtp_, "8@u"), PJ_SUCCESS);

    const std::string long_jid(KO_SRTP_JID_TEXT + 1, 'j'), longest(KO_SRTP_JID_TEXT, 'k');
    // Static because the table's lambdas are plain function pointers and cannot capture. pj_str
    // measures the text up to its terminator, which gives lengths of 81 and 80.
    static std::string g_long, g_longest;
    g_long = long_jid;
    g_longest = longest;
    struct
    {
        const char *what;
        void (*spoil)(pjmedia_srtp_crypto *);
        pj_status_t want;
    } const bad[] = {
        {"no key", [](pjmedia_srtp_crypto *r) { r->key.ptr = nullptr; }, PJ_EINVAL},
        {"short key", [](pjmedia_srtp_crypto *r) { r->key.slen = 16; }, PJMEDIA_SRTP_EINKEYLEN},
        {"long key", [](pjmedia_srtp_crypto *r) { r->key.slen = 31; }, PJMEDIA_SRTP_EINKEYLEN},
        {"no jid", [](pjmedia_srtp_crypto *r) { r->jid.slen = 0; }, PJMEDIA_SRTP_EINKEYLEN},
        {"jid of 81", [](pjmedia_srtp_crypto *r) { r->jid = pj_str(&g_long[0]); },
         PJMEDIA_SRTP_EINKEYLEN},
        {"ten ssrcs", [](pjmedia_srtp_crypto *r) { r->ssrc_count = 10; }, PJ_EINVAL},
        {"unknown suite", [](pjmedia_srtp_crypto *r) { r->name = pj_str(const_cast<char *>("AES_256")); },
         PJMEDIA_SRTP_ENOTSUPCRYPTO},
        {"no jid pointer", [](pjmedia_srtp_crypto *r) { r->jid.ptr = nullptr; }, PJ_EINVAL},
        {"jid of 80 is fine", [](pjmedia_srtp_crypto *r) { r->jid = pj_str(&g_longest[0]); },
         PJ_SUCCESS},
    };
    for (const auto &b : bad) {
        // "3@u" was removed above, so each request asks for a new context and not for an update.
        pjmedia_srtp_crypto r = request("3@u", 1, 0);
        b.spoil(&r);
        EXPECT_EQ(pjmedia_transport_srtp_add(srtp_, &r), b.want) << b.what;
    }
    EXPECT_EQ(pjmedia_transport_srtp_add(p2p_, &c), PJ_EINVAL);   /* another kind */
    EXPECT_EQ(pjmedia_transport_srtp_add(srtp_, nullptr), PJ_EINVAL);
}

TEST_F(KoTransportTest, P2pKeepsFiveEstimators)
{
    // Only the addresses matter here: they serve as seven distinct pointers to store and read
    // back.
    int objs[7];
    void *bwes[7];
    for (int i = 0; i < 7; ++i)
        bwes[i] = &objs[i];
    ASSERT_EQ(ko_transport_p2p_set_stream_bwes(p2p_, bwes, 7), PJ_SUCCESS);
    void *out[7] = {};
    // Goes in as the room in out and comes back as the number of entries, so it has to be set to 7
    // again before the second read.
    unsigned n = 7;
    ASSERT_EQ(ko_transport_p2p_get_stream_bwes(p2p_, out, &n), PJ_SUCCESS);
    ASSERT_EQ(n, 5u);
    // Of the seven given, the first five are kept in order; the call still reports success.
    EXPECT_EQ(out[4], bwes[4]);
    // Setting replaces the list: after this the count is 1, with nothing left of the five before.
    ASSERT_EQ(ko_transport_p2p_set_stream_bwes(p2p_, bwes, 1), PJ_SUCCESS);
    n = 7;
    ASSERT_EQ(ko_transport_p2p_get_stream_bwes(p2p_, out, &n), PJ_SUCCESS);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(ko_transport_p2p_set_stream_bwes(p2p_, nullptr, 2), PJ_EINVAL);
    EXPECT_EQ(ko_transport_p2p_set_stream_bwes(nullptr, bwes, 2), PJ_EINVAL);
}

}  // namespace
