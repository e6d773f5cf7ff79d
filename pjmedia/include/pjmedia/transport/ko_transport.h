/* The common head of the engine's media transports and their table of
 * operations. Each transport record starts with the head, so a function
 * given a pjmedia_transport can refuse one of another kind instead of
 * misreading it. */
#ifndef __KO_TRANSPORT_H__
#define __KO_TRANSPORT_H__

#include <pj/pool.h>
#include <pj/sock.h>
#include <pj/types.h>

PJ_BEGIN_DECL

typedef enum ko_transport_type_t
{
    KO_TRANSPORT_TYPE_NONE = 0,
    KO_TRANSPORT_TYPE_P2P = 1,
    KO_TRANSPORT_TYPE_SRTP = 2,
    KO_TRANSPORT_TYPE_SPLITTER = 4
} ko_transport_type_t;

/* Send flags passed with every RTP packet down the chain. */
#define KO_TP_SEND_KEY_FRAME     0x0008u
#define KO_TP_SEND_NO_TRANSMIT   0x2000u    /* bookkeeping only */
#define KO_TP_SEND_DROPPABLE     0x4000u    /* droppable temporal layer: never resent */
#define KO_TP_SEND_NO_CACHE      0x8000u

typedef struct pjmedia_transport pjmedia_transport;
typedef struct ko_packet_cache ko_packet_cache;

/* What a transport hands up: an RTP packet, or an RTCP packet with the
 * is-video mark and the sender's SSRC. */
typedef void pjmedia_transport_rtp_cb(void *user_data, void *pkt, pj_ssize_t size);
typedef void pjmedia_transport_rtcp_cb(void *user_data, void *pkt, pj_ssize_t size, int is_video,
                                       pj_uint32_t ssrc);

/* 17 slots in this order; a transport forwards what it does not serve to
 * its member, and the two unnamed slots stay empty. */
typedef struct pjmedia_transport_op
{
    pj_status_t (*get_info)(pjmedia_transport *tp, void *info);
    pj_status_t (*attach)(pjmedia_transport *tp, void *user_data,
                          pjmedia_transport_rtp_cb *rtp_cb, pjmedia_transport_rtcp_cb *rtcp_cb,
                          void *tx_hook, int pt, pj_uint32_t peer_ssrc);
    pj_status_t (*detach)(pjmedia_transport *tp, void *user_data);
    pj_status_t (*send_rtp)(pjmedia_transport *tp, const void *pkt, pj_size_t size, void *token);
    pj_status_t (*send_rtp2)(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                             pj_uint32_t flags, void *token);
    pj_status_t (*send_rtp3)(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                             pj_uint32_t flags, void *token, int pt);
    pj_status_t (*send_rtcp)(pjmedia_transport *tp, const void *pkt, pj_size_t size);
    pj_status_t (*send_rtcp2)(pjmedia_transport *tp, const pj_sockaddr_t *addr,
                              unsigned addr_len, const void *pkt, pj_size_t size);
    void *unused8;
    void *unused9;
    pj_status_t (*media_start)(pjmedia_transport *tp, pj_pool_t *pool, const void *sdp_local,
                               const void *sdp_remote, unsigned media_index);
    pj_status_t (*media_stop)(pjmedia_transport *tp);
    pj_status_t (*destroy)(pjmedia_transport *tp);
    pj_status_t (*set_sender_bwe)(pjmedia_transport *tp, void *bwe);
    pj_status_t (*resend_rtp)(pjmedia_transport *tp, int cache_kind, pj_uint16_t seq,
                              unsigned age_ms, pj_size_t *sent);
    pj_status_t (*set_v2_demux)(pjmedia_transport *tp, void *demux);
    pj_status_t (*get_packet_cache)(pjmedia_transport *tp, ko_packet_cache **out);
} pjmedia_transport_op;

struct pjmedia_transport
{
    pj_int32_t type;            /* ko_transport_type_t */
    char name[32];
    pjmedia_transport_op *op;   /* NULL for the transports without a table yet */
    void *user_data;
};

PJ_END_DECL

#endif /* __KO_TRANSPORT_H__ */
