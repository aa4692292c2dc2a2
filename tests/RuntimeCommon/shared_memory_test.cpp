// Zirk::ConstSharedMemory and UniqueHandle: opening another process's mapping by name, the failures and
// their texts, what the end of an object logs and releases, swapping, and a record shared with a child.

#include "RuntimeCommon/SharedMemory.h"

#include "RuntimeCommon/TextForms.h"
#include "platform/FileMappings.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"
#include "support/ControlsRestored.h"
#include "support/ChildProcess.h"
#include "support/Expect.h"
#include "support/LogCapture.h"
#include "support/NoLeakedKernelObjects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Zirk::ConstSharedMemory;
using zirktest::ChildChannel;
using zirktest::ChildProcess;
using zirktest::messageOf;

namespace {

// Names join the process id, the tag and a counter shared by all calls, so parallel test processes
// and repeated calls never collide: the first call with tag "peer" in process 4242 gives
// "zirktest.4242.peer.0".
std::string uniqueName(const std::string& tag) {
    static std::atomic<int> counter{0};
    return "zirktest." + std::to_string(::getpid()) + "." + tag + "." + std::to_string(counter++);
}

// The other process's side: it makes the mapping and keeps a writable view of it.
class Peer {
public:
    // The mapping has no file behind it (INVALID_HANDLE_VALUE), and its size goes in the low
    // 32-bit word with the high word 0; a view length of 0 maps the whole object writable. Either
    // failure throws.
    explicit Peer(std::size_t size, std::string name = uniqueName("peer")) : name_(std::move(name)) {
        handle_ = win32::CreateFileMappingA(win32::INVALID_HANDLE_VALUE, nullptr, win32::PAGE_READWRITE, 0,
                                            static_cast<win32::DWORD>(size), name_.c_str());
        if (handle_ == nullptr) throw std::runtime_error("CreateFileMappingA failed");
        bytes_ = static_cast<char*>(win32::MapViewOfFile(handle_, win32::FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (bytes_ == nullptr) throw std::runtime_error("MapViewOfFile failed");
    }
    // The view is unmapped before its handle is closed; this one handle and view are the baseline
    // the tests expect to remain, counted as 1 by extraHandles and extraViews.
    ~Peer() {
        win32::UnmapViewOfFile(bytes_);
        win32::CloseHandle(handle_);
    }
    // A copy would release the same view and handle twice.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const std::string& name() const { return name_; }
    char* bytes() const { return bytes_; }

private:
    std::string name_;
    win32::HANDLE handle_ = nullptr;
    char* bytes_ = nullptr;
};

// Keeps the texts of one severity in the order they were captured.
std::vector<std::string> linesAt(const zirktest::LogCapture& log, LogSeverity level) {
    std::vector<std::string> texts;
    for (const auto& line : log.lines())
        if (line.level == level) texts.push_back(line.text);
    return texts;
}

// Handles and views are counted before each test, so a leak shows as a difference.
class SharedMemory : public zirktest::NoLeakedKernelObjects {
protected:
    // Built with the fixture, so it sees every line a test causes.
    zirktest::LogCapture log_;
};

}  // namespace

// While the object is open, two handles and two views are extra, the peer's and this object's; the
// log is cleared inside the scope so the only debug line afterwards is the one written when the
// object ends.
TEST_F(SharedMemory, OpensTheNamedMappingForTheRequestedBytesAndReleasesItAtTheEnd) {
    Peer peer(4096);
    std::strcpy(peer.bytes(), "record bytes");
    {
        const auto memory = ConstSharedMemory::OpenReadOnly(peer.name(), 184);
        EXPECT_EQ(memory.Name(), peer.name());
        EXPECT_EQ(memory.Size(), 184u) << "the requested count, not the object's 4096";
        ASSERT_NE(memory.Data(), nullptr);
        EXPECT_STREQ(reinterpret_cast<const char*>(memory.Data()), "record bytes");
        EXPECT_EQ(extraHandles(), 2u);
        EXPECT_EQ(extraViews(), 2u);
        EXPECT_EQ(linesAt(log_, LogSeverity::Debug),
                  std::vector<std::string>{"Opened shared memory at: " + peer.name() + " 184"});
        log_.clear();
    }
    EXPECT_EQ(linesAt(log_, LogSeverity::Debug), std::vector<std::string>{"Closing shared memory at: " + peer.name()});
    EXPECT_TRUE(linesAt(log_, LogSeverity::Error).empty());
    EXPECT_EQ(extraHandles(), 1u) << "only the peer's handle is left";
    EXPECT_EQ(extraViews(), 1u);
}

TEST_F(SharedMemory, FailuresThrowTheSystemErrorTextAndLeaveNothingOpen) {
    Peer peer(4096);
    struct Case {
        const char* what;
        std::string name;
        std::size_t size;
        std::string message;
    };
    // 4097 bytes is one more than the 4096-byte object and is denied; 0 bytes is refused with 87,
    // unlike the Peer's own call, where a length of 0 means the whole object. Lookup failures are
    // prefixed "OpenFileMapping", mapping failures "MapViewOfFile:".
    const Case cases[] = {
        {"no such mapping", uniqueName("missing"), 184, "OpenFileMapping 2 The system cannot find the file specified."},
        {"a name no mapping can have", "../" + peer.name(), 184,
         "OpenFileMapping 123 The filename, directory name, or volume label syntax is incorrect."},
        // Cut at the NUL it would name the peer's mapping.
        {"a name with a NUL inside", peer.name() + std::string("\0Suffix", 7), 184,
         "OpenFileMapping 123 The filename, directory name, or volume label syntax is incorrect."},
        {"a view larger than the object", peer.name(), 4097, "MapViewOfFile: 5 Access is denied."},
        {"no bytes", peer.name(), 0, "MapViewOfFile: 87 The parameter is incorrect."},
    };
    // Each case runs with both flags, and after every throw only the peer's handle and view may
    // remain, so a failed Open releases what it had opened.
    for (const auto& c : cases) {
        for (const bool readOnly : {true, false}) {
            EXPECT_EQ(messageOf<std::runtime_error>([&] { ConstSharedMemory::Open(c.name, c.size, readOnly); }),
                      c.message)
                << c.what;
            EXPECT_EQ(extraHandles(), 1u) << c.what;
            EXPECT_EQ(extraViews(), 1u) << c.what;
        }
    }
    // Neither the opening nor the closing line appears, since no object was ever made.
    for (const auto& line : log_.lines())
        EXPECT_EQ(line.text.find("shared memory at"), std::string::npos) << "no object was made: " << line.text;
}

// Data() of a const object still gives a writable pointer, so the byte written at offset 1007, the
// last of 1008, lands in the peer's bytes.
TEST_F(SharedMemory, OnlyAViewOpenedWithoutTheReadOnlyFlagCanBeWritten) {
    Peer peer(4096);
    {
        const auto writable = ConstSharedMemory::Open(peer.name(), 1008, false);
        writable.Data()[1007] = 'w';
        EXPECT_EQ(peer.bytes()[1007], 'w');
    }
    const auto readOnly = ConstSharedMemory::Open(peer.name(), 1008, true);
    EXPECT_EQ(readOnly.Data()[1007], 'w');
    // The write through the read-only view runs in a child process, so the fault ends only the
    // child; the test expects SIGSEGV and the peer's first byte still 0.
    ChildProcess child([&](const ChildChannel&) {
        std::signal(SIGSEGV, SIG_DFL);  // a sanitizer's own handler would turn the fault into an exit
        *static_cast<volatile std::uint8_t*>(readOnly.Data()) = 'x';
    });
    const int status = child.waitStatus();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    EXPECT_EQ(peer.bytes()[0], 0);
}

// CheckSize(expected, actual) passes for 184 or 200 and throws only for 168, naming both numbers;
// the object keeps its size afterwards.
TEST_F(SharedMemory, CheckSizeThrowsOnlyWhenTheActualSizeIsSmaller) {
    Peer peer(4096);
    const auto memory = ConstSharedMemory::OpenReadOnly(peer.name(), 184);
    for (const std::size_t actual : {184u, 200u})
        EXPECT_NO_THROW(memory.CheckSize(184, actual)) << actual;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { memory.CheckSize(184, 168); }),
              "Shared memory size mismatch for " + peer.name() + ": 184, 168");
    EXPECT_EQ(memory.Size(), 184u) << "the object stays valid";
}

