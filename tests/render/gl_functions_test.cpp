// The renderer's OpenGL function loader: the library opened once by its Windows path, each function
// resolved on its first call and kept, and the texts of its failures. The table is process-wide and made by
// the first call: the cases that make it fail need a process of their own.

#include "render/opengl/GlFunctionTable.h"
#include "render/opengl/GlFunctions.h"

#include "platform/opengl32/Gdi.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"
#include "support/ControlsRestored.h"
#include "support/Expect.h"
#include "support/LogCapture.h"
#include "support/OpenGlControlsRestored.h"
#include "support/OwnProcess.h"

#include "WglTestContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using zirktest::messageOf;

namespace {

const std::string kWarningStart = "Unable to load OpenGL module at C:\\Windows\\System32\\opengl32.dll: ";

std::vector<std::string> warnings(const zirktest::LogCapture& log) {
    std::vector<std::string> texts;
    for (const auto& line : log.lines())
        if (line.level == LogSeverity::Warning) texts.push_back(line.text);
    return texts;
}

// A context of the library on a screen device context, through the loader.
using CurrentContext = zirktest::WglTestContext;

// Calls of every kind of entry point: no arguments, one, several, with a result.
const std::vector<std::pair<std::string, std::function<void()>>> kSomeEntryPoints = {
    {"glGetError", [] { Zirk::GL::glGetError(); }},
    {"glClear", [] { Zirk::GL::glClear(GL_COLOR_BUFFER_BIT); }},
    {"glViewport", [] { Zirk::GL::glViewport(0, 0, 1, 1); }},
    {"glGenFramebuffers", [] { GLuint name = 0; Zirk::GL::glGenFramebuffers(1, &name); }},
    {"wglMakeCurrent", [] { Zirk::GL::wglMakeCurrent(nullptr, nullptr); }},
    {"wglDXLockObjectsNV", [] { Zirk::GL::wglDXLockObjectsNV(nullptr, 0, nullptr); }},
};

void expectEveryCallRefused(const std::string& why) {
    for (const auto& [name, call] : kSomeEntryPoints)
        EXPECT_EQ(messageOf<std::runtime_error>(call), "Unable to invoke " + name + ": " + why);
}

const char* const kTable = "the OpenGL function table";

TEST(GlFunctions, AMissingLibraryIsReportedOnceAndEveryCallFails) {
    zirktest::claimOwnProcess("A table without the library", kTable);
    zirktest::LogCapture log;
    const zirktest::CountedCalls counted;
    const zirktest::InjectedFailuresCleared cleared;
    win32::testing::failNextCalls("LoadLibraryW", win32::ERROR_MOD_NOT_FOUND);
    expectEveryCallRefused("opengl lib doesn't exist");
    expectEveryCallRefused("opengl lib doesn't exist");
    EXPECT_EQ(counted("LoadLibraryW"), 1u);
    EXPECT_EQ(warnings(log), std::vector<std::string>{kWarningStart + "126 The specified module could not be found."});
}

TEST(GlFunctions, ALibraryWithoutWglGetProcAddressCountsAsMissing) {
    zirktest::claimOwnProcess("A table without wglGetProcAddress", kTable);
    zirktest::LogCapture log;
    const zirktest::CountedCalls counted;
    const zirktest::InjectedFailuresCleared cleared;
    win32::testing::failNextCalls("GetProcAddress", win32::ERROR_PROC_NOT_FOUND);
    expectEveryCallRefused("opengl lib doesn't exist");
    EXPECT_EQ(counted("LoadLibraryW"), 1u);
    EXPECT_EQ(counted("GetProcAddress"), 1u);
    EXPECT_EQ(warnings(log),
              std::vector<std::string>{kWarningStart + "127 The specified procedure could not be found."});
}

TEST(GlFunctions, TheLibraryIsFoundBesideThePlatformLibraryWithoutAContext) {
    zirktest::readsOncePerProcess(kTable);
    zirktest::LogCapture log;
    // Exports of the library resolve through its exports even though wglGetProcAddress answers nothing.
    EXPECT_NE(Zirk::GL::GlFunctionTable::instance().library(), nullptr);
    EXPECT_NO_THROW(Zirk::GL::glGetError());
    EXPECT_NO_THROW(Zirk::GL::glClear(GL_COLOR_BUFFER_BIT));
    EXPECT_TRUE(warnings(log).empty());
}

TEST(GlFunctions, AnExtensionNeedsAContextForItsFirstCallAndIsKeptAfterwards) {
    zirktest::readsOncePerProcess(kTable);
    const zirktest::CountedCalls counted;
    EXPECT_EQ(messageOf<std::runtime_error>([] {
                  GLuint name = 0;
                  Zirk::GL::glGenFramebuffers(1, &name);
              }),
              "Unable to invoke glGenFramebuffers: unable to find function");
    // A failed lookup is not kept: the next call looks again.
    const auto lookupsBefore = counted("GetProcAddress");
    EXPECT_ANY_THROW(Zirk::GL::glIsFramebuffer(0));
    EXPECT_GT(counted("GetProcAddress"), lookupsBefore);
    {
        CurrentContext context;
        GLuint name = 0;
        Zirk::GL::glGenFramebuffers(1, &name);
        EXPECT_NE(name, 0u);
        Zirk::GL::glBindFramebuffer(GL_FRAMEBUFFER, name);
        EXPECT_EQ(Zirk::GL::glIsFramebuffer(name), GL_TRUE);
        Zirk::GL::glBindFramebuffer(GL_FRAMEBUFFER, 0);
        Zirk::GL::glDeleteFramebuffers(1, &name);
        const std::string version = reinterpret_cast<const char*>(Zirk::GL::glGetString(GL_VERSION));
        EXPECT_FALSE(version.empty());
        EXPECT_NE(std::string(Zirk::GL::wglGetExtensionsStringEXT()).find("WGL_NV_DX_interop2"), std::string::npos);
    }
    // Resolved once, used again with no context (and so no lookup that could answer).
    const auto lookups = counted("GetProcAddress");
    GLuint name = 0;
    EXPECT_NO_THROW(Zirk::GL::glGenFramebuffers(1, &name));
    EXPECT_NO_THROW(Zirk::GL::glIsFramebuffer(0));
    EXPECT_EQ(counted("GetProcAddress"), lookups);
}

std::atomic<int> enabledQueries{0};
std::atomic<int> blendFunctions{0};
GLboolean countedIsEnabled(GLenum) {
    ++enabledQueries;
    return GL_FALSE;
}
void countedBlendFunc(GLenum, GLenum) { ++blendFunctions; }

// Threads making the first calls of two functions together all reach them, and the slots keep the library's
// exports. The exports lead to the test's own functions: these threads have no current context, and GL called
// there would lean on the system library's setup of threads it has never seen.
TEST(GlFunctions, ThreadsResolvingTogetherAgree) {
    zirktest::readsOncePerProcess(kTable);
    auto& table = Zirk::GL::GlFunctionTable::instance();
    ASSERT_NE(table.library(), nullptr);
    const zirktest::GlFunctionReplaced isEnabled("glIsEnabled", &countedIsEnabled);
    const zirktest::GlFunctionReplaced blendFunc("glBlendFunc", &countedBlendFunc);
    enabledQueries = 0;
    blendFunctions = 0;
    constexpr int kThreads = 4;
    constexpr int kCalls = 50;
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&waiting] {
            // All threads start their first calls together.
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            for (int j = 0; j < kCalls; ++j) {
                EXPECT_EQ(Zirk::GL::glIsEnabled(GL_BLEND), GL_FALSE);
                Zirk::GL::glBlendFunc(GL_ONE, GL_ZERO);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(enabledQueries.load(), kThreads * kCalls);
    EXPECT_EQ(blendFunctions.load(), kThreads * kCalls);
    EXPECT_EQ(table.slot(Zirk::GL::GlFunctionId::glIsEnabled).load(),
              win32::GetProcAddress(table.library(), "glIsEnabled"));
    EXPECT_EQ(table.slot(Zirk::GL::GlFunctionId::glBlendFunc).load(),
              win32::GetProcAddress(table.library(), "glBlendFunc"));
}

}  // namespace
