/*
 * Tests the controller that an encoder and a decoder of one codec type share to decide which kind
 * of frame to encode next. Registration hands out one controller per type and keeps it until the
 * last registrant leaves. While it lives, encoded frames, requests and interval settings drive its
 * state, and two separate records, one per direction, hold the reference frames and whether they
 * are usable. EscTest tracks the registrations so that they are given back after each test. The
 * larger groups of cases are tables run by parameterised tests, and a final test makes the calls
 * with no controller at all.
 */
#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/video/vid_encode_session_controller.h>

#include <pjmedia-videodev/errno.h>
#include <pjmedia/format.h>

#include <pj/errno.h>
#include <pj/os.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef pjmedia_vid_encode_session_controller esc;

constexpr pjmedia_dir kEnc = PJMEDIA_DIR_ENCODING;
constexpr pjmedia_dir kDec = PJMEDIA_DIR_DECODING;
constexpr pjmedia_dir kBoth = PJMEDIA_DIR_ENCODING_DECODING;

/* Registers its codec contexts and takes back what a test left. */
class EscTest : public ko_test::EngineTest
{
protected:
    // Gives back registrations before the base fixture goes down, because the controllers were
    // created with cp_.factory, which belongs to it.
    void TearDown() override
    {
        for (auto &r : regs_) {
            // Entries already released through unreg() have a null ctl, since deregistration
            // clears the pointer it is given. They are skipped, so nothing is released twice.
            if (r.ctl) {
                EXPECT_EQ(pjmedia_vid_encode_session_controller_deregister(r.dir, r.ctx, &r.ctl),
                          PJ_SUCCESS);
            }
        }
        regs_.clear();
        ko_test::EngineTest::TearDown();
    }

    // Registers and, on success, records the registration so that unreg() or TearDown() can
    // release it. A test that calls the register function directly has to deregister by itself.
    pj_status_t reg(pj_uint32_t fmt, pjmedia_dir dir, void *ctx, esc **out, unsigned fps = 30,
                    float interval = 4.0f, pj_bool_t refs = PJ_TRUE)
    {
        // A non-null marker that must never be used as a pointer. It lets tests see that a refused
        // registration sets the output to null instead of leaving it alone.
        esc *ctl = reinterpret_cast<esc *>(0x1);
        pj_status_t st = pjmedia_vid_encode_session_controller_register(
            fmt, dir, ctx, fps, interval, refs, &ctl, &cp_.factory);
        if (st == PJ_SUCCESS)
            regs_.push_back({dir, ctx, ctl});
        // Handed out after a refusal too, so the caller can check that it is null.
        if (out)
            *out = ctl;
        return st;
    }

    /* The controller of the encoder ctx_enc_ of VP8. */
    esc *vp8(unsigned fps = 30, float interval = 4.0f, pj_bool_t refs = PJ_TRUE)
    {
        // A failed registration is reported without stopping the test, so callers check the
        // returned pointer before using it.
        esc *ctl = nullptr;
        EXPECT_EQ(reg(PJMEDIA_FORMAT_VP8, kEnc, &ctx_enc_, &ctl, fps, interval, refs),
                  PJ_SUCCESS);
        return ctl;
    }

    /* Deregisters what reg() recorded for ctx. */
    pj_status_t unreg(void *ctx, pjmedia_dir dir)
    {
        // The loop takes entries by reference, so the null written by the deregistration lands in
        // regs_ and TearDown() will not release the entry again.
        for (auto &r : regs_)
            if (r.ctx == ctx && r.dir == dir && r.ctl)
                return pjmedia_vid_encode_session_controller_deregister(dir, ctx, &r.ctl);
        // Reached when nothing live is recorded for this context and direction, which also catches
        // a second unreg() of the same registrant.
        return PJ_ENOTFOUND;
    }

    // One successful registration. The same ctl value can appear in several entries, as an encoder
    // and a decoder of one type share a controller.
    struct registration
    {
        pjmedia_dir dir;
        void *ctx;
        esc *ctl;
    };
    std::vector<registration> regs_;
    // Only the addresses count: they identify the registrants, and the values are never read.
    int ctx_enc_ = 0, ctx_dec_ = 0, ctx_other_ = 0;
};

/* ---- the registry ---- */

TEST_F(EscTest, EncoderAndDecoderOfATypeShareItsFirstRegistrantsController)
{
    esc *enc = nullptr, *dec = nullptr, *h264 = nullptr;
    ASSERT_EQ(reg(PJMEDIA_FORMAT_VP8, kEnc, &ctx_enc_, &enc, 30, 4.0f), PJ_SUCCESS);
    /* The decoder's rate and interval do not change the controller. */
    ASSERT_EQ(reg(PJMEDIA_FORMAT_VP8, kDec, &ctx_dec_, &dec, 5, 0.0f), PJ_SUCCESS);
    ASSERT_EQ(reg(PJMEDIA_FORMAT_H264, kBoth, &ctx_other_, &h264), PJ_SUCCESS);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc, dec);
    EXPECT_NE(enc, h264);
    // 9 is none of the states expected in these tests, so a query that leaves the output untouched
    // cannot pass by chance.
    unsigned state = 9;
    // The refresh output is optional; null is accepted here.
    ASSERT_EQ(pjmedia_vid_encode_session_controller_get_state(dec, &state, nullptr), PJ_SUCCESS);
    // Had the decoder's interval of 0 been applied, the next frame would be a key frame, as the
    // script interval_0_makes_every_frame_key shows.
    EXPECT_EQ(state, PJMEDIA_VID_ESC_STATE_INTER) << "interval 0 of the decoder was taken";

    /* The controller lives while one of its registrants does. */
    EXPECT_EQ(unreg(&ctx_enc_, kEnc), PJ_SUCCESS);
    EXPECT_FALSE(log_.contains("Destroyed encode session controller"));
    // The encoder is gone, yet the controller still answers through the decoder's pointer, because
    // that registration keeps it alive.
    EXPECT_EQ(pjmedia_vid_encode_session_controller_frame_encoded(dec), PJ_SUCCESS);
    EXPECT_EQ(unreg(&ctx_dec_, kDec), PJ_SUCCESS);
    // Exactly one message: the controller goes with its last registrant, not once for each of
    // them.
    EXPECT_EQ(log_.count("Destroyed encode session controller"), 1u);
}

