/* The settings of a participant's audio stream and of the sound port's
 * echo processing, from the call's live parameters. */
#include <pjmedia/callmedia/ko_call_stream_info.h>

#include <pjmedia/call/ko_call_stream_log.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/stream/jbuf.h>
#include <pjmedia/stream/stream.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstdio>
#include <cstring>

// The level is pasted into the function name, so it must be a literal digit: INFO_LOG(3, ...)
// calls pj_log_3. Arguments are evaluated just when that level is on, so they must have no side
// effects the code relies on.
#define INFO_LOG(level, ...)                                                              \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_stream_info";

/* The sessions keep the pointer: a text that outlives every stream. */
const char *const kRtcpSender = "aud_rtcp";

const char *const kCodecName = "opus";

/* Frames of one packet at most: what the codec parses. */
const unsigned kMaxFramesPerPacket = 48;
/* Audio of one packet at most under the duration cap. */
const unsigned kMaxPacketMs = 120;
/* The highest average bitrate the codec runs at a fixed rate. */
const pj_int32_t kMaxFixedBitrate = 51000;

/* The codec's CPU share when the parameters give none in 1..100. */
const pj_uint32_t kMaxCpuVideo = 10;
const pj_uint32_t kMaxCpuAudio = 30;

/* The echo settings' option word when any processing is on. */
const pj_uint32_t kEchoOptions = PJMEDIA_ECHO_USE_SW_ECHO | PJMEDIA_ECHO_USE_WEBRTC;
const pj_uint8_t kAecmMarker = 2;
/* Audio routes that pick the mobile echo control's mode. */
const int kRouteSpeaker = 1;
const int kRouteHeadset = 4;
// aecm_mode_for() turns this value into kAecmModeDefault, so 5 from the parameters ends up as 1.
const int kAecmModeDynamic = 5;
const int kAecmModeDefault = 1;

// Compares total sizes, so a field added on one side stops the build but a reordering does not.
// The words are copied one by one in update_stream_piggyback_settings(), which has to follow a
// change to either struct.
static_assert(sizeof(pjmedia_rtcp_options) == sizeof(voip_rtcp_params_t),
              "the stream takes the parameters' RTCP words as they lie");

/* Clock rate and payload type of the negotiated mask, highest rate
 * first. */
void rate_of_mask(pj_int32_t mask, unsigned *rate, pj_uint8_t *pt)
{
    // The first bit that matches wins: a mask with both 24K and 16K gives 24000. A mask with none
    // of the three bits, zero included, falls to 8000, so the caller gets a usable rate for any
    // mask.
    if (mask & KO_CALL_AUDIO_RATE_48K) {
        *rate = 48000;
        *pt = PJMEDIA_STREAM_PT_48K;
    } else if (mask & KO_CALL_AUDIO_RATE_24K) {
        *rate = 24000;
        *pt = PJMEDIA_STREAM_PT_24K;
    } else if (mask & KO_CALL_AUDIO_RATE_16K) {
        *rate = 16000;
        *pt = PJMEDIA_STREAM_PT_16K;
    } else {
        *rate = 8000;
        *pt = PJMEDIA_STREAM_PT_8K;
    }
}

// Out-of-band NACK packets carry the media payload type, so a receiver can't tell them from media
// by payload type. FEC keeps its own fixed one, whatever the rate.
void set_pts(pjmedia_stream_rtp_ids *ids, pj_uint8_t pt)
{
    ids->pt[PJMEDIA_STREAM_RTP_MEDIA] = pt;
    ids->pt[PJMEDIA_STREAM_RTP_FEC] = PJMEDIA_STREAM_PT_FEC;
    ids->pt[PJMEDIA_STREAM_RTP_OOB_NACK] = pt;
}

// The array's order must be that of the PJMEDIA_STREAM_RTP_* kinds, since one index serves both
// sides. The 3 in the parameter is not checked by the compiler: the caller's array must hold at
// least PJMEDIA_STREAM_RTP_KINDS entries.
void set_ssrcs(pjmedia_stream_rtp_ids *ids, const pj_uint32_t ssrcs[3])
{
    for (int k = 0; k < PJMEDIA_STREAM_RTP_KINDS; ++k)
        ids->ssrc[k] = ssrcs[k];
}

void set_flag(pj_uint32_t *flags, pj_uint32_t bit, bool on)
{
    *flags = on ? (*flags | bit) : (*flags & ~bit);
}

/* Sets the text of format parameter name (added when the codec gave none)
 * to a decimal copy of value in pool. */
