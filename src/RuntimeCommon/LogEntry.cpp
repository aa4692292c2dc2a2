#include "RuntimeCommon/LogEntry.h"

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/Exclusive.h"
#include "RuntimeCommon/LogClient.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/Span.h"
#include "RuntimeCommon/SystemUtils.h"
#include "RuntimeCommon/ZmqSocket.h"
#include "platform/Forks.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr int kLingerMs = 500;
constexpr char kLevelLetters[] = {'E', 'W', 'D', 'P', 'R'};
constexpr char kTimeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::atomic<LogSink> sink{nullptr};
std::atomic<bool> clientGone{false};

struct HeldLine {
    LogSeverity level;
    std::string text;
};
// Set only while this thread makes the client.
thread_local std::vector<HeldLine>* linesDuringCreation = nullptr;

std::uint64_t systemTimeMicros() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// A log file beside the executable. Lines are buffered; the file is flushed and closed at normal exit.
class LogFile {
public:
    explicit LogFile(const std::string& path) : stream_(path, std::ios::out | std::ios::trunc) {
        if (!stream_.is_open()) {
            stream_.setstate(std::ios::failbit);
            LogLine(LogSeverity::Error, "Unable to open log file: ") << path;
        }
    }
    void write(const std::string& text) {
        if (stream_.good()) stream_ << text << '\n';
    }
    void flush() { stream_.flush(); }
    void close() { stream_.close(); }

private:
    std::ofstream stream_;
};

// Both files, opened by their first line, under one lock. They are never destroyed, so a thread that logs
// while the process exits finds a closed stream, not a destroyed one; an exit handler closes (and so
// flushes) them. A fork flushes them first, so that a child never writes the parent's lines again.
struct LogFiles {
    std::mutex mutex;
    LogFile* perf = nullptr;
    LogFile* research = nullptr;
    bool closeAtExit = false;
};

LogFiles& logFiles() {
    static auto* files = new LogFiles;
    return *files;
}

void closeLogFiles() {
    LogFiles& files = logFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    for (LogFile* file : {files.perf, files.research})
        if (file != nullptr) file->close();
}

void flushLogFiles() {
    LogFiles& files = logFiles();
    for (LogFile* file : {files.perf, files.research})
        if (file != nullptr) file->flush();
}

const bool logFilesTakePartInForks =
    (logFiles(), win32::detail::takePartInForks({win32::detail::ForkOrder::LogFiles, &logFiles().mutex, false,
                                                 flushLogFiles, nullptr, nullptr}));

// Under the files' lock.
LogFile& openedLogFile(LogFile*& file, const char* suffix) {
    if (file == nullptr) {
        file = new LogFile(getExePath() + suffix);
        LogFiles& files = logFiles();
        if (!files.closeAtExit) {
            files.closeAtExit = true;
            std::atexit(closeLogFiles);
        }
    }
    return *file;
}

void writePerfLog(const std::string& text) {
    LogFiles& files = logFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    openedLogFile(files.perf, ".Perf.Log").write(text);
}

void writeResearchLog(const std::string& text) {
    LogFiles& files = logFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    openedLogFile(files.research, ".Research.Log").write(text);
}

// Read once, with the first console-level line. A value that cannot be read keeps the default (echo on)
// rather than losing every line that would follow.
bool consoleEcho() {
    enum : int { Unread = -1 };
    static std::atomic<int> echo{Unread};
    int value = echo.load(std::memory_order_acquire);
    if (value == Unread) {
        try {
            value = getConfigBool("LOG_WRITE_TO_STDOUT") ? 1 : 0;
        } catch (...) {
            value = 1;
        }
        int expected = Unread;
        if (!echo.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) value = expected;
    }
    return value != 0;
}

class LogClient;

// The process's log client, made by its first line. A child of fork makes its own with its first line:
// the parent's socket belongs to a ZeroMQ context the child cannot use, and its locks may be held by threads
// the child does not have.
struct ClientSlot {
    std::mutex creation;
    std::atomic<LogClient*> client{nullptr};
};

ClientSlot& clientSlot() {
    static auto* slot = new ClientSlot;
    return *slot;
}

const bool logClientTakesPartInForks =
    (clientSlot(), win32::detail::renewInEveryChild(win32::detail::ForkOrder::LogClient,
                                                    [] { win32::detail::renewInChild(clientSlot()); }));

void atProcessExit() {
    clientGone = true;
    std::this_thread::sleep_until(std::chrono::system_clock::now() + std::chrono::milliseconds(20));
}

