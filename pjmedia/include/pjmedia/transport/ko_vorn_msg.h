/* Vorn messages: the wrapping of every packet exchanged with the forwarding
 * server of group calls.
 *
 * A message is a 4-byte header (type 9, attribute-area length in 2-byte
 * units, message id), an optional attribute area (a flags byte, the
 * attributes in ascending flag order, one padding byte to an even length)
 * and the RTP packet as payload. All multi-byte fields are big-endian.
 *
 * The reader only ever looks inside the attribute area the header
 * announces: an attribute or a dynamic length that runs past it, or an area
 * its attributes do not account for, is refused with a status. */
#ifndef __KO_VORN_MSG_H__
#define __KO_VORN_MSG_H__

#include <pj/types.h>

#include <pjmedia/ko_bytebuf.h>

PJ_BEGIN_DECL

#define KO_VORN_MSG_TYPE 9
#define KO_VORN_HDR_LEN 4
/* Header byte 1 holds the area in 2-byte units in 7 bits. */
#define KO_VORN_MAX_AREA 254
#define KO_VORN_MAX_PAYLOAD 65535
/* The dynamic length is one byte. */
#define KO_VORN_MAX_DYN 255
/* A report: u16, u16, 8-bit, u16. */
#define KO_VORN_REPORT_LEN 7
/* An uplink report may leave out its receive bitrate. */
#define KO_VORN_UPLINK_SHORT_LEN 5

#define VORN_ATTR_FLAG_SEQ 0x01
#define VORN_ATTR_FLAG_BR 0x02
#define VORN_ATTR_FLAG_PID 0x04
#define VORN_ATTR_FLAG_DYN 0x08
#define VORN_ATTR_FLAG_UR 0x10
#define VORN_ATTR_FLAG_PR 0x20
#define VORN_ATTR_FLAG_RC 0x40
#define VORN_ATTR_FLAG_UNSUPPORTED 0x80

typedef struct ko_vorn_participant_report_t
{
    pj_uint16_t ul_bw_kbps;
    pj_uint16_t dl_bw_kbps;
    pj_uint8_t dl_plr;          /* loss fraction x 256 */
    pj_uint16_t rtt;            /* ms */
} ko_vorn_participant_report_t;

typedef struct ko_vorn_uplink_report_t
{
    pj_uint16_t echo_id;        /* id of a message the server got from us */
    pj_uint16_t delay;          /* server delay, ms */
    pj_uint8_t loss;            /* fraction x 256 */
    pj_uint16_t rx_bitrate;     /* kbps; left alone by a 5-byte report */
} ko_vorn_uplink_report_t;

/* A decoded message. The caller zeroes it; fields whose flag is clear are
 * left as they were. flags holds the flags as read, with
 * VORN_ATTR_FLAG_UR added for a report that came without payload. */
typedef struct ko_vorn_msg_t
{
    pj_uint16_t msg_id;
    pj_uint8_t flags;
    pj_uint16_t seq;
    pj_uint16_t bw_report;      /* kbps */
    pj_uint16_t pid;
    pj_uint32_t roc;
    ko_vorn_participant_report_t pr;
    ko_vorn_uplink_report_t ur;
} ko_vorn_msg_t;

/* What the relay transport attaches to an outgoing packet. */
typedef struct ko_vorn_msg_attrs_t
{
    pj_uint16_t flags;          /* only the low 8 bits are sent */
    pj_uint16_t seq;
    pj_uint16_t bw_report;
    ko_vorn_participant_report_t pr;
    pj_uint32_t roc;
} ko_vorn_msg_attrs_t;

/* Fills the 4 header bytes at hdr: type 9, no attribute area, the id.
 * PJ_EINVAL on a null header. */
PJ_DECL(pj_status_t) ko_vorn_msg_init(pj_uint8_t *hdr, pj_uint16_t msg_id);

