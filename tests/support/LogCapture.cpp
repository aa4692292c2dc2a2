/*
 * Collects every line sent to the log sink into one process-wide store while a LogCapture installs
 * it. Each reader copies the lines under the store's mutex. waitFor sleeps on the store's
 * condition variable, which capture signals after each append. The store outlives every
 * LogCapture, so the constructor empties it before installing the sink.
 */
#include "support/LogCapture.h"

#include <condition_variable>
#include <mutex>

namespace zirktest {
namespace {

struct Store {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CapturedLine> lines;
};

// Never destroyed: detached threads may still log while the process exits.
Store& store() {
    static auto* s = new Store;
    return *s;
}

void capture(LogSeverity level, const std::string& text) {
    auto& s = store();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.lines.push_back({level, text});
    }
    // Signalled after the lock is released, so woken waiters need not block at once on the mutex.
    s.changed.notify_all();
}

}  // namespace

LogCapture::LogCapture() {
    // Emptied before the sink goes in, so lines from an earlier capture are never seen, and no new
    // line is cleared.
    clear();
    setLogSink(&capture);
}

LogCapture::~LogCapture() { setLogSink(nullptr); }

std::vector<CapturedLine> LogCapture::lines() const {
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lines;
}

std::vector<std::string> LogCapture::linesAt(LogSeverity level) const {
    std::vector<std::string> found;
    for (const CapturedLine& line : lines())
        if (line.level == level) found.push_back(line.text);
    return found;
}

std::size_t LogCapture::linesStartingWith(const std::string& start) const {
    std::size_t count = 0;
    // rfind with position 0 matches only at the start, so this is a prefix test; an empty `start`
    // counts every line.
    for (const CapturedLine& line : lines()) count += line.text.rfind(start, 0) == 0 ? 1 : 0;
    return count;
}

bool LogCapture::waitFor(const std::function<bool(const CapturedLine&)>& match,
                         std::chrono::milliseconds timeout) const {
    auto& s = store();
    std::unique_lock<std::mutex> lock(s.mutex);
    // The predicate runs under the store's mutex at the start and after each wake-up. Lines
    // already captured count, and `match` must not log, as capture would wait on the same mutex.
    return s.changed.wait_for(lock, timeout, [&] {
        for (const auto& line : s.lines)
            if (match(line)) return true;
        return false;
    });
}

bool LogCapture::waitForText(LogSeverity level, const std::string& part, std::chrono::milliseconds timeout) const {
    return waitFor([&](const CapturedLine& l) { return l.level == level && l.text.find(part) != std::string::npos; },
                   timeout);
}

void LogCapture::clear() {
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lines.clear();
}

}  // namespace zirktest
