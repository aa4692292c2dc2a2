// The fake runtime service, seen from a bare REQ socket as the headset client will see it: the mappings it
// names hold the records, the scripts shape the replies, every command is recorded, the eye-frame event
// opens and releases a wait, and the service comes back on its port. The program runs and ends cleanly.

#include "doubles/FakeExchange.h"
#include "doubles/FakeRuntimeService.h"

#include "RuntimeCommon/Protocol.h"
#include "RuntimeCommon/SharedMemory.h"
#include "RuntimeCommon/SyncSignal.h"
#include "RuntimeCommon/ZmqSocket.h"
#include "headset/DataRecords.h"
#include "support/LogCapture.h"
#include "support/ServingProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Command = Zirk::ServiceCommand;
using zirktest::FakeRuntimeService;
using zirktest::Reply;

// Long enough for any loaded machine; only a broken fake ever waits this long.
constexpr std::int64_t kPatienceMs = 20000;

// Sends the serialized command to `endpoint` and waits up to `timeoutMs` for the raw reply bytes.
// An empty optional means no reply came in that time, which is how the stopped-service check below
// tells that nothing answers.
std::optional<std::string> exchange(const std::string& endpoint, const Command& command,
                                    std::int64_t timeoutMs = kPatienceMs) {
    return zirktest::exchangeBytes(endpoint, serializeMessage(command), timeoutMs);
}

// True when the fake leaves this command unanswered for `timeoutMs`. The operation goes along with
// the bytes, so the helper can tell this command apart in the fake's traffic.
bool unansweredWithin(const FakeRuntimeService& fake, const Command& command, std::int64_t timeoutMs) {
    return zirktest::unansweredWithin(fake, command.op(), serializeMessage(command), timeoutMs);
}

// Every command carries this process's id and protocol version 18, as `expectCarries` in the
// headset tests also demands. The data type is set only when one is given, so a command built
// without it has no `datatype` field at all, not a zero.
Command command(Command::Operation op, std::optional<EZKL_DataType> type = std::nullopt) {
    Command c;
    c.set_op(op);
    c.set_processid(static_cast<std::uint64_t>(::getpid()));
    c.set_protocolversion(18);
    if (type) c.set_datatype(static_cast<std::int32_t>(*type));
    return c;
}

// Each test gets its own capture and its own fake. `logs` is declared before `fake`, so it is
// built first and destroyed last, and it still catches whatever the fake logs while shutting down.
class FakeRuntimeServiceTest : public ::testing::Test {
protected:
    // The reply to `c`, parsed; a test failure when none came or it does not parse.
    Zirk::ServerResponse ask(const Command& c) {
        // A default-constructed response is returned on either failure, so a caller can go on
        // reading fields. `ADD_FAILURE` is non-fatal, and the test body continues.
        Zirk::ServerResponse response;
        const auto bytes = exchange(fake.endpoint(), c);
        if (!bytes) {
            ADD_FAILURE() << "no reply to " << Command::Operation_Name(c.op());
        } else if (!parseMessage(response, *bytes)) {
            ADD_FAILURE() << "the reply to " << Command::Operation_Name(c.op()) << " does not parse";
        }
        return response;
    }
    // Shorthand for `ask(command(op, type))`; the type is left out for commands that need none.
    Zirk::ServerResponse ask(Command::Operation op, std::optional<EZKL_DataType> type = std::nullopt) {
        return ask(command(op, type));
    }

    zirktest::LogCapture logs;  // keeps the client-side classes' lines away from a log collector
    FakeRuntimeService fake;
};

// --- Data streams

struct StreamCase {
    EZKL_DataType type;
    // The number of bytes the client maps for this type. The test requires the mapping to be
    // exactly this long.
    std::size_t size;
};

// One entry for each stream type the fake serves, with the client's storage size for it.
const StreamCase kStreams[] = {
    {EZKL_DataType::HeadsetState, 184}, {EZKL_DataType::Orientation, 784},      {EZKL_DataType::Position, 784},
    {EZKL_DataType::Gaze, 1440},        {EZKL_DataType::EyeImage, 460936},     {EZKL_DataType::PositionImage, 921736},
    {EZKL_DataType::Metrics, 512},
};

