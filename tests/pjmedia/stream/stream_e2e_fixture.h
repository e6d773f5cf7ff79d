/* Two sides of a call on the chain the call builds: relay transport on
 * the in-process relay, SRTP over it with one shared test key, the
 * splitter over SRTP. Side A sends through an encoding stream; side B
 * receives through a decoding stream and reports back through its own
 * encoding stream (both on one RTCP session, as the registrar groups
 * them). One scripted clock drives the streams, their jitter buffers,
 * the meter clock and the transports' workers; only sockets run on
 * their own, and the test waits on what they delivered. A send hook
 * below SRTP marks chosen media packets as not transmitted: the
 * transport caches them for resends but puts nothing on the wire. */
#ifndef STREAM_E2E_FIXTURE_H
#define STREAM_E2E_FIXTURE_H

#include "ko_pcm_codec.h"
#include "ko_test.h"
#include "ko_test_endpt.h"
#include "ko_test_transport.h"
#include "ko_transport_p2p_int.h"
#include "stream_fixture.h"

#include <ko_relay_server.h>
#include <pjmedia-codec/ko_opus.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_defaults.h>
#include <pjmedia/stream/stream_ctl.h>
#include <pjmedia/stream/stream_record.h>
#include <pjmedia/transport/ko_packet_cache.h>
#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia/transport/ko_transport_recv.h>
#include <pjmedia/transport/ko_transport_srtp.h>
#include <pjmedia/transport/transport_splitter.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace stream_e2e {

const pj_uint8_t kRelayKey[16] = {0x6b, 0x65, 0x79, 0x2d, 0x6f, 0x66, 0x2d, 0x74,
                                  0x68, 0x65, 0x2d, 0x72, 0x65, 0x6c, 0x61, 0x79};
const char kToken[] = "call-token-1";
/* The SRTP master key and salt both sides share. */
const pj_uint8_t kSrtpKey[KO_SRTP_KEY_LEN] = {
    0xe1, 0xf9, 0x7a, 0x0d, 0x3e, 0x01, 0x8b, 0xe0, 0xd6, 0x4f, 0xa3, 0x2c, 0x06, 0xde, 0x41,
    0x39, 0x0e, 0xc6, 0x75, 0xad, 0x49, 0x8a, 0xfe, 0xeb, 0xb6, 0x96, 0x0b, 0x3a, 0xab, 0xe6};
/* Media, FEC and resend SSRCs start here for each side. */
const pj_uint32_t kSsrcA = 0x0A000000, kSsrcB = 0x0B000000;

/* The scripted clock: ms for the streams and jitter buffers, the same
 * time for the transports (mono) and the relay's stamps (wall). */
struct Clock
{
    std::atomic<pj_uint64_t> ms{1000000};
    std::atomic<pj_uint64_t> wall{0};
    static pj_uint64_t mono_of(void *u) { return static_cast<Clock *>(u)->ms.load(); }
    static pj_uint64_t wall_of(void *u) { return static_cast<Clock *>(u)->wall.load(); }
    static pj_uint64_t stream_ms(void *u) { return static_cast<Clock *>(u)->ms.load(); }
    static void jb_now(void *u, pj_timestamp *now) { now->u64 = static_cast<Clock *>(u)->ms; }
};

/* A transport between SRTP and one side's relay transport that hands
 * every operation down and marks the chosen media packets as not
 * transmitted (cached for resends, kept off the wire). */
struct Hook
{
    pjmedia_transport base;             /* first: the operations get it */
    pjmedia_transport_op ops;
    pjmedia_transport *inner = nullptr;
    std::function<bool(pj_uint16_t seq, int pt)> drop;
    std::mutex mx;
    std::set<pj_uint16_t> dropped;      /* media sequences kept off the wire */
    int first_seq = -1;                 /* of the first media packet; under mx */
    std::atomic<unsigned> prefixed{0};  /* media packets of PT 125 */
    std::atomic<unsigned> on_wire{0};   /* media packets sent, resends included */
    std::atomic<unsigned> resend_calls{0};
    std::atomic<unsigned> resent{0};
    /* Receive side: media counted once handed up; RTCP held until the
     * test releases it on its own thread, a scripted transit later. */
    void *up_user = nullptr;
    pjmedia_transport_rtp_cb *up_rtp = nullptr;
    pjmedia_transport_rtcp_cb *up_rtcp = nullptr;
    std::atomic<unsigned> rtp_in{0};
    std::atomic<unsigned> rtcp_out{0};
    struct Held
    {
        std::vector<pj_uint8_t> bytes;
        int flag;
        pj_uint32_t ssrc;
    };
    std::vector<Held> held;             /* under mx */
    unsigned rtcp_arrived = 0;          /* under mx */

