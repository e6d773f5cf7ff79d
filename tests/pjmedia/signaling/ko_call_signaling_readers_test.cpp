/*
 * Exercises the functions that turn XML-like call signaling nodes into fixed-size C structs, from
 * single endpoints up to group descriptions and voice parameter sets. A test builds a node with
 * the N builder, wraps it in a reader through the fixture's r(), calls one reading function and
 * checks the return value, the filled struct and often the log line. Length and count limits are
 * probed on both sides of the boundary in many of the tables. Much of the work is in telling three
 * outcomes apart: refusal, success with a default for something absent, and success with unusable
 * input dropped. Output variables are often preloaded with odd values, so that a field the reader
 * forgot to write shows up.
 */
#include "ko_call_signaling_test_util.h"

#include <pj/errno.h>
#include <pj/sock.h>
#include "ko_call_signaling_readers.h"
#include <pjmedia/params/ko_voip_params_defaults.h>

#include <arpa/inet.h>

#include <memory>
#include <string>

namespace {

using namespace sigtest;

// Base for the tests here; the pool_ and log_ members they use are inherited from SignalingTest.
class SigReaders : public SignalingTest
{
protected:
    xmpp_node_reader r(const N &n) { return xmpp_node_reader(tree(n)); }
};

/* ------------------------------------------------------------ endpoints */

struct EndpointCase
{
    // Also becomes the test name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    // How many leading bytes of the sample are handed to the decoder.
    size_t len;
    bool ok;
    bool v4, v6;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of a raw byte dump of the struct.
void PrintTo(const EndpointCase &c, std::ostream *os)
{
    *os << c.name;
}

class SigReadersEndpoint : public SigReaders, public ::testing::WithParamInterface<EndpointCase>
{};

// An endpoint has no type tag, so its length alone selects the form: 6 bytes is an IPv4 address
// and port, 18 is IPv6 and port, and 24 is the IPv4 form followed by the IPv6 one.
TEST_P(SigReadersEndpoint, OnlyTheThreeWireLengthsDecode)
{
    const EndpointCase &c = GetParam();
    // 6 + 18 + 1 = 25 bytes, so even the longest case has real data to copy. The trailing 0xEE
    // only gets used by that case.
    bytes full = cat(cat(te4(10, 0, 0, 1, 3478), te6(7, 443)), {0xEE});
    /* Exact-size heap copy: a read past len shows under ASan. */
    std::unique_ptr<pj_uint8_t[]> buf(new pj_uint8_t[c.len ? c.len : 1]);
    // The first 18 bytes of the combined sample would begin with the IPv4 part, so the pure IPv6
    // case needs its own source. The other lengths are plain prefixes of the combined sample.
    bytes src = c.len == 18 ? te6(7, 443) : full;
    std::memcpy(buf.get(), src.data(), c.len);
    ko_call_te_addr_t te;
    EXPECT_EQ(decode_endpoint({buf.get(), c.len}, &te), c.ok);
    // Both flags are checked for refused lengths too, and te is not initialised here, so the
    // decoder has to clear them even when it returns false.
    EXPECT_EQ(te.has_ipv4 != 0, c.v4);
    EXPECT_EQ(te.has_ipv6 != 0, c.v6);
    if (!c.ok) {
        EXPECT_TRUE(log_.contains("endpoints size (" + std::to_string(c.len) +
                                  ") not supported"));
    }
    if (c.v4) {
        EXPECT_EQ(std::memcmp(te.ipv4, "\x0a\x00\x00\x01", 4), 0);
        // Ports stay in network byte order inside the struct, hence ntohs before comparing.
        EXPECT_EQ(ntohs(te.ipv4_port), 3478);
    }
    if (c.v6) {
        // The IPv6 sample starts with 0x20 and ends with the first argument of te6, so checking
        // both ends shows that the 16 bytes were copied from the right offset. In the 24-byte case
        // that offset is 6.
        EXPECT_EQ(te.ipv6[0], 0x20);
        EXPECT_EQ(te.ipv6[15], 7);
        EXPECT_EQ(ntohs(te.ipv6_port), 443);
    }
}

// 5 and 7 surround the IPv4 length, 17 sits just below the IPv6 one and 25 just above the combined
// one.
INSTANTIATE_TEST_SUITE_P(Lengths, SigReadersEndpoint,
                         ::testing::Values(EndpointCase{"empty", 0, false, false, false},
                                           EndpointCase{"five", 5, false, false, false},
                                           EndpointCase{"ipv4", 6, true, true, false},
                                           EndpointCase{"seven", 7, false, false, false},
                                           EndpointCase{"seventeen", 17, false, false, false},
                                           EndpointCase{"ipv6", 18, true, false, true},
                                           EndpointCase{"both", 24, true, true, true},
                                           EndpointCase{"twentyfive", 25, false, false, false}),
                         [](const auto &i) { return std::string(i.param.name); });

// A candidate holds one port next to its two address fields, unlike a relay endpoint. When both
// forms arrive, the IPv4 address and port 5000 are kept and the IPv6 half with port 6000 is
// dropped.
TEST_F(SigReaders, BothFormsInACandidateKeepTheIpv4AddressAndPort)
{
    ko_call_candidate_list_t list;
    std::vector<xmpp_node_reader> tes = {
        r(N("te").a("priority", "0x1fe").a("portpredicting", "1").d(cat(te4(1, 2, 3, 4, 5000),
                                                                        te6(9, 6000)))),
        r(N("te").d(bytes{1, 2, 3})),   /* counted, stays zero */
        r(N("te").a("priority", "7").d(te6(9, 6000))),
    };
    ASSERT_TRUE(read_candidates(list_of(tes), &list));
    // An element that fails to decode still takes its slot, so later candidates keep the index
    // they had in the message.
    EXPECT_EQ(list.count, 3);
    EXPECT_EQ(std::memcmp(list.candidates[0].addr.ipv4, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(ntohs(list.candidates[0].addr.port), 5000);
    EXPECT_EQ(list.candidates[0].addr.ipv6[0], 0);
    // The text is parsed with its 0x prefix and cut to 8 bits: 0x1fe is 510, which leaves 0xfe.
    EXPECT_EQ(list.candidates[0].priority, 0xfe);
    EXPECT_EQ(list.candidates[0].port_predicting, 1u);
    ko_call_candidate_t zero{};
    // Compares the raw bytes of the slot, so the reader has to zero the entry as a whole and must
    // not leave the fields it parsed before the address failed.
    EXPECT_EQ(std::memcmp(&list.candidates[1], &zero, sizeof(zero)), 0);
    EXPECT_EQ(list.candidates[2].addr.ipv6[15], 9);
    EXPECT_EQ(ntohs(list.candidates[2].addr.port), 6000);
    EXPECT_EQ(list.candidates[2].port_predicting, 0u);
}

TEST_F(SigReaders, CandidateListTakesTwentyElementsAndRefusesMore)
{
    // The addresses differ in their last byte, so the twenty elements are distinct candidates.
    std::vector<xmpp_node_reader> tes;
    for (int i = 0; i < 20; ++i)
        tes.push_back(r(N("te").d(te4(1, 1, 1, (pj_uint8_t)i, 1))));
    ko_call_candidate_list_t list;
    EXPECT_TRUE(read_candidates(list_of(tes), &list));
    EXPECT_EQ(list.count, 20);
    // The 21st element makes the whole read fail. Relay lists behave differently: there the
    // surplus is dropped and the read succeeds.
    tes.push_back(r(N("te").d(te4(1, 1, 1, 99, 1))));
    EXPECT_FALSE(read_candidates(list_of(tes), &list));
    EXPECT_TRUE(log_.contains("Candidate list size is too large"));
}

/* ---------------------------------------------------------------- relay */

N good_relay()
{
    // A relay that uses the largest sizes the tests accept: a 256-byte token and a 24-byte key.
    // The two endpoints share relay_id 3 and differ in protocol and port, which is what lets the
    // reader merge them into one entry.
    return N("relay")
        .a("transaction-id", "77")
        .a("attribute_padding", "1")
        .c(N("token").d(bytes(256, 0xAB)))
        .c(N("token").d(bytes{1, 2}))
        .c(N("te").a("relay_id", "3").a("token_id", "1").d(te4(9, 9, 9, 9, 3480)))
        .c(N("te").a("relay_id", "3").a("token_id", "1").a("protocol", "1").d(
            te4(9, 9, 9, 9, 443)))
        .c(N("key").d(bytes(24, 0x5A)));
}

TEST_F(SigReaders, RelayWithTokensEndpointsAndKey)
{
    ko_call_relay_info_t info;
    ASSERT_TRUE(read_relay(r(good_relay()), &info, true));
    EXPECT_EQ(info.token_count, 2);
    EXPECT_EQ(info.tokens[0].length, 256u);
    EXPECT_EQ(info.tokens[0].bytes[255], 0xAB);
    EXPECT_EQ(info.tokens[1].length, 2u);
    ASSERT_EQ(info.relays.count, 1);   /* one relay id, both protocols */
    const ko_call_relay_entry_t &e = info.relays.relays[0];
    EXPECT_EQ(e.relay_id, 3);
    EXPECT_EQ(e.token_id, 1);
    // The endpoint without a protocol attribute lands in the UDP slot and the one with protocol 1
    // in the TCP slot.
    EXPECT_EQ(ntohs(e.addr[KO_CALL_RELAY_PROTO_UDP].ipv4_port), 3480);
    EXPECT_EQ(ntohs(e.addr[KO_CALL_RELAY_PROTO_TCP].ipv4_port), 443);
    EXPECT_EQ(info.relay_key_len, 24u);
    EXPECT_EQ(info.relay_key[23], 0x5A);
    EXPECT_EQ(info.transaction_id, 77u);
    EXPECT_EQ(info.attribute_padding, 1u);
}

TEST_F(SigReaders, AbsentRelayFailsOnlyWhenRequired)
{
    ko_call_relay_info_t info;
    EXPECT_FALSE(read_relay(xmpp_node_reader(), &info, true));
    EXPECT_TRUE(read_relay(xmpp_node_reader(), &info, false));
    // A permitted absence still leaves the struct in a defined state: the transaction id holds the
    // "none" marker, so callers can tell it from a real id.
    EXPECT_EQ(info.transaction_id, KO_CALL_MSG_NONE_U32);
}

struct BadRelayCase
{
    const char *name;
    N relay;
    // With nullptr the test checks only that the relay is refused, not which line is logged.
    const char *log;    /* or nullptr */
};

void PrintTo(const BadRelayCase &c, std::ostream *os)
{
    *os << c.name;
}

// Builds a relay without attributes from the given children, keeping their order. The list is
// taken by value so that its nodes can be moved out.
N relay_with(std::vector<N> kids)
{
    N n("relay");
    for (N &k : kids)
        n.kids.push_back(std::move(k));
    return n;
}

// The default of 4 bytes is an acceptable token length, for rows whose fault lies elsewhere.
N tok(size_t len = 4)
{
    return N("token").d(bytes(len, 1));
}
// Always writes the protocol attribute, unlike the endpoints in good_relay, so a row can name a
// protocol that yields no usable relay.
N te_of(bytes b, const char *protocol = "0")
{
    return N("te").a("protocol", protocol).d(std::move(b));
}

class SigReadersBadRelay : public SigReaders, public ::testing::WithParamInterface<BadRelayCase>
{};

// Passes true for required, though the relay is present in these cases, so a refusal comes from
// the content and not from absence.
TEST_P(SigReadersBadRelay, IsRefusedWithItsLine)
{
    ko_call_relay_info_t info;
    EXPECT_FALSE(read_relay(r(GetParam().relay), &info, true));
    if (GetParam().log) {
        EXPECT_TRUE(log_.contains(GetParam().log));
    }
}

std::vector<BadRelayCase> bad_relays()
{
    // Nine tokens plus a valid endpoint, so the token count is the only thing wrong with that
    // relay.
    std::vector<N> nine_tokens;
    for (int i = 0; i < 9; ++i)
        nine_tokens.push_back(tok());
    nine_tokens.push_back(te_of(te4(1, 1, 1, 1, 1)));
    // Keep each row to a single fault; a second one could cause the refusal and hide a broken
    // check. The long token and long key are one byte over the sizes in good_relay, 257 against
    // 256 and 25 against 24. The te_and_te2 row uses two valid endpoints, so only the mix of node
    // names is refused.
    return {
        {"no_token", relay_with({te_of(te4(1, 1, 1, 1, 1))}), "bad relay tokens count 0"},
        {"nine_tokens", relay_with(std::move(nine_tokens)), "bad relay tokens count 9"},
        {"token_too_long", relay_with({tok(257), te_of(te4(1, 1, 1, 1, 1))}),
         "bad relay token at index 0"},
        {"no_endpoints", relay_with({tok()}), "can not find any relay endpoints"},
        {"te_and_te2",
         relay_with({tok(), te_of(te4(1, 1, 1, 1, 1)), N("te2").d(te4(1, 1, 1, 2, 1))}),
         "can not receive both te and te2 endpoints"},
        {"empty_endpoint", relay_with({tok(), N("te").d(bytes{})}),
         "can not have empty addr in relay endpoint"},
        {"only_protocol_2",
         relay_with({tok(), te_of(te4(1, 1, 1, 1, 1), "2"), te_of(te4(1, 1, 1, 2, 1), "2")}),
         nullptr},
        {"no_endpoint_decodes", relay_with({tok(), te_of(bytes{1, 2, 3})}), nullptr},
        {"key_too_long", relay_with({tok(), te_of(te4(1, 1, 1, 1, 1)), N("key").d(bytes(25, 1))}),
         nullptr},
        {"key_empty", relay_with({tok(), te_of(te4(1, 1, 1, 1, 1)), N("key").d(bytes{})}),
         nullptr},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, SigReadersBadRelay, ::testing::ValuesIn(bad_relays()),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(SigReaders, RelayListKeepsEightRelaysAndDropsTheRest)
{
    // Uses te2 nodes alone, which are accepted as long as no te node stands beside them.
    std::vector<N> kids = {tok()};
    for (int i = 0; i < 10; ++i)
        kids.push_back(N("te2").a("relay_id", std::to_string(i)).d(te6((pj_uint8_t)i, 3478)));
    ko_call_relay_info_t info;
    ASSERT_TRUE(read_relay(r(relay_with(std::move(kids))), &info, true));
    EXPECT_EQ(info.relays.count, KO_CALL_MAX_RELAYS);
    // Ids run from 0 to 9 in message order, so id 7 in the last slot shows that the first eight
    // were kept and 8 and 9 were dropped.
    EXPECT_EQ(info.relays.relays[7].relay_id, 7);
}

// Endpoints with the same relay id are merged, so a missing id cannot simply default to 0: these
// two servers would collapse into one entry. The position in the list keeps them apart.
TEST_F(SigReaders, RelayIdDefaultsToTheIndex)
{
    ko_call_relay_list_t list;
    ASSERT_TRUE(read_relay_endpoints(list_of({r(N("te").d(te4(1, 1, 1, 1, 1))),
                                              r(N("te").d(te4(1, 1, 1, 2, 1)))}),
                                     &list));
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.relays[0].relay_id, 0);
    EXPECT_EQ(list.relays[1].relay_id, 1);
}

/* ----------------------------------------------------- small elements */

TEST_F(SigReaders, AudioRateSets)
{
    // The result is a bit set with one bit per known rate. A numeric rate outside the set, such as
    // 44100, is not an error and gives an empty set.
    const struct
    {
        const char *rate;
        pj_uint32_t set;
    } cases[] = {{"48000", 8}, {"24000", 4}, {"16000", 2}, {"8000", 1}, {"44100", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        // Starts at 99, a value no row expects, so the 0 for 44100 has to be written by the
        // reader.
        pj_uint32_t rates = 99;
        EXPECT_TRUE(read_audio(r(N("audio").a("enc", "opus").a("rate", c.rate)), &rates));
        EXPECT_EQ(rates, c.set);
    }
    pj_uint32_t rates = 0;
    EXPECT_FALSE(read_audio(xmpp_node_reader(), &rates));
    EXPECT_FALSE(read_audio(r(N("audio").a("rate", "16000")), &rates));        /* no enc */
    // Text that is not a number fails, unlike a number that is merely unsupported.
    EXPECT_FALSE(read_audio(r(N("audio").a("enc", "opus").a("rate", "x")), &rates));
}

TEST_F(SigReaders, KeyLengthMustBeOneToTheCapacity)
{
    const struct
    {
        size_t len;
        bool ok;
    } cases[] = {{0, false}, {1, true}, {32, true}, {33, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        pj_uint8_t key[32] = {};
        // The length works in both directions: buffer capacity going in, key length coming out. It
        // must be set again before another call, because a refused read leaves 0 in it.
        pj_uint64_t len = sizeof(key);
        EXPECT_EQ(read_key(r(N("enc").d(bytes(c.len, 0x11))), key, sizeof(key), &len, false),
                  c.ok);
        EXPECT_EQ(len, c.ok ? c.len : 0u);
        if (!c.ok) {
            EXPECT_TRUE(log_.contains("bad enc size " + std::to_string(c.len)));
        }
    }
    pj_uint8_t key[32];
    pj_uint64_t len = sizeof(key);
    // The last argument makes the node optional. When true, a missing node is a success with
    // length 0; when false, it is a logged failure.
    EXPECT_TRUE(read_key(xmpp_node_reader(), key, sizeof(key), &len, true));
    EXPECT_EQ(len, 0u);
    len = sizeof(key);
    EXPECT_FALSE(read_key(xmpp_node_reader(), key, sizeof(key), &len, false));
    EXPECT_TRUE(log_.contains("enc node is missing"));
    /* A capacity claimed above the buffer is held to the buffer. */
    len = 1000;
    EXPECT_FALSE(read_key(r(N("enc").d(bytes(33, 1))), key, sizeof(key), &len, false));
}

// Three outcomes are possible. A missing or non-numeric version fails the read. A version of 0, a
// content of 65 bytes or no content succeeds but leaves an empty blob, version -1 and length 0.
// Otherwise version and bytes are kept, up to 64 bytes.
TEST_F(SigReaders, CapabilityVersionAndLength)
{
    const struct
    {
        const char *name;
        N node;
        bool ok;
        int version;
        unsigned length;
    } cases[] = {
        {"kept", N("capability").a("ver", "1").d(bytes{0x01, 0x04, 0xF7, 0x03, 0xDE, 0x03}), true,
         1, 6},
        {"version_zero", N("capability").a("ver", "0").d(bytes{1}), true, -1, 0},
        {"no_ver", N("capability").d(bytes{1}), false, -1, 0},
        {"ver_not_a_number", N("capability").a("ver", "v1").d(bytes{1}), false, -1, 0},
        {"sixty_four", N("capability").a("ver", "2").d(bytes(64, 1)), true, 2, 64},
        {"sixty_five", N("capability").a("ver", "2").d(bytes(65, 1)), true, -1, 0},
        {"no_content", N("capability").a("ver", "2"), true, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ko_call_capability_blob_t blob;
        EXPECT_EQ(read_capability(r(c.node), &blob), c.ok);
        // The blob is examined only after success, so its state after a refusal is not pinned down
        // here.
        if (c.ok) {
            EXPECT_EQ(blob.version, c.version);
            EXPECT_EQ(blob.length, c.length);
        }
    }
    ko_call_capability_blob_t blob;
    EXPECT_TRUE(read_capability(xmpp_node_reader(), &blob));
    EXPECT_EQ(blob.version, -1);
}

// Defaults belong to a missing node: 2 for keygen, 3 for the medium. For keygen, a node that is
// present but lacks its attribute is refused and does not fall back to the default.
TEST_F(SigReaders, KeygenAndMediumDefaultsAndNumbers)
{
    pj_uint32_t v = 0;
    EXPECT_TRUE(read_keygen(xmpp_node_reader(), &v));
    EXPECT_EQ(v, 2u);
    EXPECT_TRUE(read_keygen(r(N("encopt").a("keygen", "0x3")), &v));
    EXPECT_EQ(v, 3u);
    EXPECT_FALSE(read_keygen(r(N("encopt")), &v));
    EXPECT_TRUE(read_net_medium(xmpp_node_reader(), &v));
    EXPECT_EQ(v, 3u);
    EXPECT_TRUE(read_net_medium(r(N("net").a("medium", "2")), &v));
    EXPECT_EQ(v, 2u);
    EXPECT_FALSE(read_net_medium(r(N("net").a("medium", "wifi")), &v));
}

TEST_F(SigReaders, UploadOptions)
{
    ko_call_fs_upload_options_t o;
    ASSERT_TRUE(read_fs_upload_options(r(N("offer").c(N("dontuploadfieldstat"))), &o));
    EXPECT_EQ(o.upload_field_stats, 0u);
    // No userrate child gives the "none" marker, which stays distinct from a userrate child
    // without an interval, read as 86400 below.
    EXPECT_EQ(o.userrate_interval, KO_CALL_MSG_NONE_U32);
    EXPECT_EQ(o.self_bad_asn, 0u);
    ASSERT_TRUE(read_fs_upload_options(r(N("offer")
                                             .c(N("uploadfieldstat"))
                                             .c(N("userrate"))
                                             .c(N("client").a("self_bad_asn", "5"))),
                                       &o));
    EXPECT_EQ(o.upload_field_stats, 1u);
    EXPECT_EQ(o.userrate_interval, 86400u);
    // Stored as a flag: the attribute value 5 reads back as 1.
    EXPECT_EQ(o.self_bad_asn, 1u);
    ASSERT_TRUE(read_fs_upload_options(r(N("offer").c(N("userrate").a("interval", "60"))), &o));
    EXPECT_EQ(o.userrate_interval, 60u);
    // These options have no optional mode, so a missing root is a failure.
    EXPECT_FALSE(read_fs_upload_options(xmpp_node_reader(), &o));
}

TEST_F(SigReaders, GroupJidIsCutTo79Characters)
{
    char field[80];
    // Filled with non-zero bytes so that the terminator has to come from the reader. Without it,
    // the strlen below would run off the end of the array.
    std::memset(field, 'x', sizeof(field));
    EXPECT_TRUE(read_group_jid(xmpp_node_reader(), field));
    EXPECT_EQ(field[0], '\0');
    // A jid that is too long is shortened and still counts as success: of 100 characters, 79 fit
    // beside the terminator in the 80-byte field.
    EXPECT_TRUE(read_group_jid(r(N("meta").a("group_jid", std::string(100, 'g'))), field));
    EXPECT_EQ(std::strlen(field), 79u);
}

/* ---------------------------------------------------------------- video */

TEST_F(SigReaders, VideoEncodings)
{
    // The codec is a bit set: h.264 is 1, vp8 is 2, and the combined name gives 3. Orientation 3
    // is kept while 5 is read as 0 without failing. The required flag is satisfied by either enc
    // or dec, but an unknown enc or a dec of 64 characters is refused even when nothing is
    // required.
    const struct
    {
        const char *name;
        N node;
        bool required;
        bool ok;
        pj_uint32_t codec, orientation;
    } cases[] = {
        {"vp8", N("video").a("enc", "vp8").a("device_orientation", "3"), true, true, 2, 3},
        {"h264", N("video").a("enc", "h.264"), true, true, 1, 0},
        {"both", N("video").a("enc", "vp8/h.264").a("device_orientation", "5"), true, true, 3, 0},
        {"dec_only", N("video").a("dec", "vp8"), true, true, 0, 0},
        {"neither_required", N("video").a("screen_width", "640"), true, false, 0, 0},
        {"neither_optional", N("video"), false, true, 0, 0},
        {"vp9", N("video").a("enc", "vp9"), false, false, 0, 0},
        {"dec_64", N("video").a("enc", "vp8").a("dec", std::string(64, 'd')), false, false, 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ko_call_video_info_t v{};
        // The caller marks the video as present before the call, and fill_video clears the mark
        // when it refuses the node, as checked after the loop.
        v.present = 1;
        EXPECT_EQ(fill_video(r(c.node), &v, c.required), c.ok);
        if (c.ok) {
            EXPECT_EQ(v.codec, c.codec);
            EXPECT_EQ(v.device_orientation, c.orientation);
        }
    }
    // The log is not cleared between rows, so the lines of two different rows can be checked
    // together here.
    EXPECT_TRUE(log_.contains("fill_video: unknown video encoding vp9"));
    EXPECT_TRUE(log_.contains("required attribute 'enc' or 'dec' is missing"));

    ko_call_video_info_t v{};
    v.present = 1;
    EXPECT_FALSE(fill_video(r(N("video").a("enc", "vp9")), &v, false));
    EXPECT_EQ(v.present, 0u);
    ASSERT_TRUE(fill_video(r(N("video")
                                 .a("enc", "vp8")
                                 .a("screen_width", "1280")
                                 .a("screen_height", "720")
                                 .a("enc_supported", "1")
                                 .a("dec", std::string(63, 'd'))),
                           &v, true));
    EXPECT_EQ(v.screen_width, 1280u);
    EXPECT_EQ(v.screen_height, 720u);
    EXPECT_EQ(v.enc_supported, 1u);
    // 63 characters is the longest dec that is accepted; it comes back whole, not cut.
    EXPECT_EQ(std::strlen(v.dec), 63u);
}

/* ---------------------------------------------------------- group info */

N participant(const std::string &user, int device)
{
    // A complete participant node in the one-device-per-node form. The device number appears in
    // both the jid and the device name, so a test can trace which node a slot came from.
    return N("participant")
        .a("jid", device_text(user, 0, device))
        .a("state", "connected")
        .a("device", "dev" + std::to_string(device))
        .a("pid", "12")
        .a("platform", "windows")
        .c(N("capability").a("ver", "1").d(bytes{1, 1, 0xF7}));
}

// Supplies the group attributes so that callers vary only the children. It always names a media
// type, so a test about a missing one has to build its node by hand.
N group_of(std::vector<N> kids)
{
    N n = N("group_info").a("media", "video").a("transaction-id", "9").a("rekey", "1");
    for (N &k : kids)
        n.kids.push_back(std::move(k));
    return n;
}

TEST_F(SigReaders, GroupParticipantCountsOneToSeven)
{
    for (int count : {0, 1, 7, 8}) {
        SCOPED_TRACE(count);
        std::vector<N> kids;
        // The last digit of the user differs for each participant, so the count is of distinct
        // users.
        for (int i = 0; i < count; ++i)
            kids.push_back(participant("1555000" + std::to_string(i), i));
        ko_call_group_info_t g;
        bool ok = read_group_info(pool_, r(group_of(std::move(kids))), &g, true);
        EXPECT_EQ(ok, count >= 1 && count <= 7);
        if (ok) {
            EXPECT_EQ(g.participant_count, (pj_uint32_t)count);
            // 0 marks a group built from participant nodes; the same field is 1 when the group
            // came from user nodes.
            EXPECT_EQ(g.user_format, 0u);
            EXPECT_EQ(g.media_type, 2u);
            EXPECT_EQ(g.transaction_id, 9u);
            EXPECT_EQ(g.rekey, 1u);
        } else {
            EXPECT_TRUE(log_.contains("group_info has a bad participant size " +
                                      std::to_string(count)));
        }
    }
}

// The participant form is converted to the user form: the device jid yields the user jid, and the
// device becomes the single entry in that user's device list.
TEST_F(SigReaders, ParticipantNodeGivesOneDeviceAndItsUser)
{
    ko_call_group_info_t g;
    ASSERT_TRUE(read_group_info(pool_, r(group_of({participant("15551234567", 3)})), &g, true));
    const ko_call_participant_info_t &p = g.participants[0];
    EXPECT_EQ(jid_text(p.user_jid), user_text("15551234567"));
    EXPECT_EQ(p.device_count, 1u);
    EXPECT_EQ(jid_text(p.devices[0].device_jid), device_text("15551234567", 0, 3));
    EXPECT_STREQ(p.devices[0].device, "dev3");
    EXPECT_EQ(p.devices[0].pid, 12);
    EXPECT_EQ(p.devices[0].capability.version, 1);
    EXPECT_EQ(p.devices[0].capability.length, 3u);
    EXPECT_NE(p.state, 0u);
}

/* A peer's offer names no media type for its group; the server's group
 * descriptions do. */
TEST_F(SigReaders, GroupMediaTypeIsOptional)
{
    // An unknown name is treated like an absent one and gives 0 without failing the group. The
    // match is case-sensitive, so VIDEO is unknown.
    const struct
    {
        const char *name;
        const char *media;      /* NULL: no attribute */
        pj_uint32_t type;
    } cases[] = {
        {"absent", nullptr, 0}, {"audio", "audio", 1}, {"video", "video", 2},
        {"none", "none", 0},    {"unknown", "VIDEO", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        N node = N("group_info").c(participant("15550000001", 1));
        if (c.media)
            node.attrs.emplace_back("media", c.media);
        ko_call_group_info_t g;
        // A stale value that must be overwritten even when the attribute is absent.
        g.media_type = 99;
        ASSERT_TRUE(read_group_info(pool_, r(node), &g, true));
        EXPECT_EQ(g.media_type, c.type);
        EXPECT_EQ(g.participant_count, 1u);
    }
}

TEST_F(SigReaders, GroupInfoShapesThatAreRefused)
{
    // The user in the mixed row carries an error, which makes it valid without devices, so the mix
    // of node kinds is the only fault in that group.
    const struct
    {
        const char *name;
        N node;
        const char *log;
    } cases[] = {
        {"users_and_participants",
         group_of({participant("15550000001", 1),
                   N("user").a("jid", user_text("15550000002")).a("error", "403")}),
         "group_info should not contain both <user> and <participant> nodes"},
        {"participant_without_jid", group_of({N("participant")}),
         "failed to parse participant node to new format!"},
        {"participant_video_without_dec",
         group_of({N("participant").a("jid", device_text("1555", 0, 1)).c(N("video"))}),
         "device video has no dec"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row so that a line logged by an earlier row cannot satisfy the check.
        log_.clear();
        ko_call_group_info_t g;
        EXPECT_FALSE(read_group_info(pool_, r(c.node), &g, true));
        EXPECT_TRUE(log_.contains(c.log));
    }
    ko_call_group_info_t g;
    EXPECT_TRUE(read_group_info(pool_, xmpp_node_reader(), &g, false));
    EXPECT_FALSE(read_group_info(pool_, xmpp_node_reader(), &g, true));
    EXPECT_TRUE(log_.contains("group_info is missing"));
}

// A user with a non-zero error is nacked and must have no devices; a user without an error must
// list at least one. Breaking either half of the rule refuses the node.
TEST_F(SigReaders, UserNodesWithAndWithoutErrors)
{
    ko_call_participant_info_t p;
    ko_call_participant_info_init(&p);
    ASSERT_TRUE(fill_user_info_from_user_node(
        r(N("user").a("jid", user_text("15551111111")).a("error", "403").a("state", "connected")),
        pool_, &p));
    EXPECT_EQ(p.error, 403u);
    // The node says connected, but for a nacked user the state attribute is not taken over.
    EXPECT_EQ(p.state, 0u);
    EXPECT_EQ(p.device_count, 0u);

    // Starts again from the initial values, since the previous call left error 403 in the struct.
    ko_call_participant_info_init(&p);
    EXPECT_FALSE(fill_user_info_from_user_node(r(N("user").a("jid", user_text("15551111111"))),
                                               pool_, &p));
    EXPECT_TRUE(log_.contains("List of devices missing for a user that is not nacked"));
    EXPECT_FALSE(fill_user_info_from_user_node(
        r(N("user")
              .a("jid", user_text("15551111111"))
              .a("error", "1")
              .c(N("device").a("jid", device_text("15551111111", 0, 1)))),
        pool_, &p));
    EXPECT_TRUE(log_.contains("Should have no device for a nacked user"));
    EXPECT_FALSE(fill_user_info_from_user_node(r(N("user")), pool_, &p));
    EXPECT_TRUE(log_.contains("fill_user_info_from_user_node Missing user jid"));
    EXPECT_FALSE(fill_user_info_from_user_node(r(N("user").a("jid", "no-at-sign")), pool_, &p));
    EXPECT_TRUE(log_.contains("fill_user_info_from_user_node Failed to fill create jid"));
}

TEST_F(SigReaders, UserWithMoreDevicesThanASlotKeepsFive)
{
    N user = N("user").a("jid", user_text("15552222222")).a("phash", "0123456789abcdef");
    // Two more devices than a slot holds. The first five are kept in order and the rest are
    // dropped without refusing the user.
    for (int i = 0; i < 7; ++i)
        user.kids.push_back(N("device").a("jid", device_text("15552222222", 0, i)));
    ko_call_participant_info_t p;
    ko_call_participant_info_init(&p);
    ASSERT_TRUE(fill_user_info_from_user_node(r(user), pool_, &p));
    EXPECT_EQ(p.device_count, 5u);
    EXPECT_EQ(jid_text(p.devices[4].device_jid), device_text("15552222222", 0, 4));
    // The 16-character hash is cut to its first 10 characters.
    EXPECT_STREQ(p.phash, "0123456789");
    // The node has no state attribute, so 1 is the state a user with devices gets by default.
    EXPECT_EQ(p.state, 1u);

    /* Seven users read (each with too many devices), eight are refused. */
    std::vector<N> users(7, user);
    ko_call_group_info_t g;
    ASSERT_TRUE(read_group_info(pool_, r(group_of(users)), &g, true));
    // The seven users are copies with the same jid, and they still fill seven slots: the reader
    // does not merge duplicates.
    EXPECT_EQ(g.participant_count, 7u);
    EXPECT_EQ(g.user_format, 1u);
    users.push_back(user);
    EXPECT_FALSE(read_group_info(pool_, r(group_of(users)), &g, true));
}

TEST_F(SigReaders, DeviceFieldsAndBounds)
{
    ko_call_device_info_t d;
    ko_call_device_info_init(&d);
    ASSERT_TRUE(fill_device_info(r(N("device")
                                       .a("jid", user_text("15553333333"))
                                       .a("error", "-2")
                                       .a("pid", "0x10001")
                                       .c(N("video").a("dec", "vp8"))),
                                 pool_, &d));
    /* A user text names the primary device. */
    EXPECT_TRUE(ko_call_jid_is_primary_device(d.device_jid));
    // Negative error text is accepted and stored as its unsigned 32-bit wrap-around.
    EXPECT_EQ(d.error, (pj_uint32_t)-2);
    // 0x10001 is 65537, and its low 16 bits are 1.
    EXPECT_EQ(d.pid, 1);    /* kept as 16 bits */
    EXPECT_STREQ(d.dec, "vp8");
    EXPECT_EQ(d.platform, 0u);
    EXPECT_EQ(d.capability.version, -1);

    ko_call_device_info_init(&d);
    ASSERT_TRUE(fill_device_info(r(N("device").a("jid", device_text("1555", 1, 2))), pool_, &d));
    // Without a pid attribute the field holds the "none" marker rather than 0, so a real pid of 0
    // stays distinguishable.
    EXPECT_EQ(d.pid, KO_CALL_MSG_NONE_PID);
    EXPECT_FALSE(fill_device_info(r(N("device")
                                        .a("jid", device_text("1555", 1, 2))
                                        .c(N("video").a("dec", std::string(64, 'd')))),
                                  pool_, &d));
    EXPECT_FALSE(fill_device_info(r(N("device")), pool_, &d));
    EXPECT_TRUE(log_.contains("fill_device_info Missing device jid"));
    // The text is a well-formed jid, but its server is the group one, which cannot name a device.
    EXPECT_FALSE(fill_device_info(r(N("device").a("jid", "x@" KO_CALL_JID_DEFAULT_GROUP_SERVER)),
                                  pool_, &d));
    EXPECT_TRUE(log_.contains("fill_device_info Failed to create jid"));
}

/* ------------------------------------------------------ parameter sets */

TEST_F(SigReaders, ParameterSetsReadWithinTheirContent)
{
    // The bitrate is quoted, so this also covers numbers that arrive as JSON strings.
    const std::string json = "{\"rc\":{\"init_bitrate\":\"41000\"}}";
    /* The content carries no terminating zero; the reader must not look
     * past it (the buffer is exactly the text). */
    N root = N("offer")
                 .c(N("voip_settings").a("uncompressed", "1").a("jid", user_text("1555")).d(json))
                 .c(N("voip_settings").a("uncompressed", "1").d(json))
                 .c(N("audio").a("enc", "opus").a("rate", "8000"))
                 .c(N("rte").d(te4(10, 1, 2, 3, 3478)));
    std::vector<voip_params_t> params(5);
    // Capacity of the array going in, number of sets read coming out.
    pj_size_t count = 5;
    ASSERT_TRUE(read_voip_settings(pool_, "call-1", r(root), params.data(), &count, true));
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(params[0].rate_control.audio.def.init_bitrate, 41000);
    EXPECT_EQ(params[1].rate_control.audio.def.init_bitrate, 41000);
    EXPECT_EQ(std::string(params[0].peer_jid), user_text("1555"));
    // A set without a jid attribute gets an empty peer, which tells it apart from the set meant
    // for one peer.
    EXPECT_EQ(params[1].peer_jid[0], '\0');
    // Taken from the audio element beside the sets, not from the JSON: a rate of 8000 gives bit 1,
    // as in AudioRateSets.
    EXPECT_EQ(params[0].audio_caps, 1);
    EXPECT_EQ(params[0].rte_addr.addr.sa_family, pj_AF_INET());

    // Two sets do not fit a capacity of one, and the read fails instead of keeping the first.
    count = 1;
    EXPECT_FALSE(read_voip_settings(pool_, "call-1", r(root), params.data(), &count, true));
    EXPECT_TRUE(log_.contains("received 2 voip_settings, expected 1"));
    // Set again because the call may have changed it.
    count = 1;
    EXPECT_FALSE(read_voip_settings(pool_, "call-1", r(N("offer")), params.data(), &count, true));
    EXPECT_TRUE(log_.contains("missing voip_settings"));
}

TEST_F(SigReaders, ParameterSetByTypeOnlyWhenTheRootNamesOne)
{
    voip_params_t p{};
    // Not a value the reader produces in these calls, so the 0 below proves that it was written.
    pj_uint32_t type = 9;
    // An attribute value that names no known type gives type 0 and succeeds, even though the node
    // has no voip_settings child.
    EXPECT_TRUE(read_voip_settings_by_type(pool_, "c", r(N("video").a("voip_settings", "x")),
                                           &type, &p));
    EXPECT_EQ(type, 0u);
    // Once a known type is named, its set has to be there. The type is still reported on failure,
    // here 2 for video.
    EXPECT_FALSE(read_voip_settings_by_type(pool_, "c", r(N("video").a("voip_settings", "video")),
                                            &type, &p));
    EXPECT_EQ(type, 2u);
    EXPECT_TRUE(read_voip_settings_by_type(
        pool_, "c",
        r(N("video").a("voip_settings", "audio").c(N("voip_settings").a("uncompressed", "1").d("{}"))),
        &type, &p));
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(p.audio_caps, ko_audio_caps_default);    /* no "audio" child: left alone */
}

} // namespace
