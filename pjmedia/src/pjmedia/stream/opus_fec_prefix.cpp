/*
 * Puts copies of earlier Opus frames in front of an outgoing packet and takes them apart again on
 * receipt. On the sending side, frames are looked up in the stream cache, repacked into a local
 * buffer, and inserted behind a short header that carries their length. On the receiving side, the
 * header splits the payload into a redundancy part and a regular part, and the codec parses each
 * of them. The local and staging buffers are kept in the stream_opus_fec object and not locked
 * here, so calls that use the same buffer must not overlap.
 */
#include <pjmedia/stream/opus_fec_prefix.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>
#include <pj/string.h>

namespace {

const char *const kSender = "opus_fec_prefix";

// The second header byte has three fields: the low 2 bits belong to the length, the 4 bits under
// kSignatureMask hold the signature, and the top 2 ask the receiver to skip the redundancy.
const pj_uint8_t kSignature = 0x24;
const pj_uint8_t kSignatureMask = 0x3C;
const pj_uint8_t kSkipBits = 0xC0;

pj_status_t parse(stream_opus_fec *fec, const pj_uint8_t *p, pj_size_t size,
                  const pj_timestamp *ts, unsigned pt, unsigned *count, pjmedia_frame frames[])
{
    pjmedia_codec *codec = fec->repack.codec;
    return codec->op->parse(codec, const_cast<pj_uint8_t *>(p), size, ts, pt, count, frames);
}

} // namespace

