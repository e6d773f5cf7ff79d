/* Conversion of the server's acknowledgements into message records. */
#include "ko_call_signaling_ack.h"

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>

#include <pjmedia/signaling/ko_call_jid.h>
#include "ko_call_signaling_readers.h"

#include <cstring>

namespace {

const char *const kSender = KO_CALL_SIGNALING_XML_SENDER;

using reader = xmpp_node_reader;

/* Error codes for which the server still sent the call's set-up: none, and
 * "some of the callees were refused". */
constexpr pj_uint32_t kAckPartialError = 207;

// Returns NULL for a missing attribute, so callers can tell it from one that is present but empty.
const pj_str_t *attr_str(const reader &node, const char *name)
{
    const xmpp_attr_value *v = node.attr(name);
    return v ? xmpp_attr_get_value(v) : nullptr;
}

// Lengths are compared first because the attribute text is counted and may have no terminator.
// This also rules out prefixes: "10" against "1" differs in length, 2 to 1, and is false. A NULL
// string matches nothing, not even "".
bool str_is(const pj_str_t *s, const char *lit)
{
    pj_size_t n = std::strlen(lit);
    return s && (pj_size_t)s->slen == n && (n == 0 || std::memcmp(s->ptr, lit, n) == 0);
}

/* Everything the kinds share: the call id of the element named, the record
 * and its header. */
struct ack_ctx
{
    // The records and the JIDs parsed for them are allocated here, so they live as long as the
    // pool and are not freed one by one.
    pj_pool_t *pool;
    const ko_call_incoming_ack_t *ack;
    reader root;
};

// Each converter calls this before it fills fields of its own. The element passed as id_node must
// carry the call id, and which element that is depends on the kind and on success or error. Both
// outputs are written only on success. A converter may still fail afterwards, so its caller must
// go by the status and not by whether the pointer is set.
pj_status_t make_record(const ack_ctx &c, const reader &id_node, int kind, ko_call_msg **out,
                        pj_size_t *out_len)
{
    const pj_str_t *call_id = id_node.valid() ? attr_str(id_node, "call-id") : nullptr;
    if (!call_id) {
        PJ_LOG(1, (kSender, "cannot find call-id"));
        return PJ_EINVAL;
    }
    // An empty call id is refused as well as a missing one, because the record could not be
    // matched to a call.
    if (call_id->slen <= 0) {
        PJ_LOG(1, (kSender, "call_id is empty"));
        return PJ_EINVAL;
    }
    // A size of 0 means the kind has no record, and it ends in the same error as a failed
    // allocation. The zero fill matters: fields that a converter doesn't reach read as 0 or NULL.
    pj_size_t size = ko_call_msg_get_size(kind);
    ko_call_msg *msg = size ? (ko_call_msg *)pj_pool_zalloc(c.pool, size) : nullptr;
    if (!msg) {
        PJ_LOG(1, (kSender, "cannot allocate memory for msg"));
        return PJ_ENOMEM;
    }
    // The string only borrows the text inside the acknowledgement. Its length is measured within
    // the array's bounds, so the text may fill the array completely.
    pj_str_t peer_text;
    peer_text.ptr = (char *)c.ack->peer_jid_text;
    peer_text.slen = (pj_ssize_t)ko_call_incoming_text_len(c.ack->peer_jid_text,
                                                           sizeof(c.ack->peer_jid_text));
    if (!fill_incoming_common_header(c.pool, &msg->hdr, kind, call_id, &peer_text,
                                     c.ack->peer_jid, nullptr)) {
        PJ_LOG(1, (kSender, "failed to fill common header"));
        return PJ_EINVAL;
    }
    *out = msg;
    *out_len = size;
    return PJ_SUCCESS;
}

// Without a video child there is nothing to convert and PJ_EIGNORED is returned, which callers can
// tell apart from a malformed stanza. The call id is read from that child.
pj_status_t convert_video_state_ack(const ack_ctx &c, ko_call_msg **out, pj_size_t *len)
{
    reader video = c.root.child("video");
    if (!video.valid())
        return PJ_EIGNORED;
    pj_status_t s = make_record(c, video, kMessageTypeVideoStateAck, out, len);
    if (s != PJ_SUCCESS)
        return s;
    ko_call_video_state_ack_t *m = (ko_call_video_state_ack_t *)*out;
    /* The type is named on the video child, the sets sit on the root. */
    pj_uint32_t type = KO_CALL_VOIP_SETTINGS_NONE;
    // A missing or unknown name leaves the type at none, and then the settings on the root are not
    // read at all.
    const pj_str_t *name = attr_str(video, "voip_settings");
    if (str_is(name, "audio"))
        type = KO_CALL_VOIP_SETTINGS_AUDIO;
    else if (str_is(name, "video"))
        type = KO_CALL_VOIP_SETTINGS_VIDEO;
    m->voip_settings_type = type;
    if (type != KO_CALL_VOIP_SETTINGS_NONE) {
        // On entry this is the room at the destination: the record holds a single parameter set,
        // so one is the limit.
        pj_size_t count = 1;
        if (!read_voip_settings(c.pool, m->hdr.call_id, c.root, &m->voip_params, &count, true)) {
            PJ_LOG(1, (kSender, "cannot parse voip settings"));
            return PJ_EINVAL;
        }
    }
    return PJ_SUCCESS;
}

// An error acknowledgement carries the call id on its error child, a successful one on group_info.
// If the expected child is missing the acknowledgement is ignored, not treated as broken.
pj_status_t convert_lobby_ack(const ack_ctx &c, ko_call_msg **out, pj_size_t *len)
{
    pj_uint32_t error = c.ack->error;
    if (error != 0) {
        reader err = c.root.child("error");
        if (!err.valid()) {
            PJ_LOG(1, (kSender, "LobbyAck: got error %d but error node not present", (int)error));
            return PJ_EIGNORED;
        }
        pj_status_t s = make_record(c, err, kMessageTypeLobbyAck, out, len);
        if (s != PJ_SUCCESS)
            return s;
        ((ko_call_lobby_ack_t *)*out)->error = error;
        return PJ_SUCCESS;
    }
    // On success the group information is the real content, so a failure to read it fails the
    // conversion even though the header is already filled.
    reader group = c.root.child("group_info");
    if (!group.valid())
        return PJ_EIGNORED;
    pj_status_t s = make_record(c, group, kMessageTypeLobbyAck, out, len);
    if (s != PJ_SUCCESS)
        return s;
    if (!read_group_info(c.pool, group, &((ko_call_lobby_ack_t *)*out)->group_info, true)) {
        PJ_LOG(1, (kSender, "error converting group info"));
        return PJ_EINVAL;
    }
    return PJ_SUCCESS;
}

// An error here still gives a valid record and PJ_SUCCESS: the caller recognises a refused accept
// by the error field and the device JID. Only an acknowledgement that can't be read returns a
// failure.
pj_status_t convert_accept_ack(const ack_ctx &c, ko_call_msg **out, pj_size_t *len)
{
    pj_uint32_t error = c.ack->error;
    if (error != 0) {
        reader err = c.root.child("error");
        if (!err.valid()) {
            PJ_LOG(1, (kSender,
                       "Accept ACK: error attribute = %d present but error node not present",
                       (int)error));
            return PJ_EINVAL;
        }
        pj_status_t s = make_record(c, err, kMessageTypeAcceptAck, out, len);
        if (s != PJ_SUCCESS)
            return s;
        ko_call_accept_ack_t *m = (ko_call_accept_ack_t *)*out;
        PJ_LOG(3, (kSender, "Accept ACK: error code = %d. Treating as an Accept NACK", (int)error));
        m->error = error;
        // A refusal must say which device it concerns, so a missing or unreadable JID fails the
        // conversion.
        const pj_str_t *jid = attr_str(err, "jid");
        if (!jid) {
            PJ_LOG(1, (kSender, "Accept ACK: cannot find jid"));
            return PJ_EINVAL;
        }
        if (ko_call_jid_parse_device_str(c.pool, &m->error_device_jid, jid) != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "Accept ACK: failed to create error raw device JID from XMPP Ack"));
            return PJ_EINVAL;
        }
        return PJ_SUCCESS;
    }
    // Taken only when the error is 0. The call id then comes from the accept child, while relay
    // and settings are its siblings on the root.
    reader accept = c.root.child("accept");
    if (!accept.valid())
        return PJ_EIGNORED;
    pj_status_t s = make_record(c, accept, kMessageTypeAcceptAck, out, len);
    if (s != PJ_SUCCESS)
        return s;
    ko_call_accept_ack_t *m = (ko_call_accept_ack_t *)*out;
    reader relay = c.root.child("relay");
    if (!read_relay(relay, &m->relay, true)) {
        PJ_LOG(1, (kSender, "error during parsing relay info"));
        return PJ_EINVAL;
    }
    // Without the attribute the "none" value is stored, narrowed to the 16 bits of the field like
    // any other value.
    m->peer_pid = (pj_uint16_t)relay.get_uint32_attr_or("peer_pid", KO_CALL_MSG_NONE_U32);
    // Settings are optional here. Their type isn't named in the stanza as it is for a video state
    // acknowledgement; it follows from whether accept has a video child.
    if (c.root.child("voip_settings").valid()) {
        m->voip_settings_type = accept.child("video").valid() ? KO_CALL_VOIP_SETTINGS_VIDEO
                                                              : KO_CALL_VOIP_SETTINGS_AUDIO;
        pj_size_t count = 1;
        if (!read_voip_settings(c.pool, m->hdr.call_id, c.root, &m->voip_params, &count, true)) {
            PJ_LOG(1, (kSender, "cannot parse voip settings"));
            return PJ_EINVAL;
        }
    }
    return PJ_SUCCESS;
}

