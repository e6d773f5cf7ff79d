/* Encode session controller and its per-codec-type registry. */
#include <pjmedia/video/vid_encode_session_controller.h>

#include <pjmedia-videodev/errno.h>
#include <pjmedia/format.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <mutex>
#include <new>

namespace {

// Keeps one controller per supported codec format, shared by the one encoder and one decoder
// registered for it. The first side to register makes the controller, the second gets the same
// one, and it is destroyed when neither is left. In between, get_state says how the next frame
// should be coded, and frame_encoded then moves the counters and clears the requests that answer
// rests on. Two reference records, one per direction, carry a frame and its index from being set,
// through acknowledgement or report, to being fetched. The registry, the controller's state and
// each record have separate locks.
const char *const kSender = "vid_encode_session_controller";

/* One reference record; its lock guards every field. */
struct reference_record
{
    std::mutex lock;
    // False until a reference is set and again after a clear. While it is false the other fields
    // are not answered from, though the encoding index keeps its count.
    pj_bool_t set;
    // A reference may be set without a picture; fetching it then succeeds with size 0.
    pj_bool_t has_frame;
    // For encoding it is counted up here by each set, starting at 1 and wrapping from 255 to 0;
    // for decoding it is the caller's number.
    pj_uint8_t index;
    pj_bool_t done;             /* encoding: acknowledged; decoding: reported */
    pjmedia_frame frame;        /* buf is the record's own room */
};

} // namespace

struct pjmedia_vid_encode_session_controller
{
    // Holds the controller itself as well as the records' buffers, so releasing it ends everything
    // at once.
    pj_pool_t *pool;
    /* A leaf lock outside the engine order, as are the records' locks: the
     * codecs call in under their own encoder or decoder lock, and nothing
     * here takes another lock or calls out while holding one. They take no
     * memory from the pool, so making a controller fails only for its
     * pool. */
    std::mutex lock;
    // Also finds the controller's slot again when it is deregistered.
    pj_uint32_t fmt_id;
    // Always kept in seconds, even when it was given as a number of frames; a fraction is
    // therefore normal.
    double keyframe_interval;   /* seconds */
    // True when the interval was given in frames, so a change of fps must rescale the seconds to
    // keep the frame count.
    pj_bool_t frame_interval_mode;
    unsigned ref_interval;      /* seconds, 0: none */
    unsigned fps;
    pj_bool_t keyframe_request;
    // Read for a key frame due by interval as well as for a requested one, which is why
    // frame_encoded puts it back to the key reason.
    unsigned keyframe_reason;
    pj_bool_t refresh_golden_altref;
    pj_bool_t ref_frames_enabled;
    // Includes the key frame itself, so it is 1 right after one was coded.
    pj_uint64_t frames_since_key;
    pj_uint64_t frames_since_ref;
    // There is room for one request: a newer one replaces the index and id of one not yet taken.
    pj_bool_t ltrp_pending;
    pj_uint8_t ltrp_index;
    pj_uint16_t ltrp_rtp_id;
    reference_record enc;
    reference_record dec;
};

