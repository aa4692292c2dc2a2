// The software rasteriser: the six built-in shaders, the constant buffer's layout, viewport, culling, scissor,
// blending, write mask, the top-left rule, texture formats and sampling, and the quad copy against the
// general path.

#include "Formats.h"
#include "swraster/Raster.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace swraster;

using Pixel = std::array<int, 4>;  // r, g, b, a whatever the target's byte order

// Owns a tightly packed buffer of four bytes per pixel. view() hands the rasteriser a pointer into
// `bytes` without copying, so the TestTarget must outlive every draw made through that view.
// Copying a TestTarget, as runBothPaths does, duplicates the bytes.
struct TestTarget {
    std::uint32_t width, height;
    Format format;
    std::vector<std::uint8_t> bytes;

    // The fill goes through set() rather than straight into `bytes`, so a BGRA target stores it
    // with red and blue swapped. at() swaps them back, and every test can then write and compare
    // pixels in r, g, b, a order whatever the format.
    TestTarget(std::uint32_t w, std::uint32_t h, Format f = Format::R8G8B8A8_UNORM, Pixel fill = {0, 0, 0, 0})
        : width(w), height(h), format(f), bytes(std::size_t(w) * h * 4) {
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) set(x, y, fill);
    }
    // The row pitch is exactly width × 4, the smallest a valid target can have. The refusal test
    // shortens it to 4 on a 2-wide target to make it too small.
    RenderTarget view() { return RenderTarget{bytes.data(), width, height, std::size_t(width) * 4, format}; }
    // Both BGRA formats count, the sRGB one included. TestTexture::rgba makes the same check, so
    // textures and targets agree on byte order.
    bool bgra() const { return format == Format::B8G8R8A8_UNORM || format == Format::B8G8R8A8_UNORM_SRGB; }
    Pixel at(std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = &bytes[(std::size_t(y) * width + x) * 4];
        // Byte 0 and byte 2 trade places for BGRA. Stored bytes {30, 20, 10, 40} in a B8G8R8A8
        // target read back as {10, 20, 30, 40}.
        return bgra() ? Pixel{p[2], p[1], p[0], p[3]} : Pixel{p[0], p[1], p[2], p[3]};
    }
    // The inverse of at(): it swaps red and blue into storage order for BGRA targets and truncates
    // each channel to a byte, so channels must already lie in 0 to 255.
    void set(std::uint32_t x, std::uint32_t y, Pixel c) {
        std::uint8_t* p = &bytes[(std::size_t(y) * width + x) * 4];
        const Pixel stored = bgra() ? Pixel{c[2], c[1], c[0], c[3]} : c;
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(stored[i]);
    }
};

// Ten floats per vertex. The shaders use the three coordinate pairs differently: chromatic
// aberration samples each channel at its own pair, Text takes texG and texB[0] as the glyph
// colour, and Chaperone takes them as a normal. `alpha` scales the colour in the chromatic
// aberration test.
struct TestVertex {
    float pos[3];
    float texR[2];
    float texG[2];
    float texB[2];
    float alpha;
};
static_assert(sizeof(TestVertex) == kVertexSize, "the rasteriser's vertex layout");

// The same (u, v) goes into all three pairs and alpha is 1. A vertex made here therefore behaves
// like a plain textured vertex for every shader that reads a single coordinate.
TestVertex vertex(float x, float y, float u, float v, float z = 0) {
    return TestVertex{{x, y, z}, {u, v}, {u, v}, {u, v}, 1};
}

