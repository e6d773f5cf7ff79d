/* One snapshot of the field statistics: call-level fields, the self side
 * through the installed hooks, and the peer side read from the peer's
 * streams and the transport. Groups whose neighbour record this build
 * does not keep are left out rather than filled with made-up values. */
#include <pjmedia/call/ko_call_field_stats_build.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_info_api.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_call_waiting.h>
#include <pjmedia/ko_thread.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/stream_ctl.h>
#include <pjmedia/stream/vid_stream.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/log.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <cmath>
#include <cstring>

// The level must be a literal digit, because it is pasted into the pj_log_ function name. The
// arguments are evaluated only when that level is enabled, so they must not carry side effects.
// The do/while wrapper makes the macro one statement, which the unbraced else in
// ko_call_get_field_stats relies on.
#define BUILD_LOG(level, ...)                                                             \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call";

/* Most remote candidates the transport keeps. */
const unsigned kMaxCands = 20;

pj_int64_t call_active_ms(const ko_call_ctx_t *ctx)
{
    return ko_call_active_ms_at(ctx, ko_call_clock_stamp());
}

bool call_is_none(const ko_call_ctx_t *ctx)
{
    // A null context counts as no call, so the entry points can pass on the result of
    // ko_call_get_ctx() without a test of their own.
    return !ctx || ctx->call_state == kCallStateNone;
}

/* The statistics keep milliseconds; the streams microseconds. */
double us_to_ms(int us)
{
    // The cast comes before the division to keep the fraction: 2500 us gives 2.5 ms, where integer
    // division would give 2.
    return (double)us / 1000.0;
}

/* L x 100 / T for the transmit side: only when T > 0 and T >= L. */
bool tx_loss_pct(pj_uint32_t sent, pj_uint32_t lost, double *out)
{
    // Sent packets already include the lost ones, so sent alone is the base: 5 lost of 200 sent
    // gives 2.5. More lost than sent would exceed 100 percent and is refused. On false *out is not
    // written, so callers must test the result before using it.
    if (sent == 0 || sent < lost)
        return false;
    *out = (double)lost * 100.0 / (double)sent;
    return true;
}

/* L x 100 / (L + received): only when the sum is non-zero and fits 32
 * bits. */
bool rx_loss_pct(pj_uint32_t received, pj_uint32_t lost, double *out)
{
    // Received packets exclude the lost ones, so the base is their sum: 5 lost and 95 received
    // give 5.0. Unsigned addition wraps, and a wrapped sum is smaller than either operand, so n <
    // lost detects it: 0xFFFFFFFF lost plus 1 received wraps to 0.
    pj_uint32_t n = lost + received;
    if (n < lost || n == 0)
        return false;
    *out = (double)lost * 100.0 / (double)n;
    return true;
}

/* bytes x 8000 / ms in 64 bits (the product overflows 32 bits for a few
 * hundred kilobytes); no rate over an empty interval. */
bool rate_bps(pj_uint64_t bytes, pj_uint32_t ms, double *out)
{
    // The factor 8000 is 8 bits per byte times 1000 ms per second: 1000 bytes in 2000 ms give 4000
    // bit/s. As in the loss helpers, *out stays unwritten on false.
    if (ms == 0)
        return false;
    *out = (double)bytes * 8000.0 / (double)ms;
    return true;
}

/* The peer's video stream: with several streams per participant the last
 * slot in use, else slot 0. */
pjmedia_vid_stream *peer_video_stream(const ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    // Scanning from the top slot down means the highest index wins. A slot counts as in use only
    // with a stream that is enabled or started. If none qualifies the result is null, without
    // falling back to slot 0.
    if (ctx->multi_stream_video) {
        for (int i = KO_CALL_PARTICIPANT_VIDEO_SLOTS - 1; i >= 0; --i) {
            if (p->video[i].stream && (p->video[i].enabled || p->video[i].started))
                return p->video[i].stream;
        }
        return nullptr;
    }
    // Here the flags are not consulted, and the stream may be null; the caller treats null as a
    // peer without video.
    return p->video[0].stream;
}

