#include "ko_test.h"

#include <pjmedia/stream/ko_rtp_session.h>

#include <pj/errno.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<pj_uint8_t>;

Bytes hdr_bytes(const void *h, int len)
{
    const pj_uint8_t *p = (const pj_uint8_t *)h;
    return Bytes(p, p + len);
}

/* What the extension hook was handed, and what it answers. */
struct HookProbe
{
    int calls = 0;
    Bytes block;
    int strict = -1;
    void *ext_info = nullptr;
    pj_status_t answer = PJ_SUCCESS;
    pj_uint32_t present = 0;
    pj_uint16_t ap_len = 0;
};

pj_status_t probe_hook(void *user, const pj_uint8_t *, pj_size_t,
                       const pj_uint8_t *ext, pj_size_t ext_len, void *ext_info,
                       int strict, pj_uint32_t *present, pj_uint16_t *ap_len)
{
    HookProbe *h = (HookProbe *)user;
    ++h->calls;
    h->block.assign(ext, ext + ext_len);
    h->strict = strict;
    h->ext_info = ext_info;
    *present = h->present;
    *ap_len = h->ap_len;
    return h->answer;
}

class RtpSessionTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_rtp_session_init(&ses_, 111, 0x11223344u, 0x1234, 0,
                                           0, nullptr), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_rtp_session_set_ext_hook(&ses_, probe_hook, &hook_),
                  PJ_SUCCESS);
    }

    pj_status_t decode(const Bytes &pkt, const void **payload, unsigned *len,
                       const void **extra = nullptr, unsigned *extra_len = nullptr,
                       int *zr = nullptr)
    {
        const void *hdr = nullptr;
        return pjmedia_rtp_decode_rtp(&ses_, pkt.data(), (int)pkt.size(), &hdr,
                                      &info_, payload, len, extra, extra_len, zr);
    }

    pj_status_t decode_s(const Bytes &pkt, ko_bytebuf *payload,
                         ko_bytebuf *extra = nullptr, int *zr = nullptr)
    {
        ko_bytebuf b;
        ko_bytebuf_init(&b, pkt.data(), pkt.size());
        const void *hdr = nullptr;
        return pjmedia_rtp_decode_rtp_s(&ses_, &b, &hdr, &info_, payload, extra, zr);
    }

    pjmedia_rtp_session ses_;
    HookProbe hook_;
    int info_ = 0;  /* stands for the caller's extension record */
};

/* Bytes written out from the header layout: V=2, P, X, CC | M, PT | seq |
 * timestamp | SSRC, then CSRCs, extension header (profile, words), data. */
TEST_F(RtpSessionTest, EncodeWritesTheHeaderByteForByte)
{
    struct Case
    {
        int rfc_mode;
        int pt;
        int marker;
        Bytes want;
    } cases[] = {
        /* Default type, no map outside rfc_mode. */
        {0, -1, 1, {0x80, 0xEF, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44}},
        /* rfc_mode: 111 goes out as the first map byte (120). */
        {1, -1, 1, {0x80, 0xF8, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44}},
        {1, 97, 0, {0x80, 0x5F, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44}},
        {1, 102, 0, {0x80, 0x66, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44}},
        {1, 96, 0, {0x80, 0x60, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44}},
        /* A payload type above 127 keeps only its 7 bits. */
        {0, 0xFF, 0, {0x80, 0x7F, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44}},
    };
    const pj_uint32_t ids[2] = {3, 4};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "rfc " << c.rfc_mode << " pt " << c.pt);
        pjmedia_rtp_session s;
        ASSERT_EQ(pjmedia_rtp_session_init(&s, 111, 0x11223344u, 0x1234, c.rfc_mode,
                                           0x665F78u, ids), PJ_SUCCESS);
        const void *hdr = nullptr;
        int hlen = 0;
        ASSERT_EQ(pjmedia_rtp_encode_rtp(&s, c.pt, c.marker, 160, 160, &hdr, &hlen),
                  PJ_SUCCESS);
        ASSERT_EQ(hlen, 12);
        EXPECT_EQ(hdr_bytes(hdr, hlen), c.want);
        EXPECT_EQ(s.ext_id_map[0], 3u);
        EXPECT_EQ(s.ext_id_map[1], 4u);
    }
}

