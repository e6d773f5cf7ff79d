/*
 * Checks the store that holds a call's raw parameter sets: one active slot for audio, one for
 * video, and a list of settings, one per peer device. Records and their texts are copied into a pj
 * pool, so the tests compare addresses as well as contents to tell a copy from a shared pointer.
 * The path is init, then store one set by type or several at once, then select the active set by
 * peer JID, then clear. Pools that cannot grow bring out the out-of-memory paths, and a bitrate
 * used as a mark tells which record ended up where.
 */
#include "ko_test.h"

#include <pj/errno.h>
#include <pj/string.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/call/ko_call_params_defaults.h>
#include <pjmedia/params/ko_voip_params_store.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::EngineTest;

// Starts each test with an initialized, empty store whose copies go into call_pool_. The store
// struct itself is on the heap, so freeing it does not free the records.
class VoipParamsStoreTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        call_pool_ = pool("call", 4000, 4000);
        ASSERT_NE(call_pool_, nullptr);
        store_ = std::make_unique<voip_params_store_t>();
        init_voip_params_store(store_.get(), call_pool_);
    }

    /* A record as the signaling hands it over: defaults, a mark, a peer. */
    std::unique_ptr<voip_params_t> make_set(pj_int32_t mark, const char *peer_jid = "")
    {
        auto p = std::make_unique<voip_params_t>();
        EXPECT_EQ(ko_call_init_voip_params_defaults(call_pool_, p.get(), nullptr), PJ_SUCCESS);
        // Written after the defaults so that they cannot overwrite it; tests read it back to see
        // which source a slot was copied from.
        p->rate_control.audio.def.init_bitrate = mark;
        std::snprintf(p->peer_jid, sizeof(p->peer_jid), "%s", peer_jid);
        return p;
    }

    /* A pool of its own that cannot grow, with room left for `records`
     * records and a little more. */
    pj_pool_t *tight_pool(unsigned records)
    {
        // An increment of 0 forbids the pool to grow, so once the first block is used up an
        // allocation fails.
        pj_pool_t *p = pool("tight", sizeof(voip_params_t) * (records + 1) + 4096, 0);
        pj_size_t left = pj_pool_get_capacity(p) - pj_pool_get_used_size(p);
        // Room for the wanted records plus 256 bytes for short texts. The surplus is allocated
        // away below: tight_pool(0) cannot take a record, and tight_pool(1) takes one but not a
        // second.
        pj_size_t keep = sizeof(voip_params_t) * records + 256;
        if (left > keep) {
            EXPECT_NE(pj_pool_alloc(p, left - keep), nullptr);
        }
        return p;
    }

    pj_pool_t *call_pool_ = nullptr;
    std::unique_ptr<voip_params_store_t> store_;
};

TEST_F(VoipParamsStoreTest, InitZeroesEverythingAndSetsThePool)
{
    store_->num_settings = 3;
    store_->tables.options_count = 9;
    // Any non-null address will do: it is only compared with null after the init and never
    // followed.
    store_->active_audio = reinterpret_cast<voip_params_t *>(this);
    init_voip_params_store(store_.get(), call_pool_);
    EXPECT_EQ(store_->pool, call_pool_);
    EXPECT_EQ(store_->num_settings, 0u);
    EXPECT_EQ(store_->tables.options_count, 0u);
    EXPECT_EQ(store_->active_audio, nullptr);

    /* Either argument missing: the store is left as it is. */
    store_->num_settings = 2;
    // A null pool must not lead to a half-done init: the 2 set above would be 0 if the struct had
    // been cleared before the check.
    init_voip_params_store(store_.get(), nullptr);
    init_voip_params_store(nullptr, call_pool_);
    EXPECT_EQ(store_->num_settings, 2u);
}

