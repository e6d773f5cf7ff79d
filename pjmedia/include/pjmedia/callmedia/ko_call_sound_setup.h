/* The call's audio pipeline: the device and conference rates, the
 * conference bridge with its sound port, and the sound port's echo
 * settings from the live parameters. */
#ifndef __KO_CALL_SOUND_SETUP_H__
#define __KO_CALL_SOUND_SETUP_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>

PJ_BEGIN_DECL

/* Asks the application's sampling_rates_func (ko_call.h) for up to
 * KO_CALL_MAX_DEVICE_SAMPLING_RATES device rates with option, and keeps
 * those from 1 to 1,000,000 as the context's device rate list (replacing
 * the previous one). 70008 without a registered callback, the callback's
 * own status when it fails, 70012 when no rate was kept. */
PJ_DECL(pj_status_t) init_audio_device_sampling_rates(ko_call_ctx_t *ctx, int option);

/* Chooses the device and conference-bridge rates and 20 ms frame sizes
 * from the device rate list, the negotiated rate mask and the live
 * parameters (encode.sampling_rate, options.audio_sampling_rate); clears
 * aec/agc/ns enable in the live parameters when the bridge rate is one
 * the software processing cannot run at. 70008 with an empty list. */
PJ_DECL(pj_status_t) configure_audio_pipeline_sampling_rates(ko_call_ctx_t *ctx);

/* The conference bridge at the chosen conference rate, mono, 20 ms
 * frames, when the call has none. */
PJ_DECL(pj_status_t) create_conf_bridge_and_sound_port(ko_call_ctx_t *ctx);

/* The echo settings built from the live parameters (echo mode and kind,
 * suppression level, gain control, noise suppression, high-pass filter)
 * into the sound port with the parameters' tail and latency; 70004
 * without a port, else the port's answer. */
PJ_DECL(pj_status_t) update_ec_settings(ko_call_ctx_t *ctx);

PJ_END_DECL

#endif
