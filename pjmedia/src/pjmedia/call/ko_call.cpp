/* The call engine: process-wide context, initialisation, callback slots,
 * call mutexes and the entry discipline. */
#include <pjmedia/call/ko_call.h>

#include "ko_call_bitrate.h"
#include "ko_call_media_init.h"
#include "ko_call_self_field_stats.h"
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/call/ko_call_waiting.h>
#include <pjmedia/rtcp/rtcp_registrar.h>
#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/call/ko_call_participants.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/params/ko_voip_params_registry.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/rand.h>
#include <pj/string.h>
#include <pjlib-util/types.h>

#include <atomic>
#include <cstring>
#include <errno.h>
#include <mutex>
#include <sys/random.h>

/* Message records carry the call id, JID texts and group entries that
 * the context and the group record copy whole: the sizes must agree. */
static_assert(KO_CALL_MSG_CALL_ID_SIZE == KO_CALL_ID_SIZE, "call id size");
static_assert(KO_CALL_MSG_JID_SIZE == KO_CALL_JID_TEXT_SIZE, "JID text size");
static_assert(KO_CALL_MSG_MAX_PARTICIPANTS == KO_CALL_GROUP_MAX_PARTICIPANTS, "participants");
static_assert(KO_CALL_MSG_MAX_DEVICES == KO_CALL_GROUP_MAX_DEVICES, "devices");
// The copy in kept_calls_for_registry is bounded by the size of the context's own array and not by
// that of the registry's entry, so the two sizes have to stay equal.
static_assert(VOIP_PARAMS_CALL_ID_SIZE == KO_CALL_ID_SIZE, "registry call id size");

namespace {

const char *const kSender = "ko_call";

// The level is pasted into the name of the pj_log function, so it has to be a plain digit such as
// 1 or 4, not a variable or a constant's name. The arguments are evaluated only if the current log
// level lets the message through.
#define CALL_LOG(level, ...) \
    do { \
        if ((level) <= pj_log_get_level()) \
            pj_log_##level(kSender, __VA_ARGS__); \
    } while (0)

/* Everything the initialisation makes, in the order it makes it. */
struct engine_objects
{
    // Root of the memory chain: first_cp backs secure_pool, secure_pool holds the engine_cp
    // structure, and engine_cp makes init_pool. A link can go only after whatever was taken from
    // it. This pool is a value and not a pointer, so first_cp_up says whether there is anything to
    // destroy.
    pj_caching_pool first_cp;
    bool first_cp_up;
    pj_pool_t *secure_pool;
    pj_caching_pool *engine_cp;         /* from secure_pool */
    // Memory for the group, the four mutexes and the event manager. These are destroyed before
    // this pool is released.
    pj_pool_t *init_pool;               /* "voip_init" */
    ko_call_group_t *group;
    // True only if this engine made the registry. A registry that existed before is left alone at
    // teardown.
    bool registry_created;
    ko_mutex_t *api_mutex;
    ko_mutex_t *call_info_mutex;
    ko_mutex_t *stream_mutex;
    ko_mutex_t *conf_mutex;
    pjmedia_endpt *endpt;
    pjmedia_event_mgr *event_mgr;
    MessageBuffer *msg_buf;
};

// Static storage starts at zero, so release_engine_objects finds nothing to free on the first
// attempt. The fields are plain, and the public getters read them only after g_initialised has
// been seen as true.
engine_objects g_eng;
/* Filled once per initialisation, before the snapshot can read it. */
ko_call_info_hooks g_info_hooks;

/* Every snapshot and the call information carry the waiting call. */
void fill_call_waiting(ko_call_ctx_t *ctx, ko_call_waiting_info_t *out)
{
    (void)call_waiting_get_info(ctx, out);
}
/* Serialises initialisation attempts; the flag and the context pointer
 * are read without it. Outside the lock order: it guards the runtime's own
 * start, before any pool for a ko_mutex exists. */
std::mutex g_init_lock;
std::atomic<bool> g_initialised{false};
// Points into secure_pool and is stored only after all steps have succeeded. It becomes null again
// as the first act of a teardown.
std::atomic<ko_call_ctx_t *> g_ctx{nullptr};
// Not reset by a teardown, because the registration itself outlives the engine. It is read and
// written under g_init_lock.
bool g_strerror_registered;

std::atomic<ko_call_init_fault_func *> g_fault_hook{nullptr};

/* The message buffer ages its entries on the engine's clock, so a test
 * clock moves them too. */
pj_uint64_t message_buffer_engine_now_ms(void *)
{
    // The difference from stamp 0 turns the clock's current stamp into a plain count of
    // milliseconds.
    return ko_call_stamp_diff_ms(0, ko_call_clock_stamp());
}

// Fills the whole buffer or returns an error. getrandom may give fewer bytes than asked for: if 4
// are wanted and 3 arrive, p moves on by 3, len drops to 1 and the loop asks again. A call
// interrupted by a signal is simply repeated.
pj_status_t os_entropy(void *buf, pj_size_t len)
{
    pj_uint8_t *p = static_cast<pj_uint8_t *>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // errno is wrapped as a pj status, so callers can compare the result with PJ_SUCCESS
            // as they do for other calls.
            return PJ_RETURN_OS_ERROR(errno);
        }
        p += n;
        len -= (pj_size_t)n;
    }
    return PJ_SUCCESS;
}
// Never null: ko_call_set_entropy_func puts os_entropy back when it is given null, so seed_random
// can call through it without a test.
std::atomic<ko_call_entropy_func *> g_entropy{&os_entropy};

