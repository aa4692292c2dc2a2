// Each test runs in a process of its own (see tests/CMakeLists.txt), so each starts with a store that has
// not read any file yet.
#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/SystemUtils.h"
#include "platform/Files.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"
#include "support/ControlsRestored.h"
#include "support/ChildProcess.h"
#include "support/Expect.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using win32::testing::callCount;
using zirktest::CapturedLine;
using zirktest::ChildChannel;
using zirktest::ChildResult;
using zirktest::LogCapture;
using zirktest::messageOf;
using zirktest::runInChild;

// More than the 100 ms after which expireIfStale lets a load happen again.
constexpr auto kStale = 150ms;

// The first captured line that begins with `prefix`; lines of a load arrive from a thread of their own.
CapturedLine awaitLine(const LogCapture& log, const std::string& prefix) {
    // The placeholder is returned only when no matching line arrives; the failed expectation below
    // then names the missing prefix.
    CapturedLine found{LogSeverity::Research, "(none)"};
    // The predicate copies the first matching line into `found` and returns true to end the wait;
    // a false result from waitFor means no line matched in time.
    const bool arrived = log.waitFor([&](const CapturedLine& line) {
        // compare(0, n, prefix) compares the first n characters only, so a text shorter than the
        // prefix never matches.
        if (line.text.compare(0, prefix.size(), prefix) != 0) return false;
        found = line;
        return true;
    });
    EXPECT_TRUE(arrived) << "no log line beginning with " << prefix;
    return found;
}

// A successful load reports under this prefix, followed by the file's path and one line per
// accepted key or problem.
CapturedLine awaitReport(const LogCapture& log) { return awaitLine(log, "Loaded config file at "); }

// Holds a file the way another program would: read-write without sharing.
class Holder {
public:
    // Share mode 0 asks for exclusive access, so while this handle lives the load's own open of
    // the file fails; OPEN_EXISTING makes the constructor fail, and holds() return false, when the
    // file is absent.
    explicit Holder(const std::string& path)
        : handle_(win32::CreateFileW(toUtf16(path).c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr,
                                     win32::OPEN_EXISTING, 0, nullptr)) {}
    // Only a handle that was actually opened is closed.
    ~Holder() {
        if (holds()) win32::CloseHandle(handle_);
    }
    // Copying is forbidden so that each handle is closed exactly once.
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool holds() const { return handle_ != win32::INVALID_HANDLE_VALUE; }

private:
    win32::HANDLE handle_;
};

// Members are built in declaration order and destroyed in reverse, so the folder outlives the log
// capture and the call counting.
class ConfigTest : public ::testing::Test {
protected:
    zirktest::ProgramDataFolder folder;  // first: nothing may read the configuration folder before it
    // Lines are captured from construction on, so the report of the first load in a test body is
    // never missed.
    LogCapture log;
    const zirktest::CountedCalls counting;
};

// No file is written here, so each typed getter falls back to its built-in default, and the first
// lookup's failed open serves all four.
TEST_F(ConfigTest, WithoutAFileEveryGetterGivesTheDefault) {
    // Open counts are always compared as differences from a reading, so opens made before the
    // reading do not matter.
    const auto opens = callCount("CreateFileW");
    EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "127.0.0.1");
    EXPECT_EQ(getConfigInt("RUNTIME_IPC_PORT"), 5394);
    EXPECT_EQ(getConfigFloat("POSITION_TRACKING_CAMERA_FLOOR_OFFSET"), 1.0f);
    EXPECT_TRUE(getConfigBool("LOG_WRITE_TO_STDOUT"));
    EXPECT_EQ(callCount("CreateFileW") - opens, 1u) << "a failed load is not retried by the next lookup";

    // A missing file is logged at Debug, not Error, with the open's reason after the prefix.
    const CapturedLine line = awaitLine(log, "Could not open config file: ");
    EXPECT_EQ(line.level, LogSeverity::Debug);
    EXPECT_EQ(line.text, "Could not open config file: File not found.");

    // A failed load does not renew the load time, so the next staleness check always lets it try again.
    log.clear();
    // No sleep comes before this check, yet it still allows a new load, because the failed load
    // left the load time unchanged.
    Config::instance().expireIfStale();
    // LOG_SEND_PORT is absent from every file here, so its default 5395 comes back while the load
    // is retried.
    EXPECT_EQ(getConfigInt("LOG_SEND_PORT"), 5395);
    EXPECT_EQ(callCount("CreateFileW") - opens, 2u);
    EXPECT_EQ(awaitLine(log, "Could not open config file: ").text, "Could not open config file: File not found.");
}

