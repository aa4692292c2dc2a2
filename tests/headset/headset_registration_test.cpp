// The headset's data registrations against a fake runtime service: what a sync asks for, how it opens,
// moves and closes views from the service's answers, what it logs when a stream cannot be had, and what
// the record reads report.
#include "HeadsetWithFakeService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <unistd.h>
#include <vector>

namespace {

using zirktest::codeOf;
using zirktest::Command;
using zirktest::Reply;

constexpr EZKL_DataType kGaze = EZKL_DataType::Gaze;

// An initialised headset that wants HeadsetState only; tests add what they need.
class Registrations : public zirktest::HeadsetWithFakeService {
protected:
    void SetUp() override {
        HeadsetWithFakeService::SetUp();
        fake.editRecord<SZKL_GazeRecord>(kGaze, [](auto& r) { r.id = 9; });
        ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_None), EZKL_ErrorCode::None);
        ASSERT_TRUE(streamsMapped());
    }

    std::string self(const std::string& rest) const { return "ZKLHeadset(" + address() + ") " + rest; }
};

TEST_F(Registrations, AddingAStreamRequestsAndMapsItOnceOnly) {
    std::size_t mark = fake.received().size();
    headset->AddRegistration(kGaze);
    auto sent = dataCommands(mark);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].op(), Command::REQUESTDATA);
    EXPECT_EQ(sent[0].datatype(), 3);
    const std::string name = fake.mappingName(kGaze);
    EXPECT_TRUE(logged(LogSeverity::Debug, self("added registration EZKL_DataType::Gaze")));
    EXPECT_TRUE(logged(LogSeverity::Debug, self("opening mem for EZKL_DataType::Gaze at " + name)));
    EXPECT_EQ(headset->mappedName(kGaze), name);
    EXPECT_EQ(read<SZKL_GazeRecord>().id, 9u);

    mark = fake.received().size();
    headset->AddRegistration(kGaze);
    headset->AddRegistration(EZKL_DataType::HeadsetState);
    EXPECT_TRUE(dataCommands(mark).empty());
    EXPECT_EQ(linesContaining("added registration"), 1u);
}

TEST_F(Registrations, RemovingAStreamStopsItAndClosesItsView) {
    headset->AddRegistration(kGaze);
    const std::string name = fake.mappingName(kGaze);
    const std::size_t mark = fake.received().size();
    headset->RemoveRegistration(kGaze);

    const auto sent = dataCommands(mark);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].op(), Command::STOPDATA);
    EXPECT_EQ(sent[0].datatype(), 3);
    EXPECT_TRUE(logged(LogSeverity::Debug, self("removed registration EZKL_DataType::Gaze")));
    EXPECT_TRUE(logged(LogSeverity::Debug, self("closing mem for EZKL_DataType::Gaze at " + name)));
    EXPECT_TRUE(logged(LogSeverity::Debug, "Closing shared memory at: " + name));
    EXPECT_EQ(headset->mappedName(kGaze), "");
    EXPECT_EQ(read<SZKL_GazeRecord>().error, codeOf(EZKL_ErrorCode::API_NotRegistered));
}

// --- Streams the service will not give

