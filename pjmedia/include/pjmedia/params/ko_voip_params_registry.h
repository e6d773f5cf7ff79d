/* The process-wide registry of parsed VoIP parameter documents.
 *
 * The signaling hands every parameter text of a call message to the
 * registry, which inflates it when compressed, parses it and fills a
 * parameter record from it. The parsed document stays registered under
 * the call id until the next text for the same call replaces it or the
 * call releases it. One plain mutex serialises parsing, filling and
 * release; the callers are application threads, registered with the
 * runtime on the way in. */
#ifndef __KO_VOIP_PARAMS_REGISTRY_H__
#define __KO_VOIP_PARAMS_REGISTRY_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/params/ko_voip_params.h>

PJ_BEGIN_DECL

/* Nodes reserved in each document the registry creates. */
#define VOIP_PARAMS_REGISTRY_DOC_RESERVE 256

typedef struct voip_params_registry voip_params_registry;

/* Creates the registry once per process; documents take their pools from
 * factory, which must outlive the registry. PJ_EINVAL without factory,
 * PJ_EEXISTS when it exists already, PJ_ENOMEM, or the mutex's error. */
PJ_DECL(pj_status_t) create_voip_params_registry(pj_pool_factory *factory);

/* Destroys every document, the mutex and the registry; nothing when there
 * is none. No other registry call may run meanwhile. */
PJ_DECL(void) destroy_voip_params_registry(void);

/* Parses json_text into a document registered under call_id (replacing
 * the call's earlier one) and fills params from it; pool receives the
 * record's texts. A text that does not parse is logged and registered all
 * the same, and filling from it only re-applies the fillers' defaults.
 * Without a text nothing is filled. */
PJ_DECL(void) parse_voip_params(pj_pool_t *pool, const char *call_id,
                                const char *json_text, voip_params_t *params);

/* Inflates a zlib or gzip blob (at most VOIP_PARAMS_INFLATE_BUF_SIZE - 1
 * characters of text), then as parse_voip_params. A blob that does not
 * inflate leaves params and the registry untouched. */
PJ_DECL(void) uncompress_and_parse_voip_params(pj_pool_t *pool, const char *call_id,
                                               const void *blob, pj_size_t blob_len,
                                               voip_params_t *params);

/* Drops the call's document. 0 (also when it has none); the error of
 * thread registration or of the mutex; PJ_EINVAL without call id;
 * PJ_EINVALIDOP without registry. */
PJ_DECL(pj_status_t) release_voip_params_of_call(const char *call_id);

/* Documents registered: for diagnostics and tests. 0 without registry. */
PJ_DECL(pj_size_t) voip_params_registry_size(void);
/* Whether call_id has a document registered. */
PJ_DECL(pj_bool_t) voip_params_registry_has_call(const char *call_id);

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_REGISTRY_H__ */
