/* Relay and peer-to-peer messages in the shape of STUN: the 20-byte header,
 * the attribute writers, the attribute parser, HMAC-SHA1 integrity, the
 * magic check and the transaction-id rules.
 *
 * All fields on the wire are in network order. Writers append at a
 * ko_bytebuf cursor and check the room first: nothing is written when an
 * attribute does not fit (PJ_ETOOSMALL, or PJ_EEOF when the cursor is
 * exactly at its end). The parser checks every length against the bytes
 * really there before it reads or copies anything. */
#ifndef __KO_STUN_MSG_H__
#define __KO_STUN_MSG_H__

#include <pjmedia/ko_bytebuf.h>

#include <pj/sock.h>
#include <pj/types.h>

PJ_BEGIN_DECL

#define STUN_MAGIC_COOKIE       0x2112A442u
#define STUN_MAGIC_ALT          0x7A6F726Bu     /* "kroz" as a little-endian word */
#define STUN_MAGIC_SEL_COOKIE   0
#define STUN_MAGIC_SEL_ALT      1

#define STUN_HDR_LEN            20
#define STUN_TID_LEN            12
#define STUN_ATTR_HDR_LEN       4
#define STUN_HMAC_LEN           20
#define STUN_INTEGRITY_ATTR_LEN (STUN_ATTR_HDR_LEN + STUN_HMAC_LEN)
#define STUN_ATTR_VALUE_MAX     133     /* value buffer of a parse slot */
#define STUN_KEY_MAX            24      /* integrity key of a parse context */
#define STUN_MIN_INTEGRITY_MSG  (STUN_HDR_LEN + STUN_INTEGRITY_ATTR_LEN)

/* Message types. */
#define STUN_MSG_P2P_BINDING_REQUEST    0x0001
#define STUN_MSG_P2P_BINDING_RESPONSE   0x0101
#define STUN_MSG_ALLOCATE_REQUEST       0x0003
#define STUN_MSG_PROBE_ALLOCATE_REQUEST 0x0803
#define STUN_MSG_DEALLOCATE_REQUEST     0x0800
#define STUN_MSG_ALLOCATE_RESPONSE      0x0103
#define STUN_MSG_ALLOCATE_ERROR         0x0113
#define STUN_MSG_PING_REQUEST           0x0801
#define STUN_MSG_PING_RESPONSE          0x0802
#define STUN_MSG_PING_PAYLOAD_REQUEST   0x0804
#define STUN_MSG_PING_PAYLOAD_RESPONSE  0x0805

/* Attribute types. */
#define STUN_ATTR_MESSAGE_INTEGRITY     0x0008
#define STUN_ATTR_ERROR_CODE            0x0009
#define STUN_ATTR_XOR_RELAYED_ADDRESS   0x0016
#define STUN_ATTR_XOR_MAPPED_ADDRESS    0x0020
#define STUN_ATTR_RELAY_PRIORITY        0x0021
#define STUN_ATTR_STREAM_SUB_V1         0x0022
#define STUN_ATTR_RELAY_TOKEN           0x4000
#define STUN_ATTR_SERVER_TIMESTAMP      0x4002
#define STUN_ATTR_REFLEXIVE_PAYLOAD     0x4003
#define STUN_ATTR_PADDING               0x4004
#define STUN_ATTR_RTP_PACKET            0x4005
#define STUN_ATTR_REFLEXIVE_TIMESTAMP   0x4006
#define STUN_ATTR_RESPONSE_SIZE         0x4007
#define STUN_ATTR_STREAM_SUB_V2         0x4023

#define STUN_REFLEXIVE_PAYLOAD_TIMESTAMP 1      /* u64 sender timestamp follows */
#define STUN_RELAY_TOKEN_MAX            256

/* The header as read, in host order. */
typedef struct stun_msg_hdr_t
{
    pj_uint16_t type;
    pj_uint16_t length;     /* bytes after the header */
    pj_uint32_t magic;
    pj_uint8_t tid[STUN_TID_LEN];
} stun_msg_hdr_t;

#define STUN_SUB_MAX_SSRCS  3
#define STUN_SUB_MAX_PIDS   4
#define STUN_SUB_MAX_SUBS   3

typedef struct stream_subscription_t
{
    pj_uint32_t ssrcs[STUN_SUB_MAX_SSRCS];
    pj_uint8_t ssrc_count;
    pj_uint16_t pids[STUN_SUB_MAX_PIDS];
    pj_uint8_t pid_count;
} stream_subscription_t;

typedef struct stream_subscription_set_t
{
    stream_subscription_t subs[STUN_SUB_MAX_SUBS];
    pj_uint8_t count;
} stream_subscription_set_t;

typedef struct stun_parse_ctx_t
{
    pj_bool_t padded;
    pj_bool_t hmac_order;           /* 1: the message is the HMAC input */
    pj_uint8_t tid[STUN_TID_LEN];   /* undoes the IPv6 XOR mask */
    pj_uint8_t key[STUN_KEY_MAX];
    unsigned key_len;               /* 0: integrity is not verified */
} stun_parse_ctx_t;

