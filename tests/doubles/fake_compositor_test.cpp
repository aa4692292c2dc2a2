// The fake compositor, seen from raw requests as the compositor client will send them: connection,
// heartbeat and adapter id, layer blocks and the frame-sync event, every script mode, restarts under the
// same names, and the completed frame read back under the block's lock with its shared textures. The
// program runs and ends cleanly.

#include "doubles/FakeCompositor.h"
#include "doubles/FakeExchange.h"
#include "doubles/FrameReporter.h"

#include "RuntimeCommon/Protocol.h"
#include "RuntimeCommon/RemoteRequester.h"
#include "RuntimeCommon/SharedMemory.h"
#include "RuntimeCommon/SyncSignal.h"
#include "RuntimeCommon/ZmqSocket.h"
#include "platform/d3d11/ComRef.h"
#include "platform/d3d11/D3D11.h"
#include "platform/FileMappings.h"
#include "platform/TestControl.h"
#include "platform/d3d11/D3D11Testing.h"
#include "support/Expect.h"
#include "support/LogCapture.h"
#include "support/ServingProgram.h"
#include "support/TempFolder.h"
#include "support/ThreadStats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <future>
#include <optional>
#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Request = Zirk::CompositorClientRequest;
using Reply = Zirk::CompositorServiceReply;
using zirktest::CompositorReply;
using zirktest::FakeCompositor;
using zirktest::kLayerBlockSize;

// Long enough for any loaded machine; only a broken fake ever waits this long.
constexpr std::int64_t kPatienceMs = 20000;

// A GUID of this process, so that parallel tests never share an event name.
std::string guid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned>(n));
    return text;
}

Request connectRequest(std::int64_t processId = ::getpid()) {
    Request r;
    r.set_messagetype(Zirk::NEW_CLIENT);
    r.set_processid(processId);
    r.set_protocolversion(zirktest::kCompositorProtocolVersion);
    return r;
}

Request heartbeatRequest(std::int64_t processId = ::getpid()) {
    Request r = connectRequest(processId);
    r.set_messagetype(Zirk::HEARTBEAT);
    return r;
}

Request adapterRequest() {
    Request r;
    r.set_messagetype(Zirk::GET_ADAPTER_ID);
    return r;
}

Request layerRequest(const std::string& id, Zirk::CompositorClientType type = Zirk::BASE,
                     std::int64_t processId = ::getpid()) {
    Request r = connectRequest(processId);
    r.set_clientguid(id);
    auto* info = r.mutable_clientinfo();
    info->set_protocolversion(zirktest::kCompositorProtocolVersion);
    info->set_clienttype(type);
    info->set_clientapi(Zirk::DIRECTX);
    info->set_disableblending(type == Zirk::BASE);
    return r;
}

std::optional<std::string> exchange(const std::string& endpoint, const Request& request,
                                    std::int64_t timeoutMs = kPatienceMs) {
    return zirktest::exchangeBytes(endpoint, serializeMessage(request), timeoutMs);
}

bool unansweredWithin(const FakeCompositor& fake, const Request& request, std::int64_t timeoutMs) {
    return zirktest::unansweredWithin(fake, request.messagetype(), serializeMessage(request), timeoutMs);
}

template <class T>
T at(const std::uint8_t* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// The reply to `request`, parsed; a test failure when none came or it does not parse.
Reply askAt(const FakeCompositor& fake, const Request& request) {
    Reply reply;
    const auto bytes = exchange(fake.endpoint(), request);
    if (!bytes)
        ADD_FAILURE() << "no reply to " << Zirk::MessageType_Name(request.messagetype());
    else if (!parseMessage(reply, *bytes))
        ADD_FAILURE() << "the reply to " << Zirk::MessageType_Name(request.messagetype()) << " does not parse";
    return reply;
}

class FakeCompositorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own context first, so that stopping the fake never ends the last context of the process.
        zmqContext();
    }

    Reply ask(const Request& request) { return askAt(fake, request); }

    zirktest::LogCapture logs;
    FakeCompositor fake;
};

// --- Connection

TEST(FakeCompositorConnection, ConnectsBeatsAndGivesItsAdapterOnTheConfiguredPort) {
    zirktest::ProgramDataFolder folder;
    zirktest::LogCapture logs;
    FakeCompositor fake;
    fake.setAdapterLuid(0x89abcdefu, -2);
    folder.writeConfig("COMPOSITOR_CLIENT_PORT=" + std::to_string(fake.port()) + "\n");
    Zirk::RemoteRequester requester("Compositor", "COMPOSITOR_CLIENT_PORT");
    const auto send = [&requester](const Request& request) {
        Reply reply;
        const auto bytes = requester.SendRequest(serializeMessage(request), kPatienceMs).get();
        EXPECT_TRUE(bytes.engaged());
        if (bytes.engaged()) {
            EXPECT_TRUE(parseMessage(reply, *bytes));
        }
        return reply;
    };

    const Reply early = send(heartbeatRequest());
    EXPECT_EQ(early.messagetype(), Zirk::HEARTBEAT);
    EXPECT_FALSE(early.wassuccessful()) << "a process that never connected is not current";
    EXPECT_EQ(early.responsedetail(), Reply::CLIENT_NOT_CURRENT);

    const Reply connected = send(connectRequest());
    EXPECT_EQ(connected.messagetype(), Zirk::NEW_CLIENT);
    EXPECT_TRUE(connected.wassuccessful());
    EXPECT_FALSE(connected.has_sharedmemaddr());

    const Reply beat = send(heartbeatRequest());
    EXPECT_EQ(beat.messagetype(), Zirk::HEARTBEAT);
    EXPECT_TRUE(beat.wassuccessful());

    const Reply adapter = send(adapterRequest());
    EXPECT_EQ(adapter.messagetype(), Zirk::GET_ADAPTER_ID);
    EXPECT_TRUE(adapter.wassuccessful());
    ASSERT_EQ(adapter.responsestring().size(), 64u);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(adapter.responsestring().data());
    const std::uint8_t luid[8] = {0xef, 0xcd, 0xab, 0x89, 0xfe, 0xff, 0xff, 0xff};  // little-endian
    EXPECT_EQ(std::memcmp(bytes, luid, 8), 0);
    EXPECT_EQ(std::string(adapter.responsestring(), 8), std::string(56, '\0'));
}

TEST_F(FakeCompositorTest, TheAdapterIsTheDefaultSoftwareAdapterUnlessSet) {
    const auto luid = win32::testing::defaultSoftwareAdapter().luid;
    const auto reply = ask(adapterRequest());
    ASSERT_EQ(reply.responsestring().size(), 64u);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.responsestring().data());
    EXPECT_EQ(at<std::uint32_t>(bytes, 0), luid.LowPart);
    EXPECT_EQ(at<std::int32_t>(bytes, 4), luid.HighPart);
}

// The adapter is the one DXGI enumerates first when the fake is made, as a compositor finds its own; none at
// all gives zeros.
TEST(FakeCompositorAdapter, IsTheFirstAdapterDxgiEnumerates) {
    struct Restore {
        ~Restore() { win32::testing::resetSoftwareAdapters(); }
    } restore;
    zirktest::LogCapture logs;
    zmqContext();
    const win32::testing::SoftwareAdapter other{u"Other adapter", win32::LUID{0x12345678u, -3}, 0x10DE, 0x0002};
    const struct {
        std::vector<win32::testing::SoftwareAdapter> adapters;
        std::uint32_t low;
        std::int32_t high;
    } cases[] = {
        {{other, win32::testing::defaultSoftwareAdapter()}, 0x12345678u, -3},
        {{}, 0u, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adapters.size());
        win32::testing::setSoftwareAdapters(c.adapters);
        FakeCompositor fake;
        const Reply reply = askAt(fake, adapterRequest());
        ASSERT_EQ(reply.responsestring().size(), 64u);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.responsestring().data());
        EXPECT_EQ(at<std::uint32_t>(bytes, 0), c.low);
        EXPECT_EQ(at<std::int32_t>(bytes, 4), c.high);
    }
}

// --- Layers