PJ_DEF(pj_status_t) stream_opus_fec_init(stream_opus_fec *fec, pj_pool_t *pool, int fec_mode,
                                         const stream_repack_ctx *repack,
                                         ko_stream_cache *cache)
{
    if (!fec || !repack || !repack->codec || !repack->codec->op || !repack->frame_ms ||
        !repack->samples_per_ms || fec_mode < STREAM_OPUS_FEC_OFF ||
        fec_mode > STREAM_OPUS_FEC_WRITE)
        return PJ_EINVAL;
    // Cleared before repack is copied in, so repack must not point into fec itself.
    pj_bzero(fec, sizeof(*fec));
    fec->fec_mode = fec_mode;
    fec->repack = *repack;
    fec->cache = cache;
    // Staging is needed only for receiving. Without a pool none is allocated, and parsing a packet
    // that yields redundancy frames then ends in PJ_ETOOSMALL.
    if (pool && fec_mode != STREAM_OPUS_FEC_OFF) {
        fec->staging = static_cast<pj_uint8_t *>(pj_pool_alloc(pool,
                                                               STREAM_OPUS_FEC_STAGING_SIZE));
        if (!fec->staging)
            return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

// Drops the references without freeing anything: staging is pool memory and the cache is the
// caller's. With the codec cleared, append and parse return PJ_EINVAL until the next init.
PJ_DEF(pj_status_t) stream_opus_fec_deinit(stream_opus_fec *fec)
{
    if (!fec)
        return PJ_EINVAL;
    fec->repack.codec = nullptr;
    fec->cache = nullptr;
    fec->staging = nullptr;
    return PJ_SUCCESS;
}

// Stores len - 1, its upper bits in the first byte and its low 2 bits in the second. Length 100
// gives 99, so the bytes are 24 and 0x24 | 3 = 0x27; reading back, 24 * 4 + 3 + 1 is 100. The skip
// bits are left clear.
PJ_DEF(pj_status_t) stream_opus_fec_write_header(pj_uint8_t hdr[STREAM_OPUS_FEC_HDR],
                                                 unsigned len)
{
    if (!hdr || len < 1 || len > STREAM_OPUS_FEC_MAX_LEN)
        return PJ_EINVAL;
    hdr[0] = (pj_uint8_t)((len - 1) >> 2);
    hdr[1] = (pj_uint8_t)(kSignature | ((len - 1) & 3));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) stream_opus_fec_read_header(const pj_uint8_t hdr[STREAM_OPUS_FEC_HDR],
                                                unsigned *len, pj_bool_t *skip)
{
    if (!hdr || !len || !skip)
        return PJ_EINVAL;
    if ((hdr[1] & kSignatureMask) != kSignature)
        return PJ_ENOTFOUND;
    *len = (unsigned)hdr[0] * 4 + (hdr[1] & 3) + 1;
    *skip = (hdr[1] & kSkipBits) ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}

// Either the whole prefix goes in or the packet is left untouched, since its buffer is written
// only after the last check. *room is the total space for the packet on entry and what remains
// beyond it on success.
PJ_DEF(pj_status_t) stream_append_opus_fec(stream_opus_fec *fec, unsigned wanted,
                                           unsigned frames, pjmedia_frame *packet,
                                           unsigned *room)
{
    if (!fec || !packet || !room || !packet->buf || !fec->repack.codec)
        return PJ_EINVAL;
    if (fec->fec_mode != STREAM_OPUS_FEC_WRITE || !fec->cache)
        return PJ_EINVALIDOP;
    const pj_uint32_t frame_samples = fec->repack.frame_ms * fec->repack.samples_per_ms;
    if (frame_samples == 0)
        return PJ_EINVAL;
    // Cached frames are found by timestamp divided by frame length, so they must have been pushed
    // under such numbers. With 960 samples per frame, timestamp 96000 and frames 2, last is 100
    // and the newest frame looked up is 98.
    const pj_uint32_t last = (pj_uint32_t)(packet->timestamp.u64 / frame_samples);
    const pj_uint32_t newest = last - frames;

    if (packet->size + STREAM_OPUS_FEC_HDR >= *room) {
        PJ_LOG(4, (kSender, "stream_append_opus_fec ext %u, buffer %u <= %zu", newest, *room,
                   packet->size + STREAM_OPUS_FEC_HDR));
        return PJ_ETOOSMALL;
    }
    ko_stream_cache_entry *entries[STREAM_OPUS_FEC_MAX_FRAMES];
    unsigned found = wanted < STREAM_OPUS_FEC_MAX_FRAMES ? wanted : STREAM_OPUS_FEC_MAX_FRAMES;
    pj_status_t status = ko_stream_cache_acquire_opus_fec_pkts_begin(fec->cache, newest,
                                                                     entries, &found);
    if (status == PJ_EINVAL) {
        /* The lookup returns without its mutex on an argument error. */
        PJ_LOG(4, (kSender, "stream_append_opus_fec ko_stream_cache_acquire_opus_fec_pkts_begin"
                   "(%u) bug", newest));
        return PJ_EBUG;
    }
    if (status != PJ_SUCCESS || found == 0) {
        // A lookup that finds nothing still leaves the mutex held.
        ko_stream_cache_unlock(fec->cache);
        return PJ_ENOTFOUND;
    }

    /* A longer prefix could not be described: its first byte would read
     * as the empty prefix or be cut. */
    unsigned prefix_room = *room - (unsigned)packet->size - STREAM_OPUS_FEC_HDR;
    if (prefix_room > STREAM_OPUS_FEC_MAX_LEN)
        prefix_room = STREAM_OPUS_FEC_MAX_LEN;
    pjmedia_frame red;
    pj_bzero(&red, sizeof(red));
    red.buf = fec->local;
    red.capacity = sizeof(fec->local);
    unsigned packed = found;
    unsigned len = prefix_room;
    // The entries point into the ring, so the mutex is held until their bytes have been repacked
    // into fec->local.
    status = stream_cache_repack_imp(&fec->repack, STREAM_REPACK_FEC_PREFIX, entries, &packed,
                                     &red, &len, PJ_FALSE, nullptr);
    ko_stream_cache_unlock(fec->cache);
    if (status != PJ_SUCCESS) {
        PJ_LOG(4, (kSender, "stream_append_opus_fec stream_cache_repack_imp failed %d", status));
        return status;
    }
    if (packed < found) {
        PJ_LOG(4, (kSender, "stream_append_opus_fec stream_cache_repack_imp partially failed "
                   "%u != %u", packed, found));
        return PJ_ETOOSMALL;
    }
    // A zero length can't be expressed in the header, so the packet goes out without a prefix.
    if (len == 0)
        return PJ_SUCCESS;
    const pj_size_t grown = packet->size + len + STREAM_OPUS_FEC_HDR;
    // A capacity of 0 counts as not given, and the growth is then limited by *room alone.
    if (packet->capacity && grown > packet->capacity)
        return PJ_ETOOSMALL;

    pj_uint8_t *p = static_cast<pj_uint8_t *>(packet->buf);
    // The payload moves first, as the header and prefix are written over its old place. The ranges
    // can overlap, hence memmove.
    pj_memmove(p + len + STREAM_OPUS_FEC_HDR, p, packet->size);
    stream_opus_fec_write_header(p, len);
    pj_memcpy(p + STREAM_OPUS_FEC_HDR, fec->local, len);
    packet->size = grown;
    packet->bit_info |= PJMEDIA_AUD_FRM_OPUS_REDUNDANCY;
    *room -= (unsigned)grown;
    fec->tx_bytes += len + STREAM_OPUS_FEC_HDR;
    fec->tx_frames += packed;
    return PJ_SUCCESS;
}

// On entry *count is the size of frames, on return the number filled, redundancy before regular.
// Redundancy frames point into staging, which the next call overwrites from its start, so they
// must be used or copied before then.
PJ_DEF(pj_status_t) stream_parse_opus_ext(stream_opus_fec *fec, const void *payload,
                                          pj_size_t size, const pj_timestamp *ts,
                                          unsigned *count, pjmedia_frame frames[])
{
    if (!count)
        return PJ_EINVAL;
    const unsigned room = *count;
    *count = 0;
    if (!fec || !payload || !ts || !frames || !fec->repack.codec || !fec->repack.codec->op)
        return PJ_EINVAL;
    if (!fec->repack.codec->op->parse)
        return PJ_ENOTSUP;
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(payload);
    *count = room;

    if (fec->fec_mode == STREAM_OPUS_FEC_OFF)
        return parse(fec, p, size, ts, STREAM_OPUS_FEC_PT, count, frames);
    // Checked before the header, because this one-byte prefix occupies the place of the header's
    // length byte.
    if (size > 0 && p[0] == STREAM_OPUS_FEC_EMPTY) {
        PJ_LOG(4, (kSender, "stream_parse_opus_ext no FEC"));
        return parse(fec, p + 1, size - 1, ts, STREAM_OPUS_FEC_REGULAR_PT, count, frames);
    }
    if (size < 3) {
        PJ_LOG(4, (kSender, "stream_parse_opus_ext packet size %zu < 3", size));
        return parse(fec, p, size, ts, STREAM_OPUS_FEC_REGULAR_PT, count, frames);
    }
    unsigned len = 0;
    pj_bool_t skip = PJ_FALSE;
    if (stream_opus_fec_read_header(p, &len, &skip) != PJ_SUCCESS)
        return parse(fec, p, size, ts, STREAM_OPUS_FEC_PT, count, frames);
    const pj_size_t prefix = (pj_size_t)len + STREAM_OPUS_FEC_HDR;
    // A prefix as long as the packet is allowed and means that it holds redundancy only; a longer
    // one can't be split.
    if (prefix > size) {
        PJ_LOG(4, (kSender, "stream_parse_opus_ext FEC size %d > packet size %zu", (int)len,
                   size));
        *count = 0;
        return PJ_EEOF;
    }
    fec->rx_bytes += prefix;
    const pj_uint8_t *regular = p + prefix;
    const pj_size_t regular_size = size - prefix;
    if (skip)
        return parse(fec, regular, regular_size, ts, STREAM_OPUS_FEC_REGULAR_PT, count, frames);

    // The redundancy is first stamped one frame before ts. This is corrected further down, once
    // the number of regular frames is known.
    const pj_uint64_t frame_samples =
        (pj_uint64_t)fec->repack.frame_ms * fec->repack.samples_per_ms;
    pj_timestamp red_ts;
    red_ts.u64 = ts->u64 - frame_samples;
    unsigned red = room;
    pj_status_t status = parse(fec, p + STREAM_OPUS_FEC_HDR, len, &red_ts,
                               STREAM_OPUS_FEC_REGULAR_PT, &red, frames);
    // Damaged redundancy doesn't cost the regular audio: it is dropped and parsing goes on.
    if (status != PJ_SUCCESS) {
        PJ_LOG(4, (kSender, "stream_parse_opus_ext error parsing fec %d", status));
        red = 0;
    } else if (red > room) {
        red = room;
    }
    /* The codec may hand out its own frame buffers, which parsing the
     * regular part reuses: the redundancy frames move to the staging
     * buffer first. */
    pj_size_t used = 0;
    for (unsigned i = 0; i < red; ++i) {
        pjmedia_frame &f = frames[i];
        // used never exceeds the staging size, so the subtraction can't wrap.
        if (!fec->staging || f.size > STREAM_OPUS_FEC_STAGING_SIZE - used) {
            *count = 0;
            return PJ_ETOOSMALL;
        }
        if (f.size)
            pj_memcpy(fec->staging + used, f.buf, f.size);
        f.buf = fec->staging + used;
        f.capacity = f.size;
        f.bit_info = PJMEDIA_AUD_FRM_OPUS_REDUNDANCY;
        used += f.size;
    }
    // With no regular part, the outcome of the redundancy parse is the result, a failure included.
    if (regular_size == 0) {
        *count = red;
        return status;
    }

    unsigned reg = room - red;
    status = reg ? parse(fec, regular, regular_size, ts, STREAM_OPUS_FEC_REGULAR_PT, &reg,
                         frames + red)
                 : PJ_ETOOMANY;
    // If the regular part fails or finds no room behind the redundancy, it is parsed again from
    // frames[0] with the whole array, giving up the redundancy.
    if (status != PJ_SUCCESS) {
        PJ_LOG(4, (kSender, "stream_parse_opus_ext error parsing regular data %d", status));
        *count = room;
        return parse(fec, regular, regular_size, ts, STREAM_OPUS_FEC_REGULAR_PT, count, frames);
    }
    // Moves the redundancy to before the first regular frame. With 960 samples per frame, ts 96000
    // and 3 regular frames, it was parsed at 95040 and now goes back another 1920. One regular
    // frame needs no shift.
    if (reg >= 2) {
        const pj_uint64_t back = (pj_uint64_t)(reg - 1) * frame_samples;
        for (unsigned i = 0; i < red; ++i)
            frames[i].timestamp.u64 -= back;
    } else {
        PJ_LOG(4, (kSender, "stream_parse_opus_ext regular: %d, fec: %d", (int)reg, (int)red));
    }
    *count = red + reg;
    return PJ_SUCCESS;
}