/* Callback slots. A plain leaf lock keeps each copy whole; outside the
 * lock order because the application registers before initialisation. */
std::mutex g_slot_lock;
// A callback and its user data are written and read in one hold of g_slot_lock, so a reader cannot
// get a new function with the old data.
ko_call_app_settings_cb_t *g_app_settings_cb;
void *g_app_settings_ud;
voip_crypto_callbacks_t g_crypto;
sampling_rates_func *g_rates_cb;
send_signaling_xmpp_cb_t *g_xmpp_cb;
int g_xmpp_handover;
void *g_xmpp_ud;
ko_call_video_codec_caps_cb_t *g_vcaps_cb;

/* The calls whose parameter documents the registry keeps. Only the
 * current call has its id in the engine so far: the pending call's record
 * and the last-call record hold none. Read under the call-info mutex, as
 * the call id is everywhere else. */
pj_status_t kept_calls_for_registry(void *, voip_params_kept_calls *kept)
{
    // Set before anything else, so that the answer is a valid empty list when there is no context
    // or no call id.
    kept->count = 0;
    ko_call_ctx_t *ctx = g_ctx.load(std::memory_order_acquire);
    if (!ctx)
        return PJ_SUCCESS;
    ko_call_lock_call_info_mutex();
    // Stops one byte short of the array, which leaves room for the terminator written below. An id
    // that filled the array without a terminator would be cut by one byte rather than read past
    // its end.
    const size_t len = strnlen(ctx->call_id, sizeof(ctx->call_id) - 1);
    if (len > 0) {
        pj_memcpy(kept->call_id[0], ctx->call_id, len);
        kept->call_id[0][len] = '\0';
        kept->count = 1;
    }
    ko_call_unlock_call_info_mutex();
    return PJ_SUCCESS;
}

const voip_params_registry_hooks kRegistryHooks = {&kept_calls_for_registry};

// Asks the test hook whether a step should fail. Without a hook the answer is PJ_SUCCESS and the
// real work goes on; any other status is handled by the caller like a real failure of that step.
pj_status_t fault(ko_call_init_step step)
{
    ko_call_init_fault_func *hook = g_fault_hook.load();
    return hook ? hook(step) : PJ_SUCCESS;
}

// Takes the pointer by reference to clear it, so a second teardown skips a mutex that is already
// gone.
void destroy_mutex(ko_mutex_t *&m)
{
    if (m) {
        ko_mutex_destroy(m);
        m = nullptr;
    }
}

/* Tears down whatever exists, in reverse order of creation: the threads of
 * the message buffer's users, the event manager and the endpoint stop
 * before the pools under them go. */