// Prefers the user JID held by the participant's info and falls back to the raw device JID text
// when there is no participant JID, no user part or no string for it.
void copy_peer_jid(ko_call_participant_t *p, ko_field_stats_t *rec)
{
    pj_str_t text;
    const pj_str_t *jid_str = nullptr;
    const ko_call_participant_jid *pjid = static_cast<const ko_call_participant_jid *>(p->info.jid);
    const ko_call_jid *user = pjid ? ko_call_participant_jid_user(pjid) : nullptr;
    if (user)
        jid_str = ko_call_jid_get_str(user);
    if (!jid_str) {
        text.ptr = p->info.device_raw_jid;
        // The length is bounded by the array size, so a raw JID that fills the array without a
        // terminator is not read past its end. text only borrows the array, so it must be used
        // while p is still valid.
        text.slen = (pj_ssize_t)strnlen(p->info.device_raw_jid, sizeof(p->info.device_raw_jid));
        jid_str = &text;
    }
    (void)COPY_KO_STR_TO_CSTR(rec->peer_jid, jid_str);
    BUILD_LOG(4, "set %s to %s", "peer_jid", rec->peer_jid);
}

/* The last public address among the transport's remote candidates. */
void add_peer_address(pjmedia_transport *tp, ko_field_stats_t *rec)
{
    ko_transport_cand_t cands[kMaxCands];
    unsigned n = 0;
    if (ko_transport_p2p_get_remote_candidates(tp, cands, kMaxCands, &n) != PJ_SUCCESS)
        return;
    // pub points into the local cands array, so the address has to be printed before this function
    // returns.
    const pj_sockaddr *pub = nullptr;
    // The index is checked against the array size as well as the reported count, so a count above
    // kMaxCands cannot run off the array. There is no break: a later public address replaces an
    // earlier one.
    for (unsigned i = 0; i < n && i < kMaxCands; ++i) {
        if (!is_private_address(&cands[i].addr))
            pub = &cands[i].addr;
    }
    if (!pub)
        return;
    char ip[PJ_INET6_ADDRSTRLEN];
    // Flags of 0 print the bare address, without port or brackets. The buffer has room for the
    // longest IPv6 text, so IPv4 fits too.
    if (!pj_sockaddr_print(pub, ip, sizeof(ip), 0))
        return;
    (void)KO_FS_ADD_STRING(rec, call_peer_ip_str, 10, ip);
}

