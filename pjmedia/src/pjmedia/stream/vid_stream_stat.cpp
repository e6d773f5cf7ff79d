/* The video stream's statistics: the encoder and decoder records, the
 * frame-interval statistic, the time-weighted format statistics, the
 * encoder's averages (PSNR, latency by class, overshoot, latency per
 * configuration), codec time, the getters over the RTCP session and the
 * codec, and the handler of the codec's events. */
#include "vid_stream_int.h"

#include <pjmedia/format.h>
#include <pjmedia/ko_codec_names.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Sender name for log lines. A stream whose name is still empty logs under a fixed label.
const char *name_of(const pjmedia_vid_stream *s)
{
    return s->name[0] ? s->name : "vid_stream.c";
}

// Passed as the format id to pjmedia_vid_stream_get_codec_stat, this value asks for the codec's
// own overall record instead of that of one format.
const pj_uint32_t kInvalidFmt = PJMEDIA_FOURCC('I', 'N', 'V', 'A');
/* The decoder found no key frame to start from. */
const pj_uint32_t kKeyframeMissing = PJMEDIA_FOURCC('I', 'F', 'R', 'M');

/* The rate-control classes the averages are indexed by. */
int codec_index(pj_uint32_t fourcc)
{
    // The result is used directly as an array index, so a caller has to turn away -1 (any format
    // but VP8 and H.264) before it indexes a table.
    return fourcc == PJMEDIA_FORMAT_VP8 ? 0 : fourcc == PJMEDIA_FORMAT_H264 ? 1 : -1;
}

// Rate index of the latency table. Lower bounds are inclusive: 199999 bps is class 0 and 200000
// bps is class 1.
int bitrate_class(pj_uint32_t bps)
{
    return bps < 200000 ? 0 : bps < 400000 ? 1 : bps < 750000 ? 2 : 3;
}

// Rate index of the overshoot table, with other bounds than bitrate_class: 250000 bps is bucket 3
// here but class 1 there. The two results can't be swapped.
int bitrate_bucket(pj_uint32_t bps)
{
    return bps < 50000 ? 0 : bps < 100000 ? 1 : bps < 200000 ? 2 : bps < 300000 ? 3 : 4;
}

int resolution_class(unsigned dim)
{
    // Widths that are multiples of 160 are counted in steps of 160, all others in steps of 180, so
    // both families of sizes share three classes. 320 and 360 give 2 - 2 = 0, 480 and 540 give 1,
    // 640 and 720 give 2.
    const unsigned base = dim % 160 == 0 ? 160 : 180;
    const int c = (int)(dim / base) - 2;
    // The result always fits a dimension of three. Whatever falls outside 0..2 takes class 2, as
    // 1280 does: 1280 / 160 - 2 = 6.
    return c < 0 || c > 2 ? 2 : c;
}

/* VP8 CPU settings -12..-4 in five levels; -1 for anything else. */
int vp8_cpu_level(int cpu, pj_uint32_t fourcc)
{
    if (fourcc != PJMEDIA_FORMAT_VP8 || cpu < -12 || cpu > -4)
        return -1;
    // Above -12 two neighbouring settings share a level: -11 and -10 give 1, -9 and -8 give 2, -7
    // and -6 give 3, -5 and -4 give 4.
    return cpu == -12 ? 0 : (cpu + 13) / 2;
}

bool ema_valid(const vid_stream_ema &e)
{
    // An average counts as settled once it has seen as many samples as its alpha was made for.
    // With n = 9 alpha is 2 / 10 = 0.2, and the test first holds at count 9.
    return e.count > 0 && 2.0f / (float)(e.count + 1) <= e.alpha;
}

void ema_clear(vid_stream_ema *e)
{
    // Alpha has to survive the wipe: vid_stream_ema_update refuses a zero alpha, so the average
    // could never fill again.
    const float alpha = e->alpha;
    pj_bzero(e, sizeof(*e));
    e->alpha = alpha;
}

const pjmedia_video_format_detail &enc_detail(const pjmedia_vid_stream *s)
{
    return s->param->enc_fmt.det.vid;
}

pj_uint32_t elapsed_ms(pj_uint64_t since, pj_uint64_t now)
{
    // A clock that stands still or steps back gives 0. The bare unsigned subtraction would wrap to
    // a huge span and spoil every sum built on it.
    return now > since ? (pj_uint32_t)(now - since) : 0;
}

/* A channel record handed out: the counters word by word (each is atomic
 * on its own and counted from other threads), the rest as it stands under
 * the channel's mutex. */
template <typename Rec, unsigned N> void copy_record(Rec *dst, const Rec &src)
{
    // The bulk copy below skips exactly the first sizeof(cnt) bytes. With the counters elsewhere
    // in the record it would skip other fields and read counters without atomics.
    static_assert(offsetof(Rec, cnt) == 0, "the counters lead the record");
    const size_t skip = sizeof(src.cnt);
    std::memcpy(reinterpret_cast<char *>(dst) + skip,
                reinterpret_cast<const char *>(&src) + skip, sizeof(Rec) - skip);
    // N has to be the number of counters in the record. A smaller N would leave the last ones in
    // dst unwritten, since the memcpy passed over them.
    for (unsigned i = 0; i < N; ++i)
        dst->cnt[i] = vid_stream_count_get(src.cnt, i);
}

pj_uint32_t load_u32(const pj_uint32_t &v)
{
    // atomic_ref needs a non-const object, hence the cast, though the value is only loaded.
    // Relaxed order is enough because no other data is read on the strength of this number.
    return std::atomic_ref<pj_uint32_t>(const_cast<pj_uint32_t &>(v))
        .load(std::memory_order_relaxed);
}

} // namespace

/* ---- the averages ----------------------------------------------------- */

void vid_stream_ema_init(vid_stream_ema *ema, int n)
{
    pj_bzero(ema, sizeof(*ema));
    // The usual span-to-weight rule: n = 9 gives 2 / 10 = 0.2. A sample size of 0 or less gives
    // alpha 0, which switches the average off, as updates then return PJ_EINVAL.
    ema->alpha = n > 0 ? 2.0f / (float)(n + 1) : 0.0f;
}

