/* The call engine: its process-wide context, one-time initialisation,
 * the application's callback slots, the call mutexes and the entry
 * discipline every public call function follows.
 *
 * Entry discipline: a public function registers the calling thread
 * (670005 on failure), answers 670010 before initialisation or
 * initialises the engine itself, takes the call mutexes strictly in the
 * order api -> stream -> conf -> call-info (released in reverse), and
 * answers 670007 when it needs a call and there is none or it is ending.
 * ko_call_entry() and ko_call_lock_set() give those steps in one place. */
#ifndef __KO_CALL_H__
#define __KO_CALL_H__

#include <ko_os.h>
#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/endpoint.h>
#include <pjmedia/event.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/ko_thread.h>
#include <pjmedia/signaling/ko_message_buffer.h>

PJ_BEGIN_DECL

/* Pools of the initialisation. */
#define KO_CALL_SECURE_POOL_INITIAL 218096
#define KO_CALL_SECURE_POOL_INCREMENT 1000
#define KO_CALL_INIT_POOL_INITIAL 1000
#define KO_CALL_INIT_POOL_INCREMENT 1000

/* ---- Callback slots ------------------------------------------------- */

/* Fills the settings of a call; asked for every call. */
typedef pj_status_t ko_call_app_settings_cb_t(voip_app_settings_t *settings,
                                              const char *call_id, void *user_data);

/* The application's cryptographic services; user_data is the last
 * argument of every slot. A missing slot makes its caller fail with
 * 70006. */
typedef struct voip_crypto_callbacks_t
{
    pj_status_t (*get_random_bytes)(void *buf, pj_size_t len, void *user_data);
    void *reserved;                     /* never called */
    pj_status_t (*get_e2e_keys_from_random_bytes_v2)(const void *key_material,
                                                     pj_size_t key_material_len,
                                                     void *key_out, void *user_data,
                                                     const char *info);
    pj_status_t (*get_secure_ssrc)(const char *input, const char *info, int kind,
                                   void *user_data, pj_uint32_t *ssrc);
    void *user_data;
} voip_crypto_callbacks_t;

/* What get_e2e_keys_from_random_bytes_v2 fills through key_out: the SRTP
 * master key and salt (30 bytes used) and the peer-to-peer message key
 * (16 bytes used), each with the length written. */
#define VOIP_E2E_KEY_SIZE 256
#define VOIP_E2E_KEY2_SIZE 32
typedef struct voip_e2e_keys_t
{
    pj_uint8_t key[VOIP_E2E_KEY_SIZE];
    pj_uint32_t key_len;
    pj_uint8_t key2[VOIP_E2E_KEY2_SIZE];
    pj_uint32_t key2_len;
} voip_e2e_keys_t;

/* Fills up to *count (20 on entry) device sampling rates and sets *count
 * to the number filled. */
typedef pj_status_t sampling_rates_func(pj_int32_t *rates, unsigned *count,
                                        pj_int32_t audio_option);

struct xmpp_element;
/* Hands an outgoing stanza to the application. pool is the stanza's pool
 * (the callback owns it from then on) when pool handover was asked for at
 * registration, else NULL and the engine releases the pool afterwards. */
typedef pj_status_t send_signaling_xmpp_cb_t(pj_pool_t *pool, const char *call_id,
                                             const char *target_jid,
                                             struct xmpp_element *stanza,
                                             void *user_data);

struct video_codec_caps_t;
/* Fills the device's video codec abilities; its result is ignored. */
typedef int ko_call_video_codec_caps_cb_t(struct video_codec_caps_t *caps);

/* Registering again replaces the previous value; NULL is stored like any
 * other. Allowed before and after initialisation; the initialisation
 * clears only the crypto slots. The event callback lives with the event
 * poster (ko_call_event.h). */
PJ_DECL(void) ko_call_register_app_settings_callback(ko_call_app_settings_cb_t *cb,
                                                     void *user_data);
/* Copies the five slots; 70004 for NULL. */
PJ_DECL(pj_status_t) ko_call_register_crypto_callbacks(const voip_crypto_callbacks_t *cbs);
PJ_DECL(void) ko_call_register_audio_device_rate_callback(sampling_rates_func *cb);
PJ_DECL(void) ko_call_register_signaling_xmpp_callback(send_signaling_xmpp_cb_t *cb,
                                                       int pool_handover, void *user_data);
PJ_DECL(void) ko_call_register_video_codec_caps_callback(ko_call_video_codec_caps_cb_t *cb);

/* Asks the registered settings callback to fill *out (zeroed first) for
 * call_id: 70006 without a callback, else the callback's status. */
PJ_DECL(pj_status_t) ko_call_fetch_app_settings(const char *call_id, voip_app_settings_t *out);

/* What the slots hold now; any out pointer may be NULL. */
PJ_DECL(ko_call_app_settings_cb_t *) ko_call_get_app_settings_callback(void **user_data);
/* A copy of the crypto slots. */
PJ_DECL(void) ko_call_get_crypto_callbacks(voip_crypto_callbacks_t *out);
PJ_DECL(sampling_rates_func *) ko_call_get_audio_device_rate_callback(void);
PJ_DECL(send_signaling_xmpp_cb_t *) ko_call_get_signaling_xmpp_callback(int *pool_handover,
                                                                       void **user_data);
PJ_DECL(ko_call_video_codec_caps_cb_t *) ko_call_get_video_codec_caps_callback(void);

/* ---- Initialisation and engine objects ------------------------------ */

/* Initialises the engine once per process: 0 at once when it is already
 * initialised. A failure leaves nothing of this attempt behind (the event
 * manager is stopped before its pool goes, the endpoint is destroyed), so
 * the next call starts again cleanly. */
