/* The registrar group's lock around what a stream does with its RTCP
 * sessions: a group's sessions and their shared send state serve the
 * decoding streams' receive threads and the encoding stream's capture
 * thread at once. The innermost of the stream's locks: taken after the
 * jitter buffer, cache, OOB and RTCP mutexes, and nothing of the stream's
 * is locked under it. */
#ifndef STREAM_SESSION_LOCK_H
#define STREAM_SESSION_LOCK_H

#include <pjmedia/rtcp/rtcp.h>

namespace stream_lock {

class Session
{
public:
    explicit Session(const pjmedia_rtcp_session *sess) : sess_(sess)
    {
        pjmedia_rtcp_session_lock(sess_);
    }
    ~Session() { pjmedia_rtcp_session_unlock(sess_); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

private:
    const pjmedia_rtcp_session *sess_;
};

} // namespace stream_lock

#endif