TEST_F(RtpSessionTest, EmptyPayloadOnlyAdvancesTheClock)
{
    const void *hdr = (const void *)&info_;
    int hlen = -1;
    ASSERT_EQ(pjmedia_rtp_encode_rtp(&ses_, -1, 0, 0, 160, &hdr, &hlen), PJ_SUCCESS);
    EXPECT_EQ(hdr, (const void *)&info_);   /* outputs untouched */
    EXPECT_EQ(hlen, -1);
    ASSERT_EQ(pjmedia_rtp_add_ts(ses_.hdr_template, 0xFFFFFFFFu), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtp_encode_rtp(&ses_, -1, 0, 20, 1, &hdr, &hlen), PJ_SUCCESS);
    /* 160 - 1 + 1: the timestamp wraps modulo 2^32; sequence is first + 1. */
    EXPECT_EQ(hdr_bytes(hdr, hlen),
              (Bytes{0x80, 0x6F, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44}));
    ASSERT_EQ(pjmedia_rtp_encode_rtp(&ses_, -1, 0, 20, 0, &hdr, &hlen), PJ_SUCCESS);
    EXPECT_EQ(hdr_bytes(hdr, 4), (Bytes{0x80, 0x6F, 0x12, 0x36}));
}

TEST_F(RtpSessionTest, SequenceWrapsInTheHeaderWhileTxCountGoesOn)
{
    pjmedia_rtp_session s;
    ASSERT_EQ(pjmedia_rtp_session_init(&s, 0, 7, 0xFFFE, 0, 0, nullptr), PJ_SUCCESS);
    const void *hdr;
    int hlen;
    for (pj_uint16_t want : {0xFFFF, 0x0000, 0x0001}) {
        ASSERT_EQ(pjmedia_rtp_encode_rtp(&s, -1, 0, 1, 0, &hdr, &hlen), PJ_SUCCESS);
        const pj_uint8_t *h = (const pj_uint8_t *)hdr;
        EXPECT_EQ((h[2] << 8) | h[3], want);
    }
    EXPECT_EQ(s.tx_count, 0x10001u);
}

TEST_F(RtpSessionTest, ReservedSsrcIsReplaced)
{
    struct Case { pj_uint32_t given; bool kept; } cases[] = {
        {0, false}, {0xFFFFFFFFu, false}, {1, true}, {0xFFFFFFFEu, true},
    };
    for (const Case &c : cases) {
        pjmedia_rtp_session s;
        ASSERT_EQ(pjmedia_rtp_session_init(&s, 0, c.given, 0, 0, 0, nullptr), PJ_SUCCESS);
        const pj_uint8_t *h = s.hdr_template;
        pj_uint32_t ssrc = ((pj_uint32_t)h[8] << 24) | (h[9] << 16) | (h[10] << 8) | h[11];
        if (c.kept)
            EXPECT_EQ(ssrc, c.given);
        else
            EXPECT_TRUE(ssrc != 0 && ssrc != 0xFFFFFFFFu) << ssrc;
    }
}

/* One CSRC, a single-form "CR" extension of one word, 4 payload bytes and 2
 * bytes of padding. */
const Bytes kWithExt = {
    0xB1, 0x6F, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00, 0xCA, 0xFE, 0xBA, 0xBE,
    0x01, 0x02, 0x03, 0x04,                     /* CSRC */
    0x43, 0x52, 0x00, 0x01, 0xAB, 0xCD, 0x00, 0x00,   /* "CR", 1 word */
    0xD0, 0xD1, 0xD2, 0xD3, 0x00, 0x02,         /* payload, padding of 2 */
};

