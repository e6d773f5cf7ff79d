/* The log dump of a VoIP parameter record.
 *
 * The dump knows no member by name: it walks the descriptor tables and
 * prints each described member as "name: value, " into fixed stack
 * buffers, then logs the text in numbered pieces cut at commas (sender
 * "ko_voip_params_internal", level 4).
 *
 * The printers share one shape: they write at *cursor within room bytes,
 * advance *cursor past what they wrote and return the room left. An item
 * that does not fit whole is taken back, and a table stops at it, so a
 * full buffer cuts the dump between items. */
#ifndef __KO_VOIP_PARAMS_PRINT_H__
#define __KO_VOIP_PARAMS_PRINT_H__

#include <pj/types.h>

#include <pjmedia/params/ko_voip_param_desc.h>
#include <pjmedia/params/ko_voip_params.h>

PJ_BEGIN_DECL

/* Stack buffers of the dump, and of the titles. */
#define VOIP_PARAMS_PRINT_OPTIONS_BUF 20480
#define VOIP_PARAMS_PRINT_RC_BUF 5120
/* The video block prints to just over 10 KB with its defaults, so it gets
 * as much room as the options; nothing else is on the stack meanwhile. */
#define VOIP_PARAMS_PRINT_VID_RC_BUF 20480
#define VOIP_PARAMS_PRINT_VID_RC_DYN_BUF 10240
#define VOIP_PARAMS_PRINT_TITLE_BUF 512
/* A logged piece is cut at the last comma once it reaches this length. */
#define VOIP_PARAMS_PRINT_PIECE_LEN 460
/* Length of the separator line before the rule entries. */
#define VOIP_PARAMS_PRINT_SEPARATOR_LEN 255

/* Writes the whole record to the log at level 4 under title: the options
 * table by section, the two rate-control blocks, a separator line, every
 * filled audio and video rule entry and the two network-condition texts.
 * Nothing for NULL params; without tables only the separator and the two
 * texts. Runs only when level 4 is on. */
PJ_DECL(void) print_voip_params(const char *title, const voip_params_t *params,
                                const voip_param_desc_tables_t *tables);

/* Every described member of block in table order. skip_unset leaves out
 * values whose bytes are all 0xFF; group_by_section wraps each run of one
 * section in "section: [" ... "], ". An array descriptor takes a count
 * descriptor (type 5) right after it as its count. */
PJ_DECL(pj_size_t) print_voip_param_table(char **cursor, pj_size_t room,
                                          const void *block,
                                          const voip_param_desc_t *table,
                                          pj_size_t count, pj_bool_t skip_unset,
                                          pj_bool_t group_by_section);

/* One rule entry: its set conditions (described by conds_table, offsets
 * from conditions), then each override of width 1 to 4 named by its
 * descriptor in rc_table. An override whose index lies at or past rc_count
 * names no member and is left out. */
PJ_DECL(pj_size_t) print_voip_params_dyn_conditions(
    char **cursor, pj_size_t room, const void *conditions,
    const voip_param_override_t *overrides, pj_uint8_t override_count,
    const voip_param_desc_t *conds_table, pj_size_t conds_count,
    const voip_param_desc_t *rc_table, pj_size_t rc_count);

/* "name: value, " for a member that is no array, and for an array with
 * its count (count_value and count_desc NULL: no count member). */
PJ_DECL(pj_size_t) print_voip_param_entry(char **cursor, pj_size_t room,
                                          const void *value,
                                          const voip_param_desc_t *desc);
PJ_DECL(pj_size_t) print_voip_param_array_entry(char **cursor, pj_size_t room,
                                                const void *value,
                                                const voip_param_desc_t *desc,
                                                const void *count_value,
                                                const voip_param_desc_t *count_desc);

/* The value alone, by desc->type: integers by width (1, 2, 4 sign-extended,
 * 8), floats with "%g", texts in double quotes only when terminated within
 * their width, arrays through print_voip_param_array. Anything else prints
 * nothing. */
PJ_DECL(pj_size_t) print_voip_param_value(char **cursor, pj_size_t room,
                                          const void *value,
                                          const voip_param_desc_t *desc);
/* "[n](e0,e1,...)". With count_desc, n is the count member's value and a
 * count that is negative or above the capacity prints nothing. */
PJ_DECL(pj_size_t) print_voip_param_array(char **cursor, pj_size_t room,
                                          const void *value,
                                          const voip_param_desc_t *desc,
                                          const void *count_value,
                                          const voip_param_desc_t *count_desc);

/* Formats at *cursor within room. Advances only when the whole output
 * fits with its terminator; otherwise writes nothing that stays, logs
 * "Not enough buffer for parameter print" (level 3) and returns room. */
PJ_DECL(pj_size_t) voip_params_printf(char **cursor, pj_size_t room,
                                      const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* Logs text at level 4 as "title: text", or in numbered pieces
 * "title ( i/ n) : piece, ..." cut at commas once a piece reaches
 * VOIP_PARAMS_PRINT_PIECE_LEN characters. */
PJ_DECL(void) log_voip_params_text(const char *title, const char *text);

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_PRINT_H__ */
