/* The audio drivers' common half: opening an endpoint, the worker's
 * lifecycle and the device switch. */
#include "audio_driver.h"

#include <pjmedia/ko_thread.h>

#include <pj/string.h>

#include <new>
#include <vector>

namespace {

/* Bounds on the parameters a driver accepts, so that they can size its
 * buffers: real channel counts, rates and frames of at most a second. */
constexpr pj_int32_t kMaxChannels = 32;
constexpr pj_int32_t kMaxRate = 384000;

/* Told on a platform thread how an activation ended. Shared with the
 * platform, so a completion that arrives after init gave up still lands
 * on a live handler. */
class activation_handler : public ko_platform_activation_handler
{
public:
    explicit activation_handler(std::shared_ptr<ko_platform_event> event)
        : event_(std::move(event)), result_(KO_E_ILLEGAL_METHOD_CALL)
    {
    }

    void activate_completed(ko_hresult result,
                            const std::shared_ptr<ko_platform_audio_client> &client) override
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            client_ = client;
            result_ = result;
        }
        // The event is set after the result is stored and the lock released: a driver woken by it
        // finds the outcome in place and does not wait for the lock.
        event_->set();
    }

    /* Hands out the client; the stored result goes back to
     * KO_E_ILLEGAL_METHOD_CALL. */
    ko_hresult take(std::shared_ptr<ko_platform_audio_client> *client)
    {
        std::lock_guard<std::mutex> guard(lock_);
        *client = std::move(client_);
        client_.reset();
        ko_hresult result = result_;
        result_ = KO_E_ILLEGAL_METHOD_CALL;
        return result;
    }

    ko_platform_event *event() const { return event_.get(); }

private:
    std::shared_ptr<ko_platform_event> event_;
    /* Guards the result and client between the completing platform thread
     * and the driver: a leaf lock, held for a copy only. */
    std::mutex lock_;
    ko_hresult result_;
    std::shared_ptr<ko_platform_audio_client> client_;
};

// Checks the parameters and gives the size in one go; 0 stands for a refusal and makes init fail.
// Stereo 16-bit gives 2 * 2 = 4; 12-bit samples are refused because they do not fill whole bytes,
// and 480 samples per frame pass at 48000 Hz. The limits keep the result at or below 32 * 4 = 128.
pj_uint32_t frame_bytes_of(const brindlex::audio_parameters &p)
{
    if (p.channels <= 0 || p.channels > kMaxChannels || p.bits_per_sample <= 0 ||
        p.bits_per_sample > 32 || p.bits_per_sample % 8 != 0 || p.sample_rate <= 0 ||
        p.sample_rate > kMaxRate || p.samples_per_frame <= 0 ||
        p.samples_per_frame > p.sample_rate)
        return 0;
    return (pj_uint32_t)(p.channels * (p.bits_per_sample / 8));
}

} // namespace

audio_driver::audio_driver(const brindlex::audio_parameters &params, const char *log_file)
    : log_file_(log_file), leftover_(nullptr), leftover_bytes_(0), params_(params),
      frame_bytes_(frame_bytes_of(params)), state_(AUDIO_DRIVER_STATE_NONE)
{
    try {
        platform_ = ko_platform_get_current();
        /* Without a platform or an event the driver stays without them:
         * init then fails. */
        if (platform_) {
            // The events are gathered locally first, so a failure part way leaves the four members
            // empty rather than a mixed set.
            std::shared_ptr<ko_platform_event> events[4];
            for (auto &e : events) {
                if (KO_FAILED(platform_->create_event(false, false, &e)) || !e)
                    return;
            }
            started_ = events[0];
            stop_ = events[1];
            stopped_ = events[2];
            buffer_event_ = events[3];
        }
    } catch (const std::bad_alloc &) {
        started_.reset();
        stop_.reset();
        stopped_.reset();
        buffer_event_.reset();
    }
}

audio_driver::~audio_driver()
{
    // Derived destructors have to call this themselves: run() is virtual, and the derived object
    // it works on is gone by now. After their call, this one finds no worker left to join.
    shutdown();
    delete[] leftover_;
    volume_.reset();
    audio_client_.reset();
    /* All four events go with the driver. */
    started_.reset();
    stop_.reset();
    stopped_.reset();
    buffer_event_.reset();
}