// Each type is requested twice and must get the same name both times. All the names must differ
// from one another, and a second fake instance must use names of its own.
TEST_F(FakeRuntimeServiceTest, RequestDataNamesOneMappingPerTypeThatHoldsAValidRecord) {
    std::vector<std::string> names;
    for (const auto& stream : kStreams) {
        // Tags failures with the type's numeric value, so a failing entry of the loop can be told
        // apart.
        SCOPED_TRACE(static_cast<int>(stream.type));
        const auto first = ask(Command::REQUESTDATA, stream.type);
        EXPECT_FALSE(first.error());
        // A fatal assertion here ends the whole test, not just this loop pass, because everything
        // below needs the name.
        ASSERT_TRUE(first.has_dataaddress());
        const std::string name = first.dataaddress();
        EXPECT_EQ(name, fake.mappingName(stream.type));
        // A repeated request returns the existing mapping rather than making a new one.
        EXPECT_EQ(ask(Command::REQUESTDATA, stream.type).dataaddress(), name) << "the mapping is kept";
        names.push_back(name);

        // Exactly the client's storage size: the client's view fits, one byte more does not.
        auto view = Zirk::ConstSharedMemory::OpenReadOnly(name, stream.size);
        // Opening one byte past the size fails, and opening at `stream.size` succeeds, so the
        // mapping is exactly that long.
        EXPECT_THROW(Zirk::ConstSharedMemory::OpenReadOnly(name, stream.size + 1), std::runtime_error);
        const auto mine = fake.readBytes(stream.type, 0, stream.size);
        // The fake's bytes and the client's view hold the same contents. The fake writes into the
        // very mapping the client reads.
        EXPECT_TRUE(std::equal(mine.begin(), mine.end(), view.Data()));
    }
    std::sort(names.begin(), names.end());
    // After sorting, `std::unique` returns `end()` only when no two neighbours are equal, so every
    // type has a distinct name.
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());

    // Built inside the test, alongside the fixture's `fake`.
    FakeRuntimeService other;
    EXPECT_NE(other.mappingName(EZKL_DataType::Gaze), fake.mappingName(EZKL_DataType::Gaze))
        << "names are unique per instance";
}

TEST_F(FakeRuntimeServiceTest, DefaultRecordsDescribeAWorkingHeadset) {
    // `record<T>` reads the mapping's bytes as a `T`. These checks pin the defaults that a fresh
    // fake starts with.
    const auto state = fake.record<SZKL_HeadsetState>(EZKL_DataType::HeadsetState);
    EXPECT_EQ(state.error, 0);
    for (auto flag : {state.eyeTrackerConnected, state.eyeTrackerReady, state.positionTrackerConnected,
                      state.positionCameraReady, state.headsetConnected, state.hardwareReady,
                      state.eyeTrackingEnabled, state.eyeTrackingCalibrated, state.motionReady, state.positionReady})
        EXPECT_EQ(flag, 1);
    EXPECT_EQ(state.tooOldHeadsetConnected, 0);
    EXPECT_EQ(state.firmwareVersion, zirktest::kFakeFirmwareVersion);
    // The eye data counts as recent: it lags the service time by less than 500 in the record's own
    // time unit.
    EXPECT_LT(state.serviceTime - state.lastEyeDataTime, 500);
    EXPECT_NE(state.lastPositionDataTime, 0);

    const auto pose = fake.record<SZKL_PoseRecord>(EZKL_DataType::Position);
    EXPECT_EQ(pose.error, 0);
    EXPECT_EQ(pose.entries[0].tracked, 1);
    // The last of the four orientation components is exactly 1 in the default pose.
    EXPECT_EQ(pose.entries[0].orientation[3], 1.0f);

    const auto gaze = fake.record<SZKL_GazeRecord>(EZKL_DataType::Gaze);
    EXPECT_EQ(gaze.error, 0);
    for (const auto* eye : {&gaze.left, &gaze.right}) {
        const float* v = eye->gazeVector;
        // Each eye's default gaze vector has unit length, to within 1e-6.
        EXPECT_NEAR(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1.0f, 1e-6f);
        EXPECT_EQ(eye->flags & Zirk::kEyeClosedFlag, 0);
    }

    const auto metrics = fake.record<SZKL_MetricsRecord>(EZKL_DataType::Metrics);
    EXPECT_EQ(metrics.error, 0);
    // The left and right eye-to-head matrices carry the same magnitude at element 12, with
    // opposite signs.
    EXPECT_FLOAT_EQ(metrics.eyeToHeadLeft[12], -0.0315f);
    EXPECT_FLOAT_EQ(metrics.eyeToHeadRight[12], 0.0315f);
    for (const float* p : {metrics.projectionLeft, metrics.projectionRight}) {
        EXPECT_LT(p[0], 0.0f);  // left, right, top, bottom tangents around the view axis
        EXPECT_GT(p[1], 0.0f);
        EXPECT_GT(p[2], 0.0f);
        EXPECT_LT(p[3], 0.0f);
    }

    // The eye-image record is read as raw bytes, and each field is copied out at its `offsetof`.
    // `memcpy` into a local avoids reading a typed value through a byte buffer of unknown
    // alignment.
    const auto image = fake.readBytes(EZKL_DataType::EyeImage, 0, Zirk::kEyeImageRecordSize);
    std::uint64_t frameTime = 0, frameTimeCheck = 0;
    std::uint32_t imageSize = 0;
    std::memcpy(&frameTime, &image[offsetof(SZKL_EyeImageRecord, frameTime)], sizeof frameTime);
    std::memcpy(&frameTimeCheck, &image[offsetof(SZKL_EyeImageRecord, frameTimeCheck)], sizeof frameTimeCheck);
    std::memcpy(&imageSize, &image[offsetof(SZKL_EyeImageRecord, imageSize)], sizeof imageSize);
    // The record's two frame-time fields must hold the same value.
    EXPECT_EQ(frameTime, frameTimeCheck);
    EXPECT_EQ(imageSize, Zirk::kEyeImageBytes);
    // The image bytes begin with 'B' and 'M', the bitmap file signature.
    EXPECT_EQ(image[offsetof(SZKL_EyeImageRecord, image)], 'B');
    EXPECT_EQ(image[offsetof(SZKL_EyeImageRecord, image) + 1], 'M');
}