pj_status_t set_text(pj_pool_t *pool, pjmedia_codec_fmtp *fmtp, const char *name, long value)
{
    // Room for any 64-bit long: 19 digits, a sign and the terminator take 21 bytes.
    char buf[24];
    const int n = std::snprintf(buf, sizeof(buf), "%ld", value);
    // The parameter list stores just pointer and length, and buf ends with this call, so the text
    // must live in the pool. The pool therefore has to outlive the codec parameters.
    char *copy = static_cast<char *>(pj_pool_alloc(pool, (pj_size_t)n + 1));
    if (!copy) {
        INFO_LOG(1, "setup_audio_codec_params: no memory for %s", name);
        return PJ_ENOMEM;
    }
    std::memcpy(copy, buf, (size_t)n + 1);
    const pj_str_t text = {copy, (pj_ssize_t)n};
    // A count above the array's size is cut down, so the search stays inside param[].
    const unsigned cnt = PJ_MIN((unsigned)fmtp->cnt, (unsigned)PJMEDIA_CODEC_MAX_FMTP_CNT);
    for (unsigned i = 0; i < cnt; ++i) {
        // Names match without regard to case. Replacing the value in place keeps one entry per
        // name when a setting is applied again.
        if (fmtp->param[i].name.ptr && pj_stricmp2(&fmtp->param[i].name, name) == 0) {
            fmtp->param[i].val = text;
            return PJ_SUCCESS;
        }
    }
    // The list is full and the name is not in it. The list stays as it was; the copied text stays
    // in the pool until the pool goes.
    if (cnt >= PJMEDIA_CODEC_MAX_FMTP_CNT) {
        INFO_LOG(2, "setup_audio_codec_params: no room for %s", name);
        return PJ_ETOOMANY;
    }
    // The name is stored without a copy, so callers must pass text that outlives the list, such as
    // the string literals used here.
    fmtp->param[cnt].name = pj_str(const_cast<char *>(name));
    fmtp->param[cnt].val = text;
    fmtp->cnt = (pj_uint8_t)(cnt + 1);
    return PJ_SUCCESS;
}

void fill_jb(pjmedia_stream_jb_setting *jb, const voip_params_t *p)
{
    const voip_rc_params_t &rc = p->rate_control.audio.def;
    // Zero in the parameters is handed on as -1; other values pass as they are.
    jb->prefetch_ms = p->jb.jb_prefetch_delay ? (pj_int32_t)p->jb.jb_prefetch_delay : -1;
    jb->max_size_ms = PJMEDIA_STREAM_JB_MAX_SIZE_MS;
    /* The parameter counts the algorithms from 1. */
    jb->discard_algo = p->jb.jb_discard_algo ? p->jb.jb_discard_algo - 1
                                             : (pj_int32_t)PJMEDIA_JB_DISCARD_HISTOGRAM;
    // Just the value 1 turns this on; 0 and any other number give 0.
    jb->stretch_algo = p->jb.jb_stretch_algo == 1 ? 1 : 0;
    jb->discard_speech = p->jb.jb_discard_speech_frame_allowed;
    jb->eff_size_fix = p->jb_eff_size_fix;
    jb->hist_cutoff = rc.jb_hist_cutoff;
    jb->pk_max_num = (pj_uint8_t)rc.jb_pk_max_num;
    jb->pk_trigger = (pj_uint8_t)rc.jb_pk_trigger;
    // Negative values are raised to 0 before the cast: -1 would otherwise become 4294967295 ms.
    // The next two fields need the same.
    jb->pk_max_hold_ms = (pj_uint32_t)PJ_MAX(rc.jb_pk_max_hold, 0);
    jb->pk_max_period_ms = (pj_uint32_t)PJ_MAX(rc.jb_pk_max_period, 0);
    jb->pk_threshold_ms = (pj_uint32_t)PJ_MAX(rc.jb_pk_threshold_ms, 0);
    jb->pk_agg = (pj_uint8_t)rc.jb_pk_agg;
    jb->support_celt = p->support_celt;
    jb->max_disorder_dist = p->max_audio_frame_disorder_distance;
    jb->disorder_hist_reset_s = (pj_uint32_t)p->aud_disorder_dist_hist_reset_interv_in_sec;
    jb->disorder_hist_percentile = p->aud_disorder_hist_percentile;
    jb->min_elastic_frames = p->min_elastic_disorder_buf_size_in_frames;
    jb->min_elastic_ratio = p->min_elastic_disorder_buf_size_ratio;
    jb->max_playout_dist = p->jb.jb_max_playout_dist;
}

