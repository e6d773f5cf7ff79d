/* Small functions the call engine, the signaling and the statistics share:
 * names of the engine's enumerations for logs and statistics and their
 * reverse lookups, participant-state tests, socket and relay addresses,
 * byte order, texts for logs, JIDs, and functions over signaling message
 * records (ko_call_msg.h).
 *
 * Address families are the runtime's (pj_AF_INET(), pj_AF_INET6()). */
#ifndef __KO_CALL_UTILS_H__
#define __KO_CALL_UTILS_H__

#include <pj/sock.h>
#include <pj/types.h>

PJ_BEGIN_DECL

/* ----------------------------------------------------------------- names */

/* Each returns a constant text and never fails; values without a name get
 * the function's "unknown" text. */
PJ_DECL(const char *) message_kind_name(int kind);
PJ_DECL(const char *) participant_state_name(int state);
PJ_DECL(const char *) video_state_name(int state);
PJ_DECL(const char *) network_medium_name(int medium);
PJ_DECL(const char *) transport_protocol_name(int protocol);
PJ_DECL(const char *) media_path_type_name(int type);
PJ_DECL(const char *) connection_type_name(int type);
PJ_DECL(const char *) media_type_name(int type);
PJ_DECL(const char *) rotation_name(int rotation);
PJ_DECL(const char *) device_orientation_name(int orientation);
PJ_DECL(const char *) audio_route_name(int route);
PJ_DECL(const char *) aecm_mode_name(int mode);
PJ_DECL(const char *) platform_name(int platform);

/* Named values of the tables above. */
#define KO_VIDEO_STATE_COUNT 10         /* 0 .. 9 have names */
#define KO_VIDEO_STATE_ERROR 20         /* "kVideoStateError", apart from them */
#define KO_CONNECTION_TYPE_COUNT 5
#define KO_DEVICE_ORIENTATION_COUNT 5
#define KO_AECM_MODE_COUNT 6

/* The video states of a participant and of a VideoState message. */
typedef enum ko_video_state_t
{
    kVideoStateDisabled = 0,
    kVideoStateEnabled = 1,
    kVideoStatePaused = 2,
    kVideoStateUpgradeRequest = 3,
    kVideoStateUpgradeAccept = 4,
    kVideoStateUpgradeReject = 5,
    kVideoStateStopped = 6,
    kVideoStateUpgradeRejectByTimeout = 7,
    kVideoStateUpgradeCancel = 8,
    kVideoStateUpgradeCancelByTimeout = 9,
    kVideoStateError = KO_VIDEO_STATE_ERROR
} ko_video_state_t;

enum ko_media_type
{
    KO_MEDIA_TYPE_NONE = 0,
    KO_MEDIA_TYPE_AUDIO = 1,
    KO_MEDIA_TYPE_VIDEO = 2,
    KO_MEDIA_TYPE_COUNT
};

/* Group-call participant states. */
enum ko_participant_state
{
    KO_PARTICIPANT_INVALID = 0,
    KO_PARTICIPANT_CONNECTED = 1,
    KO_PARTICIPANT_OUTGOING = 2,
    KO_PARTICIPANT_RECEIPT = 3,
    KO_PARTICIPANT_REJECTED = 4,
    KO_PARTICIPANT_TERMINATED = 5,
    KO_PARTICIPANT_TIMEDOUT = 6,
    KO_PARTICIPANT_CREATING = 7,
    KO_PARTICIPANT_INVISIBLE = 8,
    KO_PARTICIPANT_VISIBLE = 9,
    KO_PARTICIPANT_CANCEL_OFFER = 10,
    KO_PARTICIPANT_INVITED = 11,
    KO_PARTICIPANT_STATE_COUNT,
    /* The first state without a name; neither active nor in use. */
    KO_PARTICIPANT_UNNAMED = 12
};

/* Peer platforms. */
#define KO_PLATFORM_COUNT 9
#define KO_PLATFORM_WINDOWS 6
#define KO_PLATFORM_PORTAL 7
#define KO_PLATFORM_MAC_OS_ELECTRON 8

/* --------------------------------------------------- lookups and tests */

/* Index of the exactly equal name (case matters); 0 for NULL or none. */
PJ_DECL(int) participant_state_from_name(const char *name);
PJ_DECL(int) platform_from_name(const char *name);
/* Bit number of the platform in the rate-control rules' platform masks;
 * 0 for a platform without one. */
PJ_DECL(int) platform_to_rule_bit(int platform);
/* "video" 2, "audio" 1; 0 otherwise and for NULL. */
PJ_DECL(int) media_type_from_name(const char *name);
/* "web" in non-multi-device mode, else "". */
PJ_DECL(const char *) get_self_platform_name(void);

PJ_DECL(pj_bool_t) participant_state_is_active(int state);
PJ_DECL(pj_bool_t) participant_state_is_in_use(int state);
PJ_DECL(pj_bool_t) participant_state_is_connected(int state);
PJ_DECL(pj_bool_t) participant_state_is_ringing(int state);
PJ_DECL(pj_bool_t) participant_state_is_invited(int state);
PJ_DECL(pj_bool_t) timestamp_is_set(pj_uint64_t stamp);

