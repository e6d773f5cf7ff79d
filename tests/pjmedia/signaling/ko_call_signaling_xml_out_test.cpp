/*
 * Fills call signaling records by hand, converts them to XMPP stanza trees with
 * convert_msg_to_xmpp, and compares the printed trees with expected text. The tables of record
 * makers drive parameterised tests. The golden records are reused in round trips through the
 * incoming converters and in runs where the pool refuses one allocation after another. Records
 * keep their JIDs in a call pool while the tree is built in a stanza pool, so tests can destroy
 * the first and check that the second stands alone. The last part sends records through
 * voip_signaling_outgoing_xml and a recording callback, where the main question is who owns and
 * releases the pool.
 */
#include "ko_test.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_signaling_xml_in.h>
#include "ko_call_signaling_test_util.h"
#include "ko_call_stanza_print.h"
#include "ko_call_signaling_xml_out.h"
#include "ko_fail_pool.h"
#include <pjmedia/signaling/ko_call_xml_utils.h>
#include <pjmedia/signaling/ko_voip_capabilities.h>

#include <pj/errno.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ko_test::EngineTest;

/* --------------------------------------------------------- record makers */

/* A record of type T with its kind set, owned as shared_ptr<void>. */
struct Rec
{
    // Type-erased owner: the control block still remembers the real record type, so the right
    // deleter runs although the pointer is void. Copies of a Rec share one record, so a change
    // made through one copy shows in the others.
    std::shared_ptr<void> mem;
    // The length reported to the converter, not a measure of the memory behind mem. The refusal
    // cases change it on purpose while the allocation stays the full size of the record type.
    pj_size_t len = 0;
    // Views the memory as the generic message. This works because the record types begin with the
    // common header, whose kind tells the converter which layout follows.
    const ko_call_msg *msg() const { return static_cast<const ko_call_msg *>(mem.get()); }
};

// Allocates a value-initialised T, so fields a test does not set start as zero before
// ko_call_msg_init stamps the kind. The returned pointer is borrowed from r and is valid as long
// as some copy of r lives. The caller must pass the kind that belongs to T, as nothing here ties
// the two together.
template <typename T> T *new_rec(Rec &r, int kind)
{
    // The typed pointer is kept until after r.mem is assigned, because the erased one cannot hand
    // back a T without a cast.
    auto p = std::make_shared<T>();
    EXPECT_EQ(ko_call_msg_init(p.get(), sizeof(T), kind), PJ_SUCCESS);
    r.mem = p;
    r.len = sizeof(T);
    return p.get();
}

/* Makes the JIDs of the records in a pool of the test, standing for the
 * call's pool. */
class Jids
{
public:
    // Borrows the pool, so a Jids object can be a temporary: the JIDs it made live as long as the
    // pool and not as long as the maker.
    explicit Jids(pj_pool_t *pool) : pool_(pool) {}
    ko_call_jid *operator()(const char *text) const
    {
        ko_call_jid *j = nullptr;
        // A parse failure is reported with the text but does not stop the maker. The record then
        // carries whatever is in j, which is null unless the parser wrote to it.
        EXPECT_EQ(ko_call_jid_parse(pool_, &j, text), PJ_SUCCESS) << text;
        return j;
    }

private:
    pj_pool_t *pool_;
};

// Gives a record the call id and peer that the expected texts rely on. A null creator is allowed
// and leaves the call-creator attribute out of the stanza, as the offer with keys per destination
// shows.
void set_hdr(ko_call_common_header_t &h, ko_call_jid *creator)
{
    // Must stay equal to the call-id inside CREATOR and to the literals in the expected stanzas,
    // or nearly all golden comparisons fail at once.
    std::strcpy(h.call_id, "c0ffee01");
    std::strcpy(h.peer_jid, "222@user.ko.example");
    h.call_creator_device_jid = creator;
}

ko_call_endpoint_addr_t ipv4(pj_uint8_t a, pj_uint8_t b, pj_uint8_t c, pj_uint8_t d,
                             pj_uint16_t port)
{
    ko_call_endpoint_addr_t e{};
    e.ipv4[0] = a, e.ipv4[1] = b, e.ipv4[2] = c, e.ipv4[3] = d;
    e.port = pj_htons(port);
    return e;
}

/* 2001:db8::1 */
ko_call_endpoint_addr_t ipv6_doc(pj_uint16_t port)
{
    // The IPv4 bytes stay zero here, and the stanza then carries the 16 address bytes and the two
    // port bytes. With port 1 the data ends in 00 01, after the 01 of the address.
    ko_call_endpoint_addr_t e{};
    e.ipv6[0] = 0x20, e.ipv6[1] = 0x01, e.ipv6[2] = 0x0d, e.ipv6[3] = 0xb8, e.ipv6[15] = 1;
    e.port = pj_htons(port);
    return e;
}

// Copies the bytes into the fixed mask of the blob without a bound check, so the caller must pass
// no more bytes than mask holds. The length is set with the version because the builder wants both
// to be positive before it writes a capability element.
void set_blob(ko_call_capability_blob_t &b, pj_int32_t ver, std::vector<pj_uint8_t> bytes)
{
    b.version = ver;
    b.length = (pj_uint32_t)bytes.size();
    // The vector is a by-value parameter, so an initialiser list at the call site is enough. The
    // bytes are copied before it goes away.
    std::memcpy(b.mask, bytes.data(), bytes.size());
}

// Appends at the current count and raises it, so calls made in sequence fix the order of the te
// elements. It relies on a count that starts at zero and on a free slot being left in the array.
void add_cand(ko_call_candidate_list_t &l, ko_call_endpoint_addr_t a, pj_uint8_t prio,
              pj_uint32_t pp)
{
    ko_call_candidate_t &c = l.candidates[l.count++];
    c.addr = a;
    c.priority = prio;
    c.port_predicting = pp;
}

/* ---------------------------------------------------------- the fixture */

class KoSignalingXmlOutTest : public EngineTest
{
protected:
    void SetUp() override
    {
        // The base set-up goes first because the pools below come from the inherited pool(). The
        // JID servers are reset before a test parses its first JID.
        EngineTest::SetUp();
        ko_call_jid_reset_servers();
        // Two pools keep the lifetimes apart: JIDs of the records go to the first, stanza elements
        // to the second. Tests about lifetimes would prove nothing if both shared a pool.
        call_pool_ = pool("call");
        stanza_pool_ = pool("stanza");
    }

    /* The stanza text of a record, or "" with the status in *st. */
    std::string build(const Rec &r, pj_status_t *st = nullptr)
    {
        xmpp_element *root = nullptr;
        // Passes r.len and not the size of the type, so a record with an altered length reaches
        // the converter as it stands.
        pj_status_t s = convert_msg_to_xmpp(stanza_pool_, r.msg(), r.len, &root);
        if (st)
            *st = s;
        // The tree is read only after success, since a refused conversion leaves root as it was.
        // An empty result alone does not say why it failed, so a caller that cares should pass st.
        return s == PJ_SUCCESS ? print_tree(root) : "";
    }

    // A fresh maker on each call is cheap, as it carries nothing but the pool pointer.
    Jids jid() { return Jids(call_pool_); }

    pj_pool_t *call_pool_ = nullptr;
    pj_pool_t *stanza_pool_ = nullptr;
};

/* ---------------------------------------------------- golden stanzas */

struct GoldenCase
{
    // Serves as the gtest suffix and as the lookup key of golden_record. It must therefore be
    // unique and made of letters, digits and underscores, and renaming it means renaming it in the
    // round-trip table too.
    const char *name;
    // Run inside the test body and not when the table is built, because the JIDs need the pool
    // that the fixture creates in SetUp.
    std::function<Rec(const Jids &)> make;
    // The complete printed tree, with element order, attribute order and two-space indentation.
    // Moving an attribute in the builder fails the case even if the stanza means the same.
    const char *golden;
};

// The attributes shared by stanzas whose record has a creator. In the printed form a JID value
// stands in braces, a text value in quotes and element data as hex in square brackets, so a JID
// written as plain text would not match.
#define CREATOR "call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example}"