struct RefusalCase {
    const char* name;
    Reply (*reply)();
    const char* why;  // what follows "Unable to add registration: EZKL_DataType::Gaze: "
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusedStream : public Registrations, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedStream, IsLoggedAndStaysUnmapped) {
    const RefusalCase& c = GetParam();
    // Standing, so that the heartbeat's retries are refused as well.
    fake.setDefault(Command::REQUESTDATA, kGaze, c.reply());
    headset->AddRegistration(kGaze);
    EXPECT_TRUE(logged(LogSeverity::Warning, std::string("Unable to add registration: EZKL_DataType::Gaze: ") + c.why));
    EXPECT_EQ(headset->mappedName(kGaze), "");
    EXPECT_EQ(read<SZKL_GazeRecord>().error, codeOf(EZKL_ErrorCode::Connect_NotConnected));
    EXPECT_EQ(read<SZKL_HeadsetState>().error, 0);  // the other streams are untouched
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RefusedStream,
    ::testing::Values(
        RefusalCase{"DataGeneral", [] { return Reply::code(1000); },
                    "Couldn't register for EZKL_DataType::Gaze data: EZKL_ErrorCode::Data_General"},
        RefusalCase{"DataCreationError", [] { return Reply::code(3003); },
                    "Couldn't register for EZKL_DataType::Gaze data: EZKL_ErrorCode::Server_DataCreationError"},
        RefusalCase{"ErrorAlone", [] { return Reply::error(); },
                    "Couldn't register for EZKL_DataType::Gaze data: EZKL_ErrorCode::Server_General"},
        RefusalCase{"NoAddress", [] { return Reply::ok().without("dataAddress"); }, "server returned no data address"},
        RefusalCase{"EmptyAddress", [] { return Reply::ok().dataAddress(""); }, "server returned empty address"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(Registrations, AnAddressWithNoMappingBehindItIsLoggedTwiceAndNotMapped) {
    const std::string nowhere = "Local\\ZirkNoSuchMapping-" + std::to_string(::getpid());
    fake.setDefault(Command::REQUESTDATA, kGaze, Reply::ok().dataAddress(nowhere));
    headset->AddRegistration(kGaze);
    const std::string error = "OpenFileMapping 2 The system cannot find the file specified.";
    EXPECT_TRUE(logged(LogSeverity::Warning,
                       "Unable to open shared memory of type EZKL_DataType::Gazeat " + nowhere + ": " + error));
    EXPECT_TRUE(logged(LogSeverity::Warning, "Unable to add registration: EZKL_DataType::Gaze: " + error));
    EXPECT_EQ(headset->mappedName(kGaze), "");
    EXPECT_EQ(read<SZKL_GazeRecord>().error, codeOf(EZKL_ErrorCode::Connect_NotConnected));
}

TEST_F(Registrations, AMappingSmallerThanTheRecordIsNotMapped) {
    const std::string small = fake.moveMapping(kGaze, 100);
    headset->AddRegistration(kGaze);
    const std::string error = "MapViewOfFile: 5 Access is denied.";
    EXPECT_TRUE(logged(LogSeverity::Warning,
                       "Unable to open shared memory of type EZKL_DataType::Gazeat " + small + ": " + error));
    EXPECT_TRUE(logged(LogSeverity::Warning, "Unable to add registration: EZKL_DataType::Gaze: " + error));
    EXPECT_EQ(headset->mappedName(kGaze), "");
    EXPECT_EQ(read<SZKL_GazeRecord>().error, codeOf(EZKL_ErrorCode::Connect_NotConnected));
}

TEST_F(Registrations, TypesWithoutARecordSizeAreNeverMapped) {
    const struct {
        int value;
        const char* text;
    } types[] = {{5, "EZKL_DataType::Message"},
                 {7, "EZKL_DataType(7)"},
                 {8, "EZKL_DataType(8)"},
                 {9, "EZKL_DataType(9)"}};
    for (const auto& t : types) {
        const std::string text = t.text;
        SCOPED_TRACE(text);
        const auto type = static_cast<EZKL_DataType>(t.value);
        headset->AddRegistration(type);
        const std::string name = fake.mappingName(type);
        ASSERT_FALSE(name.empty());  // the service did give an address
        const std::string error = "GetStorageSize unhandled: " + text;
        EXPECT_TRUE(
            logged(LogSeverity::Warning, "Unable to open shared memory of type " + text + "at " + name + ": " + error));
        EXPECT_TRUE(logged(LogSeverity::Warning, "Unable to add registration: " + text + ": " + error));
        EXPECT_EQ(headset->mappedName(type), "");
    }
}

// --- The forced sync against what the service answers

TEST_F(Registrations, TheSameAddressAgainReopensNothing) {
    headset->AddRegistration(kGaze);
    const std::string name = headset->mappedName(kGaze);
    log.clear();
    headset->syncRegistrations(true, headset->lockRegistrations());
    EXPECT_EQ(headset->mappedName(kGaze), name);
    for (const char* change : {"Opened shared memory", "Closing shared memory", "opening mem", "moved from"})
        EXPECT_EQ(linesContaining(change), 0u) << change;
    EXPECT_EQ(read<SZKL_GazeRecord>().id, 9u);
}

TEST_F(Registrations, AMovedAddressReplacesTheView) {
    headset->AddRegistration(kGaze);
    const std::string before = headset->mappedName(kGaze);
    const std::string after = fake.moveMapping(kGaze);
    ASSERT_NE(after, before);
    fake.editRecord<SZKL_GazeRecord>(kGaze, [](auto& r) { r.id = 77; });  // only in the new mapping
    headset->syncRegistrations(true, headset->lockRegistrations());

    EXPECT_TRUE(logged(LogSeverity::Debug,
                       self("mem addr for EZKL_DataType::Gaze moved from " + before + " to " + after)));
    EXPECT_TRUE(logged(LogSeverity::Debug, "Closing shared memory at: " + before));
    EXPECT_EQ(headset->mappedName(kGaze), after);
    EXPECT_EQ(read<SZKL_GazeRecord>().id, 77u);
}

TEST_F(Registrations, ASyncWithoutAnAnswerSendsOneCommandAndStops) {
    headset->AddRegistration(kGaze);
    std::size_t mark = 0;
    {
        // Held so that no other sync runs between the mark and ours.
        auto registrations = headset->lockRegistrations();
        fake.script(Command::REQUESTDATA, EZKL_DataType::HeadsetState, Reply::drop());
        mark = fake.received().size();
        headset->syncRegistrations(true, std::move(registrations));
    }
    EXPECT_EQ(headset->mappedName(kGaze), "");  // the lost answer took the views
    // A sync that went on would have stopped Orientation next; later syncs (the heartbeat's) only ask
    // again for what is registered and unmapped.
    const auto sent = dataCommands(mark);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].op(), Command::REQUESTDATA);
    EXPECT_EQ(sent[0].datatype(), 0);
    for (const Command& command : sent) {
        EXPECT_EQ(command.op(), Command::REQUESTDATA) << command.ShortDebugString();
        EXPECT_TRUE(command.datatype() == 0 || command.datatype() == 3) << command.ShortDebugString();
    }
    EXPECT_EQ(linesContaining("Unable to add registration"), 0u);
}

// --- Reads

TEST_F(Registrations, AnUnregisteredStreamIsNotReadEvenWithAViewButAForcedReadCopiesIt) {
    headset->AddRegistration(kGaze);
    fake.setDefault(Command::STOPDATA, kGaze, Reply::code(1000));
    headset->RemoveRegistration(kGaze);
    EXPECT_TRUE(logged(LogSeverity::Warning, "Unable to add registration: EZKL_DataType::Gaze: Couldn't deregister "
                                             "for EZKL_DataType::Gaze data: EZKL_ErrorCode::Data_General"));
    EXPECT_NE(headset->mappedName(kGaze), "");
    EXPECT_EQ(read<SZKL_GazeRecord>().error, codeOf(EZKL_ErrorCode::API_NotRegistered));
    const auto forced = read<SZKL_GazeRecord>(true);
    EXPECT_EQ(forced.error, 0);
    EXPECT_EQ(forced.id, 9u);
}

struct PoseCase {
    const char* name;
    std::vector<EZKL_DataType> registered;
    std::uint64_t source;  // id of the record the read copies
    bool positionZeroed;
    bool orientationIdentity;
};

void PrintTo(const PoseCase& c, std::ostream* out) { *out << c.name; }

class PoseRead : public Registrations, public ::testing::WithParamInterface<PoseCase> {};

void expectVector(const float* actual, std::initializer_list<float> expected, const char* what) {
    std::size_t i = 0;
    for (float e : expected) EXPECT_FLOAT_EQ(actual[i++], e) << what << "[" << i - 1 << "]";
}

TEST_P(PoseRead, LeavesOutTheHalfThatIsNotRegistered) {
    const PoseCase& c = GetParam();
    for (auto [type, id] : {std::pair{EZKL_DataType::Orientation, 1}, std::pair{EZKL_DataType::Position, 2}}) {
        fake.editRecord<SZKL_PoseRecord>(type, [id = id](SZKL_PoseRecord& r) {
            r.id = static_cast<std::uint64_t>(id);
            for (auto& entry : r.entries) {
                const float p[3] = {1, 2, 3}, q[4] = {0.1f, 0.2f, 0.3f, 0.9f}, q2[4] = {0.4f, 0.5f, 0.6f, 0.7f};
                std::copy(p, p + 3, entry.position);
                std::copy(q, q + 4, entry.orientation);
                std::copy(q2, q2 + 4, entry.orientation2);
            }
        });
    }
    for (EZKL_DataType type : c.registered) headset->AddRegistration(type);

    const auto pose = read<SZKL_PoseRecord>();
    ASSERT_EQ(pose.error, 0);
    EXPECT_EQ(pose.id, c.source);
    const SZKL_PoseEntry& head = pose.entries[0];
    if (c.positionZeroed)
        expectVector(head.position, {0, 0, 0}, "position");
    else
        expectVector(head.position, {1, 2, 3}, "position");
    if (c.orientationIdentity) {
        expectVector(head.orientation, {0, 0, 0, 1}, "orientation");
        expectVector(head.orientation2, {0, 0, 0, 1}, "orientation2");
    } else {
        expectVector(head.orientation, {0.1f, 0.2f, 0.3f, 0.9f}, "orientation");
        expectVector(head.orientation2, {0.4f, 0.5f, 0.6f, 0.7f}, "orientation2");
    }
    for (int i = 1; i < 3; ++i) {  // only the headset's own entry is touched
        expectVector(pose.entries[i].position, {1, 2, 3}, "other position");
        expectVector(pose.entries[i].orientation, {0.1f, 0.2f, 0.3f, 0.9f}, "other orientation");
    }
    // A forced read takes the record as it is.
    const auto forced = read<SZKL_PoseRecord>(true);
    expectVector(forced.entries[0].position, {1, 2, 3}, "forced position");
    expectVector(forced.entries[0].orientation, {0.1f, 0.2f, 0.3f, 0.9f}, "forced orientation");
}

INSTANTIATE_TEST_SUITE_P(
    Registered, PoseRead,
    ::testing::Values(PoseCase{"OrientationOnly", {EZKL_DataType::Orientation}, 1, true, false},
                      PoseCase{"PositionOnly", {EZKL_DataType::Position}, 2, false, true},
                      PoseCase{"Both", {EZKL_DataType::Orientation, EZKL_DataType::Position}, 2, false, false}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(Registrations, ReadsReportTheErrorTheServiceWroteIntoTheRecord) {
    for (EZKL_DataType type : {kGaze, EZKL_DataType::Orientation, EZKL_DataType::Metrics, EZKL_DataType::EyeImage,
                               EZKL_DataType::PositionImage})
        headset->AddRegistration(type);
    const struct {
        EZKL_DataType type;
        std::int32_t code;
    } writes[] = {{EZKL_DataType::HeadsetState, 1001}, {kGaze, 1002},  {EZKL_DataType::Orientation, 1003},
                  {EZKL_DataType::Metrics, 1004},      {EZKL_DataType::EyeImage, 1005},
                  {EZKL_DataType::PositionImage, 1006}};
    for (const auto& w : writes) fake.setRecordError(w.type, w.code);

    // On a loaded machine an exchange (the heartbeat's too) can miss its deadline and take every view until
    // the next one succeeds: such a round, where some read finds no view (7), is read again.
    auto eye = std::make_unique<SZKL_EyeImageRecord>();
    auto position = std::make_unique<SZKL_PositionImageRecord>();
    std::vector<std::int32_t> errors;
    ASSERT_TRUE(zirktest::eventually([&] {
        if (!streamsMapped()) return false;
        headset->readRecord(*eye, false);
        headset->readRecord(*position, false);
        errors = {read<SZKL_HeadsetState>().error, read<SZKL_GazeRecord>().error, read<SZKL_PoseRecord>().error,
                  read<SZKL_MetricsRecord>().error, eye->error, position->error};
        return std::find(errors.begin(), errors.end(), codeOf(EZKL_ErrorCode::Connect_NotConnected)) ==
               errors.end();
    }));
    EXPECT_EQ(errors, (std::vector<std::int32_t>{1001, 1002, 1003, 1004, 1005, 1006}));
}

}  // namespace
