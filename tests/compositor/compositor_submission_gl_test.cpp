// Frame submission of an application drawing with OpenGL (Mesa through the system OpenGL library's
// stand-in), against the fake compositor, which reads the eyes' shared Direct3D 11 textures.
#include "compositor/SubmissionFixture.h"

#include "LeftPixelStore.h"
#include "WglTestContext.h"

#include "doubles/FrameReporter.h"
#include "platform/opengl32/OpenGl32Testing.h"
#include "platform/opengl32/Wgl.h"
#include "render/BackendFactory.h"
#include "render/opengl/Backend_OGL.h"
#include "render/opengl/GlFunctionTable.h"
#include "support/ApplicationGlContext.h"
#include "support/OwnProcess.h"
#include "support/ControlsRestored.h"

#include <EGL/egl.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using zirktest::SubmissionFixture;

class GlSubmission : public SubmissionFixture, public ::testing::Test {
protected:
    // The client's back end lives on the application's context: it goes first.
    ~GlSubmission() override { client.reset(); }

    // The side-by-side image in a GL texture.
    static GLuint applicationTexture() {
        return zirktest::applicationGlTexture(2 * kEye, kEye, sideBySideTopRowFirst(), GL_LINEAR);
    }

    zirktest::WglTestContext application;
    GLuint texture = applicationTexture();
    Zirk_GLTexture record{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, texture, nullptr};
};

// The compositor sees the application's image upright, each eye its half, with the pose and frame numbers
// submitted; the GL fence is waited on at once, so the frame is complete when SubmitGroup returns.
TEST_F(GlSubmission, CompositorReadsTheApplicationsImageUpright) {
    startWithLayer();
    GLint boundBefore = -1;
    Zirk::GL::glBindTexture(GL_TEXTURE_2D, texture);
    Zirk::GL::glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundBefore);

    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    EXPECT_EQ(bufferIndex(), 1);
    GLint boundAfter = -1;
    Zirk::GL::glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundAfter);
    EXPECT_EQ(boundAfter, boundBefore) << "the application's binding is put back";

    const auto frame = compositor.readCompletedFrame(guid);
    for (const auto& eye : frame.eyes) expectPose(eye.pose, pose);
    EXPECT_EQ(frame.eyes[0].frameNumber, 1u);
    EXPECT_EQ(frame.eyes[1].frameNumber, 2u);
    expectEyesShowTheImage(compositor.readCompletedPixels(guid));

    // Again into the other buffer.
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    EXPECT_EQ(bufferIndex(), 0);
    const auto second = compositor.readCompletedFrame(guid);
    EXPECT_EQ(second.completedBuffer, 1);
    EXPECT_EQ(second.eyes[1].frameNumber, 4u);
    expectEyesShowTheImage(compositor.readCompletedPixels(guid));
}

// A GL texture is never checked against the headset's adapter.
TEST_F(GlSubmission, AdapterIsNotCheckedForOpenGl) {
    compositor.setAdapterLuid(0x1234, 0);
    startWithLayer();
    EXPECT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    EXPECT_EQ(linesWith(LogSeverity::Error, "Client running on incorrect GPU for headset."), 0u);
}

// A frame drawn with OpenGL, submitted right before the client is destroyed: the compositor begins a frame,
// and so takes hold of its textures, before the client lets go of them, and the report has it with its CRCs
// (compositor_submission_test.cpp has the Direct3D cases).
TEST_F(GlSubmission, AFrameSubmittedRightBeforeTheClientIsDestroyedIsReportedAsDrawn) {
    timing.lastFrameWait(std::chrono::seconds(60));
    startWithLayer();
    zirktest::FrameReporter reporter(compositor);
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    EXPECT_TRUE(destroyClientAcrossOneFrame()) << "the destroy waited for the compositor's next frame";
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{firstFrameReportLine(&eyePixel)});
}

// Each eye's texture is asked about on its own: a second eye of another texture is never taken for the first,
// whatever the first was. No texture: 8001. A texture of another size, or of another target: as drawn.
TEST_F(GlSubmission, TheSecondEyesTextureIsNeverTakenForTheFirsts) {
    startWithLayer();
    Zirk_GLTexture none{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, texture + 1000, nullptr};
    EXPECT_EQ(submit(entry(&record.parent, &none.parent)), EZKL_ErrorCode::Compositor_UnableToUseTexture);

    // The image at twice the size, each texel doubled: a linear read at the layer's size gives the same pixels.
    const std::vector<std::uint32_t> image = sideBySideTopRowFirst();
    std::vector<std::uint32_t> doubled(image.size() * 4);
    for (int y = 0; y < 2 * kEye; ++y)
        for (int x = 0; x < 4 * kEye; ++x)
            doubled[std::size_t(y) * 4 * kEye + x] = image[std::size_t(y / 2) * 2 * kEye + x / 2];
    struct Case {
        const char* name;
        GLuint right;
    };
    const Case cases[] = {
        {"twice the size", zirktest::applicationGlTexture(4 * kEye, 2 * kEye, doubled, GL_LINEAR)},
        {"a rectangle texture twice the size",
         zirktest::applicationGlTexture(4 * kEye, 2 * kEye, doubled, GL_LINEAR, GL_TEXTURE_RECTANGLE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Zirk_GLTexture right{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, c.right, nullptr};
        ASSERT_EQ(submit(entry(&record.parent, &right.parent)), EZKL_ErrorCode::None);
        expectEyesShowTheImage(compositor.readCompletedPixels(guid));
        Zirk::GL::glDeleteTextures(1, &c.right);
    }
}

// A frame whose copy into the shared texture fails (the interop's unlock, where the copy happens) is refused
// with 9000 and the unlock's text, and nothing of it reaches the compositor: the layer is not flipped and the
// compositor keeps the frame it had. The next submit without the fault arrives as drawn. Either eye.
TEST_F(GlSubmission, AFailedCopyFailsTheSubmitAndTheNextArrivesAsDrawn) {
    const zirktest::InjectedFailuresCleared cleared;
    // The frame the compositor keeps is of another image, so that only a new frame shows the quadrants.
    const GLuint grey = zirktest::applicationGlTexture(
        2 * kEye, kEye, std::vector<std::uint32_t>(std::size_t{2 * kEye} * kEye, 0xFF808080u), GL_LINEAR);
    Zirk_GLTexture greyRecord{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, grey, nullptr};
    startWithLayer();
    const std::string failureLine =
        "Error submitting: Rendering error: Unable to unlock texture: Failed to unlock gl d3d texture: 170";

    for (const bool rightEye : {false, true}) {
        SCOPED_TRACE(rightEye ? "right eye" : "left eye");
        ASSERT_EQ(submit(entry(&greyRecord.parent, &greyRecord.parent)), EZKL_ErrorCode::None);
        const auto kept = compositor.readCompletedImage(guid);
        const int index = bufferIndex();
        // The right eye alone follows a left eye submitted on its own.
        if (rightEye) {
            ASSERT_EQ(submit(entry(&record.parent, nullptr)), EZKL_ErrorCode::None);
        }
        const auto frame = [&] {
            return rightEye ? entry(nullptr, &record.parent) : entry(&record.parent, &record.parent);
        };

        const std::size_t failuresBefore = linesWith(LogSeverity::Error, failureLine);
        win32::testing::failNextCalls("wglDXUnlockObjectsNV", win32::ERROR_BUSY);
        EXPECT_EQ(submit(frame()), EZKL_ErrorCode::UnknownError);
        EXPECT_EQ(linesWith(LogSeverity::Error, failureLine), failuresBefore + 1);
        EXPECT_EQ(bufferIndex(), index);
        const auto still = compositor.readCompletedImage(guid);
        for (int eye = 0; eye < 2; ++eye) {
            EXPECT_EQ(still.frame.eyes[eye].frameNumber, kept.frame.eyes[eye].frameNumber) << eye;
            EXPECT_EQ(still.eyes[eye].pixels, kept.eyes[eye].pixels) << eye;
        }

        ASSERT_EQ(submit(frame()), EZKL_ErrorCode::None);
        EXPECT_EQ(bufferIndex(), 1 - index);
        expectEyesShowTheImage(compositor.readCompletedPixels(guid));
    }
    Zirk::GL::glDeleteTextures(1, &grey);
}

// An application on a context it made itself, through EGL or GLX as Linux applications do; GLX on an X
// server of the test's own.
template <class Param>
class OwnContextFixture : public SubmissionFixture, public ::testing::TestWithParam<Param> {
protected:
    // Skips the test where GLX has no X server.
    void startXServerFor(zirktest::AppGlApi api) {
        if (api != zirktest::AppGlApi::Glx) return;
        xServer = std::make_unique<zirktest::XvfbServer>();
        if (!xServer->running()) GTEST_SKIP() << "no X server for GLX: " << xServer->whyNotRunning();
    }
    void makeApplicationContext(zirktest::AppGlApi api) {
        application =
            std::make_unique<zirktest::ApplicationGlContext>(api, xServer ? xServer->display() : std::string());
        ASSERT_EQ(application->error(), "");
    }
    // The client's back end lives on the application's context: it goes first.
    void TearDown() override {
        client.reset();
        application.reset();
        xServer.reset();
    }

    std::unique_ptr<zirktest::XvfbServer> xServer;
    std::unique_ptr<zirktest::ApplicationGlContext> application;
};

// The name of a case of an API and a row of a table with a `name`: "<API>_<name>".
const auto apiAndRowName = [](const auto& param) {
    return std::string(zirktest::nameOf(std::get<0>(param.param))) + "_" + std::get<1>(param.param).name;
};

// Its frames reach the compositor upright, and its context, surfaces and texture binding are as before
// after each submission. When it destroys its context and makes another, a compositor client made on the
// new one submits too.
class AppContextSubmission : public OwnContextFixture<zirktest::AppGlApi> {
protected:
    void SetUp() override {
        startXServerFor(GetParam());
        if (IsSkipped()) return;
        makeApplication();
    }

    void makeApplication() {
        ASSERT_NO_FATAL_FAILURE(makeApplicationContext(GetParam()));
        texture = zirktest::applicationGlTexture(2 * kEye, kEye, sideBySideTopRowFirst(), GL_LINEAR);
        record = Zirk_GLTexture{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, texture, nullptr};
    }

    // Frames into both buffers, each checked at the compositor and in the application's context.
    void submitFrames(int frames) {
        Zirk::GL::glBindTexture(GL_TEXTURE_2D, texture);
        const zirktest::CurrentGl before = application->current();
        ASSERT_EQ(before, application->mine());
        const win32::HGLRC handle = win32::wglGetCurrentContext();
        ASSERT_NE(handle, nullptr);
        for (int frame = 0; frame < frames; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
            EXPECT_EQ(application->current(), before) << "the application's context and surfaces";
            GLint bound = -1;
            Zirk::GL::glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
            EXPECT_EQ(bound, static_cast<GLint>(texture)) << "the application's binding is put back";
            EXPECT_EQ(win32::wglGetCurrentContext(), handle) << "one handle for the context";
            expectEyesShowTheImage(compositor.readCompletedPixels(guid));
        }
    }

    GLuint texture = 0;
    Zirk_GLTexture record{};
};

TEST_P(AppContextSubmission, FramesReachTheCompositorUprightAndTheContextStaysTheApplications) {
    startWithLayer();
    submitFrames(3);

    client.reset();
    application.reset();
    ASSERT_NO_FATAL_FAILURE(makeApplication());
    start();
    ASSERT_TRUE(reconnected());
    layerId = createLayer();
    guid = compositor.layers().back().guid;
    submitFrames(2);
}

// The shared textures this process made that are still in /dev/shm.
std::vector<std::string> ownSharedTextures() {
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "zirk.map.l.zirk.tex.%08x", static_cast<unsigned>(::getpid()));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) names.push_back(entry.path().filename());
    return names;
}

// Mesa unloads its driver, and with it the LLVM library its shader compiler uses, when the last display is
// terminated; blocks that only the unloaded libraries' data still pointed to then count as leaked for the
// leak checker. Kept loaded for the rest of the process, they stay reachable, as they are in a program whose
// display is never terminated.
void keepMesasLibrariesLoaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            const std::string path = info->dlpi_name ? info->dlpi_name : "";
            if (path.find("/dri/") != std::string::npos || path.find("libLLVM") != std::string::npos ||
                path.find("libgallium") != std::string::npos)
                dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);  // a reference kept for good
            return 0;
        },
        nullptr);
}

// An application that ends its OpenGL before it destroys the compositor client (EGL: no context current and
// the display terminated; GLX: no context current): the Direct3D side of each shared texture is released all
// the same, and no GL name is deleted anywhere but in its own context.
TEST_P(AppContextSubmission, DestroyedAfterTheApplicationsOpenGlEndedTheSharedTexturesAreReleased) {
    startWithLayer();
    submitFrames(1);
    ASSERT_FALSE(ownSharedTextures().empty());
    ASSERT_TRUE(application->release());
    if (GetParam() == zirktest::AppGlApi::Egl) {
        keepMesasLibrariesLoaded();
        ASSERT_EQ(eglTerminate(application->mine().display), EGL_TRUE);
    }

    client.reset();
    // The compositor holds the textures it read the frame from until it lets go of the layer; once the client
    // has been silent long enough for that, nothing of them is left.
    compositor.setClock([] { return zirktest::FakeCompositor::Clock::now() + std::chrono::hours(1); });
    compositor.releaseGoneClients();
    ASSERT_TRUE(compositor.layers().empty());
    EXPECT_EQ(ownSharedTextures(), std::vector<std::string>());
    // The GL names went with the display's contexts (EGL), or are left to be deleted in the context once the
    // library is there again (GLX, which cannot tell an ended context, nor make one current safely).
    EXPECT_EQ(linesWith(LogSeverity::Error, "Unable to delete gl object "), 0u);
    EXPECT_EQ(linesWith(LogSeverity::Error, "wglDX"), 0u) << "the interop objects and device were released";
}

