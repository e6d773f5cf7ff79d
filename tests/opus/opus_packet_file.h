/* Packet files passed from the private Opus build's writer to the stock
 * decoder's check: a 32-bit count, then each packet as a 16-bit length and
 * its bytes, little-endian. No Opus in here: both programs include it. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace ko_opus_test {

using packet_list = std::vector<std::vector<unsigned char>>;

inline bool write_packets(const std::string &path, const packet_list &packets)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = true;
    const uint32_t n = static_cast<uint32_t>(packets.size());
    const unsigned char head[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                   static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 24)};
    ok = fwrite(head, 1, 4, f) == 4;
    for (const auto &p : packets) {
        if (!ok || p.size() > 0xffff) {
            ok = false;
            break;
        }
        const unsigned char len[2] = {static_cast<unsigned char>(p.size()),
                                      static_cast<unsigned char>(p.size() >> 8)};
        ok = fwrite(len, 1, 2, f) == 2 && fwrite(p.data(), 1, p.size(), f) == p.size();
    }
    return fclose(f) == 0 && ok;
}

inline bool read_packets(const std::string &path, packet_list *packets)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned char head[4];
    bool ok = fread(head, 1, 4, f) == 4;
    const uint32_t n = ok ? (head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24) : 0;
    packets->clear();
    for (uint32_t i = 0; ok && i < n && i < 100000; ++i) {
        unsigned char len[2];
        ok = fread(len, 1, 2, f) == 2;
        if (!ok)
            break;
        std::vector<unsigned char> p(len[0] | len[1] << 8);
        ok = fread(p.data(), 1, p.size(), f) == p.size();
        packets->push_back(std::move(p));
    }
    ok = ok && packets->size() == n;
    fclose(f);
    return ok;
}

} // namespace ko_opus_test
