/* The hybrid codec: sub-codecs of several formats behind one instance.
 *
 * Sub-codecs sit in slots: four fixed ones (H.264, H.265, VP8, VP9 in that
 * order), or, for a direction in hash mode, keyed slots made on demand per
 * format and implementation. The active codec (encoder side) changes with
 * open, modify and prepare_encoder; the active decoder with the format of
 * the received frames.
 *
 * Locks: "codec-lock" (recursive) guards the slots, their states and
 * parameters, and is taken before the codec manager's mutex (slot creation
 * allocates through the manager). encode_begin, encode_more and the call
 * into the active decoder run without it: the active pointers and the
 * switch flags are atomic, and a sub-codec is never given back before the
 * hybrid's own dealloc. */
#include <pjmedia/video/hybrid_codec.h>

#include <pjmedia/errno.h>
#include <pjmedia/event.h>
#include <pjmedia/ko_codec_names.h>
#include <ko_mutex_guard.h>

#include <pj/errno.h>
#include <pj/hash.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <atomic>
#include <new>

namespace {

const char *const kSender = "hybrid_codec.c";

// A slot goes from SLOT_NONE to SLOT_ALLOCATED when the manager hands out its sub-codec, then to
// SLOT_INITED or SLOT_FAILED by the result of init. Open and close move it between SLOT_INITED and
// SLOT_OPEN, and a refused open makes it SLOT_FAILED. open_slot rejects a failed slot, so the slot
// stays unusable until release_sub puts it back to SLOT_NONE.
enum slot_state
{
    SLOT_NONE = 0,
    SLOT_ALLOCATED = 1,
    SLOT_INITED = 2,        /* initialised and closed */
    SLOT_OPEN = 3,
    SLOT_FAILED = 4
};

/* One sub-codec kind. */
struct sub_kind
{
    pj_uint32_t fmt_id;
    pj_uint8_t type_bit;    /* VID_CODEC_TYPE_* */
    unsigned pt;
    const char *name;       /* "H264": switch lines */
    const char *label;      /* "H.264": lazy-creation lines */
};

/* In fixed-slot order. */
const sub_kind kKinds[] = {
    {PJMEDIA_FORMAT_H264, VID_CODEC_TYPE_H264, RTP_PT_H264, "H264", "H.264"},
    {PJMEDIA_FORMAT_H265, VID_CODEC_TYPE_H265, RTP_PT_H265, "H265", "H.265"},
    {PJMEDIA_FORMAT_VP8, VID_CODEC_TYPE_VP8, RTP_PT_VP8, "VP8", "VP8"},
    {PJMEDIA_FORMAT_VP9, VID_CODEC_TYPE_VP9, RTP_PT_VP9, "VP9", "VP9"},
};
// The index of a kind in kKinds is also its index in hybrid_priv::fixed: fixed_slot searches the
// one array and returns the entry of the other. A new kind therefore gets its fixed slot just by
// its row in the table.
constexpr unsigned kFixedSlots = PJ_ARRAY_SIZE(kKinds);

/* Keyed slots: one per codec and implementation at most. */
constexpr unsigned kHashBuckets = 12;

/* Data of the format-changed event. */
struct fmt_changed_data
{
    pjmedia_dir dir;
    pjmedia_format new_fmt;
};

struct hybrid_priv;

// Slots of both modes share this type. Fixed ones are embedded in hybrid_priv, keyed ones come
// from its pool and stay there until the pool is released, so a pointer to a slot remains valid
// for the whole life of the hybrid.
struct hyb_slot
{
    hybrid_priv *owner;
    const sub_kind *kind;
    // Owned by the slot and given back through release_sub. The active pointers of hybrid_priv are
    // plain copies of it.
    pjmedia_vid_codec *codec;
    int state;                      /* slot_state */
    // The parameter for the next open or modify of this sub-codec. Depending on the path it holds
    // what the sub-codec was opened with, the defaults merged with the stream's decoding parts,
    // or, with has_cached set, the untouched parameter of hyb_open.
    pjmedia_vid_codec_param param;
    pj_bool_t has_param;
    // Cleared as the last step of lazy_init. In fixed mode a slot that is not lazy and still has
    // no codec is one that this instance does not support, which is how ensure_open picks between
    // PJ_EINVAL and PJ_ENOTSUP.
    pj_bool_t lazy;                 /* not yet allocated */
    pj_bool_t has_cached;           /* fixed mode: param caches open's */
    pj_bool_t subscribed;
    // Handed to the event subscription and polled by stop_forwarding, which takes a nonzero value
    // to mean that forward_event may still be using the slot.
    volatile pj_int32_t in_event_cb;
    /* Hash mode: the implementation, the key and the table's entry. */
    pj_uint32_t impl;
    pj_uint32_t key;
    pj_hash_entry_buf entry;
};

// Lives in its own pool together with the keyed slots, the table and the mutex. It has atomic
// members, so factory_alloc_codec builds it with placement new and destroy_priv runs the
// destructor before the pool goes.
struct hybrid_priv
{
    pjmedia_vid_codec codec;        /* the instance handed out */
    pj_pool_t *pool;
    pjmedia_vid_codec_mgr *mgr;
    pjmedia_dir dir;
    pj_bool_t hash_mode;
    pjmedia_vid_codec_param param;  /* given to open */
    pj_bool_t has_param;
    hyb_slot fixed[kFixedSlots];
    pj_hash_table_t *table;
    /* Outside the engine's lock order (CONTRIBUTING, video codecs): taken
     * before the codec manager's mutex and a sub-codec's own locks;
     * recursive because the forwarding operations open slots. */
    pj_mutex_t *lock;

