/* Video codec identities: the FourCCs, type bits, table indexes and names
 * of the four video codecs, implementation bits, and codec capability
 * lists.
 *
 *   codec   FourCC (first letter lowest)   type bit   table index   name
 *   H.264   "H264" 0x34363248              1          0             "H264"
 *   VP8     "LVP8" 0x3850564C              2          1             "VP8"
 *   VP9     "LVP9" 0x3950564C              4          2             "VP9"
 *   H.265   "H265" 0x35363248              8          3             "H265"
 *
 * In a list of values the bit positions 0 to 3 index the value, in the
 * table-index order. Implementation bits: 1 software, 2 hardware,
 * 4 pass-through. */
#ifndef __KO_CODEC_NAMES_H__
#define __KO_CODEC_NAMES_H__

#include <pj/types.h>

PJ_BEGIN_DECL

#define VID_CODEC_TYPE_H264 1
#define VID_CODEC_TYPE_VP8  2
#define VID_CODEC_TYPE_VP9  4
#define VID_CODEC_TYPE_H265 8

/* Number of video codecs; table indexes run 0 to VID_CODEC_COUNT - 1. */
#define VID_CODEC_COUNT 4

#define VID_CODEC_IMPL_SW 1
#define VID_CODEC_IMPL_HW 2
#define VID_CODEC_IMPL_PT 4

/* Number of per-codec values in a capability list (one per type bit). */
#define VIDEO_CODEC_CAPS_VALUE_COUNT 4

/* "H264", "VP8", "VP9" or "H265" for a single type bit; NULL otherwise. */
PJ_DECL(const char *) vid_codec_type_name(pj_int32_t type);

/* Bit position (value index) of a single type bit, -1 otherwise. */
PJ_DECL(int) vid_codec_type_index(pj_int32_t type);

/* Table index of a codec's FourCC, -1 for any other value. */
PJ_DECL(int) vid_codec_fourcc_to_index(pj_uint32_t fourcc);

/* Type bit of a codec's FourCC, 0 for any other value. */
PJ_DECL(pj_int32_t) vid_codec_fourcc_to_type(pj_uint32_t fourcc);

/* FourCC of a single type bit, 0 for any other value. */
PJ_DECL(pj_uint32_t) vid_codec_type_to_fourcc(pj_int32_t type);

/* The type bit of a codec name, without regard to case: "H264", "1",
 * "H.264" or "AVC" give 1; "VP8" or "2" give 2; "VP9" or "4" give 4;
 * "H265", "8", "H.265" or "HEVC" give 8. 0 for anything else and NULL. */
PJ_DECL(pj_int32_t) vid_codec_type_from_string(const char *text);

/* The implementation bit, without regard to case: "SW" or "1" give 1,
 * "HW" or "2" give 2, "PT" or "4" give 4. 0 for anything else and NULL. */
PJ_DECL(pj_int32_t) vid_codec_impl_from_string(const char *text);

/* Parses a capability list such as "H264:5,VP8": names separated by
 * commas, each optionally followed by ':' and a decimal value (0 when
 * absent). Known names add their bit to *mask and, with values, store the
 * value at the bit's position; unknown names and empty items are skipped. The mask (and
 * the values) start at 0.
 *
 * limit bounds the text: a text of limit characters or more is refused,
 * so callers holding a text of known length pass length + 1. PJ_EINVAL
 * for a NULL text or mask, a text over the limit, or values with a count
 * other than VIDEO_CODEC_CAPS_VALUE_COUNT. */
PJ_DECL(pj_status_t) video_codec_caps_from_string(const char *text, pj_size_t limit,
                                                  pj_int32_t *mask,
                                                  pj_int32_t *values,
                                                  unsigned value_count);

/* Writes mask's codecs in bit order, each followed by ':' and its value
 * when values are given and the value is not 0 ("H264:5,VP8"); bits
 * other than the four codecs are not written. PJ_EINVAL for a NULL
 * output, a size of 0 or values with a count other than
 * VIDEO_CODEC_CAPS_VALUE_COUNT; PJ_ETOOSMALL when the list does not fit,
 * and then the output is left empty rather than holding part of a list a
 * peer would take for the whole. */
PJ_DECL(pj_status_t) video_codec_caps_to_string(char *out, pj_size_t size,
                                                pj_int32_t mask,
                                                const pj_int32_t *values,
                                                unsigned value_count);

PJ_END_DECL

#endif /* __KO_CODEC_NAMES_H__ */
