/*
 * Tests the path from a compressed blob to parameter values: inflate_voip_params writes terminated
 * JSON text into a caller's buffer, a deserializer copies a text and parses it into an array of
 * nodes, and lookups by key and index read the nodes. A text is checked for syntax and depth
 * before the recursive parser sees it. A key lookup that finds nothing returns the shared empty
 * node, so lookups can be chained without checks. A failed parse leaves root at -1 and, when there
 * was text, logs one line. The order is create, parse, read, destroy.
 */
#include "ko_test.h"

#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_convert.h>

#include <pj/errno.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::EngineTest;

/* --- helpers -------------------------------------------------------------- */

using bytes = std::vector<unsigned char>;

/* window_bits 15: zlib header, 31: gzip header, -15: raw deflate. */
bytes deflate_text(const std::string &text, int window_bits = 15,
                   const std::string &dictionary = "")
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8,
                           Z_DEFAULT_STRATEGY),
              Z_OK);
    // zlib wants the dictionary before the first deflate call; the stream then carries a flag that
    // tells the reader to supply the same one.
    if (!dictionary.empty())
        deflateSetDictionary(&zs, (const Bytef *)dictionary.data(),
                             (uInt)dictionary.size());
    // deflateBound covers the whole output, so a single deflate call with Z_FINISH can end the
    // stream; 64 bytes are added as slack.
    bytes out(deflateBound(&zs, (uLong)text.size()) + 64);
    zs.next_in = (Bytef *)text.data();
    zs.avail_in = (uInt)text.size();
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Cut to what was written, as the tests take size() as the blob length and find the trailer
    // from the end.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

/* A JSON document of exactly len bytes: one section, one padded value. */
const std::string kPadHead = "{\"options\":{\"pad\":\"";
const std::string kPadTail = "\"}}";

std::string json_of_length(size_t len)
{
    // The fixed parts take 19 + 3 = 22 characters, so length 100 gets 78 times x. A len below 22
    // would wrap the unsigned subtraction into a huge count.
    return kPadHead + std::string(len - kPadHead.size() - kPadTail.size(), 'x') + kPadTail;
}

// For a text cut short ch is '\0', which std::string(1, ch) keeps as a real character in the
// middle of the line.
std::string log_parse_line(unsigned line, unsigned col, char ch)
{
    return "Failed to parse JSON at line: " + std::to_string(line) +
           ", col: " + std::to_string(col) + ", char:'" + std::string(1, ch) + "'";
}

class VoipParamDocTest : public EngineTest
{
protected:
    void TearDown() override
    {
        /* Their pools come from cp_, which the base tears down. */
        for (auto &d : docs_)
            voip_param_deserializer_destroy(d.get());
        docs_.clear();
        EngineTest::TearDown();
    }

    voip_param_deserializer *make(const char *text, pj_size_t reserve = VOIP_PARAM_DOC_RESERVE)
    {
        // Held through unique_ptr so that the returned pointer stays valid when a later make()
        // grows the vector.
        docs_.push_back(std::make_unique<voip_param_deserializer>());
        voip_param_deserializer *d = docs_.back().get();
        // Creation does not judge the syntax: a malformed text succeeds here and fails at the
        // parse.
        EXPECT_EQ(voip_param_deserializer_create(&cp_.factory, text, reserve, d), PJ_SUCCESS);
        return d;
    }

    voip_param_deserializer *parsed(const std::string &text,
                                    pj_size_t reserve = VOIP_PARAM_DOC_RESERVE)
    {
        voip_param_deserializer *d = make(text.c_str(), reserve);
        EXPECT_TRUE(voip_param_deserializer_parse(d)) << text.substr(0, 200);
        return d;
    }

    static std::string value(const voip_param_node *n)
    {
        // Built from pointer and length, so a wrong length shows up as a wrong value.
        return std::string(voip_param_node_value(n), voip_param_node_value_len(n));
    }

    std::vector<std::unique_ptr<voip_param_deserializer>> docs_;
};

/* --- node tree ------------------------------------------------------------ */

