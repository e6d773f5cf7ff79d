/* Vorn message writer and reader. */
#include <pjmedia/transport/ko_vorn_msg.h>

#include <pj/errno.h>
#include <pj/log.h>

namespace {

// Writes and reads vorn messages: a header, an optional attribute area padded to an even size, and
// a payload that runs to the end of the buffer. A flags byte opens the area, and its set bits,
// taken from the lowest up, give the order of the attributes, so the loops of writer and reader
// must stay in step. Encoding narrows a set of attributes to what may be sent and passes it to the
// general writer, which checks all its arguments before it touches the buffer. Decoding finds the
// area's size in the header, then parses the attributes from a cursor limited to that area. The
// big-endian integer and report helpers at the end serve both directions.
const char *const kSender = "ko_vorn_msg";

/* Which of the cursor's short answers a read or write of n bytes gets, so
 * that a report can be refused whole before any field of it is taken. */
pj_status_t check_room(const ko_bytebuf *b, pj_size_t n)
{
    pj_size_t left = ko_bytebuf_remaining(b);
    // Tested before the size, so that an empty cursor reports the end of the data and not a short
    // field. With 3 bytes left and 7 wanted the answer is PJ_ETOOSMALL.
    if (left == 0)
        return PJ_EEOF;
    if (left < n)
        return PJ_ETOOSMALL;
    return PJ_SUCCESS;
}

// Big-endian whatever the host's byte order: 0x12, 0x34 gives 0x1234. The caller must have two
// readable bytes at p.
pj_uint16_t be16(const pj_uint8_t *p)
{
    return (pj_uint16_t)((p[0] << 8) | p[1]);
}

// An absent buffer counts as an empty one, so the writer can size its optional payload and dynamic
// data without separate null checks.
pj_size_t left_of(const ko_bytebuf *b)
{
    return b ? ko_bytebuf_remaining(b) : 0;
}

/* The bytes of the attribute area the writer will produce, flags byte and
 * padding included. */
pj_size_t area_len(pj_uint8_t flags, pj_size_t dyn_len)
{
    // Starts at 1 for the flags byte. The sums must match what ko_vorn_msg_write adds to its
    // count. Report flags add nothing here, since their bytes travel inside the dynamic attribute.
    pj_size_t n = 1;
    if (flags & VORN_ATTR_FLAG_SEQ)
        n += 2;
    if (flags & VORN_ATTR_FLAG_BR)
        n += 2;
    if (flags & VORN_ATTR_FLAG_PID)
        n += 2;
    // One length byte goes ahead of the data, so an empty dynamic attribute still takes a byte.
    if (flags & VORN_ATTR_FLAG_DYN)
        n += 1 + dyn_len;
    if (flags & VORN_ATTR_FLAG_RC)
        n += 4;
    // Rounds up to even because the header counts the area in 2-byte units. Sequence number and
    // rollover counter give 1 + 2 + 4 = 7, which becomes 8.
    return n + (n & 1);
}

/* Refuses, before a byte is written, a message that could not be written
 * whole or that its reader would refuse or misread. */
bool write_args_ok(pj_uint8_t flags, const pj_uint16_t *seq, const pj_uint16_t *bw_report,
                   const pj_uint16_t *pid, const ko_bytebuf *dyn, const pj_uint32_t *roc,
                   pj_size_t dyn_len, pj_size_t pay_len)
{
    // Pairs each attribute that has a value with the caller's pointer. The writer dereferences
    // these pointers with no test of its own, so a new attribute with a value needs a row here
    // too. A pointer whose flag is clear may be null.
    struct { pj_uint8_t mask; const void *value; } const needs[] = {
        {VORN_ATTR_FLAG_SEQ, seq}, {VORN_ATTR_FLAG_BR, bw_report}, {VORN_ATTR_FLAG_PID, pid},
        {VORN_ATTR_FLAG_DYN, dyn}, {VORN_ATTR_FLAG_RC, roc}};
    for (const auto &n : needs) {
        if ((flags & n.mask) && !n.value) {
            PJ_LOG(1, (kSender, "Missing value of vorn attribute: flag 0x%02x set",
                       (unsigned)n.mask));
            return false;
        }
    }
    // The length goes out in a single byte, and the writer's cast would silently cut off anything
    // above 255.
    if ((flags & VORN_ATTR_FLAG_DYN) && dyn_len > KO_VORN_MAX_DYN) {
        PJ_LOG(1, (kSender, "Failed to add vorn attribute data: Dynamic type length %d. %d",
                   (int)dyn_len, PJ_ETOOBIG));
        return false;
    }
    if (pay_len > KO_VORN_MAX_PAYLOAD) {
        PJ_LOG(1, (kSender, "Failed to add rtp payload. %d", PJ_ETOOBIG));
        return false;
    }
    // The limit is compared with the padded size, because that is what the header has to express.
    pj_size_t area = area_len(flags, dyn_len);
    if (area > KO_VORN_MAX_AREA) {
        PJ_LOG(1, (kSender, "Vorn attribute area of %u bytes past its %u-byte limit",
                   (unsigned)area, (unsigned)KO_VORN_MAX_AREA));
        return false;
    }

    /* The reader takes a lone dynamic attribute without payload for an
     * uplink report; judge the message as it will be read. */
    pj_uint8_t read_as = flags;
    // With no payload, a participant report therefore ends up with both report bits and is refused
    // below as multiple types. A lone dynamic attribute must have a length that an uplink report
    // can have: 3 bytes would pass with a payload but not without one.
    if (pay_len == 0 && (flags & VORN_ATTR_FLAG_DYN))
        read_as |= VORN_ATTR_FLAG_UR;
    const pj_uint8_t reports = VORN_ATTR_FLAG_UR | VORN_ATTR_FLAG_PR;
    if (!(read_as & reports))
        return true;
    if (!(read_as & VORN_ATTR_FLAG_DYN)) {
        /* Nothing is written in a report's own position: the flag would
         * announce 7 bytes the message does not hold. */
        PJ_LOG(1, (kSender, "Vorn report without its dynamic attribute: flags 0x%02x",
                   (unsigned)flags));
        return false;
    }
    if ((read_as & reports) == reports) {
        PJ_LOG(1, (kSender, "Failed to add vorn attribute data: Multiple Dynamic types"));
        return false;
    }
    // The same minimum as in ko_vorn_read_participant_report. Longer data is accepted, as that
    // reader skips the tail.
    if ((read_as & VORN_ATTR_FLAG_PR) && dyn_len < KO_VORN_REPORT_LEN) {
        PJ_LOG(1, (kSender, "Failed to add vorn attribute data: Participant Report. %d",
                   PJ_ETOOSMALL));
        return false;
    }
    // Mirrors the test in ko_vorn_read_uplink_report: exactly the short form, or at least the full
    // one. Lengths between the two are refused.
    if ((read_as & VORN_ATTR_FLAG_UR) && dyn_len != KO_VORN_UPLINK_SHORT_LEN &&
        dyn_len < KO_VORN_REPORT_LEN) {
        PJ_LOG(1, (kSender, "Failed to add vorn attribute data: Uplink Report. %d",
                   PJ_ETOOSMALL));
        return false;
    }
    return true;
}

// Parses the area behind the cursor a. The payload's size is needed only to tell whether a dynamic
// attribute stands alone. Fields of out whose flag is clear are not touched, so the caller must
// consult out->flags before using them.
pj_status_t read_attrs(ko_bytebuf *a, pj_size_t payload, ko_vorn_msg_t *out)
{
    pj_uint8_t flags = 0;
    pj_status_t st = ko_bytebuf_read(a, &flags, 1);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Failed to read vorn attribute flags. %d", st));
        return PJ_EIGNORED;
    }
    /* A report the server sends alone is an uplink report. */
    if (payload == 0 && (flags & VORN_ATTR_FLAG_DYN))
        flags |= VORN_ATTR_FLAG_UR;
    // Stored after the uplink bit may have been added, so the caller sees how the message was
    // interpreted and not the raw byte.
    out->flags = flags;

