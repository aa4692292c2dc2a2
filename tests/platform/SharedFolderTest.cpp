// /dev/shm is shared with every user and program on the machine. What they put there (objects of other
// users, files that change size, FIFOs, folders, links, sockets, leases, heaps of leftovers) must never make a
// named call of ours fault, wait without end or take long, and our calls touch only our own user's objects.
// Cases that need a /dev/shm of their own or another user skip, saying why, where root is not had.

#include "PrivateFolderVerdict.h"
#include "SweepFinished.h"
#include "WideText.h"

#include "platform/Events.h"
#include "platform/FileMappings.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"
#include "support/ChildProcess.h"
#include "support/PrivateSharedFolder.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace win32;
using platformtest::describe;
using platformtest::widened;
using zirktest::ChildChannel;
using zirktest::ChildProcess;

namespace {

constexpr DWORD kMappingSize = 4096;

std::string eventPath(const std::string& name) { return "/dev/shm/zirk.evt.l." + name; }
std::string mappingPath(const std::string& name) { return "/dev/shm/zirk.map.l." + name; }

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A file of `size` zero bytes with `mode`, made by the calling process and held by no one.
bool makeFile(const std::string& path, off_t size, mode_t mode) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool made = ::fchmod(fd, mode) == 0 && ::ftruncate(fd, size) == 0;
    ::close(fd);
    return made;
}

// Whether the file is as its maker left it: its owner, and only zero bytes.
bool untouched(const std::string& path, uid_t owner) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != owner) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char bytes[kMappingSize] = {};
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    ::close(fd);
    for (ssize_t i = 0; i < n; ++i)
        if (bytes[i] != 0) return false;
    return n >= 0;
}

// A named call of each kind on a name, the handle closed when one came back: the last error, or 0.
struct NamedCall {
    const char* what;
    bool event;
    std::function<HANDLE(const std::string& name)> call;
};

const std::vector<NamedCall>& namedCalls() {
    static const std::vector<NamedCall> calls = {
        {"OpenEventW", true,
         [](const std::string& n) { return OpenEventW(EVENT_ALL_ACCESS, 0, widened(n).c_str()); }},
        {"CreateEventW", true, [](const std::string& n) { return CreateEventW(nullptr, 0, 0, widened(n).c_str()); }},
        {"OpenFileMappingA for reading", false,
         [](const std::string& n) { return OpenFileMappingA(FILE_MAP_READ, 0, n.c_str()); }},
        {"OpenFileMappingA for writing", false,
         [](const std::string& n) { return OpenFileMappingA(FILE_MAP_ALL_ACCESS, 0, n.c_str()); }},
        {"CreateFileMappingA read-only", false,
         [](const std::string& n) {
             return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, kMappingSize, n.c_str());
         }},
        {"CreateFileMappingA read-write", false,
         [](const std::string& n) {
             return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingSize, n.c_str());
         }},
    };
    return calls;
}

// Runs every named call on `name` (its event form or its mapping form) and reports each that does not fail
// with `error` to the parent. The number of such calls.
int expectEveryCallFails(const ChildChannel& parent, const std::string& label, const std::string& name, DWORD error) {
    int wrong = 0;
    for (const NamedCall& c : namedCalls()) {
        const HANDLE handle = c.call(name);
        const DWORD got = handle == nullptr ? GetLastError() : 0;
        if (handle != nullptr) CloseHandle(handle);
        if (got != error) {
            parent.sendText(label + ", " + c.what + ": " + (handle ? "a handle" : "error " + std::to_string(got)) +
                            ", expected error " + std::to_string(error));
            ++wrong;
        }
    }
    return wrong;
}

std::string uniqueName(const std::string& what) {
    static std::atomic<int> counter{0};
    return "zirktest." + std::to_string(::getpid()) + ".shared." + what + "." + std::to_string(counter++);
}

}  // namespace