// copy holds the 12 characters and the terminating NUL; after "BYTES" is written at offset 7,
// reading 6 bytes from 7 takes offsets 7 to 12, so the original NUL ends the string.
TEST_F(SharedMemory, CopiesOutAndInStayInsideTheViewAndWriteOnlyAWritableOne) {
    Peer peer(4096);
    std::strcpy(peer.bytes(), "record bytes");
    const auto readOnly = ConstSharedMemory::OpenReadOnly(peer.name(), 184);
    const auto writable = ConstSharedMemory::Open(peer.name(), 184, false);
    char copy[13] = {};
    EXPECT_TRUE(readOnly.CopyOut(0, copy, sizeof copy));
    EXPECT_STREQ(copy, "record bytes");
    EXPECT_TRUE(writable.CopyIn(7, "BYTES", 5));
    EXPECT_TRUE(readOnly.CopyOut(7, copy, 6));
    EXPECT_STREQ(copy, "BYTES");

    // A range is checked as offset plus count against Size: 180 + 5 = 185 exceeds 184, and offset
    // 185 is refused even with a zero count.
    EXPECT_EQ(messageOf<std::out_of_range>([&] { readOnly.CopyOut(180, copy, 5); }),
              "Shared memory range outside the view of " + peer.name() + ": 180 + 5 of 184");
    EXPECT_EQ(messageOf<std::out_of_range>([&] { writable.CopyIn(185, copy, 0); }),
              "Shared memory range outside the view of " + peer.name() + ": 185 + 0 of 184");
    EXPECT_EQ(messageOf<std::logic_error>([&] { readOnly.CopyIn(0, copy, 1); }),
              "Shared memory " + peer.name() + " is read-only");
    EXPECT_STREQ(peer.bytes(), "record BYTES");
}

