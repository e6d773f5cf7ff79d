/* A video stream record made by hand for the control and statistics
 * tests: both channels (paused by the API, as creation leaves them), a
 * VP8 640x360 30 fps 500 kbps encoder parameter, a codec that counts its
 * key-frame requests, the meter clock set by hand, and the events the
 * record posts. No mutexes: the tests run on one thread. */
#ifndef VID_STREAM_RECORD_H
#define VID_STREAM_RECORD_H

#include "ko_test.h"
#include "ko_test_vid_stream.h"
#include "meter_times.h"
#include "vid_stream_int.h"

#include <pjmedia/event.h>
#include <pjmedia/format.h>

#include <pj/string.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace vid_record {

struct Seen
{
    pjmedia_event_type type;
    std::string name;
    pj_uint32_t value;              /* the first 32 bits of the data */
    const void *epub;
};

class VidRecordTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        pj_log_set_level(4);
        clock_.set_ms(0);
        pj_pool_t *p = pool("vid");
        s_ = new (pj_pool_calloc(p, 1, sizeof(pjmedia_vid_stream))) pjmedia_vid_stream();
        pj_ansi_strncpy(s_->name, "vid_str_0_test", sizeof(s_->name) - 1);
        pj_ansi_strncpy(s_->info.peer, "peer-1@example", sizeof(s_->info.peer) - 1);
        s_->info.dir = PJMEDIA_VID_STREAM_DIR_ENCODING | PJMEDIA_VID_STREAM_DIR_DECODING;
        s_->info.tx_pt = 100;
        pj_bzero(&param_, sizeof(param_));
        set_format(PJMEDIA_FORMAT_VP8, 640, 360, 500000, 30);
        param_.dec_fmt = param_.enc_fmt;
        s_->param = &param_;
        for (unsigned d : {PJMEDIA_VID_STREAM_DIR_ENCODING, PJMEDIA_VID_STREAM_DIR_DECODING}) {
            pjmedia_vid_channel *ch =
                new (pj_pool_calloc(p, 1, sizeof(pjmedia_vid_channel))) pjmedia_vid_channel();
            ch->stream = s_;
            ch->dir = d;
            ch->paused = VID_STREAM_PAUSE_API;
            (d == PJMEDIA_VID_STREAM_DIR_ENCODING ? s_->enc : s_->dec) = ch;
        }
        op_.request_keyframe = &request_keyframe;
        codec_.op = &op_;
        codec_.codec_data = this;
        s_->codec = &codec_;
        ASSERT_EQ(vid_stream_stat_init(s_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_mgr_create(pool("events"), 0, &mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_subscribe(mgr_, &on_event, this, nullptr), PJ_SUCCESS);
        log_.clear();
    }
    void TearDown() override
    {
        if (mgr_)
            EXPECT_EQ(pjmedia_event_mgr_destroy(mgr_), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    void set_format(pj_uint32_t id, unsigned w, unsigned h, pj_uint32_t bps, unsigned fps)
    {
        pjmedia_format &f = param_.enc_fmt;
        f.id = id;
        f.det.vid.size.w = w;
        f.det.vid.size.h = h;
        f.det.vid.avg_bps = bps;
        f.det.vid.fps.num = (int)fps;
        f.det.vid.fps.denum = 1;
    }

    /* Strategy parameters go through the stream's setter, as the rate
     * control sets them. */
    void set_strm(const std::function<void(vid_strm_params_t &)> &edit)
    {
        vid_strm_params_t p = s_->info.strm_param;
        edit(p);
        ASSERT_EQ(pjmedia_vid_stream_set_vid_rc_params(s_, &p), PJ_SUCCESS);
        ASSERT_EQ(vid_stream_stat_init(s_), PJ_SUCCESS);
    }

    static pj_status_t request_keyframe(pjmedia_vid_codec *codec, unsigned reason)
    {
        VidRecordTest *t = static_cast<VidRecordTest *>(codec->codec_data);
        t->kf_reasons_.push_back(reason);
        return t->kf_status_;
    }

    static pj_status_t on_event(pjmedia_event *ev, void *user)
    {
        VidRecordTest *t = static_cast<VidRecordTest *>(user);
        pj_uint32_t v = 0;
        std::memcpy(&v, ev->data.buf, sizeof(v));
        std::lock_guard<std::mutex> g(t->ev_mx_);
        t->events_.push_back({ev->type, ev->name, v, ev->epub});
        t->ev_cv_.notify_all();
        return PJ_SUCCESS;
    }
    /* Events of type posted so far: a marker posted last arrives after
     * every one posted before it. */
    std::vector<Seen> events(pjmedia_event_type type)
    {
        return ko_test::vid_take_events(mgr_, ev_mx_, ev_cv_, events_, type);
    }

    meter_times::ManualClock clock_;
    pjmedia_vid_stream *s_ = nullptr;
    pjmedia_vid_codec_param param_;
    pjmedia_vid_codec_op op_ = {};
    pjmedia_vid_codec codec_ = {};
    std::vector<unsigned> kf_reasons_;
    pj_status_t kf_status_ = PJ_SUCCESS;
    pjmedia_event_mgr *mgr_ = nullptr;
    std::mutex ev_mx_;
    std::condition_variable ev_cv_;
    std::vector<Seen> events_;
};

} // namespace vid_record

#endif
