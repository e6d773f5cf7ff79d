/* The stanza element tree: every call-signaling stanza that crosses the
 * boundary with the application is held as a small tree of elements, each
 * with a tag, attributes in insertion order and either child elements or an
 * opaque run of bytes. There is no text content, no namespace, no escaping
 * and no serialisation here.
 *
 * Everything (elements, attributes, tags, names, text values) lives in the
 * pool given to the creating call and goes with that pool. Byte content set
 * with xmpp_element_set_data() and JIDs of JID attributes are referenced,
 * not copied: they must outlive the tree.
 *
 * Trees are built from untrusted input (the application converts the nodes
 * it received), so every limit below is checked by the tree itself:
 * texts are measured with their bound, and the counts and depth that the
 * application side accepts are also the most a tree can hold. A child that
 * already belongs to a tree, or would close a loop, is refused. */
#ifndef __KO_CALL_XML_UTILS_H__
#define __KO_CALL_XML_UTILS_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/signaling/ko_call_jid.h>

PJ_BEGIN_DECL

/* Longest tag, attribute name and attribute text, in characters before the
 * terminating zero; most bytes of content. Each limit itself is accepted. */
#define XMPP_ELEMENT_MAX_TAG_LEN    32
#define XMPP_ATTR_MAX_NAME_LEN      32
#define XMPP_ATTR_MAX_VALUE_LEN     128
#define XMPP_ELEMENT_MAX_DATA_LEN   16000

/* Most attributes and children of one element, and most levels of a tree
 * (a lone element is one level): the same bounds as the application-side
 * conversion, so a tree built here always converts back. */
#define XMPP_ELEMENT_MAX_ATTRS      128
#define XMPP_ELEMENT_MAX_CHILDREN   128
#define XMPP_ELEMENT_MAX_DEPTH      8

typedef struct xmpp_element xmpp_element;
typedef struct xmpp_attr xmpp_attr;

/* The value part of an attribute, as handed out by xmpp_element_get_attr():
 * a text, or a JID whose text is read through ko_call_jid_get_str(). */
typedef struct xmpp_attr_value xmpp_attr_value;

/* Walk callbacks: return 0 to stop the walk (the walk then gives
 * PJ_ECANCELLED), anything else to go on. */
typedef int (*xmpp_attr_walk_cb)(const char *name, const xmpp_attr_value *value,
                                 void *user);
typedef int (*xmpp_child_walk_cb)(pj_size_t index, xmpp_element *child, void *user);

/* --- building ----------------------------------------------------------- */

/* A new element with a pool copy of tag, no attributes, children or content.
 * PJ_EINVAL for a NULL argument or a tag over XMPP_ELEMENT_MAX_TAG_LEN;
 * PJ_ENOMEM when the pool is exhausted (*out untouched). */
PJ_DECL(pj_status_t) xmpp_element_create(pj_pool_t *pool, xmpp_element **out,
                                         const char *tag);

/* Appends child to parent's children. PJ_EINVAL for a NULL argument, a
 * child that already has a parent or is parent or one of its ancestors, a
 * parent that is full, or a tree that would grow past XMPP_ELEMENT_MAX_DEPTH
 * levels. The tree is unchanged on failure. */
PJ_DECL(pj_status_t) xmpp_element_add_child(xmpp_element *parent, xmpp_element *child);

/* Appends a text attribute (pool copies of name and value). PJ_EINVAL for a
 * NULL argument, a name over XMPP_ATTR_MAX_NAME_LEN, a value over
 * XMPP_ATTR_MAX_VALUE_LEN or an element that is full; PJ_ENOMEM when the
 * pool is exhausted. The element is unchanged on failure. */
PJ_DECL(pj_status_t) xmpp_element_add_attr(pj_pool_t *pool, xmpp_element *element,
                                           const char *name, const char *value);

/* Appends a JID attribute: a pool copy of name and the JID pointer itself. */
PJ_DECL(pj_status_t) xmpp_element_add_jid_attr(pj_pool_t *pool, xmpp_element *element,
                                               const char *name, const ko_call_jid *jid);

/* Stores the pointer and length of the byte content (not a copy).
 * PJ_EINVAL for a NULL element or pointer (even with length 0) or a length
 * over XMPP_ELEMENT_MAX_DATA_LEN. */
PJ_DECL(pj_status_t) xmpp_element_set_data(xmpp_element *element, const pj_uint8_t *data,
                                           pj_size_t len);

