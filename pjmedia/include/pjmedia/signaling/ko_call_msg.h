/* Call-signaling message records.
 *
 * Every signaling message inside the engine is one fixed-layout record: the
 * common header followed by the body of its kind. Each record type below
 * starts with `hdr`, so a record is handled as a `ko_call_msg *` together
 * with its length in bytes, and the length tells whether it is whole
 * (ko_call_msg_get_size()). Kinds 7 and 8 share ko_call_offer_ack_t, kinds
 * 2 and 14 are the header alone. The large bodies (offer, preaccept,
 * accept, video state, group info, acknowledgements) are in
 * ko_call_msg_offer.h.
 *
 * Records are plain memory: no pointer in them owns anything. The JID
 * pointers refer to JIDs in the pool of whoever made the record; a record
 * kept past that pool's life must have its JIDs cloned.
 *
 * Counts that fill the fixed arrays are bounded by the array; records may be
 * kept and replayed, so readers of a record go through the clamping
 * accessors at the end of this file instead of trusting a count. */
#ifndef __KO_CALL_MSG_H__
#define __KO_CALL_MSG_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_utils.h>     /* relay list */

PJ_BEGIN_DECL

struct ko_call_jid_t;

/* ------------------------------------------------------------------ kinds */

typedef enum ko_call_msg_kind_t
{
    kMessageTypeNone = 0,
    kMessageTypeOffer = 1,
    kMessageTypeOfferReceipt = 2,
    kMessageTypeAccept = 3,
    kMessageTypeReject = 4,
    kMessageTypeTerminate = 5,
    kMessageTypeTransport = 6,
    kMessageTypeOfferAck = 7,
    kMessageTypeOfferNack = 8,
    kMessageTypeRelayLatency = 9,
    kMessageTypeRelayElection = 10,
    kMessageTypeInterruption = 11,
    kMessageTypeMute = 12,
    kMessageTypePreaccept = 13,
    kMessageTypeAcceptReceipt = 14,
    kMessageTypeVideoState = 15,
    kMessageTypeNotify = 16,
    kMessageTypeGroupInfo = 17,
    kMessageTypeReKey = 18,
    kMessageTypePeerState = 19,
    kMessageTypeVideoStateAck = 20,
    kMessageTypeFlowControl = 21,
    kMessageTypeActiveOnWebClient = 22,
    kMessageTypeAcceptAck = 23,
    kMessageTypeLobby = 24,
    kMessageTypeLobbyAck = 25
} ko_call_msg_kind_t;

#define KO_CALL_MSG_KIND_COUNT 26

/* ------------------------------------------------------------ sizes */

#define KO_CALL_MSG_CALL_ID_SIZE 64     /* terminator included */
#define KO_CALL_MSG_JID_SIZE 80         /* terminator included */
#define KO_CALL_MSG_TEXT_SIZE 64        /* dec, device, peer_device texts */
#define KO_CALL_MSG_REASON_SIZE 128
#define KO_CALL_MSG_PHASH_SIZE 11
#define KO_CALL_MSG_APP_VERSION_SIZE 20

#define KO_CALL_MSG_MAX_CANDIDATES 20
#define KO_CALL_MSG_MAX_DESTINATIONS 5
#define KO_CALL_MSG_MAX_TOKENS 8
#define KO_CALL_MSG_TOKEN_SIZE 256
#define KO_CALL_MSG_RELAY_KEY_SIZE 24
#define KO_CALL_MSG_MAX_LATENCIES 8
#define KO_CALL_MSG_CAPABILITY_SIZE 64
#define KO_CALL_MSG_MAX_DEVICES 5       /* devices of one participant */
#define KO_CALL_MSG_MAX_PARTICIPANTS 7
#define KO_CALL_MSG_MAX_ACK_ERRORS 4
#define KO_CALL_MSG_MAX_VIDEOS 4
#define KO_CALL_MSG_MAX_KEYS 5
#define KO_CALL_MSG_KEY_SIZE 32
#define KO_CALL_MSG_MAX_ACK_PARAMS 5

