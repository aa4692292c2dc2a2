// SyncSignal: creating and opening, signal and wait with and without pulse mode, missed signals, the move
// that exchanges events, and every failure text.

#include "RuntimeCommon/SyncSignal.h"
#include "RuntimeCommon/Config.h"
#include "platform/Events.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"
#include "support/ChildProcess.h"
#include "support/Expect.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zirktest::CapturedLine;
using zirktest::ChildChannel;
using zirktest::ChildProcess;
using zirktest::LogCapture;
using zirktest::eventually;
using zirktest::messageOf;

constexpr std::uint64_t kLongWait = 60000;  // ms; a blocked wait is always released sooner
// Elapsed times may fall up to 2 ms short of a timeout: for a 100 ms wait, 98 ms still passes.
constexpr auto kClockTolerance = std::chrono::milliseconds(2);

// A name of this test's own; SyncSignal::Create puts it in the global namespace.
std::string uniqueName(const std::string& suffix = "") {
    // The process id and current test name make the name differ between tests and between
    // processes, while repeated calls in one test give the same name, which tests use to rebuild
    // expected texts.
    std::string name = "sync-test-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
    for (char& c : name)
        if (c == '/') c = '_';  // parameterised test names contain '/'
    return name;
}

// Where the event "Global\<name>" lives (docs/platform.md, "Named events").
std::string shmPath(const std::string& name) { return "/dev/shm/zirk.evt.g." + name; }

