#include "ko_test.h"

#include <pjmedia/port.h>
#include <pjmedia/rtcp/rtcp_report.h>
#include <pjmedia/stream/stream.h>

#include <pj/errno.h>

#include <thread>

namespace {

class StreamTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_stream_create_record(pool(), 3, 1000, &s_), PJ_SUCCESS);
    }
    pjmedia_stream *s_ = nullptr;
};

TEST_F(StreamTest, CountsWhatThePathsReport)
{
    ASSERT_EQ(pjmedia_stream_count_tx(s_, 100, 2000), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_count_tx(s_, 50, 3000), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_count_rx(s_, 70, 3500), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_set_rx_quality(s_, 12000, 64), PJ_SUCCESS);
    pjmedia_stream_stat st;
    ASSERT_EQ(pjmedia_stream_get_stat(s_, &st), PJ_SUCCESS);
    EXPECT_EQ(st.start_stamp, 1000u);
    EXPECT_EQ(st.tx_pkt, 2u);
    EXPECT_EQ(st.tx_bytes, 150u);
    EXPECT_EQ(st.rx_pkt, 1u);
    EXPECT_EQ(st.rx_bytes, 70u);
    EXPECT_EQ(st.rx_last_rtp_stamp, 3500u);
    EXPECT_EQ(st.rx_jitter_us, 12000u);
    EXPECT_EQ(st.rx_loss_fraction, 64);

    ASSERT_EQ(stream_reset_stat(s_, 9000), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_get_stat(s_, &st), PJ_SUCCESS);
    EXPECT_EQ(st.start_stamp, 9000u);
    EXPECT_EQ(st.tx_pkt, 0u);
    EXPECT_EQ(st.rx_bytes, 0u);
}

TEST_F(StreamTest, ElapsedTimeIsFramesPlusTimeSinceTheLast)
{
    EXPECT_EQ(pjmedia_stream_get_elapsed_ms(s_, 5000, 1000), 0u);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pjmedia_stream_count_tx(s_, 10, 1000 + 20 * i), PJ_SUCCESS);
    /* Three 20 ms frames, the last at 1040, read at 1045 (1 kHz clock). */
    EXPECT_EQ(pjmedia_stream_get_elapsed_ms(s_, 1045, 1000), 65u);
    /* A clock that went back adds nothing. */
    EXPECT_EQ(pjmedia_stream_get_elapsed_ms(s_, 10, 1000), 60u);
}

