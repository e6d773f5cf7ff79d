/* The jitter buffer's adaptive half: delay histograms and the level target,
 * peaks, the static and progressive discards, the disorder threshold, the
 * minimum delay, the two resets and the delay log. Every scenario runs on
 * the buffer's scripted clock; the expected values are worked out by hand,
 * not read back from a run. */
#include "jbuf_fixture.h"
#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/stream/jbuf.h>

#include <pj/errno.h>
#include <pj/math.h>
#include <pj/os.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using jbuf_test::Config;
using LevelClock = jbuf_test::Clock;

/* Frames of two bytes: the droppable-frame search takes any of them. */
const pj_uint8_t kFrame[2] = {0x01, 0x02};
const int kBase = 1000;     /* first frame number: clear of the list's reset origin */

class JbufLevelTest : public ko_test::EngineTest
{
public:
    pjmedia_jbuf *make(const Config &c = Config())
    {
        return jbuf_test::make_jbuf(pool("jb", 4000, 4000), c, &clock_);
    }
    pj_status_t put(pjmedia_jbuf *jb, int seq, pj_bool_t no_disorder = PJ_FALSE)
    {
        pjmedia_frame f = {};
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.buf = const_cast<pj_uint8_t *>(kFrame);
        f.size = sizeof(kFrame);
        f.bit_info = 4;
        return pjmedia_jbuf_put_frame3(jb, seq, &f, no_disorder);
    }
    /* The type got; seq (optional) the frame number. */
    int get(pjmedia_jbuf *jb, int *seq = nullptr)
    {
        pj_uint8_t b[100];
        pj_uint8_t t = 0xFF;
        pj_size_t size = 0;
        EXPECT_EQ(pjmedia_jbuf_get_frame3(jb, b, sizeof(b), &size, &t, nullptr, nullptr, seq),
                  PJ_SUCCESS);
        return t;
    }
    pjmedia_jb_state state(pjmedia_jbuf *jb)
    {
        pjmedia_jb_state s;
        EXPECT_EQ(pjmedia_jbuf_get_state(jb, &s), PJ_SUCCESS);
        return s;
    }
    /* Five puts and gets at one instant: ten switches of operation take
     * the buffer out of its initial state with an effective level of 1.
     * The next frame number. */
    int warm_up(pjmedia_jbuf *jb, int seq = kBase)
    {
        for (int end = seq + 5; seq < end; ++seq) {
            EXPECT_EQ(put(jb, seq), PJ_SUCCESS);
            EXPECT_EQ(get(jb), PJMEDIA_JB_NORMAL_FRAME);
        }
        return seq;
    }
    /* A put 10 ms after a get and a get 10 ms after it: both spacings
     * count as no delay. */
    void calm(pjmedia_jbuf *jb, int *seq, int n)
    {
        for (int i = 0; i < n; ++i) {
            clock_.ms += 10;
            EXPECT_EQ(put(jb, (*seq)++), PJ_SUCCESS);
            clock_.ms += 10;
            (void)get(jb);
        }
    }
    /* A put ms after the last get, then a get 10 ms later. */
    void stall(pjmedia_jbuf *jb, int *seq, int ms)
    {
        clock_.ms += (pj_uint64_t)ms;
        EXPECT_EQ(put(jb, (*seq)++), PJ_SUCCESS);
        clock_.ms += 10;
        (void)get(jb);
    }

    LevelClock clock_;
};

/* --- histogram bins ------------------------------------------------------- */

/* One delayed sample, then samples of no delay. Each sample adds
 * 64 x ptime / 20; once the sum passes 65,536 every bin is scaled down with
 * the quotient floored, so the lone sample loses about one each time and
 * its bin empties after an exact number of samples: the level target
 * (highest non-empty bin + 2 at percentile 100) shows when. */
struct DecayCase
{
    const char *name;
    unsigned ptime;
    bool put_side;      /* the delayed sample is a put's, else a get's */
    int delay_frames;
    int gone_after;     /* samples of no delay until its bin is empty */
};

void PrintTo(const DecayCase &c, std::ostream *os) { *os << c.name; }

/* 64 per sample: the first scaling at the 1,025th sample (sum 65,600),
 * the lone 64 then goes 63, 62, ... to 0 at the 1,087th; 192 per sample
 * at 60 ms: first scaling at the 342nd, empty at the 532nd. */
const DecayCase kDecays[] = {
    {"get_20ms", 20, false, 10, 1087},
    {"put_20ms", 20, true, 10, 1087},
    {"get_60ms", 60, false, 5, 532},
};

class JbufHistogramDecay : public JbufLevelTest, public ::testing::WithParamInterface<DecayCase>
{
};

TEST_P(JbufHistogramDecay, LoneSampleFadesAtTheExactCount)
{
    const DecayCase &c = GetParam();
    Config cfg;
    cfg.ptime = c.ptime;
    cfg.discard = PJMEDIA_JB_DISCARD_HISTOGRAM;
    pjmedia_jbuf *jb = make(cfg);
    ASSERT_NE(jb, nullptr);
    int seq = warm_up(jb);
    const pj_uint64_t delay = (pj_uint64_t)c.delay_frames * c.ptime;
    if (c.put_side) {
        clock_.ms += delay;
        ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
        clock_.ms += c.ptime / 2;
        (void)get(jb);
    } else {
        ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
        clock_.ms += delay;
        (void)get(jb);
    }
    const int high = c.delay_frames + 2;
    ASSERT_EQ(state(jb).level_target, high);
    int changed_at = -1, after = -1;
    for (int n = 1; n <= c.gone_after + 5 && changed_at < 0; ++n) {
        if (c.put_side) {
            /* Half a frame after the get: a put delay of none. */
            clock_.ms += c.ptime / 2;
            ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
            clock_.ms += c.ptime / 2;
        } else {
            ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
        }
        (void)get(jb);
        int t = state(jb).level_target;
        if (t != high) {
            changed_at = n;
            after = t;
        }
    }
    EXPECT_EQ(changed_at, c.gone_after);
    EXPECT_EQ(after, 2) << "only the bin of no delay is left";
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufHistogramDecay, ::testing::ValuesIn(kDecays),
                         [](const auto &i) { return std::string(i.param.name); });

