/* The audio stream's creation and teardown, and the plain record the call
 * engine makes until it sets up real streams. */
#include "stream_int.h"

#include <pjmedia/stream/stream_record.h>

#include <pjmedia/ratecontrol/bwe_ops.h>
#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/stream/stream_rx.h>
#include <pjmedia/stream/stream_send.h>
#include <pjmedia/transport/transport_splitter.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/rand.h>
#include <pj/string.h>

#include <cstdio>
#include <new>

#define THIS_FILE "stream.c"

namespace {

/* How long destroy waits between its lines while a caller is still in. */
const unsigned kBusyWaitMs = 1000;

/* Pool memory is never given back piecemeal, so the atomics are only
 * constructed; the record has no destructor to run. */
pjmedia_stream *alloc_stream(pj_pool_t *pool)
{
    void *mem = pj_pool_calloc(pool, 1, sizeof(pjmedia_stream));
    if (!mem)
        return nullptr;
    pjmedia_stream *s = new (mem) pjmedia_stream();
    s->info_lock.clear();
    s->jb_last_frm = PJMEDIA_JB_NORMAL_FRAME;
    return s;
}

pjmedia_channel *alloc_channel(pj_pool_t *pool, pjmedia_stream *s, unsigned dir)
{
    void *mem = pj_pool_calloc(pool, 1, sizeof(pjmedia_channel));
    if (!mem)
        return nullptr;
    pjmedia_channel *ch = new (mem) pjmedia_channel();
    ch->stream = s;
    ch->dir = dir;
    // A new channel stays paused until pjmedia_stream_start clears this.
    ch->paused = 1;
    return ch;
}

/* ---- Port and receive operations ------------------------------------ */

pj_status_t stream_put_frame(pjmedia_port *port, pjmedia_frame *frame)
{
    // The port carries its stream in pdata, which creation fills in; a port without one is
    // refused.
    pjmedia_stream *s = port ? static_cast<pjmedia_stream *>(port->port_data.pdata) : nullptr;
    if (!s || !frame)
        return PJ_EINVAL;
    // The guard counts this caller in for as long as it is in scope. Destroy waits for these
    // counters to reach zero, so nothing of the stream may be used before in() has said yes.
    stream_int::Busy busy(s, PJMEDIA_STREAM_BUSY_PUT);
    if (!busy.in()) {
        PJ_LOG(4, (stream_int::name_of(s), "put_frame failed, stream is destroying"));
        return PJ_EIGNORED;
    }
    // Only an encoding stream gets an enc channel, so a frame put into a decoding stream ends in
    // PJ_EINVALIDOP.
    return s->enc ? stream_send_put_frame(s, frame) : PJ_EINVALIDOP;
}

void on_fec_repaired(void *, const pj_uint8_t *, unsigned) {}

/* ---- Creation steps ------------------------------------------------- */

/* 5 random hex digits, "-ko", 6 random hex digits, "-aud". */
void make_cname(pjmedia_stream *s, char *buf)
{
    static const char kHex[] = "0123456789abcdef";
    unsigned n = 0;
    for (int i = 0; i < 5; ++i)
        buf[n++] = kHex[pj_rand() & 15];
    buf[n++] = '-';
    buf[n++] = 'k';
    buf[n++] = 'o';
    for (int i = 0; i < 6; ++i)
        buf[n++] = kHex[pj_rand() & 15];
    buf[n++] = '-';
    buf[n++] = 'a';
    buf[n++] = 'u';
    buf[n++] = 'd';
    buf[n] = '\0';
    // The name keeps pointing into buf, so buf must live as long as the stream; the caller takes
    // it from the stream's pool. The text is 5 + 3 + 6 + 4 = 18 characters and needs a 19th byte
    // for the terminator.
    s->cname = pj_str(buf);
}

pj_status_t make_mutex(pjmedia_stream *s, const char *name, ko_mutex_t **out)
{
    /* Outside the engine's order: taken under no engine lock and never
     * held across a call up or down the chain. */
    return ko_mutex_create_simple(s->pool, name, KO_MUTEX_UNCHECKED, out);
}

// Builds the one channel a stream has, with an output buffer sized from the codec's highest bit
// rate. The result reaches the caller only when all sessions are set up; after a failure the
// half-built channel simply stays in the pool.
pj_status_t create_channel(pjmedia_stream *s, unsigned dir, pjmedia_channel **out)
{
    pjmedia_channel *ch = alloc_channel(s->pool, s, dir);
    if (!ch)
        return PJ_ENOMEM;
    const pjmedia_stream_rtp_ids &ids = dir == PJMEDIA_STREAM_DIR_ENCODING ? s->si.tx : s->si.rx;
    ch->pt = ids.pt[PJMEDIA_STREAM_RTP_MEDIA];
    ch->out_pkt_size = pjmedia_stream_channel_buf_size(s->codec_param.info.max_bps);
    ch->out_pkt = pj_pool_alloc(s->pool, ch->out_pkt_size);
    if (!ch->out_pkt)
        return PJ_ENOMEM;
    // The 64-bit setting is handed on as two words, low half first: 0x0000000200000001 becomes {1,
    // 2}.
    const pj_uint32_t ext_ids[2] = {(pj_uint32_t)(s->si.rtp_setting & 0xFFFFFFFFu),
                                    (pj_uint32_t)(s->si.rtp_setting >> 32)};
    // Each kind of packet gets its own RTP session with its own payload type, SSRC and first
    // sequence number, so the numbering of one kind does not disturb another. The modes and
    // extension words are common to them.
    for (int k = 0; k < PJMEDIA_STREAM_RTP_KINDS; ++k) {
        pj_status_t st = pjmedia_rtp_session_init(&ch->rtp[k], ids.pt[k], ids.ssrc[k],
                                                  ids.first_seq[k], s->si.std_mode,
                                                  s->si.rtp_mode, ext_ids);
        if (st != PJ_SUCCESS)
            return st;
    }
    PJ_LOG(4, (s->name.ptr, "create_channel with dir %d for stream %s EXIT", (int)dir,
               s->name.ptr));
    *out = ch;
    return PJ_SUCCESS;
}

// Needs frame_size and the checked codec parameters, so size_from_codec has to run first. Once the
// buffer is in s->jb, any later failure can just return, because destroy frees it from there.
pj_status_t stream_create_jbuf(pjmedia_stream *s)
{
    const pjmedia_stream_jb_setting &jb = s->si.jb;
    const unsigned f = s->codec_param.info.frm_ptime;
    pjmedia_stream_jb_config cfg;
    pj_status_t st = pjmedia_stream_jb_config_of(&jb, f, &cfg);
    if (st != PJ_SUCCESS)
        return st;
    PJ_LOG(4, (s->name.ptr,
               "Creating PJMedia JB with: jb_init=%u, jb_max=%u, jb_min_pre=%u, jb_max_pre=%u",
               cfg.prefetch, cfg.capacity, cfg.min_prefetch, cfg.max_prefetch));
    const unsigned dec_fec = PJMEDIA_CODEC_DEC_FEC | PJMEDIA_CODEC_DEC_DELAY_FEC;
    // True only when the decoder uses FEC without the delayed kind. With both flags set the masked
    // value equals both bits, not PJMEDIA_CODEC_DEC_FEC alone, so lookahead stays off; a non-zero
    // fmt_id turns it off too.
    const pj_bool_t lookahead = s->codec_param.info.fmt_id == 0 &&
                                (s->codec_param.setting.flags & dec_fec) == PJMEDIA_CODEC_DEC_FEC;
    st = pjmedia_jbuf_create(s->pool, s->name.ptr, s->frame_size, f,
                             s->codec_param.info.clock_rate, cfg.capacity, jb.hist_cutoff,
                             jb.max_disorder_dist, jb.disorder_hist_reset_s,
                             jb.disorder_hist_percentile, jb.min_elastic_frames,
                             jb.min_elastic_ratio, jb.max_playout_dist, PJ_FALSE,
                             jb.support_celt ? PJ_TRUE : PJ_FALSE, lookahead, &s->jb);
    if (st != PJ_SUCCESS)
        return st;
    st = pjmedia_jb_pk(s->pool, jb.pk_max_num, jb.pk_threshold_ms, jb.pk_trigger,
                       jb.pk_max_period_ms, jb.pk_max_hold_ms, jb.pk_agg, s->jb);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (s->name.ptr, "jb_pk: Failed to initialize peak tracking."));
        return st;
    }
    // From here each setting is applied only if the one before succeeded, so st ends up holding
    // the first error and the later calls are skipped.
    st = pjmedia_jbuf_set_adaptive(s->jb, cfg.prefetch, cfg.min_prefetch, cfg.max_prefetch);
    if (st == PJ_SUCCESS)
        st = pjmedia_jbuf_set_discard(s->jb, jb.discard_algo);
    // Only the value 1 turns stretching on; a 2, for example, is passed on as 0.
    if (st == PJ_SUCCESS)
        st = pjmedia_jbuf_set_stretch(s->jb, jb.stretch_algo == 1 ? 1 : 0);
    // This one is only ever switched on here; when the setting is off, the buffer keeps whatever
    // it was created with.
    if (st == PJ_SUCCESS && jb.eff_size_fix)
        st = pjmedia_jbuf_set_eff_size_fix(s->jb, PJ_TRUE);
    if (st == PJ_SUCCESS)
        st = pjmedia_jbuf_set_discard_speech(s->jb, jb.discard_speech ? PJ_TRUE : PJ_FALSE);
    if (st != PJ_SUCCESS)
        return st;
    PJ_LOG(4, (s->name.ptr,
               "Using JB discard algo: %d, stretch algo: %d, discarding speech frames "
               "allowed: %d",
               jb.discard_algo, jb.stretch_algo, jb.discard_speech));
    return PJ_SUCCESS;
}

