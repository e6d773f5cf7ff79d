/*
 * Tests what a call derives for its participants: SRTP and P2P keys from one raw key, SSRCs,
 * bandwidth estimators and the share of peers on a cellular network. The fixture adds two
 * transports and a test crypto provider to the shared group; the provider records its derivations,
 * and the expected bytes are computed beside it with HKDF. The provider has to be installed before
 * a participant is created with SSRCs, since creation asks it for them. A key update then derives
 * keys from each participant's active device text and hands them to an SRTP context looked up by
 * that same text.
 */
#include "ko_test.h"
#include "ko_test_endpt.h"
#include "ko_test_transport.h"
#include "ko_call_group_fixture.h"
#include "ko_test_crypto.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_participant_keys.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/ratecontrol/ko_bwe.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia/transport/ko_transport_srtp.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/rand.h>
#include <pj/string.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A string literal, so it joins the literal before it: "100" U is user 100 at the default user
// server.
#define U "@" KO_CALL_JID_DEFAULT_USER_SERVER

const char kSelf[] = "100" U;
const char kCallId[] = "C0FFEE";

std::string user(int n)
{
    return std::to_string(n) + U;
}

// The text is copied by pointer and length, because a pj_str_t need not end in a zero byte.
std::string device_text(const ko_call_device_t *d)
{
    const pj_str_t *s = ko_call_jid_get_str(d->device_jid);
    return std::string(ko_call_jid_str_ptr(s), (size_t)ko_call_jid_str_len(s));
}

// Gives lower-case digits, two a byte, so a log line has to be lowered before it is searched for
// the result.
std::string hex(const pj_uint8_t *b, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", b[i]);
        out += two;
    }
    return out;
}

/* The engine's context and group on a fresh call pool, the stream mutex
 * held, the test crypto provider installed, an SRTP and a P2P transport. */
class KoParticipantKeysTest : public ko_test::CallGroupTest
{
protected:
    // The call pool goes into the context first, because the SRTP transport is created from it.
    void SetUp() override
    {
        CallGroupTest::SetUp();
        ctx_->call_pool = call_pool_;
        install();
        ASSERT_EQ(ko_transport_srtp_create(ctx_->call_pool, &ctx_->transport_srtp), PJ_SUCCESS);
        ASSERT_EQ(ko_test::make_p2p_transport(&ctx_->transport_p2p), PJ_SUCCESS);
        pj_ansi_strcpy(params_.self_jid, kSelf);
        pj_ansi_strcpy(params_.peer_jid, user(101).c_str());
        pj_ansi_strcpy(params_.call_id, kCallId);
        // raw_ becomes 1, 2, ... 32: the index of each byte plus one, so no two bytes are alike.
        for (auto &b : raw_)
            b = (pj_uint8_t)(&b - raw_ + 1);
    }
    // The transports are destroyed and their pointers cleared while the context still exists, and
    // the random source is put back so that a scripted one does not reach the next test.
    void TearDown() override
    {
        EXPECT_EQ(ko_transport_srtp_destroy(ctx_->transport_srtp), PJ_SUCCESS);
        EXPECT_EQ(ko_transport_p2p_destroy(ctx_->transport_p2p), PJ_SUCCESS);
        ctx_->transport_srtp = nullptr;
        ctx_->transport_p2p = nullptr;
        (void)ko_call_set_ssrc_random_func(nullptr);
        CallGroupTest::TearDown();
    }

    // A second call replaces the callbacks registered before. Passing false leaves that callback
    // out, which is how the tests below reach the paths for a missing one.
    void install(bool with_keys = true, bool with_ssrc = true)
    {
        voip_crypto_callbacks_t cbs = crypto_.callbacks(with_keys, with_ssrc);
        ASSERT_EQ(ko_call_register_crypto_callbacks(&cbs), PJ_SUCCESS);
    }

    // With ssrcs set, creation derives nine SSRCs for each device through the provider, and it
    // returns null when that fails. The call id and the self and peer texts come from params_.
    ko_call_participant_t *create(const std::string &jid, int state = kParticipantStateConnected,
                                  pj_bool_t ssrcs = PJ_TRUE,
                                  const ko_call_participant_jid *pjid = nullptr)
    {
        return ko_call_group_create_participant(group_, jid.c_str(), pjid, state, PJ_FALSE, "",
                                                ssrcs, &params_, ctx_);
    }

