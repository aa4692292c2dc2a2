#pragma once
// Small helpers for what a test expects: the text of what a piece of it throws, and a state that another
// thread or process reaches with no event to wait on.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace zirktest {

// The what() of the `Exception` that `action` throws. When it throws nothing the test fails and the text is
// "(no exception)"; an exception of another type passes through and fails the test on its own.
template <class Exception = std::exception>
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "nothing was thrown";
    return "(no exception)";
}

// Looks again every millisecond until `condition` holds; false when it did not within `patience`, which
// only a broken build reaches.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zirktest