TEST_F(RtpSessionTest, DecodeSplitsHeaderExtensionAndPayload)
{
    hook_.present = 0x0080;     /* CR */
    const void *pl = nullptr;
    unsigned len = 0;
    ASSERT_EQ(decode(kWithExt, &pl, &len), PJ_SUCCESS);
    EXPECT_EQ(hook_.calls, 1);
    EXPECT_EQ(hook_.strict, 0);
    EXPECT_EQ(hook_.ext_info, (void *)&info_);
    EXPECT_EQ(hook_.block, (Bytes{0x43, 0x52, 0x00, 0x01, 0xAB, 0xCD, 0x00, 0x00}));
    EXPECT_EQ(pl, (const void *)(kWithExt.data() + 24));
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(ses_.ext_type_mask, 0x0200u);

    ko_bytebuf b;
    ASSERT_EQ(decode_s(kWithExt, &b), PJ_SUCCESS);
    EXPECT_EQ(hook_.strict, 1);
    EXPECT_EQ(ko_bytebuf_cur(&b), kWithExt.data() + 24);
    EXPECT_EQ(ko_bytebuf_remaining(&b), 4u);
}

/* rfc_mode packet with the RFC 8285 signature: the hook gets the block as
 * it is, whatever the element layout. */
TEST_F(RtpSessionTest, RfcModePacketHandsTheOneByteBlockToTheHook)
{
    const Bytes pkt = {
        0x90, 0x78, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44,
        0xBE, 0xDE, 0x00, 0x01, 0x31, 0x00, 0x05, 0x00,   /* id 3 len 2, pad */
        0xF1, 0xF2, 0xF3,
    };
    pjmedia_rtp_session s;
    ASSERT_EQ(pjmedia_rtp_session_init(&s, 111, 1, 0, 1, 0x665F78u, nullptr), PJ_SUCCESS);
    pjmedia_rtp_session_set_ext_hook(&s, probe_hook, &hook_);
    hook_.present = 0x0004 | 0x1000;    /* VO, transport-wide sequence */
    const void *hdr, *pl;
    unsigned len;
    ASSERT_EQ(pjmedia_rtp_decode_rtp(&s, pkt.data(), (int)pkt.size(), &hdr, nullptr,
                                     &pl, &len, nullptr, nullptr, nullptr), PJ_SUCCESS);
    EXPECT_EQ(hook_.block, Bytes(pkt.begin() + 12, pkt.begin() + 20));
    EXPECT_EQ(pl, (const void *)(pkt.data() + 20));
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(s.ext_type_mask, 0x0004u);    /* the sequence bit has no place */
}

TEST_F(RtpSessionTest, PresenceBitsMapOntoTheTypeMask)
{
    struct Case { pj_uint32_t present, mask; } cases[] = {
        {0x0002, 0x0002}, {0x0004, 0x0004}, {0x0008, 0x0008}, {0x0010, 0x0040},
        {0x0040, 0x0100}, {0x0020, 0x0080}, {0x0080, 0x0200}, {0x0100, 0x0080},
        {0x0800, 0x0010}, {0x2000, 0x2000}, {0x0200, 0}, {0x1000, 0}, {0x4000, 0},
        {0x0001, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.present);
        ses_.ext_type_mask = 0xFFFFu;   /* rebuilt, not added to */
        hook_.present = c.present;
        const void *pl;
        unsigned len;
        ASSERT_EQ(decode(kWithExt, &pl, &len), PJ_SUCCESS);
        EXPECT_EQ(ses_.ext_type_mask, c.mask);
    }
    /* A packet without extension leaves the mask as the last one set it. */
    Bytes plain(kWithExt.begin(), kWithExt.begin() + 12);
    plain[0] = 0x80;
    plain.push_back(0x55);
    const void *pl;
    unsigned len;
    ASSERT_EQ(decode(plain, &pl, &len), PJ_SUCCESS);
    EXPECT_EQ(ses_.ext_type_mask, 0u);
    EXPECT_EQ(len, 1u);
}

