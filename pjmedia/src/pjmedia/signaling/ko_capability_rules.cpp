/* The capability rules over the call's live parameter record. */
#include <pjmedia/signaling/ko_capability_rules.h>

#include <pjmedia/signaling/ko_local_capabilities.h>

#include <pjmedia/signaling/ko_capability_def.h>

#include <pj/errno.h>
#include <pj/log.h>

namespace {

// Adjusts a call's live parameters to what its participants can do. Both public functions validate
// the view with check_view, pass its participants through the considered filter, and write
// straight into the caller's voip_params_t. The first can only lock video orientation; the second
// runs a table of fallbacks against each participant that has a capability set, then settles the
// LTRP setting and stores two switch flags in the peer entries of the view. Changes accumulate
// across participants, so one that lacks a capability resets the parameter for the whole call, and
// no later participant restores it.
const char *const kSender = "ko_capability_rules";

enum field_kind
{
    // The kind picks the pointer type that field_get and field_set cast to, so it must match the
    // real width and signedness of the parameter. Writing a 16-bit field as FIELD_I32 would
    // overwrite the two bytes after it.
    FIELD_I32,
    FIELD_U32,
    FIELD_U16,
};

/* One parameter that a missing capability puts back to its fallback. */
struct fallback_row
{
    pj_uint32_t cap;
    const char *cap_name;
    const char *param_name;
    field_kind kind;
    // Takes the record as an argument, so one constant table serves any call. The returned address
    // points into that record and is valid only as long as the record is.
    void *(*field)(voip_params_t *p);
    // Wide enough to hold values of all three kinds unchanged. field_set narrows it, so it must
    // fit the row's kind.
    pj_int64_t fallback;
    const char *fallback_name;
};

// Defines an accessor that returns the field's address as a void pointer. That drops the type, so
// the compiler cannot check the row's kind against the field.
#define KO_FIELD(fn, expr)                                                                     \
    void *fn(voip_params_t *p) { return &(expr); }

KO_FIELD(f_sampling_rate, p->encoder.sampling_rate)
KO_FIELD(f_target_bitrate, p->rate_control.audio.def.target_bitrate)
KO_FIELD(f_frame_length_ms, p->encoder.frame_length_ms)
KO_FIELD(f_oob_fec, p->rate_control.audio.def.enable_audio_oob_fec_feature)
KO_FIELD(f_piggyback, p->rate_control.audio.def.enable_audio_piggyback_feature)
KO_FIELD(f_zero_rate_sig, p->ko_zero_rate_sig)
KO_FIELD(f_re_proto, p->re.proto)
KO_FIELD(f_use_relay_priority, p->re.use_relay_priority)
KO_FIELD(f_ssrc_demux, p->enable_ssrc_demux)
KO_FIELD(f_lock_orientation, p->video.lock_video_orientation)
KO_FIELD(f_c2_mode, p->rate_control.audio.def.c2_mode)
KO_FIELD(f_fec_mode, p->rate_control.audio.def.fec_mode)
KO_FIELD(f_one_way_codec, p->enable_vid_one_way_codec_nego)
KO_FIELD(f_vorn_sfu, p->sfu.enable_vorn_sfu)

#undef KO_FIELD

#define KO_CAP(id) id, #id

/* In the order the resets run. */
const fallback_row kFallbacks[] = {
    {KO_CAP(VOIP_CAPABILITY_SWB), "p->encoder.sampling_rate", FIELD_U32, f_sampling_rate, 16000,
     "kDefaultSamplingRate"},
    {KO_CAP(VOIP_CAPABILITY_SWB), "p->rate_control.audio.def.target_bitrate", FIELD_I32,
     f_target_bitrate, 20000, "kDefaultTargetBitrate"},
    {KO_CAP(VOIP_CAPABILITY_AUDIO_FRAME_MS), "p->encoder.frame_length_ms", FIELD_U16,
     f_frame_length_ms, 20, "kFrameLengthDefaultMs"},
    {KO_CAP(VOIP_CAPABILITY_AUDIO_OOB_FEC),
     "p->rate_control.audio.def.enable_audio_oob_fec_feature", FIELD_I32, f_oob_fec, 0,
     "PJ_FALSE"},
    {KO_CAP(VOIP_CAPABILITY_AUDIO_PIGGYBACK),
     "p->rate_control.audio.def.enable_audio_piggyback_feature", FIELD_I32, f_piggyback, 0,
     "PJ_FALSE"},
    {KO_CAP(VOIP_CAPABILITY_ZERO_RATE_SIG), "p->ko_zero_rate_sig", FIELD_I32, f_zero_rate_sig, 2,
     "kZeroRateUnsupported"},
    {KO_CAP(VOIP_CAPABILITY_RELAY_ELECTION), "p->re.proto", FIELD_I32, f_re_proto, 0,
     "KRelayElectionProtoCallee"},
    {KO_CAP(VOIP_CAPABILITY_USE_RELAY_PRIORITY), "p->re.use_relay_priority", FIELD_I32,
     f_use_relay_priority, 0, "PJ_FALSE"},
    {KO_CAP(VOIP_CAPABILITY_SSRC_DEMUX), "p->enable_ssrc_demux", FIELD_I32, f_ssrc_demux, 0,
     "PJ_FALSE"},
    {KO_CAP(VOIP_CAPABILITY_VIDEO_ROTATION), "p->video.lock_video_orientation", FIELD_I32,
     f_lock_orientation, 1, "PJ_TRUE"},
    {KO_CAP(VOIP_CAPABILITY_CODEC2), "p->rate_control.audio.def.c2_mode", FIELD_I32, f_c2_mode, 0,
     "kCodec2Unsupported"},
    {KO_CAP(VOIP_CAPABILITY_AUDIO_EXT_FEC), "p->rate_control.audio.def.fec_mode", FIELD_I32,
     f_fec_mode, 0, "kExtFecUnsupported"},
    {KO_CAP(VOIP_CAPABILITY_ONE_WAY_VID_CODEC), "p->enable_vid_one_way_codec_nego", FIELD_I32,
     f_one_way_codec, 0, "PJ_FALSE"},
    {KO_CAP(VOIP_CAPABILITY_ENABLE_VORN_SFU), "p->sfu.enable_vorn_sfu", FIELD_I32, f_vorn_sfu, 0,
     "PJ_FALSE"},
};

#undef KO_CAP

// Widens the stored value to 64 bits so that it compares correctly with row.fallback. An unsigned
// field holding 4294967295 stays that number here, where a read as FIELD_I32 would give -1.
pj_int64_t field_get(const fallback_row &row, voip_params_t *p)
{
    void *f = row.field(p);
    switch (row.kind) {
    case FIELD_U32:
        return *static_cast<pj_uint32_t *>(f);
    case FIELD_U16:
        return *static_cast<pj_uint16_t *>(f);
    case FIELD_I32:
    default:
        return *static_cast<pj_int32_t *>(f);
    }
}

void field_set(const fallback_row &row, voip_params_t *p)
{
    void *f = row.field(p);
    switch (row.kind) {
    case FIELD_U32:
        *static_cast<pj_uint32_t *>(f) = (pj_uint32_t)row.fallback;
        break;
    case FIELD_U16:
        *static_cast<pj_uint16_t *>(f) = (pj_uint16_t)row.fallback;
        break;
    case FIELD_I32:
    default:
        *static_cast<pj_int32_t *>(f) = (pj_int32_t)row.fallback;
        break;
    }
}

// Rejects a null view or record, a null array with a nonzero count, and a count above
// KO_CAP_VIEW_MAX_PARTICIPANTS. A count of 0 with a null array passes. Both callers return on
// failure before they touch the record.
pj_status_t check_view(const ko_cap_call_view_t *view, const voip_params_t *p, const char *fn)
{
    if (!view || !p || (view->count && !view->participants) ||
        view->count > KO_CAP_VIEW_MAX_PARTICIPANTS) {
        PJ_LOG(2, (kSender, "%s: bad arguments", fn));
        return PJ_EINVAL;
    }
    return PJ_SUCCESS;
}

// Participants with a null or empty jid are passed over. When the call was created on the server,
// a participant must also be connected to count, so one that has not joined cannot switch features
// off; in other calls the connection state is ignored.
bool considered(const ko_cap_call_view_t *view, const ko_cap_participant_t &pt)
{
    if (!pt.jid || !pt.jid[0])
        return false;
    return !view->created_on_server || pt.connected;
}

void log_has(const ko_cap_participant_t &pt, pj_uint32_t cap, const char *cap_name)
{
    PJ_LOG(3, (kSender, "participant %s has capability %d(%40s) with version %d", pt.jid,
               PJMEDIA_VOIP_CAPABILITY_INDEX(cap), cap_name, PJMEDIA_VOIP_CAPABILITY_VERSION(cap)));
}

/* A peer's audio/video switch flag: logged as present or as reset. */
pj_bool_t peer_flag(const ko_cap_participant_t &pt, pj_uint32_t cap, const char *cap_name,
                    const char *flag_name)
{
    if (pjmedia_voip_capabilities_has(pt.caps, cap)) {
        log_has(pt, cap, cap_name);
        return PJ_TRUE;
    }
    PJ_LOG(2, (kSender, "participant %s has NO capability %d(%40s) with version %d, RESET %40s",
               pt.jid, PJMEDIA_VOIP_CAPABILITY_INDEX(cap), cap_name,
               PJMEDIA_VOIP_CAPABILITY_VERSION(cap), flag_name));
    return PJ_FALSE;
}

} // namespace

