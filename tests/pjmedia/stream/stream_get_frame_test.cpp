#include "jbuf_int.h"
#include "stream_rx_fixture.h"

#include <pjmedia/stream/stream_ctl.h>

#include <pj/errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using namespace stream_rx_test;

class StreamGetFrameTest : public RxFixture
{
protected:
    static bool all(const std::vector<pj_int16_t> &v, size_t from, size_t n, pj_int16_t x)
    {
        if (v.size() < from + n)
            return false;
        for (size_t i = from; i < from + n; ++i) {
            if (v[i] != x)
                return false;
        }
        return true;
    }
    /* The sequences of the last NACK the stream sent (generic or second
     * type alike: pid, then 16 bits of the ones after it). */
    std::vector<pj_uint16_t> last_nack()
    {
        std::vector<std::vector<pj_uint8_t>> sent = member_.rtcp_copy();
        std::vector<pj_uint16_t> out;
        if (sent.empty())
            return out;
        const std::vector<pj_uint8_t> &p = sent.back();
        if (p.size() < 12 || p[1] != 205)
            return out;
        const size_t len = 4 * (((size_t)p[2] << 8 | p[3]) + 1);
        for (size_t at = 12; at + 4 <= len && at + 4 <= p.size(); at += 4) {
            const pj_uint16_t pid = (pj_uint16_t)(p[at] << 8 | p[at + 1]);
            const pj_uint16_t blp = (pj_uint16_t)(p[at + 2] << 8 | p[at + 3]);
            out.push_back(pid);
            for (unsigned j = 0; j < 16; ++j) {
                if (blp & (1u << j))
                    out.push_back((pj_uint16_t)(pid + j + 1));
            }
        }
        return out;
    }
    static void put(pjmedia_stream *s, pj_uint16_t seq, pj_uint32_t frame, pj_int16_t v)
    {
        deliver(s, rtp(120, seq, frame * kSamples, pcm(v)));
    }
};

/* Pulls give the frames in order, a concealed frame for a lost one and,
 * past the end, concealment while it is on and nothing without it. */
TEST_F(StreamGetFrameTest, PullsDecodeConcealAndRunDry)
{
    struct Case
    {
        bool plc;
        bool audio_when_dry;
    } cases[] = {{true, true}, {false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plc);
        pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING, [&](pjmedia_stream_info &si) {
            si.param.setting.flags &= ~PJMEDIA_CODEC_PLC_MASK;
            if (c.plc)
                si.param.setting.flags |= 1u << PJMEDIA_CODEC_PLC_SHIFT;
        });
        ASSERT_NE(s, nullptr);
        put(s, 1, 1, 100);
        put(s, 2, 2, 200);
        put(s, 4, 4, 400);
        EXPECT_TRUE(all(pull(s), 0, kSamples, 100));
        EXPECT_TRUE(all(pull(s), 0, kSamples, 200));
        std::vector<pj_int16_t> lost = pull(s);
        if (c.plc) {
            EXPECT_TRUE(all(lost, 0, kSamples, 0));
        } else {
            EXPECT_TRUE(lost.empty());
        }
        EXPECT_TRUE(all(pull(s), 0, kSamples, 400));
        EXPECT_EQ(pull(s).empty(), !c.audio_when_dry);
        EXPECT_EQ(s->last_decoded_ts, 4 * kSamples);
    }
}

/* A silent frame the buffer hands out as CELT is dropped and the next
 * frame fills its place in the same pull, keeping what was decoded
 * before it; drops stop at the frames the buffer held. */
