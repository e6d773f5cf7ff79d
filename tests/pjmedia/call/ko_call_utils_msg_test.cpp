/* The call utilities over JIDs and signaling message records. */
#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ko_test::EngineTest;

// The struct holds a JID pointer per participant, so its size depends on pointer width; the first
// operand lets the check pass where pointers are not 8 bytes. 652 is not a multiple of 8, so the
// layout is packed tighter than natural pointer alignment, and adding, widening or reordering a
// field can break this line.
static_assert(sizeof(void *) != 8 || sizeof(ko_missed_call_participants_t) == 652,
              "the application reads 652 bytes");

// An empty slot gives "<null>" rather than an empty string, so comparing lists of texts also shows
// whether a slot holds a JID at all. The copy is built from the length because a pj_str_t need not
// end in a NUL.
std::string text_of(const ko_call_jid *j)
{
    const pj_str_t *s = ko_call_jid_get_str(j);
    return s ? std::string(s->ptr, (size_t)s->slen) : std::string("<null>");
}

/* A record buffer big enough for any kind. */
struct Record
{
    std::vector<unsigned char> bytes;
    // A kind without a record has size 0 and gets 256 zeroed bytes instead, which leaves every JID
    // slot in them null. Such a buffer cannot go through ko_call_msg_init, so the low byte of the
    // kind is stored by hand; kind -1 becomes 0xFF.
    explicit Record(int kind) : bytes(ko_call_msg_get_size(kind) ? ko_call_msg_get_size(kind) : 256)
    {
        if (ko_call_msg_get_size(kind))
            EXPECT_EQ(ko_call_msg_init(bytes.data(), bytes.size(), kind), PJ_SUCCESS);
        else
            bytes[0] = (unsigned char)kind;
    }
    // The pointers from msg() and as() point into the vector, so a resize of bytes can leave them
    // dangling; take them again afterwards.
    ko_call_msg *msg() { return reinterpret_cast<ko_call_msg *>(bytes.data()); }
    template <class T> T *as() { return reinterpret_cast<T *>(bytes.data()); }
};

/* Every JID slot of a record, by the layout of its kind, for the checks. */
std::vector<ko_call_jid **> jid_slots(ko_call_msg *m)
{
    // The header's three slots come first, then the kind's own in a fixed order, so the lists of
    // two records of the same kind match index by index. The entries are addresses inside the
    // record, which must outlive the list and keep its buffer.
    std::vector<ko_call_jid **> v{&m->hdr.peer_user_jid, &m->hdr.peer_device_jid,
                                  &m->hdr.call_creator_device_jid};
    auto add_part = [&v](ko_call_participant_info_t &p) {
        v.push_back(&p.user_jid);
        // Arrays are walked to their full capacity, not to the count, so a stale pointer past the
        // count is seen too. The loop variable has to be a reference: with a copy, the address
        // stored would be that of a temporary.
        for (auto &d : p.devices)
            v.push_back(&d.device_jid);
    };
    auto add_group = [&](ko_call_group_info_t &g) {
        for (auto &p : g.participants)
            add_part(p);
    };
    auto add_dests = [&v](ko_call_destination_list_t &d) {
        for (auto &j : d.jids)
            v.push_back(&j);
    };
    switch (m->hdr.kind) {
    case kMessageTypeOffer:
        add_group(reinterpret_cast<ko_call_offer_t *>(m)->group_info);
        add_dests(reinterpret_cast<ko_call_offer_t *>(m)->destinations);
        break;
    case kMessageTypeOfferAck:
    case kMessageTypeOfferNack:
        // An ack and a nack share one layout: the group first, then one more participant held
        // outside it.
        add_group(reinterpret_cast<ko_call_offer_ack_t *>(m)->group_info);
        add_part(reinterpret_cast<ko_call_offer_ack_t *>(m)->user_info);
        break;
    case kMessageTypeGroupInfo:
        add_group(reinterpret_cast<ko_call_group_info_msg_t *>(m)->group_info);
        break;
    case kMessageTypeLobbyAck:
        add_group(reinterpret_cast<ko_call_lobby_ack_t *>(m)->group_info);
        break;
    case kMessageTypeTerminate:
        add_dests(reinterpret_cast<ko_call_terminate_t *>(m)->destinations);
        break;
    case kMessageTypeRelayLatency:
        add_dests(reinterpret_cast<ko_call_relay_latency_t *>(m)->destinations);
        break;
    case kMessageTypeAcceptAck:
        v.push_back(&reinterpret_cast<ko_call_accept_ack_t *>(m)->error_device_jid);
        break;
    case kMessageTypePeerState:
        v.push_back(&reinterpret_cast<ko_call_peer_state_t *>(m)->participant_jid);
        break;
    // The remaining kinds, such as mute and offer receipt, add no slots to the header's three.
    default:
        break;
    }
    return v;
}

