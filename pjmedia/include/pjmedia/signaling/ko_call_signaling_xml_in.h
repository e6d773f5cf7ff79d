/* Incoming call stanzas: the four entry points through which the
 * application hands the engine the stanzas it received (offers, other call
 * messages, receipts of our offers and accepts, the server's
 * acknowledgements), their conversion into message records, and the
 * hand-off of each record to the call.
 *
 * Each conversion works in a pool of its own (512 bytes initial and
 * increment) that goes when the entry point returns; records and JIDs made
 * by it live there, so a handler copies whatever it keeps. Offer and
 * receipt records live in the entry point's own storage, their JIDs still
 * in the pool.
 *
 * Stanzas are untrusted: a malformed one gets a status and a log line
 * (sender "ko_call_signaling_xml") and never reaches the call. The entry
 * points run under the api mutex of the call API wrappers; the hand-off
 * takes the stream mutex. */
#ifndef __KO_CALL_SIGNALING_XML_IN_H__
#define __KO_CALL_SIGNALING_XML_IN_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>

PJ_BEGIN_DECL

#define KO_CALL_INCOMING_JID_TEXT_SIZE 80
#define KO_CALL_INCOMING_PLATFORM_SIZE 32
#define KO_CALL_INCOMING_APP_VERSION_SIZE 20
#define KO_CALL_INCOMING_ACK_TYPE_SIZE 32

/* Conversion pools. */
#define KO_CALL_INCOMING_POOL_INITIAL 512
#define KO_CALL_INCOMING_POOL_INCREMENT 512

/* An incoming offer, message or receipt as the binding fills it (zeroed
 * first). The text fields are read only within their own length: one
 * without a terminating zero fills its whole field. */
typedef struct ko_call_incoming_stanza_t
{
    char peer_jid_text[KO_CALL_INCOMING_JID_TEXT_SIZE];    /* used without peer_jid */
    ko_call_jid *peer_jid;                                  /* or NULL */
    xmpp_element *payload;                                  /* the stanza's root */
    char peer_platform[KO_CALL_INCOMING_PLATFORM_SIZE];     /* offers and accepts */
    char peer_app_version[KO_CALL_INCOMING_APP_VERSION_SIZE];  /* offers */
    pj_int64_t epoch_msec;
    pj_int64_t elapsed_msec;                                /* low 32 bits: offer_elapsed_ms */
    pj_int32_t is_offline;
} ko_call_incoming_stanza_t;

/* A server acknowledgement of one of our messages. */
typedef struct ko_call_incoming_ack_t
{
    char peer_jid_text[KO_CALL_INCOMING_JID_TEXT_SIZE];
    ko_call_jid *peer_jid;                                  /* or NULL */
    char type[KO_CALL_INCOMING_ACK_TYPE_SIZE];              /* kind acknowledged */
    pj_uint32_t error;                                      /* 0 when none */
    xmpp_element *ack;                                      /* the stanza's root */
} ko_call_incoming_ack_t;

/* What the application knows about an offer beside the stanza. */
typedef struct ko_call_offer_extra_t
{
    pj_uint32_t caller_not_in_contacts;
    pj_uint32_t wakeup_source;
} ko_call_offer_extra_t;

/* ---- entry points --------------------------------------------------- */

/* A call message (not an offer). PJ_EINVAL for NULL arguments or payload;
 * PJ_ENOTSUP (logged) for a root tag that names no message; PJ_ENOMEM
 * without a pool; the converter's status; else the dispatch status. */
PJ_DECL(pj_status_t) voip_signaling_incoming_xmpp(ko_call_ctx_t *ctx,
                                                  const ko_call_incoming_stanza_t *stanza);

/* A receipt of our offer or accept; other root tags give 0 and nothing
 * happens. */
PJ_DECL(pj_status_t) voip_signaling_incoming_receipt(ko_call_ctx_t *ctx,
                                                     const ko_call_incoming_stanza_t *stanza);

