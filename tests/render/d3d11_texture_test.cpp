// The Direct3D 11 back end's textures and render textures, on the software device.

#include "D3D11Fixture.h"

#include "render/IRenderPass.h"
#include "render/Image.h"
#include "render/TextureRef.h"
#include "render/d3d11/Backend_D3D.h"
#include "render/d3d11/Texture_D3D.h"
#include "platform/TestControl.h"
#include "support/ControlsRestored.h"
#include "support/ChildProcess.h"
#include "support/PrivateSharedFolder.h"

#include "support/Expect.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using namespace zirktest;
using win32::ComRef;
using Zirk::SharedTextureAccess;

// Each call builds a new back end with no display on the default software adapter, chosen by its
// LUID; tests that need a second device call it again.
std::shared_ptr<Zirk::Backend_D3D> makeBackend() {
    return std::make_shared<Zirk::Backend_D3D_NoDisplay>(Zirk::AdapterId(win32::testing::defaultSoftwareAdapter().luid));
}

// A reference dynamic_cast throws std::bad_cast when the render texture's texture is not a
// Texture_D3D, which fails the test.
Zirk::Texture_D3D& d3dTextureOf(Zirk::IRenderTexture& target) {
    return dynamic_cast<Zirk::Texture_D3D&>(*target.texture());
}

// The first 8 bytes of the shared info, read in host byte order; the creation test checks they
// equal the texture's DXGI shared handle. The remaining bytes are left to the caller.
std::uint64_t handleIn(const Zirk::SharedTextureInfo& info) {
    std::uint64_t value = 0;
    std::memcpy(&value, info.bytes.data(), 8);
    return value;
}

// Queries the texture for IDXGIResource and asks it for its shared handle; EXPECT because the
// function returns a value.
win32::HANDLE sharedHandleOf(win32::ID3D11Texture2D* texture) {
    auto resource = ComRef<win32::ID3D11Texture2D>(texture).As<win32::IDXGIResource>();
    win32::HANDLE handle = nullptr;
    EXPECT_EQ(resource->GetSharedHandle(&handle), win32::S_OK);
    return handle;
}

// Pixel i of layer l holds firstPixel + i + 16 * l, so layers differ from one another; e.g.
// rgbaImage(2, 2, 0x200) holds 0x200, 0x201, 0x202, 0x203, as the in-place update test reads back.
Zirk::Image rgbaImage(std::uint64_t width, std::uint64_t height, std::uint32_t firstPixel, int layers = 1) {
    Zirk::Image image(Zirk::kPixelFormatRGBA8, {width, height}, layers);
    for (int l = 0; l < layers; ++l) {
        auto* p = reinterpret_cast<std::uint32_t*>(image.layer(l));
        for (std::uint64_t i = 0; i < width * height; ++i) p[i] = firstPixel + static_cast<std::uint32_t>(i + 16 * l);
    }
    return image;
}

// One render texture per access value: all have the same format and bind flags and none is
// lockable; only None has no shared info and no misc flags, and every other access carries the
// texture's shared handle in its first 8 bytes.
TEST(D3D11RenderTexture, SharedOnlyWithAnAccessAndTheHandleComesFirst) {
    auto backend = makeBackend();
    for (auto access : {SharedTextureAccess::None, SharedTextureAccess::Read, SharedTextureAccess::Write,
                        SharedTextureAccess::ReadWrite}) {
        SCOPED_TRACE(Zirk::sharedTextureAccessName(access));
        auto target = backend->createRenderTexture(5, 3, access);
        EXPECT_EQ(target->size(), glm::ivec2(5, 3));
        EXPECT_FALSE(target->lockable());
        auto* texture = d3dTextureOf(*target).d3dTexture();
        win32::D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        EXPECT_EQ(desc.Format, win32::DXGI_FORMAT_R8G8B8A8_UNORM);
        EXPECT_EQ(desc.BindFlags, 0x28u);
        if (access == SharedTextureAccess::None) {
            EXPECT_FALSE(target->sharedInfo().engaged());
            EXPECT_EQ(desc.MiscFlags, 0u);
            continue;
        }
        ASSERT_TRUE(target->sharedInfo().engaged());
        const auto& info = *target->sharedInfo();
        EXPECT_EQ(handleIn(info), reinterpret_cast<std::uintptr_t>(sharedHandleOf(texture)));
        EXPECT_NE(handleIn(info), 0u);
        // On creation every byte after the handle is zero; the open test below fills them and
        // expects them kept.
        for (std::size_t i = 8; i < info.bytes.size(); ++i) EXPECT_EQ(info.bytes[i], 0) << "byte " << i;
    }
}

