/*
 * Checks two steps that feed Opus defaults into the call parameters:
 * ko_voip_opus_defaults_from_codec_param turns a pjmedia_codec_param into a
 * ko_voip_opus_defaults_t, and ko_voip_params_fill_defaults carries such a record into
 * voip_params_t. The first test builds its codec parameters by hand and needs no fixture. The
 * second takes a pool from EngineTest and passes a record of its own, so a failure points at one
 * step. Both end with the null arguments that must give PJ_EINVAL.
 */
#include "ko_test.h"

#include <pj/errno.h>
#include <pj/string.h>
#include <pjmedia/codec.h>
#include <pjmedia/params/ko_voip_params_defaults.h>

#include <cstring>
#include <memory>

namespace {

using ko_test::EngineTest;

// pj_str wraps the pointer without copying the characters, so the text must outlive the parameter
// block; the callers here pass string literals.
pj_str_t text(const char *s)
{
    return pj_str(const_cast<char *>(s));
}

// Every item gets the same name, so a lookup by name could not tell them apart and position alone
// decides. The list must fit the param array, since cnt is not checked against its size.
void set_fmtp(pjmedia_codec_fmtp *fmtp, std::initializer_list<const char *> values)
{
    fmtp->cnt = 0;
    for (const char *v : values) {
        fmtp->param[fmtp->cnt].name = text("name");
        fmtp->param[fmtp->cnt].val = text(v);
        ++fmtp->cnt;
    }
}

/* The members come from fixed places of the codec's parameters, not from
 * the names it gives them. */
TEST(VoipOpusDefaults, ReadsPositionsAndBitsOfTheCodecParameters)
{
    struct
    {
        const char *name;
        std::initializer_list<const char *> enc;
        std::initializer_list<const char *> dec;
        // In the rows below 0x20 goes with fec, 0x80 with decoder_delay_fec, and bits 3 and 4 hold
        // plc_type: 0x80 | (2 << 3) must give delay 1 and type 2.
        pj_uint32_t flags;
        // The max_cpu and bitrate members of want stay 0 and are not compared; the loop checks
        // those against the fixed values it puts into param.
        ko_voip_opus_defaults_t want;
    } cases[] = {
        {"all_on", {"7", "1", "0"}, {"-6"}, 0x1f8u, {7, 1, 1, 0, -6, 1, 1, 3, 0, 0}},
        {"delayed_fec_only", {"10", "0"}, {"0"}, 0x80u | (2u << 3),
         {10, 0, 0, 0, 0, 0, 1, 2, 0, 0}},
        {"missing_texts_are_0", {"3"}, {}, 0x20u, {3, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"non_numbers_are_0", {"high", ""}, {"loud"}, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_codec_param param;
        std::memset(&param, 0, sizeof(param));
        set_fmtp(&param.setting.enc_fmtp, c.enc);
        set_fmtp(&param.setting.dec_fmtp, c.dec);
        param.setting.flags = c.flags;
        param.setting.max_cpu = 40;
        param.info.avg_bps = 25001;
        param.info.max_bps = 32000;

        ko_voip_opus_defaults_t got;
        // Filled with a non-zero pattern so that a member the conversion leaves unwritten cannot
        // pass for an expected 0.
        std::memset(&got, 0x5a, sizeof(got));
        ASSERT_EQ(ko_voip_opus_defaults_from_codec_param(&param, &got), PJ_SUCCESS);
        EXPECT_EQ(got.complexity, c.want.complexity);
        EXPECT_EQ(got.cbr, c.want.cbr);
        EXPECT_EQ(got.fec, c.want.fec);
        EXPECT_EQ(got.max_cpu, 40u);
        EXPECT_EQ(got.decoder_gain, c.want.decoder_gain);
        EXPECT_EQ(got.decoder_fec, c.want.decoder_fec);
        EXPECT_EQ(got.decoder_delay_fec, c.want.decoder_delay_fec);
        EXPECT_EQ(got.plc_type, c.want.plc_type);
        EXPECT_EQ(got.avg_bps, 25001u);
        EXPECT_EQ(got.max_bps, 32000u);
    }

    pjmedia_codec_param param{};
    ko_voip_opus_defaults_t got;
    EXPECT_EQ(ko_voip_opus_defaults_from_codec_param(nullptr, &got), PJ_EINVAL);
    EXPECT_EQ(ko_voip_opus_defaults_from_codec_param(&param, nullptr), PJ_EINVAL);
}

class VoipParamsFillDefaultsTest : public EngineTest
{
};

// The start bitrate is the mean of the two rates: (25000 + 32001) / 2 gives 28500. In the second
// row the sum is 0xfffffffe, which still fits 32 unsigned bits, and half of it is 0x7fffffff.
TEST_F(VoipParamsFillDefaultsTest, OpusMembersAndStartBitrateComeFromTheGivenDefaults)
{
    struct
    {
        const char *name;
        pj_uint32_t avg_bps, max_bps;
        pj_int32_t init_bitrate;
    } cases[] = {
        {"odd_sum_rounds_down", 25000, 32001, 28500},
        /* A signed 32-bit sum would turn negative. */
        {"large_rates_sum_unsigned", 0x7fffffffu, 0x7fffffffu, 0x7fffffff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        /* Concealment 0: the decode section turns 2 into 1 on its own. */
        ko_voip_opus_defaults_t opus = {9, 1, 0, 77, -3, 0, 1, 0, c.avg_bps, c.max_bps};
        auto p = std::make_unique<voip_params_t>();
        ASSERT_EQ(ko_voip_params_fill_defaults(pool(), p.get(), &opus, nullptr), PJ_SUCCESS);
        EXPECT_EQ(p->encoder.encoder_complexity, 9);
        EXPECT_EQ(p->encoder.enable_cbr, 1);
        EXPECT_EQ(p->encoder.enable_fec, 0);
        EXPECT_EQ(p->encoder.max_cpu, 77u);
        EXPECT_EQ(p->decode.decoder_gain, -3);
        EXPECT_EQ(p->decode.enable_fec, 0);
        EXPECT_EQ(p->decode.delay_fec, 1);
        EXPECT_EQ(p->decode.plc_type, 0);
        EXPECT_EQ(p->rate_control.audio.def.init_bitrate, c.init_bitrate);
    }

    // One required pointer is null in each call. The null last argument is not the cause of the
    // error, as the calls above succeed with it.
    ko_voip_opus_defaults_t opus{};
    auto p = std::make_unique<voip_params_t>();
    EXPECT_EQ(ko_voip_params_fill_defaults(pool(), nullptr, &opus, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_voip_params_fill_defaults(pool(), p.get(), nullptr, nullptr), PJ_EINVAL);
}

} // namespace
