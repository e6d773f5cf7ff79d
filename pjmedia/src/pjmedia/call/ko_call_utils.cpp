/* Call utilities: names, lookups, addresses, byte order, log texts, JIDs
 * and message records. */
#include <pjmedia/call/ko_call_utils.h>

#include <pjmedia/ko_call_mode.h>
#include <pjmedia/ratecontrol/ko_rtc_system_info.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Turns call enum values into log texts and back, classifies and builds socket addresses, merges
// relay addresses into a list, reads and writes unaligned or big-endian numbers, and deep-copies
// signaling records. Cloning a record has a fixed order: check the record and its counts, copy the
// bytes, null the JID pointers in the copy, then clone the JIDs from the source into the caller's
// pool. One mapping from message kind to the parts that hold JIDs serves the counting, clearing
// and cloning steps, so they agree on the fields.
const char *const kSender = "ko_call_utils";

// N is deduced from the array, so the bound follows the table. The sign is tested before the cast,
// which would turn -1 into a huge index. With the five connection types, 4 gives "Mixed", while 5
// and -1 give the fallback.
template <size_t N> const char *name_at(const char *const (&table)[N], int i, const char *other)
{
    return (i >= 0 && (size_t)i < N) ? table[i] : other;
}

// The result 0 also means not found, so a table used here needs its "invalid" or "unknown" text
// first. The comparison is case-sensitive.
template <size_t N> int index_of(const char *const (&table)[N], const char *name)
{
    if (!name)
        return 0;
    for (size_t i = 0; i < N; ++i)
        if (std::strcmp(table[i], name) == 0)
            return (int)i;
    return 0;
}

const char *const kMessageKinds[] = {
    "MESSAGE:  None",          "MESSAGE:  Offer",         "MESSAGE:  Offer Receipt",
    "MESSAGE:  Accept",        "MESSAGE:  Reject",        "MESSAGE:  Terminate",
    "MESSAGE:  Transport",     "MESSAGE:  OfferAck",      "MESSAGE:  OfferNack",
    "MESSAGE:  RelayLatency",  "MESSAGE:  RelayElection", "MESSAGE:  Interruption",
    "MESSAGE:  Mute",          "MESSAGE:  Preaccept",     "MESSAGE:  AcceptReceipt",
    "MESSAGE:  VideoState",    "MESSAGE:  Notify",        "MESSAGE:  GroupInfo",
    "MESSAGE:  ReKey",         "MESSAGE:  PeerState",     "MESSAGE:  VideoStateAck",
    "MESSAGE:  FlowControl",   "MESSAGE:  ActiveOnWebClient", "MESSAGE:  AcceptAck",
    "MESSAGE:  Lobby",         "MESSAGE:  LobbyAck",
};
// This catches a kind added without a text, but not two texts in the wrong order: the position in
// the table is the enum value, and that must be kept by hand. The same holds for the tables below.
static_assert(std::size(kMessageKinds) == KO_CALL_MSG_KIND_COUNT);

const char *const kParticipantStates[] = {
    "invalid",    "connected", "outgoing",  "receipt", "rejected",     "terminated",
    "timedout",   "creating",  "invisible", "visible", "cancel_offer", "invited",
};
static_assert(std::size(kParticipantStates) == KO_PARTICIPANT_STATE_COUNT);

const char *const kVideoStates[] = {
    "kVideoStateDisabled",
    "kVideoStateEnabled",
    "kVideoStatePaused",
    "kVideoStateUpgradeRequest",
    "kVideoStateUpgradeAccept",
    "kVideoStateUpgradeReject",
    "kVideoStateStopped",
    "kVideoStateUpgradeRejectByTimeout",
    "kVideoStateUpgradeCancel",
    "kVideoStateUpgradeCancelByTimeout",
};
static_assert(std::size(kVideoStates) == KO_VIDEO_STATE_COUNT);

const char *const kConnectionTypes[] = {"Unknown", "P2P", "UDP Relay", "TCP Relay", "Mixed"};
static_assert(std::size(kConnectionTypes) == KO_CONNECTION_TYPE_COUNT);
const char *const kMediaTypes[] = {"none", "audio", "video"};
static_assert(std::size(kMediaTypes) == KO_MEDIA_TYPE_COUNT);
const char *const kOrientations[] = {
    "kDeviceOrientationUnknown",          "kDeviceOrientationPortrait",
    "kDeviceOrientationLandscapeLeft",    "kDeviceOrientationPortraitUpsideDown",
    "kDeviceOrientationLandscapeRight",
};
static_assert(std::size(kOrientations) == KO_DEVICE_ORIENTATION_COUNT);
const char *const kAecmModes[] = {
    "kAecmQuietEarpieceOrHeadset", "kAecmEarpiece",         "kAecmLoudEarpiece",
    "kAecmSpeakerphone",           "kAecmLoudSpeakerphone", "kAecmDynamic",
};
static_assert(std::size(kAecmModes) == KO_AECM_MODE_COUNT);
const char *const kPlatforms[] = {
    "unknown", "android", "iphone", "wp", "ios_tablet", "kaios", "windows", "portal",
    "mac_os_electron",
};
static_assert(std::size(kPlatforms) == KO_PLATFORM_COUNT);

// A null address belongs to neither family, so callers can use these two tests as their null
// check.
bool is_ipv4(const pj_sockaddr *a) { return a && a->addr.sa_family == pj_AF_INET(); }
bool is_ipv6(const pj_sockaddr *a) { return a && a->addr.sa_family == pj_AF_INET6(); }

