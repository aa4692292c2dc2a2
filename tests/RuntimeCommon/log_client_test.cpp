// The log client is made once per process and never goes away, so every test that logs relies on running
// in a process of its own (ctest runs each case alone) and sets up its configuration before its first line.
// What can only be seen from outside (the console streams, the end of the process) is run in a forked child.
// No test here sets a log sink: they test the real path.

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/LogClient.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"
#include "doubles/FakeLogCollector.h"
#include "platform/TestControl.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zirktest::ChildChannel;
using zirktest::ChildResult;
using zirktest::FakeLogCollector;
using zirktest::LogFrame;
using zirktest::parseLogFrame;
using zirktest::runInChild;

const std::string kAnnouncement = "New log client 0.16.1 ";
const std::string kConfigReport = "Loaded config file at ";

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The escape rule written out again, so that the client's own helper is not its own reference.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::uint64_t nowMicros() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string config(int port, const std::string& echo) {
    return "LOG_SEND_PORT=" + std::to_string(port) + "\nLOG_WRITE_TO_STDOUT=" + echo + "\n";
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

std::size_t countStartingWith(const std::vector<std::string>& items, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

// The frame whose message is `message`; fails the test when there is none.
LogFrame frameWithMessage(const FakeLogCollector& collector, const std::string& message) {
    for (const auto& frame : collector.frames())
        if (zirktest::logMessageOf(frame) == message) return parseLogFrame(frame);
    ADD_FAILURE() << "no frame with message: " << message;
    return {};
}

// The configuration store reports its load from a thread of its own; a child that waits for that report
// before it ends leaves no line in flight that could reach the console late.
void waitForConfigReport(const FakeLogCollector& collector) {
    const bool seen = collector.waitFor([](const FakeLogCollector::Frames& frames) {
        for (const auto& frame : frames)
            if (zirktest::logMessageOf(frame).rfind(kConfigReport, 0) == 0) return true;
        return false;
    });
    if (!seen) throw std::runtime_error("the configuration report never arrived");
}

void requireMessage(const FakeLogCollector& collector, const std::string& message) {
    if (!collector.waitForMessage(message)) throw std::runtime_error("never arrived: " + message);
}

void reportMessages(const FakeLogCollector& collector, const ChildChannel& report) {
    for (const auto& message : collector.messages()) report.sendText(message);
}

// ---- frames, composed without a client ----

TEST(LogFrame, MatchesTheDocumentedWarningExample) {
    const std::string tag = "_e" + escapeLogField("C:\\App\\my_app.exe");
    const std::string frame = formatLogMessage("hello", 1, tag, 1577836800000000);
    EXPECT_EQ(frame, "1_lW_eC:\\\\App\\\\my\\_app.exe_tFmwjB+kAA_Mhello");

    const LogFrame parsed = parseLogFrame(frame);
    EXPECT_EQ(parsed.pieceOrder, "letM");
    EXPECT_EQ(parsed.exePath, "C:\\App\\my_app.exe");
    EXPECT_EQ(zirktest::decodeLogTime(parsed.timeDigits), 1577836800000000u);
}

TEST(LogFrame, LevelPieceByLevel) {
    const struct {
        std::int64_t level;
        const char* expected;
    } cases[] = {
        {0, "1_lE_eT_tB_Mtext"}, {1, "1_lW_eT_tB_Mtext"}, {2, "1_eT_tB_Mtext"},
        {3, "1_lP_eT_tB_Mtext"}, {4, "1_lR_eT_tB_Mtext"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLogMessage("text", c.level, "_eT", 1), c.expected) << c.level;
}

TEST(LogFrame, TextAfterTheMessageMarkIsNotEscaped) {
    const std::string text = "a_b\\c _M _l _t_e\\";
    const std::string frame = formatLogMessage(text, 0, "_eT", 0);
    EXPECT_EQ(frame, "1_lE_eT_t_M" + text);  // a time of 0 has no digits
    EXPECT_EQ(parseLogFrame(frame).message, text);
}

TEST(LogFrame, LevelsOutsideZeroToFourThrow) {
    for (std::int64_t level : {std::int64_t{5}, std::int64_t{-1}, std::int64_t{7},
                               std::numeric_limits<std::int64_t>::min()}) {
        try {
            formatLogMessage("text", level, "_eT", 1);
            ADD_FAILURE() << "no throw for level " << level;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Out of bounds log level") << level;
        }
        EXPECT_THROW(checkLogLevel(level), std::runtime_error) << level;
    }
    for (std::int64_t level = 0; level <= 4; ++level) EXPECT_EQ(checkLogLevel(level), level);
}

TEST(LogTimeDigits, Base64MostSignificantFirstWithoutLeadingZeros) {
    const struct {
        std::uint64_t micros;
        const char* digits;
    } cases[] = {
        {0, ""},
        {1, "B"},
        {63, "/"},
        {64, "BA"},
        {62 * 64 + 26, "+a"},
        {1577836800000000u, "FmwjB+kAA"},
        {std::numeric_limits<std::uint64_t>::max(), "P//////////"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logTimeDigits(c.micros), c.digits) << c.micros;
        EXPECT_EQ(zirktest::decodeLogTime(c.digits), c.micros) << c.digits;
    }
}

TEST(EscapeLogField, PrefixesUnderscoreAndBackslashOnly) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"C:/plain path-1.exe", "C:/plain path-1.exe"},
        {"my_app", "my\\_app"},
        {"C:\\App", "C:\\\\App"},
        {"__\\\\", "\\_\\_\\\\\\\\"},
        {"_M", "\\_M"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeLogField(c.text), c.expected) << c.text;
}