// A client's view opened once sees every later write at once. The fake writes into the shared
// mapping itself, so the client never has to reopen it.
TEST_F(FakeRuntimeServiceTest, RecordWritesReachAClientsView) {
    const auto view =
        Zirk::ConstSharedMemory::OpenReadOnly(ask(Command::REQUESTDATA, EZKL_DataType::Gaze).dataaddress(),
                                              Zirk::kGazeRecordSize);
    // `seen` points into the mapped memory, so each read below shows the fake's current bytes.
    const auto* seen = reinterpret_cast<const SZKL_GazeRecord*>(view.Data());

    fake.editRecord<SZKL_GazeRecord>(EZKL_DataType::Gaze, [](SZKL_GazeRecord& r) {
        r.timestamp = 5;
        r.right.flags = Zirk::kEyeClosedFlag;
    });
    EXPECT_EQ(seen->timestamp, 5u);
    EXPECT_EQ(seen->right.flags, Zirk::kEyeClosedFlag);

    // Only the error field changes; the edits made just above are not checked here.
    fake.setRecordError(EZKL_DataType::Gaze, 1003);
    EXPECT_EQ(seen->error, 1003);

    SZKL_GazeRecord record{};
    record.id = 77;
    // `setRecord` replaces the whole record. Because `record{}` is value-initialised, its error
    // field of 0 also clears the 1003 set above.
    fake.setRecord(EZKL_DataType::Gaze, record);
    EXPECT_EQ(seen->id, 77u);
    EXPECT_EQ(seen->error, 0);

    // Two bytes at offset size−1 would end one byte past the record, so the write is refused with
    // `out_of_range`.
    EXPECT_THROW(fake.writeBytes(EZKL_DataType::Gaze, Zirk::kGazeRecordSize - 1, "ab", 2), std::out_of_range);
}

TEST_F(FakeRuntimeServiceTest, AMovedMappingGetsANewNameAndTheOldOneGoesWithItsLastView) {
    const std::string old = ask(Command::REQUESTDATA, EZKL_DataType::Gaze).dataaddress();
    fake.editRecord<SZKL_GazeRecord>(EZKL_DataType::Gaze, [](SZKL_GazeRecord& r) { r.id = 41; });
    // Held in an optional so that the view can be closed on purpose at the `reset` below.
    std::optional<Zirk::ConstSharedMemory> oldView(Zirk::ConstSharedMemory::OpenReadOnly(old, Zirk::kGazeRecordSize));

    // `moveMapping` copies the record into a mapping under a fresh name. REQUESTDATA then hands
    // out that new name.
    const std::string moved = fake.moveMapping(EZKL_DataType::Gaze);
    EXPECT_NE(moved, old);
    EXPECT_EQ(ask(Command::REQUESTDATA, EZKL_DataType::Gaze).dataaddress(), moved);
    const auto view = Zirk::ConstSharedMemory::OpenReadOnly(moved, Zirk::kGazeRecordSize);
    EXPECT_EQ(reinterpret_cast<const SZKL_GazeRecord*>(view.Data())->id, 41u) << "the record moves along";

    // The fake has let go of the old mapping: it lives only as long as the client's view of it.
    EXPECT_NO_THROW(Zirk::ConstSharedMemory::OpenReadOnly(old, Zirk::kGazeRecordSize));
    // Closing the last view of the old name removes it. Only this view kept it alive after the
    // move.
    oldView.reset();
    EXPECT_THROW(Zirk::ConstSharedMemory::OpenReadOnly(old, Zirk::kGazeRecordSize), std::runtime_error);

    // A short mapping: the client cannot map its storage size from it.
    const std::string shortName = fake.moveMapping(EZKL_DataType::Gaze, 1000);
    EXPECT_EQ(ask(Command::REQUESTDATA, EZKL_DataType::Gaze).dataaddress(), shortName);
    EXPECT_THROW(Zirk::ConstSharedMemory::OpenReadOnly(shortName, Zirk::kGazeRecordSize), std::runtime_error);
    EXPECT_NO_THROW(Zirk::ConstSharedMemory::OpenReadOnly(shortName, 1000));
}

