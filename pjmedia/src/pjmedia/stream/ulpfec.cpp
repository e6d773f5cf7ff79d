#include <pjmedia/stream/ulpfec.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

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

pj_uint16_t get16(const pj_uint8_t *p)
{
    return (pj_uint16_t)((p[0] << 8) | p[1]);
}

void put16(pj_uint8_t *p, unsigned v)
{
    p[0] = (pj_uint8_t)(v >> 8);
    p[1] = (pj_uint8_t)v;
}

/* 16 bytes in one register on every target the engine builds for. */
typedef pj_uint64_t ulpfec_v16 __attribute__((vector_size(16)));

/* dst ^= src over n bytes, 32 bytes a step. */
void xor_bytes(pj_uint8_t *dst, const pj_uint8_t *src, unsigned n)
{
    unsigned i = 0;
    for (; i + 32 <= n; i += 32) {
        ulpfec_v16 a0, a1, b0, b1;
        std::memcpy(&a0, dst + i, 16);
        std::memcpy(&a1, dst + i + 16, 16);
        std::memcpy(&b0, src + i, 16);
        std::memcpy(&b1, src + i + 16, 16);
        a0 ^= b0;
        a1 ^= b1;
        std::memcpy(dst + i, &a0, 16);
        std::memcpy(dst + i + 16, &a1, 16);
    }
    for (; i + 8 <= n; i += 8) {
        pj_uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; ++i)
        dst[i] ^= src[i];
}

} // namespace

struct ulpfec_encoder
{
    ulpfec_packet fec[ULPFEC_MAX_FEC_PACKETS];
    pj_uint8_t masks[ULPFEC_MAX_FEC_PACKETS][ULPFEC_MASK_SIZE_LONG];
    unsigned mask_size;
};

PJ_DEF(pj_status_t) ulpfec_set_log_callback(ulpfec_log_callback *cb)
{
    g_log_cb.store(cb, std::memory_order_release);
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) ulpfec_log_enabled(int level)
{
    return g_log_cb.load(std::memory_order_acquire) && level <= pj_log_get_level() ? PJ_TRUE
                                                                                 : PJ_FALSE;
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
    /* Through a pointer the compiler cannot see into: knowing the area's
     * size it would inline a string move, several times slower for the
     * short packets of audio than the library's copy. */
    static void *(*const volatile copy)(void *, const void *, size_t) = &std::memcpy;
    copy(p->data, data, length);
    p->length = (pj_uint16_t)length;
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) ulpfec_encoder_mask_size(const ulpfec_encoder *enc)
{
    return enc ? enc->mask_size : 0;
}

