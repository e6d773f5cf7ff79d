#include "stream_fixture.h"

#include <pjmedia/event.h>
#include <pjmedia/rtcp/rtcp.h>

#include <memory>
#include <string>

namespace {

using stream_test::StreamFixture;

/* RTCP sessions as the registrar hands them out: one send state for the
 * group, a CNAME each. */
class StreamCtlTest : public StreamFixture
{
protected:
    pjmedia_rtcp_session *session(const std::string &cname)
    {
        sessions_.emplace_back(new pjmedia_rtcp_session());
        pjmedia_rtcp_session *s = sessions_.back().get();
        pjmedia_rtcp_session_setting set;
        pjmedia_rtcp_session_setting_default(&set);
        std::snprintf(set.cname, sizeof(set.cname), "%s", cname.c_str());
        set.clock_rate = 16000;
        set.samples_per_frame = 320;
        set.ssrc = stream_test::kMediaSsrc;
        set.opt.cur_rx_bitrate_calc_win_sz = 1000;
        s->tx = &tx_;
        EXPECT_EQ(pjmedia_rtcp_init2(s, &set), PJ_SUCCESS);
        return s;
    }
    pjmedia_stream *make(unsigned dir, int sdes_off = 0)
    {
        pjmedia_stream_info si = info(dir);
        si.rtcp_opt.sdes_off = sdes_off;
        pjmedia_stream *s = nullptr;
        EXPECT_EQ(pjmedia_stream_create(endpt_, pool(), &si, sp_, nullptr, &s), PJ_SUCCESS);
        return s;
    }
    /* The RTCP packet types of one compound, in order. */
    static std::vector<int> types(const std::vector<pj_uint8_t> &pkt)
    {
        std::vector<int> out;
        size_t at = 0;
        while (at + 4 <= pkt.size()) {
            out.push_back(pkt[at + 1]);
            at += 4 * (((size_t)pkt[at + 2] << 8 | pkt[at + 3]) + 1);
        }
        return out;
    }

