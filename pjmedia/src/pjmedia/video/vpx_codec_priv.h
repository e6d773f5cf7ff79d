/* The VPX codec's own record, shared by its three sources: configuration
 * and lifecycle (vpx_codec.cpp), encoding (vpx_encode.cpp) and decoding
 * with the reference operations (vpx_decode.cpp). Not for other modules.
 *
 * Locks: enc_lock guards every enc_* field and the encoder LTR pool;
 * dec_lock every dec_* field and the decoder LTR pool. open, close and
 * modify take enc_lock, then dec_lock. Only the encode session
 * controller's own mutex is ever taken while either is held. */
#ifndef __PJMEDIA_VIDEO_VPX_CODEC_PRIV_H__
#define __PJMEDIA_VIDEO_VPX_CODEC_PRIV_H__

#include <pjmedia/event.h>
#include <pjmedia/format.h>
#include <pjmedia/frame.h>
#include <pjmedia/video/ko_ltr_frame_pool.h>
#include <pjmedia/video/vid_codec.h>
#include <pjmedia/video/vid_encode_session_controller.h>

#include <pj/lock.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

PJ_BEGIN_DECL

#define KO_VPX_THIS_FILE "vpx_codec.c"

/* No working buffer grows beyond a 2560 x 1440 I420 frame. */
#define KO_VPX_BUF_CAP 5529600u

/* Decoded pictures are at most this large in either dimension. */
#define KO_VPX_MAX_DEC_DIM 1280u

/* Frames the per-frame time ring averages over. */
#define KO_VPX_TIME_RING 15

/* Statistics lines come at most this often. */
#define KO_VPX_STAT_PERIOD_MS 5000u

/* The temporal pattern's flag words per period at most. */
#define KO_VPX_TS_MAX_PERIOD 16

/* The payload descriptor: 1 byte, or 5 with temporal layers. */
#define KO_VPX_DESC_SHORT 1u
#define KO_VPX_DESC_LONG 5u

/* The library's entry points, in this order; an absent one is NULL. The
 * codec calls the library only through this table (and the two init
 * calls), so tests may hand it a table that fails on purpose. */
typedef struct ko_vpx_lib
{
    vpx_codec_err_t (*codec_control_)(vpx_codec_ctx_t *ctx, int ctrl_id, ...);
    vpx_codec_err_t (*codec_destroy)(vpx_codec_ctx_t *ctx);
    vpx_codec_err_t (*codec_encode)(vpx_codec_ctx_t *ctx, const vpx_image_t *img,
                                    vpx_codec_pts_t pts, unsigned long duration,
                                    vpx_enc_frame_flags_t flags, unsigned long deadline);
    vpx_codec_err_t (*codec_enc_config_default)(vpx_codec_iface_t *iface,
                                                vpx_codec_enc_cfg_t *cfg, unsigned int usage);
    vpx_codec_err_t (*codec_enc_config_set)(vpx_codec_ctx_t *ctx,
                                            const vpx_codec_enc_cfg_t *cfg);
    vpx_codec_iface_t *(*vp8_cx)(void);
    vpx_codec_iface_t *(*vp9_cx)(void);
    const vpx_codec_cx_pkt_t *(*codec_get_cx_data)(vpx_codec_ctx_t *ctx,
                                                   vpx_codec_iter_t *iter);
    vpx_codec_err_t (*codec_decode)(vpx_codec_ctx_t *ctx, const uint8_t *data,
                                    unsigned int data_sz, void *user_priv, long deadline);
    vpx_codec_iface_t *(*vp8_dx)(void);
    vpx_codec_iface_t *(*vp9_dx)(void);
    vpx_image_t *(*codec_get_frame)(vpx_codec_ctx_t *ctx, vpx_codec_iter_t *iter);
    void (*set_frame_hash_callbacks)(vpx_frame_hash_init_fn_t init,
                                     vpx_frame_hash_update_fn_t update);
    vpx_codec_err_t (*codec_get_frame_hash)(vpx_codec_ctx_t *ctx, uint16_t *hash);
    vpx_image_t *(*img_wrap)(vpx_image_t *img, vpx_img_fmt_t fmt, unsigned int d_w,
                             unsigned int d_h, unsigned int align, unsigned char *img_data);
    const char *(*codec_err_to_string)(vpx_codec_err_t err);
    void (*set_log_callback)(int level, vpx_log_fn_t callback);
    /* vpx_codec.cpp: the two init calls, through the table too so that a
     * test can make them fail. */
    vpx_codec_err_t (*codec_enc_init_ver)(vpx_codec_ctx_t *ctx, vpx_codec_iface_t *iface,
                                          const vpx_codec_enc_cfg_t *cfg,
                                          vpx_codec_flags_t flags, int ver);
    vpx_codec_err_t (*codec_dec_init_ver)(vpx_codec_ctx_t *ctx, vpx_codec_iface_t *iface,
                                          const vpx_codec_dec_cfg_t *cfg,
                                          vpx_codec_flags_t flags, int ver);
} ko_vpx_lib;

