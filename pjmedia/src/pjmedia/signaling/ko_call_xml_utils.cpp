/* The stanza element tree, its writer and reader, and typed attributes. */
#include <pjmedia/signaling/ko_call_xml_utils.h>

#include <pjmedia/ko_voip_param_utils.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Builds and reads a tree of tagged elements that carry attributes, children and raw content, with
// all memory taken from a pool and nothing freed singly. The plain functions check the limits and
// change the tree; the writer wraps one element and notes lack of memory on the root, and the
// reader wraps one element and turns absent attributes into statuses or defaults. An entry is
// linked only after it is complete, so a refused or failed call leaves the lists intact. JIDs and
// content given to the plain functions are referenced, not copied, and must outlive the use of the
// tree.
const char *const kSender = "ko_call_xml_utils";

/* Circular doubly linked list links; the element's own lists have a head
 * link of their own, so members and heads are told apart by address. */
struct xmpp_link
{
    xmpp_link *prev;
    xmpp_link *next;
};

// An empty list is a head that points at itself, so a walk that stops at the head ends at once and
// link_append needs no special case.
void link_init(xmpp_link *head)
{
    head->prev = head;
    head->next = head;
}

void link_append(xmpp_link *head, xmpp_link *node)
{
    // The old tail is read from head->prev before that is overwritten. Appending B after A sets
    // B.prev to A, B.next to the head, A.next to B and head.prev to B. In an empty list the old
    // tail is the head itself, so its next becomes the node.
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

/* Length of a zero-terminated text when it has at most max characters,
 * measured without reading past max + 1 bytes; -1 for NULL or longer. */
pj_ssize_t bounded_len(const char *text, pj_size_t max)
{
    if (!text)
        return -1;
    // Searching max + 1 bytes lets a text of exactly max characters pass, as its zero is the last
    // byte looked at. With max 4, "abcd" gives 4 and "abcde" gives -1.
    const void *end = std::memchr(text, 0, max + 1);
    return end ? (pj_ssize_t)((const char *)end - text) : -1;
}

bool str_equals(const pj_str_t *s, const char *text, pj_size_t len)
{
    // Comparing lengths first keeps a prefix from matching, and the zero test keeps memcmp away
    // from the null pointer of an empty text.
    return (pj_size_t)s->slen == len && (len == 0 || std::memcmp(s->ptr, text, len) == 0);
}

/* A terminated pool copy; PJ_ENOMEM (out untouched) when the pool is out. */
pj_status_t pool_copy(pj_pool_t *pool, const char *text, pj_size_t len, pj_str_t *out)
{
    // The extra byte holds the terminator, so an empty text also gets a pointer of its own.
    char *p = (char *)pj_pool_alloc(pool, len + 1);
    if (!p) {
        PJ_LOG(4, (kSender, "no pool memory for a text of %zu bytes", (size_t)len));
        return PJ_ENOMEM;
    }
    if (len)
        std::memcpy(p, text, len);
    p[len] = '\0';
    out->ptr = p;
    out->slen = (pj_ssize_t)len;
    return PJ_SUCCESS;
}

} // namespace

// The jid field decides the kind: when it is set, readers take the text from the JID and pass over
// the text field.
struct xmpp_attr_value
{
    pj_str_t text;              /* empty for a JID attribute */
    const ko_call_jid *jid;     /* referenced, NULL for a text attribute */
};

struct xmpp_attr
{
    xmpp_link link;             /* first: a link is the attribute */
    pj_str_t name;
    xmpp_attr_value value;
};

struct xmpp_element
{
    xmpp_link link;             /* first: member of the parent's children */
    pj_str_t tag;
    xmpp_link attrs;
    xmpp_link children;
    // Counted by data_len and not terminated. The element keeps only this pointer, so the bytes
    // have to stay in place while the tree is used.
    const pj_uint8_t *data;
    pj_size_t data_len;
    /* Bookkeeping for the limits: counts, the parent and the number of
     * levels of the subtree rooted here (1 for a leaf). */
    pj_size_t attr_count;
    pj_size_t child_count;
    // NULL marks a root or an element not yet added. Nothing here unlinks a child, so once set it
    // stays set.
    xmpp_element *parent;
    unsigned height;
    /* Kept on the root: PJ_ENOMEM once a writer's write failed for want
     * of memory, so a builder that ignored it still learns of it. */
    pj_status_t tree_status;
};

