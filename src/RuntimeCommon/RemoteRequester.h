#pragma once
// Zirk::RemoteRequester: the client of one local request/reply service. SendRequest queues the request
// bytes and returns at once with a future of the reply (empty when none came in time). A messaging thread
// owns a REQ socket to "tcp://127.0.0.1:<port from the configuration>" and serves waiting requests one at
// a time, newest first; a timeout thread ends the requests whose deadline passes while they wait.

#include "RuntimeCommon/Optional.h"

#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Zirk {

struct RemoteRequesterSharedData;

class RemoteRequester {
public:
    struct Request {
        std::string payload;
        std::promise<Util::Optional<std::string>> reply;
        std::int64_t deadline = 0;  // steady clock, nanoseconds
        std::int64_t timeout = 0;   // milliseconds
    };

    // At most this many requests wait; one more is refused with "queue full".
    static constexpr std::size_t kMaxQueued = 10000;

    // Starts the two threads ("RemoteRequesterMessaging" + name, "RemoteRequesterTimeout" + name) and
    // detaches them; portKey names the configuration key of the service's port.
    RemoteRequester(std::string name, std::string portKey);
    // Stops the threads without waiting: they serve or expire what is still queued and then end.
    ~RemoteRequester();
    RemoteRequester(const RemoteRequester&) = delete;
    RemoteRequester& operator=(const RemoteRequester&) = delete;

    std::future<Util::Optional<std::string>> SendRequest(std::string payload, std::int64_t timeoutMs);

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::shared_ptr<RemoteRequesterSharedData> shared_;
};

struct RemoteRequesterSharedData {
    bool running = true;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<RemoteRequester::Request>> queue;  // oldest first
};

void requesterMessagingMain(std::shared_ptr<RemoteRequesterSharedData> shared, std::string name,
                            std::string portKey);
void requesterTimeoutMain(std::shared_ptr<RemoteRequesterSharedData> shared, std::string name);

}  // namespace Zirk
