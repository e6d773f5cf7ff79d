/* Small helpers shared by the Opus build's tests. */
#pragma once

#include <opus.h>
#include <opus_ext.h>

#include <stdint.h>

#include <memory>
#include <vector>

namespace ko_opus_test {

struct EncoderDeleter
{
    void operator()(OpusEncoder *e) const { opus_encoder_destroy(e); }
};
struct DecoderDeleter
{
    void operator()(OpusDecoder *d) const { opus_decoder_destroy(d); }
};
using encoder_ptr = std::unique_ptr<OpusEncoder, EncoderDeleter>;
using decoder_ptr = std::unique_ptr<OpusDecoder, DecoderDeleter>;

inline encoder_ptr make_encoder(int rate = 16000, int channels = 1)
{
    int err = 0;
    encoder_ptr e(opus_encoder_create(rate, channels, OPUS_APPLICATION_VOIP, &err));
    return err == OPUS_OK ? std::move(e) : nullptr;
}

inline decoder_ptr make_decoder(int rate = 16000, int channels = 1)
{
    int err = 0;
    decoder_ptr d(opus_decoder_create(rate, channels, &err));
    return err == OPUS_OK ? std::move(d) : nullptr;
}

using packet = std::vector<unsigned char>;

/* Header bits of a SILK-only, code-0, mono packet of one SILK frame (10 or
 * 20 ms): the first payload byte starts with the voice-activity flag and the
 * redundancy (LBRR) flag. False for any other packet. */
inline bool silk_mono_flags(const packet &p, bool *vad, bool *lbrr)
{
    if (p.size() < 2 || (p[0] >> 3) >= 12 || (p[0] & 0x07) != 0 || ((p[0] >> 3) & 3) > 1)
        return false;
    *vad = (p[1] & 0x80) != 0;
    *lbrr = (p[1] & 0x40) != 0;
    return true;
}

} // namespace ko_opus_test
