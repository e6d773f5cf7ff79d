/* Field descriptors of the VoIP parameter record: registration, short
 * names, the unset marker and the rule-entry overrides. */
#include <pjmedia/params/ko_voip_param_desc.h>

#include <pj/log.h>
#include <pj/string.h>

#include <stdint.h>

// Builds a table that says where each parameter lives in its block, and records overrides as
// references into that table. A filler sets up a sink with voip_param_desc_sink_init and then
// calls the typed add functions, which all end in voip_param_desc_add and append to the caller's
// table through a shared count. record_voip_param_override looks a member up by offset and width,
// so the member must have been registered in the same table before. The unset marker and the
// default setters work on raw bytes and need no sink.
#define THIS_FILE "ko_voip_params_internal"

// Its address is the marker, not its value: add_array compares pointers and treats it like NULL,
// so the array gets no count record.
PJ_DEF_DATA(pj_int32_t) voip_param_no_count = 0;

/* Signed distance of member from the sink's block; pointers from unrelated
 * objects (a filler's temporaries) compare as plain addresses. */
static pj_ssize_t block_offset(const voip_param_desc_sink_t *sink,
                               const void *member)
{
    return (pj_ssize_t)((intptr_t)member - (intptr_t)sink->base);
}

static pj_bool_t lies_in_block(const voip_param_desc_sink_t *sink,
                               pj_ssize_t offset, pj_size_t size)
{
    // The offset is checked first and the size is compared with what remains, so a huge size
    // cannot wrap a sum. In a 100-byte block, offset 96 with size 4 fits, while offset 98 with
    // size 4 fails because only 2 bytes remain.
    return offset >= 0 && (pj_size_t)offset <= sink->block_size &&
           size <= sink->block_size - (pj_size_t)offset;
}

PJ_DEF(void) voip_param_desc_sink_init(voip_param_desc_sink_t *sink,
                                       const char *section, const void *base,
                                       pj_size_t block_size,
                                       voip_param_desc_t *table,
                                       pj_size_t capacity, pj_uint64_t *count)
{
    // This also clears overrides and override_count, so a caller that records overrides has to set
    // them after this call.
    pj_bzero(sink, sizeof(*sink));
    sink->section = section;
    sink->base = base;
    sink->block_size = block_size;
    sink->table = table;
    // The count is kept as a pointer and not reset, so new descriptors go after those already in
    // the table.
    sink->count = count;
    // With no table or no count the capacity is 0.
    sink->capacity = (table && count) ? capacity : 0;
}

// Returns a pointer into path, so the result lives only as long as path does. For
// "p->mcs_params.plr_wt", one part gives "plr_wt" and two give "mcs_params.plr_wt"; asking for
// more parts than there are gives the whole path. A parts value below 1 counts as 1.
PJ_DEF(const char *) voip_param_short_name(const char *path, int parts)
{
    if (!path)
        return path;
    const char *start = path + strlen(path);
    const char *scan = start;
    for (int i = 0; i < (parts > 0 ? parts : 1); ++i) {
        const char *p = scan;
        // Testing p > path first keeps p[-1] from reading before the string. Stopping at '>' is
        // enough to split at "->".
        while (p > path && p[-1] != '.' && p[-1] != '>' && p[-1] != ')')
            --p;
        start = p;
        if (p == path)
            break;
        /* The next part ends just before this separator. */
        scan = p - 1;
    }
    return start;
}

// Makes no checks of its own: the caller has to ensure that a slot is free and that the member
// lies in the block.
static void write_desc(voip_param_desc_sink_t *sink, pj_ssize_t offset,
                       pj_size_t size, int type, int dyn, pj_size_t elem_size,
                       int elem_type, const char *name)
{
    voip_param_desc_t *d = &sink->table[*sink->count];
    d->offset = (pj_int32_t)offset;
    // The field is 16 bits wide; the largest size the typed helpers register, 1024, fits.
    d->size = (pj_uint16_t)size;
    d->section = sink->section;
    d->name = name;
    d->elem_size = (pj_uint8_t)elem_size;
    d->elem_type = (pj_uint8_t)elem_type;
    d->type = (pj_uint8_t)type;
    d->dyn = dyn ? 1 : 0;
    ++*sink->count;
}

