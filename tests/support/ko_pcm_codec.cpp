/*
 * Frames, splits and joins raw samples behind the head, and offers this to pjmedia through two
 * tables of function pointers. Registering puts the single g_factory in a codec manager; the
 * manager then allocates codecs from it, and each codec must be opened before it encodes, parses
 * or decodes. Encoding keeps a copy of the samples, from which a following call with a type-none
 * input builds the redundancy copy. The repacketizers hold only pointers to the frames added, so
 * those buffers must outlive the output call. Nothing here locks, so callers have to serialise
 * their use of a codec and of the factory.
 */
#include "ko_pcm_codec.h"

#include <pj/errno.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <cstring>

namespace {

// Frames gathered by repack_cat and not yet cleared by repack_init. The first n entries of flags
// and body are valid, and toc has meaning only when n is above 0. body points into the callers'
// packets and owns nothing.
struct repack_state
{
    unsigned n;
    pj_uint8_t toc;
    pj_uint8_t flags[KO_PCM_CODEC_MAX_FRAMES];
    const pj_uint8_t *body[KO_PCM_CODEC_MAX_FRAMES];
};

struct pcm_codec
{
    // Must stay the first member: the library holds a pointer to base, and to_codec casts it back
    // to the whole struct.
    pjmedia_codec base;
    // Holds this struct as well as its buffers, so releasing it ends the codec.
    pj_pool_t *pool;
    pj_bool_t open;
    unsigned clock_rate;
    unsigned frame_samples;
    unsigned frame_bytes;
    pj_bool_t dtx;
    pj_bool_t in_dtx;
    pj_bool_t have_last;
    pj_uint8_t *last;                   /* samples of the last encoded frame */
    pj_uint8_t *frame_buf;              /* parse: head + samples per frame */
    repack_state rp[2];
};

struct pcm_factory
{
    pjmedia_codec_factory base;
    pjmedia_codec_mgr *mgr;
    pj_bool_t registered;
};

// The only instance, zeroed at start, so the codec can be registered with one manager at a time.
pcm_factory g_factory;

pcm_codec *to_codec(pjmedia_codec *codec)
{
    return reinterpret_cast<pcm_codec *>(codec);
}

bool all_zero(const pj_uint8_t *p, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) {
        if (p[i])
            return false;
    }
    return true;
}

// Gives the smaller of the frame's capacity and out_size, taking a capacity of 0 as not set:
// capacity 100 with out_size 642 gives 100, capacity 0 gives 642.
unsigned room_of(const pjmedia_frame *f, unsigned out_size)
{
    if (f->capacity && f->capacity < out_size)
        return (unsigned)f->capacity;
    return out_size;
}

pj_status_t codec_init(pjmedia_codec *, pj_pool_t *)
{
    return PJ_SUCCESS;
}

// Fixes the frame size for all later calls. At 16000 Hz and 20 ms, frame_samples is 16 * 20 = 320
// and frame_bytes 640. Other rates, frame lengths or channel counts are refused before any state
// changes.
pj_status_t codec_open(pjmedia_codec *codec, pjmedia_codec_param *param)
{
    if (!codec || !param)
        return PJ_EINVAL;
    pcm_codec *c = to_codec(codec);
    const unsigned rate = param->info.clock_rate;
    const unsigned ms = param->info.frm_ptime;
    if ((rate != 8000 && rate != 16000) || (ms != 10 && ms != 20 && ms != 40 && ms != 60) ||
        param->info.channel_cnt != 1)
        return PJ_EINVAL;
    c->clock_rate = rate;
    c->frame_samples = rate / 1000 * ms;
    c->frame_bytes = c->frame_samples * 2;
    c->dtx = (param->setting.flags & PJMEDIA_CODEC_DTX) != 0;
    c->in_dtx = PJ_FALSE;
    c->have_last = PJ_FALSE;
    // Both buffers come from the codec's pool, so closing does not free them and opening again
    // takes new ones. frame_buf has room for the largest split: 48 * 642 = 30816 bytes with
    // 640-byte frames.
    c->last = static_cast<pj_uint8_t *>(pj_pool_zalloc(c->pool, c->frame_bytes));
    c->frame_buf = static_cast<pj_uint8_t *>(
        pj_pool_zalloc(c->pool, KO_PCM_CODEC_MAX_FRAMES * (KO_PCM_CODEC_HEAD + c->frame_bytes)));
    if (!c->last || !c->frame_buf)
        return PJ_ENOMEM;
    c->rp[0].n = c->rp[1].n = 0;
    c->open = PJ_TRUE;
    return PJ_SUCCESS;
}

