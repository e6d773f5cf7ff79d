/* Reading an active socket's I/O-queue send statistics (beside the stock
 * pj/activesock.h). */
#ifndef __PJ_ACTIVESOCK_STAT_H__
#define __PJ_ACTIVESOCK_STAT_H__

#include <pj/activesock.h>
#include <pj/ioqueue.h>

PJ_BEGIN_DECL

/* pj_ioqueue_get_send_stat() on the socket's key: 0, or PJ_EINVAL for a
 * missing argument or a socket already closed (no key). */
PJ_DECL(pj_status_t) pj_activesock_get_send_stat(pj_activesock_t *asock,
                                                 pj_ioqueue_send_stat *stat);

PJ_END_DECL

#endif /* __PJ_ACTIVESOCK_STAT_H__ */