// The rejection comes after the texture was made: CreateTexture2D is counted once even though the
// value 7 is not one of the four accesses.
TEST(D3D11RenderTexture, AnUnknownAccessIsRefusedAfterTheTextureWasMade) {
    auto backend = makeBackend();
    const zirktest::CountedCalls counting;
    EXPECT_EQ(messageOf([&] { backend->createRenderTexture(4, 4, static_cast<SharedTextureAccess>(7)); }),
              "Invalid Zirk::SharedTextureAccess(7)");
    EXPECT_EQ(win32::testing::callCount("CreateTexture2D"), 1u);
}

// Each case injects E_OUTOFMEMORY into one device call and expects the exception text to begin
// with that call's name and a colon; rfind with position 0 tests for a prefix.
TEST(D3D11RenderTexture, FailuresNameTheCall) {
    auto backend = makeBackend();
    struct Case {
        const char* call;
        SharedTextureAccess access;
    };
    for (const Case& c : {Case{"CreateTexture2D", SharedTextureAccess::None},
                          Case{"CreateRenderTargetView", SharedTextureAccess::None},
                          Case{"CreateSamplerState", SharedTextureAccess::Write}}) {
        SCOPED_TRACE(c.call);
        // Only the named call fails; the other calls of the same createRenderTexture still go
        // through.
        win32::testing::failNextCalls(c.call, static_cast<win32::DWORD>(win32::E_OUTOFMEMORY));
        const auto text = messageOf([&] { backend->createRenderTexture(4, 4, c.access); });
        EXPECT_EQ(text.rfind(std::string(c.call) + ": ", 0), 0u) << text;
        // Cleared after each case so an unused injection cannot carry into the next case.
        win32::testing::clearInjectedFailures();
    }
    // A negative side is refused by the device, not turned into a huge texture.
    EXPECT_EQ(messageOf([&] { backend->createRenderTexture(-1, 4, SharedTextureAccess::None); })
                  .rfind("CreateTexture2D: ", 0),
              0u);
}