TEST_F(FakeCompositorTest, ALayerGetsItsBlockWithTheSizeAndItsFrameSyncEvent) {
    fake.setLayerSize(1200, 1000);
    const Reply first = ask(layerRequest(guid(1)));
    EXPECT_EQ(first.messagetype(), Zirk::NEW_CLIENT);
    EXPECT_TRUE(first.wassuccessful());
    EXPECT_EQ(first.responsestring(), guid(1));
    EXPECT_EQ(first.sharedmemaddr(), "Local\\" + guid(1) + "_layerBlock");

    // Exactly the block's size: the client's read-write view fits, one byte more does not.
    auto view = Zirk::ConstSharedMemory::Open(first.sharedmemaddr(), kLayerBlockSize, false);
    EXPECT_THROW(Zirk::ConstSharedMemory::Open(first.sharedmemaddr(), kLayerBlockSize + 1, false), std::runtime_error);
    EXPECT_EQ(at<std::int32_t>(view.Data(), 1000), 1200);
    EXPECT_EQ(at<std::int32_t>(view.Data(), 1004), 1000);
    EXPECT_EQ(std::vector<std::uint8_t>(view.Data(), view.Data() + 1000), std::vector<std::uint8_t>(1000, 0));

    EXPECT_NO_THROW(SyncSignal::Open("Global\\" + guid(1) + "_frameSync"));

    // A second layer: a block and an event of its own, the block at the size of its time.
    fake.setLayerSize(640, 480);
    const Reply second = ask(layerRequest(guid(2), Zirk::OVERLAY));
    EXPECT_TRUE(second.wassuccessful());
    EXPECT_EQ(second.responsestring(), guid(2));
    EXPECT_NE(second.sharedmemaddr(), first.sharedmemaddr());
    auto secondView = Zirk::ConstSharedMemory::Open(second.sharedmemaddr(), kLayerBlockSize, false);
    EXPECT_EQ(at<std::int32_t>(secondView.Data(), 1000), 640);
    EXPECT_EQ(at<std::int32_t>(secondView.Data(), 1004), 480);
    EXPECT_NO_THROW(SyncSignal::Open("Global\\" + guid(2) + "_frameSync"));

    // The same GUID again keeps its block.
    const Reply again = ask(layerRequest(guid(1)));
    EXPECT_TRUE(again.wassuccessful());
    EXPECT_EQ(again.sharedmemaddr(), first.sharedmemaddr());

    const auto layers = fake.layers();
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].guid, guid(1));
    EXPECT_EQ(layers[0].mappingName, first.sharedmemaddr());
    EXPECT_EQ(layers[0].frameSyncEventName, "Global\\" + guid(1) + "_frameSync");
    EXPECT_EQ(layers[1].frameSyncEventName, "Global\\" + guid(2) + "_frameSync");
    EXPECT_EQ(layers[0].processId, ::getpid());
    EXPECT_EQ(layers[0].number, 0u);
    EXPECT_EQ(layers[1].number, 1u);
    EXPECT_EQ(layers[1].clientInfo.clienttype(), Zirk::OVERLAY);
    EXPECT_FALSE(layers[1].clientInfo.disableblending());
    EXPECT_EQ(fake.layer(guid(2)).mappingName, second.sharedmemaddr());
    EXPECT_THROW(fake.layer(guid(3)), std::out_of_range);
}

