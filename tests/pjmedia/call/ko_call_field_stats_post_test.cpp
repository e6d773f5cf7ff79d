/* Field statistics of a running one-to-one call: the snapshots taken at a
 * video switch and at the end, the events 71 they become, the peer-side
 * values read from the streams, and the records' texts across the merges
 * and posts (the sanitizer build checks no text is freed twice). */
#include "ko_call_audio_release.h"
#include "ko_call_netwatch_fixture.h"
#include "ko_call_session_feed.h"
#include "ko_call_vid_streams.h"

#include <pjmedia/call/ko_call_field_stats.h>
#include <pjmedia/call/ko_call_field_stats_build.h>
#include <pjmedia/call/ko_call_field_stats_post.h>
#include <pjmedia/callmedia/ko_call_stream_info.h>
#include "ko_call_self_field_stats.h"
#include <pjmedia/call/ko_call_waiting.h>
#include <pjmedia/signaling/ko_call_end.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/jbuf.h>
#include <pjmedia/stream/stream_rx.h>
#include <pjmedia/stream/vid_stream.h>

#include <pj/sock.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using netwatch_test::NetwatchTest;

/* What one event 71 carried, copied while its record was valid. */
struct report_t
{
    int data_type = -1;
    int last = -1;
    int flags = -1;
    std::map<std::string, double> numbers;
    std::map<std::string, std::string> texts;
    double call_t = NAN, call_result = NAN, call_term_reason = NAN;
    std::string peer_jid, random_id;
};

std::vector<report_t> *g_reports = nullptr;

int capture(int event, void *, void *data)
{
    if (event != KO_CALL_EVENT_FIELD_STATS_READY || !data || !g_reports)
        return 0;
    const auto *ev = static_cast<const ko_call_field_stats_event_t *>(data);
    report_t r;
    r.data_type = ev->data_type;
    r.last = ev->is_last_report;
    r.flags = ev->field_stats_flags;
    const ko_field_stats_t *rec = ev->stats;
    for (pj_int32_t i = 0; i < rec->count; ++i) {
        const ko_field_stat_desc_t *d = &rec->descs[i];
        const ko_field_stat_value_t *v = ko_field_stat_value_at(rec, d);
        if (!v)
            continue;
        if (d->type == KO_FS_TYPE_TEXT) {
            if (ko_field_stat_has_text(v))
                r.texts[d->name] = v->text;
        } else if (ko_field_stat_is_set(v->num)) {
            r.numbers[d->name] = v->num;
        }
    }
    r.call_t = rec->call_t;
    r.call_result = rec->call_result;
    r.call_term_reason = rec->call_term_reason;
    r.peer_jid = rec->peer_jid;
    r.random_id = rec->call_random_id;
    g_reports->push_back(r);
    return 0;
}

/* A self-side gatherer standing in for the installed one: it sees the
 * common fields and adds one statistic. */
int g_self_calls = 0;
pj_status_t g_self_result = PJ_SUCCESS;
double g_self_saw_result = NAN;
pj_status_t fake_self(ko_call_participant_t *, ko_field_stats_t *rec)
{
    ++g_self_calls;
    g_self_saw_result = rec->call_result;
    (void)KO_FS_ADD_NUMBER(rec, call_p2p_disabled, 18, KO_FS_TYPE_BOOL, 1, 1, 1);
    (void)ko_field_stat_set_value(&rec->call_t, 4321, "call_t");
    return g_self_result;
}
const ko_call_field_stats_self_hooks kFakeHooks = {&fake_self};

class FieldStatsCallTest : public NetwatchTest
{
protected:
    void SetUp() override
    {
        NetwatchTest::SetUp();
        real_streams();
        g_reports = &reports_;
        ko_call_register_event_callback(&capture, this);
        g_self_calls = 0;
        g_self_result = PJ_SUCCESS;
        ctx_->call_result = kCallResultConnected;
        ctx_->field_stats_flags = 0x5;
    }
    void TearDown() override
    {
        ko_call_field_stats_set_self_hooks(nullptr);
        if (!ended_) {
            if (vstream_)
                peer()->video[0].stream = nullptr;
            self_->video[0].rate_control = nullptr;
        }
        if (video_on_) {
            video_.down();
            ko_call_test::feed_clocks_restore();
        }
        g_reports = nullptr;
        NetwatchTest::TearDown();
    }

