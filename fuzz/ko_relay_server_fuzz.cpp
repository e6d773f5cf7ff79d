/* The test relay's input handling over hostile bytes, through its
 * socket-free seam.
 *
 * Input: byte 0 picks the set-up (bit 0 with the key "relaykey", bits 1-2
 * the TCP mode, bit 3 padded attributes, bits 4-5 the faults); then
 * records of [kind, length high, length low, bytes...]: kind bit 0 set
 * feeds a stream on connection (kind >> 1) % 4, clear a datagram from
 * source (kind >> 1) % 4; kind 0xFF advances the clock. Whatever the
 * relay sends must stay within its bounds. */
#include <ko_relay_server.h>

#include <pj/log.h>
#include <pj/os.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "ko_fuzz.h"

namespace {

void on_out(void *, int proto, unsigned conn, const pj_sockaddr *dst, const void *data,
            pj_size_t len)
{
    check(proto == 0 || proto == 1);
    check(conn < KO_RELAY_MAX_TCP_CONNS);
    check(dst != nullptr && data != nullptr);
    /* A frame adds at most a scrambler prefix and a length to a datagram. */
    check(len > 0 && len <= KO_RELAY_MAX_DATAGRAM + 32);
    volatile pj_uint8_t sink = static_cast<const pj_uint8_t *>(data)[len - 1];
    (void)sink;
}

pj_sockaddr source(unsigned i)
{
    pj_sockaddr a;
    std::memset(&a, 0, sizeof(a));
    sockaddr_in *in = reinterpret_cast<sockaddr_in *>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons((pj_uint16_t)(5000 + i));
    in->sin_addr.s_addr = htonl(0x0A000001u + i);
    return a;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pj_init();
    pj_log_set_level(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const pj_uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    ko_relay_server_cfg cfg;
    ko_relay_server_cfg_default(&cfg);
    pj_uint8_t setup = data[0];
    if (setup & 1) {
        std::memcpy(cfg.key, "relaykey", 8);
        cfg.key_len = 8;
    }
    cfg.tcp_mode = (setup >> 1) & 3;
    cfg.attr_mode = (setup & 8) ? KO_RELAY_ATTRS_PADDED : KO_RELAY_ATTRS_AUTO;
    cfg.priority = 200;
    ko_relay_server *srv = nullptr;
    if (ko_relay_server_create_detached(&cfg, on_out, nullptr, &srv) != PJ_SUCCESS)
        return 0;
    ko_relay_faults f;
    std::memset(&f, 0, sizeof(f));
    f.reorder_pct = (setup & 0x10) ? 50 : 0;
    f.delay_ms = (setup & 0x20) ? 10 : 0;
    f.seed = setup;
    ko_relay_server_set_faults(srv, &f);

    pj_uint64_t now = 0;
    size_t off = 1;
    while (off + 3 <= size) {
        pj_uint8_t kind = data[off];
        size_t len = (size_t)data[off + 1] << 8 | data[off + 2];
        off += 3;
        if (len > size - off)
            len = size - off;
        const pj_uint8_t *p = data + off;
        off += len;
        if (kind == 0xFF) {
            now += 5;
            ko_relay_server_advance(srv, now);
            continue;
        }
        unsigned who = (kind >> 1) % 4;
        pj_sockaddr src = source(who);
        if (kind & 1)
            ko_relay_server_feed_stream(srv, who, &src, p, len, (kind & 0x80) != 0);
        else
            ko_relay_server_feed_datagram(srv, &src, p, len);
    }
    ko_relay_server_advance(srv, now + 1000);
    ko_relay_server_destroy(srv);
    return 0;
}
