/* The process-wide registrar of RTCP sessions, the mean PCM level and the
 * Opus registration gated by the frame duration. */
#include <pjmedia/rtcp/rtcp_registrar.h>

#include <pjmedia-codec/ko_opus.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdlib>
#include <cstring>

// Hands out RTCP sessions from fixed slots in one audio and several video groups, the sessions of
// a group sharing one send state and one recursive lock. pjmedia_rtcp_registrar_init must run
// before sessions are registered, and deinit clears the whole registrar, so no session pointer may
// be used after it. Registration claims a free slot and unregistration finds it again by cname,
// both under registrar_lock. The mean PCM level and the Opus setup are independent helpers that do
// not touch the registrar.
#define THIS_FILE "rtcp_registrar.cpp"

namespace {

/* Static storage: the sessions are never allocated after init. */
pjmedia_rtcp_registrar g_reg;

/* A leaf lock outside the engine order: it guards slot allocation, the
 * in-use flags and the counts only, and nothing under it takes another
 * lock or calls back. Without one (a failed creation) the registrar runs
 * unlocked. */
class registrar_lock
{
public:
    // m_ is copied once so that the destructor unlocks the same mutex that was locked; a null one
    // makes both do nothing.
    registrar_lock() : m_(g_reg.mutex)
    {
        if (m_)
            pj_mutex_lock(m_);
    }
    ~registrar_lock()
    {
        if (m_)
            pj_mutex_unlock(m_);
    }
    registrar_lock(const registrar_lock &) = delete;
    registrar_lock &operator=(const registrar_lock &) = delete;

private:
    pj_mutex_t *m_;
};

// For audio, video_slot is ignored. A null result means a video slot out of range, which callers
// turn into PJ_EINVAL.
pjmedia_rtcp_registrar_group *group_of(pj_bool_t is_audio, unsigned video_slot)
{
    if (is_audio)
        return &g_reg.audio;
    if (video_slot >= PJMEDIA_RTCP_REGISTRAR_VIDEO)
        return nullptr;
    return &g_reg.video[video_slot];
}

const char *kind_of(pj_bool_t is_audio)
{
    return is_audio ? "audio" : "video";
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_rtcp_registrar_init(pj_pool_t *pool)
{
    if (!pool)
        return PJ_EINVAL;
    // Clearing first lets deinit tell created locks from missing ones when a later step fails.
    memset(&g_reg, 0, sizeof(g_reg));
    g_reg.pool = pool;
    pj_mutex_t *mutex = nullptr;
    pj_status_t status = pj_mutex_create_simple(pool, "rtcp_registrar_mutex", &mutex);
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (THIS_FILE, "rtcp registrar mutex error %d", status));
        return status;
    }
    g_reg.mutex = mutex;
    // The groups are listed by hand here and in deinit, so a larger PJMEDIA_RTCP_REGISTRAR_VIDEO
    // needs both lists extended.
    pjmedia_rtcp_registrar_group *groups[] = {&g_reg.audio, &g_reg.video[0], &g_reg.video[1]};
    for (pjmedia_rtcp_registrar_group *g : groups) {
        status = pj_mutex_create_recursive(pool, "rtcp-group", &g->lock);
        if (status != PJ_SUCCESS) {
            PJ_LOG(2, (THIS_FILE, "rtcp group lock error %d", status));
            (void)pjmedia_rtcp_registrar_deinit();
            return status;
        }
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_registrar_deinit(void)
{
    pjmedia_rtcp_registrar_group *groups[] = {&g_reg.audio, &g_reg.video[0], &g_reg.video[1]};
    for (pjmedia_rtcp_registrar_group *g : groups)
        if (g->lock)
            pj_mutex_destroy(g->lock);
    if (g_reg.mutex)
        pj_mutex_destroy(g_reg.mutex);
    // Also nulls g_reg.mutex, so a later registrar_lock does not touch a destroyed mutex.
    memset(&g_reg, 0, sizeof(g_reg));
    return PJ_SUCCESS;
}

// Returns PJ_ETOOMANY and leaves *p_sess untouched when every slot of the group is taken. The
// session belongs to the registrar; its storage remains after unregistering, but the slot may then
// be handed to another caller.
PJ_DEF(pj_status_t) pjmedia_rtcp_registrar_register_session(
    const pjmedia_rtcp_session_setting *setting, pj_bool_t is_audio, unsigned video_slot,
    pjmedia_rtcp_session **p_sess)
{
    if (!setting || !p_sess)
        return PJ_EINVAL;
    pjmedia_rtcp_registrar_group *g = group_of(is_audio, video_slot);
    if (!g) {
        PJ_LOG(2, (THIS_FILE, "Register video session: no video group %u", video_slot));
        return PJ_EINVAL;
    }

    pj_status_t status = PJ_ETOOMANY;
    unsigned count;
    {
        registrar_lock lock;
        // A group at its limit skips the scan altogether.
        for (unsigned i = 0; g->active < PJMEDIA_RTCP_REGISTRAR_SLOTS &&
                             i < PJMEDIA_RTCP_REGISTRAR_SLOTS; ++i) {
            pjmedia_rtcp_registrar_slot *s = &g->slot[i];
            if (s->in_use)
                continue;
            s->in_use = 1;
            pjmedia_rtcp_session *sess = &s->session;
            sess->tx = &g->tx;
            // The first session after an empty group resets what the group shares; doing so for
            // later ones would wipe counters the running sessions still use. sess->tx must be set
            // before, as the reset is given only sess.
            if (g->active++ == 0) {
                PJ_LOG(4, (THIS_FILE, "Init sending stats for first RTCP session"));
                /* Zeroes the shared send state, so init2 below gives the
                 * group this setting's SSRC and bases. */
                pjmedia_rtcp_reset_session_stat(sess, PJMEDIA_RTCP_RESET_TX_STATE);
            }
            sess->group_lock = g->lock;
            pjmedia_rtcp_init2(sess, setting);
            pjmedia_rtcp_reset_session_stat(sess, PJMEDIA_RTCP_RESET_RX_BLOCK);
            *p_sess = sess;
            status = PJ_SUCCESS;
            break;
        }
        count = g->active;
    }
    PJ_LOG(4, (THIS_FILE, "Register %s session %s, active session count %d", kind_of(is_audio),
               status == PJ_SUCCESS ? "succeeded" : "failed", (int)count));
    return status;
}

// Frees the first slot whose cname matches jid within PJMEDIA_RTCP_CNAME_LEN characters; a second
// session with that name needs another call. No match is only logged, and PJ_SUCCESS is returned
// all the same.
PJ_DEF(pj_status_t) pjmedia_rtcp_registrar_unregister_session(pj_bool_t is_audio,
                                                               const char *jid,
                                                               unsigned video_slot)
{
    if (!jid)
        return PJ_EBUG;
    pjmedia_rtcp_registrar_group *g = group_of(is_audio, video_slot);
    if (!g) {
        PJ_LOG(2, (THIS_FILE, "Unregister video rtcp session: no video group %u", video_slot));
        return PJ_EINVAL;
    }

    bool found = false;
    unsigned count;
    {
        registrar_lock lock;
        for (unsigned i = 0; i < PJMEDIA_RTCP_REGISTRAR_SLOTS; ++i) {
            pjmedia_rtcp_registrar_slot *s = &g->slot[i];
            if (s->in_use && strncmp(s->session.cname, jid, PJMEDIA_RTCP_CNAME_LEN) == 0) {
                // Only the flag is cleared; the session content stays until the slot is claimed
                // again.
                s->in_use = 0;
                if (g->active > 0)
                    --g->active;
                found = true;
                break;
            }
        }
        count = g->active;
    }
    PJ_LOG(4, (THIS_FILE, "Unregister %s rtcp session for %.*s %s, active session count %d",
               kind_of(is_audio), PJMEDIA_RTCP_CNAME_LEN, jid, found ? "succeeded" : "failed",
               (int)count));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_registrar_get_active_count(pj_bool_t is_audio,
                                                            unsigned video_slot,
                                                            unsigned *count)
{
    if (!count)
        return PJ_EINVAL;
    pjmedia_rtcp_registrar_group *g = group_of(is_audio, video_slot);
    if (!g)
        return PJ_EINVAL;
    registrar_lock lock;
    *count = g->active;
    return PJ_SUCCESS;
}

// Samples widen to int before abs, so -32768 counts as 32768. The mean is rounded down: -3, 4 and
// 6 give 13 / 3 = 4. Null or empty input gives 0.
PJ_DEF(pj_uint32_t) pjmedia_audio_calc_mean_abs_level(const pj_int16_t *samples, unsigned count)
{
    if (!samples || count == 0)
        return 0;
    /* 64 bits: a 32-bit sum of full-scale samples wraps past 131,072 of them. */
    pj_uint64_t sum = 0;
    for (unsigned i = 0; i < count; ++i)
        sum += (pj_uint32_t)std::abs((int)samples[i]);
    return (pj_uint32_t)(sum / count);
}

PJ_DEF(pj_status_t) pjmedia_codec_opus_config_default(pjmedia_codec_opus_config *cfg)
{
    if (!cfg)
        return PJ_EINVAL;
    memset(cfg, 0, sizeof(*cfg));
    cfg->frm_ptime = PJMEDIA_CODEC_OPUS_DEFAULT_PTIME;
    return PJ_SUCCESS;
}

// A null cfg means the defaults. The duration is only a gate of 20 or 30 ms;
// pjmedia_codec_opus_init receives the endpoint alone.
PJ_DEF(pj_status_t) pjmedia_codec_opus_init_with_config(pjmedia_endpt *endpt,
                                                        const pjmedia_codec_opus_config *cfg)
{
    if (!endpt)
        return PJ_EINVAL;
    pjmedia_codec_opus_config def;
    if (!cfg) {
        pjmedia_codec_opus_config_default(&def);
        cfg = &def;
    }
    if (cfg->frm_ptime != 20 && cfg->frm_ptime != 30) {
        PJ_LOG(2, (THIS_FILE, "Opus frame duration %u ms is not supported", cfg->frm_ptime));
        return PJ_EINVAL;
    }
    return pjmedia_codec_opus_init(endpt);
}
