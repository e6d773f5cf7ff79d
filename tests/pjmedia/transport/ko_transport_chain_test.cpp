/* The call's whole transport chain on loopback: two relay transports on
 * the in-process relay, SRTP over each, a splitter over each SRTP, keys
 * crossed between the sides, an audio and a video stream on each splitter.
 * Packets leave through one splitter and must come out of the other one
 * byte-exact at the right stream; a packet changed on the wire must not. */
#include "ko_test.h"
/* The shared fixture's plain-stream helpers are not used here. */
#pragma GCC diagnostic ignored "-Wunused-function"
#include "ko_transport_test_sides.h"

#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia/transport/ko_transport_recv.h>
#include <pjmedia/transport/ko_transport_srtp.h>
#include <pjmedia/transport/transport_splitter.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

typedef std::vector<pj_uint8_t> bytes;

const int kAudioPt = 120;
const int kVideoPt = 100;

/* What one stream above a splitter was handed. */
struct Stream
{
    std::mutex mu;
    std::vector<bytes> rtp;
    std::vector<bytes> rtcp;
    std::vector<int> rtcp_video;

    static void on_rtp(void *u, void *pkt, pj_ssize_t size, int, pj_uint32_t)
    {
        Stream *s = static_cast<Stream *>(u);
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
        std::lock_guard<std::mutex> g(s->mu);
        s->rtp.emplace_back(p, p + size);
    }
    static void on_rtcp(void *u, void *pkt, pj_ssize_t size, int is_video, pj_uint32_t)
    {
        Stream *s = static_cast<Stream *>(u);
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
        std::lock_guard<std::mutex> g(s->mu);
        s->rtcp.emplace_back(p, p + size);
        s->rtcp_video.push_back(is_video);
    }
    size_t rtp_count()
    {
        std::lock_guard<std::mutex> g(mu);
        return rtp.size();
    }
    size_t rtcp_count()
    {
        std::lock_guard<std::mutex> g(mu);
        return rtcp.size();
    }
    std::vector<bytes> rtp_copy()
    {
        std::lock_guard<std::mutex> g(mu);
        return rtp;
    }
};

/* One side's chain: the relay transport of the fixture, SRTP over it and
 * the splitter over SRTP, with its own and its peer's identity. */
struct Chain
{
    Side *side = nullptr;
    const char *self_jid = nullptr;
    const char *peer_jid = nullptr;
    pj_uint32_t audio_ssrc = 0;     /* this side's own */
    pj_uint32_t video_ssrc = 0;
    pjmedia_transport *srtp = nullptr;
    pjmedia_transport *splitter = nullptr;
    Stream audio;
    Stream video;
    pj_int32_t audio_token = 0;
    pj_int32_t video_token = 0;
    std::map<pj_uint32_t, pj_uint16_t> next_seq;
};

bytes key_material(pj_uint8_t seed)
{
    bytes k(KO_SRTP_KEY_LEN);
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = (pj_uint8_t)(seed + 7 * i);
    return k;
}

pjmedia_srtp_crypto crypto(int direction, const bytes &key, const char *jid, pj_uint32_t audio,
                           pj_uint32_t video)
{
    pjmedia_srtp_crypto c;
    std::memset(&c, 0, sizeof(c));
    c.direction = direction;
    c.key.ptr = reinterpret_cast<char *>(const_cast<pj_uint8_t *>(key.data()));
    c.key.slen = (pj_ssize_t)key.size();
    c.name = pj_str(const_cast<char *>(KO_SRTP_SUITE_DEFAULT));
    c.jid = pj_str(const_cast<char *>(jid));
    c.ssrcs[0] = audio;
    c.ssrcs[1] = video;
    c.ssrc_count = 2;
    return c;
}

/* A plain RTP packet whose payload tells it apart from every other. */
bytes rtp(int pt, pj_uint16_t seq, pj_uint32_t ssrc, size_t payload = 160)
{
    bytes p(12 + payload);
    p[0] = 0x80;
    p[1] = (pj_uint8_t)pt;
    p[2] = (pj_uint8_t)(seq >> 8);
    p[3] = (pj_uint8_t)seq;
    const pj_uint32_t ts = 160u * seq;
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = (pj_uint8_t)(ts >> (24 - 8 * i));
        p[8 + i] = (pj_uint8_t)(ssrc >> (24 - 8 * i));
    }
    for (size_t i = 0; i < payload; ++i)
        p[12 + i] = (pj_uint8_t)(seq * 31 + i + pt);
    return p;
}

