/* The audio device callback health of a running call and the audio stream
 * controls its restarts use: the statistics tick checks that the sound
 * port's record and playback callbacks still run at the right pace and
 * restarts the audio stream when they do not. */
#ifndef __KO_CALL_AUDIO_HEALTH_H__
#define __KO_CALL_AUDIO_HEALTH_H__

#include <pj/types.h>

PJ_BEGIN_DECL

struct ko_call_participant_t;

/* Why an audio stream was restarted (bit n of audio_restart_reasons). */
enum ko_call_audio_restart_reason
{
    KO_AUDIO_RESTART_PLAYBACK_STOPPED = 0,
    KO_AUDIO_RESTART_RECORD_STOPPED = 1,
    KO_AUDIO_RESTART_PLAYBACK_SLOW = 2,
    KO_AUDIO_RESTART_RECORD_SLOW = 3,
    KO_AUDIO_RESTART_SILENCE = 4,
    KO_AUDIO_RESTART_MAX_VOLUME = 5,
    KO_AUDIO_RESTART_ECHO = 6
};

/* The pace a healthy device keeps: 20 ms frames. */
#define KO_AUDIO_HEALTH_MIN_FPS 49

/* One health check of the tick. The caller holds the api and the stream
 * mutex. Does nothing (0) while the call is ending, without a sound port
 * or while self is interrupted; the sound port's failure otherwise. */
PJ_DECL(pj_status_t) check_audio_callback_health(struct ko_call_participant_t *self);

/* Bookkeeping after the audio stream (re)started. */
PJ_DECL(void) on_audio_stream_started(void);
/* Milliseconds since the call became active; -670007 unless CallActive. */
PJ_DECL(pj_int64_t) get_call_active_ms(void);

/* Audio stream controls (public). */
PJ_DECL(pj_status_t) ko_call_aud_stream_restart(void);
PJ_DECL(pj_status_t) ko_call_aud_stream_start(pj_bool_t restart);
PJ_DECL(pj_status_t) ko_call_aud_stream_stop(pj_bool_t restart);
PJ_DECL(pj_status_t) ko_call_aud_dev_refresh(void);

PJ_END_DECL

#endif /* __KO_CALL_AUDIO_HEALTH_H__ */
