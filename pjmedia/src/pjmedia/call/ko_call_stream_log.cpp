/* The stream statistics log. */
#include <pjmedia/call/ko_call_stream_log.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_stats_text.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

// The level is pasted into the name of the pj_log function, so it has to be a literal digit, not a
// variable or an expression. The arguments are evaluated only when the level is enabled, so they
// must not carry side effects the caller relies on. The do/while wrapper makes the macro a single
// statement, usable in an unbraced if.
#define STREAM_LOG(level, ...)                                                            \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_utils";

/* Room of an address with its port; an IPv6 address in brackets with a
 * port needs 54 bytes. */
constexpr pj_size_t kAddrText = 64;
// Holds the kind, a dash, the name and the terminator. "Audio-" takes 6 bytes, which leaves room
// for a name of 83 characters; a longer one makes print_jb_state fail.
constexpr pj_size_t kJbLabel = 90;

/* Address with port, or "none" when it is not known. */
void addr_text(const pj_sockaddr *addr, char *out, pj_size_t size)
{
    // The family decides first: a zeroed address is neither IPv4 nor IPv6 and so comes out as
    // "none" without reaching the printer.
    const int af = addr->addr.sa_family;
    out[0] = '\0';
    /* The printer answers a text of its own, not out, when it fails. */
    if ((af != pj_AF_INET() && af != pj_AF_INET6()) ||
        pj_sockaddr_print(addr, out, (int)size, 3) != out || !out[0])
        (void)pj_strcpy_s(out, size, "none");
}

/* Where the call's transport last got media from (rx) or sent it to:
 * the address with port ("none" when it has none) and its path kind. */
int media_addr_text(const ko_call_ctx_t *call, bool tx, char *out, pj_size_t size)
{
    // The transport may be null. That is turned into PJ_ENOTFOUND below and takes the same path as
    // a getter that fails.
    pjmedia_transport *tp = call->transport_p2p;
    pj_sockaddr a;
    // Zeroed so that a getter which succeeds without filling the address still leads to "none" in
    // addr_text rather than to stack contents.
    pj_bzero(&a, sizeof(a));
    const pj_status_t st = !tp ? PJ_ENOTFOUND
                           : tx ? ko_transport_p2p_get_tx_addr(tp, &a)
                                : ko_transport_p2p_get_rx_addr(tp, &a);
    if (st != PJ_SUCCESS) {
        (void)pj_strcpy_s(out, size, "none");
        // The text and the path kind are set together, so a log line never pairs a missing address
        // with the path of an older packet.
        return PJMEDIA_STREAM_PATH_NONE;
    }
    addr_text(&a, out, size);
    /* The path of the last packet each way, as the address is. */
    return tx ? ko_transport_p2p_get_tx_conn_type(tp, 1)
              : ko_transport_p2p_get_rx_conn_type(tp, 1);
}

/* x as a percentage of base; 0 for an empty base. */
double share(pj_uint64_t x, pj_uint64_t base)
{
    // The test for an empty base avoids a division by zero, which would print as nan or inf before
    // any packet has passed. With x = 5 and base = 200 the result is 2.5.
    return base ? (double)x * 100.0 / (double)base : 0.0;
}

/* The bytes x 8 product stays in unsigned 32 bits, as the peers' logs
 * compare with it; a zero duration prints 0. */
double kbps(pj_uint64_t bytes, double seconds)
{
    // The division by 1000 is an integer one and drops the rest: 1000000 bytes over 10 seconds are
    // 8000 kbits, so 800.0 kbps. The 32-bit product starts again from 0 at 536870912 bytes, so
    // from there on the figure no longer reflects the full byte total.
    const pj_uint32_t kbits = ((pj_uint32_t)bytes * 8u) / 1000u;
    return seconds > 0 ? (double)kbits / seconds : 0.0;
}

// One line of the min/avg/max/last/dev tables, in milliseconds. ms_row fills it by position, so
// the order of the fields must stay in step with its initializer.
struct Row
{
    double min, mean, max, last, dev;
};

/* A running statistic in microseconds, as milliseconds. */
Row ms_row(const pj_math_stat &s)
{
    return {s.min / 1000.0, s.mean / 1000.0, s.max / 1000.0, s.last / 1000.0,
            pj_math_stat_get_stddev(&s) / 1000.0};
}

