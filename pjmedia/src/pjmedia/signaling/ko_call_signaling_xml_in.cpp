/* Incoming call stanzas: entry points, tag tables, the conversion pool, the
 * common header, and the reading of messages, receipts and offers. */
#include <pjmedia/signaling/ko_call_signaling_xml_in.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <pjmedia/call/ko_call.h>
#include "ko_call_signaling_ack.h"
#include "ko_call_signaling_readers.h"
#include <pjmedia/call/ko_call_utils.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Turns incoming call stanzas into fixed-layout message records and passes them to one
// process-wide dispatcher. An entry point checks its arguments, finds the message kind (an offer
// needs no lookup), makes a temporary pool, runs a converter and dispatches the result. The
// converters shown here fill the common header before the body, because body readers take the call
// id from it. Records and their pooled data live only until the dispatcher returns, so a
// dispatcher that keeps anything has to copy it. The dispatcher pointer is the only mutable state
// shared between calls, and until one is set messages are refused with PJ_ENOTSUP.
const char *const kSender = KO_CALL_SIGNALING_XML_SENDER;

/* The binding hands these records over by layout. */
static_assert(sizeof(void *) != 8 || sizeof(ko_call_incoming_stanza_t) == 176,
              "incoming-stanza record layout");
// Like the check above, this one holds trivially where pointers are not 8 bytes wide, so only
// 64-bit builds enforce the size. A changed field on one side has to be matched on the other.
static_assert(sizeof(void *) != 8 || sizeof(ko_call_incoming_ack_t) == 136,
              "ack record layout");

// One row of a name-to-kind table. Keys are compared byte for byte, so case matters.
struct tag_entry
{
    const char *key;
    int kind;
};

// Root tags taken by voip_signaling_incoming_xmpp. "offer" is absent because offers have their own
// entry point, so one sent here ends in PJ_ENOTSUP. A new kind needs a row here, a case in
// read_body and a non-zero size from ko_call_msg_get_size; without either of the last two,
// conversion fails with PJ_EINVAL.
const tag_entry kMessageTags[] = {
    {"accept", kMessageTypeAccept},
    {"reject", kMessageTypeReject},
    {"terminate", kMessageTypeTerminate},
    {"transport", kMessageTypeTransport},
    {"relaylatency", kMessageTypeRelayLatency},
    {"relayelection", kMessageTypeRelayElection},
    {"interruption", kMessageTypeInterruption},
    {"mute", kMessageTypeMute},
    {"preaccept", kMessageTypePreaccept},
    {"video", kMessageTypeVideoState},
    {"notify", kMessageTypeNotify},
    {"group_update", kMessageTypeGroupInfo},
    {"enc_rekey", kMessageTypeReKey},
    {"flowcontrol", kMessageTypeFlowControl},
};

// A receipt whose tag is not listed is not an error: the receipt entry point returns PJ_SUCCESS
// without dispatching.
const tag_entry kReceiptTags[] = {
    {"offer", kMessageTypeOfferReceipt},
    {"accept", kMessageTypeAcceptReceipt},
};

// Keyed by the type field of the ack record, not by an element tag. Unlisted types are skipped
// with PJ_SUCCESS.
const tag_entry kAckTypes[] = {
    {"offer", kMessageTypeOfferAck},
    {"video", kMessageTypeVideoStateAck},
    {"accept", kMessageTypeAcceptAck},
    {"lobby", kMessageTypeLobbyAck},
};

// Scans the table in order and deduces its length from the array reference, so adding a row needs
// no other change. Null, empty and unknown keys all give kMessageTypeNone, and callers cannot tell
// them apart.
template <size_t N> int lookup(const tag_entry (&table)[N], const pj_str_t *key)
{
    if (!key || key->slen <= 0)
        return kMessageTypeNone;
    for (const tag_entry &e : table) {
        size_t n = std::strlen(e.key);
        // The key is counted, not zero-terminated, so the lengths are compared first. That also
        // rules out prefixes: "accept" (6) does not match "preaccept" (9), nor "video" a longer
        // tag starting with it.
        if ((size_t)key->slen == n && std::memcmp(key->ptr, e.key, n) == 0)
            return e.kind;
    }
    return kMessageTypeNone;
}

// A null text equals nothing, not even an empty literal, so a missing attribute compares as false.
bool str_is(const pj_str_t *s, const char *lit)
{
    pj_size_t n = std::strlen(lit);
    // With an empty literal the memcmp is skipped, since the pointer of an empty text may be null.
    return s && (pj_size_t)s->slen == n && (n == 0 || std::memcmp(s->ptr, lit, n) == 0);
}

// Null means the attribute is missing. str_is, copy_cut and copy_fit all accept that, so results
// are passed on unchecked.
const pj_str_t *attr_str(const xmpp_node_reader &node, const char *name)
{
    const xmpp_attr_value *v = node.attr(name);
    return v ? xmpp_attr_get_value(v) : nullptr;
}

/* A counted view of a fixed text field of the application's records. */
pj_str_t field_str(const char *field, pj_size_t size)
{
    pj_str_t s;
    // Nothing is copied: the view is valid only while the record is. The cast is there because
    // pj_str_t has no const pointer; do not write through it.
    s.ptr = (char *)field;
    s.slen = (pj_ssize_t)ko_call_incoming_text_len(field, size);
    return s;
}

// With str_ptr this feeds "%.*s" in the logs, whose precision argument must be an int. A null or
// empty text prints as nothing.
int str_len(const pj_str_t *s)
{
    return s && s->slen > 0 ? (int)s->slen : 0;
}

// Returns a real pointer even for a missing text, so the log call gets a valid argument beside a
// length of 0.
const char *str_ptr(const pj_str_t *s)
{
    return s && s->slen > 0 ? s->ptr : "";
}

