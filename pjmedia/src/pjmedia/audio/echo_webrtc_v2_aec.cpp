/* The WebRTC back-end of the echo canceller.
 *
 * The library's float interface takes 10 ms blocks at any of the rates
 * the call allows (8, 16, 24, 32 and 48 kHz) and splits the bands itself;
 * its int16 frame interface refuses 24 kHz. So every rate goes through the
 * float interface, one 10 ms block at a time, samples scaled to [-1, 1). */
#include <pjmedia/audio/echo_webrtc_v2_aec.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <new>

namespace {

// Implements the echo canceller's operation table on a WebRTC AudioProcessing object. Create
// builds and configures that object for one mono rate, cancel feeds it the played and the captured
// audio block by block and overwrites the capture with the result, and destroy deletes it. The
// state and its two float buffers come from the caller's pool, so they must not be used after that
// pool is released. Library exceptions are caught here and turned into status codes, because
// callers of the table expect nothing else.
const char *const THIS_FILE = "ko_echo_webrtc_v2_aec.c";

constexpr unsigned kBlockMsec = 10;
/* The delay the library is told between a block played and its echo:
 * delay-agnostic mode finds the real one. */
constexpr int kStreamDelayMs = 10;
constexpr float kScale = 32768.0f;

// Has no lock of its own, and near_buf and far_buf are scratch space shared by successive cancel
// calls, so two cancels on one state must not overlap.
struct webrtc_ec
{
    webrtc::AudioProcessing *apm;
    bool ns;                    /* noise suppression running */
    pjmedia_echo_settings settings;
    unsigned clock_rate;
    unsigned samples_per_frame;
    unsigned block;             /* 10 ms of samples */
    int stream_delay_ms;
    float *near_buf;            /* block samples each */
    float *far_buf;
};

// Modes other than 0 and 2, out-of-range values included, give moderate suppression.
webrtc::EchoCancellation::SuppressionLevel level_of(pj_uint8_t nlp_mode)
{
    switch (nlp_mode) {
    case 0:
        return webrtc::EchoCancellation::kLowSuppression;
    case 2:
        return webrtc::EchoCancellation::kHighSuppression;
    default:
        return webrtc::EchoCancellation::kModerateSuppression;
    }
}

// Stops at the first setting the library refuses. Enable comes last, so the canceller is switched
// on only after the other settings are accepted.
bool configure(webrtc_ec *ec)
{
    webrtc::EchoCancellation *aec = ec->apm->echo_cancellation();
    return aec->enable_drift_compensation(false) == webrtc::AudioProcessing::kNoError &&
           aec->set_suppression_level(level_of(ec->settings.nlp_mode)) ==
               webrtc::AudioProcessing::kNoError &&
           aec->enable_metrics(true) == webrtc::AudioProcessing::kNoError &&
           aec->enable_delay_logging(true) == webrtc::AudioProcessing::kNoError &&
           aec->Enable(true) == webrtc::AudioProcessing::kNoError;
}

// All four streams share one rate and one channel, so input and output blocks have the same length
// and can be processed in place.
webrtc::ProcessingConfig processing_config(unsigned rate)
{
    webrtc::StreamConfig mono((int)rate, 1);
    webrtc::ProcessingConfig pc;
    pc.input_stream() = mono;
    pc.output_stream() = mono;
    pc.reverse_input_stream() = mono;
    pc.reverse_output_stream() = mono;
    return pc;
}

// Shared by create and reset; the canceller's settings are applied again after each Initialize.
bool initialise(webrtc_ec *ec)
{
    return ec->apm->Initialize(processing_config(ec->clock_rate)) ==
               webrtc::AudioProcessing::kNoError &&
           configure(ec);
}

/* Truncates toward zero as the integer conversion does, saturating first:
 * the canceller's output may pass full scale. */
pj_int16_t to_sample(float v)
{
    float s = v * kScale;
    // 1.0 scales to 32768, one above the largest sample, and becomes 32767.
    if (s >= 32767.0f)
        return 32767;
    if (s <= -32768.0f)
        return -32768;
    // Only NaN differs from itself. It fails both comparisons above, and converting it to an
    // integer would be undefined.
    if (s != s)
        return 0;
    return (pj_int16_t)s;
}

// On failure *p_state stays null and the pool keeps what was allocated, so the caller has to
// release the pool.
pj_status_t ec_create(pj_pool_t *pool, unsigned clock_rate, unsigned channel_count,
                      unsigned samples_per_frame, unsigned tail_ms,
                      const pjmedia_echo_settings *settings, void **p_state)
{
    (void)tail_ms;
    if (!p_state)
        return PJ_EINVAL;
    *p_state = nullptr;
    if (!pool || !settings || !clock_rate || !samples_per_frame)
        return PJ_EINVAL;
    webrtc_ec *ec = PJ_POOL_ZALLOC_T(pool, webrtc_ec);
    if (!ec)
        return PJ_ENOMEM;
    if (settings->kind != PJMEDIA_ECHO_KIND_WEBRTC_AEC)
        return PJ_EINVALIDOP;
    if (channel_count != 1) {
        PJ_LOG(3, (THIS_FILE, "WebRTC AEC doesn't support stereo"));
        return PJ_ENOTSUP;
    }
    ec->clock_rate = clock_rate;
    ec->samples_per_frame = samples_per_frame;
    ec->block = clock_rate * kBlockMsec / 1000;
    ec->stream_delay_ms = kStreamDelayMs;
    ec->settings = *settings;
    // The rate must give a whole number of samples in 10 ms: 16000 Hz gives 160, but 11025 Hz
    // gives 110.25 and is refused.
    if (ec->block == 0 || ec->block * 1000 != clock_rate * kBlockMsec) {
        PJ_LOG(3, (THIS_FILE, "WebRTC AEC: no 10 ms block at %u Hz", clock_rate));
        return PJ_ENOTSUP;
    }
    ec->near_buf = (float *)pj_pool_calloc(pool, ec->block, sizeof(float));
    ec->far_buf = (float *)pj_pool_calloc(pool, ec->block, sizeof(float));
    if (!ec->near_buf || !ec->far_buf)
        return PJ_ENOMEM;

    try {
        webrtc::Config config;
        // The config takes ownership of the object passed to Set, hence no matching delete.
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        ec->apm = webrtc::AudioProcessing::Create(config);
        if (!ec->apm)
            return PJ_ENOMEM;
        if (!initialise(ec)) {
            PJ_LOG(3, (THIS_FILE, "WebRTC AEC initialisation failed at %u Hz", clock_rate));
            delete ec->apm;
            ec->apm = nullptr;
            return PJ_ENOTSUP;
        }
        if (settings->ns_on) {
            webrtc::NoiseSuppression *ns = ec->apm->noise_suppression();
            // Levels run from 0 to 3; anything higher falls back to 1 so that the cast yields a
            // valid level.
            pj_uint8_t policy = settings->ns_policy <= 3 ? settings->ns_policy : 1;
            ec->ns = ns->set_level((webrtc::NoiseSuppression::Level)policy) ==
                         webrtc::AudioProcessing::kNoError &&
                     ns->Enable(true) == webrtc::AudioProcessing::kNoError;
            // Noise suppression is optional: if it cannot start it is switched off and creation
            // still succeeds.
            if (!ec->ns) {
                ns->Enable(false);
                PJ_LOG(3, (THIS_FILE, "Unable to create WebRTC noise suppressor"));
            }
        }
    } catch (const std::bad_alloc &) {
        // apm is still null if the exception came before Create returned, and deleting null does
        // nothing.
        delete ec->apm;
        return PJ_ENOMEM;
    } catch (...) {
        delete ec->apm;
        return PJ_EUNKNOWN;
    }
    *p_state = ec;
    return PJ_SUCCESS;
}

// Clearing apm makes later cancel, reset and statistics calls return PJ_EINVAL for as long as the
// pool keeps the state alive.
pj_status_t ec_destroy(void *state)
{
    webrtc_ec *ec = static_cast<webrtc_ec *>(state);
    if (!ec)
        return PJ_EINVAL;
    delete ec->apm;
    ec->apm = nullptr;
    return PJ_SUCCESS;
}

// Initialises the existing object again rather than building a new one, so the state pointer stays
// valid.
pj_status_t ec_reset(void *state)
{
    webrtc_ec *ec = static_cast<webrtc_ec *>(state);
    if (!ec || !ec->apm)
        return PJ_EINVAL;
    try {
        if (!initialise(ec))
            return PJ_EUNKNOWN;
    } catch (...) {
        return PJ_EUNKNOWN;
    }
    PJ_LOG(4, (THIS_FILE, "WebRTC AEC reset succeeded"));
    return PJ_SUCCESS;
}

// rec_frm is both input and output. If a later block fails, the blocks before it have already been
// replaced by cancelled audio.
pj_status_t ec_cancel(void *state, pj_int16_t rec_frm[], const pj_int16_t play_frm[],
                      unsigned options, void *reserved)
{
    (void)options;
    (void)reserved;
    webrtc_ec *ec = static_cast<webrtc_ec *>(state);
    if (!ec || !ec->apm || !rec_frm || !play_frm)
        return PJ_EINVAL;
    const webrtc::StreamConfig cfg((int)ec->clock_rate, 1);
    const unsigned n = ec->block;
    float *const near_ch[1] = {ec->near_buf};
    float *const far_ch[1] = {ec->far_buf};
    try {
        // Whole blocks only: 320 samples at 16 kHz make two rounds of 160, and a remainder shorter
        // than a block stays as captured.
        for (unsigned at = 0; at + n <= ec->samples_per_frame; at += n) {
            for (unsigned i = 0; i < n; ++i) {
                ec->far_buf[i] = play_frm[at + i] / kScale;
                ec->near_buf[i] = rec_frm[at + i] / kScale;
            }
            // The played block goes in first, so the canceller knows the reference before it sees
            // the capture that may contain its echo.
            if (ec->apm->ProcessReverseStream(far_ch, cfg, cfg, far_ch) !=
                webrtc::AudioProcessing::kNoError)
                return PJ_EUNKNOWN;
            // The library expects the delay to be set anew before each ProcessStream call while
            // echo cancellation is on.
            ec->apm->set_stream_delay_ms(ec->stream_delay_ms);
            int rc = ec->apm->ProcessStream(near_ch, cfg, cfg, near_ch);
            // The warning means that a stream parameter was out of range and got clamped; the
            // block has still been processed, so its output is used.
            if (rc != webrtc::AudioProcessing::kNoError &&
                rc != webrtc::AudioProcessing::kBadStreamParameterWarning)
                return PJ_EUNKNOWN;
            for (unsigned i = 0; i < n; ++i)
                rec_frm[at + i] = to_sample(ec->near_buf[i]);
        }
    } catch (...) {
        return PJ_EUNKNOWN;
    }
    return PJ_SUCCESS;
}

// Logs the library's delay metrics; these are available only because configure turns delay logging
// on.
pj_status_t ec_get_stat(void *state, pjmedia_echo_stat *stat)
{
    webrtc_ec *ec = static_cast<webrtc_ec *>(state);
    if (!ec || !ec->apm || !stat)
        return PJ_EINVAL;
    int median = 0, std_dev = 0;
    float poor = 0;
    try {
        if (ec->apm->echo_cancellation()->GetDelayMetrics(&median, &std_dev, &poor) !=
            webrtc::AudioProcessing::kNoError)
            return PJ_EUNKNOWN;
    } catch (...) {
        return PJ_EUNKNOWN;
    }
    PJ_LOG(4, (THIS_FILE, "WebRTC delay metric: median=%d, std=%d, frac of poor delay=%.02f",
               median, std_dev, (double)poor));
    return PJ_SUCCESS;
}

// pjmedia_echo_reset calls this hook and not ec_reset, so the canceller keeps what it has adapted
// to.
pj_status_t ec_reset_hook(void *state)
{
    (void)state;
    return PJ_SUCCESS;
}

} // namespace

// Null playback and capture make the front-end use its own delay buffer and latency frames, and
// call cancel with a delayed played frame.
const pjmedia_echo_algo_op ko_echo_webrtc_v2_aec_op = {
    .name = "WebRTC V2 audio processing",
    .create = &ec_create,
    .destroy = &ec_destroy,
    .reset = &ec_reset,
    .cancel = &ec_cancel,
    .playback = nullptr,
    .capture = nullptr,
    .get_stat = &ec_get_stat,
    .reset_hook = &ec_reset_hook,
};
