// CreateEventW, OpenEventW, SetEvent, ResetEvent, WaitForSingleObject and the security-descriptor calls:
// names and errors, auto-reset semantics between threads and between processes, the lifetime of the shared
// object, and the shared object's layout as a peer in another language reads and writes it.

#include "SweepFinished.h"
#include "WideText.h"

#include "platform/Events.h"
#include "platform/Files.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"
#include "support/ChildProcess.h"
#include "support/Expect.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace win32;
using platformtest::widened;
using zirktest::ChildChannel;
using zirktest::ChildProcess;
using zirktest::eventually;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPatience = std::chrono::seconds(30);  // only a broken build waits this long
// Each wait that must be released within the test is given 60000 ms, so a missing release shows up
// as WAIT_TIMEOUT after a minute instead of a hung test.
constexpr DWORD kLongWait = 60000;                     // ms; blocked waiters are always released sooner
// Allowed shortfall between a timeout and the steady_clock time measured around the wait, e.g. a
// 20 ms wait must last at least 18 ms.
constexpr auto kClockTolerance = std::chrono::milliseconds(2);
// BOOL values for the manual-reset and initial-state arguments, which these calls take as
// integers.
constexpr BOOL kFalse = 0;
constexpr BOOL kTrue = 1;

// Layout of the shared object (docs/platform.md, "Named events").
constexpr std::size_t kObjectSize = 64;
// The state word, read by PeerView::state and written by header(); every word from here to the end
// of a fresh object is expected to be zero.
constexpr std::size_t kStateOffset = 8;
// The word the last closer sets to 1, as DeadMarkIsSetByTheLastCloser checks through a mapping
// made before the close.
constexpr std::size_t kDeadOffset = 16;
// The top bit of the state word; hand-written headers set it so that an opener of the object finds
// the event signalled.
constexpr std::uint32_t kSignalled = 0x80000000u;

// The count of blocked waiters sits in the upper half of the state word, e.g. blocked(4) = 4 << 16
// = 0x40000; tests compare the whole word, so the lower half must then be zero too.
std::uint32_t blocked(std::uint32_t waiters) { return waiters << 16; }

// The directory iterator holds a descriptor of its own while it runs, but it does so in every
// call, so the before and after counts in the fixture still compare.
std::size_t openDescriptorCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Process id plus current test name keep the objects of different tests and of test processes
// running at once apart; it is called only from test bodies and the fixture, where a current test
// exists.
std::string testTag() {
    return "evt-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// A Windows event name, with what the documented mapping makes of it.
struct Name {
    // The name as passed to CreateEventW and OpenEventW, with any "Global\\" prefix.
    std::string windows;
    // UTF-16 form of windows, as the wide calls take it.
    std::u16string wide;
    std::string posix;  // the shm_open name
    std::string path;   // where Linux shows it
};

// For suffix "a" in test X of process 123 this gives "evt-test-123-X-a", the shm name
// "/zirk.evt.l.evt-test-123-X-a" and the path "/dev/shm/zirk.evt.l.evt-test-123-X-a"; with global
// the prefix becomes "Global\\" and "g.".
Name eventName(const std::string& suffix, bool global = false) {
    std::string base = testTag() + "-" + suffix;
    for (char& c : base)
        if (c == '/') c = '_';  // parameterised test names contain '/'
    Name n;
    n.windows = (global ? "Global\\" : "") + base;
    n.wide = widened(n.windows);
    n.posix = std::string("/zirk.evt.") + (global ? "g." : "l.") + base;
    n.path = "/dev/shm" + n.posix;
    return n;
}

// Looks at /dev/shm directly, so it tells whether the library unlinked the object, independent of
// any handle.
bool exists(const Name& n) { return std::filesystem::exists(n.path); }

// The shared object as a peer in another language sees it: mapped by its name, read at the documented
// offsets. It holds no lock, so it does not keep the event alive.
class PeerView {
public:
    // Opens read-only and maps the first kObjectSize bytes shared, so every read sees what any
    // process has stored since; a missing object throws, which makes constructing a view also a
    // check that the object exists.
    explicit PeerView(const Name& n) {
        fd_ = ::shm_open(n.posix.c_str(), O_RDONLY, 0);
        if (fd_ < 0) throw std::runtime_error("no shared object " + n.posix);
        void* base = ::mmap(nullptr, kObjectSize, PROT_READ, MAP_SHARED, fd_, 0);
        if (base == MAP_FAILED) throw std::runtime_error("cannot map " + n.posix);
        base_ = static_cast<const unsigned char*>(base);
    }
    // Unmapping and closing remove nothing: only the library's own lock keeps the object, and this
    // view takes none.
    ~PeerView() {
        ::munmap(const_cast<unsigned char*>(base_), kObjectSize);
        ::close(fd_);
    }
    // Copying would unmap the same mapping and close the same descriptor twice.
    PeerView(const PeerView&) = delete;
    PeerView& operator=(const PeerView&) = delete;

    // Sequentially consistent 32-bit load; offset must be a multiple of 4 below kObjectSize.
    std::uint32_t word(std::size_t offset) const {
        return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(base_ + offset), __ATOMIC_SEQ_CST);
    }
    std::uint32_t state() const { return word(kStateOffset); }
    const unsigned char* bytes() const { return base_; }

private:
    int fd_ = -1;
    const unsigned char* base_ = nullptr;
};

