/* The group record of the call: its participant slots and call log.
 *
 * One record exists per process, created by the engine's initialisation
 * and hung off the call context; every call zeroes and reuses it. Here
 * only its creation and teardown; the participant operations build on
 * it. */
#ifndef __KO_GROUP_CALL_H__
#define __KO_GROUP_CALL_H__

#include <pj/list.h>
#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

#define KO_CALL_GROUP_MAX_PARTICIPANTS 7
#define KO_CALL_GROUP_MAX_DEVICES 5

typedef struct ko_call_ctx_t ko_call_ctx_t;
typedef struct ko_call_participant_t ko_call_participant_t;

typedef struct ko_call_group_t
{
    char call_jid_text[80];             /* call id + "@call" */
    pj_int32_t transaction_id;
    pj_int32_t offer_transaction_id;
    pj_uint32_t participant_count;
    pj_int32_t invite_count;
    pj_int32_t nack_count;
    ko_call_participant_t *participants[KO_CALL_GROUP_MAX_PARTICIPANTS];
    pj_uint8_t allocated_slots;         /* loops over participants stop here */
    ko_call_participant_t *self_participant;
    void *vid_quality_manager;
    pj_list call_log_list;              /* ko_call_group_log_item_t */
    pj_pool_t *pool;                    /* the call pool */
    ko_call_ctx_t *call_ctx;
} ko_call_group_t;

/* A zeroed record from pool (which owns its memory). 70004 when an
 * argument is NULL, 70007 when the pool is out of memory. */
PJ_DECL(pj_status_t) ko_call_group_create(pj_pool_t *pool, ko_call_group_t **out);

/* Forgets everything the record refers to; its memory goes with the pool
 * it came from. 70004 for NULL. */
PJ_DECL(pj_status_t) ko_call_group_destroy(ko_call_group_t *group);

PJ_END_DECL

#endif /* __KO_GROUP_CALL_H__ */