/* "All bits set": the value of a 32-bit field the stanza did not carry. */
#define KO_CALL_MSG_NONE_U32 0xFFFFFFFFu
#define KO_CALL_MSG_NONE_PID 0xFFFFu
/* Relay latency priority when none was given. */
#define KO_CALL_MSG_NO_PRIORITY 128
/* Network medium when the stanza carries none. */
#define KO_CALL_MSG_NET_MEDIUM_NONE 3
/* Key generation when the stanza carries none. */
#define KO_CALL_MSG_DEFAULT_KEYGEN 2

/* Audio rate set bits. */
#define KO_CALL_AUDIO_RATE_8K 1
#define KO_CALL_AUDIO_RATE_16K 2
#define KO_CALL_AUDIO_RATE_24K 4
#define KO_CALL_AUDIO_RATE_48K 8

/* Video codecs of a video information ("enc" texts). */
#define KO_CALL_VIDEO_CODEC_NONE 0
#define KO_CALL_VIDEO_CODEC_H264 1      /* "h.264" */
#define KO_CALL_VIDEO_CODEC_VP8 2       /* "vp8" */
#define KO_CALL_VIDEO_CODEC_VP8_H264 3  /* "vp8/h.264" */

/* ------------------------------------------------------- common header */

/* 176 bytes on the 64-bit target: kind, the two texts, padding to the
 * pointer boundary, three JID pointers. */
typedef struct ko_call_common_header_t
{
    pj_uint8_t kind;
    char call_id[KO_CALL_MSG_CALL_ID_SIZE];
    /* Incoming: the sender's JID text; outgoing: the destination's. */
    char peer_jid[KO_CALL_MSG_JID_SIZE];
    struct ko_call_jid_t *peer_user_jid;
    struct ko_call_jid_t *peer_device_jid;
    struct ko_call_jid_t *call_creator_device_jid;  /* NULL: no creator given */
} ko_call_common_header_t;

/* Any record, seen through its header. */
typedef struct ko_call_msg
{
    ko_call_common_header_t hdr;
} ko_call_msg;

/* Receipts (kinds 2 and 14). */
typedef ko_call_msg ko_call_receipt_t;

/* --------------------------------------------------------- shared parts */

typedef struct ko_call_endpoint_addr_t
{
    pj_uint8_t ipv4[4];         /* network order; all zero for IPv6 */
    pj_uint8_t ipv6[16];
    pj_uint16_t port;           /* network order */
} ko_call_endpoint_addr_t;

typedef struct ko_call_candidate_t
{
    ko_call_endpoint_addr_t addr;
    pj_uint8_t priority;
    pj_uint32_t port_predicting;    /* 1 when the port is predicted */
} ko_call_candidate_t;

typedef struct ko_call_candidate_list_t
{
    pj_uint8_t count;               /* 0 to 20; entries past it are zero */
    ko_call_candidate_t candidates[KO_CALL_MSG_MAX_CANDIDATES];
} ko_call_candidate_list_t;

/* The devices or users a message goes to. */
typedef struct ko_call_destination_list_t
{
    pj_uint64_t count;              /* 0 to 5; the first count are set */
    struct ko_call_jid_t *jids[KO_CALL_MSG_MAX_DESTINATIONS];
} ko_call_destination_list_t;

typedef struct ko_call_relay_latency_entry_t
{
    ko_call_endpoint_addr_t addr;
    pj_uint32_t latency;
    pj_uint32_t priority;           /* low byte carried; 128: none given */
    pj_uint32_t ul_bw;              /* 0 when not given */
    pj_uint32_t dl_bw;
} ko_call_relay_latency_entry_t;

typedef struct ko_call_relay_token_t
{
    pj_uint8_t bytes[KO_CALL_MSG_TOKEN_SIZE];
    pj_uint32_t length;             /* 0 to 256 */
} ko_call_relay_token_t;

/* The server's description of the relays of a call. */
typedef struct ko_call_relay_info_t
{
    ko_call_relay_list_t relays;    /* filled by add_relay_to_list() */
    pj_uint8_t token_count;         /* 1 to 8 once a relay element was read */
    ko_call_relay_token_t tokens[KO_CALL_MSG_MAX_TOKENS];
    pj_uint32_t transaction_id;     /* all bits set: no relay element */
    pj_uint8_t relay_key[KO_CALL_MSG_RELAY_KEY_SIZE];
    pj_uint32_t relay_key_len;      /* 0 to 24 */
    pj_uint32_t attribute_padding;
} ko_call_relay_info_t;