PJ_DECL(pj_status_t) ko_call_voip_init(void);

PJ_DECL(pj_bool_t) ko_call_is_initialised(void);

/* The call context; NULL before initialisation. */
PJ_DECL(ko_call_ctx_t *) ko_call_get_ctx(void);

/* The engine's pool factory, media endpoint, event manager and message
 * buffer; NULL before initialisation. */
PJ_DECL(pj_pool_factory *) ko_call_get_pool_factory(void);
PJ_DECL(pjmedia_endpt *) ko_call_get_endpt(void);
PJ_DECL(pjmedia_event_mgr *) ko_call_get_event_mgr(void);
PJ_DECL(MessageBuffer *) ko_call_get_message_buffer(void);

/* Initialises the engine, registers the calling thread, logs
 * "ko_call_create_mem_pool: %s, %zu, %zu" and creates a pool of the
 * engine factory, which the caller releases. 70004 for a NULL out
 * pointer, 70007 when the pool cannot be made. */
PJ_DECL(pj_status_t) ko_call_create_mem_pool(pj_pool_t **out, const char *name,
                                             pj_size_t initial, pj_size_t increment);

/* ---- Call mutexes --------------------------------------------------- */

PJ_DECL(void) ko_call_lock_api_mutex(void);
PJ_DECL(void) ko_call_unlock_api_mutex(void);
/* 0 with the API mutex taken, else the busy status at once. */
PJ_DECL(pj_status_t) ko_call_trylock_api_mutex(void);
PJ_DECL(void) ko_call_lock_call_info_mutex(void);
PJ_DECL(void) ko_call_unlock_call_info_mutex(void);
/* Stamps *stamp with the call clock under the call-info mutex; with
 * only_once a stamp already set is kept. */
PJ_DECL(void) ko_call_stamp_under_info_mutex(pj_uint64_t *stamp, pj_bool_t only_once);
/* When the calling thread holds the api mutex, releases it completely. */
PJ_DECL(void) ko_call_force_unlock_api_mutex(void);

/* The four call mutexes; NULL before initialisation. */
PJ_DECL(ko_mutex_t *) ko_call_api_mutex(void);
PJ_DECL(ko_mutex_t *) ko_call_stream_mutex(void);
PJ_DECL(ko_mutex_t *) ko_call_conf_mutex(void);
PJ_DECL(ko_mutex_t *) ko_call_call_info_mutex(void);

/* ---- Entry discipline ----------------------------------------------- */

/* How an entry point treats an engine that is not initialised. */
typedef enum ko_call_entry_init
{
    KO_CALL_ENTRY_NO_INIT = 0,      /* assumes initialisation, checks nothing */
    KO_CALL_ENTRY_REQUIRE_INIT = 1, /* 670010 before initialisation */
    KO_CALL_ENTRY_DO_INIT = 2       /* initialises the engine itself */
} ko_call_entry_init;

/* Registers the calling thread (670005), then applies mode. */
PJ_DECL(pj_status_t) ko_call_entry(ko_call_entry_init mode);

/* Mutex sets, taken in the fixed order whatever the bits' order. */
enum ko_call_lock_bits
{
    KO_CALL_LOCK_API = 1,
    KO_CALL_LOCK_STREAM = 2,
    KO_CALL_LOCK_CONF = 4,
    KO_CALL_LOCK_CALL_INFO = 8
};
PJ_DECL(void) ko_call_lock_set(unsigned locks);
PJ_DECL(void) ko_call_unlock_set(unsigned locks);

/* 670007 when there is no context, the state is None or the call is
 * ending; else 0. */
PJ_DECL(pj_status_t) ko_call_check_call_active(const ko_call_ctx_t *ctx);

/* ---- Test seams ----------------------------------------------------- */

/* Steps of the initialisation a test can make fail. */
typedef enum ko_call_init_step
{
    KO_CALL_INIT_STEP_SECURE_POOL = 1,
    KO_CALL_INIT_STEP_CTX,
    KO_CALL_INIT_STEP_ENGINE_FACTORY,
    KO_CALL_INIT_STEP_INIT_POOL,
    KO_CALL_INIT_STEP_GROUP,
    KO_CALL_INIT_STEP_API_MUTEX,
    KO_CALL_INIT_STEP_CALL_INFO_MUTEX,
    KO_CALL_INIT_STEP_STREAM_MUTEX,
    KO_CALL_INIT_STEP_CONF_MUTEX,
    KO_CALL_INIT_STEP_STRERROR,
    KO_CALL_INIT_STEP_MEDIA,
    KO_CALL_INIT_STEP_EVENT_MGR,
    KO_CALL_INIT_STEP_MESSAGE_BUFFER,
    KO_CALL_INIT_STEP_COUNT
} ko_call_init_step;

/* Asked before each step; a non-zero status makes that step fail with it.
 * NULL removes the hook. */
typedef pj_status_t ko_call_init_fault_func(ko_call_init_step step);
PJ_DECL(void) ko_call_set_init_fault_hook(ko_call_init_fault_func *hook);

/* Fills buf with len bytes of the operating system's entropy; 0 or the
 * OS error. The seed of the runtime's random generator comes from it. */
typedef pj_status_t ko_call_entropy_func(void *buf, pj_size_t len);
/* NULL restores the operating system's source. */
PJ_DECL(void) ko_call_set_entropy_func(ko_call_entropy_func *func);

/* Undoes the initialisation so a test starts from a known state. Only for
 * tests: nothing else may run in the engine meanwhile. */
PJ_DECL(void) ko_call_voip_shutdown_for_test(void);

PJ_END_DECL

#endif /* __KO_CALL_H__ */
