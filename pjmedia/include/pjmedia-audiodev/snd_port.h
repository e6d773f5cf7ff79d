/* The sound port: the record between the audio driver and the call.
 *
 * The audio driver reports each record and playback callback into it
 * (with stamps of the caller's clock, the samples it moved and how long
 * the callback took), and the echo canceller reports its findings; the
 * call opens and closes the device, starts and stops its audio stream and
 * reads the statistics. There is no driver in this build, so tests do the
 * reporting. Every field is guarded by the port's own leaf lock, never
 * held while another lock is taken. */
#ifndef __PJMEDIA_AUDIODEV_SND_PORT_H__
#define __PJMEDIA_AUDIODEV_SND_PORT_H__

#include <pjmedia-audiodev/errno.h>
#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct pjmedia_snd_port pjmedia_snd_port;

typedef struct pjmedia_snd_port_param
{
    unsigned clock_rate;
    unsigned samples_per_frame;
    pj_uint64_t stamp_freq;             /* counts per second of the stamps given */
} pjmedia_snd_port_param;

/* Absolute sample amplitude per frame: frames counted, largest and
 * smallest frame peak, average frame mean. */
typedef struct pjmedia_snd_port_power_stat
{
    pj_uint32_t count;
    pj_int32_t max;
    pj_int32_t min;
    pj_int32_t avg;
} pjmedia_snd_port_power_stat;

typedef struct pjmedia_snd_port_stat
{
    pj_int32_t echo_likelihood;         /* 0..100, or more when unsure */
    pj_int32_t echo_likelihood_before_ec;
    pj_int32_t echo_energy;
    pj_int32_t ec_ms_per_sec;
    pj_uint32_t avg_play_cb_us;         /* average callback durations */
    pj_uint32_t avg_rec_cb_us;
    pj_uint32_t rec_cb_interval_us;     /* between the last two record callbacks */
    pj_uint32_t capture_buf_frames;
    pj_uint32_t avg_clock_cb_us;
    pj_uint32_t put_frame_overflows;
    pj_uint64_t last_rec_cb_stamp;      /* 0 before the first */
    pj_uint64_t last_play_cb_stamp;
    pjmedia_snd_port_power_stat mic;
    pjmedia_snd_port_power_stat spk;
    /* Totals since the port was made; what the call's health check reads. */
    pj_int64_t samples_recorded;
    pj_int64_t samples_played;
    pj_uint32_t frames_recorded;
    pj_uint32_t zero_frames;            /* every sample zero */
    pj_uint32_t max_energy_frames;      /* a sample at full scale */
} pjmedia_snd_port_stat;

/* The echo processing the call asks of the port. */
typedef struct pjmedia_snd_port_ec_settings
{
    pj_int32_t ec_mode;
    pj_bool_t agc;
    pj_bool_t ns;
    pj_bool_t hpf;
} pjmedia_snd_port_ec_settings;

/* A closed port from pool. 70004 for NULL arguments or a zero rate,
 * frame size or stamp frequency; 70007 out of memory. */
PJ_DECL(pj_status_t) pjmedia_snd_port_create(pj_pool_t *pool,
                                             const pjmedia_snd_port_param *param,
                                             pjmedia_snd_port **out);
/* Closes the device when open; the record goes with its pool. */
PJ_DECL(pj_status_t) pjmedia_snd_port_destroy(pjmedia_snd_port *port);

/* The port the device exchanges frames with (the conference bridge's
 * master); disconnect forgets it. */
PJ_DECL(pj_status_t) pjmedia_snd_port_connect(pjmedia_snd_port *port, void *media_port);
PJ_DECL(pj_status_t) pjmedia_snd_port_disconnect(pjmedia_snd_port *port);
PJ_DECL(void *) pjmedia_snd_port_get_port(const pjmedia_snd_port *port);

/* Opens the device, its audio stream running: 70013 when already open,
 * else the driver's answer (pjmedia_snd_port_set_open_result). */
