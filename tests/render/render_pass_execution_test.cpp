// Executing a render pass: which render textures are locked around the drawing, the warnings about a back
// end's timing, and the default timing.
#include "RenderFakes.h"

#include "RuntimeCommon/SteadyClock.h"
#include "render/common/LockCache.h"
#include "support/Expect.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace zirktest;

// Pairs a render texture with the script its fake interop reports to. The script's name ("t0",
// "t1", ...) is what appears in the lock journal, and its failLock and failUnlock fields are where
// a case injects failures.
struct LockedTexture {
    std::shared_ptr<Zirk::IRenderTexture> renderTexture;
    std::shared_ptr<PlatformLockScript> script;
};

class RenderPassExecution : public ::testing::Test {
protected:
    // The lock journal is not reset between tests on its own, so each test clears it here and
    // compares only against its own lock and unlock lines.
    void SetUp() override { lockJournal().clear(); }

    // Names each texture "t" plus its index. For example, a count of 3 gives t0, t1 and t2, so the
    // expected journal order follows the vector's index order.
    std::vector<LockedTexture> lockableTextures(int count) {
        std::vector<LockedTexture> textures;
        for (int i = 0; i < count; ++i) {
            auto [renderTexture, script] = backend->lockableRenderTexture("t" + std::to_string(i));
            textures.push_back({renderTexture, script});
        }
        return textures;
    }

    // An entity that samples a render texture is how a pass comes to lock that render texture
    // while it executes.
    std::shared_ptr<Zirk::IEntity> entitySampling(const std::shared_ptr<Zirk::IRenderTexture>& renderTexture) {
        auto entity = backend->createEntity();
        entity->setTexture(renderTexture->texture());
        return entity;
    }

    // Spreads the textures over entity trees in walk order: an entity drawing nothing, its child and its
    // grandchild, then the next tree.
    void addTrees(Zirk::IRenderPass& pass, const std::vector<LockedTexture>& textures) {
        // Steps by three, using i, i+1 and i+2 for root, child and grandchild. With 7 textures
        // this builds the trees (t0,t1,t2), (t3,t4,t5) and a lone root t6.
        for (std::size_t i = 0; i < textures.size(); i += 3) {
            auto root = entitySampling(textures[i].renderTexture);
            // Even a root set to this visibility still has its texture locked: the cache test
            // expects every texture in the journal, roots included.
            root->setVisibility(2);
            if (i + 1 < textures.size()) {
                auto child = entitySampling(textures[i + 1].renderTexture);
                if (i + 2 < textures.size()) child->addChild(entitySampling(textures[i + 2].renderTexture));
                root->addChild(child);
            }
            pass.addEntity(root);
        }
    }

    // A dynamic_cast to a reference throws std::bad_cast if the pass is not a FakePass. The tests
    // rely on createRenderPass of the fake targets returning one.
    static FakePass& fake(Zirk::IRenderPass& pass) { return dynamic_cast<FakePass&>(pass); }

    std::shared_ptr<FakeBackend> backend = makeBackend();
    LogCapture capture;
};

// Builds the journal lines a test expects, one "verb name" line per name, keeping the order of the
// names.
std::vector<std::string> journalOf(const std::string& verb, const std::vector<std::string>& names) {
    std::vector<std::string> lines;
    for (const auto& name : names) lines.push_back(verb + " " + name);
    return lines;
}

