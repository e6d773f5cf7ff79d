/* The video stream's control surface on a hand-made record: pause reasons,
 * automatic resume at its deadline, the key frame a resume asks for, the
 * peer's video state, the setters and the port getter. */
#include "ko_test_vid_stream.h"
#include "stream_sessions.h"
#include "vid_stream_record.h"

#include <pj/errno.h>

#include <string>

namespace {

using vid_record::VidRecordTest;

// These are flags: most calls below take one or both joined, while the port getter accepts exactly
// one.
const unsigned kEnc = PJMEDIA_VID_STREAM_DIR_ENCODING;
const unsigned kDec = PJMEDIA_VID_STREAM_DIR_DECODING;

class VidStreamCtlTest : public VidRecordTest
{
};

/* Steps: P API pause, R API resume, a automatic pause, r automatic resume;
 * the paused word of the encoding channel after each. */
struct ReasonCase
{
    const char *name;
    const char *steps;
    // One entry for each letter of steps, since the loop uses the same index for both. The word is
    // a set of bits, 1 for the API and 2 for the automatic reason: PaRr gives 1, then 1 | 2 = 3,
    // then 2 once the API bit is gone, then 0. Reasons are not counted, so in PPR a single resume
    // ends two pauses.
    std::vector<unsigned> words;
};

const ReasonCase kReasonCases[] = {
    {"api_pause_survives_auto_resume", "PrR", {1, 1, 0}},
    {"auto_pause_survives_api_resume", "aRr", {2, 2, 0}},
    {"both_need_both", "PaRr", {1, 3, 2, 0}},
    {"resume_without_pause", "Rr", {0, 0}},
    {"pause_twice_resume_once", "PPR", {1, 1, 0}},
};

class VidStreamReasonTest : public VidStreamCtlTest,
                            public ::testing::WithParamInterface<ReasonCase>
{
};

TEST_P(VidStreamReasonTest, ReasonsCombine)
{
    // The channel does not run before start, and the expected words assume that the steps begin
    // from 0.
    ASSERT_EQ(pjmedia_vid_stream_start(s_), PJ_SUCCESS);
    const ReasonCase &c = GetParam();
    for (size_t i = 0; c.steps[i]; ++i) {
        SCOPED_TRACE(i);
        switch (c.steps[i]) {
        case 'P': ASSERT_EQ(pjmedia_vid_stream_pause(s_, kEnc), PJ_SUCCESS); break;
        case 'R': ASSERT_EQ(pjmedia_vid_stream_resume(s_, kEnc), PJ_SUCCESS); break;
        case 'a':
            ASSERT_EQ(pjmedia_vid_stream_auto_pause(s_, kEnc, nullptr, PJ_TRUE), PJ_SUCCESS);
            break;
        case 'r': ASSERT_EQ(pjmedia_vid_stream_auto_resume(s_, kEnc, PJ_TRUE), PJ_SUCCESS); break;
        }
        EXPECT_EQ(s_->enc->paused.load(), c.words[i]);
        // One remaining reason is enough to keep the channel stopped, so it runs exactly when the
        // word is 0.
        EXPECT_EQ(pjmedia_vid_stream_is_running(s_, kEnc), c.words[i] == 0 ? PJ_TRUE : PJ_FALSE);
    }
    /* The decoding channel was never touched. */
    EXPECT_TRUE(pjmedia_vid_stream_is_running(s_, kDec));
}

INSTANTIATE_TEST_SUITE_P(Steps, VidStreamReasonTest, ::testing::ValuesIn(kReasonCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(VidStreamCtlTest, StartRunsOnlyTheDirectionsTheStreamHas)
{
    // The record has both channels, but the info now names one direction. Start must go by the
    // info and leave the decoding channel paused.
    s_->info.dir = kEnc;
    EXPECT_FALSE(pjmedia_vid_stream_is_running(s_, kEnc));
    ASSERT_EQ(pjmedia_vid_stream_start(s_), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_vid_stream_is_running(s_, kEnc));
    EXPECT_FALSE(pjmedia_vid_stream_is_running(s_, kDec));
    // Asked about both directions, the answer is true only if each of them runs.
    EXPECT_FALSE(pjmedia_vid_stream_is_running(s_, kEnc | kDec));
    EXPECT_TRUE(log_.contains("Encoder stream started"));
    EXPECT_TRUE(log_.contains("Decoder stream paused"));
    EXPECT_EQ(pjmedia_vid_stream_start(nullptr), PJ_EINVALIDOP);
    // A pause without a reason would set no bit and so stop nothing; it is refused instead of
    // being silently accepted.
    EXPECT_EQ(vid_stream_pause_internal(s_, kEnc, 0), PJ_EINVAL);
}

TEST_F(VidStreamCtlTest, AutoResumeOnTheFirstFrameAfterTheDeadline)
{
    s_->info.vid_pause_notify_user = PJ_TRUE;
    ASSERT_EQ(pjmedia_vid_stream_start(s_), PJ_SUCCESS);
    clock_.set_ms(500);
    // The deadline is a point on the clock of vid_stream_now_ms and not a duration: taken at 500,
    // it falls due at 2500. It is passed by address, and null means an automatic pause with no end
    // of its own.
    const pj_uint64_t deadline = vid_stream_now_ms() + 2000;
    ASSERT_EQ(pjmedia_vid_stream_auto_pause(s_, kEnc, &deadline, PJ_TRUE), PJ_SUCCESS);
    std::vector<vid_record::Seen> vcsc = events(PJMEDIA_EVENT_VCSC);
    ASSERT_EQ(vcsc.size(), 1u);
    EXPECT_EQ(vcsc[0].value, 1u);
    EXPECT_EQ(vcsc[0].name, "peer-1@example");

    clock_.set_ms(2499);
    // The resume happens inside this check, which compares the clock with the deadline, lifts the
    // automatic reason when it is due and returns the bits that are left. 2499 is still too early;
    // 2500, the deadline itself, already counts as reached.
    EXPECT_EQ(vid_stream_check_paused(s_, s_->enc), VID_STREAM_PAUSE_AUTO);
    EXPECT_FALSE(log_.contains("Auto resuming video stream"));
    clock_.set_ms(2500);
    EXPECT_EQ(vid_stream_check_paused(s_, s_->enc), 0u);
    EXPECT_EQ(log_.count("Auto resuming video stream encoding"), 1u);
    // The list holds only what came since the last read, so its one entry is the resume; the pause
    // was taken out above.
    vcsc = events(PJMEDIA_EVENT_VCSC);
    ASSERT_EQ(vcsc.size(), 1u);
    EXPECT_EQ(vcsc[0].value, 0u);
    /* The deadline is spent: the next automatic pause without one stays. */
    ASSERT_EQ(pjmedia_vid_stream_auto_pause(s_, kEnc, nullptr, PJ_TRUE), PJ_SUCCESS);
    // Far beyond the old deadline, so a value left over from the first pause would end this one at
    // once.
    clock_.set_ms(100000);
    EXPECT_EQ(vid_stream_check_paused(s_, s_->enc), VID_STREAM_PAUSE_AUTO);
}

TEST_F(VidStreamCtlTest, DeadlinePassedUnderAnApiPauseStaysPaused)
{
    ASSERT_EQ(pjmedia_vid_stream_start(s_), PJ_SUCCESS);
    const pj_uint64_t deadline = vid_stream_now_ms() + 2000;
    ASSERT_EQ(pjmedia_vid_stream_auto_pause(s_, kDec, &deadline, PJ_TRUE), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_pause(s_, kDec), PJ_SUCCESS);
    clock_.set_ms(2000);
    // The deadline takes away only its own bit: the word goes from 3 to 1, and the channel waits
    // for the API resume. The automatic resume is logged all the same.
    EXPECT_EQ(vid_stream_check_paused(s_, s_->dec), VID_STREAM_PAUSE_API);
    EXPECT_EQ(log_.count("Auto resuming video stream decoding"), 1u);
    /* Without the notify switch nothing is posted. */
    EXPECT_TRUE(events(PJMEDIA_EVENT_VCSC).empty());
}

TEST_F(VidStreamCtlTest, ResumeAsksTheCodecForAKeyFrame)
{
    ASSERT_EQ(pjmedia_vid_stream_start(s_), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_pause(s_, kEnc), PJ_SUCCESS);
    // With both reasons set, the first resume takes the word from 3 to 2 and must not ask for
    // anything, as the encoder stays paused. Only the step to 0 makes the request.
    ASSERT_EQ(pjmedia_vid_stream_auto_pause(s_, kEnc, nullptr, PJ_TRUE), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_resume(s_, kEnc), PJ_SUCCESS);
    EXPECT_TRUE(kf_reasons_.empty()) << "still paused by the automatic reason";
    ASSERT_EQ(pjmedia_vid_stream_auto_resume(s_, kEnc, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(kf_reasons_, std::vector<unsigned>({PJMEDIA_VID_KEYFRAME_REASON_KEY}));
    // The codec accepted the request, so none is left pending for the device.
    EXPECT_FALSE(pjmedia_vid_stream_get_keyframe_request(s_));

    /* A codec that cannot make one leaves the request to the device. */
    kf_status_ = PJ_ENOTSUP;
    ASSERT_EQ(pjmedia_vid_stream_pause(s_, kEnc), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_resume(s_, kEnc), PJ_SUCCESS);
    // The codec is still asked first: the second entry is that attempt. Its PJ_ENOTSUP is what
    // raises the pending flag, which the clear call below takes down again.
    EXPECT_EQ(kf_reasons_.size(), 2u);
    EXPECT_TRUE(pjmedia_vid_stream_get_keyframe_request(s_));
    ASSERT_EQ(pjmedia_vid_stream_clear_keyframe_request(s_), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_vid_stream_get_keyframe_request(s_));
}

TEST_F(VidStreamCtlTest, ActiveTimeCountsOnlyTheRunningTime)
{
    ASSERT_EQ(pjmedia_vid_stream_start(s_), PJ_SUCCESS);
    clock_.set_ms(1500);
    ASSERT_EQ(pjmedia_vid_stream_pause(s_, kEnc | kDec), PJ_SUCCESS);
    clock_.set_ms(2500);
    ASSERT_EQ(pjmedia_vid_stream_resume(s_, kEnc | kDec), PJ_SUCCESS);
    clock_.set_ms(3000);
    pjmedia_vid_channel_stat ch;
    ASSERT_EQ(pjmedia_vid_stream_get_channel_stat(s_, PJ_TRUE, kEnc | kDec, &ch, PJ_FALSE),
              PJ_SUCCESS);
    // 1500 ms up to the pause and 500 ms from the resume at 2500 to this read at 3000; the second
    // spent paused is left out. The channels are still running here, so the span not yet closed by
    // a pause has to be included.
    EXPECT_EQ(ch.enc.active_ms, 2000u);
    EXPECT_EQ(ch.dec.active_ms, 2000u);
    EXPECT_FALSE(ch.enc.paused);
    /* A second read adds only the time since the first. */
    clock_.set_ms(3100);
    ASSERT_EQ(pjmedia_vid_stream_get_channel_stat(s_, PJ_TRUE, kEnc, &ch, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(ch.enc.active_ms, 2100u);
    // The same structure held 2000 here after the first read, so the 0 shows that the call clears
    // the direction it was not asked for instead of leaving the old figure.
    EXPECT_EQ(ch.dec.active_ms, 0u) << "not asked for";
}

TEST_F(VidStreamCtlTest, PeerVideoStateChangesPostOnce)
{
    // Only a change of state posts an event or counts as a pause: the three calls here give two
    // events and one counted pause.
    ASSERT_EQ(pjmedia_vid_stream_set_peer_video_paused(s_, PJ_TRUE), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_set_peer_video_paused(s_, PJ_TRUE), PJ_SUCCESS);
    clock_.set_ms(700);
    ASSERT_EQ(pjmedia_vid_stream_set_peer_video_paused(s_, PJ_FALSE), PJ_SUCCESS);
    const std::vector<vid_record::Seen> pvsc = events(PJMEDIA_EVENT_PVSC);
    ASSERT_EQ(pvsc.size(), 2u);
    EXPECT_EQ(pvsc[0].value, 1u);
    EXPECT_EQ(pvsc[1].value, 0u);
    EXPECT_EQ(vid_stream_count_get(s_->st.dec.cnt, PJMEDIA_VID_DEC_PEER_PAUSES), 1u);
    /* The quiet time of the pause is no decoding stall. */
    EXPECT_EQ(s_->dc.last_decoded_ms, vid_stream_now_ms());
}

TEST_F(VidStreamCtlTest, FecRatioBlock)
{
    EXPECT_EQ(pjmedia_vid_stream_set_fec_ratio(s_, 0.25f, PJ_TRUE, 2), PJ_EINVAL)
        << "no sender";
    /* The setter only stores into the block: any sender will do. */
    s_->fec_sender = reinterpret_cast<pjmedia_rtp_fec_sender *>(&codec_);
    ASSERT_EQ(pjmedia_vid_stream_set_fec_ratio(s_, 0.25f, PJ_TRUE, 2), PJ_SUCCESS);
    pjmedia_vid_stream_fec_param f;
    ASSERT_EQ(pjmedia_vid_stream_get_fec_params(s_, &f), PJ_SUCCESS);
    EXPECT_FLOAT_EQ(f.rate, 0.25f);
    // The 8 frames and 4 packets are not arguments of the call; the setter supplies them, and the
    // caller chooses only the rate, the key-frame protection and the mode.
    EXPECT_EQ(f.max_frames, 8u);
    EXPECT_EQ(f.min_fec_pkts, 4u);
    EXPECT_EQ(f.key_frame_fec, 1u);
    EXPECT_EQ(f.mode, 2);
    EXPECT_TRUE(s_->fec_params_changed);
    EXPECT_TRUE(log_.contains("FEC ratio used: 0.25, Mode: 2"));

    /* Switching on again resets the sender before the next frame; an
     * unchanged state does nothing. */
    ASSERT_EQ(pjmedia_vid_stream_enable_fec(s_, PJ_TRUE), PJ_SUCCESS);
    // FEC is already on at this point, so the call changes nothing. Only the switch off and the
    // switch on after it are changes, which is why three calls leave two log lines.
    EXPECT_FALSE(s_->fec_sender_reset_pending);
    ASSERT_EQ(pjmedia_vid_stream_enable_fec(s_, PJ_FALSE), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_enable_fec(s_, PJ_TRUE), PJ_SUCCESS);
    EXPECT_TRUE(s_->fec_sender_reset_pending);
    EXPECT_EQ(log_.count("pjmedia_vid_stream_enable_fec: "), 2u);
    // The pointer really leads to the fixture's codec, so it is taken out before teardown could
    // treat it as a sender.
    s_->fec_sender = nullptr;
}

/* Each flag of update_info takes its own part of the info only. */
struct UpdateCase
{
    const char *name;
    unsigned flags;
    // Tells whether the row's part has reached the stream's info. It has to be false for the
    // untouched record and true for the values the test fills in, or a missing or surplus copy
    // would go unseen.
    bool (*taken)(const pjmedia_vid_stream_info &);
};

const UpdateCase kUpdateCases[] = {
    {"rtcp_fb", PJMEDIA_VID_STREAM_UPDATE_RTCP_FB,
     [](const pjmedia_vid_stream_info &i) { return i.rtcp_fb.npsi_enabled != 0; }},
    {"dl_vid_pause", PJMEDIA_VID_STREAM_UPDATE_DL_VID_PAUSE,
     [](const pjmedia_vid_stream_info &i) { return i.enable_dl_vid_pause != 0; }},
    {"pause_notify", PJMEDIA_VID_STREAM_UPDATE_PAUSE_NOTIFY,
     [](const pjmedia_vid_stream_info &i) { return i.vid_pause_notify_user != 0; }},
    {"sfu_mode", PJMEDIA_VID_STREAM_UPDATE_SFU_MODE,
     [](const pjmedia_vid_stream_info &i) { return i.rtcp_fb.sfu_mode != 0; }},
    {"ssrc", PJMEDIA_VID_STREAM_UPDATE_SSRC,
     [](const pjmedia_vid_stream_info &i) {
         // One flag covers the main SSRC and the simulcast ones, so both have to arrive.
         return i.rx_ssrc == 0x5151 && i.simulcast_rx[1].media == 0x5252;
     }},
    {"simulcast", PJMEDIA_VID_STREAM_UPDATE_SIMULCAST,
     [](const pjmedia_vid_stream_info &i) { return i.probation_min_sequential == 7; }},
};

class VidStreamUpdateTest : public VidStreamCtlTest,
                            public ::testing::WithParamInterface<UpdateCase>
{
};

TEST_P(VidStreamUpdateTest, TakesOnlyItsPart)
{
    // All the parts are changed at once while a single flag is passed, so whatever is copied
    // beyond that flag's part shows up in the loop below.
    pjmedia_vid_stream_info in = s_->info;
    in.rtcp_fb.npsi_enabled = PJ_TRUE;
    in.enable_dl_vid_pause = PJ_TRUE;
    in.vid_pause_notify_user = PJ_TRUE;
    in.rtcp_fb.sfu_mode = PJ_TRUE;
    in.rx_ssrc = 0x5151;
    in.simulcast_rx[1].media = 0x5252;
    in.probation_min_sequential = 7;
    in.mtu = 900;
    ASSERT_EQ(pjmedia_vid_stream_update_info(s_, &in, GetParam().flags), PJ_SUCCESS);
    for (const UpdateCase &c : kUpdateCases) {
        SCOPED_TRACE(c.name);
        // The function pointer identifies the row, as each has its own lambda. The exception
        // arises because sfu_mode lies inside rtcp_fb: RTCP_FB takes the whole block and brings it
        // along. The reverse does not hold, so SFU_MODE must leave npsi_enabled alone.
        const bool same_part = c.taken == GetParam().taken ||
                               (c.flags == PJMEDIA_VID_STREAM_UPDATE_SFU_MODE &&
                                GetParam().flags == PJMEDIA_VID_STREAM_UPDATE_RTCP_FB);
        EXPECT_EQ(c.taken(s_->info), same_part);
    }
    EXPECT_EQ(s_->info.mtu, 0u) << "the MTU comes with its own flag";
    EXPECT_TRUE(log_.contains("pjmedia_vid_stream_update_info (" +
                              std::to_string(GetParam().flags) + ")"));
}

INSTANTIATE_TEST_SUITE_P(Flags, VidStreamUpdateTest, ::testing::ValuesIn(kUpdateCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(VidStreamCtlTest, PortByDirection)
{
    pjmedia_port *p = nullptr;
    ASSERT_EQ(pjmedia_vid_stream_get_port(s_, kEnc, &p), PJ_SUCCESS);
    EXPECT_EQ(p, &s_->enc->port);
    ASSERT_EQ(pjmedia_vid_stream_get_port(s_, kDec, &p), PJ_SUCCESS);
    EXPECT_EQ(p, &s_->dec->port);
    // No direction, both at once and an unknown flag all fail to name a single port.
    for (unsigned dir : {0u, 3u, 4u}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(pjmedia_vid_stream_get_port(s_, dir, &p), PJ_EINVAL);
    }
    s_->dec = nullptr;
    // A valid direction without a channel gets an error of its own, so a caller can tell a wrong
    // argument from a stream that runs the other way.
    EXPECT_EQ(pjmedia_vid_stream_get_port(s_, kDec, &p), PJ_ENOTFOUND);
}

TEST_F(VidStreamCtlTest, NonDynamicCodecParametersReachTheCodecParameter)
{
    vid_rc_params_t rc;
    pj_bzero(&rc, sizeof(rc));
    rc.encoder_param.vpx_cpu = -8;
    rc.decoder_param.max_nacks_throttled = 9;
    rc.common_param.enable_all_ltrp = 1;
    rc.strm_param.nack_enabled = 1;
    ASSERT_EQ(pjmedia_vid_stream_update_non_dyn_codec_params(s_, &rc), PJ_SUCCESS);
    const pjmedia_vid_codec_param p = pjmedia_vid_stream_get_encoder_param(s_);
    EXPECT_EQ(p.encoder_param.vpx_cpu, -8);
    EXPECT_EQ(p.decoder_param.max_nacks_throttled, 9u);
    EXPECT_EQ(p.common_param.enable_all_ltrp, 1);
    // rc carries a stream part too, but this call passes on only the encoder, decoder and common
    // parts. NACK is switched through pjmedia_vid_stream_set_vid_rc_params instead.
    EXPECT_FALSE(s_->nack_enabled) << "the stream settings are not among them";
    EXPECT_EQ(log_.count("Updated non-dyn codec params"), 1u);
    EXPECT_EQ(pjmedia_vid_stream_update_non_dyn_codec_params(s_, nullptr), PJ_EINVAL);
}

/* Picture-in-picture goes to every session; its reset clears their
 * picture-in-picture counts only. The receive rates need exactly one
 * session. */
TEST_F(VidStreamCtlTest, PipModeAndReceiveRatesOverTheSessions)
{
    stream_test::Sessions sessions(90000, 3000);
    s_->rtcp[0] = sessions.make("peer-1@example");
    s_->rtcp[1] = sessions.make("peer-2@example");
    s_->rtcp_cnt = 2;
    ASSERT_EQ(pjmedia_vid_stream_process_pip_mode(s_, 1), PJ_SUCCESS);
    EXPECT_EQ(s_->rtcp[0]->pip_mode, 1u);
    EXPECT_EQ(s_->rtcp[1]->pip_mode, 1u);
    EXPECT_TRUE(log_.contains("pjmedia_vid_stream_process_pip_mode, is_pip_mode = 1"));
    s_->rtcp[1]->rx.pip_pkt = 5;
    s_->rtcp[1]->rx.rtp_pkt = 7;
    ASSERT_EQ(pjmedia_vid_stream_reset_pip(s_), PJ_SUCCESS);
    EXPECT_EQ(s_->rtcp[1]->rx.pip_pkt, 0u);
    // Resetting everything would also zero this count and lose the session's ordinary statistics:
    // 5 must become 0 while 7 stays.
    EXPECT_EQ(s_->rtcp[1]->rx.rtp_pkt, 7);
    EXPECT_EQ(s_->st.pip_mode, 0);
    EXPECT_TRUE(
        log_.contains("pjmedia_vid_stream_reset_pip: resetting pip stats for video stream"));

    s_->rtcp[0]->stat.rx_bitrate_avg.value = 250000.0f;
    // The first session has a rate of 250000, yet the answer is 0, because with two sessions no
    // single rate stands for the stream. Once the count is 1 the same value is returned.
    EXPECT_EQ(pjmedia_vid_stream_get_rx_ema_bitrate(s_), 0u) << "two sessions";
    s_->rtcp_cnt = 1;
    EXPECT_EQ(pjmedia_vid_stream_get_rx_ema_bitrate(s_), 250000u);
    s_->rtcp_cnt = 0;
    EXPECT_EQ(pjmedia_vid_stream_get_cur_rx_bitrate(s_), 0u);
}

TEST_F(VidStreamCtlTest, StrategyParametersSwitchNack)
{
    vid_strm_params_t p = s_->info.strm_param;
    // The copy starts from the current settings, so the call changes just the two fields set here.
    p.nack_enabled = 1;
    p.start_all_ltrp = 1;
    ASSERT_EQ(pjmedia_vid_stream_set_vid_rc_params(s_, &p), PJ_SUCCESS);
    EXPECT_TRUE(s_->nack_enabled);
    vid_strm_params_t out;
    ASSERT_EQ(pjmedia_vid_stream_get_vid_rc_params(s_, &out), PJ_SUCCESS);
    EXPECT_EQ(out.start_all_ltrp, 1);
    EXPECT_TRUE(pjmedia_vid_stream_is_all_ltrp_active(s_));
    // Being active takes both the setting and the absence of a pause; this flag alone turns the
    // answer to false while start_all_ltrp stays 1.
    s_->tx.all_ltrp_paused = PJ_TRUE;
    EXPECT_FALSE(pjmedia_vid_stream_is_all_ltrp_active(s_));
}

} // namespace

/* The same surface on streams made by creation, with the VP8 codec. */
namespace {

class VidStreamCtlRealTest : public ko_test::VideoStreamTest
{
};

TEST_F(VidStreamCtlRealTest, PortsResumeAndSessionCounts)
{
    pjmedia_vid_stream_info si = info(kEnc);
    pjmedia_vid_stream *s = make_stream(si);
    ASSERT_NE(s, nullptr);
    pjmedia_port *p = nullptr;
    ASSERT_EQ(pjmedia_vid_stream_get_port(s, kEnc, &p), PJ_SUCCESS);
    EXPECT_EQ(p->info.signature, PJMEDIA_FOURCC('P', 'V', 'S', 'T'));
    EXPECT_EQ(pjmedia_vid_stream_get_port(s, 3, &p), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_stream_get_port(s, kDec, &p), PJ_ENOTFOUND);

    /* Created paused by the API; start runs it. The VP8 encoder takes the
     * key-frame request of a resume itself. */
    EXPECT_FALSE(pjmedia_vid_stream_is_running(s, kEnc));
    ASSERT_EQ(pjmedia_vid_stream_start(s), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_vid_stream_is_running(s, kEnc));
    ASSERT_EQ(pjmedia_vid_stream_pause(s, kEnc), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_resume(s, kEnc), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_vid_stream_get_keyframe_request(s));

    /* The codec's statistics, whole or of one format, for the direction
     * it serves. */
    pjmedia_vid_codec_stat cs;
    EXPECT_EQ(pjmedia_vid_stream_get_codec_stat(s, PJMEDIA_FOURCC('I', 'N', 'V', 'A'), &cs),
              PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_stream_get_codec_stat(s, PJMEDIA_FORMAT_VP8, &cs), PJ_SUCCESS);

    /* The session counts: one behind unless the offset fix is on. */
    pjmedia_vid_stream_stat_ex ex;
    // These counts are read through the RTCP session, so until one is associated the call can only
    // fail.
    EXPECT_EQ(pjmedia_vid_stream_get_stat_ex(s, &ex), PJ_EGONE) << "no session yet";
    pjmedia_rtcp_session *r = rtcp_.make(s, "peer@example.org");
    ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, r, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_get_stat_ex(s, &ex), PJ_SUCCESS);
    // Kept as the baseline: neither stream has been given a frame to send, so the two counts
    // should differ by the fix alone.
    const pj_uint32_t unfixed = ex.media_pkts;
    pjmedia_vid_stream_info fixed = si;
    fixed.enable_rtp_last_seqnum_offset_fix = PJ_TRUE;
    // The first stream is still alive on its own chain, so the second gets a separate splitter.
    pjmedia_vid_stream *s2 = make_stream(fixed, add_chain()->splitter);
    ASSERT_NE(s2, nullptr);
    ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s2, rtcp_.make(s2, "peer@example.org"),
                                                        nullptr),
              PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_get_stat_ex(s2, &ex), PJ_SUCCESS);
    EXPECT_EQ(ex.media_pkts, unfixed + 1);
    EXPECT_EQ(ex.enc_frames, 0u);
}

} // namespace
