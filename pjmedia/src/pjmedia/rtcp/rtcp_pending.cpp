/* Entry points whose modules are still being written; each goes when its
 * module lands. */
#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_tf.h>

#include <pj/errno.h>




/* rtcp_tf */
PJ_DEF(pj_status_t) parse_rtcp_tf(pjmedia_rtcp_session *, const void *, pj_size_t)
{
    return PJ_ENOTSUP;
}
/* end rtcp_tf */