// After a cut, the name stays the same and only the first 8 bytes are left. Both a client opening
// more and the fake reading more are refused.
TEST_F(FakeRuntimeServiceTest, ACutMappingKeepsItsNameAndLosesItsBytesPastTheCut) {
    const std::string name = ask(Command::REQUESTDATA, EZKL_DataType::Gaze).dataaddress();
    fake.editRecord<SZKL_GazeRecord>(EZKL_DataType::Gaze, [](SZKL_GazeRecord& r) { r.id = 41; });
    const auto view = Zirk::ConstSharedMemory::OpenReadOnly(name, Zirk::kGazeRecordSize);

    // Cuts the existing mapping down to 8 bytes in place; no new name is made.
    fake.truncateMapping(EZKL_DataType::Gaze, 8);
    EXPECT_EQ(fake.mappingName(EZKL_DataType::Gaze), name);
    EXPECT_THROW(Zirk::ConstSharedMemory::OpenReadOnly(name, Zirk::kGazeRecordSize), std::runtime_error)
        << "too short for a record now";
    EXPECT_NO_THROW(Zirk::ConstSharedMemory::OpenReadOnly(name, 8));
    // The fake's own reads are bounded by the cut length, not by the record size.
    EXPECT_THROW(fake.readBytes(EZKL_DataType::Gaze, 0, 9), std::out_of_range) << "the fake stops at the cut";
    EXPECT_EQ(fake.readBytes(EZKL_DataType::Gaze, 0, 8).size(), 8u);

    // Moved on, the record keeps what was left of it.
    const std::string moved = fake.moveMapping(EZKL_DataType::Gaze);
    EXPECT_EQ(fake.record<SZKL_GazeRecord>(EZKL_DataType::Gaze).id, 0u);
    EXPECT_NO_THROW(Zirk::ConstSharedMemory::OpenReadOnly(moved, Zirk::kGazeRecordSize));
}

// --- Scripted answers

