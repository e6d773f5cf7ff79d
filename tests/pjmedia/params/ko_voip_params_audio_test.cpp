/*
 * Fills the audio sections of a voip_params_t from short JSON texts and checks the record, the log
 * lines and the registered descriptors. The fixture gives a test a defaulted record in p_ and
 * zeroed descriptor tables in tables_. Its fill() parses a text through Doc and runs
 * fill_in_voip_params on that same record, after which the test reads p_, log_ and tables_. The
 * record carries over from one fill to the next: the refill tests depend on that, while loops over
 * case tables must put back whatever state a row relies on.
 */
#include "ko_test.h"

#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>
#include <pjmedia/call/ko_call_params_defaults.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::EngineTest;

/* A parsed document that goes with the scope. */
class Doc
{
public:
    // A failed creation is recorded but does not stop the constructor, so parsing is still tried.
    // The outcome is kept in parsed_ for the owner to assert on, since a constructor cannot use
    // ASSERT macros.
    Doc(pj_pool_factory *factory, const char *json)
    {
        EXPECT_EQ(voip_param_deserializer_create(factory, json, VOIP_PARAM_DOC_RESERVE,
                                                 &doc_),
                  PJ_SUCCESS);
        parsed_ = voip_param_deserializer_parse(&doc_);
    }
    ~Doc() { voip_param_deserializer_destroy(&doc_); }
    // A copy would hold the same document and destroy it a second time when its scope ends.
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;

    voip_param_deserializer *get() { return &doc_; }
    bool parsed() const { return parsed_; }

private:
    voip_param_deserializer doc_;
    bool parsed_ = false;
};

class VoipParamsAudioTest : public EngineTest
{
protected:
    // The base set-up runs first, before pool() is used. Defaults are written with a null table
    // pointer, so no descriptors are registered here; a test that wants them passes tables_
    // itself. The log is cleared last so that line counts start after the set-up.
    void SetUp() override
    {
        EngineTest::SetUp();
        p_.reset(new voip_params_t);
        tables_.reset(new voip_param_desc_tables_t);
        // Plain new may leave the members unset, and section_descs uses options_count as its loop
        // bound, so the tables must start at zero.
        std::memset(tables_.get(), 0, sizeof(*tables_));
        ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), nullptr),
                  PJ_SUCCESS);
        log_.clear();
    }

    /* Fills the defaulted record from json; with_tables registers into
     * tables_. */
    void fill(const char *json, bool with_tables = false)
    {
        Doc doc(&cp_.factory, json);
        // A fatal assertion leaves fill() only, not the test that called it: the caller goes on
        // with the record as it was before the call.
        ASSERT_TRUE(doc.parsed()) << json;
        // Allocations for the record come from the fixture's pool, not from the document, which is
        // destroyed when this function returns.
        fill_in_voip_params(pool(), doc.get(), p_.get(),
                            with_tables ? tables_.get() : nullptr);
    }

    /* Descriptors of one section in the options table, in table order. */
    std::vector<const voip_param_desc_t *> section_descs(const char *section) const
    {
        // The pointers refer to entries inside tables_, so they must not be used after the tables
        // are zeroed or replaced.
        std::vector<const voip_param_desc_t *> out;
        for (pj_uint64_t i = 0; i < tables_->options_count; ++i)
            if (std::strcmp(tables_->options[i].section, section) == 0)
                out.push_back(&tables_->options[i]);
        return out;
    }

    // Names in the same order as section_descs, so comparing the result with a list checks order,
    // extras and duplicates at once.
    std::vector<std::string> section_names(const char *section) const
    {
        std::vector<std::string> out;
        for (const auto *d : section_descs(section))
            out.push_back(d->name);
        return out;
    }

    // Shared by successive fill() calls within one test; a value stays until a fill or a defaults
    // call overwrites it.
    std::unique_ptr<voip_params_t> p_;
    std::unique_ptr<voip_param_desc_tables_t> tables_;
};

/* ---- aec --------------------------------------------------------------- */