/* The clock a stream's stamps were taken on: ms from one stamp to a
 * later one. The audio stream's come from its RTCP session (the meter
 * clock), the video stream's from the call clock. */
struct StampClock
{
    pj_uint64_t (*now)();
    // The earlier stamp goes first. Stamps are opaque here and are only compared through this
    // function, with both taken on the same clock.
    pj_uint64_t (*diff_ms)(pj_uint64_t from, pj_uint64_t to);
};

// Adapts the meter clock to the signature StampClock needs. The status is dropped, and the preset
// 0 is what comes back if the clock call leaves the stamp untouched.
pj_uint64_t meter_now()
{
    pj_timestamp t;
    t.u64 = 0;
    (void)meter_clock_now(&t);
    return t.u64;
}

// Both the audio and the video statistics pass this clock to common_of, since both kinds of stream
// carry session stamps.
const StampClock kSessionClock = {&meter_now, &meter_clock_ms_between};
const StampClock kCallClock = {&ko_call_clock_stamp, &ko_call_stamp_diff_ms};

// Everything in one report that depends on time. The clock is read once, so the duration, the
// bitrates and the ages of the last updates all refer to the same moment.
struct Common
{
    double seconds;
    ko_call_time_parts_t duration;
    pj_uint64_t now;
    const StampClock *clock;
};

Common common_of(pj_uint64_t start_stamp, const StampClock &clock)
{
    Common c;
    // Only the address is kept, so the clock passed in must outlive the Common; the callers pass
    // constants with static lifetime.
    c.clock = &clock;
    c.now = clock.now();
    const pj_uint64_t ms = clock.diff_ms(start_stamp, c.now);
    c.duration = ko_call_split_ms(ms);
    // The same ms value feeds the printed duration and the divisor of the bitrates, so the two
    // agree. For 12345 ms this is 12 + 0.345 = 12.345 seconds.
    c.seconds = (double)(ms / 1000) + (double)(ms % 1000) / 1000.0;
    return c;
}

// An update count of 0 prints "never". The stamp difference is still computed in that case, but
// the text function ignores it. If the text does not fit, out is left empty, so the status can be
// dropped.
void last_update(const pjmedia_stream_dir_stat &d, const Common &c, char *out, pj_size_t size)
{
    (void)ko_call_last_update_text(d.update_count > 0, c.clock->diff_ms(d.update_stamp, c.now),
                                   out, size);
}

// No size is passed, so out must have room for KO_CALL_BYTE_COUNT_TEXT_SIZE bytes. A failure
// leaves an empty string, and the log line is still printed without the figure.
void byte_text(pj_uint64_t bytes, char *out)
{
    if (ko_call_byte_count_text(bytes, out, KO_CALL_BYTE_COUNT_TEXT_SIZE) != PJ_SUCCESS)
        out[0] = '\0';
}

// Reduces the codec's VAD setting to 0 or 1, which the TX line prints as its dtx value.
pj_uint8_t vad_bit(const pjmedia_codec_param &p)
{
    return p.setting.enc_vad_use ? 1 : 0;
}

} // namespace