// The service's side in another process cuts the object to nothing under our views.
TEST_F(SharedMemory, CopiesReportAnObjectThatAnotherProcessCutShortAndReadZerosInstead) {
    Peer peer(4096);
    // Filling with 0xA5, and pre-filling copy with 0x11, means zeros read afterwards were written
    // by CopyOut's failure path, not left over.
    std::memset(peer.bytes(), 0xA5, 4096);
    const auto readOnly = ConstSharedMemory::OpenReadOnly(peer.name(), 1440);
    const auto writable = ConstSharedMemory::Open(peer.name(), 1440, false);
    ChildProcess cutter([&](const ChildChannel&) {
        // The child truncates the shared-memory object this test expects behind the named mapping;
        // exit 20 means it could not open or cut it.
        const int fd = ::shm_open(("/zirk.map.l." + peer.name()).c_str(), O_RDWR, 0);
        return fd >= 0 && ::ftruncate(fd, 0) == 0 ? 0 : 20;
    });
    ASSERT_EQ(cutter.wait(), 0);

    std::vector<unsigned char> copy(1440, 0x11);
    EXPECT_FALSE(readOnly.CopyOut(0, copy.data(), copy.size()));
    EXPECT_EQ(copy, std::vector<unsigned char>(1440, 0));
    EXPECT_FALSE(writable.CopyIn(0, copy.data(), copy.size()));
    EXPECT_FALSE(readOnly.CopyOut(0, copy.data(), 1)) << "the view stays damaged";
    // Three views: the peer's and the two objects'.
    EXPECT_EQ(extraViews(), 3u) << "the views stay mapped until their owners end";
}

TEST_F(SharedMemory, FailingReleasesAreLoggedAndTheRestIsStillReleased) {
    Peer peer(4096);
    struct Case {
        const char* call;
        win32::DWORD error;
        std::string (*expected)(const void* view);
    };
    const Case cases[] = {
        {"UnmapViewOfFile", win32::ERROR_INVALID_ADDRESS,
         [](const void* view) {
             return "UnmapViewOfFile(" + pointerText(view) + ") : 487 Attempt to access invalid address.";
         }},
        {"CloseHandle", win32::ERROR_INVALID_HANDLE,
         [](const void*) { return std::string("Error closing handle: 6 The handle is invalid."); }},
    };
    // The failure is armed inside the scope, after the open, so it hits the call made when the
    // object ends; each case expects exactly one error line, the closing debug line still last,
    // and the counts back to the peer's alone.
    for (const auto& c : cases) {
        log_.clear();
        // The expected unmapping text embeds the view's address, so it is captured while the
        // object is alive.
        const void* view = nullptr;
        {
            const auto memory = ConstSharedMemory::OpenReadOnly(peer.name(), 184);
            view = memory.Data();
            win32::testing::failNextCalls(c.call, c.error);
        }
        EXPECT_EQ(linesAt(log_, LogSeverity::Error), std::vector<std::string>{c.expected(view)}) << c.call;
        EXPECT_EQ(linesAt(log_, LogSeverity::Debug).back(), "Closing shared memory at: " + peer.name()) << c.call;
        EXPECT_EQ(extraHandles(), 1u) << c.call << ": the handle is closed all the same";
        EXPECT_EQ(extraViews(), 1u) << c.call;
    }
}

