/* Text-to-number functions beneath the VoIP parameter converters and the
 * signaling readers.
 *
 * Integer texts: decimal, "0x" hexadecimal, leading-"0" octal, leading
 * blanks and a sign allowed, trailing characters ignored ("12abc" is 12);
 * a text ending in 'b' or 'B' is binary and must be binary digits up to
 * that letter ("101b" is 5, "12b" fails). The value is cut to the
 * member's width without a range check ("300" into 8 bits is 44). */
#ifndef __KO_VOIP_PARAM_UTILS_H__
#define __KO_VOIP_PARAM_UTILS_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* --- text to number -------------------------------------------------------
 * Each takes the output and a zero-terminated text and returns PJ_FALSE,
 * leaving the output alone, for a NULL or empty text or one that does not
 * parse. */

/* The 64-bit parsers underneath, like strtoll / strtoull in the given base
 * (0: by prefix), saturating on overflow: PJ_TRUE when at least one digit
 * was read; *end (optional) points after the last character used. */
PJ_DECL(pj_bool_t) ko_utils_parse_signed(const char *str, int base, pj_int64_t *out,
                                         const char **end);
PJ_DECL(pj_bool_t) ko_utils_parse_unsigned(const char *str, int base,
                                           pj_uint64_t *out, const char **end);

/* An integer text as described above; binary texts go through the signed
 * or the unsigned parser, the others through the signed one. *out holds
 * the 64-bit pattern, for the caller to cut to its width. */
PJ_DECL(pj_bool_t) ko_utils_parse_integer(const char *str, pj_bool_t is_signed,
                                          pj_uint64_t *out);

/* strtod: PJ_TRUE when at least one character was used. */
PJ_DECL(pj_bool_t) ko_utils_parse_double(const char *str, double *out);

PJ_DECL(pj_bool_t) ko_utils_str_to_int8(pj_int8_t *out, const char *str);
PJ_DECL(pj_bool_t) ko_utils_str_to_uint8(pj_uint8_t *out, const char *str);
PJ_DECL(pj_bool_t) ko_utils_str_to_int16(pj_int16_t *out, const char *str);
PJ_DECL(pj_bool_t) ko_utils_str_to_uint16(pj_uint16_t *out, const char *str);
PJ_DECL(pj_bool_t) ko_utils_str_to_int32(pj_int32_t *out, const char *str);
PJ_DECL(pj_bool_t) ko_utils_str_to_uint32(pj_uint32_t *out, const char *str);
PJ_DECL(pj_bool_t) ko_utils_str_to_uint64(pj_uint64_t *out, const char *str);
/* The double narrowed to float; beyond the float range it is +-infinity. */
PJ_DECL(pj_bool_t) ko_utils_str_to_float(float *out, const char *str);

PJ_END_DECL

#endif /* __KO_VOIP_PARAM_UTILS_H__ */
