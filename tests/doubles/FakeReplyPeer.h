#pragma once
// FakeReplyPeer: the service end of a request/reply exchange, for tests of the client's REQ sockets. A
// ROUTER socket bound to tcp://127.0.0.1 on a free port, served by a thread of its own on a ZeroMQ context
// of its own (never the client's). Each request is answered as scripted: reply (after a delay, if asked;
// the peer keeps receiving meanwhile), echo, drop, hold until released. Every request payload is recorded.
//
//   zirktest::FakeReplyPeer peer(zirktest::PeerAction::reply("pong"));
//   peer.script(zirktest::PeerAction::drop());         // the first request gets no reply
//   ... point the client at peer.port() ...
//   ASSERT_TRUE(peer.waitForRequests(2));

#include "doubles/RouterServer.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace zirktest {

// What the peer does with one request.
struct PeerAction {
    enum class Kind { Reply, Echo, Drop, Hold };

    Kind kind = Kind::Echo;
    std::vector<std::string> frames;     // the reply, one ZeroMQ frame each (Reply and Hold)
    std::chrono::milliseconds delay{0};  // Reply and Echo: how long after the request the reply leaves

    // One frame of `bytes` (zero bytes allowed).
    static PeerAction reply(std::string bytes, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // A reply of several frames; a REQ client reads the first and is then left mid-reply.
    static PeerAction multipart(std::vector<std::string> frames);
    // The request's own bytes back.
    static PeerAction echo(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Never replies.
    static PeerAction drop();
    // Replies with `bytes` only when FakeReplyPeer::release is called.
    static PeerAction hold(std::string bytes);
    // Bytes that are no message of either protocol (not valid protobuf, not UTF-8, embedded zeros).
    static PeerAction garbage();
};

class FakeReplyPeer {
public:
    // Binds and starts serving; requests with no scripted action get `defaultAction`.
    explicit FakeReplyPeer(PeerAction defaultAction = PeerAction::echo());
    ~FakeReplyPeer();
    FakeReplyPeer(const FakeReplyPeer&) = delete;
    FakeReplyPeer& operator=(const FakeReplyPeer&) = delete;

    int port() const { return server_.port(); }
    std::string endpoint() const;

    // The next request not yet answered by a script takes the oldest scripted action; once the script
    // is used up, the default applies.
    void script(PeerAction action);
    void setDefault(PeerAction action);
    // Sends every held reply now (to clients that may be gone: ROUTER drops those silently).
    void release();

    // Request payloads in the order they arrived, across restarts.
    std::vector<std::string> requests() const;
    // Waits until at least `count` requests arrived; false when the limit passed first.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // Closes the socket (pending replies are lost) and ends the thread; no-op when stopped.
    void stop();
    // Serves again on the same port, as a service that went away and came back; no-op when running.
    void start();

private:
    RouterServer::Action handle(const std::string& request);
    PeerAction nextAction();

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::deque<PeerAction> script_;
    PeerAction default_;
    std::vector<std::string> requests_;
    RouterServer server_;  // last: it stops before the state its handler reads goes away
};

// A loopback port where nothing listens: a socket holds it bound (so no other program can take it) but
// never listens, so connections to it are refused. For tests of a client facing no service.
class UnusedPort {
public:
    UnusedPort();
    ~UnusedPort();
    UnusedPort(const UnusedPort&) = delete;
    UnusedPort& operator=(const UnusedPort&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace zirktest