/* --- reading ------------------------------------------------------------ */

/* The value part of the first attribute named exactly name; NULL when none
 * or for a NULL argument. Duplicates are kept; the first one added wins. */
PJ_DECL(const xmpp_attr_value *) xmpp_element_get_attr(const xmpp_element *element,
                                                       const char *name);

/* The value's text: the JID's text for a JID attribute, else the stored
 * text (a counted string; NULL for NULL). */
PJ_DECL(const pj_str_t *) xmpp_attr_get_value(const xmpp_attr_value *value);

/* The JID of a JID attribute; NULL for a text attribute or NULL. */
PJ_DECL(const ko_call_jid *) xmpp_attr_value_jid(const xmpp_attr_value *value);

/* The first child tagged exactly tag; NULL when none or for NULL. */
PJ_DECL(xmpp_element *) xmpp_element_find_child(const xmpp_element *element,
                                                const char *tag);

/* Accessors; NULL or 0 for a NULL element. */
PJ_DECL(const pj_str_t *) xmpp_element_tag(const xmpp_element *element);
PJ_DECL(const pj_uint8_t *) xmpp_element_data(const xmpp_element *element);
PJ_DECL(pj_size_t) xmpp_element_data_len(const xmpp_element *element);
PJ_DECL(pj_size_t) xmpp_element_attr_count(const xmpp_element *element);
PJ_DECL(pj_size_t) xmpp_element_child_count(const xmpp_element *element);

/* Walks in insertion order. The attribute walk hands each name as a
 * zero-terminated copy. PJ_EINVAL for a NULL element, tag or callback;
 * PJ_ECANCELLED when the callback stopped the walk; else 0. */
PJ_DECL(pj_status_t) xmpp_element_for_each_attr(const xmpp_element *element,
                                                xmpp_attr_walk_cb cb, void *user);
PJ_DECL(pj_status_t) xmpp_element_for_each_child(const xmpp_element *element,
                                                 xmpp_child_walk_cb cb, void *user);
/* Only the children tagged tag; the index counts only those. */
PJ_DECL(pj_status_t) xmpp_element_for_each_child_with_tag(const xmpp_element *element,
                                                          const char *tag,
                                                          xmpp_child_walk_cb cb,
                                                          void *user);

/* --- fixed text fields -------------------------------------------------- */

/* Copies text into a zero-filled buffer of dst_size bytes. PJ_TRUE only when
 * the text and its terminating zero fit; a longer text is cut (and logged)
 * and gives PJ_FALSE, as does a NULL argument (dst is still zeroed when
 * given). */
PJ_DECL(pj_bool_t) xmpp_copy_text(char *dst, pj_size_t dst_size, const pj_str_t *text);

PJ_END_DECL

#ifdef __cplusplus

/* The fixed text fields of the message records come in these sizes. */
template <pj_size_t N> inline pj_bool_t xmpp_copy_text(char (&dst)[N], const pj_str_t *text)
{
    static_assert(N == 11 || N == 20 || N == 64 || N == 80 || N == 128,
                  "not a text field size of the message records");
    return xmpp_copy_text(dst, N, text);
}

/* Writes one element of a stanza. A writer whose element could not be
 * created (bad tag, failed parent) refuses every call with PJ_EINVAL, so a
 * builder can chain writes and check the statuses it cares about. A write
 * that fails for want of pool memory is also remembered by the tree, so
 * status() of any writer on it tells a builder that ignored the write. */
class xmpp_node_writer
{
public:
    xmpp_node_writer(pj_pool_t *pool, const char *tag);
    /* A writer on an element that already exists. */
    xmpp_node_writer(pj_pool_t *pool, xmpp_element *element)
        : pool_(pool), element_(pool ? element : nullptr), status_(PJ_SUCCESS)
    {}

    xmpp_element *element() const { return element_; }
    pj_pool_t *pool() const { return pool_; }
    bool valid() const { return element_ != nullptr; }
    /* PJ_ENOMEM when a write anywhere in this writer's tree ran out of
     * pool memory (or this element could not be made for that reason),
     * PJ_EINVAL for a writer on no element, else 0. */
    pj_status_t status() const;

    /* A writer on a new child tagged tag, appended to this element; on NULL
     * when either fails. */
    xmpp_node_writer add_child(const char *tag) const;

