/* Readers of the recurring elements of incoming call stanzas. */
#include "ko_call_signaling_readers.h"

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_call_params_defaults.h>
#include <pjmedia/params/ko_voip_params_registry.h>

#include <cstring>

namespace {

const char *const kSender = KO_CALL_SIGNALING_XML_SENDER;

/* Most bytes of an "rte" element handed to the address decoder. */
constexpr pj_size_t kRteMaxLen = 18;

/* An optional text attribute into a fixed field: a missing one leaves the
 * field empty and is fine; a present one must fit. */
template <pj_size_t N> bool copy_optional_text(const xmpp_node_reader &node, const char *name,
                                               char (&dst)[N])
{
    // N is taken from the array itself, so the bound cannot drift from the field. The result of
    // xmpp_copy_text decides here, unlike group_jid, phash and peer_jid below, where a cut text is
    // accepted and the result is dropped.
    const xmpp_attr_value *v = node.attr(name);
    if (!v) {
        std::memset(dst, 0, N);
        return true;
    }
    return xmpp_copy_text(dst, xmpp_attr_get_value(v)) == PJ_TRUE;
}

/* The attribute's counted text, or NULL when missing. */
const pj_str_t *attr_str(const xmpp_node_reader &node, const char *name)
{
    const xmpp_attr_value *v = node.attr(name);
    return v ? xmpp_attr_get_value(v) : nullptr;
}

// Exact, case-sensitive match over the whole length, so "H.264" is not "h.264" and a longer text
// with the same start does not match. A missing text matches nothing, not even "". The bytes are
// compared only after the lengths agree, which keeps memcmp inside the counted text.
bool str_is(const pj_str_t *s, const char *lit)
{
    pj_size_t n = std::strlen(lit);
    return s && (pj_size_t)s->slen == n && (n == 0 || std::memcmp(s->ptr, lit, n) == 0);
}

// Folds a missing attribute and an empty one into a single case. Where the two must differ, as for
// a device's "jid" or "dec", the pointer is tested instead. slen is signed, so a negative length
// also counts as empty.
bool str_empty(const pj_str_t *s)
{
    return !s || s->slen <= 0;
}

/* A name lookup over a counted text. The lookups take terminated texts,
 * so a text holding a zero byte would be read cut short: it names
 * nothing (0, as an unknown name does). Attribute texts are bounded, so
 * the terminated copy sits on the stack; a longer one names nothing. */
int lookup_name(int (*lookup)(const char *), const pj_str_t *s)
{
    // A missing or empty text goes to the lookup as "", so the table decides what no name means.
    // Callers that want another default, such as state 1 for participants, test str_empty before
    // they get here.
    if (str_empty(s))
        return lookup("");
    char text[XMPP_ATTR_MAX_VALUE_LEN + 1];
    // The comparison is >= so that one byte stays free for the terminator: a text of
    // XMPP_ATTR_MAX_VALUE_LEN bytes still fits, one byte more does not.
    if ((pj_size_t)s->slen >= sizeof(text) || std::memchr(s->ptr, 0, (size_t)s->slen))
        return 0;
    std::memcpy(text, s->ptr, (size_t)s->slen);
    text[s->slen] = '\0';
    return lookup(text);
}

// Used with log_ptr for "%.*s", which takes an int precision and then the pointer. Counted texts
// have no terminator to rely on, so a plain "%s" could read past the end.
int log_len(const pj_str_t *s)
{
    return str_empty(s) ? 0 : (int)s->slen;
}

// Gives printf a real pointer for a missing text; the matching length from log_len is then 0.
const char *log_ptr(const pj_str_t *s)
{
    return str_empty(s) ? "" : s->ptr;
}

} // namespace

bool read_audio(const xmpp_node_reader &audio, pj_uint32_t *rates)
{
    if (!audio.valid() || !rates)
        return false;
    pj_int32_t rate = 0;
    // "enc" is checked for presence alone, its value is not compared. *rates is not written on
    // this path, so a caller must not read it after a failure.
    if (!audio.attr("enc") || audio.get_int32_attr("rate", &rate) != PJ_SUCCESS)
        return false;
    // The wire gives one rate in hertz, the record keeps a bit from the rate set. A rate outside
    // the list is still a successful read with an empty set: 44100 gives *rates 0 and true, so
    // true alone does not mean a known rate.
    switch (rate) {
    case 48000: *rates = KO_CALL_AUDIO_RATE_48K; break;
    case 24000: *rates = KO_CALL_AUDIO_RATE_24K; break;
    case 16000: *rates = KO_CALL_AUDIO_RATE_16K; break;
    case 8000: *rates = KO_CALL_AUDIO_RATE_8K; break;
    default: *rates = 0; break;
    }
    return true;
}

