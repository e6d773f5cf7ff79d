/* The send path allocates nothing per frame: 1,000 frames through
 * put_frame (FEC off) under a counting operator new.
 *
 * The program is linked with --wrap for the global allocation functions
 * (tests/support/ko_heap_wrap.h); only the thread that armed the gate is
 * counted. */
#include "stream_fixture.h"

#include <pjmedia/stream/stream_send.h>

namespace heap {

thread_local bool t_count = false;
thread_local long t_calls = 0;

bool pass()
{
    if (t_count)
        ++t_calls;
    return true;
}

} // namespace heap

#include "ko_heap_wrap.h"

namespace {

class StreamSendHeapTest : public stream_test::SendFixture
{
};

TEST_F(StreamSendHeapTest, ThousandFramesAllocateNothing)
{
    pjmedia_stream_info si = pcm_info();
    si.rtcp_opt.sdes_off = 0;
    pjmedia_stream *s = make(si);
    ASSERT_NE(s, nullptr);
    /* Periodic reports come along within the run. */
    ASSERT_EQ(pjmedia_stream_set_rtcp_interval(s, 200), PJ_SUCCESS);
    sm_.record = false;
    pjmedia_port *port = nullptr;
    ASSERT_EQ(pjmedia_stream_get_port(s, &port), PJ_SUCCESS);
    const std::vector<pj_int16_t> pcm = samples(1);
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    f.buf = const_cast<pj_int16_t *>(pcm.data());
    f.size = pcm.size() * sizeof(pj_int16_t);
    ASSERT_EQ(port->put_frame(port, &f), PJ_SUCCESS);
    const pj_size_t pool_before = pj_pool_get_used_size(s->pool);
    const unsigned rtcp_before = sm_.rtcp_count;
    unsigned failed = 0;
    heap::t_calls = 0;
    heap::t_count = true;
    for (unsigned n = 0; n < 1000; ++n)
        failed += port->put_frame(port, &f) != PJ_SUCCESS;
    heap::t_count = false;
    EXPECT_EQ(heap::t_calls, 0);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(pj_pool_get_used_size(s->pool), pool_before);
    EXPECT_EQ(sm_.rtp_count, 1001u);
    EXPECT_GT(sm_.rtcp_count, rtcp_before);
}

} // namespace
