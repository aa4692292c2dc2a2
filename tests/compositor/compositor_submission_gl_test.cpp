// Frame submission of an application drawing with OpenGL (Mesa through the system OpenGL library's
// stand-in), against the fake compositor, which reads the eyes' shared Direct3D 11 textures.
#include "compositor/SubmissionFixture.h"

#include "WglTestContext.h"

#include "doubles/FrameReporter.h"
#include "platform/opengl32/Wgl.h"
#include "support/ApplicationGlContext.h"

#include <EGL/egl.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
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
// the same, and the log says that the GL side could not be.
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
    EXPECT_EQ(ownSharedTextures(), std::vector<std::string>());
    std::size_t glSide = 0;
    for (const auto& line : log.lines()) {
        if (line.text.rfind("Unable to delete gl object ", 0) != 0) continue;
        ++glSide;
        EXPECT_NE(line.text.find(": No OpenGL context is current"), std::string::npos) << line.text;
    }
    EXPECT_GT(glSide, 0u) << "the log says that the GL side could not be released";
    EXPECT_EQ(linesWith(LogSeverity::Error, "wglDX"), 0u) << "the interop objects and device were released";
}

INSTANTIATE_TEST_SUITE_P(Compositor, AppContextSubmission,
                         ::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::Glx),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

// ---- an application's texture whatever its own sampling state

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

        const auto eyes = compositor.readCompletedPixels(guid);
        for (int eye = 0; eye < 2; ++eye) {
            const zirktest::EyePixels& seen = eyes[std::size_t(eye)];
            const zirktest::EyePixels drawn{kEye, kEye, seen.format, expectedEye(eye)};
            EXPECT_EQ(zirktest::pixelsCrc32(seen), zirktest::pixelsCrc32(drawn))
                << "eye " << eye << ": its first pixel is " << std::hex
                << (seen.pixels.empty() ? 0u : seen.pixels[0]) << ", drawn as " << drawn.pixels[0];
        }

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
    [](const auto& param) {
        return std::string(zirktest::nameOf(std::get<0>(param.param))) + "_" + std::get<1>(param.param).name;
    });

}  // namespace
