/* Outgoing stanza builder: message record -> stanza tree -> application. */
#include "ko_call_signaling_xml_out.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_signaling_xml_in.h>
#include <pjmedia/call/ko_call_utils.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <cstring>

namespace {

const char *const kSender = "ko_call_signaling_xml";

// Returns from the enclosing function, so it fits only functions that return pj_status_t. The
// argument is evaluated once, into s_, and the do/while makes the macro a single statement, which
// lets it stand after a braceless if as in make_root_element.
#define KO_CHECK(e)                                                                          \
    do {                                                                                     \
        pj_status_t s_ = (e);                                                                \
        if (s_ != PJ_SUCCESS)                                                                \
            return s_;                                                                       \
    } while (0)

/* A record's text field, read within its field: a sender or a replayed
 * record may have filled it to the last byte. */
template <size_t N> struct field_copy
{
    // One byte longer than the field, so a field with no terminator still gets one: a 4-byte field
    // holding "abcd" becomes five bytes here, the last of them '\0'.
    char text[N + 1];
    // The pointer leads into this object. Passing field_text(x).c_str() straight to a call works
    // because the temporary lives until the full expression ends; text needed in a later statement
    // must keep the copy in a local, as build_reject does with its reason.
    const char *c_str() const { return text; }
    bool empty() const { return text[0] == '\0'; }
};

// N is deduced from the array reference, so the bound cannot disagree with the field, and a plain
// pointer does not compile.
template <size_t N> field_copy<N> field_text(const char (&field)[N])
{
    field_copy<N> out;
    // strnlen stops at N, so an unterminated field gives n == N and the terminator lands in
    // text[N], the extra byte.
    size_t n = strnlen(field, N);
    std::memcpy(out.text, field, n);
    out.text[n] = '\0';
    return out;
}

/* A copy of a JID in the stanza's pool, so the stanza never points into
 * the pool of the call or of the sender. */
pj_status_t clone_jid(pj_pool_t *pool, const ko_call_jid *src, ko_call_jid **out)
{
    // Tested before the type is read from the JID. A builder that passes an unset JID therefore
    // ends with PJ_EBUG.
    if (!src)
        return PJ_EBUG;
    // Device JIDs have a clone function of their own; every other type goes through the general
    // one.
    if (ko_call_jid_get_type(src) == kJidTypeDevice)
        return ko_call_jid_clone_device(pool, out, src);
    return ko_call_jid_clone(pool, out, src);
}

// Two kinds of failure are kept apart: a JID that cannot be copied stops the whole stanza through
// the returned status, while a copy that the tree turns down costs just this attribute.
pj_status_t add_cloned_jid_attr(const xmpp_node_writer &w, const char *name,
                                const ko_call_jid *jid)
{
    ko_call_jid *copy = nullptr;
    KO_CHECK(clone_jid(w.pool(), jid, &copy));
    /* A value the tree refuses is left out, as for every attribute. */
    w.add_jid_attr(name, copy);
    return PJ_SUCCESS;
}

// Any nonzero state counts as "begin", not just 1. Interruption and mute stanzas share this
// wording.
const char *begin_end(pj_uint32_t state) { return state ? "begin" : "end"; }

/* ------------------------------------------------------ shared elements */

/* 6 bytes (IPv4, port) when the IPv4 address is set, else 18 (IPv6, port);
 * both as stored, in network order. */
void write_endpoint_content(const xmpp_node_writer &w, const ko_call_endpoint_addr_t &addr)
{
    static const pj_uint8_t kZero[4] = {0, 0, 0, 0};
    // Sized for the longer form, 16 address bytes plus 2 port bytes. The IPv4 form fills the first
    // 6, and n keeps the unset rest out of the stanza.
    pj_uint8_t bytes[18];
    pj_size_t n;
    if (std::memcmp(addr.ipv4, kZero, sizeof(kZero)) != 0) {
        std::memcpy(bytes, addr.ipv4, 4);
        std::memcpy(bytes + 4, &addr.port, 2);
        n = 6;
    } else {
        std::memcpy(bytes, addr.ipv6, 16);
        std::memcpy(bytes + 16, &addr.port, 2);
        n = 18;
    }
    // The buffer is on the stack, so the copying setter is required; a stored pointer would dangle
    // once this function returns.
    w.set_data_copy(bytes, n);
}

void write_candidates(const xmpp_node_writer &w, const ko_call_candidate_list_t &list)
{
    unsigned n = ko_call_candidate_list_count(&list);
    for (unsigned i = 0; i < n; ++i) {
        const ko_call_candidate_t &c = list.candidates[i];
        xmpp_node_writer te = w.add_child("te");
        te.add_u8_attr("priority", c.priority);
        // The attribute is present with "1" or absent; there is no "0" form.
        if (c.port_predicting)
            te.add_attr("portpredicting", "1");
        write_endpoint_content(te, c.addr);
    }
}

void write_net(const xmpp_node_writer &w, pj_uint32_t medium)
{
    w.add_child("net").add_int_attr("medium", (pj_int32_t)medium);
}

void write_encopt(const xmpp_node_writer &w, pj_uint32_t keygen)
{
    w.add_child("encopt").add_int_attr("keygen", (pj_int32_t)keygen);
}

/* Nothing without a key. */
void write_enc(const xmpp_node_writer &w, const pj_uint8_t *key, pj_size_t len,
               bool with_count, pj_int32_t count)
{
    if (len == 0)
        return;
    xmpp_node_writer enc = w.add_child("enc");
    // The count belongs to the single key at the top of an offer. Keys inside a "to" element pass
    // false, and their count argument is then ignored.
    if (with_count)
        enc.add_int_attr("count", count);
    enc.set_data_copy(key, len);
}

/* Omitted for a blob the capability serialiser could not fill. */
void write_capability(const xmpp_node_writer &w, const ko_call_capability_blob_t &blob)
{
    unsigned len = ko_call_capability_blob_length(&blob);
    if (blob.version <= 0 || len == 0)
        return;
    xmpp_node_writer cap = w.add_child("capability");
    cap.add_int_attr("ver", blob.version);
    cap.set_data_copy(blob.mask, len);
}

// An empty list leaves no "destination" element at all. An unset slot gives PJ_EBUG with the tree
// half built, which is harmless to the caller because convert_msg_to_xmpp does not hand out a tree
// after an error. Offers write their own list, since there each "to" can also carry a key.
pj_status_t write_destinations(const xmpp_node_writer &w,
                               const ko_call_destination_list_t &list)
{
    unsigned n = ko_call_destination_list_count(&list);
    if (n == 0)
        return PJ_SUCCESS;
    xmpp_node_writer dest = w.add_child("destination");
    for (unsigned i = 0; i < n; ++i) {
        if (!list.jids[i])
            return PJ_EBUG;
        KO_CHECK(add_cloned_jid_attr(dest.add_child("to"), "jid", list.jids[i]));
    }
    return PJ_SUCCESS;
}

void write_audio(const xmpp_node_writer &w, pj_int32_t rate)
{
    xmpp_node_writer audio = w.add_child("audio");
    audio.add_attr("enc", "opus");
    audio.add_int_attr("rate", rate);
}

/* A relay latency "te": latency always, bandwidths when given. */
xmpp_node_writer write_latency_te(const xmpp_node_writer &w, pj_uint32_t latency,
                                  pj_uint32_t ul_bw, pj_uint32_t dl_bw)
{
    xmpp_node_writer te = w.add_child("te");
    te.add_int_attr("latency", (pj_int32_t)latency);
    // Zero stands for "not given", so a bandwidth of 0 cannot be expressed in the stanza.
    if (ul_bw)
        te.add_uint_attr("ul_bw", ul_bw);
    if (dl_bw)
        te.add_uint_attr("dl_bw", dl_bw);
    // Returned so that the caller can add the endpoint bytes, and for relay latency the priority,
    // to the same element.
    return te;
}

// The two orientation values are written in both modes; only_when_both governs the screen size
// alone. Offer and preaccept pass false, accept and video state pass true.
void write_video_geometry(const xmpp_node_writer &v, pj_uint32_t orientation,
                          pj_uint32_t device_orientation, pj_uint32_t width,
                          pj_uint32_t height, bool only_when_both)
{
    v.add_int_attr("orientation", (pj_int32_t)orientation);
    v.add_int_attr("device_orientation", (pj_int32_t)device_orientation);
    // With 640 by 0, true leaves out both size attributes, while false writes 640 and 0. The pair
    // is kept together, so one never appears without the other being attempted.
    if (!only_when_both || (width != 0 && height != 0)) {
        v.add_uint_attr("screen_width", width);
        v.add_uint_attr("screen_height", height);
    }
}

/* The kind's tag, "call-id" and, when the call has a creator, a copy of
 * its device JID as "call-creator". */
pj_status_t make_root_element(const xmpp_node_writer &root, const ko_call_common_header_t &hdr)
{
    // Stops before anything is added to a root that could not be made, and passes on the writer's
    // own status.
    if (!root.valid())
        return root.status();
    root.add_attr("call-id", field_text(hdr.call_id).c_str());
    if (hdr.call_creator_device_jid)
        KO_CHECK(add_cloned_jid_attr(root, "call-creator", hdr.call_creator_device_jid));
    return PJ_SUCCESS;
}

/* ---------------------------------------------------------- kinds */

/* A group member's device: its capability, its decoder text when it has
 * one (a "video" without "dec" is refused by every reader). */
void write_device_parts(const xmpp_node_writer &w, const ko_call_device_info_t &dev)
{
    write_capability(w, dev.capability);
    auto dec = field_text(dev.dec);
    if (!dec.empty())
        w.add_child("video").add_attr("dec", dec.c_str());
}

// Writes one of two layouts, chosen by user_format. The flat one has a "participant" per member,
// built from that member's first device; the nested one has a "user" per member with a "device"
// child for each device. With no participants the element is left out altogether.
pj_status_t write_group_info(const xmpp_node_writer &root, const ko_call_group_info_t &g)
{
    unsigned n = ko_call_group_info_participant_count(&g);
    if (n == 0)
        return PJ_SUCCESS;
    xmpp_node_writer gi = root.add_child("group_info");
    for (unsigned i = 0; i < n; ++i) {
        const ko_call_participant_info_t &p = g.participants[i];
        unsigned devices = ko_call_participant_device_count(&p);
        // The user JID is required in both layouts, so this comes before the split.
        if (!p.user_jid)
            return PJ_EBUG;
        if (!g.user_format) {
            // The flat layout reads devices[0], so a member without devices is an error here. In
            // the nested layout the same member becomes a "user" holding just its JID.
            if (devices == 0)
                return PJ_EBUG;
            // Later devices of the member are not written in this layout.
            const ko_call_device_info_t &dev = p.devices[0];
            xmpp_node_writer part = gi.add_child("participant");
            write_device_parts(part, dev);
            KO_CHECK(add_cloned_jid_attr(part, "jid", p.user_jid));
            part.add_str_attr_if_nonempty("device", field_text(dev.device).c_str());
        } else {
            xmpp_node_writer user = gi.add_child("user");
            for (unsigned d = 0; d < devices; ++d) {
                const ko_call_device_info_t &dev = p.devices[d];
                if (!dev.device_jid)
                    return PJ_EBUG;
                xmpp_node_writer dw = user.add_child("device");
                write_device_parts(dw, dev);
                KO_CHECK(add_cloned_jid_attr(dw, "jid", dev.device_jid));
            }
            KO_CHECK(add_cloned_jid_attr(user, "jid", p.user_jid));
        }
    }
    return PJ_SUCCESS;
}

pj_status_t build_offer(const xmpp_node_writer &root, const ko_call_offer_t &m)
{
    /* Slot sizes bound the key; keys go per destination only to at most
     * five devices of a one-to-one call. */
    if (m.key_len > KO_CALL_MSG_KEY_SIZE)
        return PJ_EBUG;
    // Destination i takes its key from keys[i] below, so the number of destinations must stay
    // within the limit. An offer without a key skips this test and may carry a group or a longer
    // list.
    if (m.key_len != 0 &&
        (m.group_info.participant_count > 0 || m.destinations.count > KO_CALL_MSG_MAX_DESTINATIONS))
        return PJ_EBUG;

    static const struct { pj_uint32_t bit; pj_int32_t rate; } kRates[] = {
        {KO_CALL_AUDIO_RATE_8K, 8000},
        {KO_CALL_AUDIO_RATE_16K, 16000},
        {KO_CALL_AUDIO_RATE_24K, 24000},
        {KO_CALL_AUDIO_RATE_48K, 48000},
    };
    // Each set bit gives its own "audio" element, lowest rate first: 16K and 48K together give two
    // elements, 16000 then 48000. This differs from accept and preaccept, which announce one rate.
    // With none of the four bits set, no "audio" is written.
    for (const auto &r : kRates)
        if (m.audio_rates & r.bit)
            write_audio(root, r.rate);

    unsigned videos = ko_call_offer_video_count(&m);
    for (unsigned i = 0; i < videos; ++i) {
        const ko_call_video_info_t &v = m.videos[i];
        // Slots that are not marked present are skipped, but i still counts them.
        if (v.present != 1)
            continue;
        xmpp_node_writer vw = root.add_child("video");
        // The decoder text goes with slot 0, not with the first video written: if slot 0 is
        // absent, no "video" of this offer carries "dec".
        if (i == 0)
            vw.add_str_attr_if_nonempty("dec", field_text(v.dec).c_str());
        vw.add_attr("enc", video_codec_text(v.codec));
        write_video_geometry(vw, v.orientation, v.device_orientation, v.screen_width,
                             v.screen_height, false);
    }
    write_candidates(root, m.candidates);
    write_net(root, m.net_medium);
    write_capability(root, m.capability);

    // One length serves all keys of the offer. At zero, write_enc returns before touching the key
    // bytes.
    pj_size_t key_len = (pj_size_t)m.key_len;
    unsigned dests = ko_call_destination_list_count(&m.destinations);
    // Without destinations the key sits directly under the root with its count. With two
    // destinations, keys[0] goes into the first "to" and keys[1] into the second, both without a
    // count.
    if (dests == 0) {
        write_enc(root, m.keys[0], key_len, true, (pj_int32_t)m.key_count[0]);
    } else {
        xmpp_node_writer dw = root.add_child("destination");
        for (unsigned i = 0; i < dests; ++i) {
            if (!m.destinations.jids[i])
                return PJ_EBUG;
            xmpp_node_writer to = dw.add_child("to");
            KO_CHECK(add_cloned_jid_attr(to, "jid", m.destinations.jids[i]));
            write_enc(to, m.keys[i], key_len, false, 0);
        }
    }
    // Key options are written only along with a key; accept and preaccept write them
    // unconditionally.
    if (key_len != 0)
        write_encopt(root, m.keygen);

    KO_CHECK(write_group_info(root, m.group_info));

    root.add_str_attr_if_nonempty("device", field_text(m.device).c_str());
    if (m.resume)
        root.add_attr("resume", "1");

    // The record holds the group JID as text, so it is parsed into the stanza's pool instead of
    // cloned. Empty text means no "meta" element.
    auto group_jid = field_text(m.group_jid);
    if (!group_jid.empty()) {
        ko_call_jid *gj = nullptr;
        pj_status_t st = ko_call_jid_parse(root.pool(), &gj, group_jid.c_str());
        // Text that does not parse fails the whole offer, unlike an attribute that the tree
        // refuses.
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "Failed to get ko_call_jid from string/%s/error/%d",
                       group_jid.c_str(), st));
            return st;
        }
        root.add_child("meta").add_jid_attr("group_jid", gj);
    }
    return PJ_SUCCESS;
}

