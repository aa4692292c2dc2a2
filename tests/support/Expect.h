#pragma once
// Small helpers for what a test expects: the text of what a piece of it throws, a state that another
// thread or process reaches with no event to wait on, and an action that must return, or must not yet.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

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

// An action run on a thread of its own, so that a test fails instead of hanging when the action never
// returns: a thread still running when this goes is left behind, so whatever the action uses must be its own.
class OnItsOwnThread {
public:
    template <class Action>
    explicit OnItsOwnThread(Action action) {
        auto done = std::make_shared<std::promise<void>>();
        ended_ = done->get_future().share();
        thread_ = std::thread([done, action = std::move(action)]() mutable {
            try {
                action();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
    }
    ~OnItsOwnThread() {
        if (ended_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
            thread_.join();
        else
            thread_.detach();
    }
    OnItsOwnThread(const OnItsOwnThread&) = delete;
    OnItsOwnThread& operator=(const OnItsOwnThread&) = delete;

    // Whether the action has returned within `limit`; passes on what it threw.
    bool endsWithin(std::chrono::milliseconds limit) const {
        if (ended_.wait_for(limit) != std::future_status::ready) return false;
        ended_.get();
        return true;
    }

private:
    std::shared_future<void> ended_;
    std::thread thread_;
};

// Runs `action` on a thread of its own; false when it did not finish within a bound that only a hang
// reaches.
template <class Action>
bool finishes(Action action) {
    return OnItsOwnThread(std::move(action)).endsWithin(std::chrono::seconds(60));
}

}  // namespace zirktest