void fill_bitrates(pjmedia_stream_bwe_setting *bwe, const voip_params_t *p)
{
    const voip_rc_params_t &rc = p->rate_control.audio.def;
    // Zero or a negative number counts as not given and takes the built-in minimum. The low data
    // and maximum bitrates below follow the same rule.
    bwe->min_bitrate = p->encoder.min_bitrate < 1 ? PJMEDIA_STREAM_MIN_BITRATE
                                                  : p->encoder.min_bitrate;
    bwe->low_data_usage = rc.low_data_usage_mode ? 1 : 0;
    bwe->low_data_usage_bitrate = rc.low_data_usage_bitrate < 1
                                      ? PJMEDIA_STREAM_LOW_DATA_BITRATE
                                      : rc.low_data_usage_bitrate;
    // Low data mode replaces the ceiling altogether and rc.max_bwe is not looked at. With the mode
    // on and low_data_usage_bitrate at 0, the ceiling is PJMEDIA_STREAM_LOW_DATA_BITRATE, filled
    // in just above, which is why that field is set first.
    if (bwe->low_data_usage)
        bwe->max_bwe = bwe->low_data_usage_bitrate;
    else
        bwe->max_bwe = rc.max_bwe < 1 ? PJMEDIA_STREAM_MAX_BITRATE : rc.max_bwe;
    bwe->run_on_sender_side = p->bwe.run_bwe_on_sender_side;
    bwe->override_fec_ssrc_with_rtp_ssrc = p->bwe.webrtc.override_fec_ssrc_with_rtp_ssrc;
    // The audio estimator takes this switch from the video rate control parameters, so a change
    // there reaches audio too.
    bwe->fast_ramp = p->rate_control.video.def.strm_param.fr.enable_fr_basic;
    bwe->remb_throttling = rc.enable_remb_throttling;
    bwe->rx_throttled_kbps = rc.rx_throttled_kbps;
}

/* The settings the stream copies from the parameters. */
void fill_settings(pjmedia_stream_info *si, const ko_call_stream_info_input_t *in)
{
    // The info arrives zeroed from setup_stream_info(), so a field skipped here, such as the MTU
    // when mtu_aware is off, stays 0.
    const voip_params_t *p = in->params;
    const voip_rc_params_t &rc = p->rate_control.audio.def;
    si->std_mode = in->std_mode;
    si->rtp_mode = in->std_mode_word;
    si->rtp_setting = in->std_mode_setting;
    si->c2_mode = rc.c2_mode ? 1 : 0;
    si->nack.on = p->encoder.nack;
    si->dtx.sender_ts_fix = p->sender_dtx_ts_fix;
    si->dtx.sender_marker_fix = p->sender_dtx_marker_fix;
    si->dtx.voice_rtp_marker = (pj_int32_t)p->dtx_voice_rtp_marker;
    si->dtx.enable_nack = p->dtx_enable_nack;
    si->dtx.jbuf_adjust = (pj_int32_t)p->dtx_jbuf_adjust;
    si->nack.max_seq_req = (pj_int32_t)p->audio_nack_max_seq_req;
    si->nack.jitter_multiplier = p->audio_nack_jitter_multiplier;
    si->nack.algo_mask = p->audio_nack_algo_mask;
    si->piggyback_exclude_force_flush = p->piggyback_exclude_force_flush;
    si->loss_info_ext = p->enable_loss_info_ext;
    si->loss_info_ext_int_ms = p->loss_info_ext_int_msec;
    // Bit 0 alone decides: 1 and 3 select the payload type, 0 and 2 leave it at 0.
    si->nack.oob_nack = (p->oob_nack & 1u) ? KO_CALL_OOB_NACK_PT : 0;
    si->nack.trim_non_speech = p->nack_trim_non_speech;
    si->subscription_timeout_ms = p->send_rtp_hdr_ext_stream_subscription_timeout_ms;
    (void)update_stream_piggyback_settings(si, p, in->is_group_call != 0, in->is_caller != 0);
    fill_jb(&si->jb, p);
    si->max_ts_jitter_ms = p->max_audio_ts_jitter_ms;
    si->pkt_reorder_pct = (pj_int32_t)p->aud_pkt_reorder_pct;
    fill_bitrates(&si->bwe, p);
    si->media_time_base = in->setup_stamp;

    // The general mask is cut to the audio extensions first. The DTX NACK and loss info bits are
    // added after the cut, so they stay set even if KO_CALL_RTP_EXT_AUDIO_MASK lacks them.
    pj_uint32_t ext = get_rtp_ext_type_mask(p, in->std_mode != 0, in->video_enabled != 0) &
                      KO_CALL_RTP_EXT_AUDIO_MASK;
    // Both switches are needed: the extension is not announced when NACK for DTX itself is off.
    if (p->dtx_enable_nack && p->dtx_nack_ext)
        ext |= KO_CALL_RTP_EXT_DTX_NACK;
    if (p->enable_loss_info_ext)
        ext |= KO_CALL_RTP_EXT_LOSS_INFO;
    si->rtp_ext_types = ext;
    INFO_LOG(3, "setup_stream_info(): rtp_ext_types= %0x", ext);

    si->zero_rate_sig = p->ko_zero_rate_sig;
    si->ulpfec.mode = 2;
    si->ulpfec.rate = rc.audio_oob_fec_ratio;
    si->ulpfec.max_frames = (pj_uint8_t)rc.audio_oob_fec_max_pkts;
    si->ulpfec.min_fec_pkts = (pj_uint8_t)rc.audio_oob_fec_min_pkts;
    // Without mtu_aware both the MTU and the address family stay 0. With it, an MTU that is zero
    // or negative also gives 0, while the address family is still set.
    if (p->encoder.mtu_aware) {
        si->mtu = in->network_mtu > 0 ? (pj_uint32_t)in->network_mtu : 0;
        si->af = in->ip_version;
    }
    si->prefix.opus_fec_cache_size = p->opus_fec_cache_size;
    si->prefix.fec_mode = rc.fec_mode;
    si->prefix.fec_frames = rc.fec_frames;
    si->prefix.fec_pkts = rc.fec_pkts;
    si->prefix.fec_nack = rc.fec_nack;
    si->ulpfec_on = rc.enable_audio_oob_fec_feature;
    si->ulpfec_send_on = rc.enable_audio_oob_fec_for_sender;
    si->short_offset_precise = p->bwe.short_offset_precise;
    si->last_seqnum_offset_fix = p->tp.enable_rtp_last_seqnum_offset_fix;
    si->process_peer_subscription = p->tp.enable_process_peer_stream_subscription;
    // One parameter drives both this field and the next, so the two are on or off together.
    si->rtcp_stat_events = p->enable_speaker_status_changed_events;
    si->speaker_status_events = p->enable_speaker_status_changed_events;
    si->rtp_incoming_secure_buf = p->rtp_incoming_secure_buf;
    si->video_enabled = in->video_enabled;
}

