/*
 * Decodes BMP and DDS bytes into an Image and hands PNG to decodePng, choosing by the leading
 * signature. Each reader checks the header fields it relies on and throws through makeErrorStream
 * at the first mismatch. It then checks that the input holds every byte it will copy, and only
 * after that sizes the image with setImageLayers and copies the pixels. Fields are read byte by
 * byte, so the result does not depend on the host's byte order.
 */
#include "render/ImageDecoders.h"

#include "RuntimeCommon/ErrorStream.h"

#include <cstdlib>
#include <cstring>

namespace Zirk {

namespace {

// Header fields are little-endian whatever the machine.
std::uint16_t readU16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }
std::uint32_t readU32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
// The unsigned bits are reinterpreted as signed, so 0xFFFFFFFF reads as -1; BMP heights may
// legitimately be negative.
std::int32_t readI32(const std::uint8_t* at) { return static_cast<std::int32_t>(readU32(at)); }

bool startsWith(Span<std::uint8_t> bytes, const void* prefix, std::size_t length) {
    // There must be strictly more bytes than the prefix, so an input that is only a signature
    // matches no format and ends at "Unknown image format".
    return bytes.count() > length && std::memcmp(bytes.data(), prefix, length) == 0;
}

// BITMAPFILEHEADER followed by BITMAPINFOHEADER, and the fields read, from the start of the file.
constexpr std::uint64_t kBmpHeadersSize = 54;
constexpr std::size_t kBmpPixelOffset = 10, kBmpWidth = 18, kBmpHeight = 22, kBmpPlanes = 26, kBmpBits = 28,
                      kBmpCompression = 30, kBmpImageSize = 34;

// DDS_HEADER, offsets from its start (after the 4-byte magic).
constexpr std::uint64_t kDdsMagicSize = 4;
constexpr std::uint64_t kDdsHeaderSize = 124;
constexpr std::size_t kDdsSize = 0, kDdsFlags = 4, kDdsHeight = 8, kDdsWidth = 12, kDdsDepth = 20, kDdsMipMapCount = 24,
                      kDdsPixelFormatSize = 72, kDdsPixelFormatFlags = 76, kDdsFourCC = 80, kDdsCaps = 104,
                      kDdsCaps2 = 108;
constexpr std::uint32_t DDSD_CAPS = 0x1;
constexpr std::uint32_t DDSD_HEIGHT = 0x2;
constexpr std::uint32_t DDSD_WIDTH = 0x4;
constexpr std::uint32_t DDSD_PIXELFORMAT = 0x1000;
constexpr std::uint32_t DDSD_MIPMAPCOUNT = 0x20000;
constexpr std::uint32_t DDSD_DEPTH = 0x800000;
constexpr std::uint32_t DDSCAPS_COMPLEX = 0x8;
constexpr std::uint32_t DDSCAPS_TEXTURE = 0x1000;
constexpr std::uint32_t DDSCAPS_MIPMAP = 0x400000;
constexpr std::uint32_t DDSCAPS2_CUBEMAP = 0x200;
// Positive X, negative X, positive Y, negative Y, positive Z, negative Z: the order of the faces in the file.
constexpr std::uint32_t kDdsCubeFaces[] = {0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000};
constexpr std::uint32_t DDSCAPS2_VOLUME = 0x200000;
constexpr std::uint32_t DDPF_FOURCC = 0x4;
constexpr std::int32_t kDdsMaxWidth = 4096;
constexpr std::int32_t kDdsMaxHeight = 4094;

}  // namespace

void decodeImage(Image& image, Span<std::uint8_t> encoded) {
    static const std::uint8_t kPngSignature[] = {137, 80, 78, 71, 13, 10, 26, 10};
    // No input can match two signatures, because their first bytes differ (137, 'D', 'B').
    if (startsWith(encoded, kPngSignature, sizeof kPngSignature))
        decodePng(image, encoded);
    else if (startsWith(encoded, "DDS ", 4))
        decodeDds(image, encoded);
    else if (startsWith(encoded, "BM", 2))
        decodeBmp(image, encoded);
    else
        makeErrorStream("Unknown image format");
}

