/* The participants' audio streams on the call's chain and the RTCP
 * sessions that tie each peer's decoding stream to self's encoding one. */
#include <pjmedia/callmedia/ko_call_audio_stream.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/callmedia/ko_call_stream_info.h>
#include <pjmedia/event.h>
#include <pjmedia/rtcp/rtcp_registrar.h>
#include <pjmedia/stream/stream.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/log.h>

#include <cstdio>
#include <cstring>

#define AUDIO_LOG(level, ...)                                                             \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_audio_stream";

void cname_of(const pjmedia_rtcp_session *s, char (&out)[PJMEDIA_RTCP_CNAME_LEN + 1])
{
    const size_t n = strnlen(s->cname, sizeof(s->cname));
    std::memcpy(out, s->cname, n);
    out[n] = '\0';
}

/* Every audio stream's events go to self's stream (the subscription's
 * user data), which serves what the decoding streams ask of the sender.
 * Runs on the event thread and takes no lock of the call's: the event
 * manager's subscribers take its lock under the call's stream mutex. */
pj_status_t on_audio_stream_event(pjmedia_event *event, void *user_data)
{
    return pjmedia_stream_handle_event(static_cast<pjmedia_stream *>(user_data), event);
}

/* Hands p's events to self's stream. */
void forward_events(const ko_call_participant_t *self, ko_call_participant_t *p)
{
    const pj_status_t st = pjmedia_event_subscribe2(nullptr, &on_audio_stream_event,
                                                    self->audio.stream, p->audio.stream,
                                                    &p->audio.in_event);
    if (st != PJ_SUCCESS)
        AUDIO_LOG(2, "the audio stream's events go nowhere: %d", st);
}

/* A callback already past the manager's list may still be inside. */
void wait_events_out(const ko_call_participant_t *p)
{
    while (__atomic_load_n(&p->audio.in_event, __ATOMIC_ACQUIRE))
        pj_thread_sleep(1);
}

/* p's session with both streams, or nothing of it. */
pj_status_t associate_peer(ko_call_participant_t *self, ko_call_participant_t *p)
{
    pjmedia_stream_info si;
    pj_status_t st = pjmedia_stream_get_info(p->audio.stream, &si);
    pjmedia_rtcp_session_setting set;
    if (st == PJ_SUCCESS)
        st = ko_call_rtcp_setting_of(&si, &set);
    pjmedia_rtcp_session *sess = nullptr;
    if (st == PJ_SUCCESS)
        st = pjmedia_rtcp_registrar_register_session(&set, PJ_TRUE, 0, &sess);
    if (st != PJ_SUCCESS) {
        AUDIO_LOG(1, "cannot register the RTCP session of %s: %d", si.name, st);
        return st;
    }
    st = pjmedia_stream_associate_rtcp_session(p->audio.stream, sess, nullptr);
    if (st == PJ_SUCCESS) {
        st = pjmedia_stream_associate_rtcp_session(self->audio.stream, sess, p->audio.stream);
        if (st != PJ_SUCCESS)
            (void)pjmedia_stream_dissociate_rtcp_session(p->audio.stream, set.cname);
    }
    if (st != PJ_SUCCESS) {
        AUDIO_LOG(1, "cannot associate the RTCP session of %s: %d", si.name, st);
        (void)pjmedia_rtcp_registrar_unregister_session(PJ_TRUE, set.cname, 0);
        return st;
    }
    p->audio.rtcp = sess;
    return PJ_SUCCESS;
}

/* p's stream information in dir, named by its JID (which need not be
 * terminated when it fills its array). */
pj_status_t make_stream_info(const ko_call_ctx_t *ctx, const ko_call_participant_t *p,
                             unsigned dir, pjmedia_stream_info *si)
{
    ko_call_stream_info_input_t in;
    pj_status_t st = ko_call_stream_info_input_of(ctx, &in);
    if (st == PJ_SUCCESS)
        st = setup_stream_info(si, &in);
    if (st != PJ_SUCCESS)
        return st;
    si->dir = dir;
    const size_t n = strnlen(p->info.device_raw_jid, sizeof(p->info.device_raw_jid));
    std::snprintf(si->name, sizeof(si->name), "%.*s", (int)n, p->info.device_raw_jid);
    return setup_audio_stream_ssrc(ctx, p, si);
}

} // namespace

