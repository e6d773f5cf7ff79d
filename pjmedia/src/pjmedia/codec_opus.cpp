/* The Opus codec factory, least form: codec list and defaults, no codec. */
#include <pjmedia/codec_opus.h>

#include <pjmedia/codec.h>
#include <pjmedia/errno.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <atomic>
#include <mutex>

// Offers Opus to the codec manager through one static factory: a list of formats and a set of
// default parameters, while requests for a codec are refused. Init creates a pool and a mutex,
// fills in the factory and registers it; the manager then reaches the functions here through the
// operation table. Deinit undoes this in reverse and also runs when the manager is destroyed, by
// way of opus_destroy. One lock serialises init and deinit, and an atomic flag tells other threads
// whether the factory is registered.
#define THIS_FILE "codec_opus.cpp"

namespace {

/* One row per Opus clock rate; the first row stands in for a rate that has
 * none (12000 Hz). */
struct opus_rate_row
{
    unsigned clock_rate;
    // Mind the order: average, minimum, maximum. In each row minimum <= average <= maximum, so the
    // manager's later adjustment changes nothing.
    pj_uint32_t avg_bps;
    pj_uint32_t min_bps;
    pj_uint32_t max_bps;
    const char *complexity;     /* the "encoder_complexity" text */
    // Payload type announced by opus_enum_info. opus_default_attr does not use it; it repeats the
    // type in the caller's info.
    unsigned pt;
};

const opus_rate_row kOpusRates[] = {
    {16000, 25000, 6000, 32000, "1", 120},
    {8000, 12000, 6000, 16000, "1", 121},
    {24000, 30000, 6000, 30000, "1", 122},
    {48000, 40000, 6000, 40000, "1", 123},
};

// Rates opus_test_alloc says yes to. This is wider than the offered list: 48000 is accepted when
// asked for but not announced.
const unsigned kOpusAcceptedRates[] = {8000, 12000, 16000, 24000, 48000};

/* What the factory offers, in this order. */
const unsigned kOpusOfferedRates[] = {16000, 8000};

constexpr pj_uint8_t kOpusChannels = 1;
constexpr pj_uint8_t kOpusFramesPerPacket = 1;
constexpr pj_uint16_t kOpusFrameMs = 20;
constexpr pj_uint8_t kOpusBitsPerSample = 16;
constexpr unsigned kOpusPlcType = 1;        /* the codec's own concealment */

// pj_str_t holds a non-const pointer, hence the cast. The texts passed in are literals, so they
// outlive any parameter struct that points to them, and nobody may write through the result.
pj_str_t text(const char *s)
{
    return pj_str(const_cast<char *>(s));
}

// 8000 finds its own row with an average of 12000; 12000 has none and gets the 16000 row with an
// average of 25000.
const opus_rate_row &rate_row(unsigned clock_rate)
{
    for (const opus_rate_row &r : kOpusRates)
        if (r.clock_rate == clock_rate)
            return r;
    return kOpusRates[0];
}

struct opus_factory
{
    pjmedia_codec_factory base;
    // Remembered so that deinit can unregister from the same manager without being given an
    // endpoint.
    pjmedia_codec_mgr *mgr;
    pj_pool_t *pool;
    pj_mutex_t *mutex;  /* the factory's own, for the codecs it will hand out */
};

// The only instance. The operations compare the factory they are given with its address and refuse
// any other.
opus_factory g_factory;
// Written only under g_once, but read without it by the quick check in init and by the query at
// the end.
std::atomic<bool> g_registered{false};

/* Outside the engine order: it serialises init against deinit around the
 * factory's own pool and mutex. Held while the codec manager's mutex is
 * taken for the registration, never the other way round (the manager calls
 * no factory operation that takes it). */
std::mutex g_once;

pj_status_t opus_test_alloc(pjmedia_codec_factory *factory, const pjmedia_codec_info *info)
{
    if (factory != &g_factory.base || !info)
        return PJ_EINVAL;
    // The name is compared without regard to case, so "OPUS" passes as well.
    if (info->type != PJMEDIA_TYPE_AUDIO || pj_stricmp2(&info->encoding_name, "opus") != 0)
        return PJMEDIA_CODEC_EUNSUP;
    for (unsigned rate : kOpusAcceptedRates)
        if (info->clock_rate == rate)
            return PJ_SUCCESS;
    return PJMEDIA_CODEC_EUNSUP;
}

// Checks neither name nor rate itself; the manager calls opus_test_alloc first and comes here only
// after a yes.
pj_status_t opus_default_attr(pjmedia_codec_factory *factory, const pjmedia_codec_info *info,
                              pjmedia_codec_param *param)
{
    if (factory != &g_factory.base || !info || !param)
        return PJ_EINVAL;
    const opus_rate_row &row = rate_row(info->clock_rate);

    pj_bzero(param, sizeof(*param));
    param->info.clock_rate = row.clock_rate;
    param->info.channel_cnt = kOpusChannels;
    param->info.avg_bps = row.avg_bps;
    param->info.min_bps = row.min_bps;
    param->info.max_bps = row.max_bps;
    param->info.frm_per_pkt = kOpusFramesPerPacket;
    param->info.frm_ptime = kOpusFrameMs;
    param->info.pcm_bits_per_sample = kOpusBitsPerSample;
    param->info.pt = (pj_uint8_t)info->pt;

    /* DTX stays off. */
    param->setting.flags = (kOpusPlcType << PJMEDIA_CODEC_PLC_SHIFT) | PJMEDIA_CODEC_ENC_FEC |
                           PJMEDIA_CODEC_DEC_FEC | PJMEDIA_CODEC_DEC_DELAY_FEC;

    // The struct was zeroed above, so cnt must equal the number of entries filled in, without
    // gaps. Names and values are pointers to static text, not copies.
    pjmedia_codec_fmtp *enc = &param->setting.enc_fmtp;
    enc->param[0].name = text("encoder_complexity");
    enc->param[0].val = text(row.complexity);
    enc->param[1].name = text("cbr");
    enc->param[1].val = text("0");
    enc->param[2].name = text("auto_bitrate");
    enc->param[2].val = text("0");
    enc->param[3].name = text("packet_loss_perc");
    enc->param[3].val = text("0");
    enc->cnt = 4;

    pjmedia_codec_fmtp *dec = &param->setting.dec_fmtp;
    dec->param[0].name = text("decoder_gain");
    dec->param[0].val = text("0");
    dec->cnt = 1;

    param->setting.max_cpu = 0;
    return PJ_SUCCESS;
}

// On entry *count is the room in codecs, on return the number written. Room for one yields only
// 16000 Hz with payload type 120; room for two adds 8000 Hz with 121.
pj_status_t opus_enum_info(pjmedia_codec_factory *factory, unsigned *count,
                           pjmedia_codec_info codecs[])
{
    if (factory != &g_factory.base || !count || (*count && !codecs))
        return PJ_EINVAL;
    unsigned n = 0;
    for (unsigned rate : kOpusOfferedRates) {
        // Tested before the write, so a capacity of 0 with a null array is fine and returns 0
        // entries.
        if (n == *count)
            break;
        pjmedia_codec_info *info = &codecs[n++];
        pj_bzero(info, sizeof(*info));
        info->type = PJMEDIA_TYPE_AUDIO;
        info->pt = rate_row(rate).pt;
        info->encoding_name = text("opus");
        info->clock_rate = rate;
        info->channel_cnt = kOpusChannels;
        info->lib = PJMEDIA_CODEC_LIB_BUILTIN;
    }
    *count = n;
    return PJ_SUCCESS;
}

/* No encoder or decoder exists yet: no codec is made. */
pj_status_t opus_alloc_codec(pjmedia_codec_factory *factory, const pjmedia_codec_info *info,
                             pjmedia_codec **codec)
{
    if (codec)
        *codec = nullptr;
    if (factory != &g_factory.base || !info || !codec)
        return PJ_EINVAL;
    return PJMEDIA_CODEC_EUNSUP;
}

/* alloc_codec never succeeds, so no codec can belong to this factory. */
pj_status_t opus_dealloc_codec(pjmedia_codec_factory *, pjmedia_codec *)
{
    return PJ_EINVAL;
}

// Reached from the manager's destroy, which does not hold its mutex at that point. Deinit can
// therefore take g_once first and the manager's mutex second, the same order as init.
pj_status_t opus_destroy(void)
{
    return pjmedia_codec_opus_deinit();
}

// Filled by position, so the entries must follow the member order of pjmedia_codec_factory_op.
pjmedia_codec_factory_op g_factory_op = {
    &opus_test_alloc, &opus_default_attr, &opus_enum_info,
    &opus_alloc_codec, &opus_dealloc_codec, &opus_destroy,
};

} // namespace

