#include "Formats.h"
#include "Paths.h"

#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

namespace swraster {

namespace {

// Texel coordinates must sit this close to a texel edge for the copy; the general path's bilinear weights
// (8-bit fraction) then read exactly one texel too.
constexpr double kTexelTolerance = 1.0 / 1024;
constexpr std::int64_t kThreadedPixels = 512 * 512;
constexpr unsigned kMaxThreads = 16;

// Which texel column (row) a pixel column (row) reads: texel = base + step * (pixel - firstPixel).
struct AxisMap {
    std::int64_t base = 0;
    std::int64_t step = 1;
};

// From the coordinate (in texels) at the two pixel edges `first` < `last` of the quad; false unless each
// texel maps onto one pixel, in order or mirrored.
bool mapAxis(double atFirst, double atLast, std::int64_t pixels, std::int64_t texels, AxisMap& map) {
    const double roundedFirst = std::round(atFirst), roundedLast = std::round(atLast);
    if (std::fabs(atFirst - roundedFirst) > kTexelTolerance || std::fabs(atLast - roundedLast) > kTexelTolerance)
        return false;
    const auto first = static_cast<std::int64_t>(roundedFirst), last = static_cast<std::int64_t>(roundedLast);
    if (last - first == pixels) map = AxisMap{first, 1};
    else if (first - last == pixels) map = AxisMap{first - 1, -1};  // the centre of pixel 0 is 1/2 texel below `first`
    else return false;
    const std::int64_t end = map.base + map.step * (pixels - 1);
    return std::min(map.base, end) >= 0 && std::max(map.base, end) < texels;
}

struct Corner {
    FixedPoint at;
    double u = 0, v = 0;
};

std::uint32_t swapRedBlue(std::uint32_t p) { return (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16); }

struct CopyJob {
    const RenderTarget* target;
    const Image* image;
    bool swizzle;
    AxisMap columns, rows;
    std::int64_t quadX0, quadY0;  // the quad's first pixel column and row
    std::int64_t x0, x1;          // pixels drawn in each row
};

void copyRows(const CopyJob& job, std::int64_t y0, std::int64_t y1) {
    const std::int64_t width = job.x1 - job.x0;
    for (std::int64_t y = y0; y < y1; ++y) {
        const std::int64_t texelRow = job.rows.base + job.rows.step * (y - job.quadY0);
        const std::int64_t texelColumn = job.columns.base + job.columns.step * (job.x0 - job.quadX0);
        const std::uint8_t* from = job.image->data + static_cast<std::size_t>(texelRow) * job.image->rowPitch +
                                   static_cast<std::size_t>(texelColumn) * 4;
        std::uint8_t* to = job.target->pixels + static_cast<std::size_t>(y) * job.target->rowPitch +
                           static_cast<std::size_t>(job.x0) * 4;
        if (job.columns.step == 1 && !job.swizzle) {
            std::memcpy(to, from, static_cast<std::size_t>(width) * 4);
            continue;
        }
        if (job.columns.step == 1) {
            std::int64_t i = 0;
            for (; i + 2 <= width; i += 2) {  // two pixels per 64-bit word
                std::uint64_t p;
                std::memcpy(&p, from + i * 4, 8);
                p = (p & 0xFF00FF00FF00FF00u) | ((p >> 16) & 0x000000FF000000FFu) | ((p & 0x000000FF000000FFu) << 16);
                std::memcpy(to + i * 4, &p, 8);
            }
            if (i < width) {
                std::uint32_t p;
                std::memcpy(&p, from + i * 4, 4);
                p = swapRedBlue(p);
                std::memcpy(to + i * 4, &p, 4);
            }
            continue;
        }
        for (std::int64_t i = 0; i < width; ++i) {
            std::uint32_t p;
            std::memcpy(&p, from + job.columns.step * i * 4, 4);
            if (job.swizzle) p = swapRedBlue(p);
            std::memcpy(to + i * 4, &p, 4);
        }
    }
}

}  // namespace

bool tryQuadCopy(const DrawCall& call, const ConstantsData& constants, const std::vector<ShadedVertex>& vertices,
                 const PixelBounds& bounds) {
    const TextureView* texture = call.texture;
    if (call.shader != ShaderId::PureTexture || vertices.size() != 6 || texture == nullptr || texture->cube) return false;
    for (float c : constants.color)
        if (c != 1.0f) return false;
    if (call.blend != nullptr && (call.blend->enable || call.blend->writeMask != WriteAll)) return false;
    if (!isTargetFormat(texture->format) || isSrgb(texture->format) != isSrgb(call.target.format)) return false;

    // Six corners of two triangles on four distinct whole-pixel points with one w (no perspective).
    Corner corners[6];
    for (int i = 0; i < 6; ++i) {
        const ShadedVertex& v = vertices[static_cast<std::size_t>(i)];
        if (!insideGuardBand(v.clip) || v.clip[3] != vertices[0].clip[3]) return false;
        corners[i].at = toScreen(v.clip, call.viewport);
        if (corners[i].at.x % kSubpixels != 0 || corners[i].at.y % kSubpixels != 0) return false;
        corners[i].u = v.varyings[0];
        corners[i].v = v.varyings[1];
    }
    std::int64_t xs[2] = {corners[0].at.x, corners[0].at.x}, ys[2] = {corners[0].at.y, corners[0].at.y};
    for (const Corner& c : corners) {
        xs[0] = std::min(xs[0], c.at.x), xs[1] = std::max(xs[1], c.at.x);
        ys[0] = std::min(ys[0], c.at.y), ys[1] = std::max(ys[1], c.at.y);
    }
    if (xs[0] == xs[1] || ys[0] == ys[1]) return false;
    // Every corner of the rectangle, the same texture coordinates wherever a corner repeats, u set by the
    // column alone and v by the row alone.
    const Corner* byPosition[2][2] = {};
    for (const Corner& c : corners) {
        if ((c.at.x != xs[0] && c.at.x != xs[1]) || (c.at.y != ys[0] && c.at.y != ys[1])) return false;
        const Corner*& slot = byPosition[c.at.x == xs[1]][c.at.y == ys[1]];
        if (slot != nullptr && (slot->u != c.u || slot->v != c.v)) return false;
        slot = &c;
    }
    for (auto& column : byPosition)
        for (const Corner* c : column)
            if (c == nullptr) return false;
    if (byPosition[0][0]->u != byPosition[0][1]->u || byPosition[1][0]->u != byPosition[1][1]->u ||
        byPosition[0][0]->v != byPosition[1][0]->v || byPosition[0][1]->v != byPosition[1][1]->v)
        return false;
    // Two triangles that split the rectangle along a diagonal, both drawn.
    for (int t = 0; t < 2; ++t) {
        const Corner* c = corners + 3 * t;
        const std::int64_t area = doubleArea(c[0].at, c[1].at, c[2].at);
        if (area == 0 || culled(area, call.rasterizer)) return false;
    }
    const std::int64_t quadArea = (xs[1] - xs[0]) * (ys[1] - ys[0]);
    for (int t = 0; t < 2; ++t) {
        const Corner* c = corners + 3 * t;
        if (std::llabs(doubleArea(c[0].at, c[1].at, c[2].at)) != quadArea) return false;
    }
    // Two halves of the same rectangle cover it once exactly when they share a diagonal.
    const Corner* shared[2] = {};
    int sharedCount = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 3; j < 6; ++j)
            if (corners[i].at.x == corners[j].at.x && corners[i].at.y == corners[j].at.y) {
                if (sharedCount == 2) return false;
                shared[sharedCount++] = &corners[i];
            }
    if (sharedCount != 2 || shared[0]->at.x == shared[1]->at.x || shared[0]->at.y == shared[1]->at.y) return false;

