// Layers against the fake compositor: what CreateLayer announces, its failures, the ids, the frame-sync
// event, LockLayer and UnlockLayer on the block's lock word, and re-adding the layers after a restart.
#include "compositor/ClientLayerBlock.h"
#include "compositor/CompositorClientFixture.h"
#include "support/LockedObject.h"
#include "support/SyscallHold.h"

#include "platform/FileMappings.h"

#include "RuntimeCommon/SystemUtils.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <regex>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using zirktest::CompositorDetail;
using zirktest::CompositorReply;

class CompositorLayers : public zirktest::FakeCompositorClientFixture, public ::testing::Test {
protected:
    void SetUp() override {
        configure();
        start();
        ASSERT_TRUE(connects());
    }

    EZKL_ErrorCode create(Zirk_CompositorLayer* out, std::int32_t type = Zirk_CompositorLayerType_Base,
                          Zirk_AlphaMode alpha = Zirk_AlphaMode_Auto) {
        Zirk_CompositorLayerCreateInfo info{type, false, alpha, false, false};
        return client->CreateLayer(&info, out);
    }

    // Creates a layer and gives its GUID.
    std::string createdGuid() {
        Zirk_CompositorLayer out{};
        EXPECT_EQ(create(&out), EZKL_ErrorCode::None);
        return compositor.layers().back().guid;
    }

    template <typename T>
    T blockValue(const std::string& guid, std::size_t offset) {
        const std::vector<std::uint8_t> bytes = compositor.layerBytes(guid);
        T value{};
        std::memcpy(&value, bytes.data() + offset, sizeof(value));
        return value;
    }
    std::uint8_t bufferIndex(const std::string& guid) {
        return blockValue<std::uint8_t>(guid, zirktest::kLayerBufferIndexOffset);
    }
    std::uint32_t lockWord(const std::string& guid) {
        return blockValue<std::uint32_t>(guid, zirktest::kLayerLockOffset);
    }

    std::size_t layerRequests() { return compositor.received(Zirk::NEW_CLIENT).size() - connectRequests(); }
    std::size_t connectRequests() {
        std::size_t count = 0;
        for (const auto& r : compositor.received(Zirk::NEW_CLIENT)) count += r.isLayer() ? 0 : 1;
        return count;
    }
};

struct BlendingCase {
    std::int32_t type;
    Zirk_AlphaMode alpha;
    bool disableTimeWarp, disableFading, disableDistortion;
    bool disableBlending;
};

TEST_F(CompositorLayers, AnnouncesEachLayerWithItsSettingsAndTheBlendingItsAlphaModeGives) {
    const BlendingCase cases[] = {
        {Zirk_CompositorLayerType_Base, Zirk_AlphaMode_Auto, true, false, false, true},
        {Zirk_CompositorLayerType_Overlay, Zirk_AlphaMode_Auto, false, true, false, false},
        {Zirk_CompositorLayerType_Diagnostic, Zirk_AlphaMode_Auto, false, false, true, false},
        {Zirk_CompositorLayerType_Base, Zirk_AlphaMode_One, false, false, false, true},
        {Zirk_CompositorLayerType_Overlay, Zirk_AlphaMode_One, true, true, true, true},
        {Zirk_CompositorLayerType_Base, Zirk_AlphaMode_Sample, false, false, false, false},
        {Zirk_CompositorLayerType_Diagnostic, Zirk_AlphaMode_Sample, false, false, false, false},
        {Zirk_CompositorLayerType_Base, 7, false, false, false, false},
    };
    const std::regex lowerGuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::int32_t expectedId = 1;
    for (const BlendingCase& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + ", alpha " + std::to_string(c.alpha));
        Zirk_CompositorLayerCreateInfo info{c.type, c.disableTimeWarp, c.alpha, c.disableFading, c.disableDistortion};
        Zirk_CompositorLayer out{};
        ASSERT_EQ(client->CreateLayer(&info, &out), EZKL_ErrorCode::None);
        EXPECT_EQ(out.layerId, expectedId++);

        const zirktest::ReceivedCompositorRequest sent = compositor.received(Zirk::NEW_CLIENT).back();
        ASSERT_TRUE(sent.isLayer());
        const auto& request = sent.request;
        EXPECT_TRUE(std::regex_match(request.clientguid(), lowerGuid)) << request.clientguid();
        EXPECT_EQ(request.processid(), currentProcessId());
        EXPECT_EQ(request.protocolversion(), 18);
        const auto& clientInfo = request.clientinfo();
        EXPECT_EQ(clientInfo.protocolversion(), 18);
        EXPECT_EQ(static_cast<std::int32_t>(clientInfo.clienttype()), c.type);
        EXPECT_EQ(clientInfo.clientapi(), Zirk::DIRECTX);
        EXPECT_EQ(clientInfo.disabletimewarp(), c.disableTimeWarp);
        EXPECT_EQ(clientInfo.disableblending(), c.disableBlending);
        EXPECT_EQ(clientInfo.disablefading(), c.disableFading);
        EXPECT_EQ(clientInfo.disabledistortion(), c.disableDistortion);
        EXPECT_TRUE(log.waitForText(LogSeverity::Debug, "Creating a layer of type: " + std::to_string(c.type) +
                                                            " with guid: " + request.clientguid()));
    }
}