PJ_DEF(pj_status_t) pjmedia_codec_opus_init(pjmedia_endpt *endpt)
{
    // Quick way out without the lock. It comes before the endpoint check, so a repeated call
    // succeeds even with a null endpoint.
    if (g_registered.load(std::memory_order_acquire))
        return PJ_SUCCESS;
    if (!endpt)
        return PJ_EINVAL;

    std::lock_guard<std::mutex> lock(g_once);
    // Asked again under the lock, because another thread may have finished registering between the
    // first check and this one. The lock already orders the access, so relaxed is enough.
    if (g_registered.load(std::memory_order_relaxed))
        return PJ_SUCCESS;
    PJ_LOG(4, (THIS_FILE, "pjmedia_codec_opus_init start"));

    pj_pool_t *pool = pjmedia_endpt_create_pool(endpt, "opus codecs", 4000, 4000);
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
    if (!mgr || !mgr->mutex) {
        PJ_LOG(2, (THIS_FILE, "pjmedia_codec_opus_init: endpoint has no codec manager"));
        pj_mutex_destroy(mutex);
        pj_pool_release(pool);
        return PJ_EINVALIDOP;
    }

    pj_bzero(&g_factory, sizeof(g_factory));
    pj_list_init(&g_factory.base);
    // The table must be in place before registration, which calls opus_enum_info straight away.
    // That function does not take g_once, so the call back does not block on the lock held here.
    g_factory.base.op = &g_factory_op;
    g_factory.base.factory_data = &g_factory;
    status = pjmedia_codec_mgr_register_factory(mgr, &g_factory.base);
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (THIS_FILE, "pjmedia_codec_opus_init: registration error %d", status));
        pj_mutex_destroy(mutex);
        pj_pool_release(pool);
        pj_bzero(&g_factory, sizeof(g_factory));
        return status;
    }
    // Stored only after success; the failure paths above clean up through the locals.
    g_factory.mgr = mgr;
    g_factory.pool = pool;
    g_factory.mutex = mutex;
    // Last step, with release order: a thread that reads true with acquire also sees the completed
    // factory.
    g_registered.store(true, std::memory_order_release);
    PJ_LOG(4, (THIS_FILE, "pjmedia_codec_opus_init success"));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_codec_opus_deinit(void)
{
    std::lock_guard<std::mutex> lock(g_once);
    if (!g_registered.load(std::memory_order_relaxed))
        return PJ_SUCCESS;
    g_registered.store(false, std::memory_order_release);
    /* Not under the factory's mutex: the manager's is taken inside, and the
     * manager holds its own while it calls into the factory. */
    pj_status_t status = pjmedia_codec_mgr_unregister_factory(g_factory.mgr, &g_factory.base);
    // The manager must have let go of the factory before this. The mutex goes before the pool it
    // was created from, and all of it is torn down even if unregistering reported an error, which
    // is still returned.
    pj_mutex_destroy(g_factory.mutex);
    pj_pool_release(g_factory.pool);
    pj_bzero(&g_factory, sizeof(g_factory));
    return status;
}

PJ_DEF(pj_bool_t) pjmedia_codec_opus_is_registered(void)
{
    return g_registered.load(std::memory_order_acquire) ? PJ_TRUE : PJ_FALSE;
}
