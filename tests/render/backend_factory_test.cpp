// The back-end factories: which back end each record or flag set gives, on the software Direct3D 11 device
// and, through the loader, on the system OpenGL library's stand-in.
#include "render/BackendFactory.h"

#include "render/d3d11/Backend_D3D.h"
#include "render/opengl/Backend_OGL_Win32.h"
#include "render/opengl/GlFunctions.h"

#include "D3D11Fixture.h"
#include "WglTestContext.h"
#include "support/Expect.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

using zirktest::messageOf;
using Zirk::Backend_D3D_NoDisplay;
using Zirk::Backend_OGL_Win32;
using Zirk::IRenderingBackend;

// What kindOf found: no back end, the Direct3D one, or an OpenGL one that has its own context or
// borrows the application's.
enum class Made { Nothing, Direct3D, OpenGLOwnContext, OpenGLApplicationContext };

// What `backend` is, checked for the shared ownership the factories promise.
Made kindOf(const std::shared_ptr<IRenderingBackend>& backend) {
    if (!backend) return Made::Nothing;
    // Throws std::bad_weak_ptr unless the back end was handed to its shared pointer whole.
    const auto self = backend->shared_from_this();
    EXPECT_EQ(self, backend);
    // There are two owners, the caller's pointer and the self just taken, so no other reference to
    // the back end may outlive the factory.
    EXPECT_EQ(backend.use_count(), 2);
    if (dynamic_cast<Backend_D3D_NoDisplay*>(backend.get())) return Made::Direct3D;
    if (auto* gl = dynamic_cast<Backend_OGL_Win32*>(backend.get()))
        return gl->borrowedContext() ? Made::OpenGLApplicationContext : Made::OpenGLOwnContext;
    ADD_FAILURE() << "a back end of another kind";
    return Made::Nothing;
}

TEST(CreateBackend, FlagsChooseTheBackEndAndDirect3DWins) {
    const Zirk::AdapterId noAdapter;
    struct Case {
        std::int32_t flags;
        Made made;
    };
    // The flags are bits. 1 gives Direct3D, 2 gives OpenGL, and 3 sets both, where Direct3D wins.
    // 0 and 4 set neither. -2 has the 2 bit set and the 1 bit clear, so it gives OpenGL.
    for (const Case& c : {Case{1, Made::Direct3D}, Case{2, Made::OpenGLOwnContext}, Case{3, Made::Direct3D},
                          Case{0, Made::Nothing}, Case{4, Made::Nothing}, Case{-2, Made::OpenGLOwnContext}}) {
        SCOPED_TRACE(c.flags);
        // Each flag set is tried with a default adapter id and with no adapter, and both must give
        // the same kind.
        for (const Zirk::AdapterId* adapter : {&noAdapter, static_cast<const Zirk::AdapterId*>(nullptr)}) {
            auto backend = Zirk::createBackend(adapter, c.flags);
            EXPECT_EQ(kindOf(backend), c.made);
            if (c.made == Made::Direct3D) {
                EXPECT_NE(backend->device(), nullptr);
            }
            // An OpenGL back end with its own context must have a window.
            if (c.made == Made::OpenGLOwnContext) {
                EXPECT_NE(backend->window(), nullptr);
            }
        }
    }
}

TEST(CreateBackendForTexture, TheRecordsGraphicsApiChoosesTheBackEnd) {
    auto device = zirktest::makeDevice();
    const auto desc = zirktest::textureDesc(4, 4);
    win32::ComRef<win32::ID3D11Texture2D> texture;
    ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, texture.ReleaseAndGetAddressOf()), win32::S_OK);
    const Zirk_DX11Texture d3dRecord{Zirk_CompositorTexture{Zirk_GraphicsAPI_DirectX}, texture.Get()};

    auto d3d = Zirk::createBackendForTexture(d3dRecord.parent);
    EXPECT_EQ(kindOf(d3d), Made::Direct3D);
    EXPECT_EQ(d3d->device(), static_cast<void*>(device.Get())) << "the application's device";

    {
        // An application context is current only inside this block, so the back end borrows it
        // instead of making one; the context is released at the closing brace.
        zirktest::WglTestContext application;
        const Zirk_GLTexture glRecord{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, 0u, nullptr};
        auto gl = Zirk::createBackendForTexture(glRecord.parent);
        EXPECT_EQ(kindOf(gl), Made::OpenGLApplicationContext);
        EXPECT_EQ(dynamic_cast<Backend_OGL_Win32&>(*gl).glContext(), nullptr) << "no context of its own";
    }

    // Metal, an unknown value and a negative one each give no back end rather than an exception.
    for (Zirk_GraphicsAPI api :
         {Zirk_GraphicsAPI{Zirk_GraphicsAPI_Metal}, Zirk_GraphicsAPI{3}, Zirk_GraphicsAPI{-1}}) {
        SCOPED_TRACE(api);
        const Zirk_CompositorTexture other{api};
        EXPECT_EQ(Zirk::createBackendForTexture(other), nullptr);
    }
}

TEST(CreateBackendForTexture, ConstructionFailuresReachTheCaller) {
    const Zirk_DX11Texture noTexture{Zirk_CompositorTexture{Zirk_GraphicsAPI_DirectX}, nullptr};
    // A Direct3D record without a texture fails in the back end's constructor, and that
    // exception's text reaches the caller as it is.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { Zirk::createBackendForTexture(noTexture.parent); }),
              "Null texture passed to Backend_D3D_NoDisplay");
}

}  // namespace
