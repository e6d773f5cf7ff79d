/* Cutting one payload out of consecutive cached frames: the codec's first
 * repacketizer collects them under a byte limit and emits them as one
 * packet. The send path packs its pending frames this way (kind 4), the
 * prefix of older frames its redundancy copies (kind 2), the out-of-band
 * resend its runs (with non-speech trimmed).
 *
 * The caller holds the cache's mutex while the entries are read; nothing
 * is allocated. */
#ifndef __PJMEDIA_STREAM_STREAM_CACHE_REPACK_H__
#define __PJMEDIA_STREAM_STREAM_CACHE_REPACK_H__

#include <pjmedia/codec.h>
#include <pjmedia/stream/ko_stream_cache.h>

PJ_BEGIN_DECL

#define STREAM_REPACK_NORMAL PJMEDIA_AUD_FRM_OPUS_REGULAR    /* kind 4 */
#define STREAM_REPACK_FEC_PREFIX PJMEDIA_AUD_FRM_OPUS_REDUNDANCY /* kind 2 */

/* What packing needs of its stream. */
typedef struct stream_repack_ctx
{
    pjmedia_codec *codec;
    unsigned frame_ms;
    unsigned samples_per_ms;    /* RTP clock samples per ms */
    pj_bool_t dtx_ts_fix;       /* an end of spurt takes the timestamp of the frame before */
} stream_repack_ctx;

/* What the packet's timestamp frame adds to the output frame. */
typedef struct stream_repack_info
{
    pj_uint64_t time;           /* that entry's capture time */
    pj_uint32_t dtx;            /* that entry's DTX state */
} stream_repack_info;

/* Packs up to *count entries (oldest first) into out->buf, *room bytes at
 * most (bounded by out->capacity too). The packet ends at a frame-number
 * gap, a change of the first byte, the room, or an empty entry. With trim,
 * leading entries without voice activity are left out and the packet ends
 * at the last one with it.
 *
 * *count becomes the entries used up: those packed and the ones trimmed,
 * not a refused one (the caller skips at least one entry on PJ_EIGNORED);
 * *room becomes the bytes written. out gets the
 * kind as its bit info and, from the packet's timestamp entry, the RTP
 * timestamp frame ms x samples per ms x its frame number; info (may be
 * NULL) its time and DTX state. PJ_EIGNORED when the first entry cannot be
 * packed or, with trim, no entry has voice activity; PJ_EINVAL for a
 * missing argument or a frame length of 0; else the codec's error. */
PJ_DECL(pj_status_t) stream_cache_repack_imp(const stream_repack_ctx *ctx, pj_uint32_t kind,
                                             ko_stream_cache_entry *const *entries,
                                             unsigned *count, pjmedia_frame *out,
                                             unsigned *room, pj_bool_t trim,
                                             stream_repack_info *info);

PJ_END_DECL

#endif