// Only marks the codec closed; buffers and gathered frames stay until the pool is released or the
// codec is opened again.
pj_status_t codec_close(pjmedia_codec *codec)
{
    if (!codec)
        return PJ_EINVAL;
    to_codec(codec)->open = PJ_FALSE;
    return PJ_SUCCESS;
}

// Applies the DTX flag alone; a different rate or frame length in param is ignored. in_dtx keeps
// its value until the next audio frame is encoded.
pj_status_t codec_modify(pjmedia_codec *codec, const pjmedia_codec_param *param)
{
    if (!codec || !param)
        return PJ_EINVAL;
    to_codec(codec)->dtx = (param->setting.flags & PJMEDIA_CODEC_DTX) != 0;
    return PJ_SUCCESS;
}

// Splits a packet into frames that each have their own head. On entry frame_cnt is the room in
// frames, on return the number filled, and 0 on failure once the room has been read. ts is the
// time of the packet's last frame.
pj_status_t codec_parse(pjmedia_codec *codec, void *pkt, pj_size_t pkt_size,
                        const pj_timestamp *ts, unsigned, unsigned *frame_cnt,
                        pjmedia_frame frames[])
{
    if (!frame_cnt || *frame_cnt == 0)
        return PJ_EINVAL;
    const unsigned room = *frame_cnt;
    *frame_cnt = 0;
    if (!codec || !pkt || !ts || !frames)
        return PJ_EINVAL;
    pcm_codec *c = to_codec(codec);
    if (!c->open)
        return PJ_EINVALIDOP;
    const pj_uint8_t *data = static_cast<const pj_uint8_t *>(pkt);
    // At least one whole frame must follow the head, so the one-byte DTX output of codec_encode is
    // refused here too.
    if (pkt_size <= KO_PCM_CODEC_HEAD || data[0] != KO_PCM_CODEC_TOC ||
        (pkt_size - KO_PCM_CODEC_HEAD) % c->frame_bytes)
        return PJ_EINVAL;
    const unsigned n = (unsigned)((pkt_size - KO_PCM_CODEC_HEAD) / c->frame_bytes);
    if (n == 1) {
        // A single frame is passed on without a copy, so f.buf is the caller's packet and lives
        // only as long as that does.
        pjmedia_frame &f = frames[0];
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.bit_info = PJMEDIA_AUD_FRM_OPUS_REGULAR;
        f.buf = pkt;
        f.size = pkt_size;
        f.capacity = pkt_size;
        f.timestamp = *ts;
        *frame_cnt = 1;
        return PJ_SUCCESS;
    }
    // When room is short the newest frames are left out, since the split starts with the oldest.
    unsigned cnt = n < room ? n : room;
    if (cnt > KO_PCM_CODEC_MAX_FRAMES)
        cnt = KO_PCM_CODEC_MAX_FRAMES;
    const unsigned one = KO_PCM_CODEC_HEAD + c->frame_bytes;
    for (unsigned i = 0; i < cnt; ++i) {
        // The copies lie in frame_buf, so the next split of a longer packet overwrites the frames
        // returned by this one.
        pj_uint8_t *out = c->frame_buf + i * one;
        const pj_uint8_t *body = data + KO_PCM_CODEC_HEAD + i * c->frame_bytes;
        out[0] = KO_PCM_CODEC_TOC;
        // The packet's flag byte covers all its frames together, so each frame's own is worked out
        // again from its samples.
        out[1] = all_zero(body, c->frame_bytes) ? 0x00 : 0x80;
        std::memcpy(out + KO_PCM_CODEC_HEAD, body, c->frame_bytes);
        pjmedia_frame &f = frames[i];
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.bit_info = PJMEDIA_AUD_FRM_OPUS_REGULAR;
        f.buf = out;
        f.size = one;
        f.capacity = one;
        // Counts back from the last frame using n, not cnt, so frames left out do not shift the
        // times. Three frames of 320 samples get ts - 640, ts - 320 and ts.
        f.timestamp.u64 = ts->u64 - (pj_uint64_t)(n - 1 - i) * c->frame_samples;
    }
    *frame_cnt = cnt;
    return PJ_SUCCESS;
}