/* The table of the linked library. */
PJ_DECL(const ko_vpx_lib *) ko_vpx_lib_default(void);

/* Milliseconds of the codec's clock (statistics lines and per-frame times). */
typedef pj_uint64_t ko_vpx_clock_fn(void *user_data);

/* One direction's counters. */
typedef struct ko_vpx_dir_stat
{
    pj_uint32_t frames;
    pj_uint32_t errors;
    pj_uint32_t no_output;          /* frames the encoder gave nothing for */
    pj_uint64_t bytes;
    pj_uint32_t ring[KO_VPX_TIME_RING];  /* last per-frame times, ms */
    unsigned ring_pos;
    unsigned ring_cnt;              /* entries in the ring, at most 15 */
    pj_uint32_t ring_total;
    pj_uint64_t last_line_ms;       /* time of the last statistics line */
    /* Snapshot at the last line. */
    pj_uint32_t snap_frames;
    pj_uint32_t snap_errors;
    pj_uint32_t snap_no_output;
    pj_uint64_t snap_bytes;
} ko_vpx_dir_stat;

typedef struct ko_vpx_codec
{
    pj_pool_t *pool;                /* "vp8" or "vp9" */
    const char *name;               /* "VP8" */
    pjmedia_dir dir;                /* the instance's one direction */
    pj_bool_t opened;
    pj_lock_t *enc_lock;            /* "vpx-encode-lock" */
    pj_lock_t *dec_lock;            /* "vpx-decode-lock" */
    pj_pool_factory *pf;
    const ko_vpx_lib *lib;
    ko_vpx_clock_fn *clock;
    void *clock_user;
    pjmedia_vid_codec *codec;       /* back pointer: events' publisher */

    pjmedia_vid_codec_param param;  /* the stored parameter */
    pj_pool_t *buf_pool;            /* "vpx_frame_buffer", from open to close */

    /* Encoder. */
    vpx_codec_ctx_t enc;
    pj_bool_t enc_inited;
    vpx_codec_iface_t *enc_iface;
    vpx_image_t enc_img;            /* wraps the caller's input */
    pjmedia_video_apply_fmt_param enc_vafp;  /* I420 at the encoder size */
    vpx_codec_enc_cfg_t enc_cfg;
    pj_uint8_t *enc_out;            /* the current VP8 frame */
    pj_size_t enc_out_size;
    unsigned enc_last_w;            /* size of the last encoded frame */
    unsigned enc_last_h;
    /* The frame being handed out. */
    pj_size_t pend_len;
    pj_size_t pend_sent;
    pj_bool_t pend_key;
    pj_bool_t pend_golden;
    pj_bool_t pend_droppable;
    pj_bool_t pend_ltrp;            /* coded as an LTRP */
    unsigned pend_limit;            /* bytes per packet, descriptor included */
    vpx_codec_iter_t enc_iter;
    /* Temporal layers. */
    int ts_mode;
    pj_uint32_t ts_flags[KO_VPX_TS_MAX_PERIOD];
    unsigned ts_period;
    unsigned ts_layer_id;
    pj_bool_t ts_sync_latch;
    pj_uint8_t ts_tl0picidx;
    pj_uint8_t picture_id;          /* 7 bits */
    pj_uint32_t frame_cnt;          /* frames since the last key frame */
    /* Long-term references. */
    ko_ltr_frame_pool *enc_ltr;
    pj_uint8_t ltr_index;           /* 7 bits: the last stored */
    pj_bool_t q_offset_set;         /* control 26 to undo before the next frame */
    pj_bool_t target_mode_set;      /* control 72 likewise */
    pjmedia_vid_codec_roi roi[PJMEDIA_VID_CODEC_MAX_ROI];
    unsigned roi_cnt;
    pj_uint64_t rtp_duration;       /* one frame in 90 kHz ticks */
    pj_int64_t pts;
    /* vpx_encode.cpp */
    pj_uint32_t ts_cur_word;        /* the pattern's flag word of the frame coded last */
    pj_bool_t pend_sync;            /* the pending frame's layer sync */
    /* The reference buffers' aligned size, read from the last key frame
     * (the library may code below the configured size); 0: none yet. */
    unsigned enc_ref_w;
    unsigned enc_ref_h;
    /* An LTR store asked for in encode_begin and made at the frame packet
     * (with clear_ltr_pool_after_keyframe: after the pool is cleared). */
    pj_bool_t pend_store;
    pj_uint16_t pend_store_rtp_id;

    /* Decoder. */
    vpx_codec_ctx_t dec;
    pj_bool_t dec_inited;
    vpx_codec_iface_t *dec_iface;
    pjmedia_video_apply_fmt_param dec_vafp;  /* I420 at the decoded size */
    pj_uint8_t *dec_in;
    pj_size_t dec_in_size;
    pj_uint8_t *dec_out;
    pj_size_t dec_out_size;
    ko_ltr_frame_pool *dec_ltr;
    pj_uint8_t dec_last_ltr;        /* index of the last stored LTR */
    pj_bool_t need_keyframe;
    pj_uint64_t last_refs_refresh_ms;
    /* vpx_decode.cpp: the library's display size of the last picture,
     * whose aligned size an LTR must have to be restored. */
    unsigned dec_pic_w;
    unsigned dec_pic_h;

    pjmedia_vid_encode_session_controller *esc;

    ko_vpx_dir_stat enc_stat;
    ko_vpx_dir_stat dec_stat;

    /* vpx_codec.cpp: the region-of-interest map, one byte per macroblock,
     * grown from buf_pool. */
    pj_uint8_t *roi_map;
    pj_size_t roi_map_size;
} ko_vpx_codec;