    const Image& image = texture->faces[0];
    const std::int64_t quadX0 = xs[0] / kSubpixels, quadY0 = ys[0] / kSubpixels;
    const std::int64_t width = (xs[1] - xs[0]) / kSubpixels, height = (ys[1] - ys[0]) / kSubpixels;
    AxisMap columns, rows;
    if (!mapAxis(byPosition[0][0]->u * image.width, byPosition[1][0]->u * image.width, width, image.width, columns) ||
        !mapAxis(byPosition[0][0]->v * image.height, byPosition[0][1]->v * image.height, height, image.height, rows))
        return false;

    CopyJob job{&call.target, &image, isBgra(texture->format) != isBgra(call.target.format), columns, rows,
                quadX0, quadY0, std::max(bounds.x0, quadX0), std::min(bounds.x1, quadX0 + width)};
    const std::int64_t y0 = std::max(bounds.y0, quadY0), y1 = std::min(bounds.y1, quadY0 + height);
    if (job.x0 >= job.x1 || y0 >= y1) return true;

    unsigned threads = std::min(call.maxThreads, kMaxThreads);
    if ((job.x1 - job.x0) * (y1 - y0) < kThreadedPixels) threads = 1;
    threads = static_cast<unsigned>(std::min<std::int64_t>(threads, y1 - y0));
    if (threads <= 1) {  // also 0
        copyRows(job, y0, y1);
        return true;
    }
    std::vector<std::thread> workers;
    workers.reserve(threads);
    const std::int64_t rowsEach = (y1 - y0 + threads - 1) / threads;
    for (unsigned i = 1; i < threads; ++i) {
        const std::int64_t from = y0 + rowsEach * i, to = std::min(y1, from + rowsEach);
        if (from >= to) continue;
        try {
            workers.emplace_back(copyRows, std::cref(job), from, to);
        } catch (const std::system_error&) {
            copyRows(job, from, to);  // no thread to spare: these rows are copied here instead
        }
    }
    copyRows(job, y0, std::min(y1, y0 + rowsEach));
    for (std::thread& worker : workers) worker.join();
    return true;
}

}  // namespace swraster
