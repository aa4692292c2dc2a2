#pragma once
// ScriptedCompositor: the compositor's request/reply end as the compositor client sees it, scripted per
// message type, over a RouterServer. Each request is parsed and recorded; the next scripted answer for its
// type (else that type's default) says what goes back. It knows nothing of layer blocks or frame signals.

#include "doubles/RouterServer.h"

#include "ZirkRPCCompositor.pb.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zirktest {

class ScriptedCompositor {
public:
    // What goes back for one request.
    struct Answer {
        bool drop = false;
        std::string bytes;
        std::chrono::milliseconds delay{0};
    };

    // The adapter the default GET_ADAPTER_ID reply names.
    static constexpr std::uint32_t kAdapterLow = 0x89abcdefu;
    static constexpr std::int32_t kAdapterHigh = -2;

    static Answer reply(const Zirk::CompositorServiceReply& reply,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // wasSuccessful true; for NEW_CLIENT the default echoes the requested GUID instead of `text`.
    static Answer success(Zirk::MessageType type, std::string text = "",
                          std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    static Answer refusal(Zirk::MessageType type, Zirk::CompositorServiceReply_DetailType detail);
    static Answer drop();
    // `size` bytes whose first 8 are the adapter (low part, then high part, little-endian).
    static std::string adapterBytes(std::uint32_t low, std::int32_t high, std::size_t size = 64);

    ScriptedCompositor();
    ~ScriptedCompositor();
    ScriptedCompositor(const ScriptedCompositor&) = delete;
    ScriptedCompositor& operator=(const ScriptedCompositor&) = delete;

    int port() const { return server_.port(); }

    // Answers the next request of `type` not yet answered by a script. For NEW_CLIENT, connection requests
    // (without a GUID) and layer requests (with one) are scripted apart.
    void script(Zirk::MessageType type, Answer answer, bool layer = false);
    void setDefault(Zirk::MessageType type, Answer answer, bool layer = false);

    std::vector<Zirk::CompositorClientRequest> received() const;
    std::size_t count(Zirk::MessageType type, bool layer = false) const;
    // Waits until `count` requests of that kind arrived; false when the limit passed first.
    bool waitForCount(Zirk::MessageType type, std::size_t count, bool layer = false,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    // A request's kind: its message type, and for NEW_CLIENT whether it names a layer.
    using Kind = std::pair<int, bool>;
    static Kind kindOf(const Zirk::CompositorClientRequest& request);
    RouterServer::Action handle(const std::string& bytes);
    std::size_t countLocked(Kind kind) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::map<Kind, std::deque<Answer>> scripts_;
    std::map<Kind, Answer> defaults_;
    std::vector<Zirk::CompositorClientRequest> received_;
    RouterServer server_;  // last: it stops before the state its handler reads goes away
};

}  // namespace zirktest