TEST_F(CompositorLayers, RefusesBadArgumentsBeforeAnythingIsSent) {
    Zirk_CompositorLayerCreateInfo info{Zirk_CompositorLayerType_Base, false, Zirk_AlphaMode_Auto, false, false};
    SZKL_CompositorLayerCreateInfo internal{Zirk_CompositorLayerType_Overlay, false, false, false, false};
    SZKL_CompositorLayerCreateInfo unknownType{65537, false, false, false, false};
    Zirk_CompositorLayer out{42, {43, 44}};
    const std::size_t before = layerRequests();

    EXPECT_EQ(client->CreateLayer(static_cast<const Zirk_CompositorLayerCreateInfo*>(nullptr), &out),
              EZKL_ErrorCode::API_NullInPointer);
    EXPECT_EQ(client->CreateLayer(&info, nullptr), EZKL_ErrorCode::API_NullOutPointersOnly);
    EXPECT_EQ(client->CreateLayer(static_cast<const SZKL_CompositorLayerCreateInfo*>(nullptr), nullptr),
              EZKL_ErrorCode::API_NullOutPointersOnly);
    EXPECT_EQ(client->CreateLayer(static_cast<const SZKL_CompositorLayerCreateInfo*>(nullptr), &out),
              EZKL_ErrorCode::API_NullInPointer);
    EXPECT_EQ(client->CreateLayer(&internal, nullptr), EZKL_ErrorCode::API_NullOutPointersOnly);
    EXPECT_EQ(client->CreateLayer(&unknownType, &out), EZKL_ErrorCode::API_InvalidArgument);
    info.type = -1;
    EXPECT_EQ(client->CreateLayer(&info, &out), EZKL_ErrorCode::API_InvalidArgument);

    EXPECT_EQ(layerRequests(), before);
    EXPECT_EQ(out.layerId, 42);
    EXPECT_EQ(out.idealResolutionPerEye.x, 43);
    EXPECT_EQ(out.idealResolutionPerEye.y, 44);
}

struct CreateFailure {
    const char* name;
    std::function<void(zirktest::FakeCompositor&)> arrange;
    std::string errorLine;  // after "CreateLayer: "
};

void PrintTo(const CreateFailure& c, std::ostream* os) { *os << c.name; }

class CreateLayerFailure : public CompositorLayers, public ::testing::WithParamInterface<CreateFailure> {};

