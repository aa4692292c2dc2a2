#include "doubles/FakeReplyPeer.h"

#include <zmq.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace zirktest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the serving thread sleeps in a poll at most: bounds how late it sees stop() and release().
constexpr auto kTick = 10ms;

[[noreturn]] void fail(const std::string& call) {
    throw std::runtime_error("FakeReplyPeer: " + call + " failed: " + zmq_strerror(zmq_errno()));
}

// One whole message (all its frames), or nothing when none is waiting.
std::vector<std::string> receiveMessage(void* socket) {
    std::vector<std::string> frames;
    for (;;) {
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        if (zmq_msg_recv(&frame, socket, frames.empty() ? ZMQ_DONTWAIT : 0) < 0) {
            zmq_msg_close(&frame);
            if (frames.empty() && zmq_errno() == EAGAIN) return frames;
            fail("zmq_msg_recv");
        }
        frames.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
        const bool more = zmq_msg_more(&frame) != 0;
        zmq_msg_close(&frame);
        if (!more) return frames;
    }
}

void sendMessage(void* socket, const std::vector<std::string>& envelope, const std::vector<std::string>& frames) {
    std::vector<const std::string*> all;
    for (const auto& f : envelope) all.push_back(&f);
    for (const auto& f : frames) all.push_back(&f);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // A ROUTER drops a message for a client that is gone instead of failing.
        if (zmq_send(socket, all[i]->data(), all[i]->size(), i + 1 < all.size() ? ZMQ_SNDMORE : 0) < 0)
            fail("zmq_send");
    }
}

int boundPort(void* socket) {
    char endpoint[256] = {};
    std::size_t size = sizeof endpoint;
    if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0) fail("zmq_getsockopt(ZMQ_LAST_ENDPOINT)");
    const char* colon = std::strrchr(endpoint, ':');
    if (colon == nullptr) throw std::runtime_error(std::string("FakeReplyPeer: odd endpoint ") + endpoint);
    return std::stoi(colon + 1);
}

}  // namespace

PeerAction PeerAction::reply(std::string bytes, std::chrono::milliseconds delay) {
    PeerAction action;
    action.kind = Kind::Reply;
    action.frames.push_back(std::move(bytes));
    action.delay = delay;
    return action;
}

PeerAction PeerAction::multipart(std::vector<std::string> frames) {
    PeerAction action;
    action.kind = Kind::Reply;
    action.frames = std::move(frames);
    return action;
}

PeerAction PeerAction::echo(std::chrono::milliseconds delay) {
    PeerAction action;
    action.kind = Kind::Echo;
    action.delay = delay;
    return action;
}

PeerAction PeerAction::drop() {
    PeerAction action;
    action.kind = Kind::Drop;
    return action;
}

PeerAction PeerAction::hold(std::string bytes) {
    PeerAction action;
    action.kind = Kind::Hold;
    action.frames.push_back(std::move(bytes));
    return action;
}

PeerAction PeerAction::garbage() { return reply(std::string("\xff\xfe\x00\x01garbage\x80\x00\x7f", 14)); }

FakeReplyPeer::FakeReplyPeer(PeerAction defaultAction) : default_(std::move(defaultAction)) { start(); }

FakeReplyPeer::~FakeReplyPeer() { stop(); }

std::string FakeReplyPeer::endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void FakeReplyPeer::script(PeerAction action) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(action));
}

void FakeReplyPeer::setDefault(PeerAction action) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_ = std::move(action);
}

void FakeReplyPeer::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseHeld_ = true;
}

std::vector<std::string> FakeReplyPeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool FakeReplyPeer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void FakeReplyPeer::start() {
    if (thread_.joinable()) return;
    void* context = zmq_ctx_new();
    if (context == nullptr) fail("zmq_ctx_new");
    void* socket = zmq_socket(context, ZMQ_ROUTER);
    if (socket == nullptr) {
        zmq_ctx_term(context);
        fail("zmq_socket");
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

void FakeReplyPeer::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    thread_.join();
}

void FakeReplyPeer::bind(void* socket) {
    const int linger = 0;
    if (zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger) != 0) fail("zmq_setsockopt(ZMQ_LINGER)");
    if (port_ == 0) {
        if (zmq_bind(socket, "tcp://127.0.0.1:*") != 0) fail("zmq_bind");
        port_ = boundPort(socket);
        return;
    }
    // Coming back on the old port: a client's reconnect attempt may hold it for a moment.
    const auto giveUp = Clock::now() + 5s;
    while (zmq_bind(socket, endpoint().c_str()) != 0) {
        if (zmq_errno() != EADDRINUSE || Clock::now() > giveUp) fail("zmq_bind(" + endpoint() + ")");
        std::this_thread::sleep_for(20ms);
    }
}

PeerAction FakeReplyPeer::nextAction() {
    if (script_.empty()) return default_;
    PeerAction action = std::move(script_.front());
    script_.pop_front();
    return action;
}

void FakeReplyPeer::serve(void* context, void* socket) {
    std::vector<Pending> pending;
    for (;;) {
        auto now = Clock::now();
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
        for (auto it = pending.begin(); it != pending.end();) {
            if (!it->held && it->due <= now) {
                sendMessage(socket, it->envelope, it->frames);
                it = pending.erase(it);
                continue;
            }
            if (!it->held)
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(it->due - now) + 1ms);
            ++it;
        }

        zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, static_cast<long>(wait.count())) < 0) fail("zmq_poll");
        if ((item.revents & ZMQ_POLLIN) == 0) continue;

        for (std::vector<std::string> frames = receiveMessage(socket); !frames.empty();
             frames = receiveMessage(socket)) {
            Pending reply;
            const auto delimiter = std::find(frames.begin(), frames.end(), std::string());
            const auto body = delimiter == frames.end() ? frames.begin() : delimiter + 1;
            reply.envelope.assign(frames.begin(), body);
            std::string payload;
            for (auto it = body; it != frames.end(); ++it) payload += *it;

            PeerAction action;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(payload);
                action = nextAction();
            }
            arrived_.notify_all();

            now = Clock::now();
            switch (action.kind) {
            case PeerAction::Kind::Drop: continue;
            case PeerAction::Kind::Echo: reply.frames.push_back(std::move(payload)); break;
            case PeerAction::Kind::Reply: reply.frames = std::move(action.frames); break;
            case PeerAction::Kind::Hold:
                reply.frames = std::move(action.frames);
                reply.held = true;
                break;
            }
            reply.due = now + action.delay;
            pending.push_back(std::move(reply));
        }
    }
    zmq_close(socket);
    zmq_ctx_term(context);
}

UnusedPort::UnusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("UnusedPort: socket failed: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("UnusedPort: bind failed: ") + std::strerror(error));
    }
    port_ = ntohs(address.sin_port);
}

UnusedPort::~UnusedPort() { ::close(fd_); }

}  // namespace zirktest