void release_engine_objects()
{
    // Cleared before any object goes, so that later reads of the context get null. The fields
    // below are tested first and cleared after, which lets this function run on a half-built
    // engine as well as on one already torn down.
    g_ctx.store(nullptr);
    /* A call that never ended leaves the registrar's mutex in its pool,
     * which goes with the engine's factory below. */
    (void)pjmedia_rtcp_registrar_deinit();
    if (g_eng.msg_buf) {
        message_buffer_cleanup(g_eng.msg_buf);
        g_eng.msg_buf = nullptr;
    }
    if (g_eng.event_mgr) {
        pjmedia_event_mgr_destroy(g_eng.event_mgr);
        g_eng.event_mgr = nullptr;
    }
    if (g_eng.endpt) {
        destroy_media_endpt_and_codecs(g_eng.endpt);
        g_eng.endpt = nullptr;
    }
    // The mutexes live in init_pool, so they have to go before that pool is released below.
    destroy_mutex(g_eng.conf_mutex);
    destroy_mutex(g_eng.stream_mutex);
    destroy_mutex(g_eng.call_info_mutex);
    destroy_mutex(g_eng.api_mutex);
    if (g_eng.registry_created) {
        /* Its documents draw from the engine factory. */
        destroy_voip_params_registry();
        g_eng.registry_created = false;
    }
    if (g_eng.group) {
        // The hooks list the participants of this group, so they are taken out before the group is
        // destroyed.
        ko_call_set_info_hooks(nullptr);
        ko_call_group_destroy(g_eng.group);
        g_eng.group = nullptr;
    }
    /* A pending call's pool comes from the engine factory. */
    call_waiting_init();
    if (g_eng.init_pool) {
        pj_pool_release(g_eng.init_pool);
        g_eng.init_pool = nullptr;
    }
    if (g_eng.engine_cp) {
        // Has to come before secure_pool is released, because the engine_cp structure itself is
        // memory from that pool.
        pj_caching_pool_destroy(g_eng.engine_cp);
        g_eng.engine_cp = nullptr;
    }
    if (g_eng.secure_pool) {
        pj_pool_release(g_eng.secure_pool);
        g_eng.secure_pool = nullptr;
    }
    if (g_eng.first_cp_up) {
        pj_caching_pool_destroy(&g_eng.first_cp);
        g_eng.first_cp_up = false;
    }
}

pj_status_t seed_random()
{
    pj_uint32_t seed = 0;
    // Four bytes from the current entropy source. A failure stops the initialisation instead of
    // going on with seed 0. A test can install its own source to make the seed, and so the pj_rand
    // sequence, repeatable.
    pj_status_t status = g_entropy.load()(&seed, sizeof(seed));
    if (status != PJ_SUCCESS) {
        CALL_LOG(1, "random seed error: %d", status);
        return status;
    }
    pj_srand(seed);
    return PJ_SUCCESS;
}

// The memory comes from g_eng.init_pool, so that pool must exist first. An injected fault skips
// the creation, leaves *out as it was, and is logged and returned in the same way as a real error.
pj_status_t create_mutex(ko_call_init_step step, const char *name, int level,
                         const char *what, ko_mutex_t **out)
{
    pj_status_t status = fault(step);
    if (status == PJ_SUCCESS)
        status = ko_mutex_create_recursive(g_eng.init_pool, name, level, out);
    if (status != PJ_SUCCESS)
        CALL_LOG(1, "%s mutex create error: %d", what, status);
    return status;
}

