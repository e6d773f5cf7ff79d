/* The sound port: joins one audio device stream to one downstream media
 * port (in calls the conference bridge's master port).
 *
 * Captured device frames go to the downstream put_frame, the device's
 * playback requests are answered from its get_frame. On the way the port
 * converts between the device's rate and frame and its own, runs the
 * software echo canceller behind the "ec-rwmutex" read-write lock, feeds
 * the microphone and speaker meters, calls the record and playback
 * listeners and keeps timing statistics the call watches to restart a
 * stalled device. With PJMEDIA_SND_PORT_REC_RING the record callback only
 * writes into a ring of 32 device frames, and the "rec_clock" media clock
 * drains it at the port's frame rate.
 *
 * The device callbacks run on the driver's threads and the ring clock on
 * its own; disconnect and destroy wait until none of them is inside the
 * port. The other operations run on one control thread at a time. */
#ifndef __PJMEDIA_AUDIO_SOUND_PORT_H__
#define __PJMEDIA_AUDIO_SOUND_PORT_H__

#include <pjmedia-audiodev/audiodev.h>
#include <pjmedia/audio/echo.h>
#include <pjmedia/clock.h>
#include <pjmedia/port.h>
#include <pj/math.h>
#include <pj/pool.h>

PJ_BEGIN_DECL

typedef struct pjmedia_snd_port pjmedia_snd_port;

/* Bits of the creation options. */
enum pjmedia_snd_port_option
{
    /* Open the device stream but leave it stopped. */
    PJMEDIA_SND_PORT_NO_AUTO_START = 1,
    /* Record through the ring and the "rec_clock" clock. */
    PJMEDIA_SND_PORT_REC_RING = 2
};

/* The ring holds this many device frames, and as many capture stamps. */
#define PJMEDIA_SND_PORT_RING_FRAMES 32u

typedef struct pjmedia_snd_port_param
{
    pjmedia_aud_param base;             /* the device stream's */
    unsigned options;                   /* pjmedia_snd_port_option bits */
    pjmedia_echo_settings ec_settings;
    /* Above 0: the device runs at this rate and frame (which must last as
     * long as the port's frame) while the port keeps base's. */
    unsigned device_clock_rate;
    unsigned device_samples_per_frame;
} pjmedia_snd_port_param;

/* What pjmedia_snd_port_get_stat fills, fields in this order. Times and
 * durations are milliseconds of the counter; each average is 0 while its
 * count is. */
typedef struct pjmedia_snd_port_stat
{
    pj_int32_t ec_stat[5];              /* [0] -1 without a canceller */
    pj_uint32_t avg_play_cb_ms;
    pj_uint32_t reserved[3];
    pj_uint32_t avg_rec_cb_ms;
    pj_uint32_t avg_rec_cb_interval_ms;
    pj_uint32_t avg_ring_fill;          /* device frames per delivered frame */
    pj_uint32_t avg_rec_clock_ms;       /* tick time per delivered frame */
    pj_uint32_t ring_write_failures;
    pj_uint64_t last_rec_cb_time;       /* counter values */
    pj_uint64_t last_play_cb_time;
    pj_math_stat mic_total;
    pj_math_stat mic_period;
    pj_math_stat spk_total;
    pj_math_stat spk_period;
} pjmedia_snd_port_stat;

/* Called with the frame's samples and its size in bytes. */
typedef void pjmedia_snd_port_listener(const void *samples, unsigned size, void *user_data);

/* Where the port reads the counter for its stamps and statistics; tests
 * install the media clock's fake time here too. NULL puts the runtime's
 * counter back. The record must stay valid while in use. */
PJ_DECL(pj_status_t) pjmedia_snd_port_set_timer(const pjmedia_clock_timer *timer);

/* Zeroes the whole record. */
PJ_DECL(pj_status_t) pjmedia_snd_port_param_default(pjmedia_snd_port_param *prm);

/* A two-way port on the capture device's defaults (a negative id: the
 * default capture device; a negative playback id: the default playback
 * device). */
PJ_DECL(pj_status_t) pjmedia_snd_port_create(pj_pool_t *pool, int rec_id, int play_id,
                                             unsigned clock_rate, unsigned channel_count,
                                             unsigned samples_per_frame,
                                             unsigned bits_per_sample, unsigned options,
                                             pjmedia_snd_port **p_port);
/* A playback-only port on the playback device's defaults. */
PJ_DECL(pj_status_t) pjmedia_snd_port_create_player(pj_pool_t *pool, int play_id,
                                                    unsigned clock_rate,
                                                    unsigned channel_count,
                                                    unsigned samples_per_frame,
                                                    unsigned bits_per_sample,
                                                    unsigned options,
                                                    pjmedia_snd_port **p_port);
