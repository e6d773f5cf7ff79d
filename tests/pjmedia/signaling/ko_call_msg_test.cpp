/*
 * Pins the in-memory records of call signaling messages: the byte layout of the header, the size
 * and printed name of a kind, the order in which a malformed record is refused, and the bounds
 * kept by the helpers that fill or read fixed arrays. A table of kinds feeds the parameterized
 * tests, and a table of store and read functions feeds the usable-count test, so a new kind or
 * counted array is covered by a new row. Several tests place a record in a heap buffer of exactly
 * its own size, which lets the address sanitizer see a read past the end. The engine fixture
 * serves the tests at the end of the file and gives them the captured log.
 */
#include "ko_test.h"

#include <pj/errno.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/call/ko_call_utils.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using ko_test::EngineTest;

/* ------------------------------------------------------- header layout */

/* The dispatcher and the message buffer read the first bytes of any record
 * as the header, so its places are pinned on the 64-bit target. */
static_assert(offsetof(ko_call_common_header_t, kind) == 0);
// One byte holds the kind, so the raw-buffer tests below can choose a kind by writing buf[0]
// alone.
static_assert(sizeof(((ko_call_common_header_t *)0)->kind) == 1);
static_assert(offsetof(ko_call_common_header_t, call_id) == 1);
static_assert(sizeof(((ko_call_common_header_t *)0)->call_id) == 64);
// 1 + 64 = 65: the two text fields follow the kind without padding.
static_assert(offsetof(ko_call_common_header_t, peer_jid) == 65);
static_assert(sizeof(((ko_call_common_header_t *)0)->peer_jid) == 80);
// The texts end at 65 + 80 = 145, and the next multiple of 8, the alignment of a 64-bit pointer,
// is 152. The first half of the condition makes the assertion hold trivially where pointers have
// another size.
static_assert(sizeof(void *) != 8 || offsetof(ko_call_common_header_t, peer_user_jid) == 152);
static_assert(sizeof(void *) != 8 || offsetof(ko_call_common_header_t, peer_device_jid) == 160);
static_assert(sizeof(void *) != 8 ||
              offsetof(ko_call_common_header_t, call_creator_device_jid) == 168);
// 168 + 8 = 176, so nothing follows the last pointer, not even tail padding.
static_assert(sizeof(void *) != 8 || sizeof(ko_call_common_header_t) == 176);
// The general message type has the size of a bare header. A pointer to it may stand for a longer
// record, so the real length has to travel beside the pointer.
static_assert(sizeof(ko_call_msg) == sizeof(ko_call_common_header_t));

/* --------------------------------------------------- kinds: size, name */

struct KindCase
{
    int kind;
    pj_size_t size;         /* 0: no record */
    const char *name;       /* after "MESSAGE:  " */
};

