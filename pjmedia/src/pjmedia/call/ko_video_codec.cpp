/* Video codec schemes and codec capabilities of a call. */
#include <pjmedia/call/ko_video_codec.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/params/ko_voip_params.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <algorithm>

namespace {

// Turns local and peer codec support into codec masks and one video scheme for a call. Local
// capabilities come from a callback and are written to the call context; the scheme choice reads
// the context's own and peer flags, so both must be filled in first. The merge functions narrow
// one mask by another, and the decoder priority step narrows a mask to its top-ranked codecs.
const char *const kSender = "ko_video_codec";

// Works on a local copy filled from the context, so with a null fn the query hands the current
// masks and flags back unchanged, and an error leaves the context untouched. self_support_hybrid
// takes no part.
pj_status_t init_caps_of(ko_call_ctx_t *ctx, video_codec_caps_fn fn)
{
    video_codec_self_caps_t st{};
    st.encode_codec_mask = ctx->encode_codec_mask;
    st.decode_codec_mask = ctx->decode_codec_mask;
    st.self_support_h26x = ctx->self_support_h26x;
    st.self_support_vpx = ctx->self_support_vpx;
    pj_status_t s = video_codec_self_caps_query(fn, &st);
    if (s != PJ_SUCCESS)
        return s;
    ctx->encode_codec_mask = st.encode_codec_mask;
    ctx->decode_codec_mask = st.decode_codec_mask;
    ctx->selected_codec_mask = st.selected_codec_mask;
    for (int i = 0; i < VIDEO_CODEC_CAPS_VALUE_COUNT; ++i)
        ctx->decoder_priorities[i] = st.decoder_priorities[i];
    ctx->self_support_h26x = st.self_support_h26x;
    ctx->self_support_vpx = st.self_support_vpx;
    return PJ_SUCCESS;
}

pj_int32_t select_scheme_of(const ko_call_ctx_t *ctx, pj_int32_t priority)
{
    // The braces fill members by position, so the order vpx, h26x, hybrid must match the
    // declaration of video_codec_support_t.
    video_codec_support_t self{ctx->self_support_vpx, ctx->self_support_h26x,
                               ctx->self_support_hybrid};
    video_codec_support_t peer{ctx->peer_support_vpx, ctx->peer_support_h26x,
                               ctx->peer_support_hybrid};
    return video_codec_scheme_choose(&self, &peer, ctx->is_group_call_created_on_server != 0,
                                     priority);
}

} // namespace

PJ_DEF(const char *) video_codec_scheme_name(pj_int32_t scheme)
{
    switch (scheme) {
    case kVideoCodecSchemeNone: return "kVideoCodecSchemeNone";
    case kVideoCodecSchemeH26X: return "kVideoCodecSchemeH26X";
    case kVideoCodecSchemeVPX: return "kVideoCodecSchemeVPX";
    case kVideoCodecSchemeVPXH26X: return "kVideoCodecSchemeVPXH26X";
    default: return "UNKNOWN VIDEO CODEC SCHEME";
    }
}

// None and unknown values both give an empty string, not a null pointer.
PJ_DEF(const char *) video_codec_label(pj_int32_t scheme)
{
    switch (scheme) {
    case kVideoCodecSchemeH26X: return "h.264";
    case kVideoCodecSchemeVPX: return "vp8";
    case kVideoCodecSchemeVPXH26X: return "vp8/h.264";
    default: return "";
    }
}

// H26X stands for H.264 alone here; H.265 is never put in the mask. An unknown scheme clears *mask
// before the error, so no old value is left in it.
PJ_DEF(pj_status_t) video_codec_scheme_to_mask(pj_int32_t scheme, pj_int32_t *mask)
{
    if (!mask)
        return PJ_EINVAL;
    switch (scheme) {
    case kVideoCodecSchemeNone: *mask = 0; return PJ_SUCCESS;
    case kVideoCodecSchemeH26X: *mask = VID_CODEC_TYPE_H264; return PJ_SUCCESS;
    case kVideoCodecSchemeVPX: *mask = VID_CODEC_TYPE_VP8; return PJ_SUCCESS;
    case kVideoCodecSchemeVPXH26X:
        *mask = VID_CODEC_TYPE_H264 | VID_CODEC_TYPE_VP8;
        return PJ_SUCCESS;
    default:
        *mask = 0;
        PJ_LOG(2, (kSender, "video_codec_scheme_to_mask: unknown scheme %d", (int)scheme));
        return PJ_EINVAL;
    }
}

