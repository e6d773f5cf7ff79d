/* Call waiting: the pending call and the saved (held) call slot.
 *
 * Both are process-wide and used under the stream mutex. Here only the
 * holder and its clearing at engine initialisation. */
#ifndef __KO_CALL_WAITING_H__
#define __KO_CALL_WAITING_H__

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct ko_pending_call_t ko_pending_call_t;
typedef struct ko_held_call_t ko_held_call_t;

typedef struct ko_call_waiting_holder_t
{
    pj_pool_t *pending_pool;            /* "pending_call", made on first use */
    ko_pending_call_t *pending_call;    /* NULL when there is none */
    ko_held_call_t *held_call;          /* the saved-call slot */
    /* The call id the application accepted before its offer came ("" when
     * none): an offer with this id is answered without ringing. */
    char accepted_call_id[64];
} ko_call_waiting_holder_t;

/* Clears the pending holder (releasing a pending pool left from before)
 * and the saved-call slot. */
PJ_DECL(void) call_waiting_init(void);

/* The process-wide holder. */
PJ_DECL(ko_call_waiting_holder_t *) ko_call_waiting_holder(void);

PJ_END_DECL

#endif /* __KO_CALL_WAITING_H__ */
