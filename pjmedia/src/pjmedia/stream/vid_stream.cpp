/* The video stream's records: creation and destruction, the clock and
 * event posting every file of the stream uses. */
#include "vid_stream_int.h"

#include <pjmedia/ratecontrol/ko_rtc_system_info.h>
#include <pjmedia/video/vid_util.h>

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/rand.h>
#include <pj/string.h>

#include <cstdio>
#include <cstring>
#include <new>

// Builds a video stream record and takes it down again, and supplies the clock, event posting and
// size arithmetic that go with it. Creation places the record in a pool, then runs a fixed
// sequence in which later steps use what earlier ones stored: the codec and its parameters come
// first, then the locks, the sizes derived from the checked format, the channels, and the
// transport, FEC and statistics. A step that fails simply returns its status, and one teardown
// routine undoes whatever exists by testing pointers and flags in the record. Destroying a
// finished stream runs that same routine. Plain memory is not freed piece by piece but goes with
// the pool.
#define THIS_FILE "vid_stream.c"

namespace {

const unsigned kJbFrameSize = 1480;
const unsigned kChunkBytes = 2000;
const unsigned kMinChunks = 30;
const unsigned kJbFallbackMs = 500;
const unsigned kKeyFrameThrottleMs = 400;
const unsigned kChannelBufExtra = 128;
const unsigned kChannelBufExtraExt = 628;   /* with the "TO", "VO" or "CN" extensions */
const unsigned kChannelBufCnameExtra = 120;
const pj_uint32_t kPortSignature = PJMEDIA_FOURCC('P', 'V', 'S', 'T');
const unsigned kPoolSize = 1000;
/* The media framework's "codec failed": no codec manager to ask. */
const pj_status_t kNoCodecMgr = 220081;

/* The peer text from its sixth character on (the part after the JID's
 * fixed prefix), or "" when it is shorter. */
const char *peer_tail(const pjmedia_vid_stream_info *info)
{
    // The length is capped at the size of the field. With "abcdefg" the result is "fg"; with
    // "abcde" n is 5 and the result is the empty string, so a caller can print the result without
    // testing for null.
    const size_t n = strnlen(info->peer, sizeof(info->peer));
    return n > 5 ? info->peer + 5 : "";
}

const char *scheme_name(unsigned scheme)
{
    // The array position is the scheme number, so the order matters; a number past the end gives
    // "unknown" instead of reading outside the table.
    static const char *const kNames[] = {"none", "h26x", "vpx", "vpx_h26x"};
    return scheme < PJ_ARRAY_SIZE(kNames) ? kNames[scheme] : "unknown";
}

/* 18 characters in the user-at-host form: 5 hex digits, "@ko", 6 hex
 * digits, ".vid". */
void make_cname(char *out)
{
    // Masking the random number with 15 gives an index of 0 to 15, which stays within the sixteen
    // digits. The text is 5 + 3 + 6 + 4 = 18 characters, so out must have room for 19 bytes with
    // the terminator.
    static const char kHex[] = "0123456789abcdef";
    unsigned n = 0;
    for (int i = 0; i < 5; ++i)
        out[n++] = kHex[pj_rand() & 15];
    out[n++] = '@';
    out[n++] = 'k';
    out[n++] = 'o';
    for (int i = 0; i < 6; ++i)
        out[n++] = kHex[pj_rand() & 15];
    std::memcpy(out + n, ".vid", 4);
    n += 4;
    out[n] = '\0';
}

pj_status_t make_mutex(pjmedia_vid_stream *s, const char *name, ko_mutex_t **out)
{
    /* Outside the engine's order: the stream's own, taken in the order the
     * record's header gives and never across a call up the chain. */
    return ko_mutex_create_recursive(s->pool, name, KO_MUTEX_UNCHECKED, out);
}

// Lets the user of the decoding port hold the same mutex that guards decoding. The stream is found
// through pdata, which create_channel sets; once teardown has cleared dec_mutex the call answers
// PJ_EINVAL. The mutex is recursive, so a thread holding it here may take it again further down,
// with one unlock for each lock.
pj_status_t dec_port_lock(pjmedia_port *port)
{
    pjmedia_vid_stream *s = static_cast<pjmedia_vid_stream *>(port->port_data.pdata);
    return s && s->dec_mutex ? ko_mutex_lock(s->dec_mutex) : PJ_EINVAL;
}

pj_status_t dec_port_unlock(pjmedia_port *port)
{
    pjmedia_vid_stream *s = static_cast<pjmedia_vid_stream *>(port->port_data.pdata);
    return s && s->dec_mutex ? ko_mutex_unlock(s->dec_mutex) : PJ_EINVAL;
}

// user_data is the stream pointer that create_fec registers together with this function.
void on_fec_recovered(void *user_data, const pj_uint8_t *pkt, unsigned len)
{
    vid_stream_on_fec_recovered(user_data, pkt, len);
}

// The channel is constructed in zeroed pool memory, so it must never be passed to delete. Its
// storage goes with the pool, and teardown only destroys objects the channel refers to.
pjmedia_vid_channel *alloc_channel(pj_pool_t *pool)
{
    void *mem = pj_pool_calloc(pool, 1, sizeof(pjmedia_vid_channel));
    return mem ? new (mem) pjmedia_vid_channel() : nullptr;
}

// Makes the channel of one direction. The encoding one gets an output buffer and put_frame; the
// decoding one gets get_frame, the port lock and, with simulcast decoding, a packet cache.
// s->param must already be set, and for encoding s->frame_size too, because the buffer size is
// computed from it.
pj_status_t create_channel(pjmedia_vid_stream *s, unsigned dir, pjmedia_vid_channel **out)
{
    const bool enc = dir == PJMEDIA_VID_STREAM_DIR_ENCODING;
    pjmedia_vid_channel *ch = alloc_channel(s->pool);
    if (!ch)
        return PJ_ENOMEM;
    const int n = std::snprintf(ch->port_name, sizeof(ch->port_name), "%s%s",
                                enc ? "vid_enc_" : "vid_dec_", peer_tail(&s->info));
    if (n < 0) {
        PJ_LOG(2, (s->name, "create_channel error creating channel name"));
        return PJ_EINVAL;
    }
    ch->stream = s;
    ch->dir = dir;
    // A channel starts paused, so no media is meant to flow until the API pause flag is taken
    // away.
    ch->paused = VID_STREAM_PAUSE_API;
    ch->pt = enc ? s->info.tx_pt : s->info.rx_pt;

    if (enc) {
        // Any one of the three low bits selects the larger headroom in full; the bits do not add
        // up. A mask of 1 and a mask of 7 both give frame_size + 628, a mask of 0 gives frame_size
        // + 128.
        const bool big_ext = (s->info.ext_mask & 0x7u) != 0;
        pj_size_t size = s->frame_size + (big_ext ? kChannelBufExtraExt : kChannelBufExtra);
        // The floor keeps the buffer large enough for a full-length CNAME plus 120 bytes even when
        // the frame size is tiny.
        size = PJ_MAX(size, (pj_size_t)(VID_STREAM_CNAME_LEN + kChannelBufCnameExtra));
        ch->buf = static_cast<pj_uint8_t *>(pj_pool_alloc(s->pool, size));
        if (!ch->buf)
            return PJ_ENOMEM;
        ch->buf_size = size;
    }

    pj_status_t st = vid_stream_setup_rtp_sessions(s, ch);
    if (st != PJ_SUCCESS)
        return st;

    if (!enc && s->info.simulcast_decoding_enabled) {
        st = ko_rx_packet_cache_create(s->pool, "vid_rx_pkt_cache",
                                       s->info.probation_min_sequential, &ch->rx_cache);
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (s->name, "Failed to create rx packet cache for stream %s", s->name));
            return st;
        }
    }

    // This is a copy, so putting the raw format id on the encoding port leaves s->param->enc_fmt
    // as the codec needs it. The port takes raw pictures in, while the log line further down reads
    // the codec's own format from s->param.
    pjmedia_format fmt = enc ? s->param->enc_fmt : s->param->dec_fmt;
    if (enc)
        fmt.id = s->param->raw_fmt_id;
    // pj_str copies nothing: the name points into the channel's own array, which lives as long as
    // the pool does.
    pj_str_t name = pj_str(ch->port_name);
    st = pjmedia_port_info_init2(&ch->port.info, &name, kPortSignature,
                                 enc ? PJMEDIA_DIR_ENCODING : PJMEDIA_DIR_DECODING, &fmt);
    if (st != PJ_SUCCESS)
        return st;
    // The port callbacks have only the port to go by; dec_port_lock and dec_port_unlock get back
    // to the stream through this pointer.
    ch->port.port_data.pdata = s;
    if (enc) {
        ch->port.put_frame = &vid_stream_put_frame;
    } else {
        ch->port.get_frame = &vid_stream_get_frame;
        ch->port.lock = &dec_port_lock;
        ch->port.unlock = &dec_port_unlock;
    }

    const pjmedia_format &cf = enc ? s->param->enc_fmt : s->param->dec_fmt;
    const pjmedia_video_format_detail &vd = cf.det.vid;
    const pj_uint32_t fcc = cf.id;
    // The format id holds its first character in the lowest byte, so the bytes are taken from the
    // low end up and closed with a terminator to be printed as text.
    const char fourcc[5] = {(char)(fcc & 0xFF), (char)((fcc >> 8) & 0xFF),
                            (char)((fcc >> 16) & 0xFF), (char)(fcc >> 24), '\0'};
    const pj_str_t &en = s->info.codec_info.encoding_name;
    PJ_LOG(4, (s->name, "%s channel created %dx%d %s%s%.*s %d/%d(~%d)fps",
               enc ? "Encoding" : "Decoding", (int)vd.size.w, (int)vd.size.h, fourcc,
               enc ? "->" : "<-", (int)en.slen, en.ptr ? en.ptr : "", (int)vd.fps.num,
               (int)vd.fps.denum, vd.fps.denum ? (int)(vd.fps.num / vd.fps.denum) : 0));
    if (!enc) {
        s->dc.fps = vd.fps;
        s->dec_fps = vd.fps;
    }
    *out = ch;
    return PJ_SUCCESS;
}

