/* Capability sets as they arrive in offers, accepts and group information.
 *
 * Input: byte 0 picks the receiver's version (its low 3 bits); the rest is
 * the wire form, copied into a buffer of exactly its size so any touch past
 * it is caught. A set that parses must hold the version the receiver chose,
 * answer has() as its mask says, and write back to the same bytes: its
 * mask, once alone and once under every version from its own down to 1,
 * must parse again into the same mask. */
#include <pjmedia/signaling/ko_voip_capabilities.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_fuzz.h"

namespace {

/* Refusals are the common case here and would drown the run's report. */
void drop_line(int, const char *, int) {}

using Bytes = std::vector<pj_uint8_t>;

/* The mask a same-version peer is sent; empty when there is none. */
Bytes mask_of(const pjmedia_voip_capabilities *caps, int version)
{
    Bytes m(PJMEDIA_VOIP_CAPABILITIES_MASK_LEN);
    pj_size_t len = m.size();
    if (pjmedia_voip_capabilities_get_bytes(caps, version, m.data(), &len) != PJ_SUCCESS) {
        check(len == 0);
        return {};
    }
    check(len >= 1 && len <= m.size() && m[len - 1] != 0);
    m.resize(len);
    return m;
}

/* Writes caps and parses the bytes back with receiver version local. */
Bytes round_trip(const pjmedia_voip_capabilities *caps, int version, bool all, int local)
{
    /* Every version of a full mask, the spare byte the writer keeps, a guard. */
    Bytes out(1 + 7 * 65 + 1 + 8, 0xee);
    pj_size_t len = out.size() - 8;
    check(ko_call_serialize_capabilities(caps, version, out.data(), &len, all) == 0);
    check(len >= 3 && len <= out.size() - 8 && out[0] == version);
    for (size_t i = out.size() - 8; i < out.size(); ++i)
        check(out[i] == 0xee);
    Bytes wire(out.begin(), out.begin() + (long)len);
    pjmedia_voip_capabilities *back = nullptr;
    check(ko_call_parse_capabilities(local, wire.data(), wire.size(), &back) == 0);
    check(pjmedia_voip_capabilities_get_version(back) == local);
    Bytes m = mask_of(back, local);
    pjmedia_voip_capabilities_destroy(back);
    return m;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pj_log_set_log_func(&drop_line);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int local = data[0] & 7;
    Bytes wire(data + 1, data + size);

    pjmedia_voip_capabilities *caps = reinterpret_cast<pjmedia_voip_capabilities *>(&wire);
    int s = ko_call_parse_capabilities(local, wire.empty() ? nullptr : wire.data(), wire.size(),
                                       &caps);
    if (s != 0) {
        check(caps == nullptr);
        return 0;
    }
    check(caps != nullptr);
    const int v = pjmedia_voip_capabilities_get_version(caps);
    check(v >= 1 && v <= local && v <= wire[0]);

    const Bytes m = mask_of(caps, v);
    for (int index = 0; index < 256; ++index) {
        pj_uint32_t id = ((pj_uint32_t)v << 16) | (pj_uint32_t)index;
        check(pjmedia_voip_capabilities_has(caps, id) ==
              pjmedia_voip_capabilities_test_bit(m.data(), m.size(), index));
        check(!pjmedia_voip_capabilities_has(caps, id + 0x10000u));
    }

    if (m.empty()) {
        /* An all-zero mask cannot be written. */
        Bytes out(64);
        pj_size_t len = out.size();
        check(ko_call_serialize_capabilities(caps, v, out.data(), &len, PJ_FALSE) == PJ_EINVAL);
        check(len == 0);
    } else {
        check(round_trip(caps, v, false, v) == m);
        /* Received sets know no per-version indexes: every version sees the
         * same mask, and a version-1 receiver gets it back too. */
        check(round_trip(caps, v, true, 1) == m);
    }
    check(pjmedia_voip_capabilities_destroy(caps) == PJ_SUCCESS);
    return 0;
}