/* ------------------------------------------------------ socket addresses */

/* fe80::/10 for IPv6, 169.254.0.0/16 for IPv4; false for NULL and other
 * families. */
PJ_DECL(pj_bool_t) is_link_local_address(const pj_sockaddr *addr);
/* IPv6: fe80::/64, ::1, fc00::/7; IPv4: 127/8, 10/8, 172.16/12,
 * 192.168/16, 100.64/10. */
PJ_DECL(pj_bool_t) is_private_address(const pj_sockaddr *addr);

/* 1 when out was filled; 0 (nothing written) without out, or when the
 * address or the port (network order both) is 0. */
PJ_DECL(int) sockaddr_from_ipv4(pj_sockaddr *out, pj_uint32_t ipv4_nbo,
                                pj_uint16_t port_nbo);
/* 1 when out was filled; 0 without out or bytes, a port of 0 or the
 * unspecified address (16 zero bytes). */
PJ_DECL(int) sockaddr_from_ipv6(pj_sockaddr *out, const pj_uint8_t bytes[16],
                                pj_uint16_t port_nbo);
/* ::ffff:a.b.c.d -> a.b.c.d with the same port: 0. PJ_EINVAL for NULL;
 * PJ_EIGNORED (with a log line) for anything else. */
PJ_DECL(pj_status_t) ipv4_mapped_to_ipv4(pj_sockaddr *out, const pj_sockaddr *in);
/* 1 when addr is IPv4 or IPv6 and got the port (host order), else 0. */
PJ_DECL(int) sockaddr_set_port(pj_sockaddr *addr, pj_uint16_t port);
/* 6 bytes: IPv4 address and port; 18 bytes: IPv6 address and port (network
 * order both). 1 when filled; any other length (or no bytes) leaves out
 * with family 0 and gives 0. */
PJ_DECL(int) relay_addr_to_sockaddr(const pj_uint8_t *bytes, pj_size_t len,
                                    pj_sockaddr *out);

/* ------------------------------------------------------------ relay list */

#define KO_CALL_MAX_RELAYS 8
#define KO_CALL_RELAY_PROTO_UDP 0
#define KO_CALL_RELAY_PROTO_TCP 1

/* One protocol's addresses of a relay; all in network order. */
typedef struct ko_call_relay_addr_t
{
    pj_uint8_t ipv4[4];
    pj_uint8_t ipv6[16];
    pj_uint16_t ipv4_port;
    pj_uint16_t ipv6_port;
} ko_call_relay_addr_t;

typedef struct ko_call_relay_entry_t
{
    pj_uint8_t relay_id;
    pj_uint8_t token_id;            /* index into the token list */
    ko_call_relay_addr_t addr[2];   /* by protocol: 0 UDP, 1 TCP */
} ko_call_relay_entry_t;

typedef struct ko_call_relay_list_t
{
    pj_uint8_t count;               /* 0 to KO_CALL_MAX_RELAYS */
    ko_call_relay_entry_t relays[KO_CALL_MAX_RELAYS];
} ko_call_relay_list_t;

/* Adds a relay address, or a second protocol's address to a known relay.
 * PJ_EINVAL (logged) without any family, for a protocol above 1, or for a
 * known relay id with another token id; PJ_EBUG for no list or a
 * corrupt count; PJ_EIGNORED (logged) when the list is full. */
PJ_DECL(pj_status_t) add_relay_to_list(pj_uint8_t relay_id, pj_uint8_t token_id,
                                       int protocol, pj_bool_t has_ipv4, pj_bool_t has_ipv6,
                                       const ko_call_relay_addr_t *addr,
                                       ko_call_relay_list_t *list);

/* ------------------------------------------------ byte order, alignment */

/* out's bytes become 0, value's high byte, its low byte, 0. */
PJ_DECL(void) put_uint24_be(pj_uint16_t value, pj_uint8_t out[4]);
/* The 24-bit big-endian number in 3 bytes; 0 for NULL. */
PJ_DECL(pj_uint32_t) get_uint24_be(const pj_uint8_t *bytes);
/* 2 bytes in host order; 0 for NULL. */
PJ_DECL(pj_uint16_t) get_uint16_unaligned(const void *p);
/* PJ_EINVAL for NULL, PJ_ETOOSMALL when size is below 2. */
PJ_DECL(pj_status_t) put_uint16_unaligned(void *p, pj_size_t size, pj_uint16_t value);
/* *out = src when src sits on a 4-byte boundary, else a copy in buf (which
 * must sit on one). PJ_EINVAL for NULL or a misaligned buf; PJ_ETOOSMALL
 * when buf is shorter than len. */
PJ_DECL(pj_status_t) get_aligned_buffer(const void *src, pj_size_t len, void *buf,
                                        pj_size_t buf_size, const void **out);