typedef struct ko_call_video_info_t
{
    pj_uint32_t present;            /* 1 when filled */
    pj_uint32_t codec;              /* KO_CALL_VIDEO_CODEC_* */
    pj_uint32_t enc_supported;
    pj_uint32_t orientation;
    pj_uint32_t device_orientation; /* 0 to 4 */
    pj_uint32_t screen_width;
    pj_uint32_t screen_height;
    char dec[KO_CALL_MSG_TEXT_SIZE];
} ko_call_video_info_t;

/* The wire form of a capability set. */
typedef struct ko_call_capability_blob_t
{
    pj_int32_t version;             /* -1 when absent */
    pj_uint32_t length;             /* 0 to 64 */
    pj_uint8_t mask[KO_CALL_MSG_CAPABILITY_SIZE];
} ko_call_capability_blob_t;

typedef struct ko_call_device_info_t
{
    struct ko_call_jid_t *device_jid;
    pj_uint32_t error;              /* 0 when none */
    pj_uint16_t pid;                /* all bits set when not given */
    ko_call_capability_blob_t capability;
    char dec[KO_CALL_MSG_TEXT_SIZE];
    pj_uint32_t platform;           /* platform_from_name(); 0 not given */
    char device[KO_CALL_MSG_TEXT_SIZE];
} ko_call_device_info_t;

typedef struct ko_call_participant_info_t
{
    struct ko_call_jid_t *user_jid;
    pj_uint32_t state;              /* 1 when not given, 0 on an error */
    char reason[KO_CALL_MSG_REASON_SIZE];
    char phash[KO_CALL_MSG_PHASH_SIZE];
    pj_uint64_t device_count;       /* 0 to 5 */
    ko_call_device_info_t devices[KO_CALL_MSG_MAX_DEVICES];
    pj_uint32_t error;              /* non-zero: the server refused the user */
} ko_call_participant_info_t;

typedef struct ko_call_group_info_t
{
    pj_uint32_t transaction_id;
    pj_uint32_t rekey;
    pj_uint32_t participant_count;  /* 0 to 7 */
    pj_uint32_t user_format;        /* 1: "user" nodes, 0: "participant" nodes */
    ko_call_participant_info_t participants[KO_CALL_MSG_MAX_PARTICIPANTS];
    pj_uint32_t media_type;         /* 0 none, 1 audio, 2 video */
} ko_call_group_info_t;

typedef struct ko_call_ack_error_t
{
    pj_uint32_t code;
    char jid[KO_CALL_MSG_JID_SIZE];
} ko_call_ack_error_t;

typedef struct ko_call_fs_upload_options_t
{
    pj_uint32_t upload_field_stats;
    pj_uint32_t userrate_interval;  /* all bits set when not given */
    pj_uint32_t self_bad_asn;
} ko_call_fs_upload_options_t;

/* ------------------------------------------------- smaller kinds' bodies */

typedef struct ko_call_reject_t             /* kind 4 */
{
    ko_call_common_header_t hdr;
    char reason[KO_CALL_MSG_REASON_SIZE];   /* "enc" or a reason name */
    pj_uint32_t count;                      /* meaningful for "enc" */
    pj_uint8_t registration[4];             /* carried only for "enc" */
} ko_call_reject_t;

typedef struct ko_call_terminate_t          /* kind 5 */
{
    ko_call_common_header_t hdr;
    char reason[KO_CALL_MSG_REASON_SIZE];
    pj_uint32_t self_video_state;           /* sender's own; not carried */
    pj_int32_t duration;
    pj_int32_t video_duration;
    pj_int32_t audio_duration;
    ko_call_destination_list_t destinations;
    pj_uint32_t joinable;
} ko_call_terminate_t;

typedef struct ko_call_transport_t          /* kind 6 */
{
    ko_call_common_header_t hdr;
    ko_call_candidate_list_t candidates;
    pj_uint32_t net_medium;                 /* 1 cellular, 2 Wi-Fi, 3 none */
} ko_call_transport_t;