void audio_driver::shutdown()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!worker_)
        return;
    // Only a running worker needs the stop signal; one in state 3 has left its loop already.
    if (state_.load() == AUDIO_DRIVER_STATE_RUNNING && stop_)
        stop_->set();
    join_worker_locked();
    // The state is read again because the worker may have failed between the signal and the join.
    // In that case its client is released too; after an ordinary stop the client stays.
    if (state_.load() == AUDIO_DRIVER_STATE_RUNNING)
        state_.store(AUDIO_DRIVER_STATE_INITIALISED);
    else if (state_.load() == AUDIO_DRIVER_STATE_WORKER_FAILED)
        release_client_locked(true);
}

void audio_driver::set_data_callback(audio_data_callback callback)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    data_callback_ = std::move(callback);
}

void audio_driver::set_log_callback(audio_driver_log_callback callback)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    log_callback_ = std::move(callback);
}

void audio_driver::log(int level, const char *file, const char *text)
{
    // No lock is taken here: the worker calls this too, and would deadlock with an owner that
    // holds the driver's lock while joining it. The callback can therefore run on the worker
    // thread.
    if (log_callback_)
        log_callback_(level, file, text);
}

pj_int32_t audio_driver::get_state()
{
    return state_.load();
}

bool audio_driver::is_running()
{
    return state_.load() == AUDIO_DRIVER_STATE_RUNNING;
}

ko_hresult audio_driver::get_format(ko_wave_format *pcm, ko_wave_format *mix)
{
    if (!pcm)
        return KO_E_POINTER;
    pj_bzero(pcm, sizeof(*pcm));
    pcm->format_tag = KO_WAVE_FORMAT_PCM;
    pcm->channels = (pj_uint16_t)params_.channels;
    pcm->samples_per_sec = (pj_uint32_t)params_.sample_rate;
    pcm->bits_per_sample = (pj_uint16_t)params_.bits_per_sample;
    // For stereo 16-bit at 48000 Hz this is 2 * 16 / 8 = 4 bytes per frame, and the rate below is
    // 4 * 48000 = 192000 bytes per second.
    pcm->block_align = (pj_uint16_t)(params_.channels * params_.bits_per_sample / 8);
    pcm->avg_bytes_per_sec = pcm->block_align * pcm->samples_per_sec;
    pcm->extra_size = 0;
    if (!mix)
        return KO_S_OK;
    if (!audio_client_)
        return KO_AUDCLNT_E_NOT_INITIALIZED;
    return audio_client_->get_mix_format(mix);
}

ko_hresult audio_driver::activate_locked(std::shared_ptr<ko_platform_audio_client> *client)
{
    std::shared_ptr<ko_platform_event> event;
    ko_hresult hr = platform_->create_event(false, false, &event);
    if (KO_FAILED(hr))
        return hr;
    if (!event)
        return KO_E_FAIL;
    // The handler takes the event over by the move, which leaves the local pointer empty, so the
    // wait below asks the handler for it.
    std::shared_ptr<activation_handler> handler =
        std::make_shared<activation_handler>(std::move(event));
    hr = platform_->activate_audio_client(device_id_, handler);
    if (KO_FAILED(hr))
        return hr;
    /* Bounded: an activation that never completes must not hold the lock
     * for ever. The platform keeps the handler for a late completion. */
    ko_platform_event *const waits[1] = {handler->event()};
    int w = platform_->wait_any(waits, 1, AUDIO_DRIVER_ACTIVATE_TIMEOUT_MS);
    if (w != 0) {
        log(2, log_file_, "audio client activation did not complete in time");
        return KO_E_FAIL;
    }
    hr = handler->take(client);
    if (KO_SUCCEEDED(hr) && !*client)
        hr = KO_E_POINTER;
    return hr;
}

