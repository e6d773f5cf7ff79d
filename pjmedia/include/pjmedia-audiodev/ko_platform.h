/* The platform seam under the audio drivers and the device manager.
 *
 * The drivers, the driver manager and the device manager reach the machine
 * only through ko_platform: events and timed waits, threads, the clock,
 * audio endpoints (activation, the shared-mode audio client, its render
 * and capture halves, the endpoint's effects) and the device lists
 * (enumeration by class, one device by id, default endpoints, watchers,
 * default-change notices). Two backends implement it: the simulated one
 * (ko_platform_sim.h), whose endpoints run on a clock the tests drive, and
 * the ALSA one (ko_platform_alsa.h) over the machine's sound cards and
 * V4L2 cameras.
 *
 * The operations report results in the Windows manner (ko_hresult:
 * negative on failure, KO_S_OK or another non-negative success code), so
 * the drivers keep one set of result codes whatever backend runs under
 * them. Every timed wait the drivers and the device manager make goes
 * through wait_any, so their time bounds follow the backend's clock.
 *
 * Texts are UTF-16 (ids, names). Objects are handed out by shared_ptr:
 * an asynchronous completion that arrives late still finds its handler. */
#ifndef __PJMEDIA_AUDIODEV_KO_PLATFORM_H__
#define __PJMEDIA_AUDIODEV_KO_PLATFORM_H__

#include <pj/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef pj_int32_t ko_hresult;

#define KO_HR(x) ((ko_hresult)(pj_uint32_t)(x))
#define KO_SUCCEEDED(hr) ((hr) >= 0)
#define KO_FAILED(hr) ((hr) < 0)

#define KO_S_OK 0
#define KO_S_FALSE 1
#define KO_E_NOTIMPL KO_HR(0x80004001)
#define KO_E_NOINTERFACE KO_HR(0x80004002)       /* no such service on this endpoint */
#define KO_E_POINTER KO_HR(0x80004003)
#define KO_E_FAIL KO_HR(0x80004005)
#define KO_E_ILLEGAL_METHOD_CALL KO_HR(0x8000000E)
#define KO_E_OUTOFMEMORY KO_HR(0x8007000E)
#define KO_E_INVALIDARG KO_HR(0x80070057)
#define KO_E_NOT_FOUND KO_HR(0x80070490)           /* no such device */
#define KO_E_INVALID_STATE KO_HR(0x8007139F)       /* a missing driver */

/* Audio client results. */
#define KO_AUDCLNT_S_BUFFER_EMPTY KO_HR(0x08890001)
#define KO_AUDCLNT_E_NOT_INITIALIZED KO_HR(0x88890001)
#define KO_AUDCLNT_E_ALREADY_INITIALIZED KO_HR(0x88890002)
#define KO_AUDCLNT_E_DEVICE_INVALIDATED KO_HR(0x88890004)
#define KO_AUDCLNT_E_NOT_STOPPED KO_HR(0x88890005)
#define KO_AUDCLNT_E_BUFFER_TOO_LARGE KO_HR(0x88890006)
#define KO_AUDCLNT_E_UNSUPPORTED_FORMAT KO_HR(0x88890008)
#define KO_AUDCLNT_E_INVALID_SIZE KO_HR(0x88890009)
#define KO_AUDCLNT_E_BUFFER_ERROR KO_HR(0x88890018)

/* Stream flags of the drivers' shared-mode client: PCM conversion with
 * default-quality rate conversion, rate adjustment, no persisted
 * settings, event-driven buffering. */
#define KO_AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM 0x80000000u
#define KO_AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY 0x08000000u
#define KO_AUDCLNT_STREAMFLAGS_RATEADJUST 0x00100000u
#define KO_AUDCLNT_STREAMFLAGS_NOPERSIST 0x00080000u
#define KO_AUDCLNT_STREAMFLAGS_EVENTCALLBACK 0x00040000u
#define KO_AUDCLNT_DRIVER_STREAMFLAGS 0x881C0000u

/* Capture packet flags. */
#define KO_AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY 1u
#define KO_AUDCLNT_BUFFERFLAGS_SILENT 2u

/* Stream categories. */
#define KO_AUDIO_CATEGORY_COMMUNICATIONS 3      /* client properties, render effects */
#define KO_MEDIA_CATEGORY_COMMUNICATIONS 1      /* capture effects */

/* System effect types an endpoint may apply. */
#define KO_AUDIO_EFFECT_ACOUSTIC_ECHO_CANCELLATION 1
#define KO_AUDIO_EFFECT_NOISE_SUPPRESSION 2
#define KO_AUDIO_EFFECT_AUTOMATIC_GAIN_CONTROL 3