bool read_key(const xmpp_node_reader &enc, pj_uint8_t *buf, pj_size_t buf_size,
              pj_uint64_t *len, bool optional)
{
    if (!buf || !len)
        return false;
    // *len is both input and output, so the capacity has to be taken before *len is cleared. The
    // smaller bound wins: with *len 32 and buf_size 16 the capacity is 16, and a 20-byte key is
    // refused.
    pj_uint64_t capacity = *len < buf_size ? *len : buf_size;
    *len = 0;
    // *len is already 0 here, which is how a caller with an optional key tells an absent key from
    // one that was read.
    if (!enc.valid()) {
        if (optional)
            return true;
        PJ_LOG(1, (kSender, "enc node is missing"));
        return false;
    }
    xmpp_node_data d = enc.data();
    // A key that is too long is refused rather than cut, since a shortened key would be a
    // different key. buf is untouched on this path and *len stays 0.
    if (!d.ptr || d.len < 1 || d.len > capacity) {
        PJ_LOG(1, (kSender, "bad enc size %zu", (size_t)d.len));
        return false;
    }
    std::memcpy(buf, d.ptr, d.len);
    *len = d.len;
    return true;
}

bool read_capability(const xmpp_node_reader &cap, ko_call_capability_blob_t *blob)
{
    if (!blob)
        return false;
    // Initialised before the element is looked at, so the early returns below leave a blob that
    // reads as absent.
    ko_call_capability_blob_init(blob);
    if (!cap.valid())
        return true;
    pj_int32_t version = 0;
    // A present element without a numeric "ver" is an error, and through device_info_status it
    // fails the whole device. Unusable content under a readable version is milder: the blob stays
    // absent and the result is true.
    if (cap.get_int32_attr("ver", &version) != PJ_SUCCESS)
        return false;
    xmpp_node_data d = cap.data();
    // Version and size are tested together, so the blob is either set with both or left as
    // initialised. Content one byte over KO_CALL_MSG_CAPABILITY_SIZE is dropped whole, not cut.
    if (version > 0 && d.ptr && d.len >= 1 && d.len <= KO_CALL_MSG_CAPABILITY_SIZE)
        ko_call_capability_blob_set(blob, version, d.ptr, d.len);
    return true;
}

bool read_keygen(const xmpp_node_reader &encopt, pj_uint32_t *keygen)
{
    if (!keygen)
        return false;
    *keygen = KO_CALL_MSG_DEFAULT_KEYGEN;
    if (!encopt.valid())
        return true;
    pj_int32_t v = 0;
    // The default is stored before this point, so a present element with a bad number returns
    // false while *keygen still holds the default. The result, not the value, tells the two cases
    // apart.
    if (encopt.get_int32_attr("keygen", &v) != PJ_SUCCESS)
        return false;
    *keygen = (pj_uint32_t)v;
    return true;
}

bool read_net_medium(const xmpp_node_reader &net, pj_uint32_t *medium)
{
    if (!medium)
        return false;
    *medium = KO_CALL_MSG_NET_MEDIUM_NONE;
    if (!net.valid())
        return true;
    pj_int32_t v = 0;
    // Works as in read_keygen: an absent element is a success with the default, a present one must
    // carry a number.
    if (net.get_int32_attr("medium", &v) != PJ_SUCCESS)
        return false;
    *medium = (pj_uint32_t)v;
    return true;
}

bool read_fs_upload_options(const xmpp_node_reader &root, ko_call_fs_upload_options_t *opts)
{
    if (!root.valid() || !opts)
        return false;
    /* A "dontuploadfieldstat" child says the same as no child at all. */
    opts->upload_field_stats = root.child("uploadfieldstat").valid() ? 1 : 0;
    // Three outcomes to keep apart: no "userrate" gives KO_CALL_MSG_NONE_U32, "userrate" without a
    // usable "interval" gives 86400, and otherwise the given number is kept.
    opts->userrate_interval = KO_CALL_MSG_NONE_U32;
    xmpp_node_reader userrate = root.child("userrate");
    if (userrate.valid())
        opts->userrate_interval = userrate.get_uint32_attr_or("interval", 86400);
    // Stays 0 when "client" or its attribute is missing; a nonzero number of whatever size is
    // folded to 1.
    opts->self_bad_asn = 0;
    xmpp_node_reader client = root.child("client");
    if (client.valid())
        opts->self_bad_asn = client.get_int32_attr_or("self_bad_asn", 0) != 0 ? 1 : 0;
    return true;
}

bool read_group_jid(const xmpp_node_reader &meta, char (&group_jid)[KO_CALL_MSG_JID_SIZE])
{
    std::memset(group_jid, 0, sizeof(group_jid));
    if (!meta.valid())
        return true;
    // The copy's result is ignored on purpose of the contract: an overlong group JID is shortened
    // and the stanza is still accepted.
    const pj_str_t *text = attr_str(meta, "group_jid");
    if (text)
        xmpp_copy_text(group_jid, text);    /* a longer text is cut and logged */
    return true;
}

