// The service control manager over a fake systemd manager on a private message bus.

#include "WideText.h"

#include "platform/FakeSystemd.h"
#include "platform/Kernel.h"
#include "platform/ServiceManager.h"
#include "platform/TestControl.h"
#include "support/ChildProcess.h"
#include "support/ControlsRestored.h"

#include "support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace win32;
using platformtest::widened;
using servicetest::FakeSystemdManager;
using servicetest::FakeUnit;
using servicetest::PrivateBus;
using Calls = std::vector<std::string>;

namespace {

constexpr DWORD kManagerAccess = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
constexpr DWORD kServiceAccess = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;

struct ScCloser {
    void operator()(SC_HANDLE h) const { EXPECT_TRUE(CloseServiceHandle(h)) << GetLastError(); }
};
// Closes on every path out of a test, so a failed assertion does not show up as a leak too.
using ScHandle = std::unique_ptr<ServiceControlObject, ScCloser>;

// Each test gets its own PrivateBus and a fake systemd manager on it, and TearDown checks that the
// test left no service handle open.
class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The address is set before any OpenSCManagerW runs, so every manager call in the test
        // goes to this private bus.
        win32::testing::setServiceBusAddress(bus.address());
        // The fake is held by pointer so that a test can reset it and leave the bus running with
        // no manager on it, as BusWithoutManagerIsAnUnavailableServer and
        // ManagerGoneAfterOpeningIsAnUnavailableServer do.
        systemd = std::make_unique<FakeSystemdManager>(bus.address());
    }
    void TearDown() override {
        // Failures injected with failNextCalls are cleared here so that they cannot carry over
        // into the next test.
        win32::testing::clearInjectedFailures();
        win32::testing::setServiceBusAddress("");
        // The ScHandle locals of the test body are destroyed before TearDown runs, so any count
        // above zero means a handle that closing did not release.
        EXPECT_EQ(win32::testing::openServiceHandleCount(), 0u);
    }

    // The check uses EXPECT, not ASSERT, so the test goes on with a null handle and the later
    // calls report their own errors.
    static ScHandle openManager() {
        ScHandle manager(OpenSCManagerW(nullptr, nullptr, kManagerAccess));
        EXPECT_NE(manager, nullptr) << GetLastError();
        return manager;
    }
    // The result is not checked here: callers either assert that it is non-null or expect the
    // failure themselves.
    static ScHandle openService(const ScHandle& manager, const std::string& name, DWORD access = kServiceAccess) {
        return ScHandle(OpenServiceW(manager.get(), widened(name).c_str(), access));
    }

    // Members are destroyed in reverse order, so the fake manager goes away before the bus it sits
    // on.
    PrivateBus bus;
    std::unique_ptr<FakeSystemdManager> systemd;
};

// --- opening and starting ----------------------------------------------------------------------------

struct StartCase {
    const char* name;
    // Sets up the fake before the calls are made; an empty lambda registers no unit at all.
    std::function<void(FakeSystemdManager&)> arrange;
    DWORD openError;   // 0: OpenServiceW succeeds
    DWORD startError;  // 0: StartServiceW succeeds (only when opened)
    Calls calls;       // what the manager saw, in order
};

// gtest prints the case name in failure messages instead of the raw bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

FakeUnit unitIn(const char* loadState, const char* activeState) { return FakeUnit{loadState, activeState}; }

// The trace of an open that reads LoadState and goes no further; UnitFileMissing ends here because
// no unit was set, so open fails after the read.
const Calls kOpened = {"LoadUnit zirk.service", "Get zirk.service LoadState"};
// The trace of a start that the manager is asked for: the open, then a read of ActiveState, then
// StartUnit in replace mode.
const Calls kStartAsked = {"LoadUnit zirk.service", "Get zirk.service LoadState", "Get zirk.service ActiveState",
                           "StartUnit zirk.service replace"};
// ActiveState is read but no StartUnit is sent; Active and Reloading are refused without asking
// the manager to start.
const Calls kStateRead = {"LoadUnit zirk.service", "Get zirk.service LoadState", "Get zirk.service ActiveState"};

