/* The VoIP parameter document: the server's parameter JSON, inflated,
 * parsed with pj_json and turned into a tree of nodes that the section
 * fillers query by key.
 *
 * Every value the server sends is a JSON string, so a node carries text
 * only: a string's characters, or an empty text for objects, numbers,
 * booleans, null and arrays. An object node maps each key to the ordered
 * list of its children; an array member of an object contributes one
 * child per element under its key, and a key that occurs twice keeps all
 * its children in order. Arrays inside arrays are not descended into.
 *
 * Lookups never return NULL: whatever is missing (document, root, section,
 * key, index) gives the shared empty node, so lookups chain without checks
 * and every key under a missing section reads as empty text.
 *
 * A document is created, parsed once and then only read; it is not
 * thread-safe while being parsed. */
#ifndef __KO_VOIP_PARAM_DOC_H__
#define __KO_VOIP_PARAM_DOC_H__

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

/* Opaque: a node of the tree, and the growable array holding a
 * document's nodes. */
typedef struct voip_param_node voip_param_node;
typedef struct voip_param_node_store voip_param_node_store;

typedef struct voip_param_deserializer
{
    char *text;                     /* private heap copy, or NULL */
    pj_int32_t root;                /* index of the root node; -1 until parsed */
    voip_param_node_store *nodes;   /* NULL for an empty document */
    pj_pool_t *pool;                /* "voip_param_deserializer": pj_json's tree */
} voip_param_deserializer;

/* Nodes the registry reserves room for in each document. */
#define VOIP_PARAM_DOC_RESERVE 256

/* Deepest nesting of arrays and objects a document may have. Deeper text
 * is refused as malformed before pj_json sees it: both pj_json and the
 * node conversion recurse once per level. */
#define VOIP_PARAM_DOC_MAX_DEPTH 64

/* Output buffer of inflate_voip_params as the registry sizes it: up to
 * 10,239 characters of text and the terminating zero. */
#define VOIP_PARAMS_INFLATE_BUF_SIZE 10240

/* A document over a private copy of json_text (NULL: no text), root -1,
 * room for reserve nodes, and its pool from factory. PJ_EINVAL without
 * factory or doc, PJ_ENOMEM when the copy or the pool cannot be made (doc
 * is then an empty document). Undo with voip_param_deserializer_destroy. */
PJ_DECL(pj_status_t) voip_param_deserializer_create(pj_pool_factory *factory,
                                                    const char *json_text,
                                                    pj_size_t reserve,
                                                    voip_param_deserializer *doc);

/* A document with no text, no nodes and no pool: fillers run over it to
 * apply their defaults. PJ_EINVAL without doc. */
PJ_DECL(pj_status_t) voip_param_deserializer_init_empty(voip_param_deserializer *doc);

/* Parses the text and builds the nodes. PJ_FALSE without text, and for
 * text that pj_json refuses or that nests deeper than
 * VOIP_PARAM_DOC_MAX_DEPTH: logged at level 1 with the line, column and
 * character where it failed; root stays -1. */
PJ_DECL(pj_bool_t) voip_param_deserializer_parse(voip_param_deserializer *doc);

/* Releases the pool, the text copy and the nodes; doc is left an empty
 * document, so destroying twice is harmless. PJ_EINVAL without doc. */
PJ_DECL(pj_status_t) voip_param_deserializer_destroy(voip_param_deserializer *doc);

/* The first child of the root under key: a section object. */
PJ_DECL(const voip_param_node *)
voip_param_deserializer_section(const voip_param_deserializer *doc, const char *key);
/* The i-th child of the root under key: an element of a top-level array. */
PJ_DECL(const voip_param_node *)
voip_param_deserializer_get(const voip_param_deserializer *doc, const char *key,
                            pj_size_t i);
/* Number of children of the root under key; 0 without a root. */
PJ_DECL(pj_size_t) voip_param_deserializer_count(const voip_param_deserializer *doc,
                                                 const char *key);

/* The same on any node; the empty node has no children. */
PJ_DECL(const voip_param_node *) voip_param_node_child(const voip_param_node *node,
                                                       const char *key);
PJ_DECL(const voip_param_node *) voip_param_node_get(const voip_param_node *node,
                                                     const char *key, pj_size_t i);
PJ_DECL(pj_size_t) voip_param_node_count(const voip_param_node *node, const char *key);
/* True when the node is an object with at least one key. */
PJ_DECL(pj_bool_t) voip_param_node_has_members(const voip_param_node *node);

/* The node at an index; NULL when it is negative or past the last node. */
PJ_DECL(const voip_param_node *)
voip_param_deserializer_node_at(const voip_param_deserializer *doc, pj_int32_t index);

/* The shared empty node (no owner, no children, empty text). */
PJ_DECL(const voip_param_node *) voip_param_empty_node(void);

/* A node's text, zero-terminated; "" for NULL. The text may hold a zero
 * byte of its own (a JSON \u0000), so the length is given too. */
PJ_DECL(const char *) voip_param_node_value(const voip_param_node *node);
PJ_DECL(pj_size_t) voip_param_node_value_len(const voip_param_node *node);

/* Inflates a zlib or gzip blob (the header is detected) into out, which
 * holds out_len bytes: at most out_len - 1 characters of text and the
 * terminating zero. 0 on success; PJ_EINVAL at once, without a message,
 * for a NULL or empty blob or output; PJ_EINVAL with a level-1 line giving
 * zlib's result for a corrupt or truncated stream, one that needs a
 * dictionary, or text that does not fit. */
PJ_DECL(pj_status_t) inflate_voip_params(const void *blob, pj_size_t blob_len,
                                         char *out, pj_size_t out_len);

/* What voip_param_json_check found. */
typedef struct voip_param_json_check_result
{
    unsigned line;                  /* position of a refused nesting level */
    unsigned col;
    int err_char;
    unsigned max_depth;             /* deepest nesting seen */
} voip_param_json_check_result;

/* Walks text (len characters, followed by a zero byte) the way pj_json
 * reads it, without recursion, and measures its nesting. PJ_SUCCESS for
 * text pj_json accepts within max_depth levels; PJ_ETOOBIG, with the
 * position of the opening bracket, for text nesting deeper; PJ_EINVAL for
 * text pj_json would refuse anyway (its own error position is then the
 * one to report). voip_param_deserializer_parse runs it first. */
PJ_DECL(pj_status_t) voip_param_json_check(const char *text, pj_size_t len,
                                           unsigned max_depth,
                                           voip_param_json_check_result *result);

PJ_END_DECL

#endif /* __KO_VOIP_PARAM_DOC_H__ */
