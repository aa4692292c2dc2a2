#pragma once
// Captures every line that reaches sendLog while it lives.

#include "RuntimeCommon/LogEntry.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zirktest {

struct CapturedLine {
    LogSeverity level;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    // The texts of the lines at `level`, in order.
    std::vector<std::string> linesAt(LogSeverity level) const;
    // How many lines begin with `start`.
    std::size_t linesStartingWith(const std::string& start) const;
    // Waits until a captured line satisfies `match` (lines from other threads arrive late); false when
    // none did within `timeout`, which only a broken build should ever reach.
    bool waitFor(const std::function<bool(const CapturedLine&)>& match,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits for a line at `level` whose text contains `part`.
    bool waitForText(LogSeverity level, const std::string& part,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    void clear();
};

}  // namespace zirktest
