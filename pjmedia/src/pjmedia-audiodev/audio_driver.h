/* The base of the audio render and capture drivers: one endpoint's
 * shared-mode client driven by a worker thread of its own.
 *
 * States: 0 no client, 1 initialised, 2 running, 3 stopped by a worker
 * failure, 4 failed (the client could not be set up, or no worker thread).
 * Every operation but the worker loop runs under the driver's re-entrant
 * lock. The worker takes no lock: it reads the client pointers, which only
 * an operation on a driver whose worker has been joined changes. When the
 * worker fails it only saves its leftover frames and sets state 3; the
 * owner's next operation joins it and releases the client.
 *
 * Every wait goes through the platform (ko_platform.h), so the 500, 1000
 * and 2000 ms bounds run on the platform's clock. Results are ko_hresult;
 * nothing throws. */
#ifndef __PJMEDIA_AUDIODEV_AUDIO_DRIVER_H__
#define __PJMEDIA_AUDIODEV_AUDIO_DRIVER_H__

#include <pjmedia-audiodev/audio_parameters.h>
#include <pjmedia-audiodev/ko_platform.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#define AUDIO_DRIVER_STATE_NONE 0
#define AUDIO_DRIVER_STATE_INITIALISED 1
#define AUDIO_DRIVER_STATE_RUNNING 2
#define AUDIO_DRIVER_STATE_WORKER_FAILED 3
#define AUDIO_DRIVER_STATE_FAILED 4

/* The bounds of the driver's waits, in ms of the platform's clock. */
#define AUDIO_DRIVER_ACTIVATE_TIMEOUT_MS 2000
#define AUDIO_DRIVER_START_TIMEOUT_MS 1000
#define AUDIO_DRIVER_STOP_TIMEOUT_MS 2000
#define AUDIO_DRIVER_BUFFER_TIMEOUT_MS 500

/* A device buffer larger than this is not believed: it would size the
 * work buffers out of all proportion (ten seconds at the highest rate). */
#define AUDIO_DRIVER_MAX_DEVICE_FRAMES 3840000u

/* An owner's view of the driver's lines: level, source file, text. */
typedef std::function<void(int level, const char *file, const char *text)>
    audio_driver_log_callback;

class audio_driver
{
public:
    virtual ~audio_driver();

    /* Switches to another endpoint, keeping a running (or worker-failed)
     * stream running. */
    virtual ko_hresult set_device_id(const std::u16string &device_id);
    /* KO_S_OK only once the worker reported a running stream. */
    virtual ko_hresult start();
    virtual ko_hresult stop();
    virtual bool is_running();
    /* Whether the endpoint applies a system effect (KO_AUDIO_EFFECT_*) in
     * the communications category. */
    virtual bool has_builtin_effect(pj_int32_t effect_type) = 0;
    virtual pj_int32_t get_state();
    /* The worker loop; on the worker thread only. */
    virtual ko_hresult run() = 0;
    /* The driver's PCM format, and the endpoint's mix format with the
     * result of asking for it. */
    virtual ko_hresult get_format(ko_wave_format *pcm, ko_wave_format *mix);
    virtual ko_hresult init_client() = 0;
    virtual void log(int level, const char *file, const char *text);
    /* Resets and releases the client (a running worker is stopped first);
     * state 0; the reset's result. */
    virtual ko_hresult release_client();

    /* Opens the endpoint: state 1, or 4 and the failing result. */
    ko_hresult init(const std::u16string &device_id);

    /* Set before init; the callback runs on the worker thread. */
    void set_data_callback(audio_data_callback callback);
    void set_log_callback(audio_driver_log_callback callback);

    const brindlex::audio_parameters &parameters() const { return params_; }

protected:
    audio_driver(const brindlex::audio_parameters &params, const char *log_file);

    /* Stops and joins a worker and releases a failed worker's client: the
     * derived destructors call it before they drop what the worker uses. */
    void shutdown();

    /* Bytes of one sample frame; 0 for parameters the driver refuses. */
    pj_uint32_t frame_bytes() const { return frame_bytes_; }

    /* The leftover of a failed run: a worker saves it at its failure exit,
     * the next run takes it. */
    void save_leftover(pj_uint8_t *buffer, pj_size_t bytes);
    /* Copies the leftover to the front of a work buffer of capacity bytes
     * and frees it; the whole sample frames kept. */
    pj_uint32_t restore_leftover(pj_uint8_t *work, pj_size_t capacity);

    /* The shared half of init_client: the PCM format, the shared-mode
     * set-up with the driver's flags and the buffer event. */
    ko_hresult initialize_client();
    /* The effect query of both drivers. */
    bool query_effect(bool capture, pj_uint32_t category, pj_int32_t effect_type);

    /* The worker's common steps. started is signalled once its stream
     * runs; the stop exit stops the client and signals stopped; the
     * failure exit keeps buffered frames of the work buffer (which it
     * takes) as the leftover, stops the client, sets state 3 (and only
     * that: the owner releases the client) and signals stopped. */
    void signal_started();
    ko_hresult worker_stop_exit(pj_uint8_t *work);
    ko_hresult worker_failure_exit(pj_uint8_t *work, pj_uint32_t buffered_frames);
    /* The worker's wait: 0 stop, 1 buffer ready, other values a failure. */
    int wait_for_work();

    /* Bounded copies within and into buffers; n 0 is a no-op. False, with a
     * line, when n exceeds the destination. */
    bool copy_bytes(void *dst, pj_size_t dst_size, const void *src, pj_size_t n);
    bool move_bytes(void *dst, pj_size_t dst_size, const void *src, pj_size_t n);

    const char *log_file() const { return log_file_; }

    std::shared_ptr<ko_platform> platform_;
    std::shared_ptr<ko_platform_audio_client> audio_client_;
    std::shared_ptr<ko_platform_simple_volume> volume_;
    std::shared_ptr<ko_platform_render_client> render_client_;
    std::shared_ptr<ko_platform_capture_client> capture_client_;
    std::shared_ptr<ko_platform_event> buffer_event_;
    audio_data_callback data_callback_;
    std::u16string device_id_;

private:
    ko_hresult start_locked();
    ko_hresult stop_locked();
    ko_hresult release_client_locked(bool keep_state);
    /* Joins a worker that ended on its failure exit and releases its
     * client; state 3 stays. */
    void reap_failed_worker_locked();
    void join_worker_locked();
    ko_hresult activate_locked(std::shared_ptr<ko_platform_audio_client> *client);
    static void worker_routine(audio_driver *driver);

    audio_driver_log_callback log_callback_;
    const char *log_file_;
    pj_uint8_t *leftover_;
    pj_size_t leftover_bytes_;
    brindlex::audio_parameters params_;
    pj_uint32_t frame_bytes_;
    std::atomic<pj_int32_t> state_;
    std::unique_ptr<ko_platform_thread> worker_;
    std::shared_ptr<ko_platform_event> started_;
    std::shared_ptr<ko_platform_event> stop_;
    std::shared_ptr<ko_platform_event> stopped_;
    /* The driver's own lock, the innermost of the device stack (device
     * manager, virtual stream, driver): re-entrant because set_device_id
     * runs stop, init and start under it; the worker never takes it. */
    std::recursive_mutex lock_;
};

#endif /* __PJMEDIA_AUDIODEV_AUDIO_DRIVER_H__ */