TEST_F(VoipParamsStoreTest, StoreCopiesTheRecordAndItsTextsIntoThePool)
{
    auto src = make_set(1111);
    // Writable arrays rather than literals, because the source text is changed further down.
    char tx[] = "{\"tx\":1}", rx[] = "{\"rx\":2}";
    src->tx_net_cond_params_in_json = tx;
    src->rx_net_cond_params_in_json = rx;

    voip_params_t *slot = nullptr;
    ASSERT_EQ(store_raw_voip_params(call_pool_, src.get(), &slot, PJ_FALSE), PJ_SUCCESS);
    ASSERT_NE(slot, nullptr);
    EXPECT_NE(slot, src.get());
    EXPECT_EQ(slot->rate_control.audio.def.init_bitrate, 1111);
    // Compares addresses, not contents: an equal pointer would mean that the text is still the
    // source's.
    ASSERT_NE(slot->tx_net_cond_params_in_json, tx);
    ASSERT_NE(slot->rx_net_cond_params_in_json, rx);
    EXPECT_STREQ(slot->tx_net_cond_params_in_json, tx);
    EXPECT_STREQ(slot->rx_net_cond_params_in_json, rx);

    /* The copy does not depend on the source's texts. */
    tx[2] = 'X';
    EXPECT_STREQ(slot->tx_net_cond_params_in_json, "{\"tx\":1}");
}

