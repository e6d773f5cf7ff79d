/* What every file of the audio stream shares: counting in for destroy,
 * scoped holds of its mutexes (a record the call engine makes has none,
 * and none of what they guard), the record lock, the log sender, the
 * stream's clock, the byte counters and the repacking of its codec. */
#ifndef __PJMEDIA_STREAM_STREAM_INT_H__
#define __PJMEDIA_STREAM_STREAM_INT_H__

#include <pjmedia/stream/stream_cache_repack.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/stream_record.h>

#include <pj/os.h>
#include <pj/string.h>

#include <cstring>

namespace stream_int {

/* Callers count themselves in before they test the flag, so a destroy
 * that set the flag and saw the counts at zero has no one inside. */
inline bool busy_enter(pjmedia_stream *s, int kind)
{
    __atomic_fetch_add(&s->busy[kind], 1, __ATOMIC_SEQ_CST);
    if (s->destroying.load(std::memory_order_seq_cst)) {
        __atomic_fetch_sub(&s->busy[kind], 1, __ATOMIC_SEQ_CST);
        return false;
    }
    return true;
}

inline void busy_leave(pjmedia_stream *s, int kind)
{
    __atomic_fetch_sub(&s->busy[kind], 1, __ATOMIC_SEQ_CST);
}

/* Counted in for a scope; in() says whether destroy had begun. */
class Busy
{
public:
    Busy(pjmedia_stream *s, int kind) : s_(s), kind_(kind), in_(busy_enter(s, kind)) {}
    ~Busy()
    {
        if (in_)
            busy_leave(s_, kind_);
    }
    bool in() const { return in_; }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

private:
    pjmedia_stream *s_;
    int kind_;
    bool in_;
};

/* One of the stream's mutexes for a scope, or until unlock(); a null one
 * (none made, or none asked for) holds nothing. */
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

/* The stream's RTCP mutex and, under it, the lock of its sessions'
 * registrar group: a group's sessions and their shared send state serve
 * the decoding streams' receive threads and the encoding stream's capture
 * thread at once. The group's lock is the innermost of the stream's: no
 * stream lock is taken under it. take false: the caller holds the RTCP
 * mutex already. */
class RtcpLock
{
public:
    explicit RtcpLock(const pjmedia_stream *s, bool take = true)
        : rtcp_(take ? s->rtcp_mutex : nullptr),
          group_(s->rtcp_cnt ? s->rtcp[0] : nullptr)
    {
        pjmedia_rtcp_session_lock(group_);
    }
    ~RtcpLock() { unlock(); }
    void unlock()
    {
        if (group_)
            pjmedia_rtcp_session_unlock(group_);
        group_ = nullptr;
        rtcp_.unlock();
    }
    RtcpLock(const RtcpLock &) = delete;
    RtcpLock &operator=(const RtcpLock &) = delete;

private:
    Lock rtcp_;
    const pjmedia_rtcp_session *group_;
};

/* The spin lock over the info, which readers copy whole. */
class InfoGuard
{
public:
    explicit InfoGuard(const pjmedia_stream *s) : flag_(s->info_lock)
    {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~InfoGuard() { flag_.clear(std::memory_order_release); }
    InfoGuard(const InfoGuard &) = delete;
    InfoGuard &operator=(const InfoGuard &) = delete;

private:
    std::atomic_flag &flag_;
};

inline const char *name_of(const pjmedia_stream *s)
{
    return s->name.ptr ? s->name.ptr : "stream.c";
}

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

/* A frame record cleared by a copy of a cleared one, which the compiler
 * writes as a few wide stores where a clear of this size becomes a slow
 * string instruction: the send path clears several per packet. */
inline void clear_frame(pjmedia_frame *f)
{
    static const pjmedia_frame kCleared = {};
    std::memcpy(f, &kCleared, sizeof(*f));
}

inline pj_uint32_t get_be32(const pj_uint8_t *p)
{
    return ((pj_uint32_t)p[0] << 24) | ((pj_uint32_t)p[1] << 16) | ((pj_uint32_t)p[2] << 8) |
           p[3];
}

inline void put_be32(pj_uint8_t *p, pj_uint32_t v)
{
    p[0] = (pj_uint8_t)(v >> 24);
    p[1] = (pj_uint8_t)(v >> 16);
    p[2] = (pj_uint8_t)(v >> 8);
    p[3] = (pj_uint8_t)v;
}

/* The RTP timestamp the session's next packet carries. */
inline pj_uint32_t template_ts(const pjmedia_rtp_session *ses)
{
    return get_be32(ses->hdr_template + 4);
}

/* Bytes sent, for the bitrate read since the last one and the total. */
inline void count_rtp(pjmedia_stream *s, pj_uint64_t bytes)
{
    s->rtp_bytes_since += bytes;
    s->rtp_bytes_total += bytes;
}

inline void count_rtcp(pjmedia_stream *s, pj_uint64_t bytes)
{
    s->rtcp_bytes_since += bytes;
    s->rtcp_bytes_total += bytes;
}

/* How the sender repacks cached frames of the stream's codec. */
inline stream_repack_ctx send_repack_ctx(const pjmedia_stream *s)
{
    stream_repack_ctx ctx;
    pj_bzero(&ctx, sizeof(ctx));
    ctx.codec = s->codec;
    ctx.frame_ms = s->codec_param.info.frm_ptime;
    ctx.samples_per_ms = s->si.rtp_clock_khz;
    ctx.dtx_ts_fix = s->si.dtx.sender_ts_fix ? PJ_TRUE : PJ_FALSE;
    return ctx;
}

} // namespace stream_int

#endif
