/* Fixture of the parameter fillers' tests: parsed documents that live until
 * the test ends, zeroed records and descriptor tables, one-key documents,
 * and the key rows of the two rate-control blocks. Header only: the
 * support library does not link pjmedia. */
#ifndef KO_VOIP_PARAMS_TEST_H
#define KO_VOIP_PARAMS_TEST_H

#include "ko_test.h"

#include <pjmedia/params/ko_voip_param_desc.h>
#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_params.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ko_test {

/* Member types as the key tables of the rate-control tests name them. */
enum ValueType { I8, U8, I32, U32, F32 };

/* The member of type t at at, widened to a double. */
inline double read_value(const void *at, ValueType t)
{
    switch (t) {
    case I8: { pj_int8_t v; std::memcpy(&v, at, 1); return v; }
    case U8: { pj_uint8_t v; std::memcpy(&v, at, 1); return v; }
    case I32: { pj_int32_t v; std::memcpy(&v, at, 4); return v; }
    case U32: { pj_uint32_t v; std::memcpy(&v, at, 4); return v; }
    case F32: { float v; std::memcpy(&v, at, 4); return v; }
    }
    return -12345;
}

/* The width bytes a member of type t holds for the value v: what an
 * override of it must carry. */
inline std::vector<pj_uint8_t> value_bytes(ValueType t, size_t width, double v)
{
    std::vector<pj_uint8_t> out(width);
    switch (t) {
    case I8: { pj_int8_t x = (pj_int8_t)v; std::memcpy(out.data(), &x, 1); break; }
    case U8: { pj_uint8_t x = (pj_uint8_t)v; std::memcpy(out.data(), &x, 1); break; }
    case I32: { pj_int32_t x = (pj_int32_t)v; std::memcpy(out.data(), &x, 4); break; }
    case U32: { pj_uint32_t x = (pj_uint32_t)v; std::memcpy(out.data(), &x, 4); break; }
    case F32: { float x = (float)v; std::memcpy(out.data(), &x, 4); break; }
    }
    return out;
}

/* The value bytes an override carries. */
inline std::vector<pj_uint8_t> override_bytes(const voip_param_override_t &o)
{
    return std::vector<pj_uint8_t>(o.value, o.value + (o.width <= 4 ? o.width : 4));
}

inline std::string quoted(const std::string &s) { return "\"" + s + "\""; }

/* One key of a rate-control section ("rc" or "vid_rc"), in fill order: its
 * position is the index of its descriptor. text differs from the default
 * so a missed key, or a default written after the read, shows. A key that
 * feeds two members has a row for each. */
struct RcKey
{
    const char *key;
    const char *name;       /* descriptor short name */
    const char *path;       /* descriptor path, as in conversion messages */
    size_t offset;
    size_t width;
    ValueType type;
    bool has_default;
    double def;             /* the filler default; a NaN stands for kNanBits */
    const char *text;
    double expected;
    bool dyn;
};

/* The key tables of the two blocks, defined beside each block's own tests. */
extern const RcKey kAudioRcKeys[];
extern const size_t kAudioRcKeyCount;
extern const RcKey kVidRcKeys[];
extern const size_t kVidRcKeyCount;

/* The quiet NaN the video block's region-of-interest deltas default to. */
constexpr pj_uint32_t kNanBits = 0xFFC00000u;

inline double value_at(const void *block, const RcKey &k)
{
    return read_value(static_cast<const char *>(block) + k.offset, k.type);
}

inline pj_uint32_t bits_at(const void *block, const RcKey &k)
{
    pj_uint32_t v = 0;
    std::memcpy(&v, static_cast<const char *>(block) + k.offset, k.width);
    return v;
}

/* The member holds its filler default (a NaN compared by its bits). */
inline ::testing::AssertionResult holds_default(const void *block, const RcKey &k)
{
    if (k.def != k.def) {
        if (bits_at(block, k) == kNanBits)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << k.path << " bits " << std::hex
                                             << bits_at(block, k);
    }
    const double want = k.type == F32 ? (double)(float)k.def : k.def;
    if (value_at(block, k) == want)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << k.path << " holds " << value_at(block, k)
                                         << ", default " << want;
}

/* The value bytes an override of k must carry for the value v. */
inline std::vector<pj_uint8_t> bytes_of(const RcKey &k, double v)
{
    return value_bytes(k.type, k.width, v);
}

/* {"k1":"t1",...} over the given keys; a key that feeds two members is
 * written once. */
inline std::string object_of(const std::vector<const RcKey *> &keys)
{
    std::string json = "{";
    std::vector<std::string> seen;
    for (const RcKey *k : keys) {
        if (std::find(seen.begin(), seen.end(), k->key) != seen.end())
            continue;
        seen.push_back(k->key);
        json += (json.size() > 1 ? "," : "") + quoted(k->key) + ":" + quoted(k->text);
    }
    return json + "}";
}

