/*
 * Exercises the small XML tree library that signaling stanzas are built from, first through its
 * plain functions and then through the writer and reader wrappers. Limits, depths, number texts
 * and field sizes are checked by tables of rows, each run on a fresh element from the fixture's
 * pool, while call orders and tree shapes have tests of their own. A refused call must return its
 * status and also leave the element, output variable or buffer as promised, so most tests look at
 * both. Elements refer to one another by pointer and take their memory from a pool, so a tree is
 * usable only while its pool lives. One test uses a pool factory that refuses allocations in turn,
 * to show that running out midway adds nothing by halves.
 */
#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using ko_test::EngineTest;

// Shared helpers for the tests below. The pool and the captured log come from the base fixture,
// and the parameterized fixtures derive from this class so that their rows can use the same
// helpers.
class KoCallXmlUtilsTest : public EngineTest
{
protected:
    // Creates an element that must succeed. A refusal is recorded as a test failure but still
    // returns NULL, so tags passed here have to stay within the tag limit.
    xmpp_element *make(const char *tag)
    {
        xmpp_element *e = nullptr;
        EXPECT_EQ(xmpp_element_create(pool(), &e, tag), PJ_SUCCESS);
        return e;
    }

    /* A chain of levels elements, returned root first and deepest last. */
    std::pair<xmpp_element *, xmpp_element *> chain(int levels)
    {
        // With levels 1 the loop does not run and both halves of the pair are the same element.
        // With 3 the tree is l0, l1, l2 and the pair is l0 and l2.
        xmpp_element *root = make("l0");
        xmpp_element *last = root;
        for (int i = 1; i < levels; ++i) {
            // The tag text is a temporary that is gone after this statement, so the element must
            // keep its own copy; a later test finds "l1" by name and depends on that.
            xmpp_element *e = make(("l" + std::to_string(i)).c_str());
            EXPECT_EQ(xmpp_element_add_child(last, e), PJ_SUCCESS);
            last = e;
        }
        return {root, last};
    }

    // Reads by slen because a pj_str_t need not end in a zero byte. NULL becomes a marker text, so
    // a missing value fails a comparison readably and is not mistaken for an empty one.
    static std::string text(const pj_str_t *s)
    {
        return s ? std::string(s->ptr, (size_t)s->slen) : std::string("<null>");
    }

    // Safe to call for a name that is absent: the lookup gives NULL, the value of a NULL attribute
    // is NULL, and the result is the marker text.
    static std::string attr_text(const xmpp_element *e, const char *name)
    {
        return text(xmpp_attr_get_value(xmpp_element_get_attr(e, name)));
    }
};

/* --- text limits ----------------------------------------------------------- */

enum class TextKind { Tag, AttrName, AttrValue, JidAttrName };

// One text of len characters, given to the call that kind selects. Only the status is listed; the
// test derives the expected state of the tree from it.
struct TextLimitCase
{
    const char *name;
    TextKind kind;
    int len;            /* -1: NULL */
    pj_status_t want;
};

// The limits are written as numbers, 32 for tags and attribute names and 128 for values, so
// changing a limit in the library makes rows fail here. Empty text is accepted where NULL is not.
const TextLimitCase kTextLimitCases[] = {
    {"tag_empty", TextKind::Tag, 0, PJ_SUCCESS},
    {"tag_32", TextKind::Tag, 32, PJ_SUCCESS},
    {"tag_33", TextKind::Tag, 33, PJ_EINVAL},
    {"tag_null", TextKind::Tag, -1, PJ_EINVAL},
    {"name_32", TextKind::AttrName, 32, PJ_SUCCESS},
    {"name_33", TextKind::AttrName, 33, PJ_EINVAL},
    {"name_null", TextKind::AttrName, -1, PJ_EINVAL},
    {"value_empty", TextKind::AttrValue, 0, PJ_SUCCESS},
    {"value_128", TextKind::AttrValue, 128, PJ_SUCCESS},
    {"value_129", TextKind::AttrValue, 129, PJ_EINVAL},
    {"value_null", TextKind::AttrValue, -1, PJ_EINVAL},
    {"jid_name_32", TextKind::JidAttrName, 32, PJ_SUCCESS},
    {"jid_name_33", TextKind::JidAttrName, 33, PJ_EINVAL},
};

class KoCallXmlTextLimit : public KoCallXmlUtilsTest,
                           public ::testing::WithParamInterface<TextLimitCase>
{
};

// Each row gets its own element e, so after an attribute row its attribute count can only be 0 or
// 1 and tells whether the refused call left something behind.
TEST_P(KoCallXmlTextLimit, AcceptsUpToTheLimitAndLeavesTreeUnchangedBeyond)
{
    const TextLimitCase &c = GetParam();
    std::string s(c.len < 0 ? 0 : (size_t)c.len, 'x');
    // Length -1 passes a real NULL, whereas length 0 passes a pointer to an empty text; the two
    // have different outcomes for tags and values.
    const char *t = c.len < 0 ? nullptr : s.c_str();

    xmpp_element *e = make("e");
    ko_call_jid *jid = nullptr;
    ASSERT_EQ(ko_call_jid_create_user(pool(), &jid, "123"), PJ_SUCCESS);
    // The text under test goes into one argument, and the other arguments are valid, so a refusal
    // can only be due to that text.
    switch (c.kind) {
    case TextKind::Tag: {
        xmpp_element *out = nullptr;
        EXPECT_EQ(xmpp_element_create(pool(), &out, t), c.want);
        if (c.want == PJ_SUCCESS) {
            EXPECT_EQ(text(xmpp_element_tag(out)), s);
        }
        else
            EXPECT_EQ(out, nullptr);
        // Returns early because this case creates a separate element and adds nothing to e; the
        // count check after the switch would expect one attribute and fail.
        return;
    }
    case TextKind::AttrName:
        EXPECT_EQ(xmpp_element_add_attr(pool(), e, t, "v"), c.want);
        break;
    case TextKind::AttrValue:
        EXPECT_EQ(xmpp_element_add_attr(pool(), e, "a", t), c.want);
        if (c.want == PJ_SUCCESS) {
            EXPECT_EQ(attr_text(e, "a"), s);
        }
        break;
    // Only the name is varied here. The value is a valid JID, so the row of 33 characters shows
    // that JID attributes apply the same name limit as text attributes.
    case TextKind::JidAttrName:
        EXPECT_EQ(xmpp_element_add_jid_attr(pool(), e, t, jid), c.want);
        break;
    }
    EXPECT_EQ(xmpp_element_attr_count(e), c.want == PJ_SUCCESS ? 1u : 0u);
}

