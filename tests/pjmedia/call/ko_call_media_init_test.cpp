/*
 * Takes the media endpoint and its audio codecs through set-up and tear-down. One test runs the
 * full cycle and compares codec registration, priorities and pool use; the other removes the codec
 * manager first to see how a failed registration is reported. Opus registration is shared by the
 * whole program, so both tests check that none is left at the end.
 */
#include "ko_test.h"

#include "ko_call_media_init.h"

#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/codec.h>
#include <pjmedia-codec/ko_opus.h>

#include <pj/errno.h>

namespace {

using KoCallMediaInitTest = ko_test::EngineTest;

TEST_F(KoCallMediaInitTest, TheEndpointComesWithOpusFirstAndTakesItAway)
{
    ASSERT_FALSE(pjmedia_codec_opus_is_registered());
    // Pool use before set-up; the destroy below must bring it back to this figure, or something
    // was left allocated.
    const pj_size_t before = cp_.used_count;
    pjmedia_endpt *endpt = nullptr;
    ASSERT_EQ(init_media_endpt_and_codecs(&cp_.factory, &endpt), PJ_SUCCESS);
    ASSERT_NE(endpt, nullptr);
    EXPECT_TRUE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(log_.count("init_audio_codecs = 0"), 1u);
    EXPECT_EQ(log_.count("init_media_endpt_and_codecs Exit"), 1u);

    /* Both Opus codecs at 131, in the factory's order; AMR and PCMU only
     * warn. */
    const pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt);
    ASSERT_EQ(mgr->codec_cnt, 2u);
    EXPECT_STREQ(mgr->codec_desc[0].id, "opus/16000/1");
    EXPECT_STREQ(mgr->codec_desc[1].id, "opus/8000/1");
    EXPECT_EQ(mgr->codec_desc[0].prio, 131);
    EXPECT_EQ(mgr->codec_desc[1].prio, 131);
    EXPECT_EQ(log_.count("Warning: codec priority set failed for Opus!"), 0u);
    EXPECT_EQ(log_.count("Warning: codec priority set failed for AMR!"), 1u);
    EXPECT_EQ(log_.count("Warning: codec priority set failed for PCMU!"), 1u);

    EXPECT_EQ(destroy_media_endpt_and_codecs(endpt), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(cp_.used_count, before);

    EXPECT_EQ(init_media_endpt_and_codecs(nullptr, &endpt), PJ_EINVAL);
    EXPECT_EQ(init_media_endpt_and_codecs(&cp_.factory, nullptr), PJ_EINVAL);
    EXPECT_EQ(destroy_media_endpt_and_codecs(nullptr), PJ_EINVAL);
}

TEST_F(KoCallMediaInitTest, ARegistrationFailureIsTheAudioCodecError)
{
    pjmedia_endpt *endpt = nullptr;
    ASSERT_EQ(pjmedia_endpt_create(&cp_.factory, nullptr, 0, &endpt), PJ_SUCCESS);
    /* An endpoint whose codec manager is gone refuses the registration. */
    ASSERT_EQ(pjmedia_codec_mgr_destroy(pjmedia_endpt_get_codec_mgr(endpt)), PJ_SUCCESS);
    // The caller gets the call's own error code, while the status that caused it appears in the
    // log line checked next.
    EXPECT_EQ(init_audio_codecs(endpt), KO_CALL_EAUDCODECREG);
    EXPECT_EQ(log_.count("Codec registration failed, err: 70013!"), 1u);
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(init_audio_codecs(nullptr), PJ_EINVAL);
    // The endpoint can still be destroyed although its codec manager went first.
    EXPECT_EQ(pjmedia_endpt_destroy(endpt), PJ_SUCCESS);
}

} // namespace
