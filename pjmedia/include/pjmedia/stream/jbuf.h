/* The jitter buffer: received frames between the network and the decoder.
 *
 * Frames are keyed by the caller's frame number (the audio stream uses the
 * RTP timestamp divided by the samples per frame); each slot keeps the
 * packet's RTP sequence number in its frame record for NACK. The buffer
 * takes no lock of its own: its owner serialises every call. "Now" comes
 * from the buffer's clock, pj_get_timestamp() unless a test installs one. */
#ifndef __PJMEDIA_STREAM_JBUF_H__
#define __PJMEDIA_STREAM_JBUF_H__

#include <pjmedia/frame.h>

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct pjmedia_jbuf pjmedia_jbuf;

/* Slot and get types. */
enum pjmedia_jb_frame_type
{
    PJMEDIA_JB_MISSING_FRAME = 0,
    PJMEDIA_JB_NORMAL_FRAME = 1,
    PJMEDIA_JB_ZERO_PREFETCH_FRAME = 2,
    PJMEDIA_JB_ZERO_EMPTY_FRAME = 3,
    PJMEDIA_JB_CELT_FRAME = 4,
    PJMEDIA_JB_DISCARDED_FRAME = 1024
};

enum pjmedia_jb_discard_algo
{
    PJMEDIA_JB_DISCARD_NONE = 0,
    PJMEDIA_JB_DISCARD_STATIC = 1,
    PJMEDIA_JB_DISCARD_PROGRESSIVE = 2,
    PJMEDIA_JB_DISCARD_HISTOGRAM = 3,
    PJMEDIA_JB_DISCARD_HISTOGRAM_TRANSIT = 4
};

/* What the streams read of a buffer. Delays are ms, bursts and sizes
 * frames; the counters are scaled to 20-ms frames. */
typedef struct pjmedia_jb_state
{
    pj_int32_t reserved;                /* always 0 */
    pj_int32_t frame_size;
    pj_int32_t min_prefetch;
    pj_int32_t max_prefetch;
    pj_int32_t eff_level;               /* effective burst level */
    pj_int32_t prefetch;
    pj_int32_t eff_size;
    pj_int32_t avg_delay, min_delay, max_delay, last_delay, dev_delay;
    pj_int32_t avg_uniform_delay, min_uniform_delay, max_uniform_delay,
        last_uniform_delay, dev_uniform_delay;
    pj_int32_t avg_burst, min_burst, max_burst, last_burst, dev_burst;
    pj_int32_t level_target;
    pj_int32_t min_delay_frames;        /* the set minimum delay */
    pj_uint32_t lost;
    pj_uint32_t discard;
    pj_uint32_t empty;
    pj_uint32_t lost_pip;
    pj_uint32_t empty_pip;
    pj_uint32_t discard_total;          /* droppable and dropped frames, life of the buffer */
    pj_uint32_t stretch;
    pj_uint32_t gets;
    pj_uint32_t puts;
} pjmedia_jb_state;

/* The buffer's clock: fills now in ticks of ticks_per_sec. */
typedef void pjmedia_jbuf_clock_func(void *user, pj_timestamp *now);

/* Frame size bytes, ptime ms, clock_rate Hz (at least 1,000), capacity
 * frames; disorder distances and the minimum elastic size count 20-ms
 * frames, the disorder interval seconds. PJ_EINVAL for a missing argument,
 * frame size, ptime or capacity 0 or a clock rate below 1,000; PJ_ENOMEM. */
PJ_DECL(pj_status_t) pjmedia_jbuf_create(pj_pool_t *pool, const char *name, unsigned frame_size,
                                         unsigned ptime, unsigned clock_rate, unsigned capacity,
                                         float hist_percentile, int disorder_max,
                                         unsigned disorder_interval_s, float disorder_percentile,
                                         int min_elastic, float elastic_ratio,
                                         int max_playout_dist, pj_bool_t video,
                                         pj_bool_t celt_support, pj_bool_t fec_lookahead,
                                         pjmedia_jbuf **out);
/* Logs the summary; the memory stays with the pool. */
PJ_DECL(pj_status_t) pjmedia_jbuf_destroy(pjmedia_jbuf *jb);

/* func NULL restores pj_get_timestamp(); ticks_per_sec 0 is PJ_EINVAL. */
PJ_DECL(pj_status_t) pjmedia_jbuf_set_clock(pjmedia_jbuf *jb, pjmedia_jbuf_clock_func *func,
                                            void *user, pj_uint64_t ticks_per_sec);

/* The frame's bytes are copied in; its size is cut to the frame size. */
PJ_DECL(pj_status_t) pjmedia_jbuf_put_frame3(pjmedia_jbuf *jb, int seq,
                                             const pjmedia_frame *frame, pj_bool_t no_disorder);
/* frame's buf and capacity are kept and bound the copy (capacity 0 is no
 * room); the rest of the record is the slot's. */
PJ_DECL(pj_status_t) get_frame4(pjmedia_jbuf *jb, pjmedia_frame *frame, pj_uint8_t *type,
                                int *seq);
/* get_frame4 into buf of size bytes. */
PJ_DECL(pj_status_t) pjmedia_jbuf_get_frame3(pjmedia_jbuf *jb, void *buf, pj_size_t size,
                                             pj_size_t *out_size, pj_uint8_t *type,
                                             pj_uint32_t *bit_info, pj_uint32_t *ts, int *seq);
/* The get bookkeeping, for a CELT frame the caller played after all. */
PJ_DECL(pj_status_t) jbuf_update_get(pjmedia_jbuf *jb);

PJ_DECL(pj_status_t) pjmedia_jbuf_peek_frame_info(const pjmedia_jbuf *jb, unsigned offset,
                                                  pjmedia_frame *out, pj_uint8_t *type,
                                                  int *seq);
