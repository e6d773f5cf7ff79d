/*
 * Checks the call helpers with fixed inputs and expected results: names and their reverse lookups,
 * socket and relay addresses, byte-order and alignment helpers, and the short texts used in logs.
 * Most cases loop over a table of rows and attach the row to the failure message through
 * SCOPED_TRACE or a streamed value. Cases that also check what was logged run on the
 * KoCallUtilsLogTest fixture and search log_; the rest are plain TESTs without an engine. Output
 * buffers are often prefilled with a marker byte, so a write past the end or a missing write shows
 * up. Refusals are tested next to successes, because the helpers report bad input through their
 * return value.
 */
#include "ko_test.h"

#include <pj/errno.h>
#include <pj/sock.h>
#include <pj/string.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/call/ko_call_utils.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::EngineTest;

/* Cases that check the log lines of refused input. */
class KoCallUtilsLogTest : public EngineTest
{
};

/* ----------------------------------------------------------------- names */

struct NameCase
{
    // Used only to label a failing row, since the function pointer beside it prints no readable
    // name.
    const char *fn;
    const char *(*name)(int);
    int value;
    const char *text;
};

// Rows sit on the edges of each value range: message kind 25 still has a text of its own, while 26
// and -1 get the fallback. Video states have a hole, with 9 and 20 named but 10 and 19 not, so a
// plain upper-bound check would not pass. Fallback texts differ per function and are compared
// exactly, including case and spacing.
const NameCase kNames[] = {
    {"message_kind", message_kind_name, 0, "MESSAGE:  None"},
    {"message_kind", message_kind_name, 2, "MESSAGE:  Offer Receipt"},
    {"message_kind", message_kind_name, 25, "MESSAGE:  LobbyAck"},
    {"message_kind", message_kind_name, 26, "UNKOWN MESSAGE"},
    {"message_kind", message_kind_name, -1, "UNKOWN MESSAGE"},
    {"participant_state", participant_state_name, 11, "invited"},
    {"participant_state", participant_state_name, 12, "UNKNOWN PARTICIPANT STATE"},
    {"video_state", video_state_name, 9, "kVideoStateUpgradeCancelByTimeout"},
    {"video_state", video_state_name, 10, "UNKNOWN VIDEO STATE"},
    {"video_state", video_state_name, 19, "UNKNOWN VIDEO STATE"},
    {"video_state", video_state_name, 20, "kVideoStateError"},
    {"network_medium", network_medium_name, 2, "Wifi"},
    {"network_medium", network_medium_name, 0, "Undefined"},
    {"transport_protocol", transport_protocol_name, 1, "TCP"},
    {"transport_protocol", transport_protocol_name, 2, "Undefined"},
    {"media_path_type", media_path_type_name, 3, "tcp relay"},
    {"media_path_type", media_path_type_name, 0, "none"},
    {"connection_type", connection_type_name, 4, "Mixed"},
    {"connection_type", connection_type_name, 5, "Undefined"},
    {"media_type", media_type_name, 2, "video"},
    {"media_type", media_type_name, 3, "unknown"},
    {"rotation", rotation_name, 4, "ROTATE_270DEG"},
    {"rotation", rotation_name, 0, "UNKNOWN"},
    {"device_orientation", device_orientation_name, 4, "kDeviceOrientationLandscapeRight"},
    {"device_orientation", device_orientation_name, 5, "WRONG ORIENT VALUE"},
    {"audio_route", audio_route_name, 3, "BLUETOOTH"},
    {"audio_route", audio_route_name, 5, "UNKNOWN"},
    {"aecm_mode", aecm_mode_name, 5, "kAecmDynamic"},
    {"aecm_mode", aecm_mode_name, 6, "UNKNOWN"},
    {"platform", platform_name, 8, "mac_os_electron"},
    {"platform", platform_name, 9, "unknown"},
    {"platform", platform_name, 11, "unknown"},
    {"platform", platform_name, -3, "unknown"},
};

TEST(KoCallUtilsNames, EachValueHasItsTextAndOthersTheFallback)
{
    for (const NameCase &c : kNames) {
        SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.value));
        EXPECT_STREQ(c.name(c.value), c.text);
    }
}

