/* Format texts and the frame-kind counter table. */
#include <pjmedia/video/vid_util.h>

#include <pjmedia/types.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdio>
#include <cstring>

namespace {

const char *const kSender = "vid_util.c";

/* snprintf's answer for a text: PJ_ETOOSMALL, logged, when it was cut. */
pj_status_t check_fit(int n, pj_size_t len)
{
    if (n >= 0 && (pj_size_t)n < len)
        return PJ_SUCCESS;
    if (pj_log_get_level() >= 2)
        pj_log_2(kSender, "Insufficient buffer size for logging");
    return PJ_ETOOSMALL;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_format_to_str(const pjmedia_format *fmt, char *buf, pj_size_t len)
{
    /* With no room there is no last byte to terminate: buf[len - 1] would
     * be the byte before the buffer. */
    if (!fmt || !buf || len == 0)
        return PJ_EINVAL;

    const char *fixed = nullptr;
    switch (fmt->type) {
    case PJMEDIA_TYPE_NONE: fixed = "NONE format"; break;
    case PJMEDIA_TYPE_AUDIO: fixed = "AUDIO format"; break;
    case PJMEDIA_TYPE_APPLICATION: fixed = "Application format"; break;
    case PJMEDIA_TYPE_UNKNOWN: fixed = "UNKNOWN format"; break;
    case PJMEDIA_TYPE_VIDEO: break;
    default:
        buf[0] = '\0';
        return PJ_SUCCESS;
    }
    if (fixed)
        return check_fit(snprintf(buf, len, "%s", fixed), len);

    /* The id's bytes as they lie in memory: "I420" for PJMEDIA_FORMAT_I420. */
    char id[sizeof(fmt->id) + 1];
    std::memcpy(id, &fmt->id, sizeof(fmt->id));
    id[sizeof(fmt->id)] = '\0';
    const pjmedia_video_format_detail &v = fmt->det.vid;
    const int n = snprintf(buf, len,
                           "VIDEO format = %s, size = %u x %u, avg %ukb, @%u:%u fps, "
                           "key frame interval: %d sec, profile(level): %u(%u)",
                           id, (unsigned)v.size.w, (unsigned)v.size.h,
                           (unsigned)(v.avg_bps / 1000), (unsigned)v.fps.num,
                           (unsigned)v.fps.denum, (int)v.keyframe_interval,
                           (unsigned)v.profile, (unsigned)v.level);
    return check_fit(n, len);
}

PJ_DEF(vid_codec_frame_stat *) vid_codec_frame_stat_entry(unsigned kind, pj_uint32_t fourcc,
                                                          vid_codec_frame_stat_table *table)
{
    const int codec = vid_codec_fourcc_to_index(fourcc);
    if (!table || kind >= VID_CODEC_FRAME_KIND_COUNT || codec < 0)
        return nullptr;
    return &(*table)[kind][codec];
}
