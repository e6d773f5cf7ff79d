/* The XOR scrambler that makes media on the wire look random.
 *
 * A datagram (or a TCP frame's 2-byte length) is sent behind a prefix of
 * keystream words and XORed with the continuing keystream. The keystream is
 * the 32-bit LCG x' = p1 * x + p2; the sender's start is random, and the
 * first prefix word is that start, so a receiver needs only p1 and p2. The
 * prefix also lets a receiver tell scrambled traffic from plain traffic:
 * plain bytes almost never follow the sequence for four words.
 *
 * Layout: P bytes of big-endian keystream words, P = base + 4 * (next(x) & 3)
 * (16, 20, 24 or 28 at the defaults), then the scrambled bytes. */
#ifndef __KO_XOR_SCRAMBLER_H__
#define __KO_XOR_SCRAMBLER_H__

#include <pj/types.h>
#include <pjmedia/params/ko_voip_params_bwe.h>

/* Shortest prefix, in bytes; both ends must be built with the same value.
 * A multiple of 4 and at least two words, so the prefix can be checked. */
#ifndef KO_XOR_PREFIX_MIN_LEN
#  define KO_XOR_PREFIX_MIN_LEN 16u
#endif

/* The largest scrambled output (prefix included) the scrambler produces:
 * the TCP framing's frame buffer. */
#ifndef KO_XOR_MAX_OUT_LEN
#  define KO_XOR_MAX_OUT_LEN 4096u
#endif

/* Random bytes drawn to seed a sender; the first 4 are the start value. */
#ifndef KO_XOR_SEED_DRAW_LEN
#  define KO_XOR_SEED_DRAW_LEN 32u
#endif

/* The longest prefix: three more words than the shortest. */
#define KO_XOR_PREFIX_MAX_LEN (KO_XOR_PREFIX_MIN_LEN + 12u)

PJ_BEGIN_DECL

/* Where random bytes come from: the application's random-number callback
 * in the engine, a fixed sequence in tests. Fills len bytes; 0 on success. */
typedef struct ko_xor_random
{
    pj_status_t (*get_random_bytes)(void *buf, pj_size_t len, void *user_data);
    void *user_data;
} ko_xor_random;

/* A sender's scrambler: keystream position and the server's parameters. */
typedef struct ko_xor_state
{
    pj_uint32_t x;      /* current keystream value, advanced by each scramble */
    pj_uint32_t p1;     /* multiplier */
    pj_uint32_t p2;     /* addend */
    pj_int32_t enabled;
} ko_xor_state;

/* The keystream step: p1 * x + p2 modulo 2^32. */
PJ_DECL(pj_uint32_t) ko_xor_next(const voip_xor_cipher_params_t *prm, pj_uint32_t x);

/* Prefix length, in bytes, of a datagram starting at x (x not advanced). */
PJ_DECL(pj_size_t) ko_xor_prefix_len(const voip_xor_cipher_params_t *prm, pj_uint32_t x);

/* Copies p1, p2 and enabled and draws the random start. PJ_EINVAL without
 * parameters, state or random source; the source's status when it fails
 * (the state is then left as it was). */
PJ_DECL(pj_status_t) ko_xor_init(const voip_xor_cipher_params_t *prm,
                                 const ko_xor_random *rnd, ko_xor_state *out);

/* Scrambles the first n bytes of buf in place: they move P bytes further,
 * the prefix goes in front, *x moves on past the words used. *out_len is
 * P + n. PJ_ETOOBIG when P + n exceeds KO_XOR_MAX_OUT_LEN, PJ_ETOOSMALL
 * when it exceeds the capacity, PJ_EINVAL for missing arguments or n above
 * the capacity; on any failure buf and *x are untouched and *out_len is 0. */
PJ_DECL(pj_status_t) ko_xor_scramble(pj_uint32_t *x, pj_uint8_t *buf, pj_size_t capacity,
                                     pj_size_t n, const voip_xor_cipher_params_t *prm,
                                     pj_size_t *out_len);

/* Checks the prefix of the len bytes at buf and unscrambles in place the n
 * bytes after it (n = 0: all of them); *out_prefix_len is P, the bytes to
 * skip. PJ_ETOOSMALL when len is below the shortest prefix or below P + n
 * (a TCP reader waits for more), PJ_EINVAL when the prefix words do not
 * follow the keystream (not scrambled, or damaged) or an argument is
 * missing; on failure nothing is changed and *out_prefix_len is 0. */
PJ_DECL(pj_status_t) ko_xor_descramble(pj_uint8_t *buf, pj_size_t len, pj_size_t n,
                                       const voip_xor_cipher_params_t *prm,
                                       pj_size_t *out_prefix_len);

PJ_END_DECL

#endif /* __KO_XOR_SCRAMBLER_H__ */
