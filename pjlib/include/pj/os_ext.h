/* Small runtime additions beside the stock pj/os.h: millisecond arithmetic
 * on high-resolution timestamps, and telling an operating-system error. */
#ifndef __PJ_OS_EXT_H__
#define __PJ_OS_EXT_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* timestamp += msec in counter ticks (freq * msec / 1000, computed in double
 * precision). Nothing when msec is 0 or the frequency cannot be read. */
PJ_DECL(void) pj_add_timestamp_msec(pj_timestamp *ts, unsigned msec);

/* timestamp -= the same amount (modulo 2^64, as the counter itself). */
PJ_DECL(void) pj_sub_timestamp_msec(pj_timestamp *ts, unsigned msec);

/* True for a status of the runtime's OS range, 120,000 + a non-zero OS error
 * code (120,001 to 169,999); 120,000 itself is OS code 0, no error. */
PJ_DECL(pj_bool_t) pj_is_os_error(pj_status_t status);

/* The reader of the counter frequency used by the two functions above; tests
 * put a fixed one here, NULL restores pj_get_timestamp_freq. */
typedef pj_status_t pj_timestamp_freq_func(pj_timestamp *freq);
PJ_DECL(void) pj_os_ext_set_timestamp_freq_func(pj_timestamp_freq_func *func);

PJ_END_DECL

#endif /* __PJ_OS_EXT_H__ */