INSTANTIATE_TEST_SUITE_P(Compositor, AppContextSubmission,
                         ::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::Glx),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

// ---- an application's texture whatever its own sampling state

// Each eye as the compositor read it is exactly `drawn(eye)` (kEye x kEye pixels, top row first): their CRCs
// match.
void expectEyesExactly(const std::array<zirktest::EyePixels, 2>& eyes,
                       const std::function<std::vector<std::uint32_t>(int eye)>& drawnEye) {
    for (int eye = 0; eye < 2; ++eye) {
        const zirktest::EyePixels& seen = eyes[std::size_t(eye)];
        const zirktest::EyePixels drawn{SubmissionFixture::kEye, SubmissionFixture::kEye, seen.format,
                                        drawnEye(eye)};
        EXPECT_EQ(zirktest::pixelsCrc32(seen), zirktest::pixelsCrc32(drawn))
            << "eye " << eye << ": its first pixel is " << std::hex << (seen.pixels.empty() ? 0u : seen.pixels[0])
            << ", drawn as " << drawn.pixels[0];
    }
}

// GL functions of the application's side that the renderer's loader does not have; GL's dispatch serves
// whichever context is current, of either API.
template <class F>
F appGl(const char* name) {
    const auto address = reinterpret_cast<F>(eglGetProcAddress(name));
    if (!address) throw std::runtime_error(std::string("no ") + name);
    return address;
}

// What the application leaves when it submits. Every texture keeps GL's default filters
// (GL_NEAREST_MIPMAP_LINEAR for minification), which need mipmaps.
struct SamplingCase {
    const char* name;
    int scale;        // texels of the texture's level 0 per layer pixel, in each direction
    bool mipmaps;     // a full chain below level 0, each level one flat colour of its own
    GLint baseLevel;  // GL_TEXTURE_BASE_LEVEL
    // Samplers of the application's own on unit 0 and on the active unit, which would read a level below
    // the base level, or nothing from a texture without mipmaps.
    bool applicationSamplers;
    GLenum activeUnit;
};

const SamplingCase kSamplingCases[] = {
    {"OnlyLevelZero", 1, false, 0, false, GL_TEXTURE0},
    {"OnlyLevelZeroMinified", 2, false, 0, false, GL_TEXTURE0},
    {"FullMipChainMinified", 2, true, 0, false, GL_TEXTURE0},
    {"ApplicationSamplerOnTheUnit", 2, true, 0, true, GL_TEXTURE0},
    {"ApplicationSamplersWithAnotherUnitActive", 1, false, 0, true, GL_TEXTURE3},
    // The level sampling begins at is the one read: here the first flat-coloured level.
    {"BaseLevelOneMinified", 4, true, 1, false, GL_TEXTURE0},
};

// The flat colour of mip level `level` (1 and below), unlike any colour of the image.
std::uint32_t levelColour(int level) { return 0xFF000000u | std::uint32_t(level) * 0x00101820u; }

// The texture's parameters the library must not change: min and mag filter, base and max level, wrap S, T
// and R. Read with the texture bound on the active unit, whose binding is put back.
std::array<GLint, 7> textureParameters(GLuint texture) {
    static constexpr GLenum kNames[] = {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER, GL_TEXTURE_BASE_LEVEL,
                                        GL_TEXTURE_MAX_LEVEL,  GL_TEXTURE_WRAP_S,     GL_TEXTURE_WRAP_T,
                                        GL_TEXTURE_WRAP_R};
    GLint bound = 0;
    Zirk::GL::glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    Zirk::GL::glBindTexture(GL_TEXTURE_2D, texture);
    std::array<GLint, 7> values{};
    const auto get = appGl<void(APIENTRY*)(GLenum, GLenum, GLint*)>("glGetTexParameteriv");
    for (std::size_t i = 0; i < values.size(); ++i) get(GL_TEXTURE_2D, kNames[i], &values[i]);
    Zirk::GL::glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    return values;
}

// The application's texture reaches the compositor as its base level holds it, and everything of the
// application's around the texture unit is as it left it.
class UnfilteredTextureSubmission
    : public OwnContextFixture<std::tuple<zirktest::AppGlApi, SamplingCase>> {
protected:
    void SetUp() override {
        startXServerFor(api());
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(makeApplicationContext(api()));
        makeTexture();
        if (sampling().applicationSamplers) makeApplicationSamplers();
        activeTexture(sampling().activeUnit);
        Zirk::GL::glBindTexture(GL_TEXTURE_2D, texture);
    }

    zirktest::AppGlApi api() const { return std::get<0>(GetParam()); }
    const SamplingCase& sampling() const { return std::get<1>(GetParam()); }

    static void activeTexture(GLenum unit) { appGl<void(APIENTRY*)(GLenum)>("glActiveTexture")(unit); }

    // The side-by-side image with each pixel a scale x scale block as level 0, the levels below it (when
    // asked) flat colours, down to 1 x 1.
    void makeTexture() {
        const int scale = sampling().scale;
        const int width = 2 * kEye * scale, height = kEye * scale;
        const std::vector<std::uint32_t> image = sideBySideTopRowFirst();
        std::vector<std::uint32_t> scaled(std::size_t(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                scaled[std::size_t(y) * width + x] = image[std::size_t(y / scale) * 2 * kEye + x / scale];
        texture = zirktest::applicationGlTexture(width, height, scaled, 0);
        Zirk::GL::glBindTexture(GL_TEXTURE_2D, texture);
        for (int level = 1, w = width / 2, h = height / 2; sampling().mipmaps && (w > 0 || h > 0);
             ++level, w /= 2, h /= 2) {
            const GLsizei levelWidth = std::max(w, 1), levelHeight = std::max(h, 1);
            const std::vector<std::uint32_t> flat(std::size_t(levelWidth) * levelHeight, levelColour(level));
            Zirk::GL::glTexImage2D(GL_TEXTURE_2D, level, GL_RGBA, levelWidth, levelHeight, 0, GL_RGBA,
                                   GL_UNSIGNED_BYTE, flat.data());
        }
        if (sampling().baseLevel != 0)
            Zirk::GL::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, sampling().baseLevel);
        Zirk::GL::glBindTexture(GL_TEXTURE_2D, 0);
        record = Zirk_GLTexture{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, texture, nullptr};
    }

    void makeApplicationSamplers() {
        Zirk::GL::glGenSamplers(2, samplers);
        for (const GLuint sampler : samplers) {
            Zirk::GL::glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
            Zirk::GL::glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            appGl<void(APIENTRY*)(GLuint, GLenum, GLfloat)>("glSamplerParameterf")(sampler, GL_TEXTURE_MIN_LOD, 1.0f);
        }
        Zirk::GL::glBindSampler(0, samplers[0]);
        if (sampling().activeUnit != GL_TEXTURE0)
            Zirk::GL::glBindSampler(sampling().activeUnit - GL_TEXTURE0, samplers[1]);
    }

    // The sampler bound on each unit the case uses; the active unit is put back.
    std::vector<GLint> samplerBindings() const {
        std::vector<GLint> bindings;
        GLint active = 0;
        Zirk::GL::glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
        for (const GLenum unit : {GLenum(GL_TEXTURE0), sampling().activeUnit}) {
            activeTexture(unit);
            GLint bound = -1;
            Zirk::GL::glGetIntegerv(GL_SAMPLER_BINDING, &bound);
            bindings.push_back(bound);
        }
        activeTexture(static_cast<GLenum>(active));
        return bindings;
    }

    // Each eye as the texture's base level holds it.
    std::vector<std::uint32_t> expectedEye(int eye) const {
        std::vector<std::uint32_t> pixels(std::size_t(kEye) * kEye);
        for (int y = 0; y < kEye; ++y)
            for (int x = 0; x < kEye; ++x)
                pixels[std::size_t(y) * kEye + x] =
                    sampling().baseLevel == 0 ? eyePixel(eye, x, y) : levelColour(sampling().baseLevel);
        return pixels;
    }

    GLuint texture = 0;
    GLuint samplers[2] = {0, 0};
    Zirk_GLTexture record{};
};

TEST_P(UnfilteredTextureSubmission, TheCompositorGetsTheBaseLevelAndTheApplicationsStateIsKept) {
    startWithLayer();
    const std::array<GLint, 7> parameters = textureParameters(texture);
    const std::vector<GLint> samplersBefore = samplerBindings();
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);

        expectEyesExactly(compositor.readCompletedPixels(guid), [this](int eye) { return expectedEye(eye); });

        GLint active = 0;
        Zirk::GL::glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
        EXPECT_EQ(active, static_cast<GLint>(sampling().activeUnit)) << "the active texture unit";
        GLint bound = 0;
        Zirk::GL::glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        EXPECT_EQ(bound, static_cast<GLint>(texture)) << "the texture bound on the active unit";
        EXPECT_EQ(samplerBindings(), samplersBefore) << "the samplers bound on units 0 and the active one";
        EXPECT_EQ(textureParameters(texture), parameters) << "the texture's parameters";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Compositor, UnfilteredTextureSubmission,
    ::testing::Combine(::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::Glx),
                       ::testing::ValuesIn(kSamplingCases)),
    apiAndRowName);

// ---- state an application leaves in its context that would change what a draw writes

// Typed GL functions of the application's side, by name.
template <class... Args>
void appCall(const char* name, Args... args) {
    appGl<void(APIENTRY*)(Args...)>(name)(args...);
}

// What the application's context holds of everything that could change a draw or that the library could
// touch while it draws: switches (indexed ones per index), masks, modes, factors, viewports and bindings,
// each under a name of its own, so that a difference names what changed.
using GlSnapshot = std::map<std::string, std::vector<double>>;

// Without the compatibility profile's state (alpha test, polygon stipple) on a context of the core profile.
GlSnapshot applicationGlState(bool compatibility) {
    const auto getInteger = appGl<void(APIENTRY*)(GLenum, GLint*)>("glGetIntegerv");
    const auto getIntegerIndexed = appGl<void(APIENTRY*)(GLenum, GLuint, GLint*)>("glGetIntegeri_v");
    const auto getFloat = appGl<void(APIENTRY*)(GLenum, GLfloat*)>("glGetFloatv");
    const auto getFloatIndexed = appGl<void(APIENTRY*)(GLenum, GLuint, GLfloat*)>("glGetFloati_v");
    const auto getBooleanIndexed = appGl<void(APIENTRY*)(GLenum, GLuint, GLboolean*)>("glGetBooleani_v");
    const auto isEnabled = appGl<GLboolean(APIENTRY*)(GLenum)>("glIsEnabled");
    const auto isEnabledIndexed = appGl<GLboolean(APIENTRY*)(GLenum, GLuint)>("glIsEnabledi");
    const auto integer = [&](GLenum name) {
        GLint value = -1;
        getInteger(name, &value);
        return value;
    };
    const auto floats = [&](GLenum name, int count) {
        std::vector<GLfloat> values(std::size_t(count), -1.0f);
        getFloat(name, values.data());
        return std::vector<double>(values.begin(), values.end());
    };

    GlSnapshot state;
    const std::pair<const char*, GLenum> switches[] = {
        {"cull face", GL_CULL_FACE}, {"rasterizer discard", GL_RASTERIZER_DISCARD},
        {"colour logic op", GL_COLOR_LOGIC_OP}, {"polygon smooth", GL_POLYGON_SMOOTH}, {"dither", GL_DITHER},
        {"primitive restart", GL_PRIMITIVE_RESTART}, {"primitive restart fixed", GL_PRIMITIVE_RESTART_FIXED_INDEX},
        {"alpha to coverage", GL_SAMPLE_ALPHA_TO_COVERAGE}, {"alpha to one", GL_SAMPLE_ALPHA_TO_ONE},
        {"sample coverage", GL_SAMPLE_COVERAGE}, {"sample mask", GL_SAMPLE_MASK},
        {"sample shading", GL_SAMPLE_SHADING}, {"multisample", GL_MULTISAMPLE}, {"depth test", GL_DEPTH_TEST},
        {"stencil test", GL_STENCIL_TEST}, {"framebuffer sRGB", GL_FRAMEBUFFER_SRGB}, {"depth clamp", GL_DEPTH_CLAMP},
    };
    for (const auto& [name, cap] : switches) state[name] = {double(isEnabled(cap))};
    if (compatibility) {
        state["alpha test"] = {double(isEnabled(0x0BC0))};
        state["polygon stipple"] = {double(isEnabled(0x0B42))};
        state["alpha test function"] = {double(integer(0x0BC1))};
        state["alpha test reference"] = floats(0x0BC2, 1);
    }
    for (GLint i = 0; i < integer(GL_MAX_CLIP_DISTANCES); ++i)
        state["clip distance " + std::to_string(i)] = {double(isEnabled(GL_CLIP_DISTANCE0 + GLenum(i)))};
    for (GLint i = 0; i < integer(GL_MAX_DRAW_BUFFERS); ++i) {
        const std::string buffer = " of draw buffer " + std::to_string(i);
        GLboolean mask[4] = {9, 9, 9, 9};
        getBooleanIndexed(GL_COLOR_WRITEMASK, GLuint(i), mask);
        state["colour mask" + buffer] = {double(mask[0]), double(mask[1]), double(mask[2]), double(mask[3])};
        state["blend" + buffer] = {double(isEnabledIndexed(GL_BLEND, GLuint(i)))};
        std::vector<double>& blend = state["blend factors and equations" + buffer];
        for (const GLenum name : {GL_BLEND_SRC_RGB, GL_BLEND_DST_RGB, GL_BLEND_SRC_ALPHA, GL_BLEND_DST_ALPHA,
                                  GL_BLEND_EQUATION_RGB, GL_BLEND_EQUATION_ALPHA}) {
            GLint value = -1;
            getIntegerIndexed(name, GLuint(i), &value);
            blend.push_back(value);
        }
    }
    for (GLint i = 0; i < integer(GL_MAX_VIEWPORTS); ++i) {
        const std::string index = " " + std::to_string(i);
        GLfloat viewport[4] = {-1, -1, -1, -1};
        getFloatIndexed(GL_VIEWPORT, GLuint(i), viewport);
        state["viewport" + index] = {viewport[0], viewport[1], viewport[2], viewport[3]};
        GLint box[4] = {-1, -1, -1, -1};
        getIntegerIndexed(GL_SCISSOR_BOX, GLuint(i), box);
        state["scissor box" + index] = {double(box[0]), double(box[1]), double(box[2]), double(box[3])};
        state["scissor test" + index] = {double(isEnabledIndexed(GL_SCISSOR_TEST, GLuint(i)))};
    }
    GLint polygonMode[2] = {-1, -1};
    getInteger(GL_POLYGON_MODE, polygonMode);
    state["polygon mode"] = {double(polygonMode[0]), double(polygonMode[1])};
    const std::pair<const char*, GLenum> integers[] = {
        {"logic op", GL_LOGIC_OP_MODE}, {"clip origin", GL_CLIP_ORIGIN}, {"clip depth mode", GL_CLIP_DEPTH_MODE},
        {"primitive restart index", GL_PRIMITIVE_RESTART_INDEX}, {"sample coverage invert", GL_SAMPLE_COVERAGE_INVERT},
        {"cull face mode", GL_CULL_FACE_MODE}, {"front face", GL_FRONT_FACE},
        {"program", GL_CURRENT_PROGRAM}, {"draw framebuffer", GL_DRAW_FRAMEBUFFER_BINDING},
        {"read framebuffer", GL_READ_FRAMEBUFFER_BINDING}, {"vertex array", GL_VERTEX_ARRAY_BINDING},
        {"active texture", GL_ACTIVE_TEXTURE}, {"texture 2D", GL_TEXTURE_BINDING_2D},
        {"array buffer", GL_ARRAY_BUFFER_BINDING}, {"pixel pack buffer", GL_PIXEL_PACK_BUFFER_BINDING},
        {"pixel unpack buffer", GL_PIXEL_UNPACK_BUFFER_BINDING},
    };
    for (const auto& [name, query] : integers) state[name] = {double(integer(query))};
    for (const zirktest::LeftPixelStoreParameter& p : zirktest::kLeftPixelStore) {
        state[std::string("pack ") + p.name] = {double(integer(p.pack))};
        if (p.unpack != GL_NONE) state[std::string("unpack ") + p.name] = {double(integer(p.unpack))};
    }
    GLint sampleMask = -1;
    getIntegerIndexed(GL_SAMPLE_MASK_VALUE, 0, &sampleMask);
    state["sample mask value"] = {double(sampleMask)};
    state["sample coverage value"] = floats(GL_SAMPLE_COVERAGE_VALUE, 1);
    state["min sample shading"] = floats(GL_MIN_SAMPLE_SHADING_VALUE, 1);
    state["clear colour"] = floats(GL_COLOR_CLEAR_VALUE, 4);
    return state;
}

