/* RIFF/WAVE files of 16-bit PCM. */
#include <pjmedia-audiodev/ko_wav_file.h>

#include <pjmedia/errno.h>

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Parses, reads and writes WAV files of 16-bit samples. One parser walks the chunks of either a
// memory image or an open file through the source interface, and finds the format and the extent
// of the data. A reader is placed at that data and streams it in order. A writer starts with a
// header of zero data length, appends samples while counting bytes, and puts the real sizes into
// the header on flush or destroy.
const char *const kSender = "ko_wav_file";

/* A header of more chunks than this is not one we take. */
const unsigned kMaxChunks = 64;
// The RIFF header takes 12 bytes, the format chunk 24 and the data chunk's head 8. The flush
// relies on this layout when it patches offsets 4 and 40.
const pj_uint32_t kHeaderBytes = 44;
const pj_uint16_t kTagPcm = 1;
const pj_uint16_t kTagExtensible = 0xFFFE;
const std::size_t kIoBuffer = 16384;

pj_uint16_t le16(const pj_uint8_t *p)
{
    return (pj_uint16_t)(p[0] | (p[1] << 8));
}

// The casts come before the shifts because a top byte of 0x80 or more, shifted by 24 as an int,
// would overflow.
pj_uint32_t le32(const pj_uint8_t *p)
{
    return (pj_uint32_t)p[0] | ((pj_uint32_t)p[1] << 8) | ((pj_uint32_t)p[2] << 16) |
           ((pj_uint32_t)p[3] << 24);
}

// Takes 32 bits and keeps the low 16, so put32 can pass its value unmasked.
void put16(pj_uint8_t *p, pj_uint32_t v)
{
    p[0] = (pj_uint8_t)v;
    p[1] = (pj_uint8_t)(v >> 8);
}

