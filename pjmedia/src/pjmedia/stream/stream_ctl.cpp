/* Steering a running audio stream: mute, pause and resume, the info, the
 * jitter-buffer state and picture-in-picture. */
#include <pjmedia/stream/stream_record.h>

#include <pj/errno.h>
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