    // Decides how reports get their length: with a dynamic attribute it is the length byte just
    // read, without one it is the fixed KO_VORN_REPORT_LEN.
    const bool dyn = (flags & VORN_ATTR_FLAG_DYN) != 0;
    pj_size_t dyn_len = 0;
    bool report_read = false;
    // Bit order is wire order. The report cases use dyn_len, which stays 0 until the dynamic case
    // has run, so the dynamic bit has to lie below the report bits.
    for (unsigned bit = 0; bit < 8; ++bit) {
        pj_uint8_t mask = (pj_uint8_t)(1u << bit);
        if (!(flags & mask))
            continue;
        switch (mask) {
        case VORN_ATTR_FLAG_SEQ:
            st = ko_vorn_read_u16(a, &out->seq);
            if (st != PJ_SUCCESS) {
                PJ_LOG(1, (kSender, "Failed to read vorn attribute data: Sequence Number. %d", st));
                return st;
            }
            break;
        case VORN_ATTR_FLAG_BR:
            st = ko_vorn_read_u16(a, &out->bw_report);
            if (st != PJ_SUCCESS) {
                PJ_LOG(1, (kSender, "Failed to read vorn attribute data: Bandwidth Report. %d", st));
                return st;
            }
            break;
        case VORN_ATTR_FLAG_PID:
            st = ko_vorn_read_u16(a, &out->pid);
            if (st != PJ_SUCCESS) {
                PJ_LOG(1, (kSender, "Failed to add vorn attribute data: Participant ID. %d", st));
                return st;
            }
            break;
        case VORN_ATTR_FLAG_DYN: {
            pj_uint8_t l = 0;
            st = ko_bytebuf_read(a, &l, 1);
            if (st != PJ_SUCCESS) {
                PJ_LOG(1, (kSender, "Failed to read vorn attribute data: Dynamic type length. %d",
                           st));
                return st;
            }
            dyn_len = l;
            // Without a report flag nothing else would consume the data, so it is stepped over
            // here. With one, the cursor is left on the first data byte for the report case to
            // read.
            if (!(flags & (VORN_ATTR_FLAG_UR | VORN_ATTR_FLAG_PR))) {
                st = ko_bytebuf_advance(a, dyn_len);
                if (st != PJ_SUCCESS) {
                    PJ_LOG(1, (kSender, "Failed to skip unsupported vorn dynamic attribute. %d",
                               st));
                    return st;
                }
            }
            break;
        }
        case VORN_ATTR_FLAG_UR:
            st = ko_vorn_read_uplink_report(a, dyn ? dyn_len : KO_VORN_REPORT_LEN, &out->ur);
            if (st != PJ_SUCCESS) {
                PJ_LOG(1, (kSender, "Failed to read vorn attribute data: Uplink Report. %d", st));
                return st;
            }
            report_read = true;
            break;
        case VORN_ATTR_FLAG_PR:
            // One dynamic attribute holds one report, and the first has already consumed its
            // bytes. Without a dynamic attribute both reports may follow each other, each at its
            // fixed length.
            if (dyn && report_read) {
                PJ_LOG(1, (kSender, "Failed to read vorn attribute data: Multiple Dynamic types"));
                return PJ_EINVAL;
            }
            st = ko_vorn_read_participant_report(a, dyn ? dyn_len : KO_VORN_REPORT_LEN, &out->pr);
            if (st != PJ_SUCCESS) {
                PJ_LOG(1, (kSender, "Failed to read vorn attribute data: Participant Report. %d",
                           st));
                return st;
            }
            report_read = true;
            break;
        case VORN_ATTR_FLAG_RC:
            st = ko_vorn_read_u32(a, &out->roc);
            if (st != PJ_SUCCESS) {
                PJ_LOG(1, (kSender, "Failed to read vorn attribute data: Rollover Counter. %d", st));
                return st;
            }
            break;
        // The size of an unknown attribute cannot be known, so no bytes are consumed for it. If it
        // did carry data, later attributes are read from the wrong place or the check on leftover
        // bytes fails.
        default:
            PJ_LOG(2, (kSender, "Unsupported attribute parsing: Bit %u in attribute flag set", bit));
            break;
        }
    }