/* A text into a fixed field, cut when longer (the cut is logged). */
template <pj_size_t N> void copy_cut(char (&dst)[N], const pj_str_t *text)
{
    // Clearing first leaves an empty string when the text is missing.
    std::memset(dst, 0, N);
    // The result of the copy is not used: a cut text is acceptable here, whereas copy_fit turns
    // the same result into a failure.
    if (text && text->slen > 0)
        xmpp_copy_text(dst, text);
}

/* An optional attribute into a fixed field that it must fit. */
template <pj_size_t N> bool copy_fit(const xmpp_node_reader &node, const char *name,
                                     char (&dst)[N])
{
    const pj_str_t *text = attr_str(node, name);
    std::memset(dst, 0, N);
    // A missing attribute succeeds with an empty field; only a text that xmpp_copy_text refuses
    // gives false.
    return !text || xmpp_copy_text(dst, text);
}

/* "state" of interruptions and mutes: only "end" ends. */
pj_uint32_t begin_or_end(const xmpp_node_reader &root)
{
    // A missing or unknown state counts as a beginning and gives 1.
    return str_is(attr_str(root, "state"), "end") ? 0 : 1;
}

pj_uint32_t peer_platform_of(const ko_call_incoming_stanza_t *stanza)
{
    /* The field may fill all its bytes: the lookup reads a terminated copy. */
    char name[sizeof(stanza->peer_platform) + 1];
    pj_str_t p = field_str(stanza->peer_platform, sizeof(stanza->peer_platform));
    if (p.slen > 0)
        std::memcpy(name, p.ptr, (size_t)p.slen);
    // The buffer is one byte longer than the field, so a completely filled field still leaves this
    // index inside it. An empty field gives "".
    name[p.slen > 0 ? p.slen : 0] = '\0';
    return (pj_uint32_t)platform_from_name(name);
}

// Initial target of g_dispatch, also put back when a null dispatcher is set. It lets dispatch call
// through the pointer without a null check, and its PJ_ENOTSUP becomes the result of the entry
// point.
pj_status_t dispatch_unset(ko_call_ctx_t *ctx, ko_call_msg *msg, pj_size_t len)
{
    PJ_LOG(1, (kSender, "voip_signaling_dispatch_incoming_msg: no dispatcher, %s dropped",
               message_kind_name(msg ? msg->hdr.kind : 0)));
    return PJ_ENOTSUP;
}

// Atomic so that a dispatcher can be replaced while other threads deliver stanzas. Only the
// pointer is protected: a call already under way finishes in the old function.
std::atomic<ko_call_incoming_dispatch_func *> g_dispatch{&dispatch_unset};

pj_status_t dispatch(ko_call_ctx_t *ctx, ko_call_msg *msg, pj_size_t len)
{
    return g_dispatch.load()(ctx, msg, len);
}

// A factory set in the context wins over the global one. If both are null, scoped_pool holds no
// pool and the entry point reports PJ_ENOMEM.
pj_pool_factory *factory_of(const ko_call_ctx_t *ctx)
{
    return ctx->pool_factory ? ctx->pool_factory : ko_call_get_pool_factory();
}

/* ------------------------------------------------------------- bodies */

using reader = xmpp_node_reader;

// Fills a record that came zeroed from the pool, so optional parts that are missing stay zero
// unless a none value is set below. A reader that fails refuses the whole accept; the relay
// latency at the end is the exception.
pj_status_t read_accept(pj_pool_t *pool, const ko_call_incoming_stanza_t *stanza,
                        const reader &root, ko_call_accept_t *m)
{
    m->peer_platform = peer_platform_of(stanza);
    if (!read_audio(root.child("audio"), &m->audio_rates)) {
        PJ_LOG(1, (kSender, "error dring parsing audio element for accept"));
        return PJ_EINVAL;
    }
    reader video = root.child("video");
    if (video.valid()) {
        if (!fill_video(video, &m->video, true)) {
            PJ_LOG(1, (kSender, "error during parsing video element for accept"));
            return PJ_EINVAL;
        }
        // Set only after fill_video has succeeded, so a set flag means the element was read in
        // full.
        m->video.present = 1;
    }
    if (!read_keygen(root.child("encopt"), &m->keygen) ||
        !read_net_medium(root.child("net"), &m->net_medium) ||
        !read_capability(root.child("capability"), &m->capability))
        return PJ_EINVAL;
    if (root.child("voip_settings").valid()) {
        // Room for one settings record, since voip_params is a single record and not an array.
        pj_size_t count = 1;
        if (!read_voip_settings(pool, m->hdr.call_id, root, &m->voip_params, &count,
                                false)) {
            PJ_LOG(1, (kSender, "error parse voip params for accept"));
            return PJ_EINVAL;
        }
        // The type is derived from the presence of a video element, not from the settings: an
        // accept with audio, video and voip_settings is marked as video, the same one without
        // video as audio.
        m->voip_settings_type = video.valid() ? KO_CALL_VOIP_SETTINGS_VIDEO
                                              : KO_CALL_VOIP_SETTINGS_AUDIO;
    }
    if (!read_candidates(root.children("te"), &m->candidates))
        return PJ_EINVAL;
    // Stored before the relay is looked at, so an accept without a relay element reports no peer
    // pid rather than pid 0.
    m->peer_pid = KO_CALL_MSG_NONE_PID;
    reader relay = root.child("relay");
    if (!read_relay(relay, &m->relay, false))
        return PJ_EINVAL;
    if (relay.valid())
        m->peer_pid = (pj_uint16_t)relay.get_uint32_attr_or("peer_pid", KO_CALL_MSG_NONE_U32);
    // Device names have to fit whole; one that is too long refuses the accept instead of being
    // cut.
    if (!copy_fit(root, "peer-device", m->peer_device) || !copy_fit(root, "device", m->device))
        return PJ_EINVAL;

    reader latency = root.child("relaylatency");
    // Most of the record is complete by now, and an accept without this element ends here. Fields
    // unrelated to relay latency must be read above this return.
    if (!latency.valid())
        return PJ_SUCCESS;
    ko_call_relay_latency_te_t te{};
    read_relay_latency_te(latency.child("te"), &te);
    ko_call_te_addr_t addr;
    // An element without a latency or with an endpoint that does not decode is passed over: the
    // latency fields stay zero and the accept still succeeds. read_relay_latency is stricter about
    // a missing latency.
    if (te.has_latency && decode_endpoint(te.content, &addr)) {
        te_addr_to_endpoint(&addr, &m->relay_latency_addr);
        m->relay_latency = te.latency;
        // The record keeps only the low byte of the priority, so 5 stays 5 and 258 becomes 2.
        m->relay_latency_priority = (pj_uint8_t)(te.priority & 0xFF);
        m->relay_ul_bw = te.ul_bw;
        m->relay_dl_bw = te.dl_bw;
    }
    return PJ_SUCCESS;
}

