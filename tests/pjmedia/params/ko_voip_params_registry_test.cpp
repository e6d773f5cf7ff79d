/*
 * Exercises the registry that keeps one parameter document per call id, while the parse fills a
 * voip_params_t owned by the caller. Each fixture test starts with an empty registry over the
 * fixture's pool factory, so documents can be counted through cp_.used_count. Texts go in plain or
 * deflated, and the tests then compare the record, the registered ids, the registry size and the
 * log. Later tests bound the registry without hooks, with a hook naming the held calls, and under
 * several threads. A registry has to exist before parsing, releasing or setting hooks, and has to
 * go before its factory.
 */
#include "ko_test.h"

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pjmedia/ko_thread.h>
#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/call/ko_call_params_defaults.h>
#include <pjmedia/params/ko_voip_params_registry.h>

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ko_test::EngineTest;
using bytes = std::vector<unsigned char>;

/* window_bits 15: zlib header, 31: gzip header. */
bytes deflate_text(const std::string &text, int window_bits = 15)
{
    // Zeroed allocator fields make zlib use its own malloc and free; deflateInit2 reads them, so
    // they have to be set before it.
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8,
                           Z_DEFAULT_STRATEGY),
              Z_OK);
    // deflateBound runs after deflateInit2 because the bound depends on the stream's settings, the
    // header kind among them. With that much room a single Z_FINISH call can take the whole text
    // and answer Z_STREAM_END.
    bytes out(deflateBound(&zs, (uLong)text.size()) + 64);
    zs.next_in = (Bytef *)text.data();
    zs.avail_in = (uInt)text.size();
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Cut to the bytes really written: callers pass size() on as the input length, and one test
    // halves it to get a broken stream.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

/* A document whose only key is the audio block's init_bitrate. */
std::string rc_doc(int init_bitrate)
{
    // The number is written as a JSON string, so rc_doc(41000) gives
    // {"rc":{"init_bitrate":"41000"}} and the parser has to convert it.
    return "{\"rc\":{\"init_bitrate\":\"" + std::to_string(init_bitrate) + "\"}}";
}

// Gives each test an empty registry of its own, plus a call pool and default-filled records to
// parse into.
class VoipParamsRegistryTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        /* An engine brought up earlier in this process keeps a registry of
         * its own; these tests want one over the fixture's factory. */
        destroy_voip_params_registry();
        // Answers PJ_EEXISTS if a registry is still there, so the destroy above has to come first.
        ASSERT_EQ(create_voip_params_registry(&cp_.factory), PJ_SUCCESS);
        call_pool_ = pool("call");
    }
    void TearDown() override
    {
        /* The documents' pools come from the fixture's factory. */
        destroy_voip_params_registry();
        EngineTest::TearDown();
    }

    // Returns a new record filled with defaults and owned by the caller. Filling it may bring the
    // engine up, so tests that count pools or need the registry gone call this first.
    std::unique_ptr<voip_params_t> fresh()
    {
        auto p = std::make_unique<voip_params_t>();
        EXPECT_EQ(ko_call_init_voip_params_defaults(call_pool_, p.get(), nullptr), PJ_SUCCESS);
        return p;
    }

    // Taken from the fixture's factory in SetUp, before any used_count baseline, so it cancels out
    // in the pool counts.
    pj_pool_t *call_pool_ = nullptr;
};

