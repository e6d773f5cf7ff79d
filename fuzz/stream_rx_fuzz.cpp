/* The audio stream's receive side over hostile packets: media (PT 120),
 * ULPFEC (124), prefixed (125) and out-of-band resent packets, RTCP and
 * packets carried in video go into a decoding Opus stream, RTCP NACKs into
 * an encoding one, with pulls between them.
 *
 * Input: a script of operations, each one byte (the kind in its low 3
 * bits), a length byte and that many bytes. RTP kinds get a version-2
 * header with the kind's payload type and SSRC around the input's flags,
 * numbers and payload; RTCP and carried packets go as given. A pull must
 * give at most the port's frame and leave the stream whole. */
#include <pjmedia/stream/stream_record.h>
#include <pjmedia/stream/stream_rx.h>

#include <pjmedia-codec/ko_opus.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/transport/transport_splitter.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>

#include <cstring>
#include <vector>

#include "ko_fuzz.h"
#include "ko_test_stream.h"

namespace {

using ko_test::kFecSsrc;
using ko_test::kMediaSsrc;
using ko_test::kOobSsrc;
const pj_uint32_t kPeer = 0x55555555;

/* Below the splitter: takes every packet and resend request. */
struct Member : ko_test::StubTransport
{
    static pj_status_t send_rtp2(pjmedia_transport *, const void *, pj_size_t, pj_uint32_t,
                                 void *)
    {
        return PJ_SUCCESS;
    }
    static pj_status_t resend_rtp(pjmedia_transport *, int, pj_uint16_t, unsigned,
                                  pj_size_t *out)
    {
        *out = 60;
        return PJ_SUCCESS;
    }
    Member()
    {
        ops.send_rtp2 = &send_rtp2;
        ops.resend_rtp = &resend_rtp;
    }
};

pj_uint64_t g_now_ms = 1000;

pj_uint64_t clock_ms(void *)
{
    return g_now_ms;
}

struct Env
{
    pj_caching_pool cp;
    pjmedia_endpt *endpt = nullptr;
    Member member;
    pjmedia_transport *sp = nullptr;
    pjmedia_stream_info dec_info, enc_info;

    Env()
    {
        pj_log_set_level(0);
        check(pj_init() == PJ_SUCCESS);
        pj_caching_pool_init(&cp, nullptr, 0);
        check(pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt) == PJ_SUCCESS);
        check(pjmedia_codec_opus_init(endpt) == PJ_SUCCESS);
        voip_transport_splitter_params_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        check(pjmedia_transport_splitter_create(endpt, "fuzz splitter", &member.base, 0,
                                                nullptr, &cfg, &sp) == PJ_SUCCESS);
        dec_info = info(PJMEDIA_STREAM_DIR_DECODING);
        enc_info = info(PJMEDIA_STREAM_DIR_ENCODING);
    }
    pjmedia_stream_info info(unsigned dir)
    {
        pjmedia_stream_info si;
        check(ko_test::opus_stream_info(endpt, dir, "user:fuzz@example.org", &si) ==
              PJ_SUCCESS);
        si.nack.on = 1;
        si.nack.oob_nack = 1;
        si.ulpfec_on = 1;
        si.prefix.fec_mode = 1;
        si.process_peer_subscription = 1;
        si.dtx.enable_nack = 1;
        si.rtcp_opt.nack_kind = 1;
        si.rtcp_opt.answer_first_sr = 1;
        return si;
    }
};

Env &env()
{
    static Env e;
    return e;
}

void init_session(pjmedia_rtcp_session *sess, pjmedia_rtcp_tx_state *tx, const char *cname)
{
    std::memset(tx, 0, sizeof(*tx));
    check(ko_test::init_rtcp_session(sess, tx, cname, kMediaSsrc, 16000, 320) == PJ_SUCCESS);
    sess->peer_ssrc = kPeer;
}

/* A version-2 packet of pt and ssrc around the input's bytes: b[0] gives
 * the marker, extension and CSRC bits, b[1..6] sequence and timestamp. */
