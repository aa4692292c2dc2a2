// CreateFileMappingA, OpenFileMappingA, MapViewOfFile, UnmapViewOfFile: naming, sizes and the checks that
// keep a reader from SIGBUS, access, and the lifetime of the object in /dev/shm, also across processes.

#include "SweepFinished.h"

#include "platform/FileMappings.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"
#include "support/ChildProcess.h"
#include "support/LockedObject.h"
#include "support/NoLeakedKernelObjects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace win32;
using zirktest::ChildChannel;
using zirktest::ChildProcess;

namespace {

// View offsets must be multiples of this (4096 is refused with ERROR_MAPPED_ALIGNMENT), and
// objects here are sized in whole granules of it.
constexpr DWORD kGranularity = 65536;

// Unique per process and per call, so that tests running in parallel never meet.
std::string uniqueName(const std::string& tag) {
    // Shared by every call in the process; the pid keeps the names of separate test processes
    // apart.
    static std::atomic<int> counter{0};
    return "zirktest." + std::to_string(::getpid()) + "." + tag + "." + std::to_string(counter++);
}

// Where a name without namespace, or with Local\, lives.
std::string shmPath(const std::string& name) { return "/dev/shm/zirk.map.l." + name; }

bool shmExists(const std::string& name) {
    struct stat st {};
    return ::stat(shmPath(name).c_str(), &st) == 0;
}

// A result with the last error read straight after the call, before anything else can change it.
struct Created {
    HANDLE handle;
    DWORD error;
};

// The 0xDEAD sentinel shows a call that never set the last error. The 64-bit size is split into
// high and low DWORDs: 2 * 65536 gives high 0 and low 131072. An empty name makes an unnamed
// object.
Created create(const std::string& name, std::uint64_t size, DWORD protect = PAGE_READWRITE) {
    SetLastError(0xDEAD);
    const HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, protect, static_cast<DWORD>(size >> 32),
                                        static_cast<DWORD>(size), name.empty() ? nullptr : name.c_str());
    return {h, GetLastError()};
}

// Opens without inheritance; the last error is read at once as in create.
Created open(const std::string& name, DWORD access) {
    SetLastError(0xDEAD);
    const HANDLE h = OpenFileMappingA(access, 0, name.c_str());
    return {h, GetLastError()};
}

// Offsets stay below 4 GiB, so the high offset is always 0; bytes 0 maps from the offset to the
// object's end.
char* map(HANDLE h, DWORD access, std::size_t bytes, DWORD offset = 0) {
    return static_cast<char*>(MapViewOfFile(h, access, 0, offset, bytes));
}

// Counts entries in /proc/self/fd, including the one the iteration opens itself, which is the same
// on every count and so cancels out in comparisons.
std::size_t openDescriptorCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Another holder of an object, holding it exclusively until it shares. flock locks belong to the open file
// description, so a description of its own in this process stands for another process exactly.
class ExclusivePeer {
public:
    // Makes the object under the name itself, with `first` as its first byte, and keeps it locked
    // exclusively: a last holder stopped while it removes the object, or a peer that breaks the rules.
    static ExclusivePeer makingObject(const std::string& name, char first) {
        // Owned, so letGo closes the description instead of downgrading it.
        ExclusivePeer peer;
        peer.fd_ = zirktest::makeLockedObject("/zirk.map.l." + name, 4096);
        peer.owned_ = true;
        EXPECT_GE(peer.fd_, 0) << std::strerror(errno);
        peer.lock(first);
        return peer;
    }
    // Turns the lock of this process's only descriptor of the object exclusive: a forked child that shares
    // the description of a handle can do so.
    static ExclusivePeer sharingDescriptionOf(const std::string& name, char first) {
        // No descriptor is opened: the peer borrows the one behind this process's handle, so
        // owned_ stays false.
        ExclusivePeer peer;
        // Known by its inode: a descriptor of an object made unnamed does not show the name it got later.
        struct stat object {};
        EXPECT_EQ(::stat(shmPath(name).c_str(), &object), 0);
        // The last descriptor matching the object's device and inode wins; one is expected.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_dev == object.st_dev && st.st_ino == object.st_ino) peer.fd_ = fd;
        }
        EXPECT_GE(peer.fd_, 0) << "no descriptor of " << name;
        peer.lock(first);
        return peer;
    }

    // The moved-from peer gets -1, so its destructor neither closes nor downgrades anything.
    ExclusivePeer(ExclusivePeer&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), owned_(other.owned_) {}
    ExclusivePeer& operator=(ExclusivePeer&&) = delete;
    ~ExclusivePeer() { letGo(); }

    // An ordinary holder from here on.
    void share() { EXPECT_EQ(::flock(fd_, LOCK_SH), 0) << std::strerror(errno); }
    // Closes a description of its own; leaves a borrowed one as it found it.
    void letGo() {
        // Running a second time does nothing, since fd_ is -1 after the first.
        if (fd_ < 0) return;
        if (owned_)
            ::close(fd_);
        else
            share();
        fd_ = -1;
    }

