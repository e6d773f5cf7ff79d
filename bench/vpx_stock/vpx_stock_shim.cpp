/* Built against the unpatched 1.12 headers only (see bench/CMakeLists.txt);
 * every library call goes through dlsym, so nothing here binds to the
 * engine's static build. */
#include "vpx_stock_shim.h"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#ifdef VPX_KO_EXTENSIONS
#error "the shim must see the stock headers"
#endif

#include <dlfcn.h>

#include <cstring>

namespace ko_vpx_stock {

namespace {

// The library's entry points as function pointers, typed from the stock headers. They may be
// called only when ok is true, since a failed load leaves some of them unset.
struct Api
{
    // The handle is not closed, so the pointers stay good until the process ends.
    void *lib = nullptr;
    vpx_codec_iface_t *(*vp8_cx)();
    vpx_codec_iface_t *(*vp8_dx)();
    vpx_codec_err_t (*enc_config_default)(vpx_codec_iface_t *, vpx_codec_enc_cfg_t *,
                                          unsigned int);
    // vpx_codec_enc_init is a macro over this function that adds the ABI version. The shim calls
    // the function itself and so has to pass the version; the decoder's init works the same way.
    vpx_codec_err_t (*enc_init_ver)(vpx_codec_ctx_t *, vpx_codec_iface_t *,
                                    const vpx_codec_enc_cfg_t *, vpx_codec_flags_t, int);
    vpx_codec_err_t (*dec_init_ver)(vpx_codec_ctx_t *, vpx_codec_iface_t *,
                                    const vpx_codec_dec_cfg_t *, vpx_codec_flags_t, int);
    vpx_codec_err_t (*encode)(vpx_codec_ctx_t *, const vpx_image_t *, vpx_codec_pts_t,
                              unsigned long, vpx_enc_frame_flags_t, unsigned long);
    const vpx_codec_cx_pkt_t *(*get_cx_data)(vpx_codec_ctx_t *, vpx_codec_iter_t *);
    vpx_codec_err_t (*decode)(vpx_codec_ctx_t *, const uint8_t *, unsigned int, void *, long);
    vpx_image_t *(*get_frame)(vpx_codec_ctx_t *, vpx_codec_iter_t *);
    // The exported name ends in an underscore; the usual vpx_codec_control is a macro around it.
    // Being variadic, it does not check the type of the value passed.
    vpx_codec_err_t (*control)(vpx_codec_ctx_t *, int, ...);
    vpx_codec_err_t (*destroy)(vpx_codec_ctx_t *);
    vpx_image_t *(*img_wrap)(vpx_image_t *, vpx_img_fmt_t, unsigned int, unsigned int,
                             unsigned int, unsigned char *);
    bool ok = false;
};

// F is deduced from the field, so the symbol is cast to exactly the type the field declares. A
// missing symbol gives null and false.
template <typename F> bool bind(void *lib, const char *name, F *f)
{
    *f = reinterpret_cast<F>(dlsym(lib, name));
    return *f != nullptr;
}

Api &api()
{
    // The library is loaded on the first call and the result kept, failure included, so a missing
    // library is not searched for again.
    static Api a = [] {
        Api x;
        /* Its own symbols first: the program holds the patched build. */
        x.lib = dlopen("libvpx.so.7", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        // ok is still false here, and that makes available() false and both create functions
        // return null.
        if (!x.lib)
            return x;
        // The chain stops at the first symbol not found, so ok means that all of them are set.
        x.ok = bind(x.lib, "vpx_codec_vp8_cx", &x.vp8_cx) &&
               bind(x.lib, "vpx_codec_vp8_dx", &x.vp8_dx) &&
               bind(x.lib, "vpx_codec_enc_config_default", &x.enc_config_default) &&
               bind(x.lib, "vpx_codec_enc_init_ver", &x.enc_init_ver) &&
               bind(x.lib, "vpx_codec_dec_init_ver", &x.dec_init_ver) &&
               bind(x.lib, "vpx_codec_encode", &x.encode) &&
               bind(x.lib, "vpx_codec_get_cx_data", &x.get_cx_data) &&
               bind(x.lib, "vpx_codec_decode", &x.decode) &&
               bind(x.lib, "vpx_codec_get_frame", &x.get_frame) &&
               bind(x.lib, "vpx_codec_control_", &x.control) &&
               bind(x.lib, "vpx_codec_destroy", &x.destroy) &&
               bind(x.lib, "vpx_img_wrap", &x.img_wrap);
        return x;
    }();
    return a;
}

} // namespace

// The size is kept beside the context because encode() receives only a bare pointer to the
// picture.
struct Encoder
{
    vpx_codec_ctx_t ctx;
    int w, h;
};

struct Decoder
{
    vpx_codec_ctx_t ctx;
};

bool available()
{
    return api().ok;
}

// Returns null if the library is missing, or if its defaults or the init fail. Otherwise the
// caller owns the encoder and ends it with encoder_destroy.
Encoder *encoder_create(int w, int h, int kbps)
{
    Api &a = api();
    if (!a.ok)
        return nullptr;
    vpx_codec_enc_cfg_t cfg;
    if (a.enc_config_default(a.vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
        return nullptr;
    cfg.g_w = (unsigned)w;
    cfg.g_h = (unsigned)h;
    cfg.g_threads = 1;
    cfg.g_lag_in_frames = 0;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_target_bitrate = (unsigned)kbps;
    cfg.kf_mode = VPX_KF_DISABLED;
    Encoder *e = new Encoder{{}, w, h};
    // The version comes from the headers this file is built with; a library with another ABI
    // refuses it here instead of misreading the structures.
    if (a.enc_init_ver(&e->ctx, a.vp8_cx(), &cfg, 0, VPX_ENCODER_ABI_VERSION) != VPX_CODEC_OK) {
        delete e;
        return nullptr;
    }
    // The same speed as the patched encoder in the benchmark; it weighs heavily on encode time, so
    // the two must agree.
    a.control(&e->ctx, VP8E_SET_CPUUSED, -6);
    return e;
}

// i420 must hold the three planes packed, 460800 bytes at 640x480. The frame is appended to out,
// which must not be null, and pts has to rise from call to call.
bool encode(Encoder *e, const std::uint8_t *i420, long pts, std::vector<std::uint8_t> *out)
{
    Api &a = api();
    vpx_image_t img;
    a.img_wrap(&img, VPX_IMG_FMT_I420, (unsigned)e->w, (unsigned)e->h, 1,
               const_cast<unsigned char *>(i420));
    if (a.encode(&e->ctx, &img, pts, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
        return false;
    // The data lies in the encoder's memory and is copied before the next call can reuse it.
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t *p = a.get_cx_data(&e->ctx, &it))
        if (p->kind == VPX_CODEC_CX_FRAME_PKT) {
            const std::uint8_t *b = (const std::uint8_t *)p->data.frame.buf;
            out->insert(out->end(), b, b + p->data.frame.sz);
        }
    return true;
}

void encoder_destroy(Encoder *e)
{
    if (!e)
        return;
    // The library frees what the context owns first; the context itself lives inside e and goes
    // with the delete.
    api().destroy(&e->ctx);
    delete e;
}

Decoder *decoder_create()
{
    Api &a = api();
    if (!a.ok)
        return nullptr;
    vpx_codec_dec_cfg_t cfg = {};
    cfg.threads = 1;
    Decoder *d = new Decoder{};
    // A failed init leaves no decoder to destroy, so only the wrapper is deleted.
    if (a.dec_init_ver(&d->ctx, a.vp8_dx(), &cfg, 0, VPX_DECODER_ABI_VERSION) != VPX_CODEC_OK) {
        delete d;
        return nullptr;
    }
    return d;
}

// Takes one whole frame without RTP descriptors. Frames must come in stream order from a key frame
// on, since P-frames build on the pictures before them.
bool decode(Decoder *d, const std::uint8_t *data, std::size_t size)
{
    Api &a = api();
    if (a.decode(&d->ctx, data, (unsigned)size, nullptr, 0) != VPX_CODEC_OK)
        return false;
    vpx_codec_iter_t it = nullptr;
    // Pictures are taken out and ignored; they remain the decoder's property, so there is nothing
    // to free.
    while (a.get_frame(&d->ctx, &it)) {
    }
    return true;
}

void decoder_destroy(Decoder *d)
{
    if (!d)
        return;
    api().destroy(&d->ctx);
    delete d;
}

} // namespace ko_vpx_stock
