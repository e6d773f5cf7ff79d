/* A media endpoint with Opus, a splitter over a member that records
 * what goes down and lets a test deliver packets, and the info of a
 * 16 kHz Opus stream: what the audio stream tests stand on. */
#ifndef STREAM_FIXTURE_H
#define STREAM_FIXTURE_H

#include "ko_test.h"

#include <pjmedia-codec/ko_opus.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/errno.h>
#include <pjmedia/stream/stream_record.h>
#include <pjmedia/transport/transport_splitter.h>

#include <pj/errno.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace stream_test {

/* What sits below the splitter: it keeps the splitter's receive callback
 * so a test can deliver packets, and refuses nothing. */
struct Member
{
    pjmedia_transport base;
    pjmedia_transport_op ops;
    void *user = nullptr;
    pjmedia_transport_rtp_cb *rtp_cb = nullptr;
    std::mutex mx;
    std::vector<std::vector<pj_uint8_t>> rtcp_sent;

    static Member *of(pjmedia_transport *tp) { return reinterpret_cast<Member *>(tp); }
    static pj_status_t attach(pjmedia_transport *tp, void *user, pjmedia_transport_rtp_cb *rtp,
                              pjmedia_transport_rtcp_cb *, void *, int, pj_uint32_t)
    {
        of(tp)->user = user;
        of(tp)->rtp_cb = rtp;
        return PJ_SUCCESS;
    }
    static pj_status_t detach(pjmedia_transport *, void *) { return PJ_SUCCESS; }
    static pj_status_t send_rtcp(pjmedia_transport *tp, const void *pkt, pj_size_t size)
    {
        Member *m = of(tp);
        std::lock_guard<std::mutex> g(m->mx);
        const pj_uint8_t *b = static_cast<const pj_uint8_t *>(pkt);
        m->rtcp_sent.emplace_back(b, b + size);
        return PJ_SUCCESS;
    }
    std::vector<std::vector<pj_uint8_t>> rtcp_copy()
    {
        std::lock_guard<std::mutex> g(mx);
        return rtcp_sent;
    }
    static pj_status_t destroy(pjmedia_transport *) { return PJ_SUCCESS; }

    Member()
    {
        std::memset(&base, 0, sizeof(base));
        std::memset(&ops, 0, sizeof(ops));
        ops.attach = &attach;
        ops.detach = &detach;
        ops.destroy = &destroy;
        ops.send_rtcp = &send_rtcp;
        base.op = &ops;
        std::strcpy(base.name, "stream member");
    }
    /* An RTP packet of pt from ssrc. */
    void deliver(int pt, pj_uint32_t ssrc)
    {
        pj_uint8_t p[40] = {0x80, (pj_uint8_t)pt, 0, 1, 0, 0, 0, 160};
        p[8] = (pj_uint8_t)(ssrc >> 24);
        p[9] = (pj_uint8_t)(ssrc >> 16);
        p[10] = (pj_uint8_t)(ssrc >> 8);
        p[11] = (pj_uint8_t)ssrc;
        if (rtp_cb)
            rtp_cb(user, p, sizeof(p));
    }
};

const pj_uint32_t kMediaSsrc = 0x11111111, kFecSsrc = 0x22222222, kOobSsrc = 0x33333333;

class StreamFixture : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_endpt_create(&cp_.factory, nullptr, 0, &endpt_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
        voip_transport_splitter_params_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        ASSERT_EQ(pjmedia_transport_splitter_create(endpt_, "aud splitter", &member_.base, 0,
                                                    nullptr, &cfg, &sp_),
                  PJ_SUCCESS);
        /* The splitter takes the member's packets from its first stream
         * on; a probe makes it listen before any stream exists. */
        static int probe;
        pj_int32_t token = 0;
        ASSERT_EQ(transport_splitter_attach(sp_, &probe, &probe_rtp, nullptr, nullptr, 99, 0,
                                            &token),
                  PJ_SUCCESS);
        ASSERT_EQ(transport_splitter_detach(sp_, &probe, 99, token), PJ_SUCCESS);
        ASSERT_NE(member_.rtp_cb, nullptr);
    }
    static void probe_rtp(void *, void *, pj_ssize_t, int, pj_uint32_t) {}
    void TearDown() override
    {
        if (sp_) {
            EXPECT_EQ(sp_->op->destroy(sp_), PJ_SUCCESS);
        }
        EXPECT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_endpt_destroy(endpt_), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    /* A 16 kHz Opus stream of dir with the payload types and SSRCs both
     * directions use here. */
    pjmedia_stream_info info(unsigned dir)
    {
        pjmedia_stream_info si;
        pjmedia_stream_info_default(&si);
        std::snprintf(si.name, sizeof(si.name), "user:alice@example.org");
        si.dir = dir;
        si.fmt.type = PJMEDIA_TYPE_AUDIO;
        si.fmt.pt = 120;
        si.fmt.encoding_name = pj_str(const_cast<char *>("opus"));
        si.fmt.clock_rate = 16000;
        si.fmt.channel_cnt = 1;
        pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt_);
        EXPECT_EQ(pjmedia_codec_mgr_get_default_param(mgr, &si.fmt, &si.param), PJ_SUCCESS);
        for (pjmedia_stream_rtp_ids *ids : {&si.tx, &si.rx}) {
            ids->pt[PJMEDIA_STREAM_RTP_MEDIA] = 120;
            ids->pt[PJMEDIA_STREAM_RTP_FEC] = PJMEDIA_STREAM_PT_FEC;
            ids->pt[PJMEDIA_STREAM_RTP_OOB_NACK] = 120;
            ids->ssrc[PJMEDIA_STREAM_RTP_MEDIA] = kMediaSsrc;
            ids->ssrc[PJMEDIA_STREAM_RTP_FEC] = kFecSsrc;
            ids->ssrc[PJMEDIA_STREAM_RTP_OOB_NACK] = kOobSsrc;
        }
        si.rtp_clock_khz = 16;
        return si;
    }

    pj_uint32_t misses()
    {
        pj_uint32_t n = 0;
        EXPECT_EQ(transport_splitter_get_miss_count(sp_, &n), PJ_SUCCESS);
        return n;
    }
    /* Whether a packet of pt from ssrc reached a stream. */
    bool delivered(int pt, pj_uint32_t ssrc)
    {
        const pj_uint32_t before = misses();
        member_.deliver(pt, ssrc);
        return misses() == before;
    }

    pjmedia_endpt *endpt_ = nullptr;
    Member member_;
    pjmedia_transport *sp_ = nullptr;
};

} // namespace stream_test

#endif
