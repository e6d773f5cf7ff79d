/* The call's audio pipeline rates, its conference bridge with the tone
 * manager and sound port, and the echo settings of its sound port. */
#include <pjmedia/callmedia/ko_call_sound_setup.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/callmedia/ko_call_stream_info.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/audio/conference.h>
#include <pjmedia/audio/echo.h>
#include <pjmedia/audio/resample.h>
#include <pjmedia/rtcp/rtcp_registrar.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <cstring>

// Chooses the sample rates of a call's audio, then builds the conference bridge, the tone manager
// on it and the sound port that joins the bridge to the device. init_audio_device_sampling_rates
// collects the device rates, configure_audio_pipeline_sampling_rates picks from them, and
// create_conf_bridge_and_sound_port builds with the result, each leaving its output in the call
// context for the next. While the call is active, the port's listeners count samples and frames
// into atomics. If a build step fails, what that build had already made is taken down again.
#define MEDIA_LOG(level, ...)                                                             \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_sound_setup";

/* Device rates the application may give: below the minimum a 20 ms
 * frame holds no sample. */
constexpr pj_int32_t kMinDeviceRate = KO_CALL_MIN_DEVICE_SAMPLING_RATE;
constexpr pj_int32_t kMaxDeviceRate = KO_CALL_MAX_DEVICE_SAMPLING_RATE;

/* Encoder rates that may drive the bridge directly. */
constexpr pj_uint32_t kMinEncoderRate = 8000;
constexpr pj_uint32_t kMaxEncoderRate = 48000;

// The frame length behind the samples-per-frame figures computed here: rate * 20 / 1000, so 16000
// Hz gives 320 samples and 48000 Hz gives 960.
constexpr pj_int32_t kFrameMs = 20;

/* Rates of the negotiated mask, highest bit first. */
const struct
{
    // One bit of the negotiated mask for each rate, so a mask of 6 stands for 24000 and 16000.
    pj_int32_t bit;
    pj_int32_t rate;
} kMaskRates[] = {
    {8, 48000},
    {4, 24000},
    {2, 16000},
    {1, 8000},
};

// A rate missing from the table is refused whatever the mask holds: 44100 gives false even with
// all four bits set.
bool mask_allows(pj_int32_t mask, pj_int32_t rate)
{
    for (const auto &r : kMaskRates)
        if (r.rate == rate)
            return (mask & r.bit) != 0;
    return false;
}

/* The software echo canceller, gain control and noise suppressor run only
 * at these bridge rates. */
bool software_processing_rate(pj_int32_t rate)
{
    return rate == 8000 || rate == 16000 || rate == 24000 || rate == 32000;
}

/* The bridge before the pipeline chose a rate. */
constexpr unsigned kDefaultConfRate = 16000;

// Fits pjmedia_snd_port_create2 to the hook signature. The unnamed first argument is the hooks'
// user pointer, which the real call has no use for.
pj_status_t real_snd_port_create(void *, pj_pool_t *pool, const pjmedia_snd_port_param *prm,
                                 pjmedia_snd_port **p_port)
{
    return pjmedia_snd_port_create2(pool, prm, p_port);
}

void real_sleep_ms(void *, unsigned ms)
{
    pj_thread_sleep(ms);
}

// One table for the whole process, starting with the real functions. It is read without a lock, so
// it has to be changed while no sound port is being created.
ko_call_sound_setup_hooks_t g_hooks = {&real_snd_port_create, &real_sleep_ms, nullptr};

/* The listeners run on the device threads and take no lock: the call
 * state is read as it stands, the counters are atomic. */
bool counting(const ko_call_ctx_t *ctx)
{
    return __atomic_load_n(&ctx->call_state, __ATOMIC_RELAXED) == kCallStateCallActive;
}

// The size is in bytes and the port is made with 16-bit mono samples, so 640 bytes count as 320
// samples. Nothing is counted before the call is active.
void play_listener(const void *, unsigned size, void *user_data)
{
    ko_call_ctx_t *ctx = static_cast<ko_call_ctx_t *>(user_data);
    if (counting(ctx))
        ctx->audio_samples_played.fetch_add((pj_int32_t)(size / 2), std::memory_order_relaxed);
}

/* The silence check reads the buffer the port was made with, not the
 * live switch: the live parameters can be replaced while the device
 * threads run. */