pj_status_t vid_stream_ema_update(vid_stream_ema *ema, double x)
{
    // Written as a negated range so that a NaN alpha is refused too, which two plain comparisons
    // joined by "or" would let through.
    if (!ema || !(ema->alpha > 0.0f && ema->alpha <= 1.0f))
        return PJ_EINVAL;
    const float v = (float)x;
    // The first sample is taken whole, so the average does not have to climb from 0. After that,
    // with alpha 0.2, a value of 10 and a sample of 20 give 0.8 * 10 + 0.2 * 20 = 12.
    ema->value = ema->count == 0 ? v : (1.0f - ema->alpha) * ema->value + ema->alpha * v;
    ema->count += 1;
    ema->last = v;
    return PJ_SUCCESS;
}

pj_status_t vid_stream_stat_init(pjmedia_vid_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    const vid_strm_params_t &p = s->info.strm_param;
    pj_bzero(&s->st.enc, sizeof(s->st.enc));
    pj_bzero(&s->st.dec, sizeof(s->st.dec));
    // The interval and jitter records get their own initialiser, and it has to run after the
    // pj_bzero above, which would otherwise wipe what it sets.
    for (pjmedia_vid_frame_interval *fi : {&s->st.enc.fi, &s->st.dec.fi}) {
        pj_math_stat_init(&fi->interval);
        pj_math_stat_init(&fi->jitter);
    }
    pj_math_stat_init(&s->st.enc.normal_frame_size);
    pj_math_stat_init(&s->st.enc.all_ltrp_frame_size);
    for (vid_stream_ema &e : s->st.enc.psnr_ema)
        vid_stream_ema_init(&e, p.comb_psnr_ema_sample_size);
    // The four-dimensional table is walked as one flat run of averages, so a change of its
    // dimensions needs no change here. The overshoot table below is handled the same way.
    vid_stream_ema *lat = &s->st.enc.latency[0][0][0][0];
    for (unsigned i = 0; i < sizeof(s->st.enc.latency) / sizeof(*lat); ++i)
        vid_stream_ema_init(&lat[i], p.enc_thread_latency_ema_sample_size);
    vid_stream_ema *os = &s->st.enc.overshoot[0][0];
    for (unsigned i = 0; i < sizeof(s->st.enc.overshoot) / sizeof(*os); ++i)
        vid_stream_ema_init(&os[i], p.overshoot_rate_ema_sample_size);
    // This weight comes ready-made from the parameters. The averages above derive theirs from a
    // sample size.
    s->st.enc.config_latency_ema.alpha = p.enc_latency_ema_alpha;
    s->st.enc.min_combined_psnr = 0;
    s->st.lat_sum = 0;
    s->st.lat_n = s->st.lat_frames = 0;
    s->st.os_budget_bits = s->st.os_sent_bits = 0;
    s->st.os_frames = 0;
    // No measured configuration has -1 as its codec index, so the first sample never matches the
    // key and always starts a fresh sum. The same holds for os_key.
    for (int &k : s->st.lat_key)
        k = -1;
    for (int &k : s->st.os_key)
        k = -1;
    s->st.start_ms = vid_stream_now_ms();
    // The codec clock starts on the negotiated payload type, so the first
    // pjmedia_vid_stream_update_codec_time has a type and a start time to charge.
    s->st.codec_pt = s->info.tx_pt;
    s->st.codec_since_ms = s->st.start_ms;
    // Zero stands for "no minimum yet" and is tested as such in vid_stream_stat_close_format.
    s->st.enc.fmt.min_avg_bitrate = 0;
    return PJ_SUCCESS;
}

/* ---- what the send and decode paths feed ------------------------------ */

void vid_stream_stat_frame_interval(pjmedia_vid_stream *stream, unsigned dir)
{
    if (!stream)
        return;
    pjmedia_vid_frame_interval &fi =
        dir == PJMEDIA_VID_STREAM_DIR_ENCODING ? stream->st.enc.fi : stream->st.dec.fi;
    const pj_uint64_t now = vid_stream_now_ms();
    // An interval needs two frames and a jitter value needs two intervals, so the first frame only
    // sets the time and the second gives an interval without jitter.
    if (fi.frames > 0) {
        const int interval = (int)(now > fi.last_ms ? now - fi.last_ms : 0);
        if (fi.interval.n > 0) {
            const int prev_jitter = fi.jitter.n > 0 ? fi.jitter.last : 0;
            // Smoothed difference between successive intervals, in whole milliseconds, with a
            // weight of 1/16 for the new one. Intervals of 33 and then 65 ms with no earlier
            // jitter give (32 + 0) / 16 = 2.
            const int jitter = (std::abs(interval - fi.interval.last) + 15 * prev_jitter) / 16;
            pj_math_stat_update(&fi.jitter, jitter);
        }
        // This has to follow the jitter step, which compares against interval.last. Updated
        // earlier, the difference would always be 0.
        pj_math_stat_update(&fi.interval, interval);
    }
    if (fi.frames == 0)
        fi.window_start_ms = now;
    fi.frames += 1;
    fi.last_ms = now;
    fi.window_frames += 1;
    const pj_uint32_t span = elapsed_ms(fi.window_start_ms, now);
    // The rate is refreshed at the first frame that arrives a second or more after the window
    // began, and divides by the true span. 25 frames over 1250 ms give 20.0. Between refreshes,
    // and when frames stop, the last value stands.
    if (span >= 1000) {
        fi.frame_rate = (float)fi.window_frames * 1000.0f / (float)span;
        fi.window_start_ms = now;
        fi.window_frames = 0;
    }
}

