// The WGL_NV_DX_interop2 functions of the system OpenGL library over the software Direct3D 11 device: the
// copies at lock and unlock, the errors of each call, the caller's OpenGL state around them, the contexts
// the copies run in, shared textures and the test controls.

#include "../d3d11/D3D11Fixture.h"

#include "platform/Kernel.h"
#include "platform/Modules.h"
#include "platform/TestControl.h"
#include "platform/d3d11/D3D11Testing.h"
#include "platform/opengl32/Gdi.h"
#include "platform/opengl32/OpenGl32Testing.h"
#include "platform/opengl32/Wgl.h"
#include "platform/opengl32/WglDxInterop.h"
#include "ScreenGlContext.h"
#include "support/ApplicationGlContext.h"
#include "support/OpenGlControlsRestored.h"
#include "support/OwnProcess.h"

#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace win32;
using namespace zirktest;

namespace {

// The lowest byte is red and the highest alpha, so 0xFF0000FF holds R 0xFF, G 0, B 0, A 0xFF, and
// kGreen and kBlue move the 0xFF to the second and third byte.
constexpr std::uint32_t kRed = 0xFF0000FFu;    // R, G, B, A bytes in memory order
constexpr std::uint32_t kGreen = 0xFF00FF00u;
constexpr std::uint32_t kBlue = 0xFFFF0000u;

// The same colour with red and blue bytes swapped, as a B8G8R8A8 texture holds it.
std::uint32_t swapRedBlue(std::uint32_t rgba) {
    // Green and alpha stay; the low byte moves up two bytes and the third byte moves down: kRed
    // 0xFF0000FF gives 0xFF000000 | 0x00FF0000 | 0x00 = 0xFFFF0000, which is kBlue, and kBlue in
    // turn gives kRed.
    return (rgba & 0xFF00FF00u) | ((rgba & 0xFFu) << 16) | ((rgba >> 16) & 0xFFu);
}

// A pattern that differs in every row and column.
std::vector<std::uint32_t> pattern(UINT width, UINT height) {
    // The product is taken in std::size_t, so width times height cannot wrap in UINT before it
    // widens.
    std::vector<std::uint32_t> pixels(std::size_t{width} * height);
    // Pixel (x, y) gets red x, green y, blue 0 and alpha 0xFF, so (3, 2) becomes 0xFF000203. x is
    // not masked, so the values stay distinct only while width and height are under 256; the tests
    // here use at most 64.
    for (UINT y = 0; y < height; ++y)
        for (UINT x = 0; x < width; ++x) pixels[std::size_t{y} * width + x] = 0xFF000000u | (y << 8) | x;
    return pixels;
}

using GlContext = ScreenGlContext;

// The OpenGL functions the tests use: exports of the library, or what wglGetProcAddress answers.
struct Gl {
    void (*genTextures)(GLsizei, GLuint*);
    void (*bindTexture)(GLenum, GLuint);
    void (*getIntegerv)(GLenum, GLint*);
    void (*clearColor)(GLfloat, GLfloat, GLfloat, GLfloat);
    void (*clear)(GLbitfield);
    void (*scissor)(GLint, GLint, GLsizei, GLsizei);
    void (*enable)(GLenum);
    void (*disable)(GLenum);
    void (*viewport)(GLint, GLint, GLsizei, GLsizei);
    void (*pixelStorei)(GLenum, GLint);
    void (*readPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);
    void (*finish)();
    void (*texImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*);
    GLenum (*getError)();
    PFNGLGENFRAMEBUFFERSPROC genFramebuffers;
    PFNGLBINDFRAMEBUFFERPROC bindFramebuffer;
    PFNGLFRAMEBUFFERTEXTURE2DPROC framebufferTexture2D;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC checkFramebufferStatus;
    PFNGLGENBUFFERSPROC genBuffers;
    PFNGLBINDBUFFERPROC bindBuffer;
    PFNGLBUFFERDATAPROC bufferData;
    PFNGLACTIVETEXTUREPROC activeTexture;
};

// Each test gets the library's own context current on the test thread, the resolved entry points,
// and a Direct3D device with its immediate context. The interop handles a test makes are listed
// here so that TearDown can release them.
class DxInterop : public ::testing::Test {
protected:
    // The library's context is made and checked current before any lookup, because resolve asks
    // wglGetProcAddress first and that answers nothing without a current context, as
    // TheFunctionsAreExtensionsAnsweredOnlyWhileListed shows. The Direct3D device comes last, and
    // every openDevice without an argument opens on it.
    void SetUp() override {
        // The module handle is resolve's fallback for core functions, and the first test checks
        // with it that the interop functions are not exports.
        module_ = LoadLibraryW(u"C:\\Windows\\System32\\opengl32.dll");
        ASSERT_NE(module_, nullptr);
        context_ = std::make_unique<GlContext>();
        ASSERT_EQ(wglGetCurrentContext(), context_->context);
        // These six are extensions, so only wglGetProcAddress answers them, never the module's
        // exports.
        resolve(open_, "wglDXOpenDeviceNV");
        resolve(close_, "wglDXCloseDeviceNV");
        resolve(register_, "wglDXRegisterObjectNV");
        resolve(unregister_, "wglDXUnregisterObjectNV");
        resolve(lock_, "wglDXLockObjectsNV");
        resolve(unlock_, "wglDXUnlockObjectsNV");
        resolve(gl_.genTextures, "glGenTextures");
        resolve(gl_.bindTexture, "glBindTexture");
        resolve(gl_.getIntegerv, "glGetIntegerv");
        resolve(gl_.clearColor, "glClearColor");
        resolve(gl_.clear, "glClear");
        resolve(gl_.scissor, "glScissor");
        resolve(gl_.enable, "glEnable");
        resolve(gl_.disable, "glDisable");
        resolve(gl_.viewport, "glViewport");
        resolve(gl_.pixelStorei, "glPixelStorei");
        resolve(gl_.readPixels, "glReadPixels");
        resolve(gl_.finish, "glFinish");
        resolve(gl_.texImage2D, "glTexImage2D");
        resolve(gl_.getError, "glGetError");
        resolve(gl_.genFramebuffers, "glGenFramebuffers");
        resolve(gl_.bindFramebuffer, "glBindFramebuffer");
        resolve(gl_.framebufferTexture2D, "glFramebufferTexture2D");
        resolve(gl_.checkFramebufferStatus, "glCheckFramebufferStatus");
        resolve(gl_.genBuffers, "glGenBuffers");
        resolve(gl_.bindBuffer, "glBindBuffer");
        resolve(gl_.bufferData, "glBufferData");
        resolve(gl_.activeTexture, "glActiveTexture");
        device_ = makeDevice(&d3dContext_);
        ASSERT_TRUE(device_);
    }

    // Injected failures are cleared first, so the clean-up calls below run normally. If a test
    // left another context current, or none, the library's context is made current again. Objects
    // are unregistered before devices close, because close_ answers ERROR_BUSY while a device
    // still has objects; each object goes back to the device handle it was registered on. The
    // context goes last, and after that no device context may stay alive.
    void TearDown() override {
        win32::testing::clearInjectedFailures();
        if (wglGetCurrentContext() != context_->context) wglMakeCurrent(context_->dc, context_->context);
        for (HANDLE object : objects_) unregister_(interopDevice(object), object);
        for (HANDLE device : devices_) close_(device);
        context_.reset();
        EXPECT_EQ(win32::testing::liveDeviceContextCount(), 0u);
    }

    template <class F>
    void resolve(F& to, const char* name) {
        // Extension functions come from wglGetProcAddress. Core ones, which it may not answer,
        // come from the module's exports. A name found in neither records a fatal failure; that
        // returns from resolve only and leaves `to` as it was.
        FARPROC p = wglGetProcAddress(name);
        if (p == nullptr) p = GetProcAddress(module_, name);
        ASSERT_NE(p, nullptr) << name;
        to = reinterpret_cast<F>(p);
    }

    // It starts from textureDesc and overrides only MiscFlags, for example
    // D3D11_RESOURCE_MISC_SHARED for the shared-texture tests. A device may be passed to make a
    // texture of another device, as ObjectsBelongToTheirDevice does; otherwise device_ makes it. A
    // failed creation is an EXPECT failure, and the returned ComRef is then empty.
    ComRef<ID3D11Texture2D> makeTexture(UINT width, UINT height, DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM,
                                        UINT misc = 0, ID3D11Device* device = nullptr) {
        auto d = textureDesc(width, height, format);
        d.MiscFlags = misc;
        ComRef<ID3D11Texture2D> t;
        EXPECT_EQ((device ? device : device_.Get())->CreateTexture2D(&d, nullptr, t.ReleaseAndGetAddressOf()), S_OK);
        return t;
    }

    // The row pitch is Width * 4, four bytes a pixel, which fits the 8-bit four-channel formats
    // used with it. `pixels` must hold Width * Height entries, row 0 first.
    void fill(ID3D11Texture2D* texture, const std::vector<std::uint32_t>& pixels) {
        D3D11_TEXTURE2D_DESC d;
        texture->GetDesc(&d);
        d3dContext_->UpdateSubresource(texture, 0, nullptr, pixels.data(), d.Width * 4, 0);
    }

    std::vector<std::uint32_t> d3dPixels(ID3D11Texture2D* texture) {
        // Reading goes through device_'s immediate context. This read is itself a use of the
        // texture, and LockedObjectsAreMarkedForTheDirect3DDeviceUntilUnlocked counts it as
        // LockedResourceUsed while an object over the texture is locked.
        return readPixels(device_.Get(), d3dContext_.Get(), texture);
    }

    // A null device means device_. The handle is recorded for TearDown to close. A failed open is
    // an EXPECT failure carrying GetLastError, and the null handle is returned without being
    // recorded.
    HANDLE openDevice(ID3D11Device* device = nullptr) {
        HANDLE handle = open_(device ? device : device_.Get());
        EXPECT_NE(handle, nullptr) << GetLastError();
        if (handle) devices_.push_back(handle);
        return handle;
    }

    // glGenTextures only reserves a name. Binding it once makes it a texture object, which
    // registering requires: an unbound name fails with ERROR_INVALID_DATA in
    // RegisteringChecksEachArgument. The active unit's previous 2D binding is read first and
    // restored afterwards.
    GLuint newTextureName() {
        GLuint name = 0;
        gl_.genTextures(1, &name);
        GLint previous = 0;
        gl_.getIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        gl_.bindTexture(GL_TEXTURE_2D, name);
        gl_.bindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
        return name;
    }