PJ_DEF(pj_status_t) ko_call_audio_stream_start(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    if (!ctx || !p)
        return PJ_EINVAL;
    ko_call_participant_t *self = get_self_participant(ctx);
    const bool is_self = p == self;
    if (!is_self && (!self || !self->audio.stream))
        return PJ_EINVALIDOP;
    if (!p->audio.stream) {
        const unsigned dir = is_self ? PJMEDIA_STREAM_DIR_ENCODING : PJMEDIA_STREAM_DIR_DECODING;
        pjmedia_stream_info si;
        pj_status_t st = make_stream_info(ctx, p, dir, &si);
        pjmedia_stream *stream = nullptr;
        if (st == PJ_SUCCESS)
            st = pjmedia_stream_create(ctx->endpt, nullptr, &si, ctx->splitter, ctx, &stream);
        if (st == PJ_SUCCESS) {
            st = pjmedia_stream_start(stream);
            if (st != PJ_SUCCESS)
                (void)pjmedia_stream_destroy(stream);
        }
        if (st != PJ_SUCCESS) {
            AUDIO_LOG(1, "cannot create the %s audio stream of %s: %d",
                      is_self ? "encoding" : "decoding", p->info.device_raw_jid, st);
            return st;
        }
        p->audio.stream = stream;
        if (is_self) {
            /* Self first; peers that kept their streams hand theirs on again. */
            forward_events(p, p);
            const unsigned n = ko_call_group_get_allocated_count(ctx->group);
            for (unsigned i = 0; i < n; ++i) {
                ko_call_participant_t *q = ko_call_group_get_participant(ctx->group, i);
                if (q && q != p && q->audio.stream)
                    forward_events(p, q);
            }
        } else {
            forward_events(self, p);
        }
    }
    if (!is_self && !p->audio.rtcp) {
        pj_status_t st = associate_peer(self, p);
        if (st != PJ_SUCCESS) {
            (void)ko_call_audio_stream_release(ctx->group, p);
            return st;
        }
    }
    p->audio.started = 1;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_call_audio_stream_release(ko_call_group_t *group,
                                                 ko_call_participant_t *p)
{
    if (!group || !p)
        return PJ_EINVAL;
    ko_call_participant_t *self = ko_call_group_get_self_participant(group);
    char cname[PJMEDIA_RTCP_CNAME_LEN + 1] = "";
    if (p == self) {
        /* Self's stream lets go of the sessions it reports to. */
        const unsigned n = ko_call_group_get_allocated_count(group);
        for (unsigned i = 0; p->audio.stream && i < n; ++i) {
            ko_call_participant_t *q = ko_call_group_get_participant(group, i);
            if (!q || q == p || !q->audio.rtcp)
                continue;
            char peer[PJMEDIA_RTCP_CNAME_LEN + 1];
            cname_of(q->audio.rtcp, peer);
            (void)pjmedia_stream_dissociate_rtcp_session(p->audio.stream, peer);
        }
    } else if (p->audio.rtcp) {
        cname_of(p->audio.rtcp, cname);
        if (self && self->audio.stream)
            (void)pjmedia_stream_dissociate_rtcp_session(self->audio.stream, cname);
        if (p->audio.stream)
            (void)pjmedia_stream_dissociate_rtcp_session(p->audio.stream, cname);
    }
    pj_status_t status = PJ_SUCCESS;
    if (p->audio.stream) {
        (void)pjmedia_event_unsubscribe(nullptr, &on_audio_stream_event, nullptr,
                                        p->audio.stream);
        wait_events_out(p);
        if (p == self) {
            /* Nothing hands events to self's stream once it is gone. */
            (void)pjmedia_event_unsubscribe(nullptr, &on_audio_stream_event, p->audio.stream,
                                            nullptr);
            const unsigned n = ko_call_group_get_allocated_count(group);
            for (unsigned i = 0; i < n; ++i) {
                const ko_call_participant_t *q = ko_call_group_get_participant(group, i);
                if (q)
                    wait_events_out(q);
            }
        }
        status = pjmedia_stream_destroy(p->audio.stream);
        if (status != PJ_SUCCESS)
            AUDIO_LOG(1, "pjmedia_stream_destroy error: %d", status);
    }
    if (p->audio.rtcp)
        (void)pjmedia_rtcp_registrar_unregister_session(PJ_TRUE, cname, 0);
    p->audio.stream = nullptr;
    p->audio.rtcp = nullptr;
    p->audio.started = 0;
    return status;
}

PJ_DEF(pj_status_t) forward_audio_stream_event(ko_call_ctx_t *ctx,
                                               const struct pjmedia_event *event)
{
    if (!ctx || !event)
        return PJ_EINVAL;
    pjmedia_stream *self = get_self_audio_stream(ctx);
    if (!self)
        return PJ_ENOTFOUND;
    return pjmedia_stream_handle_event(self, event);
}
