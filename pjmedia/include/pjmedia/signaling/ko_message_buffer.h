/* The message buffer for signaling messages that arrive before their
 * call's offer (or the acknowledgement of our own offer).
 *
 * One buffer exists per process, created by the engine's initialisation.
 * Here its creation and clean-up; the verdicts and replay build on it. */
#ifndef __KO_MESSAGE_BUFFER_H__
#define __KO_MESSAGE_BUFFER_H__

#include <pj/list.h>
#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

#define MESSAGE_BUFFER_RING_SIZE 30
#define MESSAGE_BUFFER_CALL_ID_SIZE 64

typedef struct MessageBuffer
{
    pj_pool_t *pool;                    /* "message_buffer": holds this record */
    char terminated_ids[MESSAGE_BUFFER_RING_SIZE][MESSAGE_BUFFER_CALL_ID_SIZE];
    pj_int32_t terminated_pos;
    pj_int32_t callee_buffering;
    pj_int32_t group_call_log_updates;
    pj_int32_t multi_device;
    pj_int32_t settings_loaded;
    pj_list kept;                       /* kept messages, in arrival order */
    pj_pool_t *internal_pool;           /* "message_buffer internal": entries */
    char received_ids[MESSAGE_BUFFER_RING_SIZE][MESSAGE_BUFFER_CALL_ID_SIZE];
    pj_int32_t received_pos;
} MessageBuffer;

/* 70004 for NULL arguments; 70007 when a pool or the record cannot be
 * had (nothing is left behind). */
PJ_DECL(pj_status_t) message_buffer_create(pj_pool_factory *factory, MessageBuffer **out);

/* Releases the internal pool, then the buffer's own pool (the record goes
 * with it). Nothing for NULL. */
PJ_DECL(void) message_buffer_cleanup(MessageBuffer *buffer);

PJ_END_DECL

#endif /* __KO_MESSAGE_BUFFER_H__ */
