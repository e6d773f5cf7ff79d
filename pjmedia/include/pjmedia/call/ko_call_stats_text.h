/* What the stream statistics log and the debug statistics text
 * share: byte counts, path kinds, network media and protocols, the short
 * label of a peer, the codec name of a FourCC and the time since a
 * statistics update. Pure functions. */
#ifndef __KO_CALL_STATS_TEXT_H__
#define __KO_CALL_STATS_TEXT_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* Room of a byte-count text, a peer label and a last-update text,
 * terminator included. */
#define KO_CALL_BYTE_COUNT_TEXT_SIZE 16
#define KO_CALL_PEER_LABEL_SIZE 5
#define KO_CALL_LAST_UPDATE_TEXT_SIZE 80

/* A count below 1000 as is, from 1,000,000 on as "<millions>.<rest>M",
 * else "<thousands>.<rest>K"; the rest is a plain number, not padded
 * (1,050,000 is "1.50000M"). A text that does not fit logs "pj_sprintf_s
 * error %d, at %s:%u" (sender "pj_str_util"), leaves out empty and
 * answers 70019; 70004 for no out or size. */
PJ_DECL(pj_status_t) ko_call_byte_count_text(pj_uint64_t count, char *out, pj_size_t size);

/* Path kinds as the stream log names them: 1 "peer", 2 "udp relay",
 * 3 "tcp relay", else "none". */
PJ_DECL(const char *) ko_call_stream_path_kind_text(int kind);
/* As the debug text names them: 0 "Unknown", 1 "P2P", 2 "UDP Relay",
 * 3 "TCP Relay", 4 "Mixed", else "Undefined". */
PJ_DECL(const char *) ko_call_debug_path_kind_text(int kind);
/* 1 "Cellular", 2 "Wifi", 3 "None", else "Undefined". */
PJ_DECL(const char *) ko_call_network_medium_text(int medium);
/* 0 "UDP", 1 "TCP", else "Undefined". */
PJ_DECL(const char *) ko_call_transport_protocol_text(int protocol);

/* The last four characters of the JID text's part before "@" (of the
 * whole text without "@"; fewer when shorter) into out. 70004 for no
 * out or a size below KO_CALL_PEER_LABEL_SIZE; a NULL jid gives "". */
PJ_DECL(pj_status_t) ko_call_peer_label(const char *jid, char *out, pj_size_t size);

/* The name of a video codec's FourCC ("H264", "VP8", "VP9", "H265"),
 * "null" for any other. */
PJ_DECL(const char *) ko_call_fourcc_codec_name(pj_uint32_t fourcc);

/* Hours, minutes, seconds and milliseconds of ms. */
typedef struct ko_call_time_parts_t
{
    long hours;
    long minutes;
    long seconds;
    long msec;
} ko_call_time_parts_t;
PJ_DECL(ko_call_time_parts_t) ko_call_split_ms(pj_uint64_t ms);

/* "never" when the direction was never updated, else the time since the
 * update as "%02ldh:%02ldm:%02ld.%03lds ago". 70004 for no out or size;
 * 70019 (out empty) when it does not fit. */
PJ_DECL(pj_status_t) ko_call_last_update_text(pj_bool_t updated, pj_uint64_t elapsed_ms,
                                              char *out, pj_size_t size);

PJ_END_DECL

#endif /* __KO_CALL_STATS_TEXT_H__ */
