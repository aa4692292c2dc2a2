// The compositor's C interface against the fake compositor, the headset it is made from against a fake
// runtime service: the refusal of every handle the interface did not issue, what createCompositor and
// createLayer check themselves, each function reaching its operation, a frame of a Direct3D 11 texture from
// the application to what the compositor reads, and a destroy while another thread is inside a call.
#include "api/IZKLCompositor.h"
#include "api/IZKLHeadset.h"
#include "api/ZirkApi.h"
#include "DeclaredFunctions.h"
#include "RefusalLog.h"
#include "compositor/D3DApplication.h"
#include "compositor/SubmissionFixture.h"
#include "headset/DataRecords.h"

#include "RuntimeCommon/LogEntry.h"
#include "doubles/FakeRuntimeService.h"

#include "D3D11Fixture.h"
#include "WglTestContext.h"
#include "support/ApplicationGlContext.h"
#include "support/ControlsRestored.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using zirktest::expectRefusalLogged;
using zirktest::neverIssued;

using ::testing::IsEmpty;
using zirktest::CapturedLine;
using zirktest::ComRef;
using zirktest::D3DApplication;
using zirktest::SubmissionFixture;

constexpr Zirk_ClientCapabilities kAllStreams =
    Zirk_ClientCapabilities_Gaze | Zirk_ClientCapabilities_Orientation | Zirk_ClientCapabilities_Position;
constexpr Zirk_CompositorLayerCreateInfo kBaseLayer{Zirk_CompositorLayerType_Base, false, Zirk_AlphaMode_Auto, false,
                                                    false};
const std::string kCreatingClient = "Creating a compositor client (";
const std::string kDestroyingClient = "Destroying compositor client (";
const std::string kCreatingLayer = "Creating a layer of type: ";

// Room for the outputs of one call, filled with a pattern no function writes.
class Scratch {
public:
    static constexpr std::size_t kSlot = 1024;
    static constexpr unsigned char kPattern = 0xA5;

    Scratch() { std::memset(bytes_, kPattern, sizeof bytes_); }

    template <class T>
    T* at() {
        static_assert(sizeof(T) <= kSlot && alignof(T) <= alignof(std::max_align_t));
        return reinterpret_cast<T*>(bytes_);
    }
    bool untouched() const {
        return std::all_of(std::begin(bytes_), std::end(bytes_), [](unsigned char b) { return b == kPattern; });
    }

private:
    alignas(std::max_align_t) unsigned char bytes_[kSlot];
};

Zirk_Compositor* asCompositor(void* handle) { return static_cast<Zirk_Compositor*>(handle); }

// The fake compositor and a fake runtime service, both named in the test's configuration (with the lines of
// extraConfig()); every headset and compositor the test made is destroyed at its end.
class CompositorApi : public SubmissionFixture, public ::testing::Test {
protected:
    void SetUp() override {
        compositor.setLayerSize(kEye, kEye);
        configure("RUNTIME_IPC_PORT=" + std::to_string(service.port()) + "\nAUTOSTART_SERVICE=FALSE\n" +
                  extraConfig());
    }

    void TearDown() override {
        // Those destroyed already give 103; a create that reused an address comes after the handle it
        // replaced, so each object is deleted once.
        for (Zirk_Compositor* handle : compositors_) zirk_Compositor_destroy(handle);
        for (Zirk_Headset* handle : headsets_) zirk_Headset_destroy(handle);
    }

    virtual std::string extraConfig() const { return ""; }

    Zirk_Headset* createHeadset(Zirk_ClientCapabilities capabilities = kAllStreams) {
        Zirk_Headset* handle = nullptr;
        EXPECT_EQ(zirk_createHeadset(capabilities, &handle), Zirk_ErrorCode_None);
        if (handle != nullptr) headsets_.push_back(handle);
        return handle;
    }

    Zirk_Compositor* createCompositor(Zirk_Headset* headset) {
        Zirk_Compositor* handle = nullptr;
        EXPECT_EQ(zirk_Headset_createCompositor(headset, &handle), Zirk_ErrorCode_None);
        if (handle != nullptr) compositors_.push_back(handle);
        return handle;
    }

    // A compositor client made through the interface and connected to the fake.
    Zirk_Compositor* connectedCompositor() {
        Zirk_Headset* headset = createHeadset();
        Zirk_Compositor* handle = headset != nullptr ? createCompositor(headset) : nullptr;
        EXPECT_TRUE(handle != nullptr && becomesReady(handle));
        return handle;
    }

    // connectedCompositor() with one base layer, whose id and GUID the submission helpers use; null with a
    // failure noted when either cannot be made.
    Zirk_Compositor* compositorWithLayer() {
        Zirk_Compositor* handle = connectedCompositor();
        Zirk_CompositorLayer layer{};
        if (handle == nullptr || zirk_Compositor_createLayer(handle, &kBaseLayer, &layer) != Zirk_ErrorCode_None) {
            ADD_FAILURE() << "no compositor with a layer";
            return nullptr;
        }
        layerId = layer.layerId;
        guid = compositor.layers().at(0).guid;
        return handle;
    }