    /* The keys the provider derives for an info text. */
    void expected_keys(const std::string &info, pj_uint8_t out[46])
    {
        // The raw key is the HKDF input, there is no salt, and the device text is the info. The 46
        // bytes are the 30 of the SRTP key followed by the 16 of the P2P key.
        ASSERT_TRUE(ko_test::TestCrypto::hkdf_sha256(raw_, sizeof(raw_), nullptr, 0,
                                                     info.data(), info.size(), out, 46));
    }

    ko_call_participant_create_params_t params_{};
    ko_test::TestCrypto crypto_;
    // 32 bytes is a length the key update accepts; a test below shows that 33 are refused.
    pj_uint8_t raw_[32];
};

TEST_F(KoParticipantKeysTest, KeygenVersionOneIsRefusedAndTwoDerivesEveryParticipant)
{
    ko_call_participant_t *self = create(kSelf);
    ko_call_participant_t *peer = create(user(101));
    ASSERT_TRUE(self && peer);
    // Creating the two participants already made the provider derive SSRCs. Those calls are
    // dropped so that only key derivations are counted.
    crypto_.clear();

    // The refused versions run first, while the transport has no context yet, so a count of 0
    // proves that they made none. Version 2 then derives once and adds one context for self and
    // for the peer.
    struct
    {
        int version;
        pj_status_t status;
        size_t derivations;
        unsigned contexts;
    } const cases[] = {{1, PJ_EINVAL, 0, 0}, {3, PJ_EINVAL, 0, 0}, {2, PJ_SUCCESS, 2, 2}};
    for (const auto &c : cases) {
        ko_test::LogCapture log;
        crypto_.clear();
        EXPECT_EQ(call_update_participant_keys(ctx_, raw_, sizeof(raw_), c.version), c.status)
            << c.version;
        EXPECT_EQ(crypto_.calls().size(), c.derivations) << c.version;
        // 99 is a count that cannot occur here, so a getter that wrote nothing would be noticed.
        unsigned n = 99;
        ASSERT_EQ(ko_transport_srtp_get_context_count(ctx_->transport_srtp, &n), PJ_SUCCESS);
        EXPECT_EQ(n, c.contexts) << c.version;
        if (c.status != PJ_SUCCESS) {
            EXPECT_TRUE(log.contains("Unsupported keygen ver " + std::to_string(c.version)));
        }
    }
    EXPECT_EQ(ctx_->raw_e2e_len, 32);
    EXPECT_NE(ctx_->e2e_key_update_stamp, 0u);

    // The two participants differ only in the info text, which is enough to give them different
    // keys. Bytes 0 to 29 of the output have to be the SRTP key and bytes 30 to 45 the P2P key.
    for (ko_call_participant_t *p : {self, peer}) {
        const std::string t = device_text(&p->active_device);
        pj_uint8_t want[46];
        expected_keys(t, want);
        EXPECT_EQ(std::memcmp(p->srtp_key, want, 30), 0) << t;
        EXPECT_EQ(std::memcmp(p->p2p_key, want + 30, 16), 0) << t;

        ko_transport_srtp_context_info_t info{};
        ASSERT_EQ(ko_transport_srtp_get_context(ctx_->transport_srtp, t.c_str(), &info),
                  PJ_SUCCESS);
        EXPECT_EQ(info.direction, p == self ? KO_SRTP_DIRECTION_SELF : KO_SRTP_DIRECTION_PEER);
        // Three audio SSRCs come first, then three for each of two video streams. Index 5 is
        // therefore 3 + 0 * 3 + 2, and index 8 is 3 + 1 * 3 + 2.
        ASSERT_EQ(info.ssrc_count, 9u);
        EXPECT_EQ(info.ssrcs[0], p->active_device.audio_ssrcs[0]);
        EXPECT_EQ(info.ssrcs[5], p->active_device.video_ssrcs[0][2]);
        EXPECT_EQ(info.ssrcs[8], p->active_device.video_ssrcs[1][2]);
    }
}