// The names whose values differ, with both.
std::string differences(const GlSnapshot& before, const GlSnapshot& after) {
    std::string text;
    for (const auto& [name, values] : before) {
        const auto found = after.find(name);
        if (found == after.end() || found->second == values) continue;
        text += "\n  " + name + ":";
        for (const double value : values) text += " " + std::to_string(value);
        text += " became";
        for (const double value : found->second) text += " " + std::to_string(value);
    }
    return text;
}

// What an application leaves set when it submits. Each would change what reaches the compositor, or what
// the application finds in its context afterwards, if the library drew with it or did not put it back.
struct LeftStateCase {
    const char* name;
    void (*leave)();
    bool compatibilityOnly;  // state that a context of the core profile does not have
};

void wireframe() { appCall("glPolygonMode", GLenum(GL_FRONT_AND_BACK), GLenum(GL_LINE)); }
void polygonModePerFace() {
    appCall("glPolygonMode", GLenum(GL_FRONT), GLenum(GL_POINT));
    appCall("glPolygonMode", GLenum(GL_BACK), GLenum(GL_LINE));
}
void noColourWrites() { appCall("glColorMask", GLboolean(0), GLboolean(0), GLboolean(0), GLboolean(0)); }
void noRedWrites() { appCall("glColorMask", GLboolean(0), GLboolean(1), GLboolean(1), GLboolean(1)); }
void colourMasksPerDrawBuffer() {
    appCall("glColorMaski", GLuint(0), GLboolean(0), GLboolean(1), GLboolean(0), GLboolean(1));
    appCall("glColorMaski", GLuint(1), GLboolean(1), GLboolean(0), GLboolean(1), GLboolean(0));
    appCall("glColorMaski", GLuint(3), GLboolean(0), GLboolean(0), GLboolean(0), GLboolean(0));
}
void rasterizerDiscard() { appCall("glEnable", GLenum(GL_RASTERIZER_DISCARD)); }
void logicOpClear() {
    appCall("glEnable", GLenum(GL_COLOR_LOGIC_OP));
    appCall("glLogicOp", GLenum(GL_CLEAR));
}
void everyClipDistance() {
    for (GLenum i = 0; i < 8; ++i) appCall("glEnable", GLenum(GL_CLIP_DISTANCE0 + i));
}
void multisampleCoverage() {
    appCall("glEnable", GLenum(GL_SAMPLE_COVERAGE));
    appCall("glSampleCoverage", GLfloat(0.0f), GLboolean(1));
    appCall("glEnable", GLenum(GL_SAMPLE_ALPHA_TO_COVERAGE));
    appCall("glEnable", GLenum(GL_SAMPLE_ALPHA_TO_ONE));
    appCall("glEnable", GLenum(GL_SAMPLE_MASK));
    appCall("glSampleMaski", GLuint(0), GLbitfield(0));
    appCall("glEnable", GLenum(GL_SAMPLE_SHADING));
    appCall("glMinSampleShading", GLfloat(1.0f));
}
void smoothPolygonsWithoutDither() {
    appCall("glEnable", GLenum(GL_POLYGON_SMOOTH));
    appCall("glDisable", GLenum(GL_DITHER));
}
void primitiveRestartAtZero() {
    appCall("glEnable", GLenum(GL_PRIMITIVE_RESTART));
    appCall("glPrimitiveRestartIndex", GLuint(0));
}
void upperLeftClipOrigin() { appCall("glClipControl", GLenum(GL_UPPER_LEFT), GLenum(GL_ZERO_TO_ONE)); }
void blendingPerDrawBuffer() {
    appCall("glEnablei", GLenum(GL_BLEND), GLuint(0));
    appCall("glBlendFuncSeparatei", GLuint(0), GLenum(GL_ZERO), GLenum(GL_ONE), GLenum(GL_ONE), GLenum(GL_ZERO));
    appCall("glBlendEquationSeparatei", GLuint(0), GLenum(GL_FUNC_REVERSE_SUBTRACT), GLenum(GL_MAX));
    appCall("glEnablei", GLenum(GL_BLEND), GLuint(2));
    appCall("glBlendFuncSeparatei", GLuint(2), GLenum(GL_DST_COLOR), GLenum(GL_SRC_COLOR), GLenum(GL_ZERO),
            GLenum(GL_ONE));
    appCall("glBlendEquationSeparatei", GLuint(2), GLenum(GL_MIN), GLenum(GL_FUNC_SUBTRACT));
}
void cullingScissorsAndViewports() {
    appCall("glCullFace", GLenum(GL_FRONT_AND_BACK));
    appCall("glEnable", GLenum(GL_CULL_FACE));
    appCall("glEnablei", GLenum(GL_SCISSOR_TEST), GLuint(0));
    appCall("glScissorIndexed", GLuint(0), GLint(0), GLint(0), GLsizei(1), GLsizei(1));
    appCall("glEnablei", GLenum(GL_SCISSOR_TEST), GLuint(3));
    appCall("glScissorIndexed", GLuint(3), GLint(1), GLint(2), GLsizei(3), GLsizei(4));
    appCall("glViewportIndexedf", GLuint(0), GLfloat(3), GLfloat(5), GLfloat(7), GLfloat(9));
    appCall("glViewportIndexedf", GLuint(2), GLfloat(1), GLfloat(2), GLfloat(30), GLfloat(40));
}
void alphaTestAndStipple() {
    appCall("glEnable", GLenum(0x0BC0));                   // GL_ALPHA_TEST
    appCall("glAlphaFunc", GLenum(GL_NEVER), GLfloat(0.5f));
    const std::vector<GLubyte> none(128, 0);
    appCall("glPolygonStipple", none.data());
    appCall("glEnable", GLenum(0x0B42));                   // GL_POLYGON_STIPPLE
}
// An equation of GL_KHR_blend_equation_advanced, which only glBlendEquation and glBlendEquationi take.
void advancedBlendEquation() { appCall("glBlendEquation", GLenum(GL_MULTIPLY_KHR)); }
void fractionalViewport() {
    appCall("glViewportIndexedf", GLuint(0), GLfloat(1.5f), GLfloat(2.25f), GLfloat(30.75f), GLfloat(20.5f));
}
// Besides the parameters, a pixel buffer of each direction bound, too small for any copy of the library's.
void everyPixelStoreParameter() {
    for (const zirktest::LeftPixelStoreParameter& p : zirktest::kLeftPixelStore) {
        appCall("glPixelStorei", p.pack, p.left);
        if (p.unpack != GL_NONE) appCall("glPixelStorei", p.unpack, p.left);
    }
    GLuint buffers[2] = {0, 0};
    appCall("glGenBuffers", GLsizei(2), buffers);
    const GLenum targets[2] = {GL_PIXEL_PACK_BUFFER, GL_PIXEL_UNPACK_BUFFER};
    for (int i = 0; i < 2; ++i) {
        appCall("glBindBuffer", targets[i], buffers[i]);
        appCall("glBufferData", targets[i], GLsizeiptr(16), static_cast<const void*>(nullptr), GLenum(GL_STREAM_COPY));
    }
}
void everythingOfTheCoreProfile() {
    for (const auto leave : {wireframe, noRedWrites, colourMasksPerDrawBuffer, rasterizerDiscard, logicOpClear,
                             everyClipDistance, multisampleCoverage, smoothPolygonsWithoutDither,
                             primitiveRestartAtZero, upperLeftClipOrigin, blendingPerDrawBuffer,
                             cullingScissorsAndViewports, everyPixelStoreParameter})
        leave();
}
// The stipple first: its pattern is read through the pixel-store state, which the core profile's cases leave.
void everythingAtOnce() {
    alphaTestAndStipple();
    polygonModePerFace();
    everythingOfTheCoreProfile();
}

const LeftStateCase kLeftStateCases[] = {
    {"Wireframe", wireframe, false},
    {"PolygonModePerFace", polygonModePerFace, true},
    {"NoColourWrites", noColourWrites, false},
    {"NoRedWrites", noRedWrites, false},
    {"ColourMasksPerDrawBuffer", colourMasksPerDrawBuffer, false},
    {"RasterizerDiscard", rasterizerDiscard, false},
    {"LogicOpClear", logicOpClear, false},
    {"EveryClipDistance", everyClipDistance, false},
    {"MultisampleCoverage", multisampleCoverage, false},
    {"SmoothPolygonsWithoutDither", smoothPolygonsWithoutDither, false},
    {"PrimitiveRestartAtZero", primitiveRestartAtZero, false},
    {"UpperLeftClipOrigin", upperLeftClipOrigin, false},
    {"BlendingPerDrawBuffer", blendingPerDrawBuffer, false},
    {"CullingScissorsAndViewports", cullingScissorsAndViewports, false},
    {"AlphaTestAndStipple", alphaTestAndStipple, true},
    {"AdvancedBlendEquation", advancedBlendEquation, false},
    {"FractionalViewport", fractionalViewport, false},
    {"EveryPixelStoreParameter", everyPixelStoreParameter, false},
    {"EverythingOfTheCoreProfile", everythingOfTheCoreProfile, false},
    {"EverythingAtOnce", everythingAtOnce, true},
};

