/* One 160-byte RTP packet down the call's whole transport chain (the
 * splitter's send, SRTP's protect, the relay transport's send path onto
 * its UDP socket towards the relay on loopback), beside what it cannot do
 * without: a bare libsrtp protect of a copy of the packet and a plain UDP
 * sendto to the same relay. Both measure the sender's cost per packet;
 * neither waits for delivery. The relay transport's clock stands still
 * while measuring, so no upkeep runs. */
#include <benchmark/benchmark.h>

#include "ko_relay_bench_env.h"

#include "../pjmedia/src/pjmedia/transport/ko_transport_p2p_int.h"

#include <ko_relay_server.h>

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_defaults.h>
#include <pjmedia/transport/ko_transport_srtp.h>
#include <pjmedia/transport/transport_splitter.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <srtp2/srtp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

using namespace ko_bench;

const pj_size_t kPacket = 160;
const int kAudioPt = 120;
const pj_uint32_t kSelfSsrc = 0xA0A0A001;
const pj_uint32_t kPeerSsrc = 0xB0B0B001;
/* One run each: every run of the chain would set up two transports. */
const std::int64_t kPackets = 200000;

pj_uint8_t g_srtp_key[KO_SRTP_KEY_LEN];


/* The shared set-up, and the SRTP key both sides use. */
bool chain_env_up()
{
    if (!ko_bench::env_up())
        return false;
    for (int i = 0; i < KO_SRTP_KEY_LEN; ++i)
        g_srtp_key[i] = (pj_uint8_t)(i * 13 + 5);
    return true;
}

std::vector<pj_uint8_t> rtp_packet()
{
    std::vector<pj_uint8_t> p(kPacket, 0xA5);
    p[0] = 0x80;
    p[1] = kAudioPt;
    std::memset(&p[2], 0, 6);
    for (int i = 0; i < 4; ++i)
        p[8 + i] = (pj_uint8_t)(kSelfSsrc >> (24 - 8 * i));
    return p;
}

void set_seq(std::vector<pj_uint8_t> &p, pj_uint16_t seq)
{
    p[2] = (pj_uint8_t)(seq >> 8);
    p[3] = (pj_uint8_t)seq;
}

/* ------------------------------------------------------- the two sides */

pjmedia_srtp_crypto crypto(int direction, const char *jid, pj_uint32_t ssrc)
{
    pjmedia_srtp_crypto c;
    std::memset(&c, 0, sizeof(c));
    c.direction = direction;
    c.key.ptr = reinterpret_cast<char *>(g_srtp_key);
    c.key.slen = KO_SRTP_KEY_LEN;
    c.name = pj_str(const_cast<char *>(KO_SRTP_SUITE_DEFAULT));
    c.jid = pj_str(const_cast<char *>(jid));
    c.ssrcs[0] = ssrc;
    c.ssrc_count = 1;
    return c;
}

void on_stream_rtp(void *, void *, pj_ssize_t, int, pj_uint32_t) {}

/* SRTP and the splitter over the caller's transport, as the call builds
 * them, with one audio stream attached. */
pj_status_t build_chain(Side *s, pjmedia_transport **splitter, pj_int32_t *token)
{
    pjmedia_srtp_setting setting;
    pjmedia_srtp_setting_default(&setting);
    setting.close_member_tp = 0;
    setting.crypto_count = 0;
    pjmedia_transport *srtp = nullptr;
    pj_status_t st = transport_srtp_create(g_env.endpt, s->tp, &setting, &srtp);
    if (st != PJ_SUCCESS)
        return st;
    const pjmedia_srtp_crypto self = crypto(KO_SRTP_DIRECTION_SELF, "caller@u/1", kSelfSsrc);
    const pjmedia_srtp_crypto peer = crypto(KO_SRTP_DIRECTION_PEER, "callee@u/1", kPeerSsrc);
    if ((st = pjmedia_transport_srtp_start(srtp, nullptr, 0)) != PJ_SUCCESS ||
        (st = pjmedia_transport_srtp_add(srtp, &self)) != PJ_SUCCESS ||
        (st = pjmedia_transport_srtp_add(srtp, &peer)) != PJ_SUCCESS) {
        (void)srtp_transport_destroy(srtp);
        return st;
    }
    st = pjmedia_transport_splitter_create(g_env.endpt, "a/v splitter", srtp, 1, nullptr,
                                           &g_env.params->transport_splitter, splitter);
    if (st != PJ_SUCCESS) {
        (void)srtp_transport_destroy(srtp);
        return st;
    }
    st = transport_splitter_attach(*splitter, s, &on_stream_rtp, nullptr, nullptr, kAudioPt,
                                   kPeerSsrc, token);
    if (st == PJ_SUCCESS)
        st = (*splitter)->op->media_start(*splitter, g_env.pool, nullptr, nullptr, 0);
    return st;
}

