/* init, the log file, clean-up and refresh. */
#include "binding_args.h"
#include "binding_crypto.h"
#include "binding_details.h"
#include "binding_functions.h"
#include "binding_trace.h"
#include "work_queue.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include <pj/errno.h>
#include <pj/log.h>
#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_audio_health.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia-audiodev/ko_platform_alsa.h>
#include <pjmedia-audiodev/ko_platform_sim.h>

binding_state_t &binding_state = *new binding_state_t();
FILE *binding_log_file = nullptr;

/* With log_file_mutex held. */
static void open_log_file(void)
{
    fprintf(stdout, "Open voip log file \n");
    fflush(stdout);
    if (binding_state.log_path.empty())
        return;
    binding_log_file = fopen(binding_state.log_path.c_str(), "ab");
}

void binding_log_func(int level, const char *data, int len)
{
    if (!binding_state.logging_callback_set.load())
        return;
    size_t n = (data && len > 0) ? static_cast<size_t>(len) : 0;
    {
        std::lock_guard<std::mutex> guard(binding_state.log_file_mutex);
        if (!binding_log_file)
            open_log_file();
        if (binding_log_file) {
            /* Up to the first zero byte, but never past the line's own
             * length: a line may hold no zero byte at all. */
            fwrite(data, 1, n ? strnlen(data, n) : 0, binding_log_file);
            fputc('\n', binding_log_file);
            fflush(binding_log_file);
        }
    }
    try {
        std::lock_guard<std::mutex> guard(binding_state.log_queue_mutex);
        binding_state.log_queue.push_back(
            binding_log_line{level, n ? std::string(data, n) : std::string()});
    } catch (const std::bad_alloc &) {
        return;     /* the line is in the file; JavaScript misses it */
    }
    if (binding_state.handles_live.load())
        uv_async_send(&binding_state.log_async);
}

void binding_log_file_empty(void)
{
    fprintf(stdout, "Clean up voip log file \n");
    fflush(stdout);
    std::lock_guard<std::mutex> guard(binding_state.log_file_mutex);
    if (binding_log_file) {
        fclose(binding_log_file);
        binding_log_file = nullptr;
    }
    if (binding_state.log_path.empty())
        return;
    FILE *f = fopen(binding_state.log_path.c_str(), "wb");
    if (f)
        fclose(f);
}

void binding_enqueue_device_event(int32_t device_type, int32_t event,
                                  const std::u16string &device_id)
{
    try {
        std::lock_guard<std::mutex> guard(binding_state.device_queue_mutex);
        binding_state.device_queue.push_back(binding_device_event{device_type, event, device_id});
        if (binding_state.handles_live.load())
            uv_async_send(&binding_state.device_async);
    } catch (const std::bad_alloc &) {
    }
}

std::shared_ptr<device_manager> binding_device_manager_ref(void)
{
    std::lock_guard<std::mutex> guard(binding_state.device_manager_mutex);
    return binding_state.device_manager;
}

std::shared_ptr<device_manager> binding_get_device_manager(void)
{
    std::shared_ptr<device_manager> mgr = binding_device_manager_ref();
    if (!mgr) {
        fprintf(stdout, " ALERT device_manager_ is NULL!\n");
        fflush(stdout);
    }
    return mgr;
}

/* The platform the device manager and the audio drivers run on, made
 * when none is current (a test may have installed its own).
 *
 * The one place a backend is chosen: the machine's sound cards and cameras
 * when KO_AUDIO_PLATFORM is "alsa", else the simulated machine on the
 * real-time clock, with its default devices and the WAV files the
 * environment names (there is no sound card where the tests and the demo
 * run). */
static pj_status_t binding_install_platform(void)
{
    if (ko_platform_get_current())
        return PJ_SUCCESS;
    const char *backend = getenv("KO_AUDIO_PLATFORM");
    if (backend && strcmp(backend, "alsa") == 0) {
        std::shared_ptr<ko_platform> alsa;
        pj_status_t st = ko_platform_alsa_create(&alsa);
        if (st != PJ_SUCCESS)
            return st;
        return ko_platform_set_current(alsa);
    }
    std::shared_ptr<ko_platform_sim> sim;
    pj_status_t status = ko_platform_sim::create(KO_PLATFORM_SIM_REAL_TIME, &sim);
    if (status != PJ_SUCCESS)
        return status;
    status = ko_platform_sim_add_default_devices(sim.get());
    ko_platform_sim_settings settings;
    if (status == PJ_SUCCESS && ko_platform_sim_settings_from_env(&settings) == PJ_SUCCESS)
        status = sim->set_settings(settings);
    if (status != PJ_SUCCESS)
        return status;
    return ko_platform_set_current(sim);
}

