/* The call information record and the snapshot of it. */
#include <pjmedia/call/ko_call_info.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_waiting.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <atomic>
#include <cstring>

// Builds a snapshot of the call context for the application. ko_call_info_fill zeroes the record,
// copies state, identities, durations and flags from the context, and asks a table of optional
// hooks for what other modules know, such as participants and byte counts. Where a hook is not
// set, a default or the zeroed field stands. The table is shared by all calls through one atomic
// pointer, so it can be replaced while the program runs.
static_assert(sizeof(ko_call_wall_time_t) == sizeof(pj_uint64_t),
              "the context keeps the wall time in 64 bits");

namespace {

/* Durations travel in 28 bits, as the application expects them. */
constexpr pj_uint32_t kDurationMask = 0x0fffffff;

// Only the pointer is kept, so the table must stay alive and unchanged for as long as it is
// installed.
std::atomic<const ko_call_info_hooks *> g_hooks{nullptr};

/* A JID text of 80 characters or more would lose its end; leave it empty
 * instead of handing out a cut JID. */
void copy_jid_text(char (&dst)[KO_CALL_INFO_JID_TEXT], const ko_call_jid *jid, unsigned line)
{
    // A missing JID therefore gives an empty text.
    dst[0] = '\0';
    if (jid)
        ko_call_jid_copy_str_to_cstr(dst, sizeof(dst), ko_call_jid_get_str(jid), __FILE__, line);
}

// Only these results get separate audio and video durations. For others both stay at -1.
pj_bool_t result_has_split_durations(pj_int32_t result)
{
    return result == kCallResultConnected || result == kCallResultSetupError ||
           result == kCallResultPeerSetupError;
}

} // namespace

// Passing null removes the hooks, and ko_call_info_fill then falls back to its defaults.
PJ_DEF(void) ko_call_set_info_hooks(const ko_call_info_hooks *hooks)
{
    g_hooks.store(hooks);
}

// Maps the echo setting to the reported mode: 0, 3 and 4 give 1, while 1 gives 2 and 2 gives 3.
// Any other value gives 0.
PJ_DEF(pj_int32_t) ko_call_info_aec_mode(int echo_mode)
{
    switch (echo_mode) {
    case 0:
    case 3:
    case 4:
        return 1;
    case 1:
        return 2;
    case 2:
        return 3;
    default:
        return 0;
    }
}

PJ_DEF(pj_int32_t) ko_call_info_active_duration_ms(const ko_call_ctx_t *ctx)
{
    return get_call_active_duration_ms(ctx, ko_call_clock_stamp());
}

