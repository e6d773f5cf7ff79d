/* Fillers of the audio-processing sections: "aec", "agc", "ns", "encode"
 * and "decode".
 *
 * Each member goes through the same three steps: register its descriptor,
 * write the filler default (if it has one), read its key. The simple
 * sections are tables of rows in fill order; "aec" derives some members
 * from others and is written out. */
#include <pjmedia/params/ko_voip_param_fillers.h>
#include "ko_voip_param_rows.h"
#include <pjmedia/params/ko_voip_param_convert.h>

#include <pj/log.h>
#include <pj/string.h>

#include <stddef.h>

#define THIS_FILE "ko_voip_param_filler"

/* Bounds of the encoder values that size frame and packet buffers. */
#define ENC_FRAME_MS_MIN 10u
#define ENC_FRAME_MS_MAX 120u
#define ENC_MAX_FRAMES_PER_PACKET 48u     /* the codec parses at most 48 */
#define ENC_SAMPLING_RATE_MAX 48000u
/* Echo delay offset and tail, in ms: they size the canceller's buffers. */
#define AEC_OFFSET_MS_MAX 1000u
#define AEC_TAIL_MS_MAX 1000u

namespace {

// Pairs an engine row with an optional range. The engine knows nothing of ranges, so fill_member
// applies them itself once the row's key has been converted.
struct member_row
{
    voip_param_row_t row;
    /* For unsigned members that size buffers downstream: a converted value
     * is brought into [lo, hi]. */
    pj_bool_t clamped;
    // Both ends are allowed values, and they are read only when clamped is set. A lo of 0 leaves
    // just the upper bound, since the members are unsigned.
    pj_uint32_t lo, hi;
};

// The row's offset counts from the start of voip_params_t, and the path becomes, for example,
// "p->agc.enable". dyn is fixed at 0, so no rule entry can override a member described here.
#define ROW_ANY(kind, member, key, def, clamped, lo, hi)                       \
    member_row{VOIP_PARAM_ROW(voip_params_t, kind, member, "p->" #member, key, 0, \
                              def),                                            \
               clamped, lo, hi}
#define ROW(kind, member, key)                                                 \
    ROW_ANY(kind, member, key, VOIP_PARAM_NO_DEFAULT, PJ_FALSE, 0, 0)
#define ROW_DEF(kind, member, key, def)                                        \
    ROW_ANY(kind, member, key, voip_param_default(def), PJ_FALSE, 0, 0)
// def has to be a number even when has_def is PJ_FALSE; it is then ignored and the row carries no
// default.
#define ROW_CLAMP(kind, member, key, has_def, def, lo, hi)                     \
    ROW_ANY(kind, member, key, has_def ? voip_param_default(def) : VOIP_PARAM_NO_DEFAULT, \
            PJ_TRUE, lo, hi)

typedef voip_param_section_t section_fill;

// base is the record, or the layout record when only descriptors are wanted. The address is
// therefore good for registering in both cases, but may be written through only when f->p is set.
void *member_at(const section_fill *f, pj_size_t offset)
{
    return (char *)f->base + offset;
}

// Reads the member at its own width, widens it to 32 bits for the comparison and stores it back
// only if it changed. Only the three unsigned kinds are handled; a row of another kind is left as
// converted even with clamped set.
void clamp_member(const member_row *row, void *member)
{
    pj_uint32_t v;
    switch (row->row.kind) {
    case VOIP_PARAM_ROW_UINT8:
        v = *(pj_uint8_t *)member;
        break;
    case VOIP_PARAM_ROW_UINT16:
        v = *(pj_uint16_t *)member;
        break;
    case VOIP_PARAM_ROW_UINT32:
        v = *(pj_uint32_t *)member;
        break;
    default:
        return;
    }
    // With the frame_ms range [10, 120], 5 becomes 10, 200 becomes 120 and 60 stays as it is.
    pj_uint32_t c = v < row->lo ? row->lo : (v > row->hi ? row->hi : v);
    if (c == v)
        return;
    if (2 <= pj_log_get_level())
        pj_log_2(THIS_FILE, "%s = %u out of range [%u, %u], clamped to %u",
                 row->row.path, v, row->lo, row->hi, c);
    voip_param_row_store(&row->row, member, c);
}

/* The per-member procedure; true when the key converted. */
pj_bool_t fill_member(section_fill *f, const member_row *row)
{
    const voip_param_row_t *r = &row->row;
    void *member = member_at(f, r->offset);
    // Registration comes before the record check so that a call without a record still yields the
    // descriptor.
    voip_param_row_register(&f->sink, r, member);
    if (!f->p)
        return PJ_FALSE;
    // The default goes in before the key is read, so a converted key replaces it and a missing one
    // leaves it standing. It is written even when voip_param_should_fill() says no. A row without
    // a default leaves the record's earlier value in place.
    voip_param_row_set_default(r, member);
    if (!voip_param_should_fill())
        return PJ_FALSE;
    if (!voip_param_row_convert(r, member, f->node))
        return PJ_FALSE;
    // Only a value that came from the document is clamped. A default, or a value already in the
    // record, is not checked, so a row's default has to lie within its own range.
    if (row->clamped)
        clamp_member(row, member);
    return PJ_TRUE;
}

void fill_rows(section_fill *f, const member_row *rows, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        fill_member(f, &rows[i]);
}

/* A key read into a temporary: no descriptor (it lies outside the record),
 * nothing without a record. */
pj_bool_t read_temporary_int32(const section_fill *f, pj_int32_t *tmp, const char *key,
                               const char *path)
{
    // On PJ_FALSE the caller must leave its member alone. This test also keeps fill_in_aec from
    // writing to the layout record, because without a record the result is always PJ_FALSE.
    if (!f->p || !voip_param_should_fill())
        return PJ_FALSE;
    return voip_param_to_int32(tmp, voip_param_node_child(f->node, key), path);
}

// Converts a key whose value no member receives: the result goes into a local and is discarded, so
// the record stays unchanged. path serves the converter's messages.
void read_dropped_int16(const section_fill *f, const char *key, const char *path)
{
    pj_int16_t tmp = 0;
    if (f->p && voip_param_should_fill())
        voip_param_to_int16(&tmp, voip_param_node_child(f->node, key), path);
}

constexpr member_row agc_rows[] = {
    ROW_DEF(ENUM32, agc.enable, "enable", 1),
    ROW(UINT8, agc.target_level, "targetlevel"),
    ROW(UINT8, agc.compression_gain, "compressiongain"),
    ROW(BOOL8, agc.limiter_enable, "limiterenable"),
    ROW(UINT8, agc.mode, "mode"),
};

// Kept apart from agc_rows so that the dropped "builtin" key can be read between the two runs.
constexpr member_row agc_tail_rows[] = {
    ROW(UINT32, agc.strength_threshold, "strength_threshold"),
};

constexpr member_row ns_rows[] = {
    ROW_DEF(ENUM32, ns.enable, "enable", 1),
    ROW(ENUM32, ns.policy, "mode"),
};

constexpr member_row ns_tail_rows[] = {
    ROW(UINT8, ns.suppress_threshold, "suppress_threshold"),
};

// frame_ms, sampling_rate and max_frames_per_packet are brought into range because they size
// buffers. Of these only max_frames_per_packet has a default, 8; the other two keep the record's
// value when their key is missing. A sampling_rate of 0 passes, as its lower bound is 0.
constexpr member_row encode_rows[] = {
    ROW(UINT8, encoder.encoder_complexity, "complexity"),
    ROW(BOOL8, encoder.enable_cbr, "cbr"),
    ROW(INT32, encoder.bitrate, "bitrate"),
    ROW(INT32, encoder.min_bitrate, "min_bitrate"),
    ROW(BOOL8, encoder.enable_fec, "fec"),
    ROW(UINT8, encoder.vad_threshold, "vad_threshold"),
    ROW(UINT16, encoder.non_speech_bitrate, "non_speech_bitrate"),
    ROW_CLAMP(UINT16, encoder.frame_length_ms, "frame_ms", PJ_FALSE, 0,
              ENC_FRAME_MS_MIN, ENC_FRAME_MS_MAX),
    ROW(UINT32, encoder.opus_version, "opus_version"),
    ROW_CLAMP(UINT32, encoder.sampling_rate, "sampling_rate", PJ_FALSE, 0, 0,
              ENC_SAMPLING_RATE_MAX),
    ROW(UINT32, encoder.max_cpu, "max_cpu"),
    ROW(UINT8, encoder.nack, "nack"),
    ROW_CLAMP(UINT8, encoder.max_frames_per_packet, "max_frames_per_packet",
              PJ_TRUE, 8, 0, ENC_MAX_FRAMES_PER_PACKET),
    ROW(BOOL32, encoder.mtu_aware, "mtu_aware"),
    ROW_DEF(ENUM32, encoder.opus_vad_use, "opus_vad_use", 0),
    ROW_DEF(ENUM32, encoder.opus_vad_mode, "opus_vad_mode", 0),
    ROW(ENUM32, encoder.resample, "resample"),
};

constexpr member_row decode_rows[] = {
    ROW(INT32, decode.decoder_gain, "gain"),
    ROW(BOOL8, decode.enable_fec, "fec"),
    ROW(BOOL8, decode.delay_fec, "delay_fec"),
    ROW(ENUM32, decode.plc_type, "plc"),
};

constexpr member_row decode_tail_rows[] = {
    ROW(INT32, decode.c2_merge, "c2_merge"),
    ROW_DEF(ENUM32, decode.opus_vad_use, "opus_vad_use", 0),
    ROW_DEF(ENUM32, decode.opus_vad_mode, "opus_vad_mode", 0),
};

// Takes a real array only; on a pointer the division would give a wrong count.
#define N_ROWS(rows) (sizeof(rows) / sizeof((rows)[0]))

} // namespace