TEST_F(VoipParamsStoreTest, OccupiedSlotNeedsForceAndForceCopiesTextsAnew)
{
    auto first = make_set(1);
    char tx1[] = "first";
    first->tx_net_cond_params_in_json = tx1;
    voip_params_t *slot = nullptr;
    ASSERT_EQ(store_raw_voip_params(call_pool_, first.get(), &slot, PJ_FALSE), PJ_SUCCESS);
    voip_params_t *const raw = slot;
    // Keeps the address of the first text copy, to check after the forced store that it was
    // neither reused nor overwritten.
    const char *const first_copy = raw->tx_net_cond_params_in_json;

    auto second = make_set(2);
    char tx2[] = "second";
    second->tx_net_cond_params_in_json = tx2;
    log_.clear();
    // Without force an occupied slot is refused whole: the pointer, the mark and the text all stay
    // those of the first record.
    EXPECT_EQ(store_raw_voip_params(call_pool_, second.get(), &slot, PJ_FALSE), PJ_EEXISTS);
    EXPECT_EQ(log_.count("store_raw_voip_params, params already exists"), 1u);
    EXPECT_EQ(slot, raw);
    EXPECT_EQ(raw->rate_control.audio.def.init_bitrate, 1);
    EXPECT_STREQ(raw->tx_net_cond_params_in_json, "first");

    ASSERT_EQ(store_raw_voip_params(call_pool_, second.get(), &slot, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(slot, raw) << "a forced store reuses the raw set";
    EXPECT_EQ(raw->rate_control.audio.def.init_bitrate, 2);
    // The new text has its own place, different from the earlier copy and from the source. A
    // holder of the earlier text can go on reading it as long as the pool lives.
    EXPECT_NE(raw->tx_net_cond_params_in_json, first_copy);
    EXPECT_NE(raw->tx_net_cond_params_in_json, tx2);
    EXPECT_STREQ(raw->tx_net_cond_params_in_json, "second");
    EXPECT_STREQ(first_copy, "first") << "the earlier copy is not written over";
    EXPECT_EQ(raw->rx_net_cond_params_in_json, nullptr);
}

TEST_F(VoipParamsStoreTest, MissingArgumentsAreRefused)
{
    auto src = make_set(1);
    voip_params_t *slot = nullptr;
    // Force is on in these calls, so a refusal can come only from the missing argument and not
    // from an occupied slot.
    EXPECT_EQ(store_raw_voip_params(nullptr, src.get(), &slot, PJ_TRUE), PJ_EINVAL);
    EXPECT_EQ(store_raw_voip_params(call_pool_, nullptr, &slot, PJ_TRUE), PJ_EINVAL);
    EXPECT_EQ(store_raw_voip_params(call_pool_, src.get(), nullptr, PJ_TRUE), PJ_EINVAL);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(store_raw_voip_params_by_type(nullptr, 0, src.get(), PJ_TRUE), PJ_EINVAL);
    EXPECT_EQ(store_raw_voip_params_by_type(store_.get(), 0, nullptr, PJ_TRUE), PJ_EINVAL);
    EXPECT_EQ(get_raw_voip_params(nullptr, 0), nullptr);
}

TEST_F(VoipParamsStoreTest, NoRoomForTheRecordIsNoMemory)
{
    // Leaves about 256 bytes, too few for a record, so the copy fails before the slot is set.
    pj_pool_t *p = tight_pool(0);
    auto src = make_set(1);
    voip_params_t *slot = nullptr;
    log_.clear();
    EXPECT_EQ(store_raw_voip_params(p, src.get(), &slot, PJ_FALSE), PJ_ENOMEM);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(log_.count("store_raw_voip_params, not enough memory"), 1u);
}

TEST_F(VoipParamsStoreTest, TextWithoutRoomIsDroppedNotShared)
{
    pj_pool_t *p = tight_pool(1);
    // One character more than the pool's whole capacity, so it cannot fit however much the record
    // itself has used.
    std::string big(pj_pool_get_capacity(p) + 1, 'x');
    auto src = make_set(1);
    char rx[] = "rx";
    src->tx_net_cond_params_in_json = big.data();
    src->rx_net_cond_params_in_json = rx;

    voip_params_t *slot = nullptr;
    log_.clear();
    // A text that cannot be copied does not fail the store: the record is kept, that one pointer
    // becomes null, and the other text is still copied.
    ASSERT_EQ(store_raw_voip_params(p, src.get(), &slot, PJ_FALSE), PJ_SUCCESS);
    /* Keeping the source's pointer would tie the raw set to memory the
     * store does not own. */
    EXPECT_EQ(slot->tx_net_cond_params_in_json, nullptr);
    EXPECT_EQ(log_.count("pj_strcpy_s error 70004"), 1u);
    EXPECT_STREQ(slot->rx_net_cond_params_in_json, "rx");
}

TEST_F(VoipParamsStoreTest, SlotsByTypeAreSeparate)
{
    // Different marks show that each type has its own slot. The literal types used further down
    // are 0 for audio and 1 for video.
    auto audio = make_set(10), video = make_set(20);
    ASSERT_EQ(store_raw_voip_params_by_type(store_.get(), VOIP_PARAMS_TYPE_AUDIO, audio.get(),
                                            PJ_FALSE),
              PJ_SUCCESS);
    ASSERT_EQ(store_raw_voip_params_by_type(store_.get(), VOIP_PARAMS_TYPE_VIDEO, video.get(),
                                            PJ_FALSE),
              PJ_SUCCESS);
    ASSERT_NE(get_raw_voip_params(store_.get(), 0), nullptr);
    ASSERT_NE(get_raw_voip_params(store_.get(), 1), nullptr);
    EXPECT_EQ(get_raw_voip_params(store_.get(), 0)->rate_control.audio.def.init_bitrate, 10);
    EXPECT_EQ(get_raw_voip_params(store_.get(), 1)->rate_control.audio.def.init_bitrate, 20);
    EXPECT_EQ(store_raw_voip_params_by_type(store_.get(), 1, audio.get(), PJ_FALSE),
              PJ_EEXISTS);

    // Clearing one type empties only that slot; the audio set stays until its own clear.
    clear_raw_voip_params(store_.get(), VOIP_PARAMS_TYPE_VIDEO);
    EXPECT_EQ(get_raw_voip_params(store_.get(), 1), nullptr);
    EXPECT_NE(get_raw_voip_params(store_.get(), 0), nullptr);
    clear_raw_voip_params(store_.get(), VOIP_PARAMS_TYPE_AUDIO);
    EXPECT_EQ(get_raw_voip_params(store_.get(), 0), nullptr);
    clear_raw_voip_params(nullptr, 0);
}

// Adds a list of settings with parsed peer JIDs to the store fixture, for the tests that store
// several sets and choose among them.
class VoipParamsStoreSettingsTest : public VoipParamsStoreTest
{
protected:
    /* Sets 0..n-1 with marks 100+i and peers "peer<i>.1:<i>@" on the user server. */
    void store_peers(unsigned n)
    {
        sets_.assign(n, voip_params_t{});
        for (unsigned i = 0; i < n; ++i) {
            // For i = 2 this gives "peer2.1:2@" followed by the user server, so both the user and
            // the number after the colon differ between sets.
            std::string jid = "peer" + std::to_string(i) + ".1:" + std::to_string(i) + "@" +
                              KO_CALL_JID_DEFAULT_USER_SERVER;
            auto s = make_set((pj_int32_t)(100 + i), jid.c_str());
            sets_[i] = *s;
        }
        // A failed ASSERT leaves only this helper, not the calling test, so callers that depend on
        // the list check it again.
        ASSERT_EQ(store_multiple_voip_settings(store_.get(), sets_.data(), n), PJ_SUCCESS);
    }

    // Parses a device JID into call_pool_, so it lives as long as the test; the result stays null
    // if nothing was parsed.
    ko_call_jid *jid(const char *text)
    {
        ko_call_jid *j = nullptr;
        EXPECT_EQ(ko_call_jid_parse_device(call_pool_, &j, text), PJ_SUCCESS);
        return j;
    }

    // The source records, kept as a member so that a test can compare their addresses with the
    // stored ones.
    std::vector<voip_params_t> sets_;
};

TEST_F(VoipParamsStoreSettingsTest, StoresEverySetWithItsParsedPeer)
{
    store_peers(3);
    ASSERT_EQ(store_->num_settings, 3u);
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        voip_params_t *s = store_->settings[i];
        ASSERT_NE(s, nullptr);
        EXPECT_NE(s, &sets_[i]);
        EXPECT_EQ(s->rate_control.audio.def.init_bitrate, (pj_int32_t)(100 + i));
        ASSERT_NE(s->peer_device_jid, nullptr);
        auto *j = static_cast<const ko_call_jid *>(s->peer_device_jid);
        // The JID text is a pj_str_t, which carries a length and need not end in a zero, so the
        // string is built from both parts.
        EXPECT_EQ(std::string(j->text.ptr, (size_t)j->text.slen), s->peer_jid);
    }
    EXPECT_EQ(store_->settings[3], nullptr);
}

TEST_F(VoipParamsStoreSettingsTest, PeerTextFillingItsWholeBufferIsReadWithinIt)
{
    auto s = make_set(1);
    const std::string tail = std::string(".1:1@") + KO_CALL_JID_DEFAULT_USER_SERVER;
    // Pads the user part so that the text is exactly as long as the peer_jid field, leaving no
    // byte for a terminator.
    const std::string text = std::string(sizeof(s->peer_jid) - tail.size(), 'a') + tail;
    ASSERT_EQ(text.size(), sizeof(s->peer_jid));
    // A store that looked for the end with strlen would read on into the next field; the length
    // has to be limited by the field size.
    std::memcpy(s->peer_jid, text.data(), sizeof(s->peer_jid));    /* no terminator */
    ASSERT_EQ(store_multiple_voip_settings(store_.get(), s.get(), 1), PJ_SUCCESS);
    auto *j = static_cast<const ko_call_jid *>(store_->settings[0]->peer_device_jid);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(std::string(j->text.ptr, (size_t)j->text.slen), text);
}

TEST_F(VoipParamsStoreSettingsTest, PeerTextThatIsNoDeviceJidKeepsNoJid)
{
    const char *const texts[] = {"a@b/c", "callid@call", "no-at-sign"};
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        auto s = make_set(1, t);
        // The same store is filled three times without a clear. Unlike a single store without
        // force, this replaces settings[0] and does not answer PJ_EEXISTS.
        ASSERT_EQ(store_multiple_voip_settings(store_.get(), s.get(), 1), PJ_SUCCESS);
        EXPECT_EQ(store_->settings[0]->peer_device_jid, nullptr);
        EXPECT_STREQ(store_->settings[0]->peer_jid, t) << "the text itself stays";
    }
}