// Also called for a peer without an audio stream, with s all zero. The transmit jitter, loss
// period and bandwidth fields are then recorded as 0, while the loss percentages, receive jitter
// and round-trip groups are skipped by their own conditions. call_t is set in either case.
void add_audio_stat(const ko_call_ctx_t *ctx, const pjmedia_stream_stat &s, ko_field_stats_t *rec)
{
    const pjmedia_stream_dir_stat &tx = s.rtcp.tx;
    const pjmedia_stream_dir_stat &rx = s.rtcp.rx;
    (void)KO_FS_ADD_NUMBER(rec, call_tx_min_jitter, 114, 4, 4, 1, us_to_ms(tx.jitter.min));
    (void)KO_FS_ADD_NUMBER(rec, call_tx_avg_jitter, 116, 4, 6, 1, us_to_ms(tx.jitter.mean));
    (void)KO_FS_ADD_NUMBER(rec, call_tx_max_jitter, 115, 4, 5, 1, us_to_ms(tx.jitter.max));
    (void)KO_FS_ADD_NUMBER(rec, call_tx_min_loss_period, 117, 4, 4, 1,
                           us_to_ms(tx.loss_period.min));
    (void)KO_FS_ADD_NUMBER(rec, call_tx_avg_loss_period, 119, 4, 6, 1,
                           us_to_ms(tx.loss_period.mean));
    (void)KO_FS_ADD_NUMBER(rec, call_tx_max_loss_period, 118, 4, 5, 1,
                           us_to_ms(tx.loss_period.max));
    (void)KO_FS_ADD_NUMBER(rec, call_tx_avg_bwe, 113, 6, 6, 1, tx.bwe_avg_bps);

    // Shared by both percentages below; it holds a value only after a helper has returned true.
    double pct;
    /* The stream counts its sent packets in one counter. */
    if (tx_loss_pct(s.tx_pkt, tx.loss, &pct))
        (void)KO_FS_ADD_NUMBER(rec, call_tx_pkt_loss_pct, 110, 6, 6, 3, pct);
    if (rx_loss_pct(s.rx_pkt, rx.loss, &pct))
        (void)KO_FS_ADD_NUMBER(rec, call_rx_pkt_loss_pct, 120, 6, 6, 3, pct);

    // Two clocks are in use: this duration divides the bitrate, while call_t comes from
    // call_active_ms(). The test keeps zero and negative durations out of the division. The result
    // is rounded up to whole bit/s: 60000 bytes over 30000 ms give 2 x 8 x 1000 = 16000.
    const pj_int32_t d = get_call_active_time_for_stats();
    if (d > 0) {
        (void)KO_FS_ADD_NUMBER(rec, call_rx_avg_bitrate, 121, 6, 6, 3,
                               std::ceil((double)s.rx_bytes / (double)d * 8.0 * 1000.0));
    }
    (void)ko_field_stat_set_value(&rec->call_t, (double)call_active_ms(ctx), "call_t");

    // The maximum decides for the whole group, since a minimum of 0 can occur even when jitter was
    // measured. With a maximum of 0 the three fields stay unset rather than being reported as 0.
    if (rx.jitter.max > 0) {
        (void)KO_FS_ADD_NUMBER(rec, call_rx_min_jitter, 123, 4, 4, 1, us_to_ms(rx.jitter.min));
        (void)KO_FS_ADD_NUMBER(rec, call_rx_avg_jitter, 125, 4, 6, 1, us_to_ms(rx.jitter.mean));
        (void)KO_FS_ADD_NUMBER(rec, call_rx_max_jitter, 124, 4, 5, 1, us_to_ms(rx.jitter.max));
    }
    (void)KO_FS_ADD_NUMBER(rec, call_rx_min_loss_period, 126, 4, 4, 1,
                           us_to_ms(rx.loss_period.min));
    (void)KO_FS_ADD_NUMBER(rec, call_rx_avg_loss_period, 128, 4, 6, 1,
                           us_to_ms(rx.loss_period.mean));
    (void)KO_FS_ADD_NUMBER(rec, call_rx_max_loss_period, 127, 4, 5, 1,
                           us_to_ms(rx.loss_period.max));
    (void)KO_FS_ADD_NUMBER(rec, call_rx_avg_bwe, 122, 6, 6, 1, rx.bwe_avg_bps);

    const pj_math_stat &rtt = s.rtcp.rtt;
    // Same rule as for receive jitter: without a positive maximum there is no round trip to
    // report, and the last value is left out along with the others.
    if (rtt.max > 0) {
        (void)KO_FS_ADD_NUMBER(rec, call_min_rtt, 105, 4, 4, 1, us_to_ms(rtt.min));
        (void)KO_FS_ADD_NUMBER(rec, call_avg_rtt, 107, 4, 6, 1, us_to_ms(rtt.mean));
        (void)KO_FS_ADD_NUMBER(rec, call_max_rtt, 106, 4, 5, 1, us_to_ms(rtt.max));
        (void)KO_FS_ADD_NUMBER(rec, call_last_rtt, 108, 4, 1, 1, us_to_ms(rtt.last));
    }
}

void add_jitter_buffer(pjmedia_stream *stream, ko_field_stats_t *rec)
{
    pjmedia_jb_state jb;
    // jb has no defined content unless this call succeeds, so a failure leaves the whole group
    // unset. The delays are passed on as they come, without us_to_ms().
    if (pjmedia_stream_get_jb_state(stream, &jb) != PJ_SUCCESS)
        return;
    (void)KO_FS_ADD_NUMBER(rec, jb_lost, 277, 6, 3, 2, jb.lost);
    (void)KO_FS_ADD_NUMBER(rec, jb_avg_delay, 146, 6, 6, 3, jb.avg_delay);
    (void)KO_FS_ADD_NUMBER(rec, jb_min_delay, 147, 6, 4, 1, jb.min_delay);
    (void)KO_FS_ADD_NUMBER(rec, jb_max_delay, 148, 6, 5, 1, jb.max_delay);
    (void)KO_FS_ADD_NUMBER(rec, jb_last_delay, 149, 6, 1, 1, jb.last_delay);
    (void)KO_FS_ADD_NUMBER(rec, jb_discards, 150, 6, 3, 2, jb.discard);
    (void)KO_FS_ADD_NUMBER(rec, jb_empties, 151, 6, 3, 2, jb.empty);
    (void)KO_FS_ADD_NUMBER(rec, jb_gets, 152, 6, 3, 2, jb.gets);
    (void)KO_FS_ADD_NUMBER(rec, jb_puts, 153, 6, 3, 2, jb.puts);
    (void)KO_FS_ADD_NUMBER(rec, jb_avg_delay_uniform, 644, 6, 6, 3, jb.avg_uniform_delay);
}

