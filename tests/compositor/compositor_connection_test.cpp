// The compositor client's connection: connecting, the heartbeat and the reset before a reconnection.
#include "compositor/CompositorClientFixture.h"

#include "RuntimeCommon/SyncSignal.h"
#include "RuntimeCommon/SystemUtils.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Zirk::CompositorClientRequest;
using Zirk::CompositorServiceReply;
using zirktest::ScriptedCompositor;
using Answer = ScriptedCompositor::Answer;

struct ConnectionCase {
    const char* name;
    Answer firstAnswer;  // to the first connection request
    LogSeverity level;   // what the first attempt logs
    const char* line;
    bool connectsAtFirst;
    bool productTimeout;  // the case is about the connection request's own time-out
};

void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.name; }

class Connection : public zirktest::CompositorClientFixture, public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(Connection, FirstAttemptAndTheRetries) {
    const ConnectionCase& c = GetParam();
    if (c.productTimeout) timing.connectTimeout(std::chrono::milliseconds(Zirk::ZirkCompositorClient::kConnectTimeoutMs));
    compositor.script(Zirk::NEW_CLIENT, c.firstAnswer);
    // Retries are refused until the test lets one through.
    if (!c.connectsAtFirst)
        compositor.setDefault(Zirk::NEW_CLIENT,
                              ScriptedCompositor::refusal(Zirk::NEW_CLIENT, CompositorServiceReply::NONE));
    configure();
    start();
    ASSERT_TRUE(log.waitForText(c.level, c.line));

    const CompositorClientRequest first = compositor.received().at(0);
    EXPECT_EQ(first.messagetype(), Zirk::NEW_CLIENT);
    EXPECT_EQ(first.processid(), static_cast<std::int64_t>(currentProcessId()));
    EXPECT_EQ(first.protocolversion(), 18);
    EXPECT_FALSE(first.has_clientguid());
    EXPECT_FALSE(first.has_clientinfo());
    EXPECT_TRUE(log.waitForText(LogSeverity::Debug,
                                "Trying to connect to service, pid: " + std::to_string(currentProcessId())));

    if (c.connectsAtFirst) {
        ASSERT_TRUE(connects());
        EXPECT_EQ(compositor.count(Zirk::NEW_CLIENT), 1u);
        EXPECT_GE(compositor.count(Zirk::GET_ADAPTER_ID), 1u);
        const Util::Optional<Zirk::AdapterId> cached = client->cachedAdapterId();
        ASSERT_TRUE(cached.engaged());
        EXPECT_EQ(*cached, Zirk::AdapterId(ScriptedCompositor::kAdapterLow, ScriptedCompositor::kAdapterHigh));
    } else {
        // A failed attempt leaves it disconnected and the heartbeat thread tries again.
        ASSERT_TRUE(compositor.waitForCount(Zirk::NEW_CLIENT, 3));
        EXPECT_FALSE(isReady());
        EXPECT_EQ(compositor.count(Zirk::GET_ADAPTER_ID), 0u);
        EXPECT_EQ(linesWith(LogSeverity::Debug, "Connection to service succeeded!"), 0u);
        compositor.setDefault(Zirk::NEW_CLIENT, ScriptedCompositor::success(Zirk::NEW_CLIENT));
        ASSERT_TRUE(connects());
    }
    EXPECT_EQ(client->connectionStatus(), EZKL_ErrorCode::None);
}

// SlowButInTime: slower than a heartbeat's reply may be, well inside the connection's own time-out.
const ConnectionCase kConnectionCases[] = {
    {"Successful", ScriptedCompositor::success(Zirk::NEW_CLIENT), LogSeverity::Debug,
     "Connection to service succeeded!", true, false},
    {"SlowButInTime", ScriptedCompositor::success(Zirk::NEW_CLIENT, "", 300ms), LogSeverity::Debug,
     "Connection to service succeeded!", true, true},
    {"ServiceAlreadyInUse",
     ScriptedCompositor::refusal(Zirk::NEW_CLIENT, CompositorServiceReply::SERVICE_ALREADY_IN_USE),
     LogSeverity::Debug, "Client PID already known to compositor, ignoring.", true, false},
    {"Refused", ScriptedCompositor::refusal(Zirk::NEW_CLIENT, CompositorServiceReply::NONE), LogSeverity::Debug,
     "Unable to connect to compositor", false, false},
    {"RefusedWithAnotherDetail",
     ScriptedCompositor::refusal(Zirk::NEW_CLIENT, CompositorServiceReply::CLIENT_NOT_CURRENT), LogSeverity::Debug,
     "Unable to connect to compositor", false, false},
    {"NoReply", ScriptedCompositor::drop(), LogSeverity::Debug, "Unable to connect to compositor", false, true},
    {"WrongReplyType", ScriptedCompositor::success(Zirk::HEARTBEAT), LogSeverity::Error,
     "InitiateConnection: sendRequest(0) failed: wrong reply type 1", false, false},
    {"Unparsable", Answer{false, std::string(10, '\xff'), 0ms}, LogSeverity::Error,
     "InitiateConnection: sendRequest(0) failed: Unable to send deserialize response", false, false},
};

