/* The way out of every signaling message: the senders fill the common
 * header of their record through the two header functions, which decide
 * where the message goes, and hand it to send_outgoing_message(), which
 * decides whether the call may send anything at all before the stanza
 * builder (ko_call_signaling_xml_out.h) turns it into a stanza.
 *
 * Callers hold the api or the stream mutex; the guard reads the call state
 * and offer_nack_error without a lock of its own. */
#ifndef __KO_CALL_SEND_H__
#define __KO_CALL_SEND_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/signaling/ko_call_msg.h>

PJ_BEGIN_DECL

/* Fills the header of an outgoing record of kind. Without a destination
 * (dest NULL) the message goes to the call JID when the call was created
 * on the server or the kind is PeerState, else to the current peer. The
 * other header fields stay as the caller zeroed them. Returns the call
 * creator device JID stored in the header (NULL when the call has none or
 * an argument is NULL). */
PJ_DECL(struct ko_call_jid_t *) fill_outgoing_message_header(ko_call_ctx_t *ctx, int kind,
                                                             ko_call_common_header_t *hdr,
                                                             const char *dest);

/* The same with the destination given. Texts are copied with their bound
 * (call id 63, destination 79 characters); a text that does not fit is
 * logged and left cut. */
PJ_DECL(struct ko_call_jid_t *) fill_outgoing_message_header_to(ko_call_ctx_t *ctx, int kind,
                                                                ko_call_common_header_t *hdr,
                                                                const char *dest);

/* The send guard. PJ_EBUG for a NULL context or record or a length of 0
 * or less. After an offer NACK with an error, and in CallActiveElseWhere
 * for every kind but Offer and ReKey, the message is dropped with a log
 * line and 0 is returned: the sender sees success. Otherwise the status of
 * voip_signaling_outgoing_xml(). */
PJ_DECL(pj_status_t) send_outgoing_message(ko_call_ctx_t *ctx, const ko_call_msg *msg,
                                           pj_ssize_t len);

/* out (80 bytes) := call_id followed by "@call"; cut and logged when it
 * does not fit. */
PJ_DECL(void) make_call_jid_string(const char *call_id, char out[KO_CALL_MSG_JID_SIZE]);

/* The call JID text of the current call: the group record's, or made
 * from the call id when the record has none yet. */
PJ_DECL(void) call_jid_text(const ko_call_ctx_t *ctx, char out[KO_CALL_MSG_JID_SIZE]);

PJ_END_DECL

#endif /* __KO_CALL_SEND_H__ */
