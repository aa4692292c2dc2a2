#pragma once
// RouterServer: the socket side of a test double that plays a request/reply service. A ROUTER socket on
// tcp://127.0.0.1 (a free port, or the one given), served by a thread of its own on a ZeroMQ context of its
// own (never the client's). Each request goes to the owner's handler on the serving thread, which says what
// to send back; replies wait in a queue of their own, so a delayed or held reply does not stop the server
// from receiving meanwhile.
//
//   zirktest::RouterServer server("FakeThing", [](const std::string& request) {
//       return zirktest::RouterServer::Action::send({request}, std::chrono::milliseconds(100));
//   });
//   server.start();

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zirktest {

class RouterServer {
public:
    // What to do with one request.
    struct Action {
        enum class Kind { Send, None, Hold };

        Kind kind = Kind::None;
        std::vector<std::string> frames;     // the reply, one ZeroMQ frame each (Send and Hold)
        std::chrono::milliseconds delay{0};  // Send: how long after the request arrived the reply leaves

        static Action send(std::vector<std::string> frames,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0));
        static Action none();
        // Sent only when releaseHeld() is called.
        static Action hold(std::vector<std::string> frames);
    };

    // Called on the serving thread with the request's body (its frames after the routing envelope, joined).
    using Handler = std::function<Action(const std::string& request)>;
    // Waits between two tries to bind a given port that a socket other than a listener holds (a client's
    // connection attempt may, for a moment); false ends the tries. Empty: a sleep of 20 ms.
    using BindPause = std::function<bool()>;
    // How long a port held by a socket other than a listener is tried.
    static constexpr std::chrono::seconds kBindPatience{5};

    // `name` prefixes error messages. Port 0 takes a free one at the first start().
    RouterServer(std::string name, Handler handler, int port = 0, BindPause pause = {});
    ~RouterServer();
    RouterServer(const RouterServer&) = delete;
    RouterServer& operator=(const RouterServer&) = delete;

    int port() const { return port_; }
    std::string endpoint() const;

    // Binds and serves; after a stop(), on the same port, as a service that went away and came back.
    // No-op when running. A given port that something listens on fails at once with "port <N> is already
    // in use"; one held otherwise is tried for kBindPatience, then fails alike.
    void start();
    // Closes the socket (replies still waiting are lost) and ends the thread; no-op when stopped.
    void stop();
    // Sends every held reply now (to clients that may be gone: ROUTER drops those silently).
    void releaseHeld();

private:
    void bind(void* socket);
    void serve(void* context, void* socket);

    const std::string name_;
    const Handler handler_;
    int port_;
    const BindPause pause_;
    std::thread thread_;

    std::mutex mutex_;
    bool stopping_ = false;
    bool releaseHeld_ = false;
};

}  // namespace zirktest