// A size of 0 marks a kind that has no record, for which no length is accepted. The two receipt
// kinds consist of the header alone, and OfferAck and OfferNack share one record type.
const KindCase kKinds[] = {
    {kMessageTypeNone, 0, "None"},
    {kMessageTypeOffer, sizeof(ko_call_offer_t), "Offer"},
    {kMessageTypeOfferReceipt, sizeof(ko_call_common_header_t), "Offer Receipt"},
    {kMessageTypeAccept, sizeof(ko_call_accept_t), "Accept"},
    {kMessageTypeReject, sizeof(ko_call_reject_t), "Reject"},
    {kMessageTypeTerminate, sizeof(ko_call_terminate_t), "Terminate"},
    {kMessageTypeTransport, sizeof(ko_call_transport_t), "Transport"},
    {kMessageTypeOfferAck, sizeof(ko_call_offer_ack_t), "OfferAck"},
    {kMessageTypeOfferNack, sizeof(ko_call_offer_ack_t), "OfferNack"},
    {kMessageTypeRelayLatency, sizeof(ko_call_relay_latency_t), "RelayLatency"},
    {kMessageTypeRelayElection, sizeof(ko_call_relay_election_t), "RelayElection"},
    {kMessageTypeInterruption, sizeof(ko_call_interruption_t), "Interruption"},
    {kMessageTypeMute, sizeof(ko_call_mute_t), "Mute"},
    {kMessageTypePreaccept, sizeof(ko_call_preaccept_t), "Preaccept"},
    {kMessageTypeAcceptReceipt, sizeof(ko_call_common_header_t), "AcceptReceipt"},
    {kMessageTypeVideoState, sizeof(ko_call_video_state_t), "VideoState"},
    {kMessageTypeNotify, sizeof(ko_call_notify_t), "Notify"},
    {kMessageTypeGroupInfo, sizeof(ko_call_group_info_msg_t), "GroupInfo"},
    {kMessageTypeReKey, sizeof(ko_call_rekey_t), "ReKey"},
    {kMessageTypePeerState, sizeof(ko_call_peer_state_t), "PeerState"},
    {kMessageTypeVideoStateAck, sizeof(ko_call_video_state_ack_t), "VideoStateAck"},
    {kMessageTypeFlowControl, sizeof(ko_call_flow_control_t), "FlowControl"},
    {kMessageTypeActiveOnWebClient, 0, "ActiveOnWebClient"},
    {kMessageTypeAcceptAck, sizeof(ko_call_accept_ack_t), "AcceptAck"},
    {kMessageTypeLobby, sizeof(ko_call_lobby_t), "Lobby"},
    {kMessageTypeLobbyAck, sizeof(ko_call_lobby_ack_t), "LobbyAck"},
};
// Stops the build when the number of kinds grows past the 26 rows, so that a new kind cannot be
// left out of the size and length tests unnoticed.
static_assert(sizeof(kKinds) / sizeof(kKinds[0]) == KO_CALL_MSG_KIND_COUNT);

// Makes the test name suffix from the kind's number and name, so "Offer Receipt" ends as the
// number followed by "_Offer_Receipt". googletest does not accept spaces in such a name, hence the
// replacement, and the number keeps the names apart.
std::string kind_label(const ::testing::TestParamInfo<KindCase> &info)
{
    std::string s = info.param.name;
    for (char &c : s)
        if (c == ' ')
            c = '_';
    return std::to_string(info.param.kind) + "_" + s;
}

// Adds no state of its own. It ties KindCase to the tests as their parameter, which they read
// through GetParam.
class KoCallMsgKind : public ::testing::TestWithParam<KindCase>
{
};

TEST_P(KoCallMsgKind, SizeAndName)
{
    const KindCase &c = GetParam();
    EXPECT_EQ(ko_call_msg_get_size(c.kind), c.size);
    // The comparison is exact, so the two spaces after the colon belong to the expected output.
    EXPECT_STREQ(message_kind_name(c.kind), (std::string("MESSAGE:  ") + c.name).c_str());
}

/* Every length near the kind's size over an exact-size buffer, so a check
 * that reads past the length trips the address sanitizer. */
TEST_P(KoCallMsgKind, LengthRule)
{
    const KindCase &c = GetParam();
    const pj_size_t hdr = sizeof(ko_call_common_header_t);
    struct Len
    {
        pj_size_t len;
        ko_call_msg_check_t want;
    };
    std::vector<Len> lens;
    if (c.size) {
        lens.push_back({c.size, KO_CALL_MSG_WHOLE});
        // One byte less can fail in two ways. A receipt record is just the header, so size - 1 no
        // longer covers a header and is SHORT (175 of 176 bytes on a 64-bit target). A larger
        // record still covers its header at that length and is BAD_LEN.
        lens.push_back({c.size - 1, c.size - 1 < hdr ? KO_CALL_MSG_SHORT : KO_CALL_MSG_BAD_LEN});
        // A longer buffer is refused as well: the length must equal the kind's size, and trailing
        // bytes are not tolerated.
        lens.push_back({c.size + 1, KO_CALL_MSG_BAD_LEN});
    } else {
        /* No length makes a kind without a record whole. */
        lens.push_back({hdr, KO_CALL_MSG_BAD_LEN});
        lens.push_back({sizeof(ko_call_offer_t), KO_CALL_MSG_BAD_LEN});
        // Below the header's size the answer is SHORT whatever the kind byte says.
        lens.push_back({hdr - 1, KO_CALL_MSG_SHORT});
    }
    for (const Len &l : lens) {
        SCOPED_TRACE(l.len);
        // Zero bytes make both header texts empty but terminated, so the header is valid and the
        // length alone decides the result.
        std::vector<unsigned char> buf(l.len, 0);
        if (!buf.empty())
            buf[0] = (unsigned char)c.kind;
        EXPECT_EQ(ko_call_msg_check(buf.data(), buf.size()), l.want);
    }
}