/* What the peer's decoding stream counted of its repairs and losses; the
 * NACK group only while NACK is on. */
void add_audio_receive(pjmedia_stream *stream, ko_field_stats_t *rec)
{
    // Each group below has its own structure and its own status check. A failed read skips only
    // that group, and the following ones are still tried.
    pjmedia_stream_nack_stat nack;
    if (pjmedia_stream_get_nack_stat(stream, &nack) == PJ_SUCCESS) {
        (void)KO_FS_ADD_NUMBER(rec, audio_nack_req_pkts_sent, 645, 3, 1, 1, nack.req_pkts_sent);
        (void)KO_FS_ADD_NUMBER(rec, audio_nack_req_pkts_recvd, 646, 3, 1, 1,
                               nack.req_pkts_recvd);
        (void)KO_FS_ADD_NUMBER(rec, audio_nack_rtp_retransmit_req_count, 647, 3, 1, 1,
                               nack.retransmit_req);
        (void)KO_FS_ADD_NUMBER(rec, audio_nack_rtp_retransmit_recvd_count, 648, 3, 1, 1,
                               nack.retransmit_recvd);
        (void)KO_FS_ADD_NUMBER(rec, audio_nack_rtp_retransmit_discard_count, 649, 3, 1, 1,
                               nack.retransmit_discard);
    }
    // The four buckets map in order to the 1x, 2x, 4x and 8x fields, so loss[2] is the 4x one. The
    // total is a separate counter, not summed here.
    pjmedia_stream_frame_loss loss;
    if (pjmedia_stream_get_frame_loss_stat(stream, &loss) == PJ_SUCCESS) {
        (void)KO_FS_ADD_NUMBER(rec, audio_loss_period_count, 722, 3, 1, 1, loss.period_count);
        (void)KO_FS_ADD_NUMBER(rec, total_audio_frame_loss_ms, 723, 4, 1, 1, loss.total);
        (void)KO_FS_ADD_NUMBER(rec, audio_frame_loss_1x_ms, 724, 4, 1, 1, loss.loss[0]);
        (void)KO_FS_ADD_NUMBER(rec, audio_frame_loss_2x_ms, 725, 4, 1, 1, loss.loss[1]);
        (void)KO_FS_ADD_NUMBER(rec, audio_frame_loss_4x_ms, 726, 4, 1, 1, loss.loss[2]);
        (void)KO_FS_ADD_NUMBER(rec, audio_frame_loss_8x_ms, 727, 4, 1, 1, loss.loss[3]);
    }
    pjmedia_stream_rtx_count rtx;
    if (pjmedia_stream_get_rtx_stat(stream, &rtx) == PJ_SUCCESS) {
        (void)KO_FS_ADD_NUMBER(rec, audio_rtx_pkt_processed, 676, 3, 1, 1, rtx.processed);
        (void)KO_FS_ADD_NUMBER(rec, audio_rtx_pkt_discarded, 677, 3, 1, 1, rtx.discarded);
    }
    pjmedia_stream_inband_fec_stat fec;
    if (pjmedia_stream_get_inband_fec_stat(stream, &fec) == PJ_SUCCESS)
        (void)KO_FS_ADD_NUMBER(rec, audio_inband_fec_decoded, 679, 3, 1, 1, fec.decoded);
    pjmedia_stream_rx_fpp_stat fpp;
    // The packet count is looked at only after a successful read, because fpp is uninitialised
    // otherwise, and it must be non-zero to divide by. The average is scaled by 1000 to keep
    // fractions: 150 frames in 100 packets give 1500.
    if (pjmedia_stream_get_rx_fpp_stat(stream, &fpp) == PJ_SUCCESS && fpp.pkts != 0) {
        (void)KO_FS_ADD_NUMBER(rec, audio_rx_avg_fpp, 728, 6, 1, 1,
                               (double)fpp.frames * 1000.0 / (double)fpp.pkts);
    }
}