// 16 + 16 + 4 floats, 144 bytes, all set to identity and opaque white. The mvp is read row by row,
// so mvp[3] and mvp[7] translate x and y, and mvp[12] to mvp[15] produce w.
struct TestConstants {
    float mvp[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float model[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float color[4] = {1, 1, 1, 1};
};
static_assert(sizeof(TestConstants) == kConstantsSize, "the rasteriser's constant layout");

// A draw of a mesh with the identity matrices, white, the viewport on the whole target and Direct3D's
// default rasterizer state (back faces culled, clockwise is front).
struct Scene {
    // make() points the draw call into these vectors. Adding vertices or indices after make() can
    // move their storage, so make() has to run again before drawing.
    std::vector<TestVertex> vertices;
    std::vector<std::uint32_t> indices;
    TestConstants constants;
    DrawCall call;
    // When false, make() leaves call.viewport as the test set it. A test that sets its own
    // viewport must clear this flag, or make() overwrites it.
    bool fullViewport = true;

    // Returns the call by reference so a test can chain one more setting, as in
    // `scene.make(target).shader = ...`. `constants` is referenced by address, not copied, so a
    // later change to scene.constants shows in the next draw without another make().
    DrawCall& make(TestTarget& target) {
        call.target = target.view();
        if (fullViewport)
            call.viewport = Viewport{0, 0, float(target.width), float(target.height), 0, 0};
        call.vertices = VertexInput{reinterpret_cast<const std::uint8_t*>(vertices.data()),
                                    vertices.size() * sizeof(TestVertex), sizeof(TestVertex), 0};
        call.indices.data = indices.data();
        call.indices.count = indices.size();
        // A non-zero indexCount set by the test before make() is kept. This lets the input tests
        // ask for more indices than the buffer holds, while `count` still gives the real size.
        if (call.indices.indexCount == 0) call.indices.indexCount = static_cast<std::uint32_t>(indices.size());
        call.constants = Constants{reinterpret_cast<const std::uint8_t*>(&constants), sizeof constants};
        return call;
    }
};

// A clockwise quad (on the target, y down) from NDC (x0, y0) top-left to (x1, y1) bottom-right, with texture
// coordinates (u0, v0) to (u1, v1).
void addQuad(Scene& scene, float x0, float y0, float x1, float y1, float u0 = 0, float v0 = 0, float u1 = 1,
             float v1 = 1, float z = 0) {
    // Offsets the new quad's indices by the vertices already present, so a second quad indexes its
    // own four corners.
    const auto base = static_cast<std::uint32_t>(scene.vertices.size());
    // Corners go in as top-left, top-right, bottom-left, bottom-right, and the index list below
    // depends on this order.
    scene.vertices.push_back(vertex(x0, y0, u0, v0, z));
    scene.vertices.push_back(vertex(x1, y0, u1, v0, z));
    scene.vertices.push_back(vertex(x0, y1, u0, v1, z));
    scene.vertices.push_back(vertex(x1, y1, u1, v1, z));
    // Two triangles, TL→TR→BL and TR→BR→BL. With y down on the target both are clockwise, and they
    // share the TR–BL diagonal.
    for (std::uint32_t i : {0u, 1u, 2u, 1u, 3u, 2u}) scene.indices.push_back(base + i);
}

// NDC of a pixel edge on a target of that size.
float ndcX(float pixel, std::uint32_t width) { return pixel / float(width) * 2 - 1; }
// NDC y runs up, so pixel row 0 maps to 1 and row `height` to -1. For example, ndcX(2, 8) = 2/8·2
// − 1 = −0.5 and ndcY(2, 8) = 0.5.
float ndcY(float pixel, std::uint32_t height) { return 1 - pixel / float(height) * 2; }

// view.faces[0] points into storage[0]. A copied TestTexture's view would still point at the
// original's bytes, so each one here is built in place and kept alive through its draws. Only face
// 0 is filled.
struct TestTexture {
    TextureView view;
    std::vector<std::vector<std::uint8_t>> storage;

    // The row pitch is passed in so formats that are not four bytes per texel can state it. Two
    // BC1 blocks side by side give 16, one block 8, and a 2-wide R8 texture 2.
    TestTexture(Format format, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bytes,
                std::size_t rowPitch) {
        view.format = format;
        storage.push_back(std::move(bytes));
        view.faces[0] = Image{storage[0].data(), width, height, rowPitch};
    }
    // RGBA texels row by row.
    static TestTexture rgba(std::uint32_t width, std::uint32_t height, const std::vector<Pixel>& texels,
                            Format format = Format::R8G8B8A8_UNORM) {
        // Uses the same test as TestTarget::bgra, so texels given in r, g, b, a order are stored
        // the way the format expects.
        const bool bgra = format == Format::B8G8R8A8_UNORM || format == Format::B8G8R8A8_UNORM_SRGB;
        std::vector<std::uint8_t> bytes;
        for (const Pixel& t : texels)
            for (int c : bgra ? Pixel{t[2], t[1], t[0], t[3]} : t) bytes.push_back(static_cast<std::uint8_t>(c));
        return TestTexture(format, width, height, std::move(bytes), std::size_t(width) * 4);
    }
};

// Every pixel of the target, compared with `expected` (row by row).
void expectPixels(const TestTarget& target, const std::vector<Pixel>& expected, const std::string& what) {
    // ASSERT_EQ returns from the helper on a size mismatch, so the loop below never indexes past
    // `expected`.
    ASSERT_EQ(expected.size(), std::size_t(target.width) * target.height) << what;
    for (std::uint32_t y = 0; y < target.height; ++y)
        for (std::uint32_t x = 0; x < target.width; ++x)
            EXPECT_EQ(target.at(x, y), expected[y * target.width + x]) << what << " at " << x << "," << y;
}

// Pixels inside [x0, x1) x [y0, y1) are `in`, the others `out`.
std::vector<Pixel> rectangle(const TestTarget& target, int x0, int y0, int x1, int y1, Pixel in, Pixel out) {
    // The range is half-open: a pixel is inside when x0 ≤ x < x1. Bounds with x1 ≤ x0 or y1 ≤ y0
    // give an all-`out` image, which is how the empty viewport and the inverted scissor are
    // expected.
    std::vector<Pixel> pixels;
    for (int y = 0; y < int(target.height); ++y)
        for (int x = 0; x < int(target.width); ++x) pixels.push_back(x >= x0 && x < x1 && y >= y0 && y < y1 ? in : out);
    return pixels;
}

// Black here has zero alpha, so it also matches an untouched target that started as all zero
// bytes.
const Pixel kBlack{0, 0, 0, 0};
const Pixel kWhite{255, 255, 255, 255};

// --- The shaders -------------------------------------------------------------------------------------------

TEST(RasterShaders, PureTextureMultipliesTheSampleByTheColour) {
    // The 2×2 texture on a 2×2 target with point filtering maps one texel to each pixel, so every
    // output is one sample times the colour. With colour 0.5, a sample of 255 gives 127.5, which
    // must round to 128.
    const TestTexture texture = TestTexture::rgba(2, 2, {{200, 100, 50, 255}, {0, 60, 120, 180}, {10, 20, 30, 40}, {250, 240, 230, 220}});
    struct Case {
        std::array<float, 4> color;
        std::vector<Pixel> expected;
    } cases[] = {
        {{1, 1, 1, 1}, {{200, 100, 50, 255}, {0, 60, 120, 180}, {10, 20, 30, 40}, {250, 240, 230, 220}}},
        {{0.5f, 1, 0, 0.5f}, {{100, 100, 0, 128}, {0, 60, 0, 90}, {5, 20, 0, 20}, {125, 240, 0, 110}}},
    };
    for (const Case& c : cases) {
        TestTarget target(2, 2);
        Scene scene;
        addQuad(scene, -1, 1, 1, -1);
        std::memcpy(scene.constants.color, c.color.data(), sizeof scene.constants.color);
        scene.make(target).texture = &texture.view;
        scene.call.sampler.filter = Filter::Point;
        // GeneralOnly keeps the draw off the quad copy, which the copy cases show would take a
        // white full-screen textured quad.
        draw(scene.call, Paths::GeneralOnly);
        expectPixels(target, c.expected, "colour " + std::to_string(c.color[0]));
    }
}

// PureColor reports General even for a full-target quad, so the copy is not chosen when the shader
// isn't the textured one. 0.5 and 0.25 of 255 give 127.5 and 63.75, expected as 128 and 64.
TEST(RasterShaders, PureColorIgnoresTheTexture) {
    const TestTexture texture = TestTexture::rgba(1, 1, {{9, 9, 9, 9}});
    TestTarget target(2, 2);
    Scene scene;
    addQuad(scene, -1, 1, 1, -1);
    const float color[4] = {1, 0.5f, 0, 0.25f};
    std::memcpy(scene.constants.color, color, sizeof color);
    scene.make(target).texture = &texture.view;
    scene.call.shader = ShaderId::PureColor;
    EXPECT_EQ(draw(scene.call), DrawResult::General);
    expectPixels(target, std::vector<Pixel>(4, Pixel{255, 128, 0, 64}), "PureColor");
}

TEST(RasterShaders, ChromaticAberrationReadsEachChannelAtItsOwnCoordinate) {
    const TestTexture texture = TestTexture::rgba(2, 1, {{10, 20, 30, 40}, {100, 110, 120, 130}});
    // Shifting texG by 0.5 moves green one texel on this 2-wide texture, with Wrap bringing pixel
    // 1 back to texel 0. The output alpha is 255 in both runs and the texture's alpha never shows.
    // The vertex alpha scales the colour: at 0.5, pixel 0's green 110 becomes 55.
    for (float alpha : {1.0f, 0.5f}) {
        TestTarget target(2, 1);
        Scene scene;
        addQuad(scene, -1, 1, 1, -1);
        for (TestVertex& v : scene.vertices) {
            v.texG[0] += 0.5f;  // green one texel to the right, wrapping
            v.alpha = alpha;
        }
        scene.make(target).texture = &texture.view;
        scene.call.shader = ShaderId::ChromaticAberration;
        scene.call.sampler = SamplerState{Filter::Point, AddressMode::Wrap, AddressMode::Wrap};
        draw(scene.call);
        if (alpha == 1.0f) expectPixels(target, {{10, 110, 30, 255}, {100, 20, 120, 255}}, "alpha 1");
        else expectPixels(target, {{5, 55, 15, 255}, {50, 10, 60, 255}}, "alpha 0.5");
    }
}

TEST(RasterShaders, TextTakesTheGlyphColourFromTheVertexAndAlphaFromTheRedSample) {
    // An R8 texture of two texels with a row pitch of 2. Text takes its colour from the vertex (1,
    // 0.2, 0 → 255, 51, 0) and its alpha from the red sample times the constant alpha. 255 × 0.5 =
    // 127.5 → 128, and 102/255 = 0.4, × 0.5 = 0.2 → 51. texB[1] must not affect the result.
    const TestTexture texture(Format::R8_UNORM, 2, 1, {255, 102}, 2);
    TestTarget target(2, 1);
    Scene scene;
    addQuad(scene, -1, 1, 1, -1);
    for (TestVertex& v : scene.vertices) {
        v.texG[0] = 1, v.texG[1] = 0.2f, v.texB[0] = 0;  // glyph colour (1, 0.2, 0)
        v.texB[1] = 0.7f;                                  // not part of the colour
    }
    scene.constants.color[3] = 0.5f;
    scene.make(target).texture = &texture.view;
    scene.call.shader = ShaderId::Text;
    scene.call.sampler.filter = Filter::Point;
    draw(scene.call);
    expectPixels(target, {{255, 51, 0, 128}, {255, 51, 0, 51}}, "Text");
}

TEST(RasterShaders, ChaperoneFadesByDistanceFromTheCentreAndFromItsPlane) {
    const TestTexture texture = TestTexture::rgba(1, 1, {{30, 60, 90, 7}});
    TestTarget target(4, 4);
    Scene scene;
    // The quad sits on the plane z = 0.2 with a +z normal, so every pixel's distance from its
    // plane is 0.2. The texel's colour passes through and its alpha of 7 is replaced.
    addQuad(scene, -1, 1, 1, -1, 0, 0, 1, 1, 0.2f);
    for (TestVertex& v : scene.vertices) v.texG[0] = 0, v.texG[1] = 0, v.texB[0] = 1;  // normal +z
    scene.make(target).texture = &texture.view;
    scene.call.shader = ShaderId::Chaperone;
    draw(scene.call);
    // Plane distance 0.2 gives fade 0.2; alpha = max(1 - 1.25 |world|, fade).
    std::vector<Pixel> expected;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Maps pixel centres back to world x and y through the identity matrices on this 4×4
            // target: pixel 0 gives −0.75 and pixel 3 gives 0.75. The 0.04 under the root is z²
            // for z = 0.2.
            const double wx = (x + 0.5) / 2 - 1, wy = 1 - (y + 0.5) / 2;
            const double alpha = std::max(1 - 1.25 * std::sqrt(wx * wx + wy * wy + 0.04), 0.2);
            expected.push_back({30, 60, 90, int(std::floor(alpha * 255 + 0.5))});
        }
    expectPixels(target, expected, "Chaperone");
    // For the corner pixel, |world| = √(0.5625 + 0.5625 + 0.04) ≈ 1.079, so 1 − 1.25 × 1.079 is
    // negative. The fade floor 0.2 wins, and 0.2 × 255 = 51.
    EXPECT_EQ(target.at(0, 0)[3], 51);
}

TEST(RasterShaders, SkyboxSamplesTheCubeFaceItsPositionPointsAt) {
    TextureView cube;
    cube.format = Format::R8G8B8A8_UNORM;
    cube.cube = true;
    std::uint8_t faces[6][4];
    // Each 1×1 face has red 10·(f+1) and green f, so the output colour names the face that was
    // sampled. The cases check that +z, −z and +x pick faces 4, 5 and 0, Direct3D's order +x, −x,
    // +y, −y, +z, −z.
    for (int f = 0; f < 6; ++f) {
        const std::uint8_t face[4] = {std::uint8_t(10 * (f + 1)), std::uint8_t(f), 0, 255};
        std::memcpy(faces[f], face, 4);
        cube.faces[f] = Image{faces[f], 1, 1, 4};
    }
    struct Case {
        const char* name;
        float z;
        bool sideways;  // positions on x = 1, drawn through an mvp whose first row reads z
        int face;
    } cases[] = {{"+z", 1, false, 4}, {"-z", -1, false, 5}, {"+x", 0, true, 0}};
    for (const Case& c : cases) {
        TestTarget target(3, 3);
        Scene scene;
        addQuad(scene, -1, 1, 1, -1, 0, 0, 1, 1, c.z);
        // The positions move to the plane x = 1 and keep their old x in z. The mvp's first row
        // copies z back to screen x and its third row zeroes depth, so the quad still fills the
        // target while its positions point along +x. Culling is off, so winding has no effect on
        // this draw.
        if (c.sideways) {
            for (TestVertex& v : scene.vertices) v.pos[2] = v.pos[0], v.pos[0] = 1;
            const float mvp[16] = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            std::memcpy(scene.constants.mvp, mvp, sizeof mvp);
            scene.call.rasterizer.cull = CullMode::None;
        }
        scene.make(target).texture = &cube;
        scene.call.shader = ShaderId::Skybox;
        draw(scene.call);
        expectPixels(target, std::vector<Pixel>(9, Pixel{10 * (c.face + 1), c.face, 0, 255}), c.name);
    }
}

TEST(RasterShaders, AMissingOrMismatchedTextureSamplesAsZero) {
    const TestTexture texture = TestTexture::rgba(1, 1, {{200, 200, 200, 200}});
    // Two failures share one expectation: no texture bound to PureTexture, and a 2D texture bound
    // to Skybox, which needs a cube. Both write (0, 0, 0, 0) over the {1, 2, 3, 4} fill, so the
    // pixels are still written with a zero sample instead of being skipped.
    for (const TextureView* bound : {static_cast<const TextureView*>(nullptr), &texture.view}) {
        TestTarget target(2, 2, Format::R8G8B8A8_UNORM, {1, 2, 3, 4});
        Scene scene;
        addQuad(scene, -1, 1, 1, -1, 0, 0, 1, 1, 1);
        scene.make(target).texture = bound;
        scene.call.shader = bound == nullptr ? ShaderId::PureTexture : ShaderId::Skybox;  // skybox wants a cube
        draw(scene.call);
        expectPixels(target, std::vector<Pixel>(4, kBlack), bound == nullptr ? "no texture" : "2D for a cube");
    }
}

// --- Geometry and fixed-function state ---------------------------------------------------------------------

TEST(RasterGeometry, MvpIsStoredRowByRow) {
    // A translation in the last column of the first two rows moves the quad right and down.
    struct Case {
        // The quad spans NDC −0.5 to 0.5, pixels 2 to 6 on the 8×8 target, and one NDC unit is 4
        // pixels. tx = 0.5 moves it 2 pixels right to x0 = 4. ty = −0.5 moves it 2 down to y0 = 4.
        // (−0.5, 0.25) gives x0 = 0 and y0 = 1.
        float tx, ty;
        int x0, y0;
    } cases[] = {{0, 0, 2, 2}, {0.5f, 0, 4, 2}, {0, -0.5f, 2, 4}, {-0.5f, 0.25f, 0, 1}};
    for (const Case& c : cases) {
        TestTarget target(8, 8);
        Scene scene;
        addQuad(scene, -0.5f, 0.5f, 0.5f, -0.5f);
        // Indices 3 and 7 are the last columns of rows 0 and 1 in a row-by-row matrix. If the
        // matrix were read by columns, these entries would feed w and the quad would not shift as
        // expected.
        scene.constants.mvp[3] = c.tx;
        scene.constants.mvp[7] = c.ty;
        scene.make(target).shader = ShaderId::PureColor;
        draw(scene.call);
        expectPixels(target, rectangle(target, c.x0, c.y0, c.x0 + 4, c.y0 + 4, kWhite, kBlack),
                     "translation " + std::to_string(c.tx) + "," + std::to_string(c.ty));
    }
}

TEST(RasterGeometry, AttributesAreInterpolatedWithPerspective) {
    // The quad's right edge is three times as far (w = 3) as its left: half-way across the target, u is a
    // quarter, not a half.
    const TestTexture texture = TestTexture::rgba(4, 1, {{0, 0, 0, 255}, {80, 0, 0, 255}, {160, 0, 0, 255}, {240, 0, 0, 255}});
    TestTarget target(8, 1);
    Scene scene;
    addQuad(scene, -1, 1, 1, -1);
    // Multiplying each position by its w and then making w = z (below) leaves the screen positions
    // at ±1 after the divide. Only the depth cue differs: w is 1 on the left edge and 3 on the
    // right.
    for (TestVertex& v : scene.vertices) {
        const float w = v.pos[0] < 0 ? 1.0f : 3.0f;
        v.pos[0] *= w, v.pos[1] *= w, v.pos[2] = w;
    }
    // Row 3 becomes (0, 0, 1, 0), so each vertex's w is its stored z.
    scene.constants.mvp[14] = 1, scene.constants.mvp[15] = 0;  // w = z
    scene.make(target).texture = &texture.view;
    scene.call.sampler.filter = Filter::Point;
    draw(scene.call);
    // For pixel 4 the centre lies t = 4.5/8 across. Perspective-correct u = (t/3) / ((1−t) + t/3)
    // = 0.1875 / 0.625 = 0.3, which is texel 1.2 → texel 1 → 80. Affine interpolation would read u
    // = 0.5625 → texel 2.
    const int red[8] = {0, 0, 0, 0, 80, 80, 160, 240};  // affine interpolation would read 0, 0, 80, 80, 160, ...
    for (int x = 0; x < 8; ++x) EXPECT_EQ(target.at(x, 0)[0], red[x]) << "at " << x;
}

TEST(RasterGeometry, ViewportPlacesAndClipsTheDrawing) {
    struct Case {
        Viewport viewport;
        int x0, y0, x1, y1;
    } cases[] = {
        {{0, 0, 8, 8, 0, 0}, 0, 0, 8, 8},
        {{2, 1, 4, 3, 0, 0}, 2, 1, 6, 4},
        {{-4, 0, 8, 8, 0, 0}, 0, 0, 4, 8},
        {{4, 4, 8, 8, 0, 0}, 4, 4, 8, 8},
        {{0.5f, 0, 4, 8, 0, 0}, 0, 0, 4, 8},  // pixel centres 0.5 to 3.5 lie in [0.5, 4.5)
        {{0.6f, 0, 4, 8, 0, 0}, 1, 0, 5, 8},
        {{0, 0, 8, 8, 0, 1}, 0, 0, 8, 8},
        {{3, 3, 0, 0, 0, 0}, 0, 0, 0, 0},
    };
    // Fields are topLeftX, topLeftY, width, height, minDepth, maxDepth, and the full-target quad
    // fills exactly the viewport's rectangle, clipped to the target. With topLeftX 0.6 the span is
    // [0.6, 4.6), which holds centres 1.5 to 4.5, so pixels 1 to 4 are drawn. A zero-size viewport
    // draws nothing.
    for (const Case& c : cases) {
        TestTarget target(8, 8);
        Scene scene;
        addQuad(scene, -1, 1, 1, -1);
        scene.call.viewport = c.viewport;
        scene.fullViewport = false;
        scene.make(target).shader = ShaderId::PureColor;
        draw(scene.call);
        expectPixels(target, rectangle(target, c.x0, c.y0, c.x1, c.y1, kWhite, kBlack),
                     "viewport " + std::to_string(c.viewport.topLeftX) + "," + std::to_string(c.viewport.topLeftY) +
                         " " + std::to_string(c.viewport.width));
    }
}

TEST(RasterGeometry, ZeroDepthRangeAndDepthOutsideItStillDraw) {
    // A full-viewport Scene has a depth range of [0, 0]. With w = 1, z values of 3 and −2 lie
    // outside the clip range in depth, yet every pixel must still be written, so nothing is
    // clipped or tested on depth here.
    for (float z : {0.0f, 0.5f, 1.0f, 3.0f, -2.0f}) {
        TestTarget target(4, 4);
        Scene scene;
        addQuad(scene, -1, 1, 1, -1, 0, 0, 1, 1, z);
        scene.make(target).shader = ShaderId::PureColor;
        ASSERT_EQ(scene.call.viewport.minDepth, 0);
        ASSERT_EQ(scene.call.viewport.maxDepth, 0);
        draw(scene.call);
        expectPixels(target, std::vector<Pixel>(16, kWhite), "z " + std::to_string(z));
    }
}

TEST(RasterGeometry, CullingFollowsWindingAndFrontFace) {
    struct Case {
        CullMode cull;
        bool frontCounterClockwise;
        bool clockwise;  // on the target
        bool drawn;
    } cases[] = {
        {CullMode::None, false, true, true},  {CullMode::None, false, false, true},
        {CullMode::None, true, true, true},   {CullMode::None, true, false, true},
        {CullMode::Back, false, true, true},  {CullMode::Back, false, false, false},
        {CullMode::Back, true, true, false},  {CullMode::Back, true, false, true},
        {CullMode::Front, false, true, false}, {CullMode::Front, false, false, true},
        {CullMode::Front, true, true, true},  {CullMode::Front, true, false, false},
    };
    // `drawn` is false only when the quad's winding is the culled face. For example, with Back
    // culling and frontCounterClockwise set, a clockwise quad is a back face and leaves the target
    // black.
    for (const Case& c : cases) {
        TestTarget target(4, 4);
        Scene scene;
        addQuad(scene, -1, 1, 1, -1);
        // Swapping the last two indices of each triangle reverses its winding without moving any
        // vertex, so coverage is unchanged.
        if (!c.clockwise)
            for (std::size_t t = 0; t < scene.indices.size(); t += 3) std::swap(scene.indices[t + 1], scene.indices[t + 2]);
        scene.call.rasterizer.cull = c.cull;
        scene.call.rasterizer.frontCounterClockwise = c.frontCounterClockwise;
        scene.make(target).shader = ShaderId::PureColor;
        draw(scene.call);
        expectPixels(target, std::vector<Pixel>(16, c.drawn ? kWhite : kBlack),
                     "cull " + std::to_string(int(c.cull)) + " ccw front " + std::to_string(c.frontCounterClockwise) +
                         " clockwise " + std::to_string(c.clockwise));
    }
}

TEST(RasterGeometry, ScissorLimitsPixelsOnlyWhenEnabled) {
    struct Case {
        bool enable;
        Rect rect;
        int x0, y0, x1, y1;
    } cases[] = {
        {false, {1, 1, 3, 3}, 0, 0, 8, 8},
        {true, {1, 2, 5, 7}, 1, 2, 5, 7},
        {true, {-5, -5, 100, 100}, 0, 0, 8, 8},
        {true, {6, 6, 2, 2}, 0, 0, 0, 0},
    };
    // Rect holds left, top, right, bottom. A disabled scissor ignores its rect, a rect larger than
    // the target is limited to the target, and an inverted rect such as {6, 6, 2, 2} draws
    // nothing.
    for (const Case& c : cases) {
        TestTarget target(8, 8);
        Scene scene;
        addQuad(scene, -1, 1, 1, -1);
        scene.call.rasterizer.scissorEnable = c.enable;
        scene.call.rasterizer.scissor = c.rect;
        scene.make(target).shader = ShaderId::PureColor;
        draw(scene.call);
        expectPixels(target, rectangle(target, c.x0, c.y0, c.x1, c.y1, kWhite, kBlack),
                     "scissor " + std::to_string(c.enable) + " " + std::to_string(c.rect.left));
    }
}

TEST(RasterGeometry, TrianglesSharingEdgesCoverEachPixelOnce) {
    // Additive blending of 0.25 per triangle: a pixel drawn twice would read 128, a missed one 0.
    auto pixelToNdc = [](float px, float py) { return std::array<float, 2>{ndcX(px, 10), ndcY(py, 10)}; };
    struct Case {
        const char* name;
        std::vector<std::array<float, 2>> points;  // in pixels
        std::vector<std::uint32_t> indices;
        int x0, y0, x1, y1;  // pixels covered once
    } cases[] = {
        {"diagonal through pixel centres", {{0, 0}, {8, 0}, {0, 8}, {8, 8}}, {0, 1, 2, 1, 3, 2}, 0, 0, 8, 8},
        {"other diagonal", {{0, 0}, {8, 0}, {0, 8}, {8, 8}}, {0, 1, 3, 0, 3, 2}, 0, 0, 8, 8},
        {"fan around a pixel centre, edges on pixel centres",
         {{0.5f, 0.5f}, {8.5f, 0.5f}, {8.5f, 8.5f}, {0.5f, 8.5f}, {4.5f, 4.5f}},
         {0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4}, 0, 0, 8, 8},
        {"strips split on a row of centres", {{1, 0.5f}, {7, 0.5f}, {1, 4.5f}, {7, 4.5f}, {1, 7.5f}, {7, 7.5f}},
         {0, 1, 2, 1, 3, 2, 2, 3, 4, 3, 5, 4}, 1, 0, 7, 7},
    };
    // In the strips case the top edge runs through row 0's centres (y = 0.5) and is included. The
    // bottom edge runs through row 7's centres (y = 7.5) and is excluded, so rows 0 to 6 are
    // covered. The shared edge at y = 4.5 must give row 4 once. The fan's right and bottom edges
    // at 8.5 likewise exclude pixel 8.
    for (const Case& c : cases) {
        TestTarget target(10, 10);
        Scene scene;
        for (const auto& p : c.points) {
            const auto ndc = pixelToNdc(p[0], p[1]);
            scene.vertices.push_back(vertex(ndc[0], ndc[1], 0, 0));
        }
        scene.indices = c.indices;
        const float quarter[4] = {0.25f, 0.25f, 0.25f, 0.25f};
        std::memcpy(scene.constants.color, quarter, sizeof quarter);
        BlendState add;
        add.enable = true;
        // One and One for colour and alpha on a black target: each triangle adds 0.25 × 255 =
        // 63.75, stored as 64.
        add.src = add.dest = add.srcAlpha = add.destAlpha = Blend::One;
        scene.call.blend = &add;
        // Culling is off so the listed index orders need no particular winding.
        scene.call.rasterizer.cull = CullMode::None;
        scene.make(target).shader = ShaderId::PureColor;
        draw(scene.call);
        expectPixels(target, rectangle(target, c.x0, c.y0, c.x1, c.y1, Pixel{64, 64, 64, 64}, kBlack), c.name);
    }
}

TEST(RasterOutput, BlendingFollowsFactorsAndOperations) {
    // With source (1, 0, 0.5, 0.25) over (200, 40, 0, 200), red is 255 × 0.25 + 200 × 0.75 =
    // 213.75 → 214 and blue is 127.5 × 0.25 = 31.875 → 32. Alpha takes Max(63.75, 200) = 200, or
    // 64 over an alpha of 10.
    BlendState alphaBlend;  // the renderer's alpha blending: colour by source alpha, alpha by the larger
    alphaBlend.enable = true;
    alphaBlend.src = Blend::SrcAlpha, alphaBlend.dest = Blend::InvSrcAlpha, alphaBlend.op = BlendOp::Add;
    alphaBlend.srcAlpha = Blend::One, alphaBlend.destAlpha = Blend::One, alphaBlend.opAlpha = BlendOp::Max;
    BlendState additive = alphaBlend;
    additive.src = additive.dest = Blend::One, additive.opAlpha = BlendOp::Add;
    BlendState reverse = alphaBlend;
    // RevSubtract takes the source from the destination. Red 102 − 51 = 51, and green 100 − 255
    // clamps to 0. Alpha takes Min(127.5, 30) = 30.
    reverse.src = reverse.dest = Blend::One, reverse.op = BlendOp::RevSubtract, reverse.opAlpha = BlendOp::Min;
    BlendState disabled = alphaBlend;
    disabled.enable = false;
    struct Case {
        const char* name;
        const BlendState* blend;
        std::array<float, 4> source;
        Pixel dest, expected;
    } cases[] = {
        {"alpha blend, destination alpha larger", &alphaBlend, {1, 0, 0.5f, 0.25f}, {200, 40, 0, 200}, {214, 30, 32, 200}},
        {"alpha blend, source alpha larger", &alphaBlend, {1, 0, 0.5f, 0.25f}, {200, 40, 0, 10}, {214, 30, 32, 64}},
        {"opaque source", &alphaBlend, {0, 1, 0, 1}, {200, 40, 0, 10}, {0, 255, 0, 255}},
        {"additive saturates", &additive, {1, 0.5f, 0, 0.5f}, {100, 200, 0, 200}, {255, 255, 0, 255}},
        {"reverse subtract and min", &reverse, {0.2f, 1, 0, 0.5f}, {102, 100, 50, 30}, {51, 0, 50, 30}},
        {"disabled writes the source", &disabled, {0, 1, 0, 0.5f}, {200, 40, 0, 10}, {0, 255, 0, 128}},
        {"no blend state writes the source", nullptr, {0, 1, 0, 0.5f}, {200, 40, 0, 10}, {0, 255, 0, 128}},
    };
    for (const Case& c : cases) {
        // The target starts filled with the case's destination, which is all the blend reads as
        // its destination.
        TestTarget target(2, 2, Format::R8G8B8A8_UNORM, c.dest);
        Scene scene;
        addQuad(scene, -1, 1, 1, -1);
        std::memcpy(scene.constants.color, c.source.data(), sizeof scene.constants.color);
        scene.call.blend = c.blend;
        scene.make(target).shader = ShaderId::PureColor;
        draw(scene.call);
        expectPixels(target, std::vector<Pixel>(4, c.expected), c.name);
    }
}

TEST(RasterOutput, WriteMaskKeepsTheMaskedChannels) {
    struct Case {
        std::uint8_t mask;
        Pixel expected;
    } cases[] = {
        {WriteAll, {255, 128, 0, 255}}, {0, {9, 9, 9, 9}}, {WriteRed, {255, 9, 9, 9}}, {WriteGreen | WriteAlpha, {9, 128, 9, 255}},
        {WriteBlue, {9, 9, 0, 9}},
    };
    // Run on RGBA and on BGRA targets. Each mask bit keeps a colour channel by meaning, not by
    // byte position, and the mask applies whether or not blending is enabled. A mask of 0 leaves
    // the 9s untouched.
    for (Format format : {Format::R8G8B8A8_UNORM, Format::B8G8R8A8_UNORM})
        for (const Case& c : cases) {
            for (bool enable : {false, true}) {
                TestTarget target(2, 2, format, {9, 9, 9, 9});
                Scene scene;
                addQuad(scene, -1, 1, 1, -1);
                const float color[4] = {1, 0.5f, 0, 1};
                std::memcpy(scene.constants.color, color, sizeof color);
                BlendState blend;
                blend.enable = enable;  // One, Zero, Add: the source either way
                blend.writeMask = c.mask;
                scene.call.blend = &blend;
                scene.make(target).shader = ShaderId::PureColor;
                draw(scene.call);
                expectPixels(target, std::vector<Pixel>(4, c.expected),
                             "mask " + std::to_string(c.mask) + " format " + std::to_string(int(format)));
            }
        }
}

// --- Formats and sampling ----------------------------------------------------------------------------------

TEST(RasterTextures, Bc1DecodesBothBlockModes) {
    // Two blocks side by side: red/blue with four colours, then blue 16/31 and red 15/31 (c0 <= c1) with
    // three and transparent black. Indices per row 0, 1, 2, 3 (0xE4 = 11 10 01 00).
    const std::uint8_t blocks[16] = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0xE4, 0xE4, 0xE4,
                                     0x10, 0x00, 0x00, 0x78, 0xE4, 0xE4, 0xE4, 0xE4};
    // The per-row indices 0, 1, 2, 3 give column x the colour x of its block, and all four rows
    // match. The interpolated entries follow from the end points: 2/3 × 255 = 170, and 16/31 × 255
    // ≈ 131.6 → 132.
    const std::vector<Pixel> fourColours{{255, 0, 0, 255}, {0, 0, 255, 255}, {170, 0, 85, 255}, {85, 0, 170, 255}};
    const std::vector<Pixel> threeColours{{0, 0, 132, 255}, {123, 0, 0, 255}, {62, 0, 66, 255}, {0, 0, 0, 0}};
    for (Format format : {Format::BC1_UNORM, Format::BC1_UNORM_SRGB}) {
        // The texture is 7 texels wide over two blocks, so the second block's last column goes
        // unused. The row pitch of 16 is one row of blocks, not of texels.
        const TestTexture texture(format, 7, 4, std::vector<std::uint8_t>(blocks, blocks + 16), 16);
        // The target's sRGB setting follows the texture's, so the sRGB run decodes and re-encodes
        // to the same bytes and both runs expect one table.
        TestTarget target(7, 4, format == Format::BC1_UNORM ? Format::R8G8B8A8_UNORM : Format::R8G8B8A8_UNORM_SRGB);
        Scene scene;
        addQuad(scene, -1, 1, 1, -1);
        scene.make(target).texture = &texture.view;
        scene.call.sampler.filter = Filter::Point;
        draw(scene.call);
        std::vector<Pixel> expected;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 7; ++x) expected.push_back(x < 4 ? fourColours[x] : threeColours[x - 4]);
        expectPixels(target, expected, "BC1 format " + std::to_string(int(format)));
    }
}

