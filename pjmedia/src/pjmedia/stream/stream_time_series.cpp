/* The debug time series of a stream's single RTCP session and its jitter
 * buffer: each running statistic appends its samples to a file of its own
 * in a folder the parameters name. The folder name comes from outside, so
 * one that climbs out with ".." is refused; files are opened directly,
 * never through a shell. */
#include "stream_ctl_int.h"

#include <pjmedia/stream/stream_ctl.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstring>

using stream_ctl::Lock;
using stream_ctl::RtcpLock;
using stream_ctl::name_of;

namespace {

const char *const kSender = "math.h";

struct Series
{
    const char *file;
    pj_math_stat *stat;
};

/* The session's statistics that keep a file, in file order. */
void series_of(pjmedia_rtcp_session *sess, Series out[4])
{
    out[0] = {"ko_log_rtt.tmp", &sess->stat.rtt};
    out[1] = {"ko_log_rx_jitter.tmp", &sess->rx.jitter};
    out[2] = {"ko_log_rx_bwe.tmp", &sess->rx.remb_tx};
    out[3] = {"ko_log_tx_bwe.tmp", &sess->stat.peer.remb};
}

/* Any ".." part, between separators or at an end. */
bool climbs(const char *dir)
{
    for (const char *p = std::strstr(dir, ".."); p; p = std::strstr(p + 1, "..")) {
        const bool starts = p == dir || p[-1] == '/' || p[-1] == '\\';
        const bool ends = p[2] == '\0' || p[2] == '/' || p[2] == '\\';
        if (starts && ends)
            return true;
    }
    return false;
}

pjmedia_rtcp_session *single_session(pjmedia_stream *s, const char *who)
{
    RtcpLock rtcp(s);
    if (s->rtcp_cnt == 1)
        return s->rtcp[0];
    PJ_LOG(3, (name_of(s), "%s: no RTCP session associated with this stream", who));
    return nullptr;
}

void close_session_series(pjmedia_stream *s, pjmedia_rtcp_session *sess)
{
    RtcpLock rtcp(s);
    Series series[4];
    series_of(sess, series);
    for (const Series &x : series)
        (void)pj_math_stat_log_close(x.stat);
}

void close_jb_series(pjmedia_stream *s)
{
    Lock jb(s->jb_mutex);
    if (s->jb)
        (void)pjmedia_jbuf_close_delay_log(s->jb);
}

} // namespace

PJ_DEF(pj_status_t) log_time_series(pjmedia_stream *stream, pj_pool_t *pool, const char *dir)
{
    if (!stream || !pool)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    pjmedia_rtcp_session *sess = single_session(s, "log_time_series");
    if (!sess)
        return PJ_EINVALIDOP;
    if (!dir || !*dir) {
        PJ_LOG(4, (kSender, "Logging to file failed because no directory given."));
        return PJ_EBUG;
    }
    if (climbs(dir)) {
        PJ_LOG(4, (kSender, "Logging to file failed because could not open %s.", dir));
        return PJ_EBUG;
    }
    {
        Lock jb(s->jb_mutex);
        if (s->jb && pjmedia_jbuf_log_delay(s->jb, pool, dir) != PJ_SUCCESS)
            return PJ_EBUG;
    }
    bool failed = false;
    {
        RtcpLock rtcp(s);
        Series series[4];
        series_of(sess, series);
        for (const Series &x : series) {
            if (pj_math_stat_log_open(x.stat, dir, x.file) != PJ_SUCCESS) {
                PJ_LOG(4, (kSender, "Logging to file failed because could not open %s.",
                           x.file));
                failed = true;
                break;
            }
        }
    }
    if (!failed)
        return PJ_SUCCESS;
    close_session_series(s, sess);
    close_jb_series(s);
    return PJ_EBUG;
}

PJ_DEF(pj_status_t) close_time_series(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    pjmedia_rtcp_session *sess = single_session(s, "close_time_series");
    if (!sess)
        return PJ_EINVALIDOP;
    close_session_series(s, sess);
    close_jb_series(s);
    return PJ_SUCCESS;
}