void put32(pj_uint8_t *p, pj_uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

/* Where the parser reads: a memory image or an open file, by offset. */
struct source
{
    virtual ~source() {}
    /* Exactly n bytes at off, or false. */
    virtual bool read_at(pj_uint64_t off, void *buf, std::size_t n) = 0;
    // Each derived constructor sets this. The parser subtracts offsets from it to see how much is
    // left.
    pj_uint64_t size = 0;
};

struct memory_source : source
{
    // The bytes are borrowed, not copied, so they must outlive the source.
    memory_source(const void *d, pj_size_t n) : data(static_cast<const pj_uint8_t *>(d))
    {
        size = n;
    }
    bool read_at(pj_uint64_t off, void *buf, std::size_t n) override
    {
        // Comparing n with what remains avoids a sum that could wrap: with size 100 and off 96, n
        // of 8 exceeds the 4 left and is refused.
        if (off > size || n > size - off)
            return false;
        std::memcpy(buf, data + off, n);
        return true;
    }
    const pj_uint8_t *data;
};

struct file_source : source
{
    // Leaves the stream at its end, which does no harm as read_at seeks to an absolute offset. If
    // the length cannot be found, size stays 0 and the parser's first read fails.
    explicit file_source(std::FILE *file) : f(file)
    {
        if (std::fseek(f, 0, SEEK_END) == 0) {
            long end = std::ftell(f);
            size = end > 0 ? (pj_uint64_t)end : 0;
        }
    }
    bool read_at(pj_uint64_t off, void *buf, std::size_t n) override
    {
        // The offset goes to fseek as a long, which has only 32 bits on some platforms.
        if (off > size || n > size - off || off > 0x7FFFFFFF)
            return false;
        return std::fseek(f, (long)off, SEEK_SET) == 0 && std::fread(buf, 1, n, f) == n;
    }
    std::FILE *f;
};

pj_status_t refuse(pj_status_t status, const char *why)
{
    PJ_LOG(4, (kSender, "Not a WAV file we take: %s", why));
    return status;
}

// The buffer must hold 16 bytes, or 40 when size is at least 40. The info is filled only after
// every check has passed.
pj_status_t parse_format(const pj_uint8_t *b, pj_uint32_t size, ko_wav_info *info)
{
    pj_uint16_t tag = le16(b);
    unsigned channels = le16(b + 2);
    pj_uint32_t rate = le32(b + 4);
    pj_uint32_t byte_rate = le32(b + 8);
    unsigned align = le16(b + 12);
    unsigned bits = le16(b + 14);
    if (tag == kTagExtensible) {
        /* The sub-format's first two bytes name the encoding. */
        if (size < 40)
            return refuse(PJMEDIA_ENOTVALIDWAVE, "short extensible format chunk");
        tag = le16(b + 24);
    }
    if (tag != kTagPcm)
        return refuse(PJMEDIA_EWAVEUNSUPP, "not PCM");
    if (bits != 16)
        return refuse(PJMEDIA_EWAVEUNSUPP, "not 16-bit samples");
    if (channels == 0 || channels > KO_WAV_MAX_CHANNELS)
        return refuse(PJMEDIA_EWAVEUNSUPP, "channel count out of range");
    if (rate < KO_WAV_MIN_RATE || rate > KO_WAV_MAX_RATE)
        return refuse(PJMEDIA_EWAVEUNSUPP, "sample rate out of range");
    // Both fields follow from the others: stereo at 48000 Hz must give a block of 4 bytes and
    // 192000 bytes a second.
    if (align != channels * 2 || byte_rate != rate * align)
        return refuse(PJMEDIA_EWAVEUNSUPP, "block size or byte rate does not fit");
    info->channels = channels;
    info->sample_rate = rate;
    info->bits_per_sample = bits;
    return PJ_SUCCESS;
}

// Writes the result only on success. The format chunk must come before the data, and chunks of
// other kinds are skipped by their size.
pj_status_t parse(source &src, ko_wav_info *out)
{
    pj_uint8_t riff[12];
    if (!src.read_at(0, riff, sizeof(riff)))
        return refuse(PJMEDIA_EWAVETOOSHORT, "shorter than a RIFF header");
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return refuse(PJMEDIA_ENOTVALIDWAVE, "no RIFF/WAVE header");
    ko_wav_info info{};
    bool have_format = false;
    pj_uint64_t off = 12;
    for (unsigned n = 0; n < kMaxChunks; ++n) {
        pj_uint8_t head[8];
        if (!src.read_at(off, head, sizeof(head)))
            return refuse(have_format ? PJMEDIA_ENOTVALIDWAVE : PJMEDIA_EWAVETOOSHORT,
                          "no data chunk");
        pj_uint32_t size = le32(head + 4);
        pj_uint64_t body = off + 8;
        // Cannot go below zero, because the eight bytes just read at off lie inside the source.
        pj_uint64_t left = src.size - body;
        if (std::memcmp(head, "fmt ", 4) == 0) {
            if (have_format)
                return refuse(PJMEDIA_ENOTVALIDWAVE, "two format chunks");
            if (size < 16)
                return refuse(PJMEDIA_ENOTVALIDWAVE, "short format chunk");
            if (size > left)
                return refuse(PJMEDIA_EWAVETOOSHORT, "format chunk past the end");
            pj_uint8_t fmt[40];
            // A chunk of 18 bytes, for example, is read as 16. The longer form is needed only for
            // the sub-format, which parse_format refuses to look for below 40 bytes.
            std::size_t want = size >= 40 ? 40 : 16;
            if (!src.read_at(body, fmt, want))
                return refuse(PJMEDIA_EWAVETOOSHORT, "format chunk past the end");
            pj_status_t status = parse_format(fmt, size, &info);
            if (status != PJ_SUCCESS)
                return status;
            have_format = true;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!have_format)
                return refuse(PJMEDIA_ENOTVALIDWAVE, "data before the format");
            // The reader seeks to this offset as a long, so it is held to 31 bits.
            if (body > 0x7FFFFFFF)
                return refuse(PJMEDIA_ENOTVALIDWAVE, "data too far into the file");
            pj_uint64_t bytes = size;
            // A data chunk that overstates its size is cut to what the file holds, while any other
            // chunk that does so is refused.
            if (bytes > left) {
                PJ_LOG(4, (kSender, "WAV data chunk longer than the file: %u of %llu bytes",
                           size, (unsigned long long)left));
                bytes = left;
            }
            // Keeps whole frames only: 10 bytes of stereo become 8. The divisor is not zero
            // because parse_format refused zero channels.
            bytes -= bytes % (info.channels * 2);
            info.data_offset = (pj_uint32_t)body;
            info.data_bytes = (pj_uint32_t)bytes;
            *out = info;
            return PJ_SUCCESS;
        } else if (size > left) {
            return refuse(PJMEDIA_ENOTVALIDWAVE, "chunk past the end");
        }
        /* Chunks are padded to even sizes. */
        off = body + size + (size & 1);
    }
    return refuse(PJMEDIA_ENOTVALIDWAVE, "too many chunks before the data");
}

} // namespace

struct ko_wav_reader
{
    std::FILE *f;
    ko_wav_info info;
    pj_uint32_t pos;                    /* data bytes read */
    // The stream's own buffer, so the file must be closed before the reader is deleted.
    char io[kIoBuffer];
};

