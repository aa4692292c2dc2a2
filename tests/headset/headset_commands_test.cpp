// The headset's commands against a fake runtime service: calibration, taring, drift correction, profiles,
// and the recording and playback of camera video. What each one sends, how the service's answers become
// results, and the lines it logs.
#include "HeadsetWithFakeService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Code = EZKL_ErrorCode;
using zirktest::Command;
using zirktest::HeadsetWithFakeService;
using zirktest::Reply;
using zirktest::Operation;
using Zirk::ZKLHeadset;

// errorCode 0 together with Error true: sendCommand gives 0, and only the callers that look at Error
// themselves notice.
Reply errorWithCodeZero() {
    // Builds `Reply::code(0)` and then raises the Error flag on the response.
    return Reply::code(0).with([](Zirk::ServerResponse& r) { r.set_error(true); });
}

// One way the service answers, with the flag for "no answer at all", which is the only case where a
// result of 7 is wanted rather than a missed deadline to try again.
struct Answer {
    // `dropped` marks the one answer where `Connect_NotConnected` is the expected result, not a
    // deadline missed by chance.
    const char* name;
    Reply reply;
    bool dropped = false;
};

// The no-reply answer, flagged so it is called only once.
Answer dropped() { return Answer{"no reply", Reply::drop(), true}; }

class HeadsetCommands : public HeadsetWithFakeService {
protected:
    // Initialises with no client capabilities, and requires the streams to be mapped. Callers wrap
    // it in `ASSERT_NO_FATAL_FAILURE`, because an assertion here only returns from this helper.
    void initialise() {
        ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_None), Code::None);
        ASSERT_TRUE(streamsMapped());
    }

    // The commands since received index `mark`, without keep-alives and registration syncs.
    std::vector<Command> sentSince(std::size_t mark) const {
        const auto all = fake.received();
        std::vector<Command> kept;
        for (std::size_t i = mark; i < all.size(); ++i) {
            const Operation op = all[i].op();
            if (op != Command::KEEPALIVE && op != Command::REQUESTDATA && op != Command::STOPDATA)
                kept.push_back(all[i].command);
        }
        return kept;
    }
    std::vector<Operation> opsSince(std::size_t mark) const {
        std::vector<Operation> ops;
        for (const Command& command : sentSince(mark)) ops.push_back(command.op());
        return ops;
    }

    // The texts of the lines at `level` that begin with `stem`.
    std::vector<std::string> linesStarting(LogSeverity level, const std::string& stem) const {
        std::vector<std::string> found;
        for (const auto& line : log.lines())
            if (line.level == level && line.text.compare(0, stem.size(), stem) == 0) found.push_back(line.text);
        return found;
    }

    // On a loaded machine an exchange can miss its 100 ms deadline (7); these make the call again until
    // none did, with the log cleared before each try so that only the last one's lines remain.
    Code answeredCode(const std::function<Code()>& call) {
        // Starts as `Connect_NotConnected`, so if `eventually` gives up, the caller sees that
        // code.
        Code result = Code::Connect_NotConnected;
        EXPECT_TRUE(zirktest::eventually([&] {
            log.clear();
            result = call();
            return result != Code::Connect_NotConnected;
        }));
        return result;
    }
    // For calls that report a lost exchange only in their log.
    void answeredQuietly(const std::function<void()>& call) {
        EXPECT_TRUE(zirktest::eventually([&] {
            log.clear();
            call();
            return linesContaining("Connect_NotConnected") == 0;
        }));
    }
    // Calls once when the answer is to be dropped, else until answered.
    Code callCode(const Answer& answer, const std::function<Code()>& call) {
        // A dropped reply would fail on every try, so it gets exactly one call, with the log
        // cleared first.
        if (!answer.dropped) return answeredCode(call);
        log.clear();
        return call();
    }
    void callQuietly(const Answer& answer, const std::function<void()>& call) {
        if (!answer.dropped) return answeredQuietly(call);
        log.clear();
        call();
    }
};

// --- What each command sends

// The fields a command carries beyond op, processId and protocolVersion; everything else must be absent.
struct Sent {
    // Each field that is nullopt must be absent from the command. A set field must be present with
    // that exact value.
    std::optional<bool> boolData;
    std::optional<std::int64_t> intData;
    std::optional<std::int64_t> intData2;
    std::optional<std::int32_t> profileId;
    std::optional<float> tickTime;
    std::optional<std::array<double, 3>> leftEyePoint;  // whichEye LEFT with manualCalibrationPoint
    std::optional<std::string> path;

    // Each `with` copies the `Sent` and changes one field, so chained calls build a case without
    // altering the one they start from.
    Sent withBool(bool v) const { Sent s = *this; s.boolData = v; return s; }
    Sent withInt(std::int64_t v) const { Sent s = *this; s.intData = v; return s; }
    Sent withInt2(std::int64_t v) const { Sent s = *this; s.intData2 = v; return s; }
    Sent withProfile(std::int32_t v) const { Sent s = *this; s.profileId = v; return s; }
    Sent withTick(float v) const { Sent s = *this; s.tickTime = v; return s; }
    Sent withLeftEyePoint(double x, double y, double z) const { Sent s = *this; s.leftEyePoint = {{x, y, z}}; return s; }
    Sent withPath(std::string v) const { Sent s = *this; s.path = std::move(v); return s; }
};

// Turns a field's presence and value into one optional, so a single `EXPECT_EQ` checks both.
template <class T, class V>
std::optional<T> field(bool present, const V& value) {
    return present ? std::optional<T>(value) : std::nullopt;
}

void expectCarries(const Command& c, const Sent& s) {
    SCOPED_TRACE(c.ShortDebugString());
    EXPECT_EQ(c.processid(), static_cast<std::uint64_t>(::getpid()));
    EXPECT_EQ(c.protocolversion(), 18);
    EXPECT_EQ(field<bool>(c.has_booldata(), c.booldata()), s.boolData);
    EXPECT_EQ(field<std::int64_t>(c.has_intdata(), c.intdata()), s.intData);
    EXPECT_EQ(field<std::int64_t>(c.has_intdata2(), c.intdata2()), s.intData2);
    EXPECT_EQ(field<std::int32_t>(c.has_profileid(), c.profileid()), s.profileId);
    EXPECT_EQ(field<float>(c.has_ticktime(), c.ticktime()), s.tickTime);
    EXPECT_EQ(field<std::string>(c.has_stringplayfilepath(), c.stringplayfilepath()), s.path);
    // None of these commands carries a data type.
    EXPECT_FALSE(c.has_datatype());
    const auto& point = c.manualcalibrationpoint();
    // `whichEye` must be LEFT exactly when a point is expected, and absent otherwise.
    EXPECT_EQ(field<Command::Eye>(c.has_whicheye(), c.whicheye()),
              field<Command::Eye>(s.leftEyePoint.has_value(), Command::LEFT));
    using Point = std::array<double, 3>;
    const Point sentPoint = {point.x(), point.y(), point.z()};
    // The point counts as carried only with z present. A point with no z then compares as nullopt
    // and fails against an expected point.
    EXPECT_EQ(field<Point>(c.has_manualcalibrationpoint() && point.has_z(), sentPoint), s.leftEyePoint);
    EXPECT_EQ(c.has_manualcalibrationpoint(), s.leftEyePoint.has_value());
}

