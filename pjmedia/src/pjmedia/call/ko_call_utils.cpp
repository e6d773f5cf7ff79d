/* Call utilities: names, lookups, addresses, byte order, log texts. */
#include <pjmedia/call/ko_call_utils.h>

#include <pjmedia/ko_call_mode.h>
#include <pjmedia/signaling/ko_call_msg.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

namespace {

const char *const kSender = "ko_call_utils";

template <size_t N> const char *name_at(const char *const (&table)[N], int i, const char *other)
{
    return (i >= 0 && (size_t)i < N) ? table[i] : other;
}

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

bool is_ipv4(const pj_sockaddr *a) { return a && a->addr.sa_family == pj_AF_INET(); }
bool is_ipv6(const pj_sockaddr *a) { return a && a->addr.sa_family == pj_AF_INET6(); }

/* IPv4 address bytes in network order. */
const pj_uint8_t *v4_bytes(const pj_sockaddr *a)
{
    return reinterpret_cast<const pj_uint8_t *>(&a->ipv4.sin_addr.s_addr);
}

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
    static const int kBits[KO_PLATFORM_COUNT] = {0, 2, 1, 6, 8, 14, 16, 18, 19};
    return (platform >= 0 && platform < KO_PLATFORM_COUNT) ? kBits[platform] : 0;
}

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
        if (b[0] == 0xFE && b[1] == 0x80 && all_zero(b + 2, 6))
            return PJ_TRUE;
        if (all_zero(b, 15) && b[15] == 1)
            return PJ_TRUE;
        return (b[0] & 0xFE) == 0xFC;
    }
    if (is_ipv4(addr)) {
        const pj_uint8_t *b = v4_bytes(addr);
        return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
               (b[0] == 192 && b[1] == 168) || (b[0] == 100 && (b[1] & 0xC0) == 64);
    }
    return PJ_FALSE;
}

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
    if (!is_ipv6(in)) {
        PJ_LOG(4, (kSender, "src addr is not an ipv6 address"));
        return PJ_EIGNORED;
    }
    static const pj_uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const pj_uint8_t *b = v6_bytes(in);
    if (std::memcmp(b, kMapped, sizeof(kMapped)) != 0) {
        char text[PJ_INET6_ADDRSTRLEN + 10];
        pj_sockaddr_print(in, text, sizeof(text), 0);
        PJ_LOG(4, (kSender, "src addr is not an ipv4-mapped ipv6 address: %s", text));
        return PJ_EIGNORED;
    }
    pj_uint16_t port = in->ipv6.sin6_port;
    pj_uint32_t v4;
    std::memcpy(&v4, b + 12, 4);
    pj_bzero(out, sizeof(*out));
    out->ipv4.sin_family = (pj_uint16_t)pj_AF_INET();
    out->ipv4.sin_addr.s_addr = v4;
    out->ipv4.sin_port = port;
    return PJ_SUCCESS;
}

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
    pj_bzero(out, sizeof(*out));
    if (!bytes)
        return 0;
    pj_uint16_t port;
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
    if (!list || list->count > KO_CALL_MAX_RELAYS)
        return PJ_EBUG;
    if (!addr)
        return PJ_EINVAL;

    ko_call_relay_entry_t *entry = nullptr;
    for (unsigned i = 0; i < list->count; ++i)
        if (list->relays[i].relay_id == relay_id) {
            entry = &list->relays[i];
            break;
        }
    if (entry) {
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
        entry = &list->relays[list->count++];
        pj_bzero(entry, sizeof(*entry));
    }
    entry->relay_id = relay_id;
    entry->token_id = token_id;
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
    out[0] = 0;
    out[1] = (pj_uint8_t)(value >> 8);
    out[2] = (pj_uint8_t)value;
    out[3] = 0;
}

PJ_DEF(pj_uint32_t) get_uint24_be(const pj_uint8_t *bytes)
{
    if (!bytes)
        return 0;
    return ((pj_uint32_t)bytes[0] << 16) | ((pj_uint32_t)bytes[1] << 8) | bytes[2];
}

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
    if (size < sizeof(value))
        return PJ_ETOOSMALL;
    std::memcpy(p, &value, sizeof(value));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) get_aligned_buffer(const void *src, pj_size_t len, void *buf,
                                       pj_size_t buf_size, const void **out)
{
    if (!src || !buf || !out || ((pj_size_t)buf & 3))
        return PJ_EINVAL;
    if (buf_size < len)
        return PJ_ETOOSMALL;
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
    static const unsigned cores = [] {
        unsigned n = std::thread::hardware_concurrency();
        return n ? n : 1u;
    }();
    return cores;
}

/* --------------------------------------------------------- texts for logs */

PJ_DEF(pj_status_t) count_to_text(char *out, pj_size_t size, int n)
{
    if (!out || size == 0)
        return PJ_EINVAL;
    int len;
    /* The fraction keeps its leading zeros: 1,050 is 1.050K, not 1.50K. */
    if (n < 1000)
        len = snprintf(out, size, "%d", n);
    else if (n > 999999)
        len = snprintf(out, size, "%d.%06dM", n / 1000000, n % 1000000);
    else
        len = snprintf(out, size, "%d.%03dK", n / 1000, n % 1000);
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
    if (n < 2)
        return n;
    /* Start at 2^k, k the number of times n can be divided by 4 with the
     * quotient staying at least 4: at most the root, and close enough that
     * x + n / x cannot overflow. One Newton step lifts x to the floor of
     * the root or above; from there the steps fall until they stop
     * falling. Stopping on "the mean of old and new equals new" instead
     * would end one too high for some n (8 would give 3). */
    pj_uint64_t x = 1;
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

PJ_DEF(char *) next_token(char **cursor, const char *seps)
{
    if (!cursor || !*cursor || !seps)
        return nullptr;
    char *start = *cursor;
    char *end = start + std::strcspn(start, seps);
    if (*end) {
        *end = '\0';
        *cursor = end + 1;
    } else {
        *cursor = nullptr;
    }
    return start;
}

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