// ---- the client in this process, with a collector ----

class LogClientTest : public ::testing::Test {
protected:
    void SetUp() override { programData_.writeConfig(config(collector_.port(), "FALSE")); }

    zirktest::ProgramDataFolder programData_;  // first: nothing may read the configuration before it
    FakeLogCollector collector_;
};

TEST_F(LogClientTest, FirstFrameAnnouncesTheClientAsADebugLine) {
    LogLine(LogSeverity::Warning, "first line");
    ASSERT_TRUE(collector_.waitForMessage("first line"));

    const auto frames = collector_.frames();
    const LogFrame first = parseLogFrame(frames.front());
    EXPECT_EQ(first.message, kAnnouncement + getExePath());
    EXPECT_EQ(frames.front().rfind("1_e", 0), 0u) << frames.front();
    EXPECT_FALSE(first.hasLevel);
    EXPECT_EQ(countStartingWith(collector_.messages(), kAnnouncement), 1u);
}

TEST_F(LogClientTest, FramesCarryLevelTagTimeAndTheTextUnchanged) {
    const struct {
        LogSeverity level;
        const char* levelPiece;  // null: none
        const char* text;
    } cases[] = {
        {LogSeverity::Error, "E", "error_line with _M inside, a \\ and _l"},
        {LogSeverity::Warning, "W", "warning_line_t_e"},
        {LogSeverity::Debug, nullptr, "debug_line\\_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::uint64_t before = nowMicros();
        LogLine(c.level, c.text);
        const std::uint64_t after = nowMicros();
        ASSERT_TRUE(collector_.waitForMessage(c.text));

        const LogFrame frame = frameWithMessage(collector_, c.text);
        EXPECT_EQ(frame.version, "1");
        EXPECT_EQ(frame.pieceOrder, c.levelPiece ? "letM" : "etM");
        EXPECT_EQ(frame.level, c.levelPiece ? c.levelPiece : "");
        EXPECT_EQ(frame.tag, "_e" + escaped(getExePath()));
        EXPECT_NE(frame.tag.find("test\\_log\\_client"), std::string::npos) << frame.tag;
        const std::uint64_t time = zirktest::decodeLogTime(frame.timeDigits);
        EXPECT_GE(time, before);
        EXPECT_LE(time, after);
    }
}

// Every thread's lines arrive whole and in that thread's order. The total stays below the socket's queue
// of 1000 messages, so no line may be lost even when the collector is slow to read.
TEST_F(LogClientTest, LinesFromManyThreadsArriveWhole) {
    constexpr int kThreads = 6;
    constexpr int kLines = 150;
    const auto text = [](int thread, int line) {
        const std::string id = "thread " + std::to_string(thread) + " line " + std::to_string(line) + " ";
        return id + std::string(1000, static_cast<char>('a' + thread)) + "_" + id;
    };

    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // All start together, so the client is made while other threads are already logging.
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) LogLine(LogSeverity::Warning, text(t, i));
        });
    }
    for (auto& thread : threads) thread.join();

    const auto isLine = [](const std::string& message) { return message.rfind("thread ", 0) == 0; };
    std::size_t checked = 0;  // each frame is looked at once: the check runs under the collector's lock
    int lines = 0;
    ASSERT_TRUE(collector_.waitFor([&](const FakeLogCollector::Frames& frames) {
        for (; checked < frames.size(); ++checked)
            if (isLine(zirktest::logMessageOf(frames[checked]))) ++lines;
        return lines == kThreads * kLines;
    })) << lines << " of " << kThreads * kLines << " lines";

    const auto frames = collector_.frames();
    EXPECT_EQ(zirktest::logMessageOf(frames.front()), kAnnouncement + getExePath());
    std::vector<int> next(kThreads, 0);
    for (const auto& raw : frames) {
        const LogFrame frame = parseLogFrame(raw);
        EXPECT_EQ(frame.tag, "_e" + escaped(getExePath()));
        if (!isLine(frame.message)) continue;
        EXPECT_EQ(frame.level, "W");
        int thread = -1;
        std::sscanf(frame.message.c_str(), "thread %d", &thread);
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << frame.message.substr(0, 40);
        EXPECT_EQ(frame.message, text(thread, next[thread])) << frame.message.substr(0, 40);
        ++next[thread];
    }
    EXPECT_EQ(countStartingWith(collector_.messages(), kAnnouncement), 1u);
}

