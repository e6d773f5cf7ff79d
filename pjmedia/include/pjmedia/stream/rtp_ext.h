/* RTP header extensions, receive side: the wire format of every extension
 * this engine sends, the process-wide table that maps a profile field or a
 * one-byte element id to its parser, and the record the parsers fill.
 *
 * "Packet header" below is the packet's first byte: the fixed 12-byte RTP
 * header, read for its X bit, CSRC count and sequence number. Every length
 * is checked against the bytes really there; nothing reads past them. */
#ifndef __PJMEDIA_STREAM_RTP_EXT_H__
#define __PJMEDIA_STREAM_RTP_EXT_H__

#include <pj/types.h>
#include <pjmedia/ko_bytebuf.h>

PJ_BEGIN_DECL

/* Two bytes on the wire, b0 then b1, have the value b0 + 256 * b1. */
#define RTP_EXT_TAG(b0, b1) ((pj_uint16_t)((pj_uint8_t)(b0) | ((pj_uint8_t)(b1) << 8)))

enum
{
    RTP_EXT_SIG_RFC = 0xDEBE,       /* 0xBE 0xDE */
    RTP_EXT_SIG_REVERSED = 0xBEDE,  /* 0xDE 0xBE */
    RTP_EXT_SIG_ZERO_RATE = 0x6F6B, /* "ko" */
    RTP_EXT_MARK_ZERO_RATE = 0x4F4B, /* "KO" */
    RTP_EXT_ID_MULTI = 15,
    RTP_EXT_TABLE_MAX = 28
};

/* Presence bits of pjmedia_rtp_ext_info.present. */
enum
{
    RTP_EXT_P_ZERO_RATE = 0x0001,
    RTP_EXT_P_OFFSET = 0x0002,
    RTP_EXT_P_VO = 0x0004,
    RTP_EXT_P_CN = 0x0008,
    RTP_EXT_P_AP = 0x0010,
    RTP_EXT_P_LT = 0x0020,
    RTP_EXT_P_FR = 0x0040,
    RTP_EXT_P_CR = 0x0080,
    RTP_EXT_P_LTR_INDEX = 0x0100,
    RTP_EXT_P_LTR_MARKED = 0x0200,
    RTP_EXT_P_IB = 0x0800,
    RTP_EXT_P_TSN = 0x1000,
    RTP_EXT_P_SS = 0x2000,
    RTP_EXT_P_LS = 0x4000
};

/* Filled by one decode; zeroed by the caller before it, all but the three
 * switches at the end, which the caller sets. */
typedef struct pjmedia_rtp_ext_info
{
    pj_uint32_t ext_len;
    pj_uint32_t present;
    pj_int32_t short_offset_ms;
    pj_uint32_t tx_offset;
    pj_uint8_t frame_info;
    pj_uint16_t cn_seq;
    pj_uint16_t ap_len;
    pj_uint16_t lt_word;
    pj_uint8_t lt_second;
    pj_uint8_t pb_cluster;
    pj_uint8_t pb_index;
    pj_uint16_t fr_state_a;
    pj_uint16_t fr_state_b;
    pj_uint16_t fr_time_ms;
    pj_uint32_t fr_time_absolute;
    pj_uint16_t fr_stop;
    pj_uint16_t fr_rx_kbps;
    pj_uint16_t crc;
    pj_uint8_t ltr_index;
    pj_uint8_t ltr_marked_index;
    pj_uint8_t ltr_byte;
    pj_uint32_t ltr_byte_present;
    pj_uint16_t ltr_value;
    pj_uint32_t ltr_value_present;
    pj_uint8_t ib_first;
    pj_uint8_t ib_second;
    pj_uint16_t tsn;
    pj_uint8_t ss_count;
    pj_uint32_t ss_subscribed;
    pj_uint16_t ss_update_seq;
    pj_uint32_t ss_ssrc[4];
    pj_uint8_t ls_first;
    pj_uint8_t ls_second;
    pj_uint32_t ltr_mode;
    pj_uint32_t li_multi_format;
    pj_uint32_t tsn_enabled;
} pjmedia_rtp_ext_info;

/* A parser answers 0, PJ_EINVAL for a value too short, or PJ_EIGNORED to
 * let another row with the same id take the value. */
typedef pj_status_t rtp_ext_raw_parser(const pj_uint8_t *pkt_hdr,
                                       const pj_uint8_t *value,
                                       pjmedia_rtp_ext_info *info,
                                       pj_size_t len, void *arg);