// A failed layer leaves nothing behind: no output, no id used, no frame-sync event.
TEST_P(CreateLayerFailure, Returns9000WithItsReasonAndUsesNoId) {
    const CreateFailure& c = GetParam();
    c.arrange(compositor);
    Zirk_CompositorLayer out{42, {43, 44}};
    EXPECT_EQ(create(&out), EZKL_ErrorCode::UnknownError);
    EXPECT_EQ(out.layerId, 42);
    EXPECT_EQ(out.idealResolutionPerEye.x, 43);
    EXPECT_TRUE(log.waitForText(LogSeverity::Error, "CreateLayer: " + c.errorLine));
    EXPECT_FALSE(client->frameSyncSignal()->IsValid());

    compositor.clearScripts();
    compositor.setLayerSize(640, 480);
    ASSERT_EQ(create(&out), EZKL_ErrorCode::None);
    EXPECT_EQ(out.layerId, 1);
    EXPECT_EQ(out.idealResolutionPerEye.x, 640);
    EXPECT_EQ(out.idealResolutionPerEye.y, 480);
}

CompositorReply editedLayerReply(std::function<void(Zirk::CompositorServiceReply&)> edit) {
    return CompositorReply::ok().with(std::move(edit));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CreateLayerFailure,
    ::testing::Values(
        CreateFailure{"Refused",
                      [](zirktest::FakeCompositor& f) {
                          f.script(Zirk::NEW_CLIENT, CompositorReply::refuse(Zirk::CompositorServiceReply::INVALID_CLIENT_INFO));
                      },
                      "Service refused connection"},
        CreateFailure{"NoAnswer", [](zirktest::FakeCompositor& f) { f.script(Zirk::NEW_CLIENT, CompositorReply::drop()); },
                      "Service refused connection"},
        CreateFailure{"AlreadyInUse",
                      [](zirktest::FakeCompositor& f) {
                          f.script(Zirk::NEW_CLIENT, CompositorReply::refuse(Zirk::CompositorServiceReply::SERVICE_ALREADY_IN_USE));
                      },
                      "Layer already exists within compositor, skipping."},
        CreateFailure{"AnotherGuid",
                      [](zirktest::FakeCompositor& f) {
                          f.script(Zirk::NEW_CLIENT, editedLayerReply([](Zirk::CompositorServiceReply& r) {
                                       r.set_responsestring("someone-else");
                                   }));
                      },
                      "Service did not reply with requested guid "},
        CreateFailure{"NoBlockName",
                      [](zirktest::FakeCompositor& f) {
                          f.script(Zirk::NEW_CLIENT, editedLayerReply([](Zirk::CompositorServiceReply& r) {
                                       r.clear_sharedmemaddr();
                                   }));
                      },
                      "No mem location returned for client: "},
        CreateFailure{"NoSuchBlock",
                      [](zirktest::FakeCompositor& f) {
                          f.script(Zirk::NEW_CLIENT, editedLayerReply([](Zirk::CompositorServiceReply& r) {
                                       r.set_sharedmemaddr("zirk-test-no-such-block");
                                   }));
                      },
                      "OpenFileMapping"},
        CreateFailure{"ZeroWidth", [](zirktest::FakeCompositor& f) { f.setLayerSize(0, 720); },
                      "Invalid resolution: 0, 720"},
        CreateFailure{"NegativeHeight", [](zirktest::FakeCompositor& f) { f.setLayerSize(640, -1); },
                      "Invalid resolution: 640, -1"},
        CreateFailure{"TooWide", [](zirktest::FakeCompositor& f) { f.setLayerSize(16385, 720); },
                      "Invalid resolution: 16385, 720"},
        CreateFailure{"TooHigh", [](zirktest::FakeCompositor& f) { f.setLayerSize(640, 1 << 30); },
                      "Invalid resolution: 640, 1073741824"}),
    [](const ::testing::TestParamInfo<CreateFailure>& param) { return std::string(param.param.name); });

