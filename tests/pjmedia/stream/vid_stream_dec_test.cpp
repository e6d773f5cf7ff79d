/* The video stream's frame assembly and decoding: the fps ring, the walk
 * that picks the next frame out of the jitter buffer (completeness,
 * continuity, skips to a key frame, an LTRP frame or the next layer-0
 * frame, the A/V hold), decode_frame's table of decoder statuses, the
 * decode-pause events and a picture too large for the port's buffer.
 *
 * The stream is a hand-made record: a 90 kHz video jitter buffer filled
 * with packet records as the receive path writes them, one RTCP session
 * counted, and a scripted codec whose decode returns the status a case
 * names. The meter clock is the test's. */
#include "ko_test.h"
#include "meter_times.h"
#include "ko_test_video.h"
#include "ko_test_vid_stream.h"
#include "vid_stream_int.h"

#include <pjmedia/event.h>
#include <pjmedia/format.h>
#include <pjmedia/video/vid_codec_mgr.h>
#include <pjmedia/video/vpx_codec.h>

#include <pj/errno.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

const unsigned kRate = 90000;
const pj_uint32_t kStep = 3000;     /* 33 ms apart */
const pj_status_t kAgain = PJMEDIA_ERRNO_START + 109;

/* ---- The fps ring ---------------------------------------------------- */

struct RingCase
{
    const char *name;
    pj_uint32_t step;               /* ticks between entries */
    unsigned entries;
    pjmedia_ratio prev;
    pj_status_t status;
    pjmedia_ratio want;
};

TEST(VidStreamFps, RateOfARingIsClampedAndKeptWhenItCannotBeTold)
{
    const RingCase cases[] = {
        {"60/1 becomes 33/1", 1500, 32, {0, 0}, PJ_SUCCESS, {33, 1}},
        {"3/1 becomes 5/1", 30000, 10, {0, 0}, PJ_SUCCESS, {5, 1}},
        {"30000/1001 stays a fraction", 3003, 32, {0, 0}, PJ_SUCCESS, {30000, 1001}},
        {"a whole rate is n/1", 4500, 32, {0, 0}, PJ_SUCCESS, {20, 1}},
        {"equal timestamps keep the rate", 0, 6, {25, 1}, PJ_EIGNORED, {25, 1}},
        {"below one frame a second keeps the rate", 180000, 2, {12, 1}, PJ_EIGNORED, {12, 1}},
    };
    for (const RingCase &c : cases) {
        SCOPED_TRACE(c.name);
        pj_uint32_t ring[VID_STREAM_TS_RING] = {};
        unsigned idx = 0, cnt = 0;
        for (unsigned i = 0; i < c.entries; ++i)
            ASSERT_EQ(vid_stream_add_ts(ring, &idx, &cnt, 1000 + i * c.step, kRate), PJ_SUCCESS);
        pjmedia_ratio fps = c.prev;
        EXPECT_EQ(vid_stream_ring_fps(ring, idx, cnt, kRate, &fps), c.status);
        EXPECT_EQ(fps.num, c.want.num);
        EXPECT_EQ(fps.denum, c.want.denum);
    }
}

