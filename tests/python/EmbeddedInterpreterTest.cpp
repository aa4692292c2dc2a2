// Programs that embed the interpreter of one ulum build (ULUM_MODULE_FOLDER), each a forked child.
//
// One that imports ulum and finalises the interpreter, or runs Python's own main on code that imports it,
// keeps every named object it still holds: a peer opens them afterwards and reads what the program wrote.
// Finalising an interpreter is not the end of the process; the module lets go of the process's objects only
// when the process is about to be killed by the interpreter (Ctrl-C, which test_interrupted_program
// covers), and an embedding program's own run of code that ended by an uncaught KeyboardInterrupt is not
// that.
//
// One that initialises an interpreter again after finalising the one that imported ulum, or whose import of
// it failed, gets an ImportError that says which from a second import; the module imports into the second
// interpreter of a program whose first never imported it.
//
// One whose first import is in a sub-interpreter gets an ImportError that says to import it into the main
// interpreter first; after the main interpreter's import, sub-interpreters import it.
//
// One whose daemon thread is inside the module's definition when the interpreter ends goes on: Python 3.8 and
// later end that thread (pthread_exit) when it asks for the interpreter lock again, and that unwind must pass
// through the module's entry to the thread's start.
//
// One whose daemon thread is inside a module call made without the interpreter lock when the interpreter is
// finalised keeps the references that call holds: Python 3.8 and later end that thread when the call asks
// for the lock back, and nothing may change a reference count without the lock.
#include <Python.h>

#include "platform/Events.h"
#include "platform/FileMappings.h"
#include "platform/Kernel.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <ios>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace win32;
using zirktest::ChildChannel;
using zirktest::ChildOptions;
using zirktest::ChildProcess;
using zirktest::ChildResult;
using zirktest::TempFolder;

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

// The build's module, as a program that ships it beside itself would find it.
const char* const kImportUlum = "import sys\nsys.path.insert(0, '" ULUM_MODULE_FOLDER "')\nimport ulum\n";

// Python's own main, as a program that offers Python's command line calls it: it initialises the
// interpreter, runs `code` and finalises the interpreter. Its exit code.
int runPythonMain(const std::string& code) {
#if PY_VERSION_HEX >= 0x03080000
    std::string arguments[] = {"python", "-c", code};
    char* argv[] = {arguments[0].data(), arguments[1].data(), arguments[2].data(), nullptr};
    return Py_BytesMain(3, argv);
#elif PY_MAJOR_VERSION >= 3
    std::wstring arguments[] = {L"python", L"-c", std::wstring(code.begin(), code.end())};  // all ASCII
    wchar_t* argv[] = {&arguments[0][0], &arguments[1][0], &arguments[2][0], nullptr};
    return Py_Main(3, argv);
#else
    std::string arguments[] = {"python", "-c", code};
    char* argv[] = {&arguments[0][0], &arguments[1][0], &arguments[2][0], nullptr};
    return Py_Main(3, argv);
#endif
}

std::string textOf(PyObject* object) {
    PyObject* text = object != nullptr ? PyObject_Str(object) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return "?";
    }
#if PY_MAJOR_VERSION >= 3
    const char* utf8 = PyUnicode_AsUTF8(text);
#else
    const char* utf8 = PyString_AsString(text);
#endif
    std::string result = utf8 != nullptr ? utf8 : "?";
    Py_DECREF(text);
    return result;
}