// A compositor names a block that it keeps locked exclusively (hung in the middle of removing it, or
// hostile): the layer's creation gives up after the platform's bound instead of waiting for ever.
TEST_F(CompositorLayers, ABlockThePeerKeepsLockedFailsTheLayer) {
    const std::string name = "zirk-test-locked-block-" + std::to_string(currentProcessId());
    const std::string posixName = "/zirk.map.l." + name;
    const int fd = zirktest::makeLockedObject(posixName, static_cast<off_t>(zirktest::kLayerBlockSize));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct Cleanup {
        int fd;
        std::string posixName;
        ~Cleanup() {
            ::close(fd);
            ::shm_unlink(posixName.c_str());
        }
    } cleanup{fd, posixName};
    compositor.script(Zirk::NEW_CLIENT,
                      editedLayerReply([name](Zirk::CompositorServiceReply& r) { r.set_sharedmemaddr(name); }));
    auto created = std::async(std::launch::async, [&] {
        Zirk_CompositorLayer out{};
        return create(&out);
    });
    // Only a wait without a bound takes this long; the lock is let go then, so that the call ends.
    if (created.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the layer waits for the lock for ever";
        ::flock(fd, LOCK_UN);
    }
    EXPECT_EQ(created.get(), EZKL_ErrorCode::UnknownError);
    EXPECT_TRUE(log.waitForText(LogSeverity::Error, "CreateLayer: OpenFileMapping"));
}

TEST_F(CompositorLayers, TheLargestSideIsAccepted) {
    compositor.setLayerSize(16384, 1);
    Zirk_CompositorLayer out{};
    ASSERT_EQ(create(&out), EZKL_ErrorCode::None);
    EXPECT_EQ(out.idealResolutionPerEye.x, 16384);
    EXPECT_EQ(out.idealResolutionPerEye.y, 1);
}

// The first layer names the event the client waits on; a later one does not change it.
TEST_F(CompositorLayers, TheFirstLayerNamesTheFrameSyncEvent) {
    compositor.pauseFrames();
    Zirk_CompositorLayer first{}, second{};
    ASSERT_EQ(create(&first), EZKL_ErrorCode::None);
    const std::string firstGuid = compositor.layers().at(0).guid;
    compositor.setLayerSize(1000, 800);
    ASSERT_EQ(create(&second, Zirk_CompositorLayerType_Overlay), EZKL_ErrorCode::None);
    EXPECT_EQ(first.layerId, 1);
    EXPECT_EQ(second.layerId, 2);
    EXPECT_EQ(second.idealResolutionPerEye.x, 1000);
    EXPECT_EQ(second.idealResolutionPerEye.y, 800);

    const std::shared_ptr<SyncSignal> frameSync = client->frameSyncSignal();
    ASSERT_TRUE(frameSync->IsValid());
    auto waiting = std::async(std::launch::async, [&] { return frameSync->Wait(20000); });
    ASSERT_TRUE(zirktest::eventually([&] { return frameSync->IsWaiting(); }));
    SyncSignal::Open("Global\\" + firstGuid + "_frameSync").Signal();
    EXPECT_EQ(waiting.get(), SyncWaitResult::Signalled);
}