// Runs both parameterized bodies for each row: 26 rows give 52 tests.
INSTANTIATE_TEST_SUITE_P(AllKinds, KoCallMsgKind, ::testing::ValuesIn(kKinds), kind_label);

TEST(KoCallMsgSize, SharedRecordTypesAndKindsWithoutRecord)
{
    EXPECT_EQ(ko_call_msg_get_size(kMessageTypeOfferAck),
              ko_call_msg_get_size(kMessageTypeOfferNack));
    EXPECT_EQ(ko_call_msg_get_size(kMessageTypeOfferReceipt),
              ko_call_msg_get_size(kMessageTypeAcceptReceipt));
    // -1 and 256 cannot even be held by the one-byte kind field, and 26 equals
    // KO_CALL_MSG_KIND_COUNT. The size function takes an int, so it has to answer 0 for such
    // values instead of using them as an index.
    for (int kind : {-1, 0, 22, 26, 255, 256}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(ko_call_msg_get_size(kind), 0u);
    }
    // The fallback name lacks the "MESSAGE:  " prefix that the names of the listed kinds carry.
    EXPECT_STREQ(message_kind_name(26), "UNKOWN MESSAGE");
}

/* ------------------------------------------------------- record check */

TEST(KoCallMsgCheck, OrderOfRefusals)
{
    // The refusals come in a fixed order: a null pointer or less than a header is SHORT, an
    // unterminated header text is BAD_HEADER, and a length that differs from the kind's size is
    // BAD_LEN. Only a record that passes all three is WHOLE.
    const pj_size_t hdr = sizeof(ko_call_common_header_t);
    ko_call_mute_t mute;
    ASSERT_EQ(ko_call_msg_init(&mute, sizeof(mute), kMessageTypeMute), PJ_SUCCESS);
    EXPECT_EQ(ko_call_msg_check(&mute, sizeof(mute)), KO_CALL_MSG_WHOLE);

    /* A bad header is reported before a bad length. */
    std::memset(mute.hdr.call_id, 'c', sizeof(mute.hdr.call_id));
    // Filling all 64 bytes leaves call_id without its zero byte. At the full length only the
    // header is wrong; at hdr bytes the length is wrong too, and the header still wins.
    EXPECT_EQ(ko_call_msg_check(&mute, sizeof(mute)), KO_CALL_MSG_BAD_HEADER);
    EXPECT_EQ(ko_call_msg_check(&mute, hdr), KO_CALL_MSG_BAD_HEADER);
    /* A short record is reported before its header is looked at. */
    EXPECT_EQ(ko_call_msg_check(&mute, hdr - 1), KO_CALL_MSG_SHORT);
    // Null is SHORT even beside a length that would fit, so a caller needs no null test of its own
    // before the check.
    EXPECT_EQ(ko_call_msg_check(nullptr, sizeof(mute)), KO_CALL_MSG_SHORT);

    /* A whole record of one kind relabelled as a larger kind is refused. */
    ASSERT_EQ(ko_call_msg_init(&mute, sizeof(mute), kMessageTypeMute), PJ_SUCCESS);
    // The kind now asks for sizeof(ko_call_offer_t) bytes while only a mute record is there. If
    // this passed, a reader of the offer's fields would run past the object.
    mute.hdr.kind = kMessageTypeOffer;
    EXPECT_EQ(ko_call_msg_check(&mute, sizeof(mute)), KO_CALL_MSG_BAD_LEN);
    /* An ActiveOnWebClient record of the older 156 bytes is short. */
    std::vector<unsigned char> web(156, 0);
    // 156 bytes are 20 fewer than the 176-byte header of the 64-bit target, so the record is
    // refused before its kind matters.
    web[0] = kMessageTypeActiveOnWebClient;
    EXPECT_EQ(ko_call_msg_check(web.data(), web.size()), KO_CALL_MSG_SHORT);
}