// One attempt to register while two slots are already taken, and the status it must give.
struct RegisterCase
{
    const char *name;
    pj_uint32_t fmt;
    pjmedia_dir dir;
    // False passes a null context, which is refused because a registrant is identified by its
    // context.
    bool with_ctx;
    pj_status_t status;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct, so it has to stay in the namespace of its type.
void PrintTo(const RegisterCase &c, std::ostream *os)
{
    *os << c.name;
}

/* Each runs with ctx_enc_ registered as VP8 encoder and ctx_dec_ as H.265
 * decoder. */
const RegisterCase kRegisterCases[] = {
    {"second_encoder", PJMEDIA_FORMAT_VP8, kEnc, true, PJ_EEXISTS},
    {"second_decoder", PJMEDIA_FORMAT_H265, kDec, true, PJ_EEXISTS},
    {"both_with_decoder_taken", PJMEDIA_FORMAT_H265, kBoth, true, PJ_EEXISTS},
    {"both_with_encoder_taken", PJMEDIA_FORMAT_VP8, kBoth, true, PJ_EEXISTS},
    {"other_format", PJMEDIA_FORMAT_I420, kEnc, true, PJ_EINVAL},
    {"no_direction", PJMEDIA_FORMAT_VP9, PJMEDIA_DIR_NONE, true, PJ_EINVAL},
    {"no_context", PJMEDIA_FORMAT_VP9, kEnc, false, PJ_EINVAL},
    {"free_direction", PJMEDIA_FORMAT_VP8, kDec, true, PJ_SUCCESS},
    {"other_type", PJMEDIA_FORMAT_VP9, kBoth, true, PJ_SUCCESS},
};

class EscRegister : public EscTest, public ::testing::WithParamInterface<RegisterCase>
{};

TEST_P(EscRegister, RefusesWithoutRegisteringAnything)
{
    const RegisterCase &c = GetParam();
    // Null at the start proves nothing for got; the marker inside reg() is what makes the null
    // check after a refusal meaningful.
    esc *vp8_ctl = nullptr, *h265_ctl = nullptr, *got = nullptr;
    ASSERT_EQ(reg(PJMEDIA_FORMAT_VP8, kEnc, &ctx_enc_, &vp8_ctl), PJ_SUCCESS);
    ASSERT_EQ(reg(PJMEDIA_FORMAT_H265, kDec, &ctx_dec_, &h265_ctl), PJ_SUCCESS);
    EXPECT_EQ(reg(c.fmt, c.dir, c.with_ctx ? &ctx_other_ : nullptr, &got), c.status);
    if (c.status != PJ_SUCCESS) {
        EXPECT_EQ(got, nullptr);
        /* A refused "both" took neither direction: the free one is still
         * free for a later registrant. */
        pjmedia_dir free_dir = c.fmt == PJMEDIA_FORMAT_VP8 ? kDec : kEnc;
        // For VP8 the encoder slot is the taken one, so the decoder slot is tried; for H.265 it is
        // the other way round. A refusal that had claimed the free slot before noticing the taken
        // one would answer PJ_EEXISTS here.
        if (c.dir == kBoth) {
            EXPECT_EQ(reg(c.fmt, free_dir, &ctx_other_, nullptr), PJ_SUCCESS);
        }
    } else {
        // The VP8 decoder must get the controller that the VP8 encoder already has, while VP9 must
        // get one of its own.
        EXPECT_EQ(got == vp8_ctl, c.fmt == PJMEDIA_FORMAT_VP8);
    }
}

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, EscRegister, ::testing::ValuesIn(kRegisterCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(EscTest, DeregistrationClearsOnlyTheEntriesThatHoldTheContext)
{
    // Works on copies of this pointer, because each deregistration clears the one it is given
    // while the recorded one in regs_ is needed later.
    esc *ctl = vp8();
    ASSERT_NE(ctl, nullptr);
    /* Another context, or the other direction, leaves the encoder there. */
    esc *copy = ctl;
    // A context that holds no slot is no error: the caller's pointer is cleared, and the registry
    // stays as it was.
    EXPECT_EQ(pjmedia_vid_encode_session_controller_deregister(kEnc, &ctx_other_, &copy),
              PJ_SUCCESS);
    EXPECT_EQ(copy, nullptr);
    copy = ctl;
    EXPECT_EQ(pjmedia_vid_encode_session_controller_deregister(kDec, &ctx_enc_, &copy),
              PJ_SUCCESS);
    EXPECT_FALSE(log_.contains("Destroyed encode session controller"));
    // PJ_EEXISTS shows that the encoder slot is still held after both deregistrations that did not
    // match it.
    EXPECT_EQ(reg(PJMEDIA_FORMAT_VP8, kEnc, &ctx_other_, nullptr), PJ_EEXISTS);

    /* NULL does nothing. */
    esc *none = nullptr;
    EXPECT_EQ(pjmedia_vid_encode_session_controller_deregister(kEnc, &ctx_enc_, &none),
              PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_deregister(kEnc, &ctx_enc_, nullptr),
              PJ_SUCCESS);
    EXPECT_EQ(unreg(&ctx_enc_, kEnc), PJ_SUCCESS);
    // Once released, the same context may register again, here for a different codec type.
    EXPECT_EQ(reg(PJMEDIA_FORMAT_H264, kEnc, &ctx_enc_, nullptr), PJ_SUCCESS);
}

TEST_F(EscTest, AFailedPoolLeavesTheRegistryUsable)
{
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    // Registers without reg(), since the pools must come from the failing factory and each round
    // has to leave the slot free for the next.
    do {
        esc *ctl = reinterpret_cast<esc *>(0x1);
        pj_status_t st = pjmedia_vid_encode_session_controller_register(
            PJMEDIA_FORMAT_VP8, kEnc, &ctx_enc_, 30, 4.0f, PJ_TRUE, &ctl, &f.base);
        if (st != PJ_SUCCESS) {
            EXPECT_EQ(st, PJ_ENOMEM);
            EXPECT_EQ(ctl, nullptr);
            EXPECT_EQ(f.live, 0u) << "a failed creation keeps no pool";
            // In a do-while loop this jumps to the condition, so ko_fail_pool_next_run() is still
            // called after a failed round.
            continue;
        }
        ASSERT_NE(ctl, nullptr);
        EXPECT_EQ(pjmedia_vid_encode_session_controller_deregister(kEnc, &ctx_enc_, &ctl),
                  PJ_SUCCESS);
        // The only registrant has left, so no pool may remain, neither the controller's nor one
        // kept by the registry.
        EXPECT_EQ(f.live, 0u);
    } while (ko_fail_pool_next_run(&f));
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

/* Every codec type's encoder and decoder on its own thread, registering and
 * deregistering at once: the registry comes and goes under them. */
TEST_F(EscTest, ThreadsRegisterAndDeregisterAtOnce)
{
    constexpr int kRounds = 300;
    const pj_uint32_t fmts[] = {PJMEDIA_FORMAT_H264, PJMEDIA_FORMAT_H265, PJMEDIA_FORMAT_VP8,
                                PJMEDIA_FORMAT_VP9};
    // Threads only count failures, and the main thread checks the total after joining them. The
    // count is atomic because eight threads may raise it at once.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // One address per thread, so no two threads register with the same context.
    static int ctxs[8];
    pj_pool_factory *pf = &cp_.factory;
    /* Thousands of debug lines would only slow the threads down. */
    pj_log_set_level(3);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while earlier threads are already
        // running; the rest is shared by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, t] {
            // PJLIB wants a foreign thread registered before it calls in, and the descriptor must
            // live as long as the thread does. Here it stays on the thread's own stack until the
            // last round is done.
            pj_thread_desc desc = {};
            pj_thread_t *th = nullptr;
            (void)pj_thread_register("esc", desc, &th);
            // Each thread owns one slot: t = 5 gives fmts[2], VP8, as decoder, while t = 4 takes
            // the encoder of the same type. So PJ_EEXISTS can never be a legitimate answer.
            pjmedia_dir dir = t % 2 ? kDec : kEnc;
            for (int i = 0; i < kRounds; ++i) {
                esc *ctl = nullptr;
                // The order matters: || stops at the first failure, so ctl is used only after a
                // successful registration.
                if (pjmedia_vid_encode_session_controller_register(
                        fmts[t / 2], dir, &ctxs[t], 30, 4.0f, PJ_TRUE, &ctl, pf) != PJ_SUCCESS ||
                    pjmedia_vid_encode_session_controller_frame_encoded(ctl) != PJ_SUCCESS ||
                    pjmedia_vid_encode_session_controller_deregister(dir, &ctxs[t], &ctl) !=
                        PJ_SUCCESS)
                    ++failures;
            }
        });
    }
    // Joining comes before the check of failures and before the locals captured by reference go
    // out of scope.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    /* Nothing is left: the VP8 encoder slot is free again. */
    EXPECT_NE(vp8(), nullptr);
}

