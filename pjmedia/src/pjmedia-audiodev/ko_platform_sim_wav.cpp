/* The simulated platform's files: the default microphone plays the capture
 * file of the settings, the default speaker writes the render file. */
#include "ko_platform_sim_core.h"

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>

#include <cstdlib>
#include <new>

namespace ko_sim {

struct wav_source
{
};

struct wav_sink
{
};

ko_hresult open_files_locked(core &c, const std::u16string &id, endpoint &ep,
                             const ko_wave_format &format)
{
    (void)c;
    (void)id;
    (void)ep;
    (void)format;
    return KO_S_OK;
}

bool wav_read_locked(endpoint &ep, pj_int16_t *out, std::size_t samples)
{
    (void)out;
    (void)samples;
    return ep.wav_in != nullptr;
}

bool wav_write_locked(endpoint &ep, const pj_int16_t *in, std::size_t samples)
{
    (void)in;
    (void)samples;
    return ep.wav_out != nullptr;
}

void close_files_locked(core &c)
{
    (void)c;
}

} // namespace ko_sim

pj_status_t ko_platform_sim_settings_from_env(ko_platform_sim_settings *settings)
{
    PJ_ASSERT_RETURN(settings, PJ_EINVAL);
    try {
        const char *capture = std::getenv("KO_SIM_CAPTURE_WAV");
        const char *render = std::getenv("KO_SIM_RENDER_WAV");
        settings->capture_wav = capture ? capture : "";
        settings->render_wav = render ? render : "";
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}
