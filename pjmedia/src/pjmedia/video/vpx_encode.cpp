/* The VPX codec's encode path: frame decisions, packets, LTR store and
 * restore. */
#include "vpx_codec_priv.h"

#include <pj/log.h>
#include <pj/string.h>

// Takes raw pictures through the VPX library and hands the result out as packets that each begin
// with a payload descriptor. ko_vpx_encode_begin picks the kind of frame from the session
// controller's state and the caller's options, encodes it, then asks ko_vpx_encode_more for the
// first packet; the caller goes on with ko_vpx_encode_more while has_more is set. The pend_ fields
// carry the frame between those calls, and enc_lock guards them one call at a time. Encoded
// references can be kept in the LTR pool and later put back as the encoder's LAST reference, so
// that a frame can be predicted from an older picture instead of being a key frame.
#define THIS_FILE KO_VPX_THIS_FILE

namespace {

/* This build's control numbers (the library's headers name them). */
static_assert(VP8_SET_REFERENCE == 1 && VP8E_GET_LAST_QUANTIZER == 19 &&
                  VP8E_SET_Q_OFFSET == 26 && VP8E_SET_TEMPORAL_LAYER_ID == 31 &&
                  VP8E_SET_ENTROPY_CONTEXT == 61 && VP8E_GET_ENTROPY_CONTEXT == 62 &&
                  VP8E_COPY_LAST_REF_BORDERED == 63 && VP8E_RESET_ENTROPY_CONTEXT == 64 &&
                  VP8E_SET_ALTREF_TARGET_MODE == 72,
              "the engine's VP8 library numbering");
// ltr_store and ltr_restore cast entropy_ctx to the library's type and let the library fill or
// read the whole of it, so a smaller field would be overrun.
static_assert(sizeof(vp8_entropy_context_t) == KO_LTR_ENTROPY_CTX_SIZE,
              "an LTR keeps the library's whole entropy context");

/* Frame flags of the encode call. */
constexpr vpx_enc_frame_flags_t kFlagLtrpPool = VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_REF_ARF |
                                                VP8_EFLAG_FORCE_GF | VP8_EFLAG_FORCE_ARF |
                                                VPX_EFLAG_RECOVERY_FRAME;
// With LAST and altref barred, golden is the only reference left to predict from.
constexpr vpx_enc_frame_flags_t kFlagLtrpGolden = VP8_EFLAG_NO_REF_LAST | VP8_EFLAG_NO_REF_ARF;
// Predicts from LAST alone and writes the result to both golden and altref.
constexpr vpx_enc_frame_flags_t kFlagRefreshGoldenAltref =
    VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_FORCE_GF | VP8_EFLAG_FORCE_ARF;
// Golden is neither read nor written by the frame; kFlagNoAltref does the same for altref.
constexpr vpx_enc_frame_flags_t kFlagNoGolden = VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_REF_GF;
constexpr vpx_enc_frame_flags_t kFlagNoAltref = VP8_EFLAG_NO_UPD_ARF | VP8_EFLAG_NO_REF_ARF;
static_assert(kFlagLtrpPool == 0x092A0000 && kFlagLtrpGolden == 0x210000 &&
                  kFlagRefreshGoldenAltref == 0x12A0000 && kFlagNoGolden == 0x420000 &&
                  kFlagNoAltref == 0xA00000,
              "the frame flag words");

// LTR indexes run from 0 to 127 and then start again, so an index alone does not identify a
// picture for long; ltr_restore compares the RTP id as well.
constexpr unsigned kLtrIndexMask = 0x7F;
constexpr unsigned kPictureIdMask = 0x7F;
constexpr unsigned long kDeadlineRealtime = VPX_DL_REALTIME;

/* The descriptor's bits. */
constexpr pj_uint8_t kDescX = 0x80;
constexpr pj_uint8_t kDescN = 0x20;
constexpr pj_uint8_t kDescS = 0x10;
// Announces the three bytes that follow it: picture id, base layer counter and layer byte.
// ko_vpx_desc_write always writes all three, so this byte is constant.
constexpr pj_uint8_t kDescILT = 0xE0;

/* A key frame's header: 3-byte tag, start code, then 14-bit width and
 * height (2 bits of scale above each). */
constexpr pj_size_t kKeyHeaderLen = 10;


// Gives null for a null codec and also when codec_data is null, so one test of the result covers
// both cases for the callers.
ko_vpx_codec *vpx_of(pjmedia_vid_codec *codec)
{
    return codec ? (ko_vpx_codec *)codec->codec_data : nullptr;
}

const char *err_string(const ko_vpx_codec *vpx, vpx_codec_err_t err)
{
    // The function table may lack this entry, and the library may return null; the empty string
    // keeps a null pointer out of the %s log arguments.
    const char *s = vpx->lib->codec_err_to_string ? vpx->lib->codec_err_to_string(err) : nullptr;
    return s ? s : "";
}

/* Controls that take an int; a failure is logged and goes on. */
void control_int(ko_vpx_codec *vpx, int id, const char *name, int value)
{
    // The control call is variadic, so the argument's type must be the one the id expects.
    // Controls that take a pointer or nothing call the library directly instead.
    vpx_codec_err_t rc = vpx->lib->codec_control_(&vpx->enc, id, value);
    if (rc != VPX_CODEC_OK)
        PJ_LOG(1, (THIS_FILE, "vpx_codec_control `%s` failed : %s", name, err_string(vpx, rc)));
}

unsigned temporal_layers(const ko_vpx_codec *vpx)
{
    return vpx->enc_cfg.ts_number_layers;
}

// Follows the current layer count and is not stored with the frame, which is why hand_out compares
// it again with the limit set earlier.
unsigned desc_len_of(const ko_vpx_codec *vpx)
{
    return temporal_layers(vpx) > 1 ? KO_VPX_DESC_LONG : KO_VPX_DESC_SHORT;
}

pj_bool_t is_vp8(const ko_vpx_codec *vpx)
{
    return vpx->param.enc_fmt.id == PJMEDIA_FORMAT_VP8;
}

/* The coded size of a key frame, as the reference buffers take it. */
void note_key_frame_size(ko_vpx_codec *vpx, const pj_uint8_t *f, pj_size_t len)
{
    // A set low bit in the first byte marks an inter frame, and the next three bytes checked are
    // the start code. If any test fails the size becomes 0x0, which a stored picture of real size
    // cannot equal, so restores are refused until a key frame can be read.
    if (len < kKeyHeaderLen || (f[0] & 1) || f[3] != 0x9d || f[4] != 0x01 || f[5] != 0x2a) {
        vpx->enc_ref_w = vpx->enc_ref_h = 0;
        return;
    }
    // The sizes are little-endian with the scale in the top two bits: bytes 0x80 0x42 give 0x4280,
    // and the mask leaves 0x280, which is 640.
    unsigned w = (unsigned)(f[6] | (f[7] << 8)) & 0x3FFF;
    unsigned h = (unsigned)(f[8] | (f[9] << 8)) & 0x3FFF;
    vpx->enc_ref_w = ko_vpx_align16(w);
    vpx->enc_ref_h = ko_vpx_align16(h);
}

/* Gives an entry that a failed store took back to "holds nothing": an
 * index no caller stores. */
void forget(ko_ltr_frame *f)
{
    f->index = ~(pj_uint32_t)0;
    f->rtp_id = 0;
    pj_bzero(&f->picture, sizeof(f->picture));
}

/* Stores the encoder's LAST reference as the next LTR. */
pj_status_t ltr_store(ko_vpx_codec *vpx, pj_uint16_t rtp_id)
{
    if (!vpx->enc_ltr)
        return PJ_EINVAL;
    // Index 127 is followed by 0. ltr_index itself moves only at the end of a successful store, so
    // a failed one leaves the last good index in place and the next attempt tries the same number
    // again.
    const pj_uint32_t index = ((pj_uint32_t)vpx->ltr_index + 1) & kLtrIndexMask;
    /* The bordered copy writes (W + 64)(H + 64) x 3/2 bytes at the
     * reference's size whatever the block holds: check it first. The
     * configured size bounds the library's own. */
    const unsigned w = ko_vpx_align16(vpx->enc_cfg.g_w);
    const unsigned h = ko_vpx_align16(vpx->enc_cfg.g_h);
    pj_status_t st = ko_ltr_frame_pool_check_fit(vpx->enc_ltr, w, h);
    if (st != PJ_SUCCESS) {
        PJ_LOG(4, (THIS_FILE, "LTR index %u not stored: a %ux%u picture does not fit the pool's "
                              "blocks (%d)",
                   index, w, h, st));
        return st;
    }
    ko_ltr_frame *slot = nullptr;
    st = ko_ltr_frame_pool_take(vpx->enc_ltr, index, &slot);
    if (st != PJ_SUCCESS) {
        PJ_LOG(4, (THIS_FILE, "LTR index %u not stored: no pool entry (%d)", index, st));
        return st;
    }
    vpx_image_t img;
    pj_bzero(&img, sizeof(img));
    // Only the destination block is given; the size, planes and strides are read back from img
    // once the library has laid out the copy.
    img.img_data = slot->picture.data;
    vpx_codec_err_t rc = vpx->lib->codec_control_(&vpx->enc, VP8E_COPY_LAST_REF_BORDERED, &img);
    /* The library lays the image out at its own reference size; one larger
     * than the size checked would already have overrun the block. */
    if (rc == VPX_CODEC_OK && (img.d_w > w || img.d_h > h)) {
        PJ_LOG(1, (THIS_FILE, "LTR copy of %ux%u exceeds the checked %ux%u", img.d_w, img.d_h,
                   w, h));
        rc = VPX_CODEC_ERROR;
    }
    if (rc != VPX_CODEC_OK) {
        PJ_LOG(1, (THIS_FILE, "vpx_codec_control `%s` failed : %s", "VP8E_COPY_LAST_REF_BORDERED",
                   err_string(vpx, rc)));
        forget(slot);
        return PJMEDIA_CODEC_EFAILED;
    }
    ko_ltr_picture *pic = &slot->picture;
    // The layout is recorded exactly as the library reported it, because ltr_restore passes the
    // same pointers and strides back.
    pic->width = img.d_w;
    pic->height = img.d_h;
    for (int p = 0; p < 3; ++p) {
        pic->planes[p] = img.planes[p];
        pic->stride[p] = img.stride[p];
    }
    // Saved only under the setting that makes ltr_restore load it; with default contexts the
    // restore resets the encoder's context instead.
    if (!vpx->param.common_param.use_default_frame_context_for_ltrp) {
        rc = vpx->lib->codec_control_(&vpx->enc, VP8E_GET_ENTROPY_CONTEXT,
                                      (vp8_entropy_context_t *)slot->entropy_ctx);
        if (rc != VPX_CODEC_OK) {
            PJ_LOG(1, (THIS_FILE, "vpx_codec_control `%s` failed : %s",
                       "VP8E_GET_ENTROPY_CONTEXT", err_string(vpx, rc)));
            forget(slot);
            return PJMEDIA_CODEC_EFAILED;
        }
    }
    // The id and ltr_index are set last, after both library copies have succeeded, so neither ever
    // names a picture that was only half stored.
    slot->rtp_id = rtp_id;
    vpx->ltr_index = (pj_uint8_t)index;
    return PJ_SUCCESS;
}

pj_uint64_t ltr_age_ms(const ko_ltr_frame_pool *pool, const ko_ltr_frame *f)
{
    pj_timestamp now;
    now.u64 = 0;
    if (pool->clock)
        pool->clock(pool->clock_user, &now);
    else
        pj_get_timestamp(&now);
    // A clock that stands at or before the store time gives age 0; the unsigned subtraction would
    // otherwise wrap to a huge age and expire the entry.
    return now.u64 > f->stored.u64 ? pj_elapsed_msec64(&f->stored, &now) : 0;
}

/* Makes the LTR of index the encoder's LAST reference. */
pj_status_t ltr_restore(ko_vpx_codec *vpx, unsigned index, pj_uint16_t rtp_id)
{
    // All the checks run before the encoder is touched, so a refused LTR leaves its references as
    // they were. The status matters to ko_vpx_encode_begin: each failure forces a key frame, and
    // PJ_ENOTSUP also sets pause_all_ltrp.
    if (!vpx->enc_ltr)
        return PJ_EINVAL;
    ko_ltr_frame *ltr = nullptr;
    pj_status_t st = ko_ltr_frame_pool_find(vpx->enc_ltr, index, &ltr);
    if (st != PJ_SUCCESS)
        return PJ_ENOTFOUND;
    st = ko_vpx_ltr_restore_check(ltr, vpx->enc_cfg.g_w, vpx->enc_cfg.g_h, vpx->enc_ref_w,
                                  vpx->enc_ref_h, &vpx->param);
    if (st != PJ_SUCCESS)
        return st;
    // The index may have been reused since the peer's picture was stored, 128 stores later at the
    // latest. A different RTP id means the entry now holds another picture, and predicting from it
    // would not match the peer's reference.
    if (ltr->rtp_id != rtp_id)
        return PJ_ETIMEDOUT;
    const pj_uint32_t max_ms = vpx->param.encoder_param.max_ltr_validity_ms;
    // Zero means no age limit. An entry exactly max_ms old is still accepted.
    if (max_ms) {
        const pj_uint64_t age = ltr_age_ms(vpx->enc_ltr, ltr);
        if (age > max_ms) {
            PJ_LOG(4, (THIS_FILE, "Declaring LTR with index %u invalid since it is %ums old ",
                       index, (unsigned)age));
            return PJMEDIA_CODEC_ELTRTOOOLD;
        }
    }

    const ko_ltr_picture *pic = &ltr->picture;
    vpx_ref_frame_t ref;
    pj_bzero(&ref, sizeof(ref));
    ref.frame_type = VP8_LAST_FRAME;
    vpx_image_t *img = &ref.img;
    img->fmt = VPX_IMG_FMT_I420;
    img->bit_depth = 8;
    img->bps = 12;
    img->x_chroma_shift = img->y_chroma_shift = 1;
    // w and h count the border on both sides, while d_w and d_h cover the picture alone.
    img->w = pic->width + 2 * KO_LTR_FRAME_BORDER;
    img->h = pic->height + 2 * KO_LTR_FRAME_BORDER;
    img->d_w = img->r_w = pic->width;
    img->d_h = img->r_h = pic->height;
    img->img_data = pic->data;
    for (int p = 0; p < 3; ++p) {
        img->planes[p] = pic->planes[p];
        img->stride[p] = pic->stride[p];
    }
    vpx_codec_err_t rc = vpx->lib->codec_control_(&vpx->enc, VP8_SET_REFERENCE, &ref);
    if (rc != VPX_CODEC_OK) {
        PJ_LOG(1, (THIS_FILE, "vpx_codec_control `%s` failed : %s", "VP8_SET_REFERENCE",
                   err_string(vpx, rc)));
        return PJMEDIA_CODEC_EFAILED;
    }
    // The frame must start from the same entropy state as its receiver, so the context is chosen
    // here together with the reference: the default one, or the one saved with this picture.
    if (vpx->param.common_param.use_default_frame_context_for_ltrp)
        rc = vpx->lib->codec_control_(&vpx->enc, VP8E_RESET_ENTROPY_CONTEXT);
    else
        rc = vpx->lib->codec_control_(&vpx->enc, VP8E_SET_ENTROPY_CONTEXT,
                                      (vp8_entropy_context_t *)ltr->entropy_ctx);
    // LAST has already been replaced at this point. Returning a failure is what makes the caller
    // force a key frame, which uses no reference at all.
    if (rc != VPX_CODEC_OK) {
        PJ_LOG(1, (THIS_FILE, "vpx_codec_control `%s` failed : %s", "entropy context",
                   err_string(vpx, rc)));
        return PJMEDIA_CODEC_EFAILED;
    }
    return PJ_SUCCESS;
}

/* One frame through the library. */
pj_status_t encode_frame(ko_vpx_codec *vpx, pjmedia_vid_encode_opt *opt,
                         const pjmedia_frame *input)
{
    const pjmedia_video_apply_fmt_param *vafp = &vpx->enc_vafp;
    // The size must match exactly, because the plane pointers below are derived from the
    // configured plane sizes and the library reads that many bytes from the caller's buffer.
    if (input->size != vafp->framebytes) {
        ++vpx->enc_stat.no_output;
        PJ_LOG(1, (THIS_FILE, "VPX encode: unexpected frame size: %d, expected %d, dropping",
                   (int)input->size, (int)vafp->framebytes));
        return PJMEDIA_CODEC_EFAILED;
    }
    pj_uint8_t *p = (pj_uint8_t *)input->buf;
    // The planes lie back to back in the input and are not copied. With plane_bytes of 230400,
    // 57600 and 57600 they start at offsets 0, 230400 and 288000.
    for (int i = 0; i < 3; ++i) {
        vpx->enc_img.planes[i] = p;
        vpx->enc_img.stride[i] = vafp->strides[i];
        p += vafp->plane_bytes[i];
    }

    // Restarts the layer pattern before the position is worked out, so that a forced key frame
    // takes position 0.
    if (opt->force_keyframe)
        vpx->frame_cnt = 0;
    vpx_enc_frame_flags_t flags = ko_vpx_frame_flags(&vpx->param, is_vp8(vpx), opt);
    // Cleared first so that take_frame does not judge a frame without a layer pattern by an
    // earlier frame's word.
    vpx->ts_cur_word = 0;
    if (temporal_layers(vpx) > 1 && vpx->ts_period > 0) {
        // The flag pattern and the layer id pattern may differ in length, so pos is reduced again
        // for the ids: with ts_period 4 and a periodicity of 2, position 3 uses flag word 3 and
        // layer id 1.
        const unsigned pos = vpx->frame_cnt % vpx->ts_period;
        const unsigned per = vpx->enc_cfg.ts_periodicity;
        // The range test avoids a division by zero and keeps the index inside ts_layer_id; a
        // periodicity outside it puts the frame in layer 0.
        const unsigned id =
            per > 0 && per <= VPX_TS_MAX_PERIODICITY ? vpx->enc_cfg.ts_layer_id[pos % per] : 0;
        vpx->ts_layer_id = id;
        control_int(vpx, VP8E_SET_TEMPORAL_LAYER_ID, "VP8E_SET_TEMPORAL_LAYER_ID", (int)id);
        // The pattern word is kept apart from the combined flags, because ko_vpx_layer_sync_word
        // compares whole words and a bit added by another option would spoil the match.
        vpx->ts_cur_word = vpx->ts_flags[pos];
        flags |= vpx->ts_cur_word;
    }

    vpx_codec_err_t rc = vpx->lib->codec_encode(&vpx->enc, &vpx->enc_img, vpx->pts,
                                                (unsigned long)vpx->rtp_duration, flags,
                                                kDeadlineRealtime);
    if (rc != VPX_CODEC_OK) {
        PJ_LOG(1, (THIS_FILE, "ko_vpx_codec_encode_begin failed : %s %s", err_string(vpx, rc),
                   vpx->enc.err_detail ? vpx->enc.err_detail : ""));
        return PJMEDIA_CODEC_EFAILED;
    }
    // LAST is taken straight after the encode that produced it. save_ltr is overwritten with the
    // outcome, which ko_vpx_encode_begin then reports as ltr_marked. When key frames clear the
    // pool, take_frame does the store instead.
    if (!vpx->param.common_param.clear_ltr_pool_after_keyframe && opt->save_ltr)
        opt->save_ltr = ltr_store(vpx, input->ltr_rtp_id) == PJ_SUCCESS;
    return PJ_SUCCESS;
}

/* The next library packet after iter, without moving it. */
pj_bool_t packet_follows(ko_vpx_codec *vpx)
{
    // Advances a copy of the iterator, so the next ko_vpx_encode_more call still gets the packet
    // seen here.
    vpx_codec_iter_t it = vpx->enc_iter;
    return vpx->lib->codec_get_cx_data(&vpx->enc, &it) != nullptr;
}

/* A frame packet becomes the pending frame. */
pj_status_t take_frame(ko_vpx_codec *vpx, const vpx_codec_cx_pkt_t *pkt, pjmedia_frame *output)
{
    const pj_size_t sz = pkt->data.frame.sz;
    if (sz > KO_VPX_BUF_CAP) {
        PJ_LOG(1, (THIS_FILE, "vpx_codec required enc output buffer size exceeds cap: packet "
                              "dropped"));
        return PJ_EINVALIDOP;
    }
    // The frame is copied into enc_out because hand_out reads it over several calls. The buffer
    // grows on demand and is kept for later frames.
    if (sz > vpx->enc_out_size || !vpx->enc_out) {
        pj_status_t st = ko_vpx_buf_grow(vpx, &vpx->enc_out, &vpx->enc_out_size, sz);
        if (st == PJ_EINVALIDOP) {
            PJ_LOG(1, (THIS_FILE, "vpx_codec required enc output buffer size exceeds cap: "
                                  "packet dropped"));
            return st;
        }
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (THIS_FILE, "vpx_codec enc output buffer re-allocation failed: packet "
                                  "dropped"));
            return PJ_ENOMEM;
        }
        PJ_LOG(4, (THIS_FILE, "vpx_codec enc output buffer grows to %d", (int)vpx->enc_out_size));
    }
    if (sz)
        pj_memcpy(vpx->enc_out, pkt->data.frame.buf, sz);
    vpx->enc_stat.bytes += sz;

    const vpx_codec_frame_flags_t ff = pkt->data.frame.flags;
    // Advances once per frame, from 127 back to 0, so every packet of a frame carries the same id.
    vpx->picture_id = (pj_uint8_t)((vpx->picture_id + 1) & kPictureIdMask);
    vpx->pend_len = sz;
    vpx->pend_sent = 0;
    vpx->pend_key = (ff & VPX_FRAME_IS_KEY) != 0;
    vpx->pend_golden = (ff & VPX_FRAME_REFRESHED_GOLDEN) != 0;
    vpx->pend_droppable = (ff & VPX_FRAME_IS_DROPPABLE) != 0;
    // The library may code a key frame at any position of the pattern. It counts as base layer
    // whatever id was chosen before the encode, and its header gives the reference size that later
    // restores are checked against.
    if (vpx->pend_key) {
        vpx->ts_layer_id = 0;
        note_key_frame_size(vpx, vpx->enc_out, sz);
    }
    if (vpx->pend_golden)
        pjmedia_vid_encode_session_controller_set_encoding_reference(vpx->esc, PJ_FALSE,
                                                                     nullptr);
    if (vpx->pend_key || vpx->param.encoder_param.enable_vid_frame_logging)
        PJ_LOG(4, (THIS_FILE, "VPx frame length %d (golden %d, key %d, ltrp %d), w %d", (int)sz,
                   vpx->pend_golden, vpx->pend_key, vpx->pend_ltrp, (int)vpx->enc_cfg.g_w));

    const unsigned layers = temporal_layers(vpx);
    vpx->pend_sync = PJ_FALSE;
    if (layers > 1) {
        // Has to come after the key frame correction above, so that a key frame coded at an upper
        // layer's position also advances the base layer counter.
        if (vpx->ts_layer_id == 0)
            ++vpx->ts_tl0picidx;
        // A key frame is a sync point and so is the frame right after it, which the latch
        // remembers. Later frames are judged by their pattern word.
        if (vpx->pend_key) {
            vpx->pend_sync = PJ_TRUE;
            vpx->ts_sync_latch = PJ_TRUE;
        } else if (vpx->ts_sync_latch) {
            vpx->ts_sync_latch = PJ_FALSE;
            vpx->pend_sync = PJ_TRUE;
        } else {
            vpx->pend_sync = ko_vpx_layer_sync_word(vpx->ts_cur_word, layers);
        }
    }

    // A key frame has used position 0, so the next frame takes position 1.
    vpx->frame_cnt = vpx->pend_key ? 1 : vpx->frame_cnt + 1;
    // With a fixed key frame distance the pattern restarts along with the interval: at a distance
    // of 30, the key frame sets the count to 1, 29 more frames bring it to 30, and the next frame
    // starts again at position 0.
    if (vpx->enc_cfg.kf_min_dist == vpx->enc_cfg.kf_max_dist &&
        vpx->enc_cfg.kf_max_dist == vpx->frame_cnt)
        vpx->frame_cnt = 0;
    if (vpx->pend_key && vpx->param.common_param.clear_ltr_pool_after_keyframe) {
        PJ_LOG(4, (THIS_FILE, "Clearing out pool after KF generation"));
        ko_ltr_frame_pool_clear(vpx->enc_ltr);
    }

    const vid_encoder_params_t *ep = &vpx->param.encoder_param;
    unsigned limit = 0;
    // The limit is worked out once per frame so that its packets come out evenly sized.
    pj_status_t st = ko_vpx_packet_limit(sz, vpx->param.enc_mtu, desc_len_of(vpx),
                                         ep->equalize_packet_sizes, ep->min_packets_per_frame,
                                         ep->min_fragmentation_size, &limit);
    if (st != PJ_SUCCESS) {
        /* Packets of descriptors alone would never end the frame. */
        PJ_LOG(1, (THIS_FILE, "VPX enc_mtu %u leaves no payload after the %u-byte descriptor: "
                              "frame dropped",
                   vpx->param.enc_mtu, desc_len_of(vpx)));
        // Marks the frame as finished, so the next call asks the library for a new packet instead
        // of trying this frame again.
        vpx->pend_len = 0;
        return st;
    }
    vpx->pend_limit = limit;

    // Runs after the clearing above, which would otherwise throw the new entry away. ltr_marked,
    // set by ko_vpx_encode_begin as a mere request, now gets the real outcome.
    if (vpx->param.common_param.clear_ltr_pool_after_keyframe && vpx->pend_store) {
        output->ltr_marked = ltr_store(vpx, vpx->pend_store_rtp_id) == PJ_SUCCESS;
        output->ltr_index = vpx->ltr_index;
    }
    // Reset so that a later frame packet does not repeat the store.
    vpx->pend_store = PJ_FALSE;
    return PJ_SUCCESS;
}