// Number of waiters blocked in the event, read from its state word as another process would.
std::uint32_t blockedWaiters(const std::string& name) {
    // The object is mapped read-only for 64 bytes, the third 32-bit word is read atomically, and
    // bits 16 to 30 are returned, so a state of 0x00030000 gives 3. A missing object or failed map
    // gives 0, which keeps an eventually poll going; closing fd after mmap leaves the mapping
    // usable.
    const int fd = ::shm_open(("/zirk.evt.g." + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return 0;
    void* base = ::mmap(nullptr, 64, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) return 0;
    const std::uint32_t state = __atomic_load_n(static_cast<const std::uint32_t*>(base) + 2, __ATOMIC_SEQ_CST);
    ::munmap(base, 64);
    return (state >> 16) & 0x7FFF;
}

// Substring match, in capture order, keeping level and text.
std::vector<CapturedLine> linesContaining(const LogCapture& log, const std::string& part) {
    std::vector<CapturedLine> found;
    for (const auto& line : log.lines())
        if (line.text.find(part) != std::string::npos) found.push_back(line);
    return found;
}

// Runs Wait on a thread of its own.
class WaitingThread {
public:
    // The wait starts in the constructor; an exception is stored as text rather than escaping the
    // thread, and done_ is set last. thread_ is declared last, so the other members exist before
    // the thread touches them.
    WaitingThread(SyncSignal& signal, std::uint64_t milliseconds)
        : thread_([this, &signal, milliseconds] {
              try {
                  result_ = signal.Wait(milliseconds);
              } catch (const std::exception& e) {
                  error_ = e.what();
              }
              done_ = true;
          }) {}
    // Joins only if result() has not, so the thread never outlives this object; the SyncSignal it
    // waits on must outlive it.
    ~WaitingThread() {
        if (thread_.joinable()) thread_.join();
    }
    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;

    // Joins and requires the wait to have thrown nothing; calling it twice would join a thread
    // that is no longer joinable, which throws.
    SyncWaitResult result() {
        thread_.join();
        EXPECT_EQ(error_, "");
        return result_;
    }
    bool done() const { return done_.load(); }

private:
    SyncWaitResult result_ = static_cast<SyncWaitResult>(0);
    std::string error_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Every event a test opens must be closed by TearDown, so each SyncSignal local has ended before
// the handle count is compared.
class SyncSignalTest : public ::testing::Test {
protected:
    void SetUp() override { handlesBefore_ = win32::testing::openHandleCount(); }
    void TearDown() override {
        EXPECT_EQ(win32::testing::openHandleCount(), handlesBefore_) << "an event was left open";
    }
    std::size_t handlesAtStart() const { return handlesBefore_; }
    // Writes a configuration whose only entry is SYNC_SIGNAL_IS_PULSE, set to TRUE or FALSE.
    void pulseMode(bool on) const { programData.writeConfig(std::string("SYNC_SIGNAL_IS_PULSE=") + (on ? "TRUE" : "FALSE") + "\n"); }

    zirktest::ProgramDataFolder programData;  // first: nothing may read the configuration before it
    LogCapture log;

private:
    std::size_t handlesBefore_ = 0;
};

}  // namespace

TEST_F(SyncSignalTest, FrameSyncSuffix) { EXPECT_EQ(kFrameSyncSuffix, "_frameSync"); }

// A default signal has no event: Wait and Signal throw with the name INVALID, and the failed wait
// still leaves the waiting flag clear.
TEST_F(SyncSignalTest, DefaultSignalHoldsNothingAndRefusesEverything) {
    SyncSignal signal;
    EXPECT_FALSE(signal.IsValid());
    EXPECT_FALSE(signal.IsWaiting());
    EXPECT_EQ(messageOf([&] { signal.Wait(0); }), "Sync signal INVALID failed to wait: Invalid handle");
    EXPECT_EQ(messageOf([&] { signal.Signal(); }), "Sync signal INVALID failed to signal: Invalid handle");
    EXPECT_FALSE(signal.IsWaiting()) << "cleared by the failing wait";
}

// The generated name is read back from the debug line and must be "Global\ZIRK-" followed by a
// lowercase UUID; opening by it succeeds and logs the same name.
TEST_F(SyncSignalTest, CreateWithAnEmptyNameMakesAGlobalZirkUuidName) {
    const SyncSignal created = SyncSignal::Create("");
    EXPECT_TRUE(created.IsValid());
    const auto lines = linesContaining(log, "Created sync signal ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogSeverity::Debug);
    const std::string fullName = lines[0].text.substr(std::string("Created sync signal ").size());
    EXPECT_TRUE(std::regex_match(fullName, std::regex(R"(Global\\ZIRK-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})")))
        << fullName;

    const SyncSignal opened = SyncSignal::Open(fullName);
    EXPECT_TRUE(opened.IsValid());
    const auto openLines = linesContaining(log, "Opened sync signal ");
    ASSERT_EQ(openLines.size(), 1u);
    EXPECT_EQ(openLines[0].level, LogSeverity::Debug);
    EXPECT_EQ(openLines[0].text, "Opened sync signal " + fullName);
}

// Both Creates succeed on one name and log it; the signal is given only once the wait is flagged,
// and nothing is reported missed.
TEST_F(SyncSignalTest, TwoCreatesOfOneNameShareTheEvent) {
    const std::string name = uniqueName();
    SyncSignal signaller = SyncSignal::Create(name);
    SyncSignal waiter = SyncSignal::Create(name);
    EXPECT_EQ(linesContaining(log, "Created sync signal Global\\" + name).size(), 2u);

    WaitingThread waiting(waiter, kLongWait);
    ASSERT_TRUE(eventually([&] { return waiter.IsWaiting(); }));
    // A signal given once the flag is up is seen by this wait, whether or not it has blocked yet.
    signaller.Signal();
    EXPECT_EQ(waiting.result(), SyncWaitResult::Signalled);
    EXPECT_FALSE(waiter.IsWaiting());
    EXPECT_TRUE(linesContaining(log, "missed").empty());
}

// Two signals before any wait still let a 100 ms wait time out in full, at least 98 ms, so none is
// kept for it; one warning is logged for both.
TEST_F(SyncSignalTest, SignalsBeforeAWaitAreReportedOnceAndNotCounted) {
    SyncSignal signal = SyncSignal::Create(uniqueName());
    signal.Signal();
    signal.Signal();
    constexpr std::uint64_t kTimeout = 100;
    const auto start = Clock::now();
    EXPECT_EQ(signal.Wait(kTimeout), SyncWaitResult::TimedOut);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kTimeout) - kClockTolerance);
    const auto missed = linesContaining(log, "missed");
    ASSERT_EQ(missed.size(), 1u);
    EXPECT_EQ(missed[0].level, LogSeverity::Warning);
    EXPECT_EQ(missed[0].text, "Sync signal Global\\" + uniqueName() + " missed one or more syncs.");
}

// Only the low 32 bits reach the system: 2^32 + 30 becomes 30 ms, instead of about 49.7 days.
TEST_F(SyncSignalTest, WaitUsesOnlyTheLow32BitsOfItsTimeOut) {
    SyncSignal signal = SyncSignal::Create(uniqueName());
    constexpr std::uint64_t kTimeout = (std::uint64_t{1} << 32) + 30;  // 30 ms to the system
    const auto start = Clock::now();
    EXPECT_EQ(signal.Wait(kTimeout), SyncWaitResult::TimedOut);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30) - kClockTolerance);
}

// With pulse on, a signal given while nobody waits is dropped without a warning, and the 20 ms
// wait times out.
TEST_F(SyncSignalTest, PulseModeDropsASignalNobodyWaitsFor) {
    pulseMode(true);
    SyncSignal signal = SyncSignal::Create(uniqueName());
    signal.Signal();
    EXPECT_EQ(signal.Wait(20), SyncWaitResult::TimedOut);
    EXPECT_TRUE(linesContaining(log, "missed").empty());
}

