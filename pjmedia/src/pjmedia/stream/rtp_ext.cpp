/* RTP header extensions: receive table and parsers. */
#include <pjmedia/stream/rtp_ext.h>
#include <pjmedia/ko_byte_order.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <atomic>
#include <mutex>

#define THIS_FILE "rtp_ext.cpp"

namespace {

// One way to read an extension, found by tag when it is the profile field of a block, or by id
// when it is an element inside a multiple-extension block. The raw parser is required; a null
// cursor parser makes the callers fall back to the raw one on the same bytes.
typedef struct ext_row
{
    pj_uint16_t tag;
    pj_uint8_t id;
    void *arg;
    rtp_ext_raw_parser *raw;
    rtp_ext_cursor_parser *cur;
} ext_row;

typedef struct ext_table
{
    unsigned count;
    ext_row rows[RTP_EXT_TABLE_MAX];
} ext_table;

pj_status_t parse_to(const pj_uint8_t *, const pj_uint8_t *v,
                     pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    // The length is checked before info is touched, so a short value changes nothing; extra bytes
    // are ignored.
    if (len < 4)
        return PJ_EINVAL;
    info->present |= RTP_EXT_P_OFFSET;
    info->tx_offset = ko_be_get32(v);
    // Both offset forms set the same presence bit, so each clears the other's field and the form
    // read last is the one that stands.
    info->short_offset_ms = 0;
    return PJ_SUCCESS;
}

pj_status_t parse_short_to(const pj_uint8_t *, const pj_uint8_t *v,
                           pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    if (len < 2)
        return PJ_EINVAL;
    info->present |= RTP_EXT_P_OFFSET;
    // The cast restores the sign: bytes FF FE give -2.
    info->short_offset_ms = (pj_int16_t)ko_be_get16(v);
    info->tx_offset = 0;
    return PJ_SUCCESS;
}

pj_status_t parse_vo(const pj_uint8_t *, const pj_uint8_t *v,
                     pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    if (len < 1)
        return PJ_EINVAL;
    info->present |= RTP_EXT_P_VO;
    info->frame_info = v[0];
    return PJ_SUCCESS;
}

pj_status_t parse_cn(const pj_uint8_t *hdr, const pj_uint8_t *v,
                     pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    if (len < 1)
        return PJ_EINVAL;
    info->present |= RTP_EXT_P_CN;
    // The value counts back from the packet's own sequence number, which sits at bytes 2 and 3 of
    // the RTP header. The subtraction wraps in 16 bits: sequence 3 with value 5 gives 65534. A
    // value of 255 yields 0 instead.
    info->cn_seq = v[0] == 255 ? 0 : (pj_uint16_t)(ko_be_get16(hdr + 2) - v[0]);
    return PJ_SUCCESS;
}

pj_status_t parse_ap(const pj_uint8_t *, const pj_uint8_t *v,
                     pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    if (len < 2)
        return PJ_EINVAL;
    info->present |= RTP_EXT_P_AP;
    info->ap_len = ko_be_get16(v);
    return PJ_SUCCESS;
}

pj_status_t parse_lt(const pj_uint8_t *, const pj_uint8_t *v,
                     pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    // parse_lt and parse_li are both registered for element id 8, and ltr_mode decides between
    // them. PJ_EIGNORED hands the value on to the next row of that id, where any other error would
    // end the search.
    if (info->ltr_mode)
        return PJ_EIGNORED;
    if (len < 1)
        return PJ_EINVAL;
    pj_uint8_t f = v[0];
    pj_uint8_t first = 0, second = 0;
    // The low two bits tell which bytes follow: bit 0 announces first and bit 1 second. With only
    // bit 1 set, second moves up to v[1].
    if ((f & 3) == 3) {
        if (len < 3)
            return PJ_EINVAL;
        first = v[1];
        second = v[2];
    } else if (f & 1) {
        if (len < 2)
            return PJ_EINVAL;
        first = v[1];
    } else if (f & 2) {
        if (len < 2)
            return PJ_EINVAL;
        second = v[1];
    }
    info->present |= RTP_EXT_P_LT;
    // The flag byte stays in the low half: bytes 03 11 22 give lt_word 0x1103 and lt_second 0x22.
    info->lt_word = (pj_uint16_t)(f | (first << 8));
    info->lt_second = second;
    return PJ_SUCCESS;
}

pj_status_t parse_li(const pj_uint8_t *, const pj_uint8_t *v,
                     pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    if (!info->ltr_mode)
        return PJ_EIGNORED;
    if (len < 1)
        return PJ_EINVAL;
    if (!info->li_multi_format) {
        // Here the top bit of each byte tells its meaning, so the order is free: 85 03 gives
        // marked index 5 and index 3. Two bytes of one kind leave the later one in place, and
        // bytes after the second are ignored.
        for (pj_size_t i = 0; i < len && i < 2; ++i) {
            if (v[i] & 0x80) {
                info->present |= RTP_EXT_P_LTR_MARKED;
                info->ltr_marked_index = v[i] & 0x7F;
            } else {
                info->present |= RTP_EXT_P_LTR_INDEX;
                info->ltr_index = v[i];
            }
        }
        return PJ_SUCCESS;
    }
    pj_uint8_t f = v[0];
    // The full length is worked out before anything is stored, so a short value leaves no
    // half-filled fields. Flags 0x0B need 1 + 1 + 1 + 2 = 5 bytes.
    pj_size_t need = 1 + ((f & 1) ? 1 : 0) + ((f & 2) ? 1 : 0) +
                     ((f & 4) ? 1 : 0) + ((f & 8) ? 2 : 0);
    if (len < need)
        return PJ_EINVAL;
    // The optional fields lie in the order of their flag bits, so p must pass each present field
    // before the next one is read.
    pj_size_t p = 1;
    if (f & 1) {
        info->present |= RTP_EXT_P_LTR_INDEX;
        info->ltr_index = v[p++];
    }
    if (f & 2) {
        info->present |= RTP_EXT_P_LTR_MARKED;
        info->ltr_marked_index = v[p++];
    }
    if (f & 4) {
        info->ltr_byte = v[p++];
        info->ltr_byte_present = 1;
    }
    if (f & 8) {
        info->ltr_value = ko_be_get16(v + p);
        info->ltr_value_present = 1;
    }
    return PJ_SUCCESS;
}

pj_status_t parse_cr(const pj_uint8_t *, const pj_uint8_t *v,
                     pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    if (len < 2)
        return PJ_EINVAL;
    info->present |= RTP_EXT_P_CR;
    info->crc = ko_be_get16(v);
    return PJ_SUCCESS;
}

pj_status_t parse_ko_marker(const pj_uint8_t *, const pj_uint8_t *,
                            pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    // pjmedia_rtp_ext_parse_header() hands over lengths in multiples of four, so from there just
    // an empty block is accepted.
    if (len > 1)
        return PJ_EINVAL;
    info->present |= RTP_EXT_P_ZERO_RATE;
    return PJ_SUCCESS;
}

// Adapts the public walker to the row signature, whose length and info arguments are swapped. The
// nested call walks the table copy the thread is already using.
pj_status_t parse_multi(const pj_uint8_t *hdr, const pj_uint8_t *v,
                        pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    return parse_multiple_extension_header(hdr, v, len, info);
}

pj_status_t parse_multi_s(const pj_uint8_t *hdr, ko_bytebuf *v,
                          pjmedia_rtp_ext_info *info, void *)
{
    return parse_multiple_extension_header_s(hdr, v, info);
}

pj_status_t parse_multi_zr(const pj_uint8_t *hdr, const pj_uint8_t *v,
                           pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    pj_status_t st = parse_multiple_extension_header(hdr, v, len, info);
    // The mark is set after the walk, so a malformed block isn't reported as zero rate even though
    // elements ahead of the error may have been stored.
    if (st == PJ_SUCCESS)
        info->present |= RTP_EXT_P_ZERO_RATE;
    return st;
}

pj_status_t parse_multi_zr_s(const pj_uint8_t *hdr, ko_bytebuf *v,
                             pjmedia_rtp_ext_info *info, void *)
{
    pj_status_t st = parse_multiple_extension_header_s(hdr, v, info);
    if (st == PJ_SUCCESS)
        info->present |= RTP_EXT_P_ZERO_RATE;
    return st;
}

pj_status_t parse_ib(const pj_uint8_t *, const pj_uint8_t *v,
                     pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    if (len < 2)
        return PJ_EINVAL;
    info->present |= RTP_EXT_P_IB;
    // A zero byte means no news: the field keeps what an earlier element or packet left in info.
    if (v[0])
        info->ib_first = v[0];
    if (v[1])
        info->ib_second = v[1];
    return PJ_SUCCESS;
}

pj_status_t parse_tsn(const pj_uint8_t *, const pj_uint8_t *v,
                      pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    if (!info->tsn_enabled)
        return PJ_EIGNORED;
    if (len < 2)
        return PJ_EINVAL;
    info->present |= RTP_EXT_P_TSN;
    info->tsn = ko_be_get16(v);
    return PJ_SUCCESS;
}

/* Header of "SS"; the SSRCs are read by the two forms their own way. */
pj_status_t parse_ss_head(const pj_uint8_t *v, pjmedia_rtp_ext_info *info,
                          pj_size_t len)
{
    if (len < 3)
        return PJ_EINVAL;
    info->present |= RTP_EXT_P_SS;
    info->ss_subscribed = v[0] >> 7;
    pj_uint8_t n = v[0] & 0x7F;
    // The cap bounds the loops that fill ss_ssrc in both forms. A first byte of 0x86 gives
    // subscribed 1 and count 4, not 6.
    info->ss_count = n > 4 ? 4 : n;
    info->ss_update_seq = ko_be_get16(v + 1);
    return PJ_SUCCESS;
}

pj_status_t parse_ss(const pj_uint8_t *, const pj_uint8_t *v,
                     pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    pj_status_t st = parse_ss_head(v, info, len);
    if (st != PJ_SUCCESS)
        return st;
    // Stops at the last SSRC that is complete and still succeeds: with count 2 and 9 bytes, one is
    // read, as the second would need 11. ss_count keeps the announced number. The cursor form
    // returns PJ_EINVAL for the same bytes.
    for (unsigned i = 0; i < info->ss_count && 3 + 4 * (i + 1) <= len; ++i)
        info->ss_ssrc[i] = ko_be_get32(v + 3 + 4 * i);
    return PJ_SUCCESS;
}

pj_status_t parse_ss_s(const pj_uint8_t *, ko_bytebuf *v,
                       pjmedia_rtp_ext_info *info, void *)
{
    pj_size_t len = ko_bytebuf_remaining(v);
    // The head is read in place without moving the cursor, which is why the 3 bytes are skipped
    // afterwards.
    pj_status_t st = parse_ss_head(ko_bytebuf_cur(v), info, len);
    if (st != PJ_SUCCESS)
        return st;
    ko_bytebuf_advance(v, 3);
    for (unsigned i = 0; i < info->ss_count; ++i) {
        pj_uint8_t b[4];
        if (ko_bytebuf_read(v, b, 4) != PJ_SUCCESS)
            return PJ_EINVAL;
        info->ss_ssrc[i] = ko_be_get32(b);
    }
    return PJ_SUCCESS;
}

pj_status_t parse_ls(const pj_uint8_t *, const pj_uint8_t *v,
                     pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    if (len < 2)
        return PJ_EINVAL;
    info->present |= RTP_EXT_P_LS;
    info->ls_first = v[1];
    info->ls_second = v[0] & 0x0F;
    return PJ_SUCCESS;
}

pj_status_t parse_fr(const pj_uint8_t *, const pj_uint8_t *v,
                     pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    if (len < 2)
        return PJ_EINVAL;
    // Two state fields of 2 bits, a flag and an 11-bit time in steps of 16 ms. The word 0x9805
    // gives states 2 and 1, absolute time set and 5 * 16 = 80 ms; the largest time, 32752, still
    // fits 16 bits.
    pj_uint16_t w = ko_be_get16(v);
    info->present |= RTP_EXT_P_FR;
    info->fr_state_a = w >> 14;
    info->fr_state_b = (w >> 12) & 3;
    info->fr_time_absolute = (w >> 11) & 1;
    info->fr_time_ms = (pj_uint16_t)((w & 0x7FF) * 16);
    // The second word is optional, so its fields are cleared first; otherwise a 2-byte value would
    // leave those of an earlier packet in place.
    info->fr_stop = 0;
    info->fr_rx_kbps = 0;
    if (len >= 4) {
        pj_uint16_t w2 = ko_be_get16(v + 2);
        info->fr_stop = w2 >> 13;
        info->fr_rx_kbps = w2 & 0x1FFF;
    }
    return PJ_SUCCESS;
}

pj_status_t parse_pb(const pj_uint8_t *, const pj_uint8_t *v,
                     pjmedia_rtp_ext_info *info, pj_size_t len, void *)
{
    if (len < 2)
        return PJ_EINVAL;
    info->present |= RTP_EXT_P_FR;
    info->pb_cluster = v[0];
    info->pb_index = v[1];
    return PJ_SUCCESS;
}

/* A cursor parser that hands the remaining bytes to the raw one; the rows
 * whose two forms agree use it so the value layout lives in one place. */
#define CURSOR_OF(raw)                                                       \
    [](const pj_uint8_t *hdr, ko_bytebuf *v, pjmedia_rtp_ext_info *info,     \
       void *arg) -> pj_status_t {                                           \
        return raw(hdr, ko_bytebuf_cur(v), info, ko_bytebuf_remaining(v),    \
                   arg);                                                     \
    }

// Row order is part of the meaning. Elements are offered to rows of the same id from top to
// bottom, so "LT" comes before "LI". A tag lookup returns the first match, so RTP_EXT_SIG_RFC
// finds the multiple-extension row, while the later row with that tag is reached by element id 13
// alone.
const ext_table &builtin_table()
{
    // The leading 16 has to match the number of rows listed; rows past the count are not looked
    // at.
    static const ext_table t = {
        16,
        {
            {RTP_EXT_TAG('T', 'O'), 2, nullptr, parse_to, CURSOR_OF(parse_to)},
            {RTP_EXT_TAG('t', 'o'), 6, nullptr, parse_short_to,
             CURSOR_OF(parse_short_to)},
            {RTP_EXT_TAG('V', 'O'), 3, nullptr, parse_vo, CURSOR_OF(parse_vo)},
            {RTP_EXT_TAG('C', 'N'), 4, nullptr, parse_cn, nullptr},
            {RTP_EXT_TAG('A', 'P'), 7, nullptr, parse_ap, CURSOR_OF(parse_ap)},
            {RTP_EXT_TAG('L', 'T'), 8, nullptr, parse_lt, nullptr},
            {RTP_EXT_TAG('L', 'I'), 8, nullptr, parse_li, CURSOR_OF(parse_li)},
            {RTP_EXT_TAG('C', 'R'), 10, nullptr, parse_cr, CURSOR_OF(parse_cr)},
            {RTP_EXT_MARK_ZERO_RATE, 15, nullptr, parse_ko_marker,
             CURSOR_OF(parse_ko_marker)},
            {RTP_EXT_SIG_REVERSED, 15, nullptr, parse_multi, parse_multi_s},
            {RTP_EXT_SIG_RFC, 15, nullptr, parse_multi, parse_multi_s},
            {RTP_EXT_SIG_ZERO_RATE, 15, nullptr, parse_multi_zr,
             parse_multi_zr_s},
            {RTP_EXT_TAG('I', 'B'), 5, nullptr, parse_ib, CURSOR_OF(parse_ib)},
            {RTP_EXT_SIG_RFC, 13, nullptr, parse_tsn, CURSOR_OF(parse_tsn)},
            {RTP_EXT_TAG('S', 'S'), 14, nullptr, parse_ss, parse_ss_s},
            {RTP_EXT_TAG('L', 'S'), 11, nullptr, parse_ls, CURSOR_OF(parse_ls)},
        }};
    return t;
}

/* Leaf lock, outside the engine order: held only to append or replace a row
 * and to copy the table out, never while a parser runs. Each thread parses
 * from its own copy, taken again only when the table changed since (the
 * generation tells), so a registration during call set-up never changes
 * rows under a receive thread's feet and a receive thread takes no lock per
 * packet. */
std::mutex g_table_mtx;
ext_table g_table = builtin_table();
std::atomic<unsigned> g_generation{1};   /* 0: a thread's copy is empty */

// Row indexes are stored in bytes with this value as the end mark, so the table can't grow beyond
// 255 rows.
enum { kNoRow = 0xFF };

/* The parsers of this file, called by name when an element id's first
 * row holds one of them, so that the usual elements cost no call through
 * the table; anything else (a parser registered from elsewhere, or a row
 * whose parser was replaced) goes through the table. */
enum direct_kind : pj_uint8_t
{
    D_TABLE,
    D_TO,
    D_SHORT_TO,
    D_VO,
    D_CN,
    D_AP,
    D_LT,
    D_LI,
    D_CR,
    D_IB,
    D_TSN,
    D_SS,
    D_LS,
    D_FR,
    D_PB
};

direct_kind direct_of(rtp_ext_raw_parser *raw)
{
    // A parser added here also needs its case in offer_raw(): a kind without one falls to the
    // default there and goes through the table after all. The search runs while a copy is taken,
    // not per packet.
    static const struct
    {
        rtp_ext_raw_parser *raw;
        direct_kind kind;
    } known[] = {{parse_to, D_TO}, {parse_short_to, D_SHORT_TO}, {parse_vo, D_VO},
                 {parse_cn, D_CN}, {parse_ap, D_AP},             {parse_lt, D_LT},
                 {parse_li, D_LI}, {parse_cr, D_CR},             {parse_ib, D_IB},
                 {parse_tsn, D_TSN}, {parse_ss, D_SS},           {parse_ls, D_LS},
                 {parse_fr, D_FR}, {parse_pb, D_PB}};
    for (const auto &k : known)
        if (k.raw == raw)
            return k.kind;
    return D_TABLE;
}

/* A thread's copy with, per element id, its rows in table order. */
struct table_copy
{
    unsigned generation;
    ext_table t;
    pj_uint8_t first_of_id[16];
    pj_uint8_t next_of_id[RTP_EXT_TABLE_MAX];
    /* Per element id, the kind of its first row's parser. */
    direct_kind direct[16];
    /* The last profile field looked up and its row: a call sends one. */
    pj_bool_t last_valid;
    pj_uint16_t last_tag;
    pj_uint8_t last_row;
};

// Copies the rows in use under the lock, then builds the lookups outside it, since they depend on
// nothing but the copy.
void snapshot(table_copy *out)
{
    {
        std::lock_guard<std::mutex> lk(g_table_mtx);
        out->t.count = g_table.count;
        pj_memcpy(out->t.rows, g_table.rows, sizeof(ext_row) * g_table.count);
        // Read under the same lock that guards changes, so the number belongs to exactly the rows
        // copied; the mutex gives the ordering, hence relaxed.
        out->generation = g_generation.load(std::memory_order_relaxed);
    }
    // The remembered lookup holds a row index of the old copy, which may mean another row or none
    // now.
    out->last_valid = PJ_FALSE;
    pj_memset(out->first_of_id, kNoRow, sizeof(out->first_of_id));
    // link[id] points at the place where the next row of that id is to be written, so one pass
    // builds each chain in table order. For the built-in id 8, first_of_id[8] becomes 5 ("LT"),
    // next_of_id[5] becomes 6 ("LI"), and next_of_id[6] ends the chain.
    pj_uint8_t *link[16];
    for (unsigned id = 0; id < 16; ++id)
        link[id] = &out->first_of_id[id];
    for (unsigned i = 0; i < out->t.count; ++i) {
        const unsigned id = out->t.rows[i].id;
        out->next_of_id[i] = kNoRow;
        if (id >= RTP_EXT_ID_MULTI)
            continue;   /* signatures are found by tag, never by element */
        *link[id] = (pj_uint8_t)i;
        link[id] = &out->next_of_id[i];
    }
    for (unsigned id = 0; id < 16; ++id) {
        const unsigned first = out->first_of_id[id];
        out->direct[id] = first != kNoRow ? direct_of(out->t.rows[first].raw) : D_TABLE;
    }
}

// Call with g_table_mtx held and after the rows are changed. The release pairs with the acquire
// load in walk_scope, which is how other threads learn that their copy is stale.
void bump_generation()
{
    g_generation.fetch_add(1, std::memory_order_release);
}

/* The first row with this tag. */
const ext_row *find_tag(table_copy &c, pj_uint16_t tag)
{
    // A miss is remembered as well, so a stream with an unknown profile field doesn't scan the
    // table for each packet.
    if (!c.last_valid || c.last_tag != tag) {
        unsigned i = 0;
        while (i < c.t.count && c.t.rows[i].tag != tag)
            ++i;
        c.last_tag = tag;
        c.last_row = i < c.t.count ? (pj_uint8_t)i : (pj_uint8_t)kNoRow;
        c.last_valid = PJ_TRUE;
    }
    return c.last_row != kNoRow ? &c.t.rows[c.last_row] : nullptr;
}

/* Offers one element's value to the rows of its id in table order until
 * one takes it; a parser's failure stays with that element. */
[[gnu::always_inline]] inline void offer_from(const table_copy &c, unsigned first,
                                              const pj_uint8_t *hdr, const pj_uint8_t *v,
                                              pj_size_t n, pjmedia_rtp_ext_info *info,
                                              bool cursor)
{
    for (unsigned i = first; i != kNoRow; i = c.next_of_id[i]) {
        const ext_row &r = c.t.rows[i];
        pj_status_t st;
        if (cursor && r.cur) {
            // Each row gets a fresh cursor over the whole value, so a parser that reads some bytes
            // and then passes doesn't shift them for the next row.
            ko_bytebuf sub;
            ko_bytebuf_init(&sub, v, n);
            st = r.cur(hdr, &sub, info, r.arg);
        } else {
            st = r.raw(hdr, v, info, n, r.arg);
        }
        // An error such as PJ_EINVAL also ends the search; later rows of the id see the value only
        // after PJ_EIGNORED.
        if (st != PJ_EIGNORED)
            return;
    }
}

[[gnu::always_inline]] inline void offer(const table_copy &c, const pj_uint8_t *hdr,
                                         unsigned id, const pj_uint8_t *v, pj_size_t n,
                                         pjmedia_rtp_ext_info *info, bool cursor)
{
    offer_from(c, c.first_of_id[id & 0x0F], hdr, v, n, info, cursor);
}

/* offer() for the raw form, with the first row's parser called by name
 * when it is one of this file's; the rows behind it are offered only when
 * it lets the value pass. */
[[gnu::always_inline]] inline void offer_raw(const table_copy &c, const pj_uint8_t *hdr,
                                             unsigned id, const pj_uint8_t *v,
                                             pj_size_t n, pjmedia_rtp_ext_info *info)
{
    // The masked id indexes arrays of 16 entries.
    id &= 0x0F;
    pj_status_t st;
    switch (c.direct[id]) {
    // The row's arg can be dropped in these direct calls because none of the parsers named here
    // uses it.
    case D_TO: st = parse_to(hdr, v, info, n, nullptr); break;
    case D_SHORT_TO: st = parse_short_to(hdr, v, info, n, nullptr); break;
    case D_VO: st = parse_vo(hdr, v, info, n, nullptr); break;
    case D_CN: st = parse_cn(hdr, v, info, n, nullptr); break;
    case D_AP: st = parse_ap(hdr, v, info, n, nullptr); break;
    case D_LT: st = parse_lt(hdr, v, info, n, nullptr); break;
    case D_LI: st = parse_li(hdr, v, info, n, nullptr); break;
    case D_CR: st = parse_cr(hdr, v, info, n, nullptr); break;
    case D_IB: st = parse_ib(hdr, v, info, n, nullptr); break;
    case D_TSN: st = parse_tsn(hdr, v, info, n, nullptr); break;
    case D_SS: st = parse_ss(hdr, v, info, n, nullptr); break;
    case D_LS: st = parse_ls(hdr, v, info, n, nullptr); break;
    case D_FR: st = parse_fr(hdr, v, info, n, nullptr); break;
    case D_PB: st = parse_pb(hdr, v, info, n, nullptr); break;
    // Ids without a row come here too; their chain is empty, so the value is skipped.
    default: offer(c, hdr, id, v, n, info, false); return;
    }
    // A direct kind is set only for an id that has a first row, so first_of_id[id] is a valid
    // index here.
    if (st == PJ_EIGNORED)
        offer_from(c, c.next_of_id[c.first_of_id[id]], hdr, v, n, info, false);
}

pj_status_t multi_raw(const table_copy &t, const pj_uint8_t *hdr,
                      const pj_uint8_t *data, pj_size_t len,
                      pjmedia_rtp_ext_info *info)
{
    pj_size_t p = 0;
    while (p < len) {
        // The high four bits are the id and the low four the length less one: 0x31 announces id 3
        // with 2 bytes. An element therefore carries 1 to 16 bytes.
        pj_uint8_t h = data[p];
        unsigned id = h >> 4;
        pj_size_t n = (h & 0x0F) + 1;
        // Id 0 is padding of a single byte, whatever its low bits say.
        if (id == 0) {
            p += 1;
            continue;
        }
        // Checked before the value is handed out, so the parsers can rely on all n bytes lying
        // inside the block. Elements ahead of the bad one have already been stored in info.
        if (p + 1 + n > len) {
            PJ_LOG(4, (THIS_FILE,
                       "EXT_HDR: one byte extension header length is out of "
                       "boundary, id %d, read %d, length %d, total rtp "
                       "extension length %d",
                       (int)id, (int)p, (int)n, (int)len));
            return PJ_EINVAL;
        }
        // An element with the reserved id is stepped over by its length, and the walk goes on
        // behind it.
        if (id != RTP_EXT_ID_MULTI)
            offer_raw(t, hdr, id, data + p + 1, n, info);
        p += 1 + n;
    }
    // The loop ends with p equal to len, so this amounts to asking for a multiple of four: 6 bytes
    // round up to 8 and fail, while an empty block passes. The test comes after the walk, so the
    // elements are stored even when it fails.
    pj_size_t padded = (p + 3) & ~(pj_size_t)3;
    if (len != padded) {
        PJ_LOG(4, (THIS_FILE,
                   "EXT_HDR: parse_multiple_extension_header failed read %d, "
                   "padded_length %d, total rtp extention length %d",
                   (int)p, (int)padded, (int)len));
        return PJ_EINVAL;
    }
    return PJ_SUCCESS;
}

pj_status_t multi_cursor(const table_copy &t, const pj_uint8_t *hdr,
                         ko_bytebuf *data, pjmedia_rtp_ext_info *info)
{
    pj_size_t total = ko_bytebuf_remaining(data);
    // Unlike the raw form, the padding is tested before the walk, so a badly padded block stores
    // nothing.
    if (total % 4 != 0) {
        PJ_LOG(1, (THIS_FILE,
                   "EXT_HDR: parse_multiple_extension_header_s failed with "
                   "incorrect padding: total rtp extension length %zu",
                   total));
        return PJ_EINVAL;
    }
    while (ko_bytebuf_remaining(data) > 0) {
        pj_uint8_t h;
        if (ko_bytebuf_read(data, &h, 1) != PJ_SUCCESS) {
            PJ_LOG(1, (THIS_FILE,
                       "EXT_HDR: one byte multi-ext can't read header: "
                       "multi_hdr offset %zu, multi_hdr length %zu",
                       data->pos, total));
            return PJ_EINVAL;
        }
        // Below 16 the id half is 0: one byte of padding.
        if (h < 16)
            continue;
        unsigned id = h >> 4;
        pj_size_t n = (h & 0x0F) + 1;
        ko_bytebuf val;
        // The loop relies on this to move data past the value as well as to bound it, so the next
        // read finds the following header.
        if (ko_bytebuf_sub(data, &val, n) != PJ_SUCCESS) {
            PJ_LOG(1, (THIS_FILE,
                       "EXT_HDR: one byte multi-ext has bad length: id %d, "
                       "length %d, multi_hdr offset %zu, multi_hdr length %zu",
                       (int)id, (int)n, data->pos, total));
            return PJ_EINVAL;
        }
        if (id != RTP_EXT_ID_MULTI)
            offer(t, hdr, id, val.data, n, info, true);
    }
    return PJ_SUCCESS;
}

/* The thread's copy, and the one a parse running on this thread walks, so
 * that the signature rows' nested multiple-extension parse walks the same
 * copy and no refresh replaces it under the outer parse. */
struct thread_tables
{
    table_copy copy;
    table_copy *walk;
};
thread_local thread_tables t_tables;

// Picks the table copy for one parse and holds it until the scope ends. The outermost scope
// refreshes a stale copy; a nested one takes over the pointer as it is. A parser registered in the
// middle of a walk is therefore seen from this thread's next outermost parse on.
struct walk_scope
{
    table_copy *prev;
    table_copy *t;
    walk_scope() : prev(t_tables.walk)
    {
        if (prev) {
            t = prev;
            return;
        }
        table_copy &c = t_tables.copy;
        // While the numbers agree, this load is all a parse pays for sharing the table. A new
        // thread's copy starts at generation 0 and so is filled on first use.
        if (c.generation != g_generation.load(std::memory_order_acquire))
            snapshot(&c);
        t = &c;
        t_tables.walk = t;
    }
    // Puts back null after the outermost parse, which allows the next refresh, and the same
    // pointer after a nested one.
    ~walk_scope() { t_tables.walk = prev; }
};

/* The extension block of ext_len bytes at start, known to lie inside the
 * packet, handed to the row of its profile field. */
pj_status_t parse_block(const pj_uint8_t *pkt, pj_size_t start, pj_size_t ext_len,
                        pjmedia_rtp_ext_info *info)
{
    walk_scope w;
    // The first two bytes are the profile field and the next two the length word, so the content
    // begins at start + 4.
    const ext_row *r = find_tag(*w.t, RTP_EXT_TAG(pkt[start], pkt[start + 1]));
    if (!r)
        return PJ_SUCCESS;
    /* The built-in signature rows walk their elements right here, in the
     * copy already held. */
    if (r->raw == parse_multi)
        return multi_raw(*w.t, pkt, pkt + start + 4, ext_len - 4, info);
    // Repeats what parse_multi_zr() does without entering a second scope; a change to one belongs
    // in the other.
    if (r->raw == parse_multi_zr) {
        pj_status_t st = multi_raw(*w.t, pkt, pkt + start + 4, ext_len - 4, info);
        if (st == PJ_SUCCESS)
            info->present |= RTP_EXT_P_ZERO_RATE;
        return st;
    }
    // Other tags take the whole content as one value. No further row is tried, so PJ_EIGNORED
    // reaches the caller, for example for an "LT" block while ltr_mode is set.
    return r->raw(pkt, pkt + start + 4, info, ext_len - 4, r->arg);
}

} // namespace

