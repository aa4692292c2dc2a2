#pragma once
// Zirk::ZirkCompositorClient: an application's connection to the compositor, behind the compositor
// interfaces. It owns a request queue to the compositor and the "CompositorHeartbeat" thread, which
// connects, sends a heartbeat every 500 ms and resets and reconnects when the compositor stops answering
// or no longer knows this process.

#include "api/IZKLCompositor.h"
#include "api/IZKLHeadset.h"
#include "compositor/ClientLayerInfo.h"
#include "render/AdapterId.h"

#include "RuntimeCommon/Exclusive.h"
#include "RuntimeCommon/Optional.h"
#include "RuntimeCommon/RemoteRequester.h"
#include "RuntimeCommon/SyncSignal.h"

#include "ZirkRPCCompositor.pb.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Zirk {

class ZirkCompositorClient final : public IZKLCompositorInternal {
public:
    struct LayerInfo {
        std::map<std::int32_t, std::shared_ptr<SZKL_ClientLayerInfo>> layers;
        std::int32_t nextLayerId = 1;
    };
    struct RenderingState;

    static constexpr std::int32_t kProtocolVersion = 18;
    static constexpr std::int64_t kConnectTimeoutMs = 1000;
    static constexpr std::int64_t kHeartbeatTimeoutMs = 50;
    static constexpr std::int64_t kAdapterTimeoutMs = 50;
    // How long a destroy waits for the compositor to begin a frame after the last flip.
    static constexpr std::int64_t kLastFrameWaitMs = 200;
    // How long a heartbeat may wait for the exchanges queued ahead of it: longer than any one of them.
    static constexpr std::int64_t kHeartbeatQueueLimitMs = 2 * kConnectTimeoutMs;

    // Starts the heartbeat thread last; a bad COMPOSITOR_CLIENT_DETAILED_LOGGING throws.
    ZirkCompositorClient();
    ~ZirkCompositorClient() override;
    ZirkCompositorClient(const ZirkCompositorClient&) = delete;
    ZirkCompositorClient& operator=(const ZirkCompositorClient&) = delete;

    // IZKLCompositor
    EZKL_ErrorCode CreateLayer(const Zirk_CompositorLayerCreateInfo* info, Zirk_CompositorLayer* outLayer) override;
    EZKL_ErrorCode SubmitGroup(const Zirk_CompositorLayerSubmitInfo* submitInfo, std::size_t layerCount) override;
    EZKL_ErrorCode WaitForRenderPose(Zirk_Pose* outPose) override;
    EZKL_ErrorCode GetLastRenderPose(Zirk_Pose* outPose) override;
    EZKL_ErrorCode IsReady(bool* out) override;
    EZKL_ErrorCode GetAdapterId(Zirk_AdapterId* out) override;

    // IZKLCompositorInternal
    EZKL_ErrorCode CreateLayer(const SZKL_CompositorLayerCreateInfo* info, Zirk_CompositorLayer* outLayer) override;
    EZKL_ErrorCode SetRenderingBackend(IRenderingBackend* backend) override;
    IRenderTexture* GetLayerTexture(std::int32_t layerId, Zirk_Eye eye) override;
    EZKL_ErrorCode LockLayer(std::int32_t layerId) override;
    void UnlockLayer(std::int32_t layerId) override;

    // One exchange with the compositor. No reply in time gives an unsuccessful reply with detail NONE; a
    // reply that cannot be used throws "sendRequest(<type>) failed: <why>". Given a queue limit, the request
    // is timed from sending: it gets its whole time-out when it leaves, however long the exchanges queued
    // ahead of it take, and gives up unsent after the limit.
    CompositorServiceReply sendRequest(const CompositorClientRequest& request, std::int64_t timeoutMs,
                                       Util::Optional<std::int64_t> queueLimitMs = {});
    // Connects, refreshes the adapter id and re-adds the layers; failures are logged, never thrown.
    void InitiateConnection();
    // Asks the compositor for its adapter and caches it; 9000 (logged) on any failure, the cache unchanged.
    EZKL_ErrorCode requestAdapterId(Zirk_AdapterId* out = nullptr);
    // Announces every layer again under its GUID; throws on the first failure. A layer keeps its block: a
    // reply that names another one is logged, once per layer.
    void reAddLayers();
    // "__client_timing__ <µs since the previous timed call>: <label>" when the timing log is on.
    void logClientTiming(const char* label);
    Util::Optional<AdapterId> cachedAdapterId();
    // Finishes what the last submission left pending: waits on its fence, then runs its deferred flip.
    void completePendingSubmission();