struct AecCase
{
    const char *name;
    const char *json;
    pj_int32_t ec_type;
    pj_int32_t enable;
    pj_int32_t aecm_echo_mode;
    pj_int32_t aec_nlp_mode;
    const char *log_line;       /* expected, or nullptr */
    // Whether the mode's descriptor must appear in the "aec" section. Both flags are checked for
    // every row, so an unexpected registration fails too.
    bool registers_aecm_mode;
    bool registers_nlp_mode;
};

// The "mode" key goes to the member of the chosen canceller. With aecm, mode 4 sets aecm_echo_mode
// to 4 and aec_nlp_mode stays 2; with aec, mode 0 sets aec_nlp_mode to 0 and aecm_echo_mode stays
// 5. A threshold of 40 moves enable from 1 to 3 for aecm but not for aec. Without a recognized
// algorithm, mode and threshold change none of the four checked members, and "aecmx" shows that
// the whole name must match.
const AecCase kAecCases[] = {
    {"aecm_with_threshold",
     R"({"aec":{"algorithm":"aecm","ec_threshold":"40","mode":"4"}})", 5, 3, 4, 2,
     "echo kSoftwareOnDemand with threshold set to 40", true, false},
    {"aecm_without_threshold", R"({"aec":{"algorithm":"aecm","mode":"1"}})", 5, 1, 1,
     2, "echo software aec kSoftwareEnabled", true, false},
    /* The full canceller ends enabled even with a threshold. */
    {"aec_with_threshold", R"({"aec":{"algorithm":"aec","ec_threshold":"40","mode":"0"}})",
     6, 1, 5, 0, "echo kSoftwareOnDemand with threshold set to 40", false, true},
    {"unknown_algorithm", R"({"aec":{"algorithm":"speex","mode":"1"}})", 0, 0, 5, 2,
     "unrecognized aec algorithm: speex; defaulting to none", false, false},
    {"prefix_of_aecm", R"({"aec":{"algorithm":"aecmx"}})", 0, 0, 5, 2,
     "unrecognized aec algorithm: aecmx; defaulting to none", false, false},
    {"no_algorithm", R"({"aec":{"mode":"1","ec_threshold":"40"}})", 0, 0, 5, 2, nullptr,
     false, false},
    {"no_section", R"({})", 0, 0, 5, 2, nullptr, false, false},
};

// Runs each row against a fresh record, checking the selected canceller, its mode, the log line
// and which mode descriptor was registered.
TEST_F(VoipParamsAudioTest, AecAlgorithmSelectsCancellerAndMode)
{
    for (const auto &c : kAecCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), nullptr),
                  PJ_SUCCESS);
        // Descriptors and log lines from an earlier row must go as well: a leftover aecm_echo_mode
        // entry would break the rows that expect it to be absent.
        std::memset(tables_.get(), 0, sizeof(*tables_));
        log_.clear();
        fill(c.json, true);
        EXPECT_EQ(p_->aec.ec_type, c.ec_type);
        EXPECT_EQ(p_->aec.enable, c.enable);
        EXPECT_EQ(p_->aec.aecm_echo_mode, c.aecm_echo_mode);
        EXPECT_EQ(p_->aec.aec_nlp_mode, c.aec_nlp_mode);
        // A row without a line makes no claim about the log.
        if (c.log_line) {
            EXPECT_EQ(log_.count(c.log_line), 1u);
        }
        auto names = section_names("aec");
        auto has = [&](const char *n) {
            return std::find(names.begin(), names.end(), n) != names.end();
        };
        EXPECT_EQ(has("aecm_echo_mode"), c.registers_aecm_mode);
        EXPECT_EQ(has("aec_nlp_mode"), c.registers_nlp_mode);
    }
}