    static bool becomesReady(Zirk_Compositor* handle) {
        return zirktest::eventually([&] {
            bool ready = false;
            return zirk_Compositor_isReady(handle, &ready) == Zirk_ErrorCode_None && ready;
        });
    }

    // The requests other than heartbeats that the fake received from index `from` on, as text.
    std::vector<std::string> requestsSince(std::size_t from) const {
        const auto all = compositor.received();
        std::vector<std::string> kept;
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].type() != Zirk::HEARTBEAT) kept.push_back(all[i].request.ShortDebugString());
        return kept;
    }



    zirktest::FakeRuntimeService service;

private:
    std::vector<Zirk_Headset*> headsets_;
    std::vector<Zirk_Compositor*> compositors_;
};

// --- Every compositor function refuses the handles the interface did not issue

struct CompositorFunction {
    const char* name;
    Zirk_ErrorCode (*call)(void* handle, Scratch& out);
};

void PrintTo(const CompositorFunction& f, std::ostream* out) { *out << f.name; }

// A submission that a live client would act on: it names the first layer and carries no textures.
const Zirk_CompositorLayerSubmitInfo kSubmitFirstLayer = [] {
    Zirk_CompositorLayerSubmitInfo info{};
    info.layerId = 1;
    return info;
}();

const CompositorFunction kCompositorFunctions[] = {
    {"zirk_Compositor_destroy", [](void* h, Scratch&) { return zirk_Compositor_destroy(asCompositor(h)); }},
    {"zirk_Compositor_createLayer",
     [](void* h, Scratch& o) {
         return zirk_Compositor_createLayer(asCompositor(h), &kBaseLayer, o.at<Zirk_CompositorLayer>());
     }},
    {"zirk_Compositor_submit",
     [](void* h, Scratch&) { return zirk_Compositor_submit(asCompositor(h), &kSubmitFirstLayer, 1); }},
    {"zirk_Compositor_waitForRenderPose",
     [](void* h, Scratch& o) { return zirk_Compositor_waitForRenderPose(asCompositor(h), o.at<Zirk_Pose>()); }},
    {"zirk_Compositor_getLastRenderPose",
     [](void* h, Scratch& o) { return zirk_Compositor_getLastRenderPose(asCompositor(h), o.at<Zirk_Pose>()); }},
    {"zirk_Compositor_isReady",
     [](void* h, Scratch& o) { return zirk_Compositor_isReady(asCompositor(h), o.at<bool>()); }},
    {"zirk_Compositor_getAdapterId",
     [](void* h, Scratch& o) { return zirk_Compositor_getAdapterId(asCompositor(h), o.at<Zirk_AdapterId>()); }},
};

TEST(CompositorFunctionTable, ListsEveryDeclaredCompositorFunction) {
    const std::set<std::string> declared = zirktest::declaredFunctions(R"(zirk_Compositor_\w+)");
    std::set<std::string> listed;
    for (const CompositorFunction& f : kCompositorFunctions) listed.insert(f.name);
    EXPECT_EQ(listed, declared);
}

class RefusedCompositorHandles : public CompositorApi, public ::testing::WithParamInterface<CompositorFunction> {
protected:
    void SetUp() override {
        CompositorApi::SetUp();
        // The live objects are made before the one that is destroyed, so that none of them takes its address.
        headset = createHeadset();
        ASSERT_NE(headset, nullptr);
        live = createCompositor(headset);
        ASSERT_NE(live, nullptr);
        direct.reset(Zirk::GetZKLCompositor());
        ASSERT_NE(direct, nullptr);
        Zirk_Compositor* victim = createCompositor(headset);
        ASSERT_NE(victim, nullptr);
        ASSERT_EQ(zirk_Compositor_destroy(victim), Zirk_ErrorCode_None);
        destroyed = victim;
        // Connected, each with a layer: a call that reached either would send, write and create as a live
        // client does.
        ASSERT_TRUE(becomesReady(live));
        Zirk_CompositorLayer layer{};
        ASSERT_EQ(zirk_Compositor_createLayer(live, &kBaseLayer, &layer), Zirk_ErrorCode_None);
        ASSERT_TRUE(zirktest::eventually([&] {
            bool ready = false;
            return direct->IsReady(&ready) == EZKL_ErrorCode::None && ready;
        }));
        ASSERT_EQ(direct->CreateLayer(&kBaseLayer, &layer), EZKL_ErrorCode::None);
    }

    Zirk_Headset* headset = nullptr;
    Zirk_Compositor* live = nullptr;
    std::unique_ptr<Zirk::IZKLCompositor> direct;
    void* destroyed = nullptr;
};

