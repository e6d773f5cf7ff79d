/*
 * Computes a 16-bit CRC over byte ranges, using a table built at compile time. The init and update
 * functions serve both the one-shot ko_vpx_crc16 and the VP8 library, which gets them as frame
 * hash callbacks through ko_vpx_hash_install. Update carries on from the stored value, so init
 * must come first and a long input may be fed in pieces.
 */
#include <pjmedia/video/vpx_hash.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <vpx/vpx_codec.h>

#include <array>

#ifndef VPX_KO_EXTENSIONS
#error "the engine's VP8 library (cmake/ko_vpx.cmake) is needed, not the stock one"
#endif

namespace {

/* One entry per value of the top byte: the remainder of that byte shifted
 * through the polynomial eight times. */
constexpr std::array<pj_uint16_t, 256> make_table()
{
    std::array<pj_uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = i << 8;
        // Bits pushed past bit 15 pile up in the wider v and fall away in the cast: entry 1 ends
        // as 0x11021 and is stored as 0x1021.
        for (int b = 0; b < 8; ++b)
            v = (v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1;
        t[i] = (pj_uint16_t)v;
    }
    return t;
}

constexpr std::array<pj_uint16_t, 256> crc_table = make_table();

} // namespace

void ko_vpx_hash_init(pj_uint16_t *hash)
{
    if (hash)
        *hash = 0;
}

void ko_vpx_hash_update(pj_uint16_t *hash, const pj_uint8_t *data, pj_size_t len)
{
    if (!hash || !data)
        return;
    pj_uint16_t v = *hash;
    for (pj_size_t i = 0; i < len; ++i)
        v = (pj_uint16_t)((v << 8) ^ crc_table[((v >> 8) ^ data[i]) & 0xff]);
    *hash = v;
}

pj_status_t ko_vpx_crc16(const pj_uint8_t *data, pj_size_t len, pj_uint16_t *out)
{
    // Null data is accepted when the length is zero; the result is then 0.
    if (!out || (!data && len)) {
        PJ_LOG(4, ("vpx_hash", "CRC-16 without %s", out ? "data" : "an output"));
        return PJ_EINVAL;
    }
    pj_uint16_t v;
    ko_vpx_hash_init(&v);
    if (len)
        ko_vpx_hash_update(&v, data, len);
    *out = v;
    return PJ_SUCCESS;
}

pj_status_t ko_vpx_hash_install(pj_bool_t on)
{
    if (on)
        vpx_set_frame_hash_callbacks(&ko_vpx_hash_init, &ko_vpx_hash_update);
    else
        vpx_set_frame_hash_callbacks(nullptr, nullptr);
    return PJ_SUCCESS;
}
