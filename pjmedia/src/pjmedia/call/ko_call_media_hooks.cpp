/* The call core's way up to the call's media. */
#include <pjmedia/call/ko_call_media_hooks.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <atomic>

namespace {

// Forwards tone and audio-teardown requests from the call core to functions installed at run time.
// The installed table is published through one atomic pointer; the wrappers check their arguments,
// load that pointer and call the matching entry. Without a table, or with a null entry, they
// answer PJ_ENOTSUP.
const char *const kSender = "ko_call_media_hooks";

/* Installed once before calls run and read by every call thread: the
 * record is swapped whole. */
ko_call_media_hooks_t g_hooks_store[2];
std::atomic<const ko_call_media_hooks_t *> g_hooks{nullptr};
unsigned g_next = 0;

const ko_call_media_hooks_t *hooks_for(const char *what)
{
    const ko_call_media_hooks_t *h = g_hooks.load(std::memory_order_acquire);
    if (!h)
        PJ_LOG(2, (kSender, "%s: no call media installed", what));
    return h;
}

} // namespace

PJ_DEF(pj_status_t) ko_call_set_media_hooks(const ko_call_media_hooks_t *hooks)
{
    if (!hooks) {
        g_hooks.store(nullptr, std::memory_order_release);
        return PJ_SUCCESS;
    }
    const ko_call_media_hooks_t *cur = g_hooks.load(std::memory_order_acquire);
    // Installing the same three functions again changes nothing and uses up no slot.
    if (cur && cur->start_tone == hooks->start_tone && cur->stop_tone == hooks->stop_tone &&
        cur->teardown_participant_audio == hooks->teardown_participant_audio)
        return PJ_SUCCESS;
    ko_call_media_hooks_t *slot = &g_hooks_store[g_next];
    // Slots alternate 0, 1, 0, so the copy goes into the record that is not currently published.
    g_next ^= 1u;
    *slot = *hooks;
    // The release store follows the copy and pairs with the acquire load in hooks_for, so a reader
    // that sees the new pointer also sees the filled record.
    g_hooks.store(slot, std::memory_order_release);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_call_media_start_tone(ko_tone_playback_manager_t *m, unsigned tone)
{
    if (!m)
        return PJ_EINVAL;
    const ko_call_media_hooks_t *h = hooks_for("start_tone");
    return h && h->start_tone ? h->start_tone(m, tone) : PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) ko_call_media_stop_tone(ko_tone_playback_manager_t *m, unsigned tones)
{
    if (!m)
        return PJ_EINVAL;
    const ko_call_media_hooks_t *h = hooks_for("stop_tone");
    return h && h->stop_tone ? h->stop_tone(m, tones) : PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) ko_call_media_teardown_participant_audio(ko_call_group_t *group,
                                                             ko_call_participant_t *p,
                                                             ko_call_participant_t *self,
                                                             void *conf_bridge)
{
    // Just the group and participant are required; self and conf_bridge reach the hook unchecked,
    // null included.
    if (!group || !p)
        return PJ_EINVAL;
    const ko_call_media_hooks_t *h = hooks_for("teardown_participant_audio");
    return h && h->teardown_participant_audio
               ? h->teardown_participant_audio(group, p, self, conf_bridge)
               : PJ_ENOTSUP;
}
