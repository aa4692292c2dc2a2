#include "RuntimeCommon/RemoteRequester.h"

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/SteadyClock.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/NamedThread.h"
#include "RuntimeCommon/SystemUtils.h"
#include "RuntimeCommon/ZmqSocket.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

namespace Zirk {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMinBudgetMs = 2;
// After a failed connection cycle the next one waits, doubling from the first pause up to the last, so
// that a setting that cannot work (a port that is not a number, say) neither spins nor floods the log.
constexpr auto kFirstPause = 50ms;
constexpr auto kLongestPause = 2000ms;

// now + timeout, kept inside the range: a time-out far in the past becomes the clock's epoch (still past,
// and deadline - now stays computable), one far in the future the largest time.
std::int64_t deadlineAfter(std::int64_t timeoutMs) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t now = steadyNowNs();
    if (timeoutMs > (kMax - now) / 1000000) return kMax;
    if (timeoutMs < -(now / 1000000)) return 0;
    return now + timeoutMs * 1000000;
}

std::string requesterLabel(const char* prefix, const std::string& name) { return prefix + name + ")"; }

// One connection cycle: a new socket, then requests served on it until one gets no reply (returns true)
// or the requester has ended and nothing is left (returns false). Failures leave by exception.
bool serveCycle(RemoteRequesterSharedData& shared, const std::string& name, const std::string& portKey,
                bool& connected, std::string& lastAddress, bool& gotReply) {
    const std::string label = requesterLabel("RemoteRequester(", name);
    if (connected) {
        connected = false;
        LogLine(LogSeverity::Debug, label) << " disconnected from " << lastAddress;
    }
    Config::instance().expireIfStale();
    const std::string address = "tcp://127.0.0.1:" + std::to_string(getConfigInt(portKey));
    if (address != lastAddress) {
        lastAddress = address;
        LogLine(LogSeverity::Debug, label) << " will attempt to connect to " << address;
    }
    ZmqReqSocket socket(address);

    for (;;) {
        std::unique_ptr<RemoteRequester::Request> request;
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            while (shared.queue.empty()) {
                if (!shared.running) return false;
                shared.changed.wait(lock);
            }
            request = std::move(shared.queue.back());
            shared.queue.pop_back();
        }
        try {
            const std::int64_t budget = std::max((request->deadline - steadyNowNs()) / 1000000, kMinBudgetMs);
            const Span<char> payload(request->payload);
            Util::Optional<ByteSpan> reply = socket.request(payload.as<unsigned char>(), budget);
            if (!reply) {
                request->reply.set_value({});
                return true;
            }
            if (!connected) {
                LogLine(LogSeverity::Debug, label) << " connected to " << address;
                connected = true;
            }
            gotReply = true;
            request->reply.set_value(std::string(reinterpret_cast<const char*>(reply->data()), reply->size()));
        } catch (...) {
            // The caller waiting on this request learns what broke the exchange.
            request->reply.set_exception(std::current_exception());
            throw;
        }
    }
}

}  // namespace

RemoteRequester::RemoteRequester(std::string name, std::string portKey)
    : name_(std::move(name)), shared_(std::make_shared<RemoteRequesterSharedData>()) {
    startNamedThread("RemoteRequesterMessaging" + name_, requesterMessagingMain, shared_, name_, std::move(portKey))
        .detach();
    try {
        startNamedThread("RemoteRequesterTimeout" + name_, requesterTimeoutMain, shared_, name_).detach();
    } catch (...) {
        // Without its destructor the messaging thread would wait for ever: end it before giving up.
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->running = false;
        }
        shared_->changed.notify_all();
        throw;
    }
}

RemoteRequester::~RemoteRequester() {
    try {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->running = false;
        }
        shared_->changed.notify_all();
    } catch (...) {
        LogLine(LogSeverity::Error, "RemoteResponder destructor: ") << currentExceptionText();
    }
}

std::future<Util::Optional<std::string>> RemoteRequester::SendRequest(std::string payload, std::int64_t timeoutMs) {
    try {
        auto request = std::make_unique<Request>();
        request->payload = std::move(payload);
        request->deadline = deadlineAfter(timeoutMs);
        request->timeout = timeoutMs;
        auto future = request->reply.get_future();
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            if (shared_->queue.size() > kMaxQueued) throw std::runtime_error("queue full");
            shared_->queue.push_back(std::move(request));
        }
        shared_->changed.notify_all();
        return future;
    } catch (...) {
        throw std::runtime_error(requesterLabel("RemoteResponder(", name_) + "::SendRequest: " + currentExceptionText());
    }
}

void requesterMessagingMain(std::shared_ptr<RemoteRequesterSharedData> shared, std::string name,
                            std::string portKey) {
    try {
        bool connected = false;
        std::string lastAddress;
        auto pause = kFirstPause;
        for (;;) {
            bool gotReply = false;
            try {
                if (!serveCycle(*shared, name, portKey, connected, lastAddress, gotReply)) return;
                pause = kFirstPause;
                continue;
            } catch (...) {
                LogLine(LogSeverity::Error, requesterLabel("RemoteRequester(", name)) << " error: "
                                                                                        << currentExceptionText();
            }
            if (gotReply) pause = kFirstPause;
            std::unique_lock<std::mutex> lock(shared->mutex);
            if (shared->changed.wait_for(lock, pause, [&] { return !shared->running && shared->queue.empty(); }))
                return;
            pause = std::min(pause * 2, kLongestPause);
        }
    } catch (...) {
        FatalError(requesterLabel("RemoteResponder(", name) + " messaging thread");
    }
}

void requesterTimeoutMain(std::shared_ptr<RemoteRequesterSharedData> shared, std::string name) {
    try {
        for (;;) {
            std::this_thread::sleep_for(10ms);
            std::unique_lock<std::mutex> lock(shared->mutex);
            const std::int64_t now = steadyNowNs();
            auto& queue = shared->queue;
            auto kept = queue.begin();
            for (auto& request : queue) {
                if (now >= request->deadline)
                    request->reply.set_value({});
                else
                    *kept++ = std::move(request);
            }
            queue.erase(kept, queue.end());
            while (queue.empty()) {
                if (!shared->running) return;
                shared->changed.wait(lock);
            }
        }
    } catch (...) {
        FatalError(requesterLabel("RemoteResponder(", name) + " timeout thread");
    }
}

}  // namespace Zirk