TEST_F(VoipParamsAudioTest, UnrecognizedAlgorithmIsAnError)
{
    fill(R"({"aec":{"algorithm":"speex"}})");
    // The level is checked only on matching lines, so without this flag the test would pass when
    // nothing was logged.
    bool found = false;
    for (const auto &l : log_.lines())
        if (l.text.find("unrecognized aec algorithm") != std::string::npos) {
            EXPECT_EQ(l.level, 1);
            found = true;
        }
    EXPECT_TRUE(found);
}

// The second document names no algorithm, so type 5 can only come from the first fill. Its
// threshold still applies to that kept type and gives enable 3, as in the aecm row with a
// threshold in kAecCases.
TEST_F(VoipParamsAudioTest, AlgorithmKeptWhenAbsentOnRefill)
{
    fill(R"({"aec":{"algorithm":"aecm"}})");
    ASSERT_EQ(p_->aec.ec_type, 5);
    fill(R"({"aec":{"ec_threshold":"9"}})");
    EXPECT_EQ(p_->aec.ec_type, 5);
    EXPECT_EQ(p_->aec.enable, 3);
}

struct OffThresholdCase
{
    // With nullptr the key is left out of the document altogether, which differs from sending "0".
    const char *on;             /* "ec_threshold" text, or nullptr */
    const char *off;
    pj_int32_t expected;        /* previous value is 7 */
};

// The off threshold is taken when the on threshold is zero or absent, or when off is not greater
// than on. So 50/50 gives 50 and 0/30 gives 30, but 20/30 is turned down and the earlier 7 stays.
// Negative values pass: -5 is stored as it is.
const OffThresholdCase kOffThresholds[] = {
    {nullptr, "30", 30},        /* no on threshold: taken */
    {"50", "30", 30},           /* below the on threshold */
    {"50", "50", 50},           /* equal */
    {"20", "30", 7},            /* above a non-zero on threshold: kept */
    {"0", "30", 30},
    {nullptr, "-5", -5},
    {nullptr, "fast", 7},       /* does not convert */
    {nullptr, "", 7},
};

