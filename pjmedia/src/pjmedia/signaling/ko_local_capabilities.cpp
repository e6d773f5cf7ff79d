/* The engine's own capability set and the LTRP rules. */
#include <pjmedia/signaling/ko_local_capabilities.h>

#include <pjmedia/signaling/ko_capability_def.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <atomic>

namespace {

// Keeps one shared capability set for the engine and works out which LTRP modes it has in common
// with a peer. Creation fills a private set and then publishes it through the atomic g_self;
// lookups, additions and the LTRP functions load that pointer, and teardown swaps it for null
// before destroying the set. Creation must come before additions, which fail without a set.
// Negotiation limits the requested LTRP setting to the modes both sides have.
const char *const kSender = "ko_local_capabilities";

/* The ids the engine advertises, in the order they are added. */
const pj_uint32_t kSelfIdsBeforeSwitch[] = {
    VOIP_CAPABILITY_AUDIO_FRAME_MS,     VOIP_CAPABILITY_AUDIO_OOB_FEC,
    VOIP_CAPABILITY_RELAY_ELECTION,     VOIP_CAPABILITY_SWB,
    VOIP_CAPABILITY_USE_RELAY_PRIORITY, VOIP_CAPABILITY_ZERO_RATE_SIG,
    VOIP_CAPABILITY_SSRC_DEMUX,         VOIP_CAPABILITY_AUDIO_EXT_FEC,
    VOIP_CAPABILITY_ADVERTISED_17,      VOIP_CAPABILITY_ENABLE_VORN_SFU,
    VOIP_CAPABILITY_LTRP_SETTING_1,     VOIP_CAPABILITY_ONE_WAY_VID_CODEC,
    VOIP_CAPABILITY_AUDIO_PIGGYBACK,    VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH,
};
// Kept apart from the first list so that VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH_ENABLED, when asked
// for, is added between the two.
const pj_uint32_t kSelfIdsAfterSwitch[] = {
    VOIP_CAPABILITY_VIDEO_ROTATION,
    VOIP_CAPABILITY_ENABLE_VIDEO_ROTATION,
    VOIP_CAPABILITY_ADVERTISED_22,
};

/* Read by the signaling and media threads; replaced whole by set-up and
 * teardown, so readers never see a set being filled. */
std::atomic<pjmedia_voip_capabilities *> g_self{nullptr};

// Stops at the first failure and returns its status, leaving the ids added so far in caps. The
// caller must then destroy the partly filled set.
pj_status_t add_all(pjmedia_voip_capabilities *caps, const pj_uint32_t *ids, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        pj_status_t s = pjmedia_voip_capabilities_add(caps, ids[i]);
        if (s != PJ_SUCCESS)
            return s;
    }
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(int) pjmedia_voip_capabilities_current_version(void)
{
    return VOIP_CAPABILITY_CURRENT_VERSION;
}

PJ_DEF(pj_status_t) pjmedia_voip_capabilities_create_self(pj_bool_t av_switch_enabled)
{
    // A repeated call succeeds without changing anything, so a different av_switch_enabled has no
    // effect until the set is destroyed and created again.
    if (g_self.load(std::memory_order_acquire))
        return PJ_SUCCESS;
    pjmedia_voip_capabilities *caps = nullptr;
    pj_status_t s = pjmedia_voip_capabilities_create(VOIP_CAPABILITY_CURRENT_VERSION, nullptr,
                                                     0, &caps);
    if (s != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "local capability set not created: %d", s));
        return s;
    }
    s = add_all(caps, kSelfIdsBeforeSwitch,
                sizeof(kSelfIdsBeforeSwitch) / sizeof(kSelfIdsBeforeSwitch[0]));
    if (s == PJ_SUCCESS && av_switch_enabled)
        s = pjmedia_voip_capabilities_add(caps, VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH_ENABLED);
    if (s == PJ_SUCCESS)
        s = add_all(caps, kSelfIdsAfterSwitch,
                    sizeof(kSelfIdsAfterSwitch) / sizeof(kSelfIdsAfterSwitch[0]));
    if (s != PJ_SUCCESS) {
        /* A set missing ids would tell peers we lack features we have. */
        PJ_LOG(1, (kSender, "local capability set not filled: %d", s));
        pjmedia_voip_capabilities_destroy(caps);
        return s;
    }
    // Two threads may both have passed the check at the top. One exchange succeeds; the other
    // thread destroys its own copy and still reports success, since a set is in place. The release
    // half makes the filled contents visible to threads that load the pointer with acquire. The
    // strong form matters, because a spurious failure would discard the set with nothing
    // published.
    pjmedia_voip_capabilities *expected = nullptr;
    if (!g_self.compare_exchange_strong(expected, caps, std::memory_order_acq_rel))
        pjmedia_voip_capabilities_destroy(caps);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_voip_capabilities_add_self(pj_uint32_t id)
{
    pjmedia_voip_capabilities *caps = g_self.load(std::memory_order_acquire);
    if (!caps) {
        PJ_LOG(2, (kSender, "pjmedia_voip_capabilities_add_self: no local capability set"));
        return PJ_EBUG;
    }
    // An id the set already has counts as success, so repeated calls do not add it twice.
    if (pjmedia_voip_capabilities_has(caps, id))
        return PJ_SUCCESS;
    return pjmedia_voip_capabilities_add(caps, id);
}

