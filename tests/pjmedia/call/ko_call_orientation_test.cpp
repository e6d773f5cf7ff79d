/* The self video orientation: the pure computation over its six inputs,
 * and the refresh over the least capture device, which must give its locks
 * back on every way out. */
#include "ko_call_group_fixture.h"

#include <pjmedia/call/ko_call_orientation.h>

#include <ko_os.h>
#include <pj/errno.h>
#include <pj/string.h>

namespace {

// One case of the computation: the six inputs in readable form and the result that they must give.
struct Row
{
    const char *name;
    int rotation, orientation;
    bool front, lock, group, keep;
    // In quarter turns, from 0 to 3. Counting rotation and orientation from 0, the front rows fit
    // minus their sum and the back rows orientation less rotation, both modulo 4. Front 270 upside
    // down is -(3 + 2) = -5, so 3; back 90 turned right is 3 - 1 = 2. A lock drops the orientation
    // and adds 2 for a sideways flip: back 90 gives -1 + 2 = 1.
    int expected;
};

/* Rotations: 1 natural, 2 90, 3 180, 4 270. Orientations: 1 portrait, 2
 * landscape left, 3 upside down, 4 landscape right. */
const Row kRows[] = {
    {"natural portrait front", 1, 1, true, false, false, false, 0},
    {"unknown rotation and orientation", 0, 0, false, false, false, false, 0},
    {"front turned left", 1, 2, true, false, false, false, 3},
    {"back turned left turns the other way", 1, 2, false, false, false, false, 1},
    {"front 90 turned right wraps", 2, 4, true, false, false, false, 0},
    {"back 90 turned right", 2, 4, false, false, false, false, 2},
    {"front 270 upside down", 4, 3, true, false, false, false, 3},
    {"back 180 upside down", 3, 3, false, false, false, false, 0},
    {"locked: front one-to-one sideways stays", 1, 2, true, true, false, false, 0},
    {"locked: back one-to-one sideways flips", 1, 2, false, true, false, false, 2},
    {"locked: front group sideways flips", 1, 4, true, true, true, false, 2},
    {"locked: back group sideways stays", 1, 4, false, true, true, false, 0},
    {"locked: portrait never flips", 1, 1, false, true, false, false, 0},
    {"locked: back 90 sideways", 2, 4, false, true, false, false, 1},
    {"kept orientation: only the camera counts", 2, 2, true, false, false, true, 3},
    {"kept orientation wins over the lock", 3, 4, false, true, false, true, 2},
};

TEST(KoCaptureOrientation, CombinesCameraDeviceAndFacing)
{
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.name);
        ko_capture_orientation_input_t in = {r.rotation, r.orientation, r.front,
                                             r.lock,     r.group,       r.keep};
        int out = -1;
        ASSERT_EQ(ko_capture_video_orientation(&in, &out), PJ_SUCCESS);
        EXPECT_EQ(out, r.expected);
    }
}

// Both inputs run from 0, unknown, to 4, so 5 and -1 are the nearest values outside on either
// side. The 7 in out must survive, which shows that a refusal writes nothing.
TEST(KoCaptureOrientation, RefusesValuesOutsideTheirRange)
{
    const struct
    {
        int rotation, orientation;
    } bad[] = {{5, 1}, {-1, 1}, {1, 5}, {1, -1}};
    for (const auto &b : bad) {
        ko_capture_orientation_input_t in = {b.rotation, b.orientation, 0, 0, 0, 0};
        int out = 7;
        EXPECT_EQ(ko_capture_video_orientation(&in, &out), PJ_EINVAL);
        EXPECT_EQ(out, 7);
    }
    ko_capture_orientation_input_t in = {};
    int out = 0;
    EXPECT_EQ(ko_capture_video_orientation(nullptr, &out), PJ_EINVAL);
    EXPECT_EQ(ko_capture_video_orientation(&in, nullptr), PJ_EINVAL);
}

/* The caller holds no stream mutex: the refresh takes it and gives it back. */
class KoOrientationRefreshTest : public ko_test::CallGroupTest
{
protected:
    // The base fixture leaves the stream mutex locked by this thread. Releasing it here lets a
    // lock count of 0 after a refresh prove that the refresh gave back its own hold.
    void SetUp() override
    {
        CallGroupTest::SetUp();
        ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
    }
    // The lock is taken again first, because the base fixture set it up as held and tears down
    // from that state.
    void TearDown() override
    {
        (void)ko_mutex_lock(ko_call_stream_mutex());
        CallGroupTest::TearDown();
    }
};

// Goes through three ways out: no self participant, no capture device, and a null context. The
// first needs the context as set up, so it runs before self is created.
TEST_F(KoOrientationRefreshTest, EveryWayOutReleasesTheStreamMutex)
{
    EXPECT_EQ(refresh_capture_video_orientation(ctx_), PJ_EBUG);
    EXPECT_TRUE(log_.contains("refresh_capture_video_orientation cannot find self participant"));
    EXPECT_EQ(ko_call_stream_mutex()->lock_count, 0);

    // The participant is created under the stream mutex, which is released again before the next
    // refresh so that the count starts from 0.
    ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
    const char *self_jid = "100@" KO_CALL_JID_DEFAULT_USER_SERVER;
    ko_call_participant_create_params_t params = {};
    pj_ansi_strcpy(params.self_jid, self_jid);
    ko_call_participant_t *self = ko_call_group_create_participant(
        group_, self_jid, nullptr, kParticipantStateConnected, PJ_TRUE, "", PJ_FALSE, &params,
        ctx_);
    ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
    ASSERT_NE(self, nullptr);
    ASSERT_EQ(get_self_participant(ctx_), self);
    // Values other than 0, so that a refresh that fails halfway and still resets the orientation
    // or the facing would be noticed below.
    self->info.video_orientation = 3;
    ctx_->self_camera_front_facing = 1;

    /* No capture device answers in this build: its failure comes back. */
    log_.clear();
    EXPECT_EQ(refresh_capture_video_orientation(ctx_), PJ_ENOTSUP);
    EXPECT_TRUE(log_.contains(
        "pjmedia_vid_dev_default_param (PJMEDIA_VID_DEFAULT_CAPTURE_DEV) failed: 70012"));
    EXPECT_EQ(ko_call_stream_mutex()->lock_count, 0);
    EXPECT_EQ(self->info.video_orientation, 3);
    EXPECT_EQ(ctx_->self_camera_front_facing, 1u);
    EXPECT_EQ(refresh_capture_video_orientation(nullptr), PJ_EINVAL);
}

} // namespace
