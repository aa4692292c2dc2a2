#include "NamedObjects.h"

#include "platform/Forks.h"
#include "platform/ProcessEnd.h"
#include "platform/TestControl.h"

#include "PosixCalls.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace win32::detail {
namespace {

constexpr const char* kEventPrefix = "zirk.evt.";
constexpr const char* kMappingPrefix = "zirk.map.";

// A named call pays at most this much for the sweep, far below the shortest time-out a peer's request has
// (50 ms), so that a process's first calls stay prompt however much was left in /dev/shm.
constexpr std::chrono::milliseconds kSweepSlice{5};
// And all the slices of a process together look at no more names than this, so that a folder that keeps
// filling costs no more. A count rather than a time: on a busy machine a slice gets through few names, and the
// sweep must still get as far as on an idle one.
constexpr std::size_t kSweepNames = 200'000;

// The descriptor `pathFd` (from O_PATH | O_NOFOLLOW) opened for `access`, when it is a regular file of this
// user; the open never waits for another process's lease.
int openOwnRegularFile(int pathFd, int access, DWORD& error) {
    struct stat st {};
    if (::fstat(pathFd, &st) != 0) {
        error = errorOfErrno(errno);
        return -1;
    }
    // A FIFO, device, folder or link is not one of our objects, and is never opened or followed.
    if (!S_ISREG(st.st_mode)) {
        error = ERROR_INVALID_HANDLE;
        return -1;
    }
    // Other users share the folder: their files are never touched, even where this process could open them.
    if (st.st_uid != ::geteuid()) {
        error = ERROR_ACCESS_DENIED;
        return -1;
    }
    return reopenObject(pathFd, access, error);
}

// ---- Holds -------------------------------------------------------------------------------------------------

struct Hold {
    pid_t owner;
    std::string posixName;
    RemoveName removeName;
};

struct Holds {
    std::mutex mutex;
    std::map<int, Hold> byDescriptor;
    // While a fork is under way: for each of the process's holds, a descriptor of its own that the child
    // puts in the hold's place (-1 where none could be made).
    std::vector<std::pair<int, int>> forChild;
};

// Never destroyed: holds are let go from static destructors and from threads that run on during exit.
Holds& holds() {
    static auto* table = new Holds;
    return *table;
}

// Run by the last holder, under its exclusive lock.
void removeIfLast(int fd, const Hold& hold) {
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) hold.removeName(fd, hold.posixName);
}

// At the end of the process, as Windows closes the handles of a process that ends: every object this process
// holds is let go by the last-holder rule. One object may be held through several descriptors (handles,
// views), whose shared locks would each keep the others from seeing the process as the last holder, so all
// but one let go first. Nothing is unmapped or closed: threads that still run may use the views and
// descriptors; the process is simply no holder any more.
void letGoOfEverything() {
    auto& table = holds();
    // Taken only around non-blocking calls; a thread stopped inside (exit from a signal handler) is not
    // waited for past the bound.
    const auto deadline = SteadyClock::now() + kPeerLockBound;
    RetryPause pause;
    while (!table.mutex.try_lock()) {
        if (SteadyClock::now() >= deadline) return;
        pause.sleep();
    }
    std::lock_guard<std::mutex> lock(table.mutex, std::adopt_lock);
    const pid_t self = ::getpid();
    using Object = std::tuple<dev_t, ino_t>;
    std::map<Object, std::vector<int>> byObject;
    for (const auto& [fd, hold] : table.byDescriptor) {
        struct stat st {};
        if (hold.owner == self && ::fstat(fd, &st) == 0) byObject[Object(st.st_dev, st.st_ino)].push_back(fd);
    }
    for (const auto& [object, descriptors] : byObject) {
        for (std::size_t i = 0; i + 1 < descriptors.size(); ++i) flockRetrying(descriptors[i], LOCK_UN);
        const int last = descriptors.back();
        removeIfLast(last, table.byDescriptor.at(last));
        flockRetrying(last, LOCK_UN);
    }
    table.byDescriptor.clear();
}