/* ---- frame kinds, frame by frame ---- */

/* A script of space-separated steps, run in order:
 *   e<n>  n frames encoded (e alone: one)
 *   s<k>  the state query gives k          g<0|1> the refresh request
 *   K     key-frame request                R      recovery request
 *   G     golden and alt-ref refresh request
 *   A     an encoding reference, acknowledged by the peer
 *   f<n>  frame rate n    i<v> key-frame interval v    r<n> reference interval n */
struct StateCase
{
    const char *name;
    // Passed to registration as it stands, so a case may start with 0, which the frames_encoded
    // count then treats as 1.
    unsigned fps;
    // In seconds here, so 4.0 at 30 fps is 120 frames. The i step may also give a negative value,
    // which counts frames.
    float interval;
    const char *script;
};

void PrintTo(const StateCase &c, std::ostream *os)
{
    *os << c.name;
}

// A key frame is itself the first frame of the next interval. In the first case 120 frames make a
// key frame due, its own encoding counts as 1, 118 more give 119 and still state 0, and one more
// reaches 120 and state 1. The long intervals of 10 and 100 seconds keep key frames out of the way
// of cases about references.
const StateCase kStateCases[] = {
    {"key_after_120_frames_at_30_fps_4_s", 30, 4.0f, "s0 e119 s0 e s1 e s0 e118 s0 e s1"},
    {"recovery_then_key_is_key", 30, 4.0f, "R s2 K s1 e s0"},
    {"key_then_recovery_is_key", 30, 4.0f, "K R s1 e s0"},
    {"recovery_is_cleared_by_its_frame", 30, 4.0f, "e10 R s2 e s0 e118 s0 e s1"},
    {"frame_count_interval_follows_the_rate", 30, 4.0f, "i-60 e59 s0 e s1 e f15 e58 s0 e s1"},
    {"seconds_interval_keeps_its_seconds", 30, 4.0f, "i2 e f15 e28 s0 e s1"},
    {"interval_0_makes_every_frame_key", 30, 4.0f, "i0 s1 e s1 e s1"},
    {"reference_refresh_every_interval", 30, 10.0f, "r1 e29 s0 e s3 e s0 e28 s0 e s3"},
    {"key_frame_restarts_the_reference_count", 30, 10.0f, "r1 e20 K e s0 e28 s0 e s3"},
    {"acked_recovery_keeps_the_reference_count", 30, 10.0f, "r1 A e20 R s2 e e8 s0 e s3"},
    {"unacked_recovery_restarts_it", 30, 10.0f, "r1 e20 R s2 e e9 s0 e19 s0 e s3"},
    {"key_frame_wins_over_refresh", 30, 1.0f, "r1 e29 s0 e s1"},
    {"refresh_request_until_next_frame", 30, 4.0f, "g0 G g1 s0 e g0 s0"},
    {"no_reference_interval_no_refresh", 30, 100.0f, "e1000 s0"},
    /* Below 1 fps counts as 1, else every frame would be a key frame. */
    {"rate_0_counts_as_1", 0, 4.0f, "s0 e3 s0 e s1 e s0"},
};