// This is the test's own map from kind to group information, kept apart from message_group_info.
// It includes the offer nack, whose record has the field although message_group_info is expected
// to give null for it.
ko_call_group_info_t *group_of(ko_call_msg *m)
{
    switch (m->hdr.kind) {
    case kMessageTypeOffer: return &reinterpret_cast<ko_call_offer_t *>(m)->group_info;
    case kMessageTypeOfferAck:
    case kMessageTypeOfferNack: return &reinterpret_cast<ko_call_offer_ack_t *>(m)->group_info;
    case kMessageTypeGroupInfo: return &reinterpret_cast<ko_call_group_info_msg_t *>(m)->group_info;
    case kMessageTypeLobbyAck: return &reinterpret_cast<ko_call_lobby_ack_t *>(m)->group_info;
    default: return nullptr;
    }
}

// The JID lives in pool p and is gone when that pool is released. A failed parse is recorded with
// its text but does not stop the test, so the caller may go on with a null JID.
ko_call_jid *parse(pj_pool_t *p, const char *text)
{
    ko_call_jid *j = nullptr;
    EXPECT_EQ(ko_call_jid_parse(p, &j, text), PJ_SUCCESS) << text;
    return j;
}

/* Fills every JID the kind holds: two participants with two devices each,
 * full destination lists, the header's three. */
void fill_jids(pj_pool_t *p, ko_call_msg *m)
{
    // The record must already carry its kind, since the kind picks the layout written below. Each
    // area gets its own user numbers, so a JID copied into the wrong slot changes the list of
    // texts. An offer ends up with 3 header JIDs, 2 * 3 in the group and 5 destinations, 14 in
    // all.
    m->hdr.peer_user_jid = parse(p, "111@user.ko.example");
    m->hdr.peer_device_jid = parse(p, "111.1:2@user.ko.example");
    m->hdr.call_creator_device_jid = parse(p, "222.0:3@user.ko.example");
    auto fill_part = [p](ko_call_participant_info_t &part, int user) {
        std::string u = std::to_string(user);
        part.user_jid = parse(p, (u + "@user.ko.example").c_str());
        part.device_count = 2;
        for (int d = 0; d < 2; ++d)
            part.devices[d].device_jid =
                parse(p, (u + ".0:" + std::to_string(d + 1) + "@user.ko.example").c_str());
    };
    if (ko_call_group_info_t *g = group_of(m)) {
        g->participant_count = 2;
        fill_part(g->participants[0], 301);
        fill_part(g->participants[1], 302);
    }
    if (m->hdr.kind == kMessageTypeOfferAck || m->hdr.kind == kMessageTypeOfferNack)
        fill_part(reinterpret_cast<ko_call_offer_ack_t *>(m)->user_info, 401);
    // This stays null for kinds without a destination list, and the block below is then skipped.
    ko_call_destination_list_t *dests = nullptr;
    if (m->hdr.kind == kMessageTypeOffer)
        dests = &reinterpret_cast<ko_call_offer_t *>(m)->destinations;
    if (m->hdr.kind == kMessageTypeTerminate)
        dests = &reinterpret_cast<ko_call_terminate_t *>(m)->destinations;
    if (m->hdr.kind == kMessageTypeRelayLatency)
        dests = &reinterpret_cast<ko_call_relay_latency_t *>(m)->destinations;
    if (dests) {
        // The count is at its upper limit, so a clone that stops one short or refuses a full list
        // is noticed. The entries run from 500.0:1 upwards.
        dests->count = KO_CALL_MSG_MAX_DESTINATIONS;
        for (int i = 0; i < KO_CALL_MSG_MAX_DESTINATIONS; ++i)
            dests->jids[i] = parse(p, ("50" + std::to_string(i) + ".0:1@user.ko.example").c_str());
    }
    if (m->hdr.kind == kMessageTypeAcceptAck)
        reinterpret_cast<ko_call_accept_ack_t *>(m)->error_device_jid =
            parse(p, "600.2:2@user.ko.example");
    if (m->hdr.kind == kMessageTypePeerState)
        reinterpret_cast<ko_call_peer_state_t *>(m)->participant_jid =
            parse(p, "700.1:1@user.ko.example");
}

