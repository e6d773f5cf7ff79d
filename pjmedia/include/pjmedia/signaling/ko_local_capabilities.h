/* The engine's own capability set, advertised to every peer, and the LTRP
 * (long-term reference picture) rules that compare it with a peer's set.
 *
 * The local set is process-wide: made by the first call set-up, referenced
 * by the self participant's active device, destroyed with the self
 * participant and made again by the next call set-up. */
#ifndef __KO_LOCAL_CAPABILITIES_H__
#define __KO_LOCAL_CAPABILITIES_H__

#include <pj/types.h>

#include <pjmedia/signaling/ko_voip_capabilities.h>

PJ_BEGIN_DECL

/* The capability version this engine speaks: 1. */
PJ_DECL(int) pjmedia_voip_capabilities_current_version(void);

/* Makes the local set (max version 1) with the engine's ids, and the
 * audio/video-switch-enabled id only when av_switch_enabled. 0 also when
 * the set already exists (nothing is added then). On a failed add the
 * half-made set is dropped and the add's status returned. */
PJ_DECL(pj_status_t) pjmedia_voip_capabilities_create_self(pj_bool_t av_switch_enabled);

/* PJ_EBUG without a local set; 0 when the id is already in it; else the
 * status of pjmedia_voip_capabilities_add. */
PJ_DECL(pj_status_t) pjmedia_voip_capabilities_add_self(pj_uint32_t id);

/* The local set, or NULL. */
PJ_DECL(const pjmedia_voip_capabilities *) pjmedia_voip_capabilities_get_self(void);

/* Destroys the local set and forgets it; 0 also when there is none. */
PJ_DECL(pj_status_t) pjmedia_voip_capabilities_destroy_self(void);

/* 1 when both the peer's and the local set have LTRP setting 1, plus 2
 * when both have LTRP setting 2. 0 for a NULL peer set or no local set. */
PJ_DECL(int) pjmedia_voip_capabilities_get_ltrp_support(const pjmedia_voip_capabilities *peer);

/* The LTRP setting both sides support for a requested one: 1 and 2 stay
 * only when supported, 3 becomes the support, 0 stays 0. Any other value
 * is not a setting this engine knows and becomes 0 (logged). */
PJ_DECL(int) pjmedia_voip_capabilities_negotiate_ltrp(const pjmedia_voip_capabilities *peer,
                                                      int requested);

PJ_END_DECL

#endif /* __KO_LOCAL_CAPABILITIES_H__ */