void rec_listener(const void *samples, unsigned size, void *user_data)
{
    // The context registered in attach_sound_port. It is used on the device thread, so it has to
    // outlive the sound port.
    ko_call_ctx_t *ctx = static_cast<ko_call_ctx_t *>(user_data);
    if (!counting(ctx))
        return;
    const unsigned count = size / 2;
    ctx->audio_samples_recorded.fetch_add((pj_int32_t)count, std::memory_order_relaxed);
    ctx->audio_frames_recorded.fetch_add(1, std::memory_order_relaxed);
    // Without the buffer both checks below are skipped, the loud frame count included. The sample
    // and frame counters above have gone up by then in either case.
    const pj_int16_t *zeros = ctx->silence_check_buf;
    if (!zeros || !samples)
        return;
    // The size test keeps memcmp inside the zero buffer: a frame longer than the one it was made
    // for is not compared and not counted as silent.
    if (size <= ctx->silence_check_bytes && std::memcmp(samples, zeros, size) == 0)
        ctx->audio_zero_frames.fetch_add(1, std::memory_order_relaxed);
    if (pjmedia_audio_calc_mean_abs_level(static_cast<const pj_int16_t *>(samples), count) >
        KO_CALL_LOUD_FRAME_LEVEL)
        ctx->audio_max_energy_frames.fetch_add(1, std::memory_order_relaxed);
}

/* The bridge goes with the tone manager made on it, so no later tone
 * reaches a freed bridge. */
void destroy_bridge(ko_call_ctx_t *ctx)
{
    // Each pointer is cleared even when its cleanup reports an error, so a second call finds
    // nothing to do and no failed object is released twice.
    if (ctx->tone_manager) {
        pj_status_t st = tone_playback_manager_cleanup(ctx->tone_manager);
        if (st != PJ_SUCCESS)
            MEDIA_LOG(2, "tone_playback_manager_cleanup error: %d", st);
        ctx->tone_manager = nullptr;
    }
    if (ctx->conf_bridge) {
        pj_status_t st = pjmedia_conf_destroy(ctx->conf_bridge);
        if (st != PJ_SUCCESS)
            MEDIA_LOG(2, "pjmedia_conf_destroy error: %d", st);
        ctx->conf_bridge = nullptr;
    }
}

// Expects ctx->sound_port to be set. The pointer is cleared whatever the destroy returns.
void destroy_sound_port(ko_call_ctx_t *ctx)
{
    MEDIA_LOG(4, "Closing sound port");
    pj_status_t st = pjmedia_snd_port_destroy(ctx->sound_port);
    if (st != PJ_SUCCESS)
        MEDIA_LOG(2, "pjmedia_snd_port_destroy error: %d", st);
    ctx->sound_port = nullptr;
}

/* The two-way port at the conference format over the device rate and
 * frame, tried up to KO_CALL_SND_PORT_ATTEMPTS times; a denied device is
 * not tried again. */