struct ko_wav_writer
{
    std::FILE *f;
    pj_uint32_t data_bytes;
    char io[kIoBuffer];
};

// A null image is accepted with length 0 and is then refused as too short.
PJ_DEF(pj_status_t) ko_wav_parse(const void *data, pj_size_t len, ko_wav_info *info)
{
    PJ_ASSERT_RETURN((data || !len) && info, PJ_EINVAL);
    memory_source src(data, len);
    return parse(src, info);
}

PJ_DEF(pj_status_t) ko_wav_reader_create(const char *path, ko_wav_reader **p_reader)
{
    PJ_ASSERT_RETURN(path && p_reader, PJ_EINVAL);
    ko_wav_reader *r = new (std::nothrow) ko_wav_reader();
    if (!r)
        return PJ_ENOMEM;
    r->f = std::fopen(path, "rb");
    if (!r->f) {
        PJ_LOG(3, (kSender, "Cannot open WAV file %s", path));
        delete r;
        return PJ_ENOTFOUND;
    }
    // Has to precede any other operation on the stream, and the file_source constructor already
    // seeks.
    std::setvbuf(r->f, r->io, _IOFBF, sizeof(r->io));
    file_source src(r->f);
    pj_status_t status = parse(src, &r->info);
    // Reads go on from here in sequence; ko_wav_reader_read itself never seeks.
    if (status == PJ_SUCCESS && std::fseek(r->f, (long)r->info.data_offset, SEEK_SET) != 0)
        status = PJMEDIA_EWAVETOOSHORT;
    if (status != PJ_SUCCESS) {
        PJ_LOG(3, (kSender, "WAV file %s refused", path));
        std::fclose(r->f);
        delete r;
        return status;
    }
    *p_reader = r;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_wav_reader_get_info(const ko_wav_reader *reader, ko_wav_info *info)
{
    PJ_ASSERT_RETURN(reader && info, PJ_EINVAL);
    *info = reader->info;
    return PJ_SUCCESS;
}

// Count and result are in single samples over all channels. At the normal end of the data the call
// still succeeds, with zero read, so callers must look at the count and not wait for PJ_EEOF.
PJ_DEF(pj_status_t) ko_wav_reader_read(ko_wav_reader *reader, pj_int16_t *samples,
                                       pj_size_t count, pj_size_t *p_read)
{
    PJ_ASSERT_RETURN(reader && (samples || !count) && p_read, PJ_EINVAL);
    pj_size_t left = (reader->info.data_bytes - reader->pos) / 2;
    // The limit keeps chunks that follow the data from being read as sound.
    pj_size_t want = count < left ? count : left;
    pj_size_t got = std::fread(samples, 2, want, reader->f);
    reader->pos += (pj_uint32_t)(got * 2);
    /* In place, from the file's byte order. */
    pj_uint8_t *b = reinterpret_cast<pj_uint8_t *>(samples);
    // Each sample is built from its own two bytes before they are overwritten, so no second buffer
    // is needed.
    for (pj_size_t i = 0; i < got; ++i)
        samples[i] = (pj_int16_t)le16(b + 2 * i);
    *p_read = got;
    if (got < want) {
        PJ_LOG(3, (kSender, "WAV file ends before its data"));
        // The end moves to where the file really stopped, so later calls find nothing left and do
        // not try the file again.
        reader->info.data_bytes = reader->pos;
        return got ? PJ_SUCCESS : PJ_EEOF;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_wav_reader_destroy(ko_wav_reader *reader)
{
    PJ_ASSERT_RETURN(reader, PJ_EINVAL);
    std::fclose(reader->f);
    delete reader;
    return PJ_SUCCESS;
}

static bool write_header(ko_wav_writer *w, unsigned rate, unsigned channels)
{
    pj_uint8_t h[kHeaderBytes];
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own 8 bytes: 44 less 8 is 36 while there is no data.
    put32(h + 4, 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, kTagPcm);
    put16(h + 22, channels);
    put32(h + 24, rate);
    put32(h + 28, rate * channels * 2);
    put16(h + 32, channels * 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    // Stays zero until a flush, so a file that was never flushed parses as having no samples.
    put32(h + 40, 0);
    return std::fwrite(h, 1, sizeof(h), w->f) == sizeof(h);
}

PJ_DEF(pj_status_t) ko_wav_writer_create(const char *path, unsigned sample_rate,
                                         unsigned channels, ko_wav_writer **p_writer)
{
    PJ_ASSERT_RETURN(path && p_writer, PJ_EINVAL);
    // The same channel and rate limits as in parse_format, so that a file written here can be read
    // back.
    PJ_ASSERT_RETURN(channels >= 1 && channels <= KO_WAV_MAX_CHANNELS, PJ_EINVAL);
    PJ_ASSERT_RETURN(sample_rate >= KO_WAV_MIN_RATE && sample_rate <= KO_WAV_MAX_RATE,
                     PJ_EINVAL);
    ko_wav_writer *w = new (std::nothrow) ko_wav_writer();
    if (!w)
        return PJ_ENOMEM;
    // An existing file at this path is emptied.
    w->f = std::fopen(path, "wb");
    if (!w->f) {
        PJ_LOG(3, (kSender, "Cannot create WAV file %s", path));
        delete w;
        return PJ_ENOTFOUND;
    }
    std::setvbuf(w->f, w->io, _IOFBF, sizeof(w->io));
    if (!write_header(w, sample_rate, channels)) {
        PJ_LOG(3, (kSender, "Cannot write WAV file %s", path));
        std::fclose(w->f);
        delete w;
        return PJ_EUNKNOWN;
    }
    *p_writer = w;
    return PJ_SUCCESS;
}

// Samples are put into little-endian bytes through a small buffer, whatever the host's order. The
// header is not touched, so the sizes on disk lag until the next flush.
PJ_DEF(pj_status_t) ko_wav_writer_write(ko_wav_writer *writer, const pj_int16_t *samples,
                                        pj_size_t count)
{
    PJ_ASSERT_RETURN(writer && (samples || !count), PJ_EINVAL);
    // The RIFF size, 36 plus the data, must fit in 32 bits, which allows 2147483629 samples in an
    // empty file. Dividing the room by two avoids doubling a large count. A call that does not fit
    // is dropped whole.
    if (count > (0xFFFFFFFFu - 36 - writer->data_bytes) / 2) {
        PJ_LOG(3, (kSender, "WAV file full: samples dropped"));
        return PJ_ETOOBIG;
    }
    pj_uint8_t buf[512];
    pj_size_t done = 0;
    while (done < count) {
        // The buffer holds 256 samples, so 600 go out as 256, 256 and 88.
        pj_size_t n = count - done < sizeof(buf) / 2 ? count - done : sizeof(buf) / 2;
        for (pj_size_t i = 0; i < n; ++i)
            put16(buf + 2 * i, (pj_uint16_t)samples[done + i]);
        if (std::fwrite(buf, 2, n, writer->f) != n) {
            PJ_LOG(3, (kSender, "WAV write failed"));
            return PJ_EUNKNOWN;
        }
        writer->data_bytes += (pj_uint32_t)(n * 2);
        done += n;
    }
    return PJ_SUCCESS;
}

// Can be called between writes: after 1000 samples it stores 2036 and 2000.
PJ_DEF(pj_status_t) ko_wav_writer_flush(ko_wav_writer *writer)
{
    PJ_ASSERT_RETURN(writer, PJ_EINVAL);
    pj_uint8_t riff[4], data[4];
    put32(riff, 36 + writer->data_bytes);
    put32(data, writer->data_bytes);
    // The steps run in this order and stop at the first failure. The last seek returns to the end
    // so that the next write appends and does not run over the samples.
    bool ok = std::fseek(writer->f, 4, SEEK_SET) == 0 && std::fwrite(riff, 1, 4, writer->f) == 4 &&
              std::fseek(writer->f, 40, SEEK_SET) == 0 && std::fwrite(data, 1, 4, writer->f) == 4 &&
              std::fseek(writer->f, 0, SEEK_END) == 0 && std::fflush(writer->f) == 0;
    if (!ok) {
        PJ_LOG(3, (kSender, "WAV header update failed"));
        return PJ_EUNKNOWN;
    }
    return PJ_SUCCESS;
}

// The writer is freed whatever happens, and the first error is the one returned.
PJ_DEF(pj_status_t) ko_wav_writer_destroy(ko_wav_writer *writer)
{
    PJ_ASSERT_RETURN(writer, PJ_EINVAL);
    pj_status_t status = ko_wav_writer_flush(writer);
    // Closing can still fail on buffered bytes, so its result counts too. It comes before the
    // delete because the stream uses the writer's io buffer.
    if (std::fclose(writer->f) != 0 && status == PJ_SUCCESS)
        status = PJ_EUNKNOWN;
    delete writer;
    return status;
}
