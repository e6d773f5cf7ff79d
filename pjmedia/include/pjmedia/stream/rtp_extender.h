/* RTP header extenders: the send side of the header extensions. Each
 * extender owns one extension: its tag and id, the value size the next
 * packet needs, the value written when the packet is built, and a second
 * stamp when the packet reaches the network (time offsets and congestion
 * hints then describe the real sending time after pacing). A
 * multiple_ext_header holds up to 14 children and sends them as one-byte
 * elements under a signature.
 *
 * Extenders live in their session's pool and are not locked: the stream
 * owning the session serialises every call. */
#ifndef __PJMEDIA_STREAM_RTP_EXTENDER_H__
#define __PJMEDIA_STREAM_RTP_EXTENDER_H__

#include <pj/types.h>
#include <pjmedia/stream/rtp_ext.h>

PJ_BEGIN_DECL

typedef struct rtp_extender_op rtp_extender_op;

/* Every kind starts with its operation table; the kind is known by it. */
typedef struct rtp_extender
{
    const rtp_extender_op *op;
} rtp_extender;

struct rtp_extender_op
{
    pj_status_t (*get_tag)(rtp_extender *ext, pj_uint16_t *tag, pj_uint8_t *id);
    /* A refusal (PJ_EINVAL, PJ_EIGNORED) keeps the extension off this packet. */
    pj_status_t (*get_size)(rtp_extender *ext, pj_size_t *size);
    /* ext_hdr is the 4-byte extension header already in place (profile
     * field and length); value is right after it; bound is the packet's
     * payload length. May be NULL. */
    pj_status_t (*write)(rtp_extender *ext, const pj_uint8_t *ext_hdr,
                         pj_uint8_t *value, pj_size_t bound);
    /* At transmission; pkt_hdr is the packet's first byte. May be NULL. */
    pj_status_t (*update)(rtp_extender *ext, const pj_uint8_t *pkt_hdr,
                          pj_uint8_t *value, pj_size_t value_len,
                          pj_size_t pkt_len);
};

/* The clock of the time-driven kinds: a high-resolution counter and its
 * frequency. NULL restores pj_get_timestamp. Set before streams run. */
typedef pj_status_t rtp_extender_clock_fn(pj_timestamp *now,
                                          pj_timestamp *freq, void *user);
PJ_DECL(void) rtp_extender_set_clock(rtp_extender_clock_fn *fn, void *user);

/* Asks a video codec for a reference index (selector 1: first value of
 * "LT", 2: second value); a failure means no value. */
typedef pj_status_t rtp_ext_ref_index_fn(void *codec, int selector,
                                         pj_uint8_t *index);

enum
{
    RTP_EXT_MULTI_MAX_CHILDREN = 14,
    RTP_EXT_MULTI_MAX_BYTES = 32
};

/* Creators: 0 or PJ_ENOMEM (PJ_EINVAL without pool or out). */
PJ_DECL(pj_status_t) transmission_offset_extender_create(pj_pool_t *pool,
        unsigned clock_rate, pj_uint32_t rtp_ts_base,
        const pj_timestamp *ts_base, rtp_extender **out);
PJ_DECL(pj_status_t) short_offset_extender_create(pj_pool_t *pool,
        unsigned clock_rate, pj_uint32_t rtp_ts_base,
        const pj_timestamp *ts_base, pj_bool_t precise, rtp_extender **out);
PJ_DECL(pj_status_t) media_frame_info_extender(pj_pool_t *pool, rtp_extender **out);
PJ_DECL(pj_status_t) congestion_extender_create(pj_pool_t *pool, rtp_extender **out);
PJ_DECL(pj_status_t) initial_bandwidth_extender_create(pj_pool_t *pool,
        pj_uint32_t first_bps, pj_uint32_t second_bps, pj_bool_t enabled,
        rtp_extender **out);
PJ_DECL(pj_status_t) audio_piggyback_extender_create(pj_pool_t *pool, rtp_extender **out);
PJ_DECL(pj_status_t) ltr_flags_extender_create(pj_pool_t *pool,
        rtp_ext_ref_index_fn *get_reference_index, void *codec,
        rtp_extender **out);
PJ_DECL(pj_status_t) probing_extender_create(pj_pool_t *pool, rtp_extender **out);
PJ_DECL(pj_status_t) fast_ramp_extender_create(pj_pool_t *pool, rtp_extender **out);
PJ_DECL(pj_status_t) crc_extender_create(pj_pool_t *pool, rtp_extender **out);
PJ_DECL(pj_status_t) loss_info_extender_create(pj_pool_t *pool, rtp_extender **out);
PJ_DECL(pj_status_t) ltr_index_extender_create(pj_pool_t *pool, rtp_extender **out);
PJ_DECL(pj_status_t) stream_subscription_extender_create(pj_pool_t *pool,
        unsigned lifetime_ms, rtp_extender **out);
PJ_DECL(pj_status_t) transport_seq_num_extender(pj_pool_t *pool, rtp_extender **out);

/* Setters; each does nothing for a null extender or, where it checks, for
 * another kind. */
PJ_DECL(void) media_frame_info_extender_set_info(rtp_extender *ext, pj_uint8_t info);
PJ_DECL(void) initial_bandwidth_extender_set_enabled(rtp_extender *ext, pj_bool_t on);
PJ_DECL(void) ltr_flags_extender_update(rtp_extender *ext, pj_bool_t flag_c, pj_bool_t flag_d);
PJ_DECL(void) probing_extender_set_enabled(rtp_extender *ext, pj_bool_t on);
PJ_DECL(void) probing_extender_set_cluster(rtp_extender *ext, pj_uint8_t cluster, pj_uint8_t index);
PJ_DECL(void) fast_ramp_extender_set_enabled(rtp_extender *ext, pj_bool_t on, pj_bool_t four_byte);
PJ_DECL(void) fast_ramp_extender_set_state(rtp_extender *ext, pj_uint16_t state_a, pj_uint16_t state_b);
PJ_DECL(void) fast_ramp_extender_set_timing(rtp_extender *ext, pj_bool_t absolute,
                                            pj_int32_t offset_ms, const pj_timestamp *base);