bool decode_endpoint(const xmpp_node_data &content, ko_call_te_addr_t *out)
{
    if (!out)
        return false;
    // The zeroing is relied on later: read_relay_endpoints copies both families without looking at
    // the flags, so the family that did not arrive must read as zeros.
    std::memset(out, 0, sizeof(*out));
    const pj_uint8_t *p = content.ptr;
    // A null pointer is treated as length 0, which the length test then refuses, so nothing below
    // dereferences p when it is null.
    pj_size_t n = p ? content.len : 0;
    // The length alone tells the layout, as the content has no type field: 6 is 4 address bytes
    // plus 2 port bytes, 18 is 16 plus 2, and 24 is the two in a row.
    if (n != KO_CALL_TE_IPV4_LEN && n != KO_CALL_TE_IPV6_LEN && n != KO_CALL_TE_BOTH_LEN) {
        PJ_LOG(1, (kSender, "endpoints size (%zu) not supported", (size_t)content.len));
        return false;
    }
    /* Addresses and ports stay in network order, as the records keep them. */
    if (n == KO_CALL_TE_IPV4_LEN || n == KO_CALL_TE_BOTH_LEN) {
        std::memcpy(out->ipv4, p, 4);
        // Copied as bytes because p may be unaligned and the order must not change. Port 3478
        // arrives as 0x0D 0x96 and is stored that way, so it needs pj_ntohs before it is compared
        // with a host number.
        std::memcpy(&out->ipv4_port, p + 4, 2);
        out->has_ipv4 = 1;
        // Moves to the IPv6 part of a 24-byte content, which starts at offset 6. For an 18-byte
        // content this block is skipped and p still points at the start.
        p += KO_CALL_TE_IPV4_LEN;
    }
    if (n == KO_CALL_TE_IPV6_LEN || n == KO_CALL_TE_BOTH_LEN) {
        std::memcpy(out->ipv6, p, 16);
        std::memcpy(&out->ipv6_port, p + 16, 2);
        out->has_ipv6 = 1;
    }
    return true;
}

// The target has a single port, so one family has to be chosen: with both present the IPv6 pair is
// dropped. An input with neither flag takes the else branch and, coming from decode_endpoint,
// gives zeros.
void te_addr_to_endpoint(const ko_call_te_addr_t *te, ko_call_endpoint_addr_t *out)
{
    if (!te || !out)
        return;
    // Leaves the family that was not chosen as zeros, so no stale address sits beside the new
    // port.
    std::memset(out, 0, sizeof(*out));
    if (te->has_ipv4) {
        std::memcpy(out->ipv4, te->ipv4, 4);
        out->port = te->ipv4_port;
    } else {
        std::memcpy(out->ipv6, te->ipv6, 16);
        out->port = te->ipv6_port;
    }
}

bool read_candidates(const xmpp_node_list &tes, ko_call_candidate_list_t *list)
{
    if (!list)
        return false;
    // Checked before the list is cleared, so a refused list leaves the caller's record as it was.
    // This bound is also what keeps the index into candidates and the 8-bit count in range.
    if (tes.size() > KO_CALL_MAX_CANDIDATE_ELEMENTS) {
        PJ_LOG(1, (kSender, "Candidate list size is too large"));
        return false;
    }
    std::memset(list, 0, sizeof(*list));
    // Set up front from the element count, not from the number decoded. An empty list is a success
    // with count 0.
    list->count = (pj_uint8_t)tes.size();
    for (size_t i = 0; i < tes.size(); ++i) {
        pj_int32_t priority = tes[i].get_int32_attr_or("priority", 0);
        pj_int32_t predicting = tes[i].get_int32_attr_or("portpredicting", 0);
        ko_call_te_addr_t te;
        // Slots follow the element order: of three elements with a bad second one, count is 3,
        // slots 0 and 2 are filled and slot 1 stays zero. Closing the gap would shift the later
        // candidates to other indexes.
        if (!decode_endpoint(tes[i].data(), &te))
            continue;   /* counted, but stays a zero candidate */
        ko_call_candidate_t *c = &list->candidates[i];
        te_addr_to_endpoint(&te, &c->addr);
        // The field has 8 bits, so the low byte is kept: 200 stays 200, while 300 becomes 44.
        c->priority = (pj_uint8_t)(priority & 0xFF);
        c->port_predicting = predicting != 0 ? 1 : 0;
    }
    return true;
}

void read_relay_latency_te(const xmpp_node_reader &te, ko_call_relay_latency_te_t *out)
{
    if (!out)
        return;
    // No bytes are copied here: the record holds the pointer the node gave, so the memory behind
    // it must stay alive while the record is used. Decoding is left to whoever reads it, with
    // decode_endpoint.
    out->content = te.data();
    out->priority = te.get_uint32_attr_or("priority", KO_CALL_MSG_NO_PRIORITY);
    pj_int32_t latency = 0;
    // Kept apart from the value because 0 is a possible latency: a reported 0 has the flag set, a
    // missing or unreadable one has latency 0 with the flag clear.
    out->has_latency = te.get_int32_attr("latency", &latency) == PJ_SUCCESS;
    out->latency = out->has_latency ? (pj_uint32_t)latency : 0;
    out->ul_bw = te.get_uint32_attr_or("ul_bw", 0);
    out->dl_bw = te.get_uint32_attr_or("dl_bw", 0);
}

