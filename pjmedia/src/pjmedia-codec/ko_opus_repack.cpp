/* The codec's two repacketizers: the audio stream collects single-frame
 * packets in one and emits them again as one packet under a byte limit,
 * for the prefix of older frames it sends as redundancy. The emitted size
 * is worked out from the frame lengths before anything is written, so a
 * limit is checked without building the packet. */
#include "ko_opus_int.h"

#include <pj/errno.h>
#include <pj/log.h>

// Holds packets in one of two Opus repacketizers and writes a chosen run of their frames as a
// single packet. A caller resets one with init, adds packets with cat, then emits all frames, a
// range, or the longest run that fits. Only the repacketizer picked by an odd selector has running
// totals, in c->acct; cat uses them to refuse a packet that would pass a limit, so init and cat
// keep them in step with its frames.
#define THIS_FILE KO_OPUS_THIS_FILE

static ko_opus_codec *to_codec(pjmedia_codec *codec)
{
    return reinterpret_cast<ko_opus_codec *>(codec);
}

static pj_status_t map_lib_error(int rc)
{
    switch (rc) {
    case OPUS_INVALID_PACKET:
        return PJ_EINVALIDOP;
    case OPUS_BUFFER_TOO_SMALL:
        return PJ_ETOOBIG;
    case OPUS_BAD_ARG:
        return PJ_EINVAL;
    default:
        return PJ_EUNKNOWN;
    }
}

// Just the lowest bit counts: 1 and 3 both give rp[0], 0 and 2 give rp[1]. The totals in acct
// describe rp[0].
static OpusRepacketizer *select_rp(ko_opus_codec *c, unsigned which)
{
    return c->rp[(which & 1u) ? 0 : 1];
}

// Opus writes a frame length below 252 in one byte and a longer one in two, so 251 costs 1 and 252
// costs 2.
static unsigned len_bytes(int len)
{
    return len < 252 ? 1u : 2u;
}

// Adds a header byte, a count byte above two frames, the frame data, and length fields when the
// sizes differ. Frames of 100, 100 and 300 give 1 + 500 + 1 + 2 = 504; three of 100 give 302. Zero
// means an empty range or an unreadable length, as a real packet has at least its header.
pj_uint32_t ko_opus_repack_emitted_size(const ko_opus_codec *c, OpusRepacketizer *rp, int first,
                                        int last)
{
    const int n = last - first + 1;
    if (n <= 0)
        return 0;
    pj_uint32_t data = 0;
    pj_uint32_t lens = 0;
    pj_bool_t differ = PJ_FALSE;
    int len0 = -1;
    for (int i = first; i <= last; ++i) {
        const int len = c->lib->repacketizer_get_frame_len(rp, i);
        if (len < 0)
            return 0;
        if (len0 < 0)
            len0 = len;
        else if (len != len0)
            differ = PJ_TRUE;
        data += (pj_uint32_t)len;
        // The last frame has no length field: its size follows from where the packet ends.
        if (i != last)
            lens += len_bytes(len);
    }
    pj_uint32_t size = 1 + data;
    if (n > 2)
        size += 1;
    if (differ)
        size += lens;
    return size;
}

/* The same from the accounting of the first repacketizer, all frames. */
static pj_uint32_t acct_emitted_size(const ko_opus_repack_acct *a, int nb, int last_len)
{
    pj_uint32_t size = 1 + a->data_bytes;
    if (nb > 2)
        size += 1;
    // len_bytes counts a field for each frame held, but the last one is emitted without it.
    if (a->lengths_differ)
        size += a->len_bytes - len_bytes(last_len);
    return size;
}

pj_status_t ko_opus_repack_init(pjmedia_codec *codec, unsigned which)
{
    if (!codec)
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);
    OpusRepacketizer *rp = select_rp(c, which);
    if (!rp)
        return PJ_EINVALIDOP;
    c->lib->repacketizer_init(rp);
    // The totals empty together with the frames they count; -1 marks an unknown first length, as 0
    // is a possible one.
    if (which & 1u) {
        c->acct.data_bytes = 0;
        c->acct.len_bytes = 0;
        c->acct.lengths_differ = PJ_FALSE;
        c->acct.first_len = -1;
    }
    return PJ_SUCCESS;
}