PJ_DECL(void) fast_ramp_extender_set_stop_notification(rtp_extender *ext, pj_uint16_t stop,
                                                       pj_uint16_t rx_kbps);
PJ_DECL(void) crc_extender_set_crc(rtp_extender *ext, pj_uint16_t crc);
PJ_DECL(void) crc_extender_set_enabled(rtp_extender *ext, pj_bool_t on);
PJ_DECL(void) loss_info_extender_set_values(rtp_extender *ext, pj_uint8_t first, pj_uint8_t second);
PJ_DECL(void) ltr_index_extender_set_index(rtp_extender *ext, pj_uint8_t index);
PJ_DECL(void) ltr_index_extender_set_marked_index(rtp_extender *ext, pj_uint8_t index);
PJ_DECL(void) ltr_index_extender_enable_index(rtp_extender *ext, pj_bool_t on);
PJ_DECL(void) ltr_index_extender_enable_marked_index(rtp_extender *ext, pj_bool_t on);
PJ_DECL(void) ltr_index_extender_set_multi_format(rtp_extender *ext, pj_bool_t on);
/* which: 1 the first pair (the one sent), 0 the second. */
PJ_DECL(void) ltr_index_extender_set_pair(rtp_extender *ext, pj_uint8_t byte,
                                          pj_uint16_t value, int which);
PJ_DECL(void) ltr_index_extender_clear_pair(rtp_extender *ext, int which);
PJ_DECL(int) ltr_index_extender_get_pair(rtp_extender *ext, pj_uint8_t *byte,
                                         pj_uint16_t *value, int which);
PJ_DECL(void) transport_seq_num_extender_set_seq(rtp_extender *ext, pj_uint16_t seq);

typedef struct rtp_ext_subscription
{
    pj_uint32_t ssrc[4];
    pj_uint8_t count;      /* 0 to 4; more is cut to 4 */
    pj_bool_t subscribe;
} rtp_ext_subscription;
PJ_DECL(pj_status_t) stream_subscription_extender_update(rtp_extender *ext,
                                                         const rtp_ext_subscription *sub);

/* Multiple-extension header. ext_id_map: wire id for id 13, for id 2 (used
 * in rfc_mode); NULL keeps both. */
PJ_DECL(pj_status_t) multiple_ext_header_create(pj_pool_t *pool, pj_uint16_t sig,
                                                pj_bool_t rfc_mode,
                                                const pj_uint32_t ext_id_map[2],
                                                rtp_extender **out);
/* PJ_ETOOMANY once 14 children are held: a header sends no more. */
PJ_DECL(pj_status_t) multiple_ext_header_add(rtp_extender *hdr, rtp_extender *child);
PJ_DECL(pj_status_t) multiple_ext_header_change_sig(rtp_extender *hdr, pj_uint16_t sig);
PJ_DECL(const rtp_extender_op *) multiple_ext_header_ops_for_sig(pj_uint16_t sig);
PJ_DECL(pj_uint8_t) multiple_ext_header_map_id(const pj_uint32_t ext_id_map[2], pj_uint8_t id);
PJ_DECL(pj_status_t) multiple_ext_header_set_allow_empty(rtp_extender *hdr, pj_bool_t on);
PJ_DECL(pj_bool_t) rtp_extender_is_multiple(const rtp_extender *ext);

/* Slots 1 and 2; PJ_EINVAL for a null extender or an empty slot. */
PJ_DECL(pj_status_t) rtp_extender_get_tag(rtp_extender *ext, pj_uint16_t *tag, pj_uint8_t *id);
PJ_DECL(pj_status_t) rtp_extender_get_size(rtp_extender *ext, pj_size_t *size);

/* Builds the extension into buf (cap bytes) right after the CSRCs: profile
 * field, length, the value padded with zeros. On success sets the X bit in
 * rtp_hdr[0] and gives the bytes written; a refusal or a failed write
 * leaves both untouched (the packet goes without extension). */
PJ_DECL(pj_status_t) pjmedia_rtp_ext_build_header_ext(rtp_extender *ext,
                                                      pj_uint8_t *rtp_hdr,
                                                      pj_uint8_t *buf, pj_size_t cap,
                                                      pj_size_t bound, pj_size_t *len);
/* Writes the value behind an extension header already in buf (profile
 * field and length, as sized for this packet) without sizing again: a
 * kind whose size changes when asked (a "VO" byte skipped once, an "SS"
 * that times out) then fills exactly the room reserved for it. Zero-pads
 * the room and sets the X bit on success; a failed write leaves the X bit
 * as it was. */
PJ_DECL(pj_status_t) pjmedia_rtp_ext_write_prepared(rtp_extender *ext,
                                                    pj_uint8_t *rtp_hdr,
                                                    pj_uint8_t *buf, pj_size_t cap,
                                                    pj_size_t bound);
/* The transmission stamp on a packet of pkt_len bytes: PJ_EINVAL for a
 * null extender, no X bit, a cut header or a profile field not the
 * extender's tag; 0 when the kind has no update. */
PJ_DECL(pj_status_t) pjmedia_rtp_ext_update_sent(rtp_extender *ext, pj_uint8_t *pkt,
                                                 pj_size_t pkt_len);

PJ_END_DECL

#endif /* __PJMEDIA_STREAM_RTP_EXTENDER_H__ */