// An application on a context of its own whose frames are checked at the compositor, CRC for CRC, after a
// frame of another colour went into both of the layer's buffers: a draw that writes nothing leaves that one.
template <class Param>
class AppStateFixture : public OwnContextFixture<Param> {
protected:
    void makeApplication(zirktest::AppGlApi api) {
        this->startXServerFor(api);
        if (this->IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(this->makeApplicationContext(api));
        makeApplicationTexture();
        const std::vector<std::uint32_t> flat(std::size_t(2 * kEye) * kEye, 0xFF336699u);
        earlier = zirktest::applicationGlTexture(2 * kEye, kEye, flat, GL_LINEAR);
        earlierRecord = Zirk_GLTexture{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, earlier, nullptr};
    }

    // The application's image in a texture of the current context, which `record` names.
    void makeApplicationTexture() {
        texture = zirktest::applicationGlTexture(2 * kEye, kEye, SubmissionFixture::sideBySideTopRowFirst(), GL_LINEAR);
        record = Zirk_GLTexture{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, texture, nullptr};
    }

    // Frames of both buffers arrive as drawn.
    void expectFramesArrive() {
        for (int frame = 0; frame < 2; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            ASSERT_EQ(this->submit(this->entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
            expectTheImageArrived();
        }
    }

    // Connected with a layer whose two buffers hold the earlier frame.
    void startWithEarlierFrames() {
        this->startWithLayer();
        for (int buffer = 0; buffer < 2; ++buffer)
            ASSERT_EQ(this->submit(this->entry(&earlierRecord.parent, &earlierRecord.parent)), EZKL_ErrorCode::None);
    }

    // Both eyes as the compositor read them last are the application's image, exactly.
    void expectTheImageArrived() {
        expectEyesExactly(this->compositor.readCompletedPixels(this->guid), [](int eye) {
            std::vector<std::uint32_t> pixels(std::size_t(kEye) * kEye);
            for (int y = 0; y < kEye; ++y)
                for (int x = 0; x < kEye; ++x) pixels[std::size_t(y) * kEye + x] = SubmissionFixture::eyePixel(eye, x, y);
            return pixels;
        });
    }

    static constexpr int kEye = SubmissionFixture::kEye;
    GLuint texture = 0;
    GLuint earlier = 0;
    Zirk_GLTexture record{};
    Zirk_GLTexture earlierRecord{};
};

class LeftStateSubmission : public AppStateFixture<std::tuple<zirktest::AppGlApi, LeftStateCase>> {
protected:
    void SetUp() override { makeApplication(std::get<0>(GetParam())); }
    bool core() const { return std::get<0>(GetParam()) == zirktest::AppGlApi::EglCore; }
};

// Left before the first submit, which makes the library's objects in the context, and kept for the frames
// after it.
TEST_P(LeftStateSubmission, FramesArriveAsDrawnAndTheStateIsAsTheApplicationLeftIt) {
    Zirk::GL::glBindTexture(GL_TEXTURE_2D, texture);
    std::get<1>(GetParam()).leave();
    const GlSnapshot before = applicationGlState(!core());
    ASSERT_NO_FATAL_FAILURE(startWithEarlierFrames());
    EXPECT_EQ(differences(before, applicationGlState(!core())), "") << "the application's state after the first frames";
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
        expectTheImageArrived();
        EXPECT_EQ(differences(before, applicationGlState(!core())), "") << "the application's state";
    }
    EXPECT_EQ(appGl<GLenum(APIENTRY*)()>("glGetError")(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(linesWith(LogSeverity::Warning, "GL error"), 0u) << "no GL call of the library's was refused";
}

// Every case on a context of each API, but for state of the compatibility profile on the core profile's.
std::vector<std::tuple<zirktest::AppGlApi, LeftStateCase>> leftStateCases() {
    std::vector<std::tuple<zirktest::AppGlApi, LeftStateCase>> cases;
    for (const auto api : {zirktest::AppGlApi::Egl, zirktest::AppGlApi::EglCore, zirktest::AppGlApi::Glx})
        for (const LeftStateCase& c : kLeftStateCases)
            if (api != zirktest::AppGlApi::EglCore || !c.compatibilityOnly) cases.emplace_back(api, c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Compositor, LeftStateSubmission, ::testing::ValuesIn(leftStateCases()),
    apiAndRowName);

// State the library cannot switch off for its draw: a conditional rendering or a transform feedback that
// the application left active. The submit fails with the reason in the log and leaves it active; once the
// application ends it, frames arrive again. A paused transform feedback is no obstacle.
class ActiveStateSubmission : public AppStateFixture<zirktest::AppGlApi> {
protected:
    void SetUp() override { makeApplication(GetParam()); }

    // A program whose vertex shader's output is captured, current, with a buffer to capture into.
    void useFeedbackProgram() {
        const auto createShader = appGl<GLuint(APIENTRY*)(GLenum)>("glCreateShader");
        const GLuint shader = createShader(GL_VERTEX_SHADER);
        const char* source = "#version 130\nout vec4 captured;\nvoid main() { captured = vec4(1.0); "
                             "gl_Position = vec4(0.0); }\n";
        appCall("glShaderSource", shader, GLsizei(1), &source, static_cast<const GLint*>(nullptr));
        appCall("glCompileShader", shader);
        feedbackProgram = appGl<GLuint(APIENTRY*)()>("glCreateProgram")();
        appCall("glAttachShader", feedbackProgram, shader);
        const char* varying = "captured";
        appCall("glTransformFeedbackVaryings", feedbackProgram, GLsizei(1), &varying, GLenum(GL_INTERLEAVED_ATTRIBS));
        appCall("glLinkProgram", feedbackProgram);
        GLint linked = 0;
        appCall("glGetProgramiv", feedbackProgram, GLenum(GL_LINK_STATUS), &linked);
        ASSERT_EQ(linked, GL_TRUE);
        appCall("glGenBuffers", GLsizei(1), &feedbackBuffer);
        appCall("glBindBufferBase", GLenum(GL_TRANSFORM_FEEDBACK_BUFFER), GLuint(0), feedbackBuffer);
        appCall("glBufferData", GLenum(GL_TRANSFORM_FEEDBACK_BUFFER), GLsizeiptr(4096), static_cast<const void*>(nullptr),
                GLenum(GL_STATIC_DRAW));
        appCall("glUseProgram", feedbackProgram);
    }

    // A submit that the state refuses: it fails with `reason` in the log, and the application's state is
    // unchanged.
    void expectRefused(const std::string& reason) {
        const bool compatibility = GetParam() != zirktest::AppGlApi::EglCore;
        const GlSnapshot before = applicationGlState(compatibility);
        EXPECT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::UnknownError);
        EXPECT_EQ(linesWith(LogSeverity::Error, reason), 1u);
        EXPECT_EQ(differences(before, applicationGlState(compatibility)), "") << "the application's state";
    }

    static GLenum glError() { return appGl<GLenum(APIENTRY*)()>("glGetError")(); }

    GLuint feedbackProgram = 0;
    GLuint feedbackBuffer = 0;
};

TEST_P(ActiveStateSubmission, AnActiveConditionalRenderingFailsTheSubmitAndStaysActive) {
    startWithEarlierFrames();
    GLuint query = 0;
    appCall("glGenQueries", GLsizei(1), &query);
    appCall("glBeginQuery", GLenum(GL_SAMPLES_PASSED), query);
    appCall("glEndQuery", GLenum(GL_SAMPLES_PASSED));  // no sample passed: everything conditional is dropped
    appCall("glBeginConditionalRender", query, GLenum(GL_QUERY_WAIT));

    expectRefused("Conditional rendering is active in the OpenGL context");
    appGl<void(APIENTRY*)()>("glEndConditionalRender")();
    EXPECT_EQ(glError(), GLenum(GL_NO_ERROR)) << "the application's conditional rendering was still active";
    expectFramesArrive();
}

TEST_P(ActiveStateSubmission, AnActiveTransformFeedbackFailsTheSubmitAndAPausedOneDoesNot) {
    startWithEarlierFrames();
    ASSERT_NO_FATAL_FAILURE(useFeedbackProgram());
    appCall("glBeginTransformFeedback", GLenum(GL_POINTS));

    expectRefused("Transform feedback is active in the OpenGL context");
    appGl<void(APIENTRY*)()>("glPauseTransformFeedback")();
    ASSERT_EQ(glError(), GLenum(GL_NO_ERROR));
    expectFramesArrive();
    appGl<void(APIENTRY*)()>("glResumeTransformFeedback")();
    appGl<void(APIENTRY*)()>("glEndTransformFeedback")();
    EXPECT_EQ(glError(), GLenum(GL_NO_ERROR)) << "the application's transform feedback, its program current again";
}

INSTANTIATE_TEST_SUITE_P(Compositor, ActiveStateSubmission,
                         ::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::Glx),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

// A program the application deleted while it is current (legal GL) stays current until it is taken out of use,
// when GL deletes it for good: the library's draw would take it from the application. The submit fails with
// the reason and changes nothing: the program stays current, with no GL error. Once the application uses
// another program (here 0), GL deletes it, and frames arrive.
class DeletedProgramSubmission : public ActiveStateSubmission {};

TEST_P(DeletedProgramSubmission, TheSubmitFailsAndTheProgramStaysCurrentUntilTheApplicationEndsIt) {
    startWithEarlierFrames();
    const GLuint shader = appGl<GLuint(APIENTRY*)(GLenum)>("glCreateShader")(GL_VERTEX_SHADER);
    const char* source = "#version 150\nvoid main() { gl_Position = vec4(0.0); }\n";
    appCall("glShaderSource", shader, GLsizei(1), &source, static_cast<const GLint*>(nullptr));
    appCall("glCompileShader", shader);
    const GLuint program = appGl<GLuint(APIENTRY*)()>("glCreateProgram")();
    appCall("glAttachShader", program, shader);
    appCall("glLinkProgram", program);
    appCall("glDeleteShader", shader);
    GLint linked = 0;
    appCall("glGetProgramiv", program, GLenum(GL_LINK_STATUS), &linked);
    ASSERT_EQ(linked, GL_TRUE);
    appCall("glUseProgram", program);
    appCall("glDeleteProgram", program);
    const auto isProgram = appGl<GLboolean(APIENTRY*)(GLuint)>("glIsProgram");

    expectRefused("was deleted while in use");
    GLint current = -1;
    appCall("glGetIntegerv", GLenum(GL_CURRENT_PROGRAM), &current);
    EXPECT_EQ(current, GLint(program)) << "the application's program is current still";
    EXPECT_EQ(isProgram(program), GL_TRUE);
    EXPECT_EQ(glError(), GLenum(GL_NO_ERROR));

    appCall("glUseProgram", GLuint(0));
    EXPECT_EQ(isProgram(program), GL_FALSE) << "deleted once taken out of use";
    expectFramesArrive();
    EXPECT_EQ(glError(), GLenum(GL_NO_ERROR));
}

INSTANTIATE_TEST_SUITE_P(Compositor, DeletedProgramSubmission,
                         ::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::EglCore, zirktest::AppGlApi::Glx),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

// An occlusion query of the application's active when the library first draws in its context, and so makes
// its own objects there (GL begins no other occlusion query meanwhile). On a context with direct state access
// the frames arrive as drawn (the library's draws count in the query: GL cannot pause one); without it, the
// library cannot make the query that finds a conditional rendering, which would drop its draw unseen, so
// each submit fails with a line that says why. The application ends its query as usual, and later submits
// are as any.
struct ActiveQueryCase {
    const char* name;
    GLenum target;
};

const ActiveQueryCase kActiveQueryCases[] = {
    {"SamplesPassed", GL_SAMPLES_PASSED},
    {"AnySamplesPassed", GL_ANY_SAMPLES_PASSED},
    {"AnySamplesPassedConservative", GL_ANY_SAMPLES_PASSED_CONSERVATIVE},
};

class QueryAtTheFirstSubmit : public AppStateFixture<std::tuple<zirktest::AppGlApi, ActiveQueryCase>> {
protected:
    void SetUp() override { makeApplication(std::get<0>(GetParam())); }

    GLenum target() const { return std::get<1>(GetParam()).target; }

    // A query of the case's target begun, and left active.
    GLuint beginQuery() {
        GLuint query = 0;
        appCall("glGenQueries", GLsizei(1), &query);
        appCall("glBeginQuery", target(), query);
        EXPECT_EQ(glError(), GLenum(GL_NO_ERROR));
        return query;
    }

    // Mesa is told to leave it out in the cases that run without it (CMakeLists.txt).
    static bool directStateAccess() {
        GLint count = 0;
        appCall("glGetIntegerv", GLenum(GL_NUM_EXTENSIONS), &count);
        const auto extension = appGl<const GLubyte*(APIENTRY*)(GLenum, GLuint)>("glGetStringi");
        for (GLint i = 0; i < count; ++i)
            if (std::string(reinterpret_cast<const char*>(extension(GL_EXTENSIONS, GLuint(i)))) ==
                "GL_ARB_direct_state_access")
                return true;
        return false;
    }

    static GLenum glError() { return appGl<GLenum(APIENTRY*)()>("glGetError")(); }

    static constexpr const char* kQueryInTheWay = "An occlusion query of the program's is active";
    static constexpr const char* kConditionalRendering = "Conditional rendering is active in the OpenGL context";
};

TEST_P(QueryAtTheFirstSubmit, FramesArriveOrFailPlainlyAndTheApplicationEndsItsQuery) {
    startWithLayer();
    beginQuery();
    const bool checkable = directStateAccess();
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        if (checkable) {
            ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
            expectTheImageArrived();
        } else {
            EXPECT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::UnknownError);
        }
    }
    EXPECT_EQ(linesWith(LogSeverity::Error, kQueryInTheWay), checkable ? 0u : 2u);
    appCall("glEndQuery", target());
    EXPECT_EQ(glError(), GLenum(GL_NO_ERROR)) << "the application's query ends";
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    expectTheImageArrived();
    // The one warning of every first submit: the interop's Direct3D device is made on no adapter of its own.
    std::vector<std::string> warnings = log.linesAt(LogSeverity::Warning);
    warnings.erase(std::remove(warnings.begin(), warnings.end(), "Adapter not found: Adapter(0, 0)"), warnings.end());
    EXPECT_EQ(warnings, std::vector<std::string>()) << "no GL call of the library's was refused, no error left pending";
}

// A conditional rendering on a query that passed no samples, begun before the query of the case: every draw
// of the library's would be dropped, so no submit returns 0 until the application ends both. On a context
// without direct state access the query keeps the library from checking, which the line says.
TEST_P(QueryAtTheFirstSubmit, AConditionalRenderingNeverCostsAFrameUnsaid) {
    startWithLayer();
    GLuint nothingPassed = 0;
    appCall("glGenQueries", GLsizei(1), &nothingPassed);
    appCall("glBeginQuery", GLenum(GL_SAMPLES_PASSED), nothingPassed);
    appCall("glEndQuery", GLenum(GL_SAMPLES_PASSED));
    appCall("glBeginConditionalRender", nothingPassed, GLenum(GL_QUERY_WAIT));
    beginQuery();
    const bool checkable = directStateAccess();

    EXPECT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::UnknownError);
    EXPECT_EQ(linesWith(LogSeverity::Error, checkable ? kConditionalRendering : kQueryInTheWay), 1u);
    appCall("glEndQuery", target());
    EXPECT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::UnknownError);
    EXPECT_EQ(linesWith(LogSeverity::Error, kConditionalRendering), checkable ? 2u : 1u);
    appCall("glEndConditionalRender");
    EXPECT_EQ(glError(), GLenum(GL_NO_ERROR)) << "the application's conditional rendering was still active";
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    expectTheImageArrived();
}

