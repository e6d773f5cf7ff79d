/* The VoIP parameter record: every tunable of a call in one flat plain-data
 * record, filled from the server's parameter document over defaults and
 * copied whole (raw set -> live record -> stream and transport settings).
 *
 * Section sub-records are declared in the section headers; members of the
 * "options" section sit directly in the record through the member-list
 * macros those headers define. */
#ifndef __KO_VOIP_PARAMS_H__
#define __KO_VOIP_PARAMS_H__

#include <pj/sock.h>
#include <pj/types.h>

#include <pjmedia/params/ko_voip_param_desc.h>
#include <pjmedia/params/ko_voip_params_audio.h>
#include <pjmedia/params/ko_voip_params_rate.h>
#include <pjmedia/params/ko_voip_params_bwe.h>
#include <pjmedia/params/ko_voip_params_transport.h>
#include <pjmedia/params/ko_voip_params_media.h>

PJ_BEGIN_DECL

#define VOIP_PARAMS_MAX_DYN 64

typedef struct voip_params_t
{
    voip_aec_params_t aec;
    voip_agc_params_t agc;
    voip_ns_params_t ns;
    voip_hpf_params_t hpf;
    voip_encoder_params_t encoder;
    voip_decoder_params_t decode;
    pj_int32_t audio_caps;          /* 1 8 kHz, 2 16 kHz, 4 24 kHz, 8 48 kHz */

    struct
    {
        struct
        {
            vid_rc_params_t def;
            vid_rc_dyn_entry_t dyn[VOIP_PARAMS_MAX_DYN];
            pj_uint8_t dyn_count;
        } video;
        struct
        {
            voip_rc_params_t def;
            voip_rc_dyn_entry_t dyn[VOIP_PARAMS_MAX_DYN];
            pj_uint8_t dyn_count;
            voip_rc_params_t in_use;    /* as last applied; no key */
        } audio;
    } rate_control;

    voip_bwe_params_t bwe;
    voip_re_params_t re;
    voip_sfu_params_t sfu;
    voip_tp_params_t tp;
    VOIP_PARAMS_TRANSPORT_OPTION_MEMBERS
    voip_xor_cipher_params_t xor_cipher;
    voip_traffic_shaper_params_t traffic_shaper;
    VOIP_PARAMS_MEDIA_OPTION_MEMBERS
    char abtest_bucket[32];
    /* Zero-terminated texts from a pool, or NULL. */
    char *tx_net_cond_params_in_json;
    char *rx_net_cond_params_in_json;
    voip_vid_driver_params_t vid_driver;
    voip_init_bwe_params_t init_bwe;
    voip_history_based_bwe_params_t history_based_bwe;
    voip_history_storage_params_t history_storage;
    voip_transport_splitter_params_t transport_splitter;

    /* Members that no key fills. */
    pj_int32_t rtp_ext_type_mask;   /* bit n-1 for extension type n */
    /* Non-zero: the encoder may go silent (DTX) and its streams ask for
     * the silent frames' extension. */
    pj_int32_t dtx_nack_ext;
    /* Non-zero: the encoder gives each frame its audio level. */
    pj_int32_t codec_audio_level;
    pj_int32_t capture_dev_id;      /* -1: default device */
    pj_int32_t playback_dev_id;
    pj_sockaddr rte_addr;           /* from the settings element's "rte" */
    char peer_jid[80];
    void *peer_device_jid;          /* parsed form of peer_jid, or NULL */
} voip_params_t;

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_H__ */
