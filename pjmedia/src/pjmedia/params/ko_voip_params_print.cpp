/* The log dump of a VoIP parameter record, driven by the descriptor tables. */
#include "ko_voip_params_print.h"

#include <pj/log.h>
#include <pj/string.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char *const kSender = "ko_voip_params_internal";

// Titles, descriptor names and section names pass through here before they reach %s or strcmp,
// both of which are undefined for a null pointer.
const char *text_or_empty(const char *s) { return s ? s : ""; }

/* Outputs refused for want of room on this thread: an item whose count
 * moved while it printed did not fit whole and is taken back. */
thread_local unsigned t_refusals = 0;

/* The start of one item, to take it back when part of it was refused. */
struct item_mark
{
    char *cursor;
    pj_size_t room;
    // The value of t_refusals when the item began. Room alone cannot show a refusal: a refused
    // write leaves it unchanged, and a shorter write after it may still fit and lower it.
    unsigned refusals;
};

item_mark mark_item(char **cursor, pj_size_t room)
{
    return {cursor ? *cursor : nullptr, room, t_refusals};
}

/* True when the item fitted; otherwise restores the cursor and room. */
bool keep_item(const item_mark &m, char **cursor, pj_size_t *room)
{
    // The counter is compared and never reset, which is what lets marks nest. When an array takes
    // back its text the count stays raised, so the entry around it and then the table item around
    // that see the refusal too and take back their own parts.
    if (t_refusals == m.refusals)
        return true;
    if (cursor && m.cursor) {
        *cursor = m.cursor;
        // With a room of 0 there is not even a byte for the terminator, so nothing may be written.
        if (m.room)
            m.cursor[0] = '\0';
    }
    *room = m.room;
    return false;
}

/* A failed copy is reported with this file's name, and printing goes on
 * with what was copied. */
void report_copy(pj_status_t status, unsigned line)
{
    if (status == PJ_SUCCESS || pj_log_get_level() < 1)
        return;
    const char *file = __FILE__;
    const char *slash = std::strrchr(file, '/');
    pj_log_1(kSender, "pj_memcpy_s error %d, at %s:%u", status,
             slash ? slash + 1 : file, line);
}

// A macro, so that __LINE__ gives the line of the copy that failed and not a line inside a shared
// helper.
#define KO_PRINT_COPY(dst, dst_size, src, src_size) \
    report_copy(pj_memcpy_s(dst, dst_size, src, src_size), __LINE__)

/* An integer member of width 1, 2, 4 or 8, sign-extended. False for any
 * other width. */
bool read_int(const void *value, pj_size_t width, long long *out)
{
    // Copying into a local of the exact width avoids a misaligned read of the member. Sign
    // extension applies whatever the member's own type is: a byte of 0xFF gives -1 and a byte of
    // 200 gives -56. For other widths *out is left untouched.
    switch (width) {
    case 1: {
        pj_int8_t v = 0;
        KO_PRINT_COPY(&v, sizeof(v), value, width);
        *out = v;
        return true;
    }
    case 2: {
        pj_int16_t v = 0;
        KO_PRINT_COPY(&v, sizeof(v), value, width);
        *out = v;
        return true;
    }
    case 4: {
        pj_int32_t v = 0;
        KO_PRINT_COPY(&v, sizeof(v), value, width);
        *out = v;
        return true;
    }
    case 8: {
        pj_int64_t v = 0;
        KO_PRINT_COPY(&v, sizeof(v), value, width);
        *out = (long long)v;
        return true;
    }
    default:
        return false;
    }
}

/* The value of an array's count member; at most 8 bytes are read. */
long long read_count(const void *value, pj_size_t width)
{
    long long n = 0;
    if (read_int(value, width, &n))
        return n;
    // Reached for widths read_int refuses. The bytes land in a zeroed 64-bit value without sign
    // extension, so on a little-endian machine the three bytes 05 00 00 give 5. A width of 0
    // copies nothing and gives 0, which prints the array as "[0]()".
    pj_int64_t raw = 0;
    if (width)
        KO_PRINT_COPY(&raw, sizeof(raw), value, width);
    return (long long)raw;
}

