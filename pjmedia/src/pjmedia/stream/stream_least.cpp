/* What the call engine's plain record reads until it has an RTCP session:
 * packet counters, the RTCP record, the estimate and the codec records,
 * fed by their setters. The call engine still makes such records; a
 * stream with a session reads the session (stream_stat.cpp). */
#include "stream_ctl_int.h"

#include <pj/errno.h>
#include <pj/string.h>

#include <cstring>

using stream_int::RecordGuard;

namespace {

// The direction is compared whole, not bit by bit, so a value with both directions set gives -1
// like any other unknown one. Callers must test for that before they use the result as a
// subscript.
int codec_stat_index(unsigned dir)
{
    if (dir == PJMEDIA_STREAM_DIR_ENCODING)
        return 0;
    if (dir == PJMEDIA_STREAM_DIR_DECODING)
        return 1;
    return -1;
}

} // namespace

namespace stream_ctl {

// Only the RTCP record is read under the guard. The counters before it are read one after another,
// so a packet counted meanwhile may show in one and not in the next.
pj_status_t least_get_stat(const pjmedia_stream *stream, pjmedia_stream_stat *out)
{
    pj_bzero(out, sizeof(*out));
    out->start_stamp = stream->least.start_stamp;
    out->tx_pkt = stream->least.tx_pkt;
    out->tx_bytes = stream->least.tx_bytes;
    out->rx_pkt = stream->least.rx_pkt;
    out->rx_bytes = stream->least.rx_bytes;
    out->rx_last_rtp_stamp = stream->least.rx_last_stamp;
    out->rx_jitter_us = stream->least.rx_jitter_us;
    out->rx_loss_fraction = (pj_uint8_t)stream->least.rx_loss_fraction.load();
    out->pip_rx_pkt = stream->least.pip_rx_pkt;
    RecordGuard guard(stream);
    out->rtcp = stream->least.rtcp;
    // A negative round trip would become a huge unsigned value, so it is reported as 0.
    out->rtt_us = (pj_uint32_t)(stream->least.rtcp.rtt.last > 0 ? stream->least.rtcp.rtt.last : 0);
    return PJ_SUCCESS;
}

// Estimates the time from what was sent: one PJMEDIA_STREAM_FRAME_MS for each packet, plus the
// time since the last one. A last stamp 500000 ticks ago at 1000000 ticks per second adds 500 ms.
pj_uint32_t least_elapsed_ms(const pjmedia_stream *stream, pj_uint64_t now_stamp,
                             pj_uint64_t stamp_freq)
{
    pj_uint64_t ms = (pj_uint64_t)stream->least.tx_pkt * PJMEDIA_STREAM_FRAME_MS;
    const pj_uint64_t last = stream->least.tx_last_stamp;
    // Without these tests a stream that has sent nothing would add the whole clock value, a zero
    // frequency would divide by zero, and a stamp later than now would wrap the unsigned
    // difference.
    if (last && stamp_freq && now_stamp > last)
        ms += (now_stamp - last) * 1000 / stamp_freq;
    return (pj_uint32_t)ms;
}

// Clears the packet and byte counters and the RTCP record. The last stamps, the receive quality,
// the bandwidth estimate and the codec records keep their values.
pj_status_t least_reset_stat(pjmedia_stream *stream, pj_uint64_t stamp)
{
    stream->least.start_stamp = stamp;
    stream->least.tx_pkt = 0;
    stream->least.tx_bytes = 0;
    stream->least.rx_pkt = 0;
    stream->least.rx_bytes = 0;
    stream->least.pip_rx_pkt = 0;
    RecordGuard guard(stream);
    pj_bzero(&stream->least.rtcp, sizeof(stream->least.rtcp));
    return PJ_SUCCESS;
}

pj_uint32_t least_bwe_estimate(const pjmedia_stream *stream)
{
    return stream->least.bwe_estimate_bps.load();
}

pj_status_t least_codec_stat(const pjmedia_stream *stream, unsigned dir,
                             pjmedia_stream_codec_stat *out)
{
    // Checked before the guard is taken, so a bad direction returns with out untouched.
    const int i = codec_stat_index(dir);
    if (i < 0)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    *out = stream->least.codec_stat[i];
    return PJ_SUCCESS;
}

pj_status_t least_bwe_reset(pjmedia_stream *stream)
{
    // Only counts the request, which pjmedia_stream_bwe_reset_count reports; the stored estimate
    // stays as it was.
    ++stream->least.bwe_resets;
    return PJ_SUCCESS;
}

} // namespace stream_ctl

PJ_DEF(unsigned) pjmedia_stream_bwe_reset_count(const pjmedia_stream *stream)
{
    return stream ? stream->least.bwe_resets.load() : 0;
}

PJ_DEF(pj_status_t) pjmedia_stream_count_tx(pjmedia_stream *stream, unsigned bytes,
                                            pj_uint64_t stamp)
{
    if (!stream)
        return PJ_EINVAL;
    ++stream->least.tx_pkt;
    stream->least.tx_bytes += bytes;
    // Must come from the same clock as the now_stamp given to least_elapsed_ms, which subtracts
    // the two.
    stream->least.tx_last_stamp = stamp;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_count_rx(pjmedia_stream *stream, unsigned bytes,
                                            pj_uint64_t stamp)
{
    if (!stream)
        return PJ_EINVAL;
    ++stream->least.rx_pkt;
    stream->least.rx_bytes += bytes;
    stream->least.rx_last_stamp = stamp;
    // Such packets are counted here in addition to rx_pkt, so pip_rx_pkt is a part of that total
    // and not a separate one.
    if (pjmedia_stream_in_pip(stream))
        ++stream->least.pip_rx_pkt;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_rx_quality(pjmedia_stream *stream, pj_uint32_t jitter_us,
                                                  pj_uint8_t loss_fraction)
{
    if (!stream)
        return PJ_EINVAL;
    stream->least.rx_jitter_us = jitter_us;
    stream->least.rx_loss_fraction = loss_fraction;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_rtcp_stat(pjmedia_stream *stream,
                                                 const pjmedia_stream_rtcp_stat *rtcp)
{
    if (!stream || !rtcp)
        return PJ_EINVAL;
    // The record is replaced whole under the guard that least_get_stat reads it under, so a reader
    // does not get half of an old one.
    RecordGuard guard(stream);
    stream->least.rtcp = *rtcp;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_bwe_estimate(pjmedia_stream *stream, pj_uint32_t bps)
{
    if (!stream)
        return PJ_EINVAL;
    stream->least.bwe_estimate_bps = bps;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_codec_stat(pjmedia_stream *stream, unsigned dir,
                                                  const pjmedia_stream_codec_stat *stat)
{
    // Depends on dir alone, so it may run before the pointers are tested.
    const int i = codec_stat_index(dir);
    if (!stream || !stat || i < 0)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    stream->least.codec_stat[i] = *stat;
    return PJ_SUCCESS;
}
