/*
 * Supplies the engine with random bytes, participant keys and secure SSRCs, computed with OpenSSL.
 * Registration hands three callbacks to the engine. The key and SSRC callbacks both go through
 * binding_hkdf_sha256, which takes g_hmac_lock, fetches the HMAC implementation on first use and
 * runs HKDF's extract and expand steps on top of hmac_sha256. The random path shares none of that
 * state and has its own one-time check. Releasing the provider frees the fetched HMAC, and a later
 * derivation fetches it again unless an earlier failure was recorded.
 */
#include "binding_crypto.h"

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_participant_keys.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <pj/errno.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

static_assert(BINDING_E2E_KEY_MATERIAL_MAX == KO_CALL_RAW_E2E_KEY_SIZE,
              "the key material bound follows the engine's buffer");
static_assert(BINDING_E2E_SRTP_KEY_LEN == KO_CALL_SRTP_KEY_USED &&
                  BINDING_E2E_P2P_KEY_LEN == KO_CALL_P2P_KEY_USED,
              "the key split follows what the engine uses");
// These bounds are what lets binding_get_e2e_keys copy both parts into the record without checking
// lengths at run time.
static_assert(BINDING_E2E_SRTP_KEY_LEN <= VOIP_E2E_KEY_SIZE &&
                  BINDING_E2E_P2P_KEY_LEN <= VOIP_E2E_KEY2_SIZE,
              "the key split fits the engine's record");