void decodeBmp(Image& image, Span<std::uint8_t> encoded) {
    const std::uint64_t count = encoded.count();
    // Both headers must be present before any field below is read at its fixed offset.
    if (count < kBmpHeadersSize) makeErrorStream("Bitmap is too small for header: ") << count;
    const std::uint8_t* file = encoded.data();

    const std::uint16_t planes = readU16(file + kBmpPlanes);
    if (planes != 1) makeErrorStream("Invalid number of planes: ") << planes;
    const std::uint32_t compression = readU32(file + kBmpCompression);
    if (compression != 0) makeErrorStream("Only uncompressed bitmaps are supported currently: ") << compression;
    const std::int32_t width = readI32(file + kBmpWidth);
    const std::int32_t storedHeight = readI32(file + kBmpHeight);
    // A negative height stores the top row first; 64 bits, so that the lowest int32 has an absolute value.
    const auto height = static_cast<std::uint64_t>(std::llabs(storedHeight));
    // Zero width is accepted and zero height is not; the side limit keeps every later product far
    // inside 64 bits.
    if (width < 0 || storedHeight == 0 || static_cast<std::uint64_t>(width) > kMaxImageSide || height > kMaxImageSide)
        makeErrorStream("Invalid image size ") << width << ' ' << storedHeight;
    const std::uint16_t bits = readU16(file + kBmpBits);
    if (bits != 24) makeErrorStream("Only 24-bit RGB bitmaps are supported currently: ") << bits;

    // Sizes are checked against the input before the image is allocated, so a header cannot make us
    // allocate what the file does not hold.
    const std::uint64_t rowBytes = 3 * static_cast<std::uint64_t>(width);
    // Stored rows are padded to a multiple of 4 bytes: width 5 gives 15 pixel bytes and a stride
    // of 16, while width 4 gives 12 and 12.
    const std::uint64_t stride = (rowBytes + 3) / 4 * 4;
    const std::uint64_t expected = height * stride;
    const std::uint32_t sizeField = readU32(file + kBmpImageSize);
    // A size field of 0 is accepted; any other value must equal height times stride.
    if (sizeField != 0 && sizeField != expected)
        makeErrorStream("Unexpected bitmap size: ") << expected << ", " << sizeField;
    const std::uint64_t pixelOffset = readU32(file + kBmpPixelOffset);
    // The offset comes from a 32-bit field and expected is bounded by the side limits, so this sum
    // cannot wrap, and every row read below lies inside the input.
    if (pixelOffset + expected > count) makeErrorStream("Image length is too small");

    image.setImageLayers(kPixelFormatRGB8, ImageSize{static_cast<std::uint64_t>(width), height}, 1);
    std::uint8_t* pixels = image.layer(0);
    // A positive stored height means the bottom row comes first in the file, so stored row i goes
    // to image row height-1-i and the layer ends up top row first.
    const bool bottomUp = storedHeight > 0;
    for (std::uint64_t i = 0; i < height; ++i) {
        const std::uint8_t* from = file + pixelOffset + i * stride;
        std::uint8_t* to = pixels + (bottomUp ? height - 1 - i : i) * rowBytes;
        for (std::uint64_t x = 0; x < rowBytes; x += 3) {
            // File pixels are stored blue, green, red and are written red, green, blue; the row
            // padding is skipped.
            to[x] = from[x + 2];
            to[x + 1] = from[x + 1];
            to[x + 2] = from[x];
        }
    }
}

