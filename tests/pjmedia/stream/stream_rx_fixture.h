/* Receive-side stream tests: 8 kHz PCM streams (20 ms frames of 160
 * samples) with an RTCP session, one clock in ms for the stream and its
 * jitter buffer, packets built by hand and handed to the callbacks the
 * splitter would call, and the events the stream posts. */
#ifndef STREAM_RX_FIXTURE_H
#define STREAM_RX_FIXTURE_H

#include "ko_pcm_codec.h"
#include "stream_fixture.h"

#include <pjmedia/event.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/ko_stream_cache.h>
#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/stream/stream_rx.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace stream_rx_test {

const unsigned kSamples = 160;              /* one 20 ms frame at 8 kHz */
const unsigned kPayload = 2 + kSamples * 2; /* head and samples */

/* A frame of samples all v (the SILK flag byte says voice when v != 0). */
inline std::vector<pj_uint8_t> pcm(pj_int16_t v)
{
    std::vector<pj_uint8_t> p(kPayload, 0);
    p[0] = KO_PCM_CODEC_TOC;
    p[1] = v ? 0x80 : 0x00;
    for (unsigned i = 0; i < kSamples; ++i) {
        p[2 + 2 * i] = (pj_uint8_t)(v & 0xFF);
        p[3 + 2 * i] = (pj_uint8_t)((v >> 8) & 0xFF);
    }
    return p;
}

using stream_test::rtp;

/* What an event carried. */
struct Seen
{
    pjmedia_event_type type;
    std::vector<pj_uint8_t> data;
    const void *src;
};

class RxFixture : public stream_test::StreamFixture
{
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        ASSERT_EQ(ko_pcm_codec_register(pjmedia_endpt_get_codec_mgr(endpt_)), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_mgr_create(pool("events"), 0, &mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_subscribe(mgr_, &on_event, this, nullptr), PJ_SUCCESS);
    }
    void TearDown() override
    {
        destroy_streams();
        if (mgr_) {
            EXPECT_EQ(pjmedia_event_mgr_destroy(mgr_), PJ_SUCCESS);
        }
        EXPECT_EQ(ko_pcm_codec_unregister(), PJ_SUCCESS);
        StreamFixture::TearDown();
    }

