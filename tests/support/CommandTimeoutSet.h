#pragma once
// How long the headset client waits for each reply of the runtime service, set for a test and put back to
// the product's 100 ms when it goes, however the test ends.

#include "headset/ZKLHeadset.h"

#include <chrono>

namespace zirktest {

// For tests that are not about the 100 ms deadline: on a loaded machine a reply of the fake can come later
// than that, and a missed exchange takes every view until the next one succeeds.
inline constexpr std::chrono::milliseconds kPatientCommandTimeout{10'000};

class CommandTimeoutSet {
public:
    CommandTimeoutSet() = default;
    explicit CommandTimeoutSet(std::chrono::milliseconds timeout) { set(timeout); }
    ~CommandTimeoutSet() { product(); }
    CommandTimeoutSet(const CommandTimeoutSet&) = delete;
    CommandTimeoutSet& operator=(const CommandTimeoutSet&) = delete;

    // Read at each exchange, so it applies from the next one on, the heartbeat's too.
    void set(std::chrono::milliseconds timeout) const { Zirk::testing::setCommandTimeout(timeout); }
    void patient() const { set(kPatientCommandTimeout); }
    void product() const { set(std::chrono::milliseconds(Zirk::kCommandTimeoutMs)); }
};

}  // namespace zirktest