// The caller only borrows the pointer and must not use it after
// pjmedia_voip_capabilities_destroy_self has run. It is null before creation and after teardown.
PJ_DEF(const pjmedia_voip_capabilities *) pjmedia_voip_capabilities_get_self(void)
{
    return g_self.load(std::memory_order_acquire);
}

PJ_DEF(pj_status_t) pjmedia_voip_capabilities_destroy_self(void)
{
    // Taking the pointer out atomically hands the set to one caller, so a second or concurrent
    // call finds null and destroys nothing.
    pjmedia_voip_capabilities *caps = g_self.exchange(nullptr, std::memory_order_acq_rel);
    if (caps)
        pjmedia_voip_capabilities_destroy(caps);
    return PJ_SUCCESS;
}

PJ_DEF(int) pjmedia_voip_capabilities_get_ltrp_support(const pjmedia_voip_capabilities *peer)
{
    const pjmedia_voip_capabilities *self = pjmedia_voip_capabilities_get_self();
    // Values 1 and 2 are separate bits, one for each mode, and each is set only if both sides have
    // the id. The result therefore ranges from 0 to 3 and can be masked with a requested setting.
    int support = 0;
    if (pjmedia_voip_capabilities_has(peer, VOIP_CAPABILITY_LTRP_SETTING_1) &&
        pjmedia_voip_capabilities_has(self, VOIP_CAPABILITY_LTRP_SETTING_1))
        support |= 1;
    if (pjmedia_voip_capabilities_has(peer, VOIP_CAPABILITY_LTRP_SETTING_2) &&
        pjmedia_voip_capabilities_has(self, VOIP_CAPABILITY_LTRP_SETTING_2))
        support |= 2;
    return support;
}

PJ_DEF(int) pjmedia_voip_capabilities_negotiate_ltrp(const pjmedia_voip_capabilities *peer,
                                                     int requested)
{
    int support = pjmedia_voip_capabilities_get_ltrp_support(peer);
    int setting;
    switch (requested) {
    case 0:
        setting = 0;
        break;
    // A single mode is all or nothing: asking for 2 when support is 1 gives 0, not a switch to
    // mode 1.
    case 1:
    case 2:
        setting = (support & requested) ? requested : 0;
        break;
    // A request for 3 accepts either mode, so the support bits are the answer: 3 when both are
    // shared, 1 or 2 when one is, 0 when none is.
    case 3:
        setting = support;
        break;
    default:
        /* The setting comes from the server; an unknown one could name
         * modes the peer never agreed to, so LTRP goes off. */
        PJ_LOG(2, (kSender, "Unknown LTRP setting %d, LTRP turned off", requested));
        setting = 0;
        break;
    }
    PJ_LOG(4, (kSender, "Negotiated LTRP setting is %d", setting));
    return setting;
}