// Every recorded command must have the case's operation and exactly the case's fields.
// EnsureEyeTrackingCalibration sends STARTFULLCALIBRATION with boolData false and intData 1, while
// StartEyeTrackingCalibration(false) sends no intData.
TEST_F(HeadsetCommands, EachCommandSendsItsOperationWithExactlyItsFields) {
    ASSERT_NO_FATAL_FAILURE(initialise());
    const struct {
        const char* name;
        std::function<void(ZKLHeadset&)> call;
        Command::Operation op;
        Sent sent;
    } cases[] = {
        {"TareOrientationSensor", [](ZKLHeadset& h) { h.TareOrientationSensor(); }, Command::TAREORIENTATION, Sent()},
        {"TarePositionSensors", [](ZKLHeadset& h) { h.TarePositionSensors(); }, Command::TAREPOSITION, Sent()},
        // Floats widened, not rounded to their decimal text.
        {"ManualDriftCorrection3D", [](ZKLHeadset& h) { h.ManualDriftCorrection3D({0.1f, -2.5f, 7.25f}); },
         Command::MANUALDRIFTCORRECTION, Sent().withLeftEyePoint(static_cast<double>(0.1f), -2.5, 7.25)},
        {"EnsureEyeTrackingCalibration", [](ZKLHeadset& h) { h.EnsureEyeTrackingCalibration(); },
         Command::STARTFULLCALIBRATION, Sent().withBool(false).withInt(1)},
        {"StartEyeTrackingCalibration(false)", [](ZKLHeadset& h) { h.StartEyeTrackingCalibration(false); },
         Command::STARTFULLCALIBRATION, Sent().withBool(false)},
        {"StartEyeTrackingCalibration(true)", [](ZKLHeadset& h) { h.StartEyeTrackingCalibration(true); },
         Command::STARTFULLCALIBRATION, Sent().withBool(true)},
        {"StopEyeTrackingCalibration", [](ZKLHeadset& h) { h.StopEyeTrackingCalibration(); },
         Command::STOPFULLCALIBRATION, Sent()},
        {"StartFullCalibration(false)", [](ZKLHeadset& h) { h.StartFullCalibration(false); },
         Command::STARTFULLCALIBRATION, Sent().withBool(false)},
        {"StartFullCalibration(true)", [](ZKLHeadset& h) { h.StartFullCalibration(true); },
         Command::STARTFULLCALIBRATION, Sent().withBool(true)},
        {"StopFullCalibration", [](ZKLHeadset& h) { h.StopFullCalibration(); }, Command::STOPFULLCALIBRATION, Sent()},
        {"StartCalibration", [](ZKLHeadset& h) { h.StartCalibration(); }, Command::STARTCALIBRATION, Sent()},
        {"StopCalibration", [](ZKLHeadset& h) { h.StopCalibration(); }, Command::STOPCALIBRATION, Sent()},
        {"TickCalibration", [](ZKLHeadset& h) { h.TickCalibration(0.125f); }, Command::TICKCALIBRATOR,
         Sent().withTick(0.125f)},
        {"SetProfile(-7)", [](ZKLHeadset& h) { h.SetProfile(-7); }, Command::SETPROFILE, Sent().withProfile(-7)},
        {"SetProfile(123456)", [](ZKLHeadset& h) { h.SetProfile(123456); }, Command::SETPROFILE,
         Sent().withProfile(123456)},
        // Zero values are sent, not left out.
        {"StartRecording(Eye, Raw)", [](ZKLHeadset& h) { h.StartRecording(VideoType::Eye, RecordingOptions::Raw); },
         Command::STARTRECORDING, Sent().withInt(0).withInt2(0)},
        {"StartRecording(Pos, BothTogether)",
         [](ZKLHeadset& h) { h.StartRecording(VideoType::Pos, RecordingOptions::BothTogether); },
         Command::STARTRECORDING, Sent().withInt(1).withInt2(3)},
        {"stopRecording(Pos)", [](ZKLHeadset& h) { h.stopRecording(VideoType::Pos); }, Command::STOPRECORDING,
         Sent().withInt(1)},
        {"getRecordingState(Pos)", [](ZKLHeadset& h) { h.getRecordingState(VideoType::Pos); }, Command::ISRECORDING,
         Sent().withInt(1)},
        {"getRecordingState(Eye)", [](ZKLHeadset& h) { h.getRecordingState(VideoType::Eye); }, Command::ISRECORDING,
         Sent().withInt(0)},
        {"startPlaying(Pos, path, true)",
         [](ZKLHeadset& h) { h.startPlaying(VideoType::Pos, "clips/run 1 \xC3\xBC.zvid", true); },
         Command::STARTPLAYBACK, Sent().withPath("clips/run 1 \xC3\xBC.zvid").withInt(1).withBool(true)},
        {"startPlaying(Eye, empty, false)", [](ZKLHeadset& h) { h.startPlaying(VideoType::Eye, "", false); },
         Command::STARTPLAYBACK, Sent().withPath("").withInt(0).withBool(false)},
        {"pausePlaying(Pos)", [](ZKLHeadset& h) { h.pausePlaying(VideoType::Pos); }, Command::PAUSEPLAYBACK,
         Sent().withInt(1)},
        {"stopPlaying(Eye)", [](ZKLHeadset& h) { h.stopPlaying(VideoType::Eye); }, Command::OFFPLAYBACK,
         Sent().withInt(0)},
        {"stopPlaying(Pos)", [](ZKLHeadset& h) { h.stopPlaying(VideoType::Pos); }, Command::OFFPLAYBACK,
         Sent().withInt(1)},
        {"getPlayingState(Pos)", [](ZKLHeadset& h) { h.getPlayingState(VideoType::Pos); }, Command::ISPLAYING,
         Sent().withInt(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Commands before this index belong to earlier cases.
        const std::size_t mark = fake.received().size();
        // Sent again only if the first never reached the service.
        ASSERT_TRUE(zirktest::eventually([&] {
            c.call(*headset);
            return !sentSince(mark).empty();
        }));
        // Every command since the mark is checked, retries included, and each must carry the same
        // fields.
        for (const Command& command : sentSince(mark)) {
            EXPECT_EQ(command.op(), c.op);
            expectCarries(command, c.sent);
        }
    }
}

// --- Results of the commands that return a code

struct CodeCommand {
    const char* name;
    Command::Operation op;
    std::function<Code(ZKLHeadset&)> call;
    // StartFullCalibration is the one command in the table that turns this reply into
    // `UnknownError`; the others give `None`.
    Code errorWithCodeZero;  // the result when the reply has errorCode 0 and Error true
};

const std::vector<CodeCommand>& codeCommands() {
    // A function-local static: built on the first call and shared by every test that uses it.
    static const std::vector<CodeCommand> commands = {
        {"TareOrientationSensor", Command::TAREORIENTATION, [](ZKLHeadset& h) { return h.TareOrientationSensor(); },
         Code::None},
        {"TarePositionSensors", Command::TAREPOSITION, [](ZKLHeadset& h) { return h.TarePositionSensors(); },
         Code::None},
        {"ManualDriftCorrection3D", Command::MANUALDRIFTCORRECTION,
         [](ZKLHeadset& h) { return h.ManualDriftCorrection3D({1, 2, 3}); }, Code::None},
        {"EnsureEyeTrackingCalibration", Command::STARTFULLCALIBRATION,
         [](ZKLHeadset& h) { return h.EnsureEyeTrackingCalibration(); }, Code::None},
        {"StartEyeTrackingCalibration", Command::STARTFULLCALIBRATION,
         [](ZKLHeadset& h) { return h.StartEyeTrackingCalibration(true); }, Code::None},
        {"StopEyeTrackingCalibration", Command::STOPFULLCALIBRATION,
         [](ZKLHeadset& h) { return h.StopEyeTrackingCalibration(); }, Code::None},
        {"StartFullCalibration", Command::STARTFULLCALIBRATION,
         [](ZKLHeadset& h) { return h.StartFullCalibration(false); }, Code::UnknownError},
        {"SetProfile", Command::SETPROFILE, [](ZKLHeadset& h) { return h.SetProfile(3); }, Code::None},
    };
    return commands;
}

TEST_F(HeadsetCommands, CodeResultsAreTheServicesAnswer) {
    // Before Initialise, every command returns `API_InitNotCalled`, and nothing reaches the fake.
    for (const CodeCommand& command : codeCommands()) {
        SCOPED_TRACE(command.name);
        EXPECT_EQ(command.call(*headset), Code::API_InitNotCalled);
    }
    EXPECT_TRUE(fake.received().empty());

    ASSERT_NO_FATAL_FAILURE(initialise());
    const struct {
        Answer answer;
        std::optional<Code> expected;  // none: the command's own errorWithCodeZero
    } answers[] = {
        {{"errorCode 1000", Reply::code(1000)}, Code::Data_General},
        {{"errorCode outside the enum", Reply::code(4711)}, static_cast<Code>(4711)},
        {{"Error alone", Reply::error()}, Code::Server_General},
        {{"errorCode 0 and Error", errorWithCodeZero()}, std::nullopt},
        {{"plain", Reply::ok()}, Code::None},
        {dropped(), Code::Connect_NotConnected},
    };
    for (const CodeCommand& command : codeCommands()) {
        for (const auto& a : answers) {
            SCOPED_TRACE(std::string(command.name) + ", " + a.answer.name);
            // The default answers every try that `callCode` makes for this case.
            fake.setDefault(command.op, a.answer.reply);
            // `value_or` falls back to the command's own result for errorCode 0 with Error.
            EXPECT_EQ(callCode(a.answer, [&] { return command.call(*headset); }),
                      a.expected.value_or(command.errorWithCodeZero));
        }
        // Resets the fake's answers before the next command.
        fake.clearScripts();
    }
}

TEST_F(HeadsetCommands, SetProfileWarnsWithTheCodeWhenItFails) {
    const std::string stem = "Error setting profile: ";
    EXPECT_EQ(headset->SetProfile(1), Code::API_InitNotCalled);
    // The warning is also logged before Initialise, with the code spelled out as its enumerator.
    EXPECT_EQ(linesStarting(LogSeverity::Warning, stem),
              std::vector<std::string>{stem + "EZKL_ErrorCode::API_InitNotCalled"});

    ASSERT_NO_FATAL_FAILURE(initialise());
    const struct {
        Answer answer;
        const char* warning;  // null: none
    } answers[] = {
        {{"errorCode 1000", Reply::code(1000)}, "EZKL_ErrorCode::Data_General"},
        {{"errorCode outside the enum", Reply::code(4711)}, "EZKL_ErrorCode(4711)"},
        {{"Error alone", Reply::error()}, "EZKL_ErrorCode::Server_General"},
        {dropped(), "EZKL_ErrorCode::Connect_NotConnected"},
        {{"plain", Reply::ok()}, nullptr},
        {{"errorCode 0 and Error", errorWithCodeZero()}, nullptr},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.answer.name);
        fake.setDefault(Command::SETPROFILE, a.answer.reply);
        // Only the log is checked; the returned code is covered by
        // CodeResultsAreTheServicesAnswer.
        callCode(a.answer, [&] { return headset->SetProfile(5); });
        EXPECT_EQ(linesStarting(LogSeverity::Warning, stem),
                  a.warning ? std::vector<std::string>{stem + a.warning} : std::vector<std::string>{});
        // The failure goes only to the warning level.
        EXPECT_TRUE(linesStarting(LogSeverity::Error, stem).empty());
    }
}

TEST_F(HeadsetCommands, ManualDriftCorrectionLogsThePointWithSixDecimals) {
    const std::string stem = "Manual Drift Correction 3D Called with : ";
    // Logged before anything is sent, so before Initialise too.
    EXPECT_EQ(headset->ManualDriftCorrection3D({0.5f, 0.0f, -1.0f}), Code::API_InitNotCalled);
    EXPECT_EQ(linesStarting(LogSeverity::Debug, stem),
              std::vector<std::string>{stem + "(0.500000,0.000000,-1.000000)"});

    ASSERT_NO_FATAL_FAILURE(initialise());
    const struct {
        Zirk_Vec3 point;
        const char* text;
    } points[] = {
        {{0.5f, 0.0f, -1.0f}, "(0.500000,0.000000,-1.000000)"},
        {{1234.5678f, -4e-7f, 1e6f}, "(1234.567749,-0.000000,1000000.000000)"},
        {{-0.0000015f, 2.0000005f, 0.333333f}, "(-0.000002,2.000000,0.333333)"},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.text);
        // Retried until answered; the log cleared on each try leaves exactly one line.
        EXPECT_EQ(answeredCode([&] { return headset->ManualDriftCorrection3D(p.point); }), Code::None);
        EXPECT_EQ(linesStarting(LogSeverity::Debug, stem), std::vector<std::string>{stem + p.text});
    }
}

