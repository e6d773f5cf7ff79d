/* The message buffer: verdicts, keeping and replay, rings, ageing, bounds. */
#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_message_buffer.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using ko_test::EngineTest;

const int kNoCall = MESSAGE_BUFFER_NO_CALL;
const int kSomeCall = 2;                /* any state but none */

/* A whole record of one kind. */
struct Record
{
    std::vector<unsigned char> bytes;
    Record(int kind, const std::string &call_id, const std::string &peer = "111.0:1@user.ko.example")
        : bytes(ko_call_msg_get_size(kind))
    {
        EXPECT_EQ(ko_call_msg_init(bytes.data(), bytes.size(), kind), PJ_SUCCESS);
        // At most one byte less than the field is copied, so a long id or JID cannot overwrite the
        // field's last byte, which is left for the terminator.
        std::strncpy(msg()->hdr.call_id, call_id.c_str(), KO_CALL_MSG_CALL_ID_SIZE - 1);
        std::strncpy(msg()->hdr.peer_jid, peer.c_str(), KO_CALL_MSG_JID_SIZE - 1);
    }
    ko_call_msg *msg() { return reinterpret_cast<ko_call_msg *>(bytes.data()); }
    pj_size_t len() const { return bytes.size(); }
    // Unchecked view of the same bytes as a kind's own struct. T has to match the kind given to
    // the constructor, or access may run past the end of the vector.
    template <class T> T *as() { return reinterpret_cast<T *>(bytes.data()); }
};

/* What a replay handed to the handler. */
struct Replayed
{
    int kind;
    std::string call_id;
    pj_uint32_t tag;            /* the Mute record's state, to tell records apart */
};

// Drives a real buffer with a hand-set clock and recording callbacks. pre() plays the arrival of a
// message and returns the verdict; replay() takes out what was kept for a call. The callbacks are
// static and find the test object through the user pointer, then store what they got in sent_,
// settings_calls_ and replayed_. Preprocessing an offer only marks the call as offered, so a test
// calls replay() itself to get the earlier messages.
class MessageBufferTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        pj_log_set_level(4);
        ASSERT_EQ(message_buffer_create(&cp_.factory, &buf_), PJ_SUCCESS);
        // Replaces the time source, so ageing depends on now_ alone and tests can step to the
        // exact limit without waiting.
        message_buffer_set_clock(buf_, &clock, this);
        handler_.send = &on_send;
        handler_.load_settings = &on_settings;
        handler_.user_data = this;
        jpool_ = pool("jids");
    }
    void TearDown() override
    {
        // Runs before the base class teardown because the buffer was created from cp_.factory,
        // which belongs to the base.
        message_buffer_cleanup(buf_);
        EngineTest::TearDown();
    }

    static pj_uint64_t clock(void *user) { return static_cast<MessageBufferTest *>(user)->now_; }
    static pj_status_t on_send(void *user, const ko_call_msg *msg, pj_ssize_t len)
    {
        auto *t = static_cast<MessageBufferTest *>(user);
        const unsigned char *p = reinterpret_cast<const unsigned char *>(msg);
        // Takes a copy of the bytes, since the message is only known to be valid during the call.
        t->sent_.emplace_back(p, p + len);
        return PJ_SUCCESS;
    }
    static pj_status_t on_settings(void *user, const char *call_id, message_buffer_settings_t *out)
    {
        auto *t = static_cast<MessageBufferTest *>(user);
        t->settings_calls_.push_back(call_id);
        *out = t->settings_;
        // The values are written to out even when the status is a failure, which lets a test show
        // that the buffer ignores them in that case.
        return t->settings_status_;
    }
    static pj_status_t on_replay(void *user, ko_call_msg *msg, pj_size_t len)
    {
        auto *t = static_cast<MessageBufferTest *>(user);
        // A kept record has to come back whole, with the size that belongs to its kind.
        EXPECT_EQ(len, ko_call_msg_get_size(msg->hdr.kind));
        pj_uint32_t tag = msg->hdr.kind == kMessageTypeMute
                              ? reinterpret_cast<ko_call_mute_t *>(msg)->state
                              : 0;
        t->replayed_.push_back({msg->hdr.kind, msg->hdr.call_id, tag});
        // Runs after the record has been noted, so a hook that calls the buffer again does not
        // disturb what this replay has logged so far.
        if (t->during_replay_)
            t->during_replay_(msg, len);
        return PJ_SUCCESS;
    }

    int pre(Record &r, pj_bool_t is_caller = PJ_FALSE, int state = kNoCall,
            const char *current = "")
    {
        return message_buffer_preprocess(buf_, &handler_, state, is_caller, current, r.msg(),
                                         r.len());
    }
    std::vector<Replayed> replay(const char *call_id)
    {
        // Only the list of records is cleared. count_ runs on across calls, because the buffer
        // adds to it instead of setting it.
        replayed_.clear();
        message_buffer_process_buffered_messages(buf_, &on_replay, this, call_id, &count_);
        return replayed_;
    }
    void settings(int callee_buffering, int log_level = 0, int multi_device = 0)
    {
        // The order follows message_buffer_settings_t: callee buffering, call log level,
        // multi-device mode. Leaving out the last argument turns multi-device mode off, although
        // the fixture starts with it on.
        settings_ = {callee_buffering, log_level, multi_device};
        buf_->settings_loaded = 0;      /* read again on the next arrival */
    }
    // The JID lives in jpool_, not in the record that points to it, so it stays valid after the
    // Record is gone.
    ko_call_jid *device(const char *user, int agent, int dev)
    {
        ko_call_jid *j = nullptr;
        EXPECT_EQ(ko_call_jid_create_device(jpool_, &j, user, agent, dev), PJ_SUCCESS);
        return j;
    }
    static Record mute(const std::string &call_id, pj_uint32_t tag)
    {
        Record r(kMessageTypeMute, call_id);
        r.as<ko_call_mute_t>()->state = tag;
        return r;
    }

    MessageBuffer *buf_ = nullptr;
    message_buffer_send_handler_t handler_{};
    message_buffer_settings_t settings_{1, 0, 1};
    pj_status_t settings_status_ = PJ_SUCCESS;
    std::vector<std::string> settings_calls_;
    std::vector<std::vector<unsigned char>> sent_;
    std::vector<Replayed> replayed_;
    std::function<void(ko_call_msg *, pj_size_t)> during_replay_;
    pj_int32_t count_ = 0;
    pj_uint64_t now_ = 1000;
    pj_pool_t *jpool_ = nullptr;
};

