#pragma once
// The layer block: the 1008 bytes of shared memory the compositor makes for each layer, through which the
// client publishes each submitted frame. All fields are little-endian.
//
//   offset  size  field
//        0   248  buffer record, left eye, buffer 0
//      248   248  buffer record, left eye, buffer 1
//      496   248  buffer record, right eye, buffer 0
//      744   248  buffer record, right eye, buffer 1
//      992     1  bufferIndex: the buffer the client fills next; the other holds the last completed frame
//      993     3  reserved
//      996     4  lock word, an inter-process spin lock: 0 free, 1 held
//     1000     4  width (int32), written by the compositor: the per-eye width the layer's textures have
//     1004     4  height (int32)
//
// A buffer record: 128 bytes of texture description (the shared handle in bytes 0 to 7), the frame number
// (uint64) at 128, the submission time (uint64, steady-clock nanoseconds) at 136, the pose at 144 (100
// bytes, below) and 4 reserved bytes.
//
// The pose: int32 0 at 0, 4 reserved bytes, id (uint64) at 8, timestamp (uint64) at 16, orientation (4
// floats) at 24, angular velocity at 40, angular acceleration at 52, position at 64, velocity at 76,
// acceleration at 88 (3 floats each).

#include "api/ZirkTypes.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Zirk {

constexpr std::size_t kLayerBlockSize = 1008;
constexpr std::size_t kLayerBufferRecordSize = 248;
constexpr std::size_t kLayerBufferIndexOffset = 992;
constexpr std::size_t kLayerLockOffset = 996;
constexpr std::size_t kLayerWidthOffset = 1000;
constexpr std::size_t kLayerHeightOffset = 1004;
constexpr std::size_t kTextureDescriptionSize = 128;
constexpr std::size_t kRecordFrameNumberOffset = 128;
constexpr std::size_t kRecordSubmitTimeOffset = 136;
constexpr std::size_t kRecordPoseOffset = 144;
constexpr std::size_t kLayerPoseSize = 100;

// The record index of an eye's buffer: left 0 and 1, right 2 and 3.
constexpr std::size_t layerRecordIndex(bool rightEye, std::uint32_t buffer) { return (rightEye ? 2u : 0u) + buffer; }
constexpr std::size_t layerRecordOffset(std::size_t recordIndex) { return recordIndex * kLayerBufferRecordSize; }

// The pose record of a submitted pose (its standing position is not carried).
std::array<std::uint8_t, kLayerPoseSize> layerPoseBytes(const Zirk_Pose& pose);

// The block's lock word. Acquiring spins with a growing back-off (plain retries, then pause hints, then
// yielding and 1 ms sleeps; at once yielding on a single processor) and gives up after `limit`: a
// compositor that ended holding the lock must not hold the client for ever. The lock is nobody's: whoever
// releases it releases it.
class BlockLock {
public:
    explicit BlockLock(std::atomic<std::uint32_t>& word) : word_(word) {}

    // True once held; false when it stayed held by someone else for `limit`.
    bool acquire(std::chrono::milliseconds limit);
    // Frees a held lock; false when it was not held.
    bool release();

private:
    std::atomic<std::uint32_t>& word_;
};

// How long the client waits for a block's lock before it gives the operation up.
constexpr std::chrono::milliseconds kBlockLockLimit{2000};

}  // namespace Zirk