TEST(RasterTextures, Bc1WithEqualEndPointsHasTransparentBlack) {
    // Equal end points count as the c0 ≤ c1 mode, so index 3 is transparent black. The v range 0
    // to 0.25 on a 4×1 target shows only the block's first row. The {9, 9, 9, 9} fill is
    // overwritten by (0, 0, 0, 0), because the texel is written unblended.
    const std::uint8_t block[8] = {0x00, 0xF8, 0x00, 0xF8, 0xE4, 0xE4, 0xE4, 0xE4};
    const TestTexture texture(Format::BC1_UNORM, 4, 4, std::vector<std::uint8_t>(block, block + 8), 8);
    TestTarget target(4, 1, Format::R8G8B8A8_UNORM, {9, 9, 9, 9});
    Scene scene;
    addQuad(scene, -1, 1, 1, -1, 0, 0, 1, 0.25f);
    scene.make(target).texture = &texture.view;
    scene.call.sampler.filter = Filter::Point;
    draw(scene.call);
    expectPixels(target, {{255, 0, 0, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}, {0, 0, 0, 0}}, "c0 == c1");
}

TEST(RasterTextures, SrgbIsDecodedOnSamplingAndEncodedOnWriting) {
    struct Case {
        const char* name;
        Format texture, target;
        Pixel texel, expected;
    } cases[] = {
        {"sRGB texture to UNORM target", Format::R8G8B8A8_UNORM_SRGB, Format::R8G8B8A8_UNORM, {128, 255, 0, 128}, {55, 255, 0, 128}},
        {"UNORM texture to sRGB target", Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM_SRGB, {55, 255, 0, 55}, {128, 255, 0, 55}},
        {"BGRA sRGB texture to BGRA UNORM target", Format::B8G8R8A8_UNORM_SRGB, Format::B8G8R8A8_UNORM, {0, 128, 255, 1}, {0, 55, 255, 1}},
        {"sRGB to sRGB", Format::B8G8R8A8_UNORM_SRGB, Format::R8G8B8A8_UNORM_SRGB, {1, 128, 254, 3}, {1, 128, 254, 3}},
    };
    // sRGB 128 is linear 0.2158605, and × 255 = 55.04 → 55 on a UNORM target. The reverse case
    // turns 55 back into 128. Alpha is never converted, and the sRGB-to-sRGB case keeps every code
    // across a byte-order change.
    for (const Case& c : cases) {
        const TestTexture texture = TestTexture::rgba(1, 1, {c.texel}, c.texture);
        TestTarget target(2, 2, c.target);
        Scene scene;
        addQuad(scene, -1, 1, 1, -1);
        scene.make(target).texture = &texture.view;
        // GeneralOnly keeps this on the general path even where the copy could apply, as it can
        // between two sRGB formats.
        draw(scene.call, Paths::GeneralOnly);
        expectPixels(target, std::vector<Pixel>(4, c.expected), c.name);
    }
    // Every code survives decoding and encoding.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(srgbFromLinear(linearFromSrgb(std::uint8_t(i))), i);
}