/* The cutoffs walk down from the highest bin; a remainder equal to its
 * share is not below it. 19 samples of no delay and one of 3 (put) or 10
 * (get) frames: 1,216 left of 1,280 is 95 % exactly. */
TEST_F(JbufLevelTest, CutoffsAreLoggedEveryFiveSecondsWithTheHistogramAlgorithms)
{
    pj_log_set_level(4);
    Config cfg;
    cfg.discard = PJMEDIA_JB_DISCARD_HISTOGRAM;
    pjmedia_jbuf *jb = make(cfg);
    ASSERT_NE(jb, nullptr);
    int seq = warm_up(jb);
    calm(jb, &seq, 9);
    clock_.ms += 60;
    ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
    clock_.ms += 200;
    (void)get(jb);
    calm(jb, &seq, 10);
    ASSERT_LT(clock_.ms, 5000u);
    const std::string line =
        "prob_hist cutoffs (50%/95%/99%/100%): get: 0/0/10/10, put: 0/0/3/3";
    log_.clear();
    (void)state(jb);
    EXPECT_EQ(log_.count("prob_hist cutoffs"), 0u) << "the first waits for 5 s on the clock";
    clock_.ms = 5000;
    (void)state(jb);
    EXPECT_EQ(log_.count(line), 1u);
    clock_.ms = 9999;
    (void)state(jb);
    EXPECT_EQ(log_.count("prob_hist cutoffs"), 1u);
    clock_.ms = 10000;
    (void)state(jb);
    EXPECT_EQ(log_.count(line), 2u);
    ASSERT_EQ(pjmedia_jbuf_set_discard(jb, PJMEDIA_JB_DISCARD_PROGRESSIVE), PJ_SUCCESS);
    clock_.ms = 20000;
    (void)state(jb);
    EXPECT_EQ(log_.count("prob_hist cutoffs"), 2u) << "not with the other algorithms";
}

/* --- peaks -------------------------------------------------------------------- */

/* Peaks are put delays above the peak threshold plus the histograms' target
 * (at percentile 90 the many delays of none keep that at 2). Scripts run
 * after the warm-up and 40 calm cycles, the clock at 1,800 ms. */
enum class Pk { kCalm, kStall, kPut, kGet, kTarget, kBurst };

struct PkStep
{
    Pk kind;
    int arg;    /* calm: cycles; stall, put, get: ms before; target: level target; burst:
                 * frames dropped */
};

struct PeakCase
{
    const char *name;
    pj_uint8_t n, trigger, agg;
    unsigned threshold_ms, max_period_ms, max_hold_ms;
    std::vector<PkStep> steps;
};

void PrintTo(const PeakCase &c, std::ostream *os) { *os << c.name; }

PkStep calm_for(int n) { return {Pk::kCalm, n}; }
PkStep stall_for(int ms) { return {Pk::kStall, ms}; }
PkStep put_after(int ms) { return {Pk::kPut, ms}; }
PkStep get_after(int ms) { return {Pk::kGet, ms}; }
PkStep target_is(int t) { return {Pk::kTarget, t}; }
/* Ten frames at once: one is dropped when they pass the level target. */
PkStep burst_drops(int n) { return {Pk::kBurst, n}; }

/* The first peak comes 600 ms after the last get, at 2,400 ms (30 frames),
 * and, the counter's whole time standing as its interval, holds the
 * aggregate for 4,800 ms past the last peak; the second comes 480 ms after
 * a get, at 2,990 ms (24 frames). */
const std::vector<PkStep> kTwoPeaks = {stall_for(600), target_is(2), calm_for(5),
                                       stall_for(480)};

std::vector<PkStep> two_peaks_then(std::vector<PkStep> more)
{
    std::vector<PkStep> s = kTwoPeaks;
    s.insert(s.end(), more.begin(), more.end());
    return s;
}

const PeakCase kPeaks[] = {
    {"off", 0, 2, 0, 78, 10000, 20000, two_peaks_then({target_is(2), burst_drops(1)})},
    {"largest_of_two", 4, 2, 0, 78, 10000, 20000,
     two_peaks_then({target_is(30), burst_drops(0)})},
    {"smallest_of_two", 4, 2, 1, 78, 10000, 20000, two_peaks_then({target_is(24)})},
    {"average_of_two", 4, 2, 2, 78, 10000, 20000, two_peaks_then({target_is(27)})},
    {"trigger_of_three", 4, 3, 0, 78, 10000, 20000,
     two_peaks_then({target_is(2), calm_for(5), stall_for(400), target_is(30)})},
    /* Two entries: the third peak (20) overwrites the oldest (30). */
    {"ring_drops_the_oldest", 2, 2, 0, 78, 10000, 20000,
     two_peaks_then({target_is(30), calm_for(5), stall_for(400), target_is(24)})},
    /* 78 ms is 3 frames: a peak must pass 3 + 2 frames. */
    {"at_the_threshold", 4, 2, 0, 78, 10000, 20000,
     {stall_for(100), calm_for(5), stall_for(100), target_is(2)}},
    {"past_the_threshold", 4, 2, 0, 78, 10000, 20000,
     {stall_for(120), calm_for(5), stall_for(120), target_is(6)}},
    /* 1,090 ms after the first, past the period: the peak only renews
     * the time, so the next one, 510 ms on, is within the period. */
    {"past_the_period_renews", 4, 2, 0, 78, 1000, 20000,
     {stall_for(600), calm_for(30), stall_for(480), target_is(2), calm_for(5), stall_for(400),
      target_is(30)}},
    /* 4,800 ms after the last peak (at 7,790 ms) the aggregate still
     * counts, 10 ms later it no longer does. */
    {"held_for_twice_the_largest_interval", 4, 2, 0, 78, 10000, 20000,
     two_peaks_then({calm_for(239), target_is(30), put_after(10), target_is(30), get_after(10),
                     target_is(2), burst_drops(1)})},
    /* 3,000 ms without a peak forgets them: one new peak is below the
     * trigger again. */
    {"forgotten_after_the_hold", 4, 2, 0, 78, 10000, 3000,
     two_peaks_then({calm_for(149), target_is(30), calm_for(1), target_is(2), stall_for(600),
                     target_is(2)})},
};

