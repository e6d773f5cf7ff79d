/* The simulated platform's files: the default microphone plays the capture
 * file of the settings, the default speaker writes the render file. */
#include "ko_platform_sim_core.h"

#include <pjmedia-audiodev/ko_wav_file.h>

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Ties the default capture and render endpoints to WAV files read or written through the ko_wav
// functions. The settings, which can be filled from the environment, give the paths. Opening
// attaches a reader or writer to the endpoint, and the read and write functions then move samples
// through whatever is attached. Closing drops the writers, which completes their headers. No
// function here takes a lock.
const char *const kSender = "ko_platform_sim";

} // namespace

namespace ko_sim {

struct wav_source
{
    ~wav_source()
    {
        if (reader)
            ko_wav_reader_destroy(reader);
    }
    ko_wav_reader *reader = nullptr;
    ko_wav_info info{};
};

// The format is kept beside the writer so that a later open can be compared with the one the file
// was begun in.
struct wav_sink
{
    ~wav_sink()
    {
        if (writer)
            ko_wav_writer_destroy(writer);
    }
    ko_wav_writer *writer = nullptr;
    unsigned rate = 0;
    unsigned channels = 0;
};

// An endpoint without a configured file returns KO_S_OK with nothing attached, so success does not
// mean that a file is open. A file already attached is reused and only its format is checked
// again.
ko_hresult open_files_locked(core &c, const std::u16string &id, endpoint &ep,
                             const ko_wave_format &format)
{
    /* Only the settings name files, and only for the default endpoints. */
    int cls = ep.is_capture ? KO_DEVICE_CLASS_AUDIO_CAPTURE : KO_DEVICE_CLASS_AUDIO_RENDER;
    const std::string &path = ep.is_capture ? c.settings.capture_wav : c.settings.render_wav;
    if (path.empty() || c.default_id[cls] != id)
        return KO_S_OK;
    try {
        if (ep.is_capture) {
            if (!ep.wav_in) {
                // The shared pointer owns the source before the reader exists, so a failed create
                // only destroys a source with a null reader.
                std::shared_ptr<wav_source> src = std::make_shared<wav_source>();
                if (ko_wav_reader_create(path.c_str(), &src->reader) != PJ_SUCCESS) {
                    PJ_LOG(2, (kSender, "The capture file cannot be played: %s", path.c_str()));
                    return KO_E_FAIL;
                }
                ko_wav_reader_get_info(src->reader, &src->info);
                ep.wav_in = src;
            }
            // Nothing here resamples or remixes, so rate and channel count must match exactly. The
            // reader stays attached after a mismatch, and a later open in the right format uses
            // it.
            if (ep.wav_in->info.sample_rate != format.samples_per_sec ||
                ep.wav_in->info.channels != format.channels) {
                PJ_LOG(2, (kSender, "The capture file has %u Hz, %u channels; the client %u, %u",
                           ep.wav_in->info.sample_rate, ep.wav_in->info.channels,
                           format.samples_per_sec, format.channels));
                return KO_AUDCLNT_E_UNSUPPORTED_FORMAT;
            }
        } else {
            if (!ep.wav_out) {
                std::shared_ptr<wav_sink> sink = std::make_shared<wav_sink>();
                // The first format to open the render endpoint fixes that of the file.
                if (ko_wav_writer_create(path.c_str(), format.samples_per_sec, format.channels,
                                         &sink->writer) != PJ_SUCCESS) {
                    PJ_LOG(2, (kSender, "The render file cannot be written: %s", path.c_str()));
                    return KO_E_FAIL;
                }
                sink->rate = format.samples_per_sec;
                sink->channels = format.channels;
                ep.wav_out = sink;
            }
            if (ep.wav_out->rate != format.samples_per_sec ||
                ep.wav_out->channels != format.channels) {
                PJ_LOG(2, (kSender, "The render file was begun in another format"));
                return KO_AUDCLNT_E_UNSUPPORTED_FORMAT;
            }
        }
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

// The count is of single 16-bit values, not frames. False means that no file is attached and the
// buffer was left untouched.
bool wav_read_locked(endpoint &ep, pj_int16_t *out, std::size_t samples)
{
    if (!ep.wav_in)
        return false;
    // Starts at zero so that a read that delivers nothing leaves the whole buffer to be silenced.
    pj_size_t got = 0;
    ko_wav_reader_read(ep.wav_in->reader, out, samples, &got);
    /* Silence once the file has run out. */
    std::memset(out + got, 0, (samples - got) * sizeof(pj_int16_t));
    return true;
}

bool wav_write_locked(endpoint &ep, const pj_int16_t *in, std::size_t samples)
{
    if (!ep.wav_out)
        return false;
    ko_wav_writer_write(ep.wav_out->writer, in, samples);
    return true;
}

// Dropping the last reference to a sink destroys its writer, which fills in the header sizes.
// Capture readers stay attached and keep their position. A later open of the render endpoint
// creates its file anew.
void close_files_locked(core &c)
{
    for (device &d : c.devices)
        if (d.ep)
            d.ep->wav_out.reset();
}

} // namespace ko_sim

pj_status_t ko_platform_sim_settings_from_env(ko_platform_sim_settings *settings)
{
    PJ_ASSERT_RETURN(settings, PJ_EINVAL);
    try {
        const char *capture = std::getenv("KO_SIM_CAPTURE_WAV");
        const char *render = std::getenv("KO_SIM_RENDER_WAV");
        // An unset variable becomes an empty path, which open_files_locked takes as no file.
        settings->capture_wav = capture ? capture : "";
        settings->render_wav = render ? render : "";
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}