// Runs each script against a fresh VP8 encoder's controller, so no count or request carries over
// from one case to the next.
class EscState : public EscTest, public ::testing::WithParamInterface<StateCase>
{};

TEST_P(EscState, FollowsTheScript)
{
    const StateCase &c = GetParam();
    esc *ctl = vp8(c.fps, c.interval);
    ASSERT_NE(ctl, nullptr);
    std::istringstream in(c.script);
    std::string step;
    // Only for the trace: it counts frames over the whole script and is not reset by key frames as
    // the controller's own count is.
    int frames = 0;
    while (in >> step) {
        SCOPED_TRACE("step " + step + " after " + std::to_string(frames) + " frames");
        char op = step[0];
        // The number follows the letter directly: e119 gives 119, i-60 gives -60, and a bare e
        // gives 1.
        long arg = step.size() > 1 ? std::strtol(step.c_str() + 1, nullptr, 10) : 1;
        unsigned state = 9;
        pj_bool_t refresh = 9;
        switch (op) {
        case 'e':
            // Reporting a frame as encoded is what moves the counts on and uses up the pending
            // requests; the queries change nothing, so s and g can be repeated.
            for (long i = 0; i < arg; ++i, ++frames)
                ASSERT_EQ(pjmedia_vid_encode_session_controller_frame_encoded(ctl), PJ_SUCCESS);
            break;
        case 's':
        case 'g':
            ASSERT_EQ(pjmedia_vid_encode_session_controller_get_state(ctl, &state, &refresh),
                      PJ_SUCCESS);
            // Both outputs come from one query, but only the one named by the step is compared.
            EXPECT_EQ(op == 's' ? (long)state : (long)refresh, arg);
            break;
        case 'K':
        case 'R':
            // A key request outranks a recovery request in whichever order they come: both R K and
            // K R lead to state 1. A recovery request alone gives state 2 and its frame restarts
            // the key-frame interval.
            ASSERT_EQ(pjmedia_vid_encode_session_controller_request_keyframe(
                          ctl, op == 'K' ? PJMEDIA_VID_ESC_REASON_KEY
                                         : PJMEDIA_VID_ESC_REASON_RECOVERY),
                      PJ_SUCCESS);
            break;
        case 'G':
            ASSERT_EQ(pjmedia_vid_encode_session_controller_request_golden_altref(ctl),
                      PJ_SUCCESS);
            break;
        case 'A': {
            // Sets the reference without a frame, as only its acknowledgement matters to the
            // scripts.
            ASSERT_EQ(pjmedia_vid_encode_session_controller_set_encoding_reference(
                          ctl, PJ_FALSE, nullptr),
                      PJ_SUCCESS);
            pj_uint8_t index = 0;
            // The index is asked for rather than assumed, so the acknowledgement matches the
            // newest reference. With one acknowledged, a recovery frame leaves the reference count
            // running: 20 + 1 + 8 frames give 29, and the next one makes the refresh due.
            ASSERT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kEnc,
                                                                                &index),
                      PJ_SUCCESS);
            ASSERT_EQ(pjmedia_vid_encode_session_controller_ack_reference(ctl, kEnc, index),
                      PJ_SUCCESS);
            break;
        }
        case 'f':
            // An interval in seconds is converted anew: 2 s at 15 fps is 30 frames, so after 1 +
            // 28 frames there is still one to go.
            ASSERT_EQ(pjmedia_vid_encode_session_controller_update_fps(ctl, (unsigned)arg),
                      PJ_SUCCESS);
            break;
        case 'i':
            // Signed on purpose: -60 means 60 frames, which stays 60 when the rate changes, while
            // a positive value means seconds.
            ASSERT_EQ(pjmedia_vid_encode_session_controller_update_keyframe_interval(
                          ctl, (pj_int32_t)arg),
                      PJ_SUCCESS);
            break;
        case 'r':
            // In seconds: r1 at 30 fps makes state 3 due after 30 frames. If a key frame falls due
            // at the same frame, state 1 is given instead.
            ASSERT_EQ(pjmedia_vid_encode_session_controller_set_reference_interval(
                          ctl, (unsigned)arg),
                      PJ_SUCCESS);
            break;
        default:
            // A mistyped letter fails the case at once instead of being skipped.
            FAIL() << "unknown step";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EscState, ::testing::ValuesIn(kStateCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(EscTest, IntervalUpdatesLogWhatChanged)
{
    // Starts at 30 fps and 4 s, the values that the log texts below are computed from.
    esc *ctl = vp8(30, 4.0f);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_update_fps(ctl, 0), PJ_EINVAL);
    // Setting the rate it already has succeeds without a log line.
    EXPECT_EQ(pjmedia_vid_encode_session_controller_update_fps(ctl, 30), PJ_SUCCESS);
    EXPECT_FALSE(log_.contains("Updated FPS"));
    // 60 frames at 30 fps are 2 s, hence 4 to 2 seconds in the message.
    ASSERT_EQ(pjmedia_vid_encode_session_controller_update_keyframe_interval(ctl, -60),
              PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("4.000000 sec -> 2.000000 sec (in frame interval mode 1)"));
    // The frame count stays at 60, so at 15 fps the interval becomes 60 / 15 = 4 s and is logged
    // along with the rate.
    ASSERT_EQ(pjmedia_vid_encode_session_controller_update_fps(ctl, 15), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Updated key frame interval to 4.000000 seconds"));
    EXPECT_TRUE(log_.contains("Updated FPS 30 -> 15"));
    // Clears the log first, since the earlier update already wrote the text that the last check
    // must not find.
    log_.clear();
    // Goes back from 60 frames to 4 seconds. At 15 fps both are the same length, so nothing is
    // logged.
    ASSERT_EQ(pjmedia_vid_encode_session_controller_update_keyframe_interval(ctl, 4),
              PJ_SUCCESS);
    EXPECT_FALSE(log_.contains("Updated key frame interval")) << "4 s stayed 4 s";
}

TEST_F(EscTest, LtrpRequestIsTakenOnce)
{
    esc *ctl = vp8();
    ASSERT_NE(ctl, nullptr);
    // Starts nonzero, so the check for false needs the call to write it.
    pj_bool_t pending = 9;
    pj_uint8_t index = 0;
    pj_uint16_t rtp_id = 0;
    ASSERT_EQ(pjmedia_vid_encode_session_controller_take_ltrp_request(ctl, &pending, &index,
                                                                      &rtp_id),
              PJ_SUCCESS);
    // With no request waiting the call still succeeds; pending alone tells whether the index and
    // RTP id mean anything.
    EXPECT_FALSE(pending);
    ASSERT_EQ(pjmedia_vid_encode_session_controller_set_ltrp_request(ctl, 5, 0x1234, PJ_TRUE),
              PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Set ltrp frame request"));
    /* The newest request replaces an untaken one. */
    ASSERT_EQ(pjmedia_vid_encode_session_controller_set_ltrp_request(ctl, 255, 0xFFFF,
                                                                     PJ_FALSE),
              PJ_SUCCESS);
    /* Without every output nothing is taken. */
    EXPECT_EQ(pjmedia_vid_encode_session_controller_take_ltrp_request(ctl, &pending, nullptr,
                                                                      &rtp_id),
              PJ_SUCCESS);
    // Gets 255 and 0xFFFF, the largest values of their types, which shows that neither the first
    // request nor the incomplete call took its place.
    ASSERT_EQ(pjmedia_vid_encode_session_controller_take_ltrp_request(ctl, &pending, &index,
                                                                      &rtp_id),
              PJ_SUCCESS);
    EXPECT_TRUE(pending);
    EXPECT_EQ(index, 255);
    EXPECT_EQ(rtp_id, 0xFFFF);
    // Taking a request also removes it, so one request cannot lead to two frames.
    ASSERT_EQ(pjmedia_vid_encode_session_controller_take_ltrp_request(ctl, &pending, &index,
                                                                      &rtp_id),
              PJ_SUCCESS);
    EXPECT_FALSE(pending);
}

/* ---- reference records ---- */

TEST_F(EscTest, EncodingReferenceWaitsForItsAcknowledgement)
{
    esc *ctl = vp8();
    ASSERT_NE(ctl, nullptr);
    pj_uint8_t index = 77;
    // Before any reference is set both queries say not ready, which is a normal answer and not an
    // argument error.
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kEnc, &index),
              PJMEDIA_EVID_NOTREADY);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_frame(ctl, kEnc, PJ_FALSE,
                                                                        nullptr),
              PJMEDIA_EVID_NOTREADY);
    ASSERT_EQ(pjmedia_vid_encode_session_controller_set_encoding_reference(ctl, PJ_FALSE,
                                                                           nullptr),
              PJ_SUCCESS);
    /* Told until acknowledged; an old index acknowledges nothing. */
    for (int i = 0; i < 2; ++i) {
        // Asking for the encoding index does not use it up: it is told again until the peer's
        // acknowledgement arrives. The first reference has index 1.
        ASSERT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kEnc, &index),
                  PJ_SUCCESS);
        EXPECT_EQ(index, 1);
    }
    // Succeeds although 0 is not the current index, so a late acknowledgement is ignored rather
    // than reported as an error.
    EXPECT_EQ(pjmedia_vid_encode_session_controller_ack_reference(ctl, kEnc, 0), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_frame(ctl, kEnc, PJ_FALSE,
                                                                        nullptr),
              PJMEDIA_EVID_NOTREADY);
    // The matching index turns the record round: there is no longer an index to tell, but the
    // frame is now usable.
    EXPECT_EQ(pjmedia_vid_encode_session_controller_ack_reference(ctl, kEnc, 1), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kEnc, &index),
              PJMEDIA_EVID_NOTREADY);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_frame(ctl, kEnc, PJ_FALSE,
                                                                        nullptr),
              PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("ACKed reference frame 1"));

    /* A newer reference waits again; the index wraps at 8 bits. */
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(pjmedia_vid_encode_session_controller_set_encoding_reference(ctl, PJ_FALSE,
                                                                               nullptr),
                  PJ_SUCCESS);
    // 255 more references take the index from 1 to 256, which is 0 in 8 bits. So 0 is a valid
    // index and cannot stand for no reference.
    ASSERT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kEnc, &index),
              PJ_SUCCESS);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_frame(ctl, kEnc, PJ_FALSE,
                                                                        nullptr),
              PJMEDIA_EVID_NOTREADY);
    ASSERT_EQ(pjmedia_vid_encode_session_controller_clear_reference(ctl, kEnc), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kEnc, &index),
              PJMEDIA_EVID_NOTREADY);
    // Index 0 was the current one before the clearing. Acknowledging it afterwards must not make
    // the cleared record usable.
    EXPECT_EQ(pjmedia_vid_encode_session_controller_ack_reference(ctl, kEnc, 0), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_frame(ctl, kEnc, PJ_FALSE,
                                                                        nullptr),
              PJMEDIA_EVID_NOTREADY) << "a cleared reference is not acknowledged";
}