/* A receiver report without blocks, or a sender report with its info. */
bytes rtcp(int type, pj_uint32_t ssrc)
{
    const size_t words = type == 200 ? 6 : 1;
    bytes p(4 * (words + 1), 0);
    p[0] = 0x80;
    p[1] = (pj_uint8_t)type;
    p[3] = (pj_uint8_t)words;
    for (int i = 0; i < 4; ++i)
        p[4 + i] = (pj_uint8_t)(ssrc >> (24 - 8 * i));
    for (size_t i = 8; i < p.size(); ++i)
        p[i] = (pj_uint8_t)(i * 3);
    return p;
}

class TransportChainTest : public TwoSidesTest
{
protected:
    void SetUp() override
    {
        TwoSidesTest::SetUp();
        if (HasFatalFailure())
            return;
        ko_relay_server *relay = start_relay();
        Side *caller = nullptr, *callee = nullptr;
        start_pair({relay}, VOIP_TP_POLICY_UDP, &caller, &callee);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(pump_until([&] {
            return callee->count(KO_TP_EVENT_RELAY_ELECTED) && caller->t->cfg.elected_relay >= 0;
        }));
        /* Video is held back until the call's media pipeline is up. */
        for (Side *s : {caller, callee})
            ASSERT_EQ(ko_transport_p2p_set_media_pipeline_ready(s->tp), PJ_SUCCESS);

        a_.side = caller;
        a_.self_jid = "caller@u/1";
        a_.peer_jid = "callee@u/1";
        a_.audio_ssrc = 0xA0A0A001;
        a_.video_ssrc = 0xA0A0A002;
        b_.side = callee;
        b_.self_jid = "callee@u/1";
        b_.peer_jid = "caller@u/1";
        b_.audio_ssrc = 0xB0B0B001;
        b_.video_ssrc = 0xB0B0B002;
        /* A's transmit key is B's receive key and the other way round. */
        const bytes a_to_b = key_material(0x11);
        const bytes b_to_a = key_material(0x83);
        build(&a_, &b_, a_to_b, b_to_a);
        build(&b_, &a_, b_to_a, a_to_b);
    }

    void TearDown() override
    {
        for (Chain *c : {&a_, &b_})
            destroy_chain(c);
        TwoSidesTest::TearDown();
    }

    void build(Chain *c, const Chain *peer, const bytes &tx_key, const bytes &rx_key)
    {
        pjmedia_srtp_setting setting;
        pjmedia_srtp_setting_default(&setting);
        setting.close_member_tp = 0;
        setting.crypto_count = 0;
        ASSERT_EQ(transport_srtp_create(endpt_->get(), c->side->tp, &setting, &c->srtp),
                  PJ_SUCCESS);
        ASSERT_EQ(pjmedia_transport_srtp_start(c->srtp, nullptr, 0), PJ_SUCCESS);
        const pjmedia_srtp_crypto self = crypto(KO_SRTP_DIRECTION_SELF, tx_key, c->self_jid,
                                                c->audio_ssrc, c->video_ssrc);
        const pjmedia_srtp_crypto other = crypto(KO_SRTP_DIRECTION_PEER, rx_key, c->peer_jid,
                                                 peer->audio_ssrc, peer->video_ssrc);
        ASSERT_EQ(pjmedia_transport_srtp_add(c->srtp, &self), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_transport_srtp_add(c->srtp, &other), PJ_SUCCESS);

        ASSERT_EQ(pjmedia_transport_splitter_create(endpt_->get(), "a/v splitter", c->srtp, 1,
                                                    nullptr, &params_->transport_splitter,
                                                    &c->splitter),
                  PJ_SUCCESS);
        ASSERT_EQ(transport_splitter_set_v2_demux(c->splitter, 1), PJ_SUCCESS);
        ASSERT_EQ(transport_splitter_attach(c->splitter, &c->audio, &Stream::on_rtp,
                                            &Stream::on_rtcp, nullptr, kAudioPt,
                                            peer->audio_ssrc, &c->audio_token),
                  PJ_SUCCESS);
        ASSERT_EQ(transport_splitter_attach(c->splitter, &c->video, &Stream::on_rtp,
                                            &Stream::on_rtcp, nullptr, kVideoPt,
                                            peer->video_ssrc, &c->video_token),
                  PJ_SUCCESS);
        ASSERT_EQ(c->splitter->op->media_start(c->splitter, pool(), nullptr, nullptr, 0),
                  PJ_SUCCESS);
    }

