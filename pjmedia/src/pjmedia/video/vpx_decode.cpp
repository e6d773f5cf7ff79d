/* The VPX codec's decode path and reference operations.
 *
 * decode() runs under the decoder lock; the reference operations that
 * read the encoder LTR pool take the encoder lock. Received bytes are
 * untrusted: the payload descriptor is read through a bounded cursor, and
 * a key frame's announced size is checked before the library sees it. */
#include "vpx_codec_priv.h"

#include <pjmedia/ko_bytebuf.h>
#include <pjmedia/video/vid_codec_mgr.h>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <cstring>

// Turns the RTP packets of one frame into an I420 picture in a buffer the codec owns, and answers
// queries about payload descriptors and stored references. A decode gathers the payloads into
// dec_in, may load an LTR into the library as its LAST reference, runs the library, copies the
// picture to dec_out and may then store the new LAST reference in the LTR pool. need_keyframe,
// dec_pic_w/dec_pic_h and dec_ltr carry state from one frame to the next. ko_vpx_decoder_open must
// succeed before a decode can run. The LTR queries look in the same pools under the lock of their
// side.
#define THIS_FILE KO_VPX_THIS_FILE

namespace {

/* The encoder flags an LTRP with the key-frame bit too: only a frame
 * without the LTRP bit is a real key frame. */
pj_bool_t is_key_frame(pj_uint32_t bit_info)
{
    return (bit_info & PJMEDIA_VID_FRM_KEYFRAME) && !(bit_info & PJMEDIA_VID_FRM_LTRP);
}

/* RTP payload types of VP8 and VP9. */
const unsigned kPtVp8 = 102;
const unsigned kPtVp9 = 104;

/* Payload descriptor bits (first byte, then the extension byte, then the
 * picture id and the TID/Y/KEYIDX byte). */
const pj_uint8_t kDescX = 0x80;
// Outside the RFC key-frame mode of ko_vpx_get_frame_info, a clear N bit is what marks a key
// frame.
const pj_uint8_t kDescN = 0x20;
const pj_uint8_t kDescS = 0x10;
const pj_uint8_t kDescPid = 0x07;
const pj_uint8_t kExtI = 0x80;
const pj_uint8_t kExtL = 0x40;
const pj_uint8_t kExtT = 0x20;
const pj_uint8_t kExtK = 0x10;
// Set when the picture id takes a second byte, 15 bits instead of 7.
const pj_uint8_t kPicIdM = 0x80;
const pj_uint8_t kTidY = 0x20;

/* A VP8 key frame: 3-byte frame tag (bit 0 clear), start code, then the
 * 14-bit width and height (two scaling bits above each). */
const pj_uint8_t kVp8StartCode[3] = {0x9d, 0x01, 0x2a};
// 3 tag bytes, 3 start-code bytes and 4 size bytes. One length test against this sum covers every
// index vp8_key_frame_size reads, up to data[9].
const pj_size_t kVp8KeyHeader = 10;


// Gives null both for a null codec and for one without codec data, so the entry points need only
// one test of the result.
ko_vpx_codec *vpx_of(pjmedia_vid_codec *codec)
{
    return codec ? (ko_vpx_codec *)codec->codec_data : nullptr;
}

// Both halves are needed: when pool creation fails in ko_vpx_decoder_open, enable_ltr_pool stays
// set while dec_ltr is null.
pj_bool_t dec_pool_on(const ko_vpx_codec *vpx)
{
    return vpx->param.common_param.enable_ltr_pool && vpx->dec_ltr;
}

/* The size a key frame announces, when data holds a whole key-frame
 * header; PJ_FALSE otherwise (inter frames, short or foreign data). */
pj_bool_t vp8_key_frame_size(const pj_uint8_t *data, pj_size_t len, unsigned *w, unsigned *h)
{
    // The length test must come first, since the others read the bytes it vouches for. The sizes
    // are little-endian with the scaling bits masked off: bytes 0x80 0x02 give 0x0280, 640, and
    // 0x80 0x42 with a scaling bit set also give 640. On PJ_FALSE w and h are left unwritten, so a
    // caller must not read them.
    if (len < kVp8KeyHeader || (data[0] & 1) != 0 ||
        memcmp(data + 3, kVp8StartCode, sizeof(kVp8StartCode)) != 0)
        return PJ_FALSE;
    *w = (unsigned)(data[6] | (data[7] << 8)) & 0x3fffu;
    *h = (unsigned)(data[8] | (data[9] << 8)) & 0x3fffu;
    return PJ_TRUE;
}

/* An image over an LTR's bordered picture, as the bordered copy laid it
 * out, for the library's set-reference. */
void ltr_image(const ko_ltr_frame *ltr, vpx_image_t *img)
{
    pj_bzero(img, sizeof(*img));
    img->fmt = VPX_IMG_FMT_I420;
    img->bit_depth = 8;
    img->bps = 12;
    img->x_chroma_shift = 1;
    img->y_chroma_shift = 1;
    // w and h span the whole allocation with a border on both sides, while d_w and d_h below give
    // the picture alone. The plane pointers and strides are those the bordered copy reported in
    // store_ltr, so they must not be recomputed here.
    img->w = ltr->picture.width + 2 * KO_LTR_FRAME_BORDER;
    img->h = ltr->picture.height + 2 * KO_LTR_FRAME_BORDER;
    img->d_w = ltr->picture.width;
    img->d_h = ltr->picture.height;
    for (int p = 0; p < 3; ++p) {
        img->planes[p] = ltr->picture.planes[p];
        img->stride[p] = ltr->picture.stride[p];
    }
    img->img_data = ltr->picture.data;
}

/* Sets the decoder's LAST reference and entropy context from the LTR of
 * index. Only an LTR of the current picture's aligned size goes in: the
 * library's reference buffers have exactly that size. */
pj_status_t restore_ltr(ko_vpx_codec *vpx, pj_uint8_t index)
{
    ko_ltr_frame *ltr = nullptr;
    pj_status_t st = ko_ltr_frame_pool_find(vpx->dec_ltr, index, &ltr);
    // Any lookup failure becomes PJ_ENOTFOUND, the one code decode_locked turns into ltr_missing.
    // A size mismatch or a refusal by the library returns another code and leaves that flag at 0.
    if (st != PJ_SUCCESS)
        return PJ_ENOTFOUND;
    // The comparison uses the picture decoded last, because an inter frame does not carry a size
    // of its own and is decoded at the current one.
    if (!ko_vpx_ltr_fits_reference(ltr, vpx->dec_pic_w, vpx->dec_pic_h)) {
        PJ_LOG(2, (THIS_FILE, "DEC_LTR_FAIL: LTR %uw x %uh vs. Current %uw x %uh. LTR_index: %u",
                   ltr->picture.width, ltr->picture.height, ko_vpx_align16(vpx->dec_pic_w),
                   ko_vpx_align16(vpx->dec_pic_h), index));
        return PJ_ENOTSUP;
    }
    vpx_ref_frame_t ref;
    pj_bzero(&ref, sizeof(ref));
    ref.frame_type = VP8_LAST_FRAME;
    ltr_image(ltr, &ref.img);
    // This replaces the library's LAST reference, so it has to happen before the frame that
    // predicts from it is decoded.
    vpx_codec_err_t rc = vpx->lib->codec_control_(&vpx->dec, VP8_SET_REFERENCE, &ref);
    if (rc != VPX_CODEC_OK) {
        PJ_LOG(2, (THIS_FILE, "vpx_codec_control `%s` failed : %s", "VP8_SET_REFERENCE",
                   ko_vpx_err_text(vpx, rc)));
        return PJMEDIA_ERROR;
    }
    // The frame's probabilities build on the entropy context, so it must go with the picture just
    // set. With the default-context option store_ltr saves no context, and ltr->entropy_ctx must
    // then not be used; the two methods have to test the same option.
    if (vpx->param.common_param.use_default_frame_context_for_ltrp)
        rc = vpx->lib->codec_control_(&vpx->dec, VP8D_RESET_ENTROPY_CONTEXT);
    else
        rc = vpx->lib->codec_control_(&vpx->dec, VP8D_SET_ENTROPY_CONTEXT,
                                      (vp8_entropy_context_t *)ltr->entropy_ctx);
    if (rc != VPX_CODEC_OK) {
        PJ_LOG(2, (THIS_FILE, "vpx_codec_control `%s` failed : %s", "entropy context",
                   ko_vpx_err_text(vpx, rc)));
        return PJMEDIA_ERROR;
    }
    return PJ_SUCCESS;
}

/* Keeps the decoder's LAST reference (bordered) and entropy context as
 * the LTR of the output's index. */
pj_status_t store_ltr(ko_vpx_codec *vpx, pj_uint8_t index, pj_uint16_t rtp_id)
{
    // Must run after the frame is decoded and before the next one, while LAST still belongs to
    // this output. The caller checks the fit first, because the image handed to the copy holds
    // only a start address and no capacity.
    ko_ltr_frame *ltr = nullptr;
    pj_status_t st = ko_ltr_frame_pool_take(vpx->dec_ltr, index, &ltr);
    if (st != PJ_SUCCESS)
        return st;
    vpx_image_t img;
    pj_bzero(&img, sizeof(img));
    img.img_data = (unsigned char *)ltr->picture.data;
    // The library writes the pixels straight into the LTR's block and fills img with the size,
    // planes and strides it used. These are then saved for ltr_image.
    vpx_codec_err_t rc = vpx->lib->codec_control_(&vpx->dec, VP8D_COPY_LAST_REF_BORDERED, &img);
    if (rc != VPX_CODEC_OK)
        return PJMEDIA_ERROR;
    /* The copy records the aligned size, which the restore rule compares. */
    ltr->picture.width = img.d_w;
    ltr->picture.height = img.d_h;
    for (int p = 0; p < 3; ++p) {
        ltr->picture.planes[p] = img.planes[p];
        ltr->picture.stride[p] = img.stride[p];
    }
    if (!vpx->param.common_param.use_default_frame_context_for_ltrp) {
        rc = vpx->lib->codec_control_(&vpx->dec, VP8D_GET_ENTROPY_CONTEXT,
                                      (vp8_entropy_context_t *)ltr->entropy_ctx);
        if (rc != VPX_CODEC_OK)
            return PJMEDIA_ERROR;
    }
    // The id is the RTP sequence number of the frame's first packet, handed down from
    // decode_locked. Index and id together name one LTR, since an index can be used again.
    ltr->rtp_id = rtp_id;
    return PJ_SUCCESS;
}

/* Checks the library's picture and copies it into the output buffer,
 * announcing a new size and a full reference refresh. */
pj_status_t check_and_copy(ko_vpx_codec *vpx, const vpx_image_t *img, pjmedia_frame *output)
{
    // The copy below assumes three planes of 8-bit samples with chroma halved both ways, so
    // another format cannot go through it.
    if (img->fmt != VPX_IMG_FMT_I420) {
        PJ_LOG(2, (THIS_FILE, "Decoded picture format %d not supported", (int)img->fmt));
        return PJ_ENOTSUP;
    }
    // Odd sizes are rounded down so that the chroma planes are exactly half: a 641 x 481 picture
    // goes out as 640 x 480.
    const unsigned w = img->d_w & ~1u, h = img->d_h & ~1u;
    pjmedia_video_apply_fmt_param *cur = &vpx->dec_vafp;
    if (w != cur->size.w || h != cur->size.h) {
        PJ_LOG(4, (THIS_FILE,
                   "Decoded video format changed: %d x %d -> %d x %d. Raw vpx output: "
                   "resolution %d x %d, display resolution %d x %d, strides: "
                   "[Y: %d, U: %d, V: %d]",
                   cur->size.w, cur->size.h, w, h, img->w, img->h, img->d_w, img->d_h,
                   img->stride[0], img->stride[1], img->stride[2]));
        if (img->d_w < 2 || img->d_h < 2) {
            PJ_LOG(2, (THIS_FILE, "invalid resolution"));
            return PJ_ENOTSUP;
        }
        if (img->d_w > KO_VPX_MAX_DEC_DIM || img->d_h > KO_VPX_MAX_DEC_DIM) {
            PJ_LOG(2, (THIS_FILE, "Decoded video size too big, max resolution is %d x %d",
                       KO_VPX_MAX_DEC_DIM, KO_VPX_MAX_DEC_DIM));
            return PJ_ENOTSUP;
        }
        // The new layout is built in a local and becomes dec_vafp only after the output buffer is
        // large enough. If growing fails the old size stands, and the next frame of the new size
        // comes through this branch again.
        pjmedia_video_apply_fmt_param vafp;
        pj_status_t st = ko_vpx_i420_layout(w, h, &vafp);
        if (st != PJ_SUCCESS)
            return st;
        // The buffer only grows here. A switch to a smaller picture keeps the larger one, so going
        // back up needs no new allocation.
        if (vafp.framebytes > vpx->dec_out_size) {
            st = ko_vpx_buf_grow(vpx, &vpx->dec_out, &vpx->dec_out_size, vafp.framebytes);
            // PJ_EINVALIDOP is passed on as it is, to keep a size over the cap apart from a failed
            // allocation, which is reported as PJ_ENOMEM.
            if (st == PJ_EINVALIDOP) {
                PJ_LOG(1, (THIS_FILE, "check_decode_result: required dec output buffer "
                                      "exceed cap"));
                return st;
            }
            if (st != PJ_SUCCESS) {
                PJ_LOG(1, (THIS_FILE, "check_decode_result: dec output buffer re-allocation "
                                      "failed"));
                return PJ_ENOMEM;
            }
            PJ_LOG(4, (THIS_FILE, "check_decode_result: dec output buffer grows to %d",
                       (int)vpx->dec_out_size));
        }
        PJ_LOG(4, (THIS_FILE,
                   "Decoded video format changed: bytes per frame %zu -> %zu, buffer size %u",
                   cur->framebytes, vafp.framebytes, (unsigned)vpx->dec_out_size));
        *cur = vafp;
        // The event below is given dec_fmt, so the new size has to be in it before the event is
        // posted.
        vpx->param.dec_fmt.det.vid.size.w = w;
        vpx->param.dec_fmt.det.vid.size.h = h;
        if (!vpx->param.no_fmt_changed_event)
            ko_vpx_post_event(vpx, PJMEDIA_EVENT_FMT_CHANGED, &vpx->param.dec_fmt,
                              PJMEDIA_DIR_DECODING);
    }
    // The size before rounding is kept, since the library's references follow it and not the even
    // output size: at 641 wide, dec_pic_w is 641 while the output is 640. decode_one_frame and
    // restore_ltr rely on these two fields being current.
    vpx->dec_pic_w = img->d_w;
    vpx->dec_pic_h = img->d_h;

    // A refresh is announced only when LAST, GOLDEN and ALTREF were all replaced by this frame.
    // With one of them left over, a later frame could still predict from an older picture. A
    // failed query counts as no refresh.
    int updates = 0;
    if (vpx->lib->codec_control_(&vpx->dec, VP8D_GET_LAST_REF_UPDATES, &updates) ==
            VPX_CODEC_OK &&
        (updates & (VP8_LAST_FRAME | VP8_GOLD_FRAME | VP8_ALTR_FRAME)) ==
            (VP8_LAST_FRAME | VP8_GOLD_FRAME | VP8_ALTR_FRAME)) {
        vpx->last_refs_refresh_ms = ko_vpx_now_ms(vpx);
        ko_vpx_post_event(vpx, PJMEDIA_EVENT_VIDEO_REFS_REFRESHED, nullptr,
                          PJMEDIA_DIR_DECODING);
    }

    // Rows are copied one at a time because the library's stride can be wider than the picture,
    // while the output is packed without gaps. At 640 x 480 that writes 307200 bytes of Y and
    // 76800 each of U and V, 460800 in all.
    pj_uint8_t *dst = vpx->dec_out;
    for (int p = 0; p < 3; ++p) {
        const unsigned pw = p ? w / 2 : w, ph = p ? h / 2 : h;
        const pj_uint8_t *src = img->planes[p];
        for (unsigned y = 0; y < ph; ++y) {
            memcpy(dst, src, pw);
            dst += pw;
            src += img->stride[p];
        }
    }
    output->type = PJMEDIA_FRAME_TYPE_VIDEO;
    output->fmt_id = vpx->param.dec_fmt.id;
    // The output borrows the codec's buffer and does not own it. The next decode overwrites it,
    // and growing it may replace the pointer, so the caller must finish with the picture or copy
    // it before then.
    output->buf = vpx->dec_out;
    output->size = cur->framebytes;
    output->capacity = vpx->dec_out_size;
    output->width = (pj_uint16_t)w;
    output->height = (pj_uint16_t)h;
    return PJ_SUCCESS;
}

/* Decodes the len bytes of the input buffer into output. */
pj_status_t decode_one_frame(ko_vpx_codec *vpx, pj_size_t len, pjmedia_frame *output)
{
    // Filled only when vp8_key_frame_size returns true; the order of the && below keeps them from
    // being read otherwise.
    unsigned kw, kh;
    if (vp8_key_frame_size(vpx->dec_in, len, &kw, &kh) &&
        (kw > KO_VPX_MAX_DEC_DIM || kh > KO_VPX_MAX_DEC_DIM)) {
        /* Refused unseen: the library would allocate and fill the whole
         * announced picture. The references are now behind the sender's. */
        PJ_LOG(2, (THIS_FILE, "Decoded video size too big, max resolution is %d x %d",
                   KO_VPX_MAX_DEC_DIM, KO_VPX_MAX_DEC_DIM));
        vpx->need_keyframe = PJ_TRUE;
        return PJ_ENOTSUP;
    }
    vpx_codec_err_t rc =
        vpx->lib->codec_decode(&vpx->dec, vpx->dec_in, (unsigned)len, nullptr, 1);
    if (rc != VPX_CODEC_OK) {
        PJ_LOG(1, (THIS_FILE, "vpx_decode_one_frame failed : %s", ko_vpx_err_text(vpx, rc)));
        // After either of these errors the references can no longer be relied on, so need_keyframe
        // makes decode_locked hold back later inter frames before they reach the library. Other
        // errors leave the flag as it was.
        if (rc == VPX_CODEC_UNSUP_BITSTREAM || rc == VPX_CODEC_CORRUPT_FRAME) {
            vpx->need_keyframe = PJ_TRUE;
            return PJMEDIA_CODEC_EKEYFRAMENEEDED;
        }
        return PJMEDIA_ERROR;
    }
    // The sender's hash is compared before the picture is fetched, so a mismatching picture is not
    // copied to the output. If the library cannot supply a hash, the comparison is skipped and
    // decoding goes on.
    if (output->has_frame_hash) {
        pj_uint16_t hash = 0;
        if (vpx->lib->codec_get_frame_hash(&vpx->dec, &hash) == VPX_CODEC_OK &&
            hash != output->frame_hash) {
            PJ_LOG(1, (THIS_FILE, "vpx_decode_one_frame failed : crc mismatch"));
            return PJMEDIA_CODEC_EFRAMEHASH;
        }
    }
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t *img = vpx->lib->codec_get_frame(&vpx->dec, &iter);
    // Stays PJ_ENOTFOUND when the library gives no picture. That is no error here: the call still
    // succeeds with the output left empty as decode_locked set it, but no LTR is stored.
    pj_status_t copied = PJ_ENOTFOUND;
    if (img) {
        copied = check_and_copy(vpx, img, output);
        if (copied != PJ_SUCCESS)
            return copied;
    }
    // The pool is cleared before the store further down. In the other order, a key frame that is
    // itself marked as an LTR would be thrown away at once.
    if (is_key_frame(output->bit_info) &&
        vpx->param.common_param.clear_ltr_pool_after_keyframe && vpx->dec_ltr) {
        PJ_LOG(4, (THIS_FILE, "Clearing out pool after receiving KF"));
        ko_ltr_frame_pool_clear(vpx->dec_ltr);
    }
    if (!output->ltr_marked)
        return PJ_SUCCESS;
    // This value stands when no store is tried, because there is no picture, the pool is off or
    // the picture is too wide. It leads to the same clearing of ltr_marked as a failed store.
    pj_status_t st = PJ_EIGNORED;
    if (copied == PJ_SUCCESS && dec_pool_on(vpx) &&
        vpx->dec_pic_w <= (unsigned)vpx->param.common_param.ltr_frame_max_width) {
        /* The pool's blocks hold max_width x 3/4 of it: a portrait, square
         * or tall picture may not fit even when its width does. */
        st = ko_ltr_frame_pool_check_fit(vpx->dec_ltr, ko_vpx_align16(vpx->dec_pic_w),
                                         ko_vpx_align16(vpx->dec_pic_h));
        if (st != PJ_SUCCESS)
            PJ_LOG(4, (THIS_FILE, "LTR %u of %u x %u does not fit the pool's block",
                       output->ltr_index, vpx->dec_pic_w, vpx->dec_pic_h));
        else
            st = store_ltr(vpx, output->ltr_index, output->ltr_rtp_id);
        // A picture too large for the block was already logged above at a lower level, so it is
        // not reported again as a failure.
        if (st != PJ_SUCCESS && st != PJ_ETOOSMALL)
            PJ_LOG(2, (THIS_FILE, "Decoder could not save LTR due to error %d", st));
    }
    // The mark is withdrawn so that neither decode_locked nor the receiver of the output takes
    // this index for a stored LTR. The picture itself is good, so the result is still success.
    if (st != PJ_SUCCESS)
        output->ltr_marked = 0;
    return PJ_SUCCESS;
}

/* Concatenates the packets' payloads into the input buffer; the bytes
 * gathered. */
pj_size_t gather_payload(ko_vpx_codec *vpx, pj_size_t count, const pjmedia_frame packets[])
{
    // Only bytes past each packet's payload_offset count: two packets of 1200 bytes with offset 4
    // need 2392. The 64-bit sum cannot wrap where pj_size_t is 32 bits, so the cap is tested
    // against the real total.
    pj_uint64_t needed = 0;
    for (pj_size_t i = 0; i < count; ++i)
        if (packets[i].buf && packets[i].size > packets[i].payload_offset)
            needed += packets[i].size - packets[i].payload_offset;
    if (needed > vpx->dec_in_size) {
        // Failing to grow does not end the call. The copy loop checks each packet against the size
        // the buffer really has and leaves out those that do not fit.
        if (needed <= KO_VPX_BUF_CAP) {
            if (ko_vpx_buf_grow(vpx, &vpx->dec_in, &vpx->dec_in_size, (pj_size_t)needed) ==
                PJ_SUCCESS)
                PJ_LOG(4, (THIS_FILE, "ko_vpx_codec_decode: dec input buffer grows to %d",
                           (int)vpx->dec_in_size));
            else
                PJ_LOG(3, (THIS_FILE, "ko_vpx_codec_decode: dec input buffer re-allocation "
                                      "failed: potential pkt drop"));
        } else {
            PJ_LOG(3, (THIS_FILE, "ko_vpx_codec_decode: required dec input buffer exceeds "
                                  "cap: potential pkg drop"));
        }
    }
    pj_size_t len = 0;
    for (pj_size_t i = 0; i < count; ++i) {
        const pjmedia_frame &p = packets[i];
        if (!p.buf || p.size <= p.payload_offset)
            continue;
        const pj_size_t n = (pj_size_t)(p.size - p.payload_offset);
        // Written as a subtraction because len never exceeds dec_in_size, whereas len + n could
        // overflow. With 1000 bytes of buffer and 900 used, a 200-byte payload is compared with
        // 100 and dropped.
        if (n > vpx->dec_in_size - len) {
            PJ_LOG(1, (THIS_FILE, "ko_vpx_codec_decode: buffer too small, packet dropped"));
            continue;
        }
        memcpy(vpx->dec_in + len, (const pj_uint8_t *)p.buf + p.payload_offset, n);
        len += n;
    }
    return len;
}

// The caller must hold dec_lock, as everything here reads or changes the decoder state. Output
// fields are set before any decoding, so an early return after that point still leaves the frame's
// flags and timestamp with an empty picture.
pj_status_t decode_locked(ko_vpx_codec *vpx, pj_size_t count, pjmedia_frame packets[],
                          pjmedia_frame *output)
{
    if (!vpx->opened || !vpx->dec_inited)
        return PJ_EUNKNOWN;
    if (count == 0) {
        // A null buffer of length 0 is the library's flush request. One pending picture is fetched
        // and discarded, and output is not touched.
        if (vpx->lib->codec_decode(&vpx->dec, nullptr, 0, nullptr, 1) != VPX_CODEC_OK)
            return PJMEDIA_ERROR;
        vpx_codec_iter_t iter = nullptr;
        (void)vpx->lib->codec_get_frame(&vpx->dec, &iter);
        return PJ_SUCCESS;
    }
    const pjmedia_frame &first = packets[0];
    const vid_decoder_params_t &dp = vpx->param.decoder_param;
    const vid_common_params_t &cp = vpx->param.common_param;
    const pj_uint64_t start_ms = ko_vpx_now_ms(vpx);

    // A bit set on any packet counts for the whole frame. The other metadata, such as the hash,
    // the LTR mark and the extras, comes from the first packet alone.
    pj_uint32_t flags = 0;
    for (pj_size_t i = 0; i < count; ++i)
        flags |= packets[i].bit_info;
    output->type = PJMEDIA_FRAME_TYPE_NONE;
    output->size = 0;
    output->bit_info = flags;
    output->timestamp = first.timestamp;
    output->fmt_id = vpx->param.dec_fmt.id;
    output->has_frame_hash = first.has_frame_hash;
    output->frame_hash = first.has_frame_hash ? first.frame_hash : 0;
    output->ltr_marked = first.ltr_marked;
    output->ltr_index = first.ltr_marked ? first.ltr_index : 0;
    // The first packet's sequence number becomes the LTR's id, which store_ltr saves if the frame
    // is kept.
    output->ltr_rtp_id = first.ltr_marked ? first.rtp_seq : 0;
    output->ltr_missing = 0;
    output->has_extra1 = first.has_extra1;
    if (first.has_extra1)
        output->extra1 = first.extra1;
    output->has_extra2 = first.has_extra2;
    if (first.has_extra2)
        output->extra2 = first.extra2;

    const pj_size_t len = gather_payload(vpx, count, packets);
    // Without payload there is nothing to decode, so the call succeeds with an empty output. This
    // comes before the key-frame test, so it neither ends the wait for a key frame nor counts as
    // an error.
    if (len == 0) {
        PJ_LOG(1, (THIS_FILE, "input_frame_len == 0"));
        return PJ_SUCCESS;
    }

    const pj_bool_t key = is_key_frame(flags);
    // A key frame ends the wait, and so does an LTRP when use_ltrp_for_vpx_failure is set. Other
    // frames are counted as errors and never reach the library, since they would predict from
    // references known to be bad.
    if (vpx->need_keyframe) {
        if (key || (dp.use_ltrp_for_vpx_failure && first.is_ltrp)) {
            vpx->need_keyframe = PJ_FALSE;
        } else {
            ++vpx->dec_stat.errors;
            if (first.is_ltrp)
                PJ_LOG(4, (THIS_FILE, "Ignoring LTRP with ref index %u since we need key frame",
                           first.ltrp_ref_index));
            return PJMEDIA_CODEC_EKEYFRAMENEEDED;
        }
    }

    pj_status_t result;
    // An LTRP takes this path only if the pool is on, because its reference must be put back
    // before decoding. A real key frame predicts from nothing and needs no restore.
    if (dec_pool_on(vpx) && !key && first.is_ltrp) {
        pj_status_t st = restore_ltr(vpx, first.ltrp_ref_index);
        if (st == PJ_ENOTFOUND)
            output->ltr_missing = 1;
        if (st == PJ_SUCCESS)
            st = decode_one_frame(vpx, len, output);
        // Restore and decode failures both come back as PJMEDIA_CODEC_EFAILEDLTRP. The caller
        // tells a missing LTR from the rest by ltr_missing, and the log holds the original code.
        if (st != PJ_SUCCESS) {
            PJ_LOG(3, (THIS_FILE, "Decode LTRP frame with LTRP ref index %u from LTR pool "
                                  "failed with error %d",
                       first.ltrp_ref_index, st));
            ++vpx->dec_stat.errors;
            return PJMEDIA_CODEC_EFAILEDLTRP;
        }
        if (cp.enable_ltrp_logs)
            PJ_LOG(3, (THIS_FILE, "decoded LTRP with LTRP ref index %u successfully",
                       first.ltrp_ref_index));
        // ltr_marked is read again after decoding because decode_one_frame clears it when the LTR
        // was not stored. dec_last_ltr therefore moves only to an index that was.
        if (output->ltr_marked)
            vpx->dec_last_ltr = output->ltr_index;
        result = PJ_SUCCESS;
    } else if (flags & PJMEDIA_VID_FRM_LTRP) {
        // No LTR is loaded on this path: the frame is decoded against whatever references the
        // library already holds.
        pj_status_t st = decode_one_frame(vpx, len, output);
        if (st != PJ_SUCCESS) {
            PJ_LOG(4, (THIS_FILE, "Decode LTRP frame failed with error %d", st));
            ++vpx->dec_stat.errors;
            return PJMEDIA_CODEC_EFAILEDLTRP;
        }
        PJ_LOG(4, (THIS_FILE, "decoded LTRP successfully"));
        if (output->ltr_marked)
            vpx->dec_last_ltr = output->ltr_index;
        result = PJ_SUCCESS;
    } else {
        // Key frames and ordinary inter frames come here. Their error codes are returned
        // unchanged, so a request for a key frame reaches the caller as such.
        result = decode_one_frame(vpx, len, output);
        if (result != PJ_SUCCESS) {
            ++vpx->dec_stat.errors;
            return result;
        }
        /* The golden reference index rides on every packet as the
         * extension tag the stream copies from the "LT" extension. */
        if ((flags & PJMEDIA_VID_FRM_GOLDEN) && pjmedia_vid_codec_frames_same_tag(count, packets)) {
            // The tag names one reference for the whole frame, which is why it is used only when
            // the packets agree on it. A golden frame handled here does not update dec_last_ltr,
            // even if it is marked.
            pj_status_t st = pjmedia_vid_encode_session_controller_set_decoding_reference(
                vpx->esc, PJ_FALSE, nullptr, first.ext_tag);
            /* The frame is decoded and shown either way: a reference the
             * controller cannot keep (reference frames off, or no
             * controller) is no decode error. */
            if (st != PJ_SUCCESS && st != PJMEDIA_EVID_INVCAP)
                PJ_LOG(4, (THIS_FILE, "Set decoding reference frame failed with error %d", st));
        } else if (output->ltr_marked) {
            vpx->dec_last_ltr = output->ltr_index;
        }
    }
    // Reached only after a successful decode, so failed frames do not enter the time and size
    // statistics. Should the clock not have advanced, the duration is 0 and not a wrapped unsigned
    // value.
    const pj_uint64_t end_ms = ko_vpx_now_ms(vpx);
    ko_vpx_stat_frame(vpx, PJMEDIA_DIR_DECODING,
                      (pj_uint32_t)(end_ms > start_ms ? end_ms - start_ms : 0), len);
    return result;
}

} // namespace

