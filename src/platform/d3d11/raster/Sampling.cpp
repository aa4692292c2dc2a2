/*
 * Samples the most detailed image of a texture view. sample2D passes a 2D view's first image with
 * the sampler's address modes to sampleImage. sampleCube picks a face from the direction's largest
 * component and samples it with clamped addressing. sampleImage scales the coordinate by the image
 * size, bounds it with tame, and reads one texel (point) or four (bilinear) through loadTexel,
 * each index folded by address.
 */
#include "Sampling.h"

#include <cmath>
#include <cstdint>

namespace swraster {

namespace {

// Folds any index into [0, size), with size nonzero. Wrap adds n before the second modulo so
// negatives land right: size 4, i = -1 gives 3. Mirror repeats every 2*size: i = 5 gives 2. Any
// other mode clamps.
std::uint32_t address(std::int64_t i, std::uint32_t size, AddressMode mode) {
    const std::int64_t n = size;
    switch (mode) {
    case AddressMode::Wrap:
        return static_cast<std::uint32_t>(((i % n) + n) % n);
    case AddressMode::Mirror: {
        const std::int64_t m = ((i % (2 * n)) + 2 * n) % (2 * n);
        return static_cast<std::uint32_t>(m < n ? m : 2 * n - 1 - m);
    }
    default:
        return static_cast<std::uint32_t>(i < 0 ? 0 : (i >= n ? n - 1 : i));
    }
}

// Coordinates far outside the texture are brought near it first, so the integer texel index cannot overflow.
double tame(double t) {
    // NaN and infinities sample at 0. The 2^30 bound keeps floor, i + 1 and address's modulo well
    // inside int64.
    if (!std::isfinite(t)) return 0;
    constexpr double kLimit = 1 << 30;
    return t < -kLimit ? -kLimit : (t > kLimit ? kLimit : t);
}

Color lerp(const Color& p, const Color& q, float t) {
    return Color{p.r + (q.r - p.r) * t, p.g + (q.g - p.g) * t, p.b + (q.b - p.b) * t, p.a + (q.a - p.a) * t};
}

Color sampleImage(Format format, const Image& image, const SamplerState& sampler, AddressMode addressU,
                  AddressMode addressV, double u, double v) {
    if (image.data == nullptr || image.width == 0 || image.height == 0) return Color{};
    const double x = tame(u * image.width), y = tame(v * image.height);
    if (sampler.filter == Filter::Point) {
        // Point reads the texel containing the point: width 4, u = 0.6 gives x = 2.4, texel 2.
        const auto i = static_cast<std::int64_t>(std::floor(x)), j = static_cast<std::int64_t>(std::floor(y));
        return loadTexel(format, image, address(i, image.width, addressU), address(j, image.height, addressV));
    }
    // Bilinear between the four nearest texel centres, with the weights' fraction kept to 8 bits as
    // hardware filters do; so a coordinate within 1/512 of a texel centre reads that texel exactly.
    const double tx = x - 0.5, ty = y - 0.5;
    auto i = static_cast<std::int64_t>(std::floor(tx)), j = static_cast<std::int64_t>(std::floor(ty));
    double fx = std::round((tx - static_cast<double>(i)) * 256) / 256;
    double fy = std::round((ty - static_cast<double>(j)) * 256) / 256;
    // Rounding can carry the fraction to 1 (0.999 becomes 256/256). The pair then moves one texel
    // on with zero weight.
    if (fx >= 1) { ++i; fx = 0; }
    if (fy >= 1) { ++j; fy = 0; }
    const std::uint32_t x0 = address(i, image.width, addressU), x1 = address(i + 1, image.width, addressU);
    const std::uint32_t y0 = address(j, image.height, addressV), y1 = address(j + 1, image.height, addressV);
    const Color top = lerp(loadTexel(format, image, x0, y0), loadTexel(format, image, x1, y0), static_cast<float>(fx));
    // With no vertical weight the bottom row cannot change the result, so its two loads are
    // skipped.
    if (fy == 0) return top;
    const Color bottom = lerp(loadTexel(format, image, x0, y1), loadTexel(format, image, x1, y1), static_cast<float>(fx));
    return lerp(top, bottom, static_cast<float>(fy));
}

}  // namespace

Color sample2D(const TextureView* view, const SamplerState& sampler, double u, double v) {
    if (view == nullptr || view->cube) return Color{};
    return sampleImage(view->format, view->faces[0], sampler, sampler.addressU, sampler.addressV, u, v);
}

Color sampleCube(const TextureView* view, const SamplerState& sampler, double x, double y, double z) {
    if (view == nullptr || !view->cube) return Color{};
    const double ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
    int face;
    double sc, tc, ma;
    // The largest axis picks the face, ties going to x, then y, numbered as TextureView::faces.
    // For (1, 0, 0.5): face 0, sc = -0.5, tc = 0, so u = 0.25, v = 0.5.
    if (ax >= ay && ax >= az) {
        face = x >= 0 ? 0 : 1;
        sc = x >= 0 ? -z : z;
        tc = -y;
        ma = ax;
    } else if (ay >= az) {
        face = y >= 0 ? 2 : 3;
        sc = x;
        tc = y >= 0 ? z : -z;
        ma = ay;
    } else {
        face = z >= 0 ? 4 : 5;
        sc = z >= 0 ? x : -x;
        tc = -y;
        ma = az;
    }
    // Written as a negated comparison so that a NaN major component, like zero, samples as zero.
    if (!(ma > 0)) return Color{};
    return sampleImage(view->format, view->faces[face], sampler, AddressMode::Clamp, AddressMode::Clamp,
                       (sc / ma + 1) / 2, (tc / ma + 1) / 2);
}

}  // namespace swraster
