/*
 * Checks how a canvas stream treats its size, its running state, its window and the frames put
 * into it. For each test the fixture creates a 640x360 stream, an NV12 frame and a window; the
 * test sets the window as a capability, starts the stream and puts frames. The window's callback
 * runs inside the put and appends to g_seen, which the test reads afterwards. g_seen has no lock,
 * so a test that puts from another thread joins it before reading, and the race test counts calls
 * in atomics instead.
 */
#include "ko_test.h"

#include <pjmedia-videodev/canvas_stream.h>

#include <pjmedia/format.h>
#include <pj/errno.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

/* What the window's callback saw, one entry per call. */
struct seen_frame
{
    const pjmedia_frame *frame;
    pjmedia_rect_size size;
    std::string name;
    std::thread::id thread;
};

// Global because the callback's arguments carry no user pointer to reach the fixture by; SetUp
// empties it so that no test sees another's calls.
std::vector<seen_frame> g_seen;

void record_frame(const pjmedia_frame *frame, const pjmedia_rect_size *size, const char *name)
{
    // The size is copied because only a pointer to it arrives; a null name is replaced because
    // std::string can't be built from a null pointer.
    g_seen.push_back({frame, *size, name ? name : "(none)", std::this_thread::get_id()});
}

class CanvasStreamTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        g_seen.clear();
        ASSERT_EQ(pjmedia_canvas_stream_create(pool(), 640, 360, &strm_), PJ_SUCCESS);
        std::memset(&frame_, 0, sizeof(frame_));
        frame_.type = PJMEDIA_FRAME_TYPE_VIDEO;
        frame_.fmt_id = PJMEDIA_FORMAT_NV12;
        frame_.buf = bytes_;
        // 24 bytes, where a 640x360 NV12 picture takes 345600 (w * h * 3 / 2): the tests rely on
        // the stream not comparing the frame's size with its own dimensions.
        frame_.size = sizeof(bytes_);
    }
    void TearDown() override
    {
        EXPECT_EQ(pjmedia_canvas_stream_destroy(strm_), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    pjmedia_canvas_stream *strm_ = nullptr;
    // A member, so it outlives the stream, which keeps its address until TearDown destroys it.
    pjmedia_canvas_window window_ = {"bob@s.example", record_frame};
    unsigned char bytes_[24] = {};
    pjmedia_frame frame_;
};

TEST_F(CanvasStreamTest, CreateRefusesAZeroSizeAndWorksWithoutAPool)
{
    pjmedia_canvas_stream *s = nullptr;
    EXPECT_EQ(pjmedia_canvas_stream_create(pool(), 0, 360, &s), PJ_EINVAL);
    EXPECT_EQ(pjmedia_canvas_stream_create(pool(), 640, 0, &s), PJ_EINVAL);
    EXPECT_EQ(pjmedia_canvas_stream_create(pool(), 640, 360, nullptr), PJ_EINVAL);
    EXPECT_EQ(s, nullptr);

    // This stream is the test's own, so the test destroys it. The window is told 2x2 because the
    // size comes from the stream, not from the frame.
    ASSERT_EQ(pjmedia_canvas_stream_create(nullptr, 2, 2, &s), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_canvas_stream_set_cap(s, PJMEDIA_CANVAS_CAP_RENDER_WINDOW, &window_),
              PJ_SUCCESS);
    ASSERT_EQ(pjmedia_canvas_stream_start(s), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_canvas_stream_put_frame(s, &frame_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_canvas_stream_destroy(s), PJ_SUCCESS);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].size.w, 2u);
    EXPECT_EQ(g_seen[0].size.h, 2u);
    EXPECT_EQ(pjmedia_canvas_stream_destroy(nullptr), PJ_EINVAL);
}

/* A stopped stream refuses before it looks at the frame: a stream that is
 * torn down must not reach a window with any frame. */
