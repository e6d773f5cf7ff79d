/* The settings a participant's audio stream is made with: the rate and
 * payload type of the negotiated mask, the rules that turn parameters into
 * stream settings, the Opus settings over the codec's own defaults, the
 * header-extension mask, the frames-per-packet limit, the SSRCs by
 * direction and the echo settings in their decision order. */
#include "../call/ko_call_group_fixture.h"
#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/callmedia/ko_call_stream_info.h>
#include <pjmedia/codec.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/errno.h>
#include <pjmedia/stream/stream.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

// The macro pastes onto a bare user literal through adjacent string concatenation, so "101" U is
// one constant JID. It works next to a string literal, not after a variable.
#define U "@" KO_CALL_JID_DEFAULT_USER_SERVER

/* The format parameter's text, "" when the codec has none of that name. */
std::string fmtp_text(const pjmedia_codec_fmtp &f, const char *name)
{
    // The index is held under both the record's own count and the array size, so a count larger
    // than the array cannot read past it. A missing name and a present but empty value both come
    // back as "", so a caller comparing two results should first know that the parameter exists.
    for (unsigned i = 0; i < f.cnt && i < PJMEDIA_CODEC_MAX_FMTP_CNT; ++i)
        if (f.param[i].name.ptr && pj_stricmp2(&f.param[i].name, name) == 0)
            return std::string(f.param[i].val.ptr, (size_t)f.param[i].val.slen);
    return "";
}

/* A zeroed parameter record with a 20 ms encoder; the input over it, the
 * call pool and the engine's codec manager (Opus registered). */
class KoCallStreamInfoTest : public ko_test::CallGroupTest
{
protected:
    // The base fixture has to run first, because the pool and the engine context read below come
    // from it. The input record keeps a raw pointer to params_, so a test can change the
    // parameters in place and the next build sees the change.
    void SetUp() override
    {
        CallGroupTest::SetUp();
        // make_unique value-initialises the record, which is where the zeroed starting point of
        // these tests comes from. Tests that need something other than zero set it after this.
        params_ = std::make_unique<voip_params_t>();
        params_->encoder.frame_length_ms = 20;
        pj_bzero(&in_, sizeof(in_));
        in_.pool = call_pool_;
        in_.params = params_.get();
        in_.codec_mgr = pjmedia_endpt_get_codec_mgr(ctx_->endpt);
        // These two agree on 16 kHz, so a plain build gives payload type 120 with the codec at
        // 16000, the values that later tests count on.
        in_.rate_mask = KO_CALL_AUDIO_RATE_16K;
        in_.conf_clock_rate = 16000;
    }
    // Builds from the current in_ and *params_. The check is an EXPECT because gtest's ASSERT
    // macros need a void function. After a failure the record is still returned and the caller's
    // own checks run on it.
    pjmedia_stream_info build()
    {
        pjmedia_stream_info si;
        pj_bzero(&si, sizeof(si));
        EXPECT_EQ(setup_stream_info(&si, &in_), PJ_SUCCESS);
        return si;
    }
    /* The codec's defaults for Opus at rate, as the stream info starts. */
    pjmedia_codec_param opus_defaults(unsigned rate = 16000)
    {
        // The lookup key is zeroed and then filled with the type, name, rate and a single channel.
        // pj_str wraps the literal without copying it and takes a non-const pointer, hence the
        // cast.
        pjmedia_codec_info ci;
        pj_bzero(&ci, sizeof(ci));
        ci.type = PJMEDIA_TYPE_AUDIO;
        ci.encoding_name = pj_str(const_cast<char *>("opus"));
        ci.clock_rate = rate;
        ci.channel_cnt = 1;
        pjmedia_codec_param p;
        EXPECT_EQ(pjmedia_codec_mgr_get_default_param(in_.codec_mgr, &ci, &p), PJ_SUCCESS);
        return p;
    }

    // Owns the record that in_.params points at. Restore its contents by assignment instead of
    // replacing the object, or in_ would be left with a dangling pointer.
    std::unique_ptr<voip_params_t> params_;
    ko_call_stream_info_input_t in_;
};

/* Rate, payload types and RTP clock from the mask (highest bit first),
 * payload type 111 at a 48 kHz clock; the codec runs at the encoder's
 * rate when it lies in 8..48 kHz. */
