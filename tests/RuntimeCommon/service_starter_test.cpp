// The service starter against a fake systemd manager on a private message bus: what each outcome logs.

#include "RuntimeCommon/ServiceStarter.h"

#include "platform/FakeSystemd.h"
#include "platform/ServiceManager.h"
#include "platform/TestControl.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using servicetest::FakeSystemdManager;
using servicetest::FakeUnit;
using servicetest::PrivateBus;
using zirktest::CapturedLine;
using zirktest::LogCapture;

namespace zirktest {
// Captured lines compare equal on level and text, which is what EXPECT_EQ on line vectors and
// ElementsAre rely on here; PrintTo makes a failed match print the severity as its integer value
// and the text in quotes.
inline bool operator==(const CapturedLine& a, const CapturedLine& b) { return a.level == b.level && a.text == b.text; }
inline void PrintTo(const CapturedLine& l, std::ostream* os) {
    *os << "{" << static_cast<int>(l.level) << ", \"" << l.text << "\"}";
}
}  // namespace zirktest

namespace {

// kName is what launchService is given, and kUnit is the key the fake manager stores the unit
// under; kFailurePrefix is the fixed start of every failed launch line: the launch wrapper's text
// around the starter's, with the specific error after it.
const std::string kName = "ZirkRuntime";
const std::string kUnit = "ZirkRuntime.service";
const std::string kFailurePrefix = "Unable to launch service ZirkRuntime: Unable to start service ZirkRuntime: ";

CapturedLine error(const std::string& text) { return {LogSeverity::Error, text}; }

// Members are built in declaration order: the log capture first, so no line escapes it, then the
// bus, whose address the fake manager needs when it is built.
class ServiceStarterTest : public ::testing::Test {
protected:
    void SetUp() override { win32::testing::setServiceBusAddress(bus.address()); }
    // Injected failures and the bus address are reset so nothing reaches the next test, and every
    // service handle the code under test opened must be closed by now.
    void TearDown() override {
        win32::testing::clearInjectedFailures();
        win32::testing::setServiceBusAddress("");
        EXPECT_EQ(win32::testing::openServiceHandleCount(), 0u);
    }

    // A recorded call counts only if it begins with "StartUnit " (rfind at position 0 is a prefix
    // test), so "StartUnit ZirkRuntime.service replace" counts and a LoadUnit call does not.
    int startRequests() const {
        int n = 0;
        for (const auto& call : systemd.calls()) n += call.rfind("StartUnit ", 0) == 0 ? 1 : 0;
        return n;
    }

    LogCapture log;
    PrivateBus bus;
    FakeSystemdManager systemd{bus.address()};
};

// One outcome: arrange prepares the fake manager, lines is the whole expected log in order, and
// startRequests is the expected number of StartUnit calls.
struct LaunchCase {
    const char* name;
    std::function<void(FakeSystemdManager&)> arrange;
    std::vector<CapturedLine> lines;
    int startRequests;
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

// An active unit gives no line and no start, and no unit gives a warning and no start; a rejected
// StartUnit still counts one request, a failing LoadUnit stops before any start, and a masked unit
// reaches StartUnit and fails with 1058.
const LaunchCase kLaunchCases[] = {
    {"Started", [](auto& s) { s.setUnit(kUnit, FakeUnit{"loaded", "inactive"}); },
     {{LogSeverity::Debug, "Started service: ZirkRuntime"}}, 1},
    {"AlreadyRunning", [](auto& s) { s.setUnit(kUnit, FakeUnit{"loaded", "active"}); }, {}, 0},
    {"NoSuchService", [](auto&) {}, {{LogSeverity::Warning, "Unable to start nonexistant service: ZirkRuntime"}}, 0},
    {"StartDenied",
     [](auto& s) {
         // The unit is present and inactive, so the starter goes on to StartUnit, which the fake
         // then rejects; the authorization error is reported as 5.
         s.setUnit(kUnit, FakeUnit{"loaded", "inactive"});
         s.failMethod("StartUnit", "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
     },
     {error(kFailurePrefix + "Error starting service: 5 Access is denied.")}, 1},
    {"OpenDenied", [](auto& s) { s.failMethod("LoadUnit", "org.freedesktop.DBus.Error.AccessDenied"); },
     {error(kFailurePrefix + "Error opening service: 5 Access is denied.")}, 0},
    {"Disabled", [](auto& s) { s.setUnit(kUnit, FakeUnit{"masked", "inactive"}); },
     {error(kFailurePrefix +
            "Error starting service: 1058 The service cannot be started, either because it is disabled or because it "
            "has no enabled devices associated with it.")},
     1},
};

class LaunchOutcome : public ServiceStarterTest, public ::testing::WithParamInterface<LaunchCase> {};

// Whatever the outcome, launchService must return normally; the log must equal the row exactly,
// which holds it to at most one line, and the StartUnit count must match.
TEST_P(LaunchOutcome, LogsOneLineAtMostAndReturns) {
    const auto& c = GetParam();
    c.arrange(systemd);
    EXPECT_NO_THROW(launchService(kName));
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(startRequests(), c.startRequests);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LaunchOutcome, ::testing::ValuesIn(kLaunchCases),
                         [](const auto& p) { return std::string(p.param.name); });

// This address overrides SetUp's and names a socket in an empty folder, so connecting fails and
// the error comes from the manager-opening step as 1722.
TEST_F(ServiceStarterTest, ManagerThatCannotBeReachedIsOneErrorLine) {
    const zirktest::TempFolder empty;
    win32::testing::setServiceBusAddress("unix:path=" + empty.path() + "/bus");
    EXPECT_NO_THROW(launchService(kName));
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(error(kFailurePrefix + "Error opening service manager: "
                                                                           "1722 The RPC server is unavailable.")));
}

// The test expects the fake's unit to be active after the first start, so the second launch
// neither starts nor logs.
TEST_F(ServiceStarterTest, SecondLaunchFindsTheServiceRunningAndLogsNothing) {
    systemd.setUnit(kUnit, FakeUnit{"loaded", "inactive"});
    launchService(kName);
    launchService(kName);
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(CapturedLine{LogSeverity::Debug, "Started service: ZirkRuntime"}));
    EXPECT_EQ(startRequests(), 1);
}

// The count 2 makes the next two closes fail; each failure adds its own error line while the
// launch still succeeds.
TEST_F(ServiceStarterTest, FailedClosesAreLoggedInAddition) {
    systemd.setUnit(kUnit, FakeUnit{"loaded", "inactive"});
    win32::testing::failNextCalls("CloseServiceHandle", win32::ERROR_INVALID_HANDLE, 2);
    launchService(kName);
    const CapturedLine closeFailed = error("Error closing service handle: 6 The handle is invalid.");
    // The manager handle is closed as soon as the service is open, the service handle after starting.
    const CapturedLine started{LogSeverity::Debug, "Started service: ZirkRuntime"};
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(closeFailed, started, closeFailed));
}

