/* The RTP header-extension decode over hostile packets.
 *
 * Input: byte 0 holds the record's switches (bit 0 LTR mode, bit 1
 * multi-field LTR index, bit 2 transport-wide sequence), the rest the
 * packet, copied into a buffer of exactly its size. Both decode paths run;
 * a success never claims more extension bytes than the packet holds. */
#include <pjmedia/stream/rtp_ext.h>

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
        fast_ramp_ext_register_parser();
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    std::vector<pj_uint8_t> pkt(data + 1, data + size);
    pjmedia_rtp_ext_info sw;
    std::memset(&sw, 0, sizeof(sw));
    sw.ltr_mode = data[0] & 1;
    sw.li_multi_format = (data[0] >> 1) & 1;
    sw.tsn_enabled = (data[0] >> 2) & 1;

    pjmedia_rtp_ext_info raw = sw;
    pj_status_t st = pjmedia_rtp_ext_parse_header(pkt.data(), pkt.size(), &raw);
    if (st == PJ_SUCCESS && pkt.size() >= 12)
        check(12 + 4 * (pkt[0] & 0x0F) + raw.ext_len <= pkt.size() || raw.ext_len == 0);
    check(raw.ss_count <= 4);

    if (pkt.size() >= 12) {
        pj_size_t start = 12 + 4 * (pj_size_t)(pkt[0] & 0x0F);
        if (start > pkt.size())
            start = pkt.size();
        ko_bytebuf b;
        ko_bytebuf_init(&b, pkt.data() + start, pkt.size() - start);
        pjmedia_rtp_ext_info cur = sw;
        st = pjmedia_rtp_ext_parse_header_s(&b, pkt.data(), &cur);
        check(b.pos <= b.size);
        if (st == PJ_SUCCESS)
            check(b.pos == cur.ext_len);
    }
    return 0;
}
