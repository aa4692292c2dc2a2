// The PNG reader: PNG files written by libpng in the test, what each kind becomes, and libpng's errors and
// warnings.

#include "ImageFiles.h"
#include "ImageLoad.h"
#include "support/LogCapture.h"

#include <png.h>

#include <gtest/gtest.h>

namespace {

using zirktest::Bytes;
using zirktest::layerBytes;
using zirktest::load;
using zirktest::loadError;
using zirktest::makePng;
using zirktest::PngImage;

// Describes a PNG for makePng to write; only the size, colour type, bit depth and raw samples are
// set here, and the palette, transparency, interlace and text fields keep whatever PngImage starts
// with.
PngImage pngOf(std::uint32_t width, std::uint32_t height, int colorType, int bitDepth, Bytes pixels) {
    PngImage image;
    image.width = width;
    image.height = height;
    image.colorType = colorType;
    image.bitDepth = bitDepth;
    image.pixels = std::move(pixels);
    return image;
}

// A 2x2 8-bit palette image with three RGB entries, 10 20 30, 40 50 60 and 70 80 90, and alpha as
// the transparency table counted from index 0; indices 0 1 2 0 decode to 10 20 30, 40 50 60, 70 80
// 90, 10 20 30.
PngImage paletteImage(Bytes alpha) {
    // Indices 0 1 / 2 0 into three colours.
    PngImage image = pngOf(2, 2, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2, 0});
    image.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    image.paletteAlpha = std::move(alpha);
    return image;
}

// Takes the image by value and returns the changed copy, so a case can wrap pngOf in a single
// expression.
PngImage withTransparentColor(PngImage image) {
    image.transparentColor = true;
    return image;
}

PngImage interlaced(PngImage image) {
    image.interlaced = true;
    return image;
}

// One decoding case: name is the test's suffix and what PrintTo shows, png is written by makePng,
// and pixelFormat with pixels is what the single decoded layer must hold.
struct Decoding {
    const char* name;
    PngImage png;
    std::int32_t pixelFormat;
    Bytes pixels;  // the layer, top row first
};

// Without this, gtest would print the struct as raw bytes in failure messages; the name is enough
// to find the case.
void PrintTo(const Decoding& decoding, std::ostream* out) { *out << decoding.name; }

class PngDecoding : public testing::TestWithParam<Decoding> {};

TEST_P(PngDecoding, GivesTheFormatAndPixels) {
    const Decoding& c = GetParam();
    // Started before loading, so any line logged while decoding is caught and fails the empty
    // check below.
    zirktest::LogCapture log;
    const Zirk::Image image = load(makePng(c.png));
    EXPECT_EQ(image.pixelFormat(), c.pixelFormat);
    EXPECT_EQ(image.size().width, c.png.width);
    EXPECT_EQ(image.size().height, c.png.height);
    ASSERT_EQ(image.layerCount(), 1);
    EXPECT_EQ(layerBytes(image, 0), c.pixels);
    // A clean file raises no warning, so the library took the reader's version text without complaint.
    EXPECT_TRUE(log.lines().empty());
}

// Four pixels of a 2x2 image, 3 bytes each for RGB and 4 for RGBA, which the decoder must pass
// through unchanged.
const Bytes kRgbPixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const Bytes kRgbaPixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// In Rgba16 each big-endian sample keeps its first byte, so 1 F1 gives 1; in
// PaletteWithTransparency the table 0 128 covers indices 0 and 1, so index 2 gets alpha 255;
// LargestRow is 4096 wide, the widest accepted, as 4097 is refused below.
INSTANTIATE_TEST_SUITE_P(
    Cases, PngDecoding,
    testing::Values(
        Decoding{"Rgb8", pngOf(2, 2, PNG_COLOR_TYPE_RGB, 8, kRgbPixels), Zirk::kPixelFormatRGB8, kRgbPixels},
        Decoding{"Rgba8", pngOf(2, 2, PNG_COLOR_TYPE_RGBA, 8, kRgbaPixels), Zirk::kPixelFormatRGBA8, kRgbaPixels},
        Decoding{
            "Grey8", pngOf(3, 2, PNG_COLOR_TYPE_GRAY, 8, {1, 2, 3, 4, 5, 6}), Zirk::kPixelFormatR8, {1, 2, 3, 4, 5, 6}},
        // Grey with alpha is spread to RGB.
        Decoding{"GreyAlpha8",
                 pngOf(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {7, 200, 9, 100}),
                 Zirk::kPixelFormatRGBA8,
                 {7, 7, 7, 200, 9, 9, 9, 100}},
        // 16-bit samples (big-endian) keep their high byte.
        Decoding{"Rgba16",
                 pngOf(1, 2, PNG_COLOR_TYPE_RGBA, 16, {1, 0xF1, 2, 0xF2, 3, 0xF3, 4, 0xF4, 5, 0, 6, 0, 7, 0, 8, 0}),
                 Zirk::kPixelFormatRGBA8,
                 {1, 2, 3, 4, 5, 6, 7, 8}},
        Decoding{"Grey16",
                 pngOf(2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x12, 0x34, 0xAB, 0xCD}),
                 Zirk::kPixelFormatR8,
                 {0x12, 0xAB}},
        Decoding{"Palette", paletteImage({}), Zirk::kPixelFormatRGB8, {10, 20, 30, 40, 50, 60, 70, 80, 90, 10, 20, 30}},
        // Entries past the transparency table are opaque.
        Decoding{"PaletteWithTransparency",
                 paletteImage({0, 128}),
                 Zirk::kPixelFormatRGBA8,
                 {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255, 10, 20, 30, 0}},
        // The transparent colour of grey and RGB images is not applied.
        Decoding{"GreyWithTransparentColor",
                 withTransparentColor(pngOf(2, 1, PNG_COLOR_TYPE_GRAY, 8, {0, 5})),
                 Zirk::kPixelFormatR8,
                 {0, 5}},
        Decoding{"RgbWithTransparentColor",
                 withTransparentColor(pngOf(2, 1, PNG_COLOR_TYPE_RGB, 8, {0, 0, 0, 1, 2, 3})),
                 Zirk::kPixelFormatRGB8,
                 {0, 0, 0, 1, 2, 3}},
        Decoding{"Interlaced",
                 interlaced(pngOf(3, 3, PNG_COLOR_TYPE_GRAY, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9})),
                 Zirk::kPixelFormatR8,
                 {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        Decoding{"LargestRow", pngOf(4096, 1, PNG_COLOR_TYPE_GRAY, 8, Bytes(4096, 3)), Zirk::kPixelFormatR8,
                 Bytes(4096, 3)}),
    [](const testing::TestParamInfo<Decoding>& param) { return std::string(param.param.name); });