/* ------------------------------------------------------- early messages */

TEST_F(MessageBufferTest, CalleeTransportBeforeOfferFollowsTheBufferingSetting)
{
    struct Case
    {
        int buffering;
        int verdict;
        size_t replayed;
    } cases[] = {{0, MESSAGE_BUFFER_GO_ON, 0}, {1, MESSAGE_BUFFER_KEPT, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.buffering);
        settings(c.buffering);
        // Each row gets its own call id. With a shared id, the offer of the first row would
        // already have opened the call for the second.
        std::string id = "t" + std::to_string(c.buffering);
        Record transport(kMessageTypeTransport, id);
        // With buffering off the early transport passes through and nothing is left to replay;
        // with it on the message is held until the offer has been seen.
        EXPECT_EQ(pre(transport), c.verdict);
        Record offer(kMessageTypeOffer, id);
        EXPECT_EQ(pre(offer), MESSAGE_BUFFER_GO_ON);
        auto got = replay(id.c_str());
        ASSERT_EQ(got.size(), c.replayed);
        if (c.replayed) {
            EXPECT_EQ(got[0].kind, kMessageTypeTransport);
            EXPECT_EQ(got[0].call_id, id);
            EXPECT_TRUE(log_.contains("Buffering message: "));
        }
        /* Once the offer was seen the call's messages go on. */
        EXPECT_EQ(pre(transport), MESSAGE_BUFFER_GO_ON);
    }
}

TEST_F(MessageBufferTest, TerminateBeforeOfferMakesTheOfferATerminatedOne)
{
    struct Case
    {
        int buffering;
        int offer_verdict;
    } cases[] = {{1, MESSAGE_BUFFER_TERMINATED_OFFER}, {0, MESSAGE_BUFFER_GO_ON}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.buffering);
        settings(c.buffering);
        std::string id = "term" + std::to_string(c.buffering);
        Record terminate(kMessageTypeTerminate, id);
        log_.clear();
        // Verdict and ring entry are the same with buffering on or off. The setting decides only
        // what happens to the offer that follows.
        EXPECT_EQ(pre(terminate), MESSAGE_BUFFER_KEPT);
        EXPECT_TRUE(log_.contains("Recording terminate"));
        EXPECT_TRUE(message_buffer_ring_contains(id.c_str(), buf_->terminated_ids));
        Record offer(kMessageTypeOffer, id);
        EXPECT_EQ(pre(offer), c.offer_verdict);
        /* Other kinds of a terminated call are dropped. */
        Record transport(kMessageTypeTransport, id);
        if (c.buffering) {
            EXPECT_EQ(pre(transport), MESSAGE_BUFFER_DROP);
            EXPECT_TRUE(log_.contains("MessageBuffer Ignoring message: "));
        }
    }
}

TEST_F(MessageBufferTest, GroupCallTerminateIsNotRecorded)
{
    // The peer JID ending in "@call" is what marks this as a group call. Its id must stay out of
    // the terminated ring, or a later offer for the same call would be taken for a terminated one.
    Record terminate(kMessageTypeTerminate, "g7", "g7@call");
    EXPECT_EQ(pre(terminate), MESSAGE_BUFFER_KEPT);
    EXPECT_TRUE(log_.contains("Ignoring terminate for group calls g7"));
    EXPECT_FALSE(message_buffer_ring_contains("g7", buf_->terminated_ids));
}

