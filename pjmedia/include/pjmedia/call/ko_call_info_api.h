/* The application's reads of the call: the call information record, the
 * call id, the active duration, the two durations field statistics use,
 * and the audio stream time video synchronisation asks for.
 *
 * The record fill takes the stream and then the call-info mutex, like
 * every state change that fills the same record; the id and duration
 * reads take only the call-info mutex. Durations that fail come back as
 * negated status codes. */
#ifndef __KO_CALL_INFO_API_H__
#define __KO_CALL_INFO_API_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_info.h>

PJ_BEGIN_DECL

/* ko_call_fill_call_info with a call required. */
PJ_DECL(pj_status_t) ko_call_get_call_info(ko_call_info_t *info);

/* 70004 for NULL, 670010 before initialisation, 670005 when the thread
 * cannot be registered; 670007 when require_call is set and there is no
 * call (or the call has no self participant), with only call_state and
 * call_waiting_info filled. */
PJ_DECL(pj_status_t) ko_call_fill_call_info(ko_call_info_t *info, pj_bool_t require_call);

/* The call id into buf. 70004 for NULL; buf is emptied first; 670007
 * without a call; 70019 when the id and its terminator do not fit. */
PJ_DECL(pj_status_t) ko_call_get_call_id(char *buf, pj_size_t size);

/* ms of the active call (28 bits); -670005, -670010 or -670007 unless
 * CallActive. */
PJ_DECL(pj_int32_t) ko_call_get_active_duration(void);

/* ms since stats_active_stamp (0 when unset); negated status unless
 * CallActive. */
PJ_DECL(pj_int32_t) get_call_active_time_for_stats(void);

/* Set-up time without the time the user or the callee took to answer;
 * negated status unless CallActive. */
PJ_DECL(pj_int32_t) get_call_setup_duration(void);

/* ms of the audio stream of the participant with this JID text; 0 while
 * the call ends, for NULL, or when no participant has one. Takes the
 * stream mutex itself: it runs on a clock thread that holds no engine
 * mutex. */
PJ_DECL(pj_uint32_t) aud_stream_time(const char *jid_text);

PJ_END_DECL

#endif /* __KO_CALL_INFO_API_H__ */
