/* The call's bridge and tone manager as the sound set-up makes them, but
 * without a sound port: for tests of the code that requests and withdraws
 * tones. */
#ifndef KO_TEST_TONES_H
#define KO_TEST_TONES_H

#include <pjmedia/audio/conference.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>

#include <pj/errno.h>

namespace ko_test {

constexpr unsigned kToneBridgeRate = 16000;
constexpr unsigned kToneBridgeSpf = 320;

/* ctx's bridge (made from pool when ctx has none) and a tone manager on it
 * from pool, for ctx's peer and live parameters. */
inline pj_status_t make_call_tones(ko_call_ctx_t *ctx, pj_pool_t *pool)
{
    if (!ctx->conf_bridge) {
        pj_status_t st = pjmedia_conf_create(pool, 16, kToneBridgeRate, 1, kToneBridgeSpf, 16,
                                             PJMEDIA_CONF_NO_DEVICE, nullptr,
                                             &ctx->conf_bridge);
        if (st != PJ_SUCCESS)
            return st;
    }
    return tone_playback_manager_create(pool, ctx->conf_bridge, &ctx->voip_params,
                                        ctx->peer_jid_text, kToneBridgeRate, kToneBridgeSpf,
                                        &ctx->tone_manager);
}

/* What the call's end does to them, for a test whose call does not end:
 * the tone port out of the bridge, then the bridge. */
inline void release_call_tones(ko_call_ctx_t *ctx)
{
    if (ctx->tone_manager) {
        (void)tone_playback_manager_cleanup(ctx->tone_manager);
        ctx->tone_manager = nullptr;
    }
    if (ctx->conf_bridge) {
        (void)pjmedia_conf_destroy(ctx->conf_bridge);
        ctx->conf_bridge = nullptr;
    }
}

} // namespace ko_test

#endif