TEST_F(RenderPassExecution, LockCacheHoldsTwentyTargetsTheLockableTargetFirst) {
    // A lockable target takes one of the 20 slots before any texture. That is why 20 textures fit
    // without it, but only 19 fit with it.
    const struct {
        bool lockableTarget;
        int textures;
        bool fits;
    } cases[] = {{false, 20, true}, {false, 21, false}, {true, 19, true}, {true, 20, false}};
    static_assert(Zirk::LockCache::kSlots == 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.textures) + (c.lockableTarget ? " with a lockable target" : ""));
        lockJournal().clear();
        auto target = std::make_shared<FakeTarget>(backend, c.lockableTarget);
        auto textures = lockableTextures(c.textures);
        auto pass = target->createRenderPass();
        addTrees(*pass, textures);
        bool allLockedWhileDrawing = false;
        // Runs while the fake draws. It records whether the target's lock state matches the case
        // and whether every sampled render texture is locked at that moment.
        fake(*pass).script.during = [&] {
            allLockedWhileDrawing = target->locked() == c.lockableTarget &&
                                    std::all_of(textures.begin(), textures.end(),
                                                [](const LockedTexture& t) { return t.renderTexture->locked(); });
        };

        std::vector<std::string> names;
        if (c.lockableTarget) names.push_back("target");
        // This is how many textures get locked before the cache runs out. For {false, 21, false}
        // that is 20, t0 to t19. For {true, 20, false} it is 19, after "target".
        const int lockable = c.fits ? c.textures : 20 - (c.lockableTarget ? 1 : 0);
        for (int i = 0; i < lockable; ++i) names.push_back("t" + std::to_string(i));
        std::vector<std::string> expected = journalOf("lock", names);
        const auto unlocks = journalOf("unlock", names);
        // Unlocks are expected in the same order as the locks, not in reverse, and only for what
        // was actually locked.
        expected.insert(expected.end(), unlocks.begin(), unlocks.end());

        if (c.fits) {
            // When timing is not wanted, executeRenderPass answers with an empty timing function.
            EXPECT_FALSE(pass->executeRenderPass(0, false));
            EXPECT_TRUE(allLockedWhileDrawing);
        } else {
            EXPECT_EQ(messageOf<std::runtime_error>([&] { pass->executeRenderPass(0, false); }),
                      "Rendering error: Ran out of lock cache space");
            // On overflow the error is raised before drawing, so the fake records no render.
            EXPECT_TRUE(fake(*pass).renders.empty());
        }
        EXPECT_EQ(lockJournal(), expected);
        EXPECT_FALSE(target->locked());
        for (const auto& t : textures) {
            EXPECT_FALSE(t.renderTexture->locked()) << t.script->name;
        }
    }
    // Neither a successful run nor the overflow error writes a log line.
    EXPECT_TRUE(capture.lines().empty());
}

// Render texture A is both the pass's target and sampled by samplingA. B is sampled three times:
// samplingB is added twice, and samplingA's child samples it too. Yet each appears once in the
// journal.
TEST_F(RenderPassExecution, EachTargetIsLockedOncePerExecution) {
    // The pass draws into render texture A while entities sample A, and B three times over.
    auto textures = lockableTextures(2);
    auto& a = textures[0];
    auto& b = textures[1];
    auto pass = a.renderTexture->createRenderPass();
    auto samplingA = entitySampling(a.renderTexture);
    auto samplingB = entitySampling(b.renderTexture);
    samplingA->addChild(entitySampling(b.renderTexture));
    pass->addEntity(samplingB);
    pass->addEntity(samplingA);
    pass->addEntity(samplingB);

    // The second execution produces the same journal, so nothing stays locked or cached as locked
    // between executions.
    for (int execution = 0; execution < 2; ++execution) {
        lockJournal().clear();
        pass->executeRenderPass(0, false);
        EXPECT_EQ(lockJournal(), (std::vector<std::string>{"lock t0", "lock t1", "unlock t0", "unlock t1"}));
    }
}

// Covers every kind of texture that is not locked: a plain texture, a foreign one, an entity
// without a texture, a camera command, and a render texture created with
// SharedTextureAccess::None. The pass still renders once.
TEST_F(RenderPassExecution, NothingLockableNothingLocked) {
    auto target = std::make_shared<FakeTarget>(backend, false);
    auto pass = target->createRenderPass();
    auto plain = backend->createEntity();
    plain->setTexture(backend->createTexture());
    auto foreign = backend->createEntity();
    foreign->setTexture(std::make_shared<ForeignTexture>(backend));
    foreign->addChild(backend->createEntity());  // no texture at all
    // A render texture that is not lockable is not locked either.
    auto unlockable = entitySampling(backend->createRenderTexture(4, 4, Zirk::SharedTextureAccess::None));
    pass->addEntity(plain);
    pass->addCamera(backend->createCamera({}, nullptr));
    pass->addEntity(foreign);
    pass->addEntity(unlockable);
    pass->executeRenderPass(1, false);
    EXPECT_TRUE(lockJournal().empty());
    // Each execution is recorded as (frame, timing wanted), here (1, false).
    EXPECT_EQ(fake(*pass).renders, (std::vector<std::pair<std::int32_t, bool>>{{1, false}}));
    EXPECT_TRUE(capture.lines().empty());
}

