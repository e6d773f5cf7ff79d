/* The conference bridge as far as this build has one: its slots and the
 * links between them. No audio is mixed yet; the record keeps which slot
 * transmits to which (and at what level), so the call engine's routing
 * of the participants' audio can be made, undone and checked. Callers
 * serialise use (the call's conf mutex). */
#ifndef __PJMEDIA_CONFERENCE_H__
#define __PJMEDIA_CONFERENCE_H__

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct pjmedia_conf pjmedia_conf;

#define PJMEDIA_CONF_MAX_SLOTS 16

/* A bridge of max_slots (1 to 16) slots from pool; slot 0 is the master
 * port. 70004 for NULL arguments or a bad slot count, 70007 out of memory. */
PJ_DECL(pj_status_t) pjmedia_conf_create(pj_pool_t *pool, unsigned max_slots,
                                         pjmedia_conf **out);
/* Forgets every slot; the record goes with its pool. */
PJ_DECL(pj_status_t) pjmedia_conf_destroy(pjmedia_conf *conf);

/* Takes the lowest free slot for port (any pointer the caller names it
 * by). 70004 for NULL arguments, 70010 when every slot is taken. */
PJ_DECL(pj_status_t) pjmedia_conf_add_port(pjmedia_conf *conf, void *port, unsigned *slot);
/* Frees the slot with all its links. 70004 for a slot not in use. */
PJ_DECL(pj_status_t) pjmedia_conf_remove_port(pjmedia_conf *conf, unsigned slot);

/* source transmits to sink at level (0 to 255 of 128 unity gain; other
 * values are stored as given). 70004 for a slot not in use. Making a link
 * that exists updates its level. */
PJ_DECL(pj_status_t) pjmedia_conf_connect_port(pjmedia_conf *conf, unsigned source,
                                               unsigned sink, int level);
/* 70004 for a slot not in use; 0 also when there was no such link. */
PJ_DECL(pj_status_t) pjmedia_conf_disconnect_port(pjmedia_conf *conf, unsigned source,
                                                  unsigned sink);

PJ_DECL(pj_bool_t) pjmedia_conf_is_connected(const pjmedia_conf *conf, unsigned source,
                                             unsigned sink);
PJ_DECL(unsigned) pjmedia_conf_get_connect_count(const pjmedia_conf *conf);

/* The master port's delay-buffer underflow and overflow counts: 0 and 0
 * while nothing is mixed. */
PJ_DECL(pj_status_t) pjmedia_conf_get_master_delay_buf_stat(const pjmedia_conf *conf,
                                                            unsigned *underflow,
                                                            unsigned *overflow);

PJ_END_DECL

#endif /* __PJMEDIA_CONFERENCE_H__ */