TEST_F(EscTest, DecodingReferenceIsReportedOnceUntilAskedAgain)
{
    esc *ctl = vp8();
    ASSERT_NE(ctl, nullptr);
    // Unlike the encoding side, the caller supplies the index, here 7, as the record does not
    // count by itself.
    ASSERT_EQ(pjmedia_vid_encode_session_controller_set_decoding_reference(ctl, PJ_FALSE,
                                                                           nullptr, 7),
              PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_frame(ctl, kDec, PJ_FALSE,
                                                                        nullptr),
              PJMEDIA_EVID_NOTREADY) << "not reported yet";
    pj_uint8_t index = 0;
    // For a decoding reference, handing out the index is the step that makes the frame usable, so
    // this query changes the record.
    ASSERT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kDec, &index),
              PJ_SUCCESS);
    EXPECT_EQ(index, 7);
    // Already reported, so there is nothing to tell a second time.
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kDec, &index),
              PJMEDIA_EVID_NOTREADY);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_frame(ctl, kDec, PJ_FALSE,
                                                                        nullptr),
              PJ_SUCCESS);
    /* Another index does not bring it back; its own does. */
    EXPECT_EQ(pjmedia_vid_encode_session_controller_ack_reference(ctl, kDec, 8), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kDec, &index),
              PJMEDIA_EVID_NOTREADY);
    // In this direction a matching ack works the other way from encoding: it makes the record
    // report its index again.
    EXPECT_EQ(pjmedia_vid_encode_session_controller_ack_reference(ctl, kDec, 7), PJ_SUCCESS);
    // Reset so that the 7 expected below has to come from the new report and not from the earlier
    // one.
    index = 0;
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kDec, &index),
              PJ_SUCCESS);
    EXPECT_EQ(index, 7);
    /* The encoding record is a separate one. */
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kEnc, &index),
              PJMEDIA_EVID_NOTREADY);
}

