#include "ko_pcm_codec.h"
#include "stream_fixture.h"

#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/stream/stream_resend.h>
#include <pjmedia/transport/ko_packet_cache.h>

#include <map>
#include <vector>

namespace {

using stream_test::kOobSsrc;

const pj_uint16_t kOobFirstSeq = 4000;
const pj_uint64_t kNow = 0x123456789ull;

void fixed_clock(pj_timestamp *now)
{
    now->u64 = kNow;
}

/* What the member below the splitter saw of a resend. */
struct Sent
{
    std::vector<pj_uint8_t> bytes;
    pj_uint32_t flags;
};

/* The stream member, with the operations a resend goes down to: it
 * records each packet and each resend request, answers the requests from
 * a table, and hands out a packet cache. */
struct ResendMember : stream_test::Member
{
    std::vector<Sent> sent;
    std::vector<std::pair<int, pj_uint16_t>> asked;    /* cache kind, sequence */
    std::map<pj_uint16_t, pj_size_t> resendable;        /* sequence -> bytes sent */
    ko_packet_cache *cache = nullptr;

    static ResendMember *of(pjmedia_transport *tp) { return reinterpret_cast<ResendMember *>(tp); }
    static pj_status_t send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                 pj_uint32_t flags, void *)
    {
        const pj_uint8_t *b = static_cast<const pj_uint8_t *>(pkt);
        of(tp)->sent.push_back({std::vector<pj_uint8_t>(b, b + size), flags});
        return PJ_SUCCESS;
    }
    static pj_status_t resend_rtp(pjmedia_transport *tp, int kind, pj_uint16_t seq, unsigned,
                                  pj_size_t *out)
    {
        ResendMember *m = of(tp);
        m->asked.emplace_back(kind, seq);
        auto it = m->resendable.find(seq);
        if (it == m->resendable.end())
            return PJ_ENOTFOUND;
        *out = it->second;
        return PJ_SUCCESS;
    }
    static pj_status_t get_packet_cache(pjmedia_transport *tp, ko_packet_cache **out)
    {
        *out = of(tp)->cache;
        return of(tp)->cache ? PJ_SUCCESS : PJ_ENOTFOUND;
    }
    ResendMember()
    {
        ops.send_rtp2 = &send_rtp2;
        ops.resend_rtp = &resend_rtp;
        ops.get_packet_cache = &get_packet_cache;
    }
};

