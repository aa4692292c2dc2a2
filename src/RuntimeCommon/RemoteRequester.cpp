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
#include <optional>
#include <stdexcept>

namespace Zirk {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMinBudgetMs = 2;
// A burst of waiting requests leaves the queue's storage this large at most once it has drained.
constexpr std::size_t kKeptCapacity = 64;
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
        std::optional<RemoteRequester::Request> taken;
        std::vector<RemoteRequester::Request> released;  // a burst's storage, freed outside the lock
        bool endTimeoutWait = false;
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            while (shared.queue.empty()) {
                if (!shared.running) return false;
                shared.messagingTakesNext = true;
                shared.changed.wait(lock);
            }
            shared.messagingTakesNext = false;
            taken.emplace(std::move(shared.queue.back()));
            shared.queue.pop_back();
            if (shared.queue.empty()) {
                shared.nextDeadline = RemoteRequesterSharedData::kNoDeadline;
                if (shared.queue.capacity() > kKeptCapacity) released.swap(shared.queue);
                // After the requester has gone, the timeout thread ends once nothing waits; it may be waiting
                // for the deadline of a request served since.
                endTimeoutWait = !shared.running;
            }
        }
        if (endTimeoutWait) shared.deadlineChanged.notify_all();
        RemoteRequester::Request& request = *taken;
        try {
            const std::int64_t budget =
                request.timedFromSend ? std::max(request.timeout, kMinBudgetMs)
                                      : std::max((request.deadline - steadyNowNs()) / 1000000, kMinBudgetMs);
            const Span<char> payload(request.payload);
            Util::Optional<ByteSpan> reply = socket.request(payload.as<unsigned char>(), budget);
            if (!reply) {
                request.reply.set_value({});
                return true;
            }
            if (!connected) {
                LogLine(LogSeverity::Debug, label) << " connected to " << address;
                connected = true;
            }
            gotReply = true;
            std::string bytes(reinterpret_cast<const char*>(reply->data()), reply->size());
            {
                // Back to the queue at once: a request made in answer to this reply is taken next.
                std::lock_guard<std::mutex> lock(shared.mutex);
                shared.messagingTakesNext = true;
            }
            request.reply.set_value(std::move(bytes));
        } catch (...) {
            // The caller waiting on this request learns what broke the exchange.
            request.reply.set_exception(std::current_exception());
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
        shared_->deadlineChanged.notify_all();
    } catch (...) {
        LogLine(LogSeverity::Error, "RemoteResponder destructor: ") << currentExceptionText();
    }
}

std::future<Util::Optional<std::string>> RemoteRequester::SendRequest(std::string payload, std::int64_t timeoutMs) {
    Request request;
    request.payload = std::move(payload);
    request.deadline = deadlineAfter(timeoutMs);
    request.timeout = timeoutMs;
    return enqueue(std::move(request));
}

std::future<Util::Optional<std::string>> RemoteRequester::SendRequest(std::string payload, std::int64_t timeoutMs,
                                                                      std::int64_t queueLimitMs) {
    Request request;
    request.payload = std::move(payload);
    request.deadline = deadlineAfter(queueLimitMs);
    request.timeout = timeoutMs;
    request.timedFromSend = true;
    return enqueue(std::move(request));
}

std::future<Util::Optional<std::string>> RemoteRequester::enqueue(Request request) {
    try {
        const std::int64_t deadline = request.deadline;
        auto future = request.reply.get_future();
        bool wakeMessaging = false;
        bool wakeTimeout = false;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            RemoteRequesterSharedData& shared = *shared_;
            if (shared.queue.size() > kMaxQueued) throw std::runtime_error("queue full");
            shared.queue.push_back(std::move(request));
            if (shared.messagingTakesNext) {
                shared.messagingTakesNext = false;
                shared.nextDeadline = deadline;
                wakeMessaging = true;
            } else {
                // The messaging thread is busy, or takes this one before the one it was to take next:
                // the timeout thread watches both from now on.
                const std::int64_t earliest = std::min(deadline, shared.nextDeadline);
                shared.nextDeadline = RemoteRequesterSharedData::kNoDeadline;
                if (earliest < shared.timeoutWakesAt) {
                    shared.timeoutWakesAt = earliest;
                    wakeTimeout = true;
                }
            }
        }
        if (wakeMessaging) shared_->changed.notify_one();
        if (wakeTimeout) shared_->deadlineChanged.notify_one();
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
        std::unique_lock<std::mutex> lock(shared->mutex);
        for (;;) {
            const std::int64_t now = steadyNowNs();
            auto& queue = shared->queue;
            std::int64_t earliest = RemoteRequesterSharedData::kNoDeadline;
            auto kept = queue.begin();
            for (auto it = queue.begin(); it != queue.end(); ++it) {
                if (now >= it->deadline) {
                    it->reply.set_value({});
                    continue;
                }
                earliest = std::min(earliest, it->deadline);
                if (kept != it) *kept = std::move(*it);
                ++kept;
            }
            queue.erase(kept, queue.end());
            if (queue.empty() && !shared->running) return;
            // Every waiting request is watched from here on, the one the messaging thread was to take next too.
            shared->nextDeadline = RemoteRequesterSharedData::kNoDeadline;
            shared->timeoutWakesAt = earliest;
            if (earliest == RemoteRequesterSharedData::kNoDeadline)
                shared->deadlineChanged.wait(lock);
            else
                shared->deadlineChanged.wait_until(
                    lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(earliest)));
        }
    } catch (...) {
        FatalError(requesterLabel("RemoteResponder(", name) + " timeout thread");
    }
}

}  // namespace Zirk
