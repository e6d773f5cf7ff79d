/* The least record the call's readers were written against: a stream
 * made by pjmedia_vid_stream_create_least() holds only what tests set. */
#include "vid_stream_int.h"

#include <pj/errno.h>
#include <pj/string.h>

#include <atomic>
#include <new>

namespace {

// Keeps a plain record of stream statistics, codec parameters, receive format id and jitter-buffer
// state: setters store whole values, getters copy them back out. Creation takes the record and its
// parameter block from the caller's pool. Readers and writers of the stored values hold a spin
// lock on the stream through the guard while they copy, so a reader does not see a half-written
// struct; the direction query reads without it. A stream must come from the create call first, as
// that puts the lock flag in its cleared state.
class RecordGuard
{
public:
    explicit RecordGuard(const pjmedia_vid_stream *s) : s_(s)
    {
        // test_and_set returns the previous value, so the loop ends when the flag was clear. A
        // second guard on the same stream in the same thread would spin forever; keep guarded
        // sections short and don't nest them.
        while (s_->st.least_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~RecordGuard() { s_->st.least_lock.clear(std::memory_order_release); }
    // A copied guard would clear the flag twice, and the second clear could open a lock that
    // another thread holds by then.
    RecordGuard(const RecordGuard &) = delete;
    RecordGuard &operator=(const RecordGuard &) = delete;

private:
    const pjmedia_vid_stream *s_;
};

} // namespace

PJ_DEF(pj_status_t) pjmedia_vid_stream_create_least(pj_pool_t *pool, unsigned dir,
                                                    pj_uint64_t stamp, pjmedia_vid_stream **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    void *mem = pj_pool_calloc(pool, 1, sizeof(pjmedia_vid_stream));
    void *pmem = pj_pool_calloc(pool, 1, sizeof(pjmedia_vid_codec_param));
    if (!mem || !pmem)
        return PJ_ENOMEM;
    pjmedia_vid_stream *s = new (mem) pjmedia_vid_stream();
    // A flag left set here would make the first guard spin without end.
    s->st.least_lock.clear();
    // Makes the direction query answer from least_dir instead of info.dir.
    s->st.least = PJ_TRUE;
    s->st.least_dir = dir;
    // The parameter block exists from the start, so the codec parameter setter has somewhere to
    // write.
    s->param = static_cast<pjmedia_vid_codec_param *>(pmem);
    s->st.least_stat.start_stamp = stamp;
    *out = s;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_destroy_least(pjmedia_vid_stream *stream)
{
    // Nothing is released here: the memory belongs to the pool and lives as long as the pool keeps
    // it.
    return stream ? PJ_SUCCESS : PJ_EINVAL;
}

PJ_DEF(unsigned) pjmedia_vid_stream_get_dir(const pjmedia_vid_stream *stream)
{
    return stream ? (stream->st.least ? stream->st.least_dir : stream->info.dir) : 0;
}

// The same record comes back whatever dir is passed. While the unavailable flag is set, out is
// left untouched.
PJ_DEF(pj_status_t) pjmedia_vid_stream_get_stat(const pjmedia_vid_stream *stream, unsigned dir,
                                                pjmedia_vid_stream_stat *out)
{
    (void)dir;
    if (!stream || !out)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    if (stream->st.least_stat_unavailable)
        return PJ_EINVALIDOP;
    *out = stream->st.least_stat;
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
    // A direction that was not asked for reads as zeros; on bad arguments out is not touched.
    pj_bzero(out, sizeof(*out));
    RecordGuard guard(stream);
    if (flags & PJMEDIA_VID_CHANNEL_ENCODER) {
        out->enc = stream->st.least_channel.enc;
        // Copy and clear happen under one guard, so values stored by another thread can't slip in
        // between and be lost. Asking for the encoder alone with reset leaves the decoder counters
        // as they were.
        if (reset)
            pj_bzero(&stream->st.least_channel.enc, sizeof(stream->st.least_channel.enc));
    }
    if (flags & PJMEDIA_VID_CHANNEL_DECODER) {
        out->dec = stream->st.least_channel.dec;
        if (reset)
            pj_bzero(&stream->st.least_channel.dec, sizeof(stream->st.least_channel.dec));
    }
    return PJ_SUCCESS;
}

PJ_DEF(pjmedia_vid_codec_param)
pjmedia_vid_stream_get_encoder_param(const pjmedia_vid_stream *stream)
{
    pjmedia_vid_codec_param p;
    pj_bzero(&p, sizeof(p));
    if (stream) {
        // The inner scope drops the lock before the return; a null stream yields the zeroed
        // struct.
        RecordGuard guard(stream);
        if (stream->param)
            p = *stream->param;
    }
    return p;
}

PJ_DEF(pj_uint32_t) pjmedia_vid_stream_get_rx_fmt_id(const pjmedia_vid_stream *stream)
{
    if (!stream)
        return 0;
    RecordGuard guard(stream);
    return stream->st.least_rx_fmt_id;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_stat_jbuf(const pjmedia_vid_stream *stream,
                                                     pjmedia_jb_state *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    // Tells a state that was never stored apart from one stored as all zeros.
    if (!stream->st.least_has_jb)
        return PJ_ENOTFOUND;
    *out = stream->st.least_jb;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_stat(pjmedia_vid_stream *stream,
                                                const pjmedia_vid_stream_stat *stat)
{
    if (!stream || !stat)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    // Replaces the whole struct, including the start_stamp given at creation, and leaves the
    // unavailable flag alone.
    stream->st.least_stat = *stat;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_channel_stat(pjmedia_vid_stream *stream,
                                                        const pjmedia_vid_channel_stat *stat)
{
    if (!stream || !stat)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    stream->st.least_channel = *stat;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_codec_param(pjmedia_vid_stream *stream,
                                                       const pjmedia_vid_codec_param *param)
{
    if (!stream || !param)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    // The new values go into the existing block, so the param pointer itself stays the same.
    if (!stream->param)
        return PJ_EINVALIDOP;
    *stream->param = *param;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_rx_fmt_id(pjmedia_vid_stream *stream,
                                                     pj_uint32_t fmt_id)
{
    if (!stream)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    stream->st.least_rx_fmt_id = fmt_id;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_stat_jbuf(pjmedia_vid_stream *stream,
                                                     const pjmedia_jb_state *state)
{
    if (!stream || !state)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    stream->st.least_jb = *state;
    // Raised under the same guard as the copy, so a reader that sees the flag also sees the state.
    stream->st.least_has_jb = PJ_TRUE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_stat_unavailable(pjmedia_vid_stream *stream,
                                                            pj_bool_t on)
{
    if (!stream)
        return PJ_EINVAL;
    RecordGuard guard(stream);
    // Any nonzero value is stored as PJ_TRUE, so 5 becomes PJ_TRUE. The stored statistics are kept
    // and can be read again once the flag is turned off.
    stream->st.least_stat_unavailable = on ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}
