/* The relay program's command line: the fault flags' bounds, numbers in
 * the forms strtol would have let through, and the values reaching the
 * server's records. */
#include "ko_test.h"

#include <ko_relay_args.h>

#include <pj/errno.h>

#include <string>
#include <vector>

namespace {

// Runs a command line parser over a table of argument lists and checks either the refusal text or
// the parsed fault values. Accepted arguments go on to a relay server made without sockets, so a
// bound that differs between parser and server shows up. A separate test checks that flags left
// out keep the server's defaults.
struct ArgsCase
{
    const char *name;
    std::vector<const char *> args;     /* after the program name */
    const char *err;                    /* nullptr: accepted; else part of the reason */
    unsigned drop, delay, reorder, seed;
};

// Columns after err are drop, delay, reorder and seed; refused rows leave them 0 and they are not
// read. The overflow rows are picked to look valid after wrapping: 4294967296 is 2^32 and becomes
// 0 in 32 bits, and 18446744073709551621 is 2^64 + 5 and becomes 5 in 64 bits, a legal percentage.
const ArgsCase kArgsCases[] = {
    {"no_faults", {"--ip", "127.0.0.1", "--udp-port", "0"}, nullptr, 0, 0, 0, 0},
    {"upper_bounds", {"--drop-percent", "100", "--delay-ms", "2000", "--reorder-percent", "100",
                      "--seed", "4294967295"}, nullptr, 100, 2000, 100, 4294967295u},
    {"lower_bounds", {"--drop-percent", "0", "--delay-ms", "0", "--reorder-percent", "0"},
     nullptr, 0, 0, 0, 0},
    {"each_once", {"--drop-percent", "5", "--delay-ms", "100", "--reorder-percent", "10",
                   "--seed", "7"}, nullptr, 5, 100, 10, 7},
    {"drop_above", {"--drop-percent", "101"}, "--drop-percent 101: want a percentage", 0, 0, 0, 0},
    {"reorder_above", {"--reorder-percent", "1000"}, "want a percentage 0..100", 0, 0, 0, 0},
    {"delay_above", {"--delay-ms", "2001"}, "--delay-ms 2001: want milliseconds", 0, 0, 0, 0},
    {"seed_wraps", {"--seed", "4294967296"}, "--seed", 0, 0, 0, 0},
    {"huge_wraps", {"--drop-percent", "18446744073709551621"}, "--drop-percent", 0, 0, 0, 0},
    {"negative", {"--delay-ms", "-1"}, "--delay-ms -1", 0, 0, 0, 0},
    {"plus_sign", {"--drop-percent", "+5"}, "--drop-percent +5", 0, 0, 0, 0},
    {"leading_space", {"--drop-percent", " 5"}, "--drop-percent", 0, 0, 0, 0},
    {"suffix", {"--delay-ms", "100ms"}, "--delay-ms 100ms", 0, 0, 0, 0},
    {"fraction", {"--drop-percent", "2.5"}, "--drop-percent 2.5", 0, 0, 0, 0},
    {"empty", {"--reorder-percent", ""}, "--reorder-percent", 0, 0, 0, 0},
    {"missing_value", {"--udp-port", "0", "--delay-ms"}, "--delay-ms needs a value", 0, 0, 0, 0},
    {"unknown_flag", {"--loss", "5"}, "unknown option --loss", 0, 0, 0, 0},
    {"port_above", {"--udp-port", "65536"}, "--udp-port 65536", 0, 0, 0, 0},
    {"bad_key", {"--key", "abc"}, "--key abc", 0, 0, 0, 0},
};

class KoRelayArgs : public ko_test::EngineTest, public ::testing::WithParamInterface<ArgsCase>
{
};

TEST_P(KoRelayArgs, AcceptsInRangeAndNamesTheRefusedValue)
{
    const ArgsCase &c = GetParam();
    // Slot 0 holds the program name, as in main(), so the table lists just what follows it.
    std::vector<const char *> argv{"ko_relay"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ko_relay_args a;
    char err[160];
    pj_status_t st = ko_relay_args_parse((int)argv.size(), argv.data(), &a, err, sizeof(err));
    if (c.err) {
        EXPECT_EQ(PJ_EINVAL, st);
        // A substring match, so a row may give the full start of the message or merely the flag it
        // has to name.
        EXPECT_NE(std::string::npos, std::string(err).find(c.err)) << err;
        return;
    }
    ASSERT_EQ(PJ_SUCCESS, st) << err;
    EXPECT_EQ(c.drop, a.faults.drop_pct);
    EXPECT_EQ(c.delay, a.faults.delay_ms);
    EXPECT_EQ(c.reorder, a.faults.reorder_pct);
    EXPECT_EQ(c.seed, a.faults.seed);
    // The argument count stands in for "a fault flag was given": the row without faults has
    // exactly 4 arguments and the other accepted rows have 6 or 8. A new accepted row has to keep
    // to that. Faults set explicitly to 0 still count as given.
    EXPECT_EQ(c.args.size() > 4, a.has_faults != 0);
    /* Whatever the parser takes the server takes too. */
    ko_relay_server *srv = nullptr;
    // The empty callback discards output, as nothing is fed in here and the server exists just to
    // judge cfg and faults.
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_create_detached(
                              &a.cfg, [](void *, int, unsigned, const pj_sockaddr *,
                                         const void *, pj_size_t) {}, nullptr, &srv));
    EXPECT_EQ(PJ_SUCCESS, ko_relay_server_set_faults(srv, &a.faults));
    ko_relay_server_destroy(srv);
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Flags, KoRelayArgs, ::testing::ValuesIn(kArgsCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(KoRelayArgsDefaults, KeepTheServerDefaultsAndTheIp)
{
    const char *argv[] = {"ko_relay", "--ip", "::1", "--tcp-port", "4000", "--priority", "9"};
    ko_relay_args a;
    char err[160];
    // 7 is the number of entries in argv, program name included, and must follow a change to the
    // list.
    ASSERT_EQ(PJ_SUCCESS, ko_relay_args_parse(7, argv, &a, err, sizeof(err)));
    ko_relay_server_cfg def;
    ko_relay_server_cfg_default(&def);
    EXPECT_STREQ("::1", a.cfg.ip);
    EXPECT_EQ(4000, a.cfg.tcp_port);
    // No --udp-port was given, so this compares with the server's own default rather than with a
    // number repeated here.
    EXPECT_EQ(def.udp_port, a.cfg.udp_port);
    EXPECT_EQ(9, a.cfg.priority);
    EXPECT_EQ(def.tcp_mode, a.cfg.tcp_mode);
    EXPECT_EQ(0, a.has_faults);
}

} // namespace