TEST_F(VoipParamsStoreSettingsTest, SetWithoutPeerTextKeepsNoStalePointer)
{
    auto s = make_set(1, "");
    // Non-null on purpose: the record is copied whole, so the store has to reset this pointer
    // itself when there is no peer text to parse.
    s->peer_device_jid = this;      /* whatever the source carried */
    ASSERT_EQ(store_multiple_voip_settings(store_.get(), s.get(), 1), PJ_SUCCESS);
    EXPECT_EQ(store_->settings[0]->peer_device_jid, nullptr);
}

TEST_F(VoipParamsStoreSettingsTest, RefusalsChangeNothing)
{
    auto s = make_set(1, "a@b/c");
    EXPECT_EQ(store_multiple_voip_settings(nullptr, s.get(), 1), PJ_EINVAL);
    EXPECT_EQ(store_multiple_voip_settings(store_.get(), nullptr, 1), PJ_EINVAL);
    // A count of zero is accepted as nothing to do, and num_settings is still 0 further down.
    EXPECT_EQ(store_multiple_voip_settings(store_.get(), s.get(), 0), PJ_SUCCESS);

    // One set over the limit is refused before any is copied, which is why settings[0] is still
    // null; after the resize exactly the maximum is accepted.
    std::vector<voip_params_t> many(VOIP_PARAMS_STORE_MAX_SETTINGS + 1, *s);
    EXPECT_EQ(store_multiple_voip_settings(store_.get(), many.data(), many.size()), PJ_EINVAL);
    EXPECT_EQ(store_->num_settings, 0u);
    EXPECT_EQ(store_->settings[0], nullptr);

    many.resize(VOIP_PARAMS_STORE_MAX_SETTINGS);
    EXPECT_EQ(store_multiple_voip_settings(store_.get(), many.data(), many.size()), PJ_SUCCESS);
    EXPECT_EQ(store_->num_settings, (pj_uint64_t)VOIP_PARAMS_STORE_MAX_SETTINGS);
}

