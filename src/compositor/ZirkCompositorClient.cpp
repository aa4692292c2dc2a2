// The compositor client as an object: construction, destruction, the factory and the deleter, the one road
// of every exchange with the compositor, the adapter id, IsReady and the timing log.
#include "compositor/ZirkCompositorClient.h"
#include "compositor/RenderingState.h"

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/NamedThread.h"
#include "RuntimeCommon/SteadyClock.h"
#include "RuntimeCommon/SystemUtils.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <utility>

namespace Zirk {
namespace {

// The size a GET_ADAPTER_ID reply must have; only its first 8 bytes are read, as the adapter's
// LUID.
constexpr std::size_t kAdapterReplyBytes = 64;
// How often a waiting exchange looks whether the client is being destroyed.
constexpr auto kAbandonCheck = std::chrono::milliseconds(50);
// Atomic because the test setter below may change it while another thread is in requestAdapterId,
// which reads it afresh at every request.
std::atomic<std::int64_t> adapterTimeoutMs{ZirkCompositorClient::kAdapterTimeoutMs};

// The GPU objects go inside the application's saved pipeline state, the back end we own last of all. A
// pending fence is not waited on: nobody reads its frame any more.
void releaseRenderingState(std::unique_ptr<ZirkCompositorClient::RenderingState> state) noexcept {
    // A client that never made a rendering state has nothing to release.
    if (!state) return;
    // A back end given by SetRenderingBackend may be held only by the objects released here.
    std::shared_ptr<IRenderingBackend> backend =
        state->ownedBackend ? std::move(state->ownedBackend) : state->backend->weak_from_this().lock();
    // With neither an owned back end nor a live shared owner there is nothing to cache or restore
    // through; returning still destroys `state`, a by-value parameter, so its objects are released
    // without the application's state being saved around them.
    if (!backend) {
        LogLine(LogSeverity::Error, "~ZirkCompositorClient: the rendering backend is gone");
        return;
    }
    // RestoreState runs only when CacheState succeeded, so a failed cache never restores a state
    // that was never saved.
    bool cached = false;
    try {
        backend->CacheState();
        cached = true;
    } catch (...) {
        LogLine(LogSeverity::Error, "~ZirkCompositorClient: caching the rendering state: ") << currentExceptionText();
    }
    try {
        // Every GPU object is dropped between CacheState and RestoreState, in this order, while
        // the local `backend` still keeps the back end alive; then the rest of the state goes.
        state->entity.reset();
        state->camera.reset();
        state->meshCache.clear();
        state->pendingFence.reset();
        state->layerTextures.clear();
        if (cached) backend->RestoreState();
        state.reset();
    } catch (...) {
        LogLine(LogSeverity::Error, "~ZirkCompositorClient: releasing the rendering state: ")
            << currentExceptionText();
    }
    try {
        // The back end is dropped last, after everything made through it; this local pointer may
        // be its last owner, so its own destruction can run here.
        backend.reset();
    } catch (...) {
        LogLine(LogSeverity::Error, "~ZirkCompositorClient: releasing the rendering backend: ")
            << currentExceptionText();
    }
}

}  // namespace

// The requester exists before the body runs, and the heartbeat thread is started last, so every
// member it touches is already built.
ZirkCompositorClient::ZirkCompositorClient()
    : pid(currentProcessId()),
      requester(std::make_unique<RemoteRequester>("Compositor", "COMPOSITOR_CLIENT_PORT")) {
    LogLine(LogSeverity::Debug, "Creating a compositor client (") << static_cast<const void*>(this) << ")";
    // timingStamp starts negative, which logClientTiming takes as "off"; storing the current time
    // turns the timing log on.
    if (getConfig<bool>("COMPOSITOR_CLIENT_DETAILED_LOGGING")) timingStamp.store(steadyNowNs());
    heartbeatThread = startNamedThread("CompositorHeartbeat", &ZirkCompositorClient::compositorHeartbeatMain, this);
}

// The last frame is handed over first, while the requester and the shared textures still exist.
// Clearing `running` makes any waiting sendRequest abandon within 50 ms. The heartbeat thread is
// joined before the requester is dropped, so the thread never uses a requester that is gone.
ZirkCompositorClient::~ZirkCompositorClient() {
    letTheCompositorTakeTheLastFrame();
    try {
        LogLine(LogSeverity::Debug, "Destroying compositor client (") << static_cast<const void*>(this) << ")";
        running.store(false);
        if (heartbeatThread.joinable()) heartbeatThread.join();
        requester.reset();
        deferredFlip = nullptr;
    } catch (...) {
        LogLine(LogSeverity::Error, "~ZirkCompositorClient: ") << currentExceptionText();
    }
    releaseRenderingState(std::move(renderState));
    // A step of its own, so that a failure above still leaves the headset to be dropped under the share's lock.
    try {
        releaseOwnHeadset();
    } catch (...) {
        LogLine(LogSeverity::Error, "~ZirkCompositorClient: ") << currentExceptionText();
    }
}

// Any exception from the constructor, such as a bad COMPOSITOR_CLIENT_DETAILED_LOGGING value, is
// logged and yields nullptr instead of escaping.
IZKLCompositor* GetZKLCompositor() {
    try {
        return new ZirkCompositorClient();
    } catch (...) {
        LogLine(LogSeverity::Error, "Error creating compositor client: ") << currentExceptionText();
        return nullptr;
    }
}

// Class-specific allocation for the interface, forwarding to the global operators; delete logs
// anything thrown instead of letting it escape.
void* IZKLCompositor::operator new(std::size_t size) { return ::operator new(size); }

void IZKLCompositor::operator delete(void* pointer) {
    try {
        ::operator delete(pointer);
    } catch (...) {
        LogLine(LogSeverity::Error, "Error deleting compositor client: ") << currentExceptionText();
    }
}

// Serializes the request and queues it, with a queue limit if one is given. It then polls the
// future every 50 ms until a reply arrives or the client stops running. A missing or abandoned
// reply becomes an unsuccessful reply with detail NONE. A reply that fails to parse, is not
// initialized or has another message type throws, and each failure is rethrown with the request's
// type number.
CompositorServiceReply ZirkCompositorClient::sendRequest(const CompositorClientRequest& request,
                                                         std::int64_t timeoutMs,
                                                         Util::Optional<std::int64_t> queueLimitMs) {
    try {
        std::string bytes;
        if (!request.SerializeToString(&bytes)) throw std::runtime_error("Unable to serialize request");
        auto pending = queueLimitMs ? requester->SendRequest(std::move(bytes), timeoutMs, queueLimitMs.value())
                                    : requester->SendRequest(std::move(bytes), timeoutMs);
        // A client being destroyed abandons the exchange; the requester expires it without a reader.
        bool abandoned = false;
        while (!abandoned && pending.wait_for(kAbandonCheck) != std::future_status::ready) abandoned = !running.load();
        // An abandoned exchange is never read from; the requester expires it without a reader.
        const Util::Optional<std::string> replyBytes = abandoned ? Util::Optional<std::string>() : pending.get();
        CompositorServiceReply reply;
        if (!replyBytes) {
            reply.set_wassuccessful(false);
            reply.set_responsedetail(CompositorServiceReply::NONE);
            return reply;
        }
        if (!reply.ParseFromString(*replyBytes)) throw std::runtime_error("Unable to send deserialize response");
        if (!reply.IsInitialized()) throw std::runtime_error("Reply is not initilialized");
        // Guards against taking the reply to another request for this one.
        if (reply.messagetype() != request.messagetype())
            throw std::runtime_error("wrong reply type " + std::to_string(static_cast<int>(reply.messagetype())));
        return reply;
    } catch (...) {
        throw std::runtime_error("sendRequest(" + std::to_string(static_cast<int>(request.messagetype())) +
                                 ") failed: " + currentExceptionText());
    }
}

// Reports the flag kept by the heartbeat thread; no exchange with the compositor is made.
EZKL_ErrorCode ZirkCompositorClient::IsReady(bool* out) {
    logClientTiming("IsReady");
    if (out == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    *out = connected.load();
    return EZKL_ErrorCode::None;
}

// Always asks the compositor; the cached id is refreshed as a side effect, not consulted.
EZKL_ErrorCode ZirkCompositorClient::GetAdapterId(Zirk_AdapterId* out) {
    logClientTiming("GetAdapterId");
    if (out == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    return requestAdapterId(out);
}

EZKL_ErrorCode ZirkCompositorClient::requestAdapterId(Zirk_AdapterId* out) {
    try {
        CompositorClientRequest request;
        request.set_messagetype(GET_ADAPTER_ID);
        // An unsuccessful reply, such as no answer within adapterTimeoutMs, throws into the catch
        // below; the cache is written only after every check, so a failure leaves it unchanged.
        const CompositorServiceReply reply = sendRequest(request, adapterTimeoutMs.load());
        if (!reply.wassuccessful()) throw std::runtime_error("IPC failed");
        const std::string& bytes = reply.responsestring();
        if (bytes.size() != kAdapterReplyBytes)
            makeErrorStream("Invalid adapter byte size: ") << bytes.size() << " instead of " << kAdapterReplyBytes;
        // The first 8 bytes are the adapter's LUID, little-endian as the compositor's machine keeps it.
        struct {
            // 4 + 4 bytes, so sizeof(luid) is 8 and the memcpy takes exactly the first 8 bytes of
            // the 64.
            std::uint32_t lowPart;
            std::int32_t highPart;
        } luid;
        std::memcpy(&luid, bytes.data(), sizeof(luid));
        const AdapterId id(luid);
        auto cache = adapterId.lock();
        *cache = id;
        // Internal callers pass no out pointer and only refresh the cache.
        if (out != nullptr) *out = id.toPublicAdapterId();
        return EZKL_ErrorCode::None;
    } catch (...) {
        LogLine(LogSeverity::Error, "Failed to request compositor adapter ID: ") << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

// A copy taken under the lock; it is empty until the first successful adapter request.
Util::Optional<AdapterId> ZirkCompositorClient::cachedAdapterId() { return *adapterId.lock(); }

// exchange both records now and returns the previous stamp in one step, so concurrent callers each
// measure from a different stamp. Example: previous 5,000,000 ns, now 5,250,000 ns, logs "250:
// label".
void ZirkCompositorClient::logClientTiming(const char* label) {
    if (timingStamp.load() < 0) return;
    const std::int64_t now = steadyNowNs();
    const std::int64_t previous = timingStamp.exchange(now);
    LogLine(LogSeverity::Debug, "__client_timing__ ") << static_cast<std::int64_t>((now - previous) / 1000) << ": "
                                                       << label;
}

namespace testing {
// Sets the time-out that requestAdapterId reads at its next request.
void setCompositorAdapterTimeout(std::chrono::milliseconds timeout) { adapterTimeoutMs.store(timeout.count()); }
}  // namespace testing

}  // namespace Zirk
