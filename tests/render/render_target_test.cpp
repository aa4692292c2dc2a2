// Render targets and render textures: defaults, the lock protocol and its texts, and the link from a
// texture back to the render texture that wraps it.
#include "RenderFakes.h"

#include "RuntimeCommon/LogLine.h"
#include "support/Expect.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

using namespace zirktest;

// Each test starts with an empty lock journal. Its capture collects the log lines written while it
// runs.
class RenderTargetTest : public ::testing::Test {
protected:
    void SetUp() override { lockJournal().clear(); }

    std::shared_ptr<FakeBackend> backend = makeBackend();
    LogCapture capture;
};

// A new target's viewport spans (0, 0, width, height), its clear color is opaque white, and it
// starts unlocked. Render textures follow the same viewport rule.
TEST_F(RenderTargetTest, NewTargetCoversItsWholeSizeInWhite) {
    FakeTarget target(backend, false, {1920, 1080});
    EXPECT_EQ(target.fullViewport(), glm::ivec4(0, 0, 1920, 1080));
    EXPECT_EQ(target.clearColor(), glm::vec4(1, 1, 1, 1));
    EXPECT_FALSE(target.locked());
    target.setClearColor({0.25f, 0.5f, 0.75f, 0.0f});
    EXPECT_EQ(target.clearColor(), glm::vec4(0.25f, 0.5f, 0.75f, 0.0f));

    auto renderTexture = backend->createRenderTexture(300, 200, Zirk::SharedTextureAccess::None);
    EXPECT_EQ(renderTexture->size(), glm::ivec2(300, 200));
    EXPECT_EQ(renderTexture->fullViewport(), glm::ivec4(0, 0, 300, 200));
}

// The refusal comes before any platform lock, so the platform lock count stays 0.
TEST_F(RenderTargetTest, LockRefusesATargetThatIsNotLockable) {
    FakeTarget target(backend, false);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { target.renderTextureLock(); }), "lock called on wrong item");
    EXPECT_FALSE(target.locked());
    EXPECT_EQ(target.platform.locks, 0);
}

// The refused second lock neither undoes the first nor reaches the platform again, so the platform
// lock count stays 1.
TEST_F(RenderTargetTest, SecondLockIsRefusedAndTheTargetStaysLocked) {
    FakeTarget target(backend, true);
    target.renderTextureLock();
    EXPECT_TRUE(target.locked());
    EXPECT_EQ(messageOf<std::runtime_error>([&] { target.renderTextureLock(); }),
              "lock called multiple times on rendertexture");
    EXPECT_TRUE(target.locked());
    EXPECT_EQ(target.platform.locks, 1);
    target.renderTextureUnlock();
    EXPECT_FALSE(target.locked());
}

// A throwing platform lock leaves the target unlocked, and it can be locked once the failure is
// cleared.
TEST_F(RenderTargetTest, FailedPlatformLockLeavesTheTargetUnlocked) {
    FakeTarget target(backend, true);
    target.platform.failLock = "acquire failed";
    EXPECT_EQ(messageOf<std::runtime_error>([&] { target.renderTextureLock(); }), "acquire failed");
    EXPECT_FALSE(target.locked());
    target.platform.failLock.clear();
    target.renderTextureLock();
    EXPECT_TRUE(target.locked());
    target.renderTextureUnlock();
}

// Unlock never throws. It returns the failure text without the prefix and logs the text with the
// prefix at Error. In every case the target ends up unlocked. A failing platform unlock still
// counts as one platform unlock.
TEST_F(RenderTargetTest, UnlockNeverThrowsAndLogsWhatWentWrong) {
    static_assert(noexcept(std::declval<Zirk::IRenderTarget&>().renderTextureUnlock()));
    const struct {
        const char* name;
        bool lockable;
        bool lockFirst;
        const char* unlockFailure;  // thrown by the platform unlock, or null
        const char* logged;         // the Error line, or null
        int platformUnlocks;
    } cases[] = {
        {"plain unlock", true, true, nullptr, nullptr, 1},
        {"not lockable", false, false, nullptr, "Unable to unlock texture: unlock called on wrong item", 0},
        {"not locked", true, false, nullptr, "Unable to unlock texture: unlock called without lock", 0},
        {"platform unlock fails", true, true, "release failed", "Unable to unlock texture: release failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        FakeTarget target(backend, c.lockable);
        if (c.lockFirst) target.renderTextureLock();
        if (c.unlockFailure) target.platform.failUnlock = c.unlockFailure;
        const Util::Optional<std::string> failure = target.renderTextureUnlock();
        // The answer is the logged text after its prefix.
        EXPECT_EQ(failure ? "Unable to unlock texture: " + *failure : "", c.logged ? c.logged : "");
        EXPECT_FALSE(target.locked());
        EXPECT_EQ(target.platform.unlocks, c.platformUnlocks);
        const auto lines = capture.lines();
        if (c.logged) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, LogSeverity::Error);
            EXPECT_EQ(lines[0].text, c.logged);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // Whatever happened, the target can be locked again.
        if (c.lockable) {
            target.platform.failUnlock.clear();
            target.renderTextureLock();
            target.renderTextureUnlock();
            EXPECT_FALSE(target.locked());
        }
    }
}