// Takes a copy of the stream's statistics and logs a part for each direction the stream has. Only
// a failure to get the main statistics ends the report; the stream info and codec figures are
// optional and print as zeros when they can't be read. The call supplies the transport addresses
// and the averaged TX loss, which the stream doesn't hold.
PJ_DEF(pj_status_t) print_streams_stat(ko_call_ctx_t *call, pjmedia_stream *stream,
                                       const char *name)
{
    if (!call || !stream) {
        STREAM_LOG(4, "print_streams_stat: call context or stream is NULL, return");
        return PJ_EINVAL;
    }
    // A bit mask: a stream with both bits set gets the RX part and then the TX part.
    const unsigned dir = pjmedia_stream_get_dir(stream);
    pjmedia_stream_stat stat;
    pj_status_t st = pjmedia_stream_get_stat(stream, &stat);
    if (st != PJ_SUCCESS) {
        STREAM_LOG(4, "print_streams_stat: can not obtain stream stats");
        return st;
    }
    pjmedia_stream_info info;
    // Without the info the report goes on with a clock rate, frame time, bitrate and dtx of 0.
    if (pjmedia_stream_get_info(stream, &info) != PJ_SUCCESS)
        pj_bzero(&info, sizeof(info));
    pjmedia_stream_codec_stat enc_fpp, dec_fpp;
    // The two directions are queried separately, as the encoder and the decoder may pack different
    // numbers of frames; a failed query prints fpp 0.
    if (pjmedia_stream_get_codec_stat(stream, PJMEDIA_STREAM_DIR_ENCODING, &enc_fpp) != PJ_SUCCESS)
        pj_bzero(&enc_fpp, sizeof(enc_fpp));
    if (pjmedia_stream_get_codec_stat(stream, PJMEDIA_STREAM_DIR_DECODING, &dec_fpp) != PJ_SUCCESS)
        pj_bzero(&dec_fpp, sizeof(dec_fpp));
    // The name goes to a %s conversion, which must not get a null pointer.
    if (!name)
        name = "";

    const Common c = common_of(stat.start_stamp, kSessionClock);
    // The name, duration and format are at level 4 while the RX and TX blocks are at level 3, so
    // at level 3 the blocks appear without the name of their stream.
    STREAM_LOG(4, "Stream %s statistics:", name);
    STREAM_LOG(4, " Duration: %02ld:%02ld:%02ld.%03ld", c.duration.hours, c.duration.minutes,
               c.duration.seconds, c.duration.msec);
    STREAM_LOG(4, " Info: audio %dHz, %dms/frame, %dbps", (int)info.fmt.clock_rate,
               (int)info.param.info.frm_ptime, (int)info.param.info.avg_bps);

    const pjmedia_stream_rtcp_stat &r = stat.rtcp;
    // The three buffers serve both directions. Each part has to refill all of them before its log
    // call, or it would print the other direction's texts.
    char addr[kAddrText];
    char update[KO_CALL_LAST_UPDATE_TEXT_SIZE];
    char bytes[KO_CALL_BYTE_COUNT_TEXT_SIZE];
    if (dir & PJMEDIA_STREAM_DIR_DECODING) {
        const int kind = media_addr_text(call, false, addr, sizeof(addr));
        last_update(r.rx, c, update, sizeof(update));
        byte_text(stat.rx_bytes, bytes);
        // Received plus lost, the packets expected from the peer; the cast makes the sum 64-bit.
        // With 95 received and 5 lost the loss is 5.0%. Duplicates and reorders are measured
        // against the same base, so the percentages need not add up to 100.
        const pj_uint64_t base = (pj_uint64_t)stat.rx_pkt + r.rx.loss;
        // The round trip is reported only in this part, so a stream that only encodes logs no RTT.
        const Row lp = ms_row(r.rx.loss_period), jt = ms_row(r.rx.jitter), rtt = ms_row(r.rtt);
        // Arguments are matched to the format by position, including the empty string that ends
        // each row, so a new figure must go into both at the same place. The bwe comes from the
        // stream's own estimate in bps, whereas the TX block takes it from the RTCP statistics.
        STREAM_LOG(3,
                   " RX stat last update: %s\n"
                   "    RX total %d packets, %sB received, bitrate: %.1fkbps, bwe: %dkbps, "
                   "fpp: %d, src: %s (%s)\n"
                   "    RX pkt loss=%d (%3.1f%%), dup=%d (%3.1f%%), reorder=%d (%3.1f%%)%s\n"
                   "          (msec)    min     avg     max     last    dev\n"
                   "    RX loss period: %7.3f %7.3f %7.3f %7.3f %7.3f%s\n"
                   "    RX jitter     : %7.3f %7.3f %7.3f %7.3f %7.3f%s",
                   update, (int)stat.rx_pkt, bytes, kbps(stat.rx_bytes, c.seconds),
                   (int)(pjmedia_stream_get_bwe_estimate(stream) / 1000),
                   (int)dec_fpp.frames_per_packet, addr,
                   ko_call_stream_path_kind_text(kind), (int)r.rx.loss,
                   share(r.rx.loss, base), (int)r.rx.dup, share(r.rx.dup, base),
                   (int)r.rx.reorder, share(r.rx.reorder, base), "", lp.min, lp.mean, lp.max,
                   lp.last, lp.dev, "", jt.min, jt.mean, jt.max, jt.last, jt.dev, "");
        STREAM_LOG(4,
                   " RTT delay(ms)     : min:%7.3f mean:%7.3f max:%7.3f last:%7.3f "
                   "stddev:%7.3f%s",
                   rtt.min, rtt.mean, rtt.max, rtt.last, rtt.dev, "");
    }
    if (dir & PJMEDIA_STREAM_DIR_ENCODING) {
        const int kind = media_addr_text(call, true, addr, sizeof(addr));
        last_update(r.tx, c, update, sizeof(update));
        // What follows only feeds the level 3 block, so a lower log level ends here with success.
        // A step that must run at every level belongs above this line.
        if (pj_log_get_level() < 3)
            return PJ_SUCCESS;
        byte_text(stat.tx_bytes, bytes);
        // Packets sent plus those the transport refused, which is every attempt to send. With 990
        // sent and 10 errors the error share is 1.0%. The peer's reported loss uses this base too.
        const pj_uint64_t base = (pj_uint64_t)stat.tx_pkt + r.tx_send_errors;
        const Row lp = ms_row(r.tx.loss_period), jt = ms_row(r.tx.jitter);
        // The ema figure is a whole percentage kept on the call, not on the stream, so it is the
        // same for all audio streams of one call.
        STREAM_LOG(3,
                   " TX stat last update: %s\n"
                   "    TX total %d packets, %sB sent, bitrate: %.1fkbps, bwe: %dkbps, "
                   "dtx: %d, fpp: %d, dst: %s (%s)\n"
                   "    TX pkt loss=%d (%3.1f%%, ema%3d%%), error=%d (%3.1f%%), dup=%d "
                   "(%3.1f%%), reorder=%d (%3.1f%%)%s\n"
                   "          (msec)    min     avg     max     last    dev\n"
                   "    TX loss period: %7.3f %7.3f %7.3f %7.3f %7.3f%s\n"
                   "    TX jitter     : %7.3f %7.3f %7.3f %7.3f %7.3f%s",
                   update, (int)stat.tx_pkt, bytes, kbps(stat.tx_bytes, c.seconds),
                   (int)(r.tx.bwe_avg_bps / 1000), (int)vad_bit(info.param),
                   (int)enc_fpp.frames_per_packet, addr,
                   ko_call_stream_path_kind_text(kind), (int)r.tx.loss,
                   share(r.tx.loss, base), (int)call->aud_rc_tx_loss_avg_pct,
                   (int)r.tx_send_errors, share(r.tx_send_errors, base), (int)r.tx.dup,
                   share(r.tx.dup, base), (int)r.tx.reorder, share(r.tx.reorder, base), "",
                   lp.min, lp.mean, lp.max, lp.last, lp.dev, "", jt.min, jt.mean, jt.max,
                   jt.last, jt.dev, "");
    }
    return PJ_SUCCESS;
}

