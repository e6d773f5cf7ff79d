/* SDES and BYE, built and parsed. */
#include <pjmedia/rtcp/rtcp_report.h>

#include <pjmedia/rtcp/rtcp_hdr.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

// Builders validate their input and work out the padded size before writing, so bad arguments or a
// short buffer leave the output untouched; *length is the capacity on entry and the bytes written
// on success. Parsers copy what they need out of the packet: SDES texts go to a buffer in the
// session that the sdes_* strings point into, and a BYE reason only sets flags. Both SDES
// functions list the seven strings in the same order, and an item's wire type is its position plus
// one, so the two lists must stay in step.
#define SDES_ITEM_TYPES 7
#define BYE_REASON_MAX  64

namespace {

const char KO_CALL_TERMINATED[] = "KO_CALL_TERMINATED";
const char KO_CALL_SETUP_ERROR[] = "KO_CALL_SETUP_ERROR";

// The text has no terminator, so the length is compared first; a longer reason that merely starts
// with the word does not match.
bool reason_is(const char *text, pj_size_t len, const char *word)
{
    return len == strlen(word) && memcmp(text, word, len) == 0;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_sdes(pjmedia_rtcp_session *sess, void *buf,
                                                 pj_size_t *length, const pjmedia_rtcp_sdes *sdes)
{
    if (!sess || !sess->tx || !buf || !length || !sdes)
        return PJ_EINVAL;
    const pj_str_t *items[SDES_ITEM_TYPES] = {&sdes->cname, &sdes->name, &sdes->email,
                                              &sdes->phone, &sdes->loc,  &sdes->tool,
                                              &sdes->note};
    pj_size_t body = PJMEDIA_RTCP_HDR_LEN;
    for (const pj_str_t *it : items) {
        // An item's length travels in one byte, hence the 255 limit. Empty items are legal and are
        // left out of the packet.
        if (it->slen < 0 || it->slen > 255 || (it->slen > 0 && !it->ptr))
            return PJ_EINVAL;
        if (it->slen > 0)
            body += 2 + (pj_size_t)it->slen;
    }
    /* At least the END byte, then zeros to a word boundary. */
    pj_size_t size = (body + 4) & ~(pj_size_t)3;
    // A 15-byte body gives 16, one END byte; a 16-byte body gives 20, since the END byte needs a
    // word of its own.
    if (*length < size)
        return PJ_ETOOSMALL;

    pj_uint8_t *p = (pj_uint8_t *)buf;
    pj_status_t st = pjmedia_rtcp_write_header(sess->tx, PJMEDIA_RTCP_SDES, 1, size, p);
    if (st != PJ_SUCCESS)
        return st;
    pj_size_t off = PJMEDIA_RTCP_HDR_LEN;
    for (unsigned i = 0; i < SDES_ITEM_TYPES; ++i) {
        if (items[i]->slen <= 0)
            continue;
        p[off++] = (pj_uint8_t)(i + 1);
        p[off++] = (pj_uint8_t)items[i]->slen;
        memcpy(p + off, items[i]->ptr, (pj_size_t)items[i]->slen);
        off += (pj_size_t)items[i]->slen;
    }
    memset(p + off, 0, size - off);
    *length = size;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_bye(pjmedia_rtcp_session *sess, void *buf,
                                                pj_size_t *length, const pj_str_t *reason)
{
    if (!sess || !sess->tx || !buf || !length)
        return PJ_EINVAL;
    pj_size_t rlen = 0;
    if (reason) {
        if (reason->slen < 0 || reason->slen > 255 || (reason->slen > 0 && !reason->ptr))
            return PJ_EINVAL;
        rlen = (pj_size_t)reason->slen;
    }
    // The reason follows its length byte at offset 8. With 18 characters, 9 + 18 = 27 rounds up to
    // 28, leaving one zero byte of padding.
    pj_size_t size = ((rlen ? 9 + rlen : PJMEDIA_RTCP_HDR_LEN) + 3) & ~(pj_size_t)3;
    if (*length < size)
        return PJ_ETOOSMALL;
    pj_uint8_t *p = (pj_uint8_t *)buf;
    pj_status_t st = pjmedia_rtcp_write_header(sess->tx, PJMEDIA_RTCP_BYE, 1, size, p);
    if (st != PJ_SUCCESS)
        return st;
    if (rlen) {
        p[8] = (pj_uint8_t)rlen;
        memcpy(p + 9, reason->ptr, rlen);
        memset(p + 9 + rlen, 0, size - 9 - rlen);
    }
    *length = size;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) parse_rtcp_sdes(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size)
{
    if (!sess || !pkt)
        return PJ_EINVAL;
    pj_str_t *refs[SDES_ITEM_TYPES] = {&sess->sdes_cname, &sess->sdes_name, &sess->sdes_email,
                                       &sess->sdes_phone, &sess->sdes_loc,  &sess->sdes_tool,
                                       &sess->sdes_note};
    // Cleared first because sdes_buf is refilled from its start: a string kept from an earlier
    // packet would point at overwritten text.
    for (pj_str_t *r : refs) {
        r->ptr = NULL;
        r->slen = 0;
    }
    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    pj_size_t off = PJMEDIA_RTCP_HDR_LEN;  /* the first chunk's items */
    pj_size_t used = 0;
    /* Each item's length is checked against the bytes left before its
     * text is touched. */
    while (off + 2 <= size) {
        unsigned type = p[off];
        // Type 0 ends the chunk, so later chunks are not read.
        if (type == 0)
            break;
        pj_size_t ilen = p[off + 1];
        // An item running past the part ends the walk; those already stored stay valid.
        if (ilen > size - off - 2)
            break;
        const pj_uint8_t *text = p + off + 2;
        off += 2 + ilen;
        // off has already moved on, so an item too big for the remaining space is skipped while a
        // shorter one after it can still be stored.
        if (ilen > sizeof(sess->sdes_buf) - used)
            continue;
        if (PJ_MEMMOVE_S(sess->sdes_buf + used, sizeof(sess->sdes_buf) - used, text, ilen) !=
            PJ_SUCCESS)
            continue;
        // Types above 7 get no string but still use up buffer space. When a type repeats, the last
        // one stored wins.
        if (type <= SDES_ITEM_TYPES) {
            refs[type - 1]->ptr = sess->sdes_buf + used;
            refs[type - 1]->slen = (pj_ssize_t)ilen;
        }
        used += ilen;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) parse_rtcp_bye(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size)
{
    if (!sess || !pkt)
        return PJ_EINVAL;
    if (size <= 9)
        return PJ_SUCCESS;
    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    pj_size_t len = p[8];
    // The claimed length is cut to what the part holds: 40 claimed in a 28-byte part becomes 19.
    if (len > size - 9)
        len = size - 9;
    if (len == 0)
        return PJ_SUCCESS;
    /* Kept apart from the SDES texts so that a BYE leaves the peer's SDES
     * items readable. */
    char reason[BYE_REASON_MAX];
    if (len > sizeof(reason))
        len = sizeof(reason);
    memcpy(reason, p + 9, len);
    // Any other reason leaves both flags as they were.
    if (reason_is(reason, len, KO_CALL_TERMINATED)) {
        sess->bye_terminated = 1;
        sess->bye_setup_error = 0;
    } else if (reason_is(reason, len, KO_CALL_SETUP_ERROR)) {
        sess->bye_terminated = 1;
        sess->bye_setup_error = 1;
    }
    PJ_LOG(4, (sess->name, "Received RTCP BYE, reason: %.*s, rtcp_bye_ko_call_terminated: %d",
               (int)len, reason, (int)sess->bye_terminated));
    return PJ_SUCCESS;
}
