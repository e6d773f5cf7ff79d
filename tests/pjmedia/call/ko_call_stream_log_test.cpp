#include "ko_call_stats_log_fixture.h"
#include "ko_test_transport.h"

#include <pjmedia/call/ko_call_stream_log.h>

#include <algorithm>

namespace {

using stats_log_test::StatsLogTest;

constexpr const char *kUtils = "ko_call_utils";

class StreamLogTest : public StatsLogTest
{
protected:
    /* 10.5 s of the call's one peer on its real session. Received from a
     * peer-to-peer source: seq 100..130 of 35,000 bytes, 20 ms apart, the
     * last ones 10 and 30 ms apart (jitter), 110 and 120-121 lost, 104
     * and 115 twice, 126 before 125 (late: lost to the count as well).
     * Sent to a relay: 2 packets of 500 bytes and a failed send; the peer
     * reports one loss, a jitter of 80 RTP units, a 40 ms round trip and
     * a REMB of 32 kbps. Our report and the peer's came 1.234 s ago. */
    void fill_peer_audio()
    {
        const pj_uint64_t start = now();
        pjmedia_rtcp_session *s = peer()->audio.rtcp;
        ASSERT_NE(s, nullptr);
        std::vector<ko_call_test::FeedRtp> rx = ko_call_test::feed_run(s, 100, 31, 35000);
        auto at = [&rx](pj_uint16_t seq) {
            return std::find_if(rx.begin(), rx.end(),
                                [seq](const ko_call_test::FeedRtp &p) { return p.seq == seq; });
        };
        for (size_t i = 26; i < rx.size(); ++i)
            rx[i].gap_ms = i % 2 ? 30 : 10;
        std::iter_swap(at(125), at(126));
        rx.erase(at(121));
        rx.erase(at(120));
        rx.erase(at(110));
        rx.insert(at(115), *at(115));
        rx.insert(at(104), *at(104));
        ASSERT_EQ(ko_call_test::feed_received(s, rx), PJ_SUCCESS);
        ASSERT_EQ(ko_call_test::feed_sent(s, 2, 500, 20, 1), PJ_SUCCESS);

        /* The round trip's report arrives at 9.266 s. */
        advance(start + 9266 - 140 - now());
        ASSERT_EQ(ko_call_test::feed_rtt(s, 40, 100, {0, 1, 80, 0, 0}), PJ_SUCCESS);
        ASSERT_EQ(ko_call_test::feed_remb(s, 32000), PJ_SUCCESS);
        ASSERT_EQ(ko_call_test::feed_own_report(s), PJ_SUCCESS);
        advance(1234);
        ctx_->aud_rc_tx_loss_avg_pct = 7.6f;

        pj_sockaddr src = addr(pj_AF_INET6(), "2001:db8:1111:2222:3333:4444:5555:6666", 65535);
        pj_sockaddr dst = addr(pj_AF_INET(), "192.0.2.10", 3480);
        ko_test::tp_set_paths(tp(), &dst, PJMEDIA_STREAM_PATH_UDP_RELAY, &src,
                              PJMEDIA_STREAM_PATH_PEER);
    }
};

/* The peer's decoding stream logs the receive block, self's encoding
 * stream (reading the same session) the transmit block. */
TEST_F(StreamLogTest, AudioStreamLinesAreExact)
{
    fill_peer_audio();
    log_.clear();
    ASSERT_EQ(print_streams_stat(ctx_, peer()->audio.stream, "peer"), PJ_SUCCESS);
    ASSERT_EQ(print_streams_stat(ctx_, self_->audio.stream, "self"), PJ_SUCCESS);

    /* Shares of P + L = 34 and N + E = 3; bitrates over 10.5 s with the
     * bytes x 8 in 32 bits; loss periods of 20, 40 and 20 ms; the round
     * trip in NTP's 1/65536 s; no estimator on the stream (bwe 0) and no
     * frames per packet for the receive direction in its codec
     * statistics. */
    const std::vector<std::pair<int, std::string>> want = {
        {4, "Stream peer statistics:"},
        {4, " Duration: 00:00:10.500"},
        {4, " Info: audio 16000Hz, 20ms/frame, 25000bps"},
        {3, " RX stat last update: 00h:00m:01.234s ago\n"
            "    RX total 30 packets, 1.50000MB received, bitrate: 800.0kbps, bwe: 0kbps, "
            "fpp: 0, src: [2001:db8:1111:2222:3333:4444:5555:6666]:65535 (peer)\n"
            "    RX pkt loss=4 (11.8%), dup=2 (5.9%), reorder=1 (2.9%)\n"
            "          (msec)    min     avg     max     last    dev\n"
            "    RX loss period:  20.000  26.667  40.000  20.000   9.428\n"
            "    RX jitter     :   0.000   0.891   1.750   1.750   0.650"},
        {4, " RTT delay(ms)     : min: 40.008 mean: 40.008 max: 40.008 last: 40.008 "
            "stddev:  0.000"},
        {4, "Stream self statistics:"},
        {4, " Duration: 00:00:10.500"},
        {4, " Info: audio 16000Hz, 20ms/frame, 25000bps"},
        {3, " TX stat last update: 00h:00m:01.234s ago\n"
            "    TX total 2 packets, 1.0KB sent, bitrate: 0.8kbps, bwe: 32kbps, dtx: 0, "
            "fpp: 1, dst: 192.0.2.10:3480 (udp relay)\n"
            "    TX pkt loss=1 (33.3%, ema  7%), error=1 (33.3%), dup=0 (0.0%), "
            "reorder=0 (0.0%)\n"
            "          (msec)    min     avg     max     last    dev\n"
            "    TX loss period:  20.000  20.000  20.000  20.000   0.000\n"
            "    TX jitter     :   5.000   5.000   5.000   5.000   0.000"},
    };
    const std::vector<stats_log_test::Line> got = lines();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].sender, kUtils);
        EXPECT_EQ(got[i].level, want[i].first) << i;
        EXPECT_EQ(got[i].text, want[i].second) << i;
    }
}