std::vector<std::string> texts_of(ko_call_msg *m)
{
    std::vector<std::string> v;
    for (ko_call_jid **slot : jid_slots(m))
        v.push_back(text_of(*slot));
    return v;
}

size_t jid_count(ko_call_msg *m)
{
    size_t n = 0;
    // The comparison is evaluated before the addition, so each filled slot adds 1 and each null
    // slot adds 0.
    for (ko_call_jid **slot : jid_slots(m))
        n += *slot != nullptr;
    return n;
}

/* ------------------------------------------------------------------ JIDs */

class KoCallUtilsJidTest : public EngineTest
{
};

TEST_F(KoCallUtilsJidTest, UserJidFromAnyText)
{
    const struct
    {
        const char *text;
        const char *user;   /* nullptr: no user JID */
    } cases[] = {
        {"123@user.ko.example", "123@user.ko.example"},
        {"123.1:2@user.ko.example", "123@user.ko.example"},
        {"123.0:0@user.ko.example", "123@user.ko.example"},
        {"123@web.ko.example", "123@user.ko.example"},
        {"123-456@group.ko.example", nullptr},
        {"c0ffee@call", nullptr},
        {"123@elsewhere.example", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // The null case needs a printable label of its own, as a null pointer is not a valid
        // string for the trace.
        SCOPED_TRACE(c.text ? c.text : "NULL");
        ko_call_jid *j = user_jid_from_string(pool(), c.text);
        if (!c.user) {
            EXPECT_EQ(j, nullptr);
            continue;
        }
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(ko_call_jid_get_type(j), kJidTypeUser);
        EXPECT_EQ(text_of(j), c.user);
    }
    EXPECT_EQ(user_jid_from_string(nullptr, "123@user.ko.example"), nullptr);
}

TEST_F(KoCallUtilsJidTest, ParticipantFromRawDeviceText)
{
    // Device text gives both halves of the participant: the user JID with the device part removed,
    // and one device that keeps the full text.
    ko_call_participant_jid *part = nullptr;
    ASSERT_EQ(participant_jid_from_raw(pool(), &part, "123.1:2@user.ko.example"), PJ_SUCCESS);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(text_of(ko_call_participant_jid_user(part)), "123@user.ko.example");
    ASSERT_EQ(ko_call_participant_jid_device_count(part), 1u);
    EXPECT_EQ(text_of(ko_call_participant_jid_get_device(part, 0)), "123.1:2@user.ko.example");

    for (const char *bad : {"123-456@group.ko.example", "c0ffee@call", "x@nowhere", ""}) {
        SCOPED_TRACE(bad);
        // The value 0x1 is a marker that is compared but not dereferenced. Finding it again after
        // the call shows that a refusal leaves the output pointer untouched, so a caller can't
        // count on null there.
        ko_call_participant_jid *out = reinterpret_cast<ko_call_participant_jid *>(0x1);
        EXPECT_EQ(participant_jid_from_raw(pool(), &out, bad), PJ_EINVAL);
        EXPECT_EQ(out, reinterpret_cast<ko_call_participant_jid *>(0x1));
    }
    EXPECT_EQ(participant_jid_from_raw(pool(), nullptr, "123@user.ko.example"), PJ_EINVAL);
    EXPECT_EQ(participant_jid_from_raw(pool(), &part, nullptr), PJ_EINVAL);
    EXPECT_EQ(participant_jid_from_raw(nullptr, &part, "123@user.ko.example"), PJ_EINVAL);
}

/* ------------------------------------------------------- group information */

TEST(KoCallUtilsGroupInfo, OnlyKindsWithGroupInformationHaveIt)
{
    // The range goes one past each end, -1 and KO_CALL_MSG_KIND_COUNT, so kinds outside the table
    // are looked up as well.
    for (int kind = -1; kind <= KO_CALL_MSG_KIND_COUNT; ++kind) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        Record r(kind);
        // This stays null for kinds expected to have no group information, the offer nack among
        // them.
        ko_call_group_info_t *want = nullptr;
        if (kind == kMessageTypeOffer)
            want = &r.as<ko_call_offer_t>()->group_info;
        else if (kind == kMessageTypeOfferAck)
            want = &r.as<ko_call_offer_ack_t>()->group_info;
        else if (kind == kMessageTypeGroupInfo)
            want = &r.as<ko_call_group_info_msg_t>()->group_info;
        else if (kind == kMessageTypeLobbyAck)
            want = &r.as<ko_call_lobby_ack_t>()->group_info;
        EXPECT_EQ(message_group_info(kind, r.msg()), want);
        // A freshly initialised record is not legacy even if its kind has group information; the
        // answer turns true once user_format is set to 1 below.
        EXPECT_FALSE(message_has_legacy_group_info(kind, r.msg()));
        if (want) {
            want->user_format = 1;
            EXPECT_TRUE(message_has_legacy_group_info(kind, r.msg()));
        }
        EXPECT_EQ(message_group_info(kind, nullptr), nullptr);
        EXPECT_FALSE(message_has_legacy_group_info(kind, nullptr));
    }
}