INSTANTIATE_TEST_SUITE_P(Compositor, Connection, ::testing::ValuesIn(kConnectionCases),
                         [](const auto& param) { return std::string(param.param.name); });

struct HeartbeatCase {
    const char* name;
    Answer answer;  // to one heartbeat
    EZKL_ErrorCode status;
    const char* errorLine;  // null: the failure is no error
};

void PrintTo(const HeartbeatCase& c, std::ostream* os) { *os << c.name; }

class Heartbeat : public zirktest::CompositorClientFixture, public ::testing::TestWithParam<HeartbeatCase> {};

TEST_P(Heartbeat, FailedBeatSetsTheStatusAndReconnects) {
    const HeartbeatCase& c = GetParam();
    configure();
    start();
    ASSERT_TRUE(connects());
    ASSERT_TRUE(compositor.waitForCount(Zirk::HEARTBEAT, 1));
    const CompositorClientRequest beat = compositor.received().back();
    EXPECT_EQ(beat.messagetype(), Zirk::HEARTBEAT);
    EXPECT_EQ(beat.processid(), static_cast<std::int64_t>(currentProcessId()));
    EXPECT_EQ(beat.protocolversion(), 18);

    // The reconnection is refused until the test lets one through, so the status stays to be seen.
    compositor.setDefault(Zirk::NEW_CLIENT, ScriptedCompositor::refusal(Zirk::NEW_CLIENT, CompositorServiceReply::NONE));
    compositor.script(Zirk::HEARTBEAT, c.answer);
    ASSERT_TRUE(compositor.waitForCount(Zirk::NEW_CLIENT, 2));
    ASSERT_TRUE(log.waitForText(LogSeverity::Debug, "Unable to connect to compositor"));
    EXPECT_FALSE(isReady());
    EXPECT_EQ(client->connectionStatus(), c.status);
    EXPECT_FALSE(client->cachedAdapterId().engaged());
    if (c.errorLine != nullptr)
        EXPECT_EQ(linesWith(LogSeverity::Error, c.errorLine), 1u);
    else
        EXPECT_EQ(linesWith(LogSeverity::Error, "Compositor client heartbeat error"), 0u);

    compositor.setDefault(Zirk::NEW_CLIENT, ScriptedCompositor::success(Zirk::NEW_CLIENT));
    ASSERT_TRUE(reconnected());
    EXPECT_TRUE(client->cachedAdapterId().engaged());
}

const HeartbeatCase kHeartbeatCases[] = {
    {"ClientNotCurrent", ScriptedCompositor::refusal(Zirk::HEARTBEAT, CompositorServiceReply::CLIENT_NOT_CURRENT),
     EZKL_ErrorCode::Compositor_DisconnectedFromRuntime, nullptr},
    {"NoReply", ScriptedCompositor::drop(), EZKL_ErrorCode::UnknownError,
     "Compositor client heartbeat error: Hearbeat response unsuccessful"},
    {"Refused", ScriptedCompositor::refusal(Zirk::HEARTBEAT, CompositorServiceReply::NONE),
     EZKL_ErrorCode::UnknownError, "Compositor client heartbeat error: Hearbeat response unsuccessful"},
    {"WrongReplyType", ScriptedCompositor::success(Zirk::NEW_CLIENT), EZKL_ErrorCode::UnknownError,
     "Compositor client heartbeat error: sendRequest(1) failed: wrong reply type 0"},
};

