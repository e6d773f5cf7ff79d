/*
 * Drives a jitter buffer through its put, get, peek, remove, reset, NACK and state calls and
 * checks the frame types, sequence numbers, payloads and counters that come back. Frames enter
 * through put or put_bytes and leave through get, which also guards the memory past the caller's
 * room. Buffers built by make are handed the fixture's own clock, and tests create a delay by
 * adding to clock_.ms between calls. Most groups are tables of cases run by one parameterised
 * test. The adaptation tests first bring the buffer out of its initial state with warm_up, and the
 * later ones feed it real Opus packets, because those discard and stretch decisions depend on the
 * packet's bytes.
 */
#include "jbuf_fixture.h"
#include "ko_test.h"

#include <pjmedia/stream/jbuf.h>
#include <pjmedia-codec/ko_opus_packet.h>

#include <pj/errno.h>

#include <opus.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using jbuf_test::Config;
using TestClock = jbuf_test::Clock;

class JbufTest : public ko_test::EngineTest
{
public:
    // Tests lean on the default Config: 50 frames of 20 ms, as the summary test shows, and slots
    // of 100 bytes, as JbufKeep shows. The buffer is given the address of clock_, so it must not
    // be used after the fixture is gone.
    pjmedia_jbuf *make(const Config &c = Config())
    {
        return jbuf_test::make_jbuf(pool("jb", 4000, 4000), c, &clock_);
    }
    /* A frame of size bytes of (seq & 0xff), RTP sequence rtp. */
    pj_status_t put(pjmedia_jbuf *jb, int seq, pj_uint32_t bit = 4, size_t size = 10,
                    pj_uint32_t rtp = 0)
    {
        // The payload repeats the low byte of the frame number, so a get can prove which frame it
        // received: frame 1000 is stored as ten bytes of 232. The vector dies when put returns, so
        // the buffer has to keep its own copy.
        std::vector<pj_uint8_t> b(size, (pj_uint8_t)seq);
        return put_bytes(jb, seq, b, bit, rtp);
    }
    // Two numbers travel with a frame: seq is the frame number that orders the buffer, while rtp
    // is the packet's sequence number, from which build_audio_nack_seqs makes its list. Several
    // frames may share one rtp value.
    pj_status_t put_bytes(pjmedia_jbuf *jb, int seq, const std::vector<pj_uint8_t> &b,
                          pj_uint32_t bit = 4, pj_uint32_t rtp = 0, pj_uint64_t ts = 0)
    {
        pjmedia_frame f = {};
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        // pjmedia_frame holds a plain pointer even for input, hence the cast away from const.
        f.buf = const_cast<pj_uint8_t *>(b.data());
        f.size = b.size();
        f.bit_info = bit;
        f.seq = rtp;
        f.timestamp.u64 = ts;
        return pjmedia_jbuf_put_frame3(jb, seq, &f, PJ_FALSE);
    }
    // What one get returned, copied out so that it outlives the receive buffer. The vector holds
    // just the size bytes reported, so it is empty for a missing or empty frame.
    struct Got
    {
        int type;
        size_t size;
        int seq;
        pj_uint32_t fec;
        std::vector<pj_uint8_t> bytes;
    };
    // Uses EXPECT and not ASSERT because a fatal assertion of the test framework can stand only in
    // a function returning void. The default room of 100 bytes equals the default slot; tests with
    // Opus packets pass 400.
    Got get(pjmedia_jbuf *jb, size_t cap = 100)
    {
        /* Guards past the room, as long as a whole slot. */
        std::vector<pj_uint8_t> b(cap + 512, 0xEE);
        pjmedia_frame f = {};
        f.buf = b.data();
        f.capacity = cap;
        // 0xFF and -1 match no expected type or frame number, so an output that the call leaves
        // unset fails the comparison.
        pj_uint8_t t = 0xFF;
        int seq = -1;
        EXPECT_EQ(get_frame4(jb, &f, &t, &seq), PJ_SUCCESS);
        // The guard bytes are checked on every get, so each test that takes frames out this way
        // also tests for writes past the capacity, whatever type comes back.
        for (size_t i = cap; i < b.size(); ++i)
            EXPECT_EQ(b[i], 0xEE) << "written past the capacity at " << i;
        Got g{t, f.size, seq, f.inband_fec, std::vector<pj_uint8_t>(b.begin(), b.begin() +
                                                                      (long)f.size)};
        return g;
    }
    pjmedia_jb_state state(pjmedia_jbuf *jb)
    {
        pjmedia_jb_state s;
        EXPECT_EQ(pjmedia_jbuf_get_state(jb, &s), PJ_SUCCESS);
        return s;
    }

    // Shared by the buffers one test makes. Two calls with no step between them happen at the same
    // instant, which the tests use to produce a delay of zero.
    TestClock clock_;
};

/* --- creation ----------------------------------------------------------- */

struct CreateCase
{
    const char *name;
    unsigned frame_size, ptime, rate, capacity;
    pj_status_t status;
};

// The rate is used in whole kHz: 11025 / 1000 is 11 and works, while 999 / 1000 is 0 in integers
// and has to be refused like a plain zero.
const CreateCase kCreates[] = {
    {"usual", 100, 20, 16000, 100, PJ_SUCCESS},
    {"rate_not_whole_khz", 100, 20, 11025, 100, PJ_SUCCESS},
    /* Each of these would divide by zero later on. */
    {"frame_size_0", 0, 20, 16000, 100, PJ_EINVAL},
    {"ptime_0", 100, 0, 16000, 100, PJ_EINVAL},
    {"capacity_0", 100, 20, 16000, 0, PJ_EINVAL},
    {"rate_below_1000", 100, 20, 999, 100, PJ_EINVAL},
};

class JbufCreate : public JbufTest, public ::testing::WithParamInterface<CreateCase>
{
};

TEST_P(JbufCreate, RefusesWhatWouldDivideByZero)
{
    const CreateCase &c = GetParam();
    pjmedia_jbuf *jb = nullptr;
    EXPECT_EQ(pjmedia_jbuf_create(pool(), "jb", c.frame_size, c.ptime, c.rate, c.capacity, 100,
                                  12, 30, 100, 5, 1.5f, 25, PJ_FALSE, PJ_FALSE, PJ_FALSE, &jb),
              c.status);
    // The pointer starts null, so this checks both ways: success must set it, and a refusal must
    // leave it null.
    EXPECT_EQ(jb != nullptr, c.status == PJ_SUCCESS);
    if (jb) {
        EXPECT_EQ(pjmedia_jbuf_destroy(jb), PJ_SUCCESS);
    }
}

// The case name becomes part of the test name, so it must be unique in its table and hold nothing
// but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, JbufCreate, ::testing::ValuesIn(kCreates),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- put/get scripts ------------------------------------------------------ */