/* IPv4 address bytes in network order. */
const pj_uint8_t *v4_bytes(const pj_sockaddr *a)
{
    // The bytes are read as they lie in memory, so index 0 is the first number of the dotted form
    // on any host. The caller must have established the family first.
    return reinterpret_cast<const pj_uint8_t *>(&a->ipv4.sin_addr.s_addr);
}

// The result points into the address and is valid only as long as it is. The family must already
// be known to be IPv6.
const pj_uint8_t *v6_bytes(const pj_sockaddr *a)
{
    return a->ipv6.sin6_addr.s6_addr;
}

bool all_zero(const pj_uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

} // namespace

/* ----------------------------------------------------------------- names */

PJ_DEF(const char *) message_kind_name(int kind)
{
    return name_at(kMessageKinds, kind, "UNKOWN MESSAGE");
}

PJ_DEF(const char *) participant_state_name(int state)
{
    return name_at(kParticipantStates, state, "UNKNOWN PARTICIPANT STATE");
}

PJ_DEF(const char *) video_state_name(int state)
{
    // The error state has no text in the table, so it is caught before the lookup.
    if (state == KO_VIDEO_STATE_ERROR)
        return "kVideoStateError";
    return name_at(kVideoStates, state, "UNKNOWN VIDEO STATE");
}

PJ_DEF(const char *) network_medium_name(int medium)
{
    switch (medium) {
    case 1: return "Cellular";
    case 2: return "Wifi";
    case 3: return "None";
    default: return "Undefined";
    }
}

// Here 0 is a real value, so a zeroed field reads as "UDP" and not as "Undefined".
PJ_DEF(const char *) transport_protocol_name(int protocol)
{
    switch (protocol) {
    case 0: return "UDP";
    case 1: return "TCP";
    default: return "Undefined";
    }
}

PJ_DEF(const char *) media_path_type_name(int type)
{
    switch (type) {
    case 1: return "peer";
    case 2: return "udp relay";
    case 3: return "tcp relay";
    default: return "none";
    }
}

PJ_DEF(const char *) connection_type_name(int type)
{
    return name_at(kConnectionTypes, type, "Undefined");
}

PJ_DEF(const char *) media_type_name(int type)
{
    return name_at(kMediaTypes, type, "unknown");
}

// Values are one more than the number of quarter turns: 3 is two turns, 180 degrees. 0 is unknown,
// not upright.
PJ_DEF(const char *) rotation_name(int rotation)
{
    switch (rotation) {
    case 1: return "NATURAL";
    case 2: return "ROTATE_90DEG";
    case 3: return "ROTATE_180DEG";
    case 4: return "ROTATE_270DEG";
    default: return "UNKNOWN";
    }
}

PJ_DEF(const char *) device_orientation_name(int orientation)
{
    return name_at(kOrientations, orientation, "WRONG ORIENT VALUE");
}

PJ_DEF(const char *) audio_route_name(int route)
{
    switch (route) {
    case 1: return "SPEAKER";
    case 2: return "EARPIECE";
    case 3: return "BLUETOOTH";
    case 4: return "HEADSET";
    default: return "UNKNOWN";
    }
}

PJ_DEF(const char *) aecm_mode_name(int mode)
{
    return name_at(kAecmModes, mode, "UNKNOWN");
}

PJ_DEF(const char *) platform_name(int platform)
{
    return name_at(kPlatforms, platform, "unknown");
}

/* --------------------------------------------------- lookups and tests */

PJ_DEF(int) participant_state_from_name(const char *name)
{
    return index_of(kParticipantStates, name);
}

PJ_DEF(int) platform_from_name(const char *name)
{
    return index_of(kPlatforms, name);
}

PJ_DEF(int) platform_to_rule_bit(int platform)
{
    // Indexed by platform, in the order of the platform names: platform 2 gives 1, platform 3
    // gives 6. Platform 0 and values out of range both give 0. A platform added to the enum
    // without an entry here would still compile and also give 0.
    static const int kBits[KO_PLATFORM_COUNT] = {0, 2, 1, 6, 8, 14, 16, 18, 19};
    return (platform >= 0 && platform < KO_PLATFORM_COUNT) ? kBits[platform] : 0;
}

// Only the two exact lower-case names are matched, and any other text counts as no media.
PJ_DEF(int) media_type_from_name(const char *name)
{
    if (!name)
        return 0;
    if (std::strcmp(name, "video") == 0)
        return KO_MEDIA_TYPE_VIDEO;
    if (std::strcmp(name, "audio") == 0)
        return KO_MEDIA_TYPE_AUDIO;
    return KO_MEDIA_TYPE_NONE;
}

PJ_DEF(const char *) get_self_platform_name(void)
{
    return ko_call_is_non_md_mode() ? "web" : "";
}

// The inactive states are listed, so a state added to the enum counts as active until it is named
// here.
PJ_DEF(pj_bool_t) participant_state_is_active(int state)
{
    switch (state) {
    case KO_PARTICIPANT_INVALID: case KO_PARTICIPANT_REJECTED: case KO_PARTICIPANT_TERMINATED:
    case KO_PARTICIPANT_TIMEDOUT: case KO_PARTICIPANT_CANCEL_OFFER: case KO_PARTICIPANT_INVITED:
    case KO_PARTICIPANT_UNNAMED:
        return PJ_FALSE;
    default:
        return PJ_TRUE;
    }
}

