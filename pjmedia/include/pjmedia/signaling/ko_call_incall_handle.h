/* The small messages of a running call: the server's group updates
 * (GroupInfo) and its answer to a lobby join (LobbyAck), and the peers'
 * rekeys, flow-control requests, video state changes and their
 * acknowledgement, mute and interruption reports and battery notices.
 *
 * Each handler checks one incoming record and applies it; the dispatch
 * calls them under the stream mutex once the record passed its checks and
 * routing, and returns their status. Group updates and lobby answers are
 * ordered by the group's transaction id, rekeys and flow-control requests
 * by their own. Key bytes never reach the log. */
#ifndef __KO_CALL_INCALL_HANDLE_H__
#define __KO_CALL_INCALL_HANDLE_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

PJ_BEGIN_DECL

/* More connected participants than this end the call. */
#define KO_CALL_INCALL_MAX_CONNECTED 4
/* The Terminate reason of a group grown past the limit. */
#define KO_CALL_INCALL_GROUP_SIZE_EXCEED "group_size_exceed"
/* Notify battery_state of a peer low on battery. */
#define KO_CALL_INCALL_BATTERY_LOW 1

/* Data of event 94: 68 bytes, zeroed. */
typedef struct ko_call_lobby_nack_event_t
{
    char call_id[KO_CALL_MSG_CALL_ID_SIZE];
    pj_uint32_t error;
} ko_call_lobby_nack_event_t;

/* 70020 for a one-to-one call still ringing here and for an obsolete
 * update; a list without participants ends the call (event 10, 0); a
 * newer one with more than four connected participants sends Terminate
 * "group_size_exceed", ends the call and gives 70004. Else the status of
 * the participant update, then of start_media_after_group_update. 70004
 * for NULL arguments. */
PJ_DECL(pj_status_t) handle_group_info(ko_call_ctx_t *ctx, const ko_call_group_info_msg_t *msg);

/* Starts the media a group update made possible (a first participant
 * connected while calling, or the accepted call), posts event 70 unless
 * the call is ending, in state None or active elsewhere. 70004 without
 * context. */
PJ_DECL(pj_status_t) start_media_after_group_update(ko_call_ctx_t *ctx);

/* An error code: event 94 and the call is no longer joinable (0, in any
 * state). Else applied only while rejoining and when newer (70020
 * otherwise, also when the participant update fails); event 70. */
PJ_DECL(pj_status_t) handle_lobby_ack(ko_call_ctx_t *ctx, const ko_call_lobby_ack_t *msg);

/* A newer rekey of a connected participant of a server-made group call,
 * once the call was accepted, replaces the call's key material: the
 * status of the key update. 70020 for an old, misplaced or unconnected
 * one, 70008 for an unknown participant, 70004 for a key longer than the
 * key field (nothing changed). */
PJ_DECL(pj_status_t) handle_e2e_rekey_msg(ko_call_ctx_t *ctx, const ko_call_rekey_t *msg);

/* Stores a participant's newer flow-control request, out-of-range values
 * as 0. 70006 for an unknown participant, 70020 for an old request. */
PJ_DECL(pj_status_t) handle_flow_control_msg(ko_call_ctx_t *ctx,
                                             const ko_call_flow_control_t *msg);

/* 70006 for an unknown participant, 70008 for an unknown state; the
 * known states need the call media's peer video states, which are not
 * built: 70012. */
PJ_DECL(pj_status_t) handle_call_video_state_changed(ko_call_ctx_t *ctx,
                                                     const ko_call_video_state_t *msg);

/* Stores the one-to-one parameter set of the acknowledgement and applies
 * the parameters in use while neither side runs video. 70006 for an
 * unknown participant, 670026 in a group call. */
PJ_DECL(pj_status_t) handle_video_state_ack(ko_call_ctx_t *ctx,
                                            const ko_call_video_state_ack_t *msg);

/* Kind 12: the participant's mute state and event 73; 0. */
PJ_DECL(pj_status_t) handle_peer_mute(ko_call_ctx_t *ctx, const ko_call_mute_t *msg);

/* Kind 11: the participant's interruption state; 0. */
PJ_DECL(pj_status_t) handle_peer_interruption(ko_call_ctx_t *ctx,
                                              const ko_call_interruption_t *msg);

/* Kind 16: event 69 with the peer's user JID text for a low battery; 0. */
PJ_DECL(pj_status_t) handle_peer_notify(ko_call_ctx_t *ctx, const ko_call_notify_t *msg);

PJ_END_DECL

#endif /* __KO_CALL_INCALL_HANDLE_H__ */
