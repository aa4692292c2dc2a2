// The headset against a fake runtime service: what Initialise asks for, how replies become codes, losing
// and regaining the service, the heartbeat and its forced re-sync, and what destruction sends and closes.
#include "HeadsetWithFakeService.h"

#include "platform/FileMappings.h"
#include "platform/TestControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <ostream>
#include <set>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zirktest::codeOf;
using zirktest::Command;
using zirktest::HeadsetWithFakeService;
using zirktest::Reply;

constexpr const char* kHeartbeatThread = "ClientHeartbeatThread";

std::size_t heartbeatThreads() {
    const auto names = win32::testing::namedThreadFullNames();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), kHeartbeatThread));
}

// --- Initialise

struct CapabilityCase {
    Zirk_ClientCapabilities capabilities;
    std::set<EZKL_DataType> streams;
};

void PrintTo(const CapabilityCase& c, std::ostream* out) { *out << "capabilities " << c.capabilities; }

class InitialiseRequests : public HeadsetWithFakeService, public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(InitialiseRequests, ExactlyTheStreamsOfTheCapabilitiesAndMapsThem) {
    const CapabilityCase& c = GetParam();
    commandTimeout.patient();  // no exchange may take the views between the mapping and the reads
    // A mark in every record, to tell which view a read copied.
    fake.editRecord<SZKL_HeadsetState>(EZKL_DataType::HeadsetState, [](auto& r) { r.serviceTime = 100; });
    fake.editRecord<SZKL_PoseRecord>(EZKL_DataType::Orientation, [](auto& r) { r.id = 101; });
    fake.editRecord<SZKL_PoseRecord>(EZKL_DataType::Position, [](auto& r) { r.id = 102; });
    fake.editRecord<SZKL_GazeRecord>(EZKL_DataType::Gaze, [](auto& r) { r.id = 103; });

    ASSERT_EQ(headset->Initialise(c.capabilities), EZKL_ErrorCode::None);
    ASSERT_TRUE(streamsMapped());

    // A set: a request that missed its deadline on a loaded machine is asked again by the heartbeat.
    std::set<EZKL_DataType> requested;
    for (const Command& command : dataCommands()) {
        SCOPED_TRACE(command.ShortDebugString());
        EXPECT_EQ(command.op(), Command::REQUESTDATA);
        requested.insert(static_cast<EZKL_DataType>(command.datatype()));
        EXPECT_EQ(command.processid(), static_cast<std::uint64_t>(::getpid()));
        EXPECT_EQ(command.protocolversion(), 18);
        EXPECT_FALSE(command.isinternal());
        EXPECT_FALSE(command.needsdirectscreenaccess());
    }
    EXPECT_EQ(requested, c.streams);
    for (int value = 0; value <= 10; ++value) {
        const auto type = static_cast<EZKL_DataType>(value);
        EXPECT_EQ(headset->mappedName(type), c.streams.count(type) ? fake.mappingName(type) : "") << value;
    }

    const auto state = read<SZKL_HeadsetState>();
    EXPECT_EQ(state.error, 0);
    EXPECT_EQ(state.serviceTime, 100);
    const auto pose = read<SZKL_PoseRecord>();
    if (c.streams.count(EZKL_DataType::Position)) {
        EXPECT_EQ(pose.error, 0);
        EXPECT_EQ(pose.id, 102u);
    } else if (c.streams.count(EZKL_DataType::Orientation)) {
        EXPECT_EQ(pose.error, 0);
        EXPECT_EQ(pose.id, 101u);
    } else {
        EXPECT_EQ(pose.error, codeOf(EZKL_ErrorCode::API_NotRegistered));
    }
    const auto gaze = read<SZKL_GazeRecord>();
    if (c.streams.count(EZKL_DataType::Gaze)) {
        EXPECT_EQ(gaze.error, 0);
        EXPECT_EQ(gaze.id, 103u);
    } else {
        EXPECT_EQ(gaze.error, codeOf(EZKL_ErrorCode::API_NotRegistered));
    }
}

