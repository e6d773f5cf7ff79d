/* The missed-call event (application event 80, "Call missed by the
 * user"): posted for an offer the user never saw ring, because the caller
 * had already given up or the offer was rejected for another call. */
#ifndef __KO_CALL_MISSED_EVENT_H__
#define __KO_CALL_MISSED_EVENT_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

PJ_BEGIN_DECL

#define KO_CALL_MISSED_TEST_BUCKET_SIZE 32

/* The data of event 80, zeroed before it is filled. Valid only while the
 * event is delivered: the JIDs belong to the offer and to a pool released
 * after posting. */
typedef struct missed_call_event
{
    char call_id[KO_CALL_MSG_CALL_ID_SIZE];
    char caller_jid_text[KO_CALL_MSG_JID_SIZE];    /* full text of the caller's user JID */
    struct ko_call_jid_t *caller_jid;               /* the offer's peer_user_jid */
    pj_uint32_t peer_platform;
    char peer_app_version[KO_CALL_MSG_APP_VERSION_SIZE];
    pj_uint32_t upload_field_stats;
    pj_uint32_t has_video;                          /* the offer lists a video entry */
    pj_uint32_t wakeup_source;
    pj_uint32_t offer_elapsed_ms;
    ko_missed_call_participants_t participants;     /* the group of the offer */
    char test_bucket[KO_CALL_MISSED_TEST_BUCKET_SIZE];  /* abtest_bucket of its parameters */
} missed_call_event;

/* Fills and posts the event for offer; nothing without an offer, or when
 * its pool cannot be made or its group cannot be converted (logged). */
PJ_DECL(void) send_call_missed_event(ko_call_ctx_t *ctx, const ko_call_offer_t *offer);

PJ_END_DECL

#endif /* __KO_CALL_MISSED_EVENT_H__ */
