/* The callee's answer on the caller side (Preaccept, then Accept, with the
 * choice of the answering device among several), the server's
 * confirmation of an accept on the callee side (AcceptReceipt, AcceptAck),
 * and the shared steps that apply a peer's audio rates, capabilities,
 * parameter set and video parameters. start_transport_media_and_stream()
 * starts the transport media and the streams once relays are known.
 *
 * Every handler runs under the stream mutex held by the dispatch; the
 * call-info mutex is taken only for the stamps. */
#ifndef __KO_CALL_ACCEPT_HANDLE_H__
#define __KO_CALL_ACCEPT_HANDLE_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

PJ_BEGIN_DECL

/* Why a callee device was determined. */
#define KO_CALL_DETERMINE_BY_ACCEPT 3
#define KO_CALL_DETERMINE_BY_REJECT 4
#define KO_CALL_DETERMINE_BY_TERMINATE 5

/* Data of event 79 for an accept the server refused. */
typedef struct ko_call_accept_ack_failed_event_t
{
    pj_int32_t error;
    /* Plain user form for a primary device, else the full device text. */
    char device_jid[KO_CALL_JID_TEXT_SIZE];
} ko_call_accept_ack_failed_event_t;

/* The saved accept is replayed with the length of an accept record. */
#define KO_CALL_SAVED_ACCEPT_LEN sizeof(ko_call_accept_t)

/* The caller's branch for an Accept that passed the dispatch checks: fixes
 * the answering device, keeps an accept that overtook the preaccept (only
 * the first) and otherwise handles it. 0, or the status of handle_accept()
 * (event 25 posted). len is the record's length. */
PJ_DECL(pj_status_t) handle_incoming_accept(ko_call_ctx_t *ctx, const ko_call_accept_t *msg,
                                            pj_size_t len);

/* Caller side. 0 in a group call and outside Calling/PreacceptReceived;
 * a failure posts event 24. Replays a saved accept after the first
 * preaccept and returns the replay's status. */
PJ_DECL(pj_status_t) handle_preaccept(ko_call_ctx_t *ctx, const ko_call_preaccept_t *msg);

/* The first preaccept: the answering device becomes the participant's
 * active device, its parameters are applied, the ringback tone starts and
 * the state moves to PreacceptReceived. 70004 outside Calling. */
PJ_DECL(pj_status_t) on_first_preaccept(ko_call_ctx_t *ctx, ko_call_participant_t *peer,
                                        const ko_call_video_info_t *video,
                                        const ko_call_device_t *device);

/* Applies an Accept; the status of the transport media and stream start.
 * 70008 when the sender is no participant. */
PJ_DECL(pj_status_t) handle_accept(ko_call_ctx_t *ctx, const ko_call_accept_t *msg);

/* Callee side: stamps the receipt and, in non-multi-device mode once the
 * accept started, starts the transport media and streams. */
PJ_DECL(pj_status_t) handle_accept_receipt(ko_call_ctx_t *ctx);

/* Callee side: 0 (also for a refusal, which posts event 79), 70004 for an
 * acknowledgement without relays or of the other media type, 70008
 * without peer, 70020 on the caller side, or a step's status. */
PJ_DECL(pj_status_t) handle_accept_ack(ko_call_ctx_t *ctx, const ko_call_accept_ack_t *msg);

/* kind: KO_CALL_DETERMINE_BY_*. The first device fixes the call's device
 * and the peer's other devices get a Terminate. 70020 for a NULL device,
 * a group call, the callee side or when a device was already fixed. */
PJ_DECL(pj_status_t) caller_determine_callee_device_jid(ko_call_ctx_t *ctx,
                                                        const ko_call_jid *device, int kind);

/* Narrows the negotiated audio rates; 70004 when none is left. */
PJ_DECL(pj_status_t) handle_peer_audio_caps(ko_call_ctx_t *ctx, pj_uint32_t rates);

/* The device's capability set from the blob, when it carries a version.
 * 70004 for NULL. */
PJ_DECL(pj_status_t) update_device_capability_from_blob(ko_call_device_t *device,
                                                        const ko_call_capability_blob_t *blob);

/* update_device_capability_from_blob() for a device of p. The active
 * device shares its set with its list entry; the entry is updated and the
 * active copy follows, so neither holds a set the other destroyed. */
PJ_DECL(pj_status_t) update_participant_device_capability(ko_call_participant_t *p,
                                                         ko_call_device_t *device,
                                                         const ko_call_capability_blob_t *blob);

/* The device keeps the peer's video information; with take_screen_size
 * the peer's screen size too. 70004 for NULL. */
PJ_DECL(pj_status_t) handle_peer_video_params(ko_call_ctx_t *ctx, ko_call_device_t *device,
                                              const ko_call_video_info_t *video,
                                              pj_bool_t take_screen_size);

/* The selected raw set becomes the live one and the transport follows. */
PJ_DECL(pj_status_t) handle_peer_voip_settings(ko_call_ctx_t *ctx);

/* The call's codec scheme, mask and peer support flags from the device's
 * copy of the peer video information. 70004 for NULL. */
PJ_DECL(pj_status_t) apply_peer_video_params(ko_call_ctx_t *ctx,
                                             const ko_call_video_info_t *video);

/* The transport forgets its elected relay. */
PJ_DECL(pj_status_t) reset_elected_relay(ko_call_ctx_t *ctx);

/* Nothing (0) without relays; else the transport media, then the streams
 * once the relay connection is ready. Event 31 when the media start
 * fails. */
PJ_DECL(pj_status_t) start_transport_media_and_stream(ko_call_ctx_t *ctx);

/* First incoming media before the accept: the peer device that owns ssrc
 * becomes the callee device (kind KO_CALL_DETERMINE_BY_ACCEPT) and its
 * video information is applied. Takes the stream mutex. 70006 when no
 * device owns ssrc; else the determination's status (70020 when already
 * determined). */
PJ_DECL(pj_status_t) caller_determine_accepted_callee_id_by_ssrc(ko_call_ctx_t *ctx,
                                                                 pj_uint32_t ssrc);

PJ_END_DECL

#endif /* __KO_CALL_ACCEPT_HANDLE_H__ */