pj_status_t create_sound_port(ko_call_ctx_t *ctx, unsigned rate, unsigned spf,
                              pjmedia_snd_port **out)
{
    const voip_params_t *p = &ctx->voip_params;
    pjmedia_snd_port_param prm;
    pjmedia_snd_port_param_default(&prm);
    // The defaults of the capture device fill the whole parameter block. The assignments below
    // have to follow this call, or it would overwrite them.
    pj_status_t st = pjmedia_aud_dev_default_param(p->capture_dev_id, &prm.base);
    if (st != PJ_SUCCESS) {
        MEDIA_LOG(1, "pjmedia_aud_dev_default_param error: %d", st);
        return st;
    }
    prm.base.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
    prm.base.rec_id = p->capture_dev_id;
    prm.base.play_id = p->playback_dev_id;
    prm.base.clock_rate = rate;
    prm.base.channel_count = 1;
    prm.base.samples_per_frame = spf;
    prm.base.bits_per_sample = 16;
    // Goes with PJMEDIA_CONF_MASTER_PUSH in build_bridge_and_port: the same parameter switches
    // both, so the port and the bridge change mode together.
    prm.options = p->audio_encode_offload ? PJMEDIA_SND_PORT_REC_RING : 0;
    // The port may run the device at another rate than the bridge, for example 48000 Hz with 960
    // samples on the device and 16000 Hz with 320 on the bridge. Without a configured device rate
    // or frame, the bridge's own is used.
    prm.device_clock_rate = ctx->audio_device_sampling_rate > 0
                                ? (unsigned)ctx->audio_device_sampling_rate
                                : rate;
    prm.device_samples_per_frame = ctx->audio_device_samples_per_frame > 0
                                       ? (unsigned)ctx->audio_device_samples_per_frame
                                       : spf;
    prm.ec_settings = ctx->ec_settings;
    // Echo cancellation is asked of the device only when the echo settings carry options. Tail and
    // latency are passed on only with a nonzero tail length; otherwise the device defaults stay.
    if (prm.ec_settings.options) {
        prm.base.flags |= PJMEDIA_AUD_DEV_CAP_EC;
        if (p->aec.tail_length) {
            prm.base.flags |= PJMEDIA_AUD_DEV_CAP_EC_TAIL;
            prm.base.ec_tail_ms = p->aec.tail_length;
            prm.base.ec_latency_ms = p->aec.offset;
        }
    }
    // create_conf_bridge_and_sound_port holds the stream and conference locks around this loop,
    // pauses included, so more attempts or a longer pause also keep other users of those locks
    // waiting. After the last failure st holds that attempt's error.
    for (int attempt = 0; attempt < KO_CALL_SND_PORT_ATTEMPTS; ++attempt) {
        *out = nullptr;
        st = g_hooks.snd_port_create(g_hooks.user, ctx->call_pool, &prm, out);
        if (st == PJ_SUCCESS || st == KO_CALL_EAUDACCESS)
            break;
        MEDIA_LOG(1, "Error creating sound port: %d (attempt: %d)", st, attempt);
        g_hooks.sleep_ms(g_hooks.user, KO_CALL_SND_PORT_RETRY_MS);
    }
    return st;
}

/* Listeners, the silence check buffer of one device frame (device_spf)
 * and the master port: what the port needs before it carries the call's
 * audio. */
pj_status_t attach_sound_port(ko_call_ctx_t *ctx, unsigned device_spf)
{
    // Cleared first, so with detection off, or with no memory, the listener finds no buffer from
    // an earlier port.
    ctx->silence_check_buf = nullptr;
    ctx->silence_check_bytes = 0;
    if (ctx->voip_params.enable_silence_detection) {
        // Two bytes per sample: a device frame of 960 samples needs 1920 bytes. The pool hands the
        // buffer out zeroed, and that is the pattern rec_listener compares with.
        const pj_uint32_t bytes = (pj_uint32_t)device_spf * 2;
        auto *buf = static_cast<pj_int16_t *>(pj_pool_zalloc(ctx->call_pool, bytes));
        if (!buf) {
            MEDIA_LOG(1, "silence check buffer: no memory");
            return PJ_ENOMEM;
        }
        // The buffer and its size are set before the listeners are installed, because rec_listener
        // reads both on the device thread without a lock.
        ctx->silence_check_buf = buf;
        ctx->silence_check_bytes = bytes;
    }
    (void)pjmedia_snd_port_set_rec_listener(ctx->sound_port, &rec_listener, ctx);
    (void)pjmedia_snd_port_set_play_listener(ctx->sound_port, &play_listener, ctx);
    post_app_event(ctx, KO_CALL_EVENT_SOUND_PORT_CREATED);
    // Connecting comes last, when the buffer and the listeners are in place. If it fails, the
    // caller destroys the port and the bridge.
    pj_status_t st = pjmedia_snd_port_connect(ctx->sound_port,
                                              pjmedia_conf_get_master_port(ctx->conf_bridge));
    if (st != PJ_SUCCESS)
        MEDIA_LOG(1, "sound port connect error: %d", st);
    return st;
}

/* Steps after the mutexes are taken; the caller releases them. *ending
 * tells that the call was ending and nothing was made. */