TEST_F(RtpSessionTest, ZeroRateSignatureIsReported)
{
    hook_.present = 0x0001;
    const void *pl;
    unsigned len;
    int zr = 0;
    ASSERT_EQ(decode(kWithExt, &pl, &len, nullptr, nullptr, &zr), PJ_SUCCESS);
    EXPECT_EQ(zr, 1);
    hook_.present = 0;
    ASSERT_EQ(decode(kWithExt, &pl, &len, nullptr, nullptr, &zr), PJ_SUCCESS);
    EXPECT_EQ(zr, 0);
    ko_bytebuf b;
    hook_.present = 0x0001;
    ASSERT_EQ(decode_s(kWithExt, &b, nullptr, &zr), PJ_SUCCESS);
    EXPECT_EQ(zr, 1);
}

/* Audio piggyback: a video payload of c bytes followed by an audio packet. */
TEST_F(RtpSessionTest, PiggybackedAudioIsSplitOff)
{
    const Bytes pkt = {
        0x90, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44,
        0x41, 0x50, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00,   /* "AP" = 3 */
        0x01, 0x02, 0x03, 0xA1, 0xA2,
    };
    struct Case
    {
        pj_uint16_t c;
        unsigned raw_pl, raw_extra;
        unsigned cur_pl, cur_extra;
    } cases[] = {
        {3, 3, 2, 3, 2},
        {0, 5, 0, 0, 5},    /* raw needs c != 0; the cursor form takes c = 0 */
        {5, 5, 0, 5, 0},    /* nothing left behind c */
        {9, 5, 0, 5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.c);
        hook_.present = PJMEDIA_RTP_EXT_P_AP;
        hook_.ap_len = c.c;
        const void *pl, *extra;
        unsigned len, extra_len;
        ASSERT_EQ(decode(pkt, &pl, &len, &extra, &extra_len), PJ_SUCCESS);
        EXPECT_EQ(len, c.raw_pl);
        EXPECT_EQ(extra_len, c.raw_extra);
        if (c.raw_extra) {
            EXPECT_EQ(extra, (const void *)(pkt.data() + 20 + c.c));
        }
        ko_bytebuf b, x;
        ASSERT_EQ(decode_s(pkt, &b, &x), PJ_SUCCESS);
        EXPECT_EQ(ko_bytebuf_remaining(&b), c.cur_pl);
        EXPECT_EQ(ko_bytebuf_remaining(&x), c.cur_extra);
    }
    /* With the P bit the padding count is the last byte of the video bytes,
     * taken after the split. */
    Bytes padded = pkt;
    padded[0] |= 0x20;
    padded[22] = 0x01;
    hook_.ap_len = 3;
    {
        const void *pl, *extra;
        unsigned len, extra_len;
        ASSERT_EQ(decode(padded, &pl, &len, &extra, &extra_len), PJ_SUCCESS);
        EXPECT_EQ(len, 2u);
        EXPECT_EQ(extra, (const void *)(padded.data() + 23));
        EXPECT_EQ(extra_len, 2u);
    }
    /* Without the extra outputs nothing is split. */
    hook_.ap_len = 3;
    const void *pl;
    unsigned len;
    ASSERT_EQ(decode(pkt, &pl, &len), PJ_SUCCESS);
    EXPECT_EQ(len, 5u);
}

TEST_F(RtpSessionTest, PaddingCount)
{
    Bytes base = {0xA0, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    struct Case
    {
        Bytes payload;
        pj_status_t raw_st;
        unsigned raw_len;
        pj_status_t cur_st;
        unsigned cur_len;
    } cases[] = {
        {{0x01, 0x02, 0x02}, PJ_SUCCESS, 1, PJ_SUCCESS, 1},
        {{0x01, 0x02, 0x03}, PJ_SUCCESS, 0, PJ_SUCCESS, 0},     /* all padding */
        {{0x01, 0x02, 0x04}, PJ_SUCCESS, 3, PJMEDIA_RTP_EINLEN, 0},
        {{0x01, 0x02, 0x00}, PJ_SUCCESS, 3, PJ_SUCCESS, 3},
        {{}, PJ_SUCCESS, 0, PJ_SUCCESS, 0},                     /* no byte to read */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload.size());
        Bytes pkt = base;
        pkt.insert(pkt.end(), c.payload.begin(), c.payload.end());
        const void *pl;
        unsigned len = 99;
        ASSERT_EQ(decode(pkt, &pl, &len), c.raw_st);
        EXPECT_EQ(len, c.raw_len);
        ko_bytebuf b;
        ASSERT_EQ(decode_s(pkt, &b), c.cur_st);
        if (c.cur_st == PJ_SUCCESS) {
            EXPECT_EQ(ko_bytebuf_remaining(&b), c.cur_len);
        }
    }
}