    /* The call ends as a handler ends it (stream held); its participants,
     * transport and pool go. */
    void end_the_call()
    {
        ASSERT_EQ(end_call(ctx_), PJ_SUCCESS);
        ended_ = true;
        transport_ = nullptr;
        self_ = nullptr;
    }

    /* A snapshot as the end of a segment takes it (api, then stream). */
    pj_status_t snapshot(ko_call_participant_t *self, ko_call_participant_t *p,
                         ko_field_stats_t *rec)
    {
        pj_status_t st = PJ_EBUG;
        as_transport_thread([&] { st = ko_call_get_field_stats(self, p, rec); });
        return st;
    }
    pj_status_t prepare(int reason)
    {
        pj_status_t st = PJ_EBUG;
        as_transport_thread([&] { st = prepare_call_fieldstats(ctx_, reason); });
        return st;
    }
    pj_status_t save(pj_bool_t video)
    {
        pj_status_t st = PJ_EBUG;
        as_transport_thread([&] { st = ko_call_save_field_stats(self_, peer(), video); });
        return st;
    }

    void add_public_candidate()
    {
        ko_transport_cand_t c;
        pj_bzero(&c, sizeof(c));
        pj_str_t ip = pj_str(const_cast<char *>("203.0.113.7"));
        ASSERT_EQ(pj_sockaddr_init(pj_AF_INET(), &c.addr, &ip, 3478), PJ_SUCCESS);
        c.priority = 1;
        ASSERT_EQ(ko_transport_p2p_add_remote_candidates(tp(), &c, 1), PJ_SUCCESS);
    }

    /* The call's own streams, made again (from the parameters as they are
     * now) in place of whatever the participants hold: peers first, as
     * the call lets go of them. */
    void real_streams()
    {
        const unsigned n = ko_call_group_get_allocated_count(ctx_->group);
        for (int pass = 0; pass < 2; ++pass) {
            for (unsigned i = 0; i < n; ++i) {
                ko_call_participant_t *p = ko_call_group_get_participant(ctx_->group, i);
                if (p && p->audio.stream && (p == self_) == (pass == 1))
                    ASSERT_EQ(ko_test::release_audio_stream(ctx_, p), PJ_SUCCESS);
            }
        }
        ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
        ASSERT_NE(peer()->audio.stream, nullptr);
        ASSERT_NE(peer()->audio.rtcp, nullptr);
        /* The peer's stream and its buffer run on the call's clock. */
        ASSERT_EQ(pjmedia_stream_set_clock(peer()->audio.stream, &clock_ms, nullptr),
                  PJ_SUCCESS);
        ASSERT_EQ(pjmedia_jbuf_set_clock(peer()->audio.stream->jb, &jb_clock, nullptr, 1000),
                  PJ_SUCCESS);
    }
    static pj_uint64_t clock_ms(void *) { return now(); }
    static void jb_clock(void *, pj_timestamp *t) { t->u64 = now(); }

    /* RTP packets of these sequences as the peer's session accounts them
     * (20 ms of 16 kHz each), under the group lock the streams take. */
    void peer_session_packets(const std::vector<pj_uint16_t> &seqs)
    {
        pjmedia_rtcp_session *sess = peer()->audio.rtcp;
        for (pj_uint16_t q : seqs) {
            pjmedia_rtcp_session_lock(sess);
            const pj_status_t st = pjmedia_rtcp_rx_rtp2(sess, q, 320u * q, 60, PJ_FALSE,
                                                         PJ_FALSE, PJ_FALSE, PJ_TRUE);
            pjmedia_rtcp_session_unlock(sess);
            ASSERT_EQ(st, PJ_SUCCESS);
        }
    }