/* Mobile echo control's mode for the audio route. */
int aecm_mode_for(const voip_aec_params_t &aec, int route)
{
    // The speaker has a mode of its own, the headset gets 0, and any other route takes the general
    // aecm_echo_mode.
    int mode = route == kRouteSpeaker   ? aec.aecm_echo_speaker_mode
               : route == kRouteHeadset ? 0
                                        : aec.aecm_echo_mode;
    // What is left is 0..4. On the speaker route, a parameter of 3 stays 3, while 5, 9 or -1
    // becomes 1.
    if (mode == kAecmModeDynamic || mode < 0 || mode > 4)
        mode = kAecmModeDefault;
    return mode;
}

} // namespace

// Gathers what setup_stream_info() needs from the call. The result borrows from the call: params
// points into ctx and the pool is the call's, so it must not be used after the call is gone.
PJ_DEF(pj_status_t) ko_call_stream_info_input_of(const ko_call_ctx_t *ctx,
                                                 ko_call_stream_info_input_t *out)
{
    if (!ctx || !out)
        return PJ_EINVAL;
    pj_bzero(out, sizeof(*out));
    out->pool = ctx->call_pool;
    out->params = &ctx->voip_params;
    // Without an endpoint the manager is null and this function still succeeds;
    // setup_stream_info() then refuses the input with PJ_EINVAL.
    out->codec_mgr = ctx->endpt ? pjmedia_endpt_get_codec_mgr(ctx->endpt) : nullptr;
    out->std_mode = ctx->pt111_enabled;
    out->std_mode_word = (pj_uint32_t)ctx->pt111_values[0];
    // The cast through 32 bits keeps the upper half zero: a stored -1 becomes 0x00000000FFFFFFFF
    // rather than 64 one bits.
    out->std_mode_setting = (pj_uint64_t)(pj_uint32_t)ctx->pt111_values[1];
    out->rate_mask = ctx->negotiated_audio_sampling_rates;
    out->is_group_call = (pj_int32_t)ctx->is_group_call;
    out->is_caller = (pj_int32_t)ctx->is_caller;
    out->video_enabled = (pj_int32_t)ctx->video_enabled;
    out->network_mtu = ctx->network_mtu;
    out->ip_version = ctx->relay_af;
    out->conf_clock_rate = ctx->conf_bridge_sampling_rate;
    return PJ_SUCCESS;
}

