/* The per-direction RTP state of a media channel: the outgoing header
 * template with its numbering and timestamps, the split of incoming packets
 * into header, extension block and payload, the tracking of the peer's
 * sequence numbers, and the receive counters.
 *
 * A session is not locked: each one serves one direction of one stream,
 * under that stream's lock. Its owner allocates it; init zeroes it, and it
 * holds nothing that needs releasing. */
#ifndef __KO_RTP_SESSION_H__
#define __KO_RTP_SESSION_H__

#include <pj/types.h>
#include <pj/pool.h>
#include <pjmedia/errno.h>
#include <pjmedia/ko_bytebuf.h>
#include <pjmedia/stream/rtp_ext.h>
#include <pjmedia/stream/rtp_extender.h>

PJ_BEGIN_DECL

/* Wrong RTP version (PJMEDIA_RTP_EINVER); a header, CSRC list, extension
 * or padding longer than the packet (PJMEDIA_RTP_EINLEN): pjmedia/errno.h. */

#define PJMEDIA_RTP_HDR_LEN     12
/* Extension data bytes the outgoing template has room for. */
#define PJMEDIA_RTP_EXT_DATA_MAX 32

/* Sequence record (RFC 3550 appendix A.1, with the timestamp of the packet
 * that last advanced max_seq and a configurable probation). */
typedef struct pjmedia_rtp_seq_session
{
    pj_uint32_t max_seq;        /* 16-bit value */
    pj_uint32_t last_ts;
    pj_uint32_t cycles;         /* wraps << 16 */
    pj_uint32_t base_seq;
    pj_uint32_t bad_seq;
    pj_uint32_t probation_init; /* in-order packets before a new source is valid */
    pj_uint32_t probation;      /* still needed */
    pj_uint32_t unanchored;     /* max_seq is init's guess, no packet's */
} pjmedia_rtp_seq_session;

/* Flag bits of pjmedia_rtp_seq_status. */
#define PJMEDIA_RTP_SEQ_BAD             0x01
#define PJMEDIA_RTP_SEQ_BAD_PT          0x02
#define PJMEDIA_RTP_SEQ_SSRC_CHANGED    0x04
#define PJMEDIA_RTP_SEQ_DUPLICATE       0x08
#define PJMEDIA_RTP_SEQ_OUT_OF_ORDER    0x10
#define PJMEDIA_RTP_SEQ_PROBATION       0x20
#define PJMEDIA_RTP_SEQ_RESTARTED       0x40

typedef struct pjmedia_rtp_seq_status
{
    pj_uint16_t flag;
    pj_uint16_t diff;   /* how far max_seq advanced: 1 in probation, 0 when it did not */
} pjmedia_rtp_seq_status;

/* Bit of ext_type_mask for the audio carried behind a video payload (id 7). */
#define PJMEDIA_RTP_EXT_MASK_AP         0x0040

typedef struct pjmedia_rtp_session
{
    pj_uint8_t hdr_template[PJMEDIA_RTP_HDR_LEN];   /* wire order */
    /* Outgoing extension header right behind the template, so that both go
     * out as one block: profile (2 bytes as on the wire), length in words
     * (network order), data. Profile 0 sends the next packet without
     * extension. */
    pj_uint8_t ext_area[4 + PJMEDIA_RTP_EXT_DATA_MAX];
    rtp_extender *extender;     /* NULL, one extender, or a multiple header */
    pj_uint32_t ext_type_mask;  /* bit (id - 1) per extension type */
    /* Set by the streams when they create these kinds, so that their values
     * are updated without searching the extender tree. */
    rtp_extender *fast_ramp_ext;
    rtp_extender *initial_bw_ext;
    rtp_extender *tsn_ext;
    rtp_extender *subscription_ext;
    rtp_extender *loss_info_ext;
    pjmedia_rtp_seq_session seq_ctrl;
    pj_uint16_t default_pt;
    pj_uint32_t tx_count;       /* extended outgoing sequence; the header carries its low 16 bits */
    pj_uint32_t peer_ssrc;      /* 0 until the first packet */
    pj_uint32_t rx_count;       /* accepted received packets */
    pj_int32_t rfc_mode;
    pj_uint8_t pt_map[3];       /* sent instead of 111, 97, 102 in rfc_mode */
    pj_uint32_t ext_id_map[2];  /* wire ids for ext 13 and ext 2 */
} pjmedia_rtp_session;

