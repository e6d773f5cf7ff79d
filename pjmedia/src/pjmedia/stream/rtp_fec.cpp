/*
 * Collects outgoing RTP packets into groups and turns each closed group into FEC packets for the
 * caller to fetch. A packet enters through either the generator functions or the sender's op
 * table; both lead to the same inline helper, which adds it to the running XORs and, at a frame
 * end, decides whether to encode. New parameters wait aside until the first packet of the next
 * group, and fetching the last FEC packet empties the group. The sender wraps a heap-allocated
 * generator in pool memory and keeps its own copy of the parameters for a reset. The receiver part
 * only sets up pool memory and holds a callback.
 */
#include <pjmedia/stream/rtp_fec.h>

#include "ulpfec_int.h"

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdarg>
#include <cstring>
#include <new>

namespace {

const char *const kSender = "rtp_fec_ulp";
const char *const kGenSender = "webrtc_fec.c";

/* Above this factor a group waits for more media packets, so one FEC
 * packet is not spent on a single frame. */
const unsigned kHighFactorQ8 = 80;
const unsigned kMinMediaHighFactor = 4;
/* Excess overhead (Q8) a group may carry before it waits for more. */
const unsigned kMaxExcessOverheadQ8 = 12;

// pj_log takes a va_list, so this variadic wrapper is what builds one from ordinary arguments.
void pj_log_va(const char *sender, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    pj_log(sender, level, fmt, ap);
    va_end(ap);
}

void log_to_pj(const char *sender, int level, const char *text)
{
    // The text goes through "%s" because a percent sign in it would otherwise be read as a
    // conversion.
    pj_log_va(sender, level, "%s", text);
}

struct GenParams
{
    // FEC packets per media packet in 1/256 steps: 128 asks for one FEC packet to two media
    // packets.
    unsigned factor_q8;
    // Number of complete frames that closes a group whatever size_ok says. 0 never matches, since
    // the frame count is at least 1 when the two are compared.
    unsigned max_frames;
    unsigned min_fec_pkts;
    ulpfec_mask_type type;
    /* Bit m: a group of m packets wastes little enough on FEC and gets
     * the least FEC packets asked for. Worked out when the parameters
     * are set, not for every packet that ends a frame. */
    pj_uint64_t size_ok;
};

GenParams make_params(unsigned factor_q8, unsigned max_frames, unsigned min_fec_pkts,
                      ulpfec_mask_type type)
{
    GenParams p{factor_q8, max_frames, min_fec_pkts, type, 0};
    // Bit 0 stays clear, so an empty group is never ready. ULPFEC_MAX_MEDIA_PACKETS has to stay
    // below 64 for bit m to fit in size_ok.
    for (unsigned m = 1; m <= ULPFEC_MAX_MEDIA_PACKETS; ++m) {
        // With a factor of 64 and one FEC packet, a group of 3 fails the test below (256 < 76 * 3
        // = 228) and a group of 4 passes it (256 < 76 * 4 = 304).
        const unsigned n = ulpfec_num_fec_packets(m, factor_q8);
        /* n * 256 / m - f < 12 without the division. */
        if (n * 256 < (factor_q8 + kMaxExcessOverheadQ8) * m && n >= min_fec_pkts)
            p.size_ok |= 1ull << m;
    }
    return p;
}

} // namespace

struct ulpfec_generator
{
    /* What every packet reads or writes, together at the front. */
    unsigned frames;
    // Least media packets before group_ready agrees. It changes as soon as parameters are set,
    // even with a group open, while the other parameters wait in pending.
    unsigned min_media;
    unsigned fec_count;
    // Index of the next FEC packet to hand out; equal to fec_count when none is left.
    unsigned fec_next;
    // Parameters of the open group, taken from pending with its first packet so that they do not
    // change halfway through the group.
    GenParams cur;
    ulpfec_encoder *enc;
    GenParams pending;
    // Filled in by encode_group. The generator only lends these packets on and never frees them.
    const ulpfec_packet *fec[ULPFEC_MAX_FEC_PACKETS];
    /* The group's media packets as running XORs, sized at creation so
     * that the send path allocates nothing. */
    ulpfec_group group;
};