inline std::vector<const RcKey *> keys_of(const RcKey *keys, size_t count)
{
    std::vector<const RcKey *> v;
    for (size_t i = 0; i < count; ++i)
        v.push_back(&keys[i]);
    return v;
}

/* A member of the record as the options tests name it: where it lies, its
 * kind as the filler reads it (e32 is an enumeration whose bad values fail
 * without a message) and its path below the record. */
enum class K { b8, u8, i16, u16, b32, i32, e32, u32, f32, str };

struct Member
{
    pj_size_t offset;
    pj_size_t size;
    K kind;
    const char *path;       /* below the record, e.g. "tp.enable_upnp" */
};

#define KO_TEST_MEMBER(kind, m)                                                \
    ko_test::Member { offsetof(voip_params_t, m),                              \
                      sizeof(((voip_params_t *)nullptr)->m), kind, #m }

inline double read_number(const voip_params_t &p, const Member &m)
{
    const char *at = reinterpret_cast<const char *>(&p) + m.offset;
    switch (m.kind) {
    case K::b8:
    case K::u8: { pj_uint8_t v; std::memcpy(&v, at, 1); return v; }
    case K::i16: { pj_int16_t v; std::memcpy(&v, at, 2); return v; }
    case K::u16: { pj_uint16_t v; std::memcpy(&v, at, 2); return v; }
    case K::b32:
    case K::i32:
    case K::e32: { pj_int32_t v; std::memcpy(&v, at, 4); return v; }
    case K::u32: { pj_uint32_t v; std::memcpy(&v, at, 4); return v; }
    case K::f32: { float v; std::memcpy(&v, at, 4); return v; }
    case K::str: break;
    }
    return 0;
}

inline std::string read_text(const voip_params_t &p, const Member &m)
{
    const char *at = reinterpret_cast<const char *>(&p) + m.offset;
    return std::string(at, strnlen(at, m.size));
}

/* The last component of a member path. */
inline const char *short_name(const char *path)
{
    const char *dot = std::strrchr(path, '.');
    return dot ? dot + 1 : path;
}

/* a and b agree on every byte outside [offset, offset + size): a key
 * changed its own member and nothing else. */
inline ::testing::AssertionResult same_outside(const voip_params_t &a, const voip_params_t &b,
                                               pj_size_t offset, pj_size_t size)
{
    const auto *x = reinterpret_cast<const unsigned char *>(&a);
    const auto *y = reinterpret_cast<const unsigned char *>(&b);
    for (pj_size_t i = 0; i < sizeof(voip_params_t); ++i) {
        if (i >= offset && i < offset + size)
            continue;
        if (x[i] != y[i])
            return ::testing::AssertionFailure() << "byte " << i << " outside the member changed";
    }
    return ::testing::AssertionSuccess();
}

class VoipParamsTest : public EngineTest
{
protected:
    void TearDown() override
    {
        destroy_docs();
        EngineTest::TearDown();
    }

    /* Ends every document parsed so far, for tests of what outlives them. */
    void destroy_docs()
    {
        for (auto &d : docs_)
            voip_param_deserializer_destroy(d.get());
        docs_.clear();
    }

    /* A parsed document over json; owned by the fixture. */
    voip_param_deserializer *doc(const std::string &json)
    {
        docs_.push_back(std::make_unique<voip_param_deserializer>());
        voip_param_deserializer *d = docs_.back().get();
        EXPECT_EQ(voip_param_deserializer_create(&cp_.factory, json.c_str(),
                                                 VOIP_PARAM_DOC_RESERVE, d),
                  PJ_SUCCESS);
        EXPECT_TRUE(voip_param_deserializer_parse(d)) << json;
        return d;
    }

    /* {"<section>":{"<key>":"<text>"}} */
    static std::string section_doc(const std::string &section, const std::string &key,
                                   const std::string &text)
    {
        return "{\"" + section + "\":{\"" + key + "\":\"" + text + "\"}}";
    }

    /* Every byte zero, padding included, so records compare with memcmp. */
    static std::unique_ptr<voip_params_t> fresh()
    {
        auto p = std::make_unique<voip_params_t>();
        std::memset(p.get(), 0, sizeof(*p));
        return p;
    }

    static std::unique_ptr<voip_param_desc_tables_t> fresh_tables()
    {
        auto t = std::make_unique<voip_param_desc_tables_t>();
        std::memset(t.get(), 0, sizeof(*t));
        return t;
    }

private:
    std::vector<std::unique_ptr<voip_param_deserializer>> docs_;
};

} // namespace ko_test

#endif
