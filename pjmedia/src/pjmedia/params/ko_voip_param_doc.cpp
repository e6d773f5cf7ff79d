/* The VoIP parameter document: inflate, and one reader that checks the
 * text, measures its nesting and builds the node tree with its lookups.
 *
 * The reader follows pj_json's rules to the character (its scanner's
 * blank and line-end skipping, names read up to the next quote, string
 * values with backslash escapes, the keyword look-ahead of five
 * characters), so it accepts, refuses and reports positions exactly as
 * pj_json_parse does, and builds the tree pj_json's would convert to; the
 * fuzz target checks both against pj_json. It keeps open brackets on an
 * explicit stack: a hostile text of brackets cannot exhaust the stack.
 *
 * Nodes lie in one array (a node's children are linked in document
 * order), keys and texts in one buffer, each zero-terminated; an object of
 * many children also has a key table (open addressing by key hash) that
 * finds the first child of a key. No std container here: the reader must
 * not throw. */
#include <pjmedia/params/ko_voip_param_doc.h>

#include <pj/ctype.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctype.h>

namespace {

constexpr int kInflateWindowBits = 15 + 32;     /* zlib or gzip header */
/* Up to this many children a lookup follows them; more get a key table. */
constexpr pj_uint32_t kScanMax = 8;
constexpr pj_uint32_t kNone = UINT32_MAX;
/* Levels the reader keeps on its own stack before it takes the heap. */
constexpr unsigned kStackLevels = 256;

} // namespace

struct voip_param_node
{
    const voip_param_node_store *owner;     /* NULL: the empty node */
    pj_uint32_t key, key_len;               /* its key in the parent */
    pj_uint32_t value, value_len;           /* offsets into owner->strings */
    pj_uint32_t first, next;                /* first child, next sibling, or kNone */
    pj_uint32_t count;                      /* children */
    pj_uint32_t order;                      /* its key table in owner->order, or kNone */
};

/* A slot of an object's key table: the first child of each key. */
struct voip_param_order_entry
{
    pj_uint32_t hash;                       /* of the child's key */
    pj_uint32_t node;                       /* kNone: an empty slot */
};

struct voip_param_node_store
{
    voip_param_node *nodes;
    pj_uint32_t node_count, node_cap;
    char *strings;                          /* strings[0] is the empty text */
    pj_uint32_t strings_len, strings_cap;
    voip_param_order_entry *order;
    pj_uint32_t order_len, order_cap;
};

