// The headset object without a service to talk to: the factory, the registry of live headsets,
// initialisation's own rules, and destruction.
#include "headset/ZKLHeadset.h"

#include "doubles/FakeReplyPeer.h"
#include "support/Expect.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Zirk::IZKLHeadset;
using zirktest::LogCapture;

// Deleting through the interface pointer is what each test's reset() or scope end relies on to
// take the headset out of the registry and log its destruction.
struct DeleteHeadset {
    void operator()(IZKLHeadset* headset) const { delete headset; }
};
using HeadsetPtr = std::unique_ptr<IZKLHeadset, DeleteHeadset>;

// Wraps pointerText so that each expected log line carries the object's address as the tests
// compare it.
std::string addressText(const void* p) { return pointerText(p); }

class HeadsetLifecycle : public ::testing::Test {
protected:
    // Every headset in these tests reads this configuration, so each one looks for its service on
    // a port where nothing answers and does not start one itself.
    void SetUp() override {
        folder.writeConfig("RUNTIME_IPC_PORT=" + std::to_string(nobody.port()) + "\nAUTOSTART_SERVICE=FALSE\n");
    }

    // The program data folder whose configuration file SetUp writes before any headset is made.
    zirktest::ProgramDataFolder folder;
    zirktest::UnusedPort nobody;  // no service listens there
    LogCapture log;
};

TEST_F(HeadsetLifecycle, FactoryMakesANewObjectEachTimeAndLogsItsLife) {
    HeadsetPtr a(Zirk::GetZKLHeadset());
    HeadsetPtr b(Zirk::GetZKLHeadset());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(log.waitForText(LogSeverity::Debug, "Creating ZKLHeadset object (" + addressText(a.get()) + ")"));
    // The address is kept before reset(), because a.get() is null afterwards and the destroy log
    // still names the old object.
    const void* gone = a.get();
    a.reset();
    EXPECT_TRUE(log.waitForText(LogSeverity::Debug, "Destroying ZKLHeadset object (" + addressText(gone) + ")"));
}

// The returned pin is a temporary, so its hold ends with the full expression and only the pointer
// reaches the caller. With only headset a alive, pinnedBy(a) is null and pinnedBy(nullptr) is a.
IZKLHeadset* pinnedBy(IZKLHeadset* own) { return Zirk::pinOtherLiveHeadset(own).get(); }

// With two live headsets, each pins the other. A null own pins whichever the registry ranks first,
// and a destroyed headset leaves no key behind.
TEST_F(HeadsetLifecycle, RegistryPinsTheOtherLiveHeadset) {
    HeadsetPtr a(Zirk::GetZKLHeadset());
    EXPECT_EQ(pinnedBy(a.get()), nullptr);
    EXPECT_EQ(pinnedBy(nullptr), a.get());
    HeadsetPtr b(Zirk::GetZKLHeadset());
    EXPECT_EQ(pinnedBy(a.get()), b.get());
    EXPECT_EQ(pinnedBy(b.get()), a.get());
    // The lower address under std::less wins. For a at 0x1000 and b at 0x2000, a null own pins a.
    EXPECT_EQ(pinnedBy(nullptr), std::min(a.get(), b.get(), std::less<IZKLHeadset*>()));
    IZKLHeadset* destroyed = a.get();
    a.reset();
    EXPECT_EQ(pinnedBy(b.get()), nullptr);
    EXPECT_EQ(pinnedBy(nullptr), b.get());
    // count(destroyed) is 0 because the key was removed, not merely left unpinnable.
    EXPECT_EQ(Zirk::HeadsetRegistry()->count(destroyed), 0u);
}