// Each line is trimmed first, then split at its first "=". "KEY_EQ=a=b" therefore gives key KEY_EQ
// and value "a=b". Lines that start with "#" after trimming, and blank lines, are skipped. A "#"
// inside a value is kept as it stands.
TEST_F(ConfigTest, LinesAreSplitAtTheFirstEqualsSignAfterTrimming) {
    folder.writeConfig("# LOG_SEND_HOST=commented.out\n"
                       "  # word\n"
                       "KEY_EQ=a=b\n"
                       "RUNTIME_IPC_PORT = 5\n"
                       "HASH=a#b\n"
                       "   PADDED=x y  \t\n"
                       "\t\n"
                       "\n"
                       "lower=1\n"
                       "LOG_SEND_PORT=6000\n"
                       "LAST=z");
    // Only the first "=" splits the line, so the second one stays in the value.
    EXPECT_EQ(getConfigString("KEY_EQ"), "a=b");
    EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "127.0.0.1");
    // The blank before "=" belongs to the key, the one after it to the value.
    EXPECT_EQ(getConfigInt("RUNTIME_IPC_PORT"), 5394);
    // "RUNTIME_IPC_PORT = 5" becomes key "RUNTIME_IPC_PORT " and value " 5". The known key is
    // therefore never set, and 5394 above is its default.
    EXPECT_EQ(getConfigString("RUNTIME_IPC_PORT "), " 5");
    EXPECT_EQ(getConfigString("HASH"), "a#b");
    EXPECT_EQ(getConfigString("PADDED"), "x y");
    // Lower-case keys are accepted and kept exactly as written.
    EXPECT_EQ(getConfigString("lower"), "1");
    // Lookups match keys by exact case, so "lower" does not answer for "LOWER".
    EXPECT_EQ(messageOf([] { getConfigString("LOWER"); }), "no such key");
    EXPECT_EQ(getConfigInt("LOG_SEND_PORT"), 6000);
    EXPECT_EQ(getConfigString("LAST"), "z");

    // The report lists keys in byte order, so upper-case keys come before "lower", and
    // "RUNTIME_IPC_PORT " sorts after "PADDED". Each entry is written as key, ": ", value. That is
    // why " 5" shows as ":  5".
    const CapturedLine report = awaitReport(log);
    EXPECT_EQ(report.level, LogSeverity::Debug);
    EXPECT_EQ(report.text, "Loaded config file at " + folder.configPath() +
                               "\n"
                               "HASH: a#b\n"
                               "KEY_EQ: a=b\n"
                               "LAST: z\n"
                               "LOG_SEND_PORT: 6000\n"
                               "PADDED: x y\n"
                               "RUNTIME_IPC_PORT :  5\n"
                               "lower: 1\n");
}

TEST_F(ConfigTest, CrLfLineEndsWork) {
    // Every line ends in CRLF, with a blank CRLF line and a comment between. The "\r" never
    // reaches a key or a value.
    folder.writeConfig("LOG_SEND_HOST=host.example\r\n\r\n# comment\r\nLOG_SEND_PORT=6000\r\nFLAG=f\r\n");
    EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "host.example");
    EXPECT_EQ(getConfigInt("LOG_SEND_PORT"), 6000);
    // "f" is an accepted spelling of false; see BoolValues.
    EXPECT_FALSE(getConfigBool("FLAG"));
    const CapturedLine report = awaitReport(log);
    EXPECT_EQ(report.level, LogSeverity::Debug);
    EXPECT_EQ(report.text, "Loaded config file at " + folder.configPath() +
                               "\nFLAG: f\nLOG_SEND_HOST: host.example\nLOG_SEND_PORT: 6000\n");
}

// Each bad line is skipped on its own, and the good lines around it still load.
TEST_F(ConfigTest, BadLinesAreSkippedAndReportedAtErrorSeverity) {
    folder.writeConfig("GOOD_B=2\n"
                       "=5\n"
                       "LOG_SEND_HOST=\n"
                       "LOG_SEND_PORT\n"
                       "=\n"
                       "  RUNTIME_IPC_PORT=   \n"
                       "GOOD_A=1\n");
    EXPECT_EQ(getConfigString("GOOD_A"), "1");
    EXPECT_EQ(getConfigString("GOOD_B"), "2");
    // An empty value does not set the key to "". The key stays unset, so its default serves.
    EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "127.0.0.1");
    EXPECT_EQ(getConfigInt("LOG_SEND_PORT"), 5395);
    EXPECT_EQ(getConfigInt("RUNTIME_IPC_PORT"), 5394);

    // A single bad line raises the whole report to Error.
    const CapturedLine report = awaitReport(log);
    EXPECT_EQ(report.level, LogSeverity::Error);
    // A bad line is quoted as read, before trimming; the key is tested before the value.
    EXPECT_EQ(report.text, "Loaded config file at " + folder.configPath() +
                               "\n"
                               "Unable to parse line \"=5\": Empty key\n"
                               "Unable to parse line \"LOG_SEND_HOST=\": Empty value\n"
                               "Unable to parse line \"LOG_SEND_PORT\": No equals sign on line\n"
                               "Unable to parse line \"=\": Empty key\n"
                               "Unable to parse line \"  RUNTIME_IPC_PORT=   \": Empty value\n"
                               "GOOD_A: 1\n"
                               "GOOD_B: 2\n");
}