ko_hresult audio_driver::init(const std::u16string &device_id)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    try {
        if (state_.load() == AUDIO_DRIVER_STATE_RUNNING || worker_)
            stop_locked();
        reap_failed_worker_locked();
        device_id_ = device_id;
        if (audio_client_)
            release_client_locked(false);
        if (!platform_ || !started_ || !stop_ || !stopped_ || !buffer_event_) {
            state_.store(AUDIO_DRIVER_STATE_FAILED);
            return KO_E_FAIL;
        }
        if (frame_bytes_ == 0) {
            log(1, log_file_, "audio parameters refused");
            state_.store(AUDIO_DRIVER_STATE_FAILED);
            return KO_E_INVALIDARG;
        }
        std::shared_ptr<ko_platform_audio_client> client;
        ko_hresult hr = activate_locked(&client);
        if (KO_SUCCEEDED(hr)) {
            // Stored before init_client(), which works on the member. If a later step fails, the
            // client stays here with state 4 until a later init, release or destruction.
            audio_client_ = std::move(client);
            hr = audio_client_->set_client_properties(KO_AUDIO_CATEGORY_COMMUNICATIONS);
        }
        if (KO_SUCCEEDED(hr))
            hr = init_client();
        state_.store(KO_SUCCEEDED(hr) ? AUDIO_DRIVER_STATE_INITIALISED
                                      : AUDIO_DRIVER_STATE_FAILED);
        return hr;
    } catch (const std::bad_alloc &) {
        state_.store(AUDIO_DRIVER_STATE_FAILED);
        return KO_E_OUTOFMEMORY;
    }
}

void audio_driver::worker_routine(audio_driver *driver)
{
    // PJLIB needs a thread it did not create to be registered before it uses the library. If that
    // fails the loop does not run, started is not signalled, and start() gives up after its
    // bounded wait.
    if (register_external_thread() != PJ_SUCCESS)
        return;
    driver->run();
}

ko_hresult audio_driver::start()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return start_locked();
}

ko_hresult audio_driver::start_locked()
{
    reap_failed_worker_locked();
    if (state_.load() != AUDIO_DRIVER_STATE_INITIALISED)
        return KO_E_FAIL;
    /* Signals a previous run left behind must not answer this one. */
    started_->reset();
    stop_->reset();
    stopped_->reset();
    ko_hresult hr;
    try {
        // The thread keeps a bare pointer to the driver, which stays valid because the worker is
        // joined before the driver is destroyed.
        hr = platform_->create_thread([this] { worker_routine(this); }, &worker_);
    } catch (const std::bad_alloc &) {
        hr = KO_E_OUTOFMEMORY;
    }
    if (KO_FAILED(hr) || !worker_) {
        worker_.reset();
        state_.store(AUDIO_DRIVER_STATE_FAILED);
        return KO_E_FAIL;
    }
    worker_->set_time_critical_priority();
    ko_platform_event *const waits[1] = {started_.get()};
    if (platform_->wait_any(waits, 1, AUDIO_DRIVER_START_TIMEOUT_MS) == 0) {
        /* Running unless the worker failed already: its 3 stays. */
        pj_int32_t expected = AUDIO_DRIVER_STATE_INITIALISED;
        // The exchange works only from 1 to 2. A worker that signalled started and then failed has
        // stored 3, and a plain store here would hide that. If it fails just after the exchange,
        // this call still returns KO_S_OK and a later operation reaps the worker.
        if (state_.compare_exchange_strong(expected, AUDIO_DRIVER_STATE_RUNNING))
            return KO_S_OK;
        reap_failed_worker_locked();
        return KO_E_FAIL;
    }
    /* Given up: the worker must not run on (or start late) unowned. It
     * leaves its stream stopped and the state as it was, or 3. */
    stop_->set();
    join_worker_locked();
    stop_->reset();
    // This acts only when the worker failed by itself before the join; otherwise state 1 is kept
    // and start can be tried again.
    reap_failed_worker_locked();
    return KO_E_FAIL;
}

ko_hresult audio_driver::stop()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return stop_locked();
}

