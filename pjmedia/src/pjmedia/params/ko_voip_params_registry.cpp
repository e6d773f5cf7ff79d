/* The process-wide registry of parsed VoIP parameter documents. */
#include <pjmedia/params/ko_voip_params_registry.h>

#include <pjmedia/ko_thread.h>
#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>

#include <atomic>
#include <cstring>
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

typedef std::list<std::string> arrival_list;

struct call_entry
{
    voip_param_deserializer *doc;
    arrival_list::iterator pos;
};

} // namespace

struct voip_params_registry
{
    pj_pool_factory *factory;
    pj_pool_t *pool;                /* holds the mutex */
    /* A plain mutex outside the engine's lock order: a leaf, never held
     * while another lock is taken (the fill takes none, the hooks are asked
     * before it), and every level of the order is spoken for. */
    pj_mutex_t *mutex;
    std::map<std::string, call_entry> calls;
    arrival_list arrivals;          /* call ids, oldest first */
    const voip_params_registry_hooks *hooks;
    void *hooks_data;
};

namespace {

/* Set at engine initialisation, read by the signaling threads. */
std::atomic<voip_params_registry *> g_registry{nullptr};

voip_params_registry *registry()
{
    return g_registry.load(std::memory_order_acquire);
}

void free_doc(voip_param_deserializer *doc)
{
    voip_param_deserializer_destroy(doc);
    delete doc;
}

/* Under the mutex. */
void drop_entry(voip_params_registry *r, std::map<std::string, call_entry>::iterator it)
{
    free_doc(it->second.doc);
    r->arrivals.erase(it->second.pos);
    r->calls.erase(it);
}

/* Under the mutex. */
void drop_call(voip_params_registry *r, const std::string &call_id)
{
    auto it = r->calls.find(call_id);
    if (it != r->calls.end())
        drop_entry(r, it);
}

void log_dropped(const std::string &call_id)
{
    REG_LOG(4, "parse_voip_params, dropping voip params of call %s", call_id.c_str());
}

bool is_kept(const voip_params_kept_calls *kept, const std::string &call_id)
{
    unsigned n = kept->count < VOIP_PARAMS_KEPT_CALLS_MAX ? kept->count
                                                          : VOIP_PARAMS_KEPT_CALLS_MAX;
    for (unsigned i = 0; i < n; ++i) {
        const char *id = kept->call_id[i];
        size_t len = strnlen(id, VOIP_PARAMS_CALL_ID_SIZE);
        if (len == call_id.size() && std::memcmp(id, call_id.data(), len) == 0)
            return true;
    }
    return false;
}

/* Drops what the engine no longer holds; newest (just entered) always
 * stays. Without kept, the oldest beyond the fixed bound go. The documents
 * are not read after their fill, so an answer of the hooks that is stale by
 * now costs nothing but an early drop. Under the mutex. */
void sweep(voip_params_registry *r, const std::string &newest,
           const voip_params_kept_calls *kept)
{
    if (!kept) {
        while (r->arrivals.size() > VOIP_PARAMS_REGISTRY_UNHOOKED_CALLS &&
               r->arrivals.front() != newest) {
            auto it = r->calls.find(r->arrivals.front());
            log_dropped(it->first);
            drop_entry(r, it);
        }
        return;
    }
    for (auto it = r->calls.begin(); it != r->calls.end();) {
        auto next = std::next(it);
        if (it->first != newest && !is_kept(kept, it->first)) {
            log_dropped(it->first);
            drop_entry(r, it);
        }
        it = next;
    }
}

/* A parsed (or refused) document for json_text, entered under call_id;
 * NULL when the registry could not keep it. Under the mutex. */
voip_param_deserializer *enter_doc(voip_params_registry *r, const char *call_id,
                                   const char *json_text, const voip_params_kept_calls *kept)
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
        r->arrivals.push_back(key);
        auto pos = std::prev(r->arrivals.end());
        try {
            r->calls[key] = call_entry{doc, pos};
        } catch (const std::bad_alloc &) {
            r->arrivals.erase(pos);
            throw;
        }
        /* Allocates nothing: it cannot throw. */
        sweep(r, key, kept);
    } catch (const std::bad_alloc &) {
        REG_LOG(1, "parse_voip_params, not enough memory to register the document");
        free_doc(doc);
        return nullptr;
    }
    return doc;
}