TEST(RasterTextures, SrgbTargetsBlendInLinearSpace) {
    // The target's red starts at sRGB 128, linear 0.2158605, and the source adds the same amount.
    // Blending the stored codes would give 255, but blending in linear space gives 0.4317, which
    // encodes as 176.
    TestTarget target(1, 1, Format::R8G8B8A8_UNORM_SRGB, {128, 0, 0, 0});
    Scene scene;
    addQuad(scene, -1, 1, 1, -1);
    const float color[4] = {0.2158605f, 0.5f, 0, 0};  // red: sRGB 128 in linear
    std::memcpy(scene.constants.color, color, sizeof color);
    BlendState additive;
    additive.enable = true;
    additive.src = additive.dest = Blend::One;
    scene.call.blend = &additive;
    scene.make(target).shader = ShaderId::PureColor;
    draw(scene.call);
    // 2 x 0.21586 linear is sRGB 176 (not 255 = 2 x 128); 0.5 linear is sRGB 188.
    EXPECT_EQ(target.at(0, 0), (Pixel{176, 188, 0, 0}));
}

TEST(RasterTextures, AddressModesAndLinearFiltering) {
    const TestTexture texture = TestTexture::rgba(2, 1, {{0, 0, 0, 255}, {200, 0, 0, 255}});
    struct Case {
        const char* name;
        Filter filter;
        AddressMode mode;
        // With uEnd 2, pixel centres fall at texel coordinates 0.5, 1.5, 2.5 and 3.5. Wrap reads
        // texels 0, 1, 0, 1, Clamp reads 0, 1, 1, 1, and Mirror reads 0, 1, 1, 0.
        float uEnd;  // u runs from 0 at the left edge to uEnd at the right
        std::array<int, 4> red;
    } cases[] = {
        {"point wrap", Filter::Point, AddressMode::Wrap, 2, {0, 200, 0, 200}},
        {"point clamp", Filter::Point, AddressMode::Clamp, 2, {0, 200, 200, 200}},
        {"point mirror", Filter::Point, AddressMode::Mirror, 2, {0, 200, 200, 0}},
        {"linear clamp", Filter::Linear, AddressMode::Clamp, 1, {0, 50, 150, 200}},
        {"linear wrap", Filter::Linear, AddressMode::Wrap, 1, {50, 50, 150, 150}},
    };
    // With uEnd 1 and linear filtering, centres land 0.25, 0.75, 1.25 and 1.75 texels in; minus
    // half a texel gives −0.25, 0.25, 0.75 and 1.25. Clamp makes the outer two single texels (0
    // and 200) and blends the inner ones to 50 and 150. Wrap blends the outer two with the
    // opposite texel, giving 50 and 150.
    for (const Case& c : cases) {
        TestTarget target(4, 1);
        Scene scene;
        addQuad(scene, -1, 1, 1, -1, 0, 0, c.uEnd, 1);
        scene.make(target).texture = &texture.view;
        scene.call.sampler = SamplerState{c.filter, c.mode, c.mode};
        draw(scene.call);
        for (int x = 0; x < 4; ++x) EXPECT_EQ(target.at(x, 0)[0], c.red[x]) << c.name << " at " << x;
    }
}

