/* The RTCP sessions a stream reports to: association, dissociation, the
 * SDES and BYE it sends, and the zero-rate switch the peer's signature
 * starts. */
#include "stream_int.h"

#include <pjmedia/stream/stream_record.h>

#include <pjmedia/event.h>
#include <pjmedia/ratecontrol/bwe_ops.h>
#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_report.h>
#include <pjmedia/stream/stream_ctl.h>
#include <pjmedia/stream/stream_send.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

using stream_int::Lock;
using stream_int::RtcpLock;
using stream_int::name_of;

namespace {

/* SDES (unless switched off), then BYE when asked, in one compound. Under
 * the RTCP mutex. */
pj_status_t send_sdes_bye_locked(pjmedia_stream *s, bool bye, const pj_str_t *reason)
{
    // The encoding channel and at least one session are needed, as the packets are built from the
    // first session.
    if (s->rtcp_cnt == 0 || !s->enc)
        return PJ_EINVALIDOP;
    unsigned flags = s->si.rtcp_opt.sdes_off ? 0u : (unsigned)PJMEDIA_RTCP_PKT_SDES;
    if (bye)
        flags |= PJMEDIA_RTCP_PKT_BYE;
    // With SDES switched off and no BYE asked for there is nothing to send.
    if (!flags)
        return PJ_ENOTFOUND;
    // The last argument tells send_rtcp not to take the RTCP mutex, which the caller already
    // holds.
    return send_rtcp(s, flags, reason, PJ_FALSE, PJ_FALSE);
}

/* Media with the info's types, FEC alike when ULPFEC is on, resends with
 * none; the peer's estimator extension goes first. */
void make_extenders(pjmedia_stream *s, pjmedia_stream *peer)
{
    rtp_extender *extra = nullptr;
    // The peer needs both its estimator stream and an estimator for there to be an extender to
    // add.
    if (peer && peer->bwe_stream && peer->si.bwe.bwe)
        extra = bwe_get_rtp_extender(peer->si.bwe.bwe);
    pjmedia_channel *ch = s->enc;
    pj_status_t st = create_rtp_extenders_of_types(s, &ch->rtp[PJMEDIA_STREAM_RTP_MEDIA],
                                                   s->si.rtp_ext_types, extra);
    if (st == PJ_SUCCESS && s->si.ulpfec_on)
        st = create_rtp_extenders_of_types(s, &ch->rtp[PJMEDIA_STREAM_RTP_FEC],
                                           s->si.rtp_ext_types, nullptr);
    if (st == PJ_SUCCESS)
        st = create_rtp_extenders_of_types(s, &ch->rtp[PJMEDIA_STREAM_RTP_OOB_NACK], 0, nullptr);
    // The first failure stops the later steps and is logged here; the association goes ahead all
    // the same.
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (name_of(s), "RTP extensions not made: %d", st));
}

} // namespace

// Adds the session to the stream's list: up to PJMEDIA_STREAM_MAX_RTCP for an encoding stream, one
// for a decoding stream. The pointer itself is stored, so the session must stay alive until it is
// dissociated. peer may be null and supplies the estimator tied to this session.
PJ_DEF(pj_status_t) pjmedia_stream_associate_rtcp_session(pjmedia_stream *stream,
                                                          pjmedia_rtcp_session *session,
                                                          pjmedia_stream *peer)
{
    if (!stream || !session)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    bool send_sdes = false;
    {
        RtcpLock lock(s);
        unsigned index;
        // The direction is compared whole, not by bit, so a value with both directions set matches
        // neither branch and ends in PJ_EIGNORED.
        if (s->dir == PJMEDIA_STREAM_DIR_ENCODING) {
            if (s->rtcp_cnt >= PJMEDIA_STREAM_MAX_RTCP) {
                PJ_LOG(2, (name_of(s),
                           "Encoding stream cannot be associated with more RTCP sessions."));
                return PJ_ETOOMANY;
            }
        } else if (s->dir == PJMEDIA_STREAM_DIR_DECODING) {
            if (s->rtcp_cnt >= 1) {
                PJ_LOG(2, (name_of(s),
                           "Decoding stream can be associated with at most one RTCP session."));
                return PJ_ETOOMANY;
            }
        } else {
            PJ_LOG(2, (name_of(s), "Stream has invalid direction"));
            return PJ_EIGNORED;
        }
        index = s->rtcp_cnt;
        s->rtcp[index] = session;
        // rtcp and rtcp_bwe run in parallel: the same index names a session and the estimator
        // stream of its peer, null when there is no peer.
        s->rtcp_bwe[index] = peer ? peer->bwe_stream : nullptr;
        // Raised after both slots are filled, because the receive path tests the count before it
        // takes the RTCP mutex.
        s->rtcp_cnt = index + 1;
        // Extenders are made at the first association and from that peer; sessions added later do
        // not rebuild them.
        if (!s->rtcp_init_done) {
            s->rtcp_init_done = 1;
            if (s->enc)
                make_extenders(s, peer);
        }
        PJ_LOG(4, (name_of(s), "Audio stream %s associated with RTCP session %s(%.80s) at index %u",
                   name_of(s), session->name ? session->name : "", session->cname, index));
        // Decided here but sent after this block, since the send below takes the RTCP mutex again
        // for itself.
        send_sdes = s->dir == PJMEDIA_STREAM_DIR_ENCODING && !s->si.rtcp_opt.sdes_off;
    }
    if (send_sdes) {
        PJ_LOG(4, (name_of(s), "Sending initial rtcp sdes"));
        RtcpLock lock(s);
        (void)send_sdes_bye_locked(s, false, nullptr);
    }
    return PJ_SUCCESS;
}