// A name with a space and a semicolon is refused with 123 at the service-opening step, before the
// fake records any call, LoadUnit included.
TEST_F(ServiceStarterTest, NameNoUnitCanCarryNeverReachesTheManager) {
    const std::string name = "Zirk Runtime;reboot";
    launchService(name);
    EXPECT_THAT(log.lines(),
                ::testing::ElementsAre(error("Unable to launch service " + name + ": Unable to start service " + name +
                                             ": Error opening service: 123 The filename, directory name, or volume "
                                             "label syntax is incorrect.")));
    EXPECT_THAT(systemd.calls(), ::testing::IsEmpty());
}

// Called directly, startService throws the inner text without the launch wrapper's prefix and logs
// nothing itself.
TEST_F(ServiceStarterTest, StartServiceThrowsTheNestedTextAndLogsNothing) {
    systemd.setUnit(kUnit, FakeUnit{"loaded", "inactive"});
    systemd.failMethod("StartUnit", "org.freedesktop.DBus.Error.AccessDenied");
    WindowsService service(kName);
    try {
        startService(service);
        ADD_FAILURE() << "startService returned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unable to start service ZirkRuntime: Error starting service: 5 Access is denied.");
    }
    EXPECT_NE(service.handle, nullptr);  // kept for the wrapper to close
    EXPECT_THAT(log.lines(), ::testing::IsEmpty());
}

// With a handle already in the WindowsService, startService adds only two calls, the last being
// StartUnit with mode replace.
TEST_F(ServiceStarterTest, StartServiceUsesAHandleItAlreadyHas) {
    systemd.setUnit(kUnit, FakeUnit{"loaded", "inactive"});
    WindowsService service(kName, openService(kName));
    ASSERT_NE(service.handle, nullptr);
    const auto loadsBefore = systemd.calls().size();
    startService(service);
    EXPECT_EQ(systemd.calls().size(), loadsBefore + 2);  // the state read and the start, no second LoadUnit
    EXPECT_EQ(systemd.calls().back(), "StartUnit ZirkRuntime.service replace");
}

// The handle starts non-null, so the null check proves openService wrote its result; a missing
// service is neither thrown nor logged.
TEST_F(ServiceStarterTest, OpenServiceOfAMissingServiceIsNullNotAnError) {
    win32::SC_HANDLE handle = reinterpret_cast<win32::SC_HANDLE>(1);
    EXPECT_NO_THROW(handle = openService(kName));
    EXPECT_EQ(handle, nullptr);
    EXPECT_THAT(log.lines(), ::testing::IsEmpty());
}

}  // namespace
