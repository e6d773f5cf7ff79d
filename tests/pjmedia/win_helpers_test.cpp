/*
 * Checks the helpers of pjmedia/win_helpers.h with fakes whose results the tests choose: a ratio,
 * counted names, an asynchronous action and an event wait. The wait tests pass a FakeAction and
 * the callbacks of a FakeWait to win_wait_async_action_with, then read back the result, the
 * reference counts and the number of calls. The action starts with one reference, the caller's, so
 * a count of 0 afterwards shows that the helper gave it up. An action may end before, during or
 * after the wait, and its handler is invoked at most once whichever comes first.
 */
#include "ko_test.h"

#include <pjmedia/win_helpers.h>

#include <pj/errno.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ko_test::EngineTest;

class WinHelpersTest : public EngineTest
{
};

/* --- media ratio --------------------------------------------------------- */

struct FakeRatio : win_media_ratio
{
    pj_uint32_t num = 0, den = 0;
    win_hresult_t num_hr = WIN_S_OK, den_hr = WIN_S_OK;

    win_hresult_t get_numerator(pj_uint32_t *v) override
    {
        // A failing getter leaves *v alone, as a real one may, so the helper has to look at the
        // result code before it uses the number.
        if (WIN_SUCCEEDED(num_hr))
            *v = num;
        return num_hr;
    }
    win_hresult_t get_denominator(pj_uint32_t *v) override
    {
        if (WIN_SUCCEEDED(den_hr))
            *v = den;
        return den_hr;
    }
};