/* The video child of a preaccept or accept: the decoder text when there is
 * one, else the codec text. */
xmpp_node_writer write_answer_video(const xmpp_node_writer &root, const ko_call_video_info_t &v)
{
    xmpp_node_writer vw = root.add_child("video");
    // Exactly one of "dec" and "enc" is attempted, so decoder text hides the codec. An offer's
    // first video can carry both.
    auto dec = field_text(v.dec);
    if (!dec.empty())
        vw.add_attr("dec", dec.c_str());
    else
        vw.add_attr("enc", video_codec_text(v.codec));
    return vw;
}

pj_status_t build_accept(const xmpp_node_writer &root, const ko_call_accept_t &m)
{
    // The answer names a single rate, the highest one in the set; an empty set still gives 8000.
    write_audio(root, audio_rate_from_flags(m.audio_rates));
    if (m.video.present == 1) {
        xmpp_node_writer vw = write_answer_video(root, m.video);
        write_video_geometry(vw, m.video.orientation, m.video.device_orientation,
                             m.video.screen_width, m.video.screen_height, true);
    }
    write_candidates(root, m.candidates);
    write_net(root, m.net_medium);
    write_encopt(root, m.keygen);
    write_capability(root, m.capability);
    root.add_str_attr_if_nonempty("peer-device", field_text(m.peer_device).c_str());
    root.add_str_attr_if_nonempty("device", field_text(m.device).c_str());
    // The bandwidths decide whether this child exists. A latency of 80 with both bandwidths at 0
    // writes nothing, while one nonzero bandwidth is enough to write the latency and the endpoint.
    if (m.relay_dl_bw != 0 || m.relay_ul_bw != 0) {
        xmpp_node_writer te =
            write_latency_te(root.add_child("relaylatency"), m.relay_latency, m.relay_ul_bw,
                             m.relay_dl_bw);
        write_endpoint_content(te, m.relay_latency_addr);
    }
    return PJ_SUCCESS;
}