pj_status_t build_bridge_and_port(ko_call_ctx_t *ctx, bool *ending)
{
    const voip_params_t *p = &ctx->voip_params;
    (void)pjmedia_resample_multi_set_mode(p->encoder.resample);

    // Slot numbers belong to one bridge. Those of the call and of its participants go back to -1
    // before a new bridge is made, so none of them points into an old one.
    ctx->call_conf_slots[0] = ctx->call_conf_slots[1] = -1;
    if (ctx->group) {
        const unsigned n = ko_call_group_get_allocated_count(ctx->group);
        for (unsigned i = 0; i < n; ++i) {
            ko_call_participant_t *part = ko_call_group_get_participant(ctx->group, i);
            if (part)
                part->conf_slot = -1;
        }
    }
    *ending = ctx->call_ending != 0;
    // Tested with the locks held and before anything is created. The result is PJ_SUCCESS, so the
    // ending flag is the only sign that there is no bridge.
    if (*ending) {
        MEDIA_LOG(3, "create_conf_bridge_and_sound_port: the call is ending");
        return PJ_SUCCESS;
    }

    // Falls back to 16000 Hz when the pipeline has not been configured, and the frame then follows
    // from the rate: 320 samples.
    const unsigned rate = ctx->conf_bridge_sampling_rate > 0
                              ? (unsigned)ctx->conf_bridge_sampling_rate
                              : kDefaultConfRate;
    const unsigned spf = ctx->conf_bridge_samples_per_frame > 0
                             ? (unsigned)ctx->conf_bridge_samples_per_frame
                             : rate * kFrameMs / 1000;
    unsigned options = PJMEDIA_CONF_NO_DEVICE | PJMEDIA_CONF_USE_LINEAR;
    if (p->audio_encode_offload)
        options |= PJMEDIA_CONF_MASTER_PUSH;
    const pj_uint32_t reset = (pj_uint32_t)p->reset_conf_mix_buf_on_downlink_only;
    pj_status_t st = pjmedia_conf_create(ctx->call_pool, KO_CALL_CONF_SLOTS, rate, 1, spf, 16,
                                         options, &reset, &ctx->conf_bridge);
    if (st != PJ_SUCCESS) {
        MEDIA_LOG(1, "conf bridge creation failed: %d", st);
        ctx->conf_bridge = nullptr;
        return st;
    }

    // The tone manager is given the bridge and its rate and frame, so it can only be made after
    // the bridge. If it fails, the bridge goes too.
    st = tone_playback_manager_create(ctx->call_pool, ctx->conf_bridge, &ctx->voip_params,
                                      ctx->peer_jid_text, rate, spf, &ctx->tone_manager);
    if (st != PJ_SUCCESS) {
        MEDIA_LOG(1, "tone_playback_manager_create error: %d", st);
        ctx->tone_manager = nullptr;
        destroy_bridge(ctx);
        return st;
    }

    post_app_event(ctx, KO_CALL_EVENT_ABOUT_TO_CREATE_SOUND_PORT);
    pjmedia_snd_port *port = nullptr;
    st = create_sound_port(ctx, rate, spf, &port);
    // Success without a port is turned into PJ_EUNKNOWN, so the caller never gets a success code
    // for a port that does not exist.
    if (st != PJ_SUCCESS || !port) {
        if (st == PJ_SUCCESS)
            st = PJ_EUNKNOWN;
        MEDIA_LOG(1, "sound port create error: %d", st);
        destroy_bridge(ctx);
        // Posted after the bridge and the tone manager are gone, so the failure is announced with
        // the context already cleared.
        post_app_event(ctx, KO_CALL_EVENT_SOUND_PORT_CREATE_FAILED);
        return st;
    }
    ctx->sound_port = port;

    // Uses the same choice of frame as create_sound_port, so the silence buffer matches the device
    // frame the port was opened with, not the bridge frame.
    st = attach_sound_port(ctx, ctx->audio_device_samples_per_frame > 0
                                    ? (unsigned)ctx->audio_device_samples_per_frame
                                    : spf);
    if (st != PJ_SUCCESS) {
        // The port goes before the bridge, because it may hold the bridge's master port.
        destroy_sound_port(ctx);
        destroy_bridge(ctx);
    }
    return st;
}

} // namespace

