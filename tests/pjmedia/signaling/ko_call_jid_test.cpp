/* Call JIDs: the parse table, creators, clones, comparison, the short log
 * form, participant JIDs, the server settings and the record-field copy. */
#include "ko_test.h"

#include <pj/errno.h>
#include <pj/string.h>
#include <pjmedia/signaling/ko_call_jid.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ko_test::EngineTest;

// These are string literals, so the compiler joins them to the text before them: "155" U is one
// JID on the default user server. They match the parser only while the default servers are set,
// which the fixture sees to.
#define U "@" KO_CALL_JID_DEFAULT_USER_SERVER
#define G "@" KO_CALL_JID_DEFAULT_GROUP_SERVER
#define W "@" KO_CALL_JID_DEFAULT_WEB_USER_SERVER

// Copies by length, since a pj_str_t need not end in a zero. A missing text or a negative length
// gives an empty string, because a negative length cast to size_t would ask for a huge copy.
std::string str(const pj_str_t *s)
{
    if (!s || !s->ptr || s->slen <= 0)
        return {};
    return std::string(s->ptr, (size_t)s->slen);
}

/* Every text of a JID must be zero-terminated inside its own length. */
void expect_terminated(const pj_str_t &s)
{
    // An empty text passes, as the primary text of most JIDs is empty. The strlen() check also
    // catches a zero byte inside the text, which the byte at the end alone would not show.
    if (s.slen > 0) {
        ASSERT_NE(s.ptr, nullptr);
        EXPECT_EQ(s.ptr[s.slen], '\0');
        EXPECT_EQ(std::strlen(s.ptr), (size_t)s.slen);
    }
}

// The server settings are global to the process, so they are put back to the defaults both before
// and after each test. A test that changes them cannot then affect the next.
class KoCallJidTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ko_call_jid_reset_servers();
        pool_ = pool("jid", 512, 512);
        ASSERT_NE(pool_, nullptr);
    }
    void TearDown() override
    {
        ko_call_jid_reset_servers();
        EngineTest::TearDown();
    }

    // For texts that must parse. On failure it reports the text and returns null, so callers that
    // go on to use the JID in detail check it first.
    ko_call_jid *parse(const char *text)
    {
        ko_call_jid *j = nullptr;
        EXPECT_EQ(ko_call_jid_parse(pool_, &j, text), PJ_SUCCESS) << text;
        return j;
    }
    // Makes a device JID from its numbers, without going through the parser.
    ko_call_jid *device(const char *user, int agent, int dev)
    {
        ko_call_jid *j = nullptr;
        EXPECT_EQ(ko_call_jid_create_device(pool_, &j, user, agent, dev), PJ_SUCCESS);
        return j;
    }

    pj_pool_t *pool_ = nullptr;
};

/* ------------------------------------------------------------ parse table */

enum class Parser { any, user, device, group };

// One row of the parse table, used for both the zero-terminated and the bounded form of a parser.
// Rows with an error status leave out the fields after it, which are then zero and not looked at.
struct ParseCase
{
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    Parser parser;
    // Input text. "155." has no agent text and reads as a user, while "155.:2" has the agent text
    // ":2", which is not a number, and is refused.
    const char *text;
    pj_status_t status;
    /* On success: */
    int type;
    const char *full;       /* full text */
    // Differs from full for a primary device alone: "155.0:0" is used as plain "155" on the same
    // server.
    const char *use;        /* ko_call_jid_get_str() */
    // Zero unless the JID is a device. Numbers follow their prefix or suffix: 0x10 is 16, 010 is 8
    // and 11b is 3. 4294967297 is 2^32 + 1 and keeps its low 32 bits, giving 1; negative numbers
    // count as 0.
    int agent, dev;
};

// Short names that keep each row of the table on one line.
constexpr int kU = kJidTypeUser, kD = kJidTypeDevice, kG = kJidTypeGroup, kC = kJidTypeCall;

