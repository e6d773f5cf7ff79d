/* The per-call store of raw VoIP parameter sets.
 *
 * The signaling fills parameter records from the server's documents; the
 * call engine keeps them here as raw sets (copies in the call pool) until
 * one is made the live record by the parameter switch. A set is kept per
 * media type (the one in use for an audio call and for a video call), and
 * the sets received together for the peer's devices are kept as a list to
 * select from by peer device.
 *
 * The store takes no lock: it runs inside the call engine's handlers. */
#ifndef __KO_VOIP_PARAMS_STORE_H__
#define __KO_VOIP_PARAMS_STORE_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/params/ko_voip_param_desc.h>
#include <pjmedia/params/ko_voip_params.h>

PJ_BEGIN_DECL

/* Raw sets received together, one per peer device. */
#define VOIP_PARAMS_STORE_MAX_SETTINGS 6

/* Media type of a raw set: 0 audio, any other value video. */
enum voip_params_type
{
    VOIP_PARAMS_TYPE_AUDIO = 0,
    VOIP_PARAMS_TYPE_VIDEO = 1
};

typedef struct voip_params_store_t
{
    pj_pool_t *pool;                /* the call pool: raw sets and their texts */
    voip_param_desc_tables_t tables;
    voip_params_t *active_audio;
    voip_params_t *active_video;
    pj_uint64_t num_settings;
    voip_params_t *settings[VOIP_PARAMS_STORE_MAX_SETTINGS];
} voip_params_store_t;

/* Zeroes the whole store and sets its pool; nothing when either is NULL. */
PJ_DECL(void) init_voip_params_store(voip_params_store_t *store, pj_pool_t *pool);

/* Copies params into the raw set *slot points to, allocating the set from
 * pool on first use; the two network-condition texts are copied into pool
 * too. 0; PJ_EINVAL without pool, params or slot; PJ_ENOMEM; PJ_EEXISTS
 * when the slot holds a set and force is 0 (nothing copied). */
PJ_DECL(pj_status_t) store_raw_voip_params(pj_pool_t *pool, const voip_params_t *params,
                                           voip_params_t **slot, pj_bool_t force);

/* store_raw_voip_params into active_audio (type 0) or active_video. */
PJ_DECL(pj_status_t) store_raw_voip_params_by_type(voip_params_store_t *store, int type,
                                                   const voip_params_t *params,
                                                   pj_bool_t force);

/* Stores count sets (an array) into settings with force, and parses each
 * set's peer JID text into its device JID. 0 (count 0 changes nothing);
 * PJ_EINVAL without store or sets or for more sets than the store holds;
 * or the first store error (the sets before it stay stored, num_settings
 * unchanged). */
PJ_DECL(pj_status_t) store_multiple_voip_settings(voip_params_store_t *store,
                                                  const voip_params_t *sets,
                                                  pj_size_t count);

/* Makes the stored setting of peer_device_jid (the first setting without
 * a match or without a JID) the active set of type. 0; PJ_EINVAL without
 * store; PJ_ENOTFOUND with nothing stored; PJ_EBUG for an empty slot. */
PJ_DECL(pj_status_t) select_active_raw_voip_params(voip_params_store_t *store, int type,
                                                   const ko_call_jid *peer_device_jid);

/* Forgets the active set of type and every stored setting; the memory
 * goes with the call pool. */
PJ_DECL(void) clear_raw_voip_params(voip_params_store_t *store, int type);

/* The active set of type; NULL when there is none or no store. */
PJ_DECL(voip_params_t *) get_raw_voip_params(voip_params_store_t *store, int type);

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_STORE_H__ */