/* Steps 1 to 6: the codec, named and opened. */
pj_status_t open_codec(pjmedia_vid_stream *s)
{
    // Gets the codec and gives the stream parameters of its own. This has to run first, since the
    // format check, the sizes and both channels read s->param.
    pj_status_t st = pjmedia_vid_codec_mgr_alloc_codec(s->codec_mgr, &s->info.codec_info,
                                                       &s->codec);
    if (st != PJ_SUCCESS) {
        // Teardown closes and returns whatever s->codec points to, so the pointer must be null
        // when no codec was obtained.
        s->codec = nullptr;
        return st;
    }
    // In both branches the parameters are cloned into the stream's pool. The defaults sit on the
    // stack and would vanish on return, and the caller's set must not be altered by the fields
    // written below.
    if (!s->info.codec_param) {
        pjmedia_vid_codec_param def;
        std::memset(&def, 0, sizeof(def));
        st = pjmedia_vid_codec_mgr_get_default_param(s->codec_mgr, &s->info.codec_info, &def);
        if (st != PJ_SUCCESS)
            return st;
        s->param = pjmedia_vid_codec_param_clone(s->pool, &def);
    } else {
        s->param = pjmedia_vid_codec_param_clone(s->pool, s->info.codec_param);
    }
    if (!s->param)
        return PJ_ENOMEM;
    // From here on the info copy refers to the stream's clone, so the caller's parameter block is
    // no longer needed through it.
    s->info.codec_param = s->param;

    char enc_txt[64] = "NONE", dec_txt[64] = "NONE";
    if (s->info.dir & PJMEDIA_VID_STREAM_DIR_ENCODING)
        (void)pjmedia_format_to_str(&s->param->enc_fmt, enc_txt, sizeof(enc_txt));
    if (s->info.dir & PJMEDIA_VID_STREAM_DIR_DECODING)
        (void)pjmedia_format_to_str(&s->param->dec_fmt, dec_txt, sizeof(dec_txt));
    PJ_LOG(4, (s->name, "pjmedia_vid_stream_create %s, codec scheme: %s; Enc %s; Dec %s",
               s->name, scheme_name(s->info.codec_scheme), enc_txt, dec_txt));

    // These fields are written before create_steps opens the codec with the same parameters;
    // setting them later would miss the open call. A core count of zero or less is raised to 1.
    s->param->dir = (pjmedia_dir)s->info.dir;
    const int cores = ko_rtc::SystemInfo::GetMaxCpuCores();
    s->param->cpu_cores = cores > 0 ? (unsigned)cores : 1u;
    s->param->standard_formats = s->info.standard_formats;
    return PJ_SUCCESS;
}