TEST_F(KoParticipantKeysTest, KeyBytesNeverReachTheLog)
{
    ko_call_participant_t *peer = create(user(101));
    ASSERT_NE(peer, nullptr);
    ko_test::LogCapture log;    /* restores the level afterwards */
    // The level is raised so that the detailed messages of the key update are captured and
    // searched too.
    pj_log_set_level(6);
    ASSERT_EQ(call_update_participant_keys(ctx_, raw_, sizeof(raw_), 2), PJ_SUCCESS);
    // The first four bytes, eight hex digits, are enough to catch a dump that prints only the
    // start of a key.
    const std::string secrets[] = {hex(raw_, 4), hex(peer->srtp_key, 4), hex(peer->p2p_key, 4)};
    for (const auto &l : log.lines()) {
        std::string lower = l.text;
        // The cast matters: tolower is undefined for a negative char, which a byte above 127 can
        // be.
        for (auto &ch : lower)
            ch = (char)std::tolower((unsigned char)ch);
        for (const auto &s : secrets)
            EXPECT_EQ(lower.find(s), std::string::npos) << l.text;
    }
}

TEST_F(KoParticipantKeysTest, KeyMaterialThatDoesNotFitLeavesNoKey)
{
    ko_call_participant_t *peer = create(user(101));
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(call_update_participant_keys(ctx_, raw_, sizeof(raw_), 2), PJ_SUCCESS);
    // One byte more than the 32 accepted above. The refusal also sets the stored length to 0, so
    // the key from the update before cannot be used again and generating keys for the peer fails.
    pj_uint8_t big[33] = {};
    crypto_.clear();
    EXPECT_EQ(call_update_participant_keys(ctx_, big, sizeof(big), 2), PJ_EINVAL);
    EXPECT_EQ(ctx_->raw_e2e_len, 0);
    EXPECT_TRUE(crypto_.calls().empty());
    EXPECT_EQ(generate_keys_for_participant(ctx_, peer), PJ_EBUG);

    // A missing key or a length of zero or less gives PJ_EBUG, whereas a key that is too long
    // gives PJ_EINVAL.
    struct
    {
        const void *key;
        int len;
    } const bad[] = {{nullptr, 32}, {raw_, 0}, {raw_, -1}};
    for (const auto &b : bad)
        EXPECT_EQ(call_update_participant_keys(ctx_, b.key, b.len, 2), PJ_EBUG) << b.len;
    EXPECT_EQ(call_update_participant_keys(nullptr, raw_, 32, 2), PJ_EBUG);
}

TEST_F(KoParticipantKeysTest, FailedDerivationKeepsThePreviousKeys)
{
    ko_call_participant_t *peer = create(user(101));
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(call_update_participant_keys(ctx_, raw_, sizeof(raw_), 2), PJ_SUCCESS);
    pj_uint8_t before[46];
    std::memcpy(before, peer->srtp_key, 30);
    std::memcpy(before + 30, peer->p2p_key, 16);
    // The changed input would lead to other keys. Without it a failed update that still overwrote
    // them would store the same bytes, and the comparisons below would pass.
    raw_[0] ^= 0xFF;

    // The lengths are those the provider claims to have written: 29 and 15 are each one short of
    // what is needed, and 257 is more than the SRTP key area holds. The three share one message.
    // 70001 in the first row is the callback's own status, PJ_EUNKNOWN, as a number.
    struct
    {
        const char *what;
        pj_status_t fail;
        pj_uint32_t key_len;
        pj_uint32_t key2_len;
        const char *log;
    } const cases[] = {
        {"callback error", PJ_EUNKNOWN, 30, 16, "failed get_e2e_keys_from_random_bytes_v2 70001"},
        {"short srtp key", 0, 29, 16, "too short"},
        {"short p2p key", 0, 30, 15, "too short"},
        {"srtp key beyond its area", 0, 257, 16, "too short"},
    };
    for (const auto &c : cases) {
        ko_test::LogCapture log;
        crypto_.fail_with(c.fail);
        crypto_.report_key_lengths(c.key_len, c.key2_len);
        EXPECT_EQ(call_update_participant_keys(ctx_, raw_, sizeof(raw_), 2), PJ_EBUG) << c.what;
        EXPECT_EQ(std::memcmp(peer->srtp_key, before, 30), 0) << c.what;
        EXPECT_EQ(std::memcmp(peer->p2p_key, before + 30, 16), 0) << c.what;
        EXPECT_TRUE(log.contains(c.log)) << c.what;
    }
    // The provider works again from here, so the last failure can only come from the missing key
    // callback.
    crypto_.fail_with(0);
    crypto_.report_key_lengths(30, 16);
    install(false, true);
    EXPECT_EQ(generate_keys_for_participant(ctx_, peer), PJ_EBUG);
}