pj_status_t build_reject(const xmpp_node_writer &root, const ko_call_reject_t &m)
{
    root.add_uint_attr("count", m.count);
    auto reason = field_text(m.reason);
    root.add_str_attr_if_nonempty("reason", reason.c_str());
    // Only the exact reason "enc" brings the registration along. It is sent as the whole fixed
    // array, with no length or content test.
    if (std::strcmp(reason.c_str(), "enc") == 0)
        root.add_child("registration").set_data_copy(m.registration, sizeof(m.registration));
    return PJ_SUCCESS;
}

pj_status_t build_terminate(const xmpp_node_writer &root, const ko_call_terminate_t &m)
{
    root.add_str_attr_if_nonempty("reason", field_text(m.reason).c_str());
    // The three durations are written only when above zero, so a call that ended at 0 has no
    // duration attributes.
    root.add_int_attr_if_positive("duration", m.duration);
    root.add_int_attr_if_positive("audio_duration", m.audio_duration);
    root.add_int_attr_if_positive("video_duration", m.video_duration);
    return write_destinations(root, m.destinations);
}

pj_status_t build_transport(const xmpp_node_writer &root, const ko_call_transport_t &m)
{
    write_candidates(root, m.candidates);
    write_net(root, m.net_medium);
    return PJ_SUCCESS;
}