/* A fresh decoding stream read at its start with nothing received:
 * every share and bitrate has a zero base and prints 0, addresses are
 * unknown. */
TEST_F(StreamLogTest, EmptyStreamPrintsZeroSharesAndNever)
{
    ko_call_participant_t *fresh = add_peer("300@example.net");
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(fresh->audio.rtcp, nullptr);
    log_.clear();
    ASSERT_EQ(print_streams_stat(ctx_, fresh->audio.stream, "fresh"), PJ_SUCCESS);
    const std::vector<std::string> t = texts(kUtils);
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[1], " Duration: 00:00:00.000");
    EXPECT_EQ(t[3].substr(0, t[3].find("\n          (msec)")),
              " RX stat last update: never\n"
              "    RX total 0 packets, 0B received, bitrate: 0.0kbps, bwe: 0kbps, fpp: 0, "
              "src: none (none)\n"
              "    RX pkt loss=0 (0.0%), dup=0 (0.0%), reorder=0 (0.0%)");
    EXPECT_EQ(count_texts(" TX stat"), 0u);
}

TEST_F(StreamLogTest, UnreadableOrMissingStreamsEndTheLog)
{
    EXPECT_EQ(print_streams_stat(nullptr, peer()->audio.stream, "x"), PJ_EINVAL);
    EXPECT_EQ(print_streams_stat(ctx_, nullptr, "x"), PJ_EINVAL);
    EXPECT_EQ(print_vid_streams_stat(ctx_, nullptr, "x"), PJ_EINVAL);
    EXPECT_EQ(count_texts("print_streams_stat: call context or stream is NULL, return"), 2u);
    EXPECT_EQ(count_texts("print_vid_streams_stat: call context or stream is NULL, return"), 1u);

    /* Without its RTCP session a stream has no statistics. */
    pjmedia_vid_stream *v = attach_video(peer(), 0, PJMEDIA_STREAM_DIR_DECODING, false);
    log_.clear();
    EXPECT_EQ(print_vid_streams_stat(ctx_, v, "peer"), PJ_EGONE);
    const std::vector<std::string> t = texts(kUtils);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], "print_vid_streams_stat: can not obtain stream stats");
}