// Follows the audio report's plan: the main statistics are required, the channel counters are
// optional, and each direction bit adds its own part. Here the title and duration are repeated for
// each direction, and there is no early return for low log levels.
PJ_DEF(pj_status_t) print_vid_streams_stat(ko_call_ctx_t *call, pjmedia_vid_stream *stream,
                                           const char *name)
{
    if (!call || !stream) {
        STREAM_LOG(4, "print_vid_streams_stat: call context or stream is NULL, return");
        return PJ_EINVAL;
    }
    const unsigned dir = pjmedia_vid_stream_get_dir(stream);
    pjmedia_vid_stream_stat stat;
    pj_status_t st = pjmedia_vid_stream_get_stat(stream, PJ_FALSE, &stat);
    if (st != PJ_SUCCESS) {
        STREAM_LOG(4, "print_vid_streams_stat: can not obtain stream stats");
        return st;
    }
    pjmedia_vid_channel_stat ch;
    // These counters supply only the keyframe numbers, so a failure prints them as 0 and leaves
    // the rest of the report intact.
    if (pjmedia_vid_stream_get_channel_stat(
            stream, PJ_FALSE, PJMEDIA_VID_CHANNEL_ENCODER | PJMEDIA_VID_CHANNEL_DECODER, &ch,
            PJ_FALSE) != PJ_SUCCESS)
        pj_bzero(&ch, sizeof(ch));
    if (!name)
        name = "";

    /* The stamps are the session's, as the audio stream's. */
    const Common c = common_of(stat.start_stamp, kSessionClock);
    const pjmedia_stream_rtcp_stat &r = stat.rtcp;
    char addr[kAddrText];
    char update[KO_CALL_LAST_UPDATE_TEXT_SIZE];
    char bytes[KO_CALL_BYTE_COUNT_TEXT_SIZE];
    if (dir & PJMEDIA_STREAM_DIR_DECODING) {
        // This title is at level 3, so the RX block keeps its stream name there; the matching
        // title of the encoding part is at level 4 and does not show.
        STREAM_LOG(3, "Decoding Video stream %s statistics:", name);
        STREAM_LOG(4, " Video Duration: %02ld:%02ld:%02ld.%03ld", c.duration.hours,
                   c.duration.minutes, c.duration.seconds, c.duration.msec);
        const int kind = media_addr_text(call, false, addr, sizeof(addr));
        last_update(r.rx, c, update, sizeof(update));
        byte_text(stat.rx_bytes, bytes);
        // The same base as in the audio report: packets received plus packets lost.
        const pj_uint64_t base = (pj_uint64_t)stat.rx_pkt + r.rx.loss;
        const Row lp = ms_row(r.rx.loss_period), jt = ms_row(r.rx.jitter), rtt = ms_row(r.rtt);
        // Two kinds of loss appear side by side. The first percentage covers the whole stream,
        // from the packet counts. The last and ema values are fractions in 256ths, scaled by 100 /
        // 256, so a stored 64 prints as 25.0%.
        STREAM_LOG(3,
                   " Video RX stat last update: %s\n"
                   "    Video RX total %d packets, %sB received, bitrate: %.1fkbps, src: %s "
                   "(%s), keyframes: %d (last size: %d pkts)\n"
                   "    Video RX pkt loss=%d (%3.1f%%, last %3.1f%%, ema %3.1f%%), dup=%d "
                   "(%3.1f%%), reorder=%d (%3.1f%%)%s\n"
                   "    Video       (msec)    min     avg     max     last    dev\n"
                   "    Video RX loss period: %7.3f %7.3f %7.3f %7.3f %7.3f%s\n"
                   "    Video RX jitter     : %7.3f %7.3f %7.3f %7.3f %7.3f%s",
                   update, (int)stat.rx_pkt, bytes, kbps(stat.rx_bytes, c.seconds), addr,
                   ko_call_stream_path_kind_text(kind),
                   (int)ch.dec.cnt[PJMEDIA_VID_DEC_KEY_FRAMES],
                   (int)ch.dec.cnt[PJMEDIA_VID_DEC_LAST_KEY_FRAME_PKTS], (int)r.rx.loss,
                   share(r.rx.loss, base),
                   stat.rx_loss_fraction * 100.0 / 256.0,
                   stat.rx_loss_fraction_ema * 100.0 / 256.0, (int)r.rx.dup,
                   share(r.rx.dup, base), (int)r.rx.reorder, share(r.rx.reorder, base), "",
                   lp.min, lp.mean, lp.max, lp.last, lp.dev, "", jt.min, jt.mean, jt.max,
                   jt.last, jt.dev, "");
        STREAM_LOG(4,
                   " Video RTT delay(ms)     : min:%7.3f mean:%7.3f max:%7.3f last:%7.3f "
                   "stddev:%7.3f%s",
                   rtt.min, rtt.mean, rtt.max, rtt.last, rtt.dev, "");
    }
    if (dir & PJMEDIA_STREAM_DIR_ENCODING) {
        STREAM_LOG(4, "Encoding Video stream %s statistics:", name);
        STREAM_LOG(4, " Video Duration: %02ld:%02ld:%02ld.%03ld", c.duration.hours,
                   c.duration.minutes, c.duration.seconds, c.duration.msec);
        // The address, update and byte texts are overwritten from here on, which is fine only
        // because the RX block has already been logged.
        const int kind = media_addr_text(call, true, addr, sizeof(addr));
        last_update(r.tx, c, update, sizeof(update));
        byte_text(stat.tx_bytes, bytes);
        // Failed sends count as attempts, as in the audio report, so the error share can't exceed
        // 100%.
        const pj_uint64_t base = (pj_uint64_t)stat.tx_pkt + r.tx_send_errors;
        const Row lp = ms_row(r.tx.loss_period), jt = ms_row(r.tx.jitter);
        // Unlike the video RX block this one carries a bwe, the RTCP average in bps divided by
        // 1000. The last and ema losses are in 256ths here as well.
        STREAM_LOG(3,
                   " Video TX stat last update: %s\n"
                   "    Video TX total %d packets, %sB sent, bitrate: %.1fkbps, bwe: %dkbps, "
                   "dst: %s (%s), keyframes: %d (last size: %d pkts)\n"
                   "    Video TX pkt loss=%d (%3.1f%%, last %3.1f%%, ema %3.1f%%), error=%d "
                   "(%3.1f%%), dup=%d (%3.1f%%), reorder=%d (%3.1f%%)%s\n"
                   "    Video       (msec)    min     avg     max     last    dev\n"
                   "    Video TX loss period: %7.3f %7.3f %7.3f %7.3f %7.3f%s\n"
                   "    Video TX jitter     : %7.3f %7.3f %7.3f %7.3f %7.3f%s",
                   update, (int)stat.tx_pkt, bytes, kbps(stat.tx_bytes, c.seconds),
                   (int)(r.tx.bwe_avg_bps / 1000), addr,
                   ko_call_stream_path_kind_text(kind),
                   (int)ch.enc.cnt[PJMEDIA_VID_ENC_KEY_FRAMES],
                   (int)ch.enc.cnt[PJMEDIA_VID_ENC_LAST_KEY_FRAME_PKTS], (int)r.tx.loss,
                   share(r.tx.loss, base),
                   stat.tx_loss_fraction * 100.0 / 256.0,
                   stat.tx_loss_fraction_ema * 100.0 / 256.0, (int)r.tx_send_errors,
                   share(r.tx_send_errors, base), (int)r.tx.dup, share(r.tx.dup, base),
                   (int)r.tx.reorder, share(r.tx.reorder, base), "", lp.min, lp.mean, lp.max,
                   lp.last, lp.dev, "", jt.min, jt.mean, jt.max, jt.last, jt.dev, "");
    }
    return PJ_SUCCESS;
}

