/* RIFF/WAVE files of 16-bit PCM: a bounded header parser, a reader and a
 * writer.
 *
 * Files come from outside: the parser walks at most a fixed number of
 * chunks, checks every size against what is there before it reads, and
 * refuses what is not 16-bit PCM with a status and a log line
 * (PJMEDIA_EWAVETOOSHORT: shorter than its header; PJMEDIA_ENOTVALIDWAVE:
 * not a RIFF/WAVE file, a chunk running past the end, no format or data
 * chunk; PJMEDIA_EWAVEUNSUPP: another encoding, sample size or an
 * inconsistent format). A data chunk longer than the file (a writer that
 * never finished) counts as far as the file goes.
 *
 * The writer's header holds zero sizes until it is flushed or destroyed,
 * which patch them. Reading and writing allocate nothing: each file keeps
 * its own I/O buffer. */
#ifndef __PJMEDIA_AUDIODEV_KO_WAV_FILE_H__
#define __PJMEDIA_AUDIODEV_KO_WAV_FILE_H__

#include <pj/types.h>

PJ_BEGIN_DECL

#define KO_WAV_MAX_CHANNELS 8
#define KO_WAV_MIN_RATE 1000
#define KO_WAV_MAX_RATE 384000

typedef struct ko_wav_info
{
    unsigned channels;
    unsigned sample_rate;
    unsigned bits_per_sample;           /* always 16 */
    pj_uint32_t data_offset;            /* of the first sample in the file */
    pj_uint32_t data_bytes;             /* whole sample frames */
} ko_wav_info;

/* The header of a file whose first len bytes (the whole file) are data. */
PJ_DECL(pj_status_t) ko_wav_parse(const void *data, pj_size_t len, ko_wav_info *info);

typedef struct ko_wav_reader ko_wav_reader;

PJ_DECL(pj_status_t) ko_wav_reader_create(const char *path, ko_wav_reader **p_reader);
PJ_DECL(pj_status_t) ko_wav_reader_get_info(const ko_wav_reader *reader, ko_wav_info *info);
/* Up to count interleaved samples; *p_read 0 at the end of the data. */
PJ_DECL(pj_status_t) ko_wav_reader_read(ko_wav_reader *reader, pj_int16_t *samples,
                                        pj_size_t count, pj_size_t *p_read);
PJ_DECL(pj_status_t) ko_wav_reader_destroy(ko_wav_reader *reader);

typedef struct ko_wav_writer ko_wav_writer;

PJ_DECL(pj_status_t) ko_wav_writer_create(const char *path, unsigned sample_rate,
                                          unsigned channels, ko_wav_writer **p_writer);
/* PJ_ETOOBIG once the data would pass what a RIFF size can hold. */
PJ_DECL(pj_status_t) ko_wav_writer_write(ko_wav_writer *writer, const pj_int16_t *samples,
                                         pj_size_t count);
/* Patches the sizes and flushes; writing may go on. */
PJ_DECL(pj_status_t) ko_wav_writer_flush(ko_wav_writer *writer);
/* Patches the sizes and closes the file. */
PJ_DECL(pj_status_t) ko_wav_writer_destroy(ko_wav_writer *writer);

PJ_END_DECL

#endif /* __PJMEDIA_AUDIODEV_KO_WAV_FILE_H__ */
