/* The port base: port info and the operation wrappers. */
#include <pjmedia/port.h>

#include <pj/errno.h>
#include <pj/string.h>

namespace {

// Fills in port descriptions and dispatches port operations through the callbacks stored in each
// port. Both initialisers write a zeroed header first and then the format, either computed from
// audio parameters or copied from the caller. The wrappers check their pointers, then forward to
// the port's callback and return its result unchanged. They keep no state and take no lock
// themselves.
constexpr pj_uint64_t kMaxU32 = 0xFFFFFFFFu;

pj_uint32_t saturate_u32(pj_uint64_t v)
{
    return v > kMaxU32 ? (pj_uint32_t)kMaxU32 : (pj_uint32_t)v;
}

/* a x b x c saturated at 32 bits; each factor is below 2^32, so a x b
 * fits 64 bits and anything past 32 bits saturates anyway. */
pj_uint32_t sat_mul3(pj_uint32_t a, pj_uint32_t b, pj_uint32_t c)
{
    pj_uint64_t ab = (pj_uint64_t)a * b;
    // A zero c must still give 0, so it is tested before saturating. 48000 x 2 x 16 passes this
    // check and yields 1536000.
    if (ab > kMaxU32)
        return (pj_uint32_t)(c ? kMaxU32 : 0);
    return saturate_u32(ab * c);
}

// Copies only the string's pointer and length, so the caller's characters must outlive info. A
// null name leaves the zeroed, empty one.
void set_header(pjmedia_port_info *info, const pj_str_t *name, pj_uint32_t signature,
                pjmedia_dir dir)
{
    pj_bzero(info, sizeof(*info));
    info->signature = signature;
    info->dir = dir;
    if (name)
        info->name = *name;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_port_info_init(pjmedia_port_info *info,
                                           const pj_str_t *name,
                                           pj_uint32_t signature,
                                           unsigned clock_rate,
                                           unsigned channel_count,
                                           unsigned bits_per_sample,
                                           unsigned samples_per_frame)
{
    if (!info)
        return PJ_EINVAL;
    // Runs before the rate checks, so a rejected call still leaves info with this header and a
    // zeroed format.
    set_header(info, name, signature, PJMEDIA_DIR_ENCODING_DECODING);
    /* Both divide the frame time. */
    if (!clock_rate || !channel_count)
        return PJ_EINVAL;

    // Microseconds per frame; samples_per_frame counts all channels together. 320 samples in
    // stereo at 8000 Hz give 20000. The 64-bit product matters because 4295 samples would already
    // overflow 32 bits.
    pj_uint32_t frame_time = saturate_u32((pj_uint64_t)samples_per_frame * 1000000 /
                                          channel_count / clock_rate);
    pj_uint32_t bps = sat_mul3(clock_rate, channel_count, bits_per_sample);
    return pjmedia_format_init_audio(&info->fmt, PJMEDIA_FORMAT_L16, clock_rate,
                                     channel_count, bits_per_sample, frame_time, bps, bps);
}

// fmt must not point into info, which is cleared before the copy.
PJ_DEF(pj_status_t) pjmedia_port_info_init2(pjmedia_port_info *info,
                                            const pj_str_t *name,
                                            pj_uint32_t signature,
                                            pjmedia_dir dir,
                                            const pjmedia_format *fmt)
{
    if (!info || !fmt)
        return PJ_EINVAL;
    set_header(info, name, signature, dir);
    return pjmedia_format_copy(&info->fmt, fmt);
}

PJ_DEF(pjmedia_clock_src *) pjmedia_port_get_clock_src(pjmedia_port *port,
                                                       pjmedia_dir dir)
{
    if (!port || !port->get_clock_src)
        return nullptr;
    return port->get_clock_src(port, dir);
}

PJ_DEF(pj_status_t) pjmedia_port_get_frame(pjmedia_port *port, pjmedia_frame *frame)
{
    if (!port || !frame)
        return PJ_EINVAL;
    if (!port->get_frame) {
        // Marks the frame empty so that its type is defined even though no callback filled it.
        frame->type = PJMEDIA_FRAME_TYPE_NONE;
        return PJ_EINVALIDOP;
    }
    return port->get_frame(port, frame);
}

PJ_DEF(pj_status_t) pjmedia_port_put_frame(pjmedia_port *port, pjmedia_frame *frame)
{
    if (!port || !frame)
        return PJ_EINVAL;
    if (!port->put_frame)
        return PJ_EINVALIDOP;
    return port->put_frame(port, frame);
}

PJ_DEF(pj_status_t) pjmedia_port_destroy(pjmedia_port *port)
{
    if (!port)
        return PJ_EINVAL;
    // Having no destroy callback counts as success, unlike the other status-returning wrappers.
    if (!port->on_destroy)
        return PJ_SUCCESS;
    return port->on_destroy(port);
}

PJ_DEF(pj_status_t) pjmedia_port_lock(pjmedia_port *port)
{
    if (!port)
        return PJ_EINVAL;
    // On this error no lock is held.
    if (!port->lock)
        return PJ_EINVALIDOP;
    return port->lock(port);
}

PJ_DEF(pj_status_t) pjmedia_port_unlock(pjmedia_port *port)
{
    if (!port)
        return PJ_EINVAL;
    if (!port->unlock)
        return PJ_EINVALIDOP;
    return port->unlock(port);
}