INSTANTIATE_TEST_SUITE_P(Compositor, Heartbeat, ::testing::ValuesIn(kHeartbeatCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Beats with the fixture's patient reply time-out: a loaded machine does not make one fail and reconnect.
class HeartbeatPace : public zirktest::CompositorClientFixture, public ::testing::Test {};

// A beat every half second. A loaded machine only stretches the gaps between beats, so the shortest of
// several gaps stays near the period, and one under a second cannot come from a period of a second or more.
TEST_F(HeartbeatPace, BeatsComeEveryHalfSecond) {
    constexpr std::size_t kGaps = 5;
    configure();
    start();
    ASSERT_TRUE(connects());
    const std::size_t before = compositor.count(Zirk::HEARTBEAT);
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    for (std::size_t beat = before + 1; beat <= before + kGaps + 1; ++beat) {
        ASSERT_TRUE(compositor.waitForCount(Zirk::HEARTBEAT, beat)) << "beat " << beat;
        arrivals.push_back(std::chrono::steady_clock::now());
    }
    auto shortest = std::chrono::steady_clock::duration::max();
    for (std::size_t i = 1; i < arrivals.size(); ++i) shortest = std::min(shortest, arrivals[i] - arrivals[i - 1]);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(shortest).count(), 1000) << "shortest gap in ms";
}

// A layer announcement as the application's thread sends it.
CompositorClientRequest layerRequest() {
    CompositorClientRequest request;
    request.set_messagetype(Zirk::NEW_CLIENT);
    request.set_processid(currentProcessId());
    request.set_protocolversion(18);
    request.set_clientguid(randomUuidString());
    request.mutable_clientinfo()->set_protocolversion(18);
    request.mutable_clientinfo()->set_clienttype(Zirk::BASE);
    return request;
}

class SlowExchangeAhead : public zirktest::CompositorClientFixture,
                          public ::testing::TestWithParam<std::chrono::milliseconds> {};

// Heartbeats queue behind layer announcements that the compositor answers slowly but within their own
// time-out; each beat still gets its whole time-out once it is sent, so none of them fails. The beats' time-out
// is lengthened from its 50 ms, so that a loaded machine does not fail a beat's own exchange, but stays under
// the exchange ahead: a time-out that also counted the wait in the queue would expire a third to a half of the
// beats, and one of six is enough to fail the test. The newest request is served first, so on a loaded machine
// the application's next announcement can go before a beat that waits, more than once; how long a beat may wait
// unsent is not what is tested here, and is lengthened so that it never runs out.
TEST_P(SlowExchangeAhead, DoesNotExpireTheHeartbeat) {
    constexpr auto kBeatTimeout = 1s;
    constexpr std::size_t kBeats = 6;
    ASSERT_GT(GetParam(), kBeatTimeout);
    timing.heartbeatTimeout(kBeatTimeout).heartbeatQueueLimit(10min);
    compositor.setDefault(Zirk::NEW_CLIENT, ScriptedCompositor::success(Zirk::NEW_CLIENT, "", GetParam()), true);
    configure();
    start();
    ASSERT_TRUE(connects());
    const std::size_t beats = compositor.count(Zirk::HEARTBEAT);
    const auto giveUp = std::chrono::steady_clock::now() + 3min;
    // The application keeps the request queue busy until the beats went through meanwhile.
    const auto layerTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(GetParam() + 10s);
    while (compositor.count(Zirk::HEARTBEAT) < beats + kBeats) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp);
        const CompositorServiceReply reply = client->sendRequest(layerRequest(), layerTimeout.count());
        ASSERT_TRUE(reply.wassuccessful());
    }
    EXPECT_EQ(compositor.count(Zirk::NEW_CLIENT), 1u) << "the client connected again";
    EXPECT_EQ(linesWith(LogSeverity::Error, "Compositor client heartbeat error"), 0u);
    EXPECT_EQ(client->connectionStatus(), EZKL_ErrorCode::None);
    EXPECT_TRUE(isReady());
}

// Exchanges ahead of the beats that take longer than a beat's time-out, and far less than a beat may wait.
INSTANTIATE_TEST_SUITE_P(Compositor, SlowExchangeAhead, ::testing::Values(1500ms, 2000ms),
                         [](const auto& param) { return std::to_string(param.param.count()) + "ms"; });

// An application thread that waits for render poses on the client's frame-sync event until told to stop.
class RenderPoseWaiter {
public:
    RenderPoseWaiter(SyncSignal& signal, std::uint64_t timeoutMs, bool again)
        : thread_([this, &signal, timeoutMs, again] {
              do {
                  if (signal.Wait(timeoutMs) == SyncWaitResult::Signalled) signalled_.fetch_add(1);
              } while (again && !stop_.load());
          }) {}
    ~RenderPoseWaiter() { join(); }