TEST_F(HeadsetCommands, StartFullCalibrationTurnsAnErrorFlagWithCodeZeroInto9000) {
    const std::string stem = "StartFullCalibration: ";
    const std::string sending = "Sending start calibration single";
    EXPECT_EQ(headset->StartFullCalibration(true), Code::API_InitNotCalled);
    // The sending line comes before the initialisation check.
    EXPECT_EQ(linesStarting(LogSeverity::Debug, sending).size(), 1u);

    ASSERT_NO_FATAL_FAILURE(initialise());
    const struct {
        Answer answer;
        Code expected;
        bool logsError;
    } answers[] = {
        {{"errorCode 0 and Error", errorWithCodeZero()}, Code::UnknownError, true},
        {{"Error alone", Reply::error()}, Code::Server_General, false},
        {{"errorCode 1000", Reply::code(1000)}, Code::Data_General, false},
        {{"plain", Reply::ok()}, Code::None, false},
        {dropped(), Code::Connect_NotConnected, false},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.answer.name);
        fake.setDefault(Command::STARTFULLCALIBRATION, a.answer.reply);
        EXPECT_EQ(callCode(a.answer, [&] { return headset->StartFullCalibration(false); }), a.expected);
        // Exactly one sending line per call, because the log is cleared before each try.
        EXPECT_EQ(linesStarting(LogSeverity::Debug, sending), std::vector<std::string>{sending});
        EXPECT_EQ(linesStarting(LogSeverity::Error, stem),
                  a.logsError ? std::vector<std::string>{stem + "true"} : std::vector<std::string>{});
    }
}

TEST_F(HeadsetCommands, TriggerOnePointCalibrationSendsNothing) {
    EXPECT_EQ(headset->TriggerOnePointCalibration(), Code::API_InitNotCalled);
    EXPECT_TRUE(fake.received().empty());
    ASSERT_NO_FATAL_FAILURE(initialise());
    const std::size_t mark = fake.received().size();
    // Once initialised, it reports `Code_NotImplementedYet`, and no command is sent.
    EXPECT_EQ(headset->TriggerOnePointCalibration(), Code::Code_NotImplementedYet);
    EXPECT_TRUE(sentSince(mark).empty());
}

// --- Exceptions: the two tare commands catch them, the other calibration commands let them through