/* Zeroes and fills the session. An SSRC of 0 or 0xFFFFFFFF is replaced by
 * a random one. pt_map packs the three map bytes, the first lowest;
 * ext_id_map may be NULL (both ids 0). PJ_EINVAL without a session. */
PJ_DECL(pj_status_t) pjmedia_rtp_session_init(pjmedia_rtp_session *ses,
                                              int default_pt,
                                              pj_uint32_t ssrc,
                                              pj_uint16_t first_seq,
                                              int rfc_mode,
                                              pj_uint32_t pt_map,
                                              const pj_uint32_t *ext_id_map);

/* 111, 97 and 102 through pt_map; any other payload type unchanged. */
PJ_DECL(int) pjmedia_rtp_map_pt(const pjmedia_rtp_session *ses, int pt);

/* Timestamp of the template += step. */
PJ_DECL(pj_status_t) pjmedia_rtp_add_ts(pj_uint8_t *hdr_template,
                                        pj_uint32_t ts_step);

/* Asks the extender for its tag and size and reserves the extension
 * header of the next packet in ext_area. hdrlen: 16 + 4 x words, or 12
 * when nothing is to be sent (no extender, a refusal, more than 32 data
 * bytes); then the next packet goes without extension. */
PJ_DECL(pj_status_t) pjmedia_rtp_prepare_ext_header(pjmedia_rtp_session *ses,
                                                    int *hdrlen);

/* Advances the timestamp; for a non-empty payload numbers the packet and
 * points rtphdr at the template. With an extension reserved by prepare the
 * extender writes its value behind the template (payload_len as its
 * bound), the X bit is set and hdrlen covers the extension; a failed write
 * sends the packet without it (hdrlen 12). pt -1 takes default_pt. A
 * payload length of 0 only advances the clock and leaves the outputs as
 * they were. */
PJ_DECL(pj_status_t) pjmedia_rtp_encode_rtp(pjmedia_rtp_session *ses, int pt,
                                            int m, int payload_len,
                                            int ts_step,
                                            const void **rtphdr, int *hdrlen);

/* Validates and splits a raw packet. The extension block is parsed into
 * ext_info (the caller zeroes it and sets its switches; NULL parses into a
 * scratch record) and, when it parses, rebuilds ext_type_mask; a block
 * that does not parse is skipped by its length. extra/extra_len receive
 * the audio carried behind a video payload when both are given;
 * zero_rate_sig is set to 1 when the peer's extension shows the zero-rate
 * signature. Answers 0, PJ_EINVAL, PJMEDIA_RTP_EINVER or
 * PJMEDIA_RTP_EINLEN. */
PJ_DECL(pj_status_t) pjmedia_rtp_decode_rtp(pjmedia_rtp_session *ses,
                                            const void *pkt, int pkt_len,
                                            const void **hdr,
                                            pjmedia_rtp_ext_info *ext_info,
                                            const void **payload,
                                            unsigned *payloadlen,
                                            const void **extra,
                                            unsigned *extra_len,
                                            int *zero_rate_sig);

/* The same over a cursor (from its position to its end; the cursor itself
 * is not moved). payload, and extra when given, become cursors over the
 * packet's bytes. Stricter than the raw form: an extension that does not
 * parse, or a padding count beyond the payload, refuses the packet. */
PJ_DECL(pj_status_t) pjmedia_rtp_decode_rtp_s(pjmedia_rtp_session *ses,
                                              const ko_bytebuf *pkt,
                                              const void **hdr,
                                              pjmedia_rtp_ext_info *ext_info,
                                              ko_bytebuf *payload,
                                              ko_bytebuf *extra,
                                              int *zero_rate_sig);

/* SSRC tracking, optional payload-type check against default_pt, and the
 * sequence update of a decoded packet. hdr is the 12-byte header. */
