/* The conference bridge: mixes and routes 16-bit audio between media
 * ports. Every port sits in a numbered slot; a connection makes a source
 * slot transmit to a sink slot. Slot 0 stands for the local device and has
 * no port of its own: the master port's get_frame runs one mixing tick and
 * returns slot 0's playback signal, its put_frame takes slot 0's captured
 * signal. */
#ifndef __PJMEDIA_AUDIO_CONFERENCE_H__
#define __PJMEDIA_AUDIO_CONFERENCE_H__

#include <pjmedia/port.h>

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct pjmedia_conf pjmedia_conf;

/* Creation options. */
enum pjmedia_conf_option
{
    PJMEDIA_CONF_NO_MIC = 1,            /* an own sound port is playback only */
    PJMEDIA_CONF_NO_DEVICE = 2,         /* no own sound port: the caller connects the master */
    PJMEDIA_CONF_SMALL_FILTER = 4,      /* resamplers without the large filter */
    PJMEDIA_CONF_USE_LINEAR = 8,        /* resamplers without high quality */
    PJMEDIA_CONF_MASTER_PUSH = 0x10     /* a captured frame reaches slot 0's listeners at once */
};

/* Receive and transmit settings of a slot. */
enum pjmedia_conf_port_op
{
    PJMEDIA_PORT_NO_CHANGE = 0,
    PJMEDIA_PORT_DISABLE = 1,
    PJMEDIA_PORT_MUTE = 2,
    PJMEDIA_PORT_ENABLE = 3
};

/* The master port's signature. */
#define PJMEDIA_CONF_SIGNATURE PJMEDIA_FOURCC('P', 'A', 'C', 'F')

/* A bridge of max_slots slots (slot 0 included) at clock_rate, channels and
 * samples_per_frame (all channels) from pool. reset_setting, when given, is
 * copied; every mix is written whole each tick, so no setting leaves an
 * earlier tick's signal in it.
 * 70004 for missing arguments, zero sizes or bits other than 16, 70007
 * when memory runs out, 70012 without PJMEDIA_CONF_NO_DEVICE (this build
 * makes no sound port of its own). */
PJ_DECL(pj_status_t) pjmedia_conf_create(pj_pool_t *pool, unsigned max_slots,
                                         unsigned clock_rate, unsigned channel_count,
                                         unsigned samples_per_frame, unsigned bits_per_sample,
                                         unsigned options, const pj_uint32_t *reset_setting,
                                         pjmedia_conf **p_conf);
/* Frees slot 0's delay buffer and the mutex; the memory goes with the
 * pool. 70004 for no bridge. */
PJ_DECL(pj_status_t) pjmedia_conf_destroy(pjmedia_conf *conf);

/* The master port ("Conf", PJMEDIA_CONF_SIGNATURE) with
 * PJMEDIA_CONF_NO_DEVICE, else NULL. */
PJ_DECL(pjmedia_port *) pjmedia_conf_get_master_port(pjmedia_conf *conf);

/* Puts port in the first free slot, named name or the port's own name;
 * the slot's buffers come from pool, which must outlive the slot. 70004
 * for missing arguments or a port that is not 16-bit audio, 220166 for
 * channel counts that are unequal and neither 1, 70010 when every slot is
 * used. */
PJ_DECL(pj_status_t) pjmedia_conf_add_port(pjmedia_conf *conf, pj_pool_t *pool,
                                           pjmedia_port *port, const pj_str_t *name,
                                           unsigned *p_slot);
/* Empties slot with its connections. Returns once no tick or put_frame of
 * another thread is inside the slot's port, so the port may go at once.
 * 70004 for a slot out of range or empty. */
PJ_DECL(pj_status_t) pjmedia_conf_remove_port(pjmedia_conf *conf, unsigned slot);

/* source transmits to sink from the next tick; level must be 0 (the mix
 * gain is the bridge's). A repeated connect changes nothing. 70004 for a
 * slot out of range or empty, or another level. */
PJ_DECL(pj_status_t) pjmedia_conf_connect_port(pjmedia_conf *conf, unsigned source,
                                               unsigned sink, int level);
/* 0 also when the pair was not connected. 70004 as for connect. */
PJ_DECL(pj_status_t) pjmedia_conf_disconnect_port(pjmedia_conf *conf, unsigned source,
                                                  unsigned sink);

/* Slot 0's delay-buffer underflows and overflows per second; 0 and 0
 * without one. Always 0. */
PJ_DECL(pj_status_t) pjmedia_conf_get_master_delay_buf_stat(pjmedia_conf *conf,
                                                            unsigned *underflows,
                                                            unsigned *overflows);

PJ_END_DECL

#endif /* __PJMEDIA_AUDIO_CONFERENCE_H__ */
