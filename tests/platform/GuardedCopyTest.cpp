// Guarded copies out of and into views whose object another holder cuts short (ftruncate), and the SIGBUS
// handler behind them: it repairs only faults in the library's views and leaves every other fault to the
// disposition the application had before.

#include "platform/FileMappings.h"
#include "platform/GuardedCopy.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"
#include "support/ChildProcess.h"
#include "support/NoLeakedKernelObjects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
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

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
const std::size_t kObjectSize = 3 * kPage;

std::string uniqueName(const std::string& tag) {
    static std::atomic<int> counter{0};
    return "zirktest." + std::to_string(::getpid()) + "." + tag + "." + std::to_string(counter++);
}

// Another holder of the object, as a peer that follows docs/platform.md would be: its own descriptor.
int openObject(const std::string& name) { return ::shm_open(("/zirk.map.l." + name).c_str(), O_RDWR, 0); }

bool cutObject(const std::string& name, std::size_t size) {
    const int fd = openObject(name);
    if (fd < 0) return false;
    const bool cut = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return cut;
}

// The object's bytes as its holders see them now, through a descriptor rather than a view.
std::vector<unsigned char> objectBytes(const std::string& name) {
    const int fd = openObject(name);
    struct stat st {};
    std::vector<unsigned char> bytes;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) bytes.clear();
    }
    if (fd >= 0) ::close(fd);
    return bytes;
}

// A named mapping of kObjectSize bytes, filled with 0xA5, and a view of it.
class MappedObject {
public:
    explicit MappedObject(DWORD viewAccess, std::string name = uniqueName("guard")) : name_(std::move(name)) {
        handle_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(kObjectSize), name_.c_str());
        if (handle_ == nullptr) return;
        const int fd = openObject(name_);
        const std::vector<unsigned char> fill(kObjectSize, 0xA5);
        if (fd >= 0 && ::pwrite(fd, fill.data(), fill.size(), 0) == static_cast<ssize_t>(fill.size()))
            view_ = static_cast<unsigned char*>(MapViewOfFile(handle_, viewAccess, 0, 0, 0));
        if (fd >= 0) ::close(fd);
    }
    ~MappedObject() {
        if (view_ != nullptr) UnmapViewOfFile(view_);
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    MappedObject(const MappedObject&) = delete;
    MappedObject& operator=(const MappedObject&) = delete;

    const std::string& name() const { return name_; }
    HANDLE handle() const { return handle_; }
    unsigned char* view() const { return view_; }
    const ViewGuard& guard() const { return *guardOfView(view_); }
    // Unmaps now, as the destructor would.
    BOOL unmap() { return UnmapViewOfFile(std::exchange(view_, nullptr)); }

private:
    std::string name_;
    HANDLE handle_ = nullptr;
    unsigned char* view_ = nullptr;
};

// Every test unmaps and closes what it made.
class GuardedCopy : public zirktest::NoLeakedKernelObjects {};

// Cut points: everything; and the middle of the second page, which is the middle of the view too.
struct Cut {
    const char* what;
    std::size_t size;
};
const Cut kCuts[] = {{"to nothing", 0}, {"inside a page, inside the view", kPage + kPage / 2}};

}  // namespace

TEST_F(GuardedCopy, IntactViewsCopyBothWaysAndRangesOutsideTheViewCopyNothing) {
    MappedObject object(FILE_MAP_WRITE);
    ASSERT_NE(object.view(), nullptr);
    EXPECT_EQ(guardOfView(object.view() + 1), nullptr);
    EXPECT_EQ(guardOfView(&object), nullptr);

    const std::vector<unsigned char> written(kPage, 0x3C);
    EXPECT_TRUE(copyToView(object.guard(), object.view() + kPage, written.data(), written.size()));
    std::vector<unsigned char> read(kObjectSize, 0);
    EXPECT_TRUE(copyFromView(object.guard(), read.data(), object.view(), read.size()));
    EXPECT_EQ(read[kPage - 1], 0xA5);
    EXPECT_EQ(read[kPage], 0x3C);
    EXPECT_EQ(read[2 * kPage], 0xA5);
    EXPECT_EQ(objectBytes(object.name())[kPage], 0x3C);

    struct Range {
        const char* what;
        std::ptrdiff_t offset;
        std::size_t bytes;
    };
    const Range outside[] = {{"starts before the view", -1, 2},
                             {"ends past the view", static_cast<std::ptrdiff_t>(kObjectSize) - 1, 2},
                             {"starts past the view", static_cast<std::ptrdiff_t>(kObjectSize) + 1, 0},
                             {"longer than the view", 0, kObjectSize + 1},
                             {"wraps around", 1, ~std::size_t{0}}};
    unsigned char sink[4] = {1, 2, 3, 4};
    const unsigned char source[4] = {9, 9, 9, 9};
    for (const Range& r : outside) {
        unsigned char* start = object.view() + r.offset;
        EXPECT_FALSE(copyFromView(object.guard(), sink, start, r.bytes)) << r.what;
        EXPECT_FALSE(copyToView(object.guard(), start, source, r.bytes)) << r.what;
    }
    EXPECT_EQ(sink[0], 1);
    EXPECT_EQ(objectBytes(object.name()), [&] {
        std::vector<unsigned char> expected(kObjectSize, 0xA5);
        std::fill(expected.begin() + kPage, expected.begin() + 2 * kPage, 0x3C);
        return expected;
    }());
    ASSERT_TRUE(object.unmap());
}