TEST_F(ConfigTest, LongBadLinesAreQuotedByTheirFirst100Bytes) {
    std::string noEquals;
    // Cycles a to z until the line reaches 150 bytes, with no "=" anywhere in it.
    for (int i = 0; noEquals.size() < 150; ++i) noEquals += static_cast<char>('a' + i % 26);
    // 120 'K's and a trailing "=" make 121 bytes: a key with an empty value.
    const std::string noValue = std::string(120, 'K') + "=";
    folder.writeConfig(noEquals + "\n" + noValue + "\nGOOD=1\n");
    EXPECT_EQ(getConfigString("GOOD"), "1");

    const CapturedLine report = awaitReport(log);
    EXPECT_EQ(report.level, LogSeverity::Error);
    // Only the first 100 bytes of each bad line are quoted, with nothing to mark the cut. The
    // quote of the 121-byte line is therefore 100 'K's without its "=".
    EXPECT_EQ(report.text, "Loaded config file at " + folder.configPath() + "\nUnable to parse line \"" +
                               noEquals.substr(0, 100) + "\": No equals sign on line\nUnable to parse line \"" +
                               std::string(100, 'K') + "\": Empty value\nGOOD: 1\n");
}

struct ReportCase {
    const char* name;
    const char* file;
    LogSeverity severity;
    const char* body;      // the report after its first line
    const char* valueOfA;  // null: A is not set
};

// Makes googletest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ConfigReportTest : public ::testing::TestWithParam<ReportCase> {
protected:
    zirktest::ProgramDataFolder folder;
    LogCapture log;
};

TEST_P(ConfigReportTest, SeverityAndTextOfTheLoadReport) {
    const ReportCase& c = GetParam();
    folder.writeConfig(c.file);
    // When A is expected unset, the bare string lookup must throw with "no such key".
    if (c.valueOfA != nullptr)
        EXPECT_EQ(getConfigString("A"), c.valueOfA);
    else
        EXPECT_EQ(messageOf([] { getConfigString("A"); }), "no such key");
    const CapturedLine report = awaitReport(log);
    EXPECT_EQ(report.level, c.severity);
    // `body` holds everything after the path line, so an empty body means a report with only that
    // first line.
    EXPECT_EQ(report.text, "Loaded config file at " + folder.configPath() + "\n" + c.body);
}

// The report's severity is the highest its lines call for: Debug when clean, Warning for
// duplicates, Error for any bad line. A duplicate keeps the first value and adds one "Multiple
// values" line for each extra occurrence. Problems appear in file order, ahead of the keys.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigReportTest,
    ::testing::Values(
        ReportCase{"Clean", "B=2\nA=1\n", LogSeverity::Debug, "A: 1\nB: 2\n", "1"},
        ReportCase{"Empty", "", LogSeverity::Debug, "", nullptr},
        ReportCase{"OnlyCommentsAndBlanks", "# A=1\n\n   \n\t# B=2", LogSeverity::Debug, "", nullptr},
        ReportCase{"Duplicate", "A=first\nA=second\n", LogSeverity::Warning, "Multiple values for A\nA: first\n",
                   "first"},
        ReportCase{"ThreeTimes", "A=1\nA=2\nA=3", LogSeverity::Warning,
                   "Multiple values for A\nMultiple values for A\nA: 1\n", "1"},
        ReportCase{"Bad", "A=1\nB\n", LogSeverity::Error, "Unable to parse line \"B\": No equals sign on line\nA: 1\n",
                   "1"},
        ReportCase{"DuplicateThenBad", "A=1\nA=2\nB\n", LogSeverity::Error,
                   "Multiple values for A\nUnable to parse line \"B\": No equals sign on line\nA: 1\n", "1"},
        // A later duplicate must not lower the severity of an earlier bad line.
        ReportCase{"BadThenDuplicate", "B\nA=1\nA=2\n", LogSeverity::Error,
                   "Unable to parse line \"B\": No equals sign on line\nMultiple values for A\nA: 1\n", "1"}),
    [](const ::testing::TestParamInfo<ReportCase>& param) { return std::string(param.param.name); });