    // Null until the first successful open or preparation. It is what encoding, get_param, key
    // frame requests and the with_active operations use.
    std::atomic<pjmedia_vid_codec *> active{nullptr};
    // Null until the first packet is decoded: hyb_open sets only active, even for a decoding
    // instance, so the first decode always counts as a switch.
    std::atomic<pjmedia_vid_codec *> active_dec{nullptr};
    // The raw format the encoder was last opened or modified with. hyb_encode_begin turns away
    // input of another format.
    std::atomic<pj_uint32_t> raw_fmt_id{0};
    // Raised by hyb_modify when another encoder takes over and lowered by hyb_encode_begin once
    // the key frame request has been served.
    std::atomic<bool> enc_switched{false};
    // Stays up from a decoder switch to the first successful decode. Meanwhile a missing key frame
    // is reported as a consequence of the switch.
    std::atomic<bool> dec_switched{false};
    /* The direction's own thread only: encode or decode. */
    pj_bool_t has_ts;
    // The low 32 bits of the last accepted timestamp, meaningful only while has_ts is set.
    pj_uint32_t highest_ts;
    pj_timestamp frame_ts;          /* of the frame encode_more continues */
};

/* The factory's state, set by init before it registers (the manager's
 * mutex orders it before every use) and cleared by deinit after. */
struct factory_state
{
    pj_pool_t *pool;
    pjmedia_vid_codec_mgr *mgr;
    pj_pool_factory *pf;
};

// State 1 keeps init and deinit out of each other's way while g_state is being filled or cleared.
// Both enter through a compare-and-exchange, init from 0 and deinit from 2.
std::atomic<int> g_init_state{0};   /* 0 none, 1 in progress, 2 done */
factory_state g_state;

pj_status_t factory_test_alloc(pjmedia_vid_codec_factory *factory,
                               const pjmedia_vid_codec_info *info);
pj_status_t factory_default_attr(pjmedia_vid_codec_factory *factory,
                                 const pjmedia_vid_codec_info *info,
                                 pjmedia_vid_codec_param *param);
pj_status_t factory_enum_info(pjmedia_vid_codec_factory *factory, unsigned *count,
                              pjmedia_vid_codec_info info[]);
pj_status_t factory_alloc_codec(pjmedia_vid_codec_factory *factory,
                                const pjmedia_vid_codec_info *info, pjmedia_vid_codec **codec);
pj_status_t factory_dealloc_codec(pjmedia_vid_codec_factory *factory,
                                  pjmedia_vid_codec *codec);

pjmedia_vid_codec_factory_op g_factory_op = {
    .test_alloc = &factory_test_alloc,
    .default_attr = &factory_default_attr,
    .enum_info = &factory_enum_info,
    .alloc_codec = &factory_alloc_codec,
    .dealloc_codec = &factory_dealloc_codec,
};

// The factory callbacks compare the pointer they receive with the address of this object, so there
// has to be exactly one.
pjmedia_vid_codec_factory hybrid_codec_factory = {
    .prev = nullptr,
    .next = nullptr,
    .factory_data = nullptr,
    .op = &g_factory_op,
};

hybrid_priv *priv_of(pjmedia_vid_codec *codec)
{
    return codec ? static_cast<hybrid_priv *>(codec->codec_data) : nullptr;
}

const sub_kind *kind_of_fmt(pj_uint32_t fmt_id)
{
    for (const sub_kind &k : kKinds)
        if (k.fmt_id == fmt_id)
            return &k;
    return nullptr;
}

const sub_kind *kind_of_pt(unsigned pt)
{
    for (const sub_kind &k : kKinds)
        if (k.pt == pt)
            return &k;
    return nullptr;
}

/* "LVP8" for a FourCC, into buf (5 bytes). */
const char *fourcc_text(pj_uint32_t id, char *buf)
{
    // The first character is in the lowest byte: 0x34363248 gives 0x48, 0x32, 0x36, 0x34, that is
    // "H264". Bytes outside printable ASCII become '?' so that a corrupt format id cannot garble
    // the log.
    for (int i = 0; i < 4; ++i) {
        char c = (char)((id >> (8 * i)) & 0xff);
        buf[i] = (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    buf[4] = '\0';
    return buf;
}

/* RTP timestamps wrap at 32 bits and start anywhere: a frame is older
 * when the serial difference is negative, not when its value is lower. */
bool older_than_highest(const hybrid_priv *h, const pj_timestamp &ts)
{
    // With highest_ts 0xFFFFFFF0 and a new value of 0x10 the difference is 0x20, positive, so the
    // frame is newer in spite of its lower value. With 1000 and 900 it is -100 and the frame is
    // old. An equal timestamp gives 0 and passes, which the later packets of one frame depend on.
    // Before the first frame nothing is old.
    return h->has_ts && (pj_int32_t)(ts.u32.lo - h->highest_ts) < 0;
}

// Callers test older_than_highest first, so the stored value only moves forward in serial order.
void take_timestamp(hybrid_priv *h, const pj_timestamp &ts)
{
    h->highest_ts = ts.u32.lo;
    h->has_ts = PJ_TRUE;
}

void empty_frame(pjmedia_frame *f)
{
    f->type = PJMEDIA_FRAME_TYPE_NONE;
    f->size = 0;
}

/* The decoding parts of a parameter: what a decoder sub-codec takes from
 * the stream's parameter over its own defaults. */
void copy_decoding_parts(pjmedia_vid_codec_param *dst, const pjmedia_vid_codec_param *src)
{
    // Whatever is not assigned here keeps the value already in dst. The direction is among those,
    // so callers set it themselves.
    dst->dec_fmt = src->dec_fmt;
    dst->common_param = src->common_param;
    dst->decoder_param = src->decoder_param;
    dst->no_fmt_changed_event = src->no_fmt_changed_event;
}

/* ---- event forwarding -------------------------------------------------- */

pj_status_t forward_event(pjmedia_event *event, void *user_data)
{
    // The event is published again with the hybrid's own codec as publisher, because users
    // subscribe to the instance they were given and know nothing of the sub-codecs. It is posted
    // to the event manager and not delivered from within this callback.
    hyb_slot *slot = static_cast<hyb_slot *>(user_data);
    pjmedia_event copy = *event;
    return pjmedia_event_publish(nullptr, &slot->owner->codec, &copy,
                                 PJMEDIA_EVENT_PUBLISH_POST_EVENT);
}

void start_forwarding(hyb_slot *slot)
{
    // A failed subscription costs only the events: the slot remains usable, and stop_forwarding
    // sees subscribed unset and has nothing to undo.
    pj_status_t status = pjmedia_event_subscribe2(nullptr, &forward_event, slot, slot->codec,
                                                  &slot->in_event_cb);
    slot->subscribed = status == PJ_SUCCESS;
    if (!slot->subscribed)
        PJ_LOG(4, (kSender, "events of the %s sub-codec are not forwarded: %d",
                   slot->kind->name, status));
}

void stop_forwarding(hyb_slot *slot)
{
    if (!slot->subscribed)
        return;
    // Unsubscribing comes before the wait, so that no new callback can start once the counter has
    // dropped to zero. Without the wait the callback could read a slot whose pool is already
    // released. forward_event does not take "codec-lock" itself, so the wait may run with that
    // lock held, as it does from lazy_init.
    pjmedia_event_unsubscribe(nullptr, &forward_event, slot, slot->codec);
    slot->subscribed = PJ_FALSE;
    /* The event thread may be inside forward_event with this slot. */
    while (__atomic_load_n(&slot->in_event_cb, __ATOMIC_ACQUIRE) != 0)
        pj_thread_sleep(0);
}

/* Gives a slot's sub-codec back to the manager. */
void release_sub(hybrid_priv *h, hyb_slot *slot)
{
    // The events are cut off first, then an open sub-codec is closed, and only then is it returned
    // to the manager. The lazy flag is not touched: after a failed lazy_init the slot is lazy,
    // empty and in SLOT_NONE again, and the next call can try once more.
    if (!slot->codec)
        return;
    stop_forwarding(slot);
    if (slot->state == SLOT_OPEN)
        pjmedia_vid_codec_close(slot->codec);
    pjmedia_vid_codec_mgr_dealloc_codec(h->mgr, slot->codec);
    slot->codec = nullptr;
    slot->state = SLOT_NONE;
}

/* ---- slots ------------------------------------------------------------- */

/* The implementation a keyed slot of fmt gets when impl is asked for. */
pj_status_t resolve_impl(hybrid_priv *h, pj_uint32_t fmt_id, pj_uint32_t impl,
                         pj_uint32_t *out)
{
    // Only an H.264 decoder with a disable mask takes this way, and then the requested
    // implementation is ignored. The disabled bits are removed from the available ones and the
    // first left in the order PT, HW, SW wins. For example, with software (1) and hardware (2)
    // available the mask is 3; disabling 2 leaves 1, so software is chosen.
    if (fmt_id == PJMEDIA_FORMAT_H264 && h->dir == PJMEDIA_DIR_DECODING &&
        h->param.decoder_param.disable_h264_dec_impl_mask != 0) {
        pj_uint32_t mask = 0;
        pj_status_t status =
            pjmedia_vid_codec_mgr_get_codec_mask2(h->mgr, fmt_id, h->dir, &mask);
        if (status != PJ_SUCCESS) {
            PJ_LOG(1, (kSender,
                       "pjmedia_vid_codec_mgr_get_codec_mask2 error: %d with id: %d, dir: %d",
                       status, (int)fmt_id, (int)h->dir));
            return status;
        }
        mask &= ~h->param.decoder_param.disable_h264_dec_impl_mask;
        for (pj_uint32_t bit : {VID_CODEC_IMPL_PT, VID_CODEC_IMPL_HW, VID_CODEC_IMPL_SW})
            if (mask & bit) {
                *out = bit;
                return PJ_SUCCESS;
            }
        /* None left: the requested implementation stays. */
    }
    // The result is the implementation named in the manager's info and not the one asked for. A
    // request of 0, as the decoding paths make, thus ends in a concrete implementation that
    // slot_key can turn into a key.
    const pjmedia_vid_codec_info *info = nullptr;
    pj_status_t status = pjmedia_vid_codec_mgr_get_codec_info2(h->mgr, fmt_id, h->dir, impl,
                                                               &info);
    if (status != PJ_SUCCESS || !info) {
        PJ_LOG(1, (kSender,
                   "pjmedia_vid_codec_mgr_get_codec_info2 error: %d with id: %d, dir: %d, "
                   "impl: %d",
                   status, (int)fmt_id, (int)h->dir, (int)impl));
        return PJMEDIA_CODEC_EUNSUP;
    }
    *out = info->codec_impl;
    return PJ_SUCCESS;
}

/* The key of a keyed slot: codec number (the table index), plus 0, 4 or
 * 8 for implementation 1, 2 or 4. */
pj_status_t slot_key(hybrid_priv *h, pj_uint32_t fmt_id, pj_uint32_t impl, pj_uint32_t *key,
                     pj_uint32_t *resolved = nullptr)
{
    // Codec index 1 gives key 1 for software, 5 for hardware and 9 for PT. The offsets are 4
    // apart, so keys stay distinct as long as the index is between 0 and 3. The key depends on
    // h->param through resolve_impl, so a lookup has to run with the same h->param as the creation
    // of the slot.
    int number = vid_codec_fourcc_to_index(fmt_id);
    if (number < 0) {
        PJ_LOG(1, (kSender, "Unexpected format_id %d", (int)fmt_id));
        return PJ_EBUG;
    }
    pj_uint32_t got = 0;
    pj_status_t status = resolve_impl(h, fmt_id, impl, &got);
    if (status != PJ_SUCCESS)
        return status;
    pj_uint32_t offset;
    switch (got) {
    case VID_CODEC_IMPL_SW: offset = 0; break;
    case VID_CODEC_IMPL_HW: offset = 4; break;
    case VID_CODEC_IMPL_PT: offset = 8; break;
    default:
        PJ_LOG(1, (kSender, "Unexpected codec_impl %d", (int)got));
        return PJ_EBUG;
    }
    *key = (pj_uint32_t)number + offset;
    if (resolved)
        *resolved = got;
    return PJ_SUCCESS;
}

hyb_slot *fixed_slot(hybrid_priv *h, pj_uint32_t fmt_id)
{
    for (unsigned i = 0; i < kFixedSlots; ++i)
        if (kKinds[i].fmt_id == fmt_id)
            return &h->fixed[i];
    return nullptr;
}

/* The slot of fmt (and impl in hash mode); *slot NULL when it does not
 * exist. PJ_EBUG for a format without a slot in fixed mode. */
pj_status_t find_slot(hybrid_priv *h, pj_uint32_t fmt_id, pj_uint32_t impl, hyb_slot **slot)
{
    *slot = nullptr;
    // Fixed mode ignores impl, and success there says only that the format has a slot; its codec
    // may still be null. In hash mode a missing slot is a success with *slot null. Callers have to
    // check both.
    if (!h->hash_mode) {
        *slot = fixed_slot(h, fmt_id);
        return *slot ? PJ_SUCCESS : PJ_EBUG;
    }
    pj_uint32_t key = 0;
    pj_status_t status = slot_key(h, fmt_id, impl, &key);
    if (status != PJ_SUCCESS)
        return status;
    *slot = static_cast<hyb_slot *>(pj_hash_get(h->table, &key, sizeof(key), nullptr));
    return PJ_SUCCESS;
}

/* Hash mode: the slot of fmt and impl, made lazy and empty when missing. */
pj_status_t find_or_add_slot(hybrid_priv *h, pj_uint32_t fmt_id, pj_uint32_t impl,
                             hyb_slot **out)
{
    pj_uint32_t key = 0, resolved = 0;
    pj_status_t status = slot_key(h, fmt_id, impl, &key, &resolved);
    if (status != PJ_SUCCESS)
        return status;
    // A slot remains in the table even when its sub-codec could not be created. Later attempts
    // find it under the same key, so repeated failures do not use up more pool memory.
    auto *slot = static_cast<hyb_slot *>(pj_hash_get(h->table, &key, sizeof(key), nullptr));
    if (!slot) {
        slot = static_cast<hyb_slot *>(pj_pool_zalloc(h->pool, sizeof(hyb_slot)));
        if (!slot) {
            PJ_LOG(1, (kSender, "no memory for a %s slot", kind_of_fmt(fmt_id)->name));
            return PJ_ENOMEM;
        }
        slot->owner = h;
        slot->kind = kind_of_fmt(fmt_id);
        slot->lazy = PJ_TRUE;
        slot->impl = resolved;
        slot->key = key;
        /* The entry and the key live in the slot: nothing here can fail. */
        pj_hash_set_np(h->table, &slot->key, sizeof(slot->key), 0, slot->entry, slot);
    }
    *out = slot;
    return PJ_SUCCESS;
}

/* Allocates and initialises the sub-codec of a lazy slot. */
pj_status_t lazy_init(hybrid_priv *h, pj_uint32_t fmt_id, pj_uint32_t impl,
                      pj_bool_t use_cached)
{
    // Called ahead of the slot lookup by open, modify, decode and get_frame_info; it does nothing
    // for a slot that already has its sub-codec. The sub-codec is left initialised but not opened,
    // since opening is up to the caller.
    ko_mutex_guard guard(h->lock);
    hyb_slot *slot = nullptr;
    if (h->hash_mode) {
        pj_status_t status = find_or_add_slot(h, fmt_id, impl, &slot);
        if (status != PJ_SUCCESS)
            return status;
    } else {
        bool any_lazy = false;
        for (const hyb_slot &s : h->fixed)
            any_lazy = any_lazy || s.lazy;
        // With no lazy slot left the format is not even looked at. Success here therefore does not
        // prove that the format is supported: find_slot and the open that follows report that.
        if (!any_lazy)
            return PJ_SUCCESS;
        slot = fixed_slot(h, fmt_id);
        if (!slot) {
            PJ_LOG(1, (kSender, "Unexpected format %d sent to lazy_init", (int)fmt_id));
            return PJ_EBUG;
        }
    }
    if (!slot->lazy)
        return PJ_SUCCESS;
    // A lazy slot must be empty. Going on with a codec present would overwrite the only owning
    // pointer to it.
    if (slot->state != SLOT_NONE || slot->codec)
        return PJ_EBUG;

    const unsigned pt = slot->kind->pt;
    /* A keyed slot holds the implementation its key names. */
    if (h->hash_mode)
        impl = slot->impl;
    // The info is looked up by payload type, for this direction and the chosen implementation. In
    // fixed mode impl is what the caller passed, 0 when it has no preference.
    const pjmedia_vid_codec_info *info = nullptr;
    pj_status_t status = pjmedia_vid_codec_mgr_get_codec_info(h->mgr, pt, h->dir, impl, &info);
    if (status != PJ_SUCCESS || !info) {
        PJ_LOG(1, (kSender, "lazy_init failed to get default info for codec with pt %d",
                   (int)pt));
        return status != PJ_SUCCESS ? status : PJMEDIA_CODEC_EUNSUP;
    }
    pjmedia_vid_codec *sub = nullptr;
    status = pjmedia_vid_codec_mgr_alloc_codec(h->mgr, info, &sub);
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Failed to lazy_alloc codec with pt %d due to error %d", (int)pt,
                   status));
        return status;
    }
    slot->codec = sub;
    slot->state = SLOT_ALLOCATED;
    // Forwarding starts before init so that events raised during initialisation reach the hybrid's
    // subscribers too. This is why the failure paths below go through release_sub, which ends the
    // subscription.
    start_forwarding(slot);
    slot->state = pjmedia_vid_codec_init(sub, h->pool) == PJ_SUCCESS ? SLOT_INITED
                                                                     : SLOT_FAILED;
    if (slot->state != SLOT_INITED) {
        PJ_LOG(1, (kSender, "Init failed while lazy initializing codec %d", (int)pt));
        release_sub(h, slot);
        return PJ_EUNKNOWN;
    }