// The registration and count are read only when the reason is "enc"; for other reasons both stay
// zero.
pj_status_t read_reject(const reader &root, ko_call_reject_t *m)
{
    const pj_str_t *reason = attr_str(root, "reason");
    copy_cut(m->reason, reason);
    // Tests the attribute itself, not the copy in the record, which may have been cut.
    if (!str_is(reason, "enc"))
        return PJ_SUCCESS;
    reader reg = root.child("registration");
    if (reg.valid()) {
        xmpp_node_data d = reg.data();
        // A registration that is present must have exactly the size of the field, because the copy
        // below takes that many bytes. A missing one is allowed and leaves zeros.
        if (!d.ptr || d.len != sizeof(m->registration)) {
            PJ_LOG(1, (kSender, "invalid registration node"));
            return PJ_EINVAL;
        }
        std::memcpy(m->registration, d.ptr, sizeof(m->registration));
    }
    m->count = (pj_uint32_t)root.get_int32_attr_or("count", 0);
    return PJ_SUCCESS;
}

// Collects the usable endpoints in document order. A te without a latency fails the whole message,
// while one whose endpoint does not decode is only skipped; at least one entry has to remain.
pj_status_t read_relay_latency(const reader &root, ko_call_relay_latency_t *m)
{
    m->transaction_id = root.get_uint32_attr_or("transaction-id", KO_CALL_MSG_NONE_U32);
    m->latency_count = 0;
    for (const reader &te_node : root.children("te")) {
        // Tested before the entry is read, which keeps the index below inside the array. Further
        // te children are ignored without being checked.
        if (m->latency_count >= KO_CALL_MSG_MAX_LATENCIES)
            break;
        ko_call_relay_latency_te_t te{};
        read_relay_latency_te(te_node, &te);
        if (!te.has_latency)
            return PJ_EINVAL;
        ko_call_te_addr_t addr;
        if (!decode_endpoint(te.content, &addr))
            continue;
        // The count grows only for a decoded endpoint, so entries have no gaps. With three te
        // children and the second undecodable, the first and third land in slots 0 and 1 and the
        // count is 2.
        ko_call_relay_latency_entry_t *e = &m->latencies[m->latency_count++];
        te_addr_to_endpoint(&addr, &e->addr);
        e->latency = te.latency;
        e->priority = te.priority;
        e->ul_bw = te.ul_bw;
        e->dl_bw = te.dl_bw;
    }
    return m->latency_count >= 1 ? PJ_SUCCESS : PJ_EINVAL;
}

pj_status_t read_relay_election(const reader &root, ko_call_relay_election_t *m)
{
    xmpp_node_list tes = root.children("te");
    // An election names a single relay, so none or several te children are refused. The check also
    // makes tes[0] valid.
    if (tes.size() != 1)
        return PJ_EINVAL;
    ko_call_relay_latency_te_t te{};
    read_relay_latency_te(tes[0], &te);
    ko_call_te_addr_t addr;
    // With only one candidate there is nothing to fall back on, so an undecodable endpoint is an
    // error here and not a skip.
    if (!te.has_latency || !decode_endpoint(te.content, &addr))
        return PJ_EINVAL;
    te_addr_to_endpoint(&addr, &m->addr);
    m->latency = te.latency;
    return PJ_SUCCESS;
}

// Reads the same audio, video, keygen and capability parts as read_accept, but no network,
// candidate, relay or settings data.
pj_status_t read_preaccept(const reader &root, ko_call_preaccept_t *m)
{
    if (!read_audio(root.child("audio"), &m->audio_rates)) {
        PJ_LOG(1, (kSender, "error dring parsing audio element for preaccept"));
        return PJ_EINVAL;
    }
    reader video = root.child("video");
    if (video.valid()) {
        if (!fill_video(video, &m->video, true)) {
            PJ_LOG(1, (kSender, "error during parsing video element for preaccept"));
            return PJ_EINVAL;
        }
        m->video.present = 1;
    }
    if (!read_keygen(root.child("encopt"), &m->keygen) ||
        !read_capability(root.child("capability"), &m->capability))
        return PJ_EINVAL;
    return PJ_SUCCESS;
}

pj_status_t read_video_state(pj_pool_t *pool, const reader &root, ko_call_video_state_t *m)
{
    pj_int32_t state = 0;
    // The state is mandatory: a missing or malformed one refuses the message, so 0 is never made
    // up for it.
    if (root.get_int32_attr("state", &state) != PJ_SUCCESS)
        return PJ_EINVAL;
    m->state = (pj_uint32_t)state;
    /* The record's first word is the state, not a present flag: read into
     * a video information of its own so a failed read cannot clear it. */
    ko_call_video_info_t v{};
    // The root is itself the video element, so its attributes are read directly instead of through
    // a child.
    if (!fill_video(root, &v, false))
        return PJ_EINVAL;
    m->codec = v.codec;
    m->enc_supported = v.enc_supported;
    m->orientation = v.orientation;
    m->device_orientation = v.device_orientation;
    m->screen_width = v.screen_width;
    m->screen_height = v.screen_height;
    // Copies the size of the destination, so the dec field of the video information must be at
    // least as large as the one in this record.
    std::memcpy(m->dec, v.dec, sizeof(m->dec));
    // Here the settings reader also supplies the type, whereas read_accept works it out from the
    // video element. It needs the call id, so the header must already be filled.
    if (!read_voip_settings_by_type(pool, m->hdr.call_id, root, &m->voip_settings_type,
                                    &m->voip_params))
        return PJ_EINVAL;
    return PJ_SUCCESS;
}

