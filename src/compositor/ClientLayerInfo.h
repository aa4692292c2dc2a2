#pragma once
// SZKL_ClientLayerInfo: the client's record of one layer and its mapped layer block.

#include "api/IZKLCompositor.h"
#include "compositor/ClientLayerBlock.h"
#include "RuntimeCommon/SharedMemory.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// Shared (std::shared_ptr) between the layer table, a submission in progress, a pending flip and the
// heartbeat's announcements. The mapping, guid and createInfo are set before the layer enters the table and
// never change; the other fields are used by one application thread at a time, under the layer table.
struct SZKL_ClientLayerInfo {
    std::unique_ptr<Zirk::ConstSharedMemory> sharedMemory;  // the block, mapped read-write
    std::string guid;                                       // 36 lower-case characters
    SZKL_CompositorLayerCreateInfo createInfo{};            // as sent at creation and on re-adding
    std::atomic<bool> otherBlockLogged{false};              // a re-add named another block: told once
    std::uint64_t frameCounter = 0;                         // incremented by every submitted eye
    bool locked = false;                                    // between LockLayer and UnlockLayer
    bool leftSubmitted = false;                             // an eye of the current frame is in
    bool rightSubmitted = false;
    std::uint8_t* block = nullptr;                          // the mapping's first byte

    std::atomic<std::uint32_t>& lockWord() const {
        return *reinterpret_cast<std::atomic<std::uint32_t>*>(block + Zirk::kLayerLockOffset);
    }
    // The compositor reads it under the lock; the client reads it without.
    std::uint8_t bufferIndex() const { return __atomic_load_n(block + Zirk::kLayerBufferIndexOffset, __ATOMIC_ACQUIRE); }
    // 0 becomes 1 and 1 becomes 0 (any other value keeps only its lowest bit, inverted). Under the lock.
    void flipBufferIndex() const {
        __atomic_store_n(block + Zirk::kLayerBufferIndexOffset,
                         static_cast<std::uint8_t>(~bufferIndex() & 1u), __ATOMIC_RELEASE);
    }
    std::int32_t width() const { return readInt32(Zirk::kLayerWidthOffset); }
    std::int32_t height() const { return readInt32(Zirk::kLayerHeightOffset); }

private:
    std::int32_t readInt32(std::size_t offset) const {
        std::int32_t value = 0;
        sharedMemory->CopyOut(offset, &value, sizeof(value));
        return value;
    }
};
