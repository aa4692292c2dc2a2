// The choice of reader, and the BMP and DDS readers: their checks in order, row order and padding.

#include "ImageFiles.h"
#include "ImageLoad.h"
#include "RuntimeCommon/TypeName.h"
#include "support/Expect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

namespace {

using zirktest::Bytes;
using zirktest::layerBytes;
using zirktest::load;
using zirktest::loadError;
using zirktest::putU16;
using zirktest::putU32;
namespace bmp = zirktest::bmp;
namespace dds = zirktest::dds;

// Copies exactly `count` characters, so "DDS " keeps its trailing space and no terminating zero is
// added to the bytes.
Bytes text(const char* bytes, std::size_t count) { return Bytes(bytes, bytes + count); }

// A prefix that matches a reader's signature but stops there is still "Unknown image format"; one
// byte more hands it to that reader, which gives its own error. For example, "DDS " (4 bytes) is
// unknown while "DDS x" (5) is "truncated header", and "BM" is unknown while "BMx" is too small
// for the header. Lowercase "dds " is not taken as DDS.
TEST(ImageDispatch, TheFirstBytesChooseTheReader) {
    struct Case {
        Bytes bytes;
        const char* error;
    };
    const Bytes png = {137, 80, 78, 71, 13, 10, 26, 10};
    // The eight bytes of `png` plus one zero byte are enough for the PNG reader to be chosen and
    // to fail inside it.
    Bytes pngAndOne = png;
    pngAndOne.push_back(0);
    const Case cases[] = {
        {{}, "Unknown image format"},
        // The signature alone is not enough for any reader.
        {png, "Unknown image format"},
        {pngAndOne, "png load error: too much data requested"},
        {text("DDS ", 4), "Unknown image format"},
        {text("DDS x", 5), "truncated header"},
        {text("dds xxxx", 8), "Unknown image format"},
        {text("BM", 2), "Unknown image format"},
        {text("BMx", 3), "Bitmap is too small for header: 3"},
        {text("GIF89a", 6), "Unknown image format"},
    };
    for (const Case& c : cases) EXPECT_EQ(loadError(c.bytes), c.error) << c.bytes.size() << " bytes";
}

// The Span constructor fails with the same text as loadImage: the byte count in parentheses, then
// the reader's error.
TEST(ImageLoad, AConstructorDecodesAndFailsLikeLoadImage) {
    const Bytes file = zirktest::makeBmp(2, 2);
    const Zirk::Image image(Span<std::uint8_t>(file.data(), file.size()));
    EXPECT_EQ(image.layerCount(), 1);
    const Bytes none;
    EXPECT_EQ(zirktest::messageOf([&] { Zirk::Image(Span<std::uint8_t>(none.data(), none.size())); }),
              "Unable to load image (0 bytes): Unknown image format");
}

// With a null pointer and 5 bytes, the error names the pointer's type through typeName. With 0
// bytes, the empty input is refused by the choice of reader instead, just as an empty Bytes is.
TEST(ImageLoad, ANullPointerFailsAsEveryLoadDoes) {
    const std::string nullText = "null ptr of type " + typeName<const std::uint8_t* const*>();
    const struct {
        std::uint64_t count;
        std::string error;
    } cases[] = {
        {5, "Unable to load image (5 bytes): " + nullText},
        {0, "Unable to load image (0 bytes): Unknown image format"},
    };
    for (const auto& c : cases) {
        // The image starts with two layers, so the layerCount of 0 after the failed load shows
        // that a failure empties the image.
        Zirk::Image image(Zirk::kPixelFormatRGBA8, Zirk::ImageSize{3, 3}, 2);
        EXPECT_EQ(zirktest::messageOf([&] { Zirk::loadImage(image, nullptr, c.count); }), c.error) << c.count;
        EXPECT_EQ(image.layerCount(), 0) << c.count;
    }
}

// One way to break a valid file, and what the reader says. `check` numbers the reader's checks in their
// order; cases of one check share its number.
struct Breakage {
    const char* name;
    // Breakages with equal numbers come from one check, and expectChecksInOrder never pairs them
    // with each other.
    int check;
    // Changes a valid file in place; the expected loadError text is in `error`.
    std::function<void(Bytes&)> apply;
    std::string error;
};

// Gives gtest the breakage name as the test name suffix, so every name in a list must differ and
// stay a valid identifier.
std::string caseName(const testing::TestParamInfo<Breakage>& info) { return info.param.name; }
// Lets gtest print a parameter by its name, since the std::function member has no printer.
void PrintTo(const Breakage& breakage, std::ostream* out) { *out << breakage.name; }

// Each breakage alone gives its error; with the breakage of the next check as well, still its own.
void expectChecksInOrder(const std::vector<Breakage>& cases, const std::function<Bytes()>& makeValid) {
    // Each case is checked alone, then paired with the first later case whose check number
    // differs. The loop stops after that one pair, and a case with no later differing check is
    // checked only alone.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Bytes file = makeValid();
        cases[i].apply(file);
        EXPECT_EQ(loadError(file), cases[i].error) << cases[i].name;
        for (std::size_t next = i + 1; next < cases.size(); ++next) {
            if (cases[next].check == cases[i].check) continue;
            Bytes both = makeValid();
            cases[next].apply(both);
            // The case under test is applied last, so where both breakages write the same bytes,
            // its change stands. Its error must still win, showing that its check runs first. For
            // example, planes 2 with compression 1 still gives "Invalid number of planes: 2".
            cases[i].apply(both);
            EXPECT_EQ(loadError(both), cases[i].error) << cases[i].name << " before " << cases[next].name;
            break;
        }
    }
}