bool read_relay_endpoints(const xmpp_node_list &list,
                          ko_call_relay_list_t *relays)
{
    if (!relays)
        return false;
    std::memset(relays, 0, sizeof(*relays));
    for (size_t i = 0; i < list.size(); ++i) {
        const xmpp_node_reader &ep = list[i];
        xmpp_node_data d = ep.data();
        // Empty content fails the whole list, whereas content of an unsupported length further
        // down just skips that one endpoint.
        if (!d.ptr || d.len == 0) {
            PJ_LOG(1, (kSender, "can not have empty addr in relay endpoint"));
            return false;
        }
        // Without "relay_id" the position in the list serves as the id, so the third element gets
        // 2. Skipped elements still use up their position, because i counts elements and not
        // stored relays.
        pj_uint8_t relay_id = (pj_uint8_t)ep.get_int32_attr_or("relay_id", (pj_int32_t)i);
        pj_uint8_t token_id = (pj_uint8_t)ep.get_int32_attr_or("token_id", 0);
        int protocol = ep.get_int32_attr_or("protocol", KO_CALL_RELAY_PROTO_UDP);
        ko_call_te_addr_t te;
        if (!decode_endpoint(d, &te))
            continue;
        // Both addresses and ports are copied whatever arrived; has_ipv4 and has_ipv6 go along to
        // add_relay_to_list to tell which of them count.
        ko_call_relay_addr_t addr;
        std::memcpy(addr.ipv4, te.ipv4, 4);
        std::memcpy(addr.ipv6, te.ipv6, 16);
        addr.ipv4_port = te.ipv4_port;
        addr.ipv6_port = te.ipv6_port;
        // PJ_EIGNORED is tolerated and the loop goes on; another failure status ends the read,
        // with the relays added so far still in the list.
        pj_status_t s = add_relay_to_list(relay_id, token_id, protocol, te.has_ipv4,
                                          te.has_ipv6, &addr, relays);
        /* A full list keeps the relays it has. */
        if (s != PJ_SUCCESS && s != PJ_EIGNORED)
            return false;
    }
    // Covers an empty list as well as one whose elements were all skipped: neither leaves a relay
    // to use.
    return relays->count >= 1;
}

bool read_relay(const xmpp_node_reader &relay, ko_call_relay_info_t *info, bool required)
{
    if (!info)
        return false;
    // Done before the presence test, so an optional relay that is absent still leaves an
    // initialised record behind a true result.
    ko_call_relay_info_init(info);
    if (!relay.valid())
        return !required;

    xmpp_node_list tokens = relay.children("token");
    // The count is checked before the first token is stored, so a list that is too long adds none.
    if (tokens.empty() || tokens.size() > KO_CALL_MSG_MAX_TOKENS) {
        PJ_LOG(1, (kSender, "bad relay tokens count %zu", tokens.size()));
        return false;
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
        xmpp_node_data d = tokens[i].data();
        // A null pointer is given length 0, and ko_call_relay_info_add_token then decides whether
        // such a token is acceptable. One refused token fails the relay.
        pj_size_t len = d.ptr ? d.len : 0;
        if (len > KO_CALL_MSG_TOKEN_SIZE ||
            ko_call_relay_info_add_token(info, d.ptr, len) != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "bad relay token at index %zu", i));
            return false;
        }
    }

    xmpp_node_list te = relay.children("te");
    xmpp_node_list te2 = relay.children("te2");
    // This test and the next leave exactly one of the two lists filled, which is what lets the
    // choice below pick te2 simply when te is empty.
    if (te.empty() && te2.empty()) {
        PJ_LOG(1, (kSender, "can not find any relay endpoints"));
        return false;
    }
    if (!te.empty() && !te2.empty()) {
        PJ_LOG(1, (kSender, "can not receive both te and te2 endpoints"));
        return false;
    }
    if (!read_relay_endpoints(te.empty() ? te2 : te, &info->relays))
        return false;

    // An absent key is fine and leaves the initialised state, but a present one has to be usable:
    // empty or overlong content fails the relay instead of passing for no key.
    xmpp_node_reader key = relay.child("key");
    if (key.valid()) {
        xmpp_node_data d = key.data();
        if (!d.ptr || d.len < 1 || d.len > KO_CALL_MSG_RELAY_KEY_SIZE)
            return false;
        ko_call_relay_info_set_key(info, d.ptr, d.len);
    }

    info->transaction_id = relay.get_uint32_attr_or("transaction-id", KO_CALL_MSG_NONE_U32);
    info->attribute_padding = relay.get_uint32_attr_or("attribute_padding", 0);
    return true;
}

