/* The frame-hash callbacks the engine hands to its VP8 library: a CRC-16
 * with polynomial 0x1021, most significant bit first, no reflection, no
 * final XOR (the catalogue's CRC-16/XMODEM), table-driven. The library
 * calls init once per picture and update once per row of the
 * macroblock-aligned picture (Y, then U, then V, no border), so encoder
 * and decoder hashes of the same picture agree. */
#ifndef __PJMEDIA_VIDEO_VPX_HASH_H__
#define __PJMEDIA_VIDEO_VPX_HASH_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* The library's callback shapes: they cannot fail, hence no status. */
void ko_vpx_hash_init(pj_uint16_t *hash);
void ko_vpx_hash_update(pj_uint16_t *hash, const pj_uint8_t *data, pj_size_t len);

/* The CRC-16 of one buffer, from 0. PJ_EINVAL without an output, or
 * without data when len is nonzero. */
pj_status_t ko_vpx_crc16(const pj_uint8_t *data, pj_size_t len, pj_uint16_t *out);

/* Hands the callbacks to the library (process-wide), or takes them back
 * with PJ_FALSE: then the library makes no hashes. */
pj_status_t ko_vpx_hash_install(pj_bool_t on);

PJ_END_DECL

#endif /* __PJMEDIA_VIDEO_VPX_HASH_H__ */
