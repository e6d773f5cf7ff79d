/* Incoming call stanzas, as the application hands them over.
 *
 * Input: byte 0 picks the sender (peer text or JID object), byte 1 the ack
 * type, byte 2 the ack's error code; then one element tree, each element
 * written as
 *   tag      a byte below kTagCount picks a known tag, any other byte b
 *            starts a literal tag of (b - kTagCount) % 40 bytes;
 *   ops      0 ends the element; 1 attribute (name as a tag is written,
 *            value: known value or literal of up to 140 bytes); 2 child
 *            (an element, at most 8 levels and 300 elements in all); 3
 *            content (a length byte, 255 meaning two more bytes of length,
 *            then that many bytes, held in an exact-size buffer);
 * and the end of the input ends every open element.
 *
 * The tree goes through all four entry points. Whatever reaches the call
 * must be a whole record whose counts stay inside their arrays.
 *
 * The seeds in fuzz/corpus/ko_call_signaling_in/ were written in this form
 * by hand from well-formed stanzas of each kind (accept, offer, transport,
 * relay latency, group update, re-key, receipts, and offer, accept, video
 * and lobby acknowledgements); values 31 to 35 are the JID texts added at
 * start-up (user, device, group, primary device, call). Keep the two tables
 * in their order, or the seeds change meaning. */
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_signaling_xml_in.h>
#include <pjmedia/params/ko_voip_params_registry.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ko_fuzz.h"

namespace {

const char *const kTags[] = {
    "accept", "reject", "terminate", "transport", "relaylatency", "relayelection",
    "interruption", "mute", "preaccept", "video", "notify", "group_update", "enc_rekey",
    "flowcontrol", "offer", "audio", "encopt", "net", "capability", "voip_settings", "te",
    "te2", "relay", "token", "key", "registration", "group_info", "user", "participant",
    "device", "error", "meta", "enc", "rte", "uploadfieldstat", "userrate", "client",
    "call-id", "call-creator", "rate", "state", "type", "reason", "count", "joinable",
    "latency", "priority", "ul_bw", "dl_bw", "transaction-id", "relay_id", "token_id",
    "protocol", "peer_pid", "pid", "jid", "media", "rekey", "dec", "ver", "keygen", "medium",
    "portpredicting", "uncompressed", "batterystate", "bitrate", "width", "fps", "phash",
    "screen_width", "screen_height", "device_orientation", "enc_supported", "peer-device",
    "resume", "group_jid", "interval", "self_bad_asn", "platform", "attribute_padding",
    "dontuploadfieldstat",
};
constexpr unsigned kTagCount = sizeof(kTags) / sizeof(kTags[0]);

/* Values; the JID texts are added at start-up from the JID module. */
std::vector<std::string> g_values = {
    "", "0", "1", "2", "3", "-1", "8000", "16000", "24000", "48000", "0x10", "010", "101b",
    "65535", "4294967295", "9999999999", "end", "begin", "enc", "vp8", "h.264", "vp8/h.264",
    "vp9", "audio", "video", "connected", "windows", "call-1", "207", "403", "x",
};

constexpr unsigned kMaxDepth = 8;
constexpr unsigned kMaxElements = 300;
constexpr size_t kMaxLiteralTag = 40;
constexpr size_t kMaxLiteralValue = 140;

struct Input
{
    const uint8_t *p;
    size_t left;

    bool byte(uint8_t *out)
    {
        if (!left)
            return false;
        *out = *p++;
        --left;
        return true;
    }
    std::string take(size_t n)
    {
        n = n < left ? n : left;
        std::string s((const char *)p, n);
        p += n;
        left -= n;
        return s;
    }
};

struct Builder
{
    pj_pool_t *pool;
    Input in;
    unsigned elements = 0;
    std::deque<std::unique_ptr<uint8_t[]>> contents;

    std::string name(uint8_t b)
    {
        if (b < kTagCount)
            return kTags[b];
        return in.take((b - kTagCount) % kMaxLiteralTag);
    }

