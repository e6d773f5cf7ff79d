/* Calls through the video codec table. */
#include <pjmedia/video/vid_codec.h>

#include <pj/errno.h>

namespace {

/* The one place an empty entry becomes PJ_ENOTSUP. */
template <typename Fn, typename... Args>
pj_status_t call(pjmedia_vid_codec *codec, Fn pjmedia_vid_codec_op::*slot, Args... args)
{
    // Checked before the table is read, so the forwarders built on this need no check of the codec
    // themselves. Their other arguments are passed on untested.
    if (!codec || !codec->op)
        return PJ_EINVAL;
    // The member pointer picks the entry at run time, while its type still fixes the signature, so
    // a wrong argument list in a forwarder fails to compile.
    Fn fn = codec->op->*slot;
    // The codec's own status comes back unchanged, so PJ_ENOTSUP may mean an empty entry or the
    // codec's own answer.
    return fn ? fn(codec, args...) : PJ_ENOTSUP;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_vid_codec_init(pjmedia_vid_codec *codec, pj_pool_t *pool)
{
    return call(codec, &pjmedia_vid_codec_op::init, pool);
}

// The limit is written into the caller's structure, which therefore shows the MTU really used
// after the call. This happens even when the codec turns out to have no open entry.
PJ_DEF(pj_status_t) pjmedia_vid_codec_open(pjmedia_vid_codec *codec,
                                           pjmedia_vid_codec_param *param)
{
    // Tested here rather than left to the codec, because enc_mtu is read before the call is
    // forwarded.
    if (!param)
        return PJ_EINVAL;
    /* The value may come from the server's parameters: packets are never
     * larger than the stream sizes them for. */
    if (param->enc_mtu > PJMEDIA_VID_CODEC_MAX_MTU)
        param->enc_mtu = PJMEDIA_VID_CODEC_MAX_MTU;
    return call(codec, &pjmedia_vid_codec_op::open, param);
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_close(pjmedia_vid_codec *codec)
{
    return call(codec, &pjmedia_vid_codec_op::close);
}

// Here param is const and reaches the codec as given; the MTU limit is applied by open alone.
PJ_DEF(pj_status_t) pjmedia_vid_codec_modify(pjmedia_vid_codec *codec,
                                             const pjmedia_vid_codec_param *param)
{
    return call(codec, &pjmedia_vid_codec_op::modify, param);
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_get_param(pjmedia_vid_codec *codec,
                                                pjmedia_vid_codec_param *param)
{
    return call(codec, &pjmedia_vid_codec_op::get_param, param);
}

// Starts one input frame. When has_more comes back true, the rest of the output is fetched with
// encode_more before the next frame is begun. out_size is the room in output's buffer.
PJ_DEF(pj_status_t) pjmedia_vid_codec_encode_begin(pjmedia_vid_codec *codec,
                                                   const pjmedia_vid_encode_opt *opt,
                                                   const pjmedia_frame *input,
                                                   unsigned out_size, pjmedia_frame *output,
                                                   pj_bool_t *has_more)
{
    return call(codec, &pjmedia_vid_codec_op::encode_begin, opt, input, out_size, output,
                has_more);
}

// Takes no input frame: the codec continues from the state that encode_begin left, so it is
// meaningful only after a call that reported more.
PJ_DEF(pj_status_t) pjmedia_vid_codec_encode_more(pjmedia_vid_codec *codec, unsigned out_size,
                                                  pjmedia_frame *output, pj_bool_t *has_more)
{
    return call(codec, &pjmedia_vid_codec_op::encode_more, out_size, output, has_more);
}

// The packets together make up one coded frame, and count is the length of that array, not a
// number of bytes.
PJ_DEF(pj_status_t) pjmedia_vid_codec_decode(pjmedia_vid_codec *codec, pj_size_t count,
                                             pjmedia_frame packets[], unsigned out_size,
                                             pjmedia_frame *output)
{
    return call(codec, &pjmedia_vid_codec_op::decode, count, packets, out_size, output);
}

// Takes no packets, since it asks the codec for a picture to stand in for one that could not be
// decoded.
PJ_DEF(pj_status_t) pjmedia_vid_codec_recover(pjmedia_vid_codec *codec, unsigned out_size,
                                              pjmedia_frame *output)
{
    return call(codec, &pjmedia_vid_codec_op::recover, out_size, output);
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_get_stat(pjmedia_vid_codec *codec, unsigned dir,
                                               pjmedia_vid_codec_stat *stat)
{
    return call(codec, &pjmedia_vid_codec_op::get_stat, dir, stat);
}

// Narrows the query of get_stat by format and implementation. The two use separate table entries,
// so a codec may support one and answer PJ_ENOTSUP for the other.
PJ_DEF(pj_status_t) pjmedia_vid_codec_get_codec_stat(pjmedia_vid_codec *codec, unsigned dir,
                                                     pj_uint32_t fmt_id, pj_uint32_t impl,
                                                     pjmedia_vid_codec_stat *stat)
{
    return call(codec, &pjmedia_vid_codec_op::get_codec_stat, dir, fmt_id, impl, stat);
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_request_keyframe(pjmedia_vid_codec *codec,
                                                       unsigned reason)
{
    return call(codec, &pjmedia_vid_codec_op::request_keyframe, reason);
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_get_frame_info(pjmedia_vid_codec *codec, unsigned pt,
                                                     const pj_uint8_t *data, pj_size_t len,
                                                     pjmedia_vid_frame_info *info)
{
    return call(codec, &pjmedia_vid_codec_op::get_frame_info, pt, data, len, info);
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_get_reference_index(pjmedia_vid_codec *codec,
                                                          unsigned dir, pj_uint8_t *index)
{
    return call(codec, &pjmedia_vid_codec_op::get_reference_index, dir, index);
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_ack_reference_frame(pjmedia_vid_codec *codec,
                                                          unsigned dir, pj_uint8_t index,
                                                          pj_uint16_t rtp_id)
{
    return call(codec, &pjmedia_vid_codec_op::ack_reference_frame, dir, index, rtp_id);
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_set_roi(pjmedia_vid_codec *codec,
                                              const pjmedia_vid_codec_param *param,
                                              const pjmedia_vid_codec_roi *regions,
                                              unsigned count)
{
    return call(codec, &pjmedia_vid_codec_op::set_roi, param, regions, count);
}

// rtp_id is an output. If the codec has no hold_ltr entry it is left as the caller set it, so
// check the status before reading it.
PJ_DEF(pj_status_t) pjmedia_vid_codec_hold_ltr(pjmedia_vid_codec *codec, pj_uint8_t index,
                                               pj_uint16_t *rtp_id)
{
    return call(codec, &pjmedia_vid_codec_op::hold_ltr, index, rtp_id);
}

// The four outputs are written by the codec alone. With PJ_ENOTSUP for an empty entry none has
// been touched, so they need initial values or a status check.
PJ_DEF(pj_status_t) pjmedia_vid_codec_get_reference_frame(pjmedia_vid_codec *codec,
                                                          pj_bool_t *has_request,
                                                          pj_uint8_t *index,
                                                          pj_uint16_t *rtp_id,
                                                          pj_bool_t *usable)
{
    return call(codec, &pjmedia_vid_codec_op::get_reference_frame, has_request, index, rtp_id,
                usable);
}

// Does not go through call: its result is a truth value, and a nonzero status such as PJ_ENOTSUP
// would read as usable.
PJ_DEF(pj_bool_t) pjmedia_vid_codec_is_ltr_usable(pjmedia_vid_codec *codec, pj_uint8_t index,
                                                  pj_uint16_t rtp_id)
{
    if (!codec || !codec->op || !codec->op->is_ltr_usable)
        return PJ_FALSE;
    // Any nonzero answer is brought to PJ_TRUE, so callers may compare with it directly.
    return codec->op->is_ltr_usable(codec, index, rtp_id) ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_prepare_encoder(pjmedia_vid_codec *codec, unsigned dir,
                                                      const pjmedia_vid_codec_param *param)
{
    return call(codec, &pjmedia_vid_codec_op::prepare_encoder, dir, param);
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_deactivate_all(pjmedia_vid_codec *codec)
{
    return call(codec, &pjmedia_vid_codec_op::deactivate_all);
}

// Tests the entry itself for the same reason as is_ltr_usable: an error status would read as a
// request to reopen. A codec without the entry thus reports that no reopen is needed.
PJ_DEF(pj_bool_t) pjmedia_vid_codec_need_reopen(pjmedia_vid_codec *codec)
{
    if (!codec || !codec->op || !codec->op->need_reopen)
        return PJ_FALSE;
    return codec->op->need_reopen(codec) ? PJ_TRUE : PJ_FALSE;
}