/* Hands out the next packet of the pending frame. */
pj_status_t hand_out(ko_vpx_codec *vpx, unsigned out_size, pjmedia_frame *output,
                     pj_bool_t *has_more)
{
    const unsigned layers = temporal_layers(vpx);
    const pj_size_t desc = desc_len_of(vpx);
    pj_size_t room = output->buf ? output->capacity : 0;
    // An out_size of 0 sets no bound of its own, and a larger one cannot raise the room above the
    // buffer's capacity.
    if (out_size && out_size < room)
        room = out_size;
    if (room == 0) {
        PJ_LOG(2, (THIS_FILE, "pjmedia_frame_buf_copy_with_offset dst_frame->capacity is 0, at "
                              "%s:%u",
                   __FILE__, (unsigned)__LINE__));
        return PJ_ETOOSMALL;
    }
    // A packet must carry at least one payload byte, or the frame would never come to an end.
    // pend_sent is untouched, so the frame is still pending for a call with a larger buffer.
    if (room <= desc) {
        PJ_LOG(2, (THIS_FILE, "VPX packet of %u bytes has no room after the descriptor",
                   (unsigned)room));
        return PJ_ETOOSMALL;
    }
    /* The limit was set for the frame's descriptor; a modify between its
     * packets may have lengthened the descriptor since. */
    if (vpx->pend_limit <= desc) {
        PJ_LOG(2, (THIS_FILE, "VPX packet limit %u has no room after the descriptor: frame "
                              "dropped",
                   vpx->pend_limit));
        vpx->pend_len = vpx->pend_sent = 0;
        return PJ_EINVAL;
    }
    // The payload is the smallest of the bytes left, the frame's limit and the caller's room, the
    // last two less the descriptor. With 2500 bytes pending, a limit of 839, a 5-byte descriptor
    // and ample room, the packets carry 834, 834 and 832 bytes.
    pj_size_t payload = vpx->pend_len - vpx->pend_sent;
    if (payload > vpx->pend_limit - desc)
        payload = vpx->pend_limit - desc;
    if (payload > room - desc)
        payload = room - desc;

    ko_vpx_desc d;
    pj_bzero(&d, sizeof(d));
    d.temporal = layers > 1;
    d.key = vpx->pend_key;
    d.standard_formats = vpx->param.standard_formats != 0;
    // Only the packet that begins the frame has the start bit; the other descriptor fields are the
    // same for the whole frame.
    d.start = vpx->pend_sent == 0;
    d.picture_id = vpx->picture_id;
    d.tl0picidx = vpx->ts_tl0picidx;
    d.tid = (pj_uint8_t)vpx->ts_layer_id;
    d.layer_sync = vpx->pend_sync;
    pj_size_t written = 0;
    pj_status_t st = ko_vpx_desc_write(&d, (pj_uint8_t *)output->buf, room, &written);
    if (st != PJ_SUCCESS)
        return st;
    pj_memcpy((pj_uint8_t *)output->buf + written, vpx->enc_out + vpx->pend_sent, payload);

    pj_uint32_t bits = 0;
    if (vpx->pend_key)
        bits |= PJMEDIA_VID_FRM_KEYFRAME;
    if (vpx->pend_golden)
        bits |= PJMEDIA_VID_FRM_GOLDEN;
    if (vpx->pend_droppable)
        bits |= PJMEDIA_VID_FRM_DROPPABLE;
    // An LTRP is flagged as a key frame too, so code that needs a real key frame must also look at
    // the LTRP bit. The descriptor uses pend_key and is not affected.
    if (vpx->pend_ltrp)
        bits |= PJMEDIA_VID_FRM_LTRP | PJMEDIA_VID_FRM_KEYFRAME;
    if (layers > 1)
        bits |= (vpx->ts_layer_id << PJMEDIA_VID_FRM_TL_SHIFT) & PJMEDIA_VID_FRM_TL_MASK;
    output->type = PJMEDIA_FRAME_TYPE_VIDEO;
    // Replaces the bits that ko_vpx_encode_begin copied from the input frame.
    output->bit_info = bits;
    output->size = written + payload;
    // Moves on only once the packet is complete, so an earlier return does not skip any bytes.
    vpx->pend_sent += payload;
    *has_more = vpx->pend_sent < vpx->pend_len;
    return PJ_SUCCESS;
}