// Takes a codec from the manager, then initialises and opens it, in that order. On failure the
// stream is left without a codec, so destroy has nothing to close or return.
pj_status_t open_codec(pjmedia_stream *s)
{
    pj_status_t st = pjmedia_codec_mgr_alloc_codec(s->codec_mgr, &s->si.fmt, &s->codec);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (s->name.ptr, "%s: %s [err:%d]", s->name.ptr, "no codec for the stream",
                   st));
        return st;
    }
    // A codec that offers no init is refused as unsupported, and the same goes for open below.
    st = s->codec->op->init ? s->codec->op->init(s->codec, s->pool) : PJ_ENOTSUP;
    if (st == PJ_SUCCESS)
        st = s->codec->op->open ? s->codec->op->open(s->codec, &s->codec_param) : PJ_ENOTSUP;
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (s->name.ptr, "%s: %s [err:%d]", s->name.ptr, "codec open failed", st));
        (void)pjmedia_codec_mgr_dealloc_codec(s->codec_mgr, s->codec);
        // The codec has just gone back to the manager; without this, destroy would return it a
        // second time.
        s->codec = nullptr;
        return st;
    }
    // Set only after a successful open, because destroy calls the codec's close on the strength of
    // this flag.
    s->codec_open = 1;
    return PJ_SUCCESS;
}