pj_status_t build_relay_latency(const xmpp_node_writer &root, const ko_call_relay_latency_t &m)
{
    unsigned n = ko_call_relay_latency_count(&m);
    for (unsigned i = 0; i < n; ++i) {
        const ko_call_relay_latency_entry_t &e = m.latencies[i];
        xmpp_node_writer te = write_latency_te(root, e.latency, e.ul_bw, e.dl_bw);
        // Only the low byte counts, and it is masked before the comparison, so 0x103 is treated as
        // priority 3. The marker for "no priority" is likewise matched on that byte alone.
        pj_uint8_t priority = (pj_uint8_t)(e.priority & 0xFF);
        if (priority != KO_CALL_MSG_NO_PRIORITY)
            te.add_u8_attr("priority", priority);
        write_endpoint_content(te, e.addr);
    }
    KO_CHECK(write_destinations(root, m.destinations));
    // Absence is marked by a reserved value rather than by zero, so a transaction id of 0 needs to
    // be tested against that marker and not as a flag.
    if (m.transaction_id != KO_CALL_MSG_NONE_U32)
        root.add_int_attr("transaction-id", (pj_int32_t)m.transaction_id);
    return PJ_SUCCESS;
}

pj_status_t build_relay_election(const xmpp_node_writer &root,
                                 const ko_call_relay_election_t &m)
{
    xmpp_node_writer te = root.add_child("te");
    te.add_int_attr("latency", (pj_int32_t)m.latency);
    write_endpoint_content(te, m.addr);
    return PJ_SUCCESS;
}