PJ_DEF(pj_status_t) parse_multiple_extension_header(const pj_uint8_t *hdr,
                                                    const pj_uint8_t *data,
                                                    pj_size_t len,
                                                    pjmedia_rtp_ext_info *info)
{
    // Null data is accepted with length 0, which parses as an empty block.
    if (!hdr || !info || (!data && len))
        return PJ_EINVAL;
    walk_scope w;
    return multi_raw(*w.t, hdr, data, len, info);
}

PJ_DEF(pj_status_t) parse_multiple_extension_header_s(const pj_uint8_t *hdr,
                                                      ko_bytebuf *data,
                                                      pjmedia_rtp_ext_info *info)
{
    if (!hdr || !data || !info)
        return PJ_EINVAL;
    walk_scope w;
    return multi_cursor(*w.t, hdr, data, info);
}

// Finds the extension in a whole packet and parses it. Presence bits are added to info and not
// cleared, so a caller that reuses the structure must reset it between packets. A packet without
// an extension succeeds with ext_len 0.
PJ_DEF(pj_status_t) pjmedia_rtp_ext_parse_header(const pj_uint8_t *pkt,
                                                 pj_size_t pkt_len,
                                                 pjmedia_rtp_ext_info *info)
{
    if (!pkt || !info)
        return PJ_EINVAL;
    info->ext_len = 0;
    if (pkt_len < 12) {
        PJ_LOG(1, (THIS_FILE, "EXT_HDR: rtp header len 12 is greater than pkt "
                              "length %zu", pkt_len));
        return PJ_ETOOSMALL;
    }
    if (!(pkt[0] & 0x10))
        return PJ_SUCCESS;
    // The fixed header is 12 bytes, followed by 4 for each CSRC: a first byte of 0x92 puts the
    // extension at 20.
    pj_size_t start = 12 + 4 * (pj_size_t)(pkt[0] & 0x0F);
    // Stays in force when the 4-byte extension header doesn't fit; start + pkt_len then exceeds
    // pkt_len, and the check below refuses the packet.
    pj_size_t ext_len = pkt_len;
    // The length word counts 32-bit words without the header itself, so 3 means 4 + 12 = 16 bytes.
    if (pkt_len >= start + 4)
        ext_len = 4 + 4 * (pj_size_t)ko_be_get16(pkt + start + 2);
    // Stored ahead of the bounds check, so after PJ_ETOOSMALL it holds the length that didn't fit.
    info->ext_len = (pj_uint32_t)ext_len;
    if (pkt_len < start + ext_len) {
        PJ_LOG(1, (THIS_FILE,
                   "EXT_HDR: payload offset %zu is greater than pkt length %ld",
                   start + ext_len, (long)pkt_len));
        return PJ_ETOOSMALL;
    }
    return parse_block(pkt, start, ext_len, info);
}

