// The OpenGL back end on Mesa: its context scopes, the bindings it tracks, saves and restores, its small
// GL operations and texts, and its shader programs.
#include "render/opengl/Backend_OGL.h"
#include "render/opengl/GlFunctions.h"
#include "render/opengl/GlObjects.h"
#include "render/opengl/GlShaderProgram.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include "GlFixture.h"

#include "support/Expect.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace zirktest;
using Zirk::Backend_OGL;
using Zirk::GlContext;
using Zirk::GlState;
using Zirk::GlTextureType;
using Zirk::Shader;

// ---- texts

TEST(GlTexts, ErrorNamesAndUnknownCodes) {
    // Codes with a known name map to that name. Codes without one, such as 1283 and 7 here, come
    // back as their decimal text.
    const std::pair<GLenum, const char*> cases[] = {
        {0, "GL_NO_ERROR"},
        {1280, "GL_INVALID_ENUM"},
        {1281, "GL_INVALID_VALUE"},
        {1282, "GL_INVALID_OPERATION"},
        {1285, "GL_OUT_OF_MEMORY"},
        {1286, "GL_INVALID_FRAMEBUFFER_OPERATION"},
        {1283, "1283"},
        {7, "7"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(Zirk::glErrorName(code), name) << code;
}

TEST(GlTexts, VersionTexts) {
    // Only major and minor are kept: "3.3.0 NVIDIA 535" gives 3.3, and whatever follows the
    // version is ignored.
    EXPECT_EQ(Zirk::parseGlVersion("4.5 (Compatibility Profile) Mesa 22.3.6"), std::make_pair(4, 5));
    EXPECT_EQ(Zirk::parseGlVersion("3.3.0 NVIDIA 535"), std::make_pair(3, 3));
    EXPECT_EQ(Zirk::parseGlVersion("2.1.2"), std::make_pair(2, 1));
    // A single period is refused with "no second period", and text with no period at all with "no
    // first period".
    EXPECT_EQ(messageOf([] { Zirk::parseGlVersion("4.5"); }), "no second period");
    EXPECT_EQ(messageOf([] { Zirk::parseGlVersion("four"); }), "no first period");
    // OpenGL ES puts its name first, and before 2.0 a profile after it.
    EXPECT_EQ(Zirk::parseGlVersion("OpenGL ES 3.2 Mesa 22.3.6"), std::make_pair(3, 2));
    // The "-CM" profile after "OpenGL ES" is skipped before the version is read.
    EXPECT_EQ(Zirk::parseGlVersion("OpenGL ES-CM 1.1 Mesa 22.3.6"), std::make_pair(1, 1));
    EXPECT_TRUE(Zirk::isOpenGlEsVersion("OpenGL ES-CM 1.1 Mesa 22.3.6"));
    EXPECT_FALSE(Zirk::isOpenGlEsVersion("4.5 (Compatibility Profile) Mesa 22.3.6"));
}

TEST(GlTexts, ExtensionListFindsWholeNamesOnly) {
    // A name that is only the start of a longer entry, such as GL_KHR_debug inside
    // GL_KHR_debug_output, does not count.
    EXPECT_FALSE(Zirk::extensionListHas("GL_KHR_debug_output GL_ARB_sync", "GL_KHR_debug"));
    EXPECT_TRUE(Zirk::extensionListHas("GL_KHR_debug_output GL_KHR_debug", "GL_KHR_debug"));
    EXPECT_TRUE(Zirk::extensionListHas("GL_KHR_debug", "GL_KHR_debug"));
    EXPECT_TRUE(Zirk::extensionListHas("GL_ARB_sync GL_KHR_debug GL_X", "GL_KHR_debug"));
    // Text before the name within the same entry also prevents a match, and an empty list (next
    // line) matches nothing.
    EXPECT_FALSE(Zirk::extensionListHas("XGL_KHR_debug", "GL_KHR_debug"));
    EXPECT_FALSE(Zirk::extensionListHas("", "GL_KHR_debug"));
}

TEST(GlTexts, TextureTargetsAndRefusals) {
    EXPECT_EQ(Zirk::glTextureTarget(GlTextureType::Texture2D), static_cast<GLenum>(GL_TEXTURE_2D));
    EXPECT_EQ(Zirk::glTextureTarget(GlTextureType::CubeMap), static_cast<GLenum>(GL_TEXTURE_CUBE_MAP));
    // Face 5 of a cube map is its last face, negative Z.
    EXPECT_EQ(Zirk::glTextureTarget(GlTextureType::CubeMap, 5), static_cast<GLenum>(GL_TEXTURE_CUBE_MAP_NEGATIVE_Z));
    EXPECT_EQ(Zirk::glTextureTarget(GlTextureType::Rectangle), static_cast<GLenum>(GL_TEXTURE_RECTANGLE));
    // Face 6 is out of range. The message carries the texture type's number, not the face index.
    EXPECT_EQ(messageOf([] { Zirk::glTextureTarget(GlTextureType::CubeMap, 6); }), "unknown type 1");
    // A type value outside the enumeration is refused with its number.
    EXPECT_EQ(messageOf([] { Zirk::glTextureTarget(static_cast<GlTextureType>(3)); }), "unknown texture type 3");
}

TEST(GlTexts, DebugMessagesAtTheLevelOfTheirSeverity) {
    LogCapture capture;
    const char message[] = "shader recompiled";
    // Length 6 limits the logged text to "shader"; medium severity is logged as a warning.
    Backend_OGL::glDebugCallback(1, 2, 3, GL_DEBUG_SEVERITY_MEDIUM, 6, message, nullptr);
    EXPECT_EQ(linesAt(capture, LogSeverity::Warning, "GL Debug(0000000000000000, 1, 2, 3): shader"), 1);
    EXPECT_EQ(linesAt(capture, LogSeverity::Warning, "shader recompiled"), 0) << "only `length` bytes";
    capture.clear();
    // An unknown severity (0x1234 is 4660) is logged as an error, and the message itself is then
    // logged at Error as well.
    Backend_OGL::glDebugCallback(1, 2, 3, 0x1234, 6, message, nullptr);
    EXPECT_EQ(linesAt(capture, LogSeverity::Error, "Uknown gl severity level: 4660"), 1);
    EXPECT_EQ(linesAt(capture, LogSeverity::Error, "GL Debug("), 1);
}

// ---- shader sources

TEST(GlShaderSourcesTest, VariantsOfThePureTextureShader) {
    const auto sources = Zirk::glShaderSources(Shader::PureTexture);
    const std::string plain = Zirk::glVertexSourceFor(sources, false);
    const std::string rect = Zirk::glVertexSourceFor(sources, true);
    // Both variants start with the version line. The rectangle variant puts its size uniform
    // directly after it.
    EXPECT_EQ(plain.rfind("#version 130\n", 0), 0u);
    EXPECT_EQ(rect.rfind("#version 130\nuniform vec2 uTexSize;\n", 0), 0u);
    // The plain variant flips y and scales by nothing; the rectangle variant scales the flipped
    // coordinate by the texture size, in pixels.
    EXPECT_NE(plain.find("fTexc = vec2(texR.x, 1.0 - texR.y) ;"), std::string::npos);
    EXPECT_NE(rect.find("fTexc = vec2(texR.x, 1.0 - texR.y) * uTexSize;"), std::string::npos);
    EXPECT_NE(Zirk::glFragmentSourceFor(sources, true).find("uniform sampler2DRect tex;"), std::string::npos);
    EXPECT_NE(Zirk::glFragmentSourceFor(sources, false).find("uniform sampler2D tex;"), std::string::npos);
    // 6 is one past the last built-in shader.
    EXPECT_EQ(messageOf([] { Zirk::glShaderSources(static_cast<Shader>(6)); }).rfind("Unknown shader: ", 0), 0u);
}

TEST(GlShaderSourcesTest, SkyboxVariantsDifferOnlyByTheSizeUniform) {
    const auto sources = Zirk::glShaderSources(Shader::Skybox);
    std::string rect = Zirk::glVertexSourceFor(sources, true);
    // Removes 23 characters, the length of "uniform vec2 uTexSize;\n", so the remaining text must
    // equal the plain variant.
    rect.erase(rect.find("uniform vec2 uTexSize;\n"), 23);
    EXPECT_EQ(rect, Zirk::glVertexSourceFor(sources, false));
    EXPECT_EQ(Zirk::glFragmentSourceFor(sources, true), Zirk::glFragmentSourceFor(sources, false));
}

// ---- the back end on a context

class GlBackendTest : public GlTest {};

TEST_F(GlBackendTest, NestedScopesMakeTheContextCurrentOnce) {
    auto backend = makeBackend(false);
    // Counters are zeroed after creation so that only the scopes below are counted.
    backend->makeCurrentCalls = 0;
    backend->releaseCalls = 0;
    {
        GlContext outer(*backend);
        {
            // The inner scope sees the context already current, so the count stays at 1.
            GlContext inner(*backend);
            EXPECT_EQ(backend->makeCurrentCalls, 1);
        }
        EXPECT_EQ(backend->releaseCalls, 0) << "the outer scope is still open";
    }
    EXPECT_EQ(backend->makeCurrentCalls, 1);
    EXPECT_EQ(backend->releaseCalls, 1);
}

// An opening that fails must not leave the back end believing a scope is open: the next scope makes the
// context current again and closes it again.
TEST_F(GlBackendTest, AFailedOpeningLeavesNoScopeBehind) {
    // Covers both a context the back end owns and a borrowed one.
    for (const bool borrowed : {false, true}) {
        auto backend = makeBackend(borrowed);
        backend->makeCurrentCalls = 0;
        backend->releaseCalls = 0;
        backend->failNextMakeCurrent = true;
        EXPECT_EQ(messageOf([&] { GlContext scope(*backend); }), "make current refused");
        {
            GlContext scope(*backend);
            // 2 is the failed attempt plus this one, so the failed opening did not leave a scope
            // marked open.
            EXPECT_EQ(backend->makeCurrentCalls, 2) << "borrowed " << borrowed;
        }
        // A borrowed context is never released when its scope closes; an owned one is released
        // once, by this scope and not by the failed opening.
        EXPECT_EQ(backend->releaseCalls, borrowed ? 0 : 1);
        // The failed opening also released the mutex: another thread gets as far as making the context
        // current (refused again, so the context stays with this thread).
        backend->failNextMakeCurrent = true;
        std::string threadError;
        // If the failed opening still held the mutex, this thread would block and join would never
        // return.
        std::thread([&] { threadError = messageOf([&] { GlContext scope(*backend); }); }).join();
        EXPECT_EQ(threadError, "make current refused");
    }
}

TEST_F(GlBackendTest, CacheAndRestoreRefuseMisuse) {
    auto backend = makeBackend(true);
    // RestoreState without a cache and a second CacheState are both refused. After a restore, a
    // new cache and restore pair works again.
    EXPECT_EQ(messageOf([&] { backend->RestoreState(); }), "RestoreState called with no cache");
    backend->CacheState();
    EXPECT_EQ(messageOf([&] { backend->CacheState(); }), "CacheState called with existing cache");
    backend->RestoreState();
    backend->CacheState();
    backend->RestoreState();
}

TEST_F(GlBackendTest, CachedBindsReachGlOnlyOnChange) {
    auto backend = makeBackend(false);
    GlContext scope(*backend);
    GLuint names[2] = {0, 0};
    Zirk::GL::glGenFramebuffers(1, &names[0]);
    Zirk::GL::glGenTextures(1, &names[1]);
    // Resets the counts so that only the back end's own binds are counted.
    resetGlCalls();
    backend->bindFramebuffer(names[0]);
    // A second bind of the name already bound is answered from the cache and makes no GL call.
    backend->bindFramebuffer(names[0]);
    EXPECT_EQ(glCallCount("glBindFramebuffer"), 1);
    backend->bindTexture(GlTextureType::Texture2D, names[1]);
    backend->bindTexture(GlTextureType::Texture2D, names[1]);
    EXPECT_EQ(glCallCount("glBindTexture"), 1);
    // Puts the name into the render state too, so the delete can be seen clearing both copies.
    backend->renderState().textures[0] = static_cast<GLint>(names[1]);
    backend->deleteTexture(names[1]);
    EXPECT_EQ(backend->boundState().textures[0], 0);
    EXPECT_EQ(backend->renderState().textures[0], 0);
    GLuint again = 0;
    Zirk::GL::glGenTextures(1, &again);
    // GL may hand back the deleted name's number. This bind reaches GL only because the cache had
    // forgotten the old binding.
    backend->bindTexture(GlTextureType::Texture2D, again);
    EXPECT_EQ(glCallCount("glBindTexture"), 2) << "the deleted name's binding was forgotten";
    backend->deleteFramebuffer(names[0]);
    EXPECT_EQ(backend->boundState().framebuffer, 0);
    backend->deleteTexture(again);
}

TEST_F(GlBackendTest, TextureParametersOutsideTheirEnumerationsAreRefusedBeforeGl) {
    auto backend = makeBackend(false);
    GlContext scope(*backend);
    EXPECT_EQ(messageOf([&] {
                  // A parameter value outside GlTextureParam is refused with this message.
                  backend->setTextureParameter(GlTextureType::Texture2D, static_cast<Zirk::GlTextureParam>(5),
                                               Zirk::GlTextureParamValue::Linear);
              }),
              "unknown param type type 5");
    EXPECT_EQ(messageOf([&] {
                  backend->setTextureParameter(GlTextureType::Texture2D, Zirk::GlTextureParam::WrapS,
                                               static_cast<Zirk::GlTextureParamValue>(3));
              }),
              "unknown texture type 3");
    // Both refusals happen before any GL call is made.
    EXPECT_EQ(glCallCount("glTexParameteri"), 0);
}

TEST_F(GlBackendTest, ExtensionsAndVersionOfTheContext) {
    auto backend = makeBackend(false);
    GlContext scope(*backend);
    EXPECT_GE(backend->glVersion().first, 3);
    // Either extension suffices, since which extensions are present depends on the driver.
    EXPECT_TRUE(backend->hasGlExtension("GL_ARB_sync") || backend->hasGlExtension("GL_KHR_debug"));
    // A truncated name is not found.
    EXPECT_FALSE(backend->hasGlExtension("GL_KHR_debu"));
}

TEST_F(GlBackendTest, PendingErrorsAreLoggedByName) {
    auto backend = makeBackend(false);
    LogCapture capture;
    GlContext scope(*backend);
    // An invalid capability leaves GL_INVALID_ENUM pending.
    Zirk::GL::glEnable(0xFFFF);
    backend->checkGlErrors();
    EXPECT_EQ(linesAt(capture, LogSeverity::Warning, "Unchecked GL error: GL_INVALID_ENUM"), 1);
    // checkGlErrors drains the error queue, so the next query finds nothing.
    EXPECT_EQ(Zirk::GL::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A lost context may answer an error to every glGetError: the check stops after 64 and returns.
TEST_F(GlBackendTest, PendingErrorsAreCheckedAtMost64Times) {
    auto backend = makeBackend(false);
    LogCapture capture;
    GlContext scope(*backend);
    // Makes glGetError report an error for far more calls than the check will ever make.
    answerNextGlCalls("glGetError", GL_OUT_OF_MEMORY, 1000);
    const int before = glCallCount("glGetError");
    backend->checkGlErrors();
    // The loop stops after exactly 64 queries, logging one line for each.
    EXPECT_EQ(glCallCount("glGetError") - before, 64);
    EXPECT_EQ(linesAt(capture, LogSeverity::Warning, "Unchecked GL error: GL_OUT_OF_MEMORY"), 64);
    // Removes the canned answers so that later GL calls see real results.
    clearGlAnswers();
}

TEST_F(GlBackendTest, NoBackbufferWithoutAWindowAndNoAdapter) {
    auto backend = makeBackend(false);
    // Without a window there is no backbuffer and no device, and adapterId throws.
    EXPECT_EQ(backend->getBackbuffer(), nullptr);
    EXPECT_EQ(backend->device(), nullptr);
    EXPECT_EQ(messageOf([&] { backend->adapterId(); }), "AdapterId not implemented");
    // A backend made with a size gets a backbuffer.
    EXPECT_NE(makeBackend(false, 8, 8)->getBackbuffer(), nullptr);
}

// The configuration is read once per process: each of these runs in a process of its own.
TEST_F(GlBackendTest, DebugOutputWhenConfigured) {
    ProgramDataFolder folder;
    folder.writeConfig("OPENGL_ENABLE_DEBUG_OUTPUT=TRUE\n");
    LogCapture capture;
    auto backend = makeBackend(false);
    // The setting takes effect while the backend is being made.
    EXPECT_EQ(linesAt(capture, LogSeverity::Debug, "Enabled GL debug output"), 1);
    {
        GlContext scope(*backend);
        Zirk::GL::glEnable(0xFFFF);
        backend->checkGlErrors();
    }
    EXPECT_EQ(linesAt(capture, LogSeverity::Error, "GL Debug("), 1) << "Mesa reports the error at high severity";
}

TEST_F(GlBackendTest, AnInvalidDebugOutputSettingFailsTheStart) {
    ProgramDataFolder folder;
    folder.writeConfig("OPENGL_ENABLE_DEBUG_OUTPUT=sometimes\n");
    // An unreadable value makes backend creation throw; only the start of the message is checked.
    EXPECT_EQ(messageOf([&] { makeBackend(false); }).rfind("error getting config value OPENGL_ENABLE_DEBUG_OUTPUT", 0),
              0u);
}

// ---- shader programs

TEST_F(GlBackendTest, EveryBuiltInShaderCompilesAndLinksInBothVariants) {
    auto backend = makeBackend(false);
    LogCapture capture;
    GlContext scope(*backend);
    // Values 0 to 5 are every built-in shader, since 6 is refused as unknown.
    for (int value = 0; value <= 5; ++value) {
        for (const bool rectangle : {false, true}) {
            const auto shader = static_cast<Shader>(value);
            backend->useShaderProgram(shader, rectangle);
            const auto& variant = backend->currentProgram()->variant(rectangle);
            // useShaderProgram records the chosen variant's program in the render state.
            EXPECT_EQ(backend->renderState().program, static_cast<GLint>(variant.program.glName()));
            EXPECT_GE(variant.uMvp, 0) << value << " " << rectangle;
            // uTexSize exists only in rectangle variants, and never in Skybox, PureColor or Text.
            EXPECT_EQ(variant.uTexSize >= 0, rectangle && shader != Shader::Skybox && shader != Shader::PureColor &&
                                                 shader != Shader::Text)
                << value;
            EXPECT_EQ(variant.uColor >= 0, shader == Shader::PureColor) << value;
        }
    }
    // An empty text matches any line, so this checks that nothing at all was logged as an error.
    EXPECT_EQ(linesAt(capture, LogSeverity::Error, ""), 0);
    EXPECT_EQ(messageOf([&] { backend->useShaderProgram(static_cast<Shader>(9), false); }).rfind("Unknown shader: ", 0),
              0u);
}

TEST_F(GlBackendTest, ACompileFailureLogsSourceAndCompilerLog) {
    auto backend = makeBackend(false);
    LogCapture capture;
    // The vertex stage uses an undefined name and so fails to compile.
    const Zirk::GlShaderSources broken{"void main() { gl_Position = undefinedThing; }\r\n", "out vec4 color;\r\n"};
    EXPECT_EQ(messageOf([&] { Zirk::GlShaderProgram program(*backend, broken); }), "Unable to compile shader");
    // The logged line holds the version header, the source as given, and two newlines after it.
    EXPECT_EQ(linesAt(capture, LogSeverity::Error, "#version 130\nvoid main() { gl_Position = undefinedThing; }\r\n\n\n"),
              1);
    // The compiler's own log names the undefined identifier.
    EXPECT_EQ(linesAt(capture, LogSeverity::Error, "undefinedThing"), 1);
}

TEST_F(GlBackendTest, ALinkFailureIsReportedLikeACompileFailure) {
    auto backend = makeBackend(false);
    LogCapture capture;
    // Both stages compile; the vertex stage has no main, which only linking finds.
    const Zirk::GlShaderSources unlinkable{"uniform mat4 uMvp;\r\nin vec3 pos;\r\n",
                                           "out vec4 color;\r\nvoid main() {\r\n\tcolor = vec4(1.0);\r\n}\r\n"};
    EXPECT_EQ(messageOf([&] { Zirk::GlShaderProgram program(*backend, unlinkable); }), "Unable to link shader program");
    EXPECT_EQ(linesAt(capture, LogSeverity::Error, "uniform mat4 uMvp;"), 1);
    // The linker's own words follow the sources in the same line.
    const std::string fragmentEnd = "color = vec4(1.0);\r\n}\r\n\n\n";
    // Asserted so that the loop below has a line to look at.
    ASSERT_EQ(linesAt(capture, LogSeverity::Error, fragmentEnd), 1);
    for (const auto& line : capture.lines()) {
        const auto at = line.text.find(fragmentEnd);
        if (at != std::string::npos) {
            // Text must follow the fragment source on that line, which is where the linker's log
            // sits.
            EXPECT_GT(line.text.size(), at + fragmentEnd.size()) << line.text;
        }
    }
}

}  // namespace
