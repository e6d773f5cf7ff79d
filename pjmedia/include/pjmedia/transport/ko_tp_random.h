/* Random bytes for the transport's obfuscation values (scrambler starts,
 * TLS-record random fields, segment sizes, port picks): the application's
 * generator when it installed one. None of these is a secret, so without
 * one the runtime's pseudo-random numbers stand in; the engine links no
 * crypto library of its own (the module uses the host's). */
#ifndef __KO_TP_RANDOM_H__
#define __KO_TP_RANDOM_H__

#include <pj/types.h>

PJ_BEGIN_DECL

typedef pj_status_t ko_tp_random_func(void *buf, pj_size_t len, void *user_data);

/* fn's status, or 0 after the fallback filled buf. 70004 for a NULL buf. */
PJ_DECL(pj_status_t) ko_tp_random_bytes(ko_tp_random_func *fn, void *user_data, void *buf,
                                        pj_size_t len);

PJ_END_DECL

#endif /* __KO_TP_RANDOM_H__ */
