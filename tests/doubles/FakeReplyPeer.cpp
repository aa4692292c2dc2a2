/*
 * A scriptable reply peer built on RouterServer, plus a port where nothing listens. The PeerAction
 * factories fill kind, frames and delay for one response. FakeReplyPeer passes handle to its
 * RouterServer, which calls it with each request. handle records the request and takes the next
 * scripted action or the default under mutex_, wakes waitForRequests through arrived_, and turns
 * the action into a RouterServer::Action. UnusedPort keeps a loopback TCP port bound without
 * listening.
 */
#include "doubles/FakeReplyPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace zirktest {

PeerAction PeerAction::reply(std::string bytes, std::chrono::milliseconds delay) {
    PeerAction action;
    action.kind = Kind::Reply;
    action.frames.push_back(std::move(bytes));
    action.delay = delay;
    return action;
}

// The delay stays zero, so multipart replies leave at once.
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

// The length 14 is passed because the literal holds zero bytes, where a plain const char*
// constructor would stop.
PeerAction PeerAction::garbage() { return reply(std::string("\xff\xfe\x00\x01garbage\x80\x00\x7f", 14)); }

FakeReplyPeer::FakeReplyPeer(PeerAction defaultAction)
    : default_(std::move(defaultAction)),
      server_("FakeReplyPeer", [this](const std::string& request) { return handle(request); }) {
    start();
}

FakeReplyPeer::~FakeReplyPeer() { stop(); }

std::string FakeReplyPeer::endpoint() const { return server_.endpoint(); }

void FakeReplyPeer::script(PeerAction action) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(action));
}

void FakeReplyPeer::setDefault(PeerAction action) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_ = std::move(action);
}

void FakeReplyPeer::release() { server_.releaseHeld(); }

std::vector<std::string> FakeReplyPeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool FakeReplyPeer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void FakeReplyPeer::start() { server_.start(); }

void FakeReplyPeer::stop() { server_.stop(); }

// The caller holds mutex_. Returns a copy of default_, so a later setDefault doesn't change an
// action already taken.
PeerAction FakeReplyPeer::nextAction() {
    if (script_.empty()) return default_;
    PeerAction action = std::move(script_.front());
    script_.pop_front();
    return action;
}

RouterServer::Action FakeReplyPeer::handle(const std::string& request) {
    PeerAction action;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        // Recording and choosing under one lock ties the n-th recorded request to the n-th
        // scripted action.
        action = nextAction();
    }
    // Waiters wake once the request is recorded, before its reply is built.
    arrived_.notify_all();

    switch (action.kind) {
    // Drop falls out of the switch to none, so the request gets no reply.
    case PeerAction::Kind::Drop: break;
    // Echo sends the request bytes back as a single frame.
    case PeerAction::Kind::Echo: return RouterServer::Action::send({request}, action.delay);
    case PeerAction::Kind::Reply: return RouterServer::Action::send(std::move(action.frames), action.delay);
    case PeerAction::Kind::Hold: return RouterServer::Action::hold(std::move(action.frames));
    }
    return RouterServer::Action::none();
}

UnusedPort::UnusedPort() {
    // SOCK_CLOEXEC keeps this socket out of processes the test starts.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("UnusedPort: socket failed: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero from the {} initializer, so bind takes any free loopback port and
    // getsockname then reads which one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is saved first because close may change it.
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("UnusedPort: bind failed: ") + std::strerror(error));
    }
    port_ = ntohs(address.sin_port);
}

// Closing releases the port, and from then on another program may take it.
UnusedPort::~UnusedPort() { ::close(fd_); }

}  // namespace zirktest
