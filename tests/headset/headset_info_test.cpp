// The headset's reports on the installation and the hardware against a fake runtime service: connection and
// readiness, the client's and the runtime's versions, the hardware texts, and the health summary with and
// without its probe.
#include "HeadsetWithFakeService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zirktest::Command;
using zirktest::Reply;
using Zirk::SystemHealth;

// Short names for the record types; the test tables, the view sets and the record edits all use
// these names.
constexpr EZKL_DataType kState = EZKL_DataType::HeadsetState;
constexpr EZKL_DataType kGaze = EZKL_DataType::Gaze;
constexpr EZKL_DataType kOrientation = EZKL_DataType::Orientation;
constexpr EZKL_DataType kPosition = EZKL_DataType::Position;
constexpr EZKL_DataType kEyeImage = EZKL_DataType::EyeImage;

constexpr std::int32_t kStateFault = 2006;    // what the service writes into a broken HeadsetState record
constexpr std::int32_t kServiceFault = 3001;  // what the service answers a refused exchange with
// Every lost connection logs this text. steadily and the probe test count its lines before and
// after a call, and treat any new line as a sign that the views were dropped during that call.
constexpr const char* kLostConnection = "cleared shared mem due to lost connection";
// This is the message of the exception that an unreadable reply raises. It is also the tail of the
// two Error lines built from kVersionLog and kHardwareLog.
constexpr const char* kParseFailure = "Unable to parse response";
// This is a prefix only. The full expected line is this text joined with kParseFailure, as in
// kVersionParseLog.
constexpr const char* kVersionLog = "Unable to check the version of the Zirk runtime service: ";
constexpr const char* kHardwareLog = "Unable to get the hardware information for the Zirk headset: ";

// An output filled with a pattern no operation writes, so that a failed call can be seen to leave it alone.
// Compared as bytes only: a bool holding the pattern is never read as a bool.
template <class T>
struct Output {
    // A new Output starts out filled with the pattern, so it reads as untouched until an operation
    // writes to it.
    Output() { reset(); }
    // The cast to void* lets memset fill any T, including structs and arrays, without going
    // through T's own members. Callers that retry a call reset the output before each attempt, so
    // a write from an earlier attempt cannot make a later failure look like a write.
    void reset() { std::memset(static_cast<void*>(&value), 0xA5, sizeof value); }
    // An output counts as untouched only if every byte still holds the pattern. A write that
    // happens to store the pattern bytes, for example 0xA5A5A5A5 into an int32_t, would also read
    // as untouched.
    bool untouched() const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
        for (std::size_t i = 0; i < sizeof value; ++i)
            if (bytes[i] != 0xA5) return false;
        return true;
    }
    // The operations under test write straight into this member through its address.
    T value;
};

// Puts the eight health fields into a fixed order: headset, position and eye-tracking status, each
// followed by its error, then the camera and eye-tracker statuses. One EXPECT_EQ can then compare,
// and print, the whole summary against a table row.
std::array<std::int32_t, 8> valuesOf(const SystemHealth& h) {
    return {h.headsetStatus,     h.headsetError,     h.positionStatus,       h.positionError,
            h.eyeTrackingStatus, h.eyeTrackingError, h.positionCameraStatus, h.eyeTrackerStatus};
}

// What a setup does before the operation runs; combined as bits.
enum Setup : unsigned {
    // No bits set at all. setupText names only this exact value "Uninitialised".
    kUninitialised = 0,
    kInitialise = 1,
    kStateUnregistered = 2,  // the application withdrew HeadsetState; its view is closed
    kStateError = 4,         // the HeadsetState record carries kStateFault
    kServiceCode = 8,        // RUNTIMEINFO and GETHEADSETHARDWAREINFO answered with kServiceFault
    kServiceErrorFlag = 16,  // ... with Error true alone
    kServiceDown = 32,       // the service went away and the views with it
    kGarbage = 64,           // ... with bytes that are no reply
    kNoVersion = 128,        // RUNTIMEINFO without its version
};

// Builds the setup part of a test name. kInitialise has no entry in the table, so kInitialise on
// its own comes out as "Working". Several bits are joined in table order, so kInitialise |
// kServiceCode | kStateError gives "StateErrorServiceCode".
std::string setupText(unsigned setup) {
    if (setup == kUninitialised) return "Uninitialised";
    // The table order decides the order of the names within the result, whatever order the bits
    // were combined in.
    static const std::pair<unsigned, const char*> names[] = {
        {kStateUnregistered, "StateUnregistered"}, {kStateError, "StateError"}, {kServiceCode, "ServiceCode"},
        {kServiceErrorFlag, "ServiceErrorFlag"},   {kServiceDown, "ServiceDown"}, {kGarbage, "Garbage"},
        {kNoVersion, "NoVersion"}};
    std::string text;
    for (const auto& [bit, name] : names)
        if ((setup & bit) != 0) text += name;
    // An empty result means only kInitialise was set, because the exact value zero already
    // returned above.
    return text.empty() ? "Working" : text;
}

// Test fixture shared by this file. headset, fake, commandTimeout and the log helpers come from
// HeadsetWithFakeService. The helpers below make each test wait out the moments when a lost
// exchange drops the views.
class Info : public zirktest::HeadsetWithFakeService {
protected:
    // Runs a setup; with kInitialise the headset is initialised with `capabilities` and its streams mapped
    // before the rest of the setup is applied. Until the service goes, exchanges wait patiently, so that
    // no view goes between an operation's exchange and its read.
    void prepare(unsigned setup, Zirk_ClientCapabilities capabilities = Zirk_ClientCapabilities_None) {
        commandTimeout.patient();
        // The record error and the replies are installed before Initialise, so the first read and
        // the first exchange already see them.
        if ((setup & kStateError) != 0) fake.setRecordError(kState, kStateFault);
        // Both exchanges get the same reply, so the version rows and the hardware rows can share
        // one set of setup bits.
        const Command::Operation exchanges[] = {Command::RUNTIMEINFO, Command::GETHEADSETHARDWAREINFO};
        for (Command::Operation op : exchanges) {
            if ((setup & kServiceCode) != 0) fake.setDefault(op, Reply::code(kServiceFault));
            if ((setup & kServiceErrorFlag) != 0) fake.setDefault(op, Reply::error());
            if ((setup & kGarbage) != 0) fake.setDefault(op, Reply::garbage());
        }
        // This replaces only the RUNTIMEINFO reply, and it runs after the loop above.
        if ((setup & kNoVersion) != 0) fake.setDefault(Command::RUNTIMEINFO, Reply::ok().without("version"));
        // An uninitialised setup ends here, so a setup without kInitialise never applies
        // kStateUnregistered or kServiceDown.
        if ((setup & kInitialise) == 0) return;
        // An ASSERT inside this helper ends only prepare. The calling test goes on running, with
        // the fatal failure recorded.
        ASSERT_EQ(headset->Initialise(capabilities), EZKL_ErrorCode::None);
        ASSERT_TRUE(streamsMapped());
        if ((setup & kStateUnregistered) != 0) {
            // The view closes separately from the withdrawal, so the next line waits for its
            // mapped name to become empty rather than expecting it straight away.
            headset->RemoveRegistration(kState);
            ASSERT_TRUE(zirktest::eventually([&] { return headset->mappedName(kState).empty(); }));
        }
        // The stop comes last, so every earlier step above ran against a live service.
        if ((setup & kServiceDown) != 0) stopService();
    }

    // Stops the service and loses the connection now rather than at the heartbeat's next beat.
    void stopService() {
        // This switch comes before the stop, so exchanges from here on run under the other
        // timeout.
        commandTimeout.product();  // nothing will answer
        {
            // A sync that had its reply before the stop still opens its view: let it end before the loss.
            const Zirk::SyncLock sync = headset->lockSync();
            fake.stop();
        }
        // A KEEPALIVE sent right after the stop must fail as not connected. The next line then
        // asserts that each record type has lost its view.
        ASSERT_EQ(headset->sendCommand(Command::KEEPALIVE), EZKL_ErrorCode::Connect_NotConnected);
        for (EZKL_DataType type : zirktest::kRecordTypes) ASSERT_EQ(headset->mappedName(type), "");
    }