    // `object` is the interop handle from register_, or null when registering failed; `name` is
    // the OpenGL texture it was registered under.
    struct Registered {
        HANDLE object;
        GLuint name;
    };

    // The object and its device are pushed at the same index of objects_ and objectDevices_, which
    // forget and interopDevice depend on. TearDown unregisters every object still listed.
    Registered registerTexture(HANDLE device, ID3D11Texture2D* texture, GLenum access) {
        const GLuint name = newTextureName();
        HANDLE object = register_(device, texture, name, GL_TEXTURE_2D, access);
        EXPECT_NE(object, nullptr) << GetLastError();
        if (object) {
            objects_.push_back(object);
            objectDevices_.push_back(device);
        }
        return {object, name};
    }

    // This is for objects a test has unregistered itself, or whose device it closed, so that
    // TearDown does not unregister them again. It removes only the first match, from both vectors
    // at the same index. An unlisted handle changes nothing.
    void forget(HANDLE object) {
        for (std::size_t i = 0; i < objects_.size(); ++i)
            if (objects_[i] == object) {
                objects_.erase(objects_.begin() + static_cast<std::ptrdiff_t>(i));
                objectDevices_.erase(objectDevices_.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
    }

    // A linear search over the parallel vectors; an object not listed gives null.
    HANDLE interopDevice(HANDLE object) const {
        for (std::size_t i = 0; i < objects_.size(); ++i)
            if (objects_[i] == object) return objectDevices_[i];
        return nullptr;
    }

    // A framebuffer that draws into the texture `name`.
    GLuint framebufferOf(GLuint name) {
        // The framebuffer is left bound to GL_FRAMEBUFFER, and the caller binds 0 when done; it is
        // never deleted. Completeness is only an EXPECT, so an incomplete framebuffer is reported
        // and the caller goes on drawing.
        GLuint framebuffer = 0;
        gl_.genFramebuffers(1, &framebuffer);
        gl_.bindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        gl_.framebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
        EXPECT_EQ(gl_.checkFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        return framebuffer;
    }

    // Clears the texture `name` to `colour`, and its row 0 (the bottom one in OpenGL's terms) to `row0`.
    void clearTexture(GLuint name, GLsizei width, GLsizei height, std::uint32_t colour, std::uint32_t row0) {
        // The viewport is set to the texture's size and is not restored afterwards.
        framebufferOf(name);
        gl_.viewport(0, 0, width, height);
        // channel(c, n) takes byte n, lowest first, and scales it to 0..1: kBlue 0xFFFF0000 gives
        // red 0, green 0, blue 1 and alpha 1.
        const auto channel = [](std::uint32_t c, int byte) { return static_cast<GLfloat>((c >> (8 * byte)) & 0xFFu) / 255.0f; };
        gl_.clearColor(channel(colour, 0), channel(colour, 1), channel(colour, 2), channel(colour, 3));
        gl_.clear(GL_COLOR_BUFFER_BIT);
        gl_.enable(GL_SCISSOR_TEST);
        // With a scissor one row high at y 0, the second clear reaches row 0 only. The copy tests
        // expect that row as row 0 of the Direct3D texture.
        gl_.scissor(0, 0, width, 1);
        gl_.clearColor(channel(row0, 0), channel(row0, 1), channel(row0, 2), channel(row0, 3));
        gl_.clear(GL_COLOR_BUFFER_BIT);
        // The scissor test is turned off and framebuffer 0 bound again, so later clears and reads
        // start from the defaults.
        gl_.disable(GL_SCISSOR_TEST);
        gl_.bindFramebuffer(GL_FRAMEBUFFER, 0);
    }

    // In the current context, the application's own 4 by 4 texture of the name `name`, cleared green.
    void makeGreenTexture(GLuint name) {
        // The ASSERT checks that the next name this context generates is `name`, so the
        // application's texture clashes with the registered object's name.
        ASSERT_EQ(newTextureName(), name);
        gl_.bindTexture(GL_TEXTURE_2D, name);
        // The storage is 4 by 4 RGBA8 with no data, which is enough for it to be a complete colour
        // attachment for the clear that follows.
        gl_.texImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl_.bindTexture(GL_TEXTURE_2D, 0);
        clearTexture(name, 4, 4, kGreen, kGreen);
    }

    // The texture's pixels as OpenGL reads them, row 0 first (R, G, B, A bytes).
    std::vector<std::uint32_t> glPixels(GLuint name, GLsizei width, GLsizei height) {
        // It reads through a framebuffer over the texture with whatever pack state is current.
        // TheCallersBindingsAndPixelStoreAreLeftAsTheyWere therefore restores the default pack
        // state before calling it. Index i here is the same pixel as index i of d3dPixels when
        // neither side flips rows.
        const GLuint framebuffer = framebufferOf(name);
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        gl_.readPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        gl_.bindFramebuffer(GL_FRAMEBUFFER, 0);
        (void)framebuffer;
        return pixels;
    }

    BOOL lock(HANDLE device, std::vector<HANDLE> objects) {
        // The vector is taken by value so callers can pass a braced list, and its size goes in as
        // int. An empty list passes count 0, which LockAndUnlockAreAllOrNothing shows is accepted
        // even with a null pointer.
        return lock_(device, static_cast<int>(objects.size()), objects.data());
    }
    BOOL unlock(HANDLE device, std::vector<HANDLE> objects) {
        return unlock_(device, static_cast<int>(objects.size()), objects.data());
    }

    // Declared first, it is constructed before and destroyed after every other member, so its
    // lifetime covers SetUp, the test and TearDown.
    const zirktest::DxInteropControlsRestored controlsRestored_;
    HMODULE module_ = nullptr;
    std::unique_ptr<GlContext> context_;
    ComRef<ID3D11DeviceContext> d3dContext_;
    ComRef<ID3D11Device> device_;
    // The six interop entry points, filled by resolve in SetUp.
    WglDxOpenDevice open_ = nullptr;
    WglDxCloseDevice close_ = nullptr;
    WglDxRegisterObject register_ = nullptr;
    WglDxUnregisterObject unregister_ = nullptr;
    WglDxLockObjects lock_ = nullptr;
    WglDxUnlockObjects unlock_ = nullptr;
    Gl gl_{};
    // Device handles for TearDown to close. A test that closes a handle itself clears the list or
    // pops the handle.
    std::vector<HANDLE> devices_;
    // objects_ and objectDevices_ run in parallel: objectDevices_[i] is the handle objects_[i] was
    // registered on.
    std::vector<HANDLE> objects_;
    std::vector<HANDLE> objectDevices_;
};

// The pointer the lookup gives must be the one SetUp stored in lock_. Advertising is switched back
// on before the second null check, so only the missing current context can explain that null;
// TearDown makes the library's context current again.
TEST_F(DxInterop, TheFunctionsAreExtensionsAnsweredOnlyWhileListed) {
    for (const char* name : {"wglDXOpenDeviceNV", "wglDXCloseDeviceNV", "wglDXRegisterObjectNV",
                             "wglDXUnregisterObjectNV", "wglDXLockObjectsNV", "wglDXUnlockObjectsNV"}) {
        EXPECT_NE(wglGetProcAddress(name), nullptr) << name;
        EXPECT_EQ(GetProcAddress(module_, name), nullptr) << name;
    }
    EXPECT_EQ(reinterpret_cast<void*>(wglGetProcAddress("wglDXLockObjectsNV")), reinterpret_cast<void*>(lock_));
    win32::testing::setDxInteropAdvertised(false);
    EXPECT_EQ(wglGetProcAddress("wglDXLockObjectsNV"), nullptr);
    win32::testing::setDxInteropAdvertised(true);
    wglMakeCurrent(nullptr, nullptr);
    EXPECT_EQ(wglGetProcAddress("wglDXLockObjectsNV"), nullptr);
}

TEST_F(DxInterop, WhatOpenGlDrawsReachesTheDirect3DTextureRowForRowUnlessReadOnly) {
    // writesBack is false only for WGL_ACCESS_READ_ONLY_NV: then the unlock copies nothing out and
    // the Direct3D texture keeps its pattern.
    struct Case {
        DXGI_FORMAT format;
        GLenum access;
        bool writesBack;
        bool directStateAccess;
    };
    const Case cases[] = {
        {DXGI_FORMAT_R8G8B8A8_UNORM, WGL_ACCESS_READ_WRITE_NV, true, true},
        {DXGI_FORMAT_R8G8B8A8_TYPELESS, WGL_ACCESS_WRITE_DISCARD_NV, true, true},
        {DXGI_FORMAT_B8G8R8A8_UNORM, WGL_ACCESS_READ_WRITE_NV, true, true},
        {DXGI_FORMAT_R8G8B8A8_UNORM, WGL_ACCESS_READ_ONLY_NV, false, true},
        {DXGI_FORMAT_R8G8B8A8_UNORM, WGL_ACCESS_READ_WRITE_NV, true, false},
        {DXGI_FORMAT_B8G8R8A8_UNORM, WGL_ACCESS_WRITE_DISCARD_NV, true, false},
    };
    const HANDLE device = openDevice();
    constexpr UINT kWidth = 6, kHeight = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "format " << c.format << " access " << c.access << " dsa "
                                          << c.directStateAccess);
        // Each case sets the mode afresh, so the result of a case does not depend on the cases
        // before it.
        win32::testing::setDxInteropDirectStateAccess(c.directStateAccess);
        // Only B8G8R8A8_UNORM has blue first here. R8G8B8A8_TYPELESS reads back in R, G, B, A
        // order like the UNORM format.
        const bool bgra = c.format == DXGI_FORMAT_B8G8R8A8_UNORM;
        auto texture = makeTexture(kWidth, kHeight, c.format);
        const auto before = pattern(kWidth, kHeight);
        // The pattern goes in first, so a read-only object can be shown to leave it in place.
        fill(texture.Get(), before);
        const Registered r = registerTexture(device, texture.Get(), c.access);
        ASSERT_EQ(lock(device, {r.object}), 1) << GetLastError();
        clearTexture(r.name, kWidth, kHeight, kBlue, kGreen);
        ASSERT_EQ(unlock(device, {r.object}), 1) << GetLastError();
        const auto pixels = d3dPixels(texture.Get());
        ASSERT_EQ(pixels.size(), std::size_t{kWidth} * kHeight);
        if (!c.writesBack) {
            EXPECT_EQ(pixels, before);
            continue;
        }
        for (UINT y = 0; y < kHeight; ++y)
            for (UINT x = 0; x < kWidth; ++x) {
                // Row y of the Direct3D texture matches OpenGL's row y, so in the 6 by 5 texture
                // index 2 is green and index 14 (row 2, column 2) blue. For B8G8R8A8 the expected
                // word is swapped: blue 0xFFFF0000 is stored as 0xFF0000FF.
                const std::uint32_t expected = y == 0 ? kGreen : kBlue;
                EXPECT_EQ(pixels[y * kWidth + x], bgra ? swapRedBlue(expected) : expected) << x << "," << y;
            }
    }
}

TEST_F(DxInterop, ALockGivesOpenGlTheDirect3DPixelsUnlessWriteDiscard) {
    struct Case {
        DXGI_FORMAT format;
        GLenum access;
        bool copiesIn;
        bool directStateAccess;
    };
    const Case cases[] = {
        {DXGI_FORMAT_R8G8B8A8_UNORM, WGL_ACCESS_READ_ONLY_NV, true, true},
        {DXGI_FORMAT_R8G8B8A8_UNORM, WGL_ACCESS_READ_WRITE_NV, true, true},
        {DXGI_FORMAT_B8G8R8A8_TYPELESS, WGL_ACCESS_READ_ONLY_NV, true, true},
        {DXGI_FORMAT_R8G8B8A8_UNORM, WGL_ACCESS_WRITE_DISCARD_NV, false, true},
        {DXGI_FORMAT_R8G8B8A8_UNORM, WGL_ACCESS_READ_WRITE_NV, true, false},
        {DXGI_FORMAT_B8G8R8A8_TYPELESS, WGL_ACCESS_READ_ONLY_NV, true, false},
    };
    const HANDLE device = openDevice();
    constexpr UINT kWidth = 7, kHeight = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "format " << c.format << " access " << c.access << " dsa "
                                          << c.directStateAccess);
        win32::testing::setDxInteropDirectStateAccess(c.directStateAccess);
        // Here B8G8R8A8_TYPELESS is the blue-first format, so OpenGL sees the Direct3D pattern
        // with red and blue swapped: 0xFF000203 is seen as 0xFF030200.
        const bool bgra = c.format == DXGI_FORMAT_B8G8R8A8_TYPELESS;
        auto texture = makeTexture(kWidth, kHeight, c.format);
        const auto written = pattern(kWidth, kHeight);
        fill(texture.Get(), written);
        const Registered r = registerTexture(device, texture.Get(), c.access);
        // The OpenGL texture is cleared red before the lock, so a write-discard lock, which copies
        // nothing in, leaves it red.
        clearTexture(r.name, kWidth, kHeight, kRed, kRed);
        ASSERT_EQ(lock(device, {r.object}), 1) << GetLastError();
        const auto seen = glPixels(r.name, kWidth, kHeight);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // Index i is the same pixel on both sides, OpenGL's row 0 against Direct3D's row 0.
            const std::uint32_t expected = c.copiesIn ? (bgra ? swapRedBlue(written[i]) : written[i]) : kRed;
            EXPECT_EQ(seen[i], expected) << i;
        }
        EXPECT_EQ(unlock(device, {r.object}), 1);
    }
}

