/* Relay messages as the transport sends and checks them: an allocate
 * request (token, XOR-RELAYED-ADDRESS, integrity) built, verified and
 * parsed, and a 20-byte ping built and parsed. Each is run beside the same
 * work done with the bare primitives: the HMAC-SHA1 of the same bytes with
 * pj_hmac_sha1, and a copy of a prepared message without any parsing.
 * Both sides hash from 64-byte aligned buffers: the stock SHA-1 is
 * sensitive to where its input sits, which otherwise swamps the
 * difference being measured. */
#include <benchmark/benchmark.h>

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

void BM_Ping_Module(benchmark::State &state)
{
    runtime();
    pj_uint8_t tid[STUN_TID_LEN] = {0};
    pj_uint8_t buf[64];
    stun_parse_ctx_t ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    for (auto _ : state) {
        pj_ssize_t len = build_stun_ping_msg(buf, sizeof(buf), tid);
        ko_bytebuf whole, attrs;
        ko_bytebuf_init(&whole, buf, (pj_size_t)len);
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
BENCHMARK(BM_Ping_Module);

/* A prepared ping copied and its type and magic read back. */
void BM_Ping_Bare(benchmark::State &state)
{
    runtime();
    pj_uint8_t tid[STUN_TID_LEN] = {0};
    pj_uint8_t tmpl[64];
    build_stun_ping_msg(tmpl, sizeof(tmpl), tid);
    pj_uint8_t buf[64];
    for (auto _ : state) {
        std::memcpy(buf, tmpl, STUN_HDR_LEN);
        benchmark::DoNotOptimize(buf);
        pj_uint32_t magic;
        std::memcpy(&magic, buf + 4, 4);
        benchmark::DoNotOptimize(magic == pj_htonl(STUN_MAGIC_COOKIE));
    }
}
BENCHMARK(BM_Ping_Bare);

} // namespace

BENCHMARK_MAIN();