TEST_F(KoParticipantKeysTest, SrtpStepIsANoOpWithoutTransportKeyOrWhileEnding)
{
    ko_call_participant_t *peer = create(user(101));
    ASSERT_NE(peer, nullptr);
    pjmedia_transport *srtp = ctx_->transport_srtp;
    // Each row spoils one condition and leaves the other two in order: no transport, a call that
    // is ending, no raw key. The step reports success each time, so a caller cannot tell from the
    // status that no context was made.
    struct
    {
        bool transport;
        pj_uint32_t ending;
        int raw_len;
    } const cases[] = {{false, 0, 32}, {true, 1, 32}, {true, 0, 0}};
    for (const auto &c : cases) {
        ko_test::LogCapture log;
        ctx_->transport_srtp = c.transport ? srtp : nullptr;
        ctx_->call_ending = c.ending;
        // Only the length is set by hand, as no key has been stored in this test.
        ctx_->raw_e2e_len = c.raw_len;
        EXPECT_EQ(call_create_or_update_srtp_context_for_participant(ctx_, peer), PJ_SUCCESS);
        EXPECT_TRUE(log.contains("call_create_or_update_srtp_context_for_participant NO operation"));
    }
    // The transport has to be put back, because TearDown destroys the one the context points to.
    ctx_->transport_srtp = srtp;
    ctx_->call_ending = 0;
    unsigned n = 99;
    ASSERT_EQ(ko_transport_srtp_get_context_count(srtp, &n), PJ_SUCCESS);
    EXPECT_EQ(n, 0u);
    pjmedia_srtp_crypto req;
    EXPECT_EQ(fill_participant_srtp_crypto(nullptr, &req), PJ_EINVAL);
    EXPECT_EQ(fill_participant_srtp_crypto(peer, nullptr), PJ_EINVAL);
    // The request is built from the participant alone. No key was derived in this test, yet the
    // key length is 30 and the nine SSRCs made at creation are there.
    ASSERT_EQ(fill_participant_srtp_crypto(peer, &req), PJ_SUCCESS);
    EXPECT_EQ(std::string(req.name.ptr, (size_t)req.name.slen), "AES_CM_128_HMAC_SHA1_32");
    EXPECT_EQ(req.key.slen, 30);
    EXPECT_EQ(req.ssrc_count, 9u);
}

/* --------------------------------------------------------------- SSRCs */

std::vector<pj_uint32_t> g_draws;
size_t g_next = 0;
// The hook takes no user data, so the script lives in globals. It repeats from the start once used
// up, and g_draws must not be empty because its size is the divisor.
pj_uint32_t scripted_random()
{
    return g_draws[g_next++ % g_draws.size()];
}