// In "third lock fails" the journal shows "lock t2" but no "unlock t2": only successful locks are
// unlocked. In "a texture locked elsewhere", the refused lock of t1 adds no line. The outside lock
// taken by the arrangement is what puts "lock t1" first in that case.
TEST_F(RenderPassExecution, FailureUnlocksWhatWasLockedAndCarriesThePrefix) {
    const struct {
        const char* name;
        std::function<void(FakePass&, FakeTarget&, std::vector<LockedTexture>&)> arrange;
        const char* message;
        std::vector<std::string> journal;
    } cases[] = {
        {"drawing fails",
         [](FakePass& pass, FakeTarget&, std::vector<LockedTexture>&) { pass.script.fail = "draw failed"; },
         "Rendering error: draw failed",
         {"lock target", "lock t0", "lock t1", "lock t2", "unlock target", "unlock t0", "unlock t1", "unlock t2"}},
        {"third lock fails",
         [](FakePass&, FakeTarget&, std::vector<LockedTexture>& t) { t[2].script->failLock = "acquire failed"; },
         "Rendering error: acquire failed",
         {"lock target", "lock t0", "lock t1", "lock t2", "unlock target", "unlock t0", "unlock t1"}},
        {"a texture locked elsewhere",
         [](FakePass&, FakeTarget&, std::vector<LockedTexture>& t) { t[1].renderTexture->renderTextureLock(); },
         "Rendering error: lock called multiple times on rendertexture",
         {"lock t1", "lock target", "lock t0", "unlock target", "unlock t0"}},
        {"the target locked elsewhere",
         [](FakePass&, FakeTarget& target, std::vector<LockedTexture>&) { target.renderTextureLock(); },
         "Rendering error: lock called multiple times on rendertexture",
         {"lock target"}},
    };
    for (const auto& c : cases)
        for (bool wantTiming : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (wantTiming ? ", timed" : ""));
            lockJournal().clear();
            auto target = std::make_shared<FakeTarget>(backend, true);
            auto textures = lockableTextures(3);
            auto pass = target->createRenderPass();
            for (const auto& t : textures) pass->addEntity(entitySampling(t.renderTexture));
            // Runs after the textures are attached, so the outside locks and injected failures
            // take effect just before execution.
            c.arrange(fake(*pass), *target, textures);
            EXPECT_EQ(messageOf<std::runtime_error>([&] { pass->executeRenderPass(0, wantTiming); }), c.message);
            EXPECT_EQ(lockJournal(), c.journal);
            // Whatever this execution locked is unlocked again; a lock taken elsewhere stays.
            int stillLocked = target->locked() ? 1 : 0;
            for (const auto& t : textures) stillLocked += t.renderTexture->locked() ? 1 : 0;
            // Only the "elsewhere" cases leave exactly one lock behind, and that lock is the one
            // taken by the arrangement.
            EXPECT_EQ(stillLocked, std::string(c.name).find("elsewhere") != std::string::npos ? 1 : 0);
            EXPECT_TRUE(capture.lines().empty());
            // Hand the outside locks back before the targets go.
            if (target->locked()) target->renderTextureUnlock();
            for (const auto& t : textures)
                if (t.renderTexture->locked()) t.renderTexture->renderTextureUnlock();
        }
}

