/* Small helpers shared by the platform device code (device manager, audio
 * drivers, camera driver): a scoped critical-section guard, a bounded wait
 * on an asynchronous platform action, the value of a media ratio, the raw
 * video type of a media subtype name and the text of a failed result code.
 *
 * The platform's own types are not available here, so this header carries
 * the engine's small equivalents: a 32-bit result code with its usual
 * values, a counted UTF-16 string, a manual-reset event and, for C++, the
 * reference-counted interfaces of an asynchronous action and a media
 * ratio. Device code and tests implement those interfaces. */
#ifndef __WIN_HELPERS_H__
#define __WIN_HELPERS_H__

#include <pj/types.h>

#include <pthread.h>
#ifndef __cplusplus
#  include <uchar.h>
#endif

PJ_BEGIN_DECL

/* --- result codes -------------------------------------------------------- */

/* Negative means failure; the high bit is the severity bit. */
typedef pj_int32_t win_hresult_t;

#define WIN_HRESULT(v) ((win_hresult_t)(pj_uint32_t)(v))
#define WIN_S_OK            WIN_HRESULT(0x00000000u)
#define WIN_S_FALSE         WIN_HRESULT(0x00000001u)
#define WIN_E_NOTIMPL       WIN_HRESULT(0x80004001u)
#define WIN_E_POINTER       WIN_HRESULT(0x80004003u)
#define WIN_E_ABORT         WIN_HRESULT(0x80004004u)
#define WIN_E_FAIL          WIN_HRESULT(0x80004005u)
#define WIN_E_HANDLE        WIN_HRESULT(0x80070006u)
#define WIN_E_OUTOFMEMORY   WIN_HRESULT(0x8007000Eu)
#define WIN_E_INVALIDARG    WIN_HRESULT(0x80070057u)

#define WIN_SUCCEEDED(hr) ((win_hresult_t)(hr) >= 0)
#define WIN_FAILED(hr) ((win_hresult_t)(hr) < 0)

/* Room for the system text of a code, as the platform's lookup gives it. */
#define WIN_ERROR_TEXT_CHARS 256

/* Fills buf with "Error details: " and the text of a failure code, cut of
 * trailing white space; an empty string for a success code. PJ_EINVAL
 * without a buffer, PJ_ETOOSMALL when the text does not fit (cut). */
PJ_DECL(pj_status_t) win_hresult_error_text(win_hresult_t hr, char *buf,
                                            pj_size_t size);

/* Forms that text for a failure and drops it: the device code calls it
 * after platform calls and it has no visible effect. */
PJ_DECL(void) win_hresult_error_details(win_hresult_t hr);

/* --- critical sections --------------------------------------------------- */

/* Re-enterable by the thread that holds it, like the platform's. */
typedef struct win_critical_section
{
    pthread_mutex_t mutex;
    pj_bool_t initialised;
} win_critical_section;

/* Returns the section, initialised; NULL when that failed. */
PJ_DECL(win_critical_section *) win_cs_init(win_critical_section *section);
PJ_DECL(pj_status_t) win_cs_destroy(win_critical_section *section);
PJ_DECL(pj_status_t) win_cs_enter(win_critical_section *section);
PJ_DECL(pj_status_t) win_cs_leave(win_critical_section *section);

/* A guard remembers the section it entered and leaves it once. */
typedef struct win_cs_guard
{
    win_critical_section *section;
} win_cs_guard;

PJ_DECL(pj_status_t) win_cs_scoped_lock(win_cs_guard *guard,
                                        win_critical_section *section);
/* Leaves the remembered section and forgets it, so a second unlock (an
 * early one, then the guard's end) does nothing. */
PJ_DECL(pj_status_t) win_cs_scoped_unlock(win_cs_guard *guard);

/* --- strings and media types -------------------------------------------- */

typedef char16_t win_wchar;

/* A counted UTF-16 string, as the platform hands media subtype names. */
typedef struct win_string
{
    const win_wchar *buffer;
    pj_uint32_t length;
} win_string;

/* A string over a zero-terminated text (measured, not copied). */
PJ_DECL(win_string) win_string_ref(const win_wchar *text);

/* The numbering the camera driver hands to the video pipeline. */
typedef enum win_raw_video_type
{
    kWinVideoUnknown = 0,
    kWinVideoI420 = 1,
    kWinVideoIYUV = 2,
    kWinVideoRGB24 = 3,
    kWinVideoABGR = 4,
    kWinVideoARGB = 5,
    kWinVideoARGB4444 = 6,
    kWinVideoRGB565 = 7,
    kWinVideoARGB1555 = 8,
    kWinVideoYUY2 = 9,
    kWinVideoYV12 = 10,
    kWinVideoUYVY = 11,
    kWinVideoMJPEG = 12,
    kWinVideoNV21 = 13,
    kWinVideoNV12 = 14,
    kWinVideoBGRA = 15
} win_raw_video_type;

/* The raw type of a subtype name of 4 to 8 characters that equals a table
 * name exactly; kWinVideoUnknown for anything else (MJPG, ARGB32, L8). */
PJ_DECL(win_raw_video_type) win_video_subtype_to_raw_type(const win_string *name);