namespace {

const voip_param_node kEmptyNode = {nullptr, 0, 0, 0, 0, kNone, kNone, 0, kNone};

const voip_param_node *root_node(const voip_param_deserializer *doc)
{
    if (!doc || !doc->nodes || doc->root < 0 ||
        (pj_uint32_t)doc->root >= doc->nodes->node_count)
        return nullptr;
    return &doc->nodes->nodes[doc->root];
}

bool key_is(const voip_param_node_store *st, const voip_param_node &n, const char *key,
            pj_uint32_t len)
{
    return n.key_len == len && memcmp(st->strings + n.key, key, len) == 0;
}

/* Slots of an object's table: a power of two, at most half full. */
pj_uint32_t table_size(pj_uint32_t children)
{
    pj_uint32_t n = 16;
    while (n < 2 * children)
        n *= 2;
    return n;
}

/* The first child of node under key, by its table; false for a short
 * child list: the caller follows it. */
bool table_find(const voip_param_node *node, const char *key, pj_uint32_t len,
                pj_uint32_t h, pj_uint32_t *first)
{
    const voip_param_node_store *st = node->owner;
    if (node->order == kNone)
        return false;
    const voip_param_order_entry *table = st->order + node->order;
    pj_uint32_t mask = table_size(node->count) - 1;
    *first = kNone;
    for (pj_uint32_t i = h & mask;; i = (i + 1) & mask) {
        const voip_param_order_entry &e = table[i];
        if (e.node == kNone)
            return true;
        if (e.hash == h && key_is(st, st->nodes[e.node], key, len)) {
            *first = e.node;
            return true;
        }
    }
}

const voip_param_node *child_at(const voip_param_node *node, const char *key,
                                pj_uint32_t len, pj_uint32_t hash, size_t i)
{
    const voip_param_node_store *st = node->owner;
    pj_uint32_t c = node->first;
    if (table_find(node, key, len, hash, &c) && (c == kNone || i == 0))
        return c == kNone ? &kEmptyNode : &st->nodes[c];
    /* Later children of the key are its later siblings of that key. */
    for (; c != kNone; c = st->nodes[c].next)
        if (key_is(st, st->nodes[c], key, len) && i-- == 0)
            return &st->nodes[c];
    return &kEmptyNode;
}

/* Only a table needs the hash. */
const voip_param_node *child_at(const voip_param_node *node, const char *key, size_t i)
{
    if (!node || !node->owner || !key || !node->count)
        return &kEmptyNode;
    pj_uint32_t len = (pj_uint32_t)strlen(key);
    pj_uint32_t hash = node->order == kNone ? 0 : voip_param_key_hash(key, len);
    return child_at(node, key, len, hash, i);
}

size_t child_count(const voip_param_node *node, const char *key)
{
    if (!node || !node->owner || !key || !node->count)
        return 0;
    const voip_param_node_store *st = node->owner;
    pj_uint32_t len = (pj_uint32_t)strlen(key);
    pj_uint32_t c = node->first;
    pj_uint32_t hash = node->order == kNone ? 0 : voip_param_key_hash(key, len);
    table_find(node, key, len, hash, &c);
    size_t n = 0;
    for (; c != kNone; c = st->nodes[c].next)
        n += key_is(st, st->nodes[c], key, len);
    return n;
}

void log_parse_failure(unsigned line, unsigned col, int ch)
{
    PJ_LOG(1, ("", "Failed to parse JSON at line: %d, col: %d, char:'%c'", (int)line,
               (int)col, ch));
}

/* --- reader ---------------------------------------------------------------
 * Lexing as pj_json and its scanner do it. */

struct json_walker
{
    const char *begin;
    const char *cur;
    const char *end;                /* *end is the terminating zero */
    const char *line_start;
    unsigned line;
};

void walker_skip_ws(json_walker &w)
{
    const char *s = w.cur;
    while (*s == ' ' || *s == '\t')
        ++s;
    if (*s == '\r' || *s == '\n') {
        for (;;) {
            if (*s == '\r') {
                ++s;
                if (*s == '\n')
                    ++s;
                ++w.line;
                w.line_start = s;
            } else if (*s == '\n') {
                ++s;
                ++w.line;
                w.line_start = s;
            } else if (*s == ' ' || *s == '\t') {
                do
                    ++s;
                while (*s == ' ' || *s == '\t');
            } else {
                break;
            }
        }
    }
    w.cur = s;
}

bool walker_get_char(json_walker &w)
{
    if (w.cur >= w.end || !*w.cur)
        return false;
    ++w.cur;
    walker_skip_ws(w);
    return true;
}

bool is_number_char(char c)
{
    return c == '.' || (c >= '0' && c <= '9');
}

/* The escapes pj_json accepts in a string value [b, e) that has a
 * backslash: NULL, or where
 * pj_json puts its scanner when it refuses them (one before its cursor). */
const char *bad_escape(const char *b, const char *e)
{
    const char *ip = b;
    while (ip != e) {
        if (*ip != '\\') {
            ++ip;
            continue;
        }
        if (++ip == e)
            return ip - 1;
        if (*ip == 'u') {
            ++ip;
            if (e - ip < 4)
                return e - 2;
            ip += 4;
        } else if (*ip && strchr("\"\\/bfnrt", *ip)) {
            ++ip;
        } else {
            return ip - 1;
        }
    }
    return nullptr;
}

/* A quoted string value at w.cur, ended by a quote preceded by an even
 * number of backslashes; a line end inside it is an error. */
bool walker_string_value(json_walker &w, size_t *body_len, bool *escaped)
{
    const char *s = w.cur + 1;
    bool esc = false;
    for (;;) {
        while (s != w.end && *s != '\n' && *s != '"') {
            esc |= *s == '\\';
            ++s;
        }
        if (*s != '"' || s[-1] != '\\')
            break;
        const char *q = s - 2, *r = s - 2;
        while (r != w.begin && *r == '\\')
            --r;
        if (((unsigned)(q - r) & 1u) == 1u)
            break;
        ++s;
    }
    if (*s != '"')
        return false;
    const char *body = w.cur + 1;
    *body_len = (size_t)(s - body);
    *escaped = esc;
    w.cur = s + 1;
    walker_skip_ws(w);
    /* pj_json moves back into the string but keeps the line it reached. */
    const char *bad = esc ? bad_escape(body, s) : nullptr;
    if (bad)
        w.cur = bad;
    return bad == nullptr;
}

enum class elem_kind { error, scalar, open };

/* What one element was: its name, and the text it carries. */
struct elem_info
{
    const char *name;               /* NULL: none */
    size_t name_len;
    const char *text;               /* NULL: none (numbers, keywords, brackets) */
    size_t text_len;
    bool escaped;                   /* a string value with escapes to undo */
};

elem_kind walker_element(json_walker &w, elem_info &info)
{
    info.name = info.text = nullptr;
    info.name_len = info.text_len = 0;
    info.escaped = false;
    if (*w.cur == '"') {
        /* A name, or a string element without one, taken as it stands. */
        walker_get_char(w);
        if (w.cur >= w.end)
            return elem_kind::error;
        const char *t = w.cur;
        while (w.cur != w.end && *w.cur != '"')
            ++w.cur;
        size_t n = (size_t)(w.cur - t);
        if (!walker_get_char(w))
            return elem_kind::error;
        if (*w.cur == ':') {
            walker_get_char(w);
            info.name = t;
            info.name_len = n;
        } else if (n) {
            info.text = t;
            info.text_len = n;
            return elem_kind::scalar;
        }
    }
    char c = *w.cur;
    if (is_number_char(c) || c == '-') {
        if (c == '-')
            walker_get_char(w);
        if (w.cur >= w.end || !is_number_char(*w.cur))
            return elem_kind::error;
        while (is_number_char(*w.cur))
            ++w.cur;
        walker_skip_ws(w);
        return elem_kind::scalar;
    }
    if (c == '"') {
        const char *body = w.cur + 1;
        if (!walker_string_value(w, &info.text_len, &info.escaped))
            return elem_kind::error;
        info.text = body;
        return elem_kind::scalar;
    }
    if (isalpha((unsigned char)c)) {
        static const char *const kWords[] = {"false", "true", "null"};
        if (w.end - w.cur < 5)
            return elem_kind::error;
        for (const char *word : kWords) {
            size_t n = strlen(word);
            if (strncmp(w.cur, word, n) == 0) {
                w.cur += n;
                walker_skip_ws(w);
                return elem_kind::scalar;
            }
        }
        return elem_kind::error;
    }
    if (c == '[' || c == '{')
        return elem_kind::open;
    return elem_kind::error;
}

/* --- tree building -------------------------------------------------------
 * Which elements become nodes is pj_json's tree as the engine converts
 * it: the root; every member of an object that became a node; for a
 * member that is an array, one node per element, under the array's key;
 * nothing inside an array inside an array. */

template <typename T> bool grow(T **arr, pj_uint32_t *cap, pj_size_t need)
{
    if (need <= *cap)
        return true;
    if (need > UINT32_MAX / 2)
        return false;
    pj_size_t n = *cap ? *cap : 16;
    while (n < need)
        n *= 2;
    T *p = (T *)realloc(*arr, n * sizeof(T));
    if (!p)
        return false;
    *arr = p;
    *cap = (pj_uint32_t)n;
    return true;
}

/* One open bracket of the reader. */
struct level
{
    char close;
    bool array;
    pj_uint32_t target;             /* object whose children come from here, or kNone */
    pj_uint32_t key, key_len;       /* an array's: the key of its elements */
    pj_uint32_t last;               /* an object's: its last child so far */
};

/* The tree being built, in growable scratch arrays. */
struct builder
{
    voip_param_node_store st;
    bool failed;                    /* out of memory */
};

pj_uint32_t add_text(builder &b, const char *t, size_t n, bool escaped)
{
    voip_param_node_store &st = b.st;
    if (!n)
        return 0;
    if (!grow(&st.strings, &st.strings_cap, (pj_size_t)st.strings_len + n + 1)) {
        b.failed = true;
        return 0;
    }
    pj_uint32_t off = st.strings_len;
    char *op = st.strings + off;
    if (!escaped) {
        memcpy(op, t, n);
        op += n;
    } else {
        /* Escapes were checked while reading. A \u escape keeps the byte
         * of its last two digits, as pj_json does (it reads ASCII). */
        for (const char *ip = t, *e = t + n; ip != e;) {
            if (*ip != '\\') {
                *op++ = *ip++;
                continue;
            }
            switch (*++ip) {
            case 'u':
                *op++ = (char)(pj_hex_digit_to_val((unsigned char)ip[3]) * 16 +
                               pj_hex_digit_to_val((unsigned char)ip[4]));
                ip += 5;
                continue;
            case 'b': *op++ = '\b'; break;
            case 'f': *op++ = '\f'; break;
            case 'n': *op++ = '\n'; break;
            case 'r': *op++ = '\r'; break;
            case 't': *op++ = '\t'; break;
            default: *op++ = *ip; break;
            }
            ++ip;
        }
    }
    *op = '\0';
    st.strings_len = (pj_uint32_t)(op + 1 - st.strings);
    return off;
}

/* A node for the element just read, as a child of parent (kNone: the
 * root); parent's level keeps the last child for linking. */
pj_uint32_t add_node(builder &b, level *parent_level, pj_uint32_t parent,
                     pj_uint32_t key, pj_uint32_t key_len, const elem_info &info)
{
    voip_param_node_store &st = b.st;
    if (!grow(&st.nodes, &st.node_cap, (pj_size_t)st.node_count + 1)) {
        b.failed = true;
        return kNone;
    }
    pj_uint32_t idx = st.node_count++;
    voip_param_node &n = st.nodes[idx];
    n = kEmptyNode;
    n.key = key;
    n.key_len = key_len;
    if (info.text) {
        pj_uint32_t len = st.strings_len;
        n.value = add_text(b, info.text, info.text_len, info.escaped);
        n.value_len = n.value ? st.strings_len - len - 1 : 0;
    }
    if (parent != kNone) {
        voip_param_node &p = st.nodes[parent];
        if (p.first == kNone)
            p.first = idx;
        else
            st.nodes[parent_level->last].next = idx;
        parent_level->last = idx;
        ++p.count;
    }
    return idx;
}

/* The node made of an element and where its own children go: *target is
 * the object node an opened bracket feeds, or kNone. */
void build_element(builder &b, level *stack, pj_size_t depth, const elem_info &info,
                   bool opens_array, bool opens_object, level *opened)
{
    opened->target = kNone;
    opened->key = opened->key_len = 0;
    opened->last = kNone;
    if (b.failed)
        return;
    if (depth == 0) {
        /* The root; a root array's elements are not nodes. */
        pj_uint32_t idx = add_node(b, nullptr, kNone, 0, 0, info);
        if (opens_object)
            opened->target = idx;
        return;
    }
    level &top = stack[depth - 1];
    if (top.target == kNone)
        return;
    if (!top.array) {
        pj_uint32_t key = add_text(b, info.name, info.name_len, false);
        pj_uint32_t key_len = key ? (pj_uint32_t)info.name_len : 0;
        if (opens_array) {
            /* Its elements become the object's children. */
            opened->target = top.target;
            opened->key = key;
            opened->key_len = key_len;
            return;
        }
        pj_uint32_t idx = add_node(b, &top, top.target, key, key_len, info);
        if (opens_object)
            opened->target = idx;
        return;
    }
    /* An element of an array member: a child of the object holding the
     * array, under its key; an array in it is not descended into. */
    level &owner = stack[depth - 2];
    pj_uint32_t idx = add_node(b, &owner, top.target, top.key, top.key_len, info);
    if (opens_object)
        opened->target = idx;
}

/* The key table of every object of many children. */
bool build_tables(voip_param_node_store &st)
{
    pj_size_t need = 0;
    for (pj_uint32_t i = 0; i < st.node_count; ++i)
        if (st.nodes[i].count > kScanMax)
            need += table_size(st.nodes[i].count);
    if (!need)
        return true;
    if (!grow(&st.order, &st.order_cap, need))
        return false;
    for (pj_uint32_t i = 0; i < st.node_count; ++i) {
        voip_param_node &p = st.nodes[i];
        if (p.count <= kScanMax)
            continue;
        pj_uint32_t size = table_size(p.count), mask = size - 1;
        p.order = st.order_len;
        voip_param_order_entry *table = st.order + p.order;
        st.order_len += size;
        for (pj_uint32_t k = 0; k < size; ++k)
            table[k] = {0, kNone};
        /* Children in document order: a repeated key keeps its first. */
        for (pj_uint32_t c = p.first; c != kNone; c = st.nodes[c].next) {
            const voip_param_node &n = st.nodes[c];
            pj_uint32_t h = voip_param_key_hash(st.strings + n.key, n.key_len);
            for (pj_uint32_t k = h & mask;; k = (k + 1) & mask) {
                voip_param_order_entry &e = table[k];
                if (e.node == kNone) {
                    e = {h, c};
                    break;
                }
                if (e.hash == h && key_is(&st, st.nodes[e.node], st.strings + n.key,
                                          n.key_len))
                    break;
            }
        }
    }
    return true;
}

void free_scratch(voip_param_node_store &st)
{
    free(st.nodes);
    free(st.strings);
    free(st.order);
    pj_bzero(&st, sizeof(st));
}

void mark_position(const json_walker &w, voip_param_json_check_result &res)
{
    res.line = w.line;
    /* pj_json's column may run before the line start it reached. */
    res.col = (unsigned)((int)(w.cur - w.line_start) + 1);
    res.err_char = *w.cur;
}

/* Reads text; with a builder, builds its tree too. */
pj_status_t read_text(const char *text, pj_size_t len, unsigned max_depth,
                      voip_param_json_check_result &res, builder *b)
{
    pj_bzero(&res, sizeof(res));
    if (!text || len == 0)
        return PJ_EINVAL;

    /* No level deeper than the text is long. */
    level fixed[kStackLevels];
    pj_size_t cap = std::min<pj_size_t>(max_depth, len);
    level *stack = cap <= kStackLevels ? fixed : (level *)malloc(cap * sizeof(level));
    if (!stack)
        return PJ_ENOMEM;
    pj_size_t depth = 0;
    pj_status_t status = PJ_SUCCESS;

    json_walker w{text, text, text + len, text, 1};
    walker_skip_ws(w);
    for (;;) {
        elem_info info;
        elem_kind k = walker_element(w, info);
        if (k == elem_kind::error) {
            mark_position(w, res);
            status = PJ_EINVAL;
            break;
        }
        ++res.elements;
        bool arr = k == elem_kind::open && *w.cur == '[';
        bool obj = k == elem_kind::open && !arr;
        level opened;
        if (b)
            build_element(*b, stack, depth, info, arr, obj, &opened);
        if (k == elem_kind::open) {
            if (depth >= max_depth) {
                mark_position(w, res);
                status = PJ_ETOOBIG;
                break;
            }
            opened.close = arr ? ']' : '}';
            opened.array = arr;
            if (!b)
                opened.target = kNone;
            stack[depth++] = opened;
            if (depth > res.max_depth)
                res.max_depth = (unsigned)depth;
            walker_get_char(w);
        }
        /* Inside a container: skip commas, close it or read the next
         * element; closing may finish the enclosing container too. */
        bool done = false;
        for (;;) {
            if (depth == 0) {
                done = true;
                break;
            }
            while (*w.cur == ',')
                walker_get_char(w);
            if (*w.cur != stack[depth - 1].close)
                break;
            walker_get_char(w);
            --depth;
        }
        if (done)
            break;
    }
    if (stack != fixed)
        free(stack);
    return status;
}

/* The scratch tree moved into one pool block of its exact size. */
voip_param_node_store *keep_tree(pj_pool_factory *factory, const voip_param_node_store &t,
                                 pj_pool_t **out)
{
    pj_size_t nodes = (pj_size_t)t.node_count * sizeof(voip_param_node);
    pj_size_t order = (pj_size_t)t.order_len * sizeof(voip_param_order_entry);
    pj_size_t bytes = sizeof(voip_param_node_store) + nodes + order + t.strings_len + 64;
    pj_pool_t *pool = pj_pool_create(factory, "voip_param_deserializer", bytes + 256,
                                     bytes + 256);
    if (!pool)
        return nullptr;
    voip_param_node_store *st =
        (voip_param_node_store *)pj_pool_zalloc(pool, sizeof(voip_param_node_store));
    if (st) {
        st->nodes = (voip_param_node *)pj_pool_alloc(pool, nodes);
        st->order = order ? (voip_param_order_entry *)pj_pool_alloc(pool, order) : nullptr;
        st->strings = (char *)pj_pool_alloc(pool, t.strings_len);
    }
    if (!st || !st->nodes || (order && !st->order) || !st->strings) {
        pj_pool_release(pool);
        return nullptr;
    }
    memcpy(st->nodes, t.nodes, nodes);
    if (order)
        memcpy(st->order, t.order, order);
    memcpy(st->strings, t.strings, t.strings_len);
    st->node_count = st->node_cap = t.node_count;
    st->order_len = st->order_cap = t.order_len;
    st->strings_len = st->strings_cap = t.strings_len;
    for (pj_uint32_t i = 0; i < st->node_count; ++i)
        st->nodes[i].owner = st;
    *out = pool;
    return st;
}

void drop_nodes(voip_param_deserializer *doc)
{
    if (doc->pool)
        pj_pool_release(doc->pool);
    doc->pool = nullptr;
    doc->nodes = nullptr;
    doc->root = -1;
}

void clear_doc(voip_param_deserializer *doc)
{
    doc->text = nullptr;
    doc->root = -1;
    doc->nodes = nullptr;
    doc->factory = nullptr;
    doc->pool = nullptr;
}

} // namespace

