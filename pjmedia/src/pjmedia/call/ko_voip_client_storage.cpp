/* The client storage file: CRC line, JSON text, records. */
#include <pjmedia/call/ko_voip_client_storage.h>

#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/params/ko_voip_param_doc.h>

#include <pj/errno.h>
#include <pj/file_access.h>
#include <pj/log.h>
#include <pj/pool_buf.h>
#include <pj/string.h>
#include <pjlib-util/json.h>

#include <zlib.h>

#include <cstring>

// Loads named records with text attributes from a file or a memory buffer into a list held by a
// storage object. Both loaders drop the old records, split off the CRC line, copy the rest into
// the storage's pool and pass it to one shared routine, which checks the CRC, bounds and parses
// the JSON, and builds the list under the mutex. Names and values are not copied again: records
// point into pool memory, so the pool must outlive every use of them. A storage has to be created
// before it is loaded, and cannot be loaded once destroyed.
#define STORAGE_LOG(level, ...)                                                           \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

// STORAGE_LOG expands to this name, so it must be visible wherever the macro is used. The macro
// also pastes its level into pj_log_N, so the level has to be a literal digit.
const char *const kSender = "ko_voip_client_storage";

/* Room for the runtime mutex and the record of the pool it is carved
 * from. */
constexpr pj_size_t kMutexArea = 512;

/* Names from the file are logged at most this long. */
constexpr int kLogNameMax = 64;

/* A counted name from the file as "%.*s" arguments: never a NULL text. */
int name_len(const pj_str_t &s)
{
    // A pj_str_t carries a length and need not end in a null byte, so the printed length has to be
    // given. A 200-byte name is logged as its first 64 bytes.
    if (!s.ptr || s.slen <= 0)
        return 0;
    return s.slen > kLogNameMax ? kLogNameMax : (int)s.slen;
}
const char *name_ptr(const pj_str_t &s)
{
    // Tests the same condition as name_len, so a length of 0 always goes with an empty literal.
    return s.ptr && s.slen > 0 ? s.ptr : "";
}

const pj_json_elem *first_child(const pj_json_elem *el)
{
    // Children form a circular list whose header sits inside the parent's value, so next is the
    // first child, or the header itself when there are none.
    return el->value.children.next;
}
const pj_json_elem *child_end(const pj_json_elem *el)
{
    // The header's address seen as an element, used as the end mark of a walk. It is only for
    // comparing; it is not a real element, and its type, name and value must not be read.
    return reinterpret_cast<const pj_json_elem *>(&el->value.children);
}
bool has_children(const pj_json_elem *el)
{
    return first_child(el) != child_end(el);
}

ko_storage_time_t now_time()
{
    pj_time_val tv;
    ko_call_clock_wall(&tv);
    ko_storage_time_t t;
    t.sec = (pj_int64_t)tv.sec;
    t.msec = (pj_int32_t)tv.msec;
    return t;
}