const EZKL_DataType kState = EZKL_DataType::HeadsetState;
INSTANTIATE_TEST_SUITE_P(
    Capabilities, InitialiseRequests,
    ::testing::Values(
        CapabilityCase{0, {kState}}, CapabilityCase{1, {kState, EZKL_DataType::Gaze}},
        CapabilityCase{2, {kState, EZKL_DataType::Orientation}}, CapabilityCase{4, {kState, EZKL_DataType::Position}},
        CapabilityCase{7, {kState, EZKL_DataType::Orientation, EZKL_DataType::Position, EZKL_DataType::Gaze}},
        CapabilityCase{8, {kState}}),
    [](const auto& tp) { return "Capabilities" + std::to_string(tp.param.capabilities); });

struct FlagsCase {
    const char* name;
    bool isInternal;
    bool directScreenAccess;
};

void PrintTo(const FlagsCase& c, std::ostream* out) { *out << c.name; }

class RegistrationFlags : public HeadsetWithFakeService, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(RegistrationFlags, TravelWithEveryRequestAndStop) {
    const FlagsCase& c = GetParam();
    if (c.directScreenAccess) headset->SetNeedsDirectScreenAccess(true);
    ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_Gaze, c.isInternal), EZKL_ErrorCode::None);
    ASSERT_TRUE(streamsMapped());
    headset->RemoveRegistration(EZKL_DataType::Gaze);
    headset.reset();

    // Requests for HeadsetState and Gaze, stops for Gaze and (destruction) HeadsetState.
    std::size_t stops = 0;
    for (const Command& command : dataCommands()) {
        SCOPED_TRACE(command.ShortDebugString());
        EXPECT_EQ(command.isinternal(), c.isInternal);
        EXPECT_EQ(command.needsdirectscreenaccess(), c.directScreenAccess);
        stops += command.op() == Command::STOPDATA;
    }
    EXPECT_GE(stops, 1u);
}

INSTANTIATE_TEST_SUITE_P(Flags, RegistrationFlags,
                         ::testing::Values(FlagsCase{"Internal", true, false},
                                           FlagsCase{"DirectScreenAccess", false, true},
                                           FlagsCase{"Both", true, true}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// --- sendCommand

TEST_F(HeadsetWithFakeService, RepliesBecomeCodes) {
    ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_None), EZKL_ErrorCode::None);
    const struct {
        const char* name;
        Reply reply;
        EZKL_ErrorCode expected;
    } cases[] = {
        {"code 0 with Error true", Reply::code(0).with([](Zirk::ServerResponse& r) { r.set_error(true); }),
         EZKL_ErrorCode::None},
        {"Error true alone", Reply::error(), EZKL_ErrorCode::Server_General},
        {"neither", Reply::ok(), EZKL_ErrorCode::None},
        {"code 1000", Reply::code(1000), EZKL_ErrorCode::Data_General},
        {"code 3002", Reply::code(3002), EZKL_ErrorCode::Server_HeartbeatNotRegistered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.setDefault(Command::RUNTIMEINFO, c.reply);
        EXPECT_EQ(answered(Command::RUNTIMEINFO), c.expected);
    }

    const struct {
        const char* name;
        Reply reply;
    } unparsable[] = {{"garbage", Reply::garbage()}, {"no Error field", Reply::ok().without("Error")}};
    for (const auto& c : unparsable) {
        SCOPED_TRACE(c.name);
        fake.setDefault(Command::RUNTIMEINFO, c.reply);
        EXPECT_EQ(zirktest::messageOf<std::runtime_error>([&] { answered(Command::RUNTIMEINFO); }),
                  "Unable to parse response");
    }
}

TEST_F(HeadsetWithFakeService, CommandsCarryTheProcessAndProtocolAndKeepTheCallersFields) {
    ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_None), EZKL_ErrorCode::None);
    Command command;
    command.set_profileid(7);
    command.set_processid(1);
    command.set_protocolversion(3);
    ASSERT_EQ(answered(Command::SETPROFILE, nullptr, &command), EZKL_ErrorCode::None);
    const auto sent = fake.received(Command::SETPROFILE);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().command.profileid(), 7);
    EXPECT_EQ(sent.back().command.processid(), static_cast<std::uint64_t>(::getpid()));
    EXPECT_EQ(sent.back().command.protocolversion(), 18);
}