// Each entry pairs a maker with the stanza it must give. The cases are chosen for the presence
// rules: which zero, empty or negative fields disappear and which are written all the same. Those
// rules differ between kinds, so a change in a shared helper can be right for one entry and wrong
// for the next.
const GoldenCase kGolden[] = {
    {"offer_one_to_one",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_offer_t>(r, kMessageTypeOffer);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         // An offer lists its rates one by one, lowest first, so two flags give two audio
         // elements, 16000 and then 48000. An accept made from several flags gives a single
         // element.
         m->audio_rates = KO_CALL_AUDIO_RATE_16K | KO_CALL_AUDIO_RATE_48K;
         m->video_count = 3;
         // With both codecs in the set, enc reads vp8/h.264. An offer writes dec next to enc for
         // this entry, while an accept with a decoder text drops enc.
         m->videos[0] = {1, KO_CALL_VIDEO_CODEC_VP8_H264, 0, 1, 2, 640, 480, "vp8,h264"};
         m->videos[1] = {0, KO_CALL_VIDEO_CODEC_VP8, 0, 0, 0, 0, 0, ""};   /* not present */
         // A codec of none still gives an enc attribute, with an empty value, and the zero sizes
         // are written too. The decoder text set here must not appear, as dec belongs to the first
         // video alone.
         m->videos[2] = {1, KO_CALL_VIDEO_CODEC_NONE, 0, 0, 0, 0, 0, "only-first-has-dec"};
         // The last argument is non-zero, so portpredicting is written. The IPv6 candidate after
         // it passes 0 and has no such attribute.
         add_cand(m->candidates, ipv4(192, 0, 2, 1, 3478), 5, 1);
         add_cand(m->candidates, ipv6_doc(1), 200, 0);
         m->net_medium = 2;
         set_blob(m->capability, 1, {0x01, 0x04, 0xF7, 0x03, 0xDE, 0x03});
         // The key length decides how much of the slot is sent: four bytes here give [DE AD BE
         // EF].
         m->key_len = 4;
         std::memcpy(m->keys[0], "\xDE\xAD\xBE\xEF", 4);
         m->key_count[0] = 1;
         m->key_count[1] = 9;   /* only the first count is written */
         m->keygen = 2;
         std::strcpy(m->device, "dev-a");
         m->resume = 1;
         // Held as text in the record but turned into a JID by the builder, as the braces in the
         // meta element show. A text that does not parse makes the whole conversion fail, which
         // the refusal table checks.
         std::strcpy(m->group_jid, "123-456@group.ko.example");
         return r;
     },
     "<offer " CREATOR " device=\"dev-a\" resume=\"1\">\n"
     "  <audio enc=\"opus\" rate=\"16000\"/>\n"
     "  <audio enc=\"opus\" rate=\"48000\"/>\n"
     "  <video dec=\"vp8,h264\" enc=\"vp8/h.264\" orientation=\"1\" device_orientation=\"2\" "
     "screen_width=\"640\" screen_height=\"480\"/>\n"
     "  <video enc=\"\" orientation=\"0\" device_orientation=\"0\" screen_width=\"0\" "
     "screen_height=\"0\"/>\n"
     "  <te priority=\"5\" portpredicting=\"1\">[C0 00 02 01 0D 96]</te>\n"
     "  <te priority=\"200\">[20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 00 01]</te>\n"
     "  <net medium=\"2\"/>\n"
     "  <capability ver=\"1\">[01 04 F7 03 DE 03]</capability>\n"
     "  <enc count=\"1\">[DE AD BE EF]</enc>\n"
     "  <encopt keygen=\"2\"/>\n"
     "  <meta group_jid={123-456@group.ko.example}/>\n"
     "</offer>\n"},

    {"offer_keys_per_destination_device",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_offer_t>(r, kMessageTypeOffer);
         // No creator, so the offer element carries the call id and no call-creator.
         set_hdr(m->hdr, nullptr);
         m->audio_rates = KO_CALL_AUDIO_RATE_8K;
         m->net_medium = 1;
         // A version of -1 marks an absent capability set, and the element is left out.
         m->capability.version = -1;
         // With destinations, key slot i goes to destination i: keys[0] ends up under the first to
         // element and keys[1] under the second. The enc elements sit inside the to elements and
         // carry no count, although key_count[0] is set.
         m->destinations.count = 2;
         m->destinations.jids[0] = jid("333.0:0@user.ko.example");
         m->destinations.jids[1] = jid("333.2:5@user.ko.example");
         m->key_len = 2;
         std::memcpy(m->keys[0], "\x01\x02", 2);
         std::memcpy(m->keys[1], "\x03\x04", 2);
         m->key_count[0] = 1;
         m->keygen = 3;
         return r;
     },
     "<offer call-id=\"c0ffee01\">\n"
     "  <audio enc=\"opus\" rate=\"8000\"/>\n"
     "  <net medium=\"1\"/>\n"
     "  <destination>\n"
     "    <to jid={333@user.ko.example}>\n"
     "      <enc>[01 02]</enc>\n"
     "    </to>\n"
     "    <to jid={333.2:5@user.ko.example}>\n"
     "      <enc>[03 04]</enc>\n"
     "    </to>\n"
     "  </destination>\n"
     "  <encopt keygen=\"3\"/>\n"
     "</offer>\n"},

    {"offer_group_participants",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_offer_t>(r, kMessageTypeOffer);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         m->audio_rates = KO_CALL_AUDIO_RATE_48K;
         m->net_medium = 3;
         // No key is set here, because an offer may not combine one with group participants. The
         // stanza accordingly has no enc element.
         ko_call_group_info_t &g = m->group_info;
         g.participant_count = 2;
         g.participants[0].user_jid = jid("444@user.ko.example");
         g.participants[0].device_count = 1;
         set_blob(g.participants[0].devices[0].capability, 1, {0xF7});
         std::strcpy(g.participants[0].devices[0].dec, "vp8");
         // In this form the device text becomes an attribute of the participant, next to the
         // user's JID, and no device JID is needed.
         std::strcpy(g.participants[0].devices[0].device, "lap");
         g.participants[1].user_jid = jid("555@user.ko.example");
         g.participants[1].device_count = 1;
         // The second participant has a device without capability, decoder or device text, so its
         // element is printed closed and empty. One device is still counted, since a participant
         // without devices is refused.
         g.participants[1].devices[0].capability.version = -1;
         return r;
     },
     "<offer " CREATOR ">\n"
     "  <audio enc=\"opus\" rate=\"48000\"/>\n"
     "  <net medium=\"3\"/>\n"
     "  <group_info>\n"
     "    <participant jid={444@user.ko.example} device=\"lap\">\n"
     "      <capability ver=\"1\">[F7]</capability>\n"
     "      <video dec=\"vp8\"/>\n"
     "    </participant>\n"
     "    <participant jid={555@user.ko.example}/>\n"
     "  </group_info>\n"
     "</offer>\n"},

    {"offer_group_users_with_devices",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_offer_t>(r, kMessageTypeOffer);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         m->audio_rates = KO_CALL_AUDIO_RATE_24K;
         m->net_medium = 2;
         ko_call_group_info_t &g = m->group_info;
         g.participant_count = 1;
         // Switches the group description from participant elements to user elements with one
         // nested device element per device. In this form each device must have its own JID.
         g.user_format = 1;
         ko_call_participant_info_t &p = g.participants[0];
         p.user_jid = jid("666@user.ko.example");
         p.device_count = 2;
         p.devices[0].device_jid = jid("666.1:1@user.ko.example");
         set_blob(p.devices[0].capability, 2, {0x03, 0xDE});
         std::strcpy(p.devices[0].dec, "h264");
         // Agent 0 and device 0 again: the device is printed with the same short text as its user,
         // and with nothing inside it, as it has no capability or decoder.
         p.devices[1].device_jid = jid("666.0:0@user.ko.example");
         return r;
     },
     "<offer " CREATOR ">\n"
     "  <audio enc=\"opus\" rate=\"24000\"/>\n"
     "  <net medium=\"2\"/>\n"
     "  <group_info>\n"
     "    <user jid={666@user.ko.example}>\n"
     "      <device jid={666.1:1@user.ko.example}>\n"
     "        <capability ver=\"2\">[03 DE]</capability>\n"
     "        <video dec=\"h264\"/>\n"
     "      </device>\n"
     "      <device jid={666@user.ko.example}/>\n"
     "    </user>\n"
     "  </group_info>\n"
     "</offer>\n"},

    {"accept_with_relay_latency",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_accept_t>(r, kMessageTypeAccept);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         // An accept answers with one rate, the highest in the set, so 16K and 24K together are
         // written as 24000.
         m->audio_rates = KO_CALL_AUDIO_RATE_16K | KO_CALL_AUDIO_RATE_24K;
         // The width is set but the height is 0, and the accept then writes neither. With no
         // decoder text the codec goes out as enc.
         m->video = {1, KO_CALL_VIDEO_CODEC_VP8, 0, 1, 3, 1280, 0, ""};
         add_cand(m->candidates, ipv4(192, 0, 2, 1, 3478), 5, 1);
         m->net_medium = 2;
         m->keygen = 2;
         set_blob(m->capability, 1, {0xF7, 0x03});
         std::strcpy(m->peer_device, "pd");
         std::strcpy(m->device, "d1");
         // Port 3480 is 0x0D98, so the address data ends in 0D 98. Latency and uplink bandwidth
         // are set, and dl_bw is missing from the element because it was left at zero.
         m->relay_latency_addr = ipv4(198, 51, 100, 7, 3480);
         m->relay_latency = 30;
         m->relay_ul_bw = 100;
         return r;
     },
     "<accept " CREATOR " peer-device=\"pd\" device=\"d1\">\n"
     "  <audio enc=\"opus\" rate=\"24000\"/>\n"
     "  <video enc=\"vp8\" orientation=\"1\" device_orientation=\"3\"/>\n"
     "  <te priority=\"5\" portpredicting=\"1\">[C0 00 02 01 0D 96]</te>\n"
     "  <net medium=\"2\"/>\n"
     "  <encopt keygen=\"2\"/>\n"
     "  <capability ver=\"1\">[F7 03]</capability>\n"
     "  <relaylatency>\n"
     "    <te latency=\"30\" ul_bw=\"100\">[C6 33 64 07 0D 98]</te>\n"
     "  </relaylatency>\n"
     "</accept>\n"},

    {"accept_decoder_text_and_screen",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_accept_t>(r, kMessageTypeAccept);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         m->audio_rates = KO_CALL_AUDIO_RATE_8K;
         // A decoder text replaces the codec: the element has dec and no enc although a codec is
         // set. Both sizes are non-zero here, so both are written.
         m->video = {1, KO_CALL_VIDEO_CODEC_VP8, 0, 0, 0, 640, 480, "vp8"};
         m->net_medium = 3;
         m->keygen = 2;
         m->capability.version = -1;
         m->relay_latency = 30; /* no bandwidth: no relaylatency */
         return r;
     },
     "<accept " CREATOR ">\n"
     "  <audio enc=\"opus\" rate=\"8000\"/>\n"
     "  <video dec=\"vp8\" orientation=\"0\" device_orientation=\"0\" screen_width=\"640\" "
     "screen_height=\"480\"/>\n"
     "  <net medium=\"3\"/>\n"
     "  <encopt keygen=\"2\"/>\n"
     "</accept>\n"},

    {"reject_enc_with_registration",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_reject_t>(r, kMessageTypeReject);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         // The exact text enc is what brings the registration element into the stanza. The next
         // case uses a reason that merely starts with it.
         std::strcpy(m->reason, "enc");
         m->count = 3;
         std::memcpy(m->registration, "\x01\x02\x03\x04", 4);
         return r;
     },
     "<reject " CREATOR " count=\"3\" reason=\"enc\">\n"
     "  <registration>[01 02 03 04]</registration>\n"
     "</reject>\n"},

    {"reject_other_reason_has_no_registration",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_reject_t>(r, kMessageTypeReject);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         // Begins with enc but is another reason, so a prefix comparison in the builder would fail
         // this case. The zero count is written nevertheless.
         std::strcpy(m->reason, "encrypted");
         std::memcpy(m->registration, "\x01\x02\x03\x04", 4);
         return r;
     },
     "<reject " CREATOR " count=\"0\" reason=\"encrypted\"/>\n"},

    {"terminate_positive_durations_and_destination",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_terminate_t>(r, kMessageTypeTerminate);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         std::strcpy(m->reason, "timeout");
         // Durations are written when they are above zero: 0 and -3 vanish here and 12 stays.
         m->duration = 0;
         m->audio_duration = 12;
         m->video_duration = -3;
         m->self_video_state = 4;   /* never carried */
         m->destinations.count = 1;
         // The record has no key, so the to element is closed without an enc inside it.
         m->destinations.jids[0] = jid("222@user.ko.example");
         return r;
     },
     "<terminate " CREATOR " reason=\"timeout\" audio_duration=\"12\">\n"
     "  <destination>\n"
     "    <to jid={222@user.ko.example}/>\n"
     "  </destination>\n"
     "</terminate>\n"},

    {"terminate_all_durations_in_order",
     [](const Jids &) {
         Rec r;
         auto *m = new_rec<ko_call_terminate_t>(r, kMessageTypeTerminate);
         set_hdr(m->hdr, nullptr);
         // Three different values, so a swap between two durations in the builder would show up in
         // the text.
         m->duration = 60;
         m->audio_duration = 50;
         m->video_duration = 40;
         return r;
     },
     "<terminate call-id=\"c0ffee01\" duration=\"60\" audio_duration=\"50\" "
     "video_duration=\"40\"/>\n"},

    {"transport_ipv6_candidate",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_transport_t>(r, kMessageTypeTransport);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         // A candidate priority of 0 is still written, unlike a port_predicting of 0.
         add_cand(m->candidates, ipv6_doc(3478), 0, 0);
         m->net_medium = 3;
         return r;
     },
     "<transport " CREATOR ">\n"
     "  <te priority=\"0\">[20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 0D 96]</te>\n"
     "  <net medium=\"3\"/>\n"
     "</transport>\n"},

    {"relaylatency_priority_and_bandwidths",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_relay_latency_t>(r, kMessageTypeRelayLatency);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         // An ordinary id is written as transaction-id. The following case covers the reserved
         // value that leaves the attribute out.
         m->transaction_id = 7;
         m->latency_count = 2;
         // The values after the address are latency, priority, uplink and downlink bandwidth. The
         // reserved priority and the zero bandwidths leave no attribute behind.
         m->latencies[0] = {ipv4(192, 0, 2, 1, 3478), 25, KO_CALL_MSG_NO_PRIORITY, 0, 0};
         // The latency is printed as a signed number, so 0xFFFFFFFF becomes -1. Of the priority
         // the low byte is written: 0x105 gives 5.
         m->latencies[1] = {ipv6_doc(1), 0xFFFFFFFFu, 0x105, 500, 600};
         return r;
     },
     "<relaylatency " CREATOR " transaction-id=\"7\">\n"
     "  <te latency=\"25\">[C0 00 02 01 0D 96]</te>\n"
     "  <te latency=\"-1\" ul_bw=\"500\" dl_bw=\"600\" priority=\"5\">"
     "[20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 00 01]</te>\n"
     "</relaylatency>\n"},

    {"relaylatency_without_transaction_id",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_relay_latency_t>(r, kMessageTypeRelayLatency);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         m->transaction_id = KO_CALL_MSG_NONE_U32;
         m->latency_count = 1;
         // A priority of 0 is a real value here and is written, which is why leaving it out needs
         // the separate KO_CALL_MSG_NO_PRIORITY.
         m->latencies[0] = {ipv4(192, 0, 2, 1, 3478), 3, 0, 0, 0};
         m->destinations.count = 1;
         m->destinations.jids[0] = jid("777.3:4@user.ko.example");
         return r;
     },
     "<relaylatency " CREATOR ">\n"
     "  <te latency=\"3\" priority=\"0\">[C0 00 02 01 0D 96]</te>\n"
     "  <destination>\n"
     "    <to jid={777.3:4@user.ko.example}/>\n"
     "  </destination>\n"
     "</relaylatency>\n"},

    {"relayelection",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_relay_election_t>(r, kMessageTypeRelayElection);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         m->addr = ipv4(192, 0, 2, 1, 3478);
         // The latency is an attribute of the te element and not of the stanza itself.
         m->latency = 40;
         return r;
     },
     "<relayelection " CREATOR ">\n"
     "  <te latency=\"40\">[C0 00 02 01 0D 96]</te>\n"
     "</relayelection>\n"},

    {"interruption_begin_with_type",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_interruption_t>(r, kMessageTypeInterruption);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         m->state = 1;
         // A non-zero type is written after the state. The next case leaves both at zero and gets
         // the end state without a type.
         m->type = 2;
         return r;
     },
     "<interruption " CREATOR " state=\"begin\" type=\"2\"/>\n"},

    {"interruption_end_without_type",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_interruption_t>(r, kMessageTypeInterruption);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         return r;
     },
     "<interruption " CREATOR " state=\"end\"/>\n"},

    {"mute_begin",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_mute_t>(r, kMessageTypeMute);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         m->state = 7;   /* any non-zero state begins */
         return r;
     },
     "<mute " CREATOR " state=\"begin\"/>\n"},

    {"preaccept_geometry_always",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_preaccept_t>(r, kMessageTypePreaccept);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         m->audio_rates = KO_CALL_AUDIO_RATE_16K;
         // A preaccept writes the screen sizes even when they are zero, where an accept would
         // leave them out. Both geometries are pinned because the two kinds are otherwise much
         // alike.
         m->video = {1, KO_CALL_VIDEO_CODEC_H264, 0, 0, 0, 0, 0, ""};
         m->keygen = 2;
         set_blob(m->capability, 1, {0xF7});
         return r;
     },
     "<preaccept " CREATOR ">\n"
     "  <audio enc=\"opus\" rate=\"16000\"/>\n"
     "  <video enc=\"h.264\" orientation=\"0\" device_orientation=\"0\" screen_width=\"0\" "
     "screen_height=\"0\"/>\n"
     "  <encopt keygen=\"2\"/>\n"
     "  <capability ver=\"1\">[F7]</capability>\n"
     "</preaccept>\n"},

    {"videostate_full",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_video_state_t>(r, kMessageTypeVideoState);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         // Sets a value for each attribute this stanza can show in these cases, which fixes their
         // order. The minimal case below shows which of them stay when the fields are empty.
         m->state = 1;
         m->orientation = 3;
         m->device_orientation = 1;
         m->screen_width = 1280;
         m->screen_height = 720;
         std::strcpy(m->dec, "vp8");
         m->enc_supported = 1;
         m->codec = KO_CALL_VIDEO_CODEC_VP8;
         m->voip_settings_type = KO_CALL_VOIP_SETTINGS_VIDEO;
         std::strcpy(m->device, "d1");
         std::strcpy(m->peer_device, "pd");
         return r;
     },
     "<video " CREATOR " state=\"1\" orientation=\"3\" device_orientation=\"1\" "
     "screen_width=\"1280\" screen_height=\"720\" dec=\"vp8\" enc_supported=\"1\" enc=\"vp8\" "
     "voip_settings=\"video\" device=\"d1\" peer-device=\"pd\"/>\n"},

    {"videostate_minimal_unknown_settings_type",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_video_state_t>(r, kMessageTypeVideoState);
         // Dec, enc_supported and the two device texts are left at zero or empty and vanish, while
         // both orientations are written as 0.
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         m->state = 6;
         m->screen_width = 640; /* height 0: neither is written */
         m->codec = 9;          /* no text */
         // A non-zero type without a known name is still announced, as unknown. Zero is the value
         // that leaves the attribute out.
         m->voip_settings_type = 7;
         return r;
     },
     "<video " CREATOR " state=\"6\" orientation=\"0\" device_orientation=\"0\" "
     "voip_settings=\"unknown\"/>\n"},

    {"notify",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_notify_t>(r, kMessageTypeNotify);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         m->battery_state = 1;
         return r;
     },
     "<notify " CREATOR " batterystate=\"1\"/>\n"},

    {"rekey",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_rekey_t>(r, kMessageTypeReKey);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         m->transaction_id = 9;
         // Chosen above 127: a count read as a signed byte would be printed as -56 and not as 200.
         m->key_count = 200;
         m->key_len = 4;
         std::memcpy(m->key, "\x0A\x0B\x0C\x0D\xEE", 5);   /* the fifth byte is not key */
         m->keygen = 3;
         return r;
     },
     "<enc_rekey " CREATOR " transaction-id=\"9\">\n"
     "  <enc count=\"200\">[0A 0B 0C 0D]</enc>\n"
     "  <encopt keygen=\"3\"/>\n"
     "</enc_rekey>\n"},

    {"peer_state",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_peer_state_t>(r, kMessageTypePeerState);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         // Larger than 4294967295, the most that 32 bits can hold, so a conversion through a
         // narrower type would change the printed time.
         m->timestamp_ms = 1700000000123LL;
         m->participant_state = 1;
         m->participant_jid = jid("777.3:4@user.ko.example");
         return r;
     },
     "<peer_state " CREATOR " t=\"1700000000123\">\n"
     "  <participant state=\"connected\" jid={777.3:4@user.ko.example}/>\n"
     "</peer_state>\n"},

    {"flowcontrol_nonzero_fields",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_flow_control_t>(r, kMessageTypeFlowControl);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         m->transaction_id = 4;
         m->bitrate = 300000;
         // A zero width is skipped in the middle of the list, and fps still follows bitrate
         // directly. There is no height in the output either, as it was left at zero.
         m->width = 0;
         m->fps = 15;
         return r;
     },
     "<flowcontrol " CREATOR " transaction-id=\"4\" bitrate=\"300000\" fps=\"15\"/>\n"},

    {"lobby_out",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_lobby_t>(r, kMessageTypeLobby);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         // The attribute is written for zero too, so leaving the lobby is an explicit
         // in-lobby="0".
         m->in_lobby = 0;
         return r;
     },
     "<lobby " CREATOR " in-lobby=\"0\"/>\n"},

    {"lobby_in",
     [](const Jids &jid) {
         Rec r;
         auto *m = new_rec<ko_call_lobby_t>(r, kMessageTypeLobby);
         set_hdr(m->hdr, jid("111.1:2@user.ko.example"));
         // Any non-zero value is reduced to 1 on the way out; the 5 must not be seen in the
         // stanza.
         m->in_lobby = 5;
         return r;
     },
     "<lobby " CREATOR " in-lobby=\"1\"/>\n"},
};