// When every name the device tries for a shared texture is held by another user's file, the failure says so:
// an access denied alone would leave the user guessing at what was denied.
TEST(D3D11RenderTexture, AFailureForNamesOtherUsersHoldSaysSo) {
    // Runs in a child process with a private shared folder: the child learns the last handle
    // value, fills the names after it as another user, and then tries one more shared texture.
    const auto run = runWithPrivateSharedFolder([](const ChildChannel& parent) -> int {
        auto backend = makeBackend();
        // The handle of a first shared texture; the next textures would take handles above it.
        const std::uint64_t last = handleIn(*backend->createRenderTexture(2, 2, SharedTextureAccess::Write)->sharedInfo());
        // As kOtherUser, creates the 64 names for handles last + 4, last + 8 and on, e.g. from
        // last 0x40 up to 0x140, each mode 0600 so the test's own user cannot open them. O_EXCL
        // makes an existing name fail with exit code 1.
        const int planted = runAsUser(kOtherUser, [last] {
            for (std::uint64_t step = 1; step <= 64; ++step) {
                char path[64];
                std::snprintf(path, sizeof path, "/dev/shm/zirk.map.l.zirk.tex.%016llx",
                              static_cast<unsigned long long>(last + 4 * step));
                const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0) return 1;
                ::close(fd);
            }
            return 0;
        });
        // The helper could not switch users: the child reports a skip text instead of failing, and
        // the parent skips the test.
        if (WIFEXITED(planted) && WEXITSTATUS(planted) == kCannotBecomeUser) {
            parent.sendText("skip: cannot run as another user");
            return 0;
        }
        // Exit codes 10 and 11 tell the parent whether the planting failed or the last creation
        // unexpectedly succeeded.
        if (planted != 0) return 10;
        try {
            backend->createRenderTexture(2, 2, SharedTextureAccess::Write);
        } catch (const std::exception& e) {
            parent.sendText(e.what());
            return 0;
        }
        return 11;
    });
    // An unavailable private shared folder skips the test rather than failing it.
    if (!run.unavailable.empty()) GTEST_SKIP() << run.unavailable;
    ASSERT_TRUE(run.child.exited && run.child.exitCode == 0) << run.child.describe();
    ASSERT_EQ(run.child.reports.size(), 1u);
    // The one report is either the skip text or the exception text compared below.
    if (run.child.reports[0].rfind("skip: ", 0) == 0) GTEST_SKIP() << run.child.reports[0];
    EXPECT_EQ(run.child.reports[0],
              "CreateTexture2D: HResult(5 Access is denied.): another user's file (or one that is no regular file) "
              "holds the name chosen for the shared texture, and each next name tried");
}

