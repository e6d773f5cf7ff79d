/* Two call transports on the in-process relay, each with what reached its
 * callbacks, on one scripted clock the test moves; their signaling is a
 * direct call between them. Time-driven duties run when the test steps
 * the workers; only the sockets run on their own. */
#ifndef KO_TRANSPORT_TEST_SIDES_H
#define KO_TRANSPORT_TEST_SIDES_H

#include "ko_test.h"
#include "ko_test_endpt.h"
#include "ko_test_transport.h"
#include "ko_transport_test_relay.h"
#include <ko_relay_server.h>
#include <pjmedia/transport/ko_transport_active_sock.h>
#include <pjmedia/transport/ko_transport_recv.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_defaults.h>
#include <pj/errno.h>
#include <pj/os.h>
#include <pj/string.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using ko_tp_test::kKey;
using Clock = ko_tp_test::RelayClock;
using ko_tp_test::relay_clock_mono;
using ko_tp_test::relay_clock_wall;

/* One transport and what reached its callbacks. */
struct Side
{
    pjmedia_transport *tp = nullptr;
    transport_p2p *t = nullptr;
    /* The options it was made with, for a test that applies them again. */
    voip_tp_params_t tpo{};
    std::mutex mu;
    std::vector<std::pair<int, std::vector<pj_uint8_t>>> events;
    std::vector<std::vector<pj_uint8_t>> media;
    std::condition_variable media_cv;
    /* Where this side's signaling sends events 6 and 7. */
    std::function<void(int, const void *)> signal;

    std::vector<int> codes()
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<int> out;
        for (auto &e : events)
            out.push_back(e.first);
        return out;
    }
    size_t count(int code)
    {
        size_t n = 0;
        for (int c : codes())
            n += c == code;
        return n;
    }
    size_t received()
    {
        std::lock_guard<std::mutex> g(mu);
        return media.size();
    }
};

size_t payload_size(int code)
{
    switch (code) {
    case KO_TP_EVENT_REFLEXIVE_CAND: return sizeof(ko_tp_event_cand_t);
    case KO_TP_EVENT_RELAY_LATENCY: return sizeof(ko_tp_event_relay_latency_t);
    case KO_TP_EVENT_RELAY_ELECTED: return sizeof(ko_transport_relay_election_t);
    default: return 0;
    }
}

pj_status_t on_event(int code, const void *data, void *user)
{
    Side *s = static_cast<Side *>(user);
    std::vector<pj_uint8_t> payload;
    if (data && payload_size(code)) {
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(data);
        payload.assign(p, p + payload_size(code));
    }
    {
        std::lock_guard<std::mutex> g(s->mu);
        s->events.emplace_back(code, payload);
    }
    if (s->signal && data)
        s->signal(code, data);
    return PJ_SUCCESS;
}

void on_rtp(void *user, void *pkt, pj_ssize_t size)
{
    Side *s = static_cast<Side *>(user);
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
    std::lock_guard<std::mutex> g(s->mu);
    s->media.emplace_back(p, p + size);
    s->media_cv.notify_all();
}

void on_rtcp(void *user, void *pkt, pj_ssize_t size, int, pj_uint32_t)
{
    on_rtp(user, pkt, size);
}

inline std::vector<pj_uint8_t> rtp_packet(pj_uint16_t seq, pj_size_t payload)
{
    std::vector<pj_uint8_t> p(12 + payload, 0xA5);
    p[0] = 0x80;
    p[1] = 120;
    p[2] = (pj_uint8_t)(seq >> 8);
    p[3] = (pj_uint8_t)seq;
    std::memset(&p[4], 0, 8);
    return p;
}

class TwoSidesTest : public ko_tp_test::RelayEndptTest
{
protected:
    void SetUp() override
    {
        RelayEndptTest::SetUp();
        if (HasFatalFailure())
            return;
    }

