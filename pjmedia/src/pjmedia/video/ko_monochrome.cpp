/* Colour-range reduction of I420 frames. */
#include <pjmedia/video/ko_monochrome.h>

#include <pjmedia/errno.h>

#include <pj/errno.h>
#include <pj/log.h>

namespace {

const char *const kSender = "ko_monochrome.c";

bool ratio_supported(int num, int den)
{
    if (num < 0 || num > den || den > 16)
        return false;
    return den == 1 || den == 2 || den == 4 || den == 8 || den == 16;
}

} // namespace

PJ_DEF(pj_status_t) reduce_color_range(pjmedia_frame *frame, unsigned width, unsigned height,
                                       int num, int den)
{
    if (!frame)
        return PJ_EINVAL;
    if (num == 0)
        return PJ_SUCCESS;
    if (!ratio_supported(num, den)) {
        if (pj_log_get_level() >= 1)
            pj_log_1(kSender, "reduce_color_range: unsupported ratio: %d/%d", num, den);
        return PJ_EINVAL;
    }
    /* In 64 bits: a width and height from a format record may be anything. */
    const pj_uint64_t luma = (pj_uint64_t)width * height;
    if (frame->size != luma * 3 / 2) {
        if (pj_log_get_level() >= 1)
            pj_log_1(kSender, "reduce_color_range: not a YUV format");
        return PJMEDIA_EBADFMT;
    }
    if (!frame->buf)
        return frame->size ? PJ_EINVAL : PJ_SUCCESS;

    /* One division per value rather than one per chroma byte. */
    pj_uint8_t map[256];
    for (int c = 0; c < 256; ++c)
        map[c] = (pj_uint8_t)(c * (den - num) / den + num * 128 / den);

    pj_uint8_t *p = (pj_uint8_t *)frame->buf + luma;
    pj_uint8_t *const end = (pj_uint8_t *)frame->buf + frame->size;
    for (; p < end; ++p)
        *p = map[*p];
    return PJ_SUCCESS;
}
