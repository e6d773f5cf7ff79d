/* What an audio driver moves: the PCM layout of its frames, and the data
 * callback that produces or consumes one frame at a time. */
#ifndef __PJMEDIA_AUDIODEV_AUDIO_PARAMETERS_H__
#define __PJMEDIA_AUDIODEV_AUDIO_PARAMETERS_H__

#include <pj/types.h>

#include <functional>

namespace brindlex {

/* Passed by value at a driver's creation and by reference to every data
 * callback. One sample frame is channels x bits_per_sample / 8 bytes; one
 * callback frame is samples_per_frame sample frames. */
struct audio_parameters
{
    pj_int32_t channels;                /* interleaved */
    pj_int32_t bits_per_sample;         /* 16 in this system */
    pj_int32_t sample_rate;             /* per second per channel */
    pj_int32_t samples_per_frame;       /* sample frames per callback */
};

} // namespace brindlex

/* Render: the source fills one callback frame at data. Capture: the sink
 * consumes one callback frame at data. Negative on failure. Runs on the
 * driver's worker thread. */
typedef std::function<int(unsigned char *data, const brindlex::audio_parameters &params)>
    audio_data_callback;

#endif /* __PJMEDIA_AUDIODEV_AUDIO_PARAMETERS_H__ */
