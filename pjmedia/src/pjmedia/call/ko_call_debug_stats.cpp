/* The debug statistics text. */
#include <pjmedia/call/ko_call_debug_stats.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_stats_text.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/ratecontrol/ko_bwe.h>
#include <pjmedia/stream/bitrate_meter.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/vid_stream.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cstdarg>
#include <cstdio>

namespace {

/* The camera's name: there is no capture device to ask. */
const char *const kNoCameraName = "NaN";

/* Appends to a text that never grows past its buffer. */
class Text
{
public:
    // The terminator is written at once, so the buffer must hold at least one byte;
    // ko_call_get_debug_statistics_text refuses size 0 before it builds a Text.
    Text(char *buf, pj_size_t size) : buf_(buf), size_(size), len_(0) { buf_[0] = '\0'; }

    void add(const char *fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
    {
        // One byte stays reserved for the terminator, so a buffer with len_ + 1 == size_ is full
        // and takes nothing more.
        if (len_ + 1 >= size_)
            return;
        va_list ap;
        va_start(ap, fmt);
        // vsnprintf returns the length the whole text would have had, not what it stored. With
        // size_ 10 and len_ 6 there are 4 bytes left; a result of 8 means the text was cut, len_
        // becomes 9, and the next add returns at once.
        const int r = std::vsnprintf(buf_ + len_, size_ - len_, fmt, ap);
        va_end(ap);
        // After a formatting error the bytes past len_ can't be relied on, so the string is ended
        // again where it ended before.
        if (r < 0) {
            buf_[len_] = '\0';
            return;
        }
        /* A cut text stays cut: nothing more is appended. */
        len_ = (pj_size_t)r >= size_ - len_ ? size_ - 1 : len_ + (pj_size_t)r;
    }

    void clear()
    {
        len_ = 0;
        buf_[0] = '\0';
    }

private:
    char *buf_;
    pj_size_t size_;
    pj_size_t len_;
};

// The id indexes the per-participant video arrays, so it must pass this test before any use as an
// index; a negative id means there is no stream to look up.
bool valid_stream_id(pj_int32_t id)
{
    return id >= 0 && id < KO_CALL_PARTICIPANT_VIDEO_SLOTS;
}

pjmedia_vid_stream *own_video_stream(ko_call_participant_t *p)
{
    return valid_stream_id(p->video_stream_id) ? p->video[p->video_stream_id].stream : nullptr;
}

// Accepts a null participant, so the result of a group lookup can be passed in unchecked.
bool is_peer(const ko_call_participant_t *p, const ko_call_participant_t *self)
{
    return p && p != self && participant_slot_in_use(p);
}

/* An estimator's current estimate; 0 when it is not set. */
int estimate_kbps(void *bwe)
{
    const ko_bwe_t *b = static_cast<const ko_bwe_t *>(bwe);
    // Integer division drops the fraction: an estimate of 64900 bps prints as 64.
    return b && b->kind != KO_BWE_KIND_NONE ? b->estimate_bps / 1000 : 0;
}

/* An audio stream's bitrate meters live in its RTCP session: the copy
 * the statistics hold, read now (a meter shows what its window holds). */
pj_uint32_t audio_tx_meter_bps(const pjmedia_stream_stat &s)
{
    // Reading works on a local copy, so the statistics passed in stay as they were.
    bitrate_meter m = s.session.tx.meter;
    return bitrate_meter_get_bps(&m, nullptr);
}

pj_uint32_t audio_rx_meter_bps(const pjmedia_stream_stat &s)
{
    bitrate_meter m = s.session.rx.meter;
    return bitrate_meter_get_bps(&m, nullptr);
}

// With now 250 and prev 200 the result is 50; with now 10 and prev 200 it is 0, where a plain
// unsigned subtraction would wrap to 4294967106.
pj_uint32_t diff_counter(pj_uint32_t now, pj_uint32_t prev)
{
    /* A counter that restarted (a new encoder) gives no rate. */
    return now >= prev ? now - prev : 0;
}

// One peer's values, gathered in the first pass over the group and printed in a later one, after
// the overall and encoding blocks. The rows start uninitialised, so a new field must be assigned
// before the row is counted.
struct PeerRow
{
    char label[KO_CALL_PEER_LABEL_SIZE];
    int in_kbps;
    int rtt_ms;
    pjmedia_rect_size dec_size;     /* of the decoded format */
    const char *codec;
    int fps;
    double audio_plr;
    double video_plr;
    int remb_kbps;
    pj_uint32_t ssrc;
    int stream_id;
    pj_uint32_t self_ssrc;
    int self_stream_id;
    const char *network;
    const char *path;
};

/* The transport's path kind and protocol, from where media goes. */
int tx_path_kind(pjmedia_transport *tp)
{
    // Without a transport the kind is 0, which transport_protocol turns into -1, no known path.
    return tp ? ko_transport_p2p_get_tx_conn_type(tp, 1) : 0;
}

int rx_path_kind(pjmedia_transport *tp)
{
    return tp ? ko_transport_p2p_get_rx_conn_type(tp, 1) : 0;
}

/* 0 UDP, 1 TCP: a relay reached over TCP is the only TCP path; -1 when
 * no path is known. */
int transport_protocol(pjmedia_transport *tp)
{
    switch (tx_path_kind(tp)) {
    case 1:
    case 2: return 0;
    case 3: return 1;
    default: return -1;
    }
}

/* The medium the peer's device reported, 0 when unknown. */
int peer_network_medium(pjmedia_transport *tp, const ko_call_participant_t *p)
{
    if (!tp || !p->info.device_raw_jid[0])
        return 0;
    return ko_transport_p2p_get_peer_network_medium(tp, p->info.device_raw_jid);
}

// Picks a reference peer, reads its streams and our encoder, derives rates over the time since the
// last successful call, then gathers one row per readable peer and prints everything. The caller
// holds the API and stream locks throughout. Success with an empty text is possible: video is off,
// a video stream is missing, or no time has passed.
pj_status_t build_text(ko_call_ctx_t *ctx, Text &text)
{
    ko_call_participant_t *self = get_self_participant(ctx);
    const ko_call_group_t *g = ctx->group;
    const unsigned n = g ? ko_call_group_get_allocated_count(g) : 0;

    pjmedia_vid_stream *enc = self ? own_video_stream(self) : nullptr;
    pjmedia_stream *a = nullptr;
    pjmedia_vid_stream *v = nullptr;
    // Stops at the first peer that has an audio stream and takes that peer's video stream even if
    // it is null; it does not go on to look for a peer with both.
    for (unsigned i = 0; i < n && !a; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(g, i);
        if (is_peer(p, self) && p->audio.stream) {
            a = p->audio.stream;
            v = own_video_stream(p);
        }
    }
    // With no group n is 0, the loop finds no audio stream, and the call counts as not active.
    if (!ko_call_ctx_is_call_active(ctx) || !a)
        return KO_CALL_ENOTACTIVE;
    const pj_uint64_t now = ko_call_clock_stamp();
    if (!ctx->video_enabled || !enc || !v)
        return PJ_SUCCESS;

    const pj_uint64_t t = ko_call_stamp_diff_ms(ctx->last_debug_stats_stamp, now);
    pjmedia_stream_stat a_stat;
    pjmedia_vid_stream_stat v_stat;
    pjmedia_vid_channel_stat enc_ch, v_ch;
    // The chain stops at the first failed read and leaves the later structures unfilled, so none
    // of them may be used unless the whole chain succeeded.
    const bool read_ok =
        pjmedia_stream_get_stat(a, &a_stat) == PJ_SUCCESS &&
        pjmedia_vid_stream_get_stat(v, PJ_FALSE, &v_stat) == PJ_SUCCESS &&
        pjmedia_vid_stream_get_channel_stat(enc, PJ_FALSE, PJMEDIA_VID_CHANNEL_ENCODER, &enc_ch,
                                            PJ_FALSE) == PJ_SUCCESS &&
        pjmedia_vid_stream_get_channel_stat(v, PJ_FALSE, PJMEDIA_VID_CHANNEL_DECODER, &v_ch,
                                            PJ_FALSE) == PJ_SUCCESS;
    /* Without a self video port nothing else may clear a failed read. */
    if (!read_ok)
        return KO_CALL_DEBUG_STATS_EREAD;
    // The rates below divide by t. Returning before the baselines are stored lets the next call
    // measure from the old stamp.
    if (t == 0)
        return PJ_SUCCESS;

    const pj_uint32_t capture_frames = 0;   /* no video port counts them */
    const int capture_fps =
        (int)((pj_uint64_t)diff_counter(capture_frames, ctx->debug_stats_prev_capture_frames) *
              1000 / t);
    // Frames times 1000 over milliseconds: 60 new frames in 2000 ms give 30 fps. The product is
    // formed in 64 bits so a large frame difference can't overflow it.
    const int encode_fps =
        (int)((pj_uint64_t)diff_counter(enc_ch.enc.cnt[PJMEDIA_VID_ENC_ENCODED_FRAMES],
                                        ctx->debug_stats_prev_enc_frames) *
              1000 / t);
    const pj_uint64_t out_bps =
        (pj_uint64_t)audio_tx_meter_bps(a_stat) + v_stat.rtcp.tx.bitrate_meter_bps;
    // The stamp and the counters move together and only after all reads succeeded; moving one
    // without the other would divide frames by the wrong interval.
    ctx->last_debug_stats_stamp = now;
    ctx->debug_stats_prev_enc_frames = enc_ch.enc.cnt[PJMEDIA_VID_ENC_ENCODED_FRAMES];
    ctx->debug_stats_prev_capture_frames = capture_frames;

    pj_status_t result = PJ_SUCCESS;
    PeerRow rows[KO_CALL_DEBUG_STATS_MAX_PEERS];
    unsigned count = 0;
    // self can't be null here: enc comes from self's own video stream and was checked above, which
    // also proves this id is in range for the ssrc table.
    const int self_id = self->video_stream_id;
    pjmedia_transport *tp = ctx->transport_p2p;
    // The second condition keeps count within rows; peers beyond the limit are left out of the
    // text.
    for (unsigned i = 0; i < n && count < KO_CALL_DEBUG_STATS_MAX_PEERS; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(g, i);
        if (!is_peer(p, self))
            continue;
        pjmedia_vid_stream *d = own_video_stream(p);
        if (!d)
            continue;
        pjmedia_stream_stat pa;
        pjmedia_vid_stream_stat pd;
        pjmedia_vid_channel_stat pc;
        if (pjmedia_stream_get_stat(p->audio.stream, &pa) != PJ_SUCCESS ||
            pjmedia_vid_stream_get_stat(d, PJ_FALSE, &pd) != PJ_SUCCESS ||
            pjmedia_vid_stream_get_channel_stat(d, PJ_FALSE, PJMEDIA_VID_CHANNEL_DECODER, &pc,
                                                PJ_FALSE) != PJ_SUCCESS) {
            // A failed read costs this peer its row but not the others theirs: the text is still
            // built, and the error is returned along with it.
            result = KO_CALL_DEBUG_STATS_EREAD;
            continue;
        }
        // The row is filled in place and kept only once count is raised at the end of the loop.
        PeerRow &r = rows[count];
        (void)ko_call_peer_label(p->info.device_raw_jid, r.label, sizeof(r.label));
        // The two rates are added before the division, so 600 bps of audio and 600 bps of video
        // show as 1 kbps instead of 0.
        r.in_kbps =
            (int)(((pj_uint64_t)audio_rx_meter_bps(pa) + pd.rtcp.rx.bitrate_meter_bps) / 1000);
        // The round trip time is kept in microseconds; the row shows milliseconds.
        r.rtt_ms = pd.rtcp.rtt.last / 1000;
        r.dec_size = pjmedia_vid_stream_get_encoder_param(d).dec_fmt.det.vid.size;
        r.codec = ko_call_fourcc_codec_name(pjmedia_vid_stream_get_rx_fmt_id(d));
        r.fps = (int)pc.dec.fi.frame_rate;
        // Loss is a fraction in 256ths, so 64 prints as 25.00 percent.
        r.audio_plr = pa.rx_loss_fraction / 256.0 * 100.0;
        r.video_plr = pd.rx_loss_fraction / 256.0 * 100.0;
        r.remb_kbps = (int)(pjmedia_stream_get_bwe_estimate(p->audio.stream) / 1000);
        r.stream_id = p->video_stream_id;
        // The index is in range because own_video_stream returned a stream for this participant.
        r.ssrc = p->active_device.video_ssrcs[r.stream_id][0];
        r.self_stream_id = self_id;
        r.self_ssrc = self->active_device.video_ssrcs[self_id][0];
        r.network = ko_call_network_medium_text(peer_network_medium(tp, p));
        // The path is asked of the one shared transport, so it is the same in each row.
        r.path = ko_call_debug_path_kind_text(rx_path_kind(tp));
        ++count;
    }

    text.add("%s:\n%-6s: %dx%d @ %2d fps\n%-6s: %s %s\n%-6s: %s, %s, %s\n", "Overall stats",
             "Cap", (int)ctx->capture_width, (int)ctx->capture_height, capture_fps, "Camera",
             kNoCameraName, ctx->self_camera_front_facing ? "Front Cam" : "Back Cam", "Net",
             ko_call_network_medium_text(ctx->network_medium),
             ko_call_transport_protocol_text(transport_protocol(tp)),
             tp && ko_transport_p2p_has_best_cand_pair(tp) ? "P2P" : "Relay");
    const pjmedia_format ef = pjmedia_vid_stream_get_encoder_param(enc).enc_fmt;
    text.add("%s:\n%-6s: %4d kbps\n%-6s: %4d kbps\n%-6s: %4d kbps\n%-6s: %dx%d (%s) @ %2d fps\n",
             "Encoding stats", "Out", (int)(out_bps / 1000), "Sbwe", estimate_kbps(ctx->bwe[0]),
             "Rbwe", estimate_kbps(ctx->bwe[1]), "Enc", (int)ef.det.vid.size.w,
             (int)ef.det.vid.size.h, ko_call_fourcc_codec_name(ef.id), encode_fps);
    /* The forwarding server's block needs its media-control session,
     * which this build has not: left out. */
    text.add("Decoding/[encoding] stats: \n");
    for (unsigned i = 0; i < count; ++i) {
        const PeerRow &r = rows[i];
        text.add("Peer %s: In %d kbps/ Rtt %d ms/ Decoding %dx%d (%s) @ %2d fps/ Audio Plr "
                 "%.2f%%/ Video Plr %.2f%%/ Remb %4d kbps/ Vid decode ssrc %u(%d)/ [Vid encode "
                 "ssrc %u(%d)]/ Network %s/ Transport %s/\n",
                 r.label, r.in_kbps, r.rtt_ms, (int)r.dec_size.w, (int)r.dec_size.h,
                 r.codec, r.fps, r.audio_plr, r.video_plr, r.remb_kbps, (unsigned)r.ssrc,
                 r.stream_id, (unsigned)r.self_ssrc, r.self_stream_id, r.network, r.path);
    }
    return result;
}

} // namespace

PJ_DEF(pj_status_t) ko_call_get_debug_statistics_text(char *buffer, pj_size_t size)
{
    // Errors found before the Text is built leave the caller's buffer untouched.
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    if (!buffer || size == 0)
        return PJ_EINVAL;
    // Taken before the context is fetched and held until the text is complete, so the participants
    // and streams are read under both locks.
    ko_call_lock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
    // Built before the context is checked, so a call that is not active still leaves an empty
    // string in the buffer.
    Text text(buffer, size);
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    st = ctx ? build_text(ctx, text) : KO_CALL_ENOTACTIVE;
    ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
    return st;
}
