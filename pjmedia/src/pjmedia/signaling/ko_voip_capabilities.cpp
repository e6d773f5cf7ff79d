/* Capability sets and their wire form. */
#include <pjmedia/signaling/ko_voip_capabilities.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

const char *const kSender = "ko_voip_capabilities";

/* The most mask bytes one version may carry on the wire. */
const pj_size_t kMaxWireMaskLen = 254;

} // namespace

// The mask holds the bits of all versions together, and by_version remembers which version brought
// each index, so that bits too new for a peer can be taken out again.
struct pjmedia_voip_capabilities
{
    int max_version;
    pj_uint8_t mask[PJMEDIA_VOIP_CAPABILITIES_MASK_LEN];
    /* by_version[v]: indexes added under version v, in order. Grown on
     * demand, so a set made from received bytes holds none. */
    std::vector<std::vector<int>> by_version;
};

PJ_DEF(pj_status_t) pjmedia_voip_capabilities_create(int max_version, const pj_uint8_t *mask,
                                                     pj_size_t count,
                                                     pjmedia_voip_capabilities **out)
{
    if (!out)
        return PJ_EINVAL;
    *out = nullptr;
    // A count below the mask length is fine: the rest of the mask stays zero. A null mask is
    // accepted only together with a count of 0.
    if (count > PJMEDIA_VOIP_CAPABILITIES_MASK_LEN) {
        PJ_LOG(1, (kSender, "Not enough buffer for pjmedia_voip_capabilities_create"));
        return PJ_EINVAL;
    }
    if (count && !mask)
        return PJ_EINVAL;
    // The nothrow form turns lack of memory into a null pointer, so no exception leaves this
    // function. The set owns vectors, so it has to be destroyed with delete.
    pjmedia_voip_capabilities *caps = new (std::nothrow) pjmedia_voip_capabilities();
    if (!caps)
        return PJ_ENOMEM;
    caps->max_version = max_version;
    std::memset(caps->mask, 0, sizeof(caps->mask));
    if (count)
        std::memcpy(caps->mask, mask, count);
    *out = caps;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_voip_capabilities_destroy(pjmedia_voip_capabilities *caps)
{
    if (!caps)
        return PJ_EINVAL;
    delete caps;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_voip_capabilities_add(pjmedia_voip_capabilities *caps, pj_uint32_t id)
{
    if (!caps)
        return PJ_EINVAL;
    int version = PJMEDIA_VOIP_CAPABILITY_VERSION(id);
    // Versions run from 1 to the set's own maximum; adding an id does not raise that maximum.
    if (version == 0 || version > caps->max_version) {
        PJ_LOG(1, (kSender, "Capability version %d is too big, max allowed %d", version,
                   caps->max_version));
        return -1;
    }
    int index = PJMEDIA_VOIP_CAPABILITY_INDEX(id);
    /* The bit goes in only with its list entry, so a set that ran out of
     * memory is the set it was. */
    try {
        // Lists are indexed by version directly, so version 3 needs four of them and list 0 stays
        // unused. Adding the same id twice stores its index twice, which changes nothing later
        // because clearing a bit twice has the same result.
        if (caps->by_version.size() <= (size_t)version)
            caps->by_version.resize((size_t)version + 1);
        caps->by_version[(size_t)version].push_back(index);
    } catch (const std::bad_alloc &) {
        PJ_LOG(1, (kSender, "pjmedia_voip_capabilities_add: no memory for capability %u",
                   (unsigned)id));
        return PJ_ENOMEM;
    }
    pjmedia_voip_capabilities_set_bit(caps->mask, sizeof(caps->mask), index, 1);
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) pjmedia_voip_capabilities_has(const pjmedia_voip_capabilities *caps,
                                                pj_uint32_t id)
{
    if (!caps)
        return PJ_FALSE;
    int version = PJMEDIA_VOIP_CAPABILITY_VERSION(id);
    if (version < 1 || version > caps->max_version)
        return PJ_FALSE;
    // Only the bit is tested, not the version under which it was added. That is why it also works
    // for sets parsed from received bytes, which have no version lists.
    return pjmedia_voip_capabilities_test_bit(caps->mask, sizeof(caps->mask),
                                              PJMEDIA_VOIP_CAPABILITY_INDEX(id));
}

PJ_DEF(int) pjmedia_voip_capabilities_get_version(const pjmedia_voip_capabilities *caps)
{
    return caps ? caps->max_version : -1;
}

PJ_DEF(pj_status_t) pjmedia_voip_capabilities_get_bytes(const pjmedia_voip_capabilities *caps,
                                                        int peer_version, pj_uint8_t *out,
                                                        pj_size_t *len)
{
    if (!caps || !len || !out) {
        if (len)
            *len = 0;
        return PJ_EINVAL;
    }
    // *len is the room on entry and the length on return, and it is 0 after a failure. A peer
    // version above the set's own is refused, since the set cannot describe it.
    if (*len == 0 || caps->max_version < peer_version) {
        *len = 0;
        return PJ_EINVAL;
    }
    // Trailing zero bytes are not sent. A mask of 05 00 01 followed by zeros gives last = 2 and a
    // length of 3. A mask with no bit set has nothing to send and counts as a failure.
    int last = PJMEDIA_VOIP_CAPABILITIES_MASK_LEN - 1;
    while (last >= 0 && caps->mask[last] == 0)
        --last;
    if (last < 0 || (pj_size_t)last >= *len) {
        *len = 0;
        return PJ_EINVAL;
    }
    pj_size_t n = (pj_size_t)last + 1;
    std::memcpy(out, caps->mask, n);
    /* A peer of a lower version must not see what it cannot know. */
    for (int v = peer_version + 1; v <= caps->max_version; ++v) {
        // Skips negative versions, which a negative peer version would produce, and versions with
        // no list. The length was fixed before the clearing, so the result may end in zero bytes.
        if (v < 0 || (size_t)v >= caps->by_version.size())
            continue;
        for (int index : caps->by_version[(size_t)v])
            pjmedia_voip_capabilities_set_bit(out, n, index, 0);
    }
    *len = n;
    return PJ_SUCCESS;
}

PJ_DEF(int) ko_call_serialize_capabilities(const pjmedia_voip_capabilities *caps, int version,
                                           pj_uint8_t *out, pj_size_t *len,
                                           pj_bool_t all_versions)
{
    // The version is written as one byte, hence the upper bound of 255.
    if (version < 1 || !out || !len || *len < 1 || version > 255) {
        if (len)
            *len = 0;
        return -1;
    }
    const pj_size_t cap = *len;
    out[0] = (pj_uint8_t)version;
    pj_size_t pos = 1;
    // Each version takes a length byte followed by its mask, from the highest down to 1. With
    // version 2, a mask of 3 bytes and then one of 1 byte, the total is 1 + 4 + 2 = 7 bytes. If
    // any version fails, the whole result is given up and *len becomes 0.
    for (int v = version; v >= 1; --v) {
        pj_uint8_t scratch[PJMEDIA_VOIP_CAPABILITIES_MASK_LEN];
        pj_size_t n = sizeof(scratch);
        pj_status_t s = pjmedia_voip_capabilities_get_bytes(caps, v, scratch, &n);
        if (s != PJ_SUCCESS) {
            *len = 0;
            return s;
        }
        /* One byte of room is kept beyond the version's bytes. */
        if (n > kMaxWireMaskLen || n + 1 >= cap - pos) {
            *len = 0;
            return -1;
        }
        out[pos] = (pj_uint8_t)n;
        std::memcpy(out + pos + 1, scratch, n);
        pos += n + 1;
        // Without all_versions the output ends after the block of the requested version.
        if (!all_versions)
            break;
    }
    *len = pos;
    return 0;
}

PJ_DEF(int) ko_call_parse_capabilities(int local_max_version, const pj_uint8_t *bytes,
                                       pj_size_t len, pjmedia_voip_capabilities **out)
{
    if (out)
        *out = nullptr;
    if (!out || local_max_version <= 0 || !bytes || len == 0) {
        PJ_LOG(4, (kSender, "capability bytes not parsed"));
        return -1;
    }
    pj_size_t pos = 1;
    // Versions come highest first, so the first one not above the local maximum is the best both
    // sides share. With a local maximum of 2 and bytes 3, 1, A, 2, B, C the version 3 block is
    // skipped, moving pos from 1 to 3, and version 2 is built from B and C.
    for (int v = bytes[0]; v >= 1; --v) {
        /* Both the length byte and the bytes it counts must be there. */
        if (pos >= len || len - pos - 1 < bytes[pos]) {
            PJ_LOG(4, (kSender, "capability bytes of version %d cut short at %zu of %zu", v,
                       (size_t)pos, (size_t)len));
            return -1;
        }
        pj_size_t n = bytes[pos];
        if (v <= local_max_version) {
            // The length byte can be larger than the mask; create refuses that, and its status is
            // returned as it is. The new set's maximum is the shared version, not the sender's.
            pj_status_t s = pjmedia_voip_capabilities_create(v, bytes + pos + 1, n, out);
            return s;
        }
        pos += n + 1;
    }
    PJ_LOG(4, (kSender, "no capability version up to %d in %zu bytes", local_max_version,
               (size_t)len));
    return -1;
}

PJ_DEF(pj_bool_t) pjmedia_voip_capabilities_test_bit(const pj_uint8_t *bytes, pj_size_t len,
                                                     int index)
{
    if (!bytes || index < 0 || (pj_size_t)(index / 8) >= len)
        return PJ_FALSE;
    // Bits count from the low end of each byte: index 10 is bit 2 of byte 1.
    return (bytes[index / 8] >> (index % 8)) & 1 ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(int) pjmedia_voip_capabilities_set_bit(pj_uint8_t *bytes, pj_size_t len, int index,
                                              int value)
{
    if (!bytes || index < 0 || (pj_size_t)(index / 8) >= len)
        return -1;
    pj_uint8_t bit = (pj_uint8_t)(1u << (index % 8));
    // Only the value 1 sets the bit; any other value clears it.
    if (value == 1)
        bytes[index / 8] |= bit;
    else
        bytes[index / 8] &= (pj_uint8_t)~bit;
    return 0;
}
