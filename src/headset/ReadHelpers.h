#pragma once
// Small pieces shared by the headset's reading operations.

#include "RuntimeCommon/Enums.h"
#include "api/ZirkTypes.h"

#include <cstdint>

namespace Zirk {

// The service stamps gaze and image records in milliseconds; the public records carry microseconds.
constexpr std::uint64_t kMillisecondsToMicroseconds = 1000;

inline Zirk_Vec3 vec3(const float (&v)[3]) { return Zirk_Vec3{v[0], v[1], v[2]}; }

// Two output records overlap when each starts before the other ends; only two real outputs can.
template <class T>
bool outputsOverlap(const T* a, const T* b) {
    if (a == nullptr || b == nullptr) return false;
    const auto first = reinterpret_cast<std::uintptr_t>(a);
    const auto second = reinterpret_cast<std::uintptr_t>(b);
    return first < second + sizeof(T) && second < first + sizeof(T);
}

// The checks every pair-output operation makes first: overlapping outputs, then no output at all.
template <class T>
EZKL_ErrorCode checkOutputPair(const T* a, const T* b) {
    if (outputsOverlap(a, b)) return EZKL_ErrorCode::API_OverlappingOutPointers;
    if (a == nullptr && b == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    return EZKL_ErrorCode::None;
}

template <class Record>
EZKL_ErrorCode errorOf(const Record& record) {
    return static_cast<EZKL_ErrorCode>(record.error);
}

// Data counts as current while the service clock is less than 500 ahead of it. The readiness flags take
// the difference as unsigned, so data stamped after the service's own time is never current; the health
// summary takes it as signed, where such data is current.
constexpr std::int64_t kFreshnessLimit = 500;
inline bool currentUnsigned(std::int64_t serviceTime, std::int64_t lastDataTime) {
    return static_cast<std::uint64_t>(serviceTime) - static_cast<std::uint64_t>(lastDataTime) <
           static_cast<std::uint64_t>(kFreshnessLimit);
}
inline bool currentSigned(std::int64_t serviceTime, std::int64_t lastDataTime) {
    // Wrapping subtraction: the service's clock values come from another process.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(serviceTime) -
                                     static_cast<std::uint64_t>(lastDataTime)) < kFreshnessLimit;
}

}  // namespace Zirk
