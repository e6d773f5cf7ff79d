#include <pjmedia/stream/ulpfec.h>

#include "ulpfec_int.h"

#include <pj/errno.h>
#include <pj/log.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

using ulpfec_int::copy_bytes;
using ulpfec_int::get16;
using ulpfec_int::xor2_bytes;
using ulpfec_int::xor_bytes;
using ulpfec_int::xor_to;

namespace {

const char *const kSender = "ulpfec.c";

std::atomic<ulpfec_log_callback *> g_log_cb{nullptr};

/* The mask tables, built once by rule rather than listed. A receiver reads
 * each mask from the FEC header, so only the sender depends on them. Both
 * rules put every media packet of a group into exactly one FEC packet, so
 * one loss per FEC packet is always recoverable:
 *  - random: media i belongs to FEC floor(i * k / m), contiguous blocks
 *    of near-equal size; losses scattered over the group tend to land in
 *    different blocks, and each FEC packet is only as long as its block's
 *    longest packet.
 *  - bursty: media i belongs to FEC i mod k, interleaved; a run of up to k
 *    consecutive losses hits k different FEC packets.
 * Rows of (m, k) are stored for k = 1..m after those of every smaller m. */
constexpr unsigned kRandomRows = ULPFEC_MAX_MEDIA_PACKETS * (ULPFEC_MAX_MEDIA_PACKETS + 1) *
                                 (ULPFEC_MAX_MEDIA_PACKETS + 2) / 6;
constexpr unsigned kBurstyRows = ULPFEC_BURSTY_MAX_MEDIA * (ULPFEC_BURSTY_MAX_MEDIA + 1) *
                                 (ULPFEC_BURSTY_MAX_MEDIA + 2) / 6;

unsigned first_row(unsigned m, unsigned k)
{
    return (m - 1) * m * (m + 1) / 6 + (k - 1) * k / 2;
}

struct MaskTables
{
    pj_uint8_t random[kRandomRows][ULPFEC_MASK_SIZE_LONG];
    pj_uint8_t bursty[kBurstyRows][ULPFEC_MASK_SIZE_LONG];

    MaskTables() : random(), bursty()
    {
        for (unsigned m = 1; m <= ULPFEC_MAX_MEDIA_PACKETS; ++m) {
            for (unsigned k = 1; k <= m; ++k) {
                const unsigned row = first_row(m, k);
                for (unsigned i = 0; i < m; ++i) {
                    set_bit(random[row + i * k / m], i);
                    if (m <= ULPFEC_BURSTY_MAX_MEDIA)
                        set_bit(bursty[row + i % k], i);
                }
            }
        }
    }

    static void set_bit(pj_uint8_t *mask, unsigned bit)
    {
        mask[bit / 8] |= (pj_uint8_t)(0x80u >> (bit % 8));
    }
};

/* Built on first use (about 118 kB); none when the heap fails. */
const MaskTables *tables()
{
    static const MaskTables *t = new (std::nothrow) MaskTables();
    return t;
}

bool mask_bit(const pj_uint8_t *mask, unsigned bit)
{
    return (mask[bit / 8] & (0x80u >> (bit % 8))) != 0;
}

void put16(pj_uint8_t *p, unsigned v)
{
    p[0] = (pj_uint8_t)(v >> 8);
    p[1] = (pj_uint8_t)v;
}

/* A FEC packet's media packets as one word: bit 47 - i is the group's
 * packet i, the order of the mask bytes. */
pj_uint64_t row_of(const pj_uint8_t *mask)
{
    pj_uint64_t r = 0;
    for (unsigned b = 0; b < ULPFEC_MASK_SIZE_LONG; ++b)
        r = r << 8 | mask[b];
    return r;
}

/* The lowest-numbered packet of a non-empty row. */
unsigned first_packet(pj_uint64_t row)
{
    return (unsigned)__builtin_clzll(row) - 16;
}

/* The row without packets 0..i. */
pj_uint64_t after_packet(pj_uint64_t row, unsigned i)
{
    return row & ((1ull << (47 - i)) - 1);
}

} // namespace

struct ulpfec_encoder
{
    ulpfec_packet fec[ULPFEC_MAX_FEC_PACKETS];
    pj_uint8_t masks[ULPFEC_MAX_FEC_PACKETS][ULPFEC_MASK_SIZE_LONG];
    unsigned mask_size;
    /* The last group's table masks and rows: a stream's groups mostly
     * repeat one size, so the table is read once, not per group. */
    ulpfec_mask_type last_type;
    unsigned last_media;            /* 0: nothing kept */
    unsigned last_fec;
    pj_uint8_t last_table[ULPFEC_MAX_FEC_PACKETS][ULPFEC_MASK_SIZE_LONG];
    pj_uint64_t last_rows[ULPFEC_MAX_FEC_PACKETS];
};

