/* The engine's media endpoint and audio codecs. */
#include "ko_call_media_init.h"

#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/codec.h>
#include <pjmedia-codec/ko_opus.h>
#include <pjmedia/rtcp/rtcp_registrar.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

namespace {

const char *const kSender = "ko_call";

/* Codec priorities by id prefix; only Opus is registered, so the others
 * find nothing and only warn. */
struct codec_prio
{
    const char *prefix;
    pj_uint8_t prio;
    const char *warning;
};

const codec_prio kCodecPrios[] = {
    {"opus", 131, "Warning: codec priority set failed for Opus!"},
    {"amr", 130, "Warning: codec priority set failed for AMR!"},
    {"pcmu", 129, "Warning: codec priority set failed for PCMU!"},
};

} // namespace

PJ_DEF(pj_status_t) init_audio_codecs(pjmedia_endpt *endpt)
{
    if (!endpt)
        return PJ_EINVAL;
    pjmedia_codec_opus_config cfg;
    pjmedia_codec_opus_config_default(&cfg);
    pj_status_t status = pjmedia_codec_opus_init_with_config(endpt, &cfg);
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Codec registration failed, err: %d!", status));
        return KO_CALL_EAUDCODECREG;
    }
    pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt);
    for (const codec_prio &p : kCodecPrios) {
        pj_str_t prefix = pj_str(const_cast<char *>(p.prefix));
        if (pjmedia_codec_mgr_set_codec_priority(mgr, &prefix, p.prio) != PJ_SUCCESS)
            PJ_LOG(2, (kSender, "%s", p.warning));
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) init_media_endpt_and_codecs(pj_pool_factory *factory,
                                                pjmedia_endpt **endpt)
{
    if (!factory || !endpt)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "init_media_endpt_and_codecs Enter"));
    pjmedia_endpt *created = nullptr;
    pj_status_t status = pjmedia_endpt_create(factory, nullptr, KO_CALL_ENDPT_WORKERS,
                                              &created);
    PJ_LOG(4, (kSender, "pjmedia_endpt_create = %d", status));
    if (status != PJ_SUCCESS)
        return status;
    status = init_audio_codecs(created);
    PJ_LOG(4, (kSender, "init_audio_codecs = %d", status));
    if (status != PJ_SUCCESS) {
        pjmedia_endpt_destroy(created);
        return status;
    }
    PJ_LOG(4, (kSender, "init_media_endpt_and_codecs Exit"));
    *endpt = created;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) destroy_media_endpt_and_codecs(pjmedia_endpt *endpt)
{
    if (!endpt)
        return PJ_EINVAL;
    /* The endpoint's codec manager calls the destroy of every codec
     * factory registered with it, which unregisters and releases it: the
     * process-wide Opus registration ends with this endpoint, not with
     * another one's. */
    return pjmedia_endpt_destroy(endpt);
}