// Lookups never read the file again on their own. Only expireIfStale, called more than 100 ms
// after the last load, lets the next lookup load it.
TEST_F(ConfigTest, FileIsReadAgainOnlyAfterAStalenessCheckFindsItOld) {
    const auto opens = callCount("CreateFileW");
    folder.writeConfig("LOG_SEND_HOST=first\n");
    EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "first");

    // Without a staleness check nothing reads the file again, however old it is.
    folder.writeConfig("LOG_SEND_HOST=second\n");
    // The file is older than the window now, but no check runs, so the value from the first load
    // stays.
    std::this_thread::sleep_for(kStale);
    EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "first");
    EXPECT_EQ(callCount("CreateFileW") - opens, 1u);

    // A check within 100 ms of a load changes nothing. That window can only be judged from what the clock
    // says afterwards, so a round that took too long on a busy machine is repeated.
    bool judged = false;
    // Up to five tries; one round finished inside the window is enough to judge.
    for (int round = 0; round < 5 && !judged; ++round) {
        const std::string value = "round" + std::to_string(round);
        folder.writeConfig("LOG_SEND_HOST=" + value + "\n");
        std::this_thread::sleep_for(kStale);
        // The sleep puts the last load outside the window, so this check lets the next lookup load
        // the new value.
        Config::instance().expireIfStale();
        // The lookup below loads after this reading, so any moment under 100 ms after `before` is
        // also under 100 ms after the load.
        const auto before = std::chrono::steady_clock::now();
        ASSERT_EQ(getConfigString("LOG_SEND_HOST"), value);  // loads, so the load time is after `before`
        folder.writeConfig("LOG_SEND_HOST=changed\n");
        Config::instance().expireIfStale();
        // If 100 ms or more has passed, the check above may have fallen outside the window, and
        // the round proves nothing.
        if (std::chrono::steady_clock::now() - before >= 100ms) continue;
        judged = true;
        const auto opensBefore = callCount("CreateFileW");
        // The check inside the window did not expire the values: no open, and the old value
        // remains.
        EXPECT_EQ(getConfigString("LOG_SEND_HOST"), value);
        EXPECT_EQ(callCount("CreateFileW"), opensBefore);
    }
    ASSERT_TRUE(judged) << "no round finished within 100 ms";

    std::this_thread::sleep_for(kStale);
    Config::instance().expireIfStale();
    EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "changed");

    // A key that left the file falls back to its default; one that was never anywhere has none.
    folder.writeConfig("OTHER=1\n");
    std::this_thread::sleep_for(kStale);
    Config::instance().expireIfStale();
    EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "127.0.0.1");
    EXPECT_EQ(getConfigString("OTHER"), "1");
}

TEST_F(ConfigTest, FailedReloadKeepsThePreviousValues) {
    folder.writeConfig("LOG_SEND_HOST=kept\n");
    EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "kept");
    folder.writeConfig("LOG_SEND_HOST=changed\n");
    {
        // While the holder lives, every open by the load fails, so the reload cannot read
        // "changed".
        const Holder holder(folder.configPath());
        ASSERT_TRUE(holder.holds());
        std::this_thread::sleep_for(kStale);
        Config::instance().expireIfStale();
        const auto opens = callCount("CreateFileW");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "kept");
        // The load keeps trying for at least 500 ms before it gives up, and the lookup waits for
        // it.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
        EXPECT_GE(callCount("CreateFileW") - opens, 1u);  // one, when the thread was kept off the processor the whole time
        const CapturedLine line = awaitLine(log, "Could not open config file: ");
        EXPECT_EQ(line.level, LogSeverity::Debug);
        // A timeout is logged at Debug, with the path named in the message.
        EXPECT_EQ(line.text,
                  "Could not open config file: Timed out attempting to access file: " + folder.configPath());
        // Until the next staleness check the failed attempt counts as a load.
        EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "kept");
        // What shows the configuration says why the file in force is not the one on disk.
        EXPECT_EQ(Config::instance().fileProblem(), "Timed out attempting to access file: " + folder.configPath());
        EXPECT_EQ(Config::instance().fileKeys(), std::vector<std::string>{"LOG_SEND_HOST"});
    }
    // The failure did not renew the load time, so the check right after it lets the next lookup read.
    Config::instance().expireIfStale();
    EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "changed");
    // A successful load clears the problem text.
    EXPECT_EQ(Config::instance().fileProblem(), "");
}

TEST_F(ConfigTest, AnotherReaderOfTheFileDoesNotDelayTheLoad) {
    folder.writeConfig("LOG_SEND_HOST=shared\n");
    // This handle allows only other readers to share it. The load can therefore succeed only by
    // opening the file for reading alone, with a share mode that admits this reader.
    const win32::HANDLE reader = win32::CreateFileW(toUtf16(folder.configPath()).c_str(), win32::GENERIC_READ,
                                                    win32::FILE_SHARE_READ, nullptr, win32::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, win32::INVALID_HANDLE_VALUE);
    const auto opens = callCount("CreateFileW");
    EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "shared");
    // Exactly one open shows the first attempt succeeded, with no retry.
    EXPECT_EQ(callCount("CreateFileW") - opens, 1u);
    win32::CloseHandle(reader);
}

