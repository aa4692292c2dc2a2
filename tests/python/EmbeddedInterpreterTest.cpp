// A program that embeds the interpreter of one ulum build (ULUM_MODULE_FOLDER), imports ulum and
// finalises the interpreter keeps every named object it still holds: a peer opens them afterwards and reads
// what the program wrote. Finalising an interpreter is not the end of the process; the module lets go of the
// process's objects only when the process is about to be killed by the interpreter (Ctrl-C, which
// test_interrupted_program covers), and an embedding program's own run of code that ended by an uncaught
// KeyboardInterrupt is not that.
#include <Python.h>

#include "platform/Events.h"
#include "platform/FileMappings.h"
#include "platform/Kernel.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace win32;
using zirktest::ChildChannel;
using zirktest::ChildOptions;
using zirktest::ChildProcess;

namespace {

constexpr std::size_t kMappingSize = 4096;

std::u16string widened(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int finaliseInterpreter() {
#if PY_MAJOR_VERSION >= 3
    return Py_FinalizeEx();
#else
    Py_Finalize();
    return 0;
#endif
}

// The child's exit codes for each step that failed.
enum ChildFailure {
    kObjectsNotMade = 10,
    kCodeDidNotRun = 11,
    kFinaliseFailed = 12,
    kViewChanged = 13,
    kPeerNeverLooked = 14,
};

}  // namespace

TEST(EmbeddedInterpreter, FinalisingItLeavesTheProgramEveryObjectItStillHolds) {
    struct Case {
        const char* what;
        const char* more;  // code run after the import, which must end by an uncaught exception
    };
    const Case cases[] = {
        {"the program imports ulum", nullptr},
        {"the program's code then ends by an uncaught KeyboardInterrupt", "raise KeyboardInterrupt\n"},
    };
    int counter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = "zirktest." + std::to_string(::getpid()) + ".embedded." + std::to_string(counter++);
        const std::string mappingName = tag + ".mapping";
        const std::string eventName = tag + ".event";
        const std::string text = "written before the interpreter was finalised: " + tag;

        ChildOptions options;
        options.normalExit = true;
        ChildProcess child(
            [&](const ChildChannel& parent) -> int {
                const HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                          kMappingSize, mappingName.c_str());
                void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
                const HANDLE event = CreateEventW(nullptr, 0, 0, widened(eventName).c_str());
                if (view == nullptr || event == nullptr) return kObjectsNotMade;
                std::memcpy(view, text.c_str(), text.size() + 1);

                Py_Initialize();
                // The build's module, as a program that ships it beside itself would find it.
                const std::string import = "import sys\nsys.path.insert(0, '" ULUM_MODULE_FOLDER "')\nimport ulum\n";
                if (PyRun_SimpleString(import.c_str()) != 0) return kCodeDidNotRun;
                if (c.more != nullptr && PyRun_SimpleString(c.more) != -1) return kCodeDidNotRun;
                if (finaliseInterpreter() != 0) return kFinaliseFailed;
                if (std::strcmp(static_cast<const char*>(view), text.c_str()) != 0) return kViewChanged;

                parent.send(1);  // finalised
                if (parent.receive() == ChildChannel::kNothing) return kPeerNeverLooked;
                UnmapViewOfFile(view);
                CloseHandle(mapping);
                CloseHandle(event);
                return 0;
            },
            options);
        std::uint32_t finalised = 0;
        ASSERT_TRUE(child.channel().receive(finalised)) << "exit code " << child.wait();

        // This process is the peer.
        const HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, 0, mappingName.c_str());
        EXPECT_NE(mapping, nullptr) << "OpenFileMappingA: error " << GetLastError();
        if (mapping != nullptr) {
            const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
            EXPECT_NE(view, nullptr) << "MapViewOfFile: error " << GetLastError();
            if (view != nullptr) {
                EXPECT_EQ(std::string(static_cast<const char*>(view)), text);
                EXPECT_TRUE(UnmapViewOfFile(view));
            }
            EXPECT_TRUE(CloseHandle(mapping));
        }
        const HANDLE event = OpenEventW(SYNCHRONIZE, 0, widened(eventName).c_str());
        EXPECT_NE(event, nullptr) << "OpenEventW: error " << GetLastError();
        if (event != nullptr) {
            EXPECT_TRUE(CloseHandle(event));
        }

        // The program, now their last holder, closes them: nothing of them stays.
        EXPECT_TRUE(child.channel().send(1));
        EXPECT_EQ(child.wait(), 0);
        EXPECT_FALSE(exists("/dev/shm/zirk.map.l." + mappingName));
        EXPECT_FALSE(exists("/dev/shm/zirk.evt.l." + eventName));
    }
}
