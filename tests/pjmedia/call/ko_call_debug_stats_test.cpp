#include "ko_call_stats_log_fixture.h"
#include "ko_test_transport.h"

#include <pjmedia/call/ko_call_debug_stats.h>
#include <pjmedia/format.h>
#include <pjmedia/ratecontrol/ko_bwe.h>

#include <cstring>

namespace {

using stats_log_test::StatsLogTest;

constexpr const char *kSecondPeer = "15551234567@example.net";

/* A video call with two peers: self encodes stream 0; the peer decodes
 * its stream 0 and a second peer its stream 1. */
class DebugStatsTest : public StatsLogTest
{
protected:
    void SetUp() override
    {
        StatsLogTest::SetUp();
        ctx_->video_enabled = 1;
        ctx_->capture_width = 640;
        ctx_->capture_height = 480;
        ctx_->self_camera_front_facing = 1;
        ctx_->network_medium = KO_CALL_NETWORK_WIFI;

        enc_ = attach_video(self_, 0, PJMEDIA_STREAM_DIR_ENCODING, true,
                            sizes(640, 480, 640, 480));
        self_->active_device.video_ssrcs[0][0] = 9999;

        dec_ = attach_video(peer(), 0, PJMEDIA_STREAM_DIR_DECODING, true,
                            sizes(320, 240, 320, 240));
        peer()->active_device.video_ssrcs[0][0] = 1111;
        second_ = add_peer(kSecondPeer);
        ASSERT_NE(second_, nullptr);
        dec2_ = attach_video(second_, 1, PJMEDIA_STREAM_DIR_DECODING, true,
                             sizes(1280, 720, 1280, 720));
        second_->active_device.video_ssrcs[1][0] = 2222;

        /* The peers' video losses as our reports give them (1 of 4 and 1
         * of 256), the first peer's round trip of 46 ms. */
        video_loss(dec_, 4);
        video_loss(dec2_, 256);
        ASSERT_EQ(ko_call_test::feed_rtt(video_.session(dec_), 46, 10), PJ_SUCCESS);

        sender_bwe_ = make_bwe(KO_BWE_KIND_TFRC_SENDER, 800000);
        receive_bwe_ = make_bwe(KO_BWE_KIND_REMOTE, 700000);
        ctx_->bwe[0] = sender_bwe_;
        ctx_->bwe[1] = receive_bwe_;

        pj_sockaddr relay = addr(pj_AF_INET(), "192.0.2.1", 3478);
        ko_test::tp_set_paths(tp(), &relay, 2, &relay, 2);
        ASSERT_TRUE(ko_test::tp_add_peer(tp(), KO_END_TEST_PEER));
        ASSERT_TRUE(ko_test::tp_add_peer(tp(), kSecondPeer));
        ASSERT_EQ(ko_transport_p2p_on_peer_network_medium(tp(), KO_END_TEST_PEER, 1, 1),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_transport_p2p_on_peer_network_medium(tp(), kSecondPeer, 2, 1), PJ_SUCCESS);
        log_.clear();
    }
    void TearDown() override
    {
        ctx_->bwe[0] = ctx_->bwe[1] = nullptr;
        StatsLogTest::TearDown();
    }

