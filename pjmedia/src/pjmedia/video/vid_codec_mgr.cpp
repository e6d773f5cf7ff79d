/* The video codec manager. */
#include <pjmedia/video/vid_codec_mgr.h>

#include <pjmedia/errno.h>
#include <ko_mutex_guard.h>

#include <pj/errno.h>
#include <pj/list.h>
#include <pj/log.h>
#include <pj/string.h>

#include <atomic>
#include <stdio.h>

namespace {

// Keeps a table of the codecs that registered factories offer and uses it to look up, create and
// give back codecs. Registration copies a factory's descriptions into free slots and sorts an
// array of slot numbers by priority; information lookups walk that array, while allocation asks
// the factories themselves in registration order. The table, the order and the factory list are
// guarded by the manager's mutex. A null manager argument stands for the default one in most entry
// points, create and destroy excepted. The id and parameter helpers at the end take no lock.
const char *const kSender = "vid_codec_mgr";

/* Set once by the first creation and cleared by that manager's destroy;
 * read from any thread. */
std::atomic<pjmedia_vid_codec_mgr *> g_default{nullptr};

// The result may still be null, before the first creation or after the default's destruction, so
// callers test it again. The acquire load pairs with the release in create and makes the finished
// manager visible.
pjmedia_vid_codec_mgr *resolve(pjmedia_vid_codec_mgr *mgr)
{
    return mgr ? mgr : g_default.load(std::memory_order_acquire);
}

/* The manager's mutex around one operation. */
struct mgr_lock : ko_mutex_guard
{
    // Each user tests status() before touching the manager, since the lock may not have been
    // obtained.
    explicit mgr_lock(pjmedia_vid_codec_mgr *mgr) : ko_mutex_guard(mgr->mutex) {}
};

// Translates a position in priority order into a slot. Positions below codec_cnt are valid; the
// slots behind them need not be contiguous.
pjmedia_vid_codec_desc &at(pjmedia_vid_codec_mgr *mgr, unsigned pos)
{
    return mgr->codec_desc[mgr->order[pos]];
}

/* Highest priority first; among equals the earlier stays first. Only the
 * slot numbers move. A leading 255 is kept as 254, so a later 255 can
 * still go before it. */
void sort_codecs(pjmedia_vid_codec_mgr *mgr)
{
    const unsigned n = mgr->codec_cnt;
    // Written as i + 1 < n because n - 1 would wrap to a huge unsigned number for an empty table.
    for (unsigned i = 0; i + 1 < n; ++i) {
        unsigned best = i;
        for (unsigned j = i + 1; j < n; ++j)
            if (at(mgr, j).prio > at(mgr, best).prio)
                best = j;
        /* Shift rather than swap: equal priorities keep their order. */
        pj_uint8_t moved = mgr->order[best];
        // With order 3, 0, 5 and the best at position 2, the entries 3 and 0 move right and the
        // result is 5, 3, 0.
        for (unsigned k = best; k > i; --k)
            mgr->order[k] = mgr->order[k - 1];
        mgr->order[i] = moved;
    }
    for (unsigned i = 0; i < n && at(mgr, i).prio == PJMEDIA_VID_CODEC_PRIO_HIGHEST; ++i)
        at(mgr, i).prio = PJMEDIA_VID_CODEC_PRIO_NEXT_HIGHER;
}

// The list is circular with factory_list as its head, so the walk ends there and not at null.
// Factories are compared by address. Call it with the lock held.
bool is_registered(pjmedia_vid_codec_mgr *mgr, const pjmedia_vid_codec_factory *factory)
{
    for (pjmedia_vid_codec_factory *f = mgr->factory_list.next; f != &mgr->factory_list;
         f = f->next)
        if (f == factory)
            return true;
    return false;
}

/* The selection both lookups share; key reads the payload type or the
 * format id of a descriptor. */
template <typename Key>
pj_status_t select_info(pjmedia_vid_codec_mgr *mgr, Key key, pjmedia_dir dir, pj_uint32_t impl,
                        const pjmedia_vid_codec_info **info)
{
    if (!info)
        return PJ_EINVAL;
    *info = nullptr;
    mgr = resolve(mgr);
    if (!mgr)
        return PJ_EINVAL;
    mgr_lock lock(mgr);
    if (lock.status() != PJ_SUCCESS)
        return lock.status();

    // Two passes: the requested implementation first, whatever its priority, then the best
    // priority of any implementation. A nonzero impl is thus a preference and not a condition.
    const pjmedia_vid_codec_desc *found = nullptr;
    if (impl != 0)
        for (unsigned i = 0; i < mgr->codec_cnt; ++i) {
            const pjmedia_vid_codec_desc &d = at(mgr, i);
            if (key(d) && d.info.dir == dir && d.info.codec_impl == impl)
                found = &d;
        }
    if (!found)
        for (unsigned i = 0; i < mgr->codec_cnt; ++i) {
            const pjmedia_vid_codec_desc &d = at(mgr, i);
            // Priority 0 keeps a codec out of this pass. The strict comparison leaves the earlier
            // of two equals in place.
            if (key(d) && d.info.dir == dir && d.prio > 0 && (!found || d.prio > found->prio))
                found = &d;
        }
    // What is handed out points into the table and is no copy. It is used after the lock is gone
    // and holds only until the factory is unregistered, which zeroes the slot.
    if (!found)
        return PJMEDIA_CODEC_EUNSUP;
    *info = &found->info;
    return PJ_SUCCESS;
}

} // namespace