namespace {

// This cast and the next hold only while link is the first member of its struct. They must not be
// applied to a list head, which belongs to no entry.
xmpp_attr *attr_of(xmpp_link *l) { return reinterpret_cast<xmpp_attr *>(l); }
xmpp_element *element_of(xmpp_link *l) { return reinterpret_cast<xmpp_element *>(l); }

xmpp_element *element_alloc(pj_pool_t *pool)
{
    // The zeroed memory already gives a null parent, zero counts and a PJ_SUCCESS tree status. The
    // list heads and the height need real values, set below.
    xmpp_element *e = PJ_POOL_ZALLOC_T(pool, xmpp_element);
    if (!e)
        return nullptr;
    link_init(&e->attrs);
    link_init(&e->children);
    e->height = 1;
    return e;
}

xmpp_attr *attr_find(const xmpp_element *e, const char *name, pj_size_t len)
{
    xmpp_link *head = const_cast<xmpp_link *>(&e->attrs);
    // The first match wins. Adding does not refuse a repeated name, so after id=1 and id=2 a
    // lookup of id gives 1 while a walk shows both.
    for (xmpp_link *l = head->next; l != head; l = l->next)
        if (str_equals(&attr_of(l)->name, name, len))
            return attr_of(l);
    return nullptr;
}

xmpp_element *child_find_from(const xmpp_element *parent, xmpp_link *from, const char *tag,
                              pj_size_t len)
{
    const xmpp_link *head = &parent->children;
    // The search includes from itself, and from may be the head, which gives nullptr. To go on
    // after a match, callers pass that child's next link.
    for (xmpp_link *l = from; l != head; l = l->next)
        if (str_equals(&element_of(l)->tag, tag, len))
            return element_of(l);
    return nullptr;
}

/* Checks shared by both kinds of attribute: element, name and room. */
pj_status_t attr_check(pj_pool_t *pool, const xmpp_element *e, const char *name,
                       pj_ssize_t *name_len)
{
    // On this return name_len is not written, so callers must test the status before they use it.
    if (!pool || !e || !name)
        return PJ_EINVAL;
    *name_len = bounded_len(name, XMPP_ATTR_MAX_NAME_LEN);
    if (*name_len < 0) {
        PJ_LOG(4, (kSender, "attribute name longer than %d refused", XMPP_ATTR_MAX_NAME_LEN));
        return PJ_EINVAL;
    }
    if (e->attr_count >= XMPP_ELEMENT_MAX_ATTRS) {
        PJ_LOG(4, (kSender, "element %.*s already has %d attributes", (int)e->tag.slen,
                   e->tag.ptr, XMPP_ELEMENT_MAX_ATTRS));
        return PJ_EINVAL;
    }
    return PJ_SUCCESS;
}

pj_status_t attr_append(pj_pool_t *pool, xmpp_element *e, const char *name, pj_size_t name_len,
                        const char *text, pj_size_t text_len, const ko_call_jid *jid)
{
    /* Everything is allocated before the attribute is linked, so a failure
     * leaves the element as it was (the pool keeps what was taken). */
    xmpp_attr *a = PJ_POOL_ZALLOC_T(pool, xmpp_attr);
    if (!a) {
        PJ_LOG(4, (kSender, "no pool memory for attribute %.*s", (int)name_len, name));
        return PJ_ENOMEM;
    }
    pj_status_t s = pool_copy(pool, name, name_len, &a->name);
    // A JID attribute comes with a null text, and its text field then stays zeroed.
    if (s == PJ_SUCCESS && text)
        s = pool_copy(pool, text, text_len, &a->value.text);
    if (s != PJ_SUCCESS)
        return s;
    a->value.jid = jid;
    link_append(&e->attrs, &a->link);
    ++e->attr_count;
    return PJ_SUCCESS;
}

} // namespace

/* --- building ----------------------------------------------------------- */

