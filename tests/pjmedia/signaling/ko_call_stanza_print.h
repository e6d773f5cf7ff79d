/* A test-only printer of stanza trees, for golden stanzas. */
#ifndef KO_CALL_STANZA_PRINT_H
#define KO_CALL_STANZA_PRINT_H

#include <pjmedia/signaling/ko_call_xml_utils.h>

#include <cstdio>
#include <string>

namespace {

/* ------------------------------------------------------ test-only printer */

/* One element per line, two blanks per level. Text attributes print as
 * name="text", JID attributes as name={text}, so a golden also pins which
 * attributes carry JIDs. Byte content prints as [HH HH ...]. */
inline void print_element(const xmpp_element *e, int depth, std::string &out);

// Visitor for the attributes of one element; user is the output string that print_element is
// building, so attributes land right after the tag name.
inline int print_attr(const char *name, const xmpp_attr_value *value, void *user)
{
    std::string &out = *static_cast<std::string *>(user);
    const pj_str_t *text = xmpp_attr_get_value(value);
    // Copied by length because a pj_str_t need not end in a NUL. A null value prints as an empty
    // string.
    std::string t = text ? std::string(text->ptr, (size_t)text->slen) : "";
    bool jid = xmpp_attr_value_jid(value) != nullptr;
    out += " ";
    out += name;
    out += jid ? "={" + t + "}" : "=\"" + t + "\"";
    return 1;
}

// Carries the children's level and the shared output string through the single void pointer that
// print_child receives.
struct ChildCtx
{
    int depth;
    std::string *out;
};

inline int print_child(pj_size_t, xmpp_element *child, void *user)
{
    auto *c = static_cast<ChildCtx *>(user);
    print_element(child, c->depth, *c->out);
    return 1;
}

// Bytes 0A and FF give "[0A FF]", and n = 0 gives "[]". The buffer of 4 just fits a blank, two
// digits and the NUL.
inline std::string hex(const pj_uint8_t *p, pj_size_t n)
{
    std::string s = "[";
    char b[4];
    for (pj_size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s + "]";
}

// Recurses through print_child, one level deeper each time.
inline void print_element(const xmpp_element *e, int depth, std::string &out)
{
    const pj_str_t *tag = xmpp_element_tag(e);
    std::string t(tag->ptr, (size_t)tag->slen);
    std::string indent((size_t)depth * 2, ' ');
    out += indent + "<" + t;
    xmpp_element_for_each_attr(e, &print_attr, &out);
    pj_size_t children = xmpp_element_child_count(e);
    const pj_uint8_t *data = xmpp_element_data(e);
    // Data is judged by its pointer, not its length, so non-null data of length 0 still prints as
    // "[]".
    if (!children && !data) {
        out += "/>\n";
        return;
    }
    if (!children) {
        out += ">" + hex(data, xmpp_element_data_len(e)) + "</" + t + ">\n";
        return;
    }
    out += ">\n";
    // With both kinds of content, the bytes come first, indented like a child.
    if (data)
        out += indent + "  " + hex(data, xmpp_element_data_len(e)) + "\n";
    ChildCtx c{depth + 1, &out};
    xmpp_element_for_each_child(e, &print_child, &c);
    out += indent + "</" + t + ">\n";
}

// A null root gives an empty string.
inline std::string print_tree(const xmpp_element *root)
{
    std::string out;
    if (root)
        print_element(root, 0, out);
    return out;
}

} // namespace

#endif