TEST_F(WinHelpersTest, MediaRatioIsIntegerQuotientOrZero)
{
    const struct
    {
        const char *name;
        pj_uint32_t num, den;
        win_hresult_t num_hr, den_hr;
        // The quotient is cut, not rounded: 30000 / 1001 is 29.97 and gives 29, and 1 / 2 gives 0.
        // A zero or unreadable part gives 0 as well, so callers cannot tell those cases from a
        // ratio below one.
        pj_uint32_t expected;
    } cases[] = {
        {"ntsc", 30000, 1001, WIN_S_OK, WIN_S_OK, 29},
        {"whole", 30, 1, WIN_S_OK, WIN_S_OK, 30},
        {"below_one", 1, 2, WIN_S_OK, WIN_S_OK, 0},
        {"largest", 0xffffffffu, 1, WIN_S_OK, WIN_S_OK, 0xffffffffu},
        {"zero_denominator", 30, 0, WIN_S_OK, WIN_S_OK, 0},
        {"numerator_unreadable", 30, 1, WIN_E_FAIL, WIN_S_OK, 0},
        {"denominator_unreadable", 30, 1, WIN_S_OK, WIN_E_NOTIMPL, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeRatio r;
        r.num = c.num;
        r.den = c.den;
        r.num_hr = c.num_hr;
        r.den_hr = c.den_hr;
        EXPECT_EQ(win_media_ratio_value(&r), c.expected);
    }
    EXPECT_EQ(win_media_ratio_value(nullptr), 0u);
}

/* --- subtype table ------------------------------------------------------- */

/* A counted string with no terminator, in a buffer of exactly its length,
 * so the sanitizer catches any read past it. */
struct CountedName
{
    explicit CountedName(const std::u16string &s) : chars(s.begin(), s.end()) {}
    win_string str() const
    {
        // An empty vector's data() may or may not be null, so the empty name is passed as null on
        // purpose to make that row the same everywhere.
        return {chars.empty() ? nullptr : chars.data(), (pj_uint32_t)chars.size()};
    }
    // Owns the characters that str() only points to, so the object has to outlive every win_string
    // taken from it.
    std::vector<win_wchar> chars;
};

TEST_F(WinHelpersTest, SubtypeNamesMapToRawTypes)
{
    const struct
    {
        // Holds its own length, which lets a row carry zero characters: the last one is NV12 plus
        // two zeros, 6 long. Built from the bare literal it would stop at the first zero, become
        // plain NV12 and match.
        std::u16string name;
        win_raw_video_type type;
    } cases[] = {
        {u"I420", kWinVideoI420},         {u"IYUV", kWinVideoIYUV},
        {u"RGB24", kWinVideoRGB24},       {u"ABGR", kWinVideoABGR},
        {u"ARGB", kWinVideoARGB},         {u"ARGB4444", kWinVideoARGB4444},
        {u"RGB565", kWinVideoRGB565},     {u"ARGB1555", kWinVideoARGB1555},
        {u"YUY2", kWinVideoYUY2},         {u"YV12", kWinVideoYV12},
        {u"UYVY", kWinVideoUYVY},         {u"MJPEG", kWinVideoMJPEG},
        {u"NV21", kWinVideoNV21},         {u"NV12", kWinVideoNV12},
        {u"BGRA", kWinVideoBGRA},
        /* Not in the table, too short or too long. */
        {u"MJPG", kWinVideoUnknown},      {u"ARGB32", kWinVideoUnknown},
        {u"L8", kWinVideoUnknown},        {u"", kWinVideoUnknown},
        {u"nv12", kWinVideoUnknown},      {u"ARGB44444", kWinVideoUnknown},
        /* Only the start of a row's name. */
        {u"RGB2", kWinVideoUnknown},      {u"MJPE", kWinVideoUnknown},
        {u"ARGB444", kWinVideoUnknown},   {u"RGB56", kWinVideoUnknown},
        /* A row's name followed by more. */
        {u"NV12X", kWinVideoUnknown},     {std::u16string(u"NV12\0\0", 6), kWinVideoUnknown},
    };
    for (const auto &c : cases) {
        CountedName n(c.name);
        // The UTF-16 name cannot be streamed as text, so a failure shows its length and first
        // character code: NV12X appears as length 5 first 78.
        SCOPED_TRACE(testing::Message() << "length " << c.name.size() << " first "
                                        << (c.name.empty() ? 0 : (int)c.name[0]));
        win_string s = n.str();
        EXPECT_EQ(win_video_subtype_to_raw_type(&s), c.type);
    }
}

TEST_F(WinHelpersTest, SubtypeOfZeroTerminatedTextAndMissingName)
{
    win_string s = win_string_ref(u"RGB565");
    EXPECT_EQ(s.length, 6u);
    EXPECT_EQ(win_video_subtype_to_raw_type(&s), kWinVideoRGB565);
    EXPECT_EQ(win_video_subtype_to_raw_type(nullptr), kWinVideoUnknown);
    // Null text must give a string that the lookup takes as unknown, just like a missing string.
    win_string empty = win_string_ref(nullptr);
    EXPECT_EQ(win_video_subtype_to_raw_type(&empty), kWinVideoUnknown);
    // A length without a buffer: the pointer has to be checked before any character is compared,
    // since 4 is a length that table rows do have.
    win_string no_buffer = {nullptr, 4};
    EXPECT_EQ(win_video_subtype_to_raw_type(&no_buffer), kWinVideoUnknown);
}

/* --- waiting on an asynchronous action ----------------------------------- */

/* An action the test ends by hand. Thread-safe: the real wait may run while
 * another thread completes it. */
class FakeAction : public win_async_action
{
public:
    pj_uint32_t add_ref() override { return ++refs; }
    pj_uint32_t release() override { return --refs; }   /* lives on the stack */

    win_hresult_t put_completed(win_async_action_completed_handler *h) override
    {
        // Counted before the forced failure, so a refused registration still shows as one call.
        ++put_calls;
        if (WIN_FAILED(put_hr))
            return put_hr;
        std::unique_lock<std::mutex> g(lock_);
        // This reference belongs to the action until drop_handler(). It keeps the handler alive
        // even when the waiter has given up and released its own.
        h->add_ref();
        handler_ = h;
        // Status and handler are both guarded by lock_, so a racing complete() is not missed. If
        // it came first, its fire() found no handler and the handler runs from here; if it comes
        // later, it finds the handler set above.
        if (status_ != kWinAsyncStarted) {
            // fire() takes lock_ itself and the mutex is not recursive, so calling it with the
            // lock held would deadlock.
            g.unlock();
            fire();
        }
        return WIN_S_OK;
    }

    win_hresult_t query_async_info(win_async_info **p) override
    {
        if (WIN_FAILED(query_hr))
            return query_hr;
        // The caller owns this reference; the tests expect info_.refs back at 0 to show that it
        // was released.
        info_.add_ref();
        *p = &info_;
        return WIN_S_OK;
    }

    /* Ends the action; the handler runs now if one is registered. */
    void complete(win_async_status status, win_hresult_t code)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            status_ = status;
            code_ = code;
        }
        fire();
    }

    /* What an action does when it goes away: let go of the handler. */
    void drop_handler()
    {
        std::lock_guard<std::mutex> g(lock_);
        if (handler_)
            handler_->release();
        handler_ = nullptr;
    }

    // Runs drop_handler() while the members still exist, so a handler kept past a time-out is
    // released here at the latest.
    ~FakeAction() override { drop_handler(); }

    std::atomic<int> refs{1};    /* the caller's reference */
    std::atomic<int> put_calls{0};
    win_hresult_t put_hr = WIN_S_OK;
    win_hresult_t query_hr = WIN_S_OK;
    win_hresult_t code_hr = WIN_S_OK;   /* of get_error_code itself */
    // Raised only after invoke() has returned. A waiter woken on another thread may therefore
    // still read 0 here until the completing thread is joined.
    std::atomic<int> fired{0};
    // Starts at a value that no test expects, so a handler that was never invoked cannot pass for
    // one that answered WIN_S_OK.
    std::atomic<win_hresult_t> handler_answer{1};

    // Counts its references apart from the action's, starting from 0 because nobody holds it yet.
    // A leaked info and a leaked action thus show up separately.
    struct Info : win_async_info
    {
        explicit Info(FakeAction *a) : action(a) {}
        pj_uint32_t add_ref() override { return ++refs; }
        pj_uint32_t release() override { return --refs; }
        win_hresult_t get_status(win_async_status *s) override
        {
            std::lock_guard<std::mutex> g(action->lock_);
            *s = action->status_;
            return WIN_S_OK;
        }
        win_hresult_t get_error_code(win_hresult_t *c) override
        {
            if (WIN_FAILED(action->code_hr))
                return action->code_hr;
            std::lock_guard<std::mutex> g(action->lock_);
            *c = action->code_;
            return WIN_S_OK;
        }
        FakeAction *action;
        std::atomic<int> refs{0};
    };
    Info info_{this};

