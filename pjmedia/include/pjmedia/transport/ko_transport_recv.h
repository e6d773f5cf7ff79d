/* What the call transport's receive path offers the streams: the receive
 * time of a datagram, and the media pipeline becoming ready (video that
 * arrives before it waits for it, up to the configured time). */
#ifndef __KO_TRANSPORT_RECV_H__
#define __KO_TRANSPORT_RECV_H__

#include <pj/types.h>

#include <pjmedia/transport/ko_transport.h>

PJ_BEGIN_DECL

/* The wall clock when called, which is when the stream has the datagram;
 * the datagram itself is not read. */
PJ_DECL(pj_int64_t) ko_transport_get_rx_timestamp_us(const void *datagram);
PJ_DECL(pj_int64_t) ko_transport_get_rx_timestamp_ms(const void *datagram);
/* The sockets keep no receive time of their own: always -1,000,000. */
PJ_DECL(pj_int64_t) ko_transport_get_sock_rx_timestamp_us(const void *datagram);

/* Marks the media pipeline ready and wakes a receive waiting for it.
 * PJ_EINVAL for a transport of another kind. */
PJ_DECL(pj_status_t) ko_transport_p2p_set_media_pipeline_ready(pjmedia_transport *tp);

/* Where the rollover counter of an SRTP stream, carried by a vorn message
 * around the stream's packet, goes before the packet itself: the SRTP
 * transport above installs it. Called on a receive thread under the
 * transport's receive mutex; it must not call back into this transport. */
typedef pj_status_t ko_transport_rx_roc_fn(void *user_data, pj_uint32_t ssrc, pj_uint32_t roc);

/* Installs fn with user_data; fn NULL removes the hook installed with
 * user_data (another one stays). Once it returns no receive thread is in
 * a removed hook. PJ_EINVAL for a transport of another kind. */
PJ_DECL(pj_status_t) ko_transport_p2p_set_rx_roc_hook(pjmedia_transport *tp,
                                                      ko_transport_rx_roc_fn *fn,
                                                      void *user_data);

PJ_END_DECL

#endif /* __KO_TRANSPORT_RECV_H__ */