/* ---- vpx_codec.cpp: shared helpers ------------------------------------ */

/* Installs the library table and clock new instances take (NULL: the
 * linked library, the system clock). For tests. */
PJ_DECL(void) ko_vpx_codec_set_defaults(const ko_vpx_lib *lib, ko_vpx_clock_fn *clock,
                                        void *clock_user);

/* The codec's clock in ms. */
PJ_DECL(pj_uint64_t) ko_vpx_now_ms(const ko_vpx_codec *vpx);

/* Grows *buf (of *size bytes) from buf_pool to hold needed bytes: to
 * max(needed, twice the old size), capped at KO_VPX_BUF_CAP. The old
 * content is kept. PJ_EINVALIDOP when needed exceeds the cap, PJ_ENOMEM
 * when the pool runs out (the old buffer stays). */
PJ_DECL(pj_status_t) ko_vpx_buf_grow(ko_vpx_codec *vpx, pj_uint8_t **buf, pj_size_t *size,
                                     pj_size_t needed);

/* One frame done: counts it (bytes, frames), puts its time into the ring
 * and logs the direction's statistics line when it is due. */
PJ_DECL(void) ko_vpx_stat_frame(ko_vpx_codec *vpx, pjmedia_dir dir, pj_uint32_t frame_ms,
                                pj_size_t bytes);

/* The library's error text and detail of ctx. */
PJ_DECL(const char *) ko_vpx_err_text(const ko_vpx_codec *vpx, vpx_codec_err_t err);