// clang-format off
const ParseCase kParseCases[] = {
    /* kinds through the any-kind parser */
    {"user_plain",              Parser::any, "15551234567" U, PJ_SUCCESS, kU, "15551234567" U, "15551234567" U, 0, 0},
    {"device",                  Parser::any, "155.2:7" U,     PJ_SUCCESS, kD, "155.2:7" U, "155.2:7" U, 2, 7},
    {"device_primary",          Parser::any, "155.0:0" U,     PJ_SUCCESS, kD, "155.0:0" U, "155" U, 0, 0},
    {"web_device_reads_as_user_server", Parser::any, "155.2:7" W, PJ_SUCCESS, kD, "155.2:7" U, "155.2:7" U, 2, 7},
    {"web_user_reads_as_user_server",   Parser::any, "155" W,     PJ_SUCCESS, kU, "155" U, "155" U, 0, 0},
    {"colon_only_is_agent_0",   Parser::any, "155:3" U,       PJ_SUCCESS, kD, "155.0:3" U, "155.0:3" U, 0, 3},
    {"dot_only_is_device_0",    Parser::any, "155.4" U,       PJ_SUCCESS, kD, "155.4:0" U, "155.4:0" U, 4, 0},
    {"empty_device_is_user",    Parser::any, "155:" U,        PJ_SUCCESS, kU, "155" U, "155" U, 0, 0},
    {"empty_agent_is_user",     Parser::any, "155." U,        PJ_SUCCESS, kU, "155" U, "155" U, 0, 0},
    {"empty_device_keeps_agent", Parser::any, "155.1:" U,     PJ_SUCCESS, kD, "155.1:0" U, "155.1:0" U, 1, 0},
    {"negative_numbers_count_0", Parser::any, "155.-2:-1" U,  PJ_SUCCESS, kD, "155.0:0" U, "155" U, 0, 0},
    {"agent_stops_at_colon",    Parser::any, "155.12:34" U,   PJ_SUCCESS, kD, "155.12:34" U, "155.12:34" U, 12, 34},
    {"hex_and_octal_numbers",   Parser::any, "155.0x10:010" U, PJ_SUCCESS, kD, "155.16:8" U, "155.16:8" U, 16, 8},
    {"binary_device_number",    Parser::any, "155:11b" U,     PJ_SUCCESS, kD, "155.0:3" U, "155.0:3" U, 0, 3},
    /* The agent text runs to the end of the local part, so a binary
     * device number after an agent turns the agent text binary too. */
    {"binary_after_agent",      Parser::any, "155.1:11b" U,   PJ_EINVAL},
    {"number_cut_to_32_bits",   Parser::any, "155.4294967297:0" U, PJ_SUCCESS, kD, "155.1:0" U, "155.1:0" U, 1, 0},
    {"trailing_junk_after_number", Parser::any, "155.5x:6y" U, PJ_SUCCESS, kD, "155.5:6" U, "155.5:6" U, 5, 6},
    {"odd_characters_in_user",  Parser::any, "a b\t<&>" U,    PJ_SUCCESS, kU, "a b\t<&>" U, "a b\t<&>" U, 0, 0},
    {"group",                   Parser::any, "15551234567-1600000000" G, PJ_SUCCESS, kG,
                                "15551234567-1600000000" G, "15551234567-1600000000" G, 0, 0},
    {"call",                    Parser::any, "C0FFEE.1:2@call", PJ_SUCCESS, kC, "C0FFEE.1:2@call", "C0FFEE.1:2@call", 0, 0},
    /* bad texts */
    {"empty_text",              Parser::any, "",              PJ_EINVAL},
    {"no_at",                   Parser::any, "155.1:2",       PJ_EINVAL},
    {"empty_local_part",        Parser::any, U,               PJ_EINVAL},
    {"empty_call_id",           Parser::any, "@call",         PJ_EINVAL},
    {"empty_group_id",          Parser::any, G,               PJ_EINVAL},
    {"empty_user_number",       Parser::any, ".1:2" U,        PJ_EINVAL},
    {"colon_in_user_number",    Parser::any, "1:2.3" U,       PJ_EINVAL},
    {"agent_not_a_number",      Parser::any, "155.x:1" U,     PJ_EINVAL},
    {"device_not_a_number",     Parser::any, "155.1:z" U,     PJ_EINVAL},
    {"agent_text_is_separator", Parser::any, "155.:2" U,      PJ_EINVAL},
    {"binary_suffix_not_binary", Parser::any, "155:12b" U,    PJ_EINVAL},
    {"empty_server",            Parser::any, "155@",          PJ_EINVAL},
    {"unknown_server",          Parser::any, "155@other.example", PJ_EINVAL},
    {"server_with_suffix",      Parser::any, "155" U "x",     PJ_EINVAL},
    {"server_prefix_only",      Parser::any, "155@user.ko",   PJ_EINVAL},
    {"server_other_case",       Parser::any, "155@USER.KO.EXAMPLE", PJ_EINVAL},
    {"second_at_in_server",     Parser::any, "155" U U,       PJ_EINVAL},
    {"call_server_other_case",  Parser::any, "abc@CALL",      PJ_EINVAL},
    /* the user parser */
    {"user_of_user",            Parser::user, "155" U,        PJ_SUCCESS, kU, "155" U, "155" U, 0, 0},
    {"user_of_device",          Parser::user, "155.2:7" U,    PJ_SUCCESS, kU, "155" U, "155" U, 0, 0},
    {"user_of_web_device",      Parser::user, "155.2:7" W,    PJ_SUCCESS, kU, "155" U, "155" U, 0, 0},
    {"user_checks_agent",       Parser::user, "155.x" U,      PJ_EINVAL},
    {"user_of_call_is_ignored", Parser::user, "abc@call",     PJ_EIGNORED},
    {"user_of_group",           Parser::user, "1-2" G,        PJ_EINVAL},
    {"user_of_unknown_server",  Parser::user, "155@x",        PJ_EINVAL},
    {"user_without_at",         Parser::user, "155",          PJ_EINVAL},
    /* the device parser */
    {"device_of_user_is_primary", Parser::device, "155" U,    PJ_SUCCESS, kD, "155.0:0" U, "155" U, 0, 0},
    {"device_of_colon_form",    Parser::device, "155:3" U,    PJ_SUCCESS, kD, "155.0:3" U, "155.0:3" U, 0, 3},
    {"device_of_web_user",      Parser::device, "155" W,      PJ_SUCCESS, kD, "155.0:0" U, "155" U, 0, 0},
    {"device_of_call_is_ignored", Parser::device, "abc@call", PJ_EIGNORED},
    {"device_of_group",         Parser::device, "1-2" G,      PJ_EINVAL},
    {"device_bad_number",       Parser::device, "155.1:q" U,  PJ_EINVAL},
    /* the group parser */
    {"group_of_group",          Parser::group, "1-2" G,       PJ_SUCCESS, kG, "1-2" G, "1-2" G, 0, 0},
    {"group_of_user",           Parser::group, "155" U,       PJ_EINVAL},
    {"group_of_call",           Parser::group, "abc@call",    PJ_EINVAL},
    {"group_of_web",            Parser::group, "155" W,       PJ_EINVAL},
};
// clang-format on

pj_status_t run_parser(Parser p, pj_pool_t *pool, ko_call_jid **out, const char *text)
{
    // There is no default label, so a compiler can warn when a new kind is not handled. The
    // PJ_EBUG after the switch is a status no row expects, so a missed kind fails the test.
    switch (p) {
    case Parser::any: return ko_call_jid_parse(pool, out, text);
    case Parser::user: return ko_call_jid_parse_user(pool, out, text);
    case Parser::device: return ko_call_jid_parse_device(pool, out, text);
    case Parser::group: return ko_call_jid_parse_group(pool, out, text);
    }
    return PJ_EBUG;
}

// The same choice for the parsers that take a pointer and a length.
pj_status_t run_parser_str(Parser p, pj_pool_t *pool, ko_call_jid **out, const pj_str_t *text)
{
    switch (p) {
    case Parser::any: return ko_call_jid_parse_str(pool, out, text);
    case Parser::user: return ko_call_jid_parse_user_str(pool, out, text);
    case Parser::device: return ko_call_jid_parse_device_str(pool, out, text);
    case Parser::group: return ko_call_jid_parse_group_str(pool, out, text);
    }
    return PJ_EBUG;
}

// Checks a parse result against its row. Callers start with j set to null, so a null after a
// failure shows that the parser left the output alone.
void expect_parsed(const ParseCase &c, pj_status_t s, const ko_call_jid *j)
{
    ASSERT_EQ(s, c.status);
    if (c.status != PJ_SUCCESS) {
        EXPECT_EQ(j, nullptr) << "out is written only on success";
        return;
    }
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(ko_call_jid_get_type(j), c.type);
    EXPECT_EQ(str(&j->text), c.full);
    EXPECT_EQ(str(ko_call_jid_get_str(j)), c.use);
    expect_terminated(j->text);
    expect_terminated(j->primary_text);
    /* The local part is the text before "@". */
    std::string full(c.full);
    // The expected part is cut from the row's full text, so the table need not list it.
    EXPECT_EQ(str(ko_call_jid_local_part(j)), full.substr(0, full.find('@')));
    EXPECT_EQ(ko_call_jid_get_agent(j), c.agent);
    EXPECT_EQ(ko_call_jid_get_device_id(j), c.dev);
    if (c.type == kD) {
        // The printed form of a device has its agent number even when the input did not: "155:3"
        // becomes "155.0:3". Cutting at the dot therefore gives the user number for every device
        // row.
        EXPECT_EQ(str(ko_call_jid_device_user_part(j)), full.substr(0, full.find('.')));
        EXPECT_EQ(ko_call_jid_is_primary_device(j), c.agent == 0 && c.dev == 0);
        // The primary text exists for device 0:0 and for no other, and ko_call_jid_get_str()
        // relies on it to give the short form.
        EXPECT_EQ(j->primary_text.slen > 0, c.agent == 0 && c.dev == 0);
    } else {
        EXPECT_EQ(ko_call_jid_device_user_part(j), nullptr);
    }
}

// Joins the pool and server handling of the fixture with the rows of the table.
class KoCallJidParse : public KoCallJidTest, public ::testing::WithParamInterface<ParseCase>
{
};

TEST_P(KoCallJidParse, ZeroTerminatedText)
{
    const ParseCase &c = GetParam();
    /* An exact-size copy, so an over-read shows under the sanitizer. */
    std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    ko_call_jid *j = nullptr;
    pj_status_t st = run_parser(c.parser, pool_, &j, text.data());
    expect_parsed(c, st, j);
}