    /* One packet of one 20 ms Opus frame from the peer, as the splitter
     * hands it to the peer's stream. */
    void peer_packet(pj_uint16_t seq)
    {
        const pj_uint32_t ts = 320u * seq;
        const pj_uint32_t ssrc = peer()->active_device.audio_ssrcs[0];
        pjmedia_stream_info si;
        ASSERT_EQ(pjmedia_stream_get_info(peer()->audio.stream, &si), PJ_SUCCESS);
        const pj_uint8_t pt = si.rx.pt[PJMEDIA_STREAM_RTP_MEDIA];
        std::vector<pj_uint8_t> p = {0x80, pt, (pj_uint8_t)(seq >> 8),
                                     (pj_uint8_t)seq, (pj_uint8_t)(ts >> 24),
                                     (pj_uint8_t)(ts >> 16), (pj_uint8_t)(ts >> 8),
                                     (pj_uint8_t)ts, (pj_uint8_t)(ssrc >> 24),
                                     (pj_uint8_t)(ssrc >> 16), (pj_uint8_t)(ssrc >> 8),
                                     (pj_uint8_t)ssrc};
        p.push_back(0x48);      /* SILK wideband, 20 ms, one frame */
        for (int i = 0; i < 30; ++i)
            p.push_back((pj_uint8_t)(0x55 + i));
        on_rx_rtp(peer()->audio.stream, p.data(), (pj_ssize_t)p.size(), pt, ssrc);
    }
    /* One pull of the peer's port; whether it gave audio. */
    bool peer_pull()
    {
        pjmedia_port *port = nullptr;
        EXPECT_EQ(pjmedia_stream_get_port(peer()->audio.stream, &port), PJ_SUCCESS);
        if (!port)
            return false;
        std::vector<pj_int16_t> buf(PJMEDIA_PIA_SPF(&port->info));
        pjmedia_frame f;
        pj_bzero(&f, sizeof(f));
        f.buf = buf.data();
        f.capacity = buf.size() * 2;
        EXPECT_EQ(port->get_frame(port, &f), PJ_SUCCESS);
        return f.type == PJMEDIA_FRAME_TYPE_AUDIO;
    }

    /* The peer's real decoding stream of dec_w x dec_h, on the test's
     * clock. */
    void add_peer_video(unsigned dec_w = ko_test::kVidWidth,
                        unsigned dec_h = ko_test::kVidHeight)
    {
        if (!video_on_) {
            ko_call_test::feed_clocks_follow(&kFeedClock);
            video_.up(&cp_.factory, pool("video"));
            video_on_ = true;
        }
        vstream_ = video_.make(PJMEDIA_STREAM_DIR_DECODING, true,
                               [=](pjmedia_vid_codec_param &p) {
                                   p.dec_fmt.det.vid.size = {dec_w, dec_h};
                               });
        peer()->video[0].stream = vstream_;
    }
    ko_call_test::CallVideo video_;
    bool video_on_ = false;
    static inline const ko_call_test::FeedClock kFeedClock = {&NetwatchTest::now,
                                                              &NetwatchTest::advance};

    std::vector<report_t> reports_;
    pjmedia_vid_stream *vstream_ = nullptr;
    bool ended_ = false;
};

struct rec_holder
{
    ko_field_stats_t rec;
    rec_holder() { ko_field_stat_init(&rec); }
    ~rec_holder() { ko_field_stat_free_strings(&rec); }
};

TEST_F(FieldStatsCallTest, AnAudioOnlyCallPostsOneLastReport)
{
    add_public_candidate();
    advance(5000);
    peer_session_packets({1});
    end_the_call();
    ASSERT_EQ(reports_.size(), 1u);
    const report_t &r = reports_[0];
    EXPECT_EQ(r.data_type, KO_FIELD_STATS_DATA_CALL);
    EXPECT_EQ(r.last, 1);
    EXPECT_EQ(r.flags, 0x5);
    EXPECT_EQ(r.numbers.at("field_stats_row_type"), 1);
    EXPECT_EQ(r.texts.at("call_peer_ip_str"), "203.0.113.7");
    EXPECT_EQ(r.call_result, kCallResultConnected);
    EXPECT_FALSE(r.random_id.empty());
    EXPECT_FALSE(r.peer_jid.empty());
    EXPECT_EQ(r.numbers.count("call_rx_pkt_loss_pct"), 1u);
    EXPECT_EQ(r.numbers.count("video_rx_packets"), 0u);
}