    // 0 connected, 8006 the compositor no longer knew this process, 9000 any other failed heartbeat step.
    EZKL_ErrorCode connectionStatus() const { return static_cast<EZKL_ErrorCode>(status.load()); }
    // The frame-sync event, held: a wait on it runs without the client's locks. It holds no event until the
    // first layer names it; that object is then replaced, not changed, so a holder keeps the object it got.
    std::shared_ptr<SyncSignal> frameSyncSignal();
    // Makes the frame-sync event, "Global\" + layerGuid + "_frameSync", when there is none yet: the first
    // layer names it, later ones change nothing.
    void nameFrameSync(const std::string& layerGuid);

private:
    class GroupStateSaver;

    void compositorHeartbeatMain();
    void heartbeatStep();
    // After a failed heartbeat step: disconnected, a render-pose wait released, block locks and the
    // adapter cache dropped.
    void resetConnection();
    void releaseWaitingRenderPose();
    // At a destroy, before the shared textures go: flips a frame whose fence was pending, and waits (bounded)
    // for the compositor to begin a frame after the last flip, which then holds the textures of that frame,
    // so that a frame whose submit returned 0 reaches it although the program ends at once.
    void letTheCompositorTakeTheLastFrame() noexcept;
    // A render-pose wait begun after `flipped` flips returned signalled: the compositor has those frames.
    void noteFlipsTaken(std::uint64_t flipped);
    // Lets go of ownHeadset as every drop of it must go: under the lock of the process's shared client
    // headset (CompositorRenderPose.cpp).
    void releaseOwnHeadset();
    CompositorClientRequest connectionRequest(MessageType type) const;
    // kConnectTimeoutMs unless a test set another: for connecting and for announcing a layer.
    static std::int64_t connectTimeoutMs();
    // The NEW_CLIENT request that announces a layer.
    void fillLayerRequest(CompositorClientRequest& request, const std::string& guid,
                          const SZKL_CompositorLayerCreateInfo& createInfo) const;
    // The rendering state of a back end made for the texture's device or context.
    EZKL_ErrorCode makeRenderingState(const Zirk_CompositorTexture& texture);
    // At a group's first drawn eye: saves the application's state in the back end, whose context must be the
    // one current. When the context of a back end made here is gone, the back end goes with everything made
    // through it, and a new one is made for the context current now.
    EZKL_ErrorCode saveApplicationState(const Zirk_CompositorTexture& texture, GroupStateSaver& saver);
    // Draws one eye's texture into the layer's shared texture and publishes it in the layer block.
    EZKL_ErrorCode submitEye(const std::shared_ptr<SZKL_ClientLayerInfo>& layer, Zirk_Eye eye,
                             const Zirk_CompositorTexture& texture, const Zirk_TextureBounds& bounds,
                             const Zirk_Pose& pose, GroupStateSaver& saver);

    std::uint32_t pid;
    Util::Exclusive<LayerInfo> layers;
    Util::Exclusive<Util::Optional<AdapterId>> adapterId;
    bool wrongGpuLogged = false;
    // The headset compositor clients made for themselves, shared by those that use it (see
    // CompositorRenderPose.cpp); set and dropped only under that share's lock.
    std::shared_ptr<IZKLHeadset> ownHeadset;
    std::unique_ptr<RenderingState> renderState;
    std::atomic<std::int32_t> status{0};
    Util::Exclusive<Zirk_Pose> lastRenderPose;
    std::thread heartbeatThread;
    std::atomic<bool> running{true};
    std::atomic<bool> connected{false};
    std::unique_ptr<RemoteRequester> requester;
    // Set once, by nameFrameSync; read and replaced under frameSyncMutex.
    std::shared_ptr<SyncSignal> frameSync = std::make_shared<SyncSignal>();
    std::mutex frameSyncMutex;
    // The size of the last layer made; written and read under the layer table's lock.
    struct {
        std::int32_t width = 0;
        std::int32_t height = 0;
    } layerResolution;
    std::atomic<std::int64_t> timingStamp{-1000000};
    std::function<void()> deferredFlip;
    // Flips of layer buffers made, and how many of them a frame the compositor began after them has taken.
    std::atomic<std::uint64_t> flips{0};
    std::atomic<std::uint64_t> flipsTaken{0};
};

namespace testing {
// How long a heartbeat waits for its reply (kHeartbeatTimeoutMs); read at every beat.
void setCompositorHeartbeatTimeout(std::chrono::milliseconds timeout);
// How long a heartbeat may wait unsent behind other exchanges (kHeartbeatQueueLimitMs); read at every beat.
void setCompositorHeartbeatQueueLimit(std::chrono::milliseconds limit);
// How long a connection request or a layer announcement waits for its reply (kConnectTimeoutMs); read at each.
void setCompositorConnectTimeout(std::chrono::milliseconds timeout);
// How long an adapter request waits for its reply (kAdapterTimeoutMs); read at each.
void setCompositorAdapterTimeout(std::chrono::milliseconds timeout);
// How long a destroy waits for the compositor to begin a frame after the last flip (kLastFrameWaitMs); read
// at each.
void setCompositorLastFrameWait(std::chrono::milliseconds wait);
}  // namespace testing

}  // namespace Zirk
