/* The audio device layer: the registry between audio drivers and the audio
 * path.
 *
 * Each driver is reached through a device factory; the layer keeps one
 * process-wide list of device ids over all drivers (driver index in the
 * upper 16 bits of an entry, the driver's own device index in the lower
 * 16), resolves the default-device ids and wraps the stream operations of
 * the drivers. It is initialised by reference count. It takes no lock:
 * initialisation, shutdown, refresh and stream creation run on the thread
 * that drives the media endpoint or opens the sound port, serialised by
 * their callers; stream callbacks run on the drivers' threads and never
 * touch the layer's tables. */
#ifndef __PJMEDIA_AUDIODEV_AUDIODEV_H__
#define __PJMEDIA_AUDIODEV_AUDIODEV_H__

#include <pjmedia-audiodev/errno.h>
#include <pjmedia/format.h>
#include <pjmedia/frame.h>
#include <pjmedia/types.h>
#include <pj/pool.h>

PJ_BEGIN_DECL

/* Device ids: the defaults resolve to a driver's default device; the
 * invalid id is never resolved. 0 and up index the global list. */
typedef pj_int32_t pjmedia_aud_dev_index;

enum
{
    PJMEDIA_AUD_DEFAULT_CAPTURE_DEV = -1,
    PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV = -2,
    PJMEDIA_AUD_INVALID_DEV = -3
};

enum
{
    PJMEDIA_AUD_MAX_DRIVERS = 16,
    PJMEDIA_AUD_MAX_DEVS = 64
};

/* Capability bits. The system uses the output volume setting (the only one
 * the virtual device answers), the device's own echo cancellation and its
 * tail length; the others name the words of pjmedia_aud_param. */
typedef enum pjmedia_aud_dev_cap
{
    PJMEDIA_AUD_DEV_CAP_EXT_FORMAT = 1,
    PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY = 2,
    PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY = 4,
    PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING = 8,
    PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING = 16,
    PJMEDIA_AUD_DEV_CAP_INPUT_SIGNAL_METER = 32,
    PJMEDIA_AUD_DEV_CAP_OUTPUT_SIGNAL_METER = 64,
    PJMEDIA_AUD_DEV_CAP_INPUT_ROUTE = 128,
    PJMEDIA_AUD_DEV_CAP_OUTPUT_ROUTE = 256,
    PJMEDIA_AUD_DEV_CAP_EC = 512,
    PJMEDIA_AUD_DEV_CAP_EC_TAIL = 1024
} pjmedia_aud_dev_cap;

enum
{
    PJMEDIA_AUD_MAX_EXT_FORMATS = 8
};

/* A stream's parameters. Fields in this order. */
typedef struct pjmedia_aud_param
{
    pj_uint32_t dir;                    /* pjmedia_dir: 1 capture, 2 playback, 3 both */
    pjmedia_aud_dev_index rec_id;
    pjmedia_aud_dev_index play_id;
    unsigned clock_rate;
    unsigned channel_count;
    unsigned samples_per_frame;
    unsigned bits_per_sample;
    unsigned flags;                     /* pjmedia_aud_dev_cap bits carried here */
    pjmedia_format ext_fmt;             /* its id picks the frame path; L16 is PCM */
    unsigned input_latency_ms;
    unsigned output_latency_ms;
    /* One word per further capability; only the echo tail and the echo
     * latency after it are used, the others stay zero. */
    unsigned input_vol;
    unsigned output_vol;
    pj_uint32_t input_route;
    pj_uint32_t output_route;
    pj_bool_t ec_enabled;
    unsigned ec_tail_ms;
    unsigned ec_latency_ms;
    pj_bool_t vad_enabled;
    pj_bool_t cng_enabled;
    pj_bool_t plc_enabled;
} pjmedia_aud_param;

/* A device's description. Fields in this order. */
typedef struct pjmedia_aud_dev_info
{
    char name[64];
    unsigned input_count;
    unsigned output_count;
    unsigned default_samples_per_sec;
    char driver[32];
    unsigned caps;
    unsigned routes;
    unsigned ext_fmt_cnt;
    pjmedia_format ext_fmt[PJMEDIA_AUD_MAX_EXT_FORMATS];
} pjmedia_aud_dev_info;

typedef struct pjmedia_aud_stream pjmedia_aud_stream;
typedef struct pjmedia_aud_dev_factory pjmedia_aud_dev_factory;

/* Called on the driver's thread with a frame whose buffer the driver owns:
 * the record callback reads it, the playback callback fills it. */
typedef pj_status_t (*pjmedia_aud_rec_cb)(void *user_data, pjmedia_frame *frame);
typedef pj_status_t (*pjmedia_aud_play_cb)(void *user_data, pjmedia_frame *frame);

/* A driver's factory operations, in this order. Device indexes are the
 * driver's own; refresh and need_refresh may be absent. */
typedef struct pjmedia_aud_dev_factory_op
{
    pj_status_t (*init)(pjmedia_aud_dev_factory *f);
    pj_status_t (*destroy)(pjmedia_aud_dev_factory *f);
    unsigned (*get_dev_count)(pjmedia_aud_dev_factory *f);
    pj_status_t (*get_dev_info)(pjmedia_aud_dev_factory *f, unsigned index,
                                pjmedia_aud_dev_info *info);
    pj_status_t (*default_param)(pjmedia_aud_dev_factory *f, unsigned index,
                                 pjmedia_aud_param *param);
    pj_status_t (*create_stream)(pjmedia_aud_dev_factory *f, const pjmedia_aud_param *param,
                                 pjmedia_aud_rec_cb rec_cb, pjmedia_aud_play_cb play_cb,
                                 void *user_data, pjmedia_aud_stream **p_strm);
    pj_status_t (*refresh)(pjmedia_aud_dev_factory *f);
    pj_bool_t (*need_refresh)(pjmedia_aud_dev_factory *f);
} pjmedia_aud_dev_factory_op;

