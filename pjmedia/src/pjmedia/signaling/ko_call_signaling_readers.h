/* Readers of the elements that recur in incoming call stanzas: audio rates,
 * video encodings, capability blobs, keys, network medium, candidates,
 * relays with their endpoints and tokens, relay latencies, group
 * descriptions with their users, participants and devices, parameter sets,
 * upload options and the group JID.
 *
 * Each reader fills one record part of the message records from an
 * xmpp_node_reader and returns true on success. A reader on NULL stands for
 * an absent element; each reader says what that means for it. On failure a
 * record may be left partly filled: the conversions drop it with their pool.
 *
 * Stanzas come from other clients: every count that fills a fixed array is
 * checked against the array, every byte run against its field, and texts
 * are read with their length (attribute texts are counted strings). Log
 * lines go out under "ko_call_signaling_xml". */
#ifndef __KO_CALL_SIGNALING_READERS_H__
#define __KO_CALL_SIGNALING_READERS_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>


/* Sender name of the signaling converters' log lines. */
#define KO_CALL_SIGNALING_XML_SENDER "ko_call_signaling_xml"

/* Endpoint contents on the wire: IPv4 address and big-endian port; IPv6
 * address and port; or both, IPv4 first. Kept in network order. */
#define KO_CALL_TE_IPV4_LEN 6
#define KO_CALL_TE_IPV6_LEN 18
#define KO_CALL_TE_BOTH_LEN 24

/* Most "te" elements a candidate list takes. */
#define KO_CALL_MAX_CANDIDATE_ELEMENTS KO_CALL_MSG_MAX_CANDIDATES

/* A decoded endpoint element ("te" or "te2"). */
typedef struct ko_call_te_addr_t
{
    pj_uint8_t ipv4[4];
    pj_uint8_t ipv6[16];
    pj_uint16_t ipv4_port;
    pj_uint16_t ipv6_port;
    pj_uint8_t has_ipv4;
    pj_uint8_t has_ipv6;
} ko_call_te_addr_t;

/* One "te" of a relay latency report. */
typedef struct ko_call_relay_latency_te_t
{
    xmpp_node_data content;         /* the endpoint bytes, not yet decoded */
    pj_uint32_t latency;
    pj_uint32_t priority;           /* 128 when not given */
    pj_uint32_t ul_bw;              /* 0 when not given */
    pj_uint32_t dl_bw;
    bool has_latency;               /* "latency" was a number */
} ko_call_relay_latency_te_t;

/* "audio": absent fails; "enc" must exist and "rate" be a number. The set
 * is 8 for 48000, 4 for 24000, 2 for 16000, 1 for 8000, 0 otherwise. */
bool read_audio(const xmpp_node_reader &audio, pj_uint32_t *rates);

/* "enc": *len holds the capacity on entry and the key length on return (0
 * first); the capacity is also bounded by buf_size. Absent: true when
 * optional, else logged and false. Content of 1..capacity bytes. */
bool read_key(const xmpp_node_reader &enc, pj_uint8_t *buf, pj_size_t buf_size,
              pj_uint64_t *len, bool optional);

/* "capability": absent gives version -1, length 0. "ver" must be a
 * number; a version above 0 with 1..64 bytes of content is kept, anything
 * else reads as absent. */
bool read_capability(const xmpp_node_reader &cap, ko_call_capability_blob_t *blob);

/* "encopt": keygen 2 when absent, else its "keygen" number. */
bool read_keygen(const xmpp_node_reader &encopt, pj_uint32_t *keygen);

/* "net": medium 3 when absent, else its "medium" number. */
bool read_net_medium(const xmpp_node_reader &net, pj_uint32_t *medium);

/* Upload options from the stanza root; absent fails. */
bool read_fs_upload_options(const xmpp_node_reader &root, ko_call_fs_upload_options_t *opts);

/* "meta": the field is zeroed, then gets "group_jid" (cut to 79
 * characters, logged). Always true. */
bool read_group_jid(const xmpp_node_reader &meta, char (&group_jid)[KO_CALL_MSG_JID_SIZE]);

/* 6, 18 or 24 bytes; any other length is logged and fails. */
bool decode_endpoint(const xmpp_node_data &content, ko_call_te_addr_t *out);

/* The IPv4 address and port when there is one, else the IPv6 pair. */
void te_addr_to_endpoint(const ko_call_te_addr_t *te, ko_call_endpoint_addr_t *out);

/* "te" elements into a candidate list: more than 20 fail. A "te" whose
 * content does not decode stays a zero candidate but is counted. */
bool read_candidates(const xmpp_node_list &tes, ko_call_candidate_list_t *list);

/* Never fails; see ko_call_relay_latency_te_t. */
void read_relay_latency_te(const xmpp_node_reader &te, ko_call_relay_latency_te_t *out);

/* "relay": absent fails when required, else leaves transaction_id all bits
 * set. Needs 1..8 tokens of at most 256 bytes, "te" or "te2" endpoints (not
 * both) giving at least one relay, and an optional key of 1..24 bytes. */
bool read_relay(const xmpp_node_reader &relay, ko_call_relay_info_t *info, bool required);

/* Endpoint elements into the relay list (zeroed first); true when it holds
 * at least one relay. A full list drops further relays. */
bool read_relay_endpoints(const xmpp_node_list &list,
                          ko_call_relay_list_t *relays);

/* "video" or a stanza root into a video information; present is left to
 * the caller, except that an unknown encoding clears it. */
bool fill_video(const xmpp_node_reader &video, ko_call_video_info_t *info,
                bool enc_or_dec_required);

/* "group_info" (zeroed first): absent is true unless required. Either 1..7
 * "participant" nodes or up to 7 "user" nodes, never both. */
bool read_group_info(pj_pool_t *pool, const xmpp_node_reader &group_info,
                     ko_call_group_info_t *info, bool required);

/* A "participant" node: one device per participant. */
bool fill_active_device_info_from_participant(pj_pool_t *pool, const xmpp_node_reader &node,
                                              ko_call_participant_info_t *info);

/* A "user" node with its "device" children; a user with an error has none,
 * one without has at least one. More devices than a participant holds are
 * dropped after the fifth, with a log line. */
bool fill_user_info_from_user_node(const xmpp_node_reader &node, pj_pool_t *pool,
                                   ko_call_participant_info_t *info);

/* A "device" or "participant" node into one device information. */
bool fill_device_info(const xmpp_node_reader &node, pj_pool_t *pool,
                      ko_call_device_info_t *info);

/* The root's "voip_settings" children into params[0..*count): *count is
 * the most on entry and the number read on return. Each record starts from
 * the call defaults. */
bool read_voip_settings(pj_pool_t *pool, const char *call_id, const xmpp_node_reader &root,
                        voip_params_t *params, pj_size_t *count, bool with_audio);

/* The root's "voip_settings" attribute names the media type ("audio" 1,
 * "video" 2, else 0); when not 0 one set with the audio part is read. */
bool read_voip_settings_by_type(pj_pool_t *pool, const char *call_id,
                                const xmpp_node_reader &root, pj_uint32_t *media_type,
                                voip_params_t *params);

/* A participant of one device, the user's primary one. */
bool fill_participant_from_user_jid(pj_pool_t *pool, const ko_call_jid *user_jid,
                                    pj_uint32_t error, ko_call_participant_info_t *info);

#endif /* __KO_CALL_SIGNALING_READERS_H__ */
