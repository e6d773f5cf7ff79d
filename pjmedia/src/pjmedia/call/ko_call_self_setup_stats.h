/* The two halves of the self statistics and what they share. */
#ifndef __KO_CALL_SELF_SETUP_STATS_H__
#define __KO_CALL_SELF_SETUP_STATS_H__

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_field_stats.h>
#include <pjmedia/call/ko_group_call.h>

#include <pj/types.h>

PJ_BEGIN_DECL

/* One gathering: filled by the first half, read by the second. */
typedef struct ko_self_stats_run_t
{
    ko_call_ctx_t *ctx;
    ko_call_participant_t *self;
    ko_field_stats_t *rec;
    pj_uint64_t now;                    /* call clock, read once */
    struct pjmedia_stream *audio;       /* NULL without one */
    int video_slot;                     /* the self video slot in use */
    struct pjmedia_vid_stream *video;   /* of that slot, or NULL */
    struct pjmedia_port *video_port;
    pj_bool_t connected;
    pj_int32_t relay_bind_status;       /* 1, or 2 once a relay bind is known */
} ko_self_stats_run_t;

/* The first half (call set-up, transport, configuration). */
PJ_DECL(pj_status_t) ko_call_self_setup_stats(ko_self_stats_run_t *run);

/* The second half (connected calls only). */
PJ_DECL(pj_status_t) ko_call_self_media_stats(ko_self_stats_run_t *run);

/* a * scale / b in 64 bits; 0 when b is 0 (callers test b first when an
 * absent value must stay unset). */
PJ_INLINE(double) ko_self_stats_rate(pj_uint64_t a, pj_uint64_t scale, pj_uint64_t b)
{
    return b ? (double)a * (double)scale / (double)b : 0.0;
}

PJ_END_DECL

#endif /* __KO_CALL_SELF_SETUP_STATS_H__ */