// Encodes one frame, or repeats the last one when the input type is none. Success is the value 1,
// not PJ_SUCCESS, so callers must not test for 0.
pj_status_t codec_encode(pjmedia_codec *codec, const pjmedia_frame *input, unsigned out_size,
                         pjmedia_frame *output)
{
    if (!codec || !input || !output)
        return PJ_EINVAL;
    pcm_codec *c = to_codec(codec);
    output->size = 0;
    output->bit_info = 0;
    if (!c->open || !output->buf)
        return PJ_EINVAL;
    pj_uint8_t *out = static_cast<pj_uint8_t *>(output->buf);
    const unsigned room = room_of(output, out_size);
    const unsigned one = KO_PCM_CODEC_HEAD + c->frame_bytes;

    if (input->type == PJMEDIA_FRAME_TYPE_NONE) {
        /* The redundancy copy of the frame just encoded. */
        if (!c->have_last)
            return 1;
        if (room < one)
            return PJ_ETOOSMALL;
        out[0] = KO_PCM_CODEC_TOC;
        out[1] = all_zero(c->last, c->frame_bytes) ? 0x00 : 0x80;
        std::memcpy(out + KO_PCM_CODEC_HEAD, c->last, c->frame_bytes);
        output->type = PJMEDIA_FRAME_TYPE_AUDIO;
        output->size = one;
        output->bit_info = PJMEDIA_AUD_FRM_OPUS_REDUNDANCY;
        output->vad = 1;
        return 1;
    }
    if (input->type != PJMEDIA_FRAME_TYPE_AUDIO || !input->buf ||
        input->size != c->frame_bytes)
        return PJ_EINVAL;
    const pj_uint8_t *pcm = static_cast<const pj_uint8_t *>(input->buf);
    const bool silent = all_zero(pcm, c->frame_bytes);
    // Saved before the DTX and room checks, so a silent frame, or one that did not fit, is also
    // what a later redundancy call repeats.
    std::memcpy(c->last, pcm, c->frame_bytes);
    c->have_last = PJ_TRUE;
    output->timestamp = input->timestamp;
    // bit_info stays 0 on this path, which makes repack_cat answer PJ_EIGNORED for a DTX frame
    // instead of joining it.
    if (c->dtx && silent) {
        if (room < 1)
            return PJ_ETOOSMALL;
        c->in_dtx = PJ_TRUE;
        out[0] = KO_PCM_CODEC_TOC;
        output->type = PJMEDIA_FRAME_TYPE_AUDIO;
        output->size = 1;
        output->vad = 0;
        output->audio_level = 127;
        return 1;
    }
    if (room < one)
        return PJ_ETOOSMALL;
    c->in_dtx = PJ_FALSE;
    out[0] = KO_PCM_CODEC_TOC;
    out[1] = silent ? 0x00 : 0x80;
    std::memcpy(out + KO_PCM_CODEC_HEAD, pcm, c->frame_bytes);
    output->type = PJMEDIA_FRAME_TYPE_AUDIO;
    output->size = one;
    output->bit_info = PJMEDIA_AUD_FRM_OPUS_REGULAR;
    output->vad = silent ? 0 : 1;
    output->audio_level = silent ? 127 : 0x80;
    return 1;
}

// Takes exactly one frame and strips its head; a packet of several has to go through codec_parse
// first.
pj_status_t codec_decode(pjmedia_codec *codec, const pjmedia_frame *input, unsigned out_size,
                         pjmedia_frame *output)
{
    if (!codec || !input || !output || !output->buf)
        return PJ_EINVAL;
    pcm_codec *c = to_codec(codec);
    output->size = 0;
    if (!c->open)
        return PJ_EINVALIDOP;
    const pj_uint8_t *in = static_cast<const pj_uint8_t *>(input->buf);
    if (!in || input->size != KO_PCM_CODEC_HEAD + c->frame_bytes || in[0] != KO_PCM_CODEC_TOC)
        return PJ_EINVAL;
    if (room_of(output, out_size) < c->frame_bytes)
        return PJ_ETOOSMALL;
    std::memcpy(output->buf, in + KO_PCM_CODEC_HEAD, c->frame_bytes);
    output->type = PJMEDIA_FRAME_TYPE_AUDIO;
    output->size = c->frame_bytes;
    output->timestamp = input->timestamp;
    return PJ_SUCCESS;
}

