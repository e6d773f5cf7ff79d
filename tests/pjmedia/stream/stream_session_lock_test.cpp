/* A registrar group's sessions under one lock: a decoding stream accounts
 * received packets in its session on the receive thread while the
 * encoding stream builds its reports from the same session on the capture
 * thread. */
#include "stream_rx_fixture.h"

#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_registrar.h>
#include <pjmedia/stream/stream_send.h>

#include <atomic>
#include <thread>

namespace {

using stream_rx_test::RxFixture;

class SessionLockTest : public RxFixture
{
protected:
    void SetUp() override
    {
        RxFixture::SetUp();
        ASSERT_EQ(pjmedia_rtcp_registrar_init(pool("registrar")), PJ_SUCCESS);
    }
    void TearDown() override
    {
        RxFixture::TearDown();
        EXPECT_EQ(pjmedia_rtcp_registrar_deinit(), PJ_SUCCESS);
    }
};

void as_pj_thread(const char *name)
{
    static thread_local pj_thread_desc desc;
    pj_thread_t *th = nullptr;
    (void)pj_thread_register(name, desc, &th);
}

TEST_F(SessionLockTest, ReceiveAccountingAndReportsShareTheGroupsLock)
{
    pjmedia_stream *dec = make(PJMEDIA_STREAM_DIR_DECODING);
    pjmedia_stream *enc = make(PJMEDIA_STREAM_DIR_ENCODING);
    ASSERT_TRUE(dec && enc);
    /* The registrar's session replaces the ones the fixture gave them. */
    ASSERT_EQ(pjmedia_stream_dissociate_rtcp_session(dec, "peer"), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_dissociate_rtcp_session(enc, "me"), PJ_SUCCESS);
    pjmedia_rtcp_session_setting set;
    pjmedia_rtcp_session_setting_default(&set);
    std::snprintf(set.cname, sizeof(set.cname), "%s", "peer@group");
    set.clock_rate = 8000;
    set.samples_per_frame = stream_rx_test::kSamples;
    set.ssrc = stream_test::kMediaSsrc;
    set.opt.cur_rx_bitrate_calc_win_sz = 1000;
    pjmedia_rtcp_session *sess = nullptr;
    ASSERT_EQ(pjmedia_rtcp_registrar_register_session(&set, PJ_TRUE, 0, &sess), PJ_SUCCESS);
    ASSERT_NE(sess->group_lock, nullptr);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(dec, sess, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(enc, sess, dec), PJ_SUCCESS);

    std::atomic<bool> stop{false};
    std::atomic<unsigned> reports{0};
    std::thread capture([&] {
        as_pj_thread("capture");
        /* A loaded machine may run the whole receive before this thread
         * gets going: it still sends a report after the last packet. */
        unsigned late_tries = 0;
        while (!stop.load() || (reports.load() == 0 && ++late_tries < 1000)) {
            if (send_rtcp(enc, PJMEDIA_RTCP_PKT_RR, nullptr, PJ_FALSE, PJ_TRUE) == PJ_SUCCESS)
                ++reports;
        }
    });
    std::thread io([&] {
        as_pj_thread("io");
        deliver_run(dec, 1, 400);
    });
    io.join();
    stop = true;
    capture.join();
    EXPECT_GT(reports.load(), 0u);
    EXPECT_EQ(sess->received, 400u) << "every packet accounted once";

    ASSERT_EQ(pjmedia_stream_dissociate_rtcp_session(enc, "peer@group"), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_dissociate_rtcp_session(dec, "peer@group"), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_rtcp_registrar_unregister_session(PJ_TRUE, "peer@group", 0), PJ_SUCCESS);
}

} // namespace