/* Steps 10 to 14: what the port, the buffers and the timing take from the
 * codec parameters (checked before, so nothing divides by zero). */
pj_status_t size_from_codec(pjmedia_stream *s)
{
    const auto &ci = s->codec_param.info;
    s->samples_per_ms = ci.clock_rate / 1000;
    // At 48000 Hz, 20 ms and 2 channels this is 48 * 20 * 2 = 1920, so the count covers all
    // channels together.
    s->samples_per_frame = s->samples_per_ms * ci.frm_ptime * ci.channel_cnt;
    // The random number lets streams created together differ in their RTCP timing.
    s->rtcp_interval = pjmedia_stream_rtcp_interval(s->si.rtp_clock_khz, (pj_uint32_t)pj_rand());

    /* The port moves the frames of one packet as the codec is set to send
     * them; the stream repacks up to the maximum (info.frm_per_pkt) itself,
     * so a larger maximum never makes the bridge wait for more audio. */
    const unsigned port_fpp = PJ_MAX(1u, (unsigned)s->codec_param.setting.frm_per_pkt);
    // The product is formed in 64 bits before the division. At 48000 Hz, mono, 3 frames of 20 ms
    // give 48000 * 1 * 3 * 20 / 1000 = 2880 samples for each port frame.
    const unsigned spf = (unsigned)((pj_uint64_t)ci.clock_rate * ci.channel_cnt * port_fpp *
                                    ci.frm_ptime / 1000);
    pj_status_t st = pjmedia_port_info_init(&s->port.info, &s->name, PJMEDIA_STREAM_SIGNATURE,
                                            ci.clock_rate, ci.channel_cnt, 16, spf);
    if (st != PJ_SUCCESS)
        return st;
    pjmedia_audio_format_detail &afd = s->port.info.fmt.det.aud;
    // Comes after pjmedia_port_info_init, which fills in the same format record. For 3 frames of
    // 20 ms this is 3 * 20 * 1000 = 60000 us.
    afd.frame_time_usec = (pj_uint32_t)port_fpp * ci.frm_ptime * 1000;
    if (ci.fmt_id != 0) {
        afd.avg_bps = ci.avg_bps;
        afd.max_bps = ci.max_bps;
    }
    s->port.port_data.pdata = s;
    s->port.put_frame = &stream_put_frame;
    s->port.get_frame = &stream_get_frame;

    const unsigned port_ms = afd.frame_time_usec / 1000;
    // When the encoder's packet time differs from the codec's frame time, port frames and encoder
    // input no longer match in length, so samples have to be gathered in enc_buf. Otherwise no
    // buffer is made and enc_buf stays null.
    if (ci.enc_ptime && ci.enc_ptime != ci.frm_ptime) {
        s->enc_samples_per_pkt = (unsigned)((pj_uint64_t)ci.enc_ptime * ci.clock_rate *
                                            ci.channel_cnt / 1000);
        // The buffer holds two of the longest unit in play. With a 20 ms port frame, 60 ms encoder
        // packets and 48000 Hz mono, ms is 60 and the size 2 * 60 * 48000 / 1000 = 5760 samples.
        unsigned ms = PJ_MAX(port_ms, PJ_MAX((unsigned)ci.enc_ptime, (unsigned)ci.frm_ptime));
        s->enc_buf_size = (unsigned)((pj_uint64_t)2 * ms * ci.clock_rate * ci.channel_cnt / 1000);
        s->enc_buf = (pj_int16_t *)pj_pool_calloc(s->pool, s->enc_buf_size, sizeof(pj_int16_t));
        if (!s->enc_buf)
            return PJ_ENOMEM;
    } else {
        // Here a packet is exactly one port frame: 20000 us at 48000 Hz mono gives 960 samples.
        s->enc_samples_per_pkt = (unsigned)((pj_uint64_t)ci.channel_cnt * ci.clock_rate *
                                            afd.frame_time_usec / 1000000);
    }

    // The wish for voice detection is saved before the flag is cleared below; afterwards
    // codec_param no longer shows it, and vad_enabled is the only record of it in the running
    // state.
    s->vad_enabled = (s->codec_param.setting.flags & PJMEDIA_CODEC_VAD) ? 1 : 0;
    if (s->vad_enabled) {
        /* The first packets carry audio whatever the detector thinks, so
         * the peer's buffer learns the stream. */
        s->codec_param.setting.flags &= ~PJMEDIA_CODEC_VAD;
        // The codec was already opened with the flag set, so it has to be told of the change. The
        // call is optional and its result is ignored, so a codec that cannot change does not stop
        // the creation.
        if (s->codec->op->modify)
            (void)s->codec->op->modify(s->codec, &s->codec_param);
        PJ_LOG(4, (s->name.ptr, "VAD temporarily disabled"));
    }

    // The jitter buffer is created with this size later, in stream_create_jbuf.
    s->frame_size = pjmedia_stream_jb_frame_size(&s->codec_param);
    if (s->si.fmt.pt == PJMEDIA_STREAM_PT_G722) {
        s->has_g722_mpeg_bug = 1;
        // G.722 samples at 16000 Hz, but its RTP clock runs at 8000 by standard, so timestamps
        // advance by half the sample count: a 20 ms mono packet of 320 samples moves them by 160.
        s->rtp_tx_ts_len_per_pkt = s->enc_samples_per_pkt / 2;
        s->rtp_rx_check_cnt = 50;
    }
    s->max_plc_cnt = pjmedia_stream_max_plc(ci.frm_ptime);
    return PJ_SUCCESS;
}

