#pragma once
// Small stand-ins for a graphics back end and its objects, with no graphics device: they record what the
// renderer's common code asks of them, and can be told to fail.

#include "render/ICamera.h"
#include "render/IEntity.h"
#include "render/IFence.h"
#include "render/IMesh.h"
#include "render/IRenderPass.h"
#include "render/IRenderTarget.h"
#include "render/IRenderTexture.h"
#include "render/IRenderingBackend.h"
#include "render/Image.h"
#include "render/TextureRef.h"
#include "render/common/CompositorTextureCheck.h"
#include "render/common/RenderTextureBase.h"
#include "render/common/Texture.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zirktest {

// Lock and unlock calls of every fake target, in the order they happened ("lock <name>", "unlock <name>").
inline std::vector<std::string>& lockJournal() {
    static std::vector<std::string> journal;
    return journal;
}

class FakeMesh : public Zirk::IMesh {
public:
    FakeMesh(std::shared_ptr<Zirk::IRenderingBackend> owner, std::vector<Zirk::Vertex> v, std::vector<std::uint32_t> i)
        : IMesh(std::move(owner)), vertices(std::move(v)), indices(std::move(i)) {}
    std::vector<Zirk::Vertex> vertices;
    std::vector<std::uint32_t> indices;
};

class FakeEntity : public Zirk::IEntity {
public:
    explicit FakeEntity(std::shared_ptr<Zirk::IRenderingBackend> owner) : IEntity(std::move(owner)) {}
};

struct UploadCall {
    std::int32_t pixelFormat;
    std::uint64_t width;
    std::uint64_t height;
    int layerCount;
    bool take;
    bool recreate;
};

// A texture over the common implementation; its "GPU texture" is the list of uploads it was given.
class FakeTexture : public Zirk::Texture {
public:
    explicit FakeTexture(std::shared_ptr<Zirk::IRenderingBackend> owner, glm::ivec2 initialSize = {0, 0},
                         bool startValid = false)
        : Texture(std::move(owner), initialSize), valid(startValid) {}
    ~FakeTexture() override {
        if (onDestroy) onDestroy();
    }

    bool isValid() override { return valid; }
    std::unique_ptr<Zirk::TextureRef> createTextureRef() override {
        return Zirk::TextureRef::make<Zirk_DX11Texture>(*this, nativeTexture);
    }

    bool valid;
    void* nativeTexture = reinterpret_cast<void*>(0x1234);
    std::vector<UploadCall> uploads;
    std::string failNextUpload;  // thrown by the next upload when not empty
    std::function<void()> onDestroy;

protected:
    glm::ivec2 upload(const Zirk::Image& image, bool take, bool recreate) override {
        uploads.push_back({image.pixelFormat(), image.size().width, image.size().height, image.layerCount(), take,
                           recreate});
        if (!failNextUpload.empty()) {
            const std::string text = std::move(failNextUpload);
            failNextUpload.clear();
            throw std::runtime_error(text);
        }
        valid = true;
        return glm::ivec2(static_cast<int>(image.size().width), static_cast<int>(image.size().height));
    }
};

// A texture that is not a Zirk::Texture: it never has an owning render target.
class ForeignTexture : public Zirk::ITexture {
public:
    explicit ForeignTexture(std::shared_ptr<Zirk::IRenderingBackend> owner) : ITexture(std::move(owner)) {}
    bool isValid() override { return true; }
    std::unique_ptr<Zirk::TextureRef> createTextureRef() override { return nullptr; }
    glm::ivec2 size() override { return {7, 5}; }
    Zirk::IRenderTarget* owningRenderTarget() override { return nullptr; }
    void loadImage(const Zirk::Image&) override {}
    void takeImage(Zirk::Image&) override {}
    void loadEncodedImage(const std::uint8_t*, std::size_t) override {}
};

// What a fake pass's render does and answers.
struct RenderScript {
    std::function<void()> during;                      // runs inside render, e.g. to look at the locks
    std::string fail;                                  // thrown when not empty
    bool giveTiming = false;                           // answers a timing function
    std::shared_ptr<int> timingCalls = std::make_shared<int>(0);
};

// A pass's storage is never reused: the once-per-pass warnings know a pass by its address and never forget
// one, so a pass made at a destroyed pass's address would go unwarned in a later test of the same process.
class FakePass : public Zirk::IRenderPass {
public:
    explicit FakePass(std::shared_ptr<Zirk::IRenderTarget> target) : IRenderPass(std::move(target)) {}

    // Out of line for the compiler, which would otherwise pair the global allocation with this release.
    __attribute__((noinline)) static void* operator new(std::size_t bytes) { return ::operator new(bytes); }
    static void operator delete(void* storage) noexcept {
        // Kept reachable, so that leak checkers do not report it; never destroyed, as passes may go at exit.
        struct Retired {
            std::mutex mutex;
            std::vector<void*> storage;
        };
        static auto* retired = new Retired;
        std::lock_guard<std::mutex> lock(retired->mutex);
        retired->storage.push_back(storage);
    }

    TimingFunction render(std::int32_t clearMode, bool wantTiming) override {
        renders.push_back({clearMode, wantTiming});
        if (script.during) script.during();
        if (!script.fail.empty()) throw std::runtime_error(script.fail);
        if (!script.giveTiming) return nullptr;
        auto calls = script.timingCalls;
        return [calls] {
            ++*calls;
            return Zirk::VSyncTimingInfo{42, 7};
        };
    }

