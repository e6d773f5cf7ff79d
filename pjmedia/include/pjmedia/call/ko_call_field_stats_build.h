/* Building one snapshot of the field statistics of the current call: the
 * call-level fields, the local side (through the installed self hooks,
 * ko_call_field_stats.h) and one remote participant. */
#ifndef __KO_CALL_FIELD_STATS_BUILD_H__
#define __KO_CALL_FIELD_STATS_BUILD_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_field_stats.h>
#include <pjmedia/call/ko_group_call.h>

PJ_BEGIN_DECL

/* Initialises rec and fills it under the api and stream mutexes: common
 * fields, then self (when given and hooks are installed), then peer (when
 * given). PJ_EINVAL without rec, 670007 without a call; a failure of the
 * self side is returned as is; else the peer side's result. */
PJ_DECL(pj_status_t) ko_call_get_field_stats(ko_call_participant_t *self,
                                             ko_call_participant_t *peer,
                                             ko_field_stats_t *rec);

/* The statistics of one remote participant of a connected call; nothing
 * for a call that did not connect. PJ_EINVAL for a missing argument,
 * 670007 without a call, the audio stream's failure to give statistics. */
PJ_DECL(pj_status_t) ko_call_get_peer_field_stats(ko_call_participant_t *peer,
                                                  ko_field_stats_t *rec);

/* The call-level fields: random id, test bucket, side, result and the
 * number of connected participants. 670007 without a call (rec is left
 * untouched), PJ_EINVAL without rec, the thread registration's failure. */
PJ_DECL(pj_status_t) ko_call_get_common_field_stats(ko_call_ctx_t *ctx, ko_field_stats_t *rec);

PJ_END_DECL

#endif /* __KO_CALL_FIELD_STATS_BUILD_H__ */