    // hyb_open passes use_cached false because it opens the slot with its own parameter right
    // away. The other callers rely on what was given to open: hash mode takes it from h->param,
    // fixed mode from the copy that fill_other_slots left in the slot.
    const pjmedia_vid_codec_param *cached = nullptr;
    if (use_cached)
        cached = h->hash_mode ? (h->has_param ? &h->param : nullptr)
                              : (slot->has_cached ? &slot->param : nullptr);
    if (cached) {
        // The cached parameter belongs to the format the stream was opened with, so it is not used
        // whole. The sub-codec's own defaults are the base, and a decoder takes only the parts
        // listed in copy_decoding_parts. An encoder takes only the direction; hyb_modify then lays
        // its settings on top.
        pjmedia_vid_codec_param def;
        pj_bzero(&def, sizeof(def));
        status = pjmedia_vid_codec_mgr_get_default_param(h->mgr, info, &def);
        if (status != PJ_SUCCESS) {
            PJ_LOG(1, (kSender,
                       "Failed to get default codec param for codec with pt %d during lazy "
                       "init",
                       (int)pt));
            release_sub(h, slot);
            return status;
        }
        def.dir = cached->dir;
        if (def.dir == PJMEDIA_DIR_DECODING)
            copy_decoding_parts(&def, cached);
        slot->param = def;
        slot->has_param = PJ_TRUE;
        slot->has_cached = PJ_FALSE;
    }
    // Reached only when every step has succeeded. An earlier return leaves lazy set, so the
    // creation is tried again on the next use.
    slot->lazy = PJ_FALSE;
    if (cached)
        PJ_LOG(4, (kSender,
                   "END: lazy_init_codec success for codec with pt %d after using cached param",
                   (int)pt));
    else
        PJ_LOG(4, (kSender, "END: lazy_init_codec success for codec with pt %d", (int)pt));
    return PJ_SUCCESS;
}

/* Opens a slot's sub-codec with param (kept in the slot on success). */
pj_status_t open_slot(hybrid_priv *h, hyb_slot *slot, pjmedia_vid_codec_param *param)
{
    // An open slot returns success at once and param is not applied; changing a running encoder is
    // the job of hyb_modify. The sub-codec gets a writable param and may adjust it, so the slot
    // keeps the adjusted version and callers with a const parameter pass a copy. A failed open is
    // final for the slot, as SLOT_FAILED is not accepted here again.
    ko_mutex_guard guard(h->lock);
    pj_status_t status;
    if (!slot || !slot->codec) {
        status = PJ_EBUG;
    } else if (slot->state == SLOT_OPEN) {
        return PJ_SUCCESS;
    } else if (slot->state != SLOT_INITED) {
        status = PJ_EBUG;
    } else {
        status = pjmedia_vid_codec_open(slot->codec, param);
        slot->state = status == PJ_SUCCESS ? SLOT_OPEN : SLOT_FAILED;
        if (status == PJ_SUCCESS) {
            slot->param = *param;
            slot->has_param = PJ_TRUE;
            return PJ_SUCCESS;
        }
    }
    PJ_LOG(1, (kSender, "open_codec Exit with status %d", status));
    return status;
}