TEST_F(VoipParamDocTest, JsonKindsBecomeTextNodes)
{
    voip_param_deserializer *d = parsed(R"({
        "rc": {"fpp": "3", "num": 3, "flag": true, "nil": null, "empty": "",
               "obj": {"k": "v"},
               "arr": ["a", 7, ["x", {"k": "hidden"}], {"k": "w"}]},
        "top": ["t0", "t1"]
    })");
    ASSERT_GE(d->root, 0);
    const voip_param_node *rc = voip_param_deserializer_section(d, "rc");
    // The empty node is one shared object, so comparing addresses tells an absent key from a
    // present one without text.
    ASSERT_NE(rc, voip_param_empty_node());
    EXPECT_EQ(value(rc), "") << "objects carry no text";

    EXPECT_EQ(value(voip_param_node_child(rc, "fpp")), "3");
    /* Numbers, booleans and null are real nodes, but without text. */
    for (const char *key : {"num", "flag", "nil", "empty"}) {
        SCOPED_TRACE(key);
        const voip_param_node *n = voip_param_node_child(rc, key);
        EXPECT_NE(n, voip_param_empty_node());
        EXPECT_EQ(voip_param_node_value_len(n), 0u);
    }
    EXPECT_EQ(value(voip_param_node_child(voip_param_node_child(rc, "obj"), "k")), "v");

    /* An array member gives one child per element under its key. */
    ASSERT_EQ(voip_param_node_count(rc, "arr"), 4u);
    EXPECT_EQ(value(voip_param_node_get(rc, "arr", 0)), "a");
    EXPECT_EQ(value(voip_param_node_get(rc, "arr", 1)), "");
    const voip_param_node *inner = voip_param_node_get(rc, "arr", 2);
    EXPECT_EQ(value(inner), "") << "an array inside an array is not descended into";
    EXPECT_EQ(voip_param_node_count(inner, "k"), 0u);
    EXPECT_EQ(value(voip_param_node_child(voip_param_node_get(rc, "arr", 3), "k")), "w");
    EXPECT_EQ(voip_param_node_get(rc, "arr", 4), voip_param_empty_node());

    ASSERT_EQ(voip_param_deserializer_count(d, "top"), 2u);
    EXPECT_EQ(value(voip_param_deserializer_get(d, "top", 1)), "t1");
    EXPECT_EQ(d->root, 0) << "the root is converted first";
    EXPECT_EQ(log_.lines().size(), 0u);
}

TEST_F(VoipParamDocTest, RepeatedKeysKeepEveryChildInOrder)
{
    voip_param_deserializer *d = parsed(
        R"({"s": {"k": "1", "k": "2", "k": ["3", "4"], "j": "x", "k": "5"},
            "rc_dyn": [{"id": "a"}, {"id": "b"}], "rc_dyn": {"id": "c"}})");
    const voip_param_node *s = voip_param_deserializer_section(d, "s");
    // The five are "1", "2", the array's "3" and "4", and "5": array elements join their siblings
    // under the same key, and j in between does not break the order.
    ASSERT_EQ(voip_param_node_count(s, "k"), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(value(voip_param_node_get(s, "k", i)), std::to_string(i + 1));
    EXPECT_EQ(value(voip_param_node_child(s, "k")), "1") << "a single read takes the first";

    ASSERT_EQ(voip_param_deserializer_count(d, "rc_dyn"), 3u);
    const char *ids[] = {"a", "b", "c"};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(value(voip_param_node_child(voip_param_deserializer_get(d, "rc_dyn", i),
                                              "id")),
                  ids[i]);
}