TEST_F(MessageBufferTest, CallerPreacceptBeforeOfferAckIsReplayedAfterIt)
{
    // Callee buffering is off to show that the caller's side does not depend on it: messages of
    // the current call wait for the offer ack in any case.
    settings(0);
    Record preaccept(kMessageTypePreaccept, "c1");
    EXPECT_EQ(pre(preaccept, PJ_TRUE, kSomeCall, "c1"), MESSAGE_BUFFER_KEPT);
    /* Not for our call, and no callee buffering: goes on. */
    Record other(kMessageTypePreaccept, "c2");
    EXPECT_EQ(pre(other, PJ_TRUE, kSomeCall, "c1"), MESSAGE_BUFFER_GO_ON);

    Record ack(kMessageTypeOfferAck, "c1");
    EXPECT_EQ(pre(ack, PJ_TRUE, kSomeCall, "c1"), MESSAGE_BUFFER_GO_ON);
    auto got = replay("c1");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, kMessageTypePreaccept);
    EXPECT_EQ(count_, 1);
    // The ack has opened the call, so the same preaccept that was held before now passes.
    EXPECT_EQ(pre(preaccept, PJ_TRUE, kSomeCall, "c1"), MESSAGE_BUFFER_GO_ON);
}

/* A kept record is a deep copy: it outlives the pool of the incoming one. */
TEST_F(MessageBufferTest, KeptRecordOwnsItsJids)
{
    settings(1);
    pj_pool_t *in = pool("in");
    Record r = mute("deep", 9);
    ko_call_jid *dev = nullptr;
    ASSERT_EQ(ko_call_jid_create_device(in, &dev, "222", 0, 0), PJ_SUCCESS);
    r.msg()->hdr.peer_device_jid = dev;
    ASSERT_EQ(pre(r), MESSAGE_BUFFER_KEPT);
    const pj_str_t *orig = ko_call_jid_get_str(dev);
    const std::string want(orig->ptr, (size_t)orig->slen);
    ko_call_jid *seen = nullptr;
    std::string text;
    during_replay_ = [&](ko_call_msg *m, pj_size_t) {
        seen = m->hdr.peer_device_jid;
        const pj_str_t *s = ko_call_jid_get_str(seen);
        // The text is copied inside the handler because this was the only kept record: once the
        // list is empty the buffer may reset its pool. After the replay, seen is compared as a
        // pointer and no longer followed.
        if (s)
            text.assign(s->ptr, (size_t)s->slen);
    };
    Record offer(kMessageTypeOffer, "deep");
    pre(offer);
    replay("deep");
    ASSERT_NE(seen, nullptr);
    EXPECT_NE(seen, dev);
    EXPECT_EQ(text, want);
}

/* ------------------------------------------------------------- replay */

TEST_F(MessageBufferTest, ReplayTakesOnlyTheCallsRecordsInArrivalOrder)
{
    settings(1);
    Record a1 = mute("a", 1), b1 = mute("b", 2), a2 = mute("a", 3), a3 = mute("a", 4);
    for (Record *r : {&a1, &b1, &a2, &a3})
        ASSERT_EQ(pre(*r), MESSAGE_BUFFER_KEPT);
    count_ = 5;
    // No offer came first. Replay selects by call id alone, and deciding when to replay is up to
    // the caller.
    auto got = replay("a");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].tag, 1u);
    EXPECT_EQ(got[1].tag, 3u);
    EXPECT_EQ(got[2].tag, 4u);
    // The three records are added to the 5 already there. The empty replay below adds nothing, so
    // the count stays 8.
    EXPECT_EQ(count_, 8);
    EXPECT_EQ(buf_->kept_count, 1u);
    EXPECT_TRUE(replay("a").empty());
    EXPECT_EQ(count_, 8);

    /* Without a handler the records still leave and are counted. */
    pj_int32_t n = 0;
    // A null handler is the way to discard a call's records. Other tests use it to empty the list
    // between rows.
    message_buffer_process_buffered_messages(buf_, nullptr, nullptr, "b", &n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(buf_->kept_count, 0u);
    EXPECT_TRUE(log_.contains("message_buffer_process_buffered_messages processing MESSAGE: "));
}

/* The handler is the dispatcher, which runs the buffer again: ageing that
 * empties the list must not reset the pool under the record being
 * replayed, and what it keeps meanwhile waits for the next replay. */
TEST_F(MessageBufferTest, ReplayHandlerMayRunTheBufferAgain)
{
    settings(1);
    Record a = mute("a", 1), b = mute("b", 2);
    ASSERT_EQ(pre(a), MESSAGE_BUFFER_KEPT);
    ASSERT_EQ(pre(b), MESSAGE_BUFFER_KEPT);
    now_ += MESSAGE_BUFFER_MAX_AGE_MS;  /* both at the limit, still kept */
    Record late = mute("a", 7);
    pj_uint32_t state_after = 0;
    bool once = true;
    during_replay_ = [&](ko_call_msg *m, pj_size_t) {
        // Limits the nested arrivals to the first record. If the replay wrongly went on to the
        // record kept meanwhile, the hook would not feed the buffer again, and the size check
        // below would report the error.
        if (!once)
            return;
        once = false;
        // One millisecond past the limit, so the next arrival drops b. As a is already being
        // replayed, the list is empty for a moment before late is kept.
        now_ += 1;                      /* b ages out now */
        EXPECT_EQ(pre(late), MESSAGE_BUFFER_KEPT);
        Record other(kMessageTypeTransport, "z");
        pre(other);
        // Read after both nested arrivals: the value is still 1 only if the memory of the record
        // in hand was neither reset nor reused.
        state_after = reinterpret_cast<ko_call_mute_t *>(m)->state;
    };
    auto got = replay("a");
    // One record, not two: late was kept during this replay and comes out in the next one, with
    // tag 7.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(state_after, 1u);
    got = replay("a");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tag, 7u);
    EXPECT_TRUE(replay("b").empty());
}

