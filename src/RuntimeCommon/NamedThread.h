#pragma once
// Threads that carry a name for debuggers. startNamedThread starts a std::thread that first names itself
// and then runs its target; the caller joins or detaches it, and the target handles its own exceptions
// (long-lived threads hand them to FatalError).

#include <functional>
#include <string>
#include <thread>
#include <utility>

// Names the calling thread; never fails.
void setThreadName(const char* name);

// The target is a free function or a member function (its object then comes first in `args`).
template <class F, class... Args>
std::thread startNamedThread(std::string name, F&& target, Args&&... args) {
    return std::thread(
        [](std::string threadName, auto body, auto... bodyArgs) {
            setThreadName(threadName.c_str());
            std::invoke(std::move(body), std::move(bodyArgs)...);
        },
        std::move(name), std::forward<F>(target), std::forward<Args>(args)...);
}