pj_status_t encode_more_locked(ko_vpx_codec *vpx, unsigned out_size, pjmedia_frame *output,
                               pj_bool_t *has_more)
{
    if (!vpx->opened)
        return PJ_EUNKNOWN;
    *has_more = PJ_FALSE;
    // The output starts out empty, so on an error or a side packet the caller sees size 0 and type
    // NONE rather than values from an earlier call.
    output->size = 0;
    output->type = PJMEDIA_FRAME_TYPE_NONE;

    /* A frame left pending when the instance closed is not in the new
     * output buffer. */
    if (!vpx->enc_out || vpx->pend_len > vpx->enc_out_size)
        vpx->pend_len = vpx->pend_sent = 0;
    // A new library packet is fetched only when the pending frame has been handed out completely.
    if (vpx->pend_sent >= vpx->pend_len) {
        const vpx_codec_cx_pkt_t *pkt = vpx->lib->codec_get_cx_data(&vpx->enc, &vpx->enc_iter);
        if (!pkt) {
            // A null packet means either that the packets are used up or that the library failed;
            // the context's error field tells the two apart.
            if (vpx->enc.err != VPX_CODEC_OK) {
                PJ_LOG(1, (THIS_FILE, "vpx_codec_get_cx_data failed : %s",
                           err_string(vpx, vpx->enc.err)));
                return PJMEDIA_CODEC_EFAILED;
            }
            ++vpx->enc_stat.no_output;
            return PJMEDIA_CODEC_ENOFRAME;
        }
        switch ((int)pkt->kind) {
        case VPX_CODEC_CX_FRAME_PKT:
            break;
        case VPX_CODEC_PSNR_PKT:
            // PSNR and hash packets take up a call of their own, with no payload and has_more
            // telling whether to call again. Entry 1 is the luma value; entry 0 covers all planes.
            output->psnr = pkt->data.psnr.psnr[1];
            *has_more = packet_follows(vpx);
            return PJ_SUCCESS;
        case VPX_CODEC_FRAME_HASH_PKT:
            output->frame_hash = pkt->data.frame_hash;
            output->has_frame_hash = 1;
            *has_more = packet_follows(vpx);
            return PJ_SUCCESS;
        default:
            /* Not ours to hand out; the frame may still follow. */
            *has_more = packet_follows(vpx);
            return PJ_SUCCESS;
        }
        pj_status_t st = take_frame(vpx, pkt, output);
        if (st != PJ_SUCCESS)
            return st;
        // An empty frame has nothing to hand out, so the output keeps type NONE.
        if (vpx->pend_len == 0)
            return PJ_SUCCESS;
    }
    return hand_out(vpx, out_size, output, has_more);
}

} // namespace

