/* Random bytes for the transport's obfuscation values. */
#include <pjmedia/transport/ko_tp_random.h>

#include <pj/errno.h>
#include <pj/rand.h>

PJ_DEF(pj_status_t) ko_tp_random_bytes(ko_tp_random_func *fn, void *user_data, void *buf,
                                       pj_size_t len)
{
    if (!buf)
        return PJ_EINVAL;
    if (fn)
        return fn(buf, len, user_data);
    pj_uint8_t *p = static_cast<pj_uint8_t *>(buf);
    for (pj_size_t i = 0; i < len; ++i)
        p[i] = (pj_uint8_t)(pj_rand() >> 7);
    return PJ_SUCCESS;
}
