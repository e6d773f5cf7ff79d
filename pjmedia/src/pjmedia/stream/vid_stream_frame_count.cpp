/* The next frame to decode: completeness, skips and the key-frame scan. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
unsigned vid_stream_next_frame_count(pjmedia_vid_stream *stream, pj_uint32_t *ts,
                                     unsigned *kf_offset)
{
    (void)stream;
    (void)ts;
    (void)kf_offset;
    return 0;
}