TEST_F(VoipParamsStoreSettingsTest, FirstStoreErrorStopsAndIsReported)
{
    // Replaces the pool after the init with one that has room for a single record, so that the
    // second copy fails.
    store_->pool = tight_pool(1);
    std::vector<voip_params_t> two(2, *make_set(7, "a@b/c"));
    log_.clear();
    EXPECT_EQ(store_multiple_voip_settings(store_.get(), two.data(), 2), PJ_ENOMEM);
    // 70007 is the value of PJ_ENOMEM, and "at 1" is the zero-based index of the set that failed.
    EXPECT_EQ(log_.count("Failed to handle multiple voip settings. 70007 at 1"), 1u);
    EXPECT_NE(store_->settings[0], nullptr);
    EXPECT_EQ(store_->settings[1], nullptr);
    // The count is raised only after all sets are stored. The first set is already in settings[0],
    // but with a count of 0 a selection does not see it.
    EXPECT_EQ(store_->num_settings, 0u);
}

// One selection: the peer asked for, the slot to fill, and the index in settings that should end
// up in it.
struct SelectCase
{
    const char *name;
    const char *peer;       /* NULL: no peer JID */
    int type;
    int expect_index;
};

// Sets 0 to 2 are stored for peer0.1:0 to peer2.1:2. Asking for peer2.1:2 selects index 2, while
// peer2.1:7 matches no whole text and falls back to index 0, as an unknown or missing peer does.
const SelectCase kSelectCases[] = {
    {"third_peer_for_audio", "peer2.1:2@" KO_CALL_JID_DEFAULT_USER_SERVER, VOIP_PARAMS_TYPE_AUDIO, 2},
    {"third_peer_for_video", "peer2.1:2@" KO_CALL_JID_DEFAULT_USER_SERVER, VOIP_PARAMS_TYPE_VIDEO, 2},
    {"second_peer", "peer1.1:1@" KO_CALL_JID_DEFAULT_USER_SERVER, VOIP_PARAMS_TYPE_AUDIO, 1},
    {"unknown_peer_takes_first", "peer9.1:9@" KO_CALL_JID_DEFAULT_USER_SERVER, VOIP_PARAMS_TYPE_AUDIO, 0},
    {"other_device_of_a_peer_takes_first", "peer2.1:7@" KO_CALL_JID_DEFAULT_USER_SERVER, VOIP_PARAMS_TYPE_AUDIO, 0},
    {"no_peer_takes_first", nullptr, VOIP_PARAMS_TYPE_VIDEO, 0},
};