TEST_F(FieldStatsCallTest, ACallWithOneVideoSwitchPostsTwoReports)
{
    add_public_candidate();
    advance(4000);
    ASSERT_EQ(save(PJ_FALSE), PJ_SUCCESS); /* the switch to video */
    ctx_->video_enabled = 1;
    static int rate_control;
    self_->video[0].rate_control = &rate_control;
    advance(6000);
    ASSERT_EQ(prepare(KO_CALL_FS_REASON_CALL_END), PJ_SUCCESS);

    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[0].last, 0);
    EXPECT_EQ(reports_[1].last, 1);
    EXPECT_EQ(ctx_->field_stats_segment_count, 1);
    self_->video[0].rate_control = nullptr;
    /* Each record covers its own segment; both keep their own text. */
    EXPECT_GE(reports_[0].call_t, 4000);
    EXPECT_EQ(reports_[1].call_t, 6000);
    EXPECT_EQ(reports_[0].texts.at("call_peer_ip_str"), "203.0.113.7");
    EXPECT_EQ(reports_[1].texts.at("call_peer_ip_str"), "203.0.113.7");
    /* Posted records keep no texts. */
    const ko_call_field_stats_segments_t *s = ko_call_participant_get_field_stats(self_);
    EXPECT_FALSE(ko_field_stat_has_text(KO_FS_SLOT(s->record_a, call_peer_ip_str)));
    EXPECT_FALSE(ko_field_stat_has_text(KO_FS_SLOT(s->record_b, call_peer_ip_str)));
}

/* A new segment starts the running statistics of the video streams over,
 * as it does the audio streams'. */
TEST_F(FieldStatsCallTest, ASegmentStartsTheVideoStatisticsOver)
{
    add_public_candidate();
    add_peer_video();
    pjmedia_rtcp_session *rtcp = video_.session(vstream_);
    ASSERT_EQ(ko_call_test::feed_rtt(rtcp, 40, 10), PJ_SUCCESS);
    pjmedia_vid_stream_stat st;
    ASSERT_EQ(pjmedia_vid_stream_get_stat(vstream_, PJ_FALSE, &st), PJ_SUCCESS);
    ASSERT_EQ(st.session.stat.rtt_p.n, 1);
    advance(4000);
    ASSERT_EQ(prepare(KO_CALL_FS_REASON_CALL_END), PJ_SUCCESS);
    ASSERT_EQ(reports_.size(), 1u);
    ASSERT_EQ(pjmedia_vid_stream_get_stat(vstream_, PJ_FALSE, &st), PJ_SUCCESS);
    EXPECT_EQ(st.session.stat.rtt_p.n, 0);
    EXPECT_EQ(st.session.stat.rtt.n, 1) << "the whole call's stays";
}

TEST_F(FieldStatsCallTest, ACallActiveElsewherePostsNothing)
{
    ctx_->call_result = kCallResultCallActiveElseWhere;
    ASSERT_EQ(prepare(KO_CALL_FS_REASON_CALL_END), PJ_SUCCESS);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(FieldStatsCallTest, ACallThatDidNotConnectHasNoPeerSide)
{
    ctx_->call_result = kCallResultRejectedByUser;
    add_public_candidate();
    ASSERT_EQ(prepare(KO_CALL_FS_REASON_CALL_END), PJ_SUCCESS);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_TRUE(reports_[0].peer_jid.empty());
    EXPECT_EQ(reports_[0].texts.count("call_peer_ip_str"), 0u);
    EXPECT_EQ(reports_[0].numbers.count("call_tx_avg_jitter"), 0u);
    EXPECT_EQ(reports_[0].numbers.at("num_connected_participants"), 2);
}

TEST_F(FieldStatsCallTest, AGroupCallThatDidNotConnectSubmitsOnlySelf)
{
    ctx_->is_group_call = 1;
    ctx_->call_result = kCallResultRejectedByUser;
    const pj_int32_t idx = ctx_->group_call_segment_idx;
    ASSERT_EQ(prepare(KO_CALL_FS_REASON_CALL_END), PJ_SUCCESS);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].numbers.at("field_stats_row_type"), 2);
    EXPECT_EQ(reports_[0].numbers.at("group_call_is_last_segment"), 1);
    EXPECT_EQ(reports_[0].last, 1);
    EXPECT_EQ(ctx_->group_call_segment_idx, idx + 1);
    ctx_->is_group_call = 0;
}

