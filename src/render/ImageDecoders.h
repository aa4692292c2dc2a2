#pragma once
// The readers behind loadImage. Each fills the image it is given or throws what was wrong with the bytes;
// loadImage adds the byte count and leaves a default image on failure.

#include "render/Image.h"

namespace Zirk {

// Chooses the reader by the first bytes: PNG, DDS or BMP; "Unknown image format" otherwise.
void decodeImage(Image& image, Span<std::uint8_t> encoded);
// Uncompressed 24-bit BMP.
void decodeBmp(Image& image, Span<std::uint8_t> encoded);
// Full DXT1 cube maps without mip maps.
void decodeDds(Image& image, Span<std::uint8_t> encoded);
// 8-bit (and 16-bit, stripped to 8) grey, RGB and palette PNG, through libpng.
void decodePng(Image& image, Span<std::uint8_t> encoded);

}  // namespace Zirk