enum class Op { kPut, kGet, kReset, kRemove, kPeek };

// One call on the buffer with its expected outcome. The meaning of seq and expect depends on op,
// so steps are best written through P and G where they fit.
struct Step
{
    Op op;
    int seq;            /* put: frame number; remove: count; peek: offset */
    pj_uint32_t bit;    /* put: bit information */
    int expect;         /* put: status; get/peek: type; remove: count */
    int expect_seq;     /* get/peek: sequence, -1 not checked */
};

// Steps run in order on one fresh buffer. The three counters are compared once, after the last
// step, so they are totals over the script.
struct Script
{
    const char *name;
    // How many frames must be waiting before gets resume after the buffer has run empty; 0 turns
    // the wait off.
    int prefetch;
    std::vector<Step> steps;
    unsigned lost, discard, empty;
};

// The test framework finds this by argument-dependent lookup when it prints a parameter. It must
// stay in the same namespace as Script, or failures would show a dump of raw bytes.
void PrintTo(const Script &s, std::ostream *os) { *os << s.name; }

Step P(int seq, int status, pj_uint32_t bit = 4) { return {Op::kPut, seq, bit, status, -1}; }
// The type numbers are 0 for a missing frame, 1 for a normal one, 2 while prefetching and 3 for an
// empty buffer.
Step G(int type, int seq = -1) { return {Op::kGet, 0, 0, type, seq}; }

// With the default capacity of 50, frames 0 to 49 fit together, so frame 50 pushes out frame 0:
// one discard, then 1 plays and 2 is missing. In the prefetch script the get after frame 1 finds
// nothing (3), the next waits (2) and still waits with frame 2 alone (2); frame 3 makes two and
// both play. Those three gets make up the empty count of 3.
const Script kScripts[] = {
    {"in_order", 0, {P(10, 0), P(11, 0), G(1, 10), G(1, 11), G(3)}, 0, 0, 1},
    {"gap_is_missing", 0, {P(10, 0), P(12, 0), G(1, 10), G(0, 11), G(1, 12)}, 1, 0, 0},
    /* 299 behind: a primary frame is too late, a rebuilt one ignored. */
    {"late_299", 0, {P(1000, 0), P(701, PJ_ETOOSMALL), P(701, PJ_EIGNORED, 2), G(1, 1000)},
     0, 1, 0},
    /* 300 behind reads as far ahead, not late. */
    {"late_300_is_ahead", 0, {P(1000, 0), P(700, 0)}, 0, 0, 0},
    /* Exactly the capacity ahead: the oldest frame makes room. */
    {"capacity_ahead", 0, {P(0, 0), P(1, 0), P(50, 0), G(1, 1), G(0, 2)}, 1, 1, 0},
    /* The only frame makes room: the emptied list moves to the new one. */
    {"capacity_ahead_alone", 0, {P(0, 0), P(50, 0), G(1, 50)}, 0, 1, 0},
    {"beyond_3000_resets", 0, {P(0, 0), P(1, 0), P(3100, 0), G(1, 3100), G(3)}, 0, 0, 1},
    {"replace_and_exists", 0,
     {P(5, 0, 2), P(5, 0, 4), P(5, PJ_EEXISTS, 4), P(5, PJ_EIGNORED, 2), G(1, 5)}, 0, 1, 0},
    {"empty_then_prefetch", 2,
     {P(0, 0), P(1, 0), G(1, 0), G(1, 1), G(3), G(2), P(2, 0), G(2), P(3, 0), G(1, 2),
      G(1, 3)},
     0, 0, 3},
    {"peek_and_remove", 0,
     {P(0, 0), P(2, 0), {Op::kPeek, 0, 0, 1, 0}, {Op::kPeek, 1, 0, 0, 1},
      {Op::kPeek, 3, 0, 3, 3}, {Op::kRemove, 1, 0, 1, 0}, G(0, 1), G(1, 2)},
     1, 0, 0},
    {"reset_empties", 0, {P(0, 0), P(1, 0), {Op::kReset, 0, 0, 0, 0}, G(3), P(9, 0), G(1, 9)},
     0, 0, 1},
};

class JbufScript : public JbufTest, public ::testing::WithParamInterface<Script>
{
};

TEST_P(JbufScript, GivesTheTypesAndCounters)
{
    const Script &s = GetParam();
    Config c;
    c.prefetch = s.prefetch;
    pjmedia_jbuf *jb = make(c);
    ASSERT_NE(jb, nullptr);
    int i = 0;
    for (const Step &st : s.steps) {
        // Adds the index of the step, from 0, to each failure inside the loop, as all steps share
        // the same assertion lines.
        SCOPED_TRACE("step " + std::to_string(i++));
        switch (st.op) {
        case Op::kPut:
            EXPECT_EQ(put(jb, st.seq, st.bit), st.expect);
            break;
        case Op::kGet: {
            Got g = get(jb);
            EXPECT_EQ(g.type, st.expect);
            // The type is checked on each get, the number just where the script names one. Gets on
            // an empty buffer leave it open.
            if (st.expect_seq >= 0) {
                EXPECT_EQ(g.seq, st.expect_seq);
            }
            if (g.type == PJMEDIA_JB_NORMAL_FRAME) {
                EXPECT_EQ(g.size, 10u);
                // Expected bytes are rebuilt from the returned number, so a right number with
                // another frame's payload fails as well.
                EXPECT_EQ(g.bytes, std::vector<pj_uint8_t>(10, (pj_uint8_t)g.seq));
            } else {
                EXPECT_EQ(g.size, 0u);
            }
            break;
        }
        case Op::kReset:
            EXPECT_EQ(pjmedia_jbuf_reset(jb), PJ_SUCCESS);
            break;
        case Op::kRemove:
            // Here seq is how many frames to take off the head, and a missing frame counts as one
            // of them.
            EXPECT_EQ((int)pjmedia_jbuf_remove_frame(jb, (unsigned)st.seq), st.expect);
            break;
        // The offset counts from the head and includes gaps: with 0 and 2 stored, offset 1 reports
        // frame 1 as missing and offset 3 reports empty. Unlike a get, the number is compared even
        // when it is -1, so a peek step must name it.
        case Op::kPeek: {
            pj_uint8_t t = 0xFF;
            int seq = -1;
            pjmedia_frame f;
            EXPECT_EQ(pjmedia_jbuf_peek_frame_info(jb, (unsigned)st.seq, &f, &t, &seq),
                      PJ_SUCCESS);
            EXPECT_EQ(t, st.expect);
            EXPECT_EQ(seq, st.expect_seq);
            break;
        }
        }
    }
    // Peeks and removals leave their mark here too: in peek_and_remove the one lost frame is the
    // gap that was taken by a get.
    pjmedia_jb_state js = state(jb);
    EXPECT_EQ(js.lost, s.lost);
    EXPECT_EQ(js.discard, s.discard);
    EXPECT_EQ(js.empty, s.empty);
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufScript, ::testing::ValuesIn(kScripts),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- copies into the caller's frame --------------------------------------- */

struct CopyCase
{
    const char *name;
    size_t stored, capacity;
    size_t size_after;
    bool logged;
};

void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.name; }