TEST_F(DxInterop, TwoTexturesOfOneDeviceLockAndUnlockTogether) {
    const HANDLE device = openDevice();
    auto first = makeTexture(4, 4);
    auto second = makeTexture(8, 2);
    const Registered a = registerTexture(device, first.Get(), WGL_ACCESS_WRITE_DISCARD_NV);
    const Registered b = registerTexture(device, second.Get(), WGL_ACCESS_WRITE_DISCARD_NV);
    // One call locks both objects of the device.
    ASSERT_EQ(lock(device, {a.object, b.object}), 1) << GetLastError();
    clearTexture(a.name, 4, 4, kRed, kRed);
    clearTexture(b.name, 8, 2, kGreen, kGreen);
    // The unlock lists the objects in the other order, and the call accepts that.
    ASSERT_EQ(unlock(device, {b.object, a.object}), 1) << GetLastError();
    // The 4 by 4 and the 8 by 2 texture both hold 16 pixels, so both compare against a vector of
    // 16.
    EXPECT_EQ(d3dPixels(first.Get()), std::vector<std::uint32_t>(16, kRed));
    EXPECT_EQ(d3dPixels(second.Get()), std::vector<std::uint32_t>(16, kGreen));
}

TEST_F(DxInterop, LockedObjectsAreMarkedForTheDirect3DDeviceUntilUnlocked) {
    const HANDLE device = openDevice();
    auto texture = makeTexture(2, 2);
    const Registered r = registerTexture(device, texture.Get(), WGL_ACCESS_READ_WRITE_NV);
    // The lambda clears the recorded misuses, reads the texture once and counts LockedResourceUsed
    // from that read alone. The expected counts are 0 before the lock, 1 while locked and 0 after
    // the unlock.
    const auto used = [&] {
        win32::testing::clearD3D11Misuses();
        d3dPixels(texture.Get());
        return misuseCount(win32::testing::D3D11MisuseKind::LockedResourceUsed);
    };
    EXPECT_EQ(used(), 0u);
    ASSERT_EQ(lock(device, {r.object}), 1);
    EXPECT_EQ(used(), 1u);
    ASSERT_EQ(unlock(device, {r.object}), 1);
    EXPECT_EQ(used(), 0u);
}