// Settings are read only if the element is there and otherwise stay zero. Settings, relay and
// group information are read in turn, and the first failure refuses the update.
pj_status_t read_group_update(pj_pool_t *pool, const reader &root, ko_call_group_info_msg_t *m)
{
    if (root.child("voip_settings").valid()) {
        pj_size_t count = 1;
        if (!read_voip_settings(pool, m->hdr.call_id, root, &m->voip_params, &count, true)) {
            PJ_LOG(1, (kSender, "error parse voip params for group update"));
            return PJ_EINVAL;
        }
    }
    if (!read_relay(root.child("relay"), &m->relay, false)) {
        PJ_LOG(1, (kSender, "error parse relay info for group update"));
        return PJ_EINVAL;
    }
    if (!read_group_info(pool, root.child("group_info"), &m->group_info, true)) {
        PJ_LOG(1, (kSender, "error converting group info"));
        return PJ_EINVAL;
    }
    return PJ_SUCCESS;
}

pj_status_t read_rekey(const reader &root, ko_call_rekey_t *m)
{
    // A missing id becomes 0 here, while relay latency and flow control store KO_CALL_MSG_NONE_U32
    // for it.
    m->transaction_id = root.get_uint32_attr_or("transaction-id", 0);
    if (!read_keygen(root.child("encopt"), &m->keygen))
        return PJ_EINVAL;
    // Starts at the full size of the buffer, before read_key receives its address along with the
    // key buffer.
    m->key_len = sizeof(m->key);
    if (!read_key(root.child("enc"), m->key, sizeof(m->key), &m->key_len, false))
        return PJ_EINVAL;
    return PJ_SUCCESS;
}

// Picks the reader by kind and casts the message to that kind's record. The caller must have
// allocated it with the size of the same kind, zeroed it and filled its header, since some readers
// use the call id.
pj_status_t read_body(pj_pool_t *pool, const ko_call_incoming_stanza_t *stanza, int kind,
                      const reader &root, ko_call_msg *msg)
{
    switch (kind) {
    case kMessageTypeAccept:
        return read_accept(pool, stanza, root, (ko_call_accept_t *)msg);
    case kMessageTypeReject:
        return read_reject(root, (ko_call_reject_t *)msg);
    case kMessageTypeTerminate: {
        ko_call_terminate_t *m = (ko_call_terminate_t *)msg;
        // Only the exact text "1" sets the flag; a missing attribute or a value such as "true"
        // gives 0.
        m->joinable = str_is(attr_str(root, "joinable"), "1") ? 1 : 0;
        copy_cut(m->reason, attr_str(root, "reason"));
        return PJ_SUCCESS;
    }
    case kMessageTypeTransport: {
        ko_call_transport_t *m = (ko_call_transport_t *)msg;
        if (!read_net_medium(root.child("net"), &m->net_medium) ||
            !read_candidates(root.children("te"), &m->candidates))
            return PJ_EINVAL;
        return PJ_SUCCESS;
    }
    case kMessageTypeRelayLatency:
        return read_relay_latency(root, (ko_call_relay_latency_t *)msg);
    case kMessageTypeRelayElection:
        return read_relay_election(root, (ko_call_relay_election_t *)msg);
    case kMessageTypeInterruption: {
        ko_call_interruption_t *m = (ko_call_interruption_t *)msg;
        m->state = begin_or_end(root);
        // Unlike the battery state of a notify, a missing type is tolerated and read as 0.
        m->type = (pj_uint32_t)root.get_int32_attr_or("type", 0);
        return PJ_SUCCESS;
    }
    case kMessageTypeMute:
        ((ko_call_mute_t *)msg)->state = begin_or_end(root);
        return PJ_SUCCESS;
    case kMessageTypePreaccept:
        return read_preaccept(root, (ko_call_preaccept_t *)msg);
    case kMessageTypeVideoState:
        return read_video_state(pool, root, (ko_call_video_state_t *)msg);
    case kMessageTypeNotify: {
        pj_int32_t battery = 0;
        // The battery state is all that a notify carries, so one without a readable value is
        // refused.
        if (root.get_int32_attr("batterystate", &battery) != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "convert_xmpp_msg_to_msg cannot find attr batterystate or the "
                                "value is malformated"));
            return PJ_EINVAL;
        }
        ((ko_call_notify_t *)msg)->battery_state = (pj_uint32_t)battery;
        return PJ_SUCCESS;
    }
    case kMessageTypeGroupInfo:
        return read_group_update(pool, root, (ko_call_group_info_msg_t *)msg);
    case kMessageTypeReKey:
        return read_rekey(root, (ko_call_rekey_t *)msg);
    case kMessageTypeFlowControl: {
        ko_call_flow_control_t *m = (ko_call_flow_control_t *)msg;
        // Missing limits are stored as KO_CALL_MSG_NONE_U32, not 0, and a missing one does not
        // refuse the message.
        m->transaction_id = root.get_uint32_attr_or("transaction-id", KO_CALL_MSG_NONE_U32);
        m->bitrate = root.get_uint32_attr_or("bitrate", KO_CALL_MSG_NONE_U32);
        m->width = root.get_uint32_attr_or("width", KO_CALL_MSG_NONE_U32);
        m->fps = root.get_uint32_attr_or("fps", KO_CALL_MSG_NONE_U32);
        return PJ_SUCCESS;
    }
    // Reached by kinds that have a record size but no reader here, such as an offer.
    default:
        return PJ_EINVAL;
    }
}

/* ---------------------------------------------------------------- offer */

