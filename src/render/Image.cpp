/*
 * Holds CPU images of up to kMaxImageLayers equal-sized layers in one pixel format, with checks on
 * the format, the layer count and the side length. setImageLayers is the one allocation path: the
 * constructors, copy assignment and conversion all go through it, and any failure there resets the
 * image to empty before it throws with the format, count and size. Layers are filled from index 0
 * upward, so the layer count is the number of leading non-null buffers. Decoding goes through
 * loadImage, which also empties the image on failure.
 */
#include "render/Image.h"

#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/SystemUtils.h"
#include "render/ImageDecoders.h"

#include <algorithm>
#include <cstring>

namespace Zirk {

namespace {

// Rounds bits up to whole bytes: DXT1 (4 bits) at width 5 is 20 bits, giving 3 bytes, while RGB8
// at width 5 gives 15 bytes.
std::uint64_t rowBytesOf(std::int32_t pixelFormat, std::uint64_t width) {
    const std::uint64_t bits = bitsPerPixel(pixelFormat) * width;
    return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

}  // namespace

std::uint32_t bitsPerPixel(std::int32_t pixelFormat) {
    switch (pixelFormat) {
        case kPixelFormatR8: return 8;
        case kPixelFormatRGB8: return 24;
        case kPixelFormatRGBA8: return 32;
        case kPixelFormatDXT1: return 4;
        default: makeErrorStream("invalid pixel format");
    }
    // Not reached for a bad format, which throws; it keeps every path returning a value.
    return 0;
}

std::int32_t checkImageFormat(std::int32_t pixelFormat) {
    // Casting to unsigned turns negative formats into huge values, so one comparison refuses both
    // values below 0 and values above kPixelFormatDXT1.
    const auto value = static_cast<std::uint32_t>(pixelFormat);
    if (value > static_cast<std::uint32_t>(kPixelFormatDXT1)) makeErrorStream("invalid image format: ") << value;
    return pixelFormat;
}

std::string imageSizeText(const ImageSize& size) {
    return "ImageSize(" + std::to_string(size.width) + ", " + std::to_string(size.height) + ")";
}

Image::Image(std::int32_t pixelFormat, ImageSize size, int layerCount) {
    setImageLayers(pixelFormat, size, layerCount);
}

Image::Image(Span<std::uint8_t> encoded) { loadImage(*this, encoded); }

Image::Image(const Image& other) : Image() { *this = other; }

Image& Image::operator=(const Image& other) {
    if (this == &other) return *this;
    // An image without layers cannot be copied: setImageLayers refuses a count of 0.
    const int count = other.layerCount();
    setImageLayers(other.pixelFormat_, other.size_, count);
    const auto bytes = static_cast<std::size_t>(layerBytes());
    // After setImageLayers both images have the same format, size and count, so every layer has
    // the same byte size and a flat copy is enough.
    for (int i = 0; i < count; ++i) std::memcpy(layers_[i].get(), other.layers_[i].get(), bytes);
    return *this;
}

Image::Image(Image&& other) noexcept
    : layers_(std::move(other.layers_)), size_(other.size_), pixelFormat_(other.pixelFormat_) {
    // Leaves the source empty, with the default RGB8 format and no layers.
    other.reset();
}

Image& Image::operator=(Image&& other) noexcept {
    if (this == &other) return *this;
    layers_ = std::move(other.layers_);
    size_ = other.size_;
    pixelFormat_ = other.pixelFormat_;
    other.reset();
    return *this;
}

void Image::reset() {
    for (auto& layer : layers_) layer.reset();
    size_ = ImageSize{};
    pixelFormat_ = kPixelFormatRGB8;
}

void Image::setImageLayers(std::int32_t pixelFormat, ImageSize size, int layerCount) {
    try {
        if (layerCount < 1 || layerCount > kMaxImageLayers) makeErrorStream("invalid number of layers");
        // Measured before the format and size change, so that the step below can decide whether
        // the existing buffers can be reused.
        const std::uint64_t oldLayerBytes = layerBytes();
        pixelFormat_ = checkImageFormat(pixelFormat);
        if (size.width > kMaxImageSide || size.height > kMaxImageSide)
            makeErrorStream("image larger than ") << kMaxImageSide << " pixels on a side";
        size_ = size;
        const std::uint64_t newLayerBytes = layerBytes();
        // Same byte size: the buffers are reused as they are, old contents included.
        if (newLayerBytes != oldLayerBytes)
            for (auto& layer : layers_) layer.reset();
        for (int i = 0; i < layerCount; ++i)
            if (!layers_[i]) layers_[i] = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(newLayerBytes));
        // Frees the layers past the new count, so that layerCount, which counts leading buffers,
        // answers exactly layerCount.
        for (int i = layerCount; i < kMaxImageLayers; ++i) layers_[i].reset();
    } catch (...) {
        // Any failure, whether a refused count, a bad format, an oversized side or a failed
        // allocation, leaves an empty image rather than one with a half-changed format or size.
        reset();
        makeErrorStream("Error allocating image data ")
            << pixelFormat << ' ' << layerCount << ' ' << imageSizeText(size) << ": " << currentExceptionText();
    }
}

std::uint32_t Image::bitsPerPixel() const { return Zirk::bitsPerPixel(pixelFormat_); }

std::uint64_t Image::rowBytes() const { return rowBytesOf(pixelFormat_, size_.width); }

int Image::layerCount() const {
    int count = 0;
    while (count < kMaxImageLayers && layers_[count]) ++count;
    return count;
}

std::uint8_t* Image::layer(int index) {
    return const_cast<std::uint8_t*>(static_cast<const Image&>(*this).layer(index));
}

const std::uint8_t* Image::layer(int index) const {
    if (index < 0 || index >= layerCount()) makeErrorStream("Invalid layer ") << index << " of " << kMaxImageLayers;
    return layers_[index].get();
}

void Image::flipRows() {
    // Rows of DXT1 blocks cannot be reversed byte-row by byte-row; such images stay as they are.
    if (pixelFormat_ == kPixelFormatDXT1) return;
    const std::uint64_t row = rowBytes();
    const int count = layerCount();
    for (int i = 0; i < count; ++i) {
        std::uint8_t* bytes = layers_[i].get();
        // Swaps the top and bottom rows and moves inward: height 4 swaps rows 0 and 3, then 1 and
        // 2, and the middle row of an odd height stays where it is.
        for (std::uint64_t top = 0, bottom = size_.height; top + 1 < bottom; ++top, --bottom)
            std::swap_ranges(bytes + top * row, bytes + (top + 1) * row, bytes + (bottom - 1) * row);
    }
}

Image Image::convertImage(std::int32_t pixelFormat) const {
    Image result;
    try {
        if (!layers_[0]) makeErrorStream("Image is invalid");
        if (pixelFormat == pixelFormat_) {
            result = *this;
        } else if (bitsPerPixel() == 24 && Zirk::bitsPerPixel(pixelFormat) == 32) {
            const int count = layerCount();
            result.setImageLayers(pixelFormat, size_, count);
            const std::uint64_t pixels = size_.width * size_.height;
            for (int i = 0; i < count; ++i) {
                const std::uint8_t* from = layers_[i].get();
                std::uint8_t* to = result.layers_[i].get();
                for (std::uint64_t p = 0; p < pixels; ++p, from += 3, to += 4) {
                    to[0] = from[0];
                    to[1] = from[1];
                    to[2] = from[2];
                    to[3] = 255;
                }
            }
        } else {
            makeErrorStream("only 24->32 bit conversions are supported");
        }
    } catch (...) {
        // Callers only ever see the two formats; what failed inside is not kept.
        makeErrorStream("Unable to to convert image(") << pixelFormat_ << ") to format: " << pixelFormat;
    }
    // Reached only on success; every failure above throws from the catch.
    return result;
}

void loadImage(Image& image, Span<std::uint8_t> encoded) { loadImage(image, encoded.data(), encoded.count()); }

// Any decode failure empties the image and then throws with the input length and the decoder's
// message.
void loadImage(Image& image, const std::uint8_t* data, std::uint64_t count) {
    try {
        decodeImage(image, Span<std::uint8_t>(data, count));
    } catch (...) {
        image.reset();
        makeErrorStream("Unable to load image (") << count << " bytes): " << currentExceptionText();
    }
}

}  // namespace Zirk
