/* The Opus codec factory: one per process, registered with the media
 * endpoint's codec manager. It offers Opus at 16000 and 8000 Hz, gives
 * the default parameters of each rate and hands out codecs, reusing those
 * given back from a free list. */
#include "ko_opus_int.h"

#include <pjmedia/errno.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <atomic>
#include <cstring>
#include <mutex>

#define THIS_FILE KO_OPUS_THIS_FILE

namespace {

// The cast relies on base being the first member of ko_opus_codec, so the handle given to the
// manager and the codec itself share one address. Moving base would break each use of this helper.
ko_opus_codec *to_codec(pjmedia_codec *codec)
{
    return reinterpret_cast<ko_opus_codec *>(codec);
}

/* One row per supported rate; a rate without a row takes the first. */
struct rate_row
{
    unsigned clock_rate;
    pj_uint32_t avg_bps;
    pj_uint32_t min_bps;
    pj_uint32_t max_bps;
    // Kept as text because factory_default_attr passes it on as an fmtp value, and those are
    // strings.
    const char *complexity;
    unsigned pt;
};

const rate_row k_rates[] = {
    {16000, 25000, 6000, 32000, "1", 120},
    {8000, 12000, 6000, 16000, "1", 121},
    {24000, 30000, 6000, 30000, "1", 122},
    {48000, 40000, 6000, 40000, "1", 123},
};

struct opus_factory
{
    pjmedia_codec_factory base;
    pjmedia_endpt *endpt;
    pjmedia_codec_mgr *mgr;
    pj_pool_t *pool;            /* "opus codecs" */
    /* "opus codec": a leaf lock outside the engine order, guarding only
     * the free list; the manager's mutex may be held around it, nothing
     * is taken or called under it. */
    pj_mutex_t *mutex;
    // Linked through next_free, last in, first out. The records belong to the factory's pool,
    // which can't free single blocks, so a codec given back waits here for the next allocation.
    ko_opus_codec *free_list;
};

opus_factory g_factory;
// Set as the last step of a successful init, once the factory record is complete, and cleared in
// deinit after unregistering. It lets init and the query below answer without taking g_once.
std::atomic<bool> g_registered{false};

/* A leaf lock outside the engine order: it only serialises init against
 * deinit around the factory record and is never held across a call that
 * takes an engine lock. The codec manager's mutex is taken under it (the
 * registration), never the other way round. */
std::mutex g_once;

const rate_row *row_of(unsigned clock_rate)
{
    for (const rate_row &r : k_rates) {
        if (r.clock_rate == clock_rate)
            return &r;
    }
    return &k_rates[0];
}


/* ---- factory operations ---- */

pj_status_t factory_test_alloc(pjmedia_codec_factory *factory, const pjmedia_codec_info *info)
{
    if (factory != &g_factory.base || !info)
        return PJ_EINVAL;
    if (info->type != PJMEDIA_TYPE_AUDIO || !info->encoding_name.ptr ||
        pj_stricmp2(&info->encoding_name, "opus") != 0 || !ko_opus_rate_supported(info->clock_rate))
        return PJMEDIA_CODEC_EUNSUP;
    return PJ_SUCCESS;
}

// pj_str keeps the pointer and copies nothing, so this must be given string literals, which
// outlive any parameter block that refers to them. The const is cast away to fit pj_str_t; the
// text must not be written through the result.
pj_str_t lit(const char *s)
{
    return pj_str(const_cast<char *>(s));
}

pj_status_t factory_default_attr(pjmedia_codec_factory *factory, const pjmedia_codec_info *info,
                                 pjmedia_codec_param *param)
{
    if (factory != &g_factory.base || !info || !param)
        return PJ_EINVAL;
    const rate_row *row = row_of(info->clock_rate);
    std::memset(param, 0, sizeof(*param));
    // Taken from the row rather than from info, so the rate and the bitrates always belong
    // together. For 8000 this gives 8000 Hz and 12000 bps on average; for 12000, which has no row,
    // it gives 16000 Hz and 25000 bps.
    param->info.clock_rate = row->clock_rate;
    param->info.channel_cnt = 1;
    param->info.avg_bps = row->avg_bps;
    param->info.min_bps = row->min_bps;
    param->info.max_bps = row->max_bps;
    param->info.frm_per_pkt = 1;
    // In ms: one frame is 320 samples at 16000 Hz and 160 at 8000 Hz.
    param->info.frm_ptime = 20;
    param->info.pcm_bits_per_sample = 16;
    // The payload type comes from the caller's info, not from the table row, and is narrowed to
    // eight bits.
    param->info.pt = (pj_uint8_t)info->pt;
    param->setting.frm_per_pkt = 1;
    param->setting.flags = (1u << PJMEDIA_CODEC_PLC_SHIFT) | PJMEDIA_CODEC_ENC_FEC |
                           PJMEDIA_CODEC_DEC_FEC | PJMEDIA_CODEC_DEC_DELAY_FEC;
    pjmedia_codec_fmtp &ef = param->setting.enc_fmtp;
    // Must equal the number of entries filled in below; an entry past the count would not be seen
    // by readers of the list.
    ef.cnt = 4;
    ef.param[0].name = lit("encoder_complexity");
    ef.param[0].val = lit(row->complexity);
    ef.param[1].name = lit("cbr");
    ef.param[1].val = lit("0");
    ef.param[2].name = lit("auto_bitrate");
    ef.param[2].val = lit("0");
    ef.param[3].name = lit("packet_loss_perc");
    ef.param[3].val = lit("0");
    param->setting.dec_fmtp.cnt = 1;
    param->setting.dec_fmtp.param[0].name = lit("decoder_gain");
    param->setting.dec_fmtp.param[0].val = lit("0");
    param->setting.max_cpu = 0;
    return PJ_SUCCESS;
}

// On entry count holds the room in codecs, on return the number written. Room for 1 yields just
// the 16000 Hz entry, room for 8 yields both, and a count of 0 is valid even with a null array.
pj_status_t factory_enum_info(pjmedia_codec_factory *factory, unsigned *count,
                              pjmedia_codec_info codecs[])
{
    if (factory != &g_factory.base || !count || (*count && !codecs))
        return PJ_EINVAL;
    const unsigned rates[] = {16000, 8000};
    const unsigned pts[] = {120, 121};
    unsigned n = 0;
    for (; n < 2 && n < *count; ++n) {
        std::memset(&codecs[n], 0, sizeof(codecs[n]));
        codecs[n].type = PJMEDIA_TYPE_AUDIO;
        codecs[n].pt = pts[n];
        codecs[n].encoding_name = lit("opus");
        codecs[n].clock_rate = rates[n];
        codecs[n].channel_cnt = 1;
        codecs[n].lib = PJMEDIA_CODEC_LIB_BUILTIN;
    }
    *count = n;
    return PJ_SUCCESS;
}

// Filled by position, so the order here has to follow the member order of ko_opus_lib_table
// exactly.
const ko_opus_lib_table g_builtin = {
    nullptr,
    &opus_encoder_get_size,
    &opus_encoder_init,
    &opus_encoder_ctl,
    &opus_encode,
    &opus_decoder_get_size,
    &opus_decoder_init,
    &opus_decoder_ctl,
    &opus_decode,
    &opus_repacketizer_get_size,
    &opus_repacketizer_init,
    &opus_repacketizer_cat,
    &opus_repacketizer_get_nb_frames,
    &opus_repacketizer_out,
    &opus_repacketizer_out_range,
    &opus_repacketizer_get_frame_len,
    &opus_repacketizer_set_nb_frames,
    &opus_packet_parse,
    &opus_packet_get_nb_channels,
};

/* The external library is not shipped: its loader always fails. */
pj_status_t load_external_lib(const ko_opus_lib_table **)
{
    return PJ_EINVAL;
}

pj_status_t factory_alloc_codec(pjmedia_codec_factory *factory, const pjmedia_codec_info *info,
                                pjmedia_codec **p_codec)
{
    if (factory != &g_factory.base || !info || !p_codec)
        return PJ_EINVAL;
    *p_codec = nullptr;
    const ko_opus_lib_table *lib = &g_builtin;
    // A request for the external library is not refused: the failed load is logged and the codec
    // is made with the built-in table.
    if (info->lib == PJMEDIA_CODEC_LIB_EXTERNAL && load_external_lib(&lib) != PJ_SUCCESS) {
        PJ_LOG(1, (THIS_FILE, "Loading external opus failed, using internal"));
        lib = &g_builtin;
    }

    // The lock covers the pool allocation as well as the list, because a pj_pool has no locking of
    // its own and two threads may allocate codecs at once.
    pj_mutex_lock(g_factory.mutex);
    ko_opus_codec *c = g_factory.free_list;
    if (c) {
        g_factory.free_list = c->next_free;
    } else {
        c = static_cast<ko_opus_codec *>(pj_pool_alloc(g_factory.pool, sizeof(ko_opus_codec)));
    }
    pj_mutex_unlock(g_factory.mutex);
    if (!c) {
        PJ_LOG(1, (THIS_FILE, "alloc_codec: no memory"));
        return PJ_ENOMEM;
    }
    // Done outside the lock, as the record is already off the list and belongs to this call alone.
    // It wipes what the previous user left behind, including the stale next_free link, so a reused
    // codec starts like a new one.
    std::memset(static_cast<void *>(c), 0, sizeof(*c));
    c->pool = pjmedia_endpt_create_pool(g_factory.endpt, "opus codec", 1000, 1000);
    if (!c->pool) {
        // The record can't be returned to the factory's pool, so it goes onto the free list;
        // otherwise each failure here would use up another record until deinit.
        pj_mutex_lock(g_factory.mutex);
        c->next_free = g_factory.free_list;
        g_factory.free_list = c;
        pj_mutex_unlock(g_factory.mutex);
        PJ_LOG(1, (THIS_FILE, "alloc_codec: no pool"));
        return PJ_ENOMEM;
    }
    c->enc_open = PJ_FALSE;
    c->dec_open = PJ_FALSE;
    c->lib = lib;
    c->lib_kind = 1;
    c->counter = &ko_opus_hr_counter;
    c->counter_freq = ko_opus_hr_freq();
    // The manager's handle is filled in last, and the caller's pointer is set after it, so a
    // failed call leaves that pointer null.
    c->base.codec_data = c;
    c->base.factory = factory;
    c->base.op = &ko_opus_codec_op;
    *p_codec = &c->base;
    return PJ_SUCCESS;
}

pj_status_t factory_dealloc_codec(pjmedia_codec_factory *factory, pjmedia_codec *codec)
{
    if (factory != &g_factory.base || !codec || codec->factory != factory)
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);
    // An open codec is closed before its pool goes, while memory taken from that pool is still
    // valid.
    if (c->enc_open || c->dec_open)
        codec->op->close(codec);
    if (c->pool)
        pj_pool_release(c->pool);
    c->pool = nullptr;
    pj_mutex_lock(g_factory.mutex);
    c->next_free = g_factory.free_list;
    g_factory.free_list = c;
    pj_mutex_unlock(g_factory.mutex);
    return PJ_SUCCESS;
}