// Differs from the active test only for an invited participant, who is in use but not active.
PJ_DEF(pj_bool_t) participant_state_is_in_use(int state)
{
    switch (state) {
    case KO_PARTICIPANT_INVALID: case KO_PARTICIPANT_REJECTED: case KO_PARTICIPANT_TERMINATED:
    case KO_PARTICIPANT_TIMEDOUT: case KO_PARTICIPANT_CANCEL_OFFER: case KO_PARTICIPANT_UNNAMED:
        return PJ_FALSE;
    default:
        return PJ_TRUE;
    }
}

PJ_DEF(pj_bool_t) participant_state_is_connected(int state)
{
    return state == KO_PARTICIPANT_CONNECTED;
}

PJ_DEF(pj_bool_t) participant_state_is_ringing(int state)
{
    return state == KO_PARTICIPANT_OUTGOING || state == KO_PARTICIPANT_RECEIPT;
}

PJ_DEF(pj_bool_t) participant_state_is_invited(int state)
{
    return state == KO_PARTICIPANT_INVITED;
}
PJ_DEF(pj_bool_t) timestamp_is_set(pj_uint64_t stamp) { return stamp != 0; }

/* ------------------------------------------------------ socket addresses */

PJ_DEF(pj_bool_t) is_link_local_address(const pj_sockaddr *addr)
{
    if (is_ipv6(addr)) {
        const pj_uint8_t *b = v6_bytes(addr);
        // The mask keeps the top two bits of the second byte, which makes this a ten-bit prefix:
        // FE BF matches, FE C0 does not.
        return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
    }
    if (is_ipv4(addr)) {
        const pj_uint8_t *b = v4_bytes(addr);
        return b[0] == 169 && b[1] == 254;
    }
    return PJ_FALSE;
}

PJ_DEF(pj_bool_t) is_private_address(const pj_sockaddr *addr)
{
    if (is_ipv6(addr)) {
        const pj_uint8_t *b = v6_bytes(addr);
        // Six more zero bytes are required here, a 64-bit prefix, so this accepts fewer addresses
        // than the link-local test: FE 90 passes there but not here.
        if (b[0] == 0xFE && b[1] == 0x80 && all_zero(b + 2, 6))
            return PJ_TRUE;
        // Fifteen zero bytes and a final 1 are the IPv6 loopback address.
        if (all_zero(b, 15) && b[15] == 1)
            return PJ_TRUE;
        // Dropping the lowest bit lets both FC and FD match, the unique local range.
        return (b[0] & 0xFE) == 0xFC;
    }
    if (is_ipv4(addr)) {
        const pj_uint8_t *b = v4_bytes(addr);
        // Loopback counts as private too. The masks cut ranges inside the second byte: for 172, 31
        // & 0xF0 is 16 and matches while 32 does not, so 16 to 31 pass. For 100, 127 & 0xC0 is 64
        // and matches while 128 does not, so 64 to 127 pass, the shared carrier range.
        return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
               (b[0] == 192 && b[1] == 168) || (b[0] == 100 && (b[1] & 0xC0) == 64);
    }
    return PJ_FALSE;
}

// Returns 1 for success and 0 for refusal, the reverse of pj_status_t, so the result must not be
// compared with PJ_SUCCESS. Address and port are already in network order and are stored
// unswapped. A zero address or port is refused before out is touched.
PJ_DEF(int) sockaddr_from_ipv4(pj_sockaddr *out, pj_uint32_t ipv4_nbo, pj_uint16_t port_nbo)
{
    if (!out || ipv4_nbo == 0 || port_nbo == 0)
        return 0;
    pj_bzero(out, sizeof(*out));
    out->ipv4.sin_family = (pj_uint16_t)pj_AF_INET();
    out->ipv4.sin_addr.s_addr = ipv4_nbo;
    out->ipv4.sin_port = port_nbo;
    return 1;
}

PJ_DEF(int) sockaddr_from_ipv6(pj_sockaddr *out, const pj_uint8_t bytes[16], pj_uint16_t port_nbo)
{
    if (!out || !bytes || port_nbo == 0 || all_zero(bytes, 16))
        return 0;
    // This also zeroes the flow label and scope id, which are not set below.
    pj_bzero(out, sizeof(*out));
    out->ipv6.sin6_family = (pj_uint16_t)pj_AF_INET6();
    std::memcpy(out->ipv6.sin6_addr.s6_addr, bytes, 16);
    out->ipv6.sin6_port = port_nbo;
    return 1;
}

PJ_DEF(pj_status_t) ipv4_mapped_to_ipv4(pj_sockaddr *out, const pj_sockaddr *in)
{
    if (!out || !in)
        return PJ_EINVAL;
    // Another family is reported as ignored, not invalid, so a caller can tell "nothing to
    // convert" from a bad argument. In both cases out is left as it was.
    if (!is_ipv6(in)) {
        PJ_LOG(4, (kSender, "src addr is not an ipv6 address"));
        return PJ_EIGNORED;
    }
    // Ten zero bytes and two FF bytes mark a mapped address; the IPv4 address is in the last four
    // bytes.
    static const pj_uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const pj_uint8_t *b = v6_bytes(in);
    if (std::memcmp(b, kMapped, sizeof(kMapped)) != 0) {
        char text[PJ_INET6_ADDRSTRLEN + 10];
        pj_sockaddr_print(in, text, sizeof(text), 0);
        PJ_LOG(4, (kSender, "src addr is not an ipv4-mapped ipv6 address: %s", text));
        return PJ_EIGNORED;
    }
    // Port and address are saved before out is cleared, so out and in may be the same object and
    // the conversion can be done in place.
    pj_uint16_t port = in->ipv6.sin6_port;
    pj_uint32_t v4;
    std::memcpy(&v4, b + 12, 4);
    pj_bzero(out, sizeof(*out));
    out->ipv4.sin_family = (pj_uint16_t)pj_AF_INET();
    out->ipv4.sin_addr.s_addr = v4;
    out->ipv4.sin_port = port;
    return PJ_SUCCESS;
}

