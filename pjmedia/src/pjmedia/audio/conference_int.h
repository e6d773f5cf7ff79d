/* The bridge's records and what its files share: slots and connections
 * (conference_slot), the mixing tick (conference_tick), the master port
 * (conference_master) and creation (conference). */
#ifndef __PJMEDIA_AUDIO_CONFERENCE_INT_H__
#define __PJMEDIA_AUDIO_CONFERENCE_INT_H__

#include <pjmedia/audio/conference.h>
#include <pjmedia/errno.h>

#include <ko_os.h>

#include <condition_variable>
#include <mutex>

#define KO_CONF_SENDER "conference.c"
#define KO_CONF_UNITY_GAIN 128          /* Q7 */
/* The most samples a bridge or port frame may have: a frame handed to a
 * port with the mutex released is a copy on the caller's stack, so that
 * nothing the mutex guards is read outside it. */
#define KO_CONF_MAX_FRAME 8192

struct pjmedia_delay_buf;
struct pjmedia_resample;

/* One used slot. */
struct conf_port
{
    pj_str_t name;
    pjmedia_port *port;                 /* NULL for the master slot */
    int rx_setting;
    int tx_setting;
    unsigned listener_cnt;
    unsigned *listener_slots;           /* max_slots entries, in connection order */
    unsigned transmitter_cnt;

    /* The port's format; the bridge's for the master slot. */
    unsigned clock_rate;
    unsigned samples_per_frame;         /* all channels */
    unsigned channel_count;
    pj_bool_t same_format;              /* rate, frame and channels as the bridge's */

    pjmedia_resample *rx_resample;      /* port rate -> bridge rate */
    pjmedia_resample *tx_resample;      /* bridge rate -> port rate */

    /* Port-rate samples: the receive buffer in the bridge's channels, the
     * transmit buffer in the port's. Each holds a bridge frame's worth and
     * a port frame. */
    pj_int16_t *rx_buf;
    unsigned rx_cap;
    unsigned rx_fill;
    unsigned rx_need;                   /* per bridge frame */
    pj_int16_t *tx_buf;
    unsigned tx_cap;
    unsigned tx_fill;
    unsigned tx_append;                 /* per bridge frame */
    pj_int16_t *rs_buf;                 /* a resampler's output, when one runs */
    unsigned rs_cap;
    unsigned rx_out;                    /* samples the resamplers make */
    unsigned tx_out;

    pj_int16_t *in_buf;                 /* this tick's bridge frame from the port */
    const pj_int16_t **srcs;            /* the frames to mix this tick, max_slots */
    unsigned src_cnt;

    int mix_gain;
    int last_mix_gain;
    pj_int32_t *mix_buf;                /* one bridge frame */
    unsigned tx_owed;                   /* samples owed to a muted port */
    pj_bool_t mixed;                    /* received a signal this tick */

    /* Threads inside the port's put_frame with the bridge mutex released;
     * guarded by the bridge's busy_mx. */
    pj_int32_t busy;
};

/* The waits of remove_port. The mutex is a leaf: taken only to change a
 * busy count or to wait, never while another lock is taken or a port is
 * called, so it sits outside the engine's lock order. */
struct conf_sync
{
    std::mutex mx;
    std::condition_variable cv;
};

struct pjmedia_conf
{
    unsigned options;
    unsigned max_slots;
    unsigned port_cnt;
    unsigned connect_cnt;

    pjmedia_port master;
    /* The bridge's own lock. Module locks come inside the engine's
     * registered ones, so it is unchecked; recursive, as ports called under
     * it may call back into the bridge. */
    ko_mutex_t *mutex;
    /* Holds of the mutex by its owner, who alone touches the count. */
    int lock_depth;
    conf_port **ports;

    unsigned clock_rate;
    unsigned channel_count;
    unsigned samples_per_frame;         /* all channels */
    unsigned bits_per_sample;
    /* Kept as given: it chose which mix buffers a tick clears, and the
     * tick writes every mix whole, clearing none. */
    pj_uint32_t reset_setting;

    /* Slot 0's, kept here: it outlives the slot, since the capture thread
     * may be inside it when slot 0 goes. */
    pjmedia_delay_buf *master_dbuf;
    conf_sync *sync;
};

/* conference_slot.cpp */
/* A port's samples per frame (all channels), its frame time rounded to
 * whole sample frames. */
unsigned conf_port_spf(const pjmedia_port_info *info);
/* The bridge mutex, with its holds counted. */
void conf_lock(pjmedia_conf *conf);
void conf_unlock(pjmedia_conf *conf);
pj_status_t conf_create_slot(pjmedia_conf *conf, pj_pool_t *pool, pjmedia_port *port,
                             const pj_str_t *name, conf_port **out);
void conf_destroy_slot(conf_port *cp);
/* Counts the calling thread into cp's port before the mutex is released
 * around a call into it, and out after the call. */
void conf_busy_enter(pjmedia_conf *conf, conf_port *cp);
void conf_busy_leave(pjmedia_conf *conf, conf_port *cp);

/* conference_tick.cpp, under the mutex. */
pj_status_t conf_tick(pjmedia_conf *conf, pjmedia_frame *frame);
/* Writes cp's mix buffer out (gain, conversion, put_frame with the mutex
 * released). The type of what was written goes to type. */
pj_status_t conf_write_slot(pjmedia_conf *conf, conf_port *cp, pj_uint64_t timestamp,
                            pjmedia_frame_type *type);

/* conference_master.cpp */
pj_status_t conf_init_master_port(pjmedia_conf *conf);

/* conference_dbuf.cpp: slot 0's delay buffer: create, one frame in, one
 * out, reset, rates, destroy. Without one, nothing happens. */
pj_status_t conf_master_dbuf_create(pjmedia_conf *conf, pj_pool_t *pool, const pj_str_t *name);
pj_status_t conf_master_dbuf_put(pjmedia_conf *conf, const pj_int16_t *samples);
pj_status_t conf_master_dbuf_get(pjmedia_conf *conf, pj_int16_t *samples);
void conf_master_dbuf_stats(pjmedia_conf *conf, unsigned *underflows, unsigned *overflows);
void conf_master_dbuf_reset(pjmedia_conf *conf);
void conf_master_dbuf_destroy(pjmedia_conf *conf);

#endif /* __PJMEDIA_AUDIO_CONFERENCE_INT_H__ */