TEST_F(VoipParamsRegistryTest, ParseFillsTheRecordAndKeepsTheDocumentPerCall)
{
    auto a = fresh(), b = fresh();
    parse_voip_params(call_pool_, "call-a", rc_doc(41000).c_str(), a.get());
    parse_voip_params(call_pool_, "call-b", rc_doc(42000).c_str(), b.get());
    EXPECT_EQ(a->rate_control.audio.def.init_bitrate, 41000);
    EXPECT_EQ(b->rate_control.audio.def.init_bitrate, 42000);
    EXPECT_TRUE(voip_params_registry_has_call("call-a"));
    EXPECT_TRUE(voip_params_registry_has_call("call-b"));
    EXPECT_EQ(voip_params_registry_size(), 2u);

    /* A new text for the same call replaces its document. */
    auto a2 = fresh();
    // A fresh record shows that 43000 comes from the new text, and the unchanged size of 2 that
    // the old document was replaced and not kept beside it.
    parse_voip_params(call_pool_, "call-a", rc_doc(43000).c_str(), a2.get());
    EXPECT_EQ(a2->rate_control.audio.def.init_bitrate, 43000);
    EXPECT_EQ(voip_params_registry_size(), 2u);

    /* Release drops only that call. */
    EXPECT_EQ(release_voip_params_of_call("call-a"), PJ_SUCCESS);
    EXPECT_FALSE(voip_params_registry_has_call("call-a"));
    EXPECT_TRUE(voip_params_registry_has_call("call-b"));
    EXPECT_EQ(voip_params_registry_size(), 1u);
    // Releasing is repeatable: an id already gone and an id never seen both answer PJ_SUCCESS and
    // leave the count at 1.
    EXPECT_EQ(release_voip_params_of_call("call-a"), PJ_SUCCESS);
    EXPECT_EQ(release_voip_params_of_call("no-such-call"), PJ_SUCCESS);
    EXPECT_EQ(voip_params_registry_size(), 1u);
    EXPECT_EQ(release_voip_params_of_call("call-b"), PJ_SUCCESS);
    EXPECT_EQ(voip_params_registry_size(), 0u);
}

TEST_F(VoipParamsRegistryTest, FailedParseIsLoggedRegisteredAndReappliesDefaults)
{
    auto p = fresh();
    p->agc.enable = 0;                              /* the filler's default is 1 */
    p->rate_control.audio.def.init_bitrate = 1234;  /* no filler default */
    log_.clear();
    // The text stops right after a colon, so it is not valid JSON. The two fields set above tell
    // what happens next: agc.enable goes back to 1 because the defaults run again, while 1234
    // survives because they do not write that field.
    parse_voip_params(call_pool_, "call-a", "{\"rc\":{\"init_bitrate\":", p.get());
    EXPECT_EQ(log_.count("Failed to parse voip parameters !!!"), 1u);
    EXPECT_EQ(p->agc.enable, 1);
    EXPECT_EQ(p->rate_control.audio.def.init_bitrate, 1234);
    // A failed parse still takes an entry, so such a call needs its release like any other.
    EXPECT_TRUE(voip_params_registry_has_call("call-a"));
}

TEST_F(VoipParamsRegistryTest, WithoutTextNothingIsFilledOrRegistered)
{
    auto p = fresh();
    // Zero serves as a marker: if the defaults ran, this would turn back to 1.
    p->agc.enable = 0;
    parse_voip_params(call_pool_, "call-a", nullptr, p.get());
    EXPECT_EQ(p->agc.enable, 0);
    EXPECT_FALSE(voip_params_registry_has_call("call-a"));

    // A null call id is refused before the record is touched, so the 1 from the text must not show
    // up in it.
    parse_voip_params(call_pool_, nullptr, rc_doc(1).c_str(), p.get());
    EXPECT_EQ(voip_params_registry_size(), 0u);
    EXPECT_NE(p->rate_control.audio.def.init_bitrate, 1);
}

TEST_F(VoipParamsRegistryTest, CompressedTextsParseWithEitherHeader)
{
    // Both rounds use the same call id, so the second document replaces the first and the size
    // ends at 1. The expected rates are 50015 and 50031.
    for (int window_bits : {15, 31}) {
        SCOPED_TRACE(window_bits);
        auto p = fresh();
        bytes blob = deflate_text(rc_doc(50000 + window_bits), window_bits);
        uncompress_and_parse_voip_params(call_pool_, "call-z", blob.data(), blob.size(),
                                         p.get());
        EXPECT_EQ(p->rate_control.audio.def.init_bitrate, 50000 + window_bits);
    }
    EXPECT_EQ(voip_params_registry_size(), 1u);
}