TEST_F(ConfigTest, MissingConfigurationFolderIsReportedAndDefaultsServe) {
    // Removing the folder that holds the file makes the open fail on the path rather than on the
    // file itself.
    std::filesystem::remove_all(folder.path() + "/ZIRK");
    // COMPOSITOR_CLIENT_PORT falls back to its default 8307.
    EXPECT_EQ(getConfigInt("COMPOSITOR_CLIENT_PORT"), 8307);
    EXPECT_EQ(awaitLine(log, "Could not open config file: ").text,
              "Could not open config file: Unable to access/create file: " + folder.configPath() +
                  " (error: 3 The system cannot find the path specified.)");
}

TEST_F(ConfigTest, FolderLookupFailureIsReportedAndTriedAgainAfterExpiry) {
    folder.writeConfig("LOG_SEND_HOST=found\n");
    // The file exists, but the lookup of the folder that holds it is made to fail. The load then
    // never reaches the file.
    win32::testing::failNextCalls("SHGetKnownFolderPath", static_cast<win32::DWORD>(win32::E_FAIL), 100);
    EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "127.0.0.1");
    // The message names the failed call and the code it returned, with no path, since none could
    // be built.
    EXPECT_EQ(awaitLine(log, "Could not open config file: ").text,
              "Could not open config file: SHGetKnownFolderPath -2147467259");
    // With the failures cleared, the check lets the next lookup find the folder and read the file.
    win32::testing::clearInjectedFailures();
    Config::instance().expireIfStale();
    EXPECT_EQ(getConfigString("LOG_SEND_HOST"), "found");
}

// ---- what stands where the file should be ----

constexpr std::size_t kMiB = 1024 * 1024;

// A file of exactly `size` bytes: comment lines, then `tail`.
std::string paddedTo(std::size_t size, const std::string& tail) {
    // 64 bytes: a "#", 62 'x's and a newline.
    const std::string line = "#" + std::string(62, 'x') + "\n";
    std::string text;
    while (text.size() + line.size() + tail.size() <= size) text += line;
    // The remaining gap is under 64 bytes. Example: size 100 with tail "A=tail" (6 bytes) takes
    // one line (64 bytes) and leaves rest 30.
    const std::size_t rest = size - tail.size() - text.size();
    // One byte cannot hold both "#" and a newline, so an empty line fills it.
    if (rest == 1) text += "\n";
    // A comment of exactly `rest` bytes: rest 30 gives "#", 28 'x's and a newline, for 64 + 30 + 6
    // = 100 bytes.
    if (rest > 1) text += "#" + std::string(rest - 2, 'x') + "\n";
    return text + tail;
}

void writeBytes(const std::string& path, const std::string& content) {
    // Binary mode writes the bytes without newline translation. The temporary stream is flushed
    // and closed when the statement ends.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Bounds the child's memory, so that a read that never ends fails there instead of filling the machine.
// Sanitizer builds reserve more address space at their start than any bound would leave them.
void boundMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The first field of /proc/self/statm is the process's total size in pages.
    unsigned long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The bound is the current size in bytes plus 512 MiB of headroom.
    const rlim_t bound = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + 512 * kMiB;
    // Setting the hard limit equal to the soft one keeps an unprivileged child from raising the
    // bound again.
    const rlimit limit{bound, bound};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
}

struct PlacedFile {
    const char* name;
    // Puts something at the configuration path. Its ASSERTs can only end this function, so the
    // test checks for fatal failures after calling it.
    void (*place)(const std::string& configPath);
    const char* valueOfA;  // null: A has no value, the defaults serve
    std::string (*expectedLine)(const std::string& configPath);  // the one line the load logs
};

void PrintTo(const PlacedFile& c, std::ostream* os) { *os << c.name; }

std::string notRegular(const std::string& path) { return "Could not open config file: Not a regular file: " + path; }