TEST_F(VoipParamsStoreSettingsTest, SelectionFollowsThePeer)
{
    store_peers(3);
    for (const SelectCase &c : kSelectCases) {
        SCOPED_TRACE(c.name);
        // Empties both slots, so that a result left by the case before cannot pass for this one's.
        store_->active_audio = store_->active_video = nullptr;
        ko_call_jid *peer = c.peer ? jid(c.peer) : nullptr;
        ASSERT_EQ(select_active_raw_voip_params(store_.get(), c.type, peer), PJ_SUCCESS);
        // Selection does not copy: the active slot has to hold the very pointer from settings, so
        // a change to one is seen through the other.
        voip_params_t *want = store_->settings[c.expect_index];
        EXPECT_EQ(get_raw_voip_params(store_.get(), c.type), want);
        /* The other type's slot is not touched. */
        EXPECT_EQ(get_raw_voip_params(store_.get(), c.type ? 0 : 1), nullptr);
    }
}

TEST_F(VoipParamsStoreSettingsTest, SelectionWithoutSettingsOrWithAnEmptySlotFails)
{
    log_.clear();
    EXPECT_EQ(select_active_raw_voip_params(nullptr, 0, nullptr), PJ_EINVAL);
    EXPECT_EQ(select_active_raw_voip_params(store_.get(), 0, nullptr), PJ_ENOTFOUND);
    // Two calls were made but one line is logged: a null store is refused without it, and only the
    // empty list reports it.
    EXPECT_EQ(log_.count("cannot find any raw voip params"), 1u);

    store_peers(2);
    // Clearing one type's slot also drops the whole list, so after a clear the settings have to be
    // stored again before a selection can work.
    clear_raw_voip_params(store_.get(), 0);
    EXPECT_EQ(select_active_raw_voip_params(store_.get(), 0, nullptr), PJ_ENOTFOUND)
        << "clearing forgets the stored settings";

    store_->num_settings = 1;       /* a count without its set */
    // A count of 1 over an empty entry is an inner contradiction, so it gets PJ_EBUG rather than
    // PJ_ENOTFOUND, and the slot stays empty.
    EXPECT_EQ(select_active_raw_voip_params(store_.get(), 0, nullptr), PJ_EBUG);
    EXPECT_EQ(get_raw_voip_params(store_.get(), 0), nullptr);
}

TEST(VoipParamsStoreJid, EqualityIsByTextOrIdentity)
{
    ko_call_jid a{}, b{}, c{};
    // The first two texts are equal but sit in different arrays, so a match has to come from the
    // characters; the third differs only after the colon.
    char ta[] = "u.1:1@s", tb[] = "u.1:1@s", tc[] = "u.1:2@s";
    // pj_cstr sets pointer and length without copying, so the arrays have to outlive the
    // comparisons.
    pj_cstr(&a.text, ta);
    pj_cstr(&b.text, tb);
    pj_cstr(&c.text, tc);
    EXPECT_TRUE(ko_call_jid_equals(&a, &a));
    EXPECT_TRUE(ko_call_jid_equals(&a, &b));
    EXPECT_FALSE(ko_call_jid_equals(&a, &c));
    // One null side never equals a JID, on either side, while two nulls count as equal.
    EXPECT_FALSE(ko_call_jid_equals(&a, nullptr));
    EXPECT_FALSE(ko_call_jid_equals(nullptr, &a));
    EXPECT_TRUE(ko_call_jid_equals(nullptr, nullptr));
}

} // namespace