// The port is in host byte order here, unlike in the builders above, because pj_sockaddr_set_port
// does the swap. An address with neither family set is turned away first.
PJ_DEF(int) sockaddr_set_port(pj_sockaddr *addr, pj_uint16_t port)
{
    if (!is_ipv4(addr) && !is_ipv6(addr))
        return 0;
    return pj_sockaddr_set_port(addr, port) == PJ_SUCCESS ? 1 : 0;
}

PJ_DEF(int) relay_addr_to_sockaddr(const pj_uint8_t *bytes, pj_size_t len, pj_sockaddr *out)
{
    if (!out)
        return 0;
    // Clearing comes before the input checks, so a refused input leaves an address without a
    // family instead of an old one.
    pj_bzero(out, sizeof(*out));
    if (!bytes)
        return 0;
    pj_uint16_t port;
    // The length alone decides the family: 4 + 2 bytes for IPv4 and port, 16 + 2 for IPv6 and
    // port. Both parts are in network order already and are copied unswapped; memcpy is used
    // because the bytes may lie at any alignment.
    if (len == 6) {
        out->ipv4.sin_family = (pj_uint16_t)pj_AF_INET();
        std::memcpy(&out->ipv4.sin_addr.s_addr, bytes, 4);
        std::memcpy(&port, bytes + 4, 2);
        out->ipv4.sin_port = port;
        return 1;
    }
    if (len == 18) {
        out->ipv6.sin6_family = (pj_uint16_t)pj_AF_INET6();
        std::memcpy(out->ipv6.sin6_addr.s6_addr, bytes, 16);
        std::memcpy(&port, bytes + 16, 2);
        out->ipv6.sin6_port = port;
        return 1;
    }
    PJ_LOG(4, (kSender, "relay address of %u bytes is neither IPv4 nor IPv6", (unsigned)len));
    return 0;
}

/* ------------------------------------------------------------ relay list */

PJ_DEF(pj_status_t) add_relay_to_list(pj_uint8_t relay_id, pj_uint8_t token_id, int protocol,
                                      pj_bool_t has_ipv4, pj_bool_t has_ipv6,
                                      const ko_call_relay_addr_t *addr,
                                      ko_call_relay_list_t *list)
{
    if (!has_ipv4 && !has_ipv6) {
        PJ_LOG(1, (kSender, "Error: relay address must include at least one type of ipv4 or ipv6"));
        return PJ_EINVAL;
    }
    /* Negative protocols are as wrong as those above TCP. */
    if (protocol < KO_CALL_RELAY_PROTO_UDP || protocol > KO_CALL_RELAY_PROTO_TCP) {
        PJ_LOG(1, (kSender, "Error: relay address must be of either UDP or TCP protocol"));
        return PJ_EINVAL;
    }
    // A count above the limit means that the list itself is broken, and stopping here keeps the
    // search below inside the array. A count equal to the limit passes, since a full list can
    // still take another address for a relay it knows.
    if (!list || list->count > KO_CALL_MAX_RELAYS)
        return PJ_EBUG;
    if (!addr)
        return PJ_EINVAL;

    // The list keeps one entry per relay id, so a further address for a known relay is merged into
    // its entry.
    ko_call_relay_entry_t *entry = nullptr;
    for (unsigned i = 0; i < list->count; ++i)
        if (list->relays[i].relay_id == relay_id) {
            entry = &list->relays[i];
            break;
        }
    if (entry) {
        // All addresses of a relay share one token. A mismatch is refused before anything in the
        // entry changes.
        if (entry->token_id != token_id) {
            PJ_LOG(1, (kSender, "Error: relay token cannot be different for the same relay: %d",
                       (int)relay_id));
            return PJ_EINVAL;
        }
    } else {
        if (list->count == KO_CALL_MAX_RELAYS) {
            PJ_LOG(2, (kSender, "Warning: relay list is full, ignore the new item"));
            return PJ_EIGNORED;
        }
        // The slot may hold leftovers from earlier use. Zeroing it makes the protocols and
        // families not yet given read as zero.
        entry = &list->relays[list->count++];
        pj_bzero(entry, sizeof(*entry));
    }
    entry->relay_id = relay_id;
    entry->token_id = token_id;
    // The protocol is used as an index, which the range check above makes valid. Only the flagged
    // families are written, so adding IPv4 and then IPv6 for the same relay and protocol keeps
    // both, while repeating a family replaces it.
    ko_call_relay_addr_t &slot = entry->addr[protocol];
    if (has_ipv4) {
        std::memcpy(slot.ipv4, addr->ipv4, sizeof(slot.ipv4));
        slot.ipv4_port = addr->ipv4_port;
    }
    if (has_ipv6) {
        std::memcpy(slot.ipv6, addr->ipv6, sizeof(slot.ipv6));
        slot.ipv6_port = addr->ipv6_port;
    }
    return PJ_SUCCESS;
}

/* ------------------------------------------------ byte order, alignment */

PJ_DEF(void) put_uint24_be(pj_uint16_t value, pj_uint8_t out[4])
{
    if (!out)
        return;
    // A 16-bit value always leaves the top byte of the 24 zero. A fourth byte is cleared as well,
    // so out needs room for four: 0x1234 is written as 00 12 34 00, and the reader below gets
    // 0x1234 back from the first three.
    out[0] = 0;
    out[1] = (pj_uint8_t)(value >> 8);
    out[2] = (pj_uint8_t)value;
    out[3] = 0;
}

