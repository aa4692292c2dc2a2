// Layers: creating them, announcing them again after a reconnection, and the block lock.
#include "compositor/ZirkCompositorClient.h"

#include "RuntimeCommon/LogLine.h"

#include <stdexcept>

namespace Zirk {

EZKL_ErrorCode ZirkCompositorClient::CreateLayer(const Zirk_CompositorLayerCreateInfo*, Zirk_CompositorLayer*) {
    return EZKL_ErrorCode::UnknownError;
}

EZKL_ErrorCode ZirkCompositorClient::CreateLayer(const SZKL_CompositorLayerCreateInfo*, Zirk_CompositorLayer*) {
    return EZKL_ErrorCode::UnknownError;
}

EZKL_ErrorCode ZirkCompositorClient::LockLayer(std::int32_t) { return EZKL_ErrorCode::UnknownError; }

void ZirkCompositorClient::UnlockLayer(std::int32_t) {}

void ZirkCompositorClient::reAddLayers() {
    auto table = layers.lock();
    for (const auto& entry : table->layers) {
        const SZKL_ClientLayerInfo& layer = *entry.second;
        LogLine(LogSeverity::Debug, "Re-adding layer for pid ") << pid << ": " << layer.guid;
        CompositorClientRequest request = connectionRequest(NEW_CLIENT);
        request.set_clientguid(layer.guid);
        CompositorClientRequest_ClientInfo& info = *request.mutable_clientinfo();
        info.set_protocolversion(kProtocolVersion);
        info.set_clienttype(static_cast<CompositorClientType>(layer.createInfo.type));
        info.set_clientapi(DIRECTX);
        info.set_disabletimewarp(layer.createInfo.disableTimeWarp);
        info.set_disableblending(layer.createInfo.disableBlending);
        info.set_disablefading(layer.createInfo.disableFading);
        info.set_disabledistortion(layer.createInfo.disableDistortion);
        const CompositorServiceReply reply = sendRequest(request, kConnectTimeoutMs);
        if (reply.wassuccessful()) {
            if (reply.responsestring() != layer.guid)
                throw std::runtime_error("Service did not reply with requested guid: " + layer.guid);
        } else if (reply.responsedetail() == CompositorServiceReply::SERVICE_ALREADY_IN_USE) {
            LogLine(LogSeverity::Debug, "Layer already exists within compositor.");
        } else {
            throw std::runtime_error("Service refused connection");
        }
    }
}

}  // namespace Zirk
