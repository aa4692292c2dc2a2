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

template <typename Compositor>
class BasicCompositorClientFixture {
protected:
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
    std::unique_ptr<Zirk::ZirkCompositorClient> client;  // last: ends before the compositor goes
};

using CompositorClientFixture = BasicCompositorClientFixture<ScriptedCompositor>;

// Sets how long the heartbeat waits, for a test; when it goes it ends the client it was given (whose heartbeat
// reads these at every beat) and puts the defaults back.
class HeartbeatTimingSet {
public:
    explicit HeartbeatTimingSet(std::unique_ptr<Zirk::ZirkCompositorClient>& client) : client_(client) {}
    ~HeartbeatTimingSet() {
        client_.reset();
        Zirk::testing::setCompositorHeartbeatTimeout(
            std::chrono::milliseconds(Zirk::ZirkCompositorClient::kHeartbeatTimeoutMs));
        Zirk::testing::setCompositorHeartbeatQueueLimit(
            std::chrono::milliseconds(Zirk::ZirkCompositorClient::kHeartbeatQueueLimitMs));
    }
    HeartbeatTimingSet(const HeartbeatTimingSet&) = delete;
    HeartbeatTimingSet& operator=(const HeartbeatTimingSet&) = delete;

    // For a beat's own exchange, from when it is sent.
    const HeartbeatTimingSet& replyTimeout(std::chrono::milliseconds timeout) const {
        Zirk::testing::setCompositorHeartbeatTimeout(timeout);
        return *this;
    }
    // For a beat still unsent behind other exchanges.
    const HeartbeatTimingSet& queueLimit(std::chrono::milliseconds limit) const {
        Zirk::testing::setCompositorHeartbeatQueueLimit(limit);
        return *this;
    }

private:
    std::unique_ptr<Zirk::ZirkCompositorClient>& client_;
};

// Tests against the fake compositor are about layers, submission and render poses, not the heartbeat's
// 50 ms time-out: a loaded machine must not make their client reconnect in the middle.
class FakeCompositorClientFixture : public BasicCompositorClientFixture<FakeCompositor> {
protected:
    FakeCompositorClientFixture() { heartbeat.replyTimeout(std::chrono::seconds(5)); }

    HeartbeatTimingSet heartbeat{client};
};

}  // namespace zirktest