typedef pj_status_t rtp_ext_cursor_parser(const pj_uint8_t *pkt_hdr,
                                          ko_bytebuf *value,
                                          pjmedia_rtp_ext_info *info,
                                          void *arg);

/* Single-form or multiple-form header after the CSRCs of a packet of
 * pkt_len bytes: 0, PJ_ETOOSMALL, or the matching row parser's status. */
PJ_DECL(pj_status_t) pjmedia_rtp_ext_parse_header(const pj_uint8_t *pkt,
                                                  pj_size_t pkt_len,
                                                  pjmedia_rtp_ext_info *info);
/* The same for a block of ext_len bytes (its 4-byte header included) at
 * start, which the caller has found inside the packet from the CSRC count
 * and the block's length field: what the decode of the RTP session already
 * knows, not read again. A block outside the packet is PJ_EINVAL. */
PJ_DECL(pj_status_t) pjmedia_rtp_ext_parse_block(const pj_uint8_t *pkt,
                                                 pj_size_t pkt_len, pj_size_t start,
                                                 pj_size_t ext_len,
                                                 pjmedia_rtp_ext_info *info);
/* The same from a cursor positioned after the CSRCs; the cursor is
 * advanced past the extension. */
PJ_DECL(pj_status_t) pjmedia_rtp_ext_parse_header_s(ko_bytebuf *cur,
                                                    const pj_uint8_t *pkt_hdr,
                                                    pjmedia_rtp_ext_info *info);

/* The one-byte element list of a multiple-extension header: 0 or
 * PJ_EINVAL. */
PJ_DECL(pj_status_t) parse_multiple_extension_header(const pj_uint8_t *pkt_hdr,
                                                     const pj_uint8_t *data,
                                                     pj_size_t len,
                                                     pjmedia_rtp_ext_info *info);
PJ_DECL(pj_status_t) parse_multiple_extension_header_s(const pj_uint8_t *pkt_hdr,
                                                       ko_bytebuf *data,
                                                       pjmedia_rtp_ext_info *info);

/* Adds a row, or replaces the parsers of the row with the same tag and id:
 * 0, PJ_ETOOMANY when 28 rows exist, PJ_EINVAL for an id above 14 or no
 * raw parser. Safe while other threads parse. */
PJ_DECL(pj_status_t) pjmedia_rtp_ext_register_parser(pj_uint16_t tag,
                                                     pj_uint8_t id, void *arg,
                                                     rtp_ext_raw_parser *raw,
                                                     rtp_ext_cursor_parser *cur);
PJ_DECL(pj_status_t) fast_ramp_ext_register_parser(void);
PJ_DECL(pj_status_t) probing_ext_register_parser(void);
PJ_DECL(pj_status_t) initial_bandwidth_ext_register_parser(void);

/* Rows in the table now (16 built-in ones before any registration). */
PJ_DECL(unsigned) pjmedia_rtp_ext_table_count(void);
/* Back to the built-in rows; for tests, with no parse running. */
PJ_DECL(void) pjmedia_rtp_ext_table_reset(void);

PJ_DECL(pj_status_t) pjmedia_rtp_ext_info_get_ltr_index(const pjmedia_rtp_ext_info *info,
                                                        pj_uint8_t *out);
PJ_DECL(pj_status_t) pjmedia_rtp_ext_info_get_marked_ltr_index(const pjmedia_rtp_ext_info *info,
                                                               pj_uint8_t *out);
PJ_DECL(pj_status_t) pjmedia_rtp_ext_info_get_crc(const pjmedia_rtp_ext_info *info,
                                                  pj_uint16_t *out);
/* The extension type mask (bit id - 1) a decode's presence bits stand for;
 * the zero-rate, marked-index, transport-wide and loss bits have none. */
PJ_DECL(pj_uint32_t) pjmedia_rtp_ext_info_type_mask(const pjmedia_rtp_ext_info *info);

/* 0 without "VO"; else frame_info, with 0x04 added when raw is 0. */
PJ_DECL(pj_uint8_t) pjmedia_rtp_ext_info_get_media_frame_info(const pjmedia_rtp_ext_info *info,
                                                              pj_bool_t raw);

PJ_END_DECL

#endif /* __PJMEDIA_STREAM_RTP_EXT_H__ */