PJ_DEF(pj_status_t) ko_call_info_fill(ko_call_ctx_t *ctx, ko_call_info_t *info,
                                      pj_bool_t require_call)
{
    if (!ctx || !info)
        return PJ_EINVAL;
    // Read once, so a single fill uses the same table throughout even if another thread installs a
    // new one meanwhile.
    const ko_call_info_hooks *hooks = g_hooks.load();

    pj_bzero(info, sizeof(*info));
    info->call_state = ctx->call_state;
    if (hooks && hooks->fill_call_waiting)
        hooks->fill_call_waiting(ctx, &info->call_waiting_info);

    // Without a hook to ask, self is taken to be present.
    const pj_bool_t has_self = !hooks || !hooks->has_self_participant ||
                               hooks->has_self_participant(ctx);
    // By now the call state and the call-waiting part are filled, so they are usable even with
    // KO_CALL_ENOTACTIVE. With require_call false, an idle context can still be reported.
    if ((require_call && ctx->call_state == kCallStateNone) || !has_self)
        return KO_CALL_ENOTACTIVE;

    info->caller_status = get_call_side(ctx) != 1 ? 1 : 0;
    /* The context's id is a fixed array; never read past it. */
    const size_t id_len = strnlen(ctx->call_id, sizeof(info->call_id) - 1);
    std::memcpy(info->call_id, ctx->call_id, id_len);
    info->call_id[id_len] = '\0';
    copy_jid_text(info->peer_raw_jid, ctx->peer_jid, __LINE__);
    // The JID pointers are borrowed from the context, so they must not be used after it lets go of
    // them. The text copies have no such limit.
    info->peer_jid = ctx->peer_jid;
    copy_jid_text(info->initial_peer_raw_jid, ctx->initial_peer_jid, __LINE__);
    info->initial_peer_jid = ctx->initial_peer_jid;
    copy_jid_text(info->creator_raw_jid, ctx->creator_jid, __LINE__);
    info->creator_jid = ctx->creator_jid;

    // -1 means no duration is available, which differs from a real duration of 0.
    info->call_duration = -1;
    info->call_audio_duration = -1;
    info->call_video_duration = -1;
    if (ctx->call_state == kCallStateCallActive) {
        info->call_active_time = ko_call_wall_time_unpack(ctx->call_active_time);
        info->call_duration = ko_call_info_active_duration_ms(ctx);
        if (result_has_split_durations(ctx->call_result)) {
            pj_uint64_t v = ctx->video_time_ms;
            const pj_bool_t video_runs = hooks && hooks->video_stream_is_active
                                             ? hooks->video_stream_is_active(ctx)
                                             : ctx->video_start_stamp != 0;
            // The stamp is checked even if the hook says video is running, because a difference
            // from a zero stamp would not be a video time.
            if (video_runs && ctx->video_start_stamp)
                v += ko_call_stamp_diff_ms(ctx->video_start_stamp, ko_call_clock_stamp());
            // The mask wraps rather than limits: past 268435455 ms, about 74.5 hours, the value
            // starts again from 0.
            v &= kDurationMask;
            pj_int32_t video = (pj_int32_t)v;
            // Video is held to the total so that audio cannot go negative. With 60000 ms in all,
            // 10000 ms of earlier video and 5000 ms in the running stretch, video is 15000 and
            // audio 45000.
            if (video > info->call_duration)
                video = info->call_duration;
            info->call_video_duration = video;
            info->call_audio_duration =
                (pj_int32_t)((pj_uint32_t)(info->call_duration - video) & kDurationMask);
        }
    }

    info->is_group_call = ctx->is_group_call;
    info->initial_group_transaction_id = -1;
    info->video_orientation_unlocked = 1;
    info->is_group_call_created_on_server = ctx->is_group_call_created_on_server;
    info->is_lobby_group_call =
        ctx->lobby_rejoin_offer && (ctx->is_group_call || ctx->is_group_call_created_on_server);
    info->call_ending = ctx->call_ending;
    info->call_ended_by_me = ctx->call_ended_by_me;
    info->call_result = (pj_uint32_t)ctx->call_result;
    info->call_setup_error_type = ctx->call_setup_error_type;

    if (hooks && hooks->stream_bytes)
        hooks->stream_bytes(ctx, &info->bytes_sent, &info->bytes_received);
    info->video_enabled_at_call_start = ctx->video_enabled_at_call_start;
    info->video_enabled = ctx->video_enabled;
    info->video_capture_started = ctx->video_capture_started;
    info->video_preview_started = ctx->video_preview_started;
    info->self_camera_front_facing = ctx->self_camera_front_facing;
    info->video_codec = ctx->video_codec_scheme;
    info->aec_mode = ko_call_info_aec_mode(ctx->voip_params.aec.enable);

    if (hooks && hooks->fill_participants)
        (void)hooks->fill_participants(ctx, info);
    // The count comes from a hook, so it is limited to the maximum before a reader uses it to walk
    // the participants.
    if (info->participant_count > KO_CALL_INFO_MAX_PARTICIPANTS)
        info->participant_count = KO_CALL_INFO_MAX_PARTICIPANTS;
    if (hooks && hooks->can_invite_new_participant)
        info->can_invite_new_participant = hooks->can_invite_new_participant(ctx) ? 1 : 0;
    if (hooks && hooks->can_switch_audio_video)
        info->can_switch_audio_video = hooks->can_switch_audio_video(ctx) ? 1 : 0;

    // Without a group JID, the text stays empty and the pointer null from the zeroing at the
    // start.
    if (ctx->group_jid) {
        copy_jid_text(info->group_jid_text, ctx->group_jid, __LINE__);
        info->group_jid = ctx->group_jid;
    }
    return PJ_SUCCESS;
}