// Each entry puts a different kind of thing at the path. FIFOs and links to devices are refused as
// "Not a regular file". The size limit is 1048576 bytes, and exactly that size is still read. A
// link to a regular file is followed.
const PlacedFile kPlacedFiles[] = {
    {"FifoWithoutWriter", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, nullptr,
     notRegular},
    {"LinkToDevZero", [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, nullptr,
     notRegular},
    // A is set at the start: a file that is too long is refused whole, not cut.
    {"OneMiBAndOneByte", [](const std::string& path) { writeBytes(path, "A=1\n" + paddedTo(kMiB + 1 - 4, "")); },
     nullptr,
     [](const std::string& path) {
         // The limit named in the message equals kMiB.
         return "Could not open config file: File is larger than 1048576 bytes: " + path;
     }},
    {"ExactlyOneMiB", [](const std::string& path) { writeBytes(path, paddedTo(kMiB, "A=tail")); }, "tail",
     [](const std::string& path) { return "Loaded config file at " + path + "\nA: tail\n"; }},
    {"Directory", [](const std::string& path) { ASSERT_TRUE(std::filesystem::create_directory(path)); }, nullptr,
     [](const std::string& path) {
         // A directory at the path fails at the open, and the error the open reports is quoted.
         return "Could not open config file: Unable to access/create file: " + path +
                " (error: 5 Access is denied.)";
     }},
    {"LinkToARegularFile",
     [](const std::string& path) {
         // The target lies beside the path, in the same folder, so only the link itself stands at
         // the configuration path.
         writeBytes(path + ".target", "A=linked\n");
         ASSERT_EQ(::symlink((path + ".target").c_str(), path.c_str()), 0);
     },
     "linked", [](const std::string& path) { return "Loaded config file at " + path + "\nA: linked\n"; }},
};

// No log capture lives here: the child creates its own, so the lines seen are the child's alone.
class ConfigFilePlace : public ::testing::TestWithParam<PlacedFile> {
protected:
    zirktest::ProgramDataFolder folder;
};

// In a child with a deadline: a load that waited for ever would otherwise hang the test too.
TEST_P(ConfigFilePlace, OnlyARegularFileOfAtMostOneMiBIsRead) {
    const PlacedFile& c = GetParam();
    const std::string path = folder.configPath();
    c.place(path);
    // Stops the test when `place` failed, since a failed ASSERT inside it returned only from that
    // lambda.
    if (HasFatalFailure()) return;

    // Each sendText in the child becomes one entry of child.reports, in order; the child is given
    // 30 seconds.
    const ChildResult child = runInChild(
        [&](const ChildChannel& report) {
            // The bound is set before the first lookup, so any read that never ends meets it.
            boundMemory();
            LogCapture log;
            // Looking up an unset A throws; its message is sent instead, giving "A: no such key".
            try {
                report.sendText("A=" + getConfigString("A"));
            } catch (const std::exception& e) {
                report.sendText(std::string("A: ") + e.what());
            }
            // The string form of the default shows that defaults serve even when the file is
            // refused.
            report.sendText("RUNTIME_IPC_PORT=" + getConfigString("RUNTIME_IPC_PORT"));
            // A load logs once, from a thread of its own.
            if (!log.waitFor([](const CapturedLine& line) {
                    return line.text.rfind("Could not open config file: ", 0) == 0 ||
                           line.text.rfind("Loaded config file at ", 0) == 0;
                }))
                throw std::runtime_error("the load logged nothing");
            // Each captured line is sent with its numeric level. `expected` holds exactly one log
            // line, so any extra line fails the comparison.
            for (const CapturedLine& line : log.lines())
                report.sendText(std::to_string(static_cast<int>(line.level)) + " " + line.text);
        },
        std::chrono::seconds(30));
    // The child must exit on its own with code 0 before the deadline; a hang or crash shows in
    // describe().
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();

    // Three reports are expected: A's value or the lookup failure, the port default, and the
    // load's single Debug line.
    const std::vector<std::string> expected{
        c.valueOfA != nullptr ? std::string("A=") + c.valueOfA : "A: no such key", "RUNTIME_IPC_PORT=5394",
        std::to_string(static_cast<int>(LogSeverity::Debug)) + " " + c.expectedLine(path)};
    EXPECT_EQ(child.reports, expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConfigFilePlace, ::testing::ValuesIn(kPlacedFiles),
                         [](const ::testing::TestParamInfo<PlacedFile>& param) { return std::string(param.param.name); });

// Each value is put in the file under a key of its own, so that one load serves the whole table.
template <class Case>
std::string fileOf(const std::string& prefix, const std::vector<Case>& cases) {
    std::string file;
    // Case i is stored under prefix plus i. For example, "FLAG_0=T\nFLAG_1=t\n…", so the key for a
    // case is rebuilt from its index alone.
    for (std::size_t i = 0; i < cases.size(); ++i) file += prefix + std::to_string(i) + "=" + cases[i].value + "\n";
    return file;
}

// The failure message quotes the key and the value exactly as they appear in the file.
std::string castFailure(const std::string& key, const std::string& value) {
    return "error getting config value " + key + ": unable to cast value " + value +
           ": bad lexical cast: source type value could not be interpreted as target";
}

struct BoolCase {
    std::string value;
    bool expected;
    const char* rejectedAs;  // the lower-cased value in the message; null when accepted
};

// Only t, true, f and false are accepted, in any mix of case; "yes", "1" and "on" are rejected.
// The rejection quotes the value in lower case, so "truE!" appears as "true!". " true" keeps its
// leading blank, because the blank after "=" belongs to the value.
TEST_F(ConfigTest, BoolValues) {
    const std::vector<BoolCase> cases = {
        {"T", true, nullptr},      {"t", true, nullptr},      {"true", true, nullptr},   {"TRUE", true, nullptr},
        {"True", true, nullptr},   {"F", false, nullptr},     {"f", false, nullptr},     {"false", false, nullptr},
        {"FALSE", false, nullptr}, {"fAlSe", false, nullptr}, {"yes", false, "yes"},     {"YES", false, "yes"},
        {"1", false, "1"},         {"0", false, "0"},         {"on", false, "on"},       {"tru", false, "tru"},
        {" true", false, " true"}, {"truE!", false, "true!"},
    };
    folder.writeConfig(fileOf("FLAG_", cases));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string key = "FLAG_" + std::to_string(i);
        // Failures inside the loop are labelled with the quoted value that caused them.
        SCOPED_TRACE("\"" + c.value + "\"");
        if (c.rejectedAs == nullptr)
            EXPECT_EQ(getConfigBool(key), c.expected);
        else
            EXPECT_EQ(messageOf([&] { getConfigBool(key); }),
                      "error getting config value " + key + ": invalid bool value " + c.rejectedAs);
    }
}

struct IntCase {
    std::string value;
    bool accepted;
    // Read only when `accepted` is true.
    std::int32_t expected;
};

// Accepted: an optional single sign followed by decimal digits, leading zeros allowed, within the
// 32-bit range. Rejected: blanks, trailing characters, values past either limit, decimal points,
// exponents, hex, doubled signs and a sign alone. Each rejection carries the cast failure message.
TEST_F(ConfigTest, IntValues) {
    const std::vector<IntCase> cases = {
        {"5394", true, 5394},
        {"+5", true, 5},
        {"-5", true, -5},
        {"007", true, 7},
        {"+0", true, 0},
        {"2147483647", true, std::numeric_limits<std::int32_t>::max()},
        {"-2147483648", true, std::numeric_limits<std::int32_t>::min()},
        {" 5394", false, 0},
        {"5394x", false, 0},
        {"53 94", false, 0},
        {"99999999999", false, 0},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"5.0", false, 0},
        {"1e3", false, 0},
        {"0x10", false, 0},
        {"+-5", false, 0},
        {"-+5", false, 0},
        {"--5", false, 0},
        {"+", false, 0},
        {"-", false, 0},
    };
    folder.writeConfig(fileOf("INT_", cases));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string key = "INT_" + std::to_string(i);
        SCOPED_TRACE("\"" + c.value + "\"");
        if (c.accepted)
            EXPECT_EQ(getConfigInt(key), c.expected);
        else
            EXPECT_EQ(messageOf([&] { getConfigInt(key); }), castFailure(key, c.value));
    }
}

