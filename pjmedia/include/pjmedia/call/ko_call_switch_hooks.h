/* What the parameter switch asks of the call engine: whether the call has
 * its transport and its self participant, the participants' capabilities
 * applied to the live record, and the audio pipeline's sampling rates.
 * The engine installs this record in the call context at initialisation;
 * the per-call set-up keeps it. Slots of subsystems this build does not
 * have (estimators, video rate control, capture ports) stay empty and the
 * switch skips them. */
#ifndef __KO_CALL_SWITCH_HOOKS_H__
#define __KO_CALL_SWITCH_HOOKS_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>

PJ_BEGIN_DECL

/* The engine's record; it lives for the process. */
PJ_DECL(const ko_voip_params_switch_hooks *) ko_call_switch_hooks(void);

PJ_END_DECL

#endif /* __KO_CALL_SWITCH_HOOKS_H__ */
