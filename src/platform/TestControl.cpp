#include "KernelObjects.h"

#include "platform/Forks.h"
#include "platform/TestControl.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace win32 {

// The bits are read and written with relaxed ordering because every change to them also happens
// under the controls mutex.
std::atomic<std::uint32_t> detail::testControlsArmed{0};

namespace {

constexpr std::uint32_t kCounting = 1;  // from startCountingCalls until stopCountingCalls
constexpr std::uint32_t kFailing = 2;   // while an injection is pending

struct Injection {
    DWORD error = 0;
    // The number of further calls that still fail.
    int remaining = 0;
};

// The armed bits change only under the mutex, so that they always agree with the maps.
struct Controls {
    std::mutex mutex;
    std::map<std::string, Injection, std::less<>> injections;
    std::map<std::string, unsigned long, std::less<>> counts;
};

Controls& controls() {
    static auto* c = new Controls;  // never destroyed: stand-ins run during static destruction too
    return *c;
}

const bool controlsTakePartInForks =
    detail::takePartInForks({detail::ForkOrder::TestControls, &controls().mutex});

}  // namespace

// A call is counted whenever counting is on, whether or not an injection matches it. A matching
// injection then uses up one of its failures.
bool detail::armedInjectedFailure(const char* call, DWORD* error) {
    auto& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    if ((detail::testControlsArmed.load(std::memory_order_relaxed) & kCounting) != 0) {
        const auto counted = c.counts.find(std::string_view(call));
        if (counted != c.counts.end())
            ++counted->second;
        else
            c.counts.emplace(call, 1);
    }
    auto it = c.injections.find(std::string_view(call));
    // An entry stored with times of zero or less never fires, and it stays in the map until
    // clearInjectedFailures.
    if (it == c.injections.end() || it->second.remaining <= 0) return false;
    *error = it->second.error;
    // With times 2, the first call fails and leaves remaining at 1, and the second call fails and
    // erases the entry. Once the map is empty, the failing bit is dropped.
    if (--it->second.remaining == 0) c.injections.erase(it);
    if (c.injections.empty()) testControlsArmed.fetch_and(~kFailing, std::memory_order_relaxed);
    SetLastError(*error);
    return true;
}

void testing::failNextCalls(const std::string& call, DWORD error, int times) {
    auto& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    // This replaces any injection still pending for the same call name.
    c.injections[call] = Injection{error, times};
    detail::testControlsArmed.fetch_or(kFailing, std::memory_order_relaxed);
}

void testing::clearInjectedFailures() {
    auto& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.injections.clear();
    detail::testControlsArmed.fetch_and(~kFailing, std::memory_order_relaxed);
}

void testing::startCountingCalls() {
    auto& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    detail::testControlsArmed.fetch_or(kCounting, std::memory_order_relaxed);
}

void testing::stopCountingCalls() {
    auto& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    // The counts are dropped here, so the next startCountingCalls starts again from zero.
    c.counts.clear();
    detail::testControlsArmed.fetch_and(~kCounting, std::memory_order_relaxed);
}

unsigned long testing::callCount(const std::string& call) {
    auto& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    if ((detail::testControlsArmed.load(std::memory_order_relaxed) & kCounting) == 0)
        throw std::logic_error("win32::testing::callCount(\"" + call + "\") before startCountingCalls()");
    auto it = c.counts.find(call);
    return it == c.counts.end() ? 0 : it->second;
}

}  // namespace win32