// "imported", or the exception's type and text.
std::string outcomeOfImportingUlum() {
    if (PyRun_SimpleString("import sys\nsys.path.insert(0, '" ULUM_MODULE_FOLDER "')\n") != 0) return "no path";
    PyObject* module = PyImport_ImportModule("ulum");
    if (module != nullptr) {
        Py_DECREF(module);
        return "imported";
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Python 2 names a built-in exception "exceptions.<name>".
    const std::string name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    std::string outcome = name.substr(name.rfind('.') + 1) + ": " + textOf(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return outcome;
}

// The child's exit codes for each step that failed.
enum ChildFailure {
    kObjectsNotMade = 10,
    kCodeDidNotRun = 11,
    kFinaliseFailed = 12,
    kViewChanged = 13,
    kPeerNeverLooked = 14,
    kNoStepHook = 15,
};

bool threadRuns(long id) {
    struct stat st {};
    return ::lstat(("/proc/self/task/" + std::to_string(id)).c_str(), &st) == 0;
}

// Hands `hook` to the module, which calls it after each step of its later definitions: through the module's
// file, loaded here as a library, which the interpreter's import then finds loaded.
bool setDefinitionStepHook(void (*hook)(int step)) {
    void* const module = ::dlopen(ULUM_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
    using Setter = void (*)(void (*)(int));
    auto* const set = module != nullptr
                          ? reinterpret_cast<Setter>(::dlsym(module, "ulumTestingSetDefinitionStepHook"))
                          : nullptr;
    if (set == nullptr) return false;
    set(hook);
    return true;
}

// The step after which the hook below acts.
constexpr int kChosenStep = 10;

// Sends SIGINT after the chosen step: the interpreter's handler raises KeyboardInterrupt at the step's check.
void interruptAfterChosenStep(int step) {
    if (step == kChosenStep) std::raise(SIGINT);
}

}  // namespace

TEST(EmbeddedInterpreter, FinalisingItLeavesTheProgramEveryObjectItStillHolds) {
    struct Case {
        const char* what;
        bool pythonMain;   // the import runs in Python's own main, which finalises the interpreter itself
        const char* more;  // code run after the import, which must end by an uncaught exception
    };
    const Case cases[] = {
        {"the program imports ulum", false, nullptr},
        {"the program's code then ends by an uncaught KeyboardInterrupt", false, "raise KeyboardInterrupt\n"},
        {"the program runs Python's main on code that imports ulum, and goes on", true, nullptr},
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

                if (c.pythonMain) {
                    if (runPythonMain(kImportUlum) != 0) return kCodeDidNotRun;
                } else {
                    Py_Initialize();
                    if (PyRun_SimpleString(kImportUlum) != 0) return kCodeDidNotRun;
                    if (c.more != nullptr && PyRun_SimpleString(c.more) != -1) return kCodeDidNotRun;
                    if (finaliseInterpreter() != 0) return kFinaliseFailed;
                }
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

TEST(EmbeddedInterpreter, AnInterpreterInitialisedAgainRefusesTheModuleOnlyIfAnEarlierOneImportedIt) {
    struct Case {
        const char* what;
        const char* first;    // the outcome of an import in the first interpreter, or null for none
        const char* outcome;  // of the import in the second
    };
    const Case cases[] = {
        {"the first interpreter imported ulum", "imported",
         "ImportError: ulum can be imported into one Python interpreter per process: the interpreter it was first "
         "imported into has been finalised, and the binding library keeps that interpreter's classes for the "
         "rest of the process"},
        {"the first interpreter's import was interrupted", "KeyboardInterrupt: ",
         "ImportError: ulum can be imported into one Python interpreter per process: its import into an "
         "interpreter that has since been finalised failed (it raised an error there), and the binding library "
         "keeps what it set up in that interpreter for the rest of the process"},
        {"the first interpreter never imported ulum", nullptr, "imported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildOptions options;
        options.captureOutput = true;
        options.normalExit = true;
        ChildProcess child(
            [&](const ChildChannel& parent) -> int {
                const bool interrupted = c.first != nullptr && std::strcmp(c.first, "imported") != 0;
                if (interrupted && !setDefinitionStepHook(&interruptAfterChosenStep)) return kNoStepHook;
                Py_Initialize();
                if (c.first != nullptr && outcomeOfImportingUlum() != c.first) return kCodeDidNotRun;
                if (finaliseInterpreter() != 0) return kFinaliseFailed;
                Py_Initialize();
                parent.sendText(outcomeOfImportingUlum());
                // The program goes on with the interpreter as with any other that lacks a module.
                if (PyRun_SimpleString("import sys\n") != 0) return kCodeDidNotRun;
                if (finaliseInterpreter() != 0) return kFinaliseFailed;
                return 0;
            },
            options);
        const ChildResult result = child.finish(std::chrono::seconds(60));
        EXPECT_TRUE(result.exited && result.exitCode == 0) << result.describe();
        ASSERT_EQ(result.reports.size(), 1u) << result.describe();
        EXPECT_EQ(result.reports[0], c.outcome);
    }
}

#if PY_VERSION_HEX >= 0x03080000
namespace {

// A loopback port that nothing listens on (none ever answers the child below).
int unusedPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (probe >= 0) ::close(probe);
    return port;
}

// Fills a pipe to the brim: the next write to it waits until its other end is read.
bool fillPipe(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    const char byte = '.';
    while (::write(fd, &byte, 1) == 1) {
    }
    const bool full = errno == EAGAIN;
    return ::fcntl(fd, F_SETFL, flags) == 0 && full;
}

// The child's Python code. A daemon thread writes a log line to stdout, a full pipe, and so waits inside
// logText, holding the library's console; then a second one submits with a handle that was never filled,
// whose call waits for the console to write "Invalid object: ..." (to stderr, which the interpreter flushes
// as it ends), inside the C interface without the lock. The interval keeps the lock with each thread until
// its call lets go of it, so that when `inside` is set and the main thread runs again the call holds the
// texture head it was given. The main thread then lets go of that everywhere but in `held`, which the program
// keeps.
const char* const kDaemonThreadInASubmit = R"(
import sys, threading, time
sys.setswitchinterval(1000.0)

def in_a_daemon_thread(call):
    inside = threading.Event()
    ids = []
    def run():
        ids.append(threading.get_native_id())
        inside.set()
        call()
    thread = threading.Thread(target=run)
    thread.daemon = True
    thread.start()
    inside.wait()
    return ids[0]

def waits_in_a_write_to_stdout(thread_id):
    with open("/proc/self/task/%d/syscall" % thread_id) as state:
        return state.read().split()[:2] == ["1", "0x1"]

console = in_a_daemon_thread(lambda: ulum.logText(ulum.LogLevel.Debug, "holding the console"))
while not waits_in_a_write_to_stdout(console):
    time.sleep(0.001)

texture = ulum.DX11Texture()
held = texture.parent
submit = ulum.CompositorLayerSubmitInfo()
submit.left.texInfo = held
thread_id = in_a_daemon_thread(lambda: ulum.Compositor_submit(ulum.Zirk_Compositor(), submit, 1))
submit.left.texInfo = None
)";

}  // namespace
#endif

TEST(EmbeddedInterpreter, ADaemonThreadInACallWhenTheInterpreterEndsKeepsTheReferencesTheCallHolds) {
#if PY_VERSION_HEX < 0x03080000
    GTEST_SKIP() << "Python 3.7 and earlier leave such a thread waiting for the interpreter lock";
#else
    ChildOptions options;
    options.captureOutput = true;
    options.normalExit = true;
    ChildProcess child(
        [&](const ChildChannel& parent) -> int {
            TempFolder programData;
            programData.writeFile("ZIRK/ZirkVR.config", "RUNTIME_IPC_PORT=" + std::to_string(unusedPort()) +
                                                            "\nLOG_SEND_PORT=" + std::to_string(unusedPort()) +
                                                            "\nAUTOSTART_SERVICE=FALSE\n");
            ::setenv("PROGRAMDATA", programData.path().c_str(), 1);
            // The library's console lines then go out through write() alone, without the C streams' locks,
            // which the interpreter takes as it ends to flush them.
            std::ios::sync_with_stdio(false);
            int console[2];
            if (::pipe(console) != 0 || !fillPipe(console[1])) return kObjectsNotMade;
            const int savedStdout = ::dup(1);
            ::dup2(console[1], 1);

            Py_Initialize();
            if (PyRun_SimpleString(kImportUlum) != 0 || PyRun_SimpleString(kDaemonThreadInASubmit) != 0) {
                return kCodeDidNotRun;
            }
            PyObject* main = PyModule_GetDict(PyImport_AddModule("__main__"));
            PyObject* held = PyDict_GetItemString(main, "held");
            const long threadId = PyLong_AsLong(PyDict_GetItemString(main, "thread_id"));
            Py_INCREF(held);
            if (PyRun_SimpleString("del held\n") != 0) return kCodeDidNotRun;
            if (finaliseInterpreter() != 0) return kFinaliseFailed;
            const Py_ssize_t finalised = Py_REFCNT(held);

            // The console's line goes out, then the call's, the call returns, and its thread ends as it asks for
            // the lock.
            char drained[4096];
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            const int flags = ::fcntl(console[0], F_GETFL);
            ::fcntl(console[0], F_SETFL, flags | O_NONBLOCK);
            while (threadRuns(threadId) && std::chrono::steady_clock::now() < deadline) {
                if (::read(console[0], drained, sizeof drained) <= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            ::dup2(savedStdout, 1);
            parent.sendText(threadRuns(threadId) ? "the thread did not end"
                                                  : "references " + std::to_string(finalised) + " -> " +
                                                        std::to_string(Py_REFCNT(held)));
            return 0;
        },
        options);
    const ChildResult result = child.finish(std::chrono::seconds(90));
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.describe();
    ASSERT_EQ(result.reports.size(), 1u) << result.describe();
    // The program's own and the call's.
    EXPECT_EQ(result.reports[0], "references 2 -> 2");
#endif
}

TEST(EmbeddedInterpreter, ASubInterpreterImportsTheModuleOnlyAfterTheMainInterpreter) {
    ChildOptions options;
    options.captureOutput = true;
    options.normalExit = true;
    ChildProcess child(
        [&](const ChildChannel& parent) -> int {
            Py_Initialize();
            PyThreadState* const main = PyThreadState_Get();
            for (const bool inMain : {false, true, false}) {
                if (inMain) {
                    parent.sendText("main: " + outcomeOfImportingUlum());
                    continue;
                }
                PyThreadState* const sub = Py_NewInterpreter();
                if (sub == nullptr) return kCodeDidNotRun;
                std::string outcome = outcomeOfImportingUlum();
                const char* const used = "import ulum\nassert repr(ulum.Eye.Both) == 'Eye.Both'\n";
                if (outcome == "imported" && PyRun_SimpleString(used) != 0) outcome = "imported, but unusable";
                parent.sendText("sub-interpreter: " + outcome);
                Py_EndInterpreter(sub);
                PyThreadState_Swap(main);
            }
            if (finaliseInterpreter() != 0) return kFinaliseFailed;
            return 0;
        },
        options);
    const ChildResult result = child.finish(std::chrono::seconds(60));
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.describe();
    const std::vector<std::string> expected = {
        "sub-interpreter: ImportError: ulum is imported into the main interpreter first: this is a sub-interpreter "
        "(Py_NewInterpreter), where the module cannot be defined; once the main interpreter has imported it, "
        "sub-interpreters import it too",
        "main: imported",
        "sub-interpreter: imported",
    };
    EXPECT_EQ(result.reports, expected) << result.describe();
}

namespace {

// The daemon thread's hook: after the chosen step it notes its thread and lets go of the interpreter lock
// until the interpreter has been finalised, then asks for it again.
struct HeldDefinition {
    std::mutex mutex;
    std::condition_variable changed;
    long thread = 0;  // the defining thread, once it waits
    bool finalised = false;
};

// Never destroyed: a thread that Python 3.7 and earlier leave waiting may still hold it as the program ends.
HeldDefinition& heldDefinition() {
    static auto* const held = new HeldDefinition;
    return *held;
}

void waitForTheEndAfterChosenStep(int step) {
    if (step != kChosenStep) return;
    HeldDefinition& held = heldDefinition();
    PyThreadState* const state = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        held.thread = static_cast<long>(::gettid());
        held.changed.notify_all();
        held.changed.wait_for(lock, std::chrono::seconds(60), [&] { return held.finalised; });
    }
    PyEval_RestoreThread(state);  // Python 3.8 and later end the thread here
}

}  // namespace

TEST(EmbeddedInterpreter, ADaemonThreadInsideTheModulesDefinitionWhenTheInterpreterEndsLeavesTheProgramGoingOn) {
    ChildOptions options;
    options.captureOutput = true;
    options.normalExit = true;
    ChildProcess child(
        [&](const ChildChannel& parent) -> int {
            if (!setDefinitionStepHook(&waitForTheEndAfterChosenStep)) return kNoStepHook;
            Py_Initialize();
            if (PyRun_SimpleString("import sys, threading\n"
                                   "sys.path.insert(0, '" ULUM_MODULE_FOLDER "')\n"
                                   "importing = threading.Thread(target=__import__, args=('ulum',))\n"
                                   "importing.daemon = True\n"
                                   "importing.start()\n") != 0) {
                return kCodeDidNotRun;
            }
            HeldDefinition& held = heldDefinition();
            long thread = 0;
            PyThreadState* const state = PyEval_SaveThread();
            {
                std::unique_lock<std::mutex> lock(held.mutex);
                held.changed.wait_for(lock, std::chrono::seconds(60), [&] { return held.thread != 0; });
                thread = held.thread;
            }
            PyEval_RestoreThread(state);
            if (thread == 0) return kCodeDidNotRun;
            if (finaliseInterpreter() != 0) return kFinaliseFailed;
            {
                std::lock_guard<std::mutex> lock(held.mutex);
                held.finalised = true;
                held.changed.notify_all();
            }
#if PY_VERSION_HEX >= 0x03080000
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (threadRuns(thread) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            parent.sendText(threadRuns(thread) ? "the thread goes on" : "the thread ended");
#else
            parent.sendText(threadRuns(thread) ? "the thread waits for the interpreter lock" : "the thread ended");
#endif
            return 0;
        },
        options);
    const ChildResult result = child.finish(std::chrono::seconds(90));
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.describe();
#if PY_VERSION_HEX >= 0x03080000
    EXPECT_EQ(result.reports, std::vector<std::string>{"the thread ended"}) << result.describe();
#else
    EXPECT_EQ(result.reports, std::vector<std::string>{"the thread waits for the interpreter lock"})
        << result.describe();
#endif
}
