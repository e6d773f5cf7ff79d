/* Value converters of the VoIP parameters: a node's text into a member of
 * the parameter record.
 *
 * The server writes every value as a JSON string (the number three as the
 * string 3, a pair as the string 1,2). A converter takes the member's
 * address, the node and the member's path for messages (e.g.
 * "p->fec_mode"), and returns PJ_TRUE when it stored a value. An empty
 * text (an absent key, or a key given as a JSON number) never stores and
 * never logs, so the member keeps its default or previous value; a text
 * that does not convert leaves it unchanged too. Texts convert as the
 * text-to-number functions of pjmedia/ko_voip_param_utils.h read them. */
#ifndef __KO_VOIP_PARAM_CONVERT_H__
#define __KO_VOIP_PARAM_CONVERT_H__

#include <pj/types.h>

#include <pjmedia/ko_voip_param_utils.h>
#include <pjmedia/params/ko_voip_param_doc.h>

PJ_BEGIN_DECL

/* --- node to member ------------------------------------------------------- */

/* Booleans: an integer text stores 1 for any non-zero value (a value other
 * than 0 and 1 is logged first) and 0 for zero; else "true", "True",
 * "TRUE" store 1 and "false", "False", "FALSE" store 0; any other text
 * stores nothing and is not logged. */
PJ_DECL(pj_bool_t) voip_param_to_bool8(pj_uint8_t *member, const voip_param_node *node,
                                       const char *path);
PJ_DECL(pj_bool_t) voip_param_to_bool32(pj_int32_t *member, const voip_param_node *node,
                                        const char *path);

/* Integers and floats; a text that fails is logged with the path. */
PJ_DECL(pj_bool_t) voip_param_to_int8(pj_int8_t *member, const voip_param_node *node,
                                      const char *path);
PJ_DECL(pj_bool_t) voip_param_to_uint8(pj_uint8_t *member, const voip_param_node *node,
                                       const char *path);
PJ_DECL(pj_bool_t) voip_param_to_int16(pj_int16_t *member, const voip_param_node *node,
                                       const char *path);
PJ_DECL(pj_bool_t) voip_param_to_uint16(pj_uint16_t *member, const voip_param_node *node,
                                        const char *path);
PJ_DECL(pj_bool_t) voip_param_to_int32(pj_int32_t *member, const voip_param_node *node,
                                       const char *path);
PJ_DECL(pj_bool_t) voip_param_to_uint32(pj_uint32_t *member, const voip_param_node *node,
                                        const char *path);
/* As voip_param_to_int32 without the message: for enumerated modes. */
PJ_DECL(pj_bool_t) voip_param_to_int32_quiet(pj_int32_t *member,
                                             const voip_param_node *node,
                                             const char *path);
PJ_DECL(pj_bool_t) voip_param_to_float(float *member, const voip_param_node *node,
                                       const char *path);

/* Texts into a buffer of 32, 128 or 1024 bytes. The 32- and 128-byte ones
 * keep the start of a longer text (size - 1 characters, logged) and still
 * return PJ_TRUE; the 1024-byte one refuses a text of 1024 characters or
 * more, logged, member unchanged. */
PJ_DECL(pj_bool_t) voip_param_to_str32(char *member, const voip_param_node *node,
                                       const char *path);
PJ_DECL(pj_bool_t) voip_param_to_str128(char *member, const voip_param_node *node,
                                        const char *path);
PJ_DECL(pj_bool_t) voip_param_to_str1024(char *member, const voip_param_node *node,
                                         const char *path);

/* Element converter of a list: one item of the text into a 4-byte element. */
typedef pj_bool_t voip_param_elem_conv(void *elem, const char *text);
PJ_DECL(pj_bool_t) voip_param_elem_to_int32(void *elem, const char *text);
PJ_DECL(pj_bool_t) voip_param_elem_to_float(void *elem, const char *text);

/* Number of elements of a list member. */
#define VOIP_PARAM_LIST_SIZE 2

/* A comma-separated list into a member of VOIP_PARAM_LIST_SIZE 4-byte
 * elements. An item that is empty or "*" keeps the member's element at its
 * position; a trailing comma ends the list. On success the number of
 * items (1 or 2) goes to *count (NULL, or &voip_param_no_count, for a
 * member without a count) and the elements to the member. An item that
 * fails to convert, or a third item, is logged and stores nothing. */
PJ_DECL(pj_bool_t) voip_param_to_list(void *member, pj_int32_t *count,
                                      const voip_param_node *node,
                                      voip_param_elem_conv *conv, const char *path);

/* Video codec texts (see pjmedia/ko_codec_names.h): a capability list
 * into a codec mask, an implementation name into its bit, a codec name
 * into its type bit. A text that gives no value is logged. */
PJ_DECL(pj_bool_t) voip_param_to_codec_mask(pj_int32_t *member,
                                            const voip_param_node *node,
                                            const char *path);
PJ_DECL(pj_bool_t) voip_param_to_codec_impl(pj_int32_t *member,
                                            const voip_param_node *node,
                                            const char *path);
PJ_DECL(pj_bool_t) voip_param_to_codec_type(pj_int32_t *member,
                                            const voip_param_node *node,
                                            const char *path);

PJ_END_DECL

#endif /* __KO_VOIP_PARAM_CONVERT_H__ */
