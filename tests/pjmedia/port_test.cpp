/*
 * Checks how pjmedia fills port and format descriptions and how its port calls hand over to a
 * port's own functions. The audio and video parts are table driven: a row gives the inputs, the
 * expected status and the expected rates, and a parameterised test compares the filled structure
 * field by field. The operations part plugs counting callbacks into a port on the stack, then
 * repeats the calls on a port with none. Every test runs on a fixture that swaps in its own video
 * format manager and puts the earlier one back afterwards.
 */
#include "ko_test.h"

#include <pjmedia/port.h>
#include <pj/errno.h>

#include <string>

namespace {

class PortTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The manager instance is shared by the whole process, so the current one is set aside
        // here and the slot emptied before a fresh manager is created for the test.
        prev_ = pjmedia_video_format_mgr_instance();
        pjmedia_video_format_mgr_set_instance(nullptr);
        ASSERT_EQ(pjmedia_video_format_mgr_create(pool(), 32, 0, &mgr_), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // Undone in reverse: mgr_ was created from the base fixture's pool(), so it has to go
        // before EngineTest::TearDown() runs.
        pjmedia_video_format_mgr_destroy(mgr_);
        pjmedia_video_format_mgr_set_instance(prev_);
        EngineTest::TearDown();
    }

    pjmedia_video_format_mgr *prev_ = nullptr;
    pjmedia_video_format_mgr *mgr_ = nullptr;
};

const pj_uint32_t kSig = PJMEDIA_FOURCC('P', 'T', 'S', 'T');

/* --- audio port info ---------------------------------------------------- */