TEST_F(VoipParamsAudioTest, OffThresholdOnlyUpToOnThreshold)
{
    for (const auto &c : kOffThresholds) {
        SCOPED_TRACE(std::string(c.on ? c.on : "-") + " / " + c.off);
        // The record is not defaulted again between rows, so both thresholds are set by hand. Zero
        // stops a row without an on threshold from meeting one left by an earlier row; 7 is no
        // row's input, so a kept value can be told from a taken one.
        p_->aec.echo_on_threshold = 0;
        p_->aec.echo_off_threshold = 7;
        // For the row 50/30 the pieces join into
        // {"aec":{"ec_threshold":"50","ec_off_threshold":"30"}}.
        std::string json = R"({"aec":{)";
        if (c.on)
            json += std::string(R"("ec_threshold":")") + c.on + R"(",)";
        json += std::string(R"("ec_off_threshold":")") + c.off + R"("}})";
        fill(json.c_str());
        EXPECT_EQ(p_->aec.echo_off_threshold, c.expected);
    }
}

// Hexadecimal text converts, and the member is one byte wide: 0x1234 is stored as 0x34. The
// descriptor must give that width as well, or a reader going by its size would take in
// neighbouring bytes.
TEST_F(VoipParamsAudioTest, EchoDetectorModeKeepsLowByte)
{
    fill(R"({"aec":{"echo_detector_mode":"0x1234"}})", true);
    EXPECT_EQ(p_->aec.echo_detector_mode, 0x34);
    auto descs = section_descs("aec");
    auto it = std::find_if(descs.begin(), descs.end(), [](const voip_param_desc_t *d) {
        return std::strcmp(d->name, "echo_detector_mode") == 0;
    });
    // Must be fatal, because the iterator is dereferenced next.
    ASSERT_NE(it, descs.end());
    EXPECT_EQ((*it)->offset,
              (pj_int32_t)(offsetof(voip_params_t, aec) +
                           offsetof(voip_aec_params_t, echo_detector_mode)));
    EXPECT_EQ((*it)->size, 1);
}

/* ---- descriptors ------------------------------------------------------- */

TEST_F(VoipParamsAudioTest, SectionsRegisterInFillOrderWithoutTemporaries)
{
    // Setting the defaults with tables registers the descriptors without any document being
    // parsed.
    ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), tables_.get()),
              PJ_SUCCESS);
    // These lists are exact. aecm_echo_mode and aec_nlp_mode are missing because they are
    // registered once a document selects their canceller, as kAecCases shows. A member added to a
    // filler needs its name added here at the same position.
    const std::vector<std::string> aec = {
        "ec_type",         "offset",           "tail_length",
        "echo_detector_mode", "echo_on_threshold", "echo_off_threshold",
        "disable_agc",     "use_clean_capture", "use_batch_mode",
        "aecm_echo_speaker_mode", "enable"};
    const std::vector<std::string> agc = {"enable", "target_level", "compression_gain",
                                          "limiter_enable", "mode",
                                          "strength_threshold"};
    const std::vector<std::string> ns = {"enable", "policy", "suppress_threshold"};
    const std::vector<std::string> encode = {
        "encoder_complexity", "enable_cbr",   "bitrate",         "min_bitrate",
        "enable_fec",         "vad_threshold", "non_speech_bitrate", "frame_length_ms",
        "opus_version",       "sampling_rate", "max_cpu",        "nack",
        "max_frames_per_packet", "mtu_aware", "opus_vad_use",    "opus_vad_mode",
        "resample"};
    const std::vector<std::string> decode = {"decoder_gain", "enable_fec", "delay_fec",
                                             "plc_type",     "c2_merge",   "opus_vad_use",
                                             "opus_vad_mode"};
    EXPECT_EQ(section_names("aec"), aec);
    EXPECT_EQ(section_names("agc"), agc);
    EXPECT_EQ(section_names("ns"), ns);
    EXPECT_EQ(section_names("encode"), encode);
    EXPECT_EQ(section_names("decode"), decode);
    for (const char *s : {"aec", "agc", "ns", "encode", "decode"})
        for (const auto *d : section_descs(s)) {
            EXPECT_EQ(d->dyn, 0) << s << " " << d->name;
            EXPECT_EQ(d->type, VOIP_PARAM_TYPE_INT) << s << " " << d->name;
        }
}

struct DescCase
{
    const char *section;
    const char *name;
    size_t offset;
    int size;
};

// Builds a row from the member names, so the expected name is the struct field's and not the JSON
// key: the key "length" fills tail_length, which is registered as tail_length. The offset is that
// of the section within the record plus that of the field within the section.
#define AUDIO_DESC(section, member, field)                                          \
    {section, #field, offsetof(voip_params_t, member) +                              \
                          offsetof(decltype(voip_params_t::member), field),          \
     (int)sizeof(decltype(voip_params_t::member)::field)}

const DescCase kDescCases[] = {
    AUDIO_DESC("aec", aec, ec_type),
    AUDIO_DESC("aec", aec, tail_length),
    AUDIO_DESC("agc", agc, limiter_enable),
    AUDIO_DESC("ns", ns, suppress_threshold),
    AUDIO_DESC("encode", encoder, non_speech_bitrate),
    AUDIO_DESC("encode", encoder, resample),
    AUDIO_DESC("decode", decode, delay_fec),
    AUDIO_DESC("decode", decode, plc_type),
};

// An offset counted from the section's own start would match only for a section at offset zero, so
// the rows take fields from several sections.
TEST_F(VoipParamsAudioTest, DescriptorOffsetsCountFromRecordStart)
{
    ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), tables_.get()),
              PJ_SUCCESS);
    for (const auto &c : kDescCases) {
        auto descs = section_descs(c.section);
        auto it = std::find_if(descs.begin(), descs.end(), [&](const voip_param_desc_t *d) {
            return std::strcmp(d->name, c.name) == 0;
        });
        ASSERT_NE(it, descs.end()) << c.section << " " << c.name;
        EXPECT_EQ((*it)->offset, (pj_int32_t)c.offset) << c.name;
        EXPECT_EQ((*it)->size, c.size) << c.name;
    }
}

