// The headset's data registrations against a fake runtime service: what a sync asks for, how it opens,
// moves and closes views from the service's answers, what it logs when a stream cannot be had, and what
// the record reads report.
#include "HeadsetWithFakeService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zirktest::codeOf;
using zirktest::Command;
using zirktest::Reply;

constexpr EZKL_DataType kGaze = EZKL_DataType::Gaze;

// An initialised headset that wants HeadsetState only; tests add what they need. Exchanges wait patiently,
// so that no view goes between a change and the read that checks it.
class Registrations : public zirktest::HeadsetWithFakeService {
protected:
    void SetUp() override {
        HeadsetWithFakeService::SetUp();
        commandTimeout.patient();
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
    headset->syncRegistrations(true, headset->lockSync());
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
    headset->syncRegistrations(true, headset->lockSync());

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
        auto sync = headset->lockSync();
        fake.script(Command::REQUESTDATA, EZKL_DataType::HeadsetState, Reply::drop());
        commandTimeout.set(300ms);  // for the dropped reply
        mark = fake.received().size();
        headset->syncRegistrations(true, std::move(sync));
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

// --- Syncs that wait for the service

// Longer than any test holds a reply: an exchange the fake holds ends only when the test releases it.
constexpr auto kHeldReplyLimit = 120s;
// Only a broken build waits this long for reads that touch shared memory alone.
constexpr auto kReadPatience = 10s;

// Gaze registered and mapped; the client waits for each reply as long as the fake holds it.
class SyncsWaitingForTheService : public Registrations {
protected:
    void SetUp() override {
        Registrations::SetUp();
        commandTimeout.set(kHeldReplyLimit);
        headset->AddRegistration(kGaze);
        ASSERT_TRUE(streamsMapped());
    }
    void TearDown() override {
        fake.releaseHeld();
        Zirk::testing::setForcedSyncPeriod(5s);
        Registrations::TearDown();
    }

    // Holds the reply to the next `op` of `type` and runs `action` on a thread of its own; once the held
    // command has arrived, runs `meanwhile` and releases the reply. Index of the held command in
    // fake.received(), or none when it never arrived.
    std::optional<std::size_t> whileHeld(Command::Operation op, EZKL_DataType type,
                                         const std::function<void()>& action, const std::function<void()>& meanwhile) {
        const auto isHeld = [](const zirktest::ReceivedCommand& r) { return r.held; };
        const auto before = fake.received();
        const auto earlier = static_cast<std::size_t>(std::count_if(before.begin(), before.end(), isHeld));
        fake.script(op, type, Reply::ok().held());
        auto acting = std::async(std::launch::async, action);
        std::optional<std::size_t> held;
        if (fake.waitFor(isHeld, earlier + 1)) {
            const auto all = fake.received();
            for (std::size_t i = 0, seen = 0; i < all.size() && !held; ++i)
                if (isHeld(all[i]) && ++seen == earlier + 1) held = i;
            meanwhile();
        }
        fake.releaseHeld();
        acting.get();
        return held;
    }

    // Gaze read 200 times on a thread of its own; true when every read succeeded within kReadPatience.
    bool gazeReadsComplete() {
        auto reads = std::async(std::launch::async, [this] {
            for (int i = 0; i < 200; ++i) {
                Zirk_GazeVector left;
                Zirk_GazeVector right;
                if (headset->GetGazeVectors(&left, &right) != EZKL_ErrorCode::None) return false;
            }
            return true;
        });
        if (reads.wait_for(kReadPatience) != std::future_status::ready) {
            ADD_FAILURE() << "gaze reads waited for an exchange";
            fake.releaseHeld();  // lets them finish, so that the thread ends before the test does
            return false;
        }
        return reads.get();
    }
};

struct HeldSyncCase {
    const char* name;
    Command::Operation op;  // the exchange the fake holds
    EZKL_DataType type;
    void (*prepare)(Zirk::ZKLHeadset&, zirktest::FakeRuntimeService&);
    void (*act)(Zirk::ZKLHeadset&);  // whose sync makes the exchange; the heartbeat's forced sync when null
};

void PrintTo(const HeldSyncCase& c, std::ostream* out) { *out << c.name; }

class ReadsDuringASync : public SyncsWaitingForTheService, public ::testing::WithParamInterface<HeldSyncCase> {};

TEST_P(ReadsDuringASync, CompleteWhileItsExchangeIsPending) {
    const HeldSyncCase& c = GetParam();
    if (c.prepare != nullptr) c.prepare(*headset, fake);
    std::size_t receivedWhenRead = 0;
    bool readsDone = false;
    const auto held = whileHeld(
        c.op, c.type,
        [&] {
            if (c.act != nullptr) c.act(*headset);
        },
        [&] {
            readsDone = gazeReadsComplete();
            receivedWhenRead = fake.received().size();
        });
    ASSERT_TRUE(held) << "the exchange never came";
    EXPECT_TRUE(readsDone);
    // Exchanges go one at a time: nothing after the held command means it was still waiting for its reply.
    EXPECT_EQ(receivedWhenRead, *held + 1);
    EXPECT_TRUE(streamsMapped());
    EXPECT_EQ(read<SZKL_GazeRecord>().id, 9u);
}

INSTANTIATE_TEST_SUITE_P(
    Syncs, ReadsDuringASync,
    ::testing::Values(
        HeldSyncCase{"AddRegistration", Command::REQUESTDATA, EZKL_DataType::Position, nullptr,
                     [](Zirk::ZKLHeadset& h) { h.AddRegistration(EZKL_DataType::Position); }},
        HeldSyncCase{"RemoveRegistration", Command::STOPDATA, EZKL_DataType::Orientation,
                     [](Zirk::ZKLHeadset& h, zirktest::FakeRuntimeService&) {
                         h.AddRegistration(EZKL_DataType::Orientation);
                     },
                     [](Zirk::ZKLHeadset& h) { h.RemoveRegistration(EZKL_DataType::Orientation); }},
        HeldSyncCase{"RegisterCapabilities", Command::REQUESTDATA, EZKL_DataType::EyeImage, nullptr,
                     [](Zirk::ZKLHeadset& h) { h.RegisterCapabilities(Zirk_ResearchCapabilities_EyeImage); }},
        HeldSyncCase{"UnregisterCapabilities", Command::STOPDATA, EZKL_DataType::PositionImage,
                     [](Zirk::ZKLHeadset& h, zirktest::FakeRuntimeService&) {
                         h.RegisterCapabilities(Zirk_ResearchCapabilities_PositionImage);
                     },
                     [](Zirk::ZKLHeadset& h) { h.UnregisterCapabilities(Zirk_ResearchCapabilities_PositionImage); }},
        // Position is wanted but refused, so the sync after any other reply asks for it again: this
        // command's, or the heartbeat's after a keep-alive (the other then waits its turn).
        HeldSyncCase{"AReplysSync", Command::REQUESTDATA, EZKL_DataType::Position,
                     [](Zirk::ZKLHeadset& h, zirktest::FakeRuntimeService& f) {
                         f.setDefault(Command::REQUESTDATA, EZKL_DataType::Position, Reply::code(1000));
                         h.AddRegistration(EZKL_DataType::Position);
                     },
                     [](Zirk::ZKLHeadset& h) { h.sendCommand(Command::RUNTIMEINFO); }},
        // Only a forced sync asks again for a stream that is mapped.
        HeldSyncCase{"HeartbeatForcedSync", Command::REQUESTDATA, kGaze,
                     [](Zirk::ZKLHeadset&, zirktest::FakeRuntimeService&) {
                         Zirk::testing::setForcedSyncPeriod(0ms);
                     },
                     nullptr}),
    [](const auto& tp) { return std::string(tp.param.name); });

struct ChangeCase {
    const char* name;
    EZKL_DataType type;
    bool add;
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class ChangeDuringASync : public SyncsWaitingForTheService, public ::testing::WithParamInterface<ChangeCase> {};

// A forced sync waits for the service's answer about Gaze while the application changes a stream that the
// sync has passed, the held one, or one still to come. Whichever way the two meet, the service hears the
// change last and the view follows it.
TEST_P(ChangeDuringASync, IsNotLost) {
    const ChangeCase& c = GetParam();
    if (!c.add) headset->AddRegistration(c.type);
    ASSERT_TRUE(streamsMapped());
    const auto change = [&] {
        if (c.add)
            headset->AddRegistration(c.type);
        else
            headset->RemoveRegistration(c.type);
    };
    const auto held = whileHeld(
        Command::REQUESTDATA, kGaze, [&] { headset->syncRegistrations(true, headset->lockSync()); },
        [&] {
            // Made during the sync: started after its exchange arrived, before the reply is released.
            std::promise<void> started;
            auto changing = std::async(std::launch::async, [&] {
                started.set_value();
                change();
            });
            started.get_future().wait();
            fake.releaseHeld();
            changing.get();
        });
    ASSERT_TRUE(held) << "the forced sync never asked for gaze";

    EXPECT_EQ(headset->isRegistered(c.type), c.add);
    EXPECT_EQ(headset->mappedName(c.type), c.add ? fake.mappingName(c.type) : "");
    const auto all = fake.received();
    const auto last = std::find_if(all.rbegin(), all.rend(), [&](const zirktest::ReceivedCommand& r) {
        return (r.op() == Command::REQUESTDATA || r.op() == Command::STOPDATA) &&
               r.command.datatype() == static_cast<std::int32_t>(c.type);
    });
    ASSERT_NE(last, all.rend());
    EXPECT_GT(static_cast<std::size_t>(all.rend() - last) - 1, *held) << "the change's own command came after";
    EXPECT_EQ(last->op(), c.add ? Command::REQUESTDATA : Command::STOPDATA);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeDuringASync,
                         ::testing::Values(ChangeCase{"AddPassed", EZKL_DataType::Position, true},
                                           ChangeCase{"RemovePassed", EZKL_DataType::Orientation, false},
                                           ChangeCase{"RemoveHeld", kGaze, false},
                                           ChangeCase{"AddToCome", EZKL_DataType::Metrics, true}),
                         [](const auto& tp) { return std::string(tp.param.name); });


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
