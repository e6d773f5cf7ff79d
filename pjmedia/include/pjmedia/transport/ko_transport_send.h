/* What the call transport's send path offers outside the transport: the
 * per-packet header overhead its byte counters add, and the switch that
 * puts a vorn sequence number on every packet sent to the forwarding
 * server. */
#ifndef __KO_TRANSPORT_SEND_H__
#define __KO_TRANSPORT_SEND_H__

#include <pjmedia/transport/ko_transport.h>

PJ_BEGIN_DECL

/* *out: 28 bytes of IP and UDP header for an IPv4 relay family, 48 for
 * IPv6, else 0. 70004 for a transport of another kind or a NULL out. */
PJ_DECL(pj_status_t) ko_transport_get_ip_udp_overhead(pjmedia_transport *tp, unsigned *out);

/* With on set, vorn sequence number scheme 0 numbers every packet, not
 * audio only. 70004 for a transport of another kind. */
PJ_DECL(pj_status_t) ko_transport_p2p_set_vorn_seq_all(pjmedia_transport *tp, pj_bool_t on);

PJ_END_DECL

#endif /* __KO_TRANSPORT_SEND_H__ */