void vid_stream_stat_frame(pjmedia_vid_stream *stream, unsigned dir, unsigned kind,
                           pj_uint32_t fourcc, pj_size_t bytes, int qp)
{
    // kind indexes the frames tables below, so an unknown kind is dropped before anything is
    // counted.
    if (!stream || kind >= PJMEDIA_VID_STAT_FRAME_KINDS)
        return;
    const bool enc = dir == PJMEDIA_VID_STREAM_DIR_ENCODING;
    pjmedia_vid_interval_window &w = enc ? stream->st.enc.window : stream->st.dec.window;
    // The interval window counts frames of every codec. The per-codec table further down has rows
    // for VP8 and H.264 only, which is why the codec test comes after this.
    w.frames += 1;
    w.bytes += bytes;
    if (kind == PJMEDIA_VID_STAT_FRAME_KEY)
        w.key_frames += 1;
    const int c = codec_index(fourcc);
    if (c < 0)
        return;
    pjmedia_vid_frame_kind_stat &k = enc ? stream->st.enc.frames[c][kind]
                                         : stream->st.dec.frames[c][kind];
    k.count += 1;
    k.bytes += bytes;
    // A negative qp means the frame has none. With a count of their own, such frames don't pull
    // down the mean qp_sum / qp_count.
    if (qp >= 0) {
        k.qp_sum += (pj_uint64_t)qp;
        k.qp_count += 1;
    }
}

// Charges the time since the previous call to the format that stands in the stream's parameters
// now. On a format change it therefore has to run before the new format is written there, or the
// old span is booked at the new rate. The first call only starts the clock.
void vid_stream_stat_close_format(pjmedia_vid_stream *stream)
{
    if (!stream || !stream->param)
        return;
    pjmedia_vid_format_stat &f = stream->st.enc.fmt;
    const pj_uint64_t now = vid_stream_now_ms();
    if (f.started) {
        const pj_uint32_t elapsed = elapsed_ms(f.last_ms, now);
        const pjmedia_video_format_detail &d = enc_detail(stream);
        if (d.avg_bps > f.max_avg_bitrate)
            f.max_avg_bitrate = d.avg_bps;
        if (f.min_avg_bitrate == 0 || d.avg_bps < f.min_avg_bitrate)
            f.min_avg_bitrate = d.avg_bps;
        // Rates are summed weighted by time and divided by time_ms on reading. 10 s at 500000 bps
        // and 5 s at 200000 bps give 6000000000 / 15000 = 400000 bps. The cast comes first so that
        // the product is formed in 64 bits.
        f.bitrate_ms += (pj_uint64_t)elapsed * d.avg_bps;
        if (d.fps.denum > 0)
            f.fps_ms += (double)elapsed * d.fps.num / d.fps.denum;
        f.time_ms += elapsed;
        // The pause state is sampled once, at the close, and decides for the whole span.
        if (stream->enc && stream->enc->paused.load() == 0)
            f.active_ms += elapsed;
    }
    f.started = PJ_TRUE;
    f.last_ms = now;
}

void vid_stream_stat_psnr(pjmedia_vid_stream *stream, double scaling, double encoding)
{
    if (!stream)
        return;
    pjmedia_vid_enc_channel_stat &e = stream->st.enc;
    /* The two losses add as noise powers. */
    const double combined =
        -10.0 * std::log10(std::pow(10.0, -encoding / 10.0) + std::pow(10.0, -scaling / 10.0));
    e.last_scaling_psnr = scaling;
    e.last_combined_psnr = combined;
    e.sum_combined_psnr += combined;
    e.sum_encoding_psnr += encoding;
    e.sum_scaling_psnr += scaling;
    // The first sample sets both bounds. The zero from the initialisation would otherwise stand as
    // a minimum that no positive value gets below.
    if (e.psnr_count == 0 || combined < e.min_combined_psnr)
        e.min_combined_psnr = combined;
    if (e.psnr_count == 0 || combined > e.max_combined_psnr)
        e.max_combined_psnr = combined;
    e.psnr_count += 1;
    if (stream->info.strm_param.comb_psnr_ema_sample_size > 0) {
        (void)vid_stream_ema_update(&e.psnr_ema[0], scaling);
        (void)vid_stream_ema_update(&e.psnr_ema[1], encoding);
        (void)vid_stream_ema_update(&e.psnr_ema[2], combined);
    }
}

namespace {

/* The latency of one encoder configuration; a configuration past the
 * table's end is not recorded. */
void config_latency(pjmedia_vid_stream *s, double ms)
{
    pjmedia_vid_enc_channel_stat &e = s->st.enc;
    const pjmedia_video_format_detail &d = enc_detail(s);
    const pj_uint8_t type = (pj_uint8_t)vid_codec_fourcc_to_type(s->param->enc_fmt.id);
    const pj_uint8_t impl = (pj_uint8_t)d.codec_impl;
    const pj_int16_t width = (pj_int16_t)d.size.w;
    const pj_int16_t cpu = (pj_int16_t)s->param->encoder_param.vpx_cpu;
    pjmedia_vid_enc_config_latency *c = nullptr;
    // Linear search over the filled entries. Codec type, implementation, width and CPU setting
    // make up the key; height and bitrate do not, so runs that differ only in those share an
    // entry.
    for (unsigned i = 0; i < e.config_cnt && !c; ++i) {
        pjmedia_vid_enc_config_latency &x = e.config[i];
        if (x.codec_type == type && x.codec_impl == impl && x.width == width && x.cpu == cpu)
            c = &x;
    }
    // Entries are appended and never replaced, so the configurations seen first keep their places.
    if (!c && e.config_cnt < PJMEDIA_VID_ENC_CONFIGS) {
        c = &e.config[e.config_cnt++];
        pj_bzero(c, sizeof(*c));
        c->codec_type = type;
        c->codec_impl = impl;
        c->width = width;
        c->cpu = cpu;
        c->ema.alpha = s->info.strm_param.enc_latency_ema_alpha;
    }
    // The stream-wide average is fed before the table result is looked at, so it also covers
    // configurations that found no room.
    e.config_latency_ema.alpha = s->info.strm_param.enc_latency_ema_alpha;
    (void)vid_stream_ema_update(&e.config_latency_ema, ms);
    if (!c)
        return;
    (void)vid_stream_ema_update(&c->ema, ms);
    c->last = (float)ms;
    c->count += 1;
}

} // namespace

