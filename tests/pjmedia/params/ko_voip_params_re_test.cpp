/*
 * Tests fill_in_re, which reads the "re" section of a document into the re part of voip_params_t.
 * A table of keys in fill order drives the checks of values and of descriptors. Most tests compare
 * a record filled from one key with a record filled from an empty document, so a write to the
 * wrong member shows up as a difference in bytes. The rest cover defaults, values that fail to
 * convert and the upper bound on bind bursts.
 */
#include "ko_voip_params_test.h"

#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>
#include <pjmedia/params/ko_voip_params.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::VoipParamsTest;

class VoipParamsReTest : public VoipParamsTest
{
protected:
    void SetUp() override
    {
        VoipParamsTest::SetUp();
        // For tests that need one record or fill it repeatedly. Tests that loop over cases take a
        // new record each time, because members without a default keep their value from one fill
        // to the next.
        p_ = fresh();
    }

    void fill(const std::string &json, voip_params_t *p,
              voip_param_desc_tables_t *tables = nullptr)
    {
        // Without tables the fill only writes values; the descriptor test passes them.
        fill_in_re(doc(json), p, tables);
    }

    static std::string re_doc(const std::string &key, const std::string &text)
    {
        return section_doc("re", key, text);
    }

    std::unique_ptr<voip_params_t> p_;
};

// Used as indexes into relay_bind_params, which holds one set of bind settings per protocol.
constexpr int kUdp = kTransportProtocolUDP;
constexpr int kTcp = kTransportProtocolTCP;

/* ---- keys, in fill order -------------------------------------------------- */

struct KeyCase
{
    const char *key;
    const char *text;       /* differs from the filler default */
    pj_size_t offset;       /* a 32-bit member of voip_params_t */
    // Selects how read32 interprets the four bytes.
    bool is_signed;
    // A double holds every 32-bit integer exactly, signed or unsigned, so one field serves both
    // kinds.
    double expected;
    // The member's name rather than the key: p_calc is described as calc_mode. The UDP and TCP
    // bind settings share names, so only the offset tells those descriptors apart.
    const char *desc_name;
};

// The offset is taken from the start of the whole record, not from re, because read32 and the
// descriptors both count from there.
#define RE(key, text, m, sgn, v, name) {key, text, offsetof(voip_params_t, re.m), sgn, v, name}

// The order is part of the test: descriptor i is compared with row i, and the bind check further
// down relies on the UDP retries being row 7 and the TCP retries row 10.
const KeyCase kKeys[] = {
    RE("timestamp", "2", timestamp_source, true, 2, "timestamp_source"),
    RE("mode", "1", mode, true, 1, "mode"),
    RE("proto", "3", proto, true, 3, "proto"),
    RE("p_calc", "0", calc_mode, true, 0, "calc_mode"),
    RE("p_interval", "1500", ping_interval, false, 1500, "ping_interval"),
    RE("p_rounds", "100000", ping_rounds, false, 100000, "ping_rounds"),
    RE("p_update_interval", "8000", update_interval, false, 8000, "update_interval"),
    RE("udp_relay_bind_retries", "5", relay_bind_params[kUdp].max_bind_retries, false, 5,
       "max_bind_retries"),
    RE("num_udp_binds_in_a_burst", "3", relay_bind_params[kUdp].num_binds_in_a_burst, false,
       3, "num_binds_in_a_burst"),
    RE("udp_relay_bind_timeout_in_msec", "2500", relay_bind_params[kUdp].bind_timeout_in_msec,
       false, 2500, "bind_timeout_in_msec"),
    RE("tcp_relay_bind_retries", "4", relay_bind_params[kTcp].max_bind_retries, false, 4,
       "max_bind_retries"),
    RE("num_tcp_binds_in_a_burst", "2", relay_bind_params[kTcp].num_binds_in_a_burst, false,
       2, "num_binds_in_a_burst"),
    RE("tcp_relay_bind_timeout_in_msec", "7000", relay_bind_params[kTcp].bind_timeout_in_msec,
       false, 7000, "bind_timeout_in_msec"),
    RE("udp_bind_timeout_for_tcp_in_msec", "9000", udp_bind_timeout_for_tcp_in_msec, false,
       9000, "udp_bind_timeout_for_tcp_in_msec"),
    RE("caller_implicit_active", "-1", caller_implicit_active, true, -1,
       "caller_implicit_active"),
    RE("p2p_request_timeout", "250", p2p_request_timeout, false, 250, "p2p_request_timeout"),
    RE("latency_update_threshold", "40", latency_update_threshold, false, 40,
       "latency_update_threshold"),
    RE("keep_rx_relay", "true", keep_rx_relay, true, 1, "keep_rx_relay"),
    RE("p2p_retry_mode", "4", p2p_retry_mode, true, 4, "p2p_retry_mode"),
    RE("p2p_retry_timeout", "30000", p2p_retry_timeout, false, 30000, "p2p_retry_timeout"),
    RE("use_relay_priority", "1", use_relay_priority, true, 1, "use_relay_priority"),
};