TEST_F(FieldStatsCallTest, AConnectedGroupCallSubmitsThePeerThenSelf)
{
    ctx_->is_group_call = 1;
    ko_call_field_stats_set_self_hooks(&kFakeHooks);
    ASSERT_EQ(prepare(KO_CALL_FS_REASON_GROUP_TRANSITION), PJ_SUCCESS);
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[0].numbers.at("field_stats_row_type"), 3);
    EXPECT_EQ(reports_[1].numbers.at("field_stats_row_type"), 2);
    /* A transition is no last segment. */
    EXPECT_EQ(reports_[0].last, 0);
    EXPECT_EQ(reports_[1].last, 0);
    EXPECT_EQ(reports_[1].numbers.at("group_call_total_call_t_since_call_start"), 4321);
    EXPECT_EQ(reports_[1].numbers.at("group_call_total_p3_call_t_since_call_start"), 0);
    EXPECT_EQ(reports_[1].call_t, 4321);
    ctx_->is_group_call = 0;
}

TEST_F(FieldStatsCallTest, ReceiveLossNeedsASumThatFits32Bits)
{
    const struct
    {
        std::vector<pj_uint16_t> seqs;
        pj_uint32_t forced_lost;    /* 0: what the sequences left out */
        bool present;
        double pct;
    } cases[] = {
        {{1, 2, 4, 5}, 0, true, 20},
        {{1, 2, 3, 4}, 0, true, 0},
        {{}, 0, false, 0},
        {{1, 4}, 0, true, 50},
        /* No script of packets loses this many: the sum wraps. */
        {{1, 2}, 0xFFFFFFFFu, false, 0},
    };
    for (const auto &k : cases) {
        real_streams();
        peer_session_packets(k.seqs);
        if (k.forced_lost)
            peer()->audio.rtcp->rx.cum_lost = k.forced_lost;
        rec_holder h;
        ASSERT_EQ(snapshot(nullptr, peer(), &h.rec), PJ_SUCCESS);
        const ko_field_stat_value_t *v = KO_FS_SLOT(&h.rec, call_rx_pkt_loss_pct);
        EXPECT_EQ(ko_field_stat_is_set(v->num), k.present) << k.seqs.size() << "/" << k.pct;
        if (k.present) {
            EXPECT_DOUBLE_EQ(v->num, k.pct);
        }
    }
}

/* What the peer's decoding stream counted from real packets and pulls:
 * a 500 ms gap in decoding in the loss buckets, the frames per packet,
 * resends and FEC; the NACK group only while the call asks for NACK. */
TEST_F(FieldStatsCallTest, ThePeersStreamGivesItsLossesAndRepairs)
{
    for (int nack : {0, 1}) {
        SCOPED_TRACE(nack);
        ctx_->voip_params.encoder.nack = (pj_uint8_t)nack;
        real_streams();
        for (pj_uint16_t q = 1; q <= 3; ++q)
            peer_packet(q);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(peer_pull());
        advance(20);
        (void)peer_pull();              /* frame 4 is due, not there: concealed */
        advance(500);
        /* Frame 4 never comes; the buffer plays on once enough frames
         * behind the hole are in, the first 500 ms after it was due. */
        for (pj_uint16_t q = 5; q <= 12; ++q)
            peer_packet(q);
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(peer_pull());

        rec_holder h;
        ASSERT_EQ(snapshot(nullptr, peer(), &h.rec), PJ_SUCCESS);
        const ko_field_stat_values_t &v = h.rec.values;
        EXPECT_EQ(v.audio_loss_period_count.num, 1);
        EXPECT_EQ(v.total_audio_frame_loss_ms.num, 500);
        EXPECT_EQ(v.audio_frame_loss_1x_ms.num, 500);
        EXPECT_EQ(v.audio_frame_loss_2x_ms.num, 500);
        EXPECT_EQ(v.audio_frame_loss_4x_ms.num, 500);
        EXPECT_EQ(v.audio_frame_loss_8x_ms.num, 0);
        EXPECT_EQ(v.audio_rx_avg_fpp.num, 1000);   /* one frame per packet, x 1000 */
        EXPECT_EQ(v.audio_rtx_pkt_processed.num, 0);
        EXPECT_EQ(v.audio_rtx_pkt_discarded.num, 0);
        EXPECT_EQ(v.audio_inband_fec_decoded.num, 0);
        EXPECT_EQ(ko_field_stat_is_set(v.audio_nack_req_pkts_sent.num), nack == 1);
        EXPECT_EQ(ko_field_stat_is_set(v.audio_nack_rtp_retransmit_discard_count.num),
                  nack == 1);
    }
    ctx_->voip_params.encoder.nack = 0;
}

