/*
 * Runs a leaky bucket, in kilobits, that decides which frames to drop to hold a target rate. Fill
 * adds a frame's size, Leak removes one frame interval's share of the target and then updates the
 * smoothed drop ratio, and DropFrame turns that ratio into a run of drops and keeps. Key frames
 * and outsized delta frames are not added at once: Fill records a chunk and a count, and the next
 * Leak calls let the chunks in one by one. SetRates resizes the bucket when the target changes.
 */
#include <pjmedia/ratecontrol/ko_frame_dropper.h>

#include <algorithm>

namespace ko_rtc {

namespace {

constexpr float kDefaultFrameSizeAlpha = 0.9f;
constexpr float kDefaultKeyFrameRatioAlpha = 0.99f;
/* One key frame every 10 s at 30 fps. */
constexpr float kDefaultKeyFrameRatioValue = 1.0f / 300.0f;
constexpr float kDefaultDropRatioAlpha = 0.9f;
constexpr float kDefaultDropRatioMax = 0.96f;
/* Drops faster once the bucket is well over its size. */
constexpr float kFastDropRatioAlpha = 0.8f;
constexpr float kFastDropThreshold = 1.3f;
constexpr float kDefaultMaxDropDurationSecs = 4.0f;
constexpr float kDefaultTargetBitrateKbps = 300.0f;
constexpr float kDefaultIncomingFrameRate = 30.0f;
/* The bucket holds half a second of the target. */
constexpr float kAccumulatorWindowSecs = 0.5f;
/* The bucket never holds more than three seconds of the target. */
constexpr float kAccumulatorCapSecs = 3.0f;
constexpr float kLargeDeltaFactor = 3.0f;
constexpr float kDefaultLargeFrameSpread = 15.0f;
constexpr float kMinLargeFrameSpread = 5.0f;

}  // namespace

FrameDropper::FrameDropper()
    : key_frame_ratio_(kDefaultKeyFrameRatioAlpha),
      delta_frame_size_avg_kbits_(kDefaultFrameSizeAlpha),
      drop_ratio_(kDefaultDropRatioAlpha, kDefaultDropRatioMax),
      enabled_(true),
      max_drop_duration_secs_(kDefaultMaxDropDurationSecs)
{
    Reset();
}

// Puts the running state back to the defaults but leaves enabled_ and the longest drop run as they
// were.
void FrameDropper::Reset()
{
    key_frame_ratio_.Reset(kDefaultKeyFrameRatioAlpha);
    // The first Apply after a filter reset stores its sample unblended, so this seeds the ratio
    // with 1/300 instead of the first frame's 0 or 1.
    key_frame_ratio_.Apply(1.0f, kDefaultKeyFrameRatioValue);
    delta_frame_size_avg_kbits_.Reset(kDefaultFrameSizeAlpha);
    accumulator_ = 0.0f;
    accumulator_max_ = kDefaultTargetBitrateKbps * kAccumulatorWindowSecs;
    target_bitrate_ = kDefaultTargetBitrateKbps;
    incoming_frame_rate_ = kDefaultIncomingFrameRate;
    large_frame_accumulation_spread_ = kDefaultLargeFrameSpread;
    large_frame_accumulation_count_ = 0;
    large_frame_accumulation_chunk_size_ = 0.0f;
    drop_next_ = false;
    drop_ratio_.Reset(kDefaultDropRatioAlpha);
    drop_ratio_.Apply(0.0f, 0.0f);
    drop_count_ = 0;
    was_below_max_ = true;
}

// While disabled, Fill and Leak leave the bucket untouched, so it resumes from its old level when
// enabled again.
void FrameDropper::Enable(bool enable)
{
    enabled_ = enable;
}

void FrameDropper::Fill(size_t frame_size_bytes, bool delta_frame)
{
    if (!enabled_)
        return;
    float frame_size_kbits = 8.0f * static_cast<float>(frame_size_bytes) / 1000.0f;
    if (!delta_frame) {
        key_frame_ratio_.Apply(1.0f, 1.0f);
        /* A key frame during a running spread goes in at once. */
        if (large_frame_accumulation_count_ == 0) {
            // From the seed, one key frame gives 0.99 / 300 + 0.01 = 0.0133, or one in 75 frames;
            // that exceeds the spread of 15, so 15 is used. The ratio stays at or below 1, so the
            // count is at least 1 and the division below is defined.
            float ratio = key_frame_ratio_.filtered();
            if (ratio > 1e-5f && 1.0f / ratio < large_frame_accumulation_spread_)
                large_frame_accumulation_count_ = static_cast<int>(1.0f / ratio + 0.5f);
            else
                large_frame_accumulation_count_ =
                    static_cast<int>(large_frame_accumulation_spread_ + 0.5f);
            large_frame_accumulation_chunk_size_ =
                frame_size_kbits / static_cast<float>(large_frame_accumulation_count_);
            frame_size_kbits = 0.0f;
        }
    } else {
        float avg = delta_frame_size_avg_kbits_.filtered();
        // The average is undefined until a first delta frame has been seen, so that frame is never
        // spread. With an average of 10 kbits, a frame must exceed 30 to count as large.
        if (avg != ExpFilter::kValueUndefined && frame_size_kbits > kLargeDeltaFactor * avg &&
            large_frame_accumulation_count_ == 0) {
            /* Spread like a key frame; the average leaves it out. */
            large_frame_accumulation_count_ =
                static_cast<int>(large_frame_accumulation_spread_ + 0.5f);
            large_frame_accumulation_chunk_size_ =
                frame_size_kbits / static_cast<float>(large_frame_accumulation_count_);
            frame_size_kbits = 0.0f;
        } else {
            delta_frame_size_avg_kbits_.Apply(1.0f, frame_size_kbits);
        }
        key_frame_ratio_.Apply(1.0f, 0.0f);
    }
    accumulator_ += frame_size_kbits;
    accumulator_ = std::min(accumulator_, target_bitrate_ * kAccumulatorCapSecs);
}

void FrameDropper::Leak(float input_frame_rate)
{
    if (!enabled_ || input_frame_rate < 1.0f || target_bitrate_ < 0.0f)
        return;
    // Half a second of frames, but at least 5: 30 fps gives 15, and 8 fps gives 5 rather than 4.
    large_frame_accumulation_spread_ = std::max(0.5f * input_frame_rate, kMinLargeFrameSpread);
    float expected_bits_per_frame = target_bitrate_ / input_frame_rate;
    if (large_frame_accumulation_count_ > 0) {
        /* Leaking less is how the spread chunk enters the bucket. */
        expected_bits_per_frame -= large_frame_accumulation_chunk_size_;
        --large_frame_accumulation_count_;
    }
    // At 300 kbps and 30 fps the share is 10 kbits; with a 12-kbit chunk it becomes -2, so the
    // bucket rises by 2.
    accumulator_ -= expected_bits_per_frame;
    if (accumulator_ < 0.0f)
        accumulator_ = 0.0f;
    UpdateRatio();
}

void FrameDropper::UpdateRatio()
{
    // At 300 kbps the bucket size is 150 kbits, so the faster base applies above 195.
    if (accumulator_ > kFastDropThreshold * accumulator_max_)
        drop_ratio_.UpdateBase(kFastDropRatioAlpha);
    else
        drop_ratio_.UpdateBase(kDefaultDropRatioAlpha);
    if (accumulator_ > accumulator_max_) {
        /* The first overflow after a spell below drops at once. */
        if (was_below_max_)
            drop_next_ = true;
        drop_ratio_.Apply(1.0f, 1.0f);
        drop_ratio_.UpdateBase(kDefaultDropRatioAlpha);
    } else {
        drop_ratio_.Apply(1.0f, 0.0f);
    }
    // Must follow the test above, which needs the previous call's state. A level exactly at the
    // maximum does not count as below it.
    was_below_max_ = accumulator_ < accumulator_max_;
}

bool FrameDropper::DropFrame()
{
    if (!enabled_)
        return false;
    // Zeroing the count is what forces the drop: both branches below drop on a count of 0 while
    // their limit allows it.
    if (drop_next_) {
        drop_next_ = false;
        drop_count_ = 0;
    }
    float r = drop_ratio_.filtered();
    // A ratio of 0.75 gives a limit of 3: three drops, then one kept frame. The count is made
    // positive first, as it may come negative from the branch below.
    if (r >= 0.5f) {
        /* Drops per kept frame, but never longer than the longest run. */
        int limit = static_cast<int>(1.0f / std::max(1.0f - r, 1e-5f) - 1.0f + 0.5f);
        int max_limit = static_cast<int>(max_drop_duration_secs_ * incoming_frame_rate_);
        limit = std::min(limit, max_limit);
        if (drop_count_ < 0)
            drop_count_ = -drop_count_;
        if (drop_count_ < limit) {
            ++drop_count_;
            return true;
        }
        drop_count_ = 0;
        return false;
    }
    // A ratio of 0.25 gives a limit of -3: one drop moves the count to -1, two kept frames take it
    // to -3, and a third resets it to 0.
    if (r > 0.0f && r < 0.5f) {
        /* Kept frames per drop, counted negative. */
        int limit = -static_cast<int>(1.0f / std::max(r, 1e-5f) - 1.0f + 0.5f);
        if (drop_count_ > 0)
            drop_count_ = -drop_count_;
        if (drop_count_ > limit) {
            if (drop_count_ == 0) {
                drop_count_ = -1;
                return true;
            }
            --drop_count_;
            return false;
        }
        drop_count_ = 0;
        return false;
    }
    drop_count_ = 0;
    return false;
}

void FrameDropper::SetRates(float bitrate, float incoming_frame_rate)
{
    accumulator_max_ = bitrate * kAccumulatorWindowSecs;
    // Needs the new maximum but the old target, so target_bitrate_ is stored only afterwards.
    // Going from 300 to 100 kbps, a bucket of 120 kbits exceeds the new 50 and becomes 40; one of
    // 45 is left alone.
    if (target_bitrate_ > 0.0f && bitrate < target_bitrate_ && accumulator_ > accumulator_max_) {
        /* A lower rate shrinks what the bucket holds in proportion. */
        accumulator_ = bitrate / target_bitrate_ * accumulator_;
    }
    target_bitrate_ = bitrate;
    accumulator_ = std::min(accumulator_, target_bitrate_ * kAccumulatorCapSecs);
    incoming_frame_rate_ = incoming_frame_rate;
}

}  // namespace ko_rtc
