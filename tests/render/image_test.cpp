// The decoded image record: formats, layers, copies, row flips and conversion.

#include "render/Image.h"

#include "support/Expect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

using Zirk::Image;
using Zirk::ImageSize;
using zirktest::messageOf;

// Copies the layer's layerBytes bytes out, so a comparison keeps the old contents after the image
// changes.
std::vector<std::uint8_t> bytesOf(const Image& image, int layer) {
    const std::uint8_t* bytes = image.layer(layer);
    return {bytes, bytes + image.layerBytes()};
}

// Fills every layer with bytes that differ from layer to layer and from byte to byte.
void fillPattern(Image& image) {
    // Byte j of layer i is (i*50 + j + 1) mod 256, for example 51 for byte 0 of layer 1; the +1
    // makes layer 0's first byte non-zero, so a filled layer differs from a freshly zeroed one.
    for (int i = 0; i < image.layerCount(); ++i)
        for (std::uint64_t j = 0; j < image.layerBytes(); ++j)
            image.layer(i)[j] = static_cast<std::uint8_t>(i * 50 + j + 1);
}

// The state a default Image has and that failed allocations and moves must leave: no layers, a 0x0
// size and format 1, RGB8.
void expectDefault(const Image& image) {
    EXPECT_EQ(image.layerCount(), 0);
    EXPECT_EQ(image.size().width, 0u);
    EXPECT_EQ(image.size().height, 0u);
    EXPECT_EQ(image.pixelFormat(), Zirk::kPixelFormatRGB8);
}

// Formats 0 to 3 give 8, 24, 32 and 4 bits a pixel, and checkImageFormat returns a valid value
// unchanged.
TEST(ImageFormat, BitsPerPixelAndFormatCheckFollowTheTable) {
    struct Case {
        std::int32_t format;
        std::uint32_t bits;
    };
    for (const Case& c : {Case{0, 8}, Case{1, 24}, Case{2, 32}, Case{3, 4}}) {
        EXPECT_EQ(Zirk::bitsPerPixel(c.format), c.bits) << c.format;
        EXPECT_EQ(Zirk::checkImageFormat(c.format), c.format);
    }
    // In the message -1 reads 4294967295 and the lowest int32 reads 2147483648.
    for (std::int32_t bad : {-1, 4, std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_EQ(messageOf([&] { Zirk::bitsPerPixel(bad); }), "invalid pixel format") << bad;
        // The value is shown as unsigned.
        EXPECT_EQ(messageOf([&] { Zirk::checkImageFormat(bad); }),
                  "invalid image format: " + std::to_string(static_cast<std::uint32_t>(bad)));
    }
}

TEST(ImageFormat, SizeText) { EXPECT_EQ(Zirk::imageSizeText(ImageSize{5, 16384}), "ImageSize(5, 16384)"); }

// Row bytes are width times bits a pixel, rounded up to whole bytes: at format 3's 4 bits, 3
// pixels are 12 bits, so 2 bytes, and 5 pixels are 20 bits, so 3; width 0 gives 0.
TEST(ImageFormat, RowBytesRoundUpToWholeBytes) {
    struct Case {
        std::int32_t format;
        std::uint64_t width;
        std::uint64_t rowBytes;
    };
    for (const Case& c : {Case{0, 5, 5}, Case{1, 5, 15}, Case{2, 5, 20}, Case{3, 1, 1}, Case{3, 3, 2}, Case{3, 4, 2},
                          Case{3, 5, 3}, Case{1, 0, 0}}) {
        // Height 3, so layerBytes must be exactly three rows with nothing between them.
        const Image image(c.format, ImageSize{c.width, 3}, 1);
        EXPECT_EQ(image.rowBytes(), c.rowBytes) << c.format << " " << c.width;
        EXPECT_EQ(image.layerBytes(), 3 * c.rowBytes);
    }
}

TEST(ImageLayers, ADefaultImageHasNoLayers) { expectDefault(Image()); }

TEST(ImageLayers, NewLayersAreZeroFilled) {
    // 3x2 RGBA is 6 pixels of 4 bytes, 24 a layer; 6 layers is the most accepted, as 7 fails
    // below.
    const Image image(Zirk::kPixelFormatRGBA8, ImageSize{3, 2}, 6);
    EXPECT_EQ(image.layerCount(), 6);
    EXPECT_EQ(image.pixelFormat(), Zirk::kPixelFormatRGBA8);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bytesOf(image, i), std::vector<std::uint8_t>(24, 0)) << i;
}

