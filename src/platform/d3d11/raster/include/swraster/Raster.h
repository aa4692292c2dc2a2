#pragma once
// The drawing core of the software Direct3D 11 device: one indexed triangle-list draw with one of the six
// built-in shaders into one 8-bit colour target. Plain C++, no COM: the device translates its bound state
// into a DrawCall and calls draw().
//
// Formats, cull modes, blend factors and operations and address modes keep the numeric values of their
// Direct3D 11 counterparts, so the device converts them with a cast.
// There is no depth buffer: depth is neither tested nor written, and triangles are clipped only where w
// approaches zero (no near/far depth clipping), so a viewport with MinDepth = MaxDepth = 0 draws normally.

#include <cstddef>
#include <cstdint>

namespace swraster {

enum class Format : std::uint32_t {
    Unknown = 0,
    R8G8B8A8_UNORM = 28,
    R8G8B8A8_UNORM_SRGB = 29,
    R8_UNORM = 61,
    BC1_UNORM = 71,
    BC1_UNORM_SRGB = 72,
    B8G8R8A8_UNORM = 87,
    B8G8R8A8_UNORM_SRGB = 91,
};

enum class CullMode : std::uint32_t { None = 1, Front = 2, Back = 3 };

enum class Blend : std::uint32_t {
    Zero = 1,
    One = 2,
    SrcColor = 3,
    InvSrcColor = 4,
    SrcAlpha = 5,
    InvSrcAlpha = 6,
    DestAlpha = 7,
    InvDestAlpha = 8,
    DestColor = 9,
    InvDestColor = 10,
    SrcAlphaSat = 11,
    BlendFactor = 14,
    InvBlendFactor = 15,
};

enum class BlendOp : std::uint32_t { Add = 1, Subtract = 2, RevSubtract = 3, Min = 4, Max = 5 };

enum class Filter : std::uint32_t { Point, Linear };  // every level filter alike; only the top level is read

enum class AddressMode : std::uint32_t { Wrap = 1, Mirror = 2, Clamp = 3 };

enum class ShaderId : std::uint32_t {
    ChromaticAberration = 0,
    Skybox = 1,
    PureTexture = 2,
    PureColor = 3,
    Text = 4,
    Chaperone = 5,
};

// Bits of BlendState::writeMask.
enum : std::uint8_t { WriteRed = 1, WriteGreen = 2, WriteBlue = 4, WriteAlpha = 8, WriteAll = 15 };

struct Rect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// An R8G8B8A8 or B8G8R8A8 target (UNORM or UNORM_SRGB), rows top-down.
struct RenderTarget {
    std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0, height = 0;
    std::size_t rowPitch = 0;
    Format format = Format::Unknown;
};

// Pixels whose centres lie inside it are drawn, y running down; the depth range is not used.
struct Viewport {
    float topLeftX = 0, topLeftY = 0, width = 0, height = 0, minDepth = 0, maxDepth = 0;
};

struct RasterizerState {
    CullMode cull = CullMode::Back;
    bool frontCounterClockwise = false;
    bool scissorEnable = false;
    Rect scissor;  // used when scissorEnable: pixels with left <= x < right and top <= y < bottom
};

// Render target 0's blending. A draw without a BlendState writes the shader's colour unblended to all channels.
struct BlendState {
    bool enable = false;
    Blend src = Blend::One, dest = Blend::Zero;
    BlendOp op = BlendOp::Add;
    Blend srcAlpha = Blend::One, destAlpha = Blend::Zero;
    BlendOp opAlpha = BlendOp::Add;
    std::uint8_t writeMask = WriteAll;
    float blendFactor[4] = {1, 1, 1, 1};
};

// One image: the most detailed level of a 2D texture or one face of a cube. For BC1, rowPitch is the bytes
// of one row of 4x4 blocks.
struct Image {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0, height = 0;
    std::size_t rowPitch = 0;
};

// A shader-resource view: a 2D texture (faces[0]) or a cube (faces in the order +X, -X, +Y, -Y, +Z, -Z).
// The skybox samples a cube, every other shader a 2D texture; a view of the other kind samples as zero.
struct TextureView {
    Format format = Format::Unknown;  // R8G8B8A8, B8G8R8A8 (UNORM or _SRGB), R8_UNORM, BC1_UNORM(_SRGB)
    bool cube = false;
    Image faces[6];
};

// Defaults are Direct3D's default sampler: linear filtering, clamped addressing.
struct SamplerState {
    Filter filter = Filter::Linear;
    AddressMode addressU = AddressMode::Clamp, addressV = AddressMode::Clamp;
};

// Vertices in the project's 40-byte layout (position float3, texR, texG, texB float2 each, alpha float) from
// offset, one every stride bytes. Elements outside [data, data + size) read as zero, as Direct3D reads an
// out-of-range vertex buffer.
struct VertexInput {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint32_t stride = 40;
    std::uint32_t offset = 0;
};

// DrawIndexed's indices: indexCount 32-bit indices from startIndex, each plus baseVertex. Indices past the
// end of the buffer read as zero.
struct IndexInput {
    const std::uint32_t* data = nullptr;
    std::size_t count = 0;  // indices in the buffer
    std::uint32_t indexCount = 0;
    std::uint32_t startIndex = 0;
    std::int32_t baseVertex = 0;
};

// The per-entity constants: mvp (16 floats, row by row) at byte 0, model (same) at 64, colour (4 floats) at
// 128. Bytes past size read as zero.
struct Constants {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

constexpr std::size_t kConstantsSize = 144;
constexpr std::size_t kVertexSize = 40;

struct DrawCall {
    RenderTarget target;
    Viewport viewport;
    RasterizerState rasterizer;
    const BlendState* blend = nullptr;  // null: no blending, all channels written
    VertexInput vertices;
    IndexInput indices;
    Constants constants;
    ShaderId shader = ShaderId::PureTexture;
    const TextureView* texture = nullptr;  // null: every sample is (0, 0, 0, 0)
    SamplerState sampler;
    // Threads the quad copy may split a large target's rows over. One by default: a frame copy is bound by
    // memory bandwidth, and starting threads cost more than they saved where measured. The general path
    // uses one.
    unsigned maxThreads = 1;
};

enum class DrawResult {
    General,     // drawn by the triangle rasteriser
    QuadCopy,    // drawn as a row copy: a quad mapping texels one to one onto pixels
    InvalidCall  // the record is unusable (no target, unknown format or shader, ...); nothing was drawn
};

enum class Paths { Any, GeneralOnly };

// Draws the call into its target. The texture must not share memory with the target. With Paths::Any the
// quad copy is taken whenever the draw's shape allows it; it gives the same pixels as the general path.
DrawResult draw(const DrawCall& call, Paths paths = Paths::Any);

}  // namespace swraster
