/* Texts of the video device layer's status codes. */
#include <pjmedia-videodev/errno.h>

#include <pjmedia/call/ko_errno_table.h>

namespace {

// Turns a status code of the video device layer into text in the caller's buffer, taken from a
// small table, or into a generic message with the number when the code is out of range or has no
// row.
#define ERR_ROW(code, msg) {code, msg " (" #code ")"}

/* Sorted by code: looked up by binary search. */
constexpr ko_errno_row kRows[] = {
    ERR_ROW(PJMEDIA_EVID_NOTREADY, "video device not ready"),
    ERR_ROW(PJMEDIA_EVID_INVCAP, "Invalid or unsupported video capability"),
};

#undef ERR_ROW

// A new row in the wrong place stops the build here instead of making the search miss codes.
static_assert(ko_errno_rows_sorted(kRows), "rows sorted by code");

} // namespace

PJ_DEF(pj_str_t) pjmedia_videodev_strerror(pj_status_t statcode, char *buf,
                                           pj_size_t bufsize)
{
    pj_str_t s = {buf, 0};
    if (!buf || bufsize == 0)
        return s;

    const char *text;
    if (statcode >= PJMEDIA_VIDEODEV_ERRNO_START &&
        statcode < PJMEDIA_VIDEODEV_ERRNO_START + PJMEDIA_VIDEODEV_ERRNO_SPACE &&
        ko_errno_table_find(kRows, PJ_ARRAY_SIZE(kRows), statcode, &text) == PJ_SUCCESS) {
        ko_errno_copy_text(text, buf, bufsize, &s);
        return s;
    }

    ko_errno_format_code("Unknown pjmedia-videodev error %d", statcode, buf, bufsize, &s);
    return s;
}
