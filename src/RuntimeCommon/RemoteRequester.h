#pragma once
// Zirk::RemoteRequester: the client of one local request/reply service. SendRequest queues the request
// bytes and returns at once with a future of the reply (empty when none came in time). A messaging thread
// owns a REQ socket to "tcp://127.0.0.1:<port from the configuration>" and serves waiting requests one at
// a time, newest first; a timeout thread ends the requests whose deadline passes while they wait. Both
// sleep until they have work: the timeout thread until the earliest deadline of the requests that wait.

#include "RuntimeCommon/Optional.h"

#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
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
        std::int64_t deadline = 0;  // steady clock, nanoseconds: when the request gives up unserved
        std::int64_t timeout = 0;   // milliseconds
        // The exchange gets the whole `timeout` from when it is sent, however long the request waited.
        bool timedFromSend = false;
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
    // As above, but the time-out counts from when the request is sent, so that slow exchanges served before
    // it do not use it up; a request still unsent after queueLimitMs gives up with no reply.
    std::future<Util::Optional<std::string>> SendRequest(std::string payload, std::int64_t timeoutMs,
                                                         std::int64_t queueLimitMs);

    const std::string& name() const { return name_; }

private:
    std::future<Util::Optional<std::string>> enqueue(Request request);

    std::string name_;
    std::shared_ptr<RemoteRequesterSharedData> shared_;
};

struct RemoteRequesterSharedData {
    static constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

    bool running = true;
    std::mutex mutex;
    std::condition_variable changed;          // the messaging thread's: a request came, or the end
    std::condition_variable deadlineChanged;  // the timeout thread's: an earlier deadline came, or the end
    std::vector<RemoteRequester::Request> queue;  // oldest first
    // The messaging thread takes the newest request next without blocking on anything else first (it waits
    // for one, or has just had a reply). The request that finds it so is its next one, so the timeout
    // thread need not hear of it unless a newer request comes first: until then its deadline is kept in
    // nextDeadline.
    bool messagingTakesNext = false;
    std::int64_t nextDeadline = kNoDeadline;
    // The deadline the timeout thread waits for: only a request with an earlier one wakes it.
    std::int64_t timeoutWakesAt = kNoDeadline;
};

void requesterMessagingMain(std::shared_ptr<RemoteRequesterSharedData> shared, std::string name,
                            std::string portKey);
void requesterTimeoutMain(std::shared_ptr<RemoteRequesterSharedData> shared, std::string name);

}  // namespace Zirk