/* What self's encoding stream counted: resends asked for by a NACK the
 * call hands it (none of them in the transport's cache, so each fails),
 * the DTX group only with DTX on in the audio rate control, the NACK
 * group only while the call asks for NACK. */
TEST_F(FieldStatsCallTest, TheSelfStreamGivesItsResendsAndDtx)
{
    ko_call_self_field_stats_install();
    for (int on : {0, 1}) {
        SCOPED_TRACE(on);
        ctx_->voip_params.encoder.nack = (pj_uint8_t)on;
        ctx_->voip_params.rate_control.audio.def.enable_dtx = on;
        real_streams();
        pjmedia_event ev;
        pjmedia_event_init(&ev, PJMEDIA_EVENT_NACK, nullptr, peer()->audio.stream);
        pjmedia_stream_nack_event n;
        pj_bzero(&n, sizeof(n));
        n.count = 2;
        n.seq[0] = 1000;
        n.seq[1] = 1001;
        std::memcpy(ev.data.buf, &n, sizeof(n));
        ASSERT_EQ(pjmedia_stream_handle_event(self_->audio.stream, &ev), PJ_SUCCESS);

        rec_holder h;
        ASSERT_EQ(snapshot(self_, nullptr, &h.rec), PJ_SUCCESS);
        const ko_field_stat_values_t &v = h.rec.values;
        EXPECT_EQ(ko_field_stat_is_set(v.audio_nack_rtp_retransmit_fail_count.num), on == 1);
        if (on) {
            EXPECT_EQ(v.audio_nack_rtp_retransmit_fail_count.num, 2);
            EXPECT_EQ(v.audio_nack_rtp_retransmit_sent_count.num, 0);
        }
        EXPECT_EQ(ko_field_stat_is_set(v.dtx_tx_count.num), on == 1);
        EXPECT_EQ(ko_field_stat_is_set(v.dtx_tx_duration_t.num), on == 1);
        EXPECT_EQ(v.audio_rtx_pkt_sent.num, 0);
        EXPECT_EQ(v.audio_inband_fec_encoded.num, 0);
    }
    ctx_->voip_params.encoder.nack = 0;
    ctx_->voip_params.rate_control.audio.def.enable_dtx = 0;
}

TEST_F(FieldStatsCallTest, APeerWithoutAudioStreamGetsZerosAndNoLossPercentages)
{
    pjmedia_stream *keep = peer()->audio.stream;
    peer()->audio.stream = nullptr;
    rec_holder h;
    pj_status_t st = snapshot(nullptr, peer(), &h.rec);
    peer()->audio.stream = keep;
    ASSERT_EQ(st, PJ_SUCCESS);
    EXPECT_EQ(h.rec.values.call_tx_avg_jitter.num, 0);
    EXPECT_EQ(h.rec.values.call_rx_avg_bwe.num, 0);
    EXPECT_FALSE(ko_field_stat_is_set(h.rec.values.call_tx_pkt_loss_pct.num));
    EXPECT_FALSE(ko_field_stat_is_set(h.rec.values.call_rx_pkt_loss_pct.num));
    EXPECT_FALSE(ko_field_stat_is_set(h.rec.values.jb_lost.num));
}

