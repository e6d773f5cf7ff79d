/* The VPX decoder over hostile packets: payload descriptors, frames
 * assembled from them, LTR marks and LTRPs with the LTR pool on.
 *
 * Input: a flags byte (bit 0: standard formats, bit 1: the T/K fix, bit 2:
 * LTRPs end the key-frame wait, bit 3: the pool is cleared after key
 * frames, bit 4: default entropy context for LTRPs, bit 5: hold list of
 * one), then packets, each a control byte, with control bit 7 a 16-bit
 * frame hash, a 16-bit length and that many bytes (little-endian; the last
 * packet cut short by the input's end). Control bits: 0 the packet ends
 * its frame, 1 key frame, 2 the frame is marked as LTR, 3 it is an LTRP,
 * 4-6 the LTR index, 7 the hash goes with it. Every packet goes through
 * get_frame_info first; its descriptor length becomes the payload offset.
 * The output must stay within the decoder's buffer and the 1280 limit. */
#include "../pjmedia/src/pjmedia/video/vpx_codec_priv.h"

#include <pjmedia/format.h>
#include <pjmedia/video/vpx_hash.h>

#include <pj/lock.h>
#include <pj/log.h>
#include <pj/pool.h>

#include <cstring>
#include <vector>

#include "ko_fuzz.h"