    void TearDown() override
    {
        drop_sides();
        drop_relays();
        endpt_.reset();
        EngineTest::TearDown();
    }

    /* After the sides bound to them. */
    void drop_relays()
    {
        for (ko_relay_server *r : relays_)
            EXPECT_EQ(ko_relay_server_destroy(r), PJ_SUCCESS);
        relays_.clear();
    }

    void drop_sides()
    {
        for (auto &s : sides_) {
            if (s->tp) {
                EXPECT_EQ(ko_transport_p2p_destroy(s->tp), PJ_SUCCESS);
            }
        }
        sides_.clear();
    }

    /* The runtime checks one registered mutex per level: a second live
     * transport's mutexes are left unchecked, which it records. */
    Side *make_second_side(bool callee, pj_uint32_t policy, const char *peer_id)
    {
        Side *s = make_side(callee, policy, peer_id);
        EXPECT_EQ(take_anomaly(), KO_OS_ERR_CREATED);
        return s;
    }

    ko_relay_server *start_relay(int priority = -1, int tcp_mode = KO_RELAY_TCP_AUTO)
    {
        ko_relay_server_cfg cfg;
        ko_relay_server_cfg_default(&cfg);
        cfg.ip = "127.0.0.1";
        std::memcpy(cfg.key, kKey, sizeof(kKey));
        cfg.key_len = sizeof(kKey);
        cfg.priority = priority;
        cfg.tcp_mode = tcp_mode;
        ko_relay_server *r = nullptr;
        EXPECT_EQ(ko_relay_server_create(&cfg, &r), PJ_SUCCESS);
        relays_.push_back(r);
        return r;
    }

    /* A transport with the default parameters, the given policy and the
     * other side's device as its peer. */
    Side *make_side(bool callee, pj_uint32_t policy, const char *peer_id)
    {
        auto s = std::make_unique<Side>();
        ko_transport_p2p_cbs_t cbs{};
        cbs.on_event = &on_event;
        EXPECT_EQ(ko_transport_p2p_create(endpt_->get(), &cbs, nullptr, s.get(), 0, 0, nullptr,
                                          callee ? PJ_TRUE : PJ_FALSE, 0, nullptr, &s->tp),
                  PJ_SUCCESS);
        s->t = ko_tp_from(s->tp);
        ko_tp_clock_t c{&relay_clock_mono, &relay_clock_wall, &clock_};
        EXPECT_EQ(ko_tp_set_clock(s->t, &c, PJ_TRUE), PJ_SUCCESS);
        voip_tp_params_t tpo = params_->tp;
        tpo.transport_protocol_policy = policy;
        tpo.disable_p2p_transport = p2p_ ? 0 : 1;
        if (p2p_)
            tpo.enable_port_predicting = 0;
        if (tweak_)
            tweak_(&tpo);
        s->tpo = tpo;
        ko_transport_p2p_call_opts_t call{};
        EXPECT_EQ(ko_transport_p2p_apply_options(s->tp, &tpo, &params_->xor_cipher, &params_->re,
                                                 &params_->sfu, &call),
                  PJ_SUCCESS);
        peer_ids_.push_back(peer_id);
        sides_.push_back(std::move(s));
        return sides_.back().get();
    }

    void install(Side *s, const std::vector<ko_relay_server *> &relays, const char *peer_id)
    {
        ko_tp_test::install_relays(s->tp, relays, peer_id);
    }

    /* A caller and a callee on the relays with their signaling wired and
     * their bind rounds started. */
    void start_pair(const std::vector<ko_relay_server *> &relays, pj_uint32_t policy,
                    Side **caller, Side **callee)
    {
        *caller = make_side(false, policy, "callee@u/1");
        *callee = make_second_side(true, policy, "caller@u/1");
        connect_signaling(*caller, *callee);
        install(*caller, relays, "callee@u/1");
        install(*callee, relays, "caller@u/1");
        ASSERT_EQ(ko_transport_p2p_start_relay_binds((*caller)->tp), PJ_SUCCESS);
        ASSERT_EQ(ko_transport_p2p_start_relay_binds((*callee)->tp), PJ_SUCCESS);
    }

