/* What the video stream's RTCP and repair tests stand on: a stream record
 * made by hand (the fields those files read, nothing of creation), its
 * RTCP sessions on a fixed meter and wall clock with fixed SSRCs, a
 * transport that keeps every RTCP packet, and a codec whose LTR hold the
 * test decides. */
#ifndef VID_STREAM_RTCP_FIXTURE_H
#define VID_STREAM_RTCP_FIXTURE_H

#include "ko_test.h"
#include "ko_test_vid_stream.h"

#include "vid_stream_int.h"

#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/meter_clock.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace vid_rtcp_test {

const pj_uint32_t kTxSsrc = 0x0A0B0C0D, kFecSsrc = 0x0E0F1011, kPeerSsrc = 0x01020304;
const char kCname[] = "0a1b2@kf3c4d5e.kom";
const char kPeer[] = "user:peer@example.org";

inline std::atomic<pj_uint64_t> &ticks()
{
    static std::atomic<pj_uint64_t> t{0};
    return t;
}
inline void fake_meter_clock(pj_timestamp *now) { now->u64 = ticks().load(); }
inline pj_uint64_t ticks_of_ms(pj_uint64_t ms)
{
    pj_timestamp f;
    pj_get_timestamp_freq(&f);
    return ms * f.u64 / 1000;
}
inline void fake_wall(pj_time_val *now)
{
    now->sec = 1700000000;
    now->msec = 0;
}
inline void jb_clock(void *, pj_timestamp *now) { now->u64 = ticks().load(); }

/* Keeps every RTCP packet; fail makes send_rtcp refuse. */
struct CaptureTransport
{
    pjmedia_transport base;
    pjmedia_transport_op ops;
    std::vector<std::vector<pj_uint8_t>> rtcp;
    pj_status_t fail = PJ_SUCCESS;
    /* Every send is checked to come under this mutex. */
    ko_mutex_t *must_hold = nullptr;
    unsigned unlocked_sends = 0;

    static CaptureTransport *of(pjmedia_transport *tp)
    {
        return reinterpret_cast<CaptureTransport *>(tp);
    }
    static pj_status_t send_rtcp(pjmedia_transport *tp, const void *pkt, pj_size_t size)
    {
        CaptureTransport *c = of(tp);
        if (c->must_hold && !ko_mutex_assert_locked(&c->must_hold, 1))
            ++c->unlocked_sends;
        if (c->fail != PJ_SUCCESS)
            return c->fail;
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
        c->rtcp.emplace_back(p, p + size);
        return PJ_SUCCESS;
    }
    CaptureTransport()
    {
        std::memset(&base, 0, sizeof(base));
        std::memset(&ops, 0, sizeof(ops));
        ops.send_rtcp = &send_rtcp;
        base.op = &ops;
    }
};

/* A codec whose only operation is the LTR hold. */
struct HoldCodec
{
    pjmedia_vid_codec codec;
    pjmedia_vid_codec_op ops;
    pj_status_t result = PJ_SUCCESS;
    pj_uint16_t rtp_id = 0x1234;
    unsigned holds = 0;

    static pj_status_t hold(pjmedia_vid_codec *c, pj_uint8_t, pj_uint16_t *id)
    {
        HoldCodec *h = reinterpret_cast<HoldCodec *>(c);
        ++h->holds;
        if (h->result == PJ_SUCCESS)
            *id = h->rtp_id;
        return h->result;
    }
    HoldCodec()
    {
        std::memset(&codec, 0, sizeof(codec));
        std::memset(&ops, 0, sizeof(ops));
        ops.hold_ltr = &hold;
        codec.op = &ops;
    }
};

/* One RTCP session with its own send state. */
struct Session
{
    pjmedia_rtcp_tx_state tx;
    pjmedia_rtcp_session sess;
};

/* Public: the tests' case tables call into it from lambdas. */
class Fixture : public ko_test::EngineTest
{
public:
    void SetUp() override
    {
        EngineTest::SetUp();
        ticks() = ticks_of_ms(1000000);
        ASSERT_EQ(meter_clock_set(&fake_meter_clock), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_rtcp_set_wall_clock(&fake_wall), PJ_SUCCESS);
        /* Checked (at the last level, under which nothing is taken), so
         * the transport can tell it is held; one level has one mutex, so
         * the test's streams share it. */
        ASSERT_EQ(ko_mutex_create_recursive(pool(), "vid-rtcp-state", 8, &rtcp_mutex_),
                  PJ_SUCCESS);
        tp_.must_hold = rtcp_mutex_;
    }
    void TearDown() override
    {
        for (pjmedia_vid_stream *s : streams_)
            s->~pjmedia_vid_stream();
        streams_.clear();
        if (rtcp_mutex_) {
            EXPECT_EQ(ko_mutex_destroy(rtcp_mutex_), PJ_SUCCESS);
        }
        (void)pjmedia_rtcp_set_wall_clock(nullptr);
        (void)meter_clock_set(nullptr);
        EngineTest::TearDown();
    }
    void advance_ms(pj_uint64_t ms) { ticks() += ticks_of_ms(ms); }

