/* The network-watch call (self and one peer with audio streams, a call
 * clock in ms) with what the statistics views need: the call's own streams
 * with their RTCP sessions on the call clock, log lines captured with their
 * sender, running statistics and addresses built from values, video
 * streams attached to participants, and a second peer added to a free
 * slot. */
#ifndef KO_CALL_STATS_LOG_FIXTURE_H
#define KO_CALL_STATS_LOG_FIXTURE_H

#include "ko_call_audio_release.h"
#include "ko_call_netwatch_fixture.h"
#include "ko_call_session_feed.h"
#include "ko_call_vid_streams.h"

#include <pjmedia/stream/vid_stream.h>

#include <pj/math.h>
#include <pj/sock.h>

#include <string>
#include <vector>

namespace stats_log_test {

struct Line
{
    int level;
    std::string sender;
    std::string text;
};

class StatsLogTest : public netwatch_test::NetwatchTest
{
protected:
    void SetUp() override
    {
        ko_call_test::feed_clocks_follow(&kFeedClock);
        NetwatchTest::SetUp();
        video_.up(&cp_.factory, pool("video"));
        restart_own_streams();
        pj_log_set_level(4);
        pj_log_set_decor(PJ_LOG_HAS_SENDER);
        log_.clear();
    }
    void TearDown() override
    {
        /* The participants let go of the video streams before they go. */
        for (auto &slot : attached_)
            slot.first->video[slot.second].stream = nullptr;
        video_.down();
        NetwatchTest::TearDown();
        ko_call_test::feed_clocks_restore();
    }

    /* The streams the call starts, their sessions based on the clocks
     * above: what the participants hold goes first (peers, then self). */
    void restart_own_streams()
    {
        const unsigned n = ko_call_group_get_allocated_count(ctx_->group);
        for (int pass = 0; pass < 2; ++pass) {
            for (unsigned i = 0; i < n; ++i) {
                ko_call_participant_t *p = ko_call_group_get_participant(ctx_->group, i);
                if (p && p->audio.stream && (p == self_) == (pass == 1)) {
                    ASSERT_EQ(ko_test::release_audio_stream(ctx_, p), PJ_SUCCESS);
                }
            }
        }
        ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
        ASSERT_NE(self_->audio.stream, nullptr);
        ASSERT_NE(peer()->audio.rtcp, nullptr);
    }

    /* The captured lines split into sender and text. */
    std::vector<Line> lines() const
    {
        std::vector<Line> out;
        for (const ko_test::LogLine &l : log_.lines()) {
            /* Only what the code under test logged on this thread: the
             * call's transport runs its worker (and the ticks it drives)
             * on its own. */
            if (l.thread != std::this_thread::get_id())
                continue;
            const std::string &t = l.text;
            if (t.size() < PJ_LOG_SENDER_WIDTH + 1)
                continue;
            std::string sender = t.substr(0, PJ_LOG_SENDER_WIDTH);
            sender.erase(0, sender.find_first_not_of(' '));
            out.push_back({l.level, sender, t.substr(PJ_LOG_SENDER_WIDTH + 1)});
        }
        return out;
    }
    std::vector<std::string> texts(const std::string &sender) const
    {
        std::vector<std::string> out;
        for (const Line &l : lines())
            if (l.sender == sender)
                out.push_back(l.text);
        return out;
    }
    size_t count_texts(const std::string &prefix) const
    {
        size_t n = 0;
        for (const Line &l : lines())
            n += l.text.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    static pj_math_stat math(int n, int min, int mean, int max, int last, unsigned dev)
    {
        pj_math_stat s;
        pj_bzero(&s, sizeof(s));
        s.n = n;
        s.min = min;
        s.mean = mean;
        s.max = max;
        s.last = last;
        pj_math_stat_set_stddev(&s, dev);
        return s;
    }
    static pj_sockaddr addr(int af, const char *host, pj_uint16_t port)
    {
        pj_sockaddr a;
        pj_str_t h = pj_str(const_cast<char *>(host));
        EXPECT_EQ(pj_sockaddr_init(af, &a, &h, port), PJ_SUCCESS);
        return a;
    }

    /* A real stream of dir (1 or 2) in p's video slot id, started, with
     * an RTCP session of its own unless without_rtcp. */
    pjmedia_vid_stream *attach_video(
        ko_call_participant_t *p, int id, unsigned dir, bool with_rtcp = true,
        const std::function<void(pjmedia_vid_codec_param &)> &edit = {})
    {
        pjmedia_vid_stream *s = video_.make(dir, with_rtcp, edit);
        p->video[id].stream = s;
        p->video_stream_id = id;
        attached_.push_back({p, id});
        return s;
    }

    /* A connected peer in the next free slot with its decoding stream and
     * session, started as the call starts them. */
    ko_call_participant_t *add_peer(const char *jid)
    {
        const unsigned i = ko_call_group_get_allocated_count(ctx_->group);
        ko_call_participant_t *p =
            ko_call_group_alloc_participant_slot(ctx_->group, ctx_->call_pool, i);
        if (!p)
            return nullptr;
        p->info.state = kParticipantStateConnected;
        p->video_stream_id = -1;
        pj_ansi_strncpy(p->info.device_raw_jid, jid, sizeof(p->info.device_raw_jid) - 1);
        EXPECT_EQ(ko_test::start_audio_stream(ctx_, p), PJ_SUCCESS);
        return p;
    }

    ko_call_test::CallVideo video_;
    std::vector<std::pair<ko_call_participant_t *, int>> attached_;

    static inline const ko_call_test::FeedClock kFeedClock = {&NetwatchTest::now,
                                                              &NetwatchTest::advance};
};

} // namespace stats_log_test

#endif