PJ_DEF(pj_status_t)
pjmedia_voip_capabilities_set_voip_params_from_capability(const ko_cap_call_view_t *view,
                                                          voip_params_t *p)
{
    static const char *const fn = "pjmedia_voip_capabilities_set_voip_params_from_capability";
    pj_status_t s = check_view(view, p, fn);
    if (s != PJ_SUCCESS)
        return s;
    int has_enable_video_rotation = 0;
    // One participant with the capability is enough to avoid the lock, and the self entry counts
    // like the others.
    for (unsigned i = 0; i < view->count; ++i) {
        const ko_cap_participant_t &pt = view->participants[i];
        if (!considered(view, pt))
            continue;
        // A participant without a set cannot clear the way for rotation. If all of them are
        // skipped, the flag stays 0 and orientation is locked.
        if (!pt.caps) {
            PJ_LOG(3, (kSender, "%s participant %s's capability is not set", fn, pt.jid));
            continue;
        }
        if (pjmedia_voip_capabilities_has(pt.caps, VOIP_CAPABILITY_ENABLE_VIDEO_ROTATION))
            has_enable_video_rotation = 1;
    }
    /* Only ever locked here: the reset rule and the parameters decide the rest. */
    if (!has_enable_video_rotation)
        p->video.lock_video_orientation = 1;
    PJ_LOG(4, (kSender,
               "Applied has_enable_video_rotation = %d, p->video.lock_video_orientation = %d",
               has_enable_video_rotation, (int)p->video.lock_video_orientation));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t)
