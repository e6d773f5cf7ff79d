/* Test helpers of the incoming signaling tests: stanza trees written as
 * nested values, and a capture of what reaches the call. */
#ifndef KO_CALL_SIGNALING_TEST_UTIL_H
#define KO_CALL_SIGNALING_TEST_UTIL_H

#include "ko_test.h"

#include <pj/pool.h>
#include <pjmedia/call/ko_call.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_signaling_xml_in.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sigtest {

using bytes = std::vector<pj_uint8_t>;

/* One element: N("accept").a("call-id", "c1").c(N("audio")...).d({...}) */
struct N
{
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<N> kids;
    bool has_data = false;
    bytes data;

    explicit N(std::string t) : tag(std::move(t)) {}
    N &&a(const std::string &name, const std::string &value) &&
    {
        attrs.emplace_back(name, value);
        return std::move(*this);
    }
    N &&c(N child) &&
    {
        kids.push_back(std::move(child));
        return std::move(*this);
    }
    N &&d(bytes b) &&
    {
        has_data = true;
        data = std::move(b);
        return std::move(*this);
    }
    N &&d(const std::string &text) &&
    {
        return std::move(*this).d(bytes(text.begin(), text.end()));
    }
};

/* Builds trees whose byte contents sit in exact-size heap buffers of the
 * builder (not in the pool), so a read past a content shows under ASan. */
class TreeBuilder
{
public:
    xmpp_element *build(pj_pool_t *pool, const N &n)
    {
        xmpp_element *e = nullptr;
        EXPECT_EQ(xmpp_element_create(pool, &e, n.tag.c_str()), PJ_SUCCESS) << n.tag;
        if (!e)
            return nullptr;
        for (const auto &at : n.attrs)
            EXPECT_EQ(xmpp_element_add_attr(pool, e, at.first.c_str(), at.second.c_str()),
                      PJ_SUCCESS)
                << at.first;
        if (n.has_data) {
            auto buf = std::make_unique<pj_uint8_t[]>(n.data.size() ? n.data.size() : 1);
            if (!n.data.empty())
                std::memcpy(buf.get(), n.data.data(), n.data.size());
            EXPECT_EQ(xmpp_element_set_data(e, buf.get(), n.data.size()), PJ_SUCCESS);
            store_.push_back(std::move(buf));
        }
        for (const N &k : n.kids)
            EXPECT_EQ(xmpp_element_add_child(e, build(pool, k)), PJ_SUCCESS);
        return e;
    }

private:
    std::deque<std::unique_ptr<pj_uint8_t[]>> store_;
};

/* Readers as the tree's child lists hold them. */
inline xmpp_node_list list_of(const std::vector<xmpp_node_reader> &readers)
{
    xmpp_node_list l;
    for (const xmpp_node_reader &r : readers)
        if (l.count < XMPP_ELEMENT_MAX_CHILDREN)
            l.items[l.count++] = r;
    return l;
}

/* A record as bytes. */
inline bytes record_bytes(const void *rec, size_t len)
{
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(rec);
    return bytes(p, p + len);
}

/* Two records that both came out of a whole conversion agree but for
 * their pointers. The words where two reference records (converted while
 * both pools lived) differ are pointers; there got must be set exactly
 * where the reference is, so a JID or text left out shows. */
inline void expect_same_record(const bytes &ref1, const bytes &ref2, const bytes &got)
{
    ASSERT_EQ(ref1.size(), got.size());
    ASSERT_EQ(ref2.size(), got.size());
    const size_t w = sizeof(void *);
    for (size_t off = 0; off < got.size(); off += w) {
        size_t n = got.size() - off < w ? got.size() - off : w;
        bool pointer = n == w && std::memcmp(&ref1[off], &ref2[off], n) != 0;
        if (!pointer) {
            EXPECT_EQ(std::memcmp(&ref1[off], &got[off], n), 0) << "record differs at byte " << off;
            continue;
        }
        static const pj_uint8_t zero[sizeof(void *)] = {};
        bool ref_set = std::memcmp(&ref1[off], zero, w) != 0;
        bool got_set = std::memcmp(&got[off], zero, w) != 0;
        EXPECT_EQ(ref_set, got_set) << "pointer at byte " << off;
    }
}