/* Adds 1 to a big-endian counter. PJ_EINVAL for NULL or len <= 0;
 * PJ_EUNKNOWN when it wraps to all zeros. */
PJ_DECL(pj_status_t) increment_be_counter(pj_uint8_t *bytes, int len);

/* Milliseconds from stamp to now (32-bit, as the runtime gives them). */
PJ_DECL(pj_uint32_t) elapsed_ms_since(const pj_timestamp *stamp);
/* The number of processor cores (cached). */
PJ_DECL(unsigned) get_number_of_cores(void);

/* --------------------------------------------------------- texts for logs */

/* n below 1,000 -> "%d"; above 999,999 -> millions with six decimals
 * ("2.500000M"); else thousands with three ("1.050K"). */
PJ_DECL(pj_status_t) count_to_text(char *out, pj_size_t size, int n);
/* Lower-case hex pairs separated by one blank; stops before a pair that
 * would not fit with the terminator. PJ_EINVAL for NULL, count 0 or
 * size 0. */
PJ_DECL(pj_status_t) bytes_to_hex_string(const pj_uint8_t *bytes, pj_size_t count,
                                         char *out, pj_size_t size);
/* Integer square root (floor). */
PJ_DECL(pj_uint64_t) isqrt(pj_uint64_t n);
/* The next piece of *cursor up to any of seps; the separator becomes a 0
 * and *cursor moves past it (NULL after the last piece). NULL at the end
 * or for NULL arguments. */
PJ_DECL(char *) next_token(char **cursor, const char *seps);
/* The last four characters before '@' (of the whole text without one),
 * fewer when shorter; out has 5 bytes. "" for NULL. */
PJ_DECL(void) jid_tail(const char *jid, char out[5]);

/* ------------------------------------------------------------------ JIDs */

struct ko_call_jid_t;
struct ko_call_participant_jid_t;
struct ko_call_msg;
struct ko_call_offer_t;
struct ko_call_group_info_t;

/* The user JID of any user or device JID text, in pool; NULL for NULL
 * arguments, a text that does not parse or of another kind. */
PJ_DECL(struct ko_call_jid_t *) user_jid_from_string(pj_pool_t *pool, const char *text);
/* A participant of the device's user with that one device. PJ_EINVAL for
 * any failure; *out is written only on success. */
PJ_DECL(pj_status_t) participant_jid_from_raw(pj_pool_t *pool,
                                              struct ko_call_participant_jid_t **out,
                                              const char *device_jid);

/* ------------------------------------------------ signaling message records */

/* The group information of an Offer (1), OfferAck (7), GroupInfo (17) or
 * LobbyAck (25) record; NULL for other kinds, a NULL record or a record
 * whose own kind is not kind (its body would be another layout). */
PJ_DECL(struct ko_call_group_info_t *) message_group_info(int kind, struct ko_call_msg *record);
/* The group information's legacy user-format flag; 0 without one. */
PJ_DECL(pj_bool_t) message_has_legacy_group_info(int kind, struct ko_call_msg *record);
/* The offer's group information lists at least one participant. */
PJ_DECL(pj_bool_t) offer_has_group_info(const struct ko_call_offer_t *offer);

/* Copies an incoming record of len bytes into dst and gives the copy JIDs
 * of its own in pool: the header's, those of its group information and
 * participant entries, and its destination lists. The record must be
 * whole (ko_call_msg_check()) and its counts within their arrays, else
 * PJ_EINVAL (logged) before anything is copied; PJ_ETOOSMALL when dst_size
 * is below len; PJ_EINVAL for NULL arguments. A failing clone is logged
 * and returned; the copy then holds no JID pointer at all. */
PJ_DECL(pj_status_t) clone_incoming_message(pj_pool_t *pool, void *dst, pj_size_t dst_size,
                                            const struct ko_call_msg *record, pj_size_t len);

/* The participants of a group for the missed-call event: 652 bytes on the
 * 64-bit target, 4-byte packed, as the application reads them. */
#pragma pack(push, 4)
typedef struct ko_missed_call_participant_t
{
    char jid_text[80];                  /* full text of the user JID */
    struct ko_call_jid_t *jid;          /* clone in the caller's pool */
    pj_uint32_t state;
} ko_missed_call_participant_t;

typedef struct ko_missed_call_participants_t
{
    pj_uint32_t transaction_id;
    ko_missed_call_participant_t participants[7];
    pj_uint32_t count;
} ko_missed_call_participants_t;
#pragma pack(pop)

/* Fills out from the entries of group without an error. PJ_EINVAL for
 * NULL arguments or a participant count past the array (logged); a failing
 * clone or a JID text that does not fit is logged and returned, and out is
 * then zeroed. */
PJ_DECL(pj_status_t) fill_missed_call_participants(pj_pool_t *pool,
                                                   ko_missed_call_participants_t *out,
                                                   const struct ko_call_group_info_t *group);

PJ_END_DECL

#endif /* __KO_CALL_UTILS_H__ */