TEST_F(HeadsetWithFakeService, ClientCapabilitiesAreWhatTheServiceRecorded) {
    ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_Gaze | Zirk_ClientCapabilities_Position),
              EZKL_ErrorCode::None);
    ASSERT_TRUE(streamsMapped());
    // Not connected also gives none, so a call that missed its deadline is made again.
    const Zirk_ClientCapabilities recorded = Zirk_ClientCapabilities_Gaze | Zirk_ClientCapabilities_Position;
    EXPECT_TRUE(zirktest::eventually([&] { return headset->GetClientCapabilities(true) == recorded; }));
    const auto asked = fake.received(Command::GETREQESTEDCAPABILITIES);
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(asked.back().command.isinternal());

    fake.setDefault(Command::GETREQESTEDCAPABILITIES, Reply::code(1000).capabilities(7));
    EXPECT_TRUE(zirktest::eventually([&] {
        EXPECT_EQ(headset->GetClientCapabilities(false), Zirk_ClientCapabilities_None);
        return linesContaining("Unable to get client capabilities") > 0;
    }));
    EXPECT_TRUE(logged(LogSeverity::Error, "Unable to get client capabilities: EZKL_ErrorCode::Data_General"));

    fake.stop();
    const std::size_t errors = linesContaining("Unable to get client capabilities");
    EXPECT_EQ(headset->GetClientCapabilities(false), Zirk_ClientCapabilities_None);
    EXPECT_EQ(linesContaining("Unable to get client capabilities"), errors);  // no service is no error
}

// --- Losing and regaining the service

TEST_F(HeadsetWithFakeService, LosingTheServiceDropsTheViewsAndTheNextReplyBringsThemBack) {
    fake.editRecord<SZKL_GazeRecord>(EZKL_DataType::Gaze, [](auto& r) { r.id = 55; });
    ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_Gaze), EZKL_ErrorCode::None);
    ASSERT_TRUE(streamsMapped());
    const std::string stateName = fake.mappingName(EZKL_DataType::HeadsetState);
    const std::string gazeName = fake.mappingName(EZKL_DataType::Gaze);
    ASSERT_EQ(headset->mappedName(EZKL_DataType::Gaze), gazeName);

    log.clear();
    fake.stop();
    const auto start = Clock::now();
    EXPECT_EQ(headset->sendCommand(Command::RUNTIMEINFO), EZKL_ErrorCode::Connect_NotConnected);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 95ms);
    EXPECT_LT(took, 5s);

    const std::string cleared = "ZKLHeadset(" + address() + ") cleared shared mem due to lost connection";
    EXPECT_TRUE(logged(LogSeverity::Debug, cleared));
    EXPECT_TRUE(logged(LogSeverity::Debug, "Closing shared memory at: " + stateName));
    EXPECT_TRUE(logged(LogSeverity::Debug, "Closing shared memory at: " + gazeName));
    EXPECT_EQ(headset->mappedName(EZKL_DataType::HeadsetState), "");
    EXPECT_EQ(headset->mappedName(EZKL_DataType::Gaze), "");
    EXPECT_EQ(read<SZKL_HeadsetState>().error, codeOf(EZKL_ErrorCode::Connect_NotConnected));
    EXPECT_EQ(read<SZKL_GazeRecord>().error, codeOf(EZKL_ErrorCode::Connect_NotConnected));
    // Nothing left to clear: a second loss (ours or the heartbeat's) says nothing more.
    EXPECT_EQ(headset->sendCommand(Command::RUNTIMEINFO), EZKL_ErrorCode::Connect_NotConnected);
    EXPECT_EQ(linesContaining(cleared), 1u);

    fake.start();
    // The socket reconnects on its own schedule; until then a command still ends without a reply.
    EXPECT_TRUE(zirktest::eventually(
        [&] { return headset->sendCommand(Command::RUNTIMEINFO) == EZKL_ErrorCode::None; }, 20s));
    // A beat that began while the service was away can still end without a reply and take the views again:
    // wait for the heartbeat to have none of those left and for its sync to have made good what it took.
    ASSERT_TRUE(patientFromNow());
    ASSERT_TRUE(streamsMapped());
    EXPECT_EQ(headset->mappedName(EZKL_DataType::HeadsetState), stateName);
    EXPECT_EQ(headset->mappedName(EZKL_DataType::Gaze), gazeName);
    const auto gaze = read<SZKL_GazeRecord>();
    EXPECT_EQ(gaze.error, 0);
    EXPECT_EQ(gaze.id, 55u);
}