/* An error entry from a participant: its code, and its user's text when
 * that fits the field (else logged and left empty). */
void add_error_from(ko_call_offer_ack_t *m, const ko_call_participant_info_t *p)
{
    // The caller must make sure there is a free slot, because the count is raised here without a
    // check.
    ko_call_ack_error_t *e = &m->errors[m->error_count++];
    e->code = p->error;
    if (p->user_jid)
        COPY_KO_STR_TO_CSTR(e->jid, ko_call_jid_get_str(p->user_jid));
}

// Builds the error list from explicit error nodes or, without any, from the errors already stored
// in user_info and group_info. Those two must therefore be filled before the call.
pj_status_t read_error_list(const ack_ctx &c, const xmpp_node_list &errors,
                            ko_call_offer_ack_t *m)
{
    m->error_count = 0;
    if (errors.empty()) {
        // A refused single callee is the whole list, so the group participants aren't looked at.
        if (m->user_info.error != 0) {
            add_error_from(m, &m->user_info);
            return PJ_SUCCESS;
        }
        unsigned n = ko_call_group_info_participant_count(&m->group_info);
        for (unsigned i = 0; i < n; ++i) {
            const ko_call_participant_info_t *p = &m->group_info.participants[i];
            if (p->error == 0)
                continue;
            /* The list has room for four; a fifth refused participant is
             * still in the group information. */
            if (m->error_count >= KO_CALL_MSG_MAX_ACK_ERRORS) {
                PJ_LOG(2, (kSender, "more than %d refused participants, error list is full",
                           KO_CALL_MSG_MAX_ACK_ERRORS));
                break;
            }
            add_error_from(m, p);
        }
        return PJ_SUCCESS;
    }
    // Unlike the group fallback above, which stops when the list is full, too many explicit nodes
    // fail the conversion before any entry is written.
    if (errors.size() > KO_CALL_MSG_MAX_ACK_ERRORS) {
        PJ_LOG(1, (kSender, "bad errors size %zu", errors.size()));
        return PJ_EINVAL;
    }
    for (size_t i = 0; i < errors.size(); ++i) {
        const pj_str_t *jid = attr_str(errors[i], "jid");
        ko_call_ack_error_t *e = &m->errors[i];
        // The text must leave room for a terminator, so a length equal to the field size is
        // refused and one less is the longest accepted. A zero byte inside is refused too, since
        // it would make the stored text end early and name a different JID.
        if (!jid || jid->slen < 0 || (pj_size_t)jid->slen >= sizeof(e->jid) ||
            (jid->slen > 0 && std::memchr(jid->ptr, 0, (size_t)jid->slen))) {
            PJ_LOG(1, (kSender, "cannot find jid or jid is bad in error node"));
            return PJ_EINVAL;
        }
        std::memset(e->jid, 0, sizeof(e->jid));
        if (jid->slen > 0)
            std::memcpy(e->jid, jid->ptr, (size_t)jid->slen);
        // A node without its own code takes the error of the whole acknowledgement, for example
        // 207.
        e->code = (pj_uint32_t)errors[i].get_int32_attr_or("code", (pj_int32_t)c.ack->error);
        // The first refused user also becomes the record's user_info. It is initialised again
        // first, so nothing read earlier from a user node is mixed with the new entry.
        if (i == 0) {
            ko_call_jid *user = nullptr;
            if (ko_call_jid_parse_user_str(c.pool, &user, jid) != PJ_SUCCESS)
                return PJ_EINVAL;
            ko_call_participant_info_init(&m->user_info);
            if (!fill_participant_from_user_jid(c.pool, user, e->code, &m->user_info))
                return PJ_EINVAL;
        }
        // Raised only after the entry is complete, so the count covers finished entries even when
        // a later node ends the loop with an error.
        m->error_count = (pj_uint8_t)(i + 1);
    }
    return PJ_SUCCESS;
}

