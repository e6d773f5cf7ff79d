/* The binding's one global state record and the process-wide objects that
 * every binding file shares. */
#ifndef BINDING_DETAILS_H
#define BINDING_DETAILS_H

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdint.h>
#include <stdio.h>
#include <string>

#include <nan.h>
#include <uv.h>

#include <pj/pool.h>

#include "convert_field_stats.h"
#include <pjmedia-audiodev/device_manager.h>
#include <pjmedia/signaling/ko_call_end.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_offer_ack.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>

#include "binding_render.h"

/* What the payload of a queued call event holds. */
enum binding_event_payload_kind
{
    kEventPayloadNone = 0,
    kEventPayloadText = 1,
    kEventPayloadCallState = 2,
    kEventPayloadFieldStats = 3,
    kEventPayloadCallLog = 4,
    kEventPayloadDecryptionFailure = 5,
    kEventPayloadSyncDevices = 6,
    kEventPayloadVideoState = 7,
};

/* A JID kept by value: the engine's JID lives in a pool that is gone
 * before the loop thread gets to the event. */
struct binding_jid_copy
{
    bool present;
    int32_t type;
    std::string user;       /* device: the user number; else the local part */
    int32_t agent;
    int32_t device;
};

/* One call event waiting for the loop thread; everything it needs is
 * copied at post time, because the event data is valid only during the
 * engine's callback. Only the member named by kind is meaningful. */
struct binding_call_event
{
    uint32_t event;
    binding_event_payload_kind kind;
    std::string text;               /* kinds 1 and 2 (the call id) */
    int32_t value;                  /* kind 2: the call state; kind 7 */
    union {
        ko_call_log_event_t call_log;
        ko_call_decryption_failure_event_t decryption_failure;
        ko_call_sync_devices_event_t sync_devices;
    } record;                       /* kinds 4, 5 and 6 */
    binding_jid_copy peer_device;   /* kind 5 */
    binding_field_stats_dict field_stats;   /* kind 3 */
};

/* One outgoing stanza waiting for the loop thread. The item owns pool,
 * which holds the stanza tree, from the moment it is queued. */
struct binding_signaling_event
{
    std::string call_id;
    std::string target_jid;
    xmpp_element *stanza;
    pj_pool_t *pool;
};

/* One engine log line waiting for the loop thread. */
struct binding_log_line
{
    int level;
    std::string text;
};

/* One device change waiting for the loop thread. */
struct binding_device_event
{
    int32_t device_type;    /* 0 audio capture, 1 audio playback, 2 video capture */
    int32_t event;
    std::u16string device_id;
};

/* The mutexes are leaves of the engine's lock order: each is held only to
 * copy an item in or out, never while JavaScript or the engine runs.
 * Persistent handles are touched only on the loop thread; engine threads
 * only test whether one is set, through the *_set flags. */
struct binding_state_t
{
    uv_loop_t *loop;
    /* Read by the engine's settings requests on engine threads. */
    std::mutex self_jid_mutex;
    std::string self_jid;
    std::string log_path;
    std::mutex log_file_mutex;

    Nan::Persistent<v8::Value> event_callback;
    std::atomic<bool> event_callback_set;
    std::mutex event_queue_mutex;
    std::deque<binding_call_event> event_queue;
    uv_async_t event_async;

    Nan::Persistent<v8::Value> signaling_callback;
    std::atomic<bool> signaling_callback_set;
    std::mutex signaling_queue_mutex;
    std::deque<binding_signaling_event> signaling_queue;
    uv_async_t signaling_async;

    Nan::Persistent<v8::Value> logging_callback;
    std::atomic<bool> logging_callback_set;
    std::mutex log_queue_mutex;
    std::deque<binding_log_line> log_queue;
    uv_async_t log_async;

    /* ---- video buffers and render windows */
    /* A leaf: held only to look a Buffer up and copy one frame into it,
     * or to change the Buffers; never while JavaScript or the engine runs.
     * Guards the preview fields and video_buffers. */
    std::mutex video_buffer_mutex;
    Nan::Persistent<v8::Object> preview_frame_buffer;
    Nan::Persistent<v8::Object> preview_header_buffer;
    uint8_t *preview_frame = nullptr;
    size_t preview_frame_length = 0;
    video_frame_header *preview_header = nullptr;
    video_buffer_map video_buffers;
    /* A leaf: windows are made on engine threads; held only to append. */
    std::mutex render_windows_mutex;
    std::deque<std::shared_ptr<render_window>> render_windows;

    /* ---- the device manager */
    /* Made on a pool thread, read by work items and the virtual devices:
     * the reference is read and replaced only under this leaf lock. */
    std::mutex device_manager_mutex;
    std::shared_ptr<::device_manager> device_manager;
    /* The environment is gone: no manager is stored or watched any more. */
    bool device_manager_closed = false;

    std::atomic<uint8_t> md_mode;
    std::atomic<uint8_t> av_switch_enabled;

    Nan::Persistent<v8::Value> device_callback;
    std::mutex device_queue_mutex;
    std::deque<binding_device_event> device_queue;
    uv_async_t device_async;

    /* The four async handles exist (init ran once). */
    std::atomic<bool> handles_live;
};

/* Lives until the process ends: engine threads may still log into it while
 * the process runs its static destructors. */
extern binding_state_t &binding_state;

/* The log file; closed until the first log line opens it. Guarded by
 * binding_state.log_file_mutex. */
extern FILE *binding_log_file;

/* Writes one engine log line into the log file and queues it for the
 * logging callback; the engine's log writer (any thread). */
void binding_log_func(int level, const char *data, int len);
/* Empties the log file and leaves it closed ("Clean up voip log file "). */
void binding_log_file_empty(void);

/* Queues a device change for the loop thread (device manager threads). */
void binding_enqueue_device_event(int32_t device_type, int32_t event,
                                  const std::u16string &device_id);
/* The environment's clean-up has stopped device watching for good. */
bool binding_device_events_closed(void);

/* A new reference to the device manager; empty (with an alert on standard
 * output) when there is none. Any thread. */
std::shared_ptr<device_manager> binding_get_device_manager(void);
/* The same without the alert, for callers that report a missing manager
 * their own way. */
std::shared_ptr<device_manager> binding_device_manager_ref(void);

/* The engine callbacks the registration functions install (any engine
 * thread): each copies its input into its queue and wakes the loop. */
int ko_callevent_cb(int event, void *user_data, void *data);
pj_status_t ko_send_signaling_xmpp_cb(pj_pool_t *pool, const char *call_id,
                                      const char *target_jid, xmpp_element *stanza,
                                      void *user_data);

/* The async handlers that drain the queues on the loop thread. */
void flush_call_event(uv_async_t *handle);
void flush_signaling_event_xmpp(uv_async_t *handle);
void flush_log_event(uv_async_t *handle);
void flush_device_event(uv_async_t *handle);

/* The conversion pool of one JavaScript call ("signaling_xmpp_web_init");
 * NULL when it could not be made. The caller releases it. */
pj_pool_t *binding_conversion_pool(void);

/* Drops the call-event and outgoing-stanza callbacks. */
void cleanup_context(void);
/* Releases what must go before the JavaScript environment does. */
void binding_environment_cleanup(void *arg);

/* The engine callbacks that init installs. */
struct voip_app_settings_t;
struct video_codec_caps_t;
int get_app_settings(voip_app_settings_t *settings, const char *call_id, void *user_data);
int binding_get_sampling_rates(int32_t *rates, unsigned *count, int32_t audio_option);
int binding_get_video_codec_caps(video_codec_caps_t *caps);

#endif