/* -------------------------------------------------------------- rings */

TEST_F(MessageBufferTest, RingKeepsTheLastThirtyIds)
{
    char ring[MESSAGE_BUFFER_RING_SIZE][MESSAGE_BUFFER_CALL_ID_SIZE] = {};
    pj_int32_t pos = 0;
    for (int i = 0; i < MESSAGE_BUFFER_RING_SIZE; ++i)
        message_buffer_ring_add(("id" + std::to_string(i)).c_str(), ring, &pos);
    // Thirty additions fill every slot and bring the position back to 0, so the next new id
    // replaces the oldest.
    EXPECT_EQ(pos, 0);
    message_buffer_ring_add("id5", ring, &pos);       /* held already */
    // An id already held takes no second slot and does not move the position; otherwise repeats
    // would push out other calls.
    EXPECT_EQ(pos, 0);
    for (int i = 0; i < MESSAGE_BUFFER_RING_SIZE; ++i)
        EXPECT_TRUE(message_buffer_ring_contains(("id" + std::to_string(i)).c_str(), ring)) << i;
    message_buffer_ring_add("id30", ring, &pos);
    EXPECT_EQ(pos, 1);
    // The new id went into slot 0, where id0 was. id1 in slot 1 is now the oldest.
    EXPECT_FALSE(message_buffer_ring_contains("id0", ring));
    EXPECT_TRUE(message_buffer_ring_contains("id1", ring));
    EXPECT_TRUE(message_buffer_ring_contains("id30", ring));

    /* Ids compare over 64 characters: a longer id is held by its first 63. */
    const std::string longest(63, 'x');
    message_buffer_ring_add((longest + "tail").c_str(), ring, &pos);
    EXPECT_TRUE(message_buffer_ring_contains(longest.c_str(), ring));

    message_buffer_ring_remove("id1", ring);
    EXPECT_FALSE(message_buffer_ring_contains("id1", ring));

    /* A corrupt position starts over instead of writing past the ring. */
    pos = 1000;
    message_buffer_ring_add("fresh", ring, &pos);
    // Slot 0 is written and the position steps on to 1, just as with an unused ring.
    EXPECT_EQ(pos, 1);
    EXPECT_STREQ(ring[0], "fresh");
}

/* Empty slots must not match a message without a call id. */
TEST_F(MessageBufferTest, EmptyCallIdIsNeverInARing)
{
    char ring[MESSAGE_BUFFER_RING_SIZE][MESSAGE_BUFFER_CALL_ID_SIZE] = {};
    pj_int32_t pos = 0;
    EXPECT_FALSE(message_buffer_ring_contains("", ring));
    message_buffer_ring_add("", ring, &pos);
    // An empty id is not stored either, so it takes no slot from a real call.
    EXPECT_EQ(pos, 0);

    settings(1);
    Record offer(kMessageTypeOffer, "");
    EXPECT_EQ(pre(offer), MESSAGE_BUFFER_GO_ON);
    Record transport(kMessageTypeTransport, "");
    // The offer without an id passed but left no trace, so this transport still counts as one that
    // came before its offer.
    EXPECT_EQ(pre(transport), MESSAGE_BUFFER_KEPT);
}

TEST_F(MessageBufferTest, ThirtyFirstTerminatedCallForgetsTheOldest)
{
    settings(1);
    // The bound is inclusive, which makes 31 ids, call0 to call30. The last one lands in the slot
    // of call0, so that call's offer passes as new, while call1 is still known as terminated.
    for (int i = 0; i <= MESSAGE_BUFFER_RING_SIZE; ++i)
        message_buffer_record_call_end(buf_, PJ_FALSE, ("call" + std::to_string(i)).c_str());
    Record oldest(kMessageTypeOffer, "call0"), next(kMessageTypeOffer, "call1");
    EXPECT_EQ(pre(oldest), MESSAGE_BUFFER_GO_ON);
    EXPECT_EQ(pre(next), MESSAGE_BUFFER_TERMINATED_OFFER);
}

TEST_F(MessageBufferTest, CallEndOfAGroupCallForgetsItsOffer)
{
    settings(1);
    Record offer(kMessageTypeOffer, "grp");
    ASSERT_EQ(pre(offer), MESSAGE_BUFFER_GO_ON);
    Record transport(kMessageTypeTransport, "grp");
    EXPECT_EQ(pre(transport), MESSAGE_BUFFER_GO_ON);
    // With the group flag set, the end of the call removes its id from the offered calls and does
    // not add it to the terminated ones. The same transport that went on before is therefore kept
    // again, and a new offer gets GO_ON instead of TERMINATED_OFFER.
    message_buffer_record_call_end(buf_, PJ_TRUE, "grp");
    EXPECT_FALSE(message_buffer_ring_contains("grp", buf_->terminated_ids));
    EXPECT_EQ(pre(transport), MESSAGE_BUFFER_KEPT);
    /* The group call's offer may come again. */
    EXPECT_EQ(pre(offer), MESSAGE_BUFFER_GO_ON);
}

