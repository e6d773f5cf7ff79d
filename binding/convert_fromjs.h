/* JavaScript values into engine records: JID texts and JID objects, XMPP
 * nodes written as nested arrays, and the objects that carry an incoming
 * stanza, an acknowledgement or a participant with its devices.
 *
 * Everything a converter makes is allocated from the pool it is given and
 * lives until that pool goes; nothing refers to JavaScript memory
 * afterwards. Values come from the application and are not trusted: a
 * value of the wrong shape gives a non-zero status (the out-param is left
 * NULL) and a message (convert_report.h), never an exception in
 * JavaScript. Every length read from JavaScript is checked against the
 * limit of the record or tree it fills before it sizes memory, and a value
 * over a limit is refused whole rather than cut.
 *
 * Loop thread only: the converters run JavaScript (getters, valueOf). */
#ifndef __CONVERT_FROMJS_H__
#define __CONVERT_FROMJS_H__

#include <nan.h>

#include <pj/errno.h>
#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_signaling_xml_in.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>

/* Longest JID text taken from JavaScript, in UTF-8 bytes; no record field
 * holds a longer one. */
#define CONVERT_MAX_JID_TEXT_LEN 255
/* Longest decimal text of a 64-bit field (white space and sign included). */
#define CONVERT_MAX_DECIMAL_TEXT_LEN 64

/* The UTF-8 text of a JavaScript string, zero-terminated in pool memory.
 * A value that is not a string gives "" (and a message), as the callers
 * take it as an empty text. PJ_ETOOBIG for a text over max_len bytes,
 * PJ_EINVAL for one holding a zero character (every C reader would see it
 * cut), PJ_ENOMEM when the pool is exhausted. len may be NULL. */
pj_status_t convert_to_std_string(v8::Local<v8::Value> value, pj_pool_t *pool,
                                  pj_size_t max_len, char **out, pj_size_t *len);

/* A JID text of any kind (user, device, group or call). PJ_EINVAL when the
 * value is not a string, else the parser's status. */
pj_status_t convert_raw_jid_toc_with_pool(v8::Local<v8::Value> value, pj_pool_t *pool,
                                          ko_call_jid **out);

/* A JID object: {jid: {type: 1, user, device, agent}} gives a device JID,
 * {jid: {type: 0, user, server}} or the flat {user, server} a call JID when
 * server is "call", else a user JID. PJ_EINVAL for a wrong shape (a flat
 * object without user, a type other than 0 and 1), else the create
 * function's status. */
pj_status_t convert_kop_jid_toc_with_pool(v8::Local<v8::Value> value, pj_pool_t *pool,
                                          ko_call_jid **out);

/* An XMPP node [tag, attributes, content] at depth (0 for the root) into
 * an element tree. Refused (PJ_EINVAL, or PJ_ETOOMANY for counts and
 * depth over the tree's limits, PJ_ETOOBIG for byte content over
 * XMPP_ELEMENT_MAX_DATA_LEN): what was already built stays in the pool. */
pj_status_t convert_xmpp_toc_with_pool(v8::Local<v8::Value> value, pj_pool_t *pool,
                                       unsigned depth, xmpp_element **out);

/* Fills the fields of an incoming offer, message or receipt that the
 * object carries; the caller zeroes the record first. PJ_EINVAL (record
 * untouched) when the value is not an object; otherwise 0, with each field
 * that did not convert left as it was and reported. */
pj_status_t convert_offer_info_toc_with_pool(v8::Local<v8::Value> value,
                                             ko_call_incoming_stanza_t *record,
                                             pj_pool_t *pool);

/* The same for a server acknowledgement. */
pj_status_t convert_ack_toc_with_pool(v8::Local<v8::Value> value,
                                      ko_call_incoming_ack_t *record, pj_pool_t *pool);

/* A participant from the peer's user JID text and an array of one to five
 * device JID texts of that user. PJ_EINVAL when the peer is not a user
 * JID, the devices are not an array, the array is empty or an entry is not
 * a device JID; PJ_ETOOMANY for more than five entries. */
pj_status_t convert_participant_jid_toc_with_pool(pj_pool_t *pool, v8::Local<v8::Value> peer,
                                                  v8::Local<v8::Value> devices,
                                                  ko_call_participant_jid **out);

#endif /* __CONVERT_FROMJS_H__ */
