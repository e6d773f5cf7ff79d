/* Two engines of this project in one call, with no scripted peer: the
 * caller runs in the test process, the callee in a child process (the
 * engine is one per process). Between them a small server double passes
 * each stanza on and adds what the messaging server adds: the receipt of
 * an offer or an accept, and its acknowledgement with relay information. */
#include "ko_call_flow_fixture.h"

#include <pjmedia/call/ko_call_controls.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/signaling/ko_call_incall_send.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <pj/errno.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

using namespace flow;

const char *const kCallId = "5A7E00000000000000000000000000AA";

/* Frames between the processes: type, then two length-prefixed texts. */
enum frame_type : uint8_t
{
    kFrameSent = 1,     /* child -> test: a stanza its engine sent (tag, wire) */
    kFrameOffer = 2,    /* test -> child: hand in an offer (sender, wire) */
    kFrameMsg = 3,      /* a message */
    kFrameReceipt = 4,  /* a receipt */
    kFrameAck = 5,      /* a server acknowledgement (type, wire) */
    kFrameAccept = 6,   /* answer the call */
    kFrameState = 7,    /* report the call state */
    kFrameQuit = 8,
    kFrameReply = 9,    /* child -> test: a number */
    kFrameRelayUp = 10, /* its transport reports the relay connection */
    kFrameNetwork = 11, /* the application reports a network medium (medium, MTU) */
    kFramePeerMuted = 12,   /* report the peer's muted flag */
    kFramePeerVideo = 13    /* report the peer's video state */
};

bool write_all(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

bool read_all(int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    size_t off = 0;
    while (off < n) {
        /* A guard against a child that died, not a wait for a timer. */
        pollfd pfd = {fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20000) != 1)
            return false;
        ssize_t r = ::read(fd, c + off, n - off);
        if (r <= 0)
            return false;
        off += (size_t)r;
    }
    return true;
}

struct Frame
{
    uint8_t type = 0;
    std::string a, b;
};

bool send_frame(int fd, uint8_t type, const std::string &a = "", const std::string &b = "")
{
    std::string out(1, (char)type);
    stanza_wire::put_bytes(out, a.data(), a.size());
    stanza_wire::put_bytes(out, b.data(), b.size());
    std::string framed;
    stanza_wire::put_u32(framed, (uint32_t)out.size());
    return write_all(fd, framed + out);
}

bool recv_frame(int fd, Frame &f)
{
    uint8_t len_bytes[4];
    if (!read_all(fd, len_bytes, 4))
        return false;
    uint32_t len = len_bytes[0] | len_bytes[1] << 8 | len_bytes[2] << 16 | (uint32_t)len_bytes[3] << 24;
    std::string body(len, '\0');
    if (len && !read_all(fd, &body[0], len))
        return false;
    if (body.empty())
        return false;
    f.type = (uint8_t)body[0];
    size_t pos = 1;
    auto text = [&](std::string &out) {
        if (body.size() - pos < 4)
            return false;
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= (uint32_t)(uint8_t)body[pos + i] << (8 * i);
        pos += 4;
        if (body.size() - pos < n)
            return false;
        out.assign(body, pos, n);
        pos += n;
        return true;
    };
    return text(f.a) && text(f.b);
}

int g_child_fd = -1;

pj_status_t child_send(pj_pool_t *, const char *, const char *, struct xmpp_element *stanza,
                       void *)
{
    const pj_str_t *tag = xmpp_element_tag(stanza);
    return send_frame(g_child_fd, kFrameSent, std::string(tag->ptr, (size_t)tag->slen),
                      stanza_wire::encode(stanza))
               ? PJ_SUCCESS
               : PJ_EUNKNOWN;
}