// A size for the second of two frames, and whether the record must take it.
struct FrameSizeCase
{
    const char *name;
    pj_size_t size;
    pj_status_t status;
};

void PrintTo(const FrameSizeCase &c, std::ostream *os)
{
    *os << c.name;
}

// The limits are checked on both sides: the full buffer size fits and one byte more does not. The
// last case is 1920 * 1080 * 3 / 2 = 3110400 bytes.
const FrameSizeCase kFrameSizes[] = {
    {"empty", 0, PJ_SUCCESS},
    {"small", 100, PJ_SUCCESS},
    {"exactly_720p", PJMEDIA_VID_ESC_FRAME_BUF_SIZE, PJ_SUCCESS},
    {"one_byte_more", PJMEDIA_VID_ESC_FRAME_BUF_SIZE + 1, PJ_ETOOSMALL},
    {"1080p", 1920 * 1080 * 3 / 2, PJ_ETOOSMALL},
};

// Runs each size in both directions, since both records promise to copy the frame.
class EscFrameCopy : public EscTest, public ::testing::WithParamInterface<FrameSizeCase>
{
protected:
    /* A frame of size bytes, each from seed. */
    static pjmedia_frame frame_of(std::vector<pj_uint8_t> &bytes, pj_size_t size,
                                  pj_uint8_t seed)
    {
        // The bytes belong to the caller's vector and the returned frame only points into them, so
        // the vector must outlive the frame and not be resized.
        bytes.assign(size, 0);
        // Content depends on the seed: seed 1 gives 1, 8, 15 and seed 2 gives 2, 9, 16, so a
        // mix-up of the two frames shows. The cast wraps at 256.
        for (pj_size_t i = 0; i < size; ++i)
            bytes[i] = (pj_uint8_t)(seed + i * 7);
        pjmedia_frame f = {};
        f.type = PJMEDIA_FRAME_TYPE_VIDEO;
        // An empty frame carries no pointer at all, which is valid as long as its size is 0.
        f.buf = bytes.empty() ? nullptr : bytes.data();
        f.size = size;
        f.capacity = size;
        f.width = 1280;
        // The seed doubles as the height, so the test can tell from the frame's fields which of
        // the two came back.
        f.height = (pj_uint16_t)seed;
        return f;
    }
};

/* Both records keep their own copy; one that does not fit is refused and
 * the record keeps the reference it had. */