typedef struct ko_call_relay_latency_t      /* kind 9 */
{
    ko_call_common_header_t hdr;
    pj_uint32_t transaction_id;             /* all bits set: none */
    pj_uint8_t latency_count;               /* 0 to 8 */
    ko_call_relay_latency_entry_t latencies[KO_CALL_MSG_MAX_LATENCIES];
    ko_call_destination_list_t destinations;
} ko_call_relay_latency_t;

typedef struct ko_call_relay_election_t     /* kind 10 */
{
    ko_call_common_header_t hdr;
    ko_call_endpoint_addr_t addr;
    pj_uint32_t latency;
} ko_call_relay_election_t;

typedef struct ko_call_interruption_t       /* kind 11 */
{
    ko_call_common_header_t hdr;
    pj_uint32_t state;                      /* 1 begins, 0 ends */
    pj_uint32_t type;                       /* 0 when none given */
} ko_call_interruption_t;

typedef struct ko_call_mute_t               /* kind 12 */
{
    ko_call_common_header_t hdr;
    pj_uint32_t state;                      /* 1 "begin" muted, 0 "end" */
} ko_call_mute_t;

typedef struct ko_call_notify_t             /* kind 16 */
{
    ko_call_common_header_t hdr;
    pj_uint32_t battery_state;              /* 1: low battery */
} ko_call_notify_t;

typedef struct ko_call_rekey_t              /* kind 18 */
{
    ko_call_common_header_t hdr;
    pj_uint8_t key[KO_CALL_MSG_KEY_SIZE];
    pj_uint64_t key_len;                    /* at most 32 */
    pj_uint32_t keygen;
    pj_uint8_t key_count;
    pj_uint32_t transaction_id;
} ko_call_rekey_t;

typedef struct ko_call_peer_state_t         /* kind 19, outgoing only */
{
    ko_call_common_header_t hdr;
    struct ko_call_jid_t *participant_jid;
    pj_uint32_t participant_state;
    pj_int64_t timestamp_ms;                /* wall clock */
} ko_call_peer_state_t;

typedef struct ko_call_flow_control_t       /* kind 21; all bits set: not carried */
{
    ko_call_common_header_t hdr;
    pj_uint32_t transaction_id;
    pj_uint32_t bitrate;
    pj_uint32_t width;
    pj_uint32_t fps;
} ko_call_flow_control_t;

typedef struct ko_call_lobby_t              /* kind 24, outgoing only */
{
    ko_call_common_header_t hdr;
    pj_uint32_t in_lobby;
} ko_call_lobby_t;

/* ------------------------------------------------------ length and check */

/* The length of the kind's record type; 0 for kind 0, for kind 22 (no
 * record) and for kinds outside 0..25. */
PJ_DECL(pj_size_t) ko_call_msg_get_size(int kind);

/* 1 when header is non-null and call_id and peer_jid each hold their
 * terminating zero inside their field; else 0. */
PJ_DECL(int) ko_call_common_header_is_valid(const ko_call_common_header_t *header);

/* The incoming record rule, in the order the dispatcher logs it. */
typedef enum ko_call_msg_check_t
{
    KO_CALL_MSG_WHOLE = 0,          /* accept */
    KO_CALL_MSG_SHORT = 1,          /* NULL, or shorter than the common header */
    KO_CALL_MSG_BAD_HEADER = 2,     /* a header text without its terminator */
    KO_CALL_MSG_BAD_LEN = 3         /* length is not the kind's record size */
} ko_call_msg_check_t;

/* Checks a record of len bytes without reading past len. Kinds without a
 * record (0, 22, above 25) always end in KO_CALL_MSG_BAD_LEN. */
PJ_DECL(ko_call_msg_check_t) ko_call_msg_check(const void *record, pj_size_t len);

/* ------------------------------------------------------------ shared parts */

/* Zeroes the record of kind and sets hdr.kind. PJ_EINVAL for NULL, for a
 * kind without a record or when size is not the kind's size. */
PJ_DECL(pj_status_t) ko_call_msg_init(void *record, pj_size_t size, int kind);