PJ_DEF(pj_status_t) xmpp_element_create(pj_pool_t *pool, xmpp_element **out, const char *tag)
{
    // The out pointer is written only on success, so a caller that ignores the status must set it
    // beforehand.
    if (!pool || !out || !tag)
        return PJ_EINVAL;
    pj_ssize_t len = bounded_len(tag, XMPP_ELEMENT_MAX_TAG_LEN);
    if (len < 0) {
        PJ_LOG(4, (kSender, "tag longer than %d refused", XMPP_ELEMENT_MAX_TAG_LEN));
        return PJ_EINVAL;
    }
    xmpp_element *e = element_alloc(pool);
    if (!e) {
        PJ_LOG(4, (kSender, "no pool memory for element %s", tag));
        return PJ_ENOMEM;
    }
    pj_status_t s = pool_copy(pool, tag, (pj_size_t)len, &e->tag);
    if (s != PJ_SUCCESS)
        return s;
    *out = e;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) xmpp_element_add_child(xmpp_element *parent, xmpp_element *child)
{
    if (!parent || !child)
        return PJ_EINVAL;
    /* A child in two lists would corrupt both; a child among its own
     * ancestors would make every walk endless. */
    if (child->parent) {
        PJ_LOG(4, (kSender, "element %.*s already has a parent", (int)child->tag.slen,
                   child->tag.ptr));
        return PJ_EINVAL;
    }
    unsigned depth = 1;     /* levels from the root down to parent */
    // The walk starts at parent itself, so adding an element to itself is refused as well. It ends
    // because earlier calls kept the tree free of loops.
    for (const xmpp_element *p = parent; p; p = p->parent, ++depth) {
        if (p == child) {
            PJ_LOG(4, (kSender, "element %.*s cannot be its own descendant",
                       (int)child->tag.slen, child->tag.ptr));
            return PJ_EINVAL;
        }
    }
    // The loop leaves depth one too high. For a root parent it ends at 2 and becomes 1 here; for a
    // parent two levels below the root it ends at 4 and becomes 3.
    --depth;
    // The child's whole subtree counts, not just the child. A parent at level 3 and a child of
    // height 2 make 5 levels.
    if (depth + child->height > XMPP_ELEMENT_MAX_DEPTH) {
        PJ_LOG(4, (kSender, "element %.*s would nest deeper than %d levels",
                   (int)child->tag.slen, child->tag.ptr, XMPP_ELEMENT_MAX_DEPTH));
        return PJ_EINVAL;
    }
    if (parent->child_count >= XMPP_ELEMENT_MAX_CHILDREN) {
        PJ_LOG(4, (kSender, "element %.*s already has %d children", (int)parent->tag.slen,
                   parent->tag.ptr, XMPP_ELEMENT_MAX_CHILDREN));
        return PJ_EINVAL;
    }
    // Nothing is changed before this point, so a refusal leaves both elements as they were.
    link_append(&parent->children, &child->link);
    ++parent->child_count;
    child->parent = parent;
    unsigned h = child->height;
    // Raises the heights on the way up and stops at the first ancestor that is tall enough, since
    // those above it are then too. With a root of height 2 over a leaf parent, adding a leaf makes
    // the parent 2 and the root 3.
    for (xmpp_element *p = parent; p && p->height < h + 1; p = p->parent, ++h)
        p->height = h + 1;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) xmpp_element_add_attr(pj_pool_t *pool, xmpp_element *element,
                                          const char *name, const char *value)
{
    pj_ssize_t name_len;
    pj_status_t s = attr_check(pool, element, name, &name_len);
    if (s != PJ_SUCCESS)
        return s;
    // NULL is refused, but an empty value is accepted and stored as an empty text.
    if (!value)
        return PJ_EINVAL;
    pj_ssize_t value_len = bounded_len(value, XMPP_ATTR_MAX_VALUE_LEN);
    if (value_len < 0) {
        PJ_LOG(4, (kSender, "value of attribute %s longer than %d refused", name,
                   XMPP_ATTR_MAX_VALUE_LEN));
        return PJ_EINVAL;
    }
    return attr_append(pool, element, name, (pj_size_t)name_len, value, (pj_size_t)value_len,
                       nullptr);
}

PJ_DEF(pj_status_t) xmpp_element_add_jid_attr(pj_pool_t *pool, xmpp_element *element,
                                              const char *name, const ko_call_jid *jid)
{
    pj_ssize_t name_len;
    pj_status_t s = attr_check(pool, element, name, &name_len);
    if (s != PJ_SUCCESS)
        return s;
    if (!jid)
        return PJ_EINVAL;
    // Only the pointer is stored. Its text is asked for when the attribute is read, so the JID has
    // to live that long.
    return attr_append(pool, element, name, (pj_size_t)name_len, nullptr, 0, jid);
}

