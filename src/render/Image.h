#pragma once
// Image: up to six layers of raw pixels in one of four pixel formats, decoded from PNG, BMP or DDS bytes
// held in memory. Both renderer back ends upload textures from it.

#include "RuntimeCommon/Span.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace Zirk {

// Pixel formats: 0 one 8-bit channel, 1 8-bit RGB, 2 8-bit RGBA, 3 DXT1 (BC1) blocks.
constexpr std::int32_t kPixelFormatR8 = 0;
constexpr std::int32_t kPixelFormatRGB8 = 1;
constexpr std::int32_t kPixelFormatRGBA8 = 2;
constexpr std::int32_t kPixelFormatDXT1 = 3;

constexpr int kMaxImageLayers = 6;
// Images come from outside; no side may exceed this, so that no layer size can overflow.
constexpr std::uint64_t kMaxImageSide = 16384;

struct ImageSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// 8, 24, 32 or 4; "invalid pixel format" for any other value.
std::uint32_t bitsPerPixel(std::int32_t pixelFormat);
// The value when it is 0 to 3; "invalid image format: <value>" otherwise.
std::int32_t checkImageFormat(std::int32_t pixelFormat);
// "ImageSize(<width>, <height>)".
std::string imageSizeText(const ImageSize& size);

class Image {
public:
    Image() = default;
    Image(std::int32_t pixelFormat, ImageSize size, int layerCount);
    explicit Image(Span<std::uint8_t> encoded);
    Image(const Image& other);
    Image& operator=(const Image& other);
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    ~Image() = default;

    // Gives the image this format, size (at most kMaxImageSide on a side) and number of zero-filled layers,
    // keeping layer buffers whose byte size does not change. On failure the image is left a default image.
    void setImageLayers(std::int32_t pixelFormat, ImageSize size, int layerCount);

    std::uint32_t bitsPerPixel() const;
    std::uint64_t rowBytes() const;
    std::uint64_t layerBytes() const { return size_.height * rowBytes(); }
    int layerCount() const;
    // The bytes of a used layer; "Invalid layer <index> of 6" otherwise.
    std::uint8_t* layer(int index);
    const std::uint8_t* layer(int index) const;

    void flipRows();
    Image convertImage(std::int32_t pixelFormat) const;

    std::int32_t pixelFormat() const { return pixelFormat_; }
    const ImageSize& size() const { return size_; }

    // Leaves a default image: no layers, 0 by 0, RGB.
    void reset();

private:
    std::array<std::unique_ptr<std::uint8_t[]>, kMaxImageLayers> layers_;
    ImageSize size_;
    std::int32_t pixelFormat_ = kPixelFormatRGB8;
};

// Decodes PNG, BMP or DDS bytes into image, detected from their first bytes. Every failure leaves a
// default image and throws "Unable to load image (<count> bytes): " followed by what was wrong.
void loadImage(Image& image, Span<std::uint8_t> encoded);

// The same from a pointer and a byte count, as callers outside the renderer hand them over: a null pointer
// with a non-zero count is one more failure of the load, and reads as the others do.
void loadImage(Image& image, const std::uint8_t* data, std::uint64_t count);

}  // namespace Zirk
