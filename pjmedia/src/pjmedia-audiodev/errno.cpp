/* Texts of the audio device layer's status codes. */
#include <pjmedia-audiodev/errno.h>

#include <pj/string.h>

namespace {

struct err_row
{
    pj_status_t code;
    const char *text;
};

#define ERR_ROW(code, msg) {code, msg " (" #code ")"}

/* Sorted by code: looked up by binary search. */
const err_row kRows[] = {
    ERR_ROW(PJMEDIA_EAUD_ERR, "Unspecified audio device error"),
    ERR_ROW(PJMEDIA_EAUD_SYSERR, "Unknown error from audio driver"),
    ERR_ROW(PJMEDIA_EAUD_INIT, "Audio subsystem not initialized"),
    ERR_ROW(PJMEDIA_EAUD_INVDEV, "Invalid audio device"),
    ERR_ROW(PJMEDIA_EAUD_NODEV, "Found no audio devices"),
    ERR_ROW(PJMEDIA_EAUD_NODEFDEV, "Unable to find default audio device"),
    ERR_ROW(PJMEDIA_EAUD_NOTREADY, "Audio device not ready"),
    ERR_ROW(PJMEDIA_EAUD_INVCAP, "Invalid or unsupported audio capability"),
    ERR_ROW(PJMEDIA_EAUD_INVOP, "Invalid or unsupported audio device operation"),
    ERR_ROW(PJMEDIA_EAUD_BADFORMAT, "Bad or invalid audio device format"),
    ERR_ROW(PJMEDIA_EAUD_SAMPFORMAT, "Invalid audio device sample format"),
    ERR_ROW(PJMEDIA_EAUD_BADLATENCY, "Bad audio latency setting"),
};

#undef ERR_ROW

const err_row *find_row(pj_status_t code)
{
    size_t lo = 0, hi = PJ_ARRAY_SIZE(kRows);
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (kRows[mid].code == code)
            return &kRows[mid];
        if (kRows[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

} // namespace

PJ_DEF(pj_str_t) pjmedia_audiodev_strerror(pj_status_t statcode, char *buf,
                                           pj_size_t bufsize)
{
    pj_str_t s = {buf, 0};
    if (!buf || bufsize == 0)
        return s;

    if (statcode >= PJMEDIA_AUDIODEV_ERRNO_START &&
        statcode < PJMEDIA_AUDIODEV_ERRNO_START + PJMEDIA_AUDIODEV_ERRNO_SPACE - 1) {
        const err_row *row = find_row(statcode);
        if (row) {
            pj_str_t src;
            pj_cstr(&src, row->text);
            pj_strncpy_with_null(&s, &src, (pj_ssize_t)bufsize);
            return s;
        }
    }

    int len = PJ_SPRINTF_S(buf, bufsize, "Unknown pjmedia-audiodev error %d", statcode);
    if (len < 1 || len >= (int)bufsize)
        len = (int)(bufsize - 1);
    s.slen = len;
    return s;
}
