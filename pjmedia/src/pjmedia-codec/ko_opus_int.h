/* The Opus codec's state, shared by its modules: the codec operations,
 * the repacketizer operations and the complexity adaptation. */
#ifndef __KO_OPUS_INT_H__
#define __KO_OPUS_INT_H__

#include <pjmedia-codec/ko_opus.h>
#include <pjmedia-codec/ko_opus_table.h>

#include <pjmedia/frame.h>

#define KO_OPUS_THIS_FILE "ko_opus.c"

/* The packet delayed FEC holds back is copied into the codec: a payload
 * never exceeds an RTP packet. */
#define KO_OPUS_HELD_MAX 1500

/* Complexity adaptation: the window of audio judged at once, the low-load
 * time before one step up, the strikes before a level is given up. */
#define KO_OPUS_CX_WINDOW_MS 500
#define KO_OPUS_CX_RAISE_MS 2000
#define KO_OPUS_CX_STRIKES 10

/* Size accounting of the appends to a repacketizer. */
typedef struct ko_opus_repack_acct
{
    pj_uint32_t data_bytes;
    pj_uint32_t len_bytes;      /* length bytes of every frame */
    pj_bool_t lengths_differ;
    int first_len;              /* frame 0's length; -1 before it */
} ko_opus_repack_acct;

typedef struct ko_opus_codec ko_opus_codec;

struct ko_opus_codec
{
    pjmedia_codec base;         /* first: the codec manager's handle */
    ko_opus_codec *next_free;
    pj_pool_t *pool;            /* "opus codec" */
    const ko_opus_lib_table *lib;
    int lib_kind;

    ko_opus_counter_func *counter;
    void *counter_user;
    pj_uint64_t counter_freq;

    unsigned clock_rate;
    unsigned channels;
    unsigned frame_size;        /* samples per channel */
    unsigned frame_ms;

    OpusEncoder *enc;
    int enc_mem;                /* bytes at enc */
    pj_bool_t enc_open;
    OpusDecoder *dec;
    int dec_mem;
    pj_bool_t dec_open;

    pj_int16_t *silence;        /* frame_size x channels zero samples */
    unsigned silence_samples;

    OpusRepacketizer *rp[2];    /* [0] the first, [1] the second */
    ko_opus_repack_acct acct;   /* of the first */

    pj_uint8_t *frame_buf[KO_OPUS_MAX_FRAMES];
    unsigned frame_buf_size;    /* frame_size x 2 */
    unsigned frame_buf_alloc;   /* what the buffers were allocated with */
    unsigned parse_cnt;

    pj_bool_t dec_fec;
    pj_bool_t dec_delay_fec;
    pj_uint8_t held[KO_OPUS_HELD_MAX];
    unsigned held_len;
    pj_bool_t has_held;
    int plc_type;

    pj_bool_t auto_bitrate;
    pj_bool_t vbr;
    int dec_gain;
    int enc_fec;
    pj_bool_t dtx;
    int vad_threshold;
    int non_speech_bitrate;

    /* Counters. */
    pj_uint32_t fec_cnt;
    pj_uint32_t plc_cnt;
    pj_uint32_t fec_sent;
    pj_uint32_t fec_received;
    pj_uint32_t voice_pkts;
    pj_uint32_t non_voice_pkts;
    pj_uint32_t bad_frame_logs;  /* rate limit of the per-packet lines */

    /* Encode and decode time, and the complexity adaptation. */
    pj_uint64_t enc_ms;
    pj_uint64_t enc_ticks;
    pj_uint64_t dec_ms;
    pj_uint64_t dec_ticks;
    pj_uint64_t win_ms;
    pj_uint64_t win_ticks;
    pj_uint64_t low_load_ms;
    unsigned max_cpu;
    int cx_cap;
    int cx_level;
    int cx_strikes;
    int complexity;

    /* Time-weighted bitrate. */
    pj_uint64_t bitrate_sum;    /* bps x ms */
    pj_uint64_t bitrate_ms;
    pj_uint64_t bitrate_since;  /* counter ticks */
    int bitrate;                /* the bitrate since then */

    pj_bool_t audio_level;
};

/* The codec's operation table (ko_opus.cpp). */
extern pjmedia_codec_op ko_opus_codec_op;

/* The high-resolution counter and its ticks per second. */
PJ_DECL(pj_uint64_t) ko_opus_hr_counter(void *user);
PJ_DECL(pj_uint64_t) ko_opus_hr_freq(void);

/* The clock rates the factory accepts (ko_opus_factory.cpp). */
PJ_DECL(pj_bool_t) ko_opus_rate_supported(unsigned rate);

/* The repacketizer operations (ko_opus_repack.cpp). */
pj_status_t ko_opus_repack_init(pjmedia_codec *codec, unsigned which);
pj_status_t ko_opus_repack_cat(pjmedia_codec *codec, unsigned which, const pjmedia_frame *frame,
                               unsigned limit);
pj_status_t ko_opus_repack_out(pjmedia_codec *codec, unsigned which, unsigned content,
                               unsigned *len, pjmedia_frame *frame);
pj_status_t ko_opus_repack_out_range(pjmedia_codec *codec, unsigned which, unsigned content,
                                     int first, int last, unsigned *len, pjmedia_frame *frame);
pj_status_t ko_opus_repack_out_fit(pjmedia_codec *codec, unsigned which, unsigned content,
                                   int first, int *last, unsigned *len, pjmedia_frame *frame);

/* The size of the packet frames [first, last] of the repacketizer would
 * make (no padding). */
pj_uint32_t ko_opus_repack_emitted_size(const ko_opus_codec *c, OpusRepacketizer *rp, int first,
                                        int last);

/* One counted encode from start to end (counter ticks) of frame_ms of
 * audio (ko_opus_complexity.cpp). */
void ko_opus_complexity_update(ko_opus_codec *c, pj_uint64_t start, pj_uint64_t end);

/* ms of work per s of audio, 0 without audio. */
pj_uint32_t ko_opus_load(pj_uint64_t ticks, pj_uint64_t audio_ms, pj_uint64_t freq);

PJ_INLINE(pj_uint64_t) ko_opus_now(const ko_opus_codec *c)
{
    return c->counter(c->counter_user);
}

#endif /* __KO_OPUS_INT_H__ */
