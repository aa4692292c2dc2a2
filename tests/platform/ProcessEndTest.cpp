// What a process leaves in /dev/shm when it ends. One that exits lets go of every named object it still
// holds, as Windows closes the handles of a process that ends. One that is killed cannot: its objects are
// removed by the named calls of the next process, which remove every object of its user that no live process
// holds.

#include "PrivateFolderVerdict.h"
#include "WideText.h"
#include "d3d11/D3D11Fixture.h"

#include "platform/Events.h"
#include "platform/FileMappings.h"
#include "platform/Kernel.h"
#include "support/ChildProcess.h"
#include "support/PrivateSharedFolder.h"
#include "support/SanitizerRepetitions.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace win32;
using zirktest::ChildChannel;
using zirktest::ChildOptions;
using zirktest::ChildProcess;
using platformtest::widened;

namespace {

constexpr std::size_t kMappingSize = 4096;

std::string uniqueTag(const std::string& what) {
    static std::atomic<int> counter{0};
    return "zirktest." + std::to_string(::getpid()) + ".end." + what + "." + std::to_string(counter++);
}

std::string eventPath(const std::string& tag) { return "/dev/shm/zirk.evt.l." + tag; }
std::string mappingPath(const std::string& tag) { return "/dev/shm/zirk.map.l." + tag; }
std::string texturePath(std::uint64_t handle) {
    char name[64];
    std::snprintf(name, sizeof name, "/dev/shm/zirk.map.l.zirk.tex.%016llx", static_cast<unsigned long long>(handle));
    return name;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether some open file description holds a lock on the object: one of its own cannot take it exclusively.
bool held(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// Every way a process holds a named object, several at once where it can: two handles of one event, two
// handles and two views of one mapping, and a shared texture (a mapping and its view). None is let go.
struct Holdings {
    std::string event;
    std::string mapping;
    std::uint64_t texture = 0;

    std::vector<std::string> paths() const { return {eventPath(event), mappingPath(mapping), texturePath(texture)}; }
};

// Never released, as by an application that forgets them; reachable, so that a leak check at exit does not
// count them.
struct Forgotten {
    ID3D11Device* device = nullptr;
    ID3D11Texture2D* texture = nullptr;
} forgotten;

// In a child: takes the holdings and tells the parent the texture's handle. False when a call failed.
bool holdEverything(const Holdings& h, const ChildChannel& parent, void** viewOut = nullptr) {
    const std::u16string event = widened(h.event);
    if (CreateEventW(nullptr, 0, 0, event.c_str()) == nullptr || OpenEventW(EVENT_ALL_ACCESS, 0, event.c_str()) == nullptr)
        return false;
    const HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingSize, h.mapping.c_str());
    const HANDLE again = OpenFileMappingA(FILE_MAP_ALL_ACCESS, 0, h.mapping.c_str());
    void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
    if (again == nullptr || view == nullptr || MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0) == nullptr) return false;
    if (viewOut != nullptr) *viewOut = view;

    auto device = zirktest::makeDevice();
    auto d = zirktest::textureDesc(4, 4);
    d.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
    ComRef<ID3D11Texture2D> texture;
    HANDLE shared = nullptr;
    if (device->CreateTexture2D(&d, nullptr, texture.ReleaseAndGetAddressOf()) != S_OK ||
        texture.As<IDXGIResource>()->GetSharedHandle(&shared) != S_OK)
        return false;
    forgotten.device = device.Detach();
    forgotten.texture = texture.Detach();
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(shared));
    parent.send(static_cast<std::uint32_t>(value));
    parent.send(static_cast<std::uint32_t>(value >> 32));
    return true;
}

// The parent's side: the texture's handle from the child.
bool receiveTexture(const ChildProcess& child, Holdings& h) {
    std::uint32_t low = 0, high = 0;
    if (!child.channel().receive(low) || !child.channel().receive(high)) return false;
    h.texture = (std::uint64_t{high} << 32) | low;
    return true;
}