class StreamResendTest : public stream_test::StreamFixture
{
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        /* The splitter goes down to the recording member instead. */
        split_over(rm_, "resend splitter");
        ASSERT_EQ(ko_pcm_codec_register(pjmedia_endpt_get_codec_mgr(endpt_)), PJ_SUCCESS);
        meter_clock_set(&fixed_clock);
    }
    void TearDown() override
    {
        meter_clock_set(nullptr);
        destroy_streams();
        EXPECT_EQ(ko_pcm_codec_unregister(), PJ_SUCCESS);
        StreamFixture::TearDown();
    }

    /* An 8 kHz PCM stream of dir (20 ms frames of 320 bytes). */
    pjmedia_stream *make(unsigned dir, bool oob_nack)
    {
        pjmedia_stream_info si = pcm_info(dir);
        si.nack.oob_nack = oob_nack ? 1u : 0u;
        si.tx.first_seq[PJMEDIA_STREAM_RTP_OOB_NACK] = kOobFirstSeq;
        return create(si);
    }

    /* Frame number n as the codec stores it: head, then 320 bytes that
     * tell the frame apart. */
    static std::vector<pj_uint8_t> frame(pj_uint32_t n)
    {
        std::vector<pj_uint8_t> f(KO_PCM_CODEC_HEAD + 320);
        f[0] = KO_PCM_CODEC_TOC;
        f[1] = 0x80;
        for (unsigned i = KO_PCM_CODEC_HEAD; i < f.size(); ++i)
            f[i] = (pj_uint8_t)(n * 7 + i);
        return f;
    }
    /* Stores frame n with its send count (an empty end-of-spurt entry
     * when empty is set). */
    static ko_stream_cache_entry *store(ko_stream_cache *c, pj_uint32_t n, unsigned send_count,
                                        bool empty = false, bool silent = false)
    {
        pj_uint8_t *slot = nullptr;
        pj_size_t room = 0;
        EXPECT_EQ(ko_stream_cache_get_buffer(c, &slot, &room), PJ_SUCCESS);
        ko_stream_cache_entry *e = &c->entries[c->write_pos];
        const std::vector<pj_uint8_t> f = frame(n);
        if (!empty)
            std::memcpy(slot, f.data(), f.size());
        if (silent)
            slot[1] = 0x00;     /* the head's voice flag */
        EXPECT_EQ(ko_stream_cache_push(c, empty ? 0 : f.size(), n, 1, 0,
                                       empty ? 0 : PJMEDIA_AUD_FRM_OPUS_REGULAR, 1, PJ_FALSE, 0),
                  PJ_SUCCESS);
        e->send_count = (pj_uint8_t)send_count;
        ko_stream_cache_unlock(c);
        return e;
    }
    /* The packet the out-of-band session sends for frames, k-th on it. */
    static std::vector<pj_uint8_t> oob_packet(unsigned k, const std::vector<pj_uint32_t> &frames)
    {
        const pj_uint16_t seq = (pj_uint16_t)(kOobFirstSeq + 1 + k);
        const pj_uint32_t ts = 20 * 8 * frames.back();
        std::vector<pj_uint8_t> p = {0x80, 120, (pj_uint8_t)(seq >> 8), (pj_uint8_t)seq,
                                     (pj_uint8_t)(ts >> 24), (pj_uint8_t)(ts >> 16),
                                     (pj_uint8_t)(ts >> 8), (pj_uint8_t)ts,
                                     (pj_uint8_t)(kOobSsrc >> 24), (pj_uint8_t)(kOobSsrc >> 16),
                                     (pj_uint8_t)(kOobSsrc >> 8), (pj_uint8_t)kOobSsrc,
                                     KO_PCM_CODEC_TOC, 0x80};
        for (pj_uint32_t n : frames) {
            const std::vector<pj_uint8_t> f = frame(n);
            p.insert(p.end(), f.begin() + KO_PCM_CODEC_HEAD, f.end());
        }
        return p;
    }

    ResendMember rm_;
};

/* A first-type NACK asks the transport for each audio sequence; what it
 * could not resend counts as failed, what it did as sent with its bytes
 * and IP and UDP overhead. */
TEST_F(StreamResendTest, FirstTypeNackAsksTheTransportPerSequence)
{
    struct Case
    {
        const char *what;
        bool has_op;
        std::vector<pj_uint16_t> seqs;
        unsigned sent, failed;
        pj_uint64_t bytes;
    } cases[] = {
        {"served and refused", true, {10, 11, 12}, 2, 1, (100 + 28) + (60 + 28)},
        {"wrapping sequence", true, {65535, 0}, 1, 1, 70 + 28},
        {"no resend operation", false, {10, 12}, 0, 2, 0},
        {"empty list", true, {}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rm_.ops.resend_rtp = c.has_op ? &ResendMember::resend_rtp : nullptr;
        rm_.asked.clear();
        rm_.resendable = {{10, 100}, {12, 60}, {65535, 70}};
        pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_ENCODING, false);
        ASSERT_NE(s, nullptr);
        const pj_uint64_t before = s->rtp_bytes_total;
        EXPECT_EQ(stream_resend_nacked(s, c.seqs.data(), (unsigned)c.seqs.size()), PJ_SUCCESS);
        EXPECT_EQ(s->nack.retransmit_sent, c.sent);
        EXPECT_EQ(s->nack.retransmit_fail, c.failed);
        EXPECT_EQ(s->rtp_bytes_total - before, c.bytes);
        EXPECT_EQ(s->rtp_bytes_since, s->rtp_bytes_total);
        if (c.has_op) {
            ASSERT_EQ(rm_.asked.size(), c.seqs.size());
            for (size_t i = 0; i < c.seqs.size(); ++i) {
                EXPECT_EQ(rm_.asked[i].first, KO_PACKET_CACHE_KIND_AUDIO);
                EXPECT_EQ(rm_.asked[i].second, c.seqs[i]);
            }
        }
    }
}

