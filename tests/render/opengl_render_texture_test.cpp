// The OpenGL back end's render textures on Mesa: plain ones drawn into and read back, and ones shared with
// Direct3D 11 through the WGL_NV_DX_interop2 double of the test functions, on a real software Direct3D 11
// back end.
#include "render/BackendFactory.h"
#include "render/ICamera.h"
#include "render/IEntity.h"
#include "render/IRenderPass.h"
#include "render/Image.h"
#include "render/TextureRef.h"
#include "render/common/CompositorTextureCheck.h"
#include "render/d3d11/Backend_D3D.h"
#include "render/opengl/GlFunctions.h"
#include "render/opengl/GlObjects.h"
#include "render/opengl/RenderTexture_OGL.h"
#include "RuntimeCommon/SystemUtils.h"
#include "support/LogCapture.h"

#include "GlFixture.h"
#include "GlTargets.h"

#include "support/Expect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zirktest;
using Zirk::RenderTexture_OGL;
using Zirk::SharedTextureAccess;
using Zirk::Texture_OGL;

// The message that both createRenderTexture and openSharedRenderTexture throw when the extension
// test fails; the cases below compare it in full, so any change of wording breaks them.
const char* const kNotSupported = "WGL_NV_DX_interop2 extension not supported";

// The reference form of dynamic_cast throws std::bad_cast instead of returning null, so a back end
// that made another class fails the test at the cast.
RenderTexture_OGL& glRenderTexture(const std::shared_ptr<Zirk::IRenderTexture>& texture) {
    return dynamic_cast<RenderTexture_OGL&>(*texture);
}

// Reaches the GL texture wrapped by the render texture, whose GL name and size the tests compare
// with the interop registration.
Texture_OGL& glTextureOf(const std::shared_ptr<Zirk::IRenderTexture>& texture) {
    return dynamic_cast<Texture_OGL&>(*texture->texture());
}

// The ID3D11Texture2D behind a Direct3D render texture.
void* d3dTextureOf(Zirk::IRenderTexture& texture) {
    // The native texture is reached through the compositor record of a texture reference; the
    // tests only compare the pointer it returns.
    const auto reference = texture.texture()->createTextureRef();
    return Zirk::compositorTextureCast<Zirk_DX11Texture>(*reference->texture).texture;
}

// The texture stays bound to GL_TEXTURE_2D afterwards, and the query reads the state of the
// context current on the calling thread.
GLint texParameter(GLuint name, GLenum parameter) {
    GLint value = 0;
    testGl<void(APIENTRY*)(GLenum, GLuint)>("glBindTexture")(GL_TEXTURE_2D, name);
    testGl<void(APIENTRY*)(GLenum, GLenum, GLint*)>("glGetTexParameteriv")(GL_TEXTURE_2D, parameter, &value);
    return value;
}