// A descriptor of the same object with a shared lock of its own, for a child about to be forked.
int descriptorForChild(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    DWORD error = 0;
    const int copy = flags < 0 ? -1 : reopenObject(fd, flags & O_ACCMODE, error);
    if (copy < 0) return -1;
    if (flockRetrying(copy, LOCK_SH | LOCK_NB) != 0) {
        ::close(copy);
        return -1;
    }
    return copy;
}

// A child of fork holds what it inherits, as a Windows child holds the handles it inherits: each of its
// descriptors must carry a lock of its own, or the parent's exit would find itself the last holder of what
// the child still uses. The descriptors are made before the fork, so that the child's lock exists at every
// instant; the child puts each in its hold's place and owns the holds. All three run under the table's lock.
void prepareHoldsForFork() {
    auto& table = holds();
    const pid_t self = ::getpid();
    table.forChild.clear();
    for (const auto& [fd, hold] : table.byDescriptor)
        if (hold.owner == self) table.forChild.emplace_back(fd, descriptorForChild(fd));
}

void holdsAfterForkInParent() {
    auto& table = holds();
    for (const auto& [fd, copy] : table.forChild)
        if (copy >= 0) ::close(copy);  // the child's copy keeps it and its lock
    table.forChild.clear();
}

void holdsAfterForkInChild() {
    auto& table = holds();
    const pid_t self = ::getpid();
    for (const auto& [fd, copy] : table.forChild) {
        if (copy < 0) continue;  // shares the parent's lock: only the parent decides about that one
        const auto it = table.byDescriptor.find(fd);
        if (it != table.byDescriptor.end() && ::dup3(copy, fd, O_CLOEXEC) == fd) it->second.owner = self;
        ::close(copy);
    }
    table.forChild.clear();
}

const bool holdsTakePartInForks = takePartInForks(
    {ForkOrder::Holds, &holds().mutex, false, prepareHoldsForFork, holdsAfterForkInParent, holdsAfterForkInChild});

// ---- The sweep ---------------------------------------------------------------------------------------------

struct Sweep {
    std::mutex mutex;
    std::atomic<bool> finished{false};
    DIR* folder = nullptr;  // where the last slice stopped
    bool started = false;
    std::size_t looked = 0;  // names read from the folder so far
};

Sweep& sweep() {
    static auto* state = new Sweep;
    return *state;
}

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

void finishSweep(Sweep& s) {
    if (s.folder != nullptr) ::closedir(s.folder);
    s.folder = nullptr;
    s.finished.store(true, std::memory_order_release);
}

// One name of the folder: removed when it is an object of this user that no live process holds.
void sweepEntry(const dirent& entry) {
    const bool event = startsWith(entry.d_name, kEventPrefix);
    if (!event && !startsWith(entry.d_name, kMappingPrefix)) return;
    if (entry.d_type != DT_REG && entry.d_type != DT_UNKNOWN) return;
    const std::string posixName = std::string("/") + entry.d_name;
    DWORD error = 0;
    const UniqueFd fd(openObject(posixName, event ? O_RDWR : O_RDONLY, error));
    if (fd.get() < 0) return;
    if (event)
        removeEventIfOrphan(fd.get(), posixName, error);
    else
        removeMappingIfOrphan(fd.get(), posixName, error);
}

// A fork waits for the slice under way (it takes the sweep's lock), so that no child inherits a descriptor
// locked by the sweep. A child is a process of its own and sweeps from the start; the folder's position is
// the parent's.
void sweepAfterForkInChild() {
    auto& s = sweep();
    if (s.folder != nullptr) ::closedir(s.folder);
    s.folder = nullptr;
    s.started = false;
    s.looked = 0;
    s.finished.store(false, std::memory_order_relaxed);
}

const bool sweepTakesPartInForks =
    takePartInForks({ForkOrder::Sweep, &sweep().mutex, false, nullptr, nullptr, sweepAfterForkInChild});

}  // namespace