    /* The call's order: stop, destroy the splitter (it takes SRTP with
     * it), and leave the relay transport to the fixture. */
    void destroy_chain(Chain *c)
    {
        if (!c->splitter)
            return;
        EXPECT_EQ(pjmedia_transport_media_stop(c->splitter), PJ_SUCCESS);
        EXPECT_EQ(c->splitter->op->destroy(c->splitter), PJ_SUCCESS);
        c->splitter = nullptr;
        c->srtp = nullptr;
    }

    pj_status_t send(Chain *c, const bytes &p, pj_int32_t token)
    {
        return c->splitter->op->send_rtp2(c->splitter, p.data(), p.size(), 0,
                                          TRANSPORT_SPLITTER_TOKEN_PTR(token));
    }

    /* The next packet of ssrc's own sequence, so no two repeat an index. */
    bytes next_rtp(Chain *c, int pt, pj_uint32_t ssrc)
    {
        pj_uint16_t &seq = c->next_seq[ssrc];
        return rtp(pt, seq++, ssrc);
    }

    pj_uint32_t rx_errors(Chain *c)
    {
        ko_transport_srtp_context_info_t info;
        EXPECT_EQ(ko_transport_srtp_get_context(c->srtp, c->peer_jid, &info), PJ_SUCCESS);
        return info.errors;
    }
    pj_uint32_t rx_packets(Chain *c)
    {
        ko_transport_srtp_context_info_t info;
        EXPECT_EQ(ko_transport_srtp_get_context(c->srtp, c->peer_jid, &info), PJ_SUCCESS);
        return info.packets;
    }
    pj_uint32_t unknown_ssrcs(Chain *c)
    {
        pj_uint32_t n = 0;
        EXPECT_EQ(ko_transport_srtp_get_unknown_ssrc_count(c->srtp, &n), PJ_SUCCESS);
        return n;
    }
    pj_uint32_t splitter_misses(Chain *c)
    {
        pj_uint32_t n = 0;
        EXPECT_EQ(transport_splitter_get_miss_count(c->splitter, &n), PJ_SUCCESS);
        return n;
    }

    /* Protects p with the sender's own transmit session, as its SRTP
     * transport would, without sending it. */
    bytes protect_as(Chain *sender, bytes p)
    {
        ko_transport_srtp_context_info_t info;
        EXPECT_EQ(ko_transport_srtp_get_context(sender->srtp, sender->self_jid, &info),
                  PJ_SUCCESS);
        void *session = nullptr;
        EXPECT_EQ(ko_transport_srtp_get_session(sender->srtp, info.slot, &session), PJ_SUCCESS);
        int len = (int)p.size();
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
        EXPECT_EQ(srtp_protect(static_cast<srtp_t>(session), p.data(), &len), srtp_err_status_ok);
        p.resize((size_t)len);
        return p;
    }

    /* Hands a datagram to the receiver's transport as if the elected relay
     * had forwarded it. */
    pj_status_t inject(Chain *receiver, const bytes &wire)
    {
        alignas(8) pj_uint8_t buf[1600];
        std::memcpy(buf, wire.data(), wire.size());
        pj_sockaddr from = receiver->side->t->media_dest;
        return ko_tp_receive(receiver->side->t, 0, buf, wire.size(), &from);
    }

    Chain a_;
    Chain b_;
};

/* Across a sequence-number wrap with packets sent out of order, in both
 * directions: every packet comes out whole at the peer's audio stream and
 * both ends count one rollover. */