    // Runs `call` until it gives something other than 7: on a loaded machine any exchange, the heartbeat's
    // too, can miss its deadline and take the views for a moment.
    template <class Call>
    EZKL_ErrorCode answeredBy(Call call) {
        // If no attempt ever gets past Connect_NotConnected, that is the code returned. The result
        // of eventually is ignored, so giving up looks the same as a call that really is not
        // connected.
        EZKL_ErrorCode result = EZKL_ErrorCode::Connect_NotConnected;
        zirktest::eventually([&] {
            result = call();
            return result != EZKL_ErrorCode::Connect_NotConnected;
        });
        return result;
    }

    // True once each record type has a view exactly when it is in `views`. The inner test fails
    // when a type's view is empty although wanted, or present although unwanted. steadily passes
    // 0ms to check the state right after the call.
    bool viewsAre(const std::set<EZKL_DataType>& views, std::chrono::milliseconds patience) const {
        return zirktest::eventually(
            [&] {
                for (EZKL_DataType type : zirktest::kRecordTypes)
                    if (headset->mappedName(type).empty() == (views.count(type) != 0)) return false;
                return true;
            },
            patience);
    }

    // Runs `call` until it ran with exactly `views` open throughout: readiness and health depend on which
    // views exist, and a lost exchange drops them all until the next one succeeds. `again` restores a
    // setup that a lost connection undoes.
    template <class Call>
    bool steadily(const std::set<EZKL_DataType>& views, Call call, const std::function<void()>& again = {}) {
        // Each attempt does four things: reapply `again`, wait up to 10 s for the wanted views,
        // run `call`, then require the same views and no new lost-connection line. Only an attempt
        // that passes all of these counts, and attempts may go on for up to 60 s.
        return zirktest::eventually(
            [&] {
                // Runs before the view check, because a lost connection undoes the registrations
                // that `again` makes.
                if (again) again();
                if (!viewsAre(views, 10s)) return false;
                // The count is taken just before the call, so only a loss during the call fails
                // the attempt.
                const std::size_t lost = linesContaining(kLostConnection);
                call();
                return viewsAre(views, 0ms) && linesContaining(kLostConnection) == lost;
            },
            60s);
    }
};

// --- The order of the checks and the codes, per operation

enum class Op { Connected, Ready, CheckVersions, SoftwareVersions, HardwareInfo, Health, RuntimeVersion };