/* Steps 7 and 8, after the format was checked. */
void size_from_format(pjmedia_vid_stream *s, const pjmedia_video_format_detail &vd)
{
    // Derives the sizes and timing the channels are built from. create_steps has already refused a
    // zero fps term, which the divisions here rely on.
    s->frame_size = vid_stream_calc_frame_size(vd.size.w, vd.size.h);
    s->created_ms = vid_stream_now_ms();
    const unsigned clock_rate = s->info.codec_info.clock_rate;
    // Timestamp units per frame, rounded down: 90000 at 30/1 gives 3000, and at 30000/1001 gives
    // 3003. The product is taken in 64 bits because clock rate times denominator can pass 32 bits.
    // The frame time below is 33 ms in both cases.
    s->ts_step = (pj_uint32_t)((pj_uint64_t)clock_rate * vd.fps.denum / vd.fps.num);
    s->frame_ms = (pj_uint32_t)(1000ull * vd.fps.denum / vd.fps.num);
    (void)pj_get_timestamp_freq(&s->ts_freq);

    // A cap of 0 means none was given, and the format's maximum takes its place. In mode 1 the cap
    // is also raised to three times the average rate: with an average of 500000, a cap of 1000000
    // becomes 1500000. The tripled value is held to 32 bits before it is stored.
    pj_uint32_t cap = s->info.bitrate_cap ? s->info.bitrate_cap : vd.max_bps;
    const pj_uint64_t triple = 3ull * vd.avg_bps;
    if (s->info.bitrate_cap_mode == 1 && cap < triple)
        cap = (pj_uint32_t)PJ_MIN(triple, (pj_uint64_t)0xFFFFFFFFu);
    s->info.bitrate_cap = cap;
}

