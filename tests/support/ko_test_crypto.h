/* A crypto provider for engine tests, over OpenSSL: random bytes, and the
 * two derivations as HKDF-SHA256 (no salt and the info text for the
 * participant keys; the kind as a 4-byte little-endian salt for secure
 * SSRCs). It also records the info texts it was asked for, and can be told
 * to fail. */
#ifndef KO_TEST_CRYPTO_H
#define KO_TEST_CRYPTO_H

#include <pjmedia/call/ko_call.h>

#include <mutex>
#include <string>
#include <vector>

namespace ko_test {

struct CryptoCall
{
    std::string input;      /* call id, or "" for key derivation */
    std::string info;
    int kind;               /* -1 for key derivation */
};

class TestCrypto
{
public:
    /* The slots pointing at this provider; absent ones are NULL. */
    voip_crypto_callbacks_t callbacks(bool with_keys = true, bool with_ssrc = true);

    /* HKDF-SHA256; false on failure. */
    static bool hkdf_sha256(const void *ikm, size_t ikm_len, const void *salt,
                            size_t salt_len, const void *info, size_t info_len, void *out,
                            size_t out_len);

    std::vector<CryptoCall> calls() const;
    void clear();
    /* A non-zero status makes every derivation fail with it. */
    void fail_with(pj_status_t status);
    /* Makes the key derivation report these lengths. */
    void report_key_lengths(pj_uint32_t key_len, pj_uint32_t key2_len);

private:
    static pj_status_t random_bytes(void *buf, pj_size_t len, void *user_data);
    static pj_status_t e2e_keys(const void *key_material, pj_size_t key_material_len,
                                void *key_out, void *user_data, const char *info);
    static pj_status_t secure_ssrc(const char *input, const char *info, int kind,
                                   void *user_data, pj_uint32_t *ssrc);
    void record(const char *input, const char *info, int kind);

    mutable std::mutex lock_;   /* test-only */
    std::vector<CryptoCall> calls_;
    pj_status_t fail_ = 0;
    pj_uint32_t key_len_ = 30;
    pj_uint32_t key2_len_ = 16;
};

}  // namespace ko_test

#endif