// For callers that have already located the block: neither the extension bit nor the length word
// is read, and ext_len is taken as given.
PJ_DEF(pj_status_t) pjmedia_rtp_ext_parse_block(const pj_uint8_t *pkt, pj_size_t pkt_len,
                                                pj_size_t start, pj_size_t ext_len,
                                                pjmedia_rtp_ext_info *info)
{
    // start > pkt_len has to be tested before the subtraction, which would wrap otherwise. ext_len
    // must cover the 4 header bytes that parse_block() subtracts, and start >= 12 ensures a full
    // fixed header for parsers that read it.
    if (!pkt || !info || ext_len < 4 || start < 12 || start > pkt_len ||
        ext_len > pkt_len - start)
        return PJ_EINVAL;
    info->ext_len = (pj_uint32_t)ext_len;
    return parse_block(pkt, start, ext_len, info);
}

// The cursor stands at the extension header, while hdr points at the fixed RTP header. On failure
// for oversized data the 4 header bytes have already been consumed.
PJ_DEF(pj_status_t) pjmedia_rtp_ext_parse_header_s(ko_bytebuf *cur,
                                                   const pj_uint8_t *hdr,
                                                   pjmedia_rtp_ext_info *info)
{
    if (!cur || !hdr || !info)
        return PJ_EINVAL;
    info->ext_len = 0;
    if (!(hdr[0] & 0x10))
        return PJ_SUCCESS;
    pj_uint8_t eh[4];
    if (ko_bytebuf_remaining(cur) < 4) {
        PJ_LOG(1, (THIS_FILE,
                   "EXT_HDR: ext header len %zu is greater than pkt length %zu",
                   (pj_size_t)4, ko_bytebuf_remaining(cur)));
        return PJ_ETOOSMALL;
    }
    ko_bytebuf_read(cur, eh, 4);
    pj_size_t dlen = 4 * (pj_size_t)ko_be_get16(eh + 2);
    ko_bytebuf data;
    if (dlen > ko_bytebuf_remaining(cur) ||
        ko_bytebuf_sub(cur, &data, dlen) != PJ_SUCCESS) {
        PJ_LOG(1, (THIS_FILE,
                   "EXT_HDR: ext data len %zu is greater than pkt length %zu",
                   dlen, ko_bytebuf_remaining(cur)));
        return PJ_ETOOSMALL;
    }
    // Set once the data is known to fit, so here a failure leaves ext_len at 0, unlike in the raw
    // form.
    info->ext_len = (pj_uint32_t)(4 + dlen);
    walk_scope w;
    const ext_row *r = find_tag(*w.t, RTP_EXT_TAG(eh[0], eh[1]));
    // An unknown profile field isn't an error: ext_len is set and the content is skipped.
    if (!r)
        return PJ_SUCCESS;
    if (r->cur)
        return r->cur(hdr, &data, info, r->arg);
    return r->raw(hdr, data.data, info, dlen, r->arg);
}