// Returns 1 in every case, also when nothing is recorded, so the result does not tell whether a
// descriptor was added.
PJ_DEF(int) voip_param_desc_add(voip_param_desc_sink_t *sink, int type,
                                const char *path, int parts, const void *member,
                                pj_size_t size, const void *count_member,
                                pj_size_t count_size, pj_size_t elem_size,
                                int elem_type, int dyn)
{
    if (!sink || !sink->table || !sink->count || !member)
        return 1;
    // A full table drops further descriptors without a log line and keeps its count.
    if (*sink->count >= sink->capacity)
        return 1;
    pj_ssize_t offset = block_offset(sink, member);
    /* Temporaries a filler registers lie outside the block: no record. */
    if (!lies_in_block(sink, offset, size))
        return 1;

    const char *name = voip_param_short_name(path, parts);
    write_desc(sink, offset, size, type, dyn, elem_size, elem_type, name);

    // The count record directly follows its array and shares its name; the type tells them apart.
    // Capacity is tested again because the array may have taken the last slot, in which case it
    // stands without a count.
    if (type == VOIP_PARAM_TYPE_ARRAY && count_member && count_size &&
        *sink->count < sink->capacity) {
        pj_ssize_t count_offset = block_offset(sink, count_member);
        /* A count outside the block would make the dump read past it. */
        if (count_offset > 0 && lies_in_block(sink, count_offset, count_size))
            write_desc(sink, count_offset, count_size, VOIP_PARAM_TYPE_COUNT,
                       dyn, 0, 0, name);
    }
    return 1;
}

// The INT type covers signed, unsigned, boolean and enum members alike. Only the width is
// recorded, so the sign cannot be recovered from the descriptor.
PJ_DEF(int) voip_param_desc_add_int8(voip_param_desc_sink_t *sink, const char *path,
                                     int parts, const void *member, int dyn)
{
    return voip_param_desc_add(sink, VOIP_PARAM_TYPE_INT, path, parts, member, 1,
                               NULL, 0, 0, 0, dyn);
}

PJ_DEF(int) voip_param_desc_add_int16(voip_param_desc_sink_t *sink, const char *path,
                                      int parts, const void *member, int dyn)
{
    return voip_param_desc_add(sink, VOIP_PARAM_TYPE_INT, path, parts, member, 2,
                               NULL, 0, 0, 0, dyn);
}

PJ_DEF(int) voip_param_desc_add_int32(voip_param_desc_sink_t *sink, const char *path,
                                      int parts, const void *member, int dyn)
{
    return voip_param_desc_add(sink, VOIP_PARAM_TYPE_INT, path, parts, member, 4,
                               NULL, 0, 0, 0, dyn);
}

// The width equals that of an int32, so only the type tells a reader to take the bits as a float.
PJ_DEF(int) voip_param_desc_add_float(voip_param_desc_sink_t *sink, const char *path,
                                      int parts, const void *member, int dyn)
{
    return voip_param_desc_add(sink, VOIP_PARAM_TYPE_FLOAT, path, parts, member, 4,
                               NULL, 0, 0, 0, dyn);
}

// The size is the whole buffer of 32 bytes, not the length of the text in it.
PJ_DEF(int) voip_param_desc_add_str32(voip_param_desc_sink_t *sink, const char *path,
                                      int parts, const void *member, int dyn)
{
    return voip_param_desc_add(sink, VOIP_PARAM_TYPE_STR, path, parts, member, 32,
                               NULL, 0, 0, 0, dyn);
}

PJ_DEF(int) voip_param_desc_add_str128(voip_param_desc_sink_t *sink, const char *path,
                                       int parts, const void *member, int dyn)
{
    return voip_param_desc_add(sink, VOIP_PARAM_TYPE_STR, path, parts, member, 128,
                               NULL, 0, 0, 0, dyn);
}

PJ_DEF(int) voip_param_desc_add_str1024(voip_param_desc_sink_t *sink, const char *path,
                                        int parts, const void *member, int dyn)
{
    return voip_param_desc_add(sink, VOIP_PARAM_TYPE_STR, path, parts, member, 1024,
                               NULL, 0, 0, 0, dyn);
}

static int add_array(voip_param_desc_sink_t *sink, const char *path, int parts,
                     const void *member, const pj_int32_t *count_member,
                     int elem_type, int dyn)
{
    pj_size_t count_size = (count_member && count_member != &voip_param_no_count)
                               ? sizeof(pj_int32_t) : 0;
    // Each array is registered as two elements of 4 bytes; how many are in use is left to the
    // count record.
    return voip_param_desc_add(sink, VOIP_PARAM_TYPE_ARRAY, path, parts, member,
                               2 * 4, count_member, count_size, 4, elem_type, dyn);
}

PJ_DEF(int) voip_param_desc_add_int_array(voip_param_desc_sink_t *sink, const char *path,
                                          int parts, const void *member,
                                          const pj_int32_t *count_member, int dyn)
{
    return add_array(sink, path, parts, member, count_member, VOIP_PARAM_TYPE_INT,
                     dyn);
}

