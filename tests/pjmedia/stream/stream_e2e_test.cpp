/* The audio stream end to end: A's encoding stream through relay
 * transport, SRTP and splitter, the in-process relay, and B's chain up to
 * its decoding stream; B's encoding stream carries its reports back. */
#include "stream_e2e_fixture.h"

#include <pjmedia/stream/stream_rx.h>
#include <pjmedia/stream/stream_send.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

using stream_e2e::E2eFixture;

const unsigned kRate = 16000;
const unsigned kSpf = 320;              /* 20 ms at 16 kHz */
const unsigned kFrames = 100;           /* 2 s */
const unsigned kTail = 25;              /* pulls after the last frame: buffer and codec delay */
const unsigned kTransitMs = 5;          /* scripted time from a send to its RTCP's arrival */

/* A voice of 140 Hz with four harmonics falling off as 1/k^2, syllables
 * at 4 Hz, and a pause of 200 ms every 700 ms filled with faint noise
 * (never all zero, so no frame is taken for silence). */
std::vector<pj_int16_t> speech(unsigned frames)
{
    const double pi = 3.14159265358979323846;
    std::vector<pj_int16_t> v(frames * kSpf);
    pj_uint32_t rnd = 12345;
    for (size_t n = 0; n < v.size(); ++n) {
        const double t = (double)n / kRate;
        rnd = rnd * 1103515245u + 12345u;
        const int noise = (int)((rnd >> 16) % 41) - 20;
        const double in_cycle = std::fmod(t, 0.7);
        if (in_cycle >= 0.5) {
            v[n] = (pj_int16_t)(noise ? noise : 1);
            continue;
        }
        const double env = std::pow(std::sin(pi * 4.0 * in_cycle / 2.0 + pi / 8), 2) * 0.9 + 0.1;
        double s = 0;
        for (int k = 1; k <= 4; ++k)
            s += std::sin(2 * pi * 140.0 * k * t + k) / (k * k);
        v[n] = (pj_int16_t)(env * s * 5000.0 + noise);
    }
    return v;
}