// Writes a shared object by hand, the way a peer (or a crashed one) may have left it.
void writeObject(const Name& n, const std::vector<unsigned char>& content) {
    // O_EXCL makes the test fail rather than overwrite an object that is already there; the
    // ASSERTs return from this void function early.
    const int fd = ::shm_open(n.posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The object gets exactly the bytes given, so a 10-byte vector makes a 10-byte object, shorter
    // than a header.
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

// 64 zero bytes with the 4-byte magic at 0, the version at 4 and the state at kStateOffset, in
// host byte order; e.g. header("ZEVT", 1, kSignalled) is a complete, signalled event with no
// waiters.
std::vector<unsigned char> header(const char* magic, std::uint32_t version, std::uint32_t state) {
    std::vector<unsigned char> bytes(kObjectSize, 0);
    std::memcpy(bytes.data(), magic, 4);
    std::memcpy(bytes.data() + 4, &version, 4);
    std::memcpy(bytes.data() + kStateOffset, &state, 4);
    return bytes;
}

// Message words exchanged with child processes over their channel; kReady differs from
// WAIT_OBJECT_0, so a report of readiness is never taken for a wait result.
constexpr std::uint32_t kReady = 1;
constexpr std::uint32_t kGo = 2;

// Always auto-reset; the initial state is clear unless the caller asks otherwise.
HANDLE create(const Name& n, BOOL initialState = kFalse) { return CreateEventW(nullptr, kFalse, initialState, n.wide.c_str()); }
// Not inheritable; the access defaults to everything, and tests pass SYNCHRONIZE or
// EVENT_MODIFY_STATE to limit it.
HANDLE open(const Name& n, DWORD access = EVENT_ALL_ACCESS) { return OpenEventW(access, kFalse, n.wide.c_str()); }

class Events : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platformtest::sweepToTheEnd());  // its descriptor of /dev/shm is no leak
        // Snapshot taken after the sweep, so that only handles and descriptors the test itself
        // leaves open count against it.
        handlesBefore_ = win32::testing::openHandleCount();
        descriptorsBefore_ = openDescriptorCount();
    }
    void TearDown() override {
        EXPECT_EQ(win32::testing::openHandleCount(), handlesBefore_) << "a handle was left open";
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore_) << "a descriptor was leaked";
        // Directory entries carry no leading slash, and only local objects of this test are looked
        // for.
        const std::string prefix = "zirk.evt.l." + testTag();
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
            const std::string file = entry.path().filename().string();
            if (file.compare(0, prefix.size(), prefix) != 0) continue;
            // Each leftover is reported and then unlinked, so that a later test or run does not
            // open it as an existing event.
            ADD_FAILURE() << "left behind: " << file;
            ::shm_unlink(("/" + file).c_str());
        }
    }

private:
    std::size_t handlesBefore_ = 0;
    std::size_t descriptorsBefore_ = 0;
};

}  // namespace

// --- Creating and opening ---

TEST_F(Events, CreateMakesTheDocumentedObjectForTheOwnerOnly) {
    const Name n = eventName("a");
    // A value no call would set, so ERROR_SUCCESS afterwards shows that CreateEventW wrote the
    // error rather than left it.
    SetLastError(0xDEAD);
    const HANDLE event = create(n);
    ASSERT_NE(event, nullptr) << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    struct stat st {};
    ASSERT_EQ(::stat(n.path.c_str(), &st), 0);
    // Only the owner may read and write the object.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kObjectSize));
    {
        PeerView view(n);
        EXPECT_EQ(std::memcmp(view.bytes(), "ZEVT", 4), 0);
        EXPECT_EQ(view.word(4), 1u) << "version";
        // Words 8 through 60 all zero: clear, no waiters, not marked dead.
        for (std::size_t offset = kStateOffset; offset < kObjectSize; offset += 4)
            EXPECT_EQ(view.word(offset), 0u) << "offset " << offset;
    }
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_FALSE(exists(n)) << "the last close removes the object";
}