/* Steps 2 to 15; the caller holds g_init_lock. */
pj_status_t init_steps(ko_call_ctx_t **p_ctx)
{
    pj_status_t status = pj_init();
    if (status != PJ_SUCCESS)
        return status;
    status = pjlib_util_init();
    if (status != PJ_SUCCESS)
        return status;
    status = pj_log_init();
    if (status != PJ_SUCCESS)
        return status;

    // Level 4 is high enough for the level 4 message in ko_call_create_mem_pool to pass the test
    // in CALL_LOG.
    pj_log_set_level(4);
    status = seed_random();
    if (status != PJ_SUCCESS)
        return status;

    /* What an earlier attempt might have left. */
    release_engine_objects();

    // The early returns from here on undo nothing themselves. ko_call_voip_init calls
    // release_engine_objects on any failure, which works because g_eng records an object as soon
    // as it exists. A new step has to do the same and needs its counterpart in the teardown.
    if ((status = fault(KO_CALL_INIT_STEP_SECURE_POOL)) != PJ_SUCCESS)
        return status;
    status = pj_caching_pool_init(&g_eng.first_cp, nullptr, 0);
    if (status != PJ_SUCCESS)
        return status;
    // Set directly after the success, so that a failure in the next step still destroys this
    // factory.
    g_eng.first_cp_up = true;
    g_eng.secure_pool = pj_pool_create(&g_eng.first_cp.factory, "secure_pool",
                                       KO_CALL_SECURE_POOL_INITIAL,
                                       KO_CALL_SECURE_POOL_INCREMENT);
    if (!g_eng.secure_pool)
        return PJ_ENOMEM;
    if ((status = fault(KO_CALL_INIT_STEP_CTX)) != PJ_SUCCESS)
        return status;
    // The context has no entry of its own in g_eng: it goes when secure_pool is released. Zeroed
    // memory means call_state 0, so ko_call_check_call_active reports no active call until the
    // state is set.
    ko_call_ctx_t *ctx = PJ_POOL_ZALLOC_T(g_eng.secure_pool, ko_call_ctx_t);
    if (!ctx)
        return PJ_ENOMEM;

    // The record is not allocated from the pools here. It is fetched and cleared, so that nothing
    // from an earlier run shows through the new context.
    ko_last_call_record_t *rec = ko_call_get_last_call_record();
    ko_call_last_call_record_clear(rec);
    ctx->last_call_record = rec;
    call_waiting_init();

    if ((status = fault(KO_CALL_INIT_STEP_ENGINE_FACTORY)) != PJ_SUCCESS)
        return status;
    g_eng.engine_cp = PJ_POOL_ZALLOC_T(g_eng.secure_pool, pj_caching_pool);
    if (!g_eng.engine_cp)
        return PJ_ENOMEM;
    status = pj_caching_pool_init2(g_eng.engine_cp, nullptr, 0, &g_eng.first_cp.factory);
    if (status != PJ_SUCCESS) {
        // The structure exists but was not brought up. With the pointer cleared, the teardown does
        // not call pj_caching_pool_destroy on it; its memory goes with secure_pool.
        g_eng.engine_cp = nullptr;
        return status;
    }
    // From here on pools come from the engine factory. The same factory is later handed out
    // through the context and ko_call_get_pool_factory.
    pj_pool_factory *factory = &g_eng.engine_cp->factory;
    if ((status = fault(KO_CALL_INIT_STEP_INIT_POOL)) != PJ_SUCCESS)
        return status;
    g_eng.init_pool = pj_pool_create(factory, "voip_init", KO_CALL_INIT_POOL_INITIAL,
                                     KO_CALL_INIT_POOL_INCREMENT);
    if (!g_eng.init_pool)
        return PJ_ENOMEM;

    status = fault(KO_CALL_INIT_STEP_GROUP);
    if (status == PJ_SUCCESS)
        status = ko_call_group_create(g_eng.init_pool, &g_eng.group);
    if (status != PJ_SUCCESS) {
        CALL_LOG(1, "ko_call_group_create error: %d", status);
        return status;
    }
    // A borrowed pointer: g_eng.group is the one through which the group is destroyed.
    ctx->group = g_eng.group;
    /* The call information lists the participants of this group. */
    g_info_hooks = ko_call_info_hooks{};
    ko_call_group_fill_info_hooks(&g_info_hooks);
    // Set after the group has filled in its part, so this entry holds whatever the group wrote.
    // Entries that neither sets stay zero from the reset above.
    g_info_hooks.fill_call_waiting = &fill_call_waiting;
    ko_call_set_info_hooks(&g_info_hooks);
    /* One-to-one participants follow the call state. */
    (void)ko_call_participants_install();
    ko_call_self_field_stats_install();

    /* Its result is not used: the registry may exist from before. */
    g_eng.registry_created = create_voip_params_registry(factory) == PJ_SUCCESS;
    /* Only the engine's own registry asks it which calls it holds; the
     * hooks go with the registry. */
    if (g_eng.registry_created &&
        (status = voip_params_registry_set_hooks(&kRegistryHooks, nullptr)) != PJ_SUCCESS)
        CALL_LOG(1, "voip_params_registry_set_hooks error: %d", status);

    // The chain stops at the first failure with that status: if the call info mutex fails, the
    // stream and conf mutexes stay null. The order of creation here is not the order of locking,
    // which is laid down in ko_call_lock_set.
    if ((status = create_mutex(KO_CALL_INIT_STEP_API_MUTEX, "api-mutex", KO_MUTEX_API, "api",
                               &g_eng.api_mutex)) != PJ_SUCCESS ||
        (status = create_mutex(KO_CALL_INIT_STEP_CALL_INFO_MUTEX, "call-info-mutex",
                               KO_MUTEX_CALL_INFO, "call info",
                               &g_eng.call_info_mutex)) != PJ_SUCCESS ||
        (status = create_mutex(KO_CALL_INIT_STEP_STREAM_MUTEX, "stream-mutex",
                               KO_MUTEX_STREAM, "stream",
                               &g_eng.stream_mutex)) != PJ_SUCCESS ||
        (status = create_mutex(KO_CALL_INIT_STEP_CONF_MUTEX, "conf-mutex", KO_MUTEX_CONF,
                               "conf", &g_eng.conf_mutex)) != PJ_SUCCESS)
        return status;

    if ((status = fault(KO_CALL_INIT_STEP_STRERROR)) != PJ_SUCCESS)
        return status;
    /* The runtime cannot unregister a provider: a retry must not ask
     * twice (the same range with the same provider is accepted anyway). */
    if (!g_strerror_registered) {
        status = pj_register_strerror(KO_CALL_ERRNO_START, KO_CALL_ERRNO_SPACE, &ko_strerror);
        if (status != PJ_SUCCESS)
            return status;
        // Set only after a success, so an attempt that failed here asks again next time.
        g_strerror_registered = true;
    }

    status = fault(KO_CALL_INIT_STEP_MEDIA);
    if (status == PJ_SUCCESS)
        status = init_media_endpt_and_codecs(factory, &g_eng.endpt);
    if (status != PJ_SUCCESS)
        return status;

    status = fault(KO_CALL_INIT_STEP_EVENT_MGR);
    // With options 0 the event manager runs its own worker thread. A failure in a later step
    // therefore has a thread to stop, which the teardown does before it releases init_pool.
    if (status == PJ_SUCCESS)
        status = pjmedia_event_mgr_create(g_eng.init_pool, 0, &g_eng.event_mgr);
    if (status != PJ_SUCCESS) {
        CALL_LOG(1, "pjmedia_event_mgr_create error: %d", status);
        return status;
    }

    {
        std::lock_guard<std::mutex> g(g_slot_lock);
        // Of the callback slots only this one is cleared here, so crypto callbacks have to be
        // registered after the initialisation to be kept. The other slots keep what was registered
        // earlier.
        pj_bzero(&g_crypto, sizeof(g_crypto));
    }

    status = fault(KO_CALL_INIT_STEP_MESSAGE_BUFFER);
    if (status == PJ_SUCCESS)
        status = message_buffer_create(factory, &g_eng.msg_buf);
    if (status != PJ_SUCCESS) {
        CALL_LOG(1, "message_buffer_create error: %d", status);
        return status;
    }
    message_buffer_set_clock(g_eng.msg_buf, &message_buffer_engine_now_ms, nullptr);

    // Both pointers are borrowed from g_eng. The context reaches the caller only at this point,
    // with all its parts in place.
    ctx->pool_factory = factory;
    ctx->endpt = g_eng.endpt;
    *p_ctx = ctx;
    return PJ_SUCCESS;
}