/* ---- keys and converters ----------------------------------------------- */

struct KeyCase
{
    const char *json;
    // Reads the result out of the record. It may combine several fields into one number, so that a
    // single row checks them together.
    std::function<long long(const voip_params_t &)> member;
    long long expected;
    const char *log_line;       /* expected line, or nullptr for none at all */
};

TEST_F(VoipParamsAudioTest, KeysReachTheirMembers)
{
    // Keys often differ from the members they fill: "cbr" goes to enable_cbr, "gain" to
    // decoder_gain and the "mode" of ns to policy. Combined rows use weights that keep the fields
    // apart: length 128 and offset 30 give 128 * 1000 + 30 = 128030, and policy 2 with threshold 9
    // gives 209.
    const KeyCase cases[] = {
        {R"({"encode":{"complexity":"9"}})",
         [](const voip_params_t &p) { return p.encoder.encoder_complexity; }, 9, nullptr},
        {R"({"encode":{"cbr":"true"}})",
         [](const voip_params_t &p) { return p.encoder.enable_cbr; }, 1, nullptr},
        {R"({"encode":{"fec":"0"}})",
         [](const voip_params_t &p) { return p.encoder.enable_fec; }, 0, nullptr},
        {R"({"encode":{"frame_ms":"40"}})",
         [](const voip_params_t &p) { return p.encoder.frame_length_ms; }, 40, nullptr},
        {R"({"encode":{"min_bitrate":"12000"}})",
         [](const voip_params_t &p) { return p.encoder.min_bitrate; }, 12000, nullptr},
        {R"({"encode":{"non_speech_bitrate":"6000"}})",
         [](const voip_params_t &p) { return p.encoder.non_speech_bitrate; }, 6000,
         nullptr},
        {R"({"encode":{"mtu_aware":"1"}})",
         [](const voip_params_t &p) { return p.encoder.mtu_aware; }, 1, nullptr},
        {R"({"encode":{"bitrate":"fast"}})",
         [](const voip_params_t &p) { return p.encoder.bitrate; }, 0,
         "Parameter p->encoder.bitrate conversion fails"},
        /* Enumerated modes fail without a message. */
        {R"({"encode":{"opus_vad_use":"x"}})",
         [](const voip_params_t &p) { return p.encoder.opus_vad_use; }, 0, nullptr},
        {R"({"encode":{"resample":"1"}})",
         [](const voip_params_t &p) { return p.encoder.resample; }, 1, nullptr},
        {R"({"decode":{"gain":"-3"}})",
         [](const voip_params_t &p) { return p.decode.decoder_gain; }, -3, nullptr},
        {R"({"decode":{"delay_fec":"1"}})",
         [](const voip_params_t &p) { return p.decode.delay_fec; }, 1, nullptr},
        {R"({"decode":{"c2_merge":"2"}})",
         [](const voip_params_t &p) { return p.decode.c2_merge; }, 2, nullptr},
        {R"({"aec":{"length":"128","offset":"30"}})",
         [](const voip_params_t &p) { return p.aec.tail_length * 1000 + p.aec.offset; },
         128030, nullptr},
        {R"({"aec":{"speaker_mode":"x"}})",
         [](const voip_params_t &p) { return p.aec.aecm_echo_speaker_mode; }, 3, nullptr},
        {R"({"aec":{"use_batch_mode":"true","disable_agc":"1"}})",
         [](const voip_params_t &p) { return p.aec.use_batch_mode + 2 * p.aec.disable_agc; },
         3, nullptr},
        {R"({"agc":{"targetlevel":"6","compressiongain":"12","mode":"2"}})",
         [](const voip_params_t &p) {
             // 6 * 10000 + 12 * 10 + 2 = 60122.
             return p.agc.target_level * 10000 + p.agc.compression_gain * 10 + p.agc.mode;
         },
         60122, nullptr},
        {R"({"agc":{"limiterenable":"false","strength_threshold":"70"}})",
         [](const voip_params_t &p) {
             // The limiter reads as 0, leaving 70; had it stayed at 1 the sum would be 1070.
             return p.agc.limiter_enable * 1000 + p.agc.strength_threshold;
         },
         70, nullptr},
        {R"({"ns":{"mode":"2","suppress_threshold":"9"}})",
         [](const voip_params_t &p) { return p.ns.policy * 100 + p.ns.suppress_threshold; },
         209, nullptr},
        /* "builtin" is read and dropped: a bad value is logged, nothing
         * changes. */
        {R"({"agc":{"builtin":"x"}})",
         [](const voip_params_t &p) { return p.agc.enable; }, 1,
         "Parameter builtin_agc conversion fails"},
        {R"({"aec":{"builtin":"0"}})",
         [](const voip_params_t &p) { return p.aec.builtin_ec_switch; }, 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        // Fresh defaults for every row, so the rows with bad text or a dropped key compare against
        // the default and not against an earlier row's value.
        ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), nullptr),
                  PJ_SUCCESS);
        log_.clear();
        fill(c.json);
        EXPECT_EQ(c.member(*p_), c.expected);
        if (c.log_line) {
            EXPECT_EQ(log_.count(c.log_line), 1u);
        } else {
            // Looks for conversion failures alone; other messages do not fail the row.
            EXPECT_EQ(log_.count("conversion fails"), 0u);
        }
    }
}