// A row writes the given number of non-zero bytes into each text of a zeroed header. The header is
// valid only if both fields keep at least one zero byte.
struct HeaderCase
{
    const char *name;
    size_t call_id_chars;   /* non-zero bytes from the start of call_id */
    size_t peer_jid_chars;
    int valid;
};

// The limits are 63 of 64 and 79 of 80 characters, since one byte of each field is needed for the
// terminator. The fields are tried alone and together, so a fault in one cannot hide behind the
// other.
const HeaderCase kHeaders[] = {
    {"empty_texts", 0, 0, 1},
    {"call_id_63_and_zero", 63, 0, 1},
    {"call_id_64_no_zero", 64, 0, 0},
    {"peer_jid_79_and_zero", 0, 79, 1},
    {"peer_jid_80_no_zero", 0, 80, 0},
    {"both_full_length", 63, 79, 1},
    {"both_unterminated", 64, 80, 0},
};

TEST(KoCallMsgHeader, TextsMustEndInsideTheirFields)
{
    for (const HeaderCase &c : kHeaders) {
        SCOPED_TRACE(c.name);
        /* The header sits alone in a buffer of its size: an unterminated
         * peer_jid may not be scanned into whatever follows. */
        std::vector<unsigned char> buf(sizeof(ko_call_common_header_t), 0);
        // The vector's storage comes from operator new, whose alignment suits the pointers inside
        // the header.
        auto *h = reinterpret_cast<ko_call_common_header_t *>(buf.data());
        std::memset(h->call_id, 'a', c.call_id_chars);
        std::memset(h->peer_jid, 'b', c.peer_jid_chars);
        EXPECT_EQ(ko_call_common_header_is_valid(h), c.valid);
        // The kind byte is 0, a kind without a record, so even a valid header cannot give WHOLE.
        // BAD_LEN therefore means that the header passed and the check went on to the length.
        EXPECT_EQ(ko_call_msg_check(buf.data(), buf.size()),
                  c.valid ? KO_CALL_MSG_BAD_LEN : KO_CALL_MSG_BAD_HEADER);
    }
    EXPECT_EQ(ko_call_common_header_is_valid(nullptr), 0);
}

TEST(KoCallMsgInit, ZeroesAndSetsKindOnlyForTheKindsSize)
{
    ko_call_terminate_t t;
    // The 0xAB fill makes each byte that the init leaves alone visible; memory that happened to be
    // zero would hide it.
    std::memset(&t, 0xAB, sizeof(t));
    ASSERT_EQ(ko_call_msg_init(&t, sizeof(t), kMessageTypeTerminate), PJ_SUCCESS);
    EXPECT_EQ(t.hdr.kind, kMessageTypeTerminate);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&t);
    // Starts at 1 because byte 0 is the kind, checked above. The scan takes in padding too, so
    // clearing the record field by field would not be enough.
    for (size_t i = 1; i < sizeof(t); ++i)
        ASSERT_EQ(p[i], 0) << "byte " << i;

    ko_call_common_header_t h;
    // The size must match the kind exactly, which catches a record type paired with the wrong
    // kind.
    EXPECT_EQ(ko_call_msg_init(&t, sizeof(t) - 1, kMessageTypeTerminate), PJ_EINVAL);
    // The size given here is that of a header, which the receipt kinds accept, so these calls fail
    // because of the kind: two have no record and the third is past the table.
    EXPECT_EQ(ko_call_msg_init(&h, sizeof(h), kMessageTypeNone), PJ_EINVAL);
    EXPECT_EQ(ko_call_msg_init(&h, sizeof(h), kMessageTypeActiveOnWebClient), PJ_EINVAL);
    EXPECT_EQ(ko_call_msg_init(&h, sizeof(h), KO_CALL_MSG_KIND_COUNT), PJ_EINVAL);
    EXPECT_EQ(ko_call_msg_init(nullptr, sizeof(h), kMessageTypeOfferReceipt), PJ_EINVAL);
    EXPECT_EQ(ko_call_msg_init(&h, sizeof(h), kMessageTypeAcceptReceipt), PJ_SUCCESS);
}

