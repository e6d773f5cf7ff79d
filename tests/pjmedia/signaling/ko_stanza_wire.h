/* Stanza trees as bytes, so two engines in two processes can hand each
 * other what they send: tag, attributes (JID attributes travel as their
 * text), byte content and children, each length-prefixed. */
#ifndef KO_STANZA_WIRE_H
#define KO_STANZA_WIRE_H

#include <pj/pool.h>
#include <pj/string.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace stanza_wire {

// The lowest byte goes first whatever the host's byte order, so 0x00000105 becomes 05 01 00 00.
// Reader::u32 must rebuild it in the same order.
inline void put_u32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back((char)((v >> (8 * i)) & 0xFF));
}

inline void put_bytes(std::string &out, const void *p, size_t n)
{
    // The length goes first, so zero bytes inside the data survive and an empty string still takes
    // four bytes.
    put_u32(out, (uint32_t)n);
    out.append(static_cast<const char *>(p), n);
}

struct Writer
{
    std::string out;
};

inline int put_attr(const char *name, const xmpp_attr_value *value, void *user)
{
    std::string &out = static_cast<Writer *>(user)->out;
    const pj_str_t *s = xmpp_attr_get_value(value);
    put_bytes(out, name, std::strlen(name));
    // A missing value, a null pointer or a length not above zero is written as length 0. The value
    // field is still there, so the reader stays in step.
    put_bytes(out, s && s->ptr ? s->ptr : "", s && s->slen > 0 ? (size_t)s->slen : 0);
    return 1;
}

// Needed ahead of its body because put_child and encode_into call each other to walk the tree.
inline void encode_into(std::string &out, const xmpp_element *e);

inline int put_child(pj_size_t, xmpp_element *child, void *user)
{
    encode_into(static_cast<Writer *>(user)->out, child);
    return 1;
}

// An element with tag "a" and nothing else takes 17 bytes: 4 for the tag length, 1 for the tag,
// then a zero attribute count, data flag and child count of 4 each.
inline void encode_into(std::string &out, const xmpp_element *e)
{
    const pj_str_t *tag = xmpp_element_tag(e);
    put_bytes(out, tag->ptr, (size_t)tag->slen);
    // Must equal the number of pairs the iteration below writes, since the reader takes exactly
    // this many.
    put_u32(out, (uint32_t)xmpp_element_attr_count(e));
    Writer w;
    xmpp_element_for_each_attr(e, &put_attr, &w);
    out += w.out;
    const pj_uint8_t *data = xmpp_element_data(e);
    // The flag keeps absent data apart from present data of length zero, which is written as 1
    // followed by a length of 0.
    put_u32(out, data ? 1u : 0u);
    if (data)
        put_bytes(out, data, xmpp_element_data_len(e));
    put_u32(out, (uint32_t)xmpp_element_child_count(e));
    Writer c;
    xmpp_element_for_each_child(e, &put_child, &c);
    out += c.out;
}

inline std::string encode(const xmpp_element *root)
{
    std::string out;
    encode_into(out, root);
    return out;
}

/* Reads back what encode() wrote; NULL for anything malformed. */
class Reader
{
public:
    Reader(pj_pool_t *pool, const std::string &in) : pool_(pool), in_(in) {}

    xmpp_element *element(int depth = 0)
    {
        std::string tag;
        uint32_t attrs = 0, has_data = 0, kids = 0;
        // The root is at depth 0, so 17 levels are accepted. The limit bounds the recursion on
        // deeply nested input.
        if (depth > 16 || !text(tag) || !u32(attrs))
            return nullptr;
        xmpp_element *e = nullptr;
        if (xmpp_element_create(pool_, &e, tag.c_str()) != PJ_SUCCESS)
            return nullptr;
        for (uint32_t i = 0; i < attrs; ++i) {
            std::string name, value;
            if (!text(name) || !text(value) ||
                xmpp_element_add_attr(pool_, e, name.c_str(), value.c_str()) != PJ_SUCCESS)
                return nullptr;
        }
        if (!u32(has_data))
            return nullptr;
        if (has_data) {
            std::string data;
            if (!text(data))
                return nullptr;
            // The bytes are copied because the local string dies with this block. The extra byte
            // keeps the request above zero for empty data.
            pj_uint8_t *copy = (pj_uint8_t *)pj_pool_alloc(pool_, data.size() + 1);
            std::memcpy(copy, data.data(), data.size());
            if (xmpp_element_set_data(e, copy, data.size()) != PJ_SUCCESS)
                return nullptr;
        }
        if (!u32(kids))
            return nullptr;
        for (uint32_t i = 0; i < kids; ++i) {
            xmpp_element *k = element(depth + 1);
            if (!k || xmpp_element_add_child(e, k) != PJ_SUCCESS)
                return nullptr;
        }
        return e;
    }

private:
    bool u32(uint32_t &v)
    {
        // pos_ stays within the input, so the subtraction cannot wrap.
        if (in_.size() - pos_ < 4)
            return false;
        v = 0;
        // Going through uint8_t stops sign extension: a char of 0x80 would otherwise set the upper
        // 24 bits as well.
        for (int i = 0; i < 4; ++i)
            v |= (uint32_t)(uint8_t)in_[pos_ + i] << (8 * i);
        pos_ += 4;
        return true;
    }
    bool text(std::string &s)
    {
        // A refused length has already been consumed, so a reader cannot carry on after a failure.
        uint32_t n = 0;
        if (!u32(n) || in_.size() - pos_ < n)
            return false;
        s.assign(in_, pos_, n);
        pos_ += n;
        return true;
    }

    pj_pool_t *pool_;
    // Only a reference is kept, so the caller's string must outlive the reader.
    const std::string &in_;
    size_t pos_ = 0;
};

} // namespace stanza_wire

#endif /* KO_STANZA_WIRE_H */