/* An offer; extra's numbers go into the record. */
PJ_DECL(pj_status_t) voip_signaling_incoming_offer(ko_call_ctx_t *ctx,
                                                   const ko_call_incoming_stanza_t *stanza,
                                                   const ko_call_offer_extra_t *extra);

/* A server acknowledgement. PJ_EINVAL also for a type of 32 or more
 * characters and, without peer_jid, a peer_jid_text of 80 or more. Types
 * the engine does not wait for, and acknowledgements that carry nothing
 * for the call, give 0. */
PJ_DECL(pj_status_t) voip_signaling_incoming_ack(ko_call_ctx_t *ctx,
                                                 const ko_call_incoming_ack_t *ack);

/* ---- hand-off to the call -------------------------------------------- */

/* Where converted records go: the dispatcher by call state and side. The
 * record and everything it points to are valid only during the call. */
typedef pj_status_t ko_call_incoming_dispatch_func(ko_call_ctx_t *ctx, ko_call_msg *msg,
                                                   pj_size_t len);

/* NULL puts back the default, which logs the record and answers
 * PJ_ENOTSUP until the dispatcher is installed. */
PJ_DECL(void) ko_call_signaling_set_dispatch(ko_call_incoming_dispatch_func *func);
PJ_DECL(ko_call_incoming_dispatch_func *) ko_call_signaling_get_dispatch(void);

/* ---- converters ----------------------------------------------------- */

/* Message kinds of a message root tag, of a receipt root tag and of an
 * ack type (exact, case-sensitive); kMessageTypeNone for none. */
PJ_DECL(int) ko_call_incoming_msg_kind(const pj_str_t *tag);
PJ_DECL(int) ko_call_incoming_receipt_kind(const pj_str_t *tag);
PJ_DECL(int) ko_call_incoming_ack_kind(const pj_str_t *type);

/* Fills the header of an incoming record. peer_text is the sender's JID
 * text (used when peer_jid is NULL); creator may be NULL or empty. */
PJ_DECL(pj_bool_t) fill_incoming_common_header(pj_pool_t *pool, ko_call_common_header_t *hdr,
                                               int kind, const pj_str_t *call_id,
                                               const pj_str_t *peer_text,
                                               const ko_call_jid *peer_jid,
                                               const pj_str_t *creator);

/* A message stanza of kind into a record allocated zeroed from pool.
 * PJ_EINVAL for bad content, PJ_ENOMEM when the record cannot be had. */
PJ_DECL(pj_status_t) convert_xmpp_msg_to_msg(pj_pool_t *pool,
                                             const ko_call_incoming_stanza_t *stanza, int kind,
                                             ko_call_msg **out, pj_size_t *out_len);

/* A receipt of kind 2 or 14 into a header-only record. */
PJ_DECL(pj_status_t) convert_xmpp_receipt_to_msg(pj_pool_t *pool,
                                                 const ko_call_incoming_stanza_t *stanza,
                                                 int kind, ko_call_receipt_t *out);

/* An offer into offer; the flags say whether the key and the parameter
 * set are read. */
PJ_DECL(pj_status_t) convert_xmpp_offer_to_msg(pj_pool_t *pool,
                                               const ko_call_incoming_stanza_t *stanza,
                                               ko_call_offer_t *offer, pj_bool_t read_key,
                                               pj_bool_t read_params);

/* Length of a text field: up to its first zero, or the whole field. */
PJ_DECL(pj_size_t) ko_call_incoming_text_len(const char *field, pj_size_t size);

PJ_END_DECL

#ifdef __cplusplus

/* Owns a pool from creation to the end of its scope. */
class scoped_pool
{
public:
    scoped_pool(pj_pool_factory *factory, const char *name, pj_size_t initial,
                pj_size_t increment);
    ~scoped_pool();
    scoped_pool(const scoped_pool &) = delete;
    scoped_pool &operator=(const scoped_pool &) = delete;

    pj_pool_t *get() const { return pool_; }
    /* Hands the pool out; the holder is empty afterwards. */
    pj_pool_t *detach();

private:
    pj_pool_t *pool_;
};

#endif /* __cplusplus */

#endif /* __KO_CALL_SIGNALING_XML_IN_H__ */