PJ_DEF(pj_uint32_t) get_uint24_be(const pj_uint8_t *bytes)
{
    if (!bytes)
        return 0;
    // Each byte is widened before its shift: 01 02 03 gives 0x010203.
    return ((pj_uint32_t)bytes[0] << 16) | ((pj_uint32_t)bytes[1] << 8) | bytes[2];
}

// memcpy avoids a misaligned load, which some processors fault on. The value stays in host byte
// order, and a null pointer reads as 0, just like a stored zero.
PJ_DEF(pj_uint16_t) get_uint16_unaligned(const void *p)
{
    pj_uint16_t v = 0;
    if (p)
        std::memcpy(&v, p, sizeof(v));
    return v;
}

PJ_DEF(pj_status_t) put_uint16_unaligned(void *p, pj_size_t size, pj_uint16_t value)
{
    if (!p)
        return PJ_EINVAL;
    // Too small a target is refused before any byte is written.
    if (size < sizeof(value))
        return PJ_ETOOSMALL;
    std::memcpy(p, &value, sizeof(value));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) get_aligned_buffer(const void *src, pj_size_t len, void *buf,
                                       pj_size_t buf_size, const void **out)
{
    // The two low address bits must be zero, so the scratch buffer has to be aligned to 4 bytes
    // itself; otherwise copying into it would gain nothing.
    if (!src || !buf || !out || ((pj_size_t)buf & 3))
        return PJ_EINVAL;
    if (buf_size < len)
        return PJ_ETOOSMALL;
    // An aligned source is handed back without a copy, so the result lives as long as src in this
    // case and as long as buf in the other. Callers must keep both and must not expect buf to be
    // filled. The size of buf is checked in either case.
    if (((pj_size_t)src & 3) == 0) {
        *out = src;
        return PJ_SUCCESS;
    }
    std::memcpy(buf, src, len);
    *out = buf;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) increment_be_counter(pj_uint8_t *bytes, int len)
{
    if (!bytes || len <= 0)
        return PJ_EINVAL;
    // Starts at the last byte and goes on only while a byte wraps to zero: 00 FF becomes 01 00. If
    // all bytes were FF, the counter is now all zeros and the error below reports the wrap; the
    // old value is not restored.
    for (int i = len - 1; i >= 0; --i)
        if (++bytes[i] != 0)
            return PJ_SUCCESS;
    return PJ_EUNKNOWN;
}

PJ_DEF(pj_uint32_t) elapsed_ms_since(const pj_timestamp *stamp)
{
    if (!stamp)
        return 0;
    pj_timestamp now;
    pj_get_timestamp(&now);
    return pj_elapsed_msec(stamp, &now);
}

PJ_DEF(unsigned) get_number_of_cores(void)
{
    int cores = ko_rtc::SystemInfo::GetMaxCpuCores();
    // The floor of 1 lets callers divide by the result or size a thread count with it.
    return cores > 0 ? static_cast<unsigned>(cores) : 1u;
}

/* --------------------------------------------------------- texts for logs */