TEST_F(FakeCompositorTest, BadLayerRequestsAreRefusedWithoutMakingALayer) {
    struct Case {
        const char* what;
        std::function<void(Request&)> spoil;
        Reply::DetailType detail;
    };
    const Case cases[] = {
        {"no clientInfo", [](Request& r) { r.clear_clientinfo(); }, Reply::INVALID_CLIENT_INFO},
        {"empty GUID", [](Request& r) { r.set_clientguid(""); }, Reply::INVALID_GUID},
        {"GUID with a slash", [](Request& r) { r.set_clientguid("a/b"); }, Reply::INVALID_GUID},
        {"GUID with a backslash", [](Request& r) { r.set_clientguid("a\\b"); }, Reply::INVALID_GUID},
        {"GUID with a NUL", [](Request& r) { r.set_clientguid(std::string("a\0b", 3)); }, Reply::INVALID_GUID},
        {"GUID of 65 bytes", [](Request& r) { r.set_clientguid(std::string(65, 'a')); }, Reply::INVALID_GUID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Request request = layerRequest(guid(1));
        c.spoil(request);
        const Reply reply = ask(request);
        EXPECT_EQ(reply.messagetype(), Zirk::NEW_CLIENT);
        EXPECT_FALSE(reply.wassuccessful());
        EXPECT_EQ(reply.responsedetail(), c.detail);
        EXPECT_FALSE(reply.has_sharedmemaddr());
    }
    EXPECT_TRUE(fake.layers().empty());
    EXPECT_THROW(SyncSignal::Open("Global\\" + guid(1) + "_frameSync"), std::runtime_error) << "no event";
}

// --- Scripts

TEST_F(FakeCompositorTest, EachScriptShapesOneReplyThenTheOwnAnswerReturns) {
    ask(connectRequest());
    struct Case {
        const char* what;
        Request request;
        CompositorReply reply;
        std::function<void(const std::optional<std::string>&)> check;
    };
    const auto parsed = [](const std::optional<std::string>& bytes) {
        Reply reply;
        EXPECT_TRUE(bytes);
        if (bytes) {
            EXPECT_TRUE(parseMessage(reply, *bytes));
        }
        return reply;
    };
    const Case cases[] = {
        {"connect refused as in use", connectRequest(), CompositorReply::refuse(Reply::SERVICE_ALREADY_IN_USE),
         [&](const auto& bytes) {
             const Reply r = parsed(bytes);
             EXPECT_EQ(r.messagetype(), Zirk::NEW_CLIENT);
             EXPECT_FALSE(r.wassuccessful());
             EXPECT_EQ(r.responsedetail(), Reply::SERVICE_ALREADY_IN_USE);
         }},
        {"heartbeat refused as not current", heartbeatRequest(), CompositorReply::refuse(Reply::CLIENT_NOT_CURRENT),
         [&](const auto& bytes) {
             const Reply r = parsed(bytes);
             EXPECT_FALSE(r.wassuccessful());
             EXPECT_EQ(r.responsedetail(), Reply::CLIENT_NOT_CURRENT);
         }},
        {"connect answered as a heartbeat", connectRequest(), CompositorReply::wrongType(Zirk::HEARTBEAT),
         [&](const auto& bytes) {
             const Reply r = parsed(bytes);
             EXPECT_EQ(r.messagetype(), Zirk::HEARTBEAT);
             EXPECT_TRUE(r.wassuccessful());
         }},
        {"adapter id of 63 bytes", adapterRequest(), CompositorReply::adapterBytes(63),
         [&](const auto& bytes) {
             const Reply r = parsed(bytes);
             EXPECT_TRUE(r.wassuccessful());
             ASSERT_EQ(r.responsestring().size(), 63u);
             const auto luid = win32::testing::defaultSoftwareAdapter().luid;
             EXPECT_EQ(at<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(r.responsestring().data()), 0),
                       luid.LowPart);
         }},
        {"garbage for an adapter id", adapterRequest(), CompositorReply::garbage(),
         [&](const auto& bytes) {
             ASSERT_TRUE(bytes);
             Reply r;
             EXPECT_FALSE(parseMessage(r, *bytes));
         }},
        {"edited reply", heartbeatRequest(),
         CompositorReply::ok().with([](Reply& r) { r.set_responsestring("edited"); }),
         [&](const auto& bytes) { EXPECT_EQ(parsed(bytes).responsestring(), "edited"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.script(c.request.messagetype(), c.reply);
        c.check(exchange(fake.endpoint(), c.request));
        const Reply own = ask(c.request);
        EXPECT_EQ(own.messagetype(), c.request.messagetype()) << "the script is used up";
        EXPECT_TRUE(own.wassuccessful());
    }

    // Whatever the machine's load, a reply that is never sent does not come within 300 ms.
    fake.script(Zirk::HEARTBEAT, CompositorReply::drop());
    EXPECT_TRUE(unansweredWithin(fake, heartbeatRequest(), 300));
    EXPECT_TRUE(ask(heartbeatRequest()).wassuccessful());

    // A default holds until cleared.
    fake.setDefault(Zirk::GET_ADAPTER_ID, CompositorReply::refuse(Reply::DATA_CREATION_ERROR));
    EXPECT_FALSE(ask(adapterRequest()).wassuccessful());
    EXPECT_FALSE(ask(adapterRequest()).wassuccessful());
    fake.clearScripts();
    EXPECT_TRUE(ask(adapterRequest()).wassuccessful());
}

TEST_F(FakeCompositorTest, ARefusedLayerIsNotMadeAndADroppedOneIs) {
    fake.script(Zirk::NEW_CLIENT, CompositorReply::refuse(Reply::SERVICE_ALREADY_IN_USE));
    EXPECT_FALSE(ask(layerRequest(guid(1))).wassuccessful());
    EXPECT_TRUE(fake.layers().empty());
    EXPECT_THROW(SyncSignal::Open("Global\\" + guid(1) + "_frameSync"), std::runtime_error) << "no event";

    fake.script(Zirk::NEW_CLIENT, CompositorReply::drop());
    EXPECT_TRUE(unansweredWithin(fake, layerRequest(guid(1)), 300));
    ASSERT_TRUE(fake.waitForLayers(1));
    EXPECT_EQ(ask(layerRequest(guid(1))).sharedmemaddr(), fake.layer(guid(1)).mappingName);
}

TEST_F(FakeCompositorTest, ALateReplyMissesAShortDeadlineAndComesAfterItsDelay) {
    fake.script(Zirk::GET_ADAPTER_ID, CompositorReply::ok().after(400ms));
    fake.script(Zirk::GET_ADAPTER_ID, CompositorReply::ok().after(400ms));
    // Counted from the request's arrival, so no load makes it early.
    EXPECT_TRUE(unansweredWithin(fake, adapterRequest(), 100));

    const auto sent = Clock::now();
    const auto bytes = exchange(fake.endpoint(), adapterRequest());
    ASSERT_TRUE(bytes);
    EXPECT_GE(Clock::now() - sent, 400ms);
    Reply reply;
    ASSERT_TRUE(parseMessage(reply, *bytes));
    EXPECT_EQ(reply.responsestring().size(), 64u);
}

TEST_F(FakeCompositorTest, AHeldReplyDoesNotKeepOtherRequestTypesWaiting) {
    ask(connectRequest());
    fake.script(Zirk::HEARTBEAT, CompositorReply::ok().held());
    auto waiting = std::async(std::launch::async, [&] { return exchange(fake.endpoint(), heartbeatRequest()); });
    ASSERT_TRUE(fake.waitFor(Zirk::HEARTBEAT));
    EXPECT_TRUE(ask(adapterRequest()).wassuccessful());
    EXPECT_TRUE(ask(layerRequest(guid(1))).wassuccessful());
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

    fake.releaseHeld();
    const auto bytes = waiting.get();
    ASSERT_TRUE(bytes);
    Reply reply;
    ASSERT_TRUE(parseMessage(reply, *bytes));
    EXPECT_EQ(reply.messagetype(), Zirk::HEARTBEAT);
    EXPECT_TRUE(reply.wassuccessful());
}

TEST_F(FakeCompositorTest, GarbageAndUnknownRequestsGetUnknownCommandAndTheFakeServesOn) {
    for (const std::string& bytes : {std::string("\xff\xfe\x00\x01 not a request", 18), std::string(),
                                    std::string(5000, '\x08')}) {
        const auto answer = zirktest::exchangeBytes(fake.endpoint(), bytes, kPatienceMs);
        ASSERT_TRUE(answer);
        Reply reply;
        ASSERT_TRUE(parseMessage(reply, *answer));
        EXPECT_FALSE(reply.has_messagetype());
        EXPECT_FALSE(reply.wassuccessful());
        EXPECT_EQ(reply.responsedetail(), Reply::UNKNOWN_COMMAND);
    }
    EXPECT_TRUE(fake.received().empty()) << "bytes that are no request are not recorded";

    Request status;
    status.set_messagetype(Zirk::REQUEST_STATUS);
    const Reply reply = ask(status);
    EXPECT_EQ(reply.messagetype(), Zirk::REQUEST_STATUS);
    EXPECT_EQ(reply.responsedetail(), Reply::UNKNOWN_COMMAND);
    EXPECT_TRUE(ask(connectRequest()).wassuccessful());
}

// --- Traffic

TEST_F(FakeCompositorTest, EveryRequestIsRecordedWithItsFieldsInOrderAndCanBeAwaited) {
    ask(connectRequest());
    ask(layerRequest(guid(1), Zirk::DIAGNOSTIC));
    ask(heartbeatRequest());
    ask(adapterRequest());
    ASSERT_TRUE(fake.waitFor(Zirk::HEARTBEAT, 1));
    EXPECT_FALSE(fake.waitFor(Zirk::HEARTBEAT, 2, 50ms)) << "a count never reached ends at the limit";

    const auto all = fake.received();
    ASSERT_EQ(all.size(), 4u);
    const Zirk::MessageType order[] = {Zirk::NEW_CLIENT, Zirk::NEW_CLIENT, Zirk::HEARTBEAT, Zirk::GET_ADAPTER_ID};
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].type(), order[i]) << i;
    EXPECT_FALSE(all[0].isLayer());
    EXPECT_EQ(all[0].request.processid(), ::getpid());
    EXPECT_EQ(all[0].request.protocolversion(), 18);
    ASSERT_TRUE(all[1].isLayer());
    EXPECT_EQ(all[1].request.clientguid(), guid(1));
    EXPECT_EQ(all[1].request.clientinfo().clienttype(), Zirk::DIAGNOSTIC);
    EXPECT_EQ(all[1].request.clientinfo().clientapi(), Zirk::DIRECTX);
    EXPECT_LE(all[0].time, all[3].time);
    EXPECT_EQ(fake.received(Zirk::NEW_CLIENT).size(), 2u);
    EXPECT_TRUE(fake.waitFor([](const auto& r) { return r.isLayer(); }));

    // A waiter wakes on the request it waits for.
    auto waiter = std::async(std::launch::async, [&] { return fake.waitFor(Zirk::HEARTBEAT, 2); });
    ask(heartbeatRequest());
    EXPECT_TRUE(waiter.get());

    fake.clearReceived();
    EXPECT_TRUE(fake.received().empty());
}

// A fake that serves for days keeps only its newest requests: at the limit it forgets the older half.
TEST_F(FakeCompositorTest, TheTrafficKeptIsTheNewestUpToTheLimit) {
    fake.setTrafficLimit(4);
    ask(connectRequest());
    ask(layerRequest(guid(1)));
    ask(heartbeatRequest());
    ask(adapterRequest());
    EXPECT_EQ(fake.received().size(), 4u);
    ask(heartbeatRequest());
    std::vector<Zirk::MessageType> kept;
    for (const auto& r : fake.received()) kept.push_back(r.type());
    EXPECT_EQ(kept, (std::vector<Zirk::MessageType>{Zirk::HEARTBEAT, Zirk::GET_ADAPTER_ID, Zirk::HEARTBEAT}));
    EXPECT_TRUE(fake.waitFor(Zirk::HEARTBEAT, 2));
}

// --- Going away and coming back

TEST_F(FakeCompositorTest, RestartServesTheSamePortAndBlocksButForgetsItsClients) {
    const int port = fake.port();
    ask(connectRequest());
    const std::string block = ask(layerRequest(guid(1))).sharedmemaddr();
    auto view = Zirk::ConstSharedMemory::Open(block, kLayerBlockSize, false);
    view.Data()[0] = 0x5a;

    fake.stop();
    EXPECT_FALSE(exchange(fake.endpoint(), heartbeatRequest(), 300));
    EXPECT_NO_THROW(Zirk::ConstSharedMemory::Open(block, kLayerBlockSize, false));

    fake.start();
    EXPECT_EQ(fake.port(), port);
    const Reply beat = ask(heartbeatRequest());
    EXPECT_FALSE(beat.wassuccessful());
    EXPECT_EQ(beat.responsedetail(), Reply::CLIENT_NOT_CURRENT);

    const Reply readded = ask(layerRequest(guid(1)));
    EXPECT_TRUE(readded.wassuccessful());
    EXPECT_EQ(readded.responsestring(), guid(1));
    EXPECT_EQ(readded.sharedmemaddr(), block);
    EXPECT_EQ(fake.layerBytes(guid(1))[0], 0x5a) << "the same block, not a new one of that name";
    EXPECT_TRUE(ask(heartbeatRequest()).wassuccessful()) << "a layer makes its process known again";

    fake.restart();
    EXPECT_FALSE(ask(heartbeatRequest()).wassuccessful());
    EXPECT_TRUE(ask(connectRequest()).wassuccessful());
    EXPECT_TRUE(ask(heartbeatRequest()).wassuccessful());
    EXPECT_EQ(fake.layers().size(), 1u);
    EXPECT_EQ(fake.received(Zirk::NEW_CLIENT).size(), 4u);
}

// --- The block as the client fills it

// A layer block as the client maps and fills it.
class ClientBlock {
public:
    explicit ClientBlock(const std::string& name)
        : view_(Zirk::ConstSharedMemory::Open(name, kLayerBlockSize, false)) {}

    std::uint8_t* block() { return view_.Data(); }
    std::uint32_t lockWord() { return __atomic_load_n(reinterpret_cast<std::uint32_t*>(block() + 996), __ATOMIC_SEQ_CST); }
    bool clientLock() {
        std::uint32_t expected = 0;
        return __atomic_compare_exchange_n(reinterpret_cast<std::uint32_t*>(block() + 996), &expected, 1u, false,
                                           __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
    }
    void clientUnlock() { __atomic_store_n(reinterpret_cast<std::uint32_t*>(block() + 996), 0u, __ATOMIC_RELEASE); }

    // One record as the client writes it: time, frame number, pose, description (handle first).
    void writeRecord(int eye, int buffer, std::uint64_t frame, std::uint64_t handle, float x) {
        std::uint8_t* record = block() + zirktest::layerRecordOffset(eye, buffer);
        const std::uint64_t time = 1000000u + frame;
        std::memcpy(record + 136, &time, 8);
        std::memcpy(record + 128, &frame, 8);
        std::uint8_t* pose = record + 144;
        const std::int32_t zero = 0;
        const std::uint64_t id = 70 + frame, stamp = 80 + frame;
        const float orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        const float position[3] = {x, 2.0f, 3.0f};
        const float acceleration[3] = {-1.0f, -2.0f, -3.0f};
        std::memcpy(pose, &zero, 4);
        std::memcpy(pose + 8, &id, 8);
        std::memcpy(pose + 16, &stamp, 8);
        std::memcpy(pose + 24, orientation, 16);
        std::memcpy(pose + 64, position, 12);
        std::memcpy(pose + 88, acceleration, 12);
        std::uint8_t description[128] = {};
        std::memcpy(description, &handle, 8);
        std::memcpy(record, description, 128);
    }

    // The flip as the client does it: under the lock, waited for while the fake holds it (a frame's start).
    void flip() {
        ASSERT_TRUE(zirktest::eventually([&] { return clientLock(); }));
        block()[992] = static_cast<std::uint8_t>(~block()[992] & 1);
        clientUnlock();
    }

private:
    Zirk::ConstSharedMemory view_;
};

// Shared textures of the client's Direct3D 11 device, filled with given pixels.
class ClientTextures {
public:
    ClientTextures() {
        using namespace win32;
        ID3D11DeviceContext* raw = nullptr;
        EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                    device_.ReleaseAndGetAddressOf(), nullptr, &raw),
                  S_OK);
        context_.Attach(raw);
    }

    // A 4 x 2 shared texture of pixels base, base + 1, ... (rows top first); its shared handle.
    std::uint64_t make(std::uint32_t base, std::vector<std::uint32_t>& pixels) {
        using namespace win32;
        D3D11_TEXTURE2D_DESC d{};
        d.Width = 4;
        d.Height = 2;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.SampleDesc = {1, 0};
        d.Usage = D3D11_USAGE_DEFAULT;
        d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
        d.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
        ComRef<ID3D11Texture2D> texture;
        EXPECT_EQ(device_->CreateTexture2D(&d, nullptr, texture.ReleaseAndGetAddressOf()), S_OK);
        pixels.resize(8);
        for (std::uint32_t i = 0; i < 8; ++i) pixels[i] = base + i;
        context_->UpdateSubresource(texture.Get(), 0, nullptr, pixels.data(), 16, 0);
        HANDLE handle = nullptr;
        EXPECT_EQ(texture.As<IDXGIResource>()->GetSharedHandle(&handle), S_OK);
        textures_.push_back(texture);
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
    }

    // A texture for each eye, of pixels told apart: their handles and pixels.
    struct Eyes {
        std::uint64_t left;
        std::uint64_t right;
        std::vector<std::uint32_t> leftPixels;
        std::vector<std::uint32_t> rightPixels;
    };
    Eyes makeEyes() {
        Eyes eyes{};
        eyes.left = make(0xFF000000u, eyes.leftPixels);
        eyes.right = make(0xFF00FF00u, eyes.rightPixels);
        return eyes;
    }

    // Lets go of every texture made: their handles open nothing from then on.
    void release() { textures_.clear(); }

private:
    win32::ComRef<win32::ID3D11Device> device_;
    win32::ComRef<win32::ID3D11DeviceContext> context_;
    std::vector<win32::ComRef<win32::ID3D11Texture2D>> textures_;
};

