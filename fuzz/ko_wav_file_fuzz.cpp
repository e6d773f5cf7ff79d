/* Parses hostile bytes as a WAV file, then reads them through the file
 * reader.
 *
 * The input is the whole file, parsed from a buffer of exactly its size. A
 * header that is taken must describe data inside the input in whole sample
 * frames; the reader, given the same bytes as a file, must agree with the
 * parser and read back exactly the data's samples. */
#include <pjmedia-audiodev/ko_wav_file.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "ko_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (pj_log_set_level(0), true);
    (void)quiet;
    const std::vector<pj_uint8_t> exact(data, data + size);
    ko_wav_info info;
    pj_status_t s = ko_wav_parse(exact.empty() ? nullptr : exact.data(), exact.size(), &info);
    if (s != PJ_SUCCESS)
        return 0;
    check(info.bits_per_sample == 16 && info.channels >= 1 &&
          info.channels <= KO_WAV_MAX_CHANNELS);
    check(info.sample_rate >= KO_WAV_MIN_RATE && info.sample_rate <= KO_WAV_MAX_RATE);
    check((pj_uint64_t)info.data_offset + info.data_bytes <= size);
    check(info.data_bytes % (info.channels * 2) == 0);

    static const std::string path =
        std::string("/tmp/ko_wav_file_fuzz_") + std::to_string(getpid()) + ".wav";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    bool written = std::fwrite(exact.data(), 1, size, f) == size;
    std::fclose(f);
    if (!written)
        return 0;
    ko_wav_reader *r = nullptr;
    check(ko_wav_reader_create(path.c_str(), &r) == PJ_SUCCESS);
    ko_wav_info again;
    ko_wav_reader_get_info(r, &again);
    check(again.data_offset == info.data_offset && again.data_bytes == info.data_bytes);
    std::vector<pj_int16_t> samples(info.data_bytes / 2 + 1);
    pj_size_t got = 0;
    check(ko_wav_reader_read(r, samples.data(), samples.size(), &got) == PJ_SUCCESS);
    check(got == info.data_bytes / 2);
    for (pj_size_t i = 0; i < got; ++i) {
        const pj_uint8_t *b = exact.data() + info.data_offset + 2 * i;
        check(samples[i] == (pj_int16_t)(b[0] | b[1] << 8));
    }
    ko_wav_reader_destroy(r);
    std::remove(path.c_str());
    return 0;
}