PJ_DEF(pj_status_t) xmpp_element_set_data(xmpp_element *element, const pj_uint8_t *data,
                                          pj_size_t len)
{
    // The pointer is required even for a length of 0; set_data_copy allocates one byte to satisfy
    // this.
    if (!element || !data)
        return PJ_EINVAL;
    if (len > XMPP_ELEMENT_MAX_DATA_LEN) {
        PJ_LOG(4, (kSender, "content of %zu bytes for %.*s refused", (size_t)len,
                   (int)element->tag.slen, element->tag.ptr));
        return PJ_EINVAL;
    }
    // A second call replaces the earlier content.
    element->data = data;
    element->data_len = len;
    return PJ_SUCCESS;
}

/* --- reading ------------------------------------------------------------ */

PJ_DEF(const xmpp_attr_value *) xmpp_element_get_attr(const xmpp_element *element,
                                                      const char *name)
{
    if (!element || !name)
        return nullptr;
    /* A name longer than any stored one matches nothing. */
    pj_ssize_t len = bounded_len(name, XMPP_ATTR_MAX_NAME_LEN);
    if (len < 0)
        return nullptr;
    xmpp_attr *a = attr_find(element, name, (pj_size_t)len);
    // The result points into the attribute's own pool memory, so adding more attributes does not
    // move it.
    return a ? &a->value : nullptr;
}

PJ_DEF(const pj_str_t *) xmpp_attr_get_value(const xmpp_attr_value *value)
{
    // A null value passes through as null, so the result of a failed lookup can be handed in
    // directly.
    if (!value)
        return nullptr;
    if (value->jid)
        return ko_call_jid_get_str(value->jid);
    return &value->text;
}

PJ_DEF(const ko_call_jid *) xmpp_attr_value_jid(const xmpp_attr_value *value)
{
    // Null stands both for no value and for an attribute that holds plain text.
    return value ? value->jid : nullptr;
}

PJ_DEF(xmpp_element *) xmpp_element_find_child(const xmpp_element *element, const char *tag)
{
    if (!element || !tag)
        return nullptr;
    pj_ssize_t len = bounded_len(tag, XMPP_ELEMENT_MAX_TAG_LEN);
    if (len < 0)
        return nullptr;
    return child_find_from(element, element->children.next, tag, (pj_size_t)len);
}

PJ_DEF(const pj_str_t *) xmpp_element_tag(const xmpp_element *element)
{
    // This and the accessors after it accept a null element and give null or 0, so a reader of an
    // absent child can be asked without a test.
    return element ? &element->tag : nullptr;
}

PJ_DEF(const pj_uint8_t *) xmpp_element_data(const xmpp_element *element)
{
    return element ? element->data : nullptr;
}

PJ_DEF(pj_size_t) xmpp_element_data_len(const xmpp_element *element)
{
    return element ? element->data_len : 0;
}

PJ_DEF(pj_size_t) xmpp_element_attr_count(const xmpp_element *element)
{
    return element ? element->attr_count : 0;
}

PJ_DEF(pj_size_t) xmpp_element_child_count(const xmpp_element *element)
{
    return element ? element->child_count : 0;
}