/* Steps 9 and 10 of the peer side: the peer's video stream. */
void add_video(ko_call_ctx_t *ctx, pjmedia_vid_stream *vs, pj_uint32_t audio_rx_pkt,
               ko_field_stats_t *rec)
{
    pjmedia_vid_stream_stat st;
    pjmedia_vid_channel_stat ch;
    // Cleared because st.rx_pkt is read at the end of the function even when the statistics could
    // not be fetched. ch needs no clearing, as it is used only when both reads succeeded.
    pj_bzero(&st, sizeof(st));
    bool read = pjmedia_vid_stream_get_stat(vs, PJ_FALSE, &st) == PJ_SUCCESS &&
                pjmedia_vid_stream_get_channel_stat(vs, PJ_FALSE, PJMEDIA_VID_CHANNEL_DECODER,
                                                    &ch, PJ_FALSE) == PJ_SUCCESS;
    if (read) {
        const pjmedia_vid_dec_channel_stat &dec = ch.dec;
        // The decoder's active time, not the call duration, is the divisor for the video bitrate
        // and frame rate, so time before the decoder ran does not dilute them.
        const pj_uint32_t a = dec.active_ms;
        BUILD_LOG(4, "get_peer_field_stats: dec_active_time %d, name %s(0x%X)", (int)a, "", 0u);
        (void)KO_FS_ADD_NUMBER(rec, video_rx_total_bytes, 168, 5, 3, 2, (double)st.rx_bytes);
        (void)KO_FS_ADD_NUMBER(rec, video_rx_packets, 201, 3, 3, 2, st.rx_pkt);
        double v;
        // rate_bps() checks for zero itself, but the frame rate divides by a directly and needs
        // this test. For example, 450 decoded frames over 15000 ms give 30 frames per second.
        if (a > 0) {
            if (rate_bps(st.rx_bytes, a, &v))
                (void)KO_FS_ADD_NUMBER(rec, video_rx_bitrate, 169, 6, 6, 3, v);
            (void)KO_FS_ADD_NUMBER(rec, video_dec_avg_fps, 207, 6, 6, 3,
                                   (double)dec.cnt[PJMEDIA_VID_DEC_DECODED_FRAMES] * 1000.0 /
                                       (double)a);
        }
        if (tx_loss_pct(st.tx_pkt, st.rtcp.tx.loss, &v))
            (void)KO_FS_ADD_NUMBER(rec, video_tx_pkt_loss_pct, 166, 6, 6, 3, v);
        if (rx_loss_pct(st.rx_pkt, st.rtcp.rx.loss, &v))
            (void)KO_FS_ADD_NUMBER(rec, video_rx_pkt_loss_pct, 170, 6, 6, 3, v);
        const pj_uint64_t *c = dec.cnt;
        // The input count decides for all three counters: with no frame fed to the decoder, the
        // output and keyframe counts are left unset too.
        if (c[PJMEDIA_VID_DEC_INPUT_FRAMES] != 0) {
            (void)KO_FS_ADD_NUMBER(rec, video_dec_input_frames, 172, 3, 3, 2,
                                   c[PJMEDIA_VID_DEC_INPUT_FRAMES]);
            (void)KO_FS_ADD_NUMBER(rec, video_dec_output_frames, 173, 3, 3, 2,
                                   c[PJMEDIA_VID_DEC_DECODED_FRAMES]);
            (void)KO_FS_ADD_NUMBER(rec, video_dec_keyframes, 175, 3, 3, 2,
                                   c[PJMEDIA_VID_DEC_KEY_FRAMES]);
        }
        const pjmedia_vid_codec_param prm = pjmedia_vid_stream_get_encoder_param(vs);
        const pjmedia_rect_size size = prm.dec_fmt.det.vid.size;
        // One non-zero dimension is enough to record both; only a size of 0 x 0, with no picture
        // size known, is left out.
        if (size.w != 0 || size.h != 0) {
            (void)KO_FS_ADD_NUMBER(rec, peer_video_width, 190, 3, 1, 1, size.w);
            (void)KO_FS_ADD_NUMBER(rec, peer_video_height, 191, 3, 1, 1, size.h);
        }
    }
    (void)ctx;
    // Lowers a connected result when neither stream has received a packet. It sits outside the
    // read block so it also runs after a failed read. Only calls with video enabled and a peer
    // video stream get here, so an audio-only call keeps its result. Comparing doubles with ==
    // works because the result codes are whole numbers, which a double holds exactly.
    if (rec->call_result == (double)kCallResultConnected && st.rx_pkt == 0 && audio_rx_pkt == 0) {
        BUILD_LOG(4, "call is accepted but not receiving any audio or video data, mark the "
                     "call as ACCEPTED_BUT_NOT_CONNECTED");
        (void)ko_field_stat_set_value(&rec->call_result, (double)kCallResultAcceptedButNotConnected,
                                      "call_result");
    }
}

