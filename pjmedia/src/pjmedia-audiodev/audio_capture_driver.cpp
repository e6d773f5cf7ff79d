/* The capture driver's worker and its transfer step. */
#include "audio_capture_driver.h"

#include <pj/string.h>

#include <new>

namespace {

// Turns captured packets of whatever length the device delivers into the fixed-length frames the
// sink callback expects. init_client() prepares the stream; run() then owns one work buffer on the
// worker thread, starts the stream and calls transfer() for each buffer event. transfer() appends
// packets at the end of that buffer and hands frames to the sink from its front, with the buffered
// count passed between the two. Frames still waiting when the loop fails go to the base class as
// the leftover and come first in the next run.
const char *const kSender = "audio_capture_driver.cpp";

} // namespace

audio_capture_driver::audio_capture_driver(const brindlex::audio_parameters &params)
    : audio_driver(params, kSender)
{
}

audio_capture_driver::~audio_capture_driver()
{
    /* The worker uses both: it goes first. */
    shutdown();
    data_callback_ = nullptr;
    capture_client_.reset();
}

ko_hresult audio_capture_driver::init_client()
{
    // The shared set-up comes first: the capture and volume interfaces are taken from a client
    // that is already initialised.
    ko_hresult hr = initialize_client();
    if (KO_SUCCEEDED(hr))
        hr = audio_client_->get_capture_client(&capture_client_);
    if (KO_SUCCEEDED(hr) && !capture_client_)
        hr = KO_E_POINTER;
    if (KO_SUCCEEDED(hr))
        hr = audio_client_->get_simple_volume(&volume_);
    return hr;
}

bool audio_capture_driver::has_builtin_effect(pj_int32_t effect_type)
{
    return query_effect(true, KO_MEDIA_CATEGORY_COMMUNICATIONS, effect_type);
}

ko_hresult audio_capture_driver::run()
{
    if (!audio_client_)
        return KO_E_POINTER;
    pj_uint32_t device_frames = 0;
    ko_hresult hr = audio_client_->get_buffer_size(&device_frames);
    // The limit also keeps the doubling below from wrapping: at most 2 * 3840000 frames. With a
    // 480-frame device buffer the capacity is 960, raised to 1920 if a callback frame has 1920.
    if (KO_FAILED(hr) || device_frames == 0 || device_frames > AUDIO_DRIVER_MAX_DEVICE_FRAMES)
        return worker_failure_exit(nullptr, 0);
    /* Twice the device buffer, and never less than one callback frame:
     * a smaller buffer could never fill a frame for the sink. */
    pj_uint32_t capacity = 2 * device_frames;
    const pj_uint32_t spf = (pj_uint32_t)parameters().samples_per_frame;
    if (capacity < spf)
        capacity = spf;
    const pj_size_t work_bytes = (pj_size_t)capacity * frame_bytes();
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
        if (w != 1 || !transfer(work, capacity, &buffered))
            return worker_failure_exit(work, buffered);
    }
}

bool audio_capture_driver::transfer(pj_uint8_t *work, pj_uint32_t capacity,
                                    pj_uint32_t *buffered)
{
    const brindlex::audio_parameters &p = parameters();
    const pj_uint32_t spf = (pj_uint32_t)p.samples_per_frame;
    const pj_size_t fb = frame_bytes();
    const pj_size_t work_bytes = (pj_size_t)capacity * fb;
    // One event may stand for several packets, so the loop drains the client until it reports an
    // empty buffer.
    for (;;) {
        if (!audio_client_ || !capture_client_)
            return false;
        pj_uint8_t *data = nullptr;
        pj_uint32_t n = 0;
        pj_uint32_t flags = 0;
        ko_hresult hr = capture_client_->get_buffer(&data, &n, &flags);
        if (KO_FAILED(hr))
            return false;
        if (hr == KO_AUDCLNT_S_BUFFER_EMPTY)
            return true;
        if (flags & KO_AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY)
            log(4, kSender, "AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY");
        const bool silent = (flags & KO_AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        if (!silent && n && !data)
            return false;
        /* A packet longer than the whole buffer keeps only its newest
         * frames, and everything buffered goes. */
        pj_uint32_t skip = n > capacity ? n - capacity : 0;
        pj_uint32_t take = n - skip;
        if (skip || take + *buffered > capacity) {
            log(4, kSender, "capture buffer overflow, some audio data lost");
            // With capacity 960, 700 frames buffered and 480 arriving, overflow is 220: the oldest
            // 220 go and 480 stay. A packet of 1000 gives skip 40 and take 960, and clears the
            // buffer.
            pj_uint32_t overflow = take + *buffered - capacity;
            if (skip || overflow > *buffered)
                overflow = *buffered;
            *buffered -= overflow;
            if (!move_bytes(work, work_bytes, work + overflow * fb, *buffered * fb))
                return false;
        }
        pj_uint8_t *end = work + *buffered * fb;
        pj_size_t room = work_bytes - *buffered * fb;
        if (silent) {
            if (take * fb > room)
                return false;
            pj_bzero(end, take * fb);
        } else if (!copy_bytes(end, room, data + skip * fb, take * fb)) {
            return false;
        }
        // The whole packet goes back, skipped frames included, before the sink is called, so a
        // slow sink does not hold the platform's buffer. If this fails, the packet is not counted
        // in *buffered.
        if (KO_FAILED(capture_client_->release_buffer(n)))
            return false;
        *buffered += take;
        // With 1100 buffered and spf 480, two frames go out and 140 stay. spf is above 0, since
        // init refuses other parameters.
        while (*buffered >= spf) {
            if (!data_callback_) {
                log(3, kSender, "no sink attached to capture driver");
                break;
            }
            /* A failing sink keeps its frames for the next packet. */
            if (data_callback_(work, p) < 0)
                break;
            *buffered -= spf;
            if (!move_bytes(work, work_bytes, work + spf * fb, *buffered * fb))
                return false;
        }
    }
}