// The fake's frames are paused: a frame's start takes the block's lock, whose word the cases look at.
class FakeCompositorBlockTest : public FakeCompositorTest {
protected:
    void SetUp() override {
        FakeCompositorTest::SetUp();
        fake.pauseFrames();
        fake.setLayerSize(4, 2);
        const Reply reply = ask(layerRequest(guid(1)));
        ASSERT_TRUE(reply.wassuccessful());
        client.emplace(reply.sharedmemaddr());
    }

    std::uint8_t* block() { return client->block(); }
    std::uint32_t lockWord() { return client->lockWord(); }
    bool clientLock() { return client->clientLock(); }
    void clientUnlock() { client->clientUnlock(); }
    void writeRecord(int eye, int buffer, std::uint64_t frame, std::uint64_t handle, float x) {
        client->writeRecord(eye, buffer, frame, handle, x);
    }
    void flip() { client->flip(); }

    std::optional<ClientBlock> client;
};

TEST_F(FakeCompositorBlockTest, TheCompletedFrameIsTheBufferTheClientLastFlippedAway) {
    writeRecord(0, 0, 1, 0x1111, 0.25f);
    writeRecord(1, 0, 2, 0x2222, 0.5f);
    writeRecord(0, 1, 3, 0x3333, 0.75f);  // the buffer being filled, not completed
    flip();

    const auto frame = fake.readCompletedFrame(guid(1));
    EXPECT_EQ(frame.bufferIndex, 1);
    EXPECT_EQ(frame.completedBuffer, 0);
    EXPECT_EQ(lockWord(), 0u) << "the fake lets go of the lock";
    const auto& left = frame.eyes[0];
    const auto& right = frame.eyes[1];
    EXPECT_EQ(left.frameNumber, 1u);
    EXPECT_EQ(right.frameNumber, 2u);
    EXPECT_EQ(left.submitTime, 1000001u);
    EXPECT_EQ(left.sharedHandle(), 0x1111u);
    EXPECT_EQ(right.sharedHandle(), 0x2222u);
    EXPECT_EQ(left.pose.id, 71u);
    EXPECT_EQ(left.pose.timestamp, 81u);
    EXPECT_EQ(left.pose.orientation[3], 1.0f);
    EXPECT_EQ(left.pose.position[0], 0.25f);
    EXPECT_EQ(right.pose.position[0], 0.5f);
    EXPECT_EQ(right.pose.position[2], 3.0f);
    EXPECT_EQ(right.pose.acceleration[2], -3.0f);

    flip();
    const auto next = fake.readCompletedFrame(guid(1));
    EXPECT_EQ(next.completedBuffer, 1);
    EXPECT_EQ(next.eyes[0].frameNumber, 3u);
}

TEST_F(FakeCompositorBlockTest, ReadingWaitsForTheClientsLockAndHoldsItsOwnAsTheClientSees) {
    ASSERT_TRUE(clientLock());
    auto reading = std::async(std::launch::async, [&] { return fake.readCompletedFrame(guid(1)); });
    // A read that ignored the lock would be done long before the client lets go.
    EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
    block()[992] = 1;
    clientUnlock();
    EXPECT_EQ(reading.get().completedBuffer, 0);

    fake.lockLayer(guid(1));
    EXPECT_EQ(lockWord(), 1u);
    EXPECT_FALSE(clientLock());
    EXPECT_THROW(fake.readCompletedFrame(guid(1), 50ms), std::runtime_error) << "the lock stays held";
    EXPECT_TRUE(fake.unlockLayer(guid(1)));
    EXPECT_EQ(lockWord(), 0u);
    EXPECT_FALSE(fake.unlockLayer(guid(1))) << "the word was not held";
}

TEST_F(FakeCompositorBlockTest, ABrokenBufferIndexIsAnErrorAndTheLockIsLetGo) {
    block()[992] = 7;
    EXPECT_THROW(fake.readCompletedFrame(guid(1)), std::runtime_error);
    EXPECT_EQ(lockWord(), 0u);
    EXPECT_THROW(fake.readCompletedFrame(guid(9)), std::out_of_range);
}

TEST_F(FakeCompositorBlockTest, WritesOfTheTestReachTheClientsView) {
    const std::int32_t width = 0;
    fake.writeLayerBytes(guid(1), zirktest::kLayerWidthOffset, &width, sizeof width);
    EXPECT_EQ(at<std::int32_t>(block(), 1000), 0);
    EXPECT_EQ(fake.layerBytes(guid(1)).size(), kLayerBlockSize);
    EXPECT_THROW(fake.writeLayerBytes(guid(1), 1006, &width, sizeof width), std::out_of_range);
}

TEST_F(FakeCompositorBlockTest, TheEyesSharedTexturesAreReadBackByTheirHandles) {
    ClientTextures textures;
    const auto [left, right, leftPixels, rightPixels] = textures.makeEyes();
    writeRecord(0, 0, 1, left, 0.0f);
    writeRecord(1, 0, 2, right, 0.0f);
    flip();

    const auto eyes = fake.readCompletedPixels(guid(1));
    EXPECT_EQ(eyes[0].width, 4u);
    EXPECT_EQ(eyes[0].height, 2u);
    EXPECT_EQ(eyes[0].format, static_cast<std::uint32_t>(win32::DXGI_FORMAT_R8G8B8A8_UNORM));
    EXPECT_EQ(eyes[0].pixels, leftPixels);
    EXPECT_EQ(eyes[1].pixels, rightPixels);
    const auto image = fake.readCompletedImage(guid(1));
    EXPECT_EQ(image.frame.eyes[1].frameNumber, 2u);
    EXPECT_EQ(image.eyes[1].pixels, rightPixels);

    // A record naming no texture, or one that is gone, is an error of the read, not a crash.
    writeRecord(0, 1, 3, 0, 0.0f);
    writeRecord(1, 1, 4, 0x7777000000000004u, 0.0f);
    flip();
    EXPECT_THROW(fake.readCompletedPixels(guid(1)), std::runtime_error);
    writeRecord(0, 1, 3, left, 0.0f);
    EXPECT_THROW(fake.readCompletedPixels(guid(1)), std::runtime_error);
    EXPECT_EQ(lockWord(), 0u) << "a read that failed lets go of the lock";
}