TEST(KoCallUtilsNames, ReverseLookupsAreExactAndInvertTheNames)
{
    // A round trip through the text must return the starting value, which also proves that no two
    // values in the range share a name. State 0 takes part too: its name has to map back to 0, the
    // same value that a failed lookup gives.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(participant_state_from_name(participant_state_name(i)), i);
    for (int i = 0; i < KO_PLATFORM_COUNT; ++i)
        EXPECT_EQ(platform_from_name(platform_name(i)), i);

    // Every text goes to all three lookups, so a row also shows that a word belonging to one table
    // is not matched by another: "windows" is platform 6 but state 0 and media 0. "Windows" and
    // "invite" give 0 everywhere, which rules out matching that ignores case or accepts a prefix.
    struct
    {
        const char *text;
        int state, platform, media;
    } rows[] = {
        {"invited", 11, 0, 0},  {"unknown", 0, 0, 0}, {"Windows", 0, 0, 0},
        {"windows", 0, 6, 0},   {"video", 0, 0, 2},   {"audio", 0, 0, 1},
        {"Audio", 0, 0, 0},     {"invite", 0, 0, 0},  {"", 0, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(participant_state_from_name(r.text), r.state);
        EXPECT_EQ(platform_from_name(r.text), r.platform);
        EXPECT_EQ(media_type_from_name(r.text), r.media);
    }
    EXPECT_EQ(participant_state_from_name(nullptr), 0);
    EXPECT_EQ(platform_from_name(nullptr), 0);
    EXPECT_EQ(media_type_from_name(nullptr), 0);
}

TEST(KoCallUtilsNames, PlatformRuleBits)
{
    // Indexed by platform value, so it needs one entry for each value below KO_PLATFORM_COUNT;
    // adding a platform without extending it would make the loop read past the end. The bits do
    // not follow the platform order: platform 1 has bit 2 and platform 2 has bit 1.
    const int expected[] = {0, 2, 1, 6, 8, 14, 16, 18, 19};
    for (int p = 0; p < KO_PLATFORM_COUNT; ++p)
        EXPECT_EQ(platform_to_rule_bit(p), expected[p]) << p;
    // Out-of-range platforms give 0, which is also the answer for platform 0, so a caller cannot
    // tell the two apart by the result.
    EXPECT_EQ(platform_to_rule_bit(9), 0);
    EXPECT_EQ(platform_to_rule_bit(-1), 0);
}

TEST(KoCallUtilsNames, SelfPlatformFollowsTheAccountMode)
{
    // The mode outlives this test, so it is saved here and put back at the end. The checks in
    // between are EXPECTs, which carry on after a failure and so still reach the restoring call.
    int was = ko_call_is_non_md_mode();
    ko_call_set_non_md_mode(0);
    EXPECT_STREQ(get_self_platform_name(), "");
    ko_call_set_non_md_mode(1);
    EXPECT_STREQ(get_self_platform_name(), "web");
    ko_call_set_non_md_mode(was);
}

TEST(KoCallUtilsNames, ParticipantStateTests)
{
    /* state: active, in use, connected, ringing, invited */
    struct
    {
        int state;
        bool active, in_use, connected, ringing, invited;
    } rows[] = {
        {0, false, false, false, false, false}, {1, true, true, true, false, false},
        {2, true, true, false, true, false},    {3, true, true, false, true, false},
        {4, false, false, false, false, false}, {7, true, true, false, false, false},
        {10, false, false, false, false, false}, {11, false, true, false, false, true},
        {12, false, false, false, false, false}, {13, true, true, false, false, false},
    };
    // The groups overlap without being equal: state 11 is in use and invited but not active, while
    // 7 and 13 are active without being connected, ringing or invited.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.state);
        // The double negation turns any non-zero result into true before it is compared with the
        // bool of the row; without it, a helper returning 2 for yes would fail.
        EXPECT_EQ(!!participant_state_is_active(r.state), r.active);
        EXPECT_EQ(!!participant_state_is_in_use(r.state), r.in_use);
        EXPECT_EQ(!!participant_state_is_connected(r.state), r.connected);
        EXPECT_EQ(!!participant_state_is_ringing(r.state), r.ringing);
        EXPECT_EQ(!!participant_state_is_invited(r.state), r.invited);
    }
    EXPECT_FALSE(timestamp_is_set(0));
    // Only the top bit is set, so a check that cut the value to 32 bits would see zero, and one
    // that treated it as signed would see a negative number.
    EXPECT_TRUE(timestamp_is_set(1ull << 63));
}

