/* Process-wide account mode of the engine. */
#ifndef __KO_CALL_MODE_H__
#define __KO_CALL_MODE_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* 1 once the application initialised the engine without multi-device
 * mode, else 0. */
PJ_DECL(int) ko_call_is_non_md_mode(void);
PJ_DECL(void) ko_call_set_non_md_mode(int non_md);

PJ_END_DECL

#endif