// The stored frame has 40 bytes in each case and just the caller's room changes, so size_after is
// the smaller of the two.
const CopyCase kGetCopies[] = {
    {"fits", 40, 100, 40, false},
    {"cut_to_capacity", 40, 16, 16, false},
    /* Capacity 0 is no room, not "as long as the slot". */
    {"no_room", 40, 0, 0, true},
};

class JbufGetCopy : public JbufTest, public ::testing::WithParamInterface<CopyCase>
{
};

TEST_P(JbufGetCopy, StaysWithinTheCallersRoom)
{
    const CopyCase &c = GetParam();
    pjmedia_jbuf *jb = make();
    ASSERT_EQ(put(jb, 0, 4, c.stored), PJ_SUCCESS);
    Got g = get(jb, c.capacity);
    // A frame that is cut, or that finds no room at all, still counts as a normal frame and is
    // used up: the next get finds the buffer empty and does not offer the rest.
    EXPECT_EQ(g.type, PJMEDIA_JB_NORMAL_FRAME);
    EXPECT_EQ(g.size, c.size_after);
    EXPECT_EQ(log_.contains("capacity is 0"), c.logged);
    /* The empty pop zeroes no more than the room either. */
    Got e = get(jb, c.capacity);
    EXPECT_EQ(e.type, PJMEDIA_JB_ZERO_EMPTY_FRAME);
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufGetCopy, ::testing::ValuesIn(kGetCopies),
                         [](const auto &i) { return std::string(i.param.name); });

// The older call has no frame structure, so the room comes in as the plain argument 24 and the
// size goes out through its own pointer. Of the 60 bytes stored, 24 arrive.
TEST_F(JbufTest, GetFrame3TakesItsSizeAsCapacity)
{
    pjmedia_jbuf *jb = make();
    ASSERT_EQ(put(jb, 0, 4, 60), PJ_SUCCESS);
    std::vector<pj_uint8_t> b(32, 0xEE);
    // Starts at a value that is neither the stored length nor the room, to show that it is pure
    // output.
    pj_size_t size = 99;
    pj_uint8_t type = 0;
    pj_uint32_t bit = 0, ts = 0;
    int seq = -1;
    ASSERT_EQ(pjmedia_jbuf_get_frame3(jb, b.data(), 24, &size, &type, &bit, &ts, &seq),
              PJ_SUCCESS);
    EXPECT_EQ(type, PJMEDIA_JB_NORMAL_FRAME);
    EXPECT_EQ(size, 24u);
    // Frame 0 has zero bytes as payload, so byte 23 is the last one written and byte 24 must still
    // hold the fill value. The vector is longer than the stated room so that this can be seen.
    EXPECT_EQ(b[23], 0);
    EXPECT_EQ(b[24], 0xEE);
}

/* A replacing frame keeps the older payload behind it only when both fit. */
struct KeepCase
{
    const char *name;
    size_t old_size, new_size;
    size_t size_after;
    pj_uint32_t bit_after;
};

void PrintTo(const KeepCase &c, std::ostream *os) { *os << c.name; }

// Against a slot of 100 bytes, 30 + 40 = 70 and 50 + 50 = 100 fit, so old and new are both kept.
// 60 + 60 = 120 does not, so the new 60 bytes stand alone.
const KeepCase kKeeps[] = {
    {"both_fit", 30, 40, 70, 5},
    {"exactly_fit", 50, 50, 100, 5},
    {"too_big_drops_old", 60, 60, 60, 4},
};

class JbufKeep : public JbufTest, public ::testing::WithParamInterface<KeepCase>
{
};