pjmedia_voip_capabilities_reset_voip_params_if_no_capability(ko_cap_call_view_t *view,
                                                             voip_params_t *p)
{
    static const char *const fn = "pjmedia_voip_capabilities_reset_voip_params_if_no_capability";
    pj_status_t s = check_view(view, p, fn);
    if (s != PJ_SUCCESS)
        return s;
    for (unsigned i = 0; i < view->count; ++i) {
        ko_cap_participant_t &pt = view->participants[i];
        if (!considered(view, pt))
            continue;
        // An absent set is not treated as a set that lacks ids: the parameters, the LTRP setting
        // and this participant's switch flags all keep their values.
        if (!pt.caps) {
            PJ_LOG(3, (kSender, "%s participant %s's capability is not set", fn, pt.jid));
            continue;
        }
        // The self entry goes through the table too. Two rows share VOIP_CAPABILITY_SWB, so a
        // participant without it brings the sampling rate to 16000 and the target bitrate to 20000
        // together.
        for (const fallback_row &row : kFallbacks) {
            if (pjmedia_voip_capabilities_has(pt.caps, row.cap)) {
                log_has(pt, row.cap, row.cap_name);
                continue;
            }
            // The test is for equality, so a target bitrate of 12000 is raised to 20000 just as
            // 32000 is cut to it. Once a field holds its fallback, later participants lacking the
            // same capability cause no write and no log line.
            if (field_get(row, p) == row.fallback)
                continue;
            field_set(row, p);
            PJ_LOG(2, (kSender,
                       "participant %s has NO capability %d(%40s) with version %d, "
                       "RESET %40s to %s",
                       pt.jid, PJMEDIA_VOIP_CAPABILITY_INDEX(row.cap), row.cap_name,
                       PJMEDIA_VOIP_CAPABILITY_VERSION(row.cap), row.param_name,
                       row.fallback_name));
        }
        // A group call turns LTRP off whatever the sets say. Otherwise the result for one peer is
        // the request for the next, so modes can only drop out: starting from 3, a peer sharing
        // only mode 1 leaves 1, and a following peer without mode 1 leaves 0.
        pj_int32_t *ltrp = &p->rate_control.video.def.common_param.ltrp_setting;
        if (view->is_group_call)
            *ltrp = 0;
        else if (!pt.is_self)
            *ltrp = pjmedia_voip_capabilities_negotiate_ltrp(pt.caps, *ltrp);
        // The switch flags describe peers, so the self entry keeps whatever values the caller gave
        // it.
        if (pt.is_self)
            continue;
        // Both flags are rewritten on each run, so a peer whose set no longer has an id goes back
        // to PJ_FALSE. They are tested separately because a peer can support switching without
        // having it enabled.
        pt.is_audio_video_switch_supported =
            peer_flag(pt, VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH, "VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH",
                      "ko_call_participant_get_detail_info(participant) "
                      "->is_audio_video_switch_supported");
        pt.is_audio_video_switch_enabled =
            peer_flag(pt, VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH_ENABLED,
                      "VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH_ENABLED",
                      "ko_call_participant_get_detail_info(participant) "
                      "->is_audio_video_switch_enabled");
    }
    return PJ_SUCCESS;
}