TEST(ImageLayers, LayersOfTheSameByteSizeAreKeptWithTheirContents) {
    Image image(Zirk::kPixelFormatRGB8, ImageSize{4, 2}, 2);
    fillPattern(image);
    const std::uint8_t* first = image.layer(0);
    const std::uint8_t* second = image.layer(1);
    const auto firstBytes = bytesOf(image, 0);
    const auto secondBytes = bytesOf(image, 1);

    // 12 one-byte pixels a row: the same 24 bytes a layer as 4 RGB pixels.
    image.setImageLayers(Zirk::kPixelFormatR8, ImageSize{12, 2}, 3);
    // Layers 0 and 1 keep their addresses and bytes; only the added third layer starts zeroed.
    EXPECT_EQ(image.layerCount(), 3);
    EXPECT_EQ(image.layer(0), first);
    EXPECT_EQ(image.layer(1), second);
    EXPECT_EQ(bytesOf(image, 0), firstBytes);
    EXPECT_EQ(bytesOf(image, 1), secondBytes);
    EXPECT_EQ(bytesOf(image, 2), std::vector<std::uint8_t>(24, 0));

    // Fewer layers: the others are freed, the kept ones stay.
    image.setImageLayers(Zirk::kPixelFormatR8, ImageSize{12, 2}, 1);
    EXPECT_EQ(image.layerCount(), 1);
    EXPECT_EQ(image.layer(0), first);
}

// Going from 4x2 to 4x3 RGB takes a layer from 24 to 36 bytes, so even with the same format and
// count the layers come back zeroed and the pattern is gone.
TEST(ImageLayers, ANewByteSizeGivesFreshZeroedLayers) {
    Image image(Zirk::kPixelFormatRGB8, ImageSize{4, 2}, 2);
    fillPattern(image);
    image.setImageLayers(Zirk::kPixelFormatRGB8, ImageSize{4, 3}, 2);
    EXPECT_EQ(image.size().height, 3u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(bytesOf(image, i), std::vector<std::uint8_t>(36, 0)) << i;
}

struct LayersFailure {
    const char* name;
    std::int32_t format;
    ImageSize size;
    int count;
    const char* reason;
};

void PrintTo(const LayersFailure& failure, std::ostream* out) { *out << failure.name; }

class ImageLayersFailure : public testing::TestWithParam<LayersFailure> {};

// The message is "Error allocating image data", the format, the count and the size text, then the
// reason; a failed setImageLayers leaves a default image, not the old 2x2 one.
TEST_P(ImageLayersFailure, LeavesADefaultImageAndNamesTheRequest) {
    const LayersFailure& c = GetParam();
    const std::string text = "Error allocating image data " + std::to_string(c.format) + " " + std::to_string(c.count) +
                             " " + Zirk::imageSizeText(c.size) + ": " + c.reason;
    Image image(Zirk::kPixelFormatRGBA8, ImageSize{2, 2}, 2);
    EXPECT_EQ(messageOf([&] { image.setImageLayers(c.format, c.size, c.count); }), text);
    expectDefault(image);
    EXPECT_EQ(messageOf([&] { Image(c.format, c.size, c.count); }), text);
}

// 2^63 pixels of 4 bytes is 2^65 bytes, which wraps to 0 in 64 bits; the expected reason is the
// side limit either way.
constexpr std::uint64_t kHuge = std::uint64_t{1} << 63;
constexpr const char* kTooLarge = "image larger than 16384 pixels on a side";

// Counts 0 and 7 both fail, so 1 to 6 layers are allowed; 16385 on either side is over the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageLayersFailure,
    testing::Values(LayersFailure{"NoLayers", 1, {2, 2}, 0, "invalid number of layers"},
                    LayersFailure{"SevenLayers", 1, {2, 2}, 7, "invalid number of layers"},
                    LayersFailure{"NegativeCount", 1, {2, 2}, -1, "invalid number of layers"},
                    // The count is checked before the format.
                    LayersFailure{"CountBeforeFormat", 9, {2, 2}, 7, "invalid number of layers"},
                    LayersFailure{"FormatFour", 4, {2, 2}, 1, "invalid image format: 4"},
                    LayersFailure{"NegativeFormat", -1, {2, 2}, 1, "invalid image format: 4294967295"},
                    LayersFailure{"TooWide", 1, {16385, 1}, 1, kTooLarge},
                    LayersFailure{"TooTall", 0, {1, 16385}, 1, kTooLarge},
                    // Sizes whose byte count would wrap around in 64 bits.
                    LayersFailure{"WrappingWidth", 2, {kHuge, 2}, 1, kTooLarge},
                    LayersFailure{"WrappingBoth", 2, {kHuge, kHuge}, 6, kTooLarge}),
    [](const testing::TestParamInfo<LayersFailure>& param) { return std::string(param.param.name); });

