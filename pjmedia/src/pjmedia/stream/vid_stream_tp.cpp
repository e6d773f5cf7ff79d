/* The video stream's transport attachment, RTP sessions, RTCP association
 * and header extenders. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
PJ_DEF(pj_status_t) pjmedia_vid_stream_associate_rtcp_session(pjmedia_vid_stream *stream,
                                                              pjmedia_rtcp_session *rtcp,
                                                              pjmedia_vid_stream *peer_stream)
{
    (void)stream;
    (void)rtcp;
    (void)peer_stream;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_dissociate_rtcp_session(pjmedia_vid_stream *stream,
                                                               const char *name)
{
    (void)stream;
    (void)name;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_rtcp_setting(const pjmedia_vid_stream *stream,
                                                        pjmedia_rtcp_session_setting *out)
{
    (void)stream;
    (void)out;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_associate_vorn_media_control_session(
                                                                            pjmedia_vid_stream *stream,
                                                                            ko_vorn_mcs_t *mcs)
{
    (void)stream;
    (void)mcs;
    return PJ_ENOTSUP;
}

pj_status_t vid_stream_attach_transport(pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_ENOTSUP;
}

pj_status_t vid_stream_detach_transport(pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_ENOTSUP;
}

pj_status_t vid_stream_setup_rtp_sessions(pjmedia_vid_stream *stream, pjmedia_vid_channel *ch)
{
    (void)stream;
    (void)ch;
    return PJ_ENOTSUP;
}

pj_status_t vid_stream_create_rtp_extenders_of_types(pjmedia_vid_stream *stream,
                                                     pjmedia_rtp_session *ses, pj_uint32_t mask,
                                                     rtp_extender *extra)
{
    (void)stream;
    (void)ses;
    (void)mask;
    (void)extra;
    return PJ_ENOTSUP;
}

pj_int32_t vid_stream_token_of(const pjmedia_vid_stream *stream, unsigned pt, pj_bool_t oob)
{
    (void)stream;
    (void)pt;
    (void)oob;
    return 0;
}
