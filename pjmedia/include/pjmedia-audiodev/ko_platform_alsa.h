/* The ALSA platform: the machine's sound cards through ALSA and its
 * cameras through V4L2, behind the platform seam (ko_platform.h).
 *
 * Audio endpoints are PCMs. Their ids carry the direction: u"capture/"
 * or u"render/" and the PCM name ("render/default", "capture/hw:CARD=x,
 * DEV=0"). The lists come from the name hints of the machine's ALSA
 * configuration (IOID: Input, Output, or none for both directions); a
 * class's default is "default" when that PCM opens, else the first one
 * listed. A client runs 16-bit PCM at the format it is initialised with,
 * through the plug layer; its buffer event waits on the PCM's poll
 * descriptors. Watchers list again when the sound device directory
 * (/dev/snd) or the video* nodes change. Cameras are the /dev/video*
 * nodes that capture video; their ids are the node paths. No endpoint
 * reports system effects.
 *
 * Activations and the asynchronous listings complete on threads of the
 * platform; watcher events and default-change notices come from its one
 * monitor thread. Destroying the platform joins them all. A client's PCM
 * closes with the client's last reference; an activation thread may hold
 * one for a moment after it told its handler. */
#ifndef __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_H__
#define __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_H__

#include <pjmedia-audiodev/ko_platform.h>

#include <memory>
#include <string>

struct ko_platform_alsa_options
{
    /* An ALSA configuration in text: PCMs are then opened from it alone
     * (snd_pcm_open_lconf) and listed from its pcm definitions, reading
     * the same hint section the name hints read (hint.description,
     * hint.ioid, hint.show). Empty: the machine's configuration. */
    std::string config_text;
    /* Watched for sound devices that come and go; empty: /dev/snd. An
     * absent directory gives no events until it appears. */
    std::string sound_dir;
    /* Where the video* nodes are; empty: /dev. */
    std::string video_dir;
    /* The PCMs do not pace themselves (null, and file PCMs over null, as
     * in CI): a buffer event then hands out only what the PCM had when the
     * wait saw it ready, so a driver's transfer step ends and its loop
     * comes back to the wait and its stop event. Real devices pace
     * themselves: leave it false. */
    bool unpaced_pcms = false;
    /* Threads asked for time-critical priority (the drivers' workers) run
     * at SCHED_FIFO where the process may. Only over the machine's own
     * configuration and paced PCMs: a worker over an unpaced PCM spins,
     * and at a real-time class it would starve the machine. Otherwise
     * they keep normal priority. ko_platform_alsa_create sets it. */
    bool real_time_threads = false;
};

class ko_platform_alsa : public ko_platform
{
public:
    /* PJ_ETOOBIG for a configuration text over 256 KiB, PJMEDIA_EAUD_SYSERR
     * when ALSA does not take it, PJ_ENOMEM, or the failure of setting up
     * the monitor thread. */
    static pj_status_t create(const ko_platform_alsa_options &options,
                              std::shared_ptr<ko_platform_alsa> *out);

    /* A platform made from a configuration text takes another one: later
     * opens and listings use it; watchers and default-change notices see
     * the difference at the next change in the sound directory. PJ_EINVALIDOP
     * on the machine's configuration. */
    virtual pj_status_t replace_config(const std::string &text) = 0;
};

/* The platform over the machine's configuration and devices, its driver
 * workers at a real-time class where the process may. */
pj_status_t ko_platform_alsa_create(std::shared_ptr<ko_platform> *out);

#endif /* __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_H__ */
