#include "OutputMerger.h"
#include "Paths.h"

#include <array>
#include <cmath>

namespace swraster {

namespace {

// Polygon clipping against one clip-space plane (inside where distance >= 0), Sutherland-Hodgman style.
template <typename Distance>
std::vector<ShadedVertex> clipPolygon(const std::vector<ShadedVertex>& polygon, Distance distance) {
    std::vector<ShadedVertex> out;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const ShadedVertex& a = polygon[i];
        const ShadedVertex& b = polygon[(i + 1) % polygon.size()];
        const double da = distance(a.clip), db = distance(b.clip);
        if (da >= 0) out.push_back(a);
        if ((da >= 0) != (db >= 0)) {
            // Clip space is where attributes are linear, so the crossing point interpolates them directly.
            const double t = da / (da - db);
            ShadedVertex v;
            for (int k = 0; k < 4; ++k) v.clip[k] = a.clip[k] + (b.clip[k] - a.clip[k]) * t;
            for (int k = 0; k < kMaxVaryings; ++k) v.varyings[k] = a.varyings[k] + (b.varyings[k] - a.varyings[k]) * t;
            out.push_back(v);
        }
    }
    return out;
}

std::vector<ShadedVertex> clipToGuardBand(const ShadedVertex& a, const ShadedVertex& b, const ShadedVertex& c) {
    std::vector<ShadedVertex> polygon{a, b, c};
    if (insideGuardBand(a.clip) && insideGuardBand(b.clip) && insideGuardBand(c.clip)) return polygon;
    polygon = clipPolygon(polygon, [](const double* p) { return p[3] - kMinW; });
    polygon = clipPolygon(polygon, [](const double* p) { return kGuardBand * p[3] - p[0]; });
    polygon = clipPolygon(polygon, [](const double* p) { return kGuardBand * p[3] + p[0]; });
    polygon = clipPolygon(polygon, [](const double* p) { return kGuardBand * p[3] - p[1]; });
    polygon = clipPolygon(polygon, [](const double* p) { return kGuardBand * p[3] + p[1]; });
    return polygon;
}

// Edge a -> b of a clockwise triangle: positive on the inside. A pixel centre exactly on the edge belongs
// to the triangle only for a top edge (horizontal, running right) or a left edge (running up).
struct Edge {
    std::int64_t a = 0, b = 0, c = 0;  // E(x, y) = a x + b y + c
    bool topLeft = false;

    Edge(const FixedPoint& p, const FixedPoint& q) {
        a = -(q.y - p.y);
        b = q.x - p.x;
        c = -(a * p.x + b * p.y);
        topLeft = (q.y == p.y && q.x > p.x) || q.y < p.y;
    }
    std::int64_t at(std::int64_t x, std::int64_t y) const { return a * x + b * y + c; }
    bool covers(std::int64_t value) const { return value > 0 || (value == 0 && topLeft); }
};

void fillTriangle(const DrawCall& call, const ConstantsData& constants, const PixelBounds& bounds,
                  const ShadedVertex* v0, const ShadedVertex* v1, const ShadedVertex* v2) {
    // Clipping leaves finite positions within the guard band, except from vertices that were not numbers.
    for (const ShadedVertex* v : {v0, v1, v2})
        if (!std::isfinite(v->clip[0]) || !std::isfinite(v->clip[1]) || !(v->clip[3] > 0) || !std::isfinite(v->clip[3]))
            return;
    FixedPoint p0 = toScreen(v0->clip, call.viewport), p1 = toScreen(v1->clip, call.viewport),
               p2 = toScreen(v2->clip, call.viewport);
    std::int64_t area = doubleArea(p0, p1, p2);
    if (area == 0 || culled(area, call.rasterizer)) return;
    if (area < 0) {
        std::swap(p1, p2);
        std::swap(v1, v2);
        area = -area;
    }
    // Edge i lies opposite vertex i, so its value over the area is vertex i's barycentric weight.
    const std::array<Edge, 3> edges{Edge(p1, p2), Edge(p2, p0), Edge(p0, p1)};
    const std::array<const ShadedVertex*, 3> vertices{v0, v1, v2};

    const std::int64_t minX = std::min({p0.x, p1.x, p2.x}), maxX = std::max({p0.x, p1.x, p2.x});
    const std::int64_t minY = std::min({p0.y, p1.y, p2.y}), maxY = std::max({p0.y, p1.y, p2.y});
    auto firstPixel = [](std::int64_t v) {  // first pixel whose centre is at or after v
        const std::int64_t shifted = v - kSubpixels / 2;
        return shifted >= 0 ? (shifted + kSubpixels - 1) / kSubpixels : -((-shifted) / kSubpixels);
    };
    const std::int64_t x0 = std::max(bounds.x0, firstPixel(minX)), x1 = std::min(bounds.x1, firstPixel(maxX + 1));
    const std::int64_t y0 = std::max(bounds.y0, firstPixel(minY)), y1 = std::min(bounds.y1, firstPixel(maxY + 1));

    const int count = varyingCount(call.shader);
    const double inverseW[3] = {1 / v0->clip[3], 1 / v1->clip[3], 1 / v2->clip[3]};
    double varyings[kMaxVaryings];
    for (std::int64_t y = y0; y < y1; ++y) {
        const std::int64_t sampleY = y * kSubpixels + kSubpixels / 2;
        std::int64_t e[3];
        for (int i = 0; i < 3; ++i) e[i] = edges[i].at(x0 * kSubpixels + kSubpixels / 2, sampleY);
        for (std::int64_t x = x0; x < x1; ++x) {
            if (edges[0].covers(e[0]) && edges[1].covers(e[1]) && edges[2].covers(e[2])) {
                // Perspective-correct: weights over w, normalised.
                double weight[3], sum = 0;
                for (int i = 0; i < 3; ++i) {
                    weight[i] = static_cast<double>(e[i]) / static_cast<double>(area) * inverseW[i];
                    sum += weight[i];
                }
                for (int k = 0; k < count; ++k) {
                    double value = 0;
                    for (int i = 0; i < 3; ++i) value += weight[i] * vertices[i]->varyings[k];
                    varyings[k] = value / sum;
                }
                const Color color = runPixelShader(call.shader, constants, varyings, call.texture, call.sampler);
                writePixel(call.target, call.blend, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                           color);
            }
            for (int i = 0; i < 3; ++i) e[i] += edges[i].a * kSubpixels;
        }
    }
}

}  // namespace

void drawTriangles(const DrawCall& call, const ConstantsData& constants, const std::vector<ShadedVertex>& vertices,
                   const PixelBounds& bounds) {
    for (std::size_t t = 0; t + 2 < vertices.size(); t += 3) {
        const std::vector<ShadedVertex> polygon = clipToGuardBand(vertices[t], vertices[t + 1], vertices[t + 2]);
        // A clipped triangle is convex: a fan keeps its winding.
        for (std::size_t i = 1; i + 1 < polygon.size(); ++i)
            fillTriangle(call, constants, bounds, &polygon[0], &polygon[i], &polygon[i + 1]);
    }
}

}  // namespace swraster