TEST(VidStreamFps, RingTakesNoZeroNoOlderAndNoJumpOfAMinute)
{
    struct
    {
        const char *name;
        pj_uint32_t prev, next;
        pj_status_t status;
    } cases[] = {
        {"just under 60 s ahead", 1000, 1000 + 60 * kRate - 1, PJ_SUCCESS},
        {"60 s ahead", 1000, 1000 + 60 * kRate, PJ_EIGNORED},
        {"older than the newest", 5000, 4999, PJ_EIGNORED},
        {"zero", 5000, 0, PJ_EIGNORED},
        {"across the wrap", 0xFFFFFF00u, 0x100u, PJ_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pj_uint32_t ring[VID_STREAM_TS_RING] = {};
        unsigned idx = 0, cnt = 0;
        ASSERT_EQ(vid_stream_add_ts(ring, &idx, &cnt, c.prev, kRate), PJ_SUCCESS);
        EXPECT_EQ(vid_stream_add_ts(ring, &idx, &cnt, c.next, kRate), c.status);
        EXPECT_EQ(cnt, c.status == PJ_SUCCESS ? 2u : 1u);
    }
}

/* ---- A hand-made decoding stream -------------------------------------- */

/* A codec whose decode answers with the status set, and a picture of
 * pic_size bytes on success. */
struct ScriptedCodec
{
    pjmedia_vid_codec codec;
    pjmedia_vid_codec_op op;
    pj_status_t status = PJ_SUCCESS;
    pj_bool_t ltr_missing = PJ_FALSE;
    std::vector<pj_uint8_t> pic = std::vector<pj_uint8_t>(64, 0x5A);
    unsigned decodes = 0;
    unsigned last_count = 0;
    int marks_ltr = -1;             /* the picture reports this LTR stored */
    pj_status_t hold_status = PJ_SUCCESS;
    std::vector<int> held;

    ScriptedCodec()
    {
        std::memset(&codec, 0, sizeof(codec));
        std::memset(&op, 0, sizeof(op));
        op.decode = &decode;
        op.hold_ltr = &hold_ltr;
        codec.op = &op;
        codec.codec_data = this;
    }
    static pj_status_t decode(pjmedia_vid_codec *c, pj_size_t count, pjmedia_frame packets[],
                              unsigned, pjmedia_frame *out)
    {
        ScriptedCodec *self = static_cast<ScriptedCodec *>(c->codec_data);
        ++self->decodes;
        self->last_count = (unsigned)count;
        out->timestamp = packets[0].timestamp;
        out->size = 0;
        out->ltr_missing = self->ltr_missing;
        if (self->status != PJ_SUCCESS)
            return self->status;
        out->type = PJMEDIA_FRAME_TYPE_VIDEO;
        out->buf = self->pic.data();
        out->size = self->pic.size();
        out->width = 8;
        out->height = 4;
        out->ltr_marked = self->marks_ltr >= 0;
        out->ltr_index = self->marks_ltr >= 0 ? (pj_uint8_t)self->marks_ltr : 0;
        out->ltr_rtp_id = packets[0].rtp_seq;
        return PJ_SUCCESS;
    }
    static pj_status_t hold_ltr(pjmedia_vid_codec *c, pj_uint8_t index, pj_uint16_t *rtp_id)
    {
        ScriptedCodec *self = static_cast<ScriptedCodec *>(c->codec_data);
        self->held.push_back(index);
        *rtp_id = 77;
        return self->hold_status;
    }
};

/* One packet record as the receive path puts it. */
struct Pkt
{
    int seq;
    pj_uint32_t ts;
    bool marker = false;
    bool key = false;
    bool start = false;             /* start of partition */
    bool ltrp = false;
    int tid = -1;                   /* with a TL0PICIDX when >= 0 */
    pj_uint8_t tl0 = 0;
    int ltr = -1;                   /* the plain "LI" index when >= 0 */
};

/* A frame of n packets from seq, the ones listed in lost left out. */
std::vector<Pkt> frame(int seq, pj_uint32_t ts, unsigned n, bool key = false,
                       std::vector<int> lost = {})
{
    std::vector<Pkt> out;
    for (unsigned i = 0; i < n; ++i) {
        const int s = (seq + (int)i) & 0xFFFF;
        bool gone = false;
        for (int l : lost)
            gone |= l == s;
        if (gone)
            continue;
        Pkt p{s, ts};
        p.marker = i + 1 == n;
        p.key = key;
        p.start = i == 0;
        out.push_back(p);
    }
    return out;
}

std::vector<Pkt> operator+(std::vector<Pkt> a, const std::vector<Pkt> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* Puts pkts into jb as packet records the way the receive path writes
 * them: a small zero payload, the codec word of VP8 (start of partition,
 * TID and TL0PICIDX when given), the key, LTR and LTRP bits. */
void put_pkts(pjmedia_jbuf *jb, const std::vector<Pkt> &pkts)
{
    static pj_uint8_t payload[20];
    for (const Pkt &k : pkts) {
        pjmedia_frame rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.type = PJMEDIA_FRAME_TYPE_VIDEO;
        rec.buf = payload;
        rec.size = sizeof(payload);
        rec.timestamp.u64 = k.ts;
        rec.rtp_seq = (pj_uint16_t)k.seq;
        rec.bit_info = (k.marker ? VID_JB_MARKER : 0) | (k.key ? VID_PKT_KEY : 0) |
                       (k.ltrp ? (VID_PKT_KEY | VID_PKT_LTRP) : 0);
        pjmedia_vid_frame_info fi;
        std::memset(&fi, 0, sizeof(fi));
        fi.flags = k.start ? PJMEDIA_VID_FRM_INFO_START_OF_PARTITION : 0;
        if (k.tid >= 0) {
            fi.flags |= PJMEDIA_VID_FRM_INFO_HAS_TL0PICIDX | PJMEDIA_VID_FRM_INFO_HAS_TID;
            fi.tid = (pj_uint8_t)k.tid;
            fi.tl0picidx = k.tl0;
        }
        vid_stream_jb_set_codec(&rec, VID_CODEC_TYPE_VP8, &fi);
        if (k.ltr >= 0) {
            rec.ltr_marked = 1;
            rec.ltr_index = (pj_uint8_t)k.ltr;
            rec.ltr_rtp_id = (pj_uint16_t)k.seq;
        }
        if (k.ltrp) {
            rec.is_ltrp = 1;
            rec.ltrp_ref_index = 1;
        }
        ASSERT_EQ(pjmedia_jbuf_put_frame3(jb, k.seq, &rec, PJ_TRUE), PJ_SUCCESS)
            << "seq " << k.seq;
    }
}

struct Seen
{
    pjmedia_event_type type;
    std::vector<pj_uint8_t> data;
    const void *epub;
};

class VidStreamDecTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        clock_.set_ms(0);
        ASSERT_EQ(pjmedia_event_mgr_create(pool("events"), 0, &mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_subscribe(mgr_, &on_event, this, nullptr), PJ_SUCCESS);
        pj_pool_t *p = pool("stream", 8000, 8000);
        void *mem = pj_pool_zalloc(p, sizeof(pjmedia_vid_stream));
        ASSERT_NE(mem, nullptr);
        s_ = new (mem) pjmedia_vid_stream;
        s_->pool = p;
        s_->param = PJ_POOL_ZALLOC_T(p, pjmedia_vid_codec_param);
        s_->info.codec_info.clock_rate = kRate;
        s_->rtcp_cnt = 1;
        s_->rx_frame_cnt = 60;
        s_->rx_frames = static_cast<pjmedia_frame *>(
            pj_pool_calloc(p, s_->rx_frame_cnt, sizeof(pjmedia_frame)));
        ASSERT_EQ(pjmedia_jbuf_create(p, "vjb", 1500, 33, kRate, 300, 100, 0, 30, 100, 0, 0, 0,
                                      PJ_TRUE, PJ_FALSE, PJ_FALSE, &s_->jb),
                  PJ_SUCCESS);
        ASSERT_EQ(pjmedia_jbuf_set_adaptive(s_->jb, 0, 0, 240), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_jbuf_reset(s_->jb), PJ_SUCCESS);
        s_->codec = &codec_.codec;
        void *ch = pj_pool_zalloc(p, sizeof(pjmedia_vid_channel));
        s_->dec = new (ch) pjmedia_vid_channel;
        s_->dec->stream = s_;
        s_->dec->dir = PJMEDIA_VID_STREAM_DIR_DECODING;
        s_->dec->port.port_data.pdata = s_;
        s_->dec->port.info.fmt.id = PJMEDIA_FORMAT_I420;
        s_->param->dec_fmt.id = PJMEDIA_FORMAT_I420;
        ASSERT_EQ(vid_stream_dec_init(s_), PJ_SUCCESS);
    }
    void TearDown() override
    {
        if (mgr_)
            EXPECT_EQ(pjmedia_event_mgr_destroy(mgr_), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    void put(const std::vector<Pkt> &pkts) { put_pkts(s_->jb, pkts); }
    /* A counter of the decoding channel. */
    pj_uint64_t cnt(unsigned idx) { return vid_stream_count_get(s_->st.dec.cnt, idx); }
    /* The sequence number at the buffer's head, -1 when empty. */
    int head_seq()
    {
        pj_uint8_t type = 0;
        int seq = 0;
        (void)pjmedia_jbuf_peek_frame_info(s_->jb, 0, nullptr, &type, &seq);
        return type == PJMEDIA_JB_ZERO_EMPTY_FRAME ? -1 : (seq & 0xFFFF);
    }
    unsigned next(pj_uint32_t *ts = nullptr)
    {
        pj_uint32_t t = 0;
        unsigned k = 0;
        const unsigned n = vid_stream_next_frame_count(s_, &t, &k);
        if (ts)
            *ts = t;
        return n;
    }
    /* Pulls one frame through the port with room bytes of buffer. */
    pjmedia_frame pull(std::vector<pj_uint8_t> &room)
    {
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.buf = room.data();
        f.capacity = room.size();
        EXPECT_EQ(vid_stream_get_frame(&s_->dec->port, &f), PJ_SUCCESS);
        return f;
    }

    static pj_status_t on_event(pjmedia_event *ev, void *user)
    {
        VidStreamDecTest *t = static_cast<VidStreamDecTest *>(user);
        std::lock_guard<std::mutex> g(t->ev_mx_);
        t->events_.push_back(
            {ev->type, std::vector<pj_uint8_t>(ev->data.buf, ev->data.buf + sizeof(ev->data.buf)),
             ev->epub});
        t->ev_cv_.notify_all();
        return PJ_SUCCESS;
    }
    /* Events of type seen since the last call, once the queue drained. */
    std::vector<Seen> events(pjmedia_event_type type)
    {
        return ko_test::vid_take_events(mgr_, ev_mx_, ev_cv_, events_, type);
    }

    meter_times::ManualClock clock_;
    ko_test::LogCapture log_;
    pjmedia_event_mgr *mgr_ = nullptr;
    pjmedia_vid_stream *s_ = nullptr;
    ScriptedCodec codec_;
    std::mutex ev_mx_;
    std::condition_variable ev_cv_;
    std::vector<Seen> events_;
};

/* ---- The next frame ------------------------------------------------- */

/* What the buffer holds and the stream knows, and which frame comes out. */
struct WalkCase
{
    const char *name;
    std::vector<Pkt> pkts;
    std::function<void(pjmedia_vid_stream *)> setup;
    unsigned count;                 /* packets of the frame to decode, 0 wait */
    int head;                       /* the head's sequence number after it */
    pj_uint32_t ts;                 /* the frame's timestamp when count > 0 */
    int lead = -1;                  /* a frame at this number went before */
};

TEST_F(VidStreamDecTest, NextFrameIsCompleteContinuousOrSkippedToADecodableOne)
{
    auto done_up_to = [](int seq) {
        return [seq](pjmedia_vid_stream *s) {
            s->dc.first_done = PJ_TRUE;
            s->rx.last_processed_seq = (pj_uint16_t)seq;
        };
    };
    auto with = [](std::function<void(pjmedia_vid_stream *)> a,
                   std::function<void(pjmedia_vid_stream *)> b) {
        return [a, b](pjmedia_vid_stream *s) {
            a(s);
            b(s);
        };
    };
    auto kf_fix = [](pjmedia_vid_stream *s) { s->info.strm_param.enable_kf_offset_in_jb_fix = 1; };
    auto lone = [](pjmedia_vid_stream *s) { s->param->decoder_param.enable_jb_kf_offset_fix = 1; };
    auto layer0 = [](pjmedia_vid_stream *s) {
        s->dc.last_tl0picidx = 5;
        s->dc.last_tl0_seq = 98;
    };
    std::vector<Pkt> tl1 = frame(100, 3000, 2, false, {100});
    for (Pkt &p : tl1) {
        p.tid = 1;
        p.tl0 = 5;
    }
    auto next_l0 = [](pj_uint8_t idx) {
        std::vector<Pkt> f = frame(102, 6000, 2);
        for (Pkt &p : f) {
            p.tid = 0;
            p.tl0 = idx;
        }
        return f;
    };
    std::vector<Pkt> ltrp = frame(103, 6000, 2);
    for (Pkt &p : ltrp)
        p.ltrp = true;

    const WalkCase cases[] = {
        {"a complete frame", frame(100, 3000, 3), nullptr, 3, 100, 3000},
        {"no marker yet: wait", frame(100, 3000, 3, false, {102}), nullptr, 0, 100, 0},
        {"a packet missing and no key frame: wait", frame(100, 3000, 3, false, {101}), nullptr,
         0, 100, 0},
        {"a packet missing: skip to the key frame", frame(100, 3000, 3, false, {101}) +
         frame(103, 6000, 2, true), nullptr, 2, 103, 6000},
        {"no RTCP session: nothing", frame(100, 3000, 3),
         [](pjmedia_vid_stream *s) { s->rtcp_cnt = 0; }, 0, 100, 0},
        {"the buffer covers 1,000 ms: skip to the key frame with nothing missing",
         frame(100, 3000, 2) + frame(102, 6000, 2) + frame(104, 3000 + 90000, 2, true), nullptr,
         2, 104, 93000},
        {"the buffer covers 999 ms: no skip",
         frame(100, 3000, 2) + frame(102, 6000, 2) + frame(104, 3000 + 89910, 2, true), nullptr,
         2, 100, 3000},
        {"one past a rewound last processed number is continuous across the wrap",
         frame(65534, 3000, 2), done_up_to(65533), 2, 65534, 3000},
        {"a gap after the last processed number waits", frame(65534, 3000, 2),
         done_up_to(65532), 0, 65534, 0},
        {"a gap skips to a key frame", frame(65534, 3000, 2) + frame(0, 6000, 2, true),
         done_up_to(65532), 2, 0, 6000},
        {"a key frame without its start packet: skip to the next (scan fix on)",
         frame(100, 3000, 3, true, {100}) + frame(103, 6000, 2, true), kf_fix, 2, 103, 6000, 99},
        {"a key frame without its start packet: its first packet present starts it (fix off)",
         frame(100, 3000, 3, true, {100}) + frame(103, 6000, 2, true), nullptr, 2, 101, 3000, 99},
        {"a key frame's start alone counts as complete: wait for its repair",
         frame(100, 3000, 3, true, {101}) + frame(103, 6000, 2, true), with(kf_fix, lone), 0,
         100, 0},
        {"without that switch the next complete key frame is taken",
         frame(100, 3000, 3, true, {101}) + frame(103, 6000, 2, true), kf_fix, 2, 103, 6000},
        {"a lost upper-layer frame: skip to the next layer-0 frame", tl1 + next_l0(6), layer0, 2,
         102, 6000, 99},
        {"a layer-0 frame that does not follow the last one: wait", tl1 + next_l0(7), layer0, 0,
         100, 0, 99},
        {"with the LTR pool: skip to a complete LTRP frame",
         frame(100, 3000, 3, false, {101}) + ltrp,
         [](pjmedia_vid_stream *s) { s->param->common_param.enable_ltr_pool = 1; }, 2, 103,
         6000},
    };
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(pjmedia_jbuf_reset(s_->jb), PJ_SUCCESS);
        std::memset(&s_->dc, 0, sizeof(s_->dc));
        std::memset(&s_->rx, 0, sizeof(s_->rx));
        std::memset(&s_->info.strm_param, 0, sizeof(s_->info.strm_param));
        std::memset(&s_->param->decoder_param, 0, sizeof(s_->param->decoder_param));
        std::memset(&s_->param->common_param, 0, sizeof(s_->param->common_param));
        s_->rtcp_cnt = 1;
        ASSERT_EQ(vid_stream_dec_init(s_), PJ_SUCCESS);
        if (c.setup)
            c.setup(s_);
        if (c.lead >= 0) {
            /* Its removal leaves the buffer's origin right behind it. */
            put(frame(c.lead, 1000, 1));
            ASSERT_EQ(pjmedia_jbuf_remove_frame(s_->jb, 1), 1u);
            s_->dc.first_done = PJ_TRUE;
            s_->rx.last_processed_seq = (pj_uint16_t)c.lead;
        }
        put(c.pkts);
        pj_uint32_t ts = 0;
        EXPECT_EQ(next(&ts), c.count);
        EXPECT_EQ(head_seq(), c.head);
        if (c.count)
            EXPECT_EQ(ts, c.ts);
    }
}

/* Frames 33 ms apart under a 100 ms hold: a frame goes at once when a
 * complete one at least 9,000 ticks later waits behind it; without one,
 * waiting and releasing alternate, a new stream releasing first. */
TEST_F(VidStreamDecTest, AvHoldReleasesAFrameOnceAFrameAHoldLaterIsComplete)
{
    s_->av_sync_delay_ms = 100;
    put(frame(100, 0 + 1000, 1) + frame(101, 3000 + 1000, 1) + frame(102, 6000 + 1000, 1));
    EXPECT_EQ(next(), 1u) << "a new stream starts with a release";
    EXPECT_EQ(next(), 0u) << "then waits";
    EXPECT_EQ(next(), 1u);
    EXPECT_EQ(next(), 0u);
    put(frame(103, 8999 + 1000, 2, false, {104}));
    EXPECT_EQ(next(), 1u) << "an incomplete frame a hold later does not count";
    EXPECT_EQ(next(), 0u);
    put(frame(105, 9000 + 1000, 1));
    EXPECT_EQ(next(), 1u) << "a complete frame 9,000 ticks later releases";
    EXPECT_EQ(next(), 1u) << "and again while it is there";

    s_->av_sync_delay_ms = 0;
    EXPECT_EQ(next(), 1u);
    EXPECT_EQ(next(), 1u) << "no hold, no waiting";
}

/* ---- decode_frame's statuses ----------------------------------------- */

struct StatusCase
{
    const char *name;
    pj_status_t status;
    std::function<void(pjmedia_vid_stream *)> setup;
    bool later_key;                 /* a complete key frame waits behind the frame */
    pj_status_t result;
    int head;                       /* the head's sequence number after it */
    bool error;                     /* logged and counted as a decode error */
    bool fatal;                     /* "DEFE" */
    bool ltr_kept;
};

TEST_F(VidStreamDecTest, DecoderStatusesAskForKeyFramesReportFatalErrorsOrPassSilently)
{
    auto on = [](pj_int32_t vid_strm_params_t::*f) {
        return [f](pjmedia_vid_stream *s) { s->info.strm_param.*f = 1; };
    };
    auto ltrp_route = [](pjmedia_vid_stream *s) {
        s->param->decoder_param.use_ltrp_for_vpx_failure = 1;
    };
    const pj_status_t kNeedKey = PJMEDIA_CODEC_EKEYFRAMENEEDED;
    const StatusCase cases[] = {
        {"needs a key frame: skip to the one behind", kNeedKey, nullptr, true, kAgain, 103, true,
         false, false},
        {"needs a key frame, none behind: the frame goes, the LTR is forgotten", kNeedKey,
         nullptr, false, PJ_SUCCESS, 103, true, false, false},
        {"needs a key frame, LTR route open: the LTR stays", kNeedKey, ltrp_route, false,
         PJ_SUCCESS, 103, true, false, true},
        {"220094 needs a key frame", PJMEDIA_ERRNO_START + 94, nullptr, true, kAgain, 103, true,
         false, false},
        {"220095 needs a key frame", PJMEDIA_CODEC_EDECNEEDKEYFRAME, nullptr, true, kAgain, 103,
         true, false, false},
        {"220098 needs a key frame", PJMEDIA_CODEC_ESWITCHNEEDKEYFRAME, nullptr, true, kAgain,
         103, true, false, false},
        {"no decoder opens: fatal, not counted", PJMEDIA_CODEC_EOPENFAILED, nullptr, true,
         PJ_SUCCESS, 103, false, true, true},
        {"220093: fatal, not counted", PJMEDIA_ERRNO_START + 93, nullptr, true, PJ_SUCCESS, 103,
         false, true, true},
        {"no frame: silent", PJMEDIA_CODEC_ENOFRAME, nullptr, true, PJ_SUCCESS, 103, false, false,
         true},
        {"hash mismatch: counted, no key frame asked", PJMEDIA_CODEC_EFRAMEHASH, nullptr, true,
         PJ_SUCCESS, 103, true, false, true},
        {"hash mismatch with the PLI switch: a key frame", PJMEDIA_CODEC_EFRAMEHASH,
         on(&vid_strm_params_t::enable_pli_for_crc_mismatch), true, kAgain, 103, true, false,
         true},
        {"another error: counted", PJMEDIA_CODEC_EFAILED, nullptr, true, PJ_SUCCESS, 103, true,
         false, true},
        {"another error with the decode-error switch: a key frame", PJMEDIA_CODEC_EFAILED,
         on(&vid_strm_params_t::enable_pli_for_dec_err), true, kAgain, 103, true, false, true},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(pjmedia_jbuf_reset(s_->jb), PJ_SUCCESS);
        std::memset(&s_->dc, 0, sizeof(s_->dc));
        std::memset(s_->st.dec.cnt, 0, sizeof(s_->st.dec.cnt));
        std::memset(&s_->info.strm_param, 0, sizeof(s_->info.strm_param));
        std::memset(&s_->param->decoder_param, 0, sizeof(s_->param->decoder_param));
        ASSERT_EQ(vid_stream_dec_init(s_), PJ_SUCCESS);
        s_->dc.ack_ltr_valid = PJ_TRUE;
        s_->dc.ack_ltr_index = 3;
        if (c.setup)
            c.setup(s_);
        (void)events(PJMEDIA_EVENT_VIDEO_DECODE_FATAL_ERROR);
        log_.clear();
        codec_.status = c.status;
        put(frame(100, 3000, 2) + frame(102, 6000, 1) +
            (c.later_key ? frame(103, 9000, 2, true) : frame(103, 9000, 1)));
        std::vector<pj_uint8_t> room(256);
        pjmedia_frame out;
        std::memset(&out, 0, sizeof(out));
        out.buf = room.data();
        out.capacity = room.size();
        EXPECT_EQ(vid_stream_decode_frame(s_, &out), c.result);
        EXPECT_EQ(out.size, 0u);
        if (c.result == PJ_SUCCESS)
            EXPECT_EQ(head_seq(), 102) << "the frame leaves the buffer";
        else
            EXPECT_EQ(head_seq(), c.head);
        EXPECT_EQ(cnt(PJMEDIA_VID_DEC_ERRORS), c.error ? 1u : 0u);
        EXPECT_EQ(log_.contains("decode_frame: error " + std::to_string(c.status)), c.error);
        EXPECT_EQ(events(PJMEDIA_EVENT_VIDEO_DECODE_FATAL_ERROR).size(), c.fatal ? 1u : 0u);
        EXPECT_EQ(s_->dc.ack_ltr_valid != 0, c.ltr_kept);
    }
}

/* Errors in a row are one error period; the counters apart follow their
 * statuses; a decoded frame ends the period. */
TEST_F(VidStreamDecTest, ErrorsInARowAreOnePeriod)
{
    std::vector<pj_uint8_t> room(256);
    pjmedia_frame out;
    const pj_status_t seq[] = {PJMEDIA_CODEC_EFRAMEHASH, PJMEDIA_CODEC_EDECNEEDKEYFRAME,
                               PJ_SUCCESS, PJMEDIA_CODEC_ESWITCHNEEDKEYFRAME};
    pj_uint32_t ts = 3000;
    int seqno = 100;
    for (pj_status_t st : seq) {
        put(frame(seqno, ts, 1));
        codec_.status = st;
        std::memset(&out, 0, sizeof(out));
        out.buf = room.data();
        out.capacity = room.size();
        (void)vid_stream_decode_frame(s_, &out);
        ++seqno;
        ts += kStep;
    }
    EXPECT_EQ(cnt(PJMEDIA_VID_DEC_ERRORS), 3u);
    EXPECT_EQ(cnt(PJMEDIA_VID_DEC_ERROR_PERIODS), 2u);
    EXPECT_EQ(cnt(PJMEDIA_VID_DEC_STATUS_220097), 1u);
    EXPECT_EQ(cnt(PJMEDIA_VID_DEC_STATUS_220095), 1u);
    EXPECT_EQ(cnt(PJMEDIA_VID_DEC_STATUS_220098), 1u);
    EXPECT_EQ(cnt(PJMEDIA_VID_DEC_ERRORS_VP8), 3u) << "VP8";
    EXPECT_EQ(cnt(PJMEDIA_VID_DEC_DECODED_FRAMES), 1u);
}

/* An LTRP frame that fails with the next-key switch: the frame goes and
 * a frame ready behind it is asked for at once. */
TEST_F(VidStreamDecTest, FailedLtrpIsRemovedOnceAndTheNextReadyFrameFollows)
{
    s_->param->common_param.use_next_kf_after_ltrp_err = 1;
    s_->param->common_param.enable_all_ltrp = 1;
    std::vector<Pkt> l = frame(100, 3000, 2);
    for (Pkt &p : l)
        p.ltrp = true;
    put(l + frame(102, 6000, 2) + frame(104, 9000, 1));
    codec_.status = PJMEDIA_CODEC_EFAILEDLTRP;
    codec_.ltr_missing = PJ_TRUE;
    std::vector<pj_uint8_t> room(256);
    pjmedia_frame out;
    std::memset(&out, 0, sizeof(out));
    out.buf = room.data();
    out.capacity = room.size();
    EXPECT_EQ(vid_stream_decode_frame(s_, &out), kAgain);
    EXPECT_EQ(head_seq(), 102) << "only the failed frame left";
    EXPECT_EQ(cnt(PJMEDIA_VID_DEC_LTRP_NO_LTR_VP8), 1u);
    EXPECT_EQ(s_->dc.ts_cnt, 1u) << "looking again adds nothing to the fps ring";

    codec_.status = PJ_SUCCESS;
    codec_.ltr_missing = PJ_FALSE;
    EXPECT_EQ(vid_stream_decode_frame(s_, &out), PJ_SUCCESS);
    EXPECT_EQ(codec_.last_count, 2u);
    EXPECT_EQ(head_seq(), 104);
}

/* ---- get_frame --------------------------------------------------------- */

/* "DEPA" once 5,000 ms pass without a decoded frame, "DERE" (and "PVSC"
 * 0) with the next one. */
TEST_F(VidStreamDecTest, DecodePauseAtFiveSecondsAndResumeOnTheNextFrame)
{
    std::vector<pj_uint8_t> room(256);
    put(frame(100, 3000, 1));
    EXPECT_EQ(pull(room).size, codec_.pic.size());
    EXPECT_EQ(events(PJMEDIA_EVENT_VIDE).size(), 1u);
    clock_.set_ms(4999);
    (void)pull(room);
    EXPECT_TRUE(events(PJMEDIA_EVENT_VIDEO_DECODE_PAUSED).empty());
    clock_.set_ms(5000);
    (void)pull(room);
    clock_.set_ms(6000);
    (void)pull(room);
    const auto paused = events(PJMEDIA_EVENT_VIDEO_DECODE_PAUSED);
    ASSERT_EQ(paused.size(), 1u) << "once";
    pj_uint32_t data = 0;
    std::memcpy(&data, paused[0].data.data(), sizeof(data));
    EXPECT_EQ(data, 2u);
    EXPECT_TRUE(log_.contains("Video decode paused"));
    EXPECT_TRUE(events(PJMEDIA_EVENT_VIDEO_DECODE_RESUMED).empty());

    put(frame(101, 6000, 1));
    EXPECT_EQ(pull(room).size, codec_.pic.size());
    EXPECT_EQ(events(PJMEDIA_EVENT_VIDEO_DECODE_RESUMED).size(), 1u);
    const auto pvsc = events(PJMEDIA_EVENT_PVSC);
    ASSERT_EQ(pvsc.size(), 1u);
    std::memcpy(&data, pvsc[0].data.data(), sizeof(data));
    EXPECT_EQ(data, 0u);

    /* While the peer's video is paused no pause is reported. */
    ASSERT_EQ(pjmedia_vid_stream_set_peer_video_paused(s_, PJ_TRUE), PJ_SUCCESS);
    clock_.set_ms(20000);
    (void)pull(room);
    EXPECT_TRUE(events(PJMEDIA_EVENT_VIDEO_DECODE_PAUSED).empty());
}

/* A picture larger than the port's buffer is dropped, not written past
 * it; the format event the decoder raised still goes out with the port
 * as publisher, so the port grows and the next picture fits. */
TEST_F(VidStreamDecTest, PictureLargerThanThePortBufferIsDroppedAndTheFormatEventGoesOut)
{
    codec_.pic.assign(1000, 0x33);
    {
        /* As the codec-event handler keeps the decoder's "FMCH". */
        pjmedia_format f = s_->param->dec_fmt;
        f.det.vid.size.w = 40;
        f.det.vid.size.h = 16;
        struct
        {
            pjmedia_dir dir;
            pjmedia_format fmt;
        } d = {PJMEDIA_DIR_DECODING, f};
        pjmedia_event_init(&s_->dc.fmt_event, PJMEDIA_EVENT_FMT_CHANGED, nullptr,
                           &codec_.codec);
        std::memcpy(s_->dc.fmt_event.data.buf, &d, sizeof(d));
        s_->dc.has_fmt_event = PJ_TRUE;
    }
    put(frame(100, 3000, 1) + frame(101, 6000, 1));
    std::vector<pj_uint8_t> small(100 + 16, 0);
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    f.buf = small.data();
    f.capacity = 100;
    ASSERT_EQ(vid_stream_get_frame(&s_->dec->port, &f), PJ_SUCCESS);
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(f.type, PJMEDIA_FRAME_TYPE_NONE);
    for (size_t i = 100; i < small.size(); ++i)
        ASSERT_EQ(small[i], 0) << "written past the buffer at " << i;
    EXPECT_TRUE(log_.contains("does not fit"));
    EXPECT_EQ(s_->dc.dropped_too_big, 1u);

    const auto fmch = events(PJMEDIA_EVENT_FMT_CHANGED);
    ASSERT_EQ(fmch.size(), 1u);
    EXPECT_EQ(fmch[0].epub, &s_->dec->port);
    struct
    {
        pjmedia_dir dir;
        pjmedia_format fmt;
    } got;
    std::memcpy(&got, fmch[0].data.data(), sizeof(got));
    EXPECT_EQ(got.dir, PJMEDIA_DIR_DECODING);
    EXPECT_EQ(got.fmt.det.vid.size.w, 40u);
    EXPECT_EQ(s_->dec->port.info.fmt.det.vid.size.w, 40u);
    EXPECT_EQ(s_->param->dec_fmt.det.vid.size.h, 16u);

    std::vector<pj_uint8_t> big(1000);
    const pjmedia_frame g = pull(big);
    EXPECT_EQ(g.size, 1000u);
    EXPECT_EQ(g.timestamp.u32.lo, 6000u);
}

/* The decoded rate, once it changes, goes out as "FMCH" with the port's
 * format at that rate. */
TEST_F(VidStreamDecTest, NewDecodedRateGoesOutAsFormatChange)
{
    std::vector<pj_uint8_t> room(256);
    int seq = 100;
    for (int i = 0; i < 40; ++i) {
        clock_.set_ms(i * 50);
        put(frame(seq++, 1000 + (pj_uint32_t)i * 4500, 1));
        ASSERT_EQ(pull(room).size, codec_.pic.size()) << "frame " << i;
    }
    const auto fmch = events(PJMEDIA_EVENT_FMT_CHANGED);
    ASSERT_FALSE(fmch.empty());
    struct
    {
        pjmedia_dir dir;
        pjmedia_format fmt;
    } got;
    std::memcpy(&got, fmch.back().data.data(), sizeof(got));
    EXPECT_EQ(got.fmt.det.vid.fps.num, 20u);
    EXPECT_EQ(got.fmt.det.vid.fps.denum, 1u);
    EXPECT_EQ(s_->dec->port.info.fmt.det.vid.fps.num, 20u);
    EXPECT_EQ(fmch[0].epub, &s_->dec->port);
}

/* ---- Real VP8 through get_frame --------------------------------------- */

/* An encoder and decoder of the VPX codec: encoded frames go into the
 * jitter buffer as the receive path records them (codec word from
 * get_frame_info, payload offset, key bit, marker) and come out of the
 * decoding port. */
class VidStreamVp8Test : public VidStreamDecTest
{
protected:
    void SetUp() override
    {
        VidStreamDecTest::SetUp();
        const pj_status_t st = managers_.up(pool("fmt"), pool("mgr"), &cp_.factory);
        mgr_v_ = managers_.mgr;
        ASSERT_EQ(st, PJ_SUCCESS);
        enc_ = open(PJMEDIA_DIR_ENCODING);
        dec_ = open(PJMEDIA_DIR_DECODING);
        ASSERT_NE(enc_, nullptr);
        ASSERT_NE(dec_, nullptr);
        s_->codec = dec_;
        s_->rx_frame_cnt = 60;
    }
    void TearDown() override
    {
        for (pjmedia_vid_codec *c : {enc_, dec_}) {
            if (!c)
                continue;
            EXPECT_EQ(pjmedia_vid_codec_close(c), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_v_, c), PJ_SUCCESS);
        }
        managers_.down();
        VidStreamDecTest::TearDown();
    }

    /* The parameter a stream opens with (open writes back what it uses):
     * the call's VP8 setting at 600 kbps on one core, a looser rate control
     * and no LTR size fix or hold list. */
    pjmedia_vid_codec_param param(pjmedia_dir dir)
    {
        pjmedia_vid_codec_param p;
        EXPECT_EQ(ko_test::vp8_codec_param(mgr_v_, dir, kW, kH, 30, &p), PJ_SUCCESS);
        pjmedia_video_format_detail &v = p.enc_fmt.det.vid;
        v.avg_bps = v.max_bps = 600000;
        p.cpu_cores = 1;
        vid_encoder_params_t &e = p.encoder_param;
        e.vpx_min_qp = 4;
        e.vpx_rc_undershoot_pct = 100;
        e.vpx_rc_overshoot_pct = 100;
        e.enable_ltr_size_fix = 0;
        p.decoder_param.ltr_pool_hold_list_max_frames = 0;
        return p;
    }

    pjmedia_vid_codec *open(pjmedia_dir dir)
    {
        const pjmedia_vid_codec_info *info = nullptr;
        if (pjmedia_vid_codec_mgr_get_codec_info(mgr_v_, RTP_PT_VP8, dir, 0, &info) !=
                PJ_SUCCESS ||
            !info)
            return nullptr;
        pjmedia_vid_codec_param p = param(dir);
        pjmedia_vid_codec *c = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_v_, info, &c), PJ_SUCCESS);
        if (!c)
            return nullptr;
        EXPECT_EQ(pjmedia_vid_codec_init(c, pool("codec")), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_vid_codec_open(c, &p), PJ_SUCCESS);
        if (dir == PJMEDIA_DIR_ENCODING) {
            const pjmedia_vid_codec_param m = param(dir);
            EXPECT_EQ(pjmedia_vid_codec_modify(c, &m), PJ_SUCCESS);
        }
        else
            *s_->param = p;
        return c;
    }

    /* Encodes picture t (a key frame when asked) into the buffer from
     * seq_ on, leaving out the packet at index lose. */
    void send(int t, bool key, int lose = -1)
    {
        ko_test::I420 pic = ko_test::moving_pattern(kW, kH, t);
        sources_.push_back(pic);
        const pj_uint32_t ts = 1000 + (pj_uint32_t)t * kStep;
        std::vector<std::vector<pj_uint8_t>> pkts;
        const pj_status_t st = ko_test::vid_encode_payloads(enc_, pic.bytes.data(),
                                                            pic.bytes.size(), ts, key, 1400,
                                                            &pkts);
        ASSERT_EQ(st, PJ_SUCCESS);
        ASSERT_FALSE(pkts.empty());
        for (size_t i = 0; i < pkts.size(); ++i) {
            const int seq = seq_++;
            if ((int)i == lose)
                continue;
            kept_.push_back(pkts[i]);
            pjmedia_vid_frame_info fi;
            std::memset(&fi, 0, sizeof(fi));
            ASSERT_EQ(pjmedia_vid_codec_get_frame_info(dec_, RTP_PT_VP8, kept_.back().data(),
                                                       kept_.back().size(), &fi),
                      PJ_SUCCESS);
            pjmedia_frame rec;
            std::memset(&rec, 0, sizeof(rec));
            rec.type = PJMEDIA_FRAME_TYPE_VIDEO;
            rec.buf = kept_.back().data();
            rec.size = kept_.back().size();
            rec.payload_offset = fi.desc_len;
            rec.timestamp.u64 = ts;
            rec.rtp_seq = (pj_uint16_t)seq;
            rec.bit_info = (i + 1 == pkts.size() ? VID_JB_MARKER : 0) |
                           (fi.key_frame ? VID_PKT_KEY : 0);
            vid_stream_jb_set_codec(&rec, VID_CODEC_TYPE_VP8, &fi);
            ASSERT_EQ(pjmedia_jbuf_put_frame3(s_->jb, seq, &rec, PJ_TRUE), PJ_SUCCESS);
        }
    }

    static const unsigned kW = 320, kH = 240;
    ko_test::VidCodecManagers managers_;
    pjmedia_vid_codec_mgr *mgr_v_ = nullptr;
    pjmedia_vid_codec *enc_ = nullptr;
    pjmedia_vid_codec *dec_ = nullptr;
    int seq_ = 500;
    std::vector<ko_test::I420> sources_;
    std::deque<std::vector<pj_uint8_t>> kept_;  /* the buffer keeps copies; stable anyway */
};