/* A peer's list longer than a NACK carries is served up to the bound, on
 * each of the three ways; a stream that does not encode serves none. */
TEST_F(StreamResendTest, ListsAreBoundedAndOnlyEncodingStreamsResend)
{
    std::vector<pj_uint16_t> many(150);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = (pj_uint16_t)(1000 + i);

    pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_ENCODING, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stream_resend_nacked(s, many.data(), (unsigned)many.size()), PJ_SUCCESS);
    EXPECT_EQ(rm_.asked.size(), (size_t)PJMEDIA_STREAM_NACK_MAX);
    EXPECT_EQ(s->nack.retransmit_fail, (pj_uint32_t)PJMEDIA_STREAM_NACK_MAX);

    /* The out-of-band way: 150 stored frames, each examined at most once. */
    pjmedia_stream *oob = make(PJMEDIA_STREAM_DIR_ENCODING, true);
    ASSERT_NE(oob, nullptr);
    ASSERT_GE(oob->cache->count, 63u);
    std::vector<ko_stream_cache_entry *> stored;
    for (pj_uint32_t n = 0; n < 63; ++n)
        stored.push_back(store(oob->cache, 1000 + 87 + n, 2));
    EXPECT_EQ(stream_handle_nack2(oob, many.data(), (unsigned)many.size()), PJ_SUCCESS);
    /* Numbers 1087..1099 are in the first 100, 1100.. are not. */
    for (pj_uint32_t n = 0; n < 63; ++n)
        EXPECT_EQ(stored[n]->send_count, 1000 + 87 + n < 1100 ? 3 : 2) << n;

    pjmedia_stream *dec = make(PJMEDIA_STREAM_DIR_DECODING, false);
    ASSERT_NE(dec, nullptr);
    rm_.asked.clear();
    const pj_uint16_t one = 10;
    EXPECT_EQ(stream_resend_nacked(dec, &one, 1), PJ_EINVALIDOP);
    EXPECT_EQ(stream_handle_nack2(dec, &one, 1), PJ_EINVALIDOP);
    EXPECT_EQ(stream_resend_nacked(nullptr, &one, 1), PJ_EINVAL);
    EXPECT_EQ(stream_resend_nacked(s, nullptr, 1), PJ_EINVAL);
    EXPECT_TRUE(rm_.asked.empty());
    EXPECT_TRUE(rm_.sent.empty());
}

/* Without the out-of-band session a second-type NACK's frame numbers go
 * through the transport's packet cache: each packet that carries one of
 * them is resent once, in the order of the numbers. */