pj_status_t create_encoding(pjmedia_vid_stream *s)
{
    pj_status_t st = create_channel(s, PJMEDIA_VID_STREAM_DIR_ENCODING, &s->enc);
    if (st != PJ_SUCCESS)
        return st;
    // The MTU is the one step here whose failure does not stop creation; it is logged and the
    // stream carries on.
    st = vid_stream_change_encode_mtu(s, s->info.mtu, s->info.af);
    if (st != PJ_SUCCESS)
        PJ_LOG(4, (s->name, "Encode MTU %u not taken: %d", s->info.mtu, st));
    if (s->info.stream_cache_entries) {
        st = ko_stream_cache_create(s->pool, s->info.stream_cache_entries,
                                    VID_STREAM_CACHE_ENTRY, &s->stream_cache);
        if (st != PJ_SUCCESS)
            return st;
    }
    return PJ_SUCCESS;
}

pj_status_t create_decoding(pjmedia_vid_stream *s, pjmedia_video_format_detail vd)
{
    pj_status_t st = create_channel(s, PJMEDIA_VID_STREAM_DIR_DECODING, &s->dec);
    if (st != PJ_SUCCESS)
        return st;
    // The jitter buffer counts packets, not pictures, so the millisecond settings are first turned
    // into packet counts. The frame array then gets room for two pictures' worth: 30 packets per
    // frame make 60 entries.
    vid_stream_jb_size jb;
    st = vid_stream_calc_jb_size(s->frame_size, &vd.fps, s->info.jb_init, s->info.jb_min_pre,
                                 s->info.jb_max_pre, s->info.jb_max, &jb);
    if (st != PJ_SUCCESS)
        return st;
    s->chunks_per_frame = jb.chunks;
    s->rx_frame_cnt = 2 * jb.chunks;
    s->rx_frames = static_cast<pjmedia_frame *>(
        pj_pool_calloc(s->pool, s->rx_frame_cnt, sizeof(pjmedia_frame)));
    if (!s->rx_frames)
        return PJ_ENOMEM;
    st = pjmedia_jbuf_create(s->pool, s->name, kJbFrameSize, s->frame_ms,
                             s->info.codec_info.clock_rate, jb.max_count, 100.0f, 0, 0, 0.0f, 0,
                             0.0f, 0, PJ_TRUE, PJ_FALSE, PJ_FALSE, &s->jb);
    if (st != PJ_SUCCESS)
        return st;
    st = pjmedia_jbuf_set_adaptive(s->jb, jb.init_prefetch, jb.min_prefetch, jb.max_prefetch);
    if (st == PJ_SUCCESS)
        st = pjmedia_jbuf_set_discard(s->jb, 0);
    if (st != PJ_SUCCESS)
        return st;
    // With a percentage of exactly zero no estimator is made and s->reorder stays null.
    if (s->info.reorder_pct != 0.0f) {
        st = pkt_reorder_estimator_create(s->pool, s->name, s->info.reorder_pct, &s->reorder);
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (s->name, "Failed to create seq stat %d", st));
            return st;
        }
    }
    st = ko_pkt_loss_recovery_helper_create(s->pool, &s->plrh);
    if (st != PJ_SUCCESS)
        return st;
    ko_pkt_loss_recovery_helper_set_config(s->plrh, &s->info.plrh);
    return PJ_SUCCESS;
}

