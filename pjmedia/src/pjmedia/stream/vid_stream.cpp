/* The video stream's record: what the call engine reads of it. */
#include <pjmedia/stream/vid_stream.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <atomic>
#include <new>

struct pjmedia_vid_stream
{
    unsigned dir;
    /* The records are copied whole; a leaf lock (never held across a call
     * or while taking another lock) keeps a copy consistent. A spin flag
     * needs no destructor, and pool memory never runs one. */
    mutable std::atomic_flag record_lock;
    pjmedia_vid_stream_stat stat;
    pjmedia_vid_channel_stat channel;
    pjmedia_vid_codec_param param;
    pjmedia_jb_state jb;
    pj_bool_t has_jb;
    pj_uint32_t rx_fmt_id;
    pj_bool_t stat_unavailable;
};

namespace {

class RecordGuard
{
public:
    explicit RecordGuard(const pjmedia_vid_stream *s) : s_(s)
    {
        while (s_->record_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~RecordGuard() { s_->record_lock.clear(std::memory_order_release); }
    RecordGuard(const RecordGuard &) = delete;
    RecordGuard &operator=(const RecordGuard &) = delete;

private:
    const pjmedia_vid_stream *s_;
};

} // namespace

PJ_DEF(pj_status_t) pjmedia_vid_stream_create(pj_pool_t *pool, unsigned dir, pj_uint64_t stamp,
                                              pjmedia_vid_stream **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    void *mem = pj_pool_calloc(pool, 1, sizeof(pjmedia_vid_stream));
    if (!mem)
        return PJ_ENOMEM;
    pjmedia_vid_stream *s = new (mem) pjmedia_vid_stream();
    s->record_lock.clear();
    s->dir = dir;
    pj_bzero(&s->stat, sizeof(s->stat));
    pj_bzero(&s->channel, sizeof(s->channel));
    pj_bzero(&s->param, sizeof(s->param));
    pj_bzero(&s->jb, sizeof(s->jb));
    s->has_jb = PJ_FALSE;
    s->rx_fmt_id = 0;
    s->stat_unavailable = PJ_FALSE;
    s->stat.start_stamp = stamp;
    *out = s;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_destroy(pjmedia_vid_stream *stream)
{
    return stream ? PJ_SUCCESS : PJ_EINVAL;
}

PJ_DEF(unsigned) pjmedia_vid_stream_get_dir(const pjmedia_vid_stream *stream)
{
    return stream ? stream->dir : 0;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_stat(const pjmedia_vid_stream *stream, unsigned dir,
                                                pjmedia_vid_stream_stat *out)
{
    (void)dir;
    if (!stream || !out)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    if (stream->stat_unavailable)
        return PJ_EINVALIDOP;
    *out = stream->stat;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_channel_stat(pjmedia_vid_stream *stream, int id,
                                                        unsigned flags,
                                                        pjmedia_vid_channel_stat *out,
                                                        pj_bool_t reset)
{
    const unsigned both = PJMEDIA_VID_CHANNEL_ENCODER | PJMEDIA_VID_CHANNEL_DECODER;
    if (!stream || !out || id != 1 || !(flags & both))
        return PJ_EINVAL;
    pj_bzero(out, sizeof(*out));
    RecordGuard guard(stream);
    if (flags & PJMEDIA_VID_CHANNEL_ENCODER) {
        out->enc = stream->channel.enc;
        if (reset)
            pj_bzero(&stream->channel.enc, sizeof(stream->channel.enc));
    }
    if (flags & PJMEDIA_VID_CHANNEL_DECODER) {
        out->dec = stream->channel.dec;
        if (reset)
            pj_bzero(&stream->channel.dec, sizeof(stream->channel.dec));
    }
    return PJ_SUCCESS;
}

PJ_DEF(pjmedia_vid_codec_param)
pjmedia_vid_stream_get_encoder_param(const pjmedia_vid_stream *stream)
{
    pjmedia_vid_codec_param p;
    pj_bzero(&p, sizeof(p));
    if (stream) {
        RecordGuard guard(stream);
        p = stream->param;
    }
    return p;
}

PJ_DEF(pj_uint32_t) pjmedia_vid_stream_get_rx_fmt_id(const pjmedia_vid_stream *stream)
{
    if (!stream)
        return 0;
    RecordGuard guard(stream);
    return stream->rx_fmt_id;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_stat_jbuf(const pjmedia_vid_stream *stream,
                                                     pjmedia_jb_state *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    if (!stream->has_jb)
        return PJ_ENOTFOUND;
    *out = stream->jb;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_stat(pjmedia_vid_stream *stream,
                                                const pjmedia_vid_stream_stat *stat)
{
    if (!stream || !stat)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    stream->stat = *stat;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_channel_stat(pjmedia_vid_stream *stream,
                                                        const pjmedia_vid_channel_stat *stat)
{
    if (!stream || !stat)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    stream->channel = *stat;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_codec_param(pjmedia_vid_stream *stream,
                                                       const pjmedia_vid_codec_param *param)
{
    if (!stream || !param)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    stream->param = *param;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_rx_fmt_id(pjmedia_vid_stream *stream,
                                                     pj_uint32_t fmt_id)
{
    if (!stream)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    stream->rx_fmt_id = fmt_id;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_stat_jbuf(pjmedia_vid_stream *stream,
                                                     const pjmedia_jb_state *state)
{
    if (!stream || !state)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    stream->jb = *state;
    stream->has_jb = PJ_TRUE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_stat_unavailable(pjmedia_vid_stream *stream,
                                                            pj_bool_t on)
{
    if (!stream)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    stream->stat_unavailable = on ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}