PJ_DEF(pj_status_t) ulpfec_set_log_callback(ulpfec_log_callback *cb)
{
    g_log_cb.store(cb, std::memory_order_release);
    return PJ_SUCCESS;
}

namespace {

/* The exported functions are not inlined into their neighbours in a
 * shared build: the per-packet path uses these. */
bool log_enabled(int level)
{
    return g_log_cb.load(std::memory_order_acquire) && level <= pj_log_get_level();
}

unsigned num_fec(unsigned media_count, unsigned factor_q8)
{
    if (media_count == 0)
        return 0;
    /* The 64-bit product keeps a large factor from wrapping. */
    pj_uint64_t n = ((pj_uint64_t)media_count * factor_q8 + 128) >> 8;
    if (n == 0 && factor_q8 > 0)
        n = 1;
    /* A given FEC count can make the factor exceed 255: never more FEC
     * packets than media packets, nor than the preallocated ones. */
    if (n > media_count)
        n = media_count;
    if (n > ULPFEC_MAX_FEC_PACKETS)
        n = ULPFEC_MAX_FEC_PACKETS;
    return (unsigned)n;
}

} // namespace

PJ_DEF(pj_bool_t) ulpfec_log_enabled(int level)
{
    return log_enabled(level) ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(void) ulpfec_log(const char *sender, int level, const char *fmt, ...)
{
    ulpfec_log_callback *cb = g_log_cb.load(std::memory_order_acquire);
    if (!cb || !fmt || level > pj_log_get_level())
        return;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    cb(sender ? sender : kSender, level, text);
}

PJ_DEF(unsigned) ulpfec_num_fec_packets(unsigned media_count, unsigned factor_q8)
{
    return num_fec(media_count, factor_q8);
}

PJ_DEF(pj_status_t) ulpfec_get_masks(ulpfec_mask_type type, unsigned media_count,
                                     unsigned fec_count, pj_uint8_t *out)
{
    const unsigned max_media =
        type == ULPFEC_MASK_BURSTY ? ULPFEC_BURSTY_MAX_MEDIA : ULPFEC_MAX_MEDIA_PACKETS;
    if (!out || fec_count < 1 || fec_count > media_count || media_count > max_media)
        return PJ_EINVAL;
    const MaskTables *t = tables();
    if (!t)
        return PJ_ENOMEM;
    const unsigned row = first_row(media_count, fec_count);
    const pj_uint8_t(*rows)[ULPFEC_MASK_SIZE_LONG] =
        type == ULPFEC_MASK_BURSTY ? t->bursty : t->random;
    std::memcpy(out, rows[row], (size_t)fec_count * ULPFEC_MASK_SIZE_LONG);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ulpfec_encoder_create(ulpfec_encoder **out)
{
    if (!out)
        return PJ_EINVAL;
    *out = new (std::nothrow) ulpfec_encoder();
    if (!*out) {
        PJ_LOG(1, (kSender, "ulpfec_encoder_create: no memory"));
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ulpfec_encoder_destroy(ulpfec_encoder *enc)
{
    delete enc;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ulpfec_packet_set(ulpfec_packet *p, const pj_uint8_t *data, unsigned length)
{
    if (!p || !data || length > ULPFEC_PACKET_SIZE)
        return PJ_EINVAL;
    copy_bytes(p->data, data, length);
    p->length = (pj_uint16_t)length;
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) ulpfec_encoder_mask_size(const ulpfec_encoder *enc)
{
    return enc ? enc->mask_size : 0;
}

PJ_DEF(pj_status_t) ulpfec_group_reset(ulpfec_group *g)
{
    if (!g)
        return PJ_EINVAL;
    g->count = 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ulpfec_group_add(ulpfec_group *g, const pj_uint8_t *packet,
                                     unsigned length)
{
    if (!g || !packet || length < ULPFEC_RTP_HEADER_SIZE)
        return PJ_EINVAL;
    if (length > ULPFEC_MAX_MEDIA_SIZE)
        return PJ_ETOOBIG;
    if (g->count >= ULPFEC_MAX_MEDIA_PACKETS)
        return PJ_ETOOMANY;
    ulpfec_int::group_push(g, packet, length);
    return PJ_SUCCESS;
}

void ulpfec_int::group_push_any(ulpfec_group *g, const pj_uint8_t *packet, unsigned length)
{
    const unsigned i = g->count;
    const unsigned len = length - ULPFEC_RTP_HEADER_SIZE;
    const pj_uint8_t *src = packet + ULPFEC_RTP_HEADER_SIZE;
    pj_uint8_t *run = g->run[i];
    pj_uint64_t head;
    std::memcpy(&head, packet, 8);
    const pj_uint16_t seq = get16(packet + 2);
    g->seq[i] = seq;
    g->len[i] = (pj_uint16_t)len;
    g->count = i + 1;
    if (i == 0) {
        copy_bytes(run, src, len);
        g->run_len[0] = (pj_uint16_t)len;
        g->run_head[0] = head;
        g->run_len_xor[0] = (pj_uint16_t)len;
        g->consecutive = PJ_TRUE;
        return;
    }
    const pj_uint8_t *prev = g->run[i - 1];
    const unsigned prev_len = g->run_len[i - 1];
    g->run_head[i] = g->run_head[i - 1] ^ head;
    g->run_len_xor[i] = (pj_uint16_t)(g->run_len_xor[i - 1] ^ len);
    g->consecutive = g->consecutive & (seq == (pj_uint16_t)(g->seq[i - 1] + 1));
    const unsigned common = len < prev_len ? len : prev_len;
    xor_to(run, prev, src, common);
    /* Past the shorter one the longer one's bytes stand alone. */
    if (len > prev_len)
        copy_bytes(run + common, src + common, len - common);
    else
        copy_bytes(run + common, prev + common, prev_len - common);
    g->run_len[i] = (pj_uint16_t)(len > prev_len ? len : prev_len);
}

namespace {

/* What both encoders share once the packets are checked: the FEC count,
 * each FEC packet's row of the group's packets and its mask over the
 * sequence numbers. */
struct Plan
{
    unsigned n;
    unsigned hdr;
    pj_uint16_t base;
    const pj_uint64_t *rows;
    const pj_uint8_t (*masks)[ULPFEC_MASK_SIZE_LONG];
};

/* The limits on one packet's whole length, with the encoder's log lines. */
pj_status_t check_length(unsigned len)
{
    if (len < ULPFEC_RTP_HEADER_SIZE) {
        ulpfec_log(kSender, 3, "EncodeFec: Media packet %d bytes is smaller than RTP header.",
                   (int)len);
        return PJ_ETOOSMALL;
    }
    /* Its FEC packet would run past the data area. */
    if (len > ULPFEC_MAX_MEDIA_SIZE) {
        ulpfec_log(kSender, 3, "EncodeFec: Media packet %d bytes does not fit a FEC packet "
                   "of %d.", (int)len, ULPFEC_PACKET_SIZE);
        return PJ_ETOOBIG;
    }
    /* Fits, but the FEC packet with IP and UDP headers passes the MTU. */
    if (len + ULPFEC_MAX_OVERHEAD + 28 > ULPFEC_PACKET_SIZE)
        ulpfec_log(kSender, 3, "EncodeFec: Media packet %d bytes with overhead is larger "
                   "than %d.", (int)len, ULPFEC_PACKET_SIZE);
    return PJ_SUCCESS;
}

pj_status_t too_many(unsigned media_count)
{
    ulpfec_log(kSender, 3, "EncodeFec: Can't protect %d  media packets per frame. Max is %d",
               (int)media_count, ULPFEC_MAX_MEDIA_PACKETS);
    return PJ_ETOOMANY;
}

/* Picks the masks of m packets with these sequence numbers (known to
 * follow one another when consecutive); plan->n 0: the factor asks for
 * none. */
[[gnu::always_inline]]
inline pj_status_t plan_group(ulpfec_encoder *enc, unsigned m, const pj_uint16_t *seq,
                       bool consecutive, unsigned factor_q8, ulpfec_mask_type type, Plan *plan)
{
    const unsigned n = num_fec(m, factor_q8);
    plan->n = n;
    if (n == 0)
        return PJ_SUCCESS;

    const ulpfec_mask_type used =
        type == ULPFEC_MASK_BURSTY && m <= ULPFEC_BURSTY_MAX_MEDIA ? ULPFEC_MASK_BURSTY
                                                                   : ULPFEC_MASK_RANDOM;
    if (enc->last_media != m || enc->last_fec != n || enc->last_type != used) {
        enc->last_media = 0;
        pj_status_t status = ulpfec_get_masks(used, m, n, enc->last_table[0]);
        if (status != PJ_SUCCESS) {
            plan->n = 0;
            return status;
        }
        for (unsigned j = 0; j < n; ++j)
            enc->last_rows[j] = row_of(enc->last_table[j]);
        enc->last_type = used;
        enc->last_media = m;
        enc->last_fec = n;
    }
    const pj_uint8_t(*table)[ULPFEC_MASK_SIZE_LONG] = enc->last_table;

    /* A packet's mask bit is its distance from the first sequence number;
     * numbers missing from the list become zero columns. */
    unsigned pos[ULPFEC_MAX_MEDIA_PACKETS];
    const pj_uint16_t base = seq[0];
    for (unsigned i = 0; i < m && !consecutive; ++i) {
        pos[i] = (pj_uint16_t)(seq[i] - base);
        if (pos[i] >= ULPFEC_MAX_MEDIA_PACKETS || (i > 0 && pos[i] <= pos[i - 1])) {
            ulpfec_log(kSender, 3, "EncodeFec: num_mask_bits < 0, return. num_media_packets %d, "
                       "num_fec_packets %d", (int)m, (int)n);
            plan->n = 0;
            return PJ_ETOOMANY;
        }
    }
    const unsigned mask_bits = consecutive ? m : pos[m - 1] + 1;
    enc->mask_size = mask_bits <= 16 ? ULPFEC_MASK_SIZE_SHORT : ULPFEC_MASK_SIZE_LONG;
    plan->masks = table;
    if (mask_bits != m) {
        plan->masks = enc->masks;
        for (unsigned j = 0; j < n; ++j) {
            std::memset(enc->masks[j], 0, ULPFEC_MASK_SIZE_LONG);
            for (unsigned i = 0; i < m; ++i) {
                if (mask_bit(table[j], i))
                    enc->masks[j][pos[i] / 8] |= (pj_uint8_t)(0x80u >> (pos[i] % 8));
            }
        }
    }
    plan->rows = enc->last_rows;
    plan->hdr = ULPFEC_RTP_HEADER_SIZE + enc->mask_size;
    plan->base = base;
    return PJ_SUCCESS;
}

/* The FEC header in front of a finished payload. head holds the XOR of
 * the protected packets' bytes 0-7, len_xor that of their payload
 * lengths. */
[[gnu::always_inline]]
inline void finish_fec(ulpfec_packet *fec, pj_uint64_t head, unsigned len_xor, unsigned payload,
                const pj_uint8_t *mask, unsigned mask_size, pj_uint16_t base)
{
    pj_uint8_t *d = fec->data;
    std::memcpy(d, &head, 8);
    /* E cleared; L says the mask is the long one. */
    d[0] = (pj_uint8_t)((d[0] & 0x3F) | (mask_size == ULPFEC_MASK_SIZE_LONG ? 0x40 : 0));
    put16(d + 2, base);
    put16(d + 8, len_xor);
    put16(d + 10, payload);
    /* Two fixed sizes: no library call. */
    if (mask_size == ULPFEC_MASK_SIZE_LONG)
        std::memcpy(d + 12, mask, ULPFEC_MASK_SIZE_LONG);
    else
        std::memcpy(d + 12, mask, ULPFEC_MASK_SIZE_SHORT);
    fec->length = (pj_uint16_t)(ULPFEC_RTP_HEADER_SIZE + mask_size + payload);
}

/* Twenty arguments per FEC packet: not on the hot path unless traced. */
void log_payload(unsigned index, unsigned payload, pj_uint64_t row, const pj_uint16_t *seq)
{
    int seqs[16];
    for (int &s : seqs)
        s = -1;
    unsigned count = 0;
    for (; row; ++count) {
        const unsigned i = first_packet(row);
        if (count < 16)
            seqs[count] = seq[i];
        row = after_packet(row, i);
    }
    ulpfec_log(kSender, 6,
               "GenerateFecPayloads: fec index %d, payload size %d, protected %d media packets "
               "[%d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d]",
               (int)index, (int)payload, (int)count, seqs[0], seqs[1], seqs[2], seqs[3],
               seqs[4], seqs[5], seqs[6], seqs[7], seqs[8], seqs[9], seqs[10], seqs[11],
               seqs[12], seqs[13], seqs[14], seqs[15]);
}

/* XORs every media packet of a row into one FEC payload of *payload
 * bytes. Bytes past the longest packet so far are copied, not XORed, so
 * the area never needs clearing. */
void fold_packets(pj_uint8_t *dst, unsigned *payload, pj_uint64_t row,
                  const ulpfec_packet *const *media, pj_uint64_t *head, unsigned *len_xor)
{
    unsigned have = 0;
    while (row) {
        const unsigned i = first_packet(row);
        row = after_packet(row, i);
        const ulpfec_packet *p = media[i];
        const unsigned len = (unsigned)p->length - ULPFEC_RTP_HEADER_SIZE;
        pj_uint64_t h;
        std::memcpy(&h, p->data, 8);
        *head ^= h;
        *len_xor ^= len;
        const pj_uint8_t *src = p->data + ULPFEC_RTP_HEADER_SIZE;
        const unsigned common = len < have ? len : have;
        xor_bytes(dst, src, common);
        if (len > have) {
            copy_bytes(dst + have, src + have, len - have);
            have = len;
        }
    }
    *payload = have;
}

/* The same from a group's running XORs: each run a..b-1 of consecutive
 * packets in the row is run[b-1] ^ run[a-1], over the longest packet of
 * the run; past its end run[a-1] counts as zero. */
[[gnu::always_inline]]
inline void fold_runs(pj_uint8_t *dst, unsigned *payload, pj_uint64_t row, const ulpfec_group *g,
               pj_uint64_t *head, unsigned *len_xor)
{
    unsigned have = 0;
    while (row) {
        const unsigned a = first_packet(row);
        /* The ones from bit 47 - a down. */
        const unsigned b = a + (unsigned)__builtin_clzll(~(row << (16 + a)));
        row = after_packet(row, b - 1);
        *head ^= g->run_head[b - 1] ^ (a > 0 ? g->run_head[a - 1] : 0);
        *len_xor ^= g->run_len_xor[b - 1] ^ (a > 0 ? g->run_len_xor[a - 1] : 0u);
        unsigned len = g->run_len[b - 1];
        if (a > 0) {
            len = 0;
            for (unsigned i = a; i < b; ++i) {
                if (g->len[i] > len)
                    len = g->len[i];
            }
        }
        const pj_uint8_t *hi = g->run[b - 1];
        if (a == 0 && have == 0) {
            /* The packets so far, as one FEC packet of a group has it. */
            copy_bytes(dst, hi, len);
            have = len;
            continue;
        }
        const pj_uint8_t *lo = a > 0 ? g->run[a - 1] : nullptr;
        unsigned lo_len = 0;
        if (a > 0)
            lo_len = g->run_len[a - 1] < len ? g->run_len[a - 1] : len;
        const unsigned old = have < len ? have : len;
        /* Below both: dst ^= hi ^ lo; then whichever of dst and lo ends
         * first leaves the other two. */
        const unsigned both = lo_len < old ? lo_len : old;
        xor2_bytes(dst, hi, lo, both);
        if (lo_len <= old) {
            xor_bytes(dst + both, hi + both, old - both);
            copy_bytes(dst + old, hi + old, len - old);
        } else {
            xor_to(dst + both, hi + both, lo + both, lo_len - both);
            copy_bytes(dst + lo_len, hi + lo_len, len - lo_len);
        }
        if (len > have)
            have = len;
    }
    *payload = have;
}

} // namespace

PJ_DEF(pj_status_t) ulpfec_encoder_encode(ulpfec_encoder *enc,
                                          const ulpfec_packet *const *media,
                                          unsigned media_count, unsigned factor_q8,
                                          ulpfec_mask_type type,
                                          const ulpfec_packet **fec, unsigned *fec_count)
{
    if (fec_count)
        *fec_count = 0;
    if (!enc || !media || !fec || !fec_count)
        return PJ_EINVAL;
    if (media_count > ULPFEC_MAX_MEDIA_PACKETS)
        return too_many(media_count);
    pj_uint16_t seq[ULPFEC_MAX_MEDIA_PACKETS];
    for (unsigned i = 0; i < media_count; ++i) {
        if (!media[i])
            return PJ_EINVAL;
        pj_status_t status = check_length(media[i]->length);
        if (status != PJ_SUCCESS)
            return status;
        seq[i] = get16(media[i]->data + 2);
    }
    Plan plan;
    pj_status_t status = plan_group(enc, media_count, seq, false, factor_q8, type, &plan);
    if (status != PJ_SUCCESS || plan.n == 0)
        return status;
    const bool traced = log_enabled(6);
    for (unsigned j = 0; j < plan.n; ++j) {
        ulpfec_packet *f = &enc->fec[j];
        pj_uint64_t head = 0;
        unsigned len_xor = 0, payload = 0;
        fold_packets(f->data + plan.hdr, &payload, plan.rows[j], media, &head, &len_xor);
        finish_fec(f, head, len_xor, payload, plan.masks[j], enc->mask_size, plan.base);
        if (traced)
            log_payload(j, payload, plan.rows[j], seq);
        fec[j] = f;
    }
    *fec_count = plan.n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ulpfec_encoder_encode_group(ulpfec_encoder *enc, const ulpfec_group *g,
                                                unsigned factor_q8, ulpfec_mask_type type,
                                                const ulpfec_packet **fec, unsigned *fec_count)
{
    if (fec_count)
        *fec_count = 0;
    if (!enc || !g || !fec || !fec_count)
        return PJ_EINVAL;
    if (g->count > ULPFEC_MAX_MEDIA_PACKETS)
        return too_many(g->count);
    /* A group not built by ulpfec_group_add. */
    if (g->count > 0 && g->run_len[g->count - 1] > ULPFEC_MAX_PAYLOAD)
        return PJ_EINVAL;
    return ulpfec_int::encode_group(enc, g, factor_q8, type, fec, fec_count);
}

pj_status_t ulpfec_int::encode_group(ulpfec_encoder *enc, const ulpfec_group *g,
                                     unsigned factor_q8, ulpfec_mask_type type,
                                     const ulpfec_packet **fec, unsigned *fec_count)
{
    *fec_count = 0;
    const unsigned m = g->count;
    /* The group took only packets that fit; the longest one says whether
     * any needs the MTU line. */
    if (m > 0 && g->run_len[m - 1] + ULPFEC_RTP_HEADER_SIZE + ULPFEC_MAX_OVERHEAD + 28 >
                     ULPFEC_PACKET_SIZE) {
        for (unsigned i = 0; i < m; ++i)
            check_length((unsigned)g->len[i] + ULPFEC_RTP_HEADER_SIZE);
    }
    if (m > 0 && g->consecutive && num_fec(m, factor_q8) == 1) {
        /* Either table puts every packet of a group under its single FEC
         * packet, and the packets so far are the group's last run. */
        const unsigned mask_size = m <= 16 ? ULPFEC_MASK_SIZE_SHORT : ULPFEC_MASK_SIZE_LONG;
        const pj_uint64_t row = ((1ull << m) - 1) << (ULPFEC_MAX_MEDIA_PACKETS - m);
        pj_uint8_t mask[ULPFEC_MASK_SIZE_LONG];
        put16(mask, (unsigned)(row >> 32));
        put16(mask + 2, (unsigned)(row >> 16) & 0xFFFF);
        put16(mask + 4, (unsigned)row & 0xFFFF);
        ulpfec_packet *f = &enc->fec[0];
        const unsigned payload = g->run_len[m - 1];
        enc->mask_size = mask_size;
        copy_bytes(f->data + ULPFEC_RTP_HEADER_SIZE + mask_size, g->run[m - 1], payload);
        finish_fec(f, g->run_head[m - 1], g->run_len_xor[m - 1], payload, mask, mask_size,
                   g->seq[0]);
        if (log_enabled(6))
            log_payload(0, payload, row, g->seq);
        fec[0] = f;
        *fec_count = 1;
        return PJ_SUCCESS;
    }
    Plan plan;
    pj_status_t status =
        plan_group(enc, m, g->seq, g->consecutive != PJ_FALSE, factor_q8, type, &plan);
    if (status != PJ_SUCCESS || plan.n == 0)
        return status;
    const bool traced = log_enabled(6);
    for (unsigned j = 0; j < plan.n; ++j) {
        ulpfec_packet *f = &enc->fec[j];
        pj_uint64_t head = 0;
        unsigned len_xor = 0, payload = 0;
        fold_runs(f->data + plan.hdr, &payload, plan.rows[j], g, &head, &len_xor);
        finish_fec(f, head, len_xor, payload, plan.masks[j], enc->mask_size, plan.base);
        if (traced)
            log_payload(j, payload, plan.rows[j], g->seq);
        fec[j] = f;
    }
    *fec_count = plan.n;
    return PJ_SUCCESS;
}
