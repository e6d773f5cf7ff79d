#include <pjmedia/transport/ko_xor_scrambler.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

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

/* XORs n bytes with the keystream from x on: a word per whole group, the
 * top bytes of one more word for a 1-3 byte tail. Returns the next x. */
pj_uint32_t xor_run(pj_uint8_t *p, pj_size_t n, const voip_xor_cipher_params_t *prm,
                    pj_uint32_t x)
{
    const pj_uint32_t p1 = prm->p1, p2 = prm->p2;
    pj_size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        /* A whole word at a time: only the keystream step is serial. */
        put_be32(p + i, get_be32(p + i) ^ x);
        x = p1 * x + p2;
    }
    if (i < n) {
        for (unsigned shift = 24; i < n; ++i, shift -= 8)
            p[i] ^= (pj_uint8_t)(x >> shift);
        x = ko_xor_next(prm, x);
    }
    return x;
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
    for (pj_size_t i = 0; i < prefix; i += 4) {
        put_be32(buf + i, k);
        k = ko_xor_next(prm, k);
    }
    *x = xor_run(buf + prefix, n, prm, k);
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
    pj_uint32_t k = get_be32(buf);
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
    k = ko_xor_next(prm, k);
    xor_run(buf + prefix, n ? n : len - prefix, prm, k);
    *out_prefix_len = prefix;
    return PJ_SUCCESS;
}