// The same rows without a zero at the end. A parser that looked for one would run past the vector,
// which the sanitizer reports.
TEST_P(KoCallJidParse, BoundedTextWithoutTerminator)
{
    const ParseCase &c = GetParam();
    std::vector<char> text(c.text, c.text + std::strlen(c.text));
    // The empty row is passed as a null pointer with length 0, and must be refused without reading
    // it.
    pj_str_t s{text.empty() ? nullptr : text.data(), (pj_ssize_t)text.size()};
    ko_call_jid *j = nullptr;
    pj_status_t st = run_parser_str(c.parser, pool_, &j, &s);
    expect_parsed(c, st, j);
}

// Runs both tests above once per row and names each run after the row.
INSTANTIATE_TEST_SUITE_P(Table, KoCallJidParse, ::testing::ValuesIn(kParseCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(KoCallJidTest, BoundedParseReadsOnlyItsLength)
{
    struct Case
    {
        const char *name;
        std::string bytes;
        // Length given to the parser. -1 stands for the whole buffer, which spares the rows with a
        // zero byte inside from counting it by hand.
        pj_ssize_t len;
        pj_status_t status;
        const char *full;
    };
    // The cases are cuts and extensions of this valid text. A length of 7 covers just "155.2:7",
    // so the "@" is in the buffer but outside the bound.
    const std::string good = "155.2:7" U;
    const Case cases[] = {
        {"followed_by_more_text", good + "garbage", (pj_ssize_t)good.size(), PJ_SUCCESS, "155.2:7" U},
        {"cut_inside_server", good, (pj_ssize_t)good.size() - 1, PJ_EINVAL, nullptr},
        {"cut_before_at", good, 7, PJ_EINVAL, nullptr},
        {"zero_byte_inside", std::string("155\0.2:7" U, sizeof("155\0.2:7" U) - 1), -1, PJ_EINVAL,
         nullptr},
        {"zero_byte_in_server", good + std::string(1, '\0') + "x", -1, PJ_EINVAL, nullptr},
        {"empty", "", 0, PJ_EINVAL, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size copy without a terminator, so that reading past the buffer shows under the
        // sanitizer.
        std::vector<char> buf(c.bytes.begin(), c.bytes.end());
        pj_str_t s{buf.empty() ? nullptr : buf.data(),
                   c.len < 0 ? (pj_ssize_t)buf.size() : c.len};
        ko_call_jid *j = nullptr;
        ASSERT_EQ(ko_call_jid_parse_str(pool_, &j, &s), c.status);
        if (c.full) {
            EXPECT_EQ(str(&j->text), c.full);
        }
    }
    // A negative length is refused like an empty text, before the null pointer is used.
    pj_str_t negative{nullptr, -1};
    ko_call_jid *j = nullptr;
    EXPECT_EQ(ko_call_jid_parse_str(pool_, &j, &negative), PJ_EINVAL);
}

TEST_F(KoCallJidTest, LongTextsParseWhole)
{
    /* No length bound in the parser itself: what does not fit a record
     * field is refused by the copy into it, not by cutting the JID. */
    for (size_t n : {1u, 79u, 80u, 4000u}) {
        // The lengths lie on both sides of 79, the most that a record field takes, to show that
        // the parser does not share that limit.
        SCOPED_TRACE(n);
        std::string text = std::string(n, '9') + ".1:2" U;
        ko_call_jid *j = parse(text.c_str());
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(str(&j->text), text);
        // The user part must cover all n digits and stop ahead of the dot.
        EXPECT_EQ(j->user_part.slen, (pj_ssize_t)n);
    }
    /* A number text this long cannot be a device number anyone sends. */
    for (size_t n : {63u, 64u}) {
        SCOPED_TRACE(n);
        // The digits are all zeros, so the value is 0 however many there are. Only the length of
        // the number text can decide: 63 digits pass and 64 are refused.
        std::string text = "155:" + std::string(n, '0') + U;
        ko_call_jid *j = nullptr;
        EXPECT_EQ(ko_call_jid_parse(pool_, &j, text.c_str()), n < 64 ? PJ_SUCCESS : PJ_EINVAL);
    }
}

/* ---------------------------------------------------------------- creating */

TEST_F(KoCallJidTest, CreatorsPrintTheTextForms)
{
    // A user number may not hold "@", "." or ":", since these end it or start the agent and
    // device. Groups and calls have no such parts, so "1-2.3" and "AB:CD" are accepted there,
    // while "@" is refused in a group id too.
    struct Case
    {
        const char *name;
        // A lambda per row, because the creators take different arguments.
        std::function<pj_status_t(ko_call_jid **)> make;
        pj_status_t status;
        int type;
        const char *full;
        const char *use;
    };
    const Case cases[] = {
        {"user", [&](ko_call_jid **o) { return ko_call_jid_create_user(pool_, o, "155"); },
         PJ_SUCCESS, kU, "155" U, "155" U},
        {"group", [&](ko_call_jid **o) { return ko_call_jid_create_group(pool_, o, "1-2.3"); },
         PJ_SUCCESS, kG, "1-2.3" G, "1-2.3" G},
        {"call", [&](ko_call_jid **o) { return ko_call_jid_create_call(pool_, o, "AB:CD"); },
         PJ_SUCCESS, kC, "AB:CD@call", "AB:CD@call"},
        {"device", [&](ko_call_jid **o) { return ko_call_jid_create_device(pool_, o, "155", 2, 7); },
         PJ_SUCCESS, kD, "155.2:7" U, "155.2:7" U},
        {"device_primary",
         [&](ko_call_jid **o) { return ko_call_jid_create_device(pool_, o, "155", 0, 0); },
         PJ_SUCCESS, kD, "155.0:0" U, "155" U},
        {"device_largest_numbers",
         [&](ko_call_jid **o) {
             // The largest 32-bit signed value for both numbers gives the longest number text a
             // creator can print. It has to fit whole and parse back.
             return ko_call_jid_create_device(pool_, o, "155", 2147483647, 2147483647);
         },
         PJ_SUCCESS, kD, "155.2147483647:2147483647" U, "155.2147483647:2147483647" U},
        {"device_negative_agent",
         [&](ko_call_jid **o) { return ko_call_jid_create_device(pool_, o, "155", -1, 0); },
         PJ_EINVAL},
        {"device_negative_device",
         [&](ko_call_jid **o) { return ko_call_jid_create_device(pool_, o, "155", 0, -1); },
         PJ_EINVAL},
        {"user_empty", [&](ko_call_jid **o) { return ko_call_jid_create_user(pool_, o, ""); },
         PJ_EINVAL},
        {"user_with_at", [&](ko_call_jid **o) { return ko_call_jid_create_user(pool_, o, "a@b"); },
         PJ_EINVAL},
        {"user_with_dot", [&](ko_call_jid **o) { return ko_call_jid_create_user(pool_, o, "1.2"); },
         PJ_EINVAL},
        {"user_with_colon",
         [&](ko_call_jid **o) { return ko_call_jid_create_user(pool_, o, "1:2"); }, PJ_EINVAL},
        {"device_user_with_colon",
         [&](ko_call_jid **o) { return ko_call_jid_create_device(pool_, o, "1:2", 1, 1); },
         PJ_EINVAL},
        {"group_with_at",
         [&](ko_call_jid **o) { return ko_call_jid_create_group(pool_, o, "1@2"); }, PJ_EINVAL},
        {"call_empty", [&](ko_call_jid **o) { return ko_call_jid_create_call(pool_, o, ""); },
         PJ_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ko_call_jid *j = nullptr;
        ASSERT_EQ(c.make(&j), c.status);
        if (c.status != PJ_SUCCESS) {
            EXPECT_EQ(j, nullptr);
            continue;
        }
        EXPECT_EQ(j->type, c.type);
        EXPECT_EQ(str(&j->text), c.full);
        EXPECT_EQ(str(ko_call_jid_get_str(j)), c.use);
        expect_terminated(j->text);
        /* What a creator prints reads back as the same JID. */
        ko_call_jid *back = nullptr;
        ASSERT_EQ(ko_call_jid_parse(pool_, &back, j->text.ptr), PJ_SUCCESS);
        EXPECT_TRUE(ko_call_jid_equals_same_type(j, back));
        // Equality goes by the text, so the numbers the parser read from it need a check of their
        // own.
        EXPECT_EQ(ko_call_jid_get_agent(back), ko_call_jid_get_agent(j));
        EXPECT_EQ(ko_call_jid_get_device_id(back), ko_call_jid_get_device_id(j));
    }
}

TEST_F(KoCallJidTest, UserAndDeviceConvertBothWays)
{
    ko_call_jid *user = parse("155" U);
    ko_call_jid *primary = nullptr;
    // A user turned into a device becomes the primary one, 0:0. Its full text shows the zeros
    // while the text in use is the same as the user's.
    ASSERT_EQ(ko_call_jid_device_from_user(pool_, &primary, user), PJ_SUCCESS);
    EXPECT_EQ(str(&primary->text), "155.0:0" U);
    EXPECT_EQ(str(ko_call_jid_device_str(primary)), "155" U);
    EXPECT_TRUE(ko_call_jid_is_primary_device(primary));

    ko_call_jid *back = nullptr;
    // Going from device to user drops the agent and device numbers, so 3:4 leaves no trace.
    ASSERT_EQ(ko_call_jid_user_from_device(pool_, &back, device("155", 3, 4)), PJ_SUCCESS);
    EXPECT_TRUE(ko_call_jid_equals_same_type(back, user));

    // Shared by the refused calls below, so one null check at the end covers all three.
    ko_call_jid *out = nullptr;
    EXPECT_EQ(ko_call_jid_device_from_user(pool_, &out, primary), PJ_EINVAL) << "not a user";
    EXPECT_EQ(ko_call_jid_user_from_device(pool_, &out, user), PJ_EINVAL) << "not a device";
    EXPECT_EQ(ko_call_jid_device_from_user(pool_, &out, parse("1-2" G)), PJ_EINVAL);
    EXPECT_EQ(out, nullptr);
}

TEST_F(KoCallJidTest, NullArgumentsAreRefused)
{
    ko_call_jid *j = nullptr, *user = parse("1" U), *dev = device("1", 1, 1);
    ko_call_participant_jid *p = nullptr;
    // pj_str() takes a non-const pointer, although the text is only read here.
    pj_str_t t = pj_str(const_cast<char *>("1" U));
    // Every entry has one null argument and is otherwise valid, so PJ_EINVAL can come from that
    // argument alone.
    const std::function<pj_status_t()> calls[] = {
        [&] { return ko_call_jid_create_user(nullptr, &j, "1"); },
        [&] { return ko_call_jid_create_user(pool_, nullptr, "1"); },
        [&] { return ko_call_jid_create_user(pool_, &j, nullptr); },
        [&] { return ko_call_jid_create_group(pool_, &j, nullptr); },
        [&] { return ko_call_jid_create_call(pool_, &j, nullptr); },
        [&] { return ko_call_jid_create_device(pool_, &j, nullptr, 0, 0); },
        [&] { return ko_call_jid_create_device(nullptr, &j, "1", 0, 0); },
        [&] { return ko_call_jid_device_from_user(pool_, &j, nullptr); },
        [&] { return ko_call_jid_user_from_device(pool_, &j, nullptr); },
        [&] { return ko_call_jid_parse(pool_, &j, nullptr); },
        [&] { return ko_call_jid_parse(nullptr, &j, "1" U); },
        [&] { return ko_call_jid_parse_user(pool_, nullptr, "1" U); },
        [&] { return ko_call_jid_parse_device(pool_, &j, nullptr); },
        [&] { return ko_call_jid_parse_group(pool_, &j, nullptr); },
        [&] { return ko_call_jid_parse_str(pool_, &j, nullptr); },
        [&] { return ko_call_jid_parse_device_str(nullptr, &j, &t); },
        [&] { return ko_call_jid_clone(pool_, &j, nullptr); },
        [&] { return ko_call_jid_clone(nullptr, &j, user); },
        [&] { return ko_call_jid_clone_device(pool_, nullptr, dev); },
        [&] { return ko_call_jid_clone_any(pool_, &j, nullptr); },
        [&] { return ko_call_participant_jid_create(pool_, &p, nullptr, 1, &dev); },
        [&] { return ko_call_participant_jid_create(pool_, &p, user, 1, nullptr); },
        [&] { return ko_call_participant_jid_create(nullptr, &p, user, 1, &dev); },
        [&] { return ko_call_participant_jid_clone(pool_, &p, nullptr); },
    };
    // The entries have no names, so the trace gives their position counted from 0.
    int i = 0;
    for (const auto &call : calls) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(call(), PJ_EINVAL);
    }
    // The calls share j and p, so a single write by any of them would show here.
    EXPECT_EQ(j, nullptr);
    EXPECT_EQ(p, nullptr);

    /* Readers answer NULL with nothing, never a crash. */
    EXPECT_EQ(ko_call_jid_get_type(nullptr), KO_CALL_JID_TYPE_NONE);
    EXPECT_EQ(ko_call_jid_as_user(nullptr), nullptr);
    EXPECT_EQ(ko_call_jid_get_str(nullptr), nullptr);
    EXPECT_EQ(ko_call_jid_device_str(nullptr), nullptr);
    EXPECT_EQ(ko_call_jid_local_part(nullptr), nullptr);
    EXPECT_EQ(ko_call_jid_get_agent(nullptr), 0);
    EXPECT_FALSE(ko_call_jid_is_primary_device(nullptr));
    EXPECT_EQ(ko_call_jid_str_ptr(nullptr), nullptr);
    EXPECT_EQ(ko_call_jid_str_len(nullptr), 0);
    EXPECT_EQ(ko_call_participant_jid_user(nullptr), nullptr);
    EXPECT_EQ(ko_call_participant_jid_device_count(nullptr), 0u);
    EXPECT_EQ(ko_call_participant_jid_get_device(nullptr, 0), nullptr);
}

TEST_F(KoCallJidTest, AsKindGivesTheJidOnlyForItsKind)
{
    // One JID of each kind. The conversions give back the same pointer, not a copy, or null when
    // the kind is another.
    ko_call_jid *u = parse("1" U), *d = parse("1.1:1" U), *c = parse("x@call"), *g = parse("1-2" G);
    EXPECT_EQ(ko_call_jid_as_user(u), u);
    EXPECT_EQ(ko_call_jid_as_user(d), nullptr);
    EXPECT_EQ(ko_call_jid_as_device(d), d);
    EXPECT_EQ(ko_call_jid_as_device(u), nullptr);
    EXPECT_EQ(ko_call_jid_as_call(c), c);
    EXPECT_EQ(ko_call_jid_as_call(g), nullptr);
    EXPECT_EQ(ko_call_jid_device_user_part(u), nullptr);
    EXPECT_EQ(ko_call_jid_get_agent(u), 0);
    EXPECT_FALSE(ko_call_jid_is_primary_device(u)) << "a user JID is no device";
}

/* ----------------------------------------------------------------- cloning */

enum class Cloner { plain, device, any };

// Picks the clone function by kind. As with the parsers, PJ_EBUG matches no expected status and so
// reveals a missed kind.
pj_status_t run_clone(Cloner c, pj_pool_t *pool, ko_call_jid **out, const ko_call_jid *src)
{
    switch (c) {
    case Cloner::plain: return ko_call_jid_clone(pool, out, src);
    case Cloner::device: return ko_call_jid_clone_device(pool, out, src);
    case Cloner::any: return ko_call_jid_clone_any(pool, out, src);
    }
    return PJ_EBUG;
}

TEST_F(KoCallJidTest, ClonesAreDeepAndOutliveTheSourcePool)
{
    // The three functions accept different kinds: the plain one refuses devices, the device one
    // takes nothing else, and the any form takes users, calls and devices but no groups.
    struct Case
    {
        const char *name;
        const char *text;
        Cloner cloner;
        pj_status_t status;
    };
    const Case cases[] = {
        {"user_plain", "155" U, Cloner::plain, PJ_SUCCESS},
        {"group_plain", "1-2" G, Cloner::plain, PJ_SUCCESS},
        {"call_plain", "abc@call", Cloner::plain, PJ_SUCCESS},
        {"device_plain_refused", "155.1:2" U, Cloner::plain, PJ_EINVAL},
        {"device_device", "155.1:2" U, Cloner::device, PJ_SUCCESS},
        {"primary_device_device", "155.0:0" U, Cloner::device, PJ_SUCCESS},
        {"user_device_refused", "155" U, Cloner::device, PJ_EINVAL},
        {"user_any", "155" U, Cloner::any, PJ_SUCCESS},
        {"call_any", "abc@call", Cloner::any, PJ_SUCCESS},
        {"device_any", "155.0:0" U, Cloner::any, PJ_SUCCESS},
        {"group_any_refused", "1-2" G, Cloner::any, PJ_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The source gets a pool of its own so that it can be released while the copy lives on in
        // pool_.
        pj_pool_t *src_pool = pj_pool_create(&cp_.factory, "src", 512, 512, nullptr);
        ASSERT_NE(src_pool, nullptr);
        ko_call_jid *src = nullptr;
        ASSERT_EQ(ko_call_jid_parse(src_pool, &src, c.text), PJ_SUCCESS);
        // A shallow copy whose text pointers die with the source pool. Only its type, domain and
        // numbers are read later; the texts are saved as strings for that reason.
        const ko_call_jid want = *src;
        const std::string want_text = str(&src->text), want_use = str(ko_call_jid_get_str(src)),
                          want_local = str(&src->local_part), want_user = str(&src->user_part);

        ko_call_jid *copy = nullptr;
        pj_status_t s = run_clone(c.cloner, pool_, &copy, src);
        // Releasing before any check means that a clone which still pointed into the source would
        // be read after its memory was given up.
        pj_pool_release(src_pool);      /* the copy must not need it */
        ASSERT_EQ(s, c.status);
        if (s != PJ_SUCCESS) {
            EXPECT_EQ(copy, nullptr);
            continue;
        }
        EXPECT_EQ(copy->type, want.type);
        EXPECT_EQ(copy->domain, want.domain);
        EXPECT_EQ(str(&copy->text), want_text);
        EXPECT_EQ(str(ko_call_jid_get_str(copy)), want_use);
        EXPECT_EQ(str(&copy->local_part), want_local);
        EXPECT_EQ(str(&copy->user_part), want_user);
        EXPECT_EQ(copy->agent, want.agent);
        EXPECT_EQ(copy->device, want.device);
        expect_terminated(copy->text);
        expect_terminated(copy->primary_text);
        /* The parts point into the copy's own text. */
        EXPECT_EQ(copy->local_part.ptr, copy->text.ptr);
        // For a device the user number starts the text, so both parts share one start pointer.
        if (copy->type == kD) {
            EXPECT_EQ(copy->user_part.ptr, copy->text.ptr);
        }
    }
}

TEST_F(KoCallJidTest, ExhaustedPoolGivesNoMemoryAndNoJid)
{
    /* Pools that cannot grow, from too small for the record up to enough:
     * every step either fails with PJ_ENOMEM and leaves out alone, or
     * succeeds whole. */
    const std::string text = std::string(300, '7') + ".1:2" U;
    // The long source comes from a pool that can grow. Its 300 digits make the text itself too
    // much for the smallest pools.
    ko_call_jid *src = parse(text.c_str());
    ASSERT_NE(src, nullptr);
    bool saw_nomem = false, saw_ok = false;
    // Walks through 63 sizes in steps of 32, so that memory runs out at different allocations.
    for (pj_size_t size = 64; size <= 2048; size += 32) {
        SCOPED_TRACE(size);
        // An increment of 0 means that the pool cannot grow, so an allocation that does not fit
        // fails instead of adding a block.
        pj_pool_t *p = pj_pool_create(&cp_.factory, "tight", size, 0, nullptr);
        ASSERT_NE(p, nullptr);
        ko_call_jid *a = nullptr, *b = nullptr;
        pj_status_t sp = ko_call_jid_parse(p, &a, text.c_str());
        // The clone works with what the parse left over, which gives it other points of failure
        // than the parse at the same size.
        pj_status_t sc = ko_call_jid_clone_device(p, &b, src);
        // Checks both results by the same rule: a full text on success, an untouched null on
        // PJ_ENOMEM, and no other status.
        for (auto [s, j] : {std::pair{sp, a}, std::pair{sc, b}}) {
            ASSERT_TRUE(s == PJ_SUCCESS || s == PJ_ENOMEM) << s;
            if (s == PJ_SUCCESS) {
                saw_ok = true;
                EXPECT_EQ(str(&j->text), text);
            } else {
                saw_nomem = true;
                EXPECT_EQ(j, nullptr);
            }
        }
        pj_pool_release(p);
    }
    // Both outcomes must have occurred. If every size had failed or every size had fitted, the
    // loop would have shown nothing about the boundary.
    EXPECT_TRUE(saw_nomem);
    EXPECT_TRUE(saw_ok);
}

/* ------------------------------------------------------------- comparison */

TEST_F(KoCallJidTest, EqualityIsByFullText)
{
    // The web server reads as the user server, so these two end up with the same text and compare
    // equal.
    ko_call_jid *user = parse("155" U), *web_user = parse("155" W);
    ko_call_jid *primary = parse("155.0:0" U), *primary2 = device("155", 0, 0);
    ko_call_jid *dev = parse("155.1:2" U), *other = parse("156.1:2" U);
    /* A group record that happens to carry a user's text. */
    ko_call_jid fake_group = *user;
    fake_group.type = kJidTypeGroup;

    struct Case
    {
        const char *name;
        const ko_call_jid *a, *b;
        // The user and its primary device are not equal, because "155" and "155.0:0" are compared
        // in full and not in the form in use.
        bool equal, same_type;
    };
    const Case cases[] = {
        {"same_pointer", dev, dev, true, true},
        {"both_null", nullptr, nullptr, true, true},
        {"null_and_jid", nullptr, dev, false, false},
        {"jid_and_null", dev, nullptr, false, false},
        {"web_and_user_server", user, web_user, true, true},
        {"primary_made_two_ways", primary, primary2, true, true},
        {"user_and_its_primary_device", user, primary, false, false},
        {"other_user_number", dev, other, false, false},
        {"same_text_other_kind", user, &fake_group, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ko_call_jid_equals(c.a, c.b), c.equal);
        // Swapping the arguments must not change the answer, which matters for the rows with one
        // null.
        EXPECT_EQ(ko_call_jid_equals(c.b, c.a), c.equal);
        EXPECT_EQ(ko_call_jid_equals_same_type(c.a, c.b), c.same_type);
    }
}

/* ----------------------------------------------------------- short log form */

TEST_F(KoCallJidTest, ShortLogFormHidesAllButFourCharacters)
{
    // The number before the server, agent or dash is cut to its last four characters: 15551234567
    // becomes 4567. A shorter number stays whole. A group without a dash gives the last four
    // characters of the entire text, hence "mple", and a call id is not cut.
    struct Case
    {
        const char *text;
        const char *log;
    };
    // clang-format off
    const Case cases[] = {
        {"15551234567" U,             "4567" U},
        {"12345" U,                   "2345" U},
        {"1234" U,                    "1234" U},
        {"155" U,                     "155" U},
        {"15551234567.2:7" U,         "4567.2:7" U},
        {"155.2:7" U,                 "155.2:7" U},
        {"15551234567-1600000000" G,  "4567-1600000000" G},
        {"1234-99" G,                 "1234-99" G},
        {"12-99" G,                   "12-99" G},
        {"abcdef" G,                  "mple"},
        {"C0FFEE0123456789@call",     "C0FFEE0123456789@call"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ko_call_jid *j = parse(c.text);
        ASSERT_NE(j, nullptr);
        // The result is a view into the JID and not a copy, so it can be used as long as the JID's
        // memory exists.
        pj_str_t l = ko_call_jid_get_log_str(j);
        EXPECT_EQ(str(&l), c.log);
        // The separate pointer and length calls must describe the same slice as the string form.
        EXPECT_EQ(std::string(ko_call_jid_log_ptr(j), (size_t)ko_call_jid_log_len(j)), c.log);
        /* A slice of the JID's own text, ending with it. */
        EXPECT_EQ(l.ptr + l.slen, j->text.ptr + j->text.slen);
    }
    // A null JID gives length 0 and an empty text rather than a null pointer, so a log call can
    // print it as it is.
    EXPECT_EQ(ko_call_jid_log_len(nullptr), 0);
    EXPECT_STREQ(ko_call_jid_log_ptr(nullptr), "");
}

TEST_F(KoCallJidTest, ShortLogFormIgnoresDashesInTheGroupServer)
{
    // Puts a dash into the group server and leaves the other two as they are.
    ASSERT_EQ(ko_call_jid_set_servers(nullptr, "grp-srv.example", nullptr), PJ_SUCCESS);
    ko_call_jid *j = parse("123456789@grp-srv.example");
    ASSERT_NE(j, nullptr);
    // Taking the dash in the server for the one in the id would give "@grp-srv.example", which is
    // 16 characters and not 4.
    EXPECT_EQ(ko_call_jid_log_len(j), 4) << "no dash in the id: only the last four";
}

/* --------------------------------------------------------- participant JIDs */

struct DeviceNumbers
{
    // 0 and 0 together mark a primary device; agent 0 with device 1 does not.
    int agent, dev;
};

struct ParticipantCase
{
    const char *name;
    std::vector<DeviceNumbers> devices;
    pj_status_t status;
    // The entry at position i is the input index expected in slot i. {3, 1, 2, 0} says that input
    // 3 now leads and input 0 took its place, so the primary is swapped to the front and the
    // others do not shift.
    std::vector<int> order;     /* indices of the input devices, slot by slot */
};

// With two primaries just the last one is swapped with slot 0: the order is {3, 1, 2, 0}, whereas
// swapping each in turn would give {3, 0, 2, 1}. One to five devices are accepted, none and six
// are refused.
const ParticipantCase kParticipantCases[] = {
    {"one_device", {{1, 2}}, PJ_SUCCESS, {0}},
    {"one_primary", {{0, 0}}, PJ_SUCCESS, {0}},
    {"primary_second_moves_first", {{1, 2}, {0, 0}}, PJ_SUCCESS, {1, 0}},
    {"three_no_primary", {{1, 1}, {2, 2}, {3, 3}}, PJ_SUCCESS, {0, 1, 2}},
    {"four_primary_last", {{1, 1}, {2, 2}, {3, 3}, {0, 0}}, PJ_SUCCESS, {3, 1, 2, 0}},
    {"five_primary_middle", {{1, 1}, {2, 2}, {0, 0}, {3, 3}, {4, 4}}, PJ_SUCCESS, {2, 1, 0, 3, 4}},
    {"five_primary_first_stays", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, PJ_SUCCESS,
     {0, 1, 2, 3, 4}},
    {"two_primaries_last_moves", {{1, 1}, {0, 0}, {2, 2}, {0, 0}}, PJ_SUCCESS, {3, 1, 2, 0}},
    {"agent_0_device_1_is_not_primary", {{1, 0}, {0, 1}}, PJ_SUCCESS, {0, 1}},
    {"none", {}, PJ_EINVAL, {}},
    {"six", {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {0, 0}}, PJ_EINVAL, {}},
};

// Adds the rows of the participant table to the fixture.
class KoCallJidParticipant : public KoCallJidTest,
                             public ::testing::WithParamInterface<ParticipantCase>
{
};

TEST_P(KoCallJidParticipant, CreateOrdersAndCloneCopies)
{
    const ParticipantCase &c = GetParam();
    // Holds the user, the devices and the participant, so that all of them can go at once before
    // the clone is checked.
    pj_pool_t *src = pj_pool_create(&cp_.factory, "src", 512, 512, nullptr);
    ASSERT_NE(src, nullptr);
    ko_call_jid *user = nullptr;
    ASSERT_EQ(ko_call_jid_create_user(src, &user, "15551234567"), PJ_SUCCESS);
    std::vector<ko_call_jid *> devs;
    for (const DeviceNumbers &d : c.devices) {
        // The slot is added first and then filled through its address. That address is used before
        // the next push_back, which could move the elements.
        devs.push_back(nullptr);
        ASSERT_EQ(ko_call_jid_create_device(src, &devs.back(), "15551234567", d.agent, d.dev),
                  PJ_SUCCESS);
    }
    // An empty vector may give a null pointer. The dummy array keeps the pointer valid, so the
    // refusal of the empty row comes from the count.
    ko_call_jid *dummy = nullptr;
    ko_call_jid *const *arr = devs.empty() ? &dummy : devs.data();

    ko_call_participant_jid *p = nullptr;
    ASSERT_EQ(ko_call_participant_jid_create(src, &p, user, devs.size(), arr), c.status);
    if (c.status != PJ_SUCCESS) {
        EXPECT_EQ(p, nullptr);
        // Nothing was created for a refused row, so only the source pool is left to give back.
        pj_pool_release(src);
        return;
    }
    EXPECT_EQ(ko_call_participant_jid_user(p), user) << "referenced, not copied";
    ASSERT_EQ(ko_call_participant_jid_device_count(p), devs.size());
    for (size_t i = 0; i < c.order.size(); ++i)
        EXPECT_EQ(ko_call_participant_jid_get_device(p, i), devs[c.order[i]]) << i;
    // The index equal to the count is the first one out of range and gives null, as does one far
    // beyond.
    EXPECT_EQ(ko_call_participant_jid_get_device(p, devs.size()), nullptr);
    EXPECT_EQ(ko_call_participant_jid_get_device(p, 1000), nullptr);

    /* The clone keeps the order and owns every JID. */
    ko_call_participant_jid *q = nullptr;
    ASSERT_EQ(ko_call_participant_jid_clone(pool_, &q, p), PJ_SUCCESS);
    std::vector<std::string> want;
    // Saves the texts in slot order, after the swap, as the devices themselves are about to be
    // released.
    for (size_t i = 0; i < devs.size(); ++i)
        want.push_back(str(&p->devices[i]->text));
    pj_pool_release(src);       /* everything the source used is gone */
    ASSERT_EQ(ko_call_participant_jid_device_count(q), devs.size());
    EXPECT_EQ(str(&q->user->text), "15551234567" U);
    for (size_t i = 0; i < devs.size(); ++i) {
        SCOPED_TRACE(i);
        const ko_call_jid *d = ko_call_participant_jid_get_device(q, i);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(str(&d->text), want[i]);
        // The clone of device 0:0 must still have its short form, so the primary text has to be
        // copied as well and not just the full one.
        EXPECT_EQ(str(ko_call_jid_get_str(d)),
                  want[i] == "15551234567.0:0" U ? "15551234567" U : want[i]);
        EXPECT_EQ(ko_call_jid_get_type(d), kD);
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, KoCallJidParticipant, ::testing::ValuesIn(kParticipantCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(KoCallJidTest, ParticipantRefusesWrongKindsAndNullDevices)
{
    ko_call_jid *user = parse("155" U), *dev = device("155", 1, 1);
    ko_call_participant_jid *p = nullptr;
    // The bad entry comes second in both arrays, so checking the first device is not enough to
    // refuse them.
    ko_call_jid *with_null[] = {dev, nullptr};
    ko_call_jid *with_user[] = {dev, user};
    EXPECT_EQ(ko_call_participant_jid_create(pool_, &p, user, 2, with_null), PJ_EINVAL);
    EXPECT_EQ(ko_call_participant_jid_create(pool_, &p, user, 2, with_user), PJ_EINVAL);
    EXPECT_EQ(ko_call_participant_jid_create(pool_, &p, dev, 1, &dev), PJ_EINVAL)
        << "the user JID must be a user";
    EXPECT_EQ(p, nullptr);

    /* A damaged count is not followed past the array. */
    ko_call_participant_jid bad{};
    bad.user = user;
    // One more than the five slots a participant can have. Index 5 is below this count but past
    // the last slot, so the lookup must respect the array as well as the count.
    bad.device_count = 6;
    EXPECT_EQ(ko_call_participant_jid_clone(pool_, &p, &bad), PJ_EINVAL);
    EXPECT_EQ(ko_call_participant_jid_get_device(&bad, 5), nullptr);
}

/* ------------------------------------------------------------------ servers */

TEST_F(KoCallJidTest, ServerSettingsDriveParsingAndPrinting)
{
    // Made under the default servers and looked at again after the change, to show that a JID
    // keeps its own text.
    ko_call_jid *before = parse("155" U);
    ASSERT_EQ(ko_call_jid_set_servers("u.test", "g.test", "w.test"), PJ_SUCCESS);
    EXPECT_STREQ(ko_call_jid_domain_to_str(KO_CALL_JID_DOMAIN_USER), "u.test");
    EXPECT_STREQ(ko_call_jid_domain_to_str(KO_CALL_JID_DOMAIN_GROUP), "g.test");
    EXPECT_STREQ(ko_call_jid_domain_to_str(KO_CALL_JID_DOMAIN_CALL), "call");
    // The numbers of the domains have a gap at 2. It gives null, the same as a number out of
    // range.
    EXPECT_EQ(ko_call_jid_domain_to_str(2), nullptr);
    EXPECT_EQ(ko_call_jid_domain_to_str(-1), nullptr);
    EXPECT_STREQ(ko_call_jid_web_user_server(), "w.test");

    // The web server is accepted as input but not printed; the text comes out with the new user
    // server.
    EXPECT_EQ(str(&parse("155.1:2@w.test")->text), "155.1:2@u.test");
    EXPECT_EQ(parse("1-2@g.test")->type, kG);
    ko_call_jid *j = nullptr;
    EXPECT_EQ(ko_call_jid_parse(pool_, &j, "155" U), PJ_EINVAL) << "old server no longer known";
    EXPECT_EQ(str(&before->text), "155" U) << "JIDs made before keep their text";

    // Null leaves a server as it is, so the user server is still the one from the first change and
    // not the default.
    ASSERT_EQ(ko_call_jid_set_servers(nullptr, nullptr, "w2.test"), PJ_SUCCESS);
    EXPECT_STREQ(ko_call_jid_domain_to_str(KO_CALL_JID_DOMAIN_USER), "u.test") << "NULL keeps";
    EXPECT_STREQ(ko_call_jid_web_user_server(), "w2.test");

    ko_call_jid_reset_servers();
    EXPECT_STREQ(ko_call_jid_domain_to_str(KO_CALL_JID_DOMAIN_USER),
                 KO_CALL_JID_DEFAULT_USER_SERVER);
}

/* One thread switches between two settings while others make, parse and
 * print JIDs: each JID is made from one whole setting (its text and its
 * primary text name the same server, a web text reads as that setting's
 * user server) and every server text read is one of the two, never a mix.
 * Run under ThreadSanitizer this also shows the readers race nothing. */
TEST_F(KoCallJidTest, ServersSetWhileOtherThreadsUseJidsAreSeenWhole)
{
    struct Setting
    {
        std::string user, group, web;
    };
    // The two settings differ much in length, and the one with the long user name has the short
    // web name. A text put together from both would match neither.
    const Setting kSettings[2] = {
        {std::string(40, 'a') + ".example", std::string(30, 'g') + ".example", "wa.example"},
        {"b.example", "gb.example", std::string(50, 'w') + ".example"},
    };
    constexpr int kSets = 2000;
    // A pjlib pool must not be used by several threads at once, so each reader gets its own.
    constexpr int kReaders = 3;
    std::vector<pj_pool_t *> pools;
    for (int i = 0; i < kReaders; ++i)
        pools.push_back(pool("reader", 4000, 4000));

    // Set before the threads start. A reader that saw the default servers would count them as bad.
    ASSERT_EQ(ko_call_jid_set_servers(kSettings[1].user.c_str(), kSettings[1].group.c_str(),
                                      kSettings[1].web.c_str()),
              PJ_SUCCESS);
    std::atomic<bool> done{false};
    // Readers add up their failures here, and the main thread checks the sum once after joining
    // them.
    std::atomic<int> bad{0};
    auto reader = [&](pj_pool_t *p) {
        int rounds = 0;
        // Runs until the writer is done but for at least 100 rounds, so a reader that starts late
        // still does some work.
        while (!done.load() || rounds < 100) {
            ++rounds;
            // The writer may switch settings between this call and the comparison, so the text
            // behind the pointer has to stay readable and unchanged after a switch.
            const char *server = ko_call_jid_domain_to_str(KO_CALL_JID_DOMAIN_USER);
            if (server != kSettings[0].user && server != kSettings[1].user)
                ++bad;
            ko_call_jid *dev = nullptr;
            if (ko_call_jid_create_device(p, &dev, "155", 0, 0) != PJ_SUCCESS) {
                ++bad;
            } else {
                std::string full = str(&dev->text), primary = str(&dev->primary_text);
                // Device 0:0 has two texts, each with a server. Comparing them from the "@" on
                // shows whether both came from one setting.
                if (full.substr(full.find('@')) != primary.substr(primary.find('@')))
                    ++bad;
            }
            for (const Setting &st : kSettings) {
                ko_call_jid *j = nullptr;
                std::string text = "9@" + st.web;
                pj_status_t s = ko_call_jid_parse(p, &j, text.c_str());
                if (s == PJ_SUCCESS ? str(&j->text) != "9@" + st.user : s != PJ_EINVAL)
                    ++bad;
            }
            // Drops the JIDs of this round, so the pool does not grow with the number of rounds.
            // No pointer to them is used again.
            pj_pool_reset(p);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i)
        threads.emplace_back(reader, pools[(size_t)i]);
    for (int i = 0; i < kSets; ++i) {
        // Alternates between the two settings, so that each call is a real change.
        const Setting &st = kSettings[i % 2];
        if (ko_call_jid_set_servers(st.user.c_str(), st.group.c_str(), st.web.c_str()) !=
            PJ_SUCCESS)
            ++bad;
    }
    // Raised after the last change; the join then makes sure that no reader is running when the
    // count is read.
    done.store(true);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(KoCallJidTest, BadServerSettingsChangeNothing)
{
    // One name at the limit and one a character beyond it, to place the bound exactly.
    const std::string longest(KO_CALL_JID_MAX_SERVER_LEN, 's');
    const std::string too_long(KO_CALL_JID_MAX_SERVER_LEN + 1, 's');
    struct Case
    {
        const char *name;
        const char *user, *group, *web;
        pj_status_t status;
    };
    // Servers are compared with those that stay in force as well: a new web server equal to the
    // current user server is refused although it is the only one given. The call server may not be
    // reused either.
    const Case cases[] = {
        {"empty", "", nullptr, nullptr, PJ_EINVAL},
        {"with_at", "u@x", nullptr, nullptr, PJ_EINVAL},
        {"call_server", nullptr, "call", nullptr, PJ_EINVAL},
        {"user_equals_group", "same", "same", nullptr, PJ_EINVAL},
        {"web_equals_current_user", nullptr, nullptr, KO_CALL_JID_DEFAULT_USER_SERVER, PJ_EINVAL},
        {"too_long", too_long.c_str(), nullptr, nullptr, PJ_EINVAL},
        {"longest", longest.c_str(), nullptr, nullptr, PJ_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from the defaults, so the expected names do not depend on the rows
        // before.
        ko_call_jid_reset_servers();
        ASSERT_EQ(ko_call_jid_set_servers(c.user, c.group, c.web), c.status);
        // A refused setting must leave the default user server in place, even in the row where the
        // user name was fine by itself and the clash was with the group.
        const char *want = c.status == PJ_SUCCESS ? c.user : KO_CALL_JID_DEFAULT_USER_SERVER;
        EXPECT_STREQ(ko_call_jid_domain_to_str(KO_CALL_JID_DOMAIN_USER), want);
        EXPECT_STREQ(ko_call_jid_domain_to_str(KO_CALL_JID_DOMAIN_GROUP),
                     KO_CALL_JID_DEFAULT_GROUP_SERVER);
    }
}

/* ------------------------------------------------------- record-field copy */

TEST_F(KoCallJidTest, RecordFieldTakesAtMost79Characters)
{
    // A record field holds 79 characters and the zero that ends them, so 79 is copied and 80
    // refused. Length 0 is a valid copy that yields an empty field.
    struct Case
    {
        size_t length;
        bool copied;
    };
    const Case cases[] = {{0, true}, {1, true}, {79, true}, {80, false}, {300, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<char> text(c.length, 'j');      /* no terminator: bounded */
        pj_str_t s{text.empty() ? nullptr : text.data(), (pj_ssize_t)text.size()};
        // The guard byte lies straight after the field, so a write of one byte too many changes
        // it.
        struct
        {
            char field[KO_CALL_JID_CSTR_SIZE];
            char guard;
        } rec;
        std::memset(&rec, 'x', sizeof(rec));
        // Ends the filler, so that an untouched field reads as a string of 79 "x".
        rec.field[KO_CALL_JID_CSTR_SIZE - 1] = '\0';
        log_.clear();
        pj_status_t st = COPY_KO_STR_TO_CSTR(rec.field, &s);
        EXPECT_EQ(st, c.copied ? PJ_SUCCESS : PJ_ETOOSMALL);
        const std::string want =
            c.copied ? std::string(c.length, 'j') : std::string(KO_CALL_JID_CSTR_SIZE - 1, 'x');
        EXPECT_EQ(std::string(rec.field), want) << "a refused text leaves the field as it was";
        EXPECT_EQ(rec.guard, 'x') << "nothing written past the field";
        // The error line must appear for a refused length and must not appear for a copied one. It
        // names the bad length and the place of the call.
        EXPECT_EQ(log_.contains("COPY_KO_STR_TO_CSTR bad length " + std::to_string(c.length) +
                                " at "),
                  !c.copied);
        if (!c.copied) {
            EXPECT_TRUE(log_.contains("ko_call_jid_test.cpp"));
        }
    }
    char field[KO_CALL_JID_CSTR_SIZE] = "keep";
    log_.clear();
    // A missing source has another status than one that is too long, and it writes no log line.
    EXPECT_EQ(COPY_KO_STR_TO_CSTR(field, nullptr), PJ_EINVAL);
    EXPECT_STREQ(field, "keep");
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(KoCallJidTest, RecordFieldOfARealJidAtTheBound)
{
    const size_t suffix = std::strlen(".1:2" U);
    for (size_t total : {79u, 80u}) {
        SCOPED_TRACE(total);
        // The user number fills up whatever the suffix leaves, so that the whole JID is exactly 79
        // or 80 characters long.
        std::string text = std::string(total - suffix, '5') + ".1:2" U;
        ko_call_jid *j = parse(text.c_str());
        ASSERT_NE(j, nullptr);
        char field[KO_CALL_JID_CSTR_SIZE] = "";
        EXPECT_EQ(COPY_KO_STR_TO_CSTR(field, ko_call_jid_get_str(j)),
                  total <= 79 ? PJ_SUCCESS : PJ_ETOOSMALL);
        // The refused JID leaves the field empty as it began. A text cut to 79 characters would
        // name another server.
        EXPECT_EQ(std::string(field), total <= 79 ? text : "");
    }
}

} // namespace