pj_status_t build_interruption(const xmpp_node_writer &root, const ko_call_interruption_t &m)
{
    root.add_attr("state", begin_end(m.state));
    root.add_int_attr_if_nonzero("type", (pj_int32_t)m.type);
    return PJ_SUCCESS;
}

pj_status_t build_mute(const xmpp_node_writer &root, const ko_call_mute_t &m)
{
    root.add_attr("state", begin_end(m.state));
    return PJ_SUCCESS;
}

pj_status_t build_preaccept(const xmpp_node_writer &root, const ko_call_preaccept_t &m)
{
    write_audio(root, audio_rate_from_flags(m.audio_rates));
    if (m.video.present == 1) {
        xmpp_node_writer vw = write_answer_video(root, m.video);
        // Passes false where accept passes true, so the screen size is written here even when it
        // is zero.
        write_video_geometry(vw, m.video.orientation, m.video.device_orientation,
                             m.video.screen_width, m.video.screen_height, false);
    }
    write_encopt(root, m.keygen);
    write_capability(root, m.capability);
    return PJ_SUCCESS;
}

pj_status_t build_video_state(const xmpp_node_writer &root, const ko_call_video_state_t &m)
{
    root.add_int_attr("state", (pj_int32_t)m.state);
    // The root is itself the "video" element for this kind, so the geometry goes straight onto it
    // and no child is made.
    write_video_geometry(root, m.orientation, m.device_orientation, m.screen_width,
                         m.screen_height, true);
    root.add_str_attr_if_nonempty("dec", field_text(m.dec).c_str());
    root.add_int_attr_if_nonzero("enc_supported", (pj_int32_t)m.enc_supported);
    // A codec without a text yields "", and the attribute is then dropped.
    root.add_str_attr_if_nonempty("enc", video_codec_text(m.codec));
    if (m.voip_settings_type != 0)
        root.add_attr("voip_settings", media_type_name((int)m.voip_settings_type));
    root.add_str_attr_if_nonempty("device", field_text(m.device).c_str());
    root.add_str_attr_if_nonempty("peer-device", field_text(m.peer_device).c_str());
    return PJ_SUCCESS;
}

