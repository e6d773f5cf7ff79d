#include "ko_test.h"

#include <pjmedia/stream/stream_info.h>

#include <pj/errno.h>

#include <cstring>
#include <string>

namespace {

/* Prefetch counts follow the delays in whole frames; bounds below one
 * frame fall back, and none exceeds the one above it. */
TEST(StreamInfoTest, JitterBufferCountsFromTheDelays)
{
    struct Case
    {
        int prefetch_ms, min_ms, max_ms, size_ms;
        unsigned frame_ms;
        unsigned prefetch, min_pre, max_pre, capacity;
    } cases[] = {
        /* The defaults: 2 s of 20-ms frames, derived bounds. */
        {-1, -1, -1, 2000, 20, 0, 1, 80, 100},
        {-1, -1, -1, 2000, 60, 0, 1, 27, 34},        /* 2,000 ms rounds up */
        {120, 40, 400, 2000, 20, 6, 2, 20, 100},
        {19, 19, 19, 2000, 20, 0, 1, 80, 100},       /* below one frame */
        {-1, -1, -1, 10, 20, 0, 1, 20, 25},          /* size below a frame: 500 ms */
        {-1, -1, 5000, 1000, 20, 0, 1, 50, 50},      /* maximum cut to the size */
        {3000, 3000, 400, 2000, 20, 20, 20, 20, 100}, /* cut to the maximum */
        {-1, -1, -1, 2000, 2000, 0, 0, 0, 1},        /* one frame: nothing to prefetch */
    };
    for (const Case &c : cases) {
        pjmedia_stream_jb_setting jb = {};
        jb.prefetch_ms = c.prefetch_ms;
        jb.min_prefetch_ms = c.min_ms;
        jb.max_prefetch_ms = c.max_ms;
        jb.max_size_ms = c.size_ms;
        pjmedia_stream_jb_config out = {};
        ASSERT_EQ(pjmedia_stream_jb_config_of(&jb, c.frame_ms, &out), PJ_SUCCESS);
        const std::string at = std::to_string(c.prefetch_ms) + "/" + std::to_string(c.min_ms) +
                               "/" + std::to_string(c.max_ms) + "/" + std::to_string(c.size_ms) +
                               " @" + std::to_string(c.frame_ms);
        EXPECT_EQ(out.prefetch, c.prefetch) << at;
        EXPECT_EQ(out.min_prefetch, c.min_pre) << at;
        EXPECT_EQ(out.max_prefetch, c.max_pre) << at;
        EXPECT_EQ(out.capacity, c.capacity) << at;
    }
    pjmedia_stream_jb_setting jb = {};
    pjmedia_stream_jb_config out;
    EXPECT_EQ(pjmedia_stream_jb_config_of(&jb, 0, &out), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_jb_config_of(nullptr, 20, &out), PJ_EINVAL);
}

/* Every count the stream divides by must be there before it is used;
 * bitrates and frames per packet are put right rather than refused. */
TEST(StreamInfoTest, CodecParametersTheStreamCanRunOn)
{
    struct Case
    {
        unsigned clock, channels, ptime, pt, khz;
        pj_status_t status;
    } cases[] = {
        {48000, 1, 20, 120, 16, PJ_SUCCESS},
        {8000, 1, 10, 9, 8, PJ_SUCCESS},
        {48000, 1, 0, 120, 16, PJ_EINVAL},       /* frame ms */
        {999, 1, 20, 120, 16, PJ_EINVAL},        /* no samples per ms */
        {48000, 0, 20, 120, 16, PJ_EINVAL},      /* channels */
        {48000, 1, 20, 120, 0, PJ_EINVAL},       /* RTP clock */
        {1000, 1, 1, 9, 8, PJ_EINVAL},           /* G.722 step of 0 */
        {1000, 1, 1, 120, 8, PJ_SUCCESS},        /* the same without G.722 */
    };
    for (const Case &c : cases) {
        pjmedia_codec_param p = {};
        p.info.clock_rate = c.clock;
        p.info.channel_cnt = c.channels;
        p.info.frm_ptime = (pj_uint16_t)c.ptime;
        EXPECT_EQ(pjmedia_stream_check_codec_param(&p, c.pt, c.khz), c.status)
            << c.clock << "/" << c.channels << "/" << c.ptime << "/" << c.pt << "/" << c.khz;
    }
    pjmedia_codec_param p = {};
    p.info.clock_rate = 16000;
    p.info.channel_cnt = 1;
    p.info.frm_ptime = 20;
    p.info.avg_bps = 24000;
    p.info.min_bps = 32000;
    p.info.max_bps = 8000;
    ASSERT_EQ(pjmedia_stream_check_codec_param(&p, 120, 16), PJ_SUCCESS);
    EXPECT_EQ(p.info.max_bps, 24000u);
    EXPECT_EQ(p.info.min_bps, 24000u);
    EXPECT_EQ(p.info.frm_per_pkt, 1);
    EXPECT_EQ(pjmedia_stream_check_codec_param(nullptr, 120, 16), PJ_EINVAL);
}

TEST(StreamInfoTest, SizesDerivedAtCreation)
{
    struct Mtu
    {
        unsigned mtu;
        int af;
        unsigned out;
    } mtus[] = {
        {1470, 2, 1442}, {1470, 23, 1422}, {101, 2, 73},  {100, 2, 1442},
        {0, 23, 1422},   {1471, 2, 1442},  {1200, 2, 1172},
    };
    for (const Mtu &m : mtus)
        EXPECT_EQ(pjmedia_stream_encode_mtu(m.mtu, m.af), m.out) << m.mtu << "/" << m.af;

    pjmedia_codec_param p = {};
    p.info.frm_ptime = 20;
    p.info.max_bps = 64001;         /* 320.005 bytes: rounds up */
    EXPECT_EQ(pjmedia_stream_jb_frame_size(&p), 321u);
    p.info.max_rx_frame_size = 200;
    EXPECT_EQ(pjmedia_stream_jb_frame_size(&p), 200u);

    EXPECT_EQ(pjmedia_stream_max_plc(20), 3000u);
    EXPECT_EQ(pjmedia_stream_max_plc(7), 8572u);
    EXPECT_EQ(pjmedia_stream_max_plc(0), 0u);

    EXPECT_EQ(pjmedia_stream_rtcp_interval(16, 0), 72000u);
    EXPECT_EQ(pjmedia_stream_rtcp_interval(48, 1999), 48u * 5499);

    EXPECT_EQ(pjmedia_stream_channel_buf_size(6000), 162u);
    EXPECT_EQ(pjmedia_stream_channel_buf_size(150000), 1420u);
    EXPECT_EQ(pjmedia_stream_channel_buf_size(0xFFFFFFFFu), 1420u);
}

TEST(StreamInfoTest, StreamNameFromTheSixthCharacter)
{
    char name80[PJMEDIA_STREAM_INFO_NAME_SIZE];
    std::memset(name80, 'x', sizeof(name80));     /* no terminator */
    struct Case
    {
        const char *info;
        const char *name;
    } cases[] = {
        {"1234567890@example.org", "aud_str_67890@example.org"},
        {"1234567890abcdefghijklmnopqrstuvwxyz", "aud_str_67890abcdefghijklmnopqr"}, /* 32 */
        {"abcdef", "aud_str_f"},
        {"abcde", "aud_str_"},
        {"ab", "aud_str_"},
        {"", "aud_str_"},
        {nullptr, "aud_str_"},
        {name80, "aud_str_" "xxxxxxxxxxxxxxxxxxxxxxx"},
    };
    for (const Case &c : cases) {
        char buf[32];
        const unsigned n = pjmedia_stream_make_name(c.info, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.name);
        EXPECT_EQ(n, std::strlen(c.name));
    }
    /* An unterminated info name is read no further than its room. */
    char big[200];
    EXPECT_EQ(pjmedia_stream_make_name(name80, big, sizeof(big)),
              8u + PJMEDIA_STREAM_INFO_NAME_SIZE - 6);
}

/* The copy owns its texts: the name is cut and terminated, the encoding
 * name points into the copy whoever held it. */
TEST(StreamInfoTest, CopyOwnsItsTexts)
{
    pjmedia_stream_info src;
    ASSERT_EQ(pjmedia_stream_info_default(&src), PJ_SUCCESS);
    EXPECT_EQ(src.jb.max_size_ms, 2000);
    EXPECT_EQ(src.jb.prefetch_ms, -1);
    EXPECT_EQ(src.max_ts_jitter_ms, 200);
    EXPECT_EQ(src.mtu, 1470u);
    std::memset(src.name, 'n', sizeof(src.name));
    char external[64];
    std::memset(external, 'o', sizeof(external));
    src.fmt.encoding_name.ptr = external;
    src.fmt.encoding_name.slen = sizeof(external);
    src.param.info.avg_bps = 24000;

    pjmedia_stream_info dst;
    ASSERT_EQ(pjmedia_stream_info_copy(&dst, &src), PJ_SUCCESS);
    external[0] = 'X';
    EXPECT_EQ(std::strlen(dst.name), sizeof(dst.name) - 1);
    EXPECT_EQ(dst.fmt.encoding_name.ptr, dst.enc_name);
    EXPECT_EQ(dst.fmt.encoding_name.slen, (pj_ssize_t)(PJMEDIA_STREAM_ENC_NAME_SIZE - 1));
    EXPECT_EQ(dst.enc_name[0], 'o');
    EXPECT_EQ(dst.param.info.avg_bps, 24000u);

    /* A copy of a copy points at its own buffer, not the first one's. */
    pjmedia_stream_info again;
    ASSERT_EQ(pjmedia_stream_info_copy(&again, &dst), PJ_SUCCESS);
    dst.enc_name[0] = 'Y';
    EXPECT_EQ(again.fmt.encoding_name.ptr, again.enc_name);
    EXPECT_EQ(again.enc_name[0], 'o');

    /* In place, an encoding name elsewhere is taken in. */
    src.fmt.encoding_name = pj_str(const_cast<char *>("opus"));
    ASSERT_EQ(pjmedia_stream_info_copy(&src, &src), PJ_SUCCESS);
    EXPECT_STREQ(src.enc_name, "opus");
    EXPECT_EQ(src.fmt.encoding_name.ptr, src.enc_name);
    EXPECT_EQ(pjmedia_stream_info_oob_nack_cache(&src), 0u);
    src.nack.oob_nack = 3;
    EXPECT_EQ(pjmedia_stream_info_oob_nack_cache(&src), 63u);
}

} // namespace
