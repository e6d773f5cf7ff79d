/* Row engine of the VoIP parameter section fillers.
 *
 * A filler describes every member of its block by one row: kind, offset
 * and width in the block, path (descriptor name and conversion messages),
 * key, whether a rule entry may override it, and the filler default. The
 * engine runs the per-member procedure over a run of rows: register the
 * descriptor, write the default, read the key.
 *
 * Rows are built at compile time (voip_param_make_row, through
 * VOIP_PARAM_ROW): a row whose kind does not fit its member's type, or
 * whose default does not fit its kind, fails the build instead of writing
 * past or misreading the member. Tables of rows must be constexpr for that
 * check to run while compiling. */
#ifndef __KO_VOIP_PARAM_ROWS_H__
#define __KO_VOIP_PARAM_ROWS_H__

#include <pj/types.h>

#include <pjmedia/params/ko_voip_param_desc.h>
#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_params.h>

#include <bit>
#include <stddef.h>
#include <type_traits>
#include <utility>

PJ_BEGIN_DECL

enum voip_param_row_kind
{
    VOIP_PARAM_ROW_BOOL8,
    VOIP_PARAM_ROW_BOOL32,
    VOIP_PARAM_ROW_INT8,
    VOIP_PARAM_ROW_UINT8,
    VOIP_PARAM_ROW_INT16,
    VOIP_PARAM_ROW_UINT16,
    VOIP_PARAM_ROW_INT32,
    VOIP_PARAM_ROW_ENUM32,          /* an int32 whose failures are not logged */
    VOIP_PARAM_ROW_UINT32,
    VOIP_PARAM_ROW_FLOAT,
    VOIP_PARAM_ROW_STR32,
    VOIP_PARAM_ROW_STR128,
    VOIP_PARAM_ROW_STR1024,
    VOIP_PARAM_ROW_INT_PAIR,        /* "low,high" into two int32, no count */
    VOIP_PARAM_ROW_FLOAT_PAIR       /* "low,high" into two floats, no count */
};

/* A filler's own converter for a row (codec names, ...): same contract as
 * the voip_param_to_* converters. */
typedef pj_bool_t voip_param_row_conv(void *member, const voip_param_node *node,
                                      const char *path);

typedef struct voip_param_row_t
{
    enum voip_param_row_kind kind;
    pj_size_t offset;               /* from the start of the rows' block */
    pj_size_t width;
    const char *path;
    const char *key;                /* never NULL */
    voip_param_key lookup;          /* key, measured while compiling */
    int dyn;                        /* a rule entry may override it */
    pj_bool_t has_default;
    pj_uint32_t def_bits;           /* the default as it lies in the member */
    voip_param_row_conv *conv;      /* NULL: the kind's converter */
} voip_param_row_t;

/* Registers the row's descriptor for member (base + offset). */
PJ_DECL(void) voip_param_row_register(voip_param_desc_sink_t *sink,
                                      const voip_param_row_t *row, const void *member);

/* Writes bits into member by the row's width (the low byte or two of a
 * narrow member). */
PJ_DECL(void) voip_param_row_store(const voip_param_row_t *row, void *member,
                                   pj_uint32_t bits);

/* Writes the filler default, if the row has one. */
PJ_DECL(void) voip_param_row_set_default(const voip_param_row_t *row, void *member);

/* Reads the row's key of object into member; PJ_TRUE when it stored. */
PJ_DECL(pj_bool_t) voip_param_row_convert(const voip_param_row_t *row, void *member,
                                          const voip_param_node *object);

/* The per-member procedure over a run of rows: register each against the
 * sink's base (the block, or a stand-in when only descriptors are wanted);
 * with a block, write each default and, with an object, read each key. */
PJ_DECL(void) voip_param_fill_rows(voip_param_desc_sink_t *sink, void *block,
                                   const voip_param_node *object,
                                   const voip_param_row_t *rows, pj_size_t count);

/* A rule element over a zeroed scratch block (the sink's block): defaults
 * and conversions as for the block, and every dyn row whose key converted
 * becomes an override in the rule entry's list, which is emptied first
 * (overrides and override_count NULL: nothing is recorded). Nothing is
 * registered. */
PJ_DECL(void) voip_param_fill_rule_rows(voip_param_desc_sink_t *sink, void *scratch,
                                        const voip_param_node *object,
                                        const voip_param_row_t *rows, pj_size_t count,
                                        voip_param_override_t *overrides,
                                        pj_uint8_t *override_count);

/* --- sections of the whole record ---------------------------------------- */

/* A zeroed record that lends member addresses when only descriptors are
 * wanted, so they are never formed from a null pointer. Never written. */
PJ_DECL(const voip_params_t *) voip_param_layout_record(void);

/* A sink of one record section over the options table of tables (NULL:
 * nothing is registered), offsets counted from base. */
PJ_DECL(void) voip_param_record_sink_init(voip_param_desc_sink_t *sink,
                                          const char *section,
                                          const voip_params_t *base,
                                          voip_param_desc_tables_t *tables);