TEST_F(VoipParamsRegistryTest, FailedInflateLeavesRecordAndRegistryUntouched)
{
    auto p = fresh();
    // Registers a good document first, so the failures below can be seen not to remove it.
    parse_voip_params(call_pool_, "call-a", rc_doc(41000).c_str(), p.get());
    // Moves one field off its default, so that a hidden run of the defaults would also break the
    // byte comparison.
    p->agc.enable = 0;
    auto before = std::make_unique<voip_params_t>(*p);

    bytes blob = deflate_text(rc_doc(99));
    // Half of the stream: the inflate runs out of input before reaching the end marker.
    bytes truncated(blob.begin(), blob.begin() + (long)blob.size() / 2);
    // The wrapping adds eight characters to the run of letters, so the text exceeds the inflate
    // buffer by eight. One repeated letter deflates to very little, so it is the inflated length
    // that is too large, not the input.
    const std::string too_long = "{\"x\":\"" + std::string(VOIP_PARAMS_INFLATE_BUF_SIZE, 'a') +
                                 "\"}";
    bytes oversized = deflate_text(too_long);

    struct
    {
        const char *name;
        const void *data;
        size_t size;
    } cases[] = {
        {"null", nullptr, 10},
        {"empty", blob.data(), 0},
        {"truncated", truncated.data(), truncated.size()},
        {"text_too_long", oversized.data(), oversized.size()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each bad input is tried on a call that has a document and on one that has none: the
        // first must keep its document, the second must not gain an entry.
        uncompress_and_parse_voip_params(call_pool_, "call-a", c.data, c.size, p.get());
        EXPECT_EQ(std::memcmp(p.get(), before.get(), sizeof(voip_params_t)), 0);
        uncompress_and_parse_voip_params(call_pool_, "call-new", c.data, c.size, p.get());
        EXPECT_FALSE(voip_params_registry_has_call("call-new"));
    }
    EXPECT_TRUE(voip_params_registry_has_call("call-a")) << "the earlier document stays";
    EXPECT_EQ(voip_params_registry_size(), 1u);
}

TEST_F(VoipParamsRegistryTest, CreateOnceAndWorkOnlyWithARegistry)
{
    EXPECT_EQ(create_voip_params_registry(&cp_.factory), PJ_EEXISTS);
    // With a registry present a null id is PJ_EINVAL; without one, below, a release is
    // PJ_EINVALIDOP.
    EXPECT_EQ(release_voip_params_of_call(nullptr), PJ_EINVAL);

    /* The defaults bring the engine up, and the engine makes a registry of
     * its own when there is none: take them before dropping it. */
    auto p = fresh();
    destroy_voip_params_registry();
    EXPECT_EQ(release_voip_params_of_call("call-a"), PJ_EINVALIDOP);
    p->agc.enable = 0;
    log_.clear();
    parse_voip_params(call_pool_, "call-a", rc_doc(1).c_str(), p.get());
    EXPECT_EQ(p->agc.enable, 0);
    EXPECT_EQ(log_.count("parse_voip_params, no registry"), 1u);
    EXPECT_EQ(voip_params_registry_size(), 0u);
    destroy_voip_params_registry();     /* harmless without one */

    // The refused create leaves nothing behind, or the next one would answer PJ_EEXISTS.
    EXPECT_EQ(create_voip_params_registry(nullptr), PJ_EINVAL);
    ASSERT_EQ(create_voip_params_registry(&cp_.factory), PJ_SUCCESS);
}

TEST_F(VoipParamsRegistryTest, DestroyReleasesDocumentsStillRegistered)
{
    auto p = fresh();
    parse_voip_params(call_pool_, "call-a", rc_doc(1).c_str(), p.get());
    parse_voip_params(call_pool_, "call-b", rc_doc(2).c_str(), p.get());
    // The caching pool's count of pools handed out and not yet released. It already includes the
    // registry's own pool and one for each of the two documents.
    pj_size_t before = cp_.used_count;
    destroy_voip_params_registry();
    /* Both documents' pools and the registry's own pool are back. */
    EXPECT_EQ(cp_.used_count, before - 3);
    ASSERT_EQ(create_voip_params_registry(&cp_.factory), PJ_SUCCESS);
}

/* What a fixture hook reports as held by the engine. */
struct held_calls
{
    std::vector<std::string> ids;
    // Status the hook returns; anything but PJ_SUCCESS stands for an engine that could not answer.
    pj_status_t answer = PJ_SUCCESS;
    // Number of times the hook ran, which shows when the registry consults it.
    int asked = 0;
};

// Stands in for the engine: copies the ids of the held_calls behind user_data into the registry's
// list. The loop does not check the list's capacity, so ids has to stay short; the tests use three
// at most.
pj_status_t report_held(void *user_data, voip_params_kept_calls *kept)
{
    held_calls *h = static_cast<held_calls *>(user_data);
    ++h->asked;
    kept->count = 0;
    for (const std::string &id : h->ids) {
        std::snprintf(kept->call_id[kept->count], VOIP_PARAMS_CALL_ID_SIZE, "%s", id.c_str());
        ++kept->count;
    }
    // The list is filled even when answer is an error, so the registry has to go by the status and
    // not by the list.
    return h->answer;
}

// The table is constant and shared; what differs between tests travels in the user_data pointer
// given along with it.
const voip_params_registry_hooks kHeldHooks = {&report_held};

/* Of one width, so that no name is the start of another in the log. */
std::string call_name(int i)
{
    // Ten characters, three digits and the terminator make 14 bytes. Without the padding, a log
    // search for call 3 would also count the lines of calls 30 to 39.
    char name[16];
    std::snprintf(name, sizeof(name), "peer-call-%03d", i);
    return name;
}

/* A peer that opens call after call must not grow the registry: every
 * dropped document gives its pool back and says so in the log. */
TEST_F(VoipParamsRegistryTest, WithoutHooksOnlyTheNewestCallsStay)
{
    constexpr int kCalls = 40;
    /* Large texts, as the server sends them. */
    const std::string pad(9000, 'x');
    auto p = fresh();
    // Read after fresh(), so that pools taken while the defaults are filled are not counted as
    // documents.
    const pj_size_t pools_before = cp_.used_count;
    log_.clear();
    for (int i = 0; i < kCalls; ++i) {
        std::string text = "{\"rc\":{\"init_bitrate\":\"" + std::to_string(30000 + i) +
                           "\"},\"pad\":\"" + pad + "\"}";
        parse_voip_params(call_pool_, call_name(i).c_str(), text.c_str(), p.get());
        ASSERT_EQ(p->rate_control.audio.def.init_bitrate, 30000 + i);
        // Checked after each parse, so the bound has to hold all the way and not just at the end.
        ASSERT_LE(voip_params_registry_size(), (pj_size_t)VOIP_PARAMS_REGISTRY_UNHOOKED_CALLS);
    }
    // One pool per document that stayed; a dropped document that kept its pool would raise this
    // number.
    EXPECT_EQ(cp_.used_count, pools_before + VOIP_PARAMS_REGISTRY_UNHOOKED_CALLS);
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        const bool newest = i >= kCalls - VOIP_PARAMS_REGISTRY_UNHOOKED_CALLS;
        EXPECT_EQ(voip_params_registry_has_call(call_name(i).c_str()), newest);
        EXPECT_EQ(log_.count("dropping voip params of call " + call_name(i)), newest ? 0u : 1u);
    }
    EXPECT_EQ(log_.count("dropping voip params of call"),
              (size_t)(kCalls - VOIP_PARAMS_REGISTRY_UNHOOKED_CALLS));

    /* A new text for a call moves it to the newest: the oldest goes. */
    parse_voip_params(call_pool_, call_name(kCalls - 3).c_str(), rc_doc(1).c_str(), p.get());
    // With a bound of 3, calls 37, 38 and 39 are left. The new text for 37 makes the order 38, 39,
    // 37, so this parse drops 38. If the order had not changed, 37 would have gone.
    parse_voip_params(call_pool_, "one-more", rc_doc(2).c_str(), p.get());
    EXPECT_TRUE(voip_params_registry_has_call(call_name(kCalls - 3).c_str()));
    EXPECT_FALSE(voip_params_registry_has_call(call_name(kCalls - 2).c_str()));
}