    /* One byte may be left: the padding. More means the length lies. */
    pj_size_t rest = ko_bytebuf_remaining(a);
    if (rest > 1) {
        PJ_LOG(1, (kSender, "Vorn attribute area holds %u bytes past its attributes",
                   (unsigned)rest));
        return PJ_ETOOBIG;
    }
    return PJ_SUCCESS;
}

pj_status_t decode_at(ko_bytebuf *r, ko_vorn_msg_t *out)
{
    pj_uint8_t hdr[KO_VORN_HDR_LEN];
    // Too few bytes and a foreign type get the same answer, PJ_EIGNORED, which tells the caller
    // that this is no vorn message, as opposed to a damaged one.
    if (ko_bytebuf_read(r, hdr, sizeof(hdr)) != PJ_SUCCESS || hdr[0] != KO_VORN_MSG_TYPE)
        return PJ_EIGNORED;
    out->msg_id = be16(hdr + 2);

    // The low seven bits count 2-byte units, so the area is at most 254 bytes. The top bit is
    // masked off: 0x83 means 3 units, 6 bytes.
    pj_size_t area = (pj_size_t)(hdr[1] & 0x7F) * 2;
    pj_size_t left = ko_bytebuf_remaining(r);
    // Must come before the subtraction below, which is unsigned and would wrap to a huge payload
    // size.
    if (left < area) {
        PJ_LOG(1, (kSender, "Vorn attribute area of %u bytes in a message of %u",
                   (unsigned)area, (unsigned)(left + KO_VORN_HDR_LEN)));
        return PJ_ETOOSMALL;
    }
    pj_size_t payload = left - area;
    if (payload > KO_VORN_MAX_PAYLOAD) {
        PJ_LOG(1, (kSender, "Vorn payload of %u bytes", (unsigned)payload));
        return PJ_ETOOBIG;
    }
    // A message without an area has no flags byte either, so there is nothing to parse.
    if (area == 0)
        return PJ_SUCCESS;

    /* The attributes are read from a cursor over the area alone: none can
     * reach into the payload, however its lengths lie. */
    ko_bytebuf a;
    pj_status_t st = ko_bytebuf_sub(r, &a, area);
    if (st != PJ_SUCCESS)
        return st;
    return read_attrs(&a, payload, out);
}