/* ------------------------------------------------------ socket addresses */

pj_sockaddr addr_of(const char *text)
{
    pj_sockaddr a;
    // pj_str takes a non-const pointer, hence the cast; the text is only parsed here.
    pj_str_t s = pj_str(const_cast<char *>(text));
    // A colon appears in every IPv6 text and in none of the plain IPv4 ones, so it is enough to
    // choose the family, also for mapped forms such as ::ffff:192.0.2.7.
    int af = std::strchr(text, ':') ? pj_AF_INET6() : pj_AF_INET();
    // An ASSERT cannot be used in a function that returns a value, so a bad text is recorded as a
    // failure and the address is still returned. The fixed port 5000 reappears in the printed
    // result of the IPv4-mapped test.
    EXPECT_EQ(pj_sockaddr_init(af, &a, &s, 5000), PJ_SUCCESS) << text;
    return a;
}

TEST(KoCallUtilsAddr, LinkLocalAndPrivateRanges)
{
    struct
    {
        const char *addr;
        bool link_local, priv;
    } rows[] = {
        {"169.254.0.1", true, false},   {"169.255.0.1", false, false},
        {"127.0.0.1", false, true},     {"10.255.255.255", false, true},
        {"172.16.0.1", false, true},    {"172.31.255.255", false, true},
        {"172.32.0.1", false, false},   {"172.15.0.1", false, false},
        {"192.168.1.1", false, true},   {"192.169.1.1", false, false},
        {"100.64.0.1", false, true},    {"100.127.255.255", false, true},
        {"100.128.0.1", false, false},  {"100.63.255.255", false, false},
        {"8.8.8.8", false, false},      {"fe80::1", true, true},
        {"febf::1", true, false},       {"fec0::1", false, false},
        {"fe80:0:0:1::1", true, false}, {"::1", false, true},
        {"::2", false, false},          {"fd00::1", false, true},
        {"fc00::1", false, true},       {"fe00::1", false, false},
        {"2001:db8::1", false, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.addr);
        pj_sockaddr a = addr_of(r.addr);
        EXPECT_EQ(!!is_link_local_address(&a), r.link_local);
        EXPECT_EQ(!!is_private_address(&a), r.priv);
    }
    pj_sockaddr none;
    // Zeroing leaves a family that is neither IPv4 nor IPv6, and both checks must then answer no.
    pj_bzero(&none, sizeof(none));
    EXPECT_FALSE(is_link_local_address(&none));
    EXPECT_FALSE(is_private_address(&none));
    EXPECT_FALSE(is_private_address(nullptr));
}

TEST(KoCallUtilsAddr, SockaddrFromPartsRefusesZeroes)
{
    pj_sockaddr a;
    // The marker lets the later check on the first byte tell a refusal that leaves the output
    // alone from one that clears it.
    std::memset(&a, 0xAB, sizeof(a));
    // Address and port are passed in network byte order; this is 10.0.0.1. The port read back
    // below is in host order, so 5 comes out as 5 only if the helper does not swap it again.
    pj_uint32_t v4 = pj_htonl(0x0A000001);
    EXPECT_EQ(sockaddr_from_ipv4(&a, 0, pj_htons(5)), 0);
    EXPECT_EQ(sockaddr_from_ipv4(&a, v4, 0), 0);
    EXPECT_EQ(sockaddr_from_ipv4(nullptr, v4, pj_htons(5)), 0);
    EXPECT_EQ(((pj_uint8_t *)&a)[0], 0xAB) << "nothing written on refusal";
    ASSERT_EQ(sockaddr_from_ipv4(&a, v4, pj_htons(5)), 1);
    EXPECT_EQ(a.addr.sa_family, pj_AF_INET());
    EXPECT_EQ(pj_sockaddr_get_port(&a), 5);

    // All zeroes is the unspecified address and is refused like a zero IPv4 address. With only the
    // last byte set it becomes ::1, which is accepted and counts as private in the final check.
    pj_uint8_t zero[16] = {}, one[16] = {};
    one[15] = 1;
    EXPECT_EQ(sockaddr_from_ipv6(&a, zero, pj_htons(5)), 0);
    EXPECT_EQ(sockaddr_from_ipv6(&a, one, 0), 0);
    EXPECT_EQ(sockaddr_from_ipv6(nullptr, one, pj_htons(5)), 0);
    EXPECT_EQ(sockaddr_from_ipv6(&a, nullptr, pj_htons(5)), 0);
    ASSERT_EQ(sockaddr_from_ipv6(&a, one, pj_htons(7)), 1);
    EXPECT_EQ(a.addr.sa_family, pj_AF_INET6());
    EXPECT_EQ(pj_sockaddr_get_port(&a), 7);
    EXPECT_TRUE(is_private_address(&a));
}