/* Opens a decoding slot with its own parameter unless it is open. */
pj_status_t ensure_open(hybrid_priv *h, hyb_slot *slot)
{
    // The decoding paths call this for each use, and it costs only a state check once the slot is
    // open. The lock must already be held, since slot states are read and changed here before
    // open_slot takes it.
    if (!slot->codec)
        return slot->lazy ? PJ_EINVAL : PJ_ENOTSUP;
    if (slot->state == SLOT_OPEN)
        return PJ_SUCCESS;
    if (!h->hash_mode) {
        /* At most one of the H.26x decoders is open. */
        hyb_slot *other = nullptr;
        if (slot->kind->fmt_id == PJMEDIA_FORMAT_H264)
            other = fixed_slot(h, PJMEDIA_FORMAT_H265);
        else if (slot->kind->fmt_id == PJMEDIA_FORMAT_H265)
            other = fixed_slot(h, PJMEDIA_FORMAT_H264);
        // The other decoder goes back to SLOT_INITED with its parameter kept, so a stream that
        // returns to the earlier format can open it again through this same function.
        if (other && other->state == SLOT_OPEN) {
            pjmedia_vid_codec_close(other->codec);
            other->state = SLOT_INITED;
        }
    }
    // The slot's own parameter comes first, and the one given to hyb_open is used when the slot
    // has none. The copy protects slot->param from changes made by a sub-codec that then refuses
    // to open.
    pjmedia_vid_codec_param p = slot->param;
    if (!slot->has_param && h->has_param)
        p = h->param;
    p.dir = h->dir;
    return open_slot(h, slot, &p);
}

/* The default parameter of a kind for this direction. */
pj_status_t default_param_of(hybrid_priv *h, const sub_kind *kind,
                             pjmedia_vid_codec_param *param, bool *info_failed)
{
    // info_failed tells the caller which of the two lookups went wrong, which serves only the
    // wording of the log line. A lookup that succeeds without an info is turned into
    // PJMEDIA_CODEC_EUNSUP.
    const pjmedia_vid_codec_info *info = nullptr;
    pj_status_t status = pjmedia_vid_codec_mgr_get_codec_info(h->mgr, kind->pt, h->dir, 0,
                                                              &info);
    *info_failed = status != PJ_SUCCESS || !info;
    if (*info_failed)
        return status != PJ_SUCCESS ? status : PJMEDIA_CODEC_EUNSUP;
    pj_bzero(param, sizeof(*param));
    return pjmedia_vid_codec_mgr_get_default_param(h->mgr, info, param);
}

/* After open: parameters for the fixed slots that were not opened. */
pj_status_t fill_other_slots(hybrid_priv *h, const hyb_slot *opened,
                             const pjmedia_vid_codec_param *given)
{
    // A lazy slot has no sub-codec to ask for defaults yet, so it gets the raw parameter and
    // lazy_init merges it later. An initialised slot without a parameter gets its defaults merged
    // now. Slots that are unsupported, failed or open are skipped, and so are those that already
    // have a parameter.
    for (hyb_slot &s : h->fixed) {
        if (&s == opened)
            continue;
        if (s.lazy) {
            s.param = *given;
            s.param.dir = h->dir;
            s.has_cached = PJ_TRUE;
            continue;
        }
        if (s.state != SLOT_INITED || s.has_param)
            continue;
        pjmedia_vid_codec_param def;
        bool info_failed = false;
        pj_status_t status = default_param_of(h, s.kind, &def, &info_failed);
        if (status != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "ko_hybrid_codec_open failed to get %s default %s", s.kind->name,
                       info_failed ? "info" : "codec param"));
            return status;
        }
        def.dir = h->dir;
        if (h->dir == PJMEDIA_DIR_DECODING)
            copy_decoding_parts(&def, given);
        s.param = def;
        s.has_param = PJ_TRUE;
    }
    return PJ_SUCCESS;
}

template <typename Fn>
void for_each_slot(hybrid_priv *h, Fn fn)
{
    // The callback must not add or remove slots, as the hash iterator walks the live table. The
    // callers hold "codec-lock", except destroy_priv, which runs when nobody else may use the
    // instance.
    if (!h->hash_mode) {
        for (hyb_slot &s : h->fixed)
            fn(&s);
        return;
    }
    // The table is missing when its creation failed in factory_alloc_codec, which then cleans up
    // through destroy_priv.
    if (!h->table)
        return;
    pj_hash_iterator_t it_buf;
    for (pj_hash_iterator_t *it = pj_hash_first(h->table, &it_buf); it;
         it = pj_hash_next(h->table, it))
        fn(static_cast<hyb_slot *>(pj_hash_this(h->table, it)));
}

// hyb_decode calls this after leaving "codec-lock". The event tells the hybrid's subscribers about
// the format in the slot's decoding parameter and carries the timestamp of the first packet. A
// failed publish is only logged, since decoding can go on without it.
void post_fmt_changed(hybrid_priv *h, const hyb_slot *slot, const pj_timestamp *ts)
{
    if (slot->param.no_fmt_changed_event)
        return;
    pjmedia_event ev;
    pjmedia_event_init(&ev, PJMEDIA_EVENT_FMT_CHANGED, ts, &h->codec);
    fmt_changed_data data;
    pj_bzero(&data, sizeof(data));
    data.dir = PJMEDIA_DIR_DECODING;
    data.new_fmt = slot->param.dec_fmt;
    pj_memcpy(ev.data.buf, &data, sizeof(data));
    pj_status_t status =
        pjmedia_event_publish(nullptr, &h->codec, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT);
    if (status != PJ_SUCCESS)
        PJ_LOG(3, (kSender, "ko_hybrid_codec_decode format change not posted: %d", status));
}

/* ---- codec operations -------------------------------------------------- */

pj_status_t hyb_init(pjmedia_vid_codec *codec, pj_pool_t *pool)
{
    // Sub-codecs are initialised from the hybrid's own pool and not from the caller's, because
    // they live until the hybrid is deallocated. One that fails is marked SLOT_FAILED without
    // failing the whole init, so the other formats stay usable. In hash mode there are no slots
    // yet; each is initialised by lazy_init.
    hybrid_priv *h = priv_of(codec);
    PJ_UNUSED_ARG(pool);
    if (!h)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "ko_hybrid_codec_init"));
    if (h->hash_mode)
        return PJ_SUCCESS;
    ko_mutex_guard guard(h->lock);
    for (hyb_slot &s : h->fixed) {
        if (s.lazy || !s.codec || s.state != SLOT_ALLOCATED)
            continue;
        s.state = pjmedia_vid_codec_init(s.codec, h->pool) == PJ_SUCCESS ? SLOT_INITED
                                                                          : SLOT_FAILED;
    }
    return PJ_SUCCESS;
}

pj_status_t hyb_close(pjmedia_vid_codec *codec)
{
    // Only open sub-codecs are closed. They stay allocated and initialised, so a later open can
    // reuse them without going to the manager. hyb_open also calls this on its error path,
    // possibly with nothing open.
    hybrid_priv *h = priv_of(codec);
    if (!h)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "ko_hybrid_codec_close"));
    ko_mutex_guard guard(h->lock);
    for_each_slot(h, [](hyb_slot *s) {
        if (s->state == SLOT_OPEN && s->codec) {
            pjmedia_vid_codec_close(s->codec);
            s->state = SLOT_INITED;
        }
    });
    return PJ_SUCCESS;
}

pj_status_t hyb_open(pjmedia_vid_codec *codec, pjmedia_vid_codec_param *param)
{
    // The slot is chosen by enc_fmt.id in both directions. The implementation is read only for
    // encoding; a decoder passes 0 and leaves the choice to the manager.
    hybrid_priv *h = priv_of(codec);
    if (!h || !param)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "ko_hybrid_codec_open Enter"));
    pj_status_t status;
    {
        ko_mutex_guard guard(h->lock);
        // Stored before lazy_init because resolve_impl reads the H.264 disable mask from h->param
        // when it works out the key. It also preserves the caller's values, which open_slot may
        // let the sub-codec change in *param.
        h->param = *param;
        h->has_param = PJ_TRUE;
        const pj_uint32_t fmt_id = param->enc_fmt.id;
        const pj_uint32_t impl =
            param->dir == PJMEDIA_DIR_ENCODING ? param->enc_fmt.det.vid.codec_impl : 0;
        char text[5];
        hyb_slot *slot = nullptr;

        status = lazy_init(h, fmt_id, impl, PJ_FALSE);
        if (status != PJ_SUCCESS) {
            PJ_LOG(1, (kSender,
                       "Codec open for format %d and impl %d failed due to lazy_init failure",
                       (int)fmt_id, (int)impl));
            goto on_error;
        }
        status = find_slot(h, fmt_id, impl, &slot);
        if (status == PJ_SUCCESS && !slot)
            status = PJ_EBUG;
        if (status == PJ_SUCCESS)
            status = open_slot(h, slot, param);
        if (status != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "ko_hybrid_codec_open failed to open codec %s",
                       fourcc_text(fmt_id, text)));
            goto on_error;
        }
        // open_slot stores the parameter only when it really opens the sub-codec. For a slot that
        // was open before, this is the line that records the new one.
        slot->param = *param;
        slot->has_param = PJ_TRUE;
        h->active.store(slot->codec);
        h->raw_fmt_id.store(param->raw_fmt_id);

        // In hash mode the slot's parameter is replaced by the defaults of its kind merged with
        // the stream's decoding parts. Other formats have no slot yet and will be built by
        // lazy_init from h->param, so nothing has to be prepared for them.
        if (h->hash_mode) {
            pjmedia_vid_codec_param def;
            bool info_failed = false;
            status = default_param_of(h, slot->kind, &def, &info_failed);
            if (status != PJ_SUCCESS) {
                PJ_LOG(1, (kSender, "ko_hybrid_codec_open failed to get %s default %s",
                           slot->kind->name, info_failed ? "info" : "codec param"));
                goto on_error;
            }
            def.dir = h->dir;
            if (h->dir == PJMEDIA_DIR_DECODING)
                copy_decoding_parts(&def, &h->param);
            slot->param = def;
        } else {
            /* The caller's parameter as given, not as the sub-codec
             * changed it. */
            status = fill_other_slots(h, slot, &h->param);
            if (status != PJ_SUCCESS)
                goto on_error;
        }
    }
    PJ_LOG(4, (kSender, "ko_hybrid_codec_open Exit"));
    return PJ_SUCCESS;