private:
    // Picks the handler and status under the lock but invokes outside it, so the handler may call
    // back into the action, whose getters take the same lock. The handler gets no extra reference
    // here, so drop_handler() must not run until invoke() has returned.
    void fire()
    {
        win_async_action_completed_handler *h;
        win_async_status s;
        {
            std::lock_guard<std::mutex> g(lock_);
            h = handler_;
            s = status_;
            // Without a handler the flag stays false, which leaves the one invocation for a later
            // put_completed(). With the flag set, a second complete() changes the status but does
            // not invoke the handler again.
            if (!h || fired_once_)
                return;
            fired_once_ = true;
        }
        handler_answer = h->invoke(this, s);
        ++fired;
    }

    std::mutex lock_;
    win_async_action_completed_handler *handler_ = nullptr;
    win_async_status status_ = kWinAsyncStarted;
    win_hresult_t code_ = WIN_S_OK;
    bool fired_once_ = false;
};

/* Stand-ins for the event wait: no test waits for real time to pass. */
struct FakeWait
{
    // The first two modes answer without touching the event. The other two ask the real event, so
    // they succeed only if the handler has signalled it.
    enum Mode { kTimeOut, kFail, kCompleteThenWait, kReal };
    Mode mode = kTimeOut;
    FakeAction *action = nullptr;
    bool fail_create = false;
    int waits = 0;
    pj_uint32_t last_timeout = 0;

    static pj_status_t create(void *user, win_event **e)
    {
        auto *w = static_cast<FakeWait *>(user);
        return w->fail_create ? PJ_ENOMEM : win_event_create(e);
    }