TEST_F(KoCallStreamInfoTest, RateAndPayloadTypeFromTheNegotiatedMask)
{
    // One row per mask. Here khz is the RTP clock and codec_rate the rate the codec runs at, and
    // the two can differ: mask 0x08 with a 24000 encoder keeps payload type 123 and a 48 kHz clock
    // while the codec runs at 24000. An enc_rate of 0 means none was given.
    struct Case
    {
        const char *name;
        pj_int32_t mask;
        pj_int32_t std_mode;
        pj_uint32_t enc_rate;
        unsigned pt, codec_rate, khz;
    } cases[] = {
        {"no bit is 8 kHz", 0, 0, 0, 121, 8000, 8},
        {"all bits is 48 kHz", 0x0F, 0, 0, 123, 48000, 48},
        {"24 over 16", 0x06, 0, 0, 122, 24000, 24},
        {"16 alone", 0x02, 0, 0, 120, 16000, 16},
        {"96 kHz encoder ignored", 0x02, 0, 96000, 120, 16000, 16},
        {"encoder below the mask", 0x08, 0, 24000, 123, 24000, 48},
        {"payload type 111", 0x02, 1, 0, 111, 16000, 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The three inputs that vary are overwritten on each pass, so nothing has to be restored
        // between rows.
        in_.rate_mask = c.mask;
        in_.std_mode = c.std_mode;
        params_->encoder.sampling_rate = c.enc_rate;
        const pjmedia_stream_info si = build();
        EXPECT_EQ(si.type, PJMEDIA_TYPE_AUDIO);
        // A fresh build has both direction bits set. setup_audio_stream_ssrc refuses that value,
        // so its callers pick one direction first.
        EXPECT_EQ(si.dir, 3u);
        EXPECT_EQ(si.std_mode, c.std_mode);
        // Both directions must carry the same numbers: NACK shares the media payload type, while
        // FEC has its own constant whatever the mask says. The SSRC is still 0 here because a
        // separate call, setup_audio_stream_ssrc, fills it in.
        for (const pjmedia_stream_rtp_ids *ids : {&si.tx, &si.rx}) {
            EXPECT_EQ(ids->pt[PJMEDIA_STREAM_RTP_MEDIA], c.pt);
            EXPECT_EQ(ids->pt[PJMEDIA_STREAM_RTP_FEC], PJMEDIA_STREAM_PT_FEC);
            EXPECT_EQ(ids->pt[PJMEDIA_STREAM_RTP_OOB_NACK], c.pt);
            EXPECT_EQ(ids->ssrc[PJMEDIA_STREAM_RTP_MEDIA], 0u);
        }
        EXPECT_EQ(si.fmt.pt, c.pt);
        // The codec rate is kept both in the format and in the codec parameters, and the two must
        // agree in every row.
        EXPECT_EQ(si.fmt.clock_rate, c.codec_rate);
        EXPECT_EQ(si.param.info.clock_rate, c.codec_rate);
        EXPECT_EQ(si.rtp_clock_khz, c.khz);
        EXPECT_EQ(std::string(si.fmt.encoding_name.ptr, (size_t)si.fmt.encoding_name.slen),
                  "opus");
        // Compares the pointers, not the text: the encoding name has to refer to the record's own
        // enc_name.
        EXPECT_EQ(si.fmt.encoding_name.ptr, si.enc_name);
        EXPECT_EQ(si.fmt.channel_cnt, 1u);
        EXPECT_EQ(si.name[0], '\0');
    }
    EXPECT_TRUE(log_.contains("Using audio codec params"));
}

/* Each rule of the settings table, one parameter moved at a time from the
 * zeroed record: the fallbacks of zero and negative values, the bit tests,
 * the switches that gate a copy. */
TEST_F(KoCallStreamInfoTest, SettingsFollowTheirRules)
{
    using Set = std::function<void(voip_params_t &, ko_call_stream_info_input_t &)>;
    using Check = std::function<void(const pjmedia_stream_info &)>;
    // A row changes the parameters or the input through set, and check then looks at the stream
    // info built from them. Rows do not build on one another, since the loop puts both records
    // back afterwards.
    struct Case
    {
        const char *name;
        Set set;
        Check check;
    } cases[] = {
        {"zeroed record", [](voip_params_t &, ko_call_stream_info_input_t &) {},
         [](const pjmedia_stream_info &si) {
             // Zero counts as "not given" for these: prefetch becomes -1, the minimum bitrate 6000
             // and the bandwidth ceiling 150000. The discard algorithm is translated too, with 0
             // coming out as 3.
             EXPECT_EQ(si.jb.prefetch_ms, -1);
             EXPECT_EQ(si.jb.max_size_ms, 2000);
             EXPECT_EQ(si.jb.discard_algo, 3);
             EXPECT_EQ(si.bwe.min_bitrate, 6000);
             EXPECT_EQ(si.bwe.max_bwe, 150000);
             EXPECT_EQ(si.nack.oob_nack, 0u);
             EXPECT_EQ(si.ulpfec.mode, 2);
             EXPECT_EQ(si.mtu, 0u);
             EXPECT_EQ(si.rtp_ext_types, 0u);
         }},
        {"prefetch and discard given",
         [](voip_params_t &p, ko_call_stream_info_input_t &) {
             // Prefetch is copied as it is, but the two algorithm numbers are translated: discard
             // 2 comes out as 1 and stretch 2 as 0. The next row shows stretch 1 staying 1.
             p.jb.jb_prefetch_delay = 60;
             p.jb.jb_discard_algo = 2;
             p.jb.jb_stretch_algo = 2;
         },
         [](const pjmedia_stream_info &si) {
             EXPECT_EQ(si.jb.prefetch_ms, 60);
             EXPECT_EQ(si.jb.discard_algo, 1);
             EXPECT_EQ(si.jb.stretch_algo, 0);
         }},
        {"stretch 1",
         [](voip_params_t &p, ko_call_stream_info_input_t &) { p.jb.jb_stretch_algo = 1; },
         [](const pjmedia_stream_info &si) { EXPECT_EQ(si.jb.stretch_algo, 1); }},
        {"negative peak words raised to 0",
         [](voip_params_t &p, ko_call_stream_info_input_t &) {
             // Hold and period are negative and end at 0, while the threshold and the count are in
             // order and pass through unchanged. Seeing both in one row shows that the raising is
             // done per field.
             p.rate_control.audio.def.jb_pk_max_hold = -5;
             p.rate_control.audio.def.jb_pk_max_period = -1;
             p.rate_control.audio.def.jb_pk_threshold_ms = 90;
             p.rate_control.audio.def.jb_pk_max_num = 4;
         },
         [](const pjmedia_stream_info &si) {
             EXPECT_EQ(si.jb.pk_max_hold_ms, 0u);
             EXPECT_EQ(si.jb.pk_max_period_ms, 0u);
             EXPECT_EQ(si.jb.pk_threshold_ms, 90u);
             EXPECT_EQ(si.jb.pk_max_num, 4);
         }},
        {"out-of-band NACK on bit 0 only",
         [](voip_params_t &p, ko_call_stream_info_input_t &) { p.oob_nack = 2; },
         [](const pjmedia_stream_info &si) { EXPECT_EQ(si.nack.oob_nack, 0u); }},
        {"out-of-band NACK",
         [](voip_params_t &p, ko_call_stream_info_input_t &) { p.oob_nack = 3; },
         [](const pjmedia_stream_info &si) {
             // 3 has bit 0 set, so NACK is on, and what is stored is the cache size 63, not the
             // parameter. The value 2 in the row above has bit 0 clear and leaves 0. The helper
             // must read back the same number.
             EXPECT_EQ(si.nack.oob_nack, 63u);
             EXPECT_EQ(pjmedia_stream_info_oob_nack_cache(&si), 63u);
         }},
        {"bitrates given",
         [](voip_params_t &p, ko_call_stream_info_input_t &) {
             // The encoder's minimum lands in two places, the bandwidth estimate and the codec's
             // min_bps, and both have to show 9000.
             p.encoder.min_bitrate = 9000;
             p.rate_control.audio.def.max_bwe = 90000;
         },
         [](const pjmedia_stream_info &si) {
             EXPECT_EQ(si.bwe.min_bitrate, 9000);
             EXPECT_EQ(si.param.info.min_bps, 9000u);
             EXPECT_EQ(si.bwe.max_bwe, 90000);
         }},
        {"low data usage without its bitrate",
         [](voip_params_t &p, ko_call_stream_info_input_t &) {
             // A normal ceiling is given as well, to show that low data usage overrides it:
             // without a bitrate of its own the mode yields 16000, not 90000.
             p.rate_control.audio.def.max_bwe = 90000;
             p.rate_control.audio.def.low_data_usage_mode = 1;
         },
         [](const pjmedia_stream_info &si) { EXPECT_EQ(si.bwe.max_bwe, 16000); }},
        {"low data usage",
         [](voip_params_t &p, ko_call_stream_info_input_t &) {
             p.rate_control.audio.def.low_data_usage_mode = 1;
             p.rate_control.audio.def.low_data_usage_bitrate = 24000;
         },
         [](const pjmedia_stream_info &si) { EXPECT_EQ(si.bwe.max_bwe, 24000); }},
        {"MTU without the encoder's switch",
         [](voip_params_t &, ko_call_stream_info_input_t &in) {
             // The input offers an MTU and an address family, but mtu_aware is 0, so neither is
             // copied. The switch gates the pair, as the next row shows by turning it on.
             in.network_mtu = 1200;
             in.ip_version = PJMEDIA_STREAM_AF_INET6;
         },
         [](const pjmedia_stream_info &si) {
             EXPECT_EQ(si.mtu, 0u);
             EXPECT_EQ(si.af, 0);
         }},
        {"MTU with it",
         [](voip_params_t &p, ko_call_stream_info_input_t &in) {
             p.encoder.mtu_aware = 1;
             in.network_mtu = 1200;
             in.ip_version = PJMEDIA_STREAM_AF_INET6;
         },
         [](const pjmedia_stream_info &si) {
             EXPECT_EQ(si.mtu, 1200u);
             EXPECT_EQ(si.af, PJMEDIA_STREAM_AF_INET6);
         }},
        {"extensions: configured mask cut to the audio kinds",
         [](voip_params_t &p, ko_call_stream_info_input_t &) {
             // 0xFFFF cut to the audio kinds leaves 0x213A. That value holds neither 0x004 nor
             // 0x400, the two bits of the next row, so dtx_enable_nack by itself has added
             // nothing.
             p.rtp_ext_type_mask = (pj_int32_t)0xFFFFu;
             p.dtx_enable_nack = 1;     /* without the extension switch */
         },
         [](const pjmedia_stream_info &si) { EXPECT_EQ(si.rtp_ext_types, 0x213Au); }},
        {"extensions: DTX NACK needs both switches, loss info its own",
         [](voip_params_t &p, ko_call_stream_info_input_t &) {
             // The configured mask is 0 here, so both bits of 0x404 come from the switches. They
             // lie outside the audio kinds 0x213A, which means they have to be added after the cut
             // or they would be lost.
             p.dtx_enable_nack = 1;
             p.dtx_nack_ext = 1;
             p.enable_loss_info_ext = 1;
         },
         [](const pjmedia_stream_info &si) { EXPECT_EQ(si.rtp_ext_types, 0x404u); }},
        {"FEC decoding and c2 mode",
         [](voip_params_t &p, ko_call_stream_info_input_t &) {
             // The c2 mode is reduced to a flag, 7 becoming 1, while the FEC ratio and packet
             // counts are copied as given.
             p.rate_control.audio.def.c2_mode = 7;
             p.rate_control.audio.def.audio_oob_fec_ratio = 0.5f;
             p.rate_control.audio.def.audio_oob_fec_max_pkts = 5;
             p.rate_control.audio.def.audio_oob_fec_min_pkts = 2;
         },
         [](const pjmedia_stream_info &si) {
             EXPECT_EQ(si.c2_mode, 1);
             EXPECT_FLOAT_EQ(si.ulpfec.rate, 0.5f);
             EXPECT_EQ(si.ulpfec.max_frames, 5);
             EXPECT_EQ(si.ulpfec.min_fec_pkts, 2);
         }},
        {"payload type 111 with its companions and the set-up stamp",
         [](voip_params_t &, ko_call_stream_info_input_t &in) {
             // The word and the setting travel with std_mode. The setting has a different value in
             // each of its eight bytes, so a copy narrowed to 32 bits would fail the check.
             in.std_mode = 1;
             in.std_mode_word = 7;
             in.std_mode_setting = 0x1122334455667788ull;
             in.setup_stamp = 4242;
         },
         [](const pjmedia_stream_info &si) {
             EXPECT_EQ(si.rtp_mode, 7u);
             EXPECT_EQ(si.rtp_setting, 0x1122334455667788ull);
             EXPECT_EQ(si.media_time_base, 4242u);
         }},
        {"speaker-status events in both places",
         [](voip_params_t &p, ko_call_stream_info_input_t &) {
             // One parameter drives two fields, and both must be set.
             p.enable_speaker_status_changed_events = 1;
         },
         [](const pjmedia_stream_info &si) {
             EXPECT_EQ(si.speaker_status_events, 1);
             EXPECT_EQ(si.rtcp_stat_events, 1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Copies of both records are taken before the row changes them. The parameters go back by
        // value into the same object, which keeps the pointer in in_ good. The checks are EXPECTs,
        // which record a failure and carry on, so the restore below is reached even when a row
        // fails.
        auto saved = std::make_unique<voip_params_t>(*params_);
        const ko_call_stream_info_input_t in = in_;
        c.set(*params_, in_);
        c.check(build());
        *params_ = *saved;
        in_ = in;
    }
}

/* The piggyback block: the forwarding-create flag of a group call or a
 * callee that creates streams on the offer, the RTCP words as they lie,
 * the NACK type and the SFU mode. */
TEST_F(KoCallStreamInfoTest, PiggybackBlockByCallKind)
{
    // A group call sets sdes_off whatever the forward flag says, as the last row shows with
    // forward 0. A one-to-one call needs both the callee's side and the flag: caller with flag
    // gives 0, callee without it gives 0, callee with it gives 1. multi follows group alone.
    struct Case
    {
        pj_bool_t group, caller;
        pj_int32_t forward;
        pj_int32_t sdes_off, multi;
    } cases[] = {
        {0, 1, 1, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 1, 1, 0}, {1, 1, 0, 1, 1},
    };
    // These settings do not depend on the kind of call, so they are set once and must come out the
    // same in all four rows.
    params_->rate_control.audio.def.early_rtt_computation = 1;
    params_->aud_nack_type = 1;
    params_->rtcp.use_tp_fb_plr = 1;
    params_->rtcp.rtt_ema_num_samples = 9;
    params_->rtcp.plr_ema_alpha = 0.25f;
    // 3 is given so that the check for 1 below shows a flag being derived, not a value being
    // copied.
    params_->sfu.enable_vorn_sfu_brc = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.group << c.caller << c.forward);
        params_->forward_create_stream = c.forward;
        pjmedia_stream_info si;
        // Zeroed on every pass, so a flag raised by one row cannot be mistaken for the result of
        // the next.
        pj_bzero(&si, sizeof(si));
        ASSERT_EQ(update_stream_piggyback_settings(&si, params_.get(), c.group, c.caller),
                  PJ_SUCCESS);
        EXPECT_EQ(si.rtcp_opt.sdes_off, c.sdes_off);
        EXPECT_EQ(si.rtcp_opt.multi_report, c.multi);
        EXPECT_EQ(si.rtcp_opt.answer_first_sr, 1);
        EXPECT_EQ(si.rtcp_opt.nack_kind, 1);
        EXPECT_EQ(si.rtcp.opt.use_tp_fb_plr, 1u);
        EXPECT_EQ(si.rtcp.opt.rtt_ema_num_samples, 9);
        EXPECT_FLOAT_EQ(si.rtcp.opt.plr_ema_alpha, 0.25f);
        EXPECT_EQ(si.sfu_mode, 1);
    }
    // Without a record to fill, the call reports PJ_EINVAL.
    EXPECT_EQ(update_stream_piggyback_settings(nullptr, params_.get(), 0, 0), PJ_EINVAL);
}

/* The Opus settings over the codec's defaults: each applied within its
 * range only, texts as decimal copies. */
TEST_F(KoCallStreamInfoTest, CodecSettingsApplyWithinTheirRanges)
{
    // Each row starts from a copy of this and compares against it where a setting must be left
    // alone. The check lambdas hold it by reference, so it has to outlive the table.
    const pjmedia_codec_param base = opus_defaults();
    // fmtp_text gives "" for a parameter that is absent, so without this guard a comparison with
    // the base could pass by matching two empty texts.
    ASSERT_NE(fmtp_text(base.setting.enc_fmtp, "auto_bitrate"), "");
    struct Case
    {
        const char *name;
        std::function<void(voip_params_t &)> set;
        std::function<void(const pjmedia_codec_param &)> check;
    } cases[] = {
        {"complexity and CBR",
         [](voip_params_t &p) {
             // The results are read back as text because these two settings travel as format
             // parameters, not as numeric fields.
             p.encoder.encoder_complexity = 7;
             p.encoder.enable_cbr = 1;
         },
         [](const pjmedia_codec_param &c) {
             EXPECT_EQ(fmtp_text(c.setting.enc_fmtp, "encoder_complexity"), "7");
             EXPECT_EQ(fmtp_text(c.setting.enc_fmtp, "cbr"), "1");
         }},
        {"complexity 11 and CBR 2 leave the codec's",
         [](voip_params_t &p) {
             // Neither value is clamped: 11 does not become the highest complexity and 2 does not
             // count as "on". The codec's own texts stay in place.
             p.encoder.encoder_complexity = 11;
             p.encoder.enable_cbr = 2;
         },
         [&base](const pjmedia_codec_param &c) {
             EXPECT_EQ(fmtp_text(c.setting.enc_fmtp, "encoder_complexity"),
                       fmtp_text(base.setting.enc_fmtp, "encoder_complexity"));
             EXPECT_EQ(fmtp_text(c.setting.enc_fmtp, "cbr"),
                       fmtp_text(base.setting.enc_fmtp, "cbr"));
         }},
        {"automatic bitrate",
         [](voip_params_t &p) { p.encoder.bitrate = -1; },
         [&base](const pjmedia_codec_param &c) {
             // -1 asks for automatic mode, which changes the mode text alone. The average bitrate
             // remains the codec's default.
             EXPECT_EQ(fmtp_text(c.setting.enc_fmtp, "auto_bitrate"), "1");
             EXPECT_EQ(c.info.avg_bps, base.info.avg_bps);
         }},
        {"fixed bitrate",
         [](voip_params_t &p) { p.encoder.bitrate = 20000; },
         [](const pjmedia_codec_param &c) {
             // A bitrate within the range changes two things together: the mode text goes to "0"
             // and the average takes the value.
             EXPECT_EQ(fmtp_text(c.setting.enc_fmtp, "auto_bitrate"), "0");
             EXPECT_EQ(c.info.avg_bps, 20000u);
         }},
        {"60 kbps leaves the average",
         [](voip_params_t &p) {
             // A bitrate outside the accepted range is dropped whole. The average stays, and the
             // mode text is not switched to "0" either, so the stream does not end up in fixed
             // mode without a rate.
             p.encoder.bitrate = 60000;
             p.encoder.min_bitrate = 0;
         },
         [&base](const pjmedia_codec_param &c) {
             EXPECT_EQ(c.info.avg_bps, base.info.avg_bps);
             EXPECT_EQ(fmtp_text(c.setting.enc_fmtp, "auto_bitrate"),
                       fmtp_text(base.setting.enc_fmtp, "auto_bitrate"));
         }},
        {"below the codec's minimum",
         [&base](voip_params_t &p) { p.encoder.bitrate = (pj_int32_t)base.info.min_bps - 1; },
         [&base](const pjmedia_codec_param &c) {
             // The value tried is one below the minimum reported by the codec's defaults, so this
             // row keeps testing the edge if that minimum changes.
             EXPECT_EQ(c.info.avg_bps, base.info.avg_bps);
         }},
        {"decoder gain",
         [](voip_params_t &p) { p.decode.decoder_gain = -300; },
         [](const pjmedia_codec_param &c) {
             // Negative gains are valid, and the decimal text must keep the sign.
             EXPECT_EQ(fmtp_text(c.setting.dec_fmtp, "decoder_gain"), "-300");
         }},
        {"decoder gain out of range",
         [](voip_params_t &p) { p.decode.decoder_gain = 40000; },
         [&base](const pjmedia_codec_param &c) {
             // An excessive gain is ignored, not cut to the nearest limit, so the codec's text is
             // still there.
             EXPECT_EQ(fmtp_text(c.setting.dec_fmtp, "decoder_gain"),
                       fmtp_text(base.setting.dec_fmtp, "decoder_gain"));
         }},
        {"CPU share without video",
         [](voip_params_t &p) { p.encoder.max_cpu = 101; },
         [](const pjmedia_codec_param &c) { EXPECT_EQ(c.setting.max_cpu, 30u); }},
        {"CPU share given",
         [](voip_params_t &p) { p.encoder.max_cpu = 55; },
         [](const pjmedia_codec_param &c) { EXPECT_EQ(c.setting.max_cpu, 55u); }},
        {"option bits",
         [](voip_params_t &p) {
             // Each of the five fields drives its own part of the flags word, and on and off are
             // mixed so that a bit wired to the wrong field shows up. dtx_nack_ext is the one
             // behind the DTX bit here.
             p.dtx_nack_ext = 1;
             p.encoder.enable_fec = 0;
             p.decode.enable_fec = 1;
             p.decode.delay_fec = 0;
             p.decode.plc_type = 2;
         },
         [](const pjmedia_codec_param &c) {
             const pj_uint32_t f = c.setting.flags;
             EXPECT_TRUE(f & PJMEDIA_CODEC_DTX);
             EXPECT_FALSE(f & PJMEDIA_CODEC_ENC_FEC);
             EXPECT_TRUE(f & PJMEDIA_CODEC_DEC_FEC);
             EXPECT_FALSE(f & PJMEDIA_CODEC_DEC_DELAY_FEC);
             // The PLC type is a small number stored inside the flags word, so it has to be masked
             // and shifted down before comparing.
             EXPECT_EQ((f & PJMEDIA_CODEC_PLC_MASK) >> PJMEDIA_CODEC_PLC_SHIFT, 2u);
         }},
        {"option bits out of range keep the codec's",
         [](voip_params_t &p) {
             // 2 is neither on nor off for the switches, and 3 is no valid PLC type, so those bits
             // keep the codec's values. DTX is the exception: with dtx_nack_ext at 0 it is
             // cleared, not kept, hence the mask in the check.
             p.encoder.enable_fec = 2;
             p.decode.enable_fec = 2;
             p.decode.delay_fec = 2;
             p.decode.plc_type = 3;
         },
         [&base](const pjmedia_codec_param &c) {
             EXPECT_EQ(c.setting.flags, base.setting.flags & ~PJMEDIA_CODEC_DTX);
         }},
        {"frames, VAD and audio level",
         [](voip_params_t &p) {
             p.encoder.frame_length_ms = 40;
             p.encoder.max_frames_per_packet = 3;
             p.encoder.opus_vad_use = 1;
             p.decode.opus_vad_mode = 2;
             p.encoder.vad_threshold = 30;
             p.encoder.non_speech_bitrate = 8000;
             // Any level word is reduced to a switch for computing the level: 5 is given and 1 is
             // expected.
             p.codec_audio_level = 5;
         },
         [](const pjmedia_codec_param &c) {
             EXPECT_EQ(c.info.frm_ptime, 40u);
             EXPECT_EQ(c.info.frm_per_pkt, 3u);
             EXPECT_EQ(c.setting.enc_vad_use, 1);
             EXPECT_EQ(c.setting.dec_vad_mode, 2);
             EXPECT_EQ(c.setting.vad_threshold, 30u);
             EXPECT_EQ(c.setting.non_speech_bitrate, 8000u);
             EXPECT_EQ(c.setting.calc_audio_level, 1u);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = std::make_unique<voip_params_t>();
        // Zero is a valid "off" for these fields, so a zeroed record would already change the
        // codec's flags. The out-of-range values mean "leave the codec's", which lets each row
        // change nothing but what it names.
        p->encoder.enable_cbr = 2;
        p->encoder.enable_fec = 2;
        p->decode.enable_fec = 2;
        p->decode.delay_fec = 2;
        p->decode.plc_type = 3;
        c.set(*p);
        // A new copy per row keeps one row's settings from reaching the next.
        pjmedia_codec_param param = base;
        // PJ_FALSE stands for a call without video, which is why the CPU row above expects 30 when
        // its 101 is rejected.
        ASSERT_EQ(setup_audio_codec_params(&param, call_pool_, p.get(), PJ_FALSE), PJ_SUCCESS);
        c.check(param);
    }
    pjmedia_codec_param param = base;
    // With video the fallback CPU share is 10 instead of 30. The fixture's max_cpu is 0, so 0 is
    // treated as not given, just like 101.
    ASSERT_EQ(setup_audio_codec_params(&param, call_pool_, params_.get(), PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(param.setting.max_cpu, 10u);
    EXPECT_EQ(setup_audio_codec_params(&param, nullptr, params_.get(), PJ_TRUE), PJ_EINVAL);
}

/* A copy of a codec text that the pool cannot hold fails the whole build
 * with PJ_ENOMEM and leaves the caller's record as it was; the run that
 * gets all its memory succeeds. */
TEST_F(KoCallStreamInfoTest, CodecTextCopiesThatFailAreRefused)
{
    // Four valid settings, each of which needs one text copied from the pool. CBR 0 counts as
    // well, since "off" is written out as a text too. The count after the loop depends on exactly
    // these four.
    params_->encoder.encoder_complexity = 5;
    params_->encoder.enable_cbr = 0;
    params_->encoder.bitrate = 24000;
    params_->decode.decoder_gain = 12;
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    unsigned failures = 0;
    do {
        // The pool comes from the factory that can refuse memory, and a new one is made for each
        // run so that no run profits from blocks left by the one before.
        pj_pool_t *pool = pj_pool_create(&f.base, "texts", 512, 512, nullptr);
        ASSERT_NE(pool, nullptr);
        in_.pool = pool;
        pjmedia_stream_info si;
        // A recognisable pattern instead of zeros, so that a write on the failing path can be
        // seen. build() would not do here: it zeroes the record and expects success.
        std::memset(&si, 0xA5, sizeof(si));
        const pj_status_t st = setup_stream_info(&si, &in_);
        // The factory tells whether it turned a request down in this run. That decides which
        // outcome is right, so the test need not know in advance which run will succeed.
        if (f.refused) {
            ++failures;
            EXPECT_EQ(st, PJ_ENOMEM);
            EXPECT_EQ(si.dir, 0xA5A5A5A5u) << "out changes only on success";
        } else {
            EXPECT_EQ(st, PJ_SUCCESS);
            // The texts are read while the pool still exists, because the record points at copies
            // inside it.
            EXPECT_EQ(fmtp_text(si.param.setting.enc_fmtp, "encoder_complexity"), "5");
            EXPECT_EQ(fmtp_text(si.param.setting.dec_fmtp, "decoder_gain"), "12");
        }
        pj_pool_release(pool);
    } while (ko_fail_pool_next_run(&f));
    EXPECT_EQ(failures, 4u) << "one copy each: complexity, CBR, bitrate mode, gain";
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
    // in_ still points at a pool that has been released, so the fixture's own pool is put back.
    in_.pool = call_pool_;
}

/* What the codec manager refuses is returned and logged; missing
 * arguments are 70004; out is left as it was. */
TEST_F(KoCallStreamInfoTest, RefusalsLeaveTheRecord)
{
    // A manager that is initialised but has no codec registered makes the Opus lookup fail with
    // PJMEDIA_CODEC_EUNSUP, while the call's other arguments are in order.
    pjmedia_codec_mgr empty;
    ASSERT_EQ(pjmedia_codec_mgr_init(&empty, &cp_.factory), PJ_SUCCESS);
    struct Case
    {
        const char *name;
        std::function<void(ko_call_stream_info_input_t &)> set;
        pj_status_t want;
    } cases[] = {
        {"no Opus", [&empty](ko_call_stream_info_input_t &in) { in.codec_mgr = &empty; },
         PJMEDIA_CODEC_EUNSUP},
        {"no codec manager", [](ko_call_stream_info_input_t &in) { in.codec_mgr = nullptr; },
         PJ_EINVAL},
        {"no pool", [](ko_call_stream_info_input_t &in) { in.pool = nullptr; }, PJ_EINVAL},
        {"no parameters", [](ko_call_stream_info_input_t &in) { in.params = nullptr; },
         PJ_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The row changes a copy, so in_ stays complete for the following rows and for the
        // null-record check at the end.
        ko_call_stream_info_input_t in = in_;
        c.set(in);
        pjmedia_stream_info si;
        // The pattern must survive each refusal. An unchanged dir shows that the function did not
        // start filling the caller's record before it failed.
        std::memset(&si, 0x5A, sizeof(si));
        EXPECT_EQ(setup_stream_info(&si, &in), c.want);
        EXPECT_EQ(si.dir, 0x5A5A5A5Au);
    }
    // This text comes from the row with the empty manager, where the lookup itself is refused.
    EXPECT_TRUE(log_.contains("codec_mgr_get_default_param error: "));
    EXPECT_EQ(setup_stream_info(nullptr, &in_), PJ_EINVAL);
    EXPECT_EQ(pjmedia_codec_mgr_destroy(&empty), PJ_SUCCESS);
}

/* Each step of the mask with video, and the mask alone without it. */
TEST_F(KoCallStreamInfoTest, ExtensionMaskByStep)
{
    // The wanted words are sums of bits. Plain video gives 0x2016, that is 0x2000 + 0x10 + 0x04 +
    // 0x02, and most video rows below can be read as a change to that number.
    struct Case
    {
        const char *name;
        std::function<void(voip_params_t &)> set;
        pj_bool_t std_mode, video;
        pj_uint32_t want;
    } cases[] = {
        {"audio: the configured word", [](voip_params_t &p) { p.rtp_ext_type_mask = 0x8001; },
         0, 0, 0x8001},
        {"audio: nothing added", [](voip_params_t &p) { p.bwe.bwe_impl = 3; }, 1, 0, 0},
        {"video: the fixed bits", [](voip_params_t &) {}, 0, 1, 0x2016},
        {"CRC sampling", [](voip_params_t &p) {
             // Adds 0x200 to the video base: 0x2016 becomes 0x2216.
             p.rate_control.video.def.strm_param.video_frame_crc_sample_interval = 10;
         }, 0, 1, 0x2216},
        {"LTR pool or setting", [](voip_params_t &p) {
             // The setting alone is enough to add 0x80, with no pool size given.
             p.rate_control.video.def.common_param.ltrp_setting = 1;
         }, 0, 1, 0x2096},
        {"estimator 3 over short offset", [](voip_params_t &p) {
             // With both set the estimator decides: 0x02 gives way to 0x20 and 0x08 together,
             // 0x203C. The next row has the short offset by itself and gets 0x20 without 0x08,
             // 0x2034.
             p.bwe.bwe_impl = 3;
             p.bwe.enable_short_offset = 1;
         }, 0, 1, 0x203C},
        {"short offset", [](voip_params_t &p) { p.bwe.enable_short_offset = 1; }, 0, 1, 0x2034},
        {"audio piggyback", [](voip_params_t &p) {
             p.rate_control.audio.def.enable_audio_piggyback_feature = 1;
         }, 0, 1, 0x2056},
        {"fast ramp", [](voip_params_t &p) {
             p.rate_control.video.def.strm_param.fr.enable_fast_ramp_feature = 1;
         }, 0, 1, 0x2116},
        {"transport-wide numbers need all three", [](voip_params_t &p) {
             // Two of the three conditions hold, but std_mode is 0, so the word stays at the plain
             // video value. The next row turns std_mode on and gains 0x1000.
             p.enable_transport_feedback = 1;
             p.bwe.enable_transport_seq_num_ext = 1;
         }, 0, 1, 0x2016},
        {"transport-wide numbers", [](voip_params_t &p) {
             p.enable_transport_feedback = 1;
             p.bwe.enable_transport_seq_num_ext = 1;
         }, 1, 1, 0x3016},
        {"SFU clears the offsets last", [](voip_params_t &p) {
             // The configured mask asks for 0x22 and the estimator for 0x20 as well, yet both 0x02
             // and 0x20 are missing from 0x201C. Clearing therefore has to follow the steps that
             // add them. The estimator's 0x08 stays.
             p.rtp_ext_type_mask = 0x22;
             p.bwe.bwe_impl = 3;
             p.sfu.enable_vorn_sfu_brc = 1;
         }, 0, 1, 0x201C},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = std::make_unique<voip_params_t>();
        c.set(*p);
        EXPECT_EQ(get_rtp_ext_type_mask(p.get(), c.std_mode, c.video), c.want);
    }
    // Without parameters the answer is 0 even with both flags set, so the video base bits are not
    // added either.
    EXPECT_EQ(get_rtp_ext_type_mask(nullptr, 1, 1), 0u);
}

/* The encoder's limit, capped at 48, by the duration cap and by the rate
 * control's ceiling; a zero frame length skips the duration cap and the
 * result is never 0. */
TEST_F(KoCallStreamInfoTest, FramesPerPacket)
{
    // Worked through: 10 frames of 20 ms make 200 ms, and the duration cap brings that to 6
    // frames, 120 ms. A single 150 ms frame is already over the cap, so the division gives 0 and
    // is raised to 1. A frame length of 0 must skip that division.
    struct Case
    {
        const char *name;
        pj_uint8_t max;
        pj_uint16_t frame_ms;
        // The duration cap applies when either this switch or std_mode is set, and a row tries
        // each one alone.
        pj_int32_t duration_cap;
        pj_bool_t std_mode;
        // Signed, so a negative ceiling can occur. Neither 0 nor -3 limits anything, while 4
        // brings 10 down to 4.
        pj_int8_t ceiling;
        unsigned want;
    } cases[] = {
        {"200 without caps", 200, 20, 0, 0, 0, 48},
        {"10 of 20 ms, duration cap", 10, 20, 1, 0, 0, 6},
        {"payload type 111 caps too", 10, 20, 0, 1, 0, 6},
        {"ceiling", 10, 20, 0, 0, 4, 4},
        {"negative ceiling ignored", 10, 20, 0, 0, -3, 10},
        {"frame length 0 skips the cap", 10, 0, 1, 0, 0, 10},
        {"frame longer than the cap", 10, 150, 1, 0, 0, 1},
        {"no limit given", 0, 20, 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = std::make_unique<voip_params_t>();
        p->encoder.max_frames_per_packet = c.max;
        p->encoder.frame_length_ms = c.frame_ms;
        p->enable_fpp_duration_cap = c.duration_cap;
        p->rate_control.audio.def.max_frames_per_packet = c.ceiling;
        EXPECT_EQ(get_frames_per_packet(p.get(), c.std_mode), c.want);
    }
    // Callers get a usable count of 1 even without parameters.
    EXPECT_EQ(get_frames_per_packet(nullptr, 0), 1u);
}

/* Self (100) and a peer (101) with SSRCs of their own. */
class KoCallStreamSsrcTest : public KoCallStreamInfoTest
{
protected:
    void SetUp() override
    {
        KoCallStreamInfoTest::SetUp();
        // The context borrows the fixture's pool while participants exist. TearDown takes the
        // pointer out again before the base fixture is torn down.
        ctx_->call_pool = call_pool_;
        pj_ansi_strcpy(create_.self_jid, "100" U);
        pj_ansi_strcpy(create_.peer_jid, "101" U);
    }
    void TearDown() override
    {
        // The peer goes first because self_ is handed to each destroy call and has to exist until
        // the last one. Either pointer may be null if a test stopped early.
        for (ko_call_participant_t *p : {peer_, self_})
            if (p)
                (void)ko_call_group_destroy_participant(group_, p, self_, nullptr, nullptr,
                                                        PJ_TRUE, PJ_FALSE);
        ctx_->call_pool = nullptr;
        KoCallStreamInfoTest::TearDown();
    }
    // Creates a connected participant and gives it three consecutive SSRCs: base for media, base +
    // 1 for FEC and base + 2 for the NACK stream. Bases far apart make it plain whose SSRC ended
    // up where.
    ko_call_participant_t *make(const char *jid, pj_uint32_t base)
    {
        ko_call_participant_t *p = ko_call_group_create_participant(
            group_, jid, nullptr, kParticipantStateConnected, PJ_FALSE, "", PJ_FALSE,
            &create_, ctx_);
        EXPECT_NE(p, nullptr);
        // The EXPECT above does not stop the function, so the pointer is tested again before use.
        // Callers assert on the result themselves.
        if (p)
            for (pj_uint32_t k = 0; k < 3; ++k)
                p->active_device.audio_ssrcs[k] = base + k;
        return p;
    }

    ko_call_participant_create_params_t create_ = {};
    ko_call_participant_t *self_ = nullptr;
    ko_call_participant_t *peer_ = nullptr;
};

/* Self sends with its own SSRCs and hears none; a peer's stream hears the
 * peer and speaks (RTCP) as self; a direction that does not fit the
 * participant is refused and nothing is written. */
TEST_F(KoCallStreamSsrcTest, SsrcsByDirection)
{
    // The peer is made before self on purpose: a peer's stream needs self's SSRCs for its sending
    // side, and the call must be refused while there is no self.
    peer_ = make("101" U, 0x20000);
    ASSERT_NE(peer_, nullptr);
    pjmedia_stream_info si = build();
    si.dir = PJMEDIA_STREAM_DIR_DECODING;
    EXPECT_EQ(setup_audio_stream_ssrc(ctx_, peer_, &si), PJ_EINVAL) << "no self yet";
    self_ = make("100" U, 0x10000);
    ASSERT_NE(self_, nullptr);
    // Makes sure that the context finds self by the same object the rows below pass in. Otherwise
    // the self rows would be testing an ordinary participant.
    ASSERT_EQ(get_self_participant(ctx_), self_);

    struct Case
    {
        const char *name;
        bool is_self;
        pj_uint32_t dir;
        pj_status_t want;
        // Base values for the three SSRCs of each side. 0xEE marks a side that must be left as it
        // was, and an rx of 0 means that the side is written with zeros.
        pj_uint32_t tx, rx;
    } cases[] = {
        {"self encodes", true, PJMEDIA_STREAM_DIR_ENCODING, PJ_SUCCESS, 0x10000, 0},
        {"peer decodes", false, PJMEDIA_STREAM_DIR_DECODING, PJ_SUCCESS, 0x10000, 0x20000},
        {"peer encoding", false, PJMEDIA_STREAM_DIR_ENCODING, PJ_EBUG, 0xEE, 0xEE},
        {"self decoding", true, PJMEDIA_STREAM_DIR_DECODING, PJ_EBUG, 0xEE, 0xEE},
        {"both directions", false, 3, PJ_EBUG, 0xEE, 0xEE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_stream_info s = si;
        s.dir = c.dir;
        // The marker goes into every kind on both sides, so a refused call that wrote even one
        // SSRC would show.
        for (int k = 0; k < PJMEDIA_STREAM_RTP_KINDS; ++k)
            s.tx.ssrc[k] = s.rx.ssrc[k] = 0xEE;
        EXPECT_EQ(setup_audio_stream_ssrc(ctx_, c.is_self ? self_ : peer_, &s), c.want);
        for (pj_uint32_t k = 0; k < 3; ++k) {
            // The marker is compared as it is, without adding k, since an untouched entry holds
            // 0xEE at every index. Written entries must be base + k.
            EXPECT_EQ(s.tx.ssrc[k], c.tx == 0xEE ? 0xEEu : c.tx + k);
            // Self's stream hears no one, so a base of 0 expects 0 for each kind, not 0, 1, 2.
            EXPECT_EQ(s.rx.ssrc[k], c.rx == 0xEE ? 0xEEu : c.rx ? c.rx + k : 0u);
        }
        // 120 comes from the 16 kHz mask of the fixture. Setting SSRCs shares the tx and rx
        // records with the payload types and must not disturb them.
        EXPECT_EQ(s.tx.pt[PJMEDIA_STREAM_RTP_MEDIA], 120) << "payload types stay";
    }
    EXPECT_TRUE(log_.contains("setup_audio_stream_ssrc: for participant = "));
    EXPECT_TRUE(log_.contains("tx_ssrc = 0x10000, rx_ssrc = 0x20000"));
    EXPECT_EQ(setup_audio_stream_ssrc(ctx_, nullptr, &si), PJ_EINVAL);
}

/* A peer's RTCP session speaks as self at the stream's RTP clock, counts
 * one packet of frames in RTP units, is named by the stream (cut at the
 * CNAME's room when the name fills its array) and takes its options. */
TEST_F(KoCallStreamSsrcTest, RtcpSettingOfAPeersStream)
{
    self_ = make("100" U, 0x10000);
    peer_ = make("101" U, 0x20000);
    ASSERT_TRUE(self_ && peer_);
    params_->encoder.frame_length_ms = 40;
    params_->rtcp.rtt_ema_num_samples = 6;
    // Moves the RTP clock to 48 kHz, so the clock rate and the samples per frame below differ from
    // what the fixture's 16 kHz would give.
    in_.rate_mask = KO_CALL_AUDIO_RATE_48K;
    pjmedia_stream_info si = build();
    si.dir = PJMEDIA_STREAM_DIR_DECODING;
    // Has to come before the RTCP setting is derived, which takes its SSRCs from the stream's
    // sending side.
    ASSERT_EQ(setup_audio_stream_ssrc(ctx_, peer_, &si), PJ_SUCCESS);
    // Fills the whole array and leaves no terminator, so the copy into the CNAME must stop by size
    // and add its own. The expected text is one shorter than the CNAME array.
    std::memset(si.name, 'j', sizeof(si.name));
    pjmedia_rtcp_session_setting set;
    ASSERT_EQ(ko_call_rtcp_setting_of(&si, &set), PJ_SUCCESS);
    EXPECT_EQ(std::string(set.cname), std::string(sizeof(set.cname) - 1, 'j'));
    EXPECT_EQ(set.clock_rate, 48000u);
    // 48 RTP units per millisecond times 40 ms is 1920. No frames-per-packet limit is set, so a
    // packet holds one frame.
    EXPECT_EQ(set.samples_per_frame, 48u * 40u);
    EXPECT_EQ(set.ssrc, 0x10000u);
    // Self's base plus 1, the FEC entry of the sending side, not the peer's 0x20001.
    EXPECT_EQ(set.fec_ssrc, 0x10001u);
    EXPECT_EQ(set.opt.rtt_ema_num_samples, 6);
    EXPECT_EQ(ko_call_rtcp_setting_of(nullptr, &set), PJ_EINVAL);
}

/* The echo settings, case by case through the decision order: all three
 * off wins over high-pass filtering; the canceller by enable and type, the
 * mobile echo control's mode by audio route; gain control and noise
 * suppression (not at 8 kHz) with their bounds; high-pass last. */
TEST_F(KoCallStreamInfoTest, EchoSettingsInDecisionOrder)
{
    // In these rows options is 6 as soon as one of canceller, gain control or noise suppression is
    // really in use, and 0 otherwise. A kind of 6 is the WebRTC canceller, 5 the mobile echo
    // control and 0 none.
    struct Want
    {
        pj_uint32_t options;
        pj_uint8_t kind, echo_mode, agc_on, ns_on, hpf_on;
    };
    struct Case
    {
        const char *name;
        // The rows get the context as well, because the audio route and the bridge's sampling rate
        // are kept there and not among the parameters.
        std::function<void(voip_params_t &, ko_call_ctx_t &)> set;
        Want want;
        const char *log;
    } cases[] = {
        {"all off, high-pass asked", [](voip_params_t &p, ko_call_ctx_t &) { p.hpf.enable = 1; },
         {0, 0, 0, 0, 0, 0}, "all aec/agc/ns are disabled, use default options"},
        {"WebRTC canceller on demand", [](voip_params_t &p, ko_call_ctx_t &) {
             // The canceller's own NLP mode is set to 2, yet echo_mode must stay 0: that field
             // belongs to the mobile control.
             p.aec.enable = 3;
             p.aec.ec_type = 6;
             p.aec.aec_nlp_mode = 2;
         }, {6, 6, 0, 0, 0, 0}, nullptr},
        {"enable 2 builds no canceller", [](voip_params_t &p, ko_call_ctx_t &) {
             // An enable of 2 is not zero, so the "all disabled" message is not expected, but no
             // canceller results and the options stay 0.
             p.aec.enable = 2;
             p.aec.ec_type = 6;
         }, {0, 0, 0, 0, 0, 0}, nullptr},
        {"unknown type", [](voip_params_t &p, ko_call_ctx_t &) {
             p.aec.enable = 1;
             p.aec.ec_type = 4;
         }, {0, 0, 0, 0, 0, 0}, "Invalid or deprecated echo cancellation setting"},
        {"mobile control on the speaker", [](voip_params_t &p, ko_call_ctx_t &c) {
             // On the speaker route the mode comes from aecm_echo_speaker_mode, 3, and not from
             // aecm_echo_mode, 2. The log names both: the mode in use, and the server's 2 as
             // kAecmLoudEarpiece.
             p.aec.enable = 1;
             p.aec.ec_type = 5;
             p.aec.aecm_echo_speaker_mode = 3;
             p.aec.aecm_echo_mode = 2;
             c.audio_route = 1;
         }, {6, 5, 3, 0, 0, 0}, "AECM echoMode kAecmSpeakerphone, audio route SPEAKER, "
                                 "server setting: kAecmLoudEarpiece"},
        {"mobile control on the headset", [](voip_params_t &p, ko_call_ctx_t &c) {
             // On route 4 the configured mode 2 is not used and the echo mode is 0.
             p.aec.enable = 1;
             p.aec.ec_type = 5;
             p.aec.aecm_echo_mode = 2;
             c.audio_route = 4;
         }, {6, 5, 0, 0, 0, 0}, nullptr},
        {"mobile control, dynamic mode", [](voip_params_t &p, ko_call_ctx_t &c) {
             // 5 stands for the dynamic setting, not for a mode of its own. On route 2 it resolves
             // to mode 1.
             p.aec.enable = 1;
             p.aec.ec_type = 5;
             p.aec.aecm_echo_mode = 5;
             c.audio_route = 2;
         }, {6, 5, 1, 0, 0, 0}, "server setting: kAecmDynamic"},
        {"mobile control, mode out of range", [](voip_params_t &p, ko_call_ctx_t &c) {
             // A speaker mode of 9 is not passed on, and the mode becomes 1 instead.
             p.aec.enable = 1;
             p.aec.ec_type = 5;
             p.aec.aecm_echo_speaker_mode = 9;
             c.audio_route = 1;
         }, {6, 5, 1, 0, 0, 0}, nullptr},
        {"noise suppression off at 8 kHz, gain control on",
         [](voip_params_t &p, ko_call_ctx_t &c) {
             // The 8 kHz bridge rate drops noise suppression although it is asked for. Gain
             // control does not depend on that rate, so the options are still 6.
             p.ns.enable = 1;
             p.agc.enable = 1;
             c.conf_bridge_sampling_rate = 8000;
         }, {6, 0, 0, 1, 0, 0}, "Using WebRTC AGC"},
        {"noise suppression at 16 kHz", [](voip_params_t &p, ko_call_ctx_t &c) {
             p.ns.enable = 1;
             c.conf_bridge_sampling_rate = 16000;
         }, {6, 0, 0, 0, 1, 0}, "Using WebRTC noise suppression"},
        {"high-pass with the canceller", [](voip_params_t &p, ko_call_ctx_t &) {
             // High-pass filtering is honoured here because a canceller is active. In the first
             // row the same switch is ignored with everything else off.
             p.aec.enable = 1;
             p.aec.ec_type = 6;
             p.hpf.enable = 1;
         }, {6, 6, 0, 0, 0, 1}, "Using WebRTC high-pass filtering"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the log so that a message from an earlier row cannot satisfy this one's check.
        // The parameters, route and sampling rate are reset for the same reason.
        log_.clear();
        pj_bzero(&ctx_->voip_params, sizeof(ctx_->voip_params));
        ctx_->audio_route = 0;
        ctx_->conf_bridge_sampling_rate = 16000;
        c.set(ctx_->voip_params, *ctx_);
        pjmedia_echo_settings s;
        // Filled with a pattern so that a field the builder forgets to write shows up as 0x77
        // instead of passing as 0.
        std::memset(&s, 0x77, sizeof(s));
        ASSERT_EQ(build_echo_settings(ctx_, &s), PJ_SUCCESS);
        EXPECT_EQ(s.options, c.want.options);
        EXPECT_EQ(s.kind, c.want.kind);
        // The marker accompanies the mobile echo control: 2 for kind 5 and 0 for any other kind.
        EXPECT_EQ(s.aecm_marker, c.want.kind == 5 ? 2 : 0);
        EXPECT_EQ(s.echo_mode, c.want.echo_mode);
        EXPECT_EQ(s.agc_on, c.want.agc_on);
        EXPECT_EQ(s.ns_on, c.want.ns_on);
        EXPECT_EQ(s.hpf_on, c.want.hpf_on);
        if (c.log) {
            EXPECT_TRUE(log_.contains(c.log));
        }
        if (!c.want.options) {
            pjmedia_echo_settings zero;
            pj_bzero(&zero, sizeof(zero));
            // memcmp covers the padding bytes too, so the builder has to clear the whole record,
            // not assign zeros field by field.
            EXPECT_EQ(std::memcmp(&s, &zero, sizeof(s)), 0) << "an all-zero record";
        }
    }
    pj_bzero(&ctx_->voip_params, sizeof(ctx_->voip_params));
}

/* The gain-control and noise-suppression values, each within its bound. */
TEST_F(KoCallStreamInfoTest, EchoSettingsBoundTheirValues)
{
    // The first row sits exactly on each limit and is kept. The second is one past each, and the
    // result is a fallback, not the limit: gain 91 gives 0 and not 90, target 32 and limiter 2
    // give 0, and policy 4 gives 1.
    struct Case
    {
        pj_uint8_t gain, target, limiter;
        pj_int32_t policy;
        pj_uint32_t want_gain, want_target;
        pj_uint8_t want_limiter, want_policy;
    } cases[] = {
        {90, 31, 1, 3, 90, 31, 1, 3},
        {91, 32, 2, 4, 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gain);
        pj_bzero(&ctx_->voip_params, sizeof(ctx_->voip_params));
        voip_params_t &p = ctx_->voip_params;
        // Noise suppression is skipped at 8 kHz, so the rate is set to 16 kHz for its values to be
        // filled in.
        ctx_->conf_bridge_sampling_rate = 16000;
        p.agc.enable = 1;
        p.agc.mode = 2;
        p.agc.compression_gain = c.gain;
        p.agc.target_level = c.target;
        p.agc.limiter_enable = c.limiter;
        // This threshold, the gain-control mode and the suppression threshold are the same in both
        // rows and must come through even when their neighbours are rejected.
        p.agc.strength_threshold = 70;
        p.ns.enable = 1;
        p.ns.policy = c.policy;
        p.ns.suppress_threshold = 9;
        pjmedia_echo_settings s;
        ASSERT_EQ(build_echo_settings(ctx_, &s), PJ_SUCCESS);
        EXPECT_EQ(s.agc_mode, 2);
        EXPECT_EQ(s.agc_compression_gain, c.want_gain);
        EXPECT_EQ(s.agc_target_level, c.want_target);
        EXPECT_EQ(s.agc_limiter, c.want_limiter);
        EXPECT_EQ(s.agc_strength_threshold, 70u);
        EXPECT_EQ(s.ns_policy, c.want_policy);
        EXPECT_EQ(s.ns_suppress_threshold, 9);
    }
    pj_bzero(&ctx_->voip_params, sizeof(ctx_->voip_params));
    EXPECT_EQ(build_echo_settings(nullptr, nullptr), PJ_EINVAL);
}

} // namespace