void attach_estimator(pjmedia_vid_stream *s)
{
    if (!(s->info.dir & PJMEDIA_VID_STREAM_DIR_DECODING) || !s->info.bwe)
        return;
    // Bandwidth estimation is optional: a failed attach is logged, info.bwe is cleared and
    // creation goes on. s->bwe is set only after the attach has worked, so a non-null value there
    // comes with a valid bwe_stream.
    s->bwe_stream = bwe_attach_stream(s->info.bwe, s->info.codec_info.clock_rate, PJ_FALSE);
    if (!s->bwe_stream) {
        PJ_LOG(2, (s->name, "Video stream failed to attach to bandwidth estimator %x",
                   (unsigned)(pj_size_t)s->info.bwe));
        s->info.bwe = nullptr;
        return;
    }
    s->bwe = s->info.bwe;
    (void)bwe_stream_configure_bitrates(s->bwe_stream, (pj_int32_t)s->info.min_bwe,
                                        (pj_int32_t)s->info.max_bwe);
    if (s->info.init_bwe)
        bwe_stream_set_bwe(s->bwe_stream, s->info.init_bwe, (pj_uint32_t)vid_stream_now_ms());
}

pj_status_t create_fec(pjmedia_vid_stream *s)
{
    // The settings are copied into the stream and the sender is made from that copy. The receiver
    // gets the stream as callback data, so a recovered packet finds its way back through
    // on_fec_recovered.
    s->fec = s->info.fec;
    pjmedia_rtp_fec_params p;
    p.rate = s->fec.rate;
    p.max_frames = s->fec.max_frames;
    p.min_fec_pkts = s->fec.min_fec_pkts;
    p.mode = s->fec.mode;
    pj_status_t st = pjmedia_rtp_fec_sender_create(&p, s->pool, &s->fec_sender);
    if (st != PJ_SUCCESS)
        return st;
    return pjmedia_rtp_fec_receiver_create(s->pool, &on_fec_recovered, s, &s->fec_receiver);
}

