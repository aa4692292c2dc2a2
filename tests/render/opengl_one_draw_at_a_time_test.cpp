// The OpenGL back ends of a process draw one at a time, each in a context of its own, and a fork waits for
// a draw under way. A draw may build the back end's program, and Mesa stores what it compiles in its shader
// cache through writer threads, adding writers while stores queue up: back ends compiling in several
// contexts at once would leave it several, which a child of fork does not have and Mesa's exit handler acts
// on. Each GL call of the back ends passes the test's hook here, which stays in a draw for a while.

#include "render/Image.h"

#include "GlFixture.h"
#include "GlTargets.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using zirktest::ChildProcess;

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

// The test's hook on every GL call, removed at the end of the test.
class GlCallHook {
public:
    explicit GlCallHook(std::function<void(const std::string&)> hook) { zirktest::setGlCallHook(std::move(hook)); }
    ~GlCallHook() { zirktest::setGlCallHook(nullptr); }
    GlCallHook(const GlCallHook&) = delete;
    GlCallHook& operator=(const GlCallHook&) = delete;
};

// An EGL context current on the calling thread, made and destroyed while no other thread of the test makes
// or destroys one: Mesa's EGL races with itself there (ThreadSanitizer says so), and the test is about draws.
class ContextMadeAlone {
public:
    ContextMadeAlone() {
        std::lock_guard<std::mutex> alone(mutex());
        context_ = std::make_unique<zirktest::EglTestContext>();
    }
    ~ContextMadeAlone() {
        std::lock_guard<std::mutex> alone(mutex());
        context_.reset();
    }
    ContextMadeAlone(const ContextMadeAlone&) = delete;
    ContextMadeAlone& operator=(const ContextMadeAlone&) = delete;

    zirktest::EglTestContext& operator*() { return *context_; }

private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    std::unique_ptr<zirktest::EglTestContext> context_;
};

// The calls a back end makes only inside a draw: building its program, and the draw itself.
bool insideADraw(const std::string& call) { return call == "glLinkProgram" || call == "glDrawElements"; }

// On the calling thread: a context of its own, a back end borrowing it, and one pass that draws a texture
// with each shader, opaque and blended, into a target; the pass starts with the others' when `start` is
// given. Empty, or what failed.
std::string drawInAContextOfItsOwn(StartTogether* start) {
    bool arrived = start == nullptr;
    try {
        ContextMadeAlone made;
        zirktest::EglTestContext& context = *made;
        if (!context.valid()) throw std::runtime_error(context.failure());
        auto backend = std::make_shared<zirktest::TestGlBackend>(context, true);
        auto target = std::make_shared<zirktest::FramebufferTarget>(backend, 8, 8);
        auto texture = backend->createTexture();
        Zirk::Image image(Zirk::kPixelFormatRGBA8, Zirk::ImageSize{2, 2}, 1);
        std::memset(image.layer(0), 0x7F, 2 * 2 * 4);
        texture->loadImage(image);
        auto pass = target->createRenderPass();
        pass->addCamera(zirktest::wholeTargetCamera(*backend));
        for (const Zirk::Shader shader : {Zirk::Shader::PureTexture, Zirk::Shader::PureColor, Zirk::Shader::Text,
                                          Zirk::Shader::ChromaticAberration, Zirk::Shader::Chaperone}) {
            for (const std::int32_t blend : {Zirk::IEntity::kBlendOpaque, Zirk::IEntity::kBlendAlpha}) {
                auto quad = zirktest::texturedQuad(*backend, texture);
                quad->setShader(shader);
                quad->setBlendMode(blend);
                pass->addEntity(quad);
            }
        }
        if (start) {
            start->arrive();
            arrived = true;
            if (!start->waitForAll()) return "the other threads did not start";
        }
        pass->executeAndWait(0);
        return "";
    } catch (const std::exception& e) {
        if (!arrived) start->arrive();
        return e.what();
    }
}

}  // namespace

// Threads with a context each draw for the first time at once: no two of them are ever inside a draw
// together, though each stays in each of its draws for a while.
TEST(OpenGlDraws, BackEndsInContextsOfTheirOwnDrawOneAtATime) {
    constexpr int kThreads = 6;
    std::atomic<int> inside{0}, draws{0}, together{0};
    const GlCallHook hook([&](const std::string& call) {
        if (!insideADraw(call)) return;
        if (inside.fetch_add(1) > 0) ++together;
        ++draws;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --inside;
    });

    StartTogether start(kThreads);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t)
        threads.emplace_back([&start, &failures, t] { failures[t] = drawInAContextOfItsOwn(&start); });
    for (auto& thread : threads) thread.join();
    for (const std::string& failure : failures) ASSERT_EQ(failure, "");
    EXPECT_GE(draws.load(), kThreads * 10) << "every thread drew ten quads";
    EXPECT_EQ(together.load(), 0) << "calls made inside draws of two threads at once";
}

// A fork begun while a thread is inside a draw makes its child only once the draw is over, so that the
// child has no lock of the driver's that the draw held.
TEST(OpenGlDraws, AForkWaitsForADrawUnderWay) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The drawing thread goes on inside the driver while the fork copies the process, as a program's does.
    GTEST_SKIP() << "the sanitizers do not follow a fork made while another thread runs inside the driver: "
                    "this toolchain's AddressSanitizer takes none of its allocator's locks across it, and under "
                    "ThreadSanitizer such a child was seen to hang";
#endif
    static std::atomic<bool> armed{false}, forkBegun{false};
    // Registered after the library's handlers, so it runs before them.
    static const bool registered = ::pthread_atfork([] { forkBegun = armed.load(); }, nullptr, nullptr) == 0;
    ASSERT_TRUE(registered);

    std::atomic<bool> inDraw{false}, drawOver{false};
    std::atomic<bool> held{false};
    const GlCallHook hook([&](const std::string& call) {
        if (call != "glDrawElements" || held.exchange(true)) return;
        inDraw = true;
        while (!forkBegun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Long enough for a fork that does not wait to have made its child.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        drawOver = true;
    });
    std::string failure = "not run";
    std::thread drawing([&failure] { failure = drawInAContextOfItsOwn(nullptr); });
    while (!inDraw) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    armed = true;
    ChildProcess child([&drawOver](const zirktest::ChildChannel&) { return drawOver ? 0 : 1; });
    armed = false;
    forkBegun = false;
    drawing.join();
    ASSERT_EQ(failure, "");
    const auto result = child.finish(std::chrono::seconds(20));
    EXPECT_TRUE(result.exited && result.exitCode == 0)
        << "the child was made inside the draw: " << result.describe();
}
