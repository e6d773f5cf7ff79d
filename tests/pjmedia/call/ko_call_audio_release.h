/* Ends the participants' audio streams the way a call's end does, peers
 * before self, for fixtures that tear the chain down themselves: the
 * streams must go before the splitter they are attached to. */
#ifndef KO_CALL_AUDIO_RELEASE_H
#define KO_CALL_AUDIO_RELEASE_H

#include <pjmedia/call/ko_call.h>
#include <pjmedia/callmedia/ko_call_audio_stream.h>
#include <pjmedia/call/ko_group_call.h>

namespace ko_test {

inline void release_audio_streams(ko_call_ctx_t *ctx)
{
    if (!ctx || !ctx->group)
        return;
    /* The transport's worker reads the participants' streams under the
     * stream mutex; recursive, so a test that holds it may call this. */
    ko_mutex_t *m = ko_call_stream_mutex();
    (void)ko_mutex_lock(m);
    ko_call_participant_t *self = ko_call_group_get_self_participant(ctx->group);
    const unsigned n = ko_call_group_get_allocated_count(ctx->group);
    for (unsigned i = 0; i < n; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(ctx->group, i);
        if (p && p != self)
            (void)disconnect_and_destroy_audio_stream_for_participant(p, self, ctx,
                                                                      ctx->conf_bridge);
    }
    if (self)
        (void)disconnect_and_destroy_audio_stream_for_participant(self, self, ctx,
                                                                  ctx->conf_bridge);
    (void)ko_mutex_unlock(m);
}

/* p's stream alone, as its leaving takes it. */
inline pj_status_t release_audio_stream(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    ko_mutex_t *m = ko_call_stream_mutex();
    (void)ko_mutex_lock(m);
    const pj_status_t st = disconnect_and_destroy_audio_stream_for_participant(
        p, ko_call_group_get_self_participant(ctx->group), ctx, ctx->conf_bridge);
    (void)ko_mutex_unlock(m);
    return st;
}

/* p's stream made and started as the call's start makes it. */
inline pj_status_t start_audio_stream(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    ko_mutex_t *m = ko_call_stream_mutex();
    (void)ko_mutex_lock(m);
    const pj_status_t st = create_and_connect_audio_stream_for_participant(ctx, p);
    (void)ko_mutex_unlock(m);
    return st;
}

} // namespace ko_test

#endif
