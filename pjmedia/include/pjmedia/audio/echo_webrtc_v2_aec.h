/* The echo canceller's back-end over the system's audio-processing
 * library: one mono instance at the clock rate cancels echo (and
 * suppresses noise when the settings ask) on 10 ms blocks. */
#ifndef __PJMEDIA_AUDIO_ECHO_WEBRTC_V2_AEC_H__
#define __PJMEDIA_AUDIO_ECHO_WEBRTC_V2_AEC_H__

#include <pjmedia/audio/echo.h>

PJ_BEGIN_DECL

/* "WebRTC V2 audio processing": create, destroy, reset, cancel, get_stat;
 * no playback or capture of its own, a reset hook that does nothing.
 * create: 70013 for a kind other than 6, 70012 for stereo or a rate the
 * library refuses, 70007 out of memory. cancel: 70004 for missing
 * arguments, 70001 when the library fails a block (the blocks before it
 * stay cleaned); a frame's remainder after its whole blocks is left as it
 * is. get_stat: 70001 when the delay metrics cannot be read. */
extern const pjmedia_echo_algo_op ko_echo_webrtc_v2_aec_op;

PJ_END_DECL

#endif /* __PJMEDIA_AUDIO_ECHO_WEBRTC_V2_AEC_H__ */
