/* Steering a running audio stream: mute, pause and resume, the info, the
 * jitter-buffer state and picture-in-picture. */
#include <pjmedia/stream/stream_record.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/string.h>

namespace {

/* The jitter-buffer mutex around one call; a stream without one (the
 * record the call engine makes) has no buffer either. */
class JbLock
{
public:
    explicit JbLock(const pjmedia_stream *s) : m_(s->jb_mutex)
    {
        if (m_)
            (void)ko_mutex_lock(m_);
    }
    ~JbLock()
    {
        if (m_)
            (void)ko_mutex_unlock(m_);
    }
    JbLock(const JbLock &) = delete;
    JbLock &operator=(const JbLock &) = delete;

private:
    ko_mutex_t *m_;
};

} // namespace

PJ_DEF(pj_status_t) pjmedia_stream_mute(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    if (!stream->enc)
        return PJ_EINVALIDOP;
    stream->enc->muted = 1;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_unmute(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    if (!stream->enc)
        return PJ_EINVALIDOP;
    stream->enc->muted = 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) pjmedia_stream_is_muted(const pjmedia_stream *stream)
{
    return stream && stream->enc && stream->enc->muted ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_status_t) pjmedia_stream_pause(pjmedia_stream *stream, unsigned dir)
{
    if (!stream)
        return PJ_EINVAL;
    if ((dir & PJMEDIA_STREAM_DIR_ENCODING) && stream->enc)
        stream->enc->paused = 1;
    if ((dir & PJMEDIA_STREAM_DIR_DECODING) && stream->dec)
        stream->dec->paused = 1;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_resume(pjmedia_stream *stream, unsigned dir)
{
    if (!stream)
        return PJ_EINVAL;
    if ((dir & PJMEDIA_STREAM_DIR_ENCODING) && stream->enc)
        stream->enc->paused = 0;
    if ((dir & PJMEDIA_STREAM_DIR_DECODING) && stream->dec) {
        stream->dec->paused = 0;
        /* What was buffered before the pause is stale. */
        JbLock lock(stream);
        if (stream->jb)
            (void)pjmedia_jbuf_reset_partial(stream->jb);
    }
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) pjmedia_stream_get_paused(const pjmedia_stream *stream)
{
    if (!stream)
        return 0;
    unsigned dir = 0;
    if (stream->enc && stream->enc->paused)
        dir |= PJMEDIA_STREAM_DIR_ENCODING;
    if (stream->dec && stream->dec->paused)
        dir |= PJMEDIA_STREAM_DIR_DECODING;
    return dir;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_info(pjmedia_stream *stream,
                                            const pjmedia_stream_info *info)
{
    if (!stream || !info)
        return PJ_EINVAL;
    pjmedia_stream_least &l = stream->least;
    while (l.record_lock.test_and_set(std::memory_order_acquire)) {
    }
    (void)pjmedia_stream_info_copy(&stream->si, info);
    l.record_lock.clear(std::memory_order_release);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_info(const pjmedia_stream *stream,
                                            pjmedia_stream_info *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    const pjmedia_stream_least &l = stream->least;
    while (l.record_lock.test_and_set(std::memory_order_acquire)) {
    }
    (void)pjmedia_stream_info_copy(out, &stream->si);
    l.record_lock.clear(std::memory_order_release);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_jb_state(const pjmedia_stream *stream,
                                                pjmedia_jb_state *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    JbLock lock(stream);
    if (!stream->jb)
        return PJ_ENOTFOUND;
    return pjmedia_jbuf_get_state(stream->jb, out);
}

PJ_DEF(pj_status_t) pjmedia_stream_process_pip_mode(pjmedia_stream *stream, int mode)
{
    if (!stream)
        return PJ_EINVAL;
    const int on = mode ? 1 : 0;
    stream->least.in_pip = on;
    if (stream->rtcp_mutex) {
        (void)ko_mutex_lock(stream->rtcp_mutex);
        for (unsigned i = 0; i < stream->rtcp_cnt; ++i)
            stream->rtcp[i]->pip_mode = (pj_uint32_t)on;
        (void)ko_mutex_unlock(stream->rtcp_mutex);
    }
    {
        JbLock lock(stream);
        stream->pip_mode = on;
        if (stream->jb)
            (void)pjmedia_jbuf_set_pip_mode(stream->jb, on ? PJ_TRUE : PJ_FALSE);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_reset_pip(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    stream->least.in_pip = 0;
    stream->least.pip_rx_pkt = 0;
    JbLock lock(stream);
    stream->pip_mode = 0;
    if (stream->jb)
        (void)pjmedia_jbuf_reset_pip_stat(stream->jb);
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) pjmedia_stream_in_pip(const pjmedia_stream *stream)
{
    return stream && stream->least.in_pip ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_clock(pjmedia_stream *stream,
                                             pjmedia_stream_clock_fn *now_ms, void *user)
{
    if (!stream)
        return PJ_EINVAL;
    stream->clock = now_ms;
    stream->clock_user = user;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_tx_bitrate(pjmedia_stream *stream, pj_uint32_t *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    pj_uint64_t now;
    if (s->clock) {
        now = s->clock(s->clock_user);
    } else {
        pj_time_val tv;
        pj_gettickcount(&tv);
        now = (pj_uint64_t)tv.sec * 1000 + (pj_uint64_t)tv.msec;
    }
    const pj_uint32_t kMax = 50000;
    const pj_uint32_t floor = s->tx_voice_state == PJMEDIA_STREAM_VOICE_SPEAKING ? 15000 : 10000;
    if (!s->rate_clock_started) {
        s->rate_clock_started = 1;
        s->rate_read_at = now;
        s->rtp_bytes_since = s->rtcp_bytes_since = 0;
        s->last_tx_bitrate = 15000;
        *out = 15000;
        return PJ_EINVAL;
    }
    const pj_uint64_t elapsed = now > s->rate_read_at ? now - s->rate_read_at : 0;
    if (elapsed == 0) {
        /* Two reads in the same millisecond: nothing to divide by. */
        *out = s->last_tx_bitrate;
        return PJ_SUCCESS;
    }
    const pj_uint64_t bytes = s->rtp_bytes_since + s->rtcp_bytes_since;
    pj_uint64_t bps = bytes * 8000 / elapsed;
    if (bps < floor)
        bps = floor;
    if (bps > kMax)
        bps = kMax;
    s->rtp_bytes_since = s->rtcp_bytes_since = 0;
    s->rate_read_at = now;
    s->last_tx_bitrate = (pj_uint32_t)bps;
    *out = (pj_uint32_t)bps;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_rtcp_interval(pjmedia_stream *stream, unsigned ms)
{
    if (!stream || ms < 1 || ms > 30000)
        return PJ_EINVAL;
    stream->rtcp_interval = ms * stream->si.rtp_clock_khz;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_jb_min_delay(pjmedia_stream *stream, unsigned ms,
                                                    unsigned cap)
{
    if (!stream)
        return PJ_EINVAL;
    JbLock lock(stream);
    if (!stream->jb)
        return PJ_ENOTSUP;
    pj_uint64_t delay = 0;
    if (ms > 0 && ms < cap) {
        delay = (pj_uint64_t)ms +
                (pj_uint64_t)stream->codec_param.info.frm_ptime * stream->last_rx_frames;
        if (delay > cap)
            delay = cap;
    }
    return pjmedia_jbuf_set_min_delay(stream->jb, (unsigned)delay);
}

PJ_DEF(unsigned) pjmedia_stream_get_frames_per_packet(const pjmedia_stream *stream)
{
    return stream && stream->frames_per_packet ? stream->frames_per_packet : 1;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_rtx_resend_interval(pjmedia_stream *stream, unsigned ms)
{
    if (!stream)
        return PJ_EINVAL;
    stream->resend_interval_ms = ms;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_fast_ramp_enabled(pjmedia_stream *stream, pj_bool_t on)
{
    if (!stream)
        return PJ_EINVAL;
    stream->fast_ramp_on = on ? 1 : 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_remb_cap_kbps(pjmedia_stream *stream, unsigned kbps)
{
    if (!stream)
        return PJ_EINVAL;
    stream->remb_cap_kbps = kbps;
    return PJ_SUCCESS;
}