/* One 16-bit attribute of the writer; false, logged under what, when it
 * does not fit. */
bool put_u16_attr(ko_bytebuf *w, pj_uint16_t v, const char *what, pj_size_t *count)
{
    pj_status_t st = ko_vorn_write_u16(w, v);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Failed to add vorn attribute data: %s. %d", what, st));
        return false;
    }
    *count += 2;
    return true;
}

} // namespace

// Fills four bytes, which the caller must provide. The area size starts at 0, so the header alone
// describes a message without attributes until the writer patches it.
PJ_DEF(pj_status_t) ko_vorn_msg_init(pj_uint8_t *hdr, pj_uint16_t msg_id)
{
    if (!hdr)
        return PJ_EINVAL;
    hdr[0] = KO_VORN_MSG_TYPE;
    hdr[1] = 0;
    hdr[2] = (pj_uint8_t)(msg_id >> 8);
    hdr[3] = (pj_uint8_t)msg_id;
    return PJ_SUCCESS;
}

// Returns the length of the whole message, or -1. Both payload and dyn are taken from their
// current positions to their ends, and those positions are not moved.
PJ_DEF(int) ko_vorn_msg_write(ko_bytebuf *w, const ko_bytebuf *payload, pj_uint16_t msg_id,
                              pj_uint8_t flags, const pj_uint16_t *seq,
                              const pj_uint16_t *bw_report, const pj_uint16_t *pid,
                              const ko_bytebuf *dyn, const pj_uint32_t *roc)
{
    if (!w) {
        PJ_LOG(1, (kSender, "No writer for the vorn message"));
        return -1;
    }
    pj_size_t pay_len = left_of(payload);
    pj_size_t dyn_len = left_of(dyn);
    if (!write_args_ok(flags, seq, bw_report, pid, dyn, roc, dyn_len, pay_len))
        return -1;

    // The buffer may already hold data before this message; the returned length is measured from
    // here.
    const pj_size_t start = w->pos;
    // The address is taken before the cursor moves past the header and is kept, because the area
    // size in hdr[1] is known only after the attributes are written.
    pj_uint8_t *hdr = ko_bytebuf_cur(w);
    pj_status_t st = ko_bytebuf_advance(w, KO_VORN_HDR_LEN);
    if (st != PJ_SUCCESS || !hdr) {
        PJ_LOG(1, (kSender, "Failed to add vorn header. %d", st));
        return -1;
    }
    ko_vorn_msg_init(hdr, msg_id);

    st = ko_bytebuf_write(w, &flags, 1);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Failed to add vorn attribute flags. %d", st));
        return -1;
    }
    // The flags byte is part of the area, so it is already counted.
    pj_size_t count = 1;
    for (unsigned bit = 0; bit < 8; ++bit) {
        pj_uint8_t mask = (pj_uint8_t)(1u << bit);
        if (!(flags & mask))
            continue;
        switch (mask) {
        case VORN_ATTR_FLAG_SEQ:
            if (!put_u16_attr(w, *seq, "Sequence Number", &count))
                return -1;
            break;
        case VORN_ATTR_FLAG_BR:
            if (!put_u16_attr(w, *bw_report, "Bandwidth Report", &count))
                return -1;
            break;
        case VORN_ATTR_FLAG_PID:
            if (!put_u16_attr(w, *pid, "Participant ID", &count))
                return -1;
            break;
        case VORN_ATTR_FLAG_DYN: {
            // The cast loses nothing only because write_args_ok has bounded the length.
            pj_uint8_t l = (pj_uint8_t)dyn_len;
            st = ko_bytebuf_write(w, &l, 1);
            if (st != PJ_SUCCESS) {
                PJ_LOG(1, (kSender, "Failed to add vorn attribute data: Dynamic type length %d. %d",
                           (int)dyn_len, st));
                return -1;
            }
            // An empty attribute consists of its zero length byte alone.
            if (dyn_len > 0) {
                st = ko_bytebuf_write(w, ko_bytebuf_cur(dyn), dyn_len);
                if (st != PJ_SUCCESS) {
                    PJ_LOG(1, (kSender, "Failed to add vorn attribute data: Participant Report. %d",
                               st));
                    return -1;
                }
            }
            count += dyn_len + 1;
            break;
        }
        case VORN_ATTR_FLAG_PR:
            /* carried by the dynamic attribute */
            break;
        case VORN_ATTR_FLAG_RC:
            st = ko_vorn_write_u32(w, *roc);
            if (st != PJ_SUCCESS) {
                PJ_LOG(1, (kSender, "Failed to add vorn attribute data: Rollover Counter. %d", st));
                return -1;
            }
            count += 4;
            break;
        default:
            PJ_LOG(2, (kSender, "Unsupported attribute sending: Bit %u in attribute flag set", bit));
            break;
        }
    }

    if (count & 1) {
        /* Written, not skipped: the buffer's old bytes must not go out. */
        pj_uint8_t pad = 0;
        st = ko_bytebuf_write(w, &pad, 1);
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "Failed to add padding to 2-byte align. %d", st));
            return -1;
        }
        ++count;
    }
    // Halving is exact because padding has made count even: 7 bytes plus the pad give 8, stored as
    // 4. The reader masks this to seven bits, so count must not exceed 254.
    hdr[1] = (pj_uint8_t)((hdr[1] & 0x80) | (count / 2));

    if (pay_len > 0) {
        st = ko_bytebuf_write(w, ko_bytebuf_cur(payload), pay_len);
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "Failed to add rtp payload. %d", st));
            return -1;
        }
    }
    return (int)(w->pos - start);
}