TEST_P(RefusedCompositorHandles, GiveInvalidArgumentWithOneLineAndDoNothingElse) {
    const CompositorFunction& function = GetParam();
    const std::pair<const char*, void*> handles[] = {
        {"null", nullptr},
        {"never issued", neverIssued},
        {"destroyed", destroyed},
        {"made by GetZKLCompositor", direct.get()},
        {"a headset handle", headset},
    };
    for (const auto& [label, handle] : handles) {
        SCOPED_TRACE(label);
        Scratch out;
        log.clear();
        const std::size_t mark = compositor.received().size();

        EXPECT_EQ(function.call(handle, out), Zirk_ErrorCode_API_InvalidArgument);

        expectRefusalLogged(log, handle);
        EXPECT_TRUE(out.untouched());
        EXPECT_THAT(requestsSince(mark), IsEmpty());
        EXPECT_EQ(log.linesStartingWith(kDestroyingClient), 0u);
        EXPECT_EQ(compositor.layers().size(), 2u);
    }
    // None of the live objects was touched: each still answers as before.
    bool ready = false;
    EXPECT_EQ(zirk_Compositor_isReady(live, &ready), Zirk_ErrorCode_None);
    EXPECT_TRUE(ready);
    ready = false;
    EXPECT_EQ(direct->IsReady(&ready), EZKL_ErrorCode::None);
    EXPECT_TRUE(ready);
    Zirk_CompositorLayer layer{};
    EXPECT_EQ(direct->CreateLayer(&kBaseLayer, &layer), EZKL_ErrorCode::None);
    EXPECT_EQ(layer.layerId, 2);
    EXPECT_EQ(zirk_Headset_getHardwareInfo(headset, nullptr), Zirk_ErrorCode_API_NullOutPointersOnly);
}

INSTANTIATE_TEST_SUITE_P(EveryCompositorFunction, RefusedCompositorHandles, ::testing::ValuesIn(kCompositorFunctions),
                         [](const ::testing::TestParamInfo<CompositorFunction>& p) { return std::string(p.param.name); });

// --- createCompositor

TEST_F(CompositorApi, CreateCompositorRefusesHeadsetsTheInterfaceDidNotIssue) {
    Zirk_Headset* live = createHeadset();
    ASSERT_NE(live, nullptr);
    Zirk_Compositor* compositorHandle = createCompositor(live);
    ASSERT_NE(compositorHandle, nullptr);
    // Its connection's requests come from its own thread: all of them are in before any refusal is watched.
    ASSERT_TRUE(becomesReady(compositorHandle));
    const std::unique_ptr<Zirk::IZKLHeadset> direct(Zirk::GetZKLHeadset());
    ASSERT_NE(direct, nullptr);
    Zirk_Headset* destroyed = createHeadset();
    ASSERT_NE(destroyed, nullptr);
    ASSERT_EQ(zirk_Headset_destroy(destroyed), Zirk_ErrorCode_None);

    const std::pair<const char*, void*> handles[] = {
        {"null", nullptr},
        {"never issued", neverIssued},
        {"destroyed", destroyed},
        {"made by GetZKLHeadset", direct.get()},
        {"a compositor handle", compositorHandle},
    };
    for (const auto& [label, handle] : handles) {
        SCOPED_TRACE(label);
        Scratch out;
        log.clear();
        const std::size_t mark = compositor.received().size();

        EXPECT_EQ(zirk_Headset_createCompositor(static_cast<Zirk_Headset*>(handle), out.at<Zirk_Compositor*>()),
                  Zirk_ErrorCode_API_InvalidArgument);

        expectRefusalLogged(log, handle);
        EXPECT_TRUE(out.untouched());
        EXPECT_EQ(log.linesStartingWith(kCreatingClient), 0u);
        EXPECT_THAT(requestsSince(mark), IsEmpty());
    }
    EXPECT_TRUE(becomesReady(compositorHandle));
}

TEST_F(CompositorApi, CreateCompositorWithoutAnOutputMakesNoClient) {
    Zirk_Headset* headset = createHeadset();
    ASSERT_NE(headset, nullptr);
    log.clear();
    const std::size_t mark = compositor.received().size();

    EXPECT_EQ(zirk_Headset_createCompositor(headset, nullptr), Zirk_ErrorCode_API_NullOutPointersOnly);

    // A client logs its making before its thread connects.
    EXPECT_EQ(log.linesStartingWith(kCreatingClient), 0u);
    EXPECT_THAT(log.linesAt(LogSeverity::Error), IsEmpty());
    EXPECT_THAT(requestsSince(mark), IsEmpty());
}

