#pragma once
// Encoded image files made in memory for the loader's tests and its seed corpus: uncompressed 24-bit BMP,
// DXT1 cube-map DDS, and PNG written with libpng.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zirktest {

using Bytes = std::vector<std::uint8_t>;

// Little-endian field writes, for patching headers.
void putU16(Bytes& bytes, std::size_t offset, std::uint16_t value);
void putU32(Bytes& bytes, std::size_t offset, std::uint32_t value);

// Offsets of the BMP fields in the file.
namespace bmp {
constexpr std::size_t kPixelOffset = 10, kWidth = 18, kHeight = 22, kPlanes = 26, kBits = 28, kCompression = 30,
                      kImageSize = 34, kHeadersSize = 54;
}

// A 24-bit BMP whose stored row i (file order) holds `rows[i]` as B, G, R triples, each padded to a multiple
// of 4 bytes; the height field is the row count, negated when `topDown`. The image size field is the
// padded pixel byte count.
Bytes makeBmp(std::int32_t width, const std::vector<Bytes>& storedRows, bool topDown);
// A width × height BMP of arbitrary pixels.
Bytes makeBmp(std::int32_t width, std::int32_t height);

// Offsets of the DDS fields in the file (the 4-byte magic included).
namespace dds {
constexpr std::size_t kHeaderSize = 4, kFlags = 8, kHeight = 12, kWidth = 16, kDepth = 24, kMipMapCount = 28,
                      kPixelFormatSize = 76, kPixelFormatFlags = 80, kFourCC = 84, kCaps = 108, kCaps2 = 112,
                      kDataOffset = 128;
}
// A full DXT1 cube map: magic, a 124-byte header and six faces of height × ceil(width / 2) bytes; byte j of
// face f is (f * 31 + j) mod 256.
Bytes makeDds(std::int32_t width, std::int32_t height);

// A PNG written by libpng. `pixels` holds the rows in PNG's own packing (16-bit samples big-endian).
struct PngImage {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    int colorType = 0;  // PNG_COLOR_TYPE_*
    int bitDepth = 8;
    bool interlaced = false;
    Bytes pixels;
    std::vector<std::uint8_t> palette;  // R, G, B per entry
    Bytes paletteAlpha;                 // tRNS of a palette image
    bool transparentColor = false;      // tRNS of a grey or RGB image (colour 0)
    std::string text;                   // a tEXt chunk before the image data, when not empty
};
Bytes makePng(const PngImage& image);

// The offset of the first chunk of this type (its length field), or npos.
std::size_t findPngChunk(const Bytes& png, const char type[4]);

}  // namespace zirktest
