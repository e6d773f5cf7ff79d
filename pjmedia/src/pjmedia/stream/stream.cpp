/* The audio stream's record: what the call engine reads and steers. */
#include <pjmedia/stream/stream.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <atomic>
#include <cstring>
#include <new>

struct pjmedia_stream
{
    unsigned dir;
    std::atomic<pj_uint64_t> start_stamp;
    std::atomic<pj_uint32_t> tx_pkt;
    std::atomic<pj_uint64_t> tx_bytes;
    std::atomic<pj_uint64_t> tx_last_stamp;
    std::atomic<pj_uint32_t> rx_pkt;
    std::atomic<pj_uint64_t> rx_bytes;
    std::atomic<pj_uint64_t> rx_last_stamp;
    std::atomic<pj_uint32_t> rx_jitter_us;
    std::atomic<pj_uint32_t> rx_loss_fraction;
    std::atomic<pj_uint32_t> pip_rx_pkt;
    std::atomic<int> muted;
    std::atomic<int> in_pip;
    std::atomic<unsigned> bwe_resets;
    std::atomic<int> bye_reason;        /* -1 none */
    std::atomic<float> tf_fraction_lost;
    std::atomic<unsigned> paused_dir;
    std::atomic<unsigned> mtu;
    std::atomic<pj_uint32_t> bwe_estimate_bps;
    /* The records below are copied whole; a leaf lock (never held across
     * a call or while taking another lock) keeps a copy consistent. A
     * spin flag needs no destructor, and pool memory never runs one. */
    mutable std::atomic_flag record_lock;
    pjmedia_stream_rtcp_stat rtcp;
    pjmedia_stream_info info;
    pjmedia_stream_codec_stat codec_stat[2];    /* encoding, decoding */
};