/* Relay participant ids of the callee's devices. A bad participant ends
 * this step only; the acknowledgement still stands. Running out of memory
 * fails it: its pids would be missing for no fault of the stanza. */
pj_status_t read_device_pids(const ack_ctx &c, const reader &relay, ko_call_offer_ack_t *m)
{
    xmpp_node_list participants = relay.children("participant");
    // With no participants listed there is one callee device, and its id sits on the relay element
    // itself.
    if (participants.empty()) {
        m->user_info.devices[0].pid =
            (pj_uint16_t)relay.get_uint32_attr_or("peer_pid", KO_CALL_MSG_NONE_U32);
        return PJ_SUCCESS;
    }
    // Taken once before the loop, which only assigns ids to devices already in user_info and adds
    // none.
    unsigned count = ko_call_participant_device_count(&m->user_info);
    for (const reader &p : participants) {
        const pj_str_t *jid = attr_str(p, "jid");
        if (!jid) {
            PJ_LOG(1, (kSender, "cannot find jid in participant"));
            return PJ_SUCCESS;
        }
        ko_call_jid *device = nullptr;
        // The two failures are kept apart here: lack of memory is returned, while a JID that can't
        // be parsed ends the step with success. Ids assigned up to then stay in place.
        pj_status_t s = ko_call_jid_parse_device_str(c.pool, &device, jid);
        if (s == PJ_ENOMEM) {
            PJ_LOG(1, (kSender, "no memory for a device jid in participant"));
            return s;
        }
        if (s != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "cannot parse device jid in participant"));
            return PJ_SUCCESS;
        }
        ko_call_device_info_t *found = nullptr;
        for (unsigned i = 0; i < count && !found; ++i)
            if (ko_call_jid_equals(m->user_info.devices[i].device_jid, device))
                found = &m->user_info.devices[i];
        // A participant that isn't one of the callee's devices is skipped and the rest are still
        // read, whereas a missing JID or pid stops the loop.
        if (!found) {
            PJ_LOG(1, (kSender, "ignore unknown participant"));
            continue;
        }
        pj_int32_t pid = 0;
        if (p.get_int32_attr("pid", &pid) != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "cannot find pid for a participant"));
            return PJ_SUCCESS;
        }
        found->pid = (pj_uint16_t)pid;
    }
    return PJ_SUCCESS;
}

