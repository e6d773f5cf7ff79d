/* The system's stock VP8 runtime (libvpx.so.7), opened at run time and
 * driven through its own unpatched headers in vpx_stock_shim.cpp: the
 * engine's build changes the configuration record and the control
 * numbers, so the two never share a header. */
#ifndef KO_VPX_STOCK_SHIM_H
#define KO_VPX_STOCK_SHIM_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ko_vpx_stock {

struct Encoder;
struct Decoder;

/* False when the runtime or one of its entry points is missing. */
bool available();

/* A one-pass real-time CBR encoder as the benchmark sets up its patched
 * twin: kbps, cpu-used -6, one thread, no lag, no automatic key frames. */
Encoder *encoder_create(int w, int h, int kbps);
/* Encodes one I420 picture (planes packed, strides w and w/2); appends the
 * frame's bytes to out. False on a codec error. */
bool encode(Encoder *enc, const std::uint8_t *i420, long pts, std::vector<std::uint8_t> *out);
void encoder_destroy(Encoder *enc);

Decoder *decoder_create();
/* Decodes one frame and drains its picture. */
bool decode(Decoder *dec, const std::uint8_t *data, std::size_t size);
void decoder_destroy(Decoder *dec);

} // namespace ko_vpx_stock

#endif