Holdings newHoldings() { return {uniqueTag("event"), uniqueTag("mapping"), 0}; }

}  // namespace

// A child that ends through exit (as at the end of main) while it still holds everything leaves nothing,
// also while threads of its own still wait on the event and read the view. An object that another process
// holds too stays until that holder lets go.
TEST(ProcessEnd, AProcessThatExitsLetsGoOfEverythingItHolds) {
    struct Case {
        const char* what;
        bool busyThreads;
        bool parentHoldsToo;
    };
    const Case cases[] = {
        {"everything held at exit", false, false},
        {"threads still wait on the event and read the view during exit", true, false},
        {"the parent holds the event and the mapping too", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Holdings h = newHoldings();
        ChildOptions options;
        options.normalExit = true;
        ChildProcess child(
            [&](const ChildChannel& parent) -> int {
                void* view = nullptr;
                if (!holdEverything(h, parent, &view)) return 10;
                if (c.busyThreads) {
                    const std::u16string name = widened(h.event);
                    const HANDLE event = OpenEventW(EVENT_ALL_ACCESS, 0, name.c_str());
                    std::thread([event] { WaitForSingleObject(event, INFINITE); }).detach();
                    std::thread([view] {
                        for (;;) (void)*static_cast<volatile unsigned char*>(view);
                    }).detach();
                }
                parent.receive();  // until the parent has looked
                return 0;
            },
            options);
        Holdings seen = h;
        ASSERT_TRUE(receiveTexture(child, seen));
        for (const auto& path : seen.paths()) EXPECT_TRUE(held(path)) << path;

        HANDLE event = nullptr, mapping = nullptr;
        if (c.parentHoldsToo) {
            event = OpenEventW(EVENT_ALL_ACCESS, 0, widened(h.event).c_str());
            mapping = OpenFileMappingA(FILE_MAP_READ, 0, h.mapping.c_str());
            ASSERT_NE(event, nullptr);
            ASSERT_NE(mapping, nullptr);
        }
        EXPECT_EQ(child.wait(), 0);
        if (c.parentHoldsToo) {
            EXPECT_TRUE(exists(eventPath(h.event))) << "the parent still holds it";
            EXPECT_TRUE(exists(mappingPath(h.mapping))) << "the parent still holds it";
            EXPECT_TRUE(CloseHandle(event));
            EXPECT_TRUE(CloseHandle(mapping));
        }
        for (const auto& path : seen.paths()) EXPECT_FALSE(exists(path)) << path << " outlived its last holder";
    }
}

// A forked child shares its parent's open file descriptions and with them the parent's locks: when it
// exits, the parent's holds stay as they were.
TEST(ProcessEnd, AForkedChildThatExitsLeavesItsParentsHoldsAlone) {
    const Holdings h = newHoldings();
    const HANDLE event = CreateEventW(nullptr, 0, 0, widened(h.event).c_str());
    const HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingSize, h.mapping.c_str());
    ASSERT_NE(event, nullptr);
    ASSERT_NE(mapping, nullptr);
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);

    ChildOptions options;
    options.normalExit = true;
    ChildProcess child([](const ChildChannel&) { return 0; }, options);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(held(eventPath(h.event)));
    EXPECT_TRUE(held(mappingPath(h.mapping)));

    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(CloseHandle(mapping));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_FALSE(exists(eventPath(h.event)));
    EXPECT_FALSE(exists(mappingPath(h.mapping)));
}