private:
    ExclusivePeer() = default;
    // The byte is written first so a later opener can tell it reached this object. LOCK_NB fails
    // at once rather than waiting if another description holds a lock, and on a borrowed
    // description flock converts the handle's own lock.
    void lock(char first) {
        EXPECT_EQ(::pwrite(fd_, &first, 1, 0), 1) << std::strerror(errno);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    }

    int fd_ = -1;
    bool owned_ = false;
};

// Every test closes and unmaps what it made: nothing may be left in the tables.
class FileMappings : public zirktest::NoLeakedKernelObjects {};

}  // namespace

// --- Creating, opening, sizes ---

TEST_F(FileMappings, CreatedMappingIsAnOwnerOnlyObjectInDevShmThatAnOpenerSees) {
    const std::string name = uniqueName("basic");
    const Created made = create(name, 4096);
    ASSERT_NE(made.handle, nullptr) << made.error;
    EXPECT_EQ(made.error, ERROR_SUCCESS);

    struct stat st {};
    ASSERT_EQ(::stat(shmPath(name).c_str(), &st), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 4096);

    char* writer = map(made.handle, FILE_MAP_ALL_ACCESS, 4096);
    ASSERT_NE(writer, nullptr) << GetLastError();
    EXPECT_EQ(writer[0], 0);
    EXPECT_EQ(writer[4095], 0) << "a new mapping is zero-filled";
    std::strcpy(writer + 100, "shared bytes");

    for (const char* spelled : {"", "Local\\"}) {
        const Created reader = open(spelled + name, FILE_MAP_READ);
        ASSERT_NE(reader.handle, nullptr) << reader.error;
        // Size 0 maps the whole 4096 bytes, so the read sees what the writer put at offset 100.
        const char* seen = map(reader.handle, FILE_MAP_READ, 0);
        ASSERT_NE(seen, nullptr) << GetLastError();
        EXPECT_STREQ(seen + 100, "shared bytes");
        EXPECT_TRUE(UnmapViewOfFile(seen));
        EXPECT_TRUE(CloseHandle(reader.handle));
    }
    EXPECT_TRUE(UnmapViewOfFile(writer));
    EXPECT_TRUE(CloseHandle(made.handle));
}