#undef RE

// Returns a 32-bit member as a number. The sign matters for caller_implicit_active: its -1 read as
// unsigned would come back as 4294967295.
double read32(const voip_params_t &p, const KeyCase &c)
{
    const char *at = reinterpret_cast<const char *>(&p) + c.offset;
    if (c.is_signed) {
        pj_int32_t v;
        std::memcpy(&v, at, 4);
        return v;
    }
    pj_uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

TEST_F(VoipParamsReTest, EachKeyLandsInItsMemberOnly)
{
    // Filled from an empty document so that it carries the same filler defaults; what then differs
    // from it is the work of the one key.
    auto base = fresh();
    fill("{}", base.get());

    for (const KeyCase &c : kKeys) {
        SCOPED_TRACE(c.key);
        auto p = fresh();
        fill(re_doc(c.key, c.text), p.get());
        EXPECT_EQ(read32(*p, c), c.expected);

        // Compares the two records apart from the four bytes of the tested member, so a key that
        // also reached a second member fails here.
        EXPECT_TRUE(ko_test::same_outside(*p, *base, c.offset, 4));
    }
    // The log is not cleared between keys, so this one check covers all of them.
    EXPECT_FALSE(log_.contains("conversion fails"));
}

/* Member names are no keys where the key differs. */
TEST_F(VoipParamsReTest, MemberNamesAreNotKeys)
{
    auto base = fresh();
    fill("{}", base.get());
    // The last name is a member that has no key under any spelling; the others are members that
    // are reached through a different key.
    const char *kNotKeys[] = {"ping_interval",    "ping_rounds",     "update_interval",
                              "timestamp_source", "calc_mode",       "max_bind_retries",
                              "num_binds_in_a_burst", "bind_timeout_in_msec",
                              "relay_binds_failed_event_value"};
    for (const char *key : kNotKeys) {
        SCOPED_TRACE(key);
        auto p = fresh();
        // 77 is none of the defaults, so any store would change the record and fail the byte
        // comparison.
        fill(re_doc(key, "77"), p.get());
        EXPECT_EQ(std::memcmp(p.get(), base.get(), sizeof(voip_params_t)), 0);
    }
}

/* ---- defaults ---------------------------------------------------------------- */

voip_re_params_t expected_re_defaults()
{
    // Zeroed first because the result is compared with memcmp: members without a filler default
    // are expected to be zero, and so is any padding.
    voip_re_params_t re;
    std::memset(&re, 0, sizeof(re));
    re.ping_interval = 3000;
    re.ping_rounds = 10;
    re.update_interval = 16000;
    re.calc_mode = 1;
    // In order: retries, binds in a burst and timeout in milliseconds. UDP gets 8 retries, 2 binds
    // a burst and 4000 ms.
    re.relay_bind_params[kUdp] = {8, 2, 4000};
    re.relay_bind_params[kTcp] = {1, 1, 5000};
    re.udp_bind_timeout_for_tcp_in_msec = 5000;
    re.caller_implicit_active = 1;
    re.p2p_request_timeout = 500;
    return re;
}

TEST_F(VoipParamsReTest, DocumentsWithoutReKeysGiveTheRelayAndPingDefaults)
{
    const voip_re_params_t want = expected_re_defaults();
    // The third document has a valid key under the wrong section, which must count as absent.
    const char *kDocs[] = {"{}", "{\"re\":{}}", "{\"options\":{\"p_interval\":\"1\"}}"};
    for (const char *json : kDocs) {
        SCOPED_TRACE(json);
        auto p = fresh();
        fill(json, p.get());
        EXPECT_EQ(std::memcmp(&p->re, &want, sizeof(want)), 0);
    }

    // A deserializer set up without any document must give the same defaults as an empty one. It
    // is destroyed here by hand, once the fill no longer needs it.
    voip_param_deserializer empty;
    ASSERT_EQ(voip_param_deserializer_init_empty(&empty), PJ_SUCCESS);
    auto p = fresh();
    fill_in_re(&empty, p.get(), nullptr);
    EXPECT_EQ(std::memcmp(&p->re, &want, sizeof(want)), 0);
    voip_param_deserializer_destroy(&empty);
}

/* The same through the whole-record fill, with the transport side the
 * relay and election depend on: UDP only and peer-to-peer on. */
TEST_F(VoipParamsReTest, WholeRecordFromNoDocumentIsUdpOnlyWithP2pOn)
{
    voip_param_deserializer empty;
    ASSERT_EQ(voip_param_deserializer_init_empty(&empty), PJ_SUCCESS);
    // Goes through the filler of the whole record, so the tp members checked below are written as
    // well.
    fill_in_voip_params(pool(), &empty, p_.get(), nullptr);
    voip_param_deserializer_destroy(&empty);

    const voip_re_params_t want = expected_re_defaults();
    EXPECT_EQ(std::memcmp(&p_->re, &want, sizeof(want)), 0);
    EXPECT_EQ(p_->tp.transport_protocol_policy, VOIP_TP_POLICY_UDP);
    EXPECT_EQ(p_->tp.disable_p2p_transport, 0);
    EXPECT_EQ(p_->tp.forbid_p2p_for_non_contact, 0);
    EXPECT_EQ(p_->tp.tx_cache_size_pkts, 50u);
    EXPECT_EQ(p_->tp.ping_alt_round_total, 10u);
    EXPECT_EQ(p_->tp.ping_def_payload_size, 512u);
    EXPECT_EQ(p_->tp.ping_alt_payload_size, 1024u);
}

/* Every fill writes the defaults again; members without one keep theirs,
 * and the member without a key is never touched. */
TEST_F(VoipParamsReTest, RefillRestoresDefaults)
{
    // Set by hand, as no key leads to it; the 1 must survive both fills.
    p_->re.relay_binds_failed_event_value = 1;
    fill("{\"re\":{\"p_interval\":\"100\",\"keep_rx_relay\":\"1\","
         "\"udp_relay_bind_retries\":\"3\"}}",
         p_.get());
    // An empty document brings the interval back from 100 to 3000 and the retries from 3 to 8.
    // keep_rx_relay has no filler default, so its 1 stays.
    fill("{}", p_.get());
    EXPECT_EQ(p_->re.ping_interval, 3000u);
    EXPECT_EQ(p_->re.relay_bind_params[kUdp].max_bind_retries, 8u);
    EXPECT_EQ(p_->re.keep_rx_relay, 1);
    EXPECT_EQ(p_->re.relay_binds_failed_event_value, 1);
}

TEST_F(VoipParamsReTest, BindKeysOfOneProtocolLeaveTheOtherAlone)
{
    fill("{\"re\":{\"tcp_relay_bind_timeout_in_msec\":\"7000\"}}", p_.get());
    EXPECT_EQ(p_->re.relay_bind_params[kTcp].bind_timeout_in_msec, 7000u);
    EXPECT_EQ(p_->re.relay_bind_params[kUdp].bind_timeout_in_msec, 4000u);

    // This fill also writes the defaults again, so the TCP values expected below are the defaults
    // and not leftovers of the first fill.
    fill("{\"re\":{\"udp_relay_bind_retries\":\"2\",\"num_udp_binds_in_a_burst\":\"4\"}}",
         p_.get());
    EXPECT_EQ(p_->re.relay_bind_params[kUdp].max_bind_retries, 2u);
    EXPECT_EQ(p_->re.relay_bind_params[kUdp].num_binds_in_a_burst, 4u);
    EXPECT_EQ(p_->re.relay_bind_params[kTcp].max_bind_retries, 1u);
    EXPECT_EQ(p_->re.relay_bind_params[kTcp].num_binds_in_a_burst, 1u);
}

/* ---- failures ------------------------------------------------------------------ */

struct FailureCase
{
    const char *key;
    const char *text;
    // When set, the text must match the log to the character. For bind settings it contains the
    // full expression for the array element, spaces included.
    const char *logged;     /* nullptr: a silent enumerated mode */
};

const FailureCase kFailures[] = {
    {"udp_relay_bind_retries", "many",
     "Parameter ((p->relay_bind_params) + (kTransportProtocolUDP)) ->max_bind_retries "
     "conversion fails"},
    {"tcp_relay_bind_timeout_in_msec", "x",
     "Parameter ((p->relay_bind_params) + (kTransportProtocolTCP)) ->bind_timeout_in_msec "
     "conversion fails"},
    {"p_interval", "often", "Parameter p->ping_interval conversion fails"},
    {"caller_implicit_active", "yes?", "Parameter p->caller_implicit_active conversion fails"},
    {"timestamp", "server", nullptr},
    {"mode", "fast", nullptr},
    {"proto", "?", nullptr},
    {"p_calc", "avg", nullptr},
    {"p2p_retry_mode", "later", nullptr},
};

TEST_F(VoipParamsReTest, BadValuesKeepTheDefaultAndAreReportedUnlessEnumerated)
{
    // A failed conversion has to leave exactly what an absent key leaves, so the empty document is
    // the yardstick.
    auto base = fresh();
    fill("{}", base.get());
    for (const FailureCase &c : kFailures) {
        SCOPED_TRACE(c.key);
        // Cleared for each case; otherwise an earlier message would spoil the check that
        // enumerated modes stay silent.
        log_.clear();
        auto p = fresh();
        fill(re_doc(c.key, c.text), p.get());
        EXPECT_EQ(std::memcmp(&p->re, &base->re, sizeof(p->re)), 0);
        if (c.logged)
            EXPECT_TRUE(log_.contains(c.logged));
        else
            EXPECT_FALSE(log_.contains("conversion fails"));
    }
}

/* ---- descriptors ------------------------------------------------------------------ */

TEST_F(VoipParamsReTest, DescriptorsFollowTheFillOrder)
{
    auto tables = std::make_unique<voip_param_desc_tables_t>();
    std::memset(tables.get(), 0, sizeof(*tables));
    fill("{}", p_.get(), tables.get());

    // The descriptors of this section are stored in the options table, and each row of kKeys must
    // have exactly one there.
    ASSERT_EQ(tables->options_count, std::size(kKeys));
    for (size_t i = 0; i < std::size(kKeys); ++i) {
        const voip_param_desc_t &d = tables->options[i];
        SCOPED_TRACE(kKeys[i].key);
        EXPECT_STREQ(d.section, "re");
        EXPECT_STREQ(d.name, kKeys[i].desc_name);
        EXPECT_EQ((pj_size_t)d.offset, kKeys[i].offset);
        // Every member here is four bytes wide and none can be overridden by a rule.
        EXPECT_EQ(d.size, 4);
        EXPECT_EQ(d.type, VOIP_PARAM_TYPE_INT);
        EXPECT_EQ(d.dyn, 0);
        EXPECT_NE((pj_size_t)d.offset,
                  offsetof(voip_params_t, re.relay_binds_failed_event_value));
    }
    /* The two elements of the bind array are one element apart. */
    EXPECT_EQ(tables->options[10].offset - tables->options[7].offset,
              (pj_int32_t)sizeof(voip_relay_bind_params_t));

    /* Without a record: the same descriptors, nothing read. */
    auto only = std::make_unique<voip_param_desc_tables_t>();
    std::memset(only.get(), 0, sizeof(*only));
    // A null record is allowed when only descriptors are wanted.
    fill_in_re(doc("{}"), nullptr, only.get());
    ASSERT_EQ(only->options_count, tables->options_count);
    for (pj_uint64_t i = 0; i < only->options_count; ++i)
        EXPECT_EQ(only->options[i].offset, tables->options[i].offset);
}

/* ---- bounds ------------------------------------------------------------------------ */

TEST_F(VoipParamsReTest, BindBurstsAreBounded)
{
    // Values above 16 are cut to 16 and reported, while 16 itself passes quietly. A -1 also ends
    // at 16, as it would after wrapping to 4294967295, and 0 is accepted as it stands.
    const struct
    {
        const char *key;
        const char *text;
        int proto;
        pj_uint32_t expected;
        bool logged;
    } kCases[] = {
        {"num_udp_binds_in_a_burst", "1000", kUdp, 16, true},
        {"num_udp_binds_in_a_burst", "-1", kUdp, 16, true},
        {"num_udp_binds_in_a_burst", "16", kUdp, 16, false},
        {"num_udp_binds_in_a_burst", "0", kUdp, 0, false},
        {"num_tcp_binds_in_a_burst", "17", kTcp, 16, true},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        log_.clear();
        auto p = fresh();
        fill(re_doc(c.key, c.text), p.get());
        EXPECT_EQ(p->re.relay_bind_params[c.proto].num_binds_in_a_burst, c.expected);
        // Checked in both directions: a value within the bound must leave no message about the
        // member.
        EXPECT_EQ(log_.contains("num_binds_in_a_burst"), c.logged);
    }
}

} // namespace