    xmpp_element *element(unsigned depth)
    {
        uint8_t b;
        if (!in.byte(&b) || ++elements > kMaxElements)
            return nullptr;
        xmpp_element *e = nullptr;
        std::string tag = name(b);
        if (xmpp_element_create(pool, &e, tag.c_str()) != PJ_SUCCESS)
            return nullptr;
        uint8_t op;
        while (in.byte(&op)) {
            switch (op % 4) {
            case 0:
                return e;
            case 1: {
                uint8_t nb, vb;
                if (!in.byte(&nb))
                    return e;
                std::string n = name(nb);
                if (!in.byte(&vb))
                    return e;
                std::string v = vb < g_values.size() ? g_values[vb]
                                                     : in.take((vb - g_values.size()) %
                                                               (kMaxLiteralValue + 1));
                xmpp_element_add_attr(pool, e, n.c_str(), v.c_str());
                break;
            }
            case 2:
                if (depth + 1 < kMaxDepth) {
                    xmpp_element *child = element(depth + 1);
                    if (child)
                        xmpp_element_add_child(e, child);
                }
                break;
            case 3: {
                uint8_t lb;
                if (!in.byte(&lb))
                    return e;
                size_t len = lb;
                if (lb == 255) {
                    uint8_t hi, lo;
                    if (!in.byte(&hi) || !in.byte(&lo))
                        return e;
                    len = ((size_t)hi << 8) | lo;
                }
                std::string bytes = in.take(len);
                std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes.size() ? bytes.size() : 1]);
                std::memcpy(buf.get(), bytes.data(), bytes.size());
                if (xmpp_element_set_data(e, buf.get(), bytes.size()) == PJ_SUCCESS)
                    contents.push_back(std::move(buf));
                break;
            }
            }
        }
        return e;
    }
};

void check_relay(const ko_call_relay_info_t *r)
{
    check(r->relays.count <= KO_CALL_MAX_RELAYS);
    check(r->token_count <= KO_CALL_MSG_MAX_TOKENS);
    for (unsigned i = 0; i < r->token_count; ++i)
        check(r->tokens[i].length <= KO_CALL_MSG_TOKEN_SIZE);
    check(r->relay_key_len <= KO_CALL_MSG_RELAY_KEY_SIZE);
}

void check_blob(const ko_call_capability_blob_t *b)
{
    check(b->length <= KO_CALL_MSG_CAPABILITY_SIZE);
}

void check_participant(const ko_call_participant_info_t *p)
{
    check(p->device_count <= KO_CALL_MSG_MAX_DEVICES);
    check(std::memchr(p->reason, 0, sizeof(p->reason)) && std::memchr(p->phash, 0, sizeof(p->phash)));
    for (unsigned i = 0; i < p->device_count; ++i)
        check_blob(&p->devices[i].capability);
}

void check_group(const ko_call_group_info_t *g)
{
    check(g->participant_count <= KO_CALL_MSG_MAX_PARTICIPANTS);
    for (unsigned i = 0; i < g->participant_count; ++i)
        check_participant(&g->participants[i]);
}

/* What reaches the call: whole, and every count inside its array. */
pj_status_t checking_dispatch(ko_call_ctx_t *, ko_call_msg *msg, pj_size_t len)
{
    check(ko_call_msg_check(msg, len) == KO_CALL_MSG_WHOLE);
    switch (msg->hdr.kind) {
    case kMessageTypeOffer: {
        auto *o = (ko_call_offer_t *)msg;
        check(o->candidates.count <= KO_CALL_MSG_MAX_CANDIDATES);
        check(o->video_count <= KO_CALL_MSG_MAX_VIDEOS);
        check(o->key_len <= KO_CALL_MSG_KEY_SIZE);
        check_relay(&o->relay);
        check_blob(&o->capability);
        check_group(&o->group_info);
        check(std::memchr(o->group_jid, 0, sizeof(o->group_jid)) != nullptr);
        break;
    }
    case kMessageTypeAccept: {
        auto *a = (ko_call_accept_t *)msg;
        check(a->candidates.count <= KO_CALL_MSG_MAX_CANDIDATES);
        check_relay(&a->relay);
        check_blob(&a->capability);
        break;
    }
    case kMessageTypeTransport:
        check(((ko_call_transport_t *)msg)->candidates.count <= KO_CALL_MSG_MAX_CANDIDATES);
        break;
    case kMessageTypeRelayLatency: {
        auto *r = (ko_call_relay_latency_t *)msg;
        check(r->latency_count >= 1 && r->latency_count <= KO_CALL_MSG_MAX_LATENCIES);
        break;
    }
    case kMessageTypeReKey:
        check(((ko_call_rekey_t *)msg)->key_len <= KO_CALL_MSG_KEY_SIZE);
        break;
    case kMessageTypeGroupInfo:
        check_relay(&((ko_call_group_info_msg_t *)msg)->relay);
        check_group(&((ko_call_group_info_msg_t *)msg)->group_info);
        break;
    case kMessageTypeOfferAck: {
        auto *a = (ko_call_offer_ack_t *)msg;
        check(a->voip_params_count <= KO_CALL_MSG_MAX_ACK_PARAMS);
        check(a->error_count <= KO_CALL_MSG_MAX_ACK_ERRORS);
        for (unsigned i = 0; i < a->error_count; ++i)
            check(std::memchr(a->errors[i].jid, 0, sizeof(a->errors[i].jid)) != nullptr);
        check_relay(&a->relay);
        check_participant(&a->user_info);
        check_group(&a->group_info);
        break;
    }
    case kMessageTypeAcceptAck:
        check_relay(&((ko_call_accept_ack_t *)msg)->relay);
        break;
    case kMessageTypeLobbyAck:
        check_group(&((ko_call_lobby_ack_t *)msg)->group_info);
        break;
    default:
        break;
    }
    return PJ_SUCCESS;
}