class SyncSignalModes : public SyncSignalTest, public ::testing::WithParamInterface<bool> {};

// Each test of this suite runs once with pulse off and once with it on, the name suffix being Off
// or On.
INSTANTIATE_TEST_SUITE_P(Pulse, SyncSignalModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "On" : "Off"; });

// Unlike waiting for the flag, blockedWaiters == 1 shows the thread is blocked in the event itself
// before the signal; the signal must release it in both modes.
TEST_P(SyncSignalModes, SignalReleasesABlockedWait) {
    pulseMode(GetParam());
    const std::string name = uniqueName();
    SyncSignal waiter = SyncSignal::Create(name);
    SyncSignal signaller = SyncSignal::Create(name);
    WaitingThread waiting(waiter, kLongWait);
    ASSERT_TRUE(eventually([&] { return blockedWaiters(name) == 1; }));
    EXPECT_TRUE(waiter.IsWaiting());
    signaller.Signal();
    EXPECT_EQ(waiting.result(), SyncWaitResult::Signalled);
    EXPECT_FALSE(waiter.IsWaiting());
    // After the release nothing is left over, in either mode.
    EXPECT_EQ(waiter.Wait(1), SyncWaitResult::TimedOut);
    EXPECT_TRUE(linesContaining(log, "missed").empty());
}

// Every wait counts once, timed out or released, and has counted by the time it reports itself waiting.
TEST_F(SyncSignalTest, WaitsBegunCountsEveryWait) {
    // Expected counts: 0 before any wait, 1 after a timed-out wait, 2 as soon as the second wait
    // reports waiting, and still 2 after its release.
    SyncSignal signal = SyncSignal::Create(uniqueName());
    EXPECT_EQ(signal.WaitsBegun(), 0u);
    EXPECT_EQ(signal.Wait(1), SyncWaitResult::TimedOut);
    EXPECT_EQ(signal.WaitsBegun(), 1u);
    {
        WaitingThread waiting(signal, kLongWait);
        ASSERT_TRUE(eventually([&] { return signal.IsWaiting(); }));
        EXPECT_EQ(signal.WaitsBegun(), 2u);
        signal.Signal();
        EXPECT_EQ(waiting.result(), SyncWaitResult::Signalled);
    }
    EXPECT_EQ(signal.WaitsBegun(), 2u);
}

TEST_F(SyncSignalTest, PulseModeIsReadAtEverySignal) {
    pulseMode(false);
    SyncSignal signal = SyncSignal::Create(uniqueName());
    signal.Signal();
    EXPECT_EQ(signal.Wait(1), SyncWaitResult::TimedOut);
    EXPECT_EQ(linesContaining(log, "missed").size(), 1u) << "kept without pulse";

    // The store reads its file again once the cached copy is stale.
    pulseMode(true);
    // eventually repeats until the store has expired its cached copy and read TRUE; the log is
    // then cleared so only the second round is checked.
    ASSERT_TRUE(eventually([&] {
        Config::instance().expireIfStale();
        return getConfigBool("SYNC_SIGNAL_IS_PULSE");
    }));
    log.clear();
    signal.Signal();
    EXPECT_EQ(signal.Wait(1), SyncWaitResult::TimedOut);
    EXPECT_TRUE(linesContaining(log, "missed").empty()) << "dropped with pulse";
}

TEST_F(SyncSignalTest, AnotherProcessOpensTheEventByItsFullNameAndIsReleased) {
    const std::string name = uniqueName();
    SyncSignal signal = SyncSignal::Create(name);
    // The child opens the event by its full name; exit 11 means another result, 12 any exception.
    // The parent signals only once the child is blocked, so the signal cannot be missed or
    // dropped.
    ChildProcess child([&](const ChildChannel&) {
        try {
            SyncSignal opened = SyncSignal::Open("Global\\" + name);
            return opened.Wait(kLongWait) == SyncWaitResult::Signalled ? 0 : 11;
        } catch (...) {
            return 12;
        }
    });
    ASSERT_TRUE(eventually([&] { return blockedWaiters(name) == 1; }));
    signal.Signal();
    EXPECT_EQ(child.wait(), 0);
}