/* The peer's BYE reaches the call through the first RTCP session. */
TEST_F(StreamTest, ByeReasonsAndControls)
{
    int reason = -7;
    EXPECT_EQ(rtcp_bye_ko_call_terminated(s_, &reason), 0);
    pjmedia_stream *dec = nullptr;
    ASSERT_EQ(pjmedia_stream_create_record(pool(), PJMEDIA_STREAM_DIR_DECODING, 0, &dec),
              PJ_SUCCESS);
    pjmedia_rtcp_tx_state tx = {};
    pjmedia_rtcp_session sess = {}, peer = {};
    pjmedia_rtcp_session_setting set;
    pjmedia_rtcp_session_setting_default(&set);
    set.clock_rate = 16000;
    set.samples_per_frame = 320;
    sess.tx = peer.tx = &tx;
    ASSERT_EQ(pjmedia_rtcp_init2(&sess, &set), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtcp_init2(&peer, &set), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(dec, &sess, nullptr), PJ_SUCCESS);
    struct Case
    {
        const char *text;
        int terminated;
        int reason;
    } cases[] = {
        {"KO_CALL_SETUP_ERROR", 1, 1},
        {"KO_CALL_TERMINATED", 1, 0},
        {"bye", 0, -7},
        {nullptr, 0, -7},
    };
    for (const Case &c : cases) {
        reason = -7;
        sess.bye_terminated = sess.bye_setup_error = 0;
        pj_uint8_t bye[64];
        pj_size_t len = sizeof(bye);
        pj_str_t text = pj_str(const_cast<char *>(c.text ? c.text : ""));
        ASSERT_EQ(pjmedia_rtcp_build_rtcp_bye(&peer, bye, &len, c.text ? &text : nullptr),
                  PJ_SUCCESS);
        ASSERT_EQ(parse_rtcp_bye(&sess, bye, len), PJ_SUCCESS);
        EXPECT_EQ(rtcp_bye_ko_call_terminated(dec, &reason), c.terminated)
            << (c.text ? c.text : "null");
        EXPECT_EQ(reason, c.reason);
    }
    EXPECT_EQ(pjmedia_stream_dissociate_rtcp_session(dec, sess.cname), PJ_SUCCESS);
    EXPECT_EQ(rtcp_bye_ko_call_terminated(dec, &reason), 0);

    EXPECT_FALSE(pjmedia_stream_is_muted(s_));
    ASSERT_EQ(pjmedia_stream_mute(s_), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_stream_is_muted(s_));
    ASSERT_EQ(pjmedia_stream_unmute(s_), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_stream_is_muted(s_));

    ASSERT_EQ(pjmedia_stream_process_pip_mode(s_, 1), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_count_rx(s_, 1, 2), PJ_SUCCESS);
    pjmedia_stream_stat st;
    ASSERT_EQ(pjmedia_stream_get_stat(s_, &st), PJ_SUCCESS);
    EXPECT_EQ(st.pip_rx_pkt, 1u);
    ASSERT_EQ(pjmedia_stream_reset_pip(s_), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_stream_in_pip(s_));

    EXPECT_EQ(pjmedia_stream_mute(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_get_stat(s_, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_create_record(nullptr, 3, 0, &s_), PJ_EINVAL);
}

/* What the RTCP session, codec set-up and estimator leave is read back
 * whole; a new statistics segment clears the RTCP part. */
TEST_F(StreamTest, RtcpInfoAndCodecRecords)
{
    pjmedia_stream_rtcp_stat r;
    pj_bzero(&r, sizeof(r));
    r.rx.loss = 7;
    r.rx.update_count = 2;
    r.tx_send_errors = 3;
    r.rtt.last = 45000;
    r.tx_path_kind = PJMEDIA_STREAM_PATH_TCP_RELAY;
    ASSERT_EQ(pjmedia_stream_set_rtcp_stat(s_, &r), PJ_SUCCESS);
    pjmedia_stream_stat st;
    ASSERT_EQ(pjmedia_stream_get_stat(s_, &st), PJ_SUCCESS);
    EXPECT_EQ(st.rtcp.rx.loss, 7u);
    EXPECT_EQ(st.rtcp.rx.update_count, 2u);
    EXPECT_EQ(st.rtcp.tx_send_errors, 3u);
    EXPECT_EQ(st.rtcp.tx_path_kind, PJMEDIA_STREAM_PATH_TCP_RELAY);
    EXPECT_EQ(st.rtt_us, 45000u);
    ASSERT_EQ(stream_reset_stat(s_, 5000), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_get_stat(s_, &st), PJ_SUCCESS);
    EXPECT_EQ(st.rtcp.rx.loss, 0u);
    EXPECT_EQ(st.rtt_us, 0u);

    pjmedia_stream_info info;
    ASSERT_EQ(pjmedia_stream_get_info(s_, &info), PJ_SUCCESS);
    EXPECT_EQ(info.fmt.clock_rate, 0u);
    info.fmt.clock_rate = 16000;
    info.param.info.avg_bps = 24000;
    ASSERT_EQ(pjmedia_stream_set_info(s_, &info), PJ_SUCCESS);
    pj_bzero(&info, sizeof(info));
    ASSERT_EQ(pjmedia_stream_get_info(s_, &info), PJ_SUCCESS);
    EXPECT_EQ(info.fmt.clock_rate, 16000u);
    EXPECT_EQ(info.param.info.avg_bps, 24000u);

    const pjmedia_stream_codec_stat enc = {1}, dec = {3};
    ASSERT_EQ(pjmedia_stream_set_codec_stat(s_, PJMEDIA_STREAM_DIR_ENCODING, &enc), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_set_codec_stat(s_, PJMEDIA_STREAM_DIR_DECODING, &dec), PJ_SUCCESS);
    pjmedia_stream_codec_stat got;
    ASSERT_EQ(pjmedia_stream_get_codec_stat(s_, PJMEDIA_STREAM_DIR_ENCODING, &got), PJ_SUCCESS);
    EXPECT_EQ(got.frames_per_packet, 1u);
    ASSERT_EQ(pjmedia_stream_get_codec_stat(s_, PJMEDIA_STREAM_DIR_DECODING, &got), PJ_SUCCESS);
    EXPECT_EQ(got.frames_per_packet, 3u);
    /* Only one direction at a time names a record. */
    EXPECT_EQ(pjmedia_stream_get_codec_stat(s_, 3, &got), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_set_codec_stat(s_, 0, &enc), PJ_EINVAL);

    EXPECT_EQ(pjmedia_stream_get_bwe_estimate(s_), 0u);
    ASSERT_EQ(pjmedia_stream_set_bwe_estimate(s_, 64000), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_stream_get_bwe_estimate(s_), 64000u);
    EXPECT_EQ(pjmedia_stream_get_bwe_estimate(nullptr), 0u);

    /* No jitter buffer exists to ask. */
    pjmedia_jb_state jb;
    EXPECT_EQ(pjmedia_stream_get_jb_state(s_, &jb), PJ_ENOTFOUND);
    EXPECT_EQ(pjmedia_stream_get_jb_state(nullptr, &jb), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_set_rtcp_stat(s_, nullptr), PJ_EINVAL);
}

/* An RTCP session writing its record while a reader copies it: every
 * copy is one whole record, never half of two. */
TEST_F(StreamTest, RtcpRecordIsCopiedWhole)
{
    std::thread writer([this] {
        pjmedia_stream_rtcp_stat r;
        pj_bzero(&r, sizeof(r));
        for (pj_uint32_t i = 1; i <= 2000; ++i) {
            r.rx.loss = r.tx.loss = r.rx.dup = i;
            (void)pjmedia_stream_set_rtcp_stat(s_, &r);
        }
    });
    pjmedia_stream_stat st;
    int torn = 0;
    for (int i = 0; i < 2000; ++i) {
        if (pjmedia_stream_get_stat(s_, &st) != PJ_SUCCESS ||
            st.rtcp.rx.loss != st.rtcp.tx.loss || st.rtcp.rx.loss != st.rtcp.rx.dup)
            ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

/* The receive path and a statistics reader run on different threads. */
TEST_F(StreamTest, FeedingAndReadingRace)
{
    std::thread feeder([this] {
        for (int i = 0; i < 2000; ++i)
            (void)pjmedia_stream_count_rx(s_, 10, (pj_uint64_t)i + 1);
    });
    pjmedia_stream_stat st;
    for (int i = 0; i < 2000; ++i)
        (void)pjmedia_stream_get_stat(s_, &st);
    feeder.join();
    ASSERT_EQ(pjmedia_stream_get_stat(s_, &st), PJ_SUCCESS);
    EXPECT_EQ(st.rx_pkt, 2000u);
    EXPECT_EQ(st.rx_bytes, 20000u);
}

} // namespace

namespace {

/* The record the call engine makes has the channels of its direction,
 * started; steering a missing channel changes nothing. */
TEST_F(StreamTest, ChannelsFollowTheDirection)
{
    struct Case
    {
        unsigned dir;
        pj_status_t mute;
        unsigned paused_after_pause_all;
    } cases[] = {
        {PJMEDIA_STREAM_DIR_ENCODING, PJ_SUCCESS, PJMEDIA_STREAM_DIR_ENCODING},
        {PJMEDIA_STREAM_DIR_DECODING, PJ_EINVALIDOP, PJMEDIA_STREAM_DIR_DECODING},
        {3, PJ_SUCCESS, 3},
        {0, PJ_EINVALIDOP, 0},
    };
    for (const Case &c : cases) {
        pjmedia_stream *s = nullptr;
        ASSERT_EQ(pjmedia_stream_create_record(pool(), c.dir, 0, &s), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_stream_get_dir(s), c.dir);
        EXPECT_EQ(pjmedia_stream_get_paused(s), 0u) << c.dir;
        EXPECT_EQ(pjmedia_stream_mute(s), c.mute) << c.dir;
        EXPECT_EQ(pjmedia_stream_is_muted(s), c.mute == PJ_SUCCESS ? PJ_TRUE : PJ_FALSE);
        ASSERT_EQ(pjmedia_stream_pause(s, 3), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_stream_get_paused(s), c.paused_after_pause_all) << c.dir;
        ASSERT_EQ(pjmedia_stream_resume(s, PJMEDIA_STREAM_DIR_DECODING), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_stream_get_paused(s),
                  c.paused_after_pause_all & PJMEDIA_STREAM_DIR_ENCODING) << c.dir;
        EXPECT_EQ(pjmedia_stream_start(s), c.dir ? PJ_SUCCESS : PJ_EINVALIDOP);
        EXPECT_EQ(pjmedia_stream_get_paused(s), 0u) << c.dir;

        pjmedia_port *port = nullptr;
        ASSERT_EQ(pjmedia_stream_get_port(s, &port), PJ_SUCCESS);
        EXPECT_EQ(port->info.signature, PJMEDIA_FOURCC('P', 'A', 'S', 'T'));
        EXPECT_EQ(port->port_data.pdata, (void *)s);
        pjmedia_jb_state jb;
        EXPECT_EQ(pjmedia_stream_get_jb_state(s, &jb), PJ_ENOTFOUND);
        EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
    }
    EXPECT_EQ(pjmedia_stream_start(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_get_port(nullptr, nullptr), PJ_EINVAL);
}

} // namespace