TEST_P(JbufKeep, NeverRunsIntoTheNextSlot)
{
    const KeepCase &c = GetParam();
    pjmedia_jbuf *jb = make();
    ASSERT_EQ(put_bytes(jb, 0, std::vector<pj_uint8_t>(c.old_size, 0xA1), 1), PJ_SUCCESS);
    // The neighbour has to be stored before frame 0 is replaced. A joined payload that ran over
    // its slot would then damage these bytes, and the last check of the test would see it.
    ASSERT_EQ(put_bytes(jb, 1, std::vector<pj_uint8_t>(20, 0xB2), 4), PJ_SUCCESS);
    ASSERT_EQ(put_bytes(jb, 0, std::vector<pj_uint8_t>(c.new_size, 0xC3), 4), PJ_SUCCESS);
    Got g = get(jb);
    EXPECT_EQ(g.size, c.size_after);
    // The new payload comes first and the old one directly behind it.
    std::vector<pj_uint8_t> want(c.new_size, 0xC3);
    if (c.size_after > c.new_size)
        want.insert(want.end(), c.old_size, 0xA1);
    EXPECT_EQ(g.bytes, want);
    Got next = get(jb);
    EXPECT_EQ(next.bytes, std::vector<pj_uint8_t>(20, 0xB2)) << "the next slot is untouched";
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufKeep, ::testing::ValuesIn(kKeeps),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- put retries end -------------------------------------------------------- */

struct RetryCase
{
    const char *name;
    pj_bool_t video;
    unsigned capacity;
    int disorder_max, max_playout;
    int far;        /* the frame put after 0..2 were played */
};

// Once 0 to 2 are played, frame 3 is due. Frame 24 is then 21 ahead and frame 30 is 27 ahead, both
// more than the 20 slots, so the buffer has to move its origin before it can store them.
const RetryCase kRetries[] = {
    /* An empty video list moves its origin only 35 ahead. */
    {"video_capacity_20", PJ_TRUE, 20, 0, 0, 30},
    /* Twice the disorder maximum, or the playout distance, past the
     * capacity: the emptied list would never move to the frame. */
    {"audio_disorder_past_capacity", PJ_FALSE, 20, 12, 0, 24},
    {"audio_playout_past_capacity", PJ_FALSE, 20, 0, 60, 30},
};

class JbufRetry : public JbufTest, public ::testing::WithParamInterface<RetryCase>
{
};

TEST_P(JbufRetry, FarFrameIsStoredAndPlayed)
{
    const RetryCase &c = GetParam();
    Config cfg;
    cfg.video = c.video;
    cfg.capacity = c.capacity;
    cfg.disorder_max = c.disorder_max;
    cfg.max_playout = c.max_playout;
    pjmedia_jbuf *jb = make(cfg);
    for (int s = 0; s < 3; ++s)
        ASSERT_EQ(put(jb, s), PJ_SUCCESS);
    // Empties the list, since the cases are about an origin that must move with no frame left to
    // hold it.
    for (int s = 0; s < 3; ++s)
        (void)get(jb);
    // The put has to come to an end as well as succeed: if moving the list never brought the frame
    // within reach, a retry would go round for good and the test would hang here.
    EXPECT_EQ(put(jb, c.far), PJ_SUCCESS);
    EXPECT_LE(pjmedia_jbuf_get_size(jb), c.capacity);
    bool played = false;
    // Gaps before the far frame come out one by one, so it may take several gets. A full buffer is
    // used up after capacity gets, and the bound allows one more.
    for (unsigned k = 0; k <= c.capacity && !played; ++k) {
        Got g = get(jb);
        played = g.type == PJMEDIA_JB_NORMAL_FRAME && g.seq == c.far;
    }
    EXPECT_TRUE(played);
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufRetry, ::testing::ValuesIn(kRetries),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- counters ------------------------------------------------------------------ */

TEST_F(JbufTest, DroppedFrameAfterResetDoesNotWrap)
{
    pjmedia_jbuf *jb = make();
    ASSERT_EQ(put(jb, 0), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_jbuf_reset(jb), PJ_SUCCESS);
    // The drop is reported when nothing is stored. Taking it off a size of 0 would give -1 or a
    // huge unsigned value, so the effective size must stop at 0.
    ASSERT_EQ(pjmedia_jbuf_note_dropped_frame(jb), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_jbuf_get_eff_size(jb), 0);
    ASSERT_EQ(put(jb, 1), PJ_SUCCESS);
    // The earlier drop must not be held against later frames either: one stored frame counts as
    // one. The running total below still remembers the drop.
    EXPECT_EQ(pjmedia_jbuf_get_eff_size(jb), 1);
    EXPECT_EQ(get(jb).type, PJMEDIA_JB_NORMAL_FRAME);
    EXPECT_EQ(state(jb).discard_total, 1u);
}

struct PtimeCase
{
    unsigned ptime;
    unsigned frames;
    pj_uint32_t puts;
};

// Puts are counted as playing time in units of 20 ms: 5 frames of 60 ms are 300 ms, so 15. For 10
// ms, 50 / 20 is 2.5 and the half is cut off, giving 2.
const PtimeCase kPtimes[] = {{10, 5, 2}, {20, 5, 5}, {40, 5, 10}, {60, 5, 15}};

class JbufPtime : public JbufTest, public ::testing::WithParamInterface<PtimeCase>
{
};

TEST_P(JbufPtime, CountersAreScaledTo20msFrames)
{
    Config c;
    c.ptime = GetParam().ptime;
    pjmedia_jbuf *jb = make(c);
    for (unsigned i = 0; i < GetParam().frames; ++i)
        ASSERT_EQ(put(jb, (int)i), PJ_SUCCESS);
    EXPECT_EQ(state(jb).puts, GetParam().puts);
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufPtime, ::testing::ValuesIn(kPtimes),
                         [](const auto &i) { return std::to_string(i.param.ptime) + "ms"; });

TEST_F(JbufTest, SummaryAndStateNeedABuffer)
{
    pjmedia_jb_state s;
    EXPECT_EQ(pjmedia_jbuf_get_state(nullptr, &s), PJ_EINVAL);
    pjmedia_jbuf *jb = make();
    EXPECT_EQ(pjmedia_jbuf_get_state(jb, nullptr), PJ_EINVAL);
    char text[640];
    ASSERT_EQ(pjmedia_jbuf_summary(jb, text, sizeof(text)), PJ_SUCCESS);
    // In this text frame_size is the frame's duration in milliseconds, not the slot size in bytes
    // that Config calls by the same name.
    EXPECT_NE(std::string(text).find("max_frames=50 frame_size=20 ms"), std::string::npos)
        << text;
    EXPECT_EQ(pjmedia_jbuf_log_delay(jb, pool(), ""), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("Logging to file failed because no directory given."));
    // Destroying the buffer writes the summary to the log, so the log is searched after this call
    // and jb is not touched again.
    EXPECT_EQ(pjmedia_jbuf_destroy(jb), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("JB summary (PJMedia):"));
}

/* --- NACK lists ------------------------------------------------------------------- */

TEST_F(JbufTest, VideoNackWritesAtMostTheRoomAndReportsTheTotal)
{
    Config c;
    c.video = PJ_TRUE;
    // Frame 121 must fit beside frame 0 for the gap between them to exist; with the default 50
    // slots it would push frame 0 out.
    c.capacity = 200;
    pjmedia_jbuf *jb = make(c);
    ASSERT_EQ(put(jb, 0), PJ_SUCCESS);
    ASSERT_EQ(put(jb, 121), PJ_SUCCESS);
    // Makes both frames 100 ms old: enough for the limit of 50 in the first call, too little for
    // the 500 in the second.
    clock_.ms += 100;
    // Four extra entries keep a fill value, to show that the list stops at the room.
    std::vector<pj_uint16_t> seqs(100 + 4, 0xBEEF);
    unsigned count = 100, total = 0;
    // count goes in as the room and comes out as the entries written, while total covers the whole
    // gap: frames 1 to 120 are missing, 100 are listed. Both puts carried RTP sequence 0, so the
    // video list is made of frame numbers.
    ASSERT_EQ(build_video_nack_seqs(jb, seqs.data(), &count, &total, 0, 50), PJ_SUCCESS);
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(total, 120u);
    EXPECT_EQ(seqs[0], 1);
    EXPECT_EQ(seqs[99], 100);
    EXPECT_EQ(seqs[100], 0xBEEF);
    /* A run whose successor is too young is taken back. */
    count = 100;
    ASSERT_EQ(build_video_nack_seqs(jb, seqs.data(), &count, &total, 0, 500), PJ_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(total, 0u);
}

struct NackCase
{
    const char *name;
    /* frame numbers put, each with RTP sequence 100 + frame / per_packet */
    std::vector<int> frames;
    // Frames carried by one packet. With 2, frames 0 and 1 travel in packet 100 and frames 4 and 5
    // in 102, so the two missing frames give a single entry, 101.
    int per_packet;
    unsigned room;
    std::vector<pj_uint16_t> want;
};

void PrintTo(const NackCase &c, std::ostream *os) { *os << c.name; }

// In the full array case packets 101 to 104 are missing and the room for 2 ends the list after
// 102. Frames 0 and 15 leave 14 packets open, which is taken as too far a jump and lists nothing
// even with room for 20. With {4, 5} no frame lies before the first one, so there is no gap to
// report.
const NackCase kNacks[] = {
    {"one_lost_packet", {0, 1, 3}, 1, 10, {102}},
    {"two_frames_per_packet", {0, 1, 4, 5}, 2, 10, {101}},
    {"gap_at_the_head_counts_back", {4, 5}, 1, 10, {}},
    {"full_array_stops", {0, 5}, 1, 2, {101, 102}},
    {"far_reorder_stops", {0, 15}, 1, 20, {}},
};

class JbufAudioNack : public JbufTest, public ::testing::WithParamInterface<NackCase>
{
};

TEST_P(JbufAudioNack, ListsThePacketsOfEachGap)
{
    const NackCase &c = GetParam();
    pjmedia_jbuf *jb = make();
    for (int f : c.frames)
        ASSERT_EQ(put(jb, f, 4, 10, (pj_uint32_t)(100 + f / c.per_packet)), PJ_SUCCESS);
    // Lets the frames grow older than the 50 ms asked for below; a gap whose next frame is younger
    // would not be listed yet.
    clock_.ms += 100;
    std::vector<pj_uint16_t> seqs(c.room + 1, 0);
    unsigned count = c.room;
    ASSERT_EQ(build_audio_nack_seqs(jb, seqs.data(), &count, 0, 50, PJ_FALSE), PJ_SUCCESS);
    // Entries past count were not written by the call and are left out of the comparison.
    EXPECT_EQ(std::vector<pj_uint16_t>(seqs.begin(), seqs.begin() + count), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufAudioNack, ::testing::ValuesIn(kNacks),
                         [](const auto &i) { return std::string(i.param.name); });

// Every frame is put with RTP sequence 0, so the list has to come from the timestamps. At 320
// units a frame, the step from 320 to 1280 is three frames, which leaves 2 and 3 missing.
TEST_F(JbufTest, NackByTimestampNumbersTheMissingFrames)
{
    pjmedia_jbuf *jb = make();
    for (int f : {0, 1, 4})
        ASSERT_EQ(put_bytes(jb, f, std::vector<pj_uint8_t>(10, 1), 4, 0, (pj_uint64_t)f * 320),
                  PJ_SUCCESS);
    clock_.ms += 100;
    pj_uint16_t seqs[8];
    unsigned count = 8;
    // A step of 0 would be a divisor of zero and is refused. The next call takes count as its room
    // without a refill, so this one must leave it usable.
    EXPECT_EQ(build_audio_nack_seqs_by_ts(jb, seqs, &count, 0, 50, PJ_FALSE, 0), PJ_EINVAL);
    ASSERT_EQ(build_audio_nack_seqs_by_ts(jb, seqs, &count, 0, 50, PJ_FALSE, 320), PJ_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(seqs[0], 2);
    EXPECT_EQ(seqs[1], 3);
    /* The walk resumes from where it stopped: nothing new. */
    count = 8;
    EXPECT_EQ(build_audio_nack_seqs_by_ts(jb, seqs, &count, 0, 50, PJ_FALSE, 320), PJ_SUCCESS);
    EXPECT_EQ(count, 0u);
}

/* --- a scripted network ------------------------------------------------------------ */

TEST_F(JbufTest, ScriptedNetworkPlaysEachFrameOnceInOrder)
{
    // Arrivals outrun the gets: ten ticks bring 12 packets and play 10 frames. By the last arrival
    // about 75 frames are waiting, which the default capacity of 50 could not hold.
    Config c;
    c.capacity = 100;
    pjmedia_jbuf *jb = make(c);
    const int kFrames = 400;
    /* Arrival order: bursts of 3 held back then released, swaps, some
     * duplicates and every 17th frame lost. */
    std::vector<int> order;
    for (int f = 0; f < kFrames; ++f) {
        if (f % 17 == 5)
            continue;
        order.push_back(f);
        // The copy follows straight behind its frame, so the first one is normally still stored
        // and the second is answered with PJ_EEXISTS, which the put loop accepts.
        if (f % 23 == 0)
            order.push_back(f);
    }
    // Starts at index 3, which leaves the very first frame in front, and exchanges neighbours at
    // every seventh place. The first exchange makes frame 3 arrive before frame 2.
    for (size_t i = 3; i + 1 < order.size(); i += 7)
        std::swap(order[i], order[i + 1]);
    std::vector<int> played, lost;
    size_t next = 0;
    int tick = 0;
    // Runs on after the last arrival until the buffer is drained, as the backlog would otherwise
    // be missing from both lists.
    while (next < order.size() || pjmedia_jbuf_get_size(jb) > 0) {
        /* Jitter: every 10th tick delivers nothing, the next one four. */
        int n = tick % 10 == 9 ? 0 : tick % 10 == 0 && tick ? 4 : 1;
        for (int k = 0; k < n && next < order.size(); ++k, ++next) {
            pj_status_t st = put(jb, order[next], 4, 10, (pj_uint32_t)order[next]);
            EXPECT_TRUE(st == PJ_SUCCESS || st == PJ_EEXISTS) << st;
        }
        // Four ticks of head start build a small reserve, so a swapped or held back frame is in
        // place before its turn and no get runs dry.
        if (tick >= 4) {
            Got g = get(jb);
            if (g.type == PJMEDIA_JB_NORMAL_FRAME)
                played.push_back(g.seq);
            else if (g.type == PJMEDIA_JB_MISSING_FRAME)
                lost.push_back(g.seq);
        }
        // The list itself is thrown away. Building it walks the stored frames, and mixing it in
        // checks that this does not disturb what is played.
        if (tick % 5 == 0 && pjmedia_jbuf_get_size(jb) > 0) {
            pj_uint16_t seqs[8];
            unsigned count = 8;
            (void)build_audio_nack_seqs(jb, seqs, &count, 0, 0, PJ_FALSE);
        }
        clock_.ms += 20;
        ++tick;
    }
    // Each lost frame has a later one behind it (396, the last, has 397), so each shows up as a
    // gap with its own number. A loss at the very end would leave no trace.
    std::vector<int> want_played, want_lost;
    for (int f = 0; f < kFrames; ++f)
        (f % 17 == 5 ? want_lost : want_played).push_back(f);
    EXPECT_EQ(played, want_played);
    EXPECT_EQ(lost, want_lost);
}

// Frames 3, 10, 17, 24, 31 and 38 are left out, so packets 503 to 538 in steps of 7 are expected.
// Frame 39 is stored behind the last gap, and the six entries fit in the room for 16, so nothing
// is cut.
TEST_F(JbufTest, LostFramesAreListedForNack)
{
    pjmedia_jbuf *jb = make();
    std::vector<pj_uint16_t> listed;
    for (int f = 0; f < 40; ++f) {
        if (f % 7 == 3)
            continue;
        ASSERT_EQ(put(jb, f, 4, 10, (pj_uint32_t)(500 + f)), PJ_SUCCESS);
    }
    clock_.ms += 100;
    pj_uint16_t seqs[16];
    unsigned count = 16;
    ASSERT_EQ(build_audio_nack_seqs(jb, seqs, &count, 0, 50, PJ_FALSE), PJ_SUCCESS);
    listed.assign(seqs, seqs + count);
    std::vector<pj_uint16_t> want;
    for (int f = 0; f < 40; ++f)
        if (f % 7 == 3)
            want.push_back((pj_uint16_t)(500 + f));
    EXPECT_EQ(listed, want);
}

/* --- real Opus packets ----------------------------------------------------------- */

struct OpusPackets
{
    /* 20-ms packets at 16 kHz, from silence or a voiced tone. */
    static std::vector<std::vector<pj_uint8_t>> make(int app, bool voiced, bool fec, int n)
    {
        // One encoder makes all n packets in a row, so a packet depends on those before it. Tests
        // take late ones, after the encoder has settled.
        int err = 0;
        OpusEncoder *enc = opus_encoder_create(16000, 1, app, &err);
        EXPECT_EQ(err, OPUS_OK);
        // Switching FEC on is not enough: the encoder spends bits on it when it expects loss and
        // the bitrate leaves room, hence the 30 percent and the 32000 bit/s.
        if (fec) {
            opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
            opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(30));
            opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
        }
        std::vector<std::vector<pj_uint8_t>> out;
        std::vector<opus_int16> pcm(320);
        for (int p = 0; p < n; ++p) {
            for (int i = 0; i < 320; ++i) {
                // Time runs on from packet to packet, so the tone has no jump at the borders.
                double t = (p * 320 + i) / 16000.0;
                // A 220 Hz tone whose loudness swings between 0.2 and 1.0 three times a second.
                // The peak of 8000 stays well inside 16 bits.
                pcm[i] = voiced ? (opus_int16)(8000 * std::sin(2 * M_PI * 220 * t) *
                                               (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)))
                                : 0;
            }
            std::vector<pj_uint8_t> b(400);
            int len = opus_encode(enc, pcm.data(), 320, b.data(), (opus_int32)b.size());
            EXPECT_GT(len, 0);
            // A negative length is an Opus error code; it gives an empty packet, not a huge size
            // after the cast.
            b.resize(len > 0 ? (size_t)len : 0);
            out.push_back(b);
        }
        opus_encoder_destroy(enc);
        return out;
    }
};

TEST_F(JbufTest, FecLookAheadFillsAMissingFrameFromTheNext)
{
    auto pk = OpusPackets::make(OPUS_APPLICATION_VOIP, true, true, 30);
    // Redundant data in a packet describes the packet before it, so the search starts at 1. Which
    // packets carry it is the encoder's choice, so the test looks for one and does not fix an
    // index.
    int with_fec = -1;
    for (int i = 1; i < 30 && with_fec < 0; ++i)
        if (ko_opus_packet_has_fec(pk[i].data(), pk[i].size()))
            with_fec = i;
    ASSERT_GE(with_fec, 0);
    const std::vector<pj_uint8_t> &fec = pk[(size_t)with_fec];
    Config c;
    // Matches the largest packet that OpusPackets::make can return, so no payload is cut on the
    // way in.
    c.frame_size = 400;
    c.fec = PJ_TRUE;
    pjmedia_jbuf *jb = make(c);
    ASSERT_EQ(put_bytes(jb, 0, pk[0]), PJ_SUCCESS);
    ASSERT_EQ(put_bytes(jb, 2, fec), PJ_SUCCESS);
    EXPECT_EQ(get(jb, 400).type, PJMEDIA_JB_NORMAL_FRAME);
    // Frame 1 was never put. The get hands out the packet of frame 2 with the FEC mark set, which
    // tells the decoder to rebuild the earlier frame from it.
    Got g = get(jb, 400);
    EXPECT_EQ(g.type, PJMEDIA_JB_NORMAL_FRAME);
    EXPECT_EQ(g.fec, 1u);
    EXPECT_EQ(g.bytes, fec);
    // Looking ahead must not use the packet up: the same frame comes again under its own number,
    // now without the mark, for normal decoding.
    Got n = get(jb, 400);
    EXPECT_EQ(n.type, PJMEDIA_JB_NORMAL_FRAME);
    EXPECT_EQ(n.seq, 2);
    EXPECT_EQ(n.fec, 0u);
    /* Without the look-ahead the gap stays a missing frame. */
    Config off = c;
    off.fec = PJ_FALSE;
    pjmedia_jbuf *jb2 = make(off);
    ASSERT_EQ(put_bytes(jb2, 0, pk[0]), PJ_SUCCESS);
    ASSERT_EQ(put_bytes(jb2, 2, fec), PJ_SUCCESS);
    (void)get(jb2, 400);
    EXPECT_EQ(get(jb2, 400).type, PJMEDIA_JB_MISSING_FRAME);
}

TEST_F(JbufTest, StretchPlaysASilentHeadTwiceAtMost)
{
    /* This encoder flags voice activity even on silence, so the silent
     * frame is one of its packets with the SILK activity bit cleared. */
    auto silent = OpusPackets::make(OPUS_APPLICATION_VOIP, false, false, 4);
    // Byte 0 describes the packet and the SILK data begins at byte 1, whose top bit is the
    // activity flag in these mono 20-ms packets.
    silent[3][1] &= 0x7F;
    pj_bool_t vad = PJ_TRUE;
    // Makes sure that the changed packet really reads as silent. vad starts as true, so a call
    // that left it unset would fail too.
    ASSERT_EQ(ko_opus_check_vad_flags(silent[3].data(), silent[3].size(), &vad), PJ_SUCCESS);
    ASSERT_FALSE(vad);
    auto voiced = OpusPackets::make(OPUS_APPLICATION_VOIP, true, false, 4);
    Config c;
    c.frame_size = 400;
    pjmedia_jbuf *jb = make(c);
    ASSERT_EQ(pjmedia_jbuf_set_stretch(jb, 2), PJ_EINVAL);
    ASSERT_EQ(pjmedia_jbuf_set_stretch(jb, 1), PJ_SUCCESS);
    ASSERT_EQ(put_bytes(jb, 0, silent[3]), PJ_SUCCESS);
    ASSERT_EQ(put_bytes(jb, 1, voiced[3]), PJ_SUCCESS);
    // The three gets run from left to right, as each declarator is finished before the next
    // begins. Two stored frames answer three gets.
    Got a = get(jb, 400), b = get(jb, 400), v = get(jb, 400);
    EXPECT_EQ(a.type, PJMEDIA_JB_NORMAL_FRAME);
    EXPECT_EQ(a.seq, 0);
    EXPECT_EQ(a.bytes, silent[3]);
    EXPECT_EQ(b.seq, 0) << "the second get consumes it";
    EXPECT_EQ(v.seq, 1) << "a voiced head is not stretched";
    EXPECT_EQ(v.bytes, voiced[3]);
    // One extra play is counted, for the silent frame alone.
    EXPECT_EQ(state(jb).stretch, 1u);
}

} // namespace

namespace {

/* --- adaptation ------------------------------------------------------------------ */

/* Alternating put and get at one instant until the buffer leaves its
 * initial state (ten switches of operation); the next frame number. */
int warm_up(JbufTest *t, pjmedia_jbuf *jb, const std::vector<pj_uint8_t> &pkt)
{
    // Five pairs give the ten switches. Each frame is taken out before the next goes in, so the
    // buffer is empty on return and no delay has been recorded. The caller must go on from the
    // number returned, 5, or it would leave a gap.
    int seq = 0;
    for (; seq < 5; ++seq) {
        EXPECT_EQ(t->put_bytes(jb, seq, pkt), PJ_SUCCESS);
        (void)t->get(jb, 400);
    }
    return seq;
}

} // namespace

TEST_F(JbufTest, DisorderWaitHoldsBackUntilTheElasticSizeIsPassed)
{
    Config c;
    c.disorder_max = 12;
    pjmedia_jbuf *jb = make(c);
    ASSERT_EQ(put(jb, 0), PJ_SUCCESS);
    EXPECT_EQ(get(jb).type, PJMEDIA_JB_NORMAL_FRAME);
    /* Empty: a wait, not an empty frame; then it holds while at most the
     * minimum elastic size (5) lies ahead. */
    EXPECT_EQ(get(jb).type, PJMEDIA_JB_MISSING_FRAME);
    ASSERT_EQ(put(jb, 2), PJ_SUCCESS);
    EXPECT_EQ(get(jb).type, PJMEDIA_JB_MISSING_FRAME);
    // Together with frame 2 this makes six frames waiting, one more than the elastic minimum of 5,
    // so the hold ends.
    for (int s = 3; s <= 7; ++s)
        ASSERT_EQ(put(jb, s), PJ_SUCCESS);
    Got g = get(jb);
    EXPECT_EQ(g.type, PJMEDIA_JB_MISSING_FRAME) << "frame 1 is lost now";
    EXPECT_EQ(g.seq, 1);
    EXPECT_EQ(get(jb).seq, 2);
    pjmedia_jb_state s = state(jb);
    // A wait and a real loss both come out as a missing frame; the counters tell them apart. The
    // two waits count as empty, and frame 1 alone counts as lost.
    EXPECT_EQ(s.lost, 1u);
    EXPECT_EQ(s.empty, 2u);
}

TEST_F(JbufTest, EffectiveLevelFallsOnlyAfterTwentyCalmCycles)
{
    pjmedia_jbuf *jb = make();
    std::vector<pj_uint8_t> pkt(10, 1);
    int seq = warm_up(this, jb, pkt);
    // All 11 puts come before the first get, so the level at the switch is 11. That is the peak
    // from which the effective level has to come down.
    for (int k = 0; k < 11; ++k)
        ASSERT_EQ(put_bytes(jb, seq++, pkt), PJ_SUCCESS);
    for (int k = 0; k < 11; ++k)
        (void)get(jb);
    EXPECT_EQ(state(jb).eff_level, 11);
    /* Each calm cycle's level is 1, below the effective level. */
    for (int k = 0; k < 20; ++k) {
        ASSERT_EQ(put_bytes(jb, seq++, pkt), PJ_SUCCESS);
        (void)get(jb);
    }
    EXPECT_EQ(state(jb).eff_level, 11);
    // The twenty-first pair is the first to bring the level down, from 11 to 10 and not straight
    // to the calm level of 1.
    ASSERT_EQ(put_bytes(jb, seq++, pkt), PJ_SUCCESS);
    (void)get(jb);
    /* The maximum level still holds the burst: the fall is one frame. */
    EXPECT_EQ(state(jb).eff_level, 10);
}

struct TargetCase
{
    const char *name;
    unsigned ptime, capacity;
    pj_uint64_t stall_ms;   /* between a put and the next get */
    int level_target;
};

void PrintTo(const TargetCase &c, std::ostream *os) { *os << c.name; }

// A stall counts in frames: 200 / 20 and 600 / 60 are both 10 and give the same target of 12, two
// above the delay. A stall of 400 / 20 = 20 would give 22 that way, but 80 % of 25 slots is 20 and
// holds one part back, leaving 21.
const TargetCase kTargets[] = {
    {"no_stall", 20, 50, 0, 2},
    {"stall_of_10_frames", 20, 50, 200, 12},
    /* 40 frames in a histogram of 25 bins count as no delay. */
    {"stall_past_the_bins", 20, 25, 800, 2},
    /* The target of a kind is at most 80 % of the capacity. */
    {"stall_of_20_of_25", 20, 25, 400, 21},
    {"ptime_60", 60, 50, 600, 12},
};

class JbufTarget : public JbufTest, public ::testing::WithParamInterface<TargetCase>
{
};

TEST_P(JbufTarget, GetHistogramSetsTheLevelTarget)
{
    const TargetCase &c = GetParam();
    Config cfg;
    cfg.ptime = c.ptime;
    cfg.capacity = c.capacity;
    cfg.discard = PJMEDIA_JB_DISCARD_HISTOGRAM;
    pjmedia_jbuf *jb = make(cfg);
    std::vector<pj_uint8_t> pkt(10, 1);
    int seq = warm_up(this, jb, pkt);
    ASSERT_EQ(put_bytes(jb, seq, pkt), PJ_SUCCESS);
    // The clock moves between the put and the get, so the delay falls to the get side; everything
    // before it happened at one instant.
    clock_.ms += c.stall_ms;
    (void)get(jb);
    EXPECT_EQ(state(jb).level_target, c.level_target);
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufTarget, ::testing::ValuesIn(kTargets),
                         [](const auto &i) { return std::string(i.param.name); });

enum class Pkt { kSilent, kVoiced, kCelt };

struct DropCase
{
    const char *name;
    Pkt pkt;
    pj_bool_t celt_support, discard_speech;
    pj_uint32_t discard_total;  /* after a backlog of 20 and one 200-ms step */
    int head_type;              /* the first get after it */
};

void PrintTo(const DropCase &c, std::ostream *os) { *os << c.name; }

// With the 200-ms spacing, the 20 frames that come at one instant allow one drop and the frame
// after the clock step a second, hence 2. Without it, 18 of the 21 frames go.
const DropCase kDrops[] = {
    {"silent_frames_go", Pkt::kSilent, PJ_FALSE, PJ_FALSE, 2, PJMEDIA_JB_NORMAL_FRAME},
    {"speech_stays", Pkt::kVoiced, PJ_FALSE, PJ_FALSE, 0, PJMEDIA_JB_NORMAL_FRAME},
    /* Speech goes without the 200-ms spacing: the backlog shrinks to the
     * target as it comes. */
    {"speech_goes_when_allowed", Pkt::kVoiced, PJ_FALSE, PJ_TRUE, 18, PJMEDIA_JB_NORMAL_FRAME},
    {"celt_unsupported_goes", Pkt::kCelt, PJ_FALSE, PJ_FALSE, 2, PJMEDIA_JB_NORMAL_FRAME},
    /* A supported CELT frame is marked for the decoder, not dropped. */
    {"celt_supported_is_marked", Pkt::kCelt, PJ_TRUE, PJ_FALSE, 0, PJMEDIA_JB_CELT_FRAME},
};

class JbufDrop : public JbufTest, public ::testing::WithParamInterface<DropCase>
{
};

TEST_P(JbufDrop, HistogramDiscardPicksDroppableFrames)
{
    const DropCase &c = GetParam();
    auto voiced = OpusPackets::make(OPUS_APPLICATION_VOIP, true, false, 8);
    // The silent packet is the voiced one with a single bit changed, so the cases differ in the
    // activity flag and not in size or mode.
    std::vector<pj_uint8_t> silent = voiced[7];
    silent[1] &= 0x7F;  /* the SILK voice-activity bit */
    auto celt = OpusPackets::make(OPUS_APPLICATION_RESTRICTED_LOWDELAY, true, false, 8);
    // The top bit of the first byte is set for CELT-only packets. The check guards against an
    // encoder that chose another mode, which would make the CELT cases meaningless.
    ASSERT_NE(celt[7][0] & 0x80, 0) << "a CELT-only packet";
    const std::vector<pj_uint8_t> &pkt =
        c.pkt == Pkt::kSilent ? silent : c.pkt == Pkt::kVoiced ? voiced[7] : celt[7];
    Config cfg;
    cfg.frame_size = 400;
    cfg.discard = PJMEDIA_JB_DISCARD_HISTOGRAM;
    cfg.celt = c.celt_support;
    pjmedia_jbuf *jb = make(cfg);
    ASSERT_EQ(pjmedia_jbuf_set_discard_speech(jb, c.discard_speech), PJ_SUCCESS);
    /* The warm-up's frames are voiced: nothing droppable before the backlog. */
    int seq = warm_up(this, jb, voiced[6]);
    /* One more pair gives the histograms their first samples: no delay. */
    ASSERT_EQ(put_bytes(jb, seq++, voiced[6]), PJ_SUCCESS);
    (void)get(jb, 400);
    // Taken after the warm-up, so the difference below covers the backlog alone.
    const pj_uint32_t before = state(jb).discard_total;
    for (int k = 0; k < 20; ++k)
        ASSERT_EQ(put_bytes(jb, seq++, pkt), PJ_SUCCESS);
    clock_.ms += 200;
    // Discarding is done while a frame is put: the total is read before any further get.
    ASSERT_EQ(put_bytes(jb, seq++, pkt), PJ_SUCCESS);
    EXPECT_EQ(state(jb).discard_total - before, c.discard_total);
    EXPECT_EQ(get(jb, 400).type, c.head_type);
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufDrop, ::testing::ValuesIn(kDrops),
                         [](const auto &i) { return std::string(i.param.name); });

/* Frames the stream dropped before any CELT frame came must not leave
 * the pending CELT count below zero: the normal frames after a CELT one
 * still play as CELT. */
TEST_F(JbufTest, CeltPendingDoesNotWrapBelowZero)
{
    auto voiced = OpusPackets::make(OPUS_APPLICATION_VOIP, true, false, 8);
    auto celt = OpusPackets::make(OPUS_APPLICATION_RESTRICTED_LOWDELAY, true, false, 8);
    Config cfg;
    cfg.frame_size = 400;
    cfg.discard = PJMEDIA_JB_DISCARD_HISTOGRAM;
    cfg.celt = PJ_TRUE;
    pjmedia_jbuf *jb = make(cfg);
    // These drops arrive while no CELT frame is pending, so there is nothing to take them from and
    // the count must stay at 0.
    ASSERT_EQ(pjmedia_jbuf_note_dropped_frame(jb), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_jbuf_note_dropped_frame(jb), PJ_SUCCESS);
    clock_.ms += 300;   /* past the discard spacing the drops started */
    int seq = warm_up(this, jb, voiced[6]);
    ASSERT_EQ(put_bytes(jb, seq++, voiced[6]), PJ_SUCCESS);
    (void)get(jb, 400);
    ASSERT_EQ(put_bytes(jb, seq++, celt[7]), PJ_SUCCESS);
    // The frames behind the CELT one push the level above the target, which is what gets it
    // marked. They are voiced SILK packets, so the second CELT type below can come just from the
    // pending count.
    for (int k = 0; k < 5; ++k)
        ASSERT_EQ(put_bytes(jb, seq++, voiced[7]), PJ_SUCCESS);
    EXPECT_EQ(get(jb, 400).type, PJMEDIA_JB_CELT_FRAME);
    EXPECT_EQ(get(jb, 400).type, PJMEDIA_JB_CELT_FRAME) << "pending after the CELT frame";
}

/* A CELT frame marked by the discard counts as discarded until it leaves:
 * removing it with the frames around it must not leave the effective size
 * below the real one (it went to -1 on an emptied buffer). */
TEST_F(JbufTest, RemovedCeltFrameLeavesTheDiscardedCount)
{
    auto voiced = OpusPackets::make(OPUS_APPLICATION_VOIP, true, false, 8);
    auto celt = OpusPackets::make(OPUS_APPLICATION_RESTRICTED_LOWDELAY, true, false, 8);
    Config cfg;
    cfg.frame_size = 400;
    cfg.discard = PJMEDIA_JB_DISCARD_HISTOGRAM;
    cfg.celt = PJ_TRUE;
    pjmedia_jbuf *jb = make(cfg);
    int seq = warm_up(this, jb, voiced[6]);
    ASSERT_EQ(put_bytes(jb, seq++, voiced[6]), PJ_SUCCESS);
    (void)get(jb, 400);
    for (int k = 0; k < 20; ++k)
        ASSERT_EQ(put_bytes(jb, seq++, celt[7]), PJ_SUCCESS);
    clock_.ms += 200;
    ASSERT_EQ(put_bytes(jb, seq++, celt[7]), PJ_SUCCESS);
    const int size = pjmedia_jbuf_get_size(jb);
    // Without a marked frame the rest would prove nothing, so the test stops here if the two sizes
    // are equal.
    ASSERT_LT(pjmedia_jbuf_get_eff_size(jb), size) << "frames marked CELT";
    // Takes out marked and unmarked frames in one call, so each marked one has to leave the
    // discarded count as it goes. Both sizes then meet at 0.
    EXPECT_EQ(pjmedia_jbuf_remove_frame(jb, (unsigned)size), (unsigned)size);
    EXPECT_EQ(pjmedia_jbuf_get_size(jb), 0);
    EXPECT_EQ(pjmedia_jbuf_get_eff_size(jb), 0);
}