// With 1-byte pixels a layer at the 16384 limit is 16384 bytes.
TEST(ImageLayers, TheSideLimitItselfIsAllowed) {
    const Image wide(Zirk::kPixelFormatR8, ImageSize{16384, 1}, 1);
    EXPECT_EQ(wide.layerBytes(), 16384u);
    const Image tall(Zirk::kPixelFormatR8, ImageSize{1, 16384}, 1);
    EXPECT_EQ(tall.layerBytes(), 16384u);
}

// The copy gets buffers of its own with equal bytes, and assignment replaces a 6-layer 1x1 image
// with the source's 3 layers and 3x2 size.
TEST(ImageCopy, CopiesEveryLayerIntoBuffersOfItsOwn) {
    Image source(Zirk::kPixelFormatRGB8, ImageSize{3, 2}, 3);
    fillPattern(source);
    const Image copy(source);
    EXPECT_EQ(copy.pixelFormat(), source.pixelFormat());
    EXPECT_EQ(copy.layerCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(copy.layer(i), source.layer(i));
        EXPECT_EQ(bytesOf(copy, i), bytesOf(source, i));
    }

    Image assigned(Zirk::kPixelFormatR8, ImageSize{1, 1}, 6);
    assigned = source;
    EXPECT_EQ(assigned.layerCount(), 3);
    EXPECT_EQ(assigned.size().width, 3u);
    EXPECT_EQ(bytesOf(assigned, 2), bytesOf(source, 2));
}

// Copying an image with no layers fails the layer-count check with the default's format 1 and
// count 0, and a failed assignment resets the target.
TEST(ImageCopy, AnImageWithoutLayersCannotBeCopied) {
    const Image empty;
    EXPECT_EQ(messageOf([&] { Image copy(empty); }),
              "Error allocating image data 1 0 ImageSize(0, 0): invalid number of layers");
    Image target(Zirk::kPixelFormatR8, ImageSize{1, 1}, 1);
    EXPECT_EQ(messageOf([&] { target = empty; }),
              "Error allocating image data 1 0 ImageSize(0, 0): invalid number of layers");
    expectDefault(target);
}

// Moving hands over the same buffer, as the pointer check shows, and resets the source to default.
TEST(ImageCopy, MovingTakesTheLayersAndLeavesADefaultImage) {
    Image source(Zirk::kPixelFormatRGBA8, ImageSize{2, 3}, 2);
    const std::uint8_t* first = source.layer(0);
    Image moved(std::move(source));
    EXPECT_EQ(moved.layer(0), first);
    EXPECT_EQ(moved.layerCount(), 2);
    EXPECT_EQ(moved.pixelFormat(), Zirk::kPixelFormatRGBA8);
    EXPECT_EQ(moved.size().height, 3u);
    expectDefault(source);  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested

    Image assigned(Zirk::kPixelFormatR8, ImageSize{1, 1}, 1);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.layer(0), first);
    expectDefault(moved);  // NOLINT(bugprone-use-after-move)
}

// Valid indices run from 0 to layerCount - 1; the message ends in 6 whatever the count, and the
// const and non-const accessors give the same pointer or the same error.
TEST(ImageLayerAccess, OnlyUsedLayersCanBeHad) {
    struct Case {
        int layers;
        int index;
        const char* text;  // null when the layer is there
    };
    for (const Case& c :
         {Case{6, 6, "Invalid layer 6 of 6"}, Case{1, 1, "Invalid layer 1 of 6"}, Case{1, -1, "Invalid layer -1 of 6"},
          Case{0, 0, "Invalid layer 0 of 6"}, Case{6, 5, nullptr}, Case{1, 0, nullptr}}) {
        Image image;
        // With 0 layers the image stays default, since asking setImageLayers for 0 layers would
        // throw.
        if (c.layers > 0) image.setImageLayers(Zirk::kPixelFormatR8, ImageSize{2, 2}, c.layers);
        const Image& constImage = image;
        if (c.text == nullptr) {
            EXPECT_NE(image.layer(c.index), nullptr);
            EXPECT_EQ(constImage.layer(c.index), image.layer(c.index));
        } else {
            EXPECT_EQ(messageOf([&] { image.layer(c.index); }), c.text);
            EXPECT_EQ(messageOf([&] { constImage.layer(c.index); }), c.text);
        }
    }
}

