/* Bounded byte cursor. */
#include <pjmedia/ko_bytebuf.h>

#include <pj/errno.h>
#include <pj/string.h>

namespace {

/* Shared by read and write: which of the two short answers applies. */
pj_status_t check_copy(const ko_bytebuf *buf, const void *p, pj_size_t n)
{
    // A zero length is an error here, unlike in ko_bytebuf_advance, which accepts it.
    if (!buf || !p || n == 0)
        return PJ_EINVAL;
    // With size 10 and pos 8, asking for 4 bytes gives PJ_ETOOSMALL; at pos 10 any non-zero
    // request gives PJ_EEOF.
    pj_size_t left = ko_bytebuf_remaining(buf);
    if (left == 0)
        return PJ_EEOF;
    if (left < n)
        return PJ_ETOOSMALL;
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) ko_bytebuf_init(ko_bytebuf *buf, const void *data,
                                    pj_size_t size)
{
    if (!buf)
        return PJ_EINVAL;
    buf->pos = 0;
    if (!data && size) {
        /* An empty cursor answers every read with PJ_EEOF instead of
         * dereferencing a null pointer later. */
        buf->data = nullptr;
        buf->size = 0;
        return PJ_EINVAL;
    }
    // The const is cast away so one type serves reading and writing; ko_bytebuf_write needs a
    // cursor over writable memory. The bytes are not copied and must outlive the cursor.
    buf->data = (pj_uint8_t *)data;
    buf->size = size;
    return PJ_SUCCESS;
}

PJ_DEF(pj_uint8_t *) ko_bytebuf_cur(const ko_bytebuf *buf)
{
    if (!buf || !buf->data)
        return nullptr;
    // At the end of the data this points one past the last byte, so check the remaining count
    // before dereferencing it.
    return buf->data + buf->pos;
}

PJ_DEF(pj_size_t) ko_bytebuf_size(const ko_bytebuf *buf)
{
    return buf ? buf->size : 0;
}

PJ_DEF(pj_size_t) ko_bytebuf_remaining(const ko_bytebuf *buf)
{
    // Testing the position first keeps the unsigned subtraction from wrapping.
    if (!buf || buf->pos >= buf->size)
        return 0;
    return buf->size - buf->pos;
}

PJ_DEF(pj_status_t) ko_bytebuf_advance(ko_bytebuf *buf, pj_size_t n)
{
    if (!buf)
        return PJ_EINVAL;
    // Comparing with what is left avoids pos + n, which could wrap for a huge n.
    if (ko_bytebuf_remaining(buf) < n)
        return PJ_ETOOSMALL;
    buf->pos += n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_bytebuf_sub(ko_bytebuf *buf, ko_bytebuf *out, pj_size_t n)
{
    if (!buf || !out)
        return PJ_EINVAL;
    // Taken before the advance, which moves the position past the slice. If the advance fails,
    // neither cursor changes.
    pj_uint8_t *start = ko_bytebuf_cur(buf);
    pj_status_t status = ko_bytebuf_advance(buf, n);
    if (status != PJ_SUCCESS)
        return status;
    // The slice shares the bytes of buf, so a write through either is seen by both.
    out->data = start;
    out->size = n;
    out->pos = 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_bytebuf_read(ko_bytebuf *buf, void *dst, pj_size_t n)
{
    pj_status_t status = check_copy(buf, dst, n);
    if (status != PJ_SUCCESS)
        return status;
    status = PJ_MEMCPY_S(dst, n, buf->data + buf->pos, n);
    if (status != PJ_SUCCESS)
        return status;
    // Moved only after the copy has succeeded, so a failed read can be retried from the same
    // place.
    buf->pos += n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_bytebuf_write(ko_bytebuf *buf, const void *src, pj_size_t n)
{
    pj_status_t status = check_copy(buf, src, n);
    if (status != PJ_SUCCESS)
        return status;
    status = PJ_MEMCPY_S(buf->data + buf->pos, n, src, n);
    if (status != PJ_SUCCESS)
        return status;
    buf->pos += n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_bytebuf_set_pos(ko_bytebuf *buf, pj_size_t pos)
{
    if (!buf)
        return PJ_EINVAL;
    // A position equal to size is allowed and means the end; moving backwards is allowed too.
    if (pos > buf->size)
        return PJ_ETOOSMALL;
    buf->pos = pos;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_bytebuf_shrink(ko_bytebuf *buf, pj_size_t n)
{
    if (!buf)
        return PJ_EINVAL;
    // Bytes are dropped from the end and never from before the position: with size 10 and pos 6,
    // removing 4 works and 5 is refused.
    if (ko_bytebuf_remaining(buf) < n)
        return PJ_ETOOSMALL;
    buf->size -= n;
    return PJ_SUCCESS;
}