struct ClampCase
{
    const char *json;
    std::function<long long(const voip_params_t &)> member;
    long long expected;
    // Whether a "clamped to" line is expected, which tells a value that was moved to a limit from
    // one that already equalled it.
    bool clamped;
};

// Out-of-range values are moved to a limit and not refused: a frame_ms of 500 becomes 120 and 0
// becomes 10. A length of -1 ends at 1000, the upper end, not at a low limit. Values exactly on a
// limit, such as 120 or 48000, pass without a message.
TEST_F(VoipParamsAudioTest, BufferSizingValuesAreClamped)
{
    const ClampCase cases[] = {
        {R"({"encode":{"frame_ms":"500"}})",
         [](const voip_params_t &p) { return p.encoder.frame_length_ms; }, 120, true},
        {R"({"encode":{"frame_ms":"0"}})",
         [](const voip_params_t &p) { return p.encoder.frame_length_ms; }, 10, true},
        {R"({"encode":{"frame_ms":"120"}})",
         [](const voip_params_t &p) { return p.encoder.frame_length_ms; }, 120, false},
        {R"({"encode":{"max_frames_per_packet":"200"}})",
         [](const voip_params_t &p) { return p.encoder.max_frames_per_packet; }, 48, true},
        {R"({"encode":{"sampling_rate":"96000"}})",
         [](const voip_params_t &p) { return p.encoder.sampling_rate; }, 48000, true},
        {R"({"encode":{"sampling_rate":"48000"}})",
         [](const voip_params_t &p) { return p.encoder.sampling_rate; }, 48000, false},
        {R"({"aec":{"length":"-1"}})",
         [](const voip_params_t &p) { return p.aec.tail_length; }, 1000, true},
        {R"({"aec":{"offset":"5000"}})",
         [](const voip_params_t &p) { return p.aec.offset; }, 1000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), nullptr),
                  PJ_SUCCESS);
        log_.clear();
        fill(c.json);
        EXPECT_EQ(c.member(*p_), c.expected);
        // Exactly one line per clamped value, and none when the value was in range.
        EXPECT_EQ(log_.count("clamped to"), c.clamped ? 1u : 0u);
    }
}

/* ---- decode ------------------------------------------------------------ */

struct PlcCase
{
    const char *text;
    pj_int32_t expected;
    // Whether the message about switching is expected; 1 ends as 1 without it, while 2 ends as 1
    // with it.
    bool switched;
};