// The textures are read under the block's lock, which the fake waits for without its own mutex: it answers
// requests and tells its layers while a client holds the lock.
TEST_F(FakeCompositorBlockTest, TheImageIsReadUnderTheClientsLockWhileTheFakeServesOn) {
    ClientTextures textures;
    const auto [left, right, leftPixels, rightPixels] = textures.makeEyes();
    writeRecord(0, 0, 1, left, 0.0f);
    writeRecord(1, 0, 2, right, 0.0f);
    flip();

    ASSERT_TRUE(clientLock());
    auto reading = std::async(std::launch::async, [&] { return fake.readCompletedImage(guid(1)); });
    EXPECT_TRUE(ask(heartbeatRequest()).wassuccessful());
    EXPECT_EQ(fake.layers().size(), 1u);
    EXPECT_EQ(reading.wait_for(0ms), std::future_status::timeout) << "read while the client held the lock";
    clientUnlock();
    const auto image = reading.get();
    EXPECT_EQ(image.frame.eyes[1].frameNumber, 2u);
    EXPECT_EQ(image.eyes[0].pixels, leftPixels);
    EXPECT_EQ(image.eyes[1].pixels, rightPixels);
    EXPECT_EQ(lockWord(), 0u);
}

// A compositor that ended and came back as a new process (here: a fake made on the port of one that ended)
// names the block after the layer's GUID again, so it takes over the block the client still holds: the frame
// the client completed before and those it completes from then on reach it. The block stays as the client
// has it, with the size its textures were made for.
TEST(FakeCompositorComingBack, TakesOverTheBlockTheClientStillHolds) {
    zirktest::LogCapture logs;
    zmqContext();
    std::optional<FakeCompositor> fake(std::in_place);
    const int port = fake->port();
    fake->setLayerSize(4, 2);
    const Reply made = askAt(*fake, layerRequest(guid(1)));
    ASSERT_TRUE(made.wassuccessful());
    EXPECT_EQ(made.sharedmemaddr(), "Local\\" + guid(1) + "_layerBlock");
    ClientBlock client(made.sharedmemaddr());
    client.writeRecord(0, 0, 1, 0x1111, 0.25f);
    client.writeRecord(1, 0, 2, 0x2222, 0.5f);
    client.flip();
    fake.reset();

    fake.emplace(port);
    fake->setLayerSize(640, 480);
    const Reply again = askAt(*fake, layerRequest(guid(1)));
    ASSERT_TRUE(again.wassuccessful());
    EXPECT_EQ(again.sharedmemaddr(), made.sharedmemaddr());
    const auto before = fake->readCompletedFrame(guid(1));
    EXPECT_EQ(before.eyes[0].frameNumber, 1u);
    EXPECT_EQ(before.eyes[1].sharedHandle(), 0x2222u);
    EXPECT_EQ(at<std::int32_t>(client.block(), 1000), 4);
    EXPECT_EQ(at<std::int32_t>(client.block(), 1004), 2);

    client.writeRecord(0, 1, 3, 0x3333, 0.75f);
    client.writeRecord(1, 1, 4, 0x4444, 1.0f);
    client.flip();
    const auto after = fake->readCompletedFrame(guid(1));
    EXPECT_EQ(after.eyes[0].frameNumber, 3u);
    EXPECT_EQ(after.eyes[1].frameNumber, 4u);
    EXPECT_EQ(after.eyes[1].pose.position[0], 1.0f);
}

// --- Clients that go

