// Draws through the software device's public calls, as an application makes them, checked by the pixels
// they leave in the render target.

#include "D3D11Fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace win32;
using namespace zirktest;
using win32::d3d11::ShaderStage;
using win32::d3d11::makeShaderBlob;
namespace wt = win32::testing;
using win32::testing::D3D11MisuseKind;

namespace {

// The 8x8 size makes every pixel vector 64 entries, indexed `y * kSize + x`. The two ids go to
// makeShaderBlob; the tests show the first sampling the bound texture and the second filling with
// the constants' colour.
constexpr UINT kSize = 8;
constexpr BYTE kPureTexture = 2, kPureColor = 3;

// The device's 40-byte vertex: position, three texture coordinates, alpha.
struct Vertex {
    float x, y, z;
    float u, v;
    // texG and texB fill bytes 20 to 35, read as TEXCOORD 1 and 2; alpha at byte 36 is TEXCOORD 3.
    float texG[2], texB[2];
    float alpha;
};
// The input layout's offsets and the vertex buffer's stride both assume this packing, so padding
// or a reordered field would shift every attribute after it.
static_assert(sizeof(Vertex) == 40, "the input layout's vertex");

// A quad over the whole clip space, corners clockwise on screen from the top left, texture corners matching.
const Vertex kQuad[4] = {
    {-1, 1, 0, 0, 0, {}, {}, 1},
    {1, 1, 0, 1, 0, {}, {}, 1},
    {1, -1, 0, 1, 1, {}, {}, 1},
    {-1, -1, 0, 0, 1, {}, {}, 1},
};
// With y up in clip space, 0, 1, 2 runs top left, top right, bottom right, which is clockwise on
// screen. The counter-clockwise list swaps the second and third index of each triangle.
const std::uint32_t kClockwise[6] = {0, 1, 2, 0, 2, 3};
const std::uint32_t kCounterClockwise[6] = {0, 2, 1, 0, 3, 2};

// Red lands in the low byte and alpha in the high byte; each argument must stay below 256 or it
// spills into the next channel. For example, rgba(0, 0, 255, 255) is 0xFFFF0000.
constexpr std::uint32_t rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return r | g << 8 | b << 16 | a << 24;
}

// Identity mvp and model, then the colour.
struct Constants {
    float mvp[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float model[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float color[4] = {1, 1, 1, 1};
};
// 144 bytes is two 16-float matrices (64 bytes each) plus four colour floats (16 bytes).
static_assert(sizeof(Constants) == 144, "the shaders' constants");

const FLOAT kClearColor[4] = {0, 0, 1, 1};
// The float clear colour (0, 0, 1, 1) reads back as this packed value, so undrawn pixels compare
// equal to it.
constexpr std::uint32_t kCleared = rgba(0, 0, 255, 255);

// The pixels a draw over `rect` (left, top, right, bottom) of a cleared target leaves.
std::vector<std::uint32_t> filled(std::uint32_t inside, int left, int top, int right, int bottom) {
    // The rectangle is half-open: right and bottom are excluded. filled(c, 4, 2, 8, 6) sets rows 2
    // to 5 and columns 4 to 7, 16 pixels. An empty rectangle such as filled(0, 0, 0, 0, 0) ignores
    // `inside` and yields a wholly cleared target.
    std::vector<std::uint32_t> pixels(kSize * kSize, kCleared);
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) pixels[y * kSize + x] = inside;
    return pixels;
}

// A device with every piece of state a draw needs bound: an 8x8 target cleared to blue, the full-target
// quad, identity constants, a source texture with distinct pixels on the pixel stage and a point sampler.
class D3D11DrawTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The misuse list is emptied first so that entries left by an earlier test are not counted
        // against this one.
        wt::clearD3D11Misuses();
        device = makeDevice(&context);
        ASSERT_TRUE(device && context);

        // A null pixel pointer creates the target without initial data; the clear at the end of
        // SetUp gives it its contents.
        target = texture(kSize, kSize, nullptr);
        ASSERT_EQ(device->CreateRenderTargetView(target.Get(), nullptr, rtv.ReleaseAndGetAddressOf()), S_OK);
        // Every pixel differs from its neighbours, and no channel goes past 255 or below zero: 200
        // - x*y is at least 151 and 255 - x at least 248. For example, x = 1, y = 2 gives rgba(30,
        // 60, 198, 254).
        for (UINT y = 0; y < kSize; ++y)
            for (UINT x = 0; x < kSize; ++x) source.push_back(rgba(x * 30, y * 30, 200 - x * y, 255 - x));
        sourceTexture = texture(kSize, kSize, source.data());
        ASSERT_EQ(device->CreateShaderResourceView(sourceTexture.Get(), nullptr, srv.ReleaseAndGetAddressOf()), S_OK);