/* Every length in the packet is checked before it is used; the hook never
 * sees a block reaching past the packet. */
TEST_F(RtpSessionTest, BadPacketsAreRefusedWithTheirStatus)
{
    const Bytes ok12 = {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    auto with = [&](pj_uint8_t b0, Bytes tail) {
        Bytes p = ok12;
        p[0] = b0;
        p.insert(p.end(), tail.begin(), tail.end());
        return p;
    };
    struct Case
    {
        const char *what;
        Bytes pkt;
        pj_status_t st;
    } cases[] = {
        {"empty", {}, PJMEDIA_RTP_EINLEN},
        {"11 bytes", Bytes(ok12.begin(), ok12.end() - 1), PJMEDIA_RTP_EINLEN},
        {"version 0", with(0x00, {}), PJMEDIA_RTP_EINVER},
        {"version 1", with(0x40, {}), PJMEDIA_RTP_EINVER},
        {"version 3", with(0xC0, {}), PJMEDIA_RTP_EINVER},
        {"CSRC count beyond the packet", with(0x82, {1, 2, 3, 4, 5, 6, 7}), PJMEDIA_RTP_EINLEN},
        {"15 CSRCs, none there", with(0x8F, {}), PJMEDIA_RTP_EINLEN},
        {"extension header cut", with(0x90, {0x43, 0x52, 0x00}), PJMEDIA_RTP_EINLEN},
        {"extension header missing", with(0x90, {}), PJMEDIA_RTP_EINLEN},
        {"extension words beyond", with(0x90, {0x43, 0x52, 0x00, 0x02, 1, 2, 3, 4}),
         PJMEDIA_RTP_EINLEN},
        {"extension words at 0xFFFF", with(0x90, {0x43, 0x52, 0xFF, 0xFF, 1, 2, 3, 4}),
         PJMEDIA_RTP_EINLEN},
        {"CSRC then extension header cut", with(0x91, {1, 2, 3, 4, 0x43, 0x52}),
         PJMEDIA_RTP_EINLEN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hook_.calls = 0;
        const void *pl;
        unsigned len;
        EXPECT_EQ(decode(c.pkt, &pl, &len), c.st);
        ko_bytebuf b;
        EXPECT_EQ(decode_s(c.pkt, &b), c.st);
        EXPECT_EQ(hook_.calls, 0);
    }
    /* Exactly filled: the CSRCs and the extension end where the packet does. */
    const void *pl;
    unsigned len;
    EXPECT_EQ(decode(with(0x91, {1, 2, 3, 4, 0x43, 0x52, 0x00, 0x01, 9, 9, 9, 9}), &pl,
                     &len), PJ_SUCCESS);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(log_.contains("failed because payload offset 24 greater than pkt length 20"));
}

TEST_F(RtpSessionTest, ExtensionThatDoesNotParseIsSkippedRawRefusedByCursor)
{
    hook_.answer = PJ_EINVAL;
    hook_.present = 0x0080;
    ses_.ext_type_mask = 0x0002;
    const void *pl;
    unsigned len;
    ASSERT_EQ(decode(kWithExt, &pl, &len), PJ_SUCCESS);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(ses_.ext_type_mask, 0x0002u);     /* not rebuilt */
    EXPECT_TRUE(log_.contains("failed to parse rtp extension header of data length:8"));
    ko_bytebuf b;
    EXPECT_EQ(decode_s(kWithExt, &b), PJMEDIA_RTP_EINLEN);

    /* Without a hook the block is skipped by its length alone. */
    pjmedia_rtp_session_set_ext_hook(&ses_, nullptr, nullptr);
    ASSERT_EQ(decode(kWithExt, &pl, &len), PJ_SUCCESS);
    EXPECT_EQ(pl, (const void *)(kWithExt.data() + 24));
    ASSERT_EQ(decode_s(kWithExt, &b), PJ_SUCCESS);
}

TEST_F(RtpSessionTest, CursorDecodeTakesTheCursorFromItsPosition)
{
    Bytes framed = {0xEE, 0xEE};
    framed.insert(framed.end(), kWithExt.begin(), kWithExt.end());
    ko_bytebuf b, pl;
    ko_bytebuf_init(&b, framed.data(), framed.size());
    ko_bytebuf_advance(&b, 2);
    const void *hdr = nullptr;
    ASSERT_EQ(pjmedia_rtp_decode_rtp_s(&ses_, &b, &hdr, nullptr, &pl, nullptr, nullptr),
              PJ_SUCCESS);
    EXPECT_EQ(hdr, (const void *)(framed.data() + 2));
    EXPECT_EQ(ko_bytebuf_remaining(&pl), 4u);
    EXPECT_EQ(b.pos, 2u);
    EXPECT_EQ(pjmedia_rtp_decode_rtp_s(&ses_, nullptr, &hdr, nullptr, &pl, nullptr,
                                       nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_decode_rtp_s(&ses_, &b, &hdr, nullptr, nullptr, nullptr,
                                       nullptr), PJ_EINVAL);
    ko_bytebuf shortb;
    ko_bytebuf_init(&shortb, framed.data(), 11);
    hdr = &hdr;
    EXPECT_EQ(pjmedia_rtp_decode_rtp_s(&ses_, &shortb, &hdr, nullptr, &pl, nullptr,
                                       nullptr), PJMEDIA_RTP_EINLEN);
    EXPECT_EQ(hdr, nullptr);
}

TEST_F(RtpSessionTest, EncodedPacketDecodesBack)
{
    pjmedia_rtp_session tx, rx;
    ASSERT_EQ(pjmedia_rtp_session_init(&tx, 0, 0xABCDEF01u, 100, 0, 0, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtp_session_init(&rx, 0, 5, 0, 0, 0, nullptr), PJ_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        const void *hdr;
        int hlen;
        ASSERT_EQ(pjmedia_rtp_encode_rtp(&tx, -1, i == 0, 160, 160, &hdr, &hlen), PJ_SUCCESS);
        Bytes pkt = hdr_bytes(hdr, hlen);
        pkt.insert(pkt.end(), 160, (pj_uint8_t)i);
        const void *rh, *pl;
        unsigned len;
        ASSERT_EQ(pjmedia_rtp_decode_rtp(&rx, pkt.data(), (int)pkt.size(), &rh, nullptr,
                                         &pl, &len, nullptr, nullptr, nullptr), PJ_SUCCESS);
        EXPECT_EQ(len, 160u);
        pjmedia_rtp_seq_status st;
        ASSERT_EQ(pjmedia_rtp_session_update2(&rx, rh, &st, 1), PJ_SUCCESS);
        EXPECT_EQ(st.flag, 0);
        EXPECT_EQ(st.diff, 1);
    }
    EXPECT_EQ(rx.peer_ssrc, 0xABCDEF01u);
    EXPECT_EQ(rx.rx_count, 3u);
    EXPECT_EQ(rx.seq_ctrl.max_seq, 103u);
    EXPECT_EQ(rx.seq_ctrl.last_ts, 480u);
}

/* The tracker over a run of sequence numbers: each row is one packet and
 * what the tracker says about it. */
struct SeqStep
{
    pj_uint16_t seq;
    pj_uint16_t flag;
    pj_uint16_t diff;
    pj_uint32_t max_seq;   /* after the packet */
    pj_uint32_t cycles;
};

struct SeqCase
{
    const char *what;
    pj_uint32_t probation_init;
    std::vector<SeqStep> steps;
};

enum : pj_uint16_t {
    BAD = PJMEDIA_RTP_SEQ_BAD, DUP = PJMEDIA_RTP_SEQ_DUPLICATE,
    OOO = PJMEDIA_RTP_SEQ_OUT_OF_ORDER, PROB = PJMEDIA_RTP_SEQ_PROBATION,
    RESTART = PJMEDIA_RTP_SEQ_RESTARTED,
};

TEST_F(RtpSessionTest, SequenceTracker)
{
    const SeqCase cases[] = {
        {"wrap", 0, {
            {65534, 0, 1, 65534, 0},
            {65535, 0, 1, 65535, 0},
            {0, 0, 1, 0, 65536},
            {2, 0, 2, 2, 65536},            /* a gap is still in order */
        }},
        {"duplicates and late packets", 0, {
            {100, 0, 1, 100, 0},
            {100, DUP, 0, 100, 0},
            {101, 0, 1, 101, 0},
            {99, OOO, 0, 101, 0},
            {(pj_uint16_t)(101 - 299), OOO, 0, 101, 0},     /* 299 behind: late */
            {101, DUP, 0, 101, 0},
        }},
        {"late across the wrap does not count a cycle", 0, {
            {2, 0, 1, 2, 0},
            {65535, OOO, 0, 2, 0},
            {3, 0, 1, 3, 0},
        }},
        {"jump ahead then restart", 0, {
            {1000, 0, 1, 1000, 0},
            {5000, BAD | OOO, 0, 1000, 0},
            {5001, PROB | RESTART, 1, 5001, 0},    /* continues from it */
            {5002, 0, 1, 5002, 0},
        }},
        {"jump back then restart", 0, {
            {1000, 0, 1, 1000, 0},
            {1000 - 400, BAD | OOO, 0, 1000, 0},
            {601, PROB | RESTART, 1, 601, 0},
        }},
        {"300 behind is a jump, its successor only late", 0, {
            {1000, 0, 1, 1000, 0},
            {1000 - 300, BAD | OOO, 0, 1000, 0},
            {701, OOO, 0, 1000, 0},                /* 299 behind */
        }},
        {"a lone jump is refused and tracking stays", 0, {
            {10, 0, 1, 10, 0},
            {10 + 3000, BAD | OOO, 0, 10, 0},
            {11, 0, 1, 11, 0},
            {10 + 3000 + 2, BAD | OOO, 0, 11, 0},  /* not bad_seq: refused again */
        }},
        {"largest permissible gap", 0, {
            {10, 0, 1, 10, 0},
            {10 + 2999, 0, 2999, 3009, 0},
        }},
        {"probation", 2, {
            {50, PROB, 1, 50, 0},
            {51, 0, 1, 51, 0},              /* source valid */
            {52, 0, 1, 52, 0},
        }},
        {"probation broken and restarted", 2, {
            {50, PROB, 1, 50, 0},
            {50, PROB | BAD | DUP, 0, 50, 0},
            {60, PROB | BAD | OOO, 0, 60, 0},
            {61, 0, 1, 61, 0},              /* one more was all it needed */
        }},
        {"probation does not continue over a wrap", 3, {
            {65535, PROB, 1, 65535, 0},
            {0, PROB | BAD | OOO, 0, 0, 0},
        }},
    };
    for (const SeqCase &c : cases) {
        SCOPED_TRACE(c.what);
        pjmedia_rtp_seq_session seq;
        std::memset(&seq, 0, sizeof(seq));
        seq.probation_init = c.probation_init;
        ASSERT_EQ(pjmedia_rtp_seq_init(&seq, c.steps[0].seq, 0), PJ_SUCCESS);
        pj_uint32_t ts = 0;
        for (const SeqStep &s : c.steps) {
            SCOPED_TRACE(s.seq);
            pjmedia_rtp_seq_status st;
            ASSERT_EQ(pjmedia_rtp_seq_update(&seq, s.seq, ts += 10, &st), PJ_SUCCESS);
            EXPECT_EQ(st.flag, s.flag);
            EXPECT_EQ(st.diff, s.diff);
            EXPECT_EQ(seq.max_seq, s.max_seq);
            EXPECT_EQ(seq.cycles, s.cycles);
        }
    }
    EXPECT_TRUE(log_.contains("Large jump between sequences numbers. Restart RTCP seq session."));
}

TEST_F(RtpSessionTest, LastTimestampFollowsMaxSeq)
{
    pjmedia_rtp_seq_session seq;
    std::memset(&seq, 0, sizeof(seq));
    pjmedia_rtp_seq_init(&seq, 10, 111);
    EXPECT_EQ(seq.max_seq, 9u);
    EXPECT_EQ(seq.last_ts, 111u);
    pjmedia_rtp_seq_update(&seq, 10, 200, nullptr);
    pjmedia_rtp_seq_update(&seq, 8, 300, nullptr);     /* late: no advance */
    EXPECT_EQ(seq.last_ts, 200u);
    pjmedia_rtp_seq_init(&seq, 0, 5);
    EXPECT_EQ(seq.max_seq, 65535u);
    EXPECT_EQ(seq.cycles, 0u);
    EXPECT_EQ(seq.bad_seq, 65537u);
}

Bytes pkt_with(pj_uint8_t pt, pj_uint16_t seq, pj_uint32_t ssrc)
{
    return {0x80, pt, (pj_uint8_t)(seq >> 8), (pj_uint8_t)seq, 0, 0, 0, 0,
            (pj_uint8_t)(ssrc >> 24), (pj_uint8_t)(ssrc >> 16), (pj_uint8_t)(ssrc >> 8),
            (pj_uint8_t)ssrc};
}

TEST_F(RtpSessionTest, UpdateTracksSourcePayloadTypeAndCounts)
{
    struct Step
    {
        pj_uint8_t pt;
        pj_uint16_t seq;
        pj_uint32_t ssrc;
        int check_pt;
        pj_uint16_t flag;
        pj_uint16_t diff;
        pj_uint32_t rx_count;
    } steps[] = {
        {111, 500, 0xAAAA, 1, 0, 1, 1},
        {0x80 | 111, 501, 0xAAAA, 1, 0, 1, 2},                  /* marker is not the type */
        {96, 502, 0xAAAA, 1, BAD | PJMEDIA_RTP_SEQ_BAD_PT, 7, 2},  /* step untouched */
        {96, 502, 0xAAAA, 0, 0, 1, 3},                          /* unchecked */
        {111, 502, 0xAAAA, 1, DUP, 0, 4},                       /* a duplicate still counts */
        {111, 503, 0xBBBB, 1, PJMEDIA_RTP_SEQ_SSRC_CHANGED, 1, 5},
        {96, 504, 0xAAAA, 1, BAD | PJMEDIA_RTP_SEQ_BAD_PT | PJMEDIA_RTP_SEQ_SSRC_CHANGED, 7, 5},
        {111, 9000, 0xAAAA, 1, BAD | OOO, 0, 5},                /* jump: not counted */
        {111, 9001, 0xAAAA, 1, PROB | RESTART, 1, 6},           /* restart: counted */
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.seq);
        Bytes pkt = pkt_with(s.pt, s.seq, s.ssrc);
        pjmedia_rtp_seq_status st = {0, 7};
        ASSERT_EQ(pjmedia_rtp_session_update2(&ses_, pkt.data(), &st, s.check_pt), PJ_SUCCESS);
        EXPECT_EQ(st.flag, s.flag);
        EXPECT_EQ(st.diff, s.diff);
        EXPECT_EQ(ses_.rx_count, s.rx_count);
        EXPECT_EQ(ses_.peer_ssrc, s.ssrc);
    }
}

TEST_F(RtpSessionTest, MissingArgumentsAreRefused)
{
    const void *hdr, *pl;
    unsigned len;
    EXPECT_EQ(pjmedia_rtp_session_init(nullptr, 0, 1, 0, 0, 0, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_encode_rtp(nullptr, 0, 0, 1, 0, &hdr, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_decode_rtp(&ses_, kWithExt.data(), -1, &hdr, nullptr, &pl, &len,
                                     nullptr, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_decode_rtp(&ses_, nullptr, 12, &hdr, nullptr, &pl, &len,
                                     nullptr, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_session_update2(&ses_, nullptr, nullptr, 0), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_seq_update(nullptr, 0, 0, nullptr), PJ_EINVAL);
}

} // namespace