// Two applications against one compositor, each client waiting on the event of its own first layer: every
// frame of the compositor releases both.
TEST_F(CompositorLayers, EveryClientsFrameSyncEventIsSignalled) {
    compositor.pauseFrames();
    Zirk_CompositorLayer layer{};
    ASSERT_EQ(create(&layer), EZKL_ErrorCode::None);
    const auto other = std::make_unique<Zirk::ZirkCompositorClient>();
    const Zirk_CompositorLayerCreateInfo info{Zirk_CompositorLayerType_Base, false, Zirk_AlphaMode_Auto, false, false};
    ASSERT_EQ(other->CreateLayer(&info, &layer), EZKL_ErrorCode::None);
    ASSERT_EQ(compositor.layers().size(), 2u);

    std::vector<std::future<SyncWaitResult>> waits;
    for (const std::shared_ptr<SyncSignal>& frameSync : {client->frameSyncSignal(), other->frameSyncSignal()}) {
        ASSERT_TRUE(frameSync->IsValid());
        // A signal given before the wait blocks would be taken as missed: the frame comes once both wait.
        waits.push_back(std::async(std::launch::async, [frameSync] { return frameSync->Wait(20000); }));
        ASSERT_TRUE(zirktest::eventually([&] { return frameSync->IsWaiting(); }));
    }
    ASSERT_TRUE(compositor.stepFrame());
    EXPECT_EQ(waits[0].get(), SyncWaitResult::Signalled) << "the first client";
    EXPECT_EQ(waits[1].get(), SyncWaitResult::Signalled) << "the second client";
}

// A program that makes and destroys compositor clients for hours, each with a layer, while another client
// of it lives on: the compositor lets go of each destroyed client's layer (no client holds its block any
// more), so what it maps stays bounded and every layer is made; the live client's layer stays and is still the
// block it flips. Clients go ten at a time.
TEST_F(CompositorLayers, TheLayersOfDestroyedClientsAreLetGoOfWhileALiveClientKeepsItsOwn) {
    // The fake's time stands still: no client falls silent, only the blocks tell which clients are gone.
    const auto frozen = zirktest::FakeCompositor::Clock::now();
    compositor.setClock([frozen] { return frozen; });
    compositor.pauseFrames();  // a frame's start holds the blocks for a moment
    const std::string kept = createdGuid();
    const std::size_t views = win32::testing::mappedViewCount();
    constexpr int kRounds = 40, kClientsEach = 10;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<Zirk::ZirkCompositorClient>> clients;
        for (int i = 0; i < kClientsEach; ++i) {
            auto& other = *clients.emplace_back(std::make_unique<Zirk::ZirkCompositorClient>());
            // Connected first, so that no announcement of its layers again is still on its way at its destroy.
            ASSERT_TRUE(zirktest::eventually([&] {
                bool ready = false;
                return other.IsReady(&ready) == EZKL_ErrorCode::None && ready;
            }));
            Zirk_CompositorLayer layer{};
            const Zirk_CompositorLayerCreateInfo info{Zirk_CompositorLayerType_Overlay, false, Zirk_AlphaMode_Auto,
                                                      false, false};
            ASSERT_EQ(other.CreateLayer(&info, &layer), EZKL_ErrorCode::None) << "round " << round << ", client " << i;
        }
        // A look of the fake's while the clients hold their blocks, as it looks every kClientSweepPeriod.
        compositor.releaseGoneClients();
        std::vector<std::future<void>> destroys;
        for (auto& other : clients)
            destroys.push_back(std::async(std::launch::async, [&other] { other.reset(); }));
        for (auto& destroy : destroys) destroy.get();
        compositor.releaseGoneClients();
        const auto layers = compositor.layers();
        ASSERT_EQ(layers.size(), 1u) << "round " << round;
        ASSERT_EQ(layers[0].guid, kept);
        ASSERT_EQ(win32::testing::mappedViewCount(), views) << "round " << round;
    }
    ASSERT_EQ(client->LockLayer(1), EZKL_ErrorCode::None);
    client->UnlockLayer(1);
    EXPECT_EQ(bufferIndex(kept), 1) << "the flip reached the live client's block";
    EXPECT_EQ(client->connectionStatus(), EZKL_ErrorCode::None) << "the process stays known";
}

TEST_F(CompositorLayers, LockAndUnlockFlipTheBufferAndFreeTheLockWord) {
    compositor.pauseFrames();  // a frame's start takes the lock for a moment
    const std::string guid = createdGuid();
    ASSERT_EQ(bufferIndex(guid), 0);
    for (std::uint8_t flipped : {1, 0, 1}) {
        ASSERT_EQ(client->LockLayer(1), EZKL_ErrorCode::None);
        EXPECT_EQ(lockWord(guid), 1u);
        client->UnlockLayer(1);
        EXPECT_EQ(bufferIndex(guid), flipped);
        EXPECT_EQ(lockWord(guid), 0u);
        // A layer that is no longer locked can be locked again at once.
    }
}