// A child killed while it holds everything leaves its objects; the named calls of the next process remove
// them, and only what no live process holds and is one of ours: an object a live process holds (also
// one it keeps locked exclusively), a new event whose creator has not locked it yet, an object that is not an
// event, and names that are no regular file stay. An event left without a size long ago goes.
TEST(ProcessEnd, AKilledProcessLeavesItsObjectsToTheNextProcessesFirstNamedObject) {
    const Holdings killed = newHoldings();
    ChildProcess victim([&](const ChildChannel& parent) -> int {
        if (!holdEverything(killed, parent)) return 10;
        parent.receive();  // held until killed
        return 0;
    });
    Holdings seen = killed;
    ASSERT_TRUE(receiveTexture(victim, seen));

    // Started before the kill, so that its own first named calls come before the orphans.
    const Holdings live = newHoldings();
    ChildProcess holder([&](const ChildChannel& parent) -> int {
        const HANDLE event = CreateEventW(nullptr, 0, 0, widened(live.event).c_str());
        const HANDLE mapping =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingSize, live.mapping.c_str());
        if (event == nullptr || mapping == nullptr) return 10;
        parent.send(1);
        parent.receive();
        CloseHandle(mapping);
        CloseHandle(event);
        return 0;
    });
    ASSERT_EQ(holder.channel().receive(), 1u);
    const int status = victim.kill();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    // Objects this test makes by hand, as peers (or crashed ones) leave them.
    struct Raw {
        const char* what;
        std::string path;
        bool stays;
    };
    const std::string unfinished = eventPath(uniqueTag("unfinished")), abandoned = eventPath(uniqueTag("abandoned")),
                      foreign = eventPath(uniqueTag("foreign")), fifo = eventPath(uniqueTag("fifo")),
                      link = mappingPath(uniqueTag("link")), locked = mappingPath(uniqueTag("locked"));
    const std::vector<Raw> raws = {{"a new event its creator has not locked yet", unfinished, true},
                                   {"an event left without a size long ago", abandoned, false},
                                   {"an object with another header", foreign, true},
                                   {"a FIFO", fifo, true},
                                   {"a symbolic link to an object no one holds", link, true},
                                   {"an object a live peer keeps locked exclusively", locked, true}};
    const int unfinishedFd = ::open(unfinished.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(unfinishedFd, 0);
    ::close(unfinishedFd);
    const int abandonedFd = ::open(abandoned.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(abandonedFd, 0);
    const timespec longAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::futimens(abandonedFd, longAgo), 0);
    ::close(abandonedFd);
    const int foreignFd = ::open(foreign.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const std::vector<char> otherHeader = {'Z', 'M', 'A', 'P', 1, 0, 0, 0};
    ASSERT_EQ(::pwrite(foreignFd, otherHeader.data(), otherHeader.size(), 0), static_cast<ssize_t>(otherHeader.size()));
    ASSERT_EQ(::ftruncate(foreignFd, 64), 0);
    ::close(foreignFd);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    zirktest::TempFolder folder;
    const std::string target = folder.writeFile("target", "no one holds this");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // Made complete and locked before it is named, so that no other process removes it in between.
    const int lockedFd = ::open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lockedFd, 0);
    ASSERT_EQ(::flock(lockedFd, LOCK_EX), 0);
    ASSERT_EQ(::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(lockedFd)).c_str(), AT_FDCWD, locked.c_str(),
                       AT_SYMLINK_FOLLOW),
              0);

    // The sweep gives up after 2 s, which a process kept off the processor can reach: another one sweeps again.
    const auto killedObjectsLeft = [&] {
        const auto paths = seen.paths();
        return std::any_of(paths.begin(), paths.end(), [](const std::string& path) { return exists(path); });
    };
    for (int attempt = 0; attempt < 5 && (attempt == 0 || killedObjectsLeft()); ++attempt) {
        ChildProcess next([](const ChildChannel&) -> int {
            ::execl(ZIRK_FIRST_NAMED_OBJECT, ZIRK_FIRST_NAMED_OBJECT, static_cast<char*>(nullptr));
            return 20;
        });
        EXPECT_EQ(next.wait(), 0);
    }

    for (const auto& path : seen.paths()) EXPECT_FALSE(exists(path)) << path << " of the killed process";
    EXPECT_TRUE(exists(eventPath(live.event))) << "held by a live process";
    EXPECT_TRUE(exists(mappingPath(live.mapping))) << "held by a live process";
    for (const Raw& raw : raws) EXPECT_EQ(exists(raw.path), raw.stays) << raw.what;
    EXPECT_TRUE(exists(target)) << "the link was not followed";

    holder.channel().send(1);
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_FALSE(exists(eventPath(live.event)));
    EXPECT_FALSE(exists(mappingPath(live.mapping)));
    ::close(lockedFd);
    for (const Raw& raw : raws) ::unlink(raw.path.c_str());
}