namespace {

// Parameters and min_media survive this. The zero group count is what makes generator_add treat
// the next packet as the first of a new group and take up pending.
void generator_clear(ulpfec_generator *g)
{
    g->group.count = 0;
    g->fec_count = 0;
    g->fec_next = 0;
    g->frames = 0;
}

/* Whether waiting for more packets would waste less on FEC. */
bool group_ready(const ulpfec_generator *g)
{
    const unsigned m = g->group.count;
    /* m / frames >= 2 without the division. */
    const unsigned min_media =
        g->frames > 0 && m >= 2 * g->frames ? g->min_media + 1 : g->min_media;
    // Take min_media 4: four packets in four frames are enough, but four packets in two frames
    // raise the minimum to 5, so the group waits for another frame.
    return (g->cur.size_ok >> m & 1) != 0 && m >= min_media;
}

} // namespace

PJ_DEF(pj_status_t) ulpfec_generator_create(ulpfec_generator **out)
{
    if (!out)
        return PJ_EINVAL;
    *out = nullptr;
    // The empty parentheses value-initialise the struct, so the counts start at zero. The nothrow
    // form returns null on failure, which the check below depends on.
    ulpfec_generator *g = new (std::nothrow) ulpfec_generator();
    if (!g) {
        PJ_LOG(1, (kSender, "ulpfec_generator_create: no memory"));
        return PJ_ENOMEM;
    }
    pj_status_t status = ulpfec_encoder_create(&g->enc);
    if (status != PJ_SUCCESS) {
        delete g;
        return status;
    }
    g->min_media = 1;
    // Works out size_ok for a factor of 0, so packets can be added before any parameters are set.
    g->pending = make_params(0, 0, 0, ULPFEC_MASK_RANDOM);
    g->cur = g->pending;
    *out = g;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ulpfec_generator_destroy(ulpfec_generator *g)
{
    if (!g)
        return PJ_EINVAL;
    ulpfec_encoder_destroy(g->enc);
    delete g;
    return PJ_SUCCESS;
}

// Only pending is written, so an open group is still encoded with its old factor and mask type. A
// min_fec_pkts that no group size reaches leaves size_ok at 0; groups then close only through
// max_frames or a caller's fec_count.
PJ_DEF(pj_status_t) ulpfec_generator_set_params(ulpfec_generator *g, unsigned factor_q8,
                                                unsigned max_frames, unsigned min_fec_pkts,
                                                ulpfec_mask_type type)
{
    if (!g || factor_q8 > 255)
        return PJ_EINVAL;
    g->pending = make_params(factor_q8, max_frames, min_fec_pkts, type);
    // A factor of 80 still allows a group of one packet; 81 asks for four.
    g->min_media = factor_q8 > kHighFactorQ8 ? kMinMediaHighFactor : 1;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ulpfec_generator_reset(ulpfec_generator *g)
{
    if (!g)
        return PJ_EINVAL;
    // Drops the open group and any FEC packets not yet fetched, but keeps the parameters.
    generator_clear(g);
    return PJ_SUCCESS;
}

namespace {

/* Encodes the group the last packet completed. */
pj_status_t generator_close(ulpfec_generator *g, unsigned fec_count)
{
    // Never zero here, as the only caller has just pushed a packet; the division below depends on
    // that.
    const unsigned media_count = g->group.count;
    unsigned factor = g->cur.factor_q8;
    if (fec_count > 0) {
        /* Past 255 when the count reaches the media count; the encoder
         * caps the FEC packets at the media packets. */
        const unsigned want = fec_count < media_count ? fec_count : media_count;
        // Turns the wanted count back into a factor: 2 FEC packets for 5 media packets give 512 /
        // 5 = 102. A request for 7 is first cut to 5 and gives 256.
        factor = want * 256 / media_count;
    }
    unsigned produced = 0;
    pj_status_t status = ulpfec_int::encode_group(g->enc, &g->group, factor, g->cur.type,
                                                  g->fec, &produced);
    g->fec_count = produced;
    g->fec_next = 0;
    // Normally generator_next clears the group along with the last FEC packet. With none produced
    // that never happens, so the group is dropped here.
    if (produced == 0)
        generator_clear(g);
    return status;
}

pj_status_t refuse_length(unsigned length)
{
    // Splits the caller's single range test back into two errors. The group has not been touched
    // at this point.
    if (length < ULPFEC_RTP_HEADER_SIZE)
        return PJ_EINVAL;
    /* A packet whose copy or FEC packet would pass its data area is left
     * unprotected; the group goes on without it. */
    ulpfec_log(kGenSender, 3, "AddRtpPacketAndGenerateFec: media packet %u bytes is larger "
               "than %d, not protected", length, ULPFEC_MAX_MEDIA_SIZE);
    return PJ_ETOOBIG;
}

/* One sent packet, for a generator and packet known to be there: the only
 * checks are on what the packet's length and the group's size allow. */
[[gnu::always_inline]]
inline pj_status_t generator_add(ulpfec_generator *g, const pj_uint8_t *packet, unsigned length,
                                 unsigned fec_count, pj_bool_t end_of_frame)
{
    /* One test for both limits: a length below the RTP header wraps. */
    if (length - ULPFEC_RTP_HEADER_SIZE > ULPFEC_MAX_PAYLOAD)
        return refuse_length(length);
    const unsigned held = g->group.count;
    if (held == 0) {
        /* Handed-out FEC packets of the last group are done with now. */
        g->fec_count = 0;
        g->fec_next = 0;
        g->cur = g->pending;
    } else if (held >= ULPFEC_MAX_MEDIA_PACKETS) {
        ulpfec_log(kGenSender, 3, "AddRtpPacketAndGenerateFec: Can't add media packets for the "
                   "frame. Max is %d", ULPFEC_MAX_MEDIA_PACKETS);
        return PJ_ETOOMANY;
    }
    ulpfec_int::group_push(&g->group, packet, length);

    // The top bit of byte 1 is the RTP marker bit. The length test above guarantees the byte is
    // there, and end_of_frame lets the caller end a frame without the marker.
    const bool complete = (packet[1] & 0x80) != 0 || end_of_frame;
    g->frames += complete ? 1 : 0;
    if (fec_count > 0)
        ulpfec_log(kGenSender, 6, "AddRtpPacketAndGenerateFec: complete_frame %d, media_packets_ "
                   "%d, fec_packets_number %d", complete ? 1 : 0, (int)(held + 1),
                   (int)fec_count);
    if (!complete)
        return PJ_SUCCESS;
    // A non-zero fec_count closes the group at every frame end. Otherwise it closes when
    // max_frames is reached or its size is good enough: with max_frames 3, the third complete
    // frame closes it even if its size_ok bit is clear.
    if (fec_count == 0 && g->frames != g->cur.max_frames && !group_ready(g))
        return PJ_SUCCESS;
    return generator_close(g, fec_count);
}

// Hands out one FEC packet per call, in encoding order. The callers have checked the pointers;
// when nothing is left, data and length are not written.
[[gnu::always_inline]]
inline pj_status_t generator_next(ulpfec_generator *g, const pj_uint8_t **data,
                                  unsigned *length)
{
    if (g->fec_next >= g->fec_count)
        return PJ_ENOTFOUND;
    const ulpfec_packet *p = g->fec[g->fec_next++];
    *data = p->data;
    *length = p->length;
    /* The areas stay untouched until the next group is encoded. */
    if (g->fec_next == g->fec_count) {
        // Clearing lets the next media packet start a new group but also zeroes the two counts, so
        // they are put back. After the second of two packets both are 2, which still reads as none
        // left.
        const unsigned n = g->fec_count;
        generator_clear(g);
        g->fec_count = n;
        g->fec_next = n;
    }
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) ulpfec_generator_add_packet(ulpfec_generator *g, const pj_uint8_t *packet,
                                                unsigned length, unsigned fec_count,
                                                pj_bool_t end_of_frame)
{
    // generator_add does no null checks of its own, so each entry point makes them first.
    if (!g || !packet)
        return PJ_EINVAL;
    return generator_add(g, packet, length, fec_count, end_of_frame);
}

PJ_DEF(unsigned) ulpfec_generator_pending(const ulpfec_generator *g)
{
    // FEC packets produced but not yet fetched; a null generator counts as having none.
    return g ? g->fec_count - g->fec_next : 0;
}

PJ_DEF(unsigned) ulpfec_generator_media_count(const ulpfec_generator *g)
{
    // Falls to 0 once the last FEC packet of the group has been fetched.
    return g ? g->group.count : 0;
}

PJ_DEF(pj_status_t) ulpfec_generator_next_fec(ulpfec_generator *g, const pj_uint8_t **data,
                                              unsigned *length)
{
    if (!g || !data || !length)
        return PJ_EINVAL;
    return generator_next(g, data, length);
}

namespace {

// Lets the op functions cover a null sender and a sender without state with one test.
pjmedia_rtp_fec_sender_state *state_of(pjmedia_rtp_fec_sender *s)
{
    return s ? s->state : nullptr;
}

pj_status_t op_reset(pjmedia_rtp_fec_sender *s)
{
    pjmedia_rtp_fec_sender_state *st = state_of(s);
    if (!st || !st->generator)
        return PJ_EINVAL;
    // The group goes first, then the parameters kept in the sender state are applied again for the
    // next one.
    ulpfec_generator_reset(st->generator);
    return ulpfec_generator_set_params(st->generator, st->factor_q8, st->max_frames,
                                       st->min_fec_pkts, st->mask_type);
}

pj_status_t op_destroy(pjmedia_rtp_fec_sender *s)
{
    pjmedia_rtp_fec_sender_state *st = state_of(s);
    if (!st)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "pjmedia_rtp_fec_sender_destroy"));
    // Only the generator is on the heap. The sender and its state belong to the pool and are not
    // freed here.
    ulpfec_generator_destroy(st->generator);
    // Later op calls find no generator and return an error or PJ_FALSE instead of using freed
    // memory.
    st->generator = nullptr;
    return PJ_SUCCESS;
}

pj_status_t op_set_params(pjmedia_rtp_fec_sender *s, const pjmedia_rtp_fec_params *p)
{
    return pjmedia_rtp_fec_sender_apply_params(s, p);
}

pj_status_t op_add_packet(pjmedia_rtp_fec_sender *s, const pj_uint8_t *packet,
                          unsigned payload_len, unsigned header_len, unsigned fec_count,
                          pj_bool_t end_of_frame)
{
    pjmedia_rtp_fec_sender_state *st = state_of(s);
    if (!st || !st->generator || !packet)
        return PJ_EINVAL;
    // Header and payload must lie in one contiguous buffer that starts at the RTP header, since
    // only the sum of the lengths is passed on.
    return generator_add(st->generator, packet, header_len + payload_len, fec_count,
                         end_of_frame);
}

pj_bool_t op_fec_available(pjmedia_rtp_fec_sender *s)
{
    pjmedia_rtp_fec_sender_state *st = state_of(s);
    const ulpfec_generator *g = st ? st->generator : nullptr;
    return g && g->fec_next != g->fec_count ? PJ_TRUE : PJ_FALSE;
}

pj_status_t op_get_fec_packet(pjmedia_rtp_fec_sender *s, const pj_uint8_t **data,
                              unsigned *length)
{
    pjmedia_rtp_fec_sender_state *st = state_of(s);
    if (!st || !st->generator || !data || !length)
        return PJ_EINVAL;
    return generator_next(st->generator, data, length);
}

unsigned op_max_overhead(pjmedia_rtp_fec_sender *)
{
    return ULPFEC_MAX_OVERHEAD;
}

// One constant table serves all senders. The entries are positional, so their order must follow
// the fields of the struct.
const pjmedia_rtp_fec_sender_op kSenderOp = {
    &op_reset,
    &op_destroy,
    &op_set_params,
    &op_add_packet,
    &op_fec_available,
    &op_get_fec_packet,
    &op_max_overhead,
};

} // namespace

PJ_DEF(unsigned) pjmedia_rtp_fec_factor_q8(float rate)
{
    // Written as a negation so that NaN also gives 0.
    if (!(rate > 0))
        return 0;
    // Rounds to the nearest step: a rate of 0.3 gives 76.8 + 0.5, cut to 77. A rate of 1 would
    // give 256, so the cap holds it at 255, the highest factor the generator accepts; testing
    // before the cast also keeps huge rates out of it.
    const float q8 = rate * 256 + 0.5f;
    return q8 >= 255 ? 255u : (unsigned)q8;
}

PJ_DEF(pj_status_t) pjmedia_rtp_fec_sender_apply_params(pjmedia_rtp_fec_sender *s,
                                                        const pjmedia_rtp_fec_params *p)
{
    pjmedia_rtp_fec_sender_state *st = state_of(s);
    if (!st || !p)
        return PJ_EINVAL;
    // Leaves the parameters already in force as they are.
    if (p->mode == PJMEDIA_RTP_FEC_MODE_OFF)
        return PJ_SUCCESS;
    // The state keeps its own copy because op_reset applies these values again.
    st->factor_q8 = pjmedia_rtp_fec_factor_q8(p->rate);
    st->max_frames = p->max_frames;
    st->min_fec_pkts = p->min_fec_pkts;
    // Every mode other than random and off gets the bursty mask.
    st->mask_type = p->mode == PJMEDIA_RTP_FEC_MODE_RANDOM ? ULPFEC_MASK_RANDOM
                                                           : ULPFEC_MASK_BURSTY;
    return ulpfec_generator_set_params(st->generator, st->factor_q8, st->max_frames,
                                       st->min_fec_pkts, st->mask_type);
}

PJ_DEF(pj_status_t) pjmedia_rtp_fec_sender_create(const pjmedia_rtp_fec_params *params,
                                                  pj_pool_t *pool,
                                                  pjmedia_rtp_fec_sender **out)
{
    if (out)
        *out = nullptr;
    if (!params || !pool || !out)
        return PJ_EINVAL;
    // Success with *out still null: callers must test the handle, not just the status.
    if (params->mode == PJMEDIA_RTP_FEC_MODE_OFF)
        return PJ_SUCCESS;
    PJ_LOG(4, (kSender, "pjmedia_rtp_fec_sender_create"));
    pjmedia_rtp_fec_sender *s = PJ_POOL_ZALLOC_T(pool, pjmedia_rtp_fec_sender);
    pjmedia_rtp_fec_sender_state *st =
        s ? PJ_POOL_ZALLOC_T(pool, pjmedia_rtp_fec_sender_state) : nullptr;
    if (!st) {
        PJ_LOG(1, (kSender, "pjmedia_rtp_fec_sender_create: no memory"));
        return PJ_ENOMEM;
    }
    pj_status_t status = ulpfec_generator_create(&st->generator);
    // The pool memory taken above stays with the pool, so there is nothing to free.
    if (status != PJ_SUCCESS)
        return status;
    // Must come before the parameters are applied, because that call reaches the generator through
    // s->state.
    s->state = st;
    s->op = &kSenderOp;
    // Cannot fail here: the mode is not off, the generator exists and the factor is capped at 255.
    pjmedia_rtp_fec_sender_apply_params(s, params);
    // The callback is set without a handle. Senders and receivers install the same function, so
    // repeating the call changes nothing.
    ulpfec_set_log_callback(&log_to_pj);
    *out = s;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtp_fec_receiver_create(pj_pool_t *pool,
                                                    pjmedia_rtp_fec_repaired_cb *cb,
                                                    void *user_data,
                                                    pjmedia_rtp_fec_receiver **out)
{
    if (out)
        *out = nullptr;
    if (!pool || !out)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "pjmedia_rtp_fec_receiver_create"));
    pjmedia_rtp_fec_receiver *r = PJ_POOL_ZALLOC_T(pool, pjmedia_rtp_fec_receiver);
    pjmedia_rtp_fec_rx_state *st = r ? PJ_POOL_ZALLOC_T(pool, pjmedia_rtp_fec_rx_state) : nullptr;
    if (!st) {
        PJ_LOG(1, (kSender, "pjmedia_rtp_fec_receiver_create: no memory"));
        return PJ_ENOMEM;
    }
    r->state = st;
    // A null callback is accepted and stored as it is.
    r->on_repaired = cb;
    r->user_data = user_data;
    ulpfec_set_log_callback(&log_to_pj);
    *out = r;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtp_fec_receiver_destroy(pjmedia_rtp_fec_receiver *r)
{
    if (!r)
        return PJ_EINVAL;
    // Only the callback and its user data are dropped; the receiver and its state remain in the
    // pool.
    r->on_repaired = nullptr;
    r->user_data = nullptr;
    return PJ_SUCCESS;
}
