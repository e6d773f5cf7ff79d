/* The shared running statistic and its debug sample file. */
#include <pj/math.h>

#include <pj/log.h>
#include <pj/os.h>

#include <pj/errno.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <cstring>

namespace {

std::atomic<pj_math_stat_clock_func *> g_clock{nullptr};

pj_status_t read_clock(pj_timestamp *now)
{
    pj_math_stat_clock_func *f = g_clock.load(std::memory_order_relaxed);
    return f ? f(now) : pj_get_timestamp(now);
}

/* Appends one sample; false when the clock or a write fails. */
bool write_sample(pj_math_stat *stat, int val, pj_status_t *st)
{
    pj_timestamp now, start, freq;
    *st = read_clock(&now);
    if (*st != PJ_SUCCESS)
        return false;
    *st = pj_get_timestamp_freq(&freq);
    if (*st != PJ_SUCCESS || freq.u64 == 0) {
        if (*st == PJ_SUCCESS)
            *st = PJ_EUNKNOWN;
        return false;
    }
    start.u64 = stat->log_start;
    pj_uint64_t ticks = now.u64 >= start.u64 ? now.u64 - start.u64 : 0;
    pj_uint32_t ms = (pj_uint32_t)(ticks / (freq.u64 / 1000 ? freq.u64 / 1000 : 1));
    pj_int32_t v = val;
    if (fwrite(&ms, sizeof(ms), 1, stat->log_file) != 1 ||
        fwrite(&v, sizeof(v), 1, stat->log_file) != 1) {
        *st = PJ_RETURN_OS_ERROR(errno ? errno : EIO);
        return false;
    }
    return true;
}

/* A plain name inside the folder: no separator can lead out of it. */
bool plain_file_name(const char *name)
{
    if (!name || !*name)
        return false;
    const size_t len = strnlen(name, PJ_MATH_STAT_LOG_NAME_MAX + 1);
    if (len > PJ_MATH_STAT_LOG_NAME_MAX)
        return false;
    return !strchr(name, '/') && !strchr(name, '\\') && !strstr(name, "..");
}

bool is_folder(const char *dir)
{
    struct stat st;
    return dir && *dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

PJ_DEF(pj_status_t) pj_math_stat_log_open(pj_math_stat *stat, const char *log_dir,
                                          const char *file_name)
{
    if (!stat)
        return PJ_EINVAL;
    if (!is_folder(log_dir)) {
        PJ_LOG(2, ("math.h", "Statistics log not opened: no log folder"));
        return PJ_EINVAL;
    }
    if (!plain_file_name(file_name)) {
        PJ_LOG(2, ("math.h", "Statistics log not opened: bad file name"));
        return PJ_EINVAL;
    }
    pj_math_stat_log_close(stat);

    std::string path(log_dir);
    if (path.back() != '/')
        path += '/';
    path += file_name;
    /* Never follow a link planted under the name to a file elsewhere. */
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        PJ_LOG(2, ("math.h", "Statistics log %s not opened: errno %d", file_name, err));
        return err == ELOOP ? PJ_EINVAL : PJ_RETURN_OS_ERROR(err ? err : EIO);
    }
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        const int err = errno;
        close(fd);
        return PJ_RETURN_OS_ERROR(err ? err : EIO);
    }
    pj_timestamp now;
    now.u64 = 0;
    pj_status_t st = read_clock(&now);
    if (st != PJ_SUCCESS) {
        fclose(f);
        return st;
    }
    stat->log_file = f;
    stat->log_start = now.u64;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pj_math_stat_log_close(pj_math_stat *stat)
{
    if (!stat)
        return PJ_EINVAL;
    pj_status_t st = PJ_SUCCESS;
    if (stat->log_file && fclose(stat->log_file) != 0)
        st = PJ_RETURN_OS_ERROR(errno ? errno : EIO);
    stat->log_file = NULL;
    stat->log_start = 0;
    return st;
}

PJ_DEF(unsigned) pj_isqrt(unsigned i)
{
    /* Newton's method from an estimate that is never too small. */
    unsigned x = i, y = (i >> 1) + (i & 1);
    while (y < x) {
        x = y;
        y = (x + i / x) / 2;
    }
    return x;
}

PJ_DEF(void) pj_math_stat_init(pj_math_stat *stat)
{
    if (stat)
        memset(stat, 0, sizeof(*stat));
}

namespace {

/* The debug file's part of an update, out of the way of the arithmetic:
 * every packet of a stream updates several statistics. */
[[gnu::noinline]] void log_sample(pj_math_stat *stat, int val)
{
    pj_status_t st = PJ_SUCCESS;
    if (!write_sample(stat, val, &st)) {
        PJ_LOG(1, ("math.h", "Logging to file failed with status %d. Closing file "
                   "and stopping future logging.", st));
        fclose(stat->log_file);
        stat->log_file = NULL;
    }
}

} // namespace

PJ_DEF(void) pj_math_stat_update(pj_math_stat *stat, int val)
{
    if (!stat)
        return;
    const float old_mean = stat->fmean;
    const int n = ++stat->n;
    if (n == 1) {
        stat->min = stat->max = val;
    } else {
        if (val < stat->min)
            stat->min = val;
        if (val > stat->max)
            stat->max = val;
    }
    stat->last = val;
    const float fmean = old_mean + ((float)val - old_mean) / (float)n;
    stat->fmean = fmean;
    /* Near INT_MAX the float mean rounds past it: saturate. */
    const double rounded = (double)fmean + 0.5;
    stat->mean = rounded >= (double)INT32_MAX ? INT32_MAX
               : rounded <= (double)INT32_MIN ? INT32_MIN : (int)(fmean + 0.5f);
    /* The product is truncated to an integer before it is summed, so the
     * sums agree with the peers that compute them the same way. */
    double prod = ((double)val - (double)old_mean) * ((double)val - (double)fmean);
    if (prod > (double)INT32_MAX)
        prod = (double)INT32_MAX;
    else if (prod < (double)INT32_MIN)
        prod = (double)INT32_MIN;
    stat->m2 += (double)(int)prod;

    if (stat->log_file)
        log_sample(stat, val);
}

PJ_DEF(unsigned) pj_math_stat_get_stddev(const pj_math_stat *stat)
{
    if (!stat || stat->n == 0 || stat->m2 <= 0)
        return 0;
    return (unsigned)std::sqrt(stat->m2 / stat->n);
}

PJ_DEF(void) pj_math_stat_set_stddev(pj_math_stat *stat, unsigned dev)
{
    if (!stat)
        return;
    if (stat->n == 0)
        stat->n = 1;
    stat->m2 = (double)dev * (double)dev * stat->n;
}

PJ_DEF(void) pj_math_stat_set_clock(pj_math_stat_clock_func *func)
{
    g_clock.store(func, std::memory_order_relaxed);
}