TEST_F(CompositorApi, EachCreateMakesAClientOfItsOwn) {
    Zirk_Headset* headset = createHeadset();
    ASSERT_NE(headset, nullptr);
    Zirk_Compositor* first = createCompositor(headset);
    Zirk_Compositor* second = createCompositor(headset);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(log.linesStartingWith(kCreatingClient), 2u);
    ASSERT_TRUE(becomesReady(first));
    ASSERT_TRUE(becomesReady(second));
    // Each connected by itself.
    EXPECT_TRUE(compositor.waitFor(
        [](const zirktest::ReceivedCompositorRequest& r) { return r.type() == Zirk::NEW_CLIENT && !r.isLayer(); }, 2));

    EXPECT_EQ(zirk_Compositor_destroy(first), Zirk_ErrorCode_None);
    EXPECT_EQ(log.linesStartingWith(kDestroyingClient), 1u);

    // The other one goes on: its own layer numbers, its own readiness.
    bool ready = false;
    EXPECT_EQ(zirk_Compositor_isReady(second, &ready), Zirk_ErrorCode_None);
    EXPECT_TRUE(ready);
    Zirk_CompositorLayer layer{};
    EXPECT_EQ(zirk_Compositor_createLayer(second, &kBaseLayer, &layer), Zirk_ErrorCode_None);
    EXPECT_EQ(layer.layerId, 1);
    EXPECT_EQ(compositor.layers().size(), 1u);
    EXPECT_EQ(zirk_Compositor_isReady(first, &ready), Zirk_ErrorCode_API_InvalidArgument);
}

TEST_F(CompositorApi, AClientOutlivesTheHeadsetItWasMadeFrom) {
    Zirk_Headset* headset = createHeadset();
    ASSERT_NE(headset, nullptr);
    Zirk_Compositor* handle = createCompositor(headset);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(zirk_Headset_destroy(headset), Zirk_ErrorCode_None);

    EXPECT_TRUE(becomesReady(handle));
    Zirk_CompositorLayer layer{};
    EXPECT_EQ(zirk_Compositor_createLayer(handle, &kBaseLayer, &layer), Zirk_ErrorCode_None);
    EXPECT_EQ(layer.layerId, 1);
    Zirk_Pose last{};
    EXPECT_EQ(zirk_Compositor_getLastRenderPose(handle, &last), Zirk_ErrorCode_None);
    EXPECT_EQ(zirk_Compositor_waitForRenderPose(handle, nullptr), Zirk_ErrorCode_None);
    EXPECT_EQ(zirk_Compositor_destroy(handle), Zirk_ErrorCode_None);
}

// A client that cannot be made: its configuration holds a logging switch that is no bool.
class UnmadeClient : public CompositorApi {
protected:
    std::string extraConfig() const override { return "COMPOSITOR_CLIENT_DETAILED_LOGGING=sometimes\n"; }
};

TEST_F(UnmadeClient, GivesUnknownErrorAndNoHandle) {
    Zirk_Headset* headset = createHeadset();
    ASSERT_NE(headset, nullptr);
    log.clear();
    Scratch out;

    EXPECT_EQ(zirk_Headset_createCompositor(headset, out.at<Zirk_Compositor*>()), Zirk_ErrorCode_UnknownError);

    EXPECT_TRUE(out.untouched());
    const auto errors = log.linesAt(LogSeverity::Error);
    ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0].rfind("Error creating compositor client: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1], "Unknown error: GetZKLCompositor returned null");
}

// --- createLayer checks its record first

TEST_F(CompositorApi, CreateLayerWithoutARecordSendsNothing) {
    Zirk_Compositor* handle = connectedCompositor();
    ASSERT_NE(handle, nullptr);
    log.clear();
    const std::size_t mark = compositor.received().size();
    Scratch out;

    EXPECT_EQ(zirk_Compositor_createLayer(handle, nullptr, out.at<Zirk_CompositorLayer>()),
              Zirk_ErrorCode_API_NullInPointer);
    // Also before the output, which the client itself tests first.
    EXPECT_EQ(zirk_Compositor_createLayer(handle, nullptr, nullptr), Zirk_ErrorCode_API_NullInPointer);

    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(log.linesStartingWith(kCreatingLayer), 0u);
    EXPECT_THAT(requestsSince(mark), IsEmpty());
    EXPECT_THAT(log.linesAt(LogSeverity::Error), IsEmpty());
    EXPECT_THAT(compositor.layers(), IsEmpty());
}

// --- Each function reaches its own operation