TEST_F(HeadsetCommands, TareCommandsTurnAnUnreadableReplyInto9000AndALine) {
    ASSERT_NO_FATAL_FAILURE(initialise());
    const struct {
        const char* name;
        Command::Operation op;
        std::function<Code(ZKLHeadset&)> call;
    } commands[] = {
        {"TareOrientationSensor", Command::TAREORIENTATION, [](ZKLHeadset& h) { return h.TareOrientationSensor(); }},
        {"TarePositionSensors", Command::TAREPOSITION, [](ZKLHeadset& h) { return h.TarePositionSensors(); }},
    };
    // Both unreadable forms: bytes that do not parse, and a response with no Error field.
    const Answer unreadable[] = {{"garbage", Reply::garbage()}, {"no Error field", Reply::ok().without("Error")}};
    for (const auto& command : commands) {
        for (const Answer& a : unreadable) {
            SCOPED_TRACE(std::string(command.name) + ", " + a.name);
            fake.setDefault(command.op, a.reply);
            const std::string stem = std::string(command.name) + ": ";
            // The tare commands catch the parse failure, return `UnknownError`, and log one line
            // prefixed with their own name.
            EXPECT_EQ(answeredCode([&] { return command.call(*headset); }), Code::UnknownError);
            EXPECT_EQ(linesStarting(LogSeverity::Error, stem),
                      std::vector<std::string>{stem + "Unable to parse response"});
        }
    }
}

TEST_F(HeadsetCommands, OtherCalibrationCommandsLetAnUnreadableReplyThrough) {
    ASSERT_NO_FATAL_FAILURE(initialise());
    const struct {
        const char* name;
        Command::Operation op;
        std::function<void(ZKLHeadset&)> call;
    } commands[] = {
        {"ManualDriftCorrection3D", Command::MANUALDRIFTCORRECTION,
         [](ZKLHeadset& h) { h.ManualDriftCorrection3D({0, 0, 1}); }},
        {"EnsureEyeTrackingCalibration", Command::STARTFULLCALIBRATION,
         [](ZKLHeadset& h) { h.EnsureEyeTrackingCalibration(); }},
        {"StartEyeTrackingCalibration", Command::STARTFULLCALIBRATION,
         [](ZKLHeadset& h) { h.StartEyeTrackingCalibration(false); }},
        {"StopEyeTrackingCalibration", Command::STOPFULLCALIBRATION,
         [](ZKLHeadset& h) { h.StopEyeTrackingCalibration(); }},
        {"StartFullCalibration", Command::STARTFULLCALIBRATION, [](ZKLHeadset& h) { h.StartFullCalibration(true); }},
        {"StopFullCalibration", Command::STOPFULLCALIBRATION, [](ZKLHeadset& h) { h.StopFullCalibration(); }},
        {"StartCalibration", Command::STARTCALIBRATION, [](ZKLHeadset& h) { h.StartCalibration(); }},
        {"StopCalibration", Command::STOPCALIBRATION, [](ZKLHeadset& h) { h.StopCalibration(); }},
        {"TickCalibration", Command::TICKCALIBRATOR, [](ZKLHeadset& h) { h.TickCalibration(1); }},
        {"SetProfile", Command::SETPROFILE, [](ZKLHeadset& h) { h.SetProfile(2); }},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        // Every try gets unparsable bytes, so each answered call throws.
        fake.setDefault(command.op, Reply::garbage());
        std::string thrown;
        // A call whose exchange missed its deadline returns instead; it is made again.
        EXPECT_TRUE(zirktest::eventually(
            [&] {
                // Returns true only when the call threw. A call that returned missed its deadline,
                // and `eventually` tries again within 10 s.
                try {
                    command.call(*headset);
                } catch (const std::runtime_error& e) {
                    thrown = e.what();
                    return true;
                }
                return false;
            },
            10s));
        // The exception's message is the parse-failure text that the tare commands log instead.
        EXPECT_EQ(thrown, "Unable to parse response");
        fake.clearScripts();
    }
}

// --- Commands without a result: their lines

TEST_F(HeadsetCommands, StepCalibrationCommandsLogWhatTheySendAndEveryFailure) {
    const struct {
        const char* name;
        Command::Operation op;
        std::function<void(ZKLHeadset&)> call;
        const char* debug;
        const char* stem;
    } commands[] = {
        {"StopFullCalibration", Command::STOPFULLCALIBRATION, [](ZKLHeadset& h) { h.StopFullCalibration(); },
         "Sending stop calibration single", "Unable to send StopFullCalibration signal: "},
        {"StartCalibration", Command::STARTCALIBRATION, [](ZKLHeadset& h) { h.StartCalibration(); },
         "Starting Calibration", "Unable to send StartCalibration signal: "},
        {"StopCalibration", Command::STOPCALIBRATION, [](ZKLHeadset& h) { h.StopCalibration(); },
         "Stopping Calibration", "Unable to send StopCalibration signal: "},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(std::string(command.name) + " before Initialise");
        log.clear();
        // Before Initialise, the debug line is still written, followed by an error line with
        // `API_InitNotCalled`.
        command.call(*headset);
        EXPECT_EQ(linesStarting(LogSeverity::Debug, command.debug), std::vector<std::string>{command.debug});
        EXPECT_EQ(linesStarting(LogSeverity::Error, command.stem),
                  std::vector<std::string>{std::string(command.stem) + "EZKL_ErrorCode::API_InitNotCalled"});
    }

    ASSERT_NO_FATAL_FAILURE(initialise());
    const struct {
        Answer answer;
        const char* error;  // null: none
    } answers[] = {
        {{"plain", Reply::ok()}, nullptr},
        {{"errorCode 0 and Error", errorWithCodeZero()}, nullptr},
        {{"errorCode 1000", Reply::code(1000)}, "EZKL_ErrorCode::Data_General"},
        {{"Error alone", Reply::error()}, "EZKL_ErrorCode::Server_General"},
        {dropped(), "EZKL_ErrorCode::Connect_NotConnected"},
    };
    for (const auto& command : commands) {
        for (const auto& a : answers) {
            SCOPED_TRACE(std::string(command.name) + ", " + a.answer.name);
            fake.setDefault(command.op, a.answer.reply);
            // The debug line and the error line come from the same call, since the log is cleared
            // before each try.
            callQuietly(a.answer, [&] { command.call(*headset); });
            EXPECT_EQ(linesStarting(LogSeverity::Debug, command.debug), std::vector<std::string>{command.debug});
            EXPECT_EQ(linesStarting(LogSeverity::Error, command.stem),
                      a.error ? std::vector<std::string>{std::string(command.stem) + a.error}
                              : std::vector<std::string>{});
        }
        fake.clearScripts();
    }
}