/* Each stage has its own frame, so only one big buffer is on the stack
 * at a time. */
template <pj_size_t N>
[[gnu::noinline]] void dump_block(const char *title, const void *block,
                                  const voip_param_desc_t *table, pj_uint64_t count,
                                  pj_size_t cap, pj_bool_t group)
{
    char buf[N];
    // If no item is printed the buffer must still be a valid empty text, because
    // log_voip_params_text takes its length and logs the title in any case.
    std::memset(buf, 0, sizeof(buf));
    char *cursor = buf;
    // The comparison is made in 64 bits before the cast. Where pj_size_t has 32 bits, casting
    // first would turn a count of 2^32 into 0 instead of the cap.
    const pj_size_t n = count < cap ? (pj_size_t)count : cap;
    print_voip_param_table(&cursor, sizeof(buf), block, table, n, PJ_FALSE, group);
    log_voip_params_text(title, buf);
}

template <pj_size_t N>
[[gnu::noinline]] void dump_entry(const char *title, const void *conds,
                                  const voip_param_override_t *overrides,
                                  pj_uint8_t override_count,
                                  const voip_param_desc_t *conds_table,
                                  pj_size_t conds_count,
                                  const voip_param_desc_t *rc_table, pj_size_t rc_count)
{
    char buf[N];
    std::memset(buf, 0, sizeof(buf));
    char *cursor = buf;
    // The condition table's offsets count from conds, for which dump_rules passes the start of the
    // rule entry itself.
    print_voip_params_dyn_conditions(&cursor, sizeof(buf), conds, overrides,
                                     override_count, conds_table, conds_count,
                                     rc_table, rc_count);
    log_voip_params_text(title, buf);
}

pj_size_t clamp_count(pj_uint64_t count, pj_size_t cap)
{
    return count < cap ? (pj_size_t)count : cap;
}

[[gnu::noinline]] void dump_defaults(const char *title, const voip_params_t *p,
                                     const voip_param_desc_tables_t *t)
{
    char heading[VOIP_PARAMS_PRINT_TITLE_BUF];

    dump_block<VOIP_PARAMS_PRINT_OPTIONS_BUF>(title, p, t->options, t->options_count,
                                              VOIP_PARAM_DESC_OPTIONS_CAP, PJ_TRUE);

    std::memset(heading, 0, sizeof(heading));
    std::snprintf(heading, sizeof(heading), "%s - rc default: ", title);
    // The offsets in the rc table count from the start of this default block, while those in the
    // options table count from the start of the whole record. A block and its table have to be
    // changed together.
    dump_block<VOIP_PARAMS_PRINT_RC_BUF>(heading, &p->rate_control.audio.def, t->rc,
                                         t->rc_count, VOIP_PARAM_DESC_RC_CAP, PJ_FALSE);

    std::memset(heading, 0, sizeof(heading));
    std::snprintf(heading, sizeof(heading), "%s - vid_rc default: ", title);
    dump_block<VOIP_PARAMS_PRINT_VID_RC_BUF>(heading, &p->rate_control.video.def,
                                             t->vid_rc, t->vid_rc_count,
                                             VOIP_PARAM_DESC_VID_RC_CAP, PJ_FALSE);
}

void log_separator(const char *title)
{
    char line[VOIP_PARAMS_PRINT_TITLE_BUF];
    std::memset(line, 0, sizeof(line));
    std::snprintf(line, sizeof(line), "%s : ", title);
    pj_size_t len = std::strlen(line);
    // The loop writes no terminator; the zero after the last underscore comes from the memset. The
    // separator length must therefore stay below the size of the line buffer. A heading already
    // that long gets no underscores.
    while (len < VOIP_PARAMS_PRINT_SEPARATOR_LEN)
        line[len++] = '_';
    pj_log_4(kSender, "%s", line);
}