namespace {

// Calls f for each connected participant while the stream lock is held, so the participants'
// streams are read under it. f must therefore be brief. Its status is dropped on purpose of the
// walk: one participant without a usable stream does not keep the others from being logged.
template <typename F> pj_status_t for_each_connected(ko_call_ctx_t *call, F f)
{
    // Tested before the lock is taken, so this return has nothing to release.
    if (!call)
        return PJ_EINVAL;
    ko_call_lock_set(KO_CALL_LOCK_STREAM);
    // A call without a group has no participants to visit and still returns success.
    if (call->group) {
        const unsigned n = ko_call_group_get_allocated_count(call->group);
        for (unsigned i = 0; i < n; ++i) {
            ko_call_participant_t *p = ko_call_group_get_participant(call->group, i);
            // A slot may be empty, so the pointer is tested before the state is read.
            if (p && p->info.state == kParticipantStateConnected)
                (void)f(p);
        }
    }
    // The only release of the lock. A return added between the lock and this line would leave it
    // held.
    ko_call_unlock_set(KO_CALL_LOCK_STREAM);
    return PJ_SUCCESS;
}

} // namespace

// A connected participant whose audio stream is null is passed on too; print_streams_stat logs
// that at level 4 and the walk continues. The result is therefore PJ_SUCCESS for any non-null
// call, even if nothing was printed.
PJ_DEF(pj_status_t) print_all_audio_streams_stat(ko_call_ctx_t *call)
{
    return for_each_connected(call, [call](ko_call_participant_t *p) {
        return print_streams_stat(call, p->audio.stream, p->info.device_raw_jid);
    });
}

