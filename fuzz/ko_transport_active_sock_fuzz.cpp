/* Feeds arbitrary received bytes into a TCP connection's de-framing, in
 * plain, TLS-record and XOR mode (chosen by the first byte), in chunks cut
 * by the second byte, the way the socket's read callback hands them over:
 * the unread rest stays at the start of a 4,096-byte receive buffer. Every
 * packet handed up must lie inside that buffer. */
#include <pjmedia/transport/ko_transport_active_sock.h>

#include <pj/errno.h>
#include <pj/ioqueue.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <cstdlib>
#include <cstring>

namespace {

// Shared by the feed loop and the de-framing: new bytes are appended after the unread rest, which
// is kept at the start.
pj_uint8_t g_buf[KO_ASOCK_SLOT_LEN];

pj_bool_t on_recv(ko_transport_active_sock *, void *data, pj_size_t size, const pj_sockaddr_t *,
                  int, pj_status_t)
{
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(data);
    // Aborts on a packet longer than the whole buffer or one that does not start on a 4-byte
    // boundary.
    if (size > KO_ASOCK_SLOT_LEN || ((pj_size_t)p & 3u) != 0)
        std::abort();
    // The volatile sink keeps the compiler from dropping the reads, so a length running past valid
    // memory can show.
    volatile pj_uint8_t sink = 0;
    for (pj_size_t i = 0; i < size; ++i)
        sink = sink ^ p[i];
    return PJ_TRUE;
}

// Constant bytes in place of random ones, so that an input replays the same way.
pj_status_t fixed_random(void *buf, pj_size_t len, void *)
{
    std::memset(buf, 0x5a, len);
    return PJ_SUCCESS;
}

// Built once and reused by every input. The index into socks is the mode: 0 plain, 1 TLS records,
// 2 XOR.
struct World
{
    pj_caching_pool cp;
    pj_pool_t *pool = nullptr;
    pj_ioqueue_t *ioq = nullptr;
    ko_transport_active_sock *socks[3] = {nullptr, nullptr, nullptr};

    World()
    {
        pj_log_set_level(0);
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
        pool = pj_pool_create(&cp.factory, "fuzz", 64000, 64000, nullptr);
        pj_ioqueue_create(pool, 16, &ioq);
        ko_transport_active_sock_cb cb = {&on_recv, nullptr, nullptr};
        ko_transport_active_sock_env env = {nullptr, nullptr, &fixed_random, nullptr};
        pj_sockaddr a;
        std::memset(&a, 0, sizeof(a));
        a.addr.sa_family = pj_AF_INET();
        for (int mode = 0; mode < 3; ++mode) {
            voip_asock_cfg_t cfg;
            std::memset(&cfg, 0, sizeof(cfg));
            cfg.num_max_tcp_connection_retries = 3;
            cfg.tcp_reconnect_interval_in_msec = 2000;
            cfg.num_tcp_tunnel_buffer_slots = 2;
            cfg.tcp_reconnect_reset_window_in_msec = 20000;
            cfg.enable_tls_connection = mode == 1;
            cfg.tcp_xor_params.enabled = mode == 2;
            cfg.tcp_xor_params.p1 = 1664525u;
            cfg.tcp_xor_params.p2 = 1013904223u;
            // No socket is handed in; received bytes come only from the feed loop below.
            if (ko_transport_active_sock_create_with_sock(KO_ASOCK_KIND_TCP, pool, ioq, &a, &cfg,
                                                          &cb, nullptr, 0, &socks[mode],
                                                          PJ_INVALID_SOCKET, &env) != PJ_SUCCESS)
                std::abort();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World w;
    if (size < 2)
        return 0;
    ko_transport_active_sock *s = w.socks[data[0] % 3];
    // Ranges from 1 to 256, never 0, so each pass can make progress.
    const size_t chunk = 1 + data[1];
    data += 2;
    size -= 2;
    pj_size_t held = 0;
    while (size > 0) {
        size_t n = size < chunk ? size : chunk;
        // With 4,000 of 4,096 bytes held, a chunk of 256 is cut to 96.
        if (n > sizeof(g_buf) - held)
            n = sizeof(g_buf) - held;
        // The buffer is full and nothing was consumed; without this exit size would never shrink
        // and the loop would not end.
        if (n == 0)
            break;
        std::memcpy(g_buf + held, data, n);
        data += n;
        size -= n;
        pj_size_t rem = 0;
        if (!ko_transport_active_sock_feed_tcp(s, 0, g_buf, held + n, &rem))
            break;
        // A larger rest would make the room computed on the next pass wrong, and could wrap it
        // around.
        if (rem > held + n)
            std::abort();
        held = rem;
    }
    return 0;
}