// Adds a row or replaces the one with the same tag and id. A replaced row keeps its place, and
// with it its precedence among rows sharing the id; a new one goes behind all others.
PJ_DEF(pj_status_t) pjmedia_rtp_ext_register_parser(pj_uint16_t tag,
                                                    pj_uint8_t id, void *arg,
                                                    rtp_ext_raw_parser *raw,
                                                    rtp_ext_cursor_parser *cur)
{
    if (!raw)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> lk(g_table_mtx);
    // The search comes before both limits, so an existing row can be replaced when the table is
    // full or when its id is 15, though no row with that id can be added. Id 0 is accepted, but
    // elements with it are padding, so such a row is found by tag alone.
    for (unsigned i = 0; i < g_table.count; ++i) {
        ext_row &r = g_table.rows[i];
        if (r.tag == tag && r.id == id) {
            r.arg = arg;
            r.raw = raw;
            r.cur = cur;
            bump_generation();
            return PJ_SUCCESS;
        }
    }
    if (g_table.count >= RTP_EXT_TABLE_MAX)
        return PJ_ETOOMANY;
    if (id > 14)
        return PJ_EINVAL;
    g_table.rows[g_table.count] = ext_row{tag, id, arg, raw, cur};
    ++g_table.count;
    bump_generation();
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) fast_ramp_ext_register_parser(void)
{
    // Calling this again replaces the same row, so the table grows once at most.
    return pjmedia_rtp_ext_register_parser(RTP_EXT_TAG('F', 'R'), 9, nullptr,
                                           parse_fr, CURSOR_OF(parse_fr));
}

