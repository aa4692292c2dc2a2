// The connection to the compositor: connecting, the "CompositorHeartbeat" thread and the reset before a
// reconnection.
#include "compositor/ZirkCompositorClient.h"

#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SteadyClock.h"
#include "RuntimeCommon/SystemUtils.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace Zirk {
namespace {

using namespace std::chrono_literals;

constexpr auto kHeartbeatPeriod = 500ms;
// The heartbeat sleeps in slices of this, so that destruction is not held for a whole period.
constexpr auto kSleepSlice = 50ms;

std::atomic<std::int64_t> heartbeatTimeoutMs{ZirkCompositorClient::kHeartbeatTimeoutMs};
std::atomic<std::int64_t> heartbeatQueueLimitMs{ZirkCompositorClient::kHeartbeatQueueLimitMs};
std::atomic<std::int64_t> connectTimeout{ZirkCompositorClient::kConnectTimeoutMs};

}  // namespace

std::int64_t ZirkCompositorClient::connectTimeoutMs() { return connectTimeout.load(); }

CompositorClientRequest ZirkCompositorClient::connectionRequest(MessageType type) const {
    CompositorClientRequest request;
    request.set_messagetype(type);
    request.set_processid(pid);
    request.set_protocolversion(kProtocolVersion);
    return request;
}

void ZirkCompositorClient::InitiateConnection() {
    try {
        LogLine(LogSeverity::Debug, "Trying to connect to service, pid: ") << pid;
        const CompositorServiceReply reply = sendRequest(connectionRequest(NEW_CLIENT), connectTimeoutMs());
        if (!reply.wassuccessful()) {
            if (reply.responsedetail() != CompositorServiceReply::SERVICE_ALREADY_IN_USE) {
                LogLine(LogSeverity::Debug, "Unable to connect to compositor");
                return;
            }
            LogLine(LogSeverity::Debug, "Client PID already known to compositor, ignoring.");
        }
        if (!running.load()) return;
        WarnError(requestAdapterId(), "Unable to refresh adapter id");
        reAddLayers();
        if (!running.load()) return;
        connected.store(true);
        LogLine(LogSeverity::Debug, "Connection to service succeeded!");
        status.store(static_cast<std::int32_t>(EZKL_ErrorCode::None));
    } catch (...) {
        LogLine(LogSeverity::Error, "InitiateConnection: ") << currentExceptionText();
    }
}

void ZirkCompositorClient::compositorHeartbeatMain() {
    // Sleeps out one period from now, leaving early once the client is ending.
    const auto waitOutPeriod = [this] {
        const auto start = std::chrono::steady_clock::now();
        while (running.load() && std::chrono::steady_clock::now() - start < kHeartbeatPeriod)
            std::this_thread::sleep_for(kSleepSlice);
    };
    try {
        InitiateConnection();
        bool reconnect = false;
        while (running.load()) {
            bool resetFailed = false;
            try {
                if (reconnect) {
                    // Cleared only once the reset is whole: a connection is never made on top of a reset
                    // that stopped half way (a block lock still held, a render-pose wait not released).
                    resetFailed = true;
                    resetConnection();
                    resetFailed = false;
                    reconnect = false;
                }
                waitOutPeriod();
                if (!running.load()) break;
                if (!connected.load()) {
                    InitiateConnection();
                    continue;
                }
                // Timed from its sending: a slow exchange queued ahead of it says nothing about whether
                // the compositor still answers.
                const CompositorServiceReply reply =
                    sendRequest(connectionRequest(HEARTBEAT), heartbeatTimeoutMs.load(), heartbeatQueueLimitMs.load());
                if (!reply.wassuccessful()) {
                    if (reply.responsedetail() != CompositorServiceReply::CLIENT_NOT_CURRENT)
                        throw std::runtime_error("Hearbeat response unsuccessful");
                    status.store(static_cast<std::int32_t>(EZKL_ErrorCode::Compositor_DisconnectedFromRuntime));
                    reconnect = true;
                }
            } catch (...) {
                LogLine(LogSeverity::Error, "Compositor client heartbeat error: ") << currentExceptionText();
                status.store(static_cast<std::int32_t>(EZKL_ErrorCode::UnknownError));
                reconnect = true;
                // The reset is tried again after a period rather than at once, so that one that fails
                // every time does not spin logging.
                if (resetFailed) waitOutPeriod();
            }
        }
    } catch (...) {
        FatalError("CompositorHeartbeat");
    }
}

void ZirkCompositorClient::resetConnection() {
    connected.store(false);
    releaseWaitingRenderPose();
    {
        auto table = layers.lock();
        // A lock left held by a compositor that stopped must not block this client.
        for (const auto& entry : table->layers) BlockLock(entry.second->lockWord()).release();
    }
    adapterId.lock()->reset();
}

// Releases the render-pose wait in progress when the reset began. It signals until that wait has ended (a
// signal that is a pulse is lost when it comes before the waiter blocks), but not the waits begun after it:
// an application that waits again at once would otherwise keep the reset here for ever.
void ZirkCompositorClient::releaseWaitingRenderPose() {
    const std::shared_ptr<SyncSignal> signal = frameSyncSignal();
    const std::uint64_t waitInProgress = signal->WaitsBegun();
    while (signal->IsWaiting() && signal->WaitsBegun() == waitInProgress) {
        signal->Signal();
        std::this_thread::yield();
    }
}

std::shared_ptr<SyncSignal> ZirkCompositorClient::frameSyncSignal() {
    std::lock_guard<std::mutex> guard(frameSyncMutex);
    return frameSync;
}

namespace testing {
void setCompositorHeartbeatTimeout(std::chrono::milliseconds timeout) { heartbeatTimeoutMs.store(timeout.count()); }
void setCompositorHeartbeatQueueLimit(std::chrono::milliseconds limit) { heartbeatQueueLimitMs.store(limit.count()); }
void setCompositorConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout.store(timeout.count()); }
}  // namespace testing

}  // namespace Zirk