TEST_F(FileMappings, CreatingAnExistingNameOpensItKeepingItsSize) {
    const std::string name = uniqueName("existing");
    const Created first = create(name, 2 * kGranularity);
    ASSERT_NE(first.handle, nullptr) << first.error;
    char* view = map(first.handle, FILE_MAP_WRITE, 0);
    ASSERT_NE(view, nullptr);
    view[kGranularity + 5] = 'x';

    // Asking for less (16 bytes) or more (eight granules) than the existing two granules changes
    // nothing, and the call still gives a handle with ERROR_ALREADY_EXISTS.
    for (const std::uint64_t asked : {std::uint64_t{16}, std::uint64_t{8} * kGranularity}) {
        const Created again = create(name, asked);
        ASSERT_NE(again.handle, nullptr) << again.error;
        EXPECT_EQ(again.error, ERROR_ALREADY_EXISTS);
        // A view from offset 65536 sees byte 65541 as tail[5].
        const char* tail = map(again.handle, FILE_MAP_READ, 0, kGranularity);
        ASSERT_NE(tail, nullptr) << "the object kept its size of two granules, asked " << asked;
        EXPECT_EQ(tail[5], 'x');
        // 65537 bytes from offset 65536 end at 131073, one past the object's 131072 bytes.
        EXPECT_EQ(map(again.handle, FILE_MAP_READ, kGranularity + 1, kGranularity), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        UnmapViewOfFile(tail);
        CloseHandle(again.handle);
    }
    UnmapViewOfFile(view);
    CloseHandle(first.handle);
}

TEST_F(FileMappings, PrivateMappingsAreSeparateAndLeaveNothingNamed) {
    // Two unnamed objects: a write to one must not show in the other, and no file is left in
    // /dev/shm.
    const Created a = create("", 4096);
    const Created b = create("", 4096);
    ASSERT_NE(a.handle, nullptr) << a.error;
    ASSERT_NE(b.handle, nullptr) << b.error;
    EXPECT_EQ(a.error, ERROR_SUCCESS);
    char* va = map(a.handle, FILE_MAP_ALL_ACCESS, 0);
    char* vb = map(b.handle, FILE_MAP_ALL_ACCESS, 0);
    ASSERT_NE(va, nullptr);
    ASSERT_NE(vb, nullptr);
    va[0] = 1;
    EXPECT_EQ(vb[0], 0);
    UnmapViewOfFile(va);
    UnmapViewOfFile(vb);
    CloseHandle(a.handle);
    CloseHandle(b.handle);
}

TEST_F(FileMappings, BadArgumentsFailWithTheWindowsErrorAndLeaveNoHandle) {
    const std::string name = uniqueName("args");
    // 201 characters are expected to be refused for length.
    const std::string tooLong(201, 'n');
    struct Case {
        const char* what;
        std::function<HANDLE()> call;
        DWORD error;
    };
    // Each case must return null with its own error; the last asks for high DWORD 0x7FFFFFFF,
    // 0x7FFFFFFF00000000 bytes.
    const Case cases[] = {
        {"a file handle instead of INVALID_HANDLE_VALUE",
         [&] { return CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 4096, name.c_str()); },
         ERROR_INVALID_HANDLE},
        {"PAGE_WRITECOPY",
         [&] { return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, 0x08, 0, 4096, name.c_str()); },
         ERROR_INVALID_PARAMETER},
        {"size 0", [&] { return create(name, 0).handle; }, ERROR_INVALID_PARAMETER},
        {"name too long", [&] { return create(tooLong, 4096).handle; }, ERROR_FILENAME_EXCED_RANGE},
        {"open without a name", [] { return OpenFileMappingA(FILE_MAP_READ, 0, nullptr); }, ERROR_INVALID_PARAMETER},
        {"open with unknown access bits", [&] { return open(name, 0x00100000).handle; }, ERROR_INVALID_PARAMETER},
        {"open a name no one made", [&] { return open(name, FILE_MAP_READ).handle; }, ERROR_FILE_NOT_FOUND},
        {"a size /dev/shm cannot hold",
         [&] { return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0x7FFFFFFF, 0, name.c_str()); },
         ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const auto& c : cases) {
        // Cleared before each case so an error left by the one before cannot pass.
        SetLastError(0);
        EXPECT_EQ(c.call(), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // No case, including the ones given a valid name, may leave an object behind.
    EXPECT_FALSE(shmExists(name));
}

// Names come from another process: none may reach outside the flat shared-memory namespace.
TEST_F(FileMappings, NamesThatCouldLeaveTheSharedMemoryFolderAreRefused) {
    const std::string tag = uniqueName("escape");
    // Both slash kinds, a leading slash, and "Local\" with nothing after it; the empty name is
    // only opened, since create turns it into an unnamed object.
    const std::string names[] = {"../" + tag,         "..\\" + tag,       "a/../" + tag,
                                 "Global\\..\\" + tag, "Local\\../" + tag, "/" + tag,
                                 "Local\\",           ""};
    for (const auto& name : names) {
        if (!name.empty()) {
            EXPECT_EQ(create(name, 4096).handle, nullptr) << name;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << name;
        }
        EXPECT_EQ(open(name, FILE_MAP_READ).handle, nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << name;
    }
}

// --- Views ---

TEST_F(FileMappings, ViewsOutsideTheObjectOrBadlyPlacedAreRefusedBeforeAnyMapping) {
    const Created made = create(uniqueName("views"), 2 * kGranularity);
    ASSERT_NE(made.handle, nullptr);
    struct Case {
        const char* what;
        DWORD access;
        DWORD offsetHigh;
        DWORD offsetLow;
        std::size_t bytes;
        DWORD error;
    };
    // The object is 131072 bytes. "past the end" asks 65536 + 65537 = 131073; "offset at the end"
    // leaves 0 bytes; high 1 puts the offset at 4 GiB; 4096 is not a multiple of 65536; access 0,
    // bit 0x1 alone or bit 0x20 are refused as parameters.
    const Case cases[] = {
        {"one byte more than the object", FILE_MAP_READ, 0, 0, 2 * kGranularity + 1, ERROR_ACCESS_DENIED},
        {"past the end from an offset", FILE_MAP_READ, 0, kGranularity, kGranularity + 1, ERROR_ACCESS_DENIED},
        {"offset at the end", FILE_MAP_READ, 0, 2 * kGranularity, 0, ERROR_ACCESS_DENIED},
        {"offset far beyond", FILE_MAP_READ, 1, 0, 16, ERROR_ACCESS_DENIED},
        {"offset not on the granularity", FILE_MAP_READ, 0, 4096, 16, ERROR_MAPPED_ALIGNMENT},
        {"no access", 0, 0, 0, 16, ERROR_INVALID_PARAMETER},
        {"copy access only", 0x1, 0, 0, 16, ERROR_INVALID_PARAMETER},
        {"execute bit", FILE_MAP_READ | 0x20, 0, 0, 16, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(MapViewOfFile(made.handle, c.access, c.offsetHigh, c.offsetLow, c.bytes), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // A value that is no handle at all is refused before any other check.
    EXPECT_EQ(MapViewOfFile(reinterpret_cast<HANDLE>(0x1234), FILE_MAP_READ, 0, 0, 16), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The exact end is fine, and a view from an offset sees the same bytes as the whole one.
    char* whole = map(made.handle, FILE_MAP_WRITE, 2 * kGranularity);
    // Byte 65543 of the whole view is byte 7 of the view from offset 65536.
    const char* second = map(made.handle, FILE_MAP_READ, 0, kGranularity);
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(second, nullptr);
    whole[kGranularity + 7] = 'q';
    EXPECT_EQ(second[7], 'q');
    UnmapViewOfFile(second);
    UnmapViewOfFile(whole);
    CloseHandle(made.handle);
}

TEST_F(FileMappings, WriteViewsNeedAHandleThatMayWrite) {
    const std::string name = uniqueName("access");
    // A PAGE_READONLY object and a handle opened for reading are both expected to refuse every
    // access that includes writing while still allowing reading.
    const Created readOnly = create(uniqueName("ro"), 4096, PAGE_READONLY);
    const Created made = create(name, 4096);
    const Created reader = open(name, FILE_MAP_READ);
    const Created writer = open(name, FILE_MAP_WRITE);
    ASSERT_NE(readOnly.handle, nullptr);
    ASSERT_NE(reader.handle, nullptr);
    ASSERT_NE(writer.handle, nullptr);
    for (HANDLE h : {readOnly.handle, reader.handle}) {
        for (DWORD access : {FILE_MAP_WRITE, FILE_MAP_ALL_ACCESS, FILE_MAP_READ | FILE_MAP_WRITE}) {
            EXPECT_EQ(MapViewOfFile(h, access, 0, 0, 0), nullptr) << access;
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << access;
        }
        const char* view = map(h, FILE_MAP_READ, 0);
        EXPECT_NE(view, nullptr) << "reading is allowed";
        UnmapViewOfFile(view);
    }
    // A handle opened with FILE_MAP_WRITE may map for writing.
    char* view = map(writer.handle, FILE_MAP_WRITE, 0);
    ASSERT_NE(view, nullptr) << GetLastError();
    view[0] = 'w';
    UnmapViewOfFile(view);
    for (HANDLE h : {readOnly.handle, made.handle, reader.handle, writer.handle}) CloseHandle(h);
}

// Run in a child, since the fault ends it.
TEST_F(FileMappings, WritingToAReadViewFaultsAndAWriteViewIsSharedWithTheParent) {
    const Created made = create(uniqueName("fault"), 4096);
    ASSERT_NE(made.handle, nullptr);
    // Volatile so each check of the parent's view reads memory written by the child instead of a
    // cached value.
    volatile char* parentView = map(made.handle, FILE_MAP_WRITE, 0);
    ASSERT_NE(parentView, nullptr);
    struct Case {
        DWORD access;
        bool faults;
    };
    for (const Case c : {Case{FILE_MAP_READ, true}, Case{FILE_MAP_WRITE, false}, Case{FILE_MAP_ALL_ACCESS, false}}) {
        ChildProcess child([&](const ChildChannel&) {
            volatile char* view = map(made.handle, c.access, 0);
            // Exit 20 marks a failed mapping, apart from a fault or success.
            if (view == nullptr) ::_exit(20);
            std::signal(SIGSEGV, SIG_DFL);  // a sanitizer's own handler would turn the fault into an exit
            view[1] = 'c';
            ::_exit(0);
        });
        const int status = child.waitStatus();
        if (c.faults) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV)
                << "access " << c.access << " status " << status;
            // A faulting write changes nothing the parent can see.
            EXPECT_EQ(parentView[1], 0);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "access " << c.access << " status " << status;
            EXPECT_EQ(parentView[1], 'c');
            // Cleared so the next case starts from a zero byte.
            parentView[1] = 0;
        }
    }
    UnmapViewOfFile(const_cast<char*>(parentView));
    CloseHandle(made.handle);
}

TEST_F(FileMappings, UnmapWantsTheStartOfALiveView) {
    const Created made = create(uniqueName("unmap"), 4096);
    char* view = map(made.handle, FILE_MAP_READ, 0);
    ASSERT_NE(view, nullptr);
    // Null, an address inside a view, and a stack address that was never mapped are all refused
    // with ERROR_INVALID_ADDRESS.
    for (const void* address : {static_cast<const void*>(nullptr), static_cast<const void*>(view + 1),
                                static_cast<const void*>(&made)}) {
        SetLastError(0);
        EXPECT_FALSE(UnmapViewOfFile(address));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    }
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_FALSE(UnmapViewOfFile(view)) << "a second unmap of the same view";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    CloseHandle(made.handle);
}

TEST_F(FileMappings, InjectedFailuresAreReportedAndAnInjectedUnmapFailureStillUnmaps) {
    const std::string name = uniqueName("inject");
    const Created made = create(name, 4096);
    ASSERT_NE(made.handle, nullptr);
    // Each injected failure must make the next call of that function fail with the given error;
    // the plain map after the loop shows the injection was used up.
    for (const char* call : {"CreateFileMappingA", "OpenFileMappingA", "MapViewOfFile"}) {
        win32::testing::failNextCalls(call, ERROR_NOT_ENOUGH_MEMORY);
        void* result = nullptr;
        if (std::string(call) == "CreateFileMappingA") result = create(uniqueName("never"), 4096).handle;
        if (std::string(call) == "OpenFileMappingA") result = open(name, FILE_MAP_READ).handle;
        if (std::string(call) == "MapViewOfFile") result = map(made.handle, FILE_MAP_READ, 0);
        EXPECT_EQ(result, nullptr) << call;
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY) << call;
    }
    char* view = map(made.handle, FILE_MAP_READ, 0);
    ASSERT_NE(view, nullptr);
    const auto views = win32::testing::mappedViewCount();
    win32::testing::failNextCalls("UnmapViewOfFile", ERROR_INVALID_ADDRESS);
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    // The view is gone from the count although the call reported failure.
    EXPECT_EQ(win32::testing::mappedViewCount(), views - 1);
    CloseHandle(made.handle);
    EXPECT_FALSE(shmExists(name)) << "the injected failure released the view's hold too";
}

// --- Locks that a peer keeps ---

// A peer that keeps the object locked exclusively (hung while it removes it, or hostile) makes each call
// that takes a hold fail after the documented 2 s with ERROR_LOCK_VIOLATION instead of waiting for ever;
// once the peer shares the object again the same call holds it.
TEST_F(FileMappings, AnExclusiveLockAPeerKeepsFailsTheCallAfterTheBoundThenTheCallSucceeds) {
    using Clock = std::chrono::steady_clock;
    // Each refused call must take at least this long; kPatience only stops a call that would wait
    // for ever.
    constexpr auto kDocumentedBound = std::chrono::seconds(2);
    constexpr auto kPatience = std::chrono::seconds(30);  // only a call that waits for ever takes this long
    struct Case {
        const char* call;
        // The case's own handle of the object, when the call needs one.
        bool needsHandle;
        // The call's result is a view; otherwise a handle.
        bool givesView;
        std::function<void*(const std::string& name, HANDLE held)> attempt;
    };
    const Case cases[] = {
        {"OpenFileMappingA", false, false,
         [](const std::string& name, HANDLE) { return static_cast<void*>(open(name, FILE_MAP_READ).handle); }},
        {"CreateFileMappingA of an existing name", false, false,
         [](const std::string& name, HANDLE) { return static_cast<void*>(create(name, 4096).handle); }},
        {"MapViewOfFile", true, true,
         [](const std::string&, HANDLE held) { return static_cast<void*>(map(held, FILE_MAP_READ, 0)); }},
    };
    const auto release = [](const Case& c, void* made) {
        if (c.givesView)
            EXPECT_TRUE(UnmapViewOfFile(made));
        else
            EXPECT_TRUE(CloseHandle(made));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const std::string name = uniqueName("kept");
        HANDLE held = nullptr;
        // MapViewOfFile needs a handle first, so this process makes the object and the peer
        // borrows its descriptor; for the other calls the peer makes and locks the object itself.
        if (c.needsHandle) {
            held = create(name, 4096).handle;
            ASSERT_NE(held, nullptr);
        }
        ExclusivePeer peer = c.needsHandle ? ExclusivePeer::sharingDescriptionOf(name, 'p')
                                           : ExclusivePeer::makingObject(name, 'p');
        ASSERT_TRUE(platformtest::sweepToTheEnd());  // its descriptor of /dev/shm is no leak
        // Counted with the peer already in place, so any descriptor the refused call leaves open
        // shows as a difference.
        const std::size_t descriptors = openDescriptorCount();

        struct Result {
            void* made;
            DWORD error;
        };
        const auto start = Clock::now();
        // The attempt runs on another thread so the test can stop waiting after kPatience; the
        // last error is read on the same thread as the call.
        auto pending = std::async(std::launch::async, [&] {
            SetLastError(0xDEAD);
            void* made = c.attempt(name, held);
            return Result{made, GetLastError()};
        });
        if (pending.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting for the peer's lock";
            // Sharing ends the peer's exclusive lock, so the call can finish and get() below does
            // not block.
            peer.share();  // lets the call finish, so that no thread is left blocked
        }
        const Result refused = pending.get();
        const auto waited = Clock::now() - start;
        EXPECT_EQ(refused.made, nullptr);
        EXPECT_EQ(refused.error, ERROR_LOCK_VIOLATION);
        EXPECT_GE(waited, kDocumentedBound) << "a lock held for a moment is waited out";
        EXPECT_EQ(openDescriptorCount(), descriptors) << "the refused call left a descriptor open";
        // A handle or view that should not exist is released anyway so the object can still be
        // removed.
        if (refused.made != nullptr) release(c, refused.made);

        peer.share();
        SetLastError(0xDEAD);
        void* made = c.attempt(name, held);
        ASSERT_NE(made, nullptr) << GetLastError();
        // A handle result is mapped to read the first byte; a view result is read directly.
        const char* seen = c.givesView ? static_cast<const char*>(made) : map(made, FILE_MAP_READ, 0);
        ASSERT_NE(seen, nullptr) << GetLastError();
        // 'p' is the byte the peer wrote before locking, so this is the peer's object rather than
        // a new one.
        EXPECT_EQ(seen[0], 'p') << "the peer's object";
        if (!c.givesView) UnmapViewOfFile(seen);

        // The peer lets go first, so that the last close here removes the object.
        if (c.givesView) release(c, made);
        // Owned peers close their description; borrowed ones only go back to a shared lock,
        // leaving the handle's descriptor open.
        peer.letGo();
        // The case's last holder goes here: the handle the view was made from, or the handle the
        // call returned.
        EXPECT_TRUE(CloseHandle(c.givesView ? held : made));
        EXPECT_FALSE(shmExists(name));
    }
}

// --- Lifetime: the object lives while a handle or a view holds it, in any process ---

TEST_F(FileMappings, ObjectIsRemovedWithItsLastHandle) {
    // Two handles hold the object; the file stays until the second is closed and after that the
    // name no longer opens.
    const std::string name = uniqueName("handles");
    const Created made = create(name, 4096);
    const Created opened = open(name, FILE_MAP_READ);
    ASSERT_NE(opened.handle, nullptr);
    EXPECT_TRUE(CloseHandle(made.handle));
    EXPECT_TRUE(shmExists(name)) << "the second handle still holds it";
    EXPECT_TRUE(CloseHandle(opened.handle));
    EXPECT_FALSE(shmExists(name));
    EXPECT_EQ(open(name, FILE_MAP_READ).handle, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileMappings, AViewKeepsTheObjectAfterItsHandleIsClosed) {
    const std::string name = uniqueName("view-holds");
    const Created made = create(name, 4096);
    char* view = map(made.handle, FILE_MAP_WRITE, 0);
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "still here");
    EXPECT_TRUE(CloseHandle(made.handle));
    ASSERT_TRUE(shmExists(name));

    // The name still opens while only a view holds the object, and the new view sees the bytes
    // written before the handle closed.
    const Created again = open(name, FILE_MAP_READ);
    ASSERT_NE(again.handle, nullptr) << "the name still opens while the view lives";
    const char* seen = map(again.handle, FILE_MAP_READ, 0);
    EXPECT_STREQ(seen, "still here");
    UnmapViewOfFile(seen);
    CloseHandle(again.handle);

    EXPECT_TRUE(shmExists(name));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_FALSE(shmExists(name));
    // ERROR_SUCCESS rather than ERROR_ALREADY_EXISTS shows the old object was gone.
    const Created fresh = create(name, 4096);
    EXPECT_EQ(fresh.error, ERROR_SUCCESS) << "a new object under the old name";
    CloseHandle(fresh.handle);
}

TEST_F(FileMappings, AProcessThatIsKilledReleasesItsHold) {
    const std::string name = uniqueName("killed");
    // The child sends its result and then blocks on receive until it is killed, holding its handle
    // and view.
    ChildProcess child([&](const ChildChannel& parent) {
        const Created made = create(name, 4096);
        char* view = made.handle ? map(made.handle, FILE_MAP_WRITE, 0) : nullptr;
        if (view != nullptr) std::strcpy(view, "from the child");
        parent.send(view != nullptr ? ERROR_SUCCESS : GetLastError());
        parent.receive();  // held until killed
    });
    ASSERT_EQ(child.channel().receive(), ERROR_SUCCESS);

    const Created opened = open(name, FILE_MAP_READ);
    ASSERT_NE(opened.handle, nullptr) << opened.error;
    const char* seen = map(opened.handle, FILE_MAP_READ, 0);
    ASSERT_NE(seen, nullptr);
    // The child never closes or unmaps; its hold ends only by dying.
    const int status = child.kill();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_STREQ(seen, "from the child") << "the bytes outlive their maker";
    UnmapViewOfFile(seen);
    EXPECT_TRUE(shmExists(name));
    CloseHandle(opened.handle);
    // With the child dead, this close was the last hold, so the object goes.
    EXPECT_FALSE(shmExists(name)) << "the killed child's hold no longer counts";
}

// Its holders died without removing it: the next opener finds no holder and removes it, as Windows would
// have when they died.
TEST_F(FileMappings, ObjectLeftByADeadProcessIsNotFoundAndItsNameIsFree) {
    const std::string name = uniqueName("orphan");
    // Makes the object, writes 'o', reports success, and waits to be killed while holding it.
    const auto makeAndHold = [&](const ChildChannel& parent) {
        const Created made = create(name, 4096);
        char* view = made.handle ? map(made.handle, FILE_MAP_WRITE, 0) : nullptr;
        if (view != nullptr) view[0] = 'o';
        parent.send(view != nullptr ? ERROR_SUCCESS : GetLastError());
        parent.receive();
    };
    {
        ChildProcess child(makeAndHold);
        ASSERT_EQ(child.channel().receive(), ERROR_SUCCESS);
        // Killed inside the block so the child is gone before anyone looks at the name.
        child.kill();
    }
    // No one was left to remove it; the first named object of a process that started meanwhile may have.
    EXPECT_EQ(open(name, FILE_MAP_READ).handle, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(shmExists(name));

    // The same through CreateFileMappingA: a fresh, zeroed object, not the dead one.
    {
        ChildProcess child(makeAndHold);
        ASSERT_EQ(child.channel().receive(), ERROR_SUCCESS);
        child.kill();
    }
    const Created fresh = create(name, 4096);
    ASSERT_NE(fresh.handle, nullptr);
    EXPECT_EQ(fresh.error, ERROR_SUCCESS);
    const char* view = map(fresh.handle, FILE_MAP_READ, 0);
    // Zero, not the dead child's 'o': the create made a new object.
    EXPECT_EQ(view[0], 0);
    UnmapViewOfFile(view);
    CloseHandle(fresh.handle);
    EXPECT_FALSE(shmExists(name));
}

TEST_F(FileMappings, AnotherProcessSeesChangesWhileBothHoldTheObject) {
    const std::string name = uniqueName("live");
    // The child and the parent step in lockstep: each send is answered by a receive before the
    // next write, so the parent reads "first" and "second" at the matching times.
    ChildProcess child([&](const ChildChannel& parent) {
        const Created made = create(name, 4096);
        char* view = made.handle ? map(made.handle, FILE_MAP_WRITE, 0) : nullptr;
        if (view == nullptr) ::_exit(21);
        std::strcpy(view, "first");
        parent.send(ERROR_SUCCESS);
        parent.receive();
        std::strcpy(view, "second");
        parent.send(ERROR_SUCCESS);
        parent.receive();
        UnmapViewOfFile(view);
        parent.send(CloseHandle(made.handle) ? ERROR_SUCCESS : GetLastError());
        parent.receive();
    });
    const auto channel = child.channel();
    ASSERT_EQ(channel.receive(), ERROR_SUCCESS);
    const Created opened = open(name, FILE_MAP_READ);
    ASSERT_NE(opened.handle, nullptr);
    const char* seen = map(opened.handle, FILE_MAP_READ, 0);
    ASSERT_NE(seen, nullptr);
    EXPECT_STREQ(seen, "first");
    channel.send(1);
    ASSERT_EQ(channel.receive(), ERROR_SUCCESS);
    EXPECT_STREQ(seen, "second");
    channel.send(1);
    // The child's CloseHandle result comes back before the parent checks the file, so the check
    // sees the state after the child let go.
    ASSERT_EQ(channel.receive(), ERROR_SUCCESS) << "the child's CloseHandle";
    EXPECT_TRUE(shmExists(name)) << "the child let go; this process still holds it";
    // Lets the child leave its last receive and exit with 0.
    channel.send(1);
    const int status = child.waitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    UnmapViewOfFile(seen);
    CloseHandle(opened.handle);
    // This process held the last handle and view, so closing them removes the object.
    EXPECT_FALSE(shmExists(name));
}

// Creators, openers and closers of one name racing in threads: every call succeeds, every opener finds a
// complete object, and nothing is left at the end, whatever the interleaving.
TEST_F(FileMappings, RacingCreatorsAndClosersAlwaysGetACompleteObject) {
    const std::string name = uniqueName("race");
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Threads alternate: on even rounds threads 0 and 2 create while 1 and 3 open, and
                // on odd rounds the other way round.
                const bool creates = (i + t) % 2 == 0;
                HANDLE h = creates ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                        2 * kGranularity, name.c_str())
                                   : OpenFileMappingA(FILE_MAP_READ, 0, name.c_str());
                if (h == nullptr) {
                    // An opener may find no object between holders and that is allowed; a creator
                    // must always get a handle, and any other error counts.
                    if (creates || GetLastError() != ERROR_FILE_NOT_FOUND) ++failures;
                    continue;
                }
                // A view of the second granule succeeds only if the object already has its full
                // two-granule size, so a half-made object would count as a failure.
                void* view = MapViewOfFile(h, FILE_MAP_READ, 0, kGranularity, kGranularity);
                if (view == nullptr) ++failures;
                if (view != nullptr && !UnmapViewOfFile(view)) ++failures;
                if (!CloseHandle(h)) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Every handle and view was released, so no thread may leave the object behind.
    EXPECT_FALSE(shmExists(name));
}