// Overwrites bytes of the chunk of this type (from its data, `at` bytes in) without mending its CRC.
Bytes corruptChunk(Bytes file, const char type[4], std::size_t at) {
    // The 8 skips the chunk's 4-byte length and 4-byte type, so the found offset is that of the
    // length field; XOR with 0xFF changes the byte whatever it was, and at() throws rather than
    // writing past the end.
    const std::size_t chunk = zirktest::findPngChunk(file, type);
    EXPECT_NE(chunk, std::string::npos) << type;
    file.at(chunk + 8 + at) ^= 0xFF;
    return file;
}

Bytes truncated(Bytes file, std::size_t count) {
    file.resize(count);
    return file;
}

TEST(ImagePng, RefusedFilesKeepLibpngsAndTheReadersTexts) {
    const Bytes rgb = makePng(pngOf(2, 2, PNG_COLOR_TYPE_RGB, 8, kRgbPixels));
    // DataCut keeps IDAT's length, type and two data bytes, so the file ends inside the pixel
    // data.
    const std::size_t data = zirktest::findPngChunk(rgb, "IDAT");
    Bytes hugeLength = rgb;
    // A length of 0xFF000000 or more is above the largest a PNG chunk may declare, 2^31 - 1.
    hugeLength[8] = 0xFF;  // the first chunk's length, past the signature
    struct Case {
        const char* name;
        Bytes file;
        const char* error;
    };
    // Each libpng error reaches the caller after "png load error: "; HeaderCut keeps the 8-byte
    // signature, IHDR's length and type and 4 of its 13 data bytes, and the last four cases fail
    // on the 8-bit and 4096-pixel limits.
    const Case cases[] = {
        {"HeaderCut", truncated(rgb, 20), "png load error: too much data requested"},
        {"DataCut", truncated(rgb, data + 10), "png load error: too much data requested"},
        {"HeaderCrc", corruptChunk(rgb, "IHDR", 0), "png load error: IHDR: CRC error"},
        {"HugeChunkLength", hugeLength, "png load error: PNG unsigned integer out of range"},
        {"FourBitPalette", makePng([] {
             // Two 4-bit indices, 1 then 0, packed in the byte 0x10, into a two-entry palette;
             // only the depth is at fault.
             PngImage image = pngOf(2, 1, PNG_COLOR_TYPE_PALETTE, 4, {0x10});
             image.palette = {1, 2, 3, 4, 5, 6};
             return image;
         }()),
         "png load error: only 8-bits per component is allowed"},
        {"OneBitGrey", makePng(pngOf(8, 1, PNG_COLOR_TYPE_GRAY, 1, {0xA5})),
         "png load error: only 8-bits per component is allowed"},
        {"TooWide", makePng(pngOf(4097, 1, PNG_COLOR_TYPE_GRAY, 8, Bytes(4097))),
         "png load error: invalid size 4097 1"},
        {"TooTall", makePng(pngOf(1, 4097, PNG_COLOR_TYPE_GRAY, 8, Bytes(4097))),
         "png load error: invalid size 1 4097"},
    };
    for (const Case& c : cases) EXPECT_EQ(loadError(c.file), c.error) << c.name;
}

TEST(ImagePng, AWarningIsLoggedAndDecodingGoesOn) {
    PngImage png = pngOf(2, 2, PNG_COLOR_TYPE_RGB, 8, kRgbPixels);
    png.text = "made by the test";
    // A damaged ancillary chunk is only worth a warning.
    const Bytes file = corruptChunk(makePng(png), "tEXt", 0);
    zirktest::LogCapture log;
    const Zirk::Image image = load(file);
    EXPECT_EQ(layerBytes(image, 0), kRgbPixels);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogSeverity::Warning);
    EXPECT_EQ(lines[0].text, "libpng: tEXt: CRC error");
}

// A second load of a same-sized file into the same Image must keep the layer's address and only
// overwrite its 12 bytes.
TEST(ImagePng, ReloadingTheSameSizeReusesTheLayer) {
    Zirk::Image image = load(makePng(pngOf(2, 2, PNG_COLOR_TYPE_RGB, 8, kRgbPixels)));
    const std::uint8_t* layer = image.layer(0);
    const Bytes other = makePng(pngOf(2, 2, PNG_COLOR_TYPE_RGB, 8, Bytes(12, 7)));
    Zirk::loadImage(image, Span<std::uint8_t>(other.data(), other.size()));
    EXPECT_EQ(image.layer(0), layer);
    EXPECT_EQ(layerBytes(image, 0), Bytes(12, 7));
}

}  // namespace
