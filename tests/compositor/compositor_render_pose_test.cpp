// Render poses: WaitForRenderPose paced by the compositor's frame-sync event and reading the pose from the
// application's headset or from the one headset compositor clients make for themselves; GetLastRenderPose.
// Against the fake compositor and a fake runtime service, with the trace points seen through the test trace
// library. The advice to make a headset is given once per process: each case runs in a process of its own.
#include "compositor/CompositorClientFixture.h"

#include "headset/DataRecords.h"
#include "headset/ZKLHeadset.h"

#include "RuntimeCommon/SyncSignal.h"
#include "doubles/FakeRuntimeService.h"
#include "support/ChildProcess.h"
#include "support/CommandTimeoutSet.h"
#include "trace_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Zirk::ZirkCompositorClient;
using zirktest::CompositorReply;

constexpr EZKL_ErrorCode kOk = EZKL_ErrorCode::None;
constexpr EZKL_ErrorCode kNotMapped = EZKL_ErrorCode::Connect_NotConnected;
constexpr EZKL_DataType kOrientation = EZKL_DataType::Orientation;
constexpr EZKL_DataType kPosition = EZKL_DataType::Position;
// The record each kind of headset reads its head pose from, told apart by the record's id: a client's own
// headset asks for orientation only, the application's here for position too.
constexpr std::uint64_t kClientPoseId = 11;
constexpr std::uint64_t kApplicationPoseId = 22;

const std::string kAdvice =
    "Client should create & initialize their own IZKLHeadset before calling WaitForRenderPose with an out pose";
const std::string kNoLayerError = "Error submitting: Sync signal INVALID failed to wait: Invalid handle";

constexpr const char* kTraceLibrary = ZIRK_TEST_TRACE_LIBRARY;
const std::string kWaitStart = "logWaitForRenderPose_Start";
const std::string kWaitEnd = "logWaitForRenderPose_End";
const std::string kHmdPose = "logGetHmdPose";

// --- the test trace library, loaded by the first trace point of the process

std::vector<TraceLibraryCall> traceCalls() {
    const auto calls = traceLibraryExport<TraceLibraryCallsFunction>(kTraceLibrary, "traceLibraryCalls");
    if (calls == nullptr) return {};
    std::vector<TraceLibraryCall> record(calls(nullptr, 0) + 64);
    record.resize(std::min(calls(record.data(), record.size()), record.size()));
    return record;
}

// The calls of `name` from index `from` of the record on.
std::vector<TraceLibraryCall> traceCallsOf(const std::string& name, std::size_t from = 0) {
    std::vector<TraceLibraryCall> found;
    const auto all = traceCalls();
    for (std::size_t i = from; i < all.size(); ++i)
        if (name == all[i].name) found.push_back(all[i]);
    return found;
}

// Runs on the caller's thread inside every exported trace function; a test sets it before the calls it
// watches and clears it after them.
std::function<void(const std::string&)> onTrace;
void traceHook(const char* name) {
    if (onTrace) onTrace(name);
}

// --- poses

void fillPoseRecord(SZKL_PoseRecord& r, std::uint64_t id, float base) {
    r.error = 0;
    r.id = id;
    r.timestamp = id * 1000;
    SZKL_PoseEntry& head = r.entries[0];
    head.tracked = 1;
    const float orientation[4] = {base + 0.125f, base + 0.25f, base + 0.375f, base + 0.5f};
    const float position[3] = {base + 1.125f, base + 1.25f, base + 1.375f};
    std::memcpy(head.orientation, orientation, sizeof orientation);
    std::memcpy(head.position, position, sizeof position);
}

bool samePose(const Zirk_Pose& a, const Zirk_Pose& b) { return std::memcmp(&a, &b, sizeof(Zirk_Pose)) == 0; }

std::string describe(const Zirk_Pose& p) {
    return "pose " + std::to_string(p.id) + " at " + std::to_string(p.timestamp) + " (" +
           std::to_string(p.orientation.x) + ", " + std::to_string(p.orientation.y) + ", " +
           std::to_string(p.orientation.z) + ", " + std::to_string(p.orientation.w) + ")";
}

Zirk_Pose filledPose() {
    Zirk_Pose pose;
    std::memset(&pose, 0xA5, sizeof pose);
    return pose;
}