// Fills one frame with zeros and leaves the output timestamp as the caller set it.
pj_status_t codec_recover(pjmedia_codec *codec, unsigned out_size, pjmedia_frame *output)
{
    if (!codec || !output || !output->buf)
        return PJ_EINVAL;
    pcm_codec *c = to_codec(codec);
    output->size = 0;
    if (!c->open)
        return PJ_EINVALIDOP;
    if (room_of(output, out_size) < c->frame_bytes)
        return PJ_ETOOSMALL;
    std::memset(output->buf, 0, c->frame_bytes);
    output->type = PJMEDIA_FRAME_TYPE_AUDIO;
    output->size = c->frame_bytes;
    return PJ_SUCCESS;
}

// Reports the state left by the last audio frame encoded; a redundancy call does not change it.
pj_status_t codec_get_in_dtx(pjmedia_codec *codec, pj_bool_t *in_dtx)
{
    if (!codec || !in_dtx)
        return PJ_EINVAL;
    *in_dtx = to_codec(codec)->in_dtx;
    return PJ_SUCCESS;
}

// Only the lowest bit counts: odd values select rp[0], even ones rp[1].
repack_state *select_rp(pcm_codec *c, unsigned which)
{
    return &c->rp[(which & 1u) ? 0 : 1];
}

pj_status_t repack_init(pjmedia_codec *codec, unsigned which)
{
    if (!codec)
        return PJ_EINVAL;
    select_rp(to_codec(codec), which)->n = 0;
    return PJ_SUCCESS;
}

// Adds every frame of a packet to the chosen repacketizer, or none: all checks come before the
// first write. The samples are not copied, so the packet must stay unchanged until the output is
// built.
pj_status_t repack_cat(pjmedia_codec *codec, unsigned which, const pjmedia_frame *frame,
                       unsigned limit)
{
    if (!codec || !frame)
        return PJ_EINVAL;
    pcm_codec *c = to_codec(codec);
    repack_state *rp = select_rp(c, which);
    if (!(frame->bit_info & (PJMEDIA_AUD_FRM_OPUS_REDUNDANCY | PJMEDIA_AUD_FRM_OPUS_REGULAR)))
        return PJ_EIGNORED;
    // A size limit is accepted only for odd values of which; 0 means no limit.
    if (limit > 0 && !(which & 1u))
        return PJ_EINVAL;
    if (!c->open || !frame->buf || frame->size <= KO_PCM_CODEC_HEAD)
        return PJ_EINVAL;
    const pj_uint8_t *data = static_cast<const pj_uint8_t *>(frame->buf);
    if ((frame->size - KO_PCM_CODEC_HEAD) % c->frame_bytes)
        return PJ_EINVALIDOP;
    if (rp->n > 0 && data[0] != rp->toc)
        return PJ_EINVALIDOP;
    const unsigned add = (unsigned)((frame->size - KO_PCM_CODEC_HEAD) / c->frame_bytes);
    if (rp->n + add > KO_PCM_CODEC_MAX_FRAMES)
        return PJ_EINVALIDOP;
    // Measures the packet as it would be after the addition. With 640-byte frames, two held and
    // one added make 2 + 3 * 640 = 1922 bytes, so a limit of 1921 refuses it.
    if (limit > 0 && KO_PCM_CODEC_HEAD + (rp->n + add) * c->frame_bytes > limit)
        return PJ_ETOOBIG;
    rp->toc = data[0];
    for (unsigned i = 0; i < add; ++i) {
        rp->flags[rp->n] = data[1];
        rp->body[rp->n] = data + KO_PCM_CODEC_HEAD + i * c->frame_bytes;
        ++rp->n;
    }
    return PJ_SUCCESS;
}

