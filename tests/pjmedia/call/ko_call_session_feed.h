/* Drives the real RTCP sessions of a call's streams from call tests: the
 * RTCP layer's clocks on the test's millisecond clock, RTP sent and
 * received as a script says (loss, duplicates, reordering and jitter follow
 * from the sequence numbers and arrival gaps), and what the peer reports
 * as bytes through the session's RTCP receive. Every session call is made
 * under the session's group lock, as the streams make theirs. */
#ifndef KO_CALL_SESSION_FEED_H
#define KO_CALL_SESSION_FEED_H

#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/rtcp/rtcp_ema.h>
#include <pjmedia/rtcp/rtcp_hdr.h>
#include <pjmedia/rtcp/rtcp_report.h>
#include <pjmedia/stream/meter_clock.h>

#include <pjmedia/ko_byte_order.h>

#include <pj/os.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace ko_call_test {

/* The test clock the RTCP layer follows: its reading in ms and its step. */
struct FeedClock
{
    pj_uint64_t (*now_ms)();
    void (*advance_ms)(pj_uint64_t ms);
};
inline std::atomic<const FeedClock *> g_feed_clock{nullptr};
/* The wall time the RTCP layer reads at test-clock 0. */
constexpr pj_int64_t kFeedWallEpochSec = 1700000000;

/* Ticks of the meter clock per second. */
inline pj_uint64_t feed_ticks_per_second()
{
    pj_timestamp f;
    f.u64 = 0;
    return pj_get_timestamp_freq(&f) == PJ_SUCCESS && f.u64 ? f.u64 : 1000;
}

/* The meter clock in the ticks of the timestamp frequency. */
inline void feed_meter_now(pj_timestamp *now)
{
    const FeedClock *c = g_feed_clock.load();
    const pj_uint64_t ms = c ? c->now_ms() : 0;
    const pj_uint64_t f = feed_ticks_per_second();
    now->u64 = (ms / 1000) * f + (ms % 1000) * f / 1000;
}

/* The RTCP wall clock: the epoch above plus the test clock. */
inline void feed_wall_now(pj_time_val *tv)
{
    const FeedClock *c = g_feed_clock.load();
    const pj_uint64_t ms = c ? c->now_ms() : 0;
    tv->sec = (long)(kFeedWallEpochSec + (pj_int64_t)(ms / 1000));
    tv->msec = (long)(ms % 1000);
}

/* Meter and RTCP wall clocks follow clock (sessions made before keep theirs). */
inline void feed_clocks_follow(const FeedClock *clock)
{
    g_feed_clock.store(clock);
    meter_clock_set(&feed_meter_now);
    pjmedia_rtcp_set_wall_clock(&feed_wall_now);
}

/* Both clocks back to the system's. */
inline void feed_clocks_restore()
{
    meter_clock_set(nullptr);
    pjmedia_rtcp_set_wall_clock(nullptr);
    g_feed_clock.store(nullptr);
}

/* The followed test clock moves ms on. */
inline void feed_advance(pj_uint64_t ms)
{
    const FeedClock *c = g_feed_clock.load();
    if (c && ms)
        c->advance_ms(ms);
}

/* Holds the session's group lock for a scope. */
class FeedLock
{
public:
    explicit FeedLock(const pjmedia_rtcp_session *s) : s_(s) { pjmedia_rtcp_session_lock(s_); }
    ~FeedLock() { pjmedia_rtcp_session_unlock(s_); }
    FeedLock(const FeedLock &) = delete;
    FeedLock &operator=(const FeedLock &) = delete;

private:
    const pjmedia_rtcp_session *s_;
};

/* One RTP packet of a script: gap_ms of the test clock pass before it. */
struct FeedRtp
{
    pj_uint16_t seq;
    pj_uint32_t rtp_ts;
    unsigned bytes;
    unsigned gap_ms;
};

/* Seq first.. (n), a session frame apart, gap_ms apart: edit it for loss etc. */
inline std::vector<FeedRtp> feed_run(const pjmedia_rtcp_session *s, pj_uint16_t first,
                                     unsigned n, unsigned bytes, unsigned gap_ms = 20)
{
    std::vector<FeedRtp> v;
    for (unsigned i = 0; i < n; ++i) {
        const pj_uint16_t seq = (pj_uint16_t)(first + i);
        v.push_back({seq, (pj_uint32_t)seq * s->samples_per_frame, bytes, gap_ms});
    }
    return v;
}