    // Notes the time-out the helper asked for but never waits that long: the real event is polled
    // with 0 ms, so a missing signal shows up as a time-out at once.
    static pj_uint32_t wait(void *user, win_event *e, pj_uint32_t timeout_ms)
    {
        auto *w = static_cast<FakeWait *>(user);
        ++w->waits;
        w->last_timeout = timeout_ms;
        switch (w->mode) {
        case kTimeOut:
            return WIN_WAIT_TIMEOUT;
        case kFail:
            return WIN_WAIT_FAILED;
        case kCompleteThenWait:
            /* The action ends while its caller waits. */
            w->action->complete(kWinAsyncCompleted, WIN_S_OK);
            // complete() ran the handler on this very thread, so the event must be set by now and
            // 0 ms is enough.
            return win_event_wait(e, 0);
        case kReal:
            break;
        }
        return win_event_wait(e, 0);
    }

    // The table carries this object as its user pointer, so the FakeWait has to outlive every wait
    // made with it.
    win_wait_ops ops() { return {&create, &wait, this}; }
};

// Differs from the WIN_E_FAIL of a time-out and the WIN_E_ABORT the handler answers, so the error
// row can only pass when the result comes from get_error_code().
const win_hresult_t kAccessDenied = WIN_HRESULT(0x80070005u);