// Builds the info in a local and copies it to out as the last step, so a failure in the codec
// lookup or codec setup leaves out untouched. The caller must then set one direction and call
// setup_audio_stream_ssrc(), because both directions are on here and the SSRCs are still 0.
PJ_DEF(pj_status_t) setup_stream_info(pjmedia_stream_info *out,
                                      const ko_call_stream_info_input_t *in)
{
    if (!out || !in || !in->params || !in->pool || !in->codec_mgr)
        return PJ_EINVAL;
    const voip_params_t *p = in->params;
    pjmedia_stream_info si;
    pj_bzero(&si, sizeof(si));
    si.type = PJMEDIA_TYPE_AUDIO;
    /* Both directions until the caller picks one. */
    si.dir = PJMEDIA_STREAM_DIR_ENCODING | PJMEDIA_STREAM_DIR_DECODING;

    unsigned rate = 0;
    pj_uint8_t pt = 0;
    rate_of_mask(in->rate_mask, &rate, &pt);
    unsigned khz_rate = rate;
    // Standard mode changes the payload type and the RTP clock but not the codec's rate: a 16K
    // mask still gives rate 16000 for the codec below, with timestamps counted at 48 kHz.
    if (in->std_mode) {
        pt = PJMEDIA_STREAM_PT_STD;
        khz_rate = 48000;
    }
    set_pts(&si.tx, pt);
    set_pts(&si.rx, pt);

    // The name must be in place before pj_str() measures it. encoding_name then points into this
    // local, so the info has to leave through pjmedia_stream_info_copy() and not by plain
    // assignment.
    std::memcpy(si.enc_name, kCodecName, std::strlen(kCodecName) + 1);
    si.fmt.type = PJMEDIA_TYPE_AUDIO;
    si.fmt.pt = pt;
    si.fmt.encoding_name = pj_str(si.enc_name);
    si.fmt.channel_cnt = 1;
    const pj_uint32_t want = p->encoder.sampling_rate;
    // The parameter overrides the negotiated rate when it lies in 8000..48000; 0 or anything
    // outside keeps the rate from the mask. This does not touch the RTP clock, which follows
    // khz_rate.
    si.fmt.clock_rate = want >= 8000 && want <= 48000 ? want : rate;
    si.fmt.lib = p->encoder.opus_version;
    pj_status_t st = pjmedia_codec_mgr_get_default_param(in->codec_mgr, &si.fmt, &si.param);
    if (st != PJ_SUCCESS) {
        INFO_LOG(1, "codec_mgr_get_default_param error: %d", st);
        return st;
    }
    // Must come before setup_audio_codec_params(), which compares the wanted bitrate with min_bps.
    if (p->encoder.min_bitrate > 0)
        si.param.info.min_bps = (pj_uint32_t)p->encoder.min_bitrate;
    st = setup_audio_codec_params(&si.param, in->pool, p, in->video_enabled != 0);
    if (st != PJ_SUCCESS)
        return st;
    (void)print_audio_codec_params(&si.param, in->conf_clock_rate);

    // Kept in kHz, so 48000 is stored as 48; ko_call_rtcp_setting_of() multiplies it back.
    si.rtp_clock_khz = khz_rate / 1000;
    fill_settings(&si, in);
    return pjmedia_stream_info_copy(out, &si);
}

PJ_DEF(pj_status_t) setup_audio_stream_ssrc(const ko_call_ctx_t *ctx,
                                            const ko_call_participant_t *p,
                                            pjmedia_stream_info *si)
{
    if (!ctx || !p || !si)
        return PJ_EINVAL;
    const ko_call_participant_t *self = get_self_participant(ctx);
    if (!self) {
        INFO_LOG(2, "setup_audio_stream_ssrc: no self participant");
        return PJ_EINVAL;
    }
    // Self is recognised by address, so p must be the call's own participant entry. A copy of self
    // would be taken for a peer.
    const bool is_self = p == self;
    const pj_uint32_t want = is_self ? PJMEDIA_STREAM_DIR_ENCODING : PJMEDIA_STREAM_DIR_DECODING;
    // The direction must be exactly one: encoding for self, decoding for a peer. An info fresh
    // from setup_stream_info() has both bits set and is refused until the caller picks.
    if (si->dir != want) {
        INFO_LOG(2, "setup_audio_stream_ssrc: direction %u does not fit %s", (unsigned)si->dir,
                 is_self ? "self" : "a peer");
        return PJ_EBUG;
    }
    // Clears what an earlier use may have left. For self nothing fills the receive side again, so
    // it stays 0.
    for (int k = 0; k < PJMEDIA_STREAM_RTP_KINDS; ++k) {
        si->tx.ssrc[k] = 0;
        si->rx.ssrc[k] = 0;
    }
    /* A peer's stream sends nothing, but its RTCP speaks as self. */
    set_ssrcs(&si->tx, self->active_device.audio_ssrcs);
    if (!is_self)
        set_ssrcs(&si->rx, p->active_device.audio_ssrcs);
    INFO_LOG(4, "%s: for participant = %d self = %d tx_ssrc = 0x%X, rx_ssrc = 0x%X",
             "setup_audio_stream_ssrc", (int)p->active_device.pid, is_self ? 1 : 0,
             (unsigned)si->tx.ssrc[PJMEDIA_STREAM_RTP_MEDIA],
             (unsigned)si->rx.ssrc[PJMEDIA_STREAM_RTP_MEDIA]);
    return PJ_SUCCESS;
}