PJ_DEF(void) fill_in_agc(voip_param_deserializer *doc, voip_params_t *p,
                         voip_param_desc_tables_t *tables)
{
    section_fill f;
    voip_param_section_begin(&f, doc, "agc", p, tables);
    fill_rows(&f, agc_rows, N_ROWS(agc_rows));
    read_dropped_int16(&f, "builtin", "builtin_agc");
    fill_rows(&f, agc_tail_rows, N_ROWS(agc_tail_rows));
}

PJ_DEF(void) fill_in_ns(voip_param_deserializer *doc, voip_params_t *p,
                        voip_param_desc_tables_t *tables)
{
    section_fill f;
    voip_param_section_begin(&f, doc, "ns", p, tables);
    fill_rows(&f, ns_rows, N_ROWS(ns_rows));
    read_dropped_int16(&f, "builtin", "builtin_noise_suppression");
    fill_rows(&f, ns_tail_rows, N_ROWS(ns_tail_rows));
}

PJ_DEF(void) fill_in_encode(voip_param_deserializer *doc, voip_params_t *p,
                            voip_param_desc_tables_t *tables)
{
    section_fill f;
    voip_param_section_begin(&f, doc, "encode", p, tables);
    fill_rows(&f, encode_rows, N_ROWS(encode_rows));
}