TEST_F(CanvasStreamTest, PutFrameNeedsAStartedStream)
{
    ASSERT_EQ(pjmedia_canvas_stream_set_cap(strm_, PJMEDIA_CANVAS_CAP_RENDER_WINDOW, &window_),
              PJ_SUCCESS);
    EXPECT_EQ(pjmedia_canvas_stream_put_frame(strm_, &frame_), PJ_EINVALIDOP);
    EXPECT_EQ(pjmedia_canvas_stream_put_frame(strm_, nullptr), PJ_EINVALIDOP);

    ASSERT_EQ(pjmedia_canvas_stream_start(strm_), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_canvas_stream_is_running(strm_));
    EXPECT_EQ(pjmedia_canvas_stream_put_frame(strm_, &frame_), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_canvas_stream_stop(strm_), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_canvas_stream_is_running(strm_));
    EXPECT_EQ(pjmedia_canvas_stream_put_frame(strm_, &frame_), PJ_EINVALIDOP);
    // Of the three puts of a valid frame, only the one between start and stop reached the
    // callback.
    EXPECT_EQ(g_seen.size(), 1u);
}

TEST_F(CanvasStreamTest, RefusesFramesThatAreNotNv12Pictures)
{
    struct bad_case
    {
        const char *what;
        void (*spoil)(pjmedia_frame *);
    };
    const bad_case cases[] = {
        {"no buffer", [](pjmedia_frame *f) { f->buf = nullptr; }},
        {"size 0", [](pjmedia_frame *f) { f->size = 0; }},
        {"I420", [](pjmedia_frame *f) { f->fmt_id = PJMEDIA_FORMAT_I420; }},
        {"RGBA", [](pjmedia_frame *f) { f->fmt_id = PJMEDIA_FORMAT_RGBA; }},
    };
    ASSERT_EQ(pjmedia_canvas_stream_set_cap(strm_, PJMEDIA_CANVAS_CAP_RENDER_WINDOW, &window_),
              PJ_SUCCESS);
    ASSERT_EQ(pjmedia_canvas_stream_start(strm_), PJ_SUCCESS);
    // PJ_EINVAL here, while a stopped stream answers the same null frame with PJ_EINVALIDOP: the
    // frame is looked at only once the stream runs.
    EXPECT_EQ(pjmedia_canvas_stream_put_frame(strm_, nullptr), PJ_EINVAL);
    for (const bad_case &c : cases) {
        // A fresh copy each time keeps one case's damage out of the next, so each refusal has a
        // single cause.
        pjmedia_frame f = frame_;
        c.spoil(&f);
        EXPECT_EQ(pjmedia_canvas_stream_put_frame(strm_, &f), PJ_EINVAL) << c.what;
    }
    EXPECT_TRUE(g_seen.empty());
}

/* The callback gets the very frame, the stream's output size and the
 * window's name, on the thread that put the frame. */
TEST_F(CanvasStreamTest, HandsTheFrameToTheWindowOnThePuttingThread)
{
    ASSERT_EQ(pjmedia_canvas_stream_set_cap(strm_, PJMEDIA_CANVAS_CAP_RENDER_WINDOW, &window_),
              PJ_SUCCESS);
    ASSERT_EQ(pjmedia_canvas_stream_start(strm_), PJ_SUCCESS);
    pj_status_t st = -1;
    std::thread::id putter;
    std::thread t([&] {
        putter = std::this_thread::get_id();
        st = pjmedia_canvas_stream_put_frame(strm_, &frame_);
    });
    // The join orders the thread's writes to st, putter and g_seen before the reads below; none of
    // them is locked.
    t.join();
    EXPECT_EQ(st, PJ_SUCCESS);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].frame, &frame_);
    EXPECT_EQ(g_seen[0].size.w, 640u);
    EXPECT_EQ(g_seen[0].size.h, 360u);
    EXPECT_EQ(g_seen[0].name, "bob@s.example");
    EXPECT_EQ(g_seen[0].thread, putter);
}

/* The stream keeps the pointer, not a copy: a later change of the
 * window's record is seen; a newer window replaces the old; NULL or a
 * window without a callback takes the frame and calls nothing. */