pj_status_t build_notify(const xmpp_node_writer &root, const ko_call_notify_t &m)
{
    root.add_int_attr("batterystate", (pj_int32_t)m.battery_state);
    return PJ_SUCCESS;
}

pj_status_t build_rekey(const xmpp_node_writer &root, const ko_call_rekey_t &m)
{
    root.add_int_attr("transaction-id", (pj_int32_t)m.transaction_id);
    // The element and its count are written even when there is no key, which is why write_enc,
    // which writes nothing in that case, is not used here.
    xmpp_node_writer enc = root.add_child("enc");
    enc.add_u8_attr("count", m.key_count);
    unsigned len = ko_call_rekey_key_length(&m);
    if (len)
        enc.set_data_copy(m.key, len);
    write_encopt(root, m.keygen);
    return PJ_SUCCESS;
}

pj_status_t build_peer_state(const xmpp_node_writer &root, const ko_call_peer_state_t &m)
{
    // Checked ahead of any write, since a peer state without its participant has no meaning to
    // send.
    if (!m.participant_jid)
        return PJ_EBUG;
    // Written as 64 bits because a signed 32-bit count of milliseconds runs out after about 25
    // days.
    root.add_int64_attr("t", m.timestamp_ms);
    xmpp_node_writer part = root.add_child("participant");
    part.add_attr("state", participant_state_name((int)m.participant_state));
    return add_cloned_jid_attr(part, "jid", m.participant_jid);
}

pj_status_t build_flow_control(const xmpp_node_writer &root, const ko_call_flow_control_t &m)
{
    root.add_int_attr("transaction-id", (pj_int32_t)m.transaction_id);
    // Zero means that no limit is given for that value, so a stanza may carry the transaction id
    // alone.
    root.add_int_attr_if_nonzero("bitrate", (pj_int32_t)m.bitrate);
    root.add_int_attr_if_nonzero("width", (pj_int32_t)m.width);
    root.add_int_attr_if_nonzero("fps", (pj_int32_t)m.fps);
    return PJ_SUCCESS;
}

