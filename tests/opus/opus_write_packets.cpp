/* Writes, from the engine's Opus build, the redundancy-only packets that the
 * stock-decoder check (opus_stock_decode.cpp) reads: per position a file with
 * the packets before the lost frame, the regular packet after it, the
 * redundancy-only packet and this build's samples rebuilt from it. */
#include "opus_packet_file.h"
#include "opus_test_signal.h"

#include <opus.h>

#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

int main(int argc, char **argv)
{
    using namespace ko_opus_test;
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    int written = 0;
    for (int at : {9, 20, 33, 45}) {
        // No file of an earlier run stays for the check to read.
        const std::string path = dir + "/lbrr_only_" + std::to_string(at) + ".bin";
        remove(path.c_str());
        LbrrScenario s;
        std::string why;
        if (!make_lbrr_scenario(at, &s, &why)) {
            fprintf(stderr, "position %d: %s\n", at, why.c_str());
            return 1;
        }
        // Only packets whose redundancy flag is set: SILK mono, second bit.
        if (s.lbrr_only.size() < 3 || !(s.lbrr_only[1] & 0x40))
            continue;

        int err = 0;
        OpusDecoder *d = opus_decoder_create(16000, 1, &err);
        if (!d)
            return 1;
        std::vector<opus_int16> pcm(320);
        packet_list out(s.regular.begin(), s.regular.begin() + (at - 1));
        int n = 320;
        for (const auto &p : out)
            if (opus_decode(d, p.data(), opus_int32(p.size()), pcm.data(), 320, 0) != 320)
                n = -1;
        if (n == 320)
            n = opus_decode(d, s.lbrr_only.data(), opus_int32(s.lbrr_only.size()), pcm.data(),
                            320, 1);
        opus_decoder_destroy(d);
        if (n != 320) {
            fprintf(stderr, "position %d: decoding gave %d\n", at, n);
            return 1;
        }
        std::vector<unsigned char> samples;
        for (opus_int16 v : pcm) {
            samples.push_back(static_cast<unsigned char>(v & 0xff));
            samples.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
        }
        out.push_back(s.regular[size_t(at)]);
        out.push_back(s.lbrr_only);
        out.push_back(samples);
        if (!write_packets(path, out)) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        ++written;
    }
    printf("%d packet files in %s\n", written, dir.c_str());
    return written >= 2 ? 0 : 1;
}