TEST_F(FakeRuntimeServiceTest, ScriptedRepliesCarryTheirCodesOnceThenTheDefaultReturns) {
    // `error` is the Error flag the reply must carry. `code` is the errorCode it must carry, or
    // nullopt when the field must be absent.
    struct Case {
        const char* what;
        Reply reply;
        bool error;
        std::optional<std::int32_t> code;
    };
    // Error and errorCode are set independently. A code of 0 yields Error false, `Reply::error()`
    // yields no code, and the last case carries both code 0 and Error true.
    const Case cases[] = {
        {"code", Reply::code(3002), true, 3002},
        {"code 0", Reply::code(0), false, 0},
        {"error without code", Reply::error(), true, std::nullopt},
        {"code 0 and error", Reply::code(0).with([](Zirk::ServerResponse& r) { r.set_error(true); }), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A script answers the next KEEPALIVE only once. The second ask in each round must get the
        // default: no error and no code.
        fake.script(Command::KEEPALIVE, c.reply);
        const auto scripted = ask(Command::KEEPALIVE);
        EXPECT_EQ(scripted.error(), c.error);
        EXPECT_EQ(scripted.has_errorcode(), c.code.has_value());
        if (c.code) {
            EXPECT_EQ(scripted.errorcode(), *c.code);
        }

        const auto next = ask(Command::KEEPALIVE);
        EXPECT_FALSE(next.error());
        EXPECT_FALSE(next.has_errorcode());
    }
}

TEST_F(FakeRuntimeServiceTest, BrokenRepliesDoNotParseAndDroppedOnesNeverCome) {
    // Scripts queue in order, so the next three KEEPALIVEs get garbage, a reply with no Error
    // field, and no reply at all, in that order.
    fake.script(Command::KEEPALIVE, Reply::garbage());
    fake.script(Command::KEEPALIVE, Reply::ok().without("Error"));
    fake.script(Command::KEEPALIVE, Reply::drop());
    // Clearing the model name from the hardware info makes the reply fail to parse, as checked
    // further down.
    fake.script(Command::GETHEADSETHARDWAREINFO,
                Reply::ok().with([](Zirk::ServerResponse& r) { r.mutable_headsethardwareinfo()->clear_modelname(); }));

    // The first two KEEPALIVEs take the first two scripts. Bytes do arrive, but they do not parse
    // as a response.
    for (const char* what : {"garbage", "without Error"}) {
        SCOPED_TRACE(what);
        const auto bytes = exchange(fake.endpoint(), command(Command::KEEPALIVE));
        ASSERT_TRUE(bytes);
        Zirk::ServerResponse response;
        EXPECT_FALSE(parseMessage(response, *bytes));
    }
    // Whatever the machine's load, a reply that is never sent does not come within 300 ms.
    ASSERT_TRUE(unansweredWithin(fake, command(Command::KEEPALIVE), 300));
    EXPECT_FALSE(ask(Command::KEEPALIVE).error()) << "the script is used up";

    const auto info = exchange(fake.endpoint(), command(Command::GETHEADSETHARDWAREINFO));
    ASSERT_TRUE(info);
    Zirk::ServerResponse response;
    EXPECT_FALSE(parseMessage(response, *info)) << "a hardware info without its model name";

    // Naming a field the response does not have is rejected when the reply is built, not when it
    // is sent.
    EXPECT_THROW(Reply::ok().without("noSuchField"), std::invalid_argument);
}

TEST_F(FakeRuntimeServiceTest, ALateReplyMissesAShortDeadlineAndComesAfterItsDelay) {
    // Two delayed scripts: the first is used up by the short wait, the second by the timed
    // exchange.
    fake.script(Command::RUNTIMEINFO, Reply::ok().after(400ms));
    fake.script(Command::RUNTIMEINFO, Reply::ok().after(400ms));
    // Counted from the command's arrival, so no load makes it early.
    EXPECT_TRUE(unansweredWithin(fake, command(Command::RUNTIMEINFO), 100));

    // Elapsed time is measured from before the send, so it can only be longer than the fake's
    // delay, never shorter.
    const auto sent = Clock::now();
    const auto bytes = exchange(fake.endpoint(), command(Command::RUNTIMEINFO));
    ASSERT_TRUE(bytes);
    EXPECT_GE(Clock::now() - sent, 400ms);
    Zirk::ServerResponse response;
    ASSERT_TRUE(parseMessage(response, *bytes));
    // A delayed `ok` still carries the default RUNTIMEINFO contents, the fake's version.
    EXPECT_EQ(response.version().minor_num(), zirktest::kFakeRuntimeVersion.minor);
}

TEST_F(FakeRuntimeServiceTest, AHeldReplyComesWhenReleasedAndOtherCommandsAreServedMeanwhile) {
    // A held reply waits until `releaseHeld`. It is sent from another thread, so this thread can
    // go on issuing commands.
    fake.script(Command::RUNTIMEINFO, Reply::ok().held());
    auto waiting = std::async(std::launch::async,
                              [&] { return exchange(fake.endpoint(), command(Command::RUNTIMEINFO)); });
    // Ensures the fake has the held command in hand before the checks below. Otherwise the
    // KEEPALIVE could be served first for an unrelated reason.
    ASSERT_TRUE(fake.waitFor(Command::RUNTIMEINFO));
    EXPECT_FALSE(ask(Command::KEEPALIVE).error());
    // A zero wait that times out shows the held exchange has still not completed.
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

    fake.releaseHeld();
    const auto bytes = waiting.get();
    ASSERT_TRUE(bytes);
    Zirk::ServerResponse response;
    ASSERT_TRUE(parseMessage(response, *bytes));
    EXPECT_EQ(response.version().minor_num(), zirktest::kFakeRuntimeVersion.minor);
    EXPECT_EQ(ask(Command::RUNTIMEINFO).version().minor_num(), zirktest::kFakeRuntimeVersion.minor)
        << "the script is used up";
}

TEST_F(FakeRuntimeServiceTest, StreamsAreRefusedPerTypeWithoutMakingAMapping) {
    // A default for one operation and one type, unlike a script, answers every such request until
    // it is replaced.
    fake.setDefault(Command::REQUESTDATA, EZKL_DataType::Gaze, Reply::code(1000));
    for (int i = 0; i < 2; ++i) {
        const auto refused = ask(Command::REQUESTDATA, EZKL_DataType::Gaze);
        EXPECT_TRUE(refused.error());
        EXPECT_EQ(refused.errorcode(), 1000);
        EXPECT_FALSE(refused.has_dataaddress());
    }
    // A refused request creates no mapping, so the fake has no name for this type.
    EXPECT_EQ(fake.mappingName(EZKL_DataType::Gaze), "") << "a refused stream has no mapping";
    EXPECT_FALSE(ask(Command::REQUESTDATA, EZKL_DataType::Orientation).error()) << "other types are served";

    // Scripts come before defaults: the next requests of any type take them in turn.
    fake.script(Command::REQUESTDATA, Reply::ok().without("dataAddress"));
    fake.script(Command::REQUESTDATA, Reply::ok().dataAddress(""));
    fake.script(Command::REQUESTDATA, Reply::ok().dataAddress("Local\\ZirkFake-nothing"));
    // The Gaze request takes the first script, not its refusing default, so scripts are checked
    // before defaults.
    const auto none = ask(Command::REQUESTDATA, EZKL_DataType::Gaze);
    EXPECT_FALSE(none.error());
    EXPECT_FALSE(none.has_dataaddress());
    const auto empty = ask(Command::REQUESTDATA, EZKL_DataType::Orientation);
    ASSERT_TRUE(empty.has_dataaddress());
    EXPECT_EQ(empty.dataaddress(), "");
    const auto missing = ask(Command::REQUESTDATA, EZKL_DataType::Orientation);
    EXPECT_EQ(missing.dataaddress(), "Local\\ZirkFake-nothing");
    // A name that points at no mapping cannot be opened by a client.
    EXPECT_THROW(Zirk::ConstSharedMemory::OpenReadOnly(missing.dataaddress(), 784), std::runtime_error);
    // Once the scripts are used up, each type's default applies again: Orientation gets its real
    // mapping, and Gaze is still refused.
    EXPECT_EQ(ask(Command::REQUESTDATA, EZKL_DataType::Orientation).dataaddress(),
              fake.mappingName(EZKL_DataType::Orientation));
    EXPECT_TRUE(ask(Command::REQUESTDATA, EZKL_DataType::Gaze).error());

    // Replacing the default with `ok` lets a Gaze mapping be made.
    fake.setDefault(Command::REQUESTDATA, EZKL_DataType::Gaze, Reply::ok());
    EXPECT_FALSE(ask(Command::REQUESTDATA, EZKL_DataType::Gaze).dataaddress().empty());
}

TEST_F(FakeRuntimeServiceTest, UnscriptedAnswersFollowWhatTheClientAskedBefore) {
    // Unscripted replies carry the fake's fixed version and hardware identity.
    const auto version = ask(Command::RUNTIMEINFO).version();
    EXPECT_EQ(version.major_num(), zirktest::kFakeRuntimeVersion.major);
    EXPECT_EQ(version.minor_num(), zirktest::kFakeRuntimeVersion.minor);
    EXPECT_EQ(version.build_num(), zirktest::kFakeRuntimeVersion.build);
    const auto info = ask(Command::GETHEADSETHARDWAREINFO).headsethardwareinfo();
    EXPECT_EQ(info.serialnumber(), zirktest::kFakeSerialNumber);
    EXPECT_EQ(info.manufacturer(), zirktest::kFakeManufacturer);
    EXPECT_EQ(info.modelname(), zirktest::kFakeModelName);

    // Capabilities: the bits of the streams requested and not stopped.
    EXPECT_EQ(ask(Command::GETREQESTEDCAPABILITIES).capabilities(), 0);
    ask(Command::REQUESTDATA, EZKL_DataType::Gaze);
    ask(Command::REQUESTDATA, EZKL_DataType::Position);
    ask(Command::REQUESTDATA, EZKL_DataType::Metrics);
    // Gaze, Position and Metrics were requested, yet the value is 5. After Position is stopped it
    // is 1, so Gaze gives bit 1, Position bit 4, and Metrics no bit.
    EXPECT_EQ(ask(Command::GETREQESTEDCAPABILITIES).capabilities(), 1 | 4);
    ask(Command::STOPDATA, EZKL_DataType::Position);
    EXPECT_EQ(ask(Command::GETREQESTEDCAPABILITIES).capabilities(), 1);

    // Calibration, as queried and as the headset state shows it.
    const auto query = [this] {
        const auto r = ask(Command::QUERYFULLCALIBRATION);
        EXPECT_TRUE(r.has_errorcode() && r.errorcode() == 0 && r.has_booldata());
        return r.booldata();
    };
    EXPECT_FALSE(query());
    ask(Command::STARTFULLCALIBRATION);
    EXPECT_TRUE(query());
    // Starting a calibration also raises the calibrating flag in the headset-state record.
    EXPECT_EQ(fake.record<SZKL_HeadsetState>(EZKL_DataType::HeadsetState).eyeTrackingCalibrating, 1);
    ask(Command::STOPFULLCALIBRATION);
    EXPECT_FALSE(query());

    // Recording and playing states per video type (intData 0 eye, 1 position).
    const auto withVideo = [](Command::Operation op, std::int64_t videoType) {
        Command c = command(op);
        c.set_intdata(videoType);
        return c;
    };
    ask(withVideo(Command::STARTRECORDING, 1));
    // Recording is tracked per video type: starting type 1 leaves type 0 off.
    EXPECT_EQ(ask(withVideo(Command::ISRECORDING, 1)).intdata(), 1);
    EXPECT_EQ(ask(withVideo(Command::ISRECORDING, 0)).intdata(), 0);
    ask(withVideo(Command::STARTPLAYBACK, 0));
    ask(withVideo(Command::PAUSEPLAYBACK, 0));
    // Started and then paused, eye playback reports 2.
    EXPECT_EQ(ask(withVideo(Command::ISPLAYING, 0)).intdata(), 2);

    Command profile = command(Command::SETPROFILE);
    profile.set_profileid(9);
    ask(profile);
    // SETPROFILE writes the profile id into the headset-state record.
    EXPECT_EQ(fake.record<SZKL_HeadsetState>(EZKL_DataType::HeadsetState).profileId, 9);

    // A refused command changes nothing.
    fake.script(Command::STARTFULLCALIBRATION, Reply::code(6002));
    ask(Command::STARTFULLCALIBRATION);
    EXPECT_FALSE(query());
}

// --- Traffic

TEST_F(FakeRuntimeServiceTest, EveryCommandIsRecordedWithItsFieldsAndCanBeAwaited) {
    // Taken before the first command, so the first received time can be checked against it.
    const auto before = Clock::now();
    Command request = command(Command::REQUESTDATA, EZKL_DataType::Gaze);
    request.set_isinternal(true);
    // Set to false explicitly. The received record must still show the field as present (checked
    // below), so presence survives, not just value.
    request.set_needsdirectscreenaccess(false);
    ask(request);

    // From another thread, while this one waits.
    auto sender = std::async(std::launch::async, [this] {
        for (int i = 0; i < 3; ++i) exchange(fake.endpoint(), command(Command::KEEPALIVE));
    });
    // Returns once three KEEPALIVEs have been received.
    ASSERT_TRUE(fake.waitFor(Command::KEEPALIVE, 3));
    // The predicate form matches on any received field, here the REQUESTDATA sent with
    // `isinternal`.
    ASSERT_TRUE(fake.waitFor([](const zirktest::ReceivedCommand& c) { return c.command.isinternal(); }));
    // `get` waits for the sender thread to finish and passes on any exception it threw.
    sender.get();

    const auto all = fake.received();
    // One REQUESTDATA plus three KEEPALIVEs.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].op(), Command::REQUESTDATA);
    // The numeric value the Gaze type was sent with.
    EXPECT_EQ(all[0].command.datatype(), 3);
    EXPECT_TRUE(all[0].command.has_needsdirectscreenaccess());
    EXPECT_EQ(all[0].command.processid(), static_cast<std::uint64_t>(::getpid()));
    EXPECT_EQ(all[0].command.protocolversion(), 18);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Arrival times never go backwards, and the first is no earlier than `before`.
        EXPECT_GE(all[i].time, i == 0 ? before : all[i - 1].time);
    }
    EXPECT_EQ(fake.received(Command::KEEPALIVE).size(), 3u);
    // `waitFor` with a timeout returns false once the time runs out without a match.
    EXPECT_FALSE(fake.waitFor(Command::STOPDATA, 1, 50ms));

    fake.clearReceived();
    EXPECT_TRUE(fake.received().empty());
}