    void join() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    int signalled() const { return signalled_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> signalled_{0};
    std::thread thread_;
};

// The event as the frame-sync event is configured: set until a waiter takes it, or pulsed (a signal that
// comes while no waiter is blocked is lost).
struct EventMode {
    const char* name;
    bool pulse;
};

void PrintTo(const EventMode& m, std::ostream* os) { *os << m.name; }

class ReconnectionReset : public zirktest::CompositorClientFixture, public ::testing::TestWithParam<EventMode> {
protected:
    void SetUp() override {
        configure(GetParam().pulse ? "SYNC_SIGNAL_IS_PULSE=TRUE\n" : "");
        start();
        ASSERT_TRUE(connects());
        client->nameFrameSync(frameSyncGuid);
        frameSync = client->frameSyncSignal();
    }

    // The compositor answers the next heartbeat as one that no longer knows this process.
    void forgetTheClient() {
        compositor.script(Zirk::HEARTBEAT,
                          ScriptedCompositor::refusal(Zirk::HEARTBEAT, CompositorServiceReply::CLIENT_NOT_CURRENT));
    }

    // The GUID of a first layer, which names the event.
    const std::string frameSyncGuid = randomUuidString();
    std::shared_ptr<SyncSignal> frameSync;
};

TEST_P(ReconnectionReset, ReleasesTheRenderPoseWaitInProgress) {
    RenderPoseWaiter waiter(*frameSync, 40000, false);
    ASSERT_TRUE(zirktest::eventually([&] { return frameSync->IsWaiting(); }));
    forgetTheClient();
    ASSERT_TRUE(zirktest::eventually([&] { return waiter.signalled() == 1; }));
    waiter.join();
    EXPECT_TRUE(compositor.waitForCount(Zirk::NEW_CLIENT, 2));
    EXPECT_TRUE(reconnected());
}

// Other threads wait on the same event, blocked before the application's render-pose wait: each signal
// releases one waiter, most likely one of those woken first, so a single signal seldom reaches the wait
// the reset is for. The reset signals until that wait has ended.
TEST_P(ReconnectionReset, ReleasesTheRenderPoseWaitBehindOtherWaiters) {
    constexpr std::size_t kOthers = 8;
    std::vector<SyncSignal> others;
    others.reserve(kOthers);  // the waiters hold on to the elements
    std::vector<std::unique_ptr<RenderPoseWaiter>> otherWaiters;
    for (std::size_t i = 0; i < kOthers; ++i) {
        others.push_back(SyncSignal::Open("Global\\" + frameSyncGuid + kFrameSyncSuffix));
        otherWaiters.push_back(std::make_unique<RenderPoseWaiter>(others.back(), 40000, false));
    }
    for (SyncSignal& other : others) ASSERT_TRUE(zirktest::eventually([&] { return other.IsWaiting(); }));
    // Blocked, not only about to block, before the application's wait begins.
    std::this_thread::sleep_for(100ms);
    RenderPoseWaiter waiter(*frameSync, 40000, false);
    ASSERT_TRUE(zirktest::eventually([&] { return frameSync->IsWaiting(); }));
    forgetTheClient();
    EXPECT_TRUE(zirktest::eventually([&] { return waiter.signalled() == 1; }, 20s));

    // What is still blocked is released here, so that no waiter outlives the test.
    const auto release = [](SyncSignal& signal, RenderPoseWaiter& blocked) {
        while (blocked.signalled() == 0 && signal.IsWaiting()) {
            signal.Signal();
            std::this_thread::yield();
        }
        blocked.join();
    };
    release(*frameSync, waiter);
    for (std::size_t i = 0; i < kOthers; ++i) release(others[i], *otherWaiters[i]);
    EXPECT_TRUE(compositor.waitForCount(Zirk::NEW_CLIENT, 2));
    EXPECT_TRUE(reconnected());
}

// The application waits again as soon as each wait ends; each reset releases the wait it found and goes on
// to reconnect. Several resets, since a reset that signals on for as long as a wait is in progress may
// still happen to end at once.
TEST_P(ReconnectionReset, GoesOnWhileTheApplicationKeepsWaiting) {
    constexpr int kResets = 5;
    RenderPoseWaiter waiter(*frameSync, 200, true);
    ASSERT_TRUE(zirktest::eventually([&] { return frameSync->IsWaiting(); }));
    for (int reset = 1; reset <= kResets; ++reset) {
        forgetTheClient();
        ASSERT_TRUE(compositor.waitForCount(Zirk::NEW_CLIENT, 1 + reset, false, 20s)) << "reset " << reset;
        ASSERT_TRUE(reconnected()) << "reset " << reset;
    }
    waiter.join();
    // Per reset the wait in progress, and at most one begun as it ended; never the thousands of waits an
    // application that waits again at once starts while a reset signals on.
    EXPECT_LE(waiter.signalled(), 2 * kResets);
}

INSTANTIATE_TEST_SUITE_P(Compositor, ReconnectionReset,
                         ::testing::Values(EventMode{"SetUntilTaken", false}, EventMode{"Pulsed", true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace

// A reset that fails half way, against the fake compositor, whose layers have block locks to be released.
#include "platform/TestControl.h"

#include <cstring>

namespace {

class FailedReconnectionReset : public zirktest::FakeCompositorClientFixture, public ::testing::Test {
protected:
    ~FailedReconnectionReset() override {
        client.reset();
        win32::testing::clearInjectedFailures();
    }

    std::size_t connectRequests() const {
        const auto requests = compositor.received(Zirk::NEW_CLIENT);
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                      [](const auto& r) { return !r.isLayer(); }));
    }
};

// What the client had left behind when its next connection request reached the compositor.
struct AtReconnection {
    std::atomic<std::uint32_t> lockWord{2};  // 2: no request came
    std::atomic<int> releasedWaits{-1};
};

// The reset stops where the render-pose wait is to be released (the event cannot be signalled). No
// connection is made on top of it: the reset runs whole in a later pass, which releases the wait and the
// block lock a stopped compositor left held, and only then does the client connect, once.
TEST_F(FailedReconnectionReset, IsRunWholeBeforeTheClientConnectsAgain) {
    configure();
    start();
    ASSERT_TRUE(connects());
    Zirk_CompositorLayerCreateInfo info{Zirk_CompositorLayerType_Base, false, Zirk_AlphaMode_Auto, false, false};
    Zirk_CompositorLayer layer{};
    ASSERT_EQ(client->CreateLayer(&info, &layer), EZKL_ErrorCode::None);
    const std::string guid = compositor.layers().at(0).guid;
    compositor.pauseFrames();  // the fake's own signals would take the injected failure
    compositor.lockLayer(guid);
    const std::shared_ptr<SyncSignal> frameSync = client->frameSyncSignal();
    RenderPoseWaiter waiter(*frameSync, 40000, false);
    ASSERT_TRUE(zirktest::eventually([&] { return frameSync->IsWaiting(); }));

    auto seen = std::make_shared<AtReconnection>();
    zirktest::FakeCompositor* fake = &compositor;
    compositor.script(Zirk::NEW_CLIENT, zirktest::CompositorReply::ok().with([seen, fake, guid, &waiter](auto&) {
        std::uint32_t word = 0;
        std::memcpy(&word, fake->layerBytes(guid).data() + zirktest::kLayerLockOffset, sizeof word);
        seen->lockWord.store(word);
        seen->releasedWaits.store(waiter.signalled());
    }));
    win32::testing::failNextCalls("SetEvent", win32::ERROR_INVALID_HANDLE);
    compositor.script(Zirk::HEARTBEAT, zirktest::CompositorReply::refuse(CompositorServiceReply::CLIENT_NOT_CURRENT));

    // Done once a heartbeat follows the second connection request.
    ASSERT_TRUE(compositor.waitUntil([](const std::vector<zirktest::ReceivedCompositorRequest>& requests) {
        std::size_t connections = 0;
        for (const auto& r : requests) {
            if (r.type() == Zirk::NEW_CLIENT && !r.isLayer()) ++connections;
            if (r.type() == Zirk::HEARTBEAT && connections >= 2) return true;
        }
        return false;
    }));
    EXPECT_EQ(linesWith(LogSeverity::Error, "Compositor client heartbeat error: Sync signal "), 1u);
    EXPECT_EQ(linesWith(LogSeverity::Error, "failed to signal: SetEvent: "), 1u);
    EXPECT_EQ(seen->lockWord.load(), 0u) << "the block lock was still held when the client connected";
    EXPECT_EQ(seen->releasedWaits.load(), 1) << "the render-pose wait was still blocked when the client connected";
    EXPECT_EQ(connectRequests(), 2u) << "connections made on top of the failed reset";
    EXPECT_TRUE(reconnected());
}

}  // namespace