TEST_F(StreamGetFrameTest, SilentCeltFramesGiveTheirPlaceToTheNext)
{
    struct Case
    {
        const char *name;
        std::vector<pj_int16_t> frames;     /* 0: silent */
        std::vector<pj_int16_t> halves;     /* the two halves of the 40 ms pull; -1 none */
    } cases[] = {
        {"voice, silence, voice", {11, 0, 22}, {11, 22}},
        {"silence first", {0, 0, 33, 44}, {33, 44}},
        {"silence only", {0, 0, 0}, {-1, -1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING, [](pjmedia_stream_info &si) {
            si.param.setting.frm_per_pkt = 2;
            si.param.setting.flags &= ~PJMEDIA_CODEC_PLC_MASK;
        });
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(PJMEDIA_PIA_SPF(&s->port.info), 2 * kSamples);
        for (size_t i = 0; i < c.frames.size(); ++i)
            put(s, (pj_uint16_t)(i + 1), (pj_uint32_t)(i + 1), c.frames[i]);
        /* As after a CELT frame: every frame comes out as one. */
        s->jb->celt_pending = 100;
        const pj_uint32_t dropped_before = s->jb->fl.discard_total;
        std::vector<pj_int16_t> out = pull(s);
        if (c.halves[0] < 0) {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(s->jb->fl.discard_total - dropped_before, c.frames.size());
            continue;
        }
        ASSERT_EQ(out.size(), 2 * kSamples);
        EXPECT_TRUE(all(out, 0, kSamples, c.halves[0]));
        EXPECT_TRUE(all(out, kSamples, kSamples, c.halves[1]));
    }
}

/* A gap in decoding from the time the next frame was due: 120 ms and more
 * is a loss period, its time in the buckets of 1, 2, 4 and 8 times that. The gap
 * ends at the next decoded frame, or at the stream's end, which counts a
 * loss still running. */
TEST_F(StreamGetFrameTest, DecodingGapsFillTheLossBuckets)
{
    struct Case
    {
        unsigned gap_ms;
        pj_uint32_t periods;
        std::vector<pj_uint32_t> buckets;
    } cases[] = {
        {100, 0, {0, 0, 0, 0}},
        {130, 1, {130, 0, 0, 0}},
        {500, 1, {500, 500, 500, 0}},
        {960, 1, {960, 960, 960, 960}},
    };
    for (bool ends_with_stream : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.gap_ms << (ends_with_stream ? " at the end" : ""));
            pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING, [](pjmedia_stream_info &si) {
                si.param.setting.flags &= ~PJMEDIA_CODEC_PLC_MASK;
            });
            ASSERT_NE(s, nullptr);
            now_ = 1000;
            put(s, 1, 1, 5);
            ASSERT_FALSE(pull(s).empty());     /* the next one is due at 1,020 */
            now_ = 1020;
            EXPECT_TRUE(pull(s).empty());      /* nothing there */
            now_ = 1020 + c.gap_ms;
            if (!ends_with_stream) {
                put(s, 2, 2, 6);
                ASSERT_FALSE(pull(s).empty());
                const pjmedia_stream_frame_loss &f = s->frame_loss;
                EXPECT_EQ(f.total, c.gap_ms);
                EXPECT_EQ(f.period_count, c.periods);
                EXPECT_EQ(std::vector<pj_uint32_t>(f.loss, f.loss + 4), c.buckets);
                continue;
            }
            streams_.erase(std::find(streams_.begin(), streams_.end(), s));
            log_.clear();
            ASSERT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
            char line[200];
            std::snprintf(line, sizeof(line),
                          "audio_loss_period_count = %u, frame_loss_interval = 120, "
                          "total_frame_loss = %u, frame_loss_1x = %u, frame_loss_2x =  %u, "
                          "frame_loss_4x = %u, frame_loss_8x = %u",
                          c.periods, c.gap_ms, c.buckets[0], c.buckets[1], c.buckets[2],
                          c.buckets[3]);
            EXPECT_TRUE(log_.contains(line)) << line;
        }
    }
}

pj_status_t no_codec_stat(pjmedia_codec *, unsigned, pjmedia_codec_stat *stat)
{
    std::memset(stat, 0, sizeof(*stat));
    return PJ_SUCCESS;
}

/* Frames a prefix filled are counted on the decoding side as taken from
 * the buffer and decoded, beside the prefix bytes received, and play
 * sample-exact; a prefix frame the buffer already held is not taken
 * again, and the sending side's counters stay out of it. */
TEST_F(StreamGetFrameTest, PrefixFramesAreCountedWhereTheyPlay)
{
    pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING,
                             [](pjmedia_stream_info &si) { si.prefix.fec_mode = 1; });
    ASSERT_NE(s, nullptr);
    /* The PCM codec keeps no statistics of its own. */
    pjmedia_codec_op op = *s->codec->op;
    op.get_stat = &no_codec_stat;
    pjmedia_codec_op *real_op = s->codec->op;
    s->codec->op = &op;
    s->prefix_frames = 50;      /* as a sender would count */
    s->prefix_bytes = 5000;

    /* L = b0 x 4 + (b1 & 3) + 1 bytes of prefix behind the signature. */
    auto prefixed = [](pj_uint16_t seq, pj_int16_t older, pj_int16_t own) {
        const std::vector<pj_uint8_t> o = pcm(older);
        const unsigned l = (unsigned)o.size();
        std::vector<pj_uint8_t> payload = {(pj_uint8_t)((l - 1) / 4),
                                           (pj_uint8_t)(0x24 | ((l - 1) % 4))};
        payload.insert(payload.end(), o.begin(), o.end());
        const std::vector<pj_uint8_t> mine = pcm(own);
        payload.insert(payload.end(), mine.begin(), mine.end());
        return rtp(PJMEDIA_STREAM_PT_PREFIX, seq, (pj_uint32_t)own * kSamples, payload);
    };
    deliver(s, rtp(120, 1, kSamples, pcm(1)));
    deliver(s, prefixed(2, 2, 3));      /* frame 2 was lost: the prefix fills it */
    deliver(s, prefixed(3, 3, 4));      /* frame 3 is there already */
    for (pj_int16_t v : {1, 2, 3, 4}) {
        SCOPED_TRACE(v);
        EXPECT_TRUE(all(pull(s), 0, kSamples, v));
    }
    pjmedia_stream_codec_stat cs;
    ASSERT_EQ(pjmedia_stream_get_codec_stat(s, PJMEDIA_STREAM_DIR_DECODING, &cs), PJ_SUCCESS);
    EXPECT_EQ(cs.prefix_frames_from_jb, 1u);
    EXPECT_EQ(cs.prefix_frames_decoded, 1u);
    EXPECT_EQ(cs.prefix_bytes_rcvd, 2u * (2 + kPayload));  /* headers included */
    EXPECT_EQ(cs.prefix_frames_sent, 0u);
    EXPECT_EQ(cs.prefix_bytes_sent, 0u);
    s->codec->op = real_op;
}