/* Locks mutex when it exists; tells whether it must be unlocked. */
bool lock_if(ko_mutex_t *m)
{
    // False covers both a missing mutex and a failed lock. The caller must keep the result and
    // unlock only on true.
    return m && ko_mutex_lock(m) == PJ_SUCCESS;
}

/* Whether this thread holds m. The owner becomes this thread only by this
 * thread's own locking, so the read needs no lock (the lock module reads
 * it the same way). */
bool held_here(const ko_mutex_t *m)
{
    return m && m->owner == pj_thread_this() && m->lock_count > 0;
}

} // namespace

// Has to run before the peer side, which reads rec->call_result to decide whether there is
// anything to add. Results of the single field writes are dropped on purpose of completeness: one
// that fails does not stop the others.
PJ_DEF(pj_status_t) ko_call_get_common_field_stats(ko_call_ctx_t *ctx, ko_field_stats_t *rec)
{
    BUILD_LOG(4, "voip-call/ko_call_get_common_field_stats");
    if (call_is_none(ctx))
        return KO_CALL_ENOTACTIVE;
    if (!rec)
        return PJ_EINVAL;
    // pjlib expects threads it did not create to be registered before they use its thread
    // functions, and a statistics request may come from such a thread.
    pj_status_t st = register_external_thread();
    if (st != PJ_SUCCESS)
        return st;
    (void)PJ_MEMCPY_S(rec->call_random_id, sizeof(rec->call_random_id), ctx->call_random_id,
                      strnlen(ctx->call_random_id, sizeof(ctx->call_random_id) - 1) + 1);
    // The copy is at most the size of the source array and takes no terminator along if the source
    // is full, so the last byte is set explicitly.
    rec->call_random_id[sizeof(rec->call_random_id) - 1] = '\0';
    // Works on a local copy so that a terminator can be forced without changing the call's own
    // parameters; the string copy below needs a terminated source.
    char bucket[sizeof(ctx->voip_params.abtest_bucket)];
    pj_memcpy(bucket, ctx->voip_params.abtest_bucket, sizeof(bucket));
    bucket[sizeof(bucket) - 1] = '\0';
    (void)PJ_STRCPY_S(rec->abtest_bucket, sizeof(rec->abtest_bucket), bucket);
    (void)ko_field_stat_set_value(&rec->call_side, get_call_side(ctx), "call_side(is_caller)");
    (void)ko_field_stat_set_value(&rec->call_result, ctx->call_result, "call_result");
    (void)KO_FS_ADD_NUMBER(rec, num_connected_participants, 330, 3, 1, 1,
                           count_connected_participants(ctx));
    return PJ_SUCCESS;
}