// A process of the machine that the test's requests name as the client: the fake sees it live, and sees it
// end when the test ends it.
class ClientProcess {
public:
    ClientProcess() {
        char program[] = "sleep", seconds[] = "600";
        char* argv[] = {program, seconds, nullptr};
        if (posix_spawnp(&pid_, program, nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~ClientProcess() { end(); }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Killed and reaped: from here on its id denotes no process.
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

// The fake's clock, moved only by the test. Shared with the fake's threads, which may look at it until the
// fake has ended.
class TestClock {
public:
    static std::function<Clock::time_point()> of(const std::shared_ptr<TestClock>& clock) {
        return [clock] { return Clock::time_point(Clock::duration(clock->ticks_.load())); };
    }
    void advance(std::chrono::milliseconds by) {
        ticks_ += std::chrono::duration_cast<Clock::duration>(by).count();
    }

private:
    std::atomic<Clock::rep> ticks_{Clock::now().time_since_epoch().count()};
};

std::vector<std::string> guidsOf(const std::vector<zirktest::FakeLayer>& layers) {
    std::vector<std::string> guids;
    for (const auto& layer : layers) guids.push_back(layer.guid);
    return guids;
}

// Programs that come and go against one fake, each with its layers: what a process held is let go of once
// it has ended, before anything new is made, so the fake maps only its live clients' blocks and makes layers
// for ever (here more than the 1024 views that a process may map).
TEST_F(FakeCompositorTest, TheLayersOfProcessesThatEndedAreLetGoAndNewLayersKeepComing) {
    // Time stands still: only the end of a process lets go of anything.
    fake.setClock(TestClock::of(std::make_shared<TestClock>()));
    fake.pauseFrames();
    const std::size_t views = win32::testing::mappedViewCount();
    const std::size_t handles = win32::testing::openHandleCount();
    constexpr int kProcesses = 40, kLayersEach = 30;
    for (int p = 0; p < kProcesses; ++p) {
        ClientProcess client;
        ASSERT_GT(client.pid(), 0) << "no sleep program to stand for a client";
        ZmqReqSocket socket(fake.endpoint());
        const auto askOn = [&socket](const Request& request) {
            const std::string bytes = serializeMessage(request);
            const auto answer =
                socket.request(ByteSpan(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), kPatienceMs);
            Reply reply;
            if (!answer || !parseMessage(reply, std::string(reinterpret_cast<const char*>(answer->data()), answer->size())))
                ADD_FAILURE() << "no reply";
            return reply;
        };
        ASSERT_TRUE(askOn(connectRequest(client.pid())).wassuccessful());
        for (int l = 0; l < kLayersEach; ++l) {
            const Reply made = askOn(layerRequest(guid(p * kLayersEach + l), Zirk::BASE, client.pid()));
            ASSERT_TRUE(made.wassuccessful()) << "layer " << l << " of process " << p;
        }
        ASSERT_EQ(fake.layers().size(), static_cast<std::size_t>(kLayersEach)) << "process " << p;
        ASSERT_EQ(win32::testing::mappedViewCount(), views + kLayersEach) << "process " << p;
        client.end();
    }
    fake.releaseGoneClients();
    EXPECT_TRUE(fake.layers().empty());
    EXPECT_EQ(win32::testing::mappedViewCount(), views);
    EXPECT_EQ(win32::testing::openHandleCount(), handles) << "the blocks' and events' handles";
    EXPECT_THROW(SyncSignal::Open("Global\\" + guid(0) + "_frameSync"), std::runtime_error) << "the event is gone";
}

// A client whose requests stop is gone after the time-out, even while its process lives on, and so is one
// whose process id the fake cannot look up (a process of another PID namespace); one that goes on beating
// keeps its layers. What the gone client still submits into the block it holds harms nothing, and once it
// announces its layer again the fake takes that block over, as a new layer.
TEST_F(FakeCompositorTest, AClientThatFallsSilentIsGoneAfterTheTimeOutAndOneThatBeatsKeepsItsLayers) {
    const auto clock = std::make_shared<TestClock>();
    fake.setClock(TestClock::of(clock));
    fake.setClientTimeout(10s);
    fake.setLayerSize(4, 2);
    zirktest::FrameReporter reporter(fake);
    ClientProcess silent, beating;
    ASSERT_TRUE(silent.pid() > 0 && beating.pid() > 0) << "no sleep program to stand for a client";
    constexpr std::int64_t kElsewhere = 0x7ffffff0;  // above any pid_max
    const Reply silentsLayer = ask(layerRequest(guid(1), Zirk::BASE, silent.pid()));
    ASSERT_TRUE(silentsLayer.wassuccessful());
    const Reply beatingsLayer = ask(layerRequest(guid(2), Zirk::BASE, beating.pid()));
    ASSERT_TRUE(beatingsLayer.wassuccessful());
    ASSERT_TRUE(ask(layerRequest(guid(3), Zirk::BASE, kElsewhere)).wassuccessful());
    ClientBlock held(silentsLayer.sharedmemaddr());
    // As a client does, the beating one holds its layer's block (the test's process holds it for it).
    ClientBlock beatingsBlock(beatingsLayer.sharedmemaddr());
    ClientTextures textures;
    std::vector<std::uint32_t> pixels;
    const std::uint64_t texture = textures.make(0xFF000000u, pixels);
    const std::string eye = ":4x2:28:2f3567f9";
    held.writeRecord(0, 0, 1, texture, 0.0f);
    held.writeRecord(1, 0, 2, texture, 0.0f);
    held.flip();
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{"frame layer=0 left=1" + eye + " right=2" + eye});

    clock->advance(6s);
    EXPECT_TRUE(ask(heartbeatRequest(beating.pid())).wassuccessful());
    fake.releaseGoneClients();
    EXPECT_EQ(guidsOf(fake.layers()), (std::vector<std::string>{guid(1), guid(2), guid(3)})) << "none silent for 10 s";

    clock->advance(4s);
    fake.releaseGoneClients();
    EXPECT_EQ(guidsOf(fake.layers()), std::vector<std::string>{guid(2)});
    EXPECT_TRUE(ask(heartbeatRequest(beating.pid())).wassuccessful());
    const Reply forgotten = ask(heartbeatRequest(silent.pid()));
    EXPECT_FALSE(forgotten.wassuccessful());
    EXPECT_EQ(forgotten.responsedetail(), Reply::CLIENT_NOT_CURRENT) << "so that it announces its layers again";

    // The gone client submits a frame into the block it holds.
    held.writeRecord(0, 1, 3, texture, 0.0f);
    held.writeRecord(1, 1, 4, texture, 0.0f);
    held.flip();
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{}) << "a layer that is gone is not read";

    // It connects again and announces its layer again: the fake reads the block the client kept.
    ASSERT_TRUE(ask(connectRequest(silent.pid())).wassuccessful());
    const Reply again = ask(layerRequest(guid(1), Zirk::BASE, silent.pid()));
    ASSERT_TRUE(again.wassuccessful());
    EXPECT_EQ(again.sharedmemaddr(), silentsLayer.sharedmemaddr());
    EXPECT_EQ(fake.layer(guid(1)).number, 3u) << "a new layer, numbered after every other one made";
    EXPECT_EQ(fake.layer(guid(2)).number, 1u);
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{"frame layer=3 left=3" + eye + " right=4" + eye});
}

// Stopped, the fake hears no client, so their silence does not count; start() gives each a whole time-out to
// come back. A process that ends is gone all the same.
TEST_F(FakeCompositorTest, AStoppedFakeWaitsForNoClientButLetsGoOfThoseThatEnded) {
    const auto clock = std::make_shared<TestClock>();
    fake.setClock(TestClock::of(clock));
    fake.setClientTimeout(10s);
    ClientProcess staying, ending;
    ASSERT_TRUE(staying.pid() > 0 && ending.pid() > 0) << "no sleep program to stand for a client";
    ASSERT_TRUE(ask(layerRequest(guid(1), Zirk::BASE, staying.pid())).wassuccessful());
    ASSERT_TRUE(ask(layerRequest(guid(2), Zirk::BASE, ending.pid())).wassuccessful());

    fake.stop();
    clock->advance(60s);
    ending.end();
    fake.releaseGoneClients();
    EXPECT_EQ(guidsOf(fake.layers()), std::vector<std::string>{guid(1)});

    fake.start();
    clock->advance(9s);
    fake.releaseGoneClients();
    EXPECT_EQ(guidsOf(fake.layers()), std::vector<std::string>{guid(1)});
    clock->advance(1s);
    fake.releaseGoneClients();
    EXPECT_TRUE(fake.layers().empty());
}

// Clients destroyed while their process lives on (its other clients beating on): a client holds the block of
// each layer it made until it is destroyed, so a layer whose block no one but the fake holds any more is let
// go of, at the first look once a look saw it held, or once the time-out has passed since it was announced
// (its client never took it, or went before any look). The layer that its client still holds stays, and the
// process stays known.
TEST_F(FakeCompositorTest, ALayerWhoseBlockItsClientLetGoOfGoesWhileTheProcessLivesOn) {
    // Time stands still but for the test's steps, and the process beats: no client falls silent.
    const auto clock = std::make_shared<TestClock>();
    fake.setClock(TestClock::of(clock));
    fake.setClientTimeout(10s);
    fake.pauseFrames();
    const std::size_t views = win32::testing::mappedViewCount();
    const std::size_t handles = win32::testing::openHandleCount();
    const std::string kept = guid(1), letGo = guid(2), neverTaken = guid(3);
    std::optional<ClientBlock> keeping(std::in_place, ask(layerRequest(kept)).sharedmemaddr());
    std::optional<ClientBlock> going(std::in_place, ask(layerRequest(letGo)).sharedmemaddr());
    ASSERT_TRUE(ask(layerRequest(neverTaken)).wassuccessful());
    fake.releaseGoneClients();
    EXPECT_EQ(guidsOf(fake.layers()), (std::vector<std::string>{kept, letGo, neverTaken}));

    going.reset();
    fake.releaseGoneClients();
    EXPECT_EQ(guidsOf(fake.layers()), (std::vector<std::string>{kept, neverTaken})) << "let go of at once";

    for (const auto step : {9s, 1s}) {
        clock->advance(step);
        EXPECT_TRUE(ask(heartbeatRequest()).wassuccessful()) << "the process is known";
        fake.releaseGoneClients();
    }
    EXPECT_EQ(guidsOf(fake.layers()), std::vector<std::string>{kept}) << "not taken within the time-out";
    EXPECT_TRUE(ask(heartbeatRequest()).wassuccessful());
    EXPECT_EQ(win32::testing::mappedViewCount(), views + 2) << "the kept block, the fake's view and the client's";

    clock->advance(60s);
    EXPECT_TRUE(ask(heartbeatRequest()).wassuccessful());
    fake.releaseGoneClients();
    EXPECT_EQ(guidsOf(fake.layers()), std::vector<std::string>{kept}) << "held all along";
    keeping.reset();
    fake.releaseGoneClients();
    EXPECT_TRUE(fake.layers().empty());
    EXPECT_EQ(win32::testing::mappedViewCount(), views);
    EXPECT_EQ(win32::testing::openHandleCount(), handles) << "the blocks' and events' handles";
}

// While a frame reader is there, a layer its client let go of stays until the reader has read its last
// frame: a program that submits a frame and destroys its compositor at once still has that frame reported.
TEST_F(FakeCompositorTest, ALayerLetGoOfStaysForAFrameReaderUntilItsLastFrameIsRead) {
    fake.setLayerSize(4, 2);
    fake.pauseFrames();
    for (const bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "a frame reader" : "no frame reader");
        std::optional<zirktest::FrameReporter> reporter;
        if (reading) reporter.emplace(fake);
        const std::string id = guid(reading ? 2 : 1);
        std::optional<ClientBlock> block(std::in_place, ask(layerRequest(id)).sharedmemaddr());
        ClientTextures textures;
        const auto eyes = textures.makeEyes();
        fake.releaseGoneClients();
        block->writeRecord(0, 0, 1, eyes.left, 0.0f);
        block->writeRecord(1, 0, 2, eyes.right, 0.0f);
        block->flip();
        block.reset();

        fake.releaseGoneClients();
        if (!reading) {
            EXPECT_TRUE(fake.layers().empty());
            continue;
        }
        ASSERT_EQ(guidsOf(fake.layers()), std::vector<std::string>{id}) << "its frame is unread";
        const auto lines = reporter->poll();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("frame layer=1 left=1:4x2:28:", 0), 0u) << lines[0];
        fake.releaseGoneClients();
        EXPECT_TRUE(fake.layers().empty());
    }
}

// --- The client's textures that the fake holds

// The file of the shared texture `handle` names (docs/platform.md, Shared textures).
std::filesystem::path sharedTextureFile(std::uint64_t handle) {
    char name[64];
    std::snprintf(name, sizeof name, "/dev/shm/zirk.map.l.zirk.tex.%016llx", static_cast<unsigned long long>(handle));
    return name;
}

// A client that lets go of its textures right after it completes a frame, before the fake has read that frame
// (a program that destroys its compositor at once): the frame is read all the same, since the fake holds the
// textures the block's records name from its first look at them on, be it while the client filled that frame
// or when it read an earlier frame in them.
TEST_F(FakeCompositorTest, AFrameInTexturesTheFakeHasSeenIsReadAfterTheClientLetGoOfThem) {
    fake.setLayerSize(4, 2);
    for (const bool earlierFrame : {false, true}) {
        SCOPED_TRACE(earlierFrame ? "seen in an earlier frame" : "seen while the client filled the frame");
        const std::string id = guid(earlierFrame ? 2 : 1);
        const Reply made = ask(layerRequest(id));
        ASSERT_TRUE(made.wassuccessful());
        ClientBlock block(made.sharedmemaddr());
        ClientTextures textures;
        const auto [left, right, leftPixels, rightPixels] = textures.makeEyes();

        block.writeRecord(0, 0, 1, left, 0.0f);
        block.writeRecord(1, 0, 2, right, 0.0f);
        if (earlierFrame) {
            block.flip();
            EXPECT_EQ(fake.readCompletedPixels(id)[1].pixels, rightPixels);
            // The next frame in the same textures, the eyes exchanged.
            block.writeRecord(0, 1, 3, right, 0.0f);
            block.writeRecord(1, 1, 4, left, 0.0f);
        } else {
            EXPECT_EQ(fake.readCompletedFrame(id).eyes[0].frameNumber, 0u) << "a look before anything completed";
        }
        block.flip();
        textures.release();

        const auto image = fake.readCompletedImage(id);
        EXPECT_EQ(image.frame.eyes[0].frameNumber, earlierFrame ? 3u : 1u);
        EXPECT_EQ(image.eyes[0].pixels, earlierFrame ? rightPixels : leftPixels);
        EXPECT_EQ(image.eyes[1].pixels, earlierFrame ? leftPixels : rightPixels);
    }
}