struct AudioInfoCase
{
    const char *name;
    // spf counts samples over all channels together: 20 ms at 48000 Hz is 960 per channel, hence
    // 1920 for stereo.
    unsigned rate, channels, bits, spf;
    pj_status_t status;
    pj_uint32_t frame_usec, bps;
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of a dump
// of the struct's bytes.
void PrintTo(const AudioInfoCase &c, std::ostream *os) { *os << c.name; }

// Frame time is spf * 1000000 / (rate * channels) and bitrate is rate * channels * bits. For the
// stereo row that is 1920 * 1000000 / 96000 = 20000 usec and 48000 * 2 * 16 = 1536000. In the
// first saturated row only the bitrate overflows, at 2^37, while the frame time is still half a
// second.
const AudioInfoCase kAudioInfos[] = {
    {"wideband_mono_20ms", 16000, 1, 16, 320, PJ_SUCCESS, 20000, 256000},
    {"fullband_stereo_20ms", 48000, 2, 16, 1920, PJ_SUCCESS, 20000, 1536000},
    {"narrowband_10ms", 8000, 1, 16, 80, PJ_SUCCESS, 10000, 128000},
    /* Both divide the frame time. */
    {"zero_rate", 0, 1, 16, 320, PJ_EINVAL, 0, 0},
    {"zero_channels", 16000, 0, 16, 320, PJ_EINVAL, 0, 0},
    /* Past 32 bits: saturated, not wrapped. */
    {"bitrate_past_32_bits", 0x80000000u, 2, 32, 0x80000000u, PJ_SUCCESS, 500000, 0xFFFFFFFFu},
    {"frame_time_past_32_bits", 1, 1, 16, 0xFFFFFFFFu, PJ_SUCCESS, 0xFFFFFFFFu, 16},
};

class PortAudioInfo : public PortTest, public ::testing::WithParamInterface<AudioInfoCase>
{
};

TEST_P(PortAudioInfo, FillsAnL16Format)
{
    const AudioInfoCase &c = GetParam();
    pjmedia_port_info info;
    // The 0xEE fill makes a field the call did not write stand out, which matters most for the
    // refused rows, where detail_type must still read as NONE.
    memset(&info, 0xEE, sizeof(info));  /* zeroed whatever happens */
    pj_str_t name = pj_str((char *)"tone");
    EXPECT_EQ(pjmedia_port_info_init(&info, &name, kSig, c.rate, c.channels, c.bits, c.spf),
              c.status);
    EXPECT_EQ(info.signature, kSig);
    EXPECT_EQ(info.dir, (pj_uint32_t)PJMEDIA_DIR_ENCODING_DECODING);
    EXPECT_EQ(pj_strcmp2(&info.name, "tone"), 0);
    // A refused format still leaves signature, direction and name set, as checked above, but there
    // is no audio detail left to compare.
    if (c.status != PJ_SUCCESS) {
        EXPECT_EQ(info.fmt.detail_type, (pj_uint32_t)PJMEDIA_FORMAT_DETAIL_NONE);
        return;
    }
    EXPECT_EQ(info.fmt.id, (pj_uint32_t)PJMEDIA_FORMAT_L16);
    EXPECT_EQ(info.fmt.type, (pj_uint32_t)PJMEDIA_TYPE_AUDIO);
    const pjmedia_audio_format_detail *afd =
        pjmedia_format_get_audio_format_detail(&info.fmt, PJ_TRUE);
    ASSERT_NE(afd, nullptr);
    EXPECT_EQ(afd->clock_rate, c.rate);
    EXPECT_EQ(afd->channel_count, c.channels);
    EXPECT_EQ(afd->bits_per_sample, c.bits);
    EXPECT_EQ(afd->frame_time_usec, c.frame_usec);
    // L16 has a constant rate, so average and maximum must agree.
    EXPECT_EQ(afd->avg_bps, c.bps);
    EXPECT_EQ(afd->max_bps, c.bps);
}

// The lambda turns the row's name into the test name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PortAudioInfo, ::testing::ValuesIn(kAudioInfos),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(PortTest, AudioAccessorsReadBackTheInfo)
{
    pjmedia_port_info info;
    pj_str_t name = pj_str((char *)"snd");
    ASSERT_EQ(pjmedia_port_info_init(&info, &name, kSig, 48000, 2, 16, 1920), PJ_SUCCESS);
    EXPECT_EQ(PJMEDIA_PIA_SRATE(&info), 48000u);
    EXPECT_EQ(PJMEDIA_PIA_CCNT(&info), 2u);
    EXPECT_EQ(PJMEDIA_PIA_BITS(&info), 16u);
    // Read back in milliseconds from the stored 20000 usec.
    EXPECT_EQ(PJMEDIA_PIA_PTIME(&info), 20u);
    EXPECT_EQ(PJMEDIA_PIA_SPF(&info), 1920u);
    EXPECT_EQ(pjmedia_port_info_init(nullptr, &name, kSig, 48000, 2, 16, 1920), PJ_EINVAL);
}

/* --- video port info ---------------------------------------------------- */

struct VideoInfoCase
{
    const char *name;
    pj_uint32_t id, w, h, fps_num, fps_denum;
    pj_status_t status;
    pj_uint32_t bps;
};

void PrintTo(const VideoInfoCase &c, std::ostream *os) { *os << c.name; }

// Bitrate is bytes per frame * 8 * fps_num / fps_denum, truncated. I420 takes 1.5 bytes per pixel,
// so VGA is 460800 * 8 * 30 = 110592000, and at one frame in two seconds 460800 * 8 / 2 = 1843200.
// An id the manager does not know has no frame size to work from: the call succeeds with a rate of
// 0.
const VideoInfoCase kVideoInfos[] = {
    {"i420_vga_30", PJMEDIA_FORMAT_I420, 640, 480, 30, 1, PJ_SUCCESS, 110592000},
    /* 3,110,400 bytes x 8 x 30000 is past 32 bits before the division by
     * 1001; the result is not. */
    {"i420_1080p_ntsc", PJMEDIA_FORMAT_I420, 1920, 1080, 30000, 1001, PJ_SUCCESS, 745750249},
    /* 15.9 Gbit/s does not fit: saturated. */
    {"rgba_4k_60", PJMEDIA_FORMAT_RGBA, 3840, 2160, 60, 1, PJ_SUCCESS, 0xFFFFFFFFu},
    {"one_frame_in_two_seconds", PJMEDIA_FORMAT_I420, 640, 480, 1, 2, PJ_SUCCESS, 1843200},
    {"zero_denominator", PJMEDIA_FORMAT_I420, 640, 480, 30, 0, PJ_EINVAL, 0},
    {"zero_fps", PJMEDIA_FORMAT_I420, 640, 480, 0, 1, PJ_SUCCESS, 0},
    {"unknown_id", PJMEDIA_FOURCC('Q', 'Q', 'Q', 'Q'), 640, 480, 30, 1, PJ_SUCCESS, 0},
};

class PortVideoInfo : public PortTest, public ::testing::WithParamInterface<VideoInfoCase>
{
};

TEST_P(PortVideoInfo, FormatBitrateIsExactOrSaturated)
{
    const VideoInfoCase &c = GetParam();
    pjmedia_format fmt;
    EXPECT_EQ(pjmedia_format_init_video(&fmt, c.id, c.w, c.h, c.fps_num, c.fps_denum), c.status);
    /* The format is filled even when refused. */
    EXPECT_EQ(fmt.id, c.id);
    EXPECT_EQ(fmt.type, (pj_uint32_t)PJMEDIA_TYPE_VIDEO);
    EXPECT_EQ(fmt.detail_type, (pj_uint32_t)PJMEDIA_FORMAT_DETAIL_VIDEO);
    EXPECT_EQ(fmt.det.vid.size.w, c.w);
    EXPECT_EQ(fmt.det.vid.size.h, c.h);
    EXPECT_EQ(fmt.det.vid.fps.num, c.fps_num);
    EXPECT_EQ(fmt.det.vid.fps.denum, c.fps_denum);
    EXPECT_EQ(fmt.det.vid.avg_bps, c.bps);
    EXPECT_EQ(fmt.det.vid.max_bps, c.bps);

    pjmedia_port_info info;
    pj_str_t name = pj_str((char *)"vid");
    // Runs for the refused row too: building the port info copies the format without judging its
    // frame rate again.
    ASSERT_EQ(pjmedia_port_info_init2(&info, &name, kSig, PJMEDIA_DIR_DECODING, &fmt),
              PJ_SUCCESS);
    EXPECT_EQ(info.dir, (pj_uint32_t)PJMEDIA_DIR_DECODING);
    EXPECT_EQ(info.signature, kSig);
    EXPECT_EQ(pj_strcmp2(&info.name, "vid"), 0);
    // A whole-struct comparison, so the copy must also carry the bytes of the detail union that
    // video does not use.
    EXPECT_EQ(0, memcmp(&info.fmt, &fmt, sizeof(fmt)));
}

INSTANTIATE_TEST_SUITE_P(Cases, PortVideoInfo, ::testing::ValuesIn(kVideoInfos),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(PortTest, ZeroDenominatorIsLogged)
{
    pjmedia_format fmt;
    EXPECT_EQ(pjmedia_format_init_video(&fmt, PJMEDIA_FORMAT_VP8, 640, 360, 30, 0), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("zero fps denominator"));
    pjmedia_port_info info;
    EXPECT_EQ(pjmedia_port_info_init2(&info, nullptr, kSig, PJMEDIA_DIR_ENCODING, nullptr),
              PJ_EINVAL);
}

/* --- operations --------------------------------------------------------- */

struct Recorder
{
    int get = 0, put = 0, destroy = 0, lock = 0, unlock = 0;
    pjmedia_port *seen = nullptr;
    pjmedia_clock_src src = {};
};

// The callbacks are plain functions with no state of their own, so the port's pdata must point at
// a live Recorder before any of them is called.
Recorder *rec_of(pjmedia_port *p)
{
    return static_cast<Recorder *>(p->port_data.pdata);
}

pj_status_t rec_get(pjmedia_port *p, pjmedia_frame *f)
{
    rec_of(p)->get++;
    rec_of(p)->seen = p;
    f->type = PJMEDIA_FRAME_TYPE_AUDIO;
    return PJ_SUCCESS;
}
pj_status_t rec_put(pjmedia_port *p, pjmedia_frame *)
{
    rec_of(p)->put++;
    return PJ_EIGNORED;   /* the operation's own status comes back */
}
pj_status_t rec_destroy(pjmedia_port *p)
{
    rec_of(p)->destroy++;
    // Differs from the PJ_SUCCESS that a port without on_destroy gives, so the test can tell whose
    // answer came back.
    return PJ_EBUSY;
}
pj_status_t rec_lock(pjmedia_port *p)
{
    rec_of(p)->lock++;
    return PJ_SUCCESS;
}
pj_status_t rec_unlock(pjmedia_port *p)
{
    rec_of(p)->unlock++;
    return PJ_SUCCESS;
}
pjmedia_clock_src *rec_clock_src(pjmedia_port *p, pjmedia_dir dir)
{
    // Answering for one direction and not the other shows that dir is passed on unchanged.
    return dir == PJMEDIA_DIR_ENCODING ? &rec_of(p)->src : nullptr;
}

TEST_F(PortTest, OperationsAreCalledThrough)
{
    Recorder r;
    pjmedia_port port = {};
    port.port_data.pdata = &r;
    port.get_clock_src = &rec_clock_src;
    port.get_frame = &rec_get;
    port.put_frame = &rec_put;
    port.on_destroy = &rec_destroy;
    port.lock = &rec_lock;
    port.unlock = &rec_unlock;

    pjmedia_frame f = {};
    EXPECT_EQ(pjmedia_port_get_frame(&port, &f), PJ_SUCCESS);
    EXPECT_EQ(f.type, PJMEDIA_FRAME_TYPE_AUDIO);
    EXPECT_EQ(r.seen, &port);
    EXPECT_EQ(pjmedia_port_put_frame(&port, &f), PJ_EIGNORED);
    EXPECT_EQ(pjmedia_port_lock(&port), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_port_unlock(&port), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_port_destroy(&port), PJ_EBUSY);
    EXPECT_EQ(pjmedia_port_get_clock_src(&port, PJMEDIA_DIR_ENCODING), &r.src);
    EXPECT_EQ(pjmedia_port_get_clock_src(&port, PJMEDIA_DIR_DECODING), nullptr);
    // Five counted calls were made above; the clock source callback keeps no count.
    EXPECT_EQ(r.get + r.put + r.lock + r.unlock + r.destroy, 5);
}

TEST_F(PortTest, MissingOperationsHaveFixedAnswers)
{
    pjmedia_port bare = {};
    pjmedia_frame f = {};
    // Set to a real type first, so that NONE below can come only from the wrapper.
    f.type = PJMEDIA_FRAME_TYPE_VIDEO;
    EXPECT_EQ(pjmedia_port_get_frame(&bare, &f), PJ_EINVALIDOP);
    EXPECT_EQ(f.type, PJMEDIA_FRAME_TYPE_NONE) << "no stale frame handed on";
    EXPECT_EQ(pjmedia_port_put_frame(&bare, &f), PJ_EINVALIDOP);
    EXPECT_EQ(pjmedia_port_lock(&bare), PJ_EINVALIDOP);
    EXPECT_EQ(pjmedia_port_unlock(&bare), PJ_EINVALIDOP);
    // Unlike the other operations, destroying a port that has no callback counts as success.
    EXPECT_EQ(pjmedia_port_destroy(&bare), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_port_get_clock_src(&bare, PJMEDIA_DIR_ENCODING), nullptr);

    EXPECT_EQ(pjmedia_port_get_frame(nullptr, &f), PJ_EINVAL);
    // The port has no get_frame either, yet the answer is PJ_EINVAL and not PJ_EINVALIDOP:
    // arguments are checked before the slot.
    EXPECT_EQ(pjmedia_port_get_frame(&bare, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_port_put_frame(nullptr, &f), PJ_EINVAL);
    EXPECT_EQ(pjmedia_port_put_frame(&bare, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_port_lock(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_port_unlock(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_port_destroy(nullptr), PJ_EINVAL);
}

} // namespace