PJ_DEF(pj_status_t) count_to_text(char *out, pj_size_t size, int n)
{
    if (!out || size == 0)
        return PJ_EINVAL;
    // Negative numbers fall under the first case and are printed in full, so -5000 stays "-5000".
    // At the limits, 999999 gives "999.999K" and 1000000 gives "1.000000M".
    int len;
    /* The fraction keeps its leading zeros: 1,050 is 1.050K, not 1.50K. */
    if (n < 1000)
        len = snprintf(out, size, "%d", n);
    else if (n > 999999)
        len = snprintf(out, size, "%d.%06dM", n / 1000000, n % 1000000);
    else
        len = snprintf(out, size, "%d.%03dK", n / 1000, n % 1000);
    // snprintf returns the length it needed without the terminator, so a length equal to size is
    // already cut: "1.050K" needs 7 bytes. The text is emptied because a shortened number would
    // read as a different one.
    if (len < 0 || (pj_size_t)len >= size) {
        PJ_LOG(1, (kSender, "pj_sprintf_s error %d, at %s:%u", len, __FILE__, (unsigned)__LINE__));
        out[0] = '\0';
        return PJ_ETOOSMALL;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) bytes_to_hex_string(const pj_uint8_t *bytes, pj_size_t count, char *out,
                                        pj_size_t size)
{
    if (!bytes || count == 0 || !out || size == 0)
        return PJ_EINVAL;
    static const char kHex[] = "0123456789abcdef";
    pj_size_t used = 0;
    out[0] = '\0';
    for (pj_size_t i = 0; i < count; ++i) {
        // The first byte takes two characters and later ones three, with one more kept for the
        // terminator. Three bytes thus need 9; with a size of 8 only two are written. The text is
        // cut at a whole byte, stays terminated, and the call still returns success.
        pj_size_t need = (i ? 1 : 0) + 2;
        if (used + need + 1 > size)
            break;
        if (i)
            out[used++] = ' ';
        out[used++] = kHex[bytes[i] >> 4];
        out[used++] = kHex[bytes[i] & 15];
        out[used] = '\0';
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_uint64_t) isqrt(pj_uint64_t n)
{
    // Zero must not reach the steps below: x would become 0 and then be the divisor.
    if (n < 2)
        return n;
    /* Start at 2^k, k the number of times n can be divided by 4 with the
     * quotient staying at least 4: at most the root, and close enough that
     * x + n / x cannot overflow. One Newton step lifts x to the floor of
     * the root or above; from there the steps fall until they stop
     * falling. Stopping on "the mean of old and new equals new" instead
     * would end one too high for some n (8 would give 3). */
    pj_uint64_t x = 1;
    // For n = 100, m goes 100, 25, 6 and x ends at 4. The step after the loop gives (4 + 25) / 2 =
    // 14, then come 10 and 10 again, so the result is 10.
    for (pj_uint64_t m = n; m / 4 >= 4; m /= 4)
        x *= 2;
    x = (x + n / x) / 2;
    while (true) {
        pj_uint64_t next = (x + n / x) / 2;
        if (next >= x)
            return x;
        x = next;
    }
}

// Cuts the text in place, so it must be writable, and the tokens point into it. Empty tokens are
// returned, not skipped: "a,,b" gives "a", "" and "b", and the call after that gives null.
PJ_DEF(char *) next_token(char **cursor, const char *seps)
{
    if (!cursor || !*cursor || !seps)
        return nullptr;
    char *start = *cursor;
    char *end = start + std::strcspn(start, seps);
    // A separator moves the cursor one past it, even if only the terminator follows, so "a," still
    // yields an empty last token. Without a separator this is the last token, and the null cursor
    // ends the next call.
    if (*end) {
        *end = '\0';
        *cursor = end + 1;
    } else {
        *cursor = nullptr;
    }
    return start;
}

// Copies at most the last four characters before the '@', or of the whole text if there is none:
// "1234567@x" gives "4567" and "ab" gives "ab". out needs five bytes for the terminator.
PJ_DEF(void) jid_tail(const char *jid, char out[5])
{
    if (!out)
        return;
    out[0] = '\0';
    if (!jid)
        return;
    const char *at = std::strchr(jid, '@');
    size_t len = at ? (size_t)(at - jid) : std::strlen(jid);
    size_t take = len < 4 ? len : 4;
    std::memcpy(out, jid + len - take, take);
    out[take] = '\0';
}

/* ------------------------------------------------------------------ JIDs */

PJ_DEF(ko_call_jid *) user_jid_from_string(pj_pool_t *pool, const char *text)
{
    if (!pool || !text)
        return nullptr;
    ko_call_jid *jid = nullptr;
    if (ko_call_jid_parse(pool, &jid, text) != PJ_SUCCESS)
        return nullptr;
    // A user JID is returned as parsed, and a device JID is reduced to its user. Every other form
    // gives null, just like text that does not parse.
    if (ko_call_jid_as_user(jid))
        return jid;
    ko_call_jid *user = nullptr;
    if (ko_call_jid_as_device(jid) &&
        ko_call_jid_user_from_device(pool, &user, jid) == PJ_SUCCESS)
        return user;
    return nullptr;
}

PJ_DEF(pj_status_t) participant_jid_from_raw(pj_pool_t *pool, ko_call_participant_jid **out,
                                             const char *device_jid)
{
    if (!pool || !out || !device_jid)
        return PJ_EINVAL;
    ko_call_jid *device = nullptr, *user = nullptr;
    ko_call_participant_jid *part = nullptr;
    // Each step needs the result of the one before, so the chain stops at the first failure. All
    // failures are reported as PJ_EINVAL, and out is written only when the participant, with its
    // single device, is complete.
    if (ko_call_jid_parse_device(pool, &device, device_jid) != PJ_SUCCESS ||
        ko_call_jid_user_from_device(pool, &user, device) != PJ_SUCCESS ||
        ko_call_participant_jid_create(pool, &part, user, 1, &device) != PJ_SUCCESS)
        return PJ_EINVAL;
    *out = part;
    return PJ_SUCCESS;
}

/* ------------------------------------------------ signaling message records */

namespace {

/* The parts of a record that hold JID pointers besides its header. Kind 8
 * shares the acknowledgement's layout, so its JIDs are cloned as well. */
struct msg_parts
{
    // The pointers lead into the record itself, not to copies, and stay null for parts that the
    // kind does not have.
    ko_call_group_info_t *group;
    ko_call_participant_info_t *user_info;
    ko_call_destination_list_t *dests;
    // The address of the slot is kept, not the JID, so that clearing and cloning can write through
    // it.
    ko_call_jid **extra;            /* the kind's one further JID */
    // Used as the log format when cloning the extra JID fails, so it must hold exactly one %d for
    // the status.
    const char *extra_log;
};

/* m must be whole: its length is the size of its own kind. */
msg_parts parts_of(ko_call_msg *m)
{
    // Everything starts as null, so a kind not listed below is treated as having JIDs in its
    // header only. A new kind with further JIDs needs a case here; otherwise its copy would keep
    // pointers to the source's JIDs.
    msg_parts p{};
    switch (m->hdr.kind) {
    case kMessageTypeOffer: {
        ko_call_offer_t *o = reinterpret_cast<ko_call_offer_t *>(m);
        p.group = &o->group_info;
        p.dests = &o->destinations;
        break;
    }
    case kMessageTypeOfferAck:
    case kMessageTypeOfferNack: {
        ko_call_offer_ack_t *a = reinterpret_cast<ko_call_offer_ack_t *>(m);
        p.group = &a->group_info;
        p.user_info = &a->user_info;
        break;
    }
    case kMessageTypeGroupInfo:
        p.group = &reinterpret_cast<ko_call_group_info_msg_t *>(m)->group_info;
        break;
    case kMessageTypeLobbyAck:
        p.group = &reinterpret_cast<ko_call_lobby_ack_t *>(m)->group_info;
        break;
    case kMessageTypeTerminate:
        p.dests = &reinterpret_cast<ko_call_terminate_t *>(m)->destinations;
        break;
    case kMessageTypeRelayLatency:
        p.dests = &reinterpret_cast<ko_call_relay_latency_t *>(m)->destinations;
        break;
    case kMessageTypeAcceptAck:
        p.extra = &reinterpret_cast<ko_call_accept_ack_t *>(m)->error_device_jid;
        p.extra_log = "error clone error_device_jid %d";
        break;
    case kMessageTypePeerState:
        p.extra = &reinterpret_cast<ko_call_peer_state_t *>(m)->participant_jid;
        p.extra_log = "error clone participant_jid %d";
        break;
    default:
        break;
    }
    return p;
}

// The count is taken as 64 bits so that it is not cut down before the comparison. A count equal to
// max is accepted.
bool count_fits(const char *kind, const char *what, pj_uint64_t count, unsigned max)
{
    if (count <= max)
        return true;
    PJ_LOG(1, (kSender, "incoming %s: %s count %llu exceeds %u", kind, what,
               (unsigned long long)count, max));
    return false;
}

/* Counts are read raw here, before any entry is touched: a count past its
 * array refuses the record instead of being cut. */
bool counts_fit(const ko_call_msg *m)
{
    // The const is dropped only to share the mapping; nothing is written through the pointers.
    msg_parts p = parts_of(const_cast<ko_call_msg *>(m));
    const char *kind = message_kind_name(m->hdr.kind);
    if (p.group) {
        if (!count_fits(kind, "group info participant", p.group->participant_count,
                        KO_CALL_MSG_MAX_PARTICIPANTS))
            return false;
        // The participant count had to be checked first, as it bounds this walk over the array.
        for (unsigned i = 0; i < p.group->participant_count; ++i)
            if (!count_fits(kind, "group info device", p.group->participants[i].device_count,
                            KO_CALL_MSG_MAX_DEVICES))
                return false;
    }
    if (p.user_info && !count_fits(kind, "user info device", p.user_info->device_count,
                                   KO_CALL_MSG_MAX_DEVICES))
        return false;
    if (p.dests && !count_fits(kind, "destination", p.dests->count, KO_CALL_MSG_MAX_DESTINATIONS))
        return false;
    return true;
}

void clear_participant(ko_call_participant_info_t *part)
{
    part->user_jid = nullptr;
    for (ko_call_device_info_t &d : part->devices)
        d.device_jid = nullptr;
}

/* Every JID slot of the record, whatever its counts say. */
void clear_jids(ko_call_msg *m)
{
    m->hdr.peer_user_jid = nullptr;
    m->hdr.peer_device_jid = nullptr;
    m->hdr.call_creator_device_jid = nullptr;
    msg_parts p = parts_of(m);
    if (p.group)
        for (ko_call_participant_info_t &part : p.group->participants)
            clear_participant(&part);
    if (p.user_info)
        clear_participant(p.user_info);
    if (p.dests)
        for (ko_call_jid *&j : p.dests->jids)
            j = nullptr;
    if (p.extra)
        *p.extra = nullptr;
}

/* A NULL source stays NULL: acknowledgements from the server carry no user
 * JID, and most records no creator. */
pj_status_t clone_one(pj_pool_t *pool, ko_call_jid **slot, const ko_call_jid *src,
                      const char *fmt)
{
    // The slot is left alone here, so it must have been nulled before. The same holds on failure,
    // since the slot is set only after a clone succeeds.
    if (!src)
        return PJ_SUCCESS;
    ko_call_jid *copy = nullptr;
    pj_status_t st = ko_call_jid_clone_any(pool, &copy, src);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, fmt, st));
        return st;
    }
    *slot = copy;
    return PJ_SUCCESS;
}