std::size_t liveHeadsets() { return Zirk::HeadsetRegistry()->size(); }
bool isLive(Zirk::IZKLHeadset* headset) { return Zirk::HeadsetRegistry()->count(headset) == 1; }

class RenderPose : public zirktest::FakeCompositorClientFixture, public ::testing::Test {
protected:
    // The configuration names both doubles and the trace library; the first trace point loads the library.
    void SetUp() override {
        service.editRecord<SZKL_PoseRecord>(kOrientation, [](SZKL_PoseRecord& r) { fillPoseRecord(r, kClientPoseId, 1); });
        service.editRecord<SZKL_PoseRecord>(kPosition,
                                            [](SZKL_PoseRecord& r) { fillPoseRecord(r, kApplicationPoseId, 2); });
        configure("RUNTIME_IPC_PORT=" + std::to_string(service.port()) +
                  "\nAUTOSTART_SERVICE=" + autostartService + "\nALLOW_TRACE_LOGGING=TRUE\nTRACE_DLL_PATH=" +
                  kTraceLibrary + "\n");
    }
    void TearDown() override {
        if (const auto setHook = traceLibraryExport<TraceLibrarySetHookFunction>(kTraceLibrary, "traceLibrarySetHook"))
            setHook(nullptr);
        onTrace = nullptr;
        // Clients and headsets go while the service still answers.
        second.reset();
        client.reset();
        application.reset();
    }

    // Connected, with the frame-sync event of a first layer.
    void startConnectedWithLayer() {
        start();
        ASSERT_TRUE(connects());
        Zirk_CompositorLayerCreateInfo info{};
        info.type = Zirk_CompositorLayerType_Base;
        Zirk_CompositorLayer layer{};
        ASSERT_EQ(client->CreateLayer(&info, &layer), kOk);
        ASSERT_TRUE(client->frameSyncSignal()->IsValid());
    }

    // A client that never connects: the compositor refuses every connection.
    std::unique_ptr<ZirkCompositorClient> startDisconnected() {
        compositor.setDefault(Zirk::NEW_CLIENT, CompositorReply::refuse(Zirk::CompositorServiceReply::NONE));
        return std::make_unique<ZirkCompositorClient>();
    }

    // The application's own headset, initialised for orientation and position, once its head pose comes
    // from the position stream (a loaded machine may map that view only with the heartbeat's next sync).
    void makeApplicationHeadset() {
        application.reset(Zirk::GetZKLHeadset());
        ASSERT_NE(application, nullptr);
        ASSERT_EQ(application->Initialise(Zirk_ClientCapabilities_Orientation | Zirk_ClientCapabilities_Position),
                  kOk);
        ASSERT_TRUE(zirktest::eventually([&] {
            Zirk_Pose pose{};
            return application->GetHmdPose(&pose) == kOk && pose.id == kApplicationPoseId;
        }));
    }

    // A pose from `of`; a headset whose stream view a loaded machine did not map within its first exchange
    // gives 7 until its heartbeat maps it, so that code is tried again.
    EZKL_ErrorCode poseFrom(ZirkCompositorClient& of, Zirk_Pose* pose) {
        EZKL_ErrorCode code = kNotMapped;
        zirktest::eventually([&] {
            code = of.WaitForRenderPose(pose);
            return code != kNotMapped;
        });
        return code;
    }

    void setHook() {
        const auto set = traceLibraryExport<TraceLibrarySetHookFunction>(kTraceLibrary, "traceLibrarySetHook");
        ASSERT_NE(set, nullptr) << "no trace point loaded the trace library";
        set(traceHook);
    }

    std::set<std::int32_t> requestedTypes() const {
        std::set<std::int32_t> types;
        for (const auto& c : service.received(Zirk::ServiceCommand::REQUESTDATA)) types.insert(c.command.datatype());
        return types;
    }

    // Headset commands wait patiently for the service: a command that missed the 100 ms time-out on a loaded
    // machine would drop the headset's views, and its reads would give 7 until its next exchange maps them again.
    const zirktest::CommandTimeoutSet patientCommands{zirktest::kPatientCommandTimeout};
    // Read by a headset's Initialise: a value that is no boolean fails it.
    std::string autostartService = "FALSE";
    zirktest::FakeRuntimeService service;
    std::unique_ptr<Zirk::IZKLHeadset> application;
    std::unique_ptr<ZirkCompositorClient> second;
};

// --- the wait, and a null output

struct ShortPathCase {
    const char* name;
    bool connected;
    bool withOutput;
};