/* The I420 layout of width x height through the format registry.
 * PJ_EINVAL when I420 is missing or the layout fails. */
PJ_DECL(pj_status_t) ko_vpx_i420_layout(unsigned width, unsigned height,
                                        pjmedia_video_apply_fmt_param *vafp);

/* Posts an event from the codec to the event thread. */
PJ_DECL(pj_status_t) ko_vpx_post_event(ko_vpx_codec *vpx, pjmedia_event_type type,
                                       const pjmedia_format *fmt, pjmedia_dir dir);

/* The data of a posted PJMEDIA_EVENT_FMT_CHANGED: the direction and the
 * new format (the decoder's dec_fmt). */
typedef struct ko_vpx_fmt_event
{
    pjmedia_dir dir;
    pjmedia_format fmt;
} ko_vpx_fmt_event;

/* Sets the temporal-layer fields of cfg (layers, periodicity, decimators,
 * layer ids, per-layer targets from cfg->rc_target_bitrate) and the
 * codec's flag pattern for mode 1..5, and logs the pattern. Any other
 * mode leaves one layer and returns PJ_EINVAL. Encoder lock held. */
PJ_DECL(pj_status_t) ko_vpx_set_temporal_layer_pattern(ko_vpx_codec *vpx, int mode,
                                                       vpx_codec_enc_cfg_t *cfg);

/* The macroblock-aligned size of a picture, as the library's reference
 * buffers (and so the LTRs copied from them) have it. */
PJ_INLINE(unsigned) ko_vpx_align16(unsigned v)
{
    return (v + 15u) & ~15u;
}

/* Only an LTR whose aligned size equals that of the current picture may
 * be set as the reference: the library copies its rows into the reference
 * buffer without a size check. */
PJ_INLINE(pj_bool_t) ko_vpx_ltr_fits_reference(const ko_ltr_frame *ltr, unsigned width,
                                               unsigned height)
{
    return ltr->picture.width == ko_vpx_align16(width) &&
           ltr->picture.height == ko_vpx_align16(height);
}

/* ---- vpx_encode.cpp ---------------------------------------------------- */

/* What goes into one packet's payload descriptor. */
typedef struct ko_vpx_desc
{
    pj_bool_t temporal;             /* the 5-byte form: I, L and T present */
    pj_bool_t key;                  /* a key frame never carries N */
    pj_bool_t standard_formats;     /* the standard form never carries N */
    pj_bool_t start;                /* S: the frame's first packet */
    pj_uint8_t picture_id;          /* 7 bits */
    pj_uint8_t tl0picidx;
    pj_uint8_t tid;                 /* 2 bits */
    pj_bool_t layer_sync;           /* Y */
} ko_vpx_desc;

/* Writes the descriptor (KO_VPX_DESC_SHORT or KO_VPX_DESC_LONG bytes) to
 * out. PJ_EINVAL without d, out or len, PJ_ETOOSMALL when room is short
 * (nothing written). */
PJ_DECL(pj_status_t) ko_vpx_desc_write(const ko_vpx_desc *d, pj_uint8_t *out, pj_size_t room,
                                       pj_size_t *len);

/* The per-packet limit, descriptor included, of a frame of size bytes:
 * enc_mtu, or with equalize (or more than one min_packets for a frame above
 * min_frag_size) the size spread evenly over the packets it needs.
 * PJ_EINVAL when enc_mtu leaves no payload after the descriptor. */
PJ_DECL(pj_status_t) ko_vpx_packet_limit(pj_size_t size, unsigned enc_mtu, unsigned desc_len,
                                         pj_bool_t equalize, unsigned min_packets,
                                         pj_size_t min_frag_size, unsigned *limit);

/* The library's frame flags for one frame's options (the temporal
 * pattern's word not included): param gives the LTR pool switch, the
 * weighted-QP switch and the entropy, golden and alt-ref switches; vp8
 * whether the VP8-only ones apply. */
PJ_DECL(vpx_enc_frame_flags_t) ko_vpx_frame_flags(const pjmedia_vid_codec_param *param,
                                                  pj_bool_t vp8,
                                                  const pjmedia_vid_encode_opt *opt);

