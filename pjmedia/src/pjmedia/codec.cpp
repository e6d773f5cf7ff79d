/* The audio codec manager. */
#include <pjmedia/codec.h>

#include <pjmedia/errno.h>
#include <ko_mutex_guard.h>

#include <pj/errno.h>
#include <pj/list.h>
#include <pj/os.h>
#include <pj/string.h>

#include <stdio.h>

namespace {

/* The manager's mutex around one operation. */
struct mgr_lock : ko_mutex_guard
{
    // Callers test initialised() first, so the mutex given to the guard is not null. They must
    // then look at status() before touching the factory list or the codec table, because taking
    // the mutex can fail.
    explicit mgr_lock(pjmedia_codec_mgr *mgr) : ko_mutex_guard(mgr->mutex) {}
};

// The mutex pointer doubles as the marker of a ready manager: init creates it last, and both a
// failed init and destroy zero the whole struct.
bool initialised(const pjmedia_codec_mgr *mgr)
{
    return mgr->mutex != nullptr;
}

/* Highest priority first; among equals the earlier stays first. A 255 only
 * places a codec first: the leading run of 255 is kept as 254, so a later
 * 255 can still go before it. */
void sort_codecs(pjmedia_codec_mgr *mgr)
{
    const unsigned n = mgr->codec_cnt;
    for (unsigned i = 0; i + 1 < n; ++i) {
        unsigned best = i;
        // The strict comparison picks the earliest entry among equal priorities, which is half of
        // what keeps the sort stable.
        for (unsigned j = i + 1; j < n; ++j)
            if (mgr->codec_desc[j].prio > mgr->codec_desc[best].prio)
                best = j;
        if (best != i) {
            /* Shift rather than swap: equal priorities keep their order. */
            pjmedia_codec_desc moved = mgr->codec_desc[best];
            // With priorities 128 (a), 128 (b), 200 (c), c is taken out, a and b move down one
            // place and the result is c, a, b. A swap would give c, b, a and reverse the two
            // equals.
            for (unsigned k = best; k > i; --k)
                mgr->codec_desc[k] = mgr->codec_desc[k - 1];
            mgr->codec_desc[i] = moved;
        }
    }
    // Example: A is given 255, sorts first and is stored as 254. When B is given 255 later, it
    // sorts above A's 254 and is then stored as 254 too; from there on the stable order keeps B
    // ahead of A.
    for (unsigned i = 0; i < n && mgr->codec_desc[i].prio == PJMEDIA_CODEC_PRIO_HIGHEST; ++i)
        mgr->codec_desc[i].prio = PJMEDIA_CODEC_PRIO_NEXT_HIGHER;
}

// Both pointers are cleared after the release, so a second call on the same entry finds nothing to
// release.
void release_cached_param(pjmedia_codec_desc *desc)
{
    if (desc->param_pool)
        pj_pool_release(desc->param_pool);
    desc->param_pool = nullptr;
    desc->param = nullptr;
}

// Compares addresses, walking the circular list until it is back at the head. The list must not
// change meanwhile, so the callers hold the manager's mutex.
bool is_registered(pjmedia_codec_mgr *mgr, const pjmedia_codec_factory *factory)
{
    for (pjmedia_codec_factory *f = mgr->factory_list.next; f != &mgr->factory_list;
         f = f->next)
        if (f == factory)
            return true;
    return false;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_codec_info_to_id(const pjmedia_codec_info *info, char *id,
                                             unsigned size)
{
    // A size of 0 is refused here because the next step already writes one byte.
    if (!info || !id || size == 0)
        return PJ_EINVAL;
    // From here on each failure leaves the caller with an empty string.
    id[0] = '\0';
    if (info->encoding_name.slen < 0 || (info->encoding_name.slen > 0 && !info->encoding_name.ptr))
        return PJ_EINVAL;
    char text[PJMEDIA_CODEC_ID_SIZE];
    /* Formatted apart from id: a cut-off prefix never reaches the caller. */
    int n = snprintf(text, sizeof(text), "%.*s/%u/%u", (int)info->encoding_name.slen,
                     info->encoding_name.slen ? info->encoding_name.ptr : "", info->clock_rate,
                     info->channel_cnt);
    // snprintf returns the length without the terminator, hence >= in both tests. "opus/16000/1"
    // gives n = 12 and needs 13 bytes, so a size of 12 is too small.
    if (n < 0 || (unsigned)n >= sizeof(text) || (unsigned)n >= size)
        return PJ_ETOOSMALL;
    pj_memcpy(id, text, (pj_size_t)n + 1);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_codec_mgr_init(pjmedia_codec_mgr *mgr, pj_pool_factory *pf)
{
    if (!mgr || !pf)
        return PJ_EINVAL;
    // Any earlier content is overwritten without being released, so a manager in use must go
    // through destroy before it is initialised again.
    pj_bzero(mgr, sizeof(*mgr));
    pj_list_init(&mgr->factory_list);
    mgr->pf = pf;
    mgr->pool = pj_pool_create(pf, "codec-mgr", 256, 256);
    if (!mgr->pool) {
        // Zeroed again so that the manager reads as not initialised and a later destroy has
        // nothing to undo.
        pj_bzero(mgr, sizeof(*mgr));
        return PJ_ENOMEM;
    }
    /* Recursive: the factories it calls under it may call back in. It is
     * held across those calls and outside the engine order, so a factory
     * takes only its own locks inside it and never calls up the engine. */
    pj_status_t status = pj_mutex_create_recursive(mgr->pool, "codec-mgr", &mgr->mutex);
    if (status != PJ_SUCCESS) {
        pj_pool_release(mgr->pool);
        pj_bzero(mgr, sizeof(*mgr));
        return status;
    }
    return PJ_SUCCESS;
}

// Works on a zeroed manager as well: with no mutex and no pool there is only the final clearing to
// do.
PJ_DEF(pj_status_t) pjmedia_codec_mgr_destroy(pjmedia_codec_mgr *mgr)
{
    if (!mgr)
        return PJ_EINVAL;
    if (initialised(mgr)) {
        /* destroy unregisters its factory: take the next one first. */
        pjmedia_codec_factory *f = mgr->factory_list.next;
        while (f != &mgr->factory_list) {
            pjmedia_codec_factory *next = f->next;
            // Called without the manager's mutex. The Opus factory takes its own init lock here
            // and then the manager's mutex to unregister; holding the manager's mutex now would
            // reverse that order.
            f->op->destroy();
            f = next;
        }
        for (unsigned i = 0; i < mgr->codec_cnt; ++i)
            release_cached_param(&mgr->codec_desc[i]);
        pj_mutex_destroy(mgr->mutex);
    }
    // The mutex was created from this pool, so it has to be destroyed before the pool goes.
    if (mgr->pool)
        pj_pool_release(mgr->pool);
    pj_bzero(mgr, sizeof(*mgr));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_codec_mgr_register_factory(pjmedia_codec_mgr *mgr,
                                                       pjmedia_codec_factory *factory)
{
    if (!mgr || !factory || !factory->op)
        return PJ_EINVAL;
    if (!initialised(mgr))
        return PJ_EINVALIDOP;
    /* The manager's destroy can only let go of a factory through it. */
    if (!factory->op->destroy || !factory->op->enum_info)
        return PJ_ENOTSUP;

    /* One more than the table holds: a factory offering more codecs than
     * can ever fit says so and is refused, rather than cut short. */
    pjmedia_codec_info info[PJMEDIA_CODEC_MGR_MAX_CODECS + 1];
    // The count goes in as the capacity of the array and comes back as the number of entries
    // filled.
    unsigned count = PJ_ARRAY_SIZE(info);
    pj_status_t status = factory->op->enum_info(factory, &count, info);
    if (status != PJ_SUCCESS)
        return status;
    if (count > PJMEDIA_CODEC_MGR_MAX_CODECS)
        return PJ_ETOOMANY;

    // Taken only after enum_info has returned; the checks and the insertion below then form one
    // step for other threads.
    mgr_lock lock(mgr);
    if (lock.status() != PJ_SUCCESS)
        return lock.status();
    if (is_registered(mgr, factory))
        return PJ_EEXISTS;
    // All or nothing: if the new codecs do not all fit beside those already listed, none is added.
    if (mgr->codec_cnt + count > PJMEDIA_CODEC_MGR_MAX_CODECS)
        return PJ_ETOOMANY;

    // The entries are built apart from the table. Nothing after this point can fail, so the table
    // never holds part of a factory.
    pjmedia_codec_desc added[PJMEDIA_CODEC_MGR_MAX_CODECS];
    for (unsigned i = 0; i < count; ++i) {
        pjmedia_codec_desc *d = &added[i];
        pj_bzero(d, sizeof(*d));
        d->info = info[i];
        /* An id that does not fit stays empty: only an empty prefix
         * reaches that codec. */
        pjmedia_codec_info_to_id(&info[i], d->id, sizeof(d->id));
        d->prio = PJMEDIA_CODEC_PRIO_NORMAL;
        d->factory = factory;
    }
    for (unsigned i = 0; i < count; ++i)
        mgr->codec_desc[mgr->codec_cnt++] = added[i];
    // The new entries start at normal priority and sit at the end, so the stable sort leaves them
    // behind existing codecs of equal or higher priority.
    sort_codecs(mgr);
    // The list keeps the order of registration. Default parameters and codec allocation search
    // this list, so codec priorities do not decide which factory is asked first.
    pj_list_push_back(&mgr->factory_list, factory);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_codec_mgr_unregister_factory(pjmedia_codec_mgr *mgr,
                                                         pjmedia_codec_factory *factory)
{
    if (!mgr || !factory)
        return PJ_EINVAL;
    if (!initialised(mgr))
        return PJ_EINVALIDOP;
    mgr_lock lock(mgr);
    if (lock.status() != PJ_SUCCESS)
        return lock.status();
    // Checked before the erase, which rewrites the neighbours of the node and so needs one that
    // really is in this list.
    if (!is_registered(mgr, factory))
        return PJ_ENOTFOUND;
    pj_list_erase(factory);

    // Closes the gaps in place. With owners A, B, A and A leaving, B moves to index 0, kept ends
    // at 1 and entries 1 and 2 are cleared. The order of the survivors is unchanged, so no new
    // sort is needed.
    unsigned kept = 0;
    for (unsigned i = 0; i < mgr->codec_cnt; ++i) {
        if (mgr->codec_desc[i].factory == factory) {
            release_cached_param(&mgr->codec_desc[i]);
            continue;
        }
        if (kept != i)
            mgr->codec_desc[kept] = mgr->codec_desc[i];
        ++kept;
    }
    // The tail may still hold copies of entries that moved down, including their param_pool
    // pointers; clearing it leaves one owner for each pool.
    for (unsigned i = kept; i < mgr->codec_cnt; ++i)
        pj_bzero(&mgr->codec_desc[i], sizeof(mgr->codec_desc[i]));
    mgr->codec_cnt = kept;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_codec_mgr_set_codec_priority(pjmedia_codec_mgr *mgr,
                                                         const pj_str_t *id_prefix,
                                                         pj_uint8_t prio)
{
    if (!mgr)
        return PJ_EINVAL;
    if (!initialised(mgr))
        return PJ_EINVALIDOP;
    // A null or empty prefix has length 0 and matches each codec in the table.
    pj_ssize_t plen = id_prefix ? id_prefix->slen : 0;
    if (plen < 0 || (plen > 0 && !id_prefix->ptr))
        return PJ_EINVAL;

    mgr_lock lock(mgr);
    if (lock.status() != PJ_SUCCESS)
        return lock.status();
    unsigned found = 0;
    for (unsigned i = 0; i < mgr->codec_cnt; ++i) {
        pjmedia_codec_desc *d = &mgr->codec_desc[i];
        if ((pj_size_t)plen > pj_ansi_strlen(d->id))
            continue;
        // Ignores case and compares only plen characters, as a pj_str_t need not be terminated.
        // "opus/16" matches "opus/16000/1" but not "opus/8000/1".
        if (plen > 0 && pj_ansi_strnicmp(d->id, id_prefix->ptr, (pj_size_t)plen) != 0)
            continue;
        d->prio = prio;
        ++found;
    }
    if (found == 0)
        return PJ_ENOTFOUND;
    sort_codecs(mgr);
    return PJ_SUCCESS;
}

// Asks the factories in order of registration and takes the first that both accepts the codec and
// delivers its defaults. The caller's param is written only on success.
PJ_DEF(pj_status_t) pjmedia_codec_mgr_get_default_param(pjmedia_codec_mgr *mgr,
                                                        const pjmedia_codec_info *info,
                                                        pjmedia_codec_param *param)
{
    if (!mgr || !info || !param)
        return PJ_EINVAL;
    /* Codecs are known by their id text: a name too long for one names no
     * codec. */
    char id[PJMEDIA_CODEC_ID_SIZE];
    if (pjmedia_codec_info_to_id(info, id, sizeof(id)) != PJ_SUCCESS)
        return PJ_EINVAL;
    if (!initialised(mgr))
        return PJ_EINVALIDOP;

    pj_status_t status = PJMEDIA_CODEC_EUNSUP;
    {
        mgr_lock lock(mgr);
        if (lock.status() != PJ_SUCCESS)
            return lock.status();
        for (pjmedia_codec_factory *f = mgr->factory_list.next; f != &mgr->factory_list;
             f = f->next) {
            if (!f->op->test_alloc || !f->op->default_attr)
                continue;
            if (f->op->test_alloc(f, info) != PJ_SUCCESS)
                continue;
            // A fresh, zeroed local for each factory: what a failing one has partly filled in
            // reaches neither the next factory nor the caller.
            pjmedia_codec_param got;
            pj_bzero(&got, sizeof(got));
            if (f->op->default_attr(f, info, &got) == PJ_SUCCESS) {
                *param = got;
                status = PJ_SUCCESS;
                break;
            }
        }
    }
    if (status != PJ_SUCCESS)
        return status;

    // Widens the bounds so that min <= avg <= max holds. An average of 40000 with a maximum of 0
    // yields a maximum of 40000; 6000/12000/16000 stays as it is. The mutex is no longer needed,
    // since only the caller's struct is touched.
    if (param->info.max_bps < param->info.avg_bps)
        param->info.max_bps = param->info.avg_bps;
    if (param->info.min_bps > param->info.avg_bps)
        param->info.min_bps = param->info.avg_bps;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_codec_mgr_alloc_codec(pjmedia_codec_mgr *mgr,
                                                  const pjmedia_codec_info *info,
                                                  pjmedia_codec **codec)
{
    // Cleared before the other checks, so each failure hands back a null codec.
    if (codec)
        *codec = nullptr;
    if (!mgr || !info || !codec)
        return PJ_EINVAL;
    if (!initialised(mgr))
        return PJ_EINVALIDOP;

    mgr_lock lock(mgr);
    if (lock.status() != PJ_SUCCESS)
        return lock.status();
    for (pjmedia_codec_factory *f = mgr->factory_list.next; f != &mgr->factory_list;
         f = f->next) {
        if (!f->op->test_alloc || !f->op->alloc_codec)
            continue;
        if (f->op->test_alloc(f, info) != PJ_SUCCESS)
            continue;
        pjmedia_codec *got = nullptr;
        // Success without a codec counts as a refusal, and the search goes on with the next
        // factory that accepts the format.
        if (f->op->alloc_codec(f, info, &got) == PJ_SUCCESS && got) {
            *codec = got;
            return PJ_SUCCESS;
        }
    }
    return PJMEDIA_CODEC_EUNSUP;
}

// The codec itself names the factory that made it, so no search of the list and no manager mutex
// is involved.
PJ_DEF(pj_status_t) pjmedia_codec_mgr_dealloc_codec(pjmedia_codec_mgr *mgr,
                                                    pjmedia_codec *codec)
{
    if (!mgr || !codec || !codec->factory || !codec->factory->op)
        return PJ_EINVAL;
    if (!codec->factory->op->dealloc_codec)
        return PJ_ENOTSUP;
    return codec->factory->op->dealloc_codec(codec->factory, codec);
}
