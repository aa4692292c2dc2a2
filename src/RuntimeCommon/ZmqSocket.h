#pragma once
// The ZeroMQ transport: the one process-wide context and the two socket kinds the client uses, a PUSH
// socket (log lines) and a REQ socket (one request, then its reply within a time budget). Both only
// connect. Every failing call throws with the call's name and result, except those made while closing.

#include "RuntimeCommon/Optional.h"
#include "RuntimeCommon/Span.h"

#include <zmq.h>

#include <cstdint>
#include <string>

// The outcome of one ZeroMQ call. rc is the call's result (for calls that return a pointer: 0, or -999
// when it was null); errnum is zmq_errno right after a failed call, else 0.
struct ZmqResult {
    std::int32_t rc = 0;
    std::int32_t errnum = 0;
    bool failed() const { return rc < 0; }
};

// "rc", or for a failure "rc/NAME" (a known error name) or "rc/number".
std::string zmqResultText(const ZmqResult& result);

// The process-wide context (one I/O thread), made on first use and never terminated. A child of fork makes
// its own: sockets made before the fork belong to the parent's, which the child never uses.
void* zmqContext();

using ByteSpan = Span<unsigned char>;

class ZmqSocket {
public:
    ZmqSocket(int type, std::string endpoint);
    ~ZmqSocket();
    ZmqSocket(const ZmqSocket&) = delete;
    ZmqSocket& operator=(const ZmqSocket&) = delete;

    void setOption(int option, int value);
    void connect();
    // Releases the socket and the receive buffer; failures are logged, never thrown. Runs once.
    void close() noexcept;

    const std::string& endpoint() const { return endpoint_; }

protected:
    std::string endpoint_;
    void* socket_ = nullptr;
    zmq_msg_t message_{};
    zmq_msg_t* received_ = nullptr;  // the message, once the first receive has initialised it
};

namespace Zirk {

// Never blocks: the send time-out is 0, so a full queue (or no peer) makes send throw at once. While its
// peer is not there, the attempts to connect come ever further apart: the first after
// kPushReconnectFirstMs, each later one after twice the wait before it, up to kPushReconnectLongestMs.
class ZmqPushSocket : public ZmqSocket {
public:
    static constexpr int kPushReconnectFirstMs = 100;
    static constexpr int kPushReconnectLongestMs = 5000;

    ZmqPushSocket(std::string endpoint, int lingerMs);
    void send(ByteSpan data);
};

}  // namespace Zirk

class ZmqReqSocket : public ZmqSocket {
public:
    explicit ZmqReqSocket(std::string endpoint);
    // Sends the request and waits for its reply within timeoutMs (the poll waits at least 1 ms). Empty
    // when the send ran out of time or no reply came; the view lives until the next request or close.
    Util::Optional<ByteSpan> request(ByteSpan payload, std::int64_t timeoutMs);
};