TEST_F(TransportChainTest, RtpCrossesTheWrapOutOfOrderByteExactBothWays)
{
    std::vector<pj_uint16_t> order;
    for (pj_uint32_t s = 0xFFF0; s <= 0x10010; ++s)
        order.push_back((pj_uint16_t)s);
    /* 0xFFFF after 0x0001, 0xFFF5 after 0xFFF8, 0xFFFA after 0x0005. */
    auto at = [&](pj_uint16_t seq) {
        return std::find(order.begin(), order.end(), seq) - order.begin();
    };
    std::swap(order[at(0xFFFF)], order[at(0x0001)]);
    std::swap(order[at(0xFFF5)], order[at(0xFFF8)]);
    const pj_uint16_t late = 0xFFFA;
    order.erase(order.begin() + at(late));
    order.insert(order.begin() + at(0x0005) + 1, late);

    struct Case
    {
        const char *name;
        Chain *from;
        Chain *to;
    } cases[] = {{"caller to callee", &a_, &b_}, {"callee to caller", &b_, &a_}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bytes> sent;
        for (pj_uint16_t seq : order) {
            sent.push_back(rtp(kAudioPt, seq, c.from->audio_ssrc));
            ASSERT_EQ(send(c.from, sent.back(), c.from->audio_token), PJ_SUCCESS);
        }
        ASSERT_TRUE(pump_until([&] { return c.to->audio.rtp_count() >= sent.size(); }));
        /* Loopback through one relay keeps the order it was sent in; a
         * reorder on the way would not make a packet wrong. */
        std::vector<bytes> got = c.to->audio.rtp_copy();
        std::sort(got.begin(), got.end());
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(got, sent);
        EXPECT_EQ(c.to->video.rtp_count(), 0u);
        EXPECT_EQ(rx_errors(c.to), 0u);
        pj_uint32_t roc = 0;
        EXPECT_EQ(pjmedia_transport_srtp_get_roc(c.to->srtp, c.from->audio_ssrc, &roc),
                  PJ_SUCCESS);
        EXPECT_EQ(roc, 1u);
        EXPECT_EQ(pjmedia_transport_srtp_get_roc(c.from->srtp, c.from->audio_ssrc, &roc),
                  PJ_SUCCESS);
        EXPECT_EQ(roc, 1u);
    }
}

/* The receiving splitter routes by payload type and, with the SSRC demux
 * on, by the sender's SSRC: a packet that matches one but not the other
 * reaches no stream and is counted. */