// For Masked, the trace includes StartUnit and no failure is injected, so the refusal comes from
// the fake's own StartUnit reply and becomes ERROR_SERVICE_DISABLED.
const StartCase kStartCases[] = {
    {"Inactive", [](auto& s) { s.setUnit("zirk.service", unitIn("loaded", "inactive")); }, 0, 0, kStartAsked},
    {"Failed", [](auto& s) { s.setUnit("zirk.service", unitIn("loaded", "failed")); }, 0, 0, kStartAsked},
    // StartUnit joins the pending start job: not yet running, so not refused.
    {"Activating", [](auto& s) { s.setUnit("zirk.service", unitIn("loaded", "activating")); }, 0, 0, kStartAsked},
    {"Active", [](auto& s) { s.setUnit("zirk.service", unitIn("loaded", "active")); }, 0,
     ERROR_SERVICE_ALREADY_RUNNING, kStateRead},
    {"Reloading", [](auto& s) { s.setUnit("zirk.service", unitIn("loaded", "reloading")); }, 0,
     ERROR_SERVICE_ALREADY_RUNNING, kStateRead},
    {"UnitFileMissing", [](auto&) {}, ERROR_SERVICE_DOES_NOT_EXIST, 0, kOpened},
    {"NoSuchUnitReply", [](auto& s) { s.failMethod("LoadUnit", "org.freedesktop.systemd1.NoSuchUnit"); },
     ERROR_SERVICE_DOES_NOT_EXIST, 0, {"LoadUnit zirk.service"}},
    {"LoadAccessDenied", [](auto& s) { s.failMethod("LoadUnit", "org.freedesktop.DBus.Error.AccessDenied"); },
     ERROR_ACCESS_DENIED, 0, {"LoadUnit zirk.service"}},
    {"StartAccessDenied",
     [](auto& s) {
         // The unit loads normally, so open succeeds and only the StartUnit reply fails.
         s.setUnit("zirk.service", unitIn("loaded", "inactive"));
         s.failMethod("StartUnit", "org.freedesktop.DBus.Error.AccessDenied");
     },
     0, ERROR_ACCESS_DENIED, kStartAsked},
    {"StartNeedsInteractiveAuthorization",
     [](auto& s) {
         // Interactive authorization is reported exactly like a plain denial, as
         // ERROR_ACCESS_DENIED.
         s.setUnit("zirk.service", unitIn("loaded", "inactive"));
         s.failMethod("StartUnit", "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
     },
     0, ERROR_ACCESS_DENIED, kStartAsked},
    {"Masked", [](auto& s) { s.setUnit("zirk.service", unitIn("masked", "inactive")); }, 0, ERROR_SERVICE_DISABLED,
     kStartAsked},
    {"OtherStartRefusal",
     [](auto& s) {
         // An error name with no specific mapping, here BadUnitSetting, is expected as
         // ERROR_GEN_FAILURE.
         s.setUnit("zirk.service", unitIn("bad-setting", "inactive"));
         s.failMethod("StartUnit", "org.freedesktop.systemd1.BadUnitSetting");
     },
     0, ERROR_GEN_FAILURE, kStartAsked},
};

class StartOutcome : public ServiceManagerTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartOutcome, MatchesWhatTheServiceControlManagerWouldSay) {
    const auto& c = GetParam();
    c.arrange(*systemd);
    // A snapshot taken before any call, so a refused start can be shown to have left the unit's
    // state unchanged.
    const FakeUnit before = systemd->unit("zirk.service");
    {
        const ScHandle manager = openManager();
        // Cleared so that an error left over from openManager cannot pass the check below.
        SetLastError(0);
        const ScHandle service = openService(manager, "zirk");
        if (c.openError != 0) {
            EXPECT_EQ(service, nullptr);
            EXPECT_EQ(GetLastError(), c.openError);
        } else {
            // ASSERT here because StartServiceW would be given a null handle otherwise.
            ASSERT_NE(service, nullptr) << GetLastError();
            const BOOL started = StartServiceW(service.get(), 0, nullptr);
            if (c.startError == 0) {
                EXPECT_TRUE(started);
            } else {
                EXPECT_FALSE(started);
                EXPECT_EQ(GetLastError(), c.startError);
            }
        }
    }
    EXPECT_EQ(systemd->calls(), c.calls);
    const bool startAccepted = c.openError == 0 && c.startError == 0;
    // Only an accepted start makes the fake unit active. For example, Active stays "active" and
    // Masked stays "inactive".
    EXPECT_EQ(systemd->unit("zirk.service").activeState, startAccepted ? "active" : before.activeState);
}