/* Frames come out by timestamp and look like what went in; a frame that
 * lost a packet and the frames after it are skipped to the next key
 * frame, which shows. */
TEST_F(VidStreamVp8Test, FramesDecodeInOrderAndALossSkipsToTheNextKeyFrame)
{
    for (int t = 0; t < 10; ++t)
        send(t, t == 0 || t == 7, t == 3 ? 1 : -1);
    std::vector<pj_uint8_t> room(kW * kH * 3 / 2);
    std::vector<int> shown;
    for (int i = 0; i < 12; ++i) {
        const pjmedia_frame f = pull(room);
        if (!f.size)
            continue;
        const int t = (int)((f.timestamp.u32.lo - 1000) / kStep);
        shown.push_back(t);
        ASSERT_EQ(f.size, sources_[t].bytes.size());
        EXPECT_GE(ko_test::psnr(room.data(), sources_[t].bytes.data(), f.size), 30.0)
            << "frame " << t;
    }
    EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 7, 8, 9}));
    EXPECT_EQ(cnt(PJMEDIA_VID_DEC_KEY_FRAMES), 2u);
    EXPECT_GT(cnt(PJMEDIA_VID_DEC_SKIPPED_PKTS), 0u);
    EXPECT_EQ(cnt(PJMEDIA_VID_DEC_ERRORS), 0u);
}