ko_hresult audio_driver::stop_locked()
{
    reap_failed_worker_locked();
    if (state_.load() != AUDIO_DRIVER_STATE_RUNNING)
        return KO_S_OK;
    stop_->set();
    ko_platform_event *const waits[1] = {stopped_.get()};
    int w = platform_->wait_any(waits, 1, AUDIO_DRIVER_STOP_TIMEOUT_MS);
    /* In time or not, the worker is joined before the client can go. */
    join_worker_locked();
    stop_->reset();
    if (state_.load() == AUDIO_DRIVER_STATE_WORKER_FAILED) {
        /* It failed instead of stopping: its client goes, state 3 stays. */
        release_client_locked(true);
        return w == 0 ? KO_S_OK : KO_E_FAIL;
    }
    // A worker that stopped in time leaves its client ready for another start. After a time-out
    // the client is released and the state goes to 0, so init must run before the next start.
    if (w == 0) {
        state_.store(AUDIO_DRIVER_STATE_INITIALISED);
        return KO_S_OK;
    }
    log(2, log_file_, "worker did not stop in time");
    release_client_locked(false);
    return KO_E_FAIL;
}

void audio_driver::join_worker_locked()
{
    if (!worker_)
        return;
    // The join has no time limit: callers signal stop first, or know that the worker has reached
    // its exit.
    worker_->join();
    worker_.reset();
}

// The owner does this for the worker, which cannot join itself. Outside state 3 it does nothing,
// and a second call in state 3 finds neither worker nor client, so repeating it changes nothing.
void audio_driver::reap_failed_worker_locked()
{
    if (state_.load() != AUDIO_DRIVER_STATE_WORKER_FAILED)
        return;
    join_worker_locked();
    if (audio_client_)
        release_client_locked(true);
}

ko_hresult audio_driver::release_client()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (worker_)
        stop_locked();
    reap_failed_worker_locked();
    return release_client_locked(false);
}

ko_hresult audio_driver::release_client_locked(bool keep_state)
{
    ko_hresult hr = KO_S_OK;
    if (audio_client_)
        hr = audio_client_->reset();
    // The interfaces obtained from the client go before the client itself. They are dropped even
    // if the reset failed; its result is only passed back.
    render_client_.reset();
    capture_client_.reset();
    volume_.reset();
    audio_client_.reset();
    // keep_state leaves state 3 visible, which set_device_id() needs to see that a stream was
    // running and should be restarted.
    if (!keep_state)
        state_.store(AUDIO_DRIVER_STATE_NONE);
    return hr;
}

ko_hresult audio_driver::set_device_id(const std::u16string &device_id)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    try {
        if (device_id == device_id_)
            return KO_S_OK;
        reap_failed_worker_locked();
        // Read before the steps below overwrite it. From state 2 or 3 the new endpoint is also
        // started; from 0, 1 or 4 it is only opened.
        pj_int32_t old_state = state_.load();
        bool restart = old_state == AUDIO_DRIVER_STATE_RUNNING ||
                       old_state == AUDIO_DRIVER_STATE_WORKER_FAILED;
        if (old_state == AUDIO_DRIVER_STATE_RUNNING)
            stop_locked();
        ko_hresult hr = release_client_locked(false);
        ko_hresult init_hr = init(device_id);
        if (KO_SUCCEEDED(init_hr) && restart)
            start_locked();
        /* A device that cannot be opened is a failed switch, whatever the
         * release of the old client said. */
        return KO_FAILED(init_hr) ? init_hr : hr;
    } catch (const std::bad_alloc &) {
        state_.store(AUDIO_DRIVER_STATE_FAILED);
        return KO_E_OUTOFMEMORY;
    }
}

void audio_driver::save_leftover(pj_uint8_t *buffer, pj_size_t bytes)
{
    delete[] leftover_;
    leftover_ = buffer;
    leftover_bytes_ = buffer ? bytes : 0;
}

