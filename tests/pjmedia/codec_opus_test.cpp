/*
 * Registers the Opus codec factory on a media endpoint and checks what that leaves behind in the
 * codec manager, the pool counts and the log. Registration is one state for the process, so the
 * tests pair each init with a deinit, partly through the fixture's TearDown. The failure tests
 * make a step of the registration fail, check that no pool or codec entry remains, then remove the
 * cause and register again. The factory tests go through the codec manager to read the offered
 * codecs, their priorities and their default parameters.
 */
#include "codec_opus_fixture.h"
#include "ko_fail_pool.h"

#include <pjmedia/codec.h>
#include <pjmedia/codec_opus.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/errno.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cstring>
#include <string>

namespace {

// Put in place of a factory's create_pool to make the next pool creation fail.
pj_pool_t *no_pool(pj_pool_factory *, const char *, pj_size_t, pj_size_t)
{
    return nullptr;
}

using CodecOpusTest = ko_test::OpusEndptTest;

TEST_F(CodecOpusTest, RegistersOncePerProcessAndDeinitGivesThePoolBack)
{
    // Pool counts are compared with this baseline, because the endpoint already holds pools of its
    // own.
    const pj_size_t before = cp_.used_count;
    ASSERT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(cp_.used_count, before + 1);
    EXPECT_EQ(log_.count("pjmedia_codec_opus_init success"), 1u);

    /* A later call, even without an endpoint, finds it registered. */
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    // The registered state is looked at before the argument. While unregistered, the same null
    // endpoint gives PJ_EINVAL, as the next test shows.
    EXPECT_EQ(pjmedia_codec_opus_init(nullptr), PJ_SUCCESS);
    EXPECT_EQ(cp_.used_count, before + 1);
    EXPECT_EQ(log_.count("pjmedia_codec_opus_init success"), 1u);

    ASSERT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(cp_.used_count, before);
    // A deinit with nothing registered succeeds, which lets the fixture's TearDown call it after
    // every test.
    EXPECT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);

    /* Registering again after a deinit works. */
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_codec_opus_is_registered());
}

TEST_F(CodecOpusTest, FailuresLeaveNothingBehindAndAllowALaterTry)
{
    EXPECT_EQ(pjmedia_codec_opus_init(nullptr), PJ_EINVAL);

    const pj_size_t before = cp_.used_count;
    // The real function must be put back before anything else needs a pool, including the later
    // registration.
    auto saved = cp_.factory.create_pool;
    cp_.factory.create_pool = &no_pool;
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_ENOMEM);
    cp_.factory.create_pool = saved;
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());

    /* An endpoint whose codec manager is gone. */
    pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt_);
    ASSERT_EQ(pjmedia_codec_mgr_destroy(mgr), PJ_SUCCESS);
    // A fresh baseline, since destroying the manager gave its own pool back.
    const pj_size_t without_mgr = cp_.used_count;
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_EINVALIDOP);
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(cp_.used_count, without_mgr);
    EXPECT_EQ(log_.count("pjmedia_codec_opus_init success"), 0u);

    /* Once it is back, the same endpoint registers. */
    ASSERT_EQ(pjmedia_codec_mgr_init(mgr, &cp_.factory), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    // The manager's pool is back and the Opus factory's has been added, which makes one more than
    // at the start.
    EXPECT_EQ(cp_.used_count, before + 1);
}

/* A factory holding 31 of the manager's 32 codec slots. */
pj_status_t crowd_enum(pjmedia_codec_factory *, unsigned *count, pjmedia_codec_info info[])
{
    // 31 leaves a single free slot, one too few for the two Opus codecs.
    const unsigned n = PJMEDIA_CODEC_MGR_MAX_CODECS - 1;
    for (unsigned i = 0; i < n && i < *count; ++i) {
        std::memset(&info[i], 0, sizeof(info[i]));
        info[i].type = PJMEDIA_TYPE_AUDIO;
        info[i].encoding_name = pj_str(const_cast<char *>("crowd"));
        // A different rate for each entry gives each codec its own id, from crowd/1000/1 to
        // crowd/1030/1.
        info[i].clock_rate = 1000 + i;
        info[i].channel_cnt = 1;
    }
    *count = n;
    // The full number is reported in count even when fewer entries fitted.
    return PJ_SUCCESS;
}

// Does nothing, but has to exist: the manager refuses a factory that has no destroy function.
pj_status_t crowd_destroy(void)
{
    return PJ_SUCCESS;
}