TEST_F(CanvasStreamTest, KeepsTheWindowItIsGiven)
{
    // Starts non-null so that the null expected below must have been written by get_cap.
    const pjmedia_canvas_window *got = &window_;
    EXPECT_EQ(pjmedia_canvas_stream_get_cap(strm_, PJMEDIA_CANVAS_CAP_RENDER_WINDOW, &got),
              PJ_SUCCESS);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(pjmedia_canvas_stream_set_cap(strm_, 1, &window_), PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_canvas_stream_get_cap(strm_, 3, &got), PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_canvas_stream_set_cap(nullptr, PJMEDIA_CANVAS_CAP_RENDER_WINDOW, &window_),
              PJ_EINVAL);
    ASSERT_EQ(pjmedia_canvas_stream_start(strm_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_canvas_stream_put_frame(strm_, &frame_), PJ_SUCCESS);

    pjmedia_canvas_window preview = {nullptr, record_frame};
    pjmedia_canvas_window silent = {"carol@s.example", nullptr};
    ASSERT_EQ(pjmedia_canvas_stream_set_cap(strm_, PJMEDIA_CANVAS_CAP_RENDER_WINDOW, &window_),
              PJ_SUCCESS);
    // Changed without another set_cap; the next entry shows the new name because the stream still
    // points at window_.
    window_.name = "dave@s.example";
    EXPECT_EQ(pjmedia_canvas_stream_put_frame(strm_, &frame_), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_canvas_stream_set_cap(strm_, PJMEDIA_CANVAS_CAP_RENDER_WINDOW, &preview),
              PJ_SUCCESS);
    EXPECT_EQ(pjmedia_canvas_stream_get_cap(strm_, PJMEDIA_CANVAS_CAP_RENDER_WINDOW, &got),
              PJ_SUCCESS);
    EXPECT_EQ(got, &preview);
    EXPECT_EQ(pjmedia_canvas_stream_put_frame(strm_, &frame_), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_canvas_stream_set_cap(strm_, PJMEDIA_CANVAS_CAP_RENDER_WINDOW, &silent),
              PJ_SUCCESS);
    EXPECT_EQ(pjmedia_canvas_stream_put_frame(strm_, &frame_), PJ_SUCCESS);
    // Also drops the stream's pointer to silent, a local that is gone before TearDown destroys the
    // stream.
    ASSERT_EQ(pjmedia_canvas_stream_set_cap(strm_, PJMEDIA_CANVAS_CAP_RENDER_WINDOW, nullptr),
              PJ_SUCCESS);
    EXPECT_EQ(pjmedia_canvas_stream_put_frame(strm_, &frame_), PJ_SUCCESS);

    // Five puts succeeded: with no window, window_, preview, silent and null. Only window_ and
    // preview have a callback, hence two entries.
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].name, "dave@s.example");
    EXPECT_EQ(g_seen[1].name, "(none)");
}

std::atomic<int> g_first_calls{0};
std::atomic<int> g_second_calls{0};

void count_first(const pjmedia_frame *, const pjmedia_rect_size *, const char *)
{
    ++g_first_calls;
}

void count_second(const pjmedia_frame *, const pjmedia_rect_size *, const char *)
{
    ++g_second_calls;
}

/* The render thread puts frames while the engine swaps windows and stops
 * and starts the stream: every put either refuses or reaches one of the
 * windows, whole. */
TEST_F(CanvasStreamTest, WindowChangesRaceFramesSafely)
{
    pjmedia_canvas_window first = {"first", count_first};
    pjmedia_canvas_window second = {"second", count_second};
    g_first_calls = 0;
    g_second_calls = 0;
    ASSERT_EQ(pjmedia_canvas_stream_start(strm_), PJ_SUCCESS);
    constexpr int kFrames = 2000;
    std::atomic<int> delivered{0}, refused{0};
    std::thread render([&] {
        for (int i = 0; i < kFrames; ++i) {
            pj_status_t st = pjmedia_canvas_stream_put_frame(strm_, &frame_);
            // Any other status is counted in neither, which leaves the sum below 2000 and fails
            // the check after the join.
            if (st == PJ_SUCCESS)
                ++delivered;
            else if (st == PJ_EINVALIDOP)
                ++refused;
        }
    });
    // Even i sets second, odd i sets first. At i = 0, 7, up to 497 the stream is stopped and at
    // once restarted, so puts in that gap are refused and the loop ends with the stream running.
    for (int i = 0; i < 500; ++i) {
        (void)pjmedia_canvas_stream_set_cap(strm_, PJMEDIA_CANVAS_CAP_RENDER_WINDOW,
                                            i % 2 ? &first : &second);
        if (i % 7 == 0) {
            (void)pjmedia_canvas_stream_stop(strm_);
            (void)pjmedia_canvas_stream_start(strm_);
        }
    }
    // first and second are locals, so the thread must end before they go out of scope.
    render.join();
    EXPECT_EQ(delivered + refused, kFrames);
    // Not an equality: a put before the first set_cap succeeds with no window and raises neither
    // counter.
    EXPECT_LE(g_first_calls + g_second_calls, delivered.load());
}

} // namespace