// Makes what only a receiving stream needs. Parts are stored in the stream as soon as they exist,
// so a failure halfway leaves them for destroy to find.
pj_status_t create_decoding(pjmedia_stream *s)
{
    pj_status_t st = stream_create_jbuf(s);
    if (st != PJ_SUCCESS)
        return st;
    // A percentage of zero means no estimator, and s->reorder stays null.
    if (s->si.pkt_reorder_pct) {
        st = pkt_reorder_estimator_create(s->pool, s->name.ptr, (float)s->si.pkt_reorder_pct,
                                          &s->reorder);
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (s->name.ptr, "Failed to create seq stat %d", st));
            return st;
        }
    }
    st = create_channel(s, PJMEDIA_STREAM_DIR_DECODING, &s->dec);
    if (st != PJ_SUCCESS)
        return st;
    // The ring keeps one slot free, so it remembers one sequence number fewer than this capacity.
    st = rtx_time_ring_create(s->pool, PJMEDIA_STREAM_RTX_RING, &s->rtx_ring);
    if (st != PJ_SUCCESS)
        return st;
    // The staging buffer exists only in this mode; otherwise fec_staging stays null.
    if (s->si.prefix.fec_mode) {
        s->fec_staging = (pj_uint8_t *)pj_pool_alloc(s->pool, PJMEDIA_STREAM_FEC_STAGING);
        if (!s->fec_staging)
            return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

// The sending counterpart of create_decoding: a channel, the packet caches and, on request, the
// speaker detector. It leaves s->dec and s->jb null.
pj_status_t create_encoding(pjmedia_stream *s)
{
    pj_status_t st = create_channel(s, PJMEDIA_STREAM_DIR_ENCODING, &s->enc);
    if (st != PJ_SUCCESS)
        return st;
    s->frames_per_packet = 1;
    const unsigned oob = pjmedia_stream_info_oob_nack_cache(&s->si);
    const unsigned fpp = s->codec_param.info.frm_per_pkt;
    // When out-of-band NACK sets a cache size, the cache must still hold at least one packet's
    // worth of frames: a setting of 2 with up to 6 frames per packet gives 6 entries. Without such
    // a setting the default size is used.
    const unsigned entries = oob ? PJ_MAX(oob, fpp) : PJMEDIA_STREAM_OOB_NACK_CACHE;
    st = ko_stream_cache_create(s->pool, entries, PJMEDIA_STREAM_CACHE_SLOT, &s->cache);
    if (st != PJ_SUCCESS)
        return st;
    // The second cache needs both the mode and a non-zero size; otherwise fec_cache stays null,
    // which destroy allows for.
    if (s->si.prefix.fec_mode && s->si.prefix.opus_fec_cache_size) {
        st = ko_stream_cache_create(s->pool, s->si.prefix.opus_fec_cache_size,
                                    PJMEDIA_STREAM_CACHE_SLOT, &s->fec_cache);
        if (st != PJ_SUCCESS)
            return st;
    }
    s->enc_mtu = pjmedia_stream_encode_mtu(s->si.mtu, s->si.af);
    PJ_LOG(4, (s->name.ptr, "change_encode_mtu = %d, subtracted IP and UDP header",
               (int)s->enc_mtu));
    if (s->si.speaker_status_events) {
        // The detector turns frame counts into milliseconds with this frame time, so it expects
        // one update for each codec frame.
        st = speaker_status_detector_create(s->pool, s->codec_param.info.frm_ptime,
                                            &s->speaker);
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (s->name.ptr, "Failed to create speaker status detector %d", st));
            return st;
        }
    }
    return PJ_SUCCESS;
}

// Registers one payload type and SSRC with the splitter and notes the token under which. The slot
// is written only on success, so a failed attach leaves it at 0 and destroy passes over it.
pj_status_t attach(pjmedia_stream *s, int which, transport_splitter_rtp_cb *rtp_cb,
                   transport_splitter_rtcp_cb *rtcp_cb, int pt, pj_uint32_t ssrc)
{
    pj_int32_t token = 0;
    pj_status_t st = transport_splitter_attach(s->transport, s, rtp_cb, rtcp_cb,
                                               &stream_on_rtp_sent_cb,
                                               pt, ssrc, &token);
    if (st != PJ_SUCCESS)
        return st;
    /* Token 0 would read as no registration; the splitter numbers from 1. */
    s->token[which] = token;
    // The payload type is kept beside the token because detaching asks for both.
    s->token_pt[which] = pt;
    return PJ_SUCCESS;
}