namespace {

// Waits up to the patience of a child for a byte on `fd`: the byte, or -1 when the other end closed or said
// nothing.
int receiveByte(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(zirktest::kChildPatience).count())) != 1) return -1;
    unsigned char byte = 0;
    return ::read(fd, &byte, 1) == 1 ? byte : -1;
}

bool sendByte(int fd, unsigned char byte) { return ::write(fd, &byte, 1) == 1; }

}  // namespace

// A child made by fork holds what it inherits, as a Windows child holds the handles it inherits, until it
// closes them or ends: its parent's exit, or its parent's closing of every handle, removes nothing, so a new
// process opens both objects and the child still sees a set of the event. When the child ends, they go.
TEST(ProcessEnd, AForkedChildHoldsWhatItInheritsUntilItEnds) {
    struct Case {
        const char* what;
        bool parentClosesFirst;
    };
    const Case cases[] = {{"the parent exits holding everything", false},
                          {"the parent closes every handle, then exits", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Holdings h = newHoldings();
        int toTest[2], toChild[2];
        ASSERT_EQ(::pipe2(toTest, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
        const pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            ::close(toTest[0]);
            ::close(toChild[1]);
            const HANDLE event = CreateEventW(nullptr, 0, 0, widened(h.event).c_str());
            const HANDLE mapping =
                CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingSize, h.mapping.c_str());
            void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
            if (event == nullptr || view == nullptr) ::_exit(10);
            std::memcpy(view, "made by the parent", 19);
            if (::fork() == 0) {
                // The child: waits on the inherited event for the test's set, then ends through exit.
                if (receiveByte(toChild[0]) != 'w') ::_exit(20);
                const DWORD waited = WaitForSingleObject(event, 30000);
                sendByte(toTest[1], waited == WAIT_OBJECT_0 ? 's' : 't');
                if (receiveByte(toChild[0]) != 'e') ::_exit(21);
                std::exit(0);
            }
            if (c.parentClosesFirst &&
                (!UnmapViewOfFile(view) || !CloseHandle(mapping) || !CloseHandle(event)))
                ::_exit(11);
            std::exit(0);
        }
        ::close(toTest[1]);
        ::close(toChild[0]);
        const int parentStatus = zirktest::waitForProcess(parent);
        ASSERT_TRUE(WIFEXITED(parentStatus) && WEXITSTATUS(parentStatus) == 0) << parentStatus;

        // A child still waiting ends by itself when the test has gone (its reads give up after the patience).
        const HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, 0, h.mapping.c_str());
        ASSERT_NE(mapping, nullptr) << "error " << GetLastError() << ": the child still holds it";
        const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
        ASSERT_NE(view, nullptr);
        EXPECT_STREQ(static_cast<const char*>(view), "made by the parent");
        const HANDLE event = OpenEventW(EVENT_ALL_ACCESS, 0, widened(h.event).c_str());
        ASSERT_NE(event, nullptr) << "error " << GetLastError() << ": the child still holds it";
        ASSERT_TRUE(sendByte(toChild[1], 'w'));
        EXPECT_TRUE(SetEvent(event));
        EXPECT_EQ(receiveByte(toTest[0]), 's') << "the child saw the set of the event it holds";
        EXPECT_TRUE(UnmapViewOfFile(view));
        EXPECT_TRUE(CloseHandle(mapping));
        EXPECT_TRUE(CloseHandle(event));
        EXPECT_TRUE(held(eventPath(h.event)));
        EXPECT_TRUE(held(mappingPath(h.mapping)));

        ASSERT_TRUE(sendByte(toChild[1], 'e'));
        EXPECT_EQ(receiveByte(toTest[0]), -1) << "the child ended";
        EXPECT_FALSE(exists(eventPath(h.event))) << "went with the child, its last holder";
        EXPECT_FALSE(exists(mappingPath(h.mapping))) << "went with the child, its last holder";
        ::close(toTest[0]);
        ::close(toChild[1]);
    }
}