TEST_F(KoCallUtilsLogTest, Ipv4MappedConversionLogsWhatItRefuses)
{
    // The messages looked for below reach log_ only if the current log level lets them through, so
    // the level is raised first.
    pj_log_set_level(5);
    pj_sockaddr out;
    pj_sockaddr in = addr_of("::ffff:192.0.2.7");
    ASSERT_EQ(ipv4_mapped_to_ipv4(&out, &in), PJ_SUCCESS);
    char text[64];
    // Flag value 3 asks for the port and for brackets around IPv6 addresses; an IPv4 result shows
    // just the port. Port 5000 has to survive the conversion.
    EXPECT_STREQ(pj_sockaddr_print(&out, text, sizeof(text), 3), "192.0.2.7:5000");

    pj_sockaddr v4 = addr_of("192.0.2.7");
    // An address of the wrong kind gives PJ_EIGNORED and a log line, whereas a null pointer gives
    // PJ_EINVAL, so callers can tell an unsuitable address from a misuse.
    EXPECT_EQ(ipv4_mapped_to_ipv4(&out, &v4), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("src addr is not an ipv6 address"));
    pj_sockaddr v6 = addr_of("::fffe:192.0.2.7");
    EXPECT_EQ(ipv4_mapped_to_ipv4(&out, &v6), PJ_EIGNORED);
    // The logged form is the compressed hex one: 192.0 becomes c000 and 2.7 becomes 0207, printed
    // as 207 without its leading zero.
    EXPECT_TRUE(log_.contains("src addr is not an ipv4-mapped ipv6 address: ::fffe:c000:207"));
    EXPECT_EQ(ipv4_mapped_to_ipv4(nullptr, &v6), PJ_EINVAL);
    EXPECT_EQ(ipv4_mapped_to_ipv4(&out, nullptr), PJ_EINVAL);
}

TEST(KoCallUtilsAddr, SetPortOnlyOnKnownFamilies)
{
    pj_sockaddr a = addr_of("fd00::1");
    EXPECT_EQ(sockaddr_set_port(&a, 9), 1);
    EXPECT_EQ(pj_sockaddr_get_port(&a), 9);
    pj_sockaddr none;
    pj_bzero(&none, sizeof(none));
    EXPECT_EQ(sockaddr_set_port(&none, 9), 0);
    EXPECT_EQ(sockaddr_set_port(nullptr, 9), 0);
}

TEST(KoCallUtilsAddr, RelayAddressBytesOfEveryLength)
{
    /* 6 bytes: 192.0.2.1 port 3478; 18 bytes: 2001:db8::1 port 3478. */
    const std::vector<pj_uint8_t> v4 = {192, 0, 2, 1, 0x0D, 0x96};
    std::vector<pj_uint8_t> v6(18, 0);
    v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1;
    // The port is big-endian in the last two bytes: 0x0D96 is 13 * 256 + 150 = 3478.
    v6[16] = 0x0D, v6[17] = 0x96;
    char text[64];
    pj_sockaddr a;

    for (size_t len = 0; len <= 19; ++len) {
        SCOPED_TRACE(len);
        // Lengths 7 to 17 are cut from the IPv6 bytes, so well-formed leading data of the wrong
        // total length must still be refused.
        const std::vector<pj_uint8_t> &src = len <= 6 ? v4 : v6;
        /* An exact-size copy so a read past len is caught. */
        std::unique_ptr<pj_uint8_t[]> buf(new pj_uint8_t[len ? len : 1]);
        // At length 19 the source holds only 18 bytes, so the copy is capped to avoid reading past
        // the vector.
        std::memcpy(buf.get(), src.data(), std::min(len, src.size()));
        // The fill makes the family check after a refusal meaningful: here the output must be
        // actively reset to family 0, unlike sockaddr_from_ipv4, which leaves it untouched.
        std::memset(&a, 0xAB, sizeof(a));
        int ok = relay_addr_to_sockaddr(buf.get(), len, &a);
        if (len == 6) {
            ASSERT_EQ(ok, 1);
            EXPECT_STREQ(pj_sockaddr_print(&a, text, sizeof(text), 3), "192.0.2.1:3478");
        } else if (len == 18) {
            ASSERT_EQ(ok, 1);
            EXPECT_STREQ(pj_sockaddr_print(&a, text, sizeof(text), 3), "[2001:db8::1]:3478");
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(a.addr.sa_family, 0);
        }
    }
    EXPECT_EQ(relay_addr_to_sockaddr(nullptr, 6, &a), 0);
    EXPECT_EQ(a.addr.sa_family, 0);
    EXPECT_EQ(relay_addr_to_sockaddr(v4.data(), 6, nullptr), 0);
}