pj_status_t ko_opus_repack_cat(pjmedia_codec *codec, unsigned which, const pjmedia_frame *frame,
                               unsigned limit)
{
    if (!codec || !frame)
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);
    OpusRepacketizer *rp = select_rp(c, which);
    if (!rp)
        return PJ_EINVALIDOP;
    if (!(frame->bit_info & (PJMEDIA_AUD_FRM_OPUS_REDUNDANCY | PJMEDIA_AUD_FRM_OPUS_REGULAR)))
        return PJ_EIGNORED;
    const pj_bool_t first = (which & 1u) != 0;
    // The second repacketizer has no totals to check a limit against, so a limit there is refused,
    // not ignored.
    if (limit > 0 && !first)
        return PJ_EINVAL;
    if (!frame->buf || frame->size == 0 || frame->size > 0x7fffffff)
        return PJ_EINVAL;

    const int before = c->lib->repacketizer_get_nb_frames(rp);
    /* The repacketizer keeps pointers into the frame: the caller keeps it
     * alive until the repacketizer is reset or emitted from. */
    const int rc = c->lib->repacketizer_cat(rp, static_cast<const unsigned char *>(frame->buf),
                                            (opus_int32)frame->size);
    if (rc != OPUS_OK)
        return map_lib_error(rc);
    const int after = c->lib->repacketizer_get_nb_frames(rp);
    if (!first)
        return PJ_SUCCESS;

    // Works on a copy, so a refused packet leaves the stored totals untouched while set_nb_frames
    // drops its frames.
    ko_opus_repack_acct a = c->acct;
    int last_len = 0;
    for (int i = before; i < after; ++i) {
        const int len = c->lib->repacketizer_get_frame_len(rp, i);
        if (len < 0) {
            c->lib->repacketizer_set_nb_frames(rp, before);
            return PJ_EUNKNOWN;
        }
        if (a.first_len < 0)
            a.first_len = len;
        else if (len != a.first_len)
            a.lengths_differ = PJ_TRUE;
        a.data_bytes += (pj_uint32_t)len;
        a.len_bytes += len_bytes(len);
        last_len = len;
    }
    // The limit covers the whole emitted packet: with 100 and 100 held (201 bytes), adding 300
    // makes 504, so a limit of 500 undoes the addition. A limit of 0 means none.
    if (limit > 0 && after > 0 && acct_emitted_size(&a, after, last_len) > limit) {
        c->lib->repacketizer_set_nb_frames(rp, before);
        return PJ_ETOOBIG;
    }
    c->acct = a;
    return PJ_SUCCESS;
}

pj_status_t ko_opus_repack_out_range(pjmedia_codec *codec, unsigned which, unsigned content,
                                     int first, int last, unsigned *len, pjmedia_frame *frame)
{
    if (!codec || !len || !frame)
        return PJ_EINVAL;
    // len brings the room in and takes the written size out; clearing it now makes the failures
    // below report 0.
    const unsigned room = *len;
    *len = 0;
    frame->size = 0;
    frame->bit_info = 0;
    frame->type = PJMEDIA_FRAME_TYPE_NONE;
    ko_opus_codec *c = to_codec(codec);
    OpusRepacketizer *rp = select_rp(c, which);
    if (!rp)
        return PJ_EINVALIDOP;
    if (first < 0 || (last >= 0 && last < first))
        return PJ_EINVAL;
    const int nb = c->lib->repacketizer_get_nb_frames(rp);
    if (nb <= 0)
        return PJ_EIGNORED;
    if (first >= nb)
        return PJ_EINVALIDOP;
    if (last < 0)
        last = nb - 1;
    if (!frame->buf)
        return PJ_EINVAL;

    /* Never past the frame's own room, whatever the caller says. */
    unsigned limit = room;
    if (frame->capacity && frame->capacity < limit)
        limit = (unsigned)frame->capacity;
    if (limit > 0x7fffffff)
        limit = 0x7fffffff;
    const opus_int32 n = c->lib->repacketizer_out_range(
        rp, first, last + 1, static_cast<unsigned char *>(frame->buf), (opus_int32)limit);
    if (n < 0)
        return map_lib_error(n);
    *len = (unsigned)n;
    // A one-byte result is a header without audio, so the frame keeps type NONE and size 0
    // although *len says 1.
    if (n > 1) {
        frame->type = PJMEDIA_FRAME_TYPE_AUDIO;
        frame->size = (pj_size_t)n;
        frame->bit_info = content;
    }
    return PJ_SUCCESS;
}

pj_status_t ko_opus_repack_out(pjmedia_codec *codec, unsigned which, unsigned content,
                               unsigned *len, pjmedia_frame *frame)
{
    return ko_opus_repack_out_range(codec, which, content, 0, -1, len, frame);
}

pj_status_t ko_opus_repack_out_fit(pjmedia_codec *codec, unsigned which, unsigned content,
                                   int first, int *last, unsigned *len, pjmedia_frame *frame)
{
    if (!codec || !last || !len || !frame)
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);
    OpusRepacketizer *rp = select_rp(c, which);
    if (!rp)
        return PJ_EINVALIDOP;
    if (first < 0) {
        *len = 0;
        return PJ_EINVAL;
    }
    const int nb = c->lib->repacketizer_get_nb_frames(rp);
    if (nb <= 0) {
        *len = 0;
        return PJ_EIGNORED;
    }
    if (first >= nb) {
        *len = 0;
        return PJ_EINVALIDOP;
    }
    // The same clamp as in ko_opus_repack_out_range, which reads *len again: it must still hold
    // the caller's room then.
    unsigned room = *len;
    if (frame->capacity && frame->capacity < room)
        room = (unsigned)frame->capacity;
    int fit = -1;
    // The size never shrinks as frames are added, so the first run too big ends the search.
    // Lengths 100, 100, 300 with room for 300 measure 101, 201, 504, and fit stays at 1.
    for (int i = first; i < nb; ++i) {
        const pj_uint32_t size = ko_opus_repack_emitted_size(c, rp, first, i);
        if (size == 0 || size > room)
            break;
        fit = i;
    }
    if (fit < 0) {
        *len = 0;
        frame->size = 0;
        frame->bit_info = 0;
        frame->type = PJMEDIA_FRAME_TYPE_NONE;
        return PJ_ETOOBIG;
    }
    *last = fit;
    return ko_opus_repack_out_range(codec, which, content, first, fit, len, frame);
}