// Runs the creation steps in the order their results are needed and stops at the first failure
// without cleaning up; pjmedia_vid_stream_create then calls teardown.
pj_status_t create_steps(pjmedia_vid_stream *s)
{
    pj_status_t st = open_codec(s);
    if (st != PJ_SUCCESS)
        return st;

    /* Step 5: the detail the sizes come from, checked before anything
     * divides by its terms (a frame must last at least 1 ms). */
    const bool enc_only = s->info.dir == PJMEDIA_VID_STREAM_DIR_ENCODING;
    // The encoding format counts only when the stream does nothing but encode; a two-way stream
    // takes its sizes from the decoding format. The detail is copied before the codec opens, so a
    // size changed by opening does not reach these calculations.
    pjmedia_video_format_detail vd = enc_only ? s->param->enc_fmt.det.vid
                                              : s->param->dec_fmt.det.vid;
    // The third test refuses frames shorter than 1 ms: 1000/1 fps passes, 1001/1 does not. Without
    // it frame_ms would come out as 0, and the jitter buffer sizes are divided by the frame time.
    if (vd.fps.num == 0 || vd.fps.denum == 0 || 1000ull * vd.fps.denum < vd.fps.num ||
        s->info.codec_info.clock_rate < 1000) {
        PJ_LOG(2, (s->name, "Video stream refuses fps %u/%u at clock rate %u", vd.fps.num,
                   vd.fps.denum, s->info.codec_info.clock_rate));
        return PJ_EINVAL;
    }

    make_cname(s->cname);
    struct
    {
        const char *name;
        ko_mutex_t **m;
    } mutexes[] = {{"vid-encode", &s->enc_mutex},
                   {"vid-decode", &s->dec_mutex},
                   {"vid-fec", &s->fec_mutex},
                   {"vid-event", &s->event_mutex},
                   {"vid-rtcp-state", &s->rtcp_mutex}};
    // If one creation fails, the mutexes after it stay null, and teardown destroys only those that
    // are not.
    for (auto &m : mutexes) {
        st = make_mutex(s, m.name, m.m);
        if (st != PJ_SUCCESS)
            return st;
    }
    // Keeps the requested encoding format, because opening may write a different size into
    // s->param; the comparison below needs the value from before.
    const pjmedia_format enc_fmt = s->param->enc_fmt;
    st = pjmedia_vid_codec_init(s->codec, s->pool);
    if (st == PJ_SUCCESS)
        st = pjmedia_vid_codec_open(s->codec, s->param);
    if (st != PJ_SUCCESS)
        return st;
    // Set only after a successful open. Teardown closes the codec only when this is set, but hands
    // it back to the manager in either case.
    s->codec_open = PJ_TRUE;
    /* An encoder may open at its largest size so that it can grow later;
     * it runs at the format's from the start. */
    if ((s->info.dir & PJMEDIA_VID_STREAM_DIR_ENCODING) &&
        std::memcmp(&enc_fmt.det.vid.size, &s->param->enc_fmt.det.vid.size,
                    sizeof(enc_fmt.det.vid.size)) != 0) {
        s->param->enc_fmt.det.vid.size = enc_fmt.det.vid.size;
        st = pjmedia_vid_codec_modify(s->codec, s->param);
        if (st != PJ_SUCCESS)
            return st;
    }
    // Without an event manager the stream goes on and receives no codec events. The busy counter
    // registered here is what teardown waits on before it lets the codec go.
    s->evt_mgr = pjmedia_event_mgr_instance();
    if (s->evt_mgr) {
        st = pjmedia_event_subscribe2(s->evt_mgr, &vid_stream_on_codec_event, s, s->codec,
                                      &s->codec_ev_busy);
        if (st != PJ_SUCCESS)
            return st;
        s->codec_subscribed = PJ_TRUE;
    }

    // Has to come before the channels: frame_size sets the encoding buffer and the packets per
    // frame, and frame_ms goes to the jitter buffer.
    size_from_format(s, vd);

    if (s->info.dir & PJMEDIA_VID_STREAM_DIR_ENCODING) {
        st = create_encoding(s);
        if (st != PJ_SUCCESS)
            return st;
    }
    if (s->info.dir & PJMEDIA_VID_STREAM_DIR_DECODING) {
        st = create_decoding(s, vd);
        if (st != PJ_SUCCESS)
            return st;
    }

    s->rtcp_buf = static_cast<pj_uint8_t *>(pj_pool_alloc(s->pool, VID_STREAM_RTCP_BUF));
    if (!s->rtcp_buf)
        return PJ_ENOMEM;

    if (s->tp) {
        st = vid_stream_attach_transport(s);
        if (st != PJ_SUCCESS)
            return st;
    }

    attach_estimator(s);
    st = create_fec(s);
    if (st != PJ_SUCCESS)
        return st;

    s->keyframe_throttle_ms = kKeyFrameThrottleMs;
    s->fir_throttle_ms = VID_STREAM_FIR_THROTTLE_MS;
    s->dropper = vid_frame_dropper_create(s->pool);
    if (!s->dropper)
        return PJ_ENOMEM;
    s->tx.in_idx = s->tx.in_cnt = 0;
    st = vid_stream_stat_init(s);
    if (st != PJ_SUCCESS)
        return st;
    // The record starts out zeroed, and 0 could pass for a real index or time, so -1 stands for
    // nothing seen yet.
    s->dc.last_tl0picidx = -1;
    s->dc.last_altr_index = -1;
    s->rc.last_key_request_ms = -1;
    s->nack_enabled = s->info.strm_param.nack_enabled ? PJ_TRUE : PJ_FALSE;
    s->zero_rate = s->info.zero_rate_sig_mode == PJMEDIA_VID_ZERO_RATE_ALWAYS_MODE
                       ? kZeroRateStateAdded
                   : s->info.zero_rate_sig_mode == PJMEDIA_VID_ZERO_RATE_WAIT_PEER_MODE
                       ? kZeroRateStateWaitPeer
                       : kZeroRateStateNone;

    if (s->info.fast_ramp) {
        // When the stream goes both ways the receive SSRC is tracked; the send SSRC is used only
        // if nothing is decoded.
        const bool dec = s->info.dir & PJMEDIA_VID_STREAM_DIR_DECODING;
        (void)fast_ramp_controller_set_tracked_ssrc(s->info.fast_ramp,
                                                    dec ? s->info.rx_ssrc : s->info.tx_ssrc);
    }
    return PJ_SUCCESS;
}

/* Everything creation may have made, in the order destroy takes it down;
 * safe on a stream that creation left half made. */
