/* A passthrough codec for tests that need sample-exact audio through the
 * stream's packet paths: 16-bit mono PCM behind a two-byte head that the
 * Opus packet inspectors read as one SILK narrowband 20 ms frame (TOC
 * 0x08, then the SILK flag byte: 0x80 when the frame holds a non-zero
 * sample).
 *
 * One packet is the head and one or more frames of samples; parse splits
 * it by the frame length. An input of type none gives a redundancy frame
 * (bit info 2): the samples of the last encoded frame again, so a frame
 * recovered from a prefix decodes to exactly what was sent. With DTX on,
 * an all-zero frame gives the one-byte DTX output. Recover gives silence.
 * The two repacketizers keep the head of their first frame and append the
 * samples of frames with the same first byte. */
#ifndef KO_PCM_CODEC_H
#define KO_PCM_CODEC_H

#include <pjmedia/codec.h>

PJ_BEGIN_DECL

#define KO_PCM_CODEC_NAME "ko-pcm"
#define KO_PCM_CODEC_PT 120
#define KO_PCM_CODEC_TOC 0x08
#define KO_PCM_CODEC_HEAD 2
#define KO_PCM_CODEC_MAX_FRAMES 48

/* Registers the factory with mgr: codecs "ko-pcm" at 8,000 and 16,000 Hz,
 * mono, payload type 120. PJ_EEXISTS when it is registered already. */
pj_status_t ko_pcm_codec_register(pjmedia_codec_mgr *mgr);

/* Unregisters it; 0 when it is not registered. */
pj_status_t ko_pcm_codec_unregister(void);

/* The codec info the factory answers for the clock rate. */
pjmedia_codec_info ko_pcm_codec_info(unsigned clock_rate);

/* Bytes of samples in one frame of an open codec (0 when it is not one). */
unsigned ko_pcm_codec_frame_bytes(const pjmedia_codec *codec);

PJ_END_DECL

#endif