/* A frame longer than the receive array: its first packets go, the rest
 * is decoded, and the buffer moves past the whole frame. */
TEST_F(VidStreamDecTest, FrameLongerThanTheReceiveArrayIsCutToIt)
{
    s_->rx_frame_cnt = 4;
    put(frame(100, 3000, 6) + frame(106, 6000, 1));
    std::vector<pj_uint8_t> room(256);
    EXPECT_EQ(pull(room).size, codec_.pic.size());
    EXPECT_EQ(codec_.last_count, 4u);
    EXPECT_TRUE(log_.contains("Discarding 2 frames because array is full"));
    EXPECT_EQ(head_seq(), 106);
    EXPECT_EQ(s_->rx.last_processed_seq, 105);
}

/* A frame the receive thread decoded early is handed out first, copied
 * into the port's buffer, and only once. */
TEST_F(VidStreamDecTest, EarlyDecodedFrameIsHandedOutOnce)
{
    std::vector<pj_uint8_t> early(32, 0x77);
    pjmedia_frame &p = s_->rx.pending;
    p.type = PJMEDIA_FRAME_TYPE_VIDEO;
    p.buf = early.data();
    p.size = early.size();
    p.timestamp.u64 = 1234;
    put(frame(100, 3000, 1));
    std::vector<pj_uint8_t> room(256);
    pjmedia_frame f = pull(room);
    EXPECT_EQ(f.size, 32u);
    EXPECT_EQ(f.timestamp.u32.lo, 1234u);
    EXPECT_EQ(room[0], 0x77);
    EXPECT_EQ(codec_.decodes, 0u);
    f = pull(room);
    EXPECT_EQ(f.timestamp.u32.lo, 3000u) << "then the buffer's frame";
    EXPECT_EQ(codec_.decodes, 1u);
}

