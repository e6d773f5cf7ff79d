/* What the fuzz targets over Opus share: an Opus codec of the engine's
 * factory, opened with the manager's defaults for one shape. */
#ifndef KO_FUZZ_OPUS_H
#define KO_FUZZ_OPUS_H

#include <pjmedia/codec.h>

#include <cstring>

#include "ko_fuzz.h"

/* Opus at rate Hz, channels, ms frames; the delayed in-band FEC decode as
 * the defaults have it unless delayed_fec is false. */
inline pjmedia_codec *fuzz_open_opus(pjmedia_codec_mgr *mgr, unsigned rate, unsigned channels,
                                     unsigned ms, bool delayed_fec = true)
{
    pjmedia_codec_info info;
    std::memset(&info, 0, sizeof(info));
    info.type = PJMEDIA_TYPE_AUDIO;
    info.pt = 120;
    info.encoding_name = pj_str(const_cast<char *>("opus"));
    info.clock_rate = rate;
    info.channel_cnt = 1;
    info.lib = PJMEDIA_CODEC_LIB_BUILTIN;
    pjmedia_codec_param p;
    check(pjmedia_codec_mgr_get_default_param(mgr, &info, &p) == PJ_SUCCESS);
    p.info.clock_rate = rate;
    p.info.channel_cnt = channels;
    p.info.frm_ptime = (pj_uint16_t)ms;
    if (!delayed_fec)
        p.setting.flags &= ~PJMEDIA_CODEC_DEC_DELAY_FEC;
    pjmedia_codec *codec = nullptr;
    check(pjmedia_codec_mgr_alloc_codec(mgr, &info, &codec) == PJ_SUCCESS);
    check(codec->op->open(codec, &p) == PJ_SUCCESS);
    return codec;
}

#endif