/* Failures name the case, not its bytes. */
void PrintTo(const GoldenCase &c, std::ostream *os) { *os << c.name; }

// Adds the table entry to the common fixture. Two test bodies use it, the exact comparison and the
// run with failing pools, so an entry added to kGolden is covered by both.
class KoSignalingXmlOutGolden : public KoSignalingXmlOutTest,
                                public ::testing::WithParamInterface<GoldenCase>
{};

TEST_P(KoSignalingXmlOutGolden, BuildsTheExactStanza)
{
    Rec r = GetParam().make(jid());
    // Starts as a failure, so the success check passes only if the conversion result was really
    // stored.
    pj_status_t st = -1;
    std::string got = build(r, &st);
    // Checked before the text, because build gives an empty string on failure and a comparison
    // with it would hide the status.
    ASSERT_EQ(st, PJ_SUCCESS);
    EXPECT_EQ(got, GetParam().golden);
}

// The generator takes the suffix from the entry. Gtest rejects duplicate names and names with
// other characters than letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, KoSignalingXmlOutGolden, ::testing::ValuesIn(kGolden),
                         [](const auto &i) { return std::string(i.param.name); });

/* ------------------------------------------------------ byte forms */

TEST(KoSignalingXmlOutRates, SampleRateOfARateSetPrefersTheHighest)
{
    // The flags are 1, 2, 4 and 8 for 8000, 16000, 24000 and 48000 Hz, and the highest one set
    // wins: 6 is 2 plus 4 and gives 24000. An empty set and a set of unknown flags, such as 16,
    // both fall back to 8000.
    const struct { pj_uint32_t rates; pj_int32_t hz; } cases[] = {
        {0, 8000}, {1, 8000}, {2, 16000}, {3, 16000}, {4, 24000},
        {6, 24000}, {8, 48000}, {15, 48000}, {16, 8000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(audio_rate_from_flags(c.rates), c.hz) << c.rates;
}

TEST(KoSignalingXmlOutRates, CodecTexts)
{
    // Values 1 and 2 are single codecs and 3 is both of them, with vp8 named first. Zero and the
    // unknown value 4 give an empty string and not a null pointer.
    EXPECT_STREQ(video_codec_text(0), "");
    EXPECT_STREQ(video_codec_text(1), "h.264");
    EXPECT_STREQ(video_codec_text(2), "vp8");
    EXPECT_STREQ(video_codec_text(3), "vp8/h.264");
    EXPECT_STREQ(video_codec_text(4), "");
}

/* The offer carries the local set in its all-versions wire form, as the
 * capability serialiser writes it. */
TEST_F(KoSignalingXmlOutTest, OfferCarriesTheSerialisedCapabilitySet)
{
    // Four bytes go in and six come out in the stanza: the serialiser puts 01 04 in front of them.
    // The offer case in the golden table has the six bytes typed in by hand, while here they come
    // from the real serialiser.
    const pj_uint8_t mask[] = {0xF7, 0x03, 0xDE, 0x03};
    pjmedia_voip_capabilities *caps = nullptr;
    ASSERT_EQ(pjmedia_voip_capabilities_create(1, mask, sizeof(mask), &caps), PJ_SUCCESS);
    Rec r;
    auto *m = new_rec<ko_call_offer_t>(r, kMessageTypeOffer);
    set_hdr(m->hdr, nullptr);
    // Goes in as the room in the mask and comes back as the number of bytes written, which then
    // becomes the length of the blob.
    pj_size_t len = sizeof(m->capability.mask);
    ASSERT_EQ(ko_call_serialize_capabilities(caps, 1, m->capability.mask, &len, PJ_TRUE), 0);
    // Can go before the stanza is built, because the serialised bytes already sit in the record.
    pjmedia_voip_capabilities_destroy(caps);
    m->capability.version = 1;
    m->capability.length = (pj_uint32_t)len;

    xmpp_element *root = nullptr;
    ASSERT_EQ(convert_msg_to_xmpp(stanza_pool_, r.msg(), r.len, &root), PJ_SUCCESS);
    xmpp_element *cap = xmpp_element_find_child(root, "capability");
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(hex(xmpp_element_data(cap), xmpp_element_data_len(cap)), "[01 04 F7 03 DE 03]");
}

/* A failed serialisation leaves version -1 or length 0: no element. */
TEST_F(KoSignalingXmlOutTest, CapabilityIsOmittedUnlessVersionAndLengthArePositive)
{
    // Only the last row has both values above zero. A length of 3 with version -1 or 0 shows that
    // the length alone is not enough, and version 1 with length 0 shows the same for the version.
    const struct { pj_int32_t ver; pj_uint32_t len; bool written; } cases[] = {
        {-1, 0, false}, {-1, 3, false}, {0, 3, false}, {1, 0, false}, {1, 3, true},
    };
    // Makes a new record for each row, so no field is carried over. The trees share the stanza
    // pool, which the fixture made once for the test.
    for (const auto &c : cases) {
        Rec r;
        auto *m = new_rec<ko_call_preaccept_t>(r, kMessageTypePreaccept);
        set_hdr(m->hdr, nullptr);
        m->capability.version = c.ver;
        m->capability.length = c.len;
        xmpp_element *root = nullptr;
        ASSERT_EQ(convert_msg_to_xmpp(stanza_pool_, r.msg(), r.len, &root), PJ_SUCCESS);
        EXPECT_EQ(xmpp_element_find_child(root, "capability") != nullptr, c.written)
            << c.ver << "/" << c.len;
    }
}

/* ---------------------------------------------------- refused records */

struct RefuseCase
{
    // Used as the test suffix, under the same rules as the names of the golden cases.
    const char *name;
    std::function<Rec(const Jids &)> make;
    // PJ_EBUG stands for a record that breaks the contract of the builder, and PJ_EINVAL for a
    // text that cannot be parsed. The test compares the exact status, so the two are not
    // interchangeable.
    pj_status_t status;
};

// Makes an otherwise acceptable offer and lets f spoil it, so the refusal can be traced to the one
// thing f changed. The maker is passed on to f because some faults show only when the other JIDs
// are in place.
Rec offer_with(const std::function<void(ko_call_offer_t &, const Jids &)> &f, const Jids &jid)
{
    Rec r;
    auto *m = new_rec<ko_call_offer_t>(r, kMessageTypeOffer);
    set_hdr(m->hdr, nullptr);
    f(*m, jid);
    return r;
}

// Gives a full-size record of T but reports len for it. The memory is real up to sizeof(T), so a
// length that is too long by a byte must be caught by the check of the length and not by reading
// that byte.
template <typename T> Rec sized(int kind, pj_size_t len)
{
    Rec r;
    auto *m = new_rec<T>(r, kind);
    set_hdr(m->hdr, nullptr);
    r.len = len;
    return r;
}

// Each entry breaks one rule for a record: its length, the termination of the header texts, the
// limits on keys, or a JID that has to be there. The same test body then expects the given status
// and an untouched output pointer.
const RefuseCase kRefused[] = {
    {"interruption_one_byte_long",
     [](const Jids &) {
         return sized<ko_call_interruption_t>(kMessageTypeInterruption,
                                              sizeof(ko_call_interruption_t) + 1);
     },
     PJ_EBUG},
    {"interruption_one_byte_short",
     [](const Jids &) {
         return sized<ko_call_interruption_t>(kMessageTypeInterruption,
                                              sizeof(ko_call_interruption_t) - 1);
     },
     PJ_EBUG},
    {"shorter_than_the_header",
     [](const Jids &) {
         // One byte less than the common header, the least the converter needs before it can trust
         // the kind field. This case is about that first check and not about the size of a mute
         // record.
         return sized<ko_call_mute_t>(kMessageTypeMute, sizeof(ko_call_common_header_t) - 1);
     },
     PJ_EBUG},
    {"mute_with_the_length_of_notify",
     [](const Jids &) {
         /* Same size, other kind: the length belongs to the kind. */
         return sized<ko_call_mute_t>(kMessageTypeMute, sizeof(ko_call_reject_t));
     },
     PJ_EBUG},
    {"call_id_without_terminator",
     [](const Jids &) {
         Rec r = sized<ko_call_mute_t>(kMessageTypeMute, sizeof(ko_call_mute_t));
         auto *m = static_cast<ko_call_mute_t *>(r.mem.get());
         // Fills the field to its last byte, so no terminator is left inside it. A header text
         // like this is refused, whereas a device text that fills its field is cut at the field's
         // end and accepted.
         std::memset(m->hdr.call_id, 'c', sizeof(m->hdr.call_id));
         return r;
     },
     PJ_EBUG},
    {"peer_jid_without_terminator",
     [](const Jids &) {
         Rec r = sized<ko_call_mute_t>(kMessageTypeMute, sizeof(ko_call_mute_t));
         auto *m = static_cast<ko_call_mute_t *>(r.mem.get());
         std::memset(m->hdr.peer_jid, 'p', sizeof(m->hdr.peer_jid));
         return r;
     },
     PJ_EBUG},
    {"offer_key_with_group_participants",
     [](const Jids &jid) {
         return offer_with(
             [](ko_call_offer_t &m, const Jids &j) {
                 // A key and group participants exclude each other. The participant itself is
                 // complete, with a user JID and a device, so the key is what causes the refusal.
                 m.key_len = 16;
                 m.group_info.participant_count = 1;
                 m.group_info.participants[0].user_jid = j("444@user.ko.example");
                 m.group_info.participants[0].device_count = 1;
             },
             jid);
     },
     PJ_EBUG},
    {"offer_key_with_six_destinations",
     [](const Jids &jid) {
         return offer_with(
             [](ko_call_offer_t &m, const Jids &j) {
                 m.key_len = 16;
                 m.destinations.count = 6;
                 // Fills the whole JID array and not only the counted part, so a missing JID
                 // cannot be the reason for the refusal. What remains is six destinations with a
                 // key to deliver to each.
                 for (auto &d : m.destinations.jids)
                     d = j("333.1:1@user.ko.example");
             },
             jid);
     },
     PJ_EBUG},
    {"offer_key_longer_than_its_slot",
     [](const Jids &jid) {
         // Offers refuse a key length past the slot. A rekey record with too great a length is
         // treated differently and bounded to the slot size, as a later test shows.
         return offer_with([](ko_call_offer_t &m, const Jids &) { m.key_len = 33; }, jid);
     },
     PJ_EBUG},
    {"offer_destination_without_jid",
     [](const Jids &jid) {
         return offer_with(
             [](ko_call_offer_t &m, const Jids &j) {
                 // Counts two destinations but fills one, so the second slot is still null. The
                 // builder has to look at each counted entry and not just at the first.
                 m.destinations.count = 2;
                 m.destinations.jids[0] = j("333.1:1@user.ko.example");
             },
             jid);
     },
     PJ_EBUG},
    {"offer_participant_without_devices",
     [](const Jids &jid) {
         return offer_with(
             [](ko_call_offer_t &m, const Jids &j) {
                 // The device count stays at zero while the participant has its user JID, which
                 // isolates the rule that a participant needs a device.
                 m.group_info.participant_count = 1;
                 m.group_info.participants[0].user_jid = j("444@user.ko.example");
             },
             jid);
     },
     PJ_EBUG},
    {"offer_participant_without_user_jid",
     [](const Jids &jid) {
         return offer_with(
             [](ko_call_offer_t &m, const Jids &) {
                 // The reverse of the case before: a device is counted, but there is no user JID
                 // to name the participant.
                 m.group_info.participant_count = 1;
                 m.group_info.participants[0].device_count = 1;
             },
             jid);
     },
     PJ_EBUG},
    {"offer_user_device_without_jid",
     [](const Jids &jid) {
         return offer_with(
             [](ko_call_offer_t &m, const Jids &j) {
                 m.group_info.participant_count = 1;
                 // The user form makes the device JID mandatory. In the participant form the same
                 // null JID is accepted, as the golden case with two participants shows.
                 m.group_info.user_format = 1;
                 m.group_info.participants[0].user_jid = j("444@user.ko.example");
                 m.group_info.participants[0].device_count = 1;
             },
             jid);
     },
     PJ_EBUG},
    {"offer_group_jid_that_does_not_parse",
     [](const Jids &jid) {
         // The one entry whose status is PJ_EINVAL: the record is well formed, but its group text
         // has no server part to parse.
         return offer_with(
             [](ko_call_offer_t &m, const Jids &) { std::strcpy(m.group_jid, "no-server"); },
             jid);
     },
     PJ_EINVAL},
    {"terminate_destination_without_jid",
     [](const Jids &) {
         Rec r = sized<ko_call_terminate_t>(kMessageTypeTerminate, sizeof(ko_call_terminate_t));
         // No key is involved, so the missing JID is refused for the plain destination list of a
         // terminate as well.
         static_cast<ko_call_terminate_t *>(r.mem.get())->destinations.count = 1;
         return r;
     },
     PJ_EBUG},
    {"peer_state_without_participant",
     [](const Jids &) {
         // A record straight from the initialiser has no participant JID, and the participant
         // element cannot be written without one.
         return sized<ko_call_peer_state_t>(kMessageTypePeerState,
                                            sizeof(ko_call_peer_state_t));
     },
     PJ_EBUG},
};

// Keeps the failure output to the case name. Gtest finds this overload through the type of its
// argument, so it has to stay in the same namespace as the struct.
void PrintTo(const RefuseCase &c, std::ostream *os) { *os << c.name; }

class KoSignalingXmlOutRefused : public KoSignalingXmlOutTest,
                                 public ::testing::WithParamInterface<RefuseCase>
{};

TEST_P(KoSignalingXmlOutRefused, GivesItsStatusAndNoTree)
{
    Rec r = GetParam().make(jid());
    // A non-null marker makes any write visible, including one that stores null. The pointer is
    // compared and not dereferenced.
    xmpp_element *root = reinterpret_cast<xmpp_element *>(this);   /* must stay untouched */
    EXPECT_EQ(convert_msg_to_xmpp(stanza_pool_, r.msg(), r.len, &root), GetParam().status);
    EXPECT_EQ(root, reinterpret_cast<xmpp_element *>(this));
}

INSTANTIATE_TEST_SUITE_P(Records, KoSignalingXmlOutRefused, ::testing::ValuesIn(kRefused),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(KoSignalingXmlOutTest, GroupJidParseFailureIsLogged)
{
    Rec r = offer_with(
        [](ko_call_offer_t &m, const Jids &) { std::strcpy(m.group_jid, "no-server"); }, jid());
    xmpp_element *root = nullptr;
    EXPECT_EQ(convert_msg_to_xmpp(stanza_pool_, r.msg(), r.len, &root), PJ_EINVAL);
    // 70004 is the value of PJ_EINVAL, and the rejected text is part of the message, so the log
    // alone tells which group JID was wrong.
    EXPECT_TRUE(log_.contains("Failed to get ko_call_jid from string/no-server/error/70004"));
}

TEST_F(KoSignalingXmlOutTest, KindsWithoutAnOutgoingFormAreNotSupported)
{
    // Kinds for which the builder has no stanza, with 0 and 255 at the two ends of the one-byte
    // kind field.
    const int kinds[] = {0, 2, 7, 8, 14, 17, 20, 22, 23, 25, 26, 255};
    for (int kind : kinds) {
        // A zeroed byte buffer stands in for the record, because one loop serves kinds of
        // different types. The extra 64 bytes leave room behind the largest type named here.
        std::vector<unsigned char> mem(sizeof(ko_call_offer_ack_t) + 64, 0);
        auto *hdr = reinterpret_cast<ko_call_common_header_t *>(mem.data());
        // Written directly and not through the initialiser, so that kinds without a record type
        // can be tried as well.
        hdr->kind = (pj_uint8_t)kind;
        // The length that belongs to the kind is used where there is one. A wrong length could be
        // refused as PJ_EBUG, and the test would then say nothing about support for the kind.
        pj_size_t len = ko_call_msg_get_size(kind);
        if (len == 0)
            len = sizeof(ko_call_common_header_t);
        xmpp_element *root = nullptr;
        EXPECT_EQ(convert_msg_to_xmpp(stanza_pool_, reinterpret_cast<ko_call_msg *>(hdr), len,
                                      &root),
                  PJ_ENOTSUP)
            << kind;
    }
}

TEST_F(KoSignalingXmlOutTest, NullArgumentsAreRefused)
{
    Rec r = sized<ko_call_mute_t>(kMessageTypeMute, sizeof(ko_call_mute_t));
    xmpp_element *root = nullptr;
    // Pool, record and output pointer are made null one at a time, with the other arguments valid,
    // so each check is exercised by itself.
    EXPECT_EQ(convert_msg_to_xmpp(nullptr, r.msg(), r.len, &root), PJ_EBUG);
    EXPECT_EQ(convert_msg_to_xmpp(stanza_pool_, nullptr, r.len, &root), PJ_EBUG);
    EXPECT_EQ(convert_msg_to_xmpp(stanza_pool_, r.msg(), r.len, nullptr), PJ_EBUG);
}

/* ------------------------------------------------ bounded record reads */

/* Records may come from a buffer or a careless sender: a count past its
 * array writes only what the array holds, and a text that fills its field
 * to the last byte ends there. */
TEST_F(KoSignalingXmlOutTest, CountsPastTheirArraysAreBounded)
{
    Rec r;
    auto *m = new_rec<ko_call_transport_t>(r, kMessageTypeTransport);
    set_hdr(m->hdr, nullptr);
    // Far beyond the array, so a loop that trusted the count would read past the record.
    m->candidates.count = 200;
    // Fills each slot with a usable address, so the number of te elements written equals the
    // number of slots visited.
    for (auto &c : m->candidates.candidates)
        c.addr = ipv4(10, 0, 0, 1, 1);
    xmpp_element *root = nullptr;
    ASSERT_EQ(convert_msg_to_xmpp(stanza_pool_, r.msg(), r.len, &root), PJ_SUCCESS);
    size_t te = 0;
    // Counts the children through the user pointer. Returning 1 keeps the walk going past the
    // first match.
    xmpp_element_for_each_child_with_tag(
        root, "te", [](pj_size_t, xmpp_element *, void *u) { ++*static_cast<size_t *>(u); return 1; },
        &te);
    EXPECT_EQ(te, (size_t)KO_CALL_MSG_MAX_CANDIDATES);

    Rec q;
    auto *rk = new_rec<ko_call_rekey_t>(q, kMessageTypeReKey);
    set_hdr(rk->hdr, nullptr);
    // The data length must come down to the size of the key field. The element is still written,
    // so the excess is cut and the record is not refused.
    rk->key_len = 1000;
    ASSERT_EQ(convert_msg_to_xmpp(stanza_pool_, q.msg(), q.len, &root), PJ_SUCCESS);
    EXPECT_EQ(xmpp_element_data_len(xmpp_element_find_child(root, "enc")),
              (pj_size_t)KO_CALL_MSG_KEY_SIZE);
}

TEST_F(KoSignalingXmlOutTest, FullTextFieldsEndAtTheirField)
{
    Rec r;
    auto *m = new_rec<ko_call_video_state_t>(r, kMessageTypeVideoState);
    set_hdr(m->hdr, nullptr);
    // Without a terminator, a plain string copy would run on into whatever lies behind the field.
    // The text in peer_device makes such an overrun easy to recognise in the result.
    std::memset(m->device, 'd', sizeof(m->device));           /* no terminator */
    std::strcpy(m->peer_device, "next-field");
    xmpp_element *root = nullptr;
    ASSERT_EQ(convert_msg_to_xmpp(stanza_pool_, r.msg(), r.len, &root), PJ_SUCCESS);
    const pj_str_t *dev = xmpp_attr_get_value(xmpp_element_get_attr(root, "device"));
    ASSERT_NE(dev, nullptr);
    // Built from pointer and length, since a pj_str_t need not end in a zero byte. The expected
    // value is 64 letters, the full width of the field.
    EXPECT_EQ(std::string(dev->ptr, (size_t)dev->slen), std::string(64, 'd'));
}

/* --------------------------------------------- JIDs live in the stanza */

/* Scribbles over every JID text of the call pool and then releases it:
 * a stanza that still pointed at those JIDs would print the scribble, and
 * under the address sanitizer read freed memory. */
TEST_F(KoSignalingXmlOutTest, StanzaJidsSurviveTheCallPool)
{
    // Separate from the fixture's call pool because the test releases it midway. Its factory is
    // the one from the base fixture.
    pj_pool_t *call = pj_pool_create(&cp_.factory, "call-gone", 512, 512, nullptr);
    ASSERT_NE(call, nullptr);
    Jids j(call);
    std::vector<ko_call_jid *> made;
    // Remembers every JID that goes into the record, so the loop below can overwrite all of them.
    // A JID made without keep would escape the check.
    auto keep = [&](const char *t) { made.push_back(j(t)); return made.back(); };

    Rec r;
    auto *m = new_rec<ko_call_offer_t>(r, kMessageTypeOffer);
    // The record uses JIDs in four places: creator, destination, group user and device. Each is
    // written by the builder in a different element, and each has to be copied into the stanza
    // pool.
    set_hdr(m->hdr, keep("111.1:2@user.ko.example"));
    m->audio_rates = KO_CALL_AUDIO_RATE_8K;
    m->destinations.count = 1;
    m->destinations.jids[0] = keep("333.2:5@user.ko.example");
    m->group_info.participant_count = 1;
    m->group_info.user_format = 1;
    m->group_info.participants[0].user_jid = keep("666@user.ko.example");
    m->group_info.participants[0].device_count = 1;
    m->group_info.participants[0].devices[0].device_jid = keep("666.1:1@user.ko.example");

    xmpp_element *root = nullptr;
    ASSERT_EQ(convert_msg_to_xmpp(stanza_pool_, r.msg(), r.len, &root), PJ_SUCCESS);
    // Taken while the originals are still intact, to serve as the reference for the second print.
    const std::string before = print_tree(root);

    for (ko_call_jid *jd : made) {
        // Both texts of a JID are overwritten, because the stanza may use either the full or the
        // primary one. A text can be absent, hence the null check before its length is used.
        for (pj_str_t *s : {&jd->text, &jd->primary_text})
            if (s->ptr)
                std::memset(s->ptr, 'X', (size_t)s->slen);
    }
    // Comes after the overwriting, which needs the memory to be alive. The overwriting makes a
    // stale pointer visible even when released memory keeps its old bytes.
    pj_pool_release(call);

    EXPECT_EQ(print_tree(root), before);
    // Equality alone would also hold for two stanzas without JIDs, so these searches prove that
    // the four of them were there to begin with.
    EXPECT_NE(before.find("call-creator={111.1:2@user.ko.example}"), std::string::npos);
    EXPECT_NE(before.find("<to jid={333.2:5@user.ko.example}/>"), std::string::npos);
    EXPECT_NE(before.find("<user jid={666@user.ko.example}>"), std::string::npos);
    EXPECT_NE(before.find("<device jid={666.1:1@user.ko.example}/>"), std::string::npos);
}

TEST_F(KoSignalingXmlOutTest, PeerStateJidSurvivesTheCallPool)
{
    pj_pool_t *call = pj_pool_create(&cp_.factory, "call-gone", 512, 512, nullptr);
    ASSERT_NE(call, nullptr);
    Rec r;
    auto *m = new_rec<ko_call_peer_state_t>(r, kMessageTypePeerState);
    set_hdr(m->hdr, nullptr);
    // The temporary maker is gone after this line, but the JID stays valid until its pool is
    // released.
    m->participant_jid = Jids(call)("777.3:4@user.ko.example");
    xmpp_element *root = nullptr;
    ASSERT_EQ(convert_msg_to_xmpp(stanza_pool_, r.msg(), r.len, &root), PJ_SUCCESS);
    // The same order as for the offer: convert, overwrite, release, then print. This kind keeps
    // its JID in a field of its own, so it goes through another path of the builder.
    std::memset(m->participant_jid->text.ptr, 'X', (size_t)m->participant_jid->text.slen);
    pj_pool_release(call);
    EXPECT_NE(print_tree(root).find("jid={777.3:4@user.ko.example}"), std::string::npos);
}


/* ------------------------------------- round trips record -> stanza -> record */

/* Each kind that has both an outgoing and an incoming form goes through the
 * builder and the incoming converter; every field the stanza form carries
 * must come back. Kinds 19 and 24 have no incoming form. */
struct RoundTripCase
{
    const char *name;
    // Gives the record to send. Some entries use a golden record as it is, and others change a
    // field first so that it can survive the trip.
    std::function<Rec(const Jids &)> make;
    // Compares what is particular to the kind. The test body has already compared kind, call id
    // and creator, so the checks need not repeat them.
    std::function<void(const ko_call_msg &sent, const ko_call_msg &back)> check;
};

/* The record of a golden case, by name. */
std::function<Rec(const Jids &)> golden_record(const char *name)
{
    // The search runs when the test calls the maker, not when the table is built. Capturing the
    // bare pointer is fine for the string literals passed in here, but a temporary string would
    // dangle.
    return [name](const Jids &jid) {
        for (const GoldenCase &g : kGolden)
            if (std::strcmp(g.name, name) == 0)
                return g.make(jid);
        // A mistyped or renamed case shows up as a failure with its name and not as a silently
        // skipped test.
        ADD_FAILURE() << "no golden case " << name;
        return Rec{};
    };
}

// Reads the message as the record type of its kind without a check, so the caller must name the
// type that matches hdr.kind. The result refers to the same memory and owns nothing.
template <typename T> const T &body(const ko_call_msg &m) { return reinterpret_cast<const T &>(m); }

void expect_same_endpoint(const ko_call_endpoint_addr_t &a, const ko_call_endpoint_addr_t &b)
{
    // Both address forms are compared, including the unused one, so an IPv6 address that came back
    // with stray IPv4 bytes would be noticed. Ports are compared as stored, in network order.
    EXPECT_EQ(hex(a.ipv4, 4), hex(b.ipv4, 4));
    EXPECT_EQ(hex(a.ipv6, 16), hex(b.ipv6, 16));
    EXPECT_EQ(a.port, b.port);
}

void expect_same_candidates(const ko_call_candidate_list_t &a, const ko_call_candidate_list_t &b)
{
    // Has to hold before the loop, which indexes both lists with the count of the first.
    ASSERT_EQ(a.count, b.count);
    for (unsigned i = 0; i < a.count; ++i) {
        SCOPED_TRACE(i);
        expect_same_endpoint(a.candidates[i].addr, b.candidates[i].addr);
        EXPECT_EQ(a.candidates[i].priority, b.candidates[i].priority);
        // Compared as true or false, since the exact number is not what this check is about.
        EXPECT_EQ(a.candidates[i].port_predicting != 0, b.candidates[i].port_predicting != 0);
    }
}

void expect_same_blob(const ko_call_capability_blob_t &a, const ko_call_capability_blob_t &b)
{
    EXPECT_EQ(a.version, b.version);
    // Stops here on a mismatch, because the next line reads the same number of bytes from both
    // masks.
    ASSERT_EQ(a.length, b.length);
    EXPECT_EQ(hex(a.mask, a.length), hex(b.mask, b.length));
}

/* The video of a preaccept or accept: with a decoder text the codec is not
 * carried. */
void expect_same_answer_video(const ko_call_video_info_t &a, const ko_call_video_info_t &b)
{
    EXPECT_EQ(b.present, 1u);
    EXPECT_STREQ(a.dec, b.dec);
    // With a decoder text the expected codec is 0, even if the sent record had one. With dec "vp8"
    // and codec VP8 going out, the record comes back with dec "vp8" and codec 0.
    EXPECT_EQ(a.dec[0] ? 0u : a.codec, b.codec);
    EXPECT_EQ(a.device_orientation, b.device_orientation);
    // Holds for an accept only if both sizes were set or both were zero. An accept with just one
    // of them loses it in the stanza, so the accept entry sets the height before sending.
    EXPECT_EQ(a.screen_width, b.screen_width);
    EXPECT_EQ(a.screen_height, b.screen_height);
}

/* A group offer's group description comes back as the peer built it. A
 * participant node names its user, which reads as the user's primary
 * device; a user node names each device. */
void expect_same_group_info(const ko_call_group_info_t &a, const ko_call_group_info_t &b)
{
    // Keeps the check from passing on an empty group, where the loop below would compare nothing.
    ASSERT_GT(a.participant_count, 0u);
    ASSERT_EQ(b.participant_count, a.participant_count);
    EXPECT_EQ(b.user_format, a.user_format);
    EXPECT_EQ(b.media_type, a.media_type);
    EXPECT_EQ(b.transaction_id, a.transaction_id);
    EXPECT_EQ(b.rekey, a.rekey);
    for (unsigned i = 0; i < a.participant_count; ++i) {
        SCOPED_TRACE("participant " + std::to_string(i));
        const ko_call_participant_info_t &pa = a.participants[i];
        const ko_call_participant_info_t &pb = b.participants[i];
        // The pointers are tested before use. An assertion that fails in this helper leaves the
        // helper alone, and the calling test goes on.
        ASSERT_NE(pb.user_jid, nullptr);
        EXPECT_TRUE(ko_call_jid_equals(pb.user_jid, pa.user_jid));
        ASSERT_EQ(pb.device_count, pa.device_count);
        for (unsigned d = 0; d < pa.device_count; ++d) {
            SCOPED_TRACE("device " + std::to_string(d));
            const ko_call_device_info_t &da = pa.devices[d];
            const ko_call_device_info_t &db = pb.devices[d];
            ASSERT_NE(db.device_jid, nullptr);
            if (a.user_format) {
                EXPECT_TRUE(ko_call_jid_equals(db.device_jid, da.device_jid));
            } else {
                // The participant element has no device JID to give back, so there is nothing in
                // the sent record to compare with. The check is that the device is the user's
                // primary one and has the same user part.
                EXPECT_TRUE(ko_call_jid_is_primary_device(db.device_jid));
                const pj_str_t *user = ko_call_jid_local_part(pa.user_jid);
                const pj_str_t *got = ko_call_jid_device_user_part(db.device_jid);
                ASSERT_TRUE(user && got);
                EXPECT_EQ(pj_strcmp(got, user), 0);
            }
            EXPECT_STREQ(db.dec, da.dec);
            // The user form has no place for the device text, so it must be empty after the trip.
            // The participant form carries it as an attribute.
            EXPECT_STREQ(db.device, a.user_format ? "" : da.device);
            // The same condition under which the builder writes the capability element. If it does
            // not hold, the blob that comes back must have length zero.
            if (da.capability.version > 0 && da.capability.length > 0)
                expect_same_blob(da.capability, db.capability);
            else
                EXPECT_EQ(db.capability.length, 0u);
        }
    }
}

void expect_same_group_offer(const ko_call_msg &s, const ko_call_msg &b)
{
    const auto &a = body<ko_call_offer_t>(s);
    const auto &r = body<ko_call_offer_t>(b);
    EXPECT_EQ(r.audio_rates, a.audio_rates);
    EXPECT_EQ(r.net_medium, a.net_medium);
    // An offer with group participants cannot carry a key, so none may turn up on the way back.
    EXPECT_EQ(r.key_len, 0);
    expect_same_group_info(a.group_info, r.group_info);
}

// Pairs golden records with the comparisons for the way back. A record used here needs a call
// creator, because the test insists on one after the trip; the golden offer without a creator is
// therefore not suited for this table.
const RoundTripCase kRoundTrips[] = {
    {"offer_group_participants", golden_record("offer_group_participants"),
     &expect_same_group_offer},
    {"offer_group_users", golden_record("offer_group_users_with_devices"),
     &expect_same_group_offer},
    {"offer", golden_record("offer_one_to_one"),
     [](const ko_call_msg &s, const ko_call_msg &b) {
         const auto &a = body<ko_call_offer_t>(s);
         const auto &r = body<ko_call_offer_t>(b);
         EXPECT_EQ(r.audio_rates, a.audio_rates);
         /* Entries that are not present are not sent: the rest close up. */
         ASSERT_EQ(r.video_count, 2u);
         // Maps received positions to sent ones: entry 1 was not present, so received 0 and 1
         // correspond to sent 0 and 2.
         const ko_call_video_info_t *sent_videos[] = {&a.videos[0], &a.videos[2]};
         for (unsigned i = 0; i < 2; ++i) {
             SCOPED_TRACE(i);
             EXPECT_EQ(r.videos[i].present, 1u);
             EXPECT_EQ(r.videos[i].codec, sent_videos[i]->codec);
             EXPECT_EQ(r.videos[i].device_orientation, sent_videos[i]->device_orientation);
             EXPECT_EQ(r.videos[i].screen_width, sent_videos[i]->screen_width);
             EXPECT_EQ(r.videos[i].screen_height, sent_videos[i]->screen_height);
         }
         EXPECT_STREQ(r.videos[0].dec, a.videos[0].dec);
         EXPECT_STREQ(r.videos[1].dec, "");      /* only the first carries it */
         expect_same_candidates(a.candidates, r.candidates);
         EXPECT_EQ(r.net_medium, a.net_medium);
         expect_same_blob(a.capability, r.capability);
         // Both lengths must agree before the key bytes are compared, as each side is printed with
         // its own length.
         ASSERT_EQ(r.key_len, a.key_len);
         EXPECT_EQ(hex(r.keys[0], (pj_size_t)r.key_len), hex(a.keys[0], (pj_size_t)a.key_len));
         EXPECT_EQ(r.keygen, a.keygen);
         EXPECT_STREQ(r.device, a.device);
         EXPECT_EQ(r.resume, a.resume);
         EXPECT_STREQ(r.group_jid, a.group_jid);
     }},
    {"accept",
     [](const Jids &jid) {
         // Starts from the golden record and changes it through the shared memory, so the golden
         // maker itself stays as it is and later calls get a fresh record.
         Rec r = golden_record("accept_with_relay_latency")(jid);
         auto &m = *static_cast<ko_call_accept_t *>(r.mem.get());
         m.audio_rates = KO_CALL_AUDIO_RATE_24K;    /* one rate: the set comes back whole */
         m.video.screen_height = 720;               /* both sizes, so both are carried */
         // The golden record leaves this at zero, in which case the attribute is not written.
         // Setting it lets the third relay value make the trip too.
         m.relay_dl_bw = 900;
         return r;
     },
     [](const ko_call_msg &s, const ko_call_msg &b) {
         const auto &a = body<ko_call_accept_t>(s);
         const auto &r = body<ko_call_accept_t>(b);
         EXPECT_EQ(r.audio_rates, a.audio_rates);
         expect_same_answer_video(a.video, r.video);
         expect_same_candidates(a.candidates, r.candidates);
         EXPECT_EQ(r.net_medium, a.net_medium);
         EXPECT_EQ(r.keygen, a.keygen);
         expect_same_blob(a.capability, r.capability);
         EXPECT_STREQ(r.peer_device, a.peer_device);
         EXPECT_STREQ(r.device, a.device);
         expect_same_endpoint(a.relay_latency_addr, r.relay_latency_addr);
         EXPECT_EQ(r.relay_latency, a.relay_latency);
         EXPECT_EQ(r.relay_ul_bw, a.relay_ul_bw);
         EXPECT_EQ(r.relay_dl_bw, a.relay_dl_bw);
     }},
    {"accept_decoder_text", golden_record("accept_decoder_text_and_screen"),
     [](const ko_call_msg &s, const ko_call_msg &b) {
         const auto &a = body<ko_call_accept_t>(s);
         const auto &r = body<ko_call_accept_t>(b);
         EXPECT_EQ(r.audio_rates, a.audio_rates);
         expect_same_answer_video(a.video, r.video);
         // The sent record had a relay latency but no bandwidth, so there was no relaylatency
         // element and both bandwidths read as zero.
         EXPECT_EQ(r.relay_ul_bw, 0u);
         EXPECT_EQ(r.relay_dl_bw, 0u);
         // A missing capability element is read back as version -1, the same mark that the sending
         // side uses for an absent set.
         EXPECT_EQ(r.capability.version, -1);
     }},
    {"reject_enc", golden_record("reject_enc_with_registration"),
     [](const ko_call_msg &s, const ko_call_msg &b) {
         const auto &a = body<ko_call_reject_t>(s);
         const auto &r = body<ko_call_reject_t>(b);
         EXPECT_STREQ(r.reason, a.reason);
         EXPECT_EQ(r.count, a.count);
         EXPECT_EQ(hex(r.registration, 4), hex(a.registration, 4));
     }},
    {"terminate", golden_record("terminate_positive_durations_and_destination"),
     [](const ko_call_msg &s, const ko_call_msg &b) {
         EXPECT_STREQ(body<ko_call_terminate_t>(b).reason, body<ko_call_terminate_t>(s).reason);
     }},
    {"transport", golden_record("transport_ipv6_candidate"),
     [](const ko_call_msg &s, const ko_call_msg &b) {
         const auto &a = body<ko_call_transport_t>(s);
         const auto &r = body<ko_call_transport_t>(b);
         expect_same_candidates(a.candidates, r.candidates);
         EXPECT_EQ(r.net_medium, a.net_medium);
     }},
    {"relaylatency", golden_record("relaylatency_priority_and_bandwidths"),
     [](const ko_call_msg &s, const ko_call_msg &b) {
         const auto &a = body<ko_call_relay_latency_t>(s);
         const auto &r = body<ko_call_relay_latency_t>(b);
         EXPECT_EQ(r.transaction_id, a.transaction_id);
         ASSERT_EQ(r.latency_count, a.latency_count);
         for (unsigned i = 0; i < a.latency_count; ++i) {
             SCOPED_TRACE(i);
             expect_same_endpoint(a.latencies[i].addr, r.latencies[i].addr);
             // Includes the value that was printed as -1, which has to be read back as 0xFFFFFFFF.
             EXPECT_EQ(r.latencies[i].latency, a.latencies[i].latency);
             // The stanza holds the low byte alone: 0x105 goes out as 5, and comparing the full
             // values would fail although nothing was lost that could be carried.
             EXPECT_EQ(r.latencies[i].priority & 0xFF, a.latencies[i].priority & 0xFF);
             EXPECT_EQ(r.latencies[i].ul_bw, a.latencies[i].ul_bw);
             EXPECT_EQ(r.latencies[i].dl_bw, a.latencies[i].dl_bw);
         }
     }},
    {"relayelection", golden_record("relayelection"),
     [](const ko_call_msg &s, const ko_call_msg &b) {
         const auto &a = body<ko_call_relay_election_t>(s);
         const auto &r = body<ko_call_relay_election_t>(b);
         expect_same_endpoint(a.addr, r.addr);
         EXPECT_EQ(r.latency, a.latency);
     }},
    {"interruption_begin", golden_record("interruption_begin_with_type"),
     [](const ko_call_msg &s, const ko_call_msg &b) {
         // Begin is read back as 1 whatever non-zero value was sent. The type, in contrast, is
         // compared with what was sent.
         EXPECT_EQ(body<ko_call_interruption_t>(b).state, 1u);
         EXPECT_EQ(body<ko_call_interruption_t>(b).type, body<ko_call_interruption_t>(s).type);
     }},
    {"interruption_end", golden_record("interruption_end_without_type"),
     [](const ko_call_msg &, const ko_call_msg &b) {
         EXPECT_EQ(body<ko_call_interruption_t>(b).state, 0u);
         EXPECT_EQ(body<ko_call_interruption_t>(b).type, 0u);
     }},
    {"mute", golden_record("mute_begin"),
     [](const ko_call_msg &, const ko_call_msg &b) { EXPECT_EQ(body<ko_call_mute_t>(b).state, 1u); }},
    {"preaccept", golden_record("preaccept_geometry_always"),
     [](const ko_call_msg &s, const ko_call_msg &b) {
         const auto &a = body<ko_call_preaccept_t>(s);
         const auto &r = body<ko_call_preaccept_t>(b);
         EXPECT_EQ(r.audio_rates, a.audio_rates);
         expect_same_answer_video(a.video, r.video);
         EXPECT_EQ(r.keygen, a.keygen);
         expect_same_blob(a.capability, r.capability);
     }},
    {"videostate",
     [](const Jids &jid) {
         // The full record is changed in one field before it is sent; all other attributes of the
         // golden stanza still take part in the comparison.
         Rec r = golden_record("videostate_full")(jid);
         /* A named settings type asks the reader for a parameter set, which
          * only the server attaches. */
         static_cast<ko_call_video_state_t *>(r.mem.get())->voip_settings_type = 0;
         return r;
     },
     [](const ko_call_msg &s, const ko_call_msg &b) {
         const auto &a = body<ko_call_video_state_t>(s);
         const auto &r = body<ko_call_video_state_t>(b);
         EXPECT_EQ(r.state, a.state);
         EXPECT_EQ(r.codec, a.codec);
         EXPECT_EQ(r.enc_supported, a.enc_supported);
         EXPECT_EQ(r.device_orientation, a.device_orientation);
         EXPECT_EQ(r.screen_width, a.screen_width);
         EXPECT_EQ(r.screen_height, a.screen_height);
         EXPECT_STREQ(r.dec, a.dec);
         EXPECT_EQ(r.voip_settings_type, 0u);
     }},
    {"notify", golden_record("notify"),
     [](const ko_call_msg &s, const ko_call_msg &b) {
         EXPECT_EQ(body<ko_call_notify_t>(b).battery_state, body<ko_call_notify_t>(s).battery_state);
     }},
    {"rekey", golden_record("rekey"),
     [](const ko_call_msg &s, const ko_call_msg &b) {
         const auto &a = body<ko_call_rekey_t>(s);
         const auto &r = body<ko_call_rekey_t>(b);
         EXPECT_EQ(r.transaction_id, a.transaction_id);
         EXPECT_EQ(r.keygen, a.keygen);
         ASSERT_EQ(r.key_len, a.key_len);
         // Compares key_len bytes, which leaves out the extra byte that the golden record places
         // behind its key.
         EXPECT_EQ(hex(r.key, (pj_size_t)r.key_len), hex(a.key, (pj_size_t)a.key_len));
     }},
    {"flowcontrol",
     [](const Jids &jid) {
         Rec r = golden_record("flowcontrol_nonzero_fields")(jid);
         // Zero in the golden record, where it tests omission. Here it gets a value so that the
         // reader has a width to return.
         static_cast<ko_call_flow_control_t *>(r.mem.get())->width = 640;
         return r;
     },
     [](const ko_call_msg &s, const ko_call_msg &b) {
         const auto &a = body<ko_call_flow_control_t>(s);
         const auto &r = body<ko_call_flow_control_t>(b);
         EXPECT_EQ(r.transaction_id, a.transaction_id);
         EXPECT_EQ(r.bitrate, a.bitrate);
         EXPECT_EQ(r.width, a.width);
         EXPECT_EQ(r.fps, a.fps);
     }},
};

// Names the case in a failure report in place of a dump of its bytes.
void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.name; }

class KoSignalingXmlOutRoundTrip : public KoSignalingXmlOutTest,
                                   public ::testing::WithParamInterface<RoundTripCase>
{};

TEST_P(KoSignalingXmlOutRoundTrip, RecordComesBack)
{
    Rec r = GetParam().make(jid());
    // Refers into the memory held by r, which therefore has to stay alive until the check at the
    // end.
    const ko_call_msg &sent = *r.msg();
    xmpp_element *root = nullptr;
    ASSERT_EQ(convert_msg_to_xmpp(stanza_pool_, &sent, r.len, &root), PJ_SUCCESS);

    // The peer is handed over beside the payload because the stanza built here does not contain
    // it. The payload is the tree itself; the test does not go through XML text.
    ko_call_incoming_stanza_t in{};
    std::strcpy(in.peer_jid_text, "222@user.ko.example");
    in.payload = root;

    const ko_call_msg *back = nullptr;
    // Declared outside the branch because back may point into it until the end of the test. It
    // lives on the heap, while records of the other kinds are supplied by the converter.
    auto offer = std::make_unique<ko_call_offer_t>();
    if (sent.hdr.kind == kMessageTypeOffer) {
        /* Parameter sets come from the server, never from a peer's offer. */
        ASSERT_EQ(convert_xmpp_offer_to_msg(stanza_pool_, &in, offer.get(), PJ_TRUE, PJ_FALSE),
                  PJ_SUCCESS);
        back = reinterpret_cast<const ko_call_msg *>(offer.get());
    } else {
        ko_call_msg *out = nullptr;
        pj_size_t len = 0;
        ASSERT_EQ(convert_xmpp_msg_to_msg(stanza_pool_, &in, sent.hdr.kind, &out, &len),
                  PJ_SUCCESS);
        // The length that comes back must be the one belonging to the kind, which is the same that
        // the builder demanded on the way out.
        ASSERT_EQ(len, r.len);
        back = out;
    }
    EXPECT_EQ(back->hdr.kind, sent.hdr.kind);
    EXPECT_STREQ(back->hdr.call_id, sent.hdr.call_id);
    // Tested before the comparison on the next line, since a round trip that loses the creator
    // would give a null pointer here.
    ASSERT_NE(back->hdr.call_creator_device_jid, nullptr);
    EXPECT_TRUE(ko_call_jid_equals(back->hdr.call_creator_device_jid,
                                   sent.hdr.call_creator_device_jid));
    GetParam().check(sent, *back);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KoSignalingXmlOutRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto &i) { return std::string(i.param.name); });

/* ------------------------------------------- pools that run out */

/* Every outgoing stanza with its pool failing at allocation 1, 2, ... in
 * turn: each run gives PJ_ENOMEM or the whole golden stanza, never a
 * stanza with a part left out, and releases everything. */
TEST_P(KoSignalingXmlOutGolden, PoolRunningOutGivesNoMemoryOrTheWholeStanza)
{
    Rec r = GetParam().make(jid());
    // Starts at refusal position 0 and is moved on by ko_fail_pool_next_run. The record and its
    // JIDs come from the fixture's pools, so refusals hit the conversion alone.
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    bool whole = false;
    do {
        SCOPED_TRACE("allocation " + std::to_string(f.runs));
        // A new pool for each run, so nothing allocated in an earlier run can help a later one.
        pj_pool_t *p = pj_pool_create(&f.base, "stanza", 512, 512);
        ASSERT_NE(p, nullptr);
        xmpp_element *root = nullptr;
        pj_status_t st = convert_msg_to_xmpp(p, r.msg(), r.len, &root);
        // Read after the conversion, as it tells whether this run met a refusal. A refusal must
        // surface as PJ_ENOMEM here; a success that quietly dropped an element would be caught.
        if (f.refused) {
            EXPECT_EQ(st, PJ_ENOMEM);
        } else {
            ASSERT_EQ(st, PJ_SUCCESS);
            EXPECT_EQ(print_tree(root), GetParam().golden);
            // Shows that the loop reached a run without a refusal. Without this flag, a loop that
            // ended too early would pass on failures alone.
            whole = true;
        }
        // Released before the next run starts and before the factory is destroyed, whose success
        // is checked at the end.
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f));
    EXPECT_TRUE(whole);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

/* The incoming conversion of every built stanza with its pool failing at
 * allocation 1, 2, ... in turn: a run that succeeds gives the record of a
 * whole conversion, JIDs included. */
class KoSignalingXmlInPoolFail : public KoSignalingXmlOutRoundTrip
{
protected:
    /* The record converted from root in pool, or an error. */
    pj_status_t convert(pj_pool_t *p, xmpp_element *root, int kind, sigtest::bytes *out)
    {
        ko_call_incoming_stanza_t in{};
        std::strcpy(in.peer_jid_text, "222@user.ko.example");
        in.payload = root;
        // Offers have a converter of their own that fills memory given by the caller; the other
        // kinds get their record from the converter. Both paths end in the same byte form, so the
        // test body does not have to tell them apart.
        if (kind == kMessageTypeOffer) {
            auto offer = std::make_unique<ko_call_offer_t>();
            pj_status_t st = convert_xmpp_offer_to_msg(p, &in, offer.get(), PJ_TRUE, PJ_FALSE);
            // The bytes are taken before the temporary offer goes away. They may include JID
            // pointers into p, so the pool must outlive any comparison of the result. On failure
            // out is left unchanged.
            if (st == PJ_SUCCESS)
                *out = sigtest::record_bytes(offer.get(), sizeof(ko_call_offer_t));
            return st;
        }
        ko_call_msg *msg = nullptr;
        pj_size_t len = 0;
        pj_status_t st = convert_xmpp_msg_to_msg(p, &in, kind, &msg, &len);
        if (st == PJ_SUCCESS)
            *out = sigtest::record_bytes(msg, len);
        return st;
    }
};

TEST_P(KoSignalingXmlInPoolFail, PoolRunningOutGivesAnErrorOrTheWholeRecord)
{
    Rec r = GetParam().make(jid());
    // Read from the sent record, since the stanza tree does not hold the kind as a number.
    const int kind = r.msg()->hdr.kind;
    xmpp_element *root = nullptr;
    // Built once in the ordinary stanza pool. The loop converts this same tree again and again, so
    // it also depends on the converters leaving their input usable.
    ASSERT_EQ(convert_msg_to_xmpp(stanza_pool_, r.msg(), r.len, &root), PJ_SUCCESS);

    // Two complete conversions serve as reference. JIDs are held by pointer, and pointers differ
    // from pool to pool, so a single reference could not be compared byte by byte with a third
    // record.
    sigtest::bytes ref1, ref2;
    ko_fail_pool_factory whole;
    ASSERT_EQ(ko_fail_pool_factory_create(&whole, KO_FAIL_POOL_NONE), PJ_SUCCESS);
    whole.hold = PJ_TRUE;
    pj_pool_t *p1 = pj_pool_create(&whole.base, "ref1", 512, 512);
    pj_pool_t *p2 = pj_pool_create(&whole.base, "ref2", 512, 512);
    ASSERT_EQ(convert(p1, root, kind, &ref1), PJ_SUCCESS);
    ASSERT_EQ(convert(p2, root, kind, &ref2), PJ_SUCCESS);

    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    do {
        SCOPED_TRACE("allocation " + std::to_string(f.runs));
        pj_pool_t *p = pj_pool_create(&f.base, "in", 512, 512);
        ASSERT_NE(p, nullptr);
        sigtest::bytes got;
        pj_status_t st = convert(p, root, kind, &got);
        // Looser than the outgoing test: a run may succeed in spite of a refusal as long as the
        // record is complete, and a failure may have any status as long as something was refused.
        if (st == PJ_SUCCESS)
            sigtest::expect_same_record(ref1, ref2, got);
        else
            EXPECT_TRUE(f.refused) << "status " << st;
        // After the comparison, because the record in got may still point to JIDs in this pool.
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f));
    // One run would mean that the conversion was tried at a single refusal position, so the loop
    // would have tested next to nothing.
    EXPECT_GT(f.runs, 1u);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
    // Kept until now because the reference records are compared in each run that succeeds. The
    // factory can be destroyed once both pools are back.
    pj_pool_release(p1);
    pj_pool_release(p2);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&whole), PJ_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KoSignalingXmlInPoolFail, ::testing::ValuesIn(kRoundTrips),
                         [](const auto &i) { return std::string(i.param.name); });