// Usable on its own, hence the repeated checks for thread and context, but rec must already hold
// the call result from the common step.
PJ_DEF(pj_status_t) ko_call_get_peer_field_stats(ko_call_participant_t *peer,
                                                 ko_field_stats_t *rec)
{
    BUILD_LOG(4, "voip-call/ko_call_get_peer_field_stats");
    if (!peer || !rec)
        return PJ_EINVAL;
    pj_status_t st = register_external_thread();
    if (st != PJ_SUCCESS)
        return st;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (call_is_none(ctx))
        return KO_CALL_ENOTACTIVE;
    // Not an error: a call that is not connected, or no longer active, has no peer side to report,
    // so rec is left as it is and success is returned.
    if (rec->call_result != (double)kCallResultConnected || ctx->call_state != kCallStateCallActive)
        return PJ_SUCCESS;

    copy_peer_jid(peer, rec);
    pjmedia_stream *astream = peer->audio.stream;
    pjmedia_vid_stream *vstream = peer_video_stream(ctx, peer);

    if (ctx->transport_p2p) {
        add_peer_address(ctx->transport_p2p, rec);
        int kind = ko_transport_p2p_get_tx_conn_type(ctx->transport_p2p, 0);
        // Connection types outside 0 to 3 are recorded as 0, so both -1 and 5 become 0.
        if (kind < 0 || kind > 3)
            kind = 0;
        (void)KO_FS_ADD_NUMBER(rec, peer_transport, 591, 2, 1, 1, kind);
    }

    pjmedia_stream_stat as;
    // The zeros stand in for a peer without an audio stream: add_audio_stat() still runs on them,
    // and as.rx_pkt reaches add_video() as 0, meaning no audio received.
    pj_bzero(&as, sizeof(as));
    if (astream) {
        st = pjmedia_stream_get_stat(astream, &as);
        // Stops the peer side, but the JID, address and transport fields written above remain in
        // rec.
        if (st != PJ_SUCCESS) {
            BUILD_LOG(4, "voip-call/ko_call_get_peer_field_stats. could not get stream stats. %d",
                      st);
            return st;
        }
    }
    add_audio_stat(ctx, as, rec);
    if (astream) {
        add_jitter_buffer(astream, rec);
        add_audio_receive(astream, rec);
    }

    (void)KO_FS_ADD_NUMBER(rec, video_peer_state, 275, 2, 1, 1, peer->info.video_state);
    // The peer's video state is recorded before this test, so it is present for audio-only calls
    // as well.
    if (!ctx->video_enabled || !vstream)
        return PJ_SUCCESS;
    // The audio packet count goes along because add_video() needs both streams to tell whether the
    // call received any media at all.
    add_video(ctx, vstream, as.rx_pkt, rec);
    return PJ_SUCCESS;
}

// Entry point that joins the three parts: common, self, then peer. self and peer may each be null,
// which skips that part. A failing part ends the sequence and its status is returned, with the
// fields already written left in rec.
PJ_DEF(pj_status_t) ko_call_get_field_stats(ko_call_participant_t *self,
                                            ko_call_participant_t *peer,
                                            ko_field_stats_t *rec)
{
    BUILD_LOG(4, "voip-call/ko_call_get_field_stats");
    if (!rec)
        return PJ_EINVAL;
    (void)ko_field_stat_init(rec);
    // Must come before the ownership checks below, since held_here() calls pj_thread_this(), which
    // needs a registered thread. rec has been initialised by now, so the caller gets a reset
    // record even when this fails.
    if (register_external_thread() != PJ_SUCCESS)
        return KO_CALL_ETHREADREG;
    /* A caller already inside the stream mutex (the signaling handlers)
     * is serialised by it; taking the api mutex then would break the lock
     * order. */
    ko_mutex_t *api_mutex = ko_call_api_mutex();
    ko_mutex_t *stream_mutex = ko_call_stream_mutex();
    // A thread holding neither mutex takes api, then stream. One holding only the stream mutex
    // skips api. One already holding api locks it again, which relies on the mutex accepting
    // nested locking by its owner; the matching unlock below leaves the caller's own hold in
    // place.
    const bool api =
        (held_here(api_mutex) || !held_here(stream_mutex)) && lock_if(api_mutex);
    const bool stream = lock_if(stream_mutex);

    // Fetched only after locking, so that the state check and the reads that follow happen under
    // the same locks.
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    pj_status_t st;
    if (call_is_none(ctx)) {
        BUILD_LOG(3, "voip-call/ko_call_get_field_stats call_ctx->call_state %d",
                  ctx ? ctx->call_state : 0);
        st = KO_CALL_ENOTACTIVE;
    } else {
        st = ko_call_get_common_field_stats(ctx, rec);
        // Without an installed hook st stays successful, so a missing self side does not prevent
        // the peer side from being added.
        if (st == PJ_SUCCESS && self) {
            const ko_call_field_stats_self_hooks *hooks = ko_call_field_stats_get_self_hooks();
            if (hooks && hooks->get_self_field_stats)
                st = hooks->get_self_field_stats(self, rec);
            else
                BUILD_LOG(4, "voip-call/ko_call_get_field_stats: no self-side statistics");
        }
        if (st == PJ_SUCCESS && peer)
            st = ko_call_get_peer_field_stats(peer, rec);
    }
    // Every path after locking ends here, with no return in between. The locks are released in
    // reverse order, and only those this call took.
    if (stream)
        (void)ko_mutex_unlock(stream_mutex);
    if (api)
        (void)ko_mutex_unlock(api_mutex);
    return st;
}
