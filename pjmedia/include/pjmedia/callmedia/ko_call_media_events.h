/* What the call does with its audio streams' and fast ramp's events:
 * RTCP seen on a stream goes to the transport's thread for the rate
 * control, requests a peer's decoding stream received go to self's
 * encoding stream, which serves them, and the fast ramp's progress goes
 * to the transport's thread too. */
#ifndef __KO_CALL_MEDIA_EVENTS_H__
#define __KO_CALL_MEDIA_EVENTS_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>

PJ_BEGIN_DECL

struct pjmedia_event;

/* Data of an "RTCP" event of a stream: whether the stream is a video one,
 * then the RTCP packet kinds seen (pjmedia_rtcp_pkt_mask bits). */
typedef struct ko_call_rtcp_event_data_t
{
    pj_uint32_t video;
    pj_uint32_t mask;
} ko_call_rtcp_event_data_t;

/* The handler subscribed to every audio stream (user data: the call
 * context), on the publisher's thread; takes the stream mutex. "RTCP"
 * becomes transport event 12 (video) or 5 with the mask and SSRC 0;
 * "SPSC" is dropped; "PSLQ", "PSSU" and "PIBW" are logged (their users
 * come later); anything else, "TPFB" and the peers' NACK and report
 * requests included, goes to self's stream. Nothing while the call ends.
 * 70004 for NULL. */
PJ_DECL(pj_status_t) audio_stream_event_cb(struct pjmedia_event *event, void *user_data);

/* Self's audio stream handles event: its status, 70006 without a self
 * stream, 70004 for NULL. The caller holds the stream mutex. */
PJ_DECL(pj_status_t) route_event_to_self_audio_stream(ko_call_ctx_t *ctx,
                                                      const struct pjmedia_event *event);

/* The fast ramp controller's handler (user data: the call context):
 * "FRMP" becomes transport event 16 without data, "FRST" event 17 with
 * the event's first 4 bytes. 70004 for NULL. */
PJ_DECL(pj_status_t) fast_ramp_event_cb(struct pjmedia_event *event, void *user_data);

PJ_END_DECL

#endif /* __KO_CALL_MEDIA_EVENTS_H__ */
