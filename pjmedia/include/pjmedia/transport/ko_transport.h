/* The common head of the engine's media transports. Each transport record
 * starts with it, so a function given a pjmedia_transport can refuse one
 * of another kind instead of misreading it. */
#ifndef __KO_TRANSPORT_H__
#define __KO_TRANSPORT_H__

#include <pj/types.h>

PJ_BEGIN_DECL

typedef enum ko_transport_type_t
{
    KO_TRANSPORT_TYPE_NONE = 0,
    KO_TRANSPORT_TYPE_P2P = 1,
    KO_TRANSPORT_TYPE_SRTP = 2
} ko_transport_type_t;

typedef struct pjmedia_transport
{
    pj_int32_t type;            /* ko_transport_type_t */
    char name[32];
} pjmedia_transport;

PJ_END_DECL

#endif /* __KO_TRANSPORT_H__ */