// What the fake holds stays bounded: a texture goes once no record of its block names it any more (the client
// made others: both buffers' records name them), or with its layer once its client is gone.
TEST_F(FakeCompositorTest, AHeldTextureGoesOnceNoRecordNamesItOrWithItsLayer) {
    fake.setLayerSize(4, 2);
    for (const bool clientGone : {false, true}) {
        SCOPED_TRACE(clientGone ? "its client gone" : "other textures named");
        ClientProcess process;
        ASSERT_GT(process.pid(), 0) << "no sleep program to stand for a client";
        const std::string id = guid(clientGone ? 2 : 1);
        const Reply made = ask(layerRequest(id, Zirk::BASE, process.pid()));
        ASSERT_TRUE(made.wassuccessful());
        ClientBlock block(made.sharedmemaddr());
        ClientTextures textures, newer;
        std::vector<std::uint32_t> pixels, newPixels;
        const std::uint64_t texture = textures.make(0xFF000000u, pixels);
        block.writeRecord(0, 0, 1, texture, 0.0f);
        block.writeRecord(1, 0, 2, texture, 0.0f);
        block.flip();
        EXPECT_EQ(fake.readCompletedPixels(id)[0].pixels, pixels);
        textures.release();
        EXPECT_TRUE(std::filesystem::exists(sharedTextureFile(texture))) << "held by the fake";

        if (clientGone) {
            process.end();
            fake.releaseGoneClients();
            EXPECT_TRUE(fake.layers().empty());
        } else {
            const std::uint64_t other = newer.make(0xFF00FF00u, newPixels);
            for (int buffer : {1, 0}) {
                block.writeRecord(0, buffer, 3 + 2 * (1 - buffer), other, 0.0f);
                block.writeRecord(1, buffer, 4 + 2 * (1 - buffer), other, 0.0f);
                block.flip();
                EXPECT_EQ(fake.readCompletedPixels(id)[1].pixels, newPixels);
                if (buffer == 1) {
                    EXPECT_TRUE(std::filesystem::exists(sharedTextureFile(texture)))
                        << "the records of the other buffer still name it";
                }
            }
        }
        EXPECT_FALSE(std::filesystem::exists(sharedTextureFile(texture)));
    }
}

// --- The frame report

TEST(FrameReport, TheCrcIsZlibsOverThePixelsBytesInMemoryOrder) {
    zirktest::EyePixels eye;
    EXPECT_EQ(zirktest::pixelsCrc32(eye), 0u) << "no bytes";
    // "abcdefgh" as two little-endian pixels; zlib.crc32(b"abcdefgh") in Python.
    eye.pixels = {0x64636261u, 0x68676665u};
    EXPECT_EQ(zirktest::pixelsCrc32(eye), 0xaeef2a50u);
}

TEST_F(FakeCompositorBlockTest, TheReporterTellsEachNewFrameOnceWithItsEyesPixels) {
    zirktest::FrameReporter reporter(fake);
    ClientTextures textures;
    const auto [left, right, leftPixels, rightPixels] = textures.makeEyes();
    // Zlib's CRC-32 of the pixels' little-endian bytes, rows top first, as Python's zlib.crc32 gives it.
    const std::string leftEye = "4x2:28:2f3567f9", rightEye = "4x2:28:b67764a5";

    writeRecord(0, 0, 1, left, 0.0f);  // the buffer the client fills: not completed yet
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{}) << "nothing completed";


    writeRecord(1, 0, 2, right, 0.0f);
    flip();
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{"frame layer=0 left=1:" + leftEye + " right=2:" + rightEye});
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{}) << "each frame once";

    // The eyes swapped: another CRC for each.
    writeRecord(0, 1, 3, right, 0.0f);
    writeRecord(1, 1, 4, left, 0.0f);
    flip();
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{"frame layer=0 left=3:" + rightEye + " right=4:" + leftEye});

    // A second layer is reported by its index; the first has nothing new.
    const Reply second = ask(layerRequest(guid(2)));
    ASSERT_TRUE(second.wassuccessful());
    ClientBlock other(second.sharedmemaddr());
    other.writeRecord(0, 0, 1, right, 0.0f);
    other.writeRecord(1, 0, 2, right, 0.0f);
    other.flip();
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{"frame layer=1 left=1:" + rightEye + " right=2:" + rightEye});

    // Textures that are gone: told once with the frame, and the next frame is reported again.
    writeRecord(0, 0, 5, left, 0.0f);
    writeRecord(1, 0, 6, 0, 0.0f);
    flip();
    const auto unreadable = reporter.poll();
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].rfind("unreadable layer=0 left=5 right=6: FakeCompositor: ", 0), 0u) << unreadable[0];
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{});
    writeRecord(1, 1, 8, right, 0.0f);
    writeRecord(0, 1, 7, left, 0.0f);
    flip();
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{"frame layer=0 left=7:" + leftEye + " right=8:" + rightEye});

    // A broken block is told once, and the other layer's frames still come.
    block()[992] = 7;
    const auto broken = reporter.poll();
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0], "unreadable layer=0: FakeCompositor: bufferIndex 7 of " + guid(1));
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{});
    other.writeRecord(0, 1, 3, left, 0.0f);
    other.writeRecord(1, 1, 4, left, 0.0f);
    other.flip();
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{"frame layer=1 left=3:" + leftEye + " right=4:" + leftEye});
}

// A client that keeps the lock past the reporter's limit makes the block unreadable, told once, instead of
// holding the report; its next frame is reported once the lock is free.
TEST_F(FakeCompositorBlockTest, TheReporterTellsALockHeldPastItsLimitOnceAndGoesOn) {
    zirktest::FrameReporter reporter(fake, 50ms);
    ClientTextures textures;
    std::vector<std::uint32_t> pixels;
    const std::uint64_t texture = textures.make(0xFF000000u, pixels);
    writeRecord(0, 0, 1, texture, 0.0f);
    writeRecord(1, 0, 2, texture, 0.0f);
    flip();

    ASSERT_TRUE(clientLock());
    const std::string held = "unreadable layer=0: FakeCompositor: the lock of Local\\" + guid(1) + "_layerBlock stays held";
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{held});
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{});
    clientUnlock();
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{"frame layer=0 left=1:4x2:28:2f3567f9 right=2:4x2:28:2f3567f9"});
}

TEST_F(FakeCompositorBlockTest, TheReportersThreadHandsOnEveryFrameTheClientWaitsFor) {
    ClientTextures textures;
    std::vector<std::uint32_t> pixels;
    const std::uint64_t texture = textures.make(0xFF000000u, pixels);
    std::mutex mutex;
    std::condition_variable told;
    std::vector<std::string> lines;
    // Last, so that a test that ends early stops its thread before what the thread uses goes away.
    zirktest::FrameReporter reporter(fake);
    reporter.start([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        told.notify_all();
    });
    // As the example does: each frame's line awaited before the next frame is submitted.
    for (std::uint64_t frame = 1; frame <= 5; ++frame) {
        const int buffer = block()[992];
        writeRecord(0, buffer, 2 * frame - 1, texture, 0.0f);
        writeRecord(1, buffer, 2 * frame, texture, 0.0f);
        flip();
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(told.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return lines.size() >= frame; }))
            << "frame " << frame;
        ASSERT_EQ(lines.size(), frame) << lines.back();
        EXPECT_EQ(lines.back().rfind("frame layer=0 left=" + std::to_string(2 * frame - 1) + ":4x2:28:2f3567f9 right=" +
                                         std::to_string(2 * frame) + ":",
                                     0),
                  0u)
            << lines.back();
    }
    reporter.stop();
    reporter.stop();
    EXPECT_EQ(lines.size(), 5u);
}

// --- The frame-sync event

// Every layer's event, since each client waits on its first layer's.
TEST_F(FakeCompositorTest, TheFrameSyncEventsAreSteppedPausedAndTickAtTheRate) {
    fake.pauseFrames();
    EXPECT_FALSE(fake.stepFrame()) << "no event before the first layer";
    ask(layerRequest(guid(1)));
    ask(layerRequest(guid(2)));
    std::vector<SyncSignal> signals;
    for (const auto& layer : fake.layers()) signals.push_back(SyncSignal::Open(layer.frameSyncEventName));
    ASSERT_EQ(signals.size(), 2u);

    // A signal given before the wait blocks would be taken as missed; step only once both wait.
    std::vector<std::future<SyncWaitResult>> waiters;
    for (SyncSignal& signal : signals) {
        waiters.push_back(std::async(std::launch::async, [&signal] { return signal.Wait(kPatienceMs); }));
        const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (!signal.IsWaiting() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(fake.stepFrame());
    for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), SyncWaitResult::Signalled);
    EXPECT_EQ(fake.framesSignalled(), 1u) << "paused: only the step";

    fake.setFrameRate(200);
    fake.resumeFrames();
    for (int frame = 0; frame < 3; ++frame)
        for (SyncSignal& signal : signals) EXPECT_EQ(signal.Wait(kPatienceMs), SyncWaitResult::Signalled);
    EXPECT_GE(fake.framesSignalled(), 4u);
}

