/* The tone playback manager: which call-progress tone the local user
 * hears. Callers request and withdraw tone types (one bit each) as the
 * call moves; the manager keeps the requested set and plays the one of
 * highest value through one tone generator port ("ringback") that it adds
 * to the call's conference bridge and connects to slot 0, the speaker.
 *
 * The manager is made with the bridge and cleaned up before the bridge
 * goes. Requests, withdrawals, queries and the expiry check run with the
 * stream mutex held; the generator and bridge calls take the conf mutex,
 * which comes after it in the engine's lock order. */
#ifndef __KO_TONE_PLAYBACK_H__
#define __KO_TONE_PLAYBACK_H__

#include <pjmedia/audio/conference.h>
#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/tonegen.h>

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

/* How long the short group-call tone sounds: its two tones' on and off
 * times. */
#define KO_TONE_SHORT_TONE_MS 500

/* A tone description holds five values per tone (first and second
 * frequency, on and off ms, volume), each at most KO_TONE_DESC_MAX_VALUE. */
#define KO_TONE_DESC_VALUES_PER_TONE 5u
#define KO_TONE_DESC_MAX_VALUE 65535u
#define KO_TONE_DESC_MAX_TONES PJMEDIA_TONEGEN_MAX_TONES

typedef struct ko_tone_playback_manager_t ko_tone_playback_manager_t;

/* Reads a tone description (a server parameter, untrusted): integers in
 * order, each after at least one character that is not a digit (a text
 * that starts with a digit describes nothing; a minus sign is skipped),
 * up to the first zero byte or len bytes. Fills tones[0..*count) with no
 * flags. PJ_EINVAL (70004) with a log line for an empty text, more than
 * max * 5 values (max at most KO_TONE_DESC_MAX_TONES), a count that is not
 * a multiple of 5, no tones, a value above KO_TONE_DESC_MAX_VALUE or a
 * tone whose on and off times are both 0 (it sounds nothing); *count is
 * 0 then and tones is left as it was. */
PJ_DECL(pj_status_t) ko_tone_desc_parse(const char *text, pj_size_t len,
                                        pjmedia_tonegen_tone *tones, unsigned max,
                                        unsigned *count);

/* A manager for the bridge (clock_rate and samples_per_frame are the
 * bridge's), reading the tone descriptions from params (the call's live
 * parameters, which must outlive it) and choosing the ringback by
 * peer_jid_text (copied; its user part starts with the peer's country
 * calling code). Its record comes from pool. PJ_EINVAL for a missing
 * argument or a zero rate or frame size, PJ_ENOMEM when pool runs out. No
 * port until the first tone. */
PJ_DECL(pj_status_t) tone_playback_manager_create(pj_pool_t *pool, pjmedia_conf *bridge,
                                                  const voip_params_t *params,
                                                  const char *peer_jid_text,
                                                  unsigned clock_rate,
                                                  unsigned samples_per_frame,
                                                  ko_tone_playback_manager_t **out);

/* Requests tone and plays the highest requested type. Tone 0 stops a
 * playing ringback and gives PJ_EIGNORED (70020); the short group-call
 * tone is taken out of the requested set at once (it never comes back
 * when another tone ends). Gives what playing the top tone gave: -1 when
 * the highest requested bit is not a tone type. PJ_EINVAL for no
 * manager. */
PJ_DECL(pj_status_t) tone_playback_manager_start_tone(ko_tone_playback_manager_t *m,
                                                      unsigned tone);

/* Withdraws tones (one or more type bits, or 0 to only replay the top),
 * stops the playing type when it is among them and plays the next
 * requested one from its start. A type that plays under another's name
 * goes on (CONNECTING plays as RECONNECTING: withdraw both). -1 when
 * tones holds a bit that is not a tone type (the bits are withdrawn, and
 * nothing else happens). PJ_EINVAL for no manager. */
PJ_DECL(pj_status_t) tone_playback_manager_stop_tone(ko_tone_playback_manager_t *m,
                                                     unsigned tones);

/* The requested set ANDed with tones; 0 for no manager. */
PJ_DECL(unsigned) tone_playback_manager_query_tone(const ko_tone_playback_manager_t *m,
                                                   unsigned tones);

/* Stops the short group-call tone once KO_TONE_SHORT_TONE_MS have passed
 * on the call clock (ko_call_state.h) since it started. Run from the
 * call's periodic work. */
PJ_DECL(void) tone_playback_manager_stop_expired_tone(ko_tone_playback_manager_t *m);

/* Plays the highest requested type (a tone already sounding goes on when
 * nothing is requested). 0, the playback's failure, or -1 for a bit that
 * is not a tone type; PJ_EINVAL for no manager. */
PJ_DECL(pj_status_t) tone_playback_manager_play_next_top_priority_tone(
    ko_tone_playback_manager_t *m);

/* The type playing now, 0 for none or no manager. */
PJ_DECL(unsigned) tone_playback_manager_playing_tone(const ko_tone_playback_manager_t *m);

/* Takes the tone port out of the bridge and destroys it, and forgets the
 * bridge: run at call end, under the conf mutex, before the bridge goes.
 * Gives the status of the last step that failed, else 0; PJ_EINVAL for no
 * manager. The record goes with its pool. */
PJ_DECL(pj_status_t) tone_playback_manager_cleanup(ko_tone_playback_manager_t *m);

/* Plays count tones with PJMEDIA_TONEGEN_* options as type, replacing
 * what the port played; 0 at once when type is already playing (it goes
 * on without restarting). Creates the port on first use. PJ_EINVAL for a
 * missing manager or tones, PJ_EBUG (70008) without a bridge, else the
 * generator's or bridge's failure. */
PJ_DECL(pj_status_t) start_playback_tone(ko_tone_playback_manager_t *m,
                                         const pjmedia_tonegen_tone *tones, unsigned count,
                                         unsigned options, unsigned type);

/* Silences the port and disconnects it from slot 0 when type is the one
 * playing; 0 otherwise too. PJ_EINVAL for no manager. */
PJ_DECL(pj_status_t) stop_playback_tone(ko_tone_playback_manager_t *m, unsigned type);

PJ_END_DECL

#endif /* __KO_TONE_PLAYBACK_H__ */
