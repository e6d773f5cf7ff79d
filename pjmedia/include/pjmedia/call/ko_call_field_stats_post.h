/* Field statistics at the end of a call and of each call segment: which
 * records go to the application with event 71, and the resets that start
 * the next segment. The callers hold the api and stream mutexes. */
#ifndef __KO_CALL_FIELD_STATS_POST_H__
#define __KO_CALL_FIELD_STATS_POST_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_field_stats.h>
#include <pjmedia/call/ko_group_call.h>

PJ_BEGIN_DECL

/* Reasons of prepare_call_fieldstats; any other is a one-to-one call end. */
#define KO_CALL_FS_REASON_CALL_END 0
#define KO_CALL_FS_REASON_GROUP_TRANSITION 2
#define KO_CALL_FS_REASON_INTERRUPTION 3
#define KO_CALL_FS_REASON_HELD_CALL 4

/* Submits the records of the ending segment (nothing for a call active
 * elsewhere) and starts the next one. PJ_EBUG for a group call without
 * self or a one-to-one call without both sides; the first submission
 * failure otherwise. */
PJ_DECL(pj_status_t) prepare_call_fieldstats(ko_call_ctx_t *ctx, int reason);

/* Closes a one-to-one segment into self's audio (video_segment 0) or
 * video record; the call media runs it at every audio/video switch. */
PJ_DECL(pj_status_t) ko_call_save_field_stats(ko_call_participant_t *self,
                                              ko_call_participant_t *peer,
                                              pj_bool_t video_segment);

PJ_DECL(pj_status_t) submit_participant_field_stats(ko_call_ctx_t *ctx,
                                                    ko_call_participant_t *p,
                                                    pj_bool_t last);
PJ_DECL(pj_status_t) submit_one_to_one_field_stats(ko_call_ctx_t *ctx,
                                                   ko_call_participant_t *self,
                                                   ko_call_participant_t *peer,
                                                   pj_bool_t last);

/* Adds "field_stats_row_type": 1 self and peer, 2 self, 3 peer. */
PJ_DECL(pj_status_t) field_stats_row_type(ko_call_participant_t *self,
                                          ko_call_participant_t *peer, ko_field_stats_t *rec);

/* Clears the picture-in-picture record and, in a one-to-one call, the
 * peer stream's picture-in-picture counts. */
PJ_DECL(pj_status_t) reset_pip_info(void);

/* Posts one segment of a saved call: the common fields, call_t and, with
 * with_reason, reason as the termination reason (the segment is then the
 * call's last). */
PJ_DECL(pj_status_t) ko_call_post_segment_field_stats(ko_call_ctx_t *ctx, pj_int32_t call_t,
                                                      int reason, pj_bool_t with_reason);

/* Releases the texts the participant's records hold; the records
 * themselves go with the call pool. */
PJ_DECL(void) ko_call_field_stats_release_segments(ko_call_field_stats_segments_t *segs);

PJ_END_DECL

#endif /* __KO_CALL_FIELD_STATS_POST_H__ */