// --- Robustness --------------------------------------------------------------------------------------------

TEST(RasterInput, OutOfRangeIndicesAndVerticesReadAsZero) {
    struct Case {
        const char* name;
        std::uint32_t indexCount, startIndex;
        std::int32_t baseVertex;
        std::vector<std::uint32_t> indices;
    } cases[] = {
        {"indices past the vertices", 6, 0, 0, {0, 1, 2, 1, 3, 999999}},
        {"negative base vertex", 6, 0, -5, {0, 1, 2, 1, 3, 2}},
        {"huge base vertex", 6, 0, 0x7fffffff, {0xffffffffu, 1, 2, 1, 3, 2}},
        {"index count past the buffer", 0xffffffffu, 0, 0, {0, 1, 2, 1, 3, 2}},
        {"start past the buffer", 6, 0xfffffff0u, 0, {0, 1, 2, 1, 3, 2}},
    };
    // Each case only has to draw and report General rather than being refused. The indices must be
    // read within the buffer and the vertices within the vertex buffer, even when base vertex plus
    // index, or start plus count, goes past 32 bits.
    for (const Case& c : cases) {
        TestTarget target(4, 4);
        Scene scene;
        addQuad(scene, -1, 1, 1, -1);
        scene.indices = c.indices;
        scene.call.indices.indexCount = c.indexCount;
        scene.call.indices.startIndex = c.startIndex;
        scene.call.indices.baseVertex = c.baseVertex;
        scene.call.rasterizer.cull = CullMode::None;
        scene.make(target).shader = ShaderId::PureColor;
        EXPECT_EQ(draw(scene.call), DrawResult::General) << c.name;
    }
    // Positions that are not numbers, or far beyond the guard band, draw nothing or clip safely.
    for (float bad : {NAN, INFINITY, -INFINITY, 1e30f, -1e30f}) {
        TestTarget target(4, 4);
        Scene scene;
        addQuad(scene, -1, 1, 1, -1);
        scene.vertices[1].pos[0] = bad;
        scene.vertices[2].pos[1] = -bad;
        scene.call.rasterizer.cull = CullMode::None;
        scene.make(target).shader = ShaderId::PureColor;
        EXPECT_EQ(draw(scene.call), DrawResult::General) << bad;
        scene.constants.mvp[15] = bad;  // w
        EXPECT_EQ(draw(scene.call), DrawResult::General) << bad;
    }
    // A constant buffer shorter than 144 bytes reads zeros past its end: a zero mvp draws nothing.
    TestTarget target(4, 4);
    Scene scene;
    addQuad(scene, -1, 1, 1, -1);
    scene.make(target).shader = ShaderId::PureColor;
    scene.call.constants.size = 8;
    EXPECT_EQ(draw(scene.call), DrawResult::General);
    expectPixels(target, std::vector<Pixel>(16, kBlack), "short constants");
}