/* ---- The receive side of the LTR handshake ---------------------------- */

/* With all-LTRP on: a new peer LTR named by the frames goes out once as
 * "ALTR"; an LTR the decoder stored goes out as "LRLI" and is held; LTRP
 * frames without an RPSI mark the peer as using all-LTRP, a plain frame
 * ends it. */
TEST_F(VidStreamDecTest, LtrHandshakeEventsAndAllLtrpDetection)
{
    s_->param->common_param.enable_all_ltrp = 1;
    std::vector<pj_uint8_t> room(256);
    auto with_ltr = [](std::vector<Pkt> f, int idx, bool ltrp) {
        for (Pkt &p : f) {
            p.ltr = idx;
            p.ltrp = ltrp;
        }
        return f;
    };
    put(with_ltr(frame(100, 3000, 1, true), 2, false) + with_ltr(frame(101, 6000, 1), 2, true) +
        with_ltr(frame(102, 9000, 1), 3, true) + frame(103, 12000, 1));
    codec_.marks_ltr = 4;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(pull(room).size, codec_.pic.size());

    const auto altr = events(PJMEDIA_EVENT_ALTR);
    ASSERT_EQ(altr.size(), 2u) << "index 2 once, then 3";
    EXPECT_EQ(altr[0].data[0], 2);
    pj_uint16_t id = 0;
    std::memcpy(&id, altr[0].data.data() + 2, sizeof(id));
    EXPECT_EQ(id, 100u);
    EXPECT_EQ(altr[1].data[0], 3);
    const auto lrli = events(PJMEDIA_EVENT_LRLI);
    ASSERT_EQ(lrli.size(), 4u);
    EXPECT_EQ(lrli[0].data[0], 4);
    EXPECT_EQ(codec_.held, (std::vector<int>{4, 4, 4, 4}));
    EXPECT_TRUE(s_->dc.ack_ltr_valid);
    EXPECT_EQ(s_->dc.ack_ltr_index, 4);

    EXPECT_EQ(cnt(PJMEDIA_VID_DEC_PEER_ALL_LTRP_SWITCHES), 1u);
    EXPECT_EQ(cnt(PJMEDIA_VID_DEC_LTRP_FRAMES), 2u);
    EXPECT_EQ(log_.count("Detected peer started using all-ltrp"), 1u);
    EXPECT_EQ(log_.count("Detected peer stopped using all-ltrp"), 1u);
    EXPECT_FALSE(s_->dc.peer_all_ltrp);
}

} // namespace

