/* What the call media fills for a participant's audio stream and for the
 * RTCP session of a peer, from the call's live parameters.
 *
 * The record carries what creation needs: Opus on payload type 120 at
 * the encoder's sampling rate and frame length, mono, the SSRCs the call
 * chose, the direction, the participant's JID as name, NACK on or off,
 * and the call's MTU and address family. Everything else stays at the
 * stream's defaults (pjmedia_stream_info_default): jitter-buffer tuning,
 * RTCP block and options, ULPFEC and the FEC prefix off, no estimators,
 * no header extensions, no DTX, piggyback or SFU settings. */
#ifndef __KO_CALL_STREAM_INFO_H__
#define __KO_CALL_STREAM_INFO_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/audio/echo.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/stream_info.h>

PJ_BEGIN_DECL

/* The payload type and name of the call's audio. */
#define KO_CALL_AUDIO_PT 120
#define KO_CALL_AUDIO_CODEC "opus"
/* The rate taken when the parameters give none Opus runs at. */
#define KO_CALL_AUDIO_DEFAULT_RATE 16000

/* Fills out for p's stream of dir (PJMEDIA_STREAM_DIR_ENCODING for self,
 * PJMEDIA_STREAM_DIR_DECODING for a peer). The own SSRCs are self's
 * (tx), the peer's are p's (rx). The codec parameters are the codec
 * manager's defaults for Opus with the encoder's frame length; a codec
 * manager without Opus answers its status (PJMEDIA_CODEC_EUNSUP, 220080).
 * 70004 for NULL arguments, a context without endpoint or another dir. */
PJ_DECL(pj_status_t) setup_stream_info(const ko_call_ctx_t *ctx, const ko_call_participant_t *p,
                                       unsigned dir, pjmedia_stream_info *out);

/* The RTCP session setting of the peer whose decoding stream info is
 * info: CNAME the info's name, the RTP clock, the samples of one packet
 * in RTP units, the own media and FEC SSRCs, the info's RTCP block.
 * 70004 for NULL. */
PJ_DECL(pj_status_t) ko_call_rtcp_setting_of(const pjmedia_stream_info *info,
                                             pjmedia_rtcp_session_setting *out);

/* The canceller's settings from the live parameters: the options, the
 * kind, noise suppression and the suppression level it reads, and the
 * gain-control and high-pass switches. */
PJ_DECL(void) build_echo_settings(const ko_call_ctx_t *ctx, pjmedia_echo_settings *s);

PJ_END_DECL

#endif /* __KO_CALL_STREAM_INFO_H__ */
