/*
 * Converts between stored pixel bytes and float colours. Texels and target pixels are read through
 * loadTexel and loadPixel, and storePixel writes back through the write mask, encoding with
 * srgbFromLinear or unormFromFloat. sRGB bytes are decoded through a 256-entry table built once,
 * and BC1 blocks are decoded texel by texel.
 */
#include "Formats.h"

#include <array>
#include <cmath>

namespace swraster {

namespace {

const std::array<float, 256>& srgbTable() {
    // The function-local static is initialised once, on first use, even if first use happens from
    // several threads.
    static const std::array<float, 256> table = [] {
        std::array<float, 256> values{};
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            values[static_cast<std::size_t>(i)] =
                static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
        }
        return values;
    }();
    return table;
}

// BC1: two RGB565 end points and sixteen 2-bit indices; with c0 <= c1 the block has three colours and a
// transparent black.
Color bc1Texel(const Image& image, std::uint32_t x, std::uint32_t y, bool srgb) {
    // Each 4x4 block takes 8 bytes. Texel (5, 6) lies in block column 1 of block row 1.
    const std::uint8_t* block = image.data + (y / 4) * image.rowPitch + (x / 4) * 8;
    const std::uint32_t c0 = block[0] | (block[1] << 8);
    const std::uint32_t c1 = block[2] | (block[3] << 8);
    const std::uint32_t bits = block[4] | (block[5] << 8) | (block[6] << 16) | (static_cast<std::uint32_t>(block[7]) << 24);
    // Two bits per texel, in row-major order. For (5, 6) the shift is 2*((6%4)*4 + 5%4) = 18.
    const std::uint32_t index = (bits >> (2 * ((y % 4) * 4 + x % 4))) & 3;
    auto expand = [](std::uint32_t c) {
        return Color{((c >> 11) & 31) / 31.0f, ((c >> 5) & 63) / 63.0f, (c & 31) / 31.0f, 1.0f};
    };
    const Color e0 = expand(c0), e1 = expand(c1);
    auto mix = [](const Color& p, const Color& q, float t) {
        return Color{p.r + (q.r - p.r) * t, p.g + (q.g - p.g) * t, p.b + (q.b - p.b) * t, 1.0f};
    };
    Color result;
    if (index == 0) result = e0;
    else if (index == 1) result = e1;
    else if (c0 > c1) result = mix(e0, e1, index == 2 ? 1.0f / 3 : 2.0f / 3);
    else if (index == 2) result = mix(e0, e1, 0.5f);
    else return Color{0, 0, 0, 0};
    if (srgb) {
        // The end points are stored in sRGB; interpolated there, then decoded.
        auto decode = [](float c) {
            return static_cast<float>(c <= 0.04045f ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
        };
        result = Color{decode(result.r), decode(result.g), decode(result.b), result.a};
    }
    return result;
}

Color fromBytes(const std::uint8_t* p, bool bgra, bool srgb) {
    const std::uint8_t r = p[bgra ? 2 : 0], g = p[1], b = p[bgra ? 0 : 2], a = p[3];
    if (srgb) return Color{linearFromSrgb(r), linearFromSrgb(g), linearFromSrgb(b), a / 255.0f};
    return Color{r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f};
}

}  // namespace

bool isSrgb(Format format) {
    return format == Format::R8G8B8A8_UNORM_SRGB || format == Format::B8G8R8A8_UNORM_SRGB ||
           format == Format::BC1_UNORM_SRGB;
}

bool isBgra(Format format) { return format == Format::B8G8R8A8_UNORM || format == Format::B8G8R8A8_UNORM_SRGB; }

bool isTargetFormat(Format format) {
    return format == Format::R8G8B8A8_UNORM || format == Format::R8G8B8A8_UNORM_SRGB ||
           format == Format::B8G8R8A8_UNORM || format == Format::B8G8R8A8_UNORM_SRGB;
}

bool isTextureFormat(Format format) {
    return isTargetFormat(format) || format == Format::R8_UNORM || format == Format::BC1_UNORM ||
           format == Format::BC1_UNORM_SRGB;
}

std::uint8_t unormFromFloat(float value) {
    if (!(value > 0.0f)) return 0;  // also NaN
    if (value >= 1.0f) return 255;
    // Rounds half up: 0.5 becomes floor(127.5 + 0.5) = 128.
    return static_cast<std::uint8_t>(std::floor(value * 255.0f + 0.5f));
}

float linearFromSrgb(std::uint8_t value) { return srgbTable()[value]; }

std::uint8_t srgbFromLinear(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= 1.0f) return 255;
    const double v = value;
    const double encoded = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    return static_cast<std::uint8_t>(std::floor(encoded * 255.0 + 0.5));
}

Color loadTexel(Format format, const Image& image, std::uint32_t x, std::uint32_t y) {
    switch (format) {
    case Format::R8_UNORM:
        // There is no bounds check, so callers must pass x and y inside the image.
        return Color{image.data[y * image.rowPitch + x] / 255.0f, 0, 0, 1};
    case Format::BC1_UNORM:
    case Format::BC1_UNORM_SRGB:
        return bc1Texel(image, x, y, format == Format::BC1_UNORM_SRGB);
    default:
        return fromBytes(image.data + y * image.rowPitch + x * 4, isBgra(format), isSrgb(format));
    }
}

Color loadPixel(const RenderTarget& target, std::uint32_t x, std::uint32_t y) {
    return fromBytes(target.pixels + y * target.rowPitch + x * 4, isBgra(target.format), isSrgb(target.format));
}

void storePixel(const RenderTarget& target, std::uint32_t x, std::uint32_t y, const Color& color,
                std::uint8_t writeMask) {
    std::uint8_t* p = target.pixels + y * target.rowPitch + x * 4;
    const bool bgra = isBgra(target.format);
    // The encoder is chosen once per pixel and applied to each colour channel.
    auto encode = isSrgb(target.format) ? srgbFromLinear : unormFromFloat;
    if (writeMask & WriteRed) p[bgra ? 2 : 0] = encode(color.r);
    if (writeMask & WriteGreen) p[1] = encode(color.g);
    if (writeMask & WriteBlue) p[bgra ? 0 : 2] = encode(color.b);
    // Alpha is stored linearly even on sRGB targets.
    if (writeMask & WriteAlpha) p[3] = unormFromFloat(color.a);
}

}  // namespace swraster