std::vector<pj_uint8_t> rtp(const pj_uint8_t *b, size_t n, int pt, pj_uint32_t ssrc)
{
    std::vector<pj_uint8_t> p(12, 0);
    const pj_uint8_t f = n ? b[0] : 0;
    p[0] = (pj_uint8_t)(0x80 | (f & 0x3F));
    p[1] = (pj_uint8_t)((f & 0x40 ? 0x80 : 0) | pt);
    for (size_t i = 1; i < 7 && i < n; ++i)
        p[1 + i] = b[i];
    p[8] = (pj_uint8_t)(ssrc >> 24);
    p[9] = (pj_uint8_t)(ssrc >> 16);
    p[10] = (pj_uint8_t)(ssrc >> 8);
    p[11] = (pj_uint8_t)ssrc;
    if (n > 7)
        p.insert(p.end(), b + 7, b + n);
    return p;
}

void pull(pjmedia_stream *s)
{
    const unsigned spf = PJMEDIA_PIA_SPF(&s->port.info);
    std::vector<pj_int16_t> buf(spf + 8, 0);
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    f.buf = buf.data();
    f.capacity = spf * 2;
    (void)s->port.get_frame(&s->port, &f);
    check(f.size <= spf * 2);
    for (unsigned i = spf; i < spf + 8; ++i)
        check(buf[i] == 0);
    g_now_ms += 20;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Env &e = env();
    pj_pool_t *pool = pj_pool_create(&e.cp.factory, "fuzz", 4096, 4096, nullptr);
    check(pool != nullptr);
    pjmedia_rtcp_session dec_sess, enc_sess;
    pjmedia_rtcp_tx_state dec_tx, enc_tx;
    init_session(&dec_sess, &dec_tx, "peer");
    init_session(&enc_sess, &enc_tx, "me");
    pjmedia_stream *dec = nullptr, *enc = nullptr;
    check(pjmedia_stream_create(e.endpt, pool, &e.dec_info, e.sp, nullptr, &dec) == PJ_SUCCESS);
    check(pjmedia_stream_create(e.endpt, pool, &e.enc_info, e.sp, nullptr, &enc) == PJ_SUCCESS);
    check(pjmedia_stream_associate_rtcp_session(dec, &dec_sess, nullptr) == PJ_SUCCESS);
    check(pjmedia_stream_associate_rtcp_session(enc, &enc_sess, nullptr) == PJ_SUCCESS);
    (void)pjmedia_stream_set_clock(dec, &clock_ms, nullptr);
    (void)pjmedia_stream_set_clock(enc, &clock_ms, nullptr);
    (void)pjmedia_stream_start(dec);
    (void)pjmedia_stream_start(enc);

    Reader in{data, size};
    std::vector<pj_uint8_t> bytes;
    while (in.more()) {
        const pj_uint8_t op = in.u8();
        const unsigned len = in.u8();
        bytes.clear();
        for (unsigned i = 0; i < len && in.more(); ++i)
            bytes.push_back(in.u8());
        const pj_uint8_t *b = bytes.data();
        const size_t n = bytes.size();
        std::vector<pj_uint8_t> p;
        switch (op & 7) {
        case 0:
            p = rtp(b, n, 120, kMediaSsrc);
            on_rx_rtp(dec, p.data(), (pj_ssize_t)p.size(), 120, kMediaSsrc);
            break;
        case 1:
            p = rtp(b, n, PJMEDIA_STREAM_PT_FEC, kFecSsrc);
            on_rx_fec_cb(dec, p.data(), (pj_ssize_t)p.size(), PJMEDIA_STREAM_PT_FEC, kFecSsrc);
            break;
        case 2:
            p = rtp(b, n, PJMEDIA_STREAM_PT_PREFIX, kMediaSsrc);
            on_rx_rtp(dec, p.data(), (pj_ssize_t)p.size(), PJMEDIA_STREAM_PT_PREFIX, kMediaSsrc);
            break;
        case 3:
            p = rtp(b, n, 120, kOobSsrc);
            on_rx_oob_nack(dec, p.data(), (pj_ssize_t)p.size(), 120, kOobSsrc);
            break;
        case 4:
            p.assign(b, b + n);
            on_rx_rtcp(dec, p.data(), (pj_ssize_t)p.size(), op >> 7, kPeer);
            break;
        case 5:
            p.assign(b, b + n);
            (void)audio_piggyback(dec, p.data(), (unsigned)p.size());
            break;
        case 6:
            p.assign(b, b + n);
            on_rx_rtcp(enc, p.data(), (pj_ssize_t)p.size(), 0, kPeer);
            break;
        default:
            pull(dec);
            break;
        }
    }
    pull(dec);
    check(pjmedia_stream_destroy(dec) == PJ_SUCCESS);
    check(pjmedia_stream_destroy(enc) == PJ_SUCCESS);
    pj_pool_release(pool);
    return 0;
}
