/* The relay/peer-to-peer transport as far as the call engine uses it: the
 * receive-side estimators it resets on path changes, and the network medium
 * each peer last reported. This form keeps what it is given; the paths
 * themselves come with the transport's media code. */
#ifndef __KO_TRANSPORT_P2P_H__
#define __KO_TRANSPORT_P2P_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/transport/ko_transport.h>

PJ_BEGIN_DECL

#define KO_TRANSPORT_P2P_MAX_STREAM_BWES 5
#define KO_TRANSPORT_P2P_MAX_PEERS 6
#define KO_TRANSPORT_P2P_JID_TEXT 80

/* 70004 for NULL arguments, 70007 out of memory. */
PJ_DECL(pj_status_t) ko_transport_p2p_create(pj_pool_t *pool, pjmedia_transport **out);
PJ_DECL(pj_status_t) ko_transport_p2p_destroy(pjmedia_transport *tp);

/* Keeps the first min(count, 5) estimators and clears the other slots.
 * A NULL transport, or NULL estimators with a non-zero count, is ignored
 * (70004). */
PJ_DECL(pj_status_t) ko_transport_p2p_set_stream_bwes(pjmedia_transport *tp, void *const *bwes,
                                                      unsigned count);
/* Copies up to *count kept estimators into out; *count takes the number. */
PJ_DECL(pj_status_t) ko_transport_p2p_get_stream_bwes(pjmedia_transport *tp, void **out,
                                                      unsigned *count);

/* Records the medium a peer reported, in its entry (made on first report,
 * in report order). 70010 when all six entries are taken. */
PJ_DECL(pj_status_t) ko_transport_p2p_on_peer_network_medium(pjmedia_transport *tp,
                                                             const char *peer_jid,
                                                             int net_medium, int from_peer);
/* The medium of peer entry i; 0 for an entry not reported yet. */
PJ_DECL(pj_status_t) ko_transport_p2p_get_peer_network_medium(pjmedia_transport *tp,
                                                              unsigned i, int *net_medium);

PJ_END_DECL

#endif /* __KO_TRANSPORT_P2P_H__ */