/* The base of every factory: drivers put it first in their own record. The
 * layer writes the driver index when it registers the factory. */
struct pjmedia_aud_dev_factory
{
    pj_uint32_t drv_idx;
    pjmedia_aud_dev_factory_op *op;
};

/* A stream's operations, in this order. */
typedef struct pjmedia_aud_stream_op
{
    pj_status_t (*get_param)(pjmedia_aud_stream *s, pjmedia_aud_param *param);
    pj_status_t (*get_cap)(pjmedia_aud_stream *s, pjmedia_aud_dev_cap cap, void *value);
    pj_status_t (*set_cap)(pjmedia_aud_stream *s, pjmedia_aud_dev_cap cap, const void *value);
    pj_status_t (*start)(pjmedia_aud_stream *s);
    pj_status_t (*stop)(pjmedia_aud_stream *s);
    pj_status_t (*destroy)(pjmedia_aud_stream *s);
} pjmedia_aud_stream_op;

/* The base of every stream; the layer copies the factory's driver index
 * into it after creation. */
struct pjmedia_aud_stream
{
    pj_uint32_t drv_idx;
    pjmedia_aud_stream_op *op;
};

/* Makes a driver's factory from the pool factory; NULL when it cannot. */
typedef pjmedia_aud_dev_factory *(*pjmedia_aud_dev_factory_create_func)(pj_pool_factory *pf);

/* --- layer ---------------------------------------------------------------- */

/* The first call registers the error texts, keeps pf and registers every
 * driver's devices; later calls only count. 0 when at least one device was
 * registered, else the status of the last driver; PJ_EINVAL without pf. */
PJ_DECL(pj_status_t) pjmedia_aud_subsys_init(pj_pool_factory *pf);
/* 0 when not initialised; the call that brings the count to 0 destroys
 * every factory and forgets the pool factory. */
PJ_DECL(pj_status_t) pjmedia_aud_subsys_shutdown(void);
/* The pool factory of the initialised layer, NULL when it is not. */
PJ_DECL(pj_pool_factory *) pjmedia_aud_subsys_get_pool_factory(void);

/* The drivers the next first initialisation registers, in table order (at
 * most 16); NULL or a count of 0 restores the one virtual driver. 70004 for
 * too many, 70013 while the layer is initialised. */
PJ_DECL(pj_status_t) pjmedia_aud_subsys_set_drivers(
    const pjmedia_aud_dev_factory_create_func *creators, unsigned count);

/* 1 when some driver reports a changed device list (logged), else 0. */
PJ_DECL(pj_bool_t) pjmedia_aud_dev_need_refresh(void);
/* Rebuilds the global list from every driver's refreshed devices, keeping
 * the factories: ids handed out earlier may name other devices afterwards.
 * A driver's failing refresh is logged and skipped. Returns 0. */
PJ_DECL(pj_status_t) pjmedia_aud_dev_refresh(void);
/* How often pjmedia_aud_dev_refresh ran since the process started. */
PJ_DECL(unsigned) pjmedia_aud_dev_refresh_count(void);

/* Registered devices over all drivers. */
PJ_DECL(unsigned) pjmedia_aud_dev_count(void);

/* 70004 without info or for the invalid id; 420003 before initialisation;
 * 420004 or 420006 for an id that does not resolve. */
PJ_DECL(pj_status_t) pjmedia_aud_dev_get_info(pjmedia_aud_dev_index id,
                                              pjmedia_aud_dev_info *info);
/* As get_info; the device and playback ids of the result are global. */
PJ_DECL(pj_status_t) pjmedia_aud_dev_default_param(pjmedia_aud_dev_index id,
                                                   pjmedia_aud_param *param);

/* --- streams -------------------------------------------------------------- */

/* A stream of the driver the parameter's ids resolve to (a negative id of
 * the direction means its default). 70004 for missing arguments or a
 * direction of 0 or above 3; 420003 before initialisation; 420004 when
 * the two ids of a two-way stream belong to different drivers. */
PJ_DECL(pj_status_t) pjmedia_aud_stream_create(const pjmedia_aud_param *param,
                                               pjmedia_aud_rec_cb rec_cb,
                                               pjmedia_aud_play_cb play_cb, void *user_data,
                                               pjmedia_aud_stream **p_strm);
/* The stream's parameters with global ids. */
PJ_DECL(pj_status_t) pjmedia_aud_stream_get_param(pjmedia_aud_stream *strm,
                                                  pjmedia_aud_param *param);
/* The driver's operations; 70008 when the stream or its table is missing. */
PJ_DECL(pj_status_t) pjmedia_aud_stream_get_cap(pjmedia_aud_stream *strm,
                                                pjmedia_aud_dev_cap cap, void *value);
PJ_DECL(pj_status_t) pjmedia_aud_stream_set_cap(pjmedia_aud_stream *strm,
                                                pjmedia_aud_dev_cap cap, const void *value);
PJ_DECL(pj_status_t) pjmedia_aud_stream_start(pjmedia_aud_stream *strm);
PJ_DECL(pj_status_t) pjmedia_aud_stream_stop(pjmedia_aud_stream *strm);
PJ_DECL(pj_status_t) pjmedia_aud_stream_destroy(pjmedia_aud_stream *strm);

PJ_END_DECL

#endif /* __PJMEDIA_AUDIODEV_AUDIODEV_H__ */