void PrintTo(const ShortPathCase& c, std::ostream* out) { *out << c.name; }

class ShortPath : public RenderPose, public ::testing::WithParamInterface<ShortPathCase> {};

// Waits only on a connected client's frame-sync event; reads a pose only for an output.
TEST_P(ShortPath, WaitsWhenConnectedAndReadsAPoseOnlyForAnOutput) {
    const ShortPathCase& c = GetParam();
    if (c.connected) {
        ASSERT_NO_FATAL_FAILURE(startConnectedWithLayer());
    } else {
        client = startDisconnected();
    }
    const std::shared_ptr<SyncSignal> frameSync = client->frameSyncSignal();
    const std::uint64_t waitsBefore = frameSync->WaitsBegun();
    const std::size_t mark = traceCalls().size();

    Zirk_Pose pose = filledPose();
    ASSERT_EQ(c.withOutput ? poseFrom(*client, &pose) : client->WaitForRenderPose(nullptr), kOk);

    EXPECT_EQ(frameSync->WaitsBegun() > waitsBefore, c.connected);
    const auto starts = traceCallsOf(kWaitStart, mark);
    const auto ends = traceCallsOf(kWaitEnd, mark);
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(starts.size(), ends.size());
    // A connected wait ends signalled (1) or after its time-out (3); there is no wait result otherwise.
    if (c.connected)
        EXPECT_TRUE(ends.back().a == 1 || ends.back().a == 3) << ends.back().a;
    else
        EXPECT_EQ(ends.back().a, 0u);
    if (c.withOutput) {
        EXPECT_EQ(pose.id, kClientPoseId);
        EXPECT_EQ(liveHeadsets(), 1u);
    } else {
        EXPECT_TRUE(samePose(pose, filledPose()));
        EXPECT_EQ(liveHeadsets(), 0u) << "no headset without an output";
        EXPECT_EQ(linesWith(LogSeverity::Warning, kAdvice), 0u);
        EXPECT_TRUE(traceCallsOf(kHmdPose, mark).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Compositor, ShortPath,
                         ::testing::Values(ShortPathCase{"DisconnectedNullOutput", false, false},
                                           ShortPathCase{"DisconnectedWithOutput", false, true},
                                           ShortPathCase{"ConnectedNullOutput", true, false},
                                           ShortPathCase{"ConnectedWithOutput", true, true}),
                         [](const auto& c) { return std::string(c.param.name); });

// With the fake's frames paused only the 200 ms time-out ends the wait, and the call goes on as after a
// signal; a frame the compositor gives during the wait releases it.
TEST_F(RenderPose, PausedFramesEndTheWaitByItsTimeOutAndAFrameReleasesIt) {
    ASSERT_NO_FATAL_FAILURE(startConnectedWithLayer());
    compositor.pauseFrames();
    const std::uint64_t frames = compositor.framesSignalled();
    std::size_t mark = traceCalls().size();
    Zirk_Pose pose{};
    ASSERT_EQ(poseFrom(*client, &pose), kOk);
    EXPECT_EQ(pose.id, kClientPoseId);
    auto ends = traceCallsOf(kWaitEnd, mark);
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back().a, 3u) << "timed out";
    EXPECT_GE(ends.back().b, 150'000'000u) << "elapsed ns";  // the wait is timed by the event; a failure net
    EXPECT_EQ(compositor.framesSignalled(), frames);

    // Load only lengthens a wait, so the shortest of several timed-out waits shows the time-out: under
    // 900 ms, which a time-out of a second or more could never give.
    mark = traceCalls().size();
    for (int wait = 0; wait < 5; ++wait) ASSERT_EQ(client->WaitForRenderPose(nullptr), kOk);
    ends = traceCallsOf(kWaitEnd, mark);
    ASSERT_EQ(ends.size(), 5u);
    std::uint64_t shortest = UINT64_MAX;
    for (const TraceLibraryCall& end : ends)
        if (end.a == 3) shortest = std::min<std::uint64_t>(shortest, end.b);
    ASSERT_NE(shortest, UINT64_MAX) << "no wait timed out";
    EXPECT_LT(shortest, 900'000'000u) << "elapsed ns";

    // A wait that the step missed (a machine too loaded to step within 200 ms) times out and is tried again.
    const std::shared_ptr<SyncSignal> frameSync = client->frameSyncSignal();
    bool released = false;
    for (int attempt = 0; attempt < 20 && !released; ++attempt) {
        const std::uint64_t waitsBefore = frameSync->WaitsBegun();
        mark = traceCalls().size();
        EZKL_ErrorCode code = EZKL_ErrorCode::UnknownError;
        Zirk_Pose stepped{};
        std::thread waiter([&] { code = client->WaitForRenderPose(&stepped); });
        EXPECT_TRUE(zirktest::eventually([&] { return frameSync->WaitsBegun() > waitsBefore; }));
        EXPECT_TRUE(compositor.stepFrame());
        waiter.join();
        ASSERT_EQ(code, kOk);
        EXPECT_EQ(stepped.id, kClientPoseId);
        ends = traceCallsOf(kWaitEnd, mark);
        ASSERT_EQ(ends.size(), 1u);
        released = ends[0].a == 1;
    }
    EXPECT_TRUE(released) << "no wait ended signalled by the frame";
}

// A reconnection reset releases the wait in progress: with the fake's frames paused, a wait that ends
// signalled was released by the reset. The application waits again at once; a reset that falls between two
// waits releases none, and the compositor is restarted again.
TEST_F(RenderPose, TheReconnectionResetReleasesTheWaitInProgress) {
    ASSERT_NO_FATAL_FAILURE(startConnectedWithLayer());
    compositor.pauseFrames();
    const std::uint64_t frames = compositor.framesSignalled();
    const std::size_t mark = traceCalls().size();
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread renderLoop([&] {
        while (!stop.load()) {
            if (client->WaitForRenderPose(nullptr) != kOk) failures.fetch_add(1);
            bool ready = false;
            // Disconnected the call does not wait; keep the trace record small meanwhile.
            if (client->IsReady(&ready) == kOk && !ready) std::this_thread::sleep_for(1ms);
        }
    });
    // Connections, not layers announced again.
    const auto connections = [&] {
        const auto requests = compositor.received(Zirk::NEW_CLIENT);
        return std::count_if(requests.begin(), requests.end(),
                             [](const zirktest::ReceivedCompositorRequest& r) { return !r.isLayer(); });
    };
    const auto releasedByReset = [&] {
        const auto ends = traceCallsOf(kWaitEnd, mark);
        return std::any_of(ends.begin(), ends.end(), [](const TraceLibraryCall& c) { return c.a == 1; });
    };
    for (int restart = 0; restart < 5 && !releasedByReset(); ++restart) {
        const auto before = connections();
        compositor.restart();
        EXPECT_TRUE(zirktest::eventually([&] { return connections() > before; })) << "restart " << restart;
        EXPECT_TRUE(reconnected()) << "restart " << restart;
    }
    stop.store(true);
    renderLoop.join();
    EXPECT_TRUE(releasedByReset());
    EXPECT_EQ(compositor.framesSignalled(), frames) << "no frame of the compositor released a wait";
    EXPECT_EQ(failures.load(), 0);
}

// Connected before any layer named the frame-sync event: the wait fails, and the call with it.
TEST_F(RenderPose, AConnectedClientWithoutALayerFailsTheCall) {
    start();
    ASSERT_TRUE(connects());
    const std::size_t mark = traceCalls().size();
    Zirk_Pose pose = filledPose();
    EXPECT_EQ(client->WaitForRenderPose(&pose), EZKL_ErrorCode::UnknownError);
    EXPECT_EQ(client->WaitForRenderPose(nullptr), EZKL_ErrorCode::UnknownError);
    EXPECT_EQ(linesWith(LogSeverity::Error, kNoLayerError), 2u);
    EXPECT_TRUE(samePose(pose, filledPose()));
    EXPECT_EQ(traceCallsOf(kWaitStart, mark).size(), 2u);
    EXPECT_TRUE(traceCallsOf(kWaitEnd, mark).empty()) << "no end point on the failure";
    EXPECT_EQ(liveHeadsets(), 0u);
}

// --- which headset the pose comes from

TEST_F(RenderPose, TheApplicationsHeadsetIsBorrowedAndNoneIsMade) {
    ASSERT_NO_FATAL_FAILURE(makeApplicationHeadset());
    client = startDisconnected();
    Zirk_Pose expected{};
    ASSERT_EQ(application->GetHmdPose(&expected), kOk);
    for (int call = 0; call < 2; ++call) {
        Zirk_Pose pose{};
        ASSERT_EQ(client->WaitForRenderPose(&pose), kOk);
        EXPECT_TRUE(samePose(pose, expected)) << describe(pose);
        EXPECT_EQ(liveHeadsets(), 1u);
    }
    EXPECT_EQ(linesWith(LogSeverity::Warning, kAdvice), 0u);
    client.reset();
    EXPECT_TRUE(isLive(application.get())) << "a client never deletes the application's headset";
}

TEST_F(RenderPose, TheClientsOwnHeadsetGoesWhenTheApplicationMakesOne) {
    client = startDisconnected();
    Zirk_Pose pose{};
    ASSERT_EQ(poseFrom(*client, &pose), kOk);
    EXPECT_EQ(pose.id, kClientPoseId);
    ASSERT_EQ(liveHeadsets(), 1u);

    ASSERT_NO_FATAL_FAILURE(makeApplicationHeadset());
    ASSERT_EQ(liveHeadsets(), 2u);
    ASSERT_EQ(poseFrom(*client, &pose), kOk);
    EXPECT_EQ(pose.id, kApplicationPoseId);
    EXPECT_EQ(liveHeadsets(), 1u) << "the client's own headset is deleted in the call that borrows";
    EXPECT_TRUE(isLive(application.get()));
}

// Orientation only; made once for the process and shared by its clients; the advice is given once.
TEST_F(RenderPose, WithoutAnApplicationHeadsetOneIsMadeForAllClientsAndTheAdviceGivenOnce) {
    client = startDisconnected();
    Zirk_Pose pose{};
    ASSERT_EQ(poseFrom(*client, &pose), kOk);
    EXPECT_EQ(pose.id, kClientPoseId);
    EXPECT_EQ(liveHeadsets(), 1u);
    const std::set<std::int32_t> orientationOnly{static_cast<std::int32_t>(EZKL_DataType::HeadsetState),
                                                 static_cast<std::int32_t>(kOrientation)};
    EXPECT_EQ(requestedTypes(), orientationOnly);

    ASSERT_EQ(poseFrom(*client, &pose), kOk);
    second = startDisconnected();
    ASSERT_EQ(poseFrom(*second, &pose), kOk);
    EXPECT_EQ(pose.id, kClientPoseId);
    EXPECT_EQ(liveHeadsets(), 1u) << "the second client uses the headset the first made";
    EXPECT_EQ(linesWith(LogSeverity::Warning, kAdvice), 1u);

    client.reset();
    EXPECT_EQ(liveHeadsets(), 1u);
    second.reset();
    EXPECT_EQ(liveHeadsets(), 0u) << "deleted with the last client that used it";

    // A new one is made when needed again, without the advice.
    client = startDisconnected();
    ASSERT_EQ(poseFrom(*client, &pose), kOk);
    EXPECT_EQ(liveHeadsets(), 1u);
    EXPECT_EQ(linesWith(LogSeverity::Warning, kAdvice), 1u);
}

// Client A makes the headset, client B reads from it; while B's read runs, A lets go of it. The headset
// lives on until B is done, and B's next call moves on as A did.
struct LetGoCase {
    const char* name;
    bool applicationHeadsetAppears;  // A lets go as it borrows the application's, else A is destroyed
};

void PrintTo(const LetGoCase& c, std::ostream* out) { *out << c.name; }

class SharedClientHeadset : public RenderPose, public ::testing::WithParamInterface<LetGoCase> {};

TEST_P(SharedClientHeadset, LivesWhileAnotherClientReadsIt) {
    const LetGoCase& c = GetParam();
    client = startDisconnected();
    second = startDisconnected();
    Zirk_Pose pose{};
    ASSERT_EQ(poseFrom(*client, &pose), kOk);
    ASSERT_EQ(liveHeadsets(), 1u);
    Zirk::IZKLHeadset* const made = *Zirk::HeadsetRegistry()->begin();

    ASSERT_NO_FATAL_FAILURE(setHook());
    bool letGo = false;
    bool liveAfterLetGo = false;
    onTrace = [&](const std::string& name) {
        if (name != kHmdPose || letGo) return;
        letGo = true;
        if (c.applicationHeadsetAppears) {
            ASSERT_NO_FATAL_FAILURE(makeApplicationHeadset());
            Zirk_Pose borrowed{};
            ASSERT_EQ(client->WaitForRenderPose(&borrowed), kOk);
            EXPECT_EQ(borrowed.id, kApplicationPoseId);
        } else {
            client.reset();
        }
        liveAfterLetGo = isLive(made);
    };
    Zirk_Pose read = filledPose();
    ASSERT_EQ(second->WaitForRenderPose(&read), kOk);
    onTrace = nullptr;
    ASSERT_TRUE(letGo);
    EXPECT_TRUE(liveAfterLetGo) << "deleted under a read of another client";
    EXPECT_EQ(read.id, kClientPoseId);

    if (c.applicationHeadsetAppears) {
        ASSERT_EQ(poseFrom(*second, &read), kOk);
        EXPECT_EQ(read.id, kApplicationPoseId);
        EXPECT_FALSE(isLive(made)) << "deleted once no client uses it";
        EXPECT_EQ(liveHeadsets(), 1u);
    } else {
        EXPECT_TRUE(isLive(made));
        second.reset();
        EXPECT_EQ(liveHeadsets(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Compositor, SharedClientHeadset,
                         ::testing::Values(LetGoCase{"OtherClientBorrowsTheApplicationsHeadset", true},
                                           LetGoCase{"OtherClientIsDestroyed", false}),
                         [](const auto& c) { return std::string(c.param.name); });

// Two clients on threads of their own read poses while the application makes its headset: both move to it,
// and the headset they shared goes once neither uses it.
TEST_F(RenderPose, ClientsOnTwoThreadsMoveTogetherToTheApplicationsHeadset) {
    client = startDisconnected();
    second = startDisconnected();
    std::atomic<bool> stop{false};
    struct Reader {
        std::atomic<int> clientPoses{0};
        std::atomic<int> applicationPoses{0};
        std::atomic<int> failures{0};
    } readers[2];
    const auto read = [&](ZirkCompositorClient& of, Reader& counts) {
        while (!stop.load()) {
            Zirk_Pose pose{};
            const EZKL_ErrorCode code = of.WaitForRenderPose(&pose);
            // A view a loaded machine has not mapped yet; the application's headset before its Initialise.
            if (code == kNotMapped || code == EZKL_ErrorCode::API_InitNotCalled) continue;
            if (code != kOk)
                counts.failures.fetch_add(1);
            else if (pose.id == kClientPoseId)
                counts.clientPoses.fetch_add(1);
            else if (pose.id == kApplicationPoseId)
                counts.applicationPoses.fetch_add(1);
            else
                counts.failures.fetch_add(1);
        }
    };
    std::thread first(read, std::ref(*client), std::ref(readers[0]));
    std::thread other(read, std::ref(*second), std::ref(readers[1]));
    const auto all = [&](auto member) {
        return zirktest::eventually([&] { return (readers[0].*member).load() > 2 && (readers[1].*member).load() > 2; });
    };
    EXPECT_TRUE(all(&Reader::clientPoses));
    EXPECT_EQ(liveHeadsets(), 1u);
    makeApplicationHeadset();
    if (!HasFatalFailure()) {
        EXPECT_TRUE(all(&Reader::applicationPoses));
    }
    stop.store(true);
    first.join();
    other.join();
    EXPECT_EQ(readers[0].failures.load() + readers[1].failures.load(), 0);
    EXPECT_EQ(liveHeadsets(), 1u);
    EXPECT_TRUE(isLive(application.get()));
}

// The application destroys its headset on another thread while a client reads the render pose from it: the
// destruction waits for the read, which gives the application's pose.
TEST_F(RenderPose, TheApplicationsHeadsetDestroyedDuringAReadLivesUntilTheReadEnds) {
    ASSERT_NO_FATAL_FAILURE(makeApplicationHeadset());
    client = startDisconnected();
    Zirk::IZKLHeadset* const borrowed = application.get();
    ASSERT_NO_FATAL_FAILURE(setHook());
    std::thread destroyer;
    std::atomic<bool> destroyed{false};
    bool destroyedUnderTheRead = false;
    onTrace = [&](const std::string& name) {
        if (name != kHmdPose || destroyer.joinable()) return;
        destroyer = std::thread([&] {
            application.reset();
            destroyed.store(true);
        });
        // Out of the registry: the destruction has begun. It must not end while this read is inside.
        EXPECT_TRUE(zirktest::eventually([&] { return !isLive(borrowed); }));
        destroyedUnderTheRead = zirktest::eventually([&] { return destroyed.load(); }, 300ms);
    };
    Zirk_Pose pose{};
    const EZKL_ErrorCode code = client->WaitForRenderPose(&pose);
    onTrace = nullptr;
    ASSERT_TRUE(destroyer.joinable()) << "the read never reached the application's headset";
    destroyer.join();
    EXPECT_FALSE(destroyedUnderTheRead) << "deleted under a read";
    EXPECT_EQ(code, kOk);
    EXPECT_EQ(pose.id, kApplicationPoseId);
    EXPECT_EQ(liveHeadsets(), 0u);
}

// Headsets made and destroyed over and over while clients on several threads wait for render poses: every
// wait gives a pose or a headset's own code, whichever headset it found, and nothing is used after it was
// freed (the sanitizer builds check that).
TEST_F(RenderPose, HeadsetsComeAndGoWhileClientsOnSeveralThreadsWait) {
    client = startDisconnected();
    second = startDisconnected();
    std::atomic<bool> stop{false};
    std::atomic<int> waits{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        ZirkCompositorClient& of = i % 2 == 0 ? *client : *second;
        waiters.emplace_back([&] {
            while (!stop.load()) {
                Zirk_Pose pose{};
                const EZKL_ErrorCode code = of.WaitForRenderPose(&pose);
                // An uninitialised application headset, or a view a loaded machine has not mapped yet.
                if (code != kOk && code != EZKL_ErrorCode::API_InitNotCalled && code != kNotMapped)
                    unexpected.fetch_add(1);
                waits.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        std::unique_ptr<Zirk::IZKLHeadset> made(Zirk::GetZKLHeadset());
        EXPECT_NE(made, nullptr);
        const int before = waits.load();
        // Some waits run while it lives.
        EXPECT_TRUE(zirktest::eventually([&] { return waits.load() > before + 2; }));
    }
    stop.store(true);
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_LE(liveHeadsets(), 1u) << "at most the clients' own headset is left";
}

class FailingInitialise : public RenderPose {
protected:
    void SetUp() override {
        autostartService = "maybe";
        RenderPose::SetUp();
    }
};

// A headset that cannot be initialised is deleted and the call fails; the next call tries again.
TEST_F(FailingInitialise, TheMadeHeadsetIsDeletedAndTheCallFails) {
    client = startDisconnected();
    const std::size_t mark = traceCalls().size();
    for (int call = 1; call <= 2; ++call) {
        Zirk_Pose pose = filledPose();
        EXPECT_EQ(client->WaitForRenderPose(&pose), EZKL_ErrorCode::API_General);
        EXPECT_TRUE(samePose(pose, filledPose()));
        EXPECT_EQ(linesWith(LogSeverity::Error,
                            "Unable to initialize WaitForRenderPose headset: EZKL_ErrorCode::UnknownError"),
                  static_cast<std::size_t>(call));
        EXPECT_EQ(liveHeadsets(), 0u);
        EXPECT_EQ(traceCallsOf(kWaitEnd, mark).size(), static_cast<std::size_t>(call));
    }
    EXPECT_EQ(linesWith(LogSeverity::Warning, kAdvice), 1u);
    Zirk_Pose last = filledPose();
    ASSERT_EQ(client->GetLastRenderPose(&last), kOk);
    EXPECT_TRUE(samePose(last, Zirk_Pose{}));
}

// --- errors of the pose read, and the last pose

TEST_F(RenderPose, AFailedPoseReadIsReturnedAndTheLastPoseKept) {
    client = startDisconnected();
    Zirk_Pose first{};
    ASSERT_EQ(poseFrom(*client, &first), kOk);
    service.setRecordError(kOrientation, static_cast<std::int32_t>(EZKL_ErrorCode::API_NotRegistered));
    Zirk_Pose pose = filledPose();
    EXPECT_EQ(poseFrom(*client, &pose), EZKL_ErrorCode::API_NotRegistered);
    EXPECT_TRUE(samePose(pose, filledPose())) << "the output is untouched";
    Zirk_Pose last = filledPose();
    ASSERT_EQ(client->GetLastRenderPose(&last), kOk);
    EXPECT_TRUE(samePose(last, first)) << describe(last);
}

TEST_F(RenderPose, TheLastPoseIsZeroBeforeAnyAndAsTheLastWaitGaveItAfter) {
    client = startDisconnected();
    const std::size_t served = service.received().size();
    Zirk_Pose last = filledPose();
    ASSERT_EQ(client->GetLastRenderPose(&last), kOk);
    EXPECT_TRUE(samePose(last, Zirk_Pose{})) << describe(last);
    EXPECT_EQ(client->GetLastRenderPose(nullptr), EZKL_ErrorCode::API_NullOutPointersOnly);
    EXPECT_EQ(liveHeadsets(), 0u) << "no headset for the last pose";
    EXPECT_EQ(service.received().size(), served);

    Zirk_Pose pose{};
    ASSERT_EQ(poseFrom(*client, &pose), kOk);
    ASSERT_EQ(client->GetLastRenderPose(&last), kOk);
    EXPECT_TRUE(samePose(last, pose)) << describe(last);
    EXPECT_EQ(last.orientation.x, 1.125f);
}

// The render poses of a child of fork. Without the test trace library, whose record of calls a child
// forked while another thread is inside it could not use. A thread is held inside the share of the clients'
// headset at the advice line, which the first wait without an application headset logs there.
std::atomic<bool> holdAtTheAdvice{false}, heldAtTheAdvice{false}, releaseFromTheAdvice{false};

void holdingSink(LogSeverity, const std::string& text) {
    if (text != kAdvice || !holdAtTheAdvice.exchange(false)) return;
    heldAtTheAdvice = true;
    while (!releaseFromTheAdvice) std::this_thread::sleep_for(1ms);
}

class ForkedRenderPose : public RenderPose {
protected:
    void SetUp() override {
        service.editRecord<SZKL_PoseRecord>(kOrientation, [](SZKL_PoseRecord& r) { fillPoseRecord(r, kClientPoseId, 1); });
        configure("RUNTIME_IPC_PORT=" + std::to_string(service.port()) + "\nAUTOSTART_SERVICE=FALSE\n");
    }
};

// A child of fork reads its clients' render poses from a headset of its own: the one the parent's clients
// share is served by threads the child does not have, and a thread of the parent may be inside the share
// at the fork. Here the parent's client waits for render poses on a thread of its own (no application
// headset), and a child is forked twice: while that thread is held inside the share, about to make the
// shared headset, and later while it keeps reading from it. Each child's client gets a pose within a
// bound, from a headset the child made.
TEST_F(ForkedRenderPose, AChildsClientsReadFromAHeadsetOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's runtime does not follow a fork made while other threads run";
#endif
    client = startDisconnected();
    holdAtTheAdvice = true;
    setLogSink(&holdingSink);
    std::atomic<bool> stop{false};
    std::atomic<int> parentPoses{0};
    std::thread waiter([&] {
        while (!stop) {
            Zirk_Pose pose{};
            if (client->WaitForRenderPose(&pose) == kOk) parentPoses.fetch_add(1);
        }
    });
    const auto childReadsFromItsOwn = [&](const char* when) {
        SCOPED_TRACE(when);
        zirktest::ChildProcess child([&](const zirktest::ChildChannel& test) -> int {
            setLogSink(nullptr);
            auto own = std::make_unique<ZirkCompositorClient>();
            Zirk_Pose pose{};
            const EZKL_ErrorCode code = poseFrom(*own, &pose);
            if (code != kOk) test.sendText("the child's client gave " + std::to_string(zirktest::codeOf(code)));
            if (code == kOk && pose.id != kClientPoseId) test.sendText("the child read " + describe(pose));
            if (liveHeadsets() != 1) test.sendText("the child's client read from a headset the child did not make");
            own.reset();
            return 0;
        });
        const zirktest::ChildResult result = child.finish(std::chrono::seconds(60));
        EXPECT_FALSE(result.timedOut) << "the child hung: " << result.describe();
        EXPECT_TRUE(result.exited && result.exitCode == 0) << result.describe();
        EXPECT_TRUE(result.reports.empty()) << ::testing::PrintToString(result.reports);
    };

    EXPECT_TRUE(zirktest::eventually([&] { return heldAtTheAdvice.load(); })) << "the waiting thread gave no advice";
    childReadsFromItsOwn("forked while a thread of the parent is about to make the shared headset");
    releaseFromTheAdvice = true;
    EXPECT_TRUE(zirktest::eventually([&] { return parentPoses.load() > 2; }));
    childReadsFromItsOwn("forked while a thread of the parent reads from the shared headset");
    stop = true;
    waiter.join();
    setLogSink(nullptr);
}

}  // namespace
