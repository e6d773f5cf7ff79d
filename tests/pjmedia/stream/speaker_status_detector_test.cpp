/*
 * Checks a detector that turns one-byte level reports into a speaking or silent state and a
 * running level. The tests feed bytes through speaker_status_detector_update() and then read the
 * getters or the average fields. A byte with the top bit set counts as voiced, and its low seven
 * bits carry the level. Runs and averages carry over from call to call, so the order of the bytes
 * decides the outcome and each table row starts on a new detector.
 */
#include "ko_test.h"

#include <pjmedia/stream/speaker_status_detector.h>

#include <pj/errno.h>

#include <vector>

namespace {

class SpeakerStatusDetectorTest : public ko_test::EngineTest
{
protected:
    // A failed create is only recorded here and hands back whatever det holds, so callers assert
    // on null before they use it.
    speaker_status_detector *make(pj_uint16_t frame_ms)
    {
        speaker_status_detector *det = nullptr;
        EXPECT_EQ(speaker_status_detector_create(pool("det", 512, 512), frame_ms, &det),
                  PJ_SUCCESS);
        return det;
    }
};

/* A run of frames of one kind and the state the detector must be in
 * after it. */
struct FrameRun
{
    bool voiced;
    int frames;
    pj_int32_t state_after;
};

struct HysteresisCase
{
    const char *name;
    pj_uint16_t frame_ms;
    std::vector<FrameRun> runs;
};

const pj_int32_t S = SPEAKER_STATUS_SPEAKING;
const pj_int32_t Q = SPEAKER_STATUS_SILENT;

TEST_F(SpeakerStatusDetectorTest, StateFollowsRunsWithHysteresis)
{
    // A new detector starts as speaking. In the row where a voiced frame restarts the hangover, 50
    // unvoiced frames reach 1,000 ms, the voiced one sets the run back to 0, and it takes 51 more
    // to pass the limit. Frames of 0 ms add nothing to a run, however many arrive.
    const HysteresisCase cases[] = {
        /* 1,000 ms is not more than the hangover, 1,020 is. */
        {"silent at the 51st unvoiced frame", 20, {{false, 50, S}, {false, 1, Q}}},
        /* 100 ms is not more than the onset, 120 is. */
        {"speaking at the 6th voiced frame", 20,
         {{false, 51, Q}, {true, 5, Q}, {true, 1, S}}},
        {"one voiced frame restarts the hangover", 20,
         {{false, 50, S}, {true, 1, S}, {false, 50, S}, {false, 1, Q}}},
        {"one unvoiced frame restarts the onset", 20,
         {{false, 51, Q}, {true, 5, Q}, {false, 1, Q}, {true, 5, Q}, {true, 1, S}}},
        {"10 ms frames", 10, {{false, 100, S}, {false, 1, Q}, {true, 10, Q}, {true, 1, S}}},
        {"the runs restart after a change", 20,
         {{false, 51, Q}, {true, 6, S}, {false, 50, S}, {false, 1, Q}}},
        {"a 0 ms frame never changes the state", 0, {{false, 70000, S}}},
    };
    for (const HysteresisCase &c : cases) {
        SCOPED_TRACE(c.name);
        speaker_status_detector *det = make(c.frame_ms);
        ASSERT_NE(det, nullptr);
        int step = 0;
        for (const FrameRun &r : c.runs) {
            // The state is read only after a whole run, so a run of 50 followed by a run of 1 is
            // what pins a change to the exact frame.
            for (int i = 0; i < r.frames; ++i)
                ASSERT_EQ(speaker_status_detector_update(det, r.voiced ? 0x80 | 30 : 90),
                          PJ_SUCCESS);
            EXPECT_EQ(speaker_status_detector_get_state(det), r.state_after) << "run " << step;
            ++step;
        }
    }
}

struct AverageCase
{
    const char *name;
    std::vector<pj_uint8_t> bytes;
    std::vector<pj_uint16_t> voiced_avgs;      /* after each byte */
    std::vector<pj_uint16_t> unvoiced_avgs;
};

TEST_F(SpeakerStatusDetectorTest, AveragesTakeAQuarterOfEachLevel)
{
    // The new average is (3 * old + level) / 4, rounded down. Voiced starts at 0: 20 / 4 = 5, then
    // 35 / 4 = 8. Unvoiced starts at 127: (381 + 40) / 4 = 105.
    const AverageCase cases[] = {
        {"voiced level 20 from reset", {0x80 | 20, 0x80 | 20, 0x80 | 20, 0x80 | 20},
         {5, 8, 11, 13}, {127, 127, 127, 127}},
        {"unvoiced level 40 from reset", {40, 40, 40}, {0, 0, 0}, {105, 88, 76}},
        {"each kind keeps its own average", {0x80 | 127, 0, 0x80 | 127},
         {31, 31, 55}, {127, 95, 95}},
    };
    for (const AverageCase &c : cases) {
        SCOPED_TRACE(c.name);
        speaker_status_detector *det = make(20);
        ASSERT_NE(det, nullptr);
        for (size_t i = 0; i < c.bytes.size(); ++i) {
            ASSERT_EQ(speaker_status_detector_update(det, c.bytes[i]), PJ_SUCCESS);
            EXPECT_EQ(det->voiced_avg, c.voiced_avgs[i]) << "byte " << i;
            EXPECT_EQ(det->unvoiced_avg, c.unvoiced_avgs[i]) << "byte " << i;
        }
    }
}

TEST_F(SpeakerStatusDetectorTest, LevelIsTheAverageOfTheCurrentState)
{
    speaker_status_detector *det = make(20);
    ASSERT_NE(det, nullptr);
    for (int i = 0; i < 4; ++i)
        speaker_status_detector_update(det, 0x80 | 20);
    EXPECT_EQ(speaker_status_detector_get_level(det), 13);
    // 51 frames of 20 ms make 1,020 ms, just past the hangover, so the level switches to the
    // unvoiced average.
    for (int i = 0; i < 51; ++i)
        speaker_status_detector_update(det, 60);
    ASSERT_EQ(speaker_status_detector_get_state(det), SPEAKER_STATUS_SILENT);
    EXPECT_EQ(speaker_status_detector_get_level(det), det->unvoiced_avg);
    EXPECT_EQ(det->voiced_frames, 4u);
    EXPECT_EQ(det->unvoiced_frames, 51u);

    // A state that is neither speaking nor silent yields 127, the same level as a null detector.
    det->state = 2;
    EXPECT_EQ(speaker_status_detector_get_level(det), 127);

    ASSERT_EQ(speaker_status_detector_reset(det), PJ_SUCCESS);
    EXPECT_EQ(speaker_status_detector_get_state(det), SPEAKER_STATUS_SPEAKING);
    EXPECT_EQ(speaker_status_detector_get_level(det), 0);
    EXPECT_EQ(det->unvoiced_avg, 127);
    EXPECT_EQ(det->voiced_frames + det->unvoiced_frames, 0u);
    EXPECT_EQ(det->silence_run + det->voice_run, 0);
    EXPECT_EQ(det->silence_hangover_ms, 1000);
    EXPECT_EQ(det->voice_onset_ms, 100);
    EXPECT_EQ(speaker_status_detector_destroy(det), PJ_SUCCESS);
}

TEST_F(SpeakerStatusDetectorTest, MissingArgumentsAreRefused)
{
    // Starts as a non-null value that is no detector, so the null seen after the refused create
    // shows that the call itself cleared the output.
    speaker_status_detector *det = reinterpret_cast<speaker_status_detector *>(this);
    EXPECT_EQ(speaker_status_detector_create(nullptr, 20, &det), PJ_EINVAL);
    EXPECT_EQ(det, nullptr);
    EXPECT_EQ(speaker_status_detector_create(pool(), 20, nullptr), PJ_EINVAL);
    EXPECT_EQ(speaker_status_detector_update(nullptr, 0x80), PJ_EINVAL);
    EXPECT_EQ(speaker_status_detector_reset(nullptr), PJ_EINVAL);
    EXPECT_EQ(speaker_status_detector_destroy(nullptr), PJ_EINVAL);
    EXPECT_EQ(speaker_status_detector_get_state(nullptr), SPEAKER_STATUS_SILENT);
    EXPECT_EQ(speaker_status_detector_get_level(nullptr), 127);
}

} // namespace
