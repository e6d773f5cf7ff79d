/* Media through the test relay on loopback: 200-byte RTP packets from one
 * call transport to another (send_rtp, counted by the receiving stream's
 * callback), beside the same packets sent between two bare UDP sockets
 * allocated at the same relay with the same token. Both run through the
 * same relay, one after the other: the relay forwards to every allocation
 * of a token, so each side releases its allocations before the next runs.
 *
 * The sender keeps at most kWindow packets in flight, so what is measured
 * is delivery, not how fast socket buffers overflow; packets that do not
 * come within kStallMs are written off and the share delivered shows it. */
#include <benchmark/benchmark.h>

#include "ko_relay_bench_env.h"

#include "../pjmedia/src/pjmedia/transport/ko_transport_p2p_int.h"

#include <ko_relay_server.h>

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_defaults.h>
#include <pjmedia/transport/ko_stun_msg.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/sock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

using namespace ko_bench;

const pj_size_t kPacket = 200;
const std::int64_t kWindow = 64;
const int kStallMs = 20;
const std::int64_t kPackets = 100000;


std::vector<pj_uint8_t> rtp_packet()
{
    std::vector<pj_uint8_t> p(kPacket, 0xA5);
    p[0] = 0x80;
    p[1] = 120;
    std::memset(&p[2], 0, 10);
    return p;
}

/* Sends state's iterations through send, never more than kWindow ahead of
 * what arrived, then waits for the stragglers. */
void run_windowed(benchmark::State &state, const std::function<bool()> &send,
                  const std::atomic<std::int64_t> &received)
{
    std::int64_t sent = 0, written_off = 0, refused = 0;
    const std::int64_t base = received.load();
    auto arrived = [&] { return received.load() - base; };
    for (auto _ : state) {
        auto last = arrived();
        auto since = Clock::now();
        while (sent - arrived() - written_off >= kWindow) {
            const auto now_arrived = arrived();
            if (now_arrived != last) {
                last = now_arrived;
                since = Clock::now();
            } else if (Clock::now() - since > std::chrono::milliseconds(kStallMs)) {
                written_off = sent - now_arrived;
                break;
            }
            std::this_thread::yield();
        }
        const auto until = Clock::now() + std::chrono::milliseconds(kStallMs);
        while (!send()) {
            ++refused;
            if (Clock::now() > until)
                break;
            std::this_thread::yield();
        }
        ++sent;
    }
    auto last = arrived();
    auto since = Clock::now();
    while (arrived() < sent && Clock::now() - since < std::chrono::milliseconds(10 * kStallMs)) {
        if (arrived() != last) {
            last = arrived();
            since = Clock::now();
        }
        std::this_thread::yield();
    }
    const std::int64_t got = arrived();
    state.SetItemsProcessed(got);
    state.SetBytesProcessed(got * (std::int64_t)kPacket);
    state.counters["delivered"] = sent ? (double)got / (double)sent : 0.0;
    state.counters["refused_sends"] = (double)refused;
}

/* ------------------------------------------------------ two transports */

int deallocs_at_least(const ko_relay_server_stats *st, void *u)
{
    return st->deallocs >= *static_cast<unsigned *>(u) ? 1 : 0;
}

unsigned relay_deallocs()
{
    ko_relay_server_stats st{};
    (void)ko_relay_server_get_stats(g_env.relay, &st);
    return st.deallocs;
}

/* Releases the allocations (the relay would keep forwarding to them) and
 * the transports. */
void drop_sides(Side *a, Side *b)
{
    unsigned want = relay_deallocs();
    for (Side *s : {a, b})
        if (s->tp && ko_transport_p2p_unbind_relays(s->tp) == PJ_SUCCESS)
            ++want;
    if (ko_relay_server_wait_stats(g_env.relay, &deallocs_at_least, &want, kSetupMs) !=
        PJ_SUCCESS)
        std::fprintf(stderr, "transports' allocations not released\n");
    for (Side *s : {a, b})
        if (s->tp)
            (void)ko_transport_p2p_destroy(s->tp);
}

