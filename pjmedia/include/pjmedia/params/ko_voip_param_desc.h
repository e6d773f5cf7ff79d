/* Field descriptors of the VoIP parameter record.
 *
 * While a filler fills a section it registers one descriptor per member:
 * offset from its block, width, kind, section and short name. The tables
 * drive the log dump and turn rule-entry keys into rate-control overrides. */
#ifndef __KO_VOIP_PARAM_DESC_H__
#define __KO_VOIP_PARAM_DESC_H__

#include <pj/types.h>

PJ_BEGIN_DECL

enum voip_param_type
{
    VOIP_PARAM_TYPE_INT = 1,        /* any width, signed or not, booleans */
    VOIP_PARAM_TYPE_FLOAT = 2,
    VOIP_PARAM_TYPE_STR = 3,        /* zero-terminated text */
    VOIP_PARAM_TYPE_ARRAY = 4,
    VOIP_PARAM_TYPE_COUNT = 5       /* element count of the array before */
};

typedef struct voip_param_desc_t
{
    pj_int32_t offset;              /* from the start of the member's block */
    pj_uint16_t size;
    pj_uint8_t type;
    pj_uint8_t dyn;                 /* a rule entry may override it */
    pj_uint8_t elem_size;
    pj_uint8_t elem_type;
    const char *section;
    const char *name;               /* last component of the member path */
} voip_param_desc_t;

#define VOIP_PARAM_DESC_OPTIONS_CAP 1202
#define VOIP_PARAM_DESC_RC_CAP 60
#define VOIP_PARAM_DESC_RC_DYN_CAP 52
#define VOIP_PARAM_DESC_VID_RC_CAP 456
#define VOIP_PARAM_DESC_VID_RC_DYN_CAP 120

/* The five descriptor tables of a parameter store, each with its count. */
typedef struct voip_param_desc_tables_t
{
    voip_param_desc_t options[VOIP_PARAM_DESC_OPTIONS_CAP];
    pj_uint64_t options_count;
    voip_param_desc_t rc[VOIP_PARAM_DESC_RC_CAP];
    pj_uint64_t rc_count;
    voip_param_desc_t rc_dyn[VOIP_PARAM_DESC_RC_DYN_CAP];
    pj_uint64_t rc_dyn_count;
    voip_param_desc_t vid_rc[VOIP_PARAM_DESC_VID_RC_CAP];
    pj_uint64_t vid_rc_count;
    voip_param_desc_t vid_rc_dyn[VOIP_PARAM_DESC_VID_RC_DYN_CAP];
    pj_uint64_t vid_rc_dyn_count;
} voip_param_desc_tables_t;

/* One override of a rate-control member by a rule entry. */
typedef struct voip_param_override_t
{
    pj_uint16_t index;              /* descriptor in the rc or vid_rc table */
    pj_uint8_t value[4];            /* the member's bytes, first width used */
    pj_uint8_t width;               /* 1 to 4 */
} voip_param_override_t;

#define VOIP_PARAM_MAX_OVERRIDES 16

/* Registration context of one section, built on the filler's stack. */
typedef struct voip_param_desc_sink_t
{
    const char *section;
    const void *base;               /* block the offsets count from */
    pj_size_t block_size;
    pj_size_t capacity;             /* 0 when no table was given */
    voip_param_desc_t *table;
    pj_uint64_t *count;
    /* Only while a rule entry is filled. */
    voip_param_override_t *overrides;
    pj_uint8_t *override_count;
} voip_param_desc_sink_t;

/* A sink over the options table: offsets from the start of the record.
 * tables may be NULL (nothing is registered). */
PJ_DECL(void) voip_param_desc_sink_init(voip_param_desc_sink_t *sink,
                                        const char *section, const void *base,
                                        pj_size_t block_size,
                                        voip_param_desc_t *table,
                                        pj_size_t capacity, pj_uint64_t *count);

/* Registers one member; always returns 1, whether or not a record was
 * written (full table, no table, member outside the block). */
PJ_DECL(int) voip_param_desc_add(voip_param_desc_sink_t *sink, int type,
                                 const char *path, int parts, const void *member,
                                 pj_size_t size, const void *count_member,
                                 pj_size_t count_size, pj_size_t elem_size,
                                 int elem_type, int dyn);

PJ_DECL(int) voip_param_desc_add_int8(voip_param_desc_sink_t *sink, const char *path,
                                      int parts, const void *member, int dyn);
PJ_DECL(int) voip_param_desc_add_int16(voip_param_desc_sink_t *sink, const char *path,
                                       int parts, const void *member, int dyn);
PJ_DECL(int) voip_param_desc_add_int32(voip_param_desc_sink_t *sink, const char *path,
                                       int parts, const void *member, int dyn);
PJ_DECL(int) voip_param_desc_add_float(voip_param_desc_sink_t *sink, const char *path,
                                       int parts, const void *member, int dyn);
PJ_DECL(int) voip_param_desc_add_str32(voip_param_desc_sink_t *sink, const char *path,
                                       int parts, const void *member, int dyn);
PJ_DECL(int) voip_param_desc_add_str128(voip_param_desc_sink_t *sink, const char *path,
                                        int parts, const void *member, int dyn);
PJ_DECL(int) voip_param_desc_add_str1024(voip_param_desc_sink_t *sink, const char *path,
                                         int parts, const void *member, int dyn);
/* count_member: an int32 element count, or &voip_param_no_count. */
PJ_DECL(int) voip_param_desc_add_int_array(voip_param_desc_sink_t *sink, const char *path,
                                           int parts, const void *member,
                                           const pj_int32_t *count_member, int dyn);
PJ_DECL(int) voip_param_desc_add_float_array(voip_param_desc_sink_t *sink,
                                             const char *path, int parts,
                                             const void *member,
                                             const pj_int32_t *count_member, int dyn);

/* Shared placeholder for "no count member"; nobody reads its value. */
PJ_DECL_DATA(pj_int32_t) voip_param_no_count;

/* The last `parts` components of a member path, e.g. "bwe_mode" for
 * "p->webrtc.bwe_mode" and one part; a pointer into path. */
PJ_DECL(const char *) voip_param_short_name(const char *path, int parts);

/* While a rule entry is filled (sink->overrides set): append an override
 * of member (width 1 to 4 bytes, lying in the sink's scratch block) that
 * names the first descriptor of the same offset and size. True when it was
 * recorded; a full list, a missing table or entry, or a member outside the
 * block drop it silently; a missing descriptor is logged. */
PJ_DECL(pj_bool_t) record_voip_param_override(voip_param_desc_sink_t *sink,
                                              const void *member,
                                              pj_size_t width);

/* The unset marker: every byte 0xFF. A width of 0 counts as unset. */
PJ_DECL(void) mark_voip_params_unset(void *area, pj_size_t length);
PJ_DECL(pj_bool_t) is_voip_param_unset(const void *value, pj_size_t width);

/* Filler defaults by width; floats are stored by their bits. */
PJ_DECL(void) voip_param_set_default8(void *member, pj_uint8_t value);
PJ_DECL(void) voip_param_set_default16(void *member, pj_uint16_t value);
PJ_DECL(void) voip_param_set_default32(void *member, pj_uint32_t value);

/* Stands before every key read; always true. */
PJ_DECL(pj_bool_t) voip_param_should_fill(void);

PJ_END_DECL

#endif /* __KO_VOIP_PARAM_DESC_H__ */