// Decode-only flags add to dec and not to enc: with h264_enc_dec and h265_dec_only set, enc is
// H264 and dec is H264 | H265.
PJ_DEF(pj_status_t) video_codec_self_caps_from_caps(const video_codec_caps_t *caps,
                                                    video_codec_self_caps_t *out)
{
    if (!caps || !out)
        return PJ_EINVAL;
    pj_int32_t enc = 0, dec = 0;
    if (caps->h264_enc_dec) {
        enc |= VID_CODEC_TYPE_H264;
        dec |= VID_CODEC_TYPE_H264;
    }
    if (caps->h264_dec_only)
        dec |= VID_CODEC_TYPE_H264;
    if (caps->h265_enc_dec) {
        enc |= VID_CODEC_TYPE_H265;
        dec |= VID_CODEC_TYPE_H265;
    }
    if (caps->h265_dec_only)
        dec |= VID_CODEC_TYPE_H265;
    if (caps->vp8_vp9) {
        enc |= VID_CODEC_TYPE_VP8 | VID_CODEC_TYPE_VP9;
        dec |= VID_CODEC_TYPE_VP8 | VID_CODEC_TYPE_VP9;
    }
    out->encode_codec_mask = enc;
    out->decode_codec_mask = dec;
    // H.265 and decode-only H.264 show up in the masks but do not count as H26X support.
    out->self_support_h26x = caps->h264_enc_dec;
    out->self_support_vpx = caps->vp8_vp9;
    out->selected_codec_mask = enc;
    for (pj_int32_t &p : out->decoder_priorities)
        p = VIDEO_DECODER_PRIORITY_UNSET;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) video_codec_self_caps_query(video_codec_caps_fn fn,
                                                video_codec_self_caps_t *out)
{
    if (!out)
        return PJ_EINVAL;
    if (fn) {
        // Zeroed first, and the callback's result is ignored: a callback that fills nothing in
        // yields empty masks, not the earlier ones.
        video_codec_caps_t caps{};
        (void)fn(&caps);
        return video_codec_self_caps_from_caps(&caps, out);
    }
    /* Without an answer the masks and flags stay as they were. */
    out->selected_codec_mask = out->encode_codec_mask;
    for (pj_int32_t &p : out->decoder_priorities)
        p = VIDEO_DECODER_PRIORITY_UNSET;
    return PJ_SUCCESS;
}

// The order of the tests is the policy. If both sides support VPX and H26X, priority 1 gives VPX,
// while priority 0 falls through to H26X, which is tried before VPX. Priority 2 falls through the
// same way when the combined scheme is not possible.
PJ_DEF(pj_int32_t) video_codec_scheme_choose(const video_codec_support_t *self,
                                             const video_codec_support_t *peer,
                                             pj_bool_t created_on_server,
                                             pj_int32_t priority)
{
    /* The forwarding server only relays VPX. */
    if (created_on_server)
        return kVideoCodecSchemeVPX;
    // A missing side counts as supporting nothing, so the result is then None.
    static const video_codec_support_t none{};
    if (!self)
        self = &none;
    if (!peer)
        peer = &none;
    bool both_vpx = self->vpx && peer->vpx;
    bool both_h26x = self->h26x && peer->h26x;
    if (priority == 1 && both_vpx)
        return kVideoCodecSchemeVPX;
    if (priority == 2 && peer->hybrid && self->hybrid && self->h26x && self->vpx)
        return kVideoCodecSchemeVPXH26X;
    if (both_h26x)
        return kVideoCodecSchemeH26X;
    if (both_vpx)
        return kVideoCodecSchemeVPX;
    return kVideoCodecSchemeNone;
}