TEST_F(GuardedCopy, AReadOnlyViewTakesNoWrite) {
    MappedObject object(FILE_MAP_READ);
    ASSERT_NE(object.view(), nullptr);
    const unsigned char source[4] = {1, 2, 3, 4};
    EXPECT_FALSE(copyToView(object.guard(), object.view(), source, sizeof source));
    EXPECT_EQ(objectBytes(object.name())[0], 0xA5);
}

// The copy that meets the cut completes with zeros where the bytes were lost, reports it, and so does
// every later copy of that view, on any thread; the view stays mapped until it is unmapped as usual.
TEST_F(GuardedCopy, ACopyOutOfAViewWhoseObjectWasCutShortReadsZerosPastTheCutAndFails) {
    for (const Cut& cut : kCuts) {
        SCOPED_TRACE(cut.what);
        MappedObject object(FILE_MAP_READ);
        ASSERT_NE(object.view(), nullptr);
        const std::size_t views = win32::testing::mappedViewCount();
        ASSERT_TRUE(cutObject(object.name(), cut.size));

        std::vector<unsigned char> read(kObjectSize, 0x11);
        EXPECT_FALSE(copyFromView(object.guard(), read.data(), object.view(), read.size()));
        for (std::size_t i = 0; i < read.size(); ++i) {
            ASSERT_EQ(read[i], i < cut.size ? 0xA5 : 0) << "byte " << i;
        }
        bool laterCopy = true;
        std::thread([&] {
            unsigned char byte = 0x11;
            laterCopy = copyFromView(object.guard(), &byte, object.view(), 1);
        }).join();
        EXPECT_FALSE(laterCopy) << "a later copy on another thread";

        EXPECT_EQ(win32::testing::mappedViewCount(), views);
        // The object is still too short for a view of its old size.
        SetLastError(0);
        EXPECT_EQ(MapViewOfFile(object.handle(), FILE_MAP_READ, 0, 0, kObjectSize), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(object.unmap());
    }
}

TEST_F(GuardedCopy, ACopyIntoAViewWhoseObjectWasCutShortKeepsWhatFitsAndFails) {
    for (const Cut& cut : kCuts) {
        SCOPED_TRACE(cut.what);
        MappedObject object(FILE_MAP_WRITE);
        ASSERT_NE(object.view(), nullptr);
        ASSERT_TRUE(cutObject(object.name(), cut.size));

        const std::vector<unsigned char> written(kObjectSize, 0x3C);
        EXPECT_FALSE(copyToView(object.guard(), object.view(), written.data(), written.size()));
        EXPECT_EQ(objectBytes(object.name()), std::vector<unsigned char>(cut.size, 0x3C));
        EXPECT_FALSE(copyToView(object.guard(), object.view(), written.data(), 1)) << "a later copy";
        EXPECT_TRUE(object.unmap());
    }
}

// Several readers meet the cut at once (each fault repaired, some pages perhaps twice) while other views
// are mapped and unmapped, taking and freeing guards under the handler's search.
TEST_F(GuardedCopy, ReadersThatMeetTheCutTogetherAllReportItWhileOtherViewsComeAndGo) {
    constexpr int kReaders = 4;
    constexpr int kRounds = 20;
    MappedObject other(FILE_MAP_READ);
    ASSERT_NE(other.view(), nullptr);
    std::atomic<bool> churning{true};
    std::atomic<int> churnFailures{0};
    std::thread churn([&] {
        while (churning.load()) {
            void* view = MapViewOfFile(other.handle(), FILE_MAP_READ, 0, 0, kPage);
            if (view == nullptr || !UnmapViewOfFile(view)) ++churnFailures;
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        MappedObject object(FILE_MAP_READ);
        ASSERT_NE(object.view(), nullptr);
        ASSERT_TRUE(cutObject(object.name(), 0));
        std::atomic<int> waiting{kReaders};
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r) {
            readers.emplace_back([&] {
                std::vector<unsigned char> read(kObjectSize, 0x11);
                --waiting;
                while (waiting.load() > 0) std::this_thread::yield();
                if (copyFromView(object.guard(), read.data(), object.view(), read.size()) ||
                    read != std::vector<unsigned char>(kObjectSize, 0))
                    ++wrong;
            });
        }
        for (auto& reader : readers) reader.join();
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
        EXPECT_TRUE(object.unmap());
    }
    churning = false;
    churn.join();
    EXPECT_EQ(churnFailures.load(), 0);
}

// Each case in a child: the SIGBUS disposition is process-wide, and some cases end the process. The child
// sets the application's disposition first; its first view installs the library's handler. A guarded copy
// of a cut view is the library's and never reaches the application; an access past the end of a mapping
// that is not a view, or a SIGBUS sent by a process, goes where it would have gone without the library.
namespace {

volatile std::sig_atomic_t faultsSeen = 0;
void* volatile faultAddress = nullptr;
sigjmp_buf faultReturn;

void infoHandler(int, siginfo_t* info, void*) {
    ++faultsSeen;
    faultAddress = info->si_addr;
    ::siglongjmp(faultReturn, 1);
}
void plainHandler(int) {
    ++faultsSeen;
    ::siglongjmp(faultReturn, 1);
}

// Whether the SIGBUS disposition in force is the library's handler.
bool libraryHandlerInForce() {
    struct sigaction current {};
    if (::sigaction(SIGBUS, nullptr, &current) != 0 || current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)
        return false;
    const void* handler = (current.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<const void*>(current.sa_sigaction)
                                                               : reinterpret_cast<const void*>(current.sa_handler);
    Dl_info info{};
    return ::dladdr(handler, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libzirk_platform") != nullptr;
}

enum class Disposition { InfoHandler, PlainHandler, Default, Ignored };
enum class Trigger { Access, Sent };
enum class Outcome { Handled, Survives, KilledBySigbus };

// Exit codes of a child that went wrong before its trigger.
constexpr int kDispositionNotSet = 10;
constexpr int kInstalledTooEarly = 11;
constexpr int kNotInstalledWithTheView = 17;
constexpr int kNoView = 12;
constexpr int kGuardedCopyWrong = 13;
constexpr int kNoPlainMapping = 14;
constexpr int kHandlerWrong = 15;
constexpr int kTriggerSurvived = 16;

int childBody(Disposition disposition, Trigger trigger, const std::string& name) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    switch (disposition) {
    case Disposition::InfoHandler:
        action.sa_sigaction = infoHandler;
        action.sa_flags = SA_SIGINFO;
        break;
    case Disposition::PlainHandler: action.sa_handler = plainHandler; break;
    case Disposition::Default: action.sa_handler = SIG_DFL; break;
    case Disposition::Ignored: action.sa_handler = SIG_IGN; break;
    }
    if (::sigaction(SIGBUS, &action, nullptr) != 0) return kDispositionNotSet;
    if (libraryHandlerInForce()) return kInstalledTooEarly;

    MappedObject object(FILE_MAP_READ, name);
    if (object.view() == nullptr || !cutObject(object.name(), 0)) return kNoView;
    if (!libraryHandlerInForce()) return kNotInstalledWithTheView;
    unsigned char copied[16];
    if (copyFromView(object.guard(), copied, object.view(), sizeof copied) || copied[0] != 0 || faultsSeen != 0)
        return kGuardedCopyWrong;

    if (trigger == Trigger::Sent) {
        ::raise(SIGBUS);
    } else {
        // A mapping of the process's own that is not a view, cut short under it.
        const int fd = ::memfd_create("zirktest.plain", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kPage)) != 0) return kNoPlainMapping;
        auto* plain = static_cast<volatile unsigned char*>(::mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fd, 0));
        if (plain == MAP_FAILED || ::ftruncate(fd, 0) != 0) return kNoPlainMapping;
        if (sigsetjmp(faultReturn, 1) == 0) {
            (void)plain[0];
            return kTriggerSurvived;
        }
        const bool infoRight = disposition != Disposition::InfoHandler || faultAddress == plain;
        if (faultsSeen != 1 || !infoRight) return kHandlerWrong;
    }
    return 0;
}

}  // namespace