// Heights 1 to 4 cover an odd middle row that stays put and even halves that swap; row y must
// equal row height - 1 - y of the copy.
TEST(ImageFlip, ReversesTheRowsOfEveryLayer) {
    for (std::int32_t format : {Zirk::kPixelFormatR8, Zirk::kPixelFormatRGB8, Zirk::kPixelFormatRGBA8}) {
        for (std::uint64_t height : {1u, 2u, 3u, 4u}) {
            Image image(format, ImageSize{3, height}, 2);
            fillPattern(image);
            const Image before(image);
            image.flipRows();
            const std::uint64_t row = image.rowBytes();
            for (int i = 0; i < 2; ++i)
                for (std::uint64_t y = 0; y < height; ++y)
                    EXPECT_EQ(std::memcmp(image.layer(i) + y * row, before.layer(i) + (height - 1 - y) * row, row), 0)
                        << "format " << format << " height " << height << " layer " << i << " row " << y;
        }
    }
}

TEST(ImageFlip, LeavesDxt1BlocksAsTheyAre) {
    // 8x4 DXT1 at 4 bits a pixel is 4 bytes a row and 16 a layer; flipRows must leave every byte
    // of all 6 layers as it was.
    Image image(Zirk::kPixelFormatDXT1, ImageSize{8, 4}, 6);
    fillPattern(image);
    const Image before(image);
    image.flipRows();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bytesOf(image, i), bytesOf(before, i));
}

// 5x3 is 15 pixels: RGB pixel p at byte 3p becomes RGBA bytes 4p to 4p+2 with 255 at 4p+3, and the
// source stays unchanged.
TEST(ImageConvert, RgbToRgbaCopiesTheColoursAndMakesThemOpaque) {
    Image rgb(Zirk::kPixelFormatRGB8, ImageSize{5, 3}, 2);
    fillPattern(rgb);
    const Image before(rgb);
    const Image rgba = rgb.convertImage(Zirk::kPixelFormatRGBA8);
    ASSERT_EQ(rgba.pixelFormat(), Zirk::kPixelFormatRGBA8);
    ASSERT_EQ(rgba.layerCount(), 2);
    EXPECT_EQ(rgba.size().width, 5u);
    EXPECT_EQ(rgba.size().height, 3u);
    for (int i = 0; i < 2; ++i) {
        for (std::uint64_t p = 0; p < 15; ++p) {
            EXPECT_EQ(std::memcmp(rgba.layer(i) + 4 * p, rgb.layer(i) + 3 * p, 3), 0) << p;
            EXPECT_EQ(rgba.layer(i)[4 * p + 3], 255) << p;
        }
        EXPECT_EQ(bytesOf(rgb, i), bytesOf(before, i));
    }
}

// Converting to the same format returns a separate buffer with equal bytes, not the same layers.
TEST(ImageConvert, ToItsOwnFormatGivesACopy) {
    Image image(Zirk::kPixelFormatR8, ImageSize{3, 3}, 1);
    fillPattern(image);
    const Image copy = image.convertImage(Zirk::kPixelFormatR8);
    EXPECT_NE(copy.layer(0), image.layer(0));
    EXPECT_EQ(bytesOf(copy, 0), bytesOf(image, 0));
}

// RGBA8 to RGB8, R8 to RGBA8, RGB8 to DXT1 and RGB8 to the unknown 7 are refused; each message
// names only the source format and the target, with "to to" as it stands.
TEST(ImageConvert, OtherConversionsNameOnlyTheTwoFormats) {
    struct Case {
        std::int32_t from;
        int layers;
        std::int32_t to;
        const char* text;
    };
    for (const Case& c : {Case{2, 1, 1, "Unable to to convert image(2) to format: 1"},
                          Case{0, 1, 2, "Unable to to convert image(0) to format: 2"},
                          Case{1, 1, 3, "Unable to to convert image(1) to format: 3"},
                          Case{1, 1, 7, "Unable to to convert image(1) to format: 7"},
                          Case{1, 0, 2, "Unable to to convert image(1) to format: 2"}}) {
        Image image;
        // The last case keeps a default image without layers, and its message still names format
        // 1.
        if (c.layers > 0) image.setImageLayers(c.from, ImageSize{2, 2}, c.layers);
        EXPECT_EQ(messageOf([&] { image.convertImage(c.to); }), c.text);
    }
}

}  // namespace