/* The work item of init, on a pool thread under the work queue's lock. */
static int32_t binding_create_device_manager(void)
{
    pj_status_t platform_status = binding_install_platform();
    if (platform_status != PJ_SUCCESS) {
        fprintf(stdout, " platform creation error %d\n", platform_status);
        fflush(stdout);
    }
    std::shared_ptr<device_manager> mgr = create_device_manager(u"", u"", u"");
    std::shared_ptr<device_manager> earlier;
    int32_t status = 0;
    {
        /* Storing and starting under the lock: the environment clean-up
         * either finds the watcher running and stops it, or closes the
         * slot first, and then no watcher starts. */
        std::lock_guard<std::mutex> guard(binding_state.device_manager_mutex);
        if (binding_state.device_manager_closed)
            return -1;
        earlier.swap(binding_state.device_manager);
        binding_state.device_manager = mgr;
        /* The media devices copy it when they are made. */
        (void)set_shared_device_manager(mgr);
        if (!mgr) {
            fprintf(stdout, " device manager creation error\n");
            status = -1;
        } else {
            fprintf(stdout, " device manager creation success\n");
            (void)mgr->start_watching(
                [](int type, int event, const std::u16string &id) {
                    binding_enqueue_device_event(type, event, id);
                });
            fprintf(stdout, " started Device Watching\n");
        }
        fflush(stdout);
    }
    /* An earlier manager goes here, outside the lock: its destructor waits
     * for its watcher. */
    earlier.reset();
    return status;
}

/* No device event may be posted to the loop once the environment is torn
 * down: the watcher is stopped (joined) and no later one starts. */
static void binding_stop_device_watching(void)
{
    std::shared_ptr<device_manager> mgr;
    {
        std::lock_guard<std::mutex> guard(binding_state.device_manager_mutex);
        binding_state.device_manager_closed = true;
        mgr = binding_state.device_manager;
        (void)set_shared_device_manager(nullptr);
    }
    if (mgr && KO_SUCCEEDED(mgr->stop_watching())) {
        fprintf(stdout, " stopped Device Watching\n");
        fflush(stdout);
    }
    /* What the watchers queued before they stopped has no callback left to
     * reach: dropped, not printed during the loop's last turns. */
    std::deque<binding_device_event> dropped;
    std::lock_guard<std::mutex> guard(binding_state.device_queue_mutex);
    dropped.swap(binding_state.device_queue);
}

bool binding_device_events_closed(void)
{
    std::lock_guard<std::mutex> guard(binding_state.device_manager_mutex);
    return binding_state.device_manager_closed;
}

/* The self JID for the key derivation's info: copied whole with its
 * terminator, or refused, never cut. */
static pj_status_t binding_copy_self_jid(char *buf, pj_size_t size)
{
    std::lock_guard<std::mutex> guard(binding_state.self_jid_mutex);
    if (!buf || binding_state.self_jid.empty() || binding_state.self_jid.size() >= size)
        return PJ_EINVAL;
    std::memcpy(buf, binding_state.self_jid.c_str(), binding_state.self_jid.size() + 1);
    return PJ_SUCCESS;
}

void cleanup_context(void)
{
    binding_trace trace("cleanup_context");
    binding_state.event_callback_set = false;
    binding_state.event_callback.Reset();
    binding_state.signaling_callback_set = false;
    binding_state.signaling_callback.Reset();
}

/* The simulated machine's render files are closed, so their headers hold
 * their lengths, and each default endpoint's first sample is printed on
 * the machine's monotonic clock (shared by every process), from which the
 * demo and its tests measure mouth-to-ear delays across two processes:
 *   sim endpoint <id>: first sample at <us> us, <frames> frames */