    RenderScript script;
    std::vector<std::pair<std::int32_t, bool>> renders;
};

// Counts what the lock protocol asks of the back end, and fails on request.
struct PlatformLockScript {
    std::string name = "target";
    int locks = 0;
    int unlocks = 0;
    std::string failLock;
    std::string failUnlock;

    void lock() {
        lockJournal().push_back("lock " + name);
        ++locks;
        if (!failLock.empty()) throw std::runtime_error(failLock);
    }
    void unlock() {
        lockJournal().push_back("unlock " + name);
        ++unlocks;
        if (!failUnlock.empty()) throw std::runtime_error(failUnlock);
    }
};

// A target that is not a texture (a window's back buffer, say).
class FakeTarget : public Zirk::IRenderTarget {
public:
    FakeTarget(std::shared_ptr<Zirk::IRenderingBackend> owner, bool isLockable, glm::ivec2 extent = {640, 480})
        : IRenderTarget(std::move(owner), isLockable), extent_(extent) {}

    glm::ivec2 size() override { return extent_; }
    std::unique_ptr<Zirk::IRenderPass> createRenderPass() override {
        if (noPass) return nullptr;
        return std::make_unique<FakePass>(shared_from_this());
    }

    PlatformLockScript platform;
    bool noPass = false;

protected:
    void platformLock() override { platform.lock(); }
    void platformUnlock() override { platform.unlock(); }

private:
    glm::ivec2 extent_;
};

class FakeInterop : public Zirk::RenderTextureInterop {
public:
    explicit FakeInterop(std::shared_ptr<PlatformLockScript> s) : script(std::move(s)) {}
    ~FakeInterop() override {
        if (onDestroy) onDestroy();
    }
    void lock() override { script->lock(); }
    void unlock() override { script->unlock(); }

    std::shared_ptr<PlatformLockScript> script;
    std::function<void()> onDestroy;
};

// A render texture over the common base; with an interop its locks reach the interop's script.
class FakeRenderTexture : public Zirk::RenderTextureBase {
public:
    FakeRenderTexture(std::shared_ptr<Zirk::IRenderingBackend> owner, Zirk::RenderTextureDesc desc)
        : RenderTextureBase(std::move(owner), std::move(desc)) {}
    std::unique_ptr<Zirk::IRenderPass> createRenderPass() override {
        return std::make_unique<FakePass>(shared_from_this());
    }
};

class FakeBackend : public Zirk::IRenderingBackend {
public:
    explicit FakeBackend(std::int32_t api = Zirk_GraphicsAPI_DirectX, std::unique_ptr<Zirk::IWindow> window = nullptr)
        : IRenderingBackend(Zirk::RenderingBackendDesc{api, std::move(window)}) {}

    Zirk::AdapterId adapterId() override { return Zirk::AdapterId(50081u, 0); }
    void CacheState() override {}
    void RestoreState() override {}
    std::unique_ptr<Zirk::IFence> createFence() override { return nullptr; }
    std::shared_ptr<Zirk::ITexture> createTexture() override { return std::make_shared<FakeTexture>(shared_from_this()); }
    std::shared_ptr<Zirk::ITexture> createTextureFromPointer(const Zirk_CompositorTexture& texture) override {
        Zirk::checkCompositorTexture(texture, static_cast<EZKL_GraphicsAPI>(graphicsApi));
        return std::make_shared<FakeTexture>(shared_from_this(), glm::ivec2(16, 16), true);
    }
    std::shared_ptr<Zirk::IRenderTexture> createRenderTexture(std::int32_t width, std::int32_t height,
                                                              Zirk::SharedTextureAccess) override {
        Zirk::RenderTextureDesc desc;
        desc.texture = std::make_shared<FakeTexture>(shared_from_this(), glm::ivec2(width, height), true);
        return std::make_shared<FakeRenderTexture>(shared_from_this(), std::move(desc));
    }
    std::shared_ptr<Zirk::IRenderTexture> openSharedRenderTexture(const Zirk::SharedTextureInfo&,
                                                                  Zirk::SharedTextureAccess) override {
        return nullptr;
    }
    std::shared_ptr<Zirk::IEntity> createEntity() override { return std::make_shared<FakeEntity>(shared_from_this()); }
    std::shared_ptr<Zirk::IMesh> createMesh(std::vector<Zirk::Vertex> vertices,
                                            std::vector<std::uint32_t> indices) override {
        return std::make_shared<FakeMesh>(shared_from_this(), std::move(vertices), std::move(indices));
    }

    // A lockable render texture whose locks are counted by the returned script.
    std::pair<std::shared_ptr<Zirk::IRenderTexture>, std::shared_ptr<PlatformLockScript>> lockableRenderTexture(
        const std::string& name) {
        auto script = std::make_shared<PlatformLockScript>();
        script->name = name;
        Zirk::RenderTextureDesc desc;
        desc.lockable = true;
        desc.texture = std::make_shared<FakeTexture>(shared_from_this(), glm::ivec2(8, 8), true);
        desc.interop = std::make_unique<FakeInterop>(script);
        return {std::make_shared<FakeRenderTexture>(shared_from_this(), std::move(desc)), script};
    }
};

inline std::shared_ptr<FakeBackend> makeBackend(std::int32_t api = Zirk_GraphicsAPI_DirectX) {
    return std::make_shared<FakeBackend>(api);
}

}  // namespace zirktest