// Takes up to four registrations, depending on direction and settings. It stops at the first
// failure without undoing the earlier ones; their tokens are already stored, and destroy detaches
// them.
pj_status_t register_on_splitter(pjmedia_stream *s)
{
    const bool enc = s->dir == PJMEDIA_STREAM_DIR_ENCODING;
    const pjmedia_stream_rtp_ids &ids = enc ? s->si.tx : s->si.rx;
    pj_status_t st;
    // Only the decoding side listens here, and only when the NACK cache setting is non-zero.
    if (!enc && pjmedia_stream_info_oob_nack_cache(&s->si)) {
        st = attach(s, PJMEDIA_STREAM_TOKEN_OOB_NACK, &on_rx_oob_nack, nullptr,
                    ids.pt[PJMEDIA_STREAM_RTP_OOB_NACK], ids.ssrc[PJMEDIA_STREAM_RTP_OOB_NACK]);
        if (st != PJ_SUCCESS)
            return st;
    }
    /* An encoding stream takes no RTP: without SSRC demultiplexing the
     * splitter hands a packet to the first registration of its payload
     * type that does, which must be the peer's decoding stream even when
     * self's stream registered first with the same payload type. */
    transport_splitter_rtp_cb *media_rx = enc ? nullptr : &on_rx_rtp;
    st = attach(s, PJMEDIA_STREAM_TOKEN_MEDIA, media_rx, &on_rx_rtcp,
                ids.pt[PJMEDIA_STREAM_RTP_MEDIA], ids.ssrc[PJMEDIA_STREAM_RTP_MEDIA]);
    if (st != PJ_SUCCESS)
        return st;
    if (s->si.ulpfec_on) {
        // The encoding side still registers, with no receive callback, so that its sent packets of
        // this type are reported through stream_on_rtp_sent_cb, which attach passes along.
        st = attach(s, PJMEDIA_STREAM_TOKEN_FEC, enc ? nullptr : &on_rx_fec_cb, nullptr,
                    ids.pt[PJMEDIA_STREAM_RTP_FEC], ids.ssrc[PJMEDIA_STREAM_RTP_FEC]);
        if (st != PJ_SUCCESS)
            return st;
    }
    // Prefixed packets have their own payload type but share the media SSRC and the media
    // callbacks, so they need a second registration and no separate path.
    if (s->si.c2_mode || s->si.prefix.fec_mode) {
        st = attach(s, PJMEDIA_STREAM_TOKEN_PREFIX, media_rx, &on_rx_rtcp,
                    PJMEDIA_STREAM_PT_PREFIX, ids.ssrc[PJMEDIA_STREAM_RTP_MEDIA]);
        if (st != PJ_SUCCESS)
            return st;
    }
    return PJ_SUCCESS;
}

// Links a decoding stream to the bandwidth estimator, if one was given. It returns nothing because
// a failure here is not fatal: the stream carries on without an estimator.
void attach_estimator(pjmedia_stream *s)
{
    bwe_t *bwe = s->si.bwe.bwe;
    if (s->dir != PJMEDIA_STREAM_DIR_DECODING || !bwe)
        return;
    s->bwe_stream = bwe_attach_stream(bwe, s->codec_param.info.clock_rate, PJ_TRUE);
    if (!s->bwe_stream) {
        PJ_LOG(2, (s->name.ptr, "Audio stream failed to attach to bandwidth estimator %x",
                   (unsigned)(pj_size_t)bwe));
        // Clears the stream's own copy of the pointer, so later code sees a stream that has no
        // estimator.
        s->si.bwe.bwe = nullptr;
        return;
    }
    const pjmedia_stream_bwe_setting &b = s->si.bwe;
    const pj_int32_t min_bps = b.min_bitrate > 0 ? b.min_bitrate : PJMEDIA_STREAM_MIN_BITRATE;
    // Low data usage replaces the maximum even when max_bwe is set: with max_bwe 64000 and a
    // low-data rate of 24000, the ceiling is 24000. Rates of zero or below fall back to the
    // defaults.
    pj_int32_t max_bps = b.max_bwe > 0 ? b.max_bwe : PJMEDIA_STREAM_MAX_BITRATE;
    if (b.low_data_usage)
        max_bps = b.low_data_usage_bitrate > 0 ? b.low_data_usage_bitrate
                                               : PJMEDIA_STREAM_LOW_DATA_BITRATE;
    (void)bwe_stream_configure_bitrates(s->bwe_stream, min_bps, max_bps);
}

