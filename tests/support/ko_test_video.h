/* Synthetic pictures and their comparison, for the video codec tests,
 * fuzz seeds and benchmarks. */
#ifndef KO_TEST_VIDEO_H
#define KO_TEST_VIDEO_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ko_test {

/* A packed I420 picture: Y w x h, then U and V (w/2) x (h/2) each, with
 * even w and h (the codec's raw layout). */
struct I420
{
    unsigned w = 0, h = 0;
    std::vector<uint8_t> bytes;

    I420() = default;
    I420(unsigned width, unsigned height) : w(width), h(height), bytes(frame_bytes(width, height))
    {
    }
    static size_t frame_bytes(unsigned width, unsigned height)
    {
        return (size_t)width * height + 2 * (size_t)(width / 2) * (height / 2);
    }
    uint8_t *y() { return bytes.data(); }
    uint8_t *u() { return bytes.data() + (size_t)w * h; }
    uint8_t *v() { return u() + (size_t)(w / 2) * (h / 2); }
    const uint8_t *y() const { return bytes.data(); }
    const uint8_t *u() const { return bytes.data() + (size_t)w * h; }
    const uint8_t *v() const { return u() + (size_t)(w / 2) * (h / 2); }
};

/* Frame t of a moving picture: a sliding gradient and a wandering block
 * (smooth enough to code well, moving so that P-frames carry residue). */
inline void fill_moving_pattern(I420 &pic, int t)
{
    for (unsigned y = 0; y < pic.h; ++y)
        for (unsigned x = 0; x < pic.w; ++x) {
            int v = (int)((x * 3 + y * 2 + t * 5) & 0xff);
            if (x / 24 == (unsigned)(t % 13) && y / 24 == (unsigned)(t % 7))
                v = 255 - v;
            pic.y()[(size_t)y * pic.w + x] = (uint8_t)v;
        }
    for (int p = 1; p < 3; ++p) {
        uint8_t *plane = p == 1 ? pic.u() : pic.v();
        for (unsigned y = 0; y < pic.h / 2; ++y)
            for (unsigned x = 0; x < pic.w / 2; ++x)
                plane[(size_t)y * (pic.w / 2) + x] =
                    (uint8_t)(128 + ((x + y * p + t) & 31) - 16);
    }
}

inline I420 moving_pattern(unsigned w, unsigned h, int t)
{
    I420 pic(w, h);
    fill_moving_pattern(pic, t);
    return pic;
}

/* PSNR of two equally sized byte ranges, peak 255; 99 for equal ones. */
inline double psnr(const uint8_t *a, const uint8_t *b, size_t n)
{
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = (double)a[i] - (double)b[i];
        se += d * d;
    }
    if (se == 0 || n == 0)
        return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * (double)n / se);
}

/* PSNR over all three planes of two pictures of one size; -1 when the
 * sizes differ. */
inline double psnr(const I420 &a, const I420 &b)
{
    if (a.w != b.w || a.h != b.h || a.bytes.size() != b.bytes.size())
        return -1.0;
    return psnr(a.bytes.data(), b.bytes.data(), a.bytes.size());
}

} // namespace ko_test

#endif
