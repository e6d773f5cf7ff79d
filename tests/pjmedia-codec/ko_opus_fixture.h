/* What the Opus codec tests share: an endpoint with the factory
 * registered, codecs from its manager, a synthesised speech-like signal,
 * a recording library table and the correlation the audio checks use. */
#ifndef KO_OPUS_FIXTURE_H
#define KO_OPUS_FIXTURE_H

#include "ko_test.h"

#include <pjmedia-codec/ko_opus.h>
#include <pjmedia-codec/ko_opus_table.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/errno.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ko_test {

/* One request a codec made of its encoder ('e') or decoder ('d'); a read
 * has value kRead. */
struct OpusRequest
{
    char who;
    int request;
    int value;
    bool operator==(const OpusRequest &o) const
    {
        return who == o.who && request == o.request && value == o.value;
    }
};
constexpr int kRead = INT32_MIN;

inline std::ostream &operator<<(std::ostream &os, const OpusRequest &r)
{
    os << r.who << ':' << r.request;
    if (r.value != kRead)
        os << '=' << r.value;
    return os;
}

/* The built-in table with both control calls recorded. */
inline std::vector<OpusRequest> &recorded_requests()
{
    static std::vector<OpusRequest> r;
    return r;
}

inline bool is_read_request(int request)
{
    static const int reads[] = {4001, 4003, 4005, 4007, 4009, 4011, 4013, 4015, 4017, 4019,
                                4021, 4023, 4025, 4027, 4029, 4031, 4033, 4037, 4039, 4041,
                                4043, 4045, 4047, 4049, 4091, 4093, 4095, 4097, 4099, 4100,
                                4102, 4104};
    for (int r : reads) {
        if (r == request)
            return true;
    }
    return false;
}

inline int recording_encoder_ctl(OpusEncoder *st, int request, ...)
{
    va_list ap;
    va_start(ap, request);
    int rc;
    if (is_read_request(request)) {
        opus_int32 *p = va_arg(ap, opus_int32 *);
        recorded_requests().push_back({'e', request, kRead});
        rc = opus_encoder_ctl(st, request, p);
    } else {
        const opus_int32 v = va_arg(ap, opus_int32);
        recorded_requests().push_back({'e', request, (int)v});
        rc = opus_encoder_ctl(st, request, v);
    }
    va_end(ap);
    return rc;
}

inline int recording_decoder_ctl(OpusDecoder *st, int request, ...)
{
    va_list ap;
    va_start(ap, request);
    int rc;
    if (is_read_request(request)) {
        opus_int32 *p = va_arg(ap, opus_int32 *);
        recorded_requests().push_back({'d', request, kRead});
        rc = opus_decoder_ctl(st, request, p);
    } else {
        const opus_int32 v = va_arg(ap, opus_int32);
        recorded_requests().push_back({'d', request, (int)v});
        rc = opus_decoder_ctl(st, request, v);
    }
    va_end(ap);
    return rc;
}

/* encoder_init is recorded as {'i', 0, application}. */
inline int recording_encoder_init(OpusEncoder *st, opus_int32 fs, int channels, int application)
{
    recorded_requests().push_back({'i', 0, application});
    return opus_encoder_init(st, fs, channels, application);
}

inline const ko_opus_lib_table *recording_lib_table()
{
    static ko_opus_lib_table t = [] {
        ko_opus_lib_table x = *ko_opus_builtin_lib_table();
        x.encoder_init = &recording_encoder_init;
        x.encoder_ctl = &recording_encoder_ctl;
        x.decoder_ctl = &recording_decoder_ctl;
        return x;
    }();
    return &t;
}

/* A scripted counter: every reading returns the time and then moves it on
 * by the step (so an encode, read before and after, takes one step). */
struct ScriptedCounter
{
    pj_uint64_t now = 1000000;
    pj_uint64_t step = 0;
    static pj_uint64_t read(void *user)
    {
        ScriptedCounter *c = static_cast<ScriptedCounter *>(user);
        const pj_uint64_t t = c->now;
        c->now += c->step;
        return t;
    }
};

/* A speech-like signal: a glottal pulse train with a gliding pitch through
 * two formant resonators, in syllables of about 200 ms with short pauses.
 * From change_at on (when non-zero) another voice speaks: other pitch and
 * formants, so the audio just after it cannot be told from before. */