class JbufPeaks : public JbufLevelTest, public ::testing::WithParamInterface<PeakCase>
{
};

TEST_P(JbufPeaks, RaiseTheLevelTarget)
{
    const PeakCase &c = GetParam();
    Config cfg;
    cfg.percentile = 90;
    cfg.discard = PJMEDIA_JB_DISCARD_HISTOGRAM;
    pjmedia_jbuf *jb = make(cfg);
    ASSERT_NE(jb, nullptr);
    ASSERT_EQ(pjmedia_jb_pk(pool(), c.n, c.threshold_ms, c.trigger, c.max_period_ms,
                            c.max_hold_ms, c.agg, jb),
              PJ_SUCCESS);
    int seq = warm_up(jb);
    calm(jb, &seq, 40);
    ASSERT_EQ(clock_.ms, 1800u);
    ASSERT_EQ(state(jb).level_target, 2);
    int i = 0;
    for (const PkStep &st : c.steps) {
        SCOPED_TRACE("step " + std::to_string(i++) + " at " + std::to_string(clock_.ms) + " ms");
        switch (st.kind) {
        case Pk::kCalm:
            calm(jb, &seq, st.arg);
            break;
        case Pk::kStall:
            stall(jb, &seq, st.arg);
            break;
        case Pk::kPut:
            clock_.ms += (pj_uint64_t)st.arg;
            ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
            break;
        case Pk::kGet:
            clock_.ms += (pj_uint64_t)st.arg;
            (void)get(jb);
            break;
        case Pk::kTarget:
            EXPECT_EQ(state(jb).level_target, st.arg);
            break;
        case Pk::kBurst: {
            const pj_uint32_t before = state(jb).discard_total;
            for (int k = 0; k < 10; ++k)
                ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
            EXPECT_EQ(state(jb).discard_total - before, (pj_uint32_t)st.arg);
            break;
        }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufPeaks, ::testing::ValuesIn(kPeaks),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(JbufLevelTest, PeakTrackingSetUp)
{
    pjmedia_jbuf *jb = make();
    ASSERT_NE(jb, nullptr);
    pj_log_set_level(4);
    EXPECT_EQ(pjmedia_jb_pk(pool(), 4, 78, 2, 10000, 20000, 0, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_jb_pk(pool(), 0, 78, 2, 10000, 20000, 0, jb), PJ_SUCCESS);
    EXPECT_FALSE(log_.contains("pjmedia_jb_pk: initializing peak tracking"));
    EXPECT_EQ(pjmedia_jb_pk(pool(), 4, 78, 2, 10000, 20000, 0, jb), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("pjmedia_jb_pk: initializing peak tracking"));
}

/* Entries that cannot be had leave peak tracking off: the two peaks that
 * would raise the level target to 30 leave it at 2. */
TEST_F(JbufLevelTest, PeakTrackingWithoutMemoryStaysOff)
{
    Config cfg;
    cfg.percentile = 90;
    cfg.discard = PJMEDIA_JB_DISCARD_HISTOGRAM;
    pjmedia_jbuf *jb = make(cfg);
    ASSERT_NE(jb, nullptr);
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    pj_pool_t *p = pj_pool_create(&f.base, "pk", 512, 512, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pjmedia_jb_pk(p, 4, 78, 2, 10000, 20000, 0, jb), PJ_ENOMEM);
    int seq = warm_up(jb);
    calm(jb, &seq, 40);
    stall(jb, &seq, 600);
    calm(jb, &seq, 5);
    stall(jb, &seq, 480);
    EXPECT_EQ(state(jb).level_target, 2);
    pj_pool_release(p);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

/* --- static and progressive discards -------------------------------------------- */

enum class Dop { kPut, kBurst, kGet, kCycles, kReset, kDiscard, kTotal, kSize };

struct Dstep
{
    Dop op;
    int arg;    /* put: frame; cycles: get-and-put pairs; checks: the value */
};

struct DiscardCase
{
    const char *name;
    int algo;
    unsigned ptime, capacity;
    std::vector<Dstep> steps;
};

void PrintTo(const DiscardCase &c, std::ostream *os) { *os << c.name; }

Dstep dput(int seq) { return {Dop::kPut, seq}; }
/* Every frame from the one after the last put up to seq. */
Dstep burst_to(int seq) { return {Dop::kBurst, seq}; }
Dstep dget() { return {Dop::kGet, 0}; }
/* n times: a get, then a put of the frame after the last one put. */
Dstep cycles(int n) { return {Dop::kCycles, n}; }
Dstep dreset() { return {Dop::kReset, 0}; }
Dstep discard_is(int n) { return {Dop::kDiscard, n}; }
Dstep total_is(int n) { return {Dop::kTotal, n}; }
Dstep size_is(int n) { return {Dop::kSize, n}; }

/* After the warm-up (frames 1000..1004, effective level 1): two puts and a
 * get raise the effective level to 2, three to 3; the get leaves the
 * first frame's successor at the head, and the put after it (its growth
 * forgotten at the switch of operation) makes the backlog. */
const DiscardCase kDiscards[] = {
    /* Static: more than twice the level stored, the head goes, then one
     * frame each time the origin has moved on by 10 (200 ms). */
    {"static_removes_a_head_per_shrink_gap", PJMEDIA_JB_DISCARD_STATIC, 20, 50,
     {dput(1005), dput(1006), dget(), dput(1026), discard_is(1), size_is(20), cycles(9),
      discard_is(1), cycles(1), discard_is(2), cycles(20), discard_is(4), size_is(17)}},
    {"static_twice_the_level_stays", PJMEDIA_JB_DISCARD_STATIC, 20, 50,
     {dput(1005), dput(1006), dget(), dput(1009), discard_is(0), size_is(4)}},
    {"static_one_past_twice_the_level", PJMEDIA_JB_DISCARD_STATIC, 20, 50,
     {dput(1005), dput(1006), dget(), dput(1010), discard_is(1), size_is(4)}},
    {"static_shrink_gap_at_40ms", PJMEDIA_JB_DISCARD_STATIC, 40, 50,
     {dput(1005), dput(1006), dget(), dput(1026), discard_is(1), cycles(4), discard_is(1),
      cycles(1), discard_is(2), cycles(5), discard_is(3)}},
    /* Frames numbered below the last discard: it comes down to the origin,
     * and the shrink gap counts from there. */
    {"static_last_discard_follows_a_lower_origin", PJMEDIA_JB_DISCARD_STATIC, 20, 50,
     {dput(1005), dput(1006), dget(), dput(1016), discard_is(1), dreset(), dput(500),
      dput(501), dget(), dput(520), discard_is(1), cycles(9), discard_is(1), cycles(1),
      discard_is(2)}},
    /* Progressive, level 3, 22 in excess: 2,161 ms / 22 is 4 frames, so
     * the 10-frame shrink gap spaces the drops; the last discard still
     * lies at the first burst's 1006, so the first two come at once. */
    {"progressive_spaced_by_the_shrink_gap", PJMEDIA_JB_DISCARD_PROGRESSIVE, 20, 50,
     {dput(1005), dput(1006), dput(1007), dget(), dput(1030), total_is(1), cycles(1),
      total_is(2), cycles(4), total_is(2), cycles(1), total_is(3), cycles(9), total_is(3),
      cycles(1), total_is(4)}},
    /* 6 in excess: 2,161 / 6 = 360 ms, 18 frames past 1006. */
    {"progressive_spaced_by_the_excess", PJMEDIA_JB_DISCARD_PROGRESSIVE, 20, 50,
     {dput(1005), dput(1006), dput(1007), dget(), dput(1014), total_is(0), cycles(9),
      total_is(0), cycles(1), total_is(1), cycles(10), total_is(1)}},
    /* Level 50 (capacity 100): 5,959 ms over 20 in excess is 297 ms,
     * 14 frames past the put that left the level covering the size. */
    {"progressive_at_burst_level_50", PJMEDIA_JB_DISCARD_PROGRESSIVE, 20, 100,
     {dput(1005), burst_to(1054), dget(), dput(1055), dget(), dput(1076), total_is(0),
      cycles(13), total_is(0), cycles(1), total_is(1)}},
    /* Level 50 over at most 50 stored: nothing is in excess. */
    {"progressive_level_covers_the_size", PJMEDIA_JB_DISCARD_PROGRESSIVE, 20, 100,
     {dput(1005), burst_to(1054), dget(), cycles(30), total_is(0)}},
};

class JbufDiscard : public JbufLevelTest, public ::testing::WithParamInterface<DiscardCase>
{
};

TEST_P(JbufDiscard, ShrinksTheBacklog)
{
    const DiscardCase &c = GetParam();
    Config cfg;
    cfg.ptime = c.ptime;
    cfg.capacity = c.capacity;
    cfg.discard = c.algo;
    pjmedia_jbuf *jb = make(cfg);
    ASSERT_NE(jb, nullptr);
    int next = warm_up(jb);
    int i = 0;
    for (const Dstep &st : c.steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        switch (st.op) {
        case Dop::kPut:
            ASSERT_EQ(put(jb, st.arg), PJ_SUCCESS);
            next = st.arg + 1;
            break;
        case Dop::kBurst:
            while (next <= st.arg)
                ASSERT_EQ(put(jb, next++), PJ_SUCCESS);
            break;
        case Dop::kGet:
            (void)get(jb);
            break;
        case Dop::kCycles:
            for (int n = 0; n < st.arg; ++n) {
                (void)get(jb);
                ASSERT_EQ(put(jb, next++), PJ_SUCCESS);
            }
            break;
        case Dop::kReset:
            ASSERT_EQ(pjmedia_jbuf_reset(jb), PJ_SUCCESS);
            break;
        case Dop::kDiscard:
            EXPECT_EQ(state(jb).discard, (pj_uint32_t)st.arg * c.ptime / 20);
            break;
        case Dop::kTotal:
            EXPECT_EQ(state(jb).discard_total, (pj_uint32_t)st.arg * c.ptime / 20);
            break;
        case Dop::kSize:
            EXPECT_EQ((int)pjmedia_jbuf_get_size(jb), st.arg);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufDiscard, ::testing::ValuesIn(kDiscards),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- disorder threshold ---------------------------------------------------------- */

/* The level target after a sample is at least the threshold plus the
 * larger of the minimum elastic size and threshold x ratio; with the
 * defaults (5 frames, 1.5) a threshold of 0 gives 5, 2 gives 7, 3 gives
 * 8, 4 gives 10, 6 gives 15, 12 gives 30. */
struct Late
{
    int seq, by;    /* frame seq arrives right after seq + by */
};

enum class Reset { kNone, kFull, kPartial };

struct DisorderCase
{
    const char *name;
    unsigned ptime, interval_s;
    int disorder_max;
    float percentile;
    int min_elastic;
    float ratio;
    int last;                   /* frames kBase + 5 .. last arrive */
    std::vector<Late> late;
    Reset reset;
    int reset_after;            /* the frame after which it comes */
    int level_target;
    std::vector<std::string> logged;    /* "threshold/histogram" of each interval's end */
};

void PrintTo(const DisorderCase &c, std::ostream *os) { *os << c.name; }

/* An interval of 1 s is 50 frames: counting from frame 1000, it ends at
 * 1051. */
const DisorderCase kDisorders[] = {
    {"in_order", 20, 1, 12, 100, 5, 1.5f, 1060, {}, Reset::kNone, 0, 5, {"0/0"}},
    {"late_by_3", 20, 1, 12, 100, 5, 1.5f, 1060, {{1010, 3}}, Reset::kNone, 0, 8, {"3/3"}},
    {"before_the_interval_ends", 20, 1, 12, 100, 5, 1.5f, 1050, {{1010, 3}}, Reset::kNone,
     0, 5, {}},
    /* 49 of the 52 samples (94.23 %) have no disorder. */
    {"percentile_94_2_passes_a_few", 20, 1, 12, 94.2f, 5, 1.5f, 1060,
     {{1010, 3}, {1020, 3}, {1030, 3}}, Reset::kNone, 0, 5, {"0/0"}},
    {"percentile_95_counts_them", 20, 1, 12, 95, 5, 1.5f, 1060,
     {{1010, 3}, {1020, 3}, {1030, 3}}, Reset::kNone, 0, 8, {"3/3"}},
    {"capped_at_the_maximum", 20, 1, 12, 100, 5, 1.5f, 1060, {{1030, 15}}, Reset::kNone, 0, 30,
     {"12/15"}},
    /* Distances past 19 count in the last bin. */
    {"far_in_the_last_bin", 20, 1, 30, 100, 5, 1.5f, 1060, {{1020, 25}}, Reset::kNone, 0, 47,
     {"19/19"}},
    /* The next interval starts from an empty histogram. */
    {"each_interval_starts_anew", 20, 1, 12, 100, 5, 1.5f, 1110, {{1010, 3}}, Reset::kNone, 0, 5,
     {"3/3", "0/0"}},
    /* Within an interval (3 s, 150 frames) the threshold follows the
     * histogram every 100 frames, not below the last interval's. */
    {"every_100_frames_before", 20, 3, 12, 100, 5, 1.5f, 1099, {{1050, 4}}, Reset::kNone, 0, 5,
     {}},
    {"every_100_frames_at", 20, 3, 12, 100, 5, 1.5f, 1100, {{1050, 4}}, Reset::kNone, 0, 10, {}},
    {"floor_of_the_last_interval", 20, 3, 12, 100, 5, 1.5f, 1251,
     {{1050, 4}, {1120, 6}, {1200, 2}}, Reset::kNone, 0, 15, {"6/6"}},
    /* The ratio's share when it passes the minimum elastic size. */
    {"ratio_2_5", 20, 1, 12, 100, 5, 2.5f, 1060, {{1010, 4}}, Reset::kNone, 0, 14, {"4/4"}},
    /* At 40 ms the 5-frame minimum counts 20-ms frames: 2 frames; an
     * interval is 25 frames. */
    {"minimum_elastic_in_20ms_frames", 40, 1, 12, 100, 5, 1.5f, 1030, {{1010, 1}},
     Reset::kNone, 0, 3, {"1/1"}},
    /* Without a disorder maximum there is neither histogram nor margin. */
    {"no_disorder_maximum", 20, 1, 0, 100, 5, 1.5f, 1060, {{1010, 3}}, Reset::kNone, 0, 2, {}},
    /* A partial reset keeps the threshold, a full one clears it. */
    {"partial_reset_keeps_it", 20, 1, 12, 100, 5, 1.5f, 1060, {{1010, 3}}, Reset::kPartial,
     1060, 8, {"3/3"}},
    {"full_reset_clears_it", 20, 1, 12, 100, 5, 1.5f, 1060, {{1010, 3}}, Reset::kFull, 1060, 5,
     {"3/3"}},
    /* Both clear the histogram: the interval starts again at the next
     * frame (and would end at 1082). */
    {"partial_reset_restarts_the_interval", 20, 1, 12, 100, 5, 1.5f, 1060, {{1010, 3}},
     Reset::kPartial, 1030, 5, {}},
    {"full_reset_restarts_the_interval", 20, 1, 12, 100, 5, 1.5f, 1060, {{1010, 3}},
     Reset::kFull, 1030, 5, {}},
};

class JbufDisorder : public JbufLevelTest, public ::testing::WithParamInterface<DisorderCase>
{
};

TEST_P(JbufDisorder, ThresholdFollowsTheHistogram)
{
    const DisorderCase &c = GetParam();
    pj_log_set_level(4);
    Config cfg;
    cfg.ptime = c.ptime;
    cfg.capacity = 300;
    cfg.disorder_max = c.disorder_max;
    cfg.disorder_interval_s = c.interval_s;
    cfg.disorder_percentile = c.percentile;
    cfg.min_elastic = c.min_elastic;
    cfg.elastic_ratio = c.ratio;
    /* The samples that show the level target come after the frames: no
     * discard or histogram before. */
    pjmedia_jbuf *jb = make(cfg);
    ASSERT_NE(jb, nullptr);
    int seq = warm_up(jb);
    std::vector<int> order;
    for (int s = seq; s <= c.last; ++s) {
        bool held = false;
        for (const Late &l : c.late)
            held = held || l.seq == s;
        if (!held)
            order.push_back(s);
        for (const Late &l : c.late)
            if (l.seq + l.by == s)
                order.push_back(l.seq);
    }
    for (int s : order) {
        ASSERT_EQ(put(jb, s), PJ_SUCCESS) << s;
        if (s != c.reset_after)
            continue;
        if (c.reset == Reset::kFull) {
            ASSERT_EQ(pjmedia_jbuf_reset(jb), PJ_SUCCESS);
        } else if (c.reset == Reset::kPartial) {
            ASSERT_EQ(pjmedia_jbuf_reset_partial(jb), PJ_SUCCESS);
        }
    }
    ASSERT_EQ(pjmedia_jbuf_set_discard(jb, PJMEDIA_JB_DISCARD_HISTOGRAM), PJ_SUCCESS);
    /* Two pairs: after a reset the first has no put time to measure from.
     * These frames are kept out of the disorder histogram. */
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(put(jb, c.last + 1 + k, PJ_TRUE), PJ_SUCCESS);
        (void)get(jb);
    }
    EXPECT_EQ(state(jb).level_target, c.level_target);
    std::vector<std::string> logged;
    for (const ko_test::LogLine &l : log_.lines()) {
        const std::string key = "disorder_dist_threshold set to ";
        size_t p = l.text.find(key);
        if (p == std::string::npos)
            continue;
        int thr = -1, hist = -1;
        if (sscanf(l.text.c_str() + p + key.size(), "%d, dist from histogram %d", &thr,
                   &hist) == 2)
            logged.push_back(std::to_string(thr) + "/" + std::to_string(hist));
    }
    EXPECT_EQ(logged, c.logged);
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufDisorder, ::testing::ValuesIn(kDisorders),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- minimum delay ------------------------------------------------------------------ */

struct MinDelayCase
{
    const char *name;
    unsigned capacity;
    int stored;                     /* frames in the buffer */
    bool sampled;                   /* histogram samples first: level target 2 */
    std::vector<unsigned> delays;   /* ms, set in turn */
    int min_delay, prefetch;
    bool prefetching;
    const char *logged;             /* the last line's "c->g" */
};

void PrintTo(const MinDelayCase &c, std::ostream *os) { *os << c.name; }

/* The prefetch becomes the minimum delay plus what the level target lies
 * above the previous one (the level target is 40, 80 % of the capacity,
 * before any sample). */
const MinDelayCase kMinDelays[] = {
    {"adds_the_level_target", 50, 0, false, {100}, 5, 45, true, "5 frames, prefetching 0->45"},
    {"rounds_up", 50, 0, false, {81}, 5, 45, true, "5 frames, prefetching 0->45"},
    {"capped_at_the_capacity", 50, 0, false, {5000}, 50, 50, true,
     "50 frames, prefetching 0->50"},
    {"largest_delay", 50, 0, false, {0xFFFFFFFFu}, 50, 50, true,
     "50 frames, prefetching 0->50"},
    {"sampled_target", 50, 0, true, {100}, 5, 7, true, "5 frames, prefetching 0->7"},
    /* Enough stored: only the minimum changes. */
    {"enough_stored", 50, 5, false, {100}, 5, 0, false, nullptr},
    /* The level target (40) below the previous minimum (50). */
    {"target_below_the_previous", 50, 0, false, {1000, 100}, 5, 5, true,
     "5 frames, prefetching 0->5"},
    {"zero", 50, 0, false, {0}, 0, 0, false, nullptr},
};

class JbufMinDelay : public JbufLevelTest, public ::testing::WithParamInterface<MinDelayCase>
{
};

TEST_P(JbufMinDelay, SetsTheMinimumAndThePrefetch)
{
    const MinDelayCase &c = GetParam();
    Config cfg;
    cfg.capacity = c.capacity;
    cfg.discard = PJMEDIA_JB_DISCARD_HISTOGRAM;
    pjmedia_jbuf *jb = make(cfg);
    ASSERT_NE(jb, nullptr);
    int seq = warm_up(jb);
    if (c.sampled) {
        ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
        (void)get(jb);
        ASSERT_EQ(state(jb).level_target, 2);
    }
    /* No discard from here on: the prefetch must fill. */
    ASSERT_EQ(pjmedia_jbuf_set_discard(jb, PJMEDIA_JB_DISCARD_NONE), PJ_SUCCESS);
    for (int k = 0; k < c.stored; ++k)
        ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
    log_.clear();
    for (unsigned d : c.delays)
        ASSERT_EQ(pjmedia_jbuf_set_min_delay(jb, d), PJ_SUCCESS);
    pjmedia_jb_state s = state(jb);
    EXPECT_EQ(s.min_delay_frames, c.min_delay);
    EXPECT_EQ(s.prefetch, c.prefetch);
    if (c.logged) {
        EXPECT_TRUE(log_.contains(std::string("pjmedia_jbuf_set_min_delay to ") + c.logged));
    } else {
        EXPECT_FALSE(log_.contains("pjmedia_jbuf_set_min_delay"));
    }
    if (!c.prefetching) {
        EXPECT_EQ(get(jb), c.stored ? PJMEDIA_JB_NORMAL_FRAME : PJMEDIA_JB_ZERO_EMPTY_FRAME);
        return;
    }
    /* Prefetching until a put brings the stored frames up to the prefetch. */
    for (int k = 1; k < c.prefetch; ++k)
        ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
    EXPECT_EQ(get(jb), PJMEDIA_JB_ZERO_PREFETCH_FRAME);
    ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
    int got = -1;
    EXPECT_EQ(get(jb, &got), PJMEDIA_JB_NORMAL_FRAME);
    EXPECT_EQ(got, seq - c.prefetch);
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufMinDelay, ::testing::ValuesIn(kMinDelays),
                         [](const auto &i) { return std::string(i.param.name); });

/* The minimum delay is a floor under the level target at every sample. */
TEST_F(JbufLevelTest, MinimumDelayRaisesTheLevelTarget)
{
    Config cfg;
    cfg.discard = PJMEDIA_JB_DISCARD_HISTOGRAM;
    pjmedia_jbuf *jb = make(cfg);
    ASSERT_NE(jb, nullptr);
    int seq = warm_up(jb);
    ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
    (void)get(jb);
    ASSERT_EQ(state(jb).level_target, 2);
    ASSERT_EQ(pjmedia_jbuf_set_min_delay(jb, 200), PJ_SUCCESS);
    for (int k = 0; k < 12; ++k)
        ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
    (void)get(jb);
    EXPECT_EQ(state(jb).level_target, 12) << "10 frames above the histograms' 2";
}

/* --- resets ---------------------------------------------------------------------------- */

struct ResetCase
{
    const char *name;
    bool partial;
    unsigned size_after;
    int target_after;       /* before any sample */
    int target_first_pair;  /* after one put and get */
    std::vector<int> played;
};

void PrintTo(const ResetCase &c, std::ostream *os) { *os << c.name; }

/* Before the reset: peaks have raised the level target to 30 and three
 * frames wait. A partial reset keeps the frames and the target but
 * forgets the put and get times, so its first pair takes no sample; a
 * full one empties the list and sets the target to 80 % of the capacity. */
const ResetCase kResets[] = {
    {"partial", true, 3, 30, 30, {1052, 1053, 1054, 1055}},
    {"full", false, 0, 40, 2, {1055}},
};

class JbufResets : public JbufLevelTest, public ::testing::WithParamInterface<ResetCase>
{
};

TEST_P(JbufResets, KeepAndClear)
{
    const ResetCase &c = GetParam();
    pj_log_set_level(3);
    Config cfg;
    cfg.percentile = 90;
    cfg.discard = PJMEDIA_JB_DISCARD_HISTOGRAM;
    pjmedia_jbuf *jb = make(cfg);
    ASSERT_NE(jb, nullptr);
    ASSERT_EQ(pjmedia_jb_pk(pool(), 4, 78, 2, 10000, 20000, 0, jb), PJ_SUCCESS);
    int seq = warm_up(jb);
    calm(jb, &seq, 40);
    stall(jb, &seq, 600);
    calm(jb, &seq, 5);
    stall(jb, &seq, 480);
    ASSERT_EQ(state(jb).level_target, 30);
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
    ASSERT_EQ(seq, 1055);
    const pjmedia_jb_state before = state(jb);

    log_.clear();
    ASSERT_EQ(c.partial ? pjmedia_jbuf_reset_partial(jb) : pjmedia_jbuf_reset(jb), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("pjmedia_jbuf_reset"));
    EXPECT_EQ(log_.contains("pjmedia_jbuf_reset_partial"), c.partial);
    pjmedia_jb_state s = state(jb);
    EXPECT_EQ(pjmedia_jbuf_get_size(jb), c.size_after);
    EXPECT_EQ(s.level_target, c.target_after);
    EXPECT_EQ(s.eff_level, before.eff_level) << "kept by both";
    EXPECT_EQ(s.puts, before.puts);

    ASSERT_EQ(put(jb, seq++), PJ_SUCCESS);
    std::vector<int> played;
    int got = -1;
    while (get(jb, &got) == PJMEDIA_JB_NORMAL_FRAME) {
        played.push_back(got);
        if (played.size() == 1) {
            EXPECT_EQ(state(jb).level_target, c.target_first_pair);
        }
    }
    EXPECT_EQ(played, c.played);
    /* Both forget the delay histograms and the peaks: after fresh delays
     * of none, one peak is below the trigger. */
    calm(jb, &seq, 40);
    EXPECT_EQ(state(jb).level_target, 2);
    pj_log_set_level(4);
    log_.clear();
    clock_.ms = 10000;
    (void)state(jb);
    EXPECT_TRUE(log_.contains("get: 0/0/0/0, put: 0/0/0/0")) << "the put delays of 30 and 24 "
                                                                  "frames are gone";
    calm(jb, &seq, 1);
    stall(jb, &seq, 600);
    EXPECT_EQ(state(jb).level_target, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufResets, ::testing::ValuesIn(kResets),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- delay log ------------------------------------------------------------------------------ */

std::atomic<pj_uint64_t> g_stat_ticks{0};

pj_status_t stat_clock(pj_timestamp *now)
{
    now->u64 = g_stat_ticks.load();
    return PJ_SUCCESS;
}

class JbufDelayLog : public JbufLevelTest
{
protected:
    void SetUp() override
    {
        JbufLevelTest::SetUp();
        char tmpl[] = "/tmp/ko_jb_delay_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        pj_timestamp f;
        ASSERT_EQ(pj_get_timestamp_freq(&f), PJ_SUCCESS);
        ticks_per_ms_ = f.u64 / 1000;
        ASSERT_GT(ticks_per_ms_, 0u);
        pj_math_stat_set_clock(&stat_clock);
    }
    void TearDown() override
    {
        pj_math_stat_set_clock(nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        JbufLevelTest::TearDown();
    }
    void at(pj_uint64_t ms) { g_stat_ticks = ms * ticks_per_ms_; }
    /* The file's records: ms since the start, then the value. */
    std::vector<std::pair<pj_uint32_t, pj_int32_t>> records() const
    {
        std::vector<std::pair<pj_uint32_t, pj_int32_t>> out;
        FILE *f = fopen((dir_ + "/ko_log_stream_jb_delay.tmp").c_str(), "rb");
        if (!f)
            return out;
        pj_uint32_t ms;
        pj_int32_t v;
        while (fread(&ms, sizeof(ms), 1, f) == 1 && fread(&v, sizeof(v), 1, f) == 1)
            out.emplace_back(ms, v);
        fclose(f);
        return out;
    }

    std::string dir_;
    pj_uint64_t ticks_per_ms_ = 0;
};

/* A pop after a put records 20 ms for each frame left plus one. */
TEST_F(JbufDelayLog, WritesEachDelaySampleUntilClosed)
{
    pjmedia_jbuf *jb = make();
    ASSERT_NE(jb, nullptr);
    at(1000);
    ASSERT_EQ(pjmedia_jbuf_log_delay(jb, pool(), dir_.c_str()), PJ_SUCCESS);
    at(1005);
    for (int s = 0; s < 3; ++s)
        ASSERT_EQ(put(jb, s), PJ_SUCCESS);
    EXPECT_EQ(get(jb), PJMEDIA_JB_NORMAL_FRAME);     /* 2 left: 60 */
    at(1025);
    ASSERT_EQ(put(jb, 3), PJ_SUCCESS);
    ASSERT_EQ(put(jb, 4), PJ_SUCCESS);
    EXPECT_EQ(get(jb), PJMEDIA_JB_NORMAL_FRAME);     /* 3 left: 80 */
    at(1040);
    EXPECT_EQ(get(jb), PJMEDIA_JB_NORMAL_FRAME);     /* after a get: none */
    at(1060);
    ASSERT_EQ(pjmedia_jbuf_reset_stat(jb), PJ_SUCCESS);
    ASSERT_EQ(put(jb, 5), PJ_SUCCESS);
    EXPECT_EQ(get(jb), PJMEDIA_JB_NORMAL_FRAME);     /* 2 left: 60 */
    ASSERT_EQ(pjmedia_jbuf_close_delay_log(jb), PJ_SUCCESS);
    at(1080);
    ASSERT_EQ(put(jb, 6), PJ_SUCCESS);
    EXPECT_EQ(get(jb), PJMEDIA_JB_NORMAL_FRAME);
    const std::vector<std::pair<pj_uint32_t, pj_int32_t>> want = {
        {5, 60}, {25, 80}, {60, 60}};
    EXPECT_EQ(records(), want);
    char text[640];
    ASSERT_EQ(pjmedia_jbuf_summary(jb, text, sizeof(text)), PJ_SUCCESS);
    EXPECT_NE(std::string(text).find("delay (min/max/avg/dev)=60/80/"), std::string::npos)
        << text;

    /* Opened again: the file starts over; destroy closes it. */
    at(2000);
    ASSERT_EQ(pjmedia_jbuf_log_delay(jb, pool(), dir_.c_str()), PJ_SUCCESS);
    at(2007);
    ASSERT_EQ(put(jb, 7), PJ_SUCCESS);
    EXPECT_EQ(get(jb), PJMEDIA_JB_NORMAL_FRAME);     /* 2 left: 60 */
    ASSERT_EQ(pjmedia_jbuf_destroy(jb), PJ_SUCCESS);
    const std::vector<std::pair<pj_uint32_t, pj_int32_t>> again = {{7, 60}};
    EXPECT_EQ(records(), again);
}

TEST_F(JbufDelayLog, FailuresAreReportedAndLogged)
{
    pj_log_set_level(4);
    pjmedia_jbuf *jb = make();
    ASSERT_NE(jb, nullptr);
    EXPECT_EQ(pjmedia_jbuf_log_delay(jb, nullptr, dir_.c_str()), PJ_EINVAL);
    EXPECT_EQ(pjmedia_jbuf_log_delay(jb, pool(), nullptr), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("Logging to file failed because no directory given."));
    const std::string missing = dir_ + "/none";
    EXPECT_NE(pjmedia_jbuf_log_delay(jb, pool(), missing.c_str()), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Logging to file failed because could not open " + missing +
                              "/ko_log_stream_jb_delay.tmp."));
    struct stat st;
    EXPECT_NE(stat((missing + "/ko_log_stream_jb_delay.tmp").c_str(), &st), 0);
    /* Nothing is attached: a sample writes nowhere. */
    ASSERT_EQ(put(jb, 0), PJ_SUCCESS);
    EXPECT_EQ(get(jb), PJMEDIA_JB_NORMAL_FRAME);
    EXPECT_EQ(pjmedia_jbuf_close_delay_log(jb), PJ_SUCCESS);
}

TEST_F(JbufDelayLog, WithoutMemoryNothingIsOpened)
{
    pjmedia_jbuf *jb = make();
    ASSERT_NE(jb, nullptr);
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    pj_pool_t *p = pj_pool_create(&f.base, "log", 512, 512, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pjmedia_jbuf_log_delay(jb, p, dir_.c_str()), PJ_ENOMEM);
    struct stat st;
    EXPECT_NE(stat((dir_ + "/ko_log_stream_jb_delay.tmp").c_str(), &st), 0);
    pj_pool_release(p);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

} // namespace
