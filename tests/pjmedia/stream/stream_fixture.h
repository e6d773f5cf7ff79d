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
#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/rtcp/rtcp.h>

#include "ko_pcm_codec.h"
#include "stream_sessions.h"

#include <pj/errno.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace stream_test {

/* An RTP packet of pt, seq and ts from ssrc around payload. */
inline std::vector<pj_uint8_t> rtp(int pt, pj_uint16_t seq, pj_uint32_t ts,
                                   const std::vector<pj_uint8_t> &payload,
                                   pj_uint32_t ssrc = kMediaSsrc)
{
    return ko_test::rtp_packet(pt, seq, ts, payload, ssrc);
}

/* What sits below the splitter: it keeps the splitter's receive callback
 * so a test can deliver packets, and refuses nothing. */
struct Member : ko_test::StubTransport
{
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
    Member()
    {
        ops.attach = &attach;
        ops.send_rtcp = &send_rtcp;
        std::strcpy(base.name, "stream member");
    }
    /* A 40-byte RTP packet of pt from ssrc. */
    void deliver(int pt, pj_uint32_t ssrc)
    {
        std::vector<pj_uint8_t> p = rtp(pt, 1, 160, std::vector<pj_uint8_t>(28, 0), ssrc);
        if (rtp_cb)
            rtp_cb(user, p.data(), (pj_ssize_t)p.size());
    }
};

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
        destroy_streams();
        for (pjmedia_transport *sp : splitters_) {
            EXPECT_EQ(sp->op->destroy(sp), PJ_SUCCESS);
        }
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
        EXPECT_EQ(ko_test::opus_stream_info(endpt_, dir, "user:alice@example.org", &si),
                  PJ_SUCCESS);
        return si;
    }

    /* The info of an 8 kHz PCM stream of dir (20 ms frames of 320 bytes);
     * the fixture registers the PCM codec. */
    pjmedia_stream_info pcm_info(unsigned dir)
    {
        pjmedia_stream_info si = info(dir);
        si.fmt = ko_pcm_codec_info(8000);
        pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt_);
        EXPECT_EQ(pjmedia_codec_mgr_get_default_param(mgr, &si.fmt, &si.param), PJ_SUCCESS);
        si.rtp_clock_khz = 8;
        return si;
    }

    /* A stream on sp_ (or tp), destroyed at tear-down; NULL on failure. */
    pjmedia_stream *create(const pjmedia_stream_info &si, pjmedia_transport *tp = nullptr)
    {
        pjmedia_stream *s = nullptr;
        EXPECT_EQ(pjmedia_stream_create(endpt_, pool(), &si, tp ? tp : sp_, nullptr, &s),
                  PJ_SUCCESS);
        if (s)
            streams_.push_back(s);
        return s;
    }
    /* For a fixture that must see them go before what they report to. */
    void destroy_streams()
    {
        for (pjmedia_stream *s : streams_) {
            EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
        }
        streams_.clear();
    }

    /* Another splitter, over m, destroyed at tear-down after the streams. */
    pjmedia_transport *splitter_over(Member &m, const char *name)
    {
        voip_transport_splitter_params_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        pjmedia_transport *sp = nullptr;
        EXPECT_EQ(pjmedia_transport_splitter_create(endpt_, name, &m.base, 0, nullptr, &cfg, &sp),
                  PJ_SUCCESS);
        if (sp)
            splitters_.push_back(sp);
        return sp;
    }
    /* The streams' splitter goes down to m instead. */
    void split_over(Member &m, const char *name)
    {
        if (sp_) {
            EXPECT_EQ(sp_->op->destroy(sp_), PJ_SUCCESS);
        }
        sp_ = nullptr;
        voip_transport_splitter_params_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        ASSERT_EQ(pjmedia_transport_splitter_create(endpt_, name, &m.base, 0, nullptr, &cfg, &sp_),
                  PJ_SUCCESS);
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
    std::vector<pjmedia_transport *> splitters_;
    std::vector<pjmedia_stream *> streams_;
};

/* ---- The send path's stand: a member that records what goes down ---- */

/* One RTP packet as the member saw it. */
struct SentRtp
{
    std::vector<pj_uint8_t> bytes;
    int pt() const { return bytes.size() > 1 ? (bytes[1] & 0x7F) : -1; }
    bool marker() const { return bytes.size() > 1 && (bytes[1] & 0x80); }
    pj_uint16_t seq() const { return (pj_uint16_t)(bytes[2] << 8 | bytes[3]); }
    pj_uint32_t ts() const
    {
        return (pj_uint32_t)bytes[4] << 24 | (pj_uint32_t)bytes[5] << 16 |
               (pj_uint32_t)bytes[6] << 8 | bytes[7];
    }
    pj_uint32_t ssrc() const
    {
        return (pj_uint32_t)bytes[8] << 24 | (pj_uint32_t)bytes[9] << 16 |
               (pj_uint32_t)bytes[10] << 8 | bytes[11];
    }
};

/* Records RTP and resend requests; a test may refuse sends and hook the
 * RTCP sends (called on the sending thread, before recording). */
struct SendMember : Member
{
    std::vector<SentRtp> rtp;
    std::vector<pj_uint16_t> resends;
    bool refuse_rtp = false;
    bool record = true;                 /* off: only count, allocating nothing */
    unsigned rtp_count = 0;
    unsigned rtcp_count = 0;
    bool (*on_rtcp)(void *user) = nullptr;
    void *on_rtcp_user = nullptr;
    std::vector<bool> rtcp_hook_ok;