namespace {

/* XORs every media packet a mask names into one FEC packet. The header's
 * bytes 2-3 hold the length recovery until the header is finished. */
void generate_payload(ulpfec_packet *fec, unsigned index, const pj_uint8_t *mask,
                      unsigned mask_bits, const ulpfec_packet *const *media,
                      const unsigned *pos, unsigned media_count, unsigned hdr)
{
    unsigned payload = 0;
    unsigned protected_count = 0;
    int seqs[16];
    for (int &s : seqs)
        s = -1;
    std::memset(fec->data, 0, hdr);
    for (unsigned i = 0; i < media_count; ++i) {
        if (pos[i] >= mask_bits || !mask_bit(mask, pos[i]))
            continue;
        const ulpfec_packet *p = media[i];
        const unsigned len = (unsigned)p->length - ULPFEC_RTP_HEADER_SIZE;
        /* Bytes 0-1 and the timestamp XORed, 2-3 the length recovery. */
        pj_uint64_t h, m;
        std::memcpy(&h, fec->data, 8);
        std::memcpy(&m, p->data, 8);
        m ^= h;
        std::memcpy(fec->data, &m, 8);
        fec->data[2] = (pj_uint8_t)(h >> 16 & 0xFF) ^ (pj_uint8_t)(len >> 8);
        fec->data[3] = (pj_uint8_t)(h >> 24 & 0xFF) ^ (pj_uint8_t)len;
        const pj_uint8_t *src = p->data + ULPFEC_RTP_HEADER_SIZE;
        /* Bytes past the longest packet so far are copied, not XORed, so
         * the area never needs clearing. */
        const unsigned common = len < payload ? len : payload;
        xor_bytes(fec->data + hdr, src, common);
        if (len > payload) {
            std::memcpy(fec->data + hdr + payload, src + payload, len - payload);
            payload = len;
        }
        if (protected_count < 16)
            seqs[protected_count] = get16(p->data + 2);
        ++protected_count;
    }
    fec->length = (pj_uint16_t)(hdr + payload);
    /* Twenty arguments per FEC packet: not on the hot path unless traced. */
    if (!ulpfec_log_enabled(6))
        return;
    ulpfec_log(kSender, 6,
               "GenerateFecPayloads: fec index %d, payload size %d, protected %d media packets "
               "[%d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d]",
               (int)index, (int)payload, (int)protected_count, seqs[0], seqs[1], seqs[2],
               seqs[3], seqs[4], seqs[5], seqs[6], seqs[7], seqs[8], seqs[9], seqs[10], seqs[11],
               seqs[12], seqs[13], seqs[14], seqs[15]);
}

void finalize_header(ulpfec_packet *fec, const pj_uint8_t *mask, unsigned mask_size,
                     pj_uint16_t seq_base, unsigned hdr)
{
    pj_uint8_t *d = fec->data;
    /* E cleared; L says the mask is the long one. */
    d[0] = (pj_uint8_t)((d[0] & 0x3F) | (mask_size == ULPFEC_MASK_SIZE_LONG ? 0x40 : 0));
    d[8] = d[2];
    d[9] = d[3];
    put16(d + 2, seq_base);
    put16(d + 10, fec->length - hdr);
    std::memcpy(d + 12, mask, mask_size);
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
    if (media_count > ULPFEC_MAX_MEDIA_PACKETS) {
        ulpfec_log(kSender, 3, "EncodeFec: Can't protect %d  media packets per frame. Max is %d",
                   (int)media_count, ULPFEC_MAX_MEDIA_PACKETS);
        return PJ_ETOOMANY;
    }
    for (unsigned i = 0; i < media_count; ++i) {
        if (!media[i])
            return PJ_EINVAL;
        const unsigned len = media[i]->length;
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
    }
    const unsigned n = ulpfec_num_fec_packets(media_count, factor_q8);
    if (n == 0)
        return PJ_SUCCESS;

    pj_uint8_t table[ULPFEC_MAX_FEC_PACKETS][ULPFEC_MASK_SIZE_LONG];
    const ulpfec_mask_type used =
        type == ULPFEC_MASK_BURSTY && media_count <= ULPFEC_BURSTY_MAX_MEDIA ? ULPFEC_MASK_BURSTY
                                                                             : ULPFEC_MASK_RANDOM;
    pj_status_t status = ulpfec_get_masks(used, media_count, n, table[0]);
    if (status != PJ_SUCCESS)
        return status;

    /* A packet's mask bit is its distance from the first sequence number;
     * numbers missing from the list become zero columns. */
    unsigned pos[ULPFEC_MAX_MEDIA_PACKETS];
    const pj_uint16_t base = get16(media[0]->data + 2);
    for (unsigned i = 0; i < media_count; ++i) {
        pos[i] = (pj_uint16_t)(get16(media[i]->data + 2) - base);
        if (pos[i] >= ULPFEC_MAX_MEDIA_PACKETS || (i > 0 && pos[i] <= pos[i - 1])) {
            ulpfec_log(kSender, 3, "EncodeFec: num_mask_bits < 0, return. num_media_packets %d, "
                       "num_fec_packets %d", (int)media_count, (int)n);
            return PJ_ETOOMANY;
        }
    }
    const unsigned mask_bits = pos[media_count - 1] + 1;
    enc->mask_size = mask_bits <= 16 ? ULPFEC_MASK_SIZE_SHORT : ULPFEC_MASK_SIZE_LONG;
    if (mask_bits == media_count) {
        std::memcpy(enc->masks, table, (size_t)n * ULPFEC_MASK_SIZE_LONG);
    } else {
        for (unsigned j = 0; j < n; ++j) {
            std::memset(enc->masks[j], 0, ULPFEC_MASK_SIZE_LONG);
            for (unsigned i = 0; i < media_count; ++i) {
                if (mask_bit(table[j], i))
                    enc->masks[j][pos[i] / 8] |= (pj_uint8_t)(0x80u >> (pos[i] % 8));
            }
        }
    }
    const unsigned hdr = 12 + enc->mask_size;
    for (unsigned j = 0; j < n; ++j) {
        generate_payload(&enc->fec[j], j, enc->masks[j], mask_bits, media, pos, media_count, hdr);
        finalize_header(&enc->fec[j], enc->masks[j], enc->mask_size, base, hdr);
        fec[j] = &enc->fec[j];
    }
    *fec_count = n;
    return PJ_SUCCESS;
}
