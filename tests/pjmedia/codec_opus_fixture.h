/* A media endpoint for the Opus registration tests; the registration is
 * undone after each test, so every test starts unregistered. */
#ifndef CODEC_OPUS_FIXTURE_H
#define CODEC_OPUS_FIXTURE_H

#include "ko_test.h"

#include <pjmedia-codec/ko_opus.h>
#include <pjmedia/endpoint.h>

namespace ko_test {

class OpusEndptTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_endpt_create(&cp_.factory, nullptr, 0, &endpt_), PJ_SUCCESS);
        ASSERT_FALSE(pjmedia_codec_opus_is_registered());
    }
    void TearDown() override
    {
        EXPECT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
        if (endpt_) {
            EXPECT_EQ(pjmedia_endpt_destroy(endpt_), PJ_SUCCESS);
        }
        EngineTest::TearDown();
    }

    pjmedia_endpt *endpt_ = nullptr;
};

} // namespace ko_test

#endif
