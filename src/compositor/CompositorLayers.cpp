// Layers: creating them, announcing them again after a reconnection, and the block lock.
#include "compositor/ZirkCompositorClient.h"

#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Zirk {
namespace {

// The largest side of a layer's textures the client accepts from the compositor.
constexpr std::int32_t kMaxLayerSide = 16384;

// Accepts exactly the three layer-type values; for example 65536 passes, while 1 or 2 fail.
bool knownLayerType(std::int32_t type) {
    return type == Zirk_CompositorLayerType_Base || type == Zirk_CompositorLayerType_Overlay ||
           type == Zirk_CompositorLayerType_Diagnostic;
}

// Auto depends on the layer type: a Base layer gets blending disabled, while an Overlay or
// Diagnostic layer keeps it.
bool blendingDisabled(const Zirk_CompositorLayerCreateInfo& info) {
    switch (info.alphaMode) {
        case Zirk_AlphaMode_Auto:
            return info.type == Zirk_CompositorLayerType_Base;
        case Zirk_AlphaMode_One:
            return true;
        // Sample, and any value outside the enum, leaves blending on.
        default:
            return false;
    }
}

}  // namespace

// Overwrites the whole request, starting from the NEW_CLIENT connection request (pid and protocol
// version), so creation and re-adding send the same description of a layer.
void ZirkCompositorClient::fillLayerRequest(CompositorClientRequest& request, const std::string& guid,
                                            const SZKL_CompositorLayerCreateInfo& createInfo) const {
    request = connectionRequest(NEW_CLIENT);
    request.set_clientguid(guid);
    CompositorClientRequest_ClientInfo& info = *request.mutable_clientinfo();
    info.set_protocolversion(kProtocolVersion);
    // The cast depends on the type having passed knownLayerType; re-adding sends the stored
    // createInfo, which passed the same check at creation.
    info.set_clienttype(static_cast<CompositorClientType>(createInfo.type));
    // DIRECTX whatever the application draws with: the shared textures are always Direct3D 11 textures.
    info.set_clientapi(DIRECTX);
    info.set_disabletimewarp(createInfo.disableTimeWarp);
    info.set_disableblending(createInfo.disableBlending);
    info.set_disablefading(createInfo.disableFading);
    info.set_disabledistortion(createInfo.disableDistortion);
}

// The public overload only translates the record: it checks info itself because it reads info
// before forwarding, and leaves the outLayer check to the internal overload.
EZKL_ErrorCode ZirkCompositorClient::CreateLayer(const Zirk_CompositorLayerCreateInfo* info,
                                                 Zirk_CompositorLayer* outLayer) {
    if (info == nullptr) return EZKL_ErrorCode::API_NullInPointer;
    SZKL_CompositorLayerCreateInfo internal{};
    internal.type = info->type;
    internal.disableTimeWarp = info->disableTimeWarp;
    internal.disableBlending = blendingDisabled(*info);
    internal.disableFading = info->disableFading;
    internal.disableDistortion = info->disableDistortion;
    return CreateLayer(&internal, outLayer);
}