/* -------------------------------------------------------------- ageing */

TEST_F(MessageBufferTest, EntriesAgeOnTheNextArrival)
{
    struct Case
    {
        pj_uint64_t age;
        // An age equal to the limit still counts as fresh; one millisecond more removes the entry.
        size_t left;
    } cases[] = {{MESSAGE_BUFFER_MAX_AGE_MS, 1}, {MESSAGE_BUFFER_MAX_AGE_MS + 1, 0}};
    settings(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age);
        Record r = mute("old", 1);
        ASSERT_EQ(pre(r), MESSAGE_BUFFER_KEPT);
        now_ += c.age;
        /* Any arrival ages, no call end needed. */
        Record other(kMessageTypeMute, "unrelated");
        other.as<ko_call_mute_t>()->state = 0;
        message_buffer_preprocess(buf_, &handler_, kNoCall, PJ_FALSE, "", other.msg(),
                                  other.len());
        // Clears the message that only served to trigger ageing, so it is not left over for the
        // next row. The null count pointer is allowed.
        message_buffer_process_buffered_messages(buf_, nullptr, nullptr, "unrelated", nullptr);
        EXPECT_EQ(replay("old").size(), c.left);
    }
}

TEST_F(MessageBufferTest, AgeingThatEmptiesTheListFreesTheEntries)
{
    settings(1);
    // Baseline of the pool before anything is kept. A pool cannot give back single blocks, so the
    // used size returns to this value only by a reset once the list is empty.
    const pj_size_t empty = pj_pool_get_used_size(buf_->internal_pool);
    for (int i = 0; i < 10; ++i) {
        Record t(kMessageTypeTransport, "k" + std::to_string(i));
        ASSERT_EQ(pre(t), MESSAGE_BUFFER_KEPT);
    }
    EXPECT_GT(pj_pool_get_used_size(buf_->internal_pool), empty);
    now_ += MESSAGE_BUFFER_MAX_AGE_MS + 1;
    message_buffer_remove_old_entries(buf_);
    EXPECT_EQ(buf_->kept_count, 0u);
    EXPECT_EQ(pj_pool_get_used_size(buf_->internal_pool), empty);
    EXPECT_TRUE(log_.contains("message_buffer_remove_old_entries Size of cache is 10"));
}

/* A clock that goes back does not age anything at once. */
TEST_F(MessageBufferTest, ClockGoingBackKeepsEntries)
{
    settings(1);
    now_ = 5000000;
    Record r = mute("back", 1);
    ASSERT_EQ(pre(r), MESSAGE_BUFFER_KEPT);
    // The times are unsigned: 0 minus 5000000 would wrap to a huge age, far above the limit, if
    // the buffer subtracted without looking at the order.
    now_ = 0;
    message_buffer_remove_old_entries(buf_);
    EXPECT_EQ(buf_->kept_count, 1u);
}

/* -------------------------------------------------------------- bounds */

TEST_F(MessageBufferTest, EntryCountIsBounded)
{
    settings(1);
    for (unsigned i = 0; i < MESSAGE_BUFFER_MAX_ENTRIES; ++i) {
        Record r = mute("many", i);
        ASSERT_EQ(pre(r), MESSAGE_BUFFER_KEPT) << i;
    }
    Record extra = mute("many", 999);
    log_.clear();
    // A full buffer refuses the newcomer and does not push out an older record, so the replay
    // below yields tags 0 up to the last one that fitted, in order.
    EXPECT_EQ(pre(extra), MESSAGE_BUFFER_DROP);
    EXPECT_TRUE(log_.contains("MessageBuffer full"));
    auto got = replay("many");
    ASSERT_EQ(got.size(), (size_t)MESSAGE_BUFFER_MAX_ENTRIES);
    for (unsigned i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].tag, i);
    /* Room again once replayed. */
    EXPECT_EQ(pre(extra), MESSAGE_BUFFER_KEPT);
}

/* Replayed records' memory stays in the pool while others wait; the pool
 * may not grow past its bound that way, and frees itself once the list
 * empties. */