// Each case spoils one field after make() and must get InvalidCall with the target's {1, 1, 1, 1}
// fill untouched. The spoilers are lambdas without captures, so they convert to plain function
// pointers. A row pitch of 4 is short for a 2-wide target that needs 8.
TEST(RasterInput, UnusableRecordsAreRefusedWithoutDrawing) {
    const TestTexture texture = TestTexture::rgba(1, 1, {{1, 2, 3, 4}});
    BlendState badBlend;
    badBlend.src = static_cast<Blend>(12);
    struct Case {
        const char* name;
        void (*spoil)(DrawCall&, const TextureView&, const BlendState&);
    } cases[] = {
        {"no pixels", [](DrawCall& c, const TextureView&, const BlendState&) { c.target.pixels = nullptr; }},
        {"short row pitch", [](DrawCall& c, const TextureView&, const BlendState&) { c.target.rowPitch = 4; }},
        {"target format", [](DrawCall& c, const TextureView&, const BlendState&) { c.target.format = Format::R8_UNORM; }},
        {"shader", [](DrawCall& c, const TextureView&, const BlendState&) { c.shader = static_cast<ShaderId>(6); }},
        {"cull mode", [](DrawCall& c, const TextureView&, const BlendState&) { c.rasterizer.cull = static_cast<CullMode>(0); }},
        {"blend factor", [](DrawCall& c, const TextureView&, const BlendState& b) { c.blend = &b; }},
        {"viewport not finite", [](DrawCall& c, const TextureView&, const BlendState&) { c.viewport.width = NAN; }},
        {"viewport too large", [](DrawCall& c, const TextureView&, const BlendState&) { c.viewport.width = 1e9f; }},
        {"address mode", [](DrawCall& c, const TextureView&, const BlendState&) { c.sampler.addressU = static_cast<AddressMode>(9); }},
        {"indices missing", [](DrawCall& c, const TextureView&, const BlendState&) { c.indices.data = nullptr; }},
    };
    for (const Case& c : cases) {
        TestTarget target(2, 2, Format::R8G8B8A8_UNORM, {1, 1, 1, 1});
        Scene scene;
        addQuad(scene, -1, 1, 1, -1);
        scene.make(target).texture = &texture.view;
        c.spoil(scene.call, texture.view, badBlend);
        EXPECT_EQ(draw(scene.call), DrawResult::InvalidCall) << c.name;
        expectPixels(target, std::vector<Pixel>(4, Pixel{1, 1, 1, 1}), c.name);
    }
    // The copy shares the 2D view's face 0 but claims to be a cube, so the draw must be refused
    // before any cube face is read.
    TextureView broken = texture.view;
    broken.cube = true;  // five faces without data
    TestTarget target(2, 2);
    Scene scene;
    addQuad(scene, -1, 1, 1, -1);
    scene.make(target).texture = &broken;
    EXPECT_EQ(draw(scene.call), DrawResult::InvalidCall);
}