pj_status_t read_offer_videos(const reader &root, ko_call_offer_t *offer)
{
    xmpp_node_list videos = root.children("video");
    // Checked against the number of children before any is read, so the array cannot overflow. Too
    // many children refuse the offer even if some would have been skipped.
    if (videos.size() > KO_CALL_MSG_MAX_VIDEOS) {
        PJ_LOG(1, (kSender, "video_encoding length %zu is too long", videos.size()));
        return PJ_EINVAL;
    }
    offer->video_count = 0;
    for (size_t i = 0; i < videos.size(); ++i) {
        // The slot follows the number of good records, not the child index. If child 0 fails and
        // child 1 is good, child 1 goes to slot 0 and the count is 1.
        ko_call_video_info_t *v = &offer->videos[offer->video_count];
        if (!fill_video(videos[i], v, false)) {
            PJ_LOG(2, (kSender, "error during parsing video_encoding at index %zu, ignoring", i));
            std::memset(v, 0, sizeof(*v));      /* the next child starts clean */
            continue;
        }
        v->present = 1;
        ++offer->video_count;
    }
    // Skipped when no video was kept, so an offer whose video children all failed goes on without
    // video.
    if (offer->video_count > 0) {
        bool any_codec = false;
        for (pj_uint32_t i = 0; i < offer->video_count; ++i)
            any_codec = any_codec || offer->videos[i].codec != KO_CALL_VIDEO_CODEC_NONE;
        // One codec in any kept record is enough. Without any, the first record has to name a dec;
        // the dec of later records is not considered.
        if (!any_codec && offer->videos[0].dec[0] == '\0') {
            PJ_LOG(1, (kSender, "required attribute 'enc' or 'dec' missing for offer"));
            return PJ_EINVAL;
        }
    }
    return PJ_SUCCESS;
}

} // namespace

/* ------------------------------------------------------------ scoped pool */

scoped_pool::scoped_pool(pj_pool_factory *factory, const char *name, pj_size_t initial,
                         pj_size_t increment)
    : pool_(factory ? pj_pool_create(factory, name, initial, increment, nullptr) : nullptr)
{}

// Runs on each way out of an entry point, after the dispatcher has returned. A null pool, from a
// failed creation or a detach, is skipped.
scoped_pool::~scoped_pool()
{
    if (pool_)
        pj_pool_release(pool_);
}

// Hands the pool to the caller, who must then release it. Clearing the member keeps the destructor
// from releasing it too.
pj_pool_t *scoped_pool::detach()
{
    pj_pool_t *p = pool_;
    pool_ = nullptr;
    return p;
}

/* -------------------------------------------------------------- helpers */

PJ_DEF(pj_size_t) ko_call_incoming_text_len(const char *field, pj_size_t size)
{
    if (!field)
        return 0;
    const void *zero = std::memchr(field, 0, size);
    // Without a zero byte the whole size counts. In an 8-byte field "abc" followed by a zero gives
    // 3, and eight non-zero bytes give 8; a result equal to the size therefore means the field is
    // not terminated.
    return zero ? (pj_size_t)((const char *)zero - field) : size;
}

PJ_DEF(int) ko_call_incoming_msg_kind(const pj_str_t *tag)
{
    return lookup(kMessageTags, tag);
}

PJ_DEF(int) ko_call_incoming_receipt_kind(const pj_str_t *tag)
{
    return lookup(kReceiptTags, tag);
}

PJ_DEF(int) ko_call_incoming_ack_kind(const pj_str_t *type)
{
    return lookup(kAckTypes, type);
}

PJ_DEF(void) ko_call_signaling_set_dispatch(ko_call_incoming_dispatch_func *func)
{
    // Null is replaced by the default, so the stored pointer is never null and dispatch can call
    // it directly.
    g_dispatch.store(func ? func : &dispatch_unset);
}

// Returns the internal default, not null, when no dispatcher is set.
PJ_DEF(ko_call_incoming_dispatch_func *) ko_call_signaling_get_dispatch(void)
{
    return g_dispatch.load();
}

/* --------------------------------------------------------- common header */

