/* The sound port's record and what its files share. Its tests drive the
 * device callbacks and the ring tick through these. */
#ifndef __PJMEDIA_AUDIO_SOUND_PORT_INT_H__
#define __PJMEDIA_AUDIO_SOUND_PORT_INT_H__

#include <pjmedia/audio/audio_health.h>
#include <pjmedia/audio/resample.h>
#include <pjmedia/audio/sound_port.h>

#include <pj/os.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#define SND_PORT_SENDER "sound_port.c"

/* Timing statistics, in ms of the counter. Written by the device threads
 * and the ring clock, read by get_stat: all under stat_mx. */
struct snd_port_timing
{
    pj_uint64_t rec_count;
    pj_uint64_t rec_dur;
    pj_uint64_t rec_interval;
    pj_uint64_t last_rec;               /* counter value */
    pj_uint64_t play_count;
    pj_uint64_t play_dur;
    pj_uint64_t last_play;
    pj_uint64_t ring_fail;
    pj_uint64_t ring_fail_report;       /* counter value; 0 never reported */
    pj_uint64_t clock_frames;
    pj_uint64_t clock_dur;
    pj_uint64_t ring_fill_sum;
};

/* Leaf locks and the busy count, made with new and freed by destroy:
 * neither is held while another lock is taken or across a call out of
 * the port, so they sit outside the engine's lock order. */
struct snd_port_sync
{
    std::mutex stat_mx;                 /* snd_port_timing */
    std::mutex busy_mx;                 /* downstream pointer and busy count */
    std::condition_variable idle;
    int busy = 0;
};

struct pjmedia_snd_port
{
    pj_pool_t *pool;
    pjmedia_aud_dev_index rec_id;
    pjmedia_aud_dev_index play_id;
    unsigned aud_caps;
    pjmedia_aud_param aud_param;        /* after the device-rate change */
    pjmedia_aud_stream *aud_stream;
    pjmedia_dir dir;
    pjmedia_port *port;                 /* downstream, under busy_mx */

    pjmedia_clock_src cap_clocksrc;
    pjmedia_clock_src play_clocksrc;

    unsigned clock_rate;
    unsigned channel_count;
    unsigned samples_per_frame;
    unsigned bits_per_sample;
    unsigned options;
    unsigned dev_clock_rate;
    unsigned dev_samples_per_frame;

    pjmedia_echo_settings prm_ec_settings;
    pjmedia_echo_settings ec_settings;  /* last applied */
    unsigned ec_tail_len;
    pjmedia_echo_state *ec_state;       /* under ec_lock */
    std::atomic<int> ec_suspended;      /* playback writes, capture reads */
    unsigned ec_suspend_count;          /* playback thread only */
    unsigned ec_suspend_limit;
    pj_rwmutex_t *ec_lock;              /* "ec-rwmutex" */

    pjmedia_snd_port_listener *rec_cb;
    void *rec_user;
    pjmedia_snd_port_listener *play_cb;
    void *play_user;

    snd_port_timing timing;
    snd_port_sync *sync;

    /* Ring mode: samples of the device rate, a ring of capture stamps. */
    pj_mutex_t *ring_mutex;             /* "circ_buf_mutex", a leaf */
    pj_int16_t *ring;
    unsigned ring_cap;                  /* samples */
    unsigned ring_read;
    unsigned ring_len;
    pj_timestamp ring_ts[PJMEDIA_SND_PORT_RING_FRAMES];
    unsigned ts_write;
    unsigned ts_read;
    pj_int16_t *ring_frame;             /* one device frame */
    pjmedia_clock *rec_clock;

    pjmedia_resample *cap_resample;     /* device -> port rate */
    pjmedia_resample *play_resample;    /* port -> device rate */
    pj_int16_t *cap_buf;                /* one port frame each */
    pj_int16_t *play_buf;
    pj_int16_t *zero_frame;             /* one port frame of silence */

    audio_health_meter *mic;
    audio_health_meter *spk;
};

/* The counter now, from the installed timer. */
pj_uint64_t snd_port_now(void);
/* Milliseconds between two counter values. */
pj_uint64_t snd_port_msec(pj_uint64_t from, pj_uint64_t to);

/* Every callback and tick runs between these: enter counts it busy and
 * gives the downstream port (or NULL), leave comes last, after the port's
 * record was last touched. */
pjmedia_port *snd_port_enter(pjmedia_snd_port *p);
void snd_port_leave(pjmedia_snd_port *p);

/* The device callbacks and the ring tick. */
pj_status_t snd_port_rec_cb(void *user_data, pjmedia_frame *frame);
pj_status_t snd_port_play_cb(void *user_data, pjmedia_frame *frame);
pj_status_t snd_port_rec_cb_ext(void *user_data, pjmedia_frame *frame);
pj_status_t snd_port_play_cb_ext(void *user_data, pjmedia_frame *frame);
void snd_port_rec_clock_cb(const pj_timestamp *ts, void *user_data);

/* Ring mode's pieces of creation and of the record callback. */
pj_status_t snd_port_ring_create(pjmedia_snd_port *p);
pj_status_t snd_port_ring_write(pjmedia_snd_port *p, const pjmedia_frame *frame);

/* The software canceller's sides, under the read side of the echo lock. */
pj_status_t snd_port_ec_playback(pjmedia_snd_port *p, const pj_int16_t *samples,
                                 pj_bool_t has_audio);
pj_status_t snd_port_ec_capture(pjmedia_snd_port *p, pj_int16_t *samples);
pj_status_t snd_port_ec_get_stat(pjmedia_snd_port *p, pj_int32_t out[5]);
pj_status_t snd_port_ec_destroy(pjmedia_snd_port *p);

#endif
