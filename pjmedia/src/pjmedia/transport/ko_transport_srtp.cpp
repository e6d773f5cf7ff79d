/* The SRTP transport's participant contexts. */
#include <pjmedia/transport/ko_transport_srtp.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

const char *const kSender = "ko_transport_srtp";

typedef struct srtp_ctx_t
{
    pj_bool_t in_use;
    char jid[KO_SRTP_JID_TEXT];
    pj_size_t jid_len;
    pj_int32_t direction;
    pj_uint8_t key[KO_SRTP_KEY_LEN];
    pj_uint32_t key_len;
    char suite[KO_SRTP_SUITE_TEXT];
    pj_uint32_t ssrcs[KO_SRTP_SSRC_COUNT];
    pj_uint32_t ssrc_count;
    pj_uint32_t generation;
} srtp_ctx_t;

typedef struct transport_srtp_t
{
    pjmedia_transport base;     /* first: the record is reached through it */
    /* Leaf lock outside the engine order: guards the table only, never held
     * while another lock is taken or across a callback. */
    std::mutex *lock;
    srtp_ctx_t ctx[KO_SRTP_MAX_CONTEXTS];
    pj_uint32_t generation;
} transport_srtp_t;

transport_srtp_t *as_srtp(pjmedia_transport *tp)
{
    if (!tp || tp->type != KO_TRANSPORT_TYPE_SRTP)
        return nullptr;
    return reinterpret_cast<transport_srtp_t *>(tp);
}

srtp_ctx_t *find(transport_srtp_t *t, const char *jid, pj_size_t len)
{
    for (auto &c : t->ctx)
        if (c.in_use && c.jid_len == len && std::memcmp(c.jid, jid, len) == 0)
            return &c;
    return nullptr;
}

void wipe(srtp_ctx_t *c)
{
    /* volatile so the key wipe is not optimised away */
    volatile pj_uint8_t *k = c->key;
    for (pj_size_t i = 0; i < sizeof(c->key); ++i)
        k[i] = 0;
    std::memset(static_cast<void *>(c), 0, sizeof(*c));
}

void ssrc_text(const srtp_ctx_t *c, char *buf, pj_size_t size)
{
    pj_size_t used = 0;
    buf[0] = '\0';
    for (pj_uint32_t i = 0; i < c->ssrc_count && used < size; ++i) {
        int n = std::snprintf(buf + used, size - used, "%s0x%X", i ? ", " : "", c->ssrcs[i]);
        if (n < 0)
            break;
        used += (pj_size_t)n;
    }
}

}  // namespace

