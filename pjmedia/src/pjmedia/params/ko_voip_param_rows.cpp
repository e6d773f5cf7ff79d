/* Row engine of the VoIP parameter section fillers: a row's kind picks
 * the descriptor, the width of its default and its converter. */
#include "ko_voip_param_rows.h"
#include <pjmedia/params/ko_voip_param_convert.h>

#include <pj/string.h>

#include <cstring>

// Fills parameter structures from tables of rows, each holding a path, a byte offset and a kind.
// For each row a fill loop writes the default at that offset and then converts the document's
// value over it, so an absent key leaves the default standing. Plain fills also register a
// descriptor for each row when the sink has a table, while rule fills work in a scratch block and
// record the converted dynamic members as overrides. The sink carries the base address, the table
// and the override list between these steps, so it has to be initialised before the rows are
// walked.
PJ_DEF(void) voip_param_row_register(voip_param_desc_sink_t *sink,
                                     const voip_param_row_t *row, const void *member)
{
    const char *path = row->path;
    int dyn = row->dyn;
    switch (row->kind) {
    // The descriptor knows only the storage size here; signedness and boolean meaning matter
    // later, when the converter is chosen.
    case VOIP_PARAM_ROW_BOOL8:
    case VOIP_PARAM_ROW_INT8:
    case VOIP_PARAM_ROW_UINT8:
        voip_param_desc_add_int8(sink, path, 1, member, dyn);
        break;
    case VOIP_PARAM_ROW_INT16:
    case VOIP_PARAM_ROW_UINT16:
        voip_param_desc_add_int16(sink, path, 1, member, dyn);
        break;
    case VOIP_PARAM_ROW_FLOAT:
        voip_param_desc_add_float(sink, path, 1, member, dyn);
        break;
    case VOIP_PARAM_ROW_STR32:
        voip_param_desc_add_str32(sink, path, 1, member, dyn);
        break;
    case VOIP_PARAM_ROW_STR128:
        voip_param_desc_add_str128(sink, path, 1, member, dyn);
        break;
    case VOIP_PARAM_ROW_STR1024:
        voip_param_desc_add_str1024(sink, path, 1, member, dyn);
        break;
    case VOIP_PARAM_ROW_INT_PAIR:
        // A pair is registered as an array without a count member of its own, so the shared
        // voip_param_no_count fills that argument.
        voip_param_desc_add_int_array(sink, path, 1, member, &voip_param_no_count, dyn);
        break;
    case VOIP_PARAM_ROW_FLOAT_PAIR:
        voip_param_desc_add_float_array(sink, path, 1, member, &voip_param_no_count,
                                        dyn);
        break;
    case VOIP_PARAM_ROW_BOOL32:
    case VOIP_PARAM_ROW_INT32:
    case VOIP_PARAM_ROW_ENUM32:
    case VOIP_PARAM_ROW_UINT32:
        voip_param_desc_add_int32(sink, path, 1, member, dyn);
        break;
    }
}

// Defaults of every numeric kind travel as 32 raw bits and are cut down to the member's width. A
// default of -1 held as 0xFFFFFFFF with width 1 stores 0xFF, which an int8 member reads back as
// -1.
PJ_DEF(void) voip_param_row_store(const voip_param_row_t *row, void *member,
                                  pj_uint32_t bits)
{
    /* As voip_param_set_default8/16/32, without a call per member. */
    switch (row->width) {
    case 1: {
        // Narrow by value before copying: taking the first byte of bits directly would pick the
        // high byte on a big-endian machine.
        pj_uint8_t v = (pj_uint8_t)bits;
        memcpy(member, &v, 1);
        break;
    }
    case 2: {
        pj_uint16_t v = (pj_uint16_t)bits;
        memcpy(member, &v, 2);
        break;
    }
    // A float default comes this way too, so def_bits must hold its bit pattern and not its
    // numeric value: 1.0f is 0x3F800000.
    case 4:
        memcpy(member, &bits, 4);
        break;
    default:
        /* Texts and pairs hold no number. */
        break;
    }
}

// The separate flag tells a default of zero from no default at all; without one the member keeps
// whatever the block already held.
PJ_DEF(void) voip_param_row_set_default(const voip_param_row_t *row, void *member)
{
    if (row->has_default)
        voip_param_row_store(row, member, row->def_bits);
}