class TwoEngines : public CallFlowTest
{
protected:
    void TearDown() override
    {
        if (child_ > 0) {
            send_frame(fd_, kFrameQuit);
            int status = 0;
            ::waitpid(child_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        if (fd_ >= 0)
            ::close(fd_);
        CallFlowTest::TearDown();
    }

    /* The callee's process: its engine, fed by frames, sending frames. */
    [[noreturn]] void run_callee(int fd)
    {
        g_child_fd = fd;
        become(kCallee);
        ko_call_register_signaling_xmpp_callback(&child_send, 0, nullptr);
        int code = 0;
        for (;;) {
            Frame f;
            if (!recv_frame(fd, f)) {
                code = 2;
                break;
            }
            pj_status_t st = PJ_SUCCESS;
            if (f.type == kFrameQuit)
                break;
            if (f.type == kFrameOffer)
                st = give_offer(f.a, tree_of(f.b));
            else if (f.type == kFrameMsg)
                st = give_msg(f.a, tree_of(f.b));
            else if (f.type == kFrameReceipt)
                st = give_receipt(f.a, tree_of(f.b));
            else if (f.type == kFrameAck)
                st = give_ack(f.a, 0, tree_of(f.b), user_text(kCaller));
            else if (f.type == kFrameAccept)
                st = ko_call_accept();
            else if (f.type == kFrameState)
                st = ko_call_get_call_state();
            else if (f.type == kFrameRelayUp)
                st = relay_up();
            else if (f.type == kFrameNetwork)
                st = ko_call_update_network_medium(std::stoi(f.a), std::stoi(f.b));
            else if (f.type == kFramePeerMuted || f.type == kFramePeerVideo)
                st = peer_fact(f.type == kFramePeerMuted);
            send_frame(fd, kFrameReply, std::to_string(st));
        }
        ko_call_voip_shutdown_for_test();
        ::_exit(code);
    }

    /* What the transport's thread reports once a relay is bound. */
    static pj_status_t relay_up()
    {
        ko_call_ctx_t *ctx = ko_call_get_ctx();
        return ko_transport_p2p_post_event(ctx->transport_p2p, KO_TP_EVENT_RELAY_CONNECTED,
                                           nullptr);
    }

    static int peer_fact(bool muted)
    {
        ko_call_lock_set(KO_CALL_LOCK_STREAM);
        ko_call_participant_t *p = get_peer_participant(ko_call_get_ctx());
        const int v = !p ? -1 : muted ? p->info.is_muted : p->info.video_state;
        ko_call_unlock_set(KO_CALL_LOCK_STREAM);
        return v;
    }

    void start_callee()
    {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        child_ = ::fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            ::close(sv[0]);
            run_callee(sv[1]);
        }
        ::close(sv[1]);
        fd_ = sv[0];
    }

    /* Tells the child to do something; relays what its engine sends
     * meanwhile and returns the child's answer. */
    int ask(uint8_t type, const std::string &a = "", const std::string &b = "")
    {
        EXPECT_TRUE(send_frame(fd_, type, a, b));
        for (;;) {
            Frame f;
            if (!recv_frame(fd_, f)) {
                ADD_FAILURE() << "the callee's process went away";
                return -1;
            }
            if (f.type == kFrameReply)
                return std::stoi(f.a);
            if (f.type == kFrameSent)
                from_callee_.push_back({f.a, f.b});
        }
    }

    /* The server double: what one side sent reaches the other, with the
     * server's receipts and acknowledgements. */
    void pump()
    {
        for (int round = 0; round < 16; ++round) {
            bool moved = false;
            std::vector<Sent> mine = sent();
            clear_sent();
            for (const Sent &s : mine) {
                moved = true;
                const std::string from = device_text(kCaller, 0, 0);
                if (s.tag == "offer") {
                    ask(kFrameOffer, from, s.wire);
                    EXPECT_EQ(give_receipt(device_text(kCallee, 0, 0),
                                           tree_of(N("offer").a("call-id", kCallId))),
                              PJ_SUCCESS);
                    EXPECT_EQ(server_offer_ack(kCallId, kCallee), PJ_SUCCESS);
                } else {
                    ask(kFrameMsg, from, s.wire);
                }
            }
            std::vector<std::pair<std::string, std::string>> theirs;
            theirs.swap(from_callee_);
            for (const auto &s : theirs) {
                moved = true;
                const std::string from = device_text(kCallee, 0, 0);
                EXPECT_EQ(give_msg(from, tree_of(s.second)), PJ_SUCCESS) << s.first;
                if (s.first == "accept") {
                    ask(kFrameReceipt, from, stanza_wire::encode(
                                                 tree_of(N("accept").a("call-id", kCallId))));
                    ask(kFrameAck, "accept",
                        stanza_wire::encode(tree_of(N("ack")
                                                        .c(N("accept").a("call-id", kCallId))
                                                        .c(relay(kCallId))
                                                        .c(settings()))));
                }
            }
            if (!moved)
                return;
        }
        ADD_FAILURE() << "the engines kept talking";
    }

    pid_t child_ = -1;
    int fd_ = -1;
    std::vector<std::pair<std::string, std::string>> from_callee_;
};

TEST_F(TwoEngines, OneCallFromOfferToTeardown)
{
    start_callee();
    become(kCaller);

    ASSERT_EQ(ko_call_start_single(peer(kCallee), kCallId, PJ_FALSE), PJ_SUCCESS);
    pump();
    EXPECT_EQ(ask(kFrameState), kCallStateReceivedCall);
    EXPECT_EQ(state(), kCallStatePreacceptReceived);

    EXPECT_EQ(ask(kFrameAccept), PJ_SUCCESS);
    pump();
    EXPECT_EQ(ask(kFrameState), kCallStateAcceptSent);
    EXPECT_EQ(state(), kCallStateAcceptReceived);
    EXPECT_EQ(event_count(KO_CALL_EVENT_ACCEPT_RECEIVED), 1u);

    ASSERT_EQ(ko_call_end(PJ_TRUE), PJ_SUCCESS);
    pump();
    EXPECT_EQ(state(), kCallStateNone);
    EXPECT_EQ(ask(kFrameState), kCallStateNone);
}

/* Once both transports report their relay the call is active on both
 * sides, and the in-call messages go from one engine to the other: mute,
 * a video state, and a new network medium with its transport restart. */
TEST_F(TwoEngines, InCallMessagesReachThePeer)
{
    start_callee();
    become(kCaller);
    ASSERT_EQ(ko_call_start_single(peer(kCallee), kCallId, PJ_FALSE), PJ_SUCCESS);
    pump();
    EXPECT_EQ(ask(kFrameAccept), PJ_SUCCESS);
    pump();

    EXPECT_EQ(relay_up(), PJ_SUCCESS);
    EXPECT_EQ(ask(kFrameRelayUp), PJ_SUCCESS);
    pump();
    EXPECT_EQ(state(), kCallStateCallActive);
    EXPECT_EQ(ask(kFrameState), kCallStateCallActive);

    EXPECT_EQ(ask(kFramePeerMuted), 0);
    ASSERT_EQ(ko_call_mute(PJ_TRUE), PJ_SUCCESS);
    pump();
    EXPECT_EQ(ask(kFramePeerMuted), 1);
    ASSERT_EQ(ko_call_mute(PJ_FALSE), PJ_SUCCESS);
    pump();
    EXPECT_EQ(ask(kFramePeerMuted), 0);

    /* The call media tells the peer its video stopped. */
    ko_call_lock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
    pj_status_t st = make_and_send_video_state_msg(ko_call_get_ctx(), kVideoStateStopped, 0, 0);
    ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
    ASSERT_EQ(st, PJ_SUCCESS);
    pump();
    EXPECT_EQ(ask(kFramePeerVideo), kVideoStateStopped);

    /* The callee moves to cellular: its transport restarts and its
     * candidates go again, carrying the new medium. */
    pjmedia_transport *tp = ko_call_get_ctx()->transport_p2p;
    EXPECT_NE(ko_transport_p2p_get_peer_network_medium(tp, nullptr), KO_CALL_NETWORK_CELLULAR);
    EXPECT_EQ(ask(kFrameNetwork, std::to_string(KO_CALL_NETWORK_CELLULAR), "1200"), PJ_SUCCESS);
    pump();
    EXPECT_EQ(ko_transport_p2p_get_peer_network_medium(tp, nullptr), KO_CALL_NETWORK_CELLULAR);
    EXPECT_EQ(ask(kFrameState), kCallStateCallActive);

    ASSERT_EQ(ko_call_end(PJ_TRUE), PJ_SUCCESS);
    pump();
    EXPECT_EQ(state(), kCallStateNone);
    EXPECT_EQ(ask(kFrameState), kCallStateNone);
}

} // namespace