// Writes frames first to last, both included, as one packet. len is the room on entry and the
// bytes written on return, 0 on failure. The gathered frames are kept, so further ranges can be
// written until repack_init clears them.
pj_status_t repack_out_range(pjmedia_codec *codec, unsigned which, pj_uint32_t content,
                             int first, int last, unsigned *len, pjmedia_frame *frame)
{
    if (!codec || !len || !frame)
        return PJ_EINVAL;
    const unsigned room = room_of(frame, *len);
    *len = 0;
    frame->size = 0;
    frame->bit_info = 0;
    frame->type = PJMEDIA_FRAME_TYPE_NONE;
    pcm_codec *c = to_codec(codec);
    repack_state *rp = select_rp(c, which);
    if (first < 0 || (last >= 0 && last < first))
        return PJ_EINVAL;
    if (rp->n == 0)
        return PJ_EIGNORED;
    if ((unsigned)first >= rp->n)
        return PJ_EINVALIDOP;
    // A negative or too large last means up to the newest frame: with 3 frames held, first 1 and
    // last -1 give frames 1 and 2.
    if (last < 0 || (unsigned)last >= rp->n)
        last = (int)rp->n - 1;
    if (!frame->buf)
        return PJ_EINVAL;
    const unsigned frames = (unsigned)(last - first + 1);
    const unsigned size = KO_PCM_CODEC_HEAD + frames * c->frame_bytes;
    if (size > room)
        return PJ_ETOOBIG;
    pj_uint8_t *out = static_cast<pj_uint8_t *>(frame->buf);
    pj_uint8_t flags = 0;
    for (int i = first; i <= last; ++i) {
        // The joined packet is marked non-silent as soon as one of its frames is.
        flags |= rp->flags[i];
        std::memmove(out + KO_PCM_CODEC_HEAD + (unsigned)(i - first) * c->frame_bytes,
                     rp->body[i], c->frame_bytes);
    }
    out[0] = rp->toc;
    out[1] = flags;
    *len = size;
    frame->type = PJMEDIA_FRAME_TYPE_AUDIO;
    frame->size = size;
    frame->bit_info = content;
    return PJ_SUCCESS;
}

pj_status_t repack_out(pjmedia_codec *codec, unsigned which, pj_uint32_t content, unsigned *len,
                       pjmedia_frame *frame)
{
    return repack_out_range(codec, which, content, 0, -1, len, frame);
}

// Filled by position, so the order must follow pjmedia_codec_op; the null entries are operations
// this codec does not offer.
pjmedia_codec_op g_codec_op = {
    &codec_init,    &codec_open,    &codec_close,      &codec_modify,
    &codec_parse,   &codec_encode,  &codec_decode,     &codec_recover,
    nullptr,        &codec_get_in_dtx, &repack_init,   &repack_cat,
    &repack_out,    &repack_out_range, nullptr,
};

// The one test behind both allocation and default settings. The name is compared without regard to
// case, and a null info is refused.
bool accepts(const pjmedia_codec_info *info)
{
    return info && info->type == PJMEDIA_TYPE_AUDIO && info->channel_cnt == 1 &&
           (info->clock_rate == 8000 || info->clock_rate == 16000) &&
           pj_stricmp2(&info->encoding_name, KO_PCM_CODEC_NAME) == 0;
}

pj_status_t factory_test_alloc(pjmedia_codec_factory *, const pjmedia_codec_info *info)
{
    return accepts(info) ? PJ_SUCCESS : PJ_ENOTSUP;
}

pj_status_t factory_default_attr(pjmedia_codec_factory *, const pjmedia_codec_info *info,
                                 pjmedia_codec_param *param)
{
    if (!accepts(info) || !param)
        return PJ_EINVAL;
    // Zeroing leaves the DTX flag off unless the caller sets it before opening.
    std::memset(param, 0, sizeof(*param));
    param->info.clock_rate = info->clock_rate;
    param->info.channel_cnt = 1;
    param->info.avg_bps = info->clock_rate * 16;
    param->info.min_bps = param->info.avg_bps;
    param->info.max_bps = param->info.avg_bps;
    param->info.frm_per_pkt = 1;
    param->info.frm_ptime = 20;
    param->info.pcm_bits_per_sample = 16;
    param->info.pt = (pj_uint8_t)info->pt;
    // One 20 ms frame with its head: 2 + 16 * 20 * 2 = 642 bytes at 16000 Hz.
    param->info.max_rx_frame_size = KO_PCM_CODEC_HEAD + info->clock_rate / 1000 * 20 * 2;
    param->setting.frm_per_pkt = 1;
    return PJ_SUCCESS;
}