TEST_F(VoipParamsRegistryTest, WithHooksOnlyHeldCallsAndTheNewestStay)
{
    held_calls held;
    held.ids = {"current", "pending", "last-ended"};
    // Set before the first parse, so that held.asked counts all of them.
    ASSERT_EQ(voip_params_registry_set_hooks(&kHeldHooks, &held), PJ_SUCCESS);
    auto p = fresh();
    for (const std::string &id : held.ids)
        parse_voip_params(call_pool_, id.c_str(), rc_doc(1).c_str(), p.get());
    // The three held documents are already in this baseline, so only one more pool may be out
    // after the loop.
    const pj_size_t pools_before = cp_.used_count;
    log_.clear();
    constexpr int kCalls = 30;
    for (int i = 0; i < kCalls; ++i) {
        parse_voip_params(call_pool_, call_name(i).c_str(), rc_doc(40000 + i).c_str(), p.get());
        ASSERT_EQ(p->rate_control.audio.def.init_bitrate, 40000 + i);
        /* The newest stays: a new call's text comes before the engine
         * holds its id. */
        ASSERT_TRUE(voip_params_registry_has_call(call_name(i).c_str()));
    }
    // One question per parse: 3 for the held ids and 30 for the loop, 33 in all.
    EXPECT_EQ(held.asked, 3 + kCalls);
    EXPECT_EQ(voip_params_registry_size(), held.ids.size() + 1);
    EXPECT_EQ(cp_.used_count, pools_before + 1);
    for (const std::string &id : held.ids)
        EXPECT_TRUE(voip_params_registry_has_call(id.c_str())) << id;
    EXPECT_EQ(log_.count("dropping voip params of call " + call_name(0)), 1u);
    // Each new call pushes out the one before it, which nobody holds, so 30 calls give 29 drops
    // and the last one stays.
    EXPECT_EQ(log_.count("dropping voip params of call"), (size_t)(kCalls - 1));

    /* The current call ends and becomes the last ended one: the earlier
     * last ended call's document goes with the next text. */
    held.ids = {"pending", "current"};
    // The newest text now belongs to a held call, so nothing stays just for being new:
    // "last-ended" and peer-call-029 both go, and two documents are left.
    parse_voip_params(call_pool_, "pending", rc_doc(2).c_str(), p.get());
    EXPECT_FALSE(voip_params_registry_has_call("last-ended"));
    EXPECT_FALSE(voip_params_registry_has_call(call_name(kCalls - 1).c_str()));
    EXPECT_TRUE(voip_params_registry_has_call("current"));
    EXPECT_EQ(voip_params_registry_size(), 2u);

    /* Hooks that fail bound the registry as if there were none. */
    held.answer = PJ_EBUSY;
    // The failing hook now also reports an empty list. If the registry believed it, only the
    // newest document would stay; the larger size expected below shows that the unhooked bound
    // applies.
    held.ids.clear();
    for (int i = 0; i < 5; ++i)
        parse_voip_params(call_pool_, call_name(100 + i).c_str(), rc_doc(3).c_str(), p.get());
    EXPECT_EQ(voip_params_registry_size(), (pj_size_t)VOIP_PARAMS_REGISTRY_UNHOOKED_CALLS);
    EXPECT_TRUE(voip_params_registry_has_call(call_name(104).c_str()));

    /* Removed hooks are not asked again. */
    ASSERT_EQ(voip_params_registry_set_hooks(nullptr, &held), PJ_SUCCESS);
    const int asked = held.asked;
    parse_voip_params(call_pool_, "after", rc_doc(4).c_str(), p.get());
    EXPECT_EQ(held.asked, asked);

    destroy_voip_params_registry();
    EXPECT_EQ(voip_params_registry_set_hooks(&kHeldHooks, &held), PJ_EINVALIDOP);
    ASSERT_EQ(create_voip_params_registry(&cp_.factory), PJ_SUCCESS);
}