inline std::vector<pj_int16_t> speech_like(unsigned rate, unsigned samples, unsigned seed = 1,
                                           unsigned change_at = 0)
{
    std::vector<pj_int16_t> out(samples);
    double phase = 0;
    double y1[2] = {0, 0}, y2[2] = {0, 0};
    pj_uint32_t noise = seed * 2654435761u + 1;
    for (unsigned i = 0; i < samples; ++i) {
        const bool second = change_at && i >= change_at;
        const double t = (double)i / rate;
        const double f0 = (second ? 210.0 : 115.0) + (second ? 25.0 : 15.0) *
                          std::sin(2 * M_PI * (second ? 1.3 : 0.7) * t);
        const double formant[2] = {second ? 300.0 : 720.0, second ? 2300.0 : 1200.0};
        phase += f0 / rate;
        double excitation = 0;
        if (phase >= 1.0) {
            phase -= 1.0;
            excitation = 1.0;
        }
        noise = noise * 1664525u + 1013904223u;
        excitation += ((double)(noise >> 16) / 65536.0 - 0.5) * 0.05;
        double v = 0;
        for (int k = 0; k < 2; ++k) {
            const double r = 0.97;
            const double w = 2 * M_PI * formant[k] / rate;
            const double y = excitation + 2 * r * std::cos(w) * y1[k] - r * r * y2[k];
            y2[k] = y1[k];
            y1[k] = y;
            v += y * (k == 0 ? 1.0 : 0.5);
        }
        /* Syllables: 4 Hz envelope, 20 % of each cycle near silence. */
        const double cyc = std::fmod(t * 4.0, 1.0);
        const double env = cyc < 0.8 ? std::sin(M_PI * cyc / 0.8) : 0.02;
        double s = v * env * 900.0;
        if (s > 32767)
            s = 32767;
        if (s < -32768)
            s = -32768;
        out[i] = (pj_int16_t)s;
    }
    return out;
}

inline double correlation(const pj_int16_t *a, const pj_int16_t *b, size_t n)
{
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += (double)a[i] * b[i];
        aa += (double)a[i] * a[i];
        bb += (double)b[i] * b[i];
    }
    return (aa > 0 && bb > 0) ? ab / std::sqrt(aa * bb) : 0.0;
}

/* The lag (0..max_lag) at which out[start + lag + i] best matches
 * in[start + i] over n samples, and the correlation there. */
struct Lag
{
    unsigned lag;
    double corr;
};

inline Lag best_lag(const std::vector<pj_int16_t> &in, const std::vector<pj_int16_t> &out,
                    size_t start, size_t n, unsigned max_lag)
{
    Lag best{0, -2.0};
    for (unsigned lag = 0; lag <= max_lag; ++lag) {
        if (start + lag + n > out.size() || start + n > in.size())
            break;
        const double c = correlation(&in[start], &out[start + lag], n);
        if (c > best.corr)
            best = {lag, c};
    }
    return best;
}

/* Sets name=value in the encoder format parameters (added when absent). */
inline void set_fmtp(pjmedia_codec_param &param, const char *name, const char *value)
{
    pjmedia_codec_fmtp &f = param.setting.enc_fmtp;
    for (unsigned i = 0; i < f.cnt; ++i) {
        if (pj_strcmp2(&f.param[i].name, name) == 0) {
            f.param[i].val = pj_str(const_cast<char *>(value));
            return;
        }
    }
    if (f.cnt >= PJMEDIA_CODEC_MAX_FMTP_CNT)
    return;
    f.param[f.cnt].name = pj_str(const_cast<char *>(name));
    f.param[f.cnt].val = pj_str(const_cast<char *>(value));
    ++f.cnt;
}

class OpusCodecTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_endpt_create(&cp_.factory, nullptr, 0, &endpt_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
        recorded_requests().clear();
    }
    void TearDown() override
    {
        for (pjmedia_codec *c : codecs_) {
            EXPECT_EQ(pjmedia_codec_mgr_dealloc_codec(mgr(), c), PJ_SUCCESS);
        }
        codecs_.clear();
        EXPECT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
        if (endpt_) {
            EXPECT_EQ(pjmedia_endpt_destroy(endpt_), PJ_SUCCESS);
        }
        EngineTest::TearDown();
    }

    pjmedia_codec_mgr *mgr() { return pjmedia_endpt_get_codec_mgr(endpt_); }

    static pjmedia_codec_info info(unsigned rate, unsigned lib = PJMEDIA_CODEC_LIB_BUILTIN)
    {
        pjmedia_codec_info i;
        std::memset(&i, 0, sizeof(i));
        i.type = PJMEDIA_TYPE_AUDIO;
        i.pt = rate == 8000 ? 121 : 120;
        i.encoding_name = pj_str(const_cast<char *>("opus"));
        i.clock_rate = rate;
        i.channel_cnt = 1;
        i.lib = lib;
        return i;
    }

    pjmedia_codec_param defaults(unsigned rate)
    {
        pjmedia_codec_param p;
        const pjmedia_codec_info i = info(rate);
        EXPECT_EQ(pjmedia_codec_mgr_get_default_param(mgr(), &i, &p), PJ_SUCCESS);
        return p;
    }

    pjmedia_codec *alloc(unsigned rate = 16000)
    {
        const pjmedia_codec_info i = info(rate);
        pjmedia_codec *c = nullptr;
        EXPECT_EQ(pjmedia_codec_mgr_alloc_codec(mgr(), &i, &c), PJ_SUCCESS);
        if (c)
            codecs_.push_back(c);
        return c;
    }

    pjmedia_codec *open(const pjmedia_codec_param &param)
    {
        pjmedia_codec *c = alloc(param.info.clock_rate);
        if (!c)
            return nullptr;
        pjmedia_codec_param p = param;
        EXPECT_EQ(c->op->open(c, &p), PJ_SUCCESS);
        return c;
    }

    /* Encodes one frame; the packet (one byte for a DTX frame, empty when
     * the codec gave none). out_frame gets the frame without its buffer. */
    static std::vector<pj_uint8_t> encode(pjmedia_codec *codec, const pj_int16_t *pcm,
                                          unsigned samples, pjmedia_frame *out_frame = nullptr)
    {
        pjmedia_frame in;
        std::memset(&in, 0, sizeof(in));
        in.type = pcm ? PJMEDIA_FRAME_TYPE_AUDIO : PJMEDIA_FRAME_TYPE_NONE;
        in.buf = const_cast<pj_int16_t *>(pcm);
        in.size = pcm ? samples * 2 : 0;
        std::vector<pj_uint8_t> buf(1500);
        pjmedia_frame out;
        std::memset(&out, 0, sizeof(out));
        out.buf = buf.data();
        out.capacity = buf.size();
        const pj_status_t st = codec->op->encode(codec, &in, (unsigned)buf.size(), &out);
        EXPECT_EQ(st, 1);
        if (out_frame) {
            *out_frame = out;
            out_frame->buf = nullptr;
        }
        buf.resize(out.size <= buf.size() ? out.size : 0);
        return buf;
    }

    /* Decodes one packet (or conceals for an empty one): the samples. */
    static std::vector<pj_int16_t> decode(pjmedia_codec *codec, const std::vector<pj_uint8_t> &pkt,
                                          unsigned samples, pjmedia_frame *out_frame = nullptr)
    {
        std::vector<pj_int16_t> pcm(samples);
        pjmedia_frame out;
        std::memset(&out, 0, sizeof(out));
        out.buf = pcm.data();
        out.capacity = samples * 2;
        pj_status_t st;
        if (pkt.empty()) {
            st = codec->op->recover(codec, samples * 2, &out);
        } else {
            pjmedia_frame in;
            std::memset(&in, 0, sizeof(in));
            in.type = PJMEDIA_FRAME_TYPE_AUDIO;
            in.buf = const_cast<pj_uint8_t *>(pkt.data());
            in.size = pkt.size();
            st = codec->op->decode(codec, &in, samples * 2, &out);
        }
        EXPECT_EQ(st, PJ_SUCCESS);
        if (out_frame)
            *out_frame = out;
        pcm.resize(out.size / 2);
        return pcm;
    }

    pjmedia_endpt *endpt_ = nullptr;
    std::vector<pjmedia_codec *> codecs_;
};

} // namespace ko_test

#endif