pj_status_t factory_enum_info(pjmedia_codec_factory *, unsigned *count,
                              pjmedia_codec_info codecs[])
{
    if (!count || (*count && !codecs))
        return PJ_EINVAL;
    const unsigned rates[] = {16000, 8000};
    unsigned n = 0;
    // Room for one entry yields the 16000 Hz codec only.
    for (; n < 2 && n < *count; ++n)
        codecs[n] = ko_pcm_codec_info(rates[n]);
    *count = n;
    return PJ_SUCCESS;
}

pj_status_t factory_alloc_codec(pjmedia_codec_factory *factory, const pjmedia_codec_info *info,
                                pjmedia_codec **codec)
{
    if (!codec)
        return PJ_EINVAL;
    *codec = nullptr;
    if (!accepts(info) || !g_factory.mgr)
        return PJ_EINVAL;
    pj_pool_t *pool = pj_pool_create(g_factory.mgr->pf, "ko-pcm%p", 4096, 4096, nullptr);
    if (!pool)
        return PJ_ENOMEM;
    // Zeroed memory means the codec starts closed, so it is unusable until codec_open.
    pcm_codec *c = PJ_POOL_ZALLOC_T(pool, pcm_codec);
    if (!c) {
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    c->pool = pool;
    c->base.op = &g_codec_op;
    c->base.factory = factory;
    c->base.codec_data = c;
    *codec = &c->base;
    return PJ_SUCCESS;
}

// Frees the codec itself along with its buffers, including frames that codec_parse returned from
// frame_buf.
pj_status_t factory_dealloc_codec(pjmedia_codec_factory *, pjmedia_codec *codec)
{
    if (!codec)
        return PJ_EINVAL;
    pj_pool_release(to_codec(codec)->pool);
    return PJ_SUCCESS;
}

pj_status_t factory_destroy(void)
{
    return ko_pcm_codec_unregister();
}

pjmedia_codec_factory_op g_factory_op = {
    &factory_test_alloc,  &factory_default_attr,  &factory_enum_info,
    &factory_alloc_codec, &factory_dealloc_codec, &factory_destroy,
};

} // namespace

pjmedia_codec_info ko_pcm_codec_info(unsigned clock_rate)
{
    pjmedia_codec_info i;
    std::memset(&i, 0, sizeof(i));
    i.type = PJMEDIA_TYPE_AUDIO;
    i.pt = KO_PCM_CODEC_PT;
    i.encoding_name = pj_str(const_cast<char *>(KO_PCM_CODEC_NAME));
    i.clock_rate = clock_rate;
    i.channel_cnt = 1;
    i.lib = PJMEDIA_CODEC_LIB_BUILTIN;
    return i;
}

pj_status_t ko_pcm_codec_register(pjmedia_codec_mgr *mgr)
{
    if (!mgr)
        return PJ_EINVAL;
    if (g_factory.registered)
        return PJ_EEXISTS;
    g_factory.base.op = &g_factory_op;
    g_factory.base.factory_data = &g_factory;
    // Set before registering because factory_alloc_codec takes its pool factory from it; cleared
    // again on failure so that allocation is refused.
    g_factory.mgr = mgr;
    const pj_status_t st = pjmedia_codec_mgr_register_factory(mgr, &g_factory.base);
    if (st != PJ_SUCCESS) {
        g_factory.mgr = nullptr;
        return st;
    }
    g_factory.registered = PJ_TRUE;
    return PJ_SUCCESS;
}

pj_status_t ko_pcm_codec_unregister(void)
{
    if (!g_factory.registered)
        return PJ_SUCCESS;
    // Cleared before the manager is called, so a nested call through factory_destroy would return
    // at once.
    g_factory.registered = PJ_FALSE;
    const pj_status_t st = pjmedia_codec_mgr_unregister_factory(g_factory.mgr, &g_factory.base);
    g_factory.mgr = nullptr;
    return st;
}

unsigned ko_pcm_codec_frame_bytes(const pjmedia_codec *codec)
{
    // The table's address identifies this codec; without the check, the cast would read another
    // codec's memory as a pcm_codec.
    if (!codec || codec->op != &g_codec_op)
        return 0;
    const pcm_codec *c = reinterpret_cast<const pcm_codec *>(codec);
    return c->open ? c->frame_bytes : 0;
}