// The jumps leave the block above and thereby release the guard; hyb_close takes the lock itself.
// Everything that was opened on the way is closed again.
on_error:
    PJ_LOG(1, (kSender, "ko_hybrid_codec_open failed with error %d", status));
    hyb_close(codec);
    return status;
}

pj_status_t hyb_modify(pjmedia_vid_codec *codec, const pjmedia_vid_codec_param *param)
{
    // Encoding only, and the parameter has to be for encoding as well. The format and
    // implementation in param select the slot, so the same call either adjusts the running encoder
    // or changes over to another one, creating and opening it if necessary.
    hybrid_priv *h = priv_of(codec);
    if (!h || !param || h->dir != PJMEDIA_DIR_ENCODING || param->dir != h->dir)
        return PJ_EINVAL;
    const pj_uint32_t fmt_id = param->enc_fmt.id;
    const pj_uint32_t impl = param->enc_fmt.det.vid.codec_impl;
    pj_status_t status;
    {
        ko_mutex_guard guard(h->lock);
        hyb_slot *slot = nullptr;
        status = lazy_init(h, fmt_id, impl, PJ_TRUE);
        if (status != PJ_SUCCESS) {
            PJ_LOG(1, (kSender,
                       "Codec modify failed due to lazy init failure of format %d and "
                       "codec_impl: %d",
                       (int)fmt_id, (int)impl));
            goto done;
        }
        status = find_slot(h, fmt_id, impl, &slot);
        if (status == PJ_SUCCESS && !slot)
            status = PJ_EBUG;
        if (status != PJ_SUCCESS)
            goto done;
        {
            // The raw format id of the slot is carried across the copy. The caller's value goes to
            // h->raw_fmt_id at the end, once the change has succeeded.
            const pj_uint32_t raw = slot->param.raw_fmt_id;
            pjmedia_vid_codec_param_copy_settings(&slot->param, param);
            slot->param.raw_fmt_id = raw;
        }
        if (slot->state == SLOT_OPEN) {
            status = pjmedia_vid_codec_modify(slot->codec, &slot->param);
        } else if (slot->state == SLOT_INITED) {
            // A slot that is not open yet is opened with the caller's parameter as a whole, not
            // with the merged one. The copy is needed because param is const and the sub-codec may
            // write to what it gets.
            pjmedia_vid_codec_param p = *param;
            status = open_slot(h, slot, &p);
        } else {
            status = PJ_EBUG;
        }
        if (status != PJ_SUCCESS)
            goto done;
        // The previous encoder is not closed here, only replaced as the active one; an encode call
        // may still be running in it without the lock. The flag makes hyb_encode_begin ask for a
        // key frame, as a receiver cannot decode the new format from frames of the old one.
        if (slot->codec != h->active.load()) {
            PJ_LOG(4, (kSender, "ko_hybrid_codec_modify switching encode codec to %s",
                       slot->kind->name));
            h->active.store(slot->codec);
            h->enc_switched.store(true);
        }
        pjmedia_vid_codec_param used;
        // Reads back what the sub-codec really uses, so that the next modify starts from the
        // effective values. If that fails, the merged parameter remains.
        if (pjmedia_vid_codec_get_param(slot->codec, &used) == PJ_SUCCESS)
            slot->param = used;
        h->raw_fmt_id.store(param->raw_fmt_id);
    }
done:
    // PJ_EIGNORED goes back to the caller like other statuses but is not logged.
    if (status != PJ_SUCCESS && status != PJ_EIGNORED)
        PJ_LOG(3, (kSender, "ko_hybrid_codec_modify Exit with status %d", status));
    return status;
}

pj_status_t hyb_get_param(pjmedia_vid_codec *codec, pjmedia_vid_codec_param *param)
{
    hybrid_priv *h = priv_of(codec);
    if (!h || !param)
        return PJ_EINVAL;
    ko_mutex_guard guard(h->lock);
    pjmedia_vid_codec *active = h->active.load();
    if (!active)
        return PJ_EINVALIDOP;
    pjmedia_vid_codec_get_param(active, param);
    return PJ_SUCCESS;
}

pj_status_t hyb_encode_begin(pjmedia_vid_codec *codec, const pjmedia_vid_encode_opt *opt,
                             const pjmedia_frame *input, unsigned out_size,
                             pjmedia_frame *output, pj_bool_t *has_more)
{
    hybrid_priv *h = priv_of(codec);
    if (!h || !input || !output || !has_more)
        return PJ_EINVAL;
    if (h->dir != PJMEDIA_DIR_ENCODING)
        return PJ_EBUG;
    // While the raw format is changing, frames in the former layout can still arrive. They are
    // refused before they reach the encoder, and the caller sees PJ_EIGNORED, separate from an
    // encoding error.
    const pj_uint32_t expected = h->raw_fmt_id.load();
    if (input->fmt_id != expected) {
        PJ_LOG(2, (kSender,
                   "ko_hybrid_codec_encode_begin, input format id 0x%X not match expected id "
                   "0x%X",
                   (unsigned)input->fmt_id, (unsigned)expected));
        return PJ_EIGNORED;
    }
    pjmedia_vid_codec *active = h->active.load();
    if (!active)
        return PJ_EBUG;

    // A local copy lets the key frame be forced without writing to the caller's const options, and
    // a null opt becomes a zeroed set.
    pjmedia_vid_encode_opt local;
    pj_bzero(&local, sizeof(local));
    if (opt)
        local = *opt;
    const bool switched = h->enc_switched.load();
    if (switched) {
        PJ_LOG(4, (kSender, "ko_hybrid_codec_encode_begin generating a new key frame after "
                            "switching encoder codec"));
        local.force_keyframe = PJ_TRUE;
    }
    pj_status_t status = pjmedia_vid_codec_encode_begin(active, &local, input, out_size,
                                                        output, has_more);
    if (switched) {
        // The request is done after a successful encode. When the encoder took the frame but gave
        // none back, the request is repeated on the next call only if enable_kf_switch_fix is set;
        // if the parameter cannot be read, it counts as done. Other errors keep the flag, so the
        // next frame asks for the key frame again.
        bool clear = status == PJ_SUCCESS;
        if (status == PJMEDIA_CODEC_ENOFRAME) {
            pjmedia_vid_codec_param p;
            clear = pjmedia_vid_codec_get_param(active, &p) != PJ_SUCCESS ||
                    !p.encoder_param.enable_kf_switch_fix;
        }
        if (clear)
            h->enc_switched.store(false);
    }
    if (status != PJ_SUCCESS)
        return status;

    // The comparison spans all sub-codecs, so an encoder that has just taken over cannot deliver a
    // frame from before the last one sent. A refused frame leaves highest_ts and frame_ts as they
    // were.
    if (older_than_highest(h, output->timestamp)) {
        PJ_LOG(3, (kSender, "ko_hybrid_codec_encode_begin ignore old packets %llu, has more %d",
                   (unsigned long long)output->timestamp.u64, (int)*has_more));
        /* The rest of the frame is as old: drain it. */
        while (*has_more) {
            if (pjmedia_vid_codec_encode_more(active, out_size, output, has_more) !=
                PJ_SUCCESS)
                break;
        }
        empty_frame(output);
        *has_more = PJ_FALSE;
        return PJMEDIA_CODEC_ENOFRAME;
    }
    take_timestamp(h, output->timestamp);
    h->frame_ts = output->timestamp;
    return PJ_SUCCESS;
}