/* ---- Repair requests on a real stream ----------------------------------- */

namespace {

/* A decoding stream with its RTCP session on the capture transport; the
 * codec swapped for the scripted one while a case runs. */
class VidStreamDecRepairTest : public ko_test::VideoStreamTest
{
protected:
    pjmedia_vid_stream *decoding()
    {
        pjmedia_vid_stream *s = make_stream(info(PJMEDIA_VID_STREAM_DIR_DECODING));
        if (!s)
            return nullptr;
        pjmedia_rtcp_session *r = rtcp_.make(s, "peer");
        EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, r, nullptr), PJ_SUCCESS);
        EXPECT_EQ(vid_stream_dec_init(s), PJ_SUCCESS);
        return s;
    }
    void put(pjmedia_vid_stream *s, const std::vector<Pkt> &pkts)
    {
        vid_stream_lock dec(s->dec_mutex);
        put_pkts(s->jb, pkts);
    }
};

struct RepairCase
{
    const char *name;
    pj_status_t status;
    std::function<void(pjmedia_vid_stream *, ScriptedCodec &)> setup;
    unsigned pli, rpsi, fir;
};

/* Which request a decoder status turns into: a PLI, an RPSI for the LTR
 * this side holds (a FIR when the decoder no longer has it), or a FIR after
 * a failed LTRP. */
