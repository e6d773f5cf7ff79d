/* An exponential filter: each sample moves the value towards it by
 * 1 - alpha^exponent, so a longer gap between samples (a larger exponent)
 * gives the new sample more weight. */
#ifndef KO_EXP_FILTER_H
#define KO_EXP_FILTER_H

namespace ko_rtc {

class ExpFilter
{
public:
    static constexpr float kValueUndefined = -1.0f;

    explicit ExpFilter(float alpha, float max = kValueUndefined) : max_(max) { Reset(alpha); }

    /* Sets alpha and forgets the value. */
    void Reset(float alpha);
    /* Changes alpha only. */
    void UpdateBase(float alpha) { alpha_ = alpha; }
    /* Takes a sample and gives the new value; the first sample is taken
     * as it is. The value never exceeds the maximum, when there is one. */
    float Apply(float exponent, float sample);
    /* kValueUndefined until the first sample. */
    float filtered() const { return filtered_; }
    float alpha() const { return alpha_; }
    float max() const { return max_; }

private:
    float alpha_ = 0.0f;
    float filtered_ = kValueUndefined;
    float max_;
};

}  // namespace ko_rtc

#endif
