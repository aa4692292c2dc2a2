#include "doubles/RouterServer.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zirktest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the serving thread sleeps in a poll at most: bounds how late it sees stop() and releaseHeld().
constexpr auto kTick = 10ms;
// The pause between bind attempts when the caller gave no BindPause.
constexpr auto kBindRetryPause = 20ms;
// A listener on loopback answers at once; one that does not answer in this time is asked again at the next
// try to bind.
constexpr int kProbeMs = 200;

// A reply waiting for its time, with the request's routing frames so that the ROUTER delivers it
// to the peer that asked.
struct Pending {
    std::vector<std::string> envelope;  // routing frames up to the empty delimiter
    std::vector<std::string> frames;
    Clock::time_point due;
    bool held = false;
};

// Must run right after the failing ZeroMQ call: zmq_errno() reports the last error on this thread,
// and another call could change it.
[[noreturn]] void fail(const std::string& name, const std::string& call) {
    throw std::runtime_error(name + ": " + call + " failed: " + zmq_strerror(zmq_errno()));
}

// One whole message (all its frames), or nothing when none is waiting.
std::vector<std::string> receiveMessage(const std::string& name, void* socket) {
    std::vector<std::string> frames;
    for (;;) {
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        // Only the first frame is read without waiting: ZeroMQ delivers a multipart message whole,
        // so once one frame has come the rest are already there.
        if (zmq_msg_recv(&frame, socket, frames.empty() ? ZMQ_DONTWAIT : 0) < 0) {
            zmq_msg_close(&frame);
            // EAGAIN on the first frame means no message is waiting. The empty vector signals
            // this, since a real message has at least one frame.
            if (frames.empty() && zmq_errno() == EAGAIN) return frames;
            fail(name, "zmq_msg_recv");
        }
        frames.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
        const bool more = zmq_msg_more(&frame) != 0;
        zmq_msg_close(&frame);
        if (!more) return frames;
    }
}

// Envelope frames first, then the body. Every frame but the last carries ZMQ_SNDMORE, so all go
// out as one message.
void sendMessage(const std::string& name, void* socket, const Pending& reply) {
    std::vector<const std::string*> all;
    for (const auto& f : reply.envelope) all.push_back(&f);
    for (const auto& f : reply.frames) all.push_back(&f);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // A ROUTER drops a message for a client that is gone instead of failing.
        if (zmq_send(socket, all[i]->data(), all[i]->size(), i + 1 < all.size() ? ZMQ_SNDMORE : 0) < 0)
            fail(name, "zmq_send");
    }
}

// Owns a plain descriptor and closes it on destruction, so every early return in listenerAnswers
// closes the probe.
class SocketFd {
public:
    explicit SocketFd(int fd) : fd_(fd) {}
    ~SocketFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Whether something accepts connections on 127.0.0.1:port, rather than only holding the port as a client's
// connection attempt does: only a completed connection to another socket says so.
bool listenerAnswers(int port) {
    // Non-blocking, so connect() returns at once; the poll below bounds the wait to kProbeMs.
    const SocketFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return false;
        pollfd wait{probe.get(), POLLOUT, 0};
        // A timeout or a poll error counts as no listener; the bind loop then tries again.
        if (::poll(&wait, 1, kProbeMs) != 1) return false;
        int error = 0;
        socklen_t size = sizeof error;
        // A non-zero SO_ERROR means the connection was refused or failed.
        if (::getsockopt(probe.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
    }
    // A probe that was given the port itself as its own has connected to itself, not to a listener.
    sockaddr_in own{};
    socklen_t size = sizeof own;
    // Two equal ports mean TCP simultaneous open: the kernel gave the probe the target port and it
    // connected to itself.
    return ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&own), &size) == 0 &&
           own.sin_port != address.sin_port;
}

int boundPort(const std::string& name, void* socket) {
    char endpoint[256] = {};
    std::size_t size = sizeof endpoint;
    if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0)
        fail(name, "zmq_getsockopt(ZMQ_LAST_ENDPOINT)");
    const char* colon = std::strrchr(endpoint, ':');
    if (colon == nullptr) throw std::runtime_error(name + ": odd endpoint " + endpoint);
    return std::stoi(colon + 1);
}

}  // namespace

RouterServer::Action RouterServer::Action::send(std::vector<std::string> frames, std::chrono::milliseconds delay) {
    Action action;
    action.kind = Kind::Send;
    action.frames = std::move(frames);
    action.delay = delay;
    return action;
}

RouterServer::Action RouterServer::Action::none() { return Action(); }

// A held reply has no delay: serve() makes it due at the moment it is released.
RouterServer::Action RouterServer::Action::hold(std::vector<std::string> frames) {
    Action action;
    action.kind = Kind::Hold;
    action.frames = std::move(frames);
    return action;
}