// Writes field by field into a record the caller has already initialised. On success it does not
// set present, and without a "dec" attribute it leaves info->dec as it found it, so a reused
// record would keep old text.
bool fill_video(const xmpp_node_reader &video, ko_call_video_info_t *info,
                bool enc_or_dec_required)
{
    if (!info)
        return false;
    // Values outside 1..4 are read as 0 and do not fail the element: 3 is kept, 5 becomes 0.
    pj_int32_t orientation = video.get_int32_attr_or("device_orientation", 0);
    info->device_orientation = (orientation >= 1 && orientation <= 4) ? (pj_uint32_t)orientation
                                                                       : 0;
    // A missing or empty "enc" means no codec and is judged further down together with "dec". A
    // name that is not in the list fails at once, so a new encoding must be added here before
    // stanzas carrying it are accepted.
    const pj_str_t *enc = attr_str(video, "enc");
    if (str_empty(enc))
        info->codec = KO_CALL_VIDEO_CODEC_NONE;
    else if (str_is(enc, "h.264"))
        info->codec = KO_CALL_VIDEO_CODEC_H264;
    else if (str_is(enc, "vp8"))
        info->codec = KO_CALL_VIDEO_CODEC_VP8;
    else if (str_is(enc, "vp8/h.264"))
        info->codec = KO_CALL_VIDEO_CODEC_VP8_H264;
    else {
        PJ_LOG(1, (kSender, "fill_video: unknown video encoding %.*s", log_len(enc),
                   log_ptr(enc)));
        // Callers may set present before the call, so it is cleared here. The other failure
        // returns leave it alone, which is why the result has to be checked as well.
        info->present = 0;
        return false;
    }
    info->screen_width = (pj_uint32_t)video.get_int32_attr_or("screen_width", 0);
    info->screen_height = (pj_uint32_t)video.get_int32_attr_or("screen_height", 0);
    pj_int32_t enc_supported = 0;
    info->enc_supported = video.get_int32_attr("enc_supported", &enc_supported) == PJ_SUCCESS
                              ? (pj_uint32_t)enc_supported
                              : 0;
    const pj_str_t *dec = attr_str(video, "dec");
    // With enc_or_dec_required one of the two attributes is enough: "dec" alone passes with codec
    // NONE, and "enc" alone passes without touching info->dec.
    if (!str_empty(dec)) {
        if (!xmpp_copy_text(info->dec, dec))
            return false;
    } else if (enc_or_dec_required && info->codec == KO_CALL_VIDEO_CODEC_NONE) {
        PJ_LOG(1, (kSender, "required attribute 'enc' or 'dec' is missing"));
        return false;
    }
    return true;
}

namespace {

/* The readers that make JIDs, with the reason of a failure: the group
 * reader keeps a user that did not read, but not one that ran out of
 * memory, which would be a success with a user missing. */
pj_status_t device_info_status(const xmpp_node_reader &node, pj_pool_t *pool,
                               ko_call_device_info_t *info)
{
    if (!info)
        return PJ_EINVAL;
    const pj_str_t *jid = attr_str(node, "jid");
    if (!jid) {
        PJ_LOG(1, (kSender, "fill_device_info Missing device jid"));
        return PJ_EINVAL;
    }
    ko_call_jid *device_jid = nullptr;
    pj_status_t s = ko_call_jid_parse_device_str(pool, &device_jid, jid);
    if (s != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "fill_device_info Failed to create jid"));
        // Only the out-of-memory status is passed on; other parse failures become PJ_EINVAL.
        // read_group_info depends on this split to tell a bad user from an exhausted pool.
        return s == PJ_ENOMEM ? s : PJ_EINVAL;
    }
    info->device_jid = device_jid;
    info->error = (pj_uint32_t)node.get_int32_attr_or("error", 0);
    // A missing pid is the none value narrowed to 16 bits. Compare the field with the narrowed
    // value, not with KO_CALL_MSG_NONE_U32 itself, which a 16-bit field cannot hold.
    info->pid = (pj_uint16_t)node.get_uint32_attr_or("pid", KO_CALL_MSG_NONE_U32);
    const pj_str_t *platform = attr_str(node, "platform");
    info->platform = str_empty(platform) ? 0
                                         : (pj_uint32_t)lookup_name(platform_from_name, platform);
    // The "video" child is optional, but once present it must have a "dec" that fits. Without the
    // child, info->dec keeps what ko_call_device_info_init put there.
    xmpp_node_reader video = node.child("video");
    if (video.valid()) {
        const pj_str_t *dec = attr_str(video, "dec");
        if (!dec) {
            PJ_LOG(1, (kSender, "device video has no dec"));
            return PJ_EINVAL;
        }
        if (!xmpp_copy_text(info->dec, dec))
            return PJ_EINVAL;
    }
    return read_capability(node.child("capability"), &info->capability) ? PJ_SUCCESS : PJ_EINVAL;
}