// NotFinite is split from NotANumber because it gets a message of its own instead of the cast
// failure.
enum class FloatOutcome { Number, NotANumber, NotFinite };

struct FloatCase {
    std::string value;
    FloatOutcome outcome;
    // Read only for Number cases.
    float expected = 0;
};

// Decimal and exponent forms within float range parse. 1e39 is beyond float range and fails the
// cast, as do suffixes, hex floats and stray characters. Infinity and NaN spellings pass the cast
// but are refused as not finite.
TEST_F(ConfigTest, FloatValues) {
    using O = FloatOutcome;
    const std::vector<FloatCase> cases = {
        {"1.0", O::Number, 1.0f},     {"1e3", O::Number, 1000.0f}, {"1E-2", O::Number, 0.01f}, {"-0.25", O::Number, -0.25f},
        {"+1.5", O::Number, 1.5f},    {".5", O::Number, 0.5f},     {"5", O::Number, 5.0f},     {"3.4e38", O::Number, 3.4e38f},
        // What the cast takes but no setting can use.
        {"inf", O::NotFinite},        {"-inf", O::NotFinite},      {"+inf", O::NotFinite},     {"INF", O::NotFinite},
        {"infinity", O::NotFinite},   {"nan", O::NotFinite},       {"NaN", O::NotFinite},      {"-nan", O::NotFinite},
        {"nan(1)", O::NotFinite},
        {"1e39", O::NotANumber},      {"0.01f", O::NotANumber},    {" 1.0", O::NotANumber},    {"1.0x", O::NotANumber},
        {"1,5", O::NotANumber},       {"abc", O::NotANumber},      {"1e", O::NotANumber},      {"0x1p3", O::NotANumber},
        {"--1", O::NotANumber},       {"+-1", O::NotANumber},      {".", O::NotANumber},       {"infx", O::NotANumber},
    };
    folder.writeConfig(fileOf("FLOAT_", cases));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string key = "FLOAT_" + std::to_string(i);
        SCOPED_TRACE("\"" + c.value + "\"");
        switch (c.outcome) {
        // The comparison is exact, so "1E-2" must parse to the same float as the literal 0.01f.
        case O::Number: EXPECT_EQ(getConfigFloat(key), c.expected); break;
        case O::NotANumber: EXPECT_EQ(messageOf([&] { getConfigFloat(key); }), castFailure(key, c.value)); break;
        case O::NotFinite:
            EXPECT_EQ(messageOf([&] { getConfigFloat(key); }),
                      "error getting config value " + key + ": value " + c.value + " is not a finite number");
            break;
        }
    }
}