// Each failing call answers its error and changes nothing: what was locked stays locked, and the rest not.
TEST_F(DxInterop, LockAndUnlockAreAllOrNothing) {
    const HANDLE device = openDevice();
    auto first = makeTexture(2, 2);
    auto second = makeTexture(2, 2);
    const Registered a = registerTexture(device, first.Get(), WGL_ACCESS_READ_WRITE_NV);
    const Registered b = registerTexture(device, second.Get(), WGL_ACCESS_READ_WRITE_NV);
    // 0x7777 is used as an object handle here and as a device handle at the next use of lock_;
    // these calls never returned it. As an object it gives ERROR_INVALID_DATA, as a device
    // ERROR_INVALID_HANDLE.
    HANDLE unknown = reinterpret_cast<HANDLE>(0x7777);
    ASSERT_EQ(lock(device, {a.object}), 1);

    struct Case {
        const char* what;
        bool unlocking;
        std::vector<HANDLE> objects;
        DWORD error;
    };
    // Every list pairs a valid object with the bad entry. A call that acted before failing would
    // therefore leave b locked or a unlocked, and the checks after the loop show neither happened.
    // ERROR_BUSY covers an object locked by an earlier call and one listed earlier in the same
    // call.
    const Case cases[] = {
        {"lock of a locked object", false, {b.object, a.object}, ERROR_BUSY},
        {"an object listed twice", false, {b.object, b.object}, ERROR_BUSY},
        {"an unknown object", false, {b.object, unknown}, ERROR_INVALID_DATA},
        {"unlock of an object not locked", true, {a.object, b.object}, ERROR_NOT_LOCKED},
        {"an object unlocked twice", true, {a.object, a.object}, ERROR_NOT_LOCKED},
        {"unlock of an unknown object", true, {a.object, unknown}, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        // Cleared so that an error left over from an earlier case cannot pass the check.
        SetLastError(0);
        EXPECT_EQ(c.unlocking ? unlock(device, c.objects) : lock(device, c.objects), 0) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // a is still locked, b is not.
    EXPECT_EQ(lock(device, {a.object}), 0);
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_EQ(unlock(device, {b.object}), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_EQ(unlock(device, {a.object}), 1);
    EXPECT_EQ(lock(device, {a.object, b.object}), 1);
    EXPECT_EQ(unlock(device, {a.object, b.object}), 1);

    // These are argument checks: a device that was never opened, a negative count, and a null list
    // with count 1 each fail, while count 0 with a null list succeeds with nothing to do.
    HANDLE objectA = a.object;
    EXPECT_EQ(lock_(reinterpret_cast<HANDLE>(0x7777), 1, &objectA), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(lock_(device, -1, &objectA), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(unlock_(device, 1, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(lock_(device, 0, nullptr), 1);
}

TEST_F(DxInterop, ALockedObjectIsNotUnregisteredAndADeviceWithObjectsIsNotClosed) {
    const HANDLE device = openDevice();
    auto texture = makeTexture(2, 2);
    const Registered r = registerTexture(device, texture.Get(), WGL_ACCESS_READ_WRITE_NV);
    ASSERT_EQ(lock(device, {r.object}), 1);
    // While the object is locked, neither unregistering it nor closing its device succeeds; both
    // answer ERROR_BUSY.
    EXPECT_EQ(unregister_(device, r.object), 0);
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_EQ(close_(device), 0);
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    ASSERT_EQ(unlock(device, {r.object}), 1);  // still registered and locked until here
    // After the unlock the object is still registered, and a device with any registered object
    // still refuses to close.
    EXPECT_EQ(close_(device), 0);
    EXPECT_EQ(GetLastError(), ERROR_BUSY);

    // The registration holds a reference to the texture, the device handle one to the device.
    const ULONG withRegistration = refCount(texture.Get());
    // Unregistering drops the registration's reference, so the texture's count falls by one, for
    // example from 3 to 2.
    ASSERT_EQ(unregister_(device, r.object), 1);
    forget(r.object);
    EXPECT_EQ(refCount(texture.Get()), withRegistration - 1);
    // A stale object handle gives a different error for each call: ERROR_INVALID_HANDLE from
    // unregister, ERROR_INVALID_DATA from lock.
    EXPECT_EQ(unregister_(device, r.object), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(lock(device, {r.object}), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);

    const ULONG withHandle = refCount(device_.Get());
    ASSERT_EQ(close_(device), 1);
    // The only recorded handle was closed here, so TearDown has nothing left to close.
    devices_.clear();
    EXPECT_EQ(refCount(device_.Get()), withHandle - 1);
    // A closed device handle answers ERROR_INVALID_HANDLE both to close and to lock.
    EXPECT_EQ(close_(device), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(lock(device, {r.object}), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Opened again, the device works as before, under a new handle.
    const HANDLE again = openDevice();
    EXPECT_NE(again, device);
    // The same Direct3D texture registers again under the new handle. The access is write-discard,
    // so the lock copies nothing in and the unlock copies the green clear out.
    const Registered second = registerTexture(again, texture.Get(), WGL_ACCESS_WRITE_DISCARD_NV);
    ASSERT_EQ(lock(again, {second.object}), 1) << GetLastError();
    clearTexture(second.name, 2, 2, kGreen, kGreen);
    ASSERT_EQ(unlock(again, {second.object}), 1) << GetLastError();
    EXPECT_EQ(d3dPixels(texture.Get()), std::vector<std::uint32_t>(4, kGreen));
}

TEST_F(DxInterop, OnlyDevicesOfTheSoftwareStandInOpen) {
    auto texture = makeTexture(2, 2);
    // A null pointer, a texture and a device context all answer ERROR_NOT_SUPPORTED; only a device
    // object opens.
    for (void* object : {static_cast<void*>(nullptr), static_cast<void*>(texture.Get()),
                         static_cast<void*>(d3dContext_.Get())}) {
        SetLastError(0);
        EXPECT_EQ(open_(object), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    }
    // Every open gives a handle of its own, through any of the device's interfaces.
    const HANDLE first = openDevice();
    // The IDXGIDevice interface of the same device also opens and gives a second, different
    // handle. It is pushed by hand because open_ is called directly here.
    const auto dxgi = device_.As<IDXGIDevice>();
    ASSERT_TRUE(dxgi);
    const HANDLE second = open_(dxgi.Get());
    ASSERT_NE(second, nullptr);
    devices_.push_back(second);
    EXPECT_NE(first, second);
    // Registering on the second handle shows that it works; the object is recorded for TearDown.
    registerTexture(second, texture.Get(), WGL_ACCESS_READ_ONLY_NV);
}

TEST_F(DxInterop, ObjectsBelongToTheirDevice) {
    // A second Direct3D device, made without asking for its immediate context.
    auto otherDevice = makeDevice();
    const HANDLE device = openDevice();
    const HANDLE other = openDevice(otherDevice.Get());
    auto texture = makeTexture(2, 2);
    auto othersTexture = makeTexture(2, 2, DXGI_FORMAT_R8G8B8A8_UNORM, 0, otherDevice.Get());
    const GLuint name = newTextureName();
    // A texture of another Direct3D device does not register on this device's handle:
    // ERROR_OPEN_FAILED.
    EXPECT_EQ(register_(device, othersTexture.Get(), name, GL_TEXTURE_2D, WGL_ACCESS_READ_WRITE_NV), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_OPEN_FAILED);

    const Registered r = registerTexture(device, texture.Get(), WGL_ACCESS_READ_WRITE_NV);
    // Another interop device's handle gives ERROR_INVALID_DATA for lock, unregister and unlock,
    // also while the object is locked on its own device.
    EXPECT_EQ(lock(other, {r.object}), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(unregister_(other, r.object), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    ASSERT_EQ(lock(device, {r.object}), 1);
    EXPECT_EQ(unlock(other, {r.object}), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(unlock(device, {r.object}), 1);
    // pop_back removes `other`, the last handle openDevice pushed, so TearDown does not close it
    // twice.
    EXPECT_EQ(close_(other), 1);  // nothing registered on it
    devices_.pop_back();
}

TEST_F(DxInterop, RegisteringChecksEachArgument) {
    const HANDLE device = openDevice();
    auto texture = makeTexture(2, 2);
    auto floats = makeTexture(2, 2, DXGI_FORMAT_R32G32B32A32_FLOAT);
    auto bytes = makeTexture(2, 2, DXGI_FORMAT_R8_UNORM);
    auto buffer = makeBuffer(device_.Get(), 64, D3D11_BIND_VERTEX_BUFFER);
    const GLuint name = newTextureName();
    GLuint unbound = 0;
    // Unlike newTextureName, glGenTextures alone leaves the name without a texture object.
    gl_.genTextures(1, &unbound);  // a name never bound is no texture yet

    struct Case {
        const char* what;
        HANDLE device;
        void* object;
        GLuint name;
        GLenum type;
        GLenum access;
        DWORD error;
    };
    // Each case gets one argument wrong, the one its name points to. ERROR_INVALID_HANDLE is for
    // the device, ERROR_NOT_SUPPORTED for kinds of object and formats that are refused,
    // ERROR_INVALID_DATA for a type, access or name that is not known, and ERROR_OPEN_FAILED when
    // the object is no Direct3D texture.
    const Case cases[] = {
        {"unknown device", reinterpret_cast<HANDLE>(0x7777), texture.Get(), name, GL_TEXTURE_2D, 0, ERROR_INVALID_HANDLE},
        {"renderbuffer", device, texture.Get(), name, GL_RENDERBUFFER, 0, ERROR_NOT_SUPPORTED},
        {"buffer", device, texture.Get(), name, GL_NONE, 0, ERROR_NOT_SUPPORTED},
        {"cube map", device, texture.Get(), name, GL_TEXTURE_CUBE_MAP, 0, ERROR_NOT_SUPPORTED},
        {"no type", device, texture.Get(), name, 0x1234, 0, ERROR_INVALID_DATA},
        {"access", device, texture.Get(), name, GL_TEXTURE_2D, 3, ERROR_INVALID_DATA},
        {"unknown name", device, texture.Get(), 4321, GL_TEXTURE_2D, 0, ERROR_INVALID_DATA},
        {"unbound name", device, texture.Get(), unbound, GL_TEXTURE_2D, 0, ERROR_INVALID_DATA},
        {"a buffer as texture", device, buffer.Get(), name, GL_TEXTURE_2D, 0, ERROR_OPEN_FAILED},
        {"the device as texture", device, device_.Get(), name, GL_TEXTURE_2D, 0, ERROR_OPEN_FAILED},
        {"no texture", device, nullptr, name, GL_TEXTURE_2D, 0, ERROR_OPEN_FAILED},
        {"float format", device, floats.Get(), name, GL_TEXTURE_2D, 0, ERROR_NOT_SUPPORTED},
        {"one-byte format", device, bytes.Get(), name, GL_TEXTURE_2D, 0, ERROR_NOT_SUPPORTED},
    };
    // The count is taken before the failures and must match after them: no failing registration
    // keeps a reference to the texture.
    const ULONG references = refCount(texture.Get());
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(register_(c.device, c.object, c.name, c.type, c.access), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(refCount(texture.Get()), references);

    // A name bound as another kind of texture is not a 2D texture.
    GLuint cube = 0;
    // Binding the name to GL_TEXTURE_CUBE_MAP makes it a cube-map texture, which a GL_TEXTURE_2D
    // registration refuses.
    gl_.genTextures(1, &cube);
    gl_.bindTexture(GL_TEXTURE_CUBE_MAP, cube);
    gl_.bindTexture(GL_TEXTURE_CUBE_MAP, 0);
    EXPECT_EQ(register_(device, texture.Get(), cube, GL_TEXTURE_2D, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);

    // Without a current context.
    ASSERT_EQ(wglMakeCurrent(nullptr, nullptr), 1);
    // With no current context the call answers ERROR_INVALID_HANDLE; TearDown makes the library's
    // context current again.
    EXPECT_EQ(register_(device, texture.Get(), name, GL_TEXTURE_2D, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(refCount(texture.Get()), references);
}

TEST_F(DxInterop, RegisteringGivesTheTextureStorageOfTheDirect3DSize) {
    const HANDLE device = openDevice();
    auto texture = makeTexture(37, 11);
    const Registered r = registerTexture(device, texture.Get(), WGL_ACCESS_READ_WRITE_NV);
    // glGetTexLevelParameteriv is resolved here because only this test uses it.
    void (*getLevel)(GLenum, GLint, GLenum, GLint*) = nullptr;
    resolve(getLevel, "glGetTexLevelParameteriv");
    // The texture is bound on the active unit so that its level-0 parameters can be queried, then
    // unbound.
    gl_.bindTexture(GL_TEXTURE_2D, r.name);
    GLint width = 0, height = 0, format = 0;
    getLevel(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    getLevel(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    getLevel(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    gl_.bindTexture(GL_TEXTURE_2D, 0);
    // The registered name gets storage of the Direct3D size, 37 by 11, with internal format
    // GL_RGBA8 for an R8G8B8A8_UNORM texture.
    EXPECT_EQ(width, 37);
    EXPECT_EQ(height, 11);
    EXPECT_EQ(format, GL_RGBA8);
}

// With direct state access and, as for a context without it, through the binding of the active unit.
TEST_F(DxInterop, TheCallersBindingsAndPixelStoreAreLeftAsTheyWere) {
    const HANDLE device = openDevice();
    constexpr UINT kWidth = 5, kHeight = 4;
    // The two buffers are bound below as the pixel unpack and pack buffers, 16 bytes each. While
    // they are bound, OpenGL pixel transfers use them in place of client memory.
    GLuint buffers[2] = {};
    gl_.genBuffers(2, buffers);
    const GLuint own = newTextureName();
    // The caller's bindings and pixel-store state, each set away from its default.
    struct Entry {
        GLenum name;
        GLint value;
    };
    // Every value differs from its default: 4 for both alignments and 0 for the rest, which is
    // what the reset after the calls writes back.
    const Entry set[] = {
        {GL_UNPACK_ALIGNMENT, 1}, {GL_UNPACK_ROW_LENGTH, 13}, {GL_UNPACK_SKIP_ROWS, 2},
        {GL_UNPACK_SKIP_PIXELS, 3}, {GL_UNPACK_IMAGE_HEIGHT, 9}, {GL_UNPACK_SKIP_IMAGES, 1},
        {GL_UNPACK_SWAP_BYTES, 1}, {GL_UNPACK_LSB_FIRST, 1}, {GL_PACK_ALIGNMENT, 2}, {GL_PACK_ROW_LENGTH, 11},
        {GL_PACK_SKIP_ROWS, 1}, {GL_PACK_SKIP_PIXELS, 4}, {GL_PACK_IMAGE_HEIGHT, 7}, {GL_PACK_SKIP_IMAGES, 2},
        {GL_PACK_SWAP_BYTES, 1}, {GL_PACK_LSB_FIRST, 1},
    };
    // These bindings are compared as well: the active unit, its 2D texture, both pixel buffers and
    // the framebuffers.
    const GLenum watched[] = {GL_ACTIVE_TEXTURE, GL_TEXTURE_BINDING_2D, GL_PIXEL_UNPACK_BUFFER_BINDING,
                              GL_PIXEL_PACK_BUFFER_BINDING, GL_FRAMEBUFFER_BINDING, GL_READ_FRAMEBUFFER_BINDING};
    // The values come in table order, the pixel-store entries first, so before[i] for i below
    // std::size(set) lines up with set[i].
    const auto state = [&] {
        std::vector<GLint> values;
        for (const auto& e : set) {
            // Each value starts at -1, so a query that writes nothing stands out.
            GLint v = -1;
            gl_.getIntegerv(e.name, &v);
            values.push_back(v);
        }
        for (GLenum name : watched) {
            GLint v = -1;
            gl_.getIntegerv(name, &v);
            values.push_back(v);
        }
        return values;
    };

    for (bool directStateAccess : {true, false}) {
        SCOPED_TRACE(directStateAccess ? "direct state access" : "through the binding");
        win32::testing::setDxInteropDirectStateAccess(directStateAccess);
        auto texture = makeTexture(kWidth, kHeight);
        fill(texture.Get(), pattern(kWidth, kHeight));
        const GLuint name = newTextureName();

        gl_.bindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[0]);
        gl_.bufferData(GL_PIXEL_UNPACK_BUFFER, 16, nullptr, GL_STREAM_DRAW);
        gl_.bindBuffer(GL_PIXEL_PACK_BUFFER, buffers[1]);
        gl_.bufferData(GL_PIXEL_PACK_BUFFER, 16, nullptr, GL_STREAM_READ);
        // Unit 3 is active with `own` bound, so a library that bound its texture on the active
        // unit and did not restore it would show in GL_ACTIVE_TEXTURE or GL_TEXTURE_BINDING_2D.
        gl_.activeTexture(GL_TEXTURE3);
        gl_.bindTexture(GL_TEXTURE_2D, own);
        for (const auto& e : set) gl_.pixelStorei(e.name, e.value);
        const auto before = state();
        for (std::size_t i = 0; i < std::size(set); ++i) EXPECT_EQ(before[i], set[i].value) << i;

        // Registered directly rather than through registerTexture, so register_ is the only call
        // between the two reads of the state. It is recorded the same way for TearDown.
        const HANDLE object = register_(device, texture.Get(), name, GL_TEXTURE_2D, WGL_ACCESS_READ_WRITE_NV);
        ASSERT_NE(object, nullptr) << GetLastError();
        objects_.push_back(object);
        objectDevices_.push_back(device);
        EXPECT_EQ(state(), before) << "register";
        ASSERT_EQ(lock(device, {object}), 1) << GetLastError();
        EXPECT_EQ(state(), before) << "lock";
        ASSERT_EQ(unlock(device, {object}), 1) << GetLastError();
        EXPECT_EQ(state(), before) << "unlock";
        // No OpenGL error is left by any of the three calls.
        EXPECT_EQ(gl_.getError(), static_cast<GLenum>(GL_NO_ERROR));

        // With the caller's state in place the copies were still of whole, tightly packed rows.
        for (const auto& e : set)
            gl_.pixelStorei(e.name, e.name == GL_PACK_ALIGNMENT || e.name == GL_UNPACK_ALIGNMENT ? 4 : 0);
        gl_.bindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        gl_.bindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        gl_.bindTexture(GL_TEXTURE_2D, 0);
        gl_.activeTexture(GL_TEXTURE0);
        // The reset above lets glPixels read with the default pack state. Both sides hold the
        // pattern: the lock's copy in and the unlock's copy out were whole despite the unpack and
        // pack state in force at the time.
        EXPECT_EQ(d3dPixels(texture.Get()), pattern(kWidth, kHeight));
        EXPECT_EQ(glPixels(name, kWidth, kHeight), pattern(kWidth, kHeight));
    }
}

// The copies run in the registering context, which another thread may hold.
TEST_F(DxInterop, AnotherThreadLocksWhenTheRegisteringContextIsCurrentNowhere) {
    const HANDLE device = openDevice();
    constexpr UINT kWidth = 4, kHeight = 4;
    auto texture = makeTexture(kWidth, kHeight);
    fill(texture.Get(), pattern(kWidth, kHeight));
    const Registered r = registerTexture(device, texture.Get(), WGL_ACCESS_READ_WRITE_NV);
    // The registering context is released on the main thread, so no thread holds it.
    ASSERT_EQ(wglMakeCurrent(nullptr, nullptr), 1);

    // threadsOwn is made on the main thread and made current only inside the worker.
    GlContext threadsOwn(false);
    BOOL locked = 0, unlocked = 0;
    DWORD lockError = 0, unlockError = 0;
    HGLRC currentAfterLock = nullptr, currentAfterUnlock = nullptr;
    HDC dcAfterUnlock = nullptr;
    std::uint32_t drawnAfter = 0;
    std::thread worker([&] {
        // An ASSERT here returns from the lambda only.
        ASSERT_EQ(wglMakeCurrent(threadsOwn.dc, threadsOwn.context), 1);
        locked = lock(device, {r.object});
        lockError = GetLastError();
        // After each call the worker has its own context current again, and after the unlock also
        // its own DC, even though the copies ran in the registering context.
        currentAfterLock = wglGetCurrentContext();
        unlocked = unlock(device, {r.object});
        unlockError = GetLastError();
        currentAfterUnlock = wglGetCurrentContext();
        dcAfterUnlock = wglGetCurrentDC();
        // The thread's own context still draws into its own surface.
        gl_.clearColor(0.0f, 1.0f, 0.0f, 1.0f);
        gl_.clear(GL_COLOR_BUFFER_BIT);
        gl_.readPixels(3, 3, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &drawnAfter);
        wglMakeCurrent(nullptr, nullptr);
    });
    worker.join();
    EXPECT_EQ(locked, 1) << lockError;
    EXPECT_EQ(unlocked, 1) << unlockError;
    EXPECT_EQ(currentAfterLock, threadsOwn.context);
    EXPECT_EQ(currentAfterUnlock, threadsOwn.context);
    EXPECT_EQ(dcAfterUnlock, threadsOwn.dc);
    EXPECT_EQ(drawnAfter, kGreen);

    // A thread with no context at all is left with none.
    HGLRC currentInBare = reinterpret_cast<HGLRC>(1);
    // currentInBare starts non-null, so a thread that never wrote it would fail the null check.
    // locked and unlocked are reused from the worker.
    std::thread bare([&] {
        locked = lock(device, {r.object});
        unlocked = unlock(device, {r.object});
        currentInBare = wglGetCurrentContext();
    });
    bare.join();
    EXPECT_EQ(locked, 1);
    EXPECT_EQ(unlocked, 1);
    EXPECT_EQ(currentInBare, nullptr);

    // The registering context is free again for the thread that made it.
    ASSERT_EQ(wglMakeCurrent(context_->dc, context_->context), 1) << GetLastError();
    // The read-write lock copied the pattern in and the unlock copied it back unchanged, both run
    // from other threads.
    EXPECT_EQ(glPixels(r.name, kWidth, kHeight), pattern(kWidth, kHeight));
    EXPECT_EQ(d3dPixels(texture.Get()), pattern(kWidth, kHeight));
}

TEST_F(DxInterop, AnotherThreadCannotCopyWhileTheRegisteringContextIsCurrentElsewhere) {
    const HANDLE device = openDevice();
    auto texture = makeTexture(2, 2);
    const Registered r = registerTexture(device, texture.Get(), WGL_ACCESS_READ_WRITE_NV);
    // The ComRef from makeTexture dies at the end of this statement; the registration's own
    // reference keeps the texture alive.
    const Registered discard = registerTexture(device, makeTexture(2, 2).Get(), WGL_ACCESS_WRITE_DISCARD_NV);
    // locked and unlockedDiscard start at 1, so only a failing call turns them to 0.
    BOOL locked = 1, lockedDiscard = 0, unlockedDiscard = 1;
    DWORD lockError = 0, unlockError = 0;
    std::thread worker([&] {
        // The registering context is current on the main thread, so this lock, which must copy r
        // in, fails with ERROR_BUSY. Being all or nothing, it leaves the write-discard object
        // unlocked too.
        locked = lock(device, {discard.object, r.object});
        lockError = GetLastError();
        lockedDiscard = lock(device, {discard.object});  // copies nothing in: no context needed
        // The unlock must copy out, which needs the context, so it fails with ERROR_BUSY and
        // leaves the object locked.
        unlockedDiscard = unlock(device, {discard.object});
        unlockError = GetLastError();
    });
    worker.join();
    EXPECT_EQ(locked, 0);
    EXPECT_EQ(lockError, ERROR_BUSY);
    EXPECT_EQ(lockedDiscard, 1);
    EXPECT_EQ(unlockedDiscard, 0);
    EXPECT_EQ(unlockError, ERROR_BUSY);
    // Nothing changed: r is unlocked, the write-discard object still locked.
    EXPECT_EQ(lock(device, {r.object}), 1) << GetLastError();
    // Back on the thread that holds the context, unlocking the write-discard object succeeds
    // together with r.
    EXPECT_EQ(unlock(device, {r.object, discard.object}), 1) << GetLastError();
}

TEST_F(DxInterop, ObjectsOfADeletedContextCopyNoMore) {
    const HANDLE device = openDevice();
    auto texture = makeTexture(4, 4);
    fill(texture.Get(), pattern(4, 4));
    // registering becomes current when it is made, and r, locked and lockedToTheEnd are all
    // registered in it.
    auto registering = std::make_unique<GlContext>();
    const Registered r = registerTexture(device, texture.Get(), WGL_ACCESS_READ_WRITE_NV);
    const Registered locked = registerTexture(device, makeTexture(4, 4).Get(), WGL_ACCESS_READ_WRITE_NV);
    auto kept = makeTexture(4, 4);
    const Registered lockedToTheEnd = registerTexture(device, kept.Get(), WGL_ACCESS_READ_WRITE_NV);
    ASSERT_EQ(lock(device, {locked.object, lockedToTheEnd.object}), 1);
    // Destroying it leaves two objects locked and one unlocked, all of a context that no longer
    // exists.
    registering.reset();

    // A new context with a texture of the same name (were it to get the deleted one's handle, the objects
    // would still not copy into it).
    GlContext later;
    // `later` is current, and its first generated name is expected to equal r.name.
    const GLuint name = newTextureName();
    ASSERT_EQ(name, r.name);
    gl_.bindTexture(GL_TEXTURE_2D, name);
    gl_.texImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl_.bindTexture(GL_TEXTURE_2D, 0);
    clearTexture(name, 4, 4, kGreen, kGreen);
    SetLastError(0);
    // The lock of r fails with ERROR_LOCK_FAILED and copies nothing in; the failed unlock of
    // `locked` copies nothing out.
    EXPECT_EQ(lock(device, {r.object}), 0);
    EXPECT_EQ(GetLastError(), ERROR_LOCK_FAILED);
    EXPECT_EQ(unlock(device, {locked.object}), 0);
    EXPECT_EQ(GetLastError(), ERROR_LOCK_FAILED);
    EXPECT_EQ(d3dPixels(texture.Get()), pattern(4, 4));
    EXPECT_EQ(glPixels(name, 4, 4), std::vector<std::uint32_t>(16, kGreen));
    // Unlocked all the same, both unregister.
    for (HANDLE object : {r.object, locked.object}) {
        // Both unregister: the failed unlock left `locked` unlocked, and r was never locked.
        EXPECT_EQ(unregister_(device, object), 1);
        forget(object);
    }
    // One still locked goes with its device, and its Direct3D texture is no other API's any more.
    EXPECT_EQ(close_(device), 1) << GetLastError();
    forget(lockedToTheEnd.object);
    win32::testing::clearD3D11Misuses();
    d3dPixels(kept.Get());
    EXPECT_EQ(misuseCount(win32::testing::D3D11MisuseKind::LockedResourceUsed), 0u);
}

// Objects registered while a context the application made itself, through EGL or GLX, is current.
class DxInteropApplicationContext : public DxInterop, public ::testing::WithParamInterface<AppGlApi> {
protected:
    // GLX needs an X server, and the test is skipped with the reason when none runs; EGL needs
    // nothing more.
    void SetUp() override {
        DxInterop::SetUp();
        if (HasFatalFailure()) return;
        if (GetParam() == AppGlApi::Glx) {
            xServer_ = std::make_unique<XvfbServer>();
            if (!xServer_->running()) GTEST_SKIP() << "no X server for GLX: " << xServer_->whyNotRunning();
        }
    }
    // The application's context goes first, before the base TearDown makes the library's context
    // current and unregisters. The X server goes last, after every context that may use its
    // display.
    void TearDown() override {
        app_.reset();
        DxInterop::TearDown();
        xServer_.reset();
    }

    // The application's context, made current directly through its API, in place of whatever is current.
    void makeApplicationContext() {
        // The old context is destroyed before the new one is made, so one call destroys the
        // registering context and makes its successor. EGL gets an empty display string.
        app_.reset();
        app_ = std::make_unique<ApplicationGlContext>(GetParam(), xServer_ ? xServer_->display() : std::string());
        // An empty error() means the context was made and made current.
        ASSERT_EQ(app_->error(), "");
    }

    std::unique_ptr<XvfbServer> xServer_;
    std::unique_ptr<ApplicationGlContext> app_;
};

// 16 pixels, a 4 by 4 texture: what glPixels gives for a texture made by makeGreenTexture.
const std::vector<std::uint32_t> kAllGreen(16, kGreen);

// The application makes its own context current directly over the library's and registers a texture there;
// it then destroys that context without unregistering and makes a new one with a texture of the same name.
// The objects fail with 167 and never copy into the new context's texture, so an application that tries again
// gets out. GLX cannot tell the destroyed context from one current on another thread: there the calls fail
// with 170 (or 167 for a context made at the same address), and an object locked beforehand would stay locked.
TEST_P(DxInteropApplicationContext, ObjectsOfADestroyedContextFailRatherThanCopyIntoTheNextOne) {
    // libraryReleasedFirst decides whether wglMakeCurrent(nullptr, nullptr) runs before the
    // application makes its context current.
    struct Case {
        const char* what;
        bool libraryReleasedFirst;
        bool lockedBeforehand;  // then the unlock is what fails, else the lock
    };
    const Case cases[] = {
        {"over the library's context, lock", false, false},
        {"over the library's context, unlock", false, true},
        {"library's context released first, lock", true, false},
        {"library's context released first, unlock", true, true},
    };
    const bool egl = GetParam() == AppGlApi::Egl;
    const HANDLE device = openDevice();
    for (const Case& c : cases) {
        // Cases with an object locked beforehand run only under EGL.
        if (c.lockedBeforehand && !egl) continue;
        SCOPED_TRACE(c.what);
        // This destroys the previous case's application context and makes the library's current
        // again, so every case starts the same way.
        app_.reset();
        ASSERT_EQ(wglMakeCurrent(context_->dc, context_->context), 1) << GetLastError();
        if (c.libraryReleasedFirst) {
            ASSERT_EQ(wglMakeCurrent(nullptr, nullptr), 1);
        }
        makeApplicationContext();
        // wglGetCurrentContext reports a handle for the application's context, which is neither
        // null nor the library's.
        const HGLRC registering = wglGetCurrentContext();
        EXPECT_NE(registering, nullptr);
        EXPECT_NE(registering, context_->context) << "the library's context is current no more";
        EXPECT_NE(wglGetCurrentDC(), context_->dc);

        auto texture = makeTexture(4, 4);
        fill(texture.Get(), pattern(4, 4));
        const Registered r = registerTexture(device, texture.Get(), WGL_ACCESS_READ_WRITE_NV);
        if (c.lockedBeforehand) {
            ASSERT_EQ(lock(device, {r.object}), 1) << GetLastError();
        }
        // This destroys the registering context and makes the next one; makeGreenTexture asserts
        // that its first texture takes r.name and clears it green.
        makeApplicationContext();
        makeGreenTexture(r.name);

        SetLastError(0);
        EXPECT_EQ(c.lockedBeforehand ? unlock(device, {r.object}) : lock(device, {r.object}), 0);
        const DWORD error = GetLastError();
        // EGL always gives ERROR_LOCK_FAILED; under GLX either error may come.
        if (egl)
            EXPECT_EQ(error, ERROR_LOCK_FAILED);
        else
            EXPECT_TRUE(error == ERROR_BUSY || error == ERROR_LOCK_FAILED) << error;
        // Nothing was copied either way: the new texture stays green and the Direct3D texture
        // keeps its pattern.
        EXPECT_EQ(glPixels(r.name, 4, 4), kAllGreen);
        EXPECT_EQ(d3dPixels(texture.Get()), pattern(4, 4));
        // Unlocked, for good: it unregisters.
        EXPECT_EQ(unregister_(device, r.object), 1) << GetLastError();
        forget(r.object);
    }
}

// Neither API tells a destroyed context from one made later at the same address, which is up to the
// allocator. What the library sees then, the registering context's address current with a texture of the
// registered name but without what registering left in the context, is made here by taking that out: the
// application deletes every vertex array of its context. The object fails with 167 and copies nothing,
// and objects registered from then on copy, whichever comes first.
TEST_P(DxInteropApplicationContext, ObjectsFailInAContextAtTheRegisteringAddressThatLacksItsMark) {
    PFNGLISVERTEXARRAYPROC isVertexArray = nullptr;
    PFNGLDELETEVERTEXARRAYSPROC deleteVertexArrays = nullptr;
    resolve(isVertexArray, "glIsVertexArray");
    resolve(deleteVertexArrays, "glDeleteVertexArrays");
    const HANDLE device = openDevice();
    auto texture = makeTexture(4, 4);
    fill(texture.Get(), pattern(4, 4));
    // The library's context is released, so the application's contexts are made current over none.
    ASSERT_EQ(wglMakeCurrent(nullptr, nullptr), 1);
    for (const bool registeredAgainFirst : {false, true}) {
        SCOPED_TRACE(registeredAgainFirst ? "registered again first" : "locked first");
        // Each pass destroys the previous pass's context and makes a fresh one.
        makeApplicationContext();
        const Registered r = registerTexture(device, texture.Get(), WGL_ACCESS_READ_WRITE_NV);
        ASSERT_EQ(lock(device, {r.object}), 1) << GetLastError();
        ASSERT_EQ(unlock(device, {r.object}), 1) << GetLastError();
        // The texture is cleared green after the unlock, so a lock that copied in would replace
        // the green with the pattern.
        clearTexture(r.name, 4, 4, kGreen, kGreen);

        // Every vertex array named 1 to 63 is deleted, the mark among them; names from 64 up are
        // not checked.
        for (GLuint name = 1; name < 64; ++name)
            if (isVertexArray(name)) deleteVertexArrays(1, &name);
        Registered again{};
        // In the second pass a new object registers before the failing lock, in the first after
        // it; in both it copies the pattern in.
        if (registeredAgainFirst) again = registerTexture(device, texture.Get(), WGL_ACCESS_READ_ONLY_NV);
        SetLastError(0);
        EXPECT_EQ(lock(device, {r.object}), 0);
        EXPECT_EQ(GetLastError(), ERROR_LOCK_FAILED);
        EXPECT_EQ(glPixels(r.name, 4, 4), kAllGreen);
        EXPECT_EQ(gl_.getError(), static_cast<GLenum>(GL_NO_ERROR)) << "the library raised no OpenGL error";
        if (!registeredAgainFirst) again = registerTexture(device, texture.Get(), WGL_ACCESS_READ_ONLY_NV);
        EXPECT_EQ(lock(device, {again.object}), 1) << GetLastError();
        EXPECT_EQ(glPixels(again.name, 4, 4), pattern(4, 4));
        EXPECT_EQ(unlock(device, {again.object}), 1) << GetLastError();
    }
}

// An object registered in the library's context while it was current through WGL copies there when the
// application has since made its own EGL context current directly: never into the application's texture of
// the same name. Over a GLX context the library makes no switch (GLX cannot tell one destroyed while current,
// which the switch would free): the lock fails with 170 and nothing changes until the thread lets it go.
TEST_P(DxInteropApplicationContext, ObjectsOfTheLibrarysContextCopyThereWhileTheApplicationsIsCurrent) {
    const HANDLE device = openDevice();
    auto texture = makeTexture(4, 4);
    fill(texture.Get(), pattern(4, 4));
    // Registered in the library's context, which is current since SetUp.
    const Registered r = registerTexture(device, texture.Get(), WGL_ACCESS_READ_WRITE_NV);
    // The application's context becomes current, and its first texture, named like r.name, is
    // cleared green.
    makeApplicationContext();
    makeGreenTexture(r.name);

    if (GetParam() == AppGlApi::Glx) {
        SetLastError(0);
        // Once the application lets its context go, the lock finds the library's context current
        // nowhere and copies into it. Reading that texture back needs the library's context made
        // current.
        EXPECT_EQ(lock(device, {r.object}), 0);
        EXPECT_EQ(GetLastError(), ERROR_BUSY);
        EXPECT_EQ(app_->current(), app_->mine()) << "the application's context stays";
        EXPECT_EQ(glPixels(r.name, 4, 4), kAllGreen);
        ASSERT_TRUE(app_->release());
        EXPECT_EQ(lock(device, {r.object}), 1) << GetLastError();
        EXPECT_EQ(unlock(device, {r.object}), 1) << GetLastError();
        ASSERT_EQ(wglMakeCurrent(context_->dc, context_->context), 1) << GetLastError();
        EXPECT_EQ(glPixels(r.name, 4, 4), pattern(4, 4)) << "the lock copied into the library's texture";
        return;
    }
    // With EGL the lock succeeds, and the application's texture of the same name stays green.
    // After the unlock the application's context is current again.
    EXPECT_EQ(lock(device, {r.object}), 1) << GetLastError();
    EXPECT_EQ(glPixels(r.name, 4, 4), kAllGreen);
    EXPECT_EQ(unlock(device, {r.object}), 1) << GetLastError();
    EXPECT_EQ(app_->current(), app_->mine()) << "the application's context is given back";
    EXPECT_EQ(d3dPixels(texture.Get()), pattern(4, 4));
    ASSERT_EQ(wglMakeCurrent(context_->dc, context_->context), 1) << GetLastError();
    EXPECT_EQ(glPixels(r.name, 4, 4), pattern(4, 4)) << "the lock copied into the library's texture";
}

// The first registering in the application's context marks it with a vertex array of the library's, which
// exists only once bound: the application's own vertex array is the one bound afterwards.
TEST_P(DxInteropApplicationContext, MarkingTheContextLeavesTheApplicationsVertexArrayBound) {
    PFNGLGENVERTEXARRAYSPROC genVertexArrays = nullptr;
    PFNGLBINDVERTEXARRAYPROC bindVertexArray = nullptr;
    PFNGLISVERTEXARRAYPROC isVertexArray = nullptr;
    resolve(genVertexArrays, "glGenVertexArrays");
    resolve(bindVertexArray, "glBindVertexArray");
    resolve(isVertexArray, "glIsVertexArray");
    const HANDLE device = openDevice();
    auto texture = makeTexture(4, 4);
    makeApplicationContext();
    GLuint own = 0;
    genVertexArrays(1, &own);
    bindVertexArray(own);
    // Counts the names 1 to 63 that glIsVertexArray reports in the current context.
    const auto vertexArrays = [&] {
        int count = 0;
        for (GLuint name = 1; name < 64; ++name) count += isVertexArray(name) ? 1 : 0;
        return count;
    };
    const int before = vertexArrays();

    // This is the first registering in this context, so the count rises by the mark.
    registerTexture(device, texture.Get(), WGL_ACCESS_READ_WRITE_NV);
    ASSERT_GT(vertexArrays(), before) << "registering marked the context";
    GLint bound = -1;
    // The application's vertex array is still the one bound after registering.
    gl_.getIntegerv(GL_VERTEX_ARRAY_BINDING, &bound);
    EXPECT_EQ(bound, static_cast<GLint>(own));
    EXPECT_EQ(gl_.getError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Each instance is named after its API through nameOf.
INSTANTIATE_TEST_SUITE_P(OpenGl32, DxInteropApplicationContext, ::testing::Values(AppGlApi::Egl, AppGlApi::Glx),
                         [](const auto& param) { return std::string(nameOf(param.param)); });

// A context the application makes at the address of an EGL context it destroyed, with objects registered
// there, is not the registering context: it lacks the mark, even when its own first vertex array gets the
// mark's name. Found current nowhere, it is made current on the calling thread for the look, and the thread
// gets back exactly what it had; the objects then fail with 167, unregister, and go with their device. Found
// current on another thread, they fail with 170 until it is let go. The address reuse is the heap's, as a
// new process has it: each case runs in a process of its own.
struct ReuseCase {
    // The suffix of the test's name.
    const char* name;
    bool lockedBefore;  // locked before the registering context was destroyed
    // The call that meets the object after its context was destroyed.
    enum Step { Lock, Unlock, Unregister, Close } step;
    // Which context is current on the calling thread when the step runs: the library's, a further
    // application context, none, or the new context itself.
    enum Here { LibraryContext, AnotherApplicationContext, NoContext, TheNewContext } here;
    bool currentOnAnotherThread;  // the new context, while the step first runs
    bool vertexArrayOfTheMarksName;  // the new context's first vertex array, unlabelled
};

// Only EGL contexts are made here, and made_ keeps them until TearDown.
class DxInteropReusedAddress : public DxInterop, public ::testing::WithParamInterface<ReuseCase> {
protected:
    // claimFirstUse runs before the base set-up. When the base set-up does not run, context_ stays
    // null and TearDown skips the base TearDown. The three vertex-array functions are resolved
    // while the library's context is current.
    void SetUp() override {
        zirktest::claimFirstUse("A context made at a destroyed one's address", "the heap's free blocks");
        DxInterop::SetUp();
        if (HasFatalFailure()) return;
        resolve(isVertexArray_, "glIsVertexArray");
        resolve(genVertexArrays_, "glGenVertexArrays");
        resolve(bindVertexArray_, "glBindVertexArray");
    }
    void TearDown() override {
        // The application's contexts are destroyed before the base TearDown runs.
        made_.clear();
        // A test refused for want of a process of its own set nothing up.
        if (context_) DxInterop::TearDown();
    }

    // An application's EGL context, current on this thread, kept until the test ends.
    ApplicationGlContext& make() {
        // The returned reference stays valid while the context is in made_, because a unique_ptr's
        // object does not move when the vector grows; pop_back destroys it.
        made_.push_back(std::make_unique<ApplicationGlContext>(AppGlApi::Egl));
        EXPECT_EQ(made_.back()->error(), "");
        return *made_.back();
    }

    // Contexts made and destroyed until one lands at `address`, which is kept; null when none did within a
    // generous bound.
    ApplicationGlContext* makeContextAt(void* address) {
        // Each miss is destroyed at once, freeing its memory for the next attempt. After 256
        // misses the function gives up with null. The hit stays in made_ until TearDown.
        for (int attempt = 0; attempt < 256; ++attempt) {
            ApplicationGlContext& made = make();
            if (made.mine().context == address) return &made;
            made_.pop_back();
        }
        return nullptr;
    }

    // The vertex array registering left in the current context: its only one.
    GLuint markName() {
        // Names run from 1 to 63, lowest first, with 0 when none exists. Right after the first
        // registering in a fresh context, the mark is that context's only vertex array.
        for (GLuint name = 1; name < 64; ++name)
            if (isVertexArray_(name)) return name;
        return 0;
    }

    // Each enum value maps to one call; a value outside them gives 0.
    BOOL step(ReuseCase::Step s, HANDLE device, HANDLE object) {
        switch (s) {
        case ReuseCase::Lock: return lock(device, {object});
        case ReuseCase::Unlock: return unlock(device, {object});
        case ReuseCase::Unregister: return unregister_(device, object);
        case ReuseCase::Close: return close_(device);
        }
        return 0;
    }

    // AddRef then Release returns the count as it was: 3 before becomes 4, and Release returns 3.
    static ULONG references(ID3D11Texture2D* texture) {
        texture->AddRef();
        return texture->Release();
    }

    PFNGLISVERTEXARRAYPROC isVertexArray_ = nullptr;
    PFNGLGENVERTEXARRAYSPROC genVertexArrays_ = nullptr;
    PFNGLBINDVERTEXARRAYPROC bindVertexArray_ = nullptr;
    std::vector<std::unique_ptr<ApplicationGlContext>> made_;
};

TEST_P(DxInteropReusedAddress, ObjectsOfTheDestroyedContextFailAndAreReleased) {
    const ReuseCase& c = GetParam();
    const HANDLE device = openDevice();
    auto texture = makeTexture(4, 4);
    fill(texture.Get(), pattern(4, 4));
    // The count is taken before registering and must be met again once the registration's
    // reference is gone.
    const ULONG referencesBefore = references(texture.Get());
    // No context is current, so context A is made current over none.
    ASSERT_EQ(wglMakeCurrent(nullptr, nullptr), 1);

    // A: registers, maybe locks, and is destroyed.
    auto registering = std::make_unique<ApplicationGlContext>(AppGlApi::Egl);
    ASSERT_EQ(registering->error(), "");
    // The address of A's context, which a later context must reuse.
    void* const address = registering->mine().context;
    const Registered r = registerTexture(device, texture.Get(), WGL_ACCESS_READ_WRITE_NV);
    // The mark that registering left in A; 0 would mean no vertex array was found.
    const GLuint mark = markName();
    ASSERT_NE(mark, 0u);
    if (c.lockedBefore) {
        ASSERT_EQ(lock(device, {r.object}), 1) << GetLastError();
    }
    // Destroys A while the object is still registered, and locked when lockedBefore is set.
    registering.reset();

    // C: at A's address, with a texture of the registered name, and maybe a vertex array of the mark's name.
    ApplicationGlContext* const reused = makeContextAt(address);
    ASSERT_NE(reused, nullptr) << "no context was made at the destroyed one's address";
    makeGreenTexture(r.name);
    // C gets a vertex array whose name equals the mark's but is not the mark, which shows that a
    // name alone does not count.
    if (c.vertexArrayOfTheMarksName) {
        GLuint array = 0;
        genVertexArrays_(1, &array);
        bindVertexArray_(array);  // which makes it
        bindVertexArray_(0);
        ASSERT_EQ(array, mark);
    }
    // The calling thread's current context is then set as `here` says. C is released in every case
    // but TheNewContext; then the library's context is made current, a further EGL context is
    // made, or none is left.
    if (c.here != ReuseCase::TheNewContext) {
        ASSERT_TRUE(reused->release());
    }
    if (c.here == ReuseCase::LibraryContext) {
        ASSERT_EQ(wglMakeCurrent(context_->dc, context_->context), 1) << GetLastError();
    } else if (c.here == ReuseCase::AnotherApplicationContext) {
        make();
    }
    // What C's wrapper reports as current on this thread, compared after each step.
    const CurrentGl before = reused->current();

    if (c.currentOnAnotherThread) {
        // holder makes C current on its own thread and reports that through `current`, then waits
        // on `done` before releasing C.
        std::promise<bool> current;
        std::promise<void> done;
        std::thread holder([&] {
            current.set_value(reused->makeCurrent());
            done.get_future().wait();
            reused->release();
        });
        // Its destructor lets the holder go and joins it, also when an ASSERT below returns early;
        // a std::thread destroyed while still joinable calls std::terminate.
        struct Join {
            std::promise<void>& done;
            std::thread& holder;
            ~Join() {
                done.set_value();
                holder.join();
            }
        } join{done, holder};
        ASSERT_TRUE(current.get_future().get());
        SetLastError(0);
        // While C is current on another thread the step fails with ERROR_BUSY and leaves this
        // thread's context as it was. After the block the holder has released C, so C is current
        // nowhere.
        EXPECT_EQ(step(c.step, device, r.object), 0);
        EXPECT_EQ(GetLastError(), ERROR_BUSY) << "current on another thread";
        EXPECT_EQ(reused->current(), before);
    }

    SetLastError(0);
    // Unregister and Close succeed and release the object. Lock and Unlock fail with
    // ERROR_LOCK_FAILED, and the object then unregisters, since the failure left it unlocked.
    const bool releases = c.step == ReuseCase::Unregister || c.step == ReuseCase::Close;
    EXPECT_EQ(step(c.step, device, r.object), releases ? 1 : 0);
    if (!releases) {
        EXPECT_EQ(GetLastError(), ERROR_LOCK_FAILED);
        EXPECT_EQ(unregister_(device, r.object), 1) << GetLastError();
    }
    // The object is gone on every path, so TearDown must not unregister it.
    forget(r.object);
    EXPECT_EQ(reused->current(), before) << "the thread's own context and surfaces are given back";
    if (c.here == ReuseCase::LibraryContext) {
        EXPECT_EQ(wglGetCurrentContext(), context_->context);
        EXPECT_EQ(wglGetCurrentDC(), context_->dc);
    }

    // The Direct3D texture is the application's alone again, and nothing reached the new context's texture.
    EXPECT_EQ(references(texture.Get()), referencesBefore);
    win32::testing::clearD3D11Misuses();
    EXPECT_EQ(d3dPixels(texture.Get()), pattern(4, 4));
    EXPECT_EQ(misuseCount(win32::testing::D3D11MisuseKind::LockedResourceUsed), 0u);
    // C is made current to read its texture, which must still be green.
    ASSERT_TRUE(reused->makeCurrent());
    EXPECT_EQ(glPixels(r.name, 4, 4), kAllGreen);
    // When the step was not Close, the device has no objects left and closes.
    if (c.step != ReuseCase::Close) {
        EXPECT_EQ(close_(device), 1) << GetLastError();
    }
}

// Each case's test is named by its name field.
INSTANTIATE_TEST_SUITE_P(
    OpenGl32, DxInteropReusedAddress,
    ::testing::Values(
        ReuseCase{"LockWithTheLibrarysContextHere", false, ReuseCase::Lock, ReuseCase::LibraryContext, false, true},
        ReuseCase{"UnlockWithAnotherApplicationContextHere", true, ReuseCase::Unlock,
                  ReuseCase::AnotherApplicationContext, false, true},
        ReuseCase{"UnregisterOfALockedObjectWithNoContextHere", true, ReuseCase::Unregister, ReuseCase::NoContext,
                  false, false},
        ReuseCase{"CloseOfTheDeviceOfALockedObject", true, ReuseCase::Close, ReuseCase::NoContext, false, true},
        ReuseCase{"LockWhileCurrentOnAnotherThreadThenNowhere", false, ReuseCase::Lock, ReuseCase::LibraryContext,
                  true, true},
        ReuseCase{"UnlockWhileCurrentOnAnotherThreadThenNowhere", true, ReuseCase::Unlock, ReuseCase::NoContext,
                  true, false},
        ReuseCase{"LockWhereTheNewContextIsCurrent", false, ReuseCase::Lock, ReuseCase::TheNewContext, false, true}),
    [](const auto& param) { return std::string(param.param.name); });

class DxInteropShared : public DxInterop {
protected:
    // It asks the texture's IDXGIResource interface for the shared handle; the texture must be
    // made with D3D11_RESOURCE_MISC_SHARED.
    static HANDLE sharedHandleOf(ID3D11Texture2D* texture) {
        HANDLE handle = nullptr;
        EXPECT_EQ(ComRef<ID3D11Texture2D>(texture).As<IDXGIResource>()->GetSharedHandle(&handle), S_OK);
        return handle;
    }
    // Cuts the texture's shared-memory object short, as a misbehaving peer could.
    static void truncate(HANDLE handle) {
        // The path ends in the handle as 16 lowercase hex digits: handle 0x1f0 gives a name ending
        // in 00000000000001f0. The file is cut to 64 bytes, while a 64 by 64 texture's pixels
        // alone take 16384.
        char path[64];
        std::snprintf(path, sizeof path, "/dev/shm/zirk.map.l.zirk.tex.%016llx",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
        // A failed ASSERT here returns from truncate only.
        const int fd = ::open(path, O_RDWR);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(ftruncate(fd, 64), 0);
        ::close(fd);
    }
};

TEST_F(DxInteropShared, ASharedTextureCarriesTheImageToItsOtherOpeners) {
    const HANDLE device = openDevice();
    constexpr UINT kWidth = 16, kHeight = 8;
    // A shared texture, so that another device can open it by its handle.
    auto texture = makeTexture(kWidth, kHeight, DXGI_FORMAT_R8G8B8A8_TYPELESS, D3D11_RESOURCE_MISC_SHARED);
    const Registered r = registerTexture(device, texture.Get(), WGL_ACCESS_WRITE_DISCARD_NV);
    ASSERT_EQ(lock(device, {r.object}), 1) << GetLastError();
    // Cleared blue with row 0 red; the write-discard unlock copies it out.
    clearTexture(r.name, kWidth, kHeight, kBlue, kRed);
    ASSERT_EQ(unlock(device, {r.object}), 1) << GetLastError();

    ComRef<ID3D11DeviceContext> peerContext;
    // A second device opens the texture by its shared handle and reads it through its own context.
    auto peer = makeDevice(&peerContext);
    ComRef<ID3D11Texture2D> opened;
    ASSERT_EQ(peer->OpenSharedResource(sharedHandleOf(texture.Get()), IID_ID3D11Texture2D,
                                       reinterpret_cast<void**>(opened.ReleaseAndGetAddressOf())),
              S_OK);
    const auto pixels = readPixels(peer.Get(), peerContext.Get(), opened.Get());
    ASSERT_EQ(pixels.size(), std::size_t{kWidth} * kHeight);
    // Column 5 of each row is checked: index 5 (row 0) must be red and index 21 (row 1) blue.
    for (UINT y = 0; y < kHeight; ++y) EXPECT_EQ(pixels[y * kWidth + 5], y == 0 ? kRed : kBlue) << y;
}

TEST_F(DxInteropShared, ATextureCutShortByAPeerFailsToLockAndUnlockWithoutCrashing) {
    const HANDLE device = openDevice();
    auto texture = makeTexture(64, 64, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_RESOURCE_MISC_SHARED);
    auto intact = makeTexture(4, 4);
    const Registered cut = registerTexture(device, texture.Get(), WGL_ACCESS_READ_WRITE_NV);
    const Registered whole = registerTexture(device, intact.Get(), WGL_ACCESS_READ_WRITE_NV);
    // The lock comes before the cut, so its copy in succeeds.
    ASSERT_EQ(lock(device, {cut.object}), 1) << GetLastError();
    truncate(sharedHandleOf(texture.Get()));

    // The unlock's copy is lost: the object ends unlocked all the same, with the error.
    EXPECT_EQ(unlock(device, {cut.object}), 0);
    EXPECT_EQ(GetLastError(), ERROR_LOCK_FAILED);
    // The second unlock answers ERROR_NOT_LOCKED, which shows the first left the object unlocked.
    EXPECT_EQ(unlock(device, {cut.object}), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);

    // A lock fails and leaves every object of the call unlocked, the intact one too.
    win32::testing::clearD3D11Misuses();
    EXPECT_EQ(lock(device, {whole.object, cut.object}), 0);
    EXPECT_EQ(GetLastError(), ERROR_LOCK_FAILED);
    // Reading the intact texture without a misuse shows that `whole` was not left locked.
    d3dPixels(intact.Get());
    EXPECT_EQ(misuseCount(win32::testing::D3D11MisuseKind::LockedResourceUsed), 0u);
    EXPECT_EQ(lock(device, {whole.object}), 1);
    EXPECT_EQ(unlock(device, {whole.object}), 1);
    // `cut` unregisters; `whole` stays for TearDown.
    EXPECT_EQ(unregister_(device, cut.object), 1);
    forget(cut.object);
}

TEST_F(DxInterop, ATestCanMakeEachCallFailWithAChosenError) {
    const HANDLE device = openDevice();
    auto texture = makeTexture(2, 2);
    const Registered r = registerTexture(device, texture.Get(), WGL_ACCESS_READ_WRITE_NV);
    const GLuint name = newTextureName();
    // The open case sets this handle and the close case closes it, so the cases must run in table
    // order.
    HANDLE opened = nullptr;
    struct Case {
        const char* call;
        std::function<bool()> run;  // true when the call succeeded
    };
    // Order matters: open comes before close, lock before unlock, and the unregister of r after
    // the unlock. The register case records its object for TearDown each time it succeeds.
    const Case cases[] = {
        {"wglDXOpenDeviceNV", [&] { return (opened = open_(device_.Get())) != nullptr; }},
        {"wglDXRegisterObjectNV",
         [&] {
             HANDLE object = register_(device, texture.Get(), name, GL_TEXTURE_2D, WGL_ACCESS_READ_ONLY_NV);
             if (object) {
                 objects_.push_back(object);
                 objectDevices_.push_back(device);
             }
             return object != nullptr;
         }},
        {"wglDXLockObjectsNV", [&] { return lock(device, {r.object}) == 1; }},
        {"wglDXUnlockObjectsNV", [&] { return unlock(device, {r.object}) == 1; }},
        {"wglDXUnregisterObjectNV", [&] { return unregister_(device, r.object) == 1; }},
        {"wglDXCloseDeviceNV", [&] { return close_(opened) == 1; }},
    };
    // The injected failure must set this error. GetLastError is cleared to 0 before each run, so a
    // stale value cannot match.
    constexpr DWORD kChosen = 0x1234;
    for (const Case& c : cases) {
        // The test expects the next run to fail with kChosen and the run after it to do its work.
        win32::testing::failNextCalls(c.call, kChosen);
        SetLastError(0);
        EXPECT_FALSE(c.run()) << c.call;
        EXPECT_EQ(GetLastError(), kChosen) << c.call;
        // Nothing happened: the same call now does its work.
        EXPECT_TRUE(c.run()) << c.call << " " << GetLastError();
    }
    // r was unregistered by its own case, so TearDown must not unregister it again.
    forget(r.object);
}

}  // namespace