void teardown(pjmedia_vid_stream *s)
{
    s->info.fast_ramp = nullptr;
    // The transport goes first, while the channels, locks and buffers that its packets use still
    // exist.
    if (s->tp)
        (void)vid_stream_detach_transport(s);
    s->tp = nullptr;

    // Unregistering needs the controller that holds the extenders, so pb_owner is cleared only
    // after the loop.
    if (s->pb_owner) {
        for (unsigned i = 0; i < s->pb_cnt; ++i)
            (void)probing_controller_unregister_extender(s->pb_owner, s->pb_ext[i]);
    }
    s->pb_cnt = 0;
    s->pb_owner = nullptr;

    // Must happen while s->codec is still valid, since the subscription is identified by the codec
    // as well as by handler and stream.
    if (s->codec_subscribed) {
        (void)pjmedia_event_unsubscribe(s->evt_mgr, &vid_stream_on_codec_event, s, s->codec);
        /* The event thread may still be inside the handler with this
         * stream; waited for with no stream lock held, so the handler may
         * take any. */
        while (__atomic_load_n(&s->codec_ev_busy, __ATOMIC_ACQUIRE) != 0)
            pj_thread_sleep(0);
    }
    s->codec_subscribed = PJ_FALSE;
    {
        /* No decode may run while the codec closes. */
        vid_stream_lock dec(s->dec_mutex);
        if (s->codec) {
            if (s->codec_open)
                (void)pjmedia_vid_codec_close(s->codec);
            (void)pjmedia_vid_codec_mgr_dealloc_codec(s->codec_mgr, s->codec);
        }
        s->codec = nullptr;
        s->codec_open = PJ_FALSE;
    }
    // Destroyed outside the block above so that the guard has already released it.
    if (s->dec_mutex)
        (void)ko_mutex_destroy(s->dec_mutex);
    s->dec_mutex = nullptr;

    if (s->stream_cache)
        (void)ko_stream_cache_destroy(s->stream_cache);
    s->stream_cache = nullptr;
    // A one-way stream has only one of the two channels, hence the null tests. The channels
    // themselves stay in the pool.
    for (pjmedia_vid_channel *ch : {s->enc, s->dec}) {
        if (ch && ch->rx_cache)
            (void)ko_rx_packet_cache_destroy(ch->rx_cache);
        if (ch)
            ch->rx_cache = nullptr;
    }
    for (ko_mutex_t **m : {&s->enc_mutex, &s->fec_mutex, &s->event_mutex, &s->rtcp_mutex}) {
        if (*m)
            (void)ko_mutex_destroy(*m);
        *m = nullptr;
    }
    if (s->jb)
        (void)pjmedia_jbuf_destroy(s->jb);
    s->jb = nullptr;
    // The sender is destroyed through its own operation table, and a sender without a destroy
    // entry is just dropped.
    if (s->fec_sender && s->fec_sender->op && s->fec_sender->op->destroy)
        (void)s->fec_sender->op->destroy(s->fec_sender);
    s->fec_sender = nullptr;
    if (s->fec_receiver)
        (void)pjmedia_rtp_fec_receiver_destroy(s->fec_receiver);
    s->fec_receiver = nullptr;
    if (s->dropper)
        (void)vid_frame_dropper_destroy(s->dropper);
    s->dropper = nullptr;
}

} // namespace

// Milliseconds on the meter clock counted from its zero point, not the time of day. A failed clock
// read gives 0, which a caller cannot tell from a real zero.
pj_uint64_t vid_stream_now_ms(void)
{
    pj_timestamp now;
    if (meter_clock_now(&now) != PJ_SUCCESS)
        return 0;
    return meter_clock_ms_between(0, now.u64);
}

// Builds an event and posts it to the default event manager. The payload is copied into the
// event's own buffer, so the caller's data may be a local variable; one larger than that buffer
// gives PJ_ETOOBIG and nothing is published. A named event also carries the peer text, and a null
// publisher means the stream itself.
pj_status_t vid_stream_post_event(pjmedia_vid_stream *stream, pjmedia_event_type type,
                                  const void *data, pj_size_t len, pj_bool_t named,
                                  void *publisher)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    pjmedia_event ev;
    if (named)
        pjmedia_event_init_named(&ev, type, stream->info.peer, nullptr, stream);
    else
        pjmedia_event_init(&ev, type, nullptr, stream);
    if (len > sizeof(ev.data.buf))
        return PJ_ETOOBIG;
    if (data && len)
        std::memcpy(ev.data.buf, data, len);
    return pjmedia_event_publish(nullptr, publisher ? publisher : stream, &ev,
                                 PJMEDIA_EVENT_PUBLISH_POST_EVENT);
}

unsigned vid_stream_calc_frame_size(unsigned width, unsigned height)
{
    // Four bytes per pixel, computed in 64 bits: 640x480 comes to 1228800. A zero dimension or a
    // result above the maximum yields the maximum, so the answer is never zero-sized because of an
    // unknown picture size.
    const pj_uint64_t size = 4ull * width * height;
    return size == 0 || size > VID_STREAM_MAX_FRAME_SIZE ? VID_STREAM_MAX_FRAME_SIZE
                                                         : (unsigned)size;
}

