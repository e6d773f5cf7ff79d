/* The senders of the messages a running call exchanges with its peers:
 * transport candidates and network medium, relay latencies and the elected
 * relay, flow-control requests, new end-to-end keys, video states, mute,
 * interruption, low battery, lobby state and participant states.
 *
 * Each fills a zeroed record of its kind on the stack and hands it to the
 * send guard (ko_call_send.h), which addresses the call's peer, or the
 * call JID of a call created on the server, unless a destination is named.
 * Send failures are returned.
 *
 * Callers hold the stream mutex; the rekey sender refuses with PJ_EBUG
 * (logged) without it. The lobby state is written under the call-info
 * mutex. */
#ifndef __KO_CALL_INCALL_SEND_H__
#define __KO_CALL_INCALL_SEND_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/transport/ko_transport_p2p.h>

PJ_BEGIN_DECL

/* Flow-control requests go out at most once in this many ms, unless a
 * connected peer has not received the last request. */
#define KO_CALL_FLOW_CONTROL_INTERVAL_MS 20000
/* Retries of one participant's rekey message. */
#define KO_CALL_REKEY_MAX_RETRY 5

/* Transport with this side's local candidates (none while peer-to-peer is
 * off) and network medium to the call's peer. 0 and nothing sent in a
 * group call. A failed send posts event 28. */
PJ_DECL(pj_status_t) send_local_transport_candidates(ko_call_ctx_t *ctx);

/* Transport with one reflexive candidate, to dest (a JID text) or, when
 * dest is NULL, to the call's peer. 0 and nothing sent when peer-to-peer
 * is off and the network-medium broadcast is not enabled. With the
 * broadcast enabled in a group call only the medium goes. Otherwise 70004
 * without a candidate or in a group call. A failed send posts event 28. */
PJ_DECL(pj_status_t) send_transport_update(ko_call_ctx_t *ctx, const ko_transport_cand_t *cand,
                                           const char *dest);

/* RelayLatency with one measured relay (ul_bw: its transmit bitrate,
 * dl_bw: its receive bitrate). Before the callee device is known in a
 * one-to-one call it names every device of the peer. 70004 for NULL
 * arguments; a failed send posts event 36. */
PJ_DECL(pj_status_t) send_relay_latency_msg(ko_call_ctx_t *ctx, pj_int32_t transaction_id,
                                            const ko_transport_relay_latency_t *relay);

/* RelayElection with the elected relay in the call's address family.
 * 70004 for NULL arguments; a failed send posts event 37. */
PJ_DECL(pj_status_t) send_relay_election_msg(ko_call_ctx_t *ctx,
                                             const ko_transport_relay_election_t *relay);

/* FlowControl with self's current request. 70012 unless fc_proto is 2, or
 * 1 in a group call; 70008 without self; 70020 without slots or when no
 * connected peer is behind the request; 70010 within the interval of the
 * last send unless a connected peer missed the last request. */
PJ_DECL(pj_status_t) send_flow_control_msg(ko_call_ctx_t *ctx);

/* Draws a new key, applies it to the call and its participants and sends
 * a ReKey to every participant that needs one. The key source's or the
 * key update's failure is returned; a participant's failed send is only
 * logged. */
PJ_DECL(pj_status_t) make_and_send_rekey_msg(ko_call_ctx_t *ctx);

/* ReKey with the call's key to one connected peer. 70020 and nothing sent
 * for self, a peer not connected, a retry above 5 or while no rekey is
 * needed; 70004 for NULL arguments. */
PJ_DECL(pj_status_t) make_and_send_rekey_for_participant(ko_call_ctx_t *ctx,
                                                         ko_call_participant_t *p, int retry);

/* VideoState to the call's peer, for kVideoStateEnabled, kVideoStatePaused
 * and kVideoStateStopped only; 70008 for any other state or without a
 * context. */
PJ_DECL(pj_status_t) make_and_send_video_state_msg(ko_call_ctx_t *ctx, int state,
                                                   int orientation, int device_orientation);

/* VideoState of a switch between audio and video, to target (a JID text):
 * states Disabled, UpgradeRequest, UpgradeAccept, UpgradeReject, the
 * rejects and cancels by timeout, UpgradeCancel and Error. An upgrade
 * request or a downgrade asks the peer for the parameter set of the new
 * media type when the call has none active. 70008 for another state,
 * without a context, target, self or the target's participant; the
 * target's parse failure. */
PJ_DECL(pj_status_t) make_and_send_audio_video_switch_msg(ko_call_ctx_t *ctx, int state,
                                                          int orientation,
                                                          int device_orientation,
                                                          const char *target);

/* Mute (state 1 muted), Interruption (state 1 begins; type 0 none) and
 * Notify (low battery) to the call's peer. 70004 without a context. */
PJ_DECL(pj_status_t) make_and_send_mute_msg(ko_call_ctx_t *ctx, int state);
PJ_DECL(pj_status_t) make_and_send_interruption_msg(ko_call_ctx_t *ctx, int state, int type);
PJ_DECL(pj_status_t) make_and_send_low_battery_notify(ko_call_ctx_t *ctx);

/* 1 when the call is active, the low battery was not notified yet, the
 * threshold parameter is above 0 and the battery level is known (0 or
 * more) and at most the threshold; else 0. */
PJ_DECL(pj_bool_t) should_notify_low_battery(const ko_call_ctx_t *ctx);

/* Lobby with in_lobby := value; on success the call's lobby_state takes
 * the value. 70008 without a context. */
PJ_DECL(pj_status_t) make_and_send_lobby_msg(ko_call_ctx_t *ctx, pj_uint32_t value);

/* PeerState of participant_jid, stamped with the wall clock in ms, to the
 * call JID. 70004 without a context or JID. */
PJ_DECL(pj_status_t) make_and_send_peer_state_msg(ko_call_ctx_t *ctx,
                                                  struct ko_call_jid_t *participant_jid,
                                                  int state);
/* The same about participant p, named by its user JID (its detail
 * record's JID is the participant JID). 70004 without p or its JID. */
PJ_DECL(pj_status_t) make_and_send_participant_peer_state(ko_call_ctx_t *ctx,
                                                          const ko_call_participant_t *p,
                                                          int state);

PJ_END_DECL

#endif /* __KO_CALL_INCALL_SEND_H__ */