[[gnu::noinline]] void dump_rules(const char *title, const voip_params_t *p,
                                  const voip_param_desc_tables_t *t)
{
    char heading[VOIP_PARAMS_PRINT_TITLE_BUF];
    // This limit serves twice: it bounds the table, and print_voip_params_dyn_conditions checks
    // each override's index against it, so an override that points past the cap is skipped.
    const pj_size_t rc_count = clamp_count(t->rc_count, VOIP_PARAM_DESC_RC_CAP);
    const pj_size_t rc_dyn_count = clamp_count(t->rc_dyn_count, VOIP_PARAM_DESC_RC_DYN_CAP);
    const pj_size_t vid_rc_count = clamp_count(t->vid_rc_count, VOIP_PARAM_DESC_VID_RC_CAP);
    const pj_size_t vid_rc_dyn_count =
        clamp_count(t->vid_rc_dyn_count, VOIP_PARAM_DESC_VID_RC_DYN_CAP);

    /* A count past the array (a damaged record) stops at the last entry. */
    const int audio_n = p->rate_control.audio.dyn_count < VOIP_PARAMS_MAX_DYN
                            ? p->rate_control.audio.dyn_count
                            : VOIP_PARAMS_MAX_DYN;
    for (int i = 0; i < audio_n; ++i) {
        const voip_rc_dyn_entry_t *e = &p->rate_control.audio.dyn[i];
        std::memset(heading, 0, sizeof(heading));
        // The index counts from 0, so three rules are headed ( 0/ 3), ( 1/ 3) and ( 2/ 3). The
        // piece numbers that log_voip_params_text may add count from 1.
        std::snprintf(heading, sizeof(heading), "%s - rc_dyn (%2d/%2d)", title, i, audio_n);
        dump_entry<VOIP_PARAMS_PRINT_RC_BUF>(heading, e, e->overrides,
                                             e->override_count, t->rc_dyn, rc_dyn_count,
                                             t->rc, rc_count);
    }

    const int video_n = p->rate_control.video.dyn_count < VOIP_PARAMS_MAX_DYN
                            ? p->rate_control.video.dyn_count
                            : VOIP_PARAMS_MAX_DYN;
    for (int i = 0; i < video_n; ++i) {
        const vid_rc_dyn_entry_t *e = &p->rate_control.video.dyn[i];
        std::memset(heading, 0, sizeof(heading));
        std::snprintf(heading, sizeof(heading), "%s - vid_rc_dyn (%2d/%2d)", title, i,
                      video_n);
        dump_entry<VOIP_PARAMS_PRINT_VID_RC_DYN_BUF>(heading, e, e->overrides,
                                                 e->override_count, t->vid_rc_dyn,
                                                 vid_rc_dyn_count, t->vid_rc,
                                                 vid_rc_count);
    }
}

/* Where the piece at start ends (its length) and where the next begins
 * (*next == len for the last piece). A piece is cut at the last comma of
 * its first VOIP_PARAMS_PRINT_PIECE_LEN characters; without one, or with
 * nothing after it, the rest is the last piece. */
pj_size_t cut_piece(const char *text, pj_size_t len, pj_size_t start, pj_size_t *next)
{
    // start must not exceed len, or this subtraction wraps. As an example, with a piece length of
    // 10 the 21 characters "aa: 1, bb: 2, cc: 3, " are cut into lengths 5, 5 and 7, starting at 0,
    // 7 and 14.
    const pj_size_t rest = len - start;
    *next = len;
    if (rest < VOIP_PARAMS_PRINT_PIECE_LEN)
        return rest;

    const char *window = text + start;
    // rest stands for "no comma found". It cannot clash with a real position, since the window is
    // no longer than rest and its indexes stay below it.
    pj_size_t comma = rest;
    for (pj_size_t i = 0; i < VOIP_PARAMS_PRINT_PIECE_LEN; ++i) {
        if (window[i] == ',')
            comma = i;
    }
    if (comma == rest)
        return rest;

    /* Items are joined by ", ": skip the comma, the blank after it and
     * any further blanks. */
    pj_size_t after = start + comma + 2;
    while (after < len && text[after] == ' ')
        ++after;
    // A comma that ends the text leaves nothing to print after it, so the cut is dropped and the
    // whole rest becomes the last piece. Otherwise next is at least start + 2, which guarantees
    // that the caller's loops end.
    if (after >= len)
        return rest;
    *next = after;
    return comma;
}

} // namespace

