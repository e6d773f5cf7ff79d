/* A leaky bucket that keeps the encoder's output within the target rate
 * by dropping input frames before they are encoded.
 *
 * Each encoded frame fills the bucket with its size in kbit; each input
 * frame lets it leak by target / frame rate. How often the bucket runs
 * over, filtered, is the share of frames to drop, and DropFrame spreads
 * the drops evenly. A key frame, or a delta frame of more than three times
 * the average, is added over several leaks instead of at once, so one
 * large frame does not cause a run of drops. */
#ifndef KO_FRAME_DROPPER_H
#define KO_FRAME_DROPPER_H

#include <pjmedia/ratecontrol/ko_exp_filter.h>

#include <cstddef>

namespace ko_rtc {

class FrameDropper
{
public:
    FrameDropper();
    virtual ~FrameDropper() = default;

    virtual void Reset();
    virtual void Enable(bool enable);
    /* Whether to drop the next input frame. */
    virtual bool DropFrame();
    /* An encoded frame of frame_size_bytes. */
    virtual void Fill(size_t frame_size_bytes, bool delta_frame);
    /* One input frame at input_frame_rate frames per second. */
    virtual void Leak(float input_frame_rate);
    /* bitrate in kbit/s. */
    virtual void SetRates(float bitrate, float incoming_frame_rate);

    float accumulator() const { return accumulator_; }
    float accumulator_max() const { return accumulator_max_; }
    float target_bitrate() const { return target_bitrate_; }
    float drop_ratio() const { return drop_ratio_.filtered(); }

protected:
    void UpdateRatio();

    ExpFilter key_frame_ratio_;
    ExpFilter delta_frame_size_avg_kbits_;
    float large_frame_accumulation_spread_;
    int large_frame_accumulation_count_;
    float large_frame_accumulation_chunk_size_;
    float accumulator_;
    float accumulator_max_;
    float target_bitrate_;
    bool drop_next_;
    ExpFilter drop_ratio_;
    int drop_count_;
    float incoming_frame_rate_;
    bool was_below_max_;
    bool enabled_;
    float max_drop_duration_secs_;
};

}  // namespace ko_rtc

#endif
