/* Lookup and copy of status texts. */
#include <pjmedia/call/ko_errno_table.h>

#include <pj/errno.h>
#include <pj/string.h>

// Binary-searches a caller's table of status codes and copies or formats texts into caller
// buffers; rows must be sorted by ascending code, or a code that is present can be missed, and the
// resulting string points into buf, which must outlive it.
PJ_DEF(pj_status_t) ko_errno_table_find(const ko_errno_row *rows, pj_size_t count,
                                        pj_status_t code, const char **text)
{
    if (!rows || !text)
        return PJ_EINVAL;
    pj_size_t lo = 0, hi = count;
    while (lo < hi) {
        pj_size_t mid = lo + (hi - lo) / 2;
        if (rows[mid].code == code) {
            *text = rows[mid].text;
            return PJ_SUCCESS;
        }
        if (rows[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return PJ_ENOTFOUND;
}

PJ_DEF(pj_status_t) ko_errno_copy_text(const char *text, char *buf, pj_size_t size,
                                       pj_str_t *out)
{
    if (!text || !buf || size == 0 || !out)
        return PJ_EINVAL;
    pj_str_t src;
    pj_cstr(&src, text);
    pj_strset(out, buf, 0);
    pj_strncpy_with_null(out, &src, (pj_ssize_t)size);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_errno_format_code(const char *fmt, int code, char *buf,
                                         pj_size_t size, pj_str_t *out)
{
    if (!fmt || !buf || size == 0 || !out)
        return PJ_EINVAL;
    int len = PJ_SPRINTF_S(buf, size, fmt, code);
    // Covers failure, empty output and truncation alike: with size 16 and a reported length of 20,
    // out spans 15 characters.
    if (len < 1 || len >= (int)size)
        len = (int)(size - 1);
    pj_strset(out, buf, (pj_size_t)len);
    return PJ_SUCCESS;
}