// A frame that begins while the client holds its block's lock (in the middle of a flip) looks at the block
// once the lock is let go, and only then sets the events: a client that flips and then waits for a frame
// takes none that missed its flip for one that saw it, and lets go of its textures only when the fake holds
// them. A lock that stays held past the frame's wait costs that block the look, not the layers their frame.
TEST_F(FakeCompositorTest, AFrameBegunWhileTheClientHoldsItsLockLooksAtTheBlockOnceItIsLetGo) {
    fake.setLayerSize(4, 2);
    fake.pauseFrames();
    fake.setFrameStartLockWait(std::chrono::milliseconds(kPatienceMs));
    const std::string id = guid(1);
    const Reply made = ask(layerRequest(id));
    ASSERT_TRUE(made.wassuccessful());
    ClientBlock block(made.sharedmemaddr());
    ClientTextures textures;
    const auto [left, right, leftPixels, rightPixels] = textures.makeEyes();

    ASSERT_TRUE(block.clientLock());
    auto frame = std::async(std::launch::async, [&] { return fake.stepFrame(); });
    const bool begun = zirktest::eventually([&] { return fake.framesUnderWay() == 1; });
    EXPECT_TRUE(begun) << "the frame waits for the lock";
    block.writeRecord(0, 0, 1, left, 0.0f);
    block.writeRecord(1, 0, 2, right, 0.0f);
    block.block()[992] = 1;  // flipped
    EXPECT_EQ(fake.framesSignalled(), 0u) << "no event set while the client flips";
    block.clientUnlock();
    EXPECT_TRUE(frame.get());
    EXPECT_EQ(fake.framesSignalled(), 1u);
    textures.release();
    const auto image = fake.readCompletedImage(id);
    EXPECT_EQ(image.eyes[0].pixels, leftPixels);
    EXPECT_EQ(image.eyes[1].pixels, rightPixels);

    fake.setFrameStartLockWait(std::chrono::milliseconds(1));
    ASSERT_TRUE(block.clientLock());
    EXPECT_TRUE(fake.stepFrame());
    EXPECT_EQ(fake.framesSignalled(), 2u) << "signalled past a lock that stays held";
    EXPECT_EQ(fake.framesUnderWay(), 0);
    block.clientUnlock();
}

// --- Its end

// The threads of the process that were not there before; a thread of the process's own that comes and goes
// meanwhile (a configuration report, say) is gone again soon, one the fake left behind stays.
std::vector<int> threadsSince(const std::vector<zirktest::ThreadStat>& before) {
    std::vector<int> added;
    for (const auto& thread : zirktest::threadStats()) {
        const bool known = std::any_of(before.begin(), before.end(),
                                       [&](const zirktest::ThreadStat& old) { return old.tid == thread.tid; });
        if (!known) added.push_back(thread.tid);
    }
    return added;
}

TEST(FakeCompositorEnd, DestroyingItEndsEveryThreadItStartedWhileAReplyIsHeldAndFramesTick) {
    zirktest::LogCapture logs;
    zmqContext();
    {
        // The process's own context starts its threads with the first socket: before the count.
        FakeCompositor warmUp;
        ASSERT_TRUE(exchange(warmUp.endpoint(), adapterRequest()));
    }
    const std::vector<zirktest::ThreadStat> before = zirktest::threadStats();
    {
        FakeCompositor fake;
        fake.setFrameRate(500);
        ASSERT_TRUE(exchange(fake.endpoint(), layerRequest(guid(1))));
        fake.script(Zirk::HEARTBEAT, CompositorReply::ok().held());
        ASSERT_TRUE(unansweredWithin(fake, heartbeatRequest(), 100));
        SyncSignal signal = SyncSignal::Open(fake.layers().at(0).frameSyncEventName);
        EXPECT_EQ(signal.Wait(kPatienceMs), SyncWaitResult::Signalled);
        EXPECT_FALSE(threadsSince(before).empty());
    }
    EXPECT_TRUE(zirktest::eventually([&] { return threadsSince(before).empty(); }))
        << threadsSince(before).size() << " threads started meanwhile are still running";
}

// --- The program

TEST(FakeCompositorProgram, PrintsItsPortServesAndEndsCleanlyOnSigterm) {
    zirktest::LogCapture logs;
    zmqContext();
    zirktest::ServingProgram program(ZIRK_FAKE_COMPOSITOR, {"--width", "640", "--height", "480"});
    const int port = program.port();
    ASSERT_NE(port, 0);

    const auto bytes = exchange("tcp://127.0.0.1:" + std::to_string(port), layerRequest(guid(1)));
    ASSERT_TRUE(bytes);
    Reply reply;
    ASSERT_TRUE(parseMessage(reply, *bytes));
    const std::string name = reply.sharedmemaddr();
    // The platform's naming: "Local\x" is /dev/shm/zirk.map.l.x.
    const std::string kLocal = "Local\\";
    ASSERT_EQ(name.compare(0, kLocal.size(), kLocal), 0);
    const std::filesystem::path blockFile = "/dev/shm/zirk.map.l." + name.substr(kLocal.size());
    EXPECT_TRUE(std::filesystem::exists(blockFile)) << blockFile;
    {
        SyncSignal signal = SyncSignal::Open("Global\\" + guid(1) + "_frameSync");
        EXPECT_EQ(signal.Wait(kPatienceMs), SyncWaitResult::Signalled) << "the program ticks";
        const auto view = Zirk::ConstSharedMemory::Open(name, kLayerBlockSize, false);
        EXPECT_EQ(at<std::int32_t>(view.Data(), 1000), 640);
        EXPECT_EQ(at<std::int32_t>(view.Data(), 1004), 480);

        EXPECT_EQ(program.terminate(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(blockFile)) << "with the program and this view gone the block is gone";
}

TEST(FakeCompositorProgram, ReportsEachCompletedFrameOnceWithItsEyesPixels) {
    zirktest::LogCapture logs;
    zmqContext();
    zirktest::ServingProgram program(ZIRK_FAKE_COMPOSITOR, {"--width", "4", "--report", "--height", "2"},
                                     zirktest::ServingProgram::Output::Keep);
    const int port = program.port();
    ASSERT_NE(port, 0);
    const auto bytes = exchange("tcp://127.0.0.1:" + std::to_string(port), layerRequest(guid(1)));
    ASSERT_TRUE(bytes);
    Reply reply;
    ASSERT_TRUE(parseMessage(reply, *bytes));
    ClientBlock block(reply.sharedmemaddr());
    ClientTextures textures;
    const auto [left, right, leftPixels, rightPixels] = textures.makeEyes();

    block.writeRecord(0, 0, 1, left, 0.0f);
    block.writeRecord(1, 0, 2, right, 0.0f);
    block.flip();
    EXPECT_EQ(program.readLine(std::chrono::milliseconds(kPatienceMs)),
              "frame layer=0 left=1:4x2:28:2f3567f9 right=2:4x2:28:b67764a5");
    block.writeRecord(0, 1, 3, right, 0.0f);
    block.writeRecord(1, 1, 4, left, 0.0f);
    block.flip();
    EXPECT_EQ(program.readLine(std::chrono::milliseconds(kPatienceMs)),
              "frame layer=0 left=3:4x2:28:b67764a5 right=4:4x2:28:2f3567f9");

    EXPECT_EQ(program.terminate(), 0);
    EXPECT_EQ(program.readLine(std::chrono::milliseconds(kPatienceMs)), std::nullopt) << "nothing more, once each";
}

// The program's own clock and thread: a client that falls silent (this process, which never beats) loses its
// layer after --client-timeout, and the block goes from /dev/shm with the program's hold of it.
TEST(FakeCompositorProgram, LetsGoOfTheLayersOfAClientSilentForItsTimeOut) {
    zirktest::LogCapture logs;
    zmqContext();
    zirktest::ServingProgram program(ZIRK_FAKE_COMPOSITOR, {"--client-timeout", "0.2"});
    ASSERT_NE(program.port(), 0);
    const auto bytes = exchange("tcp://127.0.0.1:" + std::to_string(program.port()), layerRequest(guid(1)));
    ASSERT_TRUE(bytes);
    Reply reply;
    ASSERT_TRUE(parseMessage(reply, *bytes));
    const std::string kLocal = "Local\\";
    ASSERT_EQ(reply.sharedmemaddr().compare(0, kLocal.size(), kLocal), 0);
    const std::filesystem::path blockFile = "/dev/shm/zirk.map.l." + reply.sharedmemaddr().substr(kLocal.size());
    EXPECT_TRUE(zirktest::eventually([&] { return !std::filesystem::exists(blockFile); })) << blockFile;
    EXPECT_EQ(program.terminate(), 0);
}

TEST(FakeCompositorProgram, RefusesArgumentsItDoesNotKnow) {
    // The usage text goes to standard error and the code is 2; no port is printed.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--report", "1"}, {"--reports"}, {"--width"}, {"--width", "0", "--report"},
          {"--client-timeout", "-1"}, {"--client-timeout", "soon"}}) {
        zirktest::ServingProgram program(ZIRK_FAKE_COMPOSITOR, arguments);
        EXPECT_EQ(program.port(), 0) << arguments[0];
        EXPECT_EQ(program.terminate(), 2) << arguments[0];
    }
}

}  // namespace
