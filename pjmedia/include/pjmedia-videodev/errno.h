/* Status codes of the video device layer, PJMEDIA_VIDEODEV_ERRNO_START + n,
 * and the provider of their texts for the runtime's error-text registry.
 * The video codecs' reference-frame control answers two of them before
 * any video device exists. */
#ifndef __PJMEDIA_VIDEODEV_ERRNO_H__
#define __PJMEDIA_VIDEODEV_ERRNO_H__

#include <pj/errno.h>

PJ_BEGIN_DECL

#define PJMEDIA_VIDEODEV_ERRNO_START \
    (PJ_ERRNO_START_USER + PJ_ERRNO_SPACE_SIZE * 7)     /* 520000 */
#define PJMEDIA_VIDEODEV_ERRNO_SPACE PJ_ERRNO_SPACE_SIZE

/* Not ready: no reference frame yet. */
#define PJMEDIA_EVID_NOTREADY     (PJMEDIA_VIDEODEV_ERRNO_START + 7)
/* Invalid or unsupported capability: reference-frame control is off. */
#define PJMEDIA_EVID_INVCAP       (PJMEDIA_VIDEODEV_ERRNO_START + 8)

/* Text of a video device code in the runtime's provider form: copied into
 * buffer (cut to bufsize - 1 characters and terminated); codes without a
 * row give "Unknown pjmedia-videodev error N". The media endpoint
 * registers it. */
PJ_DECL(pj_str_t) pjmedia_videodev_strerror(pj_status_t status, char *buffer,
                                            pj_size_t bufsize);

PJ_END_DECL

#endif /* __PJMEDIA_VIDEODEV_ERRNO_H__ */
