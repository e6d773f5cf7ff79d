/* The engine's VP8 decoder over hostile frames, with the picture hash and
 * the added controls after each.
 *
 * Input: a flags byte (bit 0: two decoder threads, bit 1: post-processing,
 * bit 2: no hash callbacks), then frames, each a 16-bit little-endian
 * length and that many bytes, the last one cut short by the input's end.
 * A key frame announcing more than 1280 in a dimension is skipped: the
 * engine never decodes one. After each decode the hash, the entropy context
 * (read, written back, reset on a frame's odd length) and the bordered LAST
 * copy run; the copy's image must lie inside its buffer. */
#include <pjmedia/video/vpx_hash.h>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <pj/log.h>

#include <cstring>
#include <vector>

#include "ko_fuzz.h"

#ifndef VPX_KO_EXTENSIONS
#error "the engine's VP8 library (cmake/ko_vpx.cmake) is needed, not the stock one"
#endif

namespace {

const unsigned max_dim = 1280;
/* The bordered copy of the largest picture the engine decodes. */
const size_t bordered_size = (size_t)(max_dim + 64) * (max_dim + 64) * 3 / 2;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    static std::vector<unsigned char> bordered(bordered_size);
    Reader in{data, size};
    const std::uint8_t flags = in.u8();
    ko_vpx_hash_install((flags & 4) ? PJ_FALSE : PJ_TRUE);

    vpx_codec_ctx_t dec;
    vpx_codec_dec_cfg_t cfg = {};
    cfg.threads = (flags & 1) ? 2 : 1;
    if (vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), &cfg,
                           (flags & 2) ? VPX_CODEC_USE_POSTPROC : 0) != VPX_CODEC_OK)
        return 0;
    pj_uint16_t hash = 0;
    check(vpx_codec_get_frame_hash(&dec, &hash) == VPX_CODEC_ERROR);

    bool decoded = false;
    while (in.more()) {
        size_t len = in.u16();
        if (len > in.n)
            len = in.n;
        std::vector<std::uint8_t> frame(in.p, in.p + len);
        in.p += len;
        in.n -= len;

        vpx_codec_stream_info_t si = {};
        si.sz = sizeof(si);
        if (vpx_codec_peek_stream_info(vpx_codec_vp8_dx(), frame.data(), (unsigned)frame.size(),
                                       &si) == VPX_CODEC_OK &&
            si.is_kf && (si.w > max_dim || si.h > max_dim))
            continue;

        if (vpx_codec_decode(&dec, frame.empty() ? nullptr : frame.data(),
                             (unsigned)frame.size(), nullptr, 0) != VPX_CODEC_OK)
            continue;
        vpx_codec_iter_t it = nullptr;
        while (vpx_image_t *img = vpx_codec_get_frame(&dec, &it))
            check(img->d_w <= max_dim && img->d_h <= max_dim);
        decoded = true;

        vpx_codec_err_t rc = vpx_codec_get_frame_hash(&dec, &hash);
        check(rc == VPX_CODEC_OK || rc == VPX_CODEC_ERROR);

        vp8_entropy_context_t ctx;
        if (vpx_codec_control(&dec, VP8D_GET_ENTROPY_CONTEXT, &ctx) == VPX_CODEC_OK)
            check(vpx_codec_control(&dec, VP8D_SET_ENTROPY_CONTEXT, &ctx) == VPX_CODEC_OK);
        if (len & 1)
            check(vpx_codec_control_(&dec, VP8D_RESET_ENTROPY_CONTEXT) == VPX_CODEC_OK);

        vpx_image_t last = {};
        last.img_data = bordered.data();
        if (vpx_codec_control(&dec, VP8D_COPY_LAST_REF_BORDERED, &last) == VPX_CODEC_OK) {
            check(last.d_w <= max_dim + 15 && last.d_h <= max_dim + 15);
            check((size_t)last.w * last.h * 3 / 2 <= bordered.size());
        }
    }
    (void)decoded;
    vpx_codec_destroy(&dec);
    return 0;
}