TEST_F(CompositorApi, EachFunctionReachesItsOperation) {
    compositor.setAdapterLuid(0x89ABCDEFu, -7);
    compositor.setLayerSize(1200, 1080);
    // The headset reads its pose from whichever of the two streams is mapped first.
    const auto headPose = [](SZKL_PoseRecord& r) {
        r.id = 99;
        r.timestamp = 5555;
        SZKL_PoseEntry& head = r.entries[0];
        const float orientation[4] = {0.0f, 0.6f, 0.0f, 0.8f};
        const float position[3] = {0.1f, 1.6f, -0.3f};
        std::copy(orientation, orientation + 4, head.orientation);
        std::copy(position, position + 3, head.position);
        head.tracked = 1;
    };
    service.editRecord<SZKL_PoseRecord>(EZKL_DataType::Position, headPose);
    service.editRecord<SZKL_PoseRecord>(EZKL_DataType::Orientation, headPose);
    Zirk_Headset* headset = createHeadset();
    ASSERT_NE(headset, nullptr);
    Zirk_Compositor* handle = createCompositor(headset);
    ASSERT_NE(handle, nullptr);

    EXPECT_TRUE(becomesReady(handle));
    EXPECT_EQ(zirk_Compositor_isReady(handle, nullptr), Zirk_ErrorCode_API_NullOutPointersOnly);

    // Before any pose the last render pose is all zero.
    Zirk_Pose last;
    std::memset(&last, 0xA5, sizeof last);
    EXPECT_EQ(zirk_Compositor_getLastRenderPose(handle, &last), Zirk_ErrorCode_None);
    const Zirk_Pose zero{};
    EXPECT_EQ(std::memcmp(&last, &zero, sizeof last), 0);
    EXPECT_EQ(zirk_Compositor_getLastRenderPose(handle, nullptr), Zirk_ErrorCode_API_NullOutPointersOnly);

    Zirk_AdapterId adapter{1, 2};
    // The request waits 50 ms for its reply, which a loaded machine can miss (9000, the output left alone).
    Zirk_ErrorCode adapterCode = Zirk_ErrorCode_UnknownError;
    zirktest::eventually([&] {
        adapterCode = zirk_Compositor_getAdapterId(handle, &adapter);
        return adapterCode != Zirk_ErrorCode_UnknownError;
    });
    EXPECT_EQ(adapterCode, Zirk_ErrorCode_None);
    EXPECT_EQ(adapter.lowPart, 0x89ABCDEFu);
    EXPECT_EQ(adapter.highPart, -7);
    EXPECT_EQ(zirk_Compositor_getAdapterId(handle, nullptr), Zirk_ErrorCode_API_NullOutPointersOnly);

    Zirk_CompositorLayer layer{};
    EXPECT_EQ(zirk_Compositor_createLayer(handle, &kBaseLayer, &layer), Zirk_ErrorCode_None);
    EXPECT_EQ(layer.layerId, 1);
    EXPECT_EQ(layer.idealResolutionPerEye.x, 1200);
    EXPECT_EQ(layer.idealResolutionPerEye.y, 1080);
    ASSERT_EQ(compositor.layers().size(), 1u);
    EXPECT_EQ(zirk_Compositor_createLayer(handle, &kBaseLayer, nullptr), Zirk_ErrorCode_API_NullOutPointersOnly);
    EXPECT_EQ(compositor.layers().size(), 1u);

    // submit: the same code as a refused handle, told apart by the client's own line.
    log.clear();
    EXPECT_EQ(zirk_Compositor_submit(handle, &kSubmitFirstLayer, 0), Zirk_ErrorCode_API_InvalidArgument);
    EXPECT_EQ(linesWith(LogSeverity::Warning, "Group submitted with layerCount set to 0."), 1u);
    EXPECT_EQ(zirk_Compositor_submit(handle, nullptr, 1), Zirk_ErrorCode_API_NullInPointer);
    EXPECT_EQ(linesWith(LogSeverity::Warning, "IZKLCompositor::SubmitGroup called with null"), 1u);
    EXPECT_EQ(log.linesStartingWith("Invalid object: "), 0u);

    EXPECT_EQ(zirk_Compositor_waitForRenderPose(handle, nullptr), Zirk_ErrorCode_None);
    // The pose is the application's headset's; 7 while its stream is not mapped yet.
    Zirk_Pose rendered{};
    Zirk_ErrorCode poseCode = Zirk_ErrorCode_Connect_NotConnected;
    zirktest::eventually([&] {
        poseCode = zirk_Compositor_waitForRenderPose(handle, &rendered);
        return poseCode != Zirk_ErrorCode_Connect_NotConnected;
    });
    ASSERT_EQ(poseCode, Zirk_ErrorCode_None);
    EXPECT_EQ(rendered.id, 99u);
    EXPECT_EQ(rendered.timestamp, 5555u);
    EXPECT_FLOAT_EQ(rendered.orientation.y, 0.6f);
    EXPECT_FLOAT_EQ(rendered.position.y, 1.6f);

    // The pose handed out is kept as the last one.
    EXPECT_EQ(zirk_Compositor_getLastRenderPose(handle, &last), Zirk_ErrorCode_None);
    EXPECT_EQ(std::memcmp(&last, &rendered, sizeof last), 0);
}

// --- Many threads

