/* The conference bridge's slots and links. */
#include <pjmedia/conference.h>

#include <pj/errno.h>
#include <pj/string.h>

// Keeps a table of slots and a matrix of directed links between them; no audio is moved here.
// Ports are opaque pointers placed in numbered slots, with slot 0 reserved from creation. Linking,
// unlinking and removal check their slots through slot_ok, and removal wipes a slot's links so
// that its number can be handed out again. There is no locking, so callers must serialise access
// to a bridge.
struct pjmedia_conf
{
    unsigned max_slots;
    void *ports[PJMEDIA_CONF_MAX_SLOTS];
    // Decides whether a slot is taken. The pointer in ports cannot tell, since slot 0 has none and
    // add_port accepts null.
    pj_bool_t used[PJMEDIA_CONF_MAX_SLOTS];
    /* links[source][sink]: level + 1, 0 when not linked */
    int links[PJMEDIA_CONF_MAX_SLOTS][PJMEDIA_CONF_MAX_SLOTS];
};

namespace {

// The order of the tests matters: the bound is checked before the array is indexed.
bool slot_ok(const pjmedia_conf *conf, unsigned slot)
{
    return conf && slot < conf->max_slots && conf->used[slot];
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_conf_create(pj_pool_t *pool, unsigned max_slots, pjmedia_conf **out)
{
    if (!pool || !out || max_slots == 0 || max_slots > PJMEDIA_CONF_MAX_SLOTS)
        return PJ_EINVAL;
    // Zeroed memory means no used slots and no links.
    pjmedia_conf *c = (pjmedia_conf *)pj_pool_calloc(pool, 1, sizeof(pjmedia_conf));
    if (!c)
        return PJ_ENOMEM;
    c->max_slots = max_slots;
    c->used[0] = PJ_TRUE;               /* the master port */
    *out = c;
    return PJ_SUCCESS;
}

// Only clears the state; the memory stays with the pool given at creation.
PJ_DEF(pj_status_t) pjmedia_conf_destroy(pjmedia_conf *conf)
{
    if (!conf)
        return PJ_EINVAL;
    pj_bzero(conf->used, sizeof(conf->used));
    pj_bzero(conf->links, sizeof(conf->links));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_conf_add_port(pjmedia_conf *conf, void *port, unsigned *slot)
{
    if (!conf || !slot)
        return PJ_EINVAL;
    // Takes the lowest free number from 1 up: with 1, 2 and 3 in use and 2 removed, the next port
    // gets 2.
    for (unsigned i = 1; i < conf->max_slots; ++i) {
        if (!conf->used[i]) {
            conf->used[i] = PJ_TRUE;
            conf->ports[i] = port;
            *slot = i;
            return PJ_SUCCESS;
        }
    }
    return PJ_ETOOMANY;
}

PJ_DEF(pj_status_t) pjmedia_conf_remove_port(pjmedia_conf *conf, unsigned slot)
{
    if (!slot_ok(conf, slot) || slot == 0)
        return PJ_EINVAL;
    // Clears the row (slot as source) and the column (slot as sink); otherwise the next port in
    // this slot would inherit old links.
    for (unsigned i = 0; i < conf->max_slots; ++i) {
        conf->links[slot][i] = 0;
        conf->links[i][slot] = 0;
    }
    conf->used[slot] = PJ_FALSE;
    conf->ports[slot] = nullptr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_conf_connect_port(pjmedia_conf *conf, unsigned source, unsigned sink,
                                              int level)
{
    if (!slot_ok(conf, source) || !slot_ok(conf, sink))
        return PJ_EINVAL;
    // Level 0 is stored as 1, which keeps it apart from "not linked". Linking the same pair again
    // replaces the level.
    conf->links[source][sink] = level + 1;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_conf_disconnect_port(pjmedia_conf *conf, unsigned source,
                                                 unsigned sink)
{
    if (!slot_ok(conf, source) || !slot_ok(conf, sink))
        return PJ_EINVAL;
    conf->links[source][sink] = 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) pjmedia_conf_is_connected(const pjmedia_conf *conf, unsigned source,
                                            unsigned sink)
{
    return slot_ok(conf, source) && slot_ok(conf, sink) && conf->links[source][sink] != 0;
}

// Counts directions: 1 to 2 and 2 to 1 are two links.
PJ_DEF(unsigned) pjmedia_conf_get_connect_count(const pjmedia_conf *conf)
{
    if (!conf)
        return 0;
    unsigned n = 0;
    for (unsigned i = 0; i < conf->max_slots; ++i)
        for (unsigned j = 0; j < conf->max_slots; ++j)
            n += conf->links[i][j] != 0;
    return n;
}

PJ_DEF(pj_status_t) pjmedia_conf_get_master_delay_buf_stat(const pjmedia_conf *conf,
                                                           unsigned *underflow,
                                                           unsigned *overflow)
{
    if (!conf || !underflow || !overflow)
        return PJ_EINVAL;
    *underflow = 0;
    *overflow = 0;
    return PJ_SUCCESS;
}