// A fake that serves for days keeps only its newest commands: at the limit it forgets the older half.
TEST_F(FakeRuntimeServiceTest, TheTrafficKeptIsTheNewestUpToTheLimit) {
    // With a limit of 4, the fourth command fills the record. The fifth triggers forgetting the
    // older half before it is stored.
    fake.setTrafficLimit(4);
    ask(command(Command::REQUESTDATA, EZKL_DataType::Gaze));
    for (int i = 0; i < 3; ++i) ask(command(Command::KEEPALIVE));
    EXPECT_EQ(fake.received().size(), 4u);
    // Worked through: the 4 kept commands are REQUESTDATA and three KEEPALIVEs. The oldest 2
    // (REQUESTDATA and one KEEPALIVE) are forgotten, then STOPDATA is added, leaving 3.
    ask(command(Command::STOPDATA, EZKL_DataType::Gaze));
    std::vector<Command::Operation> kept;
    for (const auto& c : fake.received()) kept.push_back(c.op());
    EXPECT_EQ(kept, (std::vector<Command::Operation>{Command::KEEPALIVE, Command::KEEPALIVE, Command::STOPDATA}));
    // `waitFor` counts only the traffic still kept, and the two remaining KEEPALIVEs satisfy it.
    EXPECT_TRUE(fake.waitFor(Command::KEEPALIVE, 2));
}

