/* The debug statistics text: a multi-line view of the running video
 * call (capture, encoding, and one line per peer whose video is
 * decoded) that the application asks for. It logs nothing; the frame
 * rates come from the previous text's sample kept in the call context.
 *
 * This build has no self video port, capture device or forwarding-server
 * media-control session: the capture rate is 0, the camera "NaN", and
 * the forwarding-server block is left out. */
#ifndef __KO_CALL_DEBUG_STATS_H__
#define __KO_CALL_DEBUG_STATS_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* A statistics or device read failed (the video-device range's first
 * error). */
#define KO_CALL_DEBUG_STATS_EREAD 520001

/* Peer rows of one text. */
#define KO_CALL_DEBUG_STATS_MAX_PEERS 7

/* Fills buffer (size bytes, always terminated; never written past size).
 * The calling thread's registration failure; 70004 for no buffer or a
 * size of 0; 670007 without an active call or a peer with an audio
 * stream; 0 with an empty text without video, an encode or a peer video
 * stream, or when asked twice within a millisecond; 520001 when a read
 * failed (with the encoder or first peer's: an empty text; with a later
 * peer's: the text without that peer). Takes the api and stream
 * mutexes. */
PJ_DECL(pj_status_t) ko_call_get_debug_statistics_text(char *buffer, pj_size_t size);

PJ_END_DECL

#endif /* __KO_CALL_DEBUG_STATS_H__ */
