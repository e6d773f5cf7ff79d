/* What the receive-side files of the audio stream share: counting in for
 * destroy, scoped locks and the stream's clock. */
#ifndef __PJMEDIA_STREAM_STREAM_RX_INT_H__
#define __PJMEDIA_STREAM_STREAM_RX_INT_H__

#include <pjmedia/stream/stream_record.h>

#include <pjmedia/event.h>

#include <pj/os.h>

namespace stream_rx {

/* As the creation file's own: count in before testing the flag, so a
 * destroy that saw the counts at zero has no one inside. */
inline bool enter(pjmedia_stream *s, int kind)
{
    __atomic_fetch_add(&s->busy[kind], 1, __ATOMIC_SEQ_CST);
    if (s->destroying.load(std::memory_order_seq_cst)) {
        __atomic_fetch_sub(&s->busy[kind], 1, __ATOMIC_SEQ_CST);
        return false;
    }
    return true;
}

inline void leave(pjmedia_stream *s, int kind)
{
    __atomic_fetch_sub(&s->busy[kind], 1, __ATOMIC_SEQ_CST);
}

class Busy
{
public:
    Busy(pjmedia_stream *s, int kind) : s_(s), kind_(kind), in_(enter(s, kind)) {}
    ~Busy()
    {
        if (in_)
            leave(s_, kind_);
    }
    bool in() const { return in_; }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

private:
    pjmedia_stream *s_;
    int kind_;
    bool in_;
};

class Lock
{
public:
    explicit Lock(ko_mutex_t *m) : m_(m)
    {
        if (m_)
            (void)ko_mutex_lock(m_);
    }
    ~Lock() { unlock(); }
    void unlock()
    {
        if (m_)
            (void)ko_mutex_unlock(m_);
        m_ = nullptr;
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    ko_mutex_t *m_;
};

/* Milliseconds of the stream's clock (a test's when installed). */
inline pj_uint64_t now_ms(const pjmedia_stream *s)
{
    if (s->clock)
        return s->clock(s->clock_user);
    pj_timestamp ts;
    pj_get_timestamp(&ts);
    pj_timestamp freq;
    if (pj_get_timestamp_freq(&freq) != PJ_SUCCESS || !freq.u64)
        return 0;
    return ts.u64 / (freq.u64 / 1000 ? freq.u64 / 1000 : 1);
}

/* The same instant as a timestamp of the system's counter frequency. */
inline pj_timestamp now_ts(const pjmedia_stream *s)
{
    pj_timestamp ts;
    if (!s->clock) {
        pj_get_timestamp(&ts);
        return ts;
    }
    pj_timestamp freq;
    if (pj_get_timestamp_freq(&freq) != PJ_SUCCESS || !freq.u64)
        freq.u64 = 1000;
    const pj_uint64_t ms = s->clock(s->clock_user);
    ts.u64 = (ms / 1000) * freq.u64 + (ms % 1000) * freq.u64 / 1000;
    return ts;
}

inline const char *name_of(const pjmedia_stream *s)
{
    return s->name.ptr ? s->name.ptr : "stream.c";
}

/* Posts an event for the event thread; without a manager it is dropped. */
pj_status_t publish(pjmedia_stream *s, pjmedia_event_type type, const void *data,
                    pj_size_t size);

} // namespace stream_rx

#endif