    static Hook *of(pjmedia_transport *tp) { return reinterpret_cast<Hook *>(tp); }
    static pjmedia_transport *in(pjmedia_transport *tp) { return of(tp)->inner; }

    static pj_status_t get_info(pjmedia_transport *tp, void *info)
    {
        return in(tp)->op->get_info(in(tp), info);
    }
    static pj_status_t attach(pjmedia_transport *tp, void *user, pjmedia_transport_rtp_cb *rtp,
                              pjmedia_transport_rtcp_cb *rtcp, void *tx_hook, int pt,
                              pj_uint32_t peer_ssrc)
    {
        Hook *h = of(tp);
        h->up_user = user;
        h->up_rtp = rtp;
        h->up_rtcp = rtcp;
        return in(tp)->op->attach(in(tp), h, &on_rtp, &on_rtcp, tx_hook, pt, peer_ssrc);
    }
    static void on_rtp(void *user, void *pkt, pj_ssize_t size)
    {
        Hook *h = static_cast<Hook *>(user);
        if (h->up_rtp)
            h->up_rtp(h->up_user, pkt, size);
        ++h->rtp_in;
    }
    static void on_rtcp(void *user, void *pkt, pj_ssize_t size, int flag, pj_uint32_t ssrc)
    {
        Hook *h = static_cast<Hook *>(user);
        if (size <= 0)
            return;
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
        std::lock_guard<std::mutex> g(h->mx);
        h->held.push_back({std::vector<pj_uint8_t>(p, p + size), flag, ssrc});
        ++h->rtcp_arrived;
    }
    unsigned arrived()
    {
        std::lock_guard<std::mutex> g(mx);
        return rtcp_arrived;
    }
    /* Hands the held RTCP up on this thread. */
    void release_rtcp()
    {
        std::vector<Held> now;
        {
            std::lock_guard<std::mutex> g(mx);
            now.swap(held);
        }
        for (Held &r : now) {
            if (up_rtcp)
                up_rtcp(up_user, r.bytes.data(), (pj_ssize_t)r.bytes.size(), r.flag, r.ssrc);
        }
    }
    static pj_status_t detach(pjmedia_transport *tp, void *user)
    {
        return in(tp)->op->detach(in(tp), user);
    }
    static pj_status_t send_rtp(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                void *token)
    {
        return send_rtp2(tp, pkt, size, 0, token);
    }
    static pj_status_t send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                 pj_uint32_t flags, void *token)
    {
        Hook *h = of(tp);
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
        const int pt = size >= 12 ? (p[1] & 0x7F) : -1;
        if (pt == 120 || pt == PJMEDIA_STREAM_PT_PREFIX) {
            const pj_uint16_t seq = (pj_uint16_t)(p[2] << 8 | p[3]);
            if (pt == PJMEDIA_STREAM_PT_PREFIX)
                ++h->prefixed;
            {
                std::lock_guard<std::mutex> g(h->mx);
                if (h->first_seq < 0)
                    h->first_seq = seq;
            }
            if (h->drop && h->drop(seq, pt)) {
                std::lock_guard<std::mutex> g(h->mx);
                h->dropped.insert(seq);
                flags |= KO_SEND_FLAG_NOT_TRANSMITTED;
            } else {
                ++h->on_wire;
            }
        }
        return h->inner->op->send_rtp2(h->inner, pkt, size, flags, token);
    }
    static pj_status_t send_rtcp(pjmedia_transport *tp, const void *pkt, pj_size_t size)
    {
        ++of(tp)->rtcp_out;
        return in(tp)->op->send_rtcp(in(tp), pkt, size);
    }
    static pj_status_t send_rtcp2(pjmedia_transport *tp, const pj_sockaddr_t *addr,
                                  unsigned addr_len, const void *pkt, pj_size_t size)
    {
        ++of(tp)->rtcp_out;
        return in(tp)->op->send_rtcp2(in(tp), addr, addr_len, pkt, size);
    }
    static pj_status_t media_start(pjmedia_transport *tp, pj_pool_t *pool, const void *l,
                                   const void *r, unsigned idx)
    {
        return in(tp)->op->media_start(in(tp), pool, l, r, idx);
    }
    static pj_status_t media_stop(pjmedia_transport *tp)
    {
        return in(tp)->op->media_stop(in(tp));
    }
    static pj_status_t destroy(pjmedia_transport *) { return PJ_SUCCESS; }
    static pj_status_t set_sender_bwe(pjmedia_transport *tp, void *bwe)
    {
        return in(tp)->op->set_sender_bwe ? in(tp)->op->set_sender_bwe(in(tp), bwe)
                                          : PJ_SUCCESS;
    }
    static pj_status_t resend_rtp(pjmedia_transport *tp, int kind, pj_uint16_t seq,
                                  unsigned age, pj_size_t *sent)
    {
        Hook *h = of(tp);
        const pj_status_t st = h->inner->op->resend_rtp(h->inner, kind, seq, age, sent);
        if (st == PJ_SUCCESS && sent && *sent) {
            ++h->on_wire;
            ++h->resent;
        }
        ++h->resend_calls;
        return st;
    }
    static pj_status_t get_packet_cache(pjmedia_transport *tp, ko_packet_cache **out)
    {
        return in(tp)->op->get_packet_cache ? in(tp)->op->get_packet_cache(in(tp), out)
                                            : PJ_EINVAL;
    }

    void wrap(pjmedia_transport *tp)
    {
        inner = tp;
        std::memset(&base, 0, sizeof(base));
        std::memset(&ops, 0, sizeof(ops));
        ops.get_info = &get_info;
        ops.attach = &attach;
        ops.detach = &detach;
        ops.send_rtp = &send_rtp;
        ops.send_rtp2 = &send_rtp2;
        ops.send_rtcp = &send_rtcp;
        ops.send_rtcp2 = tp->op->send_rtcp2 ? &send_rtcp2 : nullptr;
        ops.media_start = &media_start;
        ops.media_stop = &media_stop;
        ops.destroy = &destroy;
        ops.set_sender_bwe = &set_sender_bwe;
        ops.resend_rtp = &resend_rtp;
        ops.get_packet_cache = &get_packet_cache;
        base.type = tp->type;
        std::strcpy(base.name, "drop hook");
        base.op = &ops;
    }
};

