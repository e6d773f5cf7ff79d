/* The SRTP transport: sits on the relay/peer-to-peer transport (its
 * member), protects what goes down with the call's transmit key and
 * unprotects what comes up with the key of the participant that sent it.
 * One context per participant, keyed by the participant's device JID text;
 * keys arrive from signaling at run time and are wiped when their context
 * goes. libsrtp statuses come back as PJMEDIA_LIBSRTP_ERRNO_START + status. */
#ifndef __KO_TRANSPORT_SRTP_H__
#define __KO_TRANSPORT_SRTP_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/endpoint.h>
#include <pjmedia/errno.h>
#include <pjmedia/transport/ko_transport.h>

PJ_BEGIN_DECL

#define KO_SRTP_MAX_CONTEXTS 7
#define KO_SRTP_SSRC_COUNT 9
#define KO_SRTP_KEY_LEN 30
#define KO_SRTP_JID_TEXT 80             /* longest JID a context takes */
#define KO_SRTP_MAX_CRYPTOS 8
#define KO_SRTP_TX_BUFFERS 4
#define KO_SRTP_TX_BUFFER_SIZE 1480
#define KO_SRTP_MAX_PACKET 1470         /* largest packet sent */
#define KO_SRTP_DIRECTION_SELF 1        /* transmit */
#define KO_SRTP_DIRECTION_PEER 2        /* receive */
#define KO_SRTP_FLAG_NO_ENCRYPTION 1
#define KO_SRTP_FLAG_NO_AUTHENTICATION 2

#define KO_SRTP_SUITE_DEFAULT "AES_CM_128_HMAC_SHA1_32"


/* One context's crypto, as call signaling hands it in. */
typedef struct pjmedia_srtp_crypto
{
    pj_int32_t direction;       /* KO_SRTP_DIRECTION_* */
    pj_str_t key;               /* 16-byte master key, 14-byte master salt */
    pj_str_t name;              /* crypto-suite name */
    pj_str_t jid;               /* the participant's device JID, 1..80 characters */
    pj_uint32_t ssrcs[KO_SRTP_SSRC_COUNT];
    pj_uint8_t ssrc_count;      /* at most KO_SRTP_SSRC_COUNT */
    pj_uint32_t flags;          /* KO_SRTP_FLAG_* */
} pjmedia_srtp_crypto;

typedef struct pjmedia_srtp_setting
{
    pj_int32_t use;             /* 0 disabled, 1 optional, 2 mandatory */
    pj_int32_t close_member_tp; /* destroy also destroys the member */
    pj_uint32_t crypto_count;
    pjmedia_srtp_crypto crypto[KO_SRTP_MAX_CRYPTOS];
} pjmedia_srtp_setting;

/* use 1, close-member 1, one crypto per suite except "NULL". */
PJ_DECL(void) pjmedia_srtp_setting_default(pjmedia_srtp_setting *opt);

/* Creates the transport over member in a pool of the endpoint's; setting
 * NULL takes the default. 70004 for NULL arguments, 220228 for a mandatory
 * setting without cryptos, 220222/220221 for a crypto of an unknown suite
 * or too short a key, libsrtp's init failure + 259,799. */
PJ_DECL(pj_status_t) transport_srtp_create(pjmedia_endpt *endpt, pjmedia_transport *member,
                                           const pjmedia_srtp_setting *setting,
                                           pjmedia_transport **out);
/* Runs the table's destroy: the member too when the setting says so. */
PJ_DECL(pj_status_t) srtp_transport_destroy(pjmedia_transport *tp);

/* A transport with no member, in a pool of pool's factory and already
 * started without contexts: for the call engine's bookkeeping where no
 * relay transport exists. Sends fail, nothing is received. */
PJ_DECL(pj_status_t) ko_transport_srtp_create(pj_pool_t *pool, pjmedia_transport **out);
/* = srtp_transport_destroy; 70004 for NULL or another kind. */
PJ_DECL(pj_status_t) ko_transport_srtp_destroy(pjmedia_transport *tp);

/* Creates a context per crypto in order (stopping at the first failure,
 * the session then stays not started); restarts a started session. */
PJ_DECL(pj_status_t) pjmedia_transport_srtp_start(pjmedia_transport *tp,
                                                  const pjmedia_srtp_crypto *cryptos,
                                                  unsigned count);
/* Destroys every context, wiping its key. */
PJ_DECL(pj_status_t) pjmedia_transport_srtp_stop(pjmedia_transport *tp);

/* Adds the context of c->jid, or updates it: the same crypto only takes the
 * new SSRC list, a changed one recreates it. 70004 NULL arguments, 70007 no
 * free slot, 70008 a second transmit context, 220221 bad key or JID length,
 * 220222 unknown suite. */
PJ_DECL(pj_status_t) pjmedia_transport_srtp_add(pjmedia_transport *tp,
                                                const pjmedia_srtp_crypto *c);
/* 0 also when no context has that JID. */
PJ_DECL(pj_status_t) pjmedia_transport_srtp_remove(pjmedia_transport *tp, const char *jid);

/* Rollover counter of the libsrtp stream of ssrc, in the context whose SSRC
 * list holds it. 70006 when none does. */
PJ_DECL(pj_status_t) pjmedia_transport_srtp_get_roc(pjmedia_transport *tp, pj_uint32_t ssrc,
                                                    pj_uint32_t *roc);
PJ_DECL(pj_status_t) pjmedia_transport_srtp_set_roc(pjmedia_transport *tp, pj_uint32_t ssrc,
                                                    pj_uint32_t roc);
/* A counter carried by a vorn message: 70019 when it is below the current. */
PJ_DECL(pj_status_t) pjmedia_transport_srtp_update_roc(pjmedia_transport *tp,
                                                       pj_uint32_t ssrc, pj_uint32_t roc);

/* What a context shows of itself; never its key. */
typedef struct ko_transport_srtp_context_info_t
{
    pj_int32_t direction;
    pj_uint32_t ssrcs[KO_SRTP_SSRC_COUNT];
    pj_uint32_t ssrc_count;
    pj_uint32_t generation;     /* grows each time the context is (re)created */
    pj_uint32_t packets;        /* processed */
    pj_uint32_t errors;         /* failed to protect or unprotect */
    int slot;
} ko_transport_srtp_context_info_t;

PJ_DECL(pj_status_t) ko_transport_srtp_get_context(pjmedia_transport *tp, const char *jid,
                                                   ko_transport_srtp_context_info_t *out);
PJ_DECL(pj_status_t) ko_transport_srtp_get_context_count(pjmedia_transport *tp,
                                                         unsigned *count);
/* Packets dropped for an SSRC no context holds. */
PJ_DECL(pj_status_t) ko_transport_srtp_get_unknown_ssrc_count(pjmedia_transport *tp,
                                                              pj_uint32_t *count);
/* The libsrtp session of slot (transmit or receive), for benchmarks that
 * compare the transport with libsrtp itself. 70006 for a free slot. */
PJ_DECL(pj_status_t) ko_transport_srtp_get_session(pjmedia_transport *tp, int slot,
                                                   void **session);
/* Where slot's copy of its key lives and how long it is, so tests can see
 * it wiped; the bytes themselves are never handed out. */
PJ_DECL(pj_status_t) ko_transport_srtp_get_key_area(pjmedia_transport *tp, int slot,
                                                    const void **area, pj_size_t *len);

PJ_END_DECL

#endif /* __KO_TRANSPORT_SRTP_H__ */