/* ------------------------------------------ sending through the callback */

struct Sent
{
    int calls = 0;
    // Owned by the test once the callback has stored it and accepted the stanza; TearDown releases
    // it. It stays null without handover and after a refusal.
    pj_pool_t *pool = nullptr;
    // Copies made during the call, which stay readable even if the engine releases its pool right
    // afterwards.
    std::string call_id, target, stanza;
    /* What the binding keeps: the pointers themselves. */
    const char *call_id_ptr = nullptr, *target_ptr = nullptr;
    // Borrowed from the pool of the stanza. It may be followed after the call only when that pool
    // was handed over and is still held.
    xmpp_element *root = nullptr;
    void *user = nullptr;
    // What the callback returns to the engine. Set before sending to play a binding that refuses
    // the stanza.
    pj_status_t answer = PJ_SUCCESS;
};

// The recorder is reached through a global and not through the user pointer, because the user
// pointer is itself under test and several tests register a null one.
Sent *g_sent = nullptr;

// Plays the binding: notes what it was given and returns the prepared answer. It must not be
// called while g_sent is null, which SetUp and TearDown arrange by setting it early and
// unregistering before clearing it.
pj_status_t record_send(pj_pool_t *pool, const char *call_id, const char *target,
                        xmpp_element *stanza, void *user)
{
    Sent &s = *g_sent;
    ++s.calls;
    s.pool = pool;
    s.call_id = call_id ? call_id : "(null)";
    s.target = target ? target : "(null)";
    // Printed during the call, while the tree is sure to exist. Without handover the engine
    // releases the pool when the callback is done.
    s.stanza = print_tree(stanza);
    s.call_id_ptr = call_id;
    s.target_ptr = target;
    s.root = stanza;
    s.user = user;
    /* A callback that was handed the pool owns it, refusing or not. */
    if (pool && s.answer != PJ_SUCCESS) {
        // Leaving the pool set in s after this would make TearDown release it a second time, so it
        // is cleared on the next line.
        pj_pool_release(pool);
        s.pool = nullptr;
    }
    return s.answer;
}

