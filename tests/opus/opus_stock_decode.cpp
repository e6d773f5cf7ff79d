/* Debian's stock libopus, and nothing of the engine, decodes the
 * redundancy-only packets that the engine's Opus build wrote
 * (opus_write_packets.cpp): the packet parses as one 20 ms SILK frame, decodes
 * as a packet of its own, and rebuilds the lost frame from its redundancy
 * with the same samples as the regular packet after it does, and as the
 * engine's build does. */
#include "opus_packet_file.h"

#include <opus.h>

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using ko_opus_test::packet_list;

// Counts failed checks over the whole run; check_file compares it before and after to judge a
// single file.
int failures = 0;

// Reports and carries on, so one run shows every failed check of a file and not just the first.
void check(bool ok, const std::string &file, const char *what)
{
    if (!ok) {
        fprintf(stderr, "%s: %s\n", file.c_str(), what);
        ++failures;
    }
}

/* The lost frame rebuilt from `fec`'s redundancy after `history`. */
std::vector<opus_int16> rebuild(const packet_list &history, const std::vector<unsigned char> &fec,
                                int *n)
{
    // Each call has its own decoder, so both rebuilds start from the same state. n stays -1 when
    // the decoder cannot be made or the history does not decode; the samples returned then mean
    // nothing, and the caller must look at n.
    int err = 0;
    OpusDecoder *d = opus_decoder_create(16000, 1, &err);
    std::vector<opus_int16> pcm(320);
    *n = -1;
    if (!d)
        return pcm;
    bool ok = true;
    // After a failure ok stays false and the remaining packets are not decoded.
    for (const auto &p : history)
        ok = ok && opus_decode(d, p.data(), opus_int32(p.size()), pcm.data(), 320, 0) == 320;
    if (ok)
        *n = opus_decode(d, fec.data(), opus_int32(fec.size()), pcm.data(), 320, 1);
    opus_decoder_destroy(d);
    return pcm;
}

/* True when every check of the file passed. */
bool check_file(const std::string &dir, const std::string &name)
{
    const int before = failures;
    const std::string file = dir + "/" + name;
    packet_list packets;
    // The last three entries are the regular packet, the redundancy-only packet and the engine's
    // samples, in that order. At least one packet of history must come before them, hence four.
    if (!ko_opus_test::read_packets(file, &packets) || packets.size() < 4) {
        check(false, file, "unreadable packet file");
        return false;
    }
    // Taken from the back in reverse order, each copied before pop_back destroys it. What remains
    // in packets is the history for rebuild.
    const std::vector<unsigned char> samples = packets.back();
    packets.pop_back();
    const std::vector<unsigned char> only = packets.back();
    packets.pop_back();
    const std::vector<unsigned char> twin = packets.back();
    packets.pop_back();

    // An Opus packet holds at most 48 frames, 120 ms in steps of 2.5 ms.
    const unsigned char *frames[48];
    opus_int16 sizes[48];
    unsigned char toc = 0;
    const int nb = opus_packet_parse(only.data(), opus_int32(only.size()), &toc, frames, sizes,
                                     nullptr);
    check(nb == 1, file, "not one frame");
    check(opus_packet_get_samples_per_frame(only.data(), 16000) == 320, file, "not 20 ms");
    check(opus_packet_get_bandwidth(only.data()) <= OPUS_BANDWIDTH_WIDEBAND, file,
          "not a SILK bandwidth");
    check((only[0] >> 3) < 12, file, "not SILK-only");
    // In a mono packet with one 20 ms frame the byte after the TOC starts with the voice flag,
    // 0x80, followed by the redundancy flag, 0x40.
    check(only.size() > 2 && (only[1] & 0x40), file, "no redundancy flag");

    int n_twin = 0, n_only = 0;
    const std::vector<opus_int16> a = rebuild(packets, twin, &n_twin);
    const std::vector<opus_int16> b = rebuild(packets, only, &n_only);
    // Needed beside the comparison below, since two failed rebuilds could return equal buffers.
    check(n_twin == 320 && n_only == 320, file, "FEC decode gave no frame");
    check(a == b, file, "redundancy-only packet rebuilds other samples than the regular one");
    std::vector<opus_int16> engine(320);
    // Low byte first: 0x34 0x12 gives 0x1234. The second bound keeps a short entry from being read
    // past its end, and the check for 640 bytes, 320 samples of two bytes, then fails it.
    for (size_t i = 0; i < engine.size() && 2 * i + 1 < samples.size(); ++i)
        engine[i] = opus_int16(samples[2 * i] | samples[2 * i + 1] << 8);
    check(samples.size() == 640 && b == engine, file,
          "the stock decoder rebuilds other samples than the engine's build");

    int err = 0;
    OpusDecoder *d = opus_decoder_create(16000, 1, &err);
    std::vector<opus_int16> pcm(320);
    // A new decoder without history, so the packet has to decode entirely by itself.
    check(d && opus_decode(d, only.data(), opus_int32(only.size()), pcm.data(), 320, 0) == 320,
          file, "does not decode as a packet of its own");
    if (d)
        opus_decoder_destroy(d);
    return failures == before;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    printf("stock %s\n", opus_get_version_string());
    const std::string dir = argv[1];
    DIR *dp = opendir(dir.c_str());
    if (!dp) {
        fprintf(stderr, "no packet folder %s\n", dir.c_str());
        return 1;
    }
    int files = 0, bad = 0;
    while (dirent *e = readdir(dp)) {
        const std::string name = e->d_name;
        // Searching at position 0 only makes this a test for the prefix, which also skips the
        // folder's own entries.
        if (name.rfind("lbrr_only_", 0) == 0) {
            bad += !check_file(dir, name);
            ++files;
        }
    }
    closedir(dp);
    // Too few files count as a failure, so an empty folder cannot pass for success.
    if (files < 2) {
        fprintf(stderr, "only %d packet files in %s\n", files, dir.c_str());
        return 1;
    }
    printf("%d passed, %d failed\n", files - bad, bad);
    return bad ? 1 : 0;
}
