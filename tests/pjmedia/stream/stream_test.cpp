/*
 * Drives pjmedia streams through two kinds of control: turning a BYE from the far end into a
 * call-termination reason, and pausing, muting and starting the channels of a stream. Both tests
 * build one-way streams through make and then query them with the stream functions. The BYE test
 * has to associate an RTCP session with the stream first, since without one the query reports no
 * termination.
 */
#include "stream_fixture.h"
#include "stream_sessions.h"

#include <pjmedia/port.h>
#include <pjmedia/rtcp/rtcp_report.h>
#include <pjmedia/stream/stream_ctl.h>

#include <pj/errno.h>

namespace {

class StreamTest : public stream_test::StreamFixture
{
protected:
    pjmedia_stream *make(unsigned dir)
    {
        pjmedia_stream_info si = info(dir);
        si.rtcp_opt.sdes_off = 1;
        return create(si);
    }
    stream_test::Sessions sessions_;
};

/* The peer's BYE reaches the call through the first RTCP session. */
TEST_F(StreamTest, ByeReasonsReachTheCall)
{
    pjmedia_stream *dec = make(PJMEDIA_STREAM_DIR_DECODING);
    ASSERT_NE(dec, nullptr);
    // The -7 marks an output nobody wrote, so the cases that expect no termination also prove that
    // reason is left alone.
    int reason = -7;
    EXPECT_EQ(rtcp_bye_ko_call_terminated(dec, &reason), 0);
    pjmedia_rtcp_session *sess = sessions_.make("peer");
    pjmedia_rtcp_session *peer = sessions_.make_apart("far");
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(dec, sess, nullptr), PJ_SUCCESS);
    struct Case
    {
        const char *text;
        int terminated;
        int reason;
    } cases[] = {
        {"KO_CALL_SETUP_ERROR", 1, 1},
        {"KO_CALL_TERMINATED", 1, 0},
        {"bye", 0, -7},
        {nullptr, 0, -7},
    };
    for (const Case &c : cases) {
        reason = -7;
        // Both flags live in the session, which all the cases share, so a termination found in one
        // case could otherwise show up in the next.
        sess->bye_terminated = sess->bye_setup_error = 0;
        pj_uint8_t bye[64];
        // len goes in as the room in bye and comes out as the size of the packet, which is what
        // the parser is given.
        pj_size_t len = sizeof(bye);
        pj_str_t text = pj_str(const_cast<char *>(c.text ? c.text : ""));
        ASSERT_EQ(pjmedia_rtcp_build_rtcp_bye(peer, bye, &len, c.text ? &text : nullptr),
                  PJ_SUCCESS);
        ASSERT_EQ(parse_rtcp_bye(sess, bye, len), PJ_SUCCESS);
        EXPECT_EQ(rtcp_bye_ko_call_terminated(dec, &reason), c.terminated)
            << (c.text ? c.text : "null");
        EXPECT_EQ(reason, c.reason);
    }
    // The session's cname is not relied on to end in a zero: the copy is bounded, and the zeroed
    // extra byte ends the string.
    char cname[PJMEDIA_RTCP_CNAME_LEN + 1] = {};
    std::memcpy(cname, sess->cname, strnlen(sess->cname, PJMEDIA_RTCP_CNAME_LEN));
    EXPECT_EQ(pjmedia_stream_dissociate_rtcp_session(dec, cname), PJ_SUCCESS);
    EXPECT_EQ(rtcp_bye_ko_call_terminated(dec, &reason), 0);
    EXPECT_EQ(rtcp_bye_ko_call_terminated(nullptr, &reason), 0);
}

/* A stream has the channels of its direction, paused until started;
 * steering a missing channel changes nothing. */
TEST_F(StreamTest, ChannelsFollowTheDirection)
{
    struct Case
    {
        unsigned dir;
        pj_status_t mute;
    } cases[] = {
        {PJMEDIA_STREAM_DIR_ENCODING, PJ_SUCCESS},
        {PJMEDIA_STREAM_DIR_DECODING, PJ_EINVALIDOP},
    };
    for (const Case &c : cases) {
        pjmedia_stream *s = make(c.dir);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(pjmedia_stream_get_dir(s), c.dir);
        EXPECT_EQ(pjmedia_stream_get_paused(s), c.dir) << c.dir;
        ASSERT_EQ(pjmedia_stream_start(s), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_stream_get_paused(s), 0u) << c.dir;
        EXPECT_FALSE(pjmedia_stream_is_muted(s));
        EXPECT_EQ(pjmedia_stream_mute(s), c.mute) << c.dir;
        EXPECT_EQ(pjmedia_stream_is_muted(s), c.mute == PJ_SUCCESS ? PJ_TRUE : PJ_FALSE);
        if (c.mute == PJ_SUCCESS) {
            ASSERT_EQ(pjmedia_stream_unmute(s), PJ_SUCCESS);
            EXPECT_FALSE(pjmedia_stream_is_muted(s));
        }
        // The 3 asks for both directions, yet only the bit the stream has is reported as paused.
        // Resuming decoding then leaves an encoding stream paused and brings a decoding stream to
        // 0.
        ASSERT_EQ(pjmedia_stream_pause(s, 3), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_stream_get_paused(s), c.dir) << c.dir;
        ASSERT_EQ(pjmedia_stream_resume(s, PJMEDIA_STREAM_DIR_DECODING), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_stream_get_paused(s), c.dir & PJMEDIA_STREAM_DIR_ENCODING) << c.dir;
        ASSERT_EQ(pjmedia_stream_start(s), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_stream_get_paused(s), 0u) << c.dir;

        pjmedia_port *port = nullptr;
        ASSERT_EQ(pjmedia_stream_get_port(s, &port), PJ_SUCCESS);
        EXPECT_EQ(port->info.signature, PJMEDIA_FOURCC('P', 'A', 'S', 'T'));
        EXPECT_EQ(port->port_data.pdata, (void *)s);
        pjmedia_jb_state jb;
        // The jitter buffer comes with the decoding channel, so an encoding stream has none to
        // report.
        EXPECT_EQ(pjmedia_stream_get_jb_state(s, &jb),
                  c.dir == PJMEDIA_STREAM_DIR_DECODING ? PJ_SUCCESS : PJ_ENOTFOUND);
    }
    EXPECT_EQ(pjmedia_stream_mute(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_start(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_get_port(nullptr, nullptr), PJ_EINVAL);
}

} // namespace
