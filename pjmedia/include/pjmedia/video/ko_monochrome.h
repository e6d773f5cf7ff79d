/* Colour-range reduction: moves the chroma of captured I420 frames towards
 * grey, for a picture that fades towards monochrome. */
#ifndef __KO_MONOCHROME_H__
#define __KO_MONOCHROME_H__

#include <pjmedia/frame.h>

PJ_BEGIN_DECL

/* Each chroma byte c of the I420 frame (the width * height / 2 bytes after
 * the luma plane) becomes c * (den - num) / den + num * 128 / den, each
 * quotient truncated: num = den makes the frame grey, 1/2 halves the
 * saturation. num = 0 leaves the frame as it is.
 *
 * The ratio must have 0 <= num <= den <= 16 with den one of 1, 2, 4, 8,
 * 16: another logs at level 1 and answers PJ_EINVAL. A frame whose size
 * is not width * height * 3 / 2 bytes logs at level 1 and answers
 * PJMEDIA_EBADFMT. Both leave the frame as it is, as does PJ_EINVAL for a
 * NULL frame or a frame of that size without a buffer. */
PJ_DECL(pj_status_t) reduce_color_range(pjmedia_frame *frame, unsigned width, unsigned height,
                                        int num, int den);

PJ_END_DECL

#endif /* __KO_MONOCHROME_H__ */