EZKL_ErrorCode ZirkCompositorClient::CreateLayer(const SZKL_CompositorLayerCreateInfo* info,
                                                 Zirk_CompositorLayer* outLayer) {
    logClientTiming("CreateLayer");
    // outLayer is checked first, so a call with both pointers null returns
    // API_NullOutPointersOnly.
    if (outLayer == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    if (info == nullptr) return EZKL_ErrorCode::API_NullInPointer;
    // The message's type field takes only the known types.
    if (!knownLayerType(info->type)) {
        LogLine(LogSeverity::Warning, "CreateLayer: invalid layer type ") << info->type;
        return EZKL_ErrorCode::API_InvalidArgument;
    }
    try {
        const std::string guid = randomUuidString();
        LogLine(LogSeverity::Debug, "Creating a layer of type: ") << info->type << " with guid: " << guid;
        CompositorClientRequest request;
        fillLayerRequest(request, guid, *info);
        const CompositorServiceReply reply = sendRequest(request, connectTimeoutMs());
        if (!reply.wassuccessful()) {
            if (reply.responsedetail() == CompositorServiceReply::SERVICE_ALREADY_IN_USE)
                throw std::runtime_error("Layer already exists within compositor, skipping.");
            throw std::runtime_error("Service refused connection");
        }
        // The reply must echo the fresh guid; any other string means it answers a different
        // request.
        if (reply.responsestring() != guid)
            throw std::runtime_error("Service did not reply with requested guid " + guid + ": " +
                                     reply.responsestring());
        if (reply.sharedmemaddr().empty()) throw std::runtime_error("No mem location returned for client: " + guid);

        auto layer = std::make_shared<SZKL_ClientLayerInfo>();
        layer->sharedMemory = std::make_unique<ConstSharedMemory>(
            ConstSharedMemory::Open(reply.sharedmemaddr(), kLayerBlockSize, false));
        // The size is checked before any field is read from the 1008-byte block.
        layer->sharedMemory->CheckSize(kLayerBlockSize, layer->sharedMemory->Size());
        layer->guid = guid;
        layer->createInfo = *info;
        // block is the base address that lockWord, bufferIndex and the width and height readers
        // offset from.
        layer->block = layer->sharedMemory->Data();

        // The compositor writes these at offsets 1000 and 1004 of the block before replying.
        const std::int32_t width = layer->width();
        const std::int32_t height = layer->height();
        // Bounded above too: the size makes four GPU textures per layer.
        if (width < 1 || height < 1 || width > kMaxLayerSide || height > kMaxLayerSide)
            makeErrorStream("Invalid resolution: ") << width << ", " << height;
        // Only the first valid name sticks, so the frame-sync signal is named after the first
        // layer created.
        nameFrameSync(guid);
        std::int32_t layerId = 0;
        {
            // The layer enters the table only after its mapping, guid and createInfo are set. Ids
            // come from the counter under the table lock, so concurrent creations get distinct
            // ids. layerResolution keeps the size of whichever layer was added last.
            auto table = layers.lock();
            layerResolution.width = width;
            layerResolution.height = height;
            layerId = table->nextLayerId++;
            table->layers.emplace(layerId, std::move(layer));
        }
        outLayer->layerId = layerId;
        outLayer->idealResolutionPerEye = {width, height};
        return EZKL_ErrorCode::None;
    } catch (...) {
        // Any failure, such as a refused request, a bad guid or a bad resolution, lands here; the
        // layer is not put in the table, so no id is returned.
        LogLine(LogSeverity::Error, "CreateLayer: ") << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

void ZirkCompositorClient::nameFrameSync(const std::string& layerGuid) {
    std::lock_guard<std::mutex> guard(frameSyncMutex);
    // A signal is replaced only while it is invalid; callers that already took it through
    // frameSyncSignal keep the old shared pointer.
    if (!frameSync->IsValid())
        frameSync = std::make_shared<SyncSignal>(SyncSignal::Create(layerGuid + kFrameSyncSuffix));
}

EZKL_ErrorCode ZirkCompositorClient::LockLayer(std::int32_t layerId) {
    // The table stays locked while acquire spins, up to kBlockLockLimit (2000 ms), so every other
    // table user waits as well.
    auto table = layers.lock();
    const auto found = table->layers.find(layerId);
    if (found == table->layers.end()) {
        LogLine(LogSeverity::Warning, "Invalid layer lock requested: ") << layerId;
        return EZKL_ErrorCode::UnknownError;
    }
    SZKL_ClientLayerInfo& layer = *found->second;
    // Waiting here would wait for this very caller, which releases the lock only through UnlockLayer.
    if (layer.locked) {
        LogLine(LogSeverity::Warning, "Layer already locked: ") << layerId;
        return EZKL_ErrorCode::UnknownError;
    }
    // A time-out means the compositor kept the lock for the whole limit; locked stays false.
    if (!BlockLock(layer.lockWord()).acquire(kBlockLockLimit)) {
        LogLine(LogSeverity::Error, "Timed out waiting for the block lock of layer ") << layerId;
        return EZKL_ErrorCode::UnknownError;
    }
    layer.locked = true;
    return EZKL_ErrorCode::None;
}

void ZirkCompositorClient::UnlockLayer(std::int32_t layerId) {
    auto table = layers.lock();
    const auto found = table->layers.find(layerId);
    if (found == table->layers.end()) {
        LogLine(LogSeverity::Warning, "Invalid layer unlock requested: ") << layerId;
        return;
    }
    SZKL_ClientLayerInfo& layer = *found->second;
    // The index is flipped before the lock is released, so the compositor sees the new index the
    // next time it takes the lock. For example, index 0 becomes 1: buffer 0 now holds the
    // completed frame and the client fills buffer 1 next.
    layer.flipBufferIndex();
    BlockLock(layer.lockWord()).release();
    layer.locked = false;
    // flips counts every unlock of a known layer.
    flips.fetch_add(1);
}

void ZirkCompositorClient::reAddLayers() {
    // Announced from a copy: each exchange may take a request's whole time-out, and the table serves every
    // submission and render-pose wait meanwhile.
    std::vector<std::shared_ptr<SZKL_ClientLayerInfo>> announced;
    {
        auto table = layers.lock();
        for (const auto& entry : table->layers) announced.push_back(entry.second);
    }
    for (const auto& layer : announced) {
        // A client being destroyed abandons the announcements; its connection is never used again.
        if (!running.load()) return;
        const std::string& guid = layer->guid;
        LogLine(LogSeverity::Debug, "Re-adding layer for pid ") << pid << ": " << guid;
        CompositorClientRequest request;
        fillLayerRequest(request, guid, layer->createInfo);
        // An exception from here or below leaves the remaining layers unannounced;
        // InitiateConnection catches it and does not mark the client connected, so the heartbeat
        // tries the whole connection again a period later.
        const CompositorServiceReply reply = sendRequest(request, connectTimeoutMs());
        if (reply.wassuccessful()) {
            if (reply.responsestring() != guid)
                throw std::runtime_error("Service did not reply with requested guid: " + guid);
            // The layer keeps the block it mapped at creation, so a compositor that reads another one never
            // sees its frames; the application cannot tell, since its submissions succeed.
            const std::string& named = reply.sharedmemaddr();
            const std::string& held = layer->sharedMemory->Name();
            // exchange(true) sets the flag and returns its old value, so the warning is logged at
            // most once per layer, however many reconnections name another block.
            if (!named.empty() && named != held && !layer->otherBlockLogged.exchange(true))
                LogLine(LogSeverity::Warning, "Re-added layer ")
                    << guid << " was given block " << named << " but keeps " << held
                    << "; its frames will not reach this compositor";
        } else if (reply.responsedetail() == CompositorServiceReply::SERVICE_ALREADY_IN_USE) {
            // The compositor already knows this guid, which counts as a successful re-add.
            LogLine(LogSeverity::Debug, "Layer already exists within compositor.");
        } else {
            throw std::runtime_error("Service refused connection");
        }
    }
}

}  // namespace Zirk
