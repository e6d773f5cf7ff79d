/* Media formats and the video format registry. */
#include <pjmedia/format.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <atomic>
#include <stdint.h>

namespace {

// Describes audio and video formats and works out how a video frame of a given size splits into
// planes, strides and byte counts. A table of row pointers sorted by id leads from a format id to
// an apply_fmt function that fills in the layout. Video initialisation and the frame size query
// both look up the row, then call that function without a buffer. Both use the process-wide
// registry held in an atomic pointer, so one must be created or set before either can size a
// frame. Sizes are computed in 64 bits and range-checked before being narrowed.
const char *const THIS_FILE = "format";

/* --- checked arithmetic ------------------------------------------------- */

bool mul_u64(pj_uint64_t a, pj_uint64_t b, pj_uint64_t *out)
{
    // Dividing the limit tests for overflow without causing it, and the test on a keeps a zero
    // factor from becoming a divisor. On failure *out is not written.
    if (a && b > UINT64_MAX / a)
        return false;
    *out = a * b;
    return true;
}

// UINT64_MAX - a cannot wrap, so the comparison is exact; a sum of exactly UINT64_MAX still
// passes. On failure *out is not written.
bool add_u64(pj_uint64_t a, pj_uint64_t b, pj_uint64_t *out)
{
    if (b > UINT64_MAX - a)
        return false;
    *out = a + b;
    return true;
}

// Matters where size_t is 32 bits: a frame of 4 GiB or more is refused there instead of being cut
// down by the later cast.
bool fits_size(pj_uint64_t v)
{
    return v <= (pj_uint64_t)SIZE_MAX;
}

/* Strides are 32-bit fields. */
bool fits_stride(pj_uint64_t v)
{
    return v <= (pj_uint64_t)INT32_MAX;
}

// Each layout starts from this, so a refused size leaves zeros and null pointers rather than an
// earlier result, and planes the format does not use stay empty. The size and buffer inputs are
// kept.
void clear_layout(pjmedia_video_apply_fmt_param *p)
{
    p->framebytes = 0;
    for (unsigned i = 0; i < PJMEDIA_MAX_VIDEO_PLANES; ++i) {
        p->strides[i] = 0;
        p->planes[i] = nullptr;
        p->plane_bytes[i] = 0;
    }
}

/* Without a buffer only the sizes are wanted; no pointer is made up. */
void set_plane(pjmedia_video_apply_fmt_param *p, unsigned i, pj_uint64_t stride,
               pj_uint64_t offset, pj_uint64_t bytes)
{
    // The narrowing casts rely on the caller having checked the stride and the frame total first;
    // a plane is never larger than that total.
    p->strides[i] = (pj_int32_t)stride;
    p->planes[i] = p->buffer ? p->buffer + offset : nullptr;
    p->plane_bytes[i] = (pj_size_t)bytes;
}

/* --- layouts ------------------------------------------------------------ */

pj_status_t apply_packed(const pjmedia_video_format_info *vfi,
                         pjmedia_video_apply_fmt_param *p)
{
    clear_layout(p);
    // Multiplying before dividing keeps whole bits until the end: 640 pixels at 24 bpp give 15360
    // bits, a stride of 1920 bytes, and 480 rows make 921600 bytes.
    pj_uint64_t stride = (pj_uint64_t)p->size.w * vfi->bpp / 8;
    pj_uint64_t bytes;
    if (!fits_stride(stride) || !mul_u64(stride, p->size.h, &bytes) || !fits_size(bytes))
        return PJ_EINVAL;
    /* A stride of 0 (no width) lays out an empty frame. */
    p->framebytes = (pj_size_t)bytes;
    set_plane(p, 0, stride, 0, bytes);
    return PJ_SUCCESS;
}

/* w x h luma bytes, with the width usable as a stride. */
bool luma_bytes(const pjmedia_video_apply_fmt_param *p, pj_uint64_t *y)
{
    // The short-circuit order matters: *y is set only once the multiplication has succeeded, so
    // callers must not use it after a false result.
    return fits_stride(p->size.w) && mul_u64(p->size.w, p->size.h, y) && fits_size(*y);
}

// Lays out a full-size luma plane followed by two quarter-size chroma planes with no padding. For
// 5 x 3, y is 15 and each chroma plane is 3 x 2 = 6 bytes, so the planes start at 0, 15 and 21 and
// the frame takes 27 bytes.
pj_status_t apply_planar_420(const pjmedia_video_format_info *,
                             pjmedia_video_apply_fmt_param *p)
{
    clear_layout(p);
    pj_uint64_t w = p->size.w, h = p->size.h, y, total;
    if (!luma_bytes(p, &y))
        return PJ_EINVAL;
    /* Odd sizes round the chroma planes up. */
    pj_uint64_t cw = (w + 1) / 2, ch = (h + 1) / 2, c = cw * ch;
    // The width and height are 32-bit values, so c stays below 2^63 and doubling it cannot wrap;
    // only the sum and the final size need checking.
    if (!add_u64(y, 2 * c, &total) || !fits_size(total))
        return PJ_EINVAL;
    p->framebytes = (pj_size_t)total;
    set_plane(p, 0, w, 0, y);
    set_plane(p, 1, cw, y, c);
    set_plane(p, 2, cw, y + c, c);
    return PJ_SUCCESS;
}

// Same memory layout as apply_planar_420, but planes[1] refers to the chroma plane stored last and
// planes[2] to the one stored first. Callers can thus index the planes by meaning, whatever the
// storage order.
pj_status_t apply_planar_420_swapped(const pjmedia_video_format_info *vfi,
                                     pjmedia_video_apply_fmt_param *p)
{
    pj_status_t rc = apply_planar_420(vfi, p);
    if (rc == PJ_SUCCESS) {
        // Swapping the pointers is enough because both chroma planes have equal strides and byte
        // counts. Without a buffer both are null and the swap changes nothing.
        pj_uint8_t *u = p->planes[1];
        p->planes[1] = p->planes[2];
        p->planes[2] = u;
    }
    return rc;
}

// Lays out luma followed by one plane of interleaved chroma pairs. The order within a pair does
// not affect sizes, so NV12 and NV21 share this function.
pj_status_t apply_two_plane_420(const pjmedia_video_format_info *,
                                pjmedia_video_apply_fmt_param *p)
{
    clear_layout(p);
    pj_uint64_t w = p->size.w, h = p->size.h, y, total;
    if (!luma_bytes(p, &y))
        return PJ_EINVAL;
    // Each pair takes two bytes, so an odd width rounds up to an even stride: for 5 x 3 it is 6,
    // and two chroma rows add 12 bytes to the 15 of luma, 27 in all.
    pj_uint64_t uv_stride = (w + 1) & ~(pj_uint64_t)1;
    pj_uint64_t uv = (h + 1) / 2 * uv_stride;
    // The chroma stride needs its own check because rounding can push it past the limit: a width
    // of 2147483647 passes luma_bytes but gives a stride of 2147483648.
    if (!fits_stride(uv_stride) || !add_u64(y, uv, &total) || !fits_size(total))
        return PJ_EINVAL;
    p->framebytes = (pj_size_t)total;
    set_plane(p, 0, w, 0, y);
    set_plane(p, 1, uv_stride, y, uv);
    return PJ_SUCCESS;
}

// Chroma is halved across but not down, so the two chroma planes together match luma in size. For
// 640 x 480, y is 307200, each chroma plane has stride 320 and 153600 bytes, and the frame takes
// 614400.
pj_status_t apply_planar_422(const pjmedia_video_format_info *,
                             pjmedia_video_apply_fmt_param *p)
{
    clear_layout(p);
    pj_uint64_t w = p->size.w, y, total;
    if (!luma_bytes(p, &y) || !mul_u64(y, 2, &total) || !fits_size(total))
        return PJ_EINVAL;
    p->framebytes = (pj_size_t)total;
    set_plane(p, 0, w, 0, y);
    set_plane(p, 1, w / 2, y, y / 2);
    set_plane(p, 2, w / 2, y + y / 2, y / 2);
    return PJ_SUCCESS;
}

// Three full-size planes, one after the other. For 640 x 480 they start at 0, 307200 and 614400,
// and the frame takes 921600 bytes.
pj_status_t apply_planar_444(const pjmedia_video_format_info *,
                             pjmedia_video_apply_fmt_param *p)
{
    clear_layout(p);
    pj_uint64_t w = p->size.w, y, total;
    // Checking the product with 3 first also covers the 2 * y offset used for the last plane.
    if (!luma_bytes(p, &y) || !mul_u64(y, 3, &total) || !fits_size(total))
        return PJ_EINVAL;
    p->framebytes = (pj_size_t)total;
    set_plane(p, 0, w, 0, y);
    set_plane(p, 1, w, y, y);
    set_plane(p, 2, w, 2 * y, y);
    return PJ_SUCCESS;
}

/* --- built-in formats --------------------------------------------------- */

const pjmedia_video_format_info kBuiltin[PJMEDIA_VIDEO_FORMAT_BUILTIN_CNT] = {
    {PJMEDIA_FORMAT_RGB24, "RGB24", PJMEDIA_COLOR_MODEL_RGB, 24, 1, &apply_packed},
    {PJMEDIA_FORMAT_RGBA, "RGBA", PJMEDIA_COLOR_MODEL_RGB, 32, 1, &apply_packed},
    {PJMEDIA_FORMAT_BGRA, "BGRA", PJMEDIA_COLOR_MODEL_RGB, 32, 1, &apply_packed},
    {PJMEDIA_FORMAT_DIB, "DIB ", PJMEDIA_COLOR_MODEL_RGB, 24, 1, &apply_packed},
    {PJMEDIA_FORMAT_GBRP, "GBRP", PJMEDIA_COLOR_MODEL_RGB, 24, 3, &apply_planar_444},
    {PJMEDIA_FORMAT_AYUV, "AYUV", PJMEDIA_COLOR_MODEL_YUV, 32, 1, &apply_packed},
    {PJMEDIA_FORMAT_YUY2, "YUY2", PJMEDIA_COLOR_MODEL_YUV, 16, 1, &apply_packed},
    {PJMEDIA_FORMAT_UYVY, "UYVY", PJMEDIA_COLOR_MODEL_YUV, 16, 1, &apply_packed},
    {PJMEDIA_FORMAT_YVYU, "YVYU", PJMEDIA_COLOR_MODEL_YUV, 16, 1, &apply_packed},
    {PJMEDIA_FORMAT_I420, "I420", PJMEDIA_COLOR_MODEL_YUV, 12, 3, &apply_planar_420},
    {PJMEDIA_FORMAT_YV12, "YV12", PJMEDIA_COLOR_MODEL_YUV, 12, 3, &apply_planar_420_swapped},
    {PJMEDIA_FORMAT_NV21, "NV21", PJMEDIA_COLOR_MODEL_YUV, 12, 2, &apply_two_plane_420},
    {PJMEDIA_FORMAT_NV12, "NV12", PJMEDIA_COLOR_MODEL_YUV, 12, 2, &apply_two_plane_420},
    {PJMEDIA_FORMAT_I422, "I422", PJMEDIA_COLOR_MODEL_YUV, 16, 3, &apply_planar_422},
    {PJMEDIA_FORMAT_I420JPEG, "I420JPG", PJMEDIA_COLOR_MODEL_YUV, 12, 3, &apply_planar_420},
    {PJMEDIA_FORMAT_I422JPEG, "I422JPG", PJMEDIA_COLOR_MODEL_YUV, 16, 3, &apply_planar_422},
    /* Encoded formats are sized as packed 24-bit frames. */
    {PJMEDIA_FORMAT_H264, "H264", PJMEDIA_COLOR_MODEL_NONE, 24, 1, &apply_packed},
    {PJMEDIA_FORMAT_H265, "H265", PJMEDIA_COLOR_MODEL_NONE, 24, 1, &apply_packed},
    {PJMEDIA_FORMAT_VP8, "VP8", PJMEDIA_COLOR_MODEL_NONE, 24, 1, &apply_packed},
    {PJMEDIA_FORMAT_VP9, "VP9", PJMEDIA_COLOR_MODEL_NONE, 24, 1, &apply_packed},
};

/* Read by every media thread that looks up a format. */
std::atomic<pjmedia_video_format_mgr *> g_mgr{nullptr};

/* Index of the first row whose id is not below id. */
unsigned lower_bound(const pjmedia_video_format_mgr *mgr, pj_uint32_t id)
{
    // Binary search over [lo, hi), relying on the ids being in ascending order. With ids 10, 20,
    // 30, looking for 20 gives 1, 25 gives 2 and 40 gives 3, which equals info_cnt, so callers
    // must check the index before reading the row. An empty table gives 0.
    unsigned lo = 0, hi = mgr->info_cnt;
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        if (mgr->infos[mid]->id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/* framebytes x 8 x num / denum exactly, saturated at 32 bits; denum > 0. */
pj_uint32_t video_bitrate(pj_uint64_t framebytes, pj_uint32_t num, pj_uint32_t denum)
{
    // For a 460800-byte frame at 30000/1001 there are 3686400 bits: the quotient 3682 times 30000
    // is 110460000, the remainder 718 adds 21518, and the rate is 110481518 with the fraction
    // dropped.
    pj_uint64_t bits, whole, rate;
    if (!mul_u64(framebytes, 8, &bits))
        return 0xFFFFFFFFu;
    /* Split so that no intermediate product overflows: the remainder is
     * below denum, so remainder x num fits 64 bits. */
    if (!mul_u64(bits / denum, num, &whole) ||
        !add_u64(whole, bits % denum * num / denum, &rate) || rate > 0xFFFFFFFFu)
        return 0xFFFFFFFFu;
    return (pj_uint32_t)rate;
}

} // namespace

/* --- formats ------------------------------------------------------------ */

PJ_DEF(pj_status_t) pjmedia_format_init_audio(pjmedia_format *fmt,
                                              pj_uint32_t fmt_id,
                                              pj_uint32_t clock_rate,
                                              pj_uint32_t channel_count,
                                              pj_uint32_t bits_per_sample,
                                              pj_uint32_t frame_time_usec,
                                              pj_uint32_t avg_bps,
                                              pj_uint32_t max_bps)
{
    if (!fmt)
        return PJ_EINVAL;
    // Clearing first leaves no stale bytes in fields that are not set below.
    pj_bzero(fmt, sizeof(*fmt));
    fmt->id = fmt_id;
    fmt->type = PJMEDIA_TYPE_AUDIO;
    // detail_type is the tag the detail getters test, so it has to agree with the member of det
    // that is filled in.
    fmt->detail_type = PJMEDIA_FORMAT_DETAIL_AUDIO;
    fmt->det.aud.clock_rate = clock_rate;
    fmt->det.aud.channel_count = channel_count;
    fmt->det.aud.bits_per_sample = bits_per_sample;
    fmt->det.aud.frame_time_usec = frame_time_usec;
    fmt->det.aud.avg_bps = avg_bps;
    fmt->det.aud.max_bps = max_bps;
    return PJ_SUCCESS;
}

// Fills in the format, then derives a nominal bitrate from the uncompressed frame size and the
// frame rate. The fields are written before the checks, so after an error other than a null fmt
// the structure holds the given values with both bitrates at 0.
PJ_DEF(pj_status_t) pjmedia_format_init_video(pjmedia_format *fmt,
                                              pj_uint32_t fmt_id,
                                              pj_uint32_t width,
                                              pj_uint32_t height,
                                              pj_uint32_t fps_num,
                                              pj_uint32_t fps_denum)
{
    if (!fmt)
        return PJ_EINVAL;
    pj_bzero(fmt, sizeof(*fmt));
    fmt->id = fmt_id;
    fmt->type = PJMEDIA_TYPE_VIDEO;
    fmt->detail_type = PJMEDIA_FORMAT_DETAIL_VIDEO;
    fmt->det.vid.size.w = width;
    fmt->det.vid.size.h = height;
    fmt->det.vid.fps.num = fps_num;
    fmt->det.vid.fps.denum = fps_denum;

    // Checked before the bitrate is computed, because video_bitrate divides by this value.
    if (fps_denum == 0) {
        PJ_LOG(3, (THIS_FILE, "pjmedia_format_init_video zero fps denominator for %u",
                   (unsigned)fmt_id));
        return PJ_EINVAL;
    }

    // The null registry means the process-wide one. If there is none, the lookup finds nothing and
    // the format is accepted without a bitrate.
    const pjmedia_video_format_info *vfi = pjmedia_get_video_format_info(nullptr, fmt_id);
    if (!vfi)
        return PJ_SUCCESS;      /* not sized here: no nominal bitrate */

    pjmedia_video_apply_fmt_param vafp;
    // Zeroing also makes the buffer null, so apply_fmt computes sizes only.
    pj_bzero(&vafp, sizeof(vafp));
    vafp.size = fmt->det.vid.size;
    pj_status_t rc = vfi->apply_fmt(vfi, &vafp);
    if (rc != PJ_SUCCESS)
        return rc;
    // Average and maximum start out equal, since a constant frame size at a constant rate has no
    // peak.
    fmt->det.vid.avg_bps = fmt->det.vid.max_bps =
        video_bitrate(vafp.framebytes, fps_num, fps_denum);
    return PJ_SUCCESS;
}

// Returns the byte count of one frame at the format's own size, with 0xFFFFFFFF for a null format,
// an id absent from the process-wide registry, a size the layout refuses, or a result too large to
// report. A frame with no area gives 0, which is not an error.
PJ_DEF(pj_uint32_t) pjmedia_format_get_video_frame_size(const pjmedia_format *fmt)
{
    if (!fmt)
        return 0xFFFFFFFFu;
    const pjmedia_video_format_info *vfi = pjmedia_get_video_format_info(nullptr, fmt->id);
    if (!vfi) {
        PJ_LOG(3, (THIS_FILE,
                   "pjmedia_format_get_video_frame_size  failed to get video format info for %d",
                   (int)fmt->id));
        return 0xFFFFFFFFu;
    }

    pjmedia_video_apply_fmt_param vafp;
    pj_bzero(&vafp, sizeof(vafp));
    vafp.size = fmt->det.vid.size;
    if (vfi->apply_fmt(vfi, &vafp) != PJ_SUCCESS) {
        PJ_LOG(3, (THIS_FILE, "pjmedia_format_get_video_frame_size  failed to apply_fmt for %d",
                   (int)fmt->id));
        return 0xFFFFFFFFu;
    }
    /* A frame past 32 bits cannot be told apart from the failure value. */
    if ((pj_uint64_t)vafp.framebytes >= 0xFFFFFFFFu)
        return 0xFFFFFFFFu;
    return (pj_uint32_t)vafp.framebytes;
}

PJ_DEF(pjmedia_audio_format_detail *)
pjmedia_format_get_audio_format_detail(const pjmedia_format *fmt, pj_bool_t check)
{
    // The flag changes nothing: a detail of the wrong kind gives null whether or not a check was
    // asked for.
    PJ_UNUSED_ARG(check);
    if (!fmt || fmt->detail_type != PJMEDIA_FORMAT_DETAIL_AUDIO)
        return nullptr;
    // The pointer leads into fmt itself, not to a copy, so writes through it change the format and
    // it is valid only as long as fmt is.
    return const_cast<pjmedia_audio_format_detail *>(&fmt->det.aud);
}

PJ_DEF(pjmedia_video_format_detail *)
pjmedia_format_get_video_format_detail(const pjmedia_format *fmt, pj_bool_t check)
{
    PJ_UNUSED_ARG(check);
    if (!fmt || fmt->detail_type != PJMEDIA_FORMAT_DETAIL_VIDEO)
        return nullptr;
    // As with audio, this points into the caller's format and shares its lifetime.
    return const_cast<pjmedia_video_format_detail *>(&fmt->det.vid);
}

PJ_DEF(pj_status_t) pjmedia_format_copy(pjmedia_format *dst, const pjmedia_format *src)
{
    if (!dst || !src)
        return PJ_EINVAL;
    // Copies the whole structure, so the id, the type tags and the detail stay consistent with
    // each other.
    return PJ_MEMCPY_S(dst, sizeof(*dst), src, sizeof(*src));
}

/* --- registry ----------------------------------------------------------- */

PJ_DEF(pj_status_t) pjmedia_video_format_mgr_create(pj_pool_t *pool,
                                                    unsigned capacity,
                                                    unsigned options,
                                                    pjmedia_video_format_mgr **p_mgr)
{
    if (!pool || options != 0)
        return PJ_EINVAL;
    // Refused up front, so that registering the built-in rows below cannot run out of slots.
    if (capacity < PJMEDIA_VIDEO_FORMAT_BUILTIN_CNT)
        return PJ_ETOOMANY;

    pjmedia_video_format_mgr *mgr = PJ_POOL_ZALLOC_T(pool, pjmedia_video_format_mgr);
    if (!mgr)
        return PJ_ENOMEM;
    // The table holds pointers, not rows. Both it and the manager come from the pool, so the pool
    // must outlive all use of the registry.
    mgr->infos = static_cast<const pjmedia_video_format_info **>(
        pj_pool_calloc(pool, capacity, sizeof(*mgr->infos)));
    if (!mgr->infos)
        return PJ_ENOMEM;
    mgr->max_info = capacity;

    // kBuiltin need not be in id order, because each registration inserts its row at the sorted
    // position.
    for (const pjmedia_video_format_info &vfi : kBuiltin) {
        pj_status_t rc = pjmedia_register_video_format_info(mgr, &vfi);
        if (rc != PJ_SUCCESS)
            return rc;
    }

    pjmedia_video_format_mgr *none = nullptr;
    // The first registry created becomes the process-wide one; later ones leave it in place and
    // are reached through *p_mgr. Publishing after the table is filled means a thread that loads
    // the pointer also sees the complete built-in rows.
    g_mgr.compare_exchange_strong(none, mgr, std::memory_order_acq_rel);
    if (p_mgr)
        *p_mgr = mgr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_video_format_mgr_destroy(pjmedia_video_format_mgr *mgr)
{
    if (!mgr)
        return PJ_EINVAL;
    // The exchange overwrites its first argument when it fails, so a copy is passed to keep mgr
    // intact. The global pointer is cleared only if it refers to this registry.
    pjmedia_video_format_mgr *expected = mgr;
    g_mgr.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    // The memory stays with the pool. With both counts at 0, a lookup through mgr finds nothing
    // and a registration is refused as full.
    mgr->info_cnt = 0;
    mgr->max_info = 0;
    return PJ_SUCCESS;
}

PJ_DEF(pjmedia_video_format_mgr *) pjmedia_video_format_mgr_instance(void)
{
    return g_mgr.load(std::memory_order_acquire);
}

PJ_DEF(pj_status_t) pjmedia_video_format_mgr_set_instance(pjmedia_video_format_mgr *mgr)
{
    // Replaces whatever was set before without destroying it; null leaves the process without a
    // default registry. The release order pairs with the acquire loads in the lookups.
    g_mgr.store(mgr, std::memory_order_release);
    return PJ_SUCCESS;
}

// Inserts a row at its sorted place, or replaces the row with the same id. Only the pointer is
// kept, so the row must outlive the registry and its id must not change while registered, or the
// binary search would miss it.
PJ_DEF(pj_status_t) pjmedia_register_video_format_info(pjmedia_video_format_mgr *mgr,
                                                       const pjmedia_video_format_info *vfi)
{
    if (!mgr)
        mgr = g_mgr.load(std::memory_order_acquire);
    if (!mgr)
        return PJ_EINVALIDOP;
    if (!vfi || !vfi->apply_fmt)
        return PJ_EINVAL;
    /* Full means full, even for a row that would only replace another. */
    if (mgr->info_cnt >= mgr->max_info)
        return PJ_ETOOMANY;

    unsigned i = lower_bound(mgr, vfi->id);
    if (i < mgr->info_cnt && mgr->infos[i]->id == vfi->id) {
        // The id is the same, so the order holds and the count does not change.
        mgr->infos[i] = vfi;
        return PJ_SUCCESS;
    }
    // Moves rows up starting from the end, so each is copied before its slot is overwritten. The
    // capacity check above ensures that slot info_cnt exists.
    for (unsigned j = mgr->info_cnt; j > i; --j)
        mgr->infos[j] = mgr->infos[j - 1];
    mgr->infos[i] = vfi;
    ++mgr->info_cnt;
    return PJ_SUCCESS;
}

PJ_DEF(const pjmedia_video_format_info *)
pjmedia_get_video_format_info(const pjmedia_video_format_mgr *mgr, pj_uint32_t id)
{
    if (!mgr)
        mgr = g_mgr.load(std::memory_order_acquire);
    if (!mgr)
        return nullptr;
    unsigned i = lower_bound(mgr, id);
    // lower_bound gives an insertion point even for an unknown id, so both the range and the id
    // must be tested before the row counts as found.
    if (i < mgr->info_cnt && mgr->infos[i]->id == id)
        return mgr->infos[i];
    return nullptr;
}