/* The send path takes its pool from the engine, which is set up once for
 * the suite. */
class KoSignalingXmlOutSendTest : public KoSignalingXmlOutTest
{
protected:
    static void SetUpTestSuite()
    {
        // Shuts down first, so the engine starts from a known state even if something else in the
        // program has initialised it.
        ko_call_voip_shutdown_for_test();
        ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
    }
    static void TearDownTestSuite() { ko_call_voip_shutdown_for_test(); }

    void SetUp() override
    {
        KoSignalingXmlOutTest::SetUp();
        // The check in SetUpTestSuite runs once for the suite; this one stops the single test
        // before it sends through an engine that is not there.
        ASSERT_TRUE(ko_call_is_initialised());
        g_sent = &sent_;
    }
    void TearDown() override
    {
        // Gives back a pool that the callback accepted. It belongs to the engine's factory, so it
        // must be returned before the suite shuts the engine down.
        if (sent_.pool)
            pj_pool_release(sent_.pool);
        // Unregisters before g_sent is cleared, and leaves the next test without a callback, which
        // the no_callback case depends on.
        ko_call_register_signaling_xmpp_callback(nullptr, 0, nullptr);
        g_sent = nullptr;
        KoSignalingXmlOutTest::TearDown();
    }

    /* Pools of the engine's factory in use now. */
    static pj_size_t engine_pools_in_use()
    {
        /* The factory is the caching pool's first member. */
        return reinterpret_cast<pj_caching_pool *>(ko_call_get_pool_factory())->used_count;
    }

