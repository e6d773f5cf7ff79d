/* Call JIDs, least form: text copies compared as text. */
#include <pjmedia/ko_call_jid_min.h>

#include <pj/errno.h>
#include <pj/string.h>

// Keeps a pool-owned, null-terminated copy of a non-empty text and compares two such copies byte
// for byte. Nothing is parsed or normalised, so texts differing only in case are unequal.
PJ_DEF(pj_status_t) ko_call_jid_parse_device(pj_pool_t *pool, ko_call_jid_t **out,
                                             const char *text)
{
    if (!pool || !out || !text || !*text)
        return PJ_EINVAL;
    ko_call_jid_t *jid = PJ_POOL_ZALLOC_T(pool, ko_call_jid_t);
    if (!jid)
        return PJ_ENOMEM;
    pj_str_t src;
    pj_cstr(&src, text);
    pj_strdup_with_null(pool, &jid->full, &src);
    if (!jid->full.ptr)
        return PJ_ENOMEM;
    *out = jid;
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) ko_call_jid_equals(const ko_call_jid_t *a, const ko_call_jid_t *b)
{
    // Two nulls count as equal; a null and a JID do not.
    if (a == b)
        return PJ_TRUE;
    if (!a || !b)
        return PJ_FALSE;
    return pj_strcmp(&a->full, &b->full) == 0;
}
