// An application's OpenGL texture on its way to another process, as the compositor client sends it: a back
// end for the texture, a render texture shared with Direct3D 11, a quad pass run under the lock protocol;
// the other process opens the Direct3D texture by its handle. Everything goes through the function loader,
// the system OpenGL library's stand-in with its WGL_NV_DX_interop2 functions and the software Direct3D 11
// device.
#include "render/BackendFactory.h"
#include "render/ICamera.h"
#include "render/IEntity.h"
#include "render/IRenderPass.h"
#include "render/IRenderTexture.h"
#include "render/QuadMesh.h"
#include "render/RenderPassFor.h"
#include "render/d3d11/Backend_D3D.h"
#include "render/d3d11/Texture_D3D.h"
#include "render/opengl/Backend_OGL.h"
#include "render/opengl/RenderTexture_OGL.h"

#include "D3D11Fixture.h"
#include "WglTestContext.h"
#include "support/ChildProcess.h"

#include "platform/Kernel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Zirk::SharedTextureAccess;
using zirktest::ChildChannel;
using zirktest::ChildProcess;

constexpr int kWidth = 4;
constexpr int kHeight = 3;

// One colour per row, counted from the image's top: 0xAABBGGRR in memory order R, G, B, A.
std::uint32_t rowColour(int rowFromTop) { return 0xFF000000u | (0x10u * static_cast<std::uint32_t>(rowFromTop + 1)) << 8; }

// The image as Direct3D holds it: top row first.
std::vector<std::uint32_t> expectedTopRowFirst() {
    std::vector<std::uint32_t> rows(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) rows[y * kWidth + x] = rowColour(y) + x;
    return rows;
}

// The application's GL texture of that image.
GLuint applicationTexture() {
    return zirktest::applicationGlTexture(kWidth, kHeight, expectedTopRowFirst(), GL_NEAREST);
}

class GlInteropTest : public ::testing::Test {
protected:
    // The compositor client's copy of one eye: the whole texture on a quad filling the target, with top and
    // bottom of the texture rectangle exchanged for OpenGL, drawn without clearing and waited for.
    void copyInto(Zirk::IRenderTexture& target) {
        auto camera = backend->createCamera(glm::ivec4(0, 0, target.size().x, target.size().y), nullptr);
        camera->target = {0.0f, 0.0f, 1.0f};
        camera->updateView();
        auto entity = backend->createEntity();
        entity->setShader(Zirk::Shader::PureTexture);
        entity->setTexture(backend->createTextureFromPointer(record.parent));
        entity->setMesh(Zirk::createQuadMesh(*backend, *camera, {0.0f, 1.0f, 1.0f, 0.0f}));
        backend->CacheState();
        Zirk::createRenderPassFor(target, camera, entity)->executeAndWait(0);
        backend->RestoreState();
    }

    Zirk::Backend_OGL& gl() { return dynamic_cast<Zirk::Backend_OGL&>(*backend); }

    zirktest::WglTestContext application;
    GLuint texture = applicationTexture();
    Zirk_GLTexture record{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, texture, nullptr};
    std::shared_ptr<Zirk::IRenderingBackend> backend = Zirk::createBackendForTexture(record.parent);
};

TEST_F(GlInteropTest, AnotherProcessSeesTheApplicationsImageTopRowFirst) {
    ASSERT_TRUE(backend);
    auto target = backend->createRenderTexture(kWidth, kHeight, SharedTextureAccess::Write);
    ASSERT_TRUE(target->lockable());
    copyInto(*target);
    EXPECT_FALSE(target->locked()) << "the pass unlocks what it locked";
    const Zirk::SharedTextureInfo info = *target->sharedInfo();

    const auto expected = expectedTopRowFirst();
    ChildProcess child([info, expected](const ChildChannel&) -> int {
        auto d3d = std::make_shared<Zirk::Backend_D3D_NoDisplay>(
            Zirk::AdapterId(win32::testing::defaultSoftwareAdapter().luid));
        auto opened = d3d->openSharedRenderTexture(info, SharedTextureAccess::Read);
        if (opened->size() != glm::ivec2(kWidth, kHeight)) return 10;
        auto& d3dTexture = dynamic_cast<Zirk::Texture_D3D&>(*opened->texture());
        const auto seen = zirktest::readPixels(d3d->d3dDevice(), d3d->d3dContext(), d3dTexture.d3dTexture());
        return seen == expected ? 0 : 11;
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(GlInteropTest, TexturesShareOneInteropDeviceUntilTheLastGoes) {
    ASSERT_TRUE(backend);
    auto first = backend->createRenderTexture(kWidth, kHeight, SharedTextureAccess::Write);
    auto second = backend->createRenderTexture(2, 2, SharedTextureAccess::ReadWrite);
    auto shared = gl().interopInfo().lock();
    ASSERT_TRUE(shared);
    EXPECT_EQ(dynamic_cast<Zirk::RenderTexture_OGL&>(*second).sharedData()->info, shared);
    const win32::HANDLE firstDevice = shared->device.get();
    copyInto(*first);
    copyInto(*second);

    const std::weak_ptr<Zirk::IRenderingBackend> firstD3D = shared->d3dBackend;
    first.reset();
    second.reset();
    EXPECT_FALSE(gl().interopInfo().expired()) << "still held here";
    // The last holder goes: the device is closed (the library no longer knows its handle) and its Direct3D
    // back end goes with it.
    shared.reset();
    EXPECT_TRUE(gl().interopInfo().expired());
    EXPECT_TRUE(firstD3D.expired());
    EXPECT_EQ(Zirk::GL::wglDXCloseDeviceNV(firstDevice), 0);
    EXPECT_EQ(win32::GetLastError(), static_cast<win32::DWORD>(win32::ERROR_INVALID_HANDLE));

    auto third = backend->createRenderTexture(kWidth, kHeight, SharedTextureAccess::Write);
    const auto reopened = gl().interopInfo().lock();
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened->device.get(), firstDevice);
    copyInto(*third);
}

}  // namespace
