#pragma once
// A compositor client pointed at a compositor double of its own (the scripted one, or the fake compositor
// with layer blocks and shared textures), with the log captured.

#include "compositor/ScriptedCompositor.h"
#include "compositor/ZirkCompositorClient.h"
#include "doubles/FakeCompositor.h"

#include "RuntimeCommon/TextForms.h"
#include "RuntimeCommon/ZmqSocket.h"
#include "support/Expect.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace zirktest {

inline std::int32_t codeOf(EZKL_ErrorCode code) { return static_cast<std::int32_t>(code); }

// Sets the client's time-outs for a test; when it goes it ends the client it was given (which reads them at
// every use) and puts the product's back.
class ClientTimingSet {
public:
    explicit ClientTimingSet(std::unique_ptr<Zirk::ZirkCompositorClient>& client) : client_(client) {}
    ~ClientTimingSet() {
        using Client = Zirk::ZirkCompositorClient;
        client_.reset();
        heartbeatTimeout(std::chrono::milliseconds(Client::kHeartbeatTimeoutMs));
        heartbeatQueueLimit(std::chrono::milliseconds(Client::kHeartbeatQueueLimitMs));
        connectTimeout(std::chrono::milliseconds(Client::kConnectTimeoutMs));
        adapterTimeout(std::chrono::milliseconds(Client::kAdapterTimeoutMs));
        lastFrameWait(std::chrono::milliseconds(Client::kLastFrameWaitMs));
    }
    ClientTimingSet(const ClientTimingSet&) = delete;
    ClientTimingSet& operator=(const ClientTimingSet&) = delete;

    // For a beat's own exchange, from when it is sent.
    const ClientTimingSet& heartbeatTimeout(std::chrono::milliseconds timeout) const {
        Zirk::testing::setCompositorHeartbeatTimeout(timeout);
        return *this;
    }
    // For a beat still unsent behind other exchanges.
    const ClientTimingSet& heartbeatQueueLimit(std::chrono::milliseconds limit) const {
        Zirk::testing::setCompositorHeartbeatQueueLimit(limit);
        return *this;
    }
    // For a connection request and a layer announcement.
    const ClientTimingSet& connectTimeout(std::chrono::milliseconds timeout) const {
        Zirk::testing::setCompositorConnectTimeout(timeout);
        return *this;
    }
    const ClientTimingSet& adapterTimeout(std::chrono::milliseconds timeout) const {
        Zirk::testing::setCompositorAdapterTimeout(timeout);
        return *this;
    }
    // For the compositor's frame after the last flip, at the destroy.
    const ClientTimingSet& lastFrameWait(std::chrono::milliseconds wait) const {
        Zirk::testing::setCompositorLastFrameWait(wait);
        return *this;
    }
    // Far beyond what a loaded machine takes for an exchange with a double that answers, so that no
    // exchange runs out and no beat reconnects in the middle of a test; an unanswered one costs a few seconds.
    const ClientTimingSet& patient() const {
        using namespace std::chrono_literals;
        return heartbeatTimeout(5s).adapterTimeout(5s).connectTimeout(10s).heartbeatQueueLimit(20s);
    }

private:
    std::unique_ptr<Zirk::ZirkCompositorClient>& client_;
};

// Tests run with patient time-outs (ClientTimingSet::patient); one about a time-out sets it through `timing`.
template <typename Compositor>
class BasicCompositorClientFixture {
protected:
    BasicCompositorClientFixture() { timing.patient(); }

    // The configuration names the scripted compositor's port and `extra` lines.
    void configure(const std::string& extra = "") {
        folder.writeConfig("COMPOSITOR_CLIENT_PORT=" + std::to_string(compositor.port()) + "\n" + extra);
        // The client's context comes first, so that stopping the double never ends the last context of
        // the process.
        zmqContext();
    }

    Zirk::ZirkCompositorClient& start() {
        client = std::make_unique<Zirk::ZirkCompositorClient>();
        return *client;
    }

    bool isReady() {
        bool ready = false;
        EXPECT_EQ(client->IsReady(&ready), EZKL_ErrorCode::None);
        return ready;
    }

    bool connects() {
        return log.waitForText(LogSeverity::Debug, "Connection to service succeeded!") &&
               eventually([&] { return isReady(); });
    }

    // Connected again with the status back to 0 (the status is cleared just after the client is ready).
    bool reconnected() {
        return eventually([&] { return isReady() && client->connectionStatus() == EZKL_ErrorCode::None; });
    }

    std::size_t linesWith(LogSeverity level, const std::string& part) const {
        const auto lines = log.lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& line) {
            return line.level == level && line.text.find(part) != std::string::npos;
        }));
    }

    ProgramDataFolder folder;  // first: before anything reads the configuration
    LogCapture log;
    Compositor compositor;
    std::unique_ptr<Zirk::ZirkCompositorClient> client;  // last but the timing: ends before the compositor goes
    ClientTimingSet timing{client};
};

using CompositorClientFixture = BasicCompositorClientFixture<ScriptedCompositor>;
// Layers, submission and render poses against the fake compositor.
using FakeCompositorClientFixture = BasicCompositorClientFixture<FakeCompositor>;

}  // namespace zirktest
