/*
 * Drives a minimal video stream as a store of records: what the setters put in must come back
 * through the getters, and bad arguments must give an error code or a zero value. The fixture
 * makes a fresh stream for each test, so counters set in one test are not seen in the next. Flags
 * given to the statistics getters select parts of a record. The last test runs a writer thread
 * against a reader to show that a record is copied as one piece.
 */
#include "ko_test.h"

#include <pjmedia/format.h>
#include <pjmedia/stream/vid_stream.h>

#include <pj/errno.h>

#include <thread>

namespace {

class VidStreamTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        // The base fixture comes first, because the stream takes its memory from pool().
        EngineTest::SetUp();
        // Both direction bits are given, and 1000 is the start stamp the first test reads back. A
        // fatal failure here makes the framework skip the test body, so no test runs on a null
        // stream.
        ASSERT_EQ(pjmedia_vid_stream_create_least(pool(), PJMEDIA_STREAM_DIR_ENCODING |
                                                        PJMEDIA_STREAM_DIR_DECODING,
                                            1000, &s_),
                  PJ_SUCCESS);
    }
    pjmedia_vid_stream *s_ = nullptr;
};

TEST_F(VidStreamTest, StartsEmptyAndKeepsWhatIsSet)
{
    // 3 is the encoding and decoding bits together, as passed in SetUp.
    EXPECT_EQ(pjmedia_vid_stream_get_dir(s_), 3u);
    pjmedia_vid_stream_stat st;
    ASSERT_EQ(pjmedia_vid_stream_get_stat(s_, 2, &st), PJ_SUCCESS);
    EXPECT_EQ(st.start_stamp, 1000u);
    EXPECT_EQ(st.rx_pkt, 0u);
    EXPECT_EQ(st.rtcp.rx.update_count, 0u);
    EXPECT_EQ(pjmedia_vid_stream_get_rx_fmt_id(s_), 0u);
    EXPECT_EQ(pjmedia_vid_stream_get_encoder_param(s_).enc_fmt.id, 0u);

    // The record just read is changed and written back, so its other fields return to the stream
    // with the values they had.
    st.rx_pkt = 5;
    st.rx_loss_fraction_ema = 9;
    ASSERT_EQ(pjmedia_vid_stream_set_stat(s_, &st), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_get_stat(s_, 1, &st), PJ_SUCCESS);
    EXPECT_EQ(st.rx_pkt, 5u);
    EXPECT_EQ(st.rx_loss_fraction_ema, 9);

    pjmedia_vid_codec_param p;
    // Fields not set below are then known to be zero.
    pj_bzero(&p, sizeof(p));
    p.enc_fmt.id = PJMEDIA_FORMAT_VP8;
    p.enc_fmt.det.vid.size = {640, 480};
    p.dec_fmt.det.vid.size = {320, 240};
    p.standard_formats = 1;         /* the record's last word */
    ASSERT_EQ(pjmedia_vid_stream_set_codec_param(s_, &p), PJ_SUCCESS);
    // The checks touch both formats and the final word, so a copy that stops short or mixes the
    // two sizes is noticed.
    const pjmedia_vid_codec_param got = pjmedia_vid_stream_get_encoder_param(s_);
    EXPECT_EQ(got.enc_fmt.id, (pj_uint32_t)PJMEDIA_FORMAT_VP8);
    EXPECT_EQ(got.enc_fmt.det.vid.size.w, 640u);
    EXPECT_EQ(got.dec_fmt.det.vid.size.h, 240u);
    EXPECT_EQ(got.standard_formats, 1u);
    // H.264 differs from the VP8 set above, which shows that the receive format is kept apart from
    // the encoder's.
    ASSERT_EQ(pjmedia_vid_stream_set_rx_fmt_id(s_, PJMEDIA_FORMAT_H264), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_stream_get_rx_fmt_id(s_), (pj_uint32_t)PJMEDIA_FORMAT_H264);

    /* A pipeline being torn down cannot be read. */
    ASSERT_EQ(pjmedia_vid_stream_set_stat_unavailable(s_, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_stream_get_stat(s_, 3, &st), PJ_EINVALIDOP);
    // The refusal is a state and not an end: the same read succeeds once the mark is taken off.
    ASSERT_EQ(pjmedia_vid_stream_set_stat_unavailable(s_, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_stream_get_stat(s_, 3, &st), PJ_SUCCESS);
}

/* Flags choose the parts copied, and reset clears only those. */
TEST_F(VidStreamTest, ChannelStatisticsByPart)
{
    pjmedia_vid_channel_stat ch;
    // One field is set in each part, so the reads below can tell which part was copied.
    pj_bzero(&ch, sizeof(ch));
    ch.enc.output_frames = 30;
    ch.dec.frame_rate = 24.5f;
    ASSERT_EQ(pjmedia_vid_stream_set_channel_stat(s_, &ch), PJ_SUCCESS);

    // Not cleared on purpose of the check: the zero expected for the encoder part has to be
    // written by the call.
    pjmedia_vid_channel_stat got;
    ASSERT_EQ(pjmedia_vid_stream_get_channel_stat(s_, 1, PJMEDIA_VID_CHANNEL_DECODER, &got,
                                                  PJ_FALSE),
              PJ_SUCCESS);
    EXPECT_EQ(got.enc.output_frames, 0u);
    EXPECT_FLOAT_EQ(got.dec.frame_rate, 24.5f);
    // A read with reset returns the values from before the reset, here 30. The decoder part, still
    // 24.5 in the buffer from the last read, must come back as zero.
    ASSERT_EQ(pjmedia_vid_stream_get_channel_stat(s_, 1, PJMEDIA_VID_CHANNEL_ENCODER, &got,
                                                  PJ_TRUE),
              PJ_SUCCESS);
    EXPECT_EQ(got.enc.output_frames, 30u);
    EXPECT_FLOAT_EQ(got.dec.frame_rate, 0.0f);
    ASSERT_EQ(pjmedia_vid_stream_get_channel_stat(s_, 1, 3, &got, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(got.enc.output_frames, 0u);       /* reset */
    EXPECT_FLOAT_EQ(got.dec.frame_rate, 24.5f); /* kept */

    // A zero second argument, an empty part mask and a null stream are each refused.
    EXPECT_EQ(pjmedia_vid_stream_get_channel_stat(s_, 0, 3, &got, PJ_FALSE), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_stream_get_channel_stat(s_, 1, 0, &got, PJ_FALSE), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_stream_get_channel_stat(nullptr, 1, 3, &got, PJ_FALSE), PJ_EINVAL);
}

TEST_F(VidStreamTest, JitterBufferStateOnceSet)
{
    pjmedia_jb_state jb;
    // Before a first set there is no state to give, which is reported as not found and not as a
    // bad argument.
    EXPECT_EQ(pjmedia_vid_stream_get_stat_jbuf(s_, &jb), PJ_ENOTFOUND);
    pj_bzero(&jb, sizeof(jb));
    jb.gets = 12;
    ASSERT_EQ(pjmedia_vid_stream_set_stat_jbuf(s_, &jb), PJ_SUCCESS);
    pjmedia_jb_state got;
    ASSERT_EQ(pjmedia_vid_stream_get_stat_jbuf(s_, &got), PJ_SUCCESS);
    EXPECT_EQ(got.gets, 12u);
}

TEST_F(VidStreamTest, NullArguments)
{
    pjmedia_vid_stream_stat st;
    pjmedia_jb_state jb;
    pjmedia_vid_stream *out = nullptr;
    EXPECT_EQ(pjmedia_vid_stream_create_least(nullptr, 3, 0, &out), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_stream_create_least(pool(), 3, 0, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_stream_destroy_least(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_stream_destroy_least(s_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_stream_get_stat(nullptr, 3, &st), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_stream_get_stat(s_, 3, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_stream_get_stat_jbuf(nullptr, &jb), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_stream_set_stat(s_, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_stream_set_stat_jbuf(s_, nullptr), PJ_EINVAL);
    // Getters that return a value have no status to give, so a null stream yields zero or a zeroed
    // record.
    EXPECT_EQ(pjmedia_vid_stream_get_dir(nullptr), 0u);
    EXPECT_EQ(pjmedia_vid_stream_get_rx_fmt_id(nullptr), 0u);
    EXPECT_EQ(pjmedia_vid_stream_get_encoder_param(nullptr).dec_fmt.det.vid.size.w, 0u);
}

/* The pipeline's thread writes while the call engine reads. */
TEST_F(VidStreamTest, RecordsAreCopiedWhole)
{
    std::thread writer([this] {
        pjmedia_vid_stream_stat st;
        pj_bzero(&st, sizeof(st));
        for (pj_uint32_t i = 1; i <= 2000; ++i) {
            // Both counters always get the same number, so a reader that sees two different ones
            // has caught a half-written record.
            st.rx_pkt = st.tx_pkt = i;
            (void)pjmedia_vid_stream_set_stat(s_, &st);
        }
    });
    pjmedia_vid_stream_stat st;
    // Counts failed reads as well as unequal counters.
    int torn = 0;
    for (int i = 0; i < 2000; ++i) {
        if (pjmedia_vid_stream_get_stat(s_, 3, &st) != PJ_SUCCESS || st.rx_pkt != st.tx_pkt)
            ++torn;
    }
    // The writer uses the fixture's stream, so it must end before the test does.
    writer.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
