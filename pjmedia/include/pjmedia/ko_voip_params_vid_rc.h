/* Video rate-control block of the parameter record, section "vid_rc". */
#ifndef __KO_VOIP_PARAMS_VID_RC_H__
#define __KO_VOIP_PARAMS_VID_RC_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* Its members arrive with the video rate control. */
typedef struct vid_rc_params_t
{
    pj_uint32_t reserved;
} vid_rc_params_t;

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_VID_RC_H__ */