pj_status_t create_ulpfec(pjmedia_stream *s)
{
    if (!s->si.ulpfec_on)
        return PJ_SUCCESS;
    // The sender is given the address of this copy inside the stream, not of the settings it came
    // from.
    s->fec_param = s->si.ulpfec;
    pj_status_t st = pjmedia_rtp_fec_sender_create(&s->fec_param, s->pool, &s->fec_sender);
    if (st != PJ_SUCCESS)
        return st;
    // The stream is passed as the callback's first argument. If this fails, the sender already
    // made is released by destroy.
    return pjmedia_rtp_fec_receiver_create(s->pool, &on_fec_repaired, s, &s->fec_receiver);
}

// Runs the creation steps in order of need and returns the first error as it is. It cleans up
// nothing itself; pjmedia_stream_create calls destroy on failure, so each step must leave its
// results in the stream, either valid or null.
pj_status_t create_steps(pjmedia_stream *s, pjmedia_transport *transport)
{
    pj_status_t st = make_mutex(s, "aud_jb_mutex", &s->jb_mutex);
    if (st == PJ_SUCCESS)
        st = make_mutex(s, "aud_oob_mutex", &s->oob_mutex);
    if (st == PJ_SUCCESS)
        st = make_mutex(s, "aud_rtcp_state_mutex", &s->rtcp_mutex);
    if (st != PJ_SUCCESS)
        return st;

    // The stream works on its own copy, since size_from_codec clears the voice detection flag in
    // it; s->si.param keeps what was asked for.
    s->codec_param = s->si.param;
    // Must come before the sizes are worked out, as they rely on the values passed here.
    st = pjmedia_stream_check_codec_param(&s->codec_param, s->si.fmt.pt, s->si.rtp_clock_khz);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (s->name.ptr, "%s: %s [err:%d]", s->name.ptr,
                   "codec parameters the stream cannot run on", st));
        return st;
    }
    // Opening comes before sizing because size_from_codec may call the codec's modify operation.
    st = open_codec(s);
    if (st == PJ_SUCCESS)
        st = size_from_codec(s);
    if (st != PJ_SUCCESS)
        return st;

    // A stream has one direction, so exactly one of the two sets of parts is made.
    st = s->dir == PJMEDIA_STREAM_DIR_DECODING ? create_decoding(s) : create_encoding(s);
    if (st != PJ_SUCCESS)
        return st;

    s->rtcp_pkt = (pj_uint8_t *)pj_pool_alloc(s->pool, PJMEDIA_STREAM_RTCP_BUF);
    if (!s->rtcp_pkt)
        return PJ_ENOMEM;

    if (transport) {
        // Stored before registering: if a later registration fails, destroy needs the transport to
        // detach the earlier ones. Without a transport the stream is still created, but nothing is
        // registered for it.
        s->transport = transport;
        st = register_on_splitter(s);
        if (st != PJ_SUCCESS)
            return st;
        if (transport->op && transport->op->get_packet_cache)
            (void)transport->op->get_packet_cache(transport, &s->tp_cache);
    }
    attach_estimator(s);
    st = create_ulpfec(s);
    if (st != PJ_SUCCESS)
        return st;

    // Any value other than 0 or 1 means the signal is never sent or awaited.
    s->zero_rate = s->si.zero_rate_sig == 1   ? PJMEDIA_STREAM_ZR_DONE
                   : s->si.zero_rate_sig == 0 ? PJMEDIA_STREAM_ZR_WAITING
                                              : PJMEDIA_STREAM_ZR_NEVER;
    /* On the meter clock, as the send path reads the time since. */
    pj_timestamp now;
    meter_clock_now(&now);
    s->created_at = now.u64;
    return PJ_SUCCESS;
}

// Writes the closing counters, choosing sent or received figures by direction. The figures lie in
// the stream record itself, so they can still be read after the codec and buffers are gone, but
// not after the pool is released.
void log_destroy_stats(const pjmedia_stream *s)
{
    const char *n = s->name.ptr;
    const bool enc = s->dir == PJMEDIA_STREAM_DIR_ENCODING;
    if (s->si.nack.on) {
        if (enc)
            PJ_LOG(3, (n, "Audio NACK Tx Stats: rtp_retransmit_sent_count = %d, "
                          "rtp_retransmit_fail_count = %d",
                       (int)s->nack.retransmit_sent, (int)s->nack.retransmit_fail));
        else
            PJ_LOG(3, (n, "Audio NACK Rx Stats: nack_req_pkts_sent = %d, nack_req_pkts_recvd = "
                          "%d, rtp_retransmit_req_count = %d, rtp_retransmit_recvd_count = %d, "
                          "rtp_retransmit_discard_count = %d",
                       (int)s->nack.req_pkts_sent, (int)s->nack.req_pkts_recvd,
                       (int)s->nack.retransmit_req, (int)s->nack.retransmit_recvd,
                       (int)s->nack.retransmit_discard));
    }
    if (!enc) {
        const pjmedia_stream_frame_loss &f = s->frame_loss;
        PJ_LOG(3, (n, "Audio Frame Loss Stats: audio_loss_period_count = %d, frame_loss_interval "
                      "= %d, total_frame_loss = %d, frame_loss_1x = %d, frame_loss_2x =  %d, "
                      "frame_loss_4x = %d, frame_loss_8x = %d",
                   (int)f.period_count, 120, (int)f.total, (int)f.loss[0], (int)f.loss[1],
                   (int)f.loss[2], (int)f.loss[3]));
    }
    // An encoding stream without a resend interval logs no line here, while a decoding stream logs
    // its line in any case.
    if (enc && s->resend_interval_ms)
        PJ_LOG(3, (n, "Audio RTX Tx Stats: resend_interval = %d, pkts_sent = %d, "
                      "pkts_failed_to_send = %d",
                   (int)s->resend_interval_ms, (int)s->rtx.sent, (int)s->rtx.failed));
    else if (!enc)
        PJ_LOG(3, (n, "Audio RTX Rx Stats: pkts_processed = %d, pkts_discarded = %d",
                   (int)s->rtx.processed, (int)s->rtx.discarded));
    if (enc)
        PJ_LOG(3, (n, "Audio in-band FEC Stats: encoded_fec_frames = %d",
                   (int)s->inband_fec_encoded));
    else
        PJ_LOG(3, (n, "Audio in-band FEC Stats: decoded_fec_frames = %d",
                   (int)s->inband_fec_decoded));
    if (s->codec_param.setting.flags & PJMEDIA_CODEC_DTX) {
        // Milliseconds are cut to whole seconds, so 2999 is logged as 2.
        if (enc)
            PJ_LOG(3, (n, "DTX Tx Stats: duration = %ds, dtx_total_count = %d, "
                          "dtx_full_count = %d",
                       (int)(s->dtx.duration_ms / 1000), (int)s->dtx.total, (int)s->dtx.full));
        else
            PJ_LOG(3, (n, "DTX Rx Stats: duration = %ds, dtx_full_count = %d",
                       (int)(s->dtx.duration_ms / 1000), (int)s->dtx.full));
    }
}

} // namespace