pj_status_t hyb_encode_more(pjmedia_vid_codec *codec, unsigned out_size, pjmedia_frame *output,
                            pj_bool_t *has_more)
{
    hybrid_priv *h = priv_of(codec);
    if (!h || !output || !has_more)
        return PJ_EINVAL;
    pjmedia_vid_codec *active = h->active.load();
    if (h->dir != PJMEDIA_DIR_ENCODING || !active)
        return PJ_EBUG;
    /* A sub-codec stamps only the first packet; a caller handing a fresh
     * output frame would have the rest taken for old ones. */
    output->timestamp = h->frame_ts;
    // The output normally carries frame_ts from the line above and passes the age check below with
    // a difference of 0. The check matters only when the sub-codec writes a timestamp of its own.
    pj_status_t status = pjmedia_vid_codec_encode_more(active, out_size, output, has_more);
    if (status != PJ_SUCCESS)
        return status;
    if (older_than_highest(h, output->timestamp)) {
        PJ_LOG(3, (kSender, "ko_hybrid_codec_encode_more ignore old packets %llu",
                   (unsigned long long)output->timestamp.u64));
        empty_frame(output);
        return PJMEDIA_CODEC_ENOFRAME;
    }
    take_timestamp(h, output->timestamp);
    return PJ_SUCCESS;
}

pj_status_t hyb_decode(pjmedia_vid_codec *codec, pj_size_t count, pjmedia_frame packets[],
                       unsigned out_size, pjmedia_frame *output)
{
    hybrid_priv *h = priv_of(codec);
    if (!h || !output)
        return PJ_EINVAL;
    /* A flush reaches only the VPX decoders, which have one. */
    if (!packets || (count == 0 && packets[0].fmt_id != PJMEDIA_FORMAT_VP8 &&
                     packets[0].fmt_id != PJMEDIA_FORMAT_VP9))
        return PJMEDIA_CODEC_ENOFRAME;
    if (h->dir != PJMEDIA_DIR_DECODING)
        return PJ_EBUG;
    // The first packet decides the format for the whole call. This holds for a flush too: with
    // count 0 the caller still has to supply packets[0] with its fmt_id and timestamp.
    const pj_uint32_t fmt_id = packets[0].fmt_id;

    pj_status_t open_status = PJ_SUCCESS;
    bool switched = false;
    hyb_slot *slot = nullptr;
    {
        ko_mutex_guard guard(h->lock);
        // The decoder of a format that open did not name is created here, at its first packet. The
        // implementation is 0 because a received packet says nothing about it.
        pj_status_t status = lazy_init(h, fmt_id, 0, PJ_TRUE);
        if (status != PJ_SUCCESS) {
            PJ_LOG(1, (kSender,
                       "Codec open on decode packet failed for format %d due to lazy_init "
                       "failure",
                       (int)fmt_id));
            return PJMEDIA_CODEC_EOPENFAILED;
        }
        status = find_slot(h, fmt_id, 0, &slot);
        if (status != PJ_SUCCESS) {
            char text[5];
            PJ_LOG(2, (kSender, "ko_hybrid_codec_decode no decoder for format %s",
                       fourcc_text(fmt_id, text)));
            return status;
        }
        if (!slot)
            return PJMEDIA_CODEC_EOPENFAILED;
        if (slot->state != SLOT_OPEN) {
            const pj_uint8_t *b = nullptr;
            pj_uint8_t zero[4] = {0, 0, 0, 0};
            const pjmedia_frame &p0 = packets[0];
            // The size is tested before 4 is subtracted, so the unsigned difference cannot wrap.
            // With size 10 an offset of 6 passes and bytes 6 to 9 are shown; an offset of 7 fails
            // and zeros are logged. The bytes serve the log line only.
            if (count > 0 && p0.buf && p0.size >= 4 && p0.payload_offset <= p0.size - 4)
                b = static_cast<const pj_uint8_t *>(p0.buf) + p0.payload_offset;
            else
                b = zero;
            PJ_LOG(4, (kSender,
                       "ko_hybrid_codec_decode opening %s codec for input stream [%.2X %.2X "
                       "%.2X %.2X]",
                       slot->kind->name, b[0], b[1], b[2], b[3]));
        }
        status = ensure_open(h, slot);
        if (status != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "ko_hybrid_codec_decode failed to open the %s decoder: %d",
                       slot->kind->name, status));
            // Kept in open_status and returned after the lock is released. active_dec is not
            // changed by a failed open.
            open_status = PJMEDIA_CODEC_EOPENFAILED;
        } else if (slot->codec != h->active_dec.load()) {
            PJ_LOG(3, (kSender, "ko_hybrid_codec_decode switching to %s codec",
                       slot->kind->name));
            h->active_dec.store(slot->codec);
            switched = true;
        }
    }
    // Done outside the guard, so "codec-lock" is not held while the event is published. The event
    // goes out before the first packet is decoded by the new decoder.
    if (switched) {
        h->dec_switched.store(true);
        post_fmt_changed(h, slot, &packets[0].timestamp);
    }
    if (open_status != PJ_SUCCESS)
        return open_status;

    pjmedia_vid_codec *dec = h->active_dec.load();
    pj_status_t status = pjmedia_vid_codec_decode(dec, count, packets, out_size, output);
    // A decoder that has just taken over usually lacks a key frame. While the flag is up that
    // error gets its own code, so the caller can tell a format change from packet loss. The first
    // success lowers the flag; other errors leave it.
    if (h->dec_switched.load()) {
        if (status == PJ_SUCCESS)
            h->dec_switched.store(false);
        else if (status == PJMEDIA_CODEC_EDECNEEDKEYFRAME)
            return PJMEDIA_CODEC_ESWITCHNEEDKEYFRAME;
    }
    if (status != PJ_SUCCESS)
        return status;
    // The decoder accepted the packets but has no picture yet. Its output timestamp is not looked
    // at, so it cannot move highest_ts.
    if (output->size == 0)
        return PJ_SUCCESS;
    if (older_than_highest(h, output->timestamp)) {
        PJ_LOG(3, (kSender, "ko_hybrid_codec_decode ignore old packets %llu",
                   (unsigned long long)output->timestamp.u64));
        empty_frame(output);
        return PJMEDIA_CODEC_ENOFRAME;
    }
    take_timestamp(h, output->timestamp);
    return PJ_SUCCESS;
}

/* The block(s) of dir from sub, cleared first. */
pj_status_t stat_from(pjmedia_vid_codec *sub, unsigned bit, pjmedia_vid_codec_stat *stat)
{
    // Without a sub-codec the caller gets a zeroed block and success. The block of the other
    // direction is not touched.
    pj_bzero(bit == PJMEDIA_DIR_ENCODING ? &stat->enc : &stat->dec,
             sizeof(pjmedia_vid_codec_dir_stat));
    if (!sub)
        return PJ_SUCCESS;
    return pjmedia_vid_codec_get_stat(sub, bit, stat);
}

pj_status_t hyb_get_stat(pjmedia_vid_codec *codec, unsigned dir, pjmedia_vid_codec_stat *stat)
{
    hybrid_priv *h = priv_of(codec);
    if (!h)
        return PJ_EINVAL;
    // An instance serves one direction, and the request has to match it exactly: asking for both
    // at once gives PJ_EBUG.
    if (dir != (unsigned)h->dir)
        return PJ_EBUG;
    if (!stat)
        return PJ_EINVAL;
    ko_mutex_guard guard(h->lock);
    pj_status_t status = PJ_SUCCESS;
    if (dir & PJMEDIA_DIR_ENCODING)
        status = stat_from(h->active.load(), PJMEDIA_DIR_ENCODING, stat);
    if (status == PJ_SUCCESS && (dir & PJMEDIA_DIR_DECODING))
        status = stat_from(h->active_dec.load(), PJMEDIA_DIR_DECODING, stat);
    return status;
}

pj_status_t hyb_get_codec_stat(pjmedia_vid_codec *codec, unsigned dir, pj_uint32_t fmt_id,
                               pj_uint32_t impl, pjmedia_vid_codec_stat *stat)
{
    hybrid_priv *h = priv_of(codec);
    if (!h)
        return PJ_EINVAL;
    if (dir != (unsigned)h->dir)
        return PJ_EBUG;
    if (!stat)
        return PJ_EINVAL;
    ko_mutex_guard guard(h->lock);
    hyb_slot *slot = nullptr;
    pj_status_t status = find_slot(h, fmt_id, impl, &slot);
    // Fixed mode reports an unknown format as PJ_EINVAL, since here it is the caller's argument;
    // hash mode passes on the status of the key calculation. No slot is created for a query: a
    // format not used so far yields a zeroed block.
    if (status != PJ_SUCCESS)
        return h->hash_mode ? status : PJ_EINVAL;
    pjmedia_vid_codec *sub = slot ? slot->codec : nullptr;
    // The numbers come from the slot asked for, which need not be the active one. Before the
    // hybrid has an active codec, *stat is left as the caller passed it.
    if (status == PJ_SUCCESS && (dir & PJMEDIA_DIR_ENCODING) && h->active.load())
        status = stat_from(sub, PJMEDIA_DIR_ENCODING, stat);
    if (status == PJ_SUCCESS && (dir & PJMEDIA_DIR_DECODING) && h->active_dec.load())
        status = stat_from(sub, PJMEDIA_DIR_DECODING, stat);
    return status;
}

