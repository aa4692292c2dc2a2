// Initialisation, service commands and the heartbeat.
#include "headset/ZKLHeadset.h"

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/NamedThread.h"
#include "RuntimeCommon/Protocol.h"
#include "RuntimeCommon/ServiceStarter.h"
#include "RuntimeCommon/SystemUtils.h"
#include "RuntimeCommon/TraceBridge.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace Zirk {
namespace {

using namespace std::chrono_literals;

// The heartbeat sends one keepalive per period.
constexpr auto kHeartbeatPeriod = 500ms;
// A forced sync runs after 5 s; the value is atomic so setForcedSyncPeriod can change it while the
// heartbeat thread reads it each tick.
std::atomic<std::int64_t> forcedSyncAfterNs{5'000'000'000};
// Read on every command, so a change by setCommandTimeout applies to the next request.
std::atomic<std::int64_t> commandTimeoutMs{kCommandTimeoutMs};

struct CapabilityStream {
    std::int32_t bit;
    EZKL_DataType type;
};
// Initialise adds HeadsetState on its own, so this table lists only the optional streams.
constexpr CapabilityStream kCapabilityStreams[] = {
    {Zirk_ClientCapabilities_Gaze, EZKL_DataType::Gaze},
    {Zirk_ClientCapabilities_Orientation, EZKL_DataType::Orientation},
    {Zirk_ClientCapabilities_Position, EZKL_DataType::Position},
};

// The headset is used only while shared->mutex is held and running is true, so clearing running
// under that mutex stops any further use of it.
void heartbeatMain(std::shared_ptr<HeartbeatSharedData> shared) {
    try {
        auto lastForcedSync = std::chrono::steady_clock::now();
        for (;;) {
            // The sleep comes before the lock, so the first keepalive is sent one period after the
            // thread starts.
            std::this_thread::sleep_for(kHeartbeatPeriod);
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (!shared->running) break;
            ZKLHeadset& headset = *shared->headset;
            headset.sendHeartbeat();
            const auto now = std::chrono::steady_clock::now();
            // With a 500 ms period and a 5 s threshold, a forced sync runs about every tenth tick,
            // since each sleep lasts at least the period.
            if (now - lastForcedSync > std::chrono::nanoseconds(forcedSyncAfterNs.load())) {
                lastForcedSync = now;
                // A forced sync sends REQUESTDATA or STOPDATA for every type from 0 to 10, even
                // when the mapping already matches; the sync lock is taken while shared->mutex is
                // held.
                headset.syncRegistrations(true, headset.lockSync());
            }
        }
    } catch (...) {
        // An exception that escapes the loop is passed to FatalError under the thread's name.
        FatalError("Client Heartbeat");
    }
}

std::thread startHeartbeat(const std::shared_ptr<HeartbeatSharedData>& shared) {
    return startNamedThread("ClientHeartbeatThread", heartbeatMain, shared);
}

}  // namespace

namespace testing {
void setCommandTimeout(std::chrono::milliseconds timeout) { commandTimeoutMs = timeout.count(); }
void setForcedSyncPeriod(std::chrono::milliseconds period) {
    forcedSyncAfterNs = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
}
}  // namespace testing

// The acquire load pairs with the release stores in Initialise.
bool ZKLHeadset::isInitialised() const { return initialised_.load(std::memory_order_acquire); }

EZKL_ErrorCode ZKLHeadset::Initialise(Zirk_ClientCapabilities capabilities) { return Initialise(capabilities, false); }

EZKL_ErrorCode ZKLHeadset::Initialise(Zirk_ClientCapabilities capabilities, bool isInternal) {
    logInitialise();
    {
        // The check and the claim are one step, so two concurrent calls start one heartbeat.
        std::lock_guard<std::mutex> lock(initMutex_);
        // Both a running heartbeat and an initialisation still in progress reject the call.
        if (heartbeat_ != nullptr || initialising_) return EZKL_ErrorCode::API_InitAlreadyCalled;
        initialising_ = true;
    }
    std::shared_ptr<HeartbeatSharedData> shared;
    bool heartbeatRunning = false;
    try {
        // A failed autostart is only logged; initialisation goes on and may still reach a running
        // service.
        if (getConfigBool("AUTOSTART_SERVICE")) {
            try {
                launchService(getConfigString("RUNTIME_SERVICE_NAME"));
            } catch (...) {
                LogLine(LogSeverity::Error, "Unable to autostart service: ") << currentExceptionText();
            }
        }
        // Held from the change of the set through its sync, as every change of the registrations does.
        SyncLock sync = lockSync();
        isInternal_ = isInternal;
        LogLine(LogSeverity::Debug, "ClientCap final: ") << static_cast<EZKL_ClientCapabilities>(capabilities);
        // Types already in the set are kept; for example, Gaze with Position adds HeadsetState,
        // Gaze and Position.
        changeRegistrations([&](RegistrationSet& registrations) {
            registrations.insert(EZKL_DataType::HeadsetState);
            for (const auto& row : kCapabilityStreams)
                if ((capabilities & row.bit) != 0) registrations.insert(row.type);
        });
        // With every view dropped, the sync below finds each registered type unmapped and opens it
        // afresh.
        clearMappings();

        auto data = std::make_shared<HeartbeatSharedData>();
        data->headset = this;
        {
            std::lock_guard<std::mutex> lock(initMutex_);
            heartbeat_ = data;
            // The flag must be set before the sync, because sendCommand returns API_InitNotCalled
            // to an uninitialised headset.
            initialised_.store(true, std::memory_order_release);
            initialising_ = false;
        }
        shared = data;

        // Errors for single streams are logged inside the sync and do not fail initialisation.
        syncRegistrations(false, std::move(sync));
        // The thread keeps its own copy of shared, so detaching it leaves the data alive.
        startHeartbeat(shared).detach();
        heartbeatRunning = true;
        return EZKL_ErrorCode::None;
    } catch (...) {
        LogLine(LogSeverity::Error, "Error in initialise: ") << currentExceptionText();
    }
    // An initialised headset always has its heartbeat: start it if the failure came before that, and
    // roll back to uninitialised if it cannot be started.
    if (shared && !heartbeatRunning) {
        try {
            startHeartbeat(shared).detach();
        } catch (...) {
            LogLine(LogSeverity::Error, "Error in initialise: ") << currentExceptionText();
            std::lock_guard<std::mutex> lock(initMutex_);
            heartbeat_.reset();
            initialised_.store(false, std::memory_order_release);
        }
    }
    std::lock_guard<std::mutex> lock(initMutex_);
    // initialising_ is cleared so a later call may retry; the result is UnknownError even when the
    // heartbeat was started above.
    initialising_ = false;
    return EZKL_ErrorCode::UnknownError;
}

EZKL_ErrorCode ZKLHeadset::sendCommand(ServiceCommand_Operation operation, ServerResponse* response,
                                       ServiceCommand* command) {
    if (!isInitialised()) return EZKL_ErrorCode::API_InitNotCalled;
    ServiceCommand defaultCommand;
    // A caller's command is changed in place: its operation, process id and protocol version are
    // written into it.
    ServiceCommand& request = command != nullptr ? *command : defaultCommand;
    request.set_op(operation);
    request.set_processid(currentProcessId());
    request.set_protocolversion(kProtocolVersion);
    std::string bytes;
    try {
        bytes = serializeMessage(request);
    } catch (...) {
        throw std::runtime_error("Unable to serialize string");
    }

    // The request blocks until a reply arrives or the timeout runs out; an empty result counts as
    // a lost connection.
    const Util::Optional<std::string> reply = requester_.SendRequest(std::move(bytes), commandTimeoutMs.load()).get();
    if (reply) {
        // Every successful exchange brings back what a lost connection took away.
        if (operation != ServiceCommand_Operation_REQUESTDATA && operation != ServiceCommand_Operation_STOPDATA)
            syncRegistrations(false, lockSync());
        ServerResponse defaultResponse;
        ServerResponse& parsed = response != nullptr ? *response : defaultResponse;
        if (!parseMessage(parsed, *reply)) throw std::runtime_error("Unable to parse response");
        // An error code in the reply takes precedence over the general error flag.
        if (parsed.has_errorcode()) return static_cast<EZKL_ErrorCode>(parsed.errorcode());
        if (parsed.has_error() && parsed.error()) return EZKL_ErrorCode::Server_General;
        return EZKL_ErrorCode::None;
    }
    if (clearMappings())
        LogLine(LogSeverity::Debug, "ZKLHeadset(") << static_cast<const void*>(this)
                                                   << ") cleared shared mem due to lost connection";
    {
        // Any thread that loses the connection resets the signal; the next eye-frame wait asks for it again.
        std::lock_guard<std::mutex> lock(eyeFrameMutex_);
        eyeFrameSignal_.reset();
    }
    return EZKL_ErrorCode::Connect_NotConnected;
}

Zirk_ClientCapabilities ZKLHeadset::GetClientCapabilities(bool isInternal) {
    ServiceCommand command;
    command.set_isinternal(isInternal);
    ServerResponse response;
    const EZKL_ErrorCode result =
        sendCommand(ServiceCommand_Operation_GETREQESTEDCAPABILITIES, &response, &command);
    // On Connect_NotConnected the response stays unset, so the method returns
    // Zirk_ClientCapabilities_None without logging an error.
    if (result != EZKL_ErrorCode::None && result != EZKL_ErrorCode::Connect_NotConnected) {
        LogLine(LogSeverity::Error, "Unable to get client capabilities: ") << result;
        return Zirk_ClientCapabilities_None;
    }
    return response.has_capabilities() ? response.capabilities() : Zirk_ClientCapabilities_None;
}

void ZKLHeadset::sendHeartbeat() {
    try {
        const EZKL_ErrorCode result = sendCommand(ServiceCommand_Operation_KEEPALIVE);
        // A lost connection and an unregistered heartbeat are tolerated; any other result becomes
        // an exception that is only logged, so the heartbeat loop keeps running.
        if (result != EZKL_ErrorCode::None && result != EZKL_ErrorCode::Connect_NotConnected &&
            result != EZKL_ErrorCode::Server_HeartbeatNotRegistered)
            throw std::runtime_error(toString(result));
    } catch (...) {
        LogLine(LogSeverity::Error, "Unable to send heartbeat: ") << currentExceptionText();
    }
}

}  // namespace Zirk
