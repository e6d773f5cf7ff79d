/*
 * Smooths samples exponentially: the first after a reset is taken whole, later ones are blended by
 * alpha raised to the exponent, and the result is capped.
 */
#include <pjmedia/ratecontrol/ko_exp_filter.h>

#include <cmath>

namespace ko_rtc {

void ExpFilter::Reset(float alpha)
{
    alpha_ = alpha;
    filtered_ = kValueUndefined;
}

float ExpFilter::Apply(float exponent, float sample)
{
    if (filtered_ == kValueUndefined) {
        filtered_ = sample;
    } else {
        float a = exponent == 1.0f ? alpha_ : std::pow(alpha_, exponent);
        filtered_ = a * filtered_ + (1.0f - a) * sample;
    }
    if (max_ != kValueUndefined && filtered_ > max_)
        filtered_ = max_;
    return filtered_;
}

}  // namespace ko_rtc