static void binding_close_sim_endpoints(void)
{
    std::shared_ptr<ko_platform_sim> sim =
        std::dynamic_pointer_cast<ko_platform_sim>(ko_platform_get_current());
    if (!sim)
        return;
    const pj_uint64_t sim_now = sim->now_us();
    using std::chrono::microseconds;
    const pj_uint64_t mono_now = (pj_uint64_t)std::chrono::duration_cast<microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
    const struct { const char16_t *id; const char *name; bool capture; } eps[] = {
        {u"sim-mic", "sim-mic", true}, {u"sim-speaker", "sim-speaker", false}};
    for (const auto &ep : eps) {
        ko_platform_sim_endpoint_stat st;
        if (sim->get_endpoint_stat(ep.id, &st) != PJ_SUCCESS)
            continue;
        const pj_uint64_t first = ep.capture ? st.first_capture_us : st.first_render_us;
        if (first == 0 || first > sim_now)
            continue;
        fprintf(stdout, "sim endpoint %s: first sample at %llu us, %llu frames\n", ep.name,
                (unsigned long long)(mono_now - (sim_now - first)),
                (unsigned long long)(ep.capture ? st.frames_captured : st.frames_rendered));
    }
    fflush(stdout);
    (void)sim->flush_files();
}

void binding_environment_cleanup(void *)
{
    /* First of the video hand-over: no frame may reach a Buffer whose
     * isolate is going. */
    binding_video_buffers_release();
    cleanup_context();
    (void)binding_release_crypto_providers();
    /* No handle may outlive the isolate it belongs to; the engine keeps
     * calling binding_log_func, which now returns at once. */
    binding_state.logging_callback_set = false;
    binding_state.logging_callback.Reset();
    binding_state.device_callback.Reset();
    binding_stop_device_watching();
    binding_close_sim_endpoints();
}

static void init_async(uv_async_t *handle, uv_async_cb flusher)
{
    uv_async_init(binding_state.loop, handle, flusher);
    /* The handles live until the process ends but must not keep it
     * alive: a script that is done exits, with or without cleanup. */
    uv_unref(reinterpret_cast<uv_handle_t *>(handle));
}

NAN_METHOD(binding_js_init)
{
    binding_trace outer("binding_init");
    {
        binding_trace base("init_base");
        binding_state.loop = uv_default_loop();
        if (!binding_state.handles_live.load()) {
            init_async(&binding_state.event_async, flush_call_event);
            init_async(&binding_state.signaling_async, flush_signaling_event_xmpp);
            init_async(&binding_state.log_async, flush_log_event);
            init_async(&binding_state.device_async, flush_device_event);
            binding_state.handles_live = true;
        }
        if (info.Length() >= 1 && info[0]->IsString()) {
            std::string jid;
            if (!binding_arg_text(info, 0, &jid))
                return;
            std::lock_guard<std::mutex> guard(binding_state.self_jid_mutex);
            binding_state.self_jid.swap(jid);
        }
        ko_call_register_app_settings_callback(get_app_settings, nullptr);
        (void)ko_call_voip_init();
        if (binding_arg_is_true(info, 1)) {
            fprintf(stdout, "Voip init in MD mode\n");
            binding_state.md_mode = 1;
        } else {
            ko_call_set_non_md_mode(1);
            fprintf(stdout, "Voip init in non-MD mode\n");
            binding_state.md_mode = 0;
        }
        fflush(stdout);
        binding_state.av_switch_enabled = (info.Length() >= 3 && binding_arg_is_true(info, 2)) ? 1 : 0;
        ko_call_register_audio_device_rate_callback(binding_get_sampling_rates);
        /* After the engine's initialisation, which clears the crypto
         * slots: random bytes, call-key and secure-SSRC derivation. */
        if (binding_register_crypto_callbacks(binding_copy_self_jid) != PJ_SUCCESS)
            fprintf(stdout, "binding_init: the crypto callbacks could not be registered\n");
        ko_call_register_video_codec_caps_callback(binding_get_video_codec_caps);
        pj_log_set_decor(pj_log_get_decor() | PJ_LOG_HAS_LEVEL_PREFIX);
    }
    if (binding_device_manager_ref()) {
        fprintf(stdout, "[BINDING] Device Manager has already been allocated!\n");
        fflush(stdout);
    } else if (binding_queue_work_no_callback(binding_create_device_manager) != 0) {
        Nan::ThrowError("the device manager creation could not be queued");
    }
}

NAN_METHOD(binding_js_set_log_path)
{
    std::string path;
    if (!binding_arg_text(info, 0, &path))
        return;
    std::lock_guard<std::mutex> guard(binding_state.log_file_mutex);
    binding_state.log_path.swap(path);
}

NAN_METHOD(binding_js_cleanup)
{
    binding_trace trace("cleanup");
    cleanup_context();
}

NAN_METHOD(binding_js_refresh)
{
    binding_trace trace("refresh");
    (void)ko_call_aud_dev_refresh();
}
