/* The render driver's worker and its transfer step. */
#include "audio_render_driver.h"

#include <new>

namespace {

// Plays audio on a worker: run allocates a work buffer, puts back frames left from before, starts
// the device and calls transfer for each buffer event until a stop or a failure. init_client must
// have succeeded first, since transfer needs the render client it obtains. The work buffer and its
// frame count belong to run and are lent to transfer, which keeps unplayed frames at the buffer's
// front.
const char *const kSender = "audio_render_driver.cpp";

} // namespace

audio_render_driver::audio_render_driver(const brindlex::audio_parameters &params)
    : audio_driver(params, kSender)
{
}

audio_render_driver::~audio_render_driver()
{
    /* The worker uses both: it goes first. */
    shutdown();
    data_callback_ = nullptr;
    render_client_.reset();
}

ko_hresult audio_render_driver::init_client()
{
    ko_hresult hr = initialize_client();
    if (KO_SUCCEEDED(hr))
        hr = audio_client_->get_render_client(&render_client_);
    // A success that brings no client is turned into an error here, so the volume step is skipped
    // and the caller sees the failure.
    if (KO_SUCCEEDED(hr) && !render_client_)
        hr = KO_E_POINTER;
    if (KO_SUCCEEDED(hr))
        hr = audio_client_->get_simple_volume(&volume_);
    return hr;
}

bool audio_render_driver::has_builtin_effect(pj_int32_t effect_type)
{
    return query_effect(false, KO_AUDIO_CATEGORY_COMMUNICATIONS, effect_type);
}

ko_hresult audio_render_driver::run()
{
    if (!audio_client_)
        return KO_E_POINTER;
    pj_uint32_t device_frames = 0;
    ko_hresult hr = audio_client_->get_buffer_size(&device_frames);
    if (KO_FAILED(hr))
        return hr;
    if (device_frames == 0 || device_frames > AUDIO_DRIVER_MAX_DEVICE_FRAMES)
        return KO_AUDCLNT_E_BUFFER_ERROR;
    // Room for two callback frames: with 480 samples per frame and 4 bytes each, 2 * 480 * 4 =
    // 3840 bytes. The cast comes first so that the product is computed as pj_size_t.
    const pj_size_t work_bytes = (pj_size_t)2 * parameters().samples_per_frame * frame_bytes();
    pj_uint8_t *work = new (std::nothrow) pj_uint8_t[work_bytes];
    if (!work)
        return KO_E_POINTER;
    pj_uint32_t buffered = restore_leftover(work, work_bytes);
    if (KO_FAILED(audio_client_->start()))
        return worker_failure_exit(work, 0);
    signal_started();
    for (;;) {
        int w = wait_for_work();
        if (w == 0)
            return worker_stop_exit(work);
        // Anything but 0 (stop) or 1 (buffer event) from the wait ends the worker as a failure.
        if (w != 1 || !transfer(work, work_bytes, device_frames, &buffered))
            return worker_failure_exit(work, buffered);
    }
}

bool audio_render_driver::transfer(pj_uint8_t *work, pj_size_t work_bytes,
                                   pj_uint32_t device_frames, pj_uint32_t *buffered)
{
    const brindlex::audio_parameters &p = parameters();
    const pj_uint32_t spf = (pj_uint32_t)p.samples_per_frame;
    const pj_size_t fb = frame_bytes();
    // Each pass pulls at most one callback frame and writes what fits. With 480-sample frames and
    // 1056 free, passes write 480, 480 and 96, leaving 384; the next pulls up to 864, finds no
    // space and returns.
    for (;;) {
        if (!audio_client_ || !render_client_)
            return false;
        pj_uint32_t padding = 0;
        if (KO_FAILED(audio_client_->get_current_padding(&padding)))
            return false;
        // The comparison keeps the unsigned subtraction from wrapping when the padding reaches or
        // exceeds the buffer size.
        pj_uint32_t space = padding < device_frames ? device_frames - padding : 0;
        if (!data_callback_) {
            log(3, kSender, "no source attached to capture driver");
        } else if (*buffered + spf <= 2 * spf) {
            if (data_callback_(work + *buffered * fb, p) >= 0)
                *buffered += spf;
        }
        pj_uint32_t n = *buffered < space ? *buffered : space;
        if (n == 0)
            return true;
        pj_uint8_t *dst = nullptr;
        // A refused device buffer ends only this event: the frames stay in the work buffer for the
        // next one.
        if (KO_FAILED(render_client_->get_buffer(n, &dst)) || !dst)
            return true;
        if (!copy_bytes(dst, n * fb, work, n * fb))
            return false;
        *buffered -= n;
        if (!move_bytes(work, work_bytes, work + n * fb, *buffered * fb))
            return false;
        if (KO_FAILED(render_client_->release_buffer(n, 0)))
            return false;
    }
}