namespace {

constexpr pj_size_t kSha256Len = 32;
// 30 + 16 = 46 bytes, so one derivation needs two SHA-256 blocks: 32 bytes of the first and 14 of
// the second.
constexpr pj_size_t kE2eOutLen = BINDING_E2E_SRTP_KEY_LEN + BINDING_E2E_P2P_KEY_LEN;

/* Diagnostics go to standard output, never to the engine log, and never
 * carry a secret. */
void report(const char *msg)
{
    std::fputs(msg, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

/* ---- Random-number source ------------------------------------------- */

/* Checked once; a source that failed stays failed. */
std::once_flag g_rng_once;
std::atomic<bool> g_rng_failed{false};

// Runs once, through call_once in binding_get_random_bytes. RAND_status answers 1 when the
// generator is seeded; another answer sets a flag that no code here clears.
void open_rng()
{
    const int st = RAND_status();
    if (st != 1) {
        std::printf("Failed to initialize random bytes generator with status code %d\n", st);
        std::fflush(stdout);
        g_rng_failed.store(true);
    }
}

/* ---- HMAC-SHA256 holder --------------------------------------------- */

struct hmac_holder_t
{
    // Owned reference; null before the first successful fetch and after a release.
    EVP_MAC *mac;
    pj_size_t hash_len;
    // Set by the first attempt and cleared by a release, which is what makes the next derivation
    // fetch again.
    bool tried;
    bool failed;    /* permanent, survives a release */
};

/* A leaf lock outside the engine's order: it guards the holder from the
 * first extraction to the last expansion block, and nothing else is
 * locked or called back while it is held. */
std::mutex g_hmac_lock;
hmac_holder_t g_hmac = {nullptr, 0, false, false};

// Atomic because derivations read it without taking g_hmac_lock. Null means that no self JID is
// asked for.
std::atomic<binding_self_jid_cb_t *> g_self_jid{nullptr};

/* Under g_hmac_lock. */
pj_status_t open_hmac_sha256()
{
    // Tested before tried, because a release clears tried but leaves failed set: a failure is not
    // retried even after a release.
    if (g_hmac.failed)
        return PJ_EUNKNOWN;
    if (g_hmac.tried)
        return g_hmac.mac ? PJ_SUCCESS : PJ_EUNKNOWN;
    g_hmac.tried = true;

    EVP_MAC *mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (!mac) {
        report("Failed initializing BCryptOpenAlgorithmProvider");
        g_hmac.failed = true;
        return PJ_EUNKNOWN;
    }
    EVP_MD *md = EVP_MD_fetch(nullptr, OSSL_DIGEST_NAME_SHA2_256, nullptr);
    // A digest that could not be fetched counts as length 0 and so fails the check below.
    const int len = md ? EVP_MD_get_size(md) : 0;
    EVP_MD_free(md);
    /* The expansion's block count and its bound assume SHA-256's length. */
    if (len != (int)kSha256Len) {
        report("Error computing hash buffer length.");
        // The MAC is not yet stored in the holder, so a release would not find it; it has to be
        // freed here.
        EVP_MAC_free(mac);
        g_hmac.failed = true;
        return PJ_EUNKNOWN;
    }
    g_hmac.mac = mac;
    g_hmac.hash_len = (pj_size_t)len;
    return PJ_SUCCESS;
}

// One input of an HMAC. The data is borrowed for the duration of the call, and several parts hash
// as if they were one concatenated buffer.
struct hmac_part_t
{
    const void *data;
    pj_size_t len;
    const char *fail_msg;
};

/* out = HMAC-SHA256(key, the inputs in order), hash_len bytes. Empty inputs are
 * skipped; an empty key is HMAC's all-zero key. */
pj_status_t hmac_sha256(EVP_MAC *mac, const void *key, pj_size_t key_len,
                        const hmac_part_t *parts, unsigned count, const char *init_msg,
                        const char *final_msg, unsigned char *out, pj_size_t hash_len)
{
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    if (!ctx) {
        report(init_msg);
        return PJ_EUNKNOWN;
    }
    // A writable array, because the parameter constructor takes a non-const pointer. The parameter
    // keeps that pointer, so the array must live until EVP_MAC_init has read it; the length 0
    // makes OpenSSL measure the text itself.
    char digest[] = OSSL_DIGEST_NAME_SHA2_256;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    /* A non-NULL pointer even for an empty key: a NULL key would reuse the
     * context's previous one. */
    static const unsigned char no_key = 0;
    pj_status_t status = PJ_SUCCESS;
    if (EVP_MAC_init(ctx, key_len ? (const unsigned char *)key : &no_key, key_len, params) != 1) {
        report(init_msg);
        status = PJ_EUNKNOWN;
    }
    for (unsigned i = 0; status == PJ_SUCCESS && i < count; ++i) {
        // Also keeps a null data pointer with length 0 away from OpenSSL.
        if (parts[i].len == 0)
            continue;
        if (EVP_MAC_update(ctx, (const unsigned char *)parts[i].data, parts[i].len) != 1) {
            report(parts[i].fail_msg);
            status = PJ_EUNKNOWN;
        }
    }
    size_t out_len = 0;
    // A digest of another length counts as a failure too, since callers go on to use exactly
    // hash_len bytes.
    if (status == PJ_SUCCESS &&
        (EVP_MAC_final(ctx, out, &out_len, hash_len) != 1 || out_len != hash_len)) {
        report(final_msg);
        status = PJ_EUNKNOWN;
    }
    /* Freeing the context also wipes its copy of the key. */
    EVP_MAC_CTX_free(ctx);
    if (status != PJ_SUCCESS)
        OPENSSL_cleanse(out, hash_len);
    return status;
}

/* Under g_hmac_lock with the holder set up. */
pj_status_t hkdf_locked(const void *ikm, pj_size_t ikm_len, const void *info,
                        pj_size_t info_len, const void *salt, pj_size_t salt_len,
                        unsigned char *out, pj_size_t out_len)
{
    const pj_size_t hash_len = g_hmac.hash_len;
    unsigned char prk[EVP_MAX_MD_SIZE];
    unsigned char t[EVP_MAX_MD_SIZE];

    // The extract step: the salt is the HMAC key and the input key material is the message. The
    // resulting prk is the key of every expansion block below.
    const hmac_part_t extract_parts[] = {
        {ikm, ikm_len, "Error computing hash for inputKeyMaterial."}};
    pj_status_t status = hmac_sha256(g_hmac.mac, salt, salt_len, extract_parts, 1,
                                     "Error creating context during extraction.",
                                     "Error obtaining computed hash", prk, hash_len);

    pj_size_t done = 0;
    pj_size_t t_len = 0;    /* T(0) is empty */
    // Each round makes one 32-byte block and copies what is still needed. For 46 bytes, round 1
    // copies 32 and round 2 the remaining 14, then done equals out_len and the loop ends.
    for (unsigned i = 1; status == PJ_SUCCESS && done < out_len; ++i) {
        // One byte is enough: the caller caps out_len at 8160, which is 255 blocks of 32 bytes, so
        // the counter does not wrap.
        const unsigned char counter = (unsigned char)i;
        // The order is fixed by HKDF: previous block, info, counter. In round 1 t_len is 0, so the
        // uninitialised t is not read.
        const hmac_part_t expand_parts[] = {
            {t, t_len, "Error computing hash for stepBuffer."},
            {info, info_len, "Error computing hash for info."},
            {&counter, 1, "Error computing hash for counter."}};
        // t is both an input and the output. This works because the updates consume the old block
        // before the final step overwrites it.
        status = hmac_sha256(g_hmac.mac, prk, hash_len, expand_parts, 3,
                             "Error creating context during expansion.",
                             "Error finish computing hash.", t, hash_len);
        if (status != PJ_SUCCESS)
            break;
        t_len = hash_len;
        const pj_size_t take = out_len - done < hash_len ? out_len - done : hash_len;
        std::memcpy(out + done, t, take);
        done += take;
    }

    OPENSSL_cleanse(prk, sizeof(prk));
    OPENSSL_cleanse(t, sizeof(t));
    // Blocks from earlier rounds may already be in out when a later round fails.
    if (status != PJ_SUCCESS)
        OPENSSL_cleanse(out, out_len);
    return status;
}

/* Length of a terminated text of at most BINDING_CRYPTO_MAX_TEXT bytes, or
 * -1 when it is longer. */
long bounded_text_len(const char *text)
{
    // Looks one byte past the limit to tell the cases apart: a text of 1024 bytes gives 1024 and
    // is accepted, a longer one gives 1025 and becomes -1.
    const size_t len = strnlen(text, BINDING_CRYPTO_MAX_TEXT + 1);
    return len > BINDING_CRYPTO_MAX_TEXT ? -1 : (long)len;
}

}  // namespace

pj_status_t binding_get_random_bytes(void *buf, pj_size_t len, void *user_data)
{
    if (!buf)
        return PJ_EINVAL;
    /* OpenSSL counts in int. */
    if (len > (pj_size_t)INT_MAX)
        return PJ_EINVAL;
    // Threads that arrive together wait here until the check is done, so the flag is settled
    // before it is read.
    std::call_once(g_rng_once, open_rng);
    if (g_rng_failed.load() || len == 0)
        return PJ_EUNKNOWN;
    if (RAND_bytes(static_cast<unsigned char *>(buf), (int)len) != 1) {
        OPENSSL_cleanse(buf, len);
        return PJ_EUNKNOWN;
    }
    return PJ_SUCCESS;
}

pj_status_t binding_hkdf_sha256(const void *ikm, pj_size_t ikm_len, const void *info,
                                pj_size_t info_len, const void *salt, pj_size_t salt_len,
                                void *out, pj_size_t out_len)
{
    // A null pointer is accepted only together with a length of 0.
    if ((!out && out_len) || (!ikm && ikm_len) || (!info && info_len) || (!salt && salt_len))
        return PJ_EINVAL;
    if (out_len > BINDING_HKDF_MAX_OUT)
        return PJ_EINVAL;
    // Held until the derivation returns, so a concurrent release cannot free the MAC while it is
    // in use.
    std::lock_guard<std::mutex> g(g_hmac_lock);
    pj_status_t status = open_hmac_sha256();
    if (status != PJ_SUCCESS)
        return status;
    // Comes after the provider is opened, so a request for no bytes still reports a provider that
    // failed.
    if (out_len == 0)
        return PJ_SUCCESS;
    return hkdf_locked(ikm, ikm_len, info, info_len, salt, salt_len,
                       static_cast<unsigned char *>(out), out_len);
}

pj_status_t binding_get_e2e_keys(const void *key_material, pj_size_t key_material_len,
                                 void *key_out, void *user_data, const char *info)
{
    if (!key_material || !key_out)
        return PJ_EINVAL;
    if (key_material_len == 0 || key_material_len > BINDING_E2E_KEY_MATERIAL_MAX)
        return PJ_EINVAL;

    // Room for the longest accepted text and its terminator.
    char self_jid[BINDING_CRYPTO_MAX_TEXT + 1];
    const char *info_text = info;
    if (!info_text) {
        self_jid[0] = '\0';
        // Loaded once, so the null test and the call use the same pointer even if another one is
        // registered meanwhile. The call also happens before g_hmac_lock is taken, as that lock
        // allows no callbacks under it.
        binding_self_jid_cb_t *cb = g_self_jid.load();
        /* Keys derived with another info than the peer's would not match:
         * a self JID that cannot be read fails the derivation. */
        if (cb && cb(self_jid, sizeof(self_jid)) != PJ_SUCCESS)
            return PJ_EUNKNOWN;
        // Guarantees a terminator before the length is measured, whatever the callback wrote.
        self_jid[sizeof(self_jid) - 1] = '\0';
        info_text = self_jid;
    }
    const long info_len = bounded_text_len(info_text);
    if (info_len < 0)
        return PJ_EINVAL;

    unsigned char okm[kE2eOutLen];
    pj_status_t status = binding_hkdf_sha256(key_material, key_material_len, info_text,
                                             (pj_size_t)info_len, nullptr, 0, okm, sizeof(okm));
    if (status != PJ_SUCCESS) {
        OPENSSL_cleanse(okm, sizeof(okm));
        return PJ_EUNKNOWN;
    }
    auto *keys = static_cast<voip_e2e_keys_t *>(key_out);
    // The record is first written here, after the derivation has succeeded, so a failed call
    // leaves it as it was. Bytes 0 to 29 go to key and bytes 30 to 45 to key2.
    std::memcpy(keys->key, okm, BINDING_E2E_SRTP_KEY_LEN);
    keys->key_len = BINDING_E2E_SRTP_KEY_LEN;
    std::memcpy(keys->key2, okm + BINDING_E2E_SRTP_KEY_LEN, BINDING_E2E_P2P_KEY_LEN);
    keys->key2_len = BINDING_E2E_P2P_KEY_LEN;
    OPENSSL_cleanse(okm, sizeof(okm));
    return PJ_SUCCESS;
}

pj_status_t binding_get_secure_ssrc(const char *input, const char *info, int kind,
                                    void *user_data, pj_uint32_t *ssrc)
{
    if (!input || !info || !ssrc)
        return PJ_EINVAL;
    const long input_len = bounded_text_len(input);
    const long info_len = bounded_text_len(info);
    if (input_len < 0 || info_len < 0)
        return PJ_EINVAL;

    // Converted to unsigned so that the shifts are well defined for a negative kind as well. Kind
    // 258 gives the salt bytes 2, 1, 0, 0 on a machine of either byte order.
    const pj_uint32_t k = (pj_uint32_t)kind;
    const unsigned char salt[4] = {(unsigned char)k, (unsigned char)(k >> 8),
                                   (unsigned char)(k >> 16), (unsigned char)(k >> 24)};
    unsigned char out[4];
    // The kind enters as the salt, so the same two texts with another kind start from a different
    // extraction key.
    if (binding_hkdf_sha256(input, (pj_size_t)input_len, info, (pj_size_t)info_len, salt,
                            sizeof(salt), out, sizeof(out)) != PJ_SUCCESS)
        return PJ_EUNKNOWN;
    *ssrc = (pj_uint32_t)out[0] | ((pj_uint32_t)out[1] << 8) | ((pj_uint32_t)out[2] << 16) |
            ((pj_uint32_t)out[3] << 24);
    return PJ_SUCCESS;
}

pj_status_t binding_register_crypto_callbacks(binding_self_jid_cb_t *self_jid)
{
    // Stored before the engine gets the callbacks, so a derivation that starts right after
    // registration already finds it.
    g_self_jid.store(self_jid);
    voip_crypto_callbacks_t cbs;
    std::memset(&cbs, 0, sizeof(cbs));
    cbs.get_random_bytes = &binding_get_random_bytes;
    cbs.reserved = nullptr;
    cbs.get_e2e_keys_from_random_bytes_v2 = &binding_get_e2e_keys;
    cbs.get_secure_ssrc = &binding_get_secure_ssrc;
    cbs.user_data = nullptr;
    return ko_call_register_crypto_callbacks(&cbs);
}

pj_status_t binding_release_crypto_providers(void)
{
    // Waits for a running derivation to finish before the MAC is freed.
    std::lock_guard<std::mutex> g(g_hmac_lock);
    EVP_MAC_free(g_hmac.mac);
    g_hmac.mac = nullptr;
    g_hmac.hash_len = 0;
    g_hmac.tried = false;
    /* The random source is the library's own generator: nothing of ours
     * to free. */
    return PJ_SUCCESS;
}