TEST_F(KoParticipantKeysTest, NonSecureSelfSsrcsAvoidZeroAndAllOnes)
{
    // The rows fit draw % 0xFFFFFFFE + 1, which covers 1 to 0xFFFFFFFE and so leaves out both
    // reserved values. For example 0xFFFFFFFF leaves remainder 1 and becomes 2, and 0xFFFFFFFD
    // becomes 0xFFFFFFFE.
    struct
    {
        pj_uint32_t draw;
        pj_uint32_t ssrc;
    } const edges[] = {
        {0u, 1u}, {0xFFFFFFFEu, 1u}, {0xFFFFFFFFu, 2u}, {0xFFFFFFFDu, 0xFFFFFFFEu}, {41u, 42u}};
    for (const auto &e : edges) {
        g_draws = {e.draw};
        g_next = 0;
        ASSERT_EQ(ko_call_set_ssrc_random_func(&scripted_random), PJ_SUCCESS);
        pj_uint32_t out[3] = {};
        ASSERT_EQ(call_generate_ssrc_for_participant(pool(), kCallId, kSelf, -1, PJ_TRUE, PJ_TRUE,
                                                     PJ_FALSE, out),
                  PJ_SUCCESS);
        for (pj_uint32_t v : out)
            EXPECT_EQ(v, e.ssrc) << e.draw;
    }

    /* The runtime's generator, seeded. */
    ASSERT_EQ(ko_call_set_ssrc_random_func(nullptr), PJ_SUCCESS);
    // A fixed seed makes a failing round come back in the next run with the same index.
    pj_srand(12345);
    // One pool serves the whole loop, so 20,000 rounds do not create 20,000 pools.
    pj_pool_t *p = pool();
    ko_test::LogCapture quiet;  /* restores the level afterwards */
    pj_log_set_level(3);
    // Three values a round make 60,000 draws. i % 2 switches between video streams 0 and 1.
    for (int i = 0; i < 20000; ++i) {
        pj_uint32_t out[3] = {};
        ASSERT_EQ(call_generate_ssrc_for_participant(p, kCallId, kSelf, i % 2, PJ_FALSE, PJ_TRUE,
                                                     PJ_FALSE, out),
                  PJ_SUCCESS);
        for (pj_uint32_t v : out)
            ASSERT_TRUE(v != 0u && v != 0xFFFFFFFFu) << i;
    }
    // Starting from 7 shows that the zeroes are written and not just left over. Without secure
    // SSRCs nothing is made up for a peer, and the OR is 0 only if all three values are.
    pj_uint32_t peer[3] = {7, 7, 7};
    ASSERT_EQ(call_generate_ssrc_for_participant(p, kCallId, kSelf, -1, PJ_TRUE, PJ_FALSE,
                                                 PJ_FALSE, peer),
              PJ_SUCCESS);
    EXPECT_EQ(peer[0] | peer[1] | peer[2], 0u);
}

TEST_F(KoParticipantKeysTest, SecureSsrcTextsKindsAndValues)
{
    const std::string t = "101.3:2" U;
    // Audio and the first video stream use the device text unchanged, and the second video stream
    // adds "_1". Since the two video streams share the kinds 2, 3 and 5, that suffix is all that
    // tells their SSRCs apart.
    struct
    {
        int index;
        pj_bool_t audio;
        std::string info;
        int kinds[3];
    } const cases[] = {
        {-1, PJ_TRUE, t, {0, 1, 4}},
        {0, PJ_FALSE, t, {2, 3, 5}},
        {1, PJ_FALSE, t + "_1", {2, 3, 5}},
    };
    for (const auto &c : cases) {
        crypto_.clear();
        pj_uint32_t out[3] = {};
        ASSERT_EQ(call_generate_ssrc_for_participant(pool(), kCallId, t.c_str(), c.index, c.audio,
                                                     PJ_FALSE, PJ_TRUE, out),
                  PJ_SUCCESS);
        auto calls = crypto_.calls();
        ASSERT_EQ(calls.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(calls[i].input, kCallId);
            EXPECT_EQ(calls[i].info, c.info) << c.index;
            EXPECT_EQ(calls[i].kind, c.kinds[i]) << c.index;
            // The salt is the kind as four bytes with the lowest first, so kind 4 is 04 00 00 00.
            // The call id is the HKDF input.
            const pj_uint8_t salt[4] = {(pj_uint8_t)c.kinds[i], 0, 0, 0};
            pj_uint8_t w[4];
            ASSERT_TRUE(ko_test::TestCrypto::hkdf_sha256(kCallId, std::strlen(kCallId), salt, 4,
                                                         c.info.data(), c.info.size(), w, 4));
            // The four derived bytes are read with the lowest first whatever the machine's own
            // order: 01 02 03 04 gives 0x04030201.
            EXPECT_EQ(out[i], (pj_uint32_t)w[0] | (pj_uint32_t)w[1] << 8 |
                                  (pj_uint32_t)w[2] << 16 | (pj_uint32_t)w[3] << 24);
        }
    }

    ko_test::LogCapture log;
    // The provider's status comes back unchanged to the caller instead of being turned into a
    // general error.
    crypto_.fail_with(PJ_EUNKNOWN);
    pj_uint32_t out[3];
    EXPECT_EQ(call_generate_ssrc_for_participant(pool(), kCallId, t.c_str(), 1, PJ_FALSE,
                                                 PJ_FALSE, PJ_TRUE, out),
              PJ_EUNKNOWN);
    EXPECT_TRUE(log.contains("failed generate video_ssrc"));
    crypto_.fail_with(0);

    // Each row spoils one argument. In the last two it is the video index: 2 is past streams 0 and
    // 1, and -1 is accepted for audio only.
    struct
    {
        pj_pool_t *pool;
        const char *call_id;
        const char *text;
        int index;
        pj_bool_t audio;
        pj_uint32_t *out;
    } const bad[] = {
        {nullptr, kCallId, t.c_str(), -1, PJ_TRUE, out},
        {pool(), nullptr, t.c_str(), -1, PJ_TRUE, out},
        {pool(), kCallId, nullptr, -1, PJ_TRUE, out},
        {pool(), kCallId, t.c_str(), -1, PJ_TRUE, nullptr},
        {pool(), kCallId, t.c_str(), 2, PJ_FALSE, out},
        {pool(), kCallId, t.c_str(), -1, PJ_FALSE, out},
    };
    for (const auto &b : bad)
        EXPECT_EQ(call_generate_ssrc_for_participant(b.pool, b.call_id, b.text, b.index, b.audio,
                                                     PJ_FALSE, PJ_TRUE, b.out),
                  PJ_EINVAL);
}