// The row's name becomes part of the test name, so it must be unique in its table and use only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Limits, KoCallXmlTextLimit, ::testing::ValuesIn(kTextLimitCases),
                         [](const auto &i) { return std::string(i.param.name); });

/* A text without a terminator within its limit is refused without reading
 * past limit + 1 bytes: the buffers hold exactly that many (AddressSanitizer
 * catches a longer read). */
TEST_F(KoCallXmlUtilsTest, UnterminatedTextIsMeasuredWithinItsBound)
{
    // Every byte is filled and no terminator follows, so the text has no end inside the buffer.
    // The extra byte is the one that proves the text too long.
    std::vector<char> tag(XMPP_ELEMENT_MAX_TAG_LEN + 1, 't');
    std::vector<char> value(XMPP_ATTR_MAX_VALUE_LEN + 1, 'v');
    xmpp_element *out = nullptr;
    EXPECT_EQ(xmpp_element_create(pool(), &out, tag.data()), PJ_EINVAL);
    xmpp_element *e = make("e");
    EXPECT_EQ(xmpp_element_add_attr(pool(), e, tag.data(), "v"), PJ_EINVAL);
    EXPECT_EQ(xmpp_element_add_attr(pool(), e, "a", value.data()), PJ_EINVAL);
    // Lookups measure their argument within the same bound as the adding calls, but they report an
    // overlong name as not found, since they return a pointer and have no status.
    EXPECT_EQ(xmpp_element_get_attr(e, tag.data()), nullptr);
    EXPECT_EQ(xmpp_element_find_child(e, tag.data()), nullptr);
}