TEST_F(CompositorLayers, UnknownLayerIdsAreLoggedAndChangeNothing) {
    compositor.pauseFrames();  // a frame's start takes the lock for a moment
    const std::string guid = createdGuid();
    const std::vector<std::uint8_t> before = compositor.layerBytes(guid);
    EXPECT_EQ(client->LockLayer(2), EZKL_ErrorCode::UnknownError);
    EXPECT_EQ(client->LockLayer(0), EZKL_ErrorCode::UnknownError);
    client->UnlockLayer(-3);
    EXPECT_EQ(linesWith(LogSeverity::Warning, "Invalid layer lock requested: 2"), 1u);
    EXPECT_EQ(linesWith(LogSeverity::Warning, "Invalid layer lock requested: 0"), 1u);
    EXPECT_EQ(linesWith(LogSeverity::Warning, "Invalid layer unlock requested: -3"), 1u);
    EXPECT_EQ(compositor.layerBytes(guid), before);
}

// The caller itself holds the lock: waiting would never end.
TEST_F(CompositorLayers, LockingALockedLayerAgainFailsAtOnce) {
    const std::string guid = createdGuid();
    ASSERT_EQ(client->LockLayer(1), EZKL_ErrorCode::None);
    EXPECT_EQ(client->LockLayer(1), EZKL_ErrorCode::UnknownError);
    EXPECT_EQ(linesWith(LogSeverity::Warning, "Layer already locked: 1"), 1u);
    EXPECT_EQ(lockWord(guid), 1u);
    client->UnlockLayer(1);
    EXPECT_EQ(bufferIndex(guid), 1);
    EXPECT_EQ(lockWord(guid), 0u);
}

TEST_F(CompositorLayers, LockLayerWaitsWhileTheCompositorHoldsTheLock) {
    compositor.pauseFrames();  // a frame's start takes the lock for a moment
    const std::string guid = createdGuid();
    compositor.lockLayer(guid);
    auto locking = std::async(std::launch::async, [&] { return client->LockLayer(1); });
    // Still waiting while the compositor holds it (the wait's bound is far longer than this look).
    EXPECT_EQ(locking.wait_for(100ms), std::future_status::timeout);
    ASSERT_TRUE(compositor.unlockLayer(guid));
    EXPECT_EQ(locking.get(), EZKL_ErrorCode::None);
    EXPECT_EQ(lockWord(guid), 1u);
    client->UnlockLayer(1);
    EXPECT_EQ(lockWord(guid), 0u);
}

// A compositor that never lets the lock go costs the caller the wait's bound of 2 s, not the application.
// A loaded machine only lengthens the wait, so the upper bound is generous.
TEST_F(CompositorLayers, LockLayerGivesUpOnALockThatStaysHeld) {
    const std::string guid = createdGuid();
    compositor.lockLayer(guid);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->LockLayer(1), EZKL_ErrorCode::UnknownError);
    const auto waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waitedMs, 2000);
    EXPECT_LT(waitedMs, 10000);
    EXPECT_EQ(linesWith(LogSeverity::Error, "Timed out waiting for the block lock of layer 1"), 1u);
    EXPECT_EQ(bufferIndex(guid), 0);
    EXPECT_TRUE(compositor.unlockLayer(guid));
}