/* 1 to 20 decimal digits within 64 bits, nothing else. */
bool parse_ms(const pj_str_t &v, pj_uint64_t *out)
{
    // 20 digits is the length of the largest 64-bit value, 18446744073709551615; the overflow test
    // below settles which 20-digit numbers fit.
    if (!v.ptr || v.slen <= 0 || v.slen > 20)
        return false;
    pj_uint64_t n = 0;
    for (pj_ssize_t i = 0; i < v.slen; ++i) {
        const char c = v.ptr[i];
        if (c < '0' || c > '9')
            return false;
        const pj_uint64_t d = (pj_uint64_t)(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With n at
        // 1844674407370955161, a last digit of 5 passes and gives the 64-bit maximum, while 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - d) / 10)
            return false;
        n = n * 10 + d;
    }
    *out = n;
    return true;
}

/* The CRC line as read: 1 to 10 digits within 32 bits and the line feed
 * that ends it. Anything else is refused rather than half-read. */
bool parse_crc_line(const char *line, pj_size_t len, pj_uint32_t *crc)
{
    // len includes the line feed, hence 2 to 11 for 1 to 10 digits. Ten digits cannot overflow the
    // 64-bit sum, so one range test after the loop is enough: 4294967295 passes, 4294967296 does
    // not.
    if (len < 2 || len > 11 || line[len - 1] != '\n')
        return false;
    pj_uint64_t n = 0;
    for (pj_size_t i = 0; i + 1 < len; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return false;
        n = n * 10 + (pj_uint64_t)(line[i] - '0');
    }
    if (n > 0xFFFFFFFFull)
        return false;
    *crc = (pj_uint32_t)n;
    return true;
}

// Logs the length and whether a line feed was found, not the line itself, and returns the error so
// that a caller can return it directly.
pj_status_t refuse_crc_line(const char *line, pj_size_t len)
{
    const bool lf = len > 0 && line[len - 1] == '\n';
    STORAGE_LOG(1, "ko_storage_load : CRC line malformed, status:%d length:%u line_feed:%d",
                PJ_EINVAL, (unsigned)len, lf ? 1 : 0);
    return PJ_EINVAL;
}

// Forgets the records and the text without freeing them; their memory belongs to the pool. The
// list header must be initialised before anything walks it or appends to it.
void reset_records(ko_storage_t *storage)
{
    pj_list_init(&storage->records);
    storage->read_buffer = nullptr;
    storage->read_len = 0;
}

/* What pj_json_parse takes from its pool for a text of len bytes with
 * `elements` values: one element record each, and for values with escapes
 * a copy no longer than the text. Each allocation is rounded up to the
 * pool's alignment; the pool's own records and alignment slack on top. */
pj_size_t json_pool_bound(pj_size_t len, pj_size_t elements)
{
    const pj_size_t align = PJ_POOL_ALIGNMENT;
    // Rounds up to the alignment, which has to be a power of two for the mask to work: 60 bytes at
    // alignment 8 become (60 + 7) & ~7 = 64.
    const pj_size_t elem = (sizeof(pj_json_elem) + align - 1) & ~(align - 1);
    // With 64-byte elements, alignment 8, 100 bytes of text and 3 values, this is the two pool
    // records plus 32 + 100 + 4 * 72 = 420 bytes. The extra element is spare room.
    return sizeof(pj_pool_block) + sizeof(pj_pool_t) + 4 * align + len +
           (elements + 1) * (elem + align);
}

/* After the CRC line: check the text, parse it, build the records. */
pj_status_t load_text(ko_storage_t *storage, pj_uint32_t read_crc, char *text, pj_size_t len)
{
    // Covers only the bytes after the CRC line, and runs before any parsing, so a damaged text
    // never reaches the parser.
    const pj_uint32_t calc_crc =
        (pj_uint32_t)crc32(0L, reinterpret_cast<const Bytef *>(text), (uInt)len);
    if (calc_crc != read_crc) {
        STORAGE_LOG(1, "ko_storage_load : CRC check failed calc_crc:%u read_crc:%u", calc_crc,
                    read_crc);
        return KO_STORAGE_ECRC;
    }

    /* pj_json recurses once per level and does not check its pool: the
     * text's nesting is bounded first, and the pool it gets is sized from
     * the text so it cannot run out. */
    voip_param_json_check_result chk;
    // Also counts the values in chk.elements, which sizes the parser's pool below; the check
    // therefore has to come before the allocation.
    pj_status_t st = voip_param_json_check(text, len, KO_STORAGE_MAX_JSON_DEPTH, &chk);
    if (st == PJ_ENOMEM) {
        STORAGE_LOG(1, "ko_storage_load : Memory allocation for json check failed, status:%d",
                    PJ_ENOMEM);
        return PJ_ENOMEM;
    }
    // Every refusal other than lack of memory is returned as PJ_EBUG; only the log tells a text
    // nested too deep from one with a syntax error.
    if (st != PJ_SUCCESS) {
        STORAGE_LOG(1, "ko_storage_load : JSON parsing failed, status:%d", PJ_EBUG);
        STORAGE_LOG(1, "ko_storage_load : JSON refused at line:%u col:%u%s", chk.line, chk.col,
                    st == PJ_ETOOBIG ? " (nested too deep)" : "");
        return PJ_EBUG;
    }

    const pj_size_t bound = json_pool_bound(len, chk.elements);
    // Taken from the storage's pool and not from a temporary one, because the records keep
    // pointers to names and values that the parser may have placed here.
    void *area = pj_pool_alloc(storage->pool, bound);
    pj_pool_t *json_pool = area ? pj_pool_create_on_buf("ko_storage_json", area, bound)
                                : nullptr;
    if (!json_pool) {
        STORAGE_LOG(1, "ko_storage_load : Memory allocation for json failed, status:%d",
                    PJ_ENOMEM);
        return PJ_ENOMEM;
    }
    unsigned size = (unsigned)len;
    pj_json_err_info err;
    pj_json_elem *root = pj_json_parse(json_pool, text, &size, &err);
    if (!root) {
        // From here on, every way out has to end the pool made on the buffer.
        pj_pool_destroy_on_buf(json_pool);
        STORAGE_LOG(1, "ko_storage_load : JSON parsing failed, status:%d", PJ_EBUG);
        return PJ_EBUG;
    }

    /* A leaf lock: nothing else is locked and nothing is called out while
     * it is held. */
    st = pj_mutex_lock(storage->mutex);
    if (st != PJ_SUCCESS) {
        pj_pool_destroy_on_buf(json_pool);
        STORAGE_LOG(1, "ko_storage_load : Mutex lock failed, status:%d", st);
        return st;
    }
    st = ko_storage_deserialize(storage, root);
    pj_mutex_unlock(storage->mutex);
    /* The records point into the area, which stays in the storage's pool. */
    pj_pool_destroy_on_buf(json_pool);
    // Records appended before the failure are dropped too, so a failed load never shows a partial
    // list.
    if (st != PJ_SUCCESS)
        pj_list_init(&storage->records);
    return st;
}

void close_file(ko_storage_t *storage)
{
    // Clearing the handle makes a second call do nothing, so both the load's exits and
    // ko_storage_destroy can call this.
    if (storage->file) {
        pj_file_close(storage->file);
        storage->file = nullptr;
    }
}

/* Up to 20 bytes, through the first line feed. */
pj_status_t read_crc_line(pj_oshandle_t fd, char *line, pj_size_t *len)
{
    *len = 0;
    // Reads one byte at a time so that the file position ends just past the line feed, where the
    // caller goes on reading the JSON text.
    while (*len < KO_STORAGE_CRC_LINE_SIZE - 1) {
        pj_ssize_t one = 1;
        pj_status_t st = pj_file_read(fd, line + *len, &one);
        if (st != PJ_SUCCESS)
            return st;
        // End of file is not an error here. The caller sees a length of 0, or a line without its
        // line feed, which parse_crc_line refuses.
        if (one != 1)
            break;
        if (line[(*len)++] == '\n')
            break;
    }
    return PJ_SUCCESS;
}

} // namespace