PJ_DEF(int) voip_param_desc_add_float_array(voip_param_desc_sink_t *sink,
                                            const char *path, int parts,
                                            const void *member,
                                            const pj_int32_t *count_member, int dyn)
{
    return add_array(sink, path, parts, member, count_member, VOIP_PARAM_TYPE_FLOAT,
                     dyn);
}

// With all bits set, an int32 reads as -1, a uint32 as 4294967295 and a float as NaN. A member
// that really holds such a pattern cannot be told from an unset one.
PJ_DEF(void) mark_voip_params_unset(void *area, pj_size_t length)
{
    if (area && length)
        pj_memset(area, 0xFF, length);
}

PJ_DEF(pj_bool_t) is_voip_param_unset(const void *value, pj_size_t width)
{
    static const pj_uint8_t all_ones[8] = {0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF};
    // The width is tested before the pointer, so a zero width counts as unset even for a null
    // value, while null with a real width does not.
    if (width == 0)
        return PJ_TRUE;
    if (!value)
        return PJ_FALSE;
    if (width <= sizeof(all_ones))
        return pj_memcmp(value, all_ones, width) == 0;
    // Members wider than 8 bytes, such as strings, are scanned byte by byte; the first byte that
    // differs from 0xFF settles it.
    const pj_uint8_t *b = (const pj_uint8_t *)value;
    for (pj_size_t i = 0; i < width; ++i)
        if (b[i] != 0xFF)
            return PJ_FALSE;
    return PJ_TRUE;
}

// The value is copied as bytes, so the member may have any type or alignment.
PJ_DEF(void) voip_param_set_default8(void *member, pj_uint8_t value)
{
    if (member)
        pj_memcpy(member, &value, sizeof(value));
}

PJ_DEF(void) voip_param_set_default16(void *member, pj_uint16_t value)
{
    if (member)
        pj_memcpy(member, &value, sizeof(value));
}

// Floats go through here too, with their bit pattern as the value.
PJ_DEF(void) voip_param_set_default32(void *member, pj_uint32_t value)
{
    if (member)
        pj_memcpy(member, &value, sizeof(value));
}

// fill_section asks this before each conversion; a false result would leave members at their
// defaults.
PJ_DEF(pj_bool_t) voip_param_should_fill(void)
{
    return PJ_TRUE;
}

// Saves the member's present value, so the member must already hold the new value when this is
// called.
PJ_DEF(pj_bool_t) record_voip_param_override(voip_param_desc_sink_t *sink,
                                             const void *member, pj_size_t width)
{
    if (!sink || !member)
        return PJ_FALSE;
    pj_ssize_t offset = block_offset(sink, member);
    if (!lies_in_block(sink, offset, width))
        return PJ_FALSE;
    if (!sink->table || !sink->count || *sink->count == 0 || !sink->overrides ||
        !sink->override_count)
        return PJ_FALSE;
    if (*sink->override_count >= VOIP_PARAM_MAX_OVERRIDES)
        return PJ_FALSE;

    // The count belongs to the caller, so it is capped before it bounds the scan. n then doubles
    // as the mark for "not found".
    pj_uint64_t n = *sink->count;
    if (n > sink->capacity)
        n = sink->capacity;
    pj_uint64_t index = n;
    for (pj_uint64_t i = 0; i < n; ++i) {
        const voip_param_desc_t *d = &sink->table[i];
        // Offset and width must both match, so a 2-byte override at the address of a 4-byte member
        // is not found. The first match wins.
        if (d->offset == (pj_int32_t)offset && d->size == width) {
            index = i;
            break;
        }
    }
    if (index == n) {
        if (1 <= pj_log_get_level())
            pj_log_1(THIS_FILE, "Can't find dyn param at offset %d", (int)offset);
        return PJ_FALSE;
    }
    // Arrays and strings can have a descriptor but no override: their widths of 8 bytes and more
    // are refused here.
    if (width < 1 || width > 4)
        return PJ_FALSE;

    voip_param_override_t *o = &sink->overrides[*sink->override_count];
    o->index = (pj_uint16_t)index;
    // Unused bytes are zeroed: a 2-byte value takes the first two bytes and the rest read as 0.
    pj_bzero(o->value, sizeof(o->value));
    PJ_MEMCPY_S(o->value, sizeof(o->value), member, width);
    o->width = (pj_uint8_t)width;
    ++*sink->override_count;
    return PJ_TRUE;
}
