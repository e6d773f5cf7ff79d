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
#include <pjmedia/ko_bytebuf.h>

PJ_BEGIN_DECL

/* Wrong RTP version; a header, CSRC list, extension or padding longer than
 * the packet. */
#define PJMEDIA_RTP_EINVER      220122
#define PJMEDIA_RTP_EINLEN      220125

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

/* Presence bits an extension parser reports; decode turns them into the
 * session's ext_type_mask. */
#define PJMEDIA_RTP_EXT_P_ZERO_RATE_SIG 0x0001
#define PJMEDIA_RTP_EXT_P_AP            0x0010

/* Bit of ext_type_mask for the audio carried behind a video payload (id 7). */
#define PJMEDIA_RTP_EXT_MASK_AP         0x0040

/* Parses one extension block for decode. The block (4-byte header: profile
 * field and length in words, then 4 x words data bytes) has already been
 * checked to lie inside the packet. ext_info is the caller's record, handed
 * through untouched. strict is 0 for the raw decode and 1 for the cursor
 * decode (which refuses a packet whose block does not parse). On 0 the hook
 * reports the presence bits it found and the audio-piggyback length. */
typedef pj_status_t (*pjmedia_rtp_ext_hook)(void *user_data,
                                            const pj_uint8_t *pkt,
                                            pj_size_t pkt_len,
                                            const pj_uint8_t *ext,
                                            pj_size_t ext_len,
                                            void *ext_info, int strict,
                                            pj_uint32_t *present,
                                            pj_uint16_t *ap_len);

typedef struct pjmedia_rtp_session
{
    pj_uint8_t hdr_template[PJMEDIA_RTP_HDR_LEN];   /* wire order */
    /* Outgoing extension header behind the template: profile (2 bytes as
     * on the wire), length in words (network order), data. Profile 0 sends
     * the next packet without extension. */
    pj_uint8_t ext_area[4 + PJMEDIA_RTP_EXT_DATA_MAX];
    void *extender;             /* the session's header extender, NULL = none */
    pj_uint32_t ext_type_mask;  /* bit (id - 1) per extension type */
    pjmedia_rtp_seq_session seq_ctrl;
    pj_uint16_t default_pt;
    pj_uint32_t tx_count;       /* extended outgoing sequence; the header carries its low 16 bits */
    pj_uint32_t peer_ssrc;      /* 0 until the first packet */
    pj_uint32_t rx_count;       /* accepted received packets */
    pj_int32_t rfc_mode;
    pj_uint8_t pt_map[3];       /* sent instead of 111, 97, 102 in rfc_mode */
    pj_uint32_t ext_id_map[2];  /* wire ids for ext 13 and ext 2 */
    /* Parses incoming extension blocks; NULL skips them (only their length
     * is used). */
    pjmedia_rtp_ext_hook ext_hook;
    void *ext_hook_data;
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

/* Installs (or with NULL removes) the incoming extension parser. */
PJ_DECL(pj_status_t) pjmedia_rtp_session_set_ext_hook(pjmedia_rtp_session *ses,
                                                      pjmedia_rtp_ext_hook hook,
                                                      void *user_data);

/* 111, 97 and 102 through pt_map; any other payload type unchanged. */
PJ_DECL(int) pjmedia_rtp_map_pt(const pjmedia_rtp_session *ses, int pt);

/* Timestamp of the template += step. */
PJ_DECL(pj_status_t) pjmedia_rtp_add_ts(pj_uint8_t *hdr_template,
                                        pj_uint32_t ts_step);

/* Advances the timestamp; for a non-empty payload numbers the packet and
 * points rtphdr at the template (hdrlen 12). pt -1 takes default_pt. A
 * payload length of 0 only advances the clock and leaves the outputs as
 * they were. */
PJ_DECL(pj_status_t) pjmedia_rtp_encode_rtp(pjmedia_rtp_session *ses, int pt,
                                            int m, int payload_len,
                                            int ts_step,
                                            const void **rtphdr, int *hdrlen);

/* Validates and splits a raw packet. ext_info is handed to the extension
 * hook. extra/extra_len receive the audio carried behind a video payload
 * when both are given; zero_rate_sig is set to 1 when the peer's extension
 * shows the zero-rate signature. Answers 0, PJ_EINVAL, PJMEDIA_RTP_EINVER
 * or PJMEDIA_RTP_EINLEN. An extension that does not parse is skipped. */
PJ_DECL(pj_status_t) pjmedia_rtp_decode_rtp(pjmedia_rtp_session *ses,
                                            const void *pkt, int pkt_len,
                                            const void **hdr, void *ext_info,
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
                                              const void **hdr, void *ext_info,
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

PJ_END_DECL

#endif /* __KO_RTP_SESSION_H__ */
