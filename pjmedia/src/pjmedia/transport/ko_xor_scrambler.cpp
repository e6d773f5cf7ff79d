#include <pjmedia/transport/ko_xor_scrambler.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

static_assert(KO_XOR_PREFIX_MIN_LEN % 4 == 0 && KO_XOR_PREFIX_MIN_LEN >= 8,
              "the prefix is whole words, at least two of them to check");
static_assert(KO_XOR_SEED_DRAW_LEN >= 4, "the start value takes 4 random bytes");
static_assert(KO_XOR_MAX_OUT_LEN > KO_XOR_PREFIX_MAX_LEN, "room for more than a prefix");

namespace {

const char *const kSender = "ko_xor_scrambler";

void put_be32(pj_uint8_t *p, pj_uint32_t v)
{
    p[0] = (pj_uint8_t)(v >> 24);
    p[1] = (pj_uint8_t)(v >> 16);
    p[2] = (pj_uint8_t)(v >> 8);
    p[3] = (pj_uint8_t)v;
}

pj_uint32_t get_be32(const pj_uint8_t *p)
{
    return ((pj_uint32_t)p[0] << 24) | ((pj_uint32_t)p[1] << 16) |
           ((pj_uint32_t)p[2] << 8) | (pj_uint32_t)p[3];
}

/* A run of keystream steps as one: x -> a * x + c. */
struct affine
{
    pj_uint32_t a, c;
};

affine twice(affine f)
{
    return affine{f.a * f.a, f.a * f.c + f.c};
}

/* XORs n bytes with the keystream from x on, one word at a time: a word per
 * whole group, the top bytes of one more word for a 1-3 byte tail. Returns
 * the next x. */
pj_uint32_t xor_run_words(pj_uint8_t *p, pj_size_t n, pj_uint32_t p1, pj_uint32_t p2,
                          pj_uint32_t x)
{
    pj_size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        put_be32(p + i, get_be32(p + i) ^ x);
        x = p1 * x + p2;
    }
    if (i < n) {
        for (unsigned shift = 24; i < n; ++i, shift -= 8)
            p[i] ^= (pj_uint8_t)(x >> shift);
        x = p1 * x + p2;
    }
    return x;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KO_XOR_WIDE 1

/* Below this the wide pass's set-up costs more than it saves. */
const pj_size_t kWideMin = 128;

/* 32 bytes XORed with eight keystream words, each in big-endian order. */
__attribute__((target("avx2"))) inline void xor_at(pj_uint8_t *q, const __m256i *key,
                                                   const __m256i *swap)
{
    __m256i *d = reinterpret_cast<__m256i *>(q);
    _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d),
                                            _mm256_shuffle_epi8(*key, *swap)));
}

/* The same stream 32 words at a time: four vectors of eight consecutive
 * words, each stepped 32 words ahead at once, so no step waits on the one
 * before it. A keystream word in memory order is its big-endian bytes,
 * also for the tail, so the last partial vector goes through a copy. The
 * word after the last one used is within that vector, or one step after
 * its last lane. */
__attribute__((target("avx2"))) pj_uint32_t xor_run_wide(pj_uint8_t *p, pj_size_t n,
                                                         pj_uint32_t p1, pj_uint32_t p2,
                                                         pj_uint32_t x)
{
    const affine s1{p1, p2};
    const affine s2 = twice(s1);
    alignas(32) pj_uint32_t w[8];
    /* Two chains, even and odd words, halve the wait for the first eight. */
    pj_uint32_t e = x, o = p1 * x + p2;
    for (int j = 0; j < 8; j += 2) {
        w[j] = e;
        w[j + 1] = o;
        e = s2.a * e + s2.c;
        o = s2.a * o + s2.c;
    }
    const affine s8 = twice(twice(s2));
    const affine s32 = twice(twice(s8));
    const __m256i a8 = _mm256_set1_epi32((int)s8.a), c8 = _mm256_set1_epi32((int)s8.c);
    const __m256i a32 = _mm256_set1_epi32((int)s32.a), c32 = _mm256_set1_epi32((int)s32.c);
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                          3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    /* Named, not an array, so the loop keeps them in registers. */
    __m256i k0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(w));
    __m256i k1 = _mm256_add_epi32(_mm256_mullo_epi32(k0, a8), c8);
    __m256i k2 = _mm256_add_epi32(_mm256_mullo_epi32(k1, a8), c8);
    __m256i k3 = _mm256_add_epi32(_mm256_mullo_epi32(k2, a8), c8);
    pj_size_t i = 0;
    for (; n - i >= 128; i += 128) {
        xor_at(p + i, &k0, &swap);
        xor_at(p + i + 32, &k1, &swap);
        xor_at(p + i + 64, &k2, &swap);
        xor_at(p + i + 96, &k3, &swap);
        k0 = _mm256_add_epi32(_mm256_mullo_epi32(k0, a32), c32);
        k1 = _mm256_add_epi32(_mm256_mullo_epi32(k1, a32), c32);
        k2 = _mm256_add_epi32(_mm256_mullo_epi32(k2, a32), c32);
        k3 = _mm256_add_epi32(_mm256_mullo_epi32(k3, a32), c32);
    }
    const __m256i k[4] = {k0, k1, k2, k3};
    /* Under 128 bytes left: the four vectors hold the next 32 words. */
    int v = 0;
    for (; n - i >= 32; i += 32)
        xor_at(p + i, &k[v++], &swap);
    const pj_size_t rest = n - i;
    alignas(32) pj_uint8_t tmp[32] = {};
    if (rest) {
        std::memcpy(tmp, p + i, rest);
        xor_at(tmp, &k[v], &swap);
        std::memcpy(p + i, tmp, rest);
    }
    const pj_size_t used = (rest + 3) / 4;
    _mm256_store_si256(reinterpret_cast<__m256i *>(w), k[v]);
    return used < 8 ? w[used] : p1 * w[7] + p2;
}

