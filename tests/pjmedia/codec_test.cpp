#include "ko_test.h"

#include <pjmedia/codec.h>
#include <pjmedia/errno.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/string.h>

#include <cstring>
#include <string>

namespace {

/* A factory that refuses every pool. */
pj_pool_t *no_pool(pj_pool_factory *, const char *, pj_size_t, pj_size_t)
{
    return nullptr;
}

class CodecMgrTest : public ko_test::EngineTest
{
};

TEST_F(CodecMgrTest, InitCreatesPoolAndMutexAndDestroyGivesThemBack)
{
    pjmedia_codec_mgr mgr;
    std::memset(&mgr, 0x5a, sizeof(mgr));
    const pj_size_t before = cp_.used_count;
    ASSERT_EQ(pjmedia_codec_mgr_init(&mgr, &cp_.factory), PJ_SUCCESS);
    EXPECT_EQ(mgr.pf, &cp_.factory);
    ASSERT_NE(mgr.pool, nullptr);
    ASSERT_NE(mgr.mutex, nullptr);
    EXPECT_EQ(cp_.used_count, before + 1);
    /* The mutex is recursive: the codec factories call back into it. */
    EXPECT_EQ(pj_mutex_lock(mgr.mutex), PJ_SUCCESS);
    EXPECT_EQ(pj_mutex_lock(mgr.mutex), PJ_SUCCESS);
    pj_mutex_unlock(mgr.mutex);
    pj_mutex_unlock(mgr.mutex);

    EXPECT_EQ(pjmedia_codec_mgr_destroy(&mgr), PJ_SUCCESS);
    EXPECT_EQ(cp_.used_count, before);
    EXPECT_EQ(mgr.pool, nullptr);
    EXPECT_EQ(mgr.mutex, nullptr);
    /* A zeroed manager destroys as nothing. */
    EXPECT_EQ(pjmedia_codec_mgr_destroy(&mgr), PJ_SUCCESS);
}

TEST_F(CodecMgrTest, FailuresLeaveNothingBehind)
{
    pjmedia_codec_mgr mgr;
    EXPECT_EQ(pjmedia_codec_mgr_init(nullptr, &cp_.factory), PJ_EINVAL);
    EXPECT_EQ(pjmedia_codec_mgr_init(&mgr, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_codec_mgr_destroy(nullptr), PJ_EINVAL);

    pj_pool_factory refusing = cp_.factory;
    refusing.create_pool = &no_pool;
    std::memset(&mgr, 0x5a, sizeof(mgr));
    EXPECT_EQ(pjmedia_codec_mgr_init(&mgr, &refusing), PJ_ENOMEM);
    EXPECT_EQ(mgr.pool, nullptr);
    EXPECT_EQ(mgr.mutex, nullptr) << "zeroed before anything was made";
}

pj_str_t text(const char *s)
{
    return pj_str(const_cast<char *>(s));
}

std::string str(const pj_str_t &s)
{
    return std::string(s.ptr ? s.ptr : "", (size_t)s.slen);
}

pjmedia_codec_info audio_info(const char *name, unsigned rate, unsigned pt = 120)
{
    pjmedia_codec_info info;
    std::memset(&info, 0, sizeof(info));
    info.type = PJMEDIA_TYPE_AUDIO;
    info.pt = pt;
    info.encoding_name = text(name);
    info.clock_rate = rate;
    info.channel_cnt = 1;
    return info;
}

class CodecDefaultsTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_codec_mgr_init(&mgr_, &cp_.factory), PJ_SUCCESS);
    }
    void TearDown() override
    {
        pjmedia_codec_mgr_destroy(&mgr_);
        EngineTest::TearDown();
    }
    pjmedia_codec_mgr mgr_;
};