// The executable path is only known from the path the platform reports; make it one with both escaped
// characters, as on Windows.
TEST(LogClientTag, EscapesUnderscoresAndBackslashesOfTheExecutablePath) {
    zirktest::TempFolder folder;
    const std::string exe = fs::canonical(folder.writeFile("C:\\App\\my_app.exe", "")).string();
    win32::testing::setModuleFileName(wide(exe));
    zirktest::ProgramDataFolder programData;
    FakeLogCollector collector;
    programData.writeConfig(config(collector.port(), "FALSE"));

    LogLine(LogSeverity::Debug, "tagged");
    ASSERT_TRUE(collector.waitForMessage("tagged"));
    const LogFrame frame = frameWithMessage(collector, "tagged");
    EXPECT_EQ(frame.tag, "_e" + escaped(folder.path()) + "/C:\\\\App\\\\my\\_app.exe");
    EXPECT_EQ(frame.exePath, exe);
    EXPECT_EQ(zirktest::logMessageOf(collector.frames().front()), kAnnouncement + exe);  // unescaped
}

// A log file that cannot be opened (here: a folder stands where the file would be) costs one Error line
// each, and its lines go nowhere.
TEST(LogFileOpenFailure, OneErrorFrameAndTheLinesAreDropped) {
    zirktest::TempFolder folder;
    const std::string exe = fs::canonical(folder.writeFile("app", "")).string();
    fs::create_directory(exe + ".Perf.Log");
    fs::create_directory(exe + ".Research.Log");
    win32::testing::setModuleFileName(wide(exe));
    zirktest::ProgramDataFolder programData;
    FakeLogCollector collector;
    programData.writeConfig(config(collector.port(), "FALSE"));

    LogLine(LogSeverity::Perf, "perf one");
    LogLine(LogSeverity::Perf, "perf two");
    LogLine(LogSeverity::Research, "research one");
    LogLine(LogSeverity::Research, "research two");
    LogLine(LogSeverity::Debug, "sentinel");
    ASSERT_TRUE(collector.waitForMessage("sentinel"));  // the lines before it were all handled on this thread

    const auto messages = collector.messages();
    for (const char* suffix : {".Perf.Log", ".Research.Log"}) {
        const std::string error = "Unable to open log file: " + exe + suffix;
        EXPECT_EQ(std::count(messages.begin(), messages.end(), error), 1) << error;
        if (contains(messages, error)) {
            EXPECT_EQ(frameWithMessage(collector, error).level, "E");
        }
        EXPECT_TRUE(fs::is_empty(exe + suffix));
    }
    for (const char* line : {"perf one", "perf two", "research one", "research two"})
        EXPECT_FALSE(contains(messages, line)) << line;
}