/* Asks the hooks which calls the engine holds: PJ_TRUE with kept filled,
 * PJ_FALSE without hooks or when they fail. */
pj_bool_t ask_kept_calls(voip_params_registry *r, voip_params_kept_calls *kept)
{
    if (pj_mutex_lock(r->mutex) != PJ_SUCCESS)
        return PJ_FALSE;
    const voip_params_registry_hooks *hooks = r->hooks;
    void *data = r->hooks_data;
    pj_mutex_unlock(r->mutex);
    if (!hooks || !hooks->get_kept_calls)
        return PJ_FALSE;
    std::memset(kept, 0, sizeof(*kept));
    return hooks->get_kept_calls(data, kept) == PJ_SUCCESS ? PJ_TRUE : PJ_FALSE;
}

} // namespace

PJ_DEF(pj_status_t) create_voip_params_registry(pj_pool_factory *factory)
{
    if (!factory)
        return PJ_EINVAL;
    if (registry())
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
    voip_params_registry *none = nullptr;
    if (!g_registry.compare_exchange_strong(none, r, std::memory_order_acq_rel)) {
        /* Another thread's registry came first. */
        pj_mutex_destroy(r->mutex);
        pj_pool_release(r->pool);
        delete r;
        return PJ_EEXISTS;
    }
    return PJ_SUCCESS;
}

PJ_DEF(void) destroy_voip_params_registry(void)
{
    voip_params_registry *r = g_registry.exchange(nullptr, std::memory_order_acq_rel);
    if (!r)
        return;
    for (auto &c : r->calls)
        free_doc(c.second.doc);
    r->calls.clear();
    r->arrivals.clear();
    pj_mutex_destroy(r->mutex);
    pj_pool_release(r->pool);
    delete r;
}

PJ_DEF(pj_status_t) voip_params_registry_set_hooks(const voip_params_registry_hooks *hooks,
                                                   void *user_data)
{
    voip_params_registry *r = registry();
    if (!r)
        return PJ_EINVALIDOP;
    pj_status_t status = pj_mutex_lock(r->mutex);
    if (status != PJ_SUCCESS)
        return status;
    r->hooks = hooks;
    r->hooks_data = hooks ? user_data : nullptr;
    return pj_mutex_unlock(r->mutex);
}

PJ_DEF(void) parse_voip_params(pj_pool_t *pool, const char *call_id,
                               const char *json_text, voip_params_t *params)
{
    if (register_external_thread() != PJ_SUCCESS)
        return;
    voip_params_registry *r = registry();
    if (!r || !call_id) {
        REG_LOG(1, "parse_voip_params, %s", r ? "no call id" : "no registry");
        return;
    }
    if (!json_text)
        return;

    voip_params_kept_calls kept;
    const pj_bool_t hooked = ask_kept_calls(r, &kept);

    if (pj_mutex_lock(r->mutex) != PJ_SUCCESS)
        return;
    voip_param_deserializer *doc = enter_doc(r, call_id, json_text, hooked ? &kept : nullptr);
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
    voip_params_registry *r = registry();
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
         * id's next parse, a sweep or the registry's end. */
        REG_LOG(1, "release_voip_params_of_call, not enough memory");
    }
    return pj_mutex_unlock(r->mutex);
}

PJ_DEF(pj_size_t) voip_params_registry_size(void)
{
    voip_params_registry *r = registry();
    if (!r || register_external_thread() != PJ_SUCCESS)
        return 0;
    if (pj_mutex_lock(r->mutex) != PJ_SUCCESS)
        return 0;
    pj_size_t n = r->calls.size();
    pj_mutex_unlock(r->mutex);
    return n;
}

PJ_DEF(pj_bool_t) voip_params_registry_has_call(const char *call_id)
{
    voip_params_registry *r = registry();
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
