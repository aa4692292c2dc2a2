#include "RuntimeCommon/ZmqSocket.h"

#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/SteadyClock.h"
#include "RuntimeCommon/LogLine.h"
#include "platform/Forks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>

namespace {

constexpr std::int32_t kNullPointer = -999;

ZmqResult resultOf(int rc) { return ZmqResult{rc, rc < 0 ? zmq_errno() : 0}; }
ZmqResult resultOf(const void* pointer) {
    return pointer != nullptr ? ZmqResult{0, 0} : ZmqResult{kNullPointer, zmq_errno()};
}

void* createContext() {
    void* context = zmq_ctx_new();  // one I/O thread is the default
    if (context == nullptr) makeErrorStream("zmq_init failed: ") << zmqResultText(resultOf(context));
    return context;
}

}  // namespace

std::string zmqResultText(const ZmqResult& result) {
    std::string text = std::to_string(result.rc);
    if (result.rc >= 0) return text;
    text += '/';
    switch (result.errnum) {
    case EINTR: return text + "EINTR";
    case EAGAIN: return text + "EAGAIN";
    case EFAULT: return text + "EFAULT";
    case ENOTSOCK: return text + "ENOTSOCK";
    case ENOTSUP: return text + "ENOTSUP";
    case EFSM: return text + "EFSM";
    case ETERM: return text + "ETERM";
    default: return text + std::to_string(result.errnum);
    }
}

namespace {

// The process's context. A context never crosses fork (its I/O thread stays in the parent, and its
// descriptors are the parent's): a child of fork forgets the inherited one, without closing or terminating
// anything of it, and makes its own on first use.
struct ContextSlot {
    std::mutex mutex;
    void* context = nullptr;
};

ContextSlot& contextSlot() {
    static auto* slot = new ContextSlot;
    return *slot;
}

const bool contextTakesPartInForks =
    (contextSlot(), win32::detail::renewInEveryChild(win32::detail::ForkOrder::ZmqContext,
                                                     [] { win32::detail::renewInChild(contextSlot()); }));

}  // namespace

void* zmqContext() {
    ContextSlot& slot = contextSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.context == nullptr) slot.context = createContext();  // a throwing first call leaves it unset
    return slot.context;
}

ZmqSocket::ZmqSocket(int type, std::string endpoint) : endpoint_(std::move(endpoint)) {
    socket_ = zmq_socket(zmqContext(), type);
    if (socket_ == nullptr) makeErrorStream("zmq_socket failed: ") << zmqResultText(resultOf(socket_));
}

ZmqSocket::~ZmqSocket() { close(); }

void ZmqSocket::setOption(int option, int value) {
    const ZmqResult result = resultOf(zmq_setsockopt(socket_, option, &value, sizeof value));
    if (result.failed())
        makeErrorStream("zmq_setsockopt( ") << option << ", " << value << ") failed: " << zmqResultText(result);
}

void ZmqSocket::connect() {
    const ZmqResult result = resultOf(zmq_connect(socket_, endpoint_.c_str()));
    if (result.failed()) makeErrorStream("zmq_connect(") << endpoint_ << ") failed: " << zmqResultText(result);
}

void ZmqSocket::close() noexcept {
    if (socket_ != nullptr) {
        const ZmqResult result = resultOf(zmq_close(socket_));
        socket_ = nullptr;
        if (result.failed()) LogLine(LogSeverity::Error, "zmq_close failed: ") << zmqResultText(result);
    }
    if (received_ != nullptr) {
        const ZmqResult result = resultOf(zmq_msg_close(received_));
        received_ = nullptr;
        if (result.failed()) LogLine(LogSeverity::Error, "zmq_msg_close failed: ") << zmqResultText(result);
    }
    std::string().swap(endpoint_);
}

namespace Zirk {

ZmqPushSocket::ZmqPushSocket(std::string endpoint, int lingerMs) : ZmqSocket(ZMQ_PUSH, std::move(endpoint)) {
    // A throw below leaves the constructor through ~ZmqSocket, which closes the socket.
    setOption(ZMQ_SNDTIMEO, 0);
    setOption(ZMQ_LINGER, lingerMs);
    // A collector that is not there would otherwise be tried every 100 to 200 ms for the life of the
    // process, the largest cost of an idle client; lines queued meanwhile still reach one that comes later.
    setOption(ZMQ_RECONNECT_IVL, kPushReconnectFirstMs);
    setOption(ZMQ_RECONNECT_IVL_MAX, kPushReconnectLongestMs);
    connect();
}

void ZmqPushSocket::send(ByteSpan data) {
    const ZmqResult result = resultOf(zmq_send(socket_, data.data(), data.size(), 0));
    if (result.failed()) makeErrorStream("zmq_send(") << endpoint_ << " failed: " << zmqResultText(result);
}

}  // namespace Zirk

ZmqReqSocket::ZmqReqSocket(std::string endpoint) : ZmqSocket(ZMQ_REQ, std::move(endpoint)) {
    setOption(ZMQ_LINGER, 0);
    connect();
}

Util::Optional<ByteSpan> ZmqReqSocket::request(ByteSpan payload, std::int64_t timeoutMs) {
    // The option is a 32-bit int where -1 means "wait for ever": keep the budget finite.
    const auto sendTimeout = static_cast<int>(std::clamp<std::int64_t>(timeoutMs, 0, INT_MAX));
    const std::int64_t t0 = steadyNowNs();
    setOption(ZMQ_SNDTIMEO, sendTimeout);
    const ZmqResult sent = resultOf(zmq_send(socket_, payload.data(), payload.size(), 0));
    if (sent.failed()) {
        if (sent.errnum == EAGAIN) return {};
        makeErrorStream("zmq_send(") << endpoint_ << ") failed: " << zmqResultText(sent);
    }

    const std::int64_t elapsedMs = (steadyNowNs() - t0) / 1000000;
    const std::int64_t remaining = std::max<std::int64_t>(std::max<std::int64_t>(timeoutMs, 0) - elapsedMs, 1);
    zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
    const ZmqResult polled = resultOf(zmq_poll(&item, 1, static_cast<long>(std::min<std::int64_t>(remaining, INT_MAX))));
    if (polled.failed()) makeErrorStream("zmq_poll failed: ") << zmqResultText(polled);
    if ((item.revents & ZMQ_POLLIN) == 0) return {};

    if (received_ == nullptr) {
        const ZmqResult init = resultOf(zmq_msg_init(&message_));
        if (init.failed()) makeErrorStream("zmq_msg_init(") << endpoint_ << ") failed: " << zmqResultText(init);
        received_ = &message_;
    }
    const ZmqResult got = resultOf(zmq_msg_recv(received_, socket_, 0));
    if (got.failed()) makeErrorStream("zmq_poll failed: ") << " " << zmqResultText(got);
    const std::size_t size = zmq_msg_size(received_);
    if (size == 0) return ByteSpan();
    const auto* data = static_cast<const unsigned char*>(zmq_msg_data(received_));
    if (data == nullptr) makeErrorStream("zmq_msg_data failed");
    return ByteSpan(data, size);
}