INSTANTIATE_TEST_SUITE_P(
    Compositor, QueryAtTheFirstSubmit,
    ::testing::Combine(::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::EglCore, zirktest::AppGlApi::Glx),
                       ::testing::ValuesIn(kActiveQueryCases)),
    apiAndRowName);

// A context the library cannot draw in, at the thread's first submit: each submit is refused with its code
// and a line that says why, and nothing is left in the context (no GL error from a query it lacks).
struct UnusableContextCase {
    const char* name;
    zirktest::AppGlApi api;
    bool current;
    const char* why;
};

const UnusableContextCase kUnusableContextCases[] = {
    {"OpenGlEs", zirktest::AppGlApi::EglEs, true, "OpenGL ES contexts are not supported: OpenGL ES 3.2"},
    {"NoneCurrent", zirktest::AppGlApi::Egl, false, "No OpenGL context is current"},
};

class UnusableContextSubmission : public AppStateFixture<UnusableContextCase> {
protected:
    void SetUp() override {
        makeApplication(GetParam().api);
        if (!GetParam().current) {
            ASSERT_TRUE(application->release());
        }
    }
};

TEST_P(UnusableContextSubmission, EachSubmitIsRefusedPlainly) {
    startWithLayer();
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        EXPECT_EQ(submit(entry(&record.parent, &record.parent)),
                  EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext);
        if (GetParam().current) {
            EXPECT_EQ(appGl<GLenum(APIENTRY*)()>("glGetError")(), GLenum(GL_NO_ERROR));
        }
    }
    EXPECT_EQ(linesWith(LogSeverity::Error,
                        std::string("Unable to create a rendering backend for the texture: ") + GetParam().why),
              2u);
}