TEST_F(CodecOpusTest, ARefusedRegistrationIsReturnedAndKeepsNothing)
{
    // Only the enumeration and destroy entries are filled; this test asks for no parameters and no
    // codec from the crowd factory.
    pjmedia_codec_factory_op op = {nullptr, nullptr, &crowd_enum, nullptr, nullptr,
                                   &crowd_destroy};
    // Lives on the stack and is linked into the manager's list, so it must be unregistered before
    // the test returns.
    pjmedia_codec_factory crowd;
    std::memset(&crowd, 0, sizeof(crowd));
    crowd.op = &op;
    pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt_);
    ASSERT_EQ(pjmedia_codec_mgr_register_factory(mgr, &crowd), PJ_SUCCESS);

    const pj_size_t before = cp_.used_count;
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_ETOOMANY) << "two codecs, one slot";
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(cp_.used_count, before) << "the factory's pool went back";
    // Still 31: 31 + 2 = 33 is over the limit, and the one codec that would have fitted was not
    // added either.
    EXPECT_EQ(mgr->codec_cnt, PJMEDIA_CODEC_MGR_MAX_CODECS - 1);
    EXPECT_EQ(log_.count("pjmedia_codec_opus_init success"), 0u);

    /* With room again it registers. */
    ASSERT_EQ(pjmedia_codec_mgr_unregister_factory(mgr, &crowd), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    EXPECT_EQ(mgr->codec_cnt, 2u);
}

TEST(CodecOpusFailPool, AMutexThatCannotBeMadeReleasesThePool)
{
#ifndef NDEBUG
    GTEST_SKIP() << "the runtime asserts on a mutex it cannot allocate in debug builds";
#endif
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, KO_FAIL_POOL_NONE), PJ_SUCCESS);
    pjmedia_endpt *endpt = nullptr;
    ASSERT_EQ(pjmedia_endpt_create(&f.base, nullptr, 0, &endpt), PJ_SUCCESS);

    /* The next pool made is the factory's: it has room for nothing. */
    const unsigned live = f.live;
    // The limit is set to the current creation count so that it falls on the next pool; nothing
    // may create a pool between here and the init.
    f.limited = f.created;
    pj_status_t st = pjmedia_codec_opus_init(endpt);
    // Only failure is required; the exact status is left open.
    EXPECT_NE(st, PJ_SUCCESS);
    // Without this check the test could pass because of some other failure.
    EXPECT_TRUE(f.refused) << "the factory's pool was not the one that ran out";
    EXPECT_EQ(f.live, live);
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());

    f.limited = KO_FAIL_POOL_NONE;
    EXPECT_EQ(pjmedia_codec_opus_init(endpt), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
    EXPECT_EQ(f.live, live);
    EXPECT_EQ(pjmedia_endpt_destroy(endpt), PJ_SUCCESS);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

// Wraps s without copying it, so the characters must outlive the result.
pj_str_t text(const char *s)
{
    return pj_str(const_cast<char *>(s));
}

// Copies by length, because a pj_str_t need not end in a terminator; a null pointer is replaced by
// an empty string.
std::string str(const pj_str_t &s)
{
    return std::string(s.ptr ? s.ptr : "", (size_t)s.slen);
}

pjmedia_codec_info audio_info(const char *name, unsigned rate, unsigned pt = 120)
{
    pjmedia_codec_info info;
    // Clears the fields that are not set below, so that they do not hold stack garbage.
    std::memset(&info, 0, sizeof(info));
    info.type = PJMEDIA_TYPE_AUDIO;
    info.pt = pt;
    info.encoding_name = text(name);
    info.clock_rate = rate;
    info.channel_cnt = 1;
    return info;
}

/* With the factory registered on the endpoint's manager. */
class CodecOpusFactoryTest : public ko_test::OpusEndptTest
{
protected:
    void SetUp() override
    {
        OpusEndptTest::SetUp();
        ASSERT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
        // Borrowed from the endpoint: it must not be used once the endpoint has been destroyed.
        mgr_ = pjmedia_endpt_get_codec_mgr(endpt_);
    }
    pjmedia_codec_mgr *mgr_ = nullptr;
};

TEST_F(CodecOpusFactoryTest, OffersSixteenThenEightKilohertzAtNormalPriority)
{
    ASSERT_EQ(mgr_->codec_cnt, 2u);
    const struct
    {
        const char *id;
        unsigned pt, rate;
    } want[] = {{"opus/16000/1", 120, 16000}, {"opus/8000/1", 121, 8000}};
    // Both codecs have the same priority, so the order in the table is the order in which the
    // factory offers them.
    for (unsigned i = 0; i < 2; ++i) {
        const pjmedia_codec_desc &d = mgr_->codec_desc[i];
        EXPECT_STREQ(d.id, want[i].id);
        EXPECT_EQ(d.prio, PJMEDIA_CODEC_PRIO_NORMAL);
        EXPECT_EQ(d.info.type, PJMEDIA_TYPE_AUDIO);
        EXPECT_EQ(d.info.pt, want[i].pt);
        EXPECT_EQ(d.info.clock_rate, want[i].rate);
        EXPECT_EQ(d.info.channel_cnt, 1u);
        EXPECT_EQ(d.info.lib, (unsigned)PJMEDIA_CODEC_LIB_BUILTIN);
        EXPECT_EQ(str(d.info.encoding_name), "opus");
    }

    /* 255 on the prefix of the 8000 Hz codec alone puts it first at 254. */
    pj_str_t prefix = text("opus/8000");
    // The prefix matches opus/8000/1 but not opus/16000/1, so only the second entry moves.
    ASSERT_EQ(pjmedia_codec_mgr_set_codec_priority(mgr_, &prefix, 255), PJ_SUCCESS);
    EXPECT_STREQ(mgr_->codec_desc[0].id, "opus/8000/1");
    EXPECT_EQ(mgr_->codec_desc[0].prio, PJMEDIA_CODEC_PRIO_NEXT_HIGHER);
    EXPECT_STREQ(mgr_->codec_desc[1].id, "opus/16000/1");
    EXPECT_EQ(mgr_->codec_desc[1].prio, PJMEDIA_CODEC_PRIO_NORMAL);
}

TEST_F(CodecOpusFactoryTest, DefaultsFollowTheRateTable)
{
    struct
    {
        unsigned rate;
        // The clock rate expected back, which comes from the table row and can differ from the
        // rate asked for.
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
        // The mixed case shows that the encoding name is compared without regard to case, and 97
        // differs from the payload types the factory offers.
        pjmedia_codec_info info = audio_info("OpUs", c.rate, 97);
        pjmedia_codec_param param;
        // Filled with a pattern so that a field the factory forgets to set fails the checks for
        // zero below.
        std::memset(&param, 0x5a, sizeof(param));
        ASSERT_EQ(pjmedia_codec_mgr_get_default_param(mgr_, &info, &param), PJ_SUCCESS);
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
        EXPECT_EQ(param.setting.max_cpu, 0u);
        EXPECT_EQ(param.setting.vad_threshold, 0);
        EXPECT_EQ(param.setting.bitrate_only, 0u);
        EXPECT_EQ(param.setting.modify_flags, 0u);

        const char *enc[][2] = {{"encoder_complexity", "1"},
                                {"cbr", "0"},
                                {"auto_bitrate", "0"},
                                {"packet_loss_perc", "0"}};
        ASSERT_EQ(param.setting.enc_fmtp.cnt, 4);
        // Compared by position, so the order of the parameters matters as well as their values.
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(str(param.setting.enc_fmtp.param[i].name), enc[i][0]);
            EXPECT_EQ(str(param.setting.enc_fmtp.param[i].val), enc[i][1]);
        }
        ASSERT_EQ(param.setting.dec_fmtp.cnt, 1);
        EXPECT_EQ(str(param.setting.dec_fmtp.param[0].name), "decoder_gain");
        EXPECT_EQ(str(param.setting.dec_fmtp.param[0].val), "0");
    }
}

