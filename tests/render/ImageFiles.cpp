/*
 * Builds encoded image files in memory for tests. makeBmp and makeDds size a zero-filled buffer,
 * write header fields at fixed offsets with putU16 and putU32, then fill in the pixel bytes after
 * the headers. makePng turns a PngImage into row pointers and a palette, and has writePng drive
 * libpng, whose output a callback appends to a byte vector. findPngChunk walks the chunk list of a
 * finished PNG so a test can find one chunk.
 */
#include "ImageFiles.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>

namespace zirktest {

// Low byte first, written through at(), so an offset past the end throws std::out_of_range.
void putU16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes.at(offset) = static_cast<std::uint8_t>(value);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

void putU32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

Bytes makeBmp(std::int32_t width, const std::vector<Bytes>& storedRows, bool topDown) {
    // Each row rounds up to a multiple of 4 bytes: width 5 gives 15 pixel bytes and a stride of
    // (15 + 3) / 4 * 4 = 16.
    const std::size_t stride = (3 * static_cast<std::size_t>(width) + 3) / 4 * 4;
    const auto height = static_cast<std::int32_t>(storedRows.size());
    // The buffer starts zero-filled, so row padding and every header field not written below stay
    // 0.
    Bytes file(bmp::kHeadersSize + stride * storedRows.size(), 0);
    file[0] = 'B';
    file[1] = 'M';
    putU32(file, 2, static_cast<std::uint32_t>(file.size()));
    putU32(file, bmp::kPixelOffset, bmp::kHeadersSize);
    putU32(file, 14, 40);
    putU32(file, bmp::kWidth, static_cast<std::uint32_t>(width));
    // A negative height is stored in two's complement: 3 top-down rows store 0xFFFFFFFD.
    putU32(file, bmp::kHeight, static_cast<std::uint32_t>(topDown ? -height : height));
    putU16(file, bmp::kPlanes, 1);
    putU16(file, bmp::kBits, 24);
    putU32(file, bmp::kImageSize, static_cast<std::uint32_t>(stride * storedRows.size()));
    for (std::size_t i = 0; i < storedRows.size(); ++i) {
        // Rows come unpadded, exactly 3 * width bytes each; the stride adds the padding.
        if (storedRows[i].size() != 3 * static_cast<std::size_t>(width)) throw std::invalid_argument("row size");
        std::memcpy(file.data() + bmp::kHeadersSize + i * stride, storedRows[i].data(), storedRows[i].size());
    }
    return file;
}

Bytes makeBmp(std::int32_t width, std::int32_t height) {
    std::vector<Bytes> rows(static_cast<std::size_t>(height), Bytes(3 * static_cast<std::size_t>(width)));
    for (std::size_t y = 0; y < rows.size(); ++y)
        for (std::size_t x = 0; x < rows[y].size(); ++x) rows[y][x] = static_cast<std::uint8_t>(y * 7 + x);
    // A positive height, so the first stored row is the image's bottom row.
    return makeBmp(width, rows, false);
}

Bytes makeDds(std::int32_t width, std::int32_t height) {
    // Four bits a pixel, with each row rounded up to whole bytes: width 4 and height 4 give 4 *
    // ((16 + 7) / 8) = 8 bytes.
    const std::size_t faceSize = static_cast<std::size_t>(height) * ((4 * static_cast<std::size_t>(width) + 7) / 8);
    Bytes file(dds::kDataOffset + 6 * faceSize, 0);
    std::memcpy(file.data(), "DDS ", 4);
    putU32(file, dds::kHeaderSize, 124);
    putU32(file, dds::kFlags, 0x1 | 0x2 | 0x4 | 0x1000);
    putU32(file, dds::kHeight, static_cast<std::uint32_t>(height));
    putU32(file, dds::kWidth, static_cast<std::uint32_t>(width));
    putU32(file, dds::kPixelFormatSize, 32);
    putU32(file, dds::kPixelFormatFlags, 0x4);
    std::memcpy(file.data() + dds::kFourCC, "DXT1", 4);
    putU32(file, dds::kCaps, 0x8 | 0x1000);
    putU32(file, dds::kCaps2, 0x200 | 0xFC00);
    for (std::size_t f = 0; f < 6; ++f)
        for (std::size_t j = 0; j < faceSize; ++j)
            file[dds::kDataOffset + f * faceSize + j] = static_cast<std::uint8_t>(f * 31 + j);
    return file;
}

namespace {

// The write callback appends each piece of libpng's output to the Bytes set as the I/O pointer by
// png_set_write_fn.
void appendToBytes(png_structp png, png_bytep data, png_size_t count) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + count);
}