PJ_DECL(pj_status_t) pjmedia_rtp_session_update2(pjmedia_rtp_session *ses,
                                                 const void *hdr,
                                                 pjmedia_rtp_seq_status *seq_st,
                                                 int check_pt);

PJ_DECL(pj_status_t) pjmedia_rtp_seq_init(pjmedia_rtp_seq_session *seq,
                                          pj_uint16_t seq_no, pj_uint32_t ts);
PJ_DECL(pj_status_t) pjmedia_rtp_seq_reset(pjmedia_rtp_seq_session *seq,
                                           pj_uint16_t seq_no, pj_uint32_t ts);
PJ_DECL(pj_status_t) pjmedia_rtp_seq_update(pjmedia_rtp_seq_session *seq,
                                            pj_uint16_t seq_no, pj_uint32_t ts,
                                            pjmedia_rtp_seq_status *seq_status);

/* Gives the session an extender: the first becomes its extender; a
 * second turns it into a multiple header (RFC signature in rfc_mode, else
 * the reversed one) holding both; later ones join that header. PJ_EINVAL
 * without session, extender or pool; PJ_ETOOMANY when the header is full.
 * A failure to build the multiple header is logged and keeps the session
 * sending what it sent before (0). */
PJ_DECL(pj_status_t) pjmedia_rtp_session_add_extender(pjmedia_rtp_session *ses,
                                                      rtp_extender *ext,
                                                      pj_pool_t *pool);

/* Switch the session's multiple header to the RFC signature (rfc_mode
 * only) or to the zero-rate one (outside rfc_mode only), wrapping a single
 * extender, or nothing, into a new header. PJ_EINVAL without session or
 * pool or in the other mode; a failure leaves the extender as it was. */
PJ_DECL(pj_status_t) pjmedia_rtp_session_set_rfc_bede_sig(pjmedia_rtp_session *ses,
                                                          pj_pool_t *pool);
PJ_DECL(pj_status_t) pjmedia_rtp_session_set_zero_rate_sig(pjmedia_rtp_session *ses,
                                                           pj_pool_t *pool);

/* At transmission: the extender stamps its values into the packet's
 * extension (pkt_len bytes). 0 without extender, without X bit, or for an
 * extension that is not the extender's; PJ_ETOOSMALL for a packet cut
 * before the end of its CSRCs or extension; else the extender's status. */
PJ_DECL(pj_status_t) pjmedia_rtp_on_sent(pjmedia_rtp_session *ses, void *pkt,
                                         pj_size_t pkt_len);

/* What a bandwidth estimator learns of one received packet. */
typedef struct pjmedia_rtp_arrival_info
{
    pj_uint32_t ssrc;
    pj_uint16_t seq;
    pj_uint32_t size;           /* packet bytes */
    pj_uint64_t rtp_time_ms;    /* send time from the RTP timestamp and offsets */
    pj_int64_t arrival_ms;
    pj_uint64_t arrival_ts;     /* in the RTCP session's timestamp units */
    pj_int32_t cn_present;
    pj_uint16_t cn_seq;
} pjmedia_rtp_arrival_info;

struct pjmedia_rtcp_session;

/* Fills info (zeroed first) from a decoded header (12 bytes) and its
 * optional extension record. The arrival time is in microseconds of the
 * wall clock; rtcp converts it to its timestamps (0 when it has none, the
 * time is not positive or lies more than 10 s before its base). The SSRC
 * is ssrc_override when use_override is set. PJ_EINVAL without header or
 * info, or for a clock rate of 0. */
PJ_DECL(pj_status_t) pjmedia_rtp_get_arrival_info(const void *hdr,
                                                  const pjmedia_rtp_ext_info *ext_info,
                                                  unsigned clock_rate, pj_uint32_t pkt_size,
                                                  pj_int64_t arrival_us,
                                                  pj_uint32_t ssrc_override,
                                                  pj_bool_t use_override,
                                                  const struct pjmedia_rtcp_session *rtcp,
                                                  pjmedia_rtp_arrival_info *info);

PJ_END_DECL

#endif /* __KO_RTP_SESSION_H__ */