// The pixel at x and y counted from the top of a framebuffer of the given height.
Rgba framebufferPixel(GLuint framebuffer, int x, int yFromTop, int height) {
    Rgba pixel{};
    testGl<void(APIENTRY*)(GLenum, GLuint)>("glBindFramebuffer")(GL_READ_FRAMEBUFFER, framebuffer);
    testGl<void(APIENTRY*)(GLenum, GLint)>("glPixelStorei")(GL_PACK_ALIGNMENT, 1);
    // GL counts rows from the bottom, so the row is flipped: in a framebuffer 2 high, row 0 from
    // the top is GL row 2 - 1 - 0 = 1, and row 1 from the top is GL row 0.
    testGl<void(APIENTRY*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*)>("glReadPixels")(
        x, height - 1 - yFromTop, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
    // Puts the default framebuffer back as the read framebuffer, so later reads in a test do not
    // come from this one by accident.
    testGl<void(APIENTRY*)(GLenum, GLuint)>("glBindFramebuffer")(GL_READ_FRAMEBUFFER, 0);
    return pixel;
}

// The fixture runs GlTest's setup first, then clears the interop double, so counts such as
// devicesOpened start at zero in each test.
class GlRenderTextureTest : public GlTest {
protected:
    void SetUp() override {
        GlTest::SetUp();
        wglfake::reset();
    }
    // Hooks capture locals of the test that set them by reference, so one left installed would run
    // against a finished test's stack in the next test.
    void TearDown() override { wglfake::setHook(nullptr); }

    // Nothing of a render texture is left: every GL name made was deleted, no registration or interop
    // device is open, the back end holds no interop record, and the double saw no misuse.
    void expectNothingLeft(TestGlBackend& backend) {
        // Generation and deletion are compared only as counts, so a test that calls resetGlCalls
        // must do so before it makes what it later releases.
        EXPECT_EQ(glCallCount("glGenTextures"), glCallCount("glDeleteTextures"));
        EXPECT_EQ(glCallCount("glGenFramebuffers"), glCallCount("glDeleteFramebuffers"));
        EXPECT_EQ(wglfake::registrationsOpen(), 0);
        EXPECT_EQ(wglfake::devicesOpen(), 0);
        // interopInfo is a weak pointer, so it expires only when no shared texture still holds the
        // back end's interop record.
        EXPECT_TRUE(backend.interopInfo().expired());
        EXPECT_EQ(wglfake::misuses(), 0);
    }
};

// ---- plain render textures

TEST_F(GlRenderTextureTest, PlainOneIsAGlTextureWithoutInteropOrLock) {
    auto backend = makeBackend(true);
    // With no extensions at all, a plain texture must never ask for the extension string; the zero
    // call count below checks this.
    wglfake::setExtensions("");  // not needed for a plain one
    // Its storage is made without data: a bound unpack buffer would be read. The application's context keeps
    // its unpack state.
    const LeftUnpackState left;
    auto texture = backend->createRenderTexture(5, 3, SharedTextureAccess::None);
    EXPECT_EQ(left.changes(), "");
    // Restored before the ASSERT below, because a failing ASSERT returns early and would leave the
    // context's unpack state changed for later tests.
    left.putBack();
    ASSERT_TRUE(texture);
    EXPECT_FALSE(texture->lockable());
    EXPECT_FALSE(texture->sharedInfo().engaged());
    EXPECT_EQ(glRenderTexture(texture).sharedData(), nullptr);
    EXPECT_EQ(texture->size(), glm::ivec2(5, 3));
    EXPECT_EQ(glTextureOf(texture).type(), Zirk::GlTextureType::Texture2D);
    EXPECT_EQ(glCallCount("wglGetExtensionsStringEXT"), 0);
    EXPECT_EQ(wglfake::devicesOpened(), 0);
    // A plain one has exactly one completeness check; shared ones skip it, as the test of shared
    // textures checks.
    EXPECT_EQ(glCallCount("glCheckFramebufferStatus"), 1);

    const GLuint name = glTextureOf(texture).glName();
    // Plain textures get linear filtering and edge clamping, and shared ones set the same four
    // parameters.
    EXPECT_EQ(texParameter(name, GL_TEXTURE_MAG_FILTER), GL_LINEAR);
    EXPECT_EQ(texParameter(name, GL_TEXTURE_MIN_FILTER), GL_LINEAR);
    EXPECT_EQ(texParameter(name, GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
    EXPECT_EQ(texParameter(name, GL_TEXTURE_WRAP_T), GL_CLAMP_TO_EDGE);
    // A texture that is not lockable throws on lock instead of ignoring the call.
    EXPECT_EQ(messageOf([&] { texture->renderTextureLock(); }), "lock called on wrong item");

    // Dropping the last reference runs the deletions that expectNothingLeft counts.
    texture.reset();
    expectNothingLeft(*backend);
}

// Drawn into by one pass, read back, then sampled by a second pass into a target of the test.
TEST_F(GlRenderTextureTest, PlainOneIsDrawnIntoAndSampled) {
    auto backend = makeBackend(false);
    auto renderTexture = backend->createRenderTexture(2, 2, SharedTextureAccess::None);
    auto image = backend->createTexture();
    // Top row red then green, bottom row blue then white.
    Zirk::Image quadrants(Zirk::kPixelFormatRGBA8, Zirk::ImageSize{2, 2}, 1);
    // Four bytes per RGBA pixel and two pixels per row, row by row from the top: 16 bytes fill the
    // single 2 by 2 layer exactly.
    const std::uint8_t bytes[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    std::copy(std::begin(bytes), std::end(bytes), quadrants.layer(0));
    image->loadImage(quadrants);

    auto into = renderTexture->createRenderPass();
    ASSERT_TRUE(into);
    EXPECT_EQ(into->target(), renderTexture);
    into->addCamera(wholeTargetCamera(*backend));
    into->addEntity(texturedQuad(*backend, image));
    // Mode 0 draws the entities; the clear mode 1 is used at the end of this test.
    into->executeAndWait(0);
    const GLuint framebuffer = glRenderTexture(renderTexture).framebufferName();
    // The top row of the image must come out at the top of the framebuffer, so no vertical flip
    // happens between upload and draw.
    EXPECT_EQ(framebufferPixel(framebuffer, 0, 0, 2), (Rgba{255, 0, 0, 255})) << "top left";
    EXPECT_EQ(framebufferPixel(framebuffer, 1, 0, 2), (Rgba{0, 255, 0, 255})) << "top right";
    EXPECT_EQ(framebufferPixel(framebuffer, 0, 1, 2), (Rgba{0, 0, 255, 255})) << "bottom left";
    EXPECT_EQ(framebufferPixel(framebuffer, 1, 1, 2), (Rgba{255, 255, 255, 255})) << "bottom right";

    auto target = std::make_shared<FramebufferTarget>(backend, 2, 2);
    auto sampling = target->createRenderPass();
    sampling->addCamera(wholeTargetCamera(*backend));
    sampling->addEntity(texturedQuad(*backend, renderTexture->texture()));
    sampling->executeAndWait(0);
    EXPECT_EQ(framebufferPixel(target->framebufferName(), 0, 0, 2), (Rgba{255, 0, 0, 255})) << "top left";
    EXPECT_EQ(framebufferPixel(target->framebufferName(), 1, 1, 2), (Rgba{255, 255, 255, 255})) << "bottom right";
    // Sampling a plain render texture never touches the interop lock.
    EXPECT_EQ(glCallCount("wglDXLockObjectsNV"), 0);

    // A clear-mode pass clears to the render texture's colour.
    renderTexture->setClearColor({0.0f, 0.0f, 1.0f, 1.0f});
    renderTexture->createRenderPass()->executeAndWait(1);
    // The top right pixel was green after the draw; the clear pass with no entities makes it the
    // clear colour, blue.
    EXPECT_EQ(framebufferPixel(framebuffer, 1, 0, 2), (Rgba{0, 0, 255, 255}));
}

// A 0 by 0 texture makes an incomplete framebuffer; so does opening a shared texture with access None,
// which ignores the description and never asks the interop.
TEST_F(GlRenderTextureTest, IncompleteFramebufferIsRefusedAndReleased) {
    auto backend = makeBackend(false);
    const std::function<void()> cases[] = {
        [&] { backend->createRenderTexture(0, 0, SharedTextureAccess::None); },
        [&] { backend->openSharedRenderTexture(Zirk::SharedTextureInfo{}, SharedTextureAccess::None); },
    };
    for (const auto& make : cases) {
        resetGlCalls();
        // messageOf returns the text of what the call threw, so each case must throw for the
        // checks below to pass.
        const std::string text = messageOf(make);
        // GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT, named by the framebuffer that was bound for the check.
        EXPECT_EQ(text.rfind("Incomplete framebuffer: ", 0), 0u) << text;
        // 36054 is the decimal value of the status named above; the ", " in front of it separates
        // it from the framebuffer's name in the message.
        EXPECT_NE(text.find(", 36054"), std::string::npos) << text;
        // A name of 0 would mean the check ran on the default framebuffer and not on the one just
        // made.
        EXPECT_EQ(text.find("Incomplete framebuffer: 0,"), std::string::npos) << text;
        // Exactly one texture and one framebuffer are made before the check fails, and
        // expectNothingLeft then proves that both were deleted.
        EXPECT_EQ(glCallCount("glGenTextures"), 1);
        EXPECT_EQ(glCallCount("glGenFramebuffers"), 1);
        // Opening with access None takes the plain path, so the extension is not queried even for
        // a shared description.
        EXPECT_EQ(glCallCount("wglGetExtensionsStringEXT"), 0);
        expectNothingLeft(*backend);
    }
}

// ---- shared render textures

TEST(GlInteropAccess, EachAccessMapsToItsRegistrationAccess) {
    // Read, Write and ReadWrite map to 0, 2 and 1, the read-only, write-discard and read-write
    // values of WGL_NV_DX_interop, which the registrations in the next test expect.
    EXPECT_EQ(Zirk::dxInteropAccess(SharedTextureAccess::Read), 0u);
    EXPECT_EQ(Zirk::dxInteropAccess(SharedTextureAccess::Write), 2u);
    EXPECT_EQ(Zirk::dxInteropAccess(SharedTextureAccess::ReadWrite), 1u);
    // The integers 0, 4 and -1 all throw with the raw integer in the message, so the value cast
    // from 0 has no interop access.
    for (int value : {0, 4, -1}) {
        EXPECT_EQ(messageOf([&] { Zirk::dxInteropAccess(static_cast<SharedTextureAccess>(value)); }),
                  "Unknown access specifier: " + std::to_string(value));
    }
}

TEST_F(GlRenderTextureTest, SharedOneIsADirect3DTextureRegisteredWithItsAccess) {
    auto backend = makeBackend(false);
    struct Case {
        SharedTextureAccess access;
        GLenum registered;
    };
    for (const Case& c : {Case{SharedTextureAccess::Read, 0u}, Case{SharedTextureAccess::Write, 2u},
                          Case{SharedTextureAccess::ReadWrite, 1u}}) {
        SCOPED_TRACE(Zirk::sharedTextureAccessName(c.access));
        // Reset for each case, so that the registration list holds only this texture's entry and
        // the call counts cover only this creation.
        wglfake::reset();
        resetGlCalls();
        auto texture = backend->createRenderTexture(5, 3, c.access);
        ASSERT_TRUE(texture);
        EXPECT_TRUE(texture->lockable());
        EXPECT_FALSE(texture->locked());
        EXPECT_EQ(texture->size(), glm::ivec2(5, 3));
        auto* shared = glRenderTexture(texture).sharedData();
        ASSERT_NE(shared, nullptr);
        ASSERT_TRUE(shared->d3dTexture);
        EXPECT_EQ(shared->d3dTexture->size(), glm::ivec2(5, 3));
        ASSERT_TRUE(texture->sharedInfo().engaged());
        ASSERT_TRUE(shared->d3dTexture->sharedInfo().engaged());
        // The GL render texture hands out the Direct3D texture's shared description unchanged.
        EXPECT_EQ(texture->sharedInfo()->bytes, shared->d3dTexture->sharedInfo()->bytes);

        ASSERT_EQ(wglfake::registrations().size(), 1u);
        const auto registration = wglfake::registrations()[0];
        EXPECT_EQ(registration.access, c.registered);
        EXPECT_EQ(registration.type, static_cast<GLenum>(GL_TEXTURE_2D));
        EXPECT_EQ(registration.name, glTextureOf(texture).glName());
        // One registration ties together the GL name, the Direct3D texture, and the interop device
        // and handle that the shared data holds.
        EXPECT_EQ(registration.dxObject, d3dTextureOf(*shared->d3dTexture));
        EXPECT_EQ(registration.device, shared->info->device.get());
        EXPECT_EQ(registration.handle, shared->registration.get());
        // The interop device was opened on the device of the Direct3D back end that the shared
        // info holds, and that back end is the one without a display.
        EXPECT_EQ(wglfake::lastDxDevice(), shared->info->d3dBackend->device());
        EXPECT_NE(dynamic_cast<Zirk::Backend_D3D_NoDisplay*>(shared->info->d3dBackend.get()), nullptr);

        // The Direct3D side owns the storage and GL's completeness check is skipped.
        EXPECT_EQ(glCallCount("glTexImage2D"), 0);
        EXPECT_EQ(glCallCount("glCheckFramebufferStatus"), 0);
        // Two filters and two wraps, as for a plain texture, even though no storage is made on the
        // GL side.
        EXPECT_EQ(glCallCount("glTexParameteri"), 4);
        EXPECT_EQ(texParameter(registration.name, GL_TEXTURE_MIN_FILTER), GL_LINEAR);
        EXPECT_EQ(texParameter(registration.name, GL_TEXTURE_WRAP_T), GL_CLAMP_TO_EDGE);

        texture.reset();
        expectNothingLeft(*backend);
    }
}

TEST_F(GlRenderTextureTest, OpenedOneHasTheSizeAndDescriptionOfTheDirect3DTexture) {
    // A separate Direct3D back end makes the texture; the GL back end then opens it only through
    // its description, with Read access, which is registered as 0 below.
    auto d3d = Zirk::createBackend(nullptr, Zirk::kBackendFlagDirect3D);
    auto original = d3d->createRenderTexture(4, 2, SharedTextureAccess::Write);
    auto backend = makeBackend(false);
    auto opened = backend->openSharedRenderTexture(*original->sharedInfo(), SharedTextureAccess::Read);
    EXPECT_EQ(opened->size(), glm::ivec2(4, 2));
    EXPECT_EQ(glTextureOf(opened).size(), glm::ivec2(4, 2));
    ASSERT_TRUE(opened->sharedInfo().engaged());
    auto* shared = glRenderTexture(opened).sharedData();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(opened->sharedInfo()->bytes, shared->d3dTexture->sharedInfo()->bytes);
    EXPECT_EQ(opened->sharedInfo()->bytes, original->sharedInfo()->bytes);
    // Opened on the interop device, not the one that made it.
    EXPECT_NE(shared->info->d3dBackend, d3d);
    // The native texture is a different object, opened from the same description.
    EXPECT_NE(d3dTextureOf(*shared->d3dTexture), d3dTextureOf(*original));
    ASSERT_EQ(wglfake::registrations().size(), 1u);
    EXPECT_EQ(wglfake::registrations()[0].access, 0u);
    opened.reset();
    expectNothingLeft(*backend);
}

// The first shared texture creates the interop record and each shared texture holds it strongly;
// the back end keeps only a weak pointer, so releasing the last one closes the device and drops
// the Direct3D back end.
TEST_F(GlRenderTextureTest, OneInteropDeviceWhileAnySharedTextureLives) {
    auto backend = makeBackend(false);
    auto first = backend->createRenderTexture(2, 2, SharedTextureAccess::Write);
    auto second = backend->createRenderTexture(3, 3, SharedTextureAccess::ReadWrite);
    auto* firstShared = glRenderTexture(first).sharedData();
    auto* secondShared = glRenderTexture(second).sharedData();
    EXPECT_EQ(firstShared->info, secondShared->info);
    EXPECT_EQ(backend->interopInfo().lock(), firstShared->info);
    EXPECT_EQ(wglfake::devicesOpened(), 1);
    // A weak pointer, so the test itself does not keep the Direct3D back end alive.
    const std::weak_ptr<Zirk::IRenderingBackend> firstD3d = firstShared->info->d3dBackend;

    // A plain one in between changes nothing.
    auto plain = backend->createRenderTexture(2, 2, SharedTextureAccess::None);
    first.reset();
    // The second texture still holds the record, so the device stays open.
    EXPECT_EQ(wglfake::devicesOpen(), 1);
    EXPECT_FALSE(firstD3d.expired());
    second.reset();
    EXPECT_EQ(wglfake::devicesOpen(), 0);
    EXPECT_TRUE(firstD3d.expired());
    EXPECT_TRUE(backend->interopInfo().expired());

    auto third = backend->createRenderTexture(2, 2, SharedTextureAccess::Write);
    // devicesOpened counts every device ever opened and devicesOpen only those still open: the
    // expired record gives way to a second device.
    EXPECT_EQ(wglfake::devicesOpened(), 2);
    EXPECT_EQ(wglfake::devicesOpen(), 1);
    EXPECT_TRUE(glRenderTexture(third).sharedData()->info->d3dBackend);

    // Another GL back end has a device of its own.
    auto other = makeBackend(false);
    auto fourth = other->createRenderTexture(2, 2, SharedTextureAccess::Write);
    EXPECT_EQ(wglfake::devicesOpen(), 2);
    EXPECT_NE(glRenderTexture(fourth).sharedData()->info, glRenderTexture(third).sharedData()->info);
    third.reset();
    fourth.reset();
    plain.reset();
    // Released before the check, because the double's open counts cover both back ends:
    // devicesOpen was 2 above.
    expectNothingLeft(*backend);
    EXPECT_TRUE(other->interopInfo().expired());
}

TEST_F(GlRenderTextureTest, TheExtensionIsAskedForEachSharedTextureAndMustStandAlone) {
    auto backend = makeBackend(false);
    struct Case {
        const char* extensions;
        bool supported;
    };
    // Only an exact, space-separated token counts: null, empty, the name without 2, a longer name,
    // and a name with a prefix are refused, while the exact name is accepted anywhere in the list,
    // even after a longer name that starts with it.
    const Case cases[] = {
        {nullptr, false},
        {"", false},
        {"WGL_NV_DX_interop", false},
        {"WGL_ARB_pbuffer WGL_NV_DX_interop2x", false},
        {"XWGL_NV_DX_interop2", false},
        {"WGL_NV_DX_interop2", true},
        {"WGL_NV_DX_interop2_more WGL_NV_DX_interop2", true},
        {"WGL_NV_DX_interop2 WGL_ARB_pbuffer", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extensions ? c.extensions : "(null)");
        wglfake::reset();
        resetGlCalls();
        wglfake::setExtensions(c.extensions);
        if (c.supported) {
            // The texture returned is a temporary, released at the end of the statement, before
            // expectNothingLeft runs.
            EXPECT_TRUE(backend->createRenderTexture(2, 2, SharedTextureAccess::Write));
        } else {
            EXPECT_EQ(messageOf([&] { backend->createRenderTexture(2, 2, SharedTextureAccess::Write); }),
                      kNotSupported);
            EXPECT_EQ(messageOf([&] {
                          backend->openSharedRenderTexture(Zirk::SharedTextureInfo{}, SharedTextureAccess::Read);
                      }),
                      kNotSupported);
            // A refusal comes before any GL texture or interop device is made.
            EXPECT_EQ(glCallCount("glGenTextures"), 0);
            EXPECT_EQ(wglfake::devicesOpened(), 0);
            // Plain ones still work.
            EXPECT_TRUE(backend->createRenderTexture(2, 2, SharedTextureAccess::None));
        }
        expectNothingLeft(*backend);
    }

    // Not remembered: a shared texture alive does not spare the next one the test.
    wglfake::reset();
    auto alive = backend->createRenderTexture(2, 2, SharedTextureAccess::Write);
    wglfake::setExtensions("WGL_NV_DX_interop");
    EXPECT_EQ(messageOf([&] { backend->createRenderTexture(2, 2, SharedTextureAccess::Write); }), kNotSupported);
    // The texture that is still alive keeps its registration while the next one is refused.
    EXPECT_EQ(wglfake::registrationsOpen(), 1);
}

// Each step that can fail releases what the steps before it made.
TEST_F(GlRenderTextureTest, FailingConstructionLeavesNothingBehind) {
    auto backend = makeBackend(false);
    struct Case {
        const char* name;
        const char* failingCall;  // of the double, or null
        SharedTextureAccess access;
        std::string expectedStart;
        int texturesMade;
        int devicesClosed;
    };
    // The counts show the order of creation: the device is opened first, then the Direct3D texture
    // is made, then the GL texture, then the registration. A failure at each step closes the
    // device only if it was opened.
    const Case cases[] = {
        {"device not opened", "wglDXOpenDeviceNV", SharedTextureAccess::Write, "null ptr of type ", 0, 0},
        {"not registered", "wglDXRegisterObjectNV", SharedTextureAccess::Write, "null ptr of type ", 1, 1},
        // The Direct3D back end refuses the access before the mapping could.
        {"unknown access", nullptr, static_cast<SharedTextureAccess>(7), "Invalid Zirk::SharedTextureAccess(7)", 0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wglfake::reset();
        resetGlCalls();
        // Only the next call of that name fails, with the given error.
        if (c.failingCall) wglfake::failNextCall(c.failingCall, win32::ERROR_NOT_ENOUGH_MEMORY);
        const std::string text = messageOf([&] { backend->createRenderTexture(2, 2, c.access); });
        EXPECT_EQ(text.rfind(c.expectedStart, 0), 0u) << text;
        EXPECT_EQ(glCallCount("glGenTextures"), c.texturesMade);
        EXPECT_EQ(glCallCount("wglDXCloseDeviceNV"), c.devicesClosed);
        expectNothingLeft(*backend);
    }

    // With a shared texture alive, a failing second one leaves the first and its device as they were.
    wglfake::reset();
    auto alive = backend->createRenderTexture(2, 2, SharedTextureAccess::Write);
    wglfake::failNextCall("wglDXRegisterObjectNV", win32::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_NE(messageOf([&] { backend->createRenderTexture(2, 2, SharedTextureAccess::Write); }), "");
    // The failed second texture reuses the existing record, so no device is opened or closed, and
    // the first texture still locks and unlocks.
    EXPECT_EQ(wglfake::devicesOpen(), 1);
    EXPECT_EQ(wglfake::registrationsOpen(), 1);
    alive->renderTextureLock();
    alive->renderTextureUnlock();
    EXPECT_EQ(wglfake::registrations()[0].unlocks, 1);
}

TEST_F(GlRenderTextureTest, ReleasedFramebufferFirstThenTheInteropThenTheGlTexture) {
    std::vector<std::string> seen;
    auto backend = makeBackend(false);
    auto texture = backend->createRenderTexture(2, 2, SharedTextureAccess::Write);
    auto* shared = glRenderTexture(texture).sharedData();
    const std::weak_ptr<Zirk::IRenderTexture> d3dTexture = shared->d3dTexture;
    const std::weak_ptr<Zirk::IRenderingBackend> d3dBackend = shared->info->d3dBackend;
    // Runs on each interop call and records whether the weak pointers had expired at that moment.
    wglfake::setHook([&](const std::string& call) {
        seen.push_back(call + (d3dTexture.expired() ? " texture gone" : " texture alive") +
                       (d3dBackend.expired() ? ", back end gone" : ", back end alive"));
    });
    startCallJournal();
    texture.reset();

    std::vector<std::string> releases;
    for (const auto& call : callJournal())
        if (call.rfind("glDelete", 0) == 0 || call.rfind("wglDX", 0) == 0) releases.push_back(call);
    // The framebuffer goes first; the registration is removed while the Direct3D texture still
    // lives; the device is closed after that texture is gone but while its back end lives; the GL
    // texture is deleted last.
    EXPECT_EQ(releases, (std::vector<std::string>{"glDeleteFramebuffers", "wglDXUnregisterObjectNV",
                                                  "wglDXCloseDeviceNV", "glDeleteTextures"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"wglDXUnregisterObjectNV texture alive, back end alive",
                                              "wglDXCloseDeviceNV texture gone, back end alive"}));
    // The last holder of the Direct3D back end is gone after the release.
    EXPECT_TRUE(d3dBackend.expired());
    expectNothingLeft(*backend);
}

TEST_F(GlRenderTextureTest, UnregisterAndCloseFailuresAreLoggedNeverThrown) {
    auto backend = makeBackend(false);
    struct Case {
        const char* call;
        win32::DWORD error;
    };
    for (const Case& c : {Case{"wglDXUnregisterObjectNV", win32::ERROR_INVALID_HANDLE},
                          Case{"wglDXCloseDeviceNV", win32::ERROR_ACCESS_DENIED}}) {
        SCOPED_TRACE(c.call);
        wglfake::reset();
        auto texture = backend->createRenderTexture(2, 2, SharedTextureAccess::Write);
        LogCapture capture;
        wglfake::failNextCall(c.call, c.error);
        texture.reset();
        // Exactly one error line, made of the call's name and the system's text for the error.
        EXPECT_EQ(linesAt(capture, LogSeverity::Error, std::string(c.call) + ":" + systemErrorText(c.error)), 1);
        // The record is dropped even after a failed call, so the next texture opens a device of
        // its own.
        EXPECT_TRUE(backend->interopInfo().expired());
        // The next one opens a device of its own.
        EXPECT_TRUE(backend->createRenderTexture(2, 2, SharedTextureAccess::Write));
        EXPECT_EQ(wglfake::devicesOpened(), 2);
    }
}

TEST_F(GlRenderTextureTest, LockAndUnlockFailuresNameTheError) {
    auto backend = makeBackend(false);
    auto texture = backend->createRenderTexture(2, 2, SharedTextureAccess::Write);
    auto* shared = glRenderTexture(texture).sharedData();

    wglfake::failNextCall("wglDXLockObjectsNV", 170);
    // The error code is printed in decimal, and a failed lock leaves the texture unlocked.
    EXPECT_EQ(messageOf([&] { texture->renderTextureLock(); }), "Failed to lock gl d3d texture: 170");
    EXPECT_FALSE(texture->locked());

    texture->renderTextureLock();
    wglfake::failNextCall("wglDXUnlockObjectsNV", 0xC0000005u);
    // Calling unlock on the shared data directly throws; the unsigned code prints as 3221225477.
    EXPECT_EQ(messageOf([&] { shared->unlock(); }), "Failed to unlock gl d3d texture: 3221225477");
    {
        LogCapture capture;
        wglfake::failNextCall("wglDXUnlockObjectsNV", 6);
        // renderTextureUnlock catches the same error, logs it with a prefix, and counts the
        // texture as unlocked even though the double still holds it locked.
        texture->renderTextureUnlock();
        EXPECT_EQ(
            linesAt(capture, LogSeverity::Error, "Unable to unlock texture: Failed to unlock gl d3d texture: 6"), 1);
        EXPECT_FALSE(texture->locked());
    }
    shared->unlock();  // the double still holds it locked
    EXPECT_EQ(wglfake::registrations()[0].locks, 1);
    EXPECT_EQ(wglfake::registrations()[0].unlocks, 1);
    EXPECT_EQ(wglfake::misuses(), 0);
}

// An interop unlock that failed leaves the texture locked for GL: the next lock, and the release, hand it
// back first, so that a later pass draws and the registration goes.
TEST_F(GlRenderTextureTest, AFailedUnlockIsTriedAgainBeforeTheNextLockAndBeforeTheRelease) {
    auto backend = makeBackend(false);
    for (const bool lockAgain : {true, false}) {
        SCOPED_TRACE(lockAgain ? "locked again" : "released");
        wglfake::reset();
        auto texture = backend->createRenderTexture(2, 2, SharedTextureAccess::Write);
        {
            LogCapture capture;
            texture->renderTextureLock();
            wglfake::failNextCall("wglDXUnlockObjectsNV", 170);
            // Reports success although the interop unlock failed; the error is only logged, into
            // the capture of this scope.
            EXPECT_TRUE(texture->renderTextureUnlock());
        }
        ASSERT_TRUE(wglfake::registrations()[0].locked);
        if (lockAgain) {
            // The lock first retries the pending unlock, then locks, which makes two of each.
            texture->renderTextureLock();
            texture->renderTextureUnlock();
            EXPECT_EQ(wglfake::registrations()[0].locks, 2);
            EXPECT_EQ(wglfake::registrations()[0].unlocks, 2);
        }
        // The release also retries the unlock before it unregisters, so no registration stays open
        // and the double sees no misuse.
        texture.reset();
        EXPECT_EQ(wglfake::registrationsOpen(), 0);
        EXPECT_EQ(wglfake::misuses(), 0);
        expectNothingLeft(*backend);
    }

    // A retry that fails too leaves the lock failing with the interop's error, and the next one tries again.
    wglfake::reset();
    auto texture = backend->createRenderTexture(2, 2, SharedTextureAccess::Write);
    LogCapture capture;
    texture->renderTextureLock();
    wglfake::failNextCall("wglDXUnlockObjectsNV", 170);
    texture->renderTextureUnlock();
    wglfake::failNextCall("wglDXUnlockObjectsNV", 170);
    // The message carries the double's ERROR_INVALID_OPERATION code, not the 170 of the retried
    // unlock.
    EXPECT_EQ(messageOf([&] { texture->renderTextureLock(); }),
              "Failed to lock gl d3d texture: " + std::to_string(wglfake::ERROR_INVALID_OPERATION));
    EXPECT_FALSE(texture->locked());
    // This lock retries the unlock again, now with success, and then locks.
    texture->renderTextureLock();
    EXPECT_TRUE(texture->locked());
    texture->renderTextureUnlock();
    EXPECT_FALSE(wglfake::registrations()[0].locked);
}

// A pass into a shared texture, and one sampling it, lock it once around the drawing.
TEST_F(GlRenderTextureTest, PassesLockSharedTexturesTheyDrawIntoOrSample) {
    // Outlives the render textures, whose release the hook also sees.
    std::vector<std::string> interopCalls;
    auto backend = makeBackend(false);
    auto shared = backend->createRenderTexture(2, 2, SharedTextureAccess::ReadWrite);
    // Set after creation, so the list starts with the first lock; the release at the end of scope
    // also reaches this vector, which is why it is declared first.
    wglfake::setHook([&](const std::string& call) { interopCalls.push_back(call); });
    shared->createRenderPass()->executeAndWait(1);
    // A clear pass into the shared texture locks it once and unlocks it after the drawing.
    EXPECT_EQ(wglfake::registrations()[0].locks, 1);
    EXPECT_EQ(wglfake::registrations()[0].unlocks, 1);
    EXPECT_FALSE(shared->locked());

    auto plain = backend->createRenderTexture(2, 2, SharedTextureAccess::None);
    auto pass = plain->createRenderPass();
    pass->addCamera(wholeTargetCamera(*backend));
    pass->addEntity(texturedQuad(*backend, shared->texture()));
    pass->addEntity(texturedQuad(*backend, shared->texture()));
    pass->executeAndWait(0);
    // Two entities sample the same shared texture, yet the pass adds only one lock and one unlock,
    // taking the counts from 1 to 2.
    EXPECT_EQ(wglfake::registrations()[0].locks, 2);
    EXPECT_EQ(wglfake::registrations()[0].unlocks, 2);

    wglfake::failNextCall("wglDXLockObjectsNV", 5);
    // A failed lock inside a pass is thrown with "Rendering error: " in front, and no unlock
    // follows it, as the list of calls ends with a lock.
    EXPECT_EQ(messageOf([&] { pass->executeAndWait(0); }), "Rendering error: Failed to lock gl d3d texture: 5");
    EXPECT_EQ(wglfake::misuses(), 0);
    EXPECT_EQ(interopCalls, (std::vector<std::string>{"wglDXLockObjectsNV", "wglDXUnlockObjectsNV",
                                                          "wglDXLockObjectsNV", "wglDXUnlockObjectsNV",
                                                          "wglDXLockObjectsNV"}));
}

}  // namespace