pj_status_t build_lobby(const xmpp_node_writer &root, const ko_call_lobby_t &m)
{
    root.add_attr("in-lobby", m.in_lobby ? "1" : "0");
    return PJ_SUCCESS;
}

/* One row per kind with an outgoing form. */
typedef pj_status_t (*build_fn)(const xmpp_node_writer &, const ko_call_msg &);

// Wraps a typed builder in the common build_fn signature, so that one table can hold them all. The
// cast is unchecked: it relies on T being the record type of the row's kind, and on
// convert_msg_to_xmpp having matched the length to that kind first.
template <typename T, pj_status_t (*F)(const xmpp_node_writer &, const T &)>
pj_status_t as(const xmpp_node_writer &root, const ko_call_msg &msg)
{
    return F(root, reinterpret_cast<const T &>(msg));
}

struct out_form
{
    int kind;
    const char *root;
    build_fn build;
};

// A new outgoing kind needs a builder and a row here. Row order does not matter as long as each
// kind appears once, because find_form returns the first match.
const out_form kForms[] = {
    {kMessageTypeOffer, "offer", &as<ko_call_offer_t, build_offer>},
    {kMessageTypeAccept, "accept", &as<ko_call_accept_t, build_accept>},
    {kMessageTypeReject, "reject", &as<ko_call_reject_t, build_reject>},
    {kMessageTypeTerminate, "terminate", &as<ko_call_terminate_t, build_terminate>},
    {kMessageTypeTransport, "transport", &as<ko_call_transport_t, build_transport>},
    {kMessageTypeRelayLatency, "relaylatency",
     &as<ko_call_relay_latency_t, build_relay_latency>},
    {kMessageTypeRelayElection, "relayelection",
     &as<ko_call_relay_election_t, build_relay_election>},
    {kMessageTypeInterruption, "interruption",
     &as<ko_call_interruption_t, build_interruption>},
    {kMessageTypeMute, "mute", &as<ko_call_mute_t, build_mute>},
    {kMessageTypePreaccept, "preaccept", &as<ko_call_preaccept_t, build_preaccept>},
    {kMessageTypeVideoState, "video", &as<ko_call_video_state_t, build_video_state>},
    {kMessageTypeNotify, "notify", &as<ko_call_notify_t, build_notify>},
    {kMessageTypeReKey, "enc_rekey", &as<ko_call_rekey_t, build_rekey>},
    {kMessageTypePeerState, "peer_state", &as<ko_call_peer_state_t, build_peer_state>},
    {kMessageTypeFlowControl, "flowcontrol", &as<ko_call_flow_control_t, build_flow_control>},
    {kMessageTypeLobby, "lobby", &as<ko_call_lobby_t, build_lobby>},
};

const out_form *find_form(int kind)
{
    for (const auto &f : kForms)
        if (f.kind == kind)
            return &f;
    return nullptr;
}

} // namespace

PJ_DEF(pj_int32_t) audio_rate_from_flags(pj_uint32_t rates)
{
    // Tested from the highest rate down, so 16K with 24K gives 24000. The 8K bit needs no test: it
    // shares the fallback with an empty set and with unknown bits.
    if (rates & KO_CALL_AUDIO_RATE_48K)
        return 48000;
    if (rates & KO_CALL_AUDIO_RATE_24K)
        return 24000;
    if (rates & KO_CALL_AUDIO_RATE_16K)
        return 16000;
    return 8000;
}

PJ_DEF(const char *) video_codec_text(pj_uint32_t codec)
{
    switch (codec) {
    case KO_CALL_VIDEO_CODEC_H264: return "h.264";
    case KO_CALL_VIDEO_CODEC_VP8: return "vp8";
    case KO_CALL_VIDEO_CODEC_VP8_H264: return "vp8/h.264";
    // An empty text rather than NULL, so callers can pass the result on without a test.
    default: return "";
    }
}

