/* The capability catalogue: every capability id this engine knows. All are
 * version 1 (id = 1 * 65536 + index). Which of them the engine advertises,
 * and what a peer's lack of one switches off, is decided by the local
 * capability rules. */
#ifndef __KO_CAPABILITY_DEF_H__
#define __KO_CAPABILITY_DEF_H__

/* The version the engine itself speaks. */
#define VOIP_CAPABILITY_CURRENT_VERSION 1

enum voip_capability_id
{
    VOIP_CAPABILITY_AUDIO_FRAME_MS              = 0x10000,
    VOIP_CAPABILITY_AUDIO_OOB_FEC               = 0x10001,
    VOIP_CAPABILITY_AUDIO_PIGGYBACK             = 0x10002,
    VOIP_CAPABILITY_LTRP_SETTING_2              = 0x10003,
    VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH          = 0x10004,
    VOIP_CAPABILITY_LTRP_SETTING_1              = 0x10005,
    VOIP_CAPABILITY_SWB                         = 0x10006,
    VOIP_CAPABILITY_ZERO_RATE_SIG               = 0x10007,
    VOIP_CAPABILITY_SSRC_DEMUX                  = 0x10008,
    VOIP_CAPABILITY_RELAY_ELECTION              = 0x10009,
    VOIP_CAPABILITY_CODEC2                      = 0x1000A,
    VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH_ENABLED  = 0x1000B,
    /* Advertised for compatibility; nothing here depends on them. */
    VOIP_CAPABILITY_ADVERTISED_17               = 0x10011,
    VOIP_CAPABILITY_AUDIO_EXT_FEC               = 0x10012,
    VOIP_CAPABILITY_USE_RELAY_PRIORITY          = 0x10013,
    VOIP_CAPABILITY_ONE_WAY_VID_CODEC           = 0x10014,
    VOIP_CAPABILITY_ADVERTISED_22               = 0x10016,
    VOIP_CAPABILITY_VIDEO_ROTATION              = 0x10017,
    VOIP_CAPABILITY_ENABLE_VIDEO_ROTATION       = 0x10018,
    VOIP_CAPABILITY_ENABLE_VORN_SFU             = 0x10019,
};

#endif /* __KO_CAPABILITY_DEF_H__ */