PJ_DEF(pj_status_t) probing_ext_register_parser(void)
{
    // Shares id 9 with "FR", and neither parser passes a value on, so of the two the one
    // registered first gets the elements with that id. The other still answers to its own profile
    // field.
    return pjmedia_rtp_ext_register_parser(RTP_EXT_TAG('P', 'B'), 9, nullptr,
                                           parse_pb, CURSOR_OF(parse_pb));
}

PJ_DEF(pj_status_t) initial_bandwidth_ext_register_parser(void)
{
    // The built-in table already has this tag and id, so the call puts the built-in parser back in
    // that row instead of adding one.
    return pjmedia_rtp_ext_register_parser(RTP_EXT_TAG('I', 'B'), 5, nullptr,
                                           parse_ib, CURSOR_OF(parse_ib));
}

PJ_DEF(unsigned) pjmedia_rtp_ext_table_count(void)
{
    std::lock_guard<std::mutex> lk(g_table_mtx);
    return g_table.count;
}

PJ_DEF(void) pjmedia_rtp_ext_table_reset(void)
{
    std::lock_guard<std::mutex> lk(g_table_mtx);
    // Drops registered rows and undoes replacements. Parses under way finish on their own copies.
    g_table = builtin_table();
    bump_generation();
}

PJ_DEF(pj_status_t) pjmedia_rtp_ext_info_get_ltr_index(const pjmedia_rtp_ext_info *info,
                                                       pj_uint8_t *out)
{
    // A missing index and a null argument give the same error, and out is left as it was.
    if (!info || !out || !(info->present & RTP_EXT_P_LTR_INDEX))
        return PJ_EINVAL;
    *out = info->ltr_index;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtp_ext_info_get_marked_ltr_index(const pjmedia_rtp_ext_info *info,
                                                              pj_uint8_t *out)
{
    if (!info || !out || !(info->present & RTP_EXT_P_LTR_MARKED))
        return PJ_EINVAL;
    *out = info->ltr_marked_index;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtp_ext_info_get_crc(const pjmedia_rtp_ext_info *info,
                                                 pj_uint16_t *out)
{
    if (!info || !out || !(info->present & RTP_EXT_P_CR))
        return PJ_EINVAL;
    *out = info->crc;
    return PJ_SUCCESS;
}

PJ_DEF(pj_uint8_t) pjmedia_rtp_ext_info_get_media_frame_info(const pjmedia_rtp_ext_info *info,
                                                             pj_bool_t raw)
{
    if (!info || !(info->present & RTP_EXT_P_VO))
        return 0;
    // Bit 0x04 is forced on unless the raw byte is asked for, so a cooked result of 0 can only
    // mean that no "VO" was received.
    return raw ? info->frame_info : (pj_uint8_t)(info->frame_info | 0x04);
}

PJ_DEF(pj_uint32_t) pjmedia_rtp_ext_info_type_mask(const pjmedia_rtp_ext_info *info)
{
    if (!info)
        return 0;
    /* Presence bit to type bit (id - 1): offset, "VO", "CN" and "SS" keep
     * their place; "AP", "LT", "FR" and "CR" move up two; the LTR index
     * shares the "LT" bit; "IB" moves down to id 5. */
    const pj_uint32_t p = info->present;
    // "LT" and the LTR index may both set the one bit, so the mask doesn't tell them apart. The
    // marked LTR index, TSN, "LS" and zero-rate bits are left out, so a result of 0 doesn't prove
    // that nothing was parsed.
    return (p & (RTP_EXT_P_OFFSET | RTP_EXT_P_VO | RTP_EXT_P_CN | RTP_EXT_P_SS)) |
           ((p & (RTP_EXT_P_AP | RTP_EXT_P_LT | RTP_EXT_P_FR | RTP_EXT_P_CR)) << 2) |
           ((p & RTP_EXT_P_LTR_INDEX) >> 1) | ((p & RTP_EXT_P_IB) >> 7);
}