// Names removed by hand (as users did before processes removed what others left), or moved away to another
// name, and given to new objects: the old objects' last holder, closing or exiting, leaves the new objects
// their names. A moved object is still linked, so only the name's inode tells it from the new one.
TEST(ProcessEnd, ALastHolderRemovesANameOnlyWhileItNamesItsObject) {
    struct Case {
        const char* what;
        bool event;
        bool byExit;
        bool moved;  // renamed away (mv) rather than removed (rm)
    };
    const Case cases[] = {{"an event removed, let go by a close", true, false, false},
                          {"an event removed, let go by an exit", true, true, false},
                          {"a mapping removed, let go by a close", false, false, false},
                          {"a mapping removed, let go by an exit", false, true, false},
                          {"an event moved away, let go by a close", true, false, true},
                          {"a mapping moved away, let go by an exit", false, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = uniqueTag("renamed");
        const std::string path = c.event ? eventPath(name) : mappingPath(name);
        // Outside our names, so that no sweep takes it; removed by the test at the end.
        const std::string movedPath = "/dev/shm/" + name + ".moved";
        const auto make = [&]() -> HANDLE {
            return c.event ? CreateEventW(nullptr, 0, 0, widened(name).c_str())
                           : CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingSize,
                                                name.c_str());
        };
        const auto open = [&]() -> HANDLE {
            return c.event ? OpenEventW(EVENT_ALL_ACCESS, 0, widened(name).c_str())
                           : OpenFileMappingA(FILE_MAP_READ, 0, name.c_str());
        };

        // The new object's holder, forked before the old object is made so that it never holds the old one
        // (a forked child holds what it inherits): it makes the new object when told.
        ChildProcess newHolder([&](const ChildChannel& parent) -> int {
            if (parent.receive() != 1) return 12;
            const HANDLE made = make();
            if (made == nullptr || GetLastError() != ERROR_SUCCESS) return 10;
            parent.send(1);
            parent.receive();
            return CloseHandle(made) ? 0 : 11;
        });

        // The old object's holder: this process, or a child that exits.
        HANDLE old = nullptr;
        ChildOptions exiting;
        exiting.normalExit = true;
        std::unique_ptr<ChildProcess> oldHolder;
        if (c.byExit) {
            oldHolder = std::make_unique<ChildProcess>(
                [&](const ChildChannel& parent) -> int {
                    if (make() == nullptr) return 10;
                    parent.send(1);
                    parent.receive();
                    return 0;
                },
                exiting);
            ASSERT_EQ(oldHolder->channel().receive(), 1u);
        } else {
            old = make();
            ASSERT_NE(old, nullptr);
        }
        if (c.moved) {
            ASSERT_EQ(::rename(path.c_str(), movedPath.c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(path.c_str()), 0);
        }
        newHolder.channel().send(1);
        ASSERT_EQ(newHolder.channel().receive(), 1u);

        if (c.byExit) {
            oldHolder->channel().send(1);
            EXPECT_EQ(oldHolder->wait(), 0);
        } else
            EXPECT_TRUE(CloseHandle(old));
        const HANDLE opened = open();
        EXPECT_NE(opened, nullptr) << "error " << GetLastError() << ": the new object lost its name";
        EXPECT_TRUE(opened == nullptr || CloseHandle(opened));

        newHolder.channel().send(1);
        EXPECT_EQ(newHolder.wait(), 0);
        EXPECT_FALSE(exists(path)) << "went with its last holder";
        if (c.moved) {
            EXPECT_EQ(::unlink(movedPath.c_str()), 0) << "the old object stays under the name it was moved to";
        }
    }
}

// A last holder killed between marking its event dead and removing the name leaves an object that no one
// holds: the next open, create or look of a new process removes it, and the name is usable at once.
TEST(ProcessEnd, AnEventMarkedDeadThatNoOneHoldsIsRemovedByTheNextLook) {
    struct Case {
        const char* what;
        std::function<void(const std::string& name)> look;
    };
    const Case cases[] = {
        {"an open of its name",
         [](const std::string& name) {
             EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, 0, widened(name).c_str()), nullptr);
             EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
         }},
        {"a create of its name",
         [](const std::string& name) {
             const HANDLE event = CreateEventW(nullptr, 0, 0, widened(name).c_str());
             ASSERT_NE(event, nullptr) << GetLastError();
             EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "a new event";
             EXPECT_TRUE(CloseHandle(event));
         }},
        {"the look of a new process's named calls",
         [](const std::string&) {
             ChildProcess next([](const ChildChannel&) -> int {
                 ::execl(ZIRK_FIRST_NAMED_OBJECT, ZIRK_FIRST_NAMED_OBJECT, static_cast<char*>(nullptr));
                 return 20;
             });
             EXPECT_EQ(next.wait(), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = uniqueTag("dead");
        // A complete event, marked dead by its last holder, which then died: made whole before it is named.
        const int fd = ::open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::uint32_t header[16] = {0x5456455Au, 1, 0, 0, 1};
        ASSERT_EQ(::pwrite(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
        ASSERT_EQ(::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD,
                           eventPath(name).c_str(), AT_SYMLINK_FOLLOW),
                  0);
        ::close(fd);
        c.look(name);
        EXPECT_FALSE(exists(eventPath(name)));
    }
}

// Processes that create and close one event in a loop, killed at random points (of creation above all, which
// is most of their work): the next create of the name makes a new event at once, whatever the kill left, since
// an event gets its name only once it is complete and held.
TEST(ProcessEnd, ACreatorKilledAtAnyPointLeavesTheEventsNameFree) {
    // Each kill waits for the processor several times (the fork, the creator's start, the sleep, the reaping),
    // so on a loaded machine it costs far more than its work: fewer kills under a sanitizer still spread over
    // the steps of a create under its checks.
    constexpr int kKills = zirktest::repetitions(300, 60, 30);
    const auto run = zirktest::runWithPrivateSharedFolder([](const ChildChannel& test) -> int {
        const std::u16string name = widened("zirktest.killed-creator");
        std::minstd_rand random(4242);
        for (int kill = 0; kill < kKills; ++kill) {
            int started[2];
            if (::pipe2(started, O_CLOEXEC) != 0) return 10;
            const pid_t creator = ::fork();
            if (creator < 0) return 11;
            if (creator == 0) {
                for (bool told = false;; told = true) {
                    if (const HANDLE event = CreateEventW(nullptr, 0, 0, name.c_str())) CloseHandle(event);
                    if (!told && ::write(started[1], "s", 1) != 1) ::_exit(12);
                }
            }
            ::close(started[1]);
            char byte = 0;
            const bool running = ::read(started[0], &byte, 1) == 1;
            ::close(started[0]);
            const auto delay = std::chrono::microseconds(random() % 2000);
            std::this_thread::sleep_for(delay);
            ::kill(creator, SIGKILL);
            zirktest::waitForProcess(creator);
            if (!running) return 13;

            const HANDLE next = CreateEventW(nullptr, 0, 0, name.c_str());
            const DWORD error = GetLastError();
            if (next == nullptr || error != ERROR_SUCCESS) {
                test.sendText("after kill " + std::to_string(kill) + " (" + std::to_string(delay.count()) +
                              " us into the loop): " + (next ? "found an event still held, error " : "error ") +
                              std::to_string(error));
                return 1;
            }
            if (!CloseHandle(next)) return 14;
        }
        return 0;
    });
    platformtest::expectPassed(run);
}
