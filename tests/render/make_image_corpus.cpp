// Writes the loader's seed corpus: small valid PNG, BMP and DDS files and a few broken ones.
//   zirk_make_image_corpus <folder>

#include "ImageFiles.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using zirktest::Bytes;

// Opens with trunc so a file from an earlier run is replaced, not appended to. The stream state
// after the write is the result, so a folder that cannot be opened gives false. main folds that
// into exit code 1.
bool write(const std::string& folder, const std::string& name, const Bytes& bytes) {
    std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Builds an image description whose pixel bytes follow a fixed pattern, so each run writes the
// same files. Palette and grey types fall through to one channel.
zirktest::PngImage png(std::uint32_t width, std::uint32_t height, int colorType, int bitDepth) {
    zirktest::PngImage image;
    image.width = width;
    image.height = height;
    image.colorType = colorType;
    image.bitDepth = bitDepth;
    std::size_t channels = colorType == PNG_COLOR_TYPE_RGB          ? 3
                           : colorType == PNG_COLOR_TYPE_RGBA       ? 4
                           : colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                    : 1;
    // Rounds each row up to whole bytes. For example, 3 wide, one channel at 4 bits is 12 bits, so
    // (12 + 7) / 8 = 2 bytes; RGBA at 16 bits and 2 wide is 128 bits, so 16 bytes.
    const std::size_t rowBytes = (width * channels * static_cast<std::size_t>(bitDepth) + 7) / 8;
    image.pixels.resize(rowBytes * height);
    // The byte is i * 37 + 11 cut to 8 bits: 11, 48, 85 and so on. It varies from byte to byte
    // without any random source.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return image;
}

// A 3 by 2 palette image with three entries. At bit depth 8, index % 3 keeps every pixel within
// those entries; at other depths every byte is set to the same packed value.
zirktest::PngImage palette(int bitDepth, Bytes alpha) {
    zirktest::PngImage image = png(3, 2, PNG_COLOR_TYPE_PALETTE, bitDepth);
    image.palette = {255, 0, 0, 0, 255, 0, 0, 0, 255};
    for (auto& index : image.pixels) index = static_cast<std::uint8_t>(bitDepth == 8 ? index % 3 : 0x12);
    image.paletteAlpha = std::move(alpha);
    return image;
}

// resize shortens to count bytes here. A larger count would pad with zeros instead.
Bytes cut(Bytes bytes, std::size_t count) {
    bytes.resize(count);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong argument count exits with 2, apart from the 1 that a failed write gives.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    // ok &= keeps going after a failed write, so one file that cannot be written does not stop the
    // rest.
    bool ok = true;

    ok &= write(folder, "rgb8.png", makePng(png(3, 2, PNG_COLOR_TYPE_RGB, 8)));
    ok &= write(folder, "rgba8.png", makePng(png(2, 2, PNG_COLOR_TYPE_RGBA, 8)));
    ok &= write(folder, "grey8.png", makePng(png(4, 1, PNG_COLOR_TYPE_GRAY, 8)));
    ok &= write(folder, "grey_alpha8.png", makePng(png(2, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 8)));
    ok &= write(folder, "rgba16.png", makePng(png(2, 2, PNG_COLOR_TYPE_RGBA, 16)));
    ok &= write(folder, "palette8.png", makePng(palette(8, {})));
    ok &= write(folder, "palette8_trns.png", makePng(palette(8, {0, 128})));
    zirktest::PngImage interlaced = png(5, 5, PNG_COLOR_TYPE_RGB, 8);
    interlaced.interlaced = true;
    ok &= write(folder, "interlaced_rgb8.png", makePng(interlaced));
    ok &= write(folder, "bad_palette4.png", makePng(palette(4, {})));
    // One encoded RGB file serves as the base for both broken variants below.
    const Bytes rgb = makePng(png(3, 2, PNG_COLOR_TYPE_RGB, 8));
    // Drops the last 20 bytes of the encoded file.
    ok &= write(folder, "bad_cut.png", cut(rgb, rgb.size() - 20));
    Bytes crc = rgb;
    // The chunk's stored CRC is left untouched, so it no longer matches the changed byte.
    crc[20] ^= 0xFF;  // inside IHDR
    ok &= write(folder, "bad_ihdr_crc.png", crc);

    ok &= write(folder, "bottom_up_2x2.bmp", zirktest::makeBmp(2, 2));
    // Three rows of 15 bytes each for a width of 5.
    std::vector<Bytes> rows(3, Bytes(15, 0x5A));
    ok &= write(folder, "top_down_5x3.bmp", zirktest::makeBmp(5, rows, true));
    // Keeps only the first 60 bytes of a valid 2 by 2 file.
    ok &= write(folder, "bad_short.bmp", cut(zirktest::makeBmp(2, 2), 60));
    Bytes farPixels = zirktest::makeBmp(2, 2);
    // Points the pixel data far past the end of the file.
    zirktest::putU32(farPixels, zirktest::bmp::kPixelOffset, 0xFFFFFFF0);
    ok &= write(folder, "bad_offset.bmp", farPixels);

    ok &= write(folder, "cube_4x4.dds", zirktest::makeDds(4, 4));
    ok &= write(folder, "cube_5x3.dds", zirktest::makeDds(5, 3));
    Bytes negativeHeader = zirktest::makeDds(4, 4);
    // The header size field set to 0xFFFFFF00, which is -256 when read as a signed 32-bit value.
    zirktest::putU32(negativeHeader, zirktest::dds::kHeaderSize, 0xFFFFFF00);
    ok &= write(folder, "bad_header_size.dds", negativeHeader);
    Bytes dxt5 = zirktest::makeDds(4, 4);
    // Overwrites the FourCC with DXT5; the file is written under a bad_ name.
    std::memcpy(dxt5.data() + zirktest::dds::kFourCC, "DXT5", 4);
    ok &= write(folder, "bad_dxt5.dds", dxt5);
    // Eight bytes that start with the GIF signature, a format outside the three this corpus
    // covers.
    ok &= write(folder, "bad_unknown.bin", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0});

    if (!ok) std::fprintf(stderr, "could not write every file into %s\n", folder.c_str());
    return ok ? 0 : 1;
}