PJ_DEF(pj_status_t) ko_transport_srtp_create(pj_pool_t *pool, pjmedia_transport **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    *out = nullptr;
    transport_srtp_t *t = PJ_POOL_ZALLOC_T(pool, transport_srtp_t);
    if (!t) {
        PJ_LOG(1, (kSender, "ko_transport_srtp_create: out of memory"));
        return PJ_ENOMEM;
    }
    t->lock = new (std::nothrow) std::mutex();
    if (!t->lock) {
        PJ_LOG(1, (kSender, "ko_transport_srtp_create: out of memory"));
        return PJ_ENOMEM;
    }
    t->base.type = KO_TRANSPORT_TYPE_SRTP;
    std::snprintf(t->base.name, sizeof(t->base.name), "%s", "srtp");
    *out = &t->base;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_srtp_destroy(pjmedia_transport *tp)
{
    transport_srtp_t *t = as_srtp(tp);
    if (!t)
        return PJ_EINVAL;
    for (auto &c : t->ctx)
        wipe(&c);
    delete t->lock;
    t->lock = nullptr;
    t->base.type = KO_TRANSPORT_TYPE_NONE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_transport_srtp_add(pjmedia_transport *tp,
                                               const ko_srtp_participant_crypto_t *c)
{
    transport_srtp_t *t = as_srtp(tp);
    if (!t || !c || !c->key || !c->crypto_suite || !c->jid)
        return PJ_EINVAL;
    if (c->key_len != KO_SRTP_KEY_LEN || c->jid_len == 0 || c->jid_len >= KO_SRTP_JID_TEXT ||
        c->ssrc_count > KO_SRTP_SSRC_COUNT ||
        std::strlen(c->crypto_suite) >= KO_SRTP_SUITE_TEXT)
        return PJ_EINVAL;

    std::lock_guard<std::mutex> guard(*t->lock);
    const int jl = (int)c->jid_len;
    srtp_ctx_t *s = find(t, c->jid, c->jid_len);
    if (s && s->direction == c->direction && std::memcmp(s->key, c->key, KO_SRTP_KEY_LEN) == 0 &&
        pj_ansi_stricmp(s->suite, c->crypto_suite) == 0) {
        std::memcpy(s->ssrcs, c->ssrcs, sizeof(s->ssrcs));
        s->ssrc_count = c->ssrc_count;
        char text[KO_SRTP_SSRC_COUNT * 14];
        ssrc_text(s, text, sizeof(text));
        PJ_LOG(4, (kSender,
                   "pjmedia_transport_srtp_add %.*s, no change in the crypto settings, "
                   "updating the ssrcs: [%s] .",
                   jl, c->jid, text));
        return PJ_SUCCESS;
    }
    pj_status_t status = PJ_SUCCESS;
    if (s) {
        PJ_LOG(4, (kSender, "pjmedia_transport_srtp_add %.*s, crypto changed, recreating.", jl,
                   c->jid));
        wipe(s);
    } else {
        for (auto &e : t->ctx)
            if (!e.in_use) {
                s = &e;
                break;
            }
    }
    if (!s) {
        status = PJ_ETOOMANY;
    } else {
        s->in_use = PJ_TRUE;
        std::memcpy(s->jid, c->jid, c->jid_len);
        s->jid[c->jid_len] = '\0';
        s->jid_len = c->jid_len;
        s->direction = c->direction;
        std::memcpy(s->key, c->key, KO_SRTP_KEY_LEN);
        s->key_len = KO_SRTP_KEY_LEN;
        std::snprintf(s->suite, sizeof(s->suite), "%s", c->crypto_suite);
        std::memcpy(s->ssrcs, c->ssrcs, sizeof(s->ssrcs));
        s->ssrc_count = c->ssrc_count;
        s->generation = ++t->generation;
    }
    PJ_LOG(4, (kSender, "pjmedia_transport_srtp_add %.*s, status %d.", jl, c->jid, status));
    return status;
}

PJ_DEF(pj_status_t) pjmedia_transport_srtp_remove(pjmedia_transport *tp, const char *jid)
{
    transport_srtp_t *t = as_srtp(tp);
    if (!t || !jid)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    srtp_ctx_t *s = find(t, jid, std::strlen(jid));
    if (!s)
        return PJ_ENOTFOUND;
    wipe(s);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_srtp_get_context(pjmedia_transport *tp, const char *jid,
                                                  ko_transport_srtp_context_info_t *out)
{
    transport_srtp_t *t = as_srtp(tp);
    if (!t || !jid || !out)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    const srtp_ctx_t *s = find(t, jid, std::strlen(jid));
    if (!s)
        return PJ_ENOTFOUND;
    out->direction = s->direction;
    std::memcpy(out->ssrcs, s->ssrcs, sizeof(out->ssrcs));
    out->ssrc_count = s->ssrc_count;
    out->generation = s->generation;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_srtp_get_context_count(pjmedia_transport *tp, unsigned *count)
{
    transport_srtp_t *t = as_srtp(tp);
    if (!t || !count)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    unsigned n = 0;
    for (const auto &c : t->ctx)
        n += c.in_use ? 1 : 0;
    *count = n;
    return PJ_SUCCESS;
}