TEST_F(KoParticipantKeysTest, CreationWithoutSecureSsrcCallbackCreatesNoParticipant)
{
    install(true, false);
    ko_test::LogCapture log;
    const pj_uint32_t count = group_->participant_count;
    EXPECT_EQ(create(user(101)), nullptr);
    // SSRCs are part of creation, so when they fail neither the count nor a lookup by name may
    // show a half-made participant.
    EXPECT_EQ(group_->participant_count, count);
    EXPECT_EQ(find_participant_by_name(ctx_, user(101).c_str()), nullptr);
    EXPECT_TRUE(log.contains("get_secure_ssrc callback not set"));
    // The null output is noticed before the missing callback, which is why this status differs
    // from the one below.
    EXPECT_EQ(call_generate_ssrc_for_participant(pool(), kCallId, kSelf, -1, PJ_TRUE, PJ_TRUE,
                                                 PJ_TRUE, nullptr),
              PJ_EINVAL);
    pj_uint32_t out[3];
    EXPECT_EQ(call_generate_ssrc_for_participant(pool(), kCallId, kSelf, -1, PJ_TRUE, PJ_TRUE,
                                                 PJ_TRUE, out),
              70025);

    /* Without the generate flag nothing is asked for. */
    EXPECT_NE(create(user(102), kParticipantStateConnected, PJ_FALSE), nullptr);
    install();
    // User 101 can be created now, so the failed attempt above did not keep the name taken.
    EXPECT_NE(create(user(101)), nullptr);
    EXPECT_EQ(call_generate_device_ssrcs_for_participant(nullptr, nullptr, kCallId), PJ_EBUG);
}

TEST_F(KoParticipantKeysTest, EveryDeviceGetsItsOwnSsrcsAndTheActiveOneKeepsThem)
{
    pj_pool_t *p = pool("jid");
    ko_call_jid *u = nullptr;
    ASSERT_EQ(ko_call_jid_parse_user(p, &u, user(103).c_str()), PJ_SUCCESS);
    // The unused places stay null; only the first three are filled and counted below.
    ko_call_jid *devs[KO_CALL_PARTICIPANT_MAX_DEVICES] = {};
    for (int i = 0; i < 3; ++i) {
        std::string d = "103." + std::to_string(i) + ":" + std::to_string(i) + U;
        ASSERT_EQ(ko_call_jid_parse_device(p, &devs[i], d.c_str()), PJ_SUCCESS);
    }
    ko_call_participant_jid *pjid = nullptr;
    ASSERT_EQ(ko_call_participant_jid_create(p, &pjid, u, 3, devs), PJ_SUCCESS);

    crypto_.clear();
    ko_call_participant_t *multi = create(user(103), kParticipantStateOutgoing, PJ_TRUE, pjid);
    ASSERT_NE(multi, nullptr);
    // Three devices with nine SSRCs each make 27 derivations. The active device adds no more,
    // because it takes those of devices[0].
    EXPECT_EQ(crypto_.calls().size(), 3u * 9u);
    // Each device gives its three audio SSRCs and the three of its second video stream, so 18
    // values are compared pair by pair.
    std::vector<pj_uint32_t> seen;
    for (pj_uint64_t i = 0; i < multi->device_count; ++i) {
        const ko_call_device_t *d = &multi->devices[i];
        seen.insert(seen.end(), d->audio_ssrcs, d->audio_ssrcs + 3);
        seen.insert(seen.end(), d->video_ssrcs[1], d->video_ssrcs[1] + 3);
    }
    for (size_t i = 0; i < seen.size(); ++i)
        for (size_t j = i + 1; j < seen.size(); ++j)
            EXPECT_NE(seen[i], seen[j]);
    EXPECT_EQ(std::memcmp(multi->active_device.video_ssrcs, multi->devices[0].video_ssrcs,
                          sizeof(multi->devices[0].video_ssrcs)),
              0);
    EXPECT_EQ(multi->active_device.audio_ssrcs[2], multi->devices[0].audio_ssrcs[2]);
}