/* ------------------------------------------------------------ relay list */

ko_call_relay_addr_t relay_addr(pj_uint8_t last)
{
    // Everything not set below stays zero. The last byte tells one test address from another, and
    // the IPv4 and IPv6 ports differ so that mixing up the families would be noticed.
    ko_call_relay_addr_t a{};
    a.ipv4[0] = 192, a.ipv4[3] = last;
    a.ipv6[0] = 0x20, a.ipv6[15] = last;
    a.ipv4_port = pj_htons(3478);
    a.ipv6_port = pj_htons(3479);
    return a;
}

TEST_F(KoCallUtilsLogTest, RelayListFillsSlotsByProtocolAndStopsAtEight)
{
    ko_call_relay_list_t list{};
    ko_call_relay_addr_t a = relay_addr(1);

    // The arguments after the protocol switch IPv4 and IPv6 on separately. The address carries
    // both families, yet only the enabled one may be copied into the slot; the other keeps a zero
    // port.
    ASSERT_EQ(add_relay_to_list(5, 2, KO_CALL_RELAY_PROTO_UDP, 1, 0, &a, &list), PJ_SUCCESS);
    /* The same relay and token over TCP fills the other slot of the entry. */
    ASSERT_EQ(add_relay_to_list(5, 2, KO_CALL_RELAY_PROTO_TCP, 0, 1, &a, &list), PJ_SUCCESS);
    // The second call found the entry by relay id and filled its TCP slot instead of adding a new
    // one. Slot 0 of addr holds UDP and slot 1 holds TCP.
    ASSERT_EQ(list.count, 1);
    const ko_call_relay_entry_t &e = list.relays[0];
    EXPECT_EQ(e.relay_id, 5);
    EXPECT_EQ(e.token_id, 2);
    EXPECT_EQ(e.addr[0].ipv4[3], 1);
    EXPECT_EQ(e.addr[0].ipv4_port, pj_htons(3478));
    EXPECT_EQ(e.addr[0].ipv6_port, 0) << "IPv6 flag was off for UDP";
    EXPECT_EQ(e.addr[1].ipv4_port, 0) << "IPv4 flag was off for TCP";
    EXPECT_EQ(e.addr[1].ipv6[15], 1);
    EXPECT_EQ(e.addr[1].ipv6_port, pj_htons(3479));

    // One relay keeps one token: relay 5 was stored with token 2, so token 3 is rejected rather
    // than overwriting it.
    EXPECT_EQ(add_relay_to_list(5, 3, 0, 1, 0, &a, &list), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("Error: relay token cannot be different for the same relay: 5"));

    // Seven new ids, 10 to 16, join relay 5 and bring the list to its limit of eight. Id 16
    // therefore lands at index 7, which the last check relies on.
    for (pj_uint8_t id = 10; id < 17; ++id)
        ASSERT_EQ(add_relay_to_list(id, 0, 0, 1, 1, &a, &list), PJ_SUCCESS) << (int)id;
    ASSERT_EQ(list.count, KO_CALL_MAX_RELAYS);
    EXPECT_EQ(add_relay_to_list(99, 0, 0, 1, 0, &a, &list), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("Warning: relay list is full, ignore the new item"));
    EXPECT_EQ(list.count, KO_CALL_MAX_RELAYS);
    /* A known relay can still be updated in a full list. */
    ko_call_relay_addr_t b = relay_addr(9);
    // Works because a known id is looked up before the full list is considered; only new ids such
    // as 99 are turned away.
    EXPECT_EQ(add_relay_to_list(16, 0, 1, 1, 0, &b, &list), PJ_SUCCESS);
    EXPECT_EQ(list.relays[7].addr[1].ipv4[3], 9);
}