TEST_F(CompositorApi, CallsOnOneHandleRunWhileOtherClientsComeAndGo) {
    Zirk_Headset* headset = createHeadset();
    ASSERT_NE(headset, nullptr);
    Zirk_Compositor* shared = createCompositor(headset);
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(becomesReady(shared));

    std::mutex mutex;
    std::vector<std::string> unexpected;
    auto note = [&](const char* what, Zirk_ErrorCode code, Zirk_ErrorCode expected) {
        if (code == expected) return;
        std::lock_guard<std::mutex> lock(mutex);
        unexpected.push_back(std::string(what) + " gave " + std::to_string(code));
    };

    std::atomic<bool> churning{true};
    auto reader = [&] {
        do {
            bool ready = false;
            Zirk_Pose last{};
            note("isReady", zirk_Compositor_isReady(shared, &ready), Zirk_ErrorCode_None);
            note("getLastRenderPose", zirk_Compositor_getLastRenderPose(shared, &last), Zirk_ErrorCode_None);
        } while (churning.load());
    };
    auto churner = [&] {
        for (int round = 0; round < 5; ++round) {
            Zirk_Compositor* own = nullptr;
            note("createCompositor", zirk_Headset_createCompositor(headset, &own), Zirk_ErrorCode_None);
            if (own == nullptr) continue;
            bool ready = false;
            Zirk_Pose last{};
            note("isReady (own)", zirk_Compositor_isReady(own, &ready), Zirk_ErrorCode_None);
            note("getLastRenderPose (own)", zirk_Compositor_getLastRenderPose(own, &last), Zirk_ErrorCode_None);
            note("destroy", zirk_Compositor_destroy(own), Zirk_ErrorCode_None);
            note("isReady (own, destroyed)", zirk_Compositor_isReady(own, &ready), Zirk_ErrorCode_API_InvalidArgument);
        }
    };

    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
    std::vector<std::thread> churners;
    for (int i = 0; i < 2; ++i) churners.emplace_back(churner);
    for (auto& thread : churners) thread.join();
    churning = false;
    for (auto& thread : readers) thread.join();

    EXPECT_THAT(unexpected, IsEmpty());
    EXPECT_EQ(log.linesStartingWith(kCreatingClient), 11u);
    EXPECT_EQ(log.linesStartingWith(kDestroyingClient), 10u);
}

// --- A frame from the application's texture to what the compositor reads

TEST_F(CompositorApi, AFrameOfADirect3DTextureReachesTheCompositor) {
    Zirk_Compositor* handle = connectedCompositor();
    ASSERT_NE(handle, nullptr);
    Zirk_CompositorLayer layer{};
    ASSERT_EQ(zirk_Compositor_createLayer(handle, &kBaseLayer, &layer), Zirk_ErrorCode_None);
    ASSERT_EQ(layer.idealResolutionPerEye.x, kEye);
    layerId = layer.layerId;
    guid = compositor.layers().at(0).guid;
    D3DApplication app;

    Zirk_CompositorLayerSubmitInfo info = entry(app.eyeTexture(), app.eyeTexture());
    ASSERT_EQ(zirk_Compositor_submit(handle, &info, 1), Zirk_ErrorCode_None);
    // The flip waits for the application's device; the next wait for a pose completes it.
    EXPECT_EQ(bufferIndex(), 0);
    ASSERT_EQ(zirk_Compositor_waitForRenderPose(handle, nullptr), Zirk_ErrorCode_None);
    EXPECT_EQ(bufferIndex(), 1);
    const auto frame = compositor.readCompletedFrame(guid);
    EXPECT_EQ(frame.completedBuffer, 0);
    EXPECT_EQ(frame.eyes[0].frameNumber, 1u);
    EXPECT_EQ(frame.eyes[1].frameNumber, 2u);
    for (const auto& eye : frame.eyes) expectPose(eye.pose, pose);
    expectEyesShowTheImage(compositor.readCompletedPixels(guid));

    Zirk_CompositorLayerSubmitInfo next = entry(app.eyeTexture(), app.eyeTexture());
    next.pose.id = 4712;
    ASSERT_EQ(zirk_Compositor_submit(handle, &next, 1), Zirk_ErrorCode_None);
    ASSERT_EQ(zirk_Compositor_waitForRenderPose(handle, nullptr), Zirk_ErrorCode_None);
    const auto second = compositor.readCompletedFrame(guid);
    EXPECT_EQ(second.completedBuffer, 1);
    EXPECT_EQ(second.eyes[0].frameNumber, 3u);
    EXPECT_EQ(second.eyes[1].frameNumber, 4u);
    EXPECT_EQ(second.eyes[0].pose.id, 4712u);
    expectEyesShowTheImage(compositor.readCompletedPixels(guid));
}

// An application drawing with a context it made itself, through EGL or GLX: its frames reach the compositor
// through the C interface, upright.
class ApplicationContextFrames : public CompositorApi, public ::testing::WithParamInterface<zirktest::AppGlApi> {};

