/*
 * Joins a run of cached encoded audio frames into one payload with the codec's repacketizer. The
 * repacketizer is started afresh, fed one entry at a time until the run ends or an entry is
 * refused, and then asked to write the result. Along the way the code remembers which entry gives
 * the timestamp and, when trimming, where the last voiced frame sits. The count and room arguments
 * go both ways: limits on entry, entries used up and bytes written on return.
 */
#include <pjmedia/stream/stream_cache_repack.h>

#include <pjmedia-codec/ko_opus_packet.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstring>

namespace {

const char *const kSender = "stream_cache_repack";
const pjmedia_frame kCleared = {};

// A payload whose flags cannot be read counts as unvoiced, so trimming may drop it.
bool has_voice(const ko_stream_cache_entry *e)
{
    pj_bool_t vad = PJ_FALSE;
    if (ko_opus_check_vad_flags(e->data, e->size, &vad) != PJ_SUCCESS)
        return false;
    return vad != PJ_FALSE;
}

} // namespace

// Argument and codec support failures leave count and room as passed. After those checks, count
// tells how many entries were dealt with, including unvoiced ones skipped by trim, and room stays
// 0 unless a payload is delivered. The info argument may be null.
PJ_DEF(pj_status_t) stream_cache_repack_imp(const stream_repack_ctx *ctx, pj_uint32_t kind,
                                            ko_stream_cache_entry *const *entries,
                                            unsigned *count, pjmedia_frame *out,
                                            unsigned *room, pj_bool_t trim,
                                            stream_repack_info *info)
{
    if (!ctx || !ctx->codec || !ctx->codec->op || !entries || !count || !out || !room ||
        !ctx->frame_ms || !ctx->samples_per_ms)
        return PJ_EINVAL;
    pjmedia_codec *codec = ctx->codec;
    const pjmedia_codec_op *op = codec->op;
    if (!op->repacketizer_init || !op->repacketizer_cat || !op->repacketizer_out ||
        !op->repacketizer_out_range)
        return PJ_ENOTSUP;
    // Saved before room is zeroed, since both adding frames and writing the payload need the
    // caller's limit.
    const unsigned limit = *room;
    *room = 0;
    unsigned n = *count;

    pj_status_t status = op->repacketizer_init(codec, PJMEDIA_CODEC_REPACK_FIRST);
    if (status != PJ_SUCCESS) {
        *count = 0;
        return status;
    }
    int ts_index = -1;
    int packed = 0;
    int last_voice = -1;        /* its place in the repacketizer */
    int last_voice_entry = -1;
    for (unsigned i = 0; i < n; ++i) {
        const ko_stream_cache_entry *e = entries[i];
        // The run must be gapless: with numbers 7, 8, 10 the loop stops at 10 and count becomes 2.
        // A null entry ends it the same way.
        if (!e || (i > 0 && e->number != entries[i - 1]->number + 1)) {
            n = i;
            break;
        }
        bool voice = false;
        if (trim) {
            voice = has_voice(e);
            // Leading silence is not handed to the repacketizer but still counts as used. With
            // silence, voice, voice, silence, the frames packed are entries 1 to 3, last_voice is
            // 1, last_voice_entry is 2 and count is 4.
            if (!voice && last_voice < 0)
                continue;
        }
        pjmedia_frame f;
        /* Copied from a cleared one: a few wide stores per entry, where a
         * clear of this size is a slow string instruction. */
        std::memcpy(&f, &kCleared, sizeof(f));
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.buf = e->data;
        f.size = e->size;
        f.capacity = e->capacity;
        f.bit_info = e->bit_info;
        const pj_status_t st = op->repacketizer_cat(codec, PJMEDIA_CODEC_REPACK_FIRST, &f, limit);
        if (st == PJ_SUCCESS) {
            ts_index = (int)i;
            if (voice) {
                last_voice = packed;
                last_voice_entry = (int)i;
            }
            ++packed;
            continue;
        }
        // For the three expected refusals the entry stays outside count, so the caller can offer
        // it again at the head of another run.
        if (st == PJ_EINVALIDOP) {
            PJ_LOG(4, (kSender, "stream_cache_repack_imp: cat invalid op, implies TOC change, "
                       "fpp = %d", packed));
            n = i;
        } else if (st == PJ_ETOOBIG) {
            n = i;
        } else if (st == PJ_EIGNORED) {
            n = i;
            // The timestamp comes from the refused entry itself, or with dtx_ts_fix from the one
            // before it, if there is one. Trimming overrides this choice below.
            ts_index = (ctx->dtx_ts_fix && i > 0) ? (int)i - 1 : (int)i;
        } else {
            PJ_LOG(2, (kSender, "stream_cache_repack_imp: cat exited with error %d.", st));
            // An unexpected error uses up the entry as well, otherwise a caller that advances by
            // count would meet the same failing entry again.
            n = i + 1;
        }
        break;
    }
    *count = n;

    unsigned len = limit;
    if (trim) {
        // Count is already set here, so a wholly silent run is reported as used although nothing
        // is written.
        if (last_voice < 0)
            return PJ_EIGNORED;
        // The range ends by the last voiced frame, so the timestamp must come from that entry and
        // not from trailing silence that was added after it.
        ts_index = last_voice_entry;
        status = op->repacketizer_out_range(codec, PJMEDIA_CODEC_REPACK_FIRST, kind, 0,
                                            last_voice, &len, out);
    } else {
        status = op->repacketizer_out(codec, PJMEDIA_CODEC_REPACK_FIRST, kind, &len, out);
    }
    if (status != PJ_SUCCESS)
        return status;
    if (ts_index < 0)
        return PJ_EIGNORED;
    const ko_stream_cache_entry *t = entries[ts_index];
    *room = len;
    out->size = len;
    // The entry number is scaled to samples: 20 ms frames at 48 samples per ms put number 100 at
    // 96000. The cast keeps the low 32 bits, the width of an RTP timestamp, so large numbers wrap.
    out->timestamp.u64 = (pj_uint32_t)(ctx->frame_ms * ctx->samples_per_ms * t->number);
    if (info) {
        info->time = t->time;
        info->dtx = t->dtx;
    }
    return PJ_SUCCESS;
}
