/* The reference a call's audio is judged against: a WAV file through bare
 * opus_encode/opus_decode of the system's libopus, at the settings a call
 * uses, and back to WAV.
 *   ko_opus_ref in.wav out.wav --bitrate B --frame-ms F [--complexity C]
 *               [--fec 0|1] [--vbr 0|1] [--expected-loss E]
 *               [--loss-percent P --seed S]
 * The input is 16-bit mono PCM at an Opus rate (8, 12, 16, 24 or 48 kHz);
 * the output has its rate and length, with the codec's look-ahead taken
 * off, so it lines up with the input sample for sample. With a loss
 * percentage, packets are lost at random (seeded) and each lost frame is
 * rebuilt from the next packet's redundancy when FEC is on and that packet
 * came, else concealed: what a receiver can do at best. The encoder puts
 * redundancy in only for an expected loss above 0 (as the call's codec,
 * whose expected loss starts at 0). Exit 0 when
 * written, 2 for bad usage, 3 for a file that cannot be read or written,
 * 4 when the codec refuses the settings or a frame.
 *
 * Deliberately nothing of the engine: no engine header, library or Opus
 * build, and a WAV reader of its own. */
#include <opus.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

int usage(const char *why)
{
    std::fprintf(stderr,
                 "ko_opus_ref: %s\n"
                 "usage: ko_opus_ref in.wav out.wav --bitrate B --frame-ms F "
                 "[--complexity C] [--fec 0|1] [--vbr 0|1]\n"
                 "                   [--expected-loss E] [--loss-percent P --seed S]\n",
                 why);
    return 2;
}

std::uint32_t le32(const unsigned char *b)
{
    return b[0] | (b[1] << 8) | (b[2] << 16) | ((std::uint32_t)b[3] << 24);
}

unsigned le16(const unsigned char *b)
{
    return b[0] | (b[1] << 8);
}

void put32(unsigned char *b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[i] = (unsigned char)(v >> (8 * i));
}

void put16(unsigned char *b, unsigned v)
{
    b[0] = (unsigned char)v;
    b[1] = (unsigned char)(v >> 8);
}

/* The whole file, at most 64 MiB: a call's recording is far smaller. */
bool read_file(const char *path, std::vector<unsigned char> *out)
{
    std::FILE *f = std::fopen(path, "rb");
    if (!f)
        return false;
    unsigned char buf[65536];
    std::size_t n;
    bool ok = true;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        if (out->size() + n > (64u << 20)) {
            ok = false;
            break;
        }
        out->insert(out->end(), buf, buf + n);
    }
    ok = ok && !std::ferror(f);
    std::fclose(f);
    return ok;
}

/* 16-bit mono PCM: the format chunk checked, other chunks skipped, a data
 * chunk longer than the file cut to what is there. */
bool parse_wav(const std::vector<unsigned char> &b, unsigned *rate, std::vector<opus_int16> *pcm,
               const char **why)
{
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) {
        *why = "no RIFF/WAVE header";
        return false;
    }
    bool has_fmt = false;
    std::size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const unsigned char *h = b.data() + pos;
        std::uint64_t size = le32(h + 4);
        std::size_t body = pos + 8;
        std::uint64_t left = b.size() - body;
        if (!std::memcmp(h, "fmt ", 4)) {
            if (size < 16 || left < 16) {
                *why = "short format chunk";
                return false;
            }
            const unsigned char *f = b.data() + body;
            if (le16(f) != 1 || le16(f + 2) != 1 || le16(f + 14) != 16) {
                *why = "not 16-bit mono PCM";
                return false;
            }
            *rate = le32(f + 4);
            has_fmt = true;
        } else if (!std::memcmp(h, "data", 4)) {
            if (!has_fmt) {
                *why = "data before the format chunk";
                return false;
            }
            std::uint64_t n = (size < left ? size : left) / 2;
            pcm->resize((std::size_t)n);
            for (std::size_t i = 0; i < n; ++i)
                (*pcm)[i] = (opus_int16)le16(b.data() + body + 2 * i);
            return true;
        }
        /* Chunks are padded to an even length. */
        std::uint64_t next = body + size + (size & 1);
        if (next > b.size())
            break;
        pos = (std::size_t)next;
    }
    *why = "no data chunk";
    return false;
}

