#include "RuntimeCommon/LogEntry.h"

#include <atomic>
#include <cstdint>
#include <iostream>
#include <mutex>

namespace {

std::atomic<LogSink> sink{nullptr};

// Until the log client exists, lines at levels 0 to 2 are echoed to the console as bare text
// (Error and Warning to the standard error stream, Debug to the standard output stream).
void echoToConsole(LogSeverity level, const std::string& text) {
    static std::mutex* consoleMutex = new std::mutex;  // never destroyed: threads may log during exit
    const auto raw = static_cast<std::uint64_t>(level);
    if (raw > 2) return;
    std::lock_guard<std::mutex> lock(*consoleMutex);
    (raw <= 1 ? std::cerr : std::cout) << text << std::endl;
}

}  // namespace

void sendLog(LogSeverity level, const std::string& text) noexcept {
    if (text.empty()) return;
    try {
        if (LogSink s = sink.load()) {
            s(level, text);
            return;
        }
        echoToConsole(level, text);
    } catch (...) {
        // Logging never throws into the code that logs; the line is lost.
    }
}

void setLogSink(LogSink newSink) noexcept { sink.store(newSink); }