    static pj_status_t on_event(pjmedia_event *ev, void *user)
    {
        RxFixture *f = static_cast<RxFixture *>(user);
        std::lock_guard<std::mutex> g(f->ev_mx_);
        f->events_.push_back(
            {ev->type, std::vector<pj_uint8_t>(ev->data.buf, ev->data.buf + sizeof(ev->data.buf)),
             ev->src});
        f->ev_cv_.notify_all();
        return PJ_SUCCESS;
    }
    /* Events of type seen since the last call, after the queue drained: a marker
     * event published last arrives after every one posted before. */
    std::vector<Seen> events(pjmedia_event_type type)
    {
        static int marker;
        pjmedia_event ev;
        pjmedia_event_init(&ev, PJMEDIA_EVENT_NONE, nullptr, &marker);
        EXPECT_EQ(pjmedia_event_publish(mgr_, &marker, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT),
                  PJ_SUCCESS);
        std::unique_lock<std::mutex> g(ev_mx_);
        auto drained = [&] {
            for (const Seen &e : events_) {
                if (e.src == &marker)
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(ev_cv_.wait_for(g, std::chrono::seconds(10), drained));
        std::vector<Seen> out;
        std::vector<Seen> kept;
        for (const Seen &e : events_) {
            if (e.src == &marker)
                continue;
            if (e.type == type)
                out.push_back(e);
            else
                kept.push_back(e);
        }
        events_ = kept;
        return out;
    }

    /* A session with a send state of its own. */
    pjmedia_rtcp_session *session(const char *cname, pj_uint32_t ssrc)
    {
        return sessions_.make_apart(cname, ssrc);
    }

    static pj_uint64_t clock_ms(void *user) { return *static_cast<pj_uint64_t *>(user); }
    static void jb_clock(void *user, pj_timestamp *now)
    {
        now->u64 = *static_cast<pj_uint64_t *>(user);
    }

    /* An 8 kHz PCM stream of dir, started, with one RTCP session; edit
     * changes the info first. */
    pjmedia_stream *make(unsigned dir,
                         const std::function<void(pjmedia_stream_info &)> &edit = nullptr,
                         pjmedia_transport *tp = nullptr)
    {
        pjmedia_stream_info si = pcm_info(dir);
        si.jb.prefetch_ms = 0;
        si.jb.min_prefetch_ms = 0;
        si.jb.max_disorder_dist = 0;
        si.jb.discard_algo = PJMEDIA_JB_DISCARD_NONE;
        if (edit)
            edit(si);
        pjmedia_stream *s = create(si, tp);
        if (!s)
            return nullptr;
        EXPECT_EQ(pjmedia_stream_set_clock(s, &clock_ms, &now_), PJ_SUCCESS);
        if (s->jb) {
            EXPECT_EQ(pjmedia_jbuf_set_clock(s->jb, &jb_clock, &now_, 1000), PJ_SUCCESS);
        }
        EXPECT_EQ(pjmedia_stream_associate_rtcp_session(
                      s, session(dir == PJMEDIA_STREAM_DIR_DECODING ? "peer" : "me",
                                 stream_test::kMediaSsrc),
                      nullptr),
                  PJ_SUCCESS);
        EXPECT_EQ(pjmedia_stream_start(s), PJ_SUCCESS);
        return s;
    }

    static void deliver(pjmedia_stream *s, const std::vector<pj_uint8_t> &p)
    {
        std::vector<pj_uint8_t> copy = p;   /* the splitter's buffer is writable */
        on_rx_rtp(s, copy.data(), (pj_ssize_t)copy.size(), copy.size() > 1 ? copy[1] & 0x7F : 0,
                  stream_test::kMediaSsrc);
    }
    /* Packets seq .. seq + n - 1 of one frame each, the frame value its
     * sequence. */
    static void deliver_run(pjmedia_stream *s, pj_uint16_t seq, unsigned n, int pt = 120)
    {
        for (unsigned i = 0; i < n; ++i) {
            const pj_uint16_t q = (pj_uint16_t)(seq + i);
            deliver(s, rtp(pt, q, (pj_uint32_t)q * kSamples, pcm((pj_int16_t)q)));
        }
    }
    /* One pull of the port's frame; the samples (empty for no audio). */
    static std::vector<pj_int16_t> pull(pjmedia_stream *s, pj_status_t *st = nullptr)
    {
        const unsigned spf = PJMEDIA_PIA_SPF(&s->port.info);
        std::vector<pj_int16_t> buf(spf, 0x7777);
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.buf = buf.data();
        f.capacity = spf * 2;
        const pj_status_t r = s->port.get_frame(&s->port, &f);
        if (st)
            *st = r;
        if (f.type != PJMEDIA_FRAME_TYPE_AUDIO)
            return {};
        buf.resize(f.size / 2);
        return buf;
    }
    /* Frames from..to as the send path caches them, sent or not. */
    static void cache_frames(pjmedia_stream *s, pj_uint32_t from, pj_uint32_t to, bool sent)
    {
        for (pj_uint32_t n = from; n <= to; ++n) {
            pj_uint8_t *data = nullptr;
            pj_size_t room = 0;
            ASSERT_EQ(ko_stream_cache_get_buffer(s->cache, &data, &room), PJ_SUCCESS);
            std::vector<pj_uint8_t> f = pcm((pj_int16_t)n);
            std::memcpy(data, f.data(), f.size());
            pj_timestamp now;
            meter_clock_now(&now);
            ASSERT_EQ(ko_stream_cache_push(s->cache, f.size(), n, 1, now.u64,
                                           PJMEDIA_AUD_FRM_OPUS_REGULAR, 1,
                                           sent ? PJ_TRUE : PJ_FALSE, 0),
                      PJ_SUCCESS);
            ASSERT_EQ(ko_stream_cache_unlock(s->cache), PJ_SUCCESS);
        }
    }
    /* The frame numbers the buffer holds, in order (missing ones left
     * out). */
    static std::vector<unsigned> buffered(pjmedia_stream *s)
    {
        std::vector<unsigned> out;
        const unsigned n = pjmedia_jbuf_get_size(s->jb);
        for (unsigned i = 0; i < n; ++i) {
            pj_uint8_t type = 0;
            pj_uint32_t ts = 0;
            if (pjmedia_jbuf_peek_frame(s->jb, i, nullptr, nullptr, &type, nullptr, &ts,
                                        nullptr, nullptr) == PJ_SUCCESS &&
                type == PJMEDIA_JB_NORMAL_FRAME)
                out.push_back(ts / kSamples);
        }
        return out;
    }

    pj_uint64_t now_ = 1000;
    pjmedia_event_mgr *mgr_ = nullptr;
    std::mutex ev_mx_;
    std::condition_variable ev_cv_;
    std::vector<Seen> events_;
    stream_test::Sessions sessions_{8000, kSamples};
};

} // namespace stream_rx_test

#endif