// An unlock is where a shared target's drawing goes to its owner: one that fails fails the execution, with
// the first failure's text, once every target is unlocked; each failure keeps its own line.
TEST_F(RenderPassExecution, FailedUnlockFailsTheExecutionOnceEveryTargetIsUnlocked) {
    const struct {
        const char* name;
        // Unlock order is target first, then textures by index. The error text names the first
        // failure in this order.
        std::vector<std::string> failing;  // "target" or a texture's name, in unlock order
    } cases[] = {
        {"the target's", {"target"}},
        {"a sampled texture's", {"t0"}},
        {"two", {"target", "t1"}},
    };
    for (const auto& c : cases)
        for (bool wantTiming : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (wantTiming ? ", timed" : ""));
            lockJournal().clear();
            capture.clear();
            auto target = std::make_shared<FakeTarget>(backend, true);
            auto textures = lockableTextures(2);
            // Each failing item gets its own distinct text, so the message and the log lines can
            // be traced back to it.
            auto failsAs = [&](const std::string& name) { return "release " + name + " failed"; };
            for (const auto& name : c.failing) {
                if (name == "target") target->platform.failUnlock = failsAs(name);
                for (auto& t : textures)
                    if (t.script->name == name) t.script->failUnlock = failsAs(name);
            }
            auto pass = target->createRenderPass();
            // Giving timing exactly when it is wanted keeps both timing warnings out of the log,
            // so only the unlock failures are captured.
            fake(*pass).script.giveTiming = wantTiming;
            for (const auto& t : textures) pass->addEntity(entitySampling(t.renderTexture));

            EXPECT_EQ(messageOf<std::runtime_error>([&] { pass->executeRenderPass(0, wantTiming); }),
                      "Rendering error: Unable to unlock texture: " + failsAs(c.failing.front()));
            // A failing unlock does not stop the rest: every item is still unlocked before the
            // error is raised.
            EXPECT_EQ(lockJournal(), (std::vector<std::string>{"lock target", "lock t0", "lock t1", "unlock target",
                                                               "unlock t0", "unlock t1"}));
            EXPECT_FALSE(target->locked());
            for (const auto& t : textures) EXPECT_FALSE(t.renderTexture->locked());
            std::vector<std::string> logged;
            for (const auto& line : capture.lines()) logged.push_back(line.text);
            std::vector<std::string> expected;
            for (const auto& name : c.failing) expected.push_back("Unable to unlock texture: " + failsAs(name));
            // For example, the "two" case logs two lines, target's then t1's, while the thrown
            // message carries only target's text.
            EXPECT_EQ(logged, expected);

            // Unlocked cleanly, the same pass executes again.
            target->platform.failUnlock.clear();
            for (auto& t : textures) t.script->failUnlock.clear();
            // After a clean rerun, timing is non-empty exactly when it was wanted.
            EXPECT_EQ(!pass->executeRenderPass(0, wantTiming), !wantTiming);
        }
}

}  // namespace