PJ_DEF(pj_size_t) voip_params_printf(char **cursor, pj_size_t room, const char *format,
                                     ...)
{
    // A missing cursor or format is not counted as a refusal, so keep_item treats such an item as
    // fitted.
    if (!cursor || !*cursor || !format)
        return room;

    va_list arg;
    va_start(arg, format);
    // With a room of 0 vsnprintf gets a null buffer and size 0, which the standard allows; it then
    // just returns the length it would need.
    const int n = std::vsnprintf(room ? *cursor : nullptr, room, format, arg);
    va_end(arg);

    // n leaves out the terminator, so it has to be strictly below room. With a room of 5, "abcd"
    // fits and leaves 1, while "abcde" is refused. Output of no characters also counts as refused,
    // so a format should yield at least one.
    if (n > 0 && (pj_size_t)n < room) {
        *cursor += n;
        return room - (pj_size_t)n;
    }
    /* What vsnprintf cut must not stay behind as half an item. */
    if (room)
        (*cursor)[0] = '\0';
    ++t_refusals;
    if (pj_log_get_level() >= 3)
        pj_log_3(kSender, "Not enough buffer for parameter print");
    return room;
}

PJ_DEF(pj_size_t) print_voip_param_array(char **cursor, pj_size_t room, const void *value,
                                         const voip_param_desc_t *desc,
                                         const void *count_value,
                                         const voip_param_desc_t *count_desc)
{
    // An elem_size of 0 would divide by zero below. This check also ends recursion: an element
    // that is itself of array type arrives with a zeroed elem_size and prints nothing.
    if (!value || !desc || desc->elem_size == 0 || desc->elem_size > desc->size)
        return room;

    // A member of 12 bytes with elements of 4 holds 3. With a count member of 2 and the values 7
    // and 8 the output is "[2](7,8)"; without a count member all 3 elements are printed.
    const pj_size_t capacity = desc->size / desc->elem_size;
    long long count = (long long)capacity;
    if (count_desc && count_value) {
        count = read_count(count_value, count_desc->size);
        // A count outside the array would lead the loop past the member. Nothing is printed for
        // the value and no refusal is counted, so the entry around it still shows its name
        // followed by ", ".
        if (count < 0 || count > (long long)capacity)
            return room;
    }

    voip_param_desc_t elem;
    std::memset(&elem, 0, sizeof(elem));
    elem.size = desc->elem_size;
    elem.type = desc->elem_type;

    const item_mark m = mark_item(cursor, room);
    room = voip_params_printf(cursor, room, "[%d](", (int)count);
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(value);
    for (long long i = 0; i < count; ++i) {
        if (i > 0)
            room = voip_params_printf(cursor, room, ",");
        room = print_voip_param_value(cursor, room, p + i * desc->elem_size, &elem);
    }
    room = voip_params_printf(cursor, room, ")");
    // The result can be ignored, because the raised refusal count tells the caller. The restore is
    // still needed when this function is called without an outer mark.
    keep_item(m, cursor, &room);
    return room;
}

PJ_DEF(pj_size_t) print_voip_param_value(char **cursor, pj_size_t room, const void *value,
                                         const voip_param_desc_t *desc)
{
    if (!value || !desc)
        return room;

    switch (desc->type) {
    case VOIP_PARAM_TYPE_INT: {
        long long v = 0;
        if (!read_int(value, desc->size, &v))
            return room;
        return voip_params_printf(cursor, room, "%lld", v);
    }
    case VOIP_PARAM_TYPE_FLOAT: {
        float f = 0;
        KO_PRINT_COPY(&f, sizeof(f), value, 4);
        // %g keeps six significant digits, so 1234567 is shown as 1.23457e+06.
        return voip_params_printf(cursor, room, "%g", (double)f);
    }
    case VOIP_PARAM_TYPE_STR: {
        /* A text that fills its buffer without a terminator would be read
         * past the member. */
        if (!std::memchr(value, 0, desc->size))
            return room;
        return voip_params_printf(cursor, room, "\"%s\"", static_cast<const char *>(value));
    }
    case VOIP_PARAM_TYPE_ARRAY:
        return print_voip_param_array(cursor, room, value, desc, nullptr, nullptr);
    // A count descriptor that does not follow an array ends up here, so its name is printed with
    // no value.
    default:
        return room;
    }
}

