/* The audio codec manager. */
#include <pjmedia/codec.h>

#include <pjmedia/errno.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/string.h>

#include <stdio.h>

namespace {

/* One row per Opus clock rate; the first row stands in for a rate that has
 * none (12000 Hz). */
struct opus_rate_row
{
    unsigned clock_rate;
    pj_uint32_t avg_bps;
    pj_uint32_t min_bps;
    pj_uint32_t max_bps;
    const char *complexity;     /* the "encoder_complexity" text */
    unsigned pt;
};

const opus_rate_row kOpusRates[] = {
    {16000, 25000, 6000, 32000, "1", 120},
    {8000, 12000, 6000, 16000, "1", 121},
    {24000, 30000, 6000, 30000, "1", 122},
    {48000, 40000, 6000, 40000, "1", 123},
};

const unsigned kOpusAcceptedRates[] = {8000, 12000, 16000, 24000, 48000};

constexpr pj_uint8_t kOpusChannels = 1;
constexpr pj_uint8_t kOpusFramesPerPacket = 1;
constexpr pj_uint16_t kOpusFrameMs = 20;
constexpr pj_uint8_t kOpusBitsPerSample = 16;
constexpr unsigned kOpusPlcType = 1;        /* the codec's own concealment */

pj_str_t text(const char *s)
{
    return pj_str(const_cast<char *>(s));
}

bool is_opus(const pjmedia_codec_info *info)
{
    if (info->type != PJMEDIA_TYPE_AUDIO || pj_stricmp2(&info->encoding_name, "opus") != 0)
        return false;
    for (unsigned rate : kOpusAcceptedRates)
        if (info->clock_rate == rate)
            return true;
    return false;
}

void opus_default_attr(const pjmedia_codec_info *info, pjmedia_codec_param *param)
{
    const opus_rate_row *row = &kOpusRates[0];
    for (const opus_rate_row &r : kOpusRates)
        if (r.clock_rate == info->clock_rate)
            row = &r;

    pj_bzero(param, sizeof(*param));
    param->info.clock_rate = row->clock_rate;
    param->info.channel_cnt = kOpusChannels;
    param->info.avg_bps = row->avg_bps;
    param->info.min_bps = row->min_bps;
    param->info.max_bps = row->max_bps;
    param->info.frm_per_pkt = kOpusFramesPerPacket;
    param->info.frm_ptime = kOpusFrameMs;
    param->info.pcm_bits_per_sample = kOpusBitsPerSample;
    param->info.pt = (pj_uint8_t)info->pt;

    /* DTX stays off. */
    param->setting.flags = (kOpusPlcType << PJMEDIA_CODEC_PLC_SHIFT) | PJMEDIA_CODEC_ENC_FEC |
                           PJMEDIA_CODEC_DEC_FEC | PJMEDIA_CODEC_DEC_DELAY_FEC;

    pjmedia_codec_fmtp *enc = &param->setting.enc_fmtp;
    enc->param[0].name = text("encoder_complexity");
    enc->param[0].val = text(row->complexity);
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
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_codec_mgr_init(pjmedia_codec_mgr *mgr, pj_pool_factory *pf)
{
    if (!mgr || !pf)
        return PJ_EINVAL;
    pj_bzero(mgr, sizeof(*mgr));
    mgr->pf = pf;
    mgr->pool = pj_pool_create(pf, "codec-mgr", 256, 256);
    if (!mgr->pool)
        return PJ_ENOMEM;
    /* A leaf lock outside the engine order: it guards the manager's tables
     * and is never held while another lock is taken or across a callback. */
    pj_status_t status = pj_mutex_create_recursive(mgr->pool, "codec-mgr", &mgr->mutex);
    if (status != PJ_SUCCESS) {
        pj_pool_release(mgr->pool);
        pj_bzero(mgr, sizeof(*mgr));
        return status;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_codec_mgr_destroy(pjmedia_codec_mgr *mgr)
{
    if (!mgr)
        return PJ_EINVAL;
    if (mgr->mutex)
        pj_mutex_destroy(mgr->mutex);
    if (mgr->pool)
        pj_pool_release(mgr->pool);
    pj_bzero(mgr, sizeof(*mgr));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_codec_mgr_get_default_param(pjmedia_codec_mgr *mgr,
                                                        const pjmedia_codec_info *info,
                                                        pjmedia_codec_param *param)
{
    if (!mgr || !info || !param)
        return PJ_EINVAL;
    /* Codecs are known by their id text: a name too long for one names no
     * codec. */
    if (info->encoding_name.slen < 0)
        return PJ_EINVAL;
    char id[PJMEDIA_CODEC_ID_SIZE];
    int n = snprintf(id, sizeof(id), "%.*s/%u/%u", (int)info->encoding_name.slen,
                     info->encoding_name.ptr ? info->encoding_name.ptr : "", info->clock_rate,
                     info->channel_cnt);
    if (n < 0 || (size_t)n >= sizeof(id))
        return PJ_EINVAL;
    if (!mgr->mutex)
        return PJ_EINVALIDOP;

    pj_status_t status = pj_mutex_lock(mgr->mutex);
    if (status != PJ_SUCCESS)
        return status;
    status = PJMEDIA_CODEC_EUNSUP;
    if (is_opus(info)) {
        opus_default_attr(info, param);
        status = PJ_SUCCESS;
    }
    pj_mutex_unlock(mgr->mutex);
    if (status != PJ_SUCCESS)
        return status;

    if (param->info.max_bps < param->info.avg_bps)
        param->info.max_bps = param->info.avg_bps;
    if (param->info.min_bps > param->info.avg_bps)
        param->info.min_bps = param->info.avg_bps;
    return PJ_SUCCESS;
}