TEST_F(VidStreamDecRepairTest, DecoderStatusesTurnIntoPliRpsiOrFir)
{
    auto ltr_known = [](bool route_open) {
        return [route_open](pjmedia_vid_stream *s, ScriptedCodec &) {
            s->param->common_param.enable_ltr_pool = 1;
            s->param->decoder_param.use_ltrp_for_vpx_failure = route_open;
            s->dc.ack_ltr_valid = PJ_TRUE;
            s->dc.ack_ltr_index = 5;
        };
    };
    const pj_status_t kNeedKey = PJMEDIA_CODEC_EKEYFRAMENEEDED;
    const RepairCase cases[] = {
        {"needs a key frame, no LTR known: PLI", kNeedKey, nullptr, 1, 0, 0},
        {"needs a key frame, the LTR route open: RPSI", kNeedKey, ltr_known(true), 0, 1, 0},
        {"the LTR route closed: PLI", kNeedKey, ltr_known(false), 1, 0, 0},
        {"the decoder lost the LTR: FIR", kNeedKey,
         [&](pjmedia_vid_stream *s, ScriptedCodec &c) {
             ltr_known(true)(s, c);
             c.hold_status = PJ_ENOTFOUND;
         },
         0, 0, 1},
        {"the peer uses all-LTRP: PLI", kNeedKey,
         [&](pjmedia_vid_stream *s, ScriptedCodec &c) {
             ltr_known(true)(s, c);
             s->dc.peer_all_ltrp = PJ_TRUE;
         },
         1, 0, 0},
        {"a hash mismatch: nothing asked", PJMEDIA_CODEC_EFRAMEHASH, nullptr, 0, 0, 0},
        {"an LTRP that failed: FIR", PJMEDIA_CODEC_EFAILEDLTRP, nullptr, 0, 0, 1},
        {"an LTRP that failed, next key frame wanted but none ready: FIR",
         PJMEDIA_CODEC_EFAILEDLTRP,
         [](pjmedia_vid_stream *s, ScriptedCodec &) {
             s->param->common_param.use_next_kf_after_ltrp_err = 1;
         },
         0, 0, 1},
        {"no frame: nothing asked", PJMEDIA_CODEC_ENOFRAME, nullptr, 0, 0, 0},
    };
    for (const RepairCase &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_vid_stream *s = decoding();
        ASSERT_NE(s, nullptr);
        ScriptedCodec codec;
        codec.status = c.status;
        pjmedia_vid_codec *real = s->codec;
        s->codec = &codec.codec;
        if (c.setup)
            c.setup(s, codec);
        put(s, frame(100, 3000, 2) + frame(102, 6000, 2, false, {102}));
        std::vector<pj_uint8_t> room(256);
        pjmedia_frame out;
        std::memset(&out, 0, sizeof(out));
        out.buf = room.data();
        out.capacity = room.size();
        {
            vid_stream_lock dec(s->dec_mutex);
            EXPECT_EQ(vid_stream_decode_frame(s, &out), PJ_SUCCESS);
        }
        EXPECT_EQ(s->rc.pli_sent, c.pli);
        EXPECT_EQ(s->rc.rpsi_sent, c.rpsi);
        EXPECT_EQ(s->rc.fir_sent, c.fir);
        if (c.rpsi) {
            EXPECT_EQ(codec.held, (std::vector<int>{5}));
            EXPECT_TRUE(s->dc.waiting_ltrp_after_rpsi);
        }
        s->codec = real;
        destroy_stream(s);
    }
}