// The destroy runs on a thread of its own; that it has left the registry shows it is under way, after
// which only the pins can hold it.
TEST_F(HeadsetLifecycle, ADestroyWaitsForEveryPinTakenBeforeIt) {
    HeadsetPtr headset(Zirk::GetZKLHeadset());
    IZKLHeadset* const pinned = headset.get();
    Zirk::HeadsetPin first = Zirk::pinOtherLiveHeadset(nullptr);
    Zirk::HeadsetPin second = Zirk::pinOtherLiveHeadset(nullptr);
    ASSERT_EQ(first.get(), pinned);
    ASSERT_EQ(second.get(), pinned);
    // release() hands ownership to the thread, so the HeadsetPtr never deletes the object a second
    // time. The test thread keeps both pins while the delete runs.
    zirktest::OnItsOwnThread destroy([gone = headset.release()] { delete gone; });
    // Polls until the headset has left the registry, the sign that its destructor has begun.
    ASSERT_TRUE(zirktest::eventually([&] { return Zirk::HeadsetRegistry()->count(pinned) == 0; }));
    // An empty pin converts to false, so pinning must fail from the moment the destroy starts.
    EXPECT_FALSE(Zirk::pinOtherLiveHeadset(nullptr)) << "a headset being destroyed was pinned";
    // Releasing one of the two pins must not let the destroy finish.
    first.release();
    // Only a destroy that does not wait ends in this look; one that waits never does.
    EXPECT_FALSE(destroy.endsWithin(200ms)) << "the destroy went on while a pin was held";
    // With the last pin gone the destroy must end; 60 s is only an outer bound for a slow machine.
    second.release();
    EXPECT_TRUE(destroy.endsWithin(60s)) << "the destroy still waits with every pin released";
}

// Each way a pin ends, then the destroy on the same thread; a destroy that waited for it would never end.
TEST_F(HeadsetLifecycle, ADestroyNeverWaitsForAReleasedPin) {
    // Three ways a pin can end: an explicit release, being assigned an empty pin, and being moved
    // into a pin that is destroyed at the end of the lambda. Each must drop the hold exactly as a
    // release does.
    const std::pair<const char*, void (*)(Zirk::HeadsetPin&)> endings[] = {
        {"released", [](Zirk::HeadsetPin& pin) { pin.release(); }},
        {"assigned over", [](Zirk::HeadsetPin& pin) { pin = Zirk::HeadsetPin(); }},
        {"moved into a pin that goes", [](Zirk::HeadsetPin& pin) { Zirk::HeadsetPin taker(std::move(pin)); }},
    };
    for (const auto& [ending, end] : endings) {
        HeadsetPtr headset(Zirk::GetZKLHeadset());
        // `end = end` copies the function pointer, because a structured binding cannot be captured
        // by a lambda before C++20. The pin and the delete run on the same thread, so a destroy
        // still waiting on that pin would never return and finishes reports false.
        const bool ended = zirktest::finishes([gone = headset.release(), end = end] {
            Zirk::HeadsetPin pin = Zirk::pinOtherLiveHeadset(nullptr);
            // With one live headset, a null own pins that headset.
            EXPECT_EQ(pin.get(), gone);
            end(pin);
            delete gone;
        });
        EXPECT_TRUE(ended) << "a destroy after a pin was " << ending << " never ended";
    }
}

// ZKLHeadset is made directly here, without the factory. Both a command and a record read must
// report API_InitNotCalled.
TEST_F(HeadsetLifecycle, CommandsBeforeInitialiseAreRefusedWithoutSending) {
    Zirk::ZKLHeadset headset;
    EXPECT_EQ(headset.sendCommand(Zirk::ServiceCommand_Operation_KEEPALIVE), EZKL_ErrorCode::API_InitNotCalled);
    // The record starts zeroed, so a nonzero error can only come from readRecord.
    SZKL_GazeRecord gaze{};
    headset.readRecord(gaze, false);
    EXPECT_EQ(gaze.error, static_cast<std::int32_t>(EZKL_ErrorCode::API_InitNotCalled));
}

// Initialise succeeds even though nothing listens on the port, and logs the capabilities it
// settled on. A second call is refused.
TEST_F(HeadsetLifecycle, InitialiseWithTheServiceDownSucceedsAndASecondCallIsRefused) {
    HeadsetPtr headset(Zirk::GetZKLHeadset());
    EXPECT_EQ(headset->Initialise(Zirk_ClientCapabilities_Gaze), EZKL_ErrorCode::None);
    EXPECT_TRUE(log.waitForText(LogSeverity::Debug, "ClientCap final: EZKL_ClientCapabilities(1, Gaze)"));
    EXPECT_EQ(headset->Initialise(Zirk_ClientCapabilities_Gaze), EZKL_ErrorCode::API_InitAlreadyCalled);
}