pj_status_t factory_destroy(void)
{
    return pjmedia_codec_opus_deinit();
}

// Filled by position, in the member order of pjmedia_codec_factory_op.
pjmedia_codec_factory_op g_factory_op = {
    &factory_test_alloc,
    &factory_default_attr,
    &factory_enum_info,
    &factory_alloc_codec,
    &factory_dealloc_codec,
    &factory_destroy,
};

} // namespace

PJ_DEF(pj_bool_t) ko_opus_rate_supported(unsigned rate)
{
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

PJ_DEF(const ko_opus_lib_table *) ko_opus_builtin_lib_table(void)
{
    return &g_builtin;
}

// Replaces the library functions of one codec between allocation and opening. The choice lasts
// until the codec is given back, since factory_alloc_codec sets the table anew.
PJ_DEF(pj_status_t) ko_opus_codec_set_lib_table(pjmedia_codec *codec,
                                                const ko_opus_lib_table *table)
{
    // The op pointer identifies the codec as one of this factory's, which must be known before the
    // cast in to_codec.
    if (!codec || !table || codec->op != &ko_opus_codec_op)
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);
    // Encoder and decoder states fit the library that set them up, so the table can't change under
    // an open one.
    if (c->enc_open || c->dec_open)
        return PJ_EINVALIDOP;
    c->lib = table;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_codec_opus_init(pjmedia_endpt *endpt)
{
    // Repeated calls succeed without effect: a second endpoint is ignored while the first is
    // registered. The acquire pairs with the release store at the end of init.
    if (g_registered.load(std::memory_order_acquire))
        return PJ_SUCCESS;
    if (!endpt)
        return PJ_EINVAL;

    std::lock_guard<std::mutex> lock(g_once);
    // Checked again under the lock, since another thread may have finished registering between the
    // first check and here.
    if (g_registered.load(std::memory_order_relaxed))
        return PJ_SUCCESS;
    PJ_LOG(4, (THIS_FILE, "pjmedia_codec_opus_init start"));

    pj_pool_t *pool = pjmedia_endpt_create_pool(endpt, "opus codecs", 1000, 1000);
    if (!pool) {
        PJ_LOG(2, (THIS_FILE, "pjmedia_codec_opus_init: no pool"));
        return PJ_ENOMEM;
    }
    pj_mutex_t *mutex = nullptr;
    pj_status_t status = pj_mutex_create_simple(pool, "opus codec", &mutex);
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (THIS_FILE, "pjmedia_codec_opus_init: mutex error %d", status));
        pj_pool_release(pool);
        return status;
    }
    pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt);
    if (!mgr || !mgr->pool) {
        PJ_LOG(2, (THIS_FILE, "pjmedia_codec_opus_init: endpoint has no codec manager"));
        // The mutex was created from this pool, so it has to be destroyed before the pool is
        // released. The other exits and deinit keep the same order.
        pj_mutex_destroy(mutex);
        pj_pool_release(pool);
        return PJ_EINVALIDOP;
    }

    // The record is complete before registration, because the manager can call the factory's
    // operations from then on, and they compare the factory they are given with g_factory.base and
    // use its mutex and pool.
    std::memset(static_cast<void *>(&g_factory), 0, sizeof(g_factory));
    g_factory.endpt = endpt;
    g_factory.mgr = mgr;
    g_factory.pool = pool;
    g_factory.mutex = mutex;
    g_factory.base.factory_data = &g_factory;
    g_factory.base.op = &g_factory_op;
    status = pjmedia_codec_mgr_register_factory(mgr, &g_factory.base);
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (THIS_FILE, "pjmedia_codec_opus_init: register error %d", status));
        pj_mutex_destroy(mutex);
        pj_pool_release(pool);
        std::memset(static_cast<void *>(&g_factory), 0, sizeof(g_factory));
        return status;
    }
    g_registered.store(true, std::memory_order_release);
    PJ_LOG(4, (THIS_FILE, "pjmedia_codec_opus_init success"));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_codec_opus_deinit(void)
{
    std::lock_guard<std::mutex> lock(g_once);
    if (!g_registered.load(std::memory_order_relaxed))
        return PJ_SUCCESS;
    pjmedia_codec_mgr *mgr = g_factory.mgr;
    if (!mgr || !mgr->pool)
        return PJ_EINVALIDOP;
    /* Not under the factory's mutex: alloc_codec takes that one under the
     * manager's, so holding it here would take the two the other way. */
    const pj_status_t status = pjmedia_codec_mgr_unregister_factory(mgr, &g_factory.base);
    // From here on the teardown runs whether or not unregistering succeeded; its status is just
    // passed back to the caller.
    g_registered.store(false, std::memory_order_release);
    pj_mutex_destroy(g_factory.mutex);
    // This frees the record of each codec, in use or on the free list, so all codecs must have
    // been given back before deinit is called.
    pj_pool_release(g_factory.pool);
    std::memset(static_cast<void *>(&g_factory), 0, sizeof(g_factory));
    return status;
}

// A snapshot taken without g_once: another thread may register or unregister right after it.
PJ_DEF(pj_bool_t) pjmedia_codec_opus_is_registered(void)
{
    return g_registered.load(std::memory_order_acquire) ? PJ_TRUE : PJ_FALSE;
}
