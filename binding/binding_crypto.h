/* The engine's crypto callbacks: random bytes, the participant keys and
 * the secure SSRCs, both derived with HKDF-SHA256. Plain C++ over OpenSSL
 * 3; inside Node the symbols are Node's own. No secret is built in: every
 * input comes from the engine at run time.
 *
 * Status: 0 success, 70001 (PJ_EUNKNOWN) a failure of OpenSSL or of the
 * derivation, 70004 (PJ_EINVAL) a missing argument or a length out of
 * bounds. A failed call writes nothing the caller could take for a key. */
#ifndef BINDING_CRYPTO_H
#define BINDING_CRYPTO_H

#include <pjmedia/call/ko_call.h>

/* Longest text (call id, JID, info) a derivation accepts, without its
 * terminating zero. */
#define BINDING_CRYPTO_MAX_TEXT 1024
/* HKDF-SHA256 yields at most 255 blocks of 32 bytes. */
#define BINDING_HKDF_MAX_OUT 8160
/* The call's key material, as long as the engine's buffer of it. */
#define BINDING_E2E_KEY_MATERIAL_MAX 32
/* Bytes of the derived participant keys: SRTP master key and salt, then
 * the peer-to-peer message key. */
#define BINDING_E2E_SRTP_KEY_LEN 30
#define BINDING_E2E_P2P_KEY_LEN 16

/* Copies the module's own JID, terminated, into buf of size bytes, and
 * fails rather than truncate it. The key derivation uses it as info when
 * the engine passes none. */
typedef pj_status_t binding_self_jid_cb_t(char *buf, pj_size_t size);

/* Slot get_random_bytes: len random bytes into buf; 70001 for len 0. */
pj_status_t binding_get_random_bytes(void *buf, pj_size_t len, void *user_data);

/* Slot get_e2e_keys_from_random_bytes_v2: 46 bytes of HKDF-SHA256 over the
 * key material (no salt, info the given text, or the self JID when info is
 * NULL) split into the voip_e2e_keys_t at key_out. */
pj_status_t binding_get_e2e_keys(const void *key_material, pj_size_t key_material_len,
                                 void *key_out, void *user_data, const char *info);

/* Slot get_secure_ssrc: 4 bytes of HKDF-SHA256 over the input text with the
 * kind as a 4-byte little-endian salt and the info text, read little-endian. */
pj_status_t binding_get_secure_ssrc(const char *input, const char *info, int kind,
                                    void *user_data, pj_uint32_t *ssrc);

/* RFC 5869 HKDF with SHA-256; out_len at most BINDING_HKDF_MAX_OUT. A
 * missing salt is an empty one. On failure out holds no derived byte. */
pj_status_t binding_hkdf_sha256(const void *ikm, pj_size_t ikm_len, const void *info,
                                pj_size_t info_len, const void *salt, pj_size_t salt_len,
                                void *out, pj_size_t out_len);

/* Installs the three slots in the engine (no user data) and keeps self_jid
 * (may be NULL: no fallback info) for the key derivation. */
pj_status_t binding_register_crypto_callbacks(binding_self_jid_cb_t *self_jid);

/* Frees what the derivations fetched from OpenSSL; for the process-exit
 * hook. A later derivation sets it up again. */
pj_status_t binding_release_crypto_providers(void);

#endif
