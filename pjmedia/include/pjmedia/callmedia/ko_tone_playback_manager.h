/* The tone playback manager: which call-progress tone the local user
 * hears. Callers request and withdraw tone types (one bit each) as the
 * call moves; the manager keeps the requested set and plays the one of
 * highest value.
 *
 * There is no tone port or conference bridge in this build: "playing" a
 * tone records it as the playing type (tone_playback_manager_playing_tone)
 * and nothing sounds. Requests, withdrawals and queries run with the
 * stream mutex held. */
#ifndef __KO_TONE_PLAYBACK_H__
#define __KO_TONE_PLAYBACK_H__

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

/* Tone types; a higher value wins. */
#define KO_TONE_NONE 0
#define KO_TONE_GROUP_CALL_EVENT_SHORT 2   /* plays once, for 500 ms */
#define KO_TONE_RECONNECTING 4
#define KO_TONE_INTERRUPTION 8
#define KO_TONE_VIDEO_UPGRADE_REQUEST 16
#define KO_TONE_OFFER_SENT 32
#define KO_TONE_RINGBACK 64
#define KO_TONE_CONNECTING 128              /* plays as, and is recorded as, RECONNECTING */
#define KO_TONE_BUSY 256
#define KO_TONE_INCOMING_PENDING_CALL 512

/* How long the short group-call tone sounds. */
#define KO_TONE_SHORT_TONE_MS 500

typedef struct ko_tone_playback_manager_t ko_tone_playback_manager_t;

/* Allocates a silent manager from pool. PJ_EINVAL without arguments,
 * PJ_ENOMEM when the pool is exhausted. */
PJ_DECL(pj_status_t) ko_tone_playback_manager_create(pj_pool_t *pool,
                                                     ko_tone_playback_manager_t **out);

/* Requests tone and plays the highest requested type. Tone 0 stops a
 * playing ringback and gives PJ_EIGNORED (70020); the short group-call
 * tone is taken out of the requested set at once (it never comes back
 * when another tone ends). -1 when the highest requested bit is not a
 * tone type. PJ_EINVAL for no manager. */
PJ_DECL(pj_status_t) tone_playback_manager_start_tone(ko_tone_playback_manager_t *m,
                                                      unsigned tone);

/* Withdraws tones (one or more type bits, or 0 to only replay the top),
 * stops the playing type when it is among them and plays the next
 * requested one. A withdrawal that leaves nothing requested does not stop
 * a type that plays under another's name (CONNECTING plays as
 * RECONNECTING). -1 when tones holds a bit that is not a tone type.
 * PJ_EINVAL for no manager. */
PJ_DECL(pj_status_t) tone_playback_manager_stop_tone(ko_tone_playback_manager_t *m,
                                                     unsigned tones);

/* Whether any of tones is requested; PJ_FALSE for no manager. */
PJ_DECL(pj_bool_t) tone_playback_manager_query_tone(const ko_tone_playback_manager_t *m,
                                                    unsigned tones);

/* Stops the short group-call tone once it has sounded for
 * KO_TONE_SHORT_TONE_MS (the call clock, ko_call_state.h). Run from the
 * call's periodic work. */
PJ_DECL(void) tone_playback_manager_stop_expired_tone(ko_tone_playback_manager_t *m);

/* The type playing now, 0 for none or no manager. */
PJ_DECL(unsigned) tone_playback_manager_playing_tone(const ko_tone_playback_manager_t *m);

/* Silences the manager at call end; the record goes with its pool.
 * PJ_EINVAL for no manager. */
PJ_DECL(pj_status_t) tone_playback_manager_cleanup(ko_tone_playback_manager_t *m);

PJ_END_DECL

#endif /* __KO_TONE_PLAYBACK_H__ */