    // A mute is the shortest record with a stanza of its own, which suits tests about delivery and
    // not about content. The default peer has agent and device numbers, so a target that lost them
    // would be noticed.
    Rec mute(const char *peer = "222.3:1@user.ko.example")
    {
        Rec r;
        auto *m = new_rec<ko_call_mute_t>(r, kMessageTypeMute);
        set_hdr(m->hdr, jid()("111.1:2@user.ko.example"));
        std::strcpy(m->hdr.peer_jid, peer);
        m->state = 1;
        return r;
    }

    Sent sent_;
    // Its address serves as an identity to look for in the callback; the value is not used.
    int user_data_ = 0;
};

TEST_F(KoSignalingXmlOutSendTest, HandsStanzaAndPoolToTheCallback)
{
    ko_call_register_signaling_xmpp_callback(&record_send, 1, &user_data_);
    Rec r = mute();
    // Counted after the record is made and before the send, so the difference belongs to the send
    // alone.
    const pj_size_t in_use = engine_pools_in_use();
    ASSERT_EQ(voip_signaling_outgoing_xml(r.msg(), r.len), PJ_SUCCESS);
    ASSERT_EQ(sent_.calls, 1);
    ASSERT_NE(sent_.pool, nullptr);
    /* The callback owns it now; the engine must not release it. */
    EXPECT_EQ(engine_pools_in_use(), in_use + 1);
    // A pool with nothing used would suggest that the stanza was built somewhere else than in the
    // pool handed over.
    EXPECT_NE(pj_pool_get_used_size(sent_.pool), 0u);
    EXPECT_EQ(sent_.call_id, "c0ffee01");
    EXPECT_EQ(sent_.target, "222.3:1@user.ko.example");
    EXPECT_EQ(sent_.stanza, "<mute " CREATOR " state=\"begin\"/>\n");
    // Compares addresses: the user pointer has to pass through the engine unchanged.
    EXPECT_EQ(sent_.user, &user_data_);
}