// Takes one frame's capture-to-send time. It goes into the per-configuration record at once, and
// into a running sum whose mean becomes one sample of the class average every
// enc_thread_latency_sample_interval frames.
void vid_stream_stat_latency(pjmedia_vid_stream *stream, pj_uint64_t capture_to_send_ms)
{
    if (!stream || !stream->param)
        return;
    pjmedia_vid_stream *s = stream;
    config_latency(s, (double)capture_to_send_ms);

    const vid_strm_params_t &p = s->info.strm_param;
    const pj_uint32_t fourcc = s->param->enc_fmt.id;
    const pjmedia_video_format_detail &d = enc_detail(s);
    const bool measured = fourcc == PJMEDIA_FORMAT_VP8 ||
                          (fourcc == PJMEDIA_FORMAT_H264 && d.codec_impl == 1);
    // Either setting at 0 or below turns the class averages off. The per-configuration record
    // above has been fed by then.
    if (!measured || p.enc_thread_latency_sample_interval <= 0 ||
        p.enc_thread_latency_ema_sample_size <= 0)
        return;
    const int codec = codec_index(fourcc);
    const int rate = bitrate_class(d.avg_bps);
    const int res = resolution_class(d.size.w);
    const int cpu = vp8_cpu_level(s->param->encoder_param.vpx_cpu, fourcc);
    // The key holds the exact width but only the class of the bitrate, so small rate changes
    // within a class don't restart the sum.
    const int key[4] = {codec, (int)d.size.w, cpu, rate};
    if (std::memcmp(key, s->st.lat_key, sizeof(key)) != 0) {
        /* A sample mixes no two configurations. */
        std::memcpy(s->st.lat_key, key, sizeof(key));
        s->st.lat_sum = 0;
        s->st.lat_n = s->st.lat_frames = 0;
    }
    /* A level or class the table has no row for is not counted. */
    if (codec < 0 || codec >= PJMEDIA_VID_LAT_CODECS || cpu < 0 ||
        cpu >= PJMEDIA_VID_LAT_CPU_LEVELS)
        return;
    s->st.lat_sum += (double)capture_to_send_ms;
    s->st.lat_n += 1;
    s->st.lat_frames += 1;
    // Averaging the mean of a block instead of each frame keeps one slow frame from moving the
    // class average much. With an interval of 30, thirty frames make one sample.
    if (s->st.lat_frames < (pj_uint32_t)p.enc_thread_latency_sample_interval)
        return;
    const double avg = s->st.lat_sum / s->st.lat_n;
    vid_stream_ema &e = s->st.enc.latency[codec][rate][res][cpu];
    if (vid_stream_ema_update(&e, avg) == PJ_SUCCESS)
        PJ_LOG(4, (name_of(s),
                   "exp mov avg enc thread latency: %.2f@(%d, %d, %d), mean: %.2f(cnt:%u)", avg,
                   (int)d.size.w, (int)d.avg_bps, s->param->encoder_param.vpx_cpu,
                   (double)e.value, e.count));
    s->st.lat_sum = 0;
    s->st.lat_n = s->st.lat_frames = 0;
}

// Compares the bits sent with the bits the target rate allows, over blocks of
// overshoot_rate_sample_interval frames, and keeps the averaged excess per rate bucket and size
// class. Call it once per frame, since each call adds one frame's budget.
void vid_stream_stat_overshoot(pjmedia_vid_stream *stream, pj_uint64_t bits_sent)
{
    if (!stream || !stream->param)
        return;
    pjmedia_vid_stream *s = stream;
    const vid_strm_params_t &p = s->info.strm_param;
    const pj_uint32_t fourcc = s->param->enc_fmt.id;
    const pjmedia_video_format_detail &d = enc_detail(s);
    // fps.num divides the per-frame budget below, so a format without a frame rate is left out
    // here.
    if (fourcc != PJMEDIA_FORMAT_VP8 || p.overshoot_rate_sample_interval <= 0 ||
        p.overshoot_rate_ema_sample_size <= 0 || d.fps.num == 0)
        return;
    const int bucket = bitrate_bucket(d.avg_bps);
    const int res = resolution_class(d.size.w);
    const int key[3] = {codec_index(fourcc), (int)d.size.w, bucket};
    if (std::memcmp(key, s->st.os_key, sizeof(key)) != 0) {
        std::memcpy(s->st.os_key, key, sizeof(key));
        s->st.os_budget_bits = s->st.os_sent_bits = 0;
        s->st.os_frames = 0;
    }
    // Budget of one frame: 300000 bps at 30/1 fps allows 300000 * 1 / 30 = 10000 bits.
    s->st.os_budget_bits += (double)d.avg_bps * d.fps.denum / d.fps.num;
    s->st.os_sent_bits += (double)bits_sent;
    s->st.os_frames += 1;
    if (s->st.os_frames < (pj_uint32_t)p.overshoot_rate_sample_interval)
        return;
    const double budget = s->st.os_budget_bits, sent = s->st.os_sent_bits;
    // The sums are saved and cleared before the result is judged, so each return below leaves a
    // clean start for the next block.
    s->st.os_budget_bits = s->st.os_sent_bits = 0;
    s->st.os_frames = 0;
    // Only excess counts: 110000 bits sent on a budget of 100000 give 0.1, while 90000 give 0.0
    // and not a negative rate that would offset real overshoot.
    const double rate = budget > 0 && sent > budget ? (sent - budget) / budget : 0.0;
    vid_stream_ema(&table)[PJMEDIA_VID_OVERSHOOT_BUCKETS][PJMEDIA_VID_RES_CLASSES] =
        s->st.enc.overshoot;
    vid_stream_ema &e = table[bucket][res];
    // Read before the update, which raises the count. The average must have been settled without
    // the new sample before it may clear its neighbours.
    const bool was_valid = ema_valid(e);
    if (vid_stream_ema_update(&e, rate) != PJ_SUCCESS)
        return;
    PJ_LOG(4, (name_of(s), "exp mov avg overshoot rate: %.2f%%@(%d, %d), mean: %.2f(cnt:%u)",
               rate * 100.0, (int)d.size.w, (int)d.avg_bps, (double)e.value, e.count));
    // Neighbours are touched only when a settled average meets a block with no excess and has sunk
    // below 0.01, that is one percent.
    if (!(was_valid && rate == 0.0 && e.value < 0.01f))
        return;
    /* No overshoot here any more: what was learnt at higher rates of this
     * size and at smaller sizes of this rate no longer holds, and the next
     * size up is nudged towards none. */
    for (int b = bucket + 1; b < PJMEDIA_VID_OVERSHOOT_BUCKETS; ++b)
        ema_clear(&table[b][res]);
    for (int r = 0; r < res; ++r)
        ema_clear(&table[bucket][r]);
    // An entry with no samples is left alone: its first sample is taken whole, so the nudge would
    // plant a made-up 0 as its value.
    if (res + 1 < PJMEDIA_VID_RES_CLASSES && table[bucket][res + 1].count > 0) {
        vid_stream_ema &next = table[bucket][res + 1];
        const float alpha = next.alpha;
        // Half the weight makes this a weaker hint than a measured block. With alpha 0.2 lowered
        // to 0.1, a value of 0.10 becomes 0.09. The old alpha is put back right after, so later
        // samples weigh as usual.
        next.alpha = alpha / 2;
        (void)vid_stream_ema_update(&next, 0.0);
        next.alpha = alpha;
    }
}