// A second back end opens the shared texture from its info and must keep all of its bytes, report
// the same size and read the same pixels.
TEST(D3D11RenderTexture, OpenedTextureKeepsAllBytesAndSeesThePixels) {
    auto backend = makeBackend();
    auto created = backend->createRenderTexture(3, 2, SharedTextureAccess::Write);
    const std::uint32_t pixels[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // Row pitch 12 is 3 pixels of 4 bytes each; the 6 values fill both rows.
    backend->d3dContext()->UpdateSubresource(d3dTextureOf(*created).d3dTexture(), 0, nullptr, pixels, 12, 0);

    auto info = *created->sharedInfo();
    // Fills every byte after the handle with its index, so the opened texture must hand back all
    // bytes unchanged, not only the handle.
    for (std::size_t i = 8; i < info.bytes.size(); ++i) info.bytes[i] = static_cast<std::uint8_t>(i);
    auto other = makeBackend();  // another device, as a second API user would have
    auto opened = other->openSharedRenderTexture(info, SharedTextureAccess::Read);
    ASSERT_TRUE(opened->sharedInfo().engaged());
    EXPECT_EQ(opened->sharedInfo()->bytes, info.bytes);
    EXPECT_EQ(opened->size(), glm::ivec2(3, 2));
    EXPECT_EQ(readPixels(other->d3dDevice(), other->d3dContext(), d3dTextureOf(*opened).d3dTexture()),
              (std::vector<std::uint32_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
}

// Opening fails at OpenSharedResource for a handle no texture has, and at QueryInterface when the
// device's interfaces are altered.
TEST(D3D11RenderTexture, OpeningFailsClearly) {
    auto backend = makeBackend();
    Zirk::SharedTextureInfo unknown;
    // Only the first byte is set, so the handle value is 0x7f.
    unknown.bytes[0] = 0x7f;
    EXPECT_EQ(messageOf([&] { backend->openSharedRenderTexture(unknown, SharedTextureAccess::Read); })
                  .rfind("OpenSharedResource: ", 0),
              0u);

    auto created = backend->createRenderTexture(2, 2, SharedTextureAccess::Write);
    // With the device's interfaces altered this way, the open fails in QueryInterface, as the
    // message prefix shows.
    win32::testing::setDeviceInterfaces(backend->d3dDevice(), {false, true, true});
    EXPECT_EQ(messageOf([&] { backend->openSharedRenderTexture(*created->sharedInfo(), SharedTextureAccess::Read); })
                  .rfind("QueryInterface: ", 0),
              0u);
}

// The child gets its own copies of info and pixels through the lambda capture and opens the
// texture on a back end of its own; exit code 10 means a wrong size, 11 different pixels.
TEST(D3D11RenderTexture, AnotherProcessOpensItByTheHandleAndReadsThePixels) {
    auto backend = makeBackend();
    auto created = backend->createRenderTexture(4, 2, SharedTextureAccess::Write);
    std::vector<std::uint32_t> pixels(8);
    // Pixel i is 0xFF000000 plus i times 0x010203, e.g. i = 2 gives 0xFF020406, so every pixel
    // differs.
    for (std::uint32_t i = 0; i < 8; ++i) pixels[i] = 0xFF000000u | (i * 0x010203u);
    // Row pitch 16 is 4 pixels of 4 bytes; the 8 values fill both rows.
    backend->d3dContext()->UpdateSubresource(d3dTextureOf(*created).d3dTexture(), 0, nullptr, pixels.data(), 16, 0);
    const Zirk::SharedTextureInfo info = *created->sharedInfo();

    ChildProcess child([info, pixels](const ChildChannel&) -> int {
        auto childBackend = makeBackend();
        auto opened = childBackend->openSharedRenderTexture(info, SharedTextureAccess::Read);
        if (opened->size() != glm::ivec2(4, 2)) return 10;
        const auto seen = readPixels(childBackend->d3dDevice(), childBackend->d3dContext(),
                                     d3dTextureOf(*opened).d3dTexture());
        return seen == pixels ? 0 : 11;
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST(D3D11RenderTexture, PassDrawsIntoItsOwnView) {
    auto backend = makeBackend();
    auto target = backend->createRenderTexture(2, 2, SharedTextureAccess::None);
    target->setClearColor({0.0f, 0.0f, 1.0f, 1.0f});
    auto pass = target->createRenderPass();
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->target(), target);
    // The pass only clears its target to the clear color. Blue (0, 0, 1, 1) stored as R8G8B8A8 has
    // bytes 00 00 FF FF, read as a little-endian word 0xFFFF0000.
    pass->executeAndWait(1);
    EXPECT_EQ(readPixels(backend->d3dDevice(), backend->d3dContext(), d3dTextureOf(*target).d3dTexture()),
              std::vector<std::uint32_t>(4, 0xFFFF0000u));
}

TEST(D3D11Texture, ViewFormatsOfTypelessTextures) {
    using namespace win32;
    // Typeless formats map to a typed view format, while formats that are already typed, and
    // BC1_TYPELESS, come back unchanged.
    const std::pair<DXGI_FORMAT, DXGI_FORMAT> table[] = {
        {DXGI_FORMAT_R32G32B32A32_TYPELESS, DXGI_FORMAT_R32G32B32A32_UINT},
        {DXGI_FORMAT_R32G32B32_TYPELESS, DXGI_FORMAT_R32G32B32_UINT},
        {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_UNORM},
        {DXGI_FORMAT_R32G32_TYPELESS, DXGI_FORMAT_R32G32_UINT},
        {DXGI_FORMAT_R32G8X24_TYPELESS, DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS},
        {DXGI_FORMAT_R10G10B10A2_TYPELESS, DXGI_FORMAT_R10G10B10A2_UINT},
        {DXGI_FORMAT_R8G8B8A8_TYPELESS, DXGI_FORMAT_R8G8B8A8_UNORM},
        {DXGI_FORMAT_B8G8R8A8_TYPELESS, DXGI_FORMAT_B8G8R8A8_UNORM},
        {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM},
        {DXGI_FORMAT_B8G8R8A8_UNORM_SRGB, DXGI_FORMAT_B8G8R8A8_UNORM_SRGB},
        {DXGI_FORMAT_BC1_TYPELESS, DXGI_FORMAT_BC1_TYPELESS},
    };
    for (const auto& [from, to] : table) EXPECT_EQ(Zirk::Texture_D3D::viewFormat(from), to) << from;
}

// Wraps a texture the application made itself; the wrapper keeps the application's pointer and
// samples it through a view whose format viewFormat chose, e.g. UNORM for R8G8B8A8_TYPELESS.
TEST(D3D11Texture, ApplicationTexturesAreSampledThroughTheirView) {
    auto backend = makeBackend();
    for (auto [format, view] : {std::pair{win32::DXGI_FORMAT_R8G8B8A8_TYPELESS, win32::DXGI_FORMAT_R8G8B8A8_UNORM},
                                std::pair{win32::DXGI_FORMAT_B8G8R8A8_UNORM_SRGB, win32::DXGI_FORMAT_B8G8R8A8_UNORM_SRGB}}) {
        SCOPED_TRACE(format);
        auto desc = textureDesc(6, 4, format);
        ComRef<win32::ID3D11Texture2D> applicationTexture;
        ASSERT_EQ(backend->d3dDevice()->CreateTexture2D(&desc, nullptr, applicationTexture.ReleaseAndGetAddressOf()),
                  win32::S_OK);
        Zirk_DX11Texture record{};
        record.parent.graphicsAPI = Zirk_GraphicsAPI_DirectX;
        record.texture = applicationTexture.Get();
        auto texture = backend->createTextureFromPointer(record.parent);
        auto& d3d = dynamic_cast<Zirk::Texture_D3D&>(*texture);
        EXPECT_TRUE(texture->isValid());
        EXPECT_EQ(texture->size(), glm::ivec2(6, 4));
        EXPECT_EQ(d3d.d3dTexture(), applicationTexture.Get());
        win32::D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc{};
        d3d.shaderResourceView()->GetDesc(&viewDesc);
        EXPECT_EQ(viewDesc.Format, view);
        EXPECT_EQ(viewDesc.ViewDimension, win32::D3D11_SRV_DIMENSION_TEXTURE2D);
        // The wrapper holds references of its own (its view holds one too) and gives them all back.
        EXPECT_GT(refCount(applicationTexture.Get()), 1u);
        texture.reset();
        // Back to the test's own single reference once the wrapper is destroyed.
        EXPECT_EQ(refCount(applicationTexture.Get()), 1u);
    }
}

// A record for another graphics API and a DirectX record with a null texture are both refused,
// each with its own message.
TEST(D3D11Texture, ApplicationRecordsAreChecked) {
    auto backend = makeBackend();
    Zirk_GLTexture gl{};
    gl.parent.graphicsAPI = Zirk_GraphicsAPI_OpenGL;
    EXPECT_EQ(messageOf([&] { backend->createTextureFromPointer(gl.parent); }),
              "Invalid SZKL_CompositorTexture cast, expected: EZKL_GraphicsAPI::DirectX instead of "
              "EZKL_GraphicsAPI::OpenGL");
    Zirk_DX11Texture empty{};
    empty.parent.graphicsAPI = Zirk_GraphicsAPI_DirectX;
    EXPECT_EQ(messageOf([&] { backend->createTextureFromPointer(empty.parent); }),
              "D3D createTextureFromPointer will null ptr");
}

// A texture made without an image has no D3D texture or view and reports size zero, but already
// has a wrapping linear sampler over the full mip range.
TEST(D3D11Texture, EmptyUntilTheFirstUploadButWithASampler) {
    auto backend = makeBackend();
    auto texture = backend->createTexture();
    auto& d3d = dynamic_cast<Zirk::Texture_D3D&>(*texture);
    EXPECT_FALSE(texture->isValid());
    EXPECT_EQ(texture->size(), glm::ivec2(0, 0));
    EXPECT_EQ(d3d.shaderResourceView(), nullptr);
    ASSERT_NE(d3d.samplerState(), nullptr);
    win32::D3D11_SAMPLER_DESC sampler{};
    d3d.samplerState()->GetDesc(&sampler);
    EXPECT_EQ(sampler.Filter, win32::D3D11_FILTER_MIN_MAG_MIP_LINEAR);
    EXPECT_EQ(sampler.AddressU, win32::D3D11_TEXTURE_ADDRESS_WRAP);
    EXPECT_EQ(sampler.AddressV, win32::D3D11_TEXTURE_ADDRESS_WRAP);
    EXPECT_EQ(sampler.AddressW, win32::D3D11_TEXTURE_ADDRESS_WRAP);
    EXPECT_EQ(sampler.MaxLOD, win32::D3D11_FLOAT32_MAX);

    auto ref = texture->createTextureRef();
    EXPECT_EQ(ref->texture->graphicsAPI, Zirk_GraphicsAPI_DirectX);
    // The reference made before any upload carries a null texture pointer.
    EXPECT_EQ(reinterpret_cast<const Zirk_DX11Texture*>(ref->texture)->texture, nullptr);
}

// R8 uploads as R8_UNORM, RGB8 and RGBA8 both as R8G8B8A8_UNORM, DXT1 as BC1_UNORM; the view uses
// the same format and the texture is bound for sampling only.
TEST(D3D11Texture, UploadsEachPixelFormat) {
    auto backend = makeBackend();
    struct Case {
        std::int32_t pixelFormat;
        win32::DXGI_FORMAT expected;
    };
    for (const Case& c : {Case{Zirk::kPixelFormatR8, win32::DXGI_FORMAT_R8_UNORM},
                          Case{Zirk::kPixelFormatRGB8, win32::DXGI_FORMAT_R8G8B8A8_UNORM},
                          Case{Zirk::kPixelFormatRGBA8, win32::DXGI_FORMAT_R8G8B8A8_UNORM},
                          Case{Zirk::kPixelFormatDXT1, win32::DXGI_FORMAT_BC1_UNORM}}) {
        SCOPED_TRACE(c.pixelFormat);
        Zirk::Image image(c.pixelFormat, {8, 4}, 1);
        auto texture = backend->createTexture();
        texture->loadImage(image);
        auto& d3d = dynamic_cast<Zirk::Texture_D3D&>(*texture);
        ASSERT_TRUE(texture->isValid());
        EXPECT_EQ(texture->size(), glm::ivec2(8, 4));
        win32::D3D11_TEXTURE2D_DESC desc{};
        d3d.d3dTexture()->GetDesc(&desc);
        EXPECT_EQ(desc.Format, c.expected);
        EXPECT_EQ(desc.BindFlags, win32::UINT(win32::D3D11_BIND_SHADER_RESOURCE));
        win32::D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc{};
        d3d.shaderResourceView()->GetDesc(&viewDesc);
        EXPECT_EQ(viewDesc.Format, c.expected);
    }
    // The software device recorded no misuse of the API across all four uploads.
    EXPECT_TRUE(win32::testing::d3d11Misuses().empty());
}

TEST(D3D11Texture, RgbIsWidenedToRgbaWithAnOpaqueAlpha) {
    auto backend = makeBackend();
    Zirk::Image image(Zirk::kPixelFormatRGB8, {2, 1}, 1);
    const std::uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(image.layer(0), rgb, 6);
    auto texture = backend->createTexture();
    texture->loadImage(image);
    // Each RGB triple gains an alpha of 0xFF; bytes 1, 2, 3, FF read as a little-endian word give
    // 0xFF030201.
    EXPECT_EQ(readPixels(backend->d3dDevice(), backend->d3dContext(),
                         dynamic_cast<Zirk::Texture_D3D&>(*texture).d3dTexture()),
              (std::vector<std::uint32_t>{0xFF030201u, 0xFF060504u}));
}

TEST(D3D11Texture, SameShapeUpdatesInPlaceOtherShapesReplace) {
    auto backend = makeBackend();
    auto texture = backend->createTexture();
    auto& d3d = dynamic_cast<Zirk::Texture_D3D&>(*texture);
    // The first upload creates a 2 by 2 texture; first holds its pointer for the comparisons
    // below.
    texture->loadImage(rgbaImage(2, 2, 0x100));
    ComRef<win32::ID3D11Texture2D> first(d3d.d3dTexture());
    // Same size and format: the pixels are written into the existing texture, whose pointer stays
    // the same.
    texture->loadImage(rgbaImage(2, 2, 0x200));
    EXPECT_EQ(d3d.d3dTexture(), first.Get());
    EXPECT_EQ(readPixels(backend->d3dDevice(), backend->d3dContext(), d3d.d3dTexture()),
              (std::vector<std::uint32_t>{0x200, 0x201, 0x202, 0x203}));

    auto ref = texture->createTextureRef();
    // A different size makes a new texture; the reference made before it keeps the old pointer.
    texture->loadImage(rgbaImage(3, 1, 0x300));
    EXPECT_NE(d3d.d3dTexture(), first.Get());
    EXPECT_EQ(texture->size(), glm::ivec2(3, 1));
    // A reference made earlier still carries the old pointer.
    EXPECT_EQ(reinterpret_cast<const Zirk_DX11Texture*>(ref->texture)->texture, first.Get());
}

TEST(D3D11Texture, CubeTexturesAndLayerRules) {
    auto backend = makeBackend();
    auto texture = backend->createTexture();
    auto& d3d = dynamic_cast<Zirk::Texture_D3D&>(*texture);
    // Six layers make a cube texture with a cube view.
    texture->loadImage(rgbaImage(4, 4, 0, 6));
    win32::D3D11_TEXTURE2D_DESC desc{};
    d3d.d3dTexture()->GetDesc(&desc);
    EXPECT_EQ(desc.ArraySize, 6u);
    EXPECT_EQ(desc.MiscFlags, win32::UINT(win32::D3D11_RESOURCE_MISC_TEXTURECUBE));
    win32::D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc{};
    d3d.shaderResourceView()->GetDesc(&viewDesc);
    EXPECT_EQ(viewDesc.ViewDimension, win32::D3D11_SRV_DIMENSION_TEXTURECUBE);

    // Any further multi-layer upload to this texture is refused, and 2 layers is not an accepted
    // layer count.
    EXPECT_EQ(messageOf([&] { texture->loadImage(rgbaImage(4, 4, 0, 6)); }),
              "Multi-layer texture updates not implemented");
    EXPECT_EQ(messageOf([&] { texture->loadImage(rgbaImage(4, 4, 0, 2)); }),
              "Invalid number of layers for a texture 2");
}

TEST(D3D11Texture, AFailedReplacementLeavesTheTextureInvalid) {
    auto backend = makeBackend();
    auto texture = backend->createTexture();
    texture->loadImage(rgbaImage(2, 2, 0));
    win32::testing::failNextCalls("CreateTexture2D", static_cast<win32::DWORD>(win32::E_OUTOFMEMORY));
    // The 4 by 4 image differs in size from the 2 by 2 texture, so the upload needs a new texture,
    // and the injected failure hits that CreateTexture2D.
    EXPECT_EQ(messageOf([&] { texture->loadImage(rgbaImage(4, 4, 0)); }).rfind("CreateTexture2D: ", 0), 0u);
    // The old texture is gone as well: the texture is invalid with size zero rather than keeping
    // the 2 by 2 image.
    EXPECT_FALSE(texture->isValid());
    EXPECT_EQ(texture->size(), glm::ivec2(0, 0));
    // The next load starts afresh.
    texture->loadImage(rgbaImage(4, 4, 0));
    EXPECT_TRUE(texture->isValid());
}

}  // namespace
