/* Real VP8 video streams for the tests of the call's statistics readers:
 * the format, codec and (when none runs) event managers with the VPX
 * codec, an endpoint, and streams made from the VP8 info, each on a
 * splitter over a capture transport of its own and with an RTCP session of
 * its own, started.
 * The numbers the readers show come in through the stream's RTCP session
 * (packets sent and received) and the clock the test drives. */
#ifndef KO_CALL_VID_STREAMS_H
#define KO_CALL_VID_STREAMS_H

#include "ko_call_session_feed.h"
#include "ko_test_video.h"
#include "ko_test_vid_stream.h"

#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/vid_stream.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace ko_call_test {

class CallVideo
{
public:
    /* pf: the test's caching factory; pool: for the managers. */
    void up(pj_pool_factory *pf, pj_pool_t *pool)
    {
        prev_fmt_ = pjmedia_video_format_mgr_instance();
        pjmedia_video_format_mgr_set_instance(nullptr);
        ASSERT_EQ(pjmedia_video_format_mgr_create(pool, 32, 0, &fmt_mgr_), PJ_SUCCESS);
        if (!pjmedia_event_mgr_instance())
            ASSERT_EQ(pjmedia_event_mgr_create(pool, 0, &evt_mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_vid_codec_mgr_create(pool, &mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_vpx_init(mgr_, pf), PJ_SUCCESS);
        vpx_ = true;
        ASSERT_EQ(pjmedia_endpt_create(pf, nullptr, 0, &endpt_), PJ_SUCCESS);
    }
    void down()
    {
        for (pjmedia_vid_stream *s : streams_)
            EXPECT_EQ(pjmedia_vid_stream_destroy(s), PJ_SUCCESS);
        streams_.clear();
        for (auto &c : chains_)
            c->destroy();
        chains_.clear();
        if (endpt_)
            EXPECT_EQ(pjmedia_endpt_destroy(endpt_), PJ_SUCCESS);
        endpt_ = nullptr;
        if (vpx_)
            EXPECT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);
        vpx_ = false;
        if (mgr_)
            pjmedia_vid_codec_mgr_destroy(mgr_);
        mgr_ = nullptr;
        if (evt_mgr_)
            pjmedia_event_mgr_destroy(evt_mgr_);
        evt_mgr_ = nullptr;
        if (fmt_mgr_) {
            pjmedia_video_format_mgr_destroy(fmt_mgr_);
            pjmedia_video_format_mgr_set_instance(prev_fmt_);
        }
        fmt_mgr_ = nullptr;
    }

    /* A started VP8 stream of dir (1 encoding, 2 decoding) with its own
     * RTCP session, or without one (its statistics then cannot be read). */
    pjmedia_vid_stream *make(unsigned dir, bool with_rtcp = true,
                             const std::function<void(pjmedia_vid_codec_param &)> &edit = {})
    {
        params_.emplace_back(new pjmedia_vid_codec_param());
        pjmedia_vid_stream_info si;
        EXPECT_EQ(ko_test::vp8_stream_info(mgr_, dir, params_.back().get(), &si), PJ_SUCCESS);
        if (edit)
            edit(*params_.back());
        /* A chain each: the streams all use the same payload types. */
        chains_.emplace_back(new ko_test::VidChain());
        EXPECT_EQ(chains_.back()->create(endpt_), PJ_SUCCESS);
        pjmedia_vid_stream *s = nullptr;
        EXPECT_EQ(pjmedia_vid_stream_create(endpt_, nullptr, &si, chains_.back()->splitter,
                                            nullptr, &s),
                  PJ_SUCCESS);
        if (!s)
            return nullptr;
        streams_.push_back(s);
        if (with_rtcp) {
            pjmedia_rtcp_session *r = rtcp_.make_apart(s, "peer@example.org");
            /* As the registrar hands a session out: its statistics start now. */
            EXPECT_EQ(pjmedia_rtcp_reset_session_stat(r, PJMEDIA_RTCP_RESET_RX_BLOCK), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, r, nullptr), PJ_SUCCESS);
            sessions_.push_back({s, r});
        }
        EXPECT_EQ(pjmedia_vid_stream_start(s), PJ_SUCCESS);
        return s;
    }
    pjmedia_rtcp_session *session(const pjmedia_vid_stream *s) const
    {
        for (const auto &p : sessions_)
            if (p.first == s)
                return p.second;
        return nullptr;
    }
    /* The capture transport under s's chain. */
    ko_test::VidCapture *capture(const pjmedia_vid_stream *s)
    {
        for (size_t i = 0; i < streams_.size(); ++i)
            if (streams_[i] == s)
                return &chains_[i]->capture;
        return nullptr;
    }
    /* n frames of a moving picture through s's encoding port, a frame
     * time of the followed test clock apart. */
    void encode(pjmedia_vid_stream *s, int n)
    {
        pjmedia_port *port = nullptr;
        ASSERT_EQ(pjmedia_vid_stream_get_port(s, PJMEDIA_VID_STREAM_DIR_ENCODING, &port),
                  PJ_SUCCESS);
        for (int t = 0; t < n; ++t) {
            ko_test::I420 pic =
                ko_test::moving_pattern(ko_test::kVidWidth, ko_test::kVidHeight, t);
            pjmedia_frame f;
            std::memset(&f, 0, sizeof(f));
            f.type = PJMEDIA_FRAME_TYPE_VIDEO;
            f.buf = pic.bytes.data();
            f.size = pic.bytes.size();
            f.psnr = NAN;
            f.timestamp.u64 = (pj_uint64_t)t * 33;
            ASSERT_EQ(port->put_frame(port, &f), PJ_SUCCESS) << "frame " << t;
            ko_call_test::feed_advance(33);
        }
    }
    /* pkts media packets of bytes each went out. */
    void sent(const pjmedia_vid_stream *s, unsigned pkts, unsigned bytes)
    {
        pjmedia_rtcp_session *r = session(s);
        ASSERT_NE(r, nullptr);
        for (unsigned i = 0; i < pkts; ++i)
            ASSERT_EQ(pjmedia_rtcp_tx_rtp(r, nullptr, 3000 * i, bytes), PJ_SUCCESS);
    }
    /* pkts media packets of bytes each came in, in sequence from seq. */
    void received(const pjmedia_vid_stream *s, unsigned pkts, unsigned bytes, pj_uint16_t seq = 1)
    {
        pjmedia_rtcp_session *r = session(s);
        ASSERT_NE(r, nullptr);
        for (unsigned i = 0; i < pkts; ++i)
            ASSERT_EQ(pjmedia_rtcp_rx_rtp2(r, (pj_uint16_t)(seq + i), 3000 * (seq + i), bytes,
                                           PJ_FALSE, PJ_FALSE, PJ_FALSE, PJ_TRUE),
                      PJ_SUCCESS);
    }

private:
    pjmedia_video_format_mgr *prev_fmt_ = nullptr;
    pjmedia_video_format_mgr *fmt_mgr_ = nullptr;
    pjmedia_event_mgr *evt_mgr_ = nullptr;
    pjmedia_vid_codec_mgr *mgr_ = nullptr;
    bool vpx_ = false;
    pjmedia_endpt *endpt_ = nullptr;
    std::vector<std::unique_ptr<ko_test::VidChain>> chains_;
    ko_test::VidRtcpSessions rtcp_;
    std::vector<pjmedia_vid_stream *> streams_;
    std::vector<std::pair<const pjmedia_vid_stream *, pjmedia_rtcp_session *>> sessions_;
    std::vector<std::unique_ptr<pjmedia_vid_codec_param>> params_;
};

} // namespace ko_call_test

#endif
