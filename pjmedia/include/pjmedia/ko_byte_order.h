/* Big-endian (network order) reads and writes of 16- and 32-bit values at
 * a byte pointer the caller has checked. */
#ifndef __KO_BYTE_ORDER_H__
#define __KO_BYTE_ORDER_H__

#include <pj/types.h>

PJ_BEGIN_DECL

PJ_INLINE(pj_uint16_t) ko_be_get16(const pj_uint8_t *p)
{
    return (pj_uint16_t)((p[0] << 8) | p[1]);
}

PJ_INLINE(pj_uint32_t) ko_be_get32(const pj_uint8_t *p)
{
    return ((pj_uint32_t)p[0] << 24) | ((pj_uint32_t)p[1] << 16) | ((pj_uint32_t)p[2] << 8) | p[3];
}

PJ_INLINE(void) ko_be_put16(pj_uint8_t *p, pj_uint16_t v)
{
    p[0] = (pj_uint8_t)(v >> 8);
    p[1] = (pj_uint8_t)v;
}

PJ_INLINE(void) ko_be_put32(pj_uint8_t *p, pj_uint32_t v)
{
    p[0] = (pj_uint8_t)(v >> 24);
    p[1] = (pj_uint8_t)(v >> 16);
    p[2] = (pj_uint8_t)(v >> 8);
    p[3] = (pj_uint8_t)v;
}

PJ_END_DECL

#endif /* __KO_BYTE_ORDER_H__ */