pj_status_t hyb_request_keyframe(pjmedia_vid_codec *codec, unsigned reason)
{
    hybrid_priv *h = priv_of(codec);
    if (!h)
        return PJ_EINVAL;
    ko_mutex_guard guard(h->lock);
    pjmedia_vid_codec *active = h->active.load();
    // Before open there is no stream that could need a key frame, so the request counts as
    // fulfilled.
    return active ? pjmedia_vid_codec_request_keyframe(active, reason) : PJ_SUCCESS;
}

pj_status_t hyb_get_frame_info(pjmedia_vid_codec *codec, unsigned pt, const pj_uint8_t *data,
                               pj_size_t len, pjmedia_vid_frame_info *info)
{
    hybrid_priv *h = priv_of(codec);
    if (!h)
        return PJ_EINVAL;
    if (h->dir != PJMEDIA_DIR_DECODING)
        return PJ_EBUG;
    // A payload type outside kKinds is a success with info unwritten, so a caller should
    // initialise info beforehand.
    const sub_kind *kind = kind_of_pt(pt);
    if (!kind)
        return PJ_SUCCESS;
    ko_mutex_guard guard(h->lock);
    pj_status_t status = lazy_init(h, kind->fmt_id, 0, PJ_TRUE);
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Lazy init in ko_hybrid_codec_get_frame_info failed for %s",
                   kind->label));
        return status;
    }
    hyb_slot *slot = nullptr;
    status = find_slot(h, kind->fmt_id, 0, &slot);
    if (status != PJ_SUCCESS)
        return status;
    if (!slot)
        return PJ_EBUG;
    // The decoder is opened as for decoding, which in fixed mode may close the other H.26x
    // decoder. active_dec is not set here, so the first decode with this sub-codec still reports
    // the change of format.
    status = ensure_open(h, slot);
    if (status != PJ_SUCCESS)
        return status;
    return pjmedia_vid_codec_get_frame_info(slot->codec, pt, data, len, info);
}

/* The active codec under "codec-lock", or PJ_EINVALIDOP before open. */
template <typename Call>
pj_status_t with_active(pjmedia_vid_codec *codec, Call call)
{
    // The lock is held during the call into the sub-codec, so modify, close or deactivation cannot
    // change its state in the middle of it.
    hybrid_priv *h = priv_of(codec);
    if (!h)
        return PJ_EINVAL;
    ko_mutex_guard guard(h->lock);
    pjmedia_vid_codec *active = h->active.load();
    return active ? call(active) : PJ_EINVALIDOP;
}

pj_status_t hyb_get_reference_index(pjmedia_vid_codec *codec, unsigned dir, pj_uint8_t *index)
{
    return with_active(codec, [&](pjmedia_vid_codec *a) {
        return pjmedia_vid_codec_get_reference_index(a, dir, index);
    });
}

pj_status_t hyb_ack_reference_frame(pjmedia_vid_codec *codec, unsigned dir, pj_uint8_t index,
                                    pj_uint16_t rtp_id)
{
    return with_active(codec, [&](pjmedia_vid_codec *a) {
        return pjmedia_vid_codec_ack_reference_frame(a, dir, index, rtp_id);
    });
}

pj_status_t hyb_set_roi(pjmedia_vid_codec *codec, const pjmedia_vid_codec_param *param,
                        const pjmedia_vid_codec_roi *regions, unsigned count)
{
    return with_active(codec, [&](pjmedia_vid_codec *a) {
        return pjmedia_vid_codec_set_roi(a, param, regions, count);
    });
}

pj_status_t hyb_hold_ltr(pjmedia_vid_codec *codec, pj_uint8_t index, pj_uint16_t *rtp_id)
{
    hybrid_priv *h = priv_of(codec);
    if (!h || !rtp_id ||
        (h->dir != PJMEDIA_DIR_ENCODING && h->dir != PJMEDIA_DIR_DECODING))
        return PJ_EINVAL;
    ko_mutex_guard guard(h->lock);
    // Chosen by direction, unlike with_active: a decoding instance needs the decoder that is
    // processing the stream, which may differ from the one hyb_open opened.
    pjmedia_vid_codec *sub =
        h->dir == PJMEDIA_DIR_ENCODING ? h->active.load() : h->active_dec.load();
    return sub ? pjmedia_vid_codec_hold_ltr(sub, index, rtp_id) : PJ_EINVALIDOP;
}

pj_status_t hyb_get_reference_frame(pjmedia_vid_codec *codec, pj_bool_t *has_request,
                                    pj_uint8_t *index, pj_uint16_t *rtp_id, pj_bool_t *usable)
{
    if (!has_request || !index || !rtp_id || !usable)
        return PJ_EINVAL;
    return with_active(codec, [&](pjmedia_vid_codec *a) {
        return pjmedia_vid_codec_get_reference_frame(a, has_request, index, rtp_id, usable);
    });
}

pj_bool_t hyb_is_ltr_usable(pjmedia_vid_codec *codec, pj_uint8_t index, pj_uint16_t rtp_id)
{
    pj_bool_t usable = PJ_FALSE;
    // The answer leaves the lambda through the captured variable because with_active returns a
    // status. With no instance or no active codec it stays PJ_FALSE.
    with_active(codec, [&](pjmedia_vid_codec *a) {
        usable = pjmedia_vid_codec_is_ltr_usable(a, index, rtp_id);
        return PJ_SUCCESS;
    });
    return usable;
}

pj_status_t hyb_prepare_encoder(pjmedia_vid_codec *codec, unsigned dir,
                                const pjmedia_vid_codec_param *param)
{
    // Counterpart of hyb_deactivate_all: it opens again a sub-codec that was closed there. It
    // allocates nothing, and a slot that is missing or empty is a success, as lazy_init will
    // handle it in hyb_modify.
    hybrid_priv *h = priv_of(codec);
    if (!h || !param || (dir != PJMEDIA_DIR_ENCODING && dir != PJMEDIA_DIR_DECODING))
        return PJ_EINVAL;
    if (dir == PJMEDIA_DIR_DECODING)
        return PJ_SUCCESS;
    ko_mutex_guard guard(h->lock);
    hyb_slot *slot = nullptr;
    if (find_slot(h, param->enc_fmt.id, param->enc_fmt.det.vid.codec_impl, &slot) !=
            PJ_SUCCESS ||
        !slot || !slot->codec)
        return PJ_SUCCESS;
    if (!pjmedia_vid_codec_need_reopen(slot->codec))
        return PJ_SUCCESS;
    pjmedia_vid_codec_param p = *param;
    pj_status_t status = open_slot(h, slot, &p);
    if (status == PJ_SUCCESS)
        h->active.store(slot->codec);
    return status;
}

pj_status_t hyb_deactivate_all(pjmedia_vid_codec *codec)
{
    hybrid_priv *h = priv_of(codec);
    if (!h)
        return PJ_EINVAL;
    ko_mutex_guard guard(h->lock);
    // Sub-codecs that do not need a reopen stay open. One that fails to close keeps SLOT_OPEN and
    // does not stop the others, and the function returns success in either case.
    for_each_slot(h, [](hyb_slot *s) {
        if (s->state != SLOT_OPEN || !s->codec || !pjmedia_vid_codec_need_reopen(s->codec))
            return;
        pj_status_t status = pjmedia_vid_codec_close(s->codec);
        if (status != PJ_SUCCESS)
            PJ_LOG(2, (kSender, "ko_hybrid_codec_deactivate failed to deactivate %s",
                       s->kind->name));
        else
            s->state = SLOT_INITED;
    });
    return PJ_SUCCESS;
}

pj_bool_t hyb_need_reopen(pjmedia_vid_codec *codec)
{
    PJ_UNUSED_ARG(codec);
    return PJ_TRUE;
}

// The address of this table also marks an instance as created by this factory;
// factory_dealloc_codec checks it before it destroys anything.
pjmedia_vid_codec_op g_codec_op = {
    .init = &hyb_init,
    .open = &hyb_open,
    .close = &hyb_close,
    .modify = &hyb_modify,
    .get_param = &hyb_get_param,
    .encode_begin = &hyb_encode_begin,
    .encode_more = &hyb_encode_more,
    .decode = &hyb_decode,
    .recover = nullptr,
    .get_stat = &hyb_get_stat,
    .get_codec_stat = &hyb_get_codec_stat,
    .request_keyframe = &hyb_request_keyframe,
    .get_frame_info = &hyb_get_frame_info,
    .get_reference_index = &hyb_get_reference_index,
    .ack_reference_frame = &hyb_ack_reference_frame,
    .set_roi = &hyb_set_roi,
    .hold_ltr = &hyb_hold_ltr,
    .get_reference_frame = &hyb_get_reference_frame,
    .is_ltr_usable = &hyb_is_ltr_usable,
    .prepare_encoder = &hyb_prepare_encoder,
    .deactivate_all = &hyb_deactivate_all,
    .need_reopen = &hyb_need_reopen,
};