void BM_RelayedTransport(benchmark::State &state)
{
    if (!env_up()) {
        state.SkipWithError("runtime, endpoint or relay failed");
        return;
    }
    auto caller = std::make_unique<Side>();
    auto callee = std::make_unique<Side>();
    const char *err = connect_pair(caller.get(), callee.get());
    for (Side *s : {caller.get(), callee.get()}) {
        if (err)
            break;
        if (s->tp->op->attach(s->tp, s, &on_rtp, &on_rtcp, nullptr, 0, 0) != PJ_SUCCESS ||
            pjmedia_transport_media_start(s->tp, nullptr, nullptr, nullptr, 0) != PJ_SUCCESS)
            err = "attach or media start failed";
    }
    if (err) {
        drop_sides(caller.get(), callee.get());
        state.SkipWithError(err);
        return;
    }
    const auto pkt = rtp_packet();
    pjmedia_transport *tp = caller->tp;
    run_windowed(
        state,
        [&] { return tp->op->send_rtp(tp, pkt.data(), pkt.size(), nullptr) == PJ_SUCCESS; },
        callee->rtp);
    drop_sides(caller.get(), callee.get());
}

/* ------------------------------------------------------ bare UDP sockets */

class BareSock
{
public:
    ~BareSock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool open()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{0, 100000};
        return ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
               ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
    }
    /* An allocate (or deallocate) with the transports' token and key; for
     * an allocate, waits for the relay's success response. */
    bool control(pj_uint16_t type)
    {
        const pj_sockaddr relay = relay_addr(0);
        pj_uint8_t buf[512];
        for (int attempt = 0; attempt < 5; ++attempt) {
            const pj_ssize_t len = build_stun_alloc_msg(
                buf, sizeof(buf), type, tid_, reinterpret_cast<const pj_uint8_t *>(kToken),
                sizeof(kToken) - 1, nullptr, PJ_TRUE, PJ_FALSE, &relay, kRelayKey, sizeof(kRelayKey));
            if (len <= 0 || !send(buf, (size_t)len))
                return false;
            if (type != STUN_MSG_ALLOCATE_REQUEST)
                return true;
            pj_uint8_t in[2048];
            const ssize_t n = ::recv(fd_, in, sizeof(in), 0);
            if (n >= STUN_HDR_LEN && ((in[0] << 8) | in[1]) == STUN_MSG_ALLOCATE_RESPONSE)
                return true;
        }
        return false;
    }
    bool send(const void *data, size_t len)
    {
        const pj_sockaddr relay = relay_addr(0);
        return ::sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr *>(&relay.ipv4),
                        sizeof(relay.ipv4)) == (ssize_t)len;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    pj_uint8_t tid_[STUN_TID_LEN] = {1};
};

void BM_BareUdp(benchmark::State &state)
{
    if (!env_up()) {
        state.SkipWithError("runtime, endpoint or relay failed");
        return;
    }
    BareSock tx, rx;
    if (!tx.open() || !rx.open() || !tx.control(STUN_MSG_ALLOCATE_REQUEST) ||
        !rx.control(STUN_MSG_ALLOCATE_REQUEST)) {
        state.SkipWithError("bare sockets not allocated at the relay");
        return;
    }
    std::atomic<std::int64_t> received{0};
    std::atomic<bool> quit{false};
    /* Counts media only: a late control answer is not a packet. */
    std::thread reader([&] {
        pj_uint8_t in[2048];
        while (!quit.load()) {
            const ssize_t n = ::recv(rx.fd(), in, sizeof(in), 0);
            if (n == (ssize_t)kPacket && (in[0] & 0xC0) == 0x80)
                ++received;
        }
    });
    const auto pkt = rtp_packet();
    run_windowed(state, [&] { return tx.send(pkt.data(), pkt.size()); }, received);
    quit = true;
    reader.join();
    unsigned want = relay_deallocs() + 2;
    (void)tx.control(STUN_MSG_DEALLOCATE_REQUEST);
    (void)rx.control(STUN_MSG_DEALLOCATE_REQUEST);
    if (ko_relay_server_wait_stats(g_env.relay, &deallocs_at_least, &want, kSetupMs) !=
        PJ_SUCCESS)
        std::fprintf(stderr, "bare sockets' allocations not released\n");
}

BENCHMARK(BM_RelayedTransport)->Iterations(kPackets)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareUdp)->Iterations(kPackets)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return ko_bench::run_main(argc, argv, {{"BM_RelayedTransport", "BM_BareUdp", 0}});
}
