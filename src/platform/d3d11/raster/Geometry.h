#pragma once
// What the general path and the quad copy must compute identically: the viewport transform to 24.8 fixed
// point, the guard band, the pixel rectangle a draw may touch, and the cull decision.

#include "swraster/Raster.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace swraster {

constexpr int kSubpixelBits = 8;
constexpr std::int64_t kSubpixels = 1 << kSubpixelBits;
constexpr double kMinW = 1e-6;
// Clip-space bound on |x| and |y| in units of w. Triangles reaching beyond it are clipped, which keeps
// fixed-point screen coordinates small enough for exact 64-bit edge functions.
constexpr double kGuardBand = 4.0;

struct FixedPoint {
    std::int64_t x = 0, y = 0;
};

// Direct3D's viewport transform (y down), snapped to 1/256 pixel.
inline FixedPoint toScreen(const double clip[4], const Viewport& viewport) {
    const double x = (clip[0] / clip[3] + 1) * 0.5 * viewport.width + viewport.topLeftX;
    const double y = (1 - clip[1] / clip[3]) * 0.5 * viewport.height + viewport.topLeftY;
    return FixedPoint{std::llround(x * kSubpixels), std::llround(y * kSubpixels)};
}

inline bool insideGuardBand(const double clip[4]) {
    const double limit = kGuardBand * clip[3];
    return clip[3] > kMinW && std::fabs(clip[0]) <= limit && std::fabs(clip[1]) <= limit;
}

// Twice the signed area of the snapped triangle; positive when it runs clockwise on the target.
inline std::int64_t doubleArea(const FixedPoint& a, const FixedPoint& b, const FixedPoint& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

inline bool culled(std::int64_t area, const RasterizerState& rasterizer) {
    const bool front = (area > 0) != rasterizer.frontCounterClockwise;
    return (rasterizer.cull == CullMode::Front && front) || (rasterizer.cull == CullMode::Back && !front);
}

// Pixels [x0, x1) x [y0, y1): the target, the viewport (pixel centres inside it, as clipping to its edges
// with the top-left rule gives) and the scissor when enabled.
struct PixelBounds {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

inline PixelBounds pixelBounds(const DrawCall& call) {
    const Viewport& vp = call.viewport;
    PixelBounds b;
    b.x0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(vp.topLeftX - 0.5)));
    b.y0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(vp.topLeftY - 0.5)));
    b.x1 = std::min<std::int64_t>(call.target.width,
                                  static_cast<std::int64_t>(std::ceil(double(vp.topLeftX) + vp.width - 0.5)));
    b.y1 = std::min<std::int64_t>(call.target.height,
                                  static_cast<std::int64_t>(std::ceil(double(vp.topLeftY) + vp.height - 0.5)));
    if (call.rasterizer.scissorEnable) {
        const Rect& s = call.rasterizer.scissor;
        b.x0 = std::max<std::int64_t>(b.x0, s.left);
        b.y0 = std::max<std::int64_t>(b.y0, s.top);
        b.x1 = std::min<std::int64_t>(b.x1, s.right);
        b.y1 = std::min<std::int64_t>(b.y1, s.bottom);
    }
    return b;
}

}  // namespace swraster
