/* The audio device layer: driver table, global device list, id resolution
 * and the stream wrappers. */
#include <pjmedia-audiodev/audiodev.h>

#include <pjmedia-audiodev/virtual_audio_dev.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <atomic>

namespace {

// Keeps a table of drivers and one flat list of their devices, and turns the global ids callers
// use into a factory and a local index. Initialisation creates each factory and appends its
// devices to the list; a refresh empties the list and fills it again from the existing factories.
// Information, parameter and stream creation calls go through lookup_dev, and ids coming back from
// a driver go through to_global. A created stream carries its driver's index, and later stream
// calls go straight to the stream's own operations.
const char *const kSender = "audiodev.c";

// One registered driver. A null f marks an entry that failed or was cleared; lookup and refresh
// pass over it. The default indexes are local to the driver, so start_idx has to be added to get a
// global id.
struct aud_driver
{
    pjmedia_aud_dev_factory_create_func create;
    pjmedia_aud_dev_factory *f;
    char name[32];
    unsigned dev_cnt;
    unsigned start_idx;                 /* global id of its first device */
    int rec_dev_idx;                    /* local defaults, -3 when none */
    int play_dev_idx;
    int dev_idx;
};

struct aud_subsys
{
    // Counts nested initialisations: only the first sets the layer up and only the matching last
    // shutdown takes it down.
    unsigned init_count;
    pj_pool_factory *pf;
    unsigned drv_cnt;
    aud_driver drv[PJMEDIA_AUD_MAX_DRIVERS];
    unsigned dev_cnt;
    pj_uint32_t dev_list[PJMEDIA_AUD_MAX_DEVS];   /* driver << 16 | local */
};

/* The layer takes no lock (see the header); these are written only by the
 * thread that initialises, refreshes or shuts it down. */
aud_subsys g_aud;

/* The drivers a first initialisation registers; a test may replace them
 * while the layer is down. */
pjmedia_aud_dev_factory_create_func g_creators[PJMEDIA_AUD_MAX_DRIVERS] = {
    &pjmedia_virtual_aud_factory};
unsigned g_creator_cnt = 1;

/* Read by the call's tests from other threads than the refreshing one. */
std::atomic<unsigned> g_refresh_count{0};

void clear_driver(aud_driver *d)
{
    // Zero is a valid local index, so after zeroing the three defaults must be set to the invalid
    // value, or an empty driver would seem to offer device 0. The creator pointer is wiped too.
    pj_bzero(d, sizeof(*d));
    d->rec_dev_idx = PJMEDIA_AUD_INVALID_DEV;
    d->play_dev_idx = PJMEDIA_AUD_INVALID_DEV;
    d->dev_idx = PJMEDIA_AUD_INVALID_DEV;
}

/* Destroys the driver's factory, when it has one, and zeroes the entry. */
void deinit_driver(unsigned i)
{
    aud_driver *d = &g_aud.drv[i];
    if (d->f && d->f->op && d->f->op->destroy)
        d->f->op->destroy(d->f);
    clear_driver(d);
}

/* Registers driver i's devices at the end of the global list: at
 * initialisation it makes and initialises the factory first, at refresh
 * it asks the existing one again. */
pj_status_t register_devices(unsigned i, bool refresh)
{
    aud_driver *d = &g_aud.drv[i];
    pjmedia_aud_dev_factory *f;
    if (!refresh) {
        // A null creator, a null factory and a factory without operations all end as PJ_EUNKNOWN,
        // so a driver table with an empty entry costs only that driver.
        f = (d->create && g_aud.pf) ? d->create(g_aud.pf) : nullptr;
        if (!f || !f->op)
            return PJ_EUNKNOWN;
        pj_status_t st = f->op->init ? f->op->init(f) : PJ_SUCCESS;
        if (st != PJ_SUCCESS) {
            // The factory is destroyed here because it is not yet stored in the entry;
            // deinit_driver, which the caller runs next, finds no factory and does not destroy it
            // twice.
            if (f->op->destroy)
                f->op->destroy(f);
            return st;
        }
    } else {
        f = d->f;
        if (!f || !f->op)
            return PJ_EUNKNOWN;
    }

    unsigned dev_cnt = f->op->get_dev_count ? f->op->get_dev_count(f) : 0;
    // The subtraction cannot wrap, as the list never grows past its maximum. With 5 devices
    // offered and room for 3, 2 are left out and the first 3 are registered.
    if (dev_cnt > PJMEDIA_AUD_MAX_DEVS - g_aud.dev_cnt) {
        unsigned left_out = dev_cnt - (PJMEDIA_AUD_MAX_DEVS - g_aud.dev_cnt);
        PJ_LOG(4, (kSender, "%d device(s) cannot be registered because there are too many "
                            "devices", (int)left_out));
        dev_cnt = PJMEDIA_AUD_MAX_DEVS - g_aud.dev_cnt;
    }

    // The defaults are worked out afresh, since after a refresh the old local indexes may name
    // other devices or none.
    d->rec_dev_idx = PJMEDIA_AUD_INVALID_DEV;
    d->play_dev_idx = PJMEDIA_AUD_INVALID_DEV;
    d->dev_idx = PJMEDIA_AUD_INVALID_DEV;
    for (unsigned j = 0; j < dev_cnt; ++j) {
        pjmedia_aud_dev_info info;
        pj_bzero(&info, sizeof(info));
        pj_status_t st = f->op->get_dev_info ? f->op->get_dev_info(f, j, &info) : PJ_ENOTSUP;
        if (st != PJ_SUCCESS) {
            if (f->op->destroy)
                f->op->destroy(f);
            /* At refresh the entry held this factory: forget it, so no
             * later call reaches a destroyed one. */
            if (refresh)
                clear_driver(d);
            return st;
        }
        // The name comes from the first device that is read and then stays through refreshes,
        // until the entry is cleared. A driver without devices keeps an empty name.
        if (d->name[0] == '\0') {
            /* The driver field may come unterminated: cut at byte 31. */
            size_t n = 0;
            while (n < sizeof(d->name) - 1 && n < sizeof(info.driver) && info.driver[n])
                ++n;
            pj_memcpy(d->name, info.driver, n);
            d->name[n] = '\0';
        }
        // The first device with outputs becomes the playback default, the first with inputs the
        // capture default, and the first with both the combined one. If device 0 only records and
        // device 1 does both, they end as playback 1, capture 0 and combined 1.
        if (d->play_dev_idx < 0 && info.output_count)
            d->play_dev_idx = (int)j;
        if (d->rec_dev_idx < 0 && info.input_count)
            d->rec_dev_idx = (int)j;
        if (d->dev_idx < 0 && info.input_count && info.output_count)
            d->dev_idx = (int)j;
        // Once all three defaults are known the remaining devices are not queried, yet they are
        // still listed below.
        if (d->play_dev_idx >= 0 && d->rec_dev_idx >= 0 && d->dev_idx >= 0)
            break;
    }

    // The entry takes the factory only after every query made has succeeded; the failure paths
    // above rely on this at initialisation.
    d->f = f;
    f->drv_idx = i;
    // Must be read before the loop below advances the count: it is the global id of this driver's
    // local device 0.
    d->start_idx = g_aud.dev_cnt;
    d->dev_cnt = dev_cnt;
    // The driver goes in the upper 16 bits and the local index in the lower 16, so local device 2
    // of driver 1 is stored as 0x10002.
    for (unsigned j = 0; j < dev_cnt; ++j)
        g_aud.dev_list[g_aud.dev_cnt++] = (i << 16) | j;
    return PJ_SUCCESS;
}

/* The factory and local index an id names. */
pj_status_t lookup_dev(pjmedia_aud_dev_index id, pjmedia_aud_dev_factory **p_f,
                       unsigned *p_local)
{
    if (id == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV || id == PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV) {
        pjmedia_aud_dev_index global = PJMEDIA_AUD_INVALID_DEV;
        // Table order decides: the first driver with a suitable device supplies the default. With
        // start_idx 4 and local default 1, the global id is 5.
        for (unsigned i = 0; i < g_aud.drv_cnt; ++i) {
            const aud_driver &d = g_aud.drv[i];
            int local = id == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV ? d.rec_dev_idx : d.play_dev_idx;
            if (local == PJMEDIA_AUD_INVALID_DEV)
                local = d.dev_idx;
            if (local != PJMEDIA_AUD_INVALID_DEV) {
                global = (pjmedia_aud_dev_index)(d.start_idx + (unsigned)local);
                break;
            }
        }
        if (global == PJMEDIA_AUD_INVALID_DEV)
            return PJMEDIA_EAUD_NODEFDEV;
        id = global;
    }
    // Negative ids other than the two defaults are refused here, before the value is used as an
    // index.
    if (id < 0 || (unsigned)id >= g_aud.dev_cnt)
        return PJMEDIA_EAUD_INVDEV;

    pj_uint32_t entry = g_aud.dev_list[id];
    unsigned drv = entry >> 16;
    unsigned local = entry & 0xFFFF;
    // The unpacked entry is checked against the table again, so a driver cleared since the list
    // was built is refused. On success the factory and its operations are present, which callers
    // use without a further check.
    if (drv >= g_aud.drv_cnt || local >= g_aud.drv[drv].dev_cnt || !g_aud.drv[drv].f)
        return PJMEDIA_EAUD_INVDEV;
    *p_f = g_aud.drv[drv].f;
    *p_local = local;
    return PJ_SUCCESS;
}

/* A driver-local id of driver drv as a global one; negative ids stay. */
pjmedia_aud_dev_index to_global(unsigned drv, pjmedia_aud_dev_index local)
{
    // Negative values are not positions in a list, so adding the start index would turn them into
    // a wrong or valid-looking id.
    if (local < 0 || drv >= g_aud.drv_cnt)
        return local;
    return (pjmedia_aud_dev_index)(g_aud.drv[drv].start_idx + (unsigned)local);
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_aud_subsys_set_drivers(
    const pjmedia_aud_dev_factory_create_func *creators, unsigned count)
{
    if (count > PJMEDIA_AUD_MAX_DRIVERS || (count && !creators))
        return PJ_EINVAL;
    // Replacing the creators is refused while the layer is up; the new table takes effect at the
    // next first initialisation.
    if (g_aud.init_count)
        return PJ_EINVALIDOP;
    // A count of zero restores the built-in virtual driver instead of leaving the table empty.
    if (count == 0) {
        g_creators[0] = &pjmedia_virtual_aud_factory;
        g_creator_cnt = 1;
        return PJ_SUCCESS;
    }
    for (unsigned i = 0; i < count; ++i)
        g_creators[i] = creators[i];
    g_creator_cnt = count;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_aud_subsys_init(pj_pool_factory *pf)
{
    if (!pf)
        return PJ_EINVAL;
    // Nested calls only raise the count: their pool factory is ignored, and the one from the first
    // call stays in use.
    if (g_aud.init_count++ > 0)
        return PJ_SUCCESS;

    /* The same range with the same provider again answers 0, so a layer
     * initialised after a shutdown registers harmlessly; a refusal only
     * costs the texts, never the layer. */
    pj_status_t st = pj_register_strerror(PJMEDIA_AUDIODEV_ERRNO_START,
                                          PJMEDIA_AUDIODEV_ERRNO_SPACE,
                                          &pjmedia_audiodev_strerror);
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (kSender, "Audio device error texts not registered, status %d", st));

    g_aud.pf = pf;
    g_aud.dev_cnt = 0;
    g_aud.drv_cnt = g_creator_cnt;
    for (unsigned i = 0; i < PJMEDIA_AUD_MAX_DRIVERS; ++i) {
        clear_driver(&g_aud.drv[i]);
        if (i < g_creator_cnt)
            g_aud.drv[i].create = g_creators[i];
    }

    st = PJ_SUCCESS;
    // A failing driver is cleared and the rest are still tried, so one bad driver does not keep
    // the others from being registered.
    for (unsigned i = 0; i < g_aud.drv_cnt; ++i) {
        st = register_devices(i, false);
        if (st != PJ_SUCCESS)
            deinit_driver(i);
    }
    // One device from any driver is enough. With no devices at all, the status of the last driver
    // decides, so the layer can be up with an empty list.
    if (g_aud.dev_cnt > 0 || st == PJ_SUCCESS)
        return PJ_SUCCESS;

    /* Nothing usable: the layer stays down, so the caller that gives up
     * on it owes no shutdown. */
    for (unsigned i = 0; i < g_aud.drv_cnt; ++i)
        deinit_driver(i);
    g_aud.drv_cnt = 0;
    g_aud.pf = nullptr;
    g_aud.init_count = 0;
    return st;
}

PJ_DEF(pj_status_t) pjmedia_aud_subsys_shutdown(void)
{
    // A shutdown without a matching initialisation is harmless and keeps the count from wrapping
    // below zero.
    if (g_aud.init_count == 0)
        return PJ_SUCCESS;
    if (--g_aud.init_count > 0)
        return PJ_SUCCESS;
    for (unsigned i = 0; i < g_aud.drv_cnt; ++i)
        deinit_driver(i);
    g_aud.drv_cnt = 0;
    g_aud.dev_cnt = 0;
    g_aud.pf = nullptr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_pool_factory *) pjmedia_aud_subsys_get_pool_factory(void)
{
    return g_aud.pf;
}

PJ_DEF(pj_bool_t) pjmedia_aud_dev_need_refresh(void)
{
    for (unsigned i = 0; i < g_aud.drv_cnt; ++i) {
        pjmedia_aud_dev_factory *f = g_aud.drv[i].f;
        if (!f || !f->op || !f->op->need_refresh)
            continue;
        // The first driver that asks for a refresh settles the answer; later ones are not queried.
        if (f->op->need_refresh(f)) {
            PJ_LOG(3, (kSender, "pjmedia_aud_dev_need_refresh: driver %s(index %zu) needs to "
                                "refresh device list.", g_aud.drv[i].name, (size_t)i));
            return PJ_TRUE;
        }
    }
    return PJ_FALSE;
}

PJ_DEF(pj_status_t) pjmedia_aud_dev_refresh(void)
{
    // Counts calls, not successes, and rises even while the layer is down. Relaxed order is enough
    // because the counter publishes no other data.
    g_refresh_count.fetch_add(1, std::memory_order_relaxed);
    // The list is rebuilt from position 0, so a global id held from before may afterwards name
    // another device.
    g_aud.dev_cnt = 0;
    for (unsigned i = 0; i < g_aud.drv_cnt; ++i) {
        aud_driver *d = &g_aud.drv[i];
        /* A driver cleared at initialisation has nothing to register. */
        if (!d->f)
            continue;
        if (d->f->op && d->f->op->refresh) {
            pj_status_t st = d->f->op->refresh(d->f);
            // A failed driver refresh is only logged: the driver is still asked for its devices
            // below. The function itself reports success whatever the drivers answer.
            if (st != PJ_SUCCESS)
                pj_perror(4, kSender, st, "Unable to refresh device list for %s", d->name);
        }
        pj_status_t st = register_devices(i, true);
        if (st != PJ_SUCCESS)
            pj_perror(4, kSender, st, "Unable to refresh device list for %s", d->name);
    }
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) pjmedia_aud_dev_refresh_count(void)
{
    return g_refresh_count.load(std::memory_order_relaxed);
}

PJ_DEF(unsigned) pjmedia_aud_dev_count(void)
{
    return g_aud.dev_cnt;
}

PJ_DEF(pj_status_t) pjmedia_aud_dev_get_info(pjmedia_aud_dev_index id,
                                             pjmedia_aud_dev_info *info)
{
    if (!info || id == PJMEDIA_AUD_INVALID_DEV)
        return PJ_EINVAL;
    if (g_aud.init_count == 0)
        return PJMEDIA_EAUD_INIT;
    pjmedia_aud_dev_factory *f = nullptr;
    unsigned local = 0;
    pj_status_t st = lookup_dev(id, &f, &local);
    if (st != PJ_SUCCESS)
        return st;
    if (!f->op->get_dev_info)
        return PJ_ENOTSUP;
    return f->op->get_dev_info(f, local, info);
}

PJ_DEF(pj_status_t) pjmedia_aud_dev_default_param(pjmedia_aud_dev_index id,
                                                  pjmedia_aud_param *param)
{
    if (!param || id == PJMEDIA_AUD_INVALID_DEV)
        return PJ_EINVAL;
    if (g_aud.init_count == 0)
        return PJMEDIA_EAUD_INIT;
    pjmedia_aud_dev_factory *f = nullptr;
    unsigned local = 0;
    pj_status_t st = lookup_dev(id, &f, &local);
    if (st != PJ_SUCCESS)
        return st;
    if (!f->op->default_param)
        return PJ_ENOTSUP;
    st = f->op->default_param(f, local, param);
    if (st != PJ_SUCCESS)
        return st;
    // The driver fills in local ids, while callers work with global ones. With start_idx 4, a
    // local id 1 becomes 5, and a negative id is kept.
    param->rec_id = to_global(f->drv_idx, param->rec_id);
    param->play_id = to_global(f->drv_idx, param->play_id);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_aud_stream_create(const pjmedia_aud_param *prm,
                                              pjmedia_aud_rec_cb rec_cb,
                                              pjmedia_aud_play_cb play_cb, void *user_data,
                                              pjmedia_aud_stream **p_strm)
{
    if (!prm || !p_strm || prm->dir == PJMEDIA_DIR_NONE ||
        prm->dir > PJMEDIA_DIR_CAPTURE_PLAYBACK)
        return PJ_EINVAL;
    if (g_aud.init_count == 0)
        return PJMEDIA_EAUD_INIT;

    // Works on a copy because the ids are rewritten as local ones for the driver; the caller's
    // structure keeps its global ids.
    pjmedia_aud_param param = *prm;
    pjmedia_aud_dev_factory *rec_f = nullptr;
    pjmedia_aud_dev_factory *play_f = nullptr;
    if (param.dir & PJMEDIA_DIR_CAPTURE) {
        // Any negative id, not just the default constant, selects the default capture device.
        if (param.rec_id < 0)
            param.rec_id = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
        unsigned local = 0;
        pj_status_t st = lookup_dev(param.rec_id, &rec_f, &local);
        if (st != PJ_SUCCESS)
            return st;
        param.rec_id = (pjmedia_aud_dev_index)local;
    }
    if (param.dir & PJMEDIA_DIR_PLAYBACK) {
        if (param.play_id < 0)
            param.play_id = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
        unsigned local = 0;
        pj_status_t st = lookup_dev(param.play_id, &play_f, &local);
        if (st != PJ_SUCCESS)
            return st;
        param.play_id = (pjmedia_aud_dev_index)local;
    }

    pjmedia_aud_dev_factory *f = rec_f ? rec_f : play_f;
    if (!f)
        return PJ_EBUG;
    // One factory has to create the whole stream, so a two-way request whose devices belong to
    // different drivers is refused.
    if (param.dir == PJMEDIA_DIR_CAPTURE_PLAYBACK && rec_f != play_f)
        return PJMEDIA_EAUD_INVDEV;
    if (!f->op->create_stream)
        return PJ_ENOTSUP;

    pjmedia_aud_stream *strm = nullptr;
    pj_status_t st = f->op->create_stream(f, &param, rec_cb, play_cb, user_data, &strm);
    if (st != PJ_SUCCESS)
        return st;
    if (!strm)
        return PJ_EBUG;
    // get_param depends on this index to turn the stream's local ids back into global ones.
    strm->drv_idx = f->drv_idx;
    *p_strm = strm;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_aud_stream_get_param(pjmedia_aud_stream *strm,
                                                 pjmedia_aud_param *param)
{
    if (!strm || !param)
        return PJ_EINVAL;
    if (g_aud.init_count == 0)
        return PJMEDIA_EAUD_INIT;
    if (!strm->op)
        return PJ_EBUG;
    if (!strm->op->get_param)
        return PJ_ENOTSUP;
    pj_status_t st = strm->op->get_param(strm, param);
    if (st != PJ_SUCCESS)
        return st;
    param->rec_id = to_global(strm->drv_idx, param->rec_id);
    param->play_id = to_global(strm->drv_idx, param->play_id);
    return PJ_SUCCESS;
}

/* The stream's operation op, or the status a missing one gives. */
#define AUD_STREAM_CALL(strm, op_name, ...)                                                 \
    do {                                                                                    \
        if (!(strm) || !(strm)->op)                                                         \
            return PJ_EBUG;                                                                 \
        if (!(strm)->op->op_name)                                                           \
            return PJ_ENOTSUP;                                                              \
        return (strm)->op->op_name(__VA_ARGS__);                                            \
    } while (0)

PJ_DEF(pj_status_t) pjmedia_aud_stream_get_cap(pjmedia_aud_stream *strm, pjmedia_aud_dev_cap cap,
                                               void *value)
{
    // The macro returns on every path, so nothing may follow it in a wrapper. A stream that is
    // null or has no operations gives PJ_EBUG, and an operation the driver lacks gives PJ_ENOTSUP.
    AUD_STREAM_CALL(strm, get_cap, strm, cap, value);
}

PJ_DEF(pj_status_t) pjmedia_aud_stream_set_cap(pjmedia_aud_stream *strm, pjmedia_aud_dev_cap cap,
                                               const void *value)
{
    AUD_STREAM_CALL(strm, set_cap, strm, cap, value);
}

PJ_DEF(pj_status_t) pjmedia_aud_stream_start(pjmedia_aud_stream *strm)
{
    AUD_STREAM_CALL(strm, start, strm);
}

PJ_DEF(pj_status_t) pjmedia_aud_stream_stop(pjmedia_aud_stream *strm)
{
    AUD_STREAM_CALL(strm, stop, strm);
}

PJ_DEF(pj_status_t) pjmedia_aud_stream_destroy(pjmedia_aud_stream *strm)
{
    // The stream must not be used after a successful destroy; the layer keeps no record of streams
    // that could catch a later call.
    AUD_STREAM_CALL(strm, destroy, strm);
}
