/* The stock active socket, compiled here so that the engine's addition can
 * reach the socket's key, a private member of the stock structure. The build
 * passes the stock file's path in KO_STOCK_ACTIVESOCK_C. */
#include KO_STOCK_ACTIVESOCK_C

#include <pj/activesock_stat.h>

PJ_DEF(pj_status_t) pj_activesock_get_send_stat(pj_activesock_t *asock,
                                                pj_ioqueue_send_stat *stat)
{
    pj_ioqueue_key_t *key;

    if (!asock || !stat)
        return PJ_EINVAL;
    key = asock->key;
    if (!key)
        return PJ_EINVAL;
    return pj_ioqueue_get_send_stat(key, stat);
}