pj_status_t vid_stream_calc_jb_size(unsigned frame_size, const pjmedia_ratio *fps, int jb_init,
                                    int jb_min_pre, int jb_max_pre, int jb_max,
                                    vid_stream_jb_size *out)
{
    if (!fps || !out || fps->num == 0 || fps->denum == 0)
        return PJ_EINVAL;
    // Whole milliseconds per frame, 33 at 30 fps. Zero is refused because packets() divides by it,
    // and anything above the int range because it is compared with signed settings.
    const pj_uint64_t frame_ms = 1000ull * fps->denum / fps->num;
    if (frame_ms == 0 || frame_ms > 0x7FFFFFFF)
        return PJ_EINVAL;
    const int ptime = (int)frame_ms;
    // Packets assumed per frame, at least 30: a frame size of 1228800 gives 614, while 40000 would
    // give 20 and is raised to 30.
    const unsigned chunks = PJ_MAX(frame_size / kChunkBytes, kMinChunks);
    /* In packets: ms x packets per frame / ms per frame. */
    auto packets = [&](int ms) { return (unsigned)((pj_uint64_t)ms * chunks / (unsigned)ptime); };
    out->chunks = chunks;
    // A setting shorter than one frame, negatives included, counts as not given and takes a
    // default, so packets() never sees a negative time. With 30 packets and 33 ms per frame, a
    // missing maximum becomes 500 * 30 / 33 = 454, the missing maximum prefetch four fifths of
    // that, 363, the minimum prefetch 1 and the initial one 0. A maximum prefetch of 100 ms gives
    // 90.
    out->max_count = jb_max < ptime ? packets((int)kJbFallbackMs) : packets(jb_max);
    out->min_prefetch = jb_min_pre < ptime ? 1u : packets(jb_min_pre);
    out->max_prefetch = jb_max_pre < ptime ? out->max_count * 4 / 5 : packets(jb_max_pre);
    out->init_prefetch = jb_init < ptime ? 0u : packets(jb_init);
    return PJ_SUCCESS;
}

// Creates a stream in the caller's pool, or in one of its own when pool is null. *out is written
// only on success. On failure an own pool is released, while memory taken from a caller's pool
// stays there until the caller releases it.
PJ_DEF(pj_status_t) pjmedia_vid_stream_create(pjmedia_endpt *endpt, pj_pool_t *pool,
                                              const pjmedia_vid_stream_info *info,
                                              pjmedia_transport *tp, void *user_data,
                                              pjmedia_vid_stream **out)
{
    if (!endpt || !info || !out)
        return PJ_EINVAL;
    pj_pool_t *own = nullptr;
    if (!pool) {
        char pname[32];
        std::snprintf(pname, sizeof(pname), "vstrm%p", (const void *)info);
        own = pjmedia_endpt_create_pool(endpt, pname, kPoolSize, kPoolSize);
        if (!own)
            return PJ_ENOMEM;
        pool = own;
    }
    void *mem = pj_pool_calloc(pool, 1, sizeof(pjmedia_vid_stream));
    if (!mem) {
        if (own)
            pj_pool_release(own);
        return PJ_ENOMEM;
    }
    pjmedia_vid_stream *s = new (mem) pjmedia_vid_stream();
    s->own_pool = own;
    s->pool = pool;
    s->endpt = endpt;
    s->user_data = user_data;
    // A plain structure copy: pointers inside info still refer to the caller's objects, apart from
    // codec_param, which open_codec replaces with a clone.
    s->info = *info;
    s->tp = tp;
    std::snprintf(s->name, sizeof(s->name), "vid_str_%d_%s", info->stream_id, peer_tail(info));
    s->codec_mgr = pjmedia_vid_codec_mgr_instance();
    // Nothing has been opened or attached yet, so releasing the pool is enough here and teardown
    // is not needed.
    if (!s->codec_mgr) {
        if (own)
            pj_pool_release(own);
        return kNoCodecMgr;
    }

    pj_status_t st = create_steps(s);
    if (st != PJ_SUCCESS) {
        /* Nothing made so far may stay attached or open. */
        teardown(s);
        if (own)
            pj_pool_release(own);
        return st;
    }
    *out = s;
    PJ_LOG(4, (s->name, "Video stream %s created, rx_frame_cnt %d", s->name,
               (int)s->rx_frame_cnt));
    return PJ_SUCCESS;
}

// The record itself lives in the pool, so the pool release has to be the last step and the pointer
// is dead afterwards. With a caller's pool the memory remains until that pool goes, but the stream
// must not be used again either way.
PJ_DEF(pj_status_t) pjmedia_vid_stream_destroy(pjmedia_vid_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    PJ_LOG(4, (stream->name, "Video stream destroy %s", stream->name));
    teardown(stream);
    if (stream->own_pool)
        pj_pool_release(stream->own_pool);
    return PJ_SUCCESS;
}
