// The compositor client as an object: the factory and the deleter, destruction, the adapter id, IsReady
// and the timing log.
#include "compositor/CompositorClientFixture.h"

#include "RuntimeCommon/Config.h"
#include "platform/TestControl.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <regex>

namespace {

using namespace std::chrono_literals;
using Zirk::CompositorServiceReply;
using zirktest::ScriptedCompositor;
using Answer = ScriptedCompositor::Answer;

// Destruction is proven complete only when none of the client's named threads (heartbeat and both
// request-queue threads) is left.
bool anyClientThread() {
    for (const std::string& name : win32::testing::namedThreadFullNames())
        if (name == "CompositorHeartbeat" || name == "RemoteRequesterMessagingCompositor" ||
            name == "RemoteRequesterTimeoutCompositor")
            return true;
    return false;
}

class CompositorLifetime : public zirktest::CompositorClientFixture, public ::testing::Test {};

// The address logged at creation must reappear at destruction, which ties both lines to this one
// client.
TEST_F(CompositorLifetime, FactoryMakesAClientThatTheInterfaceDeletes) {
    configure();
    Zirk::IZKLCompositor* made = Zirk::GetZKLCompositor();
    ASSERT_NE(made, nullptr);
    const std::string address = pointerText(static_cast<const void*>(made));
    EXPECT_TRUE(log.waitForText(LogSeverity::Debug, "Creating a compositor client (" + address + ")"));
    // Deletion happens only after the connection request has arrived, so the client is destroyed
    // with its threads running.
    EXPECT_TRUE(compositor.waitForCount(Zirk::NEW_CLIENT, 1));
    // Deleting through the interface pointer must reach the client's destructor, which is what
    // logs the destroy line.
    delete made;
    EXPECT_TRUE(log.waitForText(LogSeverity::Debug, "Destroying compositor client (" + address + ")"));
    EXPECT_TRUE(zirktest::eventually([] { return !anyClientThread(); }));
}

TEST_F(CompositorLifetime, FactoryGivesNullForABadLoggingSetting) {
    // A value that is neither true nor false makes the factory fail: it returns null, logs the
    // error, sends no request and leaves no thread.
    configure("COMPOSITOR_CLIENT_DETAILED_LOGGING=maybe\n");
    EXPECT_EQ(Zirk::GetZKLCompositor(), nullptr);
    EXPECT_TRUE(log.waitForText(LogSeverity::Error,
                                "Error creating compositor client: error getting config value "
                                "COMPOSITOR_CLIENT_DETAILED_LOGGING: "));
    EXPECT_TRUE(zirktest::eventually([] { return !anyClientThread(); }));
    EXPECT_EQ(compositor.received().size(), 0u);
}

// The connection request in flight ends by its time-out; the heartbeat thread is joined and the request
// queue's threads end.
TEST_F(CompositorLifetime, DestroyingAClientWhoseCompositorNeverAnsweredReturnsAndLeavesNoThread) {
    // The product's own connection time-out is used, so the in-flight request ends the way it
    // would in use.
    timing.connectTimeout(std::chrono::milliseconds(Zirk::ZirkCompositorClient::kConnectTimeoutMs));
    // Every connection request is dropped, so one is always in flight when the client is reset.
    compositor.setDefault(Zirk::NEW_CLIENT, ScriptedCompositor::drop());
    configure();
    start();
    ASSERT_TRUE(compositor.waitForCount(Zirk::NEW_CLIENT, 1));
    const std::string address = pointerText(static_cast<const void*>(client.get()));
    const auto begun = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);  // about 1 s; a failure net
    EXPECT_TRUE(log.waitForText(LogSeverity::Debug, "Destroying compositor client (" + address + ")"));
    EXPECT_TRUE(zirktest::eventually([] { return !anyClientThread(); }));
}

