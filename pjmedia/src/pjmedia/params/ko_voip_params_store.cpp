/* The per-call store of raw VoIP parameter sets. */
#include <pjmedia/params/ko_voip_params_store.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <string.h>

namespace {

const char *const kSender = "ko_voip_params";

// The level is pasted into the function name, so it has to be a literal digit: STORE_LOG(1, ...)
// calls pj_log_1. The arguments are evaluated only when that level is on.
#define STORE_LOG(level, ...) \
    do { \
        if ((level) <= pj_log_get_level()) \
            pj_log_##level(kSender, __VA_ARGS__); \
    } while (0)

/* A copy of text in pool, or NULL when the pool is out (the failed copy
 * is logged). The record's pointer must never keep the source's text: that
 * memory belongs to whoever filled the source. */
char *copy_text(pj_pool_t *pool, const char *text)
{
    pj_size_t len = strlen(text);
    char *copy = static_cast<char *>(pj_pool_alloc(pool, len + 1));
    PJ_STRCPY_S(copy, copy ? len + 1 : 0, text);
    return copy;
}

// Any type other than VOIP_PARAMS_TYPE_AUDIO selects the video slot. The slot's address is
// returned, so callers can both read and replace the pointer.
voip_params_t **slot_of_type(voip_params_store_t *store, int type)
{
    return type != VOIP_PARAMS_TYPE_AUDIO ? &store->active_video : &store->active_audio;
}

} // namespace

PJ_DEF(void) init_voip_params_store(voip_params_store_t *store, pj_pool_t *pool)
{
    if (!store || !pool)
        return;
    pj_bzero(store, sizeof(*store));
    store->pool = pool;
}

// An empty slot gets a new record from pool. A filled one is refused without force, and with force
// is overwritten in place, so every pointer already handed out to that record sees the new values.
PJ_DEF(pj_status_t) store_raw_voip_params(pj_pool_t *pool, const voip_params_t *params,
                                          voip_params_t **slot, pj_bool_t force)
{
    if (!pool || !params || !slot)
        return PJ_EINVAL;

    voip_params_t *raw = *slot;
    if (!raw) {
        raw = static_cast<voip_params_t *>(pj_pool_alloc(pool, sizeof(voip_params_t)));
        if (!raw) {
            STORE_LOG(1, "store_raw_voip_params, not enough memory");
            return PJ_ENOMEM;
        }
    } else if (!force) {
        STORE_LOG(4, "store_raw_voip_params, params already exists");
        return PJ_EEXISTS;
    }

    // The source may be the slot's own record, and memcpy must not be given overlapping memory.
    if (raw != params)
        pj_memcpy(raw, params, sizeof(*raw));
    // A NULL text needs no work, since the block copy has already carried the NULL over.
    if (params->tx_net_cond_params_in_json)
        raw->tx_net_cond_params_in_json = copy_text(pool, params->tx_net_cond_params_in_json);
    if (params->rx_net_cond_params_in_json)
        raw->rx_net_cond_params_in_json = copy_text(pool, params->rx_net_cond_params_in_json);
    *slot = raw;
    return PJ_SUCCESS;
}

// After select_active_raw_voip_params the active slot shares its record with an entry of settings,
// so a forced store here changes that entry too.
PJ_DEF(pj_status_t) store_raw_voip_params_by_type(voip_params_store_t *store, int type,
                                                  const voip_params_t *params,
                                                  pj_bool_t force)
{
    if (!store)
        return PJ_EINVAL;
    return store_raw_voip_params(store->pool, params, slot_of_type(store, type), force);
}

PJ_DEF(pj_status_t) store_multiple_voip_settings(voip_params_store_t *store,
                                                 const voip_params_t *sets,
                                                 pj_size_t count)
{
    if (!store || !sets)
        return PJ_EINVAL;
    if (count == 0)
        return PJ_SUCCESS;
    // The loop below indexes settings by i, so too large a count is refused before any set is
    // written.
    if (count > VOIP_PARAMS_STORE_MAX_SETTINGS) {
        STORE_LOG(1, "Failed to handle multiple voip settings: %zu sets, room for %d",
                  (size_t)count, VOIP_PARAMS_STORE_MAX_SETTINGS);
        return PJ_EINVAL;
    }

    // Force lets a later call reuse the records of an earlier one. A failure returns at once: sets
    // before i are already replaced, while num_settings keeps its old value.
    for (pj_size_t i = 0; i < count; ++i) {
        pj_status_t status = store_raw_voip_params(store->pool, &sets[i],
                                                   &store->settings[i], PJ_TRUE);
        if (status != PJ_SUCCESS) {
            STORE_LOG(1, "Failed to handle multiple voip settings. %d at %zu", status,
                      (size_t)i);
            return status;
        }

        voip_params_t *raw = store->settings[i];
        /* The text need not be terminated inside its buffer. */
        pj_str_t jid_text;
        jid_text.ptr = raw->peer_jid;
        jid_text.slen = (pj_ssize_t)strnlen(raw->peer_jid, sizeof(raw->peer_jid));

        /* A pointer copied along with the set belongs to the source. */
        raw->peer_device_jid = nullptr;
        // A set whose text is empty or does not parse keeps a NULL peer_device_jid. It can then
        // never match a device, but at index 0 it still serves as the fallback.
        ko_call_jid *jid = nullptr;
        if (jid_text.slen > 0 &&
            ko_call_jid_parse_device_str(store->pool, &jid, &jid_text) == PJ_SUCCESS)
            raw->peer_device_jid = jid;
    }
    store->num_settings = count;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) select_active_raw_voip_params(voip_params_store_t *store, int type,
                                                  const ko_call_jid *peer_device_jid)
{
    if (!store)
        return PJ_EINVAL;
    if (store->num_settings == 0) {
        STORE_LOG(2, "cannot find any raw voip params");
        return PJ_ENOTFOUND;
    }

    // The first set is the fallback. With three sets and a device equal to that of the third,
    // index 2 is chosen; with no match, or a NULL peer_device_jid, index 0 is.
    voip_params_t *chosen = store->settings[0];
    if (peer_device_jid) {
        pj_uint64_t n = store->num_settings;
        if (n > VOIP_PARAMS_STORE_MAX_SETTINGS)
            n = VOIP_PARAMS_STORE_MAX_SETTINGS;
        for (pj_uint64_t i = 0; i < n; ++i) {
            voip_params_t *set = store->settings[i];
            if (set && set->peer_device_jid &&
                ko_call_jid_equals(static_cast<const ko_call_jid *>(set->peer_device_jid),
                                   peer_device_jid)) {
                chosen = set;
                break;
            }
        }
    }
    // Returning here leaves the active slot as it was.
    if (!chosen)
        return PJ_EBUG;
    *slot_of_type(store, type) = chosen;
    return PJ_SUCCESS;
}

// Only the slot of this type is reset, but the settings go for both types. The records stay in the
// pool, so the other type's active pointer remains usable, and later stores into the emptied
// settings allocate new records instead of overwriting it.
PJ_DEF(void) clear_raw_voip_params(voip_params_store_t *store, int type)
{
    if (!store)
        return;
    *slot_of_type(store, type) = nullptr;
    for (voip_params_t *&set : store->settings)
        set = nullptr;
    store->num_settings = 0;
}

// Returns the stored record itself, not a copy; NULL until a store or a selection has filled the
// slot.
PJ_DEF(voip_params_t *) get_raw_voip_params(voip_params_store_t *store, int type)
{
    return store ? *slot_of_type(store, type) : nullptr;
}
