#pragma once
// The steady clock as a signed count of nanoseconds: the unit in which deadlines and load times are kept.

#include <chrono>
#include <cstdint>

inline std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