// The getters return null until the initialisation is complete, and then this does nothing.
// Callers need no test of their own, but they also get no exclusion in that time.
void lock(ko_mutex_t *m)
{
    if (m)
        ko_mutex_lock(m);
}

void unlock(ko_mutex_t *m)
{
    if (m)
        ko_mutex_unlock(m);
}

} // namespace

/* ---- Initialisation ---------------------------------------------------- */

PJ_DEF(pj_status_t) ko_call_voip_init(void)
{
    // Fast path for the usual case, in which the engine is already up and no lock is needed.
    if (g_initialised.load(std::memory_order_acquire))
        return PJ_SUCCESS;
    std::lock_guard<std::mutex> g(g_init_lock);
    // Tested again under the lock: a thread that waited while another one did the work must not
    // build a second engine over the first.
    if (g_initialised.load(std::memory_order_acquire))
        return PJ_SUCCESS;

    ko_call_ctx_t *ctx = nullptr;
    // On failure the flag stays false, so the next call makes a full new attempt.
    pj_status_t status = init_steps(&ctx);
    if (status != PJ_SUCCESS) {
        /* Nothing of this attempt may outlive it: the next one starts
         * from scratch. */
        release_engine_objects();
        return status;
    }
    // The context is stored before the flag. Together with the acquire load in
    // ko_call_is_initialised, this means that a thread that sees the flag as true also sees the
    // context and the finished fields of g_eng.
    g_ctx.store(ctx, std::memory_order_release);
    g_initialised.store(true, std::memory_order_release);
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) ko_call_is_initialised(void)
{
    return g_initialised.load(std::memory_order_acquire) ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(ko_call_ctx_t *) ko_call_get_ctx(void)
{
    return g_ctx.load(std::memory_order_acquire);
}

PJ_DEF(pj_pool_factory *) ko_call_get_pool_factory(void)
{
    // The flag is tested first because engine_cp is null before the initialisation and must not be
    // followed then.
    return ko_call_is_initialised() ? &g_eng.engine_cp->factory : nullptr;
}

PJ_DEF(pjmedia_endpt *) ko_call_get_endpt(void)
{
    return ko_call_is_initialised() ? g_eng.endpt : nullptr;
}

PJ_DEF(pjmedia_event_mgr *) ko_call_get_event_mgr(void)
{
    return ko_call_is_initialised() ? g_eng.event_mgr : nullptr;
}

PJ_DEF(MessageBuffer *) ko_call_get_message_buffer(void)
{
    return ko_call_is_initialised() ? g_eng.msg_buf : nullptr;
}

PJ_DEF(pj_status_t) ko_call_create_mem_pool(pj_pool_t **out, const char *name,
                                            pj_size_t initial, pj_size_t increment)
{
    if (!out)
        return PJ_EINVAL;
    // Asking for a pool may be the first call into the engine, so it starts the initialisation if
    // needed and registers the calling thread before the pool is made.
    pj_status_t status = ko_call_entry(KO_CALL_ENTRY_DO_INIT);
    if (status != PJ_SUCCESS)
        return status;
    CALL_LOG(4, "ko_call_create_mem_pool: %s, %zu, %zu", name ? name : "", initial,
             increment);
    // *out is written only on success. The pool belongs to the engine factory, so it must not be
    // used after the engine is torn down.
    pj_pool_t *pool = pj_pool_create(&g_eng.engine_cp->factory, name, initial, increment);
    if (!pool)
        return PJ_ENOMEM;
    *out = pool;
    return PJ_SUCCESS;
}

/* ---- Callback slots ---------------------------------------------------- */

PJ_DEF(void) ko_call_register_app_settings_callback(ko_call_app_settings_cb_t *cb,
                                                    void *user_data)
{
    std::lock_guard<std::mutex> g(g_slot_lock);
    g_app_settings_cb = cb;
    g_app_settings_ud = user_data;
}

PJ_DEF(pj_status_t) ko_call_register_crypto_callbacks(const voip_crypto_callbacks_t *cbs)
{
    if (!cbs)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(g_slot_lock);
    // The table is copied whole, so the caller's structure need not outlive this call. The
    // functions it points to must.
    g_crypto = *cbs;
    return PJ_SUCCESS;
}

PJ_DEF(void) ko_call_register_audio_device_rate_callback(sampling_rates_func *cb)
{
    std::lock_guard<std::mutex> g(g_slot_lock);
    g_rates_cb = cb;
}

PJ_DEF(void) ko_call_register_signaling_xmpp_callback(send_signaling_xmpp_cb_t *cb,
                                                      int pool_handover, void *user_data)
{
    std::lock_guard<std::mutex> g(g_slot_lock);
    g_xmpp_cb = cb;
    g_xmpp_handover = pool_handover;
    g_xmpp_ud = user_data;
}

PJ_DEF(void) ko_call_register_video_codec_caps_callback(ko_call_video_codec_caps_cb_t *cb)
{
    std::lock_guard<std::mutex> g(g_slot_lock);
    g_vcaps_cb = cb;
}

PJ_DEF(ko_call_app_settings_cb_t *) ko_call_get_app_settings_callback(void **user_data)
{
    std::lock_guard<std::mutex> g(g_slot_lock);
    // The user data is optional, but it comes from the same registration as the returned callback.
    // Fetching the two in separate calls could mix two registrations.
    if (user_data)
        *user_data = g_app_settings_ud;
    return g_app_settings_cb;
}

PJ_DEF(pj_status_t) ko_call_fetch_app_settings(const char *call_id, voip_app_settings_t *out)
{
    if (!out)
        return PJ_EINVAL;
    void *user_data = nullptr;
    // The getter has released g_slot_lock by the time the callback runs. The callback may
    // therefore use the slot functions itself; with the lock held it would block, since std::mutex
    // is not recursive.
    ko_call_app_settings_cb_t *cb = ko_call_get_app_settings_callback(&user_data);
    if (!cb)
        return PJ_ENOTFOUND;
    // Fields that the callback does not set read as zero. When no callback is registered, the
    // function has already returned and *out is untouched.
    pj_bzero(out, sizeof(*out));
    return cb(out, call_id, user_data);
}

PJ_DEF(void) ko_call_get_crypto_callbacks(voip_crypto_callbacks_t *out)
{
    if (!out)
        return;
    std::lock_guard<std::mutex> g(g_slot_lock);
    *out = g_crypto;
}

PJ_DEF(sampling_rates_func *) ko_call_get_audio_device_rate_callback(void)
{
    std::lock_guard<std::mutex> g(g_slot_lock);
    return g_rates_cb;
}

PJ_DEF(send_signaling_xmpp_cb_t *) ko_call_get_signaling_xmpp_callback(int *pool_handover,
                                                                      void **user_data)
{
    std::lock_guard<std::mutex> g(g_slot_lock);
    if (pool_handover)
        *pool_handover = g_xmpp_handover;
    if (user_data)
        *user_data = g_xmpp_ud;
    return g_xmpp_cb;
}

PJ_DEF(ko_call_video_codec_caps_cb_t *) ko_call_get_video_codec_caps_callback(void)
{
    std::lock_guard<std::mutex> g(g_slot_lock);
    return g_vcaps_cb;
}

/* ---- Call mutexes ------------------------------------------------------ */

PJ_DEF(void) ko_call_lock_api_mutex(void) { lock(ko_call_api_mutex()); }
PJ_DEF(void) ko_call_unlock_api_mutex(void) { unlock(ko_call_api_mutex()); }
PJ_DEF(pj_status_t) ko_call_trylock_api_mutex(void)
{
    ko_mutex_t *m = ko_call_api_mutex();
    // Without a mutex the answer is success, which matches the lock and unlock functions: the
    // caller goes on, and its unlock does nothing either.
    return m ? ko_mutex_trylock(m) : PJ_SUCCESS;
}
PJ_DEF(void) ko_call_lock_call_info_mutex(void) { lock(ko_call_call_info_mutex()); }
PJ_DEF(void) ko_call_unlock_call_info_mutex(void) { unlock(ko_call_call_info_mutex()); }

// A stamp of 0 means not set yet. With only_once, a stamp of 0 gets the current clock value, say
// 500, and a later call leaves the 500 in place; without it, the later call overwrites the value.
// Test and write share one hold of the mutex, so two threads cannot both find 0 and both write.
PJ_DEF(void) ko_call_stamp_under_info_mutex(pj_uint64_t *stamp, pj_bool_t only_once)
{
    ko_call_lock_call_info_mutex();
    if (!only_once || *stamp == 0)
        *stamp = ko_call_clock_stamp();
    ko_call_unlock_call_info_mutex();
}

PJ_DEF(void) ko_call_force_unlock_api_mutex(void)
{
    ko_mutex_t *m = ko_call_api_mutex();
    if (m)
        ko_mutex_check_unlocked(m);
}

PJ_DEF(ko_mutex_t *) ko_call_api_mutex(void)
{
    // The flag is tested and not the pointer, because the mutex already exists while later
    // initialisation steps are still running. Until all of them are done, the mutex getters answer
    // null.
    return ko_call_is_initialised() ? g_eng.api_mutex : nullptr;
}

PJ_DEF(ko_mutex_t *) ko_call_stream_mutex(void)
{
    return ko_call_is_initialised() ? g_eng.stream_mutex : nullptr;
}

PJ_DEF(ko_mutex_t *) ko_call_conf_mutex(void)
{
    return ko_call_is_initialised() ? g_eng.conf_mutex : nullptr;
}

PJ_DEF(ko_mutex_t *) ko_call_call_info_mutex(void)
{
    return ko_call_is_initialised() ? g_eng.call_info_mutex : nullptr;
}

/* ---- Entry discipline -------------------------------------------------- */

PJ_DEF(pj_status_t) ko_call_entry(ko_call_entry_init mode)
{
    /* The initialisation answer comes first: before it the runtime may not
     * be up, and registering a thread would fail for the wrong reason. */
    if (mode == KO_CALL_ENTRY_REQUIRE_INIT && !ko_call_is_initialised())
        return KO_CALL_ENOTINIT;
    // A failed initialisation returns its own status and the thread is not registered. A later
    // entry in this mode tries again.
    if (mode == KO_CALL_ENTRY_DO_INIT) {
        pj_status_t status = ko_call_voip_init();
        if (status != PJ_SUCCESS)
            return status;
    }
    // pjlib needs threads that it did not create to be registered before they use its functions,
    // so this is done for every mode that gets this far.
    return register_external_thread();
}

// Locks in a fixed order whatever the mask: API, stream, conf, call info. For the call info and
// API bits together, API is taken first. Callers with overlapping sets thus take the shared
// mutexes in the same order and cannot wait for each other in a circle.
PJ_DEF(void) ko_call_lock_set(unsigned locks)
{
    if (locks & KO_CALL_LOCK_API)
        lock(ko_call_api_mutex());
    if (locks & KO_CALL_LOCK_STREAM)
        lock(ko_call_stream_mutex());
    if (locks & KO_CALL_LOCK_CONF)
        lock(ko_call_conf_mutex());
    if (locks & KO_CALL_LOCK_CALL_INFO)
        lock(ko_call_call_info_mutex());
}

// Releases in the reverse order. The mask should be the one given to ko_call_lock_set: a missing
// bit leaves that mutex held, and the mutexes are recursive, so each lock needs its own unlock.
PJ_DEF(void) ko_call_unlock_set(unsigned locks)
{
    if (locks & KO_CALL_LOCK_CALL_INFO)
        unlock(ko_call_call_info_mutex());
    if (locks & KO_CALL_LOCK_CONF)
        unlock(ko_call_conf_mutex());
    if (locks & KO_CALL_LOCK_STREAM)
        unlock(ko_call_stream_mutex());
    if (locks & KO_CALL_LOCK_API)
        unlock(ko_call_api_mutex());
}

PJ_DEF(pj_status_t) ko_call_check_call_active(const ko_call_ctx_t *ctx)
{
    // A call that is ending no longer counts as active, even while its state is not 0. No lock is
    // taken here, so the answer holds only as long as the caller keeps these fields from changing.
    if (!ctx || ctx->call_state == 0 || ctx->call_ending)
        return KO_CALL_ENOTACTIVE;
    return PJ_SUCCESS;
}

/* ---- Test seams -------------------------------------------------------- */

PJ_DEF(void) ko_call_set_init_fault_hook(ko_call_init_fault_func *hook)
{
    // Null removes the hook. The hook runs with g_init_lock held, so it must not call
    // ko_call_voip_init, which would wait for that same lock.
    g_fault_hook.store(hook);
}

PJ_DEF(void) ko_call_set_entropy_func(ko_call_entropy_func *func)
{
    g_entropy.store(func ? func : &os_entropy);
}

PJ_DEF(void) ko_call_voip_shutdown_for_test(void)
{
    std::lock_guard<std::mutex> g(g_init_lock);
    // Cleared before the teardown, so that the getters answer null and the lock functions do
    // nothing while the objects go.
    g_initialised.store(false, std::memory_order_release);
    ko_call_self_field_stats_uninstall();
    release_engine_objects();
    // Taken inside g_init_lock, the same nesting as in init_steps. The fault hook and the entropy
    // function are not reset here, so a test that set them has to restore them itself.
    std::lock_guard<std::mutex> s(g_slot_lock);
    g_app_settings_cb = nullptr;
    g_app_settings_ud = nullptr;
    pj_bzero(&g_crypto, sizeof(g_crypto));
    g_rates_cb = nullptr;
    g_xmpp_cb = nullptr;
    g_xmpp_handover = 0;
    g_xmpp_ud = nullptr;
    g_vcaps_cb = nullptr;
}