/* Application threads come unregistered; each registers on the way in, and
 * the mutex keeps the map and the arrival list in step while the bound
 * drops other threads' documents. */
TEST_F(VoipParamsRegistryTest, UnregisteredThreadsParseAndReleaseConcurrently)
{
    // Five names compete for the entries, one per thread and a shared one, so drops, replacements
    // and releases overlap.
    constexpr int kThreads = 4, kRounds = 40;
    // Threads count their failures here, and the assertion runs in the main thread after the
    // joins.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    /* The drop lines are not under test here, and the runtime's log keeps
     * its last writer unguarded. */
    const int level = pj_log_get_level();
    pj_log_set_level(3);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            if (pj_thread_is_registered())
                ++wrong;
            pj_pool_t *pool = pj_pool_create(&cp_.factory, "thread", 4000, 4000);
            auto p = std::make_unique<voip_params_t>();
            std::string own = "call-" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                // Gives each thread its own range: thread 2 in round 5 uses 30005, and 40 rounds
                // never reach the next ten thousand. A rate from another thread's text would
                // therefore be noticed.
                int rate = 10000 * (t + 1) + i;
                parse_voip_params(pool, own.c_str(), rc_doc(rate).c_str(), p.get());
                // The record belongs to this thread, so the value can be checked even if another
                // thread has already dropped the document.
                if (p->rate_control.audio.def.init_bitrate != rate)
                    ++wrong;
                parse_voip_params(pool, "shared", rc_doc(rate).c_str(), p.get());
                // Another thread may have released "shared" first, which is still PJ_SUCCESS, so
                // any other status counts as wrong.
                if (i % 3 == 0 && release_voip_params_of_call("shared") != PJ_SUCCESS)
                    ++wrong;
                if (voip_params_registry_size() > VOIP_PARAMS_REGISTRY_UNHOOKED_CALLS)
                    ++wrong;
            }
            pj_pool_release(pool);
        });
    }
    for (auto &th : threads)
        th.join();
    pj_log_set_level(level);
    EXPECT_EQ(wrong.load(), 0);
    // Which calls survive depends on timing, so only the totals are compared: a size above found
    // would mean an entry that no known name reaches.
    pj_size_t found = voip_params_registry_has_call("shared") ? 1 : 0;
    for (int t = 0; t < kThreads; ++t)
        found += voip_params_registry_has_call(("call-" + std::to_string(t)).c_str()) ? 1 : 0;
    EXPECT_EQ(voip_params_registry_size(), found);
    EXPECT_LE(found, (pj_size_t)VOIP_PARAMS_REGISTRY_UNHOOKED_CALLS);
}

TEST(VoipParamsRegistryThread, RegisterExternalThreadOnce)
{
    // Start values are the opposite of what is expected, so a check cannot pass unless the thread
    // has written its result.
    pj_status_t first = -1, second = -1;
    bool registered_before = true, registered_after = false;
    std::thread th([&] {
        registered_before = pj_thread_is_registered();
        first = register_external_thread();
        registered_after = pj_thread_is_registered();
        // Remembered to show that the second registration keeps the same descriptor; -2 marks a
        // changed one apart from a plain error status.
        pj_thread_t *self = pj_thread_this();
        second = register_external_thread();
        if (pj_thread_this() != self)
            second = -2;
    });
    th.join();
    EXPECT_FALSE(registered_before);
    EXPECT_EQ(first, PJ_SUCCESS);
    EXPECT_TRUE(registered_after);
    EXPECT_EQ(second, PJ_SUCCESS) << "a registered thread is left as it is";
}

} // namespace