    pjmedia_rtcp_tx_state tx_ = {};
    std::vector<std::unique_ptr<pjmedia_rtcp_session>> sessions_;
};

const int kSdes = 202, kBye = 203;

/* An encoding stream reports to seven peers, a decoding one to its own;
 * a refused association changes nothing. */
TEST_F(StreamCtlTest, AssociationsStopAtTheirLimit)
{
    struct Case
    {
        unsigned dir;
        unsigned limit;
    } cases[] = {{PJMEDIA_STREAM_DIR_ENCODING, 7}, {PJMEDIA_STREAM_DIR_DECODING, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        pjmedia_stream *s = make(c.dir, 1);
        for (unsigned i = 0; i < c.limit; ++i)
            ASSERT_EQ(pjmedia_stream_associate_rtcp_session(
                          s, session("peer" + std::to_string(i)), nullptr),
                      PJ_SUCCESS);
        pjmedia_rtcp_session *first = s->rtcp[0];
        EXPECT_EQ(pjmedia_stream_associate_rtcp_session(s, session("one too many"), nullptr),
                  PJ_ETOOMANY);
        EXPECT_EQ(s->rtcp_cnt, c.limit);
        EXPECT_EQ(s->rtcp[0], first);
        EXPECT_EQ(s->rtcp_init_done, 1);
        EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
    }
    EXPECT_TRUE(log_.contains("Encoding stream cannot be associated with more RTCP sessions."));
    EXPECT_TRUE(log_.contains("Decoding stream can be associated with at most one RTCP session."));
    EXPECT_EQ(pjmedia_stream_associate_rtcp_session(nullptr, session("x"), nullptr), PJ_EINVAL);
}

/* Dissociation keeps the order of the rest; only the last session of an
 * encoding stream sends SDES and BYE, and SDES off sends nothing. */
TEST_F(StreamCtlTest, LastDissociationSaysGoodbye)
{
    pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_ENCODING);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(s, session("a"), nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(s, session("b"), nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(s, session("c"), nullptr), PJ_SUCCESS);
    /* Each association announced the stream. */
    auto sent = member_.rtcp_copy();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(types(sent[0]), std::vector<int>{kSdes});

    EXPECT_EQ(pjmedia_stream_dissociate_rtcp_session(s, "nobody"), PJ_EIGNORED);
    ASSERT_EQ(pjmedia_stream_dissociate_rtcp_session(s, "b"), PJ_SUCCESS);
    ASSERT_EQ(s->rtcp_cnt, 2u);
    EXPECT_STREQ(s->rtcp[0]->cname, "a");
    EXPECT_STREQ(s->rtcp[1]->cname, "c");
    ASSERT_EQ(pjmedia_stream_dissociate_rtcp_session(s, "a"), PJ_SUCCESS);
    EXPECT_EQ(member_.rtcp_copy().size(), 3u);
    ASSERT_EQ(pjmedia_stream_dissociate_rtcp_session(s, "c"), PJ_SUCCESS);
    sent = member_.rtcp_copy();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(types(sent[3]), (std::vector<int>{kSdes, kBye}));
    EXPECT_EQ(s->rtcp_cnt, 0u);
    EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);

    pjmedia_stream *quiet = make(PJMEDIA_STREAM_DIR_ENCODING, 1);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(quiet, session("q"), nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_dissociate_rtcp_session(quiet, "q"), PJ_SUCCESS);
    EXPECT_EQ(member_.rtcp_copy().size(), 4u);
    EXPECT_EQ(pjmedia_stream_destroy(quiet), PJ_SUCCESS);

    /* A decoding stream has no one to say goodbye to. */
    pjmedia_stream *dec = make(PJMEDIA_STREAM_DIR_DECODING);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(dec, session("d"), nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_dissociate_rtcp_session(dec, "d"), PJ_SUCCESS);
    EXPECT_EQ(member_.rtcp_copy().size(), 4u);
    EXPECT_EQ(pjmedia_stream_destroy(dec), PJ_SUCCESS);
}

pj_uint64_t manual_ms(void *user)
{
    return *static_cast<pj_uint64_t *>(user);
}

/* The send bitrate over what went out since the last read, held between
 * its floor and 50 kbit/s; two reads in one millisecond divide by
 * nothing. */
TEST_F(StreamCtlTest, TxBitrateIsClamped)
{
    pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_ENCODING, 1);
    pj_uint64_t now = 1000;
    ASSERT_EQ(pjmedia_stream_set_clock(s, &manual_ms, &now), PJ_SUCCESS);
    pj_uint32_t bps = 0;
    EXPECT_EQ(pjmedia_stream_get_tx_bitrate(s, &bps), PJ_EINVAL);
    EXPECT_EQ(bps, 15000u);
    struct Step
    {
        pj_uint64_t ms;
        pj_uint64_t rtp, rtcp;
        int voice;
        pj_uint32_t bps;
    } steps[] = {
        {1000, 3000, 0, PJMEDIA_STREAM_VOICE_SPEAKING, 24000},
        {1000, 2000, 500, PJMEDIA_STREAM_VOICE_SPEAKING, 20000},     /* RTCP counts */
        {1000, 100, 0, PJMEDIA_STREAM_VOICE_SPEAKING, 15000},        /* floor */
        {1000, 100, 0, PJMEDIA_STREAM_VOICE_SILENT, 10000},          /* lower floor */
        {1000, 1250, 0, PJMEDIA_STREAM_VOICE_NOT_SENDING, 10000},
        {500, 100000, 0, PJMEDIA_STREAM_VOICE_SPEAKING, 50000},      /* ceiling */
        {0, 3000, 0, PJMEDIA_STREAM_VOICE_SPEAKING, 50000},          /* 0 ms: the last */
        {20, 100, 0, PJMEDIA_STREAM_VOICE_SPEAKING, 50000},          /* 3,100 bytes in 20 ms */
    };
    for (const Step &st : steps) {
        now += st.ms;
        s->rtp_bytes_since += st.rtp;
        s->rtcp_bytes_since += st.rtcp;
        s->tx_voice_state = st.voice;
        ASSERT_EQ(pjmedia_stream_get_tx_bitrate(s, &bps), PJ_SUCCESS);
        EXPECT_EQ(bps, st.bps) << st.ms << "/" << st.rtp;
    }
    EXPECT_EQ(pjmedia_stream_get_tx_bitrate(s, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
}

/* The peer's zero-rate signature, once seen, switches the encoding
 * sessions at the next put_frame, and only once. */
TEST_F(StreamCtlTest, ZeroRateSwitchesOnce)
{
    pjmedia_stream_info si = info(PJMEDIA_STREAM_DIR_ENCODING);
    si.zero_rate_sig = 0;
    si.ulpfec_on = 1;
    pjmedia_stream *s = nullptr;
    ASSERT_EQ(pjmedia_stream_create(endpt_, pool(), &si, sp_, nullptr, &s), PJ_SUCCESS);
    ASSERT_EQ(s->zero_rate.load(), PJMEDIA_STREAM_ZR_WAITING);
    pjmedia_frame frame = {};

    pjmedia_event ev;
    pj_bzero(&ev, sizeof(ev));
    ev.type = PJMEDIA_EVENT_KO_SIG_EXT_UPDATED;
    ASSERT_EQ(pjmedia_stream_handle_event(s, &ev), PJ_SUCCESS);   /* no data: nothing */
    EXPECT_EQ(s->zero_rate.load(), PJMEDIA_STREAM_ZR_WAITING);
    (void)pjmedia_port_put_frame(&s->port, &frame);
    EXPECT_EQ(s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA].extender, nullptr);

    ev.data.u64 = 1;
    ASSERT_EQ(pjmedia_stream_handle_event(s, &ev), PJ_SUCCESS);
    EXPECT_EQ(s->zero_rate.load(), PJMEDIA_STREAM_ZR_SHOULD_ADD);
    (void)pjmedia_port_put_frame(&s->port, &frame);
    EXPECT_EQ(s->zero_rate.load(), PJMEDIA_STREAM_ZR_DONE);
    rtp_extender *media = s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA].extender;
    rtp_extender *fec = s->enc->rtp[PJMEDIA_STREAM_RTP_FEC].extender;
    EXPECT_NE(media, nullptr);
    EXPECT_NE(fec, nullptr);
    /* Resends have no session of their own here. */
    EXPECT_EQ(s->enc->rtp[PJMEDIA_STREAM_RTP_OOB_NACK].extender, nullptr);