PJ_DEF(pj_bool_t) voip_param_row_convert(const voip_param_row_t *row, void *member,
                                         const voip_param_node *object)
{
    // The row carries its key with length and hash ready, so nothing is measured or hashed per
    // lookup. A null object or a missing key yields the empty node, not NULL.
    const voip_param_node *node = voip_param_node_child_key(object, &row->lookup);
    const char *path = row->path;
    // A row's own converter wins over its kind, but the kind still decides which descriptor is
    // registered.
    if (row->conv)
        return row->conv(member, node, path);
    switch (row->kind) {
    case VOIP_PARAM_ROW_BOOL8:
        return voip_param_to_bool8((pj_uint8_t *)member, node, path);
    case VOIP_PARAM_ROW_BOOL32:
        return voip_param_to_bool32((pj_int32_t *)member, node, path);
    case VOIP_PARAM_ROW_INT8:
        return voip_param_to_int8((pj_int8_t *)member, node, path);
    case VOIP_PARAM_ROW_UINT8:
        return voip_param_to_uint8((pj_uint8_t *)member, node, path);
    case VOIP_PARAM_ROW_INT16:
        return voip_param_to_int16((pj_int16_t *)member, node, path);
    case VOIP_PARAM_ROW_UINT16:
        return voip_param_to_uint16((pj_uint16_t *)member, node, path);
    case VOIP_PARAM_ROW_INT32:
        return voip_param_to_int32((pj_int32_t *)member, node, path);
    case VOIP_PARAM_ROW_ENUM32:
        return voip_param_to_int32_quiet((pj_int32_t *)member, node, path);
    case VOIP_PARAM_ROW_UINT32:
        return voip_param_to_uint32((pj_uint32_t *)member, node, path);
    case VOIP_PARAM_ROW_FLOAT:
        return voip_param_to_float((float *)member, node, path);
    case VOIP_PARAM_ROW_STR32:
        return voip_param_to_str32((char *)member, node, path);
    case VOIP_PARAM_ROW_STR128:
        return voip_param_to_str128((char *)member, node, path);
    case VOIP_PARAM_ROW_STR1024:
        return voip_param_to_str1024((char *)member, node, path);
    // For a JSON array such as [3, 7] the node is that of the first element, because the reader
    // makes the elements siblings under the array's key. No count destination is passed, as a pair
    // has none.
    case VOIP_PARAM_ROW_INT_PAIR:
        return voip_param_to_list(member, NULL, node, &voip_param_elem_to_int32, path);
    case VOIP_PARAM_ROW_FLOAT_PAIR:
        return voip_param_to_list(member, NULL, node, &voip_param_elem_to_float, path);
    }
    // Reached only by a kind outside the switch: the member is untouched and the row counts as not
    // converted.
    return PJ_FALSE;
}

PJ_DEF(void) voip_param_fill_rows(voip_param_desc_sink_t *sink, void *block,
                                  const voip_param_node *object,
                                  const voip_param_row_t *rows, pj_size_t count)
{
    // Descriptors take addresses from the sink's base while values go to block; the two may
    // differ, and block may be null.
    const char *base = (const char *)sink->base;
    /* Without a table nothing registers; an object without members holds
     * no key, and every converter leaves its member alone on a missing
     * one. */
    bool read = object && voip_param_node_has_members(object);
    for (pj_size_t i = 0; i < count; ++i) {
        const voip_param_row_t *r = &rows[i];
        if (sink->table)
            voip_param_row_register(sink, r, base + r->offset);
        // Tested after registration, so a call without a block still describes every row.
        if (!block)
            continue;
        void *m = (char *)block + r->offset;
        // The default must go in first: written after the conversion it would overwrite the
        // document's value.
        voip_param_row_set_default(r, m);
        if (read && voip_param_should_fill())
            voip_param_row_convert(r, m, object);
    }
}