    /* A stream of dir with the default feedback settings, without RTCP
     * sessions. */
    pjmedia_vid_stream *make(unsigned dir)
    {
        void *mem = pj_pool_zalloc(pool(), sizeof(pjmedia_vid_stream));
        if (!mem)
            return nullptr;
        pjmedia_vid_stream *s = new (mem) pjmedia_vid_stream();
        streams_.push_back(s);
        std::snprintf(s->name, sizeof(s->name), "vid_str_0_test");
        std::snprintf(s->cname, sizeof(s->cname), "%s", kCname);
        std::snprintf(s->info.peer, sizeof(s->info.peer), "%s", kPeer);
        s->info.dir = dir;
        s->info.tx_ssrc = kTxSsrc;
        s->info.rx_pt = 100;
        s->info.tx_pt = 100;
        s->info.rtcp_fb.pli_enabled = PJ_TRUE;
        s->info.rtcp_fb.nack_enabled = PJ_TRUE;
        s->nack_enabled = PJ_TRUE;
        s->info.strm_param.pli_key_frame_pct = 50;
        s->keyframe_throttle_ms = 400;
        s->fir_throttle_ms = VID_STREAM_FIR_THROTTLE_MS;
        s->param = &param_;
        s->info.codec_param = &param_;
        s->codec = &codec_.codec;
        s->tp = &tp_.base;
        s->rtcp_buf = static_cast<pj_uint8_t *>(pj_pool_zalloc(pool(), VID_STREAM_RTCP_BUF));
        s->rtcp_mutex = rtcp_mutex_;
        return s;
    }

    /* A fresh session (named name) associated as the stream's next one. */
    pjmedia_rtcp_session *add_session(pjmedia_vid_stream *s, const char *name = "rtcp0")
    {
        sessions_.emplace_back(new Session());
        Session &k = *sessions_.back();
        std::memset(&k, 0, sizeof(k));
        pjmedia_rtcp_session_setting set;
        pjmedia_rtcp_session_setting_default(&set);
        set.name = name;
        std::snprintf(set.cname, sizeof(set.cname), "%s", kPeer);
        set.clock_rate = 90000;
        set.samples_per_frame = 1;
        set.ssrc = kTxSsrc;
        set.fec_ssrc = kFecSsrc;
        set.is_video = 1;
        set.opt.cur_rx_bitrate_calc_win_sz = 1000;
        k.sess.tx = &k.tx;
        EXPECT_EQ(pjmedia_rtcp_init2(&k.sess, &set), PJ_SUCCESS);
        k.sess.peer_ssrc = kPeerSsrc;
        s->rtcp[s->rtcp_cnt++] = &k.sess;
        return &k.sess;
    }

    /* A video jitter buffer on the fake clock. */
    pjmedia_jbuf *make_jb()
    {
        pjmedia_jbuf *jb = nullptr;
        EXPECT_EQ(pjmedia_jbuf_create(pool(), "vjb", 1480, 33, 90000, 300, 100.0f, 0, 0, 0, 0,
                                      0, 0, PJ_TRUE, PJ_FALSE, PJ_FALSE, &jb),
                  PJ_SUCCESS);
        if (jb) {
            pj_timestamp f;
            pj_get_timestamp_freq(&f);
            EXPECT_EQ(pjmedia_jbuf_set_clock(jb, &jb_clock, nullptr, f.u64), PJ_SUCCESS);
        }
        return jb;
    }
    /* One 100-byte packet of seq into jb. */
    void put(pjmedia_jbuf *jb, int seq)
    {
        pj_uint8_t payload[100] = {};
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.type = PJMEDIA_FRAME_TYPE_VIDEO;
        f.buf = payload;
        f.size = sizeof(payload);
        f.timestamp.u64 = (pj_uint64_t)seq * 3000u;
        EXPECT_EQ(pjmedia_jbuf_put_frame3(jb, seq, &f, PJ_FALSE), PJ_SUCCESS);
    }

    ko_mutex_t *rtcp_mutex_ = nullptr;
    CaptureTransport tp_;
    HoldCodec codec_;
    pjmedia_vid_codec_param param_{};
    std::vector<pjmedia_vid_stream *> streams_;
    std::vector<std::unique_ptr<Session>> sessions_;
};

} // namespace vid_rtcp_test

#endif
