#include "support/OwnProcess.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

namespace zirktest {
namespace {

std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info == nullptr ? std::string("code outside any test")
                           : std::string(info->test_suite_name()) + "." + info->name();
}

struct Use {
    std::string test;
    bool claimed;  // set the state up, rather than only read it
};

// The first use of each kind of state in this process; never destroyed, as fixtures may go at exit.
struct Uses {
    std::mutex mutex;
    std::map<std::string, Use> first;
};

Uses& uses() {
    static auto* u = new Uses;
    return *u;
}

enum class Kind { Read, FirstUse, SetUp };

// Records the running test's use of `state` when it is the first; answers the earlier use that rules this
// one out.
std::optional<Use> conflictingUse(const std::string& state, Kind kind) {
    const std::string test = currentTestName();
    const bool setUp = kind == Kind::SetUp;
    auto& u = uses();
    std::lock_guard<std::mutex> lock(u.mutex);
    const auto [it, first] = u.first.emplace(state, Use{test, setUp});
    if (first) return std::nullopt;
    Use& earlier = it->second;
    if (earlier.test != test) {
        if (kind != Kind::Read || earlier.claimed) return earlier;
        return std::nullopt;
    }
    if (setUp && earlier.claimed) return earlier;
    earlier.claimed = earlier.claimed || setUp;  // this test used it first, and now sets it up
    return std::nullopt;
}

[[noreturn]] void failForOwnProcess(const std::string& message) {
    ADD_FAILURE() << message << ". Run one test per process (ctest does), or this test alone (--gtest_filter="
                  << currentTestName() << ")";
    throw NeedsOwnProcess(message);
}

}  // namespace

void readsOncePerProcess(const std::string& state) {
    if (const auto earlier = conflictingUse(state, Kind::Read))
        failForOwnProcess(currentTestName() + " needs a process of its own: " + state +
                          " is set up once per process, and " + earlier->test + " set it up earlier in this one");
}

void claimFirstUse(const std::string& who, const std::string& state) {
    if (const auto earlier = conflictingUse(state, Kind::FirstUse))
        failForOwnProcess(who + " needs a process of its own: " + state + " must be as a new process has it, and " +
                          earlier->test + " used it earlier in this one");
}

void claimOwnProcess(const std::string& who, const std::string& state) {
    const auto earlier = conflictingUse(state, Kind::SetUp);
    if (!earlier) return;
    if (earlier->test == currentTestName())
        failForOwnProcess(who + " made twice in one process: " + state + " is set up once per process");
    failForOwnProcess(who + " needs a process of its own: " + state + " is set up once per process, and " +
                      earlier->test + (earlier->claimed ? " set it up" : " used it") + " earlier in this one");
}

}  // namespace zirktest
