/* The self side of a field-statistics snapshot: what the local participant
 * of the current call did, registered into a record. The first half
 * (ko_call_self_setup_stats) covers call set-up, the transport and the
 * configuration and runs for every call; the second half
 * (ko_call_self_media_stats) runs only for a connected call. The snapshot
 * module reaches the gatherer through the hook table of
 * ko_call_field_stats.h, which the engine's initialisation installs. */
#ifndef __KO_CALL_SELF_FIELD_STATS_H__
#define __KO_CALL_SELF_FIELD_STATS_H__

#include <pj/types.h>

PJ_BEGIN_DECL

struct ko_call_participant_t;
struct ko_field_stats_t;

/* Registers the self statistics of the current call into rec. 670007
 * when the call state is None, 70004 for a missing participant or record,
 * the thread-registration failure; otherwise 0, whatever neighbour records
 * could not be read. The caller holds the api and stream mutexes. */
PJ_DECL(pj_status_t) ko_call_get_self_field_stats(struct ko_call_participant_t *self,
                                                  struct ko_field_stats_t *rec);

struct ko_call_ctx_t;
struct pjmedia_stream;

/* What self's encoding stream counted of DTX (when the call's audio rate
 * control has DTX on), NACK resends (while NACK is on), resends and
 * in-band FEC, registered into rec. 70004 for a missing argument. */
PJ_DECL(pj_status_t) ko_call_self_audio_repair_stats(const struct ko_call_ctx_t *ctx,
                                                     const struct pjmedia_stream *stream,
                                                     struct ko_field_stats_t *rec);

/* Installs (removes) the gatherer in the snapshot module's hook table. */
PJ_DECL(void) ko_call_self_field_stats_install(void);
PJ_DECL(void) ko_call_self_field_stats_uninstall(void);

/* ms from the call start to the active stamp (CallActive) or to now;
 * -670005 when the thread cannot be registered. Takes the call-info
 * mutex. */
PJ_DECL(pj_int32_t) get_call_ringing_duration(void);

PJ_END_DECL

#endif /* __KO_CALL_SELF_FIELD_STATS_H__ */
