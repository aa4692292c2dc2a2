// A child forked by a program whose threads drew with OpenGL back ends, each in a context of its own, ends
// through exit without hanging. Mesa stores the programs it compiles in its shader cache through writer
// threads, and adds writers while stores queue up; once it has more than one, every forked child that ends
// through exit hangs or crashes in Mesa's exit handler, which acts on the writers the child does not have.
// Back ends drawing for the first time at once would leave it so; they draw one at a time.
//
// Mesa reads where its shader cache lives when the process initialises its first display, and only an empty
// cache stores what it compiles: the test needs a process of its own, hence a program of its own.

#include "render/Image.h"

#include "GlFixture.h"
#include "GlTargets.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using zirktest::ChildOptions;
using zirktest::ChildProcess;

// Points Mesa's shader cache at an empty folder of the test's own, and back where it was after.
class EmptyShaderCache {
public:
    EmptyShaderCache() {
        if (const char* value = std::getenv(kVariable)) previous_ = value;
        ::setenv(kVariable, folder_.path().c_str(), 1);
    }
    ~EmptyShaderCache() {
        if (previous_)
            ::setenv(kVariable, previous_->c_str(), 1);
        else
            ::unsetenv(kVariable);
    }
    EmptyShaderCache(const EmptyShaderCache&) = delete;
    EmptyShaderCache& operator=(const EmptyShaderCache&) = delete;

private:
    static constexpr const char* kVariable = "MESA_SHADER_CACHE_DIR";
    zirktest::TempFolder folder_;
    std::optional<std::string> previous_;
};

// Lets the threads draw only once all of them are ready, so that their first draws meet.
class StartTogether {
public:
    explicit StartTogether(int threads) : waiting_(threads) {}

    void arrive() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--waiting_ == 0) ready_.notify_all();
    }
    // False when the others did not come within a generous bound.
    bool waitForAll() {
        std::unique_lock<std::mutex> lock(mutex_);
        return ready_.wait_for(lock, std::chrono::seconds(60), [this] { return waiting_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    int waiting_;
};

// On the calling thread: a context of its own, a back end borrowing it, and one pass that draws a texture
// into a target; the draw starts with the others'. Empty, or what failed.
std::string drawInAContextOfItsOwn(StartTogether& start) {
    bool arrived = false;
    try {
        zirktest::EglTestContext context;
        if (!context.valid()) throw std::runtime_error(context.failure());
        auto backend = std::make_shared<zirktest::TestGlBackend>(context, true);
        auto target = std::make_shared<zirktest::FramebufferTarget>(backend, 8, 8);
        auto texture = backend->createTexture();
        Zirk::Image image(Zirk::kPixelFormatRGBA8, Zirk::ImageSize{2, 2}, 1);
        std::memset(image.layer(0), 0x7F, 2 * 2 * 4);
        texture->loadImage(image);
        auto pass = target->createRenderPass();
        pass->addCamera(zirktest::wholeTargetCamera(*backend));
        // A quad with each shader that draws a 2D texture, opaque and blended: as many programs for Mesa to
        // compile and store.
        for (const Zirk::Shader shader : {Zirk::Shader::PureTexture, Zirk::Shader::PureColor, Zirk::Shader::Text,
                                          Zirk::Shader::ChromaticAberration, Zirk::Shader::Chaperone}) {
            for (const std::int32_t blend : {Zirk::IEntity::kBlendOpaque, Zirk::IEntity::kBlendAlpha}) {
                auto quad = zirktest::texturedQuad(*backend, texture);
                quad->setShader(shader);
                quad->setBlendMode(blend);
                pass->addEntity(quad);
            }
        }
        start.arrive();
        arrived = true;
        if (!start.waitForAll()) return "the other threads did not start";
        pass->executeAndWait(0);
        return "";
    } catch (const std::exception& e) {
        if (!arrived) start.arrive();
        return e.what();
    }
}

}  // namespace

// Threads of a program, each with a context of its own, draw for the first time at once; then the program
// forks children that end through exit. A child that has not ended in far more time than its exit takes is
// hung: it is killed and the test fails at once.
TEST(OpenGlForkExit, ChildrenOfAProgramWhoseThreadsDrewAtOnceEndThroughExit) {
    constexpr int kThreads = 8;
    constexpr int kForks = 10;
    constexpr std::chrono::seconds kHung{20};

    const EmptyShaderCache emptyCache;
    StartTogether start(kThreads);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t)
        threads.emplace_back([&start, &failures, t] { failures[t] = drawInAContextOfItsOwn(start); });
    for (auto& thread : threads) thread.join();
    for (const std::string& failure : failures) ASSERT_EQ(failure, "");

    ChildOptions exiting;
    exiting.normalExit = true;
    for (int fork = 0; fork < kForks; ++fork) {
        ChildProcess child([](const zirktest::ChildChannel&) { return 0; }, exiting);
        const auto result = child.finish(kHung);
        ASSERT_FALSE(result.timedOut) << "child " << fork << " hung in its exit";
        ASSERT_TRUE(result.exited && result.exitCode == 0) << "child " << fork << ": " << result.describe();
    }
}