TEST_P(ApplicationContextFrames, ReachTheCompositorUpright) {
    std::unique_ptr<zirktest::XvfbServer> xServer;
    if (GetParam() == zirktest::AppGlApi::Glx) {
        xServer = std::make_unique<zirktest::XvfbServer>();
        if (!xServer->running()) GTEST_SKIP() << "no X server for GLX: " << xServer->whyNotRunning();
    }
    zirktest::ApplicationGlContext application(GetParam(), xServer ? xServer->display() : std::string());
    ASSERT_EQ(application.error(), "");
    const GLuint texture = zirktest::applicationGlTexture(2 * kEye, kEye, sideBySideTopRowFirst(), GL_LINEAR);
    Zirk_GLTexture record{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, texture, nullptr};

    Zirk_Compositor* handle = compositorWithLayer();
    ASSERT_NE(handle, nullptr);
    for (int frame = 0; frame < 2; ++frame) {
        Zirk_CompositorLayerSubmitInfo info = entry(&record.parent, &record.parent);
        ASSERT_EQ(zirk_Compositor_submit(handle, &info, 1), Zirk_ErrorCode_None);
        ASSERT_EQ(zirk_Compositor_waitForRenderPose(handle, nullptr), Zirk_ErrorCode_None);
        EXPECT_EQ(application.current(), application.mine());
        expectEyesShowTheImage(compositor.readCompletedPixels(guid));
    }
    // Its back end lives on the application's context: it goes first.
    EXPECT_EQ(zirk_Compositor_destroy(handle), Zirk_ErrorCode_None);
}

INSTANTIATE_TEST_SUITE_P(CompositorApi, ApplicationContextFrames,
                         ::testing::Values(zirktest::AppGlApi::Egl, zirktest::AppGlApi::Glx),
                         [](const auto& param) { return std::string(zirktest::nameOf(param.param)); });

// A frame whose copy into the shared texture fails gives UnknownError at the C interface, with the line that
// says why, and reaches nothing; the next frame arrives as drawn.
TEST_F(CompositorApi, AFailedCopyOfAnOpenGlFrameGivesUnknownErrorAndTheNextArrives) {
    const zirktest::InjectedFailuresCleared cleared;
    zirktest::ApplicationGlContext application(zirktest::AppGlApi::Egl, std::string());
    ASSERT_EQ(application.error(), "");
    const GLuint texture = zirktest::applicationGlTexture(2 * kEye, kEye, sideBySideTopRowFirst(), GL_LINEAR);
    Zirk_GLTexture record{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, texture, nullptr};
    Zirk_Compositor* handle = compositorWithLayer();
    ASSERT_NE(handle, nullptr);
    Zirk_CompositorLayerSubmitInfo info = entry(&record.parent, &record.parent);

    win32::testing::failNextCalls("wglDXUnlockObjectsNV", win32::ERROR_BUSY);
    EXPECT_EQ(zirk_Compositor_submit(handle, &info, 1), Zirk_ErrorCode_UnknownError);
    EXPECT_EQ(log.linesStartingWith(
                  "Error submitting: Rendering error: Unable to unlock texture: Failed to unlock gl d3d texture: 170"),
              1u);
    EXPECT_EQ(bufferIndex(), 0);

    ASSERT_EQ(zirk_Compositor_submit(handle, &info, 1), Zirk_ErrorCode_None);
    ASSERT_EQ(zirk_Compositor_waitForRenderPose(handle, nullptr), Zirk_ErrorCode_None);
    EXPECT_EQ(bufferIndex(), 1);
    expectEyesShowTheImage(compositor.readCompletedPixels(guid));
    // Its back end lives on the application's context: it goes first.
    EXPECT_EQ(zirk_Compositor_destroy(handle), Zirk_ErrorCode_None);
}

// --- destroy

// Every log line of the process while it lives; a thread that sets holdNextLine is kept inside whatever
// logs its next line until the gate opens.
thread_local bool holdNextLine = false;

struct HeldLines {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;  // "mark: " + text for the test's own marks
    std::string heldText;
    bool held = false;
    bool open = false;
};

// Never destroyed: the clients' threads may log until the process ends.
HeldLines& heldLines() {
    static auto* lines = new HeldLines;
    return *lines;
}

void holdingSink(LogSeverity, const std::string& text) {
    HeldLines& s = heldLines();
    const bool hold = holdNextLine;
    holdNextLine = false;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.lines.push_back(text);
    if (hold) {
        s.held = true;
        s.heldText = text;
    }
    s.changed.notify_all();
    if (hold) s.changed.wait(lock, [&] { return s.open; });
}