// Another user's files under our names, one of them changing size all the time, held by no one: processes of
// a user and of root whose first named calls sweep the folder and open those names neither die nor touch
// them. Each of our calls refuses another user's object with ERROR_ACCESS_DENIED.
TEST(SharedFolder, ObjectsOfAnotherUserAreNeverTouched) {
    const auto run = zirktest::runWithPrivateSharedFolder([](const ChildChannel& parent) -> int {
        const std::vector<std::string> traps = {"trap.0666", "trap.0600", "flipping"};
        const int made = zirktest::runAsUser(zirktest::kOtherUser, [] {
            const bool all = makeFile(eventPath("trap.0666"), 64, 0666) && makeFile(eventPath("trap.0600"), 64, 0600) &&
                             makeFile(mappingPath("trap.0666"), kMappingSize, 0666) &&
                             makeFile(mappingPath("trap.0600"), kMappingSize, 0600) &&
                             makeFile(eventPath("flipping"), 64, 0666) && makeFile(mappingPath("flipping"), 64, 0666);
            return all ? 0 : 1;
        });
        if (WIFEXITED(made) && WEXITSTATUS(made) == zirktest::kCannotBecomeUser) {
            parent.sendText("skip: cannot run as another user");
            return 0;
        }
        if (made != 0) return 10;
        // The other user's files flip between an event's size and none, as fast as they can.
        const pid_t flipper = zirktest::startAsUser(zirktest::kOtherUser, [] {
            const int event = ::open(eventPath("flipping").c_str(), O_RDWR | O_CLOEXEC);
            const int mapping = ::open(mappingPath("flipping").c_str(), O_RDWR | O_CLOEXEC);
            for (off_t size = 0;; size = 64 - size) {
                (void)::ftruncate(event, size);
                (void)::ftruncate(mapping, size);
            }
            return 0;
        });

        int failures = 0;
        for (int process = 0; process < 30; ++process) {
            const uid_t user = process % 2 == 0 ? 0 : zirktest::kSecondOtherUser;
            const std::string who = user == 0 ? "root" : "a user";
            const int status = zirktest::runAsUser(user, [&] {
                int wrong = 0;
                for (const auto& trap : traps)
                    wrong += expectEveryCallFails(parent, who + ", " + trap, trap, ERROR_ACCESS_DENIED);
                return wrong == 0 && platformtest::sweepToTheEnd() ? 0 : 1;
            });
            if (status != 0) {
                parent.sendText("process " + std::to_string(process) + " of " + who + " ended with status " +
                                std::to_string(status) +
                                (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : ""));
                ++failures;
            }
        }
        ::kill(flipper, SIGKILL);
        zirktest::waitForProcess(flipper);
        for (const auto& trap : {"trap.0666", "trap.0600"}) {
            for (const auto& path : {eventPath(trap), mappingPath(trap)}) {
                if (!untouched(path, zirktest::kOtherUser)) {
                    parent.sendText(path + " was removed or written to");
                    ++failures;
                }
            }
        }
        for (const auto& path : {eventPath("flipping"), mappingPath("flipping")}) {
            if (!exists(path)) {
                parent.sendText(path + " was removed");
                ++failures;
            }
        }
        return failures == 0 ? 0 : 1;
    });
    platformtest::expectPassed(run);
}