// The case name becomes the test's suffix, for example
// Units/StartOutcome.MatchesWhatTheServiceControlManagerWouldSay/Masked.
INSTANTIATE_TEST_SUITE_P(Units, StartOutcome, ::testing::ValuesIn(kStartCases),
                         [](const auto& p) { return std::string(p.param.name); });

// --- names -------------------------------------------------------------------------------------------

struct NameCase {
    const char* label;
    // Held as char16_t so that a case can carry code units such as a lone 0xD800 exactly as the
    // LPCWSTR argument receives them.
    std::u16string name;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

// Every name in this table must be refused before the manager is asked; Blank fails only because
// of its space.
const NameCase kRefusedNames[] = {
    {"Empty", u""},
    {"Blank", u"Zirk Runtime"},
    {"Slash", u"zirk/../../x"},
    {"ShellCharacters", u"zirk;reboot"},
    {"CommandSubstitution", u"$(id)"},
    {"Quote", u"zirk'"},
    {"NonAscii", u"zirk\u00e9"},
    {"UnpairedSurrogate", std::u16string(u"zirk") + char16_t(0xD800)},
    {"ControlCharacter", u"zirk\n"},
    {"AtFirst", u"@zirk"},
    {"TemplateWithoutInstance", u"zirk@"},
    {"TwoAts", u"a@b@c"},
    {"OneTooLong", std::u16string(248, u'z')},  // 248 + ".service" is one past systemd's 255
};

class RefusedName : public ServiceManagerTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RefusedName, FailsWithInvalidNameBeforeAnyBusTraffic) {
    const ScHandle manager = openManager();
    const ScHandle service(OpenServiceW(manager.get(), GetParam().name.c_str(), kServiceAccess));
    EXPECT_EQ(service, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // The empty trace shows that the name check comes before LoadUnit.
    EXPECT_THAT(systemd->calls(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Names, RefusedName, ::testing::ValuesIn(kRefusedNames),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(ServiceManagerTest, NullNameIsRefused) {
    const ScHandle manager = openManager();
    // A null name pointer is refused like a bad name, with no traffic on the bus.
    EXPECT_EQ(OpenServiceW(manager.get(), nullptr, kServiceAccess), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_THAT(systemd->calls(), ::testing::IsEmpty());
}

TEST_F(ServiceManagerTest, EveryCharacterAUnitAllowsReachesTheManagerUnchanged) {
    // These names use capitals, a dash, an underscore, dots, an @ with an instance, a colon and a
    // backslash escape. The last has 247 characters, and 247 plus ".service" is exactly systemd's
    // 255.
    const std::string names[] = {"ZirkRuntime", "zirk-runtime_2.0", "getty@tty1", "a:b\\x2d", std::string(247, 'z')};
    const ScHandle manager = openManager();
    for (const auto& name : names) {
        // Each name gets a loaded unit so that its open succeeds.
        systemd->setUnit(name + ".service", unitIn("loaded", "inactive"));
        const ScHandle service = openService(manager, name);
        EXPECT_NE(service, nullptr) << name << ": " << GetLastError();
        // The trace accumulates over the loop, and an open ends with LoadUnit followed by Get
        // LoadState, so the LoadUnit of this round sits second from the end.
        const Calls calls = systemd->calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], "LoadUnit " + name + ".service");
    }
}

// --- reaching the manager ----------------------------------------------------------------------------

TEST_F(ServiceManagerTest, NoBusAtTheAddressIsAnUnavailableServer) {
    const zirktest::TempFolder empty;
    // The path names a socket file that does not exist, so nothing listens there and connecting
    // fails.
    win32::testing::setServiceBusAddress("unix:path=" + empty.path() + "/bus");
    // The failure already shows at OpenSCManagerW, so the manager open connects to the bus rather
    // than waiting for the first service call.
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, kManagerAccess), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(ServiceManagerTest, BusWithoutManagerIsAnUnavailableServer) {
    // The bus keeps running without the fake, so a connection alone is not enough: the manager
    // open also needs the manager to be on the bus.
    systemd.reset();
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, kManagerAccess), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(ServiceManagerTest, ManagerGoneAfterOpeningIsAnUnavailableServer) {
    systemd->setUnit("zirk.service", unitIn("loaded", "inactive"));
    const ScHandle manager = openManager();
    const ScHandle service = openService(manager, "zirk");
    ASSERT_NE(service, nullptr);
    systemd.reset();

    // Both a new open on an old manager handle and a start on an old service handle report the
    // manager as unavailable.
    EXPECT_EQ(openService(manager, "zirk"), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_FALSE(StartServiceW(service.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
}

struct ManagerArguments {
    const char* label;
    const char16_t* machine;
    const char16_t* database;
    DWORD error;  // 0: opens
};

void PrintTo(const ManagerArguments& c, std::ostream* os) { *os << c.label; }

// A null or empty machine and a null or ServicesActive database all count as local and active. Any
// other machine is unavailable, and any other database does not exist.
const ManagerArguments kManagerArguments[] = {
    {"Defaults", nullptr, nullptr, 0},
    {"EmptyMachine", u"", nullptr, 0},
    {"ActiveDatabase", nullptr, u"ServicesActive", 0},
    {"OtherMachine", u"OTHERPC", nullptr, RPC_S_SERVER_UNAVAILABLE},
    {"OtherDatabase", nullptr, u"ServicesFailed", ERROR_DATABASE_DOES_NOT_EXIST},
};

class ManagerOpening : public ServiceManagerTest, public ::testing::WithParamInterface<ManagerArguments> {};

TEST_P(ManagerOpening, OnlyTheLocalActiveDatabase) {
    const auto& c = GetParam();
    const ScHandle manager(OpenSCManagerW(c.machine, c.database, kManagerAccess));
    if (c.error == 0) {
        EXPECT_NE(manager, nullptr) << GetLastError();
    } else {
        EXPECT_EQ(manager, nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, ManagerOpening, ::testing::ValuesIn(kManagerArguments),
                         [](const auto& p) { return std::string(p.param.label); });

// --- handles, rights and arguments -------------------------------------------------------------------

TEST_F(ServiceManagerTest, ServiceHandleOutlivesItsManagerHandle) {
    systemd->setUnit("zirk.service", unitIn("loaded", "inactive"));
    ScHandle manager = openManager();
    const ScHandle service = openService(manager, "zirk");
    ASSERT_NE(service, nullptr);
    // The manager handle is closed first, and the service handle opened through it must still
    // start the unit.
    manager.reset();
    EXPECT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
}

TEST_F(ServiceManagerTest, UnknownClosedAndWrongKindHandlesAreInvalid) {
    systemd->setUnit("zirk.service", unitIn("loaded", "inactive"));
    const ScHandle manager = openManager();
    const ScHandle service = openService(manager, "zirk");
    ASSERT_NE(service, nullptr);
    // This handle is already closed by the next line, so each use below checks that a handle value
    // is refused once it is closed.
    SC_HANDLE closed = OpenSCManagerW(nullptr, nullptr, kManagerAccess);
    ASSERT_TRUE(CloseServiceHandle(closed));
    const std::size_t callsBefore = systemd->calls().size();

    // In order: a null close, a double close, a closed handle used as a manager, a service handle
    // used as a manager, a manager handle used as a service, and a null service.
    const std::function<bool()> misuses[] = {
        [] { return CloseServiceHandle(nullptr) != 0; },
        [&] { return CloseServiceHandle(closed) != 0; },
        [&] { return OpenServiceW(closed, u"zirk", kServiceAccess) != nullptr; },
        [&] { return OpenServiceW(service.get(), u"zirk", kServiceAccess) != nullptr; },
        [&] { return StartServiceW(manager.get(), 0, nullptr) != 0; },
        [] { return StartServiceW(nullptr, 0, nullptr) != 0; },
    };
    for (std::size_t i = 0; i < std::size(misuses); ++i) {
        // Reset for each misuse so that each check sees only that call's error.
        SetLastError(0);
        EXPECT_FALSE(misuses[i]()) << "misuse " << i;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "misuse " << i;
    }
    // No misuse may reach the manager.
    EXPECT_EQ(systemd->calls().size(), callsBefore);
}

TEST_F(ServiceManagerTest, StartNeedsTheStartRightAndNoArguments) {
    systemd->setUnit("zirk.service", unitIn("loaded", "inactive"));
    const ScHandle manager = openManager();
    // This handle has every right in kServiceAccess except SERVICE_START.
    const ScHandle queryOnly = openService(manager, "zirk", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_STOP);
    const ScHandle full = openService(manager, "zirk");
    ASSERT_NE(queryOnly, nullptr);
    ASSERT_NE(full, nullptr);
    const std::size_t callsBefore = systemd->calls().size();

    EXPECT_FALSE(StartServiceW(queryOnly.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    LPCWSTR arguments[] = {u"--verbose"};
    // Start arguments are refused even on a handle that holds the start right.
    EXPECT_FALSE(StartServiceW(full.get(), 1, arguments));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Neither refusal sends anything to the manager, and the unit stays inactive.
    EXPECT_EQ(systemd->calls().size(), callsBefore);
    EXPECT_EQ(systemd->unit("zirk.service").activeState, "inactive");
}

// One connection serves a manager handle and its services; calls from several threads must not interleave on it.
TEST_F(ServiceManagerTest, ThreadsShareOneManagerHandle) {
    // With the unit active, every start has one fixed outcome, ERROR_SERVICE_ALREADY_RUNNING, and
    // never changes the unit's state, so any other result comes from calls interleaving.
    systemd->setUnit("zirk.service", unitIn("loaded", "active"));
    const ScHandle manager = openManager();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                const ScHandle service = openService(manager, "zirk");
                // A round counts as wrong if the open fails, if the start succeeds, or if it fails
                // with another error; the four threads make 40 rounds in all.
                if (!service || StartServiceW(service.get(), 0, nullptr) ||
                    GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
                    ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A child forked while a thread of the parent waits for the manager's answer, and so holds the connection,
// never uses that connection: its calls with inherited handles fail with 1722 at once, and it closes them.
TEST_F(ServiceManagerTest, InheritedHandlesFailAtOnceInAChildForkedDuringAnExchange) {
    systemd->setUnit("zirk.service", unitIn("loaded", "inactive"));
    const ScHandle manager = openManager();
    const ScHandle service = openService(manager, "zirk");
    ASSERT_NE(service, nullptr) << GetLastError();
    const std::size_t callsBefore = systemd->calls().size();
    // The fake leaves LoadUnit unanswered, so the open on the exchange thread stays mid-exchange
    // and keeps hold of the connection.
    systemd->holdMethod("LoadUnit");
    std::thread exchange([&] { openService(manager, "zirk"); });
    // Waits up to 30 seconds for LoadUnit to appear in the trace, so that the fork below happens
    // while the exchange is surely pending.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (systemd->calls().size() == callsBefore && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(systemd->calls().size(), callsBefore) << "the exchange never reached the manager";

    // Each exit code from 10 to 14 names the step that went wrong, which result.describe() then
    // reports.
    zirktest::ChildProcess child([&](const zirktest::ChildChannel&) -> int {
        if (OpenServiceW(manager.get(), u"zirk", kServiceAccess) != nullptr) return 10;
        if (GetLastError() != RPC_S_SERVER_UNAVAILABLE) return 11;
        if (StartServiceW(service.get(), 0, nullptr)) return 12;
        if (GetLastError() != RPC_S_SERVER_UNAVAILABLE) return 13;
        // These closes act only in the child's copy of the handles; the parent's ScHandles still
        // close their own.
        if (!CloseServiceHandle(service.get()) || !CloseServiceHandle(manager.get())) return 14;
        return 0;
    });
    // A child that blocked on the held connection would run past the 20 seconds and show up as
    // timedOut.
    const zirktest::ChildResult result = child.finish(std::chrono::seconds(20));
    // LoadUnit is released only after the child has finished, so the exchange stayed pending for
    // the child's whole life; join then waits for the open to complete.
    systemd->releaseMethod("LoadUnit");
    exchange.join();
    EXPECT_FALSE(result.timedOut) << "the child waited for the parent's connection";
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.describe();
}

// --- test controls and message texts -----------------------------------------------------------------

TEST_F(ServiceManagerTest, InjectedFailuresStopEachCallBeforeTheBus) {
    const zirktest::CountedCalls counting;
    const zirktest::InjectedFailuresCleared failures;
    systemd->setUnit("zirk.service", unitIn("loaded", "inactive"));
    // One round per function, and each round makes that function's next call fail.
    const char* names[] = {"OpenSCManagerW", "OpenServiceW", "StartServiceW", "CloseServiceHandle"};
    for (const char* name : names) {
        const unsigned long countBefore = win32::testing::callCount(name);
        win32::testing::failNextCalls(name, ERROR_ACCESS_DENIED);
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, kManagerAccess);
        // The chain stops at the first null handle; on the closes below, a null handle counts as
        // closed.
        SC_HANDLE service = manager != nullptr ? OpenServiceW(manager, u"zirk", kServiceAccess) : nullptr;
        const BOOL started = service != nullptr && StartServiceW(service, 0, nullptr);
        // Read right after the start, before the closes can overwrite it.
        const DWORD error = GetLastError();
        const BOOL closedService = service == nullptr || CloseServiceHandle(service);
        const BOOL closedManager = manager == nullptr || CloseServiceHandle(manager);

        const std::string call = name;
        // For example, in the OpenServiceW round the manager is open, the service is null and the
        // start is skipped; only the CloseServiceHandle round starts the unit.
        EXPECT_EQ(manager == nullptr, call == "OpenSCManagerW") << name;
        EXPECT_EQ(service == nullptr, call == "OpenSCManagerW" || call == "OpenServiceW") << name;
        EXPECT_EQ(started != 0, call == "CloseServiceHandle") << name;
        if (call != "CloseServiceHandle") {
            EXPECT_EQ(error, ERROR_ACCESS_DENIED) << name;
        }
        EXPECT_EQ(closedService != 0 && closedManager != 0, call != "CloseServiceHandle") << name;
        EXPECT_GT(win32::testing::callCount(name), countBefore) << name;
        // Even in the round where a close reports failure, no service handle may stay counted as
        // open.
        EXPECT_EQ(win32::testing::openServiceHandleCount(), 0u) << name;
        // Puts the unit back to inactive so that each round starts from the same state.
        systemd->setUnit("zirk.service", unitIn("loaded", "inactive"));
    }
    // Only the last two rounds reached the manager: opened (StartServiceW refused), then opened and started.
    Calls expected = kOpened;
    // The trace of the OpenServiceW round is empty. The StartServiceW round adds kOpened, and the
    // CloseServiceHandle round adds kStartAsked.
    expected.insert(expected.end(), kStartAsked.begin(), kStartAsked.end());
    EXPECT_EQ(systemd->calls(), expected);
}

TEST(ServiceManagerMessages, NewNumbersHaveTheirWindowsTexts) {
    struct Text {
        DWORD id;
        std::u16string text;
    };
    const Text texts[] = {
        {ERROR_SERVICE_DISABLED, u"The service cannot be started, either because it is disabled or because it has "
                                 u"no enabled devices associated with it.\r\n"},
        {ERROR_DATABASE_DOES_NOT_EXIST, u"The database specified does not exist.\r\n"},
        {RPC_S_SERVER_UNAVAILABLE, u"The RPC server is unavailable.\r\n"},
    };
    for (const auto& t : texts) {
        WCHAR buffer[256] = {};
        // The text comes from the system table in the default language, with inserts left as they
        // are; n counts the characters written, not the terminator.
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, t.id, 0,
                                       buffer, 256, nullptr);
        // The comparison is exact, so the trailing "\r\n" of each text must match too.
        EXPECT_EQ(std::u16string(buffer, n), t.text) << t.id;
    }
}

}  // namespace
