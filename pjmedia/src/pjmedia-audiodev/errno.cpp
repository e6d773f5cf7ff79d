/* Texts of the audio device layer's status codes. */
#include <pjmedia-audiodev/errno.h>

#include <pjmedia/call/ko_errno_table.h>

namespace {

// Turns an audio device status code into text in the caller's buffer, from a table searched by
// code, with a numbered message for codes it lacks. ERR_ROW appends the constant's own name, so
// PJMEDIA_EAUD_INIT reads "Audio subsystem not initialized (PJMEDIA_EAUD_INIT)".
#define ERR_ROW(code, msg) {code, msg " (" #code ")"}

/* Sorted by code: looked up by binary search. */
constexpr ko_errno_row kRows[] = {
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

// A row added out of order fails the build here instead of making the binary search miss codes at
// run time.
static_assert(ko_errno_rows_sorted(kRows), "rows sorted by code");

} // namespace

PJ_DEF(pj_str_t) pjmedia_audiodev_strerror(pj_status_t statcode, char *buf,
                                           pj_size_t bufsize)
{
    // Empty string on buf; a null or zero-sized buffer gets it back unchanged.
    pj_str_t s = {buf, 0};
    if (!buf || bufsize == 0)
        return s;

    const char *text;
    // The range test comes first, so codes below this layer's start skip the lookup; text is read
    // only after a successful one.
    if (statcode >= PJMEDIA_AUDIODEV_ERRNO_START &&
        statcode < PJMEDIA_AUDIODEV_ERRNO_START + PJMEDIA_AUDIODEV_ERRNO_SPACE - 1 &&
        ko_errno_table_find(kRows, PJ_ARRAY_SIZE(kRows), statcode, &text) == PJ_SUCCESS) {
        ko_errno_copy_text(text, buf, bufsize, &s);
        return s;
    }

    // Also reached by codes in range that have no row; the number itself is then all the caller
    // learns.
    ko_errno_format_code("Unknown pjmedia-audiodev error %d", statcode, buf, bufsize, &s);
    return s;
}
