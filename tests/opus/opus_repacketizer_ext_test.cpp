/* The two repacketizer accessors of the engine's Opus build: the length of a
 * collected frame and cutting the collected frames back. */
#include <opus.h>
#include <opus_ext.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

/* A code-0 SILK packet (narrowband 20 ms, mono) with n payload bytes. */
std::vector<unsigned char> silk_packet(size_t n)
{
    std::vector<unsigned char> p(1 + n, 0x5a);
    p[0] = 0x08;
    return p;
}

class OpusRepacketizerExt : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rp_ = opus_repacketizer_create();
        ASSERT_NE(rp_, nullptr);
        for (size_t i = 0; i < packets_.size(); ++i)
            ASSERT_EQ(opus_repacketizer_cat(rp_, packets_[i].data(),
                                            static_cast<opus_int32>(packets_[i].size())),
                      OPUS_OK);
    }
    void TearDown() override { opus_repacketizer_destroy(rp_); }

    OpusRepacketizer *rp_ = nullptr;
    std::vector<std::vector<unsigned char>> packets_{silk_packet(252), silk_packet(100),
                                                     silk_packet(7)};
};

TEST_F(OpusRepacketizerExt, FrameLengthByIndex)
{
    EXPECT_EQ(opus_repacketizer_get_frame_len(rp_, 0), 252);
    EXPECT_EQ(opus_repacketizer_get_frame_len(rp_, 1), 100);
    EXPECT_EQ(opus_repacketizer_get_frame_len(rp_, 2), 7);
    EXPECT_EQ(opus_repacketizer_get_frame_len(rp_, 3), OPUS_BAD_ARG);
    EXPECT_EQ(opus_repacketizer_get_frame_len(rp_, -1), OPUS_BAD_ARG);
}

TEST_F(OpusRepacketizerExt, CutBackDropsTheLastFrames)
{
    EXPECT_EQ(opus_repacketizer_set_nb_frames(rp_, 4), OPUS_BAD_ARG);
    EXPECT_EQ(opus_repacketizer_set_nb_frames(rp_, -1), OPUS_BAD_ARG);
    EXPECT_EQ(opus_repacketizer_get_nb_frames(rp_), 3);

    ASSERT_EQ(opus_repacketizer_set_nb_frames(rp_, 2), OPUS_OK);
    EXPECT_EQ(opus_repacketizer_get_nb_frames(rp_), 2);
    EXPECT_EQ(opus_repacketizer_get_frame_len(rp_, 2), OPUS_BAD_ARG);
    // Two frames of different lengths: TOC, one length byte pair for the
    // first (252 takes two bytes), the data.
    unsigned char out[400];
    EXPECT_EQ(opus_repacketizer_out(rp_, out, sizeof out), 1 + 2 + 252 + 100);

    // The frames after the cut are appended in its place.
    const std::vector<unsigned char> next = silk_packet(9);
    ASSERT_EQ(opus_repacketizer_cat(rp_, next.data(), static_cast<opus_int32>(next.size())),
              OPUS_OK);
    EXPECT_EQ(opus_repacketizer_get_frame_len(rp_, 2), 9);

    // Cut back to nothing: the next append may start a new TOC.
    ASSERT_EQ(opus_repacketizer_set_nb_frames(rp_, 0), OPUS_OK);
    EXPECT_EQ(opus_repacketizer_out(rp_, out, sizeof out), OPUS_BAD_ARG);
    std::vector<unsigned char> wide = silk_packet(5);
    wide[0] = 0x48; // wideband: a TOC that could not join the frames above
    EXPECT_EQ(opus_repacketizer_cat(rp_, wide.data(), static_cast<opus_int32>(wide.size())),
              OPUS_OK);
}

} // namespace