TEST_F(HeadsetCommands, RecordingAndPlaybackCommandsLogEveryFailureAndReturn) {
    const struct {
        const char* name;
        Command::Operation op;
        std::function<void(ZKLHeadset&)> call;
        const char* stem;
    } commands[] = {
        {"StartRecording", Command::STARTRECORDING,
         [](ZKLHeadset& h) { h.StartRecording(VideoType::Pos, RecordingOptions::BothTogether); },
         "StartRecording(VideoType::Pos, RecordingOptions::BothTogether): "},
        {"StartRecording outside the enums", Command::STARTRECORDING,
         [](ZKLHeadset& h) { h.StartRecording(static_cast<VideoType>(5), static_cast<RecordingOptions>(9)); },
         "StartRecording(VideoType(5), RecordingOptions(9)): "},
        {"stopRecording", Command::STOPRECORDING, [](ZKLHeadset& h) { h.stopRecording(VideoType::Eye); },
         "stopRecording(VideoType::Eye): "},
        {"startPlaying", Command::STARTPLAYBACK, [](ZKLHeadset& h) { h.startPlaying(VideoType::Pos, "a.zvid", true); },
         "startPlaying: "},
        {"pausePlaying", Command::PAUSEPLAYBACK, [](ZKLHeadset& h) { h.pausePlaying(VideoType::Eye); },
         "pausePlaying: "},
        {"stopPlaying", Command::OFFPLAYBACK, [](ZKLHeadset& h) { h.stopPlaying(VideoType::Pos); }, "stopPlaying: "},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(std::string(command.name) + " before Initialise");
        log.clear();
        command.call(*headset);
        // Code failures are prefixed "CheckError: ". An unparsable reply logs "Unable to parse
        // response" without that prefix, and the call returns without throwing.
        EXPECT_EQ(linesStarting(LogSeverity::Error, command.stem),
                  std::vector<std::string>{std::string(command.stem) + "CheckError: EZKL_ErrorCode::API_InitNotCalled"});
    }

    ASSERT_NO_FATAL_FAILURE(initialise());
    const struct {
        Answer answer;
        const char* error;  // null: none
    } answers[] = {
        {{"plain", Reply::ok()}, nullptr},
        {{"errorCode 0 and Error", errorWithCodeZero()}, nullptr},
        {{"errorCode 1000", Reply::code(1000)}, "CheckError: EZKL_ErrorCode::Data_General"},
        {{"Error alone", Reply::error()}, "CheckError: EZKL_ErrorCode::Server_General"},
        {{"garbage", Reply::garbage()}, "Unable to parse response"},
        {dropped(), "CheckError: EZKL_ErrorCode::Connect_NotConnected"},
    };
    for (const auto& command : commands) {
        for (const auto& a : answers) {
            SCOPED_TRACE(std::string(command.name) + ", " + a.answer.name);
            fake.setDefault(command.op, a.answer.reply);
            callQuietly(a.answer, [&] { command.call(*headset); });
            EXPECT_EQ(linesStarting(LogSeverity::Error, command.stem),
                      a.error ? std::vector<std::string>{std::string(command.stem) + a.error}
                              : std::vector<std::string>{});
        }
        fake.clearScripts();
    }
}

TEST_F(HeadsetCommands, RecordingAndPlaybackFollowTheServicesStatePerVideoType) {
    ASSERT_NO_FATAL_FAILURE(initialise());
    // Asks until a state comes back. If none ever does, -100 is returned so the comparison fails
    // visibly.
    const auto recording = [&](VideoType type) {
        Util::Optional<RecordingState> state;
        EXPECT_TRUE(zirktest::eventually([&] { return (state = headset->getRecordingState(type)).engaged(); }));
        return state ? *state : static_cast<RecordingState>(-100);
    };
    const auto playing = [&](VideoType type) {
        Util::Optional<PlayingState> state;
        EXPECT_TRUE(zirktest::eventually([&] { return (state = headset->getPlayingState(type)).engaged(); }));
        return state ? *state : static_cast<PlayingState>(-100);
    };

    // Each start, stop or pause is sent until answered, so the state read next reflects it.
    answeredQuietly([&] { headset->StartRecording(VideoType::Pos, RecordingOptions::Processed); });
    EXPECT_EQ(recording(VideoType::Pos), RecordingState::Recording);
    EXPECT_EQ(recording(VideoType::Eye), RecordingState::Off);
    answeredQuietly([&] { headset->stopRecording(VideoType::Pos); });
    EXPECT_EQ(recording(VideoType::Pos), RecordingState::Off);

    answeredQuietly([&] { headset->startPlaying(VideoType::Eye, "eyes.zvid", false); });
    EXPECT_EQ(playing(VideoType::Eye), PlayingState::Play);
    EXPECT_EQ(playing(VideoType::Pos), PlayingState::Off);
    answeredQuietly([&] { headset->pausePlaying(VideoType::Eye); });
    EXPECT_EQ(playing(VideoType::Eye), PlayingState::Pause);
    answeredQuietly([&] { headset->stopPlaying(VideoType::Eye); });
    EXPECT_EQ(playing(VideoType::Eye), PlayingState::Off);
    // The whole sequence logs no error line at all.
    EXPECT_TRUE(linesStarting(LogSeverity::Error, "").empty());
}

// --- State queries

struct StateQuery {
    const char* name;
    Command::Operation op;
    // Wraps the headset's query so both kinds return a plain `std::optional<int>`.
    std::optional<int> (*call)(ZKLHeadset&, VideoType);
    const char* stem;     // of every line
    // The number is appended in parentheses, as in "(2)".
    const char* invalid;  // the message of a value outside the states, up to the number
    int last;             // the highest valid state
};

// Lets gtest print a parameter by its name.
void PrintTo(const StateQuery& q, std::ostream* out) { *out << q.name; }

class StateQueries : public HeadsetCommands, public ::testing::WithParamInterface<StateQuery> {};

