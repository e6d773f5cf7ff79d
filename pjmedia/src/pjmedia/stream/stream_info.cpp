/* The stream info: its defaults, its bounded copy and what follows from
 * it. */
#include <pjmedia/stream/stream_info.h>

#include <pjmedia/stream/jbuf.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cstring>

namespace {

/* Copies a possibly unterminated text of at most room - 1 characters. */
void copy_text(char *dst, const char *src, pj_size_t room)
{
    // Stops at the terminator or at room - 1, whichever comes first, so src is never read past
    // room - 1 bytes. room must be at least 1, as the terminator is written in any case. memmove
    // allows dst and src to be the same buffer, which is how pjmedia_stream_info_copy uses it to
    // terminate a name in place.
    pj_size_t n = 0;
    while (n + 1 < room && src[n])
        ++n;
    std::memmove(dst, src, n);
    dst[n] = '\0';
}

} // namespace

// Starts from an all-zero record, so a field not set below is 0 or null.
PJ_DEF(pj_status_t) pjmedia_stream_info_default(pjmedia_stream_info *info)
{
    if (!info)
        return PJ_EINVAL;
    pj_bzero(info, sizeof(*info));
    info->type = PJMEDIA_TYPE_AUDIO;
    // A prefetch below one frame counts as unset in pjmedia_stream_jb_config_of, which then
    // derives its own: no initial prefetch, a minimum of one frame and a maximum of 4/5 of the
    // capacity.
    info->jb.prefetch_ms = -1;
    info->jb.min_prefetch_ms = -1;
    info->jb.max_prefetch_ms = -1;
    info->jb.max_size_ms = PJMEDIA_STREAM_JB_MAX_SIZE_MS;
    info->jb.discard_algo = PJMEDIA_JB_DISCARD_HISTOGRAM;
    info->jb.max_disorder_dist = 12;
    info->jb.disorder_hist_reset_s = 30;
    info->jb.disorder_hist_percentile = 100.0f;
    info->jb.min_elastic_frames = 5;
    info->jb.min_elastic_ratio = 1.5f;
    info->jb.max_playout_dist = 25;
    info->jb.hist_cutoff = 100.0f;
    info->jb.pk_threshold_ms = 78;
    info->jb.pk_trigger = 2;
    info->jb.pk_max_period_ms = 10000;
    info->jb.pk_max_hold_ms = 20000;
    info->max_ts_jitter_ms = PJMEDIA_STREAM_MAX_TS_JITTER_MS;
    info->mtu = PJMEDIA_STREAM_DEFAULT_MTU;
    info->ulpfec.mode = 2;
    return PJ_SUCCESS;
}

// Leaves dst with an encoding name held in its own enc_name, so it does not depend on the storage
// src pointed to. Any other pointer in the record is copied as it stands. dst and src may be the
// same record.
PJ_DEF(pj_status_t) pjmedia_stream_info_copy(pjmedia_stream_info *dst,
                                             const pjmedia_stream_info *src)
{
    if (!dst || !src)
        return PJ_EINVAL;
    /* The encoding name may point into src itself; take it first. */
    char enc[PJMEDIA_STREAM_ENC_NAME_SIZE];
    const pj_str_t &from = src->fmt.encoding_name;
    // The length is tested for being positive before the cast, since a negative one would turn
    // into a huge unsigned count. A longer name is cut to leave room for the terminator.
    const pj_size_t n =
        from.ptr && from.slen > 0 ? PJ_MIN((pj_size_t)from.slen, sizeof(enc) - 1) : 0;
    if (n)
        std::memmove(enc, from.ptr, n);
    enc[n] = '\0';
    if (dst != src)
        std::memmove(dst, src, sizeof(*dst));
    std::memcpy(dst->enc_name, enc, n + 1);
    copy_text(dst->name, dst->name, sizeof(dst->name));
    dst->fmt.encoding_name.ptr = dst->enc_name;
    // Measured again rather than taken from n: a zero byte inside the source name ends it early.
    dst->fmt.encoding_name.slen = (pj_ssize_t)std::strlen(dst->enc_name);
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) pjmedia_stream_info_oob_nack_cache(const pjmedia_stream_info *info)
{
    return info && (info->nack.oob_nack & 1u) ? PJMEDIA_STREAM_OOB_NACK_CACHE : 0;
}

// Turns milliseconds into whole frames. The capacity rounds up and the prefetches round down: with
// 20 ms frames a size of 110 ms gives 129 / 20 = 6 frames, and a prefetch of 45 ms gives 2.
PJ_DEF(pj_status_t) pjmedia_stream_jb_config_of(const pjmedia_stream_jb_setting *jb,
                                                unsigned frame_ms, pjmedia_stream_jb_config *out)
{
    if (!jb || !out || frame_ms == 0)
        return PJ_EINVAL;
    const pj_int64_t f = frame_ms;
    // A size below one frame selects 500 ms: at 20 ms that is 25 frames, and an unset maximum
    // prefetch becomes 25 * 4 / 5 = 20.
    const pj_int64_t size_ms = jb->max_size_ms < f ? 500 : (pj_int64_t)jb->max_size_ms + f - 1;
    pj_int64_t capacity = size_ms / f;
    // Reached when a frame is longer than the 500 ms fallback: 500 / 600 is 0.
    if (capacity < 1)
        capacity = 1;
    pj_int64_t max_pre = jb->max_prefetch_ms < f ? capacity * 4 / 5 : jb->max_prefetch_ms / f;
    if (max_pre > capacity)
        max_pre = capacity;
    pj_int64_t min_pre = jb->min_prefetch_ms < f ? 1 : jb->min_prefetch_ms / f;
    pj_int64_t pre = jb->prefetch_ms < f ? 0 : jb->prefetch_ms / f;
    // The maximum is already bounded by the capacity, so bounding the other two by it keeps them
    // within the capacity as well. The initial prefetch is not raised to the minimum.
    if (min_pre > max_pre)
        min_pre = max_pre;
    if (pre > max_pre)
        pre = max_pre;
    out->capacity = (unsigned)capacity;
    out->max_prefetch = (unsigned)max_pre;
    out->min_prefetch = (unsigned)min_pre;
    out->prefetch = (unsigned)pre;
    return PJ_SUCCESS;
}