TEST_F(WinHelpersTest, WaitReturnsTheErrorCodeOfAnEndedAction)
{
    const struct
    {
        const char *name;
        win_async_status status;
        win_hresult_t code;
        // What the handler returns to the action, which is separate from the result of the wait:
        // in the error row the handler answers WIN_E_ABORT while the waiter gets kAccessDenied.
        win_hresult_t handler_answer;
    } cases[] = {
        {"completed", kWinAsyncCompleted, WIN_S_OK, WIN_S_OK},
        {"error", kWinAsyncError, kAccessDenied, WIN_E_ABORT},
        {"canceled", kWinAsyncCanceled, WIN_E_ABORT, WIN_E_ABORT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAction fa;
        fa.complete(c.status, c.code);   /* ended before the wait: fires at put */
        FakeWait w;
        w.mode = FakeWait::kReal;          /* the real event, waited on for 0 ms */
        win_wait_ops ops = w.ops();
        win_async_action *a = &fa;
        EXPECT_EQ(win_wait_async_action_with(&a, 5000, &ops), c.code);
        EXPECT_EQ(w.last_timeout, 5000u);
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(fa.refs, 0);
        EXPECT_EQ(fa.info_.refs, 0);
        EXPECT_EQ(fa.fired, 1);
        EXPECT_EQ(fa.handler_answer, c.handler_answer);
    }
}

TEST_F(WinHelpersTest, WaitEndsWhenTheActionCompletesDuringIt)
{
    FakeAction fa;
    FakeWait w;
    w.mode = FakeWait::kCompleteThenWait;
    w.action = &fa;
    win_wait_ops ops = w.ops();
    win_async_action *a = &fa;
    EXPECT_EQ(win_wait_async_action_with(&a, 1234, &ops), WIN_S_OK);
    EXPECT_EQ(w.last_timeout, 1234u);
    EXPECT_EQ(fa.refs, 0);
}

TEST_F(WinHelpersTest, TimeOutGivesFailAndStillReleasesTheAction)
{
    win_async_action *a;
    {
        // Scoped so that the action's destructor, and with it the release of the handler, runs
        // inside the test and after the late completion.
        FakeAction fa;
        FakeWait w;
        win_wait_ops ops = w.ops();
        a = &fa;
        EXPECT_EQ(win_wait_async_action_with(&a, 100, &ops), WIN_E_FAIL);
        EXPECT_EQ(a, nullptr);
        // Reaching 0 destroys nothing, as release() only counts, so the action can still be
        // completed below.
        EXPECT_EQ(fa.refs, 0);
        EXPECT_EQ(fa.info_.refs, 0);
        EXPECT_EQ(w.waits, 1);

        /* The action ends after its waiter gave up: the handler must still
         * have a live event to signal. */
        fa.complete(kWinAsyncCompleted, WIN_S_OK);
        EXPECT_EQ(fa.fired, 1);
        EXPECT_EQ(fa.handler_answer, WIN_S_OK);
    }   /* the action lets go of the handler, and with it the event */
}

TEST_F(WinHelpersTest, RealWaitWithZeroTimeoutDoesNotBlock)
{
    FakeAction fa;
    win_async_action *a = &fa;
    // Nothing ever completes this action, so the event stays unset and the poll ends as a
    // time-out, reported as WIN_E_FAIL.
    EXPECT_EQ(win_wait_async_action(&a, 0), WIN_E_FAIL);
    EXPECT_EQ(fa.refs, 0);
}

TEST_F(WinHelpersTest, RealWaitWakesWhenAnotherThreadCompletes)
{
    FakeAction fa;
    std::thread t([&fa] { fa.complete(kWinAsyncCompleted, WIN_S_OK); });
    win_async_action *a = &fa;
    /* Ends on completion, whichever of the two runs first; the bound only
     * turns a lost wake-up into a failure instead of a hang. */
    EXPECT_EQ(win_wait_async_action(&a, 60000), WIN_S_OK);
    // The waiter can return while the other thread is still inside fire(), so the thread has to be
    // finished before fa is destroyed.
    t.join();
    EXPECT_EQ(fa.refs, 0);
}

TEST_F(WinHelpersTest, WaitFailuresOnEveryStepReleaseTheAction)
{
    const struct
    {
        const char *name;
        bool fail_create;
        FakeWait::Mode mode;
        win_hresult_t put_hr, query_hr, code_hr;
        win_hresult_t expected;
        // These counts show how far the helper got: 0 and 0 when no event could be made, 1 and 0
        // when registration was refused, 1 and 1 when it failed in the wait or later.
        int put_calls, waits;
    } cases[] = {
        {"no_event", true, FakeWait::kReal, WIN_S_OK, WIN_S_OK, WIN_S_OK, WIN_E_HANDLE, 0, 0},
        {"registration_fails", false, FakeWait::kReal, WIN_E_INVALIDARG, WIN_S_OK, WIN_S_OK,
         WIN_E_INVALIDARG, 1, 0},
        {"wait_fails", false, FakeWait::kFail, WIN_S_OK, WIN_S_OK, WIN_S_OK, WIN_E_FAIL, 1, 1},
        {"info_query_fails", false, FakeWait::kReal, WIN_S_OK, WIN_E_NOTIMPL, WIN_S_OK,
         WIN_E_NOTIMPL, 1, 1},
        {"error_code_unreadable", false, FakeWait::kReal, WIN_S_OK, WIN_S_OK, WIN_E_POINTER,
         WIN_E_POINTER, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAction fa;
        fa.put_hr = c.put_hr;
        fa.query_hr = c.query_hr;
        fa.code_hr = c.code_hr;
        // Ended beforehand, so in the rows that use the real event the wait succeeds and the
        // failure can only come from the step under test.
        fa.complete(kWinAsyncCompleted, WIN_S_OK);
        FakeWait w;
        w.fail_create = c.fail_create;
        w.mode = c.mode;
        win_wait_ops ops = w.ops();
        win_async_action *a = &fa;
        EXPECT_EQ(win_wait_async_action_with(&a, 10, &ops), c.expected);
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(fa.refs, 0);
        EXPECT_EQ(fa.info_.refs, 0);
        EXPECT_EQ(fa.put_calls, c.put_calls);
        EXPECT_EQ(w.waits, c.waits);
    }

    // A null action and a null pointer to one are both refused with WIN_E_POINTER.
    win_async_action *none = nullptr;
    EXPECT_EQ(win_wait_async_action(&none, 10), WIN_E_POINTER);
    EXPECT_EQ(win_wait_async_action(nullptr, 10), WIN_E_POINTER);
}

TEST_F(WinHelpersTest, SetEventSignalsForEveryEnd)
{
    for (win_async_status s : {kWinAsyncCompleted, kWinAsyncError, kWinAsyncCanceled}) {
        SCOPED_TRACE((int)s);
        win_event *e = nullptr;
        ASSERT_EQ(win_event_create(&e), PJ_SUCCESS);
        EXPECT_FALSE(win_event_is_set(e));
        // Error and cancellation have to set the event too, or a waiter would sleep on until its
        // time-out. Only the returned code tells the ends apart.
        EXPECT_EQ(win_async_action_set_event(e, nullptr, s),
                  s == kWinAsyncCompleted ? WIN_S_OK : WIN_E_ABORT);
        EXPECT_TRUE(win_event_is_set(e));
        EXPECT_EQ(win_event_wait(e, 0), WIN_WAIT_OBJECT_0);
        EXPECT_EQ(win_event_wait(e, 0), WIN_WAIT_OBJECT_0);   /* manual reset */
        EXPECT_EQ(win_event_close(e), PJ_SUCCESS);
    }
    EXPECT_EQ(win_event_wait(nullptr, 0), WIN_WAIT_FAILED);
}

/* --- critical-section guard ---------------------------------------------- */

bool free_for_other_thread(win_critical_section *cs)
{
    bool got = false;
    // The attempt has to come from another thread: the section lets its holder enter again, so a
    // try by the holder would succeed and prove nothing.
    std::thread t([&] {
        got = pthread_mutex_trylock(&cs->mutex) == 0;
        if (got)
            pthread_mutex_unlock(&cs->mutex);
    });
    // Also makes got readable here, since the thread writes it through a reference.
    t.join();
    return got;
}

TEST_F(WinHelpersTest, GuardLeavesTheSectionOnEveryWayOut)
{
    win_critical_section cs;
    ASSERT_EQ(win_cs_init(&cs), &cs);

    auto early_return = [&](bool leave_early) {
        win_cs_lock_guard g(&cs);
        {
            win_cs_lock_guard again(&cs);   /* re-entry by the holder */
            EXPECT_FALSE(free_for_other_thread(&cs));
        }
        // The inner guard has left once, but the outer entry still counts, so the section must
        // remain closed to others.
        EXPECT_FALSE(free_for_other_thread(&cs));
        if (leave_early)
            return;
        EXPECT_FALSE(free_for_other_thread(&cs));
    };
    early_return(true);
    EXPECT_TRUE(free_for_other_thread(&cs));
    early_return(false);
    EXPECT_TRUE(free_for_other_thread(&cs));

    /* An explicit unlock, then the guard's end: left once, not twice. */
    win_cs_guard g;
    ASSERT_EQ(win_cs_scoped_lock(&g, &cs), PJ_SUCCESS);
    EXPECT_EQ(win_cs_scoped_unlock(&g), PJ_SUCCESS);
    EXPECT_EQ(win_cs_scoped_unlock(&g), PJ_SUCCESS);
    EXPECT_TRUE(free_for_other_thread(&cs));

    EXPECT_EQ(win_cs_destroy(&cs), PJ_SUCCESS);
    EXPECT_EQ(win_cs_scoped_lock(&g, &cs), PJ_EINVAL);   /* destroyed */
    // A refused lock must leave the guard empty rather than pointing at the destroyed section.
    EXPECT_EQ(g.section, nullptr);
}

/* --- result code texts --------------------------------------------------- */

TEST_F(WinHelpersTest, ErrorTextOfFailuresOnly)
{
    const struct
    {
        win_hresult_t hr;
        const char *text;
    } cases[] = {
        {WIN_S_OK, ""},
        {WIN_S_FALSE, ""},
        {WIN_E_FAIL, "Error details: Unspecified failure"},
        {WIN_E_HANDLE, "Error details: Invalid handle"},
        {WIN_HRESULT(0x80001234u), "Error details: Unknown error 0x80001234"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[WIN_ERROR_TEXT_CHARS + 16];
        EXPECT_EQ(win_hresult_error_text(c.hr, buf, sizeof(buf)), PJ_SUCCESS);
        EXPECT_STREQ(buf, c.text);
        win_hresult_error_details(c.hr);   /* no visible effect */
    }

    // Room for 9 characters and the terminator: the text is cut to "Error det", still terminated,
    // and the status reports the cut.
    char small[10];
    EXPECT_EQ(win_hresult_error_text(WIN_E_FAIL, small, sizeof(small)), PJ_ETOOSMALL);
    EXPECT_STREQ(small, "Error det");
    EXPECT_EQ(win_hresult_error_text(WIN_E_FAIL, nullptr, 10), PJ_EINVAL);
}

} // namespace