/* Whether a frame coded with the pattern's word is a layer sync point:
 * it refers only to the base layer. */
PJ_DECL(pj_bool_t) ko_vpx_layer_sync_word(pj_uint32_t word, unsigned layers);

/* The size rule of an LTR restore: PJ_SUCCESS when ltr may become the
 * reference of a cur_w x cur_h encoder whose reference buffers are
 * ref_w x ref_h (aligned; 0 when unknown), else PJ_ENOTSUP. The
 * configured rule (enable_ltr_size_fix, allow_ltrp_for_size_mismatch)
 * logs its mismatch; whatever it says, only an LTR of the reference's
 * own aligned size is written into the library, which copies its rows
 * unchecked. ko_ltr_picture holds the aligned size, as the bordered copy
 * of the reference records it. */
PJ_DECL(pj_status_t) ko_vpx_ltr_restore_check(const ko_ltr_frame *ltr, unsigned cur_w,
                                              unsigned cur_h, unsigned ref_w, unsigned ref_h,
                                              const pjmedia_vid_codec_param *param);

PJ_DECL(pj_status_t) ko_vpx_encode_begin(pjmedia_vid_codec *codec,
                                         const pjmedia_vid_encode_opt *opt,
                                         const pjmedia_frame *input, unsigned out_size,
                                         pjmedia_frame *output, pj_bool_t *has_more);
PJ_DECL(pj_status_t) ko_vpx_encode_more(pjmedia_vid_codec *codec, unsigned out_size,
                                        pjmedia_frame *output, pj_bool_t *has_more);

/* ---- vpx_decode.cpp ---------------------------------------------------- */

/* Opens the decoder of an instance being opened (both locks held). */
PJ_DECL(pj_status_t) ko_vpx_decoder_open(ko_vpx_codec *vpx);

PJ_DECL(pj_status_t) ko_vpx_decode(pjmedia_vid_codec *codec, pj_size_t count,
                                   pjmedia_frame packets[], unsigned out_size,
                                   pjmedia_frame *output);
PJ_DECL(pj_status_t) ko_vpx_get_frame_info(pjmedia_vid_codec *codec, unsigned pt,
                                           const pj_uint8_t *data, pj_size_t len,
                                           pjmedia_vid_frame_info *info);
PJ_DECL(pj_status_t) ko_vpx_get_reference_index(pjmedia_vid_codec *codec, unsigned dir,
                                                pj_uint8_t *index);
PJ_DECL(pj_status_t) ko_vpx_ack_reference_frame(pjmedia_vid_codec *codec, unsigned dir,
                                                pj_uint8_t index, pj_uint16_t rtp_id);
PJ_DECL(pj_status_t) ko_vpx_hold_ltr(pjmedia_vid_codec *codec, pj_uint8_t index,
                                     pj_uint16_t *rtp_id);
PJ_DECL(pj_status_t) ko_vpx_get_reference_frame(pjmedia_vid_codec *codec,
                                                pj_bool_t *has_request, pj_uint8_t *index,
                                                pj_uint16_t *rtp_id, pj_bool_t *usable);
PJ_DECL(pj_bool_t) ko_vpx_is_ltr_usable(pjmedia_vid_codec *codec, pj_uint8_t index,
                                        pj_uint16_t rtp_id);

PJ_END_DECL

#ifdef __cplusplus
/* Holds one of an instance's locks for a scope (none for NULL). */
class ko_vpx_lock_guard
{
  public:
    explicit ko_vpx_lock_guard(pj_lock_t *lock) : lock_(lock)
    {
        if (lock_)
            pj_lock_acquire(lock_);
    }
    ~ko_vpx_lock_guard()
    {
        if (lock_)
            pj_lock_release(lock_);
    }
    ko_vpx_lock_guard(const ko_vpx_lock_guard &) = delete;
    ko_vpx_lock_guard &operator=(const ko_vpx_lock_guard &) = delete;

  private:
    pj_lock_t *lock_;
};
#endif

#endif /* __PJMEDIA_VIDEO_VPX_CODEC_PRIV_H__ */
