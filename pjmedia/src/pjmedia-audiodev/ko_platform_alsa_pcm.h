/* The PCM side of the ALSA platform: the configuration PCMs are opened
 * from, opening through the plug layer, and the audio client over one PCM.
 *
 * The client runs S16_LE at the format its user initialises it with; the
 * plug layer converts to what the PCM takes. Render: get_buffer hands out
 * a staging buffer, release_buffer writes it to the PCM; padding is the
 * buffer minus snd_pcm_avail_update. Capture: packets of one period read
 * with snd_pcm_readi; an xrun is recovered and flags the next packet as a
 * discontinuity. start, stop and reset are snd_pcm_start, snd_pcm_drop and
 * snd_pcm_prepare. */
#ifndef __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_PCM_H__
#define __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_PCM_H__

#include <pjmedia-audiodev/ko_platform.h>

#include <alsa/asoundlib.h>

#include <memory>
#include <string>

/* Longest configuration text and PCM name taken. */
#define KO_ALSA_MAX_CONFIG_TEXT (256 * 1024)
#define KO_ALSA_MAX_PCM_NAME 256

/* A configuration tree loaded from text, or the machine's (tree null). */
class ko_alsa_config
{
public:
    /* PJ_ETOOBIG for a text over KO_ALSA_MAX_CONFIG_TEXT, PJMEDIA_EAUD_SYSERR
     * when ALSA refuses it (logged). */
    static pj_status_t load(const std::string &text, std::shared_ptr<ko_alsa_config> *out);
    static pj_status_t machine(std::shared_ptr<ko_alsa_config> *out);
    ~ko_alsa_config();
    snd_config_t *tree() const { return tree_; }

private:
    explicit ko_alsa_config(snd_config_t *tree) : tree_(tree) {}
    snd_config_t *tree_;
};

/* An ALSA error (negative errno) as a result: no such PCM KO_E_NOT_FOUND,
 * a vanished device KO_AUDCLNT_E_DEVICE_INVALIDATED, else 0x8007xxxx with
 * the errno. */
ko_hresult ko_alsa_hresult(int err);

/* Opens a PCM by name, non-blocking, through the plug layer (the name
 * alone when it has quote or backslash characters). The ALSA error on
 * failure. */
int ko_alsa_open_pcm(const ko_alsa_config &config, const std::string &name, bool capture,
                     snd_pcm_t **out);

/* An audio client over an open PCM of that direction, which it closes
 * (on failure too). unpaced: the PCM does not pace itself (null, a file
 * over null); each wait that finds it ready hands out only what it had
 * then, so a transfer loop comes back to its wait. */
ko_hresult ko_alsa_client_over(snd_pcm_t *pcm, bool capture,
                               std::shared_ptr<ko_platform_audio_client> *out,
                               bool unpaced = false);

/* Opens the PCM and makes an audio client over it. */
ko_hresult ko_alsa_create_client(const ko_alsa_config &config, const std::string &name,
                                 bool capture, std::shared_ptr<ko_platform_audio_client> *out,
                                 bool unpaced = false);

#endif /* __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_PCM_H__ */
