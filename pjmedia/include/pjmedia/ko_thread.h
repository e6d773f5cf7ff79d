/* Registration of threads the engine did not create.
 *
 * Engine entry points run on application threads (the binding's thread
 * pool, the JavaScript thread); the runtime's locks and logs need every
 * such thread registered once. */
#ifndef __KO_THREAD_H__
#define __KO_THREAD_H__

#include <pj/types.h>

#include <pjmedia/call/ko_errno_base.h>

PJ_BEGIN_DECL

/* Registers the calling thread with the runtime unless it already is;
 * 0, or KO_CALL_ETHREADREG when the runtime refuses. */
PJ_DECL(pj_status_t) register_external_thread(void);

/* Foreign threads registered so far in this process. */
PJ_DECL(int) ko_call_external_thread_count(void);

PJ_END_DECL

#endif /* __KO_THREAD_H__ */
