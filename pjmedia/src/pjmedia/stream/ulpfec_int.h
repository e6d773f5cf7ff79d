/* What the ULPFEC group and the sender's generator share on the send
 * path: the XOR steps, adding a packet to a group and encoding a group,
 * both without the argument checks of their public forms, so a packet
 * is checked once where it comes in. Private to the stream folder. */
#ifndef __PJMEDIA_STREAM_ULPFEC_INT_H__
#define __PJMEDIA_STREAM_ULPFEC_INT_H__

#include <pjmedia/stream/ulpfec.h>

#include <pj/types.h>

#include <cstring>

namespace ulpfec_int {

/* 16 bytes in one register on every target the engine builds for. */
typedef pj_uint64_t ulpfec_v16 __attribute__((vector_size(16)));

inline ulpfec_v16 load16(const pj_uint8_t *p)
{
    ulpfec_v16 v;
    std::memcpy(&v, p, 16);
    return v;
}

inline void store16(pj_uint8_t *p, ulpfec_v16 v)
{
    std::memcpy(p, &v, 16);
}

/* dst = (kAcc ? dst : 0) ^ a ^ (kTwo ? b : 0) over n bytes, 32 a step,
 * then 16, 8, 4 and single bytes; dst may be a, never overlaps otherwise.
 * No two stores overlap: a later read of dst in steps of 16 then takes
 * each step from one store. */
template <bool kAcc, bool kTwo>
[[gnu::always_inline]]
inline void fold(pj_uint8_t *dst, const pj_uint8_t *a, const pj_uint8_t *b, unsigned n)
{
    unsigned i = 0;
    for (; i + 32 <= n; i += 32) {
        ulpfec_v16 x0 = load16(a + i), x1 = load16(a + i + 16);
        if (kAcc) {
            x0 ^= load16(dst + i);
            x1 ^= load16(dst + i + 16);
        }
        if (kTwo) {
            x0 ^= load16(b + i);
            x1 ^= load16(b + i + 16);
        }
        store16(dst + i, x0);
        store16(dst + i + 16, x1);
    }
    if (i + 16 <= n) {
        ulpfec_v16 x = load16(a + i);
        if (kAcc)
            x ^= load16(dst + i);
        if (kTwo)
            x ^= load16(b + i);
        store16(dst + i, x);
        i += 16;
    }
    if (i + 8 <= n) {
        pj_uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        if (kAcc) {
            std::memcpy(&y, dst + i, 8);
            x ^= y;
        }
        if (kTwo) {
            std::memcpy(&y, b + i, 8);
            x ^= y;
        }
        std::memcpy(dst + i, &x, 8);
        i += 8;
    }
    if (i + 4 <= n) {
        pj_uint32_t x, y;
        std::memcpy(&x, a + i, 4);
        if (kAcc) {
            std::memcpy(&y, dst + i, 4);
            x ^= y;
        }
        if (kTwo) {
            std::memcpy(&y, b + i, 4);
            x ^= y;
        }
        std::memcpy(dst + i, &x, 4);
        i += 4;
    }
    for (; i < n; ++i)
        dst[i] = (pj_uint8_t)((kAcc ? dst[i] : 0) ^ a[i] ^ (kTwo ? b[i] : 0));
}

[[gnu::always_inline]]
inline void copy_bytes(pj_uint8_t *dst, const pj_uint8_t *src, unsigned n)
{
    fold<false, false>(dst, src, nullptr, n);
}

/* dst ^= src */
[[gnu::always_inline]]
inline void xor_bytes(pj_uint8_t *dst, const pj_uint8_t *src, unsigned n)
{
    fold<true, false>(dst, src, nullptr, n);
}

/* dst = a ^ b */
[[gnu::always_inline]]
inline void xor_to(pj_uint8_t *dst, const pj_uint8_t *a, const pj_uint8_t *b, unsigned n)
{
    fold<false, true>(dst, a, b, n);
}

/* dst ^= a ^ b */
[[gnu::always_inline]]
inline void xor2_bytes(pj_uint8_t *dst, const pj_uint8_t *a, const pj_uint8_t *b, unsigned n)
{
    fold<true, true>(dst, a, b, n);
}

inline pj_uint16_t get16(const pj_uint8_t *p)
{
    return (pj_uint16_t)((p[0] << 8) | p[1]);
}

/* Adds a whole RTP packet of 12 to ULPFEC_MAX_MEDIA_SIZE bytes to a group
 * holding fewer than 48. */
void group_push_any(ulpfec_group *g, const pj_uint8_t *packet, unsigned length);

/* The same, inline for what a stream mostly sends: a packet after others
 * of its length. */
[[gnu::always_inline]]
inline void group_push(ulpfec_group *g, const pj_uint8_t *packet, unsigned length)
{
    const unsigned i = g->count;
    const unsigned len = length - ULPFEC_RTP_HEADER_SIZE;
    if (i == 0 || len != g->run_len[i - 1]) {
        group_push_any(g, packet, length);
        return;
    }
    pj_uint64_t head;
    std::memcpy(&head, packet, 8);
    const pj_uint16_t seq = get16(packet + 2);
    g->seq[i] = seq;
    g->len[i] = (pj_uint16_t)len;
    g->run_len[i] = (pj_uint16_t)len;
    g->count = i + 1;
    g->run_head[i] = g->run_head[i - 1] ^ head;
    g->run_len_xor[i] = (pj_uint16_t)(g->run_len_xor[i - 1] ^ len);
    g->consecutive = g->consecutive & (seq == (pj_uint16_t)(g->seq[i - 1] + 1));
    xor_to(g->run[i], g->run[i - 1], packet + ULPFEC_RTP_HEADER_SIZE, len);
}

/* ulpfec_encoder_encode_group for arguments known to be there and a group
 * built by group_push. */
pj_status_t encode_group(ulpfec_encoder *enc, const ulpfec_group *g, unsigned factor_q8,
                         ulpfec_mask_type type, const ulpfec_packet **fec,
                         unsigned *fec_count);

} // namespace ulpfec_int

#endif