// The strings are literals: the caller must not free them, and the result is not null even for an
// unknown type.
PJ_DEF(const char *) pjmedia_vid_codec_pt_name(unsigned pt)
{
    switch (pt) {
    case RTP_PT_H264: return "RTP_PT_H264";
    case RTP_PT_H265: return "RTP_PT_H265";
    case RTP_PT_VP8: return "RTP_PT_VP8";
    case RTP_PT_VID_FEC: return "RTP_PT_VID_FEC";
    case RTP_PT_VP9: return "RTP_PT_VP9";
    default: return "UNKNOWN VIDEO PAYLOAD TYPE";
    }
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_mgr_create(pj_pool_t *pool, pjmedia_vid_codec_mgr **mgr)
{
    // Cleared before the arguments are judged, so every failure leaves the caller with null.
    if (mgr)
        *mgr = nullptr;
    if (!pool || !mgr)
        return PJ_EINVAL;
    auto *m = static_cast<pjmedia_vid_codec_mgr *>(
        pj_pool_zalloc(pool, sizeof(pjmedia_vid_codec_mgr)));
    if (!m) {
        PJ_LOG(1, (kSender, "pjmedia_vid_codec_mgr_create: no memory"));
        return PJ_ENOMEM;
    }
    m->pf = pool->factory;
    // An empty list head must point to itself; the zeroed links would send the first walk to null.
    pj_list_init(&m->factory_list);
    /* Outside the engine's lock order (CONTRIBUTING): recursive because the
     * hybrid factory's alloc_codec allocates its sub-codecs through the
     * manager under it; factories take only their own locks inside it. */
    pj_status_t status = pj_mutex_create_recursive(pool, "vid-codec-mgr", &m->mutex);
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "pjmedia_vid_codec_mgr_create: mutex failed with %d", status));
        return status;
    }
    // Published only once list and mutex are ready. The exchange succeeds only while there is no
    // default, so a second manager does not replace the first.
    pjmedia_vid_codec_mgr *none = nullptr;
    g_default.compare_exchange_strong(none, m, std::memory_order_acq_rel);
    *mgr = m;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_mgr_destroy(pjmedia_vid_codec_mgr *mgr)
{
    if (!mgr)
        return PJ_EINVAL;
    // The exchange overwrites its expected value on failure, so it gets a copy and mgr stays
    // intact. Destroying another manager leaves the default alone.
    pjmedia_vid_codec_mgr *self = mgr;
    g_default.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    if (mgr->mutex)
        pj_mutex_destroy(mgr->mutex);
    // Makes a repeated destroy skip the mutex.
    mgr->mutex = nullptr;
    return PJ_SUCCESS;
}