// The most varied kind: it covers one-to-one and group calls, full success, partial refusal and
// full refusal. The order is fixed by dependencies. The header comes first, then user and group
// information, then relay and settings, then the error list that falls back on the former, and
// last the device ids that are matched against user_info.
pj_status_t convert_offer_ack(const ack_ctx &c, ko_call_msg **out, pj_size_t *len)
{
    pj_uint32_t error = c.ack->error;
    xmpp_node_list errors = c.root.children("error");
    reader user = c.root.child("user");
    reader relay = c.root.child("relay");
    reader group = c.root.child("group_info");
    // A refusal must say who was refused, through error nodes, a user node or group information.
    // With none of them the error list could not be filled.
    if (error != 0 && errors.empty() && !user.valid() && !group.valid()) {
        PJ_LOG(1, (kSender, "Error nodes must be present for legacy ack which doesn't have "
                            "<user> or <group_info> and when there is a valid error code "));
        return PJ_EINVAL;
    }

    // The call id is taken from the first element present, in the order group_info, relay, first
    // error. With none of them the reader is invalid, and make_record turns that into PJ_EINVAL.
    reader id_node = group.valid() ? group : relay.valid() ? relay
                                         : !errors.empty() ? errors[0]
                                                           : reader();
    pj_status_t s = make_record(c, id_node, kMessageTypeOfferAck, out, len);
    if (s != PJ_SUCCESS)
        return s;
    ko_call_offer_ack_t *m = (ko_call_offer_ack_t *)*out;
    // Zeroed memory isn't the starting state these two types need, so they are initialised before
    // any reader fills them. Parts absent from the stanza keep these initial values.
    ko_call_relay_info_init(&m->relay);
    ko_call_participant_info_init(&m->user_info);

    if (!read_fs_upload_options(c.root, &m->fs_upload))
        return PJ_EINVAL;
    if (user.valid() && !fill_user_info_from_user_node(user, c.pool, &m->user_info))
        return PJ_EINVAL;
    // Read from the same element as the call id. Only the exact text "1" sets the flag, and a
    // missing attribute gives 0.
    m->joinable = str_is(attr_str(id_node, "joinable"), "1") ? 1 : 0;
    if (group.valid() && !read_group_info(c.pool, group, &m->group_info, true)) {
        PJ_LOG(1, (kSender, "error converting group info"));
        return PJ_EINVAL;
    }

    bool relay_read = false;
    // For 0 and 207 the set-up data is expected and read. With another error, relay and settings
    // are skipped even if present, and the record carries only the user, group and error
    // information.
    if (error == 0 || error == kAckPartialError) {
        bool has_settings = c.root.child("voip_settings").valid();
        // A one-to-one call can't start without settings and a relay, so both are required. For a
        // group call the settings are optional and the relay element isn't read here.
        if (!group.valid()) {
            if (!has_settings) {
                PJ_LOG(1, (kSender, "voip settings is missing in 1:1 call offer ack"));
                return PJ_EINVAL;
            }
            if (!read_relay(relay, &m->relay, true)) {
                PJ_LOG(1, (kSender, "error during parsing relay info"));
                return PJ_EINVAL;
            }
            relay_read = true;
            // Without a user node the callee is taken from the peer JID that make_record put in
            // the header, so user_info has an entry for the later steps to work with.
            if (!user.valid() &&
                !fill_participant_from_user_jid(c.pool, m->hdr.peer_user_jid, error,
                                                &m->user_info)) {
                PJ_LOG(1, (kSender, "cannot fill user info from the peer jid"));
                return PJ_EINVAL;
            }
        }
        if (has_settings) {
            // In: the number of sets the record can hold. Out: the number read, which is stored
            // only on success.
            pj_size_t count = KO_CALL_MSG_MAX_ACK_PARAMS;
            if (!read_voip_settings(c.pool, m->hdr.call_id, c.root, m->voip_params, &count,
                                    true)) {
                PJ_LOG(1, (kSender, "error parse voip params"));
                return PJ_EINVAL;
            }
            m->voip_params_count = count;
        }
    }

    s = read_error_list(c, errors, m);
    if (s != PJ_SUCCESS)
        return s;
    // Device ids make sense only for a relay that was read, which means a one-to-one call with
    // error 0 or 207. It has to come after the error list, because that step can replace user_info
    // and its devices.
    if (relay_read)
        return read_device_pids(c, relay, m);
    return PJ_SUCCESS;
}

} // namespace

// Entry point: checks the arguments, wraps the stanza in a reader and hands over to the converter
// of the given kind. The kind comes from the caller and isn't derived from the stanza. The record
// belongs to pool, so it must not be used after the pool is released.
PJ_DEF(pj_status_t) convert_xmpp_ack_to_msg(pj_pool_t *pool, const ko_call_incoming_ack_t *ack,
                                            int kind, ko_call_msg **out, pj_size_t *out_len)
{
    // Missing arguments are a programming error and give PJ_EBUG, unlike bad stanza content, which
    // gives PJ_EINVAL. The outputs are not touched in this case.
    if (!pool || !ack || !ack->ack || !out || !out_len)
        return PJ_EBUG;
    ack_ctx c{pool, ack, reader(ack->ack)};
    switch (kind) {
    case kMessageTypeVideoStateAck:
        return convert_video_state_ack(c, out, out_len);
    case kMessageTypeLobbyAck:
        return convert_lobby_ack(c, out, out_len);
    case kMessageTypeAcceptAck:
        return convert_accept_ack(c, out, out_len);
    case kMessageTypeOfferAck:
        return convert_offer_ack(c, out, out_len);
    default:
        // Kinds without a converter end here, with both outputs unchanged.
        return PJ_EINVAL;
    }
}