TEST_F(CompositorLifetime, NullOutputsAreRefusedWithoutARequest) {
    configure();
    start();
    ASSERT_TRUE(connects());
    // The count taken before the calls shows that null outputs are refused locally, with no
    // adapter request.
    const std::size_t asked = compositor.count(Zirk::GET_ADAPTER_ID);
    EXPECT_EQ(client->IsReady(nullptr), EZKL_ErrorCode::API_NullOutPointersOnly);
    EXPECT_EQ(client->GetAdapterId(nullptr), EZKL_ErrorCode::API_NullOutPointersOnly);
    EXPECT_EQ(compositor.count(Zirk::GET_ADAPTER_ID), asked);
}

TEST_F(CompositorLifetime, NotReadyBeforeTheFirstConnection) {
    // Every connection request is refused, so the client never connects.
    compositor.setDefault(Zirk::NEW_CLIENT, ScriptedCompositor::refusal(Zirk::NEW_CLIENT, CompositorServiceReply::NONE));
    configure();
    start();
    // Waiting for the refusal's log line ensures the first attempt has ended before readiness is
    // checked.
    ASSERT_TRUE(log.waitForText(LogSeverity::Debug, "Unable to connect to compositor"));
    EXPECT_FALSE(isReady());
}

struct AdapterCase {
    const char* name;
    Answer answer;
    EZKL_ErrorCode code;
    const char* errorLine;  // null: success
};

void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.name; }

// These differ from the default adapter, so a success proves the cache was overwritten, and a
// failure proves it was kept.
constexpr std::uint32_t kOtherLow = 0x01020304u;
constexpr std::int32_t kOtherHigh = 7;

class AdapterRequest : public zirktest::CompositorClientFixture, public ::testing::TestWithParam<AdapterCase> {};

TEST_P(AdapterRequest, WritesAndCachesTheAdapterOrKeepsTheCache) {
    const AdapterCase& c = GetParam();
    configure();
    start();
    ASSERT_TRUE(connects());
    const Zirk::AdapterId first(ScriptedCompositor::kAdapterLow, ScriptedCompositor::kAdapterHigh);
    ASSERT_TRUE(client->cachedAdapterId().engaged());
    ASSERT_EQ(*client->cachedAdapterId(), first);

    // The connection already used the default adapter reply, so this script answers only the
    // explicit request.
    compositor.script(Zirk::GET_ADAPTER_ID, c.answer);
    // The sentinel values show that a failed request leaves the output untouched.
    Zirk_AdapterId out{111, 222};
    EXPECT_EQ(client->GetAdapterId(&out), c.code);
    // The last adapter request: a heartbeat may have come after it.
    const auto received = compositor.received();
    const auto request = std::find_if(received.rbegin(), received.rend(), [](const auto& r) {
        return r.messagetype() == Zirk::GET_ADAPTER_ID;
    });
    ASSERT_NE(request, received.rend());
    // Exactly two adapter requests must arrive: the one made while connecting and this one.
    EXPECT_EQ(compositor.count(Zirk::GET_ADAPTER_ID), 2u) << "one when connecting, one asked for";
    EXPECT_FALSE(request->has_processid());
    EXPECT_FALSE(request->has_protocolversion());
    if (c.errorLine == nullptr) {
        EXPECT_EQ(out.lowPart, kOtherLow);
        EXPECT_EQ(out.highPart, kOtherHigh);
        EXPECT_EQ(*client->cachedAdapterId(), Zirk::AdapterId(kOtherLow, kOtherHigh));
    } else {
        EXPECT_EQ(out.lowPart, 111u);
        EXPECT_EQ(out.highPart, 222);
        EXPECT_EQ(*client->cachedAdapterId(), first);
        EXPECT_EQ(linesWith(LogSeverity::Error, c.errorLine), 1u);
    }
}