TEST_F(StreamResendTest, CachedWayMapsFrameNumbersToCachedPackets)
{
    ASSERT_EQ(ko_packet_cache_create(pool(), &rm_.cache), PJ_SUCCESS);
    ASSERT_EQ(ko_packet_cache_init_entries(rm_.cache, 16), PJ_SUCCESS);
    const pj_uint8_t pkt[40] = {0x80, 120};
    /* Packets 500 (frames 6, 7), 501 (8, 9), 502 (10). */
    ASSERT_EQ(ko_packet_cache_put_audio(rm_.cache, pkt, sizeof(pkt), 500, 7, 2), PJ_SUCCESS);
    ASSERT_EQ(ko_packet_cache_put_audio(rm_.cache, pkt, sizeof(pkt), 501, 9, 2), PJ_SUCCESS);
    ASSERT_EQ(ko_packet_cache_put_audio(rm_.cache, pkt, sizeof(pkt), 502, 10, 1), PJ_SUCCESS);
    rm_.resendable = {{500, 68}, {502, 54}};

    pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_ENCODING, false);
    ASSERT_NE(s, nullptr);
    const pj_uint16_t numbers[] = {7, 8, 9, 10, 40};
    EXPECT_EQ(stream_handle_nack2(s, numbers, 5), PJ_SUCCESS);
    const std::vector<std::pair<int, pj_uint16_t>> want = {
        {KO_PACKET_CACHE_KIND_AUDIO, 500},
        {KO_PACKET_CACHE_KIND_AUDIO, 501},
        {KO_PACKET_CACHE_KIND_AUDIO, 502}};
    EXPECT_EQ(rm_.asked, want);
    EXPECT_EQ(s->rtp_bytes_total, 68u + 54u);
    EXPECT_TRUE(rm_.sent.empty());
    ASSERT_EQ(ko_packet_cache_destroy(rm_.cache), PJ_SUCCESS);
    rm_.cache = nullptr;
    EXPECT_EQ(stream_resend_nacked_cached(s, numbers, 5), PJ_ENOTSUP);
}

/* The out-of-band way resends the found frames sent at most once, in runs
 * of consecutive frame numbers: a gap or a skipped entry closes a run,
 * each run goes as one packet on the out-of-band session, not to be
 * cached below, and every frame found counts one examination more. */
TEST_F(StreamResendTest, OobWayResendsRunsOfConsecutiveFrames)
{
    struct Case
    {
        const char *what;
        std::vector<unsigned> counts;               /* send counts of frames 20.. */
        std::vector<pj_uint16_t> nack;
        std::vector<std::vector<pj_uint32_t>> packets;
    } cases[] = {
        {"one run", {1, 1, 1, 1}, {20, 21, 22}, {{20, 21, 22}}},
        {"unsent frames too", {0, 0, 1}, {20, 21, 22}, {{20, 21, 22}}},
        {"a gap closes the run", {1, 1, 1, 1, 1}, {20, 21, 23, 24}, {{20, 21}, {23, 24}}},
        {"a resent frame closes it", {1, 2, 1, 1}, {20, 21, 22, 23}, {{20}, {22, 23}}},
        {"piggybacked frames stay", {99, 1, 99}, {20, 21, 22}, {{21}}},
        {"a number not held", {1, 1}, {20, 21, 30}, {{20, 21}}},
        {"nothing to resend", {2, 3}, {20, 21}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rm_.sent.clear();
        pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_ENCODING, true);
        ASSERT_NE(s, nullptr);
        std::vector<ko_stream_cache_entry *> entries;
        for (size_t i = 0; i < c.counts.size(); ++i)
            entries.push_back(store(s->cache, 20 + (pj_uint32_t)i, c.counts[i]));
        EXPECT_EQ(stream_handle_nack2(s, c.nack.data(), (unsigned)c.nack.size()), PJ_SUCCESS);
        ASSERT_EQ(rm_.sent.size(), c.packets.size());
        pj_uint64_t bytes = 0;
        for (size_t k = 0; k < c.packets.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(rm_.sent[k].bytes, oob_packet((unsigned)k, c.packets[k]));
            EXPECT_EQ(rm_.sent[k].flags, KO_TP_SEND_NO_CACHE);
            bytes += rm_.sent[k].bytes.size() + 28;
        }
        EXPECT_EQ(s->rtp_bytes_total, bytes);
        for (size_t i = 0; i < entries.size(); ++i) {
            const pj_uint16_t n = (pj_uint16_t)(20 + i);
            bool asked = false, resent = false;
            for (pj_uint16_t x : c.nack)
                asked = asked || x == n;
            for (const auto &p : c.packets)
                for (pj_uint32_t x : p)
                    resent = resent || x == n;
            const unsigned want = c.counts[i] + (asked ? 1 : 0) + (resent ? 1 : 0);
            EXPECT_EQ(entries[i]->send_count, want) << n;
            EXPECT_EQ(entries[i]->time, resent ? kNow : 0u) << n;
        }
        /* The cache is free again for the send path. */
        pj_uint8_t *slot = nullptr;
        pj_size_t room = 0;
        ASSERT_EQ(ko_stream_cache_get_buffer(s->cache, &slot, &room), PJ_SUCCESS);
        ko_stream_cache_unlock(s->cache);
    }
}