TEST_F(VoipParamDocTest, RepeatedKeysKeepOrderInObjectsOfEverySize)
{
    /* Short child lists are scanned, long ones go through a key table: the
     * same reads must come out of both. */
    for (int pad : {0, 3, 40}) {
        SCOPED_TRACE(pad);
        std::string text = "{\"s\": {";
        for (int i = 0; i < pad; ++i)
            text += "\"p" + std::to_string(i) + "\": \"" + std::to_string(i) + "\", ";
        // Adds six children, four of them under k, so the pads give lists of 6, 9 and 46. The key
        // kk shares a prefix with k and must not be counted as one.
        text += R"("k": "1", "j": "x", "k": ["2", "3"], "kk": "no", "k": {"v": "4"}}})";
        voip_param_deserializer *d = parsed(text);
        const voip_param_node *s = voip_param_deserializer_section(d, "s");
        ASSERT_EQ(voip_param_node_count(s, "k"), 4u);
        EXPECT_EQ(value(voip_param_node_get(s, "k", 0)), "1");
        EXPECT_EQ(value(voip_param_node_get(s, "k", 1)), "2");
        EXPECT_EQ(value(voip_param_node_get(s, "k", 2)), "3");
        EXPECT_EQ(value(voip_param_node_child(voip_param_node_get(s, "k", 3), "v")), "4");
        EXPECT_EQ(voip_param_node_get(s, "k", 4), voip_param_empty_node());
        EXPECT_EQ(value(voip_param_node_child(s, "kk")), "no");
        EXPECT_EQ(voip_param_node_count(s, "q"), 0u);
        for (int i = 0; i < pad; ++i) {
            std::string key = "p" + std::to_string(i);
            // Looks up by a measured key instead of plain text; the length comes from size() and
            // the hash from those same bytes, and the three must belong together.
            const voip_param_key measured = {key.c_str(), (pj_uint32_t)key.size(),
                                             voip_param_key_hash(key.c_str(),
                                                                 (pj_uint32_t)key.size())};
            ASSERT_EQ(value(voip_param_node_child_key(s, &measured)), std::to_string(i));
        }
    }
}

/* Rows carry key hashes made while compiling; the document hashes its keys
 * at run time, reading them in whole words. Both must agree at every
 * length and for bytes with the top bit set. */
TEST_F(VoipParamDocTest, CompiledKeyHashesMatchRunTimeOnes)
{
    // constexpr forces the hashes to be computed while compiling. The lengths 0 to 5, 7, 8, 9, 16
    // and 21 fall below, on and above the borders of 4 and 8 byte words.
    static constexpr voip_param_key kKeys[] = {
        voip_param_make_key(""),          voip_param_make_key("a"),
        voip_param_make_key("ab"),        voip_param_make_key("abc"),
        voip_param_make_key("abcd"),      voip_param_make_key("abcde"),
        voip_param_make_key("abcdefg"),   voip_param_make_key("abcdefgh"),
        voip_param_make_key("abcdefghi"), voip_param_make_key("min_frames_per_packet"),
        voip_param_make_key("\xff\x80z"),  voip_param_make_key("0123456789abcdef"),
    };
    for (const voip_param_key &k : kKeys) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(k.len, strlen(k.text));
        /* At an odd address, at the end of its buffer. */
        std::vector<char> buf(k.len + 1);
        // The copy has no terminator, so the length is the only bound; for the empty key the
        // address is already one past the buffer and must not be read.
        std::copy(k.text, k.text + k.len, buf.begin() + 1);
        EXPECT_EQ(voip_param_key_hash(buf.data() + 1, k.len), k.hash);
    }
}