// Asks the application for its device rates and keeps the usable ones in the order given, which
// configure_audio_pipeline_sampling_rates relies on. Returns PJ_ENOTSUP when none is left.
PJ_DEF(pj_status_t) init_audio_device_sampling_rates(ko_call_ctx_t *ctx, int option)
{
    if (!ctx)
        return PJ_EINVAL;
    sampling_rates_func *cb = ko_call_get_audio_device_rate_callback();
    if (!cb) {
        MEDIA_LOG(1, "init_audio_device_sampling_rates: sampling_rates_func is not registered");
        return PJ_EBUG;
    }
    pj_int32_t rates[KO_CALL_MAX_DEVICE_SAMPLING_RATES] = {};
    // Goes in as the capacity of the array and comes back as the number of rates the callback
    // wrote.
    unsigned count = KO_CALL_MAX_DEVICE_SAMPLING_RATES;
    pj_status_t status = cb(rates, &count, (pj_int32_t)option);
    if (status != PJ_SUCCESS) {
        MEDIA_LOG(1, "init_audio_device_sampling_rates: sampling_rates_func failed");
        return status;
    }
    /* The application's count is not trusted past the array it was given. */
    if (count > KO_CALL_MAX_DEVICE_SAMPLING_RATES)
        count = KO_CALL_MAX_DEVICE_SAMPLING_RATES;

    // Reset only after the callback has succeeded, so a failed query leaves the earlier list in
    // place.
    ctx->device_sampling_rate_count = 0;
    for (unsigned i = 0; i < count; ++i) {
        MEDIA_LOG(4, "init_audio_device_sampling_rates rate[%d] = %d", (int)i, rates[i]);
        if (rates[i] < kMinDeviceRate || rates[i] > kMaxDeviceRate) {
            MEDIA_LOG(2, "init_audio_device_sampling_rates: invalid sampling rate %d", rates[i]);
            continue;
        }
        // The count moves only for accepted rates, so the stored list has no gaps: a 0 between two
        // valid rates is dropped and the second moves up.
        ctx->device_sampling_rates[ctx->device_sampling_rate_count++] = rates[i];
    }
    return ctx->device_sampling_rate_count ? PJ_SUCCESS : PJ_ENOTSUP;
}