/* The script received by s, counted as the decoding stream's receive path does. */
inline pj_status_t feed_received(pjmedia_rtcp_session *s, const std::vector<FeedRtp> &script)
{
    for (const FeedRtp &p : script) {
        feed_advance(p.gap_ms);
        FeedLock lock(s);
        const pj_status_t st = pjmedia_rtcp_rx_rtp2(s, p.seq, p.rtp_ts, p.bytes, PJ_FALSE,
                                                    PJ_FALSE, PJ_FALSE, PJ_TRUE);
        if (st != PJ_SUCCESS)
            return st;
    }
    return PJ_SUCCESS;
}

/* n packets of bytes sent on s's group, gap_ms before each, then failed sends. */
inline pj_status_t feed_sent(pjmedia_rtcp_session *s, unsigned n, unsigned bytes,
                             unsigned gap_ms = 20, unsigned failed = 0)
{
    for (unsigned i = 0; i < n; ++i) {
        feed_advance(gap_ms);
        FeedLock lock(s);
        const pj_status_t st = pjmedia_rtcp_tx_rtp(s, nullptr, i * s->samples_per_frame, bytes);
        if (st != PJ_SUCCESS)
            return st;
    }
    for (unsigned i = 0; i < failed; ++i) {
        FeedLock lock(s);
        const pj_status_t st = pjmedia_rtcp_tx_rtp_failed(s);
        if (st != PJ_SUCCESS)
            return st;
    }
    return PJ_SUCCESS;
}

/* s's own SR/RR built now: the receive loss fraction and last update. */
inline pj_status_t feed_own_report(pjmedia_rtcp_session *s)
{
    FeedLock lock(s);
    void *pkt = nullptr;
    int len = 0;
    return pjmedia_rtcp_build_rtcp(s, 0, 0, 0, &pkt, &len);
}

/* The peer's block on our stream; lsr and dlsr in 1/65536 s, 0: no round trip. */
struct FeedPeerReport
{
    pj_uint8_t fraction;
    pj_uint32_t cum_lost;
    pj_uint32_t jitter_units;   /* RTP units */
    pj_uint32_t lsr;
    pj_uint32_t dlsr;
};

/* The peer's RR with that block received by s now. */
inline pj_status_t feed_peer_report(pjmedia_rtcp_session *s, const FeedPeerReport &r)
{
    pj_uint8_t p[8 + PJMEDIA_RTCP_RB_LEN] = {};
    FeedLock lock(s);
    p[0] = 0x81;
    p[1] = PJMEDIA_RTCP_RR;
    ko_be_put16(p + 2, (pj_uint16_t)(sizeof(p) / 4 - 1));
    ko_be_put32(p + 4, s->peer_ssrc);
    pj_uint8_t *b = p + 8;
    ko_be_put32(b, s->tx ? s->tx->ssrc : 0);
    b[4] = r.fraction;
    b[5] = (pj_uint8_t)(r.cum_lost >> 16);
    b[6] = (pj_uint8_t)(r.cum_lost >> 8);
    b[7] = (pj_uint8_t)r.cum_lost;
    ko_be_put32(b + 12, r.jitter_units);
    ko_be_put32(b + 16, r.lsr);
    ko_be_put32(b + 20, r.dlsr);
    return pjmedia_rtcp_rx_rtcp(s, p, sizeof(p), 0, 0, 0);
}

/* Our SR's time now, echoed in r by the peer after hold_ms: a round trip of rtt_ms. */
inline pj_status_t feed_rtt(pjmedia_rtcp_session *s, unsigned rtt_ms, unsigned hold_ms,
                            FeedPeerReport r = {})
{
    pjmedia_rtcp_ntp_rec ntp;
    {
        FeedLock lock(s);
        const pj_status_t st = pjmedia_rtcp_get_ntp_now(s->tx, &ntp);
        if (st != PJ_SUCCESS)
            return st;
    }
    r.lsr = rtcp_ntp_mid32(&ntp);
    r.dlsr = (pj_uint32_t)((pj_uint64_t)hold_ms * 65536 / 1000);
    feed_advance(rtt_ms + hold_ms);
    return feed_peer_report(s, r);
}

/* The peer's REMB (PT 208) of bps received by s now. */
inline pj_status_t feed_remb(pjmedia_rtcp_session *s, pj_uint32_t bps)
{
    pj_uint8_t p[12];
    FeedLock lock(s);
    p[0] = 0x80;
    p[1] = PJMEDIA_RTCP_REMB;
    ko_be_put16(p + 2, (pj_uint16_t)(sizeof(p) / 4 - 1));
    ko_be_put32(p + 4, s->peer_ssrc);
    ko_be_put32(p + 8, bps);
    return pjmedia_rtcp_rx_rtcp(s, p, sizeof(p), 0, 0, 0);
}

} // namespace ko_call_test

#endif
