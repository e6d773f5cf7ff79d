/* The resampler's back-end on libsamplerate. */
#include "resample_libsamplerate.h"

#include <pjmedia/errno.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <samplerate.h>

#include <algorithm>
#include <cstring>

#define THIS_FILE "resample_libsamplerate.c"

namespace {

/* Room in the output buffer past one frame: what the converter may make
 * beyond a frame in one run, and the same again for what waits from the
 * run before. */
constexpr unsigned kSpareFrames = 2 * PJMEDIA_RESAMPLE_MAX_PENDING;

/* No device or bridge frame comes near this: one second at 192 kHz by 8
 * channels. It keeps the size arithmetic far from overflow. */
constexpr double kMaxFrames = 192000.0 * 8;

/* Library failures in a run are logged on the first and then every this
 * many, not per frame. */
constexpr unsigned kErrorLogEvery = 250;

}  // namespace

struct pjmedia_resample_lsr
{
    SRC_STATE *state;
    int type;
    unsigned channels;
    unsigned in_size;           /* samples, all channels */
    unsigned out_size;
    double ratio;
    float *in_buf;              /* one input frame, after a frame of the last */
    float *out_buf;             /* one output frame and kSpareFrames frames */
    unsigned pending;           /* samples at the start of out_buf */
    unsigned errors;
};

PJ_DEF(pj_status_t) pjmedia_resample_lsr_create(pj_pool_t *pool, pj_bool_t high_quality,
                                                pj_bool_t large_filter, unsigned channel_count,
                                                unsigned rate_in, unsigned rate_out,
                                                unsigned samples_per_frame,
                                                pjmedia_resample_lsr **p_lsr)
{
    if (!pool || !p_lsr || !channel_count || !rate_in || !rate_out || !samples_per_frame ||
        samples_per_frame % channel_count)
        return PJ_EINVAL;
    const unsigned in_frames = samples_per_frame / channel_count;
    if (in_frames > kMaxFrames)
        return PJ_EINVAL;
    /* The library counts frames per channel: the size rule does too, so a
     * stereo frame's two channels stay whole. */
    const double out = (double)rate_out * in_frames / rate_in + 0.5;
    if (out < 1.0 || out > kMaxFrames)
        return PJ_EINVAL;
    const unsigned out_frames = (unsigned)out;

    int type;
    if (high_quality)
        type = large_filter ? SRC_SINC_BEST_QUALITY : SRC_SINC_MEDIUM_QUALITY;
    else
        type = large_filter ? SRC_SINC_FASTEST : SRC_LINEAR;

    pjmedia_resample_lsr *r = PJ_POOL_ZALLOC_T(pool, pjmedia_resample_lsr);
    if (!r)
        return PJ_ENOMEM;
    r->type = type;
    r->channels = channel_count;
    r->in_size = samples_per_frame;
    r->out_size = out_frames * channel_count;
    r->ratio = (double)out_frames / in_frames;
    /* The linear converter may read the sample frame in front of its input
     * when a run uses none of it: that frame holds the last run's last
     * input frame (silence before the first), never memory of another. */
    float *in_store =
        (float *)pj_pool_zalloc(pool, sizeof(float) * (r->in_size + channel_count));
    r->in_buf = in_store ? in_store + channel_count : nullptr;
    r->out_buf = (float *)pj_pool_alloc(
        pool, sizeof(float) * (out_frames + kSpareFrames) * channel_count);
    if (!r->in_buf || !r->out_buf)
        return PJ_ENOMEM;

    int err = 0;
    r->state = src_new(type, (int)channel_count, &err);
    if (r->state && (err = src_set_ratio(r->state, r->ratio)) != 0) {
        src_delete(r->state);
        r->state = nullptr;
    }
    if (!r->state) {
        PJ_LOG(4, (THIS_FILE, "Error creating resample: %s", src_strerror(err)));
        return PJMEDIA_ERROR;
    }
    *p_lsr = r;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_resample_lsr_run(void *lsr, const pj_int16_t *input,
                                             pj_int16_t *output)
{
    pjmedia_resample_lsr *r = (pjmedia_resample_lsr *)lsr;
    if (!(r && input && output))
        return PJ_EINVAL;
    const unsigned ch = r->channels;
    const unsigned out_frames = r->out_size / ch;

    src_short_to_float_array(input, r->in_buf, (int)r->in_size);
    SRC_DATA d;
    pj_bzero(&d, sizeof(d));
    d.data_in = r->in_buf;
    d.data_out = r->out_buf + r->pending;
    d.input_frames = (long)(r->in_size / ch);
    d.output_frames = (long)(out_frames + PJMEDIA_RESAMPLE_MAX_PENDING);
    d.end_of_input = 0;
    d.src_ratio = r->ratio;
    const int err = src_process(r->state, &d);
    if (err) {
        if (r->errors++ % kErrorLogEvery == 0)
            PJ_LOG(4, (THIS_FILE, "Error resampling: %s", src_strerror(err)));
        d.output_frames_gen = 0;
    }
    std::memcpy(r->in_buf - ch, r->in_buf + r->in_size - ch, sizeof(float) * ch);
    const unsigned produced = (unsigned)d.output_frames_gen * ch + r->pending;
    r->pending = 0;

    if (produced == 0) {
        /* Nothing made yet: out_buf holds no sample of this stream. */
        pj_bzero(output, sizeof(pj_int16_t) * r->out_size);
    } else if (produced < r->out_size) {
        /* The filter is still filling: the frame is made whole by repeating
         * its first produced sample frame in front. */
        const unsigned m = out_frames - produced / ch;
        src_float_to_short_array(r->out_buf, output + m * ch, (int)produced);
        for (unsigned i = 0; i < m; ++i)
            std::memcpy(output + i * ch, output + m * ch, sizeof(pj_int16_t) * ch);
    } else {
        src_float_to_short_array(r->out_buf, output, (int)r->out_size);
        const unsigned keep =
            std::min(produced - r->out_size, PJMEDIA_RESAMPLE_MAX_PENDING * ch);
        std::memmove(r->out_buf, r->out_buf + r->out_size, sizeof(float) * keep);
        r->pending = keep;
    }
    return err ? PJMEDIA_ERROR : PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_resample_lsr_get_input_size(const void *lsr, unsigned *size)
{
    const pjmedia_resample_lsr *r = (const pjmedia_resample_lsr *)lsr;
    if (!(r && size))
        return PJ_EINVAL;
    *size = r->in_size;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_resample_lsr_get_info(const void *lsr, pjmedia_resample_info *info)
{
    const pjmedia_resample_lsr *r = (const pjmedia_resample_lsr *)lsr;
    if (!(r && info))
        return PJ_EINVAL;
    info->channel_count = r->channels;
    info->input_size = r->in_size;
    info->output_size = r->out_size;
    info->ratio = r->ratio;
    info->converter_type = r->type;
    info->pending = r->pending;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_resample_lsr_destroy(void *lsr)
{
    pjmedia_resample_lsr *r = (pjmedia_resample_lsr *)lsr;
    if (r && r->state) {
        src_delete(r->state);
        r->state = nullptr;
    }
    return PJ_SUCCESS;
}