/* Endpoint contents: IPv4 address and port (6 bytes), IPv6 (18). */
inline bytes te4(pj_uint8_t a, pj_uint8_t b, pj_uint8_t c, pj_uint8_t d, pj_uint16_t port)
{
    return {a, b, c, d, (pj_uint8_t)(port >> 8), (pj_uint8_t)(port & 0xFF)};
}
inline bytes te6(pj_uint8_t last, pj_uint16_t port)
{
    bytes b(18, 0);
    b[0] = 0x20;
    b[1] = 0x01;
    b[15] = last;
    b[16] = (pj_uint8_t)(port >> 8);
    b[17] = (pj_uint8_t)(port & 0xFF);
    return b;
}
inline bytes cat(bytes x, const bytes &y)
{
    x.insert(x.end(), y.begin(), y.end());
    return x;
}

/* A text into a zeroed record field; one as long as the field fills it
 * without a terminator, as the binding leaves it. */
template <size_t N> void fill_field(char (&field)[N], const std::string &text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

/* JID texts of the default servers. */
inline std::string user_text(const std::string &user)
{
    return user + "@" KO_CALL_JID_DEFAULT_USER_SERVER;
}
inline std::string device_text(const std::string &user, int agent, int device)
{
    return user + "." + std::to_string(agent) + ":" + std::to_string(device) +
           "@" KO_CALL_JID_DEFAULT_USER_SERVER;
}

/* What the call got: a copy of each record and its JIDs' texts (the JIDs
 * go with the conversion pool). */
struct Delivered
{
    bytes record;
    pj_size_t len = 0;
    std::string peer_user, peer_device, creator;
};

inline std::vector<Delivered> &delivered()
{
    static std::vector<Delivered> list;
    return list;
}

inline pj_status_t &dispatch_result()
{
    static pj_status_t s = PJ_SUCCESS;
    return s;
}

inline std::string jid_text(const ko_call_jid *j)
{
    const pj_str_t *s = j ? ko_call_jid_get_str(j) : nullptr;
    return s && s->ptr && s->slen > 0 ? std::string(s->ptr, (size_t)s->slen) : std::string();
}

inline pj_status_t capture_dispatch(ko_call_ctx_t *, ko_call_msg *msg, pj_size_t len)
{
    Delivered d;
    d.record.assign((const pj_uint8_t *)msg, (const pj_uint8_t *)msg + len);
    d.len = len;
    d.peer_user = jid_text(msg->hdr.peer_user_jid);
    d.peer_device = jid_text(msg->hdr.peer_device_jid);
    d.creator = jid_text(msg->hdr.call_creator_device_jid);
    delivered().push_back(std::move(d));
    return dispatch_result();
}

/* The engine is initialised by the parameter readers (they start from the
 * call defaults); every test leaves it as it found it: not initialised. */
class SignalingTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ko_call_voip_shutdown_for_test();
        ctx_ = std::make_unique<ko_call_ctx_t>();
        std::memset(ctx_.get(), 0, sizeof(ko_call_ctx_t));
        ctx_->pool_factory = &cp_.factory;
        delivered().clear();
        dispatch_result() = PJ_SUCCESS;
        ko_call_signaling_set_dispatch(&capture_dispatch);
        pool_ = pool("sigtest", 1000, 1000);
    }
    void TearDown() override
    {
        ko_call_signaling_set_dispatch(nullptr);
        delivered().clear();
        ko_call_voip_shutdown_for_test();
        EngineTest::TearDown();
    }

    xmpp_element *tree(const N &n) { return builder_.build(pool_, n); }

    template <typename T> const T *last_as()
    {
        if (delivered().empty())
            return nullptr;
        EXPECT_EQ(delivered().back().len, sizeof(T));
        return reinterpret_cast<const T *>(delivered().back().record.data());
    }

    ko_call_incoming_stanza_t stanza_from(const std::string &peer, const N &root)
    {
        ko_call_incoming_stanza_t st;
        std::memset(&st, 0, sizeof(st));
        fill_field(st.peer_jid_text, peer);
        st.payload = tree(root);
        return st;
    }

    std::unique_ptr<ko_call_ctx_t> ctx_;
    pj_pool_t *pool_ = nullptr;
    TreeBuilder builder_;
};

} // namespace sigtest

#endif