PJ_DEF(pj_size_t) print_voip_param_entry(char **cursor, pj_size_t room, const void *value,
                                         const voip_param_desc_t *desc)
{
    if (!desc)
        return room;
    // The mark covers name, value and the closing ", ", so an item such as "abc: 5, " appears
    // whole or not at all.
    const item_mark m = mark_item(cursor, room);
    room = voip_params_printf(cursor, room, "%s: ", text_or_empty(desc->name));
    room = print_voip_param_value(cursor, room, value, desc);
    room = voip_params_printf(cursor, room, ", ");
    keep_item(m, cursor, &room);
    return room;
}

PJ_DEF(pj_size_t) print_voip_param_array_entry(char **cursor, pj_size_t room,
                                               const void *value,
                                               const voip_param_desc_t *desc,
                                               const void *count_value,
                                               const voip_param_desc_t *count_desc)
{
    if (!desc)
        return room;
    const item_mark m = mark_item(cursor, room);
    room = voip_params_printf(cursor, room, "%s: ", text_or_empty(desc->name));
    room = print_voip_param_array(cursor, room, value, desc, count_value, count_desc);
    room = voip_params_printf(cursor, room, ", ");
    keep_item(m, cursor, &room);
    return room;
}

PJ_DEF(pj_size_t) print_voip_param_table(char **cursor, pj_size_t room, const void *block,
                                         const voip_param_desc_t *table, pj_size_t count,
                                         pj_bool_t skip_unset, pj_bool_t group_by_section)
{
    if (!block || !table)
        return room;

    const pj_uint8_t *base = static_cast<const pj_uint8_t *>(block);
    const char *section = nullptr;
    bool group_open = false;

    for (pj_size_t i = 0; i < count; ++i) {
        const voip_param_desc_t *d = &table[i];
        const voip_param_desc_t *count_desc = nullptr;
        // An array and the count right after it in the table form a pair, and the extra step of i
        // keeps the count from being printed as an item. If the table's limit falls between the
        // two, the array is printed at its full capacity.
        if (d->type == VOIP_PARAM_TYPE_ARRAY && i + 1 < count &&
            table[i + 1].type == VOIP_PARAM_TYPE_COUNT)
            count_desc = &table[++i];

        // A negative offset in either half drops the pair, since no address can be formed for it.
        if (d->offset < 0 || (count_desc && count_desc->offset < 0))
            continue;
        const pj_uint8_t *value = base + d->offset;
        if (skip_unset && is_voip_param_unset(value, d->size))
            continue;

        /* A section change and its member go in or out together. */
        const item_mark m = mark_item(cursor, room);
        const char *s = text_or_empty(d->section);
        // section is null until a group is open, so group_open has to be tested before strcmp.
        // Grouped output looks like "a: [x: 1, y: 2, ], b: [z: 3, ], ".
        const bool opens = group_by_section && (!group_open || std::strcmp(section, s) != 0);
        if (opens) {
            // This bracket closes the previous group but belongs to the new item's mark. If the
            // new member does not fit, the bracket is taken back as well and the old group still
            // counts as open.
            if (group_open)
                room = voip_params_printf(cursor, room, "], ");
            room = voip_params_printf(cursor, room, "%s: [", s);
        }

        if (d->type == VOIP_PARAM_TYPE_ARRAY)
            room = print_voip_param_array_entry(cursor, room, value, d,
                                                count_desc ? base + count_desc->offset
                                                           : nullptr,
                                                count_desc);
        else
            room = print_voip_param_entry(cursor, room, value, d);

        /* The first item that does not fit cuts the table there. */
        if (!keep_item(m, cursor, &room))
            break;
        // The state changes after the item is kept, so that it matches what is really in the
        // buffer when the closing bracket is written after the loop, also when the loop was cut
        // short.
        if (opens) {
            section = s;
            group_open = true;
        }
    }
    if (group_open)
        room = voip_params_printf(cursor, room, "], ");
    return room;
}