/* Below level 3 the transmit block is not even formatted; the receive
 * block is level 3 and stays. */
TEST_F(StreamLogTest, LevelGatesTheBlocks)
{
    fill_peer_audio();
    log_.clear();
    pj_log_set_level(3);
    ASSERT_EQ(print_streams_stat(ctx_, peer()->audio.stream, "peer"), PJ_SUCCESS);
    ASSERT_EQ(print_streams_stat(ctx_, self_->audio.stream, "self"), PJ_SUCCESS);
    EXPECT_EQ(count_texts(" RX stat last update"), 1u);
    EXPECT_EQ(count_texts(" TX stat last update"), 1u);
    EXPECT_EQ(count_texts(" Duration"), 0u);
    log_.clear();
    pj_log_set_level(2);
    ASSERT_EQ(print_streams_stat(ctx_, peer()->audio.stream, "peer"), PJ_SUCCESS);
    ASSERT_EQ(print_streams_stat(ctx_, self_->audio.stream, "self"), PJ_SUCCESS);
    EXPECT_TRUE(lines().empty());
}

TEST_F(StreamLogTest, VideoStreamLinesAreExact)
{
    advance(3723004);
    /* The peer's decoding stream: one packet in, our report at once. */
    pjmedia_vid_stream *v = attach_video(peer(), 0, PJMEDIA_STREAM_DIR_DECODING);
    pjmedia_rtcp_session *sv = video_.session(v);
    ASSERT_EQ(ko_call_test::feed_received(sv, {{1, 3000, 999, 0}}), PJ_SUCCESS);
    ASSERT_EQ(ko_call_test::feed_own_report(sv), PJ_SUCCESS);
    /* Self's encoding stream: 9 packets out and a failed send, the peer's
     * estimate, and its report half a second before the log. */
    pjmedia_vid_stream *e = attach_video(self_, 0, PJMEDIA_STREAM_DIR_ENCODING);
    pjmedia_rtcp_session *se = video_.session(e);
    ASSERT_EQ(ko_call_test::feed_sent(se, 9, 111111, 0, 1), PJ_SUCCESS);
    ASSERT_EQ(ko_call_test::feed_remb(se, 512345), PJ_SUCCESS);
    advance(61001 - 500);
    ASSERT_EQ(ko_call_test::feed_peer_report(se, {}), PJ_SUCCESS);
    advance(500);
    /* Media came over the relay on TCP; none was sent. */
    pj_sockaddr src = addr(pj_AF_INET(), "198.51.100.7", 50000);
    ko_test::tp_set_paths(tp(), nullptr, 0, &src, PJMEDIA_STREAM_PATH_TCP_RELAY);

    ASSERT_EQ(print_vid_streams_stat(ctx_, v, "peer"), PJ_SUCCESS);
    ASSERT_EQ(print_vid_streams_stat(ctx_, e, "self"), PJ_SUCCESS);
    std::vector<stats_log_test::Line> mine;
    for (const stats_log_test::Line &l : lines())
        if (l.sender == kUtils)
            mine.push_back(l);
    ASSERT_EQ(mine.size(), 7u);
    const std::vector<std::pair<int, std::string>> heads = {
        {3, "Decoding Video stream peer statistics:"},
        {4, " Video Duration: 00:01:01.001"},
        {3, " Video RX stat last update: 00h:01m:01.001s ago\n"},
        {4, " Video RTT delay(ms)     : min:  0.000 mean:  0.000 max:  0.000 last:  0.000 "
            "stddev:  0.000"},
        {4, "Encoding Video stream self statistics:"},
        {4, " Video Duration: 00:01:01.001"},
        {3, " Video TX stat last update: 00h:00m:00.500s ago\n"},
    };
    for (size_t i = 0; i < heads.size(); ++i) {
        EXPECT_EQ(mine[i].level, heads[i].first) << i;
        EXPECT_EQ(mine[i].text.rfind(heads[i].second, 0), 0u) << mine[i].text;
    }
    /* The counts of the sessions, the path, the send errors and the
     * peer's estimate. */
    for (const char *part :
         {"Video RX total 1 packets, 999B received, bitrate: 0.1kbps, ",
          "src: 198.51.100.7:50000 (tcp relay), keyframes: 0 (last size: 0 pkts)\n"
          "    Video RX pkt loss=0 (0.0%, last 0.0%, ema 0.0%), dup=0 (0.0%), reorder=0 (0.0%)\n",
          "    Video RX loss period:   0.000   0.000   0.000   0.000   0.000\n"})
        EXPECT_NE(mine[2].text.find(part), std::string::npos) << part << "\n" << mine[2].text;
    for (const char *part :
         {"Video TX total 9 packets, 999.999KB sent, bitrate: 131.1kbps, ",
          "bwe: 512kbps, dst: none (none), keyframes: 0 (last size: 0 pkts)\n"
          "    Video TX pkt loss=0 (0.0%, last 0.0%, ema 0.0%), error=1 (10.0%), "
          "dup=0 (0.0%), reorder=0 (0.0%)\n",
          "    Video TX jitter     :   0.000   0.000   0.000   0.000   0.000"})
        EXPECT_NE(mine[6].text.find(part), std::string::npos) << part << "\n" << mine[6].text;
}

