/* The Opus functions a codec calls, as one table per codec.
 *
 * A codec starts with the built-in library's functions. Tests put a table
 * of their own between alloc_codec and open (to record the requests the
 * codec makes, or to fail a call); the table must outlive the codec. */
#ifndef __KO_OPUS_TABLE_H__
#define __KO_OPUS_TABLE_H__

#include <pjmedia/codec.h>

#include <opus.h>
#include <opus_ext.h>

PJ_BEGIN_DECL

typedef struct ko_opus_lib_table
{
    void *handle;       /* an external library; NULL for the built-in one */
    int (*encoder_get_size)(int channels);
    int (*encoder_init)(OpusEncoder *st, opus_int32 fs, int channels, int application);
    int (*encoder_ctl)(OpusEncoder *st, int request, ...);
    opus_int32 (*encode)(OpusEncoder *st, const opus_int16 *pcm, int frame_size,
                         unsigned char *data, opus_int32 max_data_bytes);
    int (*decoder_get_size)(int channels);
    int (*decoder_init)(OpusDecoder *st, opus_int32 fs, int channels);
    int (*decoder_ctl)(OpusDecoder *st, int request, ...);
    int (*decode)(OpusDecoder *st, const unsigned char *data, opus_int32 len, opus_int16 *pcm,
                  int frame_size, int decode_fec);
    int (*repacketizer_get_size)(void);
    OpusRepacketizer *(*repacketizer_init)(OpusRepacketizer *rp);
    int (*repacketizer_cat)(OpusRepacketizer *rp, const unsigned char *data, opus_int32 len);
    int (*repacketizer_get_nb_frames)(OpusRepacketizer *rp);
    opus_int32 (*repacketizer_out)(OpusRepacketizer *rp, unsigned char *data, opus_int32 maxlen);
    opus_int32 (*repacketizer_out_range)(OpusRepacketizer *rp, int begin, int end,
                                         unsigned char *data, opus_int32 maxlen);
    int (*repacketizer_get_frame_len)(const OpusRepacketizer *rp, int i);
    int (*repacketizer_set_nb_frames)(OpusRepacketizer *rp, int n);
    int (*packet_parse)(const unsigned char *data, opus_int32 len, unsigned char *out_toc,
                        const unsigned char *frames[48], opus_int16 size[48],
                        int *payload_offset);
    int (*packet_get_nb_channels)(const unsigned char *data);
} ko_opus_lib_table;

/* The built-in library's table. */
PJ_DECL(const ko_opus_lib_table *) ko_opus_builtin_lib_table(void);

/* Replaces the table of an Opus codec that is not open. PJ_EINVAL without
 * a codec or table, or for a codec of another factory; PJ_EINVALIDOP
 * while its encoder or decoder is open. */
PJ_DECL(pj_status_t) ko_opus_codec_set_lib_table(pjmedia_codec *codec,
                                                 const ko_opus_lib_table *table);

PJ_END_DECL

#endif /* __KO_OPUS_TABLE_H__ */