// Builds the arguments of ko_vorn_msg_write from one structure. Whether a value is sent depends
// only on its flag, since the pointers passed for it are never null. A participant report needs
// both its own flag and the dynamic one, and a payload, or the writer's checks refuse it.
PJ_DEF(int) ko_vorn_msg_encode(ko_bytebuf *w, const ko_bytebuf *payload, pj_uint16_t msg_id,
                               const ko_vorn_msg_attrs_t *attrs)
{
    if (!attrs) {
        PJ_LOG(1, (kSender, "No vorn attributes to encode"));
        return -1;
    }
    pj_uint8_t flags = (pj_uint8_t)attrs->flags;
    /* The only dynamic data this side sends is its participant report. */
    if (flags & (VORN_ATTR_FLAG_PID | VORN_ATTR_FLAG_UR | VORN_ATTR_FLAG_UNSUPPORTED)) {
        PJ_LOG(1, (kSender, "Vorn attribute flags 0x%02x are never sent", (unsigned)flags));
        return -1;
    }
    // Backing storage for dyn, which must stay in scope until ko_vorn_msg_write has returned.
    pj_uint8_t report[KO_VORN_REPORT_LEN] = {};
    ko_bytebuf dyn;
    const ko_bytebuf *dyn_p = nullptr;
    if (flags & VORN_ATTR_FLAG_DYN) {
        ko_bytebuf_init(&dyn, report, sizeof(report));
        pj_status_t st = ko_vorn_write_report(&dyn, attrs->pr.ul_bw_kbps, attrs->pr.dl_bw_kbps,
                                              attrs->pr.dl_plr, attrs->pr.rtt);
        if (st != PJ_SUCCESS)
            return -1;
        // Writing left the position at the end of the report. Without the rewind the writer would
        // find no bytes remaining and send an empty dynamic attribute.
        dyn.pos = 0;
        dyn_p = &dyn;
    }
    // The null participant ID passes the writer's check because that flag was refused above.
    return ko_vorn_msg_write(w, payload, msg_id, flags, &attrs->seq, &attrs->bw_report, nullptr,
                             dyn_p, &attrs->roc);
}