TEST_F(CompositorLayers, ARestartedCompositorHearsEveryLayerAgainUnderItsGuid) {
    const std::string first = createdGuid();
    const std::string second = createdGuid();
    const std::size_t blocks = compositor.layers().size();
    compositor.clearReceived();
    // The reconnection's own NEW_CLIENT, then the first layer answered as known, then the second.
    compositor.script(Zirk::NEW_CLIENT, CompositorReply::ok());
    compositor.script(Zirk::NEW_CLIENT, CompositorReply::refuse(Zirk::CompositorServiceReply::SERVICE_ALREADY_IN_USE));
    compositor.restart();
    ASSERT_TRUE(log.waitForText(LogSeverity::Debug, "Layer already exists within compositor."));
    ASSERT_TRUE(reconnected());
    std::vector<std::string> announced;
    for (const auto& r : compositor.received(Zirk::NEW_CLIENT))
        if (r.isLayer()) announced.push_back(r.request.clientguid());
    EXPECT_EQ(announced, (std::vector<std::string>{first, second}));
    EXPECT_EQ(compositor.layers().size(), blocks);
    const std::string pid = std::to_string(currentProcessId());
    EXPECT_EQ(linesWith(LogSeverity::Debug, "Re-adding layer for pid " + pid + ": " + first), 1u);
    EXPECT_EQ(linesWith(LogSeverity::Debug, "Re-adding layer for pid " + pid + ": " + second), 1u);
}

// A compositor that names other blocks on re-adding never sees the layers' frames: told at level 1, once per
// layer however often it happens, and each layer keeps the block it has.
TEST_F(CompositorLayers, AReAddThatNamesAnotherBlockIsToldOncePerLayer) {
    const std::string first = createdGuid();
    const std::string second = createdGuid();
    const auto elsewhere = [](const std::string& name) {
        return CompositorReply::ok().with([name](Zirk::CompositorServiceReply& r) { r.set_sharedmemaddr(name); });
    };
    for (std::size_t restart = 1; restart <= 2; ++restart) {
        // The reconnection's own NEW_CLIENT, then the two layers.
        compositor.script(Zirk::NEW_CLIENT, CompositorReply::ok());
        compositor.script(Zirk::NEW_CLIENT, elsewhere("Local\\elsewhere-1"));
        compositor.script(Zirk::NEW_CLIENT, elsewhere("Local\\elsewhere-2"));
        compositor.restart();
        ASSERT_TRUE(zirktest::eventually(
            [&] { return linesWith(LogSeverity::Debug, "Connection to service succeeded!") > restart; }));
    }
    const auto told = [&](const std::string& guid, const std::string& named) {
        return linesWith(LogSeverity::Warning, "Re-added layer " + guid + " was given block " + named +
                                                   " but keeps " + compositor.layer(guid).mappingName +
                                                   "; its frames will not reach this compositor");
    };
    EXPECT_EQ(told(first, "Local\\elsewhere-1"), 1u);
    EXPECT_EQ(told(second, "Local\\elsewhere-2"), 1u);
    EXPECT_EQ(linesWith(LogSeverity::Warning, "Re-added layer "), 2u);
    for (std::int32_t layerId : {1, 2}) {
        ASSERT_EQ(client->LockLayer(layerId), EZKL_ErrorCode::None);
        client->UnlockLayer(layerId);
    }
    EXPECT_EQ(bufferIndex(first), 1) << "the flip reached the layer's own block";
    EXPECT_EQ(bufferIndex(second), 1) << "the flip reached the layer's own block";
}

// A refused layer keeps the client disconnected; the next attempt announces all layers from the first.
TEST_F(CompositorLayers, ARefusedReAddIsRetriedFromTheFirstLayer) {
    const std::string first = createdGuid();
    const std::string second = createdGuid();
    compositor.clearReceived();
    compositor.script(Zirk::NEW_CLIENT, CompositorReply::ok());
    compositor.script(Zirk::NEW_CLIENT, CompositorReply::ok());
    compositor.script(Zirk::NEW_CLIENT, CompositorReply::refuse(Zirk::CompositorServiceReply::INVALID_CLIENT_INFO));
    compositor.restart();
    ASSERT_TRUE(log.waitForText(LogSeverity::Error, "InitiateConnection: Service refused connection"));
    ASSERT_TRUE(reconnected());
    std::vector<std::string> announced;
    for (const auto& r : compositor.received(Zirk::NEW_CLIENT))
        if (r.isLayer()) announced.push_back(r.request.clientguid());
    EXPECT_EQ(announced, (std::vector<std::string>{first, second, first, second}));
}