/* ------------------------------------------------------- text fields */

struct TextCase
{
    const char *name;
    std::string src;        /* bytes given, zero bytes included */
    pj_size_t size;         /* destination field size */
    pj_status_t status;
    // The text read back up to its first zero byte. The bytes from there to the end of the field
    // must be zero as well.
    std::string want;
};

// In a field of 8, seven characters fit beside the terminator: "1234567" succeeds, while
// "12345678" is stored as "1234567" with PJ_ETOOBIG, so the caller gets an error and still a
// usable text. The row with an inner zero byte gives its length of 5, because std::string would
// otherwise end the literal at that byte.
const TextCase kTexts[] = {
    {"fits", "abc", 8, PJ_SUCCESS, "abc"},
    {"exactly_size_minus_one", "1234567", 8, PJ_SUCCESS, "1234567"},
    {"one_too_long_is_cut", "12345678", 8, PJ_ETOOBIG, "1234567"},
    {"stops_at_zero_byte", std::string("ab\0cd", 5), 8, PJ_SUCCESS, "ab"},
    {"empty", "", 8, PJ_SUCCESS, ""},
    {"size_one_holds_only_zero", "x", 1, PJ_ETOOBIG, ""},
};

TEST(KoCallMsgText, BoundedCopyAlwaysTerminatesAndClearsTheRest)
{
    for (const TextCase &c : kTexts) {
        SCOPED_TRACE(c.name);
        /* The source has no terminator after its bytes; guards after the
         * field catch an overwrite. */
        std::vector<char> src(c.src.begin(), c.src.end());
        std::vector<char> dst(c.size + 4, '#');
        // For the empty row src.data() may be null, which must be accepted together with a length
        // of 0.
        EXPECT_EQ(ko_call_msg_set_text(dst.data(), c.size, src.data(), src.size()), c.status);
        EXPECT_EQ(std::string(dst.data()), c.want);
        // Begins at the terminator: "abc" in a field of 8 needs bytes 3 to 7 to be zero, so
        // nothing stale is left in a record that is sent or compared whole.
        for (size_t i = c.want.size(); i < c.size; ++i)
            EXPECT_EQ(dst[i], 0) << "byte " << i;
        for (size_t i = c.size; i < dst.size(); ++i)
            EXPECT_EQ(dst[i], '#') << "guard " << i;
    }
    char d[4] = "zz";
    // A null source counts as an empty text whatever its length says, and the old "zz" is still
    // cleared.
    EXPECT_EQ(ko_call_msg_set_text(d, sizeof(d), nullptr, 5), PJ_SUCCESS);
    EXPECT_STREQ(d, "");
    // A field of size 0 has no room even for the terminator, so this is an error and not a cut
    // text.
    EXPECT_EQ(ko_call_msg_set_text(d, 0, "a", 1), PJ_EINVAL);
    EXPECT_EQ(ko_call_msg_set_text(nullptr, 4, "a", 1), PJ_EINVAL);
}

/* ------------------------------------------------------- shared parts */

TEST(KoCallMsgParts, NotGivenValues)
{
    // relay and, further down, fs are passed in uninitialised, so the init functions have to write
    // these fields themselves.
    ko_call_relay_info_t relay;
    ko_call_relay_info_init(&relay);
    EXPECT_EQ(relay.transaction_id, 0xFFFFFFFFu);
    EXPECT_EQ(relay.token_count, 0);
    EXPECT_EQ(relay.relays.count, 0);

    ko_call_participant_info_t part;
    // Stale bytes in place of zeros show that the init does not rely on cleared memory.
    std::memset(&part, 0x5A, sizeof(part));
    ko_call_participant_info_init(&part);
    EXPECT_EQ(part.state, 1u);
    EXPECT_EQ(part.device_count, 0u);
    EXPECT_EQ(part.user_jid, nullptr);
    // Walks the whole array although device_count is 0: a slot that is taken into use later must
    // already carry the not-given values.
    for (const ko_call_device_info_t &d : part.devices) {
        // 0xFFFF stands for a pid that was not given; find_device_pid_in_user_info reports such a
        // device as -1.
        EXPECT_EQ(d.pid, 0xFFFF);
        EXPECT_EQ(d.capability.version, -1);
        EXPECT_EQ(d.capability.length, 0u);
        EXPECT_EQ(d.device_jid, nullptr);
    }

    ko_call_fs_upload_options_t fs;
    ko_call_fs_upload_options_init(&fs);
    EXPECT_EQ(fs.userrate_interval, 0xFFFFFFFFu);
    EXPECT_EQ(fs.upload_field_stats, 0u);
}