PJ_DEF(pj_status_t) convert_msg_to_xmpp(pj_pool_t *pool, const ko_call_msg *msg, pj_size_t len,
                                        xmpp_element **out)
{
    // The length must cover the header before hdr.kind may be read. On each error return *out
    // keeps its old value.
    if (!pool || !msg || !out || len < sizeof(ko_call_common_header_t))
        return PJ_EBUG;
    const out_form *form = find_form(msg->hdr.kind);
    if (!form)
        return PJ_ENOTSUP;
    // The exact length of the kind is demanded before a builder views the record as its full type;
    // a shorter one would be read past its end.
    if (len != ko_call_msg_get_size(msg->hdr.kind))
        return PJ_EBUG;
    /* Header texts are handed on as C texts: one without its terminator
     * would be read past its field. */
    if (!ko_call_common_header_is_valid(&msg->hdr))
        return PJ_EBUG;

    xmpp_node_writer root(pool, form->root);
    KO_CHECK(make_root_element(root, msg->hdr));
    KO_CHECK(form->build(root, *msg));
    /* Builders leave out what the tree refuses, but a write that ran out
     * of memory would make a stanza with parts missing. */
    pj_status_t st = root.status();
    // The builders do not look at the outcome of single writes, so a failure among them first
    // shows here, in the status of the root writer.
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "convert_msg_to_xmpp: no memory for the whole %s stanza",
                   form->root));
        return st;
    }
    *out = root.element();
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) voip_signaling_outgoing_xml(const ko_call_msg *msg, pj_size_t len)
{
    int handover = 0;
    void *user_data = nullptr;
    // Also fills in handover and user_data, which decide below who owns the pool and what the
    // callback receives.
    send_signaling_xmpp_cb_t *cb = ko_call_get_signaling_xmpp_callback(&handover, &user_data);
    if (!msg || len < sizeof(ko_call_common_header_t) || !cb)
        return PJ_EBUG;

    const char *kind_name = message_kind_name(msg->hdr.kind);
    // Releases the pool on every return below unless detach() has been called, so the error paths
    // need no cleanup.
    scoped_pool pool(ko_call_get_pool_factory(), "voip_signaling_outgoing_xml", 512, 512);
    if (!pool.get()) {
        PJ_LOG(1, (kSender, "send_signaling_message: failed to create mempool for type %s",
                   kind_name));
        return PJ_ENOMEM;
    }

    xmpp_element *root = nullptr;
    pj_status_t st = convert_msg_to_xmpp(pool.get(), msg, len, &root);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "send_signaling_message: failed to create xml %s with error code %d",
                   kind_name, st));
        return st;
    }

    /* The header is valid here, so both texts end inside their fields. */
    ko_call_jid *target = nullptr;
    // Parsed into the stanza's pool, so the target text lasts as long as the stanza does.
    st = ko_call_jid_parse(pool.get(), &target, msg->hdr.peer_jid);
    if (st == PJ_SUCCESS) {
        /* The texts handed over live in the stanza's pool, so a callback that
         * keeps the pool keeps them too. */
        const pj_str_t *target_text = &target->text;
        pj_str_t call_id = {nullptr, 0};
        pj_strdup2_with_null(pool.get(), &call_id, msg->hdr.call_id);
        // A failed duplication shows as an unset pointer. The pool has not been detached yet, so
        // returning here still releases it.
        if (!call_id.ptr) {
            PJ_LOG(1, (kSender, "send_signaling_message: no memory for the call id of %s",
                       kind_name));
            return PJ_ENOMEM;
        }
        // Detached after the last allocation and before the call. From then on the callback owns
        // the pool, even if it reports failure. Without handover it receives a null pool, and the
        // stanza and both texts are gone once this function returns, so it must copy whatever it
        // wants to keep.
        pj_pool_t *handed = handover ? pool.detach() : nullptr;
        st = cb(handed, call_id.ptr, target_text->ptr, root, user_data);
    }
    // A target that did not parse and a callback that failed both arrive here. The caller sees
    // PJ_EUNKNOWN for either; the original status is only in the log.
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "send_signaling_message: failed to send xml %s with error code %d",
                   kind_name, st));
        return PJ_EUNKNOWN;
    }
    return PJ_SUCCESS;
}