// Installs the holding sink in place of the fixture's capture; opens the gate however the test ends.
class LineGate {
public:
    LineGate() { setLogSink(&holdingSink); }
    ~LineGate() {
        open();
        setLogSink(nullptr);
    }
    LineGate(const LineGate&) = delete;
    LineGate& operator=(const LineGate&) = delete;

    void open() {
        {
            std::lock_guard<std::mutex> lock(heldLines().mutex);
            heldLines().open = true;
        }
        heldLines().changed.notify_all();
    }
    bool waitUntilHeld() const {
        std::unique_lock<std::mutex> lock(heldLines().mutex);
        return heldLines().changed.wait_for(lock, std::chrono::seconds(20), [] { return heldLines().held; });
    }
    std::string heldText() const {
        std::lock_guard<std::mutex> lock(heldLines().mutex);
        return heldLines().heldText;
    }
    bool waitForLine(const std::string& start, std::chrono::milliseconds limit) const {
        std::unique_lock<std::mutex> lock(heldLines().mutex);
        return heldLines().changed.wait_for(lock, limit, [&] { return indexLocked(start) < heldLines().lines.size(); });
    }
    void mark(const std::string& text) {
        std::lock_guard<std::mutex> lock(heldLines().mutex);
        heldLines().lines.push_back("mark: " + text);
    }
    std::size_t indexOf(const std::string& start) const {
        std::lock_guard<std::mutex> lock(heldLines().mutex);
        return indexLocked(start);
    }
    std::size_t count(const std::string& start) const {
        std::lock_guard<std::mutex> lock(heldLines().mutex);
        const auto& lines = heldLines().lines;
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
    }

private:
    static std::size_t indexLocked(const std::string& start) {
        const auto& lines = heldLines().lines;
        return static_cast<std::size_t>(std::find_if(lines.begin(), lines.end(),
                                                     [&](const std::string& l) { return l.rfind(start, 0) == 0; }) -
                                        lines.begin());
    }
};

// With the timing log on, each operation logs its first line from inside the client, on the caller's thread.
class DestroyDuringACall : public CompositorApi {
protected:
    std::string extraConfig() const override { return "COMPOSITOR_CLIENT_DETAILED_LOGGING=TRUE\n"; }
};

TEST_F(DestroyDuringACall, WaitsUntilTheCallHasReturned) {
    Zirk_Compositor* handle = connectedCompositor();
    ASSERT_NE(handle, nullptr);
    Zirk_CompositorLayer layer{};
    ASSERT_EQ(zirk_Compositor_createLayer(handle, &kBaseLayer, &layer), Zirk_ErrorCode_None);

    LineGate gate;
    Zirk_ErrorCode waitCode = -1;
    Zirk_ErrorCode destroyCode = -1;
    std::atomic<bool> destroyReturned{false};
    std::thread waiter;
    std::thread destroyer;
    const auto joinAll = [&] {
        gate.open();
        if (waiter.joinable()) waiter.join();
        if (destroyer.joinable()) destroyer.join();
    };
    struct Joiner {
        std::function<void()> join;
        ~Joiner() { join(); }
    } joiner{joinAll};

    waiter = std::thread([&] {
        holdNextLine = true;
        waitCode = zirk_Compositor_waitForRenderPose(handle, nullptr);
    });
    ASSERT_TRUE(gate.waitUntilHeld());
    const std::string held = gate.heldText();
    ASSERT_EQ(held.rfind("__client_timing__ ", 0), 0u) << held;
    ASSERT_NE(held.find(": WaitForRenderPoseStart"), std::string::npos) << held;
    destroyer = std::thread([&] {
        destroyCode = zirk_Compositor_destroy(handle);
        destroyReturned = true;
    });

    // From the moment the destroy begins every call with the handle is refused, a second destroy at once.
    bool ready = false;
    EXPECT_TRUE(zirktest::eventually(
        [&] { return zirk_Compositor_isReady(handle, &ready) == Zirk_ErrorCode_API_InvalidArgument; }));
    EXPECT_EQ(zirk_Compositor_destroy(handle), Zirk_ErrorCode_API_InvalidArgument);
    // The client stays: its destructor has not begun. Only a destroy that does not wait shows within this
    // time; one that waits passes however long it is.
    EXPECT_FALSE(gate.waitForLine(kDestroyingClient, std::chrono::milliseconds(300)));
    EXPECT_FALSE(destroyReturned.load());

    gate.mark("gate opens");
    joinAll();
    EXPECT_EQ(waitCode, Zirk_ErrorCode_None);
    EXPECT_EQ(destroyCode, Zirk_ErrorCode_None);
    EXPECT_LT(gate.indexOf("mark: gate opens"), gate.indexOf(kDestroyingClient));
    EXPECT_EQ(gate.count(kDestroyingClient), 1u);
    EXPECT_EQ(zirk_Compositor_getLastRenderPose(handle, nullptr), Zirk_ErrorCode_API_InvalidArgument);
}

}  // namespace