// A render texture's lock and unlock go through its interop, which writes the journal lines under
// the script's name.
TEST_F(RenderTargetTest, RenderTextureLocksThroughItsInterop) {
    auto [renderTexture, interop] = backend->lockableRenderTexture("shared");
    renderTexture->renderTextureLock();
    renderTexture->renderTextureUnlock();
    EXPECT_EQ(lockJournal(), (std::vector<std::string>{"lock shared", "unlock shared"}));

    // Without an interop there is nothing to forward to.
    Zirk::RenderTextureDesc desc;
    desc.lockable = true;
    desc.texture = backend->createTexture();
    FakeRenderTexture bare(backend, std::move(desc));
    // With no interop, lock and unlock only track the locked state, and they log nothing.
    bare.renderTextureLock();
    EXPECT_TRUE(bare.locked());
    bare.renderTextureUnlock();
    EXPECT_FALSE(bare.locked());
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(RenderTargetTest, DestroyedWhileLockedWarnsOnceAndDoesNotUnlock) {
    auto script = std::make_shared<PlatformLockScript>();
    auto texture = std::make_shared<FakeTexture>(backend, glm::ivec2(8, 8), true);
    texture->onDestroy = [] { LogLine(LogSeverity::Debug, "texture released"); };
    auto interop = std::make_unique<FakeInterop>(script);
    interop->onDestroy = [] { LogLine(LogSeverity::Debug, "interop released"); };
    Zirk::RenderTextureDesc desc;
    desc.lockable = true;
    desc.texture = std::move(texture);
    desc.interop = std::move(interop);
    auto renderTexture = std::make_shared<FakeRenderTexture>(backend, std::move(desc));

    // Destroying the render texture while it is locked releases the interop, then the texture,
    // then warns. It never calls the platform unlock, so the script has 1 lock and 0 unlocks.
    renderTexture->renderTextureLock();
    renderTexture.reset();
    // The interop link goes first, then the texture, then the target part.
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "interop released");
    EXPECT_EQ(lines[1].text, "texture released");
    EXPECT_EQ(lines[2].level, LogSeverity::Warning);
    EXPECT_EQ(lines[2].text, "RenderTexture destructed while locked!");
    EXPECT_EQ(script->locks, 1);
    EXPECT_EQ(script->unlocks, 0);
}

// A default description holds no texture, and construction refuses it with a message that starts
// with the null-pointer text.
TEST_F(RenderTargetTest, EmptyTextureIsRefused) {
    Zirk::RenderTextureDesc desc;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { FakeRenderTexture rt(backend, std::move(desc)); })
                  .rfind("null ptr of type ", 0),
              0u);
}

// The first texture() call sets the texture's owner to the render texture. Later calls leave
// whatever owner is set, as the switch to other shows.
TEST_F(RenderTargetTest, TextureAccessorLinksTheTextureToItsRenderTextureOnce) {
    auto texture = std::make_shared<FakeTexture>(backend, glm::ivec2(4, 4), true);
    Zirk::RenderTextureDesc desc;
    desc.texture = texture;
    auto renderTexture = std::make_shared<FakeRenderTexture>(backend, std::move(desc));
    EXPECT_EQ(texture->owningRenderTarget(), nullptr);
    EXPECT_EQ(renderTexture->texture(), texture);
    EXPECT_EQ(texture->owningRenderTarget(), renderTexture.get());

    // Later calls do not link again.
    auto other = std::make_shared<FakeTarget>(backend, false);
    texture->setOwner(other);
    EXPECT_EQ(renderTexture->texture(), texture);
    EXPECT_EQ(texture->owningRenderTarget(), other.get());

    texture->setOwner(renderTexture);
    // The owner link does not keep the render texture alive: once it is destroyed,
    // owningRenderTarget answers null.
    renderTexture.reset();
    EXPECT_EQ(texture->owningRenderTarget(), nullptr);
}

// On a render texture not held by a shared_ptr, texture() throws std::bad_weak_ptr before any link
// is made.
TEST_F(RenderTargetTest, TextureAccessorNeedsASharedRenderTexture) {
    Zirk::RenderTextureDesc desc;
    desc.texture = backend->createTexture();
    auto* texture = desc.texture.get();
    FakeRenderTexture unshared(backend, std::move(desc));
    EXPECT_THROW(unshared.texture(), std::bad_weak_ptr);
    EXPECT_EQ(texture->owningRenderTarget(), nullptr);
}

// A foreign texture comes back without an owner, and the size is taken from it. The shared info is
// returned with the byte set at index 0 kept and an unset byte at index 127 still zero. A render
// texture made with SharedTextureAccess::None has no shared info.
TEST_F(RenderTargetTest, ForeignTextureIsGivenBackUnlinked) {
    Zirk::RenderTextureDesc desc;
    desc.texture = std::make_shared<ForeignTexture>(backend);
    Zirk::SharedTextureInfo info;
    info.bytes[0] = 0x42;
    desc.sharedInfo = info;
    auto foreign = std::make_shared<FakeRenderTexture>(backend, std::move(desc));
    EXPECT_EQ(foreign->size(), glm::ivec2(7, 5));
    EXPECT_NE(foreign->texture(), nullptr);
    EXPECT_EQ(foreign->texture()->owningRenderTarget(), nullptr);
    ASSERT_TRUE(foreign->sharedInfo());
    EXPECT_EQ(foreign->sharedInfo()->bytes[0], 0x42);
    EXPECT_EQ(foreign->sharedInfo()->bytes[127], 0);
    EXPECT_FALSE(backend->createRenderTexture(1, 1, Zirk::SharedTextureAccess::None)->sharedInfo());
}

}  // namespace