// Gives the operation part of each test name. The result starts the name that caseName builds.
const char* opText(Op op) {
    switch (op) {
    case Op::Connected: return "IsHardwareConnected";
    case Op::Ready: return "IsHardwareReady";
    case Op::CheckVersions: return "CheckSoftwareVersions";
    case Op::SoftwareVersions: return "GetSoftwareVersions";
    case Op::HardwareInfo: return "GetHardwareInfo";
    case Op::Health: return "GetSystemHealth";
    case Op::RuntimeVersion: return "RuntimeVersion";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

// One row of the order tables: the operation, its setup, whether a null output is passed, the code
// it must return, whether the output must change, and the Error log line it must write.
struct OrderCase {
    Op op;
    unsigned setup;
    bool nullOutput;
    EZKL_ErrorCode expected;
    bool written;         // the output was written
    const char* logLine;  // the Error line the call logs, or nullptr
};

// For example, {Op::Connected, kInitialise, true, ...} becomes
// "IsHardwareConnectedNullOutputWorking".
std::string caseName(const OrderCase& c) {
    return std::string(opText(c.op)) + (c.nullOutput ? "NullOutput" : "") + setupText(c.setup);
}

// gtest uses this to print a parameter in failure messages, instead of dumping the struct's raw
// bytes.
void PrintTo(const OrderCase& c, std::ostream* out) { *out << caseName(c); }

class CheckOrder : public Info, public ::testing::WithParamInterface<OrderCase> {
protected:
    struct Outcome {
        EZKL_ErrorCode code;
        bool written;
    };

    // Passes either nullptr or a pattern-filled output. The result counts as written if any byte
    // changed, so with a null output `written` is always false.
    template <class T, class Call>
    static Outcome withOutput(bool nullOutput, Call call) {
        Output<T> out;
        const EZKL_ErrorCode code = call(nullOutput ? nullptr : &out.value);
        return {code, !out.untouched()};
    }

    Outcome run(Op op, bool nullOutput) {
        Zirk::ZKLHeadset& h = *headset;
        switch (op) {
        case Op::Connected:
            return withOutput<bool>(nullOutput, [&](bool* out) { return h.IsHardwareConnected(out); });
        case Op::Ready: return withOutput<bool>(nullOutput, [&](bool* out) { return h.IsHardwareReady(out); });
        // CheckSoftwareVersions takes no output, so its rows always expect written false.
        case Op::CheckVersions: return {h.CheckSoftwareVersions(), false};
        case Op::SoftwareVersions:
            return withOutput<Zirk_Versions>(nullOutput,
                                             [&](Zirk_Versions* out) { return h.GetSoftwareVersions(out); });
        case Op::HardwareInfo:
            return withOutput<Zirk_HeadsetHardwareInfo>(
                nullOutput, [&](Zirk_HeadsetHardwareInfo* out) { return h.GetHardwareInfo(out); });
        case Op::Health:
            return withOutput<SystemHealth>(nullOutput,
                                            [&](SystemHealth* out) { return h.GetSystemHealth(out, false); });
        // The three numbers share one array, so a single Output covers them and any changed number
        // counts as written. A null output is never passed to this query.
        case Op::RuntimeVersion:
            return withOutput<std::array<std::int32_t, 3>>(false, [&](std::array<std::int32_t, 3>* out) {
                return h.getRuntimeVersion(&(*out)[0], &(*out)[1], &(*out)[2]);
            });
        }
        // Reached only for an Op value outside the enumerators. Nothing is called in that case.
        return {EZKL_ErrorCode::UnknownError, false};
    }
};

TEST_P(CheckOrder, GivesTheCodeAndWritesTheOutputOnlyWhenDue) {
    const OrderCase& c = GetParam();
    prepare(c.setup);
    Outcome outcome{};
    // A row that expects Connect_NotConnected runs once. answeredBy would retry it until it gave
    // up, waiting for another code.
    if (c.expected == EZKL_ErrorCode::Connect_NotConnected) {
        outcome = run(c.op, c.nullOutput);
    } else {
        // Every other row retries past a passing Connect_NotConnected, whether from the heartbeat
        // or from an exchange that missed its deadline.
        answeredBy([&] {
            outcome = run(c.op, c.nullOutput);
            return outcome.code;
        });
    }
    EXPECT_EQ(outcome.code, c.expected);
    EXPECT_EQ(outcome.written, c.written);
    // A row with no log line also demands that nothing at all logged an "Unable to" line.
    if (c.logLine != nullptr)
        EXPECT_TRUE(logged(LogSeverity::Error, c.logLine));
    else
        EXPECT_EQ(linesContaining("Unable to"), 0u);
}

constexpr EZKL_ErrorCode kOk = EZKL_ErrorCode::None;
constexpr EZKL_ErrorCode kNullOut = EZKL_ErrorCode::API_NullOutPointersOnly;
constexpr EZKL_ErrorCode kNoInit = EZKL_ErrorCode::API_InitNotCalled;
constexpr EZKL_ErrorCode kNotRegistered = EZKL_ErrorCode::API_NotRegistered;
constexpr EZKL_ErrorCode kDown = EZKL_ErrorCode::Connect_NotConnected;
constexpr EZKL_ErrorCode kUnknown = EZKL_ErrorCode::UnknownError;
// The fault number written into the HeadsetState record comes back as the state reads' own code.
constexpr auto kStateCode = static_cast<EZKL_ErrorCode>(kStateFault);
// Likewise, the code in the service's reply comes back unchanged as the operation's code.
constexpr auto kServiceCodeResult = static_cast<EZKL_ErrorCode>(kServiceFault);
constexpr EZKL_ErrorCode kServerGeneral = EZKL_ErrorCode::Server_General;

// These are built once, at namespace scope, so the c_str() pointers placed in the tables stay
// valid for the whole run.
const std::string kVersionParseLog = std::string(kVersionLog) + kParseFailure;
const std::string kHardwareParseLog = std::string(kHardwareLog) + kParseFailure;

// The state reads: output first, then initialisation, then the record's own outcome.
const OrderCase kStateReadCases[] = {
    {Op::Connected, kUninitialised, true, kNullOut, false, nullptr},
    {Op::Connected, kInitialise, true, kNullOut, false, nullptr},
    {Op::Connected, kUninitialised, false, kNoInit, false, nullptr},
    {Op::Connected, kInitialise, false, kOk, true, nullptr},
    {Op::Connected, kInitialise | kStateUnregistered, false, kNotRegistered, false, nullptr},
    {Op::Connected, kInitialise | kStateError, false, kStateCode, false, nullptr},
    {Op::Connected, kInitialise | kServiceDown, false, kDown, false, nullptr},
    {Op::Ready, kUninitialised, true, kNullOut, false, nullptr},
    {Op::Ready, kInitialise, true, kNullOut, false, nullptr},
    {Op::Ready, kUninitialised, false, kNoInit, false, nullptr},
    {Op::Ready, kInitialise, false, kOk, true, nullptr},
    {Op::Ready, kInitialise | kStateUnregistered, false, kNotRegistered, false, nullptr},
    {Op::Ready, kInitialise | kStateError, false, kStateCode, false, nullptr},
    {Op::Ready, kInitialise | kServiceDown, false, kDown, false, nullptr},
};
// The last argument names each instance by caseName, so a failure shows the operation, the
// null-output flag and the setup.
INSTANTIATE_TEST_SUITE_P(StateReads, CheckOrder, ::testing::ValuesIn(kStateReadCases),
                         [](const auto& tp) { return caseName(tp.param); });

// The version exchanges: the service's code passes through, a reply that cannot be read is an exception.
const OrderCase kVersionCases[] = {
    {Op::RuntimeVersion, kUninitialised, false, kNoInit, false, nullptr},
    {Op::RuntimeVersion, kInitialise, false, kOk, true, nullptr},
    {Op::RuntimeVersion, kInitialise | kServiceCode, false, kServiceCodeResult, false, nullptr},
    {Op::RuntimeVersion, kInitialise | kServiceErrorFlag, false, kServerGeneral, false, nullptr},
    {Op::RuntimeVersion, kInitialise | kServiceDown, false, kDown, false, nullptr},
    {Op::CheckVersions, kUninitialised, false, kNoInit, false, nullptr},
    {Op::CheckVersions, kInitialise, false, kOk, false, nullptr},
    {Op::CheckVersions, kInitialise | kStateError, false, kOk, false, nullptr},
    {Op::CheckVersions, kInitialise | kServiceCode, false, kServiceCodeResult, false, nullptr},
    {Op::CheckVersions, kInitialise | kServiceErrorFlag, false, kServerGeneral, false, nullptr},
    {Op::CheckVersions, kInitialise | kServiceDown, false, kDown, false, nullptr},
    {Op::CheckVersions, kInitialise | kGarbage, false, kUnknown, false, kVersionParseLog.c_str()},
    // Every other outcome of GetSoftwareVersions writes the output: see SoftwareVersions below.
    {Op::SoftwareVersions, kUninitialised, true, kNullOut, false, nullptr},
    {Op::SoftwareVersions, kInitialise, true, kNullOut, false, nullptr},
    {Op::SoftwareVersions, kInitialise | kGarbage, false, kUnknown, false, kVersionParseLog.c_str()},
};
// These rows are the first in which an unreadable reply ends in UnknownError together with the
// version Error line.
INSTANTIATE_TEST_SUITE_P(Versions, CheckOrder, ::testing::ValuesIn(kVersionCases),
                         [](const auto& tp) { return caseName(tp.param); });

const OrderCase kHardwareCases[] = {
    {Op::HardwareInfo, kUninitialised, true, kNullOut, false, nullptr},
    {Op::HardwareInfo, kInitialise, true, kNullOut, false, nullptr},
    {Op::HardwareInfo, kUninitialised, false, kNoInit, false, nullptr},
    {Op::HardwareInfo, kInitialise, false, kOk, true, nullptr},
    {Op::HardwareInfo, kInitialise | kStateError, false, kOk, true, nullptr},
    {Op::HardwareInfo, kInitialise | kServiceCode, false, kServiceCodeResult, false, nullptr},
    {Op::HardwareInfo, kInitialise | kServiceErrorFlag, false, kServerGeneral, false, nullptr},
    {Op::HardwareInfo, kInitialise | kServiceDown, false, kDown, false, nullptr},
    {Op::HardwareInfo, kInitialise | kGarbage, false, kUnknown, false, kHardwareParseLog.c_str()},
};
// Hardware information does not depend on HeadsetState, so a state error still returns kOk and
// writes the output.
INSTANTIATE_TEST_SUITE_P(Hardware, CheckOrder, ::testing::ValuesIn(kHardwareCases),
                         [](const auto& tp) { return caseName(tp.param); });

// The health summary reports failed reads in its values, so only the argument and initialisation checks
// give codes.
const OrderCase kHealthCases[] = {
    {Op::Health, kUninitialised, true, kNullOut, false, nullptr},
    {Op::Health, kInitialise, true, kNullOut, false, nullptr},
    {Op::Health, kUninitialised, false, kNoInit, false, nullptr},
    {Op::Health, kInitialise, false, kOk, true, nullptr},
    {Op::Health, kInitialise | kStateUnregistered, false, kOk, true, nullptr},
    {Op::Health, kInitialise | kStateError, false, kOk, true, nullptr},
    {Op::Health, kInitialise | kServiceDown, false, kOk, true, nullptr},
};
// Even with the service down, these rows expect kOk and a written summary. The failure shows only
// in the values.
INSTANTIATE_TEST_SUITE_P(Health, CheckOrder, ::testing::ValuesIn(kHealthCases),
                         [](const auto& tp) { return caseName(tp.param); });

// --- The runtime version query

TEST_F(Info, RuntimeVersionTakesWhatTheReplyCarriesAndZeroForWhatItLacks) {
    prepare(kInitialise);
    // Each case pairs a RUNTIMEINFO reply with the major, minor and build numbers that the query
    // must return for it.
    const struct {
        const char* name;
        Reply reply;
        std::array<std::int32_t, 3> expected;
    } cases[] = {
        {"the service's own", Reply::ok(), {1, 18, 42}},
        {"no version", Reply::ok().without("version"), {0, 0, 0}},
        {"empty version", Reply::ok().with([](Zirk::ServerResponse& r) { r.mutable_version()->Clear(); }), {0, 0, 0}},
        {"no minor", Reply::ok().with([](Zirk::ServerResponse& r) { r.mutable_version()->clear_minor_num(); }),
         {1, 0, 42}},
        {"negative", Reply::ok().with([](Zirk::ServerResponse& r) {
             // Only major and build change. Minor keeps the fake's own 18, which is why the row
             // expects {-3, 18, -1}.
             r.mutable_version()->set_major_num(-3);
             r.mutable_version()->set_build_num(-1);
         }),
         {-3, 18, -1}},
    };
    // The fake keeps the same connection throughout. Each case just replaces the default
    // RUNTIMEINFO reply.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.setDefault(Command::RUNTIMEINFO, c.reply);
        std::array<std::int32_t, 3> version{};
        EXPECT_EQ(answeredBy([&] {
                      // The numbers are refilled before every attempt. A field that the reply
                      // lacks must then come out as 0 through the query, not as a value left over
                      // from an earlier case or attempt.
                      version.fill(0x5A5A5A5A);
                      return headset->getRuntimeVersion(&version[0], &version[1], &version[2]);
                  }),
                  EZKL_ErrorCode::None);
        // With "no minor", for example, the reply carries 1 and 42 and the query returns {1, 0,
        // 42}.
        EXPECT_EQ(version, c.expected);
    }
}

TEST_F(Info, RuntimeVersionLetsAnUnreadableReplyThroughAndKeepsItsOutputs) {
    prepare(kInitialise | kGarbage);
    std::array<std::int32_t, 3> version{7, 8, 9};
    // The exception passes out of getRuntimeVersion and out of answeredBy, and messageOf catches
    // it to compare its message.
    EXPECT_EQ(zirktest::messageOf<std::runtime_error>([&] {
                  answeredBy([&] { return headset->getRuntimeVersion(&version[0], &version[1], &version[2]); });
              }),
              kParseFailure);
    // The values the test put in survive, so the query wrote nothing before it failed to read the
    // reply.
    EXPECT_EQ(version, (std::array<std::int32_t, 3>{7, 8, 9}));
    EXPECT_EQ(linesContaining("Unable to"), 0u);  // nobody on the way logs it
}

// --- CheckSoftwareVersions

TEST_F(Info, CheckSoftwareVersionsRefusesOnlyARuntimeWithMinorVersionZero) {
    // Every row expects the same rule: a minor number of 0 is refused, and any other minor number
    // passes, whatever the major and build.
    prepare(kInitialise);
    const struct {
        std::int32_t major, minor, build;
        EZKL_ErrorCode expected;
    } cases[] = {
        {1, 0, 5, EZKL_ErrorCode::Connect_RuntimeVersionTooOld},
        {0, 0, 0, EZKL_ErrorCode::Connect_RuntimeVersionTooOld},
        {7, 0, 99, EZKL_ErrorCode::Connect_RuntimeVersionTooOld},
        {0, 16, 0, EZKL_ErrorCode::None},
        {0, 1, 0, EZKL_ErrorCode::None},
        {2, -1, 0, EZKL_ErrorCode::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.build));
        // The lambda keeps its own copy of the row's numbers, so the reply it builds does not
        // depend on the loop variable.
        const auto version = c;
        fake.setDefault(Command::RUNTIMEINFO, Reply::ok().with([version](Zirk::ServerResponse& r) {
            r.mutable_version()->set_major_num(version.major);
            r.mutable_version()->set_minor_num(version.minor);
            r.mutable_version()->set_build_num(version.build);
        }));
        // For example, 1.0.5 gives Connect_RuntimeVersionTooOld, while 2.-1.0 gives None because
        // its minor number is not 0.
        EXPECT_EQ(answeredBy([&] { return headset->CheckSoftwareVersions(); }), c.expected);
    }
    // A reply without a version reads as 0.0.0.
    fake.setDefault(Command::RUNTIMEINFO, Reply::ok().without("version"));
    EXPECT_EQ(answeredBy([&] { return headset->CheckSoftwareVersions(); }),
              EZKL_ErrorCode::Connect_RuntimeVersionTooOld);
}

