// Headers that promise more pixels than their file holds are refused before the image is allocated. This
// program counts its own allocations, so it runs apart from the other image tests.

#include "ImageFiles.h"
#include "ImageLoad.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> watching{false};
std::atomic<std::size_t> largestRequest{0};

void* allocate(std::size_t size) {
    if (watching.load()) {
        std::size_t largest = largestRequest.load();
        while (size > largest && !largestRequest.compare_exchange_weak(largest, size)) {
        }
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using zirktest::Bytes;
using zirktest::putU32;

// The largest single allocation while the bytes are loaded, and the reader's error.
std::pair<std::size_t, std::string> refusal(const Bytes& file) {
    largestRequest = 0;
    watching = true;
    std::string error = zirktest::loadError(file);
    watching = false;
    return {largestRequest.load(), error};
}

constexpr std::size_t kSmall = 64 * 1024;

TEST(ImageAllocation, BmpHeadersCannotOrderLargeImages) {
    struct Case {
        std::int32_t width;
        std::int32_t height;
    };
    for (const Case& c : {Case{16384, 16384}, Case{16384, -16384}, Case{16384, 1}}) {
        Bytes file = zirktest::makeBmp(1, 1);
        putU32(file, zirktest::bmp::kWidth, static_cast<std::uint32_t>(c.width));
        putU32(file, zirktest::bmp::kHeight, static_cast<std::uint32_t>(c.height));
        putU32(file, zirktest::bmp::kImageSize, 0);
        const auto [largest, error] = refusal(file);
        EXPECT_EQ(error, "Image length is too small") << c.width << " x " << c.height;
        EXPECT_LT(largest, kSmall) << c.width << " x " << c.height;
    }
}

TEST(ImageAllocation, DdsHeadersCannotOrderLargeImages) {
    Bytes file = zirktest::makeDds(4, 4);
    putU32(file, zirktest::dds::kWidth, 4096);
    putU32(file, zirktest::dds::kHeight, 4094);
    const auto [largest, error] = refusal(file);
    EXPECT_EQ(error, "insufficient data");
    EXPECT_LT(largest, kSmall);
}

TEST(ImageAllocation, AnImageThatFitsIsAllocated) {
    // The counter itself works: a file that holds its pixels is allocated at its size.
    largestRequest = 0;
    watching = true;
    const Zirk::Image image = zirktest::load(zirktest::makeDds(256, 256));
    watching = false;
    EXPECT_GE(largestRequest.load(), image.layerBytes());
}

}  // namespace