// Covers only the first video entry of each participant; streams in further entries are not logged
// here.
PJ_DEF(pj_status_t) print_all_video_streams_stat(ko_call_ctx_t *call)
{
    return for_each_connected(call, [call](ko_call_participant_t *p) {
        return print_vid_streams_stat(call, p->video[0].stream, p->info.device_raw_jid);
    });
}

namespace {

// Shared by the audio and video printers. The label is "Audio-" or "Video-" followed by the name,
// or the bare kind when name is null.
pj_status_t print_jb_state(const pjmedia_jb_state &s, const char *kind, const char *name)
{
    char label[kJbLabel];
    if (name) {
        const int len = pj_sprintf_s(label, sizeof(label), "%s-%s", kind, name);
        // A label of 90 characters or more would be cut, so the whole state line is given up and
        // the caller gets PJ_ETOOSMALL.
        if (len < 0 || (pj_size_t)len >= sizeof(label)) {
            STREAM_LOG(1, "pj_sprintf_s error %d, at %s:%u", len, __FILE__, (unsigned)__LINE__);
            return PJ_ETOOSMALL;
        }
    } else {
        (void)pj_strcpy_s(label, sizeof(label), kind);
    }
    // Some printed names differ from their fields: shrink_discard is discard_total, target_size is
    // level_target, and the last burst figure is eff_level. The prefetch triple runs min, max,
    // current, unlike the min/avg/max order of the delay and burst groups.
    STREAM_LOG(4,
               "%s JB state: lost: %d, discard: %d, empty: %d, shrink_discard: %d, stretch: %d, "
               "eff size: %d, target_size: %d, min_size: %u, delay: "
               "(min/avg/max/last/dev)=%d/%d/%d/%d/%d ms, burst: "
               "(min/avg/max/last/dev/eff)=%d/%d/%d/%d/%d/%d frames, prefetch: %d/%d/%d, "
               "gets: %d, puts: %d",
               label, (int)s.lost, (int)s.discard, (int)s.empty, (int)s.discard_total,
               (int)s.stretch, (int)s.eff_size, (int)s.level_target,
               (unsigned)s.min_delay_frames,
               (int)s.min_delay, (int)s.avg_delay, (int)s.max_delay, (int)s.last_delay,
               (int)s.dev_delay, (int)s.min_burst, (int)s.avg_burst, (int)s.max_burst,
               (int)s.last_burst, (int)s.dev_burst, (int)s.eff_level, (int)s.min_prefetch,
               (int)s.max_prefetch, (int)s.prefetch, (int)s.gets, (int)s.puts);
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) print_audio_jb_state(pjmedia_stream *stream, const char *name)
{
    pjmedia_jb_state s;
    pj_status_t st = pjmedia_stream_get_jb_state(stream, &s);
    // s is not initialised, so it may be read only after the getter has succeeded. The getter's
    // own status is handed back to the caller.
    if (st != PJ_SUCCESS) {
        STREAM_LOG(1, "Error getting jb state: %d", st);
        return st;
    }
    return print_jb_state(s, "Audio", name);
}

PJ_DEF(pj_status_t) print_video_jb_state(pjmedia_vid_stream *stream, const char *name)
{
    pjmedia_jb_state s;
    pj_status_t st = pjmedia_vid_stream_get_stat_jbuf(stream, &s);
    // Same rule as for audio: on failure s stays unread, the error is logged at level 1 and the
    // status is returned.
    if (st != PJ_SUCCESS) {
        STREAM_LOG(1, "Error getting video jb state: %d", st);
        return st;
    }
    return print_jb_state(s, "Video", name);
}

// A null param stands for a call with no negotiated codec and gives PJ_ENOTFOUND. The conference
// bridge rate comes from the caller and is printed next to the codec's clock rate, so a difference
// between the two shows in one line. The bps figure is the average, with the minimum and maximum
// in brackets.
PJ_DEF(pj_status_t) print_audio_codec_params(const pjmedia_codec_param *param,
                                             int conf_sample_rate)
{
    if (!param) {
        STREAM_LOG(1, "No negotiated audio codec");
        return PJ_ENOTFOUND;
    }
    STREAM_LOG(3,
               "Using audio codec params: PT: %d, audio stream sample_rate: %d, conf bridge "
               "sample_rate: %d, channel_count: %d, bps: %d (%d-%d)\n",
               (int)param->info.pt, (int)param->info.clock_rate, conf_sample_rate,
               (int)param->info.channel_cnt, (int)param->info.avg_bps,
               (int)param->info.min_bps, (int)param->info.max_bps);
    return PJ_SUCCESS;
}
