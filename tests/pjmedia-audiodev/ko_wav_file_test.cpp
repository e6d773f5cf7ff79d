/* WAV files: the writer's bytes, round trips, and the parser's refusals. */
#include "ko_test.h"

#include <pjmedia-audiodev/ko_wav_file.h>
#include <pjmedia/errno.h>

#include <pj/errno.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<pj_uint8_t> Bytes;

// Little-endian: the low byte goes to at and the high byte to at + 1, so 0x3E80 becomes 80 3E.
// Both bytes must already exist in b, as nothing is resized here, and bits above the sixteenth are
// dropped.
void put16(Bytes &b, size_t at, unsigned v)
{
    b[at] = (pj_uint8_t)v;
    b[at + 1] = (pj_uint8_t)(v >> 8);
}

// The low half goes first, so 16000 is stored as 80 3E 00 00.
void put32(Bytes &b, size_t at, pj_uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

/* 44-byte header of 16 kHz mono with n data bytes, then the data. */
Bytes wav(pj_uint32_t n)
{
    // clang-format off
    Bytes b = {'R','I','F','F', 0,0,0,0, 'W','A','V','E',
               'f','m','t',' ', 16,0,0,0, 1,0, 1,0, 0x80,0x3E,0,0, 0,0x7D,0,0, 2,0, 16,0,
               'd','a','t','a', 0,0,0,0};
    // clang-format on
    put32(b, 4, 36 + n);
    // The RIFF size above leaves out the file's first 8 bytes, 44 + n - 8 = 36 + n, while this one
    // counts the data alone. An odd n gets no pad byte.
    put32(b, 40, n);
    for (pj_uint32_t i = 0; i < n; ++i)
        b.push_back((pj_uint8_t)i);
    return b;
}

// The size field holds the unpadded length, and an odd body is followed by one zero byte that the
// size does not count. A body of 3 bytes thus has size 3 but takes 8 + 3 + 1 = 12 bytes.
Bytes chunk(const char *id, const Bytes &body)
{
    Bytes c(id, id + 4);
    c.resize(8);
    put32(c, 4, (pj_uint32_t)body.size());
    c.insert(c.end(), body.begin(), body.end());
    if (body.size() & 1)
        c.push_back(0);
    return c;
}

// Paths handed out by temp are kept in paths_ and removed at tear-down. The result of remove is
// ignored, because a path may never have become a file or may be listed twice.
class KoWavFile : public ko_test::EngineTest
{
protected:
    void TearDown() override
    {
        for (const std::string &p : paths_)
            std::remove(p.c_str());
        EngineTest::TearDown();
    }
    // The process id keeps test processes that run at the same time apart. Within one process the
    // same name gives the same path, so the second round-trip case writes over the file of the
    // first. No file is created here.
    std::string temp(const char *name)
    {
        std::string p = ::testing::TempDir() + "ko_wav_" + std::to_string(getpid()) + "_" + name;
        paths_.push_back(p);
        return p;
    }
    static Bytes slurp(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> paths_;
};

// For both formats, the file is checked byte by byte against a header built here and then read
// back through the reader, so a mistake shared by writer and reader would still show.
TEST_F(KoWavFile, WriterBytesAndRoundTripAreExact)
{
    struct Case
    {
        unsigned rate, channels;
    };
    const Case cases[] = {{48000, 2}, {8000, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        std::string path = temp("rt.wav");
        // 1003 sample frames: 2006 samples in stereo and 1003 in mono. Neither is a multiple of
        // the 333 asked for per read, so the last piece read is a short one.
        std::vector<pj_int16_t> samples(1000 * c.channels + 3 * c.channels);
        // The cast keeps the low 16 bits. As 977 is odd, no value repeats within 65536 samples, so
        // a lost, doubled or moved sample shows in the comparison. The first sample is -32768.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = (pj_int16_t)(i * 977 - 32768);
        ko_wav_writer *w = nullptr;
        ASSERT_EQ(PJ_SUCCESS, ko_wav_writer_create(path.c_str(), c.rate, c.channels, &w));
        /* Pieces across the writer's own chunking. */
        ASSERT_EQ(PJ_SUCCESS, ko_wav_writer_write(w, samples.data(), 300));
        // The flush must bring the sizes in the header up to date while the writer is still open:
        // 300 samples are 600 bytes, stored as 58 02, and the two low bytes are enough to hold
        // that.
        ASSERT_EQ(PJ_SUCCESS, ko_wav_writer_flush(w));
        Bytes mid = slurp(path);
        ASSERT_EQ(44u + 600, mid.size());
        EXPECT_EQ(600u, mid[40] | mid[41] << 8);
        ASSERT_EQ(PJ_SUCCESS,
                  ko_wav_writer_write(w, samples.data() + 300, samples.size() - 300));
        ASSERT_EQ(PJ_SUCCESS, ko_wav_writer_destroy(w));

        Bytes file = slurp(path);
        const pj_uint32_t data = (pj_uint32_t)samples.size() * 2;
        ASSERT_EQ(44u + data, file.size());
        // The expected header starts as 16 kHz mono and has the fields that depend on rate and
        // channels replaced. For 48000 Hz stereo the byte rate is 48000 * 2 * 2 = 192000 and the
        // block size 4.
        Bytes head = wav(data);
        head.resize(44);
        put16(head, 22, c.channels);
        put32(head, 24, c.rate);
        put32(head, 28, c.rate * c.channels * 2);
        put16(head, 32, c.channels * 2);
        EXPECT_EQ(head, Bytes(file.begin(), file.begin() + 44));
        EXPECT_EQ(0x00, file[44]);      /* -32768, little-endian */
        EXPECT_EQ(0x80, file[45]);

        ko_wav_reader *r = nullptr;
        ASSERT_EQ(PJ_SUCCESS, ko_wav_reader_create(path.c_str(), &r));
        ko_wav_info info;
        ASSERT_EQ(PJ_SUCCESS, ko_wav_reader_get_info(r, &info));
        EXPECT_EQ(c.rate, info.sample_rate);
        EXPECT_EQ(c.channels, info.channels);
        EXPECT_EQ(data, info.data_bytes);
        std::vector<pj_int16_t> back(samples.size() + 10);
        pj_size_t got = 0, total = 0;
        // Counts are in samples of all channels, not in sample frames. The loop ends on a success
        // with a count of zero, which is how the reader reports the end of the data.
        while (ko_wav_reader_read(r, back.data() + total, 333, &got) == PJ_SUCCESS && got)
            total += got;
        EXPECT_EQ(samples.size(), total);
        back.resize(total);
        EXPECT_EQ(samples, back);
        // Reading again at the end stays a success with nothing delivered; it does not turn into
        // an error.
        ASSERT_EQ(PJ_SUCCESS, ko_wav_reader_read(r, back.data(), 10, &got));
        EXPECT_EQ(0u, got);
        ASSERT_EQ(PJ_SUCCESS, ko_wav_reader_destroy(r));
    }
}

TEST_F(KoWavFile, ParserTakesWhatIsThereAndRefusesBadHeaders)
{
    struct Case
    {
        const char *name;
        Bytes file;
        pj_status_t status;
        pj_uint32_t data_bytes;         /* when taken */
    };
    // Takes the vector by value, so ok stays intact for the next row. It writes two bytes, or four
    // when wide: putting 'X' at 0 replaces "RI" with 'X' and a zero.
    auto with = [](Bytes b, size_t at, unsigned v, bool wide = false) {
        if (wide)
            put32(b, at, v);
        else
            put16(b, at, v);
        return b;
    };
    Bytes ok = wav(8);
    Bytes fmt_body(ok.begin() + 20, ok.begin() + 36);
    Bytes riff(ok.begin(), ok.begin() + 12);
    // The copied RIFF header keeps the size meant for 8 data bytes, whatever is joined to it. The
    // joined rows that succeed are longer than that size says, so the parser has to go by the
    // length of the buffer.
    auto join = [&](std::initializer_list<Bytes> parts) {
        Bytes b = riff;
        for (const Bytes &p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    Bytes data4 = chunk("data", Bytes(4, 1));
    // The 16-byte format body grown to 40 bytes, with the extensible tag in front and the real
    // format code at offset 24. The other added bytes stay zero.
    Bytes extensible(fmt_body);
    extensible.resize(40);
    put16(extensible, 0, 0xFFFE);
    put16(extensible, 24, 1);           /* the PCM sub-format */
    // Each of these chunks is well formed and lies inside the file, so only their number can be
    // the cause of the refusal.
    Bytes many;
    for (int i = 0; i < 64; ++i) {
        Bytes j = chunk("junk", Bytes(2, 0));
        many.insert(many.end(), j.begin(), j.end());
    }
    // Claims 1000 data bytes where 8 follow. A data chunk that runs past the end is cut to what is
    // there.
    Bytes long_data = wav(8);
    put32(long_data, 40, 1000);
    // Claims 100 bytes where far fewer follow. Unlike a data chunk, another chunk that runs past
    // the end is refused.
    Bytes past = chunk("LIST", Bytes(3, 0));
    put32(past, 4, 100);
    // Rows that break one field keep related fields in step where needed, so the low rate of 500
    // comes with a byte rate of 500 * 2 = 1000. In the odd-byte row, 7 bytes hold three whole
    // 2-byte frames, hence 6.
    const Case cases[] = {
        {"plain", ok, PJ_SUCCESS, 8},
        {"odd byte after whole frames", wav(7), PJ_SUCCESS, 6},
        {"unfinished data size", long_data, PJ_SUCCESS, 8},
        {"padded odd chunk first", join({chunk("LIST", Bytes(3, 9)), chunk("fmt ", fmt_body),
                                         data4}),
         PJ_SUCCESS, 4},
        {"extensible PCM", join({chunk("fmt ", extensible), data4}), PJ_SUCCESS, 4},
        {"empty", Bytes(), PJMEDIA_EWAVETOOSHORT, 0},
        {"shorter than RIFF", Bytes(ok.begin(), ok.begin() + 11), PJMEDIA_EWAVETOOSHORT, 0},
        {"not RIFF", with(ok, 0, 'X'), PJMEDIA_ENOTVALIDWAVE, 0},
        {"not WAVE", with(ok, 8, 'X'), PJMEDIA_ENOTVALIDWAVE, 0},
        {"float", with(ok, 20, 3), PJMEDIA_EWAVEUNSUPP, 0},
        {"8-bit", with(ok, 34, 8), PJMEDIA_EWAVEUNSUPP, 0},
        {"no channels", with(ok, 22, 0), PJMEDIA_EWAVEUNSUPP, 0},
        {"nine channels", with(with(ok, 22, 9), 32, 18), PJMEDIA_EWAVEUNSUPP, 0},
        {"rate too low", with(with(ok, 24, 500, true), 28, 1000, true), PJMEDIA_EWAVEUNSUPP, 0},
        {"block size", with(ok, 32, 4), PJMEDIA_EWAVEUNSUPP, 0},
        {"byte rate", with(ok, 28, 1234, true), PJMEDIA_EWAVEUNSUPP, 0},
        {"short format chunk", with(ok, 16, 14, true), PJMEDIA_ENOTVALIDWAVE, 0},
        {"format past the end", Bytes(ok.begin(), ok.begin() + 30), PJMEDIA_EWAVETOOSHORT, 0},
        {"short extensible", join({chunk("fmt ", with(fmt_body, 0, 0xFFFE)), data4}),
         PJMEDIA_ENOTVALIDWAVE, 0},
        {"data before format", join({data4, chunk("fmt ", fmt_body)}), PJMEDIA_ENOTVALIDWAVE, 0},
        {"two formats", join({chunk("fmt ", fmt_body), chunk("fmt ", fmt_body), data4}),
         PJMEDIA_ENOTVALIDWAVE, 0},
        {"no data", Bytes(ok.begin(), ok.begin() + 36), PJMEDIA_ENOTVALIDWAVE, 0},
        {"chunk past the end", join({chunk("fmt ", fmt_body), past, data4}),
         PJMEDIA_ENOTVALIDWAVE, 0},
        {"too many chunks", join({chunk("fmt ", fmt_body), many, data4}),
         PJMEDIA_ENOTVALIDWAVE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, or the line from an earlier refusal would satisfy the check below.
        log_.clear();
        /* An exact-size copy, so that an over-read shows under ASan. */
        std::vector<pj_uint8_t> exact(c.file);
        ko_wav_info info{};
        EXPECT_EQ(c.status, ko_wav_parse(exact.empty() ? nullptr : exact.data(), exact.size(),
                                         &info));
        if (c.status == PJ_SUCCESS) {
            EXPECT_EQ(c.data_bytes, info.data_bytes);
            EXPECT_EQ(16000u, info.sample_rate);
            EXPECT_LE(info.data_offset + info.data_bytes, exact.size());
        } else {
            EXPECT_TRUE(log_.contains("Not a WAV file"));
        }
    }
}

TEST_F(KoWavFile, ReaderRefusesMissingAndBadFiles)
{
    ko_wav_reader *r = nullptr;
    // The path is only named, never written, so the reader meets a file that does not exist.
    EXPECT_EQ(PJ_ENOTFOUND, ko_wav_reader_create(temp("missing.wav").c_str(), &r));
    std::string bad = temp("bad.wav");
    Bytes b = wav(4);
    put16(b, 34, 24);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream(bad, std::ios::binary).write((const char *)b.data(), (std::streamsize)b.size());
    EXPECT_EQ(PJMEDIA_EWAVEUNSUPP, ko_wav_reader_create(bad.c_str(), &r));
    EXPECT_TRUE(log_.contains("refused"));
}

} // namespace