INSTANTIATE_TEST_SUITE_P(Compositor, UnusableContextSubmission, ::testing::ValuesIn(kUnusableContextCases),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- the application's contexts over the compositor client's life

// Whether the name is an object of the current context: a framebuffer or vertex array (which no context
// shares) or a texture.
bool isObject(GLenum kind, GLuint name) {
    const char* function = kind == GL_FRAMEBUFFER ? "glIsFramebuffer" : kind == GL_VERTEX_ARRAY ? "glIsVertexArray" : "glIsTexture";
    return appGl<GLboolean(APIENTRY*)(GLuint)>(function)(name) == GL_TRUE;
}

// Objects of the current context's own, with the first names GL gives: the names the library's objects have
// in another context. Each is bound once, which makes it, and unbound.
struct OwnObjects {
    std::vector<GLuint> framebuffers = std::vector<GLuint>(4);
    std::vector<GLuint> vertexArrays = std::vector<GLuint>(4);

    OwnObjects() {
        appCall("glGenFramebuffers", GLsizei(4), framebuffers.data());
        appCall("glGenVertexArrays", GLsizei(4), vertexArrays.data());
        for (const GLuint name : framebuffers) appCall("glBindFramebuffer", GLenum(GL_FRAMEBUFFER), name);
        for (const GLuint name : vertexArrays) appCall("glBindVertexArray", name);
        appCall("glBindFramebuffer", GLenum(GL_FRAMEBUFFER), GLuint(0));
        appCall("glBindVertexArray", GLuint(0));
    }
    // The names of those that are gone.
    std::string gone() const {
        std::string names;
        for (const GLuint name : framebuffers)
            if (!isObject(GL_FRAMEBUFFER, name)) names += " framebuffer " + std::to_string(name);
        for (const GLuint name : vertexArrays)
            if (!isObject(GL_VERTEX_ARRAY, name)) names += " vertex array " + std::to_string(name);
        return names;
    }
};

constexpr const char* kOtherContextLine = "Unable to submit in this OpenGL context: the compositor client draws in";

// The objects of each kind the current context has among the first names GL gives: textures, buffers,
// programs, shaders and samplers, which its share group holds, and framebuffers, vertex arrays and queries,
// which GL gives each context of its own (a driver may share framebuffers as well: Mesa does).
using ObjectNames = std::map<std::string, std::set<GLuint>>;
using ObjectCounts = std::map<std::string, int>;

ObjectNames contextObjectNames() {
    static const std::pair<const char*, const char*> kKinds[] = {
        {"textures", "glIsTexture"},   {"buffers", "glIsBuffer"},           {"programs", "glIsProgram"},
        {"shaders", "glIsShader"},     {"samplers", "glIsSampler"},         {"framebuffers", "glIsFramebuffer"},
        {"vertex arrays", "glIsVertexArray"}, {"queries", "glIsQuery"},
    };
    ObjectNames names;
    for (const auto& [kind, function] : kKinds) {
        const auto is = appGl<GLboolean(APIENTRY*)(GLuint)>(function);
        auto& ofKind = names[kind];
        for (GLuint name = 1; name <= 512; ++name)
            if (is(name) == GL_TRUE) ofKind.insert(name);
    }
    return names;
}

// What the current context has that `before` lacks: what was made since.
ObjectNames namesMadeSince(const ObjectNames& before) {
    ObjectNames made = contextObjectNames();
    for (auto& [kind, names] : made)
        for (const GLuint name : before.at(kind)) names.erase(name);
    return made;
}

// Those of `names` the current context has, as " <kind> <name>" each; empty when none.
std::string namesLeft(const ObjectNames& names) {
    const ObjectNames now = contextObjectNames();
    std::string left;
    for (const auto& [kind, ofKind] : names)
        for (const GLuint name : ofKind)
            if (now.at(kind).count(name) != 0) left += " " + kind + " " + std::to_string(name);
    return left;
}

// Of what a compositor client made in the current context, after it is gone and the library was in the context
// since: only the mark that tells the context from a later one at its address, one vertex array.
void expectOnlyTheMarkLeft(const ObjectNames& made) {
    const std::string left = namesLeft(made);
    EXPECT_EQ(left.rfind(" vertex arrays ", 0), 0u) << left;
    EXPECT_EQ(left.find(' ', 15), std::string::npos) << "one vertex array only:" << left;
}

ObjectCounts contextObjects() {
    ObjectCounts counts;
    for (const auto& [kind, names] : contextObjectNames()) counts[kind] = static_cast<int>(names.size());
    return counts;
}

// The kinds whose count changed from `before` to `after`.
std::set<std::string> kindsChanged(const ObjectCounts& before, const ObjectCounts& after) {
    std::set<std::string> kinds;
    for (const auto& [kind, count] : after)
        if (before.count(kind) == 0 || before.at(kind) != count) kinds.insert(kind);
    return kinds;
}

// What changed from `before` to `after`, as "textures +2 framebuffers -1"; empty when nothing did.
std::string objectChanges(const ObjectCounts& before, const ObjectCounts& after) {
    std::string changes;
    for (const auto& [kind, count] : after) {
        const auto was = before.find(kind);
        const int change = count - (was == before.end() ? 0 : was->second);
        if (change != 0) changes += " " + kind + (change > 0 ? " +" : " ") + std::to_string(change);
    }
    return changes;
}

// An object of the application's bound at the first submit, then unbound and deleted, as a program does when
// its window is resized: later submits arrive as drawn, and the name stays deleted (a bind of it would make
// it anew in the compatibility profile, and be refused in the core profile).
struct DeletedBindingCase {
    const char* name;
    GLenum target;
};

const DeletedBindingCase kDeletedBindingCases[] = {
    {"Framebuffer", GL_FRAMEBUFFER},
    {"CubeMap", GL_TEXTURE_CUBE_MAP},
    {"RectangleTexture", GL_TEXTURE_RECTANGLE},
};

class DeletedBindingSubmission : public AppStateFixture<std::tuple<zirktest::AppGlApi, DeletedBindingCase>> {
protected:
    void SetUp() override { makeApplication(std::get<0>(GetParam())); }
};

TEST_P(DeletedBindingSubmission, LaterSubmitsArriveAndTheNameStaysDeleted) {
    const GLenum target = std::get<1>(GetParam()).target;
    const bool framebuffer = target == GL_FRAMEBUFFER;
    startWithLayer();
    GLuint name = 0;
    appCall(framebuffer ? "glGenFramebuffers" : "glGenTextures", GLsizei(1), &name);
    appCall(framebuffer ? "glBindFramebuffer" : "glBindTexture", target, name);
    ASSERT_TRUE(isObject(framebuffer ? GL_FRAMEBUFFER : GL_TEXTURE, name));
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    expectTheImageArrived();

    appCall(framebuffer ? "glBindFramebuffer" : "glBindTexture", target, GLuint(0));
    appCall(framebuffer ? "glDeleteFramebuffers" : "glDeleteTextures", GLsizei(1), static_cast<const GLuint*>(&name));
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
        expectTheImageArrived();
        EXPECT_FALSE(isObject(framebuffer ? GL_FRAMEBUFFER : GL_TEXTURE, name)) << "the deleted name";
    }
    EXPECT_EQ(appGl<GLenum(APIENTRY*)()>("glGetError")(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(linesWith(LogSeverity::Warning, "GL error"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Compositor, DeletedBindingSubmission,
    ::testing::Combine(::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::EglCore, zirktest::AppGlApi::Glx),
                       ::testing::ValuesIn(kDeletedBindingCases)),
    apiAndRowName);

// A second context of the application's on the thread, with one compositor client, which draws in the
// context of its first submit: the first context's submits arrive every time, the second's fail with their
// code and the line, and nothing of the library's touches the second context, not even when the client is
// destroyed while it is current.
struct SecondContextCase {
    const char* name;
    zirktest::AppGlApi api;
    bool shared;  // with the first: textures and buffers, not framebuffers and vertex arrays
};

const SecondContextCase kSecondContextCases[] = {
    {"SharedCompatibility", zirktest::AppGlApi::Egl, true},
    {"SharedCore", zirktest::AppGlApi::EglCore, true},
    {"SeparateCompatibility", zirktest::AppGlApi::Egl, false},
    {"SeparateCore", zirktest::AppGlApi::EglCore, false},
    {"SeparateGlx", zirktest::AppGlApi::Glx, false},
};

class SecondContextSubmission : public AppStateFixture<SecondContextCase> {
protected:
    void SetUp() override {
        makeApplication(GetParam().api);
        if (IsSkipped()) return;
        second = std::make_unique<zirktest::ApplicationGlContext>(
            GetParam().api, xServer ? xServer->display() : std::string(), 64, 64,
            GetParam().shared ? application.get() : nullptr);
        ASSERT_EQ(second->error(), "");
        secondTexture = zirktest::applicationGlTexture(2 * kEye, kEye, SubmissionFixture::sideBySideTopRowFirst(), GL_LINEAR);
        secondRecord = Zirk_GLTexture{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, secondTexture, nullptr};
        ASSERT_TRUE(application->makeCurrent());
    }
    void TearDown() override {
        if (application) application->makeCurrent();
        client.reset();
        second.reset();
        AppStateFixture::TearDown();
    }
    bool compatibility() const { return GetParam().api != zirktest::AppGlApi::EglCore; }

    std::unique_ptr<zirktest::ApplicationGlContext> second;
    GLuint secondTexture = 0;
    Zirk_GLTexture secondRecord{};
};

TEST_P(SecondContextSubmission, TheFirstContextsSubmitsArriveAndTheSecondsFailPlainly) {
    startWithLayer();
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    expectTheImageArrived();
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(second->makeCurrent());
        const GlSnapshot before = applicationGlState(compatibility());
        EXPECT_EQ(submit(entry(&secondRecord.parent, &secondRecord.parent)),
                  EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext);
        EXPECT_EQ(linesWith(LogSeverity::Error, kOtherContextLine), round);
        EXPECT_EQ(differences(before, applicationGlState(compatibility())), "") << "the second context's state";
        EXPECT_EQ(appGl<GLenum(APIENTRY*)()>("glGetError")(), GLenum(GL_NO_ERROR));

        ASSERT_TRUE(application->makeCurrent());
        ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
        expectTheImageArrived();
    }
}

// The client's objects in the first context are deleted there, not in the second: at once where the first can be
// made current for the moment (EGL), else once the library is in the first context again (GLX).
TEST_P(SecondContextSubmission, DestroyedWhileTheSecondIsCurrentItsObjectsGoFromTheFirstAlone) {
    const ObjectNames beforeTheClient = contextObjectNames();
    startWithLayer();
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    // What the library made in the first context, by kind.
    const ObjectNames made = namesMadeSince(beforeTheClient);
    ASSERT_TRUE(second->makeCurrent());
    const OwnObjects own;
    ASSERT_EQ(own.gone(), "");
    const ObjectCounts inTheSecond = contextObjects();

    client.reset();
    EXPECT_EQ(own.gone(), "") << "the second context's own objects";
    // Sharing objects with the first, the second sees the client's textures and the like go.
    for (const std::string kind : {"vertex arrays", "queries"})
        EXPECT_EQ(contextObjects().at(kind), inTheSecond.at(kind)) << "the second context's " << kind;
    if (!GetParam().shared) {
        EXPECT_EQ(objectChanges(inTheSecond, contextObjects()), "") << "the second context";
    }
    EXPECT_EQ(appGl<GLenum(APIENTRY*)()>("glGetError")(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(linesWith(LogSeverity::Error, "Unable to delete gl object "), 0u);

    ASSERT_TRUE(application->makeCurrent());
    if (GetParam().api == zirktest::AppGlApi::Glx) {
        EXPECT_NE(namesLeft(made), "") << "kept until the library is in the first context again";
        win32::wglGetCurrentContext();  // as the library asks first in any context it draws in
    }
    expectOnlyTheMarkLeft(made);
    EXPECT_EQ(appGl<GLenum(APIENTRY*)()>("glGetError")(), GLenum(GL_NO_ERROR));
}

// A later submit with no context current is refused as at the first one, with the line of another context,
// and the client's context draws again once it is current.
TEST_P(SecondContextSubmission, ALaterSubmitWithNoContextCurrentIsRefusedPlainly) {
    startWithLayer();
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    ASSERT_TRUE(application->release());
    EXPECT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext);
    EXPECT_EQ(linesWith(LogSeverity::Error, std::string(kOtherContextLine)), 1u);
    EXPECT_EQ(linesWith(LogSeverity::Error, "No OpenGL context is current"), 1u);

    ASSERT_TRUE(application->makeCurrent());
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    expectTheImageArrived();
}

INSTANTIATE_TEST_SUITE_P(Compositor, SecondContextSubmission, ::testing::ValuesIn(kSecondContextCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The application destroys its context and makes another, as on a window resize, and goes on submitting with
// the same compositor client: the frames arrive, and nothing of the destroyed context's is deleted or bound in
// the new one. GLX cannot tell a destroyed context from a live one: a new context at another address is taken
// for another context of the application's, and refused with the line, as the README says.
class RecreatedContextSubmission : public AppStateFixture<zirktest::AppGlApi> {
protected:
    void SetUp() override { makeApplication(GetParam()); }

    // Contexts made (sharing with `shareWith`, when given) and destroyed until one lands where `first` was,
    // which is kept; null when none did within a generous bound.
    std::unique_ptr<zirktest::ApplicationGlContext> madeAt(const zirktest::CurrentGl& first,
                                                          const zirktest::ApplicationGlContext* shareWith = nullptr) {
        for (int attempt = 0; attempt < 256; ++attempt) {
            auto made = std::make_unique<zirktest::ApplicationGlContext>(
                GetParam(), xServer ? xServer->display() : std::string(), 64, 64, shareWith);
            EXPECT_EQ(made->error(), "");
            if (made->mine().context == first.context && made->mine().display == first.display) return made;
        }
        return nullptr;
    }
};

TEST_P(RecreatedContextSubmission, FramesArriveFromTheNewContextAndItsObjectsAreLeftAlone) {
    startWithLayer();
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    expectTheImageArrived();
    const zirktest::CurrentGl first = application->mine();

    application.reset();
    ASSERT_NO_FATAL_FAILURE(makeApplicationContext(GetParam()));
    const OwnObjects own;
    makeApplicationTexture();
    const zirktest::CurrentGl made = application->mine();
    const bool toldGone = GetParam() != zirktest::AppGlApi::Glx ||
                          (made.display == first.display && made.context == first.context);

    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        if (toldGone) {
            ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
            expectTheImageArrived();
        } else {
            EXPECT_EQ(submit(entry(&record.parent, &record.parent)),
                      EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext);
        }
    }
    EXPECT_EQ(linesWith(LogSeverity::Error, kOtherContextLine), toldGone ? 0u : 2u);
    EXPECT_EQ(own.gone(), "") << "the new context's own objects";
    EXPECT_EQ(appGl<GLenum(APIENTRY*)()>("glGetError")(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(linesWith(LogSeverity::Error, "Unable to delete gl object "), 0u) << "the names went with the context";
    if (toldGone) {
        EXPECT_EQ(ownSharedTextures().size(), 4u) << "the layer's textures of the new context only, of two eyes and "
                                                     "two buffers: those of the first context were let go of";
    }
}

INSTANTIATE_TEST_SUITE_P(Compositor, RecreatedContextSubmission,
                         ::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::EglCore, zirktest::AppGlApi::Glx),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

// The new context made at the destroyed one's address, which EGL does not tell apart from the destroyed one:
// the system OpenGL library finds it without the destroyed one's mark. (A GLX context of the tests comes with
// a display connection of its own, which the heap does not give the same address again.)
class ReplacedContextSubmission : public RecreatedContextSubmission {};

TEST_P(ReplacedContextSubmission, AContextMadeAtTheDestroyedOnesAddressIsTakenForANewOne) {
    zirktest::claimFirstUse("A context made at a destroyed one's address", "the heap's free blocks");
    startWithLayer();
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    const zirktest::CurrentGl first = application->mine();

    application.reset();
    application = madeAt(first);
#if defined(__SANITIZE_ADDRESS__)
    // Its allocator keeps freed blocks out of use for a while (its quarantine), so that it may never give the
    // address again.
    if (application == nullptr) GTEST_SKIP() << "no context was made at the destroyed one's address";
#endif
    ASSERT_NE(application, nullptr) << "no context was made at the destroyed one's address";
    const OwnObjects own;
    makeApplicationTexture();

    expectFramesArrive();
    EXPECT_EQ(linesWith(LogSeverity::Warning, "The OpenGL context the compositor client drew in is gone"), 1u);
    EXPECT_EQ(own.gone(), "") << "the new context's own objects";
    EXPECT_EQ(appGl<GLenum(APIENTRY*)()>("glGetError")(), GLenum(GL_NO_ERROR));
}

// The same, seen from another context: the context made at the destroyed one's address is current on no
// thread, and the client's next submit is in another context of the application's. The library looks at the
// one at the address for the mark, finds it lacking, and so the client finds its first context gone and draws
// in the one current.
TEST_P(ReplacedContextSubmission, SeenFromAnotherContextTheFirstIsFoundGone) {
    zirktest::claimFirstUse("A context made at a destroyed one's address", "the heap's free blocks");
    startWithLayer();
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    const zirktest::CurrentGl first = application->mine();

    application.reset();
    std::unique_ptr<zirktest::ApplicationGlContext> replacement = madeAt(first);
#if defined(__SANITIZE_ADDRESS__)
    if (replacement == nullptr) GTEST_SKIP() << "no context was made at the destroyed one's address";
#endif
    ASSERT_NE(replacement, nullptr) << "no context was made at the destroyed one's address";
    ASSERT_TRUE(replacement->release());
    ASSERT_NO_FATAL_FAILURE(makeApplicationContext(GetParam()));
    makeApplicationTexture();

    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    expectTheImageArrived();
    EXPECT_EQ(linesWith(LogSeverity::Warning, "The OpenGL context the compositor client drew in is gone"), 1u);
    EXPECT_EQ(linesWith(LogSeverity::Error, kOtherContextLine), 0u);
    EXPECT_EQ(replacement->current(), application->mine()) << "the thread's context is given back";
    client.reset();
    replacement.reset();
}

INSTANTIATE_TEST_SUITE_P(Compositor, ReplacedContextSubmission,
                         ::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::EglCore),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

// A back end the caller made on its context and gave the client (SetRenderingBackend) stays the caller's: once
// its context is gone, the client refuses to submit with 8000 and the line rather than putting a back end of
// its own in its place, and the given back end is still the one it has.
class GivenBackEndSubmission : public RecreatedContextSubmission {
protected:
    void TearDown() override {
        client.reset();
        given.reset();
        RecreatedContextSubmission::TearDown();
    }
    std::shared_ptr<Zirk::IRenderingBackend> given;
};

TEST_P(GivenBackEndSubmission, ItsContextGoneTheSubmitIsRefusedAndTheBackEndKept) {
    startWithLayer();
    given = Zirk::createBackendForTexture(record.parent);
    ASSERT_NE(given, nullptr);
    ASSERT_EQ(client->SetRenderingBackend(given.get()), EZKL_ErrorCode::None);
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    expectTheImageArrived();

    application.reset();
    ASSERT_NO_FATAL_FAILURE(makeApplicationContext(GetParam()));
    makeApplicationTexture();
    EXPECT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext);
    EXPECT_EQ(linesWith(LogSeverity::Error, kOtherContextLine), 1u);
    EXPECT_EQ(client->SetRenderingBackend(given.get()), EZKL_ErrorCode::None) << "the given back end is the client's";
}

INSTANTIATE_TEST_SUITE_P(Compositor, GivenBackEndSubmission,
                         ::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::EglCore),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

// An application that keeps a loading context sharing objects with its rendering context, destroys the
// rendering context (a window made anew) and makes another that shares with the loading one, which lands at
// the destroyed one's address. It shares the destroyed one's textures, buffers, programs, shaders and
// samplers, but not its vertex arrays and queries: it is another context, and the client, finding its first
// context gone, draws in the new one. What the client made in the share group goes with its first
// context's objects (the loading context would keep it for ever): the new context holds as many of the
// library's objects as the first did.
class SharedGroupSubmission : public RecreatedContextSubmission {
protected:
    void TearDown() override {
        client.reset();
        application.reset();
        keeper.reset();
        RecreatedContextSubmission::TearDown();
    }
    std::unique_ptr<zirktest::ApplicationGlContext> keeper;
};

TEST_P(SharedGroupSubmission, AContextMadeAnewInTheGroupAtTheAddressIsANewOne) {
    zirktest::claimFirstUse("A context made at a destroyed one's address", "the heap's free blocks");
    keeper = std::make_unique<zirktest::ApplicationGlContext>(GetParam(), "", 64, 64, application.get());
    ASSERT_EQ(keeper->error(), "");
    const ObjectCounts keeperBefore = contextObjects();
    ASSERT_TRUE(application->makeCurrent());
    const ObjectCounts beforeTheClient = contextObjects();
    startWithLayer();
    expectFramesArrive();
    const ObjectCounts withTheClient = contextObjects();
    // The kinds the group shares, as this driver has it: those of which the keeper sees the library's objects.
    ASSERT_TRUE(keeper->makeCurrent());
    const std::set<std::string> shared = kindsChanged(keeperBefore, contextObjects());
    ASSERT_EQ(shared.count("textures"), 1u);
    ASSERT_TRUE(application->makeCurrent());
    const zirktest::CurrentGl first = application->mine();

    application.reset();
    application = madeAt(first, keeper.get());
    if (application == nullptr) GTEST_SKIP() << "no context was made at the destroyed one's address";
    makeApplicationTexture();
    const ObjectCounts beforeTheSubmits = contextObjects();

    expectFramesArrive();
    EXPECT_EQ(linesWith(LogSeverity::Warning, "The OpenGL context the compositor client drew in is gone"), 1u);
    EXPECT_EQ(appGl<GLenum(APIENTRY*)()>("glGetError")(), GLenum(GL_NO_ERROR));
    // Of the kinds the group shares, the client's new objects took the place of its first context's; of the
    // others, the new context has as many as the first had.
    ObjectCounts expected = beforeTheSubmits;
    for (auto& [kind, count] : expected)
        if (shared.count(kind) == 0) count += withTheClient.at(kind) - beforeTheClient.at(kind);
    EXPECT_EQ(objectChanges(expected, contextObjects()), "");
}

INSTANTIATE_TEST_SUITE_P(Compositor, SharedGroupSubmission,
                         ::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::EglCore),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

// The application's context destroyed by another thread while it is current on the submitting thread: EGL
// keeps it there until it is released, but nothing made in it would last, so the library takes it for no
// context. Each submit there fails with 8000 and a line that says why, and makes nothing in it; once the
// thread has a live context current, frames arrive from it.
class DestroyedCurrentContextSubmission : public RecreatedContextSubmission {};

TEST_P(DestroyedCurrentContextSubmission, EachSubmitIsRefusedAndMakesNothingThere) {
    startWithLayer();
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    ASSERT_TRUE(application->destroyOnAnotherThread());
    const ObjectCounts before = contextObjects();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(submit(entry(&record.parent, &record.parent)),
                  EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext);
        EXPECT_EQ(objectChanges(before, contextObjects()), "");
        EXPECT_EQ(linesWith(LogSeverity::Error, "the context current on this thread was destroyed while current"),
                  std::size_t(round));
    }
    EXPECT_EQ(appGl<GLenum(APIENTRY*)()>("glGetError")(), GLenum(GL_NO_ERROR));

    application.reset();
    ASSERT_NO_FATAL_FAILURE(makeApplicationContext(GetParam()));
    makeApplicationTexture();
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    expectTheImageArrived();
}

INSTANTIATE_TEST_SUITE_P(Compositor, DestroyedCurrentContextSubmission,
                         ::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::EglCore),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

// A program that makes and destroys compositor clients, releasing its context before each destroy (as at the
// end of each session of a long-running program), with another context current then, or none: what each
// client made in the context is deleted there, at the destroy (EGL: the context is made current for the
// moment) or once the library is in the context again (GLX, whose contexts cannot be made current safely
// where they may have been destroyed). A back end the program made on its context and gives each client
// (SetRenderingBackend) outlives them: what a client made through it is left to be deleted at the back end's
// next scope in its own context. After 50 cycles the context holds no more than after the first, and the
// other context nothing of the library's.
struct CycleCase {
    const char* name;
    zirktest::AppGlApi api;
    bool anotherCurrent;  // at the destroy; else none
    bool givenBackEnd;
};

const CycleCase kCycleCases[] = {
    {"EglAnotherCurrent", zirktest::AppGlApi::Egl, true, false},
    {"EglNoneCurrent", zirktest::AppGlApi::Egl, false, false},
    {"EglCoreAnotherCurrent", zirktest::AppGlApi::EglCore, true, false},
    {"EglCoreNoneCurrent", zirktest::AppGlApi::EglCore, false, false},
    {"GlxAnotherCurrent", zirktest::AppGlApi::Glx, true, false},
    {"GlxNoneCurrent", zirktest::AppGlApi::Glx, false, false},
    {"EglGivenBackEndAnotherCurrent", zirktest::AppGlApi::Egl, true, true},
    {"EglCoreGivenBackEndAnotherCurrent", zirktest::AppGlApi::EglCore, true, true},
    {"GlxGivenBackEndAnotherCurrent", zirktest::AppGlApi::Glx, true, true},
};

class ClientCycles : public AppStateFixture<CycleCase> {
protected:
    void SetUp() override {
        makeApplication(GetParam().api);
        if (IsSkipped() || !GetParam().anotherCurrent) return;
        other = std::make_unique<zirktest::ApplicationGlContext>(GetParam().api,
                                                                 xServer ? xServer->display() : std::string());
        ASSERT_EQ(other->error(), "");
        otherBefore = contextObjects();
        if (!GetParam().givenBackEnd) return;
        ASSERT_TRUE(application->makeCurrent());
        given = Zirk::createBackendForTexture(record.parent);
        ASSERT_NE(given, nullptr);
    }
    void TearDown() override {
        client.reset();
        given.reset();
        other.reset();
        AppStateFixture::TearDown();
    }

    std::unique_ptr<zirktest::ApplicationGlContext> other;
    ObjectCounts otherBefore;
    std::shared_ptr<Zirk::IRenderingBackend> given;
};

TEST_P(ClientCycles, TheContextHoldsNoMoreOfTheLibrarysObjectsThanAfterTheFirstCycle) {
    compositor.setLayerSize(kEye, kEye);
    configure();
    ObjectCounts afterTheFirst;
    for (int cycle = 1; cycle <= 50; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_TRUE(application->makeCurrent());
        start();
        ASSERT_TRUE(reconnected());
        layerId = createLayer();
        guid = compositor.layers().back().guid;
        if (given) {
            ASSERT_EQ(client->SetRenderingBackend(given.get()), EZKL_ErrorCode::None);
        }
        ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
        if (cycle == 1 || cycle == 50) expectTheImageArrived();
        ASSERT_TRUE(GetParam().anotherCurrent ? other->makeCurrent() : application->release());
        client.reset();

        ASSERT_TRUE(application->makeCurrent());
        if (given) {
            // The back end's next scope in its context.
            given->CacheState();
            given->RestoreState();
        }
        const ObjectCounts now = contextObjects();
        if (cycle == 1) afterTheFirst = now;
        ASSERT_EQ(objectChanges(afterTheFirst, now), "");
    }
    EXPECT_EQ(linesWith(LogSeverity::Error, "Unable to delete gl object "), 0u);
    EXPECT_EQ(appGl<GLenum(APIENTRY*)()>("glGetError")(), GLenum(GL_NO_ERROR));
    if (other) {
        ASSERT_TRUE(other->makeCurrent());
        EXPECT_EQ(objectChanges(otherBefore, contextObjects()), "") << "the other context";
    }
}

INSTANTIATE_TEST_SUITE_P(Compositor, ClientCycles, ::testing::ValuesIn(kCycleCases),
                         [](const auto& param) { return std::string(param.param.name); });

// An application context current on a thread of its own from construction until destroyed there (while
// current, as the application's other thread may), released then, and the thread ended.
class HeldOnAnotherThread {
public:
    explicit HeldOnAnotherThread(zirktest::ApplicationGlContext& context) : context_(context) {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            made_ = context_.makeCurrent() ? 1 : -1;
            changed_.notify_all();
            changed_.wait(lock, [this] { return end_; });
            if (destroy_) destroyed_ = context_.destroyOnAnotherThread();
            context_.release();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return made_ != 0; });
    }
    ~HeldOnAnotherThread() { end(false); }
    HeldOnAnotherThread(const HeldOnAnotherThread&) = delete;
    HeldOnAnotherThread& operator=(const HeldOnAnotherThread&) = delete;

    bool current() const { return made_ > 0; }
    // Ends the hold, the context destroyed while still current there first where asked; whether it was.
    bool end(bool destroy) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (end_) return destroyed_;
            end_ = true;
            destroy_ = destroy;
            changed_.notify_all();
        }
        thread_.join();
        return destroyed_;
    }

private:
    zirktest::ApplicationGlContext& context_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int made_ = 0;
    bool end_ = false;
    bool destroy_ = false;
    bool destroyed_ = false;
    std::thread thread_;
};

