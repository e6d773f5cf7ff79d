/* The Opus packet inspectors over hostile payloads.
 *
 * Input: the payload, copied into a buffer of exactly its size. Both
 * inspectors run; a refusal is one of the documented statuses with both
 * flags 0, and a packet that can be read reads the same with a byte more
 * behind it (nothing past the first payload byte counts). */
#include <pjmedia-codec/ko_opus_packet.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const pj_uint8_t *data, size_t size)
{
    static bool once = [] {
        pj_log_set_level(0);
        return true;
    }();
    (void)once;

    std::vector<pj_uint8_t> pkt(data, data + size);
    const pj_uint8_t *p = pkt.empty() ? nullptr : pkt.data();
    pj_bool_t vad = 7;
    pj_status_t st = ko_opus_check_vad_flags(p, pkt.size(), &vad);
    pj_bool_t fec = ko_opus_packet_has_fec(p, pkt.size());
    check(vad == PJ_FALSE || vad == PJ_TRUE);
    check(fec == PJ_FALSE || fec == PJ_TRUE);
    if (st != PJ_SUCCESS) {
        check(st == PJ_EINVAL || st == PJ_EUNKNOWN || st == PJ_EINVALIDOP || st == PJ_EBUG);
        check(vad == PJ_FALSE && fec == PJ_FALSE);
        return 0;
    }
    check(size > 2 && (data[0] & 0x80) == 0);

    std::vector<pj_uint8_t> longer(pkt);
    longer.push_back(0xFF);
    pj_bool_t vad2 = 7;
    check(ko_opus_check_vad_flags(longer.data(), longer.size(), &vad2) == PJ_SUCCESS);
    check(vad2 == vad);
    check(ko_opus_packet_has_fec(longer.data(), longer.size()) == fec);
    return 0;
}