// --- Eye-frame event

TEST_F(FakeRuntimeServiceTest, TheEyeFrameEventOpensByItsNameAndASignalReleasesAWait) {
    // The event's name comes back in stringdata, and asking again returns the same name.
    const auto reply = ask(Command::GETEYEFRAMESYNCLOCATION);
    ASSERT_TRUE(reply.has_stringdata());
    EXPECT_EQ(reply.stringdata(), fake.eyeFrameEventName());
    EXPECT_EQ(ask(Command::GETEYEFRAMESYNCLOCATION).stringdata(), reply.stringdata()) << "one event per fake";

    // Opened by the name from the reply, just as a client would.
    SyncSignal signal = SyncSignal::Open(reply.stringdata());
    // The wait runs on its own thread, so the signal can be given from this one.
    auto waiter = std::async(std::launch::async, [&signal] { return signal.Wait(kPatienceMs); });
    // A signal given before the wait blocks would be taken as missed; signal only once it waits.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!signal.IsWaiting() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Given only after `IsWaiting` turned true, or after the patience ran out.
    fake.signalEyeFrame();
    EXPECT_EQ(waiter.get(), SyncWaitResult::Signalled);
}

// --- Going away and coming back

TEST_F(FakeRuntimeServiceTest, RestartServesTheSamePortAndKeepsItsMappings) {
    // The port is kept, so the restarted fake can be shown to serve the same one.
    const int port = fake.port();
    const std::string gaze = ask(Command::REQUESTDATA, EZKL_DataType::Gaze).dataaddress();

    fake.stop();
    // Once stopped, nothing answers within 300 ms.
    EXPECT_FALSE(exchange(fake.endpoint(), command(Command::KEEPALIVE), 300));
    // Mappings outlive `stop`; a client's name still opens.
    EXPECT_NO_THROW(Zirk::ConstSharedMemory::OpenReadOnly(gaze, Zirk::kGazeRecordSize));

    fake.start();
    EXPECT_EQ(fake.port(), port);
    // After restart, the same name is served for the same type.
    EXPECT_EQ(ask(Command::REQUESTDATA, EZKL_DataType::Gaze).dataaddress(), gaze);
    // The record of received commands also survives the restart: both REQUESTDATAs are there.
    EXPECT_EQ(fake.received(Command::REQUESTDATA).size(), 2u);
}