TEST_P(EscFrameCopy, KeepsACopyThatFitsItsRoom)
{
    const FrameSizeCase &c = GetParam();
    esc *ctl = vp8();
    ASSERT_NE(ctl, nullptr);
    for (pjmedia_dir dir : {kEnc, kDec}) {
        SCOPED_TRACE(dir == kEnc ? "encoding" : "decoding");
        // Hides the difference in arguments: the encoding record numbers its frames itself and
        // ignores the index given here.
        auto set = [&](const pjmedia_frame *f, pj_uint8_t index) {
            return dir == kEnc ? pjmedia_vid_encode_session_controller_set_encoding_reference(
                                     ctl, PJ_TRUE, f)
                               : pjmedia_vid_encode_session_controller_set_decoding_reference(
                                     ctl, PJ_TRUE, f, index);
        };
        // A reference can be read only after its index was fetched and, for the encoder,
        // acknowledged; for the decoder the fetch is enough.
        auto make_usable = [&] {
            pj_uint8_t index = 0;
            ASSERT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, dir,
                                                                                &index),
                      PJ_SUCCESS);
            if (dir == kEnc) {
                ASSERT_EQ(pjmedia_vid_encode_session_controller_ack_reference(ctl, dir, index),
                          PJ_SUCCESS);
            }
        };
        std::vector<pj_uint8_t> first, second;
        // A small frame that fits, so that there is something to keep when the second one is
        // refused.
        pjmedia_frame f1 = frame_of(first, 64, 1);
        ASSERT_EQ(set(&f1, 1), PJ_SUCCESS);
        make_usable();

        pjmedia_frame f2 = frame_of(second, c.size, 2);
        EXPECT_EQ(set(&f2, 2), c.status);
        // Only after an accepted frame: after a refusal the first reference must still be usable
        // without a new acknowledgement.
        if (c.status == PJ_SUCCESS)
            make_usable();
        // Copied before the source bytes are flipped below, so it holds what the record should
        // have kept.
        std::vector<pj_uint8_t> want = c.status == PJ_SUCCESS ? second : first;
        /* The source may change: the record has its copy. */
        for (auto &b : second)
            b ^= 0xFF;

        // Filled with 0xEE, which makes bytes that were not copied differ from most of the
        // expected content.
        std::vector<pj_uint8_t> out(PJMEDIA_VID_ESC_FRAME_BUF_SIZE, 0xEE);
        pjmedia_frame got = {};
        got.buf = out.data();
        got.capacity = out.size();
        ASSERT_EQ(pjmedia_vid_encode_session_controller_get_reference_frame(ctl, dir, PJ_TRUE,
                                                                            &got),
                  PJ_SUCCESS) << "the reference stays usable";
        // The output keeps its own buffer and capacity. If the stored pointers were copied along
        // with the other fields, the caller would be left pointing into the controller's memory.
        EXPECT_EQ(got.buf, out.data());
        EXPECT_EQ(got.capacity, out.size());
        // Stops here on a wrong size, since the byte comparison below relies on want.size().
        ASSERT_EQ(got.size, want.size());
        EXPECT_EQ(got.height, c.status == PJ_SUCCESS ? 2 : 1);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
        pj_uint8_t index = 0;
        if (dir == kEnc) {
            /* A refused frame did not move the index on. */
            ASSERT_EQ(pjmedia_vid_encode_session_controller_set_encoding_reference(
                          ctl, PJ_FALSE, nullptr),
                      PJ_SUCCESS);
            // Fetches the index of a third reference: 3 if the second was accepted, 2 if it was
            // refused and used up no number.
            ASSERT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, dir,
                                                                                &index),
                      PJ_SUCCESS);
            EXPECT_EQ(index, c.status == PJ_SUCCESS ? 3 : 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, EscFrameCopy, ::testing::ValuesIn(kFrameSizes),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(EscTest, ReferenceFrameOutputMustHoldTheCopy)
{
    // Uses the decoding record, which needs no acknowledgement before its frame can be read.
    esc *ctl = vp8();
    ASSERT_NE(ctl, nullptr);
    std::vector<pj_uint8_t> bytes(100, 0x5A);
    pjmedia_frame f = {};
    f.buf = bytes.data();
    f.size = bytes.size();
    ASSERT_EQ(pjmedia_vid_encode_session_controller_set_decoding_reference(ctl, PJ_TRUE, &f, 3),
              PJ_SUCCESS);
    pj_uint8_t index;
    // Fetching the index makes the frame readable; without it the calls below would answer not
    // ready instead of judging the buffer.
    ASSERT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kDec, &index),
              PJ_SUCCESS);
    // One byte less than the 100 stored, so the copy must be refused rather than cut short.
    std::vector<pj_uint8_t> out(99);
    pjmedia_frame got = {};
    got.buf = out.data();
    got.capacity = out.size();
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_frame(ctl, kDec, PJ_TRUE,
                                                                        &got),
              PJ_ETOOSMALL);
    // A missing buffer is treated as too small whatever capacity is claimed for it.
    got.buf = nullptr;
    got.capacity = 1000;
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_frame(ctl, kDec, PJ_TRUE,
                                                                        &got),
              PJ_ETOOSMALL);

    /* A reference set without a frame gives an empty one. */
    ASSERT_EQ(pjmedia_vid_encode_session_controller_set_decoding_reference(ctl, PJ_FALSE,
                                                                           nullptr, 4),
              PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kDec, &index),
              PJ_SUCCESS);
    // A leftover size that must be overwritten, or the caller would take 55 bytes as valid. The
    // buffer is still null, which is fine for an empty frame.
    got.size = 55;
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_frame(ctl, kDec, PJ_TRUE,
                                                                        &got),
              PJ_SUCCESS);
    EXPECT_EQ(got.size, 0u);
}

/* ---- refusals ---- */

struct CallCase
{
    const char *name;
    // Takes the controller as an argument so that one case can run with references off, with them
    // on, or with no controller.
    std::function<pj_status_t(esc *)> call;
    // The status on a live controller; EscNull ignores it and expects PJ_EINVAL from its cases.
    pj_status_t status;
};

void PrintTo(const CallCase &c, std::ostream *os)
{
    *os << c.name;
}

// At namespace scope because the lambdas in the tables below have no captures and can use only
// such objects. It stays an empty frame, which is a valid argument.
pjmedia_frame g_frame = {};
pj_uint8_t g_index;

/* Reference frames off: the interval and every record call. */
const CallCase kDisabledCases[] = {
    {"reference_interval",
     [](esc *c) { return pjmedia_vid_encode_session_controller_set_reference_interval(c, 4); },
     PJMEDIA_EVID_INVCAP},
    {"set_encoding",
     [](esc *c) {
         return pjmedia_vid_encode_session_controller_set_encoding_reference(c, PJ_FALSE,
                                                                             nullptr);
     },
     PJMEDIA_EVID_INVCAP},
    {"set_decoding",
     [](esc *c) {
         // The arguments are valid, so the refusal can only come from the disabled references.
         return pjmedia_vid_encode_session_controller_set_decoding_reference(c, PJ_TRUE,
                                                                             &g_frame, 1);
     },
     PJMEDIA_EVID_INVCAP},
    {"ack",
     [](esc *c) { return pjmedia_vid_encode_session_controller_ack_reference(c, kEnc, 1); },
     PJMEDIA_EVID_INVCAP},
    {"get_index",
     [](esc *c) {
         return pjmedia_vid_encode_session_controller_get_reference_index(c, kDec, &g_index);
     },
     PJMEDIA_EVID_INVCAP},
    {"get_frame",
     [](esc *c) {
         // Asks only whether a reference is usable, wanting no copy; even that is refused when
         // references are off.
         return pjmedia_vid_encode_session_controller_get_reference_frame(c, kEnc, PJ_FALSE,
                                                                          nullptr);
     },
     PJMEDIA_EVID_INVCAP},
    {"clear",
     [](esc *c) { return pjmedia_vid_encode_session_controller_clear_reference(c, kDec); },
     PJMEDIA_EVID_INVCAP},
    /* The rest works without references. */
    {"key_frame_request",
     [](esc *c) { return pjmedia_vid_encode_session_controller_request_keyframe(c, 1); },
     PJ_SUCCESS},
    {"frame_encoded",
     [](esc *c) { return pjmedia_vid_encode_session_controller_frame_encoded(c); },
     PJ_SUCCESS},
};