TEST_F(VoipParamDocTest, AnythingMissingReadsAsTheEmptyNode)
{
    voip_param_deserializer *d = parsed(R"({"options": {"a": "1"}})");
    const voip_param_node *empty = voip_param_empty_node();
    ASSERT_NE(empty, nullptr);

    const voip_param_node *missing = voip_param_deserializer_section(d, "nope");
    EXPECT_EQ(missing, empty);
    /* Lookups chain through the empty node without checks. */
    EXPECT_EQ(voip_param_node_child(voip_param_node_child(missing, "a"), "b"), empty);
    EXPECT_EQ(voip_param_node_get(missing, "a", 0), empty);
    EXPECT_EQ(voip_param_node_count(missing, "a"), 0u);
    EXPECT_STREQ(voip_param_node_value(voip_param_node_child(missing, "a")), "");

    /* A key that is a scalar has no children; out-of-range indexes. */
    const voip_param_node *a = voip_param_node_child(voip_param_deserializer_section(d, "options"), "a");
    EXPECT_EQ(voip_param_node_child(a, "a"), empty);
    EXPECT_EQ(voip_param_deserializer_get(d, "options", 1), empty);

    /* NULL anywhere. */
    EXPECT_EQ(voip_param_deserializer_section(nullptr, "options"), empty);
    EXPECT_EQ(voip_param_deserializer_section(d, nullptr), empty);
    EXPECT_EQ(voip_param_node_child(nullptr, "a"), empty);
    EXPECT_EQ(voip_param_deserializer_count(nullptr, "a"), 0u);
    EXPECT_STREQ(voip_param_node_value(nullptr), "");

    // A bad index gives null here, unlike the key lookups with their empty node.
    EXPECT_EQ(voip_param_deserializer_node_at(d, -1), nullptr);
    EXPECT_NE(voip_param_deserializer_node_at(d, 0), nullptr);
    EXPECT_EQ(voip_param_deserializer_node_at(d, 3), nullptr) << "root, options, a";
}

TEST_F(VoipParamDocTest, NodesSurviveTheArrayGrowing)
{
    /* Room for one node only: every nested conversion moves the array, so
     * a node reference kept across one would be left dangling. */
    std::string text = "{\"s\": {";
    // Member 3 becomes k3 with v "21". With the root and s that makes 602 nodes, far more than the
    // single one reserved.
    for (int i = 0; i < 300; ++i)
        text += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\": {\"v\": \"" +
                std::to_string(i * 7) + "\"}";
    text += "}}";
    voip_param_deserializer *d = parsed(text, 1);
    const voip_param_node *s = voip_param_deserializer_section(d, "s");
    for (int i = 0; i < 300; ++i) {
        std::string key = "k" + std::to_string(i);
        ASSERT_EQ(value(voip_param_node_child(voip_param_node_child(s, key.c_str()), "v")),
                  std::to_string(i * 7))
            << key;
    }
}

TEST_F(VoipParamDocTest, TextIsCopiedAtCreation)
{
    std::string text = R"({"test": {"name": "bucket_a"}})";
    voip_param_deserializer *d = make(text.c_str());
    // Same length, so the characters change in place: a deserializer that had kept the pointer
    // would read bucket_b.
    text.replace(text.find("bucket_a"), 8, "bucket_b");
    ASSERT_TRUE(voip_param_deserializer_parse(d));
    EXPECT_EQ(value(voip_param_node_child(voip_param_deserializer_section(d, "test"), "name")),
              "bucket_a");
}

/* --- failures ------------------------------------------------------------- */

struct MalformedCase
{
    // Becomes part of the test name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    const char *text;
    unsigned line;
    // Points at the character that cannot be accepted. For a string broken by a line end it is the
    // opening quote, for a truncated text the place after the last character: nine characters give
    // column 10.
    unsigned col;
    char ch;
};

/* Positions as pj_json reports them: lines counted from 1 over skipped
 * line ends, columns from 1. */
const MalformedCase kMalformed[] = {
    {"bare_word", "{\n  \"a\": x\n}", 2, 8, 'x'},
    {"bad_escape", "{\"a\": \"\\q\"}", 1, 8, '\\'},
    {"line_end_in_string", "{\"a\": \"x\ny\"}", 1, 7, '"'},
    {"missing_value", "{\r\n\"a\": ,\"b\": \"1\"}", 2, 6, ','},
    {"truncated", "{\"a\": \"1\"", 1, 10, '\0'},
    {"short_keyword", "tru", 1, 1, 't'},
};

class VoipParamMalformed : public VoipParamDocTest,
                           public ::testing::WithParamInterface<MalformedCase>
{
};