// The compositor went away holding a block's lock: the reconnection frees it, and the layer can be locked.
TEST_F(CompositorLayers, TheReconnectionFreesALockTheOldCompositorHeld) {
    compositor.pauseFrames();  // a frame's start takes the lock for a moment
    const std::string guid = createdGuid();
    compositor.lockLayer(guid);
    compositor.clearReceived();
    compositor.restart();
    ASSERT_TRUE(compositor.waitFor([&](const zirktest::ReceivedCompositorRequest& r) {
        return r.isLayer() && r.request.clientguid() == guid;
    }));
    ASSERT_TRUE(reconnected());
    EXPECT_EQ(lockWord(guid), 0u);
    EXPECT_EQ(client->LockLayer(1), EZKL_ErrorCode::None);
    client->UnlockLayer(1);
}

// After a restart the heartbeat announces every layer again, each answered late. The layer table is free
// meanwhile: a render-pose wait does not wait for the announcements, and a destroy abandons them.
struct SlowReAddCase {
    const char* name;
    bool destroy;  // else a render-pose wait
};

void PrintTo(const SlowReAddCase& c, std::ostream* os) { *os << c.name; }

class SlowReAdding : public CompositorLayers, public ::testing::WithParamInterface<SlowReAddCase> {};

TEST_P(SlowReAdding, TheCallDoesNotWaitForTheAnnouncements) {
    constexpr std::size_t kLayers = 8;
    for (std::size_t i = 0; i < kLayers; ++i) createdGuid();
    compositor.clearReceived();
    compositor.script(Zirk::NEW_CLIENT, CompositorReply::ok());
    for (std::size_t i = 0; i < kLayers; ++i) compositor.script(Zirk::NEW_CLIENT, CompositorReply::ok().after(600ms));
    compositor.restart();
    ASSERT_TRUE(compositor.waitFor([](const zirktest::ReceivedCompositorRequest& r) { return r.isLayer(); }));
    if (GetParam().destroy)
        client.reset();
    else
        EXPECT_EQ(client->WaitForRenderPose(nullptr), EZKL_ErrorCode::None);
    // Each announcement takes 600 ms: the call returned long before the last one was sent.
    EXPECT_LT(layerRequests(), kLayers);
}

INSTANTIATE_TEST_SUITE_P(Compositor, SlowReAdding,
                         ::testing::Values(SlowReAddCase{"RenderPoseWait", false}, SlowReAddCase{"Destroy", true}),
                         [](const auto& c) { return std::string(c.param.name); });

// A block lock found held asks, once per process, how many processors the machine has. A child forked while
// another thread asks (held inside the kernel's answer) takes and waits for locks of its own at once, rather
// than waiting for that thread, which it does not have. The forking process must not have asked before (as
// CTest runs each case, in a process of its own).
TEST(BlockLock, AChildForkedWhileAnotherThreadAsksForTheProcessorsTakesLocksAtOnce) {
    const auto takeTwo = [] {
        std::atomic<std::uint32_t> held{1}, free{0};
        Zirk::BlockLock(held).acquire(10ms);
        if (!Zirk::BlockLock(free).acquire(10ms)) std::_Exit(20);
    };
    const std::string verdict = zirktest::forkWhileHeldInSyscall(SYS_openat, takeTwo, takeTwo, std::chrono::seconds(20));
    if (verdict.rfind("skip: ", 0) == 0) GTEST_SKIP() << verdict;
    EXPECT_EQ(verdict, "");
}

}  // namespace