TEST_F(CodecDefaultsTest, OpusDefaultsFollowTheRateTable)
{
    struct
    {
        unsigned rate;
        unsigned row_rate, avg, min, max;
    } cases[] = {
        {16000, 16000, 25000, 6000, 32000},
        {8000, 8000, 12000, 6000, 16000},
        {24000, 24000, 30000, 6000, 30000},
        {48000, 48000, 40000, 6000, 40000},
        /* No row of its own: the first row. */
        {12000, 16000, 25000, 6000, 32000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        pjmedia_codec_info info = audio_info("OpUs", c.rate, 97);
        pjmedia_codec_param param;
        std::memset(&param, 0x5a, sizeof(param));
        ASSERT_EQ(pjmedia_codec_mgr_get_default_param(&mgr_, &info, &param), PJ_SUCCESS);
        EXPECT_EQ(param.info.clock_rate, c.row_rate);
        EXPECT_EQ(param.info.avg_bps, c.avg);
        EXPECT_EQ(param.info.min_bps, c.min);
        EXPECT_EQ(param.info.max_bps, c.max);
        EXPECT_EQ(param.info.channel_cnt, 1u);
        EXPECT_EQ(param.info.frm_per_pkt, 1);
        EXPECT_EQ(param.info.frm_ptime, 20);
        EXPECT_EQ(param.info.pcm_bits_per_sample, 16);
        EXPECT_EQ(param.info.pt, 97) << "the info's payload type";
        /* Concealment 1, encoder FEC, decoder FEC and delayed FEC; no DTX. */
        EXPECT_EQ(param.setting.flags, (1u << PJMEDIA_CODEC_PLC_SHIFT) | PJMEDIA_CODEC_ENC_FEC |
                                           PJMEDIA_CODEC_DEC_FEC | PJMEDIA_CODEC_DEC_DELAY_FEC);
        EXPECT_EQ(param.setting.flags & PJMEDIA_CODEC_DTX, 0u);
        EXPECT_EQ(param.setting.max_cpu, 0u);
        EXPECT_EQ(param.setting.vad_threshold, 0);

        const char *enc[][2] = {{"encoder_complexity", "1"},
                                {"cbr", "0"},
                                {"auto_bitrate", "0"},
                                {"packet_loss_perc", "0"}};
        ASSERT_EQ(param.setting.enc_fmtp.cnt, 4);
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(str(param.setting.enc_fmtp.param[i].name), enc[i][0]);
            EXPECT_EQ(str(param.setting.enc_fmtp.param[i].val), enc[i][1]);
        }
        ASSERT_EQ(param.setting.dec_fmtp.cnt, 1);
        EXPECT_EQ(str(param.setting.dec_fmtp.param[0].name), "decoder_gain");
        EXPECT_EQ(str(param.setting.dec_fmtp.param[0].val), "0");
    }
}

TEST_F(CodecDefaultsTest, RefusalsNameTheirCause)
{
    pjmedia_codec_info video = audio_info("opus", 16000);
    video.type = PJMEDIA_TYPE_VIDEO;
    /* "%s/16000/1" beyond 31 characters. */
    const std::string long_name(30, 'o');
    pjmedia_codec_mgr never_initialised;
    std::memset(&never_initialised, 0, sizeof(never_initialised));
    struct
    {
        const char *name;
        pjmedia_codec_mgr *mgr;
        pjmedia_codec_info info;
        pj_status_t want;
    } cases[] = {
        {"other_codec", &mgr_, audio_info("speex", 16000), PJMEDIA_CODEC_EUNSUP},
        {"opus_prefix_only", &mgr_, audio_info("opu", 16000), PJMEDIA_CODEC_EUNSUP},
        {"rate_without_opus", &mgr_, audio_info("opus", 44100), PJMEDIA_CODEC_EUNSUP},
        {"video", &mgr_, video, PJMEDIA_CODEC_EUNSUP},
        {"id_too_long", &mgr_, audio_info(long_name.c_str(), 16000), PJ_EINVAL},
        {"no_manager", nullptr, audio_info("opus", 16000), PJ_EINVAL},
        {"manager_not_initialised", &never_initialised, audio_info("opus", 16000),
         PJ_EINVALIDOP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_codec_param param;
        EXPECT_EQ(pjmedia_codec_mgr_get_default_param(c.mgr, &c.info, &param), c.want);
    }
    pjmedia_codec_info info = audio_info("opus", 16000);
    pjmedia_codec_param param;
    EXPECT_EQ(pjmedia_codec_mgr_get_default_param(&mgr_, nullptr, &param), PJ_EINVAL);
    EXPECT_EQ(pjmedia_codec_mgr_get_default_param(&mgr_, &info, nullptr), PJ_EINVAL);
}

} // namespace