// --- GetSoftwareVersions

struct VersionsCase {
    const char* name;
    unsigned setup;
    bool oldHeadset;  // the HeadsetState record reports firmware 38 and a too old headset
    EZKL_ErrorCode expected;
    std::array<std::int32_t, 10> numbers;  // client 4, runtime 3, firmware, maximum, minimum
    bool tooOld;
};

void PrintTo(const VersionsCase& c, std::ostream* out) { *out << c.name; }

class SoftwareVersions : public Info, public ::testing::WithParamInterface<VersionsCase> {};

TEST_P(SoftwareVersions, AreWrittenWhateverTheExchangesGive) {
    const VersionsCase& c = GetParam();
    // The record is edited before prepare, so the headset reads the old firmware from its very
    // first read.
    if (c.oldHeadset) {
        fake.editRecord<SZKL_HeadsetState>(kState, [](SZKL_HeadsetState& r) {
            r.firmwareVersion = 38;
            r.tooOldHeadsetConnected = 1;
        });
    }
    prepare(c.setup);
    Output<Zirk_Versions> out;
    // The output is reset before each attempt, so the numbers checked are those of the last
    // attempt alone.
    const auto call = [&] {
        out.reset();
        return headset->GetSoftwareVersions(&out.value);
    };
    // A case that expects Connect_NotConnected runs once, for the same reason as in CheckOrder.
    const EZKL_ErrorCode result = c.expected == EZKL_ErrorCode::Connect_NotConnected ? call() : answeredBy(call);
    EXPECT_EQ(result, c.expected);
    // Every case, failing or not, must write the output. The ASSERT stops the test before it reads
    // fields that were never written.
    ASSERT_FALSE(out.untouched());
    const Zirk_Versions& v = out.value;
    const std::array<std::int32_t, 10> numbers = {v.clientMajor,  v.clientMinor,  v.clientBuild, v.clientProtocol,
                                                  v.runtimeMajor, v.runtimeMinor, v.runtimeBuild, v.firmware,
                                                  v.maxFirmware,  v.minFirmware};
    EXPECT_EQ(numbers, c.numbers);
    std::uint8_t tooOld = 0;
    // Copies the raw first byte, so the too-old field is compared as a byte, never read as
    // whatever type it has.
    std::memcpy(&tooOld, &v.tooOldHeadsetConnected, 1);
    EXPECT_EQ(tooOld, c.tooOld ? 1 : 0);
}

// In "Working", the client is 0.16.1 with protocol 18, the runtime is 1.18.42, and the firmware is
// 45 within the limits 40 to 51. Failing rows expect -1 for the parts they could not get, while
// the client numbers and limits are still written.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SoftwareVersions,
    ::testing::Values(
        VersionsCase{"Working", kInitialise, false, kOk, {0, 16, 1, 18, 1, 18, 42, 45, 51, 40}, false},
        VersionsCase{"OldHeadset", kInitialise, true, kOk, {0, 16, 1, 18, 1, 18, 42, 38, 51, 40}, true},
        VersionsCase{"NoVersionInReply", kInitialise | kNoVersion, false, kOk,
                     {0, 16, 1, 18, 0, 0, 0, 45, 51, 40}, false},
        VersionsCase{"Uninitialised", kUninitialised, true, kNoInit, {0, 16, 1, 18, -1, -1, -1, -1, 51, 40}, false},
        VersionsCase{"ServiceDown", kInitialise | kServiceDown, true, kDown,
                     {0, 16, 1, 18, -1, -1, -1, -1, 51, 40}, false},
        VersionsCase{"RuntimeRefuses", kInitialise | kServiceCode, true, kServiceCodeResult,
                     {0, 16, 1, 18, -1, -1, -1, 38, 51, 40}, true},
        VersionsCase{"RuntimeErrorFlag", kInitialise | kServiceErrorFlag, false, kServerGeneral,
                     {0, 16, 1, 18, -1, -1, -1, 45, 51, 40}, false},
        VersionsCase{"StateError", kInitialise | kStateError, true, kStateCode,
                     {0, 16, 1, 18, 1, 18, 42, -1, 51, 40}, false},
        VersionsCase{"StateUnregistered", kInitialise | kStateUnregistered, true, kNotRegistered,
                     {0, 16, 1, 18, 1, 18, 42, -1, 51, 40}, false},
        // The version query's code wins over the state read's.
        VersionsCase{"BothFail", kInitialise | kServiceCode | kStateError, true, kServiceCodeResult,
                     {0, 16, 1, 18, -1, -1, -1, -1, 51, 40}, false}),
    [](const auto& tp) { return std::string(tp.param.name); });

// --- IsHardwareConnected

