/* The process-wide registry of parsed VoIP parameter documents.
 *
 * The signaling hands every parameter text of a call message to the
 * registry, which inflates it when compressed, parses it and fills a
 * parameter record from it. The parsed document stays registered under
 * the call id until the next text for the same call replaces it, the
 * call releases it, or the registry drops it because the engine no longer
 * holds that call. One plain mutex serialises parsing, filling and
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

/* Call ids the engine may hold at once: its current call, a pending call
 * and the last ended call. */
#define VOIP_PARAMS_KEPT_CALLS_MAX 3
/* A call id's text, terminator included. */
#define VOIP_PARAMS_CALL_ID_SIZE 64
/* Calls whose documents stay without a keeper hook, oldest dropped first. */
#define VOIP_PARAMS_REGISTRY_UNHOOKED_CALLS 3

typedef struct voip_params_kept_calls
{
    unsigned count;
    char call_id[VOIP_PARAMS_KEPT_CALLS_MAX][VOIP_PARAMS_CALL_ID_SIZE];
} voip_params_kept_calls;

/* How the registry learns which calls the engine holds, without knowing
 * the engine. */
typedef struct voip_params_registry_hooks
{
    /* Fills kept with the held call ids. Asked on every parse before the
     * registry's lock is taken, so it may take the engine's own locks. A
     * failure bounds the registry by VOIP_PARAMS_REGISTRY_UNHOOKED_CALLS for
     * that parse. */
    pj_status_t (*get_kept_calls)(void *user_data, voip_params_kept_calls *kept);
} voip_params_registry_hooks;

/* Creates the registry once per process; documents take their pools from
 * factory, which must outlive the registry. PJ_EINVAL without factory,
 * PJ_EEXISTS when it exists already, PJ_ENOMEM, or the mutex's error. */
PJ_DECL(pj_status_t) create_voip_params_registry(pj_pool_factory *factory);

/* Destroys every document, the mutex and the registry; nothing when there
 * is none. No other registry call may run meanwhile. */
PJ_DECL(void) destroy_voip_params_registry(void);

/* Installs hooks (NULL: none) for the registry's life; hooks must outlive
 * it or be replaced first. PJ_EINVALIDOP without registry, or the mutex's
 * error. */
PJ_DECL(pj_status_t) voip_params_registry_set_hooks(const voip_params_registry_hooks *hooks,
                                                    void *user_data);

/* Parses json_text into a document registered under call_id (replacing
 * the call's earlier one) and fills params from it; pool receives the
 * record's texts. A text that does not parse is logged and registered all
 * the same, and filling from it only re-applies the fillers' defaults.
 * Without a text nothing is filled. Then the documents of calls the engine
 * no longer holds are dropped, each with a log line: with hooks, all but
 * the held calls' and call_id's; without, the oldest beyond
 * VOIP_PARAMS_REGISTRY_UNHOOKED_CALLS. call_id's stays, as a new call's
 * first text arrives before the engine holds it. */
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