class KoCallMsgPartsLog : public EngineTest
{
};

TEST_F(KoCallMsgPartsLog, ListsRefuseTheEntryPastTheirArray)
{
    ko_call_candidate_list_t cands{};
    ko_call_candidate_t cand{};
    for (int i = 0; i < KO_CALL_MSG_MAX_CANDIDATES; ++i) {
        // Priorities 1 to 20 label the entries, so the last one kept can be told from the refused
        // entry with 99.
        cand.priority = (pj_uint8_t)(i + 1);
        ASSERT_EQ(ko_call_candidate_list_add(&cands, &cand), PJ_SUCCESS) << i;
    }
    cand.priority = 99;
    EXPECT_EQ(ko_call_candidate_list_add(&cands, &cand), PJ_ETOOMANY);
    EXPECT_EQ(cands.count, KO_CALL_MSG_MAX_CANDIDATES);
    EXPECT_EQ(cands.candidates[KO_CALL_MSG_MAX_CANDIDATES - 1].priority, 20);
    EXPECT_TRUE(log_.contains("candidate list full"));
    /* A count already past the array is not used as an index. */
    cands.count = 200;
    // 200 is already beyond the 20 entries, so the test for a full list has to be "at or above the
    // limit"; a test for equality would write far outside the array.
    EXPECT_EQ(ko_call_candidate_list_add(&cands, &cand), PJ_ETOOMANY);

    ko_call_destination_list_t dests{};
    auto *jid = reinterpret_cast<struct ko_call_jid_t *>(&dests);    /* never read */
    // The same pointer is accepted five times: the list does not look for duplicates.
    for (int i = 0; i < KO_CALL_MSG_MAX_DESTINATIONS; ++i)
        ASSERT_EQ(ko_call_destination_list_add(&dests, jid), PJ_SUCCESS) << i;
    EXPECT_EQ(ko_call_destination_list_add(&dests, jid), PJ_ETOOMANY);
    EXPECT_EQ(dests.count, 5u);
    // The list is full at this point, yet null gives PJ_EINVAL and not PJ_ETOOMANY, so the
    // argument is tested before the room.
    EXPECT_EQ(ko_call_destination_list_add(&dests, nullptr), PJ_EINVAL);
}