// Under our names, anything but a regular file: every named call refuses it at once with ERROR_INVALID_HANDLE
// (a FIFO opened for reading alone would wait for a writer for ever), and leaves it where it is.
TEST(SharedFolder, NamesThatAreNoRegularFileAreRefusedAtOnce) {
    zirktest::TempFolder folder;
    const std::string target = folder.writeFile("target", std::string(kMappingSize, '\0'));
    struct Kind {
        const char* what;
        std::function<bool(const std::string& path)> make;
    };
    std::vector<int> sockets;
    const std::vector<Kind> kinds = {
        {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
        {"a folder", [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }},
        {"a symbolic link to a regular file",
         [&](const std::string& path) { return ::symlink(target.c_str(), path.c_str()) == 0; }},
        {"a socket",
         [&](const std::string& path) {
             const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
             sockets.push_back(s);
             return s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
         }},
    };
    struct Made {
        std::string what, name;
    };
    std::vector<Made> made;
    for (const Kind& kind : kinds) {
        const std::string name = uniqueName("kind");
        ASSERT_TRUE(kind.make(eventPath(name))) << kind.what << ": " << std::strerror(errno);
        ASSERT_TRUE(kind.make(mappingPath(name))) << kind.what << ": " << std::strerror(errno);
        made.push_back({kind.what, name});
    }

    // In a child, so that a call that waits for ever fails the test instead of hanging it.
    ChildProcess child([&](const ChildChannel& parent) -> int {
        int wrong = 0;
        for (const Made& m : made) wrong += expectEveryCallFails(parent, m.what, m.name, ERROR_INVALID_HANDLE);
        return wrong == 0 ? 0 : 1;
    });
    const auto result = child.finish(std::chrono::seconds(60));
    EXPECT_TRUE(result.exited && result.exitCode == 0) << describe(result);

    for (const Made& m : made) {
        for (const auto& path : {eventPath(m.name), mappingPath(m.name)}) {
            EXPECT_TRUE(exists(path)) << m.what << " " << path << " was removed";
            if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
        }
    }
    for (const int s : sockets) ::close(s);
}

// A lease that another process holds on an object (only the object's owner or root can take one) would hold
// up an open for the system's lease-break time (45 s by default): no named call waits for it. A named open
// fails with ERROR_SHARING_VIOLATION, as CreateFileW does; the sweep of a process's named calls passes over
// the object and leaves it.
TEST(SharedFolder, ALeaseHoldsUpNoNamedCall) {
    const auto run = zirktest::runWithPrivateSharedFolder([](const ChildChannel& parent) -> int {
        // Held by no one, so that the sweep opens them too: an event whose creator died before its header, and
        // a mapping whose holders died.
        if (!makeFile(eventPath("leased"), 64, 0600) || !makeFile(mappingPath("leased"), kMappingSize, 0600)) return 10;
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return 11;
        const pid_t holder = ::fork();
        if (holder == 0) {
            // A breaking lease is announced with SIGIO, which would end this process.
            ::signal(SIGIO, SIG_IGN);
            bool leased = true;
            for (const auto& path : {eventPath("leased"), mappingPath("leased")}) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                leased = leased && fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
            }
            const char word = leased ? 'y' : 'n';
            (void)::write(ready[1], &word, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char word = 'n';
        if (::read(ready[0], &word, 1) != 1 || word != 'y') {
            ::kill(holder, SIGKILL);
            zirktest::waitForProcess(holder);
            parent.sendText("skip: no lease could be taken on an object in /dev/shm here");
            return 0;
        }
        const int status = zirktest::runAsUser(0, [&] {
            const int wrong = expectEveryCallFails(parent, "leased", "leased", ERROR_SHARING_VIOLATION);
            return wrong == 0 && platformtest::sweepToTheEnd() ? 0 : 1;
        });
        ::kill(holder, SIGKILL);
        zirktest::waitForProcess(holder);
        if (!exists(eventPath("leased")) || !exists(mappingPath("leased"))) parent.sendText("a leased object was removed");
        return status == 0 && exists(eventPath("leased")) && exists(mappingPath("leased")) ? 0 : 1;
    });
    platformtest::expectPassed(run);
}

// Thousands of objects that killed processes left: a process's first named call removes only what a slice of
// time allows (on a busy machine that may be one), so that it answers as promptly as ever, and its later
// calls go on where it stopped until all are gone, however little of each slice they had the processor for.
TEST(SharedFolder, NamedCallsRemoveLeftoversASliceAtATime) {
    const auto run = zirktest::runWithPrivateSharedFolder([](const ChildChannel& parent) -> int {
        constexpr int kLeftovers = 20000;
        for (int i = 0; i < kLeftovers; ++i)
            if (!makeFile(mappingPath("left." + std::to_string(i)), 0, 0600)) return 10;
        const auto leftovers = [] {
            int count = 0;
            DIR* folder = ::opendir("/dev/shm");
            while (const dirent* entry = folder ? ::readdir(folder) : nullptr)
                count += std::strncmp(entry->d_name, "zirk.map.l.left.", 16) == 0;
            if (folder) ::closedir(folder);
            return count;
        };
        const int status = zirktest::runAsUser(0, [&] {
            const HANDLE mapping =
                CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingSize, "fresh");
            if (mapping == nullptr) return 20;
            const int afterFirst = leftovers();
            if (afterFirst == 0 || win32::testing::namedObjectSweepFinished()) {
                parent.sendText("the first named call removed all " + std::to_string(kLeftovers) + " leftovers");
                return 21;
            }
            if (!platformtest::sweepToTheEnd()) return 23;
            const int afterAll = leftovers();
            if (afterAll != 0) {
                parent.sendText(std::to_string(afterAll) + " leftovers stayed");
                return 24;
            }
            return CloseHandle(mapping) ? 0 : 25;
        });
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    });
    platformtest::expectPassed(run);
}

// Peers run as the application's user, and a process of that user may run under a strict umask: an object it
// makes is still readable and writable by the user's other processes (and by its own views, which open the
// object anew), whatever the umask took away from the mode it was made with.
TEST(SharedFolder, AnObjectMadeUnderAStrictUmaskOpensForWritingInAnotherProcessOfItsUser) {
    struct Kind {
        const char* what;
        bool event;
        std::function<HANDLE(const std::string& name)> make;
        std::function<HANDLE(const std::string& name)> open;
        // Writes through the handle as a peer does: a set, a view for writing.
        std::function<bool(HANDLE handle)> write;
    };
    const auto writeView = [](HANDLE mapping) {
        void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
        if (view == nullptr) return false;
        std::memcpy(view, "written", 8);
        return UnmapViewOfFile(view) != 0;
    };
    const Kind kinds[] = {
        {"an event", true, [](const std::string& n) { return CreateEventW(nullptr, 0, 0, widened(n).c_str()); },
         [](const std::string& n) { return OpenEventW(EVENT_ALL_ACCESS, 0, widened(n).c_str()); },
         [](HANDLE event) { return SetEvent(event) != 0; }},
        {"a mapping", false,
         [](const std::string& n) {
             return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingSize, n.c_str());
         },
         [](const std::string& n) { return OpenFileMappingA(FILE_MAP_ALL_ACCESS, 0, n.c_str()); }, writeView},
    };
    const auto run = zirktest::runWithPrivateSharedFolder([&](const ChildChannel& parent) -> int {
        int failures = 0;
        for (const Kind& kind : kinds) {
            const std::string name = uniqueName("umask");
            int made[2], done[2];
            if (::pipe2(made, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) return 10;
            // The maker holds its object until the peer is done with it.
            const pid_t maker = zirktest::startAsUser(zirktest::kOtherUser, [&] {
                ::umask(0277);
                const HANDLE handle = kind.make(name);
                const char result = handle != nullptr && kind.write(handle) ? 'm' : 'f';
                char byte = 0;
                if (::write(made[1], &result, 1) != 1 || ::read(done[0], &byte, 1) != 1) return 11;
                return handle != nullptr && CloseHandle(handle) ? 0 : 12;
            });
            char result = 0;
            if (::read(made[0], &result, 1) != 1) result = 'x';
            if (result == 'm') {
                const int peer = zirktest::runAsUser(zirktest::kOtherUser, [&] {
                    const HANDLE handle = kind.open(name);
                    if (handle == nullptr) {
                        parent.sendText(std::string(kind.what) + ": the peer's open failed with error " +
                                        std::to_string(GetLastError()));
                        return 20;
                    }
                    const bool written = kind.write(handle);
                    return CloseHandle(handle) && written ? 0 : 21;
                });
                if (peer != 0) {
                    if (WIFEXITED(peer) && WEXITSTATUS(peer) == zirktest::kCannotBecomeUser) {
                        parent.sendText("skip: cannot run as another user");
                        return 0;
                    }
                    parent.sendText(std::string(kind.what) + ": the peer ended with status " + std::to_string(peer));
                    ++failures;
                }
            } else {
                parent.sendText(std::string(kind.what) + ": its maker could not make it and write to it (" +
                                result + ")");
                ++failures;
            }
            (void)::write(done[1], "d", 1);
            const int status = zirktest::waitForProcess(maker);
            if (WIFEXITED(status) && WEXITSTATUS(status) == zirktest::kCannotBecomeUser) {
                parent.sendText("skip: cannot run as another user");
                return 0;
            }
            for (int fd : {made[0], made[1], done[0], done[1]}) ::close(fd);
            if (exists(kind.event ? eventPath(name) : mappingPath(name))) {
                parent.sendText(std::string(kind.what) + " stayed after its last holder");
                ++failures;
            }
        }
        return failures == 0 ? 0 : 1;
    });
    platformtest::expectPassed(run);
}