// Of these values only 2 is replaced. 3 goes through unchanged, so the filler does not limit the
// value to the types it knows.
const PlcCase kPlcCases[] = {
    {"2", 1, true},
    {"1", 1, false},
    {"0", 0, false},
    {"3", 3, false},
    {"x", VOIP_PLC_TYPE_CODEC, false},  /* quiet failure: the default stays */
};

TEST_F(VoipParamsAudioTest, WsolaPlcFallsBackToCodecPlc)
{
    for (const auto &c : kPlcCases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), nullptr),
                  PJ_SUCCESS);
        log_.clear();
        std::string json = std::string(R"({"decode":{"plc":")") + c.text + R"("}})";
        fill(json.c_str());
        EXPECT_EQ(p_->decode.plc_type, c.expected);
        const char *line = "fill_in_decode: webrtc neteq plc is not compiled, switching "
                           "decode.plc_type from kPLCAlgoWSOLA to kPLCTypeCodec";
        EXPECT_EQ(log_.count(line), c.switched ? 1u : 0u);
        EXPECT_EQ(log_.count("conversion fails"), 0u);
        // No found flag is needed here, since the count above already fails when an expected line
        // is missing.
        for (const auto &l : log_.lines()) {
            if (l.text.find(line) != std::string::npos) {
                EXPECT_EQ(l.level, 4);
            }
        }
    }
}

/* ---- filler defaults and refill ---------------------------------------- */

TEST_F(VoipParamsAudioTest, AgcAndNsEnableReturnToDefaultOnRefill)
{
    // The second document has neither section, yet both members go from 0 back to 1: the filler
    // writes its default for them on each fill and does not keep the earlier value.
    fill(R"({"agc":{"enable":"0"},"ns":{"enable":"0"}})");
    EXPECT_EQ(p_->agc.enable, 0);
    EXPECT_EQ(p_->ns.enable, 0);
    fill(R"({"aec":{}})");
    EXPECT_EQ(p_->agc.enable, 1);
    EXPECT_EQ(p_->ns.enable, 1);
}

// The counterpart of the enable members: bitrate and target_level are left alone when their keys
// are absent, so 24000 and 7 outlast an empty document, while max_frames_per_packet goes from 3 to
// 8.
TEST_F(VoipParamsAudioTest, MembersWithoutFillerDefaultKeepPreviousValue)
{
    fill(R"({"encode":{"bitrate":"24000","max_frames_per_packet":"3"},)"
         R"("agc":{"targetlevel":"7"}})");
    fill("{}");
    EXPECT_EQ(p_->encoder.bitrate, 24000);
    EXPECT_EQ(p_->agc.target_level, 7);
    /* max_frames_per_packet has a filler default. */
    EXPECT_EQ(p_->encoder.max_frames_per_packet, 8);
}

// With no record the fillers must write nothing and still register. The document selects aecm, but
// "aec" gets the same eleven entries as in the fill-order test, without the mode descriptor that a
// fill with a record adds.
TEST_F(VoipParamsAudioTest, NullRecordRegistersOnly)
{
    Doc doc(&cp_.factory, R"({"aec":{"algorithm":"aecm"},"agc":{"enable":"0"}})");
    fill_in_aec(doc.get(), nullptr, tables_.get());
    fill_in_agc(doc.get(), nullptr, tables_.get());
    fill_in_ns(doc.get(), nullptr, tables_.get());
    fill_in_encode(doc.get(), nullptr, tables_.get());
    fill_in_decode(doc.get(), nullptr, tables_.get());
    EXPECT_EQ(section_names("aec").size(), 11u);
    EXPECT_EQ(section_names("agc").size(), 6u);
    EXPECT_EQ(section_names("encode").size(), 17u);
    // The added 1 turns the strict comparison into "ends at or before the end of the record". It
    // also shows that offsets stay relative to the record when there is no record to measure from.
    for (pj_uint64_t i = 0; i < tables_->options_count; ++i)
        EXPECT_LT((size_t)tables_->options[i].offset + tables_->options[i].size,
                  sizeof(voip_params_t) + 1);
}

} // namespace
