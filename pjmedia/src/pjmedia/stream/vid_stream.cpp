/* The video stream's records: creation and destruction, the clock and
 * event posting every file of the stream uses. */
#include "vid_stream_int.h"

#include <pj/assert.h>
#include <pj/string.h>

#include <cstring>

pj_uint64_t vid_stream_now_ms(void)
{
    pj_timestamp now;
    if (meter_clock_now(&now) != PJ_SUCCESS)
        return 0;
    return meter_clock_ms_between(0, now.u64);
}

pj_status_t vid_stream_post_event(pjmedia_vid_stream *stream, pjmedia_event_type type,
                                  const void *data, pj_size_t len, pj_bool_t named,
                                  void *publisher)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    pjmedia_event ev;
    if (named)
        pjmedia_event_init_named(&ev, type, stream->info.peer, nullptr, stream);
    else
        pjmedia_event_init(&ev, type, nullptr, stream);
    if (len > sizeof(ev.data.buf))
        return PJ_ETOOBIG;
    if (data && len)
        std::memcpy(ev.data.buf, data, len);
    return pjmedia_event_publish(nullptr, publisher ? publisher : stream, &ev,
                                 PJMEDIA_EVENT_PUBLISH_POST_EVENT);
}

/* Stubs until this file is written. */
PJ_DEF(pj_status_t) pjmedia_vid_stream_create(pjmedia_endpt *endpt, pj_pool_t *pool,
                                              const pjmedia_vid_stream_info *info,
                                              pjmedia_transport *tp, void *user_data,
                                              pjmedia_vid_stream **out)
{
    (void)endpt;
    (void)pool;
    (void)info;
    (void)tp;
    (void)user_data;
    (void)out;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_destroy(pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_ENOTSUP;
}
