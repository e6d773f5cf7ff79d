/* Compares a received recording with the one that was sent: the delay by
 * cross-correlation, then the segmental SNR after a least-squares gain.
 *
 * - The received signal is taken as gain * sent, delay later, plus noise.
 *   The delay is the lag of the largest cross-correlation within the
 *   search range (exact, by FFT over blocks of the sent signal, so memory
 *   stays bounded by the range, not the file), refined to a fraction of a
 *   sample by a parabola through the peak and its neighbours.
 * - The peak must hold: a normalised correlation below min_correlation is
 *   "no peak" (independent signals, or a received file of another one).
 * - Segments are 20 ms of the sent signal; those quieter than silence_dbfs
 *   are left out, so gaps between tones neither count as perfect nor as
 *   lost. The gain is fitted over the kept segments; each segment's SNR is
 *   clamped to KO_AUDIO_CMP_SNR_MIN_DB..MAX_DB so that one lost segment,
 *   or one identical, does not decide the mean.
 *
 * Files are 16-bit mono WAV at one rate, read with the engine's reader,
 * at most KO_AUDIO_CMP_MAX_SECONDS long. */
#ifndef __KO_AUDIO_COMPARE_H__
#define __KO_AUDIO_COMPARE_H__

#include <pj/types.h>

PJ_BEGIN_DECL

#define KO_AUDIO_CMP_SEGMENT_MS     20u
#define KO_AUDIO_CMP_SNR_MIN_DB     (-10.0)
#define KO_AUDIO_CMP_SNR_MAX_DB     80.0
#define KO_AUDIO_CMP_MAX_SECONDS    600u
#define KO_AUDIO_CMP_MAX_RANGE_MS   10000u

typedef struct ko_audio_cmp_cfg
{
    unsigned min_delay_ms;          /* delay search range, default 0..2000 */
    unsigned max_delay_ms;          /* at most KO_AUDIO_CMP_MAX_RANGE_MS */
    double silence_dbfs;            /* a segment below this RMS is silent, default -50 */
    double min_correlation;         /* default 0.2 */
} ko_audio_cmp_cfg;

/* Why nothing could be measured. */
typedef enum ko_audio_cmp_failure
{
    KO_AUDIO_CMP_OK = 0,
    KO_AUDIO_CMP_SENT_SILENT,       /* no sent segment above silence_dbfs */
    KO_AUDIO_CMP_RECEIVED_SILENT,   /* the received signal is below silence_dbfs */
    KO_AUDIO_CMP_NO_PEAK,           /* correlation at its peak below min_correlation */
    KO_AUDIO_CMP_NO_OVERLAP,        /* received ends before the sent signal's tonal part */
} ko_audio_cmp_failure;

typedef struct ko_audio_cmp_result
{
    ko_audio_cmp_failure failure;
    double delay_ms;                /* received behind sent */
    long delay_samples;             /* the whole-sample lag the SNR is measured at */
    double correlation;             /* normalised, at the peak */
    double gain;                    /* received level over sent */
    double segsnr_db;
    unsigned segments;              /* tonal segments measured */
} ko_audio_cmp_result;

PJ_DECL(void) ko_audio_cmp_cfg_default(ko_audio_cmp_cfg *cfg);
PJ_DECL(const char *) ko_audio_cmp_failure_text(ko_audio_cmp_failure failure);

/* Samples at one rate. PJ_ENOTFOUND, with result->failure set and a log
 * line, when nothing can be measured; PJ_EINVAL for a bad range or rate. */
PJ_DECL(pj_status_t) ko_audio_cmp_samples(const pj_int16_t *sent, pj_size_t sent_count,
                                          const pj_int16_t *received, pj_size_t received_count,
                                          unsigned rate, const ko_audio_cmp_cfg *cfg,
                                          ko_audio_cmp_result *result);

/* Two WAV files: the reader's statuses for a file it refuses (PJ_ENOTFOUND
 * among them: result->failure stays KO_AUDIO_CMP_OK then),
 * PJMEDIA_EWAVEUNSUPP for more than one channel or two rates, PJ_ETOOBIG
 * past KO_AUDIO_CMP_MAX_SECONDS, then as ko_audio_cmp_samples. */
PJ_DECL(pj_status_t) ko_audio_cmp_files(const char *sent_path, const char *received_path,
                                        const ko_audio_cmp_cfg *cfg,
                                        ko_audio_cmp_result *result);

/* A mono 16-bit WAV file read whole, for the programs and tests. */
PJ_DECL(pj_status_t) ko_audio_read_mono(const char *path, pj_int16_t **p_samples,
                                        pj_size_t *p_count, unsigned *p_rate);
PJ_DECL(void) ko_audio_free(pj_int16_t *samples);

PJ_END_DECL

#endif /* __KO_AUDIO_COMPARE_H__ */
