/* Audio-processing sections of the parameter record: "aec", "agc", "ns",
 * the "options" key "hpf", "encode" and "decode". */
#ifndef __KO_VOIP_PARAMS_AUDIO_H__
#define __KO_VOIP_PARAMS_AUDIO_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* Echo canceller kinds of aec.ec_type. */
enum voip_ec_type
{
    VOIP_EC_TYPE_NONE = 0,
    VOIP_EC_TYPE_AECM = 5,          /* mobile echo control */
    VOIP_EC_TYPE_AEC = 6
};

/* aec.enable */
enum voip_ec_enable
{
    VOIP_EC_SOFTWARE_ENABLED = 1,   /* kSoftwareEnabled */
    VOIP_EC_SOFTWARE_ON_DEMAND = 3  /* kSoftwareOnDemand */
};

/* decode.plc_type */
enum voip_plc_type
{
    VOIP_PLC_TYPE_CODEC = 1,        /* kPLCTypeCodec */
    VOIP_PLC_ALGO_WSOLA = 2         /* kPLCAlgoWSOLA: not built in */
};

typedef struct voip_aec_params_t
{
    pj_int32_t ec_type;             /* enum voip_ec_type */
    pj_uint32_t offset;
    pj_uint32_t tail_length;
    pj_int32_t aecm_echo_mode;      /* read only for ec_type 5 */
    pj_int32_t aec_nlp_mode;        /* read only for ec_type 6 */
    /* No key; the call media reads it when it configures the mobile echo
     * canceller. Defaults to 1. */
    pj_uint8_t builtin_ec_switch;
    pj_uint8_t echo_detector_mode;
    pj_uint32_t echo_on_threshold;
    pj_int32_t echo_off_threshold;
    pj_int32_t disable_agc;
    pj_int32_t use_clean_capture;
    pj_int32_t use_batch_mode;
    pj_int32_t aecm_echo_speaker_mode;
    pj_int32_t enable;              /* enum voip_ec_enable; derived, no key */
} voip_aec_params_t;

typedef struct voip_agc_params_t
{
    pj_int32_t enable;
    pj_uint8_t mode;
    pj_uint8_t target_level;
    pj_uint8_t compression_gain;
    pj_uint8_t limiter_enable;
    pj_uint32_t strength_threshold;
} voip_agc_params_t;

typedef struct voip_ns_params_t
{
    pj_int32_t enable;
    pj_int32_t policy;
    pj_uint8_t suppress_threshold;
} voip_ns_params_t;

typedef struct voip_hpf_params_t
{
    pj_uint8_t enable;
} voip_hpf_params_t;

typedef struct voip_encoder_params_t
{
    pj_uint8_t encoder_complexity;
    pj_uint8_t enable_cbr;
    pj_uint8_t enable_fec;
    pj_uint8_t vad_threshold;
    pj_int32_t bitrate;
    pj_int32_t min_bitrate;
    pj_uint16_t non_speech_bitrate;
    pj_uint16_t frame_length_ms;
    pj_uint32_t opus_version;
    pj_uint32_t sampling_rate;
    pj_uint32_t max_cpu;
    pj_uint8_t nack;
    pj_uint8_t max_frames_per_packet;
    pj_int32_t mtu_aware;
    pj_int32_t opus_vad_use;
    pj_int32_t opus_vad_mode;
    pj_int32_t resample;
} voip_encoder_params_t;

typedef struct voip_decoder_params_t
{
    pj_int32_t decoder_gain;
    pj_uint8_t enable_fec;
    pj_uint8_t delay_fec;
    pj_int32_t plc_type;            /* enum voip_plc_type */
    pj_int32_t c2_merge;
    pj_int32_t opus_vad_use;
    pj_int32_t opus_vad_mode;
} voip_decoder_params_t;

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_AUDIO_H__ */
