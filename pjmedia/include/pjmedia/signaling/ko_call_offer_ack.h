/* The server's acknowledgement of the call offer (OfferAck), on both
 * sides, and the refusals (NACK) it may carry.
 *
 * The acknowledgement completes the caller's set-up: relays and tokens,
 * the parameter sets the server chose, the callee's devices with their
 * relay participant ids, the group of a group call and the field
 * statistics upload options. It is also the point at which the caller's
 * buffered early messages are replayed.
 *
 * Everything here runs under the stream mutex of the dispatch; the
 * call-info mutex is taken inside for the short context updates. */
#ifndef __KO_CALL_OFFER_ACK_H__
#define __KO_CALL_OFFER_ACK_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

PJ_BEGIN_DECL

/* Participant source kinds handed to the participant update. */
#define KO_CALL_OFFER_ACK_SOURCE kMessageTypeOfferAck
#define KO_CALL_OFFER_NACK_SOURCE kMessageTypeOfferNack

/* Relay information source of the acknowledgement. */
#define KO_CALL_OFFER_ACK_RELAY_SOURCE 7

/* Values of the ringback_mode parameter. */
#define KO_CALL_RINGBACK_MODE_RINGBACK 1
#define KO_CALL_RINGBACK_MODE_OFFER_SENT 2

/* Entries of the sync-devices event. */
#define KO_CALL_SYNC_DEVICES_MAX 4

/* One entry of event 90: 91 bytes, packed. */
typedef struct ko_call_sync_device_entry_t
{
    char phash[KO_CALL_MSG_PHASH_SIZE];
    char user_jid[KO_CALL_MSG_JID_SIZE];
} ko_call_sync_device_entry_t;

/* Data of event 90 ("Sync devices"): 368 bytes. */
typedef struct ko_call_sync_devices_event_t
{
    ko_call_sync_device_entry_t users[KO_CALL_SYNC_DEVICES_MAX];
    pj_int32_t count;                   /* 0 to 4 */
} ko_call_sync_devices_event_t;

/* Data of event 4 ("Call offer nack received"): the error count and the
 * errors, each jid terminated and the first one naming the record's
 * sender when the server left it empty. */
typedef struct ko_call_offer_nack_event_t
{
    pj_uint32_t error_count;            /* 1 to 4 */
    ko_call_ack_error_t errors[KO_CALL_MSG_MAX_ACK_ERRORS];
} ko_call_offer_nack_event_t;

/* Handles an OfferAck record (the caller's own offer, or an invitation a
 * callee sent into a group call). 0; 70020 when it is ignored (callee
 * without invitations of its own, a duplicate, or a NACK outside 1 to 4
 * errors); 70004 for NULL; 70008 without a peer; else the failing step's
 * status. A NACK is handled every time, even after the first
 * acknowledgement. */
PJ_DECL(pj_status_t) handle_offer_ack(ko_call_ctx_t *ctx, const ko_call_offer_ack_t *msg);

/* The NACK part of an acknowledgement: reports the errors (event 4),
 * records the error code of a refused one-to-one offer (nothing more is
 * sent for the call then) and withdraws the refused invitations of a group
 * call. 70020 when the error count is not 1 to 4; 70004 for NULL or when
 * a device JID cannot be made; else the participant update's status. */
PJ_DECL(pj_status_t) handle_offer_nack(ko_call_ctx_t *ctx, const ko_call_offer_ack_t *msg);

/* Posts event 90 with the participants of the acknowledgement that carry
 * a phash (the group's, else the one-to-one callee); nothing when none
 * does. At most four are reported, the first four in list order. */
PJ_DECL(void) handle_offer_ack_sync_devices(ko_call_ctx_t *ctx, const ko_call_offer_ack_t *msg);

/* 1 when the errors name the self device or any connected participant. */
PJ_DECL(pj_bool_t) offer_nack_names_self_or_connected(ko_call_ctx_t *ctx,
                                                      const ko_call_ack_error_t *errors,
                                                      unsigned count);

/* 1 when one of the first count errors (at most four) has jid_text as its
 * jid, compared up to 80 characters. 0 for NULL. */
PJ_DECL(pj_bool_t) ack_errors_contain_jid(const ko_call_ack_error_t *errors, unsigned count,
                                          const char *jid_text);

/* The relay participant id that user_info gives the device; -1 when the
 * device is not listed or its id was not given. */
PJ_DECL(int) find_device_pid_in_user_info(const ko_call_participant_info_t *user_info,
                                          const ko_call_jid *device);

PJ_END_DECL

#endif /* __KO_CALL_OFFER_ACK_H__ */
