/* The VoIP parameter document: the server's parameter JSON, inflated and
 * read into a compact tree of nodes that the section fillers query by key.
 * The reader accepts and refuses text exactly as pj_json_parse does and
 * builds the tree pj_json's would give, in one pass and without
 * recursion; a document keeps its text and one pool of nodes, keys and
 * texts (about 25 KB for a full 9 KB document).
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

/* Opaque: a node of the tree, and the arrays holding a document's nodes,
 * keys and texts. */
typedef struct voip_param_node voip_param_node;
typedef struct voip_param_node_store voip_param_node_store;

typedef struct voip_param_deserializer
{
    char *text;                     /* private heap copy, or NULL */
    pj_int32_t root;                /* index of the root node; -1 until parsed */
    voip_param_node_store *nodes;   /* in pool; NULL until parsed */
    pj_pool_factory *factory;       /* NULL for an empty document */
    pj_pool_t *pool;                /* "voip_param_deserializer": the nodes */
} voip_param_deserializer;

/* What callers pass as the reserve of a document. Parsing sizes the nodes
 * from the text itself, so the reserve is not used. */
#define VOIP_PARAM_DOC_RESERVE 256

/* Deepest nesting of arrays and objects a document may have; deeper text
 * is refused as malformed, as a recursive parser would need a level of
 * stack for each. */
#define VOIP_PARAM_DOC_MAX_DEPTH 64

/* Output buffer of inflate_voip_params as the registry sizes it: up to
 * 10,239 characters of text and the terminating zero. */
#define VOIP_PARAMS_INFLATE_BUF_SIZE 10240

/* A document over a private copy of json_text (NULL: no text), root -1;
 * parsing takes the pool of its nodes from factory (one pool per parsed
 * document). PJ_EINVAL without factory or doc, PJ_ENOMEM when the copy
 * cannot be made (doc is then an empty document). Undo with
 * voip_param_deserializer_destroy. */
PJ_DECL(pj_status_t) voip_param_deserializer_create(pj_pool_factory *factory,
                                                    const char *json_text,
                                                    pj_size_t reserve,
                                                    voip_param_deserializer *doc);

/* A document with no text, no nodes and no pool: fillers run over it to
 * apply their defaults. PJ_EINVAL without doc. */
PJ_DECL(pj_status_t) voip_param_deserializer_init_empty(voip_param_deserializer *doc);

/* Parses the text and builds the nodes. PJ_FALSE without text, for text
 * that voip_param_json_check refuses (malformed, or nested deeper than
 * VOIP_PARAM_DOC_MAX_DEPTH), logged at level 1 with the line, column and
 * character where it failed, and when memory runs out; root stays -1. */
PJ_DECL(pj_bool_t) voip_param_deserializer_parse(voip_param_deserializer *doc);

/* Releases the text copy and the nodes' pool; doc is left an empty document, so
 * destroying twice is harmless. PJ_EINVAL without doc. */
PJ_DECL(pj_status_t) voip_param_deserializer_destroy(voip_param_deserializer *doc);

/* Bytes the document holds on the heap, its own record included. */
PJ_DECL(pj_size_t) voip_param_deserializer_footprint(const voip_param_deserializer *doc);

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
/* A key measured once, for lookups repeated in a loop: the fillers' rows
 * carry theirs from compile time (voip_param_make_key). */
typedef struct voip_param_key
{
    const char *text;
    pj_uint32_t len;
    pj_uint32_t hash;               /* voip_param_key_hash(text, len) */
} voip_param_key;

/* voip_param_node_child by a measured key. */
PJ_DECL(const voip_param_node *) voip_param_node_child_key(const voip_param_node *node,
                                                           const voip_param_key *key);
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
    unsigned elements;              /* values read: a bound on the nodes */
} voip_param_json_check_result;

/* Walks text (len characters, followed by a zero byte) the way pj_json
 * reads it, without recursion, and measures its nesting. PJ_SUCCESS for
 * text pj_json accepts within max_depth levels; PJ_ETOOBIG, with the
 * position of the opening bracket, for text nesting deeper; PJ_EINVAL for
 * text pj_json refuses, with the position pj_json reports; PJ_ENOMEM when
 * a stack for more than 256 levels cannot be had. It is the reader of
 * voip_param_deserializer_parse without the tree: whatever it refuses,
 * parsing refuses. */
PJ_DECL(pj_status_t) voip_param_json_check(const char *text, pj_size_t len,
                                           unsigned max_depth,
                                           voip_param_json_check_result *result);

PJ_END_DECL

#ifdef __cplusplus
#include <cstring>
#include <type_traits>

/* The last n (1 to 8) bytes of a key of len bytes ending at end, as a
 * little-endian word, read in whole words: a byte-wise copy into a word
 * would stall on every key. */
inline pj_uint64_t voip_param_key_tail(const char *end, pj_uint32_t n, pj_uint32_t len)
{
    if (len >= 8) {
        pj_uint64_t w;
        memcpy(&w, end - 8, 8);
        return n == 8 ? w : w >> (8 * (8 - n));
    }
    const unsigned char *p = (const unsigned char *)end - n;
    if (n >= 4) {
        pj_uint32_t lo, hi;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + n - 4, 4);
        return (pj_uint64_t)lo | (pj_uint64_t)hi << (8 * (n - 4));
    }
    return (pj_uint64_t)p[0] | (pj_uint64_t)p[n / 2] << (8 * (n / 2)) |
           (pj_uint64_t)p[n - 1] << (8 * (n - 1));
}

/* The hash of a key, eight bytes (little-endian) at a time; the same
 * while compiling, where bytes cannot be read as words. */
constexpr pj_uint32_t voip_param_key_hash(const char *key, pj_uint32_t len)
{
    pj_uint64_t h = 0x9E3779B97F4A7C15ull ^ len;
    for (pj_uint32_t at = 0; at < len; at += 8) {
        pj_uint64_t w = 0;
        pj_uint32_t n = len - at < 8 ? len - at : 8;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (!std::is_constant_evaluated())
            w = voip_param_key_tail(key + at + n, n, at + n);
        else
#endif
            for (pj_uint32_t i = 0; i < n; ++i)
                w |= (pj_uint64_t)(unsigned char)key[at + i] << (8 * i);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    return (pj_uint32_t)h;
}

constexpr voip_param_key voip_param_make_key(const char *text)
{
    pj_uint32_t len = 0;
    while (text[len])
        ++len;
    return voip_param_key{text, len, voip_param_key_hash(text, len)};
}
#endif

#endif /* __KO_VOIP_PARAM_DOC_H__ */