/* Writes one message at the writer's position. Each value pointer may be
 * NULL when its flag is clear; a set flag without its value fails. dyn's
 * bytes from its position to its end are the dynamic attribute (bit 3),
 * payload's likewise the payload (NULL or empty: none). Returns the
 * message length in bytes, or -1 with a log line; the writer then stands
 * where it stopped and the caller drops the packet. A message its own
 * reader would refuse (a report bit without the dynamic attribute that
 * carries it, two reports in one, a dynamic attribute too short for its
 * report, an area or payload past its length field) is never written. */
PJ_DECL(int) ko_vorn_msg_write(ko_bytebuf *w, const ko_bytebuf *payload,
                               pj_uint16_t msg_id, pj_uint8_t flags,
                               const pj_uint16_t *seq, const pj_uint16_t *bw_report,
                               const pj_uint16_t *pid, const ko_bytebuf *dyn,
                               const pj_uint32_t *roc);

/* Writes payload with the record's attributes: the participant report
 * travels as the dynamic attribute when bit 3 is set. Participant ids,
 * uplink reports and bit 7 are never sent (-1). Returns the message length
 * or -1. */
PJ_DECL(int) ko_vorn_msg_encode(ko_bytebuf *w, const ko_bytebuf *payload,
                                pj_uint16_t msg_id, const ko_vorn_msg_attrs_t *attrs);

/* Reads one message at the reader's position into out. On success the
 * reader stands at the payload and its remaining bytes are the payload.
 * PJ_EIGNORED for no vorn message (first byte not 9, or fewer than 4
 * bytes), PJ_ETOOSMALL for an area longer than the bytes there or an
 * attribute that does not fit its area or dynamic length, PJ_ETOOBIG for a
 * payload over 65,535 bytes or an area longer than its attributes,
 * PJ_EINVAL for null arguments or two reports in one dynamic attribute, or
 * the status of the failed read. On failure the reader is put back where
 * it was; out may hold the fields read before the failure. */
PJ_DECL(pj_status_t) ko_vorn_msg_decode(ko_bytebuf *r, ko_vorn_msg_t *out);

/* Big-endian fields through the cursor: PJ_EINVAL on null arguments,
 * PJ_EEOF at the end, PJ_ETOOSMALL when fewer bytes remain. */
PJ_DECL(pj_status_t) ko_vorn_read_u16(ko_bytebuf *r, pj_uint16_t *v);
PJ_DECL(pj_status_t) ko_vorn_read_u32(ko_bytebuf *r, pj_uint32_t *v);
PJ_DECL(pj_status_t) ko_vorn_write_u16(ko_bytebuf *w, pj_uint16_t v);
PJ_DECL(pj_status_t) ko_vorn_write_u32(ko_bytebuf *w, pj_uint32_t v);

/* The 7 bytes of a report: u16, u16, 8-bit, u16. Both report kinds share
 * the shape. Nothing is written unless all 7 bytes fit. */
PJ_DECL(pj_status_t) ko_vorn_write_report(ko_bytebuf *w, pj_uint16_t a, pj_uint16_t b,
                                          pj_uint8_t c, pj_uint16_t d);

/* len is the bytes the report occupies: KO_VORN_REPORT_LEN inline in its
 * own flag position, else the dynamic attribute's length. A length too
 * short for the fields (under 7, or 5 for an uplink report without its
 * bitrate), or more than the bytes there, is refused before anything is
 * read (PJ_EEOF at the end, else PJ_ETOOSMALL); bytes past the 7th are
 * skipped. */
PJ_DECL(pj_status_t) ko_vorn_read_participant_report(ko_bytebuf *r, pj_size_t len,
                                                     ko_vorn_participant_report_t *out);
PJ_DECL(pj_status_t) ko_vorn_read_uplink_report(ko_bytebuf *r, pj_size_t len,
                                                ko_vorn_uplink_report_t *out);

PJ_END_DECL

#endif /* __KO_VORN_MSG_H__ */
