/* The engine's entry to the defaults of a fresh VoIP parameter record. */
#include <pjmedia/call/ko_call_params_defaults.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/endpoint.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

namespace {

// Reads the Opus defaults from the codec manager and uses them to fill a fresh VoIP parameter
// record. One entry takes a codec manager from the caller; another brings the engine up first and
// uses the endpoint's own manager. Both end in the same fill step, and the first failing status is
// handed back unchanged. A last entry returns just the Opus record, kept per thread.
const char *const kSender = "ko_call";

} // namespace

PJ_DEF(pj_status_t) ko_call_get_opus_defaults(pjmedia_codec_mgr *mgr,
                                              ko_voip_opus_defaults_t *out)
{
    if (!mgr || !out)
        return PJ_EINVAL;
    pjmedia_codec_info info;
    // Zeroing first leaves the fields not set below at a known value for the lookup.
    pj_bzero(&info, sizeof(info));
    info.type = PJMEDIA_TYPE_AUDIO;
    info.pt = KO_CALL_DEFAULTS_OPUS_PT;
    info.encoding_name = pj_str(const_cast<char *>("opus"));
    info.clock_rate = KO_CALL_DEFAULTS_OPUS_RATE_HZ;
    info.channel_cnt = KO_CALL_DEFAULTS_OPUS_CHANNELS;

    pjmedia_codec_param param;
    pj_status_t status = pjmedia_codec_mgr_get_default_param(mgr, &info, &param);
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Error: could not retrieve codec params"));
        return status;
    }
    return ko_voip_opus_defaults_from_codec_param(&param, out);
}

PJ_DEF(pj_status_t) ko_call_fill_voip_params_defaults(pjmedia_codec_mgr *mgr, pj_pool_t *pool,
                                                      voip_params_t *p,
                                                      voip_param_desc_tables_t *tables)
{
    if (!p)
        return PJ_EINVAL;
    // The Opus lookup runs before the record is touched, so if it fails, p is left as it was. A
    // null mgr is caught inside that lookup.
    ko_voip_opus_defaults_t opus;
    pj_status_t status = ko_call_get_opus_defaults(mgr, &opus);
    if (status != PJ_SUCCESS)
        return status;
    return ko_voip_params_fill_defaults(pool, p, &opus, tables);
}

PJ_DEF(pj_status_t) ko_call_init_voip_params_defaults(pj_pool_t *pool,
                                                      voip_params_t *p,
                                                      voip_param_desc_tables_t *tables)
{
    if (!p)
        return PJ_EINVAL;
    /* The defaults come from the engine's codecs: it must be up. */
    pj_status_t status = ko_call_entry(KO_CALL_ENTRY_DO_INIT);
    if (status != PJ_SUCCESS)
        return status;
    return ko_call_fill_voip_params_defaults(pjmedia_endpt_get_codec_mgr(ko_call_get_endpt()),
                                             pool, p, tables);
}

// The returned pointer is to a record that the next call on the same thread overwrites, and it
// dies with that thread, so copy the values to keep them. Null means that either the engine start
// or the codec lookup failed.
PJ_DEF(const ko_voip_opus_defaults_t *) ko_voip_opus_defaults(void)
{
    /* Per thread: callers on several threads never share the record. */
    static thread_local ko_voip_opus_defaults_t opus;
    if (ko_call_entry(KO_CALL_ENTRY_DO_INIT) != PJ_SUCCESS)
        return nullptr;
    pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(ko_call_get_endpt());
    return ko_call_get_opus_defaults(mgr, &opus) == PJ_SUCCESS ? &opus : nullptr;
}
