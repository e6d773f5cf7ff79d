/* What the send path's files share: the header template's timestamp, the
 * byte counters, the stream's clock and the RTCP mutex as a scope. */
#ifndef __PJMEDIA_STREAM_SEND_INT_H__
#define __PJMEDIA_STREAM_SEND_INT_H__

#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/stream/stream_record.h>

namespace stream_send {

/* IP and UDP bytes counted with every packet. */
const unsigned kIpUdp = 28;

inline const char *name_of(const pjmedia_stream *s)
{
    return s->name.ptr ? s->name.ptr : "stream.c";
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

inline pj_uint64_t now_ticks()
{
    pj_timestamp t;
    meter_clock_now(&t);
    return t.u64;
}

class RtcpLock
{
public:
    RtcpLock(pjmedia_stream *s, bool take) : m_(take ? s->rtcp_mutex : nullptr)
    {
        if (m_)
            (void)ko_mutex_lock(m_);
    }
    ~RtcpLock()
    {
        if (m_)
            (void)ko_mutex_unlock(m_);
    }
    RtcpLock(const RtcpLock &) = delete;
    RtcpLock &operator=(const RtcpLock &) = delete;

private:
    ko_mutex_t *m_;
};

} // namespace stream_send

#endif
