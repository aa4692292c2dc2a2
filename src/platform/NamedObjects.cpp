#include "NamedObjects.h"

#include "platform/ProcessEnd.h"

#include "PosixCalls.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace win32::detail {
namespace {

constexpr const char* kShmFolder = "/dev/shm";
constexpr const char* kEventPrefix = "zirk.evt.";
constexpr const char* kMappingPrefix = "zirk.map.";

struct Hold {
    pid_t owner;
    std::string posixName;
    RemoveName removeName;
    void* context;
};

struct Holds {
    std::mutex mutex;
    std::map<int, Hold> byDescriptor;
    bool forkHandlers = false;
};

// Never destroyed: holds are let go from static destructors and from threads that run on during exit.
Holds& holds() {
    static auto* table = new Holds;
    return *table;
}

// Consistent in a child of fork, whose only thread never held the lock. The child's copies of the holds
// share the parent's open file descriptions and locks: they are the parent's, and the child only closes them.
void lockForFork() { holds().mutex.lock(); }
void unlockAfterFork() { holds().mutex.unlock(); }
void forgetInChild() {
    holds().byDescriptor.clear();
    holds().mutex.unlock();
}

// Run by the last holder, under its exclusive lock.
void removeIfLast(int fd, const Hold& hold) {
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) hold.removeName(fd, hold.context, hold.posixName);
}

// At exit, as Windows closes the handles of a process that ends: every object this process holds is let go
// by the last-holder rule. One object may be held through several descriptors (handles, views), whose
// shared locks would each keep the others from seeing the process as the last holder, so all but one let go
// first. Nothing is unmapped or closed: threads that still run may use the views and descriptors; the
// process is simply no holder any more.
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

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

void removeOrphans() {
    const auto deadline = SteadyClock::now() + kPeerLockBound;
    const int folderFd = ::open(kShmFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return;
    DIR* folder = ::fdopendir(folderFd);
    if (folder == nullptr) {
        ::close(folderFd);
        return;
    }
    while (SteadyClock::now() < deadline) {
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) break;
        const bool event = startsWith(entry->d_name, kEventPrefix);
        if (!event && !startsWith(entry->d_name, kMappingPrefix)) continue;
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        // The name is looked at without opening what it names, and only a regular file is opened, through
        // the descriptor that was looked at: a FIFO, device or symbolic link under our prefix is never
        // followed or opened.
        const UniqueFd path(::openat(folderFd, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (path.get() < 0 || ::fstat(path.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const UniqueFd fd(::open(("/proc/self/fd/" + std::to_string(path.get())).c_str(), O_RDWR | O_CLOEXEC));
        if (fd.get() < 0) continue;  // another user's, for one
        const std::string posixName = std::string("/") + entry->d_name;
        DWORD error = 0;
        if (event)
            removeEventIfOrphan(fd.get(), posixName, error);
        else
            removeMappingIfOrphan(fd.get(), posixName, error);
    }
    ::closedir(folder);
}

}  // namespace

void listHold(int fd, const std::string& posixName, RemoveName removeName, void* context) {
    auto& table = holds();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (!table.forkHandlers)
        table.forkHandlers = ::pthread_atfork(lockForFork, unlockAfterFork, forgetInChild) == 0;
    table.byDescriptor.insert_or_assign(fd, Hold{::getpid(), posixName, removeName, context});
}

void letGoOfHold(int fd) {
    if (fd < 0) return;
    auto& table = holds();
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        const auto it = table.byDescriptor.find(fd);
        if (it != table.byDescriptor.end()) {
            // A copy made by fork shares the parent's lock, so only the process that took the hold decides.
            if (it->second.owner == ::getpid()) removeIfLast(fd, it->second);
            table.byDescriptor.erase(it);
        }
    }
    ::close(fd);
}

void removeOrphansOnce() {
    static std::once_flag once;
    std::call_once(once, removeOrphans);
}

}  // namespace win32::detail

void win32::letGoOfNamedObjectsAtProcessEnd() { detail::letGoOfEverything(); }

namespace {
__attribute__((destructor)) void letGoOfNamedObjectsAtExit() { win32::letGoOfNamedObjectsAtProcessEnd(); }
}  // namespace