TEST_F(KoCallMsgPartsLog, TokensKeysAndCapabilitiesKeepTheirBounds)
{
    ko_call_relay_info_t relay;
    ko_call_relay_info_init(&relay);
    std::vector<pj_uint8_t> bytes(KO_CALL_MSG_TOKEN_SIZE + 1, 0x77);

    // A token of 257 bytes is refused outright, not cut to 256, and takes no slot.
    EXPECT_EQ(ko_call_relay_info_add_token(&relay, bytes.data(), bytes.size()), PJ_ETOOBIG);
    EXPECT_EQ(relay.token_count, 0);
    for (int i = 0; i < KO_CALL_MSG_MAX_TOKENS; ++i) {
        bytes[0] = (pj_uint8_t)i;
        // The first token fills all 256 bytes and the other seven take three. The first byte
        // carries the index, so tokens[7].bytes[0] == 7 shows that the entries went into their own
        // slots.
        ASSERT_EQ(ko_call_relay_info_add_token(&relay, bytes.data(), i ? 3 : 256), PJ_SUCCESS);
    }
    EXPECT_EQ(ko_call_relay_info_add_token(&relay, bytes.data(), 1), PJ_ETOOMANY);
    EXPECT_EQ(relay.token_count, KO_CALL_MSG_MAX_TOKENS);
    EXPECT_EQ(relay.tokens[0].length, 256u);
    EXPECT_EQ(relay.tokens[7].length, 3u);
    EXPECT_EQ(relay.tokens[7].bytes[0], 7);
    EXPECT_EQ(relay.tokens[7].bytes[3], 0);     /* rest of a short token is clear */

    // Sized 25 so that the refused call, too, gets a buffer as long as it claims.
    const pj_uint8_t key[25] = {1, 2, 3};
    EXPECT_EQ(ko_call_relay_info_set_key(&relay, key, 24), PJ_SUCCESS);
    EXPECT_EQ(relay.relay_key_len, 24u);
    EXPECT_EQ(ko_call_relay_info_set_key(&relay, key, 25), PJ_ETOOBIG);
    // A refused key leaves the one set before in place.
    EXPECT_EQ(relay.relay_key_len, 24u);

    ko_call_capability_blob_t cap;
    ko_call_capability_blob_init(&cap);
    std::vector<pj_uint8_t> mask(KO_CALL_MSG_CAPABILITY_SIZE + 1, 0xC3);
    EXPECT_EQ(ko_call_capability_blob_set(&cap, 1, mask.data(), 65), PJ_ETOOBIG);
    // After the refusal the blob still reads as not given, with version -1 and length 0, and is
    // not half filled.
    EXPECT_EQ(cap.version, -1);
    EXPECT_EQ(cap.length, 0u);
    EXPECT_EQ(ko_call_capability_blob_set(&cap, 1, mask.data(), 64), PJ_SUCCESS);
    EXPECT_EQ(cap.length, 64u);
    // A short mask replaces a long one here: if only the two new bytes were copied, mask[2] would
    // still hold 0xC3 from the 64-byte mask.
    EXPECT_EQ(ko_call_capability_blob_set(&cap, 2, mask.data(), 2), PJ_SUCCESS);
    EXPECT_EQ(cap.version, 2);
    EXPECT_EQ(cap.mask[2], 0);                  /* old bytes past length cleared */
    // Null with a length above 0 is an error here, while ko_call_msg_set_text takes a null source
    // as an empty text.
    EXPECT_EQ(ko_call_capability_blob_set(&cap, 2, nullptr, 2), PJ_EINVAL);
}

/* One row per count that fills a fixed array: store a count, read the
 * usable count back. */
struct CountCase
{
    const char *name;
    unsigned cap;
    pj_uint64_t max_stored;     /* largest value the count field can hold */
    // Both functions take an untyped pointer, so rows for unlike record types fit in one table.
    // The buffer behind it must be at least record_size bytes.
    std::function<void(void *, pj_uint64_t)> store;
    std::function<unsigned(const void *)> usable;
    size_t record_size;
};

// Wraps a typed store and a typed reader so that they can be called through void pointers. One T
// serves both casts and the size, which keeps the buffer as large as the type it is cast to. T has
// to be written out by the caller, since it cannot be deduced from a lambda.
template <typename T> CountCase count_case(const char *name, unsigned cap, pj_uint64_t max_stored,
                                           void (*store)(T *, pj_uint64_t),
                                           unsigned (*usable)(const T *))
{
    return {name,
            cap,
            max_stored,
            [store](void *r, pj_uint64_t v) { store(static_cast<T *>(r), v); },
            [usable](const void *r) { return usable(static_cast<const T *>(r)); },
            sizeof(T)};
}

