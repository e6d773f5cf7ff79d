/* The client storage: named records with string attributes, kept in one
 * file on the local disk. The file is a line with the CRC-32 of the rest
 * as decimal digits and a line feed, then one JSON object (the root):
 *
 *   3541017451\n
 *   {"rec":{"KO_STORAGE_TIMESTAMP":"1500","attr":"value"}}
 *
 * Each member of the root whose value is an object is a record named after
 * the member; each string member of a record is an attribute, except
 * "KO_STORAGE_TIMESTAMP", the record's time in milliseconds as decimal
 * digits. The whole file is at most KO_STORAGE_MAX_FILE_SIZE bytes.
 *
 * Every byte of the file is untrusted: the CRC line is checked before the
 * text is read, the text's nesting is bounded before it is parsed, and
 * whatever is malformed is refused with a status and a log line. The path
 * is the caller's (the application's folder and a file name fixed by the
 * engine); nothing here builds a path.
 *
 * A storage, its parsed text, records and attributes live in the caller's
 * pool and go with it; ko_storage_destroy releases the mutex first. */
#ifndef __KO_VOIP_CLIENT_STORAGE_H__
#define __KO_VOIP_CLIENT_STORAGE_H__

#include <pj/file_io.h>
#include <pj/list.h>
#include <pj/lock.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

/* Largest file loaded; a larger one is deleted. */
#define KO_STORAGE_MAX_FILE_SIZE 128000
/* The CRC line's buffer: at most 20 characters with the line feed. */
#define KO_STORAGE_CRC_LINE_SIZE 21
/* Deepest nesting of the JSON text that is parsed. */
#define KO_STORAGE_MAX_JSON_DEPTH 64
/* The record member holding the record's time in milliseconds. */
#define KO_STORAGE_TIMESTAMP_NAME "KO_STORAGE_TIMESTAMP"

/* A file whose text does not have the CRC its first line gives. */
#define KO_STORAGE_ECRC PJ_EINVALIDOP

/* A record's time: seconds and milliseconds, from a 64-bit millisecond
 * count in the file or from the wall clock. */
typedef struct ko_storage_time_t
{
    pj_int64_t sec;
    pj_int32_t msec;
} ko_storage_time_t;

typedef struct ko_storage_attr_t
{
    struct ko_storage_attr_t *next;
    pj_str_t name;                      /* into the parsed text */
    pj_str_t value;
} ko_storage_attr_t;

typedef struct ko_storage_record_t
{
    PJ_DECL_LIST_MEMBER(struct ko_storage_record_t);
    pj_uint32_t kind;                   /* 1 from creation */
    ko_storage_time_t timestamp;
    pj_str_t name;                      /* into the parsed text */
    ko_storage_attr_t *attrs;           /* in file order */
    ko_storage_attr_t *attrs_last;      /* where the next one goes */
} ko_storage_record_t;

typedef struct ko_storage_t
{
    pj_pool_t *pool;
    char *path;
    pj_oshandle_t file;                 /* open only during a load */
    pj_mutex_t *mutex;                  /* "mutex": held while records are built */
    ko_storage_record_t records;        /* list head, in file order */
    char *read_buffer;                  /* the JSON text of the last load */
    pj_size_t read_len;
} ko_storage_t;

/* A storage for path, its memory from pool. 70004 for a missing argument
 * or an empty path; 70007 out of memory; the mutex's failure. */
PJ_DECL(pj_status_t) ko_storage_create(pj_pool_t *pool, const char *path, ko_storage_t **out);

/* Destroys the mutex; the memory stays in the pool. 70004 for NULL. */
PJ_DECL(pj_status_t) ko_storage_destroy(ko_storage_t *storage);

/* Replaces the records by the file's. 0 when the file was read and its
 * root turned into records (records that are malformed are skipped with a
 * log line); 70004 for a missing file, an unreadable or malformed CRC line
 * or a root that is not an object with members; 70017 for a file over
 * KO_STORAGE_MAX_FILE_SIZE, which is deleted; KO_STORAGE_ECRC for a CRC
 * mismatch; 70008 for text that does not parse or nests too deep; 70007
 * out of memory; a read error's status. Only a result of 0 leaves
 * records. */
PJ_DECL(pj_status_t) ko_storage_load(ko_storage_t *storage);

/* Loads from text (len bytes, a CRC line and the JSON text) as if it were
 * the file's content: what ko_storage_load does after reading. The text
 * is copied into the pool. */
PJ_DECL(pj_status_t) ko_storage_load_buffer(ko_storage_t *storage, const char *text,
                                            pj_size_t len);

/* Turns a parsed root into records, each member in order. 70004 when the
 * root is not an object or has no members; 70007 out of memory; 0
 * otherwise, malformed members skipped. */
struct pj_json_elem;
PJ_DECL(pj_status_t) ko_storage_deserialize(ko_storage_t *storage,
                                            const struct pj_json_elem *root);

/* One root member: a record with its attributes and time. 70004 for a
 * member that is not an object, for a record member that is not a string
 * (the attributes before it stay, the time is not applied) and for a
 * time that is not 1 to 20 digits within 64 bits; 70007 out of memory. */
PJ_DECL(pj_status_t) ko_convert_json_elem_to_storage_elem(ko_storage_t *storage,
                                                          const struct pj_json_elem *element);

/* A record named name at the end of the list, kind 1, time now; NULL out
 * of memory. */
PJ_DECL(ko_storage_record_t *) ko_storage_add_record_internal(ko_storage_t *storage,
                                                              const pj_str_t *name);

/* An attribute at the end of the record's list; the record's time becomes
 * now. 70007 out of memory. */
PJ_DECL(pj_status_t) ko_storage_add_attr_internal(ko_storage_t *storage,
                                                  ko_storage_record_t *record,
                                                  const pj_str_t *name, const pj_str_t *value);

/* Records in the list. */
PJ_DECL(unsigned) ko_storage_record_count(const ko_storage_t *storage);

PJ_END_DECL

#endif /* __KO_VOIP_CLIENT_STORAGE_H__ */