TEST_F(CodecOpusFactoryTest, OtherCodecsAreRefusedAndNoCodecIsMadeYet)
{
    pjmedia_codec_info video = audio_info("opus", 16000);
    video.type = PJMEDIA_TYPE_VIDEO;
    struct
    {
        const char *name;
        pjmedia_codec_info info;
    } refused[] = {
        {"other_codec", audio_info("speex", 16000)},
        {"opus_prefix_only", audio_info("opu", 16000)},
        {"rate_without_opus", audio_info("opus", 44100)},
        {"video", video},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        pjmedia_codec_param param;
        EXPECT_EQ(pjmedia_codec_mgr_get_default_param(mgr_, &c.info, &param),
                  PJMEDIA_CODEC_EUNSUP);
    }
    /* Accepted, but there is no encoder or decoder to make a codec of. */
    for (unsigned rate : {8000u, 12000u, 16000u, 24000u, 48000u}) {
        SCOPED_TRACE(rate);
        pjmedia_codec_info info = audio_info("opus", rate);
        pjmedia_codec stale;
        // Starts as non-null, so the null found afterwards must have been written by the call.
        pjmedia_codec *codec = &stale;
        EXPECT_EQ(pjmedia_codec_mgr_alloc_codec(mgr_, &info, &codec), PJMEDIA_CODEC_EUNSUP);
        EXPECT_EQ(codec, nullptr);
    }
}

TEST_F(CodecOpusFactoryTest, DeinitAndTheEndpointsDestroyUnregisterIt)
{
    ASSERT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
    EXPECT_EQ(mgr_->codec_cnt, 0u);
    pjmedia_codec_info info = audio_info("opus", 16000);
    pjmedia_codec_param param;
    // The same request succeeds while the factory is registered; with no factory left nobody can
    // answer it.
    EXPECT_EQ(pjmedia_codec_mgr_get_default_param(mgr_, &info, &param), PJMEDIA_CODEC_EUNSUP);

    /* Registered again, it goes with the endpoint's codec manager. */
    ASSERT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    EXPECT_EQ(mgr_->codec_cnt, 2u);
    const pj_size_t before = cp_.used_count;
    ASSERT_EQ(pjmedia_endpt_destroy(endpt_), PJ_SUCCESS);
    // Keeps TearDown from destroying the endpoint again; its deinit call then finds nothing
    // registered and succeeds.
    endpt_ = nullptr;
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());
    // More than one pool has to go back: the factory's alone would give exactly before - 1.
    EXPECT_LT(cp_.used_count, before - 1) << "the factory's pool went with the endpoint";
}

} // namespace