TEST_F(KoCallUtilsLogTest, RelayListRefusesBadInput)
{
    ko_call_relay_list_t list{};
    ko_call_relay_addr_t a = relay_addr(1);
    struct
    {
        const char *name;
        int protocol;
        pj_bool_t v4, v6;
        ko_call_relay_list_t *list;
        pj_status_t status;
        const char *log;
    } rows[] = {
        {"no_family", 0, 0, 0, &list, PJ_EINVAL,
         "Error: relay address must include at least one type of ipv4 or ipv6"},
        {"protocol_2", 2, 1, 0, &list, PJ_EINVAL,
         "Error: relay address must be of either UDP or TCP protocol"},
        {"protocol_negative", -1, 1, 0, &list, PJ_EINVAL,
         "Error: relay address must be of either UDP or TCP protocol"},
        {"no_list", 0, 1, 0, nullptr, PJ_EBUG, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Two rows expect the same message, so without clearing, a line left by the earlier one
        // would satisfy the later one.
        log_.clear();
        EXPECT_EQ(add_relay_to_list(1, 0, r.protocol, r.v4, r.v6, &a, r.list), r.status);
        if (r.log) {
            EXPECT_TRUE(log_.contains(r.log));
        }
        EXPECT_EQ(list.count, 0);
    }
    ko_call_relay_list_t corrupt{};
    // A count beyond the array is reported as PJ_EBUG, like a null list, and not as bad caller
    // input; going on with it would index past the entries.
    corrupt.count = KO_CALL_MAX_RELAYS + 1;
    EXPECT_EQ(add_relay_to_list(1, 0, 0, 1, 0, &a, &corrupt), PJ_EBUG);
    EXPECT_EQ(add_relay_to_list(1, 0, 0, 1, 0, nullptr, &list), PJ_EINVAL);
}

/* ------------------------------------------------ byte order, alignment */

TEST(KoCallUtilsBytes, Uint24AndUnaligned)
{
    pj_uint8_t w[4];
    std::memset(w, 0xEE, sizeof(w));
    // Writes four bytes, not three: the 24-bit value in big-endian order and then a zero. 0x0102
    // becomes 00 01 02 00, so the target needs room for all four.
    put_uint24_be(0x0102, w);
    const pj_uint8_t want[4] = {0, 1, 2, 0};
    EXPECT_EQ(std::memcmp(w, want, 4), 0);
    const pj_uint8_t b[3] = {1, 2, 3};
    // 1 * 65536 + 2 * 256 + 3 = 66051.
    EXPECT_EQ(get_uint24_be(b), 66051u);
    const pj_uint8_t ff[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(get_uint24_be(ff), 0xFFFFFFu);
    EXPECT_EQ(get_uint24_be(nullptr), 0u);

    pj_uint8_t buf[5] = {};
    // The offset of one puts the value at an odd distance from the start, and the bytes on either
    // side must stay zero. Only the round trip is checked, not the byte order in memory.
    ASSERT_EQ(put_uint16_unaligned(buf + 1, 2, 0xBEEF), PJ_SUCCESS);
    EXPECT_EQ(get_uint16_unaligned(buf + 1), 0xBEEF);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[3], 0);
    EXPECT_EQ(put_uint16_unaligned(buf, 1, 1), PJ_ETOOSMALL);
    EXPECT_EQ(put_uint16_unaligned(nullptr, 2, 1), PJ_EINVAL);
    EXPECT_EQ(get_uint16_unaligned(nullptr), 0);
}

TEST(KoCallUtilsBytes, AlignedBufferCopiesOnlyMisalignedSources)
{
    // Both arrays are forced to 8-byte alignment, so src is aligned and src + 1 is certain not to
    // be; the two branches would otherwise depend on where the stack places them.
    alignas(8) pj_uint8_t src[16];
    for (int i = 0; i < 16; ++i)
        src[i] = (pj_uint8_t)i;
    alignas(8) pj_uint8_t buf[12] = {};
    const void *out = nullptr;

    ASSERT_EQ(get_aligned_buffer(src, 12, buf, sizeof(buf), &out), PJ_SUCCESS);
    // For an aligned source the result is the source pointer itself and nothing is copied, so the
    // result is valid only as long as whichever of the two buffers it points into.
    EXPECT_EQ(out, src);
    ASSERT_EQ(get_aligned_buffer(src + 1, 12, buf, sizeof(buf), &out), PJ_SUCCESS);
    EXPECT_EQ(out, buf);
    EXPECT_EQ(std::memcmp(buf, src + 1, 12), 0);

    EXPECT_EQ(get_aligned_buffer(src + 1, 13, buf, sizeof(buf), &out), PJ_ETOOSMALL);
    // A misaligned work buffer is refused even though this aligned source would not have needed
    // it, so the error does not depend on where the input happens to lie.
    EXPECT_EQ(get_aligned_buffer(src, 4, buf + 1, 8, &out), PJ_EINVAL);
    EXPECT_EQ(get_aligned_buffer(nullptr, 4, buf, 8, &out), PJ_EINVAL);
    EXPECT_EQ(get_aligned_buffer(src, 4, nullptr, 8, &out), PJ_EINVAL);
    EXPECT_EQ(get_aligned_buffer(src, 4, buf, 8, nullptr), PJ_EINVAL);
}

TEST(KoCallUtilsBytes, BigEndianCounter)
{
    // The carry runs from the last byte towards the first: 12 FF FF becomes 13 00 00. When every
    // byte is FF the counter wraps to zero and returns PJ_EUNKNOWN, with the zeroes already
    // written, so that status means wrapped and not unchanged.
    struct
    {
        std::vector<pj_uint8_t> in, out;
        pj_status_t status;
    } rows[] = {
        {{0xFF, 0xFF}, {0x00, 0x00}, PJ_EUNKNOWN},
        {{0x00, 0xFF}, {0x01, 0x00}, PJ_SUCCESS},
        {{0x00, 0x00}, {0x00, 0x01}, PJ_SUCCESS},
        {{0x12, 0xFF, 0xFF}, {0x13, 0x00, 0x00}, PJ_SUCCESS},
        {{0xFF}, {0x00}, PJ_EUNKNOWN},
    };
    for (auto &r : rows) {
        std::vector<pj_uint8_t> v = r.in;
        EXPECT_EQ(increment_be_counter(v.data(), (int)v.size()), r.status);
        EXPECT_EQ(v, r.out);
    }
    pj_uint8_t b = 7;
    EXPECT_EQ(increment_be_counter(&b, 0), PJ_EINVAL);
    EXPECT_EQ(increment_be_counter(&b, -1), PJ_EINVAL);
    EXPECT_EQ(increment_be_counter(nullptr, 1), PJ_EINVAL);
    EXPECT_EQ(b, 7);
}

TEST(KoCallUtilsBytes, CoresAreCountedOnce)
{
    EXPECT_GE(get_number_of_cores(), 1u);
    EXPECT_EQ(get_number_of_cores(), get_number_of_cores());
}

/* --------------------------------------------------------- texts for logs */

TEST(KoCallUtilsText, CountToText)
{
    // From 1000 on the remainder is printed in full, padded with zeroes, so no digit is lost or
    // rounded: 1050 gives 1.050K and 2000001 gives 2.000001M. Smaller and negative numbers stay
    // plain.
    struct
    {
        int n;
        const char *text;
    } rows[] = {
        {0, "0"},           {999, "999"},           {-5, "-5"},
        {1000, "1.000K"},   {1050, "1.050K"},       {999999, "999.999K"},
        {1000000, "1.000000M"}, {2500000, "2.500000M"}, {2000001, "2.000001M"},
    };
    for (const auto &r : rows) {
        char out[16];
        ASSERT_EQ(count_to_text(out, sizeof(out), r.n), PJ_SUCCESS) << r.n;
        EXPECT_STREQ(out, r.text);
    }
}

TEST_F(KoCallUtilsLogTest, CountToTextTooSmallIsReportedAndLeftEmpty)
{
    // "1.050K" takes six characters and a terminator, one more than fits. The output must end up
    // empty, not cut to "1.050", which would read as a different number.
    char out[6];
    EXPECT_EQ(count_to_text(out, sizeof(out), 1050), PJ_ETOOSMALL);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(log_.contains("pj_sprintf_s error"));
    EXPECT_EQ(count_to_text(nullptr, 4, 1), PJ_EINVAL);
}

TEST(KoCallUtilsText, HexStopsBeforeAPairThatDoesNotFit)
{
    const pj_uint8_t b[] = {0x00, 0xAB, 0x7F};
    // n pairs with spaces between them and the terminator need 3 * n characters: size 5 holds one
    // pair and size 6 holds two. A shortened text still counts as success, so the status does not
    // tell the caller that bytes were left out.
    struct
    {
        size_t size;
        const char *text;
    } rows[] = {
        {1, ""}, {2, ""}, {3, "00"}, {5, "00"}, {6, "00 ab"}, {8, "00 ab"}, {9, "00 ab 7f"},
        {20, "00 ab 7f"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.size);
        // Four extra marker characters follow the size given to the helper, so a write just past
        // it can be seen without leaving the vector.
        std::vector<char> out(r.size + 4, '#');
        ASSERT_EQ(bytes_to_hex_string(b, 3, out.data(), r.size), PJ_SUCCESS);
        EXPECT_STREQ(out.data(), r.text);
        EXPECT_EQ(out[r.size], '#') << "wrote past size";
    }
    char out[8];
    EXPECT_EQ(bytes_to_hex_string(b, 0, out, 8), PJ_EINVAL);
    EXPECT_EQ(bytes_to_hex_string(nullptr, 3, out, 8), PJ_EINVAL);
    EXPECT_EQ(bytes_to_hex_string(b, 3, nullptr, 8), PJ_EINVAL);
    EXPECT_EQ(bytes_to_hex_string(b, 3, out, 0), PJ_EINVAL);
}

TEST(KoCallUtilsText, IsqrtIsTheFloorOfTheRoot)
{
    for (pj_uint64_t n = 0; n < 20000; ++n) {
        pj_uint64_t r = isqrt(n);
        // Both halves together define the floor: the root squared does not exceed n, and the next
        // square does.
        ASSERT_TRUE(r * r <= n && (r + 1) * (r + 1) > n) << n << " -> " << r;
    }
    EXPECT_EQ(isqrt(8), 2u) << "stopping on the mean would give 3";
    // The largest 64-bit input is checked by value, because (r + 1) squared would be 2^64 there
    // and wrap to zero.
    EXPECT_EQ(isqrt(~0ull), 4294967295ull);
    EXPECT_EQ(isqrt(4294967295ull * 4294967295ull), 4294967295ull);
    EXPECT_EQ(isqrt(4294967295ull * 4294967295ull - 1), 4294967294ull);
}

TEST(KoCallUtilsText, NextTokenSplitsInPlace)
{
    // Has to be a writable array, not a pointer to a literal, since separators are overwritten
    // with terminators.
    char text[] = "a,b;;c";
    char *cur = text;
    std::vector<std::string> got;
    // The loop ends on a null pointer, not on an empty token, so the empty piece between the two
    // semicolons is kept. The cursor turns null after the last token, which makes further calls
    // return null too.
    while (char *t = next_token(&cur, ",;"))
        got.push_back(t);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(next_token(&cur, ","), nullptr);
    char empty[] = "";
    cur = empty;
    // An empty string still yields one empty token before the end, in line with the empty pieces
    // kept above.
    EXPECT_STREQ(next_token(&cur, ","), "");
    EXPECT_EQ(next_token(nullptr, ","), nullptr);
}

TEST(KoCallUtilsText, JidTail)
{
    struct
    {
        const char *jid, *tail;
    } rows[] = {
        {"15551234567@s.example.net", "4567"},
        {"123@s.example.net", "123"},
        {"12345", "2345"},
        {"@host", ""},
        {"", ""},
        {"ab", "ab"},
    };
    for (const auto &r : rows) {
        // Room for four characters and the terminator, the most jid_tail writes in these rows. It
        // takes the end of the part before the @, or of the whole text if there is none, and
        // shorter parts come back whole.
        char out[5];
        std::memset(out, '#', sizeof(out));
        jid_tail(r.jid, out);
        EXPECT_STREQ(out, r.tail) << r.jid;
    }
    char out[5] = "xxxx";
    // Null must still overwrite the old content with an empty string, so callers can print the
    // buffer without checking first.
    jid_tail(nullptr, out);
    EXPECT_STREQ(out, "");
}

} // namespace
