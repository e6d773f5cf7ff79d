#include <pjmedia/ratecontrol/vid_frame_dropper.h>

#include <pjmedia/ratecontrol/ko_frame_dropper.h>

#include <pj/errno.h>
#include <pj/lock.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <new>

#define THIS_FILE "vid_stream"

struct vid_frame_dropper
{
    ko_rtc::FrameDropper *dropper;
    /* Outside the engine's lock order: a leaf held only around one call
     * of the bucket, which takes no lock and calls nothing back. */
    pj_mutex_t *mutex;
};

namespace {

/* Runs fn on the bucket under the mutex. */
template <typename Fn>
pj_status_t with_dropper(vid_frame_dropper *d, Fn fn)
{
    if (!d || !d->dropper)
        return PJ_EINVAL;
    pj_mutex_lock(d->mutex);
    fn(*d->dropper);
    pj_mutex_unlock(d->mutex);
    return PJ_SUCCESS;
}

}  // namespace

PJ_DEF(vid_frame_dropper *) vid_frame_dropper_create(pj_pool_t *pool)
{
    if (!pool)
        return nullptr;
    vid_frame_dropper *d = PJ_POOL_ZALLOC_T(pool, vid_frame_dropper);
    if (!d) {
        PJ_LOG(2, (THIS_FILE, "Video frame dropper: out of memory"));
        return nullptr;
    }
    pj_status_t status = pj_mutex_create_simple(pool, "vid_frame_dropper", &d->mutex);
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (THIS_FILE, "Video frame dropper: no mutex (%d)", status));
        return nullptr;
    }
    d->dropper = new (std::nothrow) ko_rtc::FrameDropper();
    if (!d->dropper) {
        PJ_LOG(2, (THIS_FILE, "Video frame dropper: out of memory"));
        pj_mutex_destroy(d->mutex);
        return nullptr;
    }
    PJ_LOG(4, (THIS_FILE, "Video frame dropper created"));
    return d;
}

PJ_DEF(pj_status_t) vid_frame_dropper_destroy(vid_frame_dropper *d)
{
    if (!d || !d->dropper)
        return PJ_EINVAL;
    pj_mutex_lock(d->mutex);
    delete d->dropper;
    d->dropper = nullptr;
    pj_mutex_unlock(d->mutex);
    pj_mutex_destroy(d->mutex);
    d->mutex = nullptr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) vid_frame_dropper_reset(vid_frame_dropper *d)
{
    return with_dropper(d, [](ko_rtc::FrameDropper &f) { f.Reset(); });
}

PJ_DEF(pj_status_t) vid_frame_dropper_set_rates(vid_frame_dropper *d, float bitrate_bps,
                                                float frame_rate)
{
    return with_dropper(
        d, [=](ko_rtc::FrameDropper &f) { f.SetRates(bitrate_bps / 1000.0f, frame_rate); });
}

PJ_DEF(pj_status_t) vid_frame_dropper_leak(vid_frame_dropper *d, float input_frame_rate)
{
    return with_dropper(d, [=](ko_rtc::FrameDropper &f) { f.Leak(input_frame_rate); });
}

PJ_DEF(pj_status_t) vid_frame_dropper_fill(vid_frame_dropper *d, pj_uint32_t size_bytes,
                                           int delta_frame)
{
    return with_dropper(d, [=](ko_rtc::FrameDropper &f) { f.Fill(size_bytes, delta_frame != 0); });
}

PJ_DEF(int) vid_frame_dropper_drop_frame(vid_frame_dropper *d)
{
    bool drop = false;
    with_dropper(d, [&](ko_rtc::FrameDropper &f) { drop = f.DropFrame(); });
    return drop ? 1 : 0;
}