/* Device classes of enumeration and watching. */
#define KO_DEVICE_CLASS_AUDIO_CAPTURE 1
#define KO_DEVICE_CLASS_AUDIO_RENDER 2
#define KO_DEVICE_CLASS_VIDEO_CAPTURE 4

/* The role of the default endpoints asked for. */
#define KO_AUDIO_DEVICE_ROLE_COMMUNICATIONS 1

/* wait_any's results besides the index of the signalled event. */
#define KO_WAIT_TIMEOUT (-1)
#define KO_WAIT_FAILED (-2)
#define KO_WAIT_INFINITE 0xFFFFFFFFu
#define KO_WAIT_MAX_EVENTS 8

/* A PCM format, fields as the platform's wave format has them. */
struct ko_wave_format
{
    pj_uint16_t format_tag;             /* 1: PCM */
    pj_uint16_t channels;
    pj_uint32_t samples_per_sec;
    pj_uint32_t avg_bytes_per_sec;
    pj_uint16_t block_align;            /* bytes of one sample frame */
    pj_uint16_t bits_per_sample;
    pj_uint16_t extra_size;             /* 0: no extra bytes */
};

#define KO_WAVE_FORMAT_PCM 1

/* An event the platform's waits understand. Made by create_event. */
class ko_platform_event
{
public:
    virtual ~ko_platform_event();
    virtual ko_hresult set() = 0;
    virtual ko_hresult reset() = 0;
};

/* A thread made by create_thread. The routine runs once; join returns when
 * it has returned (and is how a backend with its own clock knows that the
 * joining thread waits). A thread that is neither joined nor running may
 * be dropped. */
class ko_platform_thread
{
public:
    virtual ~ko_platform_thread();
    /* KO_E_ILLEGAL_METHOD_CALL from the thread itself. */
    virtual ko_hresult join() = 0;
    virtual ko_hresult set_time_critical_priority() = 0;
};

/* --- audio client --------------------------------------------------------- */

class ko_platform_render_client
{
public:
    virtual ~ko_platform_render_client();
    /* Claims frames sample frames of the device buffer for writing. */
    virtual ko_hresult get_buffer(pj_uint32_t frames, pj_uint8_t **data) = 0;
    virtual ko_hresult release_buffer(pj_uint32_t frames, pj_uint32_t flags) = 0;
};

class ko_platform_capture_client
{
public:
    virtual ~ko_platform_capture_client();
    /* The next captured packet: KO_AUDCLNT_S_BUFFER_EMPTY (frames 0) when
     * there is none yet. The data stays valid until release_buffer. */
    virtual ko_hresult get_buffer(pj_uint8_t **data, pj_uint32_t *frames,
                                  pj_uint32_t *flags) = 0;
    virtual ko_hresult release_buffer(pj_uint32_t frames) = 0;
};

class ko_platform_simple_volume
{
public:
    virtual ~ko_platform_simple_volume();
    virtual ko_hresult get_master_volume(float *level) = 0;
};

/* One endpoint's shared-mode client, as activation hands it out. */
class ko_platform_audio_client
{
public:
    virtual ~ko_platform_audio_client();
    /* category: KO_AUDIO_CATEGORY_*. */
    virtual ko_hresult set_client_properties(pj_uint32_t category) = 0;
    virtual ko_hresult get_mix_format(ko_wave_format *format) = 0;
    /* Shared mode; durations in 100 ns units, 0 lets the platform choose. */
    virtual ko_hresult initialize(pj_uint32_t stream_flags, pj_int64_t buffer_duration,
                                  pj_int64_t periodicity, const ko_wave_format &format) = 0;
    /* The event is signalled whenever a buffer is ready; the client keeps
     * its own reference. */
    virtual ko_hresult set_event_handle(const std::shared_ptr<ko_platform_event> &event) = 0;
    /* Device buffer and the frames still queued in it, in sample frames. */
    virtual ko_hresult get_buffer_size(pj_uint32_t *frames) = 0;
    virtual ko_hresult get_current_padding(pj_uint32_t *frames) = 0;
    virtual ko_hresult start() = 0;
    virtual ko_hresult stop() = 0;
    virtual ko_hresult reset() = 0;
    /* The services: the render half of a render endpoint, the capture
     * half of a capture endpoint (KO_E_NOINTERFACE-like failures for the
     * other), the volume of either. */
    virtual ko_hresult get_render_client(std::shared_ptr<ko_platform_render_client> *out) = 0;
    virtual ko_hresult get_capture_client(std::shared_ptr<ko_platform_capture_client> *out) = 0;
    virtual ko_hresult get_simple_volume(std::shared_ptr<ko_platform_simple_volume> *out) = 0;
};

/* Told once, on a platform thread, how an activation ended. */
class ko_platform_activation_handler
{
public:
    virtual ~ko_platform_activation_handler();
    virtual void activate_completed(ko_hresult result,
                                    const std::shared_ptr<ko_platform_audio_client> &client) = 0;
};