// The mask becomes the intersection and each value the larger of the two: masks 6 and 3 leave 2,
// values {1, 5} and {3, 2} become {3, 5}.
PJ_DEF(pj_status_t) merge_video_codec_caps(pj_int32_t *mask, pj_int32_t *values,
                                           unsigned value_count, pj_int32_t other_mask,
                                           const pj_int32_t *other_values,
                                           unsigned other_count)
{
    if (!mask)
        return PJ_EINVAL;
    bool merge_values = values && value_count && other_values && other_count;
    // Checked before the mask is changed, so a length mismatch leaves the caller's data as it was.
    if (merge_values && value_count != other_count)
        return PJ_EINVAL;
    *mask &= other_mask;
    if (merge_values)
        for (unsigned i = 0; i < value_count; ++i)
            values[i] = std::max(values[i], other_values[i]);
    return PJ_SUCCESS;
}

// Parses into locals first, so a text that is refused changes neither mask nor values.
PJ_DEF(pj_status_t) merge_video_codec_caps_from_string(pj_int32_t *mask, pj_int32_t *values,
                                                       unsigned value_count,
                                                       const char *text, pj_size_t limit)
{
    if (value_count != VIDEO_CODEC_CAPS_VALUE_COUNT)
        return PJ_EINVAL;
    pj_int32_t other_mask = 0;
    pj_int32_t other[VIDEO_CODEC_CAPS_VALUE_COUNT];
    pj_status_t s = video_codec_caps_from_string(text, limit, &other_mask, other,
                                                 VIDEO_CODEC_CAPS_VALUE_COUNT);
    if (s != PJ_SUCCESS)
        return s;
    return merge_video_codec_caps(mask, values, value_count, other_mask, other,
                                  VIDEO_CODEC_CAPS_VALUE_COUNT);
}

// Keeps the codecs that share the highest priority among those in the mask. Mask 3 with priorities
// {2, 5} gives top 5, clears bit 0 and ends as 2; with {5, 5} both bits stay.
PJ_DEF(pj_status_t) apply_video_decoder_priority(pj_int32_t *mask,
                                                 const pj_int32_t *priorities,
                                                 unsigned count)
{
    if (!mask)
        return PJ_EINVAL;
    if (*mask == 0 || !priorities || count == 0)
        return PJ_SUCCESS;
    // An index beyond the caller's array counts as unset, so a short array is not read past its
    // end.
    auto prio = [&](int i) {
        return (unsigned)i < count ? priorities[i] : VIDEO_DECODER_PRIORITY_UNSET;
    };
    bool any = false;
    pj_int32_t top = VIDEO_DECODER_PRIORITY_UNSET;
    for (int i = 0; i < VIDEO_CODEC_CAPS_VALUE_COUNT; ++i)
        if (*mask & (1 << i)) {
            // The first codec found sets top outright, so the starting value takes no part in the
            // comparison.
            top = any ? std::max(top, prio(i)) : prio(i);
            any = true;
        }
    // Bits above the known range are not ranked; they stay set here and in the loop below.
    if (!any)
        return PJ_SUCCESS;
    for (int i = 0; i < VIDEO_CODEC_CAPS_VALUE_COUNT; ++i)
        if ((*mask & (1 << i)) && prio(i) != top)
            *mask &= ~(1 << i);
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) is_one_way_vid_codec_nego_enabled(const voip_params_t *params)
{
    if (!params)
        return PJ_FALSE;
    return (params->enable_vid_one_way_codec_nego || params->vid_one_way_codec_nego_supported)
               ? PJ_TRUE
               : PJ_FALSE;
}

PJ_DEF(pj_status_t) init_video_codec_capabilities(ko_call_ctx_t *ctx, video_codec_caps_fn fn)
{
    if (!ctx)
        return PJ_EINVAL;
    return init_caps_of(ctx, fn);
}

PJ_DEF(pj_int32_t) select_video_codec_scheme(const ko_call_ctx_t *ctx, pj_int32_t priority)
{
    if (!ctx)
        return kVideoCodecSchemeNone;
    return select_scheme_of(ctx, priority);
}
