/* Entry points whose modules are still being written; each goes when its
 * module lands. */
#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_tf.h>

#include <pj/errno.h>

/* rtcp_fb */
PJ_DEF(pj_status_t) parse_rtcp_fb(pjmedia_rtcp_session *, const void *, pj_size_t, int, unsigned)
{
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) parse_rtcp_remb(pjmedia_rtcp_session *, const void *, pj_size_t)
{
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) parse_rtcp_remb_probe(pjmedia_rtcp_session *, const void *, pj_size_t)
{
    return PJ_ENOTSUP;
}

PJ_DEF(unsigned) rtcp_fb_fmt_from_wire(const pjmedia_rtcp_session *, unsigned, unsigned fmt)
{
    return fmt;
}
/* end rtcp_fb */