void decodeDds(Image& image, Span<std::uint8_t> encoded) {
    std::uint64_t remaining = encoded.count();
    if (remaining < kDdsMagicSize) makeErrorStream("bad data");
    const std::uint8_t* header = encoded.data() + kDdsMagicSize;
    remaining -= kDdsMagicSize;
    // The fixed 124-byte header must be present before any of its fields is read.
    if (remaining < kDdsHeaderSize) makeErrorStream("truncated header");
    const std::int32_t headerSize = readI32(header + kDdsSize);
    // A negative size would put the pixel data before the start of the input.
    if (headerSize < 0 || static_cast<std::uint64_t>(headerSize) > remaining) makeErrorStream("invalid header size");

    const std::uint32_t flags = readU32(header + kDdsFlags);
    const std::uint32_t caps = readU32(header + kDdsCaps);
    if ((flags & DDSD_CAPS) == 0) makeErrorStream("caps required");
    // Only a texture with the complex and texture caps and without mip maps is taken, and each
    // failed bit throws its own message.
    if ((caps & DDSCAPS_COMPLEX) == 0)
        makeErrorStream("only cube maps are supported, so caps_complex must be specified");
    if ((caps & DDSCAPS_MIPMAP) != 0) makeErrorStream("mip maps are not supported");
    if ((caps & DDSCAPS_TEXTURE) == 0) makeErrorStream("caps_texture is required");

    if ((flags & DDSD_HEIGHT) == 0 || (flags & DDSD_WIDTH) == 0) makeErrorStream("width and height required");
    const std::int32_t width = readI32(header + kDdsWidth);
    const std::int32_t height = readI32(header + kDdsHeight);
    // The sizes are signed fields, so values of 0 or below are rejected here along with anything
    // past the limits.
    if (width < 1 || width > kDdsMaxWidth || height < 1 || height > kDdsMaxHeight)
        makeErrorStream("invalid size: ") << width << ", " << height;
    // The mip map count and the depth are checked only when their flags mark them as set, and 1 is
    // the only value accepted.
    if ((flags & DDSD_MIPMAPCOUNT) != 0 && readU32(header + kDdsMipMapCount) != 1)
        makeErrorStream("mip maps not supported");
    if ((flags & DDSD_DEPTH) != 0 && readU32(header + kDdsDepth) != 1) makeErrorStream("depth not supported");

    const std::uint32_t caps2 = readU32(header + kDdsCaps2);
    if ((caps2 & DDSCAPS2_CUBEMAP) == 0) makeErrorStream("only cube maps are supported");
    // All six face bits must be set, because six faces are read back to back below.
    for (std::uint32_t face : kDdsCubeFaces)
        if ((caps2 & face) == 0) makeErrorStream("only full cube maps are supported");
    if ((caps2 & DDSCAPS2_VOLUME) != 0) makeErrorStream("volume maps are not supported");

    if ((flags & DDSD_PIXELFORMAT) == 0) makeErrorStream("pixel format is requried");
    if (readU32(header + kDdsPixelFormatSize) != 32) makeErrorStream("invalid pixel format size");
    if ((readU32(header + kDdsPixelFormatFlags) & DDPF_FOURCC) == 0) makeErrorStream("fourcc code is required");
    if (std::memcmp(header + kDdsFourCC, "DXT1", 4) != 0) makeErrorStream("only DXT1 is supported at the moment");

    // Checked before the image is allocated, so a header cannot make us allocate what the file does not hold.
    const std::uint64_t faceSize =
        static_cast<std::uint64_t>(height) * ((4 * static_cast<std::uint64_t>(width) + 7) / 8);
    // Pixel data starts headerSize bytes after the header's start, as the file states.
    const std::uint8_t* faces = header + headerSize;
    // This cannot wrap, because headerSize was already checked against remaining.
    if (remaining - static_cast<std::uint64_t>(headerSize) < kMaxImageLayers * faceSize)
        makeErrorStream("insufficient data");

    image.setImageLayers(kPixelFormatDXT1,
                         ImageSize{static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)},
                         kMaxImageLayers);
    // Faces are copied in file order, so layer i holds the face of kDdsCubeFaces[i].
    for (int i = 0; i < kMaxImageLayers; ++i)
        std::memcpy(image.layer(i), faces + i * faceSize, static_cast<std::size_t>(faceSize));
}

}  // namespace Zirk
