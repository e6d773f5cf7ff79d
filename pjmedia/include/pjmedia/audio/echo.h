/* The echo canceller's front-end: pairs every captured frame with the
 * played frame whose echo it holds. Played frames go through a delay
 * buffer ("ec_delay_buf", 17 frames, absorbing the drift between the two
 * device clocks) and a short list of latency frames; the algorithm behind
 * an operation table cleans the captured frame against the oldest of them.
 *
 * Playback and capture run on different threads (the sound port's device
 * threads, under the read side of its echo lock); the sound port creates
 * and destroys the canceller under the write side. */
#ifndef __PJMEDIA_AUDIO_ECHO_H__
#define __PJMEDIA_AUDIO_ECHO_H__

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

/* Bits of the settings' processing-options word. */
enum pjmedia_echo_flag
{
    /* The played path's delay buffer is a simple FIFO (no WSOLA). */
    PJMEDIA_ECHO_USE_SIMPLE_FIFO = 1,
    /* Prefer the software canceller over the device's own. */
    PJMEDIA_ECHO_USE_SW_ECHO = 2,
    /* Use the WebRTC processing: without it no canceller is made. */
    PJMEDIA_ECHO_USE_WEBRTC = 4
};

/* The canceller kinds of the settings. */
enum pjmedia_echo_kind
{
    PJMEDIA_ECHO_KIND_NONE = 0,
    PJMEDIA_ECHO_KIND_AECM = 5,         /* mobile echo control: refused */
    PJMEDIA_ECHO_KIND_WEBRTC_AEC = 6
};

/* The echo settings the call media builds from the VoIP parameters for
 * the sound port, in this order. The canceller reads the options, the
 * kind, the noise-suppression switch and the NLP mode; the rest is for
 * the mobile echo control and the gain control. */
typedef struct pjmedia_echo_settings
{
    pj_uint32_t options;            /* pjmedia_echo_flag bits */
    pj_uint8_t kind;                /* pjmedia_echo_kind */
    pj_uint8_t aecm_marker;         /* 2 with mobile echo control */
    pj_uint8_t echo_detector_mode;
    pj_uint8_t disable_agc;
    pj_uint8_t echo_on_threshold;
    pj_uint8_t echo_off_threshold;
    pj_uint8_t echo_mode;
    pj_uint8_t builtin_aec;
    pj_uint8_t batch_mode;
    pj_uint8_t clean_capture;
    pj_uint8_t agc_on;
    pj_uint8_t agc_mode;
    pj_uint8_t agc_limiter;
    pj_uint32_t agc_compression_gain;
    pj_uint32_t agc_target_level;
    pj_uint32_t agc_strength_threshold;
    pj_uint8_t ns_on;
    pj_uint8_t ns_policy;
    pj_uint8_t ns_suppress_threshold;
    pj_uint8_t hpf_on;
    pj_uint8_t nlp_mode;            /* 0 low, 1 moderate, 2 high suppression */
    pj_uint8_t reserved[7];         /* unused tail of the record */
} pjmedia_echo_settings;

/* What an algorithm may report; the WebRTC back-end logs its delay
 * metrics instead and leaves the record as it was. */
typedef struct pjmedia_echo_stat
{
    int delay_median_ms;
    int delay_std_ms;
    float frac_poor_delays;
} pjmedia_echo_stat;

/* An echo algorithm. playback and capture may be absent: the front-end
 * then pairs the frames itself and calls cancel. */
typedef struct pjmedia_echo_algo_op
{
    const char *name;
    pj_status_t (*create)(pj_pool_t *pool, unsigned clock_rate, unsigned channel_count,
                          unsigned samples_per_frame, unsigned tail_ms,
                          const pjmedia_echo_settings *settings, void **p_state);
    pj_status_t (*destroy)(void *state);
    /* Re-initialises the algorithm; no front-end operation calls it. */
    pj_status_t (*reset)(void *state);
    pj_status_t (*cancel)(void *state, pj_int16_t rec_frm[], const pj_int16_t play_frm[],
                          unsigned options, void *reserved);
    pj_status_t (*playback)(void *state, pj_int16_t play_frm[]);
    pj_status_t (*capture)(void *state, pj_int16_t rec_frm[], unsigned options);
    pj_status_t (*get_stat)(void *state, pjmedia_echo_stat *stat);
    /* What pjmedia_echo_reset calls; may be absent. */
    pj_status_t (*reset_hook)(void *state);
} pjmedia_echo_algo_op;

typedef struct pjmedia_echo_state pjmedia_echo_state;

/* Longest latency the front-end builds (the server's offset is capped). */
#define PJMEDIA_ECHO_MAX_LATENCY_MS 1000

/* A canceller for frames of samples_per_frame samples. latency_ms (capped
 * at PJMEDIA_ECHO_MAX_LATENCY_MS, at least one frame) becomes whole
 * latency frames. 70004 for missing arguments, a zero rate, channel count
 * or frame, a frame under 1 ms, or settings without
 * PJMEDIA_ECHO_USE_WEBRTC; the algorithm's own refusals otherwise
 * (70013 for a kind other than 6, 70012 for stereo). */
PJ_DECL(pj_status_t) pjmedia_echo_create2(pj_pool_t *pool, unsigned clock_rate,
                                          unsigned channel_count, unsigned samples_per_frame,
                                          unsigned tail_ms, unsigned latency_ms,
                                          const pjmedia_echo_settings *settings,
                                          pjmedia_echo_state **p_echo);
PJ_DECL(pj_status_t) pjmedia_echo_destroy(pjmedia_echo_state *echo);

/* A played frame (not changed). */
PJ_DECL(pj_status_t) pjmedia_echo_playback(pjmedia_echo_state *echo,
                                           const pj_int16_t play_frm[]);
/* Cleans a captured frame in place; unchanged until the latency is built. */
PJ_DECL(pj_status_t) pjmedia_echo_capture(pjmedia_echo_state *echo, pj_int16_t rec_frm[],
                                          unsigned options);
/* Cleans rec_frm against play_frm directly. */
PJ_DECL(pj_status_t) pjmedia_echo_cancel(pjmedia_echo_state *echo, pj_int16_t rec_frm[],
                                         const pj_int16_t play_frm[], unsigned options,
                                         void *reserved);
/* 70012 when the algorithm has none. */
PJ_DECL(pj_status_t) pjmedia_echo_get_stat(pjmedia_echo_state *echo, pjmedia_echo_stat *stat);
PJ_DECL(pj_status_t) pjmedia_echo_reset(pjmedia_echo_state *echo);

PJ_END_DECL

#endif /* __PJMEDIA_AUDIO_ECHO_H__ */