void vid_stream_stat_encoder_changed(pjmedia_vid_stream *stream, const pjmedia_format *old_fmt,
                                     const pjmedia_format *new_fmt)
{
    if (!stream || !old_fmt || !new_fmt)
        return;
    pjmedia_vid_stream *s = stream;
    const pjmedia_video_format_detail &o = old_fmt->det.vid, &n = new_fmt->det.vid;
    const bool codec = old_fmt->id != new_fmt->id;
    const bool size = o.size.w != n.size.w || o.size.h != n.size.h;
    // Applies only when VP8 is left or resized. A switch from another codec to VP8, or a change of
    // bitrate alone, keeps the PSNR averages.
    if (old_fmt->id == PJMEDIA_FORMAT_VP8 && (codec || size)) {
        PJ_LOG(4, (name_of(s), codec ? "encode format changed to non vp8, resetting psnr "
                                       "moving averages..."
                                     : "resolution changed, resetting psnr moving averages..."));
        for (vid_stream_ema &e : s->st.enc.psnr_ema)
            ema_clear(&e);
    }
    // Only the unfinished block is dropped, as it would mix two budgets; the learnt overshoot
    // averages stay. A rate change inside one bucket, such as 210000 to 290000 bps, keeps the
    // block. The latency sum below follows the same rule with its own classes.
    if (codec || size || bitrate_bucket(o.avg_bps) != bitrate_bucket(n.avg_bps)) {
        s->st.os_budget_bits = s->st.os_sent_bits = 0;
        s->st.os_frames = 0;
    }
    if (codec || size || bitrate_class(o.avg_bps) != bitrate_class(n.avg_bps)) {
        s->st.lat_sum = 0;
        s->st.lat_n = s->st.lat_frames = 0;
    }
}

/* ---- codec time -------------------------------------------------------- */

PJ_DEF(pj_uint32_t) pjmedia_vid_stream_get_h264_codec_time(const pjmedia_vid_stream *stream)
{
    // Read without enc_mutex. The total is written atomically in
    // pjmedia_vid_stream_update_codec_time, so a reader sees the old or the new value and never
    // waits for the encoder.
    return stream ? load_u32(stream->st.h264_ms) : 0;
}

PJ_DEF(pj_uint32_t) pjmedia_vid_stream_get_h265_codec_time(const pjmedia_vid_stream *stream)
{
    return stream ? load_u32(stream->st.h265_ms) : 0;
}

// Closes the time span of the current payload type and opens one for new_pt. Calling it with the
// unchanged type is a way to bring the totals up to date.
PJ_DEF(pj_status_t) pjmedia_vid_stream_update_codec_time(pjmedia_vid_stream *stream,
                                                         unsigned new_pt)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    vid_stream_lock enc(s->enc_mutex);
    const pj_uint64_t now = vid_stream_now_ms();
    const pj_uint32_t spent = elapsed_ms(s->st.codec_since_ms, now);
    PJ_LOG(4, (name_of(s), "Time spent in codec PT=%d was %d ms", (int)s->st.codec_pt,
               (int)spent));
    // Payload type 97 is booked to the H.264 total and 101 to the H.265 total. Time spent on any
    // other type is logged but goes into no total.
    pj_uint32_t *total = s->st.codec_pt == 97 ? &s->st.h264_ms
                         : s->st.codec_pt == 101 ? &s->st.h265_ms
                                                 : nullptr;
    if (total)
        std::atomic_ref<pj_uint32_t>(*total).fetch_add(spent, std::memory_order_relaxed);
    // Type and start time move on only after the span has been charged to the old type, and both
    // under enc_mutex, so no span is lost or counted twice.
    s->st.codec_pt = new_pt;
    s->st.codec_since_ms = now;
    return PJ_SUCCESS;
}

/* ---- getters ------------------------------------------------------------ */

