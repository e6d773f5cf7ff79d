/* Basic types of the media framework. */
#ifndef __PJMEDIA_TYPES_H__
#define __PJMEDIA_TYPES_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* A four-character code, first character in the lowest byte. */
#define PJMEDIA_FOURCC(c1, c2, c3, c4) \
    ((pj_uint32_t)(pj_uint8_t)(c1) | ((pj_uint32_t)(pj_uint8_t)(c2) << 8) | \
     ((pj_uint32_t)(pj_uint8_t)(c3) << 16) | ((pj_uint32_t)(pj_uint8_t)(c4) << 24))

typedef enum pjmedia_type
{
    PJMEDIA_TYPE_NONE = 0,
    PJMEDIA_TYPE_AUDIO = 1,
    PJMEDIA_TYPE_VIDEO = 2,
    PJMEDIA_TYPE_APPLICATION = 3,
    PJMEDIA_TYPE_UNKNOWN = 4
} pjmedia_type;

typedef enum pjmedia_dir
{
    PJMEDIA_DIR_NONE = 0,
    PJMEDIA_DIR_ENCODING = 1,
    PJMEDIA_DIR_CAPTURE = PJMEDIA_DIR_ENCODING,
    PJMEDIA_DIR_DECODING = 2,
    PJMEDIA_DIR_PLAYBACK = PJMEDIA_DIR_DECODING,
    PJMEDIA_DIR_RENDER = PJMEDIA_DIR_DECODING,
    PJMEDIA_DIR_ENCODING_DECODING = 3,
    PJMEDIA_DIR_CAPTURE_PLAYBACK = PJMEDIA_DIR_ENCODING_DECODING,
    PJMEDIA_DIR_CAPTURE_RENDER = PJMEDIA_DIR_ENCODING_DECODING
} pjmedia_dir;

/* Width and height of a picture, in pixels. */
typedef struct pjmedia_rect_size
{
    pj_uint32_t w;
    pj_uint32_t h;
} pjmedia_rect_size;

/* A ratio num / denum, e.g. a frame rate in frames per second. A zero
 * denum is never valid. */
typedef struct pjmedia_ratio
{
    pj_uint32_t num;
    pj_uint32_t denum;
} pjmedia_ratio;

PJ_END_DECL

#endif /* __PJMEDIA_TYPES_H__ */
