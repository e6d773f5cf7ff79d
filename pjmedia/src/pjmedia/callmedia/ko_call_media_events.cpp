/* The audio streams' and the fast ramp's events, routed to where the
 * call acts on them. */
#include <pjmedia/callmedia/ko_call_media_events.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/event.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstring>

#define EVENTS_LOG(level, ...)                                                            \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_media";

/* The transport's thread runs the call's side of these: it takes the API
 * mutex, which this thread may not take under the stream mutex. */
void queue_transport_event(ko_call_ctx_t *ctx, int code, const void *data, unsigned len)
{
    if (!ctx->transport_p2p)
        return;
    const pj_status_t st = ko_transport_p2p_queue_event(ctx->transport_p2p, code, data, len);
    if (st != PJ_SUCCESS)
        EVENTS_LOG(2, "cannot post transport event %d: %d", code, st);
}

void on_rtcp(ko_call_ctx_t *ctx, const pjmedia_event *event)
{
    ko_call_rtcp_event_data_t d;
    std::memcpy(&d, event->data.buf, sizeof(d));
    /* The mask, then the SSRC word, which the stream's event has not. */
    const ko_tp_event_rtcp_t tp = {d.mask, 0};
    queue_transport_event(ctx, d.video ? KO_TP_EVENT_VIDEO_RTCP : KO_TP_EVENT_AUDIO_RTCP, &tp,
                          sizeof(tp));
}

} // namespace

PJ_DEF(pj_status_t) route_event_to_self_audio_stream(ko_call_ctx_t *ctx,
                                                     const pjmedia_event *event)
{
    if (!ctx || !event)
        return PJ_EINVAL;
    pjmedia_stream *self = get_self_audio_stream(ctx);
    if (!self)
        return PJ_ENOTFOUND;
    return pjmedia_stream_handle_event(self, event);
}

PJ_DEF(pj_status_t) audio_stream_event_cb(pjmedia_event *event, void *user_data)
{
    ko_call_ctx_t *ctx = static_cast<ko_call_ctx_t *>(user_data);
    if (!event || !ctx)
        return PJ_EINVAL;
    if (ctx->call_ending)
        return PJ_SUCCESS;
    /* The streams found under the mutex are the live ones: an event of a
     * stream destroyed meanwhile reaches only what is still there. */
    ko_mutex_t *m = ko_call_stream_mutex();
    (void)ko_mutex_lock(m);
    pj_status_t st = PJ_SUCCESS;
    switch (event->type) {
    case PJMEDIA_EVENT_SPSC:
        break;
    case PJMEDIA_EVENT_RTCP:
        on_rtcp(ctx, event);
        break;
    case PJMEDIA_EVENT_PSLQ:
    case PJMEDIA_EVENT_PEER_STREAM_SUBSCRIPTION:
    case PJMEDIA_EVENT_PEER_INITIAL_BANDWIDTH:
        /* Video quality, subscriptions and the one-side estimator act on
         * these; none runs in an audio call yet. */
        EVENTS_LOG(4, "audio_stream_event_cb: %.4s from %s not handled",
                   reinterpret_cast<const char *>(&event->type), event->name);
        break;
    default:
        st = route_event_to_self_audio_stream(ctx, event);
        break;
    }
    (void)ko_mutex_unlock(m);
    return st;
}

PJ_DEF(pj_status_t) fast_ramp_event_cb(pjmedia_event *event, void *user_data)
{
    ko_call_ctx_t *ctx = static_cast<ko_call_ctx_t *>(user_data);
    if (!event || !ctx)
        return PJ_EINVAL;
    if (event->type == PJMEDIA_EVENT_FRMP)
        queue_transport_event(ctx, KO_TP_EVENT_VIDEO_RATE_UPDATE, nullptr, 0);
    else if (event->type == PJMEDIA_EVENT_FRST)
        queue_transport_event(ctx, KO_TP_EVENT_SENDER_BITRATE_CAP, event->data.buf, 4);
    return PJ_SUCCESS;
}