void discard_log(int, const char *, int) {}

const char *const kAckTypes[] = {"offer", "video", "accept", "lobby", "receipt", ""};
const pj_uint32_t kAckErrors[] = {0, 207, 403, 1};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* Every line is formatted (the formats see bounded texts) and dropped. */
    pj_log_set_log_func(&discard_log);
    pj_log_set_level(6);
    if (ko_call_voip_init() != PJ_SUCCESS)
        std::abort();
    ko_call_signaling_set_dispatch(&checking_dispatch);
    pj_pool_t *pool = pj_pool_create(ko_call_get_pool_factory(), "fuzz-jids", 512, 512, nullptr);
    ko_call_jid *user = nullptr, *device = nullptr, *group = nullptr;
    ko_call_jid_create_user(pool, &user, "15551234567");
    ko_call_jid_create_device(pool, &device, "15551234567", 1, 2);
    ko_call_jid_create_group(pool, &group, "15551234567-99");
    for (ko_call_jid *j : {user, device, group}) {
        const pj_str_t *t = j ? ko_call_jid_get_str(j) : nullptr;
        if (t && t->slen > 0)
            g_values.push_back(std::string(t->ptr, (size_t)t->slen));
    }
    g_values.push_back("15551234567.0:0@" KO_CALL_JID_DEFAULT_USER_SERVER);
    g_values.push_back("c1@call");
    pj_pool_release(pool);
    /* Parameter documents stay registered per call id; random call ids
     * would grow the registry without end. */
    if (voip_params_registry_size() > 256) {
        destroy_voip_params_registry();
        create_voip_params_registry(ko_call_get_pool_factory());
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    pj_pool_t *pool = pj_pool_create(ko_call_get_pool_factory(), "fuzz", 4000, 4000, nullptr);
    if (!pool)
        return 0;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    Builder b{pool, {data + 3, size - 3}};
    xmpp_element *root = b.element(0);
    if (root) {
        ko_call_incoming_stanza_t st;
        std::memset(&st, 0, sizeof(st));
        ko_call_incoming_ack_t ack;
        std::memset(&ack, 0, sizeof(ack));
        /* Sender: one of the JID texts, a JID object, or a full field. */
        uint8_t who = data[0];
        ko_call_jid *peer = nullptr;
        if (who & 0x80) {
            std::memset(st.peer_jid_text, '7', sizeof(st.peer_jid_text));
            std::memset(ack.peer_jid_text, '7', sizeof(ack.peer_jid_text));
        } else {
            const std::string &text = g_values[g_values.size() - 1 - (who % 5)];
            std::strncpy(st.peer_jid_text, text.c_str(), sizeof(st.peer_jid_text));
            std::strncpy(ack.peer_jid_text, text.c_str(), sizeof(ack.peer_jid_text));
            if (who & 0x40 && ko_call_jid_parse(pool, &peer, text.c_str()) == PJ_SUCCESS) {
                st.peer_jid = peer;
                ack.peer_jid = peer;
            }
        }
        std::memset(st.peer_platform, 'p', sizeof(st.peer_platform));
        std::memset(st.peer_app_version, 'v', sizeof(st.peer_app_version));
        st.payload = root;
        st.elapsed_msec = (pj_int64_t)size << 20;

        ko_call_offer_extra_t extra{1, 2};
        voip_signaling_incoming_xmpp(ctx, &st);
        voip_signaling_incoming_receipt(ctx, &st);
        voip_signaling_incoming_offer(ctx, &st, &extra);

        const char *type = kAckTypes[data[1] % (sizeof(kAckTypes) / sizeof(kAckTypes[0]))];
        std::strncpy(ack.type, type, sizeof(ack.type));
        ack.error = kAckErrors[data[2] % (sizeof(kAckErrors) / sizeof(kAckErrors[0]))];
        ack.ack = root;
        voip_signaling_incoming_ack(ctx, &ack);
    }
    pj_pool_release(pool);
    /* Parameter documents stay registered per call id; random call ids
     * would grow the registry without end. */
    if (voip_params_registry_size() > 256) {
        destroy_voip_params_registry();
        create_voip_params_registry(ko_call_get_pool_factory());
    }
    return 0;
}
