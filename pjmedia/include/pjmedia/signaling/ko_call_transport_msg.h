/* Transport and relay messages, and the relay information of a call.
 *
 * The call's relay/peer-to-peer transport learns from signaling what the
 * messages carry: remote candidates and the peer's network medium
 * (Transport), the relay latencies a peer measured (RelayLatency), the
 * relay the callee elected (RelayElection) and the server's relay
 * information (offer, accept and their acknowledgements, group updates).
 * The handlers run under the stream mutex held by the dispatch. */
#ifndef __KO_CALL_TRANSPORT_MSG_H__
#define __KO_CALL_TRANSPORT_MSG_H__

#include <pj/sock.h>
#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/signaling/ko_call_msg.h>

PJ_BEGIN_DECL

/* Creates the call's transport into ctx->transport_p2p under the call-info
 * mutex. A failure leaves none, posts event 29 and is returned. */
PJ_DECL(pj_status_t) create_p2p_transport(ko_call_ctx_t *ctx);

/* Up to 20 transport candidates (per candidate its IPv4, then its IPv6
 * address) to the transport; 0 when there are none. */
PJ_DECL(pj_status_t) add_remote_candidates(ko_call_ctx_t *ctx,
                                           const ko_call_candidate_list_t *list);

/* Kinds 6, 9 and 10. 670002 when the call has no transport. */
PJ_DECL(pj_status_t) handle_transport_msg(ko_call_ctx_t *ctx, const ko_call_transport_t *msg);
PJ_DECL(pj_status_t) handle_relay_latency_msg(ko_call_ctx_t *ctx,
                                              const ko_call_relay_latency_t *msg);
PJ_DECL(pj_status_t) handle_relay_election_msg(ko_call_ctx_t *ctx,
                                               const ko_call_relay_election_t *msg);

/* Relay information from a message of kind source (kMessageTypeOffer,
 * Accept, OfferAck, GroupInfo or AcceptAck): stored, handed to the
 * transport, host candidates gathered. 70020 for an empty relay list or an
 * old transaction id, 70004 for bad tokens or no relays stored. */
PJ_DECL(pj_status_t) handle_relay_info(ko_call_ctx_t *ctx, const ko_call_relay_info_t *relay,
                                       int source);
/* Stores relay information in the call (ctx->relay_info, from the call
 * pool, and ctx->relay_transaction_id). */
PJ_DECL(pj_status_t) copy_relay_info(ko_call_ctx_t *ctx, const ko_call_relay_info_t *relay);
/* The stored relay information and the peer devices to the transport; its
 * status. Takes the stream mutex (recursive) to read the group record. */
PJ_DECL(pj_status_t) update_transport_relay_info(ko_call_ctx_t *ctx);
/* The live transport parameters to the transport; 0. */
PJ_DECL(pj_status_t) apply_transport_options(ko_call_ctx_t *ctx);
PJ_DECL(pj_bool_t) is_p2p_disabled(ko_call_ctx_t *ctx);
/* At most 20 local candidates of the call's address family into out; the
 * transport's status. */
PJ_DECL(pj_status_t) fill_local_candidates(ko_call_ctx_t *ctx, ko_call_candidate_list_t *out);
/* af pj_AF_INET() fills ipv4, any other ipv6; port from sockaddr_port. */
PJ_DECL(void) sockaddr_to_msg_addr(int af, ko_call_endpoint_addr_t *out,
                                   const pj_sockaddr *addr);
/* The port in network order for IPv4 and IPv6, else 0. */
PJ_DECL(pj_uint16_t) sockaddr_port(const pj_sockaddr *addr);
/* To the other IP family when the host has an address of it: 0; else
 * 70006 and nothing changes. */
PJ_DECL(pj_status_t) switch_ip_version(ko_call_ctx_t *ctx, pj_bool_t notify);
/* The transport's host candidates; a failure posts event 34. */
PJ_DECL(pj_status_t) gather_host_candidates(ko_call_ctx_t *ctx);
/* ko_zero_rate_sig when it is 1 or 2, else 0. */
PJ_DECL(int) zero_rate_sig_mode(ko_call_ctx_t *ctx);

PJ_END_DECL

#endif /* __KO_CALL_TRANSPORT_MSG_H__ */