/* A header-only record handed in as an Offer would be read past its end. */
TEST(KoCallUtilsGroupInfo, KindOtherThanTheRecordsOwnGivesNone)
{
    // The kind argument and the kind stored in the record have to agree. The receipt record is
    // passed as an offer and then as a lobby ack, and neither may reach a group.
    Record receipt(kMessageTypeOfferReceipt);
    EXPECT_EQ(message_group_info(kMessageTypeOffer, receipt.msg()), nullptr);
    EXPECT_FALSE(message_has_legacy_group_info(kMessageTypeLobbyAck, receipt.msg()));
}

// Having the field is not enough: a new offer has a participant count of 0 and answers false, and
// a count of 1 turns it to true with no JID filled in.
TEST(KoCallUtilsGroupInfo, OfferHasGroupInfoWithAParticipant)
{
    Record r(kMessageTypeOffer);
    ko_call_offer_t *offer = r.as<ko_call_offer_t>();
    EXPECT_FALSE(offer_has_group_info(offer));
    offer->group_info.participant_count = 1;
    EXPECT_TRUE(offer_has_group_info(offer));
    EXPECT_FALSE(offer_has_group_info(nullptr));
}

/* -------------------------------------------------------------- the clone */

class KoCallUtilsCloneTest : public EngineTest
{
};

/* The copy's JIDs live in the destination pool: after the source pool is
 * gone (ASan would see a read of it) they still read the same. */