// Builds a stream in one direction and hands it over through out, which is written only on
// success. With no pool given, the stream makes its own and destroy releases it; otherwise the
// memory stays with the caller's pool.
PJ_DEF(pj_status_t) pjmedia_stream_create(pjmedia_endpt *endpt, pj_pool_t *pool,
                                          const pjmedia_stream_info *info,
                                          pjmedia_transport *transport, void *user_data,
                                          pjmedia_stream **out)
{
    // The line is logged before the arguments are checked, so it has to cope with a null info; the
    // precision caps a long name at 79 characters.
    PJ_LOG(4, (THIS_FILE, "pjmedia_stream_create %.79s ENTER", info ? info->name : "(none)"));
    if (!endpt || !info || !out)
        return PJ_EINVAL;
    if (info->type != PJMEDIA_TYPE_AUDIO)
        return PJ_ENOTSUP;
    // A value combining both directions matches neither test and is refused; two-way audio takes
    // two streams.
    if (info->dir != PJMEDIA_STREAM_DIR_ENCODING && info->dir != PJMEDIA_STREAM_DIR_DECODING)
        return PJ_EINVAL;
    pj_pool_t *own = nullptr;
    if (!pool) {
        char pname[32];
        std::snprintf(pname, sizeof(pname), "strm%p", (void *)info);
        own = pjmedia_endpt_create_pool(endpt, pname, 1000, 1000);
        if (!own)
            return PJ_ENOMEM;
        pool = own;
    }
    pjmedia_stream *s = alloc_stream(pool);
    char *name = s ? (char *)pj_pool_alloc(pool, PJMEDIA_STREAM_NAME_SIZE) : nullptr;
    char *cname = name ? (char *)pj_pool_alloc(pool, PJMEDIA_STREAM_CNAME_LEN + 1) : nullptr;
    // Each allocation is tried only if the one before worked, so this one test covers all three.
    // No stream can be destroyed yet, so the pool made here is released directly.
    if (!cname) {
        if (own)
            pj_pool_release(own);
        return PJ_ENOMEM;
    }
    // Stays null for a caller's pool, which is how destroy knows not to release it.
    s->own_pool = own;
    s->pool = pool;
    s->endpt = endpt;
    s->codec_mgr = pjmedia_endpt_get_codec_mgr(endpt);
    s->user_data = user_data;
    (void)pjmedia_stream_info_copy(&s->si, info);
    s->dir = s->si.dir;
    s->name.slen = pjmedia_stream_make_name(s->si.name, name, PJMEDIA_STREAM_NAME_SIZE);
    s->name.ptr = name;
    make_cname(s, cname);
    /* Filled again from the codec below; a failure before reads this. */
    s->port.info.name = s->name;
    s->port.info.signature = PJMEDIA_STREAM_SIGNATURE;
    s->port.port_data.pdata = s;

    // From this point failures go through destroy, which copes with a half-built stream because
    // the record started out zeroed and optional parts are tested before use. With an own pool, s
    // is gone after that call; only the local st may still be used.
    pj_status_t st = create_steps(s, transport);
    if (st != PJ_SUCCESS) {
        (void)pjmedia_stream_destroy(s);
        return st;
    }
    *out = s;
    PJ_LOG(4, (s->name.ptr, "pjmedia_stream_create succeed for %s EXIT", s->name.ptr));
    return PJ_SUCCESS;
}