// The loop trusts device_count, so the record must have passed the count check. The first failure
// ends it.
pj_status_t clone_participant(pj_pool_t *pool, ko_call_participant_info_t *dst,
                              const ko_call_participant_info_t *src)
{
    pj_status_t st =
        clone_one(pool, &dst->user_jid, src->user_jid, "error clone group info user jid %d");
    for (unsigned i = 0; st == PJ_SUCCESS && i < src->device_count; ++i)
        st = clone_one(pool, &dst->devices[i].device_jid, src->devices[i].device_jid,
                       "error clone group info device jid %d");
    return st;
}

// Reads the JIDs from src because those in dst are already null. One status runs through all
// steps, so nothing more is cloned after the first failure, and the caller has to clear what was
// set until then.
pj_status_t clone_jids(pj_pool_t *pool, ko_call_msg *dst, const ko_call_msg *src)
{
    pj_status_t st = clone_one(pool, &dst->hdr.peer_user_jid, src->hdr.peer_user_jid,
                               "error clone peer_user_jid %d");
    if (st == PJ_SUCCESS)
        st = clone_one(pool, &dst->hdr.call_creator_device_jid, src->hdr.call_creator_device_jid,
                       "error clone call_creator_device_jid %d");
    if (st == PJ_SUCCESS)
        st = clone_one(pool, &dst->hdr.peer_device_jid, src->hdr.peer_device_jid,
                       "error clone peer_device_jid %d");
    // dst holds a byte copy of the same header and therefore the same kind, so a part found in s
    // exists in d too and needs no check of its own.
    msg_parts d = parts_of(dst);
    msg_parts s = parts_of(const_cast<ko_call_msg *>(src));
    if (s.group)
        for (unsigned i = 0; st == PJ_SUCCESS && i < s.group->participant_count; ++i)
            st = clone_participant(pool, &d.group->participants[i], &s.group->participants[i]);
    if (st == PJ_SUCCESS && s.user_info)
        st = clone_participant(pool, d.user_info, s.user_info);
    if (s.dests)
        for (unsigned i = 0; st == PJ_SUCCESS && i < s.dests->count; ++i)
            st = clone_one(pool, &d.dests->jids[i], s.dests->jids[i],
                           "error clone destination jid %d");
    if (st == PJ_SUCCESS && s.extra)
        st = clone_one(pool, d.extra, *s.extra, s.extra_log);
    return st;
}

