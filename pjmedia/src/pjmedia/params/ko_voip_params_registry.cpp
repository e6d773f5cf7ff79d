/* The process-wide registry of parsed VoIP parameter documents. */
#include <pjmedia/params/ko_voip_params_registry.h>

#include <pjmedia/ko_thread.h>
#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>

#include <iterator>
#include <list>
#include <map>
#include <new>
#include <string>

namespace {

const char *const kSender = "ko_voip_params_internal";

#define REG_LOG(level, ...) \
    do { \
        if ((level) <= pj_log_get_level()) \
            pj_log_##level(kSender, __VA_ARGS__); \
    } while (0)

typedef std::list<voip_param_deserializer *> doc_list;

struct call_entry
{
    voip_param_deserializer *doc;
    doc_list::iterator pos;
};

} // namespace

struct voip_params_registry
{
    pj_pool_factory *factory;
    pj_pool_t *pool;                /* holds the mutex */
    pj_mutex_t *mutex;
    std::map<std::string, call_entry> calls;
    doc_list docs;                  /* in order of arrival */
};

namespace {

/* Set at engine initialisation, before any call; cleared at exit. */
voip_params_registry *g_registry = nullptr;

void free_doc(voip_param_deserializer *doc)
{
    voip_param_deserializer_destroy(doc);
    delete doc;
}

/* Under the mutex. */
void drop_call(voip_params_registry *r, const std::string &call_id)
{
    auto it = r->calls.find(call_id);
    if (it == r->calls.end())
        return;
    free_doc(it->second.doc);
    r->docs.erase(it->second.pos);
    r->calls.erase(it);
}

/* A parsed (or refused) document for json_text, entered under call_id;
 * NULL when the registry could not keep it. Under the mutex. */
voip_param_deserializer *enter_doc(voip_params_registry *r, const char *call_id,
                                   const char *json_text)
{
    voip_param_deserializer *doc = new (std::nothrow) voip_param_deserializer;
    if (!doc) {
        REG_LOG(1, "parse_voip_params, not enough memory for the document");
        return nullptr;
    }
    /* A document that cannot be created is an empty one: parsing it fails
     * like any refused text. */
    voip_param_deserializer_create(r->factory, json_text, VOIP_PARAMS_REGISTRY_DOC_RESERVE,
                                   doc);
    if (!voip_param_deserializer_parse(doc))
        REG_LOG(1, "Failed to parse voip parameters !!!");

    try {
        std::string key(call_id);
        drop_call(r, key);
        r->docs.push_back(doc);
        auto pos = std::prev(r->docs.end());
        try {
            r->calls[key] = call_entry{doc, pos};
        } catch (const std::bad_alloc &) {
            r->docs.erase(pos);
            throw;
        }
    } catch (const std::bad_alloc &) {
        REG_LOG(1, "parse_voip_params, not enough memory to register the document");
        free_doc(doc);
        return nullptr;
    }
    return doc;
}

} // namespace

PJ_DEF(pj_status_t) create_voip_params_registry(pj_pool_factory *factory)
{
    if (!factory)
        return PJ_EINVAL;
    if (g_registry)
        return PJ_EEXISTS;

    voip_params_registry *r = new (std::nothrow) voip_params_registry();
    if (!r)
        return PJ_ENOMEM;
    r->factory = factory;
    r->pool = pj_pool_create(factory, "voip_params_registry", 256, 256);
    if (!r->pool) {
        delete r;
        return PJ_ENOMEM;
    }
    pj_status_t status = pj_mutex_create_simple(r->pool, "voip_params_registry", &r->mutex);
    if (status != PJ_SUCCESS) {
        pj_pool_release(r->pool);
        delete r;
        return status;
    }
    g_registry = r;
    return PJ_SUCCESS;
}

PJ_DEF(void) destroy_voip_params_registry(void)
{
    voip_params_registry *r = g_registry;
    if (!r)
        return;
    g_registry = nullptr;
    for (voip_param_deserializer *doc : r->docs)
        free_doc(doc);
    r->docs.clear();
    r->calls.clear();
    pj_mutex_destroy(r->mutex);
    pj_pool_release(r->pool);
    delete r;
}

PJ_DEF(void) parse_voip_params(pj_pool_t *pool, const char *call_id,
                               const char *json_text, voip_params_t *params)
{
    if (register_external_thread() != PJ_SUCCESS)
        return;
    voip_params_registry *r = g_registry;
    if (!r || !call_id) {
        REG_LOG(1, "parse_voip_params, %s", r ? "no call id" : "no registry");
        return;
    }
    if (pj_mutex_lock(r->mutex) != PJ_SUCCESS)
        return;

    voip_param_deserializer *doc = json_text ? enter_doc(r, call_id, json_text) : nullptr;
    if (doc)
        fill_in_voip_params(pool, doc, params, nullptr);

    pj_mutex_unlock(r->mutex);
}

PJ_DEF(void) uncompress_and_parse_voip_params(pj_pool_t *pool, const char *call_id,
                                              const void *blob, pj_size_t blob_len,
                                              voip_params_t *params)
{
    if (register_external_thread() != PJ_SUCCESS)
        return;
    char text[VOIP_PARAMS_INFLATE_BUF_SIZE];
    if (inflate_voip_params(blob, blob_len, text, sizeof(text)) != PJ_SUCCESS)
        return;
    parse_voip_params(pool, call_id, text, params);
}

PJ_DEF(pj_status_t) release_voip_params_of_call(const char *call_id)
{
    pj_status_t status = register_external_thread();
    if (status != PJ_SUCCESS)
        return status;
    voip_params_registry *r = g_registry;
    if (!r)
        return PJ_EINVALIDOP;
    if (!call_id)
        return PJ_EINVAL;

    status = pj_mutex_lock(r->mutex);
    if (status != PJ_SUCCESS)
        return status;
    try {
        drop_call(r, std::string(call_id));
    } catch (const std::bad_alloc &) {
        /* The key could not be built; the document stays until the call
         * id's next parse or the registry's end. */
        REG_LOG(1, "release_voip_params_of_call, not enough memory");
    }
    return pj_mutex_unlock(r->mutex);
}

PJ_DEF(pj_size_t) voip_params_registry_size(void)
{
    voip_params_registry *r = g_registry;
    if (!r || register_external_thread() != PJ_SUCCESS)
        return 0;
    if (pj_mutex_lock(r->mutex) != PJ_SUCCESS)
        return 0;
    pj_size_t n = r->docs.size();
    pj_mutex_unlock(r->mutex);
    return n;
}

PJ_DEF(pj_bool_t) voip_params_registry_has_call(const char *call_id)
{
    voip_params_registry *r = g_registry;
    if (!r || !call_id || register_external_thread() != PJ_SUCCESS)
        return PJ_FALSE;
    if (pj_mutex_lock(r->mutex) != PJ_SUCCESS)
        return PJ_FALSE;
    pj_bool_t found = PJ_FALSE;
    try {
        found = r->calls.count(std::string(call_id)) != 0;
    } catch (const std::bad_alloc &) {
    }
    pj_mutex_unlock(r->mutex);
    return found;
}