// Swap trades name, size, view and writability: afterwards a writes into the second mapping and b
// refuses writes; the closing lines are sorted so the check does not depend on which object ends
// first.
TEST_F(SharedMemory, SwappedObjectsTradeNameSizeAndViewAndEachReleasesWhatItHolds) {
    Peer first(4096);
    Peer second(4096);
    {
        auto a = ConstSharedMemory::OpenReadOnly(first.name(), 184);
        auto b = ConstSharedMemory::Open(second.name(), 1008, false);
        const auto* aData = a.Data();
        const auto* bData = b.Data();
        a.Swap(b);
        EXPECT_EQ(a.Name(), second.name());
        EXPECT_EQ(a.Size(), 1008u);
        EXPECT_EQ(a.Data(), bData);
        EXPECT_EQ(b.Name(), first.name());
        EXPECT_EQ(b.Size(), 184u);
        EXPECT_EQ(b.Data(), aData);
        a.Data()[0] = 's';  // still the writable view of the second mapping
        EXPECT_EQ(second.bytes()[0], 's');
        EXPECT_TRUE(a.CopyIn(1007, "t", 1)) << "the copies follow the view";
        EXPECT_EQ(second.bytes()[1007], 't');
        EXPECT_THROW(b.CopyIn(0, "t", 1), std::logic_error);
        log_.clear();
    }
    auto closed = linesAt(log_, LogSeverity::Debug);
    std::sort(closed.begin(), closed.end());
    auto expected = std::vector<std::string>{"Closing shared memory at: " + first.name(),
                                             "Closing shared memory at: " + second.name()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(closed, expected);
    EXPECT_TRUE(linesAt(log_, LogSeverity::Error).empty()) << "each unmapped the view it held";
}

// How a holder of one view per stream replaces a view: the new one opens before the old one closes.
TEST_F(SharedMemory, AMapEntryIsReplacedByOpeningFirstAndClosingTheOldViewAfter) {
    Peer oldPeer(4096);
    Peer newPeer(4096);
    std::map<int, ConstSharedMemory> mappings;
    mappings.emplace(3, ConstSharedMemory::OpenReadOnly(oldPeer.name(), 1440));
    EXPECT_EQ(mappings.at(3).Name(), oldPeer.name());
    log_.clear();
    {
        auto replacement = ConstSharedMemory::OpenReadOnly(newPeer.name(), 1440);
        mappings.at(3).Swap(replacement);
    }
    EXPECT_EQ(mappings.at(3).Name(), newPeer.name());
    EXPECT_EQ(linesAt(log_, LogSeverity::Debug),
              (std::vector<std::string>{"Opened shared memory at: " + newPeer.name() + " 1440",
                                        "Closing shared memory at: " + oldPeer.name()}));
    log_.clear();
    mappings.clear();
    EXPECT_EQ(linesAt(log_, LogSeverity::Debug),
              std::vector<std::string>{"Closing shared memory at: " + newPeer.name()})
        << "an object moved into the map leaves nothing behind that logs or closes";
}

// reset twice closes once: the counted CloseHandle calls rise by exactly 1, and the holder is then
// empty.
TEST_F(SharedMemory, UniqueHandleClosesItsHandleExactlyOnce) {
    const zirktest::CountedCalls counting;
    Peer peer(4096);
    const auto closes = [] { return win32::testing::callCount("CloseHandle"); };

    UniqueHandle handle(win32::OpenFileMappingA(win32::FILE_MAP_READ, 0, peer.name().c_str()));
    ASSERT_TRUE(handle);
    const auto before = closes();
    handle.reset();
    handle.reset();
    EXPECT_EQ(closes(), before + 1);
    EXPECT_FALSE(handle);
    EXPECT_EQ(extraHandles(), 1u);

    // Taking another handle closes the one held; a moved-from holder closes nothing.
    UniqueHandle first(win32::OpenFileMappingA(win32::FILE_MAP_READ, 0, peer.name().c_str()));
    UniqueHandle second(win32::OpenFileMappingA(win32::FILE_MAP_READ, 0, peer.name().c_str()));
    const win32::HANDLE kept = second.get();
    // With first and second open there are three extra handles; move assignment closes first's
    // own, leaving 2, and second is left empty.
    first = std::move(second);
    EXPECT_EQ(first.get(), kept);
    EXPECT_FALSE(second);  // NOLINT: checking the moved-from state
    EXPECT_EQ(extraHandles(), 2u);
    first.reset();
    EXPECT_EQ(extraHandles(), 1u);
    EXPECT_TRUE(linesAt(log_, LogSeverity::Error).empty());

    // A handle that is not open: the close fails, is logged, and nothing escapes.
    { UniqueHandle stale(kept); }
    // kept was closed by first.reset(), so stale's close fails with 6 and is logged as one error
    // line without throwing.
    EXPECT_EQ(linesAt(log_, LogSeverity::Error),
              std::vector<std::string>{"Error closing handle: 6 The handle is invalid."});
}

// The service's side in another process: it makes the mapping and writes the record while we read it.
TEST_F(SharedMemory, ReadsARecordThatAnotherProcessWritesAndSeesItChange) {
    const std::string name = uniqueName("service");
    constexpr std::size_t kRecord = 184;
    // The child makes a 184-byte mapping with byte i holding i and reports 1, then waits for the
    // parent; it sets the first byte to 0xEE and the last to 0xFF, reports 2, and waits again so
    // the mapping stays alive while the parent reads. Exit 20 or 21 marks a setup failure.
    ChildProcess child([&](const ChildChannel& parent) {
        // Only the stand-ins here: no logging, no test framework.
        const win32::HANDLE h = win32::CreateFileMappingA(win32::INVALID_HANDLE_VALUE, nullptr,
                                                          win32::PAGE_READWRITE, 0, kRecord, name.c_str());
        auto* record = h ? static_cast<unsigned char*>(win32::MapViewOfFile(h, win32::FILE_MAP_ALL_ACCESS, 0, 0, 0))
                         : nullptr;
        if (record == nullptr) return 20;
        for (std::size_t i = 0; i < kRecord; ++i) record[i] = static_cast<unsigned char>(i);
        std::uint32_t step = 0;
        parent.send(1);
        if (!parent.receive(step)) return 21;
        record[0] = 0xEE;
        record[kRecord - 1] = 0xFF;
        parent.send(2);
        parent.receive(step);  // until the parent is done
        return 0;
    });
    const auto& channel = child.channel();
    std::uint32_t step = 0;
    // The first message means the record is ready to open.
    ASSERT_TRUE(channel.receive(step)) << "the child could not make the record";
    {
        const auto memory = ConstSharedMemory::OpenReadOnly(name, kRecord);
        // The copy is taken before the child changes anything, so it must show 0, 1, ..., 183.
        std::vector<unsigned char> copy(memory.Data(), memory.Data() + memory.Size());
        for (std::size_t i = 0; i < kRecord; ++i) ASSERT_EQ(copy[i], static_cast<unsigned char>(i)) << i;

        // Sending lets the child change the record, and receiving waits until it has; the live
        // view must now show 0xEE and 0xFF while byte 1 is unchanged.
        ASSERT_TRUE(channel.send(step));
        ASSERT_TRUE(channel.receive(step));
        EXPECT_EQ(memory.Data()[0], 0xEE);
        EXPECT_EQ(memory.Data()[kRecord - 1], 0xFF);
        EXPECT_EQ(memory.Data()[1], 1);
    }
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(win32::OpenFileMappingA(win32::FILE_MAP_READ, 0, name.c_str()), nullptr)
        << "gone with its last holder in either process";
}
