/* The extension requests 4090-4104 of the engine's Opus build: ranges,
 * initial values and refusals, on the encoder and the decoder. */
#include "opus_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace ko_opus_test;

// One set and get pair with the values it must take and refuse. The same rows drive the encoder
// and the decoder test, so a new request is covered on both sides by adding a row.
struct Request
{
    const char *name;
    int set, get;
    std::vector<opus_int32> accepted; // set in this order; the last one stays
    std::vector<opus_int32> refused;
    opus_int32 encoder_initial;
    bool decoder; // also a decoder request (initial 0 there)
};

// The rows try the ends of each range and the values just outside, such as 0 and 100 against -1
// and 101. Rows with initial value 0 end on another value, such as 37, so that a later
// initialisation has something to undo.
const Request requests[] = {
    {"vad threshold", OPUS_SET_VAD_THRESHOLD_REQUEST, OPUS_GET_VAD_THRESHOLD_REQUEST,
     {100, 0, 37}, {-1, 101}, 0, true},
    {"non-speech bitrate", OPUS_SET_NON_SPEECH_BITRATE_REQUEST,
     OPUS_GET_NON_SPEECH_BITRATE_REQUEST, {64000, 0, 6000}, {-1, 64001}, 0, false},
    {"redundancy only", OPUS_SET_LBRR_ONLY_REQUEST, OPUS_GET_LBRR_ONLY_REQUEST, {1, 0, 1},
     {-1, 2}, 0, false},
    {"lbrr vad threshold", OPUS_SET_LBRR_VAD_THRESHOLD_REQUEST,
     OPUS_GET_LBRR_VAD_THRESHOLD_REQUEST, {100, 0, 45}, {-1, 101}, 0, false},
    {"vad use", OPUS_SET_VAD_USE_REQUEST, OPUS_GET_VAD_USE_REQUEST, {5102, 5100, 5101},
     {5099, 5103, 0}, OPUS_VAD_USE_DEFAULT, true},
    {"vad mode", OPUS_SET_VAD_MODE_REQUEST, OPUS_GET_VAD_MODE_REQUEST, {5105, 5106},
     {5104, 5107, 0}, OPUS_VAD_MODE_ACTIVITY, true},
    {"dtx count reset", OPUS_SET_DTX_COUNT_RESET_REQUEST, OPUS_GET_DTX_COUNT_RESET_REQUEST,
     {1, 0, 1}, {-1, 2}, 0, false},
};

// -12345 lies outside every range in the table, so a request that reports success without writing
// shows up as a wrong value.
opus_int32 read(OpusEncoder *e, int get)
{
    opus_int32 v = -12345;
    EXPECT_EQ(opus_encoder_ctl(e, get, &v), OPUS_OK);
    return v;
}

// Overloaded on the codec type, which lets check_ranges call read for either one.
opus_int32 read(OpusDecoder *d, int get)
{
    opus_int32 v = -12345;
    EXPECT_EQ(opus_decoder_ctl(d, get, &v), OPUS_OK);
    return v;
}

/* Accepted values read back, refused ones leave the last accepted value, a
 * null read pointer is refused. */
template <typename Codec, typename Ctl>
void check_ranges(Codec *c, Ctl ctl, const Request &r)
{
    for (opus_int32 v : r.accepted) {
        EXPECT_EQ(ctl(c, r.set, v), OPUS_OK) << v;
        EXPECT_EQ(read(c, r.get), v);
    }
    // Relies on the loop above having left the last accepted value in place, and leaves it there
    // for the caller.
    for (opus_int32 v : r.refused) {
        EXPECT_EQ(ctl(c, r.set, v), OPUS_BAD_ARG) << v;
        EXPECT_EQ(read(c, r.get), r.accepted.back()) << "after refusing " << v;
    }
    // The cast matters: the argument passes through a variadic call, which must receive a pointer
    // of the type the request reads.
    EXPECT_EQ(ctl(c, r.get, static_cast<opus_int32 *>(nullptr)), OPUS_BAD_ARG);
}

TEST(OpusExtRequests, EncoderRangesAndInitialValues)
{
    // The generic v keeps the argument's own type, opus_int32 for a set and a pointer for a get,
    // on its way into the variadic call.
    auto ctl = [](OpusEncoder *e, int req, auto v) { return opus_encoder_ctl(e, req, v); };
    for (const Request &r : requests) {
        SCOPED_TRACE(r.name);
        encoder_ptr e = make_encoder();
        ASSERT_TRUE(e);
        EXPECT_EQ(read(e.get(), r.get), r.encoder_initial);
        check_ranges(e.get(), ctl, r);
        // A fresh initialisation brings the initial value back.
        ASSERT_EQ(opus_encoder_init(e.get(), 16000, 1, OPUS_APPLICATION_VOIP), OPUS_OK);
        EXPECT_EQ(read(e.get(), r.get), r.encoder_initial);
    }
}

TEST(OpusExtRequests, DecoderRangesAndInitialValues)
{
    auto ctl = [](OpusDecoder *d, int req, auto v) { return opus_decoder_ctl(d, req, v); };
    for (const Request &r : requests) {
        SCOPED_TRACE(r.name);
        decoder_ptr d = make_decoder();
        ASSERT_TRUE(d);
        // 0 is a valid value in each of these rows, so the refusal concerns the request itself and
        // not its argument.
        if (!r.decoder) {
            opus_int32 v = 0;
            EXPECT_EQ(opus_decoder_ctl(d.get(), r.set, opus_int32(0)), OPUS_UNIMPLEMENTED);
            EXPECT_EQ(opus_decoder_ctl(d.get(), r.get, &v), OPUS_UNIMPLEMENTED);
            continue;
        }
        // This holds for the voice-activity use as well, although 0 cannot be set there; after a
        // set, only an initialisation brings it back.
        EXPECT_EQ(read(d.get(), r.get), 0);
        check_ranges(d.get(), ctl, r);
        ASSERT_EQ(opus_decoder_init(d.get(), 16000, 1), OPUS_OK);
        EXPECT_EQ(read(d.get(), r.get), 0);
    }
}

// Read before any frame is coded, so the 0 is the initial state and not a result.
TEST(OpusExtRequests, DecisionIsReadOnlyAndStartsAtZero)
{
    encoder_ptr e = make_encoder();
    decoder_ptr d = make_decoder();
    ASSERT_TRUE(e && d);
    EXPECT_EQ(read(e.get(), OPUS_GET_VAD_DECISION_REQUEST), 0);
    EXPECT_EQ(read(d.get(), OPUS_GET_VAD_DECISION_REQUEST), 0);
    EXPECT_EQ(opus_encoder_ctl(e.get(), OPUS_GET_VAD_DECISION_REQUEST,
                               static_cast<opus_int32 *>(nullptr)),
              OPUS_BAD_ARG);
    EXPECT_EQ(opus_decoder_ctl(d.get(), OPUS_GET_VAD_DECISION_REQUEST,
                               static_cast<opus_int32 *>(nullptr)),
              OPUS_BAD_ARG);
}

} // namespace