TEST_F(KoCallUtilsCloneTest, CopyOwnsEveryJidOfItsKind)
{
    // The list has one entry for each case in jid_slots, plus mute and offer receipt, which carry
    // header JIDs alone.
    const int kinds[] = {kMessageTypeOffer,      kMessageTypeOfferAck,   kMessageTypeOfferNack,
                         kMessageTypeGroupInfo,  kMessageTypeLobbyAck,   kMessageTypeTerminate,
                         kMessageTypeRelayLatency, kMessageTypeAcceptAck, kMessageTypePeerState, kMessageTypeMute,
                         kMessageTypeOfferReceipt};
    for (int kind : kinds) {
        SCOPED_TRACE(message_kind_name(kind));
        Record src(kind), dst(kind);
        // The source JIDs get a pool of their own so that they can be destroyed while the copy
        // lives on in pool().
        pj_pool_t *src_pool = pj_pool_create(&cp_.factory, "src", 1000, 1000, nullptr);
        ASSERT_NE(src_pool, nullptr);
        fill_jids(src_pool, src.msg());
        // The texts and the count are taken while the source pool is alive, since the source slots
        // dangle after the release.
        std::vector<std::string> want = texts_of(src.msg());
        size_t count = jid_count(src.msg());

        ASSERT_EQ(clone_incoming_message(pool(), dst.bytes.data(), dst.bytes.size(), src.msg(),
                                         src.bytes.size()),
                  PJ_SUCCESS);
        // Pointers are compared before the release, while both sets of JIDs exist and different
        // objects must have different addresses. Slots that are null in the source are passed
        // over, because null in both records is correct.
        std::vector<ko_call_jid **> s = jid_slots(src.msg()), d = jid_slots(dst.msg());
        for (size_t i = 0; i < s.size(); ++i)
            if (*s[i]) {
                EXPECT_NE(*s[i], *d[i]) << "slot " << i << " shares the source's JID";
            }
        pj_pool_release(src_pool);
        EXPECT_EQ(texts_of(dst.msg()), want);
        EXPECT_EQ(jid_count(dst.msg()), count);
        // The call id is stored in the record itself, not in the pool, so the source can still be
        // read here after its pool is gone.
        EXPECT_EQ(std::memcmp(dst.msg()->hdr.call_id, src.msg()->hdr.call_id,
                              sizeof(src.msg()->hdr.call_id)),
                  0);
    }
}

/* Entries past the count are not the sender's: their stale pointers are
 * dropped, not cloned or kept. */
TEST_F(KoCallUtilsCloneTest, EntriesPastTheCountHoldNoJid)
{
    Record src(kMessageTypeGroupInfo), dst(kMessageTypeGroupInfo);
    fill_jids(pool(), src.msg());
    ko_call_group_info_t *g = group_of(src.msg());
    // fill_jids set two participants with two devices each, so participant index 5 and device
    // index 3 both lie past their counts while holding valid JIDs.
    g->participants[5].user_jid = parse(pool(), "999@user.ko.example");
    g->participants[0].devices[3].device_jid = parse(pool(), "999.0:1@user.ko.example");
    ASSERT_EQ(clone_incoming_message(pool(), dst.bytes.data(), dst.bytes.size(), src.msg(),
                                     src.bytes.size()),
              PJ_SUCCESS);
    ko_call_group_info_t *c = group_of(dst.msg());
    EXPECT_EQ(c->participants[5].user_jid, nullptr);
    EXPECT_EQ(c->participants[0].devices[3].device_jid, nullptr);
    // Three header JIDs, then two participants with one user and two devices each: 3 + 2 * 3 = 9.
    // The source holds 11 with the two stale ones.
    EXPECT_EQ(jid_count(dst.msg()), 3u + 2 * 3);
}