const std::vector<CountCase> &count_cases()
{
    // max_stored must fit the width of the count field, because the store functions cast to that
    // width: 0x100 put into an 8-bit count would become 0 and test nothing.
    static const std::vector<CountCase> cases = {
        count_case<ko_call_candidate_list_t>(
            "candidates", 20, 0xFF, [](ko_call_candidate_list_t *r, pj_uint64_t v) { r->count = (pj_uint8_t)v; },
            ko_call_candidate_list_count),
        count_case<ko_call_destination_list_t>(
            "destinations", 5, ~0ull, [](ko_call_destination_list_t *r, pj_uint64_t v) { r->count = v; },
            ko_call_destination_list_count),
        count_case<ko_call_relay_list_t>(
            "relays", 8, 0xFF, [](ko_call_relay_list_t *r, pj_uint64_t v) { r->count = (pj_uint8_t)v; },
            ko_call_relay_list_count),
        count_case<ko_call_relay_info_t>(
            "tokens", 8, 0xFF, [](ko_call_relay_info_t *r, pj_uint64_t v) { r->token_count = (pj_uint8_t)v; },
            ko_call_relay_token_count),
        count_case<ko_call_relay_token_t>(
            "token_bytes", 256, 0xFFFFFFFF,
            [](ko_call_relay_token_t *r, pj_uint64_t v) { r->length = (pj_uint32_t)v; },
            ko_call_relay_token_length),
        count_case<ko_call_relay_info_t>(
            "relay_key", 24, 0xFFFFFFFF,
            [](ko_call_relay_info_t *r, pj_uint64_t v) { r->relay_key_len = (pj_uint32_t)v; },
            ko_call_relay_key_length),
        count_case<ko_call_capability_blob_t>(
            "capability", 64, 0xFFFFFFFF,
            [](ko_call_capability_blob_t *r, pj_uint64_t v) { r->length = (pj_uint32_t)v; },
            ko_call_capability_blob_length),
        count_case<ko_call_participant_info_t>(
            "devices", 5, ~0ull, [](ko_call_participant_info_t *r, pj_uint64_t v) { r->device_count = v; },
            ko_call_participant_device_count),
        count_case<ko_call_group_info_t>(
            "participants", 7, 0xFFFFFFFF,
            [](ko_call_group_info_t *r, pj_uint64_t v) { r->participant_count = (pj_uint32_t)v; },
            ko_call_group_info_participant_count),
        count_case<ko_call_relay_latency_t>(
            "latencies", 8, 0xFF,
            [](ko_call_relay_latency_t *r, pj_uint64_t v) { r->latency_count = (pj_uint8_t)v; },
            ko_call_relay_latency_count),
        count_case<ko_call_rekey_t>(
            "rekey_key", 32, ~0ull, [](ko_call_rekey_t *r, pj_uint64_t v) { r->key_len = v; },
            ko_call_rekey_key_length),
        count_case<ko_call_offer_t>(
            "offer_videos", 4, 0xFFFFFFFF,
            [](ko_call_offer_t *r, pj_uint64_t v) { r->video_count = (pj_uint32_t)v; },
            ko_call_offer_video_count),
        count_case<ko_call_offer_t>(
            "offer_key", 32, ~0ull, [](ko_call_offer_t *r, pj_uint64_t v) { r->key_len = v; },
            ko_call_offer_key_length),
        count_case<ko_call_offer_ack_t>(
            "ack_params", 5, ~0ull, [](ko_call_offer_ack_t *r, pj_uint64_t v) { r->voip_params_count = v; },
            ko_call_offer_ack_params_count),
        count_case<ko_call_offer_ack_t>(
            "ack_errors", 4, 0xFF,
            [](ko_call_offer_ack_t *r, pj_uint64_t v) { r->error_count = (pj_uint8_t)v; },
            ko_call_offer_ack_error_count),
    };
    return cases;
}

TEST_F(KoCallMsgPartsLog, UsableCountsAreBoundedByTheirArrays)
{
    for (const CountCase &c : count_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> rec(c.record_size, 0);
        struct Row
        {
            pj_uint64_t stored;
            unsigned usable;
            bool logged;
        };
        // For the candidates, with 20 entries and an 8-bit count, the rows store 0, 19, 20, 21 and
        // 255 and must read back 0, 19, 20, 20 and 20. Only the last two are logged: an array that
        // is exactly full is no error.
        const Row rows[] = {
            {0, 0, false},
            {c.cap - 1, c.cap - 1, false},
            {c.cap, c.cap, false},
            {c.cap + 1, c.cap, true},
            {c.max_stored, c.cap, true},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.stored);
            // Without this, the overflow line left by the previous case would make the next stored
            // 0 look logged.
            log_.clear();
            c.store(rec.data(), r.stored);
            EXPECT_EQ(c.usable(rec.data()), r.usable);
            EXPECT_EQ(log_.contains("past its"), r.logged);
        }
        // A null record counts as one without entries, so a loop over the result does not run.
        EXPECT_EQ(c.usable(nullptr), 0u);
    }
}

} // namespace