// Replaces one argument at a time by NULL and keeps the others valid, so each line proves the
// check of that single argument.
TEST_F(KoCallXmlUtilsTest, MissingArgumentsAreRefused)
{
    xmpp_element *e = make("e");
    xmpp_element *out = nullptr;
    ko_call_jid *jid = nullptr;
    ASSERT_EQ(ko_call_jid_create_user(pool(), &jid, "123"), PJ_SUCCESS);
    EXPECT_EQ(xmpp_element_create(nullptr, &out, "t"), PJ_EINVAL);
    EXPECT_EQ(xmpp_element_create(pool(), nullptr, "t"), PJ_EINVAL);
    EXPECT_EQ(xmpp_element_add_child(nullptr, e), PJ_EINVAL);
    EXPECT_EQ(xmpp_element_add_child(e, nullptr), PJ_EINVAL);
    EXPECT_EQ(xmpp_element_add_attr(nullptr, e, "a", "v"), PJ_EINVAL);
    EXPECT_EQ(xmpp_element_add_attr(pool(), nullptr, "a", "v"), PJ_EINVAL);
    EXPECT_EQ(xmpp_element_add_jid_attr(pool(), e, "a", nullptr), PJ_EINVAL);
    EXPECT_EQ(xmpp_element_add_jid_attr(pool(), nullptr, "a", jid), PJ_EINVAL);
    // The callbacks return 1, which means go on. A walk that ran in spite of the missing argument
    // would therefore not end with PJ_EINVAL.
    auto cb = [](pj_size_t, xmpp_element *, void *) { return 1; };
    auto acb = [](const char *, const xmpp_attr_value *, void *) { return 1; };
    // The last argument is the user pointer, which is only handed to the callback; NULL is allowed
    // there and is not the reason for the refusal.
    EXPECT_EQ(xmpp_element_for_each_attr(nullptr, acb, nullptr), PJ_EINVAL);
    EXPECT_EQ(xmpp_element_for_each_attr(e, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(xmpp_element_for_each_child(nullptr, cb, nullptr), PJ_EINVAL);
    EXPECT_EQ(xmpp_element_for_each_child(e, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(xmpp_element_for_each_child_with_tag(e, nullptr, cb, nullptr), PJ_EINVAL);
    EXPECT_EQ(xmpp_element_for_each_child_with_tag(nullptr, "a", cb, nullptr), PJ_EINVAL);
    EXPECT_EQ(xmpp_element_for_each_child_with_tag(e, "a", nullptr, nullptr), PJ_EINVAL);
}

/* Accessors on a NULL element answer without failing. */
TEST_F(KoCallXmlUtilsTest, AccessorsOnNullGiveEmptyAnswers)
{
    // Code that reads a tree can chain these calls without checking each step: the NULL from a
    // failed lookup passes through as NULL or a count of 0.
    EXPECT_EQ(xmpp_element_tag(nullptr), nullptr);
    EXPECT_EQ(xmpp_element_data(nullptr), nullptr);
    EXPECT_EQ(xmpp_element_data_len(nullptr), 0u);
    EXPECT_EQ(xmpp_element_attr_count(nullptr), 0u);
    EXPECT_EQ(xmpp_element_child_count(nullptr), 0u);
    EXPECT_EQ(xmpp_element_get_attr(nullptr, "a"), nullptr);
    EXPECT_EQ(xmpp_element_find_child(nullptr, "a"), nullptr);
    EXPECT_EQ(xmpp_attr_get_value(nullptr), nullptr);
    EXPECT_EQ(xmpp_attr_value_jid(nullptr), nullptr);
}

/* --- byte content ------------------------------------------------------------ */

struct DataCase
{
    const char *name;
    bool null_ptr;
    pj_size_t len;
    pj_status_t want;
};

// A NULL pointer is refused even with length 0, so empty content has to be given as a valid
// pointer with length 0.
const DataCase kDataCases[] = {
    {"empty", false, 0, PJ_SUCCESS},
    {"one", false, 1, PJ_SUCCESS},
    {"at_limit", false, XMPP_ELEMENT_MAX_DATA_LEN, PJ_SUCCESS},
    {"one_over", false, XMPP_ELEMENT_MAX_DATA_LEN + 1, PJ_EINVAL},
    {"null_empty", true, 0, PJ_EINVAL},
    {"null_some", true, 5, PJ_EINVAL},
};

class KoCallXmlData : public KoCallXmlUtilsTest, public ::testing::WithParamInterface<DataCase>
{
};

// The element starts with known content, so a refused call can be told from one that cleared or
// partly replaced the pointer and length.
TEST_P(KoCallXmlData, StoresThePointerOrKeepsThePreviousContent)
{
    const DataCase &c = GetParam();
    static const pj_uint8_t before[3] = {1, 2, 3};
    // One byte more than needed, because data() of an empty vector may be NULL. That would turn
    // the row with length 0 into the refused NULL case.
    std::vector<pj_uint8_t> bytes(c.len + 1, 0x5a);
    xmpp_element *e = make("e");
    ASSERT_EQ(xmpp_element_set_data(e, before, sizeof(before)), PJ_SUCCESS);

    EXPECT_EQ(xmpp_element_set_data(e, c.null_ptr ? nullptr : bytes.data(), c.len), c.want);
    if (c.want == PJ_SUCCESS) {
        // Since only the pointer is stored, the caller's bytes must outlive the element. The
        // writer's set_data_copy is the call to use when they do not.
        EXPECT_EQ(xmpp_element_data(e), bytes.data());    /* referenced, not copied */
        EXPECT_EQ(xmpp_element_data_len(e), c.len);
    } else {
        // Pointer and length must both be the old ones; a new length with the old pointer would
        // make readers run past the three bytes.
        EXPECT_EQ(xmpp_element_data(e), before);
        EXPECT_EQ(xmpp_element_data_len(e), sizeof(before));
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, KoCallXmlData, ::testing::ValuesIn(kDataCases),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- counts and depth ---------------------------------------------------------- */

struct CountCase
{
    const char *name;
    bool children;      /* else attributes */
    int added;
};

// The limits come from the library's constants, so these rows follow a changed limit. Each pair
// adds exactly the limit, then one more.
const CountCase kCountCases[] = {
    {"attrs_at_limit", false, XMPP_ELEMENT_MAX_ATTRS},
    {"attrs_one_over", false, XMPP_ELEMENT_MAX_ATTRS + 1},
    {"children_at_limit", true, XMPP_ELEMENT_MAX_CHILDREN},
    {"children_one_over", true, XMPP_ELEMENT_MAX_CHILDREN + 1},
};

class KoCallXmlCount : public KoCallXmlUtilsTest, public ::testing::WithParamInterface<CountCase>
{
};

// Checks the status of every addition, not just the last, so a limit that takes effect too early
// is caught at the index shown by the trace.
TEST_P(KoCallXmlCount, RefusesOnlyPastTheLimit)
{
    const CountCase &c = GetParam();
    const int limit = c.children ? XMPP_ELEMENT_MAX_CHILDREN : XMPP_ELEMENT_MAX_ATTRS;
    xmpp_element *e = make("e");
    ko_call_jid *jid = nullptr;
    ASSERT_EQ(ko_call_jid_create_user(pool(), &jid, "123"), PJ_SUCCESS);
    for (int i = 0; i < c.added; ++i) {
        SCOPED_TRACE(i);
        // The index counts from 0, so additions 0 to limit - 1 succeed and the one with index
        // limit is the first refused.
        pj_status_t want = i < limit ? PJ_SUCCESS : PJ_EINVAL;
        if (c.children) {
            // A new child is made for each turn because an element that already has a parent would
            // be refused for that reason and hide the count limit.
            EXPECT_EQ(xmpp_element_add_child(e, make("c")), want);
        } else {
            // The same name is added again and again on purpose: duplicates are kept as separate
            // attributes and each one uses up a place.
            EXPECT_EQ(xmpp_element_add_attr(pool(), e, "a", "v"), want);
            /* JID attributes count towards the same limit. */
            if (i + 1 == c.added && i >= limit) {
                EXPECT_EQ(xmpp_element_add_jid_attr(pool(), e, "j", jid), PJ_EINVAL);
            }
        }
    }
    // The count stops at the limit, so in the rows that go one over it stays at limit and the
    // refused element is not counted.
    pj_size_t want_count = (pj_size_t)(c.added < limit ? c.added : limit);
    EXPECT_EQ(c.children ? xmpp_element_child_count(e) : xmpp_element_attr_count(e), want_count);
}

INSTANTIATE_TEST_SUITE_P(Limits, KoCallXmlCount, ::testing::ValuesIn(kCountCases),
                         [](const auto &i) { return std::string(i.param.name); });

struct DepthCase
{
    const char *name;
    int upper;          /* levels of the tree receiving the subtree */
    int lower;          /* levels of the subtree appended to its deepest element */
    pj_status_t want;
};

// The sum of upper and lower decides: 7 + 1 and 3 + 5 make 8 levels and fit, while 8 + 1 and 4 + 5
// make 9 and are refused. Building from either end must give the same answer.
const DepthCase kDepthCases[] = {
    {"top_down_eight", 7, 1, PJ_SUCCESS},
    {"top_down_nine", 8, 1, PJ_EINVAL},
    {"bottom_up_eight", 1, 7, PJ_SUCCESS},
    {"bottom_up_nine", 1, 8, PJ_EINVAL},
    {"split_eight", 3, 5, PJ_SUCCESS},
    {"split_nine", 4, 5, PJ_EINVAL},
};

class KoCallXmlDepth : public KoCallXmlUtilsTest, public ::testing::WithParamInterface<DepthCase>
{
};

// The subtree's root goes below the deepest element of the upper tree, so the resulting depth is
// the sum of both chains. Counting only the ancestors or only the subtree would pass some of the
// rows it should fail.
TEST_P(KoCallXmlDepth, CountsLevelsOfBothSides)
{
    const DepthCase &c = GetParam();
    auto up = chain(c.upper);
    auto low = chain(c.lower);
    EXPECT_EQ(xmpp_element_add_child(up.second, low.first), c.want);
    // The deepest element of the upper chain had no child before, so its count shows directly
    // whether the subtree was linked.
    EXPECT_EQ(xmpp_element_child_count(up.second), c.want == PJ_SUCCESS ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, KoCallXmlDepth, ::testing::ValuesIn(kDepthCases),
                         [](const auto &i) { return std::string(i.param.name); });

/* A subtree that grew after it was attached still counts for what is
 * attached above it later. */
TEST_F(KoCallXmlUtilsTest, DepthFollowsGrowthBelowAnAttachedElement)
{
    // The tree is built upwards from the middle, so a depth remembered at the moment of attaching
    // would go out of date. The levels have to be found from the current links.
    xmpp_element *mid = make("mid");
    auto low = chain(6);
    ASSERT_EQ(xmpp_element_add_child(mid, low.first), PJ_SUCCESS);    /* 7 levels */
    xmpp_element *top = make("top");
    ASSERT_EQ(xmpp_element_add_child(top, mid), PJ_SUCCESS);          /* 8 levels */
    // The new element would be the ninth level: top, mid, the six of the chain, then x. Its parent
    // is far from the root, so all ancestors must be counted.
    EXPECT_EQ(xmpp_element_add_child(low.second, make("x")), PJ_EINVAL);
    /* A shallow sibling does not mask the deep branch. */
    xmpp_element *outer = make("outer");
    // The one-level sibling is attached first, so a depth taken from the first child alone would
    // see 2 levels and accept the next addition. The branch under top has 8 levels and outer makes
    // it 9.
    xmpp_element *side = make("side");
    ASSERT_EQ(xmpp_element_add_child(outer, side), PJ_SUCCESS);
    EXPECT_EQ(xmpp_element_add_child(outer, top), PJ_EINVAL);
}

// An element can have one parent at most and may not be its own ancestor. Otherwise child lists
// would be shared or circular and a walk might not end.
TEST_F(KoCallXmlUtilsTest, ChildInATreeOrAmongItsAncestorsIsRefused)
{
    auto c = chain(3);
    xmpp_element *other = make("other");
    xmpp_element *mid = xmpp_element_find_child(c.first, "l1");
    ASSERT_NE(mid, nullptr);
    // The root has no parent yet, so the rule against a second parent does not cover this line or
    // the next; the ancestors of the receiving element must be compared as well.
    EXPECT_EQ(xmpp_element_add_child(c.first, c.first), PJ_EINVAL);   /* itself */
    EXPECT_EQ(xmpp_element_add_child(c.second, c.first), PJ_EINVAL);  /* a loop */
    EXPECT_EQ(xmpp_element_add_child(other, mid), PJ_EINVAL);         /* two lists */
    EXPECT_EQ(xmpp_element_child_count(c.first), 1u);
    EXPECT_EQ(xmpp_element_child_count(other), 0u);
    /* The lists are still whole: the walk ends and finds the one child. */
    int seen = 0;
    // Counts the children by walking the list rather than by the stored count, which would not
    // show a damaged link.
    EXPECT_EQ(xmpp_element_for_each_child(
                  c.first,
                  [](pj_size_t, xmpp_element *, void *u) {
                      ++*static_cast<int *>(u);
                      return 1;
                  },
                  &seen),
              PJ_SUCCESS);
    EXPECT_EQ(seen, 1);
}

/* --- lookups and walks ------------------------------------------------------------ */

TEST_F(KoCallXmlUtilsTest, LookupsMatchBytesAndLengthAndTheFirstDuplicateWins)
{
    // The longer name is added before its own prefix. A comparison that stopped after the three
    // characters of "ver" would meet "version" first and return "long".
    xmpp_element *e = make("e");
    ASSERT_EQ(xmpp_element_add_attr(pool(), e, "version", "long"), PJ_SUCCESS);
    ASSERT_EQ(xmpp_element_add_attr(pool(), e, "ver", "first"), PJ_SUCCESS);
    ASSERT_EQ(xmpp_element_add_attr(pool(), e, "ver", "second"), PJ_SUCCESS);
    EXPECT_EQ(attr_text(e, "ver"), "first");
    EXPECT_EQ(attr_text(e, "version"), "long");
    // Shorter, differently cased and longer names all miss, so a lookup has to match the exact
    // bytes and the exact length. A NULL name is simply not found.
    EXPECT_EQ(xmpp_element_get_attr(e, "ve"), nullptr);
    EXPECT_EQ(xmpp_element_get_attr(e, "VER"), nullptr);
    EXPECT_EQ(xmpp_element_get_attr(e, "verb"), nullptr);
    EXPECT_EQ(xmpp_element_get_attr(e, nullptr), nullptr);

    std::vector<std::pair<std::string, std::string>> walked;
    // The walk shows both "ver" attributes in the order they were added, while the lookup by name
    // reaches only the first of them.
    EXPECT_EQ(xmpp_element_for_each_attr(
                  e,
                  [](const char *name, const xmpp_attr_value *v, void *u) {
                      static_cast<decltype(walked) *>(u)->emplace_back(
                          name, text(xmpp_attr_get_value(v)));
                      return 1;
                  },
                  &walked),
              PJ_SUCCESS);
    const decltype(walked) want = {{"version", "long"}, {"ver", "first"}, {"ver", "second"}};
    EXPECT_EQ(walked, want);

    xmpp_element *a = make("item");
    xmpp_element *b = make("items");
    // The longer tag goes in first for the same reason as with the attributes: a prefix match for
    // "item" would return this child.
    ASSERT_EQ(xmpp_element_add_child(e, b), PJ_SUCCESS);
    ASSERT_EQ(xmpp_element_add_child(e, a), PJ_SUCCESS);
    EXPECT_EQ(xmpp_element_find_child(e, "item"), a);
    EXPECT_EQ(xmpp_element_find_child(e, "items"), b);
    EXPECT_EQ(xmpp_element_find_child(e, "ite"), nullptr);
}

TEST_F(KoCallXmlUtilsTest, TaggedWalkIndexesOnlyMatchingChildren)
{
    xmpp_element *e = make("e");
    // The tag "ab" begins with the wanted "a" and must not match, and "b" stands between the two
    // matches so that position and match index differ.
    const char *tags[] = {"a", "b", "a", "ab"};
    xmpp_element *kids[4];
    for (int i = 0; i < 4; ++i) {
        kids[i] = make(tags[i]);
        ASSERT_EQ(xmpp_element_add_child(e, kids[i]), PJ_SUCCESS);
    }
    std::vector<std::pair<pj_size_t, xmpp_element *>> seen;
    // Captures nothing, because the walks take a plain function pointer; the list to fill is
    // passed through the user pointer instead.
    auto record = [](pj_size_t i, xmpp_element *c, void *u) {
        static_cast<decltype(seen) *>(u)->emplace_back(i, c);
        return 1;
    };
    EXPECT_EQ(xmpp_element_for_each_child_with_tag(e, "a", record, &seen), PJ_SUCCESS);
    // The index counts matches, not places in the child list: the second "a" is the third child
    // but is reported as 1. The walk without a tag reports it as 2.
    const decltype(seen) want_a = {{0, kids[0]}, {1, kids[2]}};
    EXPECT_EQ(seen, want_a);

    seen.clear();
    EXPECT_EQ(xmpp_element_for_each_child(e, record, &seen), PJ_SUCCESS);
    const decltype(seen) want_all = {{0, kids[0]}, {1, kids[1]}, {2, kids[2]}, {3, kids[3]}};
    EXPECT_EQ(seen, want_all);

    seen.clear();
    // A tag that matches nothing is a completed walk, so the status is success and the callback is
    // not called.
    EXPECT_EQ(xmpp_element_for_each_child_with_tag(e, "zz", record, &seen), PJ_SUCCESS);
    EXPECT_TRUE(seen.empty());
}

/* A callback answering 0 ends each walk at once with PJ_ECANCELLED. */
TEST_F(KoCallXmlUtilsTest, CallbackZeroStopsEveryWalk)
{
    xmpp_element *e = make("e");
    // Three attributes and three children, all matching, so each walk would have two more entries
    // to visit if the answer 0 did not stop it.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(xmpp_element_add_attr(pool(), e, "a", "v"), PJ_SUCCESS);
        ASSERT_EQ(xmpp_element_add_child(e, make("a")), PJ_SUCCESS);
    }
    int calls = 0;
    auto stop = [](pj_size_t, xmpp_element *, void *u) {
        ++*static_cast<int *>(u);
        return 0;
    };
    EXPECT_EQ(xmpp_element_for_each_child(e, stop, &calls), PJ_ECANCELLED);
    EXPECT_EQ(xmpp_element_for_each_child_with_tag(e, "a", stop, &calls), PJ_ECANCELLED);
    EXPECT_EQ(xmpp_element_for_each_attr(
                  e,
                  [](const char *, const xmpp_attr_value *, void *u) {
                      ++*static_cast<int *>(u);
                      return 0;
                  },
                  &calls),
              PJ_ECANCELLED);
    // One call from each of the three walks. A walk that went on after the 0 would add up to two
    // more to this shared counter.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(xmpp_element_attr_count(e), 3u);
    EXPECT_EQ(xmpp_element_child_count(e), 3u);
}

/* --- JID attributes ---------------------------------------------------------------- */

TEST_F(KoCallXmlUtilsTest, JidAttributeReadsAsTheJidText)
{
    ko_call_jid *primary = nullptr, *second = nullptr;
    ASSERT_EQ(ko_call_jid_create_device(pool(), &primary, "4917", 0, 0), PJ_SUCCESS);
    ASSERT_EQ(ko_call_jid_create_device(pool(), &second, "4917", 1, 2), PJ_SUCCESS);
    // The server part is taken from the library, so the test checks how the JID text is put
    // together and not the domain itself.
    const std::string server = ko_call_jid_domain_to_str(KO_CALL_JID_DOMAIN_USER);

    xmpp_element *e = make("e");
    ASSERT_EQ(xmpp_element_add_jid_attr(pool(), e, "to", primary), PJ_SUCCESS);
    ASSERT_EQ(xmpp_element_add_jid_attr(pool(), e, "from", second), PJ_SUCCESS);
    ASSERT_EQ(xmpp_element_add_attr(pool(), e, "id", "x1"), PJ_SUCCESS);

    // Agent and device 0 are left out of the text. The other JID, with 1 and 2, gets them as
    // ".1:2" before the @ sign.
    EXPECT_EQ(attr_text(e, "to"), "4917@" + server);
    EXPECT_EQ(attr_text(e, "from"), "4917.1:2@" + server);
    // The JID given is stored by pointer next to its text, so it must live as long as the element.
    // An attribute added as plain text has no JID to return, even though its text can be read.
    EXPECT_EQ(xmpp_attr_value_jid(xmpp_element_get_attr(e, "to")), primary);
    EXPECT_EQ(xmpp_attr_value_jid(xmpp_element_get_attr(e, "id")), nullptr);

    pj_str_t out{};
    EXPECT_EQ(xmpp_node_reader(e).get_attr_string("from", &out), PJ_SUCCESS);
    EXPECT_EQ(std::string(out.ptr, (size_t)out.slen), "4917.1:2@" + server);
}

/* --- pools that run out ------------------------------------------------------------ */

/* Building a tree from a pool that fails at allocation 1, 2, ... in turn:
 * the call that runs out says PJ_ENOMEM and leaves its element as it was
 * (no attribute or child half added), and a run without a refusal builds
 * the whole tree. */
TEST(KoCallXmlUtilsPoolFail, CallThatRunsOutSaysSoAndAddsNothing)
{
    // Uses its own pool factory instead of the fixture's pool, since the refusals have to be
    // placed at chosen allocations.
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    bool whole = false;
    // Every pass builds the same tree from the beginning in a new pool. The loop goes on while the
    // factory has another run to make, and the trace shows which run failed.
    do {
        SCOPED_TRACE("allocation " + std::to_string(f.runs));
        pj_pool_t *p = pj_pool_create(&f.base, "tree", 512, 512);
        ASSERT_NE(p, nullptr);
        xmpp_element *root = nullptr, *child = nullptr;
        // The status is carried from step to step, and each later step runs only after success.
        // The first failure thus stays in st until the check at the end of the pass.
        pj_status_t st = xmpp_element_create(p, &root, "offer");
        if (st == PJ_SUCCESS) {
            st = xmpp_element_add_attr(p, root, "call-id", "c0ffee01");
            if (st != PJ_SUCCESS) {
                EXPECT_EQ(xmpp_element_attr_count(root), 0u);
            }
        }
        if (st == PJ_SUCCESS) {
            st = xmpp_element_add_attr(p, root, "id", "");
            if (st != PJ_SUCCESS) {
                // The first attribute was added before the refusal, so 1 is the unchanged count; 2
                // would mean the new one was linked before its memory was complete.
                EXPECT_EQ(xmpp_element_attr_count(root), 1u);
            }
        }
        if (st == PJ_SUCCESS) {
            st = xmpp_element_create(p, &child, "te");
            if (st != PJ_SUCCESS) {
                EXPECT_EQ(child, nullptr);
            }
        }
        if (st == PJ_SUCCESS)
            st = xmpp_element_add_child(root, child);
        if (st == PJ_SUCCESS) {
            // The writer is put on an element that already exists, so it adds to the same child
            // that was just linked into the tree.
            xmpp_node_writer w(p, child);
            st = w.set_data_copy("\x01\x02\x03", 3);
            // The writer remembers the result of its last call, so a caller may check it
            // afterwards instead of keeping the returned status.
            EXPECT_EQ(w.status(), st);
            if (st != PJ_SUCCESS) {
                EXPECT_EQ(xmpp_element_data(child), nullptr);
            }
        }
        // Ties the result to the cause: a refused allocation has to surface as PJ_ENOMEM, and a
        // pass without one has no excuse to fail.
        if (f.refused) {
            EXPECT_EQ(st, PJ_ENOMEM);
        } else {
            ASSERT_EQ(st, PJ_SUCCESS);
            EXPECT_EQ(xmpp_element_attr_count(root), 2u);
            EXPECT_EQ(xmpp_element_data_len(xmpp_element_find_child(root, "te")), 3u);
            whole = true;
        }
        // The pool owns the whole tree, so root and child are invalid from here on; the next pass
        // creates its own.
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f));
    // Without this the test would pass even if every run had been refused and the complete tree
    // had never been checked.
    EXPECT_TRUE(whole);
    EXPECT_GE(f.runs, 7u);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

/* --- writer ---------------------------------------------------------------------- */

struct NumberTextCase
{
    const char *name;
    int writer;         /* 0 int, 1 uint, 2 int64, 3 u8 */
    // Held in 64 bits so that one column can carry the extremes of all four writers; the test
    // casts it back to the writer's own width.
    pj_int64_t value;
    const char *text;
};

const NumberTextCase kNumberTextCases[] = {
    {"int_zero", 0, 0, "0"},
    {"int_negative", 0, -12, "-12"},
    {"int_min", 0, INT32_MIN, "-2147483648"},
    {"int_max", 0, INT32_MAX, "2147483647"},
    {"uint_max", 1, UINT32_MAX, "4294967295"},
    {"int64_min", 2, INT64_MIN, "-9223372036854775808"},
    {"int64_max", 2, INT64_MAX, "9223372036854775807"},
    {"u8_max_is_a_number", 3, 255, "255"},
    {"u8_seven", 3, 7, "7"},
};

class KoCallXmlNumberText : public KoCallXmlUtilsTest,
                            public ::testing::WithParamInterface<NumberTextCase>
{
};

TEST_P(KoCallXmlNumberText, WritesPlainDecimal)
{
    const NumberTextCase &c = GetParam();
    xmpp_node_writer w(pool(), "e");
    // Starts as a failure, so success can only come from the writer that was called.
    pj_status_t s = PJ_EBUG;
    switch (c.writer) {
    // The casts lose nothing for the rows listed, as each value fits its writer: 4294967295, for
    // instance, is used with the unsigned writer only.
    case 0: s = w.add_int_attr("n", (pj_int32_t)c.value); break;
    case 1: s = w.add_uint_attr("n", (pj_uint32_t)c.value); break;
    case 2: s = w.add_int64_attr("n", c.value); break;
    // An 8-bit value is a character type in C++, so a careless conversion would write the
    // character with code 7 and not the digit "7".
    default: s = w.add_u8_attr("n", (pj_uint8_t)c.value); break;
    }
    ASSERT_EQ(s, PJ_SUCCESS);
    EXPECT_EQ(attr_text(w.element(), "n"), c.text);
}

INSTANTIATE_TEST_SUITE_P(Writer, KoCallXmlNumberText, ::testing::ValuesIn(kNumberTextCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(KoCallXmlUtilsTest, ConditionalWritersWriteOnlyWhenTheConditionHolds)
{
    xmpp_node_writer w(pool(), "e");
    // Covers both sides of zero, because -1 is where the two conditions differ: it is nonzero but
    // not positive.
    struct { const char *name; pj_int32_t v; bool nonzero, positive; } rows[] = {
        {"neg", -1, true, false}, {"zero", 0, false, false}, {"pos", 3, true, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The prefixes give each row two names of its own, so an attribute written by one
        // condition cannot be taken for the other's.
        std::string nz = std::string("nz_") + r.name, p = std::string("p_") + r.name;
        // Leaving the attribute out is a normal outcome and returns success; presence has to be
        // checked on the element.
        EXPECT_EQ(w.add_int_attr_if_nonzero(nz.c_str(), r.v), PJ_SUCCESS);
        EXPECT_EQ(w.add_int_attr_if_positive(p.c_str(), r.v), PJ_SUCCESS);
        EXPECT_EQ(xmpp_element_get_attr(w.element(), nz.c_str()) != nullptr, r.nonzero);
        EXPECT_EQ(xmpp_element_get_attr(w.element(), p.c_str()) != nullptr, r.positive);
    }
    EXPECT_EQ(w.add_str_attr_if_nonempty("s_null", nullptr), PJ_SUCCESS);
    EXPECT_EQ(w.add_str_attr_if_nonempty("s_empty", ""), PJ_SUCCESS);
    EXPECT_EQ(w.add_str_attr_if_nonempty("s_text", "t"), PJ_SUCCESS);
    EXPECT_EQ(xmpp_element_attr_count(w.element()), 2u + 1u + 1u);   /* nonzero, positive, text */
    EXPECT_EQ(attr_text(w.element(), "s_text"), "t");
    /* A text over the limit is still refused when it is non-empty. */
    EXPECT_EQ(w.add_str_attr_if_nonempty("s_long", std::string(129, 'x').c_str()), PJ_EINVAL);
}

// A writer whose element could not be created holds NULL and refuses each call. A chain of writes
// can therefore run to its end and be checked once.
TEST_F(KoCallXmlUtilsTest, WriterOnAFailedElementRefusesEverything)
{
    const std::string long_tag(33, 't');
    xmpp_node_writer bad(pool(), long_tag.c_str());
    EXPECT_FALSE(bad.valid());
    ko_call_jid *jid = nullptr;
    ASSERT_EQ(ko_call_jid_create_user(pool(), &jid, "123"), PJ_SUCCESS);
    const pj_uint8_t b[1] = {1};
    EXPECT_EQ(bad.add_attr("a", "v"), PJ_EINVAL);
    EXPECT_EQ(bad.add_jid_attr("a", jid), PJ_EINVAL);
    EXPECT_EQ(bad.set_data_copy(b, 1), PJ_EINVAL);
    EXPECT_EQ(bad.add_int_attr("a", 1), PJ_EINVAL);
    // A value of 0 would be skipped with success on a good writer. The refusal here shows that the
    // missing element is checked before the condition.
    EXPECT_EQ(bad.add_int_attr_if_nonzero("a", 0), PJ_EINVAL);
    EXPECT_EQ(bad.add_int_attr_if_positive("a", 0), PJ_EINVAL);
    EXPECT_EQ(bad.add_str_attr_if_nonempty("a", ""), PJ_EINVAL);
    EXPECT_FALSE(bad.add_child("c").valid());

    /* A child that cannot be appended leaves a writer on NULL as well. */
    xmpp_node_writer top(pool(), "top");
    xmpp_node_writer good = top.add_child("c");
    ASSERT_TRUE(good.valid());
    EXPECT_EQ(xmpp_element_find_child(top.element(), "c"), good.element());
    EXPECT_FALSE(top.add_child(long_tag.c_str()).valid());
    // Copying a writer does not copy the element: w starts on the same element as top and moves
    // down as it is assigned each new child.
    xmpp_node_writer w = top;
    // Starts at 1 because top is itself the first level, so the loop ends with w on the deepest
    // level allowed. With a limit of 8 it adds seven children.
    for (int i = 1; i < XMPP_ELEMENT_MAX_DEPTH; ++i)
        w = w.add_child("d");
    ASSERT_TRUE(w.valid());
    // Creating this element is possible, but it cannot be appended. The writer must not be left on
    // an element outside the tree, where later writes would be lost unnoticed.
    xmpp_node_writer too_deep = w.add_child("d");
    EXPECT_FALSE(too_deep.valid());
    EXPECT_EQ(too_deep.add_attr("a", "v"), PJ_EINVAL);
}

TEST_F(KoCallXmlUtilsTest, SetDataCopyOwnsItsBytes)
{
    xmpp_node_writer w(pool(), "e");
    std::vector<pj_uint8_t> src = {0xde, 0xad, 0xbe};
    ASSERT_EQ(w.set_data_copy(src.data(), src.size()), PJ_SUCCESS);
    // Overwrites the source after the call; if the element still pointed to it, the reader below
    // would see zeros.
    src.assign(3, 0);
    xmpp_node_data d = xmpp_node_reader(w.element()).data();
    ASSERT_EQ(d.len, 3u);
    EXPECT_EQ(std::vector<pj_uint8_t>(d.ptr, d.ptr + d.len),
              (std::vector<pj_uint8_t>{0xde, 0xad, 0xbe}));

    std::vector<pj_uint8_t> big(XMPP_ELEMENT_MAX_DATA_LEN + 1, 1);
    EXPECT_EQ(w.set_data_copy(big.data(), big.size()), PJ_EINVAL);
    // The refused oversized content leaves the three earlier bytes in place, as with the plain
    // function.
    EXPECT_EQ(xmpp_element_data_len(w.element()), 3u);
    EXPECT_EQ(w.set_data_copy(big.data(), XMPP_ELEMENT_MAX_DATA_LEN), PJ_SUCCESS);
    EXPECT_EQ(w.set_data_copy(nullptr, 0), PJ_EINVAL);
}

/* --- reader ------------------------------------------------------------------------ */

struct NumberParseCase
{
    const char *text;
    // False when no number can be read. The getters with a default then return it, and the ones
    // with a status return PJ_EINVAL and leave the output alone.
    bool ok32;
    // The low 32 bits of the parsed 64-bit number, read as signed. Thus -2147483649 ends in the
    // bits 7fffffff and becomes 2147483647.
    pj_int32_t v32;
    // The same low 32 bits read as unsigned, so "-1" gives 0xffffffff and is not refused.
    pj_uint32_t u32;
    // The low 16 bits, read as signed: 70000 - 65536 = 4464, and 2147483647 ends in ffff, which is
    // -1.
    pj_int16_t v16;
};

/* Missing rows read as the default (-7 / 77 / -3). */
const NumberParseCase kNumberParseCases[] = {
    {"", false, -7, 77, -3},
    {"abc", false, -7, 77, -3},
    {"-", false, -7, 77, -3},
    {"0", true, 0, 0, 0},
    {"42", true, 42, 42, 42},
    {"-1", true, -1, 0xffffffffu, -1},
    {"+7", true, 7, 7, 7},
    {" 9", true, 9, 9, 9},
    {"12abc", true, 12, 12, 12},         /* trailing characters ignored */
    {"0x1F", true, 31, 31, 31},
    {"010", true, 8, 8, 8},              /* leading zero: octal */
    {"09", true, 0, 0, 0},               /* octal stops at the 9 */
    {"101b", true, 5, 5, 5},
    {"101B", true, 5, 5, 5},
    {"12b", false, -7, 77, -3},          /* binary must be binary digits */
    {"b", false, -7, 77, -3},
    {"2147483647", true, INT32_MAX, 2147483647u, -1},
    {"2147483648", true, INT32_MIN, 2147483648u, 0},     /* cut, not clamped */
    {"4294967296", true, 0, 0, 0},
    {"70000", true, 70000, 70000, 4464},
    {"-2147483649", true, INT32_MAX, 2147483647u, -1},
    {"99999999999999999999", true, -1, 0xffffffffu, -1},  /* saturates at 2^63-1 */
};

class KoCallXmlNumberParse : public KoCallXmlUtilsTest,
                             public ::testing::WithParamInterface<NumberParseCase>
{
};

// Runs the same text through the getters with a default, the getter with a status and the free
// parsing function, which must agree on what counts as a number.
TEST_P(KoCallXmlNumberParse, ReadsByTheParameterRule)
{
    const NumberParseCase &c = GetParam();
    xmpp_node_writer w(pool(), "e");
    ASSERT_EQ(w.add_attr("n", c.text), PJ_SUCCESS);
    xmpp_node_reader r(w.element());
    // Each width has a different default, and no row parses to its own default, so a default in
    // the result proves that the text was not read as a number.
    EXPECT_EQ(r.get_int32_attr_or("n", -7), c.v32);
    EXPECT_EQ(r.get_uint32_attr_or("n", 77), c.u32);
    EXPECT_EQ(r.get_int16_attr_or("n", -3), c.v16);

    // No row yields 1234, so finding it afterwards shows that a failed read did not write to the
    // output.
    pj_int32_t v = 1234;
    EXPECT_EQ(r.get_int32_attr("n", &v), c.ok32 ? PJ_SUCCESS : PJ_EINVAL);
    EXPECT_EQ(v, c.ok32 ? c.v32 : 1234);
    pj_int32_t p = 1234;
    EXPECT_EQ(parse_int32(c.text, &p), c.ok32);
    EXPECT_EQ(p, c.ok32 ? c.v32 : 1234);
}

// No name function here: the texts contain signs and spaces that a test name may not have, so the
// rows are known by their index.
INSTANTIATE_TEST_SUITE_P(Reader, KoCallXmlNumberParse, ::testing::ValuesIn(kNumberParseCases));

TEST_F(KoCallXmlUtilsTest, ReaderOnNullOrMissingGivesDefaultsAndStatuses)
{
    xmpp_node_writer w(pool(), "e");
    ASSERT_EQ(w.add_attr("s", "text"), PJ_SUCCESS);
    // A reader built without an element is what a failed child lookup amounts to, so its getters
    // have to answer with a status or a default and not fail.
    xmpp_node_reader none;
    xmpp_node_reader r(w.element());

    // The three statuses keep the causes apart: PJ_EBUG for no element, PJ_ENOTFOUND for no such
    // attribute and PJ_EINVAL for text that is no number.
    struct { const char *name; xmpp_node_reader rd; const char *attr; pj_status_t s32, sstr; }
        rows[] = {
            {"null_reader", none, "s", PJ_EBUG, PJ_EBUG},
            {"missing", r, "zz", PJ_ENOTFOUND, PJ_ENOTFOUND},
            {"not_a_number", r, "s", PJ_EINVAL, PJ_SUCCESS},
        };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        pj_int32_t v = 5;
        EXPECT_EQ(row.rd.get_int32_attr(row.attr, &v), row.s32);
        EXPECT_EQ(v, 5);
        // Filled beforehand so that a failed read can be seen to leave the caller's string alone.
        // Only the row with a readable text replaces it.
        pj_str_t out = pj_str(const_cast<char *>("keep"));
        EXPECT_EQ(row.rd.get_attr_string(row.attr, &out), row.sstr);
        EXPECT_EQ(std::string(out.ptr, (size_t)out.slen), row.sstr == PJ_SUCCESS ? "text" : "keep");
        pj_str_t text = row.rd.get_attr_string_or(row.attr, "dflt");
        EXPECT_EQ(std::string(text.ptr, (size_t)text.slen),
                  row.sstr == PJ_SUCCESS ? "text" : "dflt");
        // The default is returned in all three rows, since the getter does not tell an absent
        // attribute from an unreadable one.
        EXPECT_EQ(row.rd.get_int32_attr_or(row.attr, 9), 9);
    }

    EXPECT_FALSE(none.child("c").valid());
    EXPECT_TRUE(none.children("c").empty());
    EXPECT_EQ(none.data().ptr, nullptr);
    EXPECT_EQ(none.data().len, 0u);
    EXPECT_EQ(none.attr("s"), nullptr);
    // A reader on a real element also gives an invalid child for a missing tag, so lookups can be
    // chained and checked at the end.
    EXPECT_FALSE(r.child("c").valid());
}

TEST_F(KoCallXmlUtilsTest, ReaderChildrenKeepsOrderOfTaggedChildren)
{
    xmpp_node_writer w(pool(), "e");
    // Each child stores its position among all four, so the result 0, 2, 3 shows both the order
    // and that the "x" at position 1 was passed over.
    const char *tags[] = {"dev", "x", "dev", "dev"};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(w.add_child(tags[i]).add_int_attr("i", i), PJ_SUCCESS);
    xmpp_node_reader r(w.element());
    std::vector<pj_int32_t> got;
    for (const auto &c : r.children("dev"))
        got.push_back(c.get_int32_attr_or("i", -1));
    EXPECT_EQ(got, (std::vector<pj_int32_t>{0, 2, 3}));
    EXPECT_EQ(r.child("x").get_int32_attr_or("i", -1), 1);
}

/* --- fixed text fields --------------------------------------------------------------- */

struct CopyCase
{
    const char *name;
    // Size of the whole field with its terminator, so a field of 11 holds at most 10 characters
    // and is cut from 11 on.
    pj_size_t size;
    pj_size_t len;
    bool ok;
};

const CopyCase kCopyCases[] = {
    {"empty_into_11", 11, 0, true},
    {"fits_11", 11, 10, true},
    {"cut_11", 11, 11, false},
    {"fits_80", 80, 79, true},
    {"cut_80", 80, 80, false},
    {"fits_128", 128, 127, true},
    {"cut_128", 128, 200, false},
};

class KoCallXmlCopy : public KoCallXmlUtilsTest, public ::testing::WithParamInterface<CopyCase>
{
};

// A text that is too long is still copied as far as it fits and is terminated; the return value is
// the only sign to the caller that it was cut.
TEST_P(KoCallXmlCopy, CopiesWithTerminatorOrCutsAndFails)
{
    const CopyCase &c = GetParam();
    std::string src(c.len, 'q');
    pj_str_t s;
    // Sets pointer and length without copying, so src has to stay alive and unchanged until the
    // copy is done.
    pj_strset(&s, src.data(), src.size());
    std::vector<char> dst(c.size + 4, (char)0xaa);     /* guard bytes after the field */
    EXPECT_EQ(xmpp_copy_text(dst.data(), c.size, &s) != PJ_FALSE, c.ok);
    // A cut text keeps one character less than the field: 200 characters into 128 leave 127 and
    // the terminator.
    pj_size_t kept = c.ok ? c.len : c.size - 1;
    EXPECT_EQ(std::string(dst.data()), std::string(kept, 'q'));
    // The rest of the field must be zero, not just the first byte after the text. For an empty
    // text in a field of 11 that is all 11 bytes, none left at 0xaa.
    for (pj_size_t i = kept; i < c.size; ++i)
        EXPECT_EQ(dst[i], 0) << i;
    for (pj_size_t i = c.size; i < dst.size(); ++i)
        EXPECT_EQ(dst[i], (char)0xaa) << i;
    // A cut also has to leave a line in the log, because the caller may go on with the shortened
    // text.
    if (!c.ok) {
        EXPECT_TRUE(log_.contains("pj_strcpy_s"));
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, KoCallXmlCopy, ::testing::ValuesIn(kCopyCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(KoCallXmlUtilsTest, CopyAttrTextFillsFixedFieldOrZeroesIt)
{
    xmpp_node_writer w(pool(), "e");
    ASSERT_EQ(w.add_attr("short", "abc"), PJ_SUCCESS);
    ASSERT_EQ(w.add_attr("long", std::string(25, 'z').c_str()), PJ_SUCCESS);
    xmpp_node_reader r(w.element());
    char field[20];
    // Filled with a visible character, so bytes that the copy did not reach would show up as old
    // content.
    std::memset(field, 'x', sizeof(field));
    EXPECT_TRUE(r.copy_attr_text("short", field));
    EXPECT_STREQ(field, "abc");
    EXPECT_FALSE(r.copy_attr_text("long", field));
    // The call is given no size, yet 25 characters end at 19 plus the terminator, so the field's
    // size is taken from the array itself.
    EXPECT_EQ(std::string(field), std::string(19, 'z'));
    // Filled again because the previous text would leave zeros or letters that blur the result. A
    // missing attribute returns false and clears the field, checked at its first and last byte.
    std::memset(field, 'x', sizeof(field));
    EXPECT_FALSE(r.copy_attr_text("missing", field));
    EXPECT_EQ(field[0], 0);
    EXPECT_EQ(field[19], 0);
}

} // namespace