PJ_DEF(pj_status_t) ko_vpx_desc_write(const ko_vpx_desc *d, pj_uint8_t *out, pj_size_t room,
                                      pj_size_t *len)
{
    if (!d || !out || !len)
        return PJ_EINVAL;
    // The form depends on the temporal flag alone. Nothing is written unless the whole descriptor
    // fits.
    const pj_size_t need = d->temporal ? KO_VPX_DESC_LONG : KO_VPX_DESC_SHORT;
    if (room < need)
        return PJ_ETOOSMALL;
    pj_uint8_t b0 = 0;
    if (d->temporal)
        b0 |= kDescX;
    /* The non-standard form marks every frame but key frames: its
     * receivers take a clear N for a key frame. */
    if (!d->key && !d->standard_formats)
        b0 |= kDescN;
    if (d->start)
        b0 |= kDescS;
    // In the non-standard form, the first packet of a layered inter frame has 0x80 + 0x20 + 0x10 =
    // 0xB0 here, and its later packets have 0xA0.
    out[0] = b0;
    if (d->temporal) {
        out[1] = kDescILT;
        out[2] = (pj_uint8_t)(d->picture_id & kPictureIdMask);
        out[3] = d->tl0picidx;
        // The layer id takes the top two bits and the sync flag the one below: layer 2 with sync
        // gives 0x80 + 0x20 = 0xA0. The low five bits stay zero.
        out[4] = (pj_uint8_t)(((d->tid & 3u) << 6) | (d->layer_sync ? 0x20u : 0u));
    }
    *len = need;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_vpx_packet_limit(pj_size_t size, unsigned enc_mtu, unsigned desc_len,
                                        pj_bool_t equalize, unsigned min_packets,
                                        pj_size_t min_frag_size, unsigned *limit)
{
    // The limit counts the descriptor, so an MTU no larger than that would leave no room for
    // payload.
    if (!limit || enc_mtu <= desc_len)
        return PJ_EINVAL;
    *limit = enc_mtu;
    // Without equalizing, frames are split further only when a minimum above one is set and the
    // frame is larger than min_frag_size. Equalizing skips that size test, yet still honours a
    // minimum of two or more below.
    if (size == 0 || !(equalize || (min_packets > 1 && size > min_frag_size)))
        return PJ_SUCCESS;
    const pj_size_t per = enc_mtu - desc_len;
    // The fewest packets that can hold the frame, rounded up: 2500 bytes at an MTU of 1205 with a
    // 5-byte descriptor give 1200 per packet and n = 3. A larger minimum can only raise n, so the
    // limit never exceeds the MTU.
    pj_size_t n = (size + per - 1) / per;
    if (min_packets >= 2 && min_packets > n)
        n = min_packets;
    *limit = desc_len + (unsigned)((size + n - 1) / n);
    return PJ_SUCCESS;
}

PJ_DEF(vpx_enc_frame_flags_t) ko_vpx_frame_flags(const pjmedia_vid_codec_param *param,
                                                 pj_bool_t vp8, const pjmedia_vid_encode_opt *opt)
{
    // Each option adds its bits independently and a missing argument gives no flags. The temporal
    // pattern's bits are not part of this result; encode_frame adds them.
    if (!param || !opt)
        return 0;
    const vid_encoder_params_t *ep = &param->encoder_param;
    vpx_enc_frame_flags_t f = 0;
    if (opt->force_keyframe)
        f |= VPX_EFLAG_FORCE_KF;
    if (opt->encode_ltrp) {
        if (param->common_param.enable_ltr_pool) {
            // Leaves LAST as the only reference, which is where ltr_restore has put the chosen
            // LTR, and renews golden and altref from the result.
            f |= kFlagLtrpPool;
            if (ep->enable_ltrp_weighted_qp)
                f |= VPX_EFLAG_WEIGHTED_RC;
        } else {
            /* From the golden reference the peer acknowledged. */
            f |= kFlagLtrpGolden;
        }
    }
    if (opt->force_golden)
        f |= VP8_EFLAG_FORCE_GF;
    if (opt->refresh_golden_altref)
        f |= kFlagRefreshGoldenAltref;
    if (opt->want_psnr)
        f |= VPX_EFLAG_CALC_PSNR;
    if (opt->want_frame_hash)
        f |= VPX_EFLAG_CALC_HASH;
    if (ep->dont_update_entropy_context)
        f |= VP8_EFLAG_NO_UPD_ENTROPY;
    if (vp8) {
        if (ep->disable_golden_frame_vp8)
            f |= kFlagNoGolden;
        if (ep->disable_altref_frame_vp8)
            f |= kFlagNoAltref;
    }
    return f;
}

PJ_DEF(pj_bool_t) ko_vpx_layer_sync_word(pj_uint32_t word, unsigned layers)
{
    // Compares the whole pattern word, so one extra bit makes the answer false. The last word
    // counts as a sync point only with exactly four layers.
    switch (word) {
    case 0x660000:
    case 0x860000:
    case 0xA60000:
    case 0xC60000:
        return PJ_TRUE;
    case 0xD40000:
        return layers == 4;
    default:
        return PJ_FALSE;
    }
}

PJ_DEF(pj_status_t) ko_vpx_ltr_restore_check(const ko_ltr_frame *ltr, unsigned cur_w,
                                             unsigned cur_h, unsigned ref_w, unsigned ref_h,
                                             const pjmedia_vid_codec_param *param)
{
    if (!ltr || !param)
        return PJ_EINVAL;
    // These are the dimensions of the stored reference, which can be larger than the visible
    // picture because of the alignment to 16.
    const unsigned lw = ltr->picture.width, lh = ltr->picture.height;
    bool match;
    // The fix compares both aligned dimensions. Otherwise only the width counts and may exceed the
    // current one by up to 16: 640 against 634 matches, while 632 against 634 wraps to a huge
    // unsigned value and fails.
    if (param->encoder_param.enable_ltr_size_fix)
        match = lw == ko_vpx_align16(cur_w) && lh == ko_vpx_align16(cur_h);
    else
        match = (unsigned)(lw - cur_w) <= 16u;
    if (!match && !param->common_param.allow_ltrp_for_size_mismatch) {
        PJ_LOG(4, (THIS_FILE, "ENC_LTR_SIZE_MISMATCH: LTR size %uw x %uh vs. Current %uw x %uh. "
                              "LTR_index: %u",
                   lw, lh, cur_w, cur_h, ltr->index));
        return PJ_ENOTSUP;
    }
    // allow_ltrp_for_size_mismatch does not waive this test: the reference is replaced in place,
    // so the stored picture must have exactly the size of the encoder's current reference.
    if (!ko_vpx_ltr_fits_reference(ltr, cur_w, cur_h) || lw != ref_w || lh != ref_h) {
        PJ_LOG(4, (THIS_FILE, "LTR index %u of %ux%u is not the reference's size %ux%u "
                              "(picture %ux%u)",
                   ltr->index, lw, lh, ref_w, ref_h, cur_w, cur_h));
        return PJ_ENOTSUP;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_vpx_encode_begin(pjmedia_vid_codec *codec,
                                        const pjmedia_vid_encode_opt *opt,
                                        const pjmedia_frame *input, unsigned out_size,
                                        pjmedia_frame *output, pj_bool_t *has_more)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    // A null buffer is accepted when the size is 0. Such an empty frame still clears the one-frame
    // controls below before it returns PJMEDIA_CODEC_ENOFRAME.
    if (!vpx || !input || !output || !has_more || (input->size && !input->buf))
        return PJ_EINVAL;
    if (vpx->dir != PJMEDIA_DIR_ENCODING)
        return PJ_EBUG;

    pj_status_t st;
    pj_bool_t encoded_ltrp = PJ_FALSE;
    {
        ko_vpx_lock_guard lock(vpx->enc_lock);
        /* The LTRP's Q offset and target mode hold for that frame alone
         * (a closed instance has no library to tell). */
        if (vpx->opened && vpx->q_offset_set) {
            control_int(vpx, VP8E_SET_Q_OFFSET, "VP8E_SET_Q_OFFSET", 0);
            vpx->q_offset_set = PJ_FALSE;
        }
        if (vpx->opened && vpx->target_mode_set) {
            control_int(vpx, VP8E_SET_ALTREF_TARGET_MODE, "VP8E_SET_ALTREF_TARGET_MODE", 0);
            vpx->target_mode_set = PJ_FALSE;
        }
        if (!vpx->opened)
            return PJ_EUNKNOWN;
        if (input->size == 0)
            return PJMEDIA_CODEC_ENOFRAME;

        // Works on a copy, since the decisions below and encode_frame change the options while the
        // caller's are const.
        pjmedia_vid_encode_opt o;
        if (opt)
            o = *opt;
        else
            pj_bzero(&o, sizeof(o));
        *has_more = PJ_FALSE;
        vpx->pend_ltrp = PJ_FALSE;
        output->pause_all_ltrp = 0;
        output->has_frame_hash = 0;
        output->frame_hash = 0;
        const pj_uint64_t t0 = ko_vpx_now_ms(vpx);

        unsigned state = PJMEDIA_VID_ESC_STATE_INTER;
        pj_bool_t refresh = PJ_FALSE;
        pjmedia_vid_encode_session_controller_get_state(vpx->esc, &state, &refresh);
        o.refresh_golden_altref = refresh;

        const vid_common_params_t *cp = &vpx->param.common_param;
        const vid_encoder_params_t *ep = &vpx->param.encoder_param;
        const unsigned ltr_idx = input->ltrp_ref_index;
        const unsigned ltr_rtp = input->ltrp_ref_rtp_id;
        // An input not marked as LTRP goes by the controller's state. With enable_ltrp_kf_fix a
        // key frame request also wins over the LTRP mark; without it the mark is followed.
        if (!input->is_ltrp ||
            (ep->enable_ltrp_kf_fix && (state == PJMEDIA_VID_ESC_STATE_KEY || o.force_keyframe))) {
            if (state != PJMEDIA_VID_ESC_STATE_RECOVERY) {
                if (state == PJMEDIA_VID_ESC_STATE_KEY || o.force_keyframe)
                    o.force_keyframe = PJ_TRUE;
                else if (state == PJMEDIA_VID_ESC_STATE_REF_REFRESH)
                    o.force_golden = PJ_TRUE;
                st = encode_frame(vpx, &o, input);
            } else if (pjmedia_vid_encode_session_controller_get_reference_frame(
                           vpx->esc, PJMEDIA_DIR_ENCODING, PJ_FALSE, nullptr) == PJ_SUCCESS) {
                // In recovery, a reference known to the controller replaces the key frame, even
                // one the caller asked for. Without such a reference the branch below codes a key
                // frame.
                o.force_keyframe = PJ_FALSE;
                o.encode_ltrp = PJ_TRUE;
                st = encode_frame(vpx, &o, input);
                if (st == PJ_SUCCESS) {
                    encoded_ltrp = PJ_TRUE;
                    PJ_LOG(4, (THIS_FILE, "encoded LTRP frame"));
                } else {
                    PJ_LOG(4, (THIS_FILE, "vpx encode LTRP failed %d", st));
                    pjmedia_vid_encode_session_controller_clear_reference(vpx->esc,
                                                                          PJMEDIA_DIR_ENCODING);
                }
            } else {
                o.force_keyframe = PJ_TRUE;
                st = encode_frame(vpx, &o, input);
            }
        } else {
            // The reference must be in place before the encode call, since the frame flags for an
            // LTRP let it predict from LAST alone when the pool is in use.
            st = ltr_restore(vpx, ltr_idx, (pj_uint16_t)ltr_rtp);
            if (st != PJ_SUCCESS) {
                o.force_keyframe = PJ_TRUE;
                PJ_LOG(3, (THIS_FILE, "Forcing KF since we could not restore LTR with index "
                                      "%u/LTR RTP ID %u due to err %d",
                           ltr_idx, ltr_rtp, st));
                if (st == PJ_ENOTSUP) {
                    output->pause_all_ltrp = 1;
                    PJ_LOG(3, (THIS_FILE, "Pausing ALL-LTRP due to err %d", st));
                }
                st = encode_frame(vpx, &o, input);
            } else {
                o.encode_ltrp = PJ_TRUE;
                // Set only once the restore has succeeded, so a fallback key frame is not coded
                // with the LTRP's offset. The flag has the next call put the control back to 0.
                if (ep->ltrp_qp_offset) {
                    control_int(vpx, VP8E_SET_Q_OFFSET, "VP8E_SET_Q_OFFSET", ep->ltrp_qp_offset);
                    vpx->q_offset_set = PJ_TRUE;
                }
                if (cp->set_ltrp_target_bitrate > 0) {
                    control_int(vpx, VP8E_SET_ALTREF_TARGET_MODE, "VP8E_SET_ALTREF_TARGET_MODE",
                                cp->set_ltrp_target_bitrate);
                    vpx->target_mode_set = PJ_TRUE;
                }
                st = encode_frame(vpx, &o, input);
                encoded_ltrp = st == PJ_SUCCESS;
                if (cp->enable_ltrp_logs)
                    PJ_LOG(3, (THIS_FILE, "Generating LTRP with LTR index %u/LTR RTP ID %u. Gen "
                                          "status %d",
                               ltr_idx, ltr_rtp, st));
                if (st != PJ_SUCCESS && ep->force_kf_after_ltrp_failure)
                    pjmedia_vid_encode_session_controller_request_keyframe(
                        vpx->esc, PJMEDIA_VID_ESC_REASON_KEY);
            }
        }

        // Returns before the timestamp and the pending state move on, so the next frame is encoded
        // with the same pts.
        if (st != PJ_SUCCESS) {
            ++vpx->enc_stat.errors;
            return st;
        }

        pjmedia_vid_encode_session_controller_frame_encoded(vpx->esc);
        const pj_uint64_t t1 = ko_vpx_now_ms(vpx);
        vpx->pts += (pj_int64_t)vpx->rtp_duration;
        vpx->enc_last_w = vpx->enc_cfg.g_w;
        vpx->enc_last_h = vpx->enc_cfg.g_h;
        // Any part of the previous frame that was not collected is dropped here, and a null
        // iterator makes the library start from the first packet of this encode.
        vpx->pend_len = vpx->pend_sent = 0;
        vpx->enc_iter = nullptr;
        // Set before ko_vpx_encode_more runs, because take_frame logs it and hand_out turns it
        // into packet bits.
        vpx->pend_ltrp = encoded_ltrp;

        output->bit_info = input->bit_info;
        output->timestamp = input->timestamp;
        // save_ltr holds the result of the store by now, or still the request when the store waits
        // for the frame packet.
        output->ltr_marked = o.save_ltr ? 1 : 0;
        output->ltr_rtp_id = input->ltr_rtp_id;
        if (!cp->clear_ltr_pool_after_keyframe)
            output->ltr_index = vpx->ltr_index;
        /* With the pool cleared after key frames, the store waits for the
         * frame packet: it must follow the clearing. */
        vpx->pend_store = cp->clear_ltr_pool_after_keyframe && o.save_ltr;
        vpx->pend_store_rtp_id = input->ltr_rtp_id;
        output->is_ltrp = o.encode_ltrp ? 1 : 0;
        output->ltrp_ref_index = o.encode_ltrp ? input->ltrp_ref_index : 0;
        // Tells the caller that an LTRP was asked for but a different kind of frame was coded.
        output->ltrp_fallback = input->is_ltrp && !o.encode_ltrp;
        if (is_vp8(vpx) && ep->report_qp_vp8) {
            int qp = 0;
            if (vpx->lib->codec_control_(&vpx->enc, VP8E_GET_LAST_QUANTIZER, &qp) ==
                VPX_CODEC_OK)
                output->qp = qp;
        }
        ko_vpx_stat_frame(vpx, PJMEDIA_DIR_ENCODING, (pj_uint32_t)(t1 - t0), 0);
    }
    // The guard's scope has ended, and ko_vpx_encode_more takes the lock itself. Its status is
    // returned, so a failure here can concern the packet while the frame itself was encoded.
    return ko_vpx_encode_more(codec, out_size, output, has_more);
}

PJ_DEF(pj_status_t) ko_vpx_encode_more(pjmedia_vid_codec *codec, unsigned out_size,
                                       pjmedia_frame *output, pj_bool_t *has_more)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    if (!vpx || !output || !has_more)
        return PJ_EINVAL;
    if (vpx->dir != PJMEDIA_DIR_ENCODING)
        return PJ_EBUG;
    // Held for one packet only, so other users of the lock can run between the packets of a frame;
    // encode_more_locked therefore checks the instance and its buffer anew on each call.
    ko_vpx_lock_guard lock(vpx->enc_lock);
    return encode_more_locked(vpx, out_size, output, has_more);
}
