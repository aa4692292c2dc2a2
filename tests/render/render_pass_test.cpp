// A render pass's command list, createRenderPassFor and the frame interval.
#include "RenderFakes.h"

#include "render/RenderPassFor.h"
#include "support/Expect.h"

#include <gtest/gtest.h>

namespace {

using namespace zirktest;

// A second back end lets tests create entities and cameras that do not match the pass. The target
// is not lockable.
class RenderPassTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeBackend> backend = makeBackend();
    std::shared_ptr<FakeBackend> otherBackend = makeBackend();
    std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>(backend, false);
    std::unique_ptr<Zirk::IRenderPass> pass = target->createRenderPass();
};

// Commands keep insertion order and allow the same entity twice. Each command carries exactly one
// of camera or entity.
TEST_F(RenderPassTest, CommandsInTheOrderAdded) {
    EXPECT_EQ(pass->backend.get(), backend);
    EXPECT_EQ(pass->target(), target);
    auto camera = backend->createCamera({}, nullptr);
    auto first = backend->createEntity();
    auto second = backend->createEntity();
    pass->addEntity(first);
    pass->addCamera(camera);
    pass->addEntity(second);
    pass->addEntity(first);
    const auto& commands = pass->commands();
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0].entity, first);
    EXPECT_EQ(commands[1].camera, camera);
    EXPECT_EQ(commands[2].entity, second);
    EXPECT_EQ(commands[3].entity, first);
    for (const auto& command : commands) EXPECT_NE(command.camera == nullptr, command.entity == nullptr);

    pass->clearCommands();
    EXPECT_TRUE(pass->commands().empty());
}

// Each refused addition throws its own text and leaves the two earlier commands as they were,
// order included.
TEST_F(RenderPassTest, RefusedCommandsLeaveTheListUnchanged) {
    auto camera = backend->createCamera({}, nullptr);
    auto entity = backend->createEntity();
    pass->addCamera(camera);
    pass->addEntity(entity);
    const struct {
        const char* message;
        std::function<void()> add;
    } refusals[] = {
        {"Null entity", [&] { pass->addEntity(nullptr); }},
        {"Backend mismatch for entity", [&] { pass->addEntity(otherBackend->createEntity()); }},
        {"Null camera", [&] { pass->addCamera(nullptr); }},
        {"Backend mismatch for camera", [&] { pass->addCamera(otherBackend->createCamera({}, nullptr)); }},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(messageOf<std::runtime_error>(r.add), r.message);
        ASSERT_EQ(pass->commands().size(), 2u);
        EXPECT_EQ(pass->commands()[0].camera, camera);
        EXPECT_EQ(pass->commands()[1].entity, entity);
    }
}

TEST_F(RenderPassTest, EmptyTargetIsRefused) {
    // Uses rfind at position 0 as a prefix check, since the text after "null ptr of type " depends
    // on the type's name.
    EXPECT_EQ(messageOf<std::runtime_error>([] { FakePass orphan(nullptr); }).rfind("null ptr of type ", 0), 0u);
}

// Nanoseconds are divided by 1000, truncating, then capped at 50000. So 16'666'666 gives 16666,
// 999 gives 0, 50'000'999 gives 50000, and 49'999'999 gives 49999. The first call of a pass gives
// 0 whatever the time.
TEST_F(RenderPassTest, FrameIntervalInMicrosecondsCappedAt50Ms) {
    const struct {
        std::int64_t step;  // nanoseconds since the previous call
        std::int64_t interval;
    } calls[] = {
        {0, 0},  // the first call of a pass
        {16'666'666, 16666},
        {1'000'000'000, 50000},
        {999, 0},
        {50'000'000, 50000},
        {50'000'999, 50000},
        {49'999'999, 49999},
    };
    std::int64_t now = 5'000'000'000;
    for (const auto& c : calls) {
        now += c.step;
        EXPECT_EQ(pass->updateFrameInterval(now), c.interval) << "step " << c.step;
    }
    // Each pass keeps its own previous frame.
    auto another = target->createRenderPass();
    // A new pass starts without a previous frame, so its first call answers 0 even 1 ms after the
    // other pass's last frame.
    EXPECT_EQ(another->updateFrameInterval(now + 1'000'000), 0);
}

// Null arguments are skipped, the camera always comes before the entity, and with both null the
// pass is made empty.
TEST_F(RenderPassTest, CreateRenderPassForAddsCameraThenEntity) {
    auto camera = backend->createCamera({}, nullptr);
    auto entity = backend->createEntity();
    const struct {
        bool withCamera;
        bool withEntity;
    } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const auto& c : cases) {
        auto made = Zirk::createRenderPassFor(*target, c.withCamera ? camera : nullptr, c.withEntity ? entity : nullptr);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->target(), target);
        std::vector<Zirk::RenderCommand> expected;
        if (c.withCamera) expected.push_back({camera, nullptr});
        if (c.withEntity) expected.push_back({nullptr, entity});
        ASSERT_EQ(made->commands().size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(made->commands()[i].camera, expected[i].camera);
            EXPECT_EQ(made->commands()[i].entity, expected[i].entity);
        }
    }
}

// Every failure is rethrown with the creation prefix, including a mismatch from adding a command.
// When noPass is set, the target returns no pass, which is reported as a null pointer.
TEST_F(RenderPassTest, CreateRenderPassForReportsEveryFailureWithItsPrefix) {
    const std::string prefix = "Error creating render pass: ";
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { Zirk::createRenderPassFor(*target, nullptr, otherBackend->createEntity()); }),
              prefix + "Backend mismatch for entity");
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { Zirk::createRenderPassFor(*target, otherBackend->createCamera({}, nullptr), nullptr); }),
              prefix + "Backend mismatch for camera");
    target->noPass = true;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { Zirk::createRenderPassFor(*target, nullptr, nullptr); })
                  .rfind(prefix + "null ptr of type ", 0),
              0u);
}

}  // namespace