TEST_F(Info, HardwareIsConnectedWhenTheFirmwareVersionIsNotZero) {
    prepare(kInitialise);
    const struct {
        std::uint32_t firmware;
        std::uint8_t headsetConnected;
        bool expected;
    } cases[] = {
        {0, 1, false},         {1, 0, true},          {45, 1, true},
        {0x100, 0, true},      // nothing in the low byte
        {0x80000000u, 0, true}, {0xFFFFFFFFu, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("firmware " + std::to_string(c.firmware));
        // Each case rewrites the firmware and both flags, so nothing is carried over from the case
        // before. For example, firmware 0 with both flags set expects false.
        fake.editRecord<SZKL_HeadsetState>(kState, [&](SZKL_HeadsetState& r) {
            r.firmwareVersion = c.firmware;
            r.headsetConnected = r.hardwareReady = c.headsetConnected;
        });
        // Starts as the opposite of the expected answer, so an output that was never written fails
        // the check.
        bool connected = !c.expected;
        EXPECT_EQ(answeredBy([&] { return headset->IsHardwareConnected(&connected); }), EZKL_ErrorCode::None);
        EXPECT_EQ(connected, c.expected);
    }
}

// --- IsHardwareReady

struct Flags {
    bool eyeTrackerConnected, eyeTrackerReady, positionTrackerConnected, positionCameraReady, headsetConnected,
        hardwareReady;
};

// Which views exist besides HeadsetState. Each case's views are built from its capabilities and
// this choice.
enum class Views {
    OfCapabilities,     // those of the capabilities
    PlusEyeImage,       // and EyeImage
    GazeRefused,        // Gaze is registered but the service will not give it
    GazeNotRegistered,  // Gaze's view stays after the application withdrew it (the stop was refused)
};

// One readiness case: the capabilities to initialise with, the views, the record's flags and the
// expected answer.
struct ReadyCase {
    const char* name;
    Zirk_ClientCapabilities capabilities;
    Views views;
    Flags flags;
    bool expected;
};

void PrintTo(const ReadyCase& c, std::ostream* out) { *out << c.name; }

class HardwareReady : public Info, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(HardwareReady, FollowsThePartsThatHaveViews) {
    const ReadyCase& c = GetParam();
    const Flags f = c.flags;
    // The flags are written before Initialise, so the first HeadsetState read already carries
    // them.
    fake.editRecord<SZKL_HeadsetState>(kState, [f](SZKL_HeadsetState& r) {
        r.eyeTrackerConnected = f.eyeTrackerConnected;
        r.eyeTrackerReady = f.eyeTrackerReady;
        r.positionTrackerConnected = f.positionTrackerConnected;
        r.positionCameraReady = f.positionCameraReady;
        r.headsetConnected = f.headsetConnected;
        r.hardwareReady = f.hardwareReady;
    });
    // The request for Gaze is refused with a code, so Gaze stays registered but never gets a view.
    if (c.views == Views::GazeRefused) fake.setDefault(Command::REQUESTDATA, kGaze, Reply::code(1000));
    // The stop for Gaze is refused with a code, so after the withdrawal the view stays open.
    if (c.views == Views::GazeNotRegistered) fake.setDefault(Command::STOPDATA, kGaze, Reply::code(1000));

    // HeadsetState always has a view. Gaze's view is left out when its request is refused, and
    // EyeImage is added only for PlusEyeImage.
    std::set<EZKL_DataType> views{kState};
    if ((c.capabilities & Zirk_ClientCapabilities_Gaze) != 0 && c.views != Views::GazeRefused) views.insert(kGaze);
    if ((c.capabilities & Zirk_ClientCapabilities_Orientation) != 0) views.insert(kOrientation);
    if ((c.capabilities & Zirk_ClientCapabilities_Position) != 0) views.insert(kPosition);
    if (c.views == Views::PlusEyeImage) views.insert(kEyeImage);

    ASSERT_EQ(headset->Initialise(c.capabilities), EZKL_ErrorCode::None);
    std::function<void()> again;
    // EyeImage is not among the capabilities, so it is registered by hand and registered again
    // after any loss of connection.
    if (c.views == Views::PlusEyeImage) again = [&] { headset->AddRegistration(kEyeImage); };
    if (c.views == Views::GazeNotRegistered) {
        // Adding and then withdrawing leaves Gaze unregistered. Because its stop is refused, its
        // view is left open.
        again = [&] {
            headset->AddRegistration(kGaze);
            headset->RemoveRegistration(kGaze);
        };
    }

    // Starts as the opposite of the expected answer, so an unwritten output cannot pass.
    bool ready = !c.expected;
    EZKL_ErrorCode result = EZKL_ErrorCode::UnknownError;
    // Readiness depends on which views exist, so it is read only in an attempt that had exactly
    // these views throughout.
    ASSERT_TRUE(steadily(views, [&] { result = headset->IsHardwareReady(&ready); }, again));
    EXPECT_EQ(result, EZKL_ErrorCode::None);
    EXPECT_EQ(ready, c.expected);
    // The rows expect ready true in this case although Gaze is still registered, because Gaze has
    // no view.
    if (c.views == Views::GazeRefused) {
        EXPECT_TRUE(headset->isRegistered(kGaze));
    }
    // In this case the rows expect not ready although Gaze is no longer registered, because its
    // view is still open.
    if (c.views == Views::GazeNotRegistered) {
        EXPECT_FALSE(headset->isRegistered(kGaze));
    }
}

// Short names for the capabilities, used in the readiness and health tests.
constexpr Zirk_ClientCapabilities kNone = Zirk_ClientCapabilities_None;
constexpr Zirk_ClientCapabilities kGazeCap = Zirk_ClientCapabilities_Gaze;
constexpr Zirk_ClientCapabilities kOrientationCap = Zirk_ClientCapabilities_Orientation;
constexpr Zirk_ClientCapabilities kPositionCap = Zirk_ClientCapabilities_Position;
constexpr Zirk_ClientCapabilities kAllCaps = kGazeCap | kOrientationCap | kPositionCap;

//                                   eyeConn eyeReady posConn camReady headset hwReady
constexpr Flags kOnlyHardwareReady = {false, false, false, false, false, true};
// Every flag but hardwareReady is set. Every row that uses this expects not ready.
constexpr Flags kAllButHardwareReady = {true, true, true, true, true, false};
constexpr Flags kAllSet = {true, true, true, true, true, true};

// In "GazeConnectedAndReady", only the eye flags and hwReady are set, and ready is expected. The
// position and headset flags therefore do not count without their views.
INSTANTIATE_TEST_SUITE_P(
    HeadsetParts, HardwareReady,
    ::testing::Values(
        ReadyCase{"OnlyStateViewReady", kNone, Views::OfCapabilities, kOnlyHardwareReady, true},
        ReadyCase{"OnlyStateViewNotReady", kNone, Views::OfCapabilities, kAllButHardwareReady, false},
        ReadyCase{"AllViewsAllSet", kAllCaps, Views::OfCapabilities, kAllSet, true},
        ReadyCase{"AllViewsNotReady", kAllCaps, Views::OfCapabilities, kAllButHardwareReady, false},
        ReadyCase{"GazeConnectedAndReady", kGazeCap, Views::OfCapabilities, {true, true, false, false, false, true},
                  true},
        ReadyCase{"GazeTrackerNotReady", kGazeCap, Views::OfCapabilities, {true, false, true, true, true, true}, false},
        ReadyCase{"GazeTrackerNotConnected", kGazeCap, Views::OfCapabilities, {false, true, true, true, true, true},
                  false},
        ReadyCase{"EyeImageCountsAsEyePart", kNone, Views::PlusEyeImage, {false, false, true, true, true, true}, false},
        ReadyCase{"EyeImageWithEyeTrackerReady", kNone, Views::PlusEyeImage, {true, true, false, false, false, true},
                  true},
        ReadyCase{"OrientationHeadsetConnected", kOrientationCap, Views::OfCapabilities,
                  {false, false, false, false, true, true}, true},
        ReadyCase{"OrientationHeadsetNotConnected", kOrientationCap, Views::OfCapabilities,
                  {true, true, true, true, false, true}, false},
        ReadyCase{"PositionTrackerAndCamera", kPositionCap, Views::OfCapabilities,
                  {false, false, true, true, false, true}, true},
        ReadyCase{"PositionCameraNotReady", kPositionCap, Views::OfCapabilities, {true, true, true, false, true, true},
                  false},
        ReadyCase{"PositionTrackerNotConnected", kPositionCap, Views::OfCapabilities,
                  {true, true, false, true, true, true}, false},
        // Views, not registrations, decide which parts count.
        ReadyCase{"GazeRegisteredWithoutView", kGazeCap, Views::GazeRefused, kOnlyHardwareReady, true},
        ReadyCase{"GazeViewWithoutRegistration", kGazeCap, Views::GazeNotRegistered, kOnlyHardwareReady, false}),
    [](const auto& tp) { return std::string(tp.param.name); });

// --- GetHardwareInfo

std::string field(const char (&text)[256]) { return std::string(text, sizeof text); }
// The expected field is `kept` followed by zeros up to 256 bytes, so the comparison also checks
// the zero padding. `kept` must be no longer than 256 bytes.
std::string padded(const std::string& kept) { return kept + std::string(256 - kept.size(), '\0'); }

TEST_F(Info, HardwareInfoKeepsTheAsciiBytesOfTheFirst255) {
    prepare(kInitialise);
    // The two bytes of one multi-byte character. None of them is ASCII, so the function drops
    // them.
    const std::string e = "\xC3\xA9";  // a two-byte character
    const struct {
        const char* name;
        std::string serial, manufacturer, model;            // as the service sends them
        std::string keptSerial, keptManufacturer, keptModel;  // before the zero padding
    } cases[] = {
        {"plain", "ZF-1", "Maker", "Model X", "ZF-1", "Maker", "Model X"},
        {"two-byte character", "AB" + e + "C", e, "x" + e, "ABC", "", "x"},
        {"three- and four-byte characters", "x\xE2\x82\xACy\xF0\x9F\x98\x80z", "\xE2\x82\xAC", "\xF0\x9F\x98\x80!",
         "xyz", "", "!"},
        {"300 bytes", std::string(300, 's'), std::string(255, 'm'), std::string(256, 'n'), std::string(255, 's'),
         std::string(255, 'm'), std::string(255, 'n')},
        // Only the first 255 bytes are looked at, before anything is dropped.
        {"character across the limit", std::string(254, 'a') + e + "XYZ", std::string(200, 'b') + e + "tail",
         "", std::string(254, 'a'), std::string(200, 'b') + "tail", ""},
        {"characters fill the window", [&] {
             std::string s;
             for (int i = 0; i < 150; ++i) s += e;
             return s + "tail";
         }(),
         "", "", "", "", ""},
        {"embedded zero byte", std::string("A\0B", 3), "", "", std::string("A\0B", 3), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The strings are copied, so the reply lambda, which captures by value, owns them.
        const std::string serial = c.serial, manufacturer = c.manufacturer, model = c.model;
        fake.setDefault(Command::GETHEADSETHARDWAREINFO, Reply::ok().with([=](Zirk::ServerResponse& r) {
            auto* info = r.mutable_headsethardwareinfo();
            info->set_serialnumber(serial);
            info->set_manufacturer(manufacturer);
            info->set_modelname(model);
        }));
        // A fresh Output for each case, so the fields must really be written, padding included.
        Output<Zirk_HeadsetHardwareInfo> out;
        EXPECT_EQ(answeredBy([&] { return headset->GetHardwareInfo(&out.value); }), EZKL_ErrorCode::None);
        // The whole 256-byte field is compared. For "character across the limit", the first 255
        // bytes are 254 'a' plus the first byte of the character, which is dropped, so 254 'a'
        // remain.
        EXPECT_EQ(field(out.value.serialNumber), padded(c.keptSerial));
        EXPECT_EQ(field(out.value.manufacturer), padded(c.keptManufacturer));
        EXPECT_EQ(field(out.value.modelName), padded(c.keptModel));
    }
}

TEST_F(Info, HardwareInfoWithoutTheRecordInTheReplyIsEmpty) {
    prepare(kInitialise);
    Output<Zirk_HeadsetHardwareInfo> out;
    EXPECT_EQ(answeredBy([&] { return headset->GetHardwareInfo(&out.value); }), EZKL_ErrorCode::None);
    // The fake's default reply carries kFakeSerialNumber.
    EXPECT_EQ(field(out.value.serialNumber), padded(zirktest::kFakeSerialNumber));

    // A successful reply with no hardware record still returns None, and all three fields come out
    // as zeros.
    fake.setDefault(Command::GETHEADSETHARDWAREINFO, Reply::ok().without("headsetHardwareInfo"));
    out.reset();
    EXPECT_EQ(answeredBy([&] { return headset->GetHardwareInfo(&out.value); }), EZKL_ErrorCode::None);
    EXPECT_EQ(field(out.value.serialNumber), padded(""));
    EXPECT_EQ(field(out.value.manufacturer), padded(""));
    EXPECT_EQ(field(out.value.modelName), padded(""));
}

// --- GetSystemHealth without the probe

constexpr std::int64_t kServiceTime = 1'000'000;

// A HeadsetState record of a headset where everything works and all data is fresh.
SZKL_HeadsetState fineState() {
    // Starts from a zeroed record and sets every flag for a working headset. Both data times equal
    // the service time, so the data's age is 0.
    SZKL_HeadsetState s{};
    s.serviceTime = kServiceTime;
    s.eyeTrackerConnected = s.eyeTrackerReady = 1;
    s.positionTrackerConnected = s.positionCameraReady = 1;
    s.headsetConnected = s.hardwareReady = 1;
    s.firmwareVersion = 45;
    s.eyeTrackingEnabled = s.eyeTrackingCalibrated = 1;
    s.lastEyeDataTime = kServiceTime;
    s.motionReady = s.positionReady = 1;
    s.lastPositionDataTime = kServiceTime;
    return s;
}

// HealthStatus values.
constexpr std::int32_t N = 0, OK = 1, UNCAL = 2, STALE = 3, UNAV = 4, ERR = 5;

// Which views exist while GetSystemHealth runs without the probe.
enum class HealthViews {
    GazeAndPosition,   // Gaze, Position and HeadsetState
    StateOnly,         // HeadsetState alone: the gaze and pose reads give 7
    OrientationOnly,   // the pose read falls back to Orientation
    BothPoseStreams,   // Position and Orientation: the pose read takes Position
    StateUnregistered, // Gaze and Position; HeadsetState withdrawn and its view closed
    ServiceDown,       // no views at all
};

// One health case: the views, an edit to fineState(), the error written into each stream record,
// and the eight values expected.
struct HealthCase {
    const char* name;
    HealthViews views;
    // A plain function pointer, so each row can give a captureless lambda.
    void (*edit)(SZKL_HeadsetState&);  // changes to fineState(), or nullptr
    std::int32_t gazeError;            // written into the Gaze record
    std::int32_t poseError;            // written into the Position record
    std::int32_t orientationError;     // written into the Orientation record
    // headsetStatus, headsetError, positionStatus, positionError, eyeTrackingStatus, eyeTrackingError,
    // positionCameraStatus, eyeTrackerStatus
    std::array<std::int32_t, 8> expected;
};

void PrintTo(const HealthCase& c, std::ostream* out) { *out << c.name; }

class Health : public Info, public ::testing::WithParamInterface<HealthCase> {};

// Builds the records, initialises with the capabilities for the chosen views, then reads the
// summary in an attempt whose views stay steady.
TEST_P(Health, SummarisesTheRecords) {
    const HealthCase& c = GetParam();
    SZKL_HeadsetState state = fineState();
    if (c.edit != nullptr) c.edit(state);
    // The whole HeadsetState record is set before Initialise, and each stream record gets its
    // error whether or not it will have a view.
    fake.setRecord(kState, state);
    fake.setRecordError(kGaze, c.gazeError);
    fake.setRecordError(kPosition, c.poseError);
    fake.setRecordError(kOrientation, c.orientationError);

    // The defaults serve GazeAndPosition. The switch below changes them for the other view
    // choices.
    Zirk_ClientCapabilities capabilities = kGazeCap | kPositionCap;
    std::set<EZKL_DataType> views{kState, kGaze, kPosition};
    std::function<void()> again;
    switch (c.views) {
    case HealthViews::GazeAndPosition: break;
    case HealthViews::StateOnly:
        capabilities = kNone;
        views = {kState};
        break;
    case HealthViews::OrientationOnly:
        capabilities = kOrientationCap;
        views = {kState, kOrientation};
        break;
    case HealthViews::BothPoseStreams:
        capabilities = kOrientationCap | kPositionCap;
        views = {kState, kOrientation, kPosition};
        break;
    case HealthViews::StateUnregistered:
        views = {kGaze, kPosition};
        // Withdraws HeadsetState again on each attempt, but only while it is registered, because a
        // lost connection can undo the withdrawal.
        again = [&] {
            if (headset->isRegistered(kState)) headset->RemoveRegistration(kState);
        };
        break;
    case HealthViews::ServiceDown:
        views = {};
        // Each attempt stops the service itself, so the summary is read with no views at all.
        again = [&] { stopService(); };
        break;
    }
    // Initialise runs after the records are set, so the first views show the edited values.
    ASSERT_EQ(headset->Initialise(capabilities), EZKL_ErrorCode::None);

    Output<SystemHealth> out;
    EZKL_ErrorCode result = EZKL_ErrorCode::UnknownError;
    // The output is reset before each attempt, so only the last attempt's values are compared.
    ASSERT_TRUE(steadily(views, [&] {
        out.reset();
        result = headset->GetSystemHealth(&out.value, false);
    }, again));
    EXPECT_EQ(result, EZKL_ErrorCode::None);
    EXPECT_EQ(valuesOf(out.value), c.expected);
}

// The summary expected for a fully working headset: every status OK and every error 0.
constexpr std::array<std::int32_t, 8> kAllOk = {OK, 0, OK, 0, OK, 0, OK, OK};
// Errors written into the stream records. The rows expect them to reach the summary only through
// an open view.
constexpr std::int32_t kGazeFault = 6002;
constexpr std::int32_t kPoseFault = 5008;
constexpr std::int32_t kNoCamera = 5009;
constexpr std::int32_t kWrongFirmware = 2007;

// "EyeDataJustCurrent" puts the eye data 499 behind the service time and expects OK, while
// "EyeDataStale" puts it 500 behind and expects STALE. The rows thus place the staleness limit at
// an age of 500.
INSTANTIATE_TEST_SUITE_P(
    States, Health,
    ::testing::Values(
        HealthCase{"AllFine", HealthViews::GazeAndPosition, nullptr, 0, 0, 0, kAllOk},
        HealthCase{"StateRecordError", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.error = kStateFault; }, 0, 0, 0,
                   {ERR, kStateFault, OK, 0, OK, 0, OK, OK}},
        HealthCase{"StateRecordErrorOutranksOldFirmware", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) {
                       // Both faults at once. The row expects the record's own error in
                       // headsetError, not the firmware code.
                       s.error = kStateFault;
                       s.tooOldHeadsetConnected = 1;
                   },
                   0, 0, 0, {ERR, kStateFault, OK, 0, OK, 0, OK, OK}},
        HealthCase{"OldFirmware", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.tooOldHeadsetConnected = 1; }, 0, 0, 0,
                   {ERR, kWrongFirmware, OK, 0, OK, 0, OK, OK}},
        HealthCase{"HeadsetAndEyeTrackerGone", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.headsetConnected = s.eyeTrackerConnected = s.eyeTrackerReady = 0; },
                   0, 0, 0, {UNAV, 0, OK, 0, UNAV, 0, OK, UNAV}},
        HealthCase{"HeadsetGoneEyeTrackerThere", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.headsetConnected = 0; }, 0, 0, 0, {UNAV, 0, OK, 0, OK, 0, OK, OK}},
        HealthCase{"HeadsetGoneWithOldFirmware", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) {
                       // The headset and the eye tracker are gone and the firmware is old. The row
                       // expects the old firmware in the headset slot and UNAV for the eye parts.
                       s.headsetConnected = s.eyeTrackerConnected = s.eyeTrackerReady = 0;
                       s.tooOldHeadsetConnected = 1;
                   },
                   0, 0, 0, {ERR, kWrongFirmware, OK, 0, UNAV, 0, OK, UNAV}},
        HealthCase{"EyeTrackerNotConnected", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.eyeTrackerConnected = 0; }, 0, 0, 0, {OK, 0, OK, 0, N, 0, OK, OK}},
        HealthCase{"EyeTrackerNotReady", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.eyeTrackerReady = 0; }, 0, 0, 0, {OK, 0, OK, 0, OK, 0, OK, N}},
        HealthCase{"Uncalibrated", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.eyeTrackingCalibrated = 0; }, 0, 0, 0,
                   {OK, 0, OK, 0, UNCAL, 0, OK, OK}},
        HealthCase{"EyeDataJustCurrent", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.lastEyeDataTime = kServiceTime - 499; }, 0, 0, 0, kAllOk},
        HealthCase{"EyeDataStale", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.lastEyeDataTime = kServiceTime - 500; }, 0, 0, 0,
                   {OK, 0, OK, 0, STALE, 0, OK, OK}},
        HealthCase{"StaleOutranksUncalibrated", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) {
                       // Old data and no calibration together. The row expects STALE, not UNCAL.
                       s.lastEyeDataTime = 0;
                       s.eyeTrackingCalibrated = 0;
                   },
                   0, 0, 0, {OK, 0, OK, 0, STALE, 0, OK, OK}},
        // Signed: data stamped after the service's own time is current.
        HealthCase{"EyeDataAfterServiceTime", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.lastEyeDataTime = kServiceTime + 100'000; }, 0, 0, 0, kAllOk},
        HealthCase{"GazeRecordError", HealthViews::GazeAndPosition, nullptr, kGazeFault, 0, 0,
                   {OK, 0, OK, 0, ERR, kGazeFault, OK, N}},
        HealthCase{"GazeRecordErrorHeadsetGone", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.headsetConnected = 0; }, kGazeFault, 0, 0,
                   {UNAV, 0, OK, 0, ERR, kGazeFault, OK, UNAV}},
        HealthCase{"GazeRecordSaysNotConnected", HealthViews::GazeAndPosition, nullptr, 7, 0, 0, kAllOk},
        HealthCase{"PositionTrackerGoneAfterData", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.positionTrackerConnected = 0; }, 0, 0, 0,
                   {OK, 0, UNAV, 0, OK, 0, OK, OK}},
        HealthCase{"PositionTrackerNeverHadData", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) {
                       // Unlike "PositionTrackerGoneAfterData", the last data time is 0 here, so
                       // the row expects N rather than UNAV.
                       s.positionTrackerConnected = 0;
                       s.lastPositionDataTime = 0;
                   },
                   0, 0, 0, {OK, 0, N, 0, OK, 0, OK, OK}},
        HealthCase{"PositionDataStale", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.lastPositionDataTime = kServiceTime - 500; }, 0, 0, 0,
                   {OK, 0, STALE, 0, OK, 0, OK, OK}},
        HealthCase{"PositionDataAfterServiceTime", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.lastPositionDataTime = kServiceTime + 100'000; }, 0, 0, 0, kAllOk},
        HealthCase{"PositionCameraNotReady", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s.positionCameraReady = 0; }, 0, 0, 0,
                   {OK, 0, OK, 0, OK, 0, UNAV, OK}},
        HealthCase{"PoseNoCameraFound", HealthViews::GazeAndPosition, nullptr, 0, kNoCamera, 0,
                   {OK, 0, UNAV, 0, OK, 0, N, OK}},
        HealthCase{"PoseRecordError", HealthViews::GazeAndPosition, nullptr, 0, kPoseFault, 0,
                   {OK, 0, ERR, kPoseFault, OK, 0, N, OK}},
        HealthCase{"PoseRecordSaysNotConnected", HealthViews::GazeAndPosition, nullptr, 0, 7, 0, kAllOk},
        HealthCase{"EverythingOff", HealthViews::GazeAndPosition,
                   [](SZKL_HeadsetState& s) { s = SZKL_HeadsetState{}; }, 0, 0, 0,
                   {UNAV, 0, N, 0, UNAV, 0, UNAV, UNAV}},
        // Without views the records' errors are not seen: HeadsetState alone speaks.
        HealthCase{"StateOnlyFine", HealthViews::StateOnly, nullptr, kGazeFault, kPoseFault, kPoseFault, kAllOk},
        HealthCase{"StateOnlyUncalibrated", HealthViews::StateOnly,
                   [](SZKL_HeadsetState& s) { s.eyeTrackingCalibrated = 0; }, kGazeFault, 0, 0,
                   {OK, 0, OK, 0, UNCAL, 0, OK, OK}},
        HealthCase{"OrientationOnlyPoseError", HealthViews::OrientationOnly, nullptr, 0, 0, kPoseFault,
                   {OK, 0, ERR, kPoseFault, OK, 0, N, OK}},
        HealthCase{"PositionBeforeOrientation", HealthViews::BothPoseStreams, nullptr, 0, 0, kPoseFault, kAllOk},
        // Forced reads: an unregistered HeadsetState is missing (7), not refused (104); its flags count as 0.
        HealthCase{"StateUnregistered", HealthViews::StateUnregistered, nullptr, 0, 0, 0,
                   {ERR, 7, N, 0, N, 0, UNAV, N}},
        HealthCase{"ServiceDown", HealthViews::ServiceDown, nullptr, kGazeFault, kPoseFault, 0,
                   {ERR, 7, N, 0, N, 0, UNAV, N}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// --- GetSystemHealth with the probe (each run waits 2 s)

TEST_F(Info, ProbeWithUnusableArgumentsRegistersNothing) {
    // Uninitialised first, then with a null output.
    Output<SystemHealth> out;
    // No prepare has run yet, so the headset is still uninitialised. That check comes before any
    // output is written.
    EXPECT_EQ(headset->GetSystemHealth(&out.value, true), EZKL_ErrorCode::API_InitNotCalled);
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(headset->GetSystemHealth(nullptr, true), EZKL_ErrorCode::API_NullOutPointersOnly);

    // After initialising, a null output is still refused, and the test then looks at what was
    // sent.
    prepare(kInitialise);
    // Remembers how many commands the fake had received, so only later data commands are
    // inspected.
    const std::size_t mark = fake.received().size();
    EXPECT_EQ(headset->GetSystemHealth(nullptr, true), EZKL_ErrorCode::API_NullOutPointersOnly);
    // The probe neither sent a data command nor registered anything for a call it refused.
    EXPECT_TRUE(dataCommands(mark).empty());
    EXPECT_FALSE(headset->isRegistered(kGaze));
    EXPECT_FALSE(headset->isRegistered(kPosition));
    EXPECT_EQ(linesContaining("added registration"), 0u);
}

TEST_F(Info, ProbeRegistersGazeAndPositionForItselfAndWithdrawsThem) {
    prepare(kInitialise);
    // Marks that only the probe's own views can show.
    fake.setRecordError(kGaze, kGazeFault);
    fake.setRecordError(kPosition, kNoCamera);

    // A lost exchange during the probe drops every view for a moment: such a run is made again.
    std::size_t mark = 0;
    Output<SystemHealth> out;
    Clock::duration took{};
    EZKL_ErrorCode result = EZKL_ErrorCode::UnknownError;
    // Matches a REQUESTDATA for Position. It is used both to count requests and to wait for the
    // probe's request.
    const auto positionRequest = [](const zirktest::ReceivedCommand& r) {
        return r.op() == Command::REQUESTDATA && r.command.datatype() == static_cast<std::int32_t>(kPosition);
    };
    const bool clean = zirktest::eventually(
        [&] {
            // Before each attempt, only HeadsetState may have a view, so any Gaze or Position view
            // must be the probe's own.
            if (!viewsAre({kState}, 10s)) return false;
            const std::size_t lost = linesContaining(kLostConnection);
            const auto received = fake.received();
            mark = received.size();
            // The position requests already received are counted, so waitFor waits for one more:
            // the probe's own.
            const auto positionRequests =
                static_cast<std::size_t>(std::count_if(received.begin(), received.end(), positionRequest));
            // The probe runs on its own thread, so this thread can look at the headset while the
            // probe waits.
            auto probe = std::async(std::launch::async, [&] {
                const auto start = Clock::now();
                const EZKL_ErrorCode code = headset->GetSystemHealth(&out.value, true);
                took = Clock::now() - start;
                return code;
            });

            // While the probe waits, its registrations are ordinary ones and the headset serves other callers.
            EXPECT_TRUE(fake.waitFor(positionRequest, positionRequests + 1));
            const bool positionRegistered = headset->isRegistered(kPosition);
            bool connected = false;
            const EZKL_ErrorCode connectedResult =
                answeredBy([&] { return headset->IsHardwareConnected(&connected); });
            // The checks count only while the probe is still running. If it had already finished,
            // it could have withdrawn its registration.
            if (probe.wait_for(0s) == std::future_status::timeout) {
                EXPECT_TRUE(positionRegistered);
                EXPECT_EQ(connectedResult, EZKL_ErrorCode::None);
                EXPECT_TRUE(connected);
            }

            // Waits for the probe to end. An attempt counts only if no connection was lost during
            // it.
            result = probe.get();
            return linesContaining(kLostConnection) == lost;
        },
        60s);
    ASSERT_TRUE(clean);
    EXPECT_EQ(result, EZKL_ErrorCode::None);
    // The probe's run took at least 2000 ms.
    EXPECT_GE(took, 2000ms);
    // The Gaze and Position errors set above show up as ERR for the eye part and UNAV for
    // position, so the reads went through the probe's views.
    EXPECT_EQ(valuesOf(out.value), (std::array<std::int32_t, 8>{OK, 0, UNAV, 0, ERR, kGazeFault, N, N}));

    EXPECT_FALSE(headset->isRegistered(kGaze));
    EXPECT_FALSE(headset->isRegistered(kPosition));
    EXPECT_TRUE(headset->isRegistered(kState));
    EXPECT_EQ(headset->mappedName(kGaze), "");
    EXPECT_EQ(headset->mappedName(kPosition), "");
    // The debug lines carry the headset's address as a prefix. The address comes from the fixture.
    const std::string self = "ZKLHeadset(" + address() + ") ";
    for (const char* type : {"EZKL_DataType::Gaze", "EZKL_DataType::Position"}) {
        EXPECT_TRUE(logged(LogSeverity::Debug, self + "added registration " + type)) << type;
        EXPECT_TRUE(logged(LogSeverity::Debug, self + "removed registration " + type)) << type;
    }

    // Gaze is asked for before Position; each ends stopped.
    const auto sent = dataCommands(mark);
    // Gives the index of the first REQUESTDATA for a type, or sent.size() when there is none.
    auto firstRequest = [&](EZKL_DataType type) {
        for (std::size_t i = 0; i < sent.size(); ++i)
            if (sent[i].op() == Command::REQUESTDATA && sent[i].datatype() == static_cast<std::int32_t>(type))
                return i;
        return sent.size();
    };
    // This first makes sure a Gaze request was sent at all, so the comparison below cannot pass on
    // two missing requests.
    ASSERT_LT(firstRequest(kGaze), sent.size());
    EXPECT_LT(firstRequest(kGaze), firstRequest(kPosition));
    // The last command for each type must be a STOPDATA, so neither stream is left requested.
    for (EZKL_DataType type : {kGaze, kPosition}) {
        const Command* last = nullptr;
        for (const Command& command : sent)
            if (command.datatype() == static_cast<std::int32_t>(type)) last = &command;
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->op(), Command::STOPDATA) << last->ShortDebugString();
    }
}