pj_uint32_t audio_driver::restore_leftover(pj_uint8_t *work, pj_size_t capacity)
{
    pj_uint32_t frames = 0;
    if (leftover_ && leftover_bytes_ && work && capacity && frame_bytes_) {
        /* A new device may have a smaller work buffer: only what fits, in
         * whole sample frames, counts. */
        pj_size_t keep = leftover_bytes_ < capacity ? leftover_bytes_ : capacity;
        // With a leftover of 4000 bytes, a capacity of 3842 and 4-byte frames, keep goes from 3842
        // to 3840, which is 960 frames. The front of the leftover, its oldest audio, is what
        // survives.
        keep -= keep % frame_bytes_;
        if (keep && pj_memcpy_s(work, capacity, leftover_, keep) == PJ_SUCCESS)
            frames = (pj_uint32_t)(keep / frame_bytes_);
    }
    delete[] leftover_;
    leftover_ = nullptr;
    leftover_bytes_ = 0;
    return frames;
}

ko_hresult audio_driver::initialize_client()
{
    ko_wave_format pcm;
    ko_wave_format mix;
    /* The mix format is asked for, not used: the client converts. */
    get_format(&pcm, &mix);
    ko_hresult hr = audio_client_->initialize(KO_AUDCLNT_DRIVER_STREAMFLAGS, 0, 0, pcm);
    if (KO_SUCCEEDED(hr))
        hr = audio_client_->set_event_handle(buffer_event_);
    return hr;
}

bool audio_driver::query_effect(bool capture, pj_uint32_t category, pj_int32_t effect_type)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The query needs an endpoint name but no open client, so it also works after an init that
    // failed to open the device. Running out of memory counts as no effect.
    if (device_id_.empty() || !platform_)
        return false;
    try {
        std::vector<pj_int32_t> effects;
        if (KO_FAILED(platform_->get_audio_effects(device_id_, capture, category, &effects)))
            return false;
        for (pj_int32_t e : effects) {
            if (e == effect_type)
                return true;
        }
    } catch (const std::bad_alloc &) {
    }
    return false;
}

void audio_driver::signal_started()
{
    started_->set();
}

ko_hresult audio_driver::worker_stop_exit(pj_uint8_t *work)
{
    // Buffered frames are dropped with the work buffer. The state is left to the owner, which sets
    // it after the join; stopped comes last so that the stream is already stopped when the owner
    // wakes.
    audio_client_->stop();
    delete[] work;
    stopped_->set();
    return KO_S_OK;
}

ko_hresult audio_driver::worker_failure_exit(pj_uint8_t *work, pj_uint32_t buffered_frames)
{
    if (work && buffered_frames) {
        /* The work buffer itself becomes the leftover: no allocation. */
        save_leftover(work, (pj_size_t)buffered_frames * frame_bytes_);
    } else {
        delete[] work;
    }
    if (audio_client_)
        audio_client_->stop();
    // A plain store, so it replaces state 1 during start-up as well as 2 while running;
    // start_locked() relies on this when its exchange from 1 fails.
    state_.store(AUDIO_DRIVER_STATE_WORKER_FAILED);
    stopped_->set();
    return KO_E_FAIL;
}

bool audio_driver::copy_bytes(void *dst, pj_size_t dst_size, const void *src, pj_size_t n)
{
    if (n == 0)
        return true;
    if (n > dst_size || pj_memcpy_s(dst, dst_size, src, n) != PJ_SUCCESS) {
        log(1, log_file_, "bounded copy refused");
        return false;
    }
    return true;
}

// Source and destination can overlap when the capture loop shifts its remaining frames to the
// front of the work buffer, so this needs a memmove rather than a memcpy.
bool audio_driver::move_bytes(void *dst, pj_size_t dst_size, const void *src, pj_size_t n)
{
    if (n == 0)
        return true;
    if (n > dst_size || pj_memmove_s(dst, dst_size, src, n) != PJ_SUCCESS) {
        log(1, log_file_, "bounded copy refused");
        return false;
    }
    return true;
}

int audio_driver::wait_for_work()
{
    // The order gives the results their meaning: index 0 is stop, index 1 the buffer event. When
    // neither comes within 500 ms the result is another value, which the capture loop takes as a
    // failure.
    ko_platform_event *const waits[2] = {stop_.get(), buffer_event_.get()};
    return platform_->wait_any(waits, 2, AUDIO_DRIVER_BUFFER_TIMEOUT_MS);
}