PJ_DEF(void) fill_in_decode(voip_param_deserializer *doc, voip_params_t *p,
                            voip_param_desc_tables_t *tables)
{
    section_fill f;
    voip_param_section_begin(&f, doc, "decode", p, tables);
    fill_rows(&f, decode_rows, N_ROWS(decode_rows));
    // Runs after the "plc" key has been read and tests the member itself, so a WSOLA value that
    // was already in the record is replaced too. p is tested first because there may be no record.
    if (p && p->decode.plc_type == VOIP_PLC_ALGO_WSOLA) {
        p->decode.plc_type = VOIP_PLC_TYPE_CODEC;
        if (4 <= pj_log_get_level())
            pj_log_4(THIS_FILE, "fill_in_decode: webrtc neteq plc is not compiled, "
                                "switching decode.plc_type from kPLCAlgoWSOLA to "
                                "kPLCTypeCodec");
    }
    fill_rows(&f, decode_tail_rows, N_ROWS(decode_tail_rows));
}

PJ_DEF(void) fill_in_aec(voip_param_deserializer *doc, voip_params_t *p,
                         voip_param_desc_tables_t *tables)
{
    section_fill f;
    voip_param_section_begin(&f, doc, "aec", p, tables);
    // Points into the layout record when p is NULL, so every write through aec below depends on p
    // or on a successful read_temporary_int32.
    voip_aec_params_t *aec = &f.base->aec;

    if (p && voip_param_should_fill()) {
        const voip_param_node *algo = voip_param_node_child(f.node, "algorithm");
        const char *text = voip_param_node_value(algo);
        pj_size_t len = voip_param_node_value_len(algo);
        // An empty value leaves ec_type as the record had it; only a non-empty, unknown name turns
        // it to NONE.
        if (len > 0) {
            // Length and bytes must both match, so "aec" is not taken for a prefix of "aecm", and
            // "AECM" in capitals counts as unrecognized.
            if (len == 4 && pj_memcmp(text, "aecm", 4) == 0) {
                aec->ec_type = VOIP_EC_TYPE_AECM;
            } else if (len == 3 && pj_memcmp(text, "aec", 3) == 0) {
                aec->ec_type = VOIP_EC_TYPE_AEC;
            } else {
                aec->ec_type = VOIP_EC_TYPE_NONE;
                if (1 <= pj_log_get_level())
                    pj_log_1(THIS_FILE,
                             "unrecognized aec algorithm: %s; defaulting to none",
                             text);
            }
        }
    }
    voip_param_desc_add_int32(&f.sink, "p->aec.ec_type", 1, &aec->ec_type, 0);

    static constexpr member_row offsets[] = {
        ROW_CLAMP(UINT32, aec.offset, "offset", PJ_FALSE, 0, 0, AEC_OFFSET_MS_MAX),
        ROW_CLAMP(UINT32, aec.tail_length, "length", PJ_FALSE, 0, 0,
                  AEC_TAIL_MS_MAX),
    };
    fill_rows(&f, offsets, N_ROWS(offsets));

    /* "mode" means the echo mode of the mobile canceller and the NLP mode
     * of the full one; only the chosen canceller's member is read. */
    static constexpr member_row aecm_mode = ROW(ENUM32, aec.aecm_echo_mode, "mode");
    static constexpr member_row nlp_mode = ROW(ENUM32, aec.aec_nlp_mode, "mode");
    // ec_type must be settled before this point. With NONE neither row runs, so "mode" is not read
    // and neither member gets a descriptor.
    if (aec->ec_type == VOIP_EC_TYPE_AECM)
        fill_member(&f, &aecm_mode);
    else if (aec->ec_type == VOIP_EC_TYPE_AEC)
        fill_member(&f, &nlp_mode);

    pj_int32_t detector = 0;
    // Read as an int32 and cut to its low byte: 2 stays 2, while 257 becomes 1. When the read
    // fails the member keeps its value.
    if (read_temporary_int32(&f, &detector, "echo_detector_mode",
                       "echo_detector_mode"))
        aec->echo_detector_mode = (pj_uint8_t)(detector & 0xFF);
    voip_param_desc_add_int8(&f.sink, "p->aec.echo_detector_mode", 1,
                             &aec->echo_detector_mode, 0);

    static constexpr member_row on_threshold =
        ROW(UINT32, aec.echo_on_threshold, "ec_threshold");
    // Must come before the off threshold, which is checked against this value.
    fill_member(&f, &on_threshold);

    /* An off threshold above a set on threshold would never switch off. */
    pj_int32_t off = 0;
    // An on threshold of 0 accepts any off value. With on at 50, off 40 is stored and off 60 is
    // ignored, leaving the old value. Both sides are widened to 64 bits because on is unsigned: a
    // plain comparison would turn an off of -1 into a huge number and reject it.
    if (read_temporary_int32(&f, &off, "ec_off_threshold", "ec_off_threshold") &&
        (aec->echo_on_threshold == 0 ||
         (pj_int64_t)aec->echo_on_threshold >= (pj_int64_t)off))
        aec->echo_off_threshold = off;
    voip_param_desc_add_int32(&f.sink, "p->aec.echo_off_threshold", 1,
                              &aec->echo_off_threshold, 0);

    read_dropped_int16(&f, "builtin", "builtin_aec_mode");

    static constexpr member_row switches[] = {
        ROW(BOOL32, aec.disable_agc, "disable_agc"),
        ROW(BOOL32, aec.use_clean_capture, "use_clean_capture"),
        ROW(BOOL32, aec.use_batch_mode, "use_batch_mode"),
        ROW(ENUM32, aec.aecm_echo_speaker_mode, "speaker_mode"),
    };
    fill_rows(&f, switches, N_ROWS(switches));

    // enable is derived rather than read from a key, so ec_type and the on threshold must both be
    // final here. A non-zero threshold selects on-demand running and 0 selects permanent running.
    // With NONE, enable keeps whatever the record held.
    if (p && aec->ec_type != VOIP_EC_TYPE_NONE) {
        if (aec->echo_on_threshold != 0) {
            aec->enable = VOIP_EC_SOFTWARE_ON_DEMAND;
            if (3 <= pj_log_get_level())
                pj_log_3(THIS_FILE, "echo kSoftwareOnDemand with threshold set to %d",
                         (int)aec->echo_on_threshold);
        } else {
            aec->enable = VOIP_EC_SOFTWARE_ENABLED;
            if (3 <= pj_log_get_level())
                pj_log_3(THIS_FILE, "echo software aec kSoftwareEnabled");
        }
    }
    voip_param_desc_add_int32(&f.sink, "p->aec.enable", 1, &aec->enable, 0);
    // Overrides the choice above for the full canceller: with "aec" and a threshold of 50, enable
    // is first set to on demand and ends as enabled. Only AECM can therefore leave this function
    // on demand through its threshold.
    if (p && aec->ec_type == VOIP_EC_TYPE_AEC)
        aec->enable = VOIP_EC_SOFTWARE_ENABLED;
}