TEST_P(StateQueries, GiveTheStateOrNothingWithTheReasonLogged) {
    const StateQuery& q = GetParam();
    const std::string stem = q.stem;
    const std::string invalid = stem + q.invalid;

    // Before Initialise there is no state, and one error line with `API_InitNotCalled`.
    EXPECT_FALSE(q.call(*headset, VideoType::Pos));
    EXPECT_EQ(linesStarting(LogSeverity::Error, stem),
              std::vector<std::string>{stem + "CheckError: EZKL_ErrorCode::API_InitNotCalled"});

    ASSERT_NO_FATAL_FAILURE(initialise());
    // 2^32: added to a value, it sets only bits above the low 32.
    const std::int64_t high = std::int64_t{1} << 32;
    struct Case {
        std::string name;
        Reply reply;
        std::optional<int> state;
        std::string error;  // empty: none
    };
    std::vector<Case> cases;
    for (int value = 0; value <= q.last; ++value)
        cases.push_back({"state " + std::to_string(value), Reply::ok().intData(value), value, ""});
    // Only the low 32 bits count, as an unsigned number.
    cases.push_back({"high bits set", Reply::ok().intData(high + q.last), q.last, ""});
    // One past the highest state is rejected with its number in the message; for recording this is
    // "(2)".
    cases.push_back({"one past the last", Reply::ok().intData(q.last + 1), {},
                     invalid + "(" + std::to_string(q.last + 1) + ")"});
    // The high bits are dropped first, so the remainder, one past the last, is rejected with that
    // number.
    cases.push_back({"high bits and one past the last", Reply::ok().intData(high + q.last + 1), {},
                     invalid + "(" + std::to_string(q.last + 1) + ")"});
    cases.push_back({"minus one", Reply::ok().intData(-1), {}, invalid + "(-1)"});
    cases.push_back({"no intData", Reply::ok().without("intData"), {}, stem + "Missing int data"});
    // The code is checked before the intData, so a present value does not turn a refusal into a
    // state.
    cases.push_back({"errorCode 1000", Reply::code(1000).intData(1), {}, stem + "CheckError: EZKL_ErrorCode::Data_General"});
    cases.push_back({"Error alone", Reply::error().intData(1), {}, stem + "CheckError: EZKL_ErrorCode::Server_General"});
    cases.push_back({"garbage", Reply::garbage(), {}, stem + "Unable to parse response"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.setDefault(q.op, c.reply);
        std::optional<int> state;
        // No answer in time gives nothing and no line; the call is made again.
        EXPECT_TRUE(zirktest::eventually(
            [&] {
                log.clear();
                state = q.call(*headset, VideoType::Pos);
                // Done once a state came back or an error line was logged. An unanswered try
                // produces neither, and is made again within 10 s.
                return state.has_value() || !linesStarting(LogSeverity::Error, stem).empty();
            },
            10s));
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(linesStarting(LogSeverity::Error, stem),
                  c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }

    SCOPED_TRACE("no reply");
    // With no reply, the query gives nothing and writes no line at all, not even one with the
    // stem.
    fake.setDefault(q.op, Reply::drop());
    log.clear();
    EXPECT_FALSE(q.call(*headset, VideoType::Pos));
    EXPECT_EQ(linesContaining(stem), 0u);
    EXPECT_TRUE(linesStarting(LogSeverity::Error, "").empty());
}

std::optional<int> recordingState(ZKLHeadset& h, VideoType type) {
    const auto state = h.getRecordingState(type);
    // A disengaged `Util::Optional` becomes nullopt, and an engaged one becomes its enumerator's
    // integer value.
    return state ? std::optional<int>(static_cast<int>(*state)) : std::nullopt;
}
std::optional<int> playingState(ZKLHeadset& h, VideoType type) {
    const auto state = h.getPlayingState(type);
    return state ? std::optional<int>(static_cast<int>(*state)) : std::nullopt;
}

// Recording states run 0 to 1 and playing states 0 to 2. Each instance is named after its
// parameter.
INSTANTIATE_TEST_SUITE_P(Queries, StateQueries,
                         ::testing::Values(StateQuery{"Recording", Command::ISRECORDING, recordingState,
                                                      "getRecordingState: ", "Invalid recording state: RecordingState",
                                                      1},
                                           StateQuery{"Playing", Command::ISPLAYING, playingState,
                                                      "getPlayingState: ", "Invalid playing state: PlayingState", 2}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// --- TickCalibration

void expectTick(const Zirk::CalibrationTick& actual, const Zirk::CalibrationTick& expected) {
    // Exact comparisons, floats included: every expected value is the float the code must produce.
    EXPECT_EQ(actual.shouldStop, expected.shouldStop);
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.y, expected.y);
    EXPECT_EQ(actual.z, expected.z);
    EXPECT_EQ(actual.scale, expected.scale);
}

TEST_F(HeadsetCommands, TickCalibrationGivesTheServicesPointOrAStop) {
    // The stop tick: shouldStop set, and the point and scale all zero.
    const Zirk::CalibrationTick stop{true, 0, 0, 0, 0};
    const std::string couldNot = "Could not send calibration tick data: ";
    const std::string responded = "Server responded to signal with an error: ";

    // Before Initialise the call returns the stop tick and logs the couldNot line.
    expectTick(headset->TickCalibration(0.5f), stop);
    EXPECT_EQ(linesStarting(LogSeverity::Error, couldNot),
              std::vector<std::string>{couldNot + "EZKL_ErrorCode::API_InitNotCalled"});

    ASSERT_NO_FATAL_FAILURE(initialise());
    const double third = 1.0 / 3.0;
    const struct {
        Answer answer;
        Zirk::CalibrationTick expected;
        std::string error;  // empty: none
    } answers[] = {
        {{"the fake's point", Reply::ok()}, {false, 0, 0, 1, 1}, ""},
        // Doubles narrowed to float.
        {{"a point of its own", Reply::ok().with([third](Zirk::ServerResponse& r) {
              auto* data = r.mutable_calibrationdata();
              data->set_shouldstopcalibration(true);
              data->set_calibrationscale(0.75f);
              data->mutable_calibrationpoint()->set_x(0.1);
              data->mutable_calibrationpoint()->set_y(-2.5);
              // Sent as a double, so it is expected as its float narrowing.
              data->mutable_calibrationpoint()->set_z(third);
          })},
         {true, static_cast<float>(0.1), -2.5f, static_cast<float>(third), 0.75f},
         ""},
        {{"no calibrationData", Reply::ok().without("calibrationData")}, {false, 0, 0, 0, 0}, ""},
        {{"no calibrationPoint", Reply::ok().with([](Zirk::ServerResponse& r) {
              r.mutable_calibrationdata()->clear_calibrationpoint();
              r.mutable_calibrationdata()->set_calibrationscale(2);
          })},
         {false, 0, 0, 0, 2},
         ""},
        {{"no z", Reply::ok().with([](Zirk::ServerResponse& r) {
              r.mutable_calibrationdata()->mutable_calibrationpoint()->clear_z();
              // z is cleared and x changed; y and the scale stay as the fake set them.
              r.mutable_calibrationdata()->mutable_calibrationpoint()->set_x(4);
          })},
         {false, 4, 0, 0, 1},
         ""},
        // The fake fills in its point all the same: the flag alone must stop the calibration.
        {{"errorCode 0 and Error", errorWithCodeZero()}, stop, responded + "EZKL_ErrorCode::None"},
        {{"Error alone", Reply::error()}, stop, couldNot + "EZKL_ErrorCode::Server_General"},
        {{"errorCode 1000", Reply::code(1000)}, stop, couldNot + "EZKL_ErrorCode::Data_General"},
        {dropped(), stop, couldNot + "EZKL_ErrorCode::Connect_NotConnected"},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.answer.name);
        fake.setDefault(Command::TICKCALIBRATOR, a.answer.reply);
        // Value-initialised, so a dropped call that sets nothing still compares as all zeros.
        Zirk::CalibrationTick tick{};
        callQuietly(a.answer, [&] { tick = headset->TickCalibration(0.5f); });
        expectTick(tick, a.expected);
        // Both stems are gathered, so an answer that logged the wrong kind of line fails.
        std::vector<std::string> errors = linesStarting(LogSeverity::Error, couldNot);
        for (const auto& line : linesStarting(LogSeverity::Error, responded)) errors.push_back(line);
        EXPECT_EQ(errors, a.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{a.error});
    }
}

// --- EnsureEyeTrackingCalibrationAndWait

class EnsureAndWait : public HeadsetCommands {
protected:
    void SetUp() override {
        HeadsetCommands::SetUp();
        // A fatal failure in `SetUp` keeps the test body from running.
        ASSERT_NO_FATAL_FAILURE(initialise());
    }
    void TearDown() override {
        // Restores the start limit that GivesUpWith3000WhenTheCalibrationIsNeverReported shortens
        // to 200 ms.
        Zirk::testing::setCalibrationStartLimit(60s);  // the product's
        HeadsetCommands::TearDown();
    }

    // Runs the operation on a fresh arrangement (no calibration running at the service, the scripts that
    // `arrange` sets) until none of its exchanges missed the deadline. `mark` is where its commands
    // begin; `took` how long the last run took.
    Code run(const std::function<void()>& arrange) {
        Code result = Code::Connect_NotConnected;
        EXPECT_TRUE(zirktest::eventually([&] {
            // Clears earlier answers, defaults included. FailuresOnTheWayEndIt depends on this:
            // its "start refused" case reaches the start only because the previous query default
            // is gone.
            fake.clearScripts();
            // Stops any calibration the fake still runs from an earlier try, so the first query
            // finds none.
            EXPECT_EQ(answered(Command::STOPFULLCALIBRATION), Code::None);
            arrange();
            log.clear();
            // Taken after the stop and the arrangement, so `opsSince(mark)` holds only the
            // operation's own commands.
            mark = fake.received().size();
            const auto start = Clock::now();
            result = headset->EnsureEyeTrackingCalibrationAndWait();
            took = Clock::now() - start;
            return result != Code::Connect_NotConnected;
        }));
        return result;
    }

    std::vector<std::string> debugLines() const { return linesStarting(LogSeverity::Debug, "EnsureEyeTrackingCalibration"); }
    std::vector<std::string> errorLines() const { return linesStarting(LogSeverity::Error, ""); }

    std::size_t mark = 0;
    Clock::duration took{};
};

TEST_F(EnsureAndWait, DuringACalibrationAsksOnceAndStartsNothing) {
    // The first query reports a calibration, so the operation ends without a start.
    EXPECT_EQ(run([&] { fake.setDefault(Command::QUERYFULLCALIBRATION, Reply::ok().boolData(true)); }), Code::None);
    EXPECT_EQ(opsSince(mark), std::vector<Operation>{Command::QUERYFULLCALIBRATION});
    EXPECT_EQ(debugLines(), std::vector<std::string>{"EnsureEyeTrackingCalibration called during calibration"});
    EXPECT_TRUE(errorLines().empty());
}

TEST_F(EnsureAndWait, StartsACalibrationAndAsksUntilTheServiceReportsIt) {
    // The service reports the calibration it started from the fourth query on.
    auto queries = std::make_shared<std::atomic<int>>(0);
    EXPECT_EQ(run([&] {
                  queries->store(0);
                  fake.setDefault(Command::QUERYFULLCALIBRATION, Reply::ok().with([queries](Zirk::ServerResponse& r) {
                      // `r.booldata()` is what the fake itself would report, true once the start
                      // took effect. Queries 1 to 3 report false whatever it says.
                      r.set_booldata(++*queries >= 4 && r.booldata());
                  }));
              }),
              Code::None);
    const auto sent = sentSince(mark);
    // The first query, the start, then three polls; the fourth query in all is the first to see
    // the calibration.
    const std::vector<Operation> expected = {Command::QUERYFULLCALIBRATION, Command::STARTFULLCALIBRATION,
                                             Command::QUERYFULLCALIBRATION, Command::QUERYFULLCALIBRATION,
                                             Command::QUERYFULLCALIBRATION};
    EXPECT_EQ(opsSince(mark), expected);
    ASSERT_EQ(sent.size(), expected.size());
    // The start sends boolData false and no intData, unlike EnsureEyeTrackingCalibration's intData
    // 1.
    EXPECT_TRUE(sent[1].has_booldata());
    EXPECT_FALSE(sent[1].booldata());
    EXPECT_FALSE(sent[1].has_intdata());
    EXPECT_EQ(debugLines(), (std::vector<std::string>{"EnsureEyeTrackingCalibration will start calibration",
                                                      "EnsureEyeTrackingCalibration has started calibration"}));
    EXPECT_EQ(linesStarting(LogSeverity::Debug, "Sending start calibration single").size(), 1u);
    EXPECT_TRUE(errorLines().empty());
}

TEST_F(EnsureAndWait, GivesUpWith3000WhenTheCalibrationIsNeverReported) {
    const auto limit = 200ms;
    Zirk::testing::setCalibrationStartLimit(limit);
    // Every query reports false, so the operation gives up once the 200 ms limit has passed.
    EXPECT_EQ(run([&] { fake.setDefault(Command::QUERYFULLCALIBRATION, Reply::ok().boolData(false)); }),
              Code::Server_General);
    EXPECT_EQ(errorLines(),
              std::vector<std::string>{"EnsureEyeTrackingCalibration: IsCalibrating() never became true"});
    EXPECT_GE(took, limit);

    const auto ops = opsSince(mark);
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(ops[0], Command::QUERYFULLCALIBRATION);
    EXPECT_EQ(ops[1], Command::STARTFULLCALIBRATION);
    const auto polls = static_cast<std::size_t>(std::count(ops.begin() + 2, ops.end(), Command::QUERYFULLCALIBRATION));
    // Everything after the start is a poll.
    EXPECT_EQ(polls, ops.size() - 2);
    // One poll may take all of the limit on a loaded machine; polling again is what the test above shows.
    EXPECT_GE(polls, 1u);
    // At least a millisecond's pause between two polls.
    EXPECT_LE(polls, static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + 2);
}

TEST_F(EnsureAndWait, FailuresOnTheWayEndIt) {
    const auto query = Command::QUERYFULLCALIBRATION;
    const auto start = Command::STARTFULLCALIBRATION;
    const struct {
        const char* name;
        std::function<void(zirktest::FakeRuntimeService&)> arrange;
        Code expected;
        std::vector<Operation> sent;
        std::vector<std::string> errors;
    } cases[] = {
        {"first query refused", [](auto& f) { f.setDefault(Command::QUERYFULLCALIBRATION, Reply::code(1000)); },
         Code::Data_General, {query}, {}},
        {"first query without boolData",
         [](auto& f) { f.setDefault(Command::QUERYFULLCALIBRATION, Reply::ok().without("boolData")); },
         Code::Data_MissingIPCData, {query}, {}},
        {"start refused", [](auto& f) { f.setDefault(Command::STARTFULLCALIBRATION, Reply::code(1000)); },
         Code::Data_General, {query, start}, {}},
        {"start answered with errorCode 0 and Error",
         [](auto& f) { f.setDefault(Command::STARTFULLCALIBRATION, errorWithCodeZero()); }, Code::UnknownError,
         {query, start}, {"StartFullCalibration: true"}},
        {"a poll refused",
         [](auto& f) {
             // The script answers the first query with false, so a start follows. The next query,
             // the first poll, gets the refusing default.
             f.script(Command::QUERYFULLCALIBRATION, Reply::ok().boolData(false));
             f.setDefault(Command::QUERYFULLCALIBRATION, Reply::code(1000));
         },
         Code::Data_General, {query, start, query}, {}},
        {"first query unreadable", [](auto& f) { f.setDefault(Command::QUERYFULLCALIBRATION, Reply::garbage()); },
         Code::Server_General, {query}, {"EnsureEyeTrackingCalibration: Unable to parse response"}},
        {"start unreadable", [](auto& f) { f.setDefault(Command::STARTFULLCALIBRATION, Reply::garbage()); },
         Code::Server_General, {query, start}, {"EnsureEyeTrackingCalibration: Unable to parse response"}},
        {"a poll unreadable",
         [](auto& f) {
             f.script(Command::QUERYFULLCALIBRATION, Reply::ok().boolData(false));
             f.setDefault(Command::QUERYFULLCALIBRATION, Reply::garbage());
         },
         Code::Server_General, {query, start, query}, {"EnsureEyeTrackingCalibration: Unable to parse response"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run([&] { c.arrange(fake); }), c.expected);
        EXPECT_EQ(opsSince(mark), c.sent);
        EXPECT_EQ(errorLines(), c.errors);
    }
}

TEST_F(EnsureAndWait, OtherCommandsGoThroughWhileItWaitsAndItEndsWhenTheServiceReports) {
    // Keeps exchanges from missing their deadline, so no view is lost before the profile is read.
    commandTimeout.patient();  // the profile's read needs the view that a missed exchange would take
    Code result = Code::Connect_NotConnected;
    bool polled = false, profileSet = false, stillWaiting = false;
    Code profileRead = Code::Connect_NotConnected;
    int profile = 0;
    // A whole run again whenever one of its exchanges missed the deadline.
    EXPECT_TRUE(zirktest::eventually([&] {
        fake.clearScripts();
        EXPECT_EQ(answered(Command::STOPFULLCALIBRATION), Code::None);
        fake.setDefault(Command::QUERYFULLCALIBRATION, Reply::ok().boolData(false));
        // Received commands before this index come from earlier tries.
        const auto from = static_cast<std::ptrdiff_t>(fake.received().size());
        // Runs the operation on its own thread; this thread sends other commands meanwhile.
        auto waiting = std::async(std::launch::async, [&] { return headset->EnsureEyeTrackingCalibrationAndWait(); });
        const auto ended = [&] { return waiting.wait_for(0s) == std::future_status::ready; };
        // Waits for at least three queries, or for the operation to end.
        polled = zirktest::eventually([&] {
            const auto all = fake.received();
            const auto queries = std::count_if(all.begin() + from, all.end(), [](const auto& r) {
                return r.op() == Command::QUERYFULLCALIBRATION;
            });
            return queries >= 3 || ended();
        });
        // A SETPROFILE sent while the other thread is still polling.
        profileSet = zirktest::eventually([&] { return headset->SetProfile(8) == Code::None; });
        // Reads the profile back from the headset-state record, which SETPROFILE updates.
        profileRead = headset->GetCurrentProfile(&profile);
        // Checked before the fake reports the calibration. The operation must still be polling
        // after the other commands went through.
        stillWaiting = !ended();
        // From now on the fake reports the calibration that the start began.
        fake.setDefault(Command::QUERYFULLCALIBRATION, Reply::ok());
        result = waiting.get();
        return result != Code::Connect_NotConnected;
    }));
    EXPECT_TRUE(polled);
    EXPECT_TRUE(profileSet);
    EXPECT_EQ(profileRead, Code::None);
    EXPECT_EQ(profile, 8);
    EXPECT_TRUE(stillWaiting);
    EXPECT_EQ(result, Code::None);
    EXPECT_TRUE(logged(LogSeverity::Debug, "EnsureEyeTrackingCalibration has started calibration"));
}

TEST_F(HeadsetCommands, EnsureAndWaitBeforeInitialiseSendsNothing) {
    // Before Initialise it returns at once: nothing is sent and no error line is logged.
    EXPECT_EQ(headset->EnsureEyeTrackingCalibrationAndWait(), Code::API_InitNotCalled);
    EXPECT_TRUE(fake.received().empty());
    EXPECT_TRUE(linesStarting(LogSeverity::Error, "").empty());
}

// --- SetNeedsDirectScreenAccess

struct ScreenAccessCase {
    const char* name;
    std::optional<bool> before;  // set before Initialise
    bool after;                  // set after Initialise
};

void PrintTo(const ScreenAccessCase& c, std::ostream* out) { *out << c.name; }

class DirectScreenAccess : public HeadsetCommands, public ::testing::WithParamInterface<ScreenAccessCase> {};

TEST_P(DirectScreenAccess, CanOnlyBeChosenBeforeInitialise) {
    const ScreenAccessCase& c = GetParam();
    // The value chosen before Initialise, or false when none was chosen.
    const bool wanted = c.before.value_or(false);
    // Setting it before Initialise logs no error.
    if (c.before) headset->SetNeedsDirectScreenAccess(*c.before);
    EXPECT_TRUE(linesStarting(LogSeverity::Error, "").empty());
    ASSERT_NO_FATAL_FAILURE(initialise());

    // After Initialise the call only logs an error. Every data command keeps the value chosen
    // before.
    headset->SetNeedsDirectScreenAccess(c.after);
    EXPECT_EQ(linesStarting(LogSeverity::Error, "SetNeedsDirectScreenAccess"),
              std::vector<std::string>{"SetNeedsDirectScreenAccess can only be used before Initialise"});
    const std::size_t mark = fake.received().size();
    headset->AddRegistration(EZKL_DataType::Gaze);
    headset->RemoveRegistration(EZKL_DataType::Gaze);
    // The data commands sent by the registration and its removal, since `mark`.
    const auto sent = dataCommands(mark);
    ASSERT_FALSE(sent.empty());
    for (const Command& command : sent) {
        SCOPED_TRACE(command.ShortDebugString());
        EXPECT_EQ(command.needsdirectscreenaccess(), wanted);
    }
    // The same holds for every data command sent so far, Initialise's included.
    for (const Command& command : dataCommands()) EXPECT_EQ(command.needsdirectscreenaccess(), wanted);
}

INSTANTIATE_TEST_SUITE_P(Choices, DirectScreenAccess,
                         ::testing::Values(ScreenAccessCase{"NotChosenThenTrue", std::nullopt, true},
                                           ScreenAccessCase{"TrueThenFalse", true, false},
                                           ScreenAccessCase{"FalseThenTrue", false, true}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// --- GetCurrentProfile

struct ProfileCase {
    const char* name;
    bool initialise;
    void (*arrange)(zirktest::FakeRuntimeService&, ZKLHeadset&);
    Code expected;
    int profile;
};

void PrintTo(const ProfileCase& c, std::ostream* out) { *out << c.name; }

class CurrentProfile : public HeadsetCommands, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(CurrentProfile, IsTheStatesProfileOrMinusOneWithTheCode) {
    const ProfileCase& c = GetParam();
    // The state record holds profile 12 before anything else happens.
    fake.editRecord<SZKL_HeadsetState>(EZKL_DataType::HeadsetState, [](auto& r) { r.profileId = 12; });
    commandTimeout.patient();  // no view goes between the arrangement and the read
    if (c.initialise) {
        ASSERT_NO_FATAL_FAILURE(initialise());
    }
    c.arrange(fake, *headset);
    // A sentinel that no case expects, so every case shows that the call wrote its result.
    int profile = 0x5A5A5A5A;
    EXPECT_EQ(headset->GetCurrentProfile(&profile), c.expected);
    EXPECT_EQ(profile, c.profile);
    // A null pointer is refused the same way in every case, initialised or not.
    EXPECT_EQ(headset->GetCurrentProfile(nullptr), Code::API_NullOutPointersOnly);
}

INSTANTIATE_TEST_SUITE_P(
    States, CurrentProfile,
    ::testing::Values(
        ProfileCase{"Read", true, [](auto&, auto&) {}, Code::None, 12},
        ProfileCase{"SetThroughTheService", true,
                    [](auto&, ZKLHeadset& h) {
                        // Sent until answered; the fake writes 31 into the state record.
                        EXPECT_TRUE(zirktest::eventually([&] { return h.SetProfile(31) == Code::None; }));
                    },
                    Code::None, 31},
        ProfileCase{"NotInitialised", false, [](auto&, auto&) {}, Code::API_InitNotCalled, -1},
        ProfileCase{"RecordError", true,
                    [](zirktest::FakeRuntimeService& f, auto&) { f.setRecordError(EZKL_DataType::HeadsetState, 1000); },
                    Code::Data_General, -1},
        ProfileCase{"NotRegistered", true,
                    [](auto&, ZKLHeadset& h) { h.RemoveRegistration(EZKL_DataType::HeadsetState); },
                    Code::API_NotRegistered, -1},
        ProfileCase{"ServiceGone", true,
                    [](zirktest::FakeRuntimeService& f, ZKLHeadset& h) {
                        // Returns the command timeout to the product's value in place of the
                        // patient one. Once the fake stops, the tare finds no service, and the
                        // profile read that follows fails with `Connect_NotConnected`.
                        Zirk::testing::setCommandTimeout(std::chrono::milliseconds(Zirk::kCommandTimeoutMs));
                        f.stop();
                        EXPECT_EQ(h.TareOrientationSensor(), Code::Connect_NotConnected);
                    },
                    Code::Connect_NotConnected, -1}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
