/* Per-call set-up of the call context. */
#include <pjmedia/call/ko_call_switch_hooks.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/signaling/ko_call_context_init.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_params_defaults.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/params/ko_voip_params_store.h>
#include <pjmedia/rtcp/rtcp_registrar.h>
#include <pjmedia/signaling/ko_local_capabilities.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/rand.h>
#include <pj/string.h>

#include <cstring>

#define INIT_LOG(level, ...)                                                              \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_context_init";

/* Initial values of a call. */
constexpr pj_int32_t kInitialAudioRates = 3;    /* 8,000 and 16,000 Hz */
constexpr pj_int32_t kInitialAudioRoute = 2;
constexpr pj_int32_t kInitialKeygenVersion = 2;
constexpr pj_uint16_t kInitialAddressFamily = 2;    /* IPv4 */

void make_random_id(char out[KO_CALL_RANDOM_ID_SIZE])
{
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < KO_CALL_RANDOM_ID_SIZE - 1; ++i)
        out[i] = kHex[pj_rand() & 0xF];
    out[KO_CALL_RANDOM_ID_SIZE - 1] = '\0';
}

} // namespace

PJ_DEF(void) ko_call_ctx_zero_for_new_call(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return;
    /* What outlives a call: the process-wide records and the engine's
     * links, which only the engine's initialisation sets. */
    ko_call_group_t *group = ctx->group;
    struct ko_last_call_record_t *last_call = ctx->last_call_record;
    pj_pool_factory *factory = ctx->pool_factory;
    pjmedia_endpt *endpt = ctx->endpt;
    const ko_voip_params_switch_hooks *switch_hooks = ctx->switch_hooks;
    void *switch_hooks_data = ctx->switch_hooks_data;

    pj_bzero(ctx, sizeof(*ctx));

    ctx->group = group;
    ctx->last_call_record = last_call;
    ctx->pool_factory = factory;
    ctx->endpt = endpt;
    ctx->switch_hooks = switch_hooks;
    ctx->switch_hooks_data = switch_hooks_data;
    ko_call_group_reset(group);
}

PJ_DEF(pj_status_t) init_call_context(ko_call_ctx_t *ctx, const char *call_id)
{
    if (!ctx || !ctx->group)
        return PJ_EBUG;
    ko_call_ctx_zero_for_new_call(ctx);
    if (!call_id)
        return PJ_EINVAL;

    pj_status_t status = PJ_STRCPY_S(ctx->call_id, sizeof(ctx->call_id), call_id);
    if (status != PJ_SUCCESS)
        return status;
    make_random_id(ctx->call_random_id);

    pj_pool_factory *factory = ctx->pool_factory ? ctx->pool_factory
                                                 : ko_call_get_pool_factory();
    if (!factory)
        return PJ_EBUG;
    ctx->call_pool = pj_pool_create(factory, "call", KO_CALL_POOL_INITIAL,
                                    KO_CALL_POOL_INCREMENT);
    if (!ctx->call_pool)
        return PJ_ENOMEM;
    status = ko_call_group_init(ctx->group, ctx->call_pool, ctx);
    if (status != PJ_SUCCESS)
        return status;
    /* The engine's answers to the parameter switch, unless a test put in
     * its own. */
    if (!ctx->switch_hooks)
        ctx->switch_hooks = ko_call_switch_hooks();
    /* The call core reaches the call's media through its hooks. */
    (void)ko_call_media_install_hooks();
    /* The call's tones come with its bridge
     * (create_conf_bridge_and_sound_port). */

    ctx->negotiated_audio_sampling_rates = kInitialAudioRates;
    ctx->call_result = kCallResultMissed;
    ctx->call_term_reason = KO_CALL_TERM_NONE;
    ctx->call_setup_error_type = KO_CALL_SETUP_ERR_NONE;
    ctx->network_medium = KO_CALL_NETWORK_NONE;
    ctx->audio_route = kInitialAudioRoute;
    ctx->network_mtu = KO_CALL_DEFAULT_MTU;
    ctx->keygen_version = kInitialKeygenVersion;
    ctx->relay_af = kInitialAddressFamily;
    ctx->relay_transaction_id = -1;
    init_voip_params_store(&ctx->voip_params_store, ctx->call_pool);
    ctx->group_call_segment_idx = -1;
    ctx->self_battery_level = -1.0f;
    ctx->peer_battery_level = -1.0f;
    ctx->vpx_supported = 1;

    status = ko_call_init_voip_params_defaults(ctx->call_pool, &ctx->voip_params,
                                               &ctx->voip_params_store.tables);
    if (status != PJ_SUCCESS)
        return status;

    void *user_data = nullptr;
    ko_call_app_settings_cb_t *settings_cb = ko_call_get_app_settings_callback(&user_data);
    if (!settings_cb)
        return PJ_ENOTFOUND;
    status = settings_cb(&ctx->app_settings, ctx->call_id, user_data);
    if (status != PJ_SUCCESS)
        return status;

    ctx->settings_loaded = 1;
    /* The application's record may lack its terminator: read it within
     * its field. */
    const pj_size_t self_len = strnlen(ctx->app_settings.self_jid,
                                       sizeof(ctx->app_settings.self_jid) - 1);
    std::memcpy(ctx->self_device_jid_text, ctx->app_settings.self_jid, self_len);
    ctx->self_device_jid_text[self_len] = '\0';
    ctx->self_jid = user_jid_from_string(ctx->call_pool, ctx->self_device_jid_text);

    status = pjmedia_voip_capabilities_create_self(ctx->app_settings.audio_video_switch != 0);
    if (status != PJ_SUCCESS)
        return status;

    /* The call's RTCP sessions, one per peer, live in the registrar. */
    status = pjmedia_rtcp_registrar_init(ctx->call_pool);
    if (status != PJ_SUCCESS)
        INIT_LOG(1, "pjmedia_rtcp_registrar_init error: %d", status);

    /* last_call_record kept its pointer to the process-wide record
     * through the zeroing. */
    ko_call_group_set_offer_transaction_id(ctx->group, -1);
    ctx->group_call_segment_idx = -1;
    ctx->field_stats_segment_count = -1;
    /* The picture-in-picture word lives with the field statistics, which
     * this build does not have yet. */
    pj_bzero(&ctx->fs_upload, sizeof(ctx->fs_upload));

    status = pjmedia_endpt_start_threads(ctx->endpt);
    if (status != PJ_SUCCESS) {
        INIT_LOG(1, "pjmedia_endpt_start_threads error: %d", status);
        return status;
    }
    return PJ_SUCCESS;
}