/* What every record section's fill starts from: its sink, its object in
 * the document and the record its members lie in. */
typedef struct voip_param_section_t
{
    voip_param_desc_sink_t sink;
    const voip_param_node *node;    /* the section's object; NULL without record or document */
    voip_params_t *p;               /* NULL: descriptors only */
    voip_params_t *base;            /* p, or the layout record (never written) */
} voip_param_section_t;

PJ_DECL(void) voip_param_section_begin(voip_param_section_t *s,
                                       voip_param_deserializer *doc,
                                       const char *section, voip_params_t *p,
                                       voip_param_desc_tables_t *tables);

/* A record section that is one run of rows, read from the document's
 * object of the same name. p NULL: descriptors only. */
PJ_DECL(void) voip_param_fill_section(voip_param_deserializer *doc, voip_params_t *p,
                                      voip_param_desc_tables_t *tables,
                                      const char *section,
                                      const voip_param_row_t *rows, pj_size_t count);

/* A rate-control block of rows (mode 0 of the rate-control fillers): its
 * descriptors into table (NULL: none), counted from base (the block, or a
 * stand-in without one); with block, defaults and object's keys. */
PJ_DECL(void) voip_param_fill_block(const char *section, const void *base,
                                    pj_size_t block_size, voip_param_desc_t *table,
                                    pj_size_t capacity, pj_uint64_t *table_count,
                                    void *block, const voip_param_node *object,
                                    const voip_param_row_t *rows, pj_size_t count);

/* A rule element of a rate-control block: defaults and keys into scratch
 * (block_size bytes, zeroed first), overrides named by the descriptors of
 * table (see voip_param_fill_rule_rows). */
PJ_DECL(void) voip_param_fill_block_rule(const char *section, void *scratch,
                                         pj_size_t block_size, voip_param_desc_t *table,
                                         pj_size_t capacity, pj_uint64_t *table_count,
                                         const voip_param_node *object,
                                         const voip_param_row_t *rows, pj_size_t count,
                                         voip_param_override_t *overrides,
                                         pj_uint8_t *override_count);

PJ_END_DECL

/* --- compile-time row builder --------------------------------------------- */

/* A filler default: none, a value, or raw bits (a quiet NaN). */
struct voip_param_row_default
{
    bool has;
    bool raw;
    double value;
    pj_uint32_t bits;
};

constexpr voip_param_row_default VOIP_PARAM_NO_DEFAULT = {false, false, 0, 0};
constexpr voip_param_row_default voip_param_default(double v)
{
    return {true, false, v, 0};
}
constexpr voip_param_row_default voip_param_default_bits(pj_uint32_t b)
{
    return {true, true, 0, b};
}

/* The last component of a member path, as voip_param_short_name(path, 1)
 * finds it: the key of a row that names none. */
constexpr const char *voip_param_row_last_component(const char *path)
{
    const char *last = path;
    for (const char *c = path; *c; ++c)
        if (*c == '.' || *c == '>' || *c == ')')
            last = c + 1;
    return last;
}

template <typename T> constexpr bool voip_param_row_kind_fits(voip_param_row_kind kind)
{
    switch (kind) {
    case VOIP_PARAM_ROW_BOOL8:
    case VOIP_PARAM_ROW_UINT8:
        return std::is_same_v<T, pj_uint8_t>;
    case VOIP_PARAM_ROW_INT8:
        return std::is_same_v<T, pj_int8_t>;
    case VOIP_PARAM_ROW_INT16:
        return std::is_same_v<T, pj_int16_t>;
    case VOIP_PARAM_ROW_UINT16:
        return std::is_same_v<T, pj_uint16_t>;
    case VOIP_PARAM_ROW_BOOL32:
    case VOIP_PARAM_ROW_INT32:
    case VOIP_PARAM_ROW_ENUM32:
        return std::is_same_v<T, pj_int32_t>;
    case VOIP_PARAM_ROW_UINT32:
        return std::is_same_v<T, pj_uint32_t>;
    case VOIP_PARAM_ROW_FLOAT:
        return std::is_same_v<T, float>;
    case VOIP_PARAM_ROW_STR32:
        return std::is_same_v<T, char[32]>;
    case VOIP_PARAM_ROW_STR128:
        return std::is_same_v<T, char[128]>;
    case VOIP_PARAM_ROW_STR1024:
        return std::is_same_v<T, char[1024]>;
    case VOIP_PARAM_ROW_INT_PAIR:
        return std::is_same_v<T, pj_int32_t[2]>;
    case VOIP_PARAM_ROW_FLOAT_PAIR:
        return std::is_same_v<T, float[2]>;
    }
    return false;
}