namespace {

pj_uint32_t non_negative(pj_int64_t v)
{
    // Turns a signed count into an unsigned one. A negative value becomes 0, as a plain cast would
    // show it as a number in the billions.
    return v > 0 ? (pj_uint32_t)v : 0;
}

/* The counters the call engine reads, as the audio stream derives them. */
void derive(pjmedia_vid_stream_stat *out)
{
    // Works only on the session copy already in out, so it needs no lock. Send-side loss, jitter
    // and bandwidth come from what the peer reported, receive-side figures from this end's own
    // measurements.
    const pjmedia_rtcp_stat &r = out->session;
    out->start_stamp = r.stat.start_ts;
    out->tx_pkt = non_negative(r.tx.rtp_pkt);
    out->tx_bytes = non_negative(r.tx.bytes);
    out->rx_pkt = non_negative(r.rx.rtp_pkt);
    out->rx_bytes = r.rx.bytes;
    out->rx_loss_fraction = (pj_uint8_t)r.rx.fraction_lost_tx;
    out->rx_loss_fraction_ema = (pj_uint8_t)r.rx.fraction_lost_tx_avg;
    out->tx_loss_fraction = (pj_uint8_t)r.stat.peer.fraction_lost;
    out->tx_loss_fraction_ema = (pj_uint8_t)r.stat.peer.fraction_lost_avg;

    pjmedia_stream_rtcp_stat &d = out->rtcp;
    d.tx.loss = r.stat.peer.cum_lost;
    d.tx.loss_period = r.stat.peer.loss_period;
    d.tx.jitter = r.stat.peer.jitter;
    d.tx.bwe_avg_bps = non_negative(r.stat.peer.remb.mean);
    // The rate is computed on a local copy of the meter, so the snapshot handed to the caller
    // stays as it was taken.
    bitrate_meter tx_meter = r.tx.meter;
    d.tx.bitrate_meter_bps = bitrate_meter_get_bps(&tx_meter, nullptr);
    d.tx.update_stamp = r.book.last_rx_report_ts;
    d.tx.update_count = non_negative(r.book.rx_report_count);
    d.rx.loss = r.rx.cum_lost;
    d.rx.dup = non_negative(r.rx.dup);
    d.rx.reorder = non_negative(r.rx.out_of_order);
    d.rx.loss_period = r.rx.gap_dur;
    d.rx.jitter = r.rx.jitter;
    d.rx.bwe_avg_bps = non_negative(r.rx.remb_tx.mean);
    bitrate_meter rx_meter = r.rx.meter;
    d.rx.bitrate_meter_bps = bitrate_meter_get_bps(&rx_meter, nullptr);
    d.rx.update_stamp = r.rx.last_tx_report_ts;
    d.rx.update_count = r.rx.tx_report_count;
    d.tx_send_errors = non_negative(r.tx.rtp_fail);
    d.rtt = r.stat.rtt;
}

void rx_extra(const pjmedia_vid_stream *s, pjmedia_vid_stream_rx_extra *x)
{
    const pj_uint64_t *c = s->st.dec.cnt;
    // Each counter is loaded atomically by itself, so no mutex is needed here. The set as a whole
    // is not one instant: attempts may already include a frame that decoded_frames does not.
    auto get = [c](unsigned i) { return (pj_uint32_t)vid_stream_count_get(c, i); };
    x->key_frames = get(PJMEDIA_VID_DEC_KEY_FRAMES);
    x->decode_attempts = get(PJMEDIA_VID_DEC_ATTEMPTS);
    x->decoded_frames = get(PJMEDIA_VID_DEC_DECODED_FRAMES);
    x->decode_errors = get(PJMEDIA_VID_DEC_ERRORS);
    x->error_periods = get(PJMEDIA_VID_DEC_ERROR_PERIODS);
    x->oob_nack_pkts = get(PJMEDIA_VID_DEC_OOB_NACK_PKTS);
    x->nacked_pkts = get(PJMEDIA_VID_DEC_NACKED_PKTS);
    x->fec_pkts = get(PJMEDIA_VID_DEC_FEC_PKTS);
    x->fec_bytes = get(PJMEDIA_VID_DEC_FEC_BYTES);
    x->fec_recovered = get(PJMEDIA_VID_DEC_FEC_RECOVERED);
    x->missing_pkts = get(PJMEDIA_VID_DEC_MISSING_PKTS);
    x->missing_since_key = get(PJMEDIA_VID_DEC_MISSING_SINCE_KEY);
    x->skipped_pkts = get(PJMEDIA_VID_DEC_SKIPPED_PKTS);
}

/* Frames the channel's format would have carried while it did not run. */
pj_uint32_t paused_frames(const pjmedia_vid_stream *s, pj_uint32_t active_ms,
                          const pjmedia_video_format_detail &d)
{
    const pj_uint32_t lived = elapsed_ms(s->st.start_ms, vid_stream_now_ms());
    if (lived <= active_ms || d.fps.denum == 0)
        return 0;
    // A stream 60000 ms old that ran for 50000 ms at 30/1 fps gives 10000 * 30 / 1 / 1000 = 300
    // frames. The cast keeps the product in 64 bits, and the guard above keeps denum 0 out of the
    // division.
    return (pj_uint32_t)((pj_uint64_t)(lived - active_ms) * d.fps.num / d.fps.denum / 1000);
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_stat(const pjmedia_vid_stream *stream,
                                                pj_bool_t add_extra,
                                                pjmedia_vid_stream_stat *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    // Cleared before anything can fail past the argument check, so an error return doesn't leave
    // old figures in out.
    pj_bzero(out, sizeof(*out));
    {
        vid_stream_rtcp_lock rtcp(stream);
        if (stream->rtcp_cnt == 0) {
            // The session lock is given up before logging, so the log writer does not run under
            // it.
            rtcp.unlock();
            PJ_LOG(3, (name_of(stream),
                       "pjmedia_vid_stream_get_stat: associated_rtcp_sessions_count == 0"));
            return PJ_EGONE;
        }
        const pj_status_t st = pjmedia_rtcp_get_stat(stream->rtcp[0], &out->session);
        if (st != PJ_SUCCESS)
            return st;
    }
    derive(out);
    if (add_extra) {
        out->has_extra = PJ_TRUE;
        rx_extra(stream, &out->extra);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_stat_ex(const pjmedia_vid_stream *stream,
                                                   pjmedia_vid_stream_stat_ex *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    pj_bzero(out, sizeof(*out));
    // Runs before either channel mutex is taken, and its RTCP lock is released by the time it
    // returns, so these locks are never nested here.
    const pj_status_t st = pjmedia_vid_stream_get_stat(stream, PJ_TRUE, &out->stat);
    if (st != PJ_SUCCESS)
        return st;
    const pjmedia_vid_stream *s = stream;
    if (s->enc) {
        vid_stream_lock enc(s->enc_mutex);
        /* The sessions count the next sequence; the old form handed out the
         * last one sent. */
        const pj_uint32_t behind = s->info.enable_rtp_last_seqnum_offset_fix ? 0 : 1;
        // The order has to follow the session kinds that index enc->cur: media, FEC, out-of-band
        // NACK. A kind without a session keeps the 0 from the pj_bzero.
        pj_uint32_t *dst[VID_SES_KINDS] = {&out->media_pkts, &out->fec_pkts, &out->oob_nack_pkts};
        for (unsigned k = 0; k < VID_SES_KINDS; ++k) {
            const pjmedia_rtp_session *ses = s->enc->cur[k];
            if (ses)
                *dst[k] = ses->tx_count - behind;
        }
        // Frames encoded plus those the current format would have produced while the channel was
        // not active, so the number keeps growing with the stream's age through a pause.
        out->enc_frames =
            (pj_uint32_t)vid_stream_count_get(s->st.enc.cnt, PJMEDIA_VID_ENC_ENCODED_FRAMES) +
            (s->param ? paused_frames(s, s->st.enc.active_ms, enc_detail(s)) : 0);
    }
    // The encoder's mutex went out of scope with the block above, so the two channel mutexes are
    // never held together.
    if (s->dec) {
        vid_stream_lock dec(s->dec_mutex);
        out->dec_frames =
            (pj_uint32_t)vid_stream_count_get(s->st.dec.cnt, PJMEDIA_VID_DEC_DECODED_FRAMES) +
            (s->param ? paused_frames(s, s->st.dec.active_ms, s->param->dec_fmt.det.vid) : 0);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_stat_jbuf(const pjmedia_vid_stream *stream,
                                                     pjmedia_jb_state *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    // The pointer is tested and used under one hold of the mutex, so the test still holds when the
    // buffer is read.
    vid_stream_lock dec(stream->dec_mutex);
    if (!stream->jb)
        return PJ_ENOTFOUND;
    return pjmedia_jbuf_get_state(stream->jb, out);
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_rtcp_rc_stat(const pjmedia_vid_stream *stream,
                                                        pjmedia_rtcp_stat *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    vid_stream_rtcp_lock rtcp(stream);
    // No session gives PJ_EINVALIDOP here, while pjmedia_vid_stream_get_stat answers PJ_EGONE for
    // the same state. Callers that test the code have to tell them apart.
    if (stream->rtcp_cnt == 0)
        return PJ_EINVALIDOP;
    return pjmedia_rtcp_get_stat(stream->rtcp[0], out);
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_channel_stat(pjmedia_vid_stream *stream,
                                                        pj_bool_t add_paused, unsigned dir,
                                                        pjmedia_vid_channel_stat *out,
                                                        pj_bool_t reset)
{
    // At least one direction bit is needed. A direction that was not asked for, or that the stream
    // lacks, stays all zero in out.
    const unsigned both = PJMEDIA_VID_CHANNEL_ENCODER | PJMEDIA_VID_CHANNEL_DECODER;
    if (!stream || !out || !(dir & both))
        return PJ_EINVAL;
    pj_bzero(out, sizeof(*out));
    pjmedia_vid_stream *s = stream;
    const pj_uint64_t now = vid_stream_now_ms();
    if ((dir & PJMEDIA_VID_CHANNEL_ENCODER) && s->enc) {
        vid_stream_lock enc(s->enc_mutex);
        pjmedia_vid_enc_channel_stat &e = s->st.enc;
        if (s->enc->paused.load() == 0) {
            // Books the running time up to now and moves the start along, so frequent polling adds
            // each millisecond once. A paused channel adds nothing.
            e.active_ms += elapsed_ms(e.active_start_ms, now);
            e.active_start_ms = now;
        }
        pjmedia_vid_codec_stat codec;
        pj_bzero(&codec, sizeof(codec));
        if (s->codec)
            (void)pjmedia_vid_codec_get_stat(s->codec, PJMEDIA_VID_STREAM_DIR_ENCODING, &codec);
        // Brings the format sums up to this moment, so the averages below include the current
        // format. The test matters because on an unstarted record the call would start the clock.
        if (e.fmt.started)
            vid_stream_stat_close_format(s);
        pjmedia_vid_enc_channel_stat &o = out->enc;
        copy_record<pjmedia_vid_enc_channel_stat, PJMEDIA_VID_ENC_COUNTERS>(&o, e);
        // This and the other fields of o are set after copy_record, which overwrites the whole
        // record.
        o.codec = codec;
        /* An encoding-only stream on the dynamic VP8 library reports the
         * library's frame time. */
        if (s->info.dir == PJMEDIA_VID_STREAM_DIR_ENCODING && s->param &&
            s->param->encoder_param.dyn_vpx_lib_state == 2 && s->codec) {
            pjmedia_vid_codec_stat vp8;
            pj_bzero(&vp8, sizeof(vp8));
            // Asks for the VP8 record first and falls back to the codec's overall record if that
            // fails.
            if (pjmedia_vid_codec_get_codec_stat(s->codec, PJMEDIA_VID_STREAM_DIR_ENCODING,
                                                 PJMEDIA_FORMAT_VP8, 0, &vp8) != PJ_SUCCESS)
                (void)pjmedia_vid_codec_get_stat(s->codec, PJMEDIA_VID_STREAM_DIR_ENCODING, &vp8);
            o.codec_word = vp8.enc.avg_frame_ms;
        }
        if (add_paused)
            o.paused = s->enc->paused.load() != 0 ? PJ_TRUE : PJ_FALSE;
        // Time-weighted means of the sums kept by vid_stream_stat_close_format. Before any time
        // has been booked they stay 0, which also avoids a division by zero.
        if (e.fmt.time_ms) {
            o.avg_bitrate = (pj_uint32_t)(e.fmt.bitrate_ms / e.fmt.time_ms);
            o.avg_fps = (float)(e.fmt.fps_ms / (double)e.fmt.time_ms);
        }
        if (o.active_ms >= 1000 && s->tx.in_fps.denum > 0)
            o.input_fps = (float)s->tx.in_fps.num / (float)s->tx.in_fps.denum;
        pj_uint32_t &vp_afb = s->rc.vp_afb_count;
        // With reset the count is read and zeroed in one atomic step, so an increment from another
        // thread lands either in this report or in the next. reset touches only this count and the
        // peer's maximum below, not the interval windows.
        o.vp_afb_count = reset ? std::atomic_ref<pj_uint32_t>(vp_afb).exchange(0)
                               : load_u32(vp_afb);
    }
    if ((dir & PJMEDIA_VID_CHANNEL_DECODER) && s->dec) {
        vid_stream_lock dec(s->dec_mutex);
        pjmedia_vid_dec_channel_stat &d = s->st.dec;
        // Same bookkeeping as for the encoder, under the decoder's own mutex and with the same
        // now, so both halves of a report end at one time.
        if (s->dec->paused.load() == 0) {
            d.active_ms += elapsed_ms(d.active_start_ms, now);
            d.active_start_ms = now;
        }
        pjmedia_vid_codec_stat codec;
        pj_bzero(&codec, sizeof(codec));
        if (s->codec)
            (void)pjmedia_vid_codec_get_stat(s->codec, PJMEDIA_VID_STREAM_DIR_DECODING, &codec);
        pjmedia_vid_dec_channel_stat &o = out->dec;
        copy_record<pjmedia_vid_dec_channel_stat, PJMEDIA_VID_DEC_COUNTERS>(&o, d);
        o.codec = codec;
        if (add_paused)
            o.paused = s->dec->paused.load() != 0 ? PJ_TRUE : PJ_FALSE;
        pj_uint32_t &peer = s->fb.peer_vp_afb_max;
        o.peer_vp_afb_count = reset ? std::atomic_ref<pj_uint32_t>(peer).exchange(0)
                                    : load_u32(peer);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_codec_stat(pjmedia_vid_stream *stream,
                                                      pj_uint32_t fmt_id,
                                                      pjmedia_vid_codec_stat *out)
{
    if (!stream || !out || !stream->codec)
        return PJ_EINVAL;
    /* The codec answers for the direction it serves only. */
    const unsigned dir = stream->param ? (unsigned)stream->param->dir : stream->info.dir;
    // The marker value selects the overall record; any other id is passed on to the codec as a
    // format to look up.
    if (fmt_id == kInvalidFmt)
        return pjmedia_vid_codec_get_stat(stream->codec, dir, out);
    return pjmedia_vid_codec_get_codec_stat(stream->codec, dir, fmt_id, 0, out);
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_reset_interval_stat(pjmedia_vid_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    {
        // The inner block releases the encoder's mutex before the decoder's is taken. Only the
        // interval windows are cleared; totals and averages run on.
        vid_stream_lock enc(stream->enc_mutex);
        pj_bzero(&stream->st.enc.window, sizeof(stream->st.enc.window));
    }
    vid_stream_lock dec(stream->dec_mutex);
    pj_bzero(&stream->st.dec.window, sizeof(stream->st.dec.window));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_reset_stat(pjmedia_vid_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    {
        /* The jitter buffer's mutex comes before the RTCP state's. */
        vid_stream_lock dec(s->dec_mutex);
        vid_stream_rtcp_lock rtcp(s);
        if (s->rtcp_cnt > 0) {
            // Only a stream that just decodes and has a single session is really reset. Any other
            // stream with a session keeps its figures and still gets PJ_SUCCESS.
            if (s->info.dir == PJMEDIA_VID_STREAM_DIR_DECODING && s->rtcp_cnt == 1) {
                (void)pjmedia_rtcp_reset_stat(s->rtcp[0]);
                if (s->jb)
                    (void)pjmedia_jbuf_reset_stat(s->jb);
            }
            return PJ_SUCCESS;
        }
    }
    // Reached only without a session, and both locks have been released by the end of the block
    // above.
    PJ_LOG(3, (name_of(s), "vid_stream_reset_stat: no RTCP session associated with this stream"));
    return PJ_EINVALIDOP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_report_retx_detect_stats(pjmedia_vid_stream *stream,
                                                                ko_plrh_field_stat_fn *add,
                                                                void *field_stats)
{
    if (!stream || !add)
        return PJ_EINVAL;
    vid_stream_lock dec(stream->dec_mutex);
    // The helper is looked up and read under the same hold of dec_mutex. A stream without one
    // gives PJ_ENOTFOUND, and add is not used.
    if (!stream->plrh)
        return PJ_ENOTFOUND;
    ko_pkt_loss_recovery_helper_get_field_stats(stream->plrh, add, field_stats);
    return PJ_SUCCESS;
}

/* ---- the codec's events ------------------------------------------------- */

pj_status_t vid_stream_on_codec_event(pjmedia_event *event, void *user_data)
{
    pjmedia_vid_stream *s = static_cast<pjmedia_vid_stream *>(user_data);
    if (!event || !s)
        return PJ_EINVAL;
    // Works on a copy, so the peer's name can be written in while the codec's own event stays as
    // it is.
    pjmedia_event ev = *event;
    pj_ansi_strncpy(ev.name, s->info.peer, sizeof(ev.name) - 1);
    // strncpy writes no terminator when the peer's name fills the buffer, so a long name is cut
    // and closed here.
    ev.name[sizeof(ev.name) - 1] = '\0';
    if (event->epub == s->codec) {
        vid_stream_lock lock(s->event_mutex);
        /* get_frame hands these on once it knows the picture they go with. */
        if (ev.type == PJMEDIA_EVENT_FMT_CHANGED) {
            // There is one slot: a second format change before the first is picked up replaces it,
            // and only the latest is handed on.
            s->dc.fmt_event = ev;
            s->dc.has_fmt_event = PJ_TRUE;
            return PJ_SUCCESS;
        }
        if ((pj_uint32_t)ev.type == kKeyframeMissing) {
            // A flag is enough here, so several such events before the next pick-up count as one.
            // Like the format change, it is not published from this function.
            s->dc.has_kf_missing = PJ_TRUE;
            return PJ_SUCCESS;
        }
    }
    // All other events go out at once with the stream as publisher. event_mutex is already
    // released here, so publishing does not run under it.
    return pjmedia_event_publish(nullptr, s, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT);
}