PJ_DEF(pj_status_t) xmpp_element_for_each_attr(const xmpp_element *element,
                                               xmpp_attr_walk_cb cb, void *user)
{
    if (!element || !cb)
        return PJ_EINVAL;
    const xmpp_link *head = &element->attrs;
    for (xmpp_link *l = head->next; l != head; l = l->next) {
        const xmpp_attr *a = attr_of(l);
        /* Stored names are counted; the callback gets a terminated copy. */
        char name[XMPP_ATTR_MAX_NAME_LEN + 1];
        // The name fits because attr_check refused longer ones when it was added. The buffer is
        // reused in each round, so a callback that keeps the name must copy it.
        std::memcpy(name, a->name.ptr, (size_t)a->name.slen);
        name[a->name.slen] = '\0';
        // A callback that returns 0 ends the walk, and the caller sees PJ_ECANCELLED even if that
        // was the last attribute.
        if (cb(name, &a->value, user) == 0)
            return PJ_ECANCELLED;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) xmpp_element_for_each_child(const xmpp_element *element,
                                                xmpp_child_walk_cb cb, void *user)
{
    if (!element || !cb)
        return PJ_EINVAL;
    const xmpp_link *head = &element->children;
    pj_size_t index = 0;
    // The next link is read after the callback returns, so a child appended by the callback is
    // visited too.
    for (xmpp_link *l = head->next; l != head; l = l->next, ++index)
        if (cb(index, element_of(l), user) == 0)
            return PJ_ECANCELLED;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) xmpp_element_for_each_child_with_tag(const xmpp_element *element,
                                                         const char *tag,
                                                         xmpp_child_walk_cb cb, void *user)
{
    if (!element || !tag || !cb)
        return PJ_EINVAL;
    pj_ssize_t len = bounded_len(tag, XMPP_ELEMENT_MAX_TAG_LEN);
    if (len < 0)
        return PJ_SUCCESS;      /* no stored tag is that long */
    // Counts matches, not positions: among children a, b, a a walk for a passes 0 and 1.
    pj_size_t index = 0;
    for (xmpp_element *c = child_find_from(element, element->children.next, tag, (pj_size_t)len);
         c; c = child_find_from(element, c->link.next, tag, (pj_size_t)len), ++index)
        if (cb(index, c, user) == 0)
            return PJ_ECANCELLED;
    return PJ_SUCCESS;
}

/* --- fixed text fields -------------------------------------------------- */

PJ_DEF(pj_bool_t) xmpp_copy_text(char *dst, pj_size_t dst_size, const pj_str_t *text)
{
    if (!dst || dst_size == 0)
        return PJ_FALSE;
    // The whole field is cleared first, so the returns below leave a terminated text with no
    // remains of an older value.
    std::memset(dst, 0, dst_size);
    if (!text || text->slen < 0 || (text->slen > 0 && !text->ptr))
        return PJ_FALSE;
    pj_size_t len = (pj_size_t)text->slen;
    // One byte is kept for the terminator. A field of 8 takes 7 characters; a text of 8 is cut to
    // 7 and the result is PJ_FALSE.
    if (len + 1 > dst_size) {
        /* Cut to what fits, and say so like every bounded copy does. */
        std::memcpy(dst, text->ptr, dst_size - 1);
        pj_str_util_report("pj_strcpy_s", PJ_ETOOSMALL, __FILE__, __LINE__);
        return PJ_FALSE;
    }
    if (len)
        std::memcpy(dst, text->ptr, len);
    return PJ_TRUE;
}

/* --- writer ------------------------------------------------------------- */

namespace {

xmpp_element *root_of(xmpp_element *e)
{
    // Ends at the element without a parent; xmpp_element_add_child keeps loops out, so there is
    // one.
    while (e->parent)
        e = e->parent;
    return e;
}

} // namespace

xmpp_node_writer::xmpp_node_writer(pj_pool_t *pool, const char *tag)
    : pool_(pool), element_(nullptr), status_(PJ_SUCCESS)
{
    status_ = xmpp_element_create(pool, &element_, tag);
    if (status_ != PJ_SUCCESS)
        element_ = nullptr;
}

pj_status_t xmpp_node_writer::status() const
{
    // Without an element the writer reports its own failure, or PJ_EINVAL if none was recorded.
    // With one, the root's status answers, so every writer in the tree sees a memory failure noted
    // by another.
    if (!element_)
        return status_ != PJ_SUCCESS ? status_ : PJ_EINVAL;
    return root_of(element_)->tree_status;
}

pj_status_t xmpp_node_writer::note(pj_status_t s) const
{
    // Only lack of memory is kept. Refused names, values or limits are returned to the caller but
    // do not show in status().
    if (s == PJ_ENOMEM && element_)
        root_of(element_)->tree_status = PJ_ENOMEM;
    return s;
}

xmpp_node_writer xmpp_node_writer::add_child(const char *tag) const
{
    // A writer without an element hands out another of the same kind, so a chain of calls can run
    // on and fail quietly.
    if (!element_)
        return xmpp_node_writer(pool_, static_cast<xmpp_element *>(nullptr));
    xmpp_node_writer child(pool_, tag);
    // Noted through this writer, because a child that could not be created has no element and so
    // no path to the root.
    note(child.status_);
    if (child.element_) {
        pj_status_t s = xmpp_element_add_child(element_, child.element_);
        if (s != PJ_SUCCESS) {
            // The refused element is not part of the tree. Dropping it makes later writes through
            // this child return PJ_EINVAL instead of filling something that is not sent.
            child.element_ = nullptr;
            child.status_ = s;
        }
    }
    return child;
}

pj_status_t xmpp_node_writer::add_attr(const char *name, const char *text) const
{
    if (!element_)
        return PJ_EINVAL;
    return note(xmpp_element_add_attr(pool_, element_, name, text));
}

pj_status_t xmpp_node_writer::add_jid_attr(const char *name, const ko_call_jid *jid) const
{
    if (!element_)
        return PJ_EINVAL;
    return note(xmpp_element_add_jid_attr(pool_, element_, name, jid));
}

pj_status_t xmpp_node_writer::set_data_copy(const void *bytes, pj_size_t len) const
{
    if (!element_ || !bytes)
        return PJ_EINVAL;
    /* One byte at least, so an empty content still has a pointer. */
    pj_uint8_t *copy = (pj_uint8_t *)pj_pool_alloc(pool_, len ? len : 1);
    if (!copy) {
        PJ_LOG(4, (kSender, "no pool memory for %zu bytes of content", (size_t)len));
        return note(PJ_ENOMEM);
    }
    if (len && PJ_MEMCPY_S(copy, len, bytes, len) != PJ_SUCCESS)
        return PJ_EINVAL;
    // The length limit is tested in this call; if it refuses, the element keeps its earlier
    // content and the pool keeps the copy.
    return xmpp_element_set_data(element_, copy, len);
}

pj_status_t xmpp_node_writer::add_int_attr(const char *name, pj_int32_t value) const
{
    return add_int64_attr(name, value);
}

pj_status_t xmpp_node_writer::add_uint_attr(const char *name, pj_uint32_t value) const
{
    // Widening to 64 bits keeps large values positive: 4294967295 is written as such and not as
    // -1.
    return add_int64_attr(name, value);
}

pj_status_t xmpp_node_writer::add_int64_attr(const char *name, pj_int64_t value) const
{
    // The longest value, -9223372036854775808, takes 20 characters and a terminator, so 24 bytes
    // are enough.
    char text[24];
    std::snprintf(text, sizeof(text), "%" PRId64, (int64_t)value);
    return add_attr(name, text);
}

pj_status_t xmpp_node_writer::add_u8_attr(const char *name, pj_uint8_t value) const
{
    return add_int64_attr(name, value);
}

pj_status_t xmpp_node_writer::add_int_attr_if_nonzero(const char *name, pj_int32_t value) const
{
    // Tested before the value, so a missing element is reported even when there would be nothing
    // to write.
    if (!element_)
        return PJ_EINVAL;
    return value != 0 ? add_int_attr(name, value) : PJ_SUCCESS;
}

pj_status_t xmpp_node_writer::add_int_attr_if_positive(const char *name, pj_int32_t value) const
{
    if (!element_)
        return PJ_EINVAL;
    // Negative values are left out as well: both 0 and -5 give PJ_SUCCESS and no attribute.
    return value > 0 ? add_int_attr(name, value) : PJ_SUCCESS;
}

pj_status_t xmpp_node_writer::add_str_attr_if_nonempty(const char *name, const char *text) const
{
    if (!element_)
        return PJ_EINVAL;
    // NULL and an empty text both mean no attribute here, whereas add_attr refuses the first and
    // stores the second.
    return (text && text[0]) ? add_attr(name, text) : PJ_SUCCESS;
}

/* --- reader ------------------------------------------------------------- */

namespace {

/* A counted text as a terminated one for the number parsers, read with its
 * length (a stored text can hold a zero byte, or none at its end). Stored
 * texts are bounded, so the copy fits the stack; a longer text (from
 * elsewhere) is no number of ours. */
template <typename T> bool parse_number(const pj_str_t *text, T *out,
                                        pj_bool_t (*conv)(T *, const char *))
{
    // An empty text is not a number, so get_int32_attr answers PJ_EINVAL for an attribute that is
    // present but empty.
    if (!text || text->slen <= 0 || !text->ptr)
        return false;
    char s[XMPP_ATTR_MAX_VALUE_LEN + 1];
    // A length equal to the buffer size is refused too, as the terminator needs the last byte.
    if ((pj_size_t)text->slen >= sizeof(s))
        return false;
    std::memcpy(s, text->ptr, (size_t)text->slen);
    s[text->slen] = '\0';
    return conv(out, s) != PJ_FALSE;
}

} // namespace

xmpp_node_reader xmpp_node_reader::child(const char *tag) const
{
    // An absent child gives a reader with a null element, so lookups can be chained and tested
    // once at the end.
    return xmpp_node_reader(xmpp_element_find_child(element_, tag));
}

xmpp_node_list xmpp_node_reader::children(const char *tag) const
{
    xmpp_node_list out;
    if (!element_ || !tag)
        return out;
    /* An element holds at most XMPP_ELEMENT_MAX_CHILDREN, so the list
     * never fills; the bound keeps the walk honest all the same. */
    xmpp_element_for_each_child_with_tag(
        element_, tag,
        [](pj_size_t, xmpp_element *c, void *u) {
            // The lambda captures nothing so that it can serve as a plain callback, and the list
            // reaches it through the user pointer.
            xmpp_node_list *l = static_cast<xmpp_node_list *>(u);
            if (l->count >= XMPP_ELEMENT_MAX_CHILDREN)
                return 0;
            l->items[l->count++] = xmpp_node_reader(c);
            return 1;
        },
        &out);
    return out;
}

xmpp_node_data xmpp_node_reader::data() const
{
    // The bytes are those of the element, not a copy.
    return {xmpp_element_data(element_), xmpp_element_data_len(element_)};
}

const xmpp_attr_value *xmpp_node_reader::attr(const char *name) const
{
    return xmpp_element_get_attr(element_, name);
}

pj_status_t xmpp_node_reader::get_attr_string(const char *name, pj_str_t *out) const
{
    // PJ_EBUG means there is no element or no place for the result; an absent attribute gives
    // PJ_ENOTFOUND.
    if (!element_ || !out)
        return PJ_EBUG;
    const pj_str_t *text = xmpp_attr_get_value(attr(name));
    if (!text)
        return PJ_ENOTFOUND;
    if (text->ptr && text->slen > 0) {
        *out = *text;
    } else {
        // An empty value gets a real pointer instead of null. It is a literal, so callers must not
        // write through it.
        out->ptr = const_cast<char *>("");
        out->slen = 0;
    }
    return PJ_SUCCESS;
}

pj_str_t xmpp_node_reader::get_attr_string_or(const char *name, const char *def) const
{
    pj_str_t out;
    // The default is referenced, not copied, so def has to outlive the returned string.
    if (get_attr_string(name, &out) != PJ_SUCCESS)
        pj_cstr(&out, def ? def : "");
    return out;
}

pj_int16_t xmpp_node_reader::get_int16_attr_or(const char *name, pj_int16_t def) const
{
    pj_int16_t v;
    // An absent attribute, an empty one and one that does not parse all give def; v is read only
    // after a successful parse.
    return parse_number(xmpp_attr_get_value(attr(name)), &v, ko_utils_str_to_int16) ? v : def;
}

pj_int32_t xmpp_node_reader::get_int32_attr_or(const char *name, pj_int32_t def) const
{
    pj_int32_t v;
    return parse_number(xmpp_attr_get_value(attr(name)), &v, ko_utils_str_to_int32) ? v : def;
}

pj_uint32_t xmpp_node_reader::get_uint32_attr_or(const char *name, pj_uint32_t def) const
{
    pj_uint32_t v;
    return parse_number(xmpp_attr_get_value(attr(name)), &v, ko_utils_str_to_uint32) ? v : def;
}

pj_status_t xmpp_node_reader::get_int32_attr(const char *name, pj_int32_t *out) const
{
    if (!element_)
        return PJ_EBUG;
    const pj_str_t *text = xmpp_attr_get_value(attr(name));
    if (!text)
        return PJ_ENOTFOUND;
    pj_int32_t v;
    // Unlike the variants with a default, this one tells a malformed value, PJ_EINVAL, from an
    // absent attribute, PJ_ENOTFOUND.
    if (!parse_number(text, &v, ko_utils_str_to_int32))
        return PJ_EINVAL;
    // A null out is allowed, which lets a caller merely check that the attribute holds a number.
    if (out)
        *out = v;
    return PJ_SUCCESS;
}

bool parse_int32(const pj_str_t *text, pj_int32_t *out)
{
    // Parsing goes into a local first, so on failure the caller's value is unchanged.
    pj_int32_t v;
    if (!out || !parse_number(text, &v, ko_utils_str_to_int32))
        return false;
    *out = v;
    return true;
}

bool parse_int32(const char *text, pj_int32_t *out)
{
    if (!text)
        return false;
    pj_str_t s;
    pj_cstr(&s, text);
    return parse_int32(&s, out);
}
