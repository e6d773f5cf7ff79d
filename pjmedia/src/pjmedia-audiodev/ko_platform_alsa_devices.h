/* The device lists of the ALSA platform.
 *
 * Audio devices are PCMs: the machine's name hints (IOID Input, Output or
 * none for both directions) or, over a configuration loaded from text, its
 * PCM definitions (the same hint section read). Ids carry the direction:
 * "capture/<PCM name>" and "render/<PCM name>". A class's default is
 * "default" when that PCM opens in the class's direction (it is listed
 * first when the hints lack it), else the first listed. Cameras are the
 * video* nodes of a directory whose V4L2 capabilities include video
 * capture, the node's path their id. */
#ifndef __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_DEVICES_H__
#define __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_DEVICES_H__

#include <pjmedia-audiodev/ko_platform.h>

#include "ko_platform_alsa_pcm.h"

#include <string>
#include <vector>

/* At most this many entries are taken from a listing. */
#define KO_ALSA_MAX_DEVICES 256
/* Display names are cut to this many bytes. */
#define KO_ALSA_MAX_DESC 256

/* UTF-8 <-> UTF-16; false for a malformed text. */
bool ko_alsa_utf8_to_utf16(const std::string &in, std::u16string *out);
bool ko_alsa_utf16_to_utf8(const std::u16string &in, std::string *out);

/* "capture/<name>" or "render/<name>" into its PCM name and direction;
 * false for any other id. */
bool ko_alsa_parse_audio_id(const std::u16string &id, std::string *pcm_name, bool *capture);

/* The devices of one class (KO_DEVICE_CLASS_*) in listing order, the
 * default flagged. video_dir is where cameras are looked for. */
ko_hresult ko_alsa_list_class(const ko_alsa_config &config, const std::string &video_dir,
                              int device_class, std::vector<ko_platform_device> *out);

/* The default id of an audio class; KO_E_NOT_FOUND when it has no device. */
ko_hresult ko_alsa_default_id(const ko_alsa_config &config, int device_class,
                              std::u16string *id);

#endif /* __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_DEVICES_H__ */
