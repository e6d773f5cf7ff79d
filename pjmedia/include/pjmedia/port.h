/* The base of every audio and video port.
 *
 * A port describes its media in its port info and exchanges frames through
 * optional operations; callers go through the pjmedia_port_* wrappers,
 * which deal with a missing operation once. The base carries no locking of
 * its own: ports that need it implement lock and unlock, which let a user
 * hold the port's lock across several operations. */
#ifndef __PJMEDIA_PORT_H__
#define __PJMEDIA_PORT_H__

#include <pjmedia/clock.h>
#include <pjmedia/format.h>
#include <pjmedia/frame.h>
#include <pjmedia/types.h>

PJ_BEGIN_DECL

typedef struct pjmedia_port_info
{
    pj_str_t name;
    pj_uint32_t signature;      /* FourCC of the port kind */
    pj_uint32_t dir;            /* pjmedia_dir */
    pjmedia_format fmt;
} pjmedia_port_info;

typedef struct pjmedia_port pjmedia_port;

struct pjmedia_port
{
    pjmedia_port_info info;
    struct
    {
        void *pdata;
        long ldata;
    } port_data;                /* the owner's */

    /* All optional. */
    pjmedia_clock_src *(*get_clock_src)(pjmedia_port *this_port, pjmedia_dir dir);
    pj_status_t (*put_frame)(pjmedia_port *this_port, pjmedia_frame *frame);
    pj_status_t (*get_frame)(pjmedia_port *this_port, pjmedia_frame *frame);
    pj_status_t (*on_destroy)(pjmedia_port *this_port);
    pj_status_t (*lock)(pjmedia_port *this_port);
    pj_status_t (*unlock)(pjmedia_port *this_port);
};

/* Audio accessors of a port info filled by pjmedia_port_info_init. */
#define PJMEDIA_PIA_SRATE(pia) ((pia)->fmt.det.aud.clock_rate)
#define PJMEDIA_PIA_CCNT(pia) ((pia)->fmt.det.aud.channel_count)
#define PJMEDIA_PIA_BITS(pia) ((pia)->fmt.det.aud.bits_per_sample)
#define PJMEDIA_PIA_PTIME(pia) ((pia)->fmt.det.aud.frame_time_usec / 1000)
/* Samples (all channels) per frame. */
#define PJMEDIA_PIA_SPF(pia) \
    ((unsigned)((pj_uint64_t)(pia)->fmt.det.aud.frame_time_usec * \
                (pia)->fmt.det.aud.clock_rate * (pia)->fmt.det.aud.channel_count / 1000000))

/* An audio (L16) port info. The info is zeroed and takes signature,
 * direction "both" and name (by reference) in any case; PJ_EINVAL for no
 * info or a zero clock rate or channel count. Frame time and bitrate are
 * computed in 64 bits and saturate at the largest 32-bit value. */
PJ_DECL(pj_status_t) pjmedia_port_info_init(pjmedia_port_info *info,
                                            const pj_str_t *name,
                                            pj_uint32_t signature,
                                            unsigned clock_rate,
                                            unsigned channel_count,
                                            unsigned bits_per_sample,
                                            unsigned samples_per_frame);
/* A port info with a copy of fmt, for video ports among others. */
PJ_DECL(pj_status_t) pjmedia_port_info_init2(pjmedia_port_info *info,
                                             const pj_str_t *name,
                                             pj_uint32_t signature,
                                             pjmedia_dir dir,
                                             const pjmedia_format *fmt);

/* The port's clock source for dir, or NULL. */
PJ_DECL(pjmedia_clock_src *) pjmedia_port_get_clock_src(pjmedia_port *port,
                                                        pjmedia_dir dir);
/* PJ_EINVAL without port or frame; without the operation the frame's type
 * becomes none and PJ_EINVALIDOP is returned. */
PJ_DECL(pj_status_t) pjmedia_port_get_frame(pjmedia_port *port, pjmedia_frame *frame);
/* PJ_EINVAL without port or frame; PJ_EINVALIDOP without the operation. */
PJ_DECL(pj_status_t) pjmedia_port_put_frame(pjmedia_port *port, pjmedia_frame *frame);
/* PJ_EINVAL without port; 0 without on_destroy. */
PJ_DECL(pj_status_t) pjmedia_port_destroy(pjmedia_port *port);
/* PJ_EINVAL without port; PJ_EINVALIDOP without the operation. */
PJ_DECL(pj_status_t) pjmedia_port_lock(pjmedia_port *port);
PJ_DECL(pj_status_t) pjmedia_port_unlock(pjmedia_port *port);

PJ_END_DECL

#endif /* __PJMEDIA_PORT_H__ */