TEST_F(MessageBufferTest, PoolBytesAreBounded)
{
    settings(1);
    // Holds the list open for the whole loop. Without it, each replay of "churn" would empty the
    // list and reset the pool, and the byte bound would never be reached.
    Record stays = mute("stays", 1);
    ASSERT_EQ(pre(stays), MESSAGE_BUFFER_KEPT);
    int verdict = MESSAGE_BUFFER_KEPT;
    int rounds = 0;
    // The round limit only ends the loop if the bound is missing; the verdict check after it then
    // fails.
    while (verdict == MESSAGE_BUFFER_KEPT && rounds < 100000) {
        Record big(kMessageTypeGroupInfo, "churn");
        verdict = pre(big);
        // Takes the record out at once, so the entry count stays low and the pool bytes are what
        // stops the loop.
        message_buffer_process_buffered_messages(buf_, nullptr, nullptr, "churn", nullptr);
        ++rounds;
    }
    EXPECT_EQ(verdict, MESSAGE_BUFFER_DROP);
    // More than one round means that at least one record was kept before the refusal, so the drop
    // comes from growth and not from the record itself.
    EXPECT_GT(rounds, 1);
    EXPECT_LE(pj_pool_get_used_size(buf_->internal_pool), (pj_size_t)MESSAGE_BUFFER_MAX_BYTES);
    EXPECT_TRUE(log_.contains("MessageBuffer full"));

    ASSERT_EQ(replay("stays").size(), 1u);
    Record big(kMessageTypeGroupInfo, "churn");
    // Replaying "stays" emptied the list, which freed the pool, so the same kind of record fits
    // again.
    EXPECT_EQ(pre(big), MESSAGE_BUFFER_KEPT);
}

// Repeats one keep with a pool factory that fails at different points, until a run gets through.
// Keeping must be all or nothing: either the whole record is in the list with its JIDs copied, or
// the result is PJ_ENOMEM and the list is as empty as before.
TEST_F(MessageBufferTest, KeepFailingPoolLeavesTheListAlone)
{
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 1), PJ_SUCCESS);   /* the internal pool */
    pj_pool_t *in = pool("in");
    ko_call_jid *dev = device("333", 0, 0);
    ko_call_jid *creator = nullptr;
    ASSERT_EQ(ko_call_jid_create_device(in, &creator, "444", 0, 0), PJ_SUCCESS);
    bool whole = false;
    do {
        SCOPED_TRACE("run " + std::to_string(f.runs));
        MessageBuffer *b = nullptr;
        // Creation has to succeed in every run, so the failure under test falls into the keep and
        // not into the setup.
        ASSERT_EQ(message_buffer_create(&f.base, &b), PJ_SUCCESS);
        Record r = mute("fp", 4);
        // Both JID pointers are set so that the keep has to copy two JIDs besides the record,
        // which gives more places where memory can run out.
        r.msg()->hdr.peer_device_jid = dev;
        r.msg()->hdr.call_creator_device_jid = creator;
        // Called directly instead of through pre(), because the verdict would hide the status
        // code.
        pj_status_t st = message_buffer_keep(b, r.msg(), r.len());
        if (st == PJ_SUCCESS) {
            whole = true;
            EXPECT_EQ(b->kept_count, 1u);
            message_buffer_entry_t *e = (message_buffer_entry_t *)b->kept.next;
            EXPECT_EQ(e->len, r.len());
            EXPECT_EQ(reinterpret_cast<ko_call_mute_t *>(e->msg)->state, 4u);
            // Compared by value, since the kept record has its own copy of the JID.
            EXPECT_TRUE(ko_call_jid_equals(e->msg->hdr.call_creator_device_jid, creator));
        } else {
            EXPECT_EQ(st, PJ_ENOMEM);
            EXPECT_EQ(b->kept_count, 0u);
            EXPECT_TRUE(pj_list_empty(&b->kept));
        }
        pj_int32_t n = 0;
        message_buffer_process_buffered_messages(b, nullptr, nullptr, "fp", &n);
        // A failed keep must not leave a half-built entry behind that a replay would hand out or
        // count.
        EXPECT_EQ(n, st == PJ_SUCCESS ? 1 : 0);
        // Each run builds its own buffer from f, so it is released before the next run and before
        // the factory is destroyed.
        message_buffer_cleanup(b);
    } while (ko_fail_pool_next_run(&f));
    EXPECT_TRUE(whole);
    // Guards the test itself: with fewer runs the failing paths would hardly have been visited.
    EXPECT_GT(f.runs, 2u);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

TEST_F(MessageBufferTest, KeepRefusesARecordThatIsNotWhole)
{
    Record r = mute("short", 1);
    // One byte short is enough to be refused. Replay passes records on as full structs of their
    // kind, so a shorter one would let the reader run past its end.
    EXPECT_EQ(message_buffer_keep(buf_, r.msg(), r.len() - 1), PJ_EINVAL);
    EXPECT_EQ(message_buffer_keep(buf_, nullptr, r.len()), PJ_EINVAL);
    EXPECT_EQ(message_buffer_preprocess(buf_, &handler_, kNoCall, PJ_FALSE, "", r.msg(),
                                        r.len() - 1),
              MESSAGE_BUFFER_DROP);
    EXPECT_EQ(message_buffer_preprocess(buf_, &handler_, kNoCall, PJ_FALSE, "", nullptr, 0),
              MESSAGE_BUFFER_DROP);
    EXPECT_EQ(buf_->kept_count, 0u);
}

/* ------------------------------------------- terminate of our own call */