PJ_DEF(pj_bool_t) fill_incoming_common_header(pj_pool_t *pool, ko_call_common_header_t *hdr,
                                              int kind, const pj_str_t *call_id,
                                              const pj_str_t *peer_text,
                                              const ko_call_jid *peer_jid,
                                              const pj_str_t *creator)
{
    if (!pool || !hdr || !call_id)
        return PJ_FALSE;
    pj_str_t text = {nullptr, 0};
    // A parsed address takes precedence; peer_text is then not looked at and may be null.
    if (peer_jid) {
        text = *ko_call_jid_get_str(peer_jid);
        switch (ko_call_jid_get_type(peer_jid)) {
        // Both forms of the address are always wanted: the given one is cloned into the pool and
        // the other derived from it.
        case kJidTypeUser:
            if (ko_call_jid_clone(pool, &hdr->peer_user_jid, peer_jid) != PJ_SUCCESS ||
                ko_call_jid_device_from_user(pool, &hdr->peer_device_jid, peer_jid) != PJ_SUCCESS)
                return PJ_FALSE;
            break;
        case kJidTypeDevice:
            if (ko_call_jid_user_from_device(pool, &hdr->peer_user_jid, peer_jid) != PJ_SUCCESS ||
                ko_call_jid_clone_device(pool, &hdr->peer_device_jid, peer_jid) != PJ_SUCCESS)
                return PJ_FALSE;
            break;
        // A call address has no user or device behind it, so both stay null and only the text in
        // peer_jid identifies the peer.
        case kJidTypeCall:
            hdr->peer_user_jid = nullptr;
            hdr->peer_device_jid = nullptr;
            break;
        default:
            return PJ_FALSE;
        }
    } else {
        if (!peer_text)
            return PJ_FALSE;
        text = *peer_text;
        /* A call address names no user: the fields stay empty. */
        pj_status_t s = ko_call_jid_parse_user_str(pool, &hdr->peer_user_jid, peer_text);
        // PJ_EIGNORED is the result for an address that names no user, and it must not refuse the
        // stanza. Other errors do.
        if (s != PJ_SUCCESS && s != PJ_EIGNORED)
            return PJ_FALSE;
        s = ko_call_jid_parse_device_str(pool, &hdr->peer_device_jid, peer_text);
        if (s != PJ_SUCCESS && s != PJ_EIGNORED)
            return PJ_FALSE;
        // When a device address was parsed, its own text replaces the one received; otherwise the
        // received text is kept as it came.
        if (hdr->peer_device_jid)
            text = *ko_call_jid_device_str(hdr->peer_device_jid);
    }

    hdr->kind = (pj_uint8_t)kind;
    hdr->call_creator_device_jid = nullptr;
    // A missing or empty creator is fine and leaves null. One that is present must parse as a
    // device, and here even PJ_EIGNORED is a failure.
    if (creator && creator->slen > 0 &&
        ko_call_jid_parse_device_str(pool, &hdr->call_creator_device_jid, creator) != PJ_SUCCESS)
        return PJ_FALSE;

    /* Both texts must fit whole; a zero byte inside would cut them. */
    if (call_id->slen < 0 || (pj_size_t)call_id->slen >= sizeof(hdr->call_id) ||
        (call_id->slen > 0 && std::memchr(call_id->ptr, 0, (size_t)call_id->slen)))
        return PJ_FALSE;
    // Equality is refused as well, to leave a byte for the terminator: a 64-byte field would take
    // 63 characters but not 64.
    if (text.slen < 0 || (pj_size_t)text.slen >= sizeof(hdr->peer_jid) ||
        (text.slen > 0 && std::memchr(text.ptr, 0, (size_t)text.slen)))
        return PJ_FALSE;
    // Cleared only once both texts have passed, and the clearing supplies the terminators. On
    // failure the addresses and kind may already be set, so callers must drop the header.
    std::memset(hdr->call_id, 0, sizeof(hdr->call_id));
    std::memset(hdr->peer_jid, 0, sizeof(hdr->peer_jid));
    if (call_id->slen > 0)
        std::memcpy(hdr->call_id, call_id->ptr, (size_t)call_id->slen);
    if (text.slen > 0)
        std::memcpy(hdr->peer_jid, text.ptr, (size_t)text.slen);
    return PJ_TRUE;
}

/* ------------------------------------------------------------ converters */

PJ_DEF(pj_status_t) convert_xmpp_msg_to_msg(pj_pool_t *pool,
                                            const ko_call_incoming_stanza_t *stanza, int kind,
                                            ko_call_msg **out, pj_size_t *out_len)
{
    if (!pool || !stanza || !stanza->payload || !out || !out_len)
        return PJ_EINVAL;
    reader root(stanza->payload);
    const pj_str_t *creator = attr_str(root, "call-creator");
    const pj_str_t *call_id = attr_str(root, "call-id");
    // The call id is mandatory, and it is checked before anything is allocated.
    if (!call_id || call_id->slen <= 0)
        return PJ_EINVAL;
    // A size of 0 means the kind has no record.
    pj_size_t size = ko_call_msg_get_size(kind);
    if (size == 0)
        return PJ_EINVAL;
    // Zeroed memory is required: the body readers write only what they find and leave the other
    // fields alone.
    ko_call_msg *msg = (ko_call_msg *)pj_pool_zalloc(pool, size);
    if (!msg)
        return PJ_ENOMEM;
    pj_str_t peer_text = field_str(stanza->peer_jid_text, sizeof(stanza->peer_jid_text));
    if (!fill_incoming_common_header(pool, &msg->hdr, kind, call_id, &peer_text,
                                     stanza->peer_jid, creator))
        return PJ_EINVAL;
    *out = msg;
    *out_len = size;
    // The outputs are already set at this point, so after a body error they refer to a partly
    // filled message. Check the status before using them.
    return read_body(pool, stanza, kind, root, msg);
}

// A receipt has no body to read: the caller's record is cleared and only its header is filled.
PJ_DEF(pj_status_t) convert_xmpp_receipt_to_msg(pj_pool_t *pool,
                                                const ko_call_incoming_stanza_t *stanza,
                                                int kind, ko_call_receipt_t *out)
{
    if (!pool || !stanza || !stanza->payload || !out)
        return PJ_EINVAL;
    std::memset(out, 0, sizeof(*out));
    reader root(stanza->payload);
    const pj_str_t *call_id = attr_str(root, "call-id");
    if (!call_id || call_id->slen <= 0) {
        PJ_LOG(1, (kSender, "handle_incoming_xmpp_receipt: empty call-id"));
        return PJ_EINVAL;
    }
    const pj_str_t *creator = attr_str(root, "call-creator");
    pj_str_t peer_text = field_str(stanza->peer_jid_text, sizeof(stanza->peer_jid_text));
    if (!fill_incoming_common_header(pool, &out->hdr, kind, call_id, &peer_text,
                                     stanza->peer_jid, creator)) {
        PJ_LOG(1, (kSender, "handle_incoming_xmpp_receipt: failed to fill common header"));
        return PJ_EINVAL;
    }
    return PJ_SUCCESS;
}