// Move assignment exchanges events: the receiver takes the second event under its name, while the
// source holds the first event under the second name with "_MOVED" appended, which the forced
// close failure shows. The test expects the first event's backing object to be gone once the
// source ends.
TEST_F(SyncSignalTest, MoveAssignmentExchangesEventsAndMarksTheSource) {
    const std::string first = uniqueName("-first");
    const std::string second = uniqueName("-second");
    SyncSignal receiver = SyncSignal::Create(first);
    {
        SyncSignal source = SyncSignal::Create(second);
        receiver = std::move(source);
        EXPECT_TRUE(source.IsValid()) << "it holds the receiver's previous event";
        // The source now carries the name it gave away, marked; its close is made to fail so that the
        // destructor's line shows which name it has.
        win32::testing::failNextCalls("CloseHandle", win32::ERROR_INVALID_HANDLE);
    }
    const auto lines = linesContaining(log, "unable to destroy sync handle ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogSeverity::Error);
    EXPECT_EQ(lines[0].text, "unable to destroy sync handle Global\\" + second + "_MOVED: 6 The handle is invalid.");
    EXPECT_FALSE(std::filesystem::exists(shmPath(first))) << "the receiver's previous event was closed";
    ASSERT_TRUE(std::filesystem::exists(shmPath(second)));

    // The receiver holds the second event under its name.
    SyncSignal other = SyncSignal::Open("Global\\" + second);
    // A wait on the receiver is released by a signal from a separate opener of the second event.
    WaitingThread waiting(receiver, kLongWait);
    ASSERT_TRUE(eventually([&] { return blockedWaiters(second) == 1; }));
    other.Signal();
    EXPECT_EQ(waiting.result(), SyncWaitResult::Signalled);
}

// Assigning a temporary into a default signal adds exactly one open handle and logs no close
// failure, so the temporary ends empty. Move construction leaves the source invalid, and its
// errors carry the name with "_MOVED".
TEST_F(SyncSignalTest, AssigningIntoADefaultSignalLeavesTheTemporaryEmpty) {
    SyncSignal receiver;
    const auto handles = win32::testing::openHandleCount();
    receiver = SyncSignal::Create(uniqueName());
    EXPECT_TRUE(receiver.IsValid());
    EXPECT_EQ(win32::testing::openHandleCount(), handles + 1);

    SyncSignal moved = SyncSignal::Create(uniqueName("-2"));
    SyncSignal target(std::move(moved));
    EXPECT_FALSE(moved.IsValid());
    EXPECT_EQ(messageOf([&] { moved.Wait(0); }),
              "Sync signal Global\\" + uniqueName("-2") + "_MOVED failed to wait: Invalid handle");
    EXPECT_TRUE(linesContaining(log, "unable to destroy").empty());
}

// --- Failure texts ---

struct CreateFailure {
    // call is the function made to fail once, and error is the code it reports.
    const char* call;
    win32::DWORD error;
    const char* expected;  // after "Error creating sync signal <name>: "
};

inline void PrintTo(const CreateFailure& c, std::ostream* os) { *os << c.call; }

class SyncSignalCreateFailure : public SyncSignalTest, public ::testing::WithParamInterface<CreateFailure> {};

// Each case injects into a different step of Create; test names are the call names.
INSTANTIATE_TEST_SUITE_P(
    Calls, SyncSignalCreateFailure,
    ::testing::Values(CreateFailure{"InitializeSecurityDescriptor", win32::ERROR_NOT_ENOUGH_MEMORY,
                                    "SetSecurityDescriptorDacl: 8 Not enough memory resources are available to "
                                    "process this command."},
                      CreateFailure{"SetSecurityDescriptorDacl", win32::ERROR_INVALID_PARAMETER,
                                    "SetSecurityDescriptorDacl: 87 The parameter is incorrect."},
                      CreateFailure{"CreateEventW", win32::ERROR_ACCESS_DENIED, "Create failed: 5 Access is denied."}),
    [](const ::testing::TestParamInfo<CreateFailure>& p) { return std::string(p.param.call); });

// The message carries the name as given, without "Global\", and no creation line is logged.
TEST_P(SyncSignalCreateFailure, NamesTheEventAndTheCall) {
    const std::string name = uniqueName();
    win32::testing::failNextCalls(GetParam().call, GetParam().error);
    EXPECT_EQ(messageOf([&] { SyncSignal::Create(name); }),
              "Error creating sync signal " + name + ": " + GetParam().expected);
    EXPECT_TRUE(linesContaining(log, "Created sync signal").empty());
}

// A slash makes the name invalid (123), a failing create keeps an empty name empty in the text, a
// missing event gives 2, and a name with byte 0xFF fails at conversion.
TEST_F(SyncSignalTest, CreateAndOpenFailuresOfTheSystem) {
    EXPECT_EQ(messageOf([&] { SyncSignal::Create("a/b"); }),
              "Error creating sync signal a/b: Create failed: 123 The filename, directory name, or volume label "
              "syntax is incorrect.");
    win32::testing::failNextCalls("CreateEventW", win32::ERROR_ACCESS_DENIED);
    EXPECT_EQ(messageOf([&] { SyncSignal::Create(""); }), "Error creating sync signal : Create failed: 5 Access is denied.")
        << "an empty name stays empty in the text";
    const std::string missing = "Global\\" + uniqueName();
    EXPECT_EQ(messageOf([&] { SyncSignal::Open(missing); }),
              "Error opening sync signal " + missing + ": unable to open: 2 The system cannot find the file specified.");
    EXPECT_EQ(messageOf([&] { SyncSignal::Open(std::string("bad\xFF")); }),
              std::string("Error opening sync signal bad\xFF: bad conversion"));
}

// Cut at the NUL, the name would be that of an existing event, which must not be opened or made again.
TEST_F(SyncSignalTest, ANameWithANulInsideIsRefusedAsAnInvalidName) {
    const std::string name = uniqueName();
    const SyncSignal existing = SyncSignal::Create(name);
    // The length 7 keeps the NUL; from a plain literal the std::string constructor would stop at
    // the NUL and build an empty suffix. Messages show the NUL as the two characters "\0".
    const std::string withNul = name + std::string("\0Suffix", 7);
    const std::string invalidName = "123 The filename, directory name, or volume label syntax is incorrect.";

    EXPECT_EQ(messageOf([&] { SyncSignal::Open("Global\\" + withNul); }),
              "Error opening sync signal Global\\" + name + "\\0Suffix: unable to open: " + invalidName);
    EXPECT_EQ(messageOf([&] { SyncSignal::Create(withNul); }),
              "Error creating sync signal " + name + "\\0Suffix: Create failed: " + invalidName);
    EXPECT_TRUE(linesContaining(log, "Opened sync signal").empty());
    EXPECT_EQ(linesContaining(log, "Created sync signal").size(), 1u);
    EXPECT_EQ(win32::testing::openHandleCount(), handlesAtStart() + 1) << "only the existing event is open";
}

// SetEvent fails in either mode; ResetEvent is reached only once pulse mode is on, so
// pulseMode(true) comes before its failure is armed.
TEST_F(SyncSignalTest, SignalFailuresNameTheEvent) {
    const std::string name = uniqueName();
    SyncSignal signal = SyncSignal::Create(name);
    const std::string prefix = "Sync signal Global\\" + name + " failed to signal: ";

    win32::testing::failNextCalls("SetEvent", win32::ERROR_INVALID_HANDLE);
    EXPECT_EQ(messageOf([&] { signal.Signal(); }), prefix + "SetEvent: 6 The handle is invalid.");

    pulseMode(true);
    win32::testing::failNextCalls("ResetEvent", win32::ERROR_ACCESS_DENIED);
    EXPECT_EQ(messageOf([&] { signal.Signal(); }), prefix + "ResetEvent: 5 Access is denied.");
}

// An invalid value makes Signal throw; only the message prefix is fixed here, so rfind at 0 checks
// the start.
TEST_F(SyncSignalTest, AConfigurationErrorFailsTheSignal) {
    programData.writeConfig("SYNC_SIGNAL_IS_PULSE=sometimes\n");
    const std::string name = uniqueName();
    SyncSignal signal = SyncSignal::Create(name);
    EXPECT_EQ(messageOf([&] { signal.Signal(); })
                  .rfind("Sync signal Global\\" + name +
                             " failed to signal: error getting config value SYNC_SIGNAL_IS_PULSE: ",
                         0),
              0u);
}

// Wait first polls and then blocks, both through WaitForSingleObject: one injected failure hits
// only the poll and the wait still times out, while two reach the blocking call and the wait
// throws.
TEST_F(SyncSignalTest, AFailedPollIsIgnoredAndAFailedWaitIsReported) {
    const std::string name = uniqueName();
    SyncSignal signal = SyncSignal::Create(name);

    win32::testing::failNextCalls("WaitForSingleObject", win32::ERROR_INVALID_HANDLE, 1);
    EXPECT_EQ(signal.Wait(1), SyncWaitResult::TimedOut) << "only the poll failed";

    win32::testing::failNextCalls("WaitForSingleObject", win32::ERROR_INVALID_HANDLE, 2);
    EXPECT_EQ(messageOf([&] { signal.Wait(1); }),
              "Sync signal Global\\" + name + " failed to wait: WaitForSingleObject failed: 6 The handle is invalid.");
    EXPECT_FALSE(signal.IsWaiting()) << "cleared when the wait throws";
}
