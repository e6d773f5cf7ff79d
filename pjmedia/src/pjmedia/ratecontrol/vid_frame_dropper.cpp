#include <pjmedia/ratecontrol/vid_frame_dropper.h>

#include <pjmedia/ratecontrol/ko_frame_dropper.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>

#include <mutex>
#include <new>

#define THIS_FILE "vid_stream"

struct vid_frame_dropper
{
    ko_rtc::FrameDropper *dropper;
    /* Outside the engine's lock order: a leaf held only around one call
     * of the bucket, which takes no lock and calls nothing back. Made in
     * the record, so creating it cannot fail. */
    std::mutex mutex;
};

namespace {

/* Runs fn on the bucket under the mutex. */
template <typename Fn>
pj_status_t with_dropper(vid_frame_dropper *d, Fn fn)
{
    if (!d)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(d->mutex);
    if (!d->dropper)
        return PJ_EINVAL;
    fn(*d->dropper);
    return PJ_SUCCESS;
}

}  // namespace

PJ_DEF(vid_frame_dropper *) vid_frame_dropper_create(pj_pool_t *pool)
{
    if (!pool)
        return nullptr;
    void *mem = pj_pool_alloc(pool, sizeof(vid_frame_dropper));
    if (!mem) {
        PJ_LOG(2, (THIS_FILE, "Video frame dropper: out of memory"));
        return nullptr;
    }
    ko_rtc::FrameDropper *dropper = new (std::nothrow) ko_rtc::FrameDropper();
    if (!dropper) {
        PJ_LOG(2, (THIS_FILE, "Video frame dropper: out of memory"));
        return nullptr;
    }
    vid_frame_dropper *d = new (mem) vid_frame_dropper();
    d->dropper = dropper;
    PJ_LOG(4, (THIS_FILE, "Video frame dropper created"));
    return d;
}

PJ_DEF(pj_status_t) vid_frame_dropper_destroy(vid_frame_dropper *d)
{
    if (!d)
        return PJ_EINVAL;
    ko_rtc::FrameDropper *dropper;
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        dropper = d->dropper;
        d->dropper = nullptr;
    }
    if (!dropper)
        return PJ_EINVAL;
    delete dropper;
    /* The record stays in its pool, so a late call finds no bucket and
     * does nothing; the mutex needs no teardown of its own. */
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