PJ_DEF(pjmedia_vid_codec_mgr *) pjmedia_vid_codec_mgr_instance(void)
{
    return g_default.load(std::memory_order_acquire);
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_mgr_register_factory(pjmedia_vid_codec_mgr *mgr,
                                                           pjmedia_vid_codec_factory *factory)
{
    mgr = resolve(mgr);
    if (!mgr || !factory || !factory->op)
        return PJ_EINVAL;
    if (!factory->op->enum_info)
        return PJ_ENOTSUP;

    pjmedia_vid_codec_info info[PJMEDIA_VID_CODEC_MGR_MAX_CODECS];
    // Carries the capacity in and the number of codecs out.
    unsigned count = PJ_ARRAY_SIZE(info);
    pj_status_t status = factory->op->enum_info(factory, &count, info);
    if (status != PJ_SUCCESS)
        return status;
    // Checked before info is read, as the loops below index it up to count.
    if (count > PJ_ARRAY_SIZE(info)) {
        PJ_LOG(2, (kSender, "register_factory: %u codecs refused", count));
        return PJ_ETOOMANY;
    }
    // codec_impl is added to the base priority and stored in 8 bits, where a large value could
    // wrap to a low priority. Checking the whole set first means a refused factory leaves nothing
    // in the table.
    for (unsigned i = 0; i < count; ++i)
        if (info[i].codec_impl > PJMEDIA_VID_CODEC_IMPL_MAX) {
            PJ_LOG(2, (kSender, "register_factory: codec_impl 0x%x refused",
                       (unsigned)info[i].codec_impl));
            return PJ_EINVAL;
        }

    mgr_lock lock(mgr);
    if (lock.status() != PJ_SUCCESS)
        return lock.status();
    if (is_registered(mgr, factory))
        return PJ_EEXISTS;
    // Tested for all codecs at once, so nothing is half registered. As codec_cnt equals the number
    // of occupied slots, it also guarantees that the search below finds a free one.
    if (mgr->codec_cnt + count > PJMEDIA_VID_CODEC_MGR_MAX_CODECS)
        return PJ_ETOOMANY;

    unsigned slot = 0;
    for (unsigned i = 0; i < count; ++i) {
        // A null factory marks a free slot, and unregistering leaves gaps. With slots 0, 1 and 3
        // occupied, two new codecs go to 2 and 4.
        while (mgr->codec_desc[slot].factory)
            ++slot;
        pjmedia_vid_codec_desc *d = &mgr->codec_desc[slot];
        pj_bzero(d, sizeof(*d));
        d->info = info[i];
        /* An id that does not fit stays empty. */
        pjmedia_vid_codec_info_to_id(&info[i], d->id, sizeof(d->id));
        d->prio = (pj_uint8_t)(PJMEDIA_VID_CODEC_PRIO_BASE + info[i].codec_impl);
        d->factory = factory;
        mgr->order[mgr->codec_cnt++] = (pj_uint8_t)slot;
    }
    sort_codecs(mgr);
    // The list links live in the factory object, so it must stay alive while registered. Appending
    // also makes earlier factories the first to be asked for a codec.
    pj_list_push_back(&mgr->factory_list, factory);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_mgr_unregister_factory(pjmedia_vid_codec_mgr *mgr,
                                                             pjmedia_vid_codec_factory *factory)
{
    mgr = resolve(mgr);
    if (!mgr || !factory)
        return PJ_EINVAL;
    mgr_lock lock(mgr);
    if (lock.status() != PJ_SUCCESS)
        return lock.status();
    // Erasing a factory that is not in this list would work on unrelated links.
    if (!is_registered(mgr, factory))
        return PJ_ENOTFOUND;
    pj_list_erase(factory);

    // Closes the gaps in the order array in place: kept never passes i, so no unread position is
    // overwritten. Removing slot 0 from 2, 0, 1 leaves 2, 1, still sorted.
    unsigned kept = 0;
    for (unsigned i = 0; i < mgr->codec_cnt; ++i) {
        pjmedia_vid_codec_desc &d = at(mgr, i);
        if (d.factory == factory) {
            // Released before the slot is zeroed, which would lose the only pointer the slot has
            // to it.
            if (d.def_param_pool)
                pj_pool_release(d.def_param_pool);
            pj_bzero(&d, sizeof(d));
            continue;
        }
        mgr->order[kept++] = mgr->order[i];
    }
    mgr->codec_cnt = kept;
    return PJ_SUCCESS;
}

// Looks up by payload type. With impl 0 the choice goes straight to the highest priority.
PJ_DEF(pj_status_t) pjmedia_vid_codec_mgr_get_codec_info(pjmedia_vid_codec_mgr *mgr,
                                                         unsigned pt, pjmedia_dir dir,
                                                         pj_uint32_t impl,
                                                         const pjmedia_vid_codec_info **info)
{
    return select_info(
        mgr, [pt](const pjmedia_vid_codec_desc &d) { return d.info.pt == pt; }, dir, impl,
        info);
}

// Same selection by format id, for callers that have no payload type at hand.
PJ_DEF(pj_status_t) pjmedia_vid_codec_mgr_get_codec_info2(pjmedia_vid_codec_mgr *mgr,
                                                          pj_uint32_t fmt_id, pjmedia_dir dir,
                                                          pj_uint32_t impl,
                                                          const pjmedia_vid_codec_info **info)
{
    return select_info(
        mgr, [fmt_id](const pjmedia_vid_codec_desc &d) { return d.info.fmt_id == fmt_id; },
        dir, impl, info);
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_mgr_get_codec_mask2(pjmedia_vid_codec_mgr *mgr,
                                                          pj_uint32_t fmt_id, pjmedia_dir dir,
                                                          pj_uint32_t *mask)
{
    mgr = resolve(mgr);
    if (!mgr || !mask)
        return PJ_EINVAL;
    mgr_lock lock(mgr);
    if (lock.status() != PJ_SUCCESS)
        return lock.status();
    pj_uint32_t bits = 0;
    for (unsigned i = 0; i < mgr->codec_cnt; ++i) {
        const pjmedia_vid_codec_desc &d = at(mgr, i);
        // Priority is ignored here, so codecs with priority 0 count as well. Implementations 1 and
        // 4 give a mask of 5; no match gives 0 with PJ_SUCCESS.
        if (d.info.fmt_id == fmt_id && d.info.dir == dir)
            bits |= d.info.codec_impl;
    }
    *mask = bits;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_mgr_get_default_param(pjmedia_vid_codec_mgr *mgr,
                                                            const pjmedia_vid_codec_info *info,
                                                            pjmedia_vid_codec_param *param)
{
    mgr = resolve(mgr);
    if (!mgr || !info || !param)
        return PJ_EINVAL;
    char id[PJMEDIA_VID_CODEC_ID_SIZE];
    // Built by the same function as the ids in the table, so the two texts can be compared.
    if (!pjmedia_vid_codec_info_to_id(info, id, sizeof(id)))
        return PJ_EINVAL;

    mgr_lock lock(mgr);
    if (lock.status() != PJ_SUCCESS)
        return lock.status();
    for (unsigned i = 0; i < mgr->codec_cnt; ++i) {
        const pjmedia_vid_codec_desc &d = at(mgr, i);
        if (pj_ansi_strnicmp(d.id, id, sizeof(id)) != 0)
            continue;
        // Copies the structure only: strings inside it still belong to the stored defaults.
        // Without stored defaults the search stops at this first match and the factories are
        // asked.
        if (d.def_param) {
            *param = *d.def_param;
            return PJ_SUCCESS;
        }
        break;
    }
    for (pjmedia_vid_codec_factory *f = mgr->factory_list.next; f != &mgr->factory_list;
         f = f->next) {
        if (!f->op->test_alloc || !f->op->default_attr)
            continue;
        if (f->op->test_alloc(f, info) != PJ_SUCCESS)
            continue;
        // A separate, zeroed structure keeps what a failing factory wrote away from the caller's
        // param.
        pjmedia_vid_codec_param got;
        pj_bzero(&got, sizeof(got));
        if (f->op->default_attr(f, info, &got) == PJ_SUCCESS) {
            *param = got;
            return PJ_SUCCESS;
        }
    }
    return PJMEDIA_CODEC_EUNSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_mgr_alloc_codec(pjmedia_vid_codec_mgr *mgr,
                                                      const pjmedia_vid_codec_info *info,
                                                      pjmedia_vid_codec **codec)
{
    if (codec)
        *codec = nullptr;
    mgr = resolve(mgr);
    if (!mgr || !info || !codec)
        return PJ_EINVAL;
    mgr_lock lock(mgr);
    if (lock.status() != PJ_SUCCESS)
        return lock.status();
    // Goes by registration order and not by codec priority. A factory that accepts the info but
    // fails to allocate does not end the search; the next one is tried.
    for (pjmedia_vid_codec_factory *f = mgr->factory_list.next; f != &mgr->factory_list;
         f = f->next) {
        if (!f->op->test_alloc || !f->op->alloc_codec)
            continue;
        if (f->op->test_alloc(f, info) != PJ_SUCCESS)
            continue;
        pjmedia_vid_codec *got = nullptr;
        // Success without an instance counts as a failure, because got is dereferenced next.
        if (f->op->alloc_codec(f, info, &got) == PJ_SUCCESS && got) {
            /* dealloc goes back through the factory the instance names. */
            got->factory = f;
            *codec = got;
            return PJ_SUCCESS;
        }
    }
    return PJMEDIA_CODEC_EUNSUP;
}

// Uses the factory recorded in the codec and does not consult the list, so that factory must still
// exist, registered or not.
PJ_DEF(pj_status_t) pjmedia_vid_codec_mgr_dealloc_codec(pjmedia_vid_codec_mgr *mgr,
                                                        pjmedia_vid_codec *codec)
{
    mgr = resolve(mgr);
    if (!mgr || !codec || !codec->factory || !codec->factory->op)
        return PJ_EINVAL;
    if (!codec->factory->op->dealloc_codec)
        return PJ_ENOTSUP;
    mgr_lock lock(mgr);
    if (lock.status() != PJ_SUCCESS)
        return lock.status();
    return codec->factory->op->dealloc_codec(codec->factory, codec);
}

PJ_DEF(char *) pjmedia_vid_codec_info_to_id(const pjmedia_vid_codec_info *info, char *id,
                                            unsigned len)
{
    if (!info || !id || len == 0)
        return nullptr;
    // Emptied first, so a caller that ignores the result, as registration does, finds an empty
    // string after a failure.
    id[0] = '\0';
    const pj_str_t &name = info->encoding_name;
    if (name.slen < 0 || (name.slen > 0 && !name.ptr))
        return nullptr;
    char text[PJMEDIA_VID_CODEC_ID_SIZE];
    /* Formatted apart from id: a cut-off text never reaches the caller. */
    int n = snprintf(text, sizeof(text), "%.*s/%u", (int)name.slen, name.slen ? name.ptr : "",
                     info->pt);
    // snprintf returns the full length even when it cuts the text. VP8 with payload type 98 gives
    // "VP8/98", n = 6, so len must be at least 7.
    if (n <= 0 || (unsigned)n >= sizeof(text) || (unsigned)n >= len)
        return nullptr;
    pj_memcpy(id, text, (pj_size_t)n + 1);
    return id;
}

PJ_DEF(pjmedia_vid_codec_param *) pjmedia_vid_codec_param_clone(
    pj_pool_t *pool, const pjmedia_vid_codec_param *param)
{
    if (!pool || !param)
        return nullptr;
    // The counts bound the loops over the fixed param arrays below; a larger one would run past
    // their end.
    if (param->enc_fmtp.cnt > PJMEDIA_CODEC_MAX_FMTP_CNT ||
        param->dec_fmtp.cnt > PJMEDIA_CODEC_MAX_FMTP_CNT) {
        PJ_LOG(2, (kSender, "pjmedia_vid_codec_param_clone: fmtp count %u/%u refused",
                   param->enc_fmtp.cnt, param->dec_fmtp.cnt));
        return nullptr;
    }
    auto *p = static_cast<pjmedia_vid_codec_param *>(
        pj_pool_alloc(pool, sizeof(pjmedia_vid_codec_param)));
    if (!p)
        return nullptr;
    pj_memcpy(p, param, sizeof(*p));
    pjmedia_codec_fmtp *fmtps[] = {&p->enc_fmtp, &p->dec_fmtp};
    const pjmedia_codec_fmtp *srcs[] = {&param->enc_fmtp, &param->dec_fmtp};
    // After the plain copy the names and values still point at the source's text. Duplicating each
    // into the pool makes the clone independent of the source's lifetime.
    for (unsigned k = 0; k < 2; ++k)
        for (unsigned i = 0; i < srcs[k]->cnt; ++i) {
            if (!pj_strdup(pool, &fmtps[k]->param[i].name, &srcs[k]->param[i].name) ||
                !pj_strdup(pool, &fmtps[k]->param[i].val, &srcs[k]->param[i].val))
                return nullptr;
        }
    return p;
}

// Copies the encoder side and shared settings; dec_fmtp and the other fields not listed keep dst's
// values. The strings in enc_fmtp remain shared with src, so their storage must outlive dst's use
// of them.
PJ_DEF(pj_status_t) pjmedia_vid_codec_param_copy_settings(pjmedia_vid_codec_param *dst,
                                                          const pjmedia_vid_codec_param *src)
{
    if (!dst || !src)
        return PJ_EINVAL;
    if (dst == src)
        return PJ_SUCCESS;
    dst->packing = src->packing;
    dst->common_param = src->common_param;
    dst->enc_fmt = src->enc_fmt;
    dst->enc_fmtp = src->enc_fmtp;
    dst->enc_mtu = src->enc_mtu;
    dst->raw_fmt_id = src->raw_fmt_id;
    dst->encoder_param = src->encoder_param;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_codec_stat_reset(pjmedia_vid_codec_run_stat *stat)
{
    if (!stat)
        return PJ_EINVAL;
    for (pj_math_stat &s : stat->stat)
        pj_math_stat_init(&s);
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) pjmedia_vid_codec_frames_same_tag(pj_size_t count,
                                                    const pjmedia_frame frames[])
{
    if (count == 0 || !frames)
        return PJ_FALSE;
    // Starts at 0 so that the first frame's has_ext_tag is tested too. Tags 7, 7, 7 pass and 7, 7,
    // 8 do not; a single tagged frame passes.
    for (pj_size_t i = 0; i < count; ++i)
        if (!frames[i].has_ext_tag || frames[i].ext_tag != frames[0].ext_tag)
            return PJ_FALSE;
    return PJ_TRUE;
}