// --- Simulation

TEST_F(FakeRuntimeServiceTest, SimulationMovesGazeAndPoseAndSignalsEyeFrames) {
    // Opened before the simulation starts, so the first eye-frame signal can be waited on.
    SyncSignal signal = SyncSignal::Open(fake.eyeFrameEventName());
    const auto gazeBefore = fake.record<SZKL_GazeRecord>(EZKL_DataType::Gaze);
    fake.startSimulation();

    // The simulation signals eye frames on the same event that the fake names.
    EXPECT_EQ(signal.Wait(kPatienceMs), SyncWaitResult::Signalled);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    SZKL_GazeRecord gaze{};
    SZKL_PoseRecord pose{};
    // Polls both records until each id has reached at least 3, or the patience runs out.
    do {
        std::this_thread::sleep_for(5ms);
        gaze = fake.record<SZKL_GazeRecord>(EZKL_DataType::Gaze);
        // The pose is read from the Orientation stream here, while the default-record test reads
        // it from Position.
        pose = fake.record<SZKL_PoseRecord>(EZKL_DataType::Orientation);
    } while ((gaze.id < 3 || pose.id < 3) && Clock::now() < deadline);
    fake.stopSimulation();

    EXPECT_GE(gaze.id, 3u);
    // The simulated gaze timestamp does not go backwards from the default.
    EXPECT_GE(gaze.timestamp, gazeBefore.timestamp);
    const float* v = gaze.left.gazeVector;
    // Simulated vectors and quaternions stay of unit length, to within 1e-5.
    EXPECT_NEAR(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1.0f, 1e-5f);
    const float* q = pose.entries[0].orientation;
    EXPECT_NEAR(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]), 1.0f, 1e-5f);
    EXPECT_EQ(pose.entries[0].tracked, 1);
    const auto state = fake.record<SZKL_HeadsetState>(EZKL_DataType::HeadsetState);
    // While simulating, the service time and the last eye-data time are the same value.
    EXPECT_EQ(state.serviceTime, state.lastEyeDataTime);
    EXPECT_EQ(state.eyeTrackingCalibrated, 1);
}

// --- The program

TEST(FakeRuntimeServiceProgram, PrintsItsPortServesAndEndsCleanlyOnSigterm) {
    zirktest::LogCapture logs;
    // Launches the built fake service program with `--simulate`, and reads the port it reports.
    zirktest::ServingProgram program(ZIRK_FAKE_RUNTIME_SERVICE, {"--simulate"});
    const int port = program.port();
    ASSERT_NE(port, 0);

    Zirk::ServerResponse response;
    // Reached over TCP on the loopback address at the reported port.
    const auto bytes =
        exchange("tcp://127.0.0.1:" + std::to_string(port), command(Command::REQUESTDATA, EZKL_DataType::Gaze));
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(parseMessage(response, *bytes));
    const std::string name = response.dataaddress();
    // A mapping no one but the program holds, as a file (the platform's naming: "Local\x" is
    // /dev/shm/zirk.map.l.x). A program killed without cleaning up would leave it behind.
    const std::string kLocal = "Local\\", kGaze = "Gaze";
    ASSERT_EQ(name.compare(0, kLocal.size(), kLocal), 0);
    ASSERT_EQ(name.compare(name.size() - kGaze.size(), kGaze.size(), kGaze), 0);
    const std::string prefix = name.substr(kLocal.size(), name.size() - kLocal.size() - kGaze.size());
    const std::filesystem::path stateFile = "/dev/shm/zirk.map.l." + prefix + "HeadsetState";
    EXPECT_TRUE(std::filesystem::exists(stateFile)) << stateFile;
    {
        const auto view = Zirk::ConstSharedMemory::OpenReadOnly(name, Zirk::kGazeRecordSize);
        // Simulated: the frame counter runs.
        const auto* gaze = reinterpret_cast<const volatile SZKL_GazeRecord*>(view.Data());
        const std::uint64_t first = gaze->id;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (gaze->id == first && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_NE(gaze->id, first);

        // `terminate` ends the program and returns its exit status, which must be 0.
        EXPECT_EQ(program.terminate(), 0);
    }
    // The program removed the headset-state file when it ended.
    EXPECT_FALSE(std::filesystem::exists(stateFile));
    // The program let go of the mapping this test still held; with the view gone the mapping is gone.
    EXPECT_THROW(Zirk::ConstSharedMemory::OpenReadOnly(name, Zirk::kGazeRecordSize), std::runtime_error);
}

}  // namespace