TEST_F(HeadsetWithFakeService, InitialiseWithTheServiceDownSucceedsAndTheStreamsComeWithTheService) {
    fake.stop();
    ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_Gaze), EZKL_ErrorCode::None);
    EXPECT_EQ(headset->sendCommand(Command::RUNTIMEINFO), EZKL_ErrorCode::Connect_NotConnected);
    EXPECT_EQ(read<SZKL_GazeRecord>().error, codeOf(EZKL_ErrorCode::Connect_NotConnected));
    EXPECT_EQ(linesContaining("cleared shared mem"), 0u);  // there were no views to clear

    fake.start();
    EXPECT_TRUE(zirktest::eventually([&] { return read<SZKL_GazeRecord>().error == 0; }, 20s));
    // A beat that began while the service was away can still take the views again once.
    ASSERT_TRUE(patientFromNow());
    ASSERT_TRUE(streamsMapped());
    EXPECT_EQ(headset->mappedName(EZKL_DataType::HeadsetState), fake.mappingName(EZKL_DataType::HeadsetState));
}

// --- Heartbeat

TEST_F(HeadsetWithFakeService, OneHeartbeatSendsAKeepAliveEveryHalfSecond) {
    // Each beat then ends with its reply, which comes after the fake took the beat's time: the next beat's
    // time is half a second later at least, however late the fake got to either.
    commandTimeout.patient();
    const auto before = Clock::now();
    // However many callers race to initialise, one heartbeat runs.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<EZKL_ErrorCode>> results;
    for (int i = 0; i < 4; ++i)
        results.push_back(std::async(std::launch::async, [&] {
            start.wait();
            return headset->Initialise(Zirk_ClientCapabilities_None);
        }));
    go.set_value();
    for (auto& r : results) r.get();

    ASSERT_TRUE(fake.waitFor(Command::KEEPALIVE, 4));
    const auto beats = fake.received(Command::KEEPALIVE);
    EXPECT_GE(beats[0].time - before, 500ms);
    for (std::size_t i = 1; i < beats.size(); ++i) {
        const auto gap = beats[i].time - beats[i - 1].time;
        EXPECT_GE(gap, 495ms) << i;
        EXPECT_LT(gap, 5s) << i;
    }
    for (const auto& beat : beats) {
        EXPECT_EQ(beat.command.processid(), static_cast<std::uint64_t>(::getpid()));
        EXPECT_EQ(beat.command.protocolversion(), 18);
    }
    EXPECT_EQ(heartbeatThreads(), 1u);
}

struct HeartbeatCase {
    const char* name;
    Reply (*reply)();
    const char* logs;  // null: nothing
};

void PrintTo(const HeartbeatCase& c, std::ostream* out) { *out << c.name; }

class HeartbeatAnswers : public HeadsetWithFakeService, public ::testing::WithParamInterface<HeartbeatCase> {};