typedef struct stun_attr_hdr_t
{
    pj_uint16_t type;
    pj_uint16_t length;
} stun_attr_hdr_t;

/* One attribute the caller wants. After a parse the value holds, by type:
 * 0x0009 the value and a terminating zero; 0x0020 zero, family, the port
 * (host order u16) and the address (IPv4: host order u32, IPv6: 16 bytes),
 * unmasked; 0x0021 the value as received; 0x4002 a host-order u64; 0x4003
 * the payload type and, for type 1, a host-order u64; 0x4006 a host-order
 * u32 and u16. The accessors below read these forms. */
typedef struct stun_attr_slot_t
{
    pj_uint32_t found;
    pj_uint32_t type;
    stun_attr_hdr_t hdr;
    pj_uint8_t value[STUN_ATTR_VALUE_MAX];
} stun_attr_slot_t;

/* ------------------------------------------------------------- writers */

/* Header at the cursor: type, a placeholder length, the magic (selector 1:
 * the alternative one) and the transaction id, first advanced by one when
 * advance is set. */
PJ_DECL(pj_status_t) write_stun_msg_hdr(ko_bytebuf *buf, pj_uint16_t type,
                                        pj_uint16_t length, int magic_sel,
                                        pj_uint8_t tid[STUN_TID_LEN],
                                        pj_bool_t advance);

/* Attribute header and value; without a value the value bytes are zeroed. */
PJ_DECL(pj_status_t) add_stun_attr_binary(ko_bytebuf *buf, pj_uint16_t type,
                                          const void *value, pj_size_t len,
                                          pj_bool_t padded);

PJ_DECL(pj_status_t) add_stun_attr_uint16(ko_bytebuf *buf, pj_uint16_t type,
                                          pj_uint16_t value, pj_bool_t padded);

/* XOR address of an IPv4 or IPv6 socket address (70004 for another family
 * or too little room). */
PJ_DECL(pj_status_t) add_stun_attr_xor_address(ko_bytebuf *buf, pj_uint16_t type,
                                               const pj_sockaddr *addr,
                                               const pj_uint8_t tid[STUN_TID_LEN]);

/* 0x4006 against the wall clock; rx_ms is the wall-clock receive time. */
PJ_DECL(pj_status_t) add_stun_attr_reflexive_timestamp(ko_bytebuf *buf,
                                                       pj_uint32_t echoed_ts,
                                                       pj_uint64_t rx_ms);
/* The same with the clock reading given. */
PJ_DECL(pj_status_t) add_stun_attr_reflexive_timestamp_at(ko_bytebuf *buf,
                                                          pj_uint32_t echoed_ts,
                                                          pj_uint64_t rx_ms,
                                                          pj_uint64_t now_ms);

/* MESSAGE-INTEGRITY over the message from hdr's position to msg's. */
PJ_DECL(pj_status_t) add_stun_attr_message_integrity_s(ko_bytebuf *msg,
                                                       const ko_bytebuf *hdr,
                                                       const pj_uint8_t *key,
                                                       unsigned key_len,
                                                       pj_bool_t hmac_order);

/* Sets the header length and, with integrity, appends XOR-RELAYED-ADDRESS
 * (when relayed is given) and MESSAGE-INTEGRITY. hdr is a cursor over the
 * same bytes as msg, at the header's first byte. */
PJ_DECL(pj_status_t) finish_stun_msg(ko_bytebuf *msg, const ko_bytebuf *hdr,
                                     pj_bool_t with_integrity,
                                     const pj_sockaddr *relayed,
                                     const pj_uint8_t *key, unsigned key_len,
                                     pj_bool_t hmac_order);

/* One 0x4023 attribute per subscription of the set; never padded. */
PJ_DECL(pj_status_t) add_stun_attr_stream_subscriptions_v2(
    ko_bytebuf *buf, const stream_subscription_set_t *set);
/* One 0x0022 attribute per subscription, ids as decimal text. */
PJ_DECL(pj_status_t) add_stun_attr_stream_subscriptions_v1(
    ko_bytebuf *buf, const stream_subscription_set_t *set, pj_bool_t padded);

/* ------------------------------------------------------------- parsing */

/* The header at the cursor, advanced past it. */
PJ_DECL(pj_status_t) read_stun_msg_hdr(ko_bytebuf *buf, stun_msg_hdr_t *hdr);

/* Attributes from attrs (after the header) into the expected slots. msg
 * covers the whole message from its first header byte: its length field
 * must match the bytes there, and attrs must hold exactly those bytes. 0
 * when the attributes end exactly at the end. */
PJ_DECL(pj_status_t) parse_stun_attrs(ko_bytebuf *attrs, const ko_bytebuf *msg,
                                      stun_attr_slot_t *slots, unsigned count,
                                      const stun_parse_ctx_t *ctx);

/* True when the message ends with a valid integrity attribute. */
PJ_DECL(pj_bool_t) verify_stun_msg_integrity(const pj_uint8_t *msg, pj_size_t len,
                                             const pj_uint8_t *key, unsigned key_len,
                                             pj_bool_t hmac_order);