    /* The encoded and the decoded format's sizes. */
    static std::function<void(pjmedia_vid_codec_param &)> sizes(unsigned enc_w, unsigned enc_h,
                                                               unsigned dec_w, unsigned dec_h)
    {
        return [=](pjmedia_vid_codec_param &p) {
            p.enc_fmt.det.vid.size = {enc_w, enc_h};
            p.dec_fmt.det.vid.size = {dec_w, dec_h};
        };
    }
    /* Of n packets received on v's session one is lost, then our report
     * is built. */
    void video_loss(pjmedia_vid_stream *v, unsigned n)
    {
        pjmedia_rtcp_session *s = video_.session(v);
        ASSERT_NE(s, nullptr);
        std::vector<ko_call_test::FeedRtp> run = ko_call_test::feed_run(s, 1, n, 0, 0);
        run.erase(run.begin() + 1);
        ASSERT_EQ(ko_call_test::feed_received(s, run), PJ_SUCCESS);
        ASSERT_EQ(ko_call_test::feed_own_report(s), PJ_SUCCESS);
    }
    /* The first peer's audio on its real session, 20 ms apart: seq
     * 1000..1055 with every 8th from 1003 lost (7 of 56, a fraction of 32/256 in our
     * report at the end), 150 bytes each; a 100-byte packet sent to it
     * with each one received. */
    void peer_audio_second()
    {
        pjmedia_rtcp_session *s = peer()->audio.rtcp;
        ASSERT_NE(s, nullptr);
        for (const ko_call_test::FeedRtp &p : ko_call_test::feed_run(s, 1000, 56, 150)) {
            if ((p.seq - 1000) % 8 == 3) {
                advance(p.gap_ms);
                continue;
            }
            ASSERT_EQ(ko_call_test::feed_received(s, {p}), PJ_SUCCESS);
            ASSERT_EQ(ko_call_test::feed_sent(s, 1, 100, 0), PJ_SUCCESS);
        }
        ASSERT_EQ(ko_call_test::feed_own_report(s), PJ_SUCCESS);
    }
    ko_bwe_t *make_bwe(int kind, int bps)
    {
        auto *b = static_cast<ko_bwe_t *>(pj_pool_calloc(ctx_->call_pool, 1, sizeof(ko_bwe_t)));
        b->kind = kind;
        b->estimate_bps = bps;
        return b;
    }
    /* As the application's thread asks: no mutex of this thread held. */
    pj_status_t text(char *buf, pj_size_t size)
    {
        EXPECT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
        const pj_status_t st = ko_call_get_debug_statistics_text(buf, size);
        EXPECT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
        return st;
    }
    std::string text_of(pj_status_t *st)
    {
        char buf[2048];
        std::memset(buf, 'x', sizeof(buf));
        *st = text(buf, sizeof(buf));
        return buf;
    }
    /* A first text sets the previous sample; the second, 2 s later, is
     * the one read, the peer's audio flowing in the 1.12 s before it. No
     * frame went through the streams: no video rates. */
    std::string second_text(pj_status_t *st)
    {
        (void)text_of(st);
        advance(2000 - 1120);
        peer_audio_second();
        return text_of(st);
    }

