#pragma once
// Scope guards over the stand-ins' process-wide test controls (platform/TestControl.h), so that a test puts
// back what it changed and the next test of the same process starts from the stand-ins' defaults.

#include "platform/TestControl.h"

#include <string>

namespace zirktest {

// Counts the stand-ins' calls while it lives; the counts are forgotten when it goes.
class CountedCalls {
public:
    CountedCalls() { win32::testing::startCountingCalls(); }
    ~CountedCalls() { win32::testing::stopCountingCalls(); }
    CountedCalls(const CountedCalls&) = delete;
    CountedCalls& operator=(const CountedCalls&) = delete;

    unsigned long operator()(const std::string& call) const { return win32::testing::callCount(call); }
};

// Clears whatever injected failures are left when it goes, used up or not.
class InjectedFailuresCleared {
public:
    InjectedFailuresCleared() = default;
    ~InjectedFailuresCleared() { win32::testing::clearInjectedFailures(); }
    InjectedFailuresCleared(const InjectedFailuresCleared&) = delete;
    InjectedFailuresCleared& operator=(const InjectedFailuresCleared&) = delete;
};

}  // namespace zirktest