bool wide_ok()
{
    static const bool ok = __builtin_cpu_supports("avx2");
    return ok;
}
#endif

pj_uint32_t xor_run(pj_uint8_t *p, pj_size_t n, const voip_xor_cipher_params_t *prm,
                    pj_uint32_t x)
{
#ifdef KO_XOR_WIDE
    if (n >= kWideMin && wide_ok())
        return xor_run_wide(p, n, prm->p1, prm->p2, x);
#endif
    return xor_run_words(p, n, prm->p1, prm->p2, x);
}

}  // namespace

PJ_DEF(pj_uint32_t) ko_xor_next(const voip_xor_cipher_params_t *prm, pj_uint32_t x)
{
    /* Unsigned arithmetic wraps: the modulo 2^32 is free. */
    return prm->p1 * x + prm->p2;
}

PJ_DEF(pj_size_t) ko_xor_prefix_len(const voip_xor_cipher_params_t *prm, pj_uint32_t x)
{
    return KO_XOR_PREFIX_MIN_LEN + 4u * (ko_xor_next(prm, x) & 3u);
}

PJ_DEF(pj_status_t) ko_xor_init(const voip_xor_cipher_params_t *prm, const ko_xor_random *rnd,
                                ko_xor_state *out)
{
    if (!prm || !rnd || !rnd->get_random_bytes || !out) {
        PJ_LOG(2, (kSender, "ko_xor_init: missing argument"));
        return PJ_EINVAL;
    }
    pj_uint8_t seed[KO_XOR_SEED_DRAW_LEN];
    pj_status_t status = rnd->get_random_bytes(seed, sizeof(seed), rnd->user_data);
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "ko_xor_init: no random start, status %d", status));
        return status;
    }
    out->x = get_be32(seed);
    out->p1 = prm->p1;
    out->p2 = prm->p2;
    out->enabled = prm->enabled;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_xor_scramble(pj_uint32_t *x, pj_uint8_t *buf, pj_size_t capacity,
                                    pj_size_t n, const voip_xor_cipher_params_t *prm,
                                    pj_size_t *out_len)
{
    if (out_len)
        *out_len = 0;
    if (!x || !buf || !prm || !out_len || n > capacity) {
        PJ_LOG(2, (kSender, "ko_xor_scramble: bad argument"));
        return PJ_EINVAL;
    }
    pj_uint32_t k = *x;
    const pj_size_t prefix = ko_xor_prefix_len(prm, k);
    if (n > KO_XOR_MAX_OUT_LEN - prefix) {
        PJ_LOG(4, (kSender, "ko_xor_scramble: %u bytes too long to scramble", (unsigned)n));
        return PJ_ETOOBIG;
    }
    if (capacity < prefix || n > capacity - prefix) {
        PJ_LOG(4, (kSender, "ko_xor_scramble: no room for the prefix (%u + %u > %u)",
                   (unsigned)prefix, (unsigned)n, (unsigned)capacity));
        return PJ_ETOOSMALL;
    }
    if (n > 0 && PJ_MEMMOVE_S(buf + prefix, capacity - prefix, buf, n) != PJ_SUCCESS)
        return PJ_ETOOSMALL;
    /* The prefix is the keystream's first words: XORed over zeros in the
     * same pass as the data, they come out as the words themselves. */
    pj_bzero(buf, prefix);
    *x = xor_run(buf, prefix + n, prm, k);
    *out_len = prefix + n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_xor_descramble(pj_uint8_t *buf, pj_size_t len, pj_size_t n,
                                      const voip_xor_cipher_params_t *prm,
                                      pj_size_t *out_prefix_len)
{
    if (out_prefix_len)
        *out_prefix_len = 0;
    if (!buf || !prm || !out_prefix_len)
        return PJ_EINVAL;
    /* Plain traffic reaches here on every packet: traces only. */
    if (len < KO_XOR_PREFIX_MIN_LEN) {
        PJ_LOG(6, (kSender, "descramble: %u bytes, shorter than a prefix", (unsigned)len));
        return PJ_ETOOSMALL;
    }
    const pj_uint32_t first = get_be32(buf);
    pj_uint32_t k = first;
    const pj_size_t prefix = ko_xor_prefix_len(prm, k);
    if (len < prefix || len - prefix < n) {
        PJ_LOG(6, (kSender, "descramble: %u bytes, need %u + %u", (unsigned)len,
                   (unsigned)prefix, (unsigned)n));
        return PJ_ETOOSMALL;
    }
    for (pj_size_t i = 4; i < prefix; i += 4) {
        k = ko_xor_next(prm, k);
        if (get_be32(buf + i) != k) {
            PJ_LOG(6, (kSender, "descramble: prefix word %u off the keystream", (unsigned)(i / 4)));
            return PJ_EINVAL;
        }
    }
    /* One pass from the first word, over the prefix too, which is put
     * back after: the pass starts at the buffer's start, usually aligned,
     * not behind the prefix. */
    pj_uint8_t kept[KO_XOR_PREFIX_MAX_LEN];
    std::memcpy(kept, buf, prefix);
    xor_run(buf, prefix + (n ? n : len - prefix), prm, first);
    std::memcpy(buf, kept, prefix);
    *out_prefix_len = prefix;
    return PJ_SUCCESS;
}