// Nothing listens on the port (it is held by a socket that never listens), so the push socket queues what
// it can and then drops lines. Logging must neither wait nor throw.
class ReservedPort {
public:
    ReservedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot reserve a port");
        port_ = ntohs(address.sin_port);
    }
    ~ReservedPort() { release(); }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;
    int port() const { return port_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(LogClientWithoutCollector, ManyLinesReturnPromptlyAndOnlyTheFirstAreQueued) {
    constexpr int kLines = 20000;
    zirktest::ProgramDataFolder programData;
    ReservedPort nobody;
    programData.writeConfig(config(nobody.port(), "FALSE"));

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) EXPECT_NO_THROW(LogLine(LogSeverity::Debug, "queued ") << i);
    // Generous: only a send that waited for the collector could come near it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

    // A collector that turns up later receives what the queue held: the first lines, none after a gap.
    nobody.release();
    FakeLogCollector late(nobody.port());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool drained = false;
    while (!drained && std::chrono::steady_clock::now() < deadline) {
        LogLine(LogSeverity::Debug, "sentinel");  // lost while the queue is still full; then sent again
        drained = late.waitForMessage("sentinel", 200ms);
    }
    ASSERT_TRUE(drained);

    std::vector<int> received;
    for (const auto& message : late.messages())
        if (message.rfind("queued ", 0) == 0) received.push_back(std::stoi(message.substr(7)));
    ASSERT_FALSE(received.empty());
    EXPECT_LT(received.size(), static_cast<std::size_t>(kLines));
    for (std::size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], static_cast<int>(i));
}

// ---- seen from outside: a child process ----

struct EchoCase {
    const char* setting;
    bool echo;
};

void PrintTo(const EchoCase& c, std::ostream* out) { *out << "LOG_WRITE_TO_STDOUT=" << c.setting; }

class LogClientConsole : public ::testing::TestWithParam<EchoCase> {};