TEST_P(HeartbeatAnswers, AreLoggedUnlessAccepted) {
    const HeartbeatCase& c = GetParam();
    fake.setDefault(Command::KEEPALIVE, c.reply());
    ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_None), EZKL_ErrorCode::None);
    if (c.logs != nullptr) {
        EXPECT_TRUE(logged(LogSeverity::Error, c.logs));
    } else {
        // The third keep-alive starts after the second one's answer was handled.
        ASSERT_TRUE(fake.waitFor(Command::KEEPALIVE, 3));
        EXPECT_EQ(linesContaining("Unable to send heartbeat"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HeartbeatAnswers,
    ::testing::Values(HeartbeatCase{"Ok", [] { return Reply::ok(); }, nullptr},
                      HeartbeatCase{"NotRegistered", [] { return Reply::code(3002); }, nullptr},
                      HeartbeatCase{"NoReply", [] { return Reply::drop(); }, nullptr},
                      HeartbeatCase{"DataGeneral", [] { return Reply::code(1000); },
                                    "Unable to send heartbeat: EZKL_ErrorCode::Data_General"},
                      HeartbeatCase{"ErrorAlone", [] { return Reply::error(); },
                                    "Unable to send heartbeat: EZKL_ErrorCode::Server_General"},
                      HeartbeatCase{"Garbage", [] { return Reply::garbage(); },
                                    "Unable to send heartbeat: Unable to parse response"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(HeadsetWithFakeService, HeartbeatForcesASyncOfEveryDataTypeAfterFiveSeconds) {
    // A run broken by a missed exchange would leave its STOPDATA among the commands before the whole run.
    commandTimeout.patient();
    const auto before = Clock::now();
    ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_Gaze | Zirk_ClientCapabilities_Orientation),
              EZKL_ErrorCode::None);
    const auto lastOfRun = [](const zirktest::ReceivedCommand& r) {
        return r.op() == Command::STOPDATA && r.command.datatype() == 10;
    };
    ASSERT_TRUE(fake.waitFor(lastOfRun, 1, 40s));

    std::vector<zirktest::ReceivedCommand> data;
    for (const auto& r : fake.received())
        if (r.op() == Command::REQUESTDATA || r.op() == Command::STOPDATA) data.push_back(r);
    const auto end = std::find_if(data.begin(), data.end(), lastOfRun);
    ASSERT_GE(end - data.begin(), 10);
    const std::vector<zirktest::ReceivedCommand> run(end - 10, end + 1);
    const std::set<int> requested = {0, 1, 3};  // HeadsetState, Orientation, Gaze
    for (int type = 0; type <= 10; ++type) {
        EXPECT_EQ(run[type].command.datatype(), type);
        EXPECT_EQ(run[type].op(), requested.count(type) ? Command::REQUESTDATA : Command::STOPDATA) << type;
    }
    EXPECT_GT(run.front().time - before, 5s);
    EXPECT_LT(run.front().time - before, 30s);  // about 5.5 s; a loaded machine may have to try again
    // Before it only the syncs of Initialise and of replies ran: they ask for wanted streams only.
    for (auto earlier = data.begin(); earlier != end - 10; ++earlier) {
        EXPECT_EQ(earlier->op(), Command::REQUESTDATA);
        EXPECT_EQ(requested.count(earlier->command.datatype()), 1u);
    }
}

TEST_F(HeadsetWithFakeService, ForcedSyncRemapsTheStreamsWhenTheServiceIsBack) {
    ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_Gaze), EZKL_ErrorCode::None);
    ASSERT_TRUE(streamsMapped());
    // Keep-alives never get an answer, so only the forced sync can bring the views back.
    fake.setDefault(Command::KEEPALIVE, Reply::drop());
    fake.stop();
    ASSERT_TRUE(logged(LogSeverity::Debug, "ZKLHeadset(" + address() + ") cleared shared mem due to lost connection"));
    const std::size_t mark = fake.received().size();
    log.clear();  // Initialise opened the same views
    fake.start();

    const std::string gazeName = fake.mappingName(EZKL_DataType::Gaze);
    const std::string opening = "ZKLHeadset(" + address() + ") opening mem for EZKL_DataType::Gaze at " + gazeName;
    EXPECT_TRUE(log.waitFor([&](const auto& l) { return l.text == opening; }, 40s));
    EXPECT_TRUE(logged(LogSeverity::Debug, "Opened shared memory at: " + gazeName + " 1440"));
    // Every data command since came from a forced sync: each one goes through the types in order from 0.
    const auto all = fake.received();
    int previous = -1;
    for (std::size_t i = mark; i < all.size(); ++i) {
        if (all[i].op() != Command::REQUESTDATA && all[i].op() != Command::STOPDATA) continue;
        const int type = all[i].command.datatype();
        EXPECT_TRUE(type == previous + 1 || type == 0) << previous << " then " << type;
        previous = type;
    }
    EXPECT_GE(previous, 3);
}

// --- Destruction

TEST_F(HeadsetWithFakeService, DestructionWithdrawsEveryStreamAndClosesTheViews) {
    // A missed exchange would take the views before the destructor withdraws what they stand for, or end
    // its withdrawal.
    commandTimeout.patient();
    ASSERT_EQ(headset->Initialise(7), EZKL_ErrorCode::None);
    ASSERT_TRUE(streamsMapped());
    const std::string self = address();
    const std::size_t mark = fake.received().size();
    headset.reset();

    const auto sent = dataCommands(mark);
    ASSERT_EQ(sent.size(), 4u);
    for (int type = 0; type < 4; ++type) {
        EXPECT_EQ(sent[type].op(), Command::STOPDATA);
        EXPECT_EQ(sent[type].datatype(), type);
        const auto t = static_cast<EZKL_DataType>(type);
        const std::string name = fake.mappingName(t);
        EXPECT_TRUE(
            logged(LogSeverity::Debug, "ZKLHeadset(" + self + ") closing mem for " + toString(t) + " at " + name));
        EXPECT_TRUE(logged(LogSeverity::Debug, "Closing shared memory at: " + name));
    }
}

TEST_F(HeadsetWithFakeService, DestroyingANeverInitialisedHeadsetSendsNothing) {
    headset->AddRegistration(EZKL_DataType::Gaze);  // wanted, but never asked for
    headset.reset();
    EXPECT_TRUE(fake.received().empty());
}

TEST_F(HeadsetWithFakeService, DestroyingWithTheServiceDownReturnsPromptlyAndClosesEveryView) {
    ASSERT_EQ(headset->Initialise(7), EZKL_ErrorCode::None);
    ASSERT_TRUE(streamsMapped());
    const std::size_t views = win32::testing::mappedViewCount();
    fake.stop();
    const auto start = Clock::now();
    headset.reset();
    EXPECT_LT(Clock::now() - start, 10s);  // a beat in progress and one stop command, 100 ms each at most
    EXPECT_EQ(win32::testing::mappedViewCount(), views - 4);
    for (int type = 0; type < 4; ++type)
        EXPECT_TRUE(logged(LogSeverity::Debug,
                           "Closing shared memory at: " + fake.mappingName(static_cast<EZKL_DataType>(type))));
}

TEST_F(HeadsetWithFakeService, TheHeartbeatEndsWithTheHeadset) {
    ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_None), EZKL_ErrorCode::None);
    ASSERT_TRUE(fake.waitFor(Command::KEEPALIVE, 2));
    EXPECT_EQ(heartbeatThreads(), 1u);
    headset.reset();
    const auto destroyed = Clock::now();

    EXPECT_TRUE(zirktest::eventually([] { return heartbeatThreads() == 0; }, 20s));
    // A beat in progress finishes before the destructor goes on; none starts afterwards.
    for (const auto& beat : fake.received(Command::KEEPALIVE)) EXPECT_LE(beat.time, destroyed);
}

// Every thread that loses the connection resets the eye-frame signal; two of them at once (here three
// application threads; in use an application thread and the heartbeat) must not write it together. The
// thread sanitizer build is the one that sees a race here.
TEST_F(HeadsetWithFakeService, ThreadsLosingTheConnectionTogetherDoNotRace) {
    ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_None), EZKL_ErrorCode::None);
    ASSERT_TRUE(streamsMapped());
    fake.stop();
    std::vector<std::future<void>> senders;
    for (int i = 0; i < 3; ++i)
        senders.push_back(std::async(std::launch::async, [&] {
            for (int n = 0; n < 5; ++n)
                EXPECT_EQ(headset->sendCommand(Command::RUNTIMEINFO), EZKL_ErrorCode::Connect_NotConnected);
        }));
    for (auto& sender : senders) sender.get();
}

}  // namespace