PJ_DECL(pj_status_t) pjmedia_jbuf_peek_frame(const pjmedia_jbuf *jb, unsigned offset,
                                             const void **buf, pj_size_t *size,
                                             pj_uint8_t *type, pj_uint32_t *bit_info,
                                             pj_uint32_t *ts, int *seq, pj_timestamp *arrival);
/* Removes n non-discarded frames from the head (and the discarded ones
 * among them); the frames removed. */
PJ_DECL(unsigned) pjmedia_jbuf_remove_frame(pjmedia_jbuf *jb, unsigned n);

PJ_DECL(pj_status_t) pjmedia_jbuf_reset(pjmedia_jbuf *jb);
PJ_DECL(pj_status_t) pjmedia_jbuf_reset_partial(pjmedia_jbuf *jb);

PJ_DECL(pj_status_t) pjmedia_jbuf_set_dtx(pjmedia_jbuf *jb, unsigned flags);
PJ_DECL(pj_bool_t) pjmedia_jbuf_in_dtx(const pjmedia_jbuf *jb);
/* kind 1 resets, 2 discards every missing slot, when an end of DTX is
 * pending. */
PJ_DECL(pj_status_t) pjmedia_jbuf_apply_dtx_adjust(pjmedia_jbuf *jb, int kind);
PJ_DECL(pj_status_t) pjmedia_jbuf_note_dropped_frame(pjmedia_jbuf *jb);

PJ_DECL(unsigned) pjmedia_jbuf_get_size(const pjmedia_jbuf *jb);
PJ_DECL(pj_bool_t) pjmedia_jbuf_is_full(const pjmedia_jbuf *jb);
PJ_DECL(int) pjmedia_jbuf_get_eff_size(pjmedia_jbuf *jb);

PJ_DECL(pj_status_t) pjmedia_jbuf_set_discard_speech(pjmedia_jbuf *jb, pj_bool_t on);
PJ_DECL(pj_status_t) pjmedia_jbuf_set_stretch(pjmedia_jbuf *jb, int on);
PJ_DECL(pj_status_t) pjmedia_jbuf_set_eff_size_fix(pjmedia_jbuf *jb, pj_bool_t on);
PJ_DECL(pj_status_t) pjmedia_jbuf_set_pip_mode(pjmedia_jbuf *jb, pj_bool_t on);
PJ_DECL(pj_status_t) pjmedia_jbuf_reset_pip_stat(pjmedia_jbuf *jb);

PJ_DECL(pj_status_t) pjmedia_jbuf_set_adaptive(pjmedia_jbuf *jb, unsigned prefetch,
                                               unsigned min_prefetch, unsigned max_prefetch);
PJ_DECL(pj_status_t) pjmedia_jbuf_set_discard(pjmedia_jbuf *jb, int algo);
PJ_DECL(pj_status_t) pjmedia_jbuf_set_min_delay(pjmedia_jbuf *jb, unsigned delay_ms);
/* Peak tracking; n 0 leaves it off. */
PJ_DECL(pj_status_t) pjmedia_jb_pk(pj_pool_t *pool, pj_uint8_t n, unsigned threshold_ms,
                                   pj_uint8_t trigger, unsigned max_period_ms,
                                   unsigned max_hold_ms, pj_uint8_t agg, pjmedia_jbuf *jb);

PJ_DECL(pj_status_t) pjmedia_jbuf_get_state(pjmedia_jbuf *jb, pjmedia_jb_state *state);
PJ_DECL(pj_status_t) pjmedia_jbuf_reset_stat(pjmedia_jbuf *jb);
PJ_DECL(pj_status_t) pjmedia_jbuf_update_uniform_delay(pjmedia_jbuf *jb);
/* The summary text (as logged at destroy) into buf; PJ_ETOOSMALL when cut. */
PJ_DECL(pj_status_t) pjmedia_jbuf_summary(const pjmedia_jbuf *jb, char *buf, pj_size_t size);
/* The whole-call delay samples go to "ko_log_stream_jb_delay.tmp" in dir. */
PJ_DECL(pj_status_t) pjmedia_jbuf_log_delay(pjmedia_jbuf *jb, pj_pool_t *pool, const char *dir);
PJ_DECL(pj_status_t) pjmedia_jbuf_close_delay_log(pjmedia_jbuf *jb);

/* Lists of missing RTP sequence numbers. *count is the room in and the
 * entries written out. */
PJ_DECL(pj_status_t) build_audio_nack_seqs(pjmedia_jbuf *jb, pj_uint16_t *seqs, unsigned *count,
                                           pj_uint64_t skip_us, unsigned min_age_ms,
                                           pj_bool_t primary_only);
/* As above, numbering missing frames from the timestamps: PJ_EINVAL for 0
 * samples per frame. */
PJ_DECL(pj_status_t) build_audio_nack_seqs_by_ts(pjmedia_jbuf *jb, pj_uint16_t *seqs,
                                                 unsigned *count, pj_uint64_t skip_us,
                                                 unsigned min_age_ms, pj_bool_t primary_only,
                                                 unsigned samples_per_frame);
/* Missing frame numbers from offset start; at most the room is written
 * and reported in *count, *total (optional) gets every one found. */
PJ_DECL(pj_status_t) build_video_nack_seqs(pjmedia_jbuf *jb, pj_uint16_t *seqs, unsigned *count,
                                           unsigned *total, unsigned start,
                                           unsigned min_age_ms);

/* (end - start) mod 65,536, negative when end lies up to 299 behind. */
PJ_DECL(int) pjmedia_jbuf_seq_diff(int start, int end);

PJ_END_DECL

#endif /* __PJMEDIA_STREAM_JBUF_H__ */
