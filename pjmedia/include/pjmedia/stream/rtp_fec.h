/* The streams' ULPFEC sender and receiver records.
 *
 * The sender protects outgoing media packets through a generator that
 * folds a group's packets into running XORs and, once the group is
 * complete, makes its FEC packets (see ulpfec.h); the stream reaches it
 * only through the sender's table of seven operations. The receiver
 * record carries the repaired-packet callback but no operations: received
 * FEC packets are only accounted by the stream. Neither has a lock: the
 * stream's OOB mutex serialises the calls. */
#ifndef __PJMEDIA_STREAM_RTP_FEC_H__
#define __PJMEDIA_STREAM_RTP_FEC_H__

#include <pjmedia/stream/ulpfec.h>

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

#define PJMEDIA_RTP_FEC_MODE_OFF    0
#define PJMEDIA_RTP_FEC_MODE_RANDOM 1   /* any other non-zero mode: bursty masks */

typedef struct pjmedia_rtp_fec_params
{
    float rate;                 /* protection rate, 0..1 */
    pj_uint8_t max_frames;      /* frames protected together at most */
    pj_uint8_t min_fec_pkts;    /* FEC packets a group needs at least */
    int mode;
} pjmedia_rtp_fec_params;

typedef struct ulpfec_generator ulpfec_generator;

typedef struct pjmedia_rtp_fec_sender_state
{
    unsigned factor_q8;         /* 0..255 */
    unsigned max_frames;
    unsigned min_fec_pkts;
    ulpfec_mask_type mask_type;
    ulpfec_generator *generator;
} pjmedia_rtp_fec_sender_state;

typedef struct pjmedia_rtp_fec_sender pjmedia_rtp_fec_sender;

typedef struct pjmedia_rtp_fec_sender_op
{
    pj_status_t (*reset)(pjmedia_rtp_fec_sender *s);
    pj_status_t (*destroy)(pjmedia_rtp_fec_sender *s);
    pj_status_t (*set_params)(pjmedia_rtp_fec_sender *s, const pjmedia_rtp_fec_params *p);
    /* packet holds header_len + payload_len bytes; fec_count 0 lets the
     * factor decide. */
    pj_status_t (*add_packet)(pjmedia_rtp_fec_sender *s, const pj_uint8_t *packet,
                              unsigned payload_len, unsigned header_len, unsigned fec_count,
                              pj_bool_t end_of_frame);
    pj_bool_t (*fec_available)(pjmedia_rtp_fec_sender *s);
    /* PJ_ENOTFOUND when none is pending. The data stays valid until the
     * next added packet. */
    pj_status_t (*get_fec_packet)(pjmedia_rtp_fec_sender *s, const pj_uint8_t **data,
                                  unsigned *length);
    unsigned (*max_overhead)(pjmedia_rtp_fec_sender *s);
} pjmedia_rtp_fec_sender_op;

struct pjmedia_rtp_fec_sender
{
    pjmedia_rtp_fec_sender_state *state;
    const pjmedia_rtp_fec_sender_op *op;
};

/* Mode 0 gives no sender (*out NULL, PJ_SUCCESS). PJ_EINVAL for a missing
 * argument, PJ_ENOMEM when the pool or the heap fails. The sender lives in
 * the pool; its generator is released by the destroy operation. */
PJ_DECL(pj_status_t) pjmedia_rtp_fec_sender_create(const pjmedia_rtp_fec_params *params,
                                                   pj_pool_t *pool,
                                                   pjmedia_rtp_fec_sender **out);

/* Takes the parameters as pending ones (mode 0 changes nothing). */
PJ_DECL(pj_status_t) pjmedia_rtp_fec_sender_apply_params(pjmedia_rtp_fec_sender *s,
                                                         const pjmedia_rtp_fec_params *p);

/* The Q8 factor of a protection rate: rounded, at most 255. */
PJ_DECL(unsigned) pjmedia_rtp_fec_factor_q8(float rate);

typedef void pjmedia_rtp_fec_repaired_cb(void *user_data, const pj_uint8_t *packet,
                                         unsigned length);

/* Received-packet state of the decoder that is not attached. */
typedef struct pjmedia_rtp_fec_rx_state
{
    unsigned media_count;
    unsigned fec_count;
} pjmedia_rtp_fec_rx_state;

typedef struct pjmedia_rtp_fec_receiver_op pjmedia_rtp_fec_receiver_op;

typedef struct pjmedia_rtp_fec_receiver
{
    pjmedia_rtp_fec_rx_state *state;
    pjmedia_rtp_fec_repaired_cb *on_repaired;
    void *user_data;
    const pjmedia_rtp_fec_receiver_op *op;     /* stays NULL */
} pjmedia_rtp_fec_receiver;

PJ_DECL(pj_status_t) pjmedia_rtp_fec_receiver_create(pj_pool_t *pool,
                                                     pjmedia_rtp_fec_repaired_cb *cb,
                                                     void *user_data,
                                                     pjmedia_rtp_fec_receiver **out);
/* Pool memory: only forgets the callback. */
PJ_DECL(pj_status_t) pjmedia_rtp_fec_receiver_destroy(pjmedia_rtp_fec_receiver *r);

/* The generator on its own, as the sender drives it. */
PJ_DECL(pj_status_t) ulpfec_generator_create(ulpfec_generator **out);
PJ_DECL(pj_status_t) ulpfec_generator_destroy(ulpfec_generator *g);
/* Pending until the next group starts. */
PJ_DECL(pj_status_t) ulpfec_generator_set_params(ulpfec_generator *g, unsigned factor_q8,
                                                 unsigned max_frames, unsigned min_fec_pkts,
                                                 ulpfec_mask_type type);
PJ_DECL(pj_status_t) ulpfec_generator_reset(ulpfec_generator *g);
/* PJ_ETOOMANY when the group already holds 48 packets, PJ_ETOOBIG (not
 * added) for a packet over ULPFEC_MAX_MEDIA_SIZE, else the encoder's
 * status when the packet completed a group. */
PJ_DECL(pj_status_t) ulpfec_generator_add_packet(ulpfec_generator *g, const pj_uint8_t *packet,
                                                 unsigned length, unsigned fec_count,
                                                 pj_bool_t end_of_frame);
PJ_DECL(unsigned) ulpfec_generator_pending(const ulpfec_generator *g);
PJ_DECL(unsigned) ulpfec_generator_media_count(const ulpfec_generator *g);
/* The next FEC packet; after the last one the generator starts a new
 * group. PJ_ENOTFOUND when none is pending. */
PJ_DECL(pj_status_t) ulpfec_generator_next_fec(ulpfec_generator *g, const pj_uint8_t **data,
                                               unsigned *length);

PJ_END_DECL

#endif