/* --- events -------------------------------------------------------------- */

/* A manual-reset event, reference counted so that a completion arriving
 * after its waiter gave up still finds it alive. */
typedef struct win_event win_event;

#define WIN_INFINITE 0xFFFFFFFFu
#define WIN_WAIT_OBJECT_0 0x00000000u
#define WIN_WAIT_TIMEOUT 0x00000102u
#define WIN_WAIT_FAILED 0xFFFFFFFFu

/* Not signalled, one reference. */
PJ_DECL(pj_status_t) win_event_create(win_event **p_event);
PJ_DECL(pj_status_t) win_event_add_ref(win_event *event);
/* Drops one reference; the last frees the event. */
PJ_DECL(pj_status_t) win_event_close(win_event *event);
PJ_DECL(pj_status_t) win_event_set(win_event *event);
PJ_DECL(pj_bool_t) win_event_is_set(win_event *event);
/* WIN_WAIT_OBJECT_0 once signalled, WIN_WAIT_TIMEOUT after timeout_ms
 * (WIN_INFINITE waits for ever), WIN_WAIT_FAILED without an event. */
PJ_DECL(pj_uint32_t) win_event_wait(win_event *event, pj_uint32_t timeout_ms);

/* What the asynchronous wait uses to make and wait on its event; a NULL
 * slot (or no table) takes the real one. Tests put stand-ins here so that
 * a time-out needs no real waiting. */
typedef struct win_wait_ops
{
    pj_status_t (*create_event)(void *user, win_event **p_event);
    pj_uint32_t (*wait_event)(void *user, win_event *event, pj_uint32_t timeout_ms);
    void *user;
} win_wait_ops;

/* The states of an asynchronous action. */
typedef enum win_async_status
{
    kWinAsyncStarted = 0,
    kWinAsyncCompleted = 1,
    kWinAsyncCanceled = 2,
    kWinAsyncError = 3
} win_async_status;

PJ_END_DECL

#ifdef __cplusplus

/* --- platform object interfaces (C++) ------------------------------------ */

/* Reference counting of platform objects: whoever holds a pointer holds a
 * reference and gives it back with release(). */
class win_unknown
{
public:
    virtual pj_uint32_t add_ref() = 0;
    virtual pj_uint32_t release() = 0;

protected:
    virtual ~win_unknown() = default;
};

/* Outcome of an asynchronous operation. */
class win_async_info : public win_unknown
{
public:
    virtual win_hresult_t get_status(win_async_status *status) = 0;
    virtual win_hresult_t get_error_code(win_hresult_t *code) = 0;
};

class win_async_action;

class win_async_action_completed_handler : public win_unknown
{
public:
    virtual win_hresult_t invoke(win_async_action *action, win_async_status status) = 0;
};

/* An asynchronous action without a result value. put_completed() keeps a
 * reference to the handler and calls it once when the action ends (at once,
 * from put_completed, when it has already ended), on any thread. */
class win_async_action : public win_unknown
{
public:
    virtual win_hresult_t put_completed(win_async_action_completed_handler *handler) = 0;
    /* The action's outcome record; the caller gets a reference. */
    virtual win_hresult_t query_async_info(win_async_info **info) = 0;
};

/* A rational value such as a frame rate. */
class win_media_ratio
{
public:
    virtual win_hresult_t get_numerator(pj_uint32_t *value) = 0;
    virtual win_hresult_t get_denominator(pj_uint32_t *value) = 0;

protected:
    virtual ~win_media_ratio() = default;
};

/* Waits up to timeout_ms for the action to end and returns its error code;
 * WIN_E_FAIL when it did not end in time or the wait failed, WIN_E_HANDLE
 * when no event could be made, a failed registration's or query's own code
 * otherwise. Takes over the caller's reference: *action is released and
 * cleared on every path. */
win_hresult_t win_wait_async_action(win_async_action **action, pj_uint32_t timeout_ms);
win_hresult_t win_wait_async_action_with(win_async_action **action,
                                         pj_uint32_t timeout_ms,
                                         const win_wait_ops *ops);

/* The body of the wait's completion handler: signals the event whatever the
 * status, and answers WIN_S_OK for kWinAsyncCompleted, WIN_E_ABORT for any
 * other status. */
win_hresult_t win_async_action_set_event(win_event *event, win_async_action *action,
                                         win_async_status status);

/* numerator / denominator (integer division); 0 when either read fails or
 * the denominator is 0. */
pj_uint32_t win_media_ratio_value(win_media_ratio *ratio);

/* Leaves its section on every path out of a scope. */
class win_cs_lock_guard
{
public:
    explicit win_cs_lock_guard(win_critical_section *section)
    {
        win_cs_scoped_lock(&guard_, section);
    }
    ~win_cs_lock_guard() { win_cs_scoped_unlock(&guard_); }
    win_cs_lock_guard(const win_cs_lock_guard &) = delete;
    win_cs_lock_guard &operator=(const win_cs_lock_guard &) = delete;

private:
    win_cs_guard guard_ = {nullptr};
};

#endif /* __cplusplus */

#endif /* __WIN_HELPERS_H__ */