// Declared ahead because fill_user_info_from_user_node calls it before its definition.
pj_status_t user_info_status(const xmpp_node_reader &node, pj_pool_t *pool,
                             ko_call_participant_info_t *info);

} // namespace

bool fill_device_info(const xmpp_node_reader &node, pj_pool_t *pool, ko_call_device_info_t *info)
{
    // Drops the reason of a failure. Code that must notice an exhausted pool calls
    // device_info_status directly, as user_info_status does.
    return device_info_status(node, pool, info) == PJ_SUCCESS;
}

bool fill_active_device_info_from_participant(pj_pool_t *pool, const xmpp_node_reader &node,
                                              ko_call_participant_info_t *info)
{
    if (!info)
        return false;
    if (!copy_optional_text(node, "reason", info->reason))
        return false;
    const pj_str_t *state = attr_str(node, "state");
    // No state given means 1 and the lookup is not asked. A name given but unusable for
    // lookup_name, such as one with a zero byte inside, gives 0.
    info->state = str_empty(state) ? 1
                                   : (pj_uint32_t)lookup_name(participant_state_from_name, state);
    info->device_count = 1;
    // The one node describes both the participant and its single device, so fill_device_info reads
    // the same node again. The device must be initialised first, as the readers leave fields of
    // absent children alone.
    ko_call_device_info_t *dev = &info->devices[0];
    ko_call_device_info_init(dev);
    if (!fill_device_info(node, pool, dev)) {
        PJ_LOG(1, (kSender,
                   "fill_active_device_info_from_participant failed to fill active device info"));
        return false;
    }
    if (!copy_optional_text(node, "device", dev->device)) {
        PJ_LOG(1, (kSender,
                   "fill_active_device_info_from_participant failed to fill device attribute"));
        return false;
    }
    ko_call_jid *user = nullptr;
    // This form's "jid" names a device, so the user JID is derived from it. That is why this step
    // has to come after fill_device_info has set dev->device_jid.
    if (ko_call_jid_user_from_device(pool, &user, dev->device_jid) != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "fill_active_device_info_from_participant failed to create user jid"));
        return false;
    }
    info->user_jid = user;
    return true;
}

bool fill_user_info_from_user_node(const xmpp_node_reader &node, pj_pool_t *pool,
                                   ko_call_participant_info_t *info)
{
    return user_info_status(node, pool, info) == PJ_SUCCESS;
}

namespace {

pj_status_t user_info_status(const xmpp_node_reader &node, pj_pool_t *pool,
                             ko_call_participant_info_t *info)
{
    if (!info)
        return PJ_EINVAL;
    const pj_str_t *jid = attr_str(node, "jid");
    if (!jid) {
        PJ_LOG(1, (kSender, "fill_user_info_from_user_node Missing user jid"));
        return PJ_EINVAL;
    }
    ko_call_jid *user = nullptr;
    pj_status_t s = ko_call_jid_parse_user_str(pool, &user, jid);
    if (s != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "fill_user_info_from_user_node Failed to fill create jid"));
        return s == PJ_ENOMEM ? s : PJ_EINVAL;
    }
    // Stored before the remaining checks, so a user that read_group_info keeps after a later
    // failure can still be told by its JID.
    info->user_jid = user;
    if (!copy_optional_text(node, "reason", info->reason))
        return PJ_EINVAL;
    const pj_str_t *phash = attr_str(node, "phash");
    std::memset(info->phash, 0, sizeof(info->phash));
    if (phash)
        xmpp_copy_text(info->phash, phash);     /* cut to 10 characters */

    // A user has either an error or devices. Error 0 with no device and a nonzero error with
    // devices are both refused, and info->error is written only after these two tests have passed.
    pj_int32_t error = node.get_int32_attr_or("error", 0);
    xmpp_node_list devices = node.children("device");
    if (error != 0 && !devices.empty()) {
        PJ_LOG(1, (kSender, "fill_user_info_from_user_node Should have no device for a nacked user"));
        return PJ_EINVAL;
    }
    if (error == 0 && devices.empty()) {
        PJ_LOG(1, (kSender, "fill_user_info_from_user_node List of devices missing for a user "
                            "that is not nacked"));
        return PJ_EINVAL;
    }
    info->error = (pj_uint32_t)error;
    const pj_str_t *state = attr_str(node, "state");
    info->state = str_empty(state) ? 1
                                   : (pj_uint32_t)lookup_name(participant_state_from_name, state);
    // Overrides both the "state" attribute and the default of 1, so a user with an error ends with
    // state 0 whatever the stanza said.
    if (error != 0)
        info->state = 0;

    /* A participant holds five devices; the rest of a longer list is
     * dropped rather than written past the array. */
    size_t n = devices.size();
    if (n > KO_CALL_MSG_MAX_DEVICES) {
        PJ_LOG(2, (kSender, "fill_user_info_from_user_node %zu devices, keeping the first %d", n,
                   KO_CALL_MSG_MAX_DEVICES));
        n = KO_CALL_MSG_MAX_DEVICES;
    }
    // Raised after each device that read, so it never covers a partly filled one: if the third of
    // four devices fails, the count stays 2. This matters because read_group_info may keep the
    // user after such a failure.
    info->device_count = 0;
    for (size_t i = 0; i < n; ++i) {
        ko_call_device_info_t *dev = &info->devices[i];
        ko_call_device_info_init(dev);
        // Uses the status form so that PJ_ENOMEM reaches read_group_info; fill_device_info would
        // turn it into a plain false.
        s = device_info_status(devices[i], pool, dev);
        if (s != PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "fill_user_info_from_user_node Failed to fill device info"));
            return s;
        }
        info->device_count = i + 1;
    }
    return PJ_SUCCESS;
}

} // namespace