/* The all-participant logs name each connected participant; a peer that
 * left is not logged, and neither is a video slot of one. */
TEST_F(StreamLogTest, OnlyConnectedParticipantsAreLogged)
{
    ko_call_participant_t *third = add_peer("300@example.net");
    ASSERT_NE(third, nullptr);
    attach_video(peer(), 0, PJMEDIA_STREAM_DIR_DECODING);
    attach_video(third, 0, PJMEDIA_STREAM_DIR_DECODING);
    peer()->info.state = kParticipantStateTerminated;
    const std::string self_name = self_->info.device_raw_jid;

    ASSERT_EQ(print_all_audio_streams_stat(ctx_), PJ_SUCCESS);
    ASSERT_EQ(print_all_video_streams_stat(ctx_), PJ_SUCCESS);
    std::vector<std::string> headers;
    for (const std::string &t : texts(kUtils))
        if (t.find("statistics:") != std::string::npos)
            headers.push_back(t);
    const std::vector<std::string> want = {
        "Stream " + self_name + " statistics:", "Stream 300@example.net statistics:",
        "Decoding Video stream 300@example.net statistics:"};
    EXPECT_EQ(headers, want);
    /* Self is connected but has no video stream. */
    EXPECT_EQ(count_texts("print_vid_streams_stat: call context or stream is NULL"), 1u);
    EXPECT_EQ(count_texts("Stream 200"), 0u);
    EXPECT_EQ(print_all_audio_streams_stat(nullptr), PJ_EINVAL);
}

TEST_F(StreamLogTest, JitterBufferStates)
{
    /* Self's encoding stream owns no jitter buffer. */
    EXPECT_EQ(print_audio_jb_state(self_->audio.stream, "self"), PJ_ENOTFOUND);
    EXPECT_EQ(print_audio_jb_state(peer()->audio.stream, "peer"), PJ_SUCCESS);
    EXPECT_EQ(print_video_jb_state(nullptr, nullptr), PJ_EINVAL);
    /* An encoding stream has no jitter buffer; a decoding one's is fresh. */
    pjmedia_vid_stream *enc = attach_video(self_, 0, PJMEDIA_STREAM_DIR_ENCODING);
    EXPECT_EQ(print_video_jb_state(enc, nullptr), PJ_ENOTFOUND);
    pjmedia_vid_stream *v = attach_video(peer(), 0, PJMEDIA_STREAM_DIR_DECODING);
    EXPECT_EQ(print_video_jb_state(v, "peer"), PJ_SUCCESS);
    EXPECT_EQ(print_video_jb_state(v, nullptr), PJ_SUCCESS);
    EXPECT_EQ(print_video_jb_state(v, std::string(100, 'n').c_str()), PJ_ETOOSMALL);

    /* The fresh buffer of a 640x360 30 fps stream: its prefetch bounds in
     * packets, nothing lost, got or put. */
    const std::string body =
        " JB state: lost: 0, discard: 0, empty: 0, shrink_discard: 0, stretch: 0, eff size: 0, "
        "target_size: 787, min_size: 0, delay: (min/avg/max/last/dev)=0/0/0/0/0 ms, burst: "
        "(min/avg/max/last/dev/eff)=0/0/0/0/0/0 frames, prefetch: 1/787/0, gets: 0, puts: 0";
    std::vector<stats_log_test::Line> got;
    for (const stats_log_test::Line &l : lines())
        if (l.sender == kUtils)
            got.push_back(l);
    ASSERT_EQ(got.size(), 7u);
    /* The peer's fresh buffer, as it is: nothing lost, got or put. */
    EXPECT_EQ(got[1].level, 4);
    EXPECT_EQ(got[1].text.rfind("Audio-peer JB state: lost: 0, discard: 0, empty: 0, "
                                "shrink_discard: 0, stretch: 0, eff size: 0, target_size: ",
                                0),
              0u)
        << got[1].text;
    EXPECT_NE(got[1].text.find(", gets: 0, puts: 0"), std::string::npos) << got[1].text;
    const std::vector<std::pair<int, std::string>> want = {
        {1, "Error getting jb state: 70006"},
        {1, "Error getting video jb state: 70004"},
        {1, "Error getting video jb state: 70006"},
        {4, "Video-peer" + body},
        {4, "Video" + body},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        const size_t at = i == 0 ? 0 : i + 1;
        EXPECT_EQ(got[at].level, want[i].first) << i;
        EXPECT_EQ(got[at].text, want[i].second) << i;
    }
    EXPECT_EQ(got[6].text.rfind("pj_sprintf_s error ", 0), 0u);
}