TEST_P(VoipParamMalformed, LogsWhereItFailedAndKeepsNoRoot)
{
    const MalformedCase &c = GetParam();
    /* The check reports what pj_json would, so nothing malformed needs to
     * reach a recursive parser. */
    voip_param_json_check_result res;
    EXPECT_EQ(voip_param_json_check(c.text, strlen(c.text), VOIP_PARAM_DOC_MAX_DEPTH, &res),
              PJ_EINVAL);
    EXPECT_EQ(res.line, c.line);
    EXPECT_EQ(res.col, c.col);
    EXPECT_EQ(res.err_char, c.ch);

    // Then the whole path: the parse has to log the same position that the check returned, once.
    voip_param_deserializer *d = make(c.text);
    EXPECT_FALSE(voip_param_deserializer_parse(d));
    EXPECT_EQ(d->root, -1);
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(log_.count(log_parse_line(c.line, c.col, c.ch)), 1u)
        << (log_.lines().empty() ? "" : log_.lines()[0].text);
    EXPECT_EQ(log_.lines().at(0).level, 1);
    EXPECT_EQ(voip_param_deserializer_section(d, "a"), voip_param_empty_node());
    EXPECT_EQ(voip_param_deserializer_node_at(d, 0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, VoipParamMalformed, ::testing::ValuesIn(kMalformed),
                         [](const auto &i) { return std::string(i.param.name); });

// Gives that many objects inside each other; 3 yields {"a":{"a":{"a":"deep"}}}. levels must be at
// least 1, since 0 would wrap the count of closing brackets.
std::string nested_objects(int levels)
{
    std::string s;
    for (int i = 0; i < levels - 1; ++i)
        s += "{\"a\":";
    s += "{\"a\":\"deep\"}";
    s += std::string((size_t)levels - 1, '}');
    return s;
}

TEST_F(VoipParamDocTest, NestingIsCappedBeforeTheParserRecurses)
{
    voip_param_deserializer *ok = parsed(nested_objects(VOIP_PARAM_DOC_MAX_DEPTH));
    // One step is taken here and the loop adds VOIP_PARAM_DOC_MAX_DEPTH - 1, so n ends at the text
    // in the innermost object.
    const voip_param_node *n = voip_param_node_child(voip_param_deserializer_node_at(ok, ok->root), "a");
    for (int i = 1; i < VOIP_PARAM_DOC_MAX_DEPTH; ++i)
        n = voip_param_node_child(n, "a");
    EXPECT_EQ(value(n), "deep") << "the deepest level allowed is converted whole";

    /* One level more is refused at the bracket that opens it. */
    voip_param_deserializer *deep = make(nested_objects(VOIP_PARAM_DOC_MAX_DEPTH + 1).c_str());
    EXPECT_FALSE(voip_param_deserializer_parse(deep));
    EXPECT_EQ(deep->root, -1);
    // Each level before it takes five characters, {"a":, so with a cap of N the refused bracket N
    // + 1 stands at column 5N + 1.
    EXPECT_EQ(log_.count(log_parse_line(1, 5 * VOIP_PARAM_DOC_MAX_DEPTH + 1, '{')), 1u);

    /* A text of nothing but brackets would otherwise exhaust the stack. */
    log_.clear();
    // Arrays, objects and a mix of both, so that the depth is counted across either kind of
    // bracket.
    for (const char *open : {"[", "{\"a\":", "[{\"a\":"}) {
        std::string text;
        while (text.size() < 400000)
            text += open;
        voip_param_deserializer *d = make(text.c_str());
        EXPECT_FALSE(voip_param_deserializer_parse(d)) << open;
    }
    EXPECT_EQ(log_.count("Failed to parse JSON at line: 1, col: "), 3u);
}

TEST_F(VoipParamDocTest, MalformedTextIsRefusedWhereItFailsWhateverFollows)
{
    /* Malformed before a run of brackets that no recursive parser would
     * survive: refused at the first fault, by one line. */
    struct Row { const char *head; unsigned col; char ch; };
    const Row rows[] = {
        {"{\"a\": x, \"b\": ", 7, 'x'},
        {"{\"a\": \"\\q\", \"b\": ", 8, '\\'},
        {"[1}, ", 3, '}'},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.head);
        log_.clear();
        // The head alone decides the reported column; a position in the long tail of brackets
        // would mean that the first fault was passed over.
        std::string text = r.head;
        while (text.size() < 400000)
            text += "[{\"a\":";
        voip_param_deserializer *d = make(text.c_str());
        EXPECT_FALSE(voip_param_deserializer_parse(d));
        EXPECT_EQ(d->root, -1);
        // The fault in the head must not be followed by a second message about the depth.
        ASSERT_EQ(log_.lines().size(), 1u);
        EXPECT_EQ(log_.count(log_parse_line(1, r.col, r.ch)), 1u) << log_.lines()[0].text;
    }
}

TEST_F(VoipParamDocTest, NestingCheckAgreesWithTheParser)
{
    /* The check walks the text by the parser's own rules; these texts are
     * where a simpler walk would disagree with it. */
    struct Row { const char *text; pj_status_t want; };
    const Row rows[] = {
        {R"({"a\": [[1]]})", PJ_SUCCESS},        /* names end at the first quote */
        {R"(["a\"])", PJ_SUCCESS},               /* so do strings in arrays */
        {R"({"k": "a\"]]]]"})", PJ_SUCCESS},     /* values after a name honour escapes */
        {R"({"k": "a\\"})", PJ_SUCCESS},
        {R"({"a": "b",,, "c": "d",})", PJ_SUCCESS},
        {"[true]", PJ_SUCCESS},
        {"true", PJ_EINVAL},                    /* the five-character look-ahead */
        {"[\"\", \"a\"]", PJ_EINVAL},           /* an empty string element */
        {"{\"a\": - 1}", PJ_SUCCESS},
        {"{\"a\": -}", PJ_EINVAL},
        {"[1 2]", PJ_SUCCESS},
        {"[1}", PJ_EINVAL},
        {"{\"a\": \"1\"} [[[[[[[[[[", PJ_SUCCESS},  /* text after the root is ignored */
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        voip_param_json_check_result res;
        // A cap of 8 is above the nesting of each root value, so the result speaks of syntax
        // alone.
        EXPECT_EQ(voip_param_json_check(r.text, strlen(r.text), 8, &res), r.want);
        voip_param_deserializer *d = make(r.text);
        EXPECT_EQ(voip_param_deserializer_parse(d), r.want == PJ_SUCCESS ? PJ_TRUE : PJ_FALSE);
    }
    voip_param_json_check_result res;
    // Exactly at the cap of 3 is allowed, and max_depth reports the depth reached.
    EXPECT_EQ(voip_param_json_check("[[[]]]", 6, 3, &res), PJ_SUCCESS);
    EXPECT_EQ(res.max_depth, 3u);
    // Too deep has its own status, apart from PJ_EINVAL for bad syntax, and col 4 is the fourth
    // bracket, the first above the cap.
    EXPECT_EQ(voip_param_json_check("[[[[]]]]", 8, 3, &res), PJ_ETOOBIG);
    EXPECT_EQ(res.col, 4u);
}