// Takes the stream apart in the reverse spirit of its creation: first shut out callers, then stop
// the transport, then free the parts, and last the memory. It also serves creation when a step
// fails, so parts may be missing.
PJ_DEF(pj_status_t) pjmedia_stream_destroy(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    // The name may lie in the stream's pool, so n is good only until the pool is released at the
    // end.
    const char *n = stream_int::name_of(s);
    PJ_LOG(4, (n, "pjmedia_stream_destroy %s ENTER", n));
    // The flag goes up before the wait, so that callers arriving later are turned away. The other
    // way round, one could enter after the wait and use parts being freed.
    s->destroying.store(1, std::memory_order_seq_cst);
    /* Nothing below may go while a put_frame or a fetch is inside. */
    while (ko_os_wait_until_all_zero(s->busy, PJMEDIA_STREAM_BUSY_KINDS, kBusyWaitMs) != 0)
        PJ_LOG(2, (n, "pjmedia_stream_destroy: callers still inside, waiting"));

    // Registrations go before the codec and buffers, as the callbacks they carry work on this
    // stream.
    if (s->transport) {
        for (int k = 0; k < PJMEDIA_STREAM_TOKENS; ++k) {
            // Token 0 means the slot was never registered, either because the setting was off or
            // because creation stopped earlier.
            if (s->token[k])
                (void)transport_splitter_detach(s->transport, s, s->token_pt[k], s->token[k]);
            s->token[k] = 0;
        }
        s->transport = nullptr;
    }
    s->si.bwe.frc = nullptr;

    // The codec is taken away under this lock, so another holder of it sees either a whole codec
    // or none. The mutex is null if creation failed while making it.
    if (s->jb_mutex)
        (void)ko_mutex_lock(s->jb_mutex);
    if (s->codec) {
        // Close is called only for a codec that was opened, but the codec goes back to the manager
        // either way.
        if (s->codec_open && s->codec->op->close)
            (void)s->codec->op->close(s->codec);
        (void)pjmedia_codec_mgr_dealloc_codec(s->codec_mgr, s->codec);
        s->codec = nullptr;
        s->codec_open = 0;
    }
    if (s->jb_mutex)
        (void)ko_mutex_unlock(s->jb_mutex);
    // The mutexes can go only now, after the codec was released under the first of them. Each
    // pointer is cleared as well, and those never created are passed over.
    ko_mutex_t **mutexes[] = {&s->jb_mutex, &s->oob_mutex, &s->rtcp_mutex};
    for (ko_mutex_t **m : mutexes) {
        if (*m)
            (void)ko_mutex_destroy(*m);
        *m = nullptr;
    }
    // A decoding stream has no caches, and an encoding one may lack the second, so each is tested
    // by itself.
    if (s->cache)
        (void)ko_stream_cache_destroy(s->cache);
    if (s->fec_cache)
        (void)ko_stream_cache_destroy(s->fec_cache);
    s->cache = s->fec_cache = nullptr;
    if (s->jb)
        (void)pjmedia_jbuf_destroy(s->jb);
    s->jb = nullptr;

    if (s->codec_mgr) {
        /* A loss still running when the stream goes is a loss too. */
        if (s->dir == PJMEDIA_STREAM_DIR_DECODING)
            (void)stream_update_frame_loss(s);
        log_destroy_stats(s);
    }

    // The sender is destroyed through its own operation table, which may lack the call, whereas
    // the receiver has a plain function.
    if (s->fec_sender && s->fec_sender->op && s->fec_sender->op->destroy)
        (void)s->fec_sender->op->destroy(s->fec_sender);
    s->fec_sender = nullptr;
    if (s->fec_receiver)
        (void)pjmedia_rtp_fec_receiver_destroy(s->fec_receiver);
    s->fec_receiver = nullptr;

    PJ_LOG(4, (n, "pjmedia_stream_destroy %s EXIT", n));
    // The stream itself lies in this pool, so nothing may touch s or n afterwards. With a caller's
    // pool the record stays allocated until that pool goes.
    if (s->own_pool)
        pj_pool_release(s->own_pool);
    return PJ_SUCCESS;
}

// Starting only lifts the pause on the channel; codec, buffers and registrations are ready since
// creation. Calling it again does no harm, as it just writes the same zero.
PJ_DEF(pj_status_t) pjmedia_stream_start(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    // Without any channel there is nothing to start, and the caller is told so instead of getting
    // a false success.
    if (!stream->enc && !stream->dec)
        return PJ_EINVALIDOP;
    if (stream->enc && (stream->dir & PJMEDIA_STREAM_DIR_ENCODING)) {
        stream->enc->paused = 0;
        PJ_LOG(4, (stream_int::name_of(stream), "Encoder stream started"));
    }
    if (stream->dec && (stream->dir & PJMEDIA_STREAM_DIR_DECODING)) {
        stream->dec->paused = 0;
        PJ_LOG(4, (stream_int::name_of(stream), "Decoder stream started"));
    }
    return PJ_SUCCESS;
}

// The port is a member of the stream, not a separate object: the caller must not free it and must
// stop using it before the stream is destroyed.
PJ_DEF(pj_status_t) pjmedia_stream_get_port(pjmedia_stream *stream, pjmedia_port **out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    *out = &stream->port;
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) pjmedia_stream_get_dir(const pjmedia_stream *stream)
{
    // A null stream gives 0 rather than an error code, as the return value has no room for a
    // status.
    return stream ? stream->dir : 0;
}