TEST_F(Events, GlobalAndLocalNamesAreDifferentObjects) {
    const Name local = eventName("same");
    const Name global = eventName("same", true);
    // Same shm name and path as local; only the Windows name gains the explicit "Local\\" prefix.
    const Name localPrefixed{"Local\\" + local.windows, widened("Local\\" + local.windows), local.posix, local.path};
    const HANDLE l = create(local);
    const HANDLE g = create(global);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(exists(global));
    SetLastError(0);
    const HANDLE alsoLocal = create(localPrefixed);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "\"Local\\\" is the default namespace";
    SetEvent(g);
    // Setting the global event leaves the local one of the same base name clear.
    EXPECT_EQ(WaitForSingleObject(l, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(g, 0), WAIT_OBJECT_0);
    for (HANDLE h : {l, g, alsoLocal}) CloseHandle(h);
    EXPECT_FALSE(exists(global));
}

TEST_F(Events, SecondCreateOpensTheSameEventAndIgnoresItsInitialState) {
    const Name n = eventName("a");
    const HANDLE first = create(n);
    ASSERT_NE(first, nullptr);
    SetLastError(0);
    // The second create asks for a signalled event, but it only opens the existing clear one.
    const HANDLE second = create(n, kTrue);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT) << "an existing event keeps its state";

    const HANDLE opened = open(n);
    ASSERT_NE(opened, nullptr) << GetLastError();
    EXPECT_TRUE(SetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    // Auto-reset: the wait through second consumed the single signal for every handle of the
    // event.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT) << "consumed through the other handle";

    // The object lives while any handle does.
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    // Two of three handles closed, the object is still there.
    EXPECT_TRUE(exists(n));
    EXPECT_TRUE(CloseHandle(opened));
    EXPECT_FALSE(exists(n));
    SetLastError(0);
    // The object is gone, so opening the name finds nothing.
    EXPECT_EQ(open(n), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Events, InitialStateSignalsANewEventNamedOrNot) {
    const Name n = eventName("a");
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        const HANDLE event = CreateEventW(nullptr, kFalse, kTrue, named ? n.wide.c_str() : nullptr);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        // The first wait consumed the initial signal, both for the named and the unnamed event.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        CloseHandle(event);
    }
}

TEST_F(Events, OpenOfAMissingEventIsFileNotFound) {
    SetLastError(0);
    EXPECT_EQ(open(eventName("missing")), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Events, NamesThatAreRefused) {
    struct Case {
        const char* what;
        std::u16string name;
        DWORD error;
    };
    // Each name is refused by both CreateEventW and OpenEventW with the same error.
    const std::vector<Case> cases = {
        {"empty", u"", ERROR_INVALID_NAME},
        {"namespace only", u"Global\\", ERROR_INVALID_NAME},
        {"slash", u"a/b", ERROR_INVALID_NAME},
        {"backslash after the namespace", u"Local\\a\\b", ERROR_INVALID_NAME},
        {"unpaired surrogate", std::u16string(u"a") + char16_t(0xD800), ERROR_INVALID_NAME},
        {"201 bytes", std::u16string(201, u'x'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(CreateEventW(nullptr, kFalse, kFalse, c.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        SetLastError(0);
        EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, kFalse, c.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0);
    // Unlike CreateEventW, where a null name makes an unnamed event, OpenEventW needs a name.
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, kFalse, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Events, ManualResetIsRefused) {
    const Name n = eventName("a");
    SetLastError(0);
    // Only auto-reset events are made, and the refusal leaves no object behind.
    EXPECT_EQ(CreateEventW(nullptr, kTrue, kFalse, n.wide.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(exists(n));
}

TEST_F(Events, CallsOnHandlesThatAreNoEventsFailWithInvalidHandle) {
    zirktest::TempFolder folder;
    const std::string filePath = folder.writeFile("f", "x");
    const HANDLE file = CreateFileW(widened(filePath).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // A handle that was valid and is now closed, checked alongside values that were never event
    // handles.
    const HANDLE closed = CreateEventW(nullptr, kFalse, kFalse, nullptr);
    CloseHandle(closed);

    const std::vector<std::pair<const char*, HANDLE>> handles = {
        {"null", nullptr}, {"closed event", closed}, {"file", file}, {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE}};
    for (const auto& [what, handle] : handles) {
        SCOPED_TRACE(what);
        SetLastError(0);
        EXPECT_FALSE(SetEvent(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(ResetEvent(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(file);
}

TEST_F(Events, OpenedAccessDecidesWhatAHandleMayDo) {
    const Name n = eventName("a");
    const HANDLE owner = create(n);
    // SYNCHRONIZE allows waits only; EVENT_MODIFY_STATE allows set and reset only.
    const HANDLE waitOnly = open(n, SYNCHRONIZE);
    const HANDLE setOnly = open(n, EVENT_MODIFY_STATE);
    ASSERT_NE(waitOnly, nullptr);
    ASSERT_NE(setOnly, nullptr);

    SetLastError(0);
    EXPECT_FALSE(SetEvent(waitOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ResetEvent(waitOnly));
    // Waiting needs SYNCHRONIZE, which setOnly lacks.
    EXPECT_EQ(WaitForSingleObject(setOnly, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    EXPECT_TRUE(SetEvent(setOnly));
    // The set done through setOnly is seen through waitOnly.
    EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WAIT_OBJECT_0);
    for (HANDLE h : {owner, waitOnly, setOnly}) CloseHandle(h);
}

TEST_F(Events, SecurityDescriptorCallsCheckTheirArguments) {
    // A zero-filled descriptor counts as never initialised.
    SECURITY_DESCRIPTOR sd{};
    SetLastError(0);
    EXPECT_FALSE(SetSecurityDescriptorDacl(&sd, kTrue, nullptr, kFalse)) << "not initialised";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
    // Only SECURITY_DESCRIPTOR_REVISION is accepted.
    EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
    EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
    EXPECT_FALSE(InitializeSecurityDescriptor(nullptr, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A descriptor that was never initialised is refused by CreateEventW too.
    const Name n = eventName("a");
    // attributes points at sd, so initialising sd below changes what the later CreateEventW sees.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &sd, kFalse};
    EXPECT_EQ(CreateEventW(&attributes, kFalse, kFalse, n.wide.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);

    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // Any non-null DACL is refused; a pointer to sd merely stands as one.
    EXPECT_FALSE(SetSecurityDescriptorDacl(&sd, kTrue, reinterpret_cast<PACL>(&sd), kFalse)) << "only a null DACL";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, kTrue, nullptr, kFalse));
    // A null DACL marks the DACL present and not defaulted.
    EXPECT_EQ(sd.Control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED), SE_DACL_PRESENT);
    const HANDLE event = CreateEventW(&attributes, kFalse, kFalse, n.wide.c_str());
    ASSERT_NE(event, nullptr) << GetLastError();
    CloseHandle(event);
}

// --- Auto-reset semantics ---

TEST_F(Events, SetStaysUntilOneWaitTakesItAndSeveralSetsCountOnce) {
    const Name n = eventName("a");
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        const HANDLE event = CreateEventW(nullptr, kFalse, kFalse, named ? n.wide.c_str() : nullptr);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        // Three sets in a row leave one signal; the state does not count them.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(SetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, kLongWait), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "three sets are one signal";

        EXPECT_TRUE(SetEvent(event));
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "reset clears it";
        // ResetEvent succeeds even when there is nothing to clear.
        EXPECT_TRUE(ResetEvent(event)) << "resetting a clear event is no error";
        if (named) {
            // The temporary view maps, reads and unmaps at once; state 0 means no waiter was left
            // counted by the zero-timeout waits.
            EXPECT_EQ(PeerView(n).state(), 0u) << "polls never register as waiters";
        }
        CloseHandle(event);
    }
}

TEST_F(Events, TimedWaitsNeverEndEarlyAndLeaveNoWaiterBehind) {
    const Name n = eventName("a");
    const HANDLE event = create(n);
    PeerView view(n);
    // Each timed wait must last at least its timeout less the tolerance and must take its waiter
    // count back off the state word.
    for (const DWORD timeout : {1u, 20u, 120u}) {
        const auto start = Clock::now();
        EXPECT_EQ(WaitForSingleObject(event, timeout), WAIT_TIMEOUT);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(timeout) - kClockTolerance) << timeout << " ms";
        EXPECT_EQ(view.state(), 0u);
    }
    CloseHandle(event);
}

// The parameter picks pulse (true) or plain set (false).
class EachSet : public Events, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Mode, EachSet, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Pulse" : "Set"; });

// Pulse (SetEvent then ResetEvent at once) releases a blocked waiter just as a plain set does.
TEST_P(EachSet, ReleasesExactlyOneOfTheBlockedWaiterThreads) {
    const bool pulse = GetParam();
    const Name n = eventName("a");
    const HANDLE event = create(n);
    PeerView view(n);
    constexpr std::uint32_t kWaiters = 4;
    std::atomic<std::uint32_t> released{0};
    // 0xDEAD marks a result that no waiter thread has written.
    std::vector<DWORD> results(kWaiters, 0xDEAD);
    std::vector<std::thread> waiters;
    for (std::uint32_t i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&, i] {
            results[i] = WaitForSingleObject(event, kLongWait);
            ++released;
        });
    // Waits until all four threads are counted: blocked(4) = 0x40000.
    ASSERT_TRUE(eventually([&] { return view.state() == blocked(kWaiters); })) << std::hex << view.state();

    // Round k releases one thread: after k = 1, released is 1 and the state is blocked(3) =
    // 0x30000.
    for (std::uint32_t k = 1; k <= kWaiters; ++k) {
        EXPECT_TRUE(SetEvent(event));
        if (pulse) {
            EXPECT_TRUE(ResetEvent(event));
        }
        // Waiting for at least k and then checking exactly k shows that a single set released no
        // second thread.
        ASSERT_TRUE(eventually([&] { return released.load() >= k; }));
        // The released thread took its release; every other one is still blocked and has none pending.
        EXPECT_EQ(view.state(), blocked(kWaiters - k)) << "after set " << k << ": " << std::hex << view.state();
        EXPECT_EQ(released.load(), k);
    }
    for (auto& t : waiters) t.join();
    for (DWORD r : results) EXPECT_EQ(r, WAIT_OBJECT_0);

    // With nobody waiting, a pulse is lost and a set is kept.
    SetEvent(event);
    if (pulse) ResetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), pulse ? WAIT_TIMEOUT : WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST_F(Events, UnnamedEventReleasesAWaiterThread) {
    const HANDLE event = CreateEventW(nullptr, kFalse, kFalse, nullptr);
    ASSERT_NE(event, nullptr);
    DWORD result = 0xDEAD;
    std::thread waiter([&] { result = WaitForSingleObject(event, kLongWait); });
    // Whether the set comes before or after the waiter blocks, the wait takes it.
    SetEvent(event);
    // The waiter returns only once it has taken the signal.
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    // The wait consumed the only signal.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

// --- Between processes ---

TEST_P(EachSet, ReleasesExactlyOneOfTheBlockedWaiterProcesses) {
    const bool pulse = GetParam();
    const Name n = eventName("a");
    const HANDLE event = create(n);
    PeerView view(n);
    // Each child opens its own handle, reports readiness, then reports its wait result; 10 and 11
    // mark a failed open or close.
    const auto waiterBody = [&](const ChildChannel& parent) {
        const HANDLE own = open(n);
        if (own == nullptr) return 10;
        parent.send(kReady);
        parent.send(WaitForSingleObject(own, kLongWait));
        return CloseHandle(own) ? 0 : 11;
    };
    ChildProcess first(waiterBody);
    ChildProcess second(waiterBody);
    ASSERT_EQ(first.channel().receive(), kReady);
    ASSERT_EQ(second.channel().receive(), kReady);
    // Both children are counted as blocked before the set, so the set finds two waiters.
    ASSERT_TRUE(eventually([&] { return view.state() == blocked(2); })) << std::hex << view.state();

    SetEvent(event);
    if (pulse) ResetEvent(event);
    pollfd reports[2] = {{first.channel().fd(), POLLIN, 0}, {second.channel().fd(), POLLIN, 0}};
    // poll returns the number of channels with something to read; 1 means only one child was
    // released within kPatience.
    ASSERT_EQ(::poll(reports, 2, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1)
        << "exactly one child reports";
    // The child whose channel is readable is the one the set released.
    ChildProcess& woken = (reports[0].revents & POLLIN) ? first : second;
    ChildProcess& other = &woken == &first ? second : first;
    EXPECT_EQ(woken.channel().receive(), WAIT_OBJECT_0);
    // The released child's count is gone and nothing is pending for the other.
    EXPECT_EQ(view.state(), blocked(1)) << "the other child is still blocked, nothing pending";

    SetEvent(event);
    if (pulse) ResetEvent(event);
    // The second set releases the remaining child.
    EXPECT_EQ(other.channel().receive(), WAIT_OBJECT_0);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    // Both children have returned and closed, so no waiter is left counted.
    EXPECT_EQ(view.state(), 0u);
    CloseHandle(event);
}

TEST_F(Events, SetsOfAnotherProcessBeforeAnyWaitAreOneSignal) {
    const Name n = eventName("a");
    const HANDLE event = create(n);
    // The child sets three times with an access that only allows setting, and exits before the
    // parent waits.
    ChildProcess setter([&](const ChildChannel&) {
        const HANDLE own = open(n, EVENT_MODIFY_STATE);
        if (own == nullptr) return 10;
        for (int i = 0; i < 3; ++i)
            if (!SetEvent(own)) return 11;
        return CloseHandle(own) ? 0 : 12;
    });
    ASSERT_EQ(setter.wait(), 0);
    // All three sets of the child are one signal, consumed by the first wait.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

// --- Lifetime ---

TEST_F(Events, ObjectLivesWhileAnotherProcessHoldsIt) {
    const Name n = eventName("a");
    const HANDLE event = create(n);
    ChildProcess holder([&](const ChildChannel& parent) {
        // A forked child holds what it inherits: this one lets go of the parent's handle and holds its own.
        if (!CloseHandle(event)) return 9;
        const HANDLE own = open(n);
        if (own == nullptr) return 10;
        parent.send(kReady);
        // The child blocks until the parent has set and closed, so it then reads the state the
        // parent left.
        std::uint32_t go = 0;
        if (!parent.receive(go)) return 11;
        parent.send(WaitForSingleObject(own, 0));
        return CloseHandle(own) ? 0 : 12;
    });
    ASSERT_EQ(holder.channel().receive(), kReady);
    SetEvent(event);
    EXPECT_TRUE(CloseHandle(event));
    // The parent's last handle is closed, yet the child's handle keeps the object.
    EXPECT_TRUE(exists(n)) << "the child still holds it";
    const HANDLE again = open(n);
    ASSERT_NE(again, nullptr) << GetLastError();
    EXPECT_TRUE(CloseHandle(again));

    holder.channel().send(kGo);
    // The signal set by the parent survived the parent's close.
    EXPECT_EQ(holder.channel().receive(), WAIT_OBJECT_0) << "the parent's set is still there";
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_FALSE(exists(n)) << "the child's close was the last";
}

TEST_F(Events, AKilledHolderLetsGoAndTheNextOpenerRemovesTheOrphan) {
    const Name n = eventName("a");
    const HANDLE event = create(n);
    ChildProcess holder([&](const ChildChannel& parent) {
        const HANDLE own = open(n);
        if (own == nullptr) return 10;
        parent.send(kReady);
        std::uint32_t never = 0;
        // Blocks until the child is killed, so its handle is never closed.
        parent.receive(never);
        return 0;
    });
    ASSERT_EQ(holder.channel().receive(), kReady);
    SetEvent(event);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(exists(n));
    // The killed child held the only handle left.
    holder.kill();

    SetLastError(0);
    // The open finds no holder, removes the orphan, and reports the name as missing.
    EXPECT_EQ(open(n), nullptr) << "nobody holds it any more";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(exists(n));
    SetLastError(0xDEAD);
    const HANDLE fresh = create(n);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The fresh event does not inherit the signal set before the kill.
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT) << "a new, clear event";
    CloseHandle(fresh);
}

// The documented limit: a waiter killed while blocked stays counted for the life of the object. A set that
// finds only it becomes a pending release, which a poll does not see and the next wait takes at once;
// live waiters are still released one per set, and nothing gets stuck.
TEST_F(Events, AWaiterKilledWhileBlockedStaysCounted) {
    const Name n = eventName("a");
    const HANDLE event = create(n);
    PeerView view(n);
    ChildProcess waiter([&](const ChildChannel& parent) {
        const HANDLE own = open(n);
        if (own == nullptr) return 10;
        parent.send(kReady);
        WaitForSingleObject(own, kLongWait);
        return 11;
    });
    ASSERT_EQ(waiter.channel().receive(), kReady);
    ASSERT_TRUE(eventually([&] { return view.state() == blocked(1); }));
    // Killed while counted as blocked; its count stays in the state word.
    waiter.kill();
    EXPECT_EQ(view.state(), blocked(1));

    SetEvent(event);
    // The set took the dead waiter's count and left one pending release: the state goes from
    // 0x10000 to 1.
    EXPECT_EQ(view.state(), 1u) << "the set went to the dead waiter";
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "a poll takes no release";
    // This wait takes the pending release at once and is itself counted again as it blocks, which
    // is why the state returns to blocked(1).
    EXPECT_EQ(WaitForSingleObject(event, kLongWait), WAIT_OBJECT_0) << "the next wait takes it";
    EXPECT_EQ(view.state(), blocked(1)) << "the dead waiter is still counted";

    DWORD result = 0xDEAD;
    std::thread live([&] { result = WaitForSingleObject(event, kLongWait); });
    // Two counted: the dead waiter and the live thread.
    ASSERT_TRUE(eventually([&] { return view.state() == blocked(2); }));
    SetEvent(event);
    live.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    // The live thread's count is gone; the dead waiter's count remains.
    EXPECT_EQ(view.state(), blocked(1));
    CloseHandle(event);
}

TEST_F(Events, CreateAndCloseRacingInTwoProcessesLeaveNothingBehind) {
    const Name n = eventName("a");
    constexpr int kRounds = 300;
    // Each round creates, sets, polls and closes; codes 10 to 13 show which step failed.
    const auto rounds = [&]() -> int {
        for (int i = 0; i < kRounds; ++i) {
            SetLastError(0xDEAD);
            const HANDLE event = create(n);
            if (event == nullptr) return 10;
            const DWORD error = GetLastError();
            // Depending on the other process, a create either makes the object or finds it.
            if (error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS) return 11;
            if (!SetEvent(event) || WaitForSingleObject(event, 0) == WAIT_FAILED) return 12;
            if (!CloseHandle(event)) return 13;
        }
        return 0;
    };
    ChildProcess other([&](const ChildChannel& parent) {
        std::uint32_t go = 0;
        if (!parent.receive(go)) return 20;
        return rounds();
    });
    // The child starts its rounds only on this message, so both loops run at about the same time.
    other.channel().send(kGo);
    EXPECT_EQ(rounds(), 0);
    EXPECT_EQ(other.wait(), 0);
    // Whichever process closed last removed the object.
    EXPECT_FALSE(exists(n));
}

TEST_F(Events, ThreadsCreatingOneNameTogetherShareOneEvent) {
    const Name n = eventName("a");
    constexpr int kThreads = 8;
    std::atomic<bool> go{false};
    std::vector<HANDLE> handles(kThreads, nullptr);
    std::vector<DWORD> errors(kThreads, 0xDEAD);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            handles[i] = create(n);
            errors[i] = GetLastError();
        });
    go = true;
    for (auto& t : threads) t.join();
    int created = 0;
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_NE(handles[i], nullptr) << errors[i];
        if (errors[i] == ERROR_SUCCESS)
            ++created;
        else
            EXPECT_EQ(errors[i], ERROR_ALREADY_EXISTS);
    }
    // Exactly one thread made the object; every other one found it already there.
    EXPECT_EQ(created, 1);
    SetEvent(handles[0]);
    // A set through the first handle is seen through the last, so all of them name one event.
    EXPECT_EQ(WaitForSingleObject(handles[kThreads - 1], 0), WAIT_OBJECT_0);
    for (HANDLE h : handles) CloseHandle(h);
    EXPECT_FALSE(exists(n));
}

// --- Objects left by others ---

TEST_F(Events, AnObjectUnderConstructionIsOpenedOnceItsHeaderIsComplete) {
    const Name n = eventName("a");
    // This test plays the creator: the object exists and is held, but has no size or header yet.
    const int fd = ::shm_open(n.posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The shared lock makes the object held, so the opener must not take it for an orphan while it
    // has no header.
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    HANDLE opened = nullptr;
    DWORD error = 0;
    // The opener starts while the object still has no size or header.
    std::thread opener([&] {
        opened = open(n);
        error = GetLastError();
    });
    ASSERT_EQ(::ftruncate(fd, kObjectSize), 0);
    void* base = ::mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(base, MAP_FAILED);
    auto* words = static_cast<std::uint32_t*>(base);
    // Version and state are stored first and the magic last, so the magic's store completes the
    // header.
    __atomic_store_n(&words[1], 1u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&words[2], kSignalled, __ATOMIC_SEQ_CST);
    std::uint32_t magic = 0;
    std::memcpy(&magic, "ZEVT", 4);
    __atomic_store_n(&words[0], magic, __ATOMIC_SEQ_CST);
    opener.join();
    ASSERT_NE(opened, nullptr) << error;
    // The opener returned only after seeing the complete header, including the signalled state.
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0) << "it sees the header the creator wrote";

    ::munmap(base, kObjectSize);
    ::close(fd);  // the creator lets go; the opener's close is now the last
    CloseHandle(opened);
    EXPECT_FALSE(exists(n));
}

// A peer that keeps a complete event locked exclusively (a last closer hung before it removes it, or a peer
// that breaks the rules): opening or creating the name gives up after the documented 2 s with
// ERROR_INVALID_HANDLE instead of waiting for ever, and joins the event once the peer shares it again.
TEST_F(Events, AnExclusiveLockAPeerKeepsFailsTheCallAfterTheBoundThenTheCallSucceeds) {
    constexpr auto kDocumentedBound = std::chrono::seconds(2);
    struct Case {
        const char* call;
        std::function<HANDLE(const Name&)> attempt;
    };
    const Case cases[] = {
        {"OpenEventW", [](const Name& n) { return open(n); }},
        {"CreateEventW", [](const Name& n) { return create(n); }},
    };
    // A fresh name for each case, so the first case leaves nothing in the way of the second.
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const Name n = eventName(std::to_string(i++));
        // Its own open file description stands for another process: flock locks belong to the description.
        // Locked before it has a size, as a creator does, so that no prober takes it for an orphan.
        const int peer = ::shm_open(n.posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(peer, 0) << std::strerror(errno);
        // The exclusive lock stands for a peer that holds the complete event in a way no opener
        // may join.
        ASSERT_EQ(::flock(peer, LOCK_EX | LOCK_NB), 0);
        const auto content = header("ZEVT", 1, kSignalled);
        ASSERT_EQ(::write(peer, content.data(), content.size()), static_cast<ssize_t>(content.size()));

        struct Result {
            HANDLE event;
            DWORD error;
        };
        const auto start = Clock::now();
        // The call runs on another thread, so the test can give up on it after kPatience.
        auto pending = std::async(std::launch::async, [&] {
            SetLastError(0xDEAD);
            const HANDLE event = c.attempt(n);
            return Result{event, GetLastError()};
        });
        if (pending.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting for the peer's lock";
            ::flock(peer, LOCK_SH);  // lets the call finish, so that no thread is left blocked
        }
        const Result refused = pending.get();
        // The call gave up no sooner than the documented bound.
        EXPECT_GE(Clock::now() - start, kDocumentedBound) << "a lock held for a moment is waited out";
        EXPECT_EQ(refused.event, nullptr);
        EXPECT_EQ(refused.error, ERROR_INVALID_HANDLE);
        EXPECT_TRUE(exists(n)) << "the peer's object is left alone";
        if (refused.event != nullptr) CloseHandle(refused.event);

        // Downgrading to a shared lock lets the same call join the peer's event.
        ASSERT_EQ(::flock(peer, LOCK_SH), 0);
        const HANDLE joined = c.attempt(n);
        ASSERT_NE(joined, nullptr) << GetLastError();
        EXPECT_EQ(WaitForSingleObject(joined, 0), WAIT_OBJECT_0) << "the peer's event, signalled";
        // The peer lets go first, so that the close here is the last and removes the object.
        ::close(peer);
        EXPECT_TRUE(CloseHandle(joined));
        EXPECT_FALSE(exists(n));
    }
}

TEST_F(Events, ObjectsLeftWithoutHolderAreRemovedByTheNextOpener) {
    struct Case {
        const char* what;
        std::vector<unsigned char> content;
    };
    // Each content is an object that no process holds.
    const std::vector<Case> cases = {
        {"signalled event whose holders died", header("ZEVT", 1, kSignalled)},
        {"blocked waiter whose process died", header("ZEVT", 1, blocked(1))},
        {"creator died before the magic", header("\0\0\0\0", 0, 0)},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Name n = eventName(std::to_string(i++));
        // The written object is held by no process once writeObject closes its descriptor.
        writeObject(n, c.content);
        SetLastError(0);
        EXPECT_EQ(open(n), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        EXPECT_FALSE(exists(n));

        // The same orphan again, this time met by CreateEventW.
        writeObject(n, c.content);
        SetLastError(0xDEAD);
        const HANDLE fresh = create(n);
        ASSERT_NE(fresh, nullptr) << GetLastError();
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        // State 0 shows a fresh object rather than the old one's state.
        EXPECT_EQ(PeerView(n).state(), 0u);
        CloseHandle(fresh);
        EXPECT_FALSE(exists(n));
    }
}

TEST_F(Events, ObjectsThatAreNoEventsAreRefusedAndLeftAlone) {
    struct Case {
        const char* what;
        std::vector<unsigned char> content;
    };
    // Wrong magic, wrong version or too short for a header: none is taken for an event.
    const std::vector<Case> cases = {
        {"other magic", header("ZMAP", 1, 0)},
        {"other version", header("ZEVT", 2, 0)},
        {"too short", std::vector<unsigned char>(10, 0)},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Name n = eventName(std::to_string(i++));
        writeObject(n, c.content);
        SetLastError(0);
        EXPECT_EQ(open(n), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(create(n), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // Refused objects are left in place for their owner; the test unlinks them itself below.
        EXPECT_TRUE(exists(n));
        ::shm_unlink(n.posix.c_str());
    }
}

TEST_F(Events, DeadMarkIsSetByTheLastCloser) {
    // A peer that mapped the object before the last close sees it marked dead afterwards.
    const Name n = eventName("a");
    const HANDLE event = create(n);
    // The mapping is made before the close and outlives the unlink, so the dead mark stays
    // readable.
    PeerView view(n);
    EXPECT_EQ(view.word(kDeadOffset), 0u);
    CloseHandle(event);
    // The last close set the dead word to 1 and removed the name.
    EXPECT_EQ(view.word(kDeadOffset), 1u);
    EXPECT_FALSE(exists(n));
}
