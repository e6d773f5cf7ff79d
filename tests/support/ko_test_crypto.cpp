/*
 * Fills a callback table whose static functions find their TestCrypto again through user_data.
 * Both derivations check their pointers, record the request under the lock, return the forced
 * status if one is set, and only then run HKDF. Random bytes come straight from OpenSSL and are
 * neither recorded nor subject to the forced failure.
 */
#include "ko_test_crypto.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <pj/errno.h>

#include <cstring>

namespace ko_test {

voip_crypto_callbacks_t TestCrypto::callbacks(bool with_keys, bool with_ssrc)
{
    voip_crypto_callbacks_t cbs;
    std::memset(&cbs, 0, sizeof(cbs));
    cbs.get_random_bytes = &random_bytes;
    cbs.get_e2e_keys_from_random_bytes_v2 = with_keys ? &e2e_keys : nullptr;
    cbs.get_secure_ssrc = with_ssrc ? &secure_ssrc : nullptr;
    // The table holds a bare pointer to this object, so the object must outlive every use of the
    // derivation slots.
    cbs.user_data = this;
    return cbs;
}

bool TestCrypto::hkdf_sha256(const void *ikm, size_t ikm_len, const void *salt,
                             size_t salt_len, const void *info, size_t info_len, void *out,
                             size_t out_len)
{
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    if (!pctx)
        return false;
    size_t len = out_len;
    // Gives the salt call a valid address to go with length 0 when there is no salt.
    const unsigned char none = 0;
    // The chain stops at the first step that fails, and control still reaches the free below. An
    // empty info is skipped, and an output of any length other than out_len counts as failure.
    bool ok = EVP_PKEY_derive_init(pctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt_len ? (const unsigned char *)salt : &none,
                                          (int)salt_len) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_key(pctx, (const unsigned char *)ikm, (int)ikm_len) > 0 &&
              (info_len == 0 ||
               EVP_PKEY_CTX_add1_hkdf_info(pctx, (const unsigned char *)info, (int)info_len) >
                   0) &&
              EVP_PKEY_derive(pctx, (unsigned char *)out, &len) > 0 && len == out_len;
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

std::vector<CryptoCall> TestCrypto::calls() const
{
    std::lock_guard<std::mutex> g(lock_);
    // The copy is made while the lock is held, so a caller can walk it while callbacks add more.
    return calls_;
}

// Empties the record only; a forced status and the reported key lengths stay in effect.
void TestCrypto::clear()
{
    std::lock_guard<std::mutex> g(lock_);
    calls_.clear();
}

void TestCrypto::fail_with(pj_status_t status)
{
    fail_ = status;
}

void TestCrypto::report_key_lengths(pj_uint32_t key_len, pj_uint32_t key2_len)
{
    key_len_ = key_len;
    key2_len_ = key2_len;
}

void TestCrypto::record(const char *input, const char *info, int kind)
{
    // A null text is stored as "", since a std::string cannot be built from a null pointer.
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back({input ? input : "", info ? info : "", kind});
}

pj_status_t TestCrypto::random_bytes(void *buf, pj_size_t len, void *)
{
    if (!buf)
        return PJ_EINVAL;
    if (len == 0 || RAND_bytes(static_cast<unsigned char *>(buf), (int)len) != 1)
        return PJ_EUNKNOWN;
    return PJ_SUCCESS;
}

pj_status_t TestCrypto::e2e_keys(const void *key_material, pj_size_t key_material_len,
                                 void *key_out, void *user_data, const char *info)
{
    auto *self = static_cast<TestCrypto *>(user_data);
    if (!key_material || !key_out || !self)
        return PJ_EINVAL;
    // Recorded before the forced status is looked at, so failed requests show up in calls() too.
    self->record(nullptr, info, -1);
    if (self->fail_)
        return self->fail_;
    // One 46-byte output is split in two: bytes 0 to 29 become key, bytes 30 to 45 become key2.
    unsigned char okm[46];
    if (!hkdf_sha256(key_material, key_material_len, nullptr, 0, info,
                     info ? std::strlen(info) : 0, okm, sizeof(okm)))
        return PJ_EUNKNOWN;
    auto *keys = static_cast<voip_e2e_keys_t *>(key_out);
    std::memcpy(keys->key, okm, 30);
    // Only the reported length changes with report_key_lengths; 30 and 16 bytes are copied
    // whatever it says.
    keys->key_len = self->key_len_;
    std::memcpy(keys->key2, okm + 30, 16);
    keys->key2_len = self->key2_len_;
    return PJ_SUCCESS;
}

pj_status_t TestCrypto::secure_ssrc(const char *input, const char *info, int kind,
                                    void *user_data, pj_uint32_t *ssrc)
{
    auto *self = static_cast<TestCrypto *>(user_data);
    if (!input || !info || !ssrc || !self)
        return PJ_EINVAL;
    self->record(input, info, kind);
    if (self->fail_)
        return self->fail_;
    // Fixed byte order keeps the result the same on any host: kind 258 gives 2, 1, 0, 0. The
    // output bytes are joined lowest first as well.
    const unsigned char salt[4] = {(unsigned char)kind, (unsigned char)(kind >> 8),
                                   (unsigned char)(kind >> 16), (unsigned char)(kind >> 24)};
    unsigned char out[4];
    if (!hkdf_sha256(input, std::strlen(input), salt, sizeof(salt), info, std::strlen(info), out,
                     sizeof(out)))
        return PJ_EUNKNOWN;
    *ssrc = (pj_uint32_t)out[0] | ((pj_uint32_t)out[1] << 8) | ((pj_uint32_t)out[2] << 16) |
            ((pj_uint32_t)out[3] << 24);
    return PJ_SUCCESS;
}

}  // namespace ko_test