void BM_WholeChain(benchmark::State &state)
{
    if (!chain_env_up()) {
        state.SkipWithError("runtime, endpoint or relay failed");
        return;
    }
    auto caller = std::make_unique<Side>();
    auto callee = std::make_unique<Side>();
    pjmedia_transport *splitter = nullptr;
    pj_int32_t token = 0;
    const char *err = connect_pair(caller.get(), callee.get());
    if (!err && build_chain(caller.get(), &splitter, &token) != PJ_SUCCESS)
        err = "chain not built";
    if (!err) {
        auto pkt = rtp_packet();
        pj_uint16_t seq = 0;
        std::int64_t failed = 0;
        for (auto _ : state) {
            set_seq(pkt, seq++);
            if (splitter->op->send_rtp2(splitter, pkt.data(), pkt.size(), 0,
                                        TRANSPORT_SPLITTER_TOKEN_PTR(token)) != PJ_SUCCESS)
                ++failed;
        }
        state.SetItemsProcessed(state.iterations());
        state.SetBytesProcessed(state.iterations() * (std::int64_t)kPacket);
        state.counters["failed_sends"] = (double)failed;
    }
    if (splitter) {
        (void)pjmedia_transport_media_stop(splitter);
        (void)splitter->op->destroy(splitter);
    }
    for (Side *s : {caller.get(), callee.get()}) {
        if (s->tp) {
            (void)ko_transport_p2p_unbind_relays(s->tp);
            (void)ko_transport_p2p_destroy(s->tp);
        }
    }
    if (err)
        state.SkipWithError(err);
}

/* ------------------------------------------ bare libsrtp and a socket */

void BM_BareSrtpAndSendto(benchmark::State &state)
{
    if (!chain_env_up()) {
        state.SkipWithError("runtime, endpoint or relay failed");
        return;
    }
    /* libsrtp comes up once per process, the engine's way: a transport
     * without member, alive while the bare session is. */
    pjmedia_transport *lib_holder = nullptr;
    if (ko_transport_srtp_create(g_env.pool, &lib_holder) != PJ_SUCCESS) {
        state.SkipWithError("libsrtp init failed");
        return;
    }
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc_specific;
    policy.ssrc.value = kSelfSsrc;
    policy.key = g_srtp_key;
    policy.window_size = 128;
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) {
        (void)ko_transport_srtp_destroy(lib_holder);
        state.SkipWithError("srtp_create failed");
        return;
    }
    /* To the relay, as the chain's packets go: a receiver that wakes for
     * each datagram costs the sender the wake-up, which a socket nobody
     * reads would leave out. The relay drops these, from no allocation. */
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const pj_sockaddr relay = relay_addr(0);
    sockaddr_in to{};
    std::memcpy(&to, &relay.ipv4, sizeof(to));
    if (tx < 0 || to.sin_port == 0) {
        state.SkipWithError("no socket or no relay address");
    } else {
        auto pkt = rtp_packet();
        alignas(8) pj_uint8_t buf[kPacket + SRTP_MAX_TRAILER_LEN];
        pj_uint16_t seq = 0;
        std::int64_t failed = 0;
        for (auto _ : state) {
            set_seq(pkt, seq++);
            std::memcpy(buf, pkt.data(), kPacket);
            int len = (int)kPacket;
            if (srtp_protect(session, buf, &len) != srtp_err_status_ok ||
                ::sendto(tx, buf, (size_t)len, 0, reinterpret_cast<const sockaddr *>(&to),
                         sizeof(to)) != len)
                ++failed;
        }
        state.SetItemsProcessed(state.iterations());
        state.SetBytesProcessed(state.iterations() * (std::int64_t)kPacket);
        state.counters["failed_sends"] = (double)failed;
    }
    if (tx >= 0)
        ::close(tx);
    (void)srtp_dealloc(session);
    (void)ko_transport_srtp_destroy(lib_holder);
}

BENCHMARK(BM_WholeChain)->Iterations(kPackets)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSrtpAndSendto)->Iterations(kPackets)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return ko_bench::run_main(argc, argv, {{"BM_WholeChain", "BM_BareSrtpAndSendto", 1.25}});
}