// Corrects param in place before it validates, so the bitrates and frames per packet may have
// changed even when PJ_EINVAL is returned.
PJ_DEF(pj_status_t) pjmedia_stream_check_codec_param(pjmedia_codec_param *param, unsigned pt,
                                                     unsigned rtp_clock_khz)
{
    if (!param)
        return PJ_EINVAL;
    auto &i = param->info;
    // The average is the reference: the limits move to it, never the reverse.
    if (i.max_bps < i.avg_bps)
        i.max_bps = i.avg_bps;
    if (i.min_bps > i.avg_bps)
        i.min_bps = i.avg_bps;
    if (i.frm_per_pkt == 0)
        i.frm_per_pkt = 1;
    if (i.frm_ptime == 0 || i.clock_rate < 1000 || i.channel_cnt == 0 || rtp_clock_khz == 0)
        return PJ_EINVAL;
    /* G.722 steps its RTP clock at half the sample rate: one frame must
     * still advance it. */
    if (pt == PJMEDIA_STREAM_PT_G722 && (pj_uint64_t)i.clock_rate * i.frm_ptime / 2000 == 0)
        return PJ_EINVAL;
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) pjmedia_stream_encode_mtu(unsigned mtu, int af)
{
    if (mtu < 101 || mtu > PJMEDIA_STREAM_DEFAULT_MTU)
        mtu = PJMEDIA_STREAM_DEFAULT_MTU;
    // The lower bound of 101 keeps this subtraction positive: 101 leaves 53 for IPv6 and 73
    // otherwise.
    return mtu - (af == PJMEDIA_STREAM_AF_INET6 ? 48 : 28);
}

// Returns the length without the terminator and cuts the name to fit size. A name "12345bob" gives
// "aud_str_bob".
PJ_DEF(unsigned) pjmedia_stream_make_name(const char *info_name, char *buf, unsigned size)
{
    if (!buf || size == 0)
        return 0;
    static const char kPrefix[] = "aud_str_";
    unsigned n = 0;
    for (const char *p = kPrefix; *p && n + 1 < size; ++p)
        buf[n++] = *p;
    if (info_name) {
        /* The JID's first five characters are the same for every peer. */
        unsigned skip = 0;
        while (skip < 5 && info_name[skip])
            ++skip;
        const char *tail = info_name + skip;
        // A name shorter than five characters adds nothing, as skip never reaches 5. The last test
        // keeps the reads inside an info name of PJMEDIA_STREAM_INFO_NAME_SIZE bytes that has no
        // terminator.
        for (unsigned k = 0; skip == 5 && tail[k] && n + 1 < size &&
                             skip + k + 1 < PJMEDIA_STREAM_INFO_NAME_SIZE;
             ++k)
            buf[n++] = tail[k];
    }
    buf[n] = '\0';
    return n;
}

PJ_DEF(unsigned) pjmedia_stream_jb_frame_size(const pjmedia_codec_param *param)
{
    if (!param)
        return 0;
    if (param->info.max_rx_frame_size)
        return param->info.max_rx_frame_size;
    // Twice the bytes of one frame at the highest bitrate, rounded up: 20 ms at 32000 bps is 80
    // bytes, so 160. The 64-bit product cannot wrap as a 32-bit one could.
    const pj_uint64_t bits2 = (pj_uint64_t)param->info.frm_ptime * param->info.max_bps * 2;
    return (unsigned)((bits2 + 7999) / 8000);
}

PJ_DEF(unsigned) pjmedia_stream_max_plc(unsigned frame_ms)
{
    // The frames that cover 60000 ms, rounded up: 3000 at 20 ms, 8572 at 7 ms.
    return frame_ms ? (60000 + frame_ms - 1) / frame_ms : 0;
}

PJ_DEF(pj_uint32_t) pjmedia_stream_rtcp_interval(unsigned rtp_clock_khz, pj_uint32_t rnd)
{
    // Between 4500 and 5499 ms in RTP clock ticks: at 48 kHz with rnd 0 it is 216000.
    return (pj_uint32_t)rtp_clock_khz * (4500 + rnd % 1000);
}

PJ_DEF(unsigned) pjmedia_stream_channel_buf_size(pj_uint32_t max_bps)
{
    // Bytes of 200 ms at max_bps plus 12: 64000 bps gives 1612. In 32 bits the product would wrap
    // above about 21 Mbps.
    const pj_uint64_t size = (pj_uint64_t)max_bps * 200 / 8000 + 12;
    return size > PJMEDIA_STREAM_CHANNEL_BUF ? PJMEDIA_STREAM_CHANNEL_BUF : (unsigned)size;
}