namespace {

class RecordGuard
{
public:
    explicit RecordGuard(const pjmedia_stream *s) : s_(s)
    {
        while (s_->record_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~RecordGuard() { s_->record_lock.clear(std::memory_order_release); }
    RecordGuard(const RecordGuard &) = delete;
    RecordGuard &operator=(const RecordGuard &) = delete;

private:
    const pjmedia_stream *s_;
};

int codec_stat_index(unsigned dir)
{
    if (dir == PJMEDIA_STREAM_DIR_ENCODING)
        return 0;
    if (dir == PJMEDIA_STREAM_DIR_DECODING)
        return 1;
    return -1;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_stream_create(pj_pool_t *pool, unsigned dir, pj_uint64_t stamp,
                                          pjmedia_stream **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    void *mem = pj_pool_calloc(pool, 1, sizeof(pjmedia_stream));
    if (!mem)
        return PJ_ENOMEM;
    /* Pool memory is never given back piecemeal, so the atomics are only
     * constructed; the record has no destructor to run. */
    pjmedia_stream *s = new (mem) pjmedia_stream();
    s->dir = dir;
    s->start_stamp = stamp;
    s->bye_reason = -1;
    s->tf_fraction_lost = 0.0f;
    s->record_lock.clear();
    pj_bzero(&s->rtcp, sizeof(s->rtcp));
    pj_bzero(&s->info, sizeof(s->info));
    pj_bzero(s->codec_stat, sizeof(s->codec_stat));
    *out = s;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_destroy(pjmedia_stream *stream)
{
    return stream ? PJ_SUCCESS : PJ_EINVAL;
}

PJ_DEF(unsigned) pjmedia_stream_get_dir(const pjmedia_stream *stream)
{
    return stream ? stream->dir : 0;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_stat(const pjmedia_stream *stream,
                                            pjmedia_stream_stat *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    pj_bzero(out, sizeof(*out));
    out->start_stamp = stream->start_stamp;
    out->tx_pkt = stream->tx_pkt;
    out->tx_bytes = stream->tx_bytes;
    out->rx_pkt = stream->rx_pkt;
    out->rx_bytes = stream->rx_bytes;
    out->rx_last_rtp_stamp = stream->rx_last_stamp;
    out->rx_jitter_us = stream->rx_jitter_us;
    out->rx_loss_fraction = (pj_uint8_t)stream->rx_loss_fraction.load();
    out->pip_rx_pkt = stream->pip_rx_pkt;
    RecordGuard guard(stream);
    out->rtcp = stream->rtcp;
    out->rtt_us = (pj_uint32_t)(stream->rtcp.rtt.last > 0 ? stream->rtcp.rtt.last : 0);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_mute(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    stream->muted = 1;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_unmute(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    stream->muted = 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) pjmedia_stream_is_muted(const pjmedia_stream *stream)
{
    return stream && stream->muted ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_uint32_t) pjmedia_stream_get_elapsed_ms(const pjmedia_stream *stream,
                                                  pj_uint64_t now_stamp, pj_uint64_t stamp_freq)
{
    if (!stream)
        return 0;
    pj_uint64_t ms = (pj_uint64_t)stream->tx_pkt * PJMEDIA_STREAM_FRAME_MS;
    const pj_uint64_t last = stream->tx_last_stamp;
    if (last && stamp_freq && now_stamp > last)
        ms += (now_stamp - last) * 1000 / stamp_freq;
    return (pj_uint32_t)ms;
}

PJ_DEF(pj_status_t) send_bwe_reset(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    ++stream->bwe_resets;
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) pjmedia_stream_bwe_reset_count(const pjmedia_stream *stream)
{
    return stream ? stream->bwe_resets.load() : 0;
}

PJ_DEF(pj_status_t) pjmedia_stream_process_pip_mode(pjmedia_stream *stream, int mode)
{
    if (!stream)
        return PJ_EINVAL;
    stream->in_pip = mode ? 1 : 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_reset_pip(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    stream->in_pip = 0;
    stream->pip_rx_pkt = 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) pjmedia_stream_in_pip(const pjmedia_stream *stream)
{
    return stream && stream->in_pip ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_status_t) stream_reset_stat(pjmedia_stream *stream, pj_uint64_t stamp)
{
    if (!stream)
        return PJ_EINVAL;
    stream->start_stamp = stamp;
    stream->tx_pkt = 0;
    stream->tx_bytes = 0;
    stream->rx_pkt = 0;
    stream->rx_bytes = 0;
    stream->pip_rx_pkt = 0;
    RecordGuard guard(stream);
    pj_bzero(&stream->rtcp, sizeof(stream->rtcp));
    return PJ_SUCCESS;
}

PJ_DEF(int) rtcp_bye_ko_call_terminated(const pjmedia_stream *stream, int *reason)
{
    if (!stream)
        return 0;
    const int r = stream->bye_reason;
    if (r < 0)
        return 0;
    if (reason)
        *reason = r;
    return 1;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_tf_fraction_lost(pjmedia_stream *stream, float ratio)
{
    if (!stream)
        return PJ_EINVAL;
    stream->tf_fraction_lost = ratio;
    return PJ_SUCCESS;
}

PJ_DEF(float) pjmedia_stream_get_tf_fraction_lost(const pjmedia_stream *stream)
{
    return stream ? stream->tf_fraction_lost.load() : 0.0f;
}

PJ_DEF(pj_status_t) pjmedia_stream_count_tx(pjmedia_stream *stream, unsigned bytes,
                                            pj_uint64_t stamp)
{
    if (!stream)
        return PJ_EINVAL;
    ++stream->tx_pkt;
    stream->tx_bytes += bytes;
    stream->tx_last_stamp = stamp;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_count_rx(pjmedia_stream *stream, unsigned bytes,
                                            pj_uint64_t stamp)
{
    if (!stream)
        return PJ_EINVAL;
    ++stream->rx_pkt;
    stream->rx_bytes += bytes;
    stream->rx_last_stamp = stamp;
    if (stream->in_pip)
        ++stream->pip_rx_pkt;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_rx_quality(pjmedia_stream *stream, pj_uint32_t jitter_us,
                                                  pj_uint8_t loss_fraction)
{
    if (!stream)
        return PJ_EINVAL;
    stream->rx_jitter_us = jitter_us;
    stream->rx_loss_fraction = loss_fraction;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_on_rtcp_bye(pjmedia_stream *stream, const char *reason)
{
    if (!stream)
        return PJ_EINVAL;
    int r = -1;
    if (reason && std::strcmp(reason, PJMEDIA_RTCP_BYE_KO_CALL_TERMINATED) == 0)
        r = 0;
    else if (reason && std::strcmp(reason, PJMEDIA_RTCP_BYE_KO_CALL_SETUP_ERROR) == 0)
        r = 1;
    stream->bye_reason = r;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_pause(pjmedia_stream *stream, unsigned dir)
{
    if (!stream)
        return PJ_EINVAL;
    stream->paused_dir.fetch_or(dir & (PJMEDIA_STREAM_DIR_ENCODING | PJMEDIA_STREAM_DIR_DECODING));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_resume(pjmedia_stream *stream, unsigned dir)
{
    if (!stream)
        return PJ_EINVAL;
    stream->paused_dir.fetch_and(~dir);
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) pjmedia_stream_get_paused(const pjmedia_stream *stream)
{
    return stream ? stream->paused_dir.load() : 0;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_mtu(pjmedia_stream *stream, unsigned mtu)
{
    if (!stream)
        return PJ_EINVAL;
    stream->mtu = mtu;
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) pjmedia_stream_get_mtu(const pjmedia_stream *stream)
{
    return stream ? stream->mtu.load() : 0;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_rtcp_stat(pjmedia_stream *stream,
                                                 const pjmedia_stream_rtcp_stat *rtcp)
{
    if (!stream || !rtcp)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    stream->rtcp = *rtcp;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_bwe_estimate(pjmedia_stream *stream, pj_uint32_t bps)
{
    if (!stream)
        return PJ_EINVAL;
    stream->bwe_estimate_bps = bps;
    return PJ_SUCCESS;
}

PJ_DEF(pj_uint32_t) pjmedia_stream_get_bwe_estimate(const pjmedia_stream *stream)
{
    return stream ? stream->bwe_estimate_bps.load() : 0;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_info(pjmedia_stream *stream,
                                            const pjmedia_stream_info *info)
{
    if (!stream || !info)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    stream->info = *info;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_info(const pjmedia_stream *stream,
                                            pjmedia_stream_info *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    *out = stream->info;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_codec_stat(pjmedia_stream *stream, unsigned dir,
                                                  const pjmedia_stream_codec_stat *stat)
{
    const int i = codec_stat_index(dir);
    if (!stream || !stat || i < 0)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    stream->codec_stat[i] = *stat;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_codec_stat(const pjmedia_stream *stream, unsigned dir,
                                                  pjmedia_stream_codec_stat *out)
{
    const int i = codec_stat_index(dir);
    if (!stream || !out || i < 0)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    *out = stream->codec_stat[i];
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_jb_state(const pjmedia_stream *stream,
                                                pjmedia_jb_state *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    /* No jitter buffer exists to ask. */
    return PJ_ENOTFOUND;
}