bool read_group_info(pj_pool_t *pool, const xmpp_node_reader &group_info,
                     ko_call_group_info_t *info, bool required)
{
    if (!info)
        return false;
    std::memset(info, 0, sizeof(*info));
    if (!group_info.valid()) {
        if (!required)
            return true;
        PJ_LOG(1, (kSender, "group_info is missing"));
        return false;
    }
    /* A peer's offer describes its group without a media type (its own
     * audio and video children tell the media); only the server's group
     * descriptions carry one. Absent reads as none. */
    const pj_str_t *media = attr_str(group_info, "media");
    info->media_type = media ? (pj_uint32_t)lookup_name(media_type_from_name, media)
                             : (pj_uint32_t)KO_MEDIA_TYPE_NONE;
    // Absent reads as 0 here, unlike the relay's transaction id, whose default is
    // KO_CALL_MSG_NONE_U32.
    info->transaction_id = group_info.get_uint32_attr_or("transaction-id", 0);
    info->rekey = group_info.get_int32_attr_or("rekey", 0) != 0 ? 1 : 0;

    xmpp_node_list users = group_info.children("user");
    xmpp_node_list participants = group_info.children("participant");
    // The kind of child picks the form. With neither kind present the participant branch reports
    // the failure, so a present group description without members is refused even when the element
    // itself is optional.
    if (users.empty()) {
        if (participants.empty() || participants.size() > KO_CALL_MSG_MAX_PARTICIPANTS) {
            PJ_LOG(1, (kSender, "group_info has a bad participant size %zu", participants.size()));
            return false;
        }
        // This form is strict: one participant that does not read fails the group.
        // participant_count is set after the loop, so it is still 0 after a failure although some
        // slots have been written.
        for (size_t i = 0; i < participants.size(); ++i) {
            ko_call_participant_info_t *p = &info->participants[i];
            ko_call_participant_info_init(p);
            if (!fill_active_device_info_from_participant(pool, participants[i], p)) {
                PJ_LOG(1, (kSender, "failed to parse participant node to new format!"));
                return false;
            }
        }
        info->participant_count = (pj_uint32_t)participants.size();
        return true;
    }
    if (!participants.empty()) {
        PJ_LOG(1, (kSender, "group_info should not contain both <user> and <participant> nodes"));
        return false;
    }
    if (users.size() > KO_CALL_MSG_MAX_PARTICIPANTS) {
        PJ_LOG(1, (kSender, "group_info has a bad participant size %zu", users.size()));
        return false;
    }
    // A user that did not read keeps its slot, so participants[i] stays in step with the i-th
    // element. Of three users with a bad second one the count is 3, and slot 1 holds what was read
    // before the failure.
    for (size_t i = 0; i < users.size(); ++i) {
        ko_call_participant_info_t *p = &info->participants[i];
        ko_call_participant_info_init(p);
        /* The older form keeps a user that did not read, as it stands;
         * one that ran out of memory fails the whole. */
        if (user_info_status(users[i], pool, p) == PJ_ENOMEM) {
            PJ_LOG(1, (kSender, "group_info: no memory for user %zu", i));
            return false;
        }
    }
    info->participant_count = (pj_uint32_t)users.size();
    // Tells later code which form was read; the participant form leaves the 0 from the zeroing
    // above.
    info->user_format = 1;
    return true;
}

