/* Call JIDs, in the least form the parameter store needs: a device JID is
 * a pool copy of its text and two JIDs are equal when their texts are.
 * The signaling's JID module replaces this with real parsing. */
#ifndef __KO_CALL_JID_MIN_H__
#define __KO_CALL_JID_MIN_H__

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct ko_call_jid_t
{
    pj_str_t full;                  /* the whole JID text, zero-terminated */
} ko_call_jid_t;

/* A device JID from a user or device JID text, allocated from pool.
 * 0 with *out set; PJ_EINVAL for a missing or empty text or a missing
 * argument; PJ_ENOMEM when the pool is out. */
PJ_DECL(pj_status_t) ko_call_jid_parse_device(pj_pool_t *pool, ko_call_jid_t **out,
                                              const char *text);

/* True for the same object or equal full texts; a NULL equals only NULL. */
PJ_DECL(pj_bool_t) ko_call_jid_equals(const ko_call_jid_t *a, const ko_call_jid_t *b);

PJ_END_DECL

#endif /* __KO_CALL_JID_MIN_H__ */
