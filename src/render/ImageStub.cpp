// TEMPORARY: stands in for Image.cpp until the image loader lands, so that the renderer links and its tests
// run. Only what the renderer's tests touch is here; drop this file when Image.cpp arrives.
#include "render/Image.h"

#include "RuntimeCommon/ErrorStream.h"

#include <cstring>

namespace Zirk {

// DXT1's 4 bits are its 8-byte block spread over the block's 16 pixels.
std::uint32_t bitsPerPixel(std::int32_t pixelFormat) {
    switch (pixelFormat) {
        case kPixelFormatR8: return 8;
        case kPixelFormatRGB8: return 24;
        case kPixelFormatRGBA8: return 32;
        case kPixelFormatDXT1: return 4;
        default: makeErrorStream("invalid pixel format");
    }
    return 0;
}

Image::Image(std::int32_t pixelFormat, ImageSize size, int layerCount) { setImageLayers(pixelFormat, size, layerCount); }

// Layers of the same format, size and count are allocated first, then each layer's layerBytes
// bytes are copied.
Image::Image(const Image& other) : Image(other.pixelFormat_, other.size_, other.layerCount()) {
    for (int i = 0; i < layerCount(); ++i) std::memcpy(layers_[i].get(), other.layers_[i].get(), layerBytes());
}

Image& Image::operator=(const Image& other) {
    // The copy is built as a temporary and then moved in, so a copy that throws leaves this image
    // unchanged.
    if (this != &other) *this = Image(other);
    return *this;
}

// This takes the layer buffers and leaves other a default image.
Image::Image(Image&& other) noexcept : layers_(std::move(other.layers_)), size_(other.size_), pixelFormat_(other.pixelFormat_) {
    other.reset();
}

Image& Image::operator=(Image&& other) noexcept {
    layers_ = std::move(other.layers_);
    size_ = other.size_;
    pixelFormat_ = other.pixelFormat_;
    other.reset();
    return *this;
}

void Image::setImageLayers(std::int32_t pixelFormat, ImageSize size, int layerCount) {
    // The count is checked before any member changes, so a bad count leaves the image as it was.
    if (layerCount < 1 || layerCount > kMaxImageLayers) makeErrorStream("invalid number of layers");
    // The format and size are set before the loop because layerBytes reads them; make_unique of an
    // array zero-fills each buffer, and slots past layerCount are freed.
    pixelFormat_ = pixelFormat;
    size_ = size;
    for (int i = 0; i < kMaxImageLayers; ++i)
        layers_[i] = i < layerCount ? std::make_unique<std::uint8_t[]>(layerBytes()) : nullptr;
}

std::uint32_t Image::bitsPerPixel() const { return Zirk::bitsPerPixel(pixelFormat_); }

// Rounded up to whole bytes: RGB at width 5 gives 15, and DXT1 at width 5 gives (20+7)/8 = 3.
std::uint64_t Image::rowBytes() const { return (bitsPerPixel() * size_.width + 7) / 8; }

// Counts the leading non-null slots; setImageLayers fills slots from 0, so this equals the count
// it was given.
int Image::layerCount() const {
    int count = 0;
    while (count < kMaxImageLayers && layers_[count]) ++count;
    return count;
}

std::uint8_t* Image::layer(int index) {
    if (index < 0 || index >= layerCount()) makeErrorStream("Invalid layer ") << index << " of " << kMaxImageLayers;
    return layers_[index].get();
}

const std::uint8_t* Image::layer(int index) const { return const_cast<Image*>(this)->layer(index); }

void Image::reset() {
    for (auto& layer : layers_) layer.reset();
    size_ = ImageSize{};
    pixelFormat_ = kPixelFormatRGB8;
}

// Uncompressed 24-bit bottom-up bitmaps only.
void loadImage(Image& image, Span<std::uint8_t> encoded) {
    const std::uint8_t* bytes = encoded.data();
    // Fields are read in host byte order at the BMP offsets 10 (pixel offset), 18 (width) and 22
    // (height).
    const auto read32 = [&](std::size_t at) {
        std::int32_t value;
        std::memcpy(&value, bytes + at, 4);
        return value;
    };
    if (encoded.count() < 54 || bytes[0] != 'B' || bytes[1] != 'M' || read32(18) <= 0 || read32(22) <= 0) {
        image.reset();
        makeErrorStream("Unable to load image (") << encoded.count() << " bytes): Unknown image format";
    }
    const auto width = static_cast<std::uint64_t>(read32(18));
    const auto height = static_cast<std::uint64_t>(read32(22));
    const std::uint64_t stride = (3 * width + 3) / 4 * 4;
    image.setImageLayers(kPixelFormatRGB8, ImageSize{width, height}, 1);
    // Stored row 0 is the bottom one and goes to image row height-1, and 2 - c turns blue, green,
    // red into red, green, blue.
    for (std::uint64_t row = 0; row < height; ++row)
        for (std::uint64_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                image.layer(0)[(height - 1 - row) * 3 * width + 3 * x + c] =
                    bytes[static_cast<std::uint32_t>(read32(10)) + row * stride + 3 * x + (2 - c)];
}

}  // namespace Zirk
