/* The settings a participant's audio stream is made with, built from the
 * call's live parameters: the stream information, its SSRCs, the Opus
 * settings inside it, the header-extension mask, the frames-per-packet
 * limit, and the echo settings of the sound port. Pure builders: no lock
 * is taken, and only the codec's texts are allocated (from the call pool).
 *
 * Where the record has no field of its own for a setting, the setting is
 * not kept: the transport profile, a further 64-bit word at -1, Opus FEC
 * look-ahead and the downlink video pause switch. The piggyback block's
 * five option words land in the stream's RTCP options in their order:
 * forwarding-create flag as SDES off, group call as the multi-session
 * report, the early-RTT switch as the first-report answer and as the
 * further word, the NACK type as the NACK kind. */
#ifndef __KO_CALL_STREAM_INFO_H__
#define __KO_CALL_STREAM_INFO_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/audio/echo.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/codec.h>
#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/stream_info.h>

PJ_BEGIN_DECL

/* The extension types a stream may ask for, of the configured mask. */
#define KO_CALL_RTP_EXT_AUDIO_MASK 0x213Au
#define KO_CALL_RTP_EXT_DTX_NACK 0x4u
#define KO_CALL_RTP_EXT_LOSS_INFO 0x400u

/* Payload type of out-of-band NACK resends when the parameters ask. */
#define KO_CALL_OOB_NACK_PT 63

/* What setup_stream_info reads, as the media graph gathers it. */
typedef struct ko_call_stream_info_input_t
{
    pj_pool_t *pool;                    /* the call pool: the codec's texts */
    const voip_params_t *params;        /* the live parameters */
    pjmedia_codec_mgr *codec_mgr;       /* gives the codec's defaults */
    pj_int32_t std_mode;                /* payload type 111 at 48 kHz */
    pj_uint32_t std_mode_word;          /* its companion integer */
    pj_uint64_t std_mode_setting;       /* its companion 64-bit value */
    pj_int32_t rate_mask;               /* KO_CALL_AUDIO_RATE_* (ko_call_msg.h) */
    pj_int32_t is_group_call;
    pj_int32_t is_caller;
    pj_int32_t video_enabled;
    pj_uint64_t setup_stamp;            /* on the stream's meter clock; 0 none */
    pj_int32_t network_mtu;
    pj_uint16_t ip_version;             /* 2 IPv4, PJMEDIA_STREAM_AF_INET6 */
    pj_int32_t conf_clock_rate;         /* the bridge's rate, for the log */
} ko_call_stream_info_input_t;

/* The input from the call context, its payload-type-111 flag and companion
 * values included. The context keeps no set-up stamp on the stream's clock
 * yet: that stays 0. 70004 for NULL. */
PJ_DECL(pj_status_t) ko_call_stream_info_input_of(const ko_call_ctx_t *ctx,
                                                  ko_call_stream_info_input_t *out);

/* The stream information of one participant, direction 3 until the
 * caller sets it, no name and no SSRCs (setup_audio_stream_ssrc). The
 * codec is Opus at encode.sampling_rate (8..48 kHz, else the mask's rate)
 * with the codec manager's defaults and setup_audio_codec_params; its
 * parameters are logged with the conference rate. 70004 for a missing
 * argument; the codec manager's status (logged) when it has no defaults;
 * PJ_ENOMEM when a codec text cannot be copied. out changes only on
 * success. */
PJ_DECL(pj_status_t) setup_stream_info(pjmedia_stream_info *out,
                                       const ko_call_stream_info_input_t *in);

/* The SSRCs of p's stream: self's stream (direction encoding) sends with
 * self's three audio SSRCs and receives none; a peer's (decoding) receives
 * the peer's three and sends self's, which its RTCP uses. 70004 for a
 * missing argument or no self participant, PJ_EBUG when the direction does
 * not fit p. */
PJ_DECL(pj_status_t) setup_audio_stream_ssrc(const ko_call_ctx_t *ctx,
                                             const ko_call_participant_t *p,
                                             pjmedia_stream_info *si);

/* The piggyback and forwarding-server block of si, at creation and when a
 * running stream is refreshed. 70004 for NULL. */
PJ_DECL(pj_status_t) update_stream_piggyback_settings(pjmedia_stream_info *si,
                                                      const voip_params_t *params,
                                                      pj_bool_t is_group_call,
                                                      pj_bool_t is_caller);

/* The Opus settings of param from the parameters, each only within its
 * range; texts are decimal copies in pool. 70004 for NULL, PJ_ENOMEM
 * (logged) when a copy fails, PJ_ETOOMANY (logged) when a text has no
 * room; param may then be partly filled. */
PJ_DECL(pj_status_t) setup_audio_codec_params(pjmedia_codec_param *param, pj_pool_t *pool,
                                              const voip_params_t *params,
                                              pj_bool_t video_enabled);

/* The header-extension types (bit n-1 for type n) the parameters ask for;
 * without video the configured mask alone. 0 for NULL. */
PJ_DECL(pj_uint32_t) get_rtp_ext_type_mask(const voip_params_t *params, pj_bool_t std_mode,
                                           pj_bool_t video_enabled);

/* The most frames a packet carries: encode.max_frames_per_packet up to
 * 48, with the duration cap (payload type 111 or the option) up to 120 ms
 * of frames, then up to the rate control's positive maxfpp. A frame length
 * of 0 skips the duration cap; at least 1 (also for NULL). */
PJ_DECL(unsigned) get_frames_per_packet(const voip_params_t *params, pj_bool_t std_mode);

/* The RTCP session setting of the peer whose decoding stream info is
 * info: CNAME the info's name, the RTP clock, the samples of one packet
 * in RTP units, the own media and FEC SSRCs, the info's RTCP block.
 * 70004 for NULL. */
PJ_DECL(pj_status_t) ko_call_rtcp_setting_of(const pjmedia_stream_info *info,
                                             pjmedia_rtcp_session_setting *out);

/* The sound port's echo settings from the aec, agc, ns and hpf sections,
 * the audio route and the conference rate (no noise suppression at
 * 8 kHz). 70004 for NULL. */
PJ_DECL(pj_status_t) build_echo_settings(const ko_call_ctx_t *ctx, pjmedia_echo_settings *out);

PJ_END_DECL

#endif /* __KO_CALL_STREAM_INFO_H__ */
