/* A bounded cursor over bytes that the caller owns.
 *
 * Packet parsers and builders walk wire data through it: every read, write,
 * skip or cut checks the bytes left first and answers with a status, so a
 * short or hostile packet can never be read or written past its end. The
 * cursor is three words, held by value; it never owns or frees the bytes. */
#ifndef __KO_BYTEBUF_H__
#define __KO_BYTEBUF_H__

#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct ko_bytebuf
{
    pj_uint8_t *data;   /* start of the bytes */
    pj_size_t size;     /* bytes covered; a cut from the end lowers it */
    pj_size_t pos;      /* current position, 0 to size */
} ko_bytebuf;

/* Points the cursor at size bytes, position 0. Received data is usually
 * const; a cursor over it must only be read. PJ_EINVAL without a cursor, or
 * for NULL data with a non-zero size (the cursor is then left empty). */
PJ_DECL(pj_status_t) ko_bytebuf_init(ko_bytebuf *buf, const void *data,
                                     pj_size_t size);

/* Pointer at the current position. */
PJ_DECL(pj_uint8_t *) ko_bytebuf_cur(const ko_bytebuf *buf);
PJ_DECL(pj_size_t) ko_bytebuf_size(const ko_bytebuf *buf);
/* size - pos; 0 at or beyond the end. */
PJ_DECL(pj_size_t) ko_bytebuf_remaining(const ko_bytebuf *buf);

/* Moves the position by n; PJ_ETOOSMALL when fewer than n bytes remain. */
PJ_DECL(pj_status_t) ko_bytebuf_advance(ko_bytebuf *buf, pj_size_t n);

/* The next n bytes as a cursor of their own (position 0), and the cursor
 * advanced past them. PJ_ETOOSMALL when fewer remain; out is then left as
 * it was. */
PJ_DECL(pj_status_t) ko_bytebuf_sub(ko_bytebuf *buf, ko_bytebuf *out,
                                    pj_size_t n);

/* Copies the next n bytes out and advances. PJ_EINVAL for a NULL
 * destination or n of 0; PJ_EEOF when no byte remains, PJ_ETOOSMALL when
 * some but fewer than n remain; nothing is copied on any failure. */
PJ_DECL(pj_status_t) ko_bytebuf_read(ko_bytebuf *buf, void *dst, pj_size_t n);

/* Copies n bytes in at the position and advances; same answers as
 * ko_bytebuf_read. */
PJ_DECL(pj_status_t) ko_bytebuf_write(ko_bytebuf *buf, const void *src,
                                      pj_size_t n);

/* PJ_ETOOSMALL when pos exceeds the size; pos == size is allowed. */
PJ_DECL(pj_status_t) ko_bytebuf_set_pos(ko_bytebuf *buf, pj_size_t pos);

/* Cuts n bytes off the end (a trailer already dealt with); PJ_ETOOSMALL
 * when fewer than n bytes remain after the position. */
PJ_DECL(pj_status_t) ko_bytebuf_shrink(ko_bytebuf *buf, pj_size_t n);

PJ_END_DECL

#endif /* __KO_BYTEBUF_H__ */