// The default pause sleeps and returns true, so bind keeps trying. A caller's pause that returns
// false ends the wait with an error.
RouterServer::RouterServer(std::string name, Handler handler, int port, BindPause pause)
    : name_(std::move(name)),
      handler_(std::move(handler)),
      port_(port),
      pause_(pause ? std::move(pause) : [] {
          std::this_thread::sleep_for(kBindRetryPause);
          return true;
      }) {}

RouterServer::~RouterServer() { stop(); }

std::string RouterServer::endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

// On a bind failure the socket and context are closed before rethrowing. The flags are reset so
// that a start() after stop() serves again.
void RouterServer::start() {
    if (thread_.joinable()) return;
    void* context = zmq_ctx_new();
    if (context == nullptr) fail(name_, "zmq_ctx_new");
    void* socket = zmq_socket(context, ZMQ_ROUTER);
    if (socket == nullptr) {
        zmq_ctx_term(context);
        fail(name_, "zmq_socket");
    }
    try {
        bind(socket);
    } catch (...) {
        zmq_close(socket);
        zmq_ctx_term(context);
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        releaseHeld_ = false;
    }
    // The socket moves to the serving thread; thread creation is the memory barrier ZeroMQ asks for.
    thread_ = std::thread([this, context, socket] { serve(context, socket); });
}

// The thread sees the flag within kTick, leaves its loop and closes the socket; replies still
// pending are dropped.
void RouterServer::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    thread_.join();
}

// Only sets a flag. On its next pass the loop makes every held reply already pending due at once;
// replies held later stay held.
void RouterServer::releaseHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseHeld_ = true;
}

void RouterServer::bind(void* socket) {
    const int linger = 0;
    // Zero linger lets zmq_ctx_term return without waiting to deliver messages still queued.
    if (zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger) != 0) fail(name_, "zmq_setsockopt(ZMQ_LINGER)");
    // A wildcard bind picks a free port. port_ keeps it, so a later start() binds the same port
    // again.
    if (port_ == 0) {
        if (zmq_bind(socket, "tcp://127.0.0.1:*") != 0) fail(name_, "zmq_bind");
        port_ = boundPort(name_, socket);
        return;
    }
    // Coming back on the old port: a client's reconnect attempt may hold it for a moment. A listener holds
    // it for good.
    const auto giveUp = Clock::now() + kBindPatience;
    while (zmq_bind(socket, endpoint().c_str()) != 0) {
        if (zmq_errno() != EADDRINUSE) fail(name_, "zmq_bind(" + endpoint() + ")");
        // An answering listener holds the port for good, so there is no point waiting. Anything
        // else that holds it gets pauses until kBindPatience has passed.
        if (listenerAnswers(port_) || Clock::now() > giveUp)
            throw std::runtime_error("port " + std::to_string(port_) + " is already in use");
        if (!pause_()) throw std::runtime_error(name_ + ": gave up waiting for port " + std::to_string(port_));
    }
}

void RouterServer::serve(void* context, void* socket) {
    std::vector<Pending> pending;
    for (;;) {
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
            if (releaseHeld_) {
                releaseHeld_ = false;
                for (auto& p : pending)
                    if (p.held) {
                        p.held = false;
                        p.due = now;
                    }
            }
        }

        auto wait = kTick;
        // Sends every reply that is due and not held. The poll wait becomes the time to the
        // earliest remaining due reply, at most kTick.
        for (auto it = pending.begin(); it != pending.end();) {
            if (!it->held && it->due <= now) {
                sendMessage(name_, socket, *it);
                it = pending.erase(it);
                continue;
            }
            if (!it->held)
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(it->due - now) + 1ms);
            ++it;
        }

        zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, static_cast<long>(wait.count())) < 0) fail(name_, "zmq_poll");
        // Nothing arrived: loop again to stop, release or send what became due.
        if ((item.revents & ZMQ_POLLIN) == 0) continue;

        for (auto frames = receiveMessage(name_, socket); !frames.empty(); frames = receiveMessage(name_, socket)) {
            const auto arrival = Clock::now();
            const auto delimiter = std::find(frames.begin(), frames.end(), std::string());
            // The body is every frame after the first empty one, or all frames when the message
            // has no empty frame.
            const auto body = delimiter == frames.end() ? frames.begin() : delimiter + 1;
            std::string request;
            for (auto it = body; it != frames.end(); ++it) request += *it;

            // The handler runs on this thread, so due replies wait while it works.
            Action action = handler_(request);
            if (action.kind == Action::Kind::None) continue;
            Pending reply;
            // The envelope keeps the empty delimiter, so the reply carries it back as the peer
            // expects.
            reply.envelope.assign(std::make_move_iterator(frames.begin()), std::make_move_iterator(body));
            reply.frames = std::move(action.frames);
            // The delay counts from arrival, so the handler's own time is part of it.
            reply.due = arrival + action.delay;
            reply.held = action.kind == Action::Kind::Hold;
            pending.push_back(std::move(reply));
        }
    }
    // Pending replies are dropped; zero linger keeps zmq_ctx_term from blocking on them.
    zmq_close(socket);
    zmq_ctx_term(context);
}

}  // namespace zirktest