    pjmedia_vid_stream *enc_ = nullptr;
    pjmedia_vid_stream *dec_ = nullptr;
    pjmedia_vid_stream *dec2_ = nullptr;
    ko_call_participant_t *second_ = nullptr;
    ko_bwe_t *sender_bwe_ = nullptr;
    ko_bwe_t *receive_bwe_ = nullptr;
};

const char *const kOverall = "Overall stats:\n"
                             "Cap   : 640x480 @  0 fps\n"
                             "Camera: NaN Front Cam\n"
                             "Net   : Wifi, UDP, Relay\n"
                             "Encoding stats:\n"
                             "Out   :   35 kbps\n"
                             "Sbwe  :  800 kbps\n"
                             "Rbwe  :  700 kbps\n"
                             "Enc   : 640x480 (VP8) @  0 fps\n"
                             "Decoding/[encoding] stats: \n";
/* The audio meters over their last second: 44 packets of 100 bytes out
 * (35 kbps) and of 150 in (52 kbps); no video packet carried bytes. The
 * peer's audio stream has no estimator (Remb 0); nothing was decoded yet,
 * so no codec and no frame rate. */
const char *const kPeerRow =
    "Peer 200: In 52 kbps/ Rtt 46 ms/ Decoding 320x240 (null) @  0 fps/ Audio Plr 12.50%/ "
    "Video Plr 25.00%/ Remb    0 kbps/ Vid decode ssrc 1111(0)/ [Vid encode ssrc 9999(0)]/ "
    "Network Cellular/ Transport UDP Relay/\n";
const char *const kSecondRow =
    "Peer 4567: In 0 kbps/ Rtt 0 ms/ Decoding 1280x720 (null) @  0 fps/ Audio Plr 0.00%/ "
    "Video Plr 0.39%/ Remb    0 kbps/ Vid decode ssrc 2222(1)/ [Vid encode ssrc 9999(0)]/ "
    "Network Wifi/ Transport UDP Relay/\n";

TEST_F(DebugStatsTest, TwoPeersGolden)
{
    pj_status_t st = -1;
    const std::string t = second_text(&st);
    EXPECT_EQ(st, PJ_SUCCESS);
    EXPECT_EQ(t, std::string(kOverall) + kPeerRow + kSecondRow);
    EXPECT_TRUE(lines().empty());   /* the text logs nothing */
}

TEST_F(DebugStatsTest, TwiceInOneMillisecondGivesAnEmptyText)
{
    pj_status_t st = -1;
    EXPECT_NE(text_of(&st), "");
    EXPECT_EQ(st, PJ_SUCCESS);
    EXPECT_EQ(text_of(&st), "");
    EXPECT_EQ(st, PJ_SUCCESS);
}

/* A peer whose video statistics cannot be read is left out; the others
 * are written. The first peer's failing read gives nothing at all. */
TEST_F(DebugStatsTest, UnreadablePeerVideoIsLeftOut)
{
    second_->video[1].stream = attach_video(second_, 1, PJMEDIA_STREAM_DIR_DECODING, false);
    pj_status_t st = -1;
    std::string t = second_text(&st);
    EXPECT_EQ(st, KO_CALL_DEBUG_STATS_EREAD);
    EXPECT_EQ(t, std::string(kOverall) + kPeerRow);

    attach_video(peer(), 0, PJMEDIA_STREAM_DIR_DECODING, false);
    advance(1000);
    t = text_of(&st);
    EXPECT_EQ(st, KO_CALL_DEBUG_STATS_EREAD);
    EXPECT_EQ(t, "");
}

TEST_F(DebugStatsTest, RefusalsAndEmptyAnswers)
{
    char buf[8] = "junk";
    EXPECT_EQ(text(buf, 0), PJ_EINVAL);
    EXPECT_STREQ(buf, "junk");
    EXPECT_EQ(text(nullptr, 10), PJ_EINVAL);

    struct Case
    {
        const char *what;
        std::function<void()> change;
        std::function<void()> undo;
        pj_status_t want;
    };
    pjmedia_stream *peer_audio = peer()->audio.stream;
    pjmedia_stream *second_audio = second_->audio.stream;
    const Case cases[] = {
        {"call not active", [&] { ctx_->call_state = kCallStateCalling; },
         [&] { ctx_->call_state = kCallStateCallActive; }, KO_CALL_ENOTACTIVE},
        {"no peer audio stream",
         [&] { peer()->audio.stream = second_->audio.stream = nullptr; },
         [&] {
             peer()->audio.stream = peer_audio;
             second_->audio.stream = second_audio;
         },
         KO_CALL_ENOTACTIVE},
        {"video off", [&] { ctx_->video_enabled = 0; }, [&] { ctx_->video_enabled = 1; },
         PJ_SUCCESS},
        {"no encode stream", [&] { self_->video_stream_id = -1; },
         [&] { self_->video_stream_id = 0; }, PJ_SUCCESS},
        {"no video of the first peer", [&] { peer()->video_stream_id = 5; },
         [&] { peer()->video_stream_id = 0; }, PJ_SUCCESS},
    };
    for (const Case &c : cases) {
        c.change();
        advance(1000);
        pj_status_t st = -1;
        EXPECT_EQ(text_of(&st), "") << c.what;
        EXPECT_EQ(st, c.want) << c.what;
        c.undo();
    }
}

/* A buffer too small for the text holds its beginning, terminated, and
 * nothing is written past the size given. */
TEST_F(DebugStatsTest, SmallBufferIsCutAndTerminated)
{
    pj_status_t st = -1;
    const std::string full = text_of(&st);
    ASSERT_EQ(st, PJ_SUCCESS);
    ASSERT_GT(full.size(), 300u);
    for (pj_size_t size : {1u, 2u, 40u, 300u}) {
        advance(1000);
        char buf[512];
        std::memset(buf, 'x', sizeof(buf));
        ASSERT_EQ(text(buf, size), PJ_SUCCESS);
        EXPECT_EQ(std::strlen(buf), size - 1);
        EXPECT_EQ(std::string(buf), full.substr(0, size - 1));
        for (pj_size_t i = size; i < sizeof(buf); ++i)
            ASSERT_EQ(buf[i], 'x') << size << " " << i;
    }
}

} // namespace