    static SendMember *of(pjmedia_transport *tp) { return reinterpret_cast<SendMember *>(tp); }
    static pj_status_t send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                 pj_uint32_t, void *)
    {
        SendMember *m = of(tp);
        if (m->refuse_rtp)
            return PJ_EBUSY;
        const pj_uint8_t *b = static_cast<const pj_uint8_t *>(pkt);
        std::lock_guard<std::mutex> g(m->mx);
        ++m->rtp_count;
        if (!m->record)
            return PJ_SUCCESS;
        m->rtp.push_back({std::vector<pj_uint8_t>(b, b + size)});
        return PJ_SUCCESS;
    }
    static pj_status_t resend_rtp(pjmedia_transport *tp, int, pj_uint16_t seq, unsigned,
                                  pj_size_t *sent)
    {
        of(tp)->resends.push_back(seq);
        *sent = 100;
        return PJ_SUCCESS;
    }
    static pj_status_t hooked_rtcp(pjmedia_transport *tp, const void *pkt, pj_size_t size)
    {
        SendMember *m = of(tp);
        if (m->on_rtcp)
            m->rtcp_hook_ok.push_back(m->on_rtcp(m->on_rtcp_user));
        ++m->rtcp_count;
        if (!m->record)
            return PJ_SUCCESS;
        return Member::send_rtcp(tp, pkt, size);
    }
    SendMember()
    {
        ops.send_rtp2 = &send_rtp2;
        ops.resend_rtp = &resend_rtp;
        ops.send_rtcp = &hooked_rtcp;
    }
};

/* The meter clock the send path reads, moved by the tests. */
inline std::atomic<pj_uint64_t> &fake_ticks()
{
    static std::atomic<pj_uint64_t> t{0};
    return t;
}
inline void fake_meter_clock(pj_timestamp *now)
{
    now->u64 = fake_ticks().load();
}
inline pj_uint64_t ticks_of_ms(pj_uint64_t ms)
{
    pj_timestamp f;
    pj_get_timestamp_freq(&f);
    return ms * f.u64 / 1000;
}

/* 8 kHz PCM encoding streams over a recording member, each with one RTCP
 * session (a send state of its own), on the fake meter clock. */
class SendFixture : public StreamFixture
{
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        split_over(sm_, "send splitter");
        ASSERT_EQ(ko_pcm_codec_register(pjmedia_endpt_get_codec_mgr(endpt_)), PJ_SUCCESS);
        fake_ticks() = ticks_of_ms(100000);
        meter_clock_set(&fake_meter_clock);
    }
    void TearDown() override
    {
        destroy_streams();
        meter_clock_set(nullptr);
        EXPECT_EQ(ko_pcm_codec_unregister(), PJ_SUCCESS);
        StreamFixture::TearDown();
    }
    void advance_ms(pj_uint64_t ms) { fake_ticks() += ticks_of_ms(ms); }

    /* The info of an 8 kHz PCM encoding stream (20 ms frames of 320
     * bytes) without header extensions. */
    using StreamFixture::pcm_info;
    pjmedia_stream_info pcm_info()
    {
        pjmedia_stream_info si = pcm_info(PJMEDIA_STREAM_DIR_ENCODING);
        si.rtp_ext_types = 0;
        si.rtcp_opt.sdes_off = 1;
        return si;
    }
    /* Created, started and associated; NULL on failure. */
    pjmedia_stream *make(const pjmedia_stream_info &si, pjmedia_stream *peer = nullptr)
    {
        pjmedia_stream *s = create(si);
        if (!s)
            return nullptr;
        EXPECT_EQ(pjmedia_stream_start(s), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_stream_associate_rtcp_session(s, session(), peer), PJ_SUCCESS);
        return s;
    }
    /* A session with a send state of its own. */
    pjmedia_rtcp_session *session()
    {
        return sessions_.make_apart("peer" + std::to_string(sessions_.size() + 1));
    }
    /* 160 samples that tell frame n apart (never all zero). */
    static std::vector<pj_int16_t> samples(unsigned n)
    {
        std::vector<pj_int16_t> v(160);
        for (unsigned i = 0; i < v.size(); ++i)
            v[i] = (pj_int16_t)(n * 1000 + i + 1);
        return v;
    }
    /* Frame n through the port (silent: all zero). */
    static pj_status_t put(pjmedia_stream *s, unsigned n, bool silent = false)
    {
        std::vector<pj_int16_t> v = silent ? std::vector<pj_int16_t>(160) : samples(n);
        pjmedia_port *port = nullptr;
        if (pjmedia_stream_get_port(s, &port) != PJ_SUCCESS)
            return PJ_EBUG;
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.buf = v.data();
        f.size = v.size() * sizeof(pj_int16_t);
        return port->put_frame(port, &f);
    }
    /* The PCM payload of frames (0 for a silent one), as the codec packs it. */
    static std::vector<pj_uint8_t> payload(const std::vector<unsigned> &frames)
    {
        std::vector<pj_uint8_t> p = {0x08, 0x00};
        for (unsigned n : frames) {
            std::vector<pj_int16_t> v = n ? samples(n) : std::vector<pj_int16_t>(160);
            if (n)
                p[1] = 0x80;
            const pj_uint8_t *b = reinterpret_cast<const pj_uint8_t *>(v.data());
            p.insert(p.end(), b, b + v.size() * 2);
        }
        return p;
    }
    std::vector<SentRtp> sent()
    {
        std::lock_guard<std::mutex> g(sm_.mx);
        return sm_.rtp;
    }

    SendMember sm_;
    Sessions sessions_{8000, 160};
};

} // namespace stream_test

#endif