    /* The pair of start_pair with the relay path active on both, their
     * streams attached and media started. */
    void start_call(const std::vector<ko_relay_server *> &relays, pj_uint32_t policy,
                    Side **caller, Side **callee)
    {
        start_pair(relays, policy, caller, callee);
        if (HasFatalFailure())
            return;
        Side *a = *caller, *b = *callee;
        ASSERT_TRUE(pump_until([&] { return relay_active(a) && relay_active(b); }));
        for (Side *s : {a, b})
            start_media(s);
    }

    /* Stream attached; video goes up without waiting for the pipeline. */
    static void start_media(Side *s)
    {
        ASSERT_EQ(s->tp->op->attach(s->tp, s, &on_rtp, &on_rtcp, nullptr, 0, 0), PJ_SUCCESS);
        ASSERT_EQ(ko_transport_p2p_set_media_pipeline_ready(s->tp), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_transport_media_start(s->tp, nullptr, nullptr, nullptr, 0), PJ_SUCCESS);
    }

    static bool relay_active(Side *s)
    {
        ko_mutex_lock(s->t->rapi_mutex);
        const bool on = s->t->relay_active != 0;
        ko_mutex_unlock(s->t->rapi_mutex);
        return on;
    }

    /* The relay answers each bind of a burst, so the mask may still be
     * written while the test reads it. */
    static pj_uint32_t alloc_error_mask(Side *s)
    {
        ko_mutex_lock(s->t->rapi_mutex);
        const pj_uint32_t m = s->t->alloc_error_mask;
        ko_mutex_unlock(s->t->rapi_mutex);
        return m;
    }

    bool pump_until(const std::function<bool()> &pred, unsigned timeout_ms = 5000)
    {
        std::vector<transport_p2p *> workers;
        for (auto &s : sides_)
            workers.push_back(s->t);
        return ko_tp_test::pump_until(workers, pred, timeout_ms);
    }

    /* Moves the scripted clock on in upkeep steps, running the worker. */
    void advance(pj_uint64_t ms)
    {
        for (pj_uint64_t done = 0; done < ms; done += KO_TP_UPKEEP_MS) {
            clock_.advance(KO_TP_UPKEEP_MS);
            for (auto &s : sides_)
                (void)ko_tp_step(s->t);
        }
    }

    bool bound(Side *s, int relay, int proto)
    {
        ko_mutex_lock(s->t->rapi_mutex);
        const bool b = s->t->conns[relay].bind[proto].bound != 0;
        ko_mutex_unlock(s->t->rapi_mutex);
        return b;
    }

    static void set_faults(ko_relay_server *r, const ko_relay_faults &f)
    {
        ASSERT_EQ(ko_relay_server_set_faults(r, &f), PJ_SUCCESS);
    }

    /* Two sides whose signaling is a direct call, carrying what signaling
     * carries: latencies (event 6) from the caller to the callee, and back
     * only when every party exchanges them (protocol 1); elections (event
     * 7) from the callee to the caller. The caller's signaling drops an
     * election of its own and, in one-to-one calls, the callee's latencies. */
    void connect_signaling(Side *caller, Side *callee)
    {
        ko_test::wire_relay_signaling(caller, callee, &Side::tp, params_->re.proto != 0);
    }

    Clock clock_;
    std::vector<std::unique_ptr<Side>> sides_;
    std::vector<const char *> peer_ids_;
    std::vector<ko_relay_server *> relays_;
    /* Peer-to-peer on (port prediction off) for the sides made next, and
     * a last say over their options. */
    bool p2p_ = false;
    std::function<void(voip_tp_params_t *)> tweak_;
};

} // namespace

#endif