PJ_DECL(pj_status_t) start_sound_device(pjmedia_snd_port *port, pj_pool_t *pool);
/* Closes the device: PJMEDIA_EAUD_NOTREADY when it is not open. */
PJ_DECL(pj_status_t) stop_sound_device(pjmedia_snd_port *port);
/* The open device's audio stream: PJMEDIA_EAUD_NOTREADY when the device
 * is closed; 0 when it already runs (or is already stopped). */
PJ_DECL(pj_status_t) pjmedia_snd_port_start_audio_stream(pjmedia_snd_port *port);
PJ_DECL(pj_status_t) pjmedia_snd_port_stop_audio_stream(pjmedia_snd_port *port);
PJ_DECL(pj_bool_t) pjmedia_snd_port_is_open(const pjmedia_snd_port *port);
PJ_DECL(pj_bool_t) pjmedia_snd_port_is_running(const pjmedia_snd_port *port);
/* How often the device was opened. */
PJ_DECL(unsigned) pjmedia_snd_port_open_count(const pjmedia_snd_port *port);

/* 0 when filled; 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_snd_port_get_stat(const pjmedia_snd_port *port,
                                               pjmedia_snd_port_stat *out);
/* The echo canceller starts afresh: its findings are cleared, counted. */
PJ_DECL(pj_status_t) pjmedia_snd_port_reset_ec_state(pjmedia_snd_port *port);
PJ_DECL(unsigned) pjmedia_snd_port_ec_reset_count(const pjmedia_snd_port *port);
PJ_DECL(pj_status_t) pjmedia_snd_port_reset_power_stat(pjmedia_snd_port *port);

/* Echo processing settings; applying them is counted. */
PJ_DECL(pj_status_t) pjmedia_snd_port_set_ec_settings(pjmedia_snd_port *port,
                                                      const pjmedia_snd_port_ec_settings *s);
PJ_DECL(pj_status_t) pjmedia_snd_port_get_ec_settings(const pjmedia_snd_port *port,
                                                      pjmedia_snd_port_ec_settings *out,
                                                      unsigned *apply_count);

/* ---- What the audio driver and the echo canceller report ------------ */

/* What the driver answers to the next device opens; 0 at creation. */
PJ_DECL(pj_status_t) pjmedia_snd_port_set_open_result(pjmedia_snd_port *port,
                                                      pj_status_t status);
/* One record (play) callback at stamp that moved count samples and took
 * cb_us. 70004 for NULL port, or NULL samples with a count; a count above
 * 48,000 (one second at the highest rate) is refused with 70004. */
PJ_DECL(pj_status_t) pjmedia_snd_port_on_rec_cb(pjmedia_snd_port *port, pj_uint64_t stamp,
                                                const pj_int16_t *samples, unsigned count,
                                                unsigned cb_us);
PJ_DECL(pj_status_t) pjmedia_snd_port_on_play_cb(pjmedia_snd_port *port, pj_uint64_t stamp,
                                                 const pj_int16_t *samples, unsigned count,
                                                 unsigned cb_us);
/* One run of the port's record clock that took cb_us. */
PJ_DECL(pj_status_t) pjmedia_snd_port_on_clock_cb(pjmedia_snd_port *port, unsigned cb_us);
PJ_DECL(pj_status_t) pjmedia_snd_port_on_put_frame_overflow(pjmedia_snd_port *port,
                                                            unsigned capture_buf_frames);
PJ_DECL(pj_status_t) pjmedia_snd_port_set_echo_stat(pjmedia_snd_port *port,
                                                    pj_int32_t likelihood,
                                                    pj_int32_t likelihood_before_ec,
                                                    pj_int32_t energy, pj_int32_t ec_ms_per_sec);

PJ_END_DECL

#endif /* __PJMEDIA_AUDIODEV_SND_PORT_H__ */
