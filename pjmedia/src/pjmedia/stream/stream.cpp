/* The audio stream's record: creation of the record the call engine reads,
 * its channels, start and teardown. */
#include <pjmedia/stream/stream_record.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <new>

namespace {

/* Pool memory is never given back piecemeal, so the atomics are only
 * constructed; the record has no destructor to run. */
pjmedia_stream *alloc_stream(pj_pool_t *pool)
{
    void *mem = pj_pool_calloc(pool, 1, sizeof(pjmedia_stream));
    if (!mem)
        return nullptr;
    pjmedia_stream *s = new (mem) pjmedia_stream();
    s->least.bye_reason = -1;
    s->least.tf_fraction_lost = 0.0f;
    s->least.record_lock.clear();
    s->jb_last_frm = PJMEDIA_JB_NORMAL_FRAME;
    return s;
}

pjmedia_channel *alloc_channel(pj_pool_t *pool, pjmedia_stream *s, unsigned dir)
{
    void *mem = pj_pool_calloc(pool, 1, sizeof(pjmedia_channel));
    if (!mem)
        return nullptr;
    pjmedia_channel *ch = new (mem) pjmedia_channel();
    ch->stream = s;
    ch->dir = dir;
    ch->paused = 1;
    return ch;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_stream_create(pj_pool_t *pool, unsigned dir, pj_uint64_t stamp,
                                          pjmedia_stream **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    pjmedia_stream *s = alloc_stream(pool);
    if (!s)
        return PJ_ENOMEM;
    s->pool = pool;
    s->dir = dir & (PJMEDIA_STREAM_DIR_ENCODING | PJMEDIA_STREAM_DIR_DECODING);
    s->least.start_stamp = stamp;
    if (s->dir & PJMEDIA_STREAM_DIR_ENCODING) {
        s->enc = alloc_channel(pool, s, PJMEDIA_STREAM_DIR_ENCODING);
        if (!s->enc)
            return PJ_ENOMEM;
    }
    if (s->dir & PJMEDIA_STREAM_DIR_DECODING) {
        s->dec = alloc_channel(pool, s, PJMEDIA_STREAM_DIR_DECODING);
        if (!s->dec)
            return PJ_ENOMEM;
    }
    s->port.port_data.pdata = s;
    s->port.info.signature = PJMEDIA_STREAM_SIGNATURE;
    if (s->enc || s->dec)
        (void)pjmedia_stream_start(s);
    *out = s;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_destroy(pjmedia_stream *stream)
{
    return stream ? PJ_SUCCESS : PJ_EINVAL;
}

PJ_DEF(pj_status_t) pjmedia_stream_start(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    if (!stream->enc && !stream->dec)
        return PJ_EINVALIDOP;
    if (stream->enc && (stream->dir & PJMEDIA_STREAM_DIR_ENCODING))
        stream->enc->paused = 0;
    if (stream->dec && (stream->dir & PJMEDIA_STREAM_DIR_DECODING))
        stream->dec->paused = 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_port(pjmedia_stream *stream, pjmedia_port **out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    *out = &stream->port;
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) pjmedia_stream_get_dir(const pjmedia_stream *stream)
{
    return stream ? stream->dir : 0;
}