/* The default's bits by kind; a value the kind cannot hold fails the build. */
constexpr pj_uint32_t voip_param_row_default_bits(voip_param_row_kind kind,
                                                  voip_param_row_default def)
{
    if (!def.has)
        return 0;
    if (def.raw)
        return def.bits;
    double v = def.value;
    double lo = 0, hi = 0;
    switch (kind) {
    case VOIP_PARAM_ROW_FLOAT:
        return std::bit_cast<pj_uint32_t>((float)v);
    case VOIP_PARAM_ROW_BOOL8:
    case VOIP_PARAM_ROW_BOOL32:
        lo = 0, hi = 1;
        break;
    case VOIP_PARAM_ROW_INT8:
        lo = -128, hi = 127;
        break;
    case VOIP_PARAM_ROW_UINT8:
        lo = 0, hi = 255;
        break;
    case VOIP_PARAM_ROW_INT16:
        lo = -32768, hi = 32767;
        break;
    case VOIP_PARAM_ROW_UINT16:
        lo = 0, hi = 65535;
        break;
    case VOIP_PARAM_ROW_INT32:
    case VOIP_PARAM_ROW_ENUM32:
        lo = -2147483648.0, hi = 2147483647.0;
        break;
    case VOIP_PARAM_ROW_UINT32:
        lo = 0, hi = 4294967295.0;
        break;
    default:
        throw "texts and pairs have no filler default";
    }
    if (v < lo || v > hi || v != (double)(pj_int64_t)v)
        throw "default does not fit the row's kind";
    return (pj_uint32_t)(pj_int64_t)v;
}

constexpr pj_size_t voip_param_row_kind_width(voip_param_row_kind kind)
{
    switch (kind) {
    case VOIP_PARAM_ROW_BOOL8:
    case VOIP_PARAM_ROW_INT8:
    case VOIP_PARAM_ROW_UINT8:
        return 1;
    case VOIP_PARAM_ROW_INT16:
    case VOIP_PARAM_ROW_UINT16:
        return 2;
    case VOIP_PARAM_ROW_STR32:
        return 32;
    case VOIP_PARAM_ROW_STR128:
        return 128;
    case VOIP_PARAM_ROW_STR1024:
        return 1024;
    case VOIP_PARAM_ROW_INT_PAIR:
    case VOIP_PARAM_ROW_FLOAT_PAIR:
        return 8;
    default:
        return 4;
    }
}

/* T: the member's type. key NULL: the last component of path. */
template <typename T>
constexpr voip_param_row_t voip_param_make_row(voip_param_row_kind kind, pj_size_t offset,
                                               const char *path, const char *key, int dyn,
                                               voip_param_row_default def,
                                               voip_param_row_conv *conv = nullptr)
{
    if (!voip_param_row_kind_fits<T>(kind))
        throw "row kind does not match the member's type";
    if (voip_param_row_kind_width(kind) != sizeof(T))
        throw "row kind does not match the member's width";
    const char *k = key ? key : voip_param_row_last_component(path);
    return voip_param_row_t{kind,
                            offset,
                            sizeof(T),
                            path,
                            k,
                            voip_param_make_key(k),
                            dyn,
                            def.has ? PJ_TRUE : PJ_FALSE,
                            voip_param_row_default_bits(kind, def),
                            conv};
}

#define VOIP_PARAM_MEMBER_TYPE(block, m)                                       \
    std::remove_cvref_t<decltype(std::declval<block &>().m)>

/* One row of member m of block; kind is the VOIP_PARAM_ROW_ suffix. */
#define VOIP_PARAM_ROW(block, kind, m, path, key, dyn, def)                    \
    voip_param_make_row<VOIP_PARAM_MEMBER_TYPE(block, m)>(                     \
        VOIP_PARAM_ROW_##kind, offsetof(block, m), path, key, dyn, def)

/* A member of one block of the record, named from its block ("p->m"). */
#define VOIP_PARAM_BLOCK_ROW(block, kind, m, key, def)                         \
    VOIP_PARAM_ROW(voip_params_t, kind, block.m, "p->" #m, key, 0, def)

/* A member of one block of the record whose row names its key. */
#define VOIP_PARAM_KEY_ROW(block, kind, member, key)                           \
    VOIP_PARAM_BLOCK_ROW(block, kind, member, key, VOIP_PARAM_NO_DEFAULT)
#define VOIP_PARAM_KEY_ROW_DEF(block, kind, member, key, def)                  \
    VOIP_PARAM_BLOCK_ROW(block, kind, member, key, voip_param_default(def))

/* A record section that is one table of rows. */
template <pj_size_t N>
void voip_param_fill_section_rows(voip_param_deserializer *doc, voip_params_t *p,
                                  voip_param_desc_tables_t *tables, const char *section,
                                  const voip_param_row_t (&rows)[N])
{
    voip_param_fill_section(doc, p, tables, section, rows, N);
}

/* As VOIP_PARAM_ROW, read by the filler's own converter. */
#define VOIP_PARAM_ROW_CONV(block, kind, m, path, key, dyn, def, conv)         \
    voip_param_make_row<VOIP_PARAM_MEMBER_TYPE(block, m)>(                     \
        VOIP_PARAM_ROW_##kind, offsetof(block, m), path, key, dyn, def, conv)

#endif /* __KO_VOIP_PARAM_ROWS_H__ */