/* --- device lists ----------------------------------------------------------- */

/* One device as enumeration or a lookup by id gives it. */
struct ko_platform_device
{
    std::u16string id;
    std::u16string name;
    bool is_enabled;
    bool is_default;                    /* the platform's own default flag */
};

#define KO_WATCHER_ADDED 0
#define KO_WATCHER_REMOVED 1
#define KO_WATCHER_UPDATED 2
#define KO_WATCHER_ENUMERATION_COMPLETED 3

/* A watcher event: its kind, whether the id could be read and the id
 * (empty for the enumeration's completion). */
typedef std::function<void(int kind, ko_hresult id_result, const std::u16string &id)>
    ko_platform_watch_handler;

/* Watches one device class. Reports the devices present at start as added
 * ones, then enumeration completed, then the changes. Handlers run on
 * platform threads; remove_handler waits for a running call of that
 * handler unless made from inside it. */
class ko_platform_device_watcher
{
public:
    virtual ~ko_platform_device_watcher();
    virtual ko_hresult add_handler(int kind, ko_platform_watch_handler handler,
                                   pj_int64_t *token) = 0;
    virtual ko_hresult remove_handler(pj_int64_t token) = 0;
    virtual ko_hresult start() = 0;
    virtual ko_hresult stop() = 0;
};

typedef std::function<void(ko_hresult result, const std::vector<ko_platform_device> &devices)>
    ko_platform_find_all_done;
typedef std::function<void(ko_hresult result, const ko_platform_device &device)>
    ko_platform_from_id_done;
/* A new default endpoint: whether its id could be read, and the id. */
typedef std::function<void(ko_hresult id_result, const std::u16string &id)>
    ko_platform_default_changed;

/* --- the platform ------------------------------------------------------------- */

class ko_platform
{
public:
    virtual ~ko_platform();

    /* Events, waits, threads, time. */
    virtual ko_hresult create_event(bool manual_reset, bool signalled,
                                    std::shared_ptr<ko_platform_event> *out) = 0;
    /* The index of a signalled event (an auto-reset one is reset by the
     * wait), KO_WAIT_TIMEOUT after timeout_ms on the platform's clock, or
     * KO_WAIT_FAILED. At most KO_WAIT_MAX_EVENTS events. */
    virtual int wait_any(ko_platform_event *const *events, unsigned count,
                         pj_uint32_t timeout_ms) = 0;
    virtual ko_hresult create_thread(std::function<void()> routine,
                                     std::unique_ptr<ko_platform_thread> *out) = 0;
    /* Monotonic time of the platform's clock. */
    virtual pj_uint64_t now_us() = 0;

    /* Audio endpoints. Activation completes on a platform thread, or
     * never; the platform keeps the handler until it has been told. */
    virtual ko_hresult activate_audio_client(
        const std::u16string &device_id,
        const std::shared_ptr<ko_platform_activation_handler> &handler) = 0;
    /* The system effects an endpoint applies in a category: capture
     * endpoints with a KO_MEDIA_CATEGORY_*, render ones with a
     * KO_AUDIO_CATEGORY_*. */
    virtual ko_hresult get_audio_effects(const std::u16string &device_id, bool capture,
                                         pj_uint32_t category,
                                         std::vector<pj_int32_t> *effect_types) = 0;

    /* Device lists. The asynchronous ones complete on a platform thread,
     * or never. */
    virtual ko_hresult find_all_async(int device_class, ko_platform_find_all_done done) = 0;
    virtual ko_hresult create_from_id_async(const std::u16string &id,
                                            ko_platform_from_id_done done) = 0;
    /* The default endpoint of an audio class for a role; KO_E_NOT_FOUND
     * when the class has none. */
    virtual ko_hresult get_default_audio_id(int device_class, int role,
                                            std::u16string *id) = 0;
    virtual ko_hresult create_watcher(int device_class,
                                      std::shared_ptr<ko_platform_device_watcher> *out) = 0;
    /* Notices of a new default endpoint of an audio class; removal waits
     * for a running notice unless made from inside it. */
    virtual ko_hresult add_default_changed_handler(int device_class, int role,
                                                   ko_platform_default_changed handler,
                                                   pj_int64_t *token) = 0;
    virtual ko_hresult remove_default_changed_handler(pj_int64_t token) = 0;
};

/* The process-wide platform the drivers and the device manager take when
 * they are made (each keeps its own reference). Empty until set: then
 * every operation that needs it fails. */
pj_status_t ko_platform_set_current(const std::shared_ptr<ko_platform> &platform);
std::shared_ptr<ko_platform> ko_platform_get_current();

#endif /* __PJMEDIA_AUDIODEV_KO_PLATFORM_H__ */