/* Bounded text copy into a header or body text field: copies at most
 * size - 1 bytes of src (len bytes, stops at a zero byte), always
 * terminates, zero-fills the rest. PJ_SUCCESS, or PJ_ETOOBIG when src did
 * not fit (dst holds the cut text); PJ_EINVAL for NULL dst or size 0. */
PJ_DECL(pj_status_t) ko_call_msg_set_text(char *dst, pj_size_t size, const char *src,
                                          pj_size_t len);

/* "Not given" values of the shared parts, as the readers start them. */
PJ_DECL(void) ko_call_relay_info_init(ko_call_relay_info_t *info);
PJ_DECL(void) ko_call_capability_blob_init(ko_call_capability_blob_t *blob);
PJ_DECL(void) ko_call_device_info_init(ko_call_device_info_t *dev);
PJ_DECL(void) ko_call_participant_info_init(ko_call_participant_info_t *part);
PJ_DECL(void) ko_call_fs_upload_options_init(ko_call_fs_upload_options_t *opts);

/* Appends to a fixed list. PJ_ETOOMANY (list unchanged) when full or when
 * the stored count is already past the array; PJ_EINVAL for NULL. */
PJ_DECL(pj_status_t) ko_call_candidate_list_add(ko_call_candidate_list_t *list,
                                                const ko_call_candidate_t *cand);
PJ_DECL(pj_status_t) ko_call_destination_list_add(ko_call_destination_list_t *list,
                                                  struct ko_call_jid_t *jid);
/* Appends a token of len bytes; its index is the previous token_count.
 * PJ_ETOOMANY when 8 are held, PJ_ETOOBIG when len is above 256. */
PJ_DECL(pj_status_t) ko_call_relay_info_add_token(ko_call_relay_info_t *info,
                                                  const pj_uint8_t *bytes, pj_size_t len);
/* PJ_ETOOBIG (key unchanged) when len is above 24. */
PJ_DECL(pj_status_t) ko_call_relay_info_set_key(ko_call_relay_info_t *info,
                                                const pj_uint8_t *bytes, pj_size_t len);
/* PJ_ETOOBIG (blob unchanged) when len is above 64. */
PJ_DECL(pj_status_t) ko_call_capability_blob_set(ko_call_capability_blob_t *blob,
                                                 pj_int32_t version, const pj_uint8_t *bytes,
                                                 pj_size_t len);

/* Usable counts: the stored count bounded by its array (a record may come
 * from a buffer or a careless sender), 0 for NULL. A count past its array
 * is logged once per call of the accessor. */
PJ_DECL(unsigned) ko_call_candidate_list_count(const ko_call_candidate_list_t *list);
PJ_DECL(unsigned) ko_call_destination_list_count(const ko_call_destination_list_t *list);
PJ_DECL(unsigned) ko_call_relay_list_count(const ko_call_relay_list_t *list);
PJ_DECL(unsigned) ko_call_relay_token_count(const ko_call_relay_info_t *info);
PJ_DECL(unsigned) ko_call_relay_token_length(const ko_call_relay_token_t *token);
PJ_DECL(unsigned) ko_call_relay_key_length(const ko_call_relay_info_t *info);
PJ_DECL(unsigned) ko_call_capability_blob_length(const ko_call_capability_blob_t *blob);
PJ_DECL(unsigned) ko_call_participant_device_count(const ko_call_participant_info_t *part);
PJ_DECL(unsigned) ko_call_group_info_participant_count(const ko_call_group_info_t *group);
PJ_DECL(unsigned) ko_call_relay_latency_count(const ko_call_relay_latency_t *msg);
PJ_DECL(unsigned) ko_call_rekey_key_length(const ko_call_rekey_t *msg);

PJ_END_DECL

#ifdef __cplusplus
/* A text field of a record from the wire into dst, read within src_size
 * bytes whether or not it is terminated there: cut to fit, always
 * terminated. */
template <pj_size_t N>
inline void ko_call_copy_field(char (&dst)[N], const char *src, pj_size_t src_size)
{
    (void)ko_call_msg_set_text(dst, N, src, src_size);
}
#endif

#endif /* __KO_CALL_MSG_H__ */