namespace {

pj_caching_pool g_cp;

bool init_once()
{
    pj_log_set_level(0);
    pj_init();
    pj_caching_pool_init(&g_cp, nullptr, 0);
    static pj_pool_t *fmt_pool = pj_pool_create(&g_cp.factory, "fmt", 4000, 4000, nullptr);
    pjmedia_video_format_mgr *mgr = nullptr;
    pjmedia_video_format_mgr_create(fmt_pool, 64, 0, &mgr);
    ko_vpx_hash_install(PJ_TRUE);
    return true;
}

struct Packet
{
    std::vector<pj_uint8_t> bytes;
    pj_uint8_t ctl;
    pj_uint16_t hash;
};

void decode_frame(ko_vpx_codec *vpx, pjmedia_vid_codec *codec, std::vector<Packet> &frame)
{
    std::vector<pjmedia_frame> pkts(frame.size());
    for (size_t i = 0; i < frame.size(); ++i) {
        Packet &p = frame[i];
        pjmedia_frame &f = pkts[i];
        pj_bzero(&f, sizeof(f));
        pjmedia_vid_frame_info info;
        pj_status_t st = ko_vpx_get_frame_info(codec, 102, p.bytes.empty() ? nullptr
                                                                       : p.bytes.data(),
                                               p.bytes.size(), &info);
        check(st != PJ_SUCCESS || info.desc_len <= p.bytes.size());
        f.type = PJMEDIA_FRAME_TYPE_VIDEO;
        f.buf = p.bytes.empty() ? nullptr : p.bytes.data();
        f.size = p.bytes.size();
        f.payload_offset = st == PJ_SUCCESS ? info.desc_len : p.bytes.size();
        f.rtp_seq = (pj_uint16_t)(1000 + i);
        f.bit_info = (p.ctl & 2) ? PJMEDIA_VID_FRM_KEYFRAME : 0;
        f.ltr_marked = (p.ctl & 4) != 0;
        f.is_ltrp = (p.ctl & 8) != 0;
        f.ltr_index = f.ltrp_ref_index = (pj_uint8_t)((p.ctl >> 4) & 7);
        f.has_frame_hash = (p.ctl & 0x80) != 0;
        f.frame_hash = p.hash;
    }
    pjmedia_frame out;
    pj_bzero(&out, sizeof(out));
    pj_status_t st = ko_vpx_decode(codec, pkts.size(), pkts.data(), 0, &out);
    if (st == PJ_SUCCESS && out.size) {
        check(out.buf == vpx->dec_out && out.size <= vpx->dec_out_size);
        check(out.width >= 2 && out.width <= KO_VPX_MAX_DEC_DIM);
        check(out.height >= 2 && out.height <= KO_VPX_MAX_DEC_DIM);
        check(out.size == (size_t)out.width * out.height * 3 / 2);
    }
    if (out.ltr_marked) {
        pj_uint16_t id = 0;
        (void)ko_vpx_hold_ltr(codec, out.ltr_index, &id);
    }
    frame.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    static bool once = init_once();
    (void)once;
    Reader in{data, size};
    const std::uint8_t flags = in.u8();

    pj_pool_t *pool = pj_pool_create(&g_cp.factory, "vpxfuzz", 64000, 64000, nullptr);
    ko_vpx_codec *vpx = PJ_POOL_ZALLOC_T(pool, ko_vpx_codec);
    pjmedia_vid_codec codec;
    pj_bzero(&codec, sizeof(codec));
    codec.codec_data = vpx;
    vpx->pool = vpx->buf_pool = pool;
    vpx->name = "VP8";
    vpx->dir = PJMEDIA_DIR_DECODING;
    vpx->pf = &g_cp.factory;
    vpx->lib = ko_vpx_lib_default();
    vpx->codec = &codec;
    pj_lock_create_simple_mutex(pool, "vpx-encode-lock", &vpx->enc_lock);
    pj_lock_create_simple_mutex(pool, "vpx-decode-lock", &vpx->dec_lock);
    pjmedia_vid_codec_param &p = vpx->param;
    p.dir = PJMEDIA_DIR_DECODING;
    p.no_fmt_changed_event = 1;
    pjmedia_format_init_video(&p.dec_fmt, PJMEDIA_FORMAT_I420, 320, 240, 30, 1);
    p.standard_formats = flags & 1;
    p.decoder_param.vpx_payload_descriptor_t_k_fix = (flags >> 1) & 1;
    p.decoder_param.use_ltrp_for_vpx_failure = (flags >> 2) & 1;
    p.decoder_param.vpx_max_width = 640;
    p.decoder_param.vpx_max_height = 480;
    p.decoder_param.ltr_pool_hold_list_max_frames = (flags & 0x20) ? 1 : 4;
    p.decoder_param.enable_dec_ltr_size_check = 1;
    p.common_param.enable_ltr_pool = 1;
    p.common_param.ltr_frame_max_width = 640;
    p.common_param.clear_ltr_pool_after_keyframe = (flags >> 3) & 1;
    p.common_param.use_default_frame_context_for_ltrp = (flags >> 4) & 1;

    if (ko_vpx_decoder_open(vpx) == PJ_SUCCESS) {
        vpx->opened = PJ_TRUE;
        std::vector<Packet> frame;
        while (in.more()) {
            Packet pk;
            pk.ctl = in.u8();
            pk.hash = (pk.ctl & 0x80) ? in.u16() : 0;
            size_t len = in.u16();
            if (len > in.n)
                len = in.n;
            pk.bytes.assign(in.p, in.p + len);
            in.p += len;
            in.n -= len;
            const bool last = pk.ctl & 1;
            frame.push_back(std::move(pk));
            if (last || frame.size() >= 64)
                decode_frame(vpx, &codec, frame);
        }
        if (!frame.empty())
            decode_frame(vpx, &codec, frame);
        pjmedia_frame out;
        pj_bzero(&out, sizeof(out));
        check(ko_vpx_decode(&codec, 0, nullptr, 0, &out) == PJ_SUCCESS);
    }
    if (vpx->dec_inited)
        vpx->lib->codec_destroy(&vpx->dec);
    if (vpx->dec_ltr)
        ko_ltr_frame_pool_destroy(vpx->dec_ltr);
    pj_lock_destroy(vpx->enc_lock);
    pj_lock_destroy(vpx->dec_lock);
    pj_pool_release(pool);
    return 0;
}