/* True for either magic; the alternative one switches a selector still 0. */
PJ_DECL(pj_bool_t) check_stun_magic(const stun_msg_hdr_t *hdr, int *magic_sel);

/* Accessors of parsed slots; PJ_EINVAL when the slot was not found or
 * holds another form. */
PJ_DECL(pj_status_t) stun_attr_get_xor_address(const stun_attr_slot_t *slot,
                                               pj_sockaddr *addr);
PJ_DECL(pj_status_t) stun_attr_get_error_code(const stun_attr_slot_t *slot,
                                              int *code, const char **reason);
PJ_DECL(pj_status_t) stun_attr_get_u64(const stun_attr_slot_t *slot,
                                       pj_uint64_t *value);
PJ_DECL(pj_status_t) stun_attr_get_reflexive_timestamp(const stun_attr_slot_t *slot,
                                                       pj_uint32_t *ts,
                                                       pj_uint16_t *delay);

/* ------------------------------------------------------ transaction ids */

PJ_DECL(void) init_stun_tid(pj_uint8_t tid[STUN_TID_LEN]);
/* tid += 1 as a 96-bit big-endian counter; out (may be NULL) gets a copy. */
PJ_DECL(void) next_stun_tid(pj_uint8_t tid[STUN_TID_LEN], pj_uint8_t *out);
PJ_DECL(pj_bool_t) is_stun_tid_newer(const pj_uint8_t ref[STUN_TID_LEN],
                                     const pj_uint8_t cand[STUN_TID_LEN]);
PJ_DECL(pj_bool_t) is_stun_tid_in_list(const pj_uint8_t tid[STUN_TID_LEN],
                                       const pj_uint8_t (*list)[STUN_TID_LEN],
                                       unsigned count);
PJ_DECL(pj_uint64_t) stun_ntohll(pj_uint64_t v);

/* ------------------------------------------------- received datagrams */

PJ_DECL(pj_bool_t) is_relay_stun_msg(const void *data, pj_size_t len);
PJ_DECL(pj_bool_t) is_stun_allocate_response(const void *data, pj_size_t len);
PJ_DECL(pj_bool_t) is_stun_ping_response(const void *data, pj_size_t len);
PJ_DECL(pj_bool_t) is_legacy_ping_reply(const void *data, pj_size_t len);
PJ_DECL(pj_bool_t) is_relay_control_msg(const void *data, pj_size_t len);

#define STUN_LEGACY_PING      "health"
#define STUN_LEGACY_PING_LEN  6

/* ------------------------------------------------------ built messages */

/* Allocate (0x0003), probing allocate (0x0803) or deallocate (0x0800)
 * request: header with the next transaction id, the relay token, for
 * 0x0003 the subscriptions when the set has any (second form when
 * sub_v2), then with a non-empty key XOR-RELAYED-ADDRESS of relay and
 * integrity (order 1). The message length, or negative on failure. */
PJ_DECL(pj_ssize_t) build_stun_alloc_msg(pj_uint8_t *out, pj_size_t size,
                                         pj_uint16_t type,
                                         pj_uint8_t tid[STUN_TID_LEN],
                                         const pj_uint8_t *token, pj_size_t token_len,
                                         const stream_subscription_set_t *subs,
                                         pj_bool_t sub_v2, pj_bool_t padded,
                                         const pj_sockaddr *relay,
                                         const pj_uint8_t *key, unsigned key_len);

/* The 20-byte ping request (0x0801) with the next transaction id; the
 * message length or -1. */
PJ_DECL(pj_ssize_t) build_stun_ping_msg(pj_uint8_t *out, pj_size_t size,
                                        pj_uint8_t tid[STUN_TID_LEN]);

/* What a ping with payload carries; absent parts are left out. */
typedef struct stun_ping_payload_t
{
    const pj_uint64_t *sender_ts;   /* reflexive payload type 1: a counter value */
    const pj_uint8_t *rtp;          /* an RTP packet carried in the ping */
    pj_size_t rtp_len;
    pj_uint16_t resp_size;          /* requested response size, 0: none */
    pj_size_t target_size;          /* pad the ping to this size, 0: none */
} stun_ping_payload_t;

/* Ping request with payload: 0x0804 when a response size or an RTP packet
 * is given, else 0x0801 with the same attributes; the reflexive payload,
 * RTP packet, response size and padding attributes in this order, then for
 * 0x0804 with a non-empty key XOR-RELAYED-ADDRESS of dest and integrity.
 * The message length or -1. */
PJ_DECL(pj_ssize_t) build_stun_ping_payload_msg(pj_uint8_t *out, pj_size_t size,
                                                pj_uint8_t tid[STUN_TID_LEN],
                                                const stun_ping_payload_t *payload,
                                                pj_bool_t padded, const pj_sockaddr *dest,
                                                const pj_uint8_t *key, unsigned key_len);

PJ_END_DECL

#endif /* __KO_STUN_MSG_H__ */
