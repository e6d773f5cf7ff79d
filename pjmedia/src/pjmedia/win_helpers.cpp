/* Helpers of the platform device code. */
#include <pjmedia/win_helpers.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

/* --- events -------------------------------------------------------------- */

struct win_event
{
    // The creator owns the first reference; the event is deleted by whichever win_event_close
    // drops the last one.
    std::atomic<pj_uint32_t> refs{1};
    /* The condition variable's own mutex: a leaf held only inside these
     * functions, never while another lock is taken. */
    std::mutex lock;
    std::condition_variable cond;
    // Nothing in these functions lowers the flag again, so a set that comes before the wait is not
    // lost, and later waits return at once.
    bool signalled = false;
};

PJ_DEF(pj_status_t) win_event_create(win_event **p_event)
{
    if (!p_event)
        return PJ_EINVAL;
    // The non-throwing new turns a lack of memory into a status code, and *p_event is written only
    // on success.
    win_event *event = new (std::nothrow) win_event;
    if (!event)
        return PJ_ENOMEM;
    *p_event = event;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) win_event_add_ref(win_event *event)
{
    if (!event)
        return PJ_EINVAL;
    // Relaxed order is enough here: the caller already holds a reference, so the event cannot go
    // away during the increment.
    event->refs.fetch_add(1, std::memory_order_relaxed);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) win_event_close(win_event *event)
{
    if (!event)
        return PJ_EINVAL;
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The acquire-release order makes what other holders did to the event visible before it is
    // deleted.
    if (event->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete event;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) win_event_set(win_event *event)
{
    if (!event)
        return PJ_EINVAL;
    {
        std::lock_guard<std::mutex> g(event->lock);
        event->signalled = true;
    }
    // Notified after the mutex is released, so a woken waiter does not block on it straight away.
    // That waiter may close its reference at once, so the caller's own reference must last until
    // this call returns.
    event->cond.notify_all();
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) win_event_is_set(win_event *event)
{
    if (!event)
        return PJ_FALSE;
    std::lock_guard<std::mutex> g(event->lock);
    return event->signalled ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_uint32_t) win_event_wait(win_event *event, pj_uint32_t timeout_ms)
{
    if (!event)
        return WIN_WAIT_FAILED;
    std::unique_lock<std::mutex> g(event->lock);
    // The predicate is checked before sleeping and after each wake-up, so an event already set
    // returns without blocking and a spurious wake-up goes back to sleep.
    auto is_set = [event] { return event->signalled; };
    // WIN_INFINITE needs its own branch, since wait_for would take it as a number of milliseconds.
    // A timeout of 0 just polls the flag.
    if (timeout_ms == WIN_INFINITE)
        event->cond.wait(g, is_set);
    else if (!event->cond.wait_for(g, std::chrono::milliseconds(timeout_ms), is_set))
        return WIN_WAIT_TIMEOUT;
    return WIN_WAIT_OBJECT_0;
}

/* --- asynchronous actions ------------------------------------------------ */

namespace {

/* The action may end, and call this, after the waiter gave up: the handler
 * holds its own reference to the event so it never signals a freed one. */
class set_event_handler final : public win_async_action_completed_handler
{
public:
    explicit set_event_handler(win_event *event) : event_(event)
    {
        win_event_add_ref(event_);
    }

    pj_uint32_t add_ref() override { return ++refs_; }

    pj_uint32_t release() override
    {
        // The count is copied to a local because the object, and refs_ with it, may be gone by the
        // time the value is returned.
        pj_uint32_t left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

    win_hresult_t invoke(win_async_action *action, win_async_status status) override
    {
        return win_async_action_set_event(event_, action, status);
    }

private:
    // Private, so the handler cannot live on the stack or be deleted from outside: release() is
    // the way it ends, and the event reference taken by the constructor is given back here.
    ~set_event_handler() override { win_event_close(event_); }

    // The first reference belongs to register_handler, which drops it once the handler has been
    // offered to the action.
    std::atomic<pj_uint32_t> refs_{1};
    win_event *event_;
};

win_hresult_t register_handler(win_async_action *action, win_event *event)
{
    set_event_handler *handler = new (std::nothrow) set_event_handler(event);
    if (!handler)
        return WIN_E_OUTOFMEMORY;
    /* The action takes a reference of its own when it keeps the handler. */
    win_hresult_t hr = action->put_completed(handler);
    // If the action did not keep the handler, this release deletes it and returns its event
    // reference; otherwise the handler lives on until the action lets go. Either way nothing is
    // left for the caller to free.
    handler->release();
    return hr;
}

// Folds two kinds of failure into one result: a failure to reach the error code is returned as it
// is, and otherwise the action's own code is the result. The info object is handed out through
// p_info and stays with the caller to release, even when a later step fails.
win_hresult_t query_error_code(win_async_action *action, win_async_info **p_info)
{
    win_hresult_t hr = action->query_async_info(p_info);
    if (WIN_FAILED(hr))
        return hr;
    // A query may report success and still give no object; that must not reach the call below.
    if (!*p_info)
        return WIN_E_POINTER;
    win_hresult_t code = WIN_S_OK;
    hr = (*p_info)->get_error_code(&code);
    return WIN_FAILED(hr) ? hr : code;
}

} // namespace

// Turns the end of an action into a signal on the event. The returned code describes the status
// passed in and does not reach the waiter, which reads the action's own error code after waking.
win_hresult_t win_async_action_set_event(win_event *event, win_async_action *action,
                                         win_async_status status)
{
    PJ_UNUSED_ARG(action);
    if (!event)
        return WIN_E_HANDLE;
    /* Signalled for every end, so an action that failed is reported at once
     * with its error code instead of as a time-out. */
    win_event_set(event);
    return status == kWinAsyncCompleted ? WIN_S_OK : WIN_E_ABORT;
}

// Waits for an action to end and returns its error code. Once the pointer check has passed, the
// action is used up on every path: its reference is released and *p_action is set to null, also
// after a time-out. A caller that needs the action afterwards must hold another reference.
win_hresult_t win_wait_async_action_with(win_async_action **p_action,
                                         pj_uint32_t timeout_ms,
                                         const win_wait_ops *ops)
{
    if (!p_action || !*p_action)
        return WIN_E_POINTER;
    win_async_action *action = *p_action;
    win_event *event = nullptr;
    win_async_info *info = nullptr;
    win_hresult_t hr;

    // Each hook in ops is optional by itself and falls back to the local function. An event made
    // by create_event is closed below with win_event_close, so it must be one that function can
    // take, with a reference to give up.
    pj_status_t status = ops && ops->create_event ? ops->create_event(ops->user, &event)
                                                  : win_event_create(&event);
    if (status != PJ_SUCCESS || !event) {
        // A hook may fail and still have written a pointer; clearing it keeps the cleanup below
        // from closing it.
        event = nullptr;
        hr = WIN_E_HANDLE;
    } else {
        hr = register_handler(action, event);
        if (WIN_SUCCEEDED(hr)) {
            pj_uint32_t waited = ops && ops->wait_event
                                     ? ops->wait_event(ops->user, event, timeout_ms)
                                     : win_event_wait(event, timeout_ms);
            // The error code is read only after the event was signalled. A time-out and a failed
            // wait both come back as WIN_E_FAIL, so the caller cannot tell them apart.
            hr = waited == WIN_WAIT_OBJECT_0 ? query_error_code(action, &info) : WIN_E_FAIL;
        }
    }

    // This drops the waiter's reference alone. After a time-out the handler may still hold its
    // own, and the event then lives until the handler is destroyed.
    if (event)
        win_event_close(event);
    if (info)
        info->release();
    action->release();
    *p_action = nullptr;
    return hr;
}

win_hresult_t win_wait_async_action(win_async_action **action, pj_uint32_t timeout_ms)
{
    return win_wait_async_action_with(action, timeout_ms, nullptr);
}

/* --- media ratio --------------------------------------------------------- */

pj_uint32_t win_media_ratio_value(win_media_ratio *ratio)
{
    if (!ratio)
        return 0;
    pj_uint32_t num = 0, den = 0;
    // A ratio that cannot be read and one with a zero denominator both give 0, the same value as a
    // true ratio below one.
    if (WIN_FAILED(ratio->get_numerator(&num)) || WIN_FAILED(ratio->get_denominator(&den)) ||
        den == 0)
        return 0;
    // Integer division cuts the fraction: 30000/1001 gives 29, not 30.
    return num / den;
}

/* --- critical sections --------------------------------------------------- */

PJ_DEF(win_critical_section *) win_cs_init(win_critical_section *section)
{
    if (!section)
        return nullptr;
    // The flag is lowered first and raised only at the very end, so after a failed set-up the
    // other functions refuse the section instead of using a half-made mutex.
    section->initialised = PJ_FALSE;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return nullptr;
    // Recursive, so a thread that already holds the section may enter it again; it must then leave
    // as many times as it entered.
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(&section->mutex, &attr);
    // The attributes are needed only while the mutex is being made, so they are destroyed whether
    // or not that worked.
    pthread_mutexattr_destroy(&attr);
    if (rc != 0)
        return nullptr;
    section->initialised = PJ_TRUE;
    return section;
}

PJ_DEF(pj_status_t) win_cs_destroy(win_critical_section *section)
{
    // The flag is read before the mutex is touched, so it must already hold a defined value: the
    // section has to have been through win_cs_init or have been cleared.
    if (!section || !section->initialised)
        return PJ_EINVAL;
    int rc = pthread_mutex_destroy(&section->mutex);
    // A failed destroy leaves the flag up, and the section can still be entered and left.
    if (rc != 0)
        return PJ_RETURN_OS_ERROR(rc);
    section->initialised = PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) win_cs_enter(win_critical_section *section)
{
    if (!section || !section->initialised)
        return PJ_EINVAL;
    int rc = pthread_mutex_lock(&section->mutex);
    return rc == 0 ? PJ_SUCCESS : PJ_RETURN_OS_ERROR(rc);
}

PJ_DEF(pj_status_t) win_cs_leave(win_critical_section *section)
{
    if (!section || !section->initialised)
        return PJ_EINVAL;
    int rc = pthread_mutex_unlock(&section->mutex);
    return rc == 0 ? PJ_SUCCESS : PJ_RETURN_OS_ERROR(rc);
}

PJ_DEF(pj_status_t) win_cs_scoped_lock(win_cs_guard *guard, win_critical_section *section)
{
    if (!guard)
        return PJ_EINVAL;
    // Cleared before the lock is tried, so a guard whose lock failed holds no section, and
    // unlocking it does nothing.
    guard->section = nullptr;
    pj_status_t status = win_cs_enter(section);
    if (status == PJ_SUCCESS)
        guard->section = section;
    return status;
}

PJ_DEF(pj_status_t) win_cs_scoped_unlock(win_cs_guard *guard)
{
    if (!guard)
        return PJ_EINVAL;
    win_critical_section *section = guard->section;
    if (!section)
        return PJ_SUCCESS;
    // Cleared before leaving, so a second unlock of the same guard finds no section and returns
    // success without giving up a lock taken elsewhere.
    guard->section = nullptr;
    return win_cs_leave(section);
}

/* --- strings and media types -------------------------------------------- */

namespace {

struct subtype_row
{
    const win_wchar *name;
    win_raw_video_type type;
};

/* Searched in this order; the repeated rows are kept as the driver lists
 * them. */
const subtype_row kSubtypes[] = {
    {u"I420", kWinVideoI420},         {u"I420", kWinVideoI420},
    {u"IYUV", kWinVideoIYUV},         {u"RGB24", kWinVideoRGB24},
    {u"ABGR", kWinVideoABGR},         {u"ARGB", kWinVideoARGB},
    {u"ARGB4444", kWinVideoARGB4444}, {u"RGB565", kWinVideoRGB565},
    {u"RGB565", kWinVideoRGB565},     {u"ARGB1555", kWinVideoARGB1555},
    {u"YUY2", kWinVideoYUY2},         {u"YV12", kWinVideoYV12},
    {u"UYVY", kWinVideoUYVY},         {u"MJPEG", kWinVideoMJPEG},
    {u"NV21", kWinVideoNV21},         {u"NV12", kWinVideoNV12},
    {u"BGRA", kWinVideoBGRA},
};

// The lengths of the shortest and longest names in the table, such as NV12 and ARGB4444. A new row
// outside this range would not be found until the bounds are changed too.
constexpr pj_uint32_t kMinSubtypeChars = 4;
constexpr pj_uint32_t kMaxSubtypeChars = 8;

// Counts up to the terminator, but reads no further than limit characters.
pj_uint32_t wide_len(const win_wchar *s, pj_uint32_t limit)
{
    pj_uint32_t n = 0;
    while (n < limit && s[n])
        ++n;
    return n;
}

/* The row's end must fall where the name ends: a name that is only the
 * start of a row (RGB2, MJPE) is no match. */
bool same_name(const win_wchar *row, const win_string *name)
{
    // The limit is one above the longest name, so a row of nine characters would count as 9 and
    // could not pass for a name of 8.
    if (wide_len(row, kMaxSubtypeChars + 1) != name->length)
        return false;
    // The name is compared by its length and needs no terminator; upper and lower case count as
    // different.
    for (pj_uint32_t i = 0; i < name->length; ++i) {
        if (row[i] != name->buffer[i])
            return false;
    }
    return true;
}

} // namespace

PJ_DEF(win_string) win_string_ref(const win_wchar *text)
{
    // The result points into the caller's text without copying it, so the text must outlive it.
    // Null gives length 0 with a null buffer, which win_video_subtype_to_raw_type answers with
    // kWinVideoUnknown.
    win_string s = {text, 0};
    if (text)
        while (text[s.length])
            ++s.length;
    return s;
}

PJ_DEF(win_raw_video_type) win_video_subtype_to_raw_type(const win_string *name)
{
    if (!name || !name->buffer || name->length < kMinSubtypeChars ||
        name->length > kMaxSubtypeChars)
        return kWinVideoUnknown;
    // The first match wins. Repeated rows carry the same type, so they do not change the result.
    for (const subtype_row &row : kSubtypes) {
        if (same_name(row.name, name))
            return row.type;
    }
    return kWinVideoUnknown;
}

/* --- result code texts --------------------------------------------------- */

namespace {

struct hresult_text
{
    win_hresult_t code;
    const char *text;
};

const hresult_text kHresultTexts[] = {
    {WIN_E_NOTIMPL, "Not implemented"},
    {WIN_E_POINTER, "Invalid pointer"},
    {WIN_E_ABORT, "Operation aborted"},
    {WIN_E_FAIL, "Unspecified failure"},
    {WIN_E_HANDLE, "Invalid handle"},
    {WIN_E_OUTOFMEMORY, "Out of memory"},
    {WIN_E_INVALIDARG, "Invalid argument"},
};

/* The message text of a code, as the platform's lookup would give it. */
void lookup_text(win_hresult_t hr, char *text, pj_size_t size)
{
    for (const hresult_text &t : kHresultTexts) {
        if (t.code == hr) {
            PJ_STRCPY_S(text, size, t.text);
            return;
        }
    }
    // A code without a row is shown as eight hex digits, for example "Unknown error 0x80070002".
    PJ_SPRINTF_S(text, size, "Unknown error 0x%08X", (unsigned)(pj_uint32_t)hr);
}

} // namespace

PJ_DEF(pj_status_t) win_hresult_error_text(win_hresult_t hr, char *buf, pj_size_t size)
{
    if (!buf || size == 0)
        return PJ_EINVAL;
    buf[0] = '\0';
    // A success code gives an empty text and PJ_SUCCESS, so the caller has to look at the buffer
    // to see whether there is anything to show.
    if (WIN_SUCCEEDED(hr))
        return PJ_SUCCESS;

    char text[WIN_ERROR_TEXT_CHARS];
    lookup_text(hr, text, sizeof(text));
    /* System texts end in a line break. */
    pj_size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t' ||
                       text[len - 1] == '\r' || text[len - 1] == '\n'))
        text[--len] = '\0';

    int n = PJ_SPRINTF_S(buf, size, "Error details: %s", text);
    // A text that does not fit is reported as too small. "Error details: Invalid handle" has 29
    // characters, so it needs a buffer of at least 30 bytes.
    if (n < 0 || (pj_size_t)n >= size)
        return PJ_ETOOSMALL;
    return PJ_SUCCESS;
}

PJ_DEF(void) win_hresult_error_details(win_hresult_t hr)
{
    char details[WIN_ERROR_TEXT_CHARS + 16];
    win_hresult_error_text(hr, details, sizeof(details));
}