TEST_F(KoSignalingXmlOutSendTest, WithoutHandoverTheCallbackGetsNoPool)
{
    ko_call_register_signaling_xmpp_callback(&record_send, 0, &user_data_);
    Rec r = mute();
    // The count must be back at this value after the send, which is how the test sees that the
    // engine released its own pool.
    const pj_size_t in_use = engine_pools_in_use();
    ASSERT_EQ(voip_signaling_outgoing_xml(r.msg(), r.len), PJ_SUCCESS);
    ASSERT_EQ(sent_.calls, 1);
    EXPECT_EQ(sent_.pool, nullptr);
    EXPECT_EQ(engine_pools_in_use(), in_use);   /* released by the engine */
    EXPECT_EQ(sent_.stanza, "<mute " CREATOR " state=\"begin\"/>\n");
}

/* The target is the parsed JID's full text, so a primary device keeps its
 * agent and device numbers and a call address stays a call address. */
TEST_F(KoSignalingXmlOutSendTest, TargetIsTheFullTextOfTheParsedPeer)
{
    ko_call_register_signaling_xmpp_callback(&record_send, 0, nullptr);
    // The texts with agent and device 0:0 stay as given, unlike in stanza attributes, where such a
    // device is shortened to its user. The web address changes server and gains an explicit agent,
    // so 222:3 becomes 222.0:3. The call and group addresses pass unchanged.
    const struct { const char *peer, *target; } cases[] = {
        {"222@user.ko.example", "222@user.ko.example"},
        {"222.0:0@user.ko.example", "222.0:0@user.ko.example"},
        {"222:3@web.ko.example", "222.0:3@user.ko.example"},
        {"c0ffee01@call", "c0ffee01@call"},
        {"123-456@group.ko.example", "123-456@group.ko.example"},
    };
    for (const auto &c : cases) {
        Rec r = mute(c.peer);
        ASSERT_EQ(voip_signaling_outgoing_xml(r.msg(), r.len), PJ_SUCCESS) << c.peer;
        // The recorder is shared by the loop and overwritten by each send, and the assertion
        // before it makes sure that the send of this round succeeded.
        EXPECT_EQ(sent_.target, c.target);
    }
}