// Each getConfig<T> returns the same value, and throws the same message, as the matching typed
// getter.
TEST_F(ConfigTest, TemplateGettersForwardToTheTypedOnes) {
    folder.writeConfig("N=42\nX=0.5\nB=t\nBAD=x\n");
    EXPECT_EQ(getConfig<int>("N"), 42);
    EXPECT_EQ(getConfig<float>("X"), 0.5f);
    EXPECT_TRUE(getConfig<bool>("B"));
    EXPECT_EQ(messageOf([] { getConfig<int>("BAD"); }), castFailure("BAD", "x"));
    EXPECT_EQ(messageOf([] { getConfig<bool>("BAD"); }), "error getting config value BAD: invalid bool value x");
}

TEST_F(ConfigTest, UnknownKey) {
    folder.writeConfig("KNOWN=1\n");
    EXPECT_EQ(messageOf([] { getConfigString("NO_SUCH_KEY"); }), "no such key");
    // The bare lookup through the instance fails with the same plain "no such key" as
    // getConfigString.
    EXPECT_EQ(messageOf([] { Config::instance().get("NO_SUCH_KEY"); }), "no such key");
    const std::string typed = "error getting config value NO_SUCH_KEY: no such key";
    // The typed getters wrap the same failure with the key: "error getting config value KEY: ".
    EXPECT_EQ(messageOf([] { getConfigInt("NO_SUCH_KEY"); }), typed);
    EXPECT_EQ(messageOf([] { getConfigFloat("NO_SUCH_KEY"); }), typed);
    EXPECT_EQ(messageOf([] { getConfigBool("NO_SUCH_KEY"); }), typed);
    // Keys are case-sensitive.
    EXPECT_EQ(messageOf([] { getConfigString("known"); }), "no such key");
}

// Six threads keep reading while the file is reloaded three times. No reader may ever see a wrong
// value or an exception, and each reload must open the file exactly once.
TEST_F(ConfigTest, ConcurrentReadersAlwaysSeeTheRightValues) {
    folder.writeConfig("RUNTIME_IPC_PORT=6001\nLOG_SEND_HOST=host.example\nFLAG=T\n");
    // Holds the readers until every thread exists, so they start together.
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    // Counts wrong values and exceptions together; the test expects zero.
    std::atomic<int> wrong{0};
    std::atomic<long> lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&] {
            while (!go) std::this_thread::yield();
            while (!stop) {
                try {
                    if (getConfigInt("RUNTIME_IPC_PORT") != 6001) ++wrong;
                    if (getConfigString("LOG_SEND_HOST") != "host.example") ++wrong;
                    if (!getConfigBool("FLAG")) ++wrong;
                    // A default must also be served while the file's own keys are loaded or
                    // reloaded.
                    if (getConfigInt("COMPOSITOR_CLIENT_PORT") != 8307) ++wrong;
                } catch (...) {
                    ++wrong;
                }
                ++lookups;
            }
        });
    }
    // The readers are still held by `go`, so no lookup has opened the file before this reading.
    const auto opens = callCount("CreateFileW");
    // Returns once a load that opened the file after `before` has ended: a lookup waits for the load under way,
    // so the staleness window of the next round starts no later than this return.
    const auto awaitLoadAfter = [](unsigned long before) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (callCount("CreateFileW") == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        (void)getConfigInt("RUNTIME_IPC_PORT");
    };
    go = true;
    // The first lookup by any reader loads the file.
    awaitLoadAfter(opens);
    // Each round makes the next lookup load the file again while the other readers wait for it.
    for (int round = 0; round < 3; ++round) {
        // Waits until the last load is outside the window, so the check below expires it.
        std::this_thread::sleep_for(kStale);
        const auto before = callCount("CreateFileW");
        Config::instance().expireIfStale();
        awaitLoadAfter(before);
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(lookups, 0);
    // 4 = the first load plus one per round. The six readers share each load rather than starting
    // their own.
    EXPECT_EQ(callCount("CreateFileW") - opens, 4u);
}

}  // namespace