TEST_F(TransportChainTest, AudioAndVideoReachTheirOwnStreams)
{
    enum Dest { kAudio, kVideo, kNone };
    struct Case
    {
        const char *name;
        int pt;
        bool video_ssrc;
        Dest dest;
    } cases[] = {
        {"audio", kAudioPt, false, kAudio},
        {"video", kVideoPt, true, kVideo},
        {"audio type from the video source", kAudioPt, true, kNone},
        {"video type from the audio source", kVideoPt, false, kNone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t audio_before = b_.audio.rtp_count();
        const size_t video_before = b_.video.rtp_count();
        const pj_uint32_t misses_before = splitter_misses(&b_);
        const pj_uint32_t packets_before = rx_packets(&b_);
        const pj_uint32_t ssrc = c.video_ssrc ? a_.video_ssrc : a_.audio_ssrc;
        const bytes p = next_rtp(&a_, c.pt, ssrc);
        ASSERT_EQ(send(&a_, p, c.pt == kVideoPt ? a_.video_token : a_.audio_token), PJ_SUCCESS);
        Stream *want = c.dest == kAudio ? &b_.audio : c.dest == kVideo ? &b_.video : nullptr;
        if (want) {
            ASSERT_TRUE(pump_until([&] {
                return want->rtp_count() > (want == &b_.audio ? audio_before : video_before);
            }));
            EXPECT_EQ(want->rtp_copy().back(), p);
        } else {
            ASSERT_TRUE(pump_until([&] { return splitter_misses(&b_) > misses_before; }));
            /* It was unprotected: SRTP is not what dropped it. */
            EXPECT_EQ(rx_packets(&b_), packets_before + 1);
            EXPECT_EQ(rx_errors(&b_), 0u);
        }
        EXPECT_EQ(b_.audio.rtp_count(), audio_before + (c.dest == kAudio));
        EXPECT_EQ(b_.video.rtp_count(), video_before + (c.dest == kVideo));
    }
}

/* RTCP goes down protected and comes up at the stream of its sender's
 * SSRC whole again. */
TEST_F(TransportChainTest, RtcpIsProtectedAndDelivered)
{
    struct Case
    {
        const char *name;
        int type;
    } cases[] = {{"receiver report", 201}, {"sender report", 200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = b_.audio.rtcp_count();
        const pj_uint32_t packets_before = rx_packets(&b_);
        const bytes p = rtcp(c.type, a_.audio_ssrc);
        ASSERT_EQ(a_.splitter->op->send_rtcp(a_.splitter, p.data(), p.size()), PJ_SUCCESS);
        ASSERT_TRUE(pump_until([&] { return b_.audio.rtcp_count() > before; }));
        {
            std::lock_guard<std::mutex> g(b_.audio.mu);
            EXPECT_EQ(b_.audio.rtcp.back(), p);
            EXPECT_EQ(b_.audio.rtcp_video.back(), 0);
        }
        /* Went through the receiver's SRTP context, which took it. */
        EXPECT_EQ(rx_packets(&b_), packets_before + 1);
        EXPECT_EQ(rx_errors(&b_), 0u);
        EXPECT_EQ(b_.video.rtcp_count(), 0u);
    }
}

/* A protected packet handed to the receiving transport from the relay's
 * address: as it was, it reaches the stream (so the path is the real
 * one); with one byte changed it is dropped and counted where it fails. */
TEST_F(TransportChainTest, APacketChangedOnTheWireIsDroppedAndCounted)
{
    enum Counter { kDelivered, kAuthFailure };
    struct Case
    {
        const char *name;
        int flip;       /* offset from the start, negative from the end; 0 none */
        Counter result;
    } cases[] = {
        {"untouched", 0, kDelivered},
        {"payload byte", 40, kAuthFailure},
        {"sequence number", 3, kAuthFailure},
        {"authentication tag", -1, kAuthFailure},
        /* With one peer its context takes every SSRC: the changed one
         * fails as the authenticated header it is. */
        {"sender's SSRC", 11, kAuthFailure},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = b_.audio.rtp_count();
        const pj_uint32_t errors_before = rx_errors(&b_);
        const pj_uint32_t unknown_before = unknown_ssrcs(&b_);
        const bytes plain = next_rtp(&a_, kAudioPt, a_.audio_ssrc);
        bytes wire = protect_as(&a_, plain);
        ASSERT_GT(wire.size(), plain.size());
        if (c.flip)
            wire[c.flip > 0 ? (size_t)c.flip : wire.size() - (size_t)-c.flip] ^= 0x01;
        ASSERT_EQ(inject(&b_, wire), PJ_SUCCESS);
        /* The seam hands the packet up on this thread. */
        EXPECT_EQ(b_.audio.rtp_count(), before + (c.result == kDelivered));
        if (c.result == kDelivered) {
            EXPECT_EQ(b_.audio.rtp_copy().back(), plain);
        }
        EXPECT_EQ(rx_errors(&b_), errors_before + (c.result == kAuthFailure));
        EXPECT_EQ(unknown_ssrcs(&b_), unknown_before);
        EXPECT_EQ(b_.video.rtp_count(), 0u);
    }
}

/* Torn down in the call's order while the relay may still forward: a
 * packet that reaches the relay transport after the splitter (and with it
 * SRTP) went must find nothing of theirs left to call. */
TEST_F(TransportChainTest, APacketAfterTheSplitterWentReachesNothing)
{
    const bytes wire = protect_as(&a_, next_rtp(&a_, kAudioPt, a_.audio_ssrc));
    destroy_chain(&b_);
    EXPECT_EQ(inject(&b_, wire), PJ_SUCCESS);
    EXPECT_EQ(b_.audio.rtp_count(), 0u);
}

} // namespace