/* ---------------------------------------------------------- estimators */

TEST_F(KoParticipantKeysTest, PeerEstimatorIsMadeOnceAndHandedToTheTransport)
{
    ko_call_participant_t *self = create(kSelf);
    ko_call_participant_t *ringing = create(user(101), kParticipantStateOutgoing);
    ko_call_participant_t *a = create(user(102));
    ko_call_participant_t *b = create(user(103));
    ASSERT_TRUE(self && ringing && a && b);

    // The estimator of user 103 is made before that of 102. The list read back below still starts
    // with 102, so it follows the slots and not the order of these calls.
    ASSERT_EQ(call_create_participant_bwe(ctx_, ringing), PJ_SUCCESS);
    ASSERT_EQ(call_create_participant_bwe(ctx_, b), PJ_SUCCESS);
    ASSERT_EQ(call_create_participant_bwe(ctx_, a), PJ_SUCCESS);
    void *first = a->bwe;
    // A second request leaves the existing estimator in place and says so with PJ_EIGNORED.
    EXPECT_EQ(call_create_participant_bwe(ctx_, a), PJ_EIGNORED);
    EXPECT_EQ(a->bwe, first);
    /* Self's sender-side estimators are not built: its stream is made
     * without them. */
    EXPECT_EQ(call_create_participant_bwe(ctx_, self), PJ_SUCCESS);
    EXPECT_EQ(self->bwe, nullptr);
    EXPECT_EQ(call_create_participant_bwe(ctx_, nullptr), PJ_EINVAL);

    /* connected peers only, in slot order */
    void *kept[5] = {};
    // n is the room in the array on entry and the number filled in on return, so it has to be set
    // again before the second query.
    unsigned n = 5;
    ASSERT_EQ(ko_transport_p2p_get_stream_bwes(ctx_->transport_p2p, kept, &n), PJ_SUCCESS);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(kept[0], a->bwe);
    EXPECT_EQ(kept[1], b->bwe);
    // The result is the number of estimators reset, here those of the two connected peers.
    EXPECT_EQ(call_reset_stream_bwes(ctx_), 2);

    ko_test::LogCapture log;
    EXPECT_EQ(call_destroy_participant_bwe(ctx_, a), PJ_SUCCESS);
    EXPECT_EQ(a->bwe, nullptr);
    // The estimator itself is marked as having no kind. It is read through the saved pointer
    // because a->bwe is already null.
    EXPECT_EQ(static_cast<ko_bwe_t *>(first)->kind, KO_BWE_KIND_NONE);
    EXPECT_TRUE(log.contains("Destroying bwe for participant " + user(102)));
    EXPECT_EQ(call_destroy_participant_bwe(ctx_, a), PJ_EIGNORED);
    n = 5;
    ASSERT_EQ(ko_transport_p2p_get_stream_bwes(ctx_->transport_p2p, kept, &n), PJ_SUCCESS);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(kept[0], b->bwe);
}