class EscDisabled : public EscTest, public ::testing::WithParamInterface<CallCase>
{};

TEST_P(EscDisabled, AnswersInvcap)
{
    // PJ_FALSE in the last argument is what switches reference frames off for this controller.
    esc *ctl = vp8(30, 4.0f, PJ_FALSE);
    ASSERT_NE(ctl, nullptr);
    // The status comes from the case, as the last two entries must succeed with references off.
    EXPECT_EQ(GetParam().call(ctl), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Calls, EscDisabled, ::testing::ValuesIn(kDisabledCases),
                         [](const auto &i) { return std::string(i.param.name); });

/* Bad arguments on a controller with reference frames. */
const CallCase kBadArgCases[] = {
    {"encoding_announced_without_frame",
     [](esc *c) {
         // Announcing a frame makes the frame mandatory; the same null is accepted when the flag
         // is PJ_FALSE.
         return pjmedia_vid_encode_session_controller_set_encoding_reference(c, PJ_TRUE,
                                                                             nullptr);
     },
     PJ_EINVAL},
    {"decoding_announced_without_frame",
     [](esc *c) {
         return pjmedia_vid_encode_session_controller_set_decoding_reference(c, PJ_TRUE,
                                                                             nullptr, 1);
     },
     PJ_EINVAL},
    {"sized_frame_without_data",
     [](esc *c) {
         // A size without a buffer is refused, while size 0 without one is an ordinary empty
         // frame.
         pjmedia_frame f = {};
         f.size = 10;
         return pjmedia_vid_encode_session_controller_set_encoding_reference(c, PJ_TRUE, &f);
     },
     PJ_EINVAL},
    {"index_of_no_direction",
     [](esc *c) {
         return pjmedia_vid_encode_session_controller_get_reference_index(c, PJMEDIA_DIR_NONE,
                                                                          &g_index);
     },
     PJ_EINVAL},
    {"index_of_both_directions",
     [](esc *c) {
         // Each record belongs to one direction, so asking for both names no single index to
         // return.
         return pjmedia_vid_encode_session_controller_get_reference_index(c, kBoth, &g_index);
     },
     PJ_EINVAL},
    {"index_without_output",
     [](esc *c) {
         return pjmedia_vid_encode_session_controller_get_reference_index(c, kEnc, nullptr);
     },
     PJ_EINVAL},
    {"frame_of_no_direction",
     [](esc *c) {
         // Refused for its direction, since without a wanted copy the null output would be
         // allowed.
         return pjmedia_vid_encode_session_controller_get_reference_frame(c, kBoth, PJ_FALSE,
                                                                          nullptr);
     },
     PJ_EINVAL},
    {"frame_wanted_without_output",
     [](esc *c) {
         // No reference is set at this point, so the argument check has to come before the
         // not-ready answer.
         return pjmedia_vid_encode_session_controller_get_reference_frame(c, kEnc, PJ_TRUE,
                                                                          nullptr);
     },
     PJ_EINVAL},
    {"clear_of_no_direction",
     [](esc *c) {
         return pjmedia_vid_encode_session_controller_clear_reference(c, PJMEDIA_DIR_NONE);
     },
     PJ_EINVAL},
    {"ack_of_no_direction",
     [](esc *c) { return pjmedia_vid_encode_session_controller_ack_reference(c, kBoth, 1); },
     PJ_SUCCESS},
    {"rate_0",
     [](esc *c) { return pjmedia_vid_encode_session_controller_update_fps(c, 0); }, PJ_EINVAL},
};

class EscBadArg : public EscTest, public ::testing::WithParamInterface<CallCase>
{};

// The acknowledgement for both directions is the one entry that expects success; it too must leave
// both records empty.
TEST_P(EscBadArg, IsRefused)
{
    esc *ctl = vp8();
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(GetParam().call(ctl), GetParam().status);
    /* Nothing was set by a refused call. */
    pj_uint8_t index;
    // Not ready in either direction shows that no refused call stored a reference on its way out.
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kEnc, &index),
              PJMEDIA_EVID_NOTREADY);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(ctl, kDec, &index),
              PJMEDIA_EVID_NOTREADY);
}

INSTANTIATE_TEST_SUITE_P(Calls, EscBadArg, ::testing::ValuesIn(kBadArgCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(EscNull, EveryCallOnNoControllerIsInvalid)
{
    // Start values other than the expected ones, so the checks below prove that the outputs are
    // reset even though the call is refused.
    unsigned state = 9;
    pj_bool_t refresh = 9;
    EXPECT_EQ(pjmedia_vid_encode_session_controller_get_state(nullptr, &state, &refresh),
              PJ_EINVAL);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(refresh, PJ_FALSE);
    // Reuses the table of the disabled controller but not its statuses: a missing controller is
    // reported before the question whether references are on.
    for (const CallCase &c : kDisabledCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(nullptr), PJ_EINVAL);
    }
    EXPECT_EQ(pjmedia_vid_encode_session_controller_request_golden_altref(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_update_fps(nullptr, 30), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_update_keyframe_interval(nullptr, 4),
              PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_encode_session_controller_set_ltrp_request(nullptr, 1, 1, PJ_FALSE),
              PJ_EINVAL);
    // Left unset because the refused call is judged by its status alone.
    pj_bool_t pending;
    pj_uint16_t rtp_id;
    EXPECT_EQ(pjmedia_vid_encode_session_controller_take_ltrp_request(nullptr, &pending,
                                                                      &g_index, &rtp_id),
              PJ_EINVAL);
}

} // namespace