// Stores the two's-complement pattern, so -1 becomes 0xFFFFFFFF, and the reader reads it back as
// signed, as the "-1" in the errors shows.
void setI32(Bytes& file, std::size_t offset, std::int32_t value) {
    putU32(file, offset, static_cast<std::uint32_t>(value));
}

// -2147483648, the lowest int32, which the size checks must refuse and print unchanged.
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// A 2 × 2 file: rows of 6 pixel bytes padded to 8, 16 bytes of pixels after the 54 header bytes.
const std::vector<Breakage>& bmpBreakages() {
    // The valid file is 54 header bytes plus 16 pixel bytes, 70 in all. The size check (4) accepts
    // widths from 1 to 16384 and heights from -16384 to 16384, except 0. ImageSizeField expects 2
    // rows of 8 padded bytes, 16, against the stored 15. PixelsPastTheEnd needs 55 + 16 = 71
    // bytes. HighestOffset would wrap to 0xFFFFFFFF + 16 = 15.
    static const std::vector<Breakage> cases = {
        {"TooSmall", 1, [](Bytes& f) { f.resize(53); }, "Bitmap is too small for header: 53"},
        {"HeadersOnly", 1, [](Bytes& f) { f.resize(40); }, "Bitmap is too small for header: 40"},
        {"Planes", 2, [](Bytes& f) { putU16(f, bmp::kPlanes, 2); }, "Invalid number of planes: 2"},
        {"Compressed", 3, [](Bytes& f) { putU32(f, bmp::kCompression, 1); },
         "Only uncompressed bitmaps are supported currently: 1"},
        {"NegativeWidth", 4, [](Bytes& f) { setI32(f, bmp::kWidth, -1); }, "Invalid image size -1 2"},
        {"ZeroHeight", 4, [](Bytes& f) { setI32(f, bmp::kHeight, 0); }, "Invalid image size 2 0"},
        {"TooWide", 4, [](Bytes& f) { setI32(f, bmp::kWidth, 16385); }, "Invalid image size 16385 2"},
        {"TooTall", 4, [](Bytes& f) { setI32(f, bmp::kHeight, 16385); }, "Invalid image size 2 16385"},
        {"TooTallTopDown", 4, [](Bytes& f) { setI32(f, bmp::kHeight, -16385); }, "Invalid image size 2 -16385"},
        {"LowestHeight", 4, [](Bytes& f) { setI32(f, bmp::kHeight, kInt32Min); }, "Invalid image size 2 -2147483648"},
        {"LowestWidth", 4, [](Bytes& f) { setI32(f, bmp::kWidth, kInt32Min); }, "Invalid image size -2147483648 2"},
        {"Bits", 5, [](Bytes& f) { putU16(f, bmp::kBits, 32); }, "Only 24-bit RGB bitmaps are supported currently: 32"},
        {"ImageSizeField", 6, [](Bytes& f) { putU32(f, bmp::kImageSize, 15); }, "Unexpected bitmap size: 16, 15"},
        {"PixelsPastTheEnd", 7, [](Bytes& f) { putU32(f, bmp::kPixelOffset, 55); }, "Image length is too small"},
        {"OneByteShort", 7, [](Bytes& f) { f.pop_back(); }, "Image length is too small"},
        // Offset and size would wrap around in 32 bits.
        {"HighestOffset", 7, [](Bytes& f) { putU32(f, bmp::kPixelOffset, 0xFFFFFFFF); }, "Image length is too small"},
        {"LargestImage", 7,
         [](Bytes& f) {
             // A top-down 16384 × 16384 image passes check 4. Its rows are 49152 bytes, needing
             // 805306368 bytes in a 70-byte file. A size field of 0 is accepted, which keeps check
             // 6 from answering first.
             setI32(f, bmp::kWidth, 16384);
             setI32(f, bmp::kHeight, -16384);
             putU32(f, bmp::kImageSize, 0);
         },
         "Image length is too small"},
    };
    return cases;
}

