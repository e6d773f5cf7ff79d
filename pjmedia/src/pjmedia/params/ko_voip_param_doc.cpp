/* The VoIP parameter document: inflate, nesting check, pj_json parse and
 * the node tree with its lookups. */
#include <pjmedia/params/ko_voip_param_doc.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>
#include <pjlib-util/json.h>

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctype.h>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

/* Keys are looked up by the caller's text without building a string. */
struct key_hash
{
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept
    {
        return std::hash<std::string_view>{}(s);
    }
};

using member_map =
    std::unordered_map<std::string, std::vector<pj_int32_t>, key_hash, std::equal_to<>>;

constexpr size_t kObjectBuckets = 8;
constexpr int kInflateWindowBits = 15 + 32;     /* zlib or gzip header */

} // namespace

struct voip_param_node
{
    std::string value;
    member_map members;
    const voip_param_node_store *owner = nullptr;
};

struct voip_param_node_store
{
    std::vector<voip_param_node> nodes;
};

namespace {

const voip_param_node *empty_node()
{
    /* Built on first use, so a lookup from another module's start-up code
     * cannot meet it unconstructed. */
    static const voip_param_node node;
    return &node;
}

const voip_param_node *root_node(const voip_param_deserializer *doc)
{
    if (!doc || !doc->nodes || doc->root < 0 ||
        (size_t)doc->root >= doc->nodes->nodes.size())
        return nullptr;
    return &doc->nodes->nodes[(size_t)doc->root];
}

const std::vector<pj_int32_t> *children_of(const voip_param_node *node, const char *key)
{
    if (!node || !node->owner || !key)
        return nullptr;
    auto it = node->members.find(std::string_view(key));
    return it == node->members.end() ? nullptr : &it->second;
}

const voip_param_node *child_at(const voip_param_node *node, const char *key, size_t i)
{
    const std::vector<pj_int32_t> *list = children_of(node, key);
    if (!list || i >= list->size())
        return empty_node();
    pj_int32_t idx = (*list)[i];
    const std::vector<voip_param_node> &nodes = node->owner->nodes;
    if (idx < 0 || (size_t)idx >= nodes.size())
        return empty_node();
    return &nodes[(size_t)idx];
}

void log_parse_failure(unsigned line, unsigned col, int ch)
{
    PJ_LOG(1, ("", "Failed to parse JSON at line: %d, col: %d, char:'%c'", (int)line,
               (int)col, ch));
}

/* --- nesting check --------------------------------------------------------
 * pj_json descends once per nested array or object, with no limit, so a
 * hostile text of brackets would exhaust the stack. This walks the text
 * with the same lexical rules as pj_json and its scanner (blanks and line
 * ends skipped after every token, names read up to the next quote, string
 * values with backslash escapes, the keyword look-ahead of five
 * characters), keeping the open brackets on an explicit stack. */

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

/* The escapes pj_json accepts in a string value [b, e). */
bool escapes_valid(const char *b, const char *e)
{
    if (!memchr(b, '\\', (size_t)(e - b)))
        return true;
    const char *ip = b;
    while (ip != e) {
        if (*ip != '\\') {
            ++ip;
            continue;
        }
        if (++ip == e)
            return false;
        if (*ip == 'u') {
            ++ip;
            if (e - ip < 4)
                return false;
            ip += 4;
        } else if (strchr("\"\\/bfnrt", *ip)) {
            ++ip;
        } else {
            return false;
        }
    }
    return true;
}

/* A quoted string value at w.cur, ended by a quote preceded by an even
 * number of backslashes; a line end inside it is an error. */
bool walker_string_value(json_walker &w)
{
    const char *s = w.cur + 1;
    for (;;) {
        while (s != w.end && *s != '\n' && *s != '"')
            ++s;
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
    w.cur = s + 1;
    walker_skip_ws(w);
    return escapes_valid(body, s);
}

enum class elem_kind { error, scalar, open };

elem_kind walker_element(json_walker &w)
{
    if (*w.cur == '"') {
        /* A name, or a string element without one. */
        walker_get_char(w);
        if (w.cur >= w.end)
            return elem_kind::error;
        const char *t = w.cur;
        while (w.cur != w.end && *w.cur != '"')
            ++w.cur;
        size_t n = (size_t)(w.cur - t);
        if (!walker_get_char(w))
            return elem_kind::error;
        if (*w.cur == ':')
            walker_get_char(w);
        else if (n)
            return elem_kind::scalar;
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
    if (c == '"')
        return walker_string_value(w) ? elem_kind::scalar : elem_kind::error;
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

/* --- node conversion ----------------------------------------------------- */

pj_int32_t add_element(voip_param_node_store *store, const pj_json_elem *el,
                       unsigned depth);

void add_children(voip_param_node_store *store, pj_int32_t parent,
                  const pj_json_elem *member, unsigned depth)
{
    std::string_view key(member->name.ptr ? member->name.ptr : "",
                         (size_t)(member->name.slen > 0 ? member->name.slen : 0));
    std::vector<pj_int32_t> added;
    if (member->type == PJ_JSON_VAL_ARRAY) {
        const pj_json_elem *head = (const pj_json_elem *)&member->value.children;
        for (const pj_json_elem *e = member->value.children.next; e != head; e = e->next)
            added.push_back(add_element(store, e, depth + 1));
    } else {
        added.push_back(add_element(store, member, depth));
    }
    /* Fetched again: the conversions above may have moved the nodes. */
    member_map &members = store->nodes[(size_t)parent].members;
    auto it = members.find(key);
    if (it == members.end())
        it = members.emplace(std::string(key), std::vector<pj_int32_t>()).first;
    it->second.insert(it->second.end(), added.begin(), added.end());
}

pj_int32_t add_element(voip_param_node_store *store, const pj_json_elem *el,
                       unsigned depth)
{
    pj_int32_t idx = (pj_int32_t)store->nodes.size();
    store->nodes.emplace_back();
    voip_param_node &node = store->nodes.back();
    node.owner = store;
    if (el->type == PJ_JSON_VAL_STRING) {
        if (el->value.str.slen > 0)
            node.value.assign(el->value.str.ptr, (size_t)el->value.str.slen);
    } else if (el->type == PJ_JSON_VAL_OBJ && depth <= VOIP_PARAM_DOC_MAX_DEPTH) {
        /* The nesting check keeps depth in bounds; the test above only
         * guarantees the recursion ends whatever reached us. */
        node.members.rehash(kObjectBuckets);
        const pj_json_elem *head = (const pj_json_elem *)&el->value.children;
        for (const pj_json_elem *m = el->value.children.next; m != head; m = m->next)
            add_children(store, idx, m, depth + 1);
    }
    return idx;
}

void clear_doc(voip_param_deserializer *doc)
{
    doc->text = nullptr;
    doc->root = -1;
    doc->nodes = nullptr;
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
    if (!doc)
        return PJ_EINVAL;
    clear_doc(doc);
    if (!factory)
        return PJ_EINVAL;

    if (json_text) {
        size_t len = strlen(json_text);
        doc->text = (char *)malloc(len + 1);
        if (!doc->text)
            goto on_error;
        memcpy(doc->text, json_text, len + 1);
    }
    try {
        doc->nodes = new voip_param_node_store;
        doc->nodes->nodes.reserve(reserve);
    } catch (...) {
        goto on_error;
    }
    doc->pool = pj_pool_create(factory, "voip_param_deserializer", 1000, 1000);
    if (!doc->pool)
        goto on_error;
    return PJ_SUCCESS;

on_error:
    voip_param_deserializer_destroy(doc);
    return PJ_ENOMEM;
}

PJ_DEF(pj_status_t) voip_param_deserializer_destroy(voip_param_deserializer *doc)
{
    if (!doc)
        return PJ_EINVAL;
    if (doc->pool)
        pj_pool_release(doc->pool);
    free(doc->text);
    delete doc->nodes;
    clear_doc(doc);
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) voip_param_deserializer_parse(voip_param_deserializer *doc)
{
    if (!doc || !doc->text || !doc->pool || !doc->nodes)
        return PJ_FALSE;
    doc->root = -1;
    doc->nodes->nodes.clear();

    size_t len = strlen(doc->text);
    if (len > UINT_MAX) {
        log_parse_failure(0, 0, 0);
        return PJ_FALSE;
    }
    voip_param_json_check_result check;
    if (voip_param_json_check(doc->text, len, VOIP_PARAM_DOC_MAX_DEPTH, &check) ==
        PJ_ETOOBIG) {
        log_parse_failure(check.line, check.col, check.err_char);
        return PJ_FALSE;
    }

    pj_json_err_info err;
    pj_bzero(&err, sizeof(err));
    unsigned size = (unsigned)len;
    pj_json_elem *root = pj_json_parse(doc->pool, doc->text, &size, &err);
    if (!root) {
        log_parse_failure(err.line, err.col, err.err_char);
        return PJ_FALSE;
    }
    try {
        doc->root = add_element(doc->nodes, root, 1);
    } catch (...) {
        /* Out of memory half-way: a document without a root, like a text
         * that did not parse. */
        doc->nodes->nodes.clear();
        doc->root = -1;
        return PJ_FALSE;
    }
    return PJ_TRUE;
}

/* --- lookups -------------------------------------------------------------- */

PJ_DEF(const voip_param_node *) voip_param_empty_node(void)
{
    return empty_node();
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
    return voip_param_node_count(root_node(doc), key);
}

PJ_DEF(const voip_param_node *) voip_param_node_child(const voip_param_node *node,
                                                      const char *key)
{
    return child_at(node, key, 0);
}

PJ_DEF(const voip_param_node *) voip_param_node_get(const voip_param_node *node,
                                                    const char *key, pj_size_t i)
{
    return child_at(node, key, i);
}

PJ_DEF(pj_size_t) voip_param_node_count(const voip_param_node *node, const char *key)
{
    const std::vector<pj_int32_t> *list = children_of(node, key);
    return list ? list->size() : 0;
}

PJ_DEF(pj_bool_t) voip_param_node_has_members(const voip_param_node *node)
{
    return node && !node->members.empty() ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(const voip_param_node *)
voip_param_deserializer_node_at(const voip_param_deserializer *doc, pj_int32_t index)
{
    if (!doc || !doc->nodes || index < 0 || (size_t)index >= doc->nodes->nodes.size())
        return nullptr;
    return &doc->nodes->nodes[(size_t)index];
}

PJ_DEF(const char *) voip_param_node_value(const voip_param_node *node)
{
    return node ? node->value.c_str() : "";
}

PJ_DEF(pj_size_t) voip_param_node_value_len(const voip_param_node *node)
{
    return node ? node->value.size() : 0;
}

/* --- nesting check -------------------------------------------------------- */

PJ_DEF(pj_status_t) voip_param_json_check(const char *text, pj_size_t len,
                                          unsigned max_depth,
                                          voip_param_json_check_result *result)
{
    voip_param_json_check_result local;
    voip_param_json_check_result &res = result ? *result : local;
    pj_bzero(&res, sizeof(res));
    if (!text || len == 0)
        return PJ_EINVAL;

    json_walker w{text, text, text + len, text, 1};
    std::string open;               /* the closing bracket of each level */
    walker_skip_ws(w);
    for (;;) {
        elem_kind k = walker_element(w);
        if (k == elem_kind::error)
            return PJ_EINVAL;
        if (k == elem_kind::open) {
            if (open.size() >= max_depth) {
                res.line = w.line;
                res.col = (unsigned)(w.cur - w.line_start) + 1;
                res.err_char = *w.cur;
                return PJ_ETOOBIG;
            }
            open.push_back(*w.cur == '[' ? ']' : '}');
            if (open.size() > res.max_depth)
                res.max_depth = (unsigned)open.size();
            walker_get_char(w);
        }
        /* Inside a container: skip commas, close it or read the next
         * element; closing may finish the enclosing container too. */
        for (;;) {
            if (open.empty())
                return PJ_SUCCESS;
            while (*w.cur == ',')
                walker_get_char(w);
            if (*w.cur != open.back())
                break;
            walker_get_char(w);
            open.pop_back();
        }
    }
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