// Writes the RTCP options and sfu_mode and nothing else in the info, so it can be applied again to
// one that is already filled.
PJ_DEF(pj_status_t) update_stream_piggyback_settings(pjmedia_stream_info *si,
                                                     const voip_params_t *params,
                                                     pj_bool_t is_group_call,
                                                     pj_bool_t is_caller)
{
    if (!si || !params)
        return PJ_EINVAL;
    const pj_int32_t early_rtt = params->rate_control.audio.def.early_rtt_computation;
    // On for every group call, and in a one-to-one call for the callee when forward_create_stream
    // is set. The caller of a one-to-one call gets 0 whatever that parameter says.
    si->rtcp_opt.sdes_off = (is_group_call || (!is_caller && params->forward_create_stream))
                                ? 1 : 0;
    si->rtcp_opt.multi_report = is_group_call ? 1 : 0;
    si->rtcp_opt.answer_first_sr = early_rtt;
    si->rtcp_opt.nack_kind = params->aud_nack_type;
    si->rtcp_opt.extra = (pj_uint32_t)early_rtt;
    const voip_rtcp_params_t &r = params->rtcp;
    pjmedia_rtcp_options &o = si->rtcp.opt;
    o.use_tp_fb_plr = (pj_uint32_t)r.use_tp_fb_plr;
    o.report_raw_rtt = (pj_uint32_t)r.report_raw_rtt;
    o.use_new_cur_bitrate = (pj_uint32_t)r.use_new_cur_bitrate;
    o.plr_min_disorder_dist = r.plr_min_disorder_dist;
    o.plr_max_disorder_dist = r.plr_max_disorder_dist;
    o.count_retrans_packets = r.count_retrans_packets;
    o.count_fec_recovered_packets = r.count_fec_recovered_packets;
    o.cur_rx_bitrate_calc_win_sz = r.cur_rx_bitrate_calc_win_sz;
    o.rtt_adjust_threshold_ms = r.rtt_adjust_threshold_ms;
    o.plr_ema_alpha = r.plr_ema_alpha;
    o.rx_bitrate_ema_alpha = r.rx_bitrate_ema_alpha;
    o.rtt_ema_num_samples = r.rtt_ema_num_samples;
    si->sfu_mode = params->sfu.enable_vorn_sfu_brc ? 1 : 0;
    return PJ_SUCCESS;
}

// Expects param to hold the codec's defaults already: most values that are zero or out of range
// leave the default alone. An error return can leave param partly changed, so the caller should
// drop it.
PJ_DEF(pj_status_t) setup_audio_codec_params(pjmedia_codec_param *param, pj_pool_t *pool,
                                             const voip_params_t *params,
                                             pj_bool_t video_enabled)
{
    if (!param || !pool || !params)
        return PJ_EINVAL;
    const voip_encoder_params_t &enc = params->encoder;
    const voip_decoder_params_t &dec = params->decode;
    pjmedia_codec_fmtp *ef = &param->setting.enc_fmtp;
    pj_uint32_t *flags = &param->setting.flags;
    pj_status_t st = PJ_SUCCESS;

    if (enc.encoder_complexity >= 1 && enc.encoder_complexity <= 10)
        st = set_text(pool, ef, "encoder_complexity", enc.encoder_complexity);
    // 0 and 1 are real settings; a larger value means not given and adds no text. The FEC switches
    // below use the same rule.
    if (st == PJ_SUCCESS && enc.enable_cbr <= 1)
        st = set_text(pool, ef, "cbr", enc.enable_cbr);
    if (st != PJ_SUCCESS)
        return st;
    set_flag(flags, PJMEDIA_CODEC_DTX, params->dtx_nack_ext != 0);
    if (enc.vad_threshold)
        param->setting.vad_threshold = enc.vad_threshold;
    if (enc.non_speech_bitrate)
        param->setting.non_speech_bitrate = enc.non_speech_bitrate;
    if (enc.enable_fec <= 1)
        set_flag(flags, PJMEDIA_CODEC_ENC_FEC, enc.enable_fec != 0);
    // Outside 1..100 the share depends on video: 0 or 101 gives 10 in a video call and 30 in an
    // audio call.
    param->setting.max_cpu = enc.max_cpu >= 1 && enc.max_cpu <= 100 ? enc.max_cpu
                             : video_enabled                        ? kMaxCpuVideo
                                                                    : kMaxCpuAudio;
    // Negative asks for automatic bitrate. A value from min_bps to 51000 is fixed, and anything
    // else keeps the codec's default. With min_bps at 6000, 24000 sets avg_bps to 24000, while
    // 5000 and 64000 change nothing.
    if (enc.bitrate < 0) {
        st = set_text(pool, ef, "auto_bitrate", 1);
    } else if (enc.bitrate >= (pj_int32_t)param->info.min_bps &&
               enc.bitrate <= kMaxFixedBitrate) {
        param->info.avg_bps = (pj_uint32_t)enc.bitrate;
        st = set_text(pool, ef, "auto_bitrate", 0);
    }
    // Zero adds no entry, and the limits are those of a signed 16-bit number. This text goes into
    // the decoder's list, unlike the ones above.
    if (st == PJ_SUCCESS && dec.decoder_gain != 0 && dec.decoder_gain >= -32768 &&
        dec.decoder_gain <= 32767)
        st = set_text(pool, &param->setting.dec_fmtp, "decoder_gain", dec.decoder_gain);
    if (st != PJ_SUCCESS)
        return st;
    if (dec.enable_fec <= 1)
        set_flag(flags, PJMEDIA_CODEC_DEC_FEC, dec.enable_fec != 0);
    if (dec.delay_fec <= 1)
        set_flag(flags, PJMEDIA_CODEC_DEC_DELAY_FEC, dec.delay_fec != 0);
    // The old bits are cleared first: OR-ing type 1 over a default of 2 would leave 3.
    if (dec.plc_type >= 0 && dec.plc_type <= 2)
        *flags = (*flags & ~PJMEDIA_CODEC_PLC_MASK) |
                 ((pj_uint32_t)dec.plc_type << PJMEDIA_CODEC_PLC_SHIFT);
    /* Without a frame length the codec's own stays: the stream divides by
     * it. */
    if (enc.frame_length_ms)
        param->info.frm_ptime = enc.frame_length_ms;
    param->info.frm_per_pkt = enc.max_frames_per_packet;
    param->setting.enc_vad_use = enc.opus_vad_use;
    param->setting.enc_vad_mode = enc.opus_vad_mode;
    param->setting.dec_vad_use = dec.opus_vad_use;
    param->setting.dec_vad_mode = dec.opus_vad_mode;
    param->setting.calc_audio_level = params->codec_audio_level ? 1 : 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_uint32_t) get_rtp_ext_type_mask(const voip_params_t *params, pj_bool_t std_mode,
                                          pj_bool_t video_enabled)
{
    if (!params)
        return 0;
    // The configured mask is the base. Without video it is returned untouched; with video the
    // steps below add bits to it.
    pj_uint32_t mask = (pj_uint32_t)params->rtp_ext_type_mask;
    if (!video_enabled)
        return mask;
    const vid_rc_params_t &vrc = params->rate_control.video.def;
    // Frame CRC sampling adds 0x200 to the 0x4 that video sets in either case.
    mask |= vrc.strm_param.video_frame_crc_sample_interval > 0 ? 0x204u : 0x4u;
    if (vrc.common_param.enable_ltr_pool)
        mask |= 0x80u;
    // One of three timing choices is added: implementation 3 takes precedence over short offset,
    // and 0x2 is the fallback. Bits already in the configured mask are not removed here.
    if (params->bwe.bwe_impl == 3)
        mask |= 0x28u;
    else if (params->bwe.enable_short_offset)
        mask |= 0x20u;
    else
        mask |= 0x2u;
    if (params->rate_control.audio.def.enable_audio_piggyback_feature)
        mask |= 0x40u;
    if (vrc.common_param.ltrp_setting)
        mask |= 0x80u;
    if (vrc.enable_bitrate_probing || vrc.strm_param.fr.enable_fast_ramp_feature)
        mask |= 0x100u;
    mask |= 0x2010u;
    if (std_mode && params->enable_transport_feedback && params->bwe.enable_transport_seq_num_ext)
        mask |= 0x1000u;
    // Has to come after the choice above, since it takes back 0x20 and 0x2, including any from the
    // configured mask. With implementation 3, 0x8 remains.
    if (params->sfu.enable_vorn_sfu_brc)
        mask &= ~0x22u;
    // With a zero configured mask, video on and every switch off, the result is 0x4 | 0x2 | 0x2010
    // = 0x2016; the SFU switch alone makes it 0x2014.
    return mask;
}

