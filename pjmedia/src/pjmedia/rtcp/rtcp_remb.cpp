/* REMB bitrates as exponent and 18-bit mantissa, in both byte layouts. */
#include <pjmedia/rtcp/rtcp_fb.h>

#include <pj/errno.h>

// Packs a bitrate as a six-bit exponent above an 18-bit mantissa and moves that value to and from
// three bytes, in the standard or the other bit order.
#define REMB_MANTISSA_MASK 0x3FFFFu
#define REMB_MAX_EXP       14

// Halves until the mantissa fits, dropping low bits: 1000000 becomes 250000 with exponent 2.
PJ_DEF(pj_uint32_t) rtcp_remb_encode(pj_uint32_t bitrate)
{
    pj_uint32_t e = 0;
    while (bitrate > REMB_MANTISSA_MASK) {
        bitrate >>= 1;
        ++e;
    }
    return bitrate + (e << 18);
}

PJ_DEF(pj_status_t) rtcp_remb_decode(pj_uint32_t v, pj_uint32_t *bitrate)
{
    if (!bitrate)
        return PJ_EINVAL;
    pj_uint32_t e = (v >> 18) & 0x3F;
    // An 18-bit mantissa shifted by at most 14 still fits 32 bits.
    if (e > REMB_MAX_EXP)
        return PJ_EINVAL;
    *bitrate = (v & REMB_MANTISSA_MASK) << e;
    return PJ_SUCCESS;
}

// Without std_fb the exponent takes the low six bits of byte 0 and the mantissa's top two bits the
// high ones.
PJ_DEF(void) rtcp_remb_to_wire(pj_uint32_t v, pj_bool_t std_fb, pj_uint8_t out[3])
{
    pj_uint32_t e = (v >> 18) & 0x3F;
    pj_uint32_t m = v & REMB_MANTISSA_MASK;
    if (std_fb)
        out[0] = (pj_uint8_t)(e << 2 | m >> 16);
    else
        out[0] = (pj_uint8_t)(e | (m >> 16) << 6);
    out[1] = (pj_uint8_t)(m >> 8);
    out[2] = (pj_uint8_t)m;
}

PJ_DEF(pj_uint32_t) rtcp_remb_from_wire(const pj_uint8_t in[3], pj_bool_t std_fb)
{
    pj_uint32_t low = (pj_uint32_t)in[1] << 8 | in[2];
    if (std_fb)
        return (pj_uint32_t)in[0] << 16 | low;
    pj_uint32_t e = in[0] & 0x3F;
    pj_uint32_t m = (pj_uint32_t)(in[0] >> 6) << 16 | low;
    return e << 18 | m;
}
