/* The SRTP transport as far as the call engine uses it: one context per
 * participant, keyed by the participant's device JID text. This form
 * keeps the contexts it is given (crypto and SSRC list) without
 * protecting packets yet. Callers hold the stream mutex; the transport's
 * own lock guards its table as well. */
#ifndef __KO_TRANSPORT_SRTP_H__
#define __KO_TRANSPORT_SRTP_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/transport/ko_transport.h>

PJ_BEGIN_DECL

#define KO_SRTP_MAX_CONTEXTS 7
#define KO_SRTP_SSRC_COUNT 9
#define KO_SRTP_KEY_LEN 30
#define KO_SRTP_JID_TEXT 80
#define KO_SRTP_SUITE_TEXT 40
#define KO_SRTP_DIRECTION_SELF 1
#define KO_SRTP_DIRECTION_PEER 2

/* Request to add or update the context of one participant. */
typedef struct ko_srtp_participant_crypto_t
{
    pj_int32_t direction;       /* KO_SRTP_DIRECTION_* */
    const pj_uint8_t *key;      /* master key and salt */
    pj_uint32_t key_len;        /* KO_SRTP_KEY_LEN */
    const char *crypto_suite;
    const char *jid;            /* not necessarily zero-terminated */
    pj_size_t jid_len;
    pj_uint32_t ssrcs[KO_SRTP_SSRC_COUNT];
    pj_uint32_t ssrc_count;
} ko_srtp_participant_crypto_t;

/* What a context shows of itself; never its key. */
typedef struct ko_transport_srtp_context_info_t
{
    pj_int32_t direction;
    pj_uint32_t ssrcs[KO_SRTP_SSRC_COUNT];
    pj_uint32_t ssrc_count;
    pj_uint32_t generation;     /* grows each time the context is (re)created */
} ko_transport_srtp_context_info_t;

/* 70004 for NULL arguments, 70007 out of memory. */
PJ_DECL(pj_status_t) ko_transport_srtp_create(pj_pool_t *pool, pjmedia_transport **out);
/* Wipes every context's key. 70004 for NULL or another kind. */
PJ_DECL(pj_status_t) ko_transport_srtp_destroy(pjmedia_transport *tp);

/* Adds the context of c->jid, or updates it: the same crypto only takes the
 * new SSRC list, changed crypto recreates it. 70004 for NULL arguments or
 * out-of-range lengths, 70010 when all contexts are taken. */
PJ_DECL(pj_status_t) pjmedia_transport_srtp_add(pjmedia_transport *tp,
                                                const ko_srtp_participant_crypto_t *c);
/* 70006 when no context has that JID. */
PJ_DECL(pj_status_t) pjmedia_transport_srtp_remove(pjmedia_transport *tp, const char *jid);

PJ_DECL(pj_status_t) ko_transport_srtp_get_context(pjmedia_transport *tp, const char *jid,
                                                   ko_transport_srtp_context_info_t *out);
PJ_DECL(pj_status_t) ko_transport_srtp_get_context_count(pjmedia_transport *tp,
                                                         unsigned *count);

PJ_END_DECL

#endif /* __KO_TRANSPORT_SRTP_H__ */