/* ---- factory ----------------------------------------------------------- */

pj_status_t factory_test_alloc(pjmedia_vid_codec_factory *factory,
                               const pjmedia_vid_codec_info *info)
{
    if (factory != &hybrid_codec_factory || !info)
        return PJ_EINVAL;
    if (info->fmt_id != PJMEDIA_FORMAT_HYBRID)
        return PJMEDIA_CODEC_EUNSUP;
    if (info->dir != PJMEDIA_DIR_ENCODING && info->dir != PJMEDIA_DIR_DECODING)
        return PJ_EINVAL;
    return PJ_SUCCESS;
}

/* The hybrid has no defaults: its parameter is its sub-codec's. */
pj_status_t factory_default_attr(pjmedia_vid_codec_factory *factory,
                                 const pjmedia_vid_codec_info *info,
                                 pjmedia_vid_codec_param *param)
{
    PJ_UNUSED_ARG(info);
    PJ_UNUSED_ARG(param);
    if (factory != &hybrid_codec_factory)
        return PJ_EINVAL;
    return PJ_EBUG;
}

/* Lists nothing: the hybrid is reached only through test_alloc. */
pj_status_t factory_enum_info(pjmedia_vid_codec_factory *factory, unsigned *count,
                              pjmedia_vid_codec_info info[])
{
    PJ_UNUSED_ARG(info);
    if (factory != &hybrid_codec_factory || !count)
        return PJ_EINVAL;
    *count = 0;
    return PJ_SUCCESS;
}

// Also cleans up a partly built instance, so it copes with a missing lock, a missing table and
// empty slots. The sub-codecs go first because they were initialised from this pool. The pool
// pointer is saved in a local since h itself lies in the pool and ends with it. No lock is taken:
// the caller must make sure that no other thread is still using the instance.
void destroy_priv(hybrid_priv *h)
{
    for_each_slot(h, [h](hyb_slot *s) { release_sub(h, s); });
    if (h->lock)
        pj_mutex_destroy(h->lock);
    h->lock = nullptr;
    pj_pool_t *pool = h->pool;
    h->~hybrid_priv();
    pj_pool_release(pool);
}

pj_status_t factory_alloc_codec(pjmedia_vid_codec_factory *factory,
                                const pjmedia_vid_codec_info *info, pjmedia_vid_codec **codec)
{
    if (factory != &hybrid_codec_factory || !info || !codec)
        return PJ_EINVAL;
    if (info->dir != PJMEDIA_DIR_ENCODING && info->dir != PJMEDIA_DIR_DECODING)
        return PJ_EINVAL;
    // The pool factory is set only while the hybrid factory is initialised, so a call before init
    // or after deinit ends here.
    if (!g_state.pf)
        return PJ_EINVALIDOP;
    PJ_LOG(4, (kSender, "ko_hybrid_codec_alloc_codec Enter"));

    pj_pool_t *pool = pj_pool_create(g_state.pf, "hybrid_codec", 512, 512, nullptr);
    void *mem = pool ? pj_pool_zalloc(pool, sizeof(hybrid_priv)) : nullptr;
    if (!mem) {
        if (pool)
            pj_pool_release(pool);
        PJ_LOG(3, (kSender, "ko_hybrid_codec_alloc_codec Exit with status %d", PJ_ENOMEM));
        return PJ_ENOMEM;
    }
    // The parentheses value-initialise the object: plain members become zero, which makes each
    // slot SLOT_NONE with no codec, and the atomics get their initial values.
    hybrid_priv *h = new (mem) hybrid_priv();
    h->pool = pool;
    h->mgr = g_state.mgr;
    h->dir = info->dir;
    h->codec.codec_data = h;
    h->codec.factory = factory;
    h->codec.op = &g_codec_op;
    for (unsigned i = 0; i < kFixedSlots; ++i) {
        h->fixed[i].owner = h;
        h->fixed[i].kind = &kKinds[i];
    }
    pj_status_t status = pj_mutex_create_recursive(pool, "codec-lock", &h->lock);
    if (status != PJ_SUCCESS) {
        h->lock = nullptr;
        destroy_priv(h);
        PJ_LOG(3, (kSender, "ko_hybrid_codec_alloc_codec Exit with status %d", status));
        return status;
    }

    // Each direction has its own bit in the mask. If only the decoding bit is set, decoders use
    // the keyed slots and encoders the four fixed ones.
    h->hash_mode = (info->hash_mode_mask & (pj_uint32_t)info->dir) != 0;
    PJ_LOG(4, (kSender, "ko_hybrid_codec enable_hash_based_hybrid_codecs %d", h->hash_mode));
    if (h->hash_mode) {
        h->table = pj_hash_create(pool, kHashBuckets);
        if (!h->table) {
            destroy_priv(h);
            PJ_LOG(3, (kSender, "ko_hybrid_codec_alloc_codec Exit with status %d", PJ_ENOMEM));
            return PJ_ENOMEM;
        }
    } else {
        // A kind that is not supported, or whose sub-codec cannot be found or allocated, leaves an
        // empty slot that is not lazy, and the hybrid is still created with the rest. Allocated
        // sub-codecs wait for hyb_init, while lazy ones are marked only and wait for their first
        // use.
        for (hyb_slot &s : h->fixed) {
            if (!(info->supported_mask & s.kind->type_bit))
                continue;
            if (info->lazy_create_mask & s.kind->type_bit) {
                s.lazy = PJ_TRUE;
                PJ_LOG(4, (kSender, "Lazy initializing %s in hybrid codec", s.kind->label));
                continue;
            }
            const pjmedia_vid_codec_info *sub_info = info;
            if (info->fmt_id != s.kind->fmt_id &&
                pjmedia_vid_codec_mgr_get_codec_info(h->mgr, s.kind->pt, info->dir, 0,
                                                     &sub_info) != PJ_SUCCESS) {
                PJ_LOG(4, (kSender, "no %s codec to hold in the hybrid codec", s.kind->name));
                continue;
            }
            pjmedia_vid_codec *sub = nullptr;
            if (pjmedia_vid_codec_mgr_alloc_codec(h->mgr, sub_info, &sub) != PJ_SUCCESS ||
                !sub) {
                PJ_LOG(4, (kSender, "the %s sub-codec could not be allocated", s.kind->name));
                continue;
            }
            s.codec = sub;
            s.state = SLOT_ALLOCATED;
            start_forwarding(&s);
        }
    }
    PJ_LOG(4, (kSender, "ko_hybrid_codec_alloc_codec Exit"));
    *codec = &h->codec;
    return PJ_SUCCESS;
}

pj_status_t factory_dealloc_codec(pjmedia_vid_codec_factory *factory, pjmedia_vid_codec *codec)
{
    hybrid_priv *h = priv_of(codec);
    // The checks run from left to right: h is null for a null codec, so codec->op is read only
    // when codec is valid.
    if (factory != &hybrid_codec_factory || !h || codec->op != &g_codec_op)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "ko_hybrid_codec_dealloc_codec"));
    destroy_priv(h);
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_codec_hybrid_init(pjmedia_vid_codec_mgr *mgr, pj_pool_factory *pf)
{
    int none = 0;
    // Only the call that moves the state from 0 to 1 goes on; with 1 or 2 the function returns
    // success and changes nothing. Each failure below puts the state back to 0, so that init can
    // be tried again.
    if (!g_init_state.compare_exchange_strong(none, 1))
        return PJ_SUCCESS;
    if (!mgr)
        mgr = pjmedia_vid_codec_mgr_instance();
    if (!pf && mgr)
        pf = mgr->pf;
    if (!mgr || !pf) {
        g_init_state.store(0);
        return PJ_EINVAL;
    }
    pj_pool_t *pool = pj_pool_create(pf, "hybrid_codec_factory", 512, 512, nullptr);
    if (!pool) {
        g_init_state.store(0);
        return PJ_ENOMEM;
    }
    // Filled in before registration because the manager may use the factory as soon as it is
    // registered, and factory_alloc_codec reads mgr and pf from here.
    g_state.pool = pool;
    g_state.mgr = mgr;
    g_state.pf = pf;
    pj_status_t status = pjmedia_vid_codec_mgr_register_factory(mgr, &hybrid_codec_factory);
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Hybrid codec factory registration failed: %d", status));
        pj_pool_release(pool);
        g_state = factory_state{};
        g_init_state.store(0);
        return status;
    }
    g_init_state.store(2);
    PJ_LOG(4, (kSender, "Hybrid codec initialized"));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_codec_hybrid_deinit(void)
{
    int done = 2;
    if (!g_init_state.compare_exchange_strong(done, 1))
        return PJ_SUCCESS;
    // Unregistering comes first, so the manager hands out no new instances while the state is
    // being cleared. The return to 0 comes last and allows another init.
    pjmedia_vid_codec_mgr_unregister_factory(g_state.mgr, &hybrid_codec_factory);
    pj_pool_release(g_state.pool);
    g_state = factory_state{};
    g_init_state.store(0);
    return PJ_SUCCESS;
}