// Objects of the current context with at least the names of `names` (each bound once where binding makes it);
// programs and shaders share their names.
void makeObjectsOfTheNames(const ObjectNames& names) {
    const auto upTo = [&names](const std::string& kind) {
        return names.at(kind).empty() ? 0u : *names.at(kind).rbegin();
    };
    const auto fill = [](GLuint last, const std::function<GLuint()>& make) {
        for (GLuint made = 0; made < last;) made = make();
    };
    // Made by a glGen* function and, where a target is given, bound once to it.
    struct Generated {
        const char* kind;
        const char* generate;
        const char* bind;
        GLenum target;
    };
    static const Generated kGenerated[] = {
        {"textures", "glGenTextures", "glBindTexture", GL_TEXTURE_2D},
        {"buffers", "glGenBuffers", "glBindBuffer", GL_ARRAY_BUFFER},
        {"framebuffers", "glGenFramebuffers", "glBindFramebuffer", GL_FRAMEBUFFER},
        {"samplers", "glGenSamplers", nullptr, GL_NONE},
    };
    for (const Generated& g : kGenerated) {
        fill(upTo(g.kind), [&g] {
            GLuint name = 0;
            appCall(g.generate, GLsizei(1), &name);
            if (g.bind != nullptr) {
                appCall(g.bind, g.target, name);
                appCall(g.bind, g.target, GLuint(0));
            }
            return name;
        });
    }
    fill(upTo("vertex arrays"), [] {
        GLuint name = 0;  // made by its first bind
        appCall("glGenVertexArrays", GLsizei(1), &name);
        appCall("glBindVertexArray", name);
        appCall("glBindVertexArray", GLuint(0));
        return name;
    });
    fill(upTo("queries"), [] {
        GLuint name = 0;
        appCall("glCreateQueries", GLenum(GL_SAMPLES_PASSED), GLsizei(1), &name);
        return name;
    });
    // A program where `names` has one, else a shader: GL gives their names in order.
    const auto& programs = names.at("programs");
    GLuint last = 0;
    fill(std::max(upTo("programs"), upTo("shaders")), [&programs, &last] {
        if (programs.count(++last) != 0) return appGl<GLuint(APIENTRY*)()>("glCreateProgram")();
        return appGl<GLuint(APIENTRY*)(GLenum)>("glCreateShader")(GL_VERTEX_SHADER);
    });
}

// A compositor client destroyed while its EGL context is current on another thread, on a thread whose own
// context of another share group has objects of every name the client made: nothing of that context is
// deleted, and the client's objects stay where they were until the library is next in their context.
class ElsewhereCurrentSubmission : public RecreatedContextSubmission {};

TEST_P(ElsewhereCurrentSubmission, TheDestroyingThreadsContextKeepsItsObjects) {
    const ObjectNames beforeTheClient = contextObjectNames();
    startWithLayer();
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    const ObjectNames made = namesMadeSince(beforeTheClient);
    ASSERT_TRUE(application->release());
    HeldOnAnotherThread held(*application);
    ASSERT_TRUE(held.current());

    zirktest::ApplicationGlContext other(GetParam());
    ASSERT_EQ(other.error(), "");
    makeObjectsOfTheNames(made);
    const ObjectNames others = contextObjectNames();
    for (const auto& [kind, names] : made)
        for (const GLuint name : names) ASSERT_EQ(others.at(kind).count(name), 1u) << kind << " " << name;

    client.reset();
    EXPECT_EQ(contextObjectNames(), others) << "the destroying thread's context";
    EXPECT_EQ(appGl<GLenum(APIENTRY*)()>("glGetError")(), GLenum(GL_NO_ERROR));

    held.end(false);
    ASSERT_TRUE(application->makeCurrent());
    const std::string kept = namesLeft(made);
    EXPECT_NE(kept.find(" textures "), std::string::npos) << "kept until the library is in their context:" << kept;
    win32::wglGetCurrentContext();  // as the library asks first in any context it draws in
    expectOnlyTheMarkLeft(made);
    EXPECT_EQ(linesWith(LogSeverity::Error, "Unable to delete gl object "), 0u);
}

INSTANTIATE_TEST_SUITE_P(Compositor, ElsewhereCurrentSubmission,
                         ::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::EglCore),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

// The client's EGL context current on no thread, and the thread's own context one that could not be given back
// after a switch: a GLX context (GLX cannot tell one destroyed while current), or a context or surface another
// thread destroyed while it stays current here (a release would free it). A submit there is refused with 8000
// and a destroy leaves the client's objects for later, and the thread keeps exactly what it had, with no X
// error (Xlib's default handler would end the process).
struct KeptBindingCase {
    const char* name;
    zirktest::AppGlApi api;  // of the thread's own context
    zirktest::Destroyed destroyed;  // while current on the thread
};

const KeptBindingCase kKeptBindingCases[] = {
    {"EglContextDestroyed", zirktest::AppGlApi::Egl, zirktest::Destroyed::Context},
    {"EglSurfaceDestroyed", zirktest::AppGlApi::Egl, zirktest::Destroyed::Surface},
    {"GlxContextAlive", zirktest::AppGlApi::Glx, zirktest::Destroyed::Nothing},
    {"GlxContextDestroyed", zirktest::AppGlApi::Glx, zirktest::Destroyed::Context},
    {"GlxDrawableDestroyed", zirktest::AppGlApi::Glx, zirktest::Destroyed::Surface},
};

class KeptBindingSubmission : public AppStateFixture<KeptBindingCase> {
protected:
    void SetUp() override {
        startXServerFor(GetParam().api);
        if (IsSkipped()) return;
        makeApplication(zirktest::AppGlApi::Egl);
    }
    void TearDown() override {
        client.reset();
        mine.reset();
        AppStateFixture::TearDown();
    }
    std::unique_ptr<zirktest::ApplicationGlContext> mine;
};

TEST_P(KeptBindingSubmission, ASubmitAndADestroyLeaveTheThreadItsContext) {
    startWithLayer();
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    ASSERT_TRUE(application->release());
    mine = std::make_unique<zirktest::ApplicationGlContext>(GetParam().api, xServer ? xServer->display() : std::string());
    ASSERT_EQ(mine->error(), "");
    ASSERT_TRUE(zirktest::destroyOnAnotherThread(*mine, GetParam().destroyed));
    const zirktest::CurrentGl had = mine->current();
    ASSERT_EQ(had, mine->mine());
    zirktest::XErrorsCounted errors;

    EXPECT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext);
    EXPECT_TRUE(mine->current() == had) << "after the submit";
    client.reset();
    EXPECT_TRUE(mine->current() == had) << "after the destroy";
    EXPECT_EQ(errors.count(), 0) << "X errors";
}

INSTANTIATE_TEST_SUITE_P(Compositor, KeptBindingSubmission, ::testing::ValuesIn(kKeptBindingCases),
                         [](const auto& param) { return std::string(param.param.name); });

// An application that keeps a loading context and, round after round, makes a rendering context sharing its
// objects, submits there with a compositor client of the round and destroys the context; what the client
// made that the share group keeps (textures, buffers, programs, shaders, samplers, and framebuffers as Mesa
// shares them) is deleted the next time the library is in a context of the group, so that the loading
// context holds no more of them after many rounds than after the first. How the rendering context goes:
enum class GroupRound {
    DestroyedWhileCurrentElsewhere,  // the client destroyed while it is current on another thread, which then
                                     // destroys it there
    DestroyedAfterTheClient,         // released, the client destroyed, then the context destroyed
    NextSubmitFromAnotherGroup,      // destroyed first, then the client submits from an unrelated context
};

struct GroupRoundCase {
    const char* name;
    zirktest::AppGlApi api;
    GroupRound round;
};

const GroupRoundCase kGroupRoundCases[] = {
    {"EglDestroyedWhileCurrentElsewhere", zirktest::AppGlApi::Egl, GroupRound::DestroyedWhileCurrentElsewhere},
    {"EglDestroyedAfterTheClient", zirktest::AppGlApi::Egl, GroupRound::DestroyedAfterTheClient},
    {"GlxDestroyedAfterTheClient", zirktest::AppGlApi::Glx, GroupRound::DestroyedAfterTheClient},
    {"EglNextSubmitFromAnotherGroup", zirktest::AppGlApi::Egl, GroupRound::NextSubmitFromAnotherGroup},
    {"EglCoreNextSubmitFromAnotherGroup", zirktest::AppGlApi::EglCore, GroupRound::NextSubmitFromAnotherGroup},
};

