/* The call's time-series archive. */
#include "ko_call_time_series.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>

#include <pj/errno.h>
#include <pj/file_access.h>
#include <pj/file_io.h>
#include <pj/log.h>
#include <pj/string.h>

#include <zlib.h>

#include <cstring>

// Packs the call's sample files into one gzip archive in the log folder and deletes them once the
// archive has been closed without error. The entry point for the current call takes the folder and
// pool from the call context. The writer builds the paths, then emits an entry per existing file:
// a 16-byte header, then as many bytes as it announces. One status runs through the loop, so the
// first failure ends it, and the stream is still closed before that status decides about deletion.
#define TS_LOG(level, ...)                                                                \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call";

/* Fixed by the engine: no name here comes from the network. */
const char *const kFiles[KO_TIME_SERIES_FILE_COUNT] = {
    "ko_log_rtt.tmp",
    "ko_log_rx_jitter.tmp",
    "ko_log_sender_bwe.tmp",
    "ko_log_rx_bwe.tmp",
    "ko_log_tx_bwe.tmp",
    "ko_log_stream_jb_delay.tmp",
    "ko_log_video_over_undershoot_bitrate.tmp",
};

const unsigned kChunk = 512;

/* A short gzip write leaves the stream in an unknown place; nothing after
 * it could be parsed, so it ends the archive. */
const pj_status_t kWriteFailed = PJ_EUNKNOWN;

// Shifting instead of copying memory gives the same layout on any host: 0x0102 becomes 02 01
// followed by six zero bytes.
void put_le64(pj_uint8_t out[8], pj_uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out[i] = (pj_uint8_t)(v >> (8 * i));
}

pj_status_t write_all(gzFile gz, const void *data, unsigned len)
{
    // gzwrite uses 0 to report an error, so an empty write is settled here.
    if (len == 0)
        return PJ_SUCCESS;
    return gzwrite(gz, data, len) == (int)len ? PJ_SUCCESS : kWriteFailed;
}

/* Zeros in place of bytes a file lost after its size was taken. */
pj_status_t pad(gzFile gz, pj_int64_t remaining)
{
    static const pj_uint8_t zeros[kChunk] = {0};
    while (remaining > 0) {
        // A gap of 1300 bytes goes out as 512, 512 and 276.
        const unsigned n = remaining > (pj_int64_t)kChunk ? kChunk : (unsigned)remaining;
        pj_status_t st = write_all(gz, zeros, n);
        if (st != PJ_SUCCESS)
            return st;
        remaining -= n;
    }
    return PJ_SUCCESS;
}

/* One entry: header, then exactly size bytes. */
pj_status_t write_entry(gzFile gz, pj_pool_t *pool, unsigned index, const char *path,
                        pj_int64_t size)
{
    pj_uint8_t hdr[16];
    // This is the position in the file table, not a running entry number, so an absent file leaves
    // a gap in the indexes.
    put_le64(hdr, index);
    put_le64(hdr + 8, (pj_uint64_t)size);
    pj_status_t st = write_all(gz, hdr, sizeof(hdr));
    if (st != PJ_SUCCESS)
        return st;

    pj_oshandle_t fd = nullptr;
    st = pj_file_open(pool, path, PJ_O_RDONLY, &fd);
    if (st != PJ_SUCCESS) {
        TS_LOG(2, "time_series: cannot open %s: %d", path, st);
        return st;
    }
    pj_uint8_t buf[kChunk];
    pj_int64_t remaining = size;
    while (remaining > 0) {
        // n carries the wanted size in and the size read out. A short read is fine, because
        // remaining drops by what was really read.
        pj_ssize_t n = remaining > (pj_int64_t)kChunk ? kChunk : (pj_ssize_t)remaining;
        st = pj_file_read(fd, buf, &n);
        if (st != PJ_SUCCESS) {
            TS_LOG(2, "time_series: read of %s failed: %d", path, st);
            break;
        }
        // The file ended early. st is still success here, which leads to the padding below.
        if (n <= 0)
            break;
        st = write_all(gz, buf, (unsigned)n);
        if (st != PJ_SUCCESS)
            break;
        remaining -= n;
    }
    pj_file_close(fd);
    // If 1000 bytes were announced and the file ends at 700, 300 zeros follow and the entry counts
    // as good. After a read error the entry is padded too, but the error is still returned, so the
    // sample files are kept.
    if (st == PJ_SUCCESS && remaining > 0) {
        TS_LOG(3, "time_series: %s shrank by %lld bytes while copied", path,
               (long long)remaining);
        st = pad(gz, remaining);
    } else if (st != PJ_SUCCESS && st != kWriteFailed) {
        /* Keep the entry whole so what came before stays readable. */
        (void)pad(gz, remaining);
    }
    return st;
}

} // namespace

PJ_DEF(const char *) ko_time_series_file_name(unsigned index)
{
    return index < KO_TIME_SERIES_FILE_COUNT ? kFiles[index] : nullptr;
}

PJ_DEF(pj_status_t) ko_time_series_write_archive(pj_pool_t *pool, const char *log_dir)
{
    if (!pool || !log_dir || !*log_dir)
        return PJ_EINVAL;

    const char *archive = pj_pool_join_path(pool, log_dir, KO_TIME_SERIES_ARCHIVE_NAME);
    if (!archive)
        return PJ_ENOMEM;
    const char *paths[KO_TIME_SERIES_FILE_COUNT];
    for (unsigned i = 0; i < KO_TIME_SERIES_FILE_COUNT; ++i) {
        paths[i] = pj_pool_join_path(pool, log_dir, kFiles[i]);
        if (!paths[i])
            return PJ_ENOMEM;
    }

    pj_status_t status = PJ_SUCCESS;
    gzFile gz = gzopen(archive, "w");
    if (!gz) {
        TS_LOG(2, "time_series: cannot open %s", archive);
        status = kWriteFailed;
    } else {
        for (unsigned i = 0; i < KO_TIME_SERIES_FILE_COUNT && status == PJ_SUCCESS; ++i) {
            if (!pj_file_exists(paths[i]))
                continue;
            const pj_off_t size = pj_file_size(paths[i]);
            if (size < 0)
                continue;
            status = write_entry(gz, pool, i, paths[i], size);
        }
        // Closing flushes what zlib still buffers, so a full disk may show up only here. The call
        // stands first in the condition so that it runs after an earlier failure too, whose status
        // is then kept.
        if (gzclose(gz) != Z_OK && status == PJ_SUCCESS)
            status = kWriteFailed;
    }

    if (status != PJ_SUCCESS) {
        TS_LOG(2, "time_series: archive failed (%d), sample files kept", status);
        return status;
    }
    for (unsigned i = 0; i < KO_TIME_SERIES_FILE_COUNT; ++i)
        if (pj_file_exists(paths[i]))
            (void)pj_file_delete(paths[i]);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) write_time_series_archive(void)
{
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx)
        return PJ_EINVAL;
    const char *dir = ctx->app_settings.log_dir;
    if (!memchr(dir, 0, sizeof(ctx->app_settings.log_dir)))
        return PJ_EINVAL;   /* an unterminated setting is no folder */
    return ko_time_series_write_archive(ctx->call_pool, dir);
}
