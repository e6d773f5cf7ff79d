/* The large call-set-up records: offer, preaccept, accept, video state,
 * group info and the server's acknowledgements of offer, accept, video
 * state and lobby messages. Each starts with the common header
 * (ko_call_msg.h) and uses its shared parts.
 *
 * The VoIP parameter records in them are filled over the call defaults;
 * the converter also sets the JID text a set is for, its audio rate class
 * and its "rte" endpoint. */
#ifndef __KO_CALL_MSG_OFFER_H__
#define __KO_CALL_MSG_OFFER_H__

#include <pj/types.h>

#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/params/ko_voip_params.h>

PJ_BEGIN_DECL

/* Media type of an attached parameter set. */
#define KO_CALL_VOIP_SETTINGS_NONE 0
#define KO_CALL_VOIP_SETTINGS_AUDIO 1
#define KO_CALL_VOIP_SETTINGS_VIDEO 2

typedef struct ko_call_offer_t              /* kind 1 */
{
    ko_call_common_header_t hdr;
    pj_uint32_t audio_rates;                /* KO_CALL_AUDIO_RATE_* bits */
    ko_call_candidate_list_t candidates;
    pj_uint32_t net_medium;                 /* 3 when the stanza has none */
    ko_call_relay_info_t relay;
    pj_uint16_t peer_pid;                   /* all bits set when not given */
    pj_uint32_t peer_platform;
    voip_params_t voip_params;
    /* Callee devices of a multi-device offer. */
    ko_call_destination_list_t destinations;
    /* Slot i: the key for destination i; without destinations slot 0. */
    pj_uint8_t keys[KO_CALL_MSG_MAX_KEYS][KO_CALL_MSG_KEY_SIZE];
    pj_uint32_t key_count[KO_CALL_MSG_MAX_KEYS];
    pj_uint64_t key_len;                    /* bytes per slot; 0: no key */
    pj_uint32_t keygen;                     /* 2 when the stanza has none */
    pj_uint32_t video_count;                /* 0 to 4 */
    ko_call_video_info_t videos[KO_CALL_MSG_MAX_VIDEOS];
    ko_call_capability_blob_t capability;
    ko_call_group_info_t group_info;        /* empty one-to-one */
    pj_uint32_t caller_not_in_contacts;     /* given by the application */
    pj_uint32_t resume;
    char device[KO_CALL_MSG_TEXT_SIZE];
    char peer_app_version[KO_CALL_MSG_APP_VERSION_SIZE];
    pj_uint32_t wakeup_source;              /* given by the application */
    pj_uint32_t offer_elapsed_ms;           /* given by the application */
    ko_call_fs_upload_options_t fs_upload;
    char group_jid[KO_CALL_MSG_JID_SIZE];   /* "" one-to-one */
    pj_uint32_t joinable;
} ko_call_offer_t;

typedef struct ko_call_preaccept_t          /* kind 13 */
{
    ko_call_common_header_t hdr;
    pj_uint32_t audio_rates;                /* the one rate the callee uses */
    ko_call_capability_blob_t capability;
    pj_uint32_t keygen;
    ko_call_video_info_t video;             /* present: video offered */
} ko_call_preaccept_t;

typedef struct ko_call_accept_t             /* kind 3 */
{
    ko_call_common_header_t hdr;
    pj_uint32_t audio_rates;
    ko_call_candidate_list_t candidates;
    pj_uint32_t net_medium;
    pj_uint32_t peer_platform;
    ko_call_capability_blob_t capability;
    pj_uint32_t keygen;
    ko_call_video_info_t video;
    char peer_device[KO_CALL_MSG_TEXT_SIZE];
    char device[KO_CALL_MSG_TEXT_SIZE];
    ko_call_relay_info_t relay;
    pj_uint16_t peer_pid;
    pj_uint32_t voip_settings_type;         /* KO_CALL_VOIP_SETTINGS_* */
    voip_params_t voip_params;
    ko_call_endpoint_addr_t relay_latency_addr;
    pj_uint32_t relay_latency;
    pj_uint8_t relay_latency_priority;
    pj_uint32_t relay_ul_bw;                /* 0 when not given */
    pj_uint32_t relay_dl_bw;
} ko_call_accept_t;

/* Kind 15: laid out as a video information whose first word is the video
 * state instead of the present flag. */
typedef struct ko_call_video_state_t
{
    ko_call_common_header_t hdr;
    pj_uint32_t state;
    pj_uint32_t codec;
    pj_uint32_t enc_supported;
    pj_uint32_t orientation;
    pj_uint32_t device_orientation;
    pj_uint32_t screen_width;
    pj_uint32_t screen_height;
    char dec[KO_CALL_MSG_TEXT_SIZE];
    pj_uint32_t voip_settings_type;
    voip_params_t voip_params;
    char device[KO_CALL_MSG_TEXT_SIZE];
    char peer_device[KO_CALL_MSG_TEXT_SIZE];
} ko_call_video_state_t;

typedef struct ko_call_video_state_ack_t    /* kind 20 */
{
    ko_call_common_header_t hdr;
    pj_uint32_t voip_settings_type;
    voip_params_t voip_params;
} ko_call_video_state_ack_t;

typedef struct ko_call_group_info_msg_t     /* kind 17 */
{
    ko_call_common_header_t hdr;
    ko_call_relay_info_t relay;             /* transaction_id all bits: none */
    voip_params_t voip_params;
    ko_call_group_info_t group_info;
} ko_call_group_info_msg_t;

/* Kinds 7 and 8: the converter makes kind 7; the handlers decide whether it
 * acts as a NACK. */
typedef struct ko_call_offer_ack_t
{
    ko_call_common_header_t hdr;
    ko_call_relay_info_t relay;
    voip_params_t voip_params[KO_CALL_MSG_MAX_ACK_PARAMS];
    pj_uint64_t voip_params_count;          /* 0 to 5 */
    ko_call_participant_info_t user_info;   /* callee of a one-to-one call */
    ko_call_group_info_t group_info;
    pj_uint8_t error_count;                 /* 0 to 4 */
    ko_call_ack_error_t errors[KO_CALL_MSG_MAX_ACK_ERRORS];
    ko_call_fs_upload_options_t fs_upload;
    pj_uint32_t joinable;
} ko_call_offer_ack_t;

typedef struct ko_call_accept_ack_t         /* kind 23 */
{
    ko_call_common_header_t hdr;
    ko_call_relay_info_t relay;
    pj_uint16_t peer_pid;
    pj_uint32_t voip_settings_type;
    voip_params_t voip_params;
    pj_uint32_t error;                      /* non-zero: refused, a NACK */
    struct ko_call_jid_t *error_device_jid;
} ko_call_accept_ack_t;

typedef struct ko_call_lobby_ack_t          /* kind 25 */
{
    ko_call_common_header_t hdr;
    ko_call_group_info_t group_info;
    pj_uint32_t error;
} ko_call_lobby_ack_t;

/* Usable counts of these bodies, bounded by their arrays (see
 * ko_call_msg.h). */
PJ_DECL(unsigned) ko_call_offer_video_count(const ko_call_offer_t *offer);
/* Bytes per key slot, at most 32. */
PJ_DECL(unsigned) ko_call_offer_key_length(const ko_call_offer_t *offer);
PJ_DECL(unsigned) ko_call_offer_ack_params_count(const ko_call_offer_ack_t *ack);
PJ_DECL(unsigned) ko_call_offer_ack_error_count(const ko_call_offer_ack_t *ack);

PJ_END_DECL

#endif /* __KO_CALL_MSG_OFFER_H__ */