namespace {

typedef pjmedia_vid_encode_session_controller controller;

// The two contexts are only compared by address, never used through; a non-null one marks that
// side as taken. Between calls ctl is set exactly when at least one of them is.
struct registry_slot
{
    controller *ctl;
    void *encoder;
    void *decoder;
};

// Must cover each index slot_of can return, 0 to 3.
constexpr unsigned kSlots = 4;

/* The registration mutex is kept for the process: a registry that
 * destroyed it with its last controller could not tell a thread that is
 * about to register from one that is not. A leaf outside the engine order:
 * under it a controller is made or destroyed, which takes no lock but the
 * pool factory's own.
 * Each controller has a pool of its own, so one type coming and going
 * while another lives does not grow a shared pool. */
std::mutex g_registration_mutex;
// Static storage starts out zeroed, so each slot begins empty. Read and written only under the
// registration mutex.
registry_slot g_slots[kSlots];

/* H.264, H.265, VP8, VP9; -1 for other formats. */
int slot_of(pj_uint32_t fmt_id)
{
    switch (fmt_id) {
    case PJMEDIA_FORMAT_H264:
        return 0;
    case PJMEDIA_FORMAT_H265:
        return 1;
    case PJMEDIA_FORMAT_VP8:
        return 2;
    case PJMEDIA_FORMAT_VP9:
        return 3;
    default:
        return -1;
    }
}

/* Under the registration mutex. */
bool any_controller()
{
    for (const registry_slot &s : g_slots)
        if (s.ctl)
            return true;
    return false;
}

typedef std::lock_guard<std::mutex> scoped_lock;

// The controller lies in its own pool's memory, so the pool pointer is copied out before the
// destructor runs. The destructor is called by hand because the object was built with placement
// new, and the pool release alone would not destroy the mutexes.
void destroy_controller(controller *c)
{
    pj_pool_t *pool = c->pool;
    c->~controller();
    pj_pool_release(pool);
}

// Takes the full room once, for the controller's whole life, so storing a frame later needs no
// memory and cannot fail for it. On failure nothing is undone here: the caller releases the pool.
pj_status_t create_record(pj_pool_t *pool, reference_record *r)
{
    r->frame.buf = pj_pool_alloc(pool, PJMEDIA_VID_ESC_FRAME_BUF_SIZE);
    if (!r->frame.buf)
        return PJ_ENOMEM;
    r->frame.capacity = PJMEDIA_VID_ESC_FRAME_BUF_SIZE;
    return PJ_SUCCESS;
}

pj_status_t create_controller(pj_pool_factory *pf, pj_uint32_t fmt_id, unsigned fps,
                              float keyframe_interval, pj_bool_t ref_frames_enabled,
                              controller **p_ctl)
{
    pj_pool_t *pool = pj_pool_create(pf, "encode_session_controller_pool", 1000, 1000, nullptr);
    if (!pool) {
        PJ_LOG(1, (kSender, "Can not create memory pool"));
        return PJ_ENOMEM;
    }
    void *mem = pj_pool_alloc(pool, sizeof(controller));
    if (!mem) {
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    // The empty braces zero the plain fields, so counters start at 0 and no request or reference
    // is pending; only what differs is set below.
    controller *c = new (mem) controller{};
    c->pool = pool;
    /* Set once before the controller is shared: deregistration reads it
     * without a lock. */
    c->fmt_id = fmt_id;
    c->fps = fps;
    c->keyframe_interval = keyframe_interval;
    c->ref_frames_enabled = ref_frames_enabled ? PJ_TRUE : PJ_FALSE;
    pj_status_t st = PJ_SUCCESS;
    // Without this the records have no buffers. The functions that use them answer
    // PJMEDIA_EVID_INVCAP first, so a null buffer is never written to.
    if (c->ref_frames_enabled) {
        st = create_record(pool, &c->enc);
        if (st == PJ_SUCCESS)
            st = create_record(pool, &c->dec);
    }
    if (st != PJ_SUCCESS) {
        destroy_controller(c);
        return st;
    }
    PJ_LOG(4, (kSender, "Created encode session controller %p (FPS %u, key frame interval %f, "
                        "LTRP enabled %d)",
               c, fps, (double)keyframe_interval, c->ref_frames_enabled));
    *p_ctl = c;
    return PJ_SUCCESS;
}

/* Under the controller lock. */
unsigned state_of(const controller *c)
{
    // A key frame is due on request or by count: at 30 fps and 1.5 seconds, once 45 frames have
    // been counted. An interval of 0 makes every frame due. This comes before the reference
    // refresh, since frame_encoded restarts both counts for a key frame.
    if (c->keyframe_request ||
        (double)c->frames_since_key >= (double)c->fps * c->keyframe_interval)
        return c->keyframe_reason == PJMEDIA_VID_ESC_REASON_RECOVERY
                   ? PJMEDIA_VID_ESC_STATE_RECOVERY
                   : PJMEDIA_VID_ESC_STATE_KEY;
    // The test for 0 is what turns the refresh off; without it any count would be at or above 0
    // and the refresh would be due each time.
    if (c->ref_interval != 0 &&
        (double)c->frames_since_ref >= (double)c->fps * (double)c->ref_interval)
        return PJMEDIA_VID_ESC_STATE_REF_REFRESH;
    return PJMEDIA_VID_ESC_STATE_INTER;
}

reference_record *record_of(controller *c, pjmedia_dir dir)
{
    // Compared whole, not by bit: a direction naming both sides has no single record and gives
    // null, unlike registration, which accepts both at once.
    if (dir == PJMEDIA_DIR_ENCODING)
        return &c->enc;
    if (dir == PJMEDIA_DIR_DECODING)
        return &c->dec;
    return nullptr;
}

/* Checked before the record changes, so that a refused frame leaves the
 * reference it had. */
pj_status_t check_frame(pj_bool_t has_frame, const pjmedia_frame *frame)
{
    if (!has_frame)
        return PJ_SUCCESS;
    // An empty frame may come without a buffer, since nothing is copied from it.
    if (!frame || (frame->size > 0 && !frame->buf))
        return PJ_EINVAL;
    // A frame of exactly the room's size still fits.
    if (frame->size > PJMEDIA_VID_ESC_FRAME_BUF_SIZE) {
        PJ_LOG(2, (kSender, "Reference frame of %lu bytes above its room of %u refused",
                   (unsigned long)frame->size, PJMEDIA_VID_ESC_FRAME_BUF_SIZE));
        return PJ_ETOOSMALL;
    }
    return PJ_SUCCESS;
}

/* Under the record's lock; the caller sets index and flag. */
void store_frame(reference_record *r, pj_bool_t has_frame, const pjmedia_frame *frame)
{
    r->set = PJ_TRUE;
    r->has_frame = has_frame ? PJ_TRUE : PJ_FALSE;
    if (has_frame) {
        // The assignment below copies the whole header, including the caller's buf pointer. The
        // record's own buffer is saved first and put back, otherwise the record would point into
        // the caller's memory and lose its room.
        void *buf = r->frame.buf;
        r->frame = *frame;
        r->frame.buf = buf;
        r->frame.capacity = PJMEDIA_VID_ESC_FRAME_BUF_SIZE;
        if (frame->size > 0)
            pj_memcpy(buf, frame->buf, frame->size);
    }
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_register(
    pj_uint32_t fmt_id, pjmedia_dir dir, void *ctx, unsigned fps, float keyframe_interval,
    pj_bool_t ref_frames_enabled, pjmedia_vid_encode_session_controller **p_ctl,
    pj_pool_factory *pf)
{
    PJ_LOG(4, (kSender,
               "pjmedia_vid_encode_session_controller_register video codec id %d, dir %d, "
               "context %p",
               (int)fmt_id, (int)dir, ctx));
    // Cleared before any check, so the caller holds null after every failure.
    if (p_ctl)
        *p_ctl = nullptr;
    if (!ctx || !p_ctl || !pf)
        return PJ_EINVAL;
    int idx = slot_of(fmt_id);
    if (idx < 0) {
        PJ_LOG(1, (kSender, "Codec type %d not supported", (int)fmt_id));
        return PJ_EINVAL;
    }
    // The direction is tested by bits, so one call may register the same context as both encoder
    // and decoder.
    const bool as_encoder = (dir & PJMEDIA_DIR_ENCODING) != 0;
    const bool as_decoder = (dir & PJMEDIA_DIR_DECODING) != 0;
    if (!as_encoder && !as_decoder)
        return PJ_EINVAL;

    // Held while the controller is made, so that two threads registering the same format cannot
    // each make one.
    std::lock_guard<std::mutex> lock(g_registration_mutex);
    registry_slot *s = &g_slots[idx];
    // Both sides are checked before either is written: asking for both when one is taken registers
    // neither.
    if ((as_encoder && s->encoder) || (as_decoder && s->decoder)) {
        if (as_encoder && s->encoder)
            PJ_LOG(3, (kSender, "Encoder already registered for codec %d", (int)fmt_id));
        else
            PJ_LOG(3, (kSender, "Decoder already registered for codec %d", (int)fmt_id));
        return PJ_EEXISTS;
    }
    // Only the first side's fps, interval, reference setting and pool factory count. A second side
    // joins the controller as it stands and its own values are ignored.
    if (!s->ctl) {
        /* Frames are counted at this rate: at 0 every frame would be due
         * for a key frame. */
        pj_status_t st = create_controller(pf, fmt_id, fps < 1 ? 1 : fps, keyframe_interval,
                                           ref_frames_enabled, &s->ctl);
        // create_controller writes the slot only on success, so after a failure it is still empty
        // and a later registration can try again.
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "Failed to create encode session controller for codec %d",
                       (int)fmt_id));
            return st;
        }
    }
    if (as_encoder) {
        s->encoder = ctx;
        PJ_LOG(4, (kSender, "Encoder registered for codec %d", (int)fmt_id));
    }
    if (as_decoder) {
        s->decoder = ctx;
        PJ_LOG(4, (kSender, "Decoder registered for codec %d", (int)fmt_id));
    }
    *p_ctl = s->ctl;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_deregister(
    pjmedia_dir dir, void *ctx, pjmedia_vid_encode_session_controller **p_ctl)
{
    // The pointer is set to null on the way out, so deregistering twice through the same variable
    // ends here with success.
    if (!p_ctl || !*p_ctl) {
        PJ_LOG(4, (kSender, "pjmedia_vid_encode_session_controller_deregister do nothing, "
                            "controller is NULL"));
        return PJ_SUCCESS;
    }
    controller *c = *p_ctl;
    PJ_LOG(4, (kSender,
               "pjmedia_vid_encode_session_controller_deregister video codec id %d, dir %d, "
               "context %p, controller %p",
               (int)c->fmt_id, (int)dir, ctx, c));
    std::lock_guard<std::mutex> lock(g_registration_mutex);
    int idx = slot_of(c->fmt_id);
    // The controller must be the one its format's slot holds now.
    if (idx < 0 || g_slots[idx].ctl != c) {
        PJ_LOG(1, (kSender, "Codec id %d not supported", (int)c->fmt_id));
        return PJ_EINVAL;
    }
    registry_slot *s = &g_slots[idx];
    const pj_uint32_t fmt_id = c->fmt_id;
    // A side is given up only by the context that registered it; another context leaves it in
    // place.
    if ((dir & PJMEDIA_DIR_ENCODING) && ctx && s->encoder == ctx) {
        s->encoder = nullptr;
        PJ_LOG(4, (kSender, "Encoder deregistered for codec %d", (int)fmt_id));
    }
    if ((dir & PJMEDIA_DIR_DECODING) && ctx && s->decoder == ctx) {
        s->decoder = nullptr;
        PJ_LOG(4, (kSender, "Decoder deregistered for codec %d", (int)fmt_id));
    }
    // The last side out destroys the controller; until then the other side goes on using it. The
    // controller's own lock is not taken here, so no other call on it may still be running.
    if (!s->encoder && !s->decoder) {
        PJ_LOG(4, (kSender, "Destroyed encode session controller %p", c));
        s->ctl = nullptr;
        destroy_controller(c);
    }
    *p_ctl = nullptr;
    /* Decided under the mutex: a registration waiting on it sees the slots
     * as they are now. */
    if (!any_controller())
        PJ_LOG(4, (kSender, "Cleaning up encode session controller"));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_get_state(
    pjmedia_vid_encode_session_controller *ctl, unsigned *state, pj_bool_t *refresh_golden_altref)
{
    // The outputs get harmless values before the null check, so a caller without a controller
    // reads an ordinary inter frame and no refresh.
    if (state)
        *state = PJMEDIA_VID_ESC_STATE_INTER;
    if (refresh_golden_altref)
        *refresh_golden_altref = PJ_FALSE;
    if (!ctl)
        return PJ_EINVAL;
    // Nothing is used up by asking: the request stays until frame_encoded, so this can be called
    // repeatedly for one frame.
    scoped_lock lock(ctl->lock);
    if (state)
        *state = state_of(ctl);
    if (refresh_golden_altref)
        *refresh_golden_altref = ctl->refresh_golden_altref;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_frame_encoded(
    pjmedia_vid_encode_session_controller *ctl)
{
    if (!ctl)
        return PJ_EINVAL;
    /* Read before the controller lock: the two are never held at once. */
    pj_bool_t acked = PJ_FALSE;
    // Read without a lock because it does not change after the controller is made.
    if (ctl->ref_frames_enabled) {
        scoped_lock lock(ctl->enc.lock);
        acked = ctl->enc.set && ctl->enc.done;
    }
    scoped_lock lock(ctl->lock);
    // Worked out from the counts as they were before this frame, so this function is to be called
    // once for each coded frame, after get_state.
    unsigned state = state_of(ctl);
    if (state == PJMEDIA_VID_ESC_STATE_KEY || state == PJMEDIA_VID_ESC_STATE_RECOVERY) {
        ctl->keyframe_request = PJ_FALSE;
        ctl->keyframe_reason = PJMEDIA_VID_ESC_REASON_KEY;
        ctl->frames_since_key = 0;
        /* A recovery frame from the acknowledged reference makes no new
         * golden reference; without one it is coded as a key frame. */
        if (state == PJMEDIA_VID_ESC_STATE_KEY || !acked)
            ctl->frames_since_ref = 0;
    } else if (state == PJMEDIA_VID_ESC_STATE_REF_REFRESH) {
        // Only the reference count restarts; the key frame schedule is untouched.
        ctl->frames_since_ref = 0;
    }
    // Counting after the resets makes the key frame number 1. At 25 fps and 2 seconds the count
    // reaches 50 after 49 more frames, so key frames come every 50 frames.
    ++ctl->frames_since_key;
    ++ctl->frames_since_ref;
    // Good for one frame, whatever kind that frame was.
    ctl->refresh_golden_altref = PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_request_keyframe(
    pjmedia_vid_encode_session_controller *ctl, unsigned reason)
{
    if (!ctl)
        return PJ_EINVAL;
    scoped_lock lock(ctl->lock);
    // Pending requests merge into one, and the key reason wins: recovery followed by key becomes
    // key, while key followed by recovery stays key.
    if (!ctl->keyframe_request) {
        ctl->keyframe_request = PJ_TRUE;
        ctl->keyframe_reason = reason;
    } else if (reason == PJMEDIA_VID_ESC_REASON_KEY) {
        ctl->keyframe_reason = PJMEDIA_VID_ESC_REASON_KEY;
    }
    PJ_LOG(4, (kSender, "Set key frame request (reason %u)", reason));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_request_golden_altref(
    pjmedia_vid_encode_session_controller *ctl)
{
    if (!ctl)
        return PJ_EINVAL;
    scoped_lock lock(ctl->lock);
    ctl->refresh_golden_altref = PJ_TRUE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_update_fps(
    pjmedia_vid_encode_session_controller *ctl, unsigned fps)
{
    // A rate of 0 would make every frame due and would be divided by below.
    if (!ctl || fps == 0)
        return PJ_EINVAL;
    scoped_lock lock(ctl->lock);
    if (fps == ctl->fps)
        return PJ_SUCCESS;
    if (ctl->frame_interval_mode) {
        // Keeps the number of frames the same: 300 frames at 30 fps are 10 seconds, and at 15 fps
        // become 30 * 10 / 15 = 20 seconds. It needs the old rate, so it must run before fps is
        // replaced. An interval given in seconds stays as it is.
        ctl->keyframe_interval = (double)ctl->fps * ctl->keyframe_interval / (double)fps;
        PJ_LOG(4, (kSender, "Updated key frame interval to %f seconds", ctl->keyframe_interval));
    }
    PJ_LOG(4, (kSender, "Updated FPS %u -> %u", ctl->fps, fps));
    ctl->fps = fps;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_update_keyframe_interval(
    pjmedia_vid_encode_session_controller *ctl, pj_int32_t value)
{
    if (!ctl)
        return PJ_EINVAL;
    scoped_lock lock(ctl->lock);
    double interval;
    pj_bool_t frame_mode;
    // Zero or more means seconds; a negative value means that many frames, so -45 at 30 fps gives
    // 1.5 seconds.
    if (value >= 0) {
        interval = (double)value;
        frame_mode = PJ_FALSE;
    } else {
        if (ctl->fps == 0)
            return PJ_EINVALIDOP;
        // Converted to double before the sign is changed, because the lowest 32-bit value has no
        // positive counterpart.
        interval = -(double)value / (double)ctl->fps;
        frame_mode = PJ_TRUE;
    }
    if (interval != ctl->keyframe_interval)
        PJ_LOG(4, (kSender, "Updated key frame interval %f sec -> %f sec (in frame interval "
                            "mode %d)",
                   ctl->keyframe_interval, interval, frame_mode));
    ctl->keyframe_interval = interval;
    ctl->frame_interval_mode = frame_mode;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_set_reference_interval(
    pjmedia_vid_encode_session_controller *ctl, unsigned seconds)
{
    if (!ctl)
        return PJ_EINVAL;
    if (!ctl->ref_frames_enabled)
        return PJMEDIA_EVID_INVCAP;
    scoped_lock lock(ctl->lock);
    // The count is not restarted, and it runs even while the interval is 0. With 400 frames
    // counted at 30 fps, setting 5 seconds (150 frames) makes a refresh due at once, unless a key
    // frame is.
    ctl->ref_interval = seconds;
    PJ_LOG(4, (kSender, "Set reference frame interval to every %u seconds", seconds));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_set_ltrp_request(
    pjmedia_vid_encode_session_controller *ctl, pj_uint8_t index, pj_uint16_t rtp_id,
    pj_bool_t verbose)
{
    if (!ctl)
        return PJ_EINVAL;
    scoped_lock lock(ctl->lock);
    ctl->ltrp_pending = PJ_TRUE;
    ctl->ltrp_index = index;
    ctl->ltrp_rtp_id = rtp_id;
    if (verbose)
        PJ_LOG(3, (kSender, "Set ltrp frame request"));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_take_ltrp_request(
    pjmedia_vid_encode_session_controller *ctl, pj_bool_t *pending, pj_uint8_t *index,
    pj_uint16_t *rtp_id)
{
    if (!ctl)
        return PJ_EINVAL;
    // With any output missing the request is not taken and stays pending.
    if (!pending || !index || !rtp_id)
        return PJ_SUCCESS;
    scoped_lock lock(ctl->lock);
    *pending = ctl->ltrp_pending;
    *index = ctl->ltrp_index;
    *rtp_id = ctl->ltrp_rtp_id;
    // Copied and cleared under one lock, so a request is handed out once. The index and id keep
    // their old values afterwards, so they count only when pending came back true.
    ctl->ltrp_pending = PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_set_encoding_reference(
    pjmedia_vid_encode_session_controller *ctl, pj_bool_t has_frame, const pjmedia_frame *frame)
{
    if (!ctl)
        return PJ_EINVAL;
    if (!ctl->ref_frames_enabled)
        return PJMEDIA_EVID_INVCAP;
    // Looks only at the caller's frame, so it needs no lock.
    pj_status_t st = check_frame(has_frame, frame);
    if (st != PJ_SUCCESS)
        return st;
    reference_record *r = &ctl->enc;
    scoped_lock lock(r->lock);
    store_frame(r, has_frame, frame);
    // A new index for each reference lets ack_reference tell a late acknowledgement of the
    // previous one apart.
    ++r->index;
    r->done = PJ_FALSE;
    PJ_LOG(4, (kSender, "Set an encoding reference frame (index %hhu)", r->index));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_set_decoding_reference(
    pjmedia_vid_encode_session_controller *ctl, pj_bool_t has_frame, const pjmedia_frame *frame,
    pj_uint8_t index)
{
    if (!ctl)
        return PJ_EINVAL;
    if (!ctl->ref_frames_enabled)
        return PJMEDIA_EVID_INVCAP;
    pj_status_t st = check_frame(has_frame, frame);
    if (st != PJ_SUCCESS)
        return st;
    reference_record *r = &ctl->dec;
    scoped_lock lock(r->lock);
    store_frame(r, has_frame, frame);
    r->index = index;
    // Makes the new index due for one report through get_reference_index.
    r->done = PJ_FALSE;
    PJ_LOG(4, (kSender, "Set a decoding reference frame (index %hhu)", index));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_ack_reference(
    pjmedia_vid_encode_session_controller *ctl, pjmedia_dir dir, pj_uint8_t index)
{
    if (!ctl)
        return PJ_EINVAL;
    if (!ctl->ref_frames_enabled)
        return PJMEDIA_EVID_INVCAP;
    if (dir == PJMEDIA_DIR_ENCODING) {
        scoped_lock lock(ctl->enc.lock);
        // Only the current index counts: if 5 was set after 4, an acknowledgement of 4 changes
        // nothing and 5 goes on waiting. The call still returns success.
        if (ctl->enc.set && !ctl->enc.done && ctl->enc.index == index) {
            ctl->enc.done = PJ_TRUE;
            PJ_LOG(4, (kSender, "ACKed reference frame %hhu", index));
        }
    } else if (dir == PJMEDIA_DIR_DECODING) {
        /* The peer did not get the report: report the index again. */
        scoped_lock lock(ctl->dec.lock);
        if (ctl->dec.set && ctl->dec.index == index)
            ctl->dec.done = PJ_FALSE;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_get_reference_index(
    pjmedia_vid_encode_session_controller *ctl, pjmedia_dir dir, pj_uint8_t *index)
{
    if (!ctl || !index)
        return PJ_EINVAL;
    if (!ctl->ref_frames_enabled)
        return PJMEDIA_EVID_INVCAP;
    reference_record *r = record_of(ctl, dir);
    if (!r) {
        PJ_LOG(2, (kSender, "Error get_reference_index: unknown direction %d", (int)dir));
        return PJ_EINVAL;
    }
    scoped_lock lock(r->lock);
    // An encoding index is given out repeatedly until it is acknowledged, a decoding one until it
    // has been given out once.
    if (!r->set || r->done)
        return PJMEDIA_EVID_NOTREADY;
    *index = r->index;
    /* A decoding index is reported once; an encoding one waits for its
     * acknowledgement. */
    if (dir == PJMEDIA_DIR_DECODING)
        r->done = PJ_TRUE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_get_reference_frame(
    pjmedia_vid_encode_session_controller *ctl, pjmedia_dir dir, pj_bool_t want_frame,
    pjmedia_frame *frame)
{
    if (!ctl || (want_frame && !frame))
        return PJ_EINVAL;
    if (!ctl->ref_frames_enabled)
        return PJMEDIA_EVID_INVCAP;
    reference_record *r = record_of(ctl, dir);
    if (!r) {
        PJ_LOG(2, (kSender, "Error get_reference_frame: unknown direction %d", (int)dir));
        return PJ_EINVAL;
    }
    scoped_lock lock(r->lock);
    // The opposite test to get_reference_index: an encoding frame can be fetched only once
    // acknowledged, a decoding one only once its index was reported.
    if (!r->set || !r->done)
        return PJMEDIA_EVID_NOTREADY;
    // Without want_frame this only asks whether a reference is ready, and frame may be null.
    if (!want_frame)
        return PJ_SUCCESS;
    if (!r->has_frame) {
        frame->size = 0;
        return PJ_SUCCESS;
    }
    // Checked before the caller's frame is touched, so a refusal leaves it unchanged. Room of
    // exactly the frame's size is enough.
    if (r->frame.size > 0 && (!frame->buf || frame->capacity < r->frame.size))
        return PJ_ETOOSMALL;
    // The caller's buffer and capacity survive the header copy; otherwise the caller would be left
    // with a pointer into the record, which is guarded by a lock it does not hold.
    void *buf = frame->buf;
    pj_size_t capacity = frame->capacity;
    *frame = r->frame;
    frame->buf = buf;
    frame->capacity = capacity;
    if (r->frame.size > 0)
        pj_memcpy(buf, r->frame.buf, r->frame.size);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_encode_session_controller_clear_reference(
    pjmedia_vid_encode_session_controller *ctl, pjmedia_dir dir)
{
    if (!ctl)
        return PJ_EINVAL;
    if (!ctl->ref_frames_enabled)
        return PJMEDIA_EVID_INVCAP;
    reference_record *r = record_of(ctl, dir);
    if (!r) {
        PJ_LOG(2, (kSender, "Error get_reference_frame: unknown direction %d", (int)dir));
        return PJ_EINVAL;
    }
    scoped_lock lock(r->lock);
    // Only the flag is dropped. The buffer is kept for the next reference and the encoding index
    // goes on from where it was: after 7 is cleared the next is 8, so a late acknowledgement of 7
    // does not match it.
    r->set = PJ_FALSE;
    return PJ_SUCCESS;
}