bool write_wav(const char *path, unsigned rate, const std::vector<opus_int16> &pcm)
{
    std::vector<unsigned char> b(44 + pcm.size() * 2);
    std::uint32_t data_bytes = (std::uint32_t)(pcm.size() * 2);
    std::memcpy(b.data(), "RIFF", 4);
    put32(b.data() + 4, 36 + data_bytes);
    std::memcpy(b.data() + 8, "WAVEfmt ", 8);
    put32(b.data() + 16, 16);
    put16(b.data() + 20, 1);
    put16(b.data() + 22, 1);
    put32(b.data() + 24, rate);
    put32(b.data() + 28, rate * 2);
    put16(b.data() + 32, 2);
    put16(b.data() + 34, 16);
    std::memcpy(b.data() + 36, "data", 4);
    put32(b.data() + 40, data_bytes);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        put16(b.data() + 44 + 2 * i, (std::uint16_t)pcm[i]);
    std::FILE *f = std::fopen(path, "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

/* A whole decimal number in [lo, hi]. */
bool parse_int(const char *text, long lo, long hi, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || errno || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

struct settings
{
    long bitrate = 0;
    long frame_ms = 0;
    long complexity = -1;       /* -1: the library's default */
    long fec = 0;
    long vbr = 1;
    long expected_loss = 0;
    long loss_pct = 0;
    long seed = 1;
};

/* The same losses for the same seed on every machine. */
std::vector<bool> loss_pattern(std::size_t frames, long pct, long seed)
{
    std::vector<bool> lost(frames, false);
    std::uint32_t x = (std::uint32_t)seed * 2654435761u + 1;
    for (std::size_t i = 0; i < frames && pct > 0; ++i) {
        x = x * 1664525u + 1013904223u;
        lost[i] = (x >> 8) % 100 < (std::uint32_t)pct;
    }
    return lost;
}

int run(const char *in_path, const char *out_path, const settings &s)
{
    std::vector<unsigned char> bytes;
    if (!read_file(in_path, &bytes)) {
        std::fprintf(stderr, "ko_opus_ref: cannot read %s\n", in_path);
        return 3;
    }
    unsigned rate = 0;
    std::vector<opus_int16> in;
    const char *why = "";
    if (!parse_wav(bytes, &rate, &in, &why)) {
        std::fprintf(stderr, "ko_opus_ref: %s: %s\n", in_path, why);
        return 3;
    }
    if (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000) {
        std::fprintf(stderr, "ko_opus_ref: %s: %u Hz is not an Opus rate\n", in_path, rate);
        return 3;
    }
    const int frame = (int)(rate * s.frame_ms / 1000);
    int err = 0;
    OpusEncoder *enc = opus_encoder_create((opus_int32)rate, 1, OPUS_APPLICATION_VOIP, &err);
    OpusDecoder *dec = enc ? opus_decoder_create((opus_int32)rate, 1, &err) : nullptr;
    opus_int32 lookahead = 0;
    bool ok = enc && dec && opus_encoder_ctl(enc, OPUS_SET_BITRATE(s.bitrate)) == OPUS_OK &&
              opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)) == OPUS_OK &&
              opus_encoder_ctl(enc, OPUS_SET_VBR(s.vbr)) == OPUS_OK &&
              opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(s.fec)) == OPUS_OK &&
              opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(s.expected_loss)) == OPUS_OK &&
              (s.complexity < 0 ||
               opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(s.complexity)) == OPUS_OK) &&
              opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead)) == OPUS_OK;
    if (!ok) {
        std::fprintf(stderr, "ko_opus_ref: the codec refuses the settings (%s)\n",
                     opus_strerror(err));
        if (enc)
            opus_encoder_destroy(enc);
        if (dec)
            opus_decoder_destroy(dec);
        return 4;
    }
    /* Enough frames to push the last input sample through the look-ahead;
     * the missing tail is silence. */
    const std::size_t wanted = in.size() + (std::size_t)lookahead;
    const std::size_t frames = (wanted + (std::size_t)frame - 1) / (std::size_t)frame;
    in.resize(frames * (std::size_t)frame, 0);
    std::vector<std::vector<unsigned char>> packets(frames);
    unsigned char packet[1500];
    int rc = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        opus_int32 n = opus_encode(enc, in.data() + i * (std::size_t)frame, frame, packet,
                                   (opus_int32)sizeof(packet));
        if (n <= 0) {
            std::fprintf(stderr, "ko_opus_ref: frame %zu: %s\n", i, opus_strerror((int)n));
            rc = 4;
            break;
        }
        packets[i].assign(packet, packet + n);
    }
    const std::vector<bool> lost = loss_pattern(frames, s.loss_pct, s.seed);
    std::vector<opus_int16> out;
    out.reserve(frames * (std::size_t)frame);
    std::vector<opus_int16> pcm((std::size_t)frame);
    for (std::size_t i = 0; i < frames && rc == 0; ++i) {
        int got;
        if (!lost[i]) {
            got = opus_decode(dec, packets[i].data(), (opus_int32)packets[i].size(), pcm.data(),
                              frame, 0);
        } else if (s.fec && i + 1 < frames && !lost[i + 1]) {
            got = opus_decode(dec, packets[i + 1].data(), (opus_int32)packets[i + 1].size(),
                              pcm.data(), frame, 1);
        } else {
            got = opus_decode(dec, nullptr, 0, pcm.data(), frame, 0);
        }
        if (got != frame) {
            std::fprintf(stderr, "ko_opus_ref: frame %zu: %s\n", i, opus_strerror(got));
            rc = 4;
            break;
        }
        out.insert(out.end(), pcm.begin(), pcm.end());
    }
    opus_encoder_destroy(enc);
    opus_decoder_destroy(dec);
    if (rc)
        return rc;
    /* Aligned to the input and cut to its length. */
    out.erase(out.begin(), out.begin() + lookahead);
    out.resize(wanted - (std::size_t)lookahead);
    if (!write_wav(out_path, rate, out)) {
        std::fprintf(stderr, "ko_opus_ref: cannot write %s\n", out_path);
        return 3;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argv[1][0] == '-' || argv[2][0] == '-')
        return usage("an input and an output file wanted");
    settings s;
    bool has_bitrate = false, has_frame = false;
    for (int i = 3; i < argc; i += 2) {
        const char *opt = argv[i];
        if (i + 1 >= argc)
            return usage("an option without its value");
        const char *val = argv[i + 1];
        bool ok;
        if (!std::strcmp(opt, "--bitrate"))
            ok = has_bitrate = parse_int(val, 6000, 510000, &s.bitrate);
        else if (!std::strcmp(opt, "--frame-ms"))
            ok = has_frame = parse_int(val, 10, 60, &s.frame_ms) &&
                             (s.frame_ms == 10 || s.frame_ms == 20 || s.frame_ms == 40 ||
                              s.frame_ms == 60);
        else if (!std::strcmp(opt, "--complexity"))
            ok = parse_int(val, 0, 10, &s.complexity);
        else if (!std::strcmp(opt, "--fec"))
            ok = parse_int(val, 0, 1, &s.fec);
        else if (!std::strcmp(opt, "--vbr"))
            ok = parse_int(val, 0, 1, &s.vbr);
        else if (!std::strcmp(opt, "--expected-loss"))
            ok = parse_int(val, 0, 100, &s.expected_loss);
        else if (!std::strcmp(opt, "--loss-percent"))
            ok = parse_int(val, 0, 100, &s.loss_pct);
        else if (!std::strcmp(opt, "--seed"))
            ok = parse_int(val, 0, 2147483647, &s.seed);
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "ko_opus_ref: %s %s refused\n", opt, val);
            return usage("bad option");
        }
    }
    if (!has_bitrate || !has_frame)
        return usage("--bitrate and --frame-ms wanted");
    try {
        return run(argv[1], argv[2], s);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "ko_opus_ref: out of memory\n");
        return 3;
    }
}
