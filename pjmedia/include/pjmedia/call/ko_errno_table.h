/* Lookup and copy of status texts, shared by the error-text providers of
 * the framework, the audio device layer and the call engine. */
#ifndef __KO_ERRNO_TABLE_H__
#define __KO_ERRNO_TABLE_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* One code and its text; a table is sorted by code. */
typedef struct ko_errno_row
{
    pj_status_t code;
    const char *text;
} ko_errno_row;

/* Binary search of rows[0..count) for code: *text gets its text, or
 * PJ_ENOTFOUND. PJ_EINVAL for a NULL table or text. */
PJ_DECL(pj_status_t) ko_errno_table_find(const ko_errno_row *rows, pj_size_t count,
                                         pj_status_t code, const char **text);

/* Copies text into buf, cut to size - 1 bytes and terminated; *out is the
 * copy. PJ_EINVAL for a NULL argument or an empty buffer. */
PJ_DECL(pj_status_t) ko_errno_copy_text(const char *text, char *buf, pj_size_t size,
                                        pj_str_t *out);

/* Formats fmt with one integer into buf; *out has the runtime's length
 * convention: the formatted length, or all the buffer holds when it was
 * cut or formatting failed. PJ_EINVAL for a NULL argument or an empty
 * buffer. */
PJ_DECL(pj_status_t) ko_errno_format_code(const char *fmt, int code, char *buf,
                                          pj_size_t size, pj_str_t *out);

PJ_END_DECL

#ifdef __cplusplus
/* For a static_assert: the binary search needs rising codes. */
template <pj_size_t N> constexpr bool ko_errno_rows_sorted(const ko_errno_row (&rows)[N])
{
    for (pj_size_t i = 1; i < N; ++i)
        if (rows[i - 1].code >= rows[i].code)
            return false;
    return true;
}
#endif

#endif /* __KO_ERRNO_TABLE_H__ */