PJ_DEF(void) voip_param_fill_rule_rows(voip_param_desc_sink_t *sink, void *scratch,
                                       const voip_param_node *object,
                                       const voip_param_row_t *rows, pj_size_t count,
                                       voip_param_override_t *overrides,
                                       pj_uint8_t *override_count)
{
    if (overrides && override_count) {
        // Clears the full capacity, so the caller's array must have room for
        // VOIP_PARAM_MAX_OVERRIDES entries whatever the number of rows.
        pj_bzero(overrides, VOIP_PARAM_MAX_OVERRIDES * sizeof(*overrides));
        *override_count = 0;
        sink->overrides = overrides;
        sink->override_count = override_count;
    }
    for (pj_size_t i = 0; i < count; ++i) {
        const voip_param_row_t *r = &rows[i];
        void *m = (char *)scratch + r->offset;
        voip_param_row_set_default(r, m);
        // The dyn test comes last on purpose: a row that is not dynamic is still converted into
        // scratch, it just leaves no override. A failed conversion records nothing either, so a
        // default alone never becomes an override.
        if (voip_param_should_fill() && voip_param_row_convert(r, m, object) && r->dyn)
            record_voip_param_override(sink, m, r->width);
    }
}

/* Large, so one copy for every filler; zero and never written. */
static voip_params_t layout_record;

PJ_DEF(const voip_params_t *) voip_param_layout_record(void)
{
    return &layout_record;
}

// A null tables gives the sink no table and a capacity of 0, for callers that only want values
// filled.
PJ_DEF(void) voip_param_record_sink_init(voip_param_desc_sink_t *sink,
                                         const char *section,
                                         const voip_params_t *base,
                                         voip_param_desc_tables_t *tables)
{
    voip_param_desc_sink_init(sink, section, base, sizeof(*base),
                              tables ? tables->options : NULL,
                              tables ? VOIP_PARAM_DESC_OPTIONS_CAP : 0,
                              tables ? &tables->options_count : NULL);
}

PJ_DEF(void) voip_param_section_begin(voip_param_section_t *s,
                                      voip_param_deserializer *doc, const char *section,
                                      voip_params_t *p, voip_param_desc_tables_t *tables)
{
    s->p = p;
    // Row offsets need a base address even when there is no record to fill, so the shared zero
    // record lends its own.
    s->base = p ? p : &layout_record;
    // NULL here means there is no record or no document; a section absent from the document gives
    // the empty node instead. Both leave the rows at their defaults.
    s->node = (p && doc) ? voip_param_deserializer_section(doc, section) : NULL;
    voip_param_record_sink_init(&s->sink, section, s->base, tables);
}

// A null p only registers descriptors, and a null doc with a valid p only sets defaults.
PJ_DEF(void) voip_param_fill_section(voip_param_deserializer *doc, voip_params_t *p,
                                     voip_param_desc_tables_t *tables,
                                     const char *section, const voip_param_row_t *rows,
                                     pj_size_t count)
{
    voip_param_section_t s;
    voip_param_section_begin(&s, doc, section, p, tables);
    voip_param_fill_rows(&s.sink, p, s.node, rows, count);
}

PJ_DEF(void) voip_param_fill_block(const char *section, const void *base,
                                   pj_size_t block_size, voip_param_desc_t *table,
                                   pj_size_t capacity, pj_uint64_t *table_count,
                                   void *block, const voip_param_node *object,
                                   const voip_param_row_t *rows, pj_size_t count)
{
    voip_param_desc_sink_t sink;
    voip_param_desc_sink_init(&sink, section, base, block_size, table, capacity,
                              table_count);
    voip_param_fill_rows(&sink, block, object, rows, count);
}

PJ_DEF(void) voip_param_fill_block_rule(const char *section, void *scratch,
                                        pj_size_t block_size, voip_param_desc_t *table,
                                        pj_size_t capacity, pj_uint64_t *table_count,
                                        const voip_param_node *object,
                                        const voip_param_row_t *rows, pj_size_t count,
                                        voip_param_override_t *overrides,
                                        pj_uint8_t *override_count)
{
    // Scratch may hold values from an earlier rule; after zeroing, a member with neither a default
    // nor a key reads as 0.
    pj_bzero(scratch, block_size);
    voip_param_desc_sink_t sink;
    // Scratch doubles as the sink's base, so a member's address minus that base equals its row
    // offset.
    voip_param_desc_sink_init(&sink, section, scratch, block_size, table, capacity,
                              table_count);
    voip_param_fill_rule_rows(&sink, scratch, object, rows, count, overrides,
                              override_count);
}
