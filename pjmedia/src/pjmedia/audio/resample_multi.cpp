/* The resampler's front-end: the quality from the caller's flags and the
 * process-wide mode, over the libsamplerate back-end. */
#include <pjmedia/audio/resample.h>

#include "resample_libsamplerate.h"

#include <pj/errno.h>
#include <pj/log.h>

#include <atomic>

// Turns a caller's quality flags, or the process-wide mode that overrides them, into a resampler
// handle over libsamplerate. pjmedia_resample_create applies the mode and goes on to
// pjmedia_resample_create_multi, which builds the back-end state and stores the back-end's
// functions in the handle. Run, size and info calls check the handle and go through those
// pointers. The mode is read at creation alone, so a later change leaves existing resamplers as
// they are. Handle and buffers live in the caller's pool, but the converter itself must be
// released with pjmedia_resample_destroy.
#define THIS_FILE "resample_multi.c"

namespace {

/* Set by the call media before it builds a bridge, read by every create
 * on any thread. */
std::atomic<int> g_mode{0};

constexpr int kMaxMode = 6;

}  // namespace

// The handle callers hold: the back-end's entry points and the state passed to them. It is filled
// in only after the state was built, and a null destroy pointer marks a handle already destroyed.
struct pjmedia_resample
{
    pj_status_t (*run)(void *state, const pj_int16_t *input, pj_int16_t *output);
    pj_status_t (*get_input_size)(const void *state, unsigned *size);
    pj_status_t (*get_info)(const void *state, pjmedia_resample_info *info);
    pj_status_t (*destroy)(void *state);
    void *state;
};

PJ_DEF(pj_status_t) pjmedia_resample_multi_set_mode(int mode)
{
    // A mode out of range is not an error: 7 or -1 is stored as 0, which keeps the caller's flags.
    g_mode.store(mode >= 0 && mode <= kMaxMode ? mode : 0, std::memory_order_relaxed);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_resample_multi_get_mode(int *mode)
{
    if (!mode)
        return PJ_EINVAL;
    *mode = g_mode.load(std::memory_order_relaxed);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_resample_create(pj_pool_t *pool, pj_bool_t high_quality,
                                            pj_bool_t large_filter, unsigned channel_count,
                                            unsigned rate_in, unsigned rate_out,
                                            unsigned samples_per_frame,
                                            pjmedia_resample **p_resample)
{
    // Modes 3 to 6 replace both flags, in falling quality: the back-end maps them to best sinc,
    // medium sinc, fastest sinc and linear. Modes 0, 1 and 2 pass the caller's flags through, 1
    // with a log line.
    switch (g_mode.load(std::memory_order_relaxed)) {
    case 1:
        PJ_LOG(2, (THIS_FILE, "libresample not available, trying SRC"));
        break;
    case 3:
        high_quality = PJ_TRUE;
        large_filter = PJ_TRUE;
        break;
    case 4:
        high_quality = PJ_TRUE;
        large_filter = PJ_FALSE;
        break;
    case 5:
        high_quality = PJ_FALSE;
        large_filter = PJ_TRUE;
        break;
    case 6:
        high_quality = PJ_FALSE;
        large_filter = PJ_FALSE;
        break;
    default:
        break;
    }
    return pjmedia_resample_create_multi(pool, PJMEDIA_RESAMPLE_LIBSAMPLERATE, high_quality,
                                         large_filter, channel_count, rate_in, rate_out,
                                         samples_per_frame, p_resample);
}

// Takes the flags as given: a direct call here is not subject to the process-wide mode.
PJ_DEF(pj_status_t) pjmedia_resample_create_multi(pj_pool_t *pool, int library,
                                                  pj_bool_t high_quality, pj_bool_t large_filter,
                                                  unsigned channel_count, unsigned rate_in,
                                                  unsigned rate_out, unsigned samples_per_frame,
                                                  pjmedia_resample **p_resample)
{
    if (!pool || !p_resample || !channel_count || !rate_in || !rate_out || !samples_per_frame)
        return PJ_EINVAL;
    if (library != PJMEDIA_RESAMPLE_LIBSAMPLERATE) {
        PJ_LOG(1, (THIS_FILE, "no converters available for %d", library));
        return PJ_EBUG;
    }
    pjmedia_resample *r = PJ_POOL_ZALLOC_T(pool, pjmedia_resample);
    if (!r)
        return PJ_ENOMEM;

    pjmedia_resample_lsr *lsr = nullptr;
    const pj_status_t status =
        pjmedia_resample_lsr_create(pool, high_quality, large_filter, channel_count, rate_in,
                                    rate_out, samples_per_frame, &lsr);
    PJ_LOG(4, (THIS_FILE,
               "pjmedia_resample_create_multi rate_in=%d rate_out=%d library=%d, "
               "high_quality=%d, large_filter=%d, status=%d",
               (int)rate_in, (int)rate_out, library, (int)high_quality, (int)large_filter,
               status));
    // *p_resample is left untouched on failure; the handle's memory stays with the pool until the
    // pool is released.
    if (status != PJ_SUCCESS)
        return status;
    r->run = &pjmedia_resample_lsr_run;
    r->get_input_size = &pjmedia_resample_lsr_get_input_size;
    r->get_info = &pjmedia_resample_lsr_get_info;
    r->destroy = &pjmedia_resample_lsr_destroy;
    r->state = lsr;
    *p_resample = r;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_resample_run(pjmedia_resample *resample, const pj_int16_t *input,
                                         pj_int16_t *output)
{
    if (!resample)
        return PJ_EINVAL;
    // Null buffers are refused by the back-end. Input must hold one full frame, as many samples as
    // get_input_size reports.
    return resample->run(resample->state, input, output);
}

PJ_DEF(pj_status_t) pjmedia_resample_get_input_size(const pjmedia_resample *resample,
                                                    unsigned *size)
{
    if (!resample)
        return PJ_EINVAL;
    return resample->get_input_size(resample->state, size);
}

PJ_DEF(pj_status_t) pjmedia_resample_get_info(const pjmedia_resample *resample,
                                              pjmedia_resample_info *info)
{
    if (!resample)
        return PJ_EINVAL;
    return resample->get_info(resample->state, info);
}

PJ_DEF(pj_status_t) pjmedia_resample_destroy(pjmedia_resample *resample)
{
    // Null and already destroyed handles count as success, so cleanup after a partly failed
    // creation can call this without checks.
    if (!resample || !resample->destroy)
        return PJ_SUCCESS;
    const pj_status_t status = resample->destroy(resample->state);
    resample->destroy = nullptr;
    return status;
}
