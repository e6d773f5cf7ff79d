/* The virtual audio device: the one driver the device layer registers.
 *
 * Its factory offers a single device, "default" of driver "virtual". Its
 * streams run over memory in this build: a media clock of the stream's
 * frame time (on the clock's injectable timer) calls the playback callback
 * and then the record callback once per tick; the record callback reads
 * samples handed in with pjmedia_virtual_aud_stream_put_capture (silence
 * when they run out), and what the playback callback wrote is kept for
 * pjmedia_virtual_aud_stream_get_played. Only 16-bit PCM. */
#ifndef __PJMEDIA_AUDIODEV_VIRTUAL_AUDIO_DEV_H__
#define __PJMEDIA_AUDIODEV_VIRTUAL_AUDIO_DEV_H__

#include <pjmedia-audiodev/audiodev.h>

PJ_BEGIN_DECL

/* The factory creator the layer registers; NULL when its pool cannot be
 * made. */
PJ_DECL(pjmedia_aud_dev_factory *) pjmedia_virtual_aud_factory(pj_pool_factory *pf);

/* What a memory stream did; the counters run across stops and starts. */
typedef struct pjmedia_virtual_aud_stat
{
    pj_uint64_t ticks;                  /* clock ticks with a callback made */
    pj_uint64_t rec_frames;
    pj_uint64_t play_frames;
    pj_uint64_t rec_timestamp;          /* of the next record frame */
    pj_uint64_t play_timestamp;
    pj_uint64_t rec_underruns;          /* record frames padded with silence */
    pj_uint64_t played_dropped;         /* oldest played samples given up for room */
    unsigned capture_level;             /* samples still to be recorded */
    unsigned played_level;              /* samples waiting to be read */
    unsigned running;                   /* bit 1 capture, bit 2 playback */
} pjmedia_virtual_aud_stat;

/* Room for capture and played samples (interleaved), each at most 60 s of
 * the stream; 1 s each at creation. Waiting samples are dropped. 70004
 * for a stream of another driver or a size of 0 or over 60 s, 70013 while
 * the stream runs, 70007 out of memory (the old buffers stay). */
PJ_DECL(pj_status_t) pjmedia_virtual_aud_stream_set_buffers(pjmedia_aud_stream *strm,
                                                            unsigned capture_samples,
                                                            unsigned played_samples);

/* Queues samples for the record callback: all of them, or none and
 * 70010 when they do not fit. */
PJ_DECL(pj_status_t) pjmedia_virtual_aud_stream_put_capture(pjmedia_aud_stream *strm,
                                                            const pj_int16_t *samples,
                                                            unsigned count);

/* Takes up to max played samples, oldest first; *count says how many. */
PJ_DECL(pj_status_t) pjmedia_virtual_aud_stream_get_played(pjmedia_aud_stream *strm,
                                                           pj_int16_t *samples, unsigned max,
                                                           unsigned *count);

PJ_DECL(pj_status_t) pjmedia_virtual_aud_stream_get_stat(pjmedia_aud_stream *strm,
                                                         pjmedia_virtual_aud_stat *stat);

/* After ticks ticks with callbacks (counted from creation) the clock
 * keeps ticking but calls back no more, so a run on a free-running timer
 * is exactly that long; 0 removes the limit. */
PJ_DECL(pj_status_t) pjmedia_virtual_aud_stream_set_tick_limit(pjmedia_aud_stream *strm,
                                                               pj_uint64_t ticks);

/* Returns once ticks ticks with callbacks have been made: PJ_ETIMEDOUT
 * after timeout_ms of real time, a guard against a stalled timer only. */
PJ_DECL(pj_status_t) pjmedia_virtual_aud_stream_wait_ticks(pjmedia_aud_stream *strm,
                                                           pj_uint64_t ticks,
                                                           unsigned timeout_ms);

PJ_END_DECL

#endif /* __PJMEDIA_AUDIODEV_VIRTUAL_AUDIO_DEV_H__ */
