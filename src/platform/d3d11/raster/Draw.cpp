/*
 * Draws one checked draw call. The call is validated, then the pixel rectangle it may touch is
 * computed and its constants are read. Indices are then fetched in batches of up to
 * kTrianglesPerBatch triangles, and each vertex is run through the vertex shader before the batch
 * goes to the triangle rasteriser. A draw of exactly two triangles may first try the quad row
 * copy, which either draws everything and ends the call or draws nothing, leaving the rasteriser
 * to draw it.
 */
#include "OutputMerger.h"
#include "Paths.h"

#include <cmath>
#include <cstring>

namespace swraster {

namespace {

// Triangles shaded and drawn at a time, so a huge index count needs no huge buffer.
constexpr std::uint64_t kTrianglesPerBatch = 1024;

bool finite(float v) { return std::isfinite(v); }

// Bytes one row of `width` texels needs. BC1 stores 4-texel-wide blocks of 8 bytes, so a width of
// 5 needs (5+3)/4*8 = 16.
std::size_t minimumRowBytes(Format format, std::uint32_t width) {
    switch (format) {
    case Format::R8_UNORM: return width;
    case Format::BC1_UNORM:
    case Format::BC1_UNORM_SRGB: return (static_cast<std::size_t>(width) + 3) / 4 * 8;
    default: return static_cast<std::size_t>(width) * 4;
    }
}

bool validTexture(const TextureView& view) {
    if (!isTextureFormat(view.format)) return false;
    // A cube view needs all six faces readable; any other view needs only face 0.
    for (int face = 0; face < (view.cube ? 6 : 1); ++face) {
        const Image& image = view.faces[face];
        if (image.data == nullptr || image.width == 0 || image.height == 0 ||
            image.rowPitch < minimumRowBytes(view.format, image.width))
            return false;
    }
    return true;
}

bool validCall(const DrawCall& call) {
    const RenderTarget& t = call.target;
    if (t.pixels == nullptr || t.width == 0 || t.height == 0 || !isTargetFormat(t.format) ||
        t.rowPitch < static_cast<std::size_t>(t.width) * 4)
        return false;
    // Direct3D's viewport bounds keep every fixed-point coordinate of the rasteriser small.
    const Viewport& vp = call.viewport;
    if (!finite(vp.topLeftX) || !finite(vp.topLeftY) || !finite(vp.width) || !finite(vp.height) || vp.width < 0 ||
        vp.height < 0 || vp.topLeftX < -32768 || vp.topLeftY < -32768 || double(vp.topLeftX) + vp.width > 32767 ||
        double(vp.topLeftY) + vp.height > 32767)
        return false;
    const auto cull = static_cast<std::uint32_t>(call.rasterizer.cull);
    // Enum values outside these ranges are refused here, so later switches never see them.
    if (cull < 1 || cull > 3 || static_cast<std::uint32_t>(call.shader) > 5) return false;
    if (call.blend != nullptr &&
        (!isValidBlend(call.blend->src) || !isValidBlend(call.blend->dest) || !isValidBlend(call.blend->srcAlpha) ||
         !isValidBlend(call.blend->destAlpha) || !isValidBlendOp(call.blend->op) || !isValidBlendOp(call.blend->opAlpha)))
        return false;
    if (call.texture != nullptr && !validTexture(*call.texture)) return false;
    const auto filter = static_cast<std::uint32_t>(call.sampler.filter);
    const auto u = static_cast<std::uint32_t>(call.sampler.addressU), v = static_cast<std::uint32_t>(call.sampler.addressV);
    if (filter > 1 || u < 1 || u > 3 || v < 1 || v > 3) return false;
    // A null buffer is accepted only with a zero count or size, and the readers then treat it as
    // empty.
    if ((call.indices.data == nullptr && call.indices.count != 0) || (call.vertices.data == nullptr && call.vertices.size != 0))
        return false;
    return true;
}

// `count` floats at byte `at` of a buffer, zero where they fall outside it.
void readFloats(const std::uint8_t* data, std::size_t size, std::uint64_t at, float* out, int count) {
    for (int i = 0; i < count; ++i) {
        const std::uint64_t from = at + 4 * static_cast<std::uint64_t>(i);
        // The test is written as size - from >= 4, not from + 4 <= size, so a `from` near the top
        // of the range cannot wrap around. A short buffer yields zeros for the floats it lacks.
        if (data != nullptr && from <= size && size - from >= 4) std::memcpy(&out[i], data + from, 4);
        else out[i] = 0;
    }
}

ConstantsData readConstants(const Constants& constants) {
    ConstantsData c;
    // Layout: 16 floats at byte 0, 16 at byte 64, 4 at byte 128. A 64-byte buffer leaves `model`
    // and `color` all zero.
    readFloats(constants.data, constants.size, 0, c.mvp, 16);
    readFloats(constants.data, constants.size, 64, c.model, 16);
    readFloats(constants.data, constants.size, 128, c.color, 4);
    return c;
}

VertexData fetchVertex(const DrawCall& call, std::uint64_t indexPosition) {
    const IndexInput& in = call.indices;
    // An index position past the index buffer reads index 0.
    const std::uint32_t index = indexPosition < in.count ? in.data[indexPosition] : 0;
    // The index and baseVertex are summed in 64 bits, so a negative baseVertex can give a negative
    // vertex. Such a vertex is rejected and the default VertexData is returned.
    const std::int64_t vertex = static_cast<std::int64_t>(index) + in.baseVertex;
    VertexData v;
    const VertexInput& vb = call.vertices;
    if (vertex < 0 || (vb.stride != 0 && static_cast<std::uint64_t>(vertex) > vb.size / vb.stride + 1)) return v;
    const std::uint64_t base = vb.offset + static_cast<std::uint64_t>(vertex) * vb.stride;
    // Each vertex holds 40 bytes of floats: 3 at offset 0, then pairs at 12, 20 and 28, and one at
    // 36.
    readFloats(vb.data, vb.size, base, v.pos, 3);
    readFloats(vb.data, vb.size, base + 12, v.texR, 2);
    readFloats(vb.data, vb.size, base + 20, v.texG, 2);
    readFloats(vb.data, vb.size, base + 28, v.texB, 2);
    readFloats(vb.data, vb.size, base + 36, &v.alpha, 1);
    return v;
}

}  // namespace

DrawResult draw(const DrawCall& call, Paths paths) {
    if (!validCall(call)) return DrawResult::InvalidCall;
    const PixelBounds bounds = pixelBounds(call);
    // An empty rectangle still counts as a general draw, with nothing written.
    if (bounds.empty()) return DrawResult::General;
    const ConstantsData constants = readConstants(call.constants);
    const IndexInput& in = call.indices;

    // Triangles made only of indices past the buffer's end read vertex 0 three times: nothing to draw.
    std::uint64_t triangles = in.indexCount / 3;
    // This rounds the remaining indices up to whole triangles. With count 11 and startIndex 4, 7
    // indices remain, giving (7+2)/3 = 3 triangles.
    const std::uint64_t inBuffer = in.startIndex < in.count ? (in.count - in.startIndex + 2) / 3 : 0;
    triangles = std::min(triangles, inBuffer);

    // The vector is reused across batches, and clear() keeps its capacity.
    std::vector<ShadedVertex> shaded;
    for (std::uint64_t first = 0; first < triangles; first += kTrianglesPerBatch) {
        const std::uint64_t last = std::min(triangles, first + kTrianglesPerBatch);
        shaded.clear();
        for (std::uint64_t i = 3 * first; i < 3 * last; ++i)
            shaded.push_back(runVertexShader(call.shader, constants, fetchVertex(call, in.startIndex + i)));
        // With at most 1024 triangles per batch, two triangles always form a single batch, so this
        // test runs at most once.
        if (paths == Paths::Any && triangles == 2 && tryQuadCopy(call, constants, shaded, bounds))
            return DrawResult::QuadCopy;
        drawTriangles(call, constants, shaded, bounds);
    }
    return DrawResult::General;
}

}  // namespace swraster