// Four threads are released together by one shared future. Exactly one Initialise may win and the
// other three must be refused.
TEST_F(HeadsetLifecycle, ConcurrentInitialiseStartsOneHeartbeat) {
    HeadsetPtr headset(Zirk::GetZKLHeadset());
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<EZKL_ErrorCode>> results;
    for (int i = 0; i < 4; ++i)
        results.push_back(std::async(std::launch::async, [&] {
            start.wait();
            return headset->Initialise(Zirk_ClientCapabilities_Orientation);
        }));
    go.set_value();
    int succeeded = 0, refused = 0;
    for (auto& r : results) {
        const EZKL_ErrorCode code = r.get();
        // Each comparison adds 1 or 0.
        succeeded += code == EZKL_ErrorCode::None;
        refused += code == EZKL_ErrorCode::API_InitAlreadyCalled;
    }
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(refused, 3);
}

// With the service down, a command waits out its deadline before giving up. 95 ms sits a little
// under the 100 ms each command waits, as noted in the destroy test.
TEST_F(HeadsetLifecycle, ACommandWithTheServiceDownEndsNotConnectedByItsDeadline) {
    Zirk::ZKLHeadset headset;
    ASSERT_EQ(headset.Initialise(Zirk_ClientCapabilities_None), EZKL_ErrorCode::None);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(headset.sendCommand(Zirk::ServiceCommand_Operation_RUNTIMEINFO), EZKL_ErrorCode::Connect_NotConnected);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
    SZKL_HeadsetState state{};
    // The HeadsetState record read afterwards carries the same not-connected code in its error
    // field.
    headset.readRecord(state, false);
    EXPECT_EQ(state.error, static_cast<std::int32_t>(EZKL_ErrorCode::Connect_NotConnected));
}

TEST_F(HeadsetLifecycle, DestroyingAnInitialisedHeadsetWithTheServiceDownReturns) {
    HeadsetPtr headset(Zirk::GetZKLHeadset());
    ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_Gaze | Zirk_ClientCapabilities_Position),
              EZKL_ErrorCode::None);
    headset.reset();  // each stop command waits its 100 ms at most; the first one ends the sync
    // With its only headset destroyed, the registry has nothing left to pin.
    EXPECT_EQ(pinnedBy(nullptr), nullptr);
}

// The setting is accepted silently before Initialise; once initialised, a change only logs this
// error.
TEST_F(HeadsetLifecycle, DirectScreenAccessCanOnlyBeSetBeforeInitialise) {
    Zirk::ZKLHeadset headset;
    headset.SetNeedsDirectScreenAccess(true);
    ASSERT_EQ(headset.Initialise(Zirk_ClientCapabilities_None), EZKL_ErrorCode::None);
    headset.SetNeedsDirectScreenAccess(false);
    EXPECT_TRUE(log.waitForText(LogSeverity::Error, "SetNeedsDirectScreenAccess can only be used before Initialise"));
}

// Removing a registration that was never added logs a warning and nothing more.
TEST_F(HeadsetLifecycle, RemovingAnAbsentRegistrationWarnsAndSendsNothing) {
    Zirk::ZKLHeadset headset;
    headset.RemoveRegistration(EZKL_DataType::Gaze);
    EXPECT_TRUE(log.waitForText(LogSeverity::Warning,
                                "Attempted to remove nonexistant registration: EZKL_DataType::Gaze"));
}

// Each handled stream has a fixed size at the second argument 18, and HeadsetState is smaller at
// 13. Each value in the unhandled list throws a runtime_error naming that type.
TEST(StorageSize, IsTheRecordSizeOfEachStream) {
    const std::pair<EZKL_DataType, std::size_t> sizes[] = {
        {EZKL_DataType::HeadsetState, 184}, {EZKL_DataType::Orientation, 784}, {EZKL_DataType::Position, 784},
        {EZKL_DataType::Gaze, 1440},        {EZKL_DataType::EyeImage, 460936}, {EZKL_DataType::PositionImage, 921736},
        {EZKL_DataType::Metrics, 512}};
    for (const auto& [type, size] : sizes) EXPECT_EQ(Zirk::GetStorageSize(type, 18), size) << toString(type);
    EXPECT_EQ(Zirk::GetStorageSize(EZKL_DataType::HeadsetState, 13), 168u);
    for (int unhandled : {5, 7, 8, 9, 11}) {
        try {
            Zirk::GetStorageSize(static_cast<EZKL_DataType>(unhandled), 18);
            // Reached only if no exception was thrown.
            ADD_FAILURE() << unhandled << " has a size";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "GetStorageSize unhandled: " + toString(static_cast<EZKL_DataType>(unhandled)));
        }
    }
}

}  // namespace