TEST_F(GuardedCopy, FaultsOutsideTheViewsGoWhereTheyWouldHaveGoneWithoutTheLibrary) {
    struct Case {
        const char* what;
        Disposition disposition;
        Trigger trigger;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a handler with SA_SIGINFO sees the fault", Disposition::InfoHandler, Trigger::Access, Outcome::Handled},
        {"a plain handler sees the fault", Disposition::PlainHandler, Trigger::Access, Outcome::Handled},
        {"the default disposition ends the process", Disposition::Default, Trigger::Access, Outcome::KilledBySigbus},
        {"an ignored fault still ends the process", Disposition::Ignored, Trigger::Access, Outcome::KilledBySigbus},
        {"a sent signal ends the process by default", Disposition::Default, Trigger::Sent, Outcome::KilledBySigbus},
        {"a sent signal stays ignored", Disposition::Ignored, Trigger::Sent, Outcome::Survives},
    };
    // The library installs its handler once per process, with the first view.
    if (libraryHandlerInForce()) GTEST_SKIP() << "needs a process without views so far, as CTest runs it";
    for (const Case& c : cases) {
        const std::string name = uniqueName("guard");
        ChildProcess child([&](const ChildChannel&) { return childBody(c.disposition, c.trigger, name); });
        const int status = child.waitStatus();
        // A child that the signal ended still held its object, which only the next opener removes.
        SetLastError(0);
        EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, 0, name.c_str()), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << c.what;
        struct stat st {};
        EXPECT_NE(::stat(("/dev/shm/zirk.map.l." + name).c_str(), &st), 0) << c.what << ": left behind";
        if (c.outcome == Outcome::KilledBySigbus)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << c.what << ": status " << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
    }
}