/* Creates the port and opens (and unless told otherwise starts) the
 * device. 70004 for missing arguments, a zero rate, channel count or
 * frame, or a device frame lasting otherwise than the port frame; 70007
 * out of memory; a lock's, clock's or the device's status otherwise, the
 * port then destroyed. A canceller the settings cannot make is logged and
 * the port runs without one. */
PJ_DECL(pj_status_t) pjmedia_snd_port_create2(pj_pool_t *pool,
                                              const pjmedia_snd_port_param *prm,
                                              pjmedia_snd_port **p_port);
/* Stops and frees everything the port made; returns once no callback or
 * tick is inside it. The record goes with the pool. */
PJ_DECL(pj_status_t) pjmedia_snd_port_destroy(pjmedia_snd_port *snd_port);

/* The port's audio format must match: 220161 clock rate, 220162 samples
 * per frame, 220166 channel count, 220164 bits; the port stays as it was. */
PJ_DECL(pj_status_t) pjmedia_snd_port_connect(pjmedia_snd_port *snd_port, pjmedia_port *port);
/* Stops and destroys the ring clock for good, forgets the downstream port
 * and returns once no callback or tick is inside it (a callback may
 * disconnect its own port). */
PJ_DECL(pj_status_t) pjmedia_snd_port_disconnect(pjmedia_snd_port *snd_port);
PJ_DECL(pjmedia_port *) pjmedia_snd_port_get_port(pjmedia_snd_port *snd_port);

PJ_DECL(pjmedia_aud_stream *) pjmedia_snd_port_get_snd_stream(pjmedia_snd_port *snd_port);
/* The capture clock source for PJMEDIA_DIR_CAPTURE, the playback one
 * otherwise. */
PJ_DECL(pjmedia_clock_src *) pjmedia_snd_port_get_clock_src(pjmedia_snd_port *snd_port,
                                                            pjmedia_dir dir);

PJ_DECL(pj_status_t) pjmedia_snd_port_set_rec_listener(pjmedia_snd_port *snd_port,
                                                       pjmedia_snd_port_listener *cb,
                                                       void *user_data);
PJ_DECL(pj_status_t) pjmedia_snd_port_set_play_listener(pjmedia_snd_port *snd_port,
                                                        pjmedia_snd_port_listener *cb,
                                                        void *user_data);

/* Replaces the software canceller (tail 0 removes it) or steers the
 * device's own. 70013 for no port or a one-way port; 0 without a device
 * stream (nothing done); the canceller's creation status otherwise, the
 * port then running without one. */
PJ_DECL(pj_status_t) pjmedia_snd_port_set_ec(pjmedia_snd_port *snd_port, pj_pool_t *pool,
                                             unsigned tail_ms, unsigned latency_ms,
                                             const pjmedia_echo_settings *settings);
PJ_DECL(pj_status_t) pjmedia_snd_port_reset_ec_state(pjmedia_snd_port *snd_port);
/* 1 with a software canceller in place; for tests and logs. */
PJ_DECL(pj_bool_t) pjmedia_snd_port_has_ec(pjmedia_snd_port *snd_port);

PJ_DECL(pj_status_t) pjmedia_snd_port_get_stat(pjmedia_snd_port *snd_port,
                                               pjmedia_snd_port_stat *stat);
/* Zeroes the timing statistics and stamps both last-callback times now. */
PJ_DECL(pj_status_t) pjmedia_snd_port_reset_stat(pjmedia_snd_port *snd_port);
/* Clears the per-period statistic of both meters. */
PJ_DECL(pj_status_t) pjmedia_snd_port_reset_power_stat(pjmedia_snd_port *snd_port);

/* Starts the device stream: 0 whatever the start says; 70008 without one. */
PJ_DECL(pj_status_t) pjmedia_snd_port_start_audio_stream(pjmedia_snd_port *snd_port);
/* Stops it and keeps it: 0; 70008 without one. */
PJ_DECL(pj_status_t) pjmedia_snd_port_stop_audio_stream(pjmedia_snd_port *snd_port);

/* Opens the device stream (0 when one is open), sets up the software
 * canceller and starts the ring clock and the stream. */
PJ_DECL(pj_status_t) start_sound_device(pjmedia_snd_port *snd_port, pj_pool_t *pool);
/* Stops and destroys the device stream. */
PJ_DECL(pj_status_t) stop_sound_device(pjmedia_snd_port *snd_port);

PJ_END_DECL

#endif /* __PJMEDIA_AUDIO_SOUND_PORT_H__ */
