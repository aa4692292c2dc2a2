/*
 * Checks startNamedThread and setThreadName on Linux. Each started thread reports what it sees of
 * its own name: the full name kept by the test helpers and the kernel's name read from /proc. Each
 * test compares these after join. Arguments are forwarded by move, so move-only values such as
 * unique_ptr and promise must arrive intact, and a member function runs on the object passed
 * first. The kernel name is cut to at most 15 bytes without splitting a multi-byte character, and
 * a hand-set name is listed only while its thread lives.
 */
#include "RuntimeCommon/NamedThread.h"
#include "platform/TestControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using win32::testing::currentThreadFullName;
using win32::testing::namedThreadFullNames;

// What a thread sees of its own name: the full one kept for tests and the kernel's (at most 15 bytes).
struct SeenName {
    std::string full;
    std::string kernel;
};

SeenName seenByCallingThread() {
    // The kernel keeps a comm file per thread under the thread id rather than the process id, so
    // this reads the calling thread's own name.
    const long tid = ::syscall(SYS_gettid);
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string kernel;
    // comm ends with a newline, which getline drops.
    std::getline(comm, kernel);
    return {currentThreadFullName(), kernel};
}

bool listed(const std::string& name) {
    const auto names = namedThreadFullNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct Report {
    SeenName name;
    int number = 0;
    std::string text;
};

// The promise and unique_ptr are taken by value, so this only compiles if startNamedThread moves
// its arguments into the new thread.
void reportFromFreeFunction(std::promise<Report> done, std::unique_ptr<int> number, std::string text) {
    done.set_value({seenByCallingThread(), *number, std::move(text)});
}

class Worker {
public:
    void run(std::unique_ptr<std::string> text, int number) {
        report.name = seenByCallingThread();
        report.text = *text;
        report.number = number;
    }
    Report report;
};

TEST(NamedThreadTest, RunsFreeFunctionWithMovedArgumentsUnderItsName) {
    std::promise<Report> done;
    auto reported = done.get_future();

    std::thread thread = startNamedThread("RemoteRequesterTimeoutHeadset", reportFromFreeFunction, std::move(done),
                                          std::make_unique<int>(42), std::string("payload"));
    // Joining before get() means the report was written by the finished thread.
    thread.join();

    const Report report = reported.get();
    EXPECT_EQ(report.name.full, "RemoteRequesterTimeoutHeadset");
    EXPECT_EQ(report.name.kernel, "RemoteRequester");
    EXPECT_EQ(report.number, 42);
    EXPECT_EQ(report.text, "payload");
}

TEST(NamedThreadTest, RunsMemberFunctionOnTheObjectGivenFirst) {
    Worker worker;

    // &worker is the object Worker::run is called on; the remaining arguments go to run in order.
    startNamedThread("CompositorHeartbeat", &Worker::run, &worker, std::make_unique<std::string>("moved"), 7).join();

    EXPECT_EQ(worker.report.name.full, "CompositorHeartbeat");
    EXPECT_EQ(worker.report.name.kernel, "CompositorHeart");
    EXPECT_EQ(worker.report.text, "moved");
    EXPECT_EQ(worker.report.number, 7);
}

TEST(NamedThreadTest, KernelNameIsTheFirst15BytesCutOnACharacterBoundary) {
    const struct {
        const char* name;
        const char* kernel;
    } cases[] = {
        {"Short", "Short"},
        {"", ""},
        {"Exactly15Bytes!", "Exactly15Bytes!"},
        {"RemoteRequesterMessagingTest", "RemoteRequester"},
        {"WindowThread_Zirk Mirror", "WindowThread_Zi"},
        {"ThreadName\xC3\x84\xC3\x96\xC3\x9C", "ThreadName\xC3\x84\xC3\x96"},  // 2-byte letters: 14 bytes kept
        {"Zeit\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "Zeit\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},  // 13
        {"abcdefghijkl\xF0\x9F\x98\x80x", "abcdefghijkl"},              // a 4-byte character at bytes 13-16
        {"abcdefghijklm\xC3\xA9", "abcdefghijklm\xC3\xA9"},             // ends exactly at byte 15
        {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},                   // would end at byte 16
    };
    for (const auto& c : cases) {
        SeenName seen;
        // The full name must come back unchanged even when the kernel name had to be cut.
        startNamedThread(c.name, [&seen] { seen = seenByCallingThread(); }).join();
        EXPECT_EQ(seen.full, c.name);
        EXPECT_EQ(seen.kernel, c.kernel) << c.name;
    }
}

TEST(NamedThreadTest, SetThreadNameReturnsAndNamesOnlyTheCallingThreadWhileItLives) {
    std::promise<void> named;
    std::promise<void> finish;
    std::string before;
    // The thread blocks on finishing so it is still alive while the main thread checks the list of
    // named threads.
    std::thread thread([&, finishing = finish.get_future()] {
        before = currentThreadFullName();
        setThreadName("NamedByHand");
        named.set_value();
        finishing.wait();
    });
    // Waiting here makes sure setThreadName has returned before the checks below run.
    named.get_future().wait();

    EXPECT_EQ(before, "");
    EXPECT_TRUE(listed("NamedByHand"));
    EXPECT_EQ(currentThreadFullName(), "") << "the test's own thread is not named";

    finish.set_value();
    thread.join();
    // After join the thread has ended, so its name must have left the list.
    EXPECT_FALSE(listed("NamedByHand")) << "a thread that ended is no longer listed";
}

}  // namespace