/* A codec's "IFRM" with no complete key frame in the buffer asks for one
 * by PLI; with a key frame waiting, nothing is asked. */
TEST_F(VidStreamDecRepairTest, KeyFrameMissingAsksForAKeyFrameUnlessOneWaits)
{
    for (bool key_waits : {false, true}) {
        SCOPED_TRACE(key_waits ? "a key frame waits" : "none");
        pjmedia_vid_stream *s = decoding();
        ASSERT_NE(s, nullptr);
        s->dec->paused = 0;
        ScriptedCodec codec;
        pjmedia_vid_codec *real = s->codec;
        s->codec = &codec.codec;
        put(s, frame(100, 3000, 2, false, {100}) + frame(102, 6000, 2, key_waits));
        s->dc.has_kf_missing = PJ_TRUE;
        ko_test::LogCapture log;
        std::vector<pj_uint8_t> room(256);
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.buf = room.data();
        f.capacity = room.size();
        ASSERT_EQ(vid_stream_get_frame(&s->dec->port, &f), PJ_SUCCESS);
        EXPECT_FALSE(s->dc.has_kf_missing);
        EXPECT_EQ(s->rc.pli_sent, key_waits ? 0u : 1u);
        EXPECT_EQ(log.contains("Handling PJMEDIA_EVENT_KEYFRAME_MISSING"), !key_waits);
        s->codec = real;
        destroy_stream(s);
    }
}

} // namespace
