/* Relay messages as the transport sends and checks them: an allocate
 * request (token, XOR-RELAYED-ADDRESS, integrity) built, verified and
 * parsed, and a 20-byte ping built, and parsed. Each is run beside the same
 * work done with the bare primitives: the HMAC-SHA1 of the same bytes with
 * pj_hmac_sha1; the ping's header written, and checked, by hand.
 * Both sides hash from 64-byte aligned buffers: the stock SHA-1 is
 * sensitive to where its input sits, which otherwise swamps the
 * difference being measured. */
#include <benchmark/benchmark.h>

#include "ko_bench_ratio.h"

#include <pjmedia/transport/ko_stun_msg.h>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/sock.h>
#include <pjlib-util/hmac_sha1.h>

#include <cstring>

namespace {

struct Runtime
{
    Runtime()
    {
        pj_init();
        /* The parser notes every skipped attribute at level 4. */
        pj_log_set_level(1);
    }
};

Runtime &runtime()
{
    static Runtime r;
    return r;
}

const pj_uint8_t kKey[] = {'r', 'e', 'l', 'a', 'y', 'k', 'e', 'y', '0', '1', '2', '3',
                           '4', '5', '6', '7', '8', '9', 'a', 'b'};
const pj_uint8_t kToken[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

pj_sockaddr relay_addr()
{
    pj_sockaddr a;
    std::memset(&a, 0, sizeof(a));
    a.ipv4.sin_family = (pj_uint16_t)pj_AF_INET();
    a.ipv4.sin_port = pj_htons(3478);
    a.ipv4.sin_addr.s_addr = pj_htonl(0xC0000201);
    return a;
}

void BM_AllocRequest_Module(benchmark::State &state)
{
    runtime();
    pj_sockaddr relay = relay_addr();
    pj_uint8_t tid[STUN_TID_LEN] = {0};
    alignas(64) pj_uint8_t buf[256];
    stun_parse_ctx_t ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.padded = PJ_TRUE;
    ctx.hmac_order = PJ_TRUE;
    std::memcpy(ctx.key, kKey, sizeof(kKey));
    ctx.key_len = sizeof(kKey);
    for (auto _ : state) {
        pj_ssize_t len = build_stun_alloc_msg(buf, sizeof(buf), STUN_MSG_ALLOCATE_REQUEST, tid,
                                              kToken, sizeof(kToken), nullptr, PJ_FALSE,
                                              PJ_TRUE, &relay, kKey, sizeof(kKey));
        ko_bytebuf whole, attrs;
        ko_bytebuf_init(&whole, buf, (pj_size_t)len);
        attrs = whole;
        stun_msg_hdr_t hdr;
        read_stun_msg_hdr(&attrs, &hdr);
        std::memcpy(ctx.tid, hdr.tid, STUN_TID_LEN);
        stun_attr_slot_t slot;
        slot.type = STUN_ATTR_MESSAGE_INTEGRITY;
        pj_status_t st = parse_stun_attrs(&attrs, &whole, &slot, 1, &ctx);
        if (st != PJ_SUCCESS || !slot.found)
            state.SkipWithError("allocate request did not parse");
        benchmark::DoNotOptimize(slot.found);
    }
}
BENCHMARK(BM_AllocRequest_Module);

/* The same bytes: a prepared message copied, one HMAC to sign it and one to
 * check it, the digests compared. */
void BM_AllocRequest_Bare(benchmark::State &state)
{
    runtime();
    pj_sockaddr relay = relay_addr();
    pj_uint8_t tid[STUN_TID_LEN] = {0};
    pj_uint8_t tmpl[256];
    pj_ssize_t len = build_stun_alloc_msg(tmpl, sizeof(tmpl), STUN_MSG_ALLOCATE_REQUEST, tid,
                                          kToken, sizeof(kToken), nullptr, PJ_FALSE, PJ_TRUE,
                                          &relay, kKey, sizeof(kKey));
    unsigned signed_len = (unsigned)len - STUN_INTEGRITY_ATTR_LEN;
    alignas(64) pj_uint8_t buf[256];
    for (auto _ : state) {
        std::memcpy(buf, tmpl, (size_t)len);
        pj_hmac_sha1(buf, signed_len, kKey, sizeof(kKey), buf + len - STUN_HMAC_LEN);
        pj_uint8_t check[STUN_HMAC_LEN];
        pj_hmac_sha1(buf, signed_len, kKey, sizeof(kKey), check);
        benchmark::DoNotOptimize(std::memcmp(check, buf + len - STUN_HMAC_LEN, STUN_HMAC_LEN));
    }
}
BENCHMARK(BM_AllocRequest_Bare);

/* A ping built: the next transaction id and the 20-byte header. */
void BM_PingBuild_Module(benchmark::State &state)
{
    runtime();
    pj_uint8_t tid[STUN_TID_LEN] = {0};
    pj_uint8_t buf[64];
    for (auto _ : state) {
        pj_ssize_t len = build_stun_ping_msg(buf, sizeof(buf), tid);
        if (len != STUN_HDR_LEN)
            state.SkipWithError("ping not built");
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PingBuild_Module);

/* The same bytes written by hand: the transaction id counted up as a
 * big-endian number, then type, length, cookie and id stored. */
void BM_PingBuild_Bare(benchmark::State &state)
{
    pj_uint8_t tid[STUN_TID_LEN] = {0};
    pj_uint8_t buf[64];
    for (auto _ : state) {
        for (int i = STUN_TID_LEN - 1; i >= 0 && ++tid[i] == 0; --i) {
        }
        buf[0] = (pj_uint8_t)(STUN_MSG_PING_REQUEST >> 8);
        buf[1] = (pj_uint8_t)STUN_MSG_PING_REQUEST;
        buf[2] = buf[3] = 0;
        buf[4] = 0x21;
        buf[5] = 0x12;
        buf[6] = 0xA4;
        buf[7] = 0x42;
        std::memcpy(buf + 8, tid, STUN_TID_LEN);
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PingBuild_Bare);

/* A built ping read back as the receive path reads it: header, magic and
 * the (empty) attributes against the length field. */
void BM_PingParse_Module(benchmark::State &state)
{
    runtime();
    pj_uint8_t tid[STUN_TID_LEN] = {0};
    pj_uint8_t buf[64];
    const pj_size_t len = (pj_size_t)build_stun_ping_msg(buf, sizeof(buf), tid);
    stun_parse_ctx_t ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    for (auto _ : state) {
        benchmark::DoNotOptimize(buf);
        ko_bytebuf whole, attrs;
        ko_bytebuf_init(&whole, buf, len);
        attrs = whole;
        stun_msg_hdr_t hdr;
        read_stun_msg_hdr(&attrs, &hdr);
        int sel = 0;
        bool ok = check_stun_magic(&hdr, &sel) &&
                  parse_stun_attrs(&attrs, &whole, nullptr, 0, &ctx) == PJ_SUCCESS;
        if (!ok)
            state.SkipWithError("ping did not parse");
        benchmark::DoNotOptimize(hdr.type);
    }
}
BENCHMARK(BM_PingParse_Module);

/* The same checks by hand: type, magic, and the length field against the
 * bytes there. */
void BM_PingParse_Bare(benchmark::State &state)
{
    pj_uint8_t tid[STUN_TID_LEN] = {0};
    pj_uint8_t buf[64];
    const pj_size_t len = (pj_size_t)build_stun_ping_msg(buf, sizeof(buf), tid);
    for (auto _ : state) {
        benchmark::DoNotOptimize(buf);
        const unsigned type = (unsigned)(buf[0] << 8 | buf[1]);
        const pj_uint32_t magic = (pj_uint32_t)buf[4] << 24 | (pj_uint32_t)buf[5] << 16 |
                                  (pj_uint32_t)buf[6] << 8 | buf[7];
        const pj_size_t claimed = (pj_size_t)(buf[2] << 8 | buf[3]);
        const bool ok = magic == STUN_MAGIC_COOKIE && claimed == len - STUN_HDR_LEN;
        if (!ok)
            state.SkipWithError("ping did not parse");
        benchmark::DoNotOptimize(type);
    }
}
BENCHMARK(BM_PingParse_Bare);

} // namespace

int main(int argc, char **argv)
{
    return ko_bench::run_with_ratios(&argc, argv,
                                     {{"BM_AllocRequest_Module", "BM_AllocRequest_Bare", 0},
                                      {"BM_PingBuild_Module", "BM_PingBuild_Bare", 2.0},
                                      {"BM_PingParse_Module", "BM_PingParse_Bare", 0}})
               ? 0
               : 1;
}