// Only exactly 64 bytes are accepted. A dropped reply and a refusal give the same log line, and a
// reply of another type is rejected.
const AdapterCase kAdapterCases[] = {
    {"SixtyFourBytes",
     ScriptedCompositor::success(Zirk::GET_ADAPTER_ID, ScriptedCompositor::adapterBytes(kOtherLow, kOtherHigh)),
     EZKL_ErrorCode::None, nullptr},
    {"SixtyThreeBytes",
     ScriptedCompositor::success(Zirk::GET_ADAPTER_ID, ScriptedCompositor::adapterBytes(kOtherLow, kOtherHigh, 63)),
     EZKL_ErrorCode::UnknownError, "Failed to request compositor adapter ID: Invalid adapter byte size: 63 instead of 64"},
    {"SixtyFiveBytes",
     ScriptedCompositor::success(Zirk::GET_ADAPTER_ID, ScriptedCompositor::adapterBytes(kOtherLow, kOtherHigh, 65)),
     EZKL_ErrorCode::UnknownError, "Failed to request compositor adapter ID: Invalid adapter byte size: 65 instead of 64"},
    {"NoReply", ScriptedCompositor::drop(), EZKL_ErrorCode::UnknownError,
     "Failed to request compositor adapter ID: IPC failed"},
    {"Refused", ScriptedCompositor::refusal(Zirk::GET_ADAPTER_ID, CompositorServiceReply::NONE),
     EZKL_ErrorCode::UnknownError, "Failed to request compositor adapter ID: IPC failed"},
    {"WrongReplyType", ScriptedCompositor::success(Zirk::HEARTBEAT), EZKL_ErrorCode::UnknownError,
     "Failed to request compositor adapter ID: sendRequest(3) failed: wrong reply type 1"},
};

INSTANTIATE_TEST_SUITE_P(Compositor, AdapterRequest, ::testing::ValuesIn(kAdapterCases),
                         [](const auto& param) { return std::string(param.param.name); });

class TimingLog : public zirktest::CompositorClientFixture, public ::testing::TestWithParam<bool> {
protected:
    // Each line carrying the timing marker is collected, and each is also required to be at Debug
    // level.
    std::vector<std::string> timingLines() const {
        std::vector<std::string> found;
        for (const auto& line : log.lines())
            if (line.text.find("__client_timing__") != std::string::npos) {
                EXPECT_EQ(line.level, LogSeverity::Debug);
                found.push_back(line.text);
            }
        return found;
    }
    static std::string setting(bool on) {
        return std::string("COMPOSITOR_CLIENT_DETAILED_LOGGING=") + (on ? "TRUE" : "FALSE") + "\n";
    }
};

// The setting is read when the client is made; changing it later changes nothing for that client.
TEST_P(TimingLog, FollowsTheSettingAtConstruction) {
    const bool on = GetParam();
    configure(setting(on));
    start();
    bool ready = false;
    Zirk_AdapterId id{};
    // When the setting is on, each of these three calls logs one timing line, in call order.
    client->IsReady(&ready);
    client->GetAdapterId(&id);
    client->IsReady(&ready);

    std::vector<std::string> lines = timingLines();
    if (on) {
        ASSERT_EQ(lines.size(), 3u);
        const char* labels[] = {"IsReady", "GetAdapterId", "IsReady"};
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(std::string("__client_timing__ [0-9]+: ") + labels[i])))
                << lines[i];
    } else {
        EXPECT_TRUE(lines.empty());
    }

    configure(setting(!on));
    // The config cache is expired until the flipped value is actually read, so the check below
    // cannot pass merely because the change was never seen.
    ASSERT_TRUE(zirktest::eventually([&] {
        Config::instance().expireIfStale();
        return getConfigBool("COMPOSITOR_CLIENT_DETAILED_LOGGING") == !on;
    }));
    client->IsReady(&ready);
    // One more call adds a fourth line only when the setting was on at construction; an off client
    // stays at zero.
    EXPECT_EQ(timingLines().size(), on ? 4u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Compositor, TimingLog, ::testing::Bool(),
                         [](const auto& param) { return std::string(param.param ? "On" : "Off"); });

}  // namespace