class LogClient {
public:
    // Lines that the creation itself logs on the creating thread (a failing executable path, say) cannot
    // wait for the client they would re-enter; they are kept in `held` and written once it exists.
    static LogClient& instance(std::vector<HeldLine>& held) {
        ClientSlot& slot = clientSlot();
        if (LogClient* client = slot.client.load(std::memory_order_acquire)) return *client;
        std::lock_guard<std::mutex> lock(slot.creation);
        if (LogClient* client = slot.client.load(std::memory_order_relaxed)) return *client;
        linesDuringCreation = &held;
        struct Reset {
            ~Reset() { linesDuringCreation = nullptr; }
        } reset;
        auto* client = new LogClient;  // the socket stays open until the process ends
        slot.client.store(client, std::memory_order_release);
        static std::atomic<bool> exitHandled{false};  // a child of fork inherits the handler
        if (!exitHandled.exchange(true)) std::atexit(atProcessExit);
        return *client;
    }

    void write(LogSeverity severity, const std::string& text) {
        const std::uint64_t time = systemTimeMicros();
        if (text.empty()) return;
        const auto level = static_cast<std::int64_t>(severity);
        if (level == 3) return writePerfLog(text);
        if (level == 4) return writeResearchLog(text);
        if (consoleEcho()) {
            std::lock_guard<std::mutex> lock(consoleMutex_);
            (static_cast<std::uint64_t>(level) <= 1 ? std::cerr : std::cout) << text << std::endl;
        }
        if (!socket_) return;
        const std::string frame = formatLogMessage(text, level, tag_, time);
        const Span<char> bytes(frame);
        socket_->lock()->send(bytes.as<unsigned char>());
    }

private:
    LogClient() : tag_("_e" + escapeLogField(getExePath())) {
        connectCollector();
        std::string text;
        try {
            text = "New log client " + std::to_string(kClientVersionMajor) + "." + std::to_string(kClientVersionMinor) +
                   "." + std::to_string(kClientVersionBuild) + " " + getExePath();
        } catch (...) {
            text.clear();
        }
        write(LogSeverity::Debug, text);
    }

    // The address is read once, as the echo setting is. One that cannot be used costs only the collector's
    // lines; standard error says why, once and whatever the echo setting, since nothing else may be seen.
    void connectCollector() {
        std::string address = "(unknown)";
        try {
            address = "tcp://" + getConfigString("LOG_SEND_HOST") + ":" + getConfigString("LOG_SEND_PORT");
            socket_ = std::make_unique<Util::Exclusive<Zirk::ZmqPushSocket>>(endpoint(), kLingerMs);
        } catch (...) {
            const std::string warning =
                "Log collector address cannot be used: " + address + ": " + currentExceptionText();
            std::lock_guard<std::mutex> lock(consoleMutex_);
            std::cerr << warning << std::endl;
        }
    }

    static std::string endpoint() {
        const std::int32_t port = getConfigInt("LOG_SEND_PORT");
        // ZeroMQ accepts any digits at connect and fails only later, out of sight.
        if (port < 1 || port > 65535) throw std::runtime_error("LOG_SEND_PORT is not a port from 1 to 65535");
        const std::string host = getConfigString("LOG_SEND_HOST");
        return "tcp://" + host + ":" + std::to_string(port);
    }

    std::unique_ptr<Util::Exclusive<Zirk::ZmqPushSocket>> socket_;  // null: no collector for this process
    const std::string tag_;
    std::mutex consoleMutex_;
};

}  // namespace

std::string escapeLogField(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '_' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string logTimeDigits(std::uint64_t timeMicros) {
    std::string digits;
    for (; timeMicros != 0; timeMicros >>= 6) digits.insert(digits.begin(), kTimeAlphabet[timeMicros & 0x3F]);
    return digits;
}

std::int64_t checkLogLevel(std::int64_t level) {
    if (static_cast<std::uint64_t>(level) > 4) throw std::runtime_error("Out of bounds log level");
    return level;
}

std::string formatLogMessage(const std::string& text, std::int64_t level, const std::string& tag,
                             std::uint64_t timeMicros) {
    std::string frame;
    frame.reserve(text.size() + 100);
    frame += '1';
    if (level != static_cast<std::int64_t>(LogSeverity::Debug)) {
        frame += "_l";
        frame += escapeLogField(std::string(1, kLevelLetters[checkLogLevel(level)]));
    }
    frame += tag;
    frame += "_t";
    frame += logTimeDigits(timeMicros);
    frame += "_M";
    frame += text;
    return frame;
}

void sendLog(LogSeverity level, const std::string& text) noexcept {
    if (text.empty()) return;
    try {
        if (LogSink s = sink.load()) {
            s(level, text);
            return;
        }
        if (clientGone) {
            std::cerr << "Not sending log: " << static_cast<std::int64_t>(level) << " " << text << std::endl;
            return;
        }
        if (linesDuringCreation != nullptr) {
            linesDuringCreation->push_back({level, text});
            return;
        }
        std::vector<HeldLine> held;
        LogClient& client = LogClient::instance(held);
        for (const HeldLine& line : held) {
            try {
                client.write(line.level, line.text);
            } catch (...) {
                // lost, as any line the client cannot send
            }
        }
        client.write(level, text);
    } catch (...) {
        // Logging never throws into the code that logs; the line is lost.
    }
}

void setLogSink(LogSink newSink) noexcept { sink.store(newSink); }