// --- The quad copy gives the general path's pixels ---------------------------------------------------------

struct CopyCase {
    // The name is both the trace text and, made safe by the generator below, the test's parameter
    // name, so it must be unique after that substitution.
    const char* name;
    std::uint32_t targetWidth, targetHeight, textureWidth, textureHeight;
    Format targetFormat, textureFormat;
    // The quad in target pixels and the texels it shows (u and v edges in texels; reversed for a flip).
    float x0, y0, x1, y1, u0, v0, u1, v1;
    // The result expected from the run that may take any path. The general-only run must always
    // report General.
    DrawResult expected;
    // Runs on each run's fresh Scene before make(). The BlendState lives in runBothPaths, so
    // adjust has to point call.blend at it for it to take part. A new viewport also needs
    // fullViewport cleared.
    void (*adjust)(Scene&, BlendState&) = nullptr;
    unsigned maxThreads = 1;
};

void runBothPaths(const CopyCase& c) {
    SCOPED_TRACE(c.name);
    // A fixed seed makes the texels and the target's starting noise the same every time. Both
    // targets start from the same noise, so pixels outside the quad must also match, which shows
    // any write past the quad.
    std::mt19937 random(7);
    std::vector<Pixel> texels(std::size_t(c.textureWidth) * c.textureHeight);
    for (Pixel& t : texels)
        for (int& channel : t) channel = int(random() % 256);
    const TestTexture texture = TestTexture::rgba(c.textureWidth, c.textureHeight, texels, c.textureFormat);
    TestTarget copied(c.targetWidth, c.targetHeight, c.targetFormat);
    for (std::uint8_t& byte : copied.bytes) byte = std::uint8_t(random());
    TestTarget general = copied;

    DrawResult results[2];
    for (int run = 0; run < 2; ++run) {
        TestTarget& target = run == 0 ? copied : general;
        Scene scene;
        // The texture edges are given in texels and turned into normalised coordinates here. In
        // the sub-rectangle case, u0 = 5/64 on the 64-wide texture.
        addQuad(scene, ndcX(c.x0, c.targetWidth), ndcY(c.y0, c.targetHeight), ndcX(c.x1, c.targetWidth),
                ndcY(c.y1, c.targetHeight), c.u0 / c.textureWidth, c.v0 / c.textureHeight, c.u1 / c.textureWidth,
                c.v1 / c.textureHeight);
        BlendState blend;
        if (c.adjust != nullptr) c.adjust(scene, blend);
        scene.make(target).texture = &texture.view;
        scene.call.maxThreads = c.maxThreads;
        results[run] = draw(scene.call, run == 0 ? Paths::Any : Paths::GeneralOnly);
    }
    EXPECT_EQ(results[0], c.expected);
    EXPECT_EQ(results[1], DrawResult::General);
    std::size_t differing = 0;
    // Counts the differing bytes rather than stopping at the first one, so a single EXPECT covers
    // the whole target.
    for (std::size_t i = 0; i < copied.bytes.size(); ++i) differing += copied.bytes[i] != general.bytes[i];
    EXPECT_EQ(differing, 0u);
}

