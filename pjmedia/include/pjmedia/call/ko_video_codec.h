/* Video codec schemes and codec capabilities of a call.
 *
 * The device's abilities come from the application (a callback asked per
 * call), the peer's from its offer or accept. The call keeps them as codec
 * masks (bits of ko_codec_names.h), support flags and decoder priorities,
 * chooses a codec scheme from them and trades capability texts such as
 * "H264:5,VP8" with the peer. */
#ifndef __KO_VIDEO_CODEC_H__
#define __KO_VIDEO_CODEC_H__

#include <pj/types.h>

#include <pjmedia/ko_codec_names.h>

PJ_BEGIN_DECL

typedef struct ko_call_ctx_t ko_call_ctx_t;
typedef struct voip_params_t voip_params_t;

/* Video codec schemes (video_codec_scheme of the call). */
typedef enum video_codec_scheme_t
{
    kVideoCodecSchemeNone = 0,
    kVideoCodecSchemeH26X = 1,
    kVideoCodecSchemeVPX = 2,
    kVideoCodecSchemeVPXH26X = 3
} video_codec_scheme_t;

/* "Unset" in decoder_priorities. */
#define VIDEO_DECODER_PRIORITY_UNSET ((pj_int32_t)(-2147483647 - 1))

/* Filled by the application's codec-capability callback; zeroed first. */
typedef struct video_codec_caps_t
{
    pj_int32_t h264_enc_dec;
    pj_int32_t h264_dec_only;
    pj_int32_t h265_enc_dec;
    pj_int32_t h265_dec_only;
    pj_int32_t vp8_vp9;
} video_codec_caps_t;

/* One side's codec support, as the scheme choice reads it. */
typedef struct video_codec_support_t
{
    pj_int32_t vpx;
    pj_int32_t h26x;
    pj_int32_t hybrid;
} video_codec_support_t;

/* The codec fields of a call that the application's answer sets. */
typedef struct video_codec_self_caps_t
{
    pj_int32_t encode_codec_mask;
    pj_int32_t decode_codec_mask;
    pj_int32_t selected_codec_mask;
    pj_int32_t decoder_priorities[VIDEO_CODEC_CAPS_VALUE_COUNT];
    pj_int32_t self_support_h26x;
    pj_int32_t self_support_vpx;
} video_codec_self_caps_t;

/* The application's answer; its result is ignored. */
typedef int (*video_codec_caps_fn)(video_codec_caps_t *caps);

/* Names for logs. */
PJ_DECL(const char *) video_codec_scheme_name(pj_int32_t scheme);
/* "h.264", "vp8", "vp8/h.264" for the schemes 1 to 3 (the stanza's "enc"
 * texts); "" otherwise. */
PJ_DECL(const char *) video_codec_label(pj_int32_t scheme);

/* The codec mask of a scheme: 0, 1, 2, 3 for the schemes 0 to 3. PJ_EINVAL
 * for a NULL out, and for an unknown scheme (the mask is then 0). */
PJ_DECL(pj_status_t) video_codec_scheme_to_mask(pj_int32_t scheme, pj_int32_t *mask);

/* Applies the application's answer: both masks are rebuilt from caps,
 * the selected mask becomes the encode mask and every decoder priority is
 * unset. PJ_EINVAL for NULL arguments. */
PJ_DECL(pj_status_t) video_codec_self_caps_from_caps(const video_codec_caps_t *caps,
                                                     video_codec_self_caps_t *out);

/* Asks fn (when given) and applies its answer to out; without fn only the
 * selected mask and the priorities are reset. PJ_EINVAL for a NULL out. */
PJ_DECL(pj_status_t) video_codec_self_caps_query(video_codec_caps_fn fn,
                                                 video_codec_self_caps_t *out);

/* The scheme for a call: VPX for a call created on the server; priority 1
 * prefers VPX when both sides have it; priority 2 takes VPXH26X when the
 * peer has the hybrid codec and this side hybrid, H.264 and VPX; else
 * H26X when both have H.264, VPX when both have VPX, None otherwise. */
PJ_DECL(pj_int32_t) video_codec_scheme_choose(const video_codec_support_t *self,
                                              const video_codec_support_t *peer,
                                              pj_bool_t created_on_server,
                                              pj_int32_t priority);

/* mask &= other_mask; with both value lists given and non-empty their
 * counts must be equal and each value becomes the larger. PJ_EINVAL for a
 * NULL mask or unequal counts (nothing changed then). */
PJ_DECL(pj_status_t) merge_video_codec_caps(pj_int32_t *mask, pj_int32_t *values,
                                            unsigned value_count, pj_int32_t other_mask,
                                            const pj_int32_t *other_values,
                                            unsigned other_count);

/* Parses text (limit as video_codec_caps_from_string) and merges it.
 * PJ_EINVAL for a value count other than 4 or a bad text (nothing changed
 * then). */
PJ_DECL(pj_status_t) merge_video_codec_caps_from_string(pj_int32_t *mask, pj_int32_t *values,
                                                        unsigned value_count,
                                                        const char *text, pj_size_t limit);

/* Keeps in mask only the codecs that share the highest priority among
 * those in it. priorities[i] is the priority of bit i; bits at or past
 * count have none (unset). An empty mask or no priorities leave it alone.
 * PJ_EINVAL for a NULL mask. */
PJ_DECL(pj_status_t) apply_video_decoder_priority(pj_int32_t *mask,
                                                  const pj_int32_t *priorities,
                                                  unsigned count);

/* True when params exist and one-way codec negotiation is switched on, or
 * the one-way marker that follows it is set. */
PJ_DECL(pj_bool_t) is_one_way_vid_codec_nego_enabled(const voip_params_t *params);

/* The call-context forms: read and write the context's codec fields.
 * PJ_EINVAL without ctx. */
PJ_DECL(pj_status_t) init_video_codec_capabilities(ko_call_ctx_t *ctx, video_codec_caps_fn fn);
PJ_DECL(pj_int32_t) select_video_codec_scheme(const ko_call_ctx_t *ctx, pj_int32_t priority);

PJ_END_DECL

#endif /* __KO_VIDEO_CODEC_H__ */