// The negative acknowledgement is not listed although its layout holds group info, so its group is
// cloned but not returned by the lookup below.
bool has_group_info(int kind)
{
    return kind == kMessageTypeOffer || kind == kMessageTypeOfferAck ||
           kind == kMessageTypeGroupInfo || kind == kMessageTypeLobbyAck;
}

} // namespace

PJ_DEF(ko_call_group_info_t *) message_group_info(int kind, ko_call_msg *record)
{
    // The kind asked for must be the record's own, because the lookup casts by the kind in the
    // header. The result points into the record.
    if (!record || !has_group_info(kind) || record->hdr.kind != kind)
        return nullptr;
    return parts_of(record).group;
}

PJ_DEF(pj_bool_t) message_has_legacy_group_info(int kind, ko_call_msg *record)
{
    const ko_call_group_info_t *group = message_group_info(kind, record);
    return group && group->user_format ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_bool_t) offer_has_group_info(const ko_call_offer_t *offer)
{
    return offer && ko_call_group_info_participant_count(&offer->group_info) > 0 ? PJ_TRUE
                                                                                  : PJ_FALSE;
}

PJ_DEF(pj_status_t) clone_incoming_message(pj_pool_t *pool, void *dst, pj_size_t dst_size,
                                           const ko_call_msg *record, pj_size_t len)
{
    if (!pool || !dst || !record)
        return PJ_EINVAL;
    // This comes first because the steps after it cast the record by its kind and rely on its
    // length matching that kind.
    ko_call_msg_check_t check = ko_call_msg_check(record, len);
    if (check != KO_CALL_MSG_WHOLE) {
        PJ_LOG(1, (kSender, "error clone: bad record (check %d, %u bytes)", (int)check,
                   (unsigned)len));
        return PJ_EINVAL;
    }
    if (dst_size < len) {
        PJ_LOG(1, (kSender, "error clone: %u bytes do not fit in %u", (unsigned)len,
                   (unsigned)dst_size));
        return PJ_ETOOSMALL;
    }
    const char *d = static_cast<const char *>(dst);
    const char *s = reinterpret_cast<const char *>(record);
    // Two ranges overlap when each starts before the other ends. With len 100, a copy at 100 and a
    // record at 160 overlap, while a copy at 60 ends exactly at 160 and is accepted.
    if (d < s + len && s < d + len)
        return PJ_EINVAL;     /* clearing the copy would clear the source */
    // Checked before the copy, so a refused record leaves dst untouched.
    if (!counts_fit(record))
        return PJ_EINVAL;

    ko_call_msg *copy = static_cast<ko_call_msg *>(dst);
    std::memcpy(copy, record, len);
    // After the byte copy the pointers still lead to the source's JIDs. Clearing them first means
    // that a null source, an entry past its count or a failed clone cannot leave a borrowed
    // pointer behind.
    clear_jids(copy);
    pj_status_t st = clone_jids(pool, copy, record);
    if (st != PJ_SUCCESS)
        clear_jids(copy);   /* the clones made so far go with the pool */
    return st;
}

PJ_DEF(pj_status_t) fill_missed_call_participants(pj_pool_t *pool,
                                                  ko_missed_call_participants_t *out,
                                                  const ko_call_group_info_t *group)
{
    if (!pool || !out || !group)
        return PJ_EINVAL;
    // Cleared before the count check, so a refused group leaves an empty result and not an old
    // one.
    std::memset(out, 0, sizeof(*out));
    if (!count_fits("group info", "participant", group->participant_count,
                    KO_CALL_MSG_MAX_PARTICIPANTS))
        return PJ_EINVAL;
    out->transaction_id = group->transaction_id;
    pj_status_t st = PJ_SUCCESS;
    // n counts accepted entries and falls behind i when one is skipped: if participant 0 has an
    // error, participants 1 and 2 become entries 0 and 1.
    unsigned n = 0;
    for (unsigned i = 0; st == PJ_SUCCESS && i < group->participant_count; ++i) {
        const ko_call_participant_info_t &part = group->participants[i];
        // Participants with an error or without a user JID are left out; they do not fail the
        // whole list.
        if (part.error != 0 || !part.user_jid)
            continue;
        ko_missed_call_participant_t &entry = out->participants[n];
        ko_call_jid *copy = nullptr;
        st = ko_call_jid_clone_any(pool, &copy, part.user_jid);
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "error clone missed call participant jid %d", st));
            break;
        }
        st = COPY_KO_STR_TO_CSTR(entry.jid_text, ko_call_jid_get_str(copy));
        if (st != PJ_SUCCESS)
            break;
        // Set only after both the clone and its text succeeded, so a counted entry has both.
        entry.jid = copy;
        entry.state = part.state;
        ++n;
    }
    if (st != PJ_SUCCESS) {
        // A partial list is wiped so that the caller sees either all accepted participants or
        // none. The clones already made stay in the pool until it is released.
        std::memset(out, 0, sizeof(*out));
        return st;
    }
    out->count = n;
    return PJ_SUCCESS;
}