// Each case below QuadCopy maps target pixels one-to-one onto whole texels, in either direction.
// The quad larger than the target spans 35 pixels and 35 texels and is clipped to the target.
const CopyCase kCopyCases[] = {
    {"same size", 37, 23, 37, 23, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 37, 23, 0, 0, 37, 23, DrawResult::QuadCopy},
    {"BGRA texture, RGBA target", 37, 23, 37, 23, Format::R8G8B8A8_UNORM, Format::B8G8R8A8_UNORM, 0, 0, 37, 23, 0, 0, 37, 23, DrawResult::QuadCopy},
    {"RGBA texture, BGRA target", 31, 17, 31, 17, Format::B8G8R8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 31, 17, 0, 0, 31, 17, DrawResult::QuadCopy},
    {"sRGB to sRGB", 29, 19, 29, 19, Format::B8G8R8A8_UNORM_SRGB, Format::R8G8B8A8_UNORM_SRGB, 0, 0, 29, 19, 0, 0, 29, 19, DrawResult::QuadCopy},
    {"sub-rectangle onto an offset", 41, 33, 64, 48, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 3, 9, 23, 22, 5, 7, 25, 20, DrawResult::QuadCopy},
    {"bottom-up texture", 37, 23, 37, 23, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 37, 23, 0, 23, 37, 0, DrawResult::QuadCopy},
    {"mirrored u, flipped v, sub-rectangle", 40, 30, 51, 45, Format::R8G8B8A8_UNORM, Format::B8G8R8A8_UNORM, 2, 3, 35, 28, 40, 30, 7, 5, DrawResult::QuadCopy},
    {"quad larger than the target", 20, 10, 40, 30, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, -5, -7, 30, 20, 1, 2, 36, 29, DrawResult::QuadCopy},
    {"point sampling", 13, 11, 13, 11, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 13, 11, 0, 0, 13, 11, DrawResult::QuadCopy,
     [](Scene& s, BlendState&) { s.call.sampler.filter = Filter::Point; }},
    {"scissor and viewport offset", 30, 30, 30, 30, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 20, 20, 0, 0, 20, 20, DrawResult::QuadCopy,
     [](Scene& s, BlendState&) {
         // The viewport's offset shifts the quad by (5, 3) pixels, and the scissor then cuts part
         // of it away. The copy has to apply both exactly as the general path does.
         s.call.viewport = Viewport{5, 3, 30, 30, 0, 0};
         s.fullViewport = false;
         s.call.rasterizer.scissorEnable = true;
         s.call.rasterizer.scissor = Rect{2, 6, 17, 21};
     }},
    {"uniform w of 2", 16, 16, 16, 16, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 16, 16, 0, 0, 16, 16, DrawResult::QuadCopy,
     [](Scene& s, BlendState&) { s.constants.mvp[15] = 2, s.constants.mvp[0] = 2, s.constants.mvp[5] = 2; }},
    {"blend state disabled, full mask", 9, 9, 9, 9, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 9, 9, 0, 0, 9, 9, DrawResult::QuadCopy,
     [](Scene& s, BlendState& b) { s.call.blend = &b; }},
    // Within 1/1024 texel of the edges: the filter's 8-bit weights read single texels, as the copy does.
    {"coordinates a hair past texel edges", 16, 16, 16, 16, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 16, 16, 1e-4f, 1e-4f, 16.0001f, 16.0001f, DrawResult::QuadCopy},
    {"coordinates a hair before texel edges", 16, 16, 24, 24, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 16, 16, 2.9999f, 0.9999f, 18.9999f, 16.9999f, DrawResult::QuadCopy},
    {"sRGB, coordinates a hair before texel edges", 16, 16, 24, 24, Format::R8G8B8A8_UNORM_SRGB, Format::R8G8B8A8_UNORM_SRGB, 0, 0, 16, 16, 2.9991f, 0.9991f, 18.9991f, 16.9991f, DrawResult::QuadCopy},
    {"large, threaded", 700, 500, 700, 500, Format::R8G8B8A8_UNORM, Format::B8G8R8A8_UNORM, 0, 0, 700, 500, 0, 0, 700, 500, DrawResult::QuadCopy,
     nullptr, 3},
    // Shapes the copy must leave to the general path.
    {"half-texel offset", 16, 16, 16, 16, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 16, 16, 0.5f, 0, 16.5f, 16, DrawResult::General},
    {"scaled two to one", 16, 16, 8, 8, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 16, 16, 0, 0, 8, 8, DrawResult::General},
    {"half-pixel quad edge", 16, 16, 16, 16, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0.5f, 0, 16.5f, 16, 0, 0, 16, 16, DrawResult::General},
    {"sRGB texture, UNORM target", 8, 8, 8, 8, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM_SRGB, 0, 0, 8, 8, 0, 0, 8, 8, DrawResult::General},
    {"texels outside the texture", 16, 16, 16, 16, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 16, 16, 4, 0, 20, 16, DrawResult::General},
    {"colour not white", 8, 8, 8, 8, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 8, 8, 0, 0, 8, 8, DrawResult::General,
     [](Scene& s, BlendState&) { s.constants.color[3] = 0.5f; }},
    {"blending on", 8, 8, 8, 8, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 8, 8, 0, 0, 8, 8, DrawResult::General,
     [](Scene& s, BlendState& b) {
         // Alpha blending against the random target makes the output depend on the destination,
         // which the copy cannot reproduce.
         b.enable = true, b.src = Blend::SrcAlpha, b.dest = Blend::InvSrcAlpha;
         s.call.blend = &b;
     }},
    {"write mask", 8, 8, 8, 8, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 8, 8, 0, 0, 8, 8, DrawResult::General,
     [](Scene& s, BlendState& b) {
         // Only red is written, so the other channels keep the target's noise.
         b.writeMask = WriteRed;
         s.call.blend = &b;
     }},
    {"back faces culled", 8, 8, 8, 8, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 8, 8, 0, 0, 8, 8, DrawResult::General,
     [](Scene& s, BlendState&) { s.call.rasterizer.frontCounterClockwise = true; }},
    {"one triangle", 8, 8, 8, 8, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 8, 8, 0, 0, 8, 8, DrawResult::General,
     [](Scene& s, BlendState&) { s.indices.resize(3); }},
    {"the same triangle twice", 8, 8, 8, 8, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 8, 8, 0, 0, 8, 8, DrawResult::General,
     [](Scene& s, BlendState&) { s.indices = {0, 1, 2, 0, 1, 2}; }},
    {"halves split on different diagonals", 8, 8, 8, 8, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 8, 8, 0, 0, 8, 8, DrawResult::General,
     [](Scene& s, BlendState&) { s.indices = {0, 1, 3, 1, 3, 2}, s.call.rasterizer.cull = CullMode::None; }},
    {"chromatic aberration", 8, 8, 8, 8, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 8, 8, 0, 0, 8, 8, DrawResult::General,
     [](Scene& s, BlendState&) { s.call.shader = ShaderId::ChromaticAberration; }},
    {"perspective", 8, 8, 8, 8, Format::R8G8B8A8_UNORM, Format::R8G8B8A8_UNORM, 0, 0, 8, 8, 0, 0, 8, 8, DrawResult::General,
     [](Scene& s, BlendState&) { s.vertices[0].pos[2] = 1, s.constants.mvp[14] = 1; }},
};

// Each CopyCase becomes one test; the parameter is passed by value to the body through GetParam().
class RasterQuadCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(RasterQuadCopy, GivesTheGeneralPathsPixels) { runBothPaths(GetParam()); }

// gtest accepts only letters, digits and underscores in parameter names, so each other character
// of the case's name becomes '_'. The cast to unsigned char keeps std::isalnum defined for bytes
// above 127.
INSTANTIATE_TEST_SUITE_P(Shapes, RasterQuadCopy, testing::ValuesIn(kCopyCases),
                         [](const testing::TestParamInfo<CopyCase>& param) {
                             std::string name;
                             for (const char* p = param.param.name; *p != 0; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