    /* A second signature event changes nothing: the switch is done. */
    ASSERT_EQ(pjmedia_stream_handle_event(s, &ev), PJ_SUCCESS);
    (void)pjmedia_port_put_frame(&s->port, &frame);
    EXPECT_EQ(s->zero_rate.load(), PJMEDIA_STREAM_ZR_DONE);
    EXPECT_EQ(s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA].extender, media);
    EXPECT_EQ(log_.count("state changed to kZeroRateStateShouldAdd"), 1u);

    ev.type = PJMEDIA_EVENT_LTRR;
    EXPECT_EQ(pjmedia_stream_handle_event(s, &ev), PJ_EUNKNOWN);
    EXPECT_TRUE(log_.contains("pjmedia_stream_handle_event: unrecognized event"));
    EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
}

/* The first association makes the header extenders the info asks for,
 * on the media and FEC sessions, none on the resend session; a type the
 * stream does not know is left out of the mask, and later associations
 * make nothing more. */
TEST_F(StreamCtlTest, FirstAssociationMakesTheExtenders)
{
    auto bit = [](unsigned t) { return 1u << (t - 1); };
    pjmedia_stream_info si = info(PJMEDIA_STREAM_DIR_ENCODING);
    si.rtcp_opt.sdes_off = 1;
    si.ulpfec_on = 1;
    si.rtp_ext_types = bit(2) | bit(3) | bit(5) | bit(7) | bit(9) | bit(11) | bit(14);
    pjmedia_stream *s = nullptr;
    ASSERT_EQ(pjmedia_stream_create(endpt_, pool(), &si, sp_, nullptr, &s), PJ_SUCCESS);
    pjmedia_rtp_session &media = s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA];
    EXPECT_EQ(media.extender, nullptr);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(s, session("a"), nullptr), PJ_SUCCESS);
    const pj_uint32_t made = si.rtp_ext_types & ~bit(7);
    EXPECT_EQ(media.ext_type_mask & si.rtp_ext_types, made);
    EXPECT_EQ(s->enc->rtp[PJMEDIA_STREAM_RTP_FEC].ext_type_mask & si.rtp_ext_types, made);
    EXPECT_EQ(s->enc->rtp[PJMEDIA_STREAM_RTP_OOB_NACK].ext_type_mask & si.rtp_ext_types, 0u);
    EXPECT_NE(s->enc->vo_ext, nullptr);
    EXPECT_NE(media.initial_bw_ext, nullptr);
    EXPECT_NE(media.fast_ramp_ext, nullptr);
    EXPECT_NE(media.loss_info_ext, nullptr);
    EXPECT_NE(media.subscription_ext, nullptr);
    EXPECT_EQ(log_.count("Unrecognized RTP extension type 7 in create_rtp_extender"), 2u);
    EXPECT_EQ(log_.count("Enabling RTP extension type 14 on encode"), 2u);
    rtp_extender *first = media.extender;
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(s, session("b"), nullptr), PJ_SUCCESS);
    EXPECT_EQ(media.extender, first);
    EXPECT_EQ(log_.count("Enabling RTP extension type 14 on encode"), 2u);

    /* More than fourteen at once is refused whole. */
    EXPECT_EQ(create_rtp_extenders_of_types(s, &media, 0x7FFF, nullptr), PJ_EINVAL);
    EXPECT_EQ(create_rtp_extenders_of_types(nullptr, &media, 1, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
}

/* Settings the call media steers: the RTCP interval in its range, the
 * buffer's minimum delay with the last packet's frames and its cap, and
 * the PiP flag reaching the associated session. */
TEST_F(StreamCtlTest, SettingsTakeTheirRanges)
{
    pjmedia_stream *dec = make(PJMEDIA_STREAM_DIR_DECODING, 1);
    struct Interval
    {
        unsigned ms;
        pj_status_t status;
        pj_uint32_t interval;
    } intervals[] = {{0, PJ_EINVAL, 0}, {30001, PJ_EINVAL, 0}, {1, PJ_SUCCESS, 16},
                     {30000, PJ_SUCCESS, 480000}};
    for (const Interval &c : intervals) {
        const pj_uint32_t before = dec->rtcp_interval;
        EXPECT_EQ(pjmedia_stream_set_rtcp_interval(dec, c.ms), c.status) << c.ms;
        EXPECT_EQ(dec->rtcp_interval, c.status == PJ_SUCCESS ? c.interval : before) << c.ms;
    }

    struct Delay
    {
        unsigned ms, cap, last_rx_frames;
        int frames;
    } delays[] = {
        {0, 100, 0, 0},   {60, 100, 0, 3},  {41, 100, 0, 3},
        {60, 100, 2, 5},  /* 60 + 2 x 20 ms reaches the cap */
        {90, 100, 3, 5},  /* 150 cut to the cap */
        {100, 100, 0, 0}, /* not below the cap */
        {150, 100, 0, 0},
    };
    for (const Delay &c : delays) {
        dec->last_rx_frames = c.last_rx_frames;
        ASSERT_EQ(pjmedia_stream_set_jb_min_delay(dec, c.ms, c.cap), PJ_SUCCESS);
        pjmedia_jb_state st;
        ASSERT_EQ(pjmedia_stream_get_jb_state(dec, &st), PJ_SUCCESS);
        EXPECT_EQ(st.min_delay_frames, c.frames) << c.ms << "/" << c.last_rx_frames;
    }

    pjmedia_rtcp_session *sess = session("p");
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(dec, sess, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_process_pip_mode(dec, 1), PJ_SUCCESS);
    EXPECT_EQ(sess->pip_mode, 1u);
    ASSERT_EQ(pjmedia_stream_process_pip_mode(dec, 0), PJ_SUCCESS);
    EXPECT_EQ(sess->pip_mode, 0u);
    EXPECT_EQ(pjmedia_stream_destroy(dec), PJ_SUCCESS);

    pjmedia_stream *enc = make(PJMEDIA_STREAM_DIR_ENCODING, 1);
    EXPECT_EQ(pjmedia_stream_set_jb_min_delay(enc, 60, 100), PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_stream_get_frames_per_packet(enc), 1u);
    EXPECT_EQ(pjmedia_stream_get_frames_per_packet(nullptr), 1u);
    EXPECT_EQ(pjmedia_stream_destroy(enc), PJ_SUCCESS);
}

} // namespace