class GroupRounds : public AppStateFixture<GroupRoundCase> {
protected:
    void SetUp() override {
        // The fixture's context is the loading one; the application's textures of each round are its own.
        makeApplication(GetParam().api);
        if (IsSkipped()) return;
        appCall("glDeleteTextures", GLsizei(1), static_cast<const GLuint*>(&texture));
        appCall("glDeleteTextures", GLsizei(1), static_cast<const GLuint*>(&earlier));
        keeper = std::move(application);
        keeperBefore = contextObjects();
        if (GetParam().round != GroupRound::NextSubmitFromAnotherGroup) return;
        unrelated = std::make_unique<zirktest::ApplicationGlContext>(GetParam().api);
        ASSERT_EQ(unrelated->error(), "");
        unrelatedTexture = zirktest::applicationGlTexture(2 * kEye, kEye, sideBySideTopRowFirst(), GL_LINEAR);
        unrelatedRecord = Zirk_GLTexture{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, unrelatedTexture, nullptr};
        unrelatedBefore = contextObjects();
    }
    void TearDown() override {
        client.reset();
        application.reset();
        unrelated.reset();
        keeper.reset();
        AppStateFixture::TearDown();
    }

    // One round, with a client of its own; the rendering context is gone at its end.
    void round() {
        application = std::make_unique<zirktest::ApplicationGlContext>(
            GetParam().api, xServer ? xServer->display() : std::string(), 64, 64, keeper.get());
        ASSERT_EQ(application->error(), "");
        makeApplicationTexture();
        start();
        ASSERT_TRUE(reconnected());
        layerId = createLayer();
        guid = compositor.layers().back().guid;
        ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
        expectTheImageArrived();
        appCall("glDeleteTextures", GLsizei(1), static_cast<const GLuint*>(&texture));
        switch (GetParam().round) {
            case GroupRound::DestroyedWhileCurrentElsewhere: {
                ASSERT_TRUE(application->release());
                HeldOnAnotherThread held(*application);
                ASSERT_TRUE(held.current());
                client.reset();
                ASSERT_TRUE(held.end(true));
                break;
            }
            case GroupRound::DestroyedAfterTheClient:
                ASSERT_TRUE(application->release());
                client.reset();
                break;
            case GroupRound::NextSubmitFromAnotherGroup:
                application.reset();
                ASSERT_TRUE(unrelated->makeCurrent());
                ASSERT_EQ(submit(entry(&unrelatedRecord.parent, &unrelatedRecord.parent)), EZKL_ErrorCode::None);
                expectTheImageArrived();
                client.reset();
                ASSERT_TRUE(unrelated->release());
                break;
        }
        application.reset();
    }

    std::unique_ptr<zirktest::ApplicationGlContext> keeper;
    ObjectCounts keeperBefore;
    std::unique_ptr<zirktest::ApplicationGlContext> unrelated;
    GLuint unrelatedTexture = 0;
    Zirk_GLTexture unrelatedRecord{};
    ObjectCounts unrelatedBefore;
};

TEST_P(GroupRounds, TheLoadingContextHoldsNoMoreAfterManyRoundsThanAfterTheFirst) {
    compositor.setLayerSize(kEye, kEye);
    configure();
    ObjectCounts afterTheFirst;
    for (int cycle = 1; cycle <= 12; ++cycle) {
        SCOPED_TRACE("round " + std::to_string(cycle));
        ASSERT_NO_FATAL_FAILURE(round());
        ASSERT_TRUE(keeper->makeCurrent());
        const ObjectCounts now = contextObjects();
        // At most the first round's objects wait, until the library is in a context of the group again.
        if (cycle == 1) afterTheFirst = now;
        ASSERT_EQ(objectChanges(afterTheFirst, now), "");
        ASSERT_TRUE(keeper->release());
    }
    ASSERT_TRUE(keeper->makeCurrent());
    win32::wglGetCurrentContext();  // the library in a context of the group
    EXPECT_EQ(objectChanges(keeperBefore, contextObjects()), "") << "nothing of the library's is left in the group";
    EXPECT_EQ(appGl<GLenum(APIENTRY*)()>("glGetError")(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(linesWith(LogSeverity::Error, "Unable to delete gl object "), 0u);
    if (unrelated) {
        ASSERT_TRUE(unrelated->makeCurrent());
        win32::wglGetCurrentContext();
        ObjectCounts expected = unrelatedBefore;
        ++expected["vertex arrays"];  // the mark of a context the library was in
        EXPECT_EQ(objectChanges(expected, contextObjects()), "") << "the unrelated context";
    }
}

INSTANTIATE_TEST_SUITE_P(Compositor, GroupRounds, ::testing::ValuesIn(kGroupRoundCases),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- the library's GL calls, seen through the renderer's function table

// A function of the test's own in the table's slot of a GL function while it lives; the slot is emptied
// after, so that the next call looks the function up again.
class GlSlotReplaced {
public:
    template <class F>
    GlSlotReplaced(Zirk::GL::GlFunctionId id, F* function)
        : slot_(Zirk::GL::GlFunctionTable::instance().slot(id)) {
        slot_.store(reinterpret_cast<win32::FARPROC>(function));
    }
    ~GlSlotReplaced() { slot_.store(nullptr); }
    GlSlotReplaced(const GlSlotReplaced&) = delete;
    GlSlotReplaced& operator=(const GlSlotReplaced&) = delete;

private:
    std::atomic<win32::FARPROC>& slot_;
};

// Per draw of the library's, a bit per clip distance enabled at it.
std::vector<std::uint32_t> clipDistancesAtDraws;

void APIENTRY drawElementsSeen(GLenum mode, GLsizei count, GLenum type, const void* indices) {
    const auto isEnabled = appGl<GLboolean(APIENTRY*)(GLenum)>("glIsEnabled");
    GLint distances = 0;
    appGl<void(APIENTRY*)(GLenum, GLint*)>("glGetIntegerv")(GL_MAX_CLIP_DISTANCES, &distances);
    std::uint32_t enabled = 0;
    for (GLint i = 0; i < distances; ++i)
        if (isEnabled(GL_CLIP_DISTANCE0 + GLenum(i)) == GL_TRUE) enabled |= 1u << i;
    clipDistancesAtDraws.push_back(enabled);
    appGl<void(APIENTRY*)(GLenum, GLsizei, GLenum, const void*)>("glDrawElements")(mode, count, type, indices);
}

class LibraryGlCalls : public AppStateFixture<zirktest::AppGlApi> {
protected:
    void SetUp() override { makeApplication(GetParam()); }
};

// A driver may clip by a distance its shader never writes (Mesa does not): every one is off at the draw.
TEST_P(LibraryGlCalls, EveryClipDistanceIsOffAtTheLibrarysDraw) {
    startWithLayer();
    everyClipDistance();
    clipDistancesAtDraws.clear();
    {
        const GlSlotReplaced draw(Zirk::GL::GlFunctionId::glDrawElements, &drawElementsSeen);
        ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    }
    EXPECT_EQ(clipDistancesAtDraws, std::vector<std::uint32_t>(2, 0u)) << "a draw per eye, none clipped";
}

// The calls that answer from the context's state (glGet*, glIs*), which a driver running GL on a thread of
// its own answers only once it has done all that was queued, made in the application's context: the
// renderer's, counted through its function table, and those of the system OpenGL library's interop (its copies
// and its look at the context's mark), counted by the library.
class StateQueries {
public:
    StateQueries() {
        Zirk::GL::GlFunctionTable::instance().countCalls(true);
        win32::testing::countOwnGlStateQueries(true);
    }
    ~StateQueries() { stop(); }
    StateQueries(const StateQueries&) = delete;
    StateQueries& operator=(const StateQueries&) = delete;

    // By function, the system library's under one name.
    std::map<std::string, std::uint64_t> stop() {
        Zirk::GL::GlFunctionTable& table = Zirk::GL::GlFunctionTable::instance();
        table.countCalls(false);
        win32::testing::countOwnGlStateQueries(false);
        std::map<std::string, std::uint64_t> counts;
        for (std::size_t i = 0; i < static_cast<std::size_t>(Zirk::GL::GlFunctionId::Count); ++i) {
            const auto id = static_cast<Zirk::GL::GlFunctionId>(i);
            if (Zirk::GL::GlFunctionTable::isStateQuery(id) && table.calls(id) > 0)
                counts[Zirk::GL::GlFunctionTable::nameOf(id)] = table.calls(id);
        }
        if (win32::testing::ownGlStateQueries() > 0) counts[kSystemLibrarys] = win32::testing::ownGlStateQueries();
        return counts;
    }
    static std::uint64_t total(const std::map<std::string, std::uint64_t>& counts) {
        std::uint64_t sum = 0;
        for (const auto& entry : counts) sum += entry.second;
        return sum;
    }

    static constexpr const char* kSystemLibrarys = "the system OpenGL library's own";
};

// A submit reads the record of the application's state once, besides a few queries per eye: the application's
// texture (whether it is one, its kind and its size), the errors pending before and after the draw, whether a
// transform feedback or a conditional rendering is active, and the interop's copy back and its look at the
// context.
TEST_P(LibraryGlCalls, ASubmitReadsTheApplicationsStateOnce) {
    constexpr std::uint64_t kQueriesPerEye = 16;
    startWithLayer();
    // The first of each buffer make the library's objects.
    for (int buffer = 0; buffer < 2; ++buffer)
        ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    std::uint64_t readingTheRecord = 0;
    {
        const std::shared_ptr<Zirk::IRenderingBackend> reader = Zirk::createBackendForTexture(record.parent);
        ASSERT_NE(reader, nullptr);
        StateQueries queries;
        dynamic_cast<Zirk::Backend_OGL&>(*reader).captureState();
        readingTheRecord = StateQueries::total(queries.stop());
    }
    ASSERT_GT(readingTheRecord, 2 * kQueriesPerEye) << "a second reading would show";
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        StateQueries queries;
        ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
        EXPECT_LE(StateQueries::total(queries.stop()), readingTheRecord + 2 * kQueriesPerEye)
            << "one reading of the record takes " << readingTheRecord;
    }
}

// Nothing about the application's context changes between a frame's eyes, when only the library draws there:
// the second eye of a texture asks nothing the first asked. It adds the errors pending before and after its
// own draw, and the interop's copy of its pixels back.
TEST_P(LibraryGlCalls, TheSecondEyeAsksNothingTheFirstAsked) {
    startWithLayer();
    for (int buffer = 0; buffer < 2; ++buffer)
        ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    std::map<std::string, std::uint64_t> oneEye;
    {
        StateQueries queries;
        ASSERT_EQ(submit(entry(&record.parent, nullptr)), EZKL_ErrorCode::None);
        oneEye = queries.stop();
    }
    std::map<std::string, std::uint64_t> bothEyes;
    {
        StateQueries queries;
        ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
        bothEyes = queries.stop();
    }
    std::map<std::string, std::uint64_t> added;
    for (const auto& [name, count] : bothEyes) {
        const std::uint64_t before = oneEye.count(name) != 0 ? oneEye.at(name) : 0;
        if (count != before) added[name] = count - before;
    }
    const std::map<std::string, std::uint64_t> expected{{"glGetError", 2}, {StateQueries::kSystemLibrarys, 1}};
    EXPECT_EQ(added, expected);
}

INSTANTIATE_TEST_SUITE_P(Compositor, LibraryGlCalls,
                         ::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::EglCore,
                                           zirktest::AppGlApi::Glx),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

// An application texture smaller than the layer is magnified: the samples of its outer rows and columns
// reach beyond its edges, where the library's sampler takes the edge texels (clamped) rather than those of
// the opposite edge (GL's default wrap, repeat). Each eye a 2 x 2 texture of its own, whole.
class MagnifiedTextureSubmission : public AppStateFixture<zirktest::AppGlApi> {
protected:
    void SetUp() override { makeApplication(GetParam()); }
};

TEST_P(MagnifiedTextureSubmission, TheOuterPixelsAreTheEdgeTexels) {
    startWithLayer();
    const std::uint32_t colours[2][4] = {{0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu},
                                         {0xFF000000u, 0xFF00FFFFu, 0xFFFF00FFu, 0xFF808080u}};
    GLuint eyes[2] = {0, 0};
    Zirk_GLTexture records[2]{};
    for (int eye = 0; eye < 2; ++eye) {
        eyes[eye] = zirktest::applicationGlTexture(2, 2, {colours[eye], colours[eye] + 4}, 0);
        records[eye] = Zirk_GLTexture{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, eyes[eye], nullptr};
    }
    const Zirk_TextureBounds whole{0.0f, 0.0f, 1.0f, 1.0f};
    ASSERT_EQ(submit(entry(&records[0].parent, &records[1].parent, whole, whole)), EZKL_ErrorCode::None);

    const auto seen = compositor.readCompletedPixels(guid);
    for (int eye = 0; eye < 2; ++eye) {
        const auto& pixels = seen[std::size_t(eye)].pixels;
        ASSERT_EQ(pixels.size(), std::size_t(kEye) * kEye);
        const int last = kEye - 1;
        const std::pair<int, int> corners[4] = {{0, 0}, {last, 0}, {0, last}, {last, last}};
        for (int corner = 0; corner < 4; ++corner) {
            const auto [x, y] = corners[corner];
            EXPECT_TRUE(SubmissionFixture::near(pixels[std::size_t(y) * kEye + x], colours[eye][corner]))
                << "eye " << eye << " pixel " << x << ", " << y << ": " << std::hex
                << pixels[std::size_t(y) * kEye + x] << " instead of the edge texel's " << colours[eye][corner];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Compositor, MagnifiedTextureSubmission,
                         ::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::Glx),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

}  // namespace