// Only the library's own initialisation can fail the open once the arguments pass. A pool, buffer
// or postprocessing setting that cannot be made is logged and the decoder works without it;
// decoding tries to grow its buffers again when a frame needs them.
PJ_DEF(pj_status_t) ko_vpx_decoder_open(ko_vpx_codec *vpx)
{
    if (!vpx || !vpx->lib)
        return PJ_EINVAL;
    vid_decoder_params_t &dp = vpx->param.decoder_param;
    vid_common_params_t &cp = vpx->param.common_param;

    vpx_codec_dec_cfg_t cfg;
    pj_bzero(&cfg, sizeof(cfg));
    cfg.threads = 1;
    vpx->dec_iface = vpx->lib->vp8_dx ? vpx->lib->vp8_dx() : nullptr;
    // Starts as an error so that a library without a VP8 decoder interface fails in the same test
    // as a failed initialisation.
    vpx_codec_err_t rc = VPX_CODEC_ERROR;
    if (vpx->dec_iface)
        rc = (vpx->lib->codec_dec_init_ver ? vpx->lib->codec_dec_init_ver
                                           : vpx_codec_dec_init_ver)(
            &vpx->dec, vpx->dec_iface, &cfg,
            dp.enable_vpx_postproc ? VPX_CODEC_USE_POSTPROC : 0, VPX_DECODER_ABI_VERSION);
    if (rc != VPX_CODEC_OK) {
        PJ_LOG(1, (THIS_FILE, "vpx_codec_open failed: %s", ko_vpx_err_text(vpx, rc)));
        return PJ_ENOMEM;
    }
    vpx->dec_inited = PJ_TRUE;
    vpx->need_keyframe = PJ_FALSE;
    vpx->dec_pic_w = vpx->dec_pic_h = 0;

    if (cp.enable_ltr_pool) {
        if (dp.ltr_pool_hold_list_max_frames > 0) {
            pj_size_t block = 0;
            pj_status_t st = ko_ltr_frame_pool_block_size(cp.ltr_frame_max_width, &block);
            // The codec's separate buffer pool is preferred for the LTR blocks, with its general
            // pool as the fallback.
            if (st == PJ_SUCCESS)
                st = ko_ltr_frame_pool_create(vpx->buf_pool ? vpx->buf_pool : vpx->pool, 1,
                                              (pj_size_t)dp.ltr_pool_hold_list_max_frames,
                                              block, cp.enable_ltrp_logs, &vpx->dec_ltr);
            if (st != PJ_SUCCESS) {
                PJ_LOG(2, (THIS_FILE, "Decoder LTR pool creation failed: %d", st));
                // With dec_ltr null, dec_pool_on is false and LTRPs are decoded without a restore.
                vpx->dec_ltr = nullptr;
            }
        } else {
            PJ_LOG(2, (THIS_FILE, "ltr pool is enabled, but ltr pool hold list capacity is 0"));
            // cp refers to the codec's own parameters, so this turns the pool off for later calls
            // too: ko_vpx_ack_reference_frame then acknowledges directly and does not file an LTRP
            // request.
            cp.enable_ltr_pool = 0;
        }
    }

    // An unknown or unusable size leaves the layout zeroed. The first decoded picture then differs
    // from it and is announced as a format change.
    pjmedia_rect_size size = vpx->param.dec_fmt.det.vid.size;
    pj_bzero(&vpx->dec_vafp, sizeof(vpx->dec_vafp));
    if (size.w && size.h && ko_vpx_i420_layout(size.w, size.h, &vpx->dec_vafp) != PJ_SUCCESS)
        pj_bzero(&vpx->dec_vafp, sizeof(vpx->dec_vafp));
    // The starting guess is a quarter of the raw picture: 1280 x 720 in I420 is 1382400 bytes,
    // which gives 345600. gather_payload grows the buffer if a frame needs more.
    pj_size_t in_size = vpx->dec_vafp.framebytes / 4;
    if (in_size && ko_vpx_buf_grow(vpx, &vpx->dec_in, &vpx->dec_in_size, in_size) != PJ_SUCCESS)
        PJ_LOG(3, (THIS_FILE, "Decoder input buffer of %u bytes not made", (unsigned)in_size));
    /* The server's maximum may ask for more than any working buffer holds. */
    pj_uint64_t out_size = (pj_uint64_t)dp.vpx_max_width * dp.vpx_max_height * 3 / 2;
    // The request is clamped, not refused, so a large configured maximum still yields a buffer.
    // check_and_copy later judges each picture by its real size.
    if (out_size > KO_VPX_BUF_CAP)
        out_size = KO_VPX_BUF_CAP;
    if (out_size &&
        ko_vpx_buf_grow(vpx, &vpx->dec_out, &vpx->dec_out_size, (pj_size_t)out_size) !=
            PJ_SUCCESS)
        PJ_LOG(3, (THIS_FILE, "Decoder output buffer of %u bytes not made",
                   (unsigned)out_size));

    // The postprocessing control depends on VPX_CODEC_USE_POSTPROC having been given at
    // initialisation, so both are governed by the same option.
    if (dp.enable_vpx_postproc) {
        vp8_postproc_cfg_t pp;
        pp.post_proc_flag = dp.vpx_pp_flags;
        pp.deblocking_level = dp.vpx_pp_deblocking_level;
        pp.noise_level = 0;
        rc = vpx->lib->codec_control_(&vpx->dec, VP8_SET_POSTPROC, &pp);
        if (rc != VPX_CODEC_OK)
            PJ_LOG(2, (THIS_FILE, "vpx_codec_control `%s` failed : %s", "VP8_SET_POSTPROC",
                       ko_vpx_err_text(vpx, rc)));
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_vpx_decode(pjmedia_vid_codec *codec, pj_size_t count,
                                  pjmedia_frame packets[], unsigned out_size,
                                  pjmedia_frame *output)
{
    // The size of the caller's buffer does not matter, because the picture is returned in the
    // codec's own buffer.
    PJ_UNUSED_ARG(out_size);
    ko_vpx_codec *vpx = vpx_of(codec);
    /* A flush has no packets to give. */
    if (!vpx || (count && !packets) || !output)
        return PJ_EINVAL;
    if (vpx->dir != PJMEDIA_DIR_DECODING)
        return PJ_EINVAL;
    // Held until the method returns, which covers the whole of decode_locked, including the events
    // it posts.
    ko_vpx_lock_guard guard(vpx->dec_lock);
    return decode_locked(vpx, count, packets, output);
}

// Walks the descriptor in wire order, so each optional byte must be consumed before the next can
// be found. A read past the end returns the cursor's error, and info may then be partly filled and
// must not be used.
PJ_DEF(pj_status_t) ko_vpx_get_frame_info(pjmedia_vid_codec *codec, unsigned pt,
                                          const pj_uint8_t *data, pj_size_t len,
                                          pjmedia_vid_frame_info *info)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    if (!vpx || !info || (pt != kPtVp8 && pt != kPtVp9))
        return PJ_EINVAL;
    pj_bzero(info, sizeof(*info));
    ko_bytebuf rd;
    pj_status_t st = ko_bytebuf_init(&rd, data, len);
    if (st != PJ_SUCCESS)
        return st;
    // standard_formats switches on both the T/K handling and the RFC key-frame test, whatever the
    // separate options say.
    const pj_bool_t tk_fix =
        vpx->param.decoder_param.vpx_payload_descriptor_t_k_fix || vpx->param.standard_formats;
    const pj_bool_t rfc_key =
        vpx->param.decoder_param.vpx_rfc_keyframe || vpx->param.standard_formats;

    pj_uint8_t b0;
    if ((st = ko_bytebuf_read(&rd, &b0, 1)) != PJ_SUCCESS)
        return st;
    if (b0 & kDescS)
        info->flags |= PJMEDIA_VID_FRM_INFO_START_OF_PARTITION;
    if (b0 & kDescX) {
        pj_uint8_t ext;
        if ((st = ko_bytebuf_read(&rd, &ext, 1)) != PJ_SUCCESS)
            return st;
        if (ext & kExtT)
            info->flags |= PJMEDIA_VID_FRM_INFO_HAS_TID;
        if (ext & kExtL)
            info->flags |= PJMEDIA_VID_FRM_INFO_HAS_TL0PICIDX;
        if (ext & kExtI) {
            pj_uint8_t id;
            if ((st = ko_bytebuf_read(&rd, &id, 1)) != PJ_SUCCESS)
                return st;
            // The short form is 7 bits. If M is set, these bits become the high part of a 15-bit
            // id: bytes 0x81 0x05 give (1 << 8) | 5, which is 261.
            info->picture_id = id & 0x7f;
            if (id & kPicIdM) {
                pj_uint8_t lo;
                if ((st = ko_bytebuf_read(&rd, &lo, 1)) != PJ_SUCCESS)
                    return st;
                info->picture_id = (pj_uint16_t)(((id & 0x7f) << 8) | lo);
            }
        }
        // This byte sits between the picture id and the TID/Y/KEYIDX byte. Skipping it would shift
        // all that follows, desc_len included.
        if (ext & kExtL) {
            if ((st = ko_bytebuf_read(&rd, &info->tl0picidx, 1)) != PJ_SUCCESS)
                return st;
        }
        /* The TID/Y/KEYIDX byte is there with T or K; the old form read it
         * only with T and misread the payload after it. */
        if ((ext & kExtT) || (tk_fix && (ext & kExtK))) {
            pj_uint8_t tyk;
            if ((st = ko_bytebuf_read(&rd, &tyk, 1)) != PJ_SUCCESS)
                return st;
            if (tyk & kTidY)
                info->flags |= PJMEDIA_VID_FRM_INFO_LAYER_SYNC;
            // TID is the top two bits and counts only with T; when the byte is there for K alone,
            // tid stays 0. With T set, 0xA0 gives tid 2 and also has the Y bit.
            if (ext & kExtT)
                info->tid = (pj_uint8_t)(tyk >> 6);
        }
    }
    // Taken before the key-frame test reads on, so that the first payload byte is not counted as
    // part of the descriptor.
    info->desc_len = rd.pos;
    if (rfc_key) {
        // Only the packet that starts partition 0 carries the frame tag, whose lowest bit is 0 for
        // a key frame. For the frame's other packets key_frame stays 0, which here does not mean
        // that the frame is an inter frame.
        if ((b0 & kDescS) && (b0 & kDescPid) == 0) {
            pj_uint8_t p0;
            if ((st = ko_bytebuf_read(&rd, &p0, 1)) != PJ_SUCCESS)
                return st;
            info->key_frame = (p0 & 1) == 0;
        }
    } else {
        info->key_frame = (b0 & kDescN) == 0;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_vpx_get_reference_index(pjmedia_vid_codec *codec, unsigned dir,
                                                pj_uint8_t *index)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    if (!vpx || !index)
        return PJ_EINVAL;
    // One codec works in one direction, so asking about the other is reported as a caller's error
    // and does not reach the controller.
    if (dir != (unsigned)vpx->dir)
        return PJ_EBUG;
    return pjmedia_vid_encode_session_controller_get_reference_index(vpx->esc, vpx->dir, index);
}

PJ_DEF(pj_status_t) ko_vpx_ack_reference_frame(pjmedia_vid_codec *codec, unsigned dir,
                                               pj_uint8_t index, pj_uint16_t rtp_id)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    if (!vpx)
        return PJ_EINVAL;
    if (dir != (unsigned)vpx->dir)
        return PJ_EBUG;
    // With the LTR pool on, the acknowledgement is filed as an LTRP request holding index and id,
    // which ko_vpx_get_reference_frame takes up later. Without the pool the controller is given
    // the index alone.
    if (vpx->param.common_param.enable_ltr_pool)
        return pjmedia_vid_encode_session_controller_set_ltrp_request(
            vpx->esc, index, rtp_id, vpx->param.common_param.enable_ltrp_logs);
    return pjmedia_vid_encode_session_controller_ack_reference(vpx->esc, vpx->dir, index);
}

PJ_DEF(pj_status_t) ko_vpx_hold_ltr(pjmedia_vid_codec *codec, pj_uint8_t index,
                                    pj_uint16_t *rtp_id)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    if (!vpx || !rtp_id)
        return PJ_EINVAL;
    const bool enc = vpx->dir == PJMEDIA_DIR_ENCODING;
    if (!enc && vpx->dir != PJMEDIA_DIR_DECODING)
        return PJ_EINVAL;
    // Each direction has its own pool and lock, and the two must be picked together. The guard
    // also spans the second lookup below, so the LTR cannot be replaced between the hold and the
    // size check.
    ko_vpx_lock_guard guard(enc ? vpx->enc_lock : vpx->dec_lock);
    ko_ltr_frame_pool *pool = enc ? vpx->enc_ltr : vpx->dec_ltr;
    if (!vpx->param.common_param.enable_ltr_pool || !pool)
        return PJ_EIGNORED;
    const pj_uint32_t idx = index & 0xFFu;
    pj_uint32_t width = 0;
    pj_status_t st = ko_ltr_frame_pool_hold(
        pool, idx,
        enc ? vpx->param.encoder_param.max_ltr_validity_ms
            : vpx->param.decoder_param.max_ltr_validity_ms,
        &width, rtp_id);
    // The size check is optional and for the decoder only; an encoder's hold result is returned as
    // it is.
    if (st != PJ_SUCCESS || enc || !vpx->param.decoder_param.enable_dec_ltr_size_check)
        return st;
    /* A held LTR the decoder could not restore is no use to the peer. */
    ko_ltr_frame *ltr = nullptr;
    if (ko_ltr_frame_pool_find(pool, idx, &ltr) != PJ_SUCCESS ||
        !ko_vpx_ltr_fits_reference(ltr, vpx->dec_pic_w, vpx->dec_pic_h))
        return PJ_ETOOSMALL;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_vpx_get_reference_frame(pjmedia_vid_codec *codec,
                                               pj_bool_t *has_request, pj_uint8_t *index,
                                               pj_uint16_t *rtp_id, pj_bool_t *usable)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    if (!vpx || !has_request || !index || !rtp_id || !usable)
        return PJ_EINVAL;
    pj_bool_t pending = PJ_FALSE;
    pj_uint8_t idx = 0;
    pj_uint16_t id = 0;
    // The request is taken before the encoder lock is acquired. On failure the outputs are left
    // unwritten.
    pj_status_t st =
        pjmedia_vid_encode_session_controller_take_ltrp_request(vpx->esc, &pending, &idx, &id);
    if (st != PJ_SUCCESS)
        return st;
    pj_bool_t ok = PJ_FALSE;
    if (pending) {
        ko_vpx_lock_guard guard(vpx->enc_lock);
        ko_ltr_frame *ltr = nullptr;
        // The id must match as well as the index. If index 3 was stored with id 500 and later
        // stored again with id 620, a request for 3/500 finds an LTR but is not usable. Size and
        // age are not looked at here; ko_vpx_is_ltr_usable tests those.
        ok = vpx->enc_ltr && ko_ltr_frame_pool_find(vpx->enc_ltr, idx, &ltr) == PJ_SUCCESS &&
             ltr->rtp_id == id;
    }
    *has_request = pending;
    *index = idx;
    *rtp_id = id;
    *usable = ok;
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) ko_vpx_is_ltr_usable(pjmedia_vid_codec *codec, pj_uint8_t index,
                                       pj_uint16_t rtp_id)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    if (!vpx)
        return PJ_FALSE;
    ko_vpx_lock_guard guard(vpx->enc_lock);
    ko_ltr_frame *ltr = nullptr;
    pj_status_t st = vpx->enc_ltr ? ko_ltr_frame_pool_find(vpx->enc_ltr, index, &ltr)
                                  : PJ_ENOTFOUND;
    // The status is tested first because ltr is still null when the lookup fails or there is no
    // pool.
    if (st != PJ_SUCCESS || ltr->rtp_id != rtp_id) {
        PJ_LOG(3, (THIS_FILE, "LTRP with LTR (%u/%u) pool_status %d not possible", index,
                   rtp_id, st));
        return PJ_FALSE;
    }
    // The size is that of the encoder's present configuration, so an LTR stored before a change of
    // resolution is turned down.
    const unsigned w = vpx->enc_cfg.g_w, h = vpx->enc_cfg.g_h;
    if (!ko_vpx_ltr_fits_reference(ltr, w, h)) {
        PJ_LOG(3, (THIS_FILE,
                   "Cannot use LTR due to size mismatch LTR size %uw x %uh vs. Current "
                   "%uw x %uh. LTR_index: %u",
                   ltr->picture.width, ltr->picture.height, ko_vpx_align16(w),
                   ko_vpx_align16(h), index));
        return PJ_FALSE;
    }
    // A limit of 0 means that an LTR does not expire by age.
    const pj_uint32_t max_ms = vpx->param.encoder_param.max_ltr_validity_ms;
    if (max_ms == 0)
        return PJ_TRUE;
    pj_timestamp now;
    // A clock set on the pool takes precedence over the system's, so that now can be compared with
    // the LTR's stored time.
    if (vpx->enc_ltr->clock)
        vpx->enc_ltr->clock(vpx->enc_ltr->clock_user, &now);
    else
        pj_get_timestamp(&now);
    // A stored time at or after now gives age 0, as the unsigned difference would otherwise wrap
    // to a huge age. The limit itself still passes: with 2000 ms allowed, an age of 2000 is usable
    // and 2001 is not.
    const pj_uint64_t age = now.u64 > ltr->stored.u64 ? pj_elapsed_msec64(&ltr->stored, &now) : 0;
    if (age <= max_ms)
        return PJ_TRUE;
    PJ_LOG(3, (THIS_FILE, "LTRP with LTR (%u/%u) not possible since it is %ums old ", index,
               rtp_id, (unsigned)age));
    return PJ_FALSE;
}
