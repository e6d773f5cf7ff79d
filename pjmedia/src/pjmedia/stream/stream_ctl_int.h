/* What the stream's control, statistics and event files share: scoped
 * holds of the stream's mutexes (a record the call engine makes has none,
 * and none of what they guard), the stream's clock and the log sender. */
#ifndef __PJMEDIA_STREAM_CTL_INT_H__
#define __PJMEDIA_STREAM_CTL_INT_H__

#include "stream_rx_int.h"

#include <pjmedia/stream/stream_record.h>

#include <pj/os.h>

namespace stream_ctl {

class Hold
{
public:
    explicit Hold(ko_mutex_t *m) : m_(m)
    {
        if (m_)
            (void)ko_mutex_lock(m_);
    }
    ~Hold()
    {
        if (m_)
            (void)ko_mutex_unlock(m_);
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    ko_mutex_t *m_;
};

inline ko_mutex_t *jb_mutex(const pjmedia_stream *s)
{
    return s->jb_mutex;
}
inline ko_mutex_t *rtcp_mutex(const pjmedia_stream *s)
{
    return s->rtcp_mutex;
}
inline ko_mutex_t *oob_mutex(const pjmedia_stream *s)
{
    return s->oob_mutex;
}

inline const char *name_of(const pjmedia_stream *s)
{
    return s->name.ptr ? s->name.ptr : "stream.c";
}

/* The plain record the call engine makes (pjmedia_stream_create_record)
 * has no codec manager. Until it associates an RTCP session it reads what
 * its tests fed it. */
inline bool reads_least(const pjmedia_stream *s)
{
    return !s->codec_mgr && s->rtcp_cnt == 0;
}

/* Milliseconds on the stream's clock: the receive path's, which stamps
 * what the statistics read. */
inline pj_uint64_t now_ms(const pjmedia_stream *s)
{
    return stream_rx::now_ms(s);
}

/* What the call engine's record reads without a session
 * (stream_least.cpp). */
pj_status_t least_get_stat(const pjmedia_stream *s, pjmedia_stream_stat *out);
pj_uint32_t least_elapsed_ms(const pjmedia_stream *s, pj_uint64_t now_stamp,
                             pj_uint64_t stamp_freq);
pj_status_t least_reset_stat(pjmedia_stream *s, pj_uint64_t stamp);
pj_uint32_t least_bwe_estimate(const pjmedia_stream *s);
pj_status_t least_codec_stat(const pjmedia_stream *s, unsigned dir,
                             pjmedia_stream_codec_stat *out);
pj_status_t least_bwe_reset(pjmedia_stream *s);

} // namespace stream_ctl

#endif