// The storage and all it loads live in the caller's pool, which must outlive it. *out is written
// only on success; after a failure, whatever was allocated stays in the pool.
PJ_DEF(pj_status_t) ko_storage_create(pj_pool_t *pool, const char *path, ko_storage_t **out)
{
    if (!pool || !path || !path[0] || !out)
        return PJ_EINVAL;
    ko_storage_t *s = PJ_POOL_ZALLOC_T(pool, ko_storage_t);
    if (!s) {
        STORAGE_LOG(1,
                    "ko_storage_create : Memory allocation for client storage failed, status:%d",
                    PJ_ENOMEM);
        return PJ_ENOMEM;
    }
    const pj_size_t path_size = strlen(path) + 1;
    // A copy, so the caller's path string need not outlive this call.
    s->path = static_cast<char *>(pj_pool_alloc(pool, path_size));
    if (!s->path) {
        STORAGE_LOG(1,
                    "ko_storage_create : Memory allocation for client storage path failed, "
                    "status:%d",
                    PJ_ENOMEM);
        return PJ_ENOMEM;
    }
    PJ_STRCPY_S(s->path, path_size, path);
    STORAGE_LOG(1, "ko_storage_create : File path is %s", s->path);
    s->pool = pool;
    /* The runtime's mutex creation asserts on a pool that runs out: it is
     * carved from an area of the pool that was checked. */
    void *area = pj_pool_alloc(pool, kMutexArea);
    pj_pool_t *carve = area ? pj_pool_create_on_buf("ko_storage_mutex", area, kMutexArea)
                            : nullptr;
    // Stands for both a failed allocation and a failed pool setup, so one test below covers every
    // way of ending up without a mutex.
    pj_status_t st = PJ_ENOMEM;
    if (carve) {
        st = pj_mutex_create_simple(carve, "mutex", &s->mutex);
        /* The mutex's memory stays in the area. */
        pj_pool_destroy_on_buf(carve);
    }
    if (st != PJ_SUCCESS) {
        STORAGE_LOG(1, "ko_storage_create : Mutex creation failed, status:%d", st);
        return st;
    }
    reset_records(s);
    *out = s;
    return PJ_SUCCESS;
}

