/* Opus packet inspection: the SILK flags of a one-frame packet. */
#include <pjmedia-codec/ko_opus_packet.h>

#include <pj/errno.h>
#include <pj/log.h>

namespace {

const char *const kSender = "ko_opus.c";

/* Two bits per configuration c at bit 2c: SILK frames per Opus frame
 * (configurations 0-11: 1 for 10 and 20 ms, 2 for 40 ms, 3 for 60 ms;
 * the hybrid 12-15: 1). */
constexpr pj_uint32_t kSilkFrames = 0x55E5E5E5u;

constexpr pj_uint8_t kTocCeltOnly = 0x80;
constexpr pj_uint8_t kTocStereo = 0x04;
constexpr pj_uint8_t kTocCodeMask = 0x03;
constexpr pj_uint8_t kCountPadding = 0x40;
constexpr pj_uint8_t kCountFrames = 0x3F;

struct silk_flags
{
    bool vad;
    bool fec;
};

/* who names the caller in the log line. */
pj_status_t read_flags(const pj_uint8_t *pkt, pj_size_t len, const char *who, silk_flags *out)
{
    out->vad = false;
    out->fec = false;
    if (!pkt || len <= 2)
        return PJ_EINVAL;

    const pj_uint8_t toc = pkt[0];
    const unsigned code = toc & kTocCodeMask;
    if (code == 1 || code == 2 || (code == 3 && (pkt[1] & kCountFrames) != 1)) {
        PJ_LOG(2, (kSender, "%s: Invalid TOC %x, fc %x", who, toc, code == 3 ? pkt[1] : 0));
        return PJ_EUNKNOWN;
    }
    if (toc & kTocCeltOnly)
        return PJ_EINVALIDOP;

    pj_size_t at = 1;
    if (code == 3) {
        at = 2;
        if (pkt[1] & kCountPadding) {
            /* The padding length: bytes of 255 go on to the next. */
            while (at < len && pkt[at] == 255)
                ++at;
            ++at;
        }
        if (at >= len) {
            PJ_LOG(4, (kSender, "%s: padding length beyond the packet of %u bytes", who,
                       (unsigned)len));
            return PJ_EBUG;
        }
    }

    const unsigned config = (toc >> 3) & 0x0F;
    const unsigned frames = (kSilkFrames >> (2 * config)) & 3;
    const unsigned channels = (toc & kTocStereo) ? 2 : 1;
    const pj_uint8_t payload = pkt[at];
    for (unsigned k = 0; k < channels; ++k) {
        const unsigned first = k * (frames + 1);
        /* Bit positions count from the top bit of the byte. */
        for (unsigned f = 0; f < frames; ++f)
            if (payload & (0x80u >> (first + f)))
                out->vad = true;
        if (payload & (0x80u >> (first + frames)))
            out->fec = true;
    }
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) ko_opus_check_vad_flags(const pj_uint8_t *pkt, pj_size_t len,
                                            pj_bool_t *vad)
{
    if (!vad)
        return PJ_EINVAL;
    silk_flags flags;
    pj_status_t status = read_flags(pkt, len, "ko_opus_check_vad_flags", &flags);
    *vad = flags.vad ? PJ_TRUE : PJ_FALSE;
    return status;
}

PJ_DEF(pj_bool_t) ko_opus_packet_has_fec(const pj_uint8_t *pkt, pj_size_t len)
{
    silk_flags flags;
    if (read_flags(pkt, len, "ko_opus_packet_has_fec", &flags) != PJ_SUCCESS)
        return PJ_FALSE;
    return flags.fec ? PJ_TRUE : PJ_FALSE;
}