/* One side: its chain and the hook under its SRTP. */
struct Side
{
    pjmedia_transport *p2p = nullptr;
    Hook hook;
    pjmedia_transport *srtp = nullptr;
    pjmedia_transport *sp = nullptr;
    /* Where its signaling sends relay latencies and elections. */
    std::function<void(int, const void *)> signal;
};

/* Waits (sockets deliver on their own threads) until pred holds; the
 * workers are stepped meanwhile without moving the clock. */
inline bool wait_for(const std::vector<Side *> &sides, const std::function<bool()> &pred,
                     unsigned timeout_ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (Side *s : sides)
            (void)ko_tp_step(ko_tp_from(s->p2p));
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

class E2eFixture : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        endpt_ = std::make_unique<ko_test::TestEndpt>(2);
        ASSERT_NE(endpt_->get(), nullptr);
        ep_ = endpt_->get();
        pj_time_val tv;
        pj_gettimeofday(&tv);
        clock_.wall = (pj_uint64_t)tv.sec * 1000u + (pj_uint64_t)tv.msec;
        ko_voip_opus_defaults_t opus = {9, 1, 0, 77, 0, 0, 1, 0, 24000, 32000};
        params_ = std::make_unique<voip_params_t>();
        ASSERT_EQ(ko_voip_params_fill_defaults(pool(), params_.get(), &opus, nullptr),
                  PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_opus_init(ep_), PJ_SUCCESS);
        ASSERT_EQ(ko_pcm_codec_register(pjmedia_endpt_get_codec_mgr(ep_)), PJ_SUCCESS);
        stream_test::fake_ticks() = stream_test::ticks_of_ms(clock_.ms);
        meter_clock_set(&stream_test::fake_meter_clock);
        ASSERT_EQ(pjmedia_rtcp_set_wall_clock(&rtcp_wall), PJ_SUCCESS);

        ko_relay_server_cfg cfg;
        ko_relay_server_cfg_default(&cfg);
        cfg.ip = "127.0.0.1";
        std::memcpy(cfg.key, kRelayKey, sizeof(kRelayKey));
        cfg.key_len = sizeof(kRelayKey);
        ASSERT_EQ(ko_relay_server_create(&cfg, &relay_), PJ_SUCCESS);
        make_transport(&a_, false);
        make_transport(&b_, true);
        /* The runtime checks one registered mutex per level: the second
         * transport's are left unchecked, which it records. */
        EXPECT_EQ(take_anomaly(), KO_OS_ERR_CREATED);
        ASSERT_FALSE(HasFatalFailure());
        wire_signaling();
        install(&a_, "callee@u/1");
        install(&b_, "caller@u/1");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(ko_transport_p2p_start_relay_binds(a_.p2p), PJ_SUCCESS);
        ASSERT_EQ(ko_transport_p2p_start_relay_binds(b_.p2p), PJ_SUCCESS);
        ASSERT_TRUE(wait_for({&a_, &b_}, [&] { return relay_active(&a_) && relay_active(&b_); }));
        make_chain(&a_, "a@u/1", kSsrcA, "b@u/1", kSsrcB);
        make_chain(&b_, "b@u/1", kSsrcB, "a@u/1", kSsrcA);
    }

    void TearDown() override
    {
        for (pjmedia_stream *s : streams_)
            EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
        streams_.clear();
        for (auto &r : sessions_) {
            if (r->group_lock)
                EXPECT_EQ(pj_mutex_destroy(r->group_lock), PJ_SUCCESS);
        }
        for (Side *s : {&a_, &b_}) {
            if (s->sp)
                EXPECT_EQ(s->sp->op->destroy(s->sp), PJ_SUCCESS);
            if (s->srtp)
                EXPECT_EQ(srtp_transport_destroy(s->srtp), PJ_SUCCESS);
            if (s->p2p) {
                EXPECT_EQ(ko_transport_p2p_destroy(s->p2p), PJ_SUCCESS);
            }
        }
        if (relay_)
            EXPECT_EQ(ko_relay_server_destroy(relay_), PJ_SUCCESS);
        meter_clock_set(nullptr);
        EXPECT_EQ(pjmedia_rtcp_set_wall_clock(nullptr), PJ_SUCCESS);
        EXPECT_EQ(ko_pcm_codec_unregister(), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
        endpt_.reset();
        EngineTest::TearDown();
    }

    /* The RTCP layer's wall clock follows the meter clock: its NTP stamps
     * then keep to the scripted time instead of falling back to the real
     * one once the two part. */
    static void rtcp_wall(pj_time_val *now)
    {
        const pj_uint64_t per_ms = stream_test::ticks_of_ms(1);
        const pj_uint64_t ms = stream_test::fake_ticks().load() / (per_ms ? per_ms : 1);
        now->sec = (long)(1700000000u + ms / 1000);
        now->msec = (long)(ms % 1000);
    }

    void make_transport(Side *s, bool callee)
    {
        ko_transport_p2p_cbs_t cbs{};
        cbs.on_event = &on_tp_event;
        ASSERT_EQ(ko_transport_p2p_create(ep_, &cbs, nullptr, s, 0, 0, nullptr,
                                          callee ? PJ_TRUE : PJ_FALSE, 0, nullptr, &s->p2p),
                  PJ_SUCCESS);
        ko_tp_clock_t c{&Clock::mono_of, &Clock::wall_of, &clock_};
        ASSERT_EQ(ko_tp_set_clock(ko_tp_from(s->p2p), &c, PJ_TRUE), PJ_SUCCESS);
        voip_tp_params_t tpo = params_->tp;
        tpo.transport_protocol_policy = VOIP_TP_POLICY_UDP;
        tpo.disable_p2p_transport = 1;
        ko_transport_p2p_call_opts_t call{};
        ASSERT_EQ(ko_transport_p2p_apply_options(s->p2p, &tpo, &params_->xor_cipher, &params_->re,
                                                 &params_->sfu, &call),
                  PJ_SUCCESS);
    }

    /* Latencies (event 6) go from the caller to the callee, and back only
     * when every party exchanges them (protocol 1); elections (event 7) go
     * from the callee to the caller, as signaling would carry them. */
    static pj_status_t on_tp_event(int code, const void *data, void *user)
    {
        Side *s = static_cast<Side *>(user);
        if (s->signal && data)
            s->signal(code, data);
        return PJ_SUCCESS;
    }
    void wire_signaling()
    {
        ko_test::wire_relay_signaling(&a_, &b_, &Side::p2p, params_->re.proto != 0);
    }

    void install(Side *s, const char *peer_id)
    {
        ko_call_relay_list_t list{};
        ko_call_relay_entry_t *e = &list.relays[0];
        e->relay_id = 1;
        for (int proto = 0; proto < 2; ++proto) {
            pj_sockaddr addr;
            ASSERT_EQ(ko_relay_server_get_addr(relay_, proto, &addr), PJ_SUCCESS);
            std::memcpy(e->addr[proto].ipv4, &addr.ipv4.sin_addr, 4);
            e->addr[proto].ipv4_port = addr.ipv4.sin_port;
        }
        list.count = 1;
        ko_call_relay_token_t tok{};
        std::memcpy(tok.bytes, kToken, sizeof(kToken) - 1);
        tok.length = sizeof(kToken) - 1;
        char jids[1][KO_TRANSPORT_P2P_JID_TEXT] = {};
        std::snprintf(jids[0], sizeof(jids[0]), "%s", peer_id);
        pj_uint16_t pids[1] = {1};
        pj_uint32_t ssrcs[1][KO_TRANSPORT_P2P_DEVICE_SSRCS] = {};
        ASSERT_EQ(ko_transport_p2p_set_relay_info(s->p2p, &list, 1, jids, pids, ssrcs, &tok, 1,
                                                  0, kRelayKey, sizeof(kRelayKey), 0),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_transport_p2p_set_peers_connected(s->p2p, jids, 1, PJ_FALSE), PJ_SUCCESS);
    }

    static bool relay_active(Side *s)
    {
        transport_p2p *t = ko_tp_from(s->p2p);
        ko_mutex_lock(t->rapi_mutex);
        const bool on = t->relay_active != 0;
        ko_mutex_unlock(t->rapi_mutex);
        return on;
    }

    static pjmedia_srtp_crypto crypto(const char *jid, int dir, pj_uint32_t first_ssrc)
    {
        pjmedia_srtp_crypto c;
        std::memset(&c, 0, sizeof(c));
        c.direction = dir;
        c.key.ptr = const_cast<char *>(reinterpret_cast<const char *>(kSrtpKey));
        c.key.slen = sizeof(kSrtpKey);
        c.name = pj_str(const_cast<char *>(KO_SRTP_SUITE_DEFAULT));
        c.jid = pj_str(const_cast<char *>(jid));
        for (unsigned i = 0; i < KO_SRTP_SSRC_COUNT; ++i)
            c.ssrcs[i] = first_ssrc + i;
        c.ssrc_count = KO_SRTP_SSRC_COUNT;
        return c;
    }

    /* SRTP (own key for what goes out, the peer's for what comes in) and
     * the splitter; SRTP sits on the hook over the relay transport. */
    void make_chain(Side *s, const char *self, pj_uint32_t self_ssrc, const char *peer,
                    pj_uint32_t peer_ssrc)
    {
        pjmedia_srtp_setting setting;
        pjmedia_srtp_setting_default(&setting);
        setting.close_member_tp = 0;
        setting.crypto_count = 0;
        s->hook.wrap(s->p2p);
        ASSERT_EQ(transport_srtp_create(ep_, &s->hook.base, &setting, &s->srtp), PJ_SUCCESS);
        const pjmedia_srtp_crypto c[2] = {crypto(self, KO_SRTP_DIRECTION_SELF, self_ssrc),
                                          crypto(peer, KO_SRTP_DIRECTION_PEER, peer_ssrc)};
        ASSERT_EQ(pjmedia_transport_srtp_start(s->srtp, c, 2), PJ_SUCCESS);
        voip_transport_splitter_params_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        ASSERT_EQ(pjmedia_transport_splitter_create(ep_, "a/v splitter", s->srtp, 0, nullptr,
                                                    &cfg, &s->sp),
                  PJ_SUCCESS);
    }

    /* The relay transports take media once the streams are attached. */
    void start_media()
    {
        for (Side *s : {&a_, &b_}) {
            ASSERT_EQ(ko_transport_p2p_set_media_pipeline_ready(s->p2p), PJ_SUCCESS);
            ASSERT_EQ(pjmedia_transport_media_start(s->p2p, nullptr, nullptr, nullptr, 0),
                      PJ_SUCCESS);
        }
    }

    pjmedia_rtcp_session *session(const char *cname, pj_uint32_t ssrc, unsigned clock_rate)
    {
        sessions_.emplace_back(new pjmedia_rtcp_session());
        txs_.emplace_back(new pjmedia_rtcp_tx_state());
        pjmedia_rtcp_session *r = sessions_.back().get();
        pjmedia_rtcp_session_setting set;
        pjmedia_rtcp_session_setting_default(&set);
        std::snprintf(set.cname, sizeof(set.cname), "%s", cname);
        set.clock_rate = clock_rate;
        set.samples_per_frame = clock_rate / 50;
        set.ssrc = ssrc;
        set.opt.cur_rx_bitrate_calc_win_sz = 1000;
        r->tx = txs_.back().get();
        /* A group of its own, as the registrar gives each side: the side's
         * decoding and encoding streams share it. */
        EXPECT_EQ(pj_mutex_create_recursive(pool(), "rtcp-group", &r->group_lock), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_rtcp_init2(r, &set), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_rtcp_reset_session_stat(r, PJMEDIA_RTCP_RESET_RX_BLOCK), PJ_SUCCESS);
        return r;
    }

    /* The info of a 16 kHz stream of dir sending from tx_base, receiving
     * from rx_base; pcm picks the passthrough codec over Opus. */
    pjmedia_stream_info info(unsigned dir, bool pcm, pj_uint32_t tx_base, pj_uint32_t rx_base)
    {
        pjmedia_stream_info si;
        pjmedia_stream_info_default(&si);
        std::snprintf(si.name, sizeof(si.name), "user:peer@example.org");
        si.dir = dir;
        pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(ep_);
        if (pcm) {
            si.fmt = ko_pcm_codec_info(16000);
        } else {
            si.fmt.type = PJMEDIA_TYPE_AUDIO;
            si.fmt.pt = 120;
            si.fmt.encoding_name = pj_str(const_cast<char *>("opus"));
            si.fmt.clock_rate = 16000;
            si.fmt.channel_cnt = 1;
        }
        EXPECT_EQ(pjmedia_codec_mgr_get_default_param(mgr, &si.fmt, &si.param), PJ_SUCCESS);
        const pj_uint32_t bases[2] = {tx_base, rx_base};
        pjmedia_stream_rtp_ids *ids[2] = {&si.tx, &si.rx};
        for (int i = 0; i < 2; ++i) {
            ids[i]->pt[PJMEDIA_STREAM_RTP_MEDIA] = 120;
            ids[i]->pt[PJMEDIA_STREAM_RTP_FEC] = PJMEDIA_STREAM_PT_FEC;
            ids[i]->pt[PJMEDIA_STREAM_RTP_OOB_NACK] = 120;
            for (int k = 0; k < PJMEDIA_STREAM_RTP_KINDS; ++k)
                ids[i]->ssrc[k] = bases[i] + (pj_uint32_t)k;
        }
        si.rtp_clock_khz = 16;
        si.rtp_ext_types = 0;
        si.rtcp_opt.sdes_off = 1;
        return si;
    }

    /* Created on side's splitter, on the scripted clock, associated with
     * ses and started. */
    pjmedia_stream *make(Side *side, const pjmedia_stream_info &si, pjmedia_rtcp_session *ses)
    {
        pjmedia_stream *s = nullptr;
        EXPECT_EQ(pjmedia_stream_create(ep_, pool(), &si, side->sp, nullptr, &s), PJ_SUCCESS);
        if (!s) {
            /* What the creation said, for the failure above. */
            for (const ko_test::LogLine &l : log_.lines())
                std::printf("%s\n", l.text.c_str());
            return nullptr;
        }
        streams_.push_back(s);
        EXPECT_EQ(pjmedia_stream_set_clock(s, &Clock::stream_ms, &clock_), PJ_SUCCESS);
        if (s->jb)
            EXPECT_EQ(pjmedia_jbuf_set_clock(s->jb, &Clock::jb_now, &clock_, 1000), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_stream_associate_rtcp_session(s, ses, nullptr), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_stream_start(s), PJ_SUCCESS);
        return s;
    }

    /* Every clock ms on (the meter clock too unless told), the workers
     * stepped. */
    void tick(pj_uint64_t ms, bool meter = true)
    {
        clock_.ms += ms;
        clock_.wall += ms;
        if (meter)
            stream_test::fake_ticks() += stream_test::ticks_of_ms(ms);
        for (Side *s : {&a_, &b_})
            (void)ko_tp_step(ko_tp_from(s->p2p));
    }

    static pj_status_t put(pjmedia_stream *s, const pj_int16_t *pcm, unsigned samples)
    {
        pjmedia_port *port = nullptr;
        if (pjmedia_stream_get_port(s, &port) != PJ_SUCCESS)
            return PJ_EBUG;
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.buf = const_cast<pj_int16_t *>(pcm);
        f.size = samples * sizeof(pj_int16_t);
        return port->put_frame(port, &f);
    }
    /* One pull; zeros stand for a frame without audio. */
    static std::vector<pj_int16_t> pull(pjmedia_stream *s, unsigned samples)
    {
        std::vector<pj_int16_t> buf(samples, 0);
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.buf = buf.data();
        f.capacity = samples * 2;
        (void)s->port.get_frame(&s->port, &f);
        if (f.type != PJMEDIA_FRAME_TYPE_AUDIO)
            std::fill(buf.begin(), buf.end(), 0);
        return buf;
    }

    /* The receive counts of a decoding stream, read under its locks. */
    struct RxCounts
    {
        unsigned packets = 0, retrans = 0, requested = 0;
    };
    static RxCounts rx_counts(pjmedia_stream *s)
    {
        RxCounts c;
        ko_mutex_lock(s->jb_mutex);
        ko_mutex_lock(s->rtcp_mutex);
        c.packets = (unsigned)s->rtcp[0]->rx.rtp_pkt;
        c.retrans = s->nack.retransmit_recvd;
        c.requested = s->nack.retransmit_req;
        ko_mutex_unlock(s->rtcp_mutex);
        ko_mutex_unlock(s->jb_mutex);
        return c;
    }

    std::unique_ptr<ko_test::TestEndpt> endpt_;
    pjmedia_endpt *ep_ = nullptr;
    std::unique_ptr<voip_params_t> params_;
    ko_relay_server *relay_ = nullptr;
    Clock clock_;
    Side a_, b_;
    std::vector<pjmedia_stream *> streams_;
    std::vector<std::unique_ptr<pjmedia_rtcp_session>> sessions_;
    std::vector<std::unique_ptr<pjmedia_rtcp_tx_state>> txs_;
};

} // namespace stream_e2e

#endif