/* The three ways of asking for what is missing, each ending a pull: RTP
 * sequences from the buffer, frame numbers from the buffer, or the one
 * scheduled after the last packet; a list is at most 100 long. */
TEST_F(StreamGetFrameTest, EachNackWayAsksForItsList)
{
    auto range = [](pj_uint16_t from, unsigned n) {
        std::vector<pj_uint16_t> v;
        for (unsigned i = 0; i < n; ++i)
            v.push_back((pj_uint16_t)(from + i));
        return v;
    };
    struct Case
    {
        const char *name;
        int kind;
        unsigned algo_mask;
        int max_seq_req;
        unsigned last_frame;        /* frames 1, 2 and this one arrive */
        std::vector<pj_uint16_t> expected;
    } cases[] = {
        {"RTP sequences", 0, 0, 0, 5, {103, 104}},
        {"frame numbers", 1, 0, 0, 5, {3, 4}},
        {"scheduled", 0, 1, 0, 5, {106}},
        {"none asked", 2, 0, 0, 5, {}},
        {"capped at 100", 1, 0, 0, 200, range(3, 100)},
        {"capped at 100 from 150", 1, 0, 150, 200, range(3, 100)},
        {"the configured room", 0, 0, 5, 10, range(103, 5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING, [&](pjmedia_stream_info &si) {
            si.nack.on = 1;
            si.rtcp_opt.nack_kind = c.kind;
            si.nack.algo_mask = c.algo_mask;
            si.nack.max_seq_req = c.max_seq_req;
            si.jb.max_size_ms = 6000;
            si.param.setting.flags &= ~PJMEDIA_CODEC_PLC_MASK;
        });
        ASSERT_NE(s, nullptr);
        const size_t sent_before = member_.rtcp_copy().size();
        now_ = 1000;
        put(s, 101, 1, 1);
        put(s, 102, 2, 2);
        put(s, (pj_uint16_t)(100 + c.last_frame), c.last_frame, 3);
        now_ = 3000;       /* everything is old enough to ask for */
        (void)pull(s);
        if (c.expected.empty()) {
            EXPECT_EQ(member_.rtcp_copy().size(), sent_before);
            continue;
        }
        ASSERT_EQ(member_.rtcp_copy().size(), sent_before + 1);
        EXPECT_EQ(last_nack(), c.expected);
        EXPECT_EQ(s->nack.req_pkts_sent, 1u);
        EXPECT_EQ(s->nack.retransmit_req, c.expected.size());
    }
}

/* A packet asked for that arrives after the earliest time a resend can
 * come back counts as a retransmission received. */
TEST_F(StreamGetFrameTest, ARequestedPacketArrivingCountsAsRetransmission)
{
    pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING, [](pjmedia_stream_info &si) {
        si.nack.on = 1;
        si.rtcp_opt.nack_kind = 0;
    });
    ASSERT_NE(s, nullptr);
    put(s, 1, 1, 1);
    put(s, 2, 2, 2);
    put(s, 4, 4, 4);
    now_ += 2000;
    (void)pull(s);
    ASSERT_EQ(last_nack(), std::vector<pj_uint16_t>{3});
    EXPECT_EQ(s->nack.retransmit_recvd, 0u);
    now_ += 100;
    put(s, 3, 3, 3);
    EXPECT_EQ(s->nack.retransmit_recvd, 1u);
    EXPECT_TRUE(all(pull(s), 0, kSamples, 2));
    EXPECT_TRUE(all(pull(s), 0, kSamples, 3));
}

} // namespace