TEST_F(VoipParamDocTest, WithoutTextNothingParsesAndNothingIsLogged)
{
    // A null text is no error at creation; it makes the parse fail, without a log line.
    voip_param_deserializer *none = make(nullptr);
    EXPECT_FALSE(voip_param_deserializer_parse(none));
    EXPECT_EQ(none->root, -1);

    voip_param_deserializer empty;
    ASSERT_EQ(voip_param_deserializer_init_empty(&empty), PJ_SUCCESS);
    EXPECT_FALSE(voip_param_deserializer_parse(&empty));
    EXPECT_EQ(voip_param_deserializer_section(&empty, "options"), voip_param_empty_node());
    EXPECT_EQ(voip_param_deserializer_count(&empty, "rc_dyn"), 0u);
    EXPECT_EQ(voip_param_deserializer_destroy(&empty), PJ_SUCCESS);
    EXPECT_EQ(voip_param_deserializer_destroy(&empty), PJ_SUCCESS) << "twice is harmless";
    EXPECT_EQ(log_.lines().size(), 0u);

    voip_param_deserializer bad;
    // A refused create still sets the struct's fields, so the caller finds root -1 and a null text
    // instead of leftover memory.
    EXPECT_EQ(voip_param_deserializer_create(nullptr, "{}", 1, &bad), PJ_EINVAL);
    EXPECT_EQ(bad.root, -1);
    EXPECT_EQ(bad.text, nullptr);
    EXPECT_EQ(voip_param_deserializer_create(&cp_.factory, "{}", 1, nullptr), PJ_EINVAL);
    EXPECT_EQ(voip_param_deserializer_init_empty(nullptr), PJ_EINVAL);
    EXPECT_EQ(voip_param_deserializer_destroy(nullptr), PJ_EINVAL);
}

