/* Status codes of the audio device layer, PJMEDIA_AUDIODEV_ERRNO_START + n,
 * and the provider of their texts for the runtime's error-text registry. */
#ifndef __PJMEDIA_AUDIODEV_ERRNO_H__
#define __PJMEDIA_AUDIODEV_ERRNO_H__

#include <pj/errno.h>

PJ_BEGIN_DECL

#define PJMEDIA_AUDIODEV_ERRNO_START \
    (PJ_ERRNO_START_USER + PJ_ERRNO_SPACE_SIZE * 5)     /* 420000 */
#define PJMEDIA_AUDIODEV_ERRNO_SPACE PJ_ERRNO_SPACE_SIZE

#define PJMEDIA_EAUD_ERR          (PJMEDIA_AUDIODEV_ERRNO_START + 1)
#define PJMEDIA_EAUD_SYSERR       (PJMEDIA_AUDIODEV_ERRNO_START + 2)
#define PJMEDIA_EAUD_INIT         (PJMEDIA_AUDIODEV_ERRNO_START + 3)
#define PJMEDIA_EAUD_INVDEV       (PJMEDIA_AUDIODEV_ERRNO_START + 4)
#define PJMEDIA_EAUD_NODEV        (PJMEDIA_AUDIODEV_ERRNO_START + 5)
#define PJMEDIA_EAUD_NODEFDEV     (PJMEDIA_AUDIODEV_ERRNO_START + 6)
#define PJMEDIA_EAUD_NOTREADY     (PJMEDIA_AUDIODEV_ERRNO_START + 7)
#define PJMEDIA_EAUD_INVCAP       (PJMEDIA_AUDIODEV_ERRNO_START + 8)
#define PJMEDIA_EAUD_INVOP        (PJMEDIA_AUDIODEV_ERRNO_START + 9)
#define PJMEDIA_EAUD_BADFORMAT    (PJMEDIA_AUDIODEV_ERRNO_START + 10)
#define PJMEDIA_EAUD_SAMPFORMAT   (PJMEDIA_AUDIODEV_ERRNO_START + 11)
#define PJMEDIA_EAUD_BADLATENCY   (PJMEDIA_AUDIODEV_ERRNO_START + 12)
/* A driver that cannot start or stop its device; it has no text. */
#define PJMEDIA_EAUD_START_FAILED (PJMEDIA_AUDIODEV_ERRNO_START + 14)

/* Text of an audio device code in the runtime's provider form: copied into
 * buffer (cut to bufsize - 1 characters and terminated); codes without a
 * row give "Unknown pjmedia-audiodev error N". The audio device layer
 * registers it when it is first initialised. */
PJ_DECL(pj_str_t) pjmedia_audiodev_strerror(pj_status_t status, char *buffer,
                                            pj_size_t bufsize);

PJ_END_DECL

#endif /* __PJMEDIA_AUDIODEV_ERRNO_H__ */