/* A frame the repacking refuses (an end-of-spurt entry) is left out and
 * the run goes on after it; a run longer than the MTU takes several
 * packets. */
TEST_F(StreamResendTest, OobRunShrinksByWhatRepackingUsedUp)
{
    pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_ENCODING, true);
    ASSERT_NE(s, nullptr);
    store(s->cache, 20, 1, true);
    for (pj_uint32_t n = 21; n <= 26; ++n)
        store(s->cache, n, 1);
    const pj_uint16_t nack[] = {20, 21, 22, 23, 24, 25, 26};
    ASSERT_LT(s->enc_mtu, 12u + 2 + 5 * 320);
    const unsigned per_packet = (s->enc_mtu - 12 - 2) / 320;
    ASSERT_GE(per_packet, 2u);
    EXPECT_EQ(stream_handle_nack2(s, nack, 7), PJ_SUCCESS);
    std::vector<std::vector<pj_uint32_t>> want;
    for (pj_uint32_t n = 21; n <= 26; ++n) {
        if (want.empty() || want.back().size() == per_packet)
            want.emplace_back();
        want.back().push_back(n);
    }
    ASSERT_EQ(rm_.sent.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k)
        EXPECT_EQ(rm_.sent[k].bytes, oob_packet((unsigned)k, want[k])) << k;
    EXPECT_EQ(s->cache->entries[0].send_count, 2);     /* examined, not sent */

    /* An MTU with no room after the header ends the run unsent and frees
     * the cache. */
    rm_.sent.clear();
    s->enc_mtu = 10;
    const pj_uint16_t again[] = {21};
    s->cache->entries[1].send_count = 1;
    EXPECT_EQ(stream_handle_nack2(s, again, 1), PJ_SUCCESS);
    EXPECT_TRUE(rm_.sent.empty());
    pj_uint8_t *slot = nullptr;
    pj_size_t room = 0;
    ASSERT_EQ(ko_stream_cache_get_buffer(s->cache, &slot, &room), PJ_SUCCESS);
    ko_stream_cache_unlock(s->cache);
}

/* With non-speech trimming the resent packet leaves out the frames
 * without voice around the speech; they count as served, so a later NACK
 * does not send them either. */
TEST_F(StreamResendTest, OobTrimsNonSpeechWhenAsked)
{
    for (bool trim : {false, true}) {
        SCOPED_TRACE(trim);
        rm_.sent.clear();
        pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_ENCODING, true);
        ASSERT_NE(s, nullptr);
        s->si.nack.trim_non_speech = trim;
        ko_stream_cache_entry *lead = store(s->cache, 20, 1, false, true);
        store(s->cache, 21, 1);
        ko_stream_cache_entry *tail = store(s->cache, 22, 1, false, true);
        const pj_uint16_t nack[] = {20, 21, 22};
        EXPECT_EQ(stream_handle_nack2(s, nack, 3), PJ_SUCCESS);
        ASSERT_EQ(rm_.sent.size(), 1u);
        if (trim) {
            EXPECT_EQ(rm_.sent[0].bytes, oob_packet(0, {21}));
        } else {
            std::vector<pj_uint8_t> want = oob_packet(0, {20, 21, 22});
            EXPECT_EQ(rm_.sent[0].bytes, want);
        }
        EXPECT_EQ(lead->send_count, 3);
        EXPECT_EQ(tail->send_count, 3);
    }
}

} // namespace