TEST_F(StreamLogTest, AudioCodecParams)
{
    pjmedia_codec_param p;
    pj_bzero(&p, sizeof(p));
    p.info.pt = 120;
    p.info.clock_rate = 16000;
    p.info.channel_cnt = 1;
    p.info.avg_bps = 24000;
    p.info.min_bps = 6000;
    p.info.max_bps = 40000;
    EXPECT_EQ(print_audio_codec_params(&p, 32000), PJ_SUCCESS);
    EXPECT_EQ(print_audio_codec_params(nullptr, 32000), PJ_ENOTFOUND);
    const std::vector<stats_log_test::Line> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].level, 3);
    EXPECT_EQ(got[0].text, "Using audio codec params: PT: 120, audio stream sample_rate: 16000, "
                           "conf bridge sample_rate: 32000, channel_count: 1, bps: 24000 "
                           "(6000-40000)\n");
    EXPECT_EQ(got[1].level, 1);
    EXPECT_EQ(got[1].text, "No negotiated audio codec");
}

/* The RTCP processing prints each medium at most every 5 s by the call
 * clock, and not at all while rate control runs on transport feedback. */
TEST_F(StreamLogTest, RtcpEventsPrintAtMostEveryFiveSecondsPerMedium)
{
    attach_video(peer(), 0, PJMEDIA_STREAM_DIR_DECODING);
    auto audio_prints = [&] { return count_texts("Stream "); };
    auto video_prints = [&] { return count_texts("Decoding Video stream "); };

    ASSERT_EQ(process_rtcp_event(ctx_, 0, 0, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(audio_prints(), 2u);     /* self and peer */
    EXPECT_EQ(count_texts("Audio JB state: "), 1u);
    advance(4999);
    ASSERT_EQ(process_rtcp_event(ctx_, 0, 0, PJ_FALSE), PJ_SUCCESS);
    ASSERT_EQ(process_rtcp_event(ctx_, 0, 0, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(audio_prints(), 2u);
    EXPECT_EQ(video_prints(), 1u);     /* video has its own interval */
    advance(1);
    ASSERT_EQ(process_rtcp_event(ctx_, 0, 0, PJ_FALSE), PJ_SUCCESS);
    ASSERT_EQ(process_rtcp_event(ctx_, 0, 0, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(audio_prints(), 4u);
    EXPECT_EQ(video_prints(), 1u);

    ctx_->voip_params.run_rate_control_with_transport_feedback = 1;
    advance(10000);
    ASSERT_EQ(process_rtcp_event(ctx_, 0, 0, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(audio_prints(), 4u);
}

} // namespace