TEST_F(KoCallUtilsCloneTest, RefusesBadRecordsBeforeCopying)
{
    // Each value names one defect that the switch below puts into an otherwise valid call, so the
    // status can be traced to that defect alone.
    enum fault
    {
        NONE_ARG_POOL, NONE_ARG_DST, NONE_ARG_RECORD, LEN_SHORT, LEN_LONG, UNKNOWN_KIND,
        NO_RECORD_KIND, HEADER_UNTERMINATED, DST_SMALL, PARTICIPANTS_PAST, DEVICES_PAST,
        ACK_USER_DEVICES_PAST, DESTINATIONS_PAST, DST_IS_SRC
    };
    const struct
    {
        const char *name;
        fault f;
        int kind;
        pj_status_t status;
        // A null here means that no log line is checked for the case.
        const char *log;
    } cases[] = {
        {"no pool", NONE_ARG_POOL, kMessageTypeOffer, PJ_EINVAL, nullptr},
        {"no destination", NONE_ARG_DST, kMessageTypeOffer, PJ_EINVAL, nullptr},
        {"no record", NONE_ARG_RECORD, kMessageTypeOffer, PJ_EINVAL, nullptr},
        {"length short", LEN_SHORT, kMessageTypeOffer, PJ_EINVAL, "bad record (check 3"},
        {"length long", LEN_LONG, kMessageTypeMute, PJ_EINVAL, "bad record (check 3"},
        {"unknown kind", UNKNOWN_KIND, 26, PJ_EINVAL, "bad record (check 3"},
        {"kind without record", NO_RECORD_KIND, 22, PJ_EINVAL, "bad record (check 3"},
        {"header text", HEADER_UNTERMINATED, kMessageTypeOffer, PJ_EINVAL, "bad record (check 2"},
        {"destination small", DST_SMALL, kMessageTypeOffer, PJ_ETOOSMALL, "do not fit"},
        {"participants", PARTICIPANTS_PAST, kMessageTypeLobbyAck, PJ_EINVAL,
         "group info participant count 8 exceeds 7"},
        {"devices", DEVICES_PAST, kMessageTypeOffer, PJ_EINVAL, "group info device count 6 exceeds 5"},
        {"ack user devices", ACK_USER_DEVICES_PAST, kMessageTypeOfferAck, PJ_EINVAL,
         "user info device count 9 exceeds 5"},
        {"destinations", DESTINATIONS_PAST, kMessageTypeTerminate, PJ_EINVAL,
         "destination count 6 exceeds 5"},
        {"in place", DST_IS_SRC, kMessageTypeMute, PJ_EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        Record src(c.kind);
        fill_jids(pool(), src.msg());
        pj_size_t len = src.bytes.size();
        // The destination is 64 bytes larger than the record, so size is no reason for refusal
        // except where a case shrinks dst_size. The 0xAB fill makes a write into it visible.
        std::vector<unsigned char> dst(len + 64, 0xAB);
        pj_size_t dst_size = dst.size();
        pj_pool_t *p = pool();
        void *d = dst.data();
        const ko_call_msg *r = src.msg();
        switch (c.f) {
        case NONE_ARG_POOL: p = nullptr; break;
        case NONE_ARG_DST: d = nullptr; break;
        case NONE_ARG_RECORD: r = nullptr; break;
        case LEN_SHORT: len -= 1; break;
        // The resize may move the buffer, so r has to be taken again. The extra 8 bytes still fit
        // the 64 spare ones in dst, which leaves the wrong length as the sole defect.
        case LEN_LONG: src.bytes.resize(len + 8); r = src.msg(); len += 8; break;
        case UNKNOWN_KIND:
        case NO_RECORD_KIND: break;
        case HEADER_UNTERMINATED:
            // The whole text field is filled with 'x', leaving no NUL inside it.
            std::memset(src.msg()->hdr.peer_jid, 'x', sizeof(src.msg()->hdr.peer_jid));
            break;
        // One byte less than the record needs is the closest size that must be refused.
        case DST_SMALL: dst_size = len - 1; break;
        // The array holds 7 participants, so 8 is the first count past its end.
        case PARTICIPANTS_PAST: group_of(src.msg())->participant_count = 8; break;
        case DEVICES_PAST: group_of(src.msg())->participants[1].device_count = 6; break;
        case ACK_USER_DEVICES_PAST:
            src.as<ko_call_offer_ack_t>()->user_info.device_count = 9;
            break;
        case DESTINATIONS_PAST: src.as<ko_call_terminate_t>()->destinations.count = 6; break;
        // The size is set to the exact record length, so the refusal comes from the destination
        // being the source and not from a lack of room.
        case DST_IS_SRC: d = src.bytes.data(); dst_size = len; break;
        }
        // The status alone does not tell the PJ_EINVAL cases apart; the log text, where given,
        // shows which check refused the record.
        EXPECT_EQ(clone_incoming_message(p, d, dst_size, r, len), c.status);
        if (c.log) {
            EXPECT_TRUE(log_.contains(c.log));
        }
        for (unsigned char b : dst)
            ASSERT_EQ(b, 0xAB) << "written before the record was checked";
    }
}

/* Run N fails allocation N: each run either succeeds whole or says which
 * step failed, and leaves the copy without any JID. */
TEST_F(KoCallUtilsCloneTest, FailingPoolAtEveryAllocation)
{
    // A failing run must log exactly one of these texts. The extra participant of an offer ack is
    // included in that, so a failure to clone its JIDs has to be reported with one of them too.
    const char *steps[] = {"error clone peer_user_jid ", "error clone call_creator_device_jid ",
                           "error clone peer_device_jid ", "error clone group info user jid ",
                           "error clone group info device jid ", "error clone destination jid "};
    for (int kind : {kMessageTypeOffer, kMessageTypeOfferAck, kMessageTypeLobbyAck}) {
        SCOPED_TRACE(message_kind_name(kind));
        Record src(kind);
        fill_jids(pool(), src.msg());
        std::vector<std::string> want = texts_of(src.msg());
        ko_fail_pool_factory f;
        ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
        f.hold = PJ_TRUE;
        // This becomes true in a run where no allocation failed. Without it the loop could end
        // having seen failures alone, and the comparison with want would not have run.
        bool whole = false;
        std::vector<std::string> seen;
        do {
            SCOPED_TRACE("allocation " + std::to_string(f.runs));
            log_.clear();
            // The record is initialised with the kind before the call, and a new one is used per
            // run so that no JID is left from the run before.
            Record dst(kind);
            pj_pool_t *p = pj_pool_create(&f.base, "clone", 512, 512, nullptr);
            ASSERT_NE(p, nullptr);
            pj_status_t st = clone_incoming_message(p, dst.bytes.data(), dst.bytes.size(),
                                                    src.msg(), src.bytes.size());
            if (st == PJ_SUCCESS) {
                whole = true;
                EXPECT_EQ(texts_of(dst.msg()), want);
            } else {
                EXPECT_EQ(st, PJ_ENOMEM);
                // JIDs cloned before the failing step must be cleared as well, not just the one
                // that failed. jid_slots picks the slots by the kind in dst, so the kind there has
                // to be valid after a failure too.
                EXPECT_EQ(jid_count(dst.msg()), 0u);
                int lines = 0;
                for (const char *step : steps)
                    if (log_.contains(step)) {
                        ++lines;
                        // Consecutive repeats are dropped, so two failures in a row at device JIDs
                        // add one entry. A step that returns after another is added again: user,
                        // device, user makes three entries.
                        if (seen.empty() || seen.back() != step)
                            seen.push_back(step);
                    }
                EXPECT_EQ(lines, 1);
                for (const auto &l : log_.lines())
                    if (l.text.find("error clone") != std::string::npos) {
                        // A failed clone is logged at level 1.
                        EXPECT_EQ(l.level, 1);
                    }
            }
            pj_pool_release(p);
        } while (ko_fail_pool_next_run(&f));
        EXPECT_TRUE(whole);
        // Five is within reach of all three kinds: three header steps, a group user and a group
        // device. Of the three, the offer alone has destinations and can reach the sixth step.
        EXPECT_GE(seen.size(), 5u);   /* every step was reached and failed once */
        ASSERT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
    }
}

/* ------------------------------------------------- missed-call participants */

class KoCallUtilsMissedTest : public EngineTest
{
};

TEST_F(KoCallUtilsMissedTest, StoresTheEntriesWithoutAnError)
{
    ko_call_group_info_t g{};
    g.transaction_id = 77;
    g.participant_count = 3;
    const char *users[] = {"301@user.ko.example", "302@user.ko.example", "303@user.ko.example"};
    for (int i = 0; i < 3; ++i) {
        g.participants[i].user_jid = parse(pool(), users[i]);
        g.participants[i].state = (pj_uint32_t)(i + 1);
    }
    // The middle entry has an error and is left out, and the ones after it move up: source index 0
    // goes to output 0 and source index 2 to output 1, each keeping its own state.
    g.participants[1].error = 404;
    g.participants[4].user_jid = parse(pool(), "999@user.ko.example");  /* past the count */

    ko_missed_call_participants_t out;
    // The fill is not zero, so the unused output entry checked at the end can be zero only if the
    // call cleared it.
    std::memset(&out, 0xCD, sizeof(out));
    ASSERT_EQ(fill_missed_call_participants(pool(), &out, &g), PJ_SUCCESS);
    EXPECT_EQ(out.transaction_id, 77u);
    ASSERT_EQ(out.count, 2u);
    const struct
    {
        const char *text;
        pj_uint32_t state;
        // The source pointer is kept to show that the output holds a clone and not the group's own
        // JID.
        const ko_call_jid *src;
    } want[] = {{users[0], 1, g.participants[0].user_jid}, {users[2], 3, g.participants[2].user_jid}};
    for (int i = 0; i < 2; ++i) {
        // Each entry carries the JID twice, as text stored in the struct and as a JID object, and
        // both must agree with the source.
        EXPECT_STREQ(out.participants[i].jid_text, want[i].text);
        ko_call_jid *jid = out.participants[i].jid;
        EXPECT_NE(jid, want[i].src);
        EXPECT_EQ(text_of(jid), want[i].text);
        EXPECT_EQ(out.participants[i].state, want[i].state);
    }
    ko_missed_call_participant_t zero;
    std::memset(&zero, 0, sizeof(zero));
    // With two entries stored, index 2 is the first unused one. All its bytes must be zero, so
    // neither the skipped participant nor the fill may remain there.
    EXPECT_EQ(std::memcmp(&out.participants[2], &zero, sizeof(zero)), 0);
}

TEST_F(KoCallUtilsMissedTest, RefusesCountsPastTheArrayAndNulls)
{
    ko_call_group_info_t g{};
    g.participant_count = 8;
    // The struct is left uninitialised, so the count of 0 after the refusal has to be written by
    // the call itself.
    ko_missed_call_participants_t out;
    EXPECT_EQ(fill_missed_call_participants(pool(), &out, &g), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("participant count 8 exceeds 7"));
    EXPECT_EQ(out.count, 0u);
    // The count is made valid again so that the null argument is the one reason left for each
    // refusal below.
    g.participant_count = 0;
    EXPECT_EQ(fill_missed_call_participants(nullptr, &out, &g), PJ_EINVAL);
    EXPECT_EQ(fill_missed_call_participants(pool(), nullptr, &g), PJ_EINVAL);
    EXPECT_EQ(fill_missed_call_participants(pool(), &out, nullptr), PJ_EINVAL);
}

TEST_F(KoCallUtilsMissedTest, FailingPoolLeavesAnEmptyList)
{
    ko_call_group_info_t g{};
    // A transaction id other than 0 makes the all-zero comparison below also catch an id that was
    // stored before the failure and left behind.
    g.transaction_id = 5;
    g.participant_count = 3;
    for (int i = 0; i < 3; ++i)
        g.participants[i].user_jid =
            parse(pool(), ("30" + std::to_string(i) + "@user.ko.example").c_str());
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    bool whole = false;
    do {
        SCOPED_TRACE("allocation " + std::to_string(f.runs));
        log_.clear();
        pj_pool_t *p = pj_pool_create(&f.base, "missed", 512, 512, nullptr);
        ASSERT_NE(p, nullptr);
        // Each run has its own uninitialised output, so the zero bytes expected after a failure
        // come from the call.
        ko_missed_call_participants_t out;
        pj_status_t st = fill_missed_call_participants(p, &out, &g);
        if (st == PJ_SUCCESS) {
            whole = true;
            EXPECT_EQ(out.count, 3u);
        } else {
            EXPECT_EQ(st, PJ_ENOMEM);
            EXPECT_TRUE(log_.contains("error clone missed call participant jid"));
            ko_missed_call_participants_t zero;
            std::memset(&zero, 0, sizeof(zero));
            // The whole struct is compared, which covers the id, the count and any entry finished
            // before the allocation that failed, such as the first participant when the second one
            // fails.
            EXPECT_EQ(std::memcmp(&out, &zero, sizeof(out)), 0);
        }
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f));
    // At least one run has to get through without a failure, or the success branch with its count
    // of 3 was not tested.
    EXPECT_TRUE(whole);
    ASSERT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

} // namespace
