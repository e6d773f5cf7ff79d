/* The client storage file as it lies on the disk.
 *
 * Input: one mode byte, then the bytes. With bit 0 of the mode set the
 * bytes are the JSON text and the target writes the CRC line for them,
 * so the text reaches the parser; otherwise they are the whole file, CRC
 * line included. With bit 1 set the file is also written to disk and
 * loaded from there, and both loads must agree. Every record and
 * attribute text is read to its end, so a count that runs past its
 * buffer shows under ASan; records exist only after a load that
 * succeeded. */
#include <pjmedia/call/ko_voip_client_storage.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "ko_fuzz.h"

namespace {

/* Lines are formatted but not written. */
void drop_line(int, const char *, int) {}

pj_caching_pool g_cp;
std::string g_path;

/* Reads every byte of the text; a sum the compiler cannot drop. */
volatile unsigned g_sink;
void touch(const pj_str_t &s)
{
    check(s.slen >= 0 && (s.slen == 0 || s.ptr));
    unsigned sum = 0;
    for (pj_ssize_t i = 0; i < s.slen; ++i)
        sum += (unsigned char)s.ptr[i];
    g_sink = g_sink + sum;
}

/* Records after a load: how many, each one checked. */
unsigned walk(const ko_storage_t *st, pj_status_t status)
{
    unsigned n = 0;
    for (const ko_storage_record_t *r = st->records.next; r != &st->records; r = r->next) {
        check(r->kind == 1);
        check(r->timestamp.msec >= 0 && r->timestamp.msec < 1000);
        touch(r->name);
        unsigned attrs = 0;
        for (const ko_storage_attr_t *a = r->attrs; a; a = a->next) {
            touch(a->name);
            touch(a->value);
            check(++attrs <= KO_STORAGE_MAX_FILE_SIZE);
        }
        check(++n <= KO_STORAGE_MAX_FILE_SIZE);
    }
    check(status == PJ_SUCCESS || n == 0);
    check(status == PJ_SUCCESS || status == PJ_EINVAL || status == PJ_ETOOBIG ||
          status == PJ_EBUG || status == KO_STORAGE_ECRC);
    return n;
}

pj_status_t load(const std::string &file, bool from_disk, unsigned *records)
{
    pj_pool_t *pool = pj_pool_create(&g_cp.factory, "fuzz_storage", 4000, 4000);
    check(pool != nullptr);
    ko_storage_t *st = nullptr;
    check(ko_storage_create(pool, g_path.c_str(), &st) == PJ_SUCCESS);
    pj_status_t status;
    if (from_disk) {
        FILE *f = fopen(g_path.c_str(), "wb");
        check(f != nullptr);
        check(fwrite(file.data(), 1, file.size(), f) == file.size());
        fclose(f);
        status = ko_storage_load(st);
    } else {
        status = ko_storage_load_buffer(st, file.data(), file.size());
    }
    *records = walk(st, status);
    check(ko_storage_destroy(st) == PJ_SUCCESS);
    pj_pool_release(pool);
    return status;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pj_init();
    pj_log_set_log_func(&drop_line);
    pj_log_set_level(4);
    pj_caching_pool_init(&g_cp, nullptr, 0);
    g_path = "/tmp/ko_voip_client_storage_fuzz." + std::to_string((long)getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    std::string file(reinterpret_cast<const char *>(data + 1), size - 1);
    if (mode & 1) {
        const uLong crc =
            crc32(0L, reinterpret_cast<const Bytef *>(file.data()), (uInt)file.size());
        file = std::to_string(crc) + "\n" + file;
    }
    unsigned from_buffer = 0;
    const pj_status_t st = load(file, false, &from_buffer);
    if (mode & 2) {
        unsigned from_disk = 0;
        check(load(file, true, &from_disk) == st);
        check(from_disk == from_buffer);
        std::remove(g_path.c_str());
    }
    return 0;
}