TEST_F(MessageBufferTest, CallerTerminateOfTheCurrentCallBeforeOfferAckGoesOn)
{
    struct Case
    {
        const char *name;
        pj_bool_t is_caller;
        const char *id;
        int verdict;
        bool recorded;
    } cases[] = {
        {"caller, current call", PJ_TRUE, "cur", MESSAGE_BUFFER_GO_ON, false},
        {"caller, other call", PJ_TRUE, "other", MESSAGE_BUFFER_KEPT, true},
        {"callee, current id", PJ_FALSE, "cur2", MESSAGE_BUFFER_KEPT, true},
    };
    settings(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Record terminate(kMessageTypeTerminate, c.id);
        // In the callee row the current id equals the message's own id, so the role is the only
        // reason why that terminate is held and recorded while the caller's goes on.
        std::string current = c.is_caller ? "cur" : c.id;
        EXPECT_EQ(pre(terminate, c.is_caller, kSomeCall, current.c_str()), c.verdict);
        EXPECT_EQ(message_buffer_ring_contains(c.id, buf_->terminated_ids) != 0, c.recorded);
    }
}

/* ------------------------------------------------- settings and filters */

TEST_F(MessageBufferTest, SettingsAreReadOnceAndAgainForEachOffer)
{
    settings(1);
    Record a = mute("s", 1);
    pre(a);
    pre(a);
    // Two arrivals, one call: once loaded, the settings are used again without asking the
    // callback.
    ASSERT_EQ(settings_calls_.size(), 1u);
    EXPECT_EQ(settings_calls_[0], "s");
    EXPECT_TRUE(log_.contains(
        "MessageBuffer Application settings loaded enable_callee_message_buffer is 1"));
    EXPECT_TRUE(message_buffer_callee_buffering_enabled(buf_));

    /* A failing callback leaves the flags; an offer asks again. */
    settings_ = {0, 0, 0};
    settings_status_ = PJ_EINVAL;
    Record offer(kMessageTypeOffer, "s2");
    pre(offer);
    EXPECT_EQ(settings_calls_.size(), 2u);
    EXPECT_TRUE(message_buffer_callee_buffering_enabled(buf_));
    settings_status_ = PJ_SUCCESS;
    Record ack(kMessageTypeOfferAck, "s3");
    pre(ack);
    EXPECT_EQ(settings_calls_.size(), 3u);
    // This call succeeded, so the zeros now apply and buffering is off.
    EXPECT_FALSE(message_buffer_callee_buffering_enabled(buf_));

    /* Without a callback everything is off. */
    buf_->callee_buffering = 1;
    buf_->settings_loaded = 0;
    message_buffer_send_handler_t none = {&on_send, nullptr, this};
    Record t(kMessageTypeTransport, "s4");
    EXPECT_EQ(message_buffer_preprocess(buf_, &none, kNoCall, PJ_FALSE, "", t.msg(), t.len()),
              MESSAGE_BUFFER_GO_ON);
    EXPECT_FALSE(message_buffer_callee_buffering_enabled(buf_));
    EXPECT_FALSE(message_buffer_callee_buffering_enabled(nullptr));
}

TEST_F(MessageBufferTest, OnlyPrimaryDevicesOutsideMultiDeviceMode)
{
    struct Case
    {
        int multi_device;
        int agent, dev;
        int verdict;
    } cases[] = {
        {0, 0, 1, MESSAGE_BUFFER_DROP},
        {0, 1, 0, MESSAGE_BUFFER_DROP},
        {0, 0, 0, MESSAGE_BUFFER_KEPT},
        {1, 0, 1, MESSAGE_BUFFER_KEPT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.multi_device) + " " + std::to_string(c.agent) + ":" +
                     std::to_string(c.dev));
        settings(1, 0, c.multi_device);
        Record r = mute("dev", 1);
        r.msg()->hdr.peer_device_jid = device("555", c.agent, c.dev);
        EXPECT_EQ(pre(r), c.verdict);
    }
}

TEST_F(MessageBufferTest, LegacyGroupInfoEndsOnlyTheCurrentCall)
{
    struct Case
    {
        int multi_device;
        int state;
        const char *current;
        int verdict;
    } cases[] = {
        {0, kSomeCall, "leg", MESSAGE_BUFFER_END_CALL},
        {0, kSomeCall, "another", MESSAGE_BUFFER_DROP},
        {0, kNoCall, "", MESSAGE_BUFFER_DROP},
        {1, kSomeCall, "leg", MESSAGE_BUFFER_KEPT},     /* not the legacy rule */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.current) + " " + std::to_string(c.multi_device));
        settings(1, 0, c.multi_device);
        Record gi(kMessageTypeGroupInfo, "leg");
        // This field selects the legacy rule; the other group info records in these tests leave it
        // alone.
        gi.as<ko_call_group_info_msg_t>()->group_info.user_format = 1;
        EXPECT_EQ(pre(gi, PJ_FALSE, c.state, c.current), c.verdict);
        message_buffer_process_buffered_messages(buf_, nullptr, nullptr, "leg", nullptr);
    }
    EXPECT_TRUE(sent_.empty());
}

