/* The call's time-series archive: the sample files that media components
 * write into the application's log folder during a call, packed into one
 * gzip file next to them when the call's statistics are gathered.
 *
 * The archive, once decompressed, is one entry per sample file present,
 * in index order: the index (64-bit little-endian), the size in bytes
 * (64-bit signed little-endian), then that many bytes of the file. There
 * is no header or trailer. */
#ifndef __KO_CALL_TIME_SERIES_H__
#define __KO_CALL_TIME_SERIES_H__

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

#define KO_TIME_SERIES_FILE_COUNT 7
#define KO_TIME_SERIES_ARCHIVE_NAME "ko_call_time_series.mtar.gz"

/* The sample file of index i (0 to 6), NULL past them. */
PJ_DECL(const char *) ko_time_series_file_name(unsigned index);

/* Packs the sample files of log_dir into the archive there (replaced).
 * 70004 for an empty or missing log_dir or no pool (nothing touched);
 * the gzip open, sample read or archive write failure otherwise. The
 * sample files are deleted only when the archive was written whole: on a
 * failure they stay for the next attempt. A file is copied up to the size
 * it had when its entry was written, so a file that grows meanwhile is
 * cut and one that shrinks is padded with zeros: the size field always
 * tells where the next entry starts. */
PJ_DECL(pj_status_t) ko_time_series_write_archive(pj_pool_t *pool, const char *log_dir);

/* ko_time_series_write_archive with the call pool and the settings'
 * log_dir of the current call. */
PJ_DECL(pj_status_t) write_time_series_archive(void);

PJ_END_DECL

#endif /* __KO_CALL_TIME_SERIES_H__ */