/* --- document ------------------------------------------------------------ */

PJ_DEF(pj_status_t) voip_param_deserializer_init_empty(voip_param_deserializer *doc)
{
    if (!doc)
        return PJ_EINVAL;
    clear_doc(doc);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) voip_param_deserializer_create(pj_pool_factory *factory,
                                                   const char *json_text,
                                                   pj_size_t reserve,
                                                   voip_param_deserializer *doc)
{
    PJ_UNUSED_ARG(reserve);
    if (!doc)
        return PJ_EINVAL;
    clear_doc(doc);
    if (!factory)
        return PJ_EINVAL;
    doc->factory = factory;
    if (json_text) {
        size_t len = strlen(json_text);
        doc->text = (char *)malloc(len + 1);
        if (!doc->text) {
            clear_doc(doc);
            return PJ_ENOMEM;
        }
        memcpy(doc->text, json_text, len + 1);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) voip_param_deserializer_destroy(voip_param_deserializer *doc)
{
    if (!doc)
        return PJ_EINVAL;
    drop_nodes(doc);
    free(doc->text);
    clear_doc(doc);
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) voip_param_deserializer_parse(voip_param_deserializer *doc)
{
    if (!doc || !doc->text || !doc->factory)
        return PJ_FALSE;
    drop_nodes(doc);

    size_t len = strlen(doc->text);
    if (len > UINT_MAX / 2) {
        log_parse_failure(0, 0, 0);
        return PJ_FALSE;
    }
    /* Scratch sized from the text: a node takes at least two characters
     * of it, most take far more; keys and texts never outgrow it. */
    builder b;
    pj_bzero(&b, sizeof(b));
    bool ok = grow(&b.st.nodes, &b.st.node_cap, len / 16 + 16) &&
              grow(&b.st.strings, &b.st.strings_cap, len + 1);
    if (ok) {
        b.st.strings[0] = '\0';
        b.st.strings_len = 1;
    }
    voip_param_json_check_result res;
    pj_status_t st = ok ? read_text(doc->text, len, VOIP_PARAM_DOC_MAX_DEPTH, res, &b)
                        : PJ_ENOMEM;
    if (st != PJ_SUCCESS && st != PJ_ENOMEM)
        log_parse_failure(res.line, res.col, res.err_char);
    ok = st == PJ_SUCCESS && !b.failed && b.st.node_count && build_tables(b.st) &&
         (doc->nodes = keep_tree(doc->factory, b.st, &doc->pool)) != nullptr;
    free_scratch(b.st);
    if (!ok) {
        /* Out of memory half-way: a document without a root, like a text
         * that did not parse. */
        drop_nodes(doc);
        return PJ_FALSE;
    }
    doc->root = 0;
    return PJ_TRUE;
}

PJ_DEF(pj_size_t) voip_param_deserializer_footprint(const voip_param_deserializer *doc)
{
    if (!doc)
        return 0;
    pj_size_t n = sizeof(*doc) + (doc->text ? strlen(doc->text) + 1 : 0);
    if (doc->pool)
        n += pj_pool_get_capacity(doc->pool);
    return n;
}

/* --- lookups -------------------------------------------------------------- */

PJ_DEF(const voip_param_node *) voip_param_empty_node(void)
{
    return &kEmptyNode;
}

PJ_DEF(const voip_param_node *)
voip_param_deserializer_section(const voip_param_deserializer *doc, const char *key)
{
    return child_at(root_node(doc), key, 0);
}

PJ_DEF(const voip_param_node *)
voip_param_deserializer_get(const voip_param_deserializer *doc, const char *key,
                            pj_size_t i)
{
    return child_at(root_node(doc), key, i);
}

PJ_DEF(pj_size_t) voip_param_deserializer_count(const voip_param_deserializer *doc,
                                                const char *key)
{
    return child_count(root_node(doc), key);
}

PJ_DEF(const voip_param_node *) voip_param_node_child(const voip_param_node *node,
                                                      const char *key)
{
    return child_at(node, key, 0);
}

PJ_DEF(const voip_param_node *) voip_param_node_child_key(const voip_param_node *node,
                                                          const voip_param_key *key)
{
    if (!node || !node->owner || !key || !key->text || !node->count)
        return &kEmptyNode;
    return child_at(node, key->text, key->len, key->hash, 0);
}

PJ_DEF(const voip_param_node *) voip_param_node_get(const voip_param_node *node,
                                                    const char *key, pj_size_t i)
{
    return child_at(node, key, i);
}

PJ_DEF(pj_size_t) voip_param_node_count(const voip_param_node *node, const char *key)
{
    return child_count(node, key);
}

PJ_DEF(pj_bool_t) voip_param_node_has_members(const voip_param_node *node)
{
    return node && node->count ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(const voip_param_node *)
voip_param_deserializer_node_at(const voip_param_deserializer *doc, pj_int32_t index)
{
    if (!doc || !doc->nodes || doc->root < 0 || index < 0 ||
        (pj_uint32_t)index >= doc->nodes->node_count)
        return nullptr;
    return &doc->nodes->nodes[index];
}

PJ_DEF(const char *) voip_param_node_value(const voip_param_node *node)
{
    return node && node->owner ? node->owner->strings + node->value : "";
}

PJ_DEF(pj_size_t) voip_param_node_value_len(const voip_param_node *node)
{
    return node ? node->value_len : 0;
}

/* --- nesting check -------------------------------------------------------- */

PJ_DEF(pj_status_t) voip_param_json_check(const char *text, pj_size_t len,
                                          unsigned max_depth,
                                          voip_param_json_check_result *result)
{
    voip_param_json_check_result local;
    return read_text(text, len, max_depth, result ? *result : local, nullptr);
}

/* --- inflate -------------------------------------------------------------- */

PJ_DEF(pj_status_t) inflate_voip_params(const void *blob, pj_size_t blob_len, char *out,
                                        pj_size_t out_len)
{
    if (!blob || blob_len == 0 || !out || out_len == 0)
        return PJ_EINVAL;

    z_stream zs;
    pj_bzero(&zs, sizeof(zs));
    zs.next_in = (Bytef *)blob;
    zs.avail_in = (uInt)(blob_len > UINT_MAX ? UINT_MAX : blob_len);
    zs.next_out = (Bytef *)out;
    /* One byte stays for the terminator. */
    zs.avail_out = (uInt)(out_len - 1 > UINT_MAX ? UINT_MAX : out_len - 1);

    int rc = inflateInit2(&zs, kInflateWindowBits);
    if (rc == Z_OK)
        rc = inflate(&zs, Z_FINISH);
    pj_size_t produced = zs.total_out;
    inflateEnd(&zs);

    if (rc != Z_STREAM_END) {
        out[0] = '\0';
        PJ_LOG(1, ("ko_voip_params_internal",
                   "Voip parameter uncompressing error, err code = %d", rc));
        return PJ_EINVAL;
    }
    out[produced] = '\0';
    return PJ_SUCCESS;
}
