/* The per-call set-up of the call context: zeroes what the previous call
 * left (the group record and the engine links stay), gives the call its
 * id, its pool "call", the initial values, the default parameters and the
 * application's settings for the call, and starts the media endpoint's
 * workers. Used by the start of an outgoing call and by an incoming
 * offer; the caller holds the stream mutex (the group record is bound to
 * the new pool under it). */
#ifndef __KO_CALL_CONTEXT_INIT_H__
#define __KO_CALL_CONTEXT_INIT_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>

PJ_BEGIN_DECL

/* The per-call pool. */
#define KO_CALL_POOL_INITIAL 1000
#define KO_CALL_POOL_INCREMENT 1000

/* 0; 70008 without a context or group record; 70004 without a call id
 * (the context is zeroed by then); 70006 without an application-settings
 * callback; the callback's own non-zero result; or the status of the
 * failing step (70007 when the pool cannot be made). */
PJ_DECL(pj_status_t) init_call_context(ko_call_ctx_t *ctx, const char *call_id);

/* Zeroes the context except the group record, the last-call record and
 * the engine links, and resets the group record. Also the teardown's last
 * step. Nothing for NULL. */
PJ_DECL(void) ko_call_ctx_zero_for_new_call(ko_call_ctx_t *ctx);

PJ_END_DECL

#endif /* __KO_CALL_CONTEXT_INIT_H__ */
