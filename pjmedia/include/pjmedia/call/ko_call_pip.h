/* Picture-in-picture bookkeeping: how often and how long the call's video
 * stayed in picture-in-picture mode, for the field statistics. The record
 * lives in the call context (pip_record) and is cleared with it. */
#ifndef __KO_CALL_PIP_H__
#define __KO_CALL_PIP_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>

PJ_BEGIN_DECL

typedef struct ko_call_ctx_t::ko_call_pip_record_t ko_call_pip_record_t;

/* Stay thresholds, shortest first. */
#define KO_CALL_PIP_THRESHOLDS 5

/* The call's video entered (mode 1) or left (mode 0) picture-in-picture.
 * Counts under the call-info mutex; then, in a one-to-one call, hands the
 * mode to the peer's streams (the caller holds the stream mutex for them).
 * A leave without an enter counts nothing and gives PJ_EIGNORED; PJ_EINVAL
 * for another mode or before initialisation. */
PJ_DECL(pj_status_t) ko_call_process_pip_mode_change(int mode);

/* Clears the record (a new field-statistics segment). PJ_EINVAL for no
 * ctx. */
PJ_DECL(pj_status_t) ko_call_pip_reset(ko_call_ctx_t *ctx);

PJ_END_DECL

#endif /* __KO_CALL_PIP_H__ */
