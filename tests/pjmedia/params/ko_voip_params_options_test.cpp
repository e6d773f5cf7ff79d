/*
 * Checks how the "options" section of a JSON document becomes the `tp` block of a `voip_params_t`
 * and a list of descriptors. A test builds JSON text, `fill()` parses it and hands it to
 * `fill_in_options`, and the result is read back as single members, raw bytes, descriptors or log
 * text. The table `kKeys` drives the key test and also fixes the descriptor order and count, so
 * its row order matters. Expected defaults are kept apart in `expected_tp_defaults`, and limits in
 * `kClamps`. The multi-device mode is set through a free function and not held by the fixture, so
 * it is put back to 0 around each test.
 */
#include "ko_voip_params_test.h"

#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>
#include <pjmedia/params/ko_voip_params.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <pjmedia/ko_call_mode.h>
#include <vector>

namespace {

using ko_test::VoipParamsTest;

using ko_test::K;
using ko_test::Member;
using ko_test::read_number;
using ko_test::read_text;
using ko_test::short_name;
using ko_test::same_outside;

// Yields a `Member`, which carries the kind, path, offset and size of one field. The tests need
// all four: the kind to read the value, the offset and size to compare bytes, the path for names
// and messages.
#define MEMBER(kind, m) KO_TEST_MEMBER(kind, m)

// Fixture whose tests start in multi-device mode (non-md mode 0) with a new record in `p_`. Tests
// that loop over many inputs call `fresh()` for each one instead of reusing `p_`, because members
// without a default would carry over from one input to the next.
class VoipParamsOptionsTest : public VoipParamsTest
{
protected:
    void SetUp() override
    {
        VoipParamsTest::SetUp();
        // The mode decides whether three of the keys are read and defaulted at all, so it has to
        // be known before any fill. The gate test switches it to 1 in its own body, after this.
        ko_call_set_non_md_mode(0);
        p_ = fresh();
    }

    void TearDown() override
    {
        // Undoes the 1 set by the gate test, which would otherwise stay in force for whatever runs
        // next in the same process.
        ko_call_set_non_md_mode(0);
        VoipParamsTest::TearDown();
    }

    // Parses `json` and runs the options filler over it. With `tables` left null only the record
    // is written; with a table given, the same pass also registers a descriptor for each key it
    // handles.
    void fill(const std::string &json, voip_params_t *p,
              voip_param_desc_tables_t *tables = nullptr)
    {
        fill_in_options(pool(), doc(json), p, tables);
    }

    // Builds a document with a single key in "options". The value has to arrive as a JSON string
    // even for numbers, since values of other types carry no text for the filler to convert.
    static std::string options_doc(const std::string &key, const std::string &text)
    {
        return section_doc("options", key, text);
    }

    /* Descriptors registered into tp, in table order. */
    static std::vector<const voip_param_desc_t *>
    tp_descs(const voip_param_desc_tables_t &t)
    {
        // Members are picked by offset, in the half-open range from the start of `tp` to one past
        // its end. Descriptors for options stored elsewhere in `voip_params_t` fall outside it and
        // are dropped.
        const pj_size_t lo = offsetof(voip_params_t, tp);
        const pj_size_t hi = lo + sizeof(voip_tp_params_t);
        // The result points into `t.options`, so the tables must outlive the returned vector.
        std::vector<const voip_param_desc_t *> out;
        for (pj_uint64_t i = 0; i < t.options_count; ++i)
            if ((pj_size_t)t.options[i].offset >= lo && (pj_size_t)t.options[i].offset < hi)
                out.push_back(&t.options[i]);
        return out;
    }