/* --- inflate -------------------------------------------------------------- */

class VoipParamInflateTest : public VoipParamDocTest
{
protected:
    /* The registry's buffer, with guard bytes behind it. */
    static constexpr size_t kGuard = 64;
    // The filler also lies in the buffer proper, so a terminator found there must have been
    // written by the call.
    VoipParamInflateTest() : out_(VOIP_PARAMS_INFLATE_BUF_SIZE + kGuard, 0xA5) {}

    pj_status_t run(const bytes &blob)
    {
        // The size passed leaves out the guard, so a write into the last 64 bytes breaks the
        // capacity given.
        return inflate_voip_params(blob.data(), blob.size(), (char *)out_.data(),
                                   VOIP_PARAMS_INFLATE_BUF_SIZE);
    }
    bool guard_intact() const
    {
        for (size_t i = VOIP_PARAMS_INFLATE_BUF_SIZE; i < out_.size(); ++i)
            if (out_[i] != 0xA5)
                return false;
        return true;
    }
    // Reads up to the first NUL, so call it only after a run that wrote a terminator.
    std::string text() const { return std::string((const char *)out_.data()); }

    std::vector<unsigned char> out_;
};

TEST_F(VoipParamInflateTest, ZlibAndGzipHeadersBothInflate)
{
    const std::string doc = R"({"options": {"hpf": "1"}, "rc": {"fpp": "3"}})";
    for (int bits : {15, 31}) {
        SCOPED_TRACE(bits);
        ASSERT_EQ(run(deflate_text(doc, bits)), PJ_SUCCESS);
        EXPECT_EQ(text(), doc);
        EXPECT_TRUE(guard_intact());
    }
    EXPECT_EQ(log_.lines().size(), 0u);

    voip_param_deserializer *d = parsed(text());
    EXPECT_EQ(value(voip_param_node_child(voip_param_deserializer_section(d, "rc"), "fpp")), "3");
}

TEST_F(VoipParamInflateTest, TextMustLeaveRoomForTheTerminator)
{
    // One below the buffer size: the text and its NUL then fill the buffer to the last byte.
    const std::string fits = json_of_length(VOIP_PARAMS_INFLATE_BUF_SIZE - 1);
    ASSERT_EQ(run(deflate_text(fits)), PJ_SUCCESS);
    EXPECT_EQ(text().size(), fits.size());
    EXPECT_EQ(out_[fits.size()], 0);
    EXPECT_TRUE(guard_intact());
    voip_param_deserializer *d = parsed(text());
    EXPECT_EQ(voip_param_node_value_len(
                  voip_param_node_child(voip_param_deserializer_section(d, "options"), "pad")),
              fits.size() - kPadHead.size() - kPadTail.size());

    // The first length would fit without the terminator and must fail just like the far larger
    // one.
    for (size_t len : {VOIP_PARAMS_INFLATE_BUF_SIZE, VOIP_PARAMS_INFLATE_BUF_SIZE + 5000}) {
        SCOPED_TRACE(len);
        log_.clear();
        EXPECT_EQ(run(deflate_text(json_of_length(len))), PJ_EINVAL);
        // -5 is zlib's Z_BUF_ERROR, its code for having no room to go on.
        EXPECT_EQ(log_.count("Voip parameter uncompressing error, err code = -5"), 1u);
        EXPECT_EQ(out_[0], 0) << "nothing half-inflated is left for a caller";
        EXPECT_TRUE(guard_intact());
    }
}