TEST_P(LogClientConsole, EchoFollowsTheSetting) {
    zirktest::ProgramDataFolder programData;
    const ChildResult child = runInChild([&](const ChildChannel& report) {
        FakeLogCollector collector;
        programData.writeConfig(config(collector.port(), GetParam().setting));
        LogLine(LogSeverity::Error, "echo error");
        LogLine(LogSeverity::Debug, "echo debug");
        LogLine(LogSeverity::Warning, "echo warning");
        LogLine(static_cast<LogSeverity>(7), "echo level seven");
        LogLine(LogSeverity::Debug, "echo sentinel");
        requireMessage(collector, "echo sentinel");
        waitForConfigReport(collector);
        reportMessages(collector, report);
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();

    for (const char* sent : {"echo error", "echo debug", "echo warning", "echo sentinel"})
        EXPECT_TRUE(contains(child.reports, sent)) << sent;
    EXPECT_FALSE(contains(child.reports, "echo level seven"));

    if (!GetParam().echo) {
        EXPECT_EQ(child.out, "");
        EXPECT_EQ(child.err, "");
        return;
    }
    EXPECT_EQ(child.err, "echo error\necho warning\n");
    // The configuration report (several lines, from its own thread) may come anywhere among these.
    std::vector<std::string> ours;
    for (const auto& line : linesOf(child.out))
        if (line.rfind("echo ", 0) == 0 || line.rfind(kAnnouncement, 0) == 0) ours.push_back(line);
    const std::vector<std::string> expected{kAnnouncement + getExePath(), "echo debug", "echo level seven",
                                            "echo sentinel"};
    EXPECT_EQ(ours, expected) << child.describe();
}

INSTANTIATE_TEST_SUITE_P(Settings, LogClientConsole,
                         ::testing::Values(EchoCase{"TRUE", true}, EchoCase{"FALSE", false},
                                           EchoCase{"maybe", true}),  // unreadable: echo stays on
                         [](const ::testing::TestParamInfo<EchoCase>& param) {
                             const std::string setting = param.param.setting;
                             return setting == "maybe" ? std::string("Unreadable") : setting;
                         });

// The files beside this executable are shared by every run of this test; they are removed afterwards.
class FilesBesideExecutable {
public:
    explicit FilesBesideExecutable(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    ~FilesBesideExecutable() {
        for (const auto& path : paths_) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
    FilesBesideExecutable(const FilesBesideExecutable&) = delete;
    FilesBesideExecutable& operator=(const FilesBesideExecutable&) = delete;

private:
    std::vector<std::string> paths_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(LogClientFiles, PerfAndResearchLinesGoOnlyToTheirFilesFlushedAtExit) {
    zirktest::ProgramDataFolder programData;
    const std::string perf = getExePath() + ".Perf.Log";
    const std::string research = getExePath() + ".Research.Log";
    FilesBesideExecutable cleanup({perf, research});
    for (const auto& path : {perf, research}) std::ofstream(path) << "left from an earlier run\n";

    const ChildResult child = runInChild([&](const ChildChannel& report) {
        FakeLogCollector collector;
        programData.writeConfig(config(collector.port(), "TRUE"));
        LogLine(LogSeverity::Perf, "perf one");
        LogLine(LogSeverity::Research, "research_one _M");
        LogLine(LogSeverity::Perf, "perf two");
        LogLine(LogSeverity::Debug, "files sentinel");
        requireMessage(collector, "files sentinel");
        waitForConfigReport(collector);
        reportMessages(collector, report);
        // Lines are only buffered: what reaches the files before exit is not all there is.
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();

    EXPECT_EQ(readFile(perf), "perf one\nperf two\n");
    EXPECT_EQ(readFile(research), "research_one _M\n");
    for (const char* line : {"perf one", "perf two", "research_one _M"}) {
        EXPECT_FALSE(contains(child.reports, line)) << line;
        EXPECT_EQ(child.out.find(line), std::string::npos) << line;
        EXPECT_EQ(child.err.find(line), std::string::npos) << line;
    }
}

// A collector address that cannot be used: the console echo and the Perf and Research files go on, one
// warning on standard error says why (also without the echo, since nothing else would be seen), and
// logging throws nothing.
struct BadAddressCase {
    const char* name;
    const char* host;
    const char* port;
    bool echo;
    const char* reason;
};

void PrintTo(const BadAddressCase& c, std::ostream* out) { *out << c.name; }

class LogClientBadAddress : public ::testing::TestWithParam<BadAddressCase> {};

TEST_P(LogClientBadAddress, ConsoleAndFilesGoOnAndOneWarningSaysWhy) {
    const BadAddressCase& c = GetParam();
    zirktest::TempFolder folder;
    const std::string exe = fs::canonical(folder.writeFile("app", "")).string();
    win32::testing::setModuleFileName(wide(exe));
    zirktest::ProgramDataFolder programData;
    programData.writeConfig(std::string("LOG_SEND_HOST=") + c.host + "\nLOG_SEND_PORT=" + c.port +
                            "\nLOG_WRITE_TO_STDOUT=" + (c.echo ? "TRUE" : "FALSE") + "\n");

    const ChildResult child = runInChild([](const ChildChannel&) {
        for (int round = 1; round <= 2; ++round) {
            const std::string n = std::to_string(round);
            LogLine(LogSeverity::Error, "console error " + n);
            LogLine(LogSeverity::Warning, "console warning " + n);
            LogLine(LogSeverity::Debug, "console debug " + n);
            LogLine(LogSeverity::Perf, "perf " + n);
            LogLine(LogSeverity::Research, "research " + n);
        }
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();

    EXPECT_EQ(readFile(exe + ".Perf.Log"), "perf 1\nperf 2\n");
    EXPECT_EQ(readFile(exe + ".Research.Log"), "research 1\nresearch 2\n");

    // The configuration report comes from a thread of its own, at any point: only these lines are compared.
    const auto ours = [](const std::string& text, std::vector<std::string> prefixes) {
        std::vector<std::string> kept;
        for (const auto& line : linesOf(text))
            for (const auto& prefix : prefixes)
                if (line.rfind(prefix, 0) == 0) kept.push_back(line);
        return kept;
    };
    const std::string warning = std::string("Log collector address cannot be used: tcp://") + c.host + ":" + c.port +
                                ": " + c.reason;
    std::vector<std::string> err{warning};
    std::vector<std::string> out;
    if (c.echo) {
        err.insert(err.end(), {"console error 1", "console warning 1", "console error 2", "console warning 2"});
        out = {kAnnouncement + exe, "console debug 1", "console debug 2"};
    }
    EXPECT_EQ(ours(child.err, {"Log collector", "console "}), err) << child.describe();
    EXPECT_EQ(ours(child.out, {kAnnouncement, "console ", "perf", "research"}), out) << child.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Values, LogClientBadAddress,
    ::testing::Values(
        BadAddressCase{"PortNotANumber", "127.0.0.1", "notaport", true,
                       "error getting config value LOG_SEND_PORT: unable to cast value notaport: "
                       "bad lexical cast: source type value could not be interpreted as target"},
        BadAddressCase{"PortBeyondAnInt", "127.0.0.1", "2147483648", true,
                       "error getting config value LOG_SEND_PORT: unable to cast value 2147483648: "
                       "bad lexical cast: source type value could not be interpreted as target"},
        BadAddressCase{"PortNegative", "127.0.0.1", "-5", true, "LOG_SEND_PORT is not a port from 1 to 65535"},
        BadAddressCase{"PortZero", "127.0.0.1", "0", true, "LOG_SEND_PORT is not a port from 1 to 65535"},
        BadAddressCase{"PortAbove65535", "127.0.0.1", "65536", true, "LOG_SEND_PORT is not a port from 1 to 65535"},
        BadAddressCase{"HostWithABlank", "bad host", "5395", true, "zmq_connect(tcp://bad host:5395) failed: -1/22"},
        BadAddressCase{"HostWithABlankWithoutEcho", "bad host", "5395", false,
                       "zmq_connect(tcp://bad host:5395) failed: -1/22"}),
    [](const ::testing::TestParamInfo<BadAddressCase>& param) { return std::string(param.param.name); });

// Objects and handlers registered before the client was made are torn down after its exit hook.
struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { LogLine(LogSeverity::Error, "from a static destructor"); }
};

TEST(LogClientExit, LinesAfterTheExitHookGoToStandardErrorWithAPrefix) {
    zirktest::ProgramDataFolder programData;
    const ChildResult child = runInChild([&](const ChildChannel&) {
        static LogsWhenDestroyed destroyedLate;
        std::atexit([] { LogLine(LogSeverity::Warning, "from an exit handler"); });
        FakeLogCollector collector;
        programData.writeConfig(config(collector.port(), "FALSE"));
        LogLine(LogSeverity::Debug, "before the end");
        requireMessage(collector, "before the end");
        waitForConfigReport(collector);
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "Not sending log: 1 from an exit handler\nNot sending log: 0 from a static destructor\n");
}

// The client's own set-up logs when the executable path cannot be had; that line must neither hang the
// process (it arrives while the client is being made) nor be lost.
TEST(LogClientExePathFailure, ClientIsMadeAndTheFailureIsSent) {
    zirktest::ProgramDataFolder programData;
    const ChildResult child = runInChild(
        [&](const ChildChannel& report) {
            win32::testing::setModuleFileName(u"/no/such/folder/app");
            FakeLogCollector collector;
            programData.writeConfig(config(collector.port(), "FALSE"));
            LogLine(LogSeverity::Debug, "first line");
            requireMessage(collector, "first line");
            reportMessages(collector, report);
        },
        30s);
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();
    ASSERT_FALSE(child.reports.empty());
    EXPECT_EQ(child.reports.front(), kAnnouncement + "exepatherror/exepath");
    EXPECT_EQ(countStartingWith(child.reports, "Unable to get exe path: "), 1u) << child.describe();
}

}  // namespace
