/* The NACK requests of a decoding audio stream: the scheduled request for
 * the packet after the last one received, the lists the jitter buffer
 * builds, and the RTCP packet that carries them. */
#include "stream_rx_int.h"

#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/stream/stream_send.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

using stream_rx::Lock;
using stream_rx::RtcpLock;
using stream_rx::name_of;

namespace {

// The floor applies before the jitter multiplier: a multiplier of 0.5 still brings the delay down
// to 10 ms.
const unsigned kMinDelayMs = 20;

/* The room of one request: the configured count when it is 1..99. */
unsigned request_room(const pjmedia_stream *s)
{
    const pj_int32_t n = s->si.nack.max_seq_req;
    return n >= 1 && n < PJMEDIA_STREAM_RX_NACK_MAX ? (unsigned)n : PJMEDIA_STREAM_RX_NACK_MAX;
}

} // namespace

// Sets when the packet after seq is to be requested: the time of the given frames plus a delay
// taken from the mean jitter. Two frames of 20 ms, a mean jitter of 35000 us and a multiplier of 2
// give 40 + 70 = 110 ms from now.
PJ_DEF(pj_status_t) stream_schedule_rtx_nack(pjmedia_stream *stream, unsigned frames,
                                             pj_uint16_t seq)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    unsigned delay = kMinDelayMs;
    if (s->rtcp_cnt && s->rtcp[0]) {
        RtcpLock r(s);
        const unsigned jitter_ms = (unsigned)(s->rtcp[0]->rx.jitter.mean / 1000);
        if (jitter_ms > delay)
            delay = jitter_ms;
    }
    if (s->si.nack.jitter_multiplier > 0.0f)
        delay = (unsigned)((float)delay * s->si.nack.jitter_multiplier);
    pjmedia_stream_rx &rx = s->rx;
    // Serves twice: as the wait before the first request and as the gap between later ones in
    // stream_next_rtx_nack.
    rx.sched_step_ms = frames * s->codec_param.info.frm_ptime + delay;
    rx.sched_last_seq = seq;
    // The cast wraps the sequence number, so 65535 is followed by 0.
    rx.sched_next_seq = (pj_uint16_t)(seq + 1);
    rx.sched_at_ms = stream_rx::now_ms(s) + rx.sched_step_ms;
    rx.sched_on = 1;
    return PJ_SUCCESS;
}

// Yields at most one sequence number per call. When nothing is scheduled or due it still returns
// PJ_SUCCESS, with a count of 0 and seq untouched, so callers must look at the count.
PJ_DEF(pj_status_t) stream_next_rtx_nack(pjmedia_stream *stream, pj_uint16_t *seq,
                                         unsigned *count)
{
    if (!stream || !seq || !count)
        return PJ_EINVAL;
    pjmedia_stream_rx &rx = stream->rx;
    *count = 0;
    const pj_uint64_t now = stream_rx::now_ms(stream);
    if (!rx.sched_on || now < rx.sched_at_ms)
        return PJ_SUCCESS;
    *seq = rx.sched_next_seq++;
    *count = 1;
    // Counted from now and not from the missed due time, so a late call does not set off a burst
    // of requests.
    rx.sched_at_ms = now + rx.sched_step_ms;
    return PJ_SUCCESS;
}

// Sends the list already stored in the first RTCP session, so the caller has to fill nack_tx and
// its count first.
PJ_DEF(pj_status_t) stream_send_nack_rtcp(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    if (!stream->rtcp_cnt || !stream->rtcp[0] || !stream->rtcp[0]->stat.nack_tx_count)
        return PJ_ENOTFOUND;
    const pj_status_t st = send_rtcp(stream, PJMEDIA_RTCP_PKT_NACK, nullptr, PJ_FALSE, PJ_TRUE);
    if (st != PJ_SUCCESS)
        PJ_LOG(3, (name_of(stream), "Error sending RTCP type=%u, error=%d",
                   (unsigned)PJMEDIA_RTCP_PKT_NACK, st));
    return st;
}

// Picks the sequence numbers, stores them in the first RTCP session, sends them, then notes each
// in the retransmission ring.
PJ_DEF(pj_status_t) stream_send_audio_nack(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    if (!s->jb || !s->rtcp_cnt)
        return PJ_EINVALIDOP;
    const unsigned room = request_room(s);
    pj_uint16_t list[PJMEDIA_STREAM_RX_NACK_MAX];
    unsigned n = 0;
    int type = 0;
    const pj_uint64_t rtt_us = stream_get_rtt_us(s, 0);
    // A negative reorder delay is raised to 0, as the cast would otherwise make it a huge age.
    const unsigned min_age = (unsigned)PJ_MAX(0, pkt_reorder_estimator_get_delay(s->reorder));
    const pj_bool_t primary_only = s->si.prefix.fec_nack ? PJ_TRUE : PJ_FALSE;
    switch (s->si.rtcp_opt.nack_kind) {
    case 1:
        // n goes in as the room of the list and comes back as the number of entries.
        n = room;
        (void)build_audio_nack_seqs_by_ts(s->jb, list, &n, rtt_us, min_age, primary_only,
                                          s->samples_per_ms * s->codec_param.info.frm_ptime);
        type = 1;
        break;
    case 0:
        if (s->si.nack.algo_mask & 1) {
            (void)stream_next_rtx_nack(s, &list[0], &n);
        } else {
            n = room;
            (void)build_audio_nack_seqs(s->jb, list, &n, rtt_us, min_age, primary_only);
        }
        break;
    default:
        return PJ_ENOTFOUND;
    }
    // Bounds the count before it sizes the copy and the loop below.
    if (n > room)
        n = room;
    if (!n)
        return PJ_ENOTFOUND;
    // Counted before the send, so a request that fails to go out is included.
    ++s->nack.req_pkts_sent;
    s->nack.retransmit_req += n;
    {
        // Held just while the list is stored; the inner scope releases both locks before the send.
        RtcpLock r(s);
        pjmedia_rtcp_session *sess = s->rtcp[0];
        pj_memcpy(sess->stat.nack_tx, list, n * sizeof(list[0]));
        sess->stat.nack_tx_count = n;
        sess->stat.nack_tx_type = type;
    }
    const pj_status_t st = stream_send_nack_rtcp(s);
    const pj_timestamp now = stream_rx::now_ts(s);
    // Entries live for one round trip, but no shorter than the ring's minimum, which also covers a
    // round trip of 0.
    const pj_int64_t expiry = (pj_int64_t)PJ_MAX(rtt_us, (pj_uint64_t)RTX_TIME_RING_MIN_EXPIRY_US);
    // Runs whatever the send returned; without a ring the loop does nothing.
    for (unsigned i = 0; i < n && s->rtx_ring; ++i)
        (void)rtx_time_ring_add(s->rtx_ring, list[i], &now, expiry);
    return st;
}