PJ_DEF(unsigned) get_frames_per_packet(const voip_params_t *params, pj_bool_t std_mode)
{
    if (!params)
        return 1;
    unsigned fpp = PJ_MIN((unsigned)params->encoder.max_frames_per_packet, kMaxFramesPerPacket);
    const unsigned frame_ms = params->encoder.frame_length_ms;
    // Integer division rounds down: 20 ms frames allow 6, 60 ms frames allow 2. A frame longer
    // than 120 ms gives 0, which the return raises to 1. The check on frame_ms also prevents a
    // division by zero.
    if ((std_mode || params->enable_fpp_duration_cap) && frame_ms)
        fpp = PJ_MIN(fpp, kMaxPacketMs / frame_ms);
    // Zero or negative means no ceiling. With 10 frames asked for, 20 ms frames and the duration
    // cap on, 6 are left, and a ceiling of 4 brings that to 4.
    const int ceiling = params->rate_control.audio.def.max_frames_per_packet;
    if (ceiling > 0)
        fpp = PJ_MIN(fpp, (unsigned)ceiling);
    return fpp ? fpp : 1;
}

PJ_DEF(pj_status_t) ko_call_rtcp_setting_of(const pjmedia_stream_info *info,
                                            pjmedia_rtcp_session_setting *out)
{
    if (!info || !out)
        return PJ_EINVAL;
    // The defaults go in first, so fields not set below still hold valid values.
    pjmedia_rtcp_session_setting_default(out);
    out->name = kRtcpSender;
    // The length is bounded because the name may fill its array without a terminator. snprintf
    // then cuts it to fit cname and ends it.
    const size_t n = strnlen(info->name, sizeof(info->name));
    std::snprintf(out->cname, sizeof(out->cname), "%.*s", (int)n, info->name);
    const pj_uint32_t khz = info->rtp_clock_khz;
    const pj_uint32_t fpp = info->param.setting.frm_per_pkt ? info->param.setting.frm_per_pkt : 1;
    out->clock_rate = khz * 1000;
    // RTP ticks per packet: at 48 kHz with 20 ms frames and 3 frames a packet, 48 * 20 * 3 = 2880.
    out->samples_per_frame = khz * info->param.info.frm_ptime * fpp;
    // Filled by setup_audio_stream_ssrc(), which must have run before. For a peer's stream too
    // this is self's SSRC.
    out->ssrc = info->tx.ssrc[PJMEDIA_STREAM_RTP_MEDIA];
    out->fec_ssrc = info->tx.ssrc[PJMEDIA_STREAM_RTP_FEC];
    out->always_send_sr = info->rtcp.always_send_sr;
    out->std_fb = info->rtcp.std_fb;
    out->fb_fmt = info->rtcp.fb_fmt;
    out->interval_loss = info->rtcp.interval_loss;
    out->interval_ms = info->rtcp.interval_ms;
    out->opt = info->rtcp.opt;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) build_echo_settings(const ko_call_ctx_t *ctx, pjmedia_echo_settings *out)
{
    if (!ctx || !out)
        return PJ_EINVAL;
    const voip_params_t *p = &ctx->voip_params;
    pj_bzero(out, sizeof(*out));
    // The high-pass filter does not count here: with the other three off, the settings stay all
    // zero even when hpf.enable is set.
    if (!p->aec.enable && !p->agc.enable && !p->ns.enable) {
        INFO_LOG(3, "all aec/agc/ns are disabled, use default options");
        return PJ_SUCCESS;
    }
    // Any other enable value skips echo control, yet the gain, noise and filter steps below still
    // run.
    if (p->aec.enable == VOIP_EC_SOFTWARE_ENABLED || p->aec.enable == VOIP_EC_SOFTWARE_ON_DEMAND) {
        if (p->aec.ec_type == VOIP_EC_TYPE_AECM) {
            const int mode = aecm_mode_for(p->aec, ctx->audio_route);
            out->options = kEchoOptions;
            out->kind = PJMEDIA_ECHO_KIND_AECM;
            out->aecm_marker = kAecmMarker;
            out->echo_detector_mode = p->aec.echo_detector_mode;
            out->disable_agc = (pj_uint8_t)p->aec.disable_agc;
            out->echo_on_threshold = (pj_uint8_t)p->aec.echo_on_threshold;
            out->echo_off_threshold = (pj_uint8_t)p->aec.echo_off_threshold;
            out->echo_mode = (pj_uint8_t)mode;
            out->builtin_aec = p->aec.builtin_ec_switch ? 1 : 0;
            out->batch_mode = (pj_uint8_t)p->aec.use_batch_mode;
            out->clean_capture = p->aec.use_clean_capture ? 1 : 0;
            INFO_LOG(4, "AECM echoMode %s, audio route %s, server setting: %s",
                     aecm_mode_name(mode), audio_route_name(ctx->audio_route),
                     aecm_mode_name(p->aec.aecm_echo_mode));
        } else if (p->aec.ec_type == VOIP_EC_TYPE_AEC) {
            out->options = kEchoOptions;
            out->kind = PJMEDIA_ECHO_KIND_WEBRTC_AEC;
            out->nlp_mode = (pj_uint8_t)p->aec.aec_nlp_mode;
        } else {
            // An unknown type is not an error: kind stays 0 and the remaining processing is still
            // set up.
            INFO_LOG(3, "Invalid or deprecated echo cancellation setting");
        }
    }
    // Exactly 1 is needed, although any non-zero value passes the early check at the top.
    if (p->agc.enable == 1) {
        INFO_LOG(4, "Using WebRTC AGC");
        out->options = kEchoOptions;
        out->agc_on = 1;
        out->agc_mode = p->agc.mode;
        out->agc_limiter = p->agc.limiter_enable == 1 ? 1 : 0;
        // A gain above 90 becomes 0 and is not cut to 90; the target level likewise drops to 0
        // from 32 upwards.
        out->agc_compression_gain = p->agc.compression_gain <= 90 ? p->agc.compression_gain : 0;
        out->agc_target_level = p->agc.target_level < 32 ? p->agc.target_level : 0;
        out->agc_strength_threshold = p->agc.strength_threshold;
    }
    // Noise suppression is left out when the conference bridge runs at 8000 Hz, even if the
    // parameters ask for it.
    if (p->ns.enable == 1 && ctx->conf_bridge_sampling_rate != 8000) {
        INFO_LOG(4, "Using WebRTC noise suppression");
        out->options = kEchoOptions;
        out->ns_on = 1;
        // A policy outside 0..3 falls back to 1, so 7 and -1 both give 1.
        out->ns_policy = p->ns.policy >= 0 && p->ns.policy <= 3 ? (pj_uint8_t)p->ns.policy : 1;
        out->ns_suppress_threshold = p->ns.suppress_threshold;
    }
    if (p->hpf.enable) {
        INFO_LOG(4, "Using WebRTC high-pass filtering");
        // Each step assigns the same option word, so the result does not depend on which of them
        // ran before.
        out->options = kEchoOptions;
        out->hpf_on = 1;
    }
    return PJ_SUCCESS;
}