void flushNothing(png_structp) {}

// The jump target of libpng's default error function; owns nothing with a destructor.
bool writePng(png_structp png, png_infop info, const PngImage& image, png_bytepp rows, png_colorp palette,
              png_color_16p transparent, Bytes* out) {
    // libpng's error handler longjmps here and setjmp returns nonzero; returning false lets
    // makePng destroy the structs before it throws.
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_set_write_fn(png, out, appendToBytes, flushNothing);
    png_set_IHDR(png, info, image.width, image.height, image.bitDepth, image.colorType,
                 image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (palette != nullptr) png_set_PLTE(png, info, palette, static_cast<int>(image.palette.size() / 3));
    if (!image.paletteAlpha.empty())
        png_set_tRNS(png, info, image.paletteAlpha.data(), static_cast<int>(image.paletteAlpha.size()), nullptr);
    if (transparent != nullptr) png_set_tRNS(png, info, nullptr, 0, transparent);
    png_text text{};
    if (!image.text.empty()) {
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<char*>("Comment");
        text.text = const_cast<char*>(image.text.c_str());
        png_set_text(png, info, &text, 1);
    }
    // The tEXt chunk goes out with the info chunks, so it comes before the image data.
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

Bytes makePng(const PngImage& image) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) throw std::runtime_error("png_create_write_struct");
    png_infop info = png_create_info_struct(png);
    // Rows are equal slices of pixels: 12 bytes over height 2 give 6 bytes a row, and height 0
    // avoids dividing by zero.
    const std::size_t rowBytes = image.height == 0 ? 0 : image.pixels.size() / image.height;
    std::vector<png_bytep> rows(image.height);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = const_cast<png_bytep>(image.pixels.data() + i * rowBytes);
    std::vector<png_color> palette(image.palette.size() / 3);
    for (std::size_t i = 0; i < palette.size(); ++i)
        palette[i] = png_color{image.palette[3 * i], image.palette[3 * i + 1], image.palette[3 * i + 2]};
    png_color_16 transparent{};
    Bytes out;
    // A null info struct skips writePng, so the throw below comes after the cleanup.
    const bool written =
        info != nullptr && writePng(png, info, image, rows.data(), palette.empty() ? nullptr : palette.data(),
                                    image.transparentColor ? &transparent : nullptr, &out);
    png_destroy_write_struct(&png, &info);
    if (!written) throw std::runtime_error("libpng could not write the test image");
    return out;
}

std::size_t findPngChunk(const Bytes& png, const char type[4]) {
    // After the 8-byte signature, each chunk is a big-endian length, a type, the data and a CRC,
    // so the next chunk begins 12 + length bytes on: IHDR at 8 with length 13 puts the next chunk
    // at 33. Fewer than 8 bytes left ends the walk with npos.
    for (std::size_t at = 8; at + 8 <= png.size();) {
        if (std::memcmp(png.data() + at + 4, type, 4) == 0) return at;
        const std::size_t length = static_cast<std::size_t>(png[at]) << 24 |
                                   static_cast<std::size_t>(png[at + 1]) << 16 |
                                   static_cast<std::size_t>(png[at + 2]) << 8 | png[at + 3];
        at += 12 + length;
    }
    return std::string::npos;
}

}  // namespace zirktest
