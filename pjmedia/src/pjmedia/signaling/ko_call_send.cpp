/* Outgoing message header and the send guard. */
#include <pjmedia/signaling/ko_call_send.h>

#include "ko_call_signaling_xml_out.h"
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_group_call.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

namespace {

const char *const kSender = "ko_call_signaling";

} // namespace

/* The call JID text of the call: the group record keeps one once the call
 * id is known; a one-to-one call may not have set it, so it is made from
 * the call id then. */
PJ_DEF(void) call_jid_text(const ko_call_ctx_t *ctx, char out[KO_CALL_MSG_JID_SIZE])
{
    const ko_call_group_t *group = ctx->group;
    if (group) {
        pj_size_t n = strnlen(group->call_jid_text, sizeof(group->call_jid_text));
        if (n > 0 && n < sizeof(group->call_jid_text)) {
            std::memcpy(out, group->call_jid_text, n + 1);
            return;
        }
    }
    char call_id[KO_CALL_ID_SIZE] = {};
    std::memcpy(call_id, ctx->call_id, strnlen(ctx->call_id, sizeof(ctx->call_id) - 1));
    make_call_jid_string(call_id, out);
}

PJ_DEF(void) make_call_jid_string(const char *call_id, char out[KO_CALL_MSG_JID_SIZE])
{
    if (!out)
        return;
    PJ_SPRINTF_S(out, KO_CALL_MSG_JID_SIZE, "%s%s", call_id ? call_id : "", "@call");
}

PJ_DEF(struct ko_call_jid_t *) fill_outgoing_message_header(ko_call_ctx_t *ctx, int kind,
                                                            ko_call_common_header_t *hdr,
                                                            const char *dest)
{
    if (!ctx || !hdr)
        return nullptr;
    if (dest)
        return fill_outgoing_message_header_to(ctx, kind, hdr, dest);

    char target[KO_CALL_MSG_JID_SIZE] = {};
    if (ctx->is_group_call_created_on_server || kind == kMessageTypePeerState)
        call_jid_text(ctx, target);
    else
        std::memcpy(target, ctx->peer_jid_text,
                    strnlen(ctx->peer_jid_text, sizeof(ctx->peer_jid_text) - 1));
    return fill_outgoing_message_header_to(ctx, kind, hdr, target);
}

PJ_DEF(struct ko_call_jid_t *) fill_outgoing_message_header_to(ko_call_ctx_t *ctx, int kind,
                                                               ko_call_common_header_t *hdr,
                                                               const char *dest)
{
    if (!ctx || !hdr)
        return nullptr;
    hdr->kind = (pj_uint8_t)kind;
    /* The context's text may lack its terminator; read it within its field. */
    char call_id[KO_CALL_ID_SIZE + 1] = {};
    std::memcpy(call_id, ctx->call_id, strnlen(ctx->call_id, sizeof(ctx->call_id)));
    PJ_STRCPY_S(hdr->call_id, sizeof(hdr->call_id), call_id);
    /* Through a copy: a caller may hand in the header's own field, which
     * the bounded copy clears before writing. One byte past the field is
     * enough to tell a text that does not fit. */
    char target[KO_CALL_MSG_JID_SIZE + 1] = {};
    if (dest)
        std::memcpy(target, dest, strnlen(dest, KO_CALL_MSG_JID_SIZE));
    PJ_STRCPY_S(hdr->peer_jid, sizeof(hdr->peer_jid), target);
    hdr->call_creator_device_jid = ctx->creator_device_jid;
    return hdr->call_creator_device_jid;
}

PJ_DEF(pj_status_t) send_outgoing_message(ko_call_ctx_t *ctx, const ko_call_msg *msg,
                                          pj_ssize_t len)
{
    if (!ctx || !msg || len <= 0)
        return PJ_EBUG;

    if (ctx->offer_nack_error) {
        PJ_LOG(1, (kSender,
                   "do not send any call stanza after call offer nack is received with "
                   "error code %d",
                   (int)ctx->offer_nack_error));
        return PJ_SUCCESS;
    }

    /* The kind and destination are read only once the record is known to
     * hold a whole header. */
    if (ctx->call_state == kCallStateCallActiveElseWhere &&
        (pj_size_t)len >= sizeof(ko_call_common_header_t) &&
        msg->hdr.kind != kMessageTypeOffer && msg->hdr.kind != kMessageTypeReKey) {
        PJ_LOG(3, (kSender, "Call is active elsewhere, do not send %s to %.*s",
                   message_kind_name(msg->hdr.kind),
                   (int)strnlen(msg->hdr.peer_jid, sizeof(msg->hdr.peer_jid)),
                   msg->hdr.peer_jid));
        return PJ_SUCCESS;
    }

    return voip_signaling_outgoing_xml(msg, (pj_size_t)len);
}