/* The normalised correlation of in and out shifted by lag. */
double correlation(const std::vector<pj_int16_t> &in, const std::vector<pj_int16_t> &out,
                   size_t lag)
{
    double xy = 0, xx = 0, yy = 0;
    for (size_t n = 0; n < in.size() && n + lag < out.size(); ++n) {
        const double x = in[n], y = out[n + lag];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

class StreamE2eTest : public E2eFixture
{
protected:
    struct Streams
    {
        pjmedia_stream *a_enc = nullptr, *b_dec = nullptr, *b_enc = nullptr;
    };

    /* A's encoding stream; B's decoding stream, then its encoding one on
     * the same session (the decoding one takes B's media and RTCP). */
    Streams make_streams(const std::function<void(pjmedia_stream_info &)> &edit, bool pcm)
    {
        Streams s;
        using stream_e2e::kSsrcA;
        using stream_e2e::kSsrcB;
        pjmedia_stream_info a = info(PJMEDIA_STREAM_DIR_ENCODING, pcm, kSsrcA, kSsrcB);
        pjmedia_stream_info bd = info(PJMEDIA_STREAM_DIR_DECODING, pcm, kSsrcB, kSsrcA);
        pjmedia_stream_info be = info(PJMEDIA_STREAM_DIR_ENCODING, pcm, kSsrcB, kSsrcA);
        for (pjmedia_stream_info *si : {&a, &bd, &be}) {
            if (edit)
                edit(*si);
        }
        /* In the call A's session also serves A's decoding stream, which
         * learns B's SSRC from B's media; A runs no decoding stream here,
         * so the session is told (feedback is taken from the peer only). */
        pjmedia_rtcp_session *as = session("a", kSsrcA, kRate);
        as->peer_ssrc = kSsrcB;
        s.a_enc = make(&a_, a, as);
        pjmedia_rtcp_session *bs = session("b", kSsrcB, kRate);
        s.b_dec = make(&b_, bd, bs);
        s.b_enc = make(&b_, be, bs);
        if (!s.a_enc || !s.b_dec || !s.b_enc)
            return s;
        /* Reports well within the 2 s the test runs. */
        EXPECT_EQ(pjmedia_stream_set_rtcp_interval(s.a_enc, 400), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_stream_set_rtcp_interval(s.b_enc, 400), PJ_SUCCESS);
        start_media();
        return s;
    }

    /* Frame by frame: a frame into A (and a quiet one into B's encoder,
     * whose reports carry B's receive block); once B took what went on
     * the wire and each side's RTCP arrived, the meter clock moves a
     * transit on and the RTCP is handed up, A serving resends inside;
     * once they arrived, one pull from B. A NACK from the pull is handed
     * up a frame later: a resend sooner than 1/64 s after its request
     * would pass for a late original. */
    std::vector<pj_int16_t> run(const Streams &s, const std::vector<pj_int16_t> &in)
    {
        std::vector<pj_int16_t> out;
        std::vector<pj_int16_t> quiet(kSpf, 3);
        const unsigned frames = (unsigned)(in.size() / kSpf);
        std::vector<stream_e2e::Side *> sides = {&a_, &b_};
        auto delivered = [&] {
            return b_.hook.rtp_in.load() >= a_.hook.on_wire.load() &&
                   b_.hook.arrived() >= a_.hook.rtcp_out.load() &&
                   a_.hook.arrived() >= b_.hook.rtcp_out.load();
        };
        for (unsigned i = 0; i < frames + kTail; ++i) {
            tick(20 - kTransitMs);
            if (i < frames)
                EXPECT_EQ(put(s.a_enc, &in[i * kSpf], kSpf), PJ_SUCCESS);
            EXPECT_EQ(put(s.b_enc, quiet.data(), kSpf), PJ_SUCCESS);
            EXPECT_TRUE(wait_for(sides, delivered)) << "frame " << i;
            stream_test::fake_ticks() += stream_test::ticks_of_ms(kTransitMs);
            b_.hook.release_rtcp();
            a_.hook.release_rtcp();
            EXPECT_TRUE(wait_for(sides, delivered)) << "frame " << i;
            const std::vector<pj_int16_t> f = pull(s.b_dec, kSpf);
            out.insert(out.end(), f.begin(), f.end());
            EXPECT_TRUE(wait_for(sides, delivered)) << "frame " << i;
            tick(kTransitMs, false);
        }
        return out;
    }

    /* The pulls before the first frame came out: the first lag at which
     * the output holds frame 0 exactly. */
    static int frame_lag(const std::vector<pj_int16_t> &in, const std::vector<pj_int16_t> &out)
    {
        for (unsigned k = 0; (k + 1) * kSpf <= out.size(); ++k) {
            if (std::equal(in.begin(), in.begin() + kSpf, out.begin() + k * kSpf))
                return (int)k;
        }
        return -1;
    }
    /* Frames of in that did not come out sample for sample at lag. */
    static std::vector<unsigned> inexact(const std::vector<pj_int16_t> &in,
                                         const std::vector<pj_int16_t> &out, unsigned lag)
    {
        std::vector<unsigned> bad;
        for (unsigned f = 0; f * kSpf < in.size(); ++f) {
            const size_t at = (size_t)(f + lag) * kSpf;
            if (at + kSpf > out.size() ||
                !std::equal(in.begin() + f * kSpf, in.begin() + (f + 1) * kSpf,
                            out.begin() + at))
                bad.push_back(f);
        }
        return bad;
    }
};

TEST_F(StreamE2eTest, opus_speech_comes_out_correlated_and_both_sides_learn_the_rtt)
{
    const Streams s = make_streams(
        [](pjmedia_stream_info &si) {
            si.jb.prefetch_ms = 100;
            si.jb.min_prefetch_ms = 100;
            si.jb.max_prefetch_ms = 100;
            si.jb.discard_algo = PJMEDIA_JB_DISCARD_NONE;
        },
        false);
    ASSERT_NE(s.b_enc, nullptr);
    const std::vector<pj_int16_t> in = speech(kFrames);
    const std::vector<pj_int16_t> out = run(s, in);

    double best = 0;
    size_t best_lag = 0;
    for (size_t lag = 0; lag < kTail * kSpf; ++lag) {
        const double c = correlation(in, out, lag);
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    std::printf("best lag %zu samples (%.1f ms), correlation %.3f\n", best_lag,
                best_lag * 1000.0 / kRate, best);
    EXPECT_GE(best, 0.9) << "at lag " << best_lag;

    /* B's reports carried the delay since A's last SR: A knows the round
     * trip, each way one scripted transit. */
    pjmedia_stream_stat st;
    ASSERT_EQ(pjmedia_stream_get_stat(s.a_enc, &st), PJ_SUCCESS);
    EXPECT_GT(st.rtcp.rtt.n, 0u);
    EXPECT_GT(st.rtt_us, 0u);
    EXPECT_NEAR((double)st.rtt_us, 2.0 * kTransitMs * 1000, 1000);
    std::printf("rtt %u us over %u samples\n", st.rtt_us, st.rtcp.rtt.n);
}

/* 5 % of A's media packets kept off the wire (every 20th), each way of
 * filling the gaps on its own, shown with the passthrough codec. */
struct LossCase
{
    const char *name;
    bool nack;
    bool prefix;
};

class StreamE2eLossTest : public StreamE2eTest, public ::testing::WithParamInterface<LossCase>
{
};

TEST_P(StreamE2eLossTest, lost_packets_are_filled_sample_exact)
{
    const LossCase &c = GetParam();
    a_.hook.drop = [](pj_uint16_t seq, int) { return seq % 20 == 10; };
    const Streams s = make_streams(
        [&](pjmedia_stream_info &si) {
            si.nack.on = c.nack ? 1 : 0;
            si.rtcp_opt.nack_kind = c.nack ? 0 : 2;
            si.jb.prefetch_ms = 100;
            si.jb.min_prefetch_ms = 100;
            si.jb.max_prefetch_ms = 100;
            si.jb.discard_algo = PJMEDIA_JB_DISCARD_NONE;
            if (c.prefix) {
                si.prefix.fec_mode = 2;
                si.prefix.fec_frames = 1;
                si.prefix.opus_fec_cache_size = 10;
            }
        },
        true);
    ASSERT_NE(s.b_enc, nullptr);
    const std::vector<pj_int16_t> in = speech(kFrames);
    const std::vector<pj_int16_t> out = run(s, in);
    const int lag = frame_lag(in, out);
    ASSERT_GE(lag, 0);
    /* One frame a packet: a lost sequence is a lost frame. */
    std::vector<unsigned> lost;
    {
        std::lock_guard<std::mutex> g(a_.hook.mx);
        for (pj_uint16_t seq : a_.hook.dropped)
            lost.push_back((pj_uint16_t)(seq - a_.hook.first_seq));
    }
    const std::vector<unsigned> bad = inexact(in, out, (unsigned)lag);
    unsigned filled = 0;
    for (unsigned f : lost)
        filled += std::find(bad.begin(), bad.end(), f) == bad.end();
    const RxCounts rx = rx_counts(s.b_dec);
    std::printf("%s: lag %d frames, %zu lost on the wire, %u filled sample-exact, %u resent, "
                "%u retransmissions buffered\n",
                c.name, lag, lost.size(), filled, a_.hook.resent.load(), rx.retrans);
    EXPECT_EQ(lost, (std::vector<unsigned>{9, 29, 49, 69, 89}));
    /* The prefix rides on every packet after the first, or on none. */
    EXPECT_EQ(a_.hook.prefixed.load(), c.prefix ? kFrames - 1 : 0u);
    if (!c.nack && !c.prefix) {
        /* Nothing fills them: exactly the lost frames come out concealed. */
        EXPECT_EQ(bad, lost);
        return;
    }
    /* Every frame, the lost ones among them, came out as it went in. */
    EXPECT_EQ(bad, std::vector<unsigned>{});
    EXPECT_EQ(filled, lost.size());
    if (c.nack) {
        EXPECT_EQ(a_.hook.resent.load(), lost.size());
        EXPECT_EQ(rx.retrans, lost.size());
    } else {
        EXPECT_EQ(a_.hook.resent.load(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, StreamE2eLossTest,
                         ::testing::Values(LossCase{"nack", true, false},
                                           LossCase{"prefix", false, true},
                                           LossCase{"neither", false, false}),
                         [](const ::testing::TestParamInfo<LossCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
