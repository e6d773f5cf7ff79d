/* Small arithmetic helpers and the running statistic that the media layers
 * share. The statistic can also write every sample to a debug file: the
 * owner opens the file and sets its start time; copies handed out by
 * statistics getters have both cleared. */
#ifndef __PJ_MATH_H__
#define __PJ_MATH_H__

#include <stdio.h>

#include <pj/string.h>
#include <pj/types.h>

PJ_BEGIN_DECL

#define PJ_PI       3.14159265358979323846
#define PJ_1_PI     0.318309886183790671538

#define PJ_ABS(x)       ((x) >  0 ? (x) : -(x))
#define PJ_MAX(x, y)    ((x) > (y) ? (x) : (y))
#define PJ_MIN(x, y)    ((x) < (y) ? (x) : (y))

typedef struct pj_math_stat
{
    int n;              /* samples */
    int max;
    int min;
    int last;
    int mean;           /* fmean rounded */
    float fmean;
    double m2;          /* sum of squared deviations (each product truncated) */
    FILE *log_file;     /* debug sample file, NULL when not logging */
    pj_uint64_t log_start;  /* high-resolution timestamp of the file's start */
} pj_math_stat;

/* Integer square root. */
PJ_DECL(unsigned) pj_isqrt(unsigned i);

/* Zeroes the statistic (no debug file). */
PJ_DECL(void) pj_math_stat_init(pj_math_stat *stat);

/* Adds a sample and, when the statistic has a debug file, writes it there:
 * the milliseconds since the file's start and the value, 4 bytes each in
 * host order. A failing write closes the file for good. */
PJ_DECL(void) pj_math_stat_update(pj_math_stat *stat, int val);

/* Standard deviation of the samples (0 for none). */
PJ_DECL(unsigned) pj_math_stat_get_stddev(const pj_math_stat *stat);

/* Sets m2 so that the standard deviation reads dev. */
PJ_DECL(void) pj_math_stat_set_stddev(pj_math_stat *stat, unsigned dev);

/* Longest debug file name pj_math_stat_log_open() takes. */
#define PJ_MATH_STAT_LOG_NAME_MAX   128

/* Starts the debug sample file file_name inside the application's folder
 * log_dir (which must exist) and sets the start time; a file already open
 * is closed first. The name is a plain file name: empty, longer than
 * PJ_MATH_STAT_LOG_NAME_MAX, or holding '/', '\\' or ".." is refused with
 * PJ_EINVAL, as are a missing folder and a name that is a symbolic link. */
PJ_DECL(pj_status_t) pj_math_stat_log_open(pj_math_stat *stat, const char *log_dir,
                                           const char *file_name);

/* Closes the debug sample file, if any, and clears handle and start. */
PJ_DECL(pj_status_t) pj_math_stat_log_close(pj_math_stat *stat);

/* The clock the debug file's times come from; tests install their own,
 * NULL restores pj_get_timestamp(). */
typedef pj_status_t pj_math_stat_clock_func(pj_timestamp *now);
PJ_DECL(void) pj_math_stat_set_clock(pj_math_stat_clock_func *func);

PJ_END_DECL

#endif /* __PJ_MATH_H__ */