// Restores the read position on any failure, but out may then be partly filled, so its fields
// count only after PJ_SUCCESS.
PJ_DEF(pj_status_t) ko_vorn_msg_decode(ko_bytebuf *r, ko_vorn_msg_t *out)
{
    if (!r || !out)
        return PJ_EINVAL;
    const pj_size_t start = r->pos;
    pj_status_t st = decode_at(r, out);
    if (st != PJ_SUCCESS)
        r->pos = start;     /* the caller may take it for a plain packet */
    return st;
}

// Assigns v only after both bytes were read, so a failed read leaves the caller's value as it was.
PJ_DEF(pj_status_t) ko_vorn_read_u16(ko_bytebuf *r, pj_uint16_t *v)
{
    if (!r || !v)
        return PJ_EINVAL;
    pj_uint8_t b[2];
    pj_status_t st = ko_bytebuf_read(r, b, sizeof(b));
    if (st != PJ_SUCCESS)
        return st;
    *v = be16(b);
    return PJ_SUCCESS;
}

// As with the 16-bit reader, v changes only on success. Each shifted byte is widened to unsigned
// first: as a plain int, a top byte of 0x80 or more shifted by 24 would run into the sign bit.
PJ_DEF(pj_status_t) ko_vorn_read_u32(ko_bytebuf *r, pj_uint32_t *v)
{
    if (!r || !v)
        return PJ_EINVAL;
    pj_uint8_t b[4];
    pj_status_t st = ko_bytebuf_read(r, b, sizeof(b));
    if (st != PJ_SUCCESS)
        return st;
    *v = ((pj_uint32_t)b[0] << 24) | ((pj_uint32_t)b[1] << 16) | ((pj_uint32_t)b[2] << 8) | b[3];
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_vorn_write_u16(ko_bytebuf *w, pj_uint16_t v)
{
    if (!w)
        return PJ_EINVAL;
    const pj_uint8_t b[2] = {(pj_uint8_t)(v >> 8), (pj_uint8_t)v};
    return ko_bytebuf_write(w, b, sizeof(b));
}

// Most significant byte first, the inverse of ko_vorn_read_u32: 0x01020304 goes out as 01 02 03
// 04.
PJ_DEF(pj_status_t) ko_vorn_write_u32(ko_bytebuf *w, pj_uint32_t v)
{
    if (!w)
        return PJ_EINVAL;
    const pj_uint8_t b[4] = {(pj_uint8_t)(v >> 24), (pj_uint8_t)(v >> 16), (pj_uint8_t)(v >> 8),
                             (pj_uint8_t)v};
    return ko_bytebuf_write(w, b, sizeof(b));
}

// Packs the values without gaps at offsets 0, 2, 4 and 5, the layout
// ko_vorn_read_participant_report expects. The values 500, 1000, 2 and 80 become 01 F4 03 E8 02 00
// 50.
PJ_DEF(pj_status_t) ko_vorn_write_report(ko_bytebuf *w, pj_uint16_t a, pj_uint16_t b,
                                         pj_uint8_t c, pj_uint16_t d)
{
    if (!w)
        return PJ_EINVAL;
    const pj_uint8_t bytes[KO_VORN_REPORT_LEN] = {(pj_uint8_t)(a >> 8), (pj_uint8_t)a,
                                                  (pj_uint8_t)(b >> 8), (pj_uint8_t)b,
                                                  c, (pj_uint8_t)(d >> 8), (pj_uint8_t)d};
    return ko_bytebuf_write(w, bytes, sizeof(bytes));
}

// Here len is the announced length of the report and may exceed the known fields.
PJ_DEF(pj_status_t) ko_vorn_read_participant_report(ko_bytebuf *r, pj_size_t len,
                                                    ko_vorn_participant_report_t *out)
{
    if (!r || !out)
        return PJ_EINVAL;
    if (len < KO_VORN_REPORT_LEN)
        return PJ_ETOOSMALL;
    // Checks the announced length and not just the fields, so a truncated report fails before out
    // is changed.
    pj_status_t st = check_room(r, len);
    if (st != PJ_SUCCESS)
        return st;
    pj_uint8_t b[KO_VORN_REPORT_LEN];
    st = ko_bytebuf_read(r, b, sizeof(b));
    if (st != PJ_SUCCESS)
        return st;
    out->ul_bw_kbps = be16(b);
    out->dl_bw_kbps = be16(b + 2);
    out->dl_plr = b[4];
    out->rtt = be16(b + 5);
    // Steps over any extra bytes so that the next attribute starts in the right place: a length of
    // 9 reads 7 and skips 2.
    return ko_bytebuf_advance(r, len - KO_VORN_REPORT_LEN);
}

// Accepts two layouts that share their first fields; only the full one goes on to a bitrate and
// may have a tail to skip.
PJ_DEF(pj_status_t) ko_vorn_read_uplink_report(ko_bytebuf *r, pj_size_t len,
                                               ko_vorn_uplink_report_t *out)
{
    if (!r || !out)
        return PJ_EINVAL;
    if (len != KO_VORN_UPLINK_SHORT_LEN && len < KO_VORN_REPORT_LEN)
        return PJ_ETOOSMALL;
    pj_status_t st = check_room(r, len);
    if (st != PJ_SUCCESS)
        return st;
    pj_uint8_t b[KO_VORN_REPORT_LEN];
    // Any length other than the short one has passed the test above and so covers the full set of
    // fields.
    pj_size_t fields = len == KO_VORN_UPLINK_SHORT_LEN ? KO_VORN_UPLINK_SHORT_LEN
                                                       : KO_VORN_REPORT_LEN;
    st = ko_bytebuf_read(r, b, fields);
    if (st != PJ_SUCCESS)
        return st;
    out->echo_id = be16(b);
    out->delay = be16(b + 2);
    out->loss = b[4];
    // The short form ends with the loss byte, so rx_bitrate keeps whatever value the caller had in
    // out.
    if (fields == KO_VORN_UPLINK_SHORT_LEN)
        return PJ_SUCCESS;
    out->rx_bitrate = be16(b + 5);
    return ko_bytebuf_advance(r, len - KO_VORN_REPORT_LEN);
}