// Needs the list from init_audio_device_sampling_rates and the negotiated mask, and sets the rate
// and frame of both device and bridge. An empty list gives PJ_EBUG and leaves them unchanged.
PJ_DEF(pj_status_t) configure_audio_pipeline_sampling_rates(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    unsigned count = ctx->device_sampling_rate_count;
    if (count > KO_CALL_MAX_DEVICE_SAMPLING_RATES)
        count = KO_CALL_MAX_DEVICE_SAMPLING_RATES;
    if (count == 0) {
        MEDIA_LOG(1, "configure_audio_pipeline_sampling_rates: no device sampling rates");
        return PJ_EBUG;
    }
    const pj_int32_t mask = ctx->negotiated_audio_sampling_rates;
    voip_params_t *p = &ctx->voip_params;

    /* The device list is ordered by the application's preference, best
     * last: take the best one the negotiated rates allow. */
    pj_int32_t device_rate = 0;
    // Walks from the last entry to the first. With 16000, 44100 and 48000 in the list and a mask
    // of 6, 48000 lacks its bit, 44100 is not in the table, and 16000 is taken.
    for (unsigned i = count; i-- > 0;) {
        if (mask_allows(mask, ctx->device_sampling_rates[i])) {
            device_rate = ctx->device_sampling_rates[i];
            break;
        }
    }
    if (!device_rate) {
        MEDIA_LOG(3, "configure_audio_pipeline_sampling_rates: not preset sampling rate "
                     "available, choose the highest rate");
        // No listed rate fits the mask, so the last entry is taken. The bridge can still run at a
        // different rate.
        device_rate = ctx->device_sampling_rates[count - 1];
    }

    // Either of the two upper bits gives a 32000 Hz bridge, any other mask 16000, even one that
    // allows 8000 alone.
    pj_int32_t conf_rate = (mask & (4 | 8)) ? 32000 : 16000;
    // An encoder rate within the limits, both included, replaces the bridge rate just chosen. At
    // 24000, with no rate fixed for the device, device and bridge both run at 24000 with 480
    // samples per frame.
    if (p->encoder.sampling_rate >= kMinEncoderRate &&
        p->encoder.sampling_rate <= kMaxEncoderRate) {
        conf_rate = (pj_int32_t)p->encoder.sampling_rate;
        /* A rate the server fixed for the device wins over the encoder's. */
        if (p->audio_sampling_rate == 0)
            device_rate = conf_rate;
    }

    // A bridge at 48000 Hz, for instance, ends up here. The switches are cleared in the call's own
    // parameters, so the change outlasts this method.
    if (!software_processing_rate(conf_rate)) {
        MEDIA_LOG(3, "do not use software aec/agc/ns, the sampling rate %d is not supported",
                  conf_rate);
        p->aec.enable = 0;
        p->agc.enable = 0;
        p->ns.enable = 0;
    }

    // The division drops any fraction: 44100 Hz gives exactly 882 samples, while 11025 Hz gives
    // 220 instead of 220.5.
    ctx->audio_device_sampling_rate = device_rate;
    ctx->audio_device_samples_per_frame = device_rate * kFrameMs / 1000;
    ctx->conf_bridge_sampling_rate = conf_rate;
    ctx->conf_bridge_samples_per_frame = conf_rate * kFrameMs / 1000;
    MEDIA_LOG(3,
              "configure_audio_pipeline_sampling_rates negotiated_audio_sampling_rates 0x%X, "
              "audio_device_sampling_rate %d, audio_device_samples_per_frame %d "
              "conf_bridge_sampling_rate %d, conf_bridge_samples_per_frame %d, encoder "
              "sampling_rate %d, frame_length_ms %d",
              (unsigned)mask, ctx->audio_device_sampling_rate,
              ctx->audio_device_samples_per_frame, ctx->conf_bridge_sampling_rate,
              ctx->conf_bridge_samples_per_frame, (int)p->encoder.sampling_rate,
              (int)p->encoder.frame_length_ms);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) create_conf_bridge_and_sound_port(ko_call_ctx_t *ctx)
{
    if (!ctx || !ctx->call_pool)
        return PJ_EINVAL;
    // Built before the port, because create_sound_port copies ctx->ec_settings into the port's
    // parameters.
    build_echo_settings(ctx, &ctx->ec_settings);
    const pj_uint64_t start = ko_call_clock_stamp();
    ko_call_lock_set(KO_CALL_LOCK_STREAM | KO_CALL_LOCK_CONF);
    bool ending = false;
    pj_status_t st = build_bridge_and_port(ctx, &ending);
    ko_call_unlock_set(KO_CALL_LOCK_STREAM | KO_CALL_LOCK_CONF);
    // Nothing was built for a call that is ending, so the recorded time is left alone. A failed
    // build does record its time.
    if (ending)
        return st;
    const pj_int32_t elapsed = (pj_int32_t)ko_call_stamp_diff_ms(start, ko_call_clock_stamp());
    // Taken only after the stream and conference locks are released, so this method never holds
    // the call info mutex together with them.
    ko_call_lock_call_info_mutex();
    ctx->sound_port_elapsed_ms = elapsed;
    ko_call_unlock_call_info_mutex();
    return st;
}

// Applies the current echo parameters to the running port without making it again. The context
// keeps the rebuilt settings even if the port refuses them.
PJ_DEF(pj_status_t) update_ec_settings(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    if (!ctx->sound_port) {
        MEDIA_LOG(1, "update_ec_settings error, sound port is not created");
        return PJ_EBUG;
    }
    const voip_params_t *p = &ctx->voip_params;
    build_echo_settings(ctx, &ctx->ec_settings);
    MEDIA_LOG(4, "update_ec_settings");
    pj_status_t st = pjmedia_snd_port_set_ec(ctx->sound_port, ctx->call_pool, p->aec.tail_length,
                                             p->aec.offset, &ctx->ec_settings);
    if (st != PJ_SUCCESS)
        MEDIA_LOG(2, "update_ec_settings failed: %d", st);
    return st;
}

// Each function missing from the argument goes back to the real one, so passing null restores the
// defaults. The user pointer is kept as given and has to stay valid as long as the hooks are in
// use.
PJ_DEF(void) ko_call_sound_setup_set_hooks(const ko_call_sound_setup_hooks_t *hooks)
{
    g_hooks.snd_port_create = hooks && hooks->snd_port_create ? hooks->snd_port_create
                                                              : &real_snd_port_create;
    g_hooks.sleep_ms = hooks && hooks->sleep_ms ? hooks->sleep_ms : &real_sleep_ms;
    g_hooks.user = hooks ? hooks->user : nullptr;
}