TEST_F(MessageBufferTest, GroupCallLogUpdatesForCallsNotOurs)
{
    struct Case
    {
        const char *name;
        int log_level;
        int kind;
        const char *peer;
        int state;
        const char *current;
        int verdict;
    } cases[] = {
        {"terminate, no call", 2, kMessageTypeTerminate, "gc@call", kNoCall, "",
         MESSAGE_BUFFER_CALL_LOG_UPDATE},
        {"group info, other call", 3, kMessageTypeGroupInfo, "gc@call", kSomeCall, "x",
         MESSAGE_BUFFER_CALL_LOG_UPDATE},
        {"terminate of the current call", 2, kMessageTypeTerminate, "gc@call", kSomeCall, "gc",
         MESSAGE_BUFFER_KEPT},
        {"level 1", 1, kMessageTypeTerminate, "gc@call", kNoCall, "", MESSAGE_BUFFER_KEPT},
        {"other kind goes on to the later steps", 2, kMessageTypeMute, "gc@call", kNoCall, "",
         MESSAGE_BUFFER_KEPT},
        /* Last: it records the call as terminated. */
        {"not from the call JID", 2, kMessageTypeTerminate, "9@user.ko.example", kNoCall, "",
         MESSAGE_BUFFER_KEPT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        settings(1, c.log_level, 0);
        Record r(c.kind, "gc", c.peer);
        EXPECT_EQ(pre(r, PJ_FALSE, c.state, c.current), c.verdict);
        message_buffer_process_buffered_messages(buf_, nullptr, nullptr, "gc", nullptr);
    }
    EXPECT_TRUE(log_.contains("MessageBuffer updating call log from message type 17"));
    EXPECT_TRUE(sent_.empty());
}

/* The server learns that this device is not in a group call it reports. */
TEST_F(MessageBufferTest, MultiDeviceGroupInfoWithoutCallSendsTerminateToTheCall)
{
    // Multi-device mode with no call in progress is the combination that triggers the reply. The
    // two checks at the end change one of them each and expect no message.
    settings(1, 0, 1);
    Record gi(kMessageTypeGroupInfo, "c0ffee", "c0ffee@call");
    ko_call_jid *creator = device("777", 0, 3);
    gi.msg()->hdr.call_creator_device_jid = creator;
    EXPECT_EQ(pre(gi), MESSAGE_BUFFER_DROP);
    ASSERT_EQ(sent_.size(), 1u);

    static_assert(sizeof(void *) != 8 || sizeof(ko_call_terminate_t) == 376,
                  "the terminate record is 376 bytes");
    // The expected record is zero except for four fields, and all bytes are compared, so stray
    // data anywhere in the sent terminate fails the test. The peer of the terminate is the call
    // JID of the group info.
    std::vector<unsigned char> want(sizeof(ko_call_terminate_t), 0);
    want[0] = kMessageTypeTerminate;
    std::memcpy(&want[offsetof(ko_call_common_header_t, call_id)], "c0ffee", 6);
    std::memcpy(&want[offsetof(ko_call_common_header_t, peer_jid)], "c0ffee@call", 11);
    // The pointer itself is compared: the terminate carries the JID of the incoming message, not a
    // copy of it.
    std::memcpy(&want[offsetof(ko_call_common_header_t, call_creator_device_jid)], &creator,
                sizeof(creator));
    EXPECT_EQ(sent_[0], want);
    EXPECT_EQ(buf_->kept_count, 0u);

    /* With a call in progress nothing is sent. */
    sent_.clear();
    EXPECT_EQ(pre(gi, PJ_FALSE, kSomeCall, "mine"), MESSAGE_BUFFER_KEPT);
    EXPECT_TRUE(sent_.empty());
    /* Nor without multi-device mode. */
    settings(1, 0, 0);
    EXPECT_EQ(pre(gi), MESSAGE_BUFFER_KEPT);
    EXPECT_TRUE(sent_.empty());
}

TEST_F(MessageBufferTest, NoSendHandlerMeansNoSettingsAndNothingSent)
{
    Record r(kMessageTypeGroupInfo, "n1", "n1@call");
    // Set directly because a null handler offers no callback to load from; marking the settings as
    // loaded keeps multi_device at 1. The message then reaches the step that would send a
    // terminate, finds no sender, logs this and still returns DROP.
    buf_->settings_loaded = 1;
    buf_->multi_device = 1;
    EXPECT_EQ(message_buffer_preprocess(buf_, nullptr, kNoCall, PJ_FALSE, "", r.msg(), r.len()),
              MESSAGE_BUFFER_DROP);
    EXPECT_TRUE(log_.contains("MessageBuffer no sender for the terminate of call n1"));
}

TEST_F(MessageBufferTest, CleanupLogsAndNullIsHarmless)
{
    // Each of these calls has to accept a null buffer and return without doing anything, so a
    // caller may use them before creation or after a failed one.
    message_buffer_cleanup(nullptr);
    message_buffer_remove_old_entries(nullptr);
    message_buffer_record_call_end(nullptr, PJ_FALSE, "x");
    message_buffer_process_buffered_messages(nullptr, nullptr, nullptr, "x", nullptr);
    EXPECT_EQ(message_buffer_create(nullptr, &buf_), PJ_EINVAL);
    MessageBuffer *b = nullptr;
    ASSERT_EQ(message_buffer_create(&cp_.factory, &b), PJ_SUCCESS);
    message_buffer_cleanup(b);
    EXPECT_TRUE(log_.contains("MessageBuffer clean up"));
}

} // namespace