    // The record for tests that need just one; it is replaced in `SetUp`, so nothing carries over
    // between tests.
    std::unique_ptr<voip_params_t> p_;
};

/* ---- every transport key, in fill order ---------------------------------- */

struct KeyCase
{
    // The name looked up in the JSON, which often differs from the member's name: "disable_p2p"
    // fills `disable_p2p_transport`, for example.
    const char *key;
    const char *text;       /* differs from the filler default */
    Member m;
    // A double holds every 32-bit integer exactly, and the fractions used in the float rows (0.75,
    // 0.25, 0.375, 0.125) are exact in binary too, so the tests can compare with plain equality.
    double expected;        /* numbers */
    // Null marks a numeric row and selects `read_number`; a non-null value selects `read_text`.
    const char *expected_text;
};

// Builds a numeric row. The kind has to match the member's real width and type, because the
// descriptor test derives the expected descriptor type from it.
#define NUM(key, text, kind, m, v) {key, text, MEMBER(kind, m), (double)(v), nullptr}

// One row for each descriptor that falls in `tp`, in the order the filler registers them.
// `TransportDescriptorsFollowTheFillOrder` compares row i with descriptor i, and the gate test
// expects exactly three fewer than the row count, so a new transport key needs its row at the
// matching position. The text must differ from the default, or a key that is never read would go
// unnoticed.
const KeyCase kKeys[] = {
    NUM("tx_cache_size_pkts", "77", K::u32, tp.tx_cache_size_pkts, 77),
    NUM("disable_p2p", "1", K::b32, tp.disable_p2p_transport, 1),
    NUM("enable_upnp", "1", K::b32, tp.enable_upnp, 1),
    NUM("enable_port_predicting", "true", K::b32, tp.enable_port_predicting, 1),
    NUM("port_predicting_range", "-5", K::i32, tp.port_predicting_range, -5),
    NUM("do_port_predicting_unconditionally", "1", K::b32,
        tp.do_port_predicting_unconditionally, 1),
    NUM("enable_new_transport_stats", "0", K::b32, tp.enable_new_transport_stats, 0),
    NUM("transport_stats_p2p_threshold", "0.75", K::f32, tp.transport_stats_p2p_threshold,
        0.75),
    NUM("enable_p2p_duplex", "1", K::b32, tp.enable_p2p_duplex, 1),
    NUM("do_upnp_callback", "false", K::b32, tp.do_upnp_callback, 0),
    NUM("use_new_ping_format", "1", K::b32, tp.use_new_ping_format, 1),
    NUM("check_active_net_interface", "1", K::b32, tp.check_active_net_interface, 1),
    NUM("use_alt_net_interface", "1", K::b32, tp.use_alt_net_interface, 1),
    NUM("stay_on_alt_net_interface", "1", K::b32, tp.stay_on_alt_net_interface, 1),
    NUM("non_def_cell_data_limit_in_kbytes", "8192", K::u32,
        tp.non_def_cell_data_limit_in_kbytes, 8192),
    NUM("use_alt_interface_on_relay_bind_failure", "1", K::b32,
        tp.use_alt_interface_on_relay_bind_failure, 1),
    NUM("non_def_cell_data_limit_on_bind_failure_in_kbytes", "1234", K::u32,
        tp.non_def_cell_data_limit_on_bind_failure_in_kbytes, 1234),
    NUM("ping_alt_timeout_in_msec", "3000", K::u32, tp.ping_alt_timeout_in_msec, 3000),
    NUM("ping_alt_time_between_rounds_in_msec", "75", K::u32,
        tp.ping_alt_time_between_rounds_in_msec, 75),
    NUM("ping_alt_payload_size", "900", K::u32, tp.ping_alt_payload_size, 900),
    NUM("ping_def_payload_size", "256", K::u32, tp.ping_def_payload_size, 256),
    NUM("ping_alt_threshold_loss", "0.25", K::f32, tp.ping_alt_threshold_loss, 0.25),
    NUM("ping_def_threshold_loss", "0.375", K::f32, tp.ping_def_threshold_loss, 0.375),
    NUM("ping_alt_round_total", "20", K::u32, tp.ping_alt_round_total, 20),
    NUM("switch_network_jitter_threshold", "50000", K::u32,
        tp.switch_network_jitter_threshold, 50000),
    NUM("switch_network_plr_threshold", "0.125", K::f32, tp.switch_network_plr_threshold,
        0.125),
    NUM("test_alt_net_interval_in_msec", "4000", K::u32, tp.test_alt_net_interval_in_msec,
        4000),
    NUM("check_active_net_interval_in_msec", "250", K::u32,
        tp.check_active_net_interval_in_msec, 250),
    NUM("elapsed_msec_since_last_rtp_threshold", "300", K::u32,
        tp.elapsed_msec_since_last_rtp_threshold, 300),
    NUM("media_pipeline_setup_wait_threshold_in_msec", "1000", K::u32,
        tp.media_pipeline_setup_wait_threshold_in_msec, 1000),
    NUM("transport_protocol_policy", "3", K::u32, tp.transport_protocol_policy, 3),
    NUM("use_correct_order_for_hmac_sha1", "1", K::b32, tp.use_correct_order_for_hmac_sha1,
        1),
    NUM("rtt_stats_enable_collection", "1", K::b32, tp.rtt_stats_enable_collection, 1),
    NUM("rtt_stats_enable_switch", "1", K::b32, tp.rtt_stats_enable_switch, 1),
    NUM("rtt_stats_switch_threshold", "80", K::u32, tp.rtt_stats_switch_threshold, 80),
    NUM("rtt_stats_sample_size", "5", K::u32, tp.rtt_stats_sample_size, 5),
    NUM("enable_ping_with_rtp_packet", "1", K::b32, tp.enable_ping_with_rtp_packet, 1),
    NUM("num_max_tcp_connection_retries", "6", K::u32,
        tp.ko_asock_cfg.num_max_tcp_connection_retries, 6),
    NUM("tcp_reconnect_interval_in_msec", "1000", K::u32,
        tp.ko_asock_cfg.tcp_reconnect_interval_in_msec, 1000),
    NUM("num_tcp_tunnel_buffer_slots", "100", K::u32,
        tp.ko_asock_cfg.num_tcp_tunnel_buffer_slots, 100),
    NUM("tcp_reconnect_reset_window_in_msec", "30000", K::u32,
        tp.ko_asock_cfg.tcp_reconnect_reset_window_in_msec, 30000),
    NUM("tcp_enable_segment_send", "0", K::b32, tp.ko_asock_cfg.tcp_enable_segment_send, 0),
    NUM("tcp_segment_min_send_size", "20", K::u32, tp.ko_asock_cfg.tcp_segment_min_send_size,
        20),
    NUM("tcp_segment_max_send_size", "200", K::u32, tp.ko_asock_cfg.tcp_segment_max_send_size,
        200),
    NUM("enable_tcp_header_xor_encryption", "1", K::b32,
        tp.ko_asock_cfg.tcp_xor_params.enabled, 1),
    NUM("tcp_header_xor_p1", "0x1234567", K::u32, tp.ko_asock_cfg.tcp_xor_params.p1,
        0x1234567),
    NUM("tcp_header_xor_p2", "99", K::u32, tp.ko_asock_cfg.tcp_xor_params.p2, 99),
    NUM("sobuf_rcv_size", "262144", K::u32, tp.ko_asock_cfg.udp_sobuf_rcv_size, 262144),
    NUM("udp_pref_min_port", "20000", K::u16, tp.ko_asock_cfg.udp_pref_min_port, 20000),
    NUM("udp_pref_max_port", "20010", K::u16, tp.ko_asock_cfg.udp_pref_max_port, 20010),
    NUM("udp_pref_port_retries", "5", K::u8, tp.ko_asock_cfg.udp_pref_port_retries, 5),
    NUM("allow_concurrent_asock_ioqueue_key", "1", K::i32,
        tp.ko_asock_cfg.allow_concurrent_asock_ioqueue_key, 1),
    /* Read as a number, not as a boolean. */
    NUM("enable_tls_connection", "2", K::i32, tp.ko_asock_cfg.enable_tls_connection, 2),
    NUM("enable_server_name_ext", "1", K::b32,
        tp.ko_asock_cfg.tls_config.enable_server_name_ext, 1),
    NUM("randomize_server_name_ext", "1", K::b32,
        tp.ko_asock_cfg.tls_config.randomize_server_name_ext, 1),
    NUM("enable_tls12_compatibility_mode", "1", K::b32,
        tp.ko_asock_cfg.tls_config.enable_tls12_compatibility_mode, 1),
    {"tls_server_name", "relay.example.net", MEMBER(K::str, tp.ko_asock_cfg.tls_config.tls_server_name),
     0, "relay.example.net"},
    NUM("enable_list_open_fd", "1", K::b32, tp.ko_asock_cfg.enable_list_open_fd, 1),
    NUM("num_file_limit_leeway", "20", K::u16, tp.ko_asock_cfg.num_file_limit_leeway, 20),
    NUM("caller_delay_relay_election_until_streaming_start", "0", K::b32,
        tp.md_params.caller_delay_relay_election_until_streaming_start, 0),
    NUM("caller_delay_p2p_until_streaming_start", "0", K::b32,
        tp.md_params.caller_delay_p2p_until_streaming_start, 0),
    NUM("enforce_stream_subscription", "0", K::b32,
        tp.enable_stream_subscription_multi_device, 0),
    NUM("enable_stream_subscription_for_vqm", "0", K::b32,
        tp.enable_stream_subscription_for_vqm, 0),
    NUM("enable_sender_subscription_attr", "1", K::b32, tp.enable_sender_subscription_attr,
        1),
    NUM("enable_strict_stun_tid_check", "1", K::b32, tp.enable_strict_stun_tid_check, 1),
    NUM("forbid_p2p_for_non_contact", "1", K::b32, tp.forbid_p2p_for_non_contact, 1),
    NUM("discard_peer_packets_for_non_contact", "1", K::b32,
        tp.discard_peer_packets_for_non_contact, 1),
    NUM("enable_endpt_event_for_graceful_exit", "1", K::b32,
        tp.enable_endpt_event_for_graceful_exit, 1),
    NUM("endpt_event_waiting_timeout_msec", "2000", K::u32,
        tp.endpt_event_waiting_timeout_msec, 2000),
    NUM("enable_unlock_for_graceful_exit", "1", K::b32, tp.enable_unlock_for_graceful_exit,
        1),
    NUM("endpt_polling_timeout_msec", "250", K::u32, tp.endpt_polling_timeout_msec, 250),
    NUM("fallback_to_relay_on_peer_net_switch", "1", K::b32,
        tp.fallback_to_relay_on_peer_net_switch, 1),
    NUM("check_p2p_nego_state_before_relay_fallback", "1", K::b32,
        tp.check_p2p_nego_state_before_relay_fallback, 1),
    NUM("check_same_local_and_remote_candidate", "1", K::b32,
        tp.check_same_local_and_remote_candidate, 1),
    NUM("restart_p2p_negotiation_upon_group_call_downgrade", "1", K::b32,
        tp.restart_p2p_negotiation_upon_group_call_downgrade, 1),
    NUM("max_rtp_audio_packet_resends", "3", K::u32, tp.max_rtp_audio_packet_resends, 3),
    NUM("max_rtp_video_packet_resends", "4", K::u32, tp.max_rtp_video_packet_resends, 4),
    NUM("enable_rtp_last_seqnum_offset_fix", "1", K::b32,
        tp.enable_rtp_last_seqnum_offset_fix, 1),
    NUM("enable_process_peer_stream_subscription", "0", K::b32,
        tp.enable_process_peer_stream_subscription, 0),
};

#undef NUM

/* Each key alone: it must set its member and nothing else, so a row that
 * reads another row's key or writes the wrong member shows. */
TEST_F(VoipParamsOptionsTest, EachTransportKeyLandsInItsMemberOnly)
{
    // The reference is a filled record and not a blank one, because every fill also writes the
    // defaults. Filling from an empty document leaves just those, so any other difference comes
    // from the key under test.
    auto base = fresh();
    fill("{}", base.get());

    for (const KeyCase &c : kKeys) {
        SCOPED_TRACE(c.key);
        // A new record for each row: `enable_upnp`, for one, has no default, so the 1 from its row
        // would still be there for the next row and break the comparison with `base`.
        auto p = fresh();
        fill(options_doc(c.key, c.text), p.get());
        if (c.expected_text)
            EXPECT_EQ(read_text(*p, c.m), c.expected_text);
        else
            EXPECT_EQ(read_number(*p, c.m), c.expected);

        // Compares the two records with the bytes of this member left out. Together with the value
        // check above, it catches both a key that lands in the wrong member and one that writes
        // past its member's width, such as a 32-bit write to a 16-bit port.
        EXPECT_TRUE(same_outside(*p, *base, c.m.offset, c.m.size)) << c.m.path;
    }
    // The log is not cleared between rows, so this single check covers the conversions of the
    // whole table.
    EXPECT_FALSE(log_.contains("conversion fails"));
}

/* The member's own name, or a near miss, is no key where the key differs. */
TEST_F(VoipParamsOptionsTest, RenamedMembersIgnoreTheirOwnNames)
{
    auto base = fresh();
    fill("{}", base.get());

    // Each text differs from the default of the member it might hit: "0" for the multi-device
    // subscription, which defaults to 1, and non-zero values for those that stay 0 or, for `p1`
    // and `p2`, hold the scrambler constants. A wrongly accepted name would therefore change at
    // least one byte.
    const std::pair<const char *, const char *> kNotKeys[] = {
        {"disable_p2p_transport", "1"},
        {"enable_stream_subscription_multi_device", "0"},
        {"udp_sobuf_rcv_size", "4096"},
        {"enabled", "1"},
        {"p1", "5"},
        {"p2", "6"},
        {"tcp_xor_params.enabled", "1"},
        {"tp.enable_upnp", "1"},
    };
    for (const auto &[key, text] : kNotKeys) {
        SCOPED_TRACE(key);
        auto p = fresh();
        fill(options_doc(key, text), p.get());
        // The whole record is compared, not just the member of that name, so a stray write
        // anywhere in it shows up.
        EXPECT_EQ(std::memcmp(p.get(), base.get(), sizeof(voip_params_t)), 0);
    }
}

/* ---- defaults -------------------------------------------------------------- */

/* The transport block as the filler defaults leave it in a zeroed record:
 * UDP only, peer-to-peer on, every member without a default at 0. */
voip_tp_params_t expected_tp_defaults()
{
    voip_tp_params_t t;
    // Clears padding as well as members. The result is later compared with `memcmp`, which reads
    // padding bytes too, so plain member assignments on an uninitialised block would not be
    // enough.
    std::memset(&t, 0, sizeof(t));
    t.tx_cache_size_pkts = 50;
    t.enable_new_transport_stats = 1;
    t.transport_stats_p2p_threshold = 0.5f;
    t.do_upnp_callback = 1;
    t.non_def_cell_data_limit_in_kbytes = 4096;
    t.non_def_cell_data_limit_on_bind_failure_in_kbytes = 4096;
    t.ping_alt_timeout_in_msec = 2000;
    t.ping_alt_time_between_rounds_in_msec = 50;
    t.ping_alt_payload_size = 1024;
    t.ping_def_payload_size = 512;
    // 0.1 and 0.2 have no exact binary form. The byte comparison holds because both sides round to
    // the same nearest float.
    t.ping_alt_threshold_loss = 0.1f;
    t.ping_def_threshold_loss = 0.2f;
    t.ping_alt_round_total = 10;
    t.switch_network_jitter_threshold = 100000;
    t.switch_network_plr_threshold = 0.5f;
    t.test_alt_net_interval_in_msec = 2000;
    t.check_active_net_interval_in_msec = 500;
    t.elapsed_msec_since_last_rtp_threshold = 250;
    t.media_pipeline_setup_wait_threshold_in_msec = 1500;
    // The value 1 leaves the `VOIP_TP_POLICY_TCP` bit clear, which the defaults test checks
    // separately.
    t.transport_protocol_policy = 1;
    t.rtt_stats_switch_threshold = 50;
    t.rtt_stats_sample_size = 3;
    t.ko_asock_cfg.num_max_tcp_connection_retries = 3;
    t.ko_asock_cfg.tcp_reconnect_interval_in_msec = 2000;
    t.ko_asock_cfg.num_tcp_tunnel_buffer_slots = 200;
    t.ko_asock_cfg.tcp_reconnect_reset_window_in_msec = 20000;
    t.ko_asock_cfg.tcp_enable_segment_send = 1;
    t.ko_asock_cfg.tcp_segment_min_send_size = 10;
    t.ko_asock_cfg.tcp_segment_max_send_size = 100;
    // Taken from the header and not written out, so changing the constants there does not break
    // the comparison. That they are non-zero is tested on its own.
    t.ko_asock_cfg.tcp_xor_params.p1 = VOIP_TCP_HEADER_XOR_DEFAULT_P1;
    t.ko_asock_cfg.tcp_xor_params.p2 = VOIP_TCP_HEADER_XOR_DEFAULT_P2;
    t.ko_asock_cfg.udp_pref_min_port = 16393;
    t.ko_asock_cfg.udp_pref_max_port = 16402;
    t.ko_asock_cfg.num_file_limit_leeway = 10;
    t.md_params.caller_delay_relay_election_until_streaming_start = 1;
    t.md_params.caller_delay_p2p_until_streaming_start = 1;
    t.enable_stream_subscription_multi_device = 1;
    t.enable_stream_subscription_for_vqm = 1;
    t.endpt_event_waiting_timeout_msec = 3000;
    t.endpt_polling_timeout_msec = 500;
    t.max_rtp_audio_packet_resends = 1;
    t.max_rtp_video_packet_resends = 2;
    t.enable_process_peer_stream_subscription = 1;
    return t;
}

// Covers the different ways a document can lack transport keys: no sections, an empty section,
// another section only, an "options" that is not an object, no document, and text that fails to
// parse. Each must still give the full set of defaults, so a caller has a usable transport block
// whatever arrived.
TEST_F(VoipParamsOptionsTest, DocumentsWithoutTransportKeysGiveTheDefaults)
{
    const voip_tp_params_t want = expected_tp_defaults();
    /* The scrambler constants must be usable ones. */
    EXPECT_NE(want.ko_asock_cfg.tcp_xor_params.p1, 0u);
    // The byte comparison below cannot catch a zero constant, because the expected block and the
    // filler would then agree on it.
    EXPECT_NE(want.ko_asock_cfg.tcp_xor_params.p2, 0u);

    const char *kDocs[] = {"{}", "{\"options\":{}}", "{\"re\":{\"p_rounds\":\"3\"}}",
                           "{\"options\":\"not an object\"}"};
    for (const char *json : kDocs) {
        SCOPED_TRACE(json);
        auto p = fresh();
        fill(json, p.get());
        EXPECT_EQ(std::memcmp(&p->tp, &want, sizeof(want)), 0);
        EXPECT_EQ(p->tp.transport_protocol_policy & VOIP_TP_POLICY_TCP, 0u) << "UDP only";
        EXPECT_EQ(p->tp.disable_p2p_transport, 0) << "peer-to-peer on";
        // This member lies outside `tp`, so the `memcmp` above does not cover it; the same filler
        // has to default it to 1.
        EXPECT_EQ(p->vid_one_way_codec_nego_supported, 1);
    }

    /* No document at all, and a document whose text does not parse. */
    voip_param_deserializer empty;
    // A failed set-up ends the test here, since the calls below all work on this object.
    ASSERT_EQ(voip_param_deserializer_init_empty(&empty), PJ_SUCCESS);
    auto p = fresh();
    fill_in_options(pool(), &empty, p.get(), nullptr);
    EXPECT_EQ(std::memcmp(&p->tp, &want, sizeof(want)), 0);
    voip_param_deserializer_destroy(&empty);

    voip_param_deserializer bad;
    // Creation accepts the text although its braces never close. The damage only shows in the
    // separate parse step, which returns false.
    ASSERT_EQ(voip_param_deserializer_create(&cp_.factory, "{\"options\":{",
                                             VOIP_PARAM_DOC_RESERVE, &bad),
              PJ_SUCCESS);
    EXPECT_FALSE(voip_param_deserializer_parse(&bad));
    p = fresh();
    // The filler runs on the deserializer even though its parse failed, and must fall back to the
    // defaults without picking up part of the broken text.
    fill_in_options(pool(), &bad, p.get(), nullptr);
    EXPECT_EQ(std::memcmp(&p->tp, &want, sizeof(want)), 0);
    voip_param_deserializer_destroy(&bad);
}

/* Defaults are written on every fill; members without one keep what an
 * earlier fill gave them. */
TEST_F(VoipParamsOptionsTest, RefillRestoresDefaultsAndKeepsTheRest)
{
    // Two keys have a default (50 and 16393) and two have none, all set to something else first,
    // so the second fill shows both behaviours at once.
    fill("{\"options\":{\"tx_cache_size_pkts\":\"77\",\"enable_upnp\":\"1\","
         "\"tls_server_name\":\"a.example\",\"udp_pref_min_port\":\"5000\"}}",
         p_.get());
    // Deliberately the same record as before. The cache size goes from 77 back to 50 and the port
    // from 5000 back to 16393, while `enable_upnp` and the server name stay as they were.
    fill("{}", p_.get());
    EXPECT_EQ(p_->tp.tx_cache_size_pkts, 50u);
    EXPECT_EQ(p_->tp.ko_asock_cfg.udp_pref_min_port, 16393);
    EXPECT_EQ(p_->tp.enable_upnp, 1);
    EXPECT_STREQ(p_->tp.ko_asock_cfg.tls_config.tls_server_name, "a.example");
}

/* Values that are not JSON strings carry no text. */
TEST_F(VoipParamsOptionsTest, NonStringValuesLeaveMembersAlone)
{
    fill("{\"options\":{\"tx_cache_size_pkts\":7,\"disable_p2p\":true,"
         "\"enable_upnp\":null,\"ping_alt_round_total\":[\"3\"]}}",
         p_.get());
    // The bare 7 is ignored, so the default of 50 stands. In the same way `true` does not turn
    // `disable_p2p_transport` on; both would be accepted if quoted.
    EXPECT_EQ(p_->tp.tx_cache_size_pkts, 50u);
    EXPECT_EQ(p_->tp.disable_p2p_transport, 0);
    EXPECT_EQ(p_->tp.enable_upnp, 0);
    /* An array member is one child per element: the first element is read. */
    EXPECT_EQ(p_->tp.ping_alt_round_total, 3u);
}

// A text that cannot be converted leaves the default in place, here 10 and 0.5. The log names the
// member path with its `vp->` prefix and not the JSON key. Both messages must appear, so one bad
// value does not stop the keys after it from being handled.
TEST_F(VoipParamsOptionsTest, BadValuesAreReportedUnderTheDescriptorName)
{
    fill("{\"options\":{\"ping_alt_round_total\":\"ten\","
         "\"transport_stats_p2p_threshold\":\"half\"}}",
         p_.get());
    EXPECT_EQ(p_->tp.ping_alt_round_total, 10u);
    EXPECT_EQ(p_->tp.transport_stats_p2p_threshold, 0.5f);
    EXPECT_TRUE(log_.contains("Parameter vp->tp.ping_alt_round_total conversion fails"));
    EXPECT_TRUE(
        log_.contains("Parameter vp->tp.transport_stats_p2p_threshold conversion fails"));
}

TEST_F(VoipParamsOptionsTest, LongServerNameIsCut)
{
    // 200 characters are more than the member can hold. The first 127 must survive with a
    // terminator after them, since the check reads the member back as a C string.
    const std::string name(200, 'n');
    fill(options_doc("tls_server_name", name), p_.get());
    EXPECT_EQ(std::string(p_->tp.ko_asock_cfg.tls_config.tls_server_name), name.substr(0, 127));
    EXPECT_TRUE(log_.contains("pj_strcpy_s error"));
}

/* ---- the multi-device gate ----------------------------------------------- */

TEST_F(VoipParamsOptionsTest, NonMultiDeviceModeSkipsTheThreeGatedKeys)
{
    // Must come before the fill, which is where the mode takes effect.
    ko_call_set_non_md_mode(1);


    // The three gated keys are sent as "1", so a member would become 1 if its key were read, and
    // also if its default were applied. The fourth key is sent as "0" against a default of 1,
    // which proves that reading goes on after the gate.
    const std::string json =
        "{\"options\":{\"enforce_stream_subscription\":\"1\","
        "\"caller_delay_relay_election_until_streaming_start\":\"1\","
        "\"caller_delay_p2p_until_streaming_start\":\"1\","
        "\"enable_stream_subscription_for_vqm\":\"0\"}}";
    auto tables = std::make_unique<voip_param_desc_tables_t>();
    std::memset(tables.get(), 0, sizeof(*tables));
    /* A value the record held before survives: no default, no read. */
    p_->tp.md_params.caller_delay_p2p_until_streaming_start = 7;
    fill(json, p_.get(), tables.get());

    // The value is still the zero of the new record: neither the "1" in the document nor the
    // default of 1 was written.
    EXPECT_EQ(p_->tp.enable_stream_subscription_multi_device, 0);
    EXPECT_EQ(p_->tp.md_params.caller_delay_relay_election_until_streaming_start, 0);
    // 7 is neither the default nor the value in the document, so seeing it again means the member
    // was not touched at all.
    EXPECT_EQ(p_->tp.md_params.caller_delay_p2p_until_streaming_start, 7);
    /* The keys around the gate are still read. */
    EXPECT_EQ(p_->tp.enable_stream_subscription_for_vqm, 0);
    // In fill order this key comes directly before the gated ones, as the `vqm` key comes directly
    // after them; the two checks bracket the gate.
    EXPECT_EQ(p_->tp.ko_asock_cfg.num_file_limit_leeway, 10);

    const pj_size_t gated[] = {
        offsetof(voip_params_t, tp.md_params.caller_delay_relay_election_until_streaming_start),
        offsetof(voip_params_t, tp.md_params.caller_delay_p2p_until_streaming_start),
        offsetof(voip_params_t, tp.enable_stream_subscription_multi_device)};
    // The gated keys must be missing from the descriptors too, not just from the record, so that
    // the tables list only what was really handled.
    for (const voip_param_desc_t *d : tp_descs(*tables))
        for (pj_size_t off : gated)
            EXPECT_NE((pj_size_t)d->offset, off) << d->name;
    // Three rows of `kKeys` are gated. The exact count also shows that no other transport key was
    // dropped along with them.
    EXPECT_EQ(tp_descs(*tables).size(), std::size(kKeys) - 3);
}

TEST_F(VoipParamsOptionsTest, MultiDeviceModeDefaultsTheGatedKeysOn)
{
    // `SetUp` has already chosen multi-device mode, so an empty document is enough: the 1s can
    // only come from the defaults.
    fill("{}", p_.get());
    EXPECT_EQ(p_->tp.enable_stream_subscription_multi_device, 1);
    EXPECT_EQ(p_->tp.md_params.caller_delay_relay_election_until_streaming_start, 1);
    EXPECT_EQ(p_->tp.md_params.caller_delay_p2p_until_streaming_start, 1);
}

/* ---- descriptors ------------------------------------------------------------ */

TEST_F(VoipParamsOptionsTest, TransportDescriptorsFollowTheFillOrder)
{
    auto tables = std::make_unique<voip_param_desc_tables_t>();
    std::memset(tables.get(), 0, sizeof(*tables));
    fill("{}", p_.get(), tables.get());

    const auto descs = tp_descs(*tables);
    // Has to stop the test on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(descs.size(), std::size(kKeys));
    for (size_t i = 0; i < descs.size(); ++i) {
        const KeyCase &c = kKeys[i];
        const voip_param_desc_t &d = *descs[i];
        SCOPED_TRACE(c.m.path);
        EXPECT_STREQ(d.section, "options");
        // The expected name is derived from the member path and not from `c.key`, so for renamed
        // keys the descriptor does not show the name used in the JSON.
        EXPECT_STREQ(d.name, short_name(c.m.path));
        EXPECT_EQ((pj_size_t)d.offset, c.m.offset);
        EXPECT_EQ(d.size, c.m.size);
        // Only three types are expected here. Booleans and integers of every width and sign share
        // `VOIP_PARAM_TYPE_INT`, and `d.size` is what tells an 8-bit retry count from a 32-bit
        // one.
        EXPECT_EQ(d.type, c.m.kind == K::f32   ? VOIP_PARAM_TYPE_FLOAT
                          : c.m.kind == K::str ? VOIP_PARAM_TYPE_STR
                                               : VOIP_PARAM_TYPE_INT);
        EXPECT_EQ(d.dyn, 0);
    }

    /* The scrambler switch is registered before its two parameters,
     * although it is declared after them. */
    size_t sw = 0, p1 = 0;
    // Finds both positions by offset, which does not depend on names or on the order of `kKeys`.
    for (size_t i = 0; i < descs.size(); ++i) {
        if ((pj_size_t)descs[i]->offset ==
            offsetof(voip_params_t, tp.ko_asock_cfg.tcp_xor_params.enabled))
            sw = i;
        if ((pj_size_t)descs[i]->offset ==
            offsetof(voip_params_t, tp.ko_asock_cfg.tcp_xor_params.p1))
            p1 = i;
    }
    // If `p1` were not found it would stay 0 and this check would fail, since no index is below 0.
    EXPECT_LT(sw, p1);
    /* Keys 233 and 234 come last of the whole section. */
    EXPECT_EQ((pj_size_t)tables->options[tables->options_count - 1].offset,
              offsetof(voip_params_t, tp.enable_process_peer_stream_subscription));
    // Indexes the full table and not the filtered `descs`, so it also shows that no option outside
    // `tp` is registered after these two. The size check above guarantees at least two entries.
    EXPECT_EQ((pj_size_t)tables->options[tables->options_count - 2].offset,
              offsetof(voip_params_t, tp.enable_rtp_last_seqnum_offset_fix));
}

/* Without a record only descriptors are made, at the same offsets; without
 * tables the record is filled all the same. */
TEST_F(VoipParamsOptionsTest, RecordAndTablesAreEachOptional)
{
    auto with = std::make_unique<voip_param_desc_tables_t>();
    auto without = std::make_unique<voip_param_desc_tables_t>();
    std::memset(with.get(), 0, sizeof(*with));
    std::memset(without.get(), 0, sizeof(*without));
    const std::string json = options_doc("tx_cache_size_pkts", "9");

    fill(json, p_.get(), with.get());
    // With a null record there is nothing to write to, yet the offsets, sizes and names must match
    // those made with a real record. Offsets are therefore relative to the start of the structure,
    // not to an address.
    fill_in_options(pool(), doc(json), nullptr, without.get());
    // Equal counts are required before the loop, which uses one index for both tables.
    ASSERT_EQ(with->options_count, without->options_count);
    for (pj_uint64_t i = 0; i < with->options_count; ++i) {
        EXPECT_EQ(with->options[i].offset, without->options[i].offset);
        EXPECT_EQ(with->options[i].size, without->options[i].size);
        EXPECT_STREQ(with->options[i].name, without->options[i].name);
    }

    auto p = fresh();
    fill(json, p.get(), nullptr);
    EXPECT_EQ(p->tp.tx_cache_size_pkts, 9u);
    // `p_` was filled from the same text with tables and `p` without them, so equal bytes show
    // that registering descriptors does not change what is stored.
    EXPECT_EQ(std::memcmp(&p->tp, &p_->tp, sizeof(p->tp)), 0);
}

/* ---- values from the network that size memory or block threads ------------ */

struct ClampCase
{
    const char *key;
    const char *text;
    Member m;
    double expected;
    // Tells a limited value from one that was already on the limit: "5000" and "1024" both give
    // 1024 for `tx_cache_size_pkts`, but only the first is reported.
    bool logged;
};

// The kind is fixed to `K::u32`, so this macro only suits unsigned 32-bit members.
#define CLAMP(key, text, m, v, logged) {key, text, MEMBER(K::u32, m), (double)(v), logged}

// Rows sit on or just past a limit where that matters: 1401 becomes 1400, while 512 tunnel slots
// pass unchanged. Zero is accepted for the cache size and the ping rounds, but
// `endpt_polling_timeout_msec` has a lower limit as well, so 0 is raised to 10 and 5001 is cut to
// 5000.
const ClampCase kClamps[] = {
    CLAMP("tx_cache_size_pkts", "5000", tp.tx_cache_size_pkts, 1024, true),
    CLAMP("tx_cache_size_pkts", "1024", tp.tx_cache_size_pkts, 1024, false),
    CLAMP("tx_cache_size_pkts", "0", tp.tx_cache_size_pkts, 0, false),
    CLAMP("num_tcp_tunnel_buffer_slots", "100000", tp.ko_asock_cfg.num_tcp_tunnel_buffer_slots,
          512, true),
    CLAMP("num_tcp_tunnel_buffer_slots", "512", tp.ko_asock_cfg.num_tcp_tunnel_buffer_slots,
          512, false),
    CLAMP("num_max_tcp_connection_retries", "1000000",
          tp.ko_asock_cfg.num_max_tcp_connection_retries, 64, true),
    /* -1 into a uint32 is 4294967295. */
    CLAMP("sobuf_rcv_size", "-1", tp.ko_asock_cfg.udp_sobuf_rcv_size, 8 * 1024 * 1024, true),
    CLAMP("ping_alt_payload_size", "65536", tp.ping_alt_payload_size, 1400, true),
    CLAMP("ping_def_payload_size", "1401", tp.ping_def_payload_size, 1400, true),
    CLAMP("ping_alt_round_total", "100000", tp.ping_alt_round_total, 100, true),
    CLAMP("ping_alt_round_total", "0", tp.ping_alt_round_total, 0, false),
    CLAMP("media_pipeline_setup_wait_threshold_in_msec", "4294967295",
          tp.media_pipeline_setup_wait_threshold_in_msec, 5000, true),
    CLAMP("endpt_event_waiting_timeout_msec", "600000", tp.endpt_event_waiting_timeout_msec,
          10000, true),
    CLAMP("endpt_polling_timeout_msec", "0", tp.endpt_polling_timeout_msec, 10, true),
    CLAMP("endpt_polling_timeout_msec", "10", tp.endpt_polling_timeout_msec, 10, false),
    CLAMP("endpt_polling_timeout_msec", "5001", tp.endpt_polling_timeout_msec, 5000, true),
};

#undef CLAMP

TEST_F(VoipParamsOptionsTest, SizesAndWaitsFromTheNetworkAreClamped)
{
    for (const ClampCase &c : kClamps) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        // Without this, the message from the first row would still be in the log for the second,
        // which expects none.
        log_.clear();
        auto p = fresh();
        fill(options_doc(c.key, c.text), p.get());
        EXPECT_EQ(read_number(*p, c.m), c.expected);
        // Compared for equality, so a missing message and a needless one both fail.
        EXPECT_EQ(log_.contains("out of range"), c.logged);
        if (c.logged) {
            // The message has to name the member path, so that someone reading the log can tell
            // which of the many values was limited.
            EXPECT_TRUE(log_.contains(c.m.path));
        }
    }
}

/* No filler default may itself be out of bounds. */
TEST_F(VoipParamsOptionsTest, DefaultsNeedNoClamping)
{
    // The defaults lie inside the limits tested above, for example 50 of 1024 cached packets, 200
    // of 512 tunnel slots, and a polling timeout of 500 between 10 and 5000. Raising a default or
    // lowering a limit past the other would make every fill log a warning.
    fill("{}", p_.get());
    EXPECT_FALSE(log_.contains("out of range"));
}

} // namespace
