#pragma once
// Pixel formats: reading texels and target pixels as floats, and writing floats back, with the UNORM and
// sRGB conversions Direct3D documents.

#include "swraster/Raster.h"

#include <cstdint>

namespace swraster {

struct Color {
    float r = 0, g = 0, b = 0, a = 0;
};

bool isSrgb(Format format);
bool isTargetFormat(Format format);   // R8G8B8A8 or B8G8R8A8, UNORM or _SRGB
bool isTextureFormat(Format format);  // a target format, R8_UNORM or BC1
bool isBgra(Format format);

// Clamped to [0, 1], NaN as 0, scaled and rounded to the nearest integer.
std::uint8_t unormFromFloat(float value);
float linearFromSrgb(std::uint8_t value);
std::uint8_t srgbFromLinear(float value);

// Texel (x, y) of an image in range, as floats; sRGB formats are decoded to linear.
Color loadTexel(Format format, const Image& image, std::uint32_t x, std::uint32_t y);

// Pixel (x, y) of the target as floats (linear for sRGB targets), and its store, channel by channel as
// writeMask allows.
Color loadPixel(const RenderTarget& target, std::uint32_t x, std::uint32_t y);
void storePixel(const RenderTarget& target, std::uint32_t x, std::uint32_t y, const Color& color,
                std::uint8_t writeMask);

}  // namespace swraster
