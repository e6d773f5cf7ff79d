/* libsrtp behind the engine's table of operations. */
#include <pjmedia/transport/ko_srtp_lib.h>

#include <pjmedia/errno.h>

#include <srtp2/crypto_types.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

namespace {

struct suite_row
{
    const char *name;
    srtp_cipher_type_id_t cipher;
    int cipher_key_len;     /* key and salt */
    srtp_auth_type_id_t auth;
    int auth_key_len;
    int rtp_tag_len;
    int rtcp_tag_len;
};

const suite_row kSuites[KO_SRTP_SUITE_COUNT] = {
    {"NULL", SRTP_NULL_CIPHER, 0, SRTP_NULL_AUTH, 0, 0, 0},
    {"AES_CM_128_HMAC_SHA1_80", SRTP_AES_ICM_128, 30, SRTP_HMAC_SHA1, 20, 10, 10},
    {"AES_CM_128_HMAC_SHA1_32", SRTP_AES_ICM_128, 30, SRTP_HMAC_SHA1, 20, 4, 10},
};

static_assert(KO_SRTP_LIB_NO_STREAM == srtp_err_status_bad_param,
              "libsrtp's answer for an SSRC without a stream");

bool valid_index(int i)
{
    return i >= 0 && i < KO_SRTP_SUITE_COUNT;
}

/* Set once before a transport exists, read from libsrtp's threads. */
std::atomic<ko_srtp_log_func *> g_log{nullptr};

void on_libsrtp_log(srtp_log_level_t level, const char *msg, void *)
{
    ko_srtp_log_func *log = g_log.load();
    /* Only errors: libsrtp's warnings come per packet. */
    if (log && msg && level == srtp_log_level_error)
        log(1, "libsrtp", msg);
}

void fill_crypto(srtp_crypto_policy_t *p, int enc, int auth, bool rtcp)
{
    const suite_row &e = kSuites[enc];
    const suite_row &a = kSuites[auth];
    p->cipher_type = e.cipher;
    /* Authentication alone still derives its key from a full master key
     * and salt, so the null cipher is given that length. */
    p->cipher_key_len = enc ? e.cipher_key_len : a.cipher_key_len;
    p->auth_type = a.auth;
    p->auth_key_len = a.auth_key_len;
    p->auth_tag_len = rtcp ? a.rtcp_tag_len : a.rtp_tag_len;
    int sec = (enc ? sec_serv_conf : 0) | (auth ? sec_serv_auth : 0);
    p->sec_serv = (srtp_sec_serv_t)sec;
}

/* Longest master key and salt of the suite table. */
constexpr int kMaxKeyLen = 30;

/* What a session was made with, kept as its libsrtp user data: a stream
 * for one SSRC is made later from the same key (see lib_set_roc). */
struct session_info
{
    int enc;
    int auth;
    pj_uint8_t key[kMaxKeyLen];
};

void wipe(void *p, pj_size_t n)
{
    /* volatile so the wipe is not optimised away */
    volatile pj_uint8_t *b = static_cast<volatile pj_uint8_t *>(p);
    for (pj_size_t i = 0; i < n; ++i)
        b[i] = 0;
}

void fill_policy(srtp_policy_t *policy, const session_info &info, srtp_ssrc_type_t type,
                 pj_uint32_t ssrc)
{
    std::memset(policy, 0, sizeof(*policy));
    policy->ssrc.type = type;
    policy->ssrc.value = ssrc;
    fill_crypto(&policy->rtp, info.enc, info.auth, false);
    fill_crypto(&policy->rtcp, info.enc, info.auth, true);
    /* libsrtp only reads the key while it derives the session keys. */
    policy->key = const_cast<unsigned char *>(info.key);
}

/* Whether libsrtp works: a session can be made and freed. */
bool library_works()
{
    session_info probe;
    std::memset(&probe, 0, sizeof(probe));
    probe.enc = probe.auth = 1;
    srtp_policy_t policy;
    fill_policy(&policy, probe, ssrc_any_inbound, 0);
    srtp_t s = nullptr;
    if (srtp_create(&s, &policy) != srtp_err_status_ok)
        return false;
    (void)srtp_dealloc(s);
    return true;
}

/* Whether the library is up because this table's init brought it up; one
 * that another part of the process set up is left to it at shutdown. */
std::atomic<bool> g_own_init{false};

int lib_init()
{
    const srtp_err_status_t st = srtp_init();
    if (st == srtp_err_status_ok) {
        g_own_init.store(true);
        return 0;
    }
    /* libsrtp 2.5 refuses a second srtp_init: someone else in the process
     * initialised it, and a working library is all a session needs. */
    if (library_works()) {
        g_own_init.store(false);
        return 0;
    }
    return st;
}

int lib_deinit()
{
    if (!g_own_init.exchange(false))
        return 0;
    return srtp_shutdown();
}

int lib_create(void **session, int enc, int auth, int direction, const pj_uint8_t *key)
{
    if (!session || !key || !valid_index(enc) || !valid_index(auth))
        return srtp_err_status_bad_param;
    session_info *info = new (std::nothrow) session_info;
    if (!info)
        return srtp_err_status_alloc_fail;
    info->enc = enc;
    info->auth = auth;
    const int len = enc ? kSuites[enc].cipher_key_len : kSuites[auth].cipher_key_len;
    std::memset(info->key, 0, sizeof(info->key));
    std::memcpy(info->key, key, (pj_size_t)len);
    srtp_policy_t policy;
    fill_policy(&policy, *info, direction == 1 ? ssrc_any_outbound : ssrc_any_inbound, 0);
    srtp_t s = nullptr;
    srtp_err_status_t st = srtp_create(&s, &policy);
    if (st != srtp_err_status_ok) {
        wipe(info, sizeof(*info));
        delete info;
        return st;
    }
    srtp_set_user_data(s, info);
    *session = s;
    return 0;
}

int lib_dealloc(void *session)
{
    srtp_t s = static_cast<srtp_t>(session);
    session_info *info = s ? static_cast<session_info *>(srtp_get_user_data(s)) : nullptr;
    const int st = srtp_dealloc(s);
    if (info) {
        wipe(info, sizeof(*info));
        delete info;
    }
    return st;
}

int lib_protect(void *session, void *pkt, int *len)
{
    return srtp_protect(static_cast<srtp_t>(session), pkt, len);
}

int lib_unprotect(void *session, void *pkt, int *len)
{
    return srtp_unprotect_mki(static_cast<srtp_t>(session), pkt, len, 0);
}

int lib_protect_rtcp(void *session, void *pkt, int *len)
{
    return srtp_protect_rtcp(static_cast<srtp_t>(session), pkt, len);
}

int lib_unprotect_rtcp(void *session, void *pkt, int *len)
{
    return srtp_unprotect_rtcp_mki(static_cast<srtp_t>(session), pkt, len, 0);
}

int lib_suite_index(const char *name, pj_size_t len)
{
    if (!name || len == 0)
        return 0;
    for (int i = 0; i < KO_SRTP_SUITE_COUNT; ++i) {
        const pj_size_t n = std::strlen(kSuites[i].name);
        if (len <= n && strncasecmp(kSuites[i].name, name, len) == 0)
            return i;
    }
    return -1;
}

int lib_suite_count()
{
    return KO_SRTP_SUITE_COUNT;
}

const char *lib_suite_name(int i)
{
    return valid_index(i) ? kSuites[i].name : "";
}

int lib_suite_key_length(int i)
{
    return valid_index(i) ? kSuites[i].cipher_key_len : 0;
}

int lib_set_log_handler(ko_srtp_log_func *log)
{
    g_log.store(log);
    return srtp_install_log_handler(log ? &on_libsrtp_log : nullptr, nullptr);
}

int lib_set_roc(void *session, pj_uint32_t ssrc, pj_uint32_t roc)
{
    srtp_t s = static_cast<srtp_t>(session);
    srtp_err_status_t st = srtp_set_stream_roc(s, ssrc, roc);
    if ((int)st != KO_SRTP_LIB_NO_STREAM)
        return st;
    /* libsrtp makes an SSRC's stream only once a packet verifies, which a
     * sender's packet past its first wrap never does without the counter:
     * the stream is made here, from the session's own key, to take it. */
    const session_info *info =
        s ? static_cast<const session_info *>(srtp_get_user_data(s)) : nullptr;
    if (!info)
        return st;
    srtp_policy_t policy;
    fill_policy(&policy, *info, ssrc_specific, ssrc);
    if ((st = srtp_add_stream(s, &policy)) != srtp_err_status_ok)
        return st;
    return srtp_set_stream_roc(s, ssrc, roc);
}

int lib_get_roc(void *session, pj_uint32_t ssrc, pj_uint32_t *roc)
{
    return srtp_get_stream_roc(static_cast<srtp_t>(session), ssrc, roc);
}

const srtp_lib_ops kOps = {
    &lib_init,         &lib_deinit,         &lib_create,          &lib_dealloc,
    &lib_protect,      &lib_unprotect,      &lib_protect_rtcp,    &lib_unprotect_rtcp,
    &lib_suite_index,  &lib_suite_count,    &lib_suite_name,      &lib_suite_key_length,
    &lib_set_log_handler, &lib_set_roc,     &lib_get_roc,
};

}  // namespace

namespace {
std::atomic<const srtp_lib_ops *> g_ops{&kOps};
}

PJ_DEF(const srtp_lib_ops *) ko_srtp_lib_ops(void)
{
    return g_ops.load(std::memory_order_acquire);
}

PJ_DEF(const srtp_lib_ops *) ko_srtp_lib_default_ops(void)
{
    return &kOps;
}

PJ_DEF(void) ko_srtp_lib_set_ops(const srtp_lib_ops *ops)
{
    g_ops.store(ops ? ops : &kOps, std::memory_order_release);
}

PJ_DEF(const char *) get_libsrtp_errstr(int status, char *buf, pj_size_t size)
{
    const char *text = pjmedia_libsrtp_status_text(status);
    if (text)
        return text;
    if (!buf || size == 0)
        return "";
    std::snprintf(buf, size, "Unknown libsrtp error %d", status);
    return buf;
}
