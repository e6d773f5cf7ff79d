/* Field statistics of a running one-to-one call: the snapshots taken at a
 * video switch and at the end, the events 71 they become, the peer-side
 * values read from the streams, and the records' texts across the merges
 * and posts (the sanitizer build checks no text is freed twice). */
#include "ko_call_netwatch_fixture.h"

#include <pjmedia/call/ko_call_field_stats.h>
#include <pjmedia/call/ko_call_field_stats_build.h>
#include <pjmedia/call/ko_call_field_stats_post.h>
#include <pjmedia/call/ko_call_waiting.h>
#include <pjmedia/signaling/ko_call_end.h>
#include <pjmedia/stream/vid_stream.h>

#include <pj/sock.h>

#include <cmath>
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
            if (vstream_) {
                peer()->video[0].stream = nullptr;
                EXPECT_EQ(pjmedia_vid_stream_destroy(vstream_), PJ_SUCCESS);
            }
            self_->video[0].rate_control = nullptr;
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

    void rx_stat(pj_uint32_t lost)
    {
        pjmedia_stream_rtcp_stat rtcp;
        pj_bzero(&rtcp, sizeof(rtcp));
        rtcp.rx.loss = lost;
        ASSERT_EQ(pjmedia_stream_set_rtcp_stat(peer()->audio.stream, &rtcp), PJ_SUCCESS);
    }

    void add_peer_video()
    {
        ASSERT_EQ(pjmedia_vid_stream_create(ctx_->call_pool, PJMEDIA_STREAM_DIR_DECODING |
                                                                 PJMEDIA_STREAM_DIR_ENCODING,
                                            now(), &vstream_),
                  PJ_SUCCESS);
        peer()->video[0].stream = vstream_;
    }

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
    receive_packet();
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
        unsigned received;
        pj_uint32_t lost;
        bool present;
        double pct;
    } cases[] = {
        {3, 1, true, 25},
        {4, 0, true, 0},
        {0, 0, false, 0},
        {2, 0xFFFFFFFFu, false, 0}, /* the sum wraps */
        {0, 5, true, 100},
    };
    unsigned received = 0;
    for (const auto &k : cases) {
        while (received < k.received) {
            receive_packet();
            ++received;
        }
        if (received > k.received) {
            ASSERT_EQ(stream_reset_stat(peer()->audio.stream, now()), PJ_SUCCESS);
            received = 0;
            while (received < k.received) {
                receive_packet();
                ++received;
            }
        }
        rx_stat(k.lost);
        rec_holder h;
        ASSERT_EQ(snapshot(nullptr, peer(), &h.rec), PJ_SUCCESS);
        const ko_field_stat_value_t *v = KO_FS_SLOT(&h.rec, call_rx_pkt_loss_pct);
        EXPECT_EQ(ko_field_stat_is_set(v->num), k.present) << k.received << "/" << k.lost;
        if (k.present) {
            EXPECT_DOUBLE_EQ(v->num, k.pct);
        }
    }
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
    receive_packet();
    rec_holder h;
    ASSERT_EQ(snapshot(nullptr, peer(), &h.rec), PJ_SUCCESS);
    EXPECT_EQ(h.rec.call_result, kCallResultConnected);
    ctx_->video_enabled = 0;
}

TEST_F(FieldStatsCallTest, VideoRatesUse64BitProducts)
{
    add_peer_video();
    ctx_->video_enabled = 1;
    pjmedia_vid_stream_stat vs;
    pj_bzero(&vs, sizeof(vs));
    vs.rx_pkt = 10;
    vs.rx_bytes = 3000000; /* x 8000 is past 32 bits */
    ASSERT_EQ(pjmedia_vid_stream_set_stat(vstream_, &vs), PJ_SUCCESS);
    pjmedia_vid_channel_stat ch;
    pj_bzero(&ch, sizeof(ch));
    ch.dec.active_ms = 4000;
    ch.dec.output_frames = 120;
    ASSERT_EQ(pjmedia_vid_stream_set_channel_stat(vstream_, &ch), PJ_SUCCESS);
    rec_holder h;
    ASSERT_EQ(snapshot(nullptr, peer(), &h.rec), PJ_SUCCESS);
    EXPECT_DOUBLE_EQ(h.rec.values.video_rx_bitrate.num, 6000000);
    EXPECT_DOUBLE_EQ(h.rec.values.video_dec_avg_fps.num, 30);

    /* No decoding time: no rate at all. */
    ch.dec.active_ms = 0;
    ASSERT_EQ(pjmedia_vid_stream_set_channel_stat(vstream_, &ch), PJ_SUCCESS);
    rec_holder h2;
    ASSERT_EQ(snapshot(nullptr, peer(), &h2.rec), PJ_SUCCESS);
    EXPECT_FALSE(ko_field_stat_is_set(h2.rec.values.video_rx_bitrate.num));
    EXPECT_FALSE(ko_field_stat_is_set(h2.rec.values.video_dec_avg_fps.num));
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