    pj_status_t add_attr(const char *name, const char *text) const;
    pj_status_t add_jid_attr(const char *name, const ko_call_jid *jid) const;
    /* Copies the bytes into the pool, then stores the copy. */
    pj_status_t set_data_copy(const void *bytes, pj_size_t len) const;

    /* Decimal texts, no leading zeros, '-' for negative values. */
    pj_status_t add_int_attr(const char *name, pj_int32_t value) const;
    pj_status_t add_uint_attr(const char *name, pj_uint32_t value) const;
    pj_status_t add_int64_attr(const char *name, pj_int64_t value) const;
    pj_status_t add_u8_attr(const char *name, pj_uint8_t value) const;
    /* Written only when the condition holds; 0 (nothing to do) otherwise. */
    pj_status_t add_int_attr_if_nonzero(const char *name, pj_int32_t value) const;
    pj_status_t add_int_attr_if_positive(const char *name, pj_int32_t value) const;
    pj_status_t add_str_attr_if_nonempty(const char *name, const char *text) const;

private:
    pj_status_t note(pj_status_t s) const;

    pj_pool_t *pool_;
    xmpp_element *element_;
    pj_status_t status_;        /* why element_ is NULL */
};

/* Byte content as pointer and length. */
struct xmpp_node_data
{
    const pj_uint8_t *ptr;
    pj_size_t len;
};

class xmpp_node_reader;

/* The children of one tag, at most as many as an element can hold: read
 * without allocating. */
struct xmpp_node_list;

/* Reads one element of a stanza; a reader may stand on NULL (a missing
 * element), in which case every read gives its default or failure. */
class xmpp_node_reader
{
public:
    explicit xmpp_node_reader(const xmpp_element *element = nullptr) : element_(element) {}

    const xmpp_element *element() const { return element_; }
    bool valid() const { return element_ != nullptr; }

    xmpp_node_reader child(const char *tag) const;
    /* The children tagged tag, in order; none on NULL. */
    xmpp_node_list children(const char *tag) const;
    xmpp_node_data data() const;
    const xmpp_attr_value *attr(const char *name) const;

    /* PJ_EBUG on NULL, PJ_ENOTFOUND when missing (*out untouched), else 0
     * with the text (the JID's text for a JID attribute), which stays the
     * tree's. */
    pj_status_t get_attr_string(const char *name, pj_str_t *out) const;
    /* The text, or def (NULL reads as "") when there is none. */
    pj_str_t get_attr_string_or(const char *name, const char *def) const;

    /* Numbers by the parameter text-to-number rule (decimal, 0x hex,
     * leading-zero octal, trailing b/B binary), cut to the width; the
     * default when on NULL, missing or not a number. */
    pj_int16_t get_int16_attr_or(const char *name, pj_int16_t def) const;
    pj_int32_t get_int32_attr_or(const char *name, pj_int32_t def) const;
    pj_uint32_t get_uint32_attr_or(const char *name, pj_uint32_t def) const;
    /* PJ_EBUG on NULL, PJ_ENOTFOUND when missing, PJ_EINVAL when not a
     * number, else 0 with *out set. */
    pj_status_t get_int32_attr(const char *name, pj_int32_t *out) const;

    /* An attribute's text into a fixed text field; PJ_FALSE when missing or
     * cut (the field is zeroed either way). */
    template <pj_size_t N> pj_bool_t copy_attr_text(const char *name, char (&dst)[N]) const
    {
        const xmpp_attr_value *v = attr(name);
        if (!v) {
            xmpp_copy_text(dst, N, nullptr);
            return PJ_FALSE;
        }
        return xmpp_copy_text(dst, xmpp_attr_get_value(v));
    }

private:
    const xmpp_element *element_;
};

struct xmpp_node_list
{
    xmpp_node_reader items[XMPP_ELEMENT_MAX_CHILDREN];
    pj_size_t count = 0;

    pj_size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const xmpp_node_reader &operator[](pj_size_t i) const { return items[i]; }
    const xmpp_node_reader *begin() const { return items; }
    const xmpp_node_reader *end() const { return items + count; }
};

/* A counted text as a 32-bit number by the same rule; false when it does
 * not parse (out unchanged). */
bool parse_int32(const pj_str_t *text, pj_int32_t *out);
bool parse_int32(const char *text, pj_int32_t *out);

#endif /* __cplusplus */

#endif /* __KO_CALL_XML_UTILS_H__ */