        const D3D11_INPUT_ELEMENT_DESC elements[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"TEXCOORD", 1, DXGI_FORMAT_R32G32_FLOAT, 0, 20, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"TEXCOORD", 2, DXGI_FORMAT_R32G32_FLOAT, 0, 28, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"TEXCOORD", 3, DXGI_FORMAT_R32_FLOAT, 0, 36, D3D11_INPUT_PER_VERTEX_DATA, 0},
        };
        // The layout is validated against the vertex shader's blob for the texture id. setShaders
        // builds its own blobs, so a test that switches ids keeps this same layout.
        const auto vsBlob = makeShaderBlob(ShaderStage::Vertex, kPureTexture);
        ASSERT_EQ(device->CreateInputLayout(elements, 5, vsBlob.data(), vsBlob.size(), layout.ReleaseAndGetAddressOf()),
                  S_OK);
        vertices = buffer(sizeof kQuad, D3D11_BIND_VERTEX_BUFFER, kQuad);
        setIndices(kClockwise);
        // The buffer starts from constantData's defaults; setColor later rewrites it from the same
        // struct.
        constants = buffer(sizeof(Constants), D3D11_BIND_CONSTANT_BUFFER, &constantData);
        D3D11_SAMPLER_DESC sd{};
        // Point filtering with clamping is what the exact-copy test expects. The refused-draw test
        // swaps in a different address mode to show that not every mode is accepted.
        sd.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
        sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
        sd.MaxLOD = D3D11_FLOAT32_MAX;
        ASSERT_EQ(device->CreateSamplerState(&sd, sampler.ReleaseAndGetAddressOf()), S_OK);

        setShaders(kPureTexture, kPureTexture);
        context->IASetInputLayout(layout.Get());
        context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        ID3D11Buffer* vbs[1] = {vertices.Get()};
        const UINT stride = sizeof(Vertex), offset = 0;
        context->IASetVertexBuffers(0, 1, vbs, &stride, &offset);
        ID3D11Buffer* cbs[1] = {constants.Get()};
        context->VSSetConstantBuffers(0, 1, cbs);
        ID3D11ShaderResourceView* srvs[1] = {srv.Get()};
        context->PSSetShaderResources(0, 1, srvs);
        ID3D11SamplerState* samplers[1] = {sampler.Get()};
        context->PSSetSamplers(0, 1, samplers);
        // The viewport covers the whole target, so the full clip-space quad reaches all 64 pixels.
        setViewport({0, 0, float(kSize), float(kSize), 0, 1});
        ID3D11RenderTargetView* rtvs[1] = {rtv.Get()};
        context->OMSetRenderTargets(1, rtvs, nullptr);
        // The clear comes last, after every binding, so each test starts from an all-blue target.
        context->ClearRenderTargetView(rtv.Get(), kClearColor);
    }

    // EXPECT_EQ, not ASSERT_EQ, because gtest's ASSERT macros return early and can only be used in
    // functions returning void. A failed creation therefore returns an empty reference. The row
    // pitch assumes 4 bytes per pixel.
    ComRef<ID3D11Texture2D> texture(UINT width, UINT height, const std::uint32_t* pixels, UINT miscFlags = 0) {
        auto desc = textureDesc(width, height);
        desc.MiscFlags = miscFlags;
        const D3D11_SUBRESOURCE_DATA init{pixels, width * 4, 0};
        ComRef<ID3D11Texture2D> t;
        EXPECT_EQ(device->CreateTexture2D(&desc, pixels ? &init : nullptr, t.ReleaseAndGetAddressOf()), S_OK);
        return t;
    }
    ComRef<ID3D11Buffer> buffer(UINT bytes, UINT bind, const void* data) {
        return makeBuffer(device.Get(), bytes, bind, D3D11_USAGE_DEFAULT, data);
    }
    // The new buffer replaces the `indices` member and is bound at offset 0 as 32-bit indices, so
    // the array must hold 32-bit values.
    void setIndices(const std::uint32_t (&indexData)[6]) {
        indices = buffer(sizeof indexData, D3D11_BIND_INDEX_BUFFER, indexData);
        context->IASetIndexBuffer(indices.Get(), DXGI_FORMAT_R32_UINT, 0);
    }
    // A failed ASSERT here returns only from this helper, not from the calling test. Both stages
    // are rebound on every call, even when only one id changes.
    void setShaders(BYTE vertexId, BYTE pixelId) {
        const auto vsBlob = makeShaderBlob(ShaderStage::Vertex, vertexId);
        const auto psBlob = makeShaderBlob(ShaderStage::Pixel, pixelId);
        ASSERT_EQ(device->CreateVertexShader(vsBlob.data(), vsBlob.size(), nullptr, vs.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(device->CreatePixelShader(psBlob.data(), psBlob.size(), nullptr, ps.ReleaseAndGetAddressOf()), S_OK);
        context->VSSetShader(vs.Get(), nullptr, 0);
        context->PSSetShader(ps.Get(), nullptr, 0);
    }
    void setColor(float r, float g, float b, float a) {
        constantData.color[0] = r, constantData.color[1] = g, constantData.color[2] = b, constantData.color[3] = a;
        // The whole constants struct is uploaded, so the identity matrices are rewritten along
        // with the colour.
        context->UpdateSubresource(constants.Get(), 0, nullptr, &constantData, 0, 0);
    }
    void setViewport(const D3D11_VIEWPORT& viewport) { context->RSSetViewports(1, &viewport); }
    // Depth clipping is switched on so that only cull mode, winding and scissor differ from the
    // device's defaults.
    void setRasterizer(D3D11_CULL_MODE cull, bool frontCounterClockwise, bool scissor) {
        D3D11_RASTERIZER_DESC d{};
        d.FillMode = D3D11_FILL_SOLID;
        d.CullMode = cull;
        d.FrontCounterClockwise = frontCounterClockwise;
        d.DepthClipEnable = 1;
        d.ScissorEnable = scissor;
        ComRef<ID3D11RasterizerState> state;
        ASSERT_EQ(device->CreateRasterizerState(&d, state.ReleaseAndGetAddressOf()), S_OK);
        context->RSSetState(state.Get());
    }
    // This always reads the fixture's own target, not any shared target a test binds in its place.
    std::vector<std::uint32_t> pixels() { return readPixels(device.Get(), context.Get(), target.Get()); }

    ComRef<ID3D11Device> device;
    ComRef<ID3D11DeviceContext> context;
    ComRef<ID3D11Texture2D> target, sourceTexture;
    ComRef<ID3D11RenderTargetView> rtv;
    ComRef<ID3D11ShaderResourceView> srv;
    ComRef<ID3D11InputLayout> layout;
    ComRef<ID3D11VertexShader> vs;
    ComRef<ID3D11PixelShader> ps;
    ComRef<ID3D11Buffer> vertices, indices, constants;
    ComRef<ID3D11SamplerState> sampler;
    // A CPU-side copy of the constant buffer's contents, kept so each update can rewrite the whole
    // buffer.
    Constants constantData;
    // Row-major, 64 pixels: what an exact texture copy must read back.
    std::vector<std::uint32_t> source;
};

TEST_F(D3D11DrawTest, FullTargetTextureQuadCopiesTheTextureExactly) {
    struct Case {
        const char* name;
        bool pointSampler;  // else no sampler: the default, linear
    };
    for (const Case& c : {Case{"point sampler", true}, Case{"default sampler", false}}) {
        SCOPED_TRACE(c.name);
        context->ClearRenderTargetView(rtv.Get(), kClearColor);
        ID3D11SamplerState* samplers[1] = {c.pointSampler ? sampler.Get() : nullptr};
        context->PSSetSamplers(0, 1, samplers);
        // Six indices make the two triangles of the quad. The test expects even the default
        // sampler to give exact texels, which holds only if each pixel centre falls on a texel
        // centre.
        context->DrawIndexed(6, 0, 0);
        EXPECT_EQ(pixels(), source);
    }
    // Checked once, after both cases, so neither sampler setting may log a misuse.
    EXPECT_TRUE(wt::d3d11Misuses().empty());
}

// Shared textures live in a mapping a peer may cut short: the draw reads and writes them through its guard,
// and another device that opens the target sees the pixels.
TEST_F(D3D11DrawTest, SharedSourceAndTargetDrawThroughTheirMappings) {
    auto sharedSource = texture(kSize, kSize, nullptr, D3D11_RESOURCE_MISC_SHARED);
    // The shared texture was created empty, so the source pixels are copied into it on the GPU
    // side before it is sampled.
    context->CopyResource(sharedSource.Get(), sourceTexture.Get());
    auto sharedTarget = texture(kSize, kSize, nullptr, D3D11_RESOURCE_MISC_SHARED);
    ComRef<ID3D11ShaderResourceView> sharedView;
    ASSERT_EQ(device->CreateShaderResourceView(sharedSource.Get(), nullptr, sharedView.ReleaseAndGetAddressOf()), S_OK);
    ComRef<ID3D11RenderTargetView> sharedRtv;
    ASSERT_EQ(device->CreateRenderTargetView(sharedTarget.Get(), nullptr, sharedRtv.ReleaseAndGetAddressOf()), S_OK);
    ID3D11ShaderResourceView* srvs[1] = {sharedView.Get()};
    context->PSSetShaderResources(0, 1, srvs);
    ID3D11RenderTargetView* rtvs[1] = {sharedRtv.Get()};
    context->OMSetRenderTargets(1, rtvs, nullptr);
    context->DrawIndexed(6, 0, 0);
    EXPECT_TRUE(wt::d3d11Misuses().empty());

    ComRef<ID3D11DeviceContext> otherContext;
    // A second device sees the target only through its shared handle, which checks that the draw's
    // writes reached the shared storage itself.
    auto other = makeDevice(&otherContext);
    HANDLE handle = nullptr;
    ASSERT_EQ(sharedTarget.As<IDXGIResource>()->GetSharedHandle(&handle), S_OK);
    ComRef<ID3D11Texture2D> opened;
    ASSERT_EQ(other->OpenSharedResource(handle, IID_ID3D11Texture2D, reinterpret_cast<void**>(opened.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(readPixels(other.Get(), otherContext.Get(), opened.Get()), source);
}

// Drawn in place, the target's lost pages are the guard's zero pages: the draw completes and is listed.
TEST_F(D3D11DrawTest, ATargetCutShortByAPeerIsListedNotACrash) {
    // Large enough for its pixels to lie on pages past the header's.
    auto sharedTarget = texture(64, 64, nullptr, D3D11_RESOURCE_MISC_SHARED);
    ComRef<ID3D11RenderTargetView> sharedRtv;
    ASSERT_EQ(device->CreateRenderTargetView(sharedTarget.Get(), nullptr, sharedRtv.ReleaseAndGetAddressOf()), S_OK);
    // The viewport is widened to 64x64 so that the quad covers the larger target.
    setViewport({0, 0, 64, 64, 0, 1});
    HANDLE handle = nullptr;
    ASSERT_EQ(sharedTarget.As<IDXGIResource>()->GetSharedHandle(&handle), S_OK);
    char path[64];
    // The path is built from the shared handle, printed as 16 hex digits.
    std::snprintf(path, sizeof path, "/dev/shm/zirk.map.l.zirk.tex.%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
    const int fd = open(path, O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64), 0);  // the header only
    close(fd);

    ID3D11RenderTargetView* rtvs[1] = {sharedRtv.Get()};
    context->OMSetRenderTargets(1, rtvs, nullptr);
    context->DrawIndexed(6, 0, 0);
    const auto misuses = wt::d3d11Misuses();
    // ASSERT rather than EXPECT, so an empty list stops the test before misuses[0] is read.
    ASSERT_EQ(misuses.size(), 1u);
    EXPECT_EQ(misuses[0].kind, wt::D3D11MisuseKind::DrawRefused);
    EXPECT_EQ(misuses[0].detail, "shared texture cut short by a peer");
}

TEST_F(D3D11DrawTest, PureColorFillsWithTheConstantColourWithEitherIndexFormat) {
    setShaders(kPureColor, kPureColor);
    // 0.2 in the blue channel becomes 51 (0.2 * 255) in the expected pixels.
    setColor(1, 0, 0.2f, 1);
    const std::uint16_t shortIndices[6] = {0, 1, 2, 0, 2, 3};
    auto shortBuffer = buffer(sizeof shortIndices, D3D11_BIND_INDEX_BUFFER, shortIndices);
    // The 32-bit order comes first because SetUp's index buffer is already 32-bit. The 16-bit pass
    // then rebinds the same indices at half the width.
    for (const DXGI_FORMAT format : {DXGI_FORMAT_R32_UINT, DXGI_FORMAT_R16_UINT}) {
        SCOPED_TRACE(format);
        context->ClearRenderTargetView(rtv.Get(), kClearColor);
        if (format == DXGI_FORMAT_R16_UINT) context->IASetIndexBuffer(shortBuffer.Get(), format, 0);
        context->DrawIndexed(6, 0, 0);
        EXPECT_EQ(pixels(), filled(rgba(255, 0, 51, 255), 0, 0, kSize, kSize));
    }
    EXPECT_TRUE(wt::d3d11Misuses().empty());
}

// The viewport is (left 4, top 2, width 4, height 4), so the quad covers columns 4 to 7 and rows 2
// to 5.
TEST_F(D3D11DrawTest, ViewportOffsetPlacesTheQuad) {
    setShaders(kPureColor, kPureColor);
    setColor(0, 1, 0, 1);
    setViewport({4, 2, 4, 4, 0, 1});
    context->DrawIndexed(6, 0, 0);
    EXPECT_EQ(pixels(), filled(rgba(0, 255, 0, 255), 4, 2, 8, 6));
}

TEST_F(D3D11DrawTest, CullingFollowsTheRasterizerStateOrItsDefaults) {
    struct Case {
        const char* name;
        const std::uint32_t (&indices)[6];
        bool defaultState;
        D3D11_CULL_MODE cull;
        bool frontCounterClockwise;
        bool drawn;
    };
    // In the two default-state cases the cull and winding fields are not read; passing a null
    // state gives back-face culling with clockwise triangles as front faces.
    const Case cases[] = {
        {"default state, clockwise front", kClockwise, true, D3D11_CULL_BACK, false, true},
        {"default state, counter-clockwise back culled", kCounterClockwise, true, D3D11_CULL_BACK, false, false},
        {"front counter-clockwise", kCounterClockwise, false, D3D11_CULL_BACK, true, true},
        {"front counter-clockwise culls clockwise", kClockwise, false, D3D11_CULL_BACK, true, false},
        {"cull front", kClockwise, false, D3D11_CULL_FRONT, false, false},
        {"cull none", kCounterClockwise, false, D3D11_CULL_NONE, false, true},
    };
    setShaders(kPureColor, kPureColor);
    setColor(1, 1, 1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context->ClearRenderTargetView(rtv.Get(), kClearColor);
        setIndices(c.indices);
        if (c.defaultState) context->RSSetState(nullptr);
        else setRasterizer(c.cull, c.frontCounterClockwise, false);
        context->DrawIndexed(6, 0, 0);
        // A culled quad leaves the target wholly cleared, which is what filled with an empty
        // rectangle returns.
        EXPECT_EQ(pixels(), c.drawn ? filled(rgba(255, 255, 255, 255), 0, 0, kSize, kSize) : filled(0, 0, 0, 0, 0));
    }
    EXPECT_TRUE(wt::d3d11Misuses().empty());
}

TEST_F(D3D11DrawTest, ScissorRectangleClipsOnlyWhenTheStateEnablesIt) {
    setShaders(kPureColor, kPureColor);
    setColor(1, 0, 0, 1);
    // The scissor rectangle covers columns 1 to 4 and rows 2 to 6. It is bound once; only the
    // rasterizer state's enable flag changes between passes.
    const D3D11_RECT scissor{1, 2, 5, 7};
    context->RSSetScissorRects(1, &scissor);
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        context->ClearRenderTargetView(rtv.Get(), kClearColor);
        setRasterizer(D3D11_CULL_BACK, false, enabled);
        context->DrawIndexed(6, 0, 0);
        EXPECT_EQ(pixels(), enabled ? filled(rgba(255, 0, 0, 255), 1, 2, 5, 7)
                                    : filled(rgba(255, 0, 0, 255), 0, 0, kSize, kSize));
    }
}

TEST_F(D3D11DrawTest, BlendStateBlendsAndItsFactorAndMaskApply) {
    struct Case {
        const char* name;
        D3D11_BLEND src, dest;
        BYTE writeMask;
        std::uint32_t expected;  // over the blue clear, half-transparent red drawn
    };
    // These expectations are worked from red at alpha 0.5 over blue. Source alpha gives 0.5 red
    // and 0.5 blue, both 128. The blend factor gives 0.25 red (64) plus the full destination blue
    // (255). The red-only mask writes red 255 and keeps the cleared green, blue and alpha. Alpha
    // is 0.5 (128) in the first two cases because the alpha blend takes the source alone.
    const Case cases[] = {
        {"source alpha", D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA, D3D11_COLOR_WRITE_ENABLE_ALL,
         rgba(128, 0, 128, 128)},
        {"blend factor", D3D11_BLEND_BLEND_FACTOR, D3D11_BLEND_ONE, D3D11_COLOR_WRITE_ENABLE_ALL,
         rgba(64, 0, 255, 128)},
        {"red only", D3D11_BLEND_ONE, D3D11_BLEND_ZERO, 1 /* red */, rgba(255, 0, 255, 255)},
    };
    setShaders(kPureColor, kPureColor);
    // Alpha 0.5 is 127.5 in 8 bits, hence the one-step tolerance below.
    setColor(1, 0, 0, 0.5f);
    const FLOAT factor[4] = {0.25f, 0.25f, 0.25f, 0.25f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context->ClearRenderTargetView(rtv.Get(), kClearColor);
        D3D11_BLEND_DESC d{};
        auto& rt = d.RenderTarget[0];
        rt.BlendEnable = 1;
        rt.SrcBlend = c.src;
        rt.DestBlend = c.dest;
        rt.BlendOp = D3D11_BLEND_OP_ADD;
        rt.SrcBlendAlpha = D3D11_BLEND_ONE;
        rt.DestBlendAlpha = D3D11_BLEND_ZERO;
        rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
        rt.RenderTargetWriteMask = c.writeMask;
        ComRef<ID3D11BlendState> blend;
        ASSERT_EQ(device->CreateBlendState(&d, blend.ReleaseAndGetAddressOf()), S_OK);
        context->OMSetBlendState(blend.Get(), factor, D3D11_DEFAULT_SAMPLE_MASK);
        context->DrawIndexed(6, 0, 0);
        for (const std::uint32_t pixel : pixels()) {
            for (int shift = 0; shift < 32; shift += 8) {
                const int got = pixel >> shift & 0xFF, want = c.expected >> shift & 0xFF;
                // Each channel may differ by one from the rounded expectation. ASSERT stops at the
                // first bad channel instead of reporting all 64 pixels.
                ASSERT_LE(std::abs(got - want), 1) << "channel " << shift / 8;
            }
        }
    }
    // No blend state: the colour is written unblended.
    context->OMSetBlendState(nullptr, nullptr, D3D11_DEFAULT_SAMPLE_MASK);
    context->DrawIndexed(6, 0, 0);
    // No clear is needed before this draw: every pixel is overwritten without blending, so the
    // last blend case's result does not matter. Alpha is compared exactly at 128.
    EXPECT_EQ(pixels(), filled(rgba(255, 0, 0, 128), 0, 0, kSize, kSize));
}

TEST_F(D3D11DrawTest, RefusedDrawsAreListedAndLeaveThePixels) {
    struct Case {
        const char* name;
        BYTE vertexId, pixelId;
        D3D11_TEXTURE_ADDRESS_MODE address;
    };
    const Case cases[] = {
        {"vertex and pixel shaders of different ids", kPureTexture, kPureColor, D3D11_TEXTURE_ADDRESS_CLAMP},
        {"address mode the rasteriser does not sample", kPureTexture, kPureTexture, D3D11_TEXTURE_ADDRESS_BORDER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The misuse list is cleared in each case so the count below belongs to that case alone.
        wt::clearD3D11Misuses();
        setShaders(c.vertexId, c.pixelId);
        D3D11_SAMPLER_DESC sd{};
        sd.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
        sd.AddressU = sd.AddressV = sd.AddressW = c.address;
        sd.MaxLOD = D3D11_FLOAT32_MAX;
        ComRef<ID3D11SamplerState> s;
        // This sampler replaces SetUp's in slot 0, so the first case still samples with clamping.
        ASSERT_EQ(device->CreateSamplerState(&sd, s.ReleaseAndGetAddressOf()), S_OK);
        ID3D11SamplerState* samplers[1] = {s.Get()};
        context->PSSetSamplers(0, 1, samplers);
        context->DrawIndexed(6, 0, 0);
        EXPECT_EQ(misuseCount(D3D11MisuseKind::DrawRefused), 1u);
        // The target is never re-cleared between cases. The second case's expectation relies on
        // the first refused draw having left SetUp's clear untouched.
        EXPECT_EQ(pixels(), filled(0, 0, 0, 0, 0));
    }
}

}  // namespace