namespace {

// Logged when timing is wanted but the pass provides none.
const char* const kNoVsync = "No vsync available in zirktest::FakePass, things will not go smoothly.";
// Logged when the pass gives timing that was not asked for.
const char* const kNeedlessFence = "Backend returned needless fence";

// When timing is wanted, the answer is non-empty even if the pass gave none, because the default
// timing fills in. When it is not wanted, the answer is empty even if the pass gave some. Three
// executions on each of two passes yield one Error line per pass.
TEST_F(RenderPassExecution, TimingWarningsOncePerPass) {
    const struct {
        bool wantTiming;
        bool giveTiming;
        bool answerEmpty;
        const char* warning;  // or null
    } cases[] = {
        {true, false, false, kNoVsync},
        {false, true, true, kNeedlessFence},
        {true, true, false, nullptr},
        {false, false, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.wantTiming ? "wanted" : "not wanted") + (c.giveTiming ? ", given" : ", not given"));
        capture.clear();
        auto target = std::make_shared<FakeTarget>(backend, false);
        auto first = target->createRenderPass();
        auto second = target->createRenderPass();
        for (auto* pass : {first.get(), second.get()}) {
            fake(*pass).script.giveTiming = c.giveTiming;
            for (int execution = 0; execution < 3; ++execution) {
                auto timing = pass->executeRenderPass(0, c.wantTiming);
                EXPECT_EQ(!timing, c.answerEmpty);
                // Even when the pass gives no timing, the render is still called with the wanted
                // flag as passed.
                EXPECT_EQ(fake(*pass).renders.back(), std::make_pair(0, c.wantTiming));
            }
        }
        const auto lines = capture.lines();
        if (c.warning) {
            ASSERT_EQ(lines.size(), 2u);  // one per pass
            for (const auto& line : lines) {
                EXPECT_EQ(line.level, LogSeverity::Error);
                EXPECT_EQ(line.text, c.warning);
            }
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// Each of the two warnings is tracked on its own per pass. Alternating causes twice still yields
// each warning once, in the order first hit.
TEST_F(RenderPassExecution, TheTwoWarningsAreKeptApart) {
    auto target = std::make_shared<FakeTarget>(backend, false);
    auto pass = target->createRenderPass();
    for (int round = 0; round < 2; ++round) {
        fake(*pass).script.giveTiming = false;
        pass->executeRenderPass(0, true);
        fake(*pass).script.giveTiming = true;
        pass->executeRenderPass(0, false);
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, kNoVsync);
    EXPECT_EQ(lines[1].text, kNeedlessFence);
}

// Four passes, each executed 50 times on its own thread with needless timing, must yield exactly
// four warnings. This shows the once-per-pass record holds under concurrent executions of
// different passes.
TEST_F(RenderPassExecution, PassesOnSeveralThreadsAreEachWarnedOnce) {
    constexpr int kThreads = 4;
    // All passes live until every thread is done, so no two share an address. One back end per thread: a
    // back end is used by one thread at a time.
    std::vector<std::unique_ptr<Zirk::IRenderPass>> passes;
    for (int i = 0; i < kThreads; ++i) {
        passes.push_back(std::make_shared<FakeTarget>(makeBackend(), false)->createRenderPass());
        fake(*passes.back()).script.giveTiming = true;
    }
    std::vector<std::thread> threads;
    for (auto& pass : passes)
        threads.emplace_back([&pass] {
            for (int execution = 0; execution < 50; ++execution) pass->executeRenderPass(0, false);
        });
    for (auto& thread : threads) thread.join();
    const auto lines = capture.lines();
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads));
    for (const auto& line : lines) EXPECT_EQ(line.text, kNeedlessFence);
}

// The first call of the default timing reports interval 0. Its timestamp falls between the clock
// reads taken around it.
TEST_F(RenderPassExecution, DefaultTimingStampsAfterItsPauseAndCountsFromThePreviousFrame) {
    auto target = std::make_shared<FakeTarget>(backend, false);
    auto pass = target->createRenderPass();
    auto timing = pass->executeRenderPass(0, true);
    ASSERT_TRUE(timing);

    const std::int64_t before = steadyNowNs();
    const Zirk::VSyncTimingInfo first = timing();
    const std::int64_t after = steadyNowNs();
    EXPECT_GE(first.timestamp, before);
    EXPECT_LE(first.timestamp, after);
    EXPECT_EQ(first.interval, 0);

    const Zirk::VSyncTimingInfo second = timing();
    EXPECT_GT(second.timestamp, first.timestamp);
    // The interval is the gap to the previous stamp in microseconds, truncated and capped at
    // 50000. For example, a 3'000'500 ns gap gives 3000.
    EXPECT_EQ(second.interval, std::min<std::int64_t>((second.timestamp - first.timestamp) / 1000, 50000));
    // The frame time went into the pass.
    EXPECT_EQ(pass->updateFrameInterval(second.timestamp + 2'000'000), 2000);
}

// executeAndWait always asks for timing, as each recorded render shows true. It then calls the
// returned function once per execution, so timingCalls reaches 2.
TEST_F(RenderPassExecution, ExecuteAndWaitWaitsThroughTheTimingFunction) {
    auto target = std::make_shared<FakeTarget>(backend, true);
    auto timed = target->createRenderPass();
    fake(*timed).script.giveTiming = true;
    timed->executeAndWait(0);
    timed->executeAndWait(1);
    EXPECT_EQ(*fake(*timed).script.timingCalls, 2);
    EXPECT_EQ(fake(*timed).renders, (std::vector<std::pair<std::int32_t, bool>>{{0, true}, {1, true}}));
    EXPECT_FALSE(target->locked());

    // A pass without timing waits through the default one.
    auto untimed = target->createRenderPass();
    untimed->executeAndWait(0);
    // The default timing ran: the pass has a previous frame now.
    EXPECT_GE(untimed->updateFrameInterval(steadyNowNs() + 1000), 1);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, kNoVsync);

    fake(*timed).script.fail = "device removed";
    // A drawing failure comes through with the rendering prefix, and the target is unlocked
    // afterwards.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { timed->executeAndWait(0); }), "Rendering error: device removed");
    EXPECT_FALSE(target->locked());
}

}  // namespace
