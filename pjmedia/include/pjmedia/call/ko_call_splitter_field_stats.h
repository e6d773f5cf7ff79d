/* The transport splitter's end-of-call figures as field statistics: the
 * splitter sits below the call engine and cannot register them itself. */
#ifndef __KO_CALL_SPLITTER_FIELD_STATS_H__
#define __KO_CALL_SPLITTER_FIELD_STATS_H__

#include <pjmedia/call/ko_call_field_stats.h>
#include <pjmedia/transport/ko_transport.h>

PJ_BEGIN_DECL

/* Registers the overshoot, undershoot and streak figures of splitter in
 * rec (the two averages only when there is one). 70004 for NULL
 * arguments, 70020 when the splitter keeps no statistics. */
PJ_DECL(pj_status_t) ko_call_splitter_field_stats_add(pjmedia_transport *splitter,
                                                      ko_field_stats_t *rec);

PJ_END_DECL

#endif /* __KO_CALL_SPLITTER_FIELD_STATS_H__ */