// Fills a record owned by the caller, while addresses and other referenced data go to the pool.
// with_key and with_params turn the key and the settings on; when off, those parts stay zero.
// After an error the record may be partly filled and should be dropped.
PJ_DEF(pj_status_t) convert_xmpp_offer_to_msg(pj_pool_t *pool,
                                              const ko_call_incoming_stanza_t *stanza,
                                              ko_call_offer_t *offer, pj_bool_t with_key,
                                              pj_bool_t with_params)
{
    if (!pool || !stanza || !stanza->payload || !offer)
        return PJ_EINVAL;
    reader root(stanza->payload);
    const pj_str_t *call_id = attr_str(root, "call-id");
    const pj_str_t *creator = attr_str(root, "call-creator");
    if (!call_id || call_id->slen <= 0)
        return PJ_EINVAL;
    // Wipes the whole record, so fields the caller wants to add must be set after this call.
    std::memset(offer, 0, sizeof(*offer));
    pj_str_t peer_text = field_str(stanza->peer_jid_text, sizeof(stanza->peer_jid_text));
    if (!fill_incoming_common_header(pool, &offer->hdr, kMessageTypeOffer, call_id, &peer_text,
                                     stanza->peer_jid, creator))
        return PJ_EINVAL;

    if (!read_fs_upload_options(root, &offer->fs_upload))
        return PJ_EINVAL;
    if (with_params) {
        pj_size_t count = 1;
        if (!read_voip_settings(pool, offer->hdr.call_id, root, &offer->voip_params, &count,
                                false)) {
            PJ_LOG(1, (kSender, "error during parsing voip params"));
            return PJ_EINVAL;
        }
    }
    if (!read_candidates(root.children("te"), &offer->candidates) ||
        !read_net_medium(root.child("net"), &offer->net_medium))
        return PJ_EINVAL;

    offer->peer_platform = peer_platform_of(stanza);
    pj_str_t version = field_str(stanza->peer_app_version, sizeof(stanza->peer_app_version));
    copy_cut(offer->peer_app_version, &version);
    // The version and device are cut when too long, whereas an accept refuses a device name that
    // does not fit.
    copy_cut(offer->device, attr_str(root, "device"));

    offer->audio_rates = 0;
    // Each audio child adds one bit, so children with rates 8000 and 16000 give the 8K and 16K
    // bits together. Repeated rates change nothing, and unknown or missing ones are ignored.
    for (const reader &audio : root.children("audio")) {
        switch (audio.get_int32_attr_or("rate", 0)) {
        case 8000: offer->audio_rates |= KO_CALL_AUDIO_RATE_8K; break;
        case 16000: offer->audio_rates |= KO_CALL_AUDIO_RATE_16K; break;
        case 24000: offer->audio_rates |= KO_CALL_AUDIO_RATE_24K; break;
        case 48000: offer->audio_rates |= KO_CALL_AUDIO_RATE_48K; break;
        default: break;
        }
    }

    pj_status_t s = read_offer_videos(root, offer);
    if (s != PJ_SUCCESS)
        return s;

    // Remains in place when there is no relay element, as in read_accept.
    offer->peer_pid = KO_CALL_MSG_NONE_PID;
    reader relay = root.child("relay");
    if (!read_relay(relay, &offer->relay, false))
        return PJ_EINVAL;
    if (relay.valid())
        offer->peer_pid = (pj_uint16_t)relay.get_uint32_attr_or("peer_pid", KO_CALL_MSG_NONE_U32);

    if (!read_keygen(root.child("encopt"), &offer->keygen))
        return PJ_EINVAL;
    // Stays 0 when the key is not asked for, which tells that keys holds none.
    offer->key_len = 0;
    if (with_key) {
        offer->key_len = sizeof(offer->keys[0]);
        if (!read_key(root.child("enc"), offer->keys[0], sizeof(offer->keys[0]), &offer->key_len,
                      true))
            return PJ_EINVAL;
    }
    if (!read_capability(root.child("capability"), &offer->capability))
        return PJ_EINVAL;
    if (!read_group_info(pool, root.child("group_info"), &offer->group_info, false)) {
        PJ_LOG(1, (kSender, "error converting group info"));
        return PJ_EINVAL;
    }
    read_group_jid(root.child("meta"), offer->group_jid);
    offer->resume = str_is(attr_str(root, "resume"), "1") ? 1 : 0;
    // Keeps the low 32 bits of the milliseconds, enough for about 49.7 days; 4294967297 would come
    // out as 1.
    offer->offer_elapsed_ms = (pj_uint32_t)(stanza->elapsed_msec & 0xFFFFFFFF);
    offer->joinable = str_is(attr_str(root, "joinable"), "1") ? 1 : 0;
    return PJ_SUCCESS;
}

/* ------------------------------------------------------------ entry points */

PJ_DEF(pj_status_t) voip_signaling_incoming_xmpp(ko_call_ctx_t *ctx,
                                                 const ko_call_incoming_stanza_t *stanza)
{
    if (!ctx || !stanza || !stanza->payload)
        return PJ_EINVAL;
    const pj_str_t *tag = xmpp_element_tag(stanza->payload);
    int kind = ko_call_incoming_msg_kind(tag);
    // An unknown tag is an error on this path, while the receipt and ack entry points accept and
    // drop what they do not know.
    if (kind == kMessageTypeNone) {
        PJ_LOG(1, (kSender, "handle_incoming_xmpp_msg: msg tag %.*s not supported", str_len(tag),
                   str_ptr(tag)));
        return PJ_ENOTSUP;
    }
    // Owns all memory of the conversion, the message included, and frees it on each return below.
    scoped_pool pool(factory_of(ctx), "voip_signaling_incoming_xmpp",
                     KO_CALL_INCOMING_POOL_INITIAL, KO_CALL_INCOMING_POOL_INCREMENT);
    if (!pool.get()) {
        PJ_LOG(1, (kSender, "handle_incoming_xmpp_msg: cannot allocate pool for %.*s",
                   str_len(tag), str_ptr(tag)));
        return PJ_ENOMEM;
    }
    ko_call_msg *msg = nullptr;
    pj_size_t len = 0;
    pj_status_t s = convert_xmpp_msg_to_msg(pool.get(), stanza, kind, &msg, &len);
    if (s != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "handle_incoming_xmpp_msg: convert_xmpp_msg_to_msg returns error %d "
                            "for tag %.*s",
                   s, str_len(tag), str_ptr(tag)));
        return s;
    }
    // The call is finished before the pool goes out of scope, so the message is valid throughout
    // the dispatch.
    return dispatch(ctx, msg, len);
}

