/* Media, stream and feature members of the "options" section, which sit
 * directly in the parameter record. */
#ifndef __KO_VOIP_PARAMS_MEDIA_H__
#define __KO_VOIP_PARAMS_MEDIA_H__

#include <pj/types.h>

PJ_BEGIN_DECL

#define VOIP_PARAMS_MEDIA_OPTION_MEMBERS \
    pj_int32_t vid_one_way_codec_nego_supported;

PJ_END_DECL

#endif