class BmpBreakage : public testing::TestWithParam<Breakage> {};

// Each parameter breaks a fresh 2 × 2 file alone.
TEST_P(BmpBreakage, IsRefused) {
    Bytes file = zirktest::makeBmp(2, 2);
    GetParam().apply(file);
    EXPECT_EQ(loadError(file), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Cases, BmpBreakage, testing::ValuesIn(bmpBreakages()), caseName);

TEST(ImageBmp, ChecksComeInOrder) {
    expectChecksInOrder(bmpBreakages(), [] { return zirktest::makeBmp(2, 2); });
}

// Stored rows are listed in file order. With a positive height the first stored row is the bottom
// one, so image row 0 comes from the second; a top-down file keeps the order.
TEST(ImageBmp, StoredRowsBecomeImageRowsByTheSignOfTheHeight) {
    const std::vector<Bytes> stored = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    // B, G, R in the file; R, G, B in the image.
    const Bytes firstStored = {3, 2, 1, 6, 5, 4};
    const Bytes secondStored = {9, 8, 7, 12, 11, 10};
    struct Case {
        bool topDown;
        Bytes expected;
    };
    for (const Case& c : {Case{false, Bytes(secondStored)}, Case{true, Bytes(firstStored)}}) {
        Bytes expected = c.expected;
        // The other stored row becomes image row 1, after the row the case expects first.
        const Bytes& other = c.topDown ? secondStored : firstStored;
        expected.insert(expected.end(), other.begin(), other.end());
        const Zirk::Image image = load(zirktest::makeBmp(2, stored, c.topDown));
        EXPECT_EQ(image.pixelFormat(), Zirk::kPixelFormatRGB8);
        EXPECT_EQ(image.size().width, 2u);
        EXPECT_EQ(image.size().height, 2u);
        EXPECT_EQ(image.layerCount(), 1);
        EXPECT_EQ(layerBytes(image, 0), expected) << (c.topDown ? "top down" : "bottom up");
    }
}

TEST(ImageBmp, RowPaddingIsSkipped) {
    // 5 pixels: 15 bytes a row in the image, 16 in the file.
    std::vector<Bytes> stored(3, Bytes(15));
    // Each value 16 * y + x is distinct across all rows, so skipping too few or too many padding
    // bytes shifts visible values.
    for (std::size_t y = 0; y < 3; ++y)
        for (std::size_t x = 0; x < 15; ++x) stored[y][x] = static_cast<std::uint8_t>(16 * y + x);
    Bytes file = zirktest::makeBmp(5, stored, true);
    // 5 pixels take 15 bytes, padded to 16 in the file: 3 rows give 48 bytes after the headers.
    ASSERT_EQ(file.size(), bmp::kHeadersSize + 3 * 16);
    // The padding byte of each row is 0xEE, above every pixel value (at most 46), so reading it
    // would show in the image.
    for (std::size_t y = 0; y < 3; ++y) file[bmp::kHeadersSize + 16 * y + 15] = 0xEE;

    Bytes expected;
    // Each 3-byte pixel is reversed from file order to image order.
    for (const Bytes& row : stored)
        for (std::size_t x = 0; x < 15; x += 3) expected.insert(expected.end(), {row[x + 2], row[x + 1], row[x]});

    // Both 0 and the padded size 48 are accepted in the size field. Below, the unpadded 45 is
    // refused, the reader's expected size printed first.
    for (std::uint32_t sizeField : {0u, 3u * 16u}) {
        putU32(file, bmp::kImageSize, sizeField);
        const Zirk::Image image = load(file);
        EXPECT_EQ(image.rowBytes(), 15u);
        EXPECT_EQ(layerBytes(image, 0), expected) << sizeField;
    }
    putU32(file, bmp::kImageSize, 3 * 15);
    EXPECT_EQ(loadError(file), "Unexpected bitmap size: 48, 45");
}

TEST(ImageBmp, PixelsAreReadFromTheirOffset) {
    const std::vector<Bytes> stored = {{1, 2, 3}};
    Bytes file = zirktest::makeBmp(1, stored, false);
    // Four filler bytes are inserted before the pixels and the offset is moved past them. The
    // image must hold only the one pixel, reversed.
    file.insert(file.begin() + bmp::kHeadersSize, {0xAA, 0xAA, 0xAA, 0xAA});
    putU32(file, bmp::kPixelOffset, bmp::kHeadersSize + 4);
    file.insert(file.end(), {0xBB, 0xBB});  // bytes after the pixels are not read
    EXPECT_EQ(layerBytes(load(file), 0), (Bytes{3, 2, 1}));
}

// A 4 × 4 cube map: faces of 8 bytes, 48 bytes after the 128 of magic and header.
Bytes validDds() { return zirktest::makeDds(4, 4); }

// Reads the little-endian 32-bit field, sets `set`, then clears `clear`, so other bits are kept
// and a bit in both ends up cleared.
void setFlags(Bytes& f, std::size_t offset, std::uint32_t set, std::uint32_t clear) {
    const std::uint32_t value = static_cast<std::uint32_t>(f[offset]) | static_cast<std::uint32_t>(f[offset + 1]) << 8 |
                                static_cast<std::uint32_t>(f[offset + 2]) << 16 |
                                static_cast<std::uint32_t>(f[offset + 3]) << 24;
    putU32(f, offset, (value | set) & ~clear);
}

// Clears one face bit while the cube bit stays set, which reaches check 12 with its own text
// rather than the NotCube error of check 11.
Breakage faceMissing(const char* name, std::uint32_t bit) {
    return {name, 12, [bit](Bytes& f) { setFlags(f, dds::kCaps2, 0, bit); }, "only full cube maps are supported"};
}

const std::vector<Breakage>& ddsBreakages() {
    // The valid file is 128 header bytes plus six 8-byte faces, 176 in all, and data begins at 4
    // plus the header size field. A header size of 173 puts data at 177, past the end (check 2);
    // 172 puts it at 176, leaving no face data (check 18). Widths run from 1 to 4096 and heights
    // from 1 to 4094.
    static const std::vector<Breakage> cases = {
        {"ShortHeader", 1, [](Bytes& f) { f.resize(14); }, "truncated header"},
        {"HeaderOneByteShort", 1, [](Bytes& f) { f.resize(127); }, "truncated header"},
        {"HeaderSizePastTheEnd", 2, [](Bytes& f) { putU32(f, dds::kHeaderSize, 173); }, "invalid header size"},
        {"NegativeHeaderSize", 2, [](Bytes& f) { setI32(f, dds::kHeaderSize, -1); }, "invalid header size"},
        {"LowestHeaderSize", 2, [](Bytes& f) { setI32(f, dds::kHeaderSize, kInt32Min); }, "invalid header size"},
        {"NoCaps", 3, [](Bytes& f) { setFlags(f, dds::kFlags, 0, 0x1); }, "caps required"},
        {"NotComplex", 4, [](Bytes& f) { setFlags(f, dds::kCaps, 0, 0x8); },
         "only cube maps are supported, so caps_complex must be specified"},
        {"MipMapCaps", 5, [](Bytes& f) { setFlags(f, dds::kCaps, 0x400000, 0); }, "mip maps are not supported"},
        // The caps bit is refused even when the count says one level.
        {"MipMapCapsWithCountOne", 5,
         [](Bytes& f) {
             // The mip map caps bit is refused at check 5 even with a count of 1, though a count
             // of 1 without that bit loads (see FacesAreCopiedInFileOrder).
             setFlags(f, dds::kCaps, 0x400000, 0);
             setFlags(f, dds::kFlags, 0x20000, 0);
             putU32(f, dds::kMipMapCount, 1);
         },
         "mip maps are not supported"},
        {"NotTexture", 6, [](Bytes& f) { setFlags(f, dds::kCaps, 0, 0x1000); }, "caps_texture is required"},
        {"NoHeightFlag", 7, [](Bytes& f) { setFlags(f, dds::kFlags, 0, 0x2); }, "width and height required"},
        {"NoWidthFlag", 7, [](Bytes& f) { setFlags(f, dds::kFlags, 0, 0x4); }, "width and height required"},
        {"ZeroWidth", 8, [](Bytes& f) { setI32(f, dds::kWidth, 0); }, "invalid size: 0, 4"},
        {"NegativeWidth", 8, [](Bytes& f) { setI32(f, dds::kWidth, -4); }, "invalid size: -4, 4"},
        {"TooWide", 8, [](Bytes& f) { setI32(f, dds::kWidth, 4097); }, "invalid size: 4097, 4"},
        {"ZeroHeight", 8, [](Bytes& f) { setI32(f, dds::kHeight, 0); }, "invalid size: 4, 0"},
        {"TooTall", 8, [](Bytes& f) { setI32(f, dds::kHeight, 4095); }, "invalid size: 4, 4095"},
        {"LargestSquare", 8,
         [](Bytes& f) {
             // A 4096 width passes, but a 4096 height does not.
             setI32(f, dds::kWidth, 4096);
             setI32(f, dds::kHeight, 4096);
         },
         "invalid size: 4096, 4096"},
        {"MipMapCount", 9,
         [](Bytes& f) {
             // A count of 2 with its flag set is refused at check 9.
             setFlags(f, dds::kFlags, 0x20000, 0);
             putU32(f, dds::kMipMapCount, 2);
         },
         "mip maps not supported"},
        {"Depth", 10,
         [](Bytes& f) {
             // Depth 0 with its flag is refused, while DepthOne below loads.
             setFlags(f, dds::kFlags, 0x800000, 0);
             putU32(f, dds::kDepth, 0);
         },
         "depth not supported"},
        {"NotCube", 11, [](Bytes& f) { setFlags(f, dds::kCaps2, 0, 0x200); }, "only cube maps are supported"},
        faceMissing("NoPositiveX", 0x400),
        faceMissing("NoNegativeX", 0x800),
        faceMissing("NoPositiveY", 0x1000),
        faceMissing("NoNegativeY", 0x2000),
        faceMissing("NoPositiveZ", 0x4000),
        faceMissing("NoNegativeZ", 0x8000),
        {"Volume", 13, [](Bytes& f) { setFlags(f, dds::kCaps2, 0x200000, 0); }, "volume maps are not supported"},
        {"NoPixelFormat", 14, [](Bytes& f) { setFlags(f, dds::kFlags, 0, 0x1000); }, "pixel format is requried"},
        {"PixelFormatSize", 15, [](Bytes& f) { putU32(f, dds::kPixelFormatSize, 24); }, "invalid pixel format size"},
        {"NoFourCC", 16, [](Bytes& f) { setFlags(f, dds::kPixelFormatFlags, 0, 0x4); }, "fourcc code is required"},
        {"Dxt5", 17, [](Bytes& f) { std::memcpy(f.data() + dds::kFourCC, "DXT5", 4); },
         "only DXT1 is supported at the moment"},
        {"OneByteShort", 18, [](Bytes& f) { f.pop_back(); }, "insufficient data"},
        {"HeaderSizeToTheEnd", 18, [](Bytes& f) { putU32(f, dds::kHeaderSize, 172); }, "insufficient data"},
        {"LargestCubeHeaderOnly", 18,
         [](Bytes& f) {
             // 4096 × 4094 passes the size checks. Six faces of 4094 × 2048 bytes make 50307072
             // bytes against 48 in the file, so the data check refuses it.
             setI32(f, dds::kWidth, 4096);
             setI32(f, dds::kHeight, 4094);
         },
         "insufficient data"},
    };
    return cases;
}

class DdsBreakage : public testing::TestWithParam<Breakage> {};

TEST_P(DdsBreakage, IsRefused) {
    Bytes file = validDds();
    GetParam().apply(file);
    EXPECT_EQ(loadError(file), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Cases, DdsBreakage, testing::ValuesIn(ddsBreakages()), caseName);

TEST(ImageDds, ChecksComeInOrder) { expectChecksInOrder(ddsBreakages(), validDds); }

// The six faces, in file order, from where the header says the data begins; rows are not flipped.
void expectFaces(const Bytes& file, std::size_t dataOffset, std::uint64_t width, std::uint64_t height) {
    const Zirk::Image image = load(file);
    ASSERT_EQ(image.pixelFormat(), Zirk::kPixelFormatDXT1);
    ASSERT_EQ(image.layerCount(), 6);
    EXPECT_EQ(image.size().width, width);
    EXPECT_EQ(image.size().height, height);
    // Four bits a pixel, rounded up to whole bytes a row. For 4 × 4, 4 * 2 = 8 bytes; for 5 × 3, 3
    // * ((20 + 7) / 8) = 9; for 1 × 1, 1 byte.
    const std::uint64_t faceSize = height * ((4 * width + 7) / 8);
    ASSERT_EQ(image.layerBytes(), faceSize);
    // Face i must equal the file bytes at dataOffset + i * faceSize, so faces keep file order and
    // rows are copied unflipped.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(std::memcmp(image.layer(i), file.data() + dataOffset + i * faceSize, faceSize), 0) << "face " << i;
}

TEST(ImageDds, FacesAreCopiedInFileOrder) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> apply;
        std::size_t dataOffset;
    };
    const Case cases[] = {
        {"AsWritten", [](Bytes&) {}, dds::kDataOffset},
        {"MipMapCountOne",
         [](Bytes& f) {
             setFlags(f, dds::kFlags, 0x20000, 0);
             putU32(f, dds::kMipMapCount, 1);
         },
         dds::kDataOffset},
        {"DepthOne",
         [](Bytes& f) {
             setFlags(f, dds::kFlags, 0x800000, 0);
             putU32(f, dds::kDepth, 1);
         },
         dds::kDataOffset},
        // The data begins where the header size says, even inside the header.
        {"HeaderSizeZero", [](Bytes& f) { putU32(f, dds::kHeaderSize, 0); }, 4},
        {"HeaderSizeLarger",
         [](Bytes& f) {
             // A header size of 130 puts data at 4 + 130 = 134. Six filler bytes are inserted at
             // 128, so the faces follow them.
             putU32(f, dds::kHeaderSize, 130);
             f.insert(f.begin() + dds::kDataOffset, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA});
         },
         dds::kDataOffset + 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = validDds();
        c.apply(file);
        expectFaces(file, c.dataOffset, 4, 4);
    }
}

TEST(ImageDds, SizeLimits) {
    struct Case {
        std::int32_t width;
        std::int32_t height;
    };
    // These cover the smallest image, odd sizes, the widest image and the largest accepted one,
    // 4096 × 4094.
    for (const Case& c : {Case{1, 1}, Case{5, 3}, Case{4096, 1}, Case{4096, 4094}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        expectFaces(zirktest::makeDds(c.width, c.height), dds::kDataOffset, static_cast<std::uint64_t>(c.width),
                    static_cast<std::uint64_t>(c.height));
    }
}

}  // namespace
