/* The call's audio pipeline: the device and conference rates, the
 * conference bridge with its tone manager and sound port, and the sound
 * port's echo settings from the live parameters. */
#ifndef __KO_CALL_SOUND_SETUP_H__
#define __KO_CALL_SOUND_SETUP_H__

#include <pj/types.h>

#include <pjmedia/audio/sound_port.h>
#include <pjmedia/call/ko_call_ctx.h>

PJ_BEGIN_DECL

/* Device rates below this give no sample in a 20 ms frame. */
#define KO_CALL_MIN_DEVICE_SAMPLING_RATE 50
#define KO_CALL_MAX_DEVICE_SAMPLING_RATE 1000000

/* Slots of the call's bridge. */
#define KO_CALL_CONF_SLOTS 6

/* Sound-port attempts, and the pause after each failed one. */
#define KO_CALL_SND_PORT_ATTEMPTS 3
#define KO_CALL_SND_PORT_RETRY_MS 200

/* A recorded frame whose mean absolute level is above this counts as
 * loud. */
#define KO_CALL_LOUD_FRAME_LEVEL 19816

/* Asks the application's sampling_rates_func (ko_call.h) for up to
 * KO_CALL_MAX_DEVICE_SAMPLING_RATES device rates with option, and keeps
 * those from KO_CALL_MIN_DEVICE_SAMPLING_RATE to
 * KO_CALL_MAX_DEVICE_SAMPLING_RATE as the context's device rate list
 * (replacing the previous one). 70008 without a registered callback, the
 * callback's own status when it fails, 70012 when no rate was kept. */
PJ_DECL(pj_status_t) init_audio_device_sampling_rates(ko_call_ctx_t *ctx, int option);

/* Chooses the device and conference-bridge rates and 20 ms frame sizes
 * from the device rate list, the negotiated rate mask and the live
 * parameters (encode.sampling_rate, options.audio_sampling_rate); clears
 * aec/agc/ns enable in the live parameters when the bridge rate is one
 * the software processing cannot run at. 70008 with an empty list. */
PJ_DECL(pj_status_t) configure_audio_pipeline_sampling_rates(ko_call_ctx_t *ctx);

/* Under the stream and conference mutexes: the bridge of
 * KO_CALL_CONF_SLOTS slots at the conference rate, the tone manager on
 * it and the sound port on its master port, at the device rate with the
 * echo settings, its listeners counting while the call is active (events
 * 26, then 48 or 27). Every bridge slot the call and its participants
 * held is forgotten first. A call that is ending gets nothing and 0. On
 * a failure nothing of it is left: the bridge, tone manager and port are
 * gone from the context and the status is returned (70001 for a port
 * creation that succeeded without a port). The elapsed time is kept as
 * the sound-port creation time. PJ_EINVAL without ctx or call pool. */
PJ_DECL(pj_status_t) create_conf_bridge_and_sound_port(ko_call_ctx_t *ctx);

/* Rebuilds the echo settings from the live parameters, keeps them in the
 * context and gives them to the sound port with the parameters' tail and
 * offset; 70008 without a port, else the port's answer. */
PJ_DECL(pj_status_t) update_ec_settings(ko_call_ctx_t *ctx);

/* ---- Test seams ----------------------------------------------------- */

/* What the sound-port set-up calls for the port and for the pause between
 * attempts. A NULL member keeps the real one. */
typedef struct ko_call_sound_setup_hooks_t
{
    pj_status_t (*snd_port_create)(void *user, pj_pool_t *pool,
                                   const pjmedia_snd_port_param *prm,
                                   pjmedia_snd_port **p_port);
    void (*sleep_ms)(void *user, unsigned ms);
    void *user;
} ko_call_sound_setup_hooks_t;

/* The record is copied; NULL puts the real ones back. */
PJ_DECL(void) ko_call_sound_setup_set_hooks(const ko_call_sound_setup_hooks_t *hooks);

PJ_END_DECL

#endif