TEST_F(VoipParamInflateTest, MissingBlobFailsWithoutAMessage)
{
    const bytes blob = deflate_text("{}");
    char out[16];
    // One bad argument per call, in turn null blob, zero length, null output and zero capacity, so
    // that no check can hide behind another.
    EXPECT_EQ(inflate_voip_params(nullptr, 10, out, sizeof(out)), PJ_EINVAL);
    EXPECT_EQ(inflate_voip_params(blob.data(), 0, out, sizeof(out)), PJ_EINVAL);
    EXPECT_EQ(inflate_voip_params(blob.data(), blob.size(), nullptr, sizeof(out)), PJ_EINVAL);
    EXPECT_EQ(inflate_voip_params(blob.data(), blob.size(), out, 0), PJ_EINVAL);
    EXPECT_EQ(log_.lines().size(), 0u);
}

TEST_F(VoipParamInflateTest, EveryTruncationIsAnError)
{
    for (int bits : {15, 31}) {
        const bytes full = deflate_text(R"({"re": {"ping_interval": "100"}})", bits);
        // Starts at 1, since a blob of length 0 counts as missing and fails without a log line;
        // ends one byte short of the full stream, inside the trailer.
        for (size_t cut = 1; cut < full.size(); ++cut) {
            SCOPED_TRACE(std::to_string(bits) + "/" + std::to_string(cut));
            log_.clear();
            bytes part(full.begin(), full.begin() + (long)cut);  /* exact size */
            EXPECT_EQ(run(part), PJ_EINVAL);
            EXPECT_EQ(log_.count("Voip parameter uncompressing error, err code = "), 1u);
        }
    }
}

TEST_F(VoipParamInflateTest, CorruptStreamsReportZlibsCode)
{
    const std::string doc = R"({"sfu": {"enable_vorn_sfu": "1"}})";
    bytes bad_header = deflate_text(doc);
    // The first two bytes of a zlib stream, read as one number, must be a multiple of 31; flipping
    // a bit in the first breaks that.
    bad_header[0] ^= 0x01;
    bytes bad_check = deflate_text(doc);
    // The last four bytes hold the Adler-32 checksum of the text, so the data inflates whole and
    // fails at the very end.
    bad_check.back() ^= 0xFF;
    bytes bad_gzip_crc = deflate_text(doc, 31);
    // The gzip trailer is eight bytes, CRC-32 and then length, so the eighth byte from the end is
    // the first of the CRC.
    bad_gzip_crc[bad_gzip_crc.size() - 8] ^= 0xFF;
    const std::string plain(doc);

    // code is zlib's own return value, which must reach the log. Z_NEED_DICT is 2, the one
    // positive value here, so testing for negative codes alone would take that stream for a
    // success.
    struct Row { const char *name; bytes blob; int code; };
    const Row rows[] = {
        {"header_check", bad_header, Z_DATA_ERROR},
        {"adler32", bad_check, Z_DATA_ERROR},
        {"gzip_crc", bad_gzip_crc, Z_DATA_ERROR},
        {"raw_deflate", deflate_text(doc, -15), Z_DATA_ERROR},
        {"uncompressed_text", bytes(plain.begin(), plain.end()), Z_DATA_ERROR},
        {"needs_dictionary", deflate_text(doc, 15, "voip"), Z_NEED_DICT},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        EXPECT_EQ(run(r.blob), PJ_EINVAL);
        EXPECT_EQ(log_.count("Voip parameter uncompressing error, err code = " +
                             std::to_string(r.code)),
                  1u);
        ASSERT_EQ(log_.lines().size(), 1u);
        EXPECT_EQ(log_.lines()[0].level, 1);
        EXPECT_NE(log_.lines()[0].text.find("ko_voip_params_intern") /* the sender column is 22 wide */, std::string::npos);
    }
}

} // namespace
