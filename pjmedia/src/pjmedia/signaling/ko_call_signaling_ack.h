/* The server's acknowledgements of our offer, accept, video state and
 * lobby messages, converted into OfferAck, AcceptAck, VideoStateAck and
 * LobbyAck records. */
#ifndef __KO_CALL_SIGNALING_ACK_H__
#define __KO_CALL_SIGNALING_ACK_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_signaling_xml_in.h>

PJ_BEGIN_DECL

/* Converts ack as the record of kind, allocated zeroed from pool.
 * PJ_EBUG when pool, ack, its element or an out pointer is missing;
 * PJ_EIGNORED when the acknowledgement carries nothing for the call;
 * PJ_EINVAL for bad content; PJ_ENOMEM when the record cannot be had;
 * else 0 with the record and its length. */
PJ_DECL(pj_status_t) convert_xmpp_ack_to_msg(pj_pool_t *pool, const ko_call_incoming_ack_t *ack,
                                             int kind, ko_call_msg **out, pj_size_t *out_len);

PJ_END_DECL

#endif /* __KO_CALL_SIGNALING_ACK_H__ */