TEST_F(FieldStatsCallTest, AVideoCallWithoutPacketsIsAcceptedButNotConnected)
{
    add_peer_video();
    for (int video = 0; video < 2; ++video) {
        ctx_->video_enabled = (pj_uint32_t)video;
        rec_holder h;
        ASSERT_EQ(snapshot(nullptr, peer(), &h.rec), PJ_SUCCESS);
        EXPECT_EQ(h.rec.call_result, video ? kCallResultAcceptedButNotConnected
                                           : kCallResultConnected);
        EXPECT_EQ(ctx_->call_result, kCallResultConnected);
    }
    peer_session_packets({1});
    rec_holder h;
    ASSERT_EQ(snapshot(nullptr, peer(), &h.rec), PJ_SUCCESS);
    EXPECT_EQ(h.rec.call_result, kCallResultConnected);
    ctx_->video_enabled = 0;
}

/* The peer's picture size is its decoding stream's decoded format. */
TEST_F(FieldStatsCallTest, PeerVideoSizeIsTheDecodedFormats)
{
    ctx_->video_enabled = 1;
    {
        rec_holder h;
        ASSERT_EQ(snapshot(nullptr, peer(), &h.rec), PJ_SUCCESS);
        EXPECT_FALSE(ko_field_stat_is_set(h.rec.values.peer_video_width.num));
        EXPECT_FALSE(ko_field_stat_is_set(h.rec.values.peer_video_height.num));
    }
    add_peer_video(320, 240);
    rec_holder h;
    ASSERT_EQ(snapshot(nullptr, peer(), &h.rec), PJ_SUCCESS);
    EXPECT_DOUBLE_EQ(h.rec.values.peer_video_width.num, 320);
    EXPECT_DOUBLE_EQ(h.rec.values.peer_video_height.num, 240);
    ctx_->video_enabled = 0;
}

TEST_F(FieldStatsCallTest, VideoRatesUse64BitProducts)
{
    ctx_->video_enabled = 1;
    /* No decoding time yet: no rate at all. */
    add_peer_video();
    pjmedia_rtcp_session *rtcp = video_.session(vstream_);
    ASSERT_EQ(ko_call_test::feed_received(rtcp, ko_call_test::feed_run(rtcp, 1, 10, 300000, 0)),
              PJ_SUCCESS);
    rec_holder h0;
    ASSERT_EQ(snapshot(nullptr, peer(), &h0.rec), PJ_SUCCESS);
    EXPECT_DOUBLE_EQ(h0.rec.values.video_rx_packets.num, 10);
    EXPECT_FALSE(ko_field_stat_is_set(h0.rec.values.video_rx_bitrate.num));
    EXPECT_FALSE(ko_field_stat_is_set(h0.rec.values.video_dec_avg_fps.num));

    /* 3,000,000 bytes (x 8000 is past 32 bits) over 4 s; nothing decoded. */
    advance(4000);
    rec_holder h;
    ASSERT_EQ(snapshot(nullptr, peer(), &h.rec), PJ_SUCCESS);
    EXPECT_DOUBLE_EQ(h.rec.values.video_rx_bitrate.num, 6000000);
    EXPECT_DOUBLE_EQ(h.rec.values.video_dec_avg_fps.num, 0);
    ctx_->video_enabled = 0;
}

TEST_F(FieldStatsCallTest, TheSelfSideRunsThroughTheInstalledHooks)
{
    rec_holder none;
    ASSERT_EQ(snapshot(self_, peer(), &none.rec), PJ_SUCCESS);
    EXPECT_EQ(g_self_calls, 0);
    EXPECT_FALSE(ko_field_stat_is_set(none.rec.values.call_p2p_disabled.num));

    ko_call_field_stats_set_self_hooks(&kFakeHooks);
    rec_holder h;
    ASSERT_EQ(snapshot(self_, peer(), &h.rec), PJ_SUCCESS);
    EXPECT_EQ(g_self_calls, 1);
    EXPECT_EQ(g_self_saw_result, kCallResultConnected);
    EXPECT_EQ(h.rec.values.call_p2p_disabled.num, 1);

    /* A failing self side ends the snapshot before the peer side. */
    g_self_result = PJ_ENOMEM;
    rec_holder f;
    EXPECT_EQ(snapshot(self_, peer(), &f.rec), PJ_ENOMEM);
    EXPECT_STREQ(f.rec.peer_jid, "");
}