/* With handover the stanza, its JIDs and the texts handed over must live
 * in the handed pool alone: the call pool may go before the binding sends. */
TEST_F(KoSignalingXmlOutSendTest, HandedStanzaOutlivesTheCallPool)
{
    ko_call_register_signaling_xmpp_callback(&record_send, 1, nullptr);

    pj_pool_t *call = pj_pool_create(&cp_.factory, "call-gone", 512, 512, nullptr);
    ASSERT_NE(call, nullptr);
    Rec r;
    auto *m = new_rec<ko_call_terminate_t>(r, kMessageTypeTerminate);
    // The creator and the destination both live in the pool that is about to go, so the stanza has
    // to bring its own copies of them.
    set_hdr(m->hdr, Jids(call)("111.1:2@user.ko.example"));
    m->destinations.count = 1;
    m->destinations.jids[0] = Jids(call)("222.4:4@user.ko.example");
    ASSERT_EQ(voip_signaling_outgoing_xml(r.msg(), r.len), PJ_SUCCESS);
    pj_pool_release(call);
    // Removes the last source the handed texts could still lean on: the call id and the peer are
    // stored in the record itself. Overwriting also shows a stale pointer while the record's
    // memory remains allocated.
    std::memset(m, 0x5A, sizeof(*m));   /* the record goes too */

    ASSERT_NE(sent_.pool, nullptr);
    // Looks at the raw pointers and not at the string copies taken during the call, since a
    // binding that sends later would use the pointers.
    EXPECT_STREQ(sent_.call_id_ptr, "c0ffee01");
    EXPECT_STREQ(sent_.target_ptr, "222@user.ko.example");
    // Printed from the tree again, after pool and record are gone; the text saved in the callback
    // would pass even with dangling JIDs.
    EXPECT_EQ(print_tree(sent_.root),
              "<terminate " CREATOR ">\n"
              "  <destination>\n"
              "    <to jid={222.4:4@user.ko.example}/>\n"
              "  </destination>\n"
              "</terminate>\n");
}

struct SendFailCase
{
    const char *name;
    // False leaves the engine without a callback, as TearDown of the previous test left it.
    bool register_cb;
    const char *peer;
    // The answer of the recorder, which matters only in the cases where it is reached.
    pj_status_t answer;
    pj_size_t len_delta;        /* added to the record's length */
    pj_status_t status;
    // Tells the stage of the failure: 0 means that it happened before the callback was reached, 1
    // that the callback itself refused.
    int calls;
    const char *log;            /* "" when none is expected */
};

// A failure while sending is reported as PJ_EUNKNOWN whatever its cause, and the cause appears in
// the log: 70004 is PJ_EINVAL, and a callback answer of 5 is logged as 5. A failure while building
// keeps its own status, so a wrong length gives PJ_EBUG, logged as 70008.
const SendFailCase kSendFails[] = {
    {"no_callback", false, "222@user.ko.example", 0, 0, PJ_EBUG, 0, ""},
    {"target_does_not_parse", true, "nobody", 0, 0, PJ_EUNKNOWN, 0,
     "send_signaling_message: failed to send xml MESSAGE:  Mute with error code 70004"},
    {"target_of_unknown_server", true, "222@elsewhere.example", 0, 0, PJ_EUNKNOWN, 0,
     "send_signaling_message: failed to send xml MESSAGE:  Mute with error code 70004"},
    {"callback_refuses", true, "222@user.ko.example", PJ_EINVAL, 0, PJ_EUNKNOWN, 1,
     "send_signaling_message: failed to send xml MESSAGE:  Mute with error code 70004"},
    {"callback_fails_otherwise", true, "222@user.ko.example", 5, 0, PJ_EUNKNOWN, 1,
     "send_signaling_message: failed to send xml MESSAGE:  Mute with error code 5"},
    {"record_of_wrong_length", true, "222@user.ko.example", 0, 4, PJ_EBUG, 0,
     "send_signaling_message: failed to create xml MESSAGE:  Mute with error code 70008"},
};

void PrintTo(const SendFailCase &c, std::ostream *os) { *os << c.name; }

class KoSignalingXmlOutSendFail : public KoSignalingXmlOutSendTest,
                                  public ::testing::WithParamInterface<SendFailCase>
{};

TEST_P(KoSignalingXmlOutSendFail, GivesItsStatus)
{
    const SendFailCase &c = GetParam();
    // Runs each case without and with handover, because the party that must release the pool on
    // failure differs between the two.
    for (int handover = 0; handover <= 1; ++handover) {
        SCOPED_TRACE(handover);
        // Forgets the previous round. No pool is lost by this, since the recorder has already
        // released and cleared one that it refused.
        sent_ = Sent{};
        sent_.answer = c.answer;
        // Otherwise the message of the first round would satisfy the check of the second.
        log_.clear();
        if (c.register_cb)
            ko_call_register_signaling_xmpp_callback(&record_send, handover, nullptr);
        Rec r = mute(c.peer);
        const pj_size_t in_use = engine_pools_in_use();
        // Only the reported length is changed by len_delta; the record behind it keeps its size,
        // so the send has to notice the mismatch by itself.
        EXPECT_EQ(voip_signaling_outgoing_xml(r.msg(), r.len + c.len_delta), c.status);
        EXPECT_EQ(sent_.calls, c.calls);
        /* Whoever held the pool at the failure released it. */
        EXPECT_EQ(engine_pools_in_use(), in_use);
        // An empty text skips the check and makes no claim that the log is empty.
        if (*c.log) {
            EXPECT_TRUE(log_.contains(c.log)) << c.log;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Send, KoSignalingXmlOutSendFail, ::testing::ValuesIn(kSendFails),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(KoSignalingXmlOutSendTest, ShortOrNullRecordIsRefusedBeforeAnything)
{
    ko_call_register_signaling_xmpp_callback(&record_send, 1, nullptr);
    Rec r = mute();
    // Both calls come with a working callback, so a count of zero shows that the record was turned
    // down before delivery. The second length is a byte short of the header, from which kind and
    // peer would be read.
    EXPECT_EQ(voip_signaling_outgoing_xml(nullptr, r.len), PJ_EBUG);
    EXPECT_EQ(voip_signaling_outgoing_xml(r.msg(), sizeof(ko_call_common_header_t) - 1), PJ_EBUG);
    EXPECT_EQ(sent_.calls, 0);
}

TEST_F(KoSignalingXmlOutSendTest, KindWithoutFormIsReportedWithItsName)
{
    ko_call_register_signaling_xmpp_callback(&record_send, 1, nullptr);
    Rec r;
    // A kind that has a record type and a name but no outgoing stanza. The status of the builder
    // is passed on unchanged, and the same value, 70012 for PJ_ENOTSUP, stands in the log beside
    // the name.
    auto *m = new_rec<ko_call_group_info_msg_t>(r, kMessageTypeGroupInfo);
    set_hdr(m->hdr, nullptr);
    EXPECT_EQ(voip_signaling_outgoing_xml(r.msg(), r.len), PJ_ENOTSUP);
    EXPECT_TRUE(log_.contains(
        "send_signaling_message: failed to create xml MESSAGE:  GroupInfo with error code 70012"));
    EXPECT_EQ(sent_.calls, 0);
}

} // namespace