PJ_DEF(pj_size_t) print_voip_params_dyn_conditions(
    char **cursor, pj_size_t room, const void *conditions,
    const voip_param_override_t *overrides, pj_uint8_t override_count,
    const voip_param_desc_t *conds_table, pj_size_t conds_count,
    const voip_param_desc_t *rc_table, pj_size_t rc_count)
{
    // The table printer returns only the room left, so a changed refusal count is the sign that it
    // was cut. The overrides are then left out, as they would otherwise follow an incomplete list
    // of conditions.
    const unsigned before = t_refusals;
    room = print_voip_param_table(cursor, room, conditions, conds_table, conds_count,
                                  PJ_TRUE, PJ_FALSE);
    if (!overrides || !rc_table || t_refusals != before)
        return room;

    /* The count is a byte of the record; the list holds 16. */
    const unsigned n = override_count < VOIP_PARAM_MAX_OVERRIDES ? override_count
                                                                 : VOIP_PARAM_MAX_OVERRIDES;
    for (unsigned i = 0; i < n; ++i) {
        const voip_param_override_t *o = &overrides[i];
        // A width beyond the value's storage or an index outside the rc table skips that override
        // alone; those after it are still printed.
        if (o->width > sizeof(o->value) || o->index >= rc_count)
            continue;
        /* The override holds only width bytes of the member. */
        voip_param_desc_t d = rc_table[o->index];
        // Name and type come from the rc table, but the bytes are read from the start of o->value,
        // so the descriptor's offset plays no part. For an array the smaller size lowers the
        // capacity: 8 bytes with elements of 4 give two.
        d.size = o->width;
        const item_mark m = mark_item(cursor, room);
        room = print_voip_param_entry(cursor, room, o->value, &d);
        if (!keep_item(m, cursor, &room))
            break;
    }
    return room;
}

PJ_DEF(void) log_voip_params_text(const char *title, const char *text)
{
    if (pj_log_get_level() < 4)
        return;
    title = text_or_empty(title);
    text = text_or_empty(text);
    const pj_size_t len = std::strlen(text);

    pj_size_t pieces = 0;
    // A first pass counts the pieces because each heading shows the total. Both passes have to cut
    // with the same function, or the numbers would not match the lines. An empty text counts as
    // one piece.
    for (pj_size_t start = 0, next = 0;; start = next) {
        cut_piece(text, len, start, &next);
        ++pieces;
        if (next >= len)
            break;
    }
    if (pieces == 1) {
        pj_log_4(kSender, "%s: %s", title, text);
        return;
    }

    pj_size_t start = 0;
    for (pj_size_t i = 1; i <= pieces; ++i) {
        pj_size_t next = 0;
        const int n = (int)cut_piece(text, len, start, &next);
        // The cut drops the comma and blanks between two pieces, so ", ..." puts the comma back
        // and shows that more follows.
        if (i < pieces)
            pj_log_4(kSender, "%s (%2zu/%2zu) : %.*s, ...", title, i, pieces, n,
                     text + start);
        else
            pj_log_4(kSender, "%s (%2zu/%2zu) : %.*s", title, i, pieces, n, text + start);
        start = next;
    }
}

PJ_DEF(void) print_voip_params(const char *title, const voip_params_t *params,
                               const voip_param_desc_tables_t *tables)
{
    /* Every line of the dump is at level 4; below it nothing is printed. */
    if (!params || pj_log_get_level() < 4)
        return;
    title = text_or_empty(title);

    // Without tables the parameter blocks cannot be described, yet the separator and the two JSON
    // lines are still logged.
    if (tables)
        dump_defaults(title, params, tables);
    log_separator(title);
    if (tables)
        dump_rules(title, params, tables);

    // A null pointer must not reach %s, so it is shown as '(null)', which keeps it apart from an
    // empty text, shown as ''. These texts are logged in one call each and are not cut into
    // pieces.
    pj_log_4(kSender, "%s (tx_net_cond_params_in_json): '%s'", title,
             params->tx_net_cond_params_in_json ? params->tx_net_cond_params_in_json
                                                : "(null)");
    pj_log_4(kSender, "%s (rx_net_cond_params_in_json): '%s'", title,
             params->rx_net_cond_params_in_json ? params->rx_net_cond_params_in_json
                                                : "(null)");
}