TEST_F(FieldStatsCallTest, WithoutACallThereIsNoSnapshot)
{
    rec_holder h;
    EXPECT_EQ(snapshot(self_, peer(), nullptr), PJ_EINVAL);
    ctx_->call_state = kCallStateNone;
    EXPECT_EQ(snapshot(self_, peer(), &h.rec), KO_CALL_ENOTACTIVE);
    std::strcpy(h.rec.call_random_id, "untouched");
    EXPECT_EQ(ko_call_get_common_field_stats(ctx_, &h.rec), KO_CALL_ENOTACTIVE);
    EXPECT_STREQ(h.rec.call_random_id, "untouched");
    ctx_->call_state = kCallStateCallActive;
}

TEST_F(FieldStatsCallTest, AHeldSegmentPostsItsOwnRecord)
{
    ASSERT_EQ(ko_call_post_segment_field_stats(ctx_, 1234, 5, PJ_TRUE), PJ_SUCCESS);
    ASSERT_EQ(post_call_segment_field_stats(ctx_, 77, 5, PJ_FALSE), PJ_SUCCESS);
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[0].data_type, KO_FIELD_STATS_DATA_HELD_SEGMENT);
    EXPECT_EQ(reports_[0].call_t, 1234);
    EXPECT_EQ(reports_[0].call_term_reason, 5);
    EXPECT_EQ(reports_[0].last, 1);
    EXPECT_EQ(reports_[1].call_t, 77);
    EXPECT_TRUE(std::isnan(reports_[1].call_term_reason));
    EXPECT_EQ(reports_[1].last, 0);
}

/* Several segments keep texts in the participant's records until the
 * participant goes; nothing is freed twice or leaked. */
TEST_F(FieldStatsCallTest, SegmentsWithTextsSurviveRepeatedSaves)
{
    add_public_candidate();
    for (int i = 0; i < 3; ++i) {
        advance(1000);
        ASSERT_EQ(save(i % 2 ? PJ_TRUE : PJ_FALSE), PJ_SUCCESS);
    }
    const ko_call_field_stats_segments_t *s = ko_call_participant_get_field_stats(self_);
    EXPECT_EQ(s->count_a, 2);
    EXPECT_EQ(s->count_b, 1);
    EXPECT_STREQ(s->record_a->values.call_peer_ip_str.text, "203.0.113.7");
    EXPECT_STREQ(s->record_b->values.call_peer_ip_str.text, "203.0.113.7");
    EXPECT_NE(s->record_a->values.call_peer_ip_str.text,
              s->record_b->values.call_peer_ip_str.text);
    EXPECT_FALSE(ko_field_stat_has_text(KO_FS_SLOT(s->record_d, call_peer_ip_str)));
    /* The end posts both and the participants' teardown releases the
     * rest. */
    end_the_call();
    EXPECT_EQ(reports_.size(), 2u);
}

/* An audio-only call counts no segment; the end of a call after a video
 * switch counts both reports. */
TEST_F(FieldStatsCallTest, TheEndOfACallCountsItsReports)
{
    const struct
    {
        bool video_switch;
        size_t reports;
        pj_int32_t count;
    } cases[] = {{false, 1, -1}, {true, 2, 1}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.video_switch ? "video switch" : "audio only");
        reports_.clear();
        ctx_->field_stats_segment_count = -1;
        ko_call_field_stats_segments_t *s = ko_call_participant_get_field_stats(self_);
        s->count_a = s->count_b = 0;
        static int rate_control;
        if (k.video_switch) {
            ASSERT_EQ(save(PJ_FALSE), PJ_SUCCESS);
            ctx_->video_enabled = 1;
            self_->video[0].rate_control = &rate_control;
        }
        ASSERT_EQ(prepare(KO_CALL_FS_REASON_CALL_END), PJ_SUCCESS);
        EXPECT_EQ(reports_.size(), k.reports);
        EXPECT_EQ(ctx_->field_stats_segment_count, k.count);
        ctx_->video_enabled = 0;
        self_->video[0].rate_control = nullptr;
    }
}

} // namespace