bool read_voip_settings(pj_pool_t *pool, const char *call_id, const xmpp_node_reader &root,
                        voip_params_t *params, pj_size_t *count, bool with_audio)
{
    if (!params || !count)
        return false;
    // The limit must be saved before *count is cleared. *count gets its final value after the last
    // set, so a failure midway reports 0 even though some of params has been written.
    pj_size_t max = *count;
    *count = 0;
    xmpp_node_list sets = root.children("voip_settings");
    if (sets.empty()) {
        PJ_LOG(1, (kSender, "missing voip_settings"));
        return false;
    }
    // Too many sets fail the read as a whole; they are not cut to the limit. This also bounds the
    // index into params.
    if (sets.size() > max) {
        PJ_LOG(1, (kSender, "received %zu voip_settings, expected %zu", sets.size(), (size_t)max));
        return false;
    }
    // "audio" and "rte" are siblings of the sets, not their children. They are looked up once and
    // applied to each record in the loop.
    xmpp_node_reader audio = root.child("audio");
    xmpp_node_data rte = root.child("rte").data();
    for (size_t i = 0; i < sets.size(); ++i) {
        voip_params_t *p = &params[i];
        const xmpp_node_reader &set = sets[i];
        // Just the exact text "1" selects plain text. A missing attribute or another value sends
        // the content to the decompressing parser.
        bool uncompressed = str_is(attr_str(set, "uncompressed"), "1");
        // The order within a record matters: defaults first, then the parsed content on top, then
        // the values from the stanza. Putting the defaults later would wipe out what the parser
        // stored.
        if (ko_call_init_voip_params_defaults(pool, p, nullptr) != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "missing default voip params"));
            return false;
        }
        xmpp_node_data d = set.data();
        pj_size_t len = d.ptr ? d.len : 0;
        if (uncompressed) {
            /* Content is a counted run of bytes; the parser wants a
             * terminated text, so it reads a copy and never past the run. */
            char *text = (char *)pj_pool_alloc(pool, len + 1);
            if (!text)
                return false;
            // Empty content may come with a null pointer, which memcpy must not be given. The text
            // is then one terminator byte, and the parser sees "".
            if (len)
                std::memcpy(text, d.ptr, len);
            text[len] = '\0';
            parse_voip_params(pool, call_id, text, p);
        } else {
            uncompress_and_parse_voip_params(pool, call_id, d.ptr, len, p);
        }
        // Done after parsing, so the "jid" attribute is the one source of this field: without the
        // attribute it ends empty, whatever it held before.
        std::memset(p->peer_jid, 0, sizeof(p->peer_jid));
        const pj_str_t *jid = attr_str(set, "jid");
        if (jid)
            xmpp_copy_text(p->peer_jid, jid);   /* cut to 79 characters */
        // 1 stands for a rate of 8000 and 2 for the rest, including a missing or unreadable
        // "rate". Without an "audio" element the value from defaults and parsing stays.
        if (with_audio && audio.valid())
            p->audio_caps = audio.get_int32_attr_or("rate", 0) == 8000 ? 1 : 2;
        // Passes at most kRteMaxLen bytes on: content of 6 bytes goes whole, content of 30 bytes
        // as its first 18. Absent or empty content leaves rte_addr alone.
        if (rte.ptr && rte.len > 0)
            relay_addr_to_sockaddr(rte.ptr, rte.len < kRteMaxLen ? rte.len : kRteMaxLen,
                                   &p->rte_addr);
    }
    *count = sets.size();
    return true;
}

bool read_voip_settings_by_type(pj_pool_t *pool, const char *call_id,
                                const xmpp_node_reader &root, pj_uint32_t *media_type,
                                voip_params_t *params)
{
    // The same name is used twice in the stanza: here "voip_settings" is an attribute of the root
    // that names the media type, while read_voip_settings reads the children called that.
    if (!media_type)
        return false;
    *media_type = (pj_uint32_t)lookup_name(media_type_from_name, attr_str(root, "voip_settings"));
    // Returns before params is touched, so a caller must look at *media_type before using the
    // record.
    if (*media_type == KO_CALL_VOIP_SETTINGS_NONE)
        return true;
    // params is a single record here, so the limit is 1, and a root with two sets fails instead of
    // writing past it.
    pj_size_t count = 1;
    return read_voip_settings(pool, call_id, root, params, &count, true);
}

bool fill_participant_from_user_jid(pj_pool_t *pool, const ko_call_jid *user_jid,
                                    pj_uint32_t error, ko_call_participant_info_t *info)
{
    if (!info || !user_jid)
        return false;
    // Both JIDs go into locals first, so a failure leaves info unchanged. The record gets a clone
    // of the user JID rather than the caller's pointer.
    ko_call_jid *user = nullptr, *device = nullptr;
    if (ko_call_jid_clone(pool, &user, user_jid) != PJ_SUCCESS ||
        ko_call_jid_device_from_user(pool, &device, user_jid) != PJ_SUCCESS)
        return false;
    info->user_jid = user;
    info->error = error;
    info->device_count = 1;
    // Must come before device_jid is assigned, or the initialisation could wipe it. State, reason
    // and phash are not set here, so the caller has to prepare the participant record beforehand.
    ko_call_device_info_init(&info->devices[0]);
    info->devices[0].device_jid = device;
    return true;
}