// Frees no memory, as that goes with the pool. With the mutex cleared, later loads return
// PJ_EINVAL, and a second destroy finds nothing left to close.
PJ_DEF(pj_status_t) ko_storage_destroy(ko_storage_t *storage)
{
    if (!storage)
        return PJ_EINVAL;
    close_file(storage);
    if (storage->mutex) {
        pj_mutex_destroy(storage->mutex);
        storage->mutex = nullptr;
    }
    pj_list_init(&storage->records);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_storage_load(ko_storage_t *storage)
{
    if (!storage || !storage->path || !storage->mutex)
        return PJ_EINVAL;
    // Runs before the file is looked at, so even a load that finds no file leaves the storage
    // without its former records.
    reset_records(storage);
    STORAGE_LOG(1, "ko_storage_load : Loading json file from %s", storage->path);

    const pj_off_t size = pj_file_size(storage->path);
    if (size < 0) {
        STORAGE_LOG(1, "ko_storage_load : File %s does not exist status:%d. Moving on.",
                    storage->path, PJ_EINVAL);
        return PJ_EINVAL;
    }
    // A file of exactly the limit is accepted. A larger one is removed from disk, and PJ_ETOOBIG
    // is returned whether or not the removal worked.
    if (size > KO_STORAGE_MAX_FILE_SIZE) {
        STORAGE_LOG(1,
                    "ko_storage_load : File %s exceeds max limit of %d bytes. Deleting the "
                    "file.",
                    storage->path, KO_STORAGE_MAX_FILE_SIZE);
        const pj_status_t del = pj_file_delete(storage->path);
        if (del != PJ_SUCCESS)
            STORAGE_LOG(1, "ko_storage_load : Deleting file %s failed, status:%d", storage->path,
                        del);
        return PJ_ETOOBIG;
    }

    pj_status_t st = pj_file_open(storage->pool, storage->path, PJ_O_RDONLY, &storage->file);
    if (st != PJ_SUCCESS) {
        // Keeps close_file from acting on a handle that was never opened.
        storage->file = nullptr;
        STORAGE_LOG(1, "ko_storage_load : Error in opening file %s status:%d", storage->path, st);
        return st;
    }

    char line[KO_STORAGE_CRC_LINE_SIZE] = {0};
    pj_size_t line_len = 0;
    st = read_crc_line(storage->file, line, &line_len);
    // An empty file reads without error but gives a length of 0, and is reported like a failed
    // read.
    if (st != PJ_SUCCESS || line_len == 0) {
        STORAGE_LOG(1, "ko_storage_load : CRC reading failed, status:%d", PJ_EINVAL);
        close_file(storage);
        return PJ_EINVAL;
    }
    pj_uint32_t read_crc = 0;
    if (!parse_crc_line(line, line_len, &read_crc)) {
        close_file(storage);
        return refuse_crc_line(line, line_len);
    }

    /* The size was taken before; a file that grew since is read no
     * further than it, one that shrank up to its end. */
    const pj_size_t n = (pj_size_t)size > line_len ? (pj_size_t)size - line_len : 0;
    // The extra zeroed byte ends the text with a null, which pjlib's scanner under pj_json_parse
    // relies on.
    char *buf = static_cast<char *>(pj_pool_zalloc(storage->pool, n + 1));
    if (!buf) {
        STORAGE_LOG(1, "ko_storage_load : Memory allocation for read_buffer failed, status:%d",
                    PJ_ENOMEM);
        close_file(storage);
        return PJ_ENOMEM;
    }
    pj_size_t got = 0;
    while (got < n) {
        // chunk goes in as the room left and comes back as the bytes read, so a short read just
        // takes another turn of the loop.
        pj_ssize_t chunk = (pj_ssize_t)(n - got);
        st = pj_file_read(storage->file, buf + got, &chunk);
        if (st != PJ_SUCCESS) {
            STORAGE_LOG(1, "ko_storage_load : File reading failed, status:%d", st);
            close_file(storage);
            return st;
        }
        if (chunk <= 0)
            break;
        got += (pj_size_t)chunk;
    }
    close_file(storage);

    storage->read_buffer = buf;
    // The count really read, not the size expected; the CRC and the parser must see only these
    // bytes.
    storage->read_len = got;
    return load_text(storage, read_crc, buf, got);
}

// Same steps as ko_storage_load without the file, so no path is needed. The text is copied, and
// the caller may release it afterwards.
PJ_DEF(pj_status_t) ko_storage_load_buffer(ko_storage_t *storage, const char *text,
                                           pj_size_t len)
{
    // A null text with length 0 passes this test and is refused below for having no CRC line.
    if (!storage || !storage->mutex || (!text && len))
        return PJ_EINVAL;
    reset_records(storage);
    if (len > KO_STORAGE_MAX_FILE_SIZE) {
        STORAGE_LOG(1, "ko_storage_load : Text exceeds max limit of %d bytes",
                    KO_STORAGE_MAX_FILE_SIZE);
        return PJ_ETOOBIG;
    }
    pj_size_t line_len = 0;
    // Stops after the first line feed or at the same limit as the file reader, so both loaders
    // accept the same CRC lines.
    while (line_len < len && line_len < KO_STORAGE_CRC_LINE_SIZE - 1)
        if (text[line_len++] == '\n')
            break;
    if (line_len == 0) {
        STORAGE_LOG(1, "ko_storage_load : CRC reading failed, status:%d", PJ_EINVAL);
        return PJ_EINVAL;
    }
    pj_uint32_t read_crc = 0;
    if (!parse_crc_line(text, line_len, &read_crc))
        return refuse_crc_line(text, line_len);

    const pj_size_t n = len - line_len;
    char *buf = static_cast<char *>(pj_pool_zalloc(storage->pool, n + 1));
    if (!buf) {
        STORAGE_LOG(1, "ko_storage_load : Memory allocation for read_buffer failed, status:%d",
                    PJ_ENOMEM);
        return PJ_ENOMEM;
    }
    if (n)
        pj_memcpy(buf, text + line_len, n);
    storage->read_buffer = buf;
    storage->read_len = n;
    return load_text(storage, read_crc, buf, n);
}

// Takes no lock itself; load_text holds the mutex around this call. Records are added to those
// already in the list, so the loaders empty it first.
PJ_DEF(pj_status_t) ko_storage_deserialize(ko_storage_t *storage, const pj_json_elem *root)
{
    if (!storage || !root)
        return PJ_EINVAL;
    if (root->type != PJ_JSON_VAL_OBJ) {
        STORAGE_LOG(1,
                    "ko_storage_deserialize: Root JSON node is not an object status:%d "
                    "node_name:%.*s",
                    PJ_EINVAL, name_len(root->name), name_ptr(root->name));
        return PJ_EINVAL;
    }
    // An empty object is an error and makes the whole load fail, unlike an empty record inside it.
    if (!has_children(root)) {
        STORAGE_LOG(1,
                    "ko_storage_deserialize: Root JSON node does not have any children "
                    "status:%d node_name:%.*s",
                    PJ_EINVAL, name_len(root->name), name_ptr(root->name));
        return PJ_EINVAL;
    }
    /* A malformed record is logged by the conversion and skipped; out of
     * memory ends the load, which then keeps no records. */
    for (const pj_json_elem *el = first_child(root); el != child_end(root); el = el->next)
        if (ko_convert_json_elem_to_storage_elem(storage, el) == PJ_ENOMEM)
            return PJ_ENOMEM;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_convert_json_elem_to_storage_elem(ko_storage_t *storage,
                                                         const pj_json_elem *element)
{
    if (!storage || !element)
        return PJ_EINVAL;
    if (element->type != PJ_JSON_VAL_OBJ) {
        STORAGE_LOG(1,
                    "ko_convert_json_elem_to_storage_elem : Parsing invalid json object elem, "
                    "status:%d type:%u name:%.*s",
                    PJ_EINVAL, (unsigned)element->type, name_len(element->name),
                    name_ptr(element->name));
        return PJ_EINVAL;
    }
    ko_storage_record_t *rec = ko_storage_add_record_internal(storage, &element->name);
    if (!rec)
        return PJ_ENOMEM;
    // A record without members is kept, with the time at which it was added.
    if (!has_children(element)) {
        STORAGE_LOG(1,
                    "ko_convert_json_elem_to_storage_elem : Record %.*s does not have any "
                    "children",
                    name_len(element->name), name_ptr(element->name));
        return PJ_SUCCESS;
    }

    ko_storage_time_t t = {0, 0};
    const pj_str_t stamp_name = pj_str(const_cast<char *>(KO_STORAGE_TIMESTAMP_NAME));
    for (const pj_json_elem *m = first_child(element); m != child_end(element); m = m->next) {
        if (m->type != PJ_JSON_VAL_STRING) {
            STORAGE_LOG(1,
                        "ko_convert_json_elem_to_storage_elem : Parsing invalid json string "
                        "elem, status:%d type:%u name:%.*s",
                        PJ_EINVAL, (unsigned)element->type, name_len(element->name),
                        name_ptr(element->name));
            return PJ_EINVAL;
        }
        // The timestamp member sets the record's time and is not stored as an attribute. If it
        // occurs twice, the last one counts.
        if (pj_strcmp(&m->name, &stamp_name) == 0) {
            pj_uint64_t ms = 0;
            if (!parse_ms(m->value.str, &ms)) {
                STORAGE_LOG(1,
                            "ko_convert_json_elem_to_storage_elem : Invalid timestamp, "
                            "status:%d name:%.*s value:%.*s",
                            PJ_EINVAL, name_len(element->name), name_ptr(element->name),
                            name_len(m->value.str), name_ptr(m->value.str));
                return PJ_EINVAL;
            }
            // The text holds milliseconds: 1700000000123 becomes 1700000000 seconds and 123 ms.
            t.sec = (pj_int64_t)(ms / 1000);
            t.msec = (pj_int32_t)(ms % 1000);
            continue;
        }
        pj_status_t st = ko_storage_add_attr_internal(storage, rec, &m->name, &m->value.str);
        if (st == PJ_ENOMEM)
            return st;
    }
    // Has to come after the loop, because each added attribute stamps the record with the current
    // time. A record that has members but no timestamp among them ends with time 0.
    rec->timestamp = t;
    return PJ_SUCCESS;
}

// Appends without looking for an equal name, so duplicates become separate records in the order
// they came. Only the pointer and length of the name are copied; its text must live as long as the
// record.
PJ_DEF(ko_storage_record_t *) ko_storage_add_record_internal(ko_storage_t *storage,
                                                             const pj_str_t *name)
{
    if (!storage || !name)
        return nullptr;
    ko_storage_record_t *rec = PJ_POOL_ZALLOC_T(storage->pool, ko_storage_record_t);
    if (!rec) {
        STORAGE_LOG(1, "ko_storage_add_record_internal : Memory allocation for record failed");
        return nullptr;
    }
    rec->kind = 1;
    rec->timestamp = now_time();
    rec->name = *name;
    pj_list_push_back(&storage->records, rec);
    return rec;
}

PJ_DEF(pj_status_t) ko_storage_add_attr_internal(ko_storage_t *storage,
                                                 ko_storage_record_t *record,
                                                 const pj_str_t *name, const pj_str_t *value)
{
    if (!storage || !record || !name || !value)
        return PJ_EINVAL;
    ko_storage_attr_t *a = PJ_POOL_ZALLOC_T(storage->pool, ko_storage_attr_t);
    if (!a) {
        STORAGE_LOG(1,
                    "ko_storage_add_attr_internal : Memory allocation for attribute failed, "
                    "status:%d",
                    PJ_ENOMEM);
        return PJ_ENOMEM;
    }
    a->name = *name;
    a->value = *value;
    // attrs_last lets an attribute be appended without walking the chain, and keeps the order. On
    // the first one it is still null from the zeroed allocation, so attrs is set instead.
    if (record->attrs_last)
        record->attrs_last->next = a;
    else
        record->attrs = a;
    record->attrs_last = a;
    record->timestamp = now_time();
    return PJ_SUCCESS;
}

// Walks the circular list until it is back at the header, so the cost grows with the number of
// records. It takes no lock.
PJ_DEF(unsigned) ko_storage_record_count(const ko_storage_t *storage)
{
    if (!storage)
        return 0;
    unsigned n = 0;
    for (const ko_storage_record_t *r = storage->records.next; r != &storage->records;
         r = r->next)
        ++n;
    return n;
}