TEST_F(Info, ProbeLeavesTheApplicationsOwnGazeRegistrationAndStillWaits) {
    // The service will not give Gaze: the application's registration has no view.
    fake.setDefault(Command::REQUESTDATA, kGaze, Reply::code(1000));
    ASSERT_EQ(headset->Initialise(kGazeCap | kPositionCap), EZKL_ErrorCode::None);
    // The test waits up to 30 s until HeadsetState and Position have views and Gaze has none.
    ASSERT_TRUE(viewsAre({kState, kPosition}, 30s));
    const std::size_t mark = fake.received().size();

    Output<SystemHealth> out;
    EZKL_ErrorCode result = EZKL_ErrorCode::UnknownError;
    Clock::duration took{};
    // Only attempts with exactly these two views throughout count, so a lost exchange cannot
    // change which views the probe sees.
    ASSERT_TRUE(steadily({kState, kPosition}, [&] {
        const auto start = Clock::now();
        result = headset->GetSystemHealth(&out.value, true);
        took = Clock::now() - start;
    }));
    EXPECT_EQ(result, EZKL_ErrorCode::None);
    EXPECT_GE(took, 2000ms);

    // The application's registrations survive the probe, and the probe neither added nor removed
    // any registration.
    EXPECT_TRUE(headset->isRegistered(kGaze));
    EXPECT_TRUE(headset->isRegistered(kPosition));
    EXPECT_EQ(linesContaining("added registration"), 0u);
    EXPECT_EQ(linesContaining("removed registration"), 0u);
    // The probe never stopped Gaze, so the application's registration was left as it was.
    for (const Command& command : dataCommands(mark))
        EXPECT_FALSE(command.op() == Command::STOPDATA && command.datatype() == static_cast<std::int32_t>(kGaze));
    // The gaze read finds no view (7), which is no error: the eye part comes from HeadsetState.
    EXPECT_EQ(valuesOf(out.value), kAllOk);
}

}  // namespace