PJ_DEF(pj_status_t) voip_signaling_incoming_receipt(ko_call_ctx_t *ctx,
                                                    const ko_call_incoming_stanza_t *stanza)
{
    if (!ctx || !stanza || !stanza->payload)
        return PJ_EINVAL;
    const pj_str_t *tag = xmpp_element_tag(stanza->payload);
    int kind = ko_call_incoming_receipt_kind(tag);
    // Decided before a pool is made, so uninteresting receipts cost no allocation.
    if (kind == kMessageTypeNone)
        return PJ_SUCCESS;
    scoped_pool pool(factory_of(ctx), "voip_signaling_incoming_receipt",
                     KO_CALL_INCOMING_POOL_INITIAL, KO_CALL_INCOMING_POOL_INCREMENT);
    if (!pool.get()) {
        PJ_LOG(1, (kSender, "handle_incoming_xmpp_receipt: cannot allocate pool for %.*s",
                   str_len(tag), str_ptr(tag)));
        return PJ_ENOMEM;
    }
    // Left uninitialised because the converter clears it. It lives on the stack, so the dispatcher
    // must not keep its address.
    ko_call_receipt_t receipt;
    pj_status_t s = convert_xmpp_receipt_to_msg(pool.get(), stanza, kind, &receipt);
    if (s == PJ_EIGNORED) {
        PJ_LOG(3, (kSender, "handle_incoming_xmpp_receipt: convert_xmpp_receipt_to_msg %.*s is "
                            "ignored",
                   str_len(tag), str_ptr(tag)));
        return PJ_SUCCESS;
    }
    if (s != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "handle_incoming_xmpp_receipt: convert_xmpp_receipt_to_msg returns "
                            "error %d for %.*s",
                   s, str_len(tag), str_ptr(tag)));
        return s;
    }
    // The length comes from the size table for the kind, the same source that the general messages
    // use.
    return dispatch(ctx, &receipt, ko_call_msg_get_size(kind));
}

PJ_DEF(pj_status_t) voip_signaling_incoming_offer(ko_call_ctx_t *ctx,
                                                  const ko_call_incoming_stanza_t *stanza,
                                                  const ko_call_offer_extra_t *extra)
{
    if (!ctx || !stanza || !stanza->payload || !extra)
        return PJ_EINVAL;
    scoped_pool pool(factory_of(ctx), "voip_signaling_incoming_offer",
                     KO_CALL_INCOMING_POOL_INITIAL, KO_CALL_INCOMING_POOL_INCREMENT);
    if (!pool.get()) {
        PJ_LOG(1, (kSender, "handle_incoming_xmpp_offer: cannot allocate pool for offer"));
        return PJ_ENOMEM;
    }
    /* Some 70 KB: too big for the stacks of the threads that get here. */
    std::unique_ptr<ko_call_offer_t, void (*)(void *)> offer(
        (ko_call_offer_t *)std::calloc(1, sizeof(ko_call_offer_t)), &std::free);
    if (!offer) {
        PJ_LOG(1, (kSender, "handle_incoming_xmpp_offer: cannot allocate pool for offer"));
        return PJ_ENOMEM;
    }
    // Both flags are on, so an offer whose key or settings cannot be read never reaches the
    // dispatcher.
    pj_status_t s = convert_xmpp_offer_to_msg(pool.get(), stanza, offer.get(), PJ_TRUE, PJ_TRUE);
    if (s != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "handle_incoming_xmpp_offer failed to parse offer, status=%d", s));
        return s;
    }
    // Must come after the conversion, which clears the record. These two values come from the
    // caller, not from the stanza.
    offer->caller_not_in_contacts = extra->caller_not_in_contacts;
    offer->wakeup_source = extra->wakeup_source;
    // The record is freed when this returns, and before the pool, because it was declared later.
    return dispatch(ctx, (ko_call_msg *)offer.get(), sizeof(ko_call_offer_t));
}

PJ_DEF(pj_status_t) voip_signaling_incoming_ack(ko_call_ctx_t *ctx,
                                                const ko_call_incoming_ack_t *ack)
{
    if (!ctx || !ack || !ack->ack)
        return PJ_EINVAL;
    pj_str_t type = field_str(ack->type, sizeof(ack->type));
    // A type that fills its field has no terminator and is refused; the log lines below print it
    // with "%s" and rely on this.
    if ((pj_size_t)type.slen >= sizeof(ack->type))
        return PJ_EINVAL;
    // The text address has to be terminated only when no parsed address is given; otherwise its
    // length is not examined here.
    if (!ack->peer_jid &&
        ko_call_incoming_text_len(ack->peer_jid_text, sizeof(ack->peer_jid_text)) >=
            sizeof(ack->peer_jid_text))
        return PJ_EINVAL;
    int kind = ko_call_incoming_ack_kind(&type);
    if (kind == kMessageTypeNone)
        return PJ_SUCCESS;
    scoped_pool pool(factory_of(ctx), "voip_signaling_incoming_ack",
                     KO_CALL_INCOMING_POOL_INITIAL, KO_CALL_INCOMING_POOL_INCREMENT);
    if (!pool.get()) {
        PJ_LOG(1, (kSender, "handle_incoming_xmpp_ack: cannot allocate pool for %s", ack->type));
        return PJ_ENOMEM;
    }
    ko_call_msg *msg = nullptr;
    pj_size_t len = 0;
    pj_status_t s = convert_xmpp_ack_to_msg(pool.get(), ack, kind, &msg, &len);
    // The converter may decline an ack that needs no handling. The caller sees success, and
    // nothing is dispatched.
    if (s == PJ_EIGNORED) {
        PJ_LOG(3, (kSender, "handle_incoming_xmpp_ack: convert_xmpp_ack_to_msg %s is ignored",
                   ack->type));
        return PJ_SUCCESS;
    }
    if (s != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "handle_incoming_xmpp_ack: convert_xmpp_ack_to_msg returns error %d "
                            "for %s",
                   s, ack->type));
        return s;
    }
    return dispatch(ctx, msg, len);
}