std::string objectPath(const std::string& posixName) { return kShmFolder + posixName; }

int reopenObject(int fd, int access, DWORD& error) {
    const int copy = ::open(descriptorPath(fd).c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (copy < 0) error = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : errorOfErrno(errno);
    return copy;
}

int openObject(const std::string& posixName, int access, DWORD& error) {
    const UniqueFd path(::open(objectPath(posixName).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (path.get() < 0) {
        error = errorOfErrno(errno);
        return -1;
    }
    return openOwnRegularFile(path.get(), access, error);
}

Made makeObject(const std::string& posixName, const std::function<int(int fd)>& fill, DWORD (*errorOf)(int),
                DWORD lockKept, SteadyClock::time_point deadline, UniqueFd& fd, DWORD& error) {
    UniqueFd made(::open(kShmFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (made.get() < 0 || ::fchmod(made.get(), 0600) != 0) {
        error = errorOf(errno);
        return Made::Failed;
    }
    if (flockUntil(made.get(), LOCK_SH, deadline) != 0) {
        error = errno == EWOULDBLOCK ? lockKept : errorOf(errno);
        return Made::Failed;
    }
    if (const int failure = fill(made.get()); failure != 0) {
        error = errorOf(failure);
        return Made::Failed;
    }
    if (!posixName.empty()) {
        // Linked as one entry of the folder, by its name without the leading "/": the name never becomes part
        // of a path.
        const UniqueFd folder(::open(kShmFolder, O_DIRECTORY | O_PATH | O_CLOEXEC));
        if (folder.get() < 0 || ::linkat(AT_FDCWD, descriptorPath(made.get()).c_str(), folder.get(),
                                         posixName.c_str() + 1, AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) return Made::NameTaken;
            error = errorOf(errno);
            return Made::Failed;
        }
    }
    fd = std::move(made);
    return Made::Named;
}

bool nameDenotes(int fd, const std::string& posixName) {
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
    if (::lstat(objectPath(posixName).c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void removeNameOf(int fd, const std::string& posixName) {
    if (nameDenotes(fd, posixName)) ::unlink(objectPath(posixName).c_str());
}

void listHold(int fd, const std::string& posixName, RemoveName removeName) {
    auto& table = holds();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.byDescriptor.insert_or_assign(fd, Hold{::getpid(), posixName, removeName});
}

void letGoOfHold(int fd) {
    if (fd < 0) return;
    auto& table = holds();
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        const auto it = table.byDescriptor.find(fd);
        if (it != table.byDescriptor.end()) {
            // A hold the child could not get a lock of its own for shares the parent's: the parent decides.
            if (it->second.owner == ::getpid()) removeIfLast(fd, it->second);
            table.byDescriptor.erase(it);
        }
    }
    ::close(fd);
}

void removeSomeOrphans() {
    auto& s = sweep();
    if (s.finished.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
    if (!lock.owns_lock() || s.finished.load(std::memory_order_relaxed)) return;
    const auto start = SteadyClock::now();
    if (!s.started) {
        s.started = true;
        s.folder = ::opendir(kShmFolder);
        if (s.folder == nullptr) return finishSweep(s);
    }
    // At least one name per call, however long the call waited for the processor.
    do {
        const dirent* entry = ::readdir(s.folder);
        if (entry == nullptr) return finishSweep(s);
        sweepEntry(*entry);
        if (++s.looked == kSweepNames) return finishSweep(s);
    } while (SteadyClock::now() - start < kSweepSlice);
}

}  // namespace win32::detail

void win32::letGoOfNamedObjectsAtProcessEnd() { detail::letGoOfEverything(); }

bool win32::testing::namedObjectSweepFinished() {
    return detail::sweep().finished.load(std::memory_order_acquire);
}

namespace {
__attribute__((destructor)) void letGoOfNamedObjectsAtExit() { win32::letGoOfNamedObjectsAtProcessEnd(); }
}  // namespace
