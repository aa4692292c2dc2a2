#include "compositor/ClientLayerBlock.h"

#include <atomic>
#include <cstring>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Zirk {
namespace {

template <typename T>
void put(std::array<std::uint8_t, kLayerPoseSize>& bytes, std::size_t offset, const T& value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

void put3(std::array<std::uint8_t, kLayerPoseSize>& bytes, std::size_t offset, const Zirk_Vec3& v) {
    const float values[3] = {v.x, v.y, v.z};
    std::memcpy(bytes.data() + offset, values, sizeof(values));
}

void pauseHint() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Whether the machine has a single processor, asked once a lock is found held. Not a function-local static,
// whose guard a fork while another thread asks would leave held in the child for ever; threads that ask at
// once each ask.
std::atomic<int> processorsKnown{0};  // 0: not asked yet, 1: a single processor, 2: more

bool singleProcessor() {
    int known = processorsKnown.load(std::memory_order_relaxed);
    if (known == 0) {
        known = std::thread::hardware_concurrency() <= 1 ? 1 : 2;
        processorsKnown.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

}  // namespace

std::array<std::uint8_t, kLayerPoseSize> layerPoseBytes(const Zirk_Pose& pose) {
    std::array<std::uint8_t, kLayerPoseSize> bytes{};
    put(bytes, 0, std::int32_t{0});
    put(bytes, 8, pose.id);
    put(bytes, 16, pose.timestamp);
    const float orientation[4] = {pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w};
    std::memcpy(bytes.data() + 24, orientation, sizeof(orientation));
    put3(bytes, 40, pose.angularVelocity);
    put3(bytes, 52, pose.angularAcceleration);
    put3(bytes, 64, pose.position);
    put3(bytes, 76, pose.velocity);
    put3(bytes, 88, pose.acceleration);
    return bytes;
}

bool BlockLock::acquire(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::uint32_t attempt = 0;; ++attempt) {
        std::uint32_t expected = 0;
        if (word_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return true;
        if (attempt >= 64 || singleProcessor()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (attempt < 96)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (attempt >= 16) {
            pauseHint();
        }
    }
}

bool BlockLock::release() {
    std::uint32_t held = 1;
    return word_.compare_exchange_strong(held, 0, std::memory_order_release);
}

}  // namespace Zirk