// Finds the session by its cname, whatever the argument is called, and takes it off the list
// without freeing it. PJ_EIGNORED means that no session matched and nothing changed.
PJ_DEF(pj_status_t) pjmedia_stream_dissociate_rtcp_session(pjmedia_stream *stream,
                                                           const char *name)
{
    if (!stream || !name)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    RtcpLock lock(s);
    unsigned i = 0;
    while (i < s->rtcp_cnt &&
           std::strncmp(s->rtcp[i]->cname, name, PJMEDIA_RTCP_CNAME_LEN) != 0)
        ++i;
    if (i == s->rtcp_cnt) {
        PJ_LOG(3, (name_of(s), "No RTCP session %.80s associated with current stream", name));
        return PJ_EIGNORED;
    }
    /* The last peer goes: tell it who left, while a session to build with
     * is still there. */
    if (s->rtcp_cnt == 1 && s->dir == PJMEDIA_STREAM_DIR_ENCODING && !s->si.rtcp_opt.sdes_off)
        (void)send_sdes_bye_locked(s, true, nullptr);
    // Kept aside because the shift overwrites its slot and the log line below still needs its
    // names.
    pjmedia_rtcp_session *gone = s->rtcp[i];
    // Closes the gap in both arrays so that they stay dense and in step, with slot 0 filled while
    // any session is left. Removing index 1 of three moves index 2 to 1, and the old last slot is
    // cleared.
    for (unsigned k = i + 1; k < s->rtcp_cnt; ++k) {
        s->rtcp[k - 1] = s->rtcp[k];
        s->rtcp_bwe[k - 1] = s->rtcp_bwe[k];
    }
    --s->rtcp_cnt;
    s->rtcp[s->rtcp_cnt] = nullptr;
    s->rtcp_bwe[s->rtcp_cnt] = nullptr;
    PJ_LOG(4, (name_of(s),
               "Audio stream %s dissociate with RTCP session %s(%.80s) successfully, current "
               "associated session count %u",
               name_of(s), gone->name ? gone->name : "", gone->cname, s->rtcp_cnt.load()));
    return PJ_SUCCESS;
}

// Says goodbye on request, with an optional reason; the sessions stay associated afterwards. SDES
// goes along unless it is switched off.
PJ_DEF(pj_status_t) pjmedia_stream_send_rtcp_bye(pjmedia_stream *stream, const pj_str_t *reason)
{
    if (!stream)
        return PJ_EINVAL;
    if (!stream->enc || !stream->transport)
        return PJ_EINVALIDOP;
    RtcpLock lock(stream);
    return send_sdes_bye_locked(stream, true, reason);
}

// Sends the packets the flags name. The mutex is not held here, so send_rtcp is told to take it.
PJ_DEF(pj_status_t) stream_send_rtcp_report(pjmedia_stream *stream, unsigned flags)
{
    if (!stream)
        return PJ_EINVAL;
    if (!stream->enc || !stream->transport)
        return PJ_EINVALIDOP;
    return send_rtcp(stream, flags, nullptr, PJ_FALSE, PJ_TRUE);
}

// Carries out a pending switch on the RTP sessions in use. Calls with nothing pending return
// PJ_SUCCESS, so it can be called for every frame.
PJ_DEF(pj_status_t) stream_update_zero_rate_tx(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    int expected = PJMEDIA_STREAM_ZR_SHOULD_ADD;
    /* Taken by one caller only: the switch happens once. A plain read first
     * spares every other frame the locked exchange. */
    if (s->zero_rate.load(std::memory_order_relaxed) != expected ||
        !s->zero_rate.compare_exchange_strong(expected, PJMEDIA_STREAM_ZR_DONE))
        return PJ_SUCCESS;
    // The exchange above has already set the state to DONE, so it is put back to WAITING. Later
    // calls then do nothing until the state is set to PJMEDIA_STREAM_ZR_SHOULD_ADD again.
    if (!s->enc) {
        s->zero_rate = PJMEDIA_STREAM_ZR_WAITING;
        return PJ_EINVALIDOP;
    }
    // The media session is switched in all cases; the FEC and OOB NACK ones just when their
    // feature is on.
    struct Kind
    {
        int rtp;
        bool on;
        const char *what;
    } kinds[] = {
        {PJMEDIA_STREAM_RTP_MEDIA, true, "rtp"},
        {PJMEDIA_STREAM_RTP_FEC, s->si.ulpfec_on != 0, "fec_rtp"},
        {PJMEDIA_STREAM_RTP_OOB_NACK, pjmedia_stream_info_oob_nack_cache(&s->si) != 0,
         "oob_nack_rtp"},
    };
    for (const Kind &k : kinds) {
        if (!k.on)
            continue;
        const pj_status_t st = pjmedia_rtp_session_set_zero_rate_sig(&s->enc->rtp[k.rtp],
                                                                     s->pool);
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (name_of(s), "stream_update_zero_rate_tx failed to update zero rate for "
                                   "%s with status %d",
                       k.what, st));
            // Stops at the first failure and leaves the state at WAITING; sessions switched
            // earlier in the loop stay switched.
            s->zero_rate = PJMEDIA_STREAM_ZR_WAITING;
            return st;
        }
    }
    return PJ_SUCCESS;
}