TEST_F(KoParticipantKeysTest, EstimatorKindClockRateAndMinimum)
{
    // In the first row the configured minimum of 0 gives way to 6000, and without video the clock
    // rate is the encoder's 16000. With video on, the video minimum is added to the audio one:
    // 9000 + 50000. Implementation 5 gives a local estimator with clock rate 0.
    struct
    {
        pj_int32_t bwe_impl;
        pj_uint32_t video_call;
        pj_uint32_t video_on;
        pj_int32_t min_bitrate;
        pj_int32_t kind;
        pj_uint32_t clock_rate;
        pj_int32_t min_bps;
    } const cases[] = {
        {0, 0, 0, 0, KO_BWE_KIND_REMOTE, 16000, 6000},
        {0, 1, 1, 9000, KO_BWE_KIND_REMOTE, 96000, 9000 + 50000},
        {5, 0, 0, 12000, KO_BWE_KIND_LOCAL, 0, 12000},
    };
    ctx_->voip_params.encoder.sampling_rate = 16000;
    ctx_->voip_params.rate_control.video.def.min_bwe = 50000;
    int n = 101;
    for (const auto &c : cases) {
        // Each row needs a new user, since a participant that already has an estimator would keep
        // it.
        ko_call_participant_t *p = create(user(n++));
        ASSERT_NE(p, nullptr);
        ctx_->voip_params.bwe.bwe_impl = c.bwe_impl;
        ctx_->video_enabled_at_call_start = c.video_call;
        ctx_->video_enabled = c.video_on;
        ctx_->voip_params.encoder.min_bitrate = c.min_bitrate;
        ASSERT_EQ(call_create_participant_bwe(ctx_, p), PJ_SUCCESS);
        const ko_bwe_t *bwe = static_cast<const ko_bwe_t *>(p->bwe);
        EXPECT_EQ(bwe->kind, c.kind) << c.bwe_impl;
        EXPECT_EQ(bwe->clock_rate, c.clock_rate) << c.bwe_impl;
        EXPECT_EQ(bwe->min_bps, c.min_bps) << c.bwe_impl;
        EXPECT_EQ(bwe->settings.bwe_impl, c.bwe_impl);
    }
}

TEST_F(KoParticipantKeysTest, CellularShareOfConnectedPeers)
{
    ASSERT_NE(create(kSelf), nullptr);
    for (int i = 101; i <= 103; ++i)
        ASSERT_NE(create(user(i)), nullptr);
    const int media[] = {KO_CALL_NETWORK_WIFI, KO_CALL_NETWORK_CELLULAR, KO_CALL_NETWORK_WIFI};
    for (int i = 0; i < 3; ++i) {
        // The transport has to know the peer first, because the network medium is reported by the
        // peer's text.
        ASSERT_TRUE(ko_test::tp_add_peer(ctx_->transport_p2p, user(101 + i).c_str()));
        ASSERT_EQ(ko_transport_p2p_on_peer_network_medium(ctx_->transport_p2p,
                                                          user(101 + i).c_str(), media[i], 1),
                  PJ_SUCCESS);
    }

    ctx_->voip_params.enable_network_medium_bc = 1;
    {
        ko_test::LogCapture log;
        ASSERT_EQ(update_cellular_peer_pct(ctx_), PJ_SUCCESS);
        // One of three peers is on cellular: 100 / 3 cut to 33. Self is not counted, as one of
        // four would give 25.
        EXPECT_EQ(ctx_->cellular_peer_pct, 33);
        EXPECT_TRUE(log.contains("update cellular_peer_pct: 0% => 33%"));
    }
    // Switching the setting off clears the old share, although the second peer is still on
    // cellular.
    ctx_->voip_params.enable_network_medium_bc = 0;
    ASSERT_EQ(update_cellular_peer_pct(ctx_), PJ_SUCCESS);
    EXPECT_EQ(ctx_->cellular_peer_pct, 0);

    /* nobody connected: 0, not a division by zero */
    ctx_->voip_params.enable_network_medium_bc = 1;
    // A slot may be empty, hence the null check. Moving the peers out of the connected state
    // leaves nobody to divide by.
    for (unsigned i = 0; i < group_->allocated_slots; ++i)
        if (group_->participants[i] && !group_->participants[i]->info.is_self)
            group_->participants[i]->info.state = kParticipantStateOutgoing;
    ASSERT_EQ(update_cellular_peer_pct(ctx_), PJ_SUCCESS);
    EXPECT_EQ(ctx_->cellular_peer_pct, 0);
    EXPECT_EQ(update_cellular_peer_pct(nullptr), PJ_EINVAL);
}

}  // namespace
