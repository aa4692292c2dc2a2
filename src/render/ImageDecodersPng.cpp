// The PNG reader. libpng reports errors through its error function, which must not return; it leaves by
// longjmp to the jump target set in one of the small run* functions below. Those functions, the error,
// warning and read functions, and every libpng frame between them own no C++ object with a destructor, so
// the jump skips none. The C++ side then throws libpng's message.

#include "render/ImageDecoders.h"

#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Zirk {

namespace {

// The libpng release this reader was written against; any 1.6 library accepts it.
constexpr char kLibpngVersion[] = "1.6.30";
constexpr std::size_t kPngSignatureSize = 8;
constexpr png_uint_32 kPngMaxSide = 4096;

// The read function's view of the input still to be read.
struct PngView {
    const std::uint8_t* data;
    std::uint64_t remaining;
};

// The message of libpng's last error on this thread, from the error function until decodePng throws it.
// A fixed buffer: the error function may not allocate or throw.
thread_local char pngErrorText[512];

[[noreturn]] void libpngErrorHandler(png_structp png, png_const_charp message) {
    std::snprintf(pngErrorText, sizeof pngErrorText, "%s", message != nullptr ? message : "");
    png_longjmp(png, 1);
}

void libpngWarningHandler(png_structp, png_const_charp message) noexcept {
    // No exception may cross libpng's frames. Making the line can only fail for want of memory; then the
    // warning is lost and decoding goes on, as it does after any warning.
    try {
        LogLine(LogSeverity::Warning, "libpng: ") << (message != nullptr ? message : "");
    } catch (...) {
    }
}

void pngReadFromMemory(png_structp png, png_bytep out, png_size_t count) {
    auto* view = static_cast<PngView*>(png_get_io_ptr(png));
    if (view == nullptr) png_error(png, "unable to get data ptr");
    if (count > view->remaining) png_error(png, "too much data requested");
    std::memcpy(out, view->data, count);
    view->data += count;
    view->remaining -= count;
}

// Each returns false when libpng reported an error; its message is then in pngErrorText.
bool runReadInfo(png_structp png, png_infop info, PngView* view) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_set_sig_bytes(png, static_cast<int>(kPngSignatureSize));
    png_set_read_fn(png, view, pngReadFromMemory);
    png_read_info(png, info);
    return true;
}

bool runSetTransforms(png_structp png, bool paletteToRgb, bool strip16, bool grayToRgb) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    if (paletteToRgb) png_set_palette_to_rgb(png);
    if (strip16) png_set_strip_16(png);
    if (grayToRgb) png_set_gray_to_rgb(png);
    return true;
}

bool runReadImage(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_read_image(png, rows);
    return true;
}

void throwLibpngError() { makeErrorStream(static_cast<const char*>(pngErrorText)); }

// The read and information structures of one decoding, destroyed on every path.
struct PngReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngReadStructs() = default;
    PngReadStructs(const PngReadStructs&) = delete;
    PngReadStructs& operator=(const PngReadStructs&) = delete;
    ~PngReadStructs() { png_destroy_read_struct(&png, &info, nullptr); }
};

}  // namespace

void decodePng(Image& image, Span<std::uint8_t> encoded) {
    try {
        PngReadStructs read;
        read.png = png_create_read_struct(kLibpngVersion, nullptr, libpngErrorHandler, libpngWarningHandler);
        if (read.png == nullptr) makeErrorStream("png_create_read_struct");
        if (encoded.count() < kPngSignatureSize || png_sig_cmp(encoded.data(), 0, kPngSignatureSize) != 0)
            makeErrorStream("invalid png header");
        PngView view{encoded.data() + kPngSignatureSize, encoded.count() - kPngSignatureSize};
        read.info = png_create_info_struct(read.png);
        if (read.info == nullptr) makeErrorStream("png_create_read_struct");
        if (!runReadInfo(read.png, read.info, &view)) throwLibpngError();

        const png_uint_32 width = png_get_image_width(read.png, read.info);
        const png_uint_32 height = png_get_image_height(read.png, read.info);
        if (width < 1 || width > kPngMaxSide || height < 1 || height > kPngMaxSide)
            makeErrorStream("invalid size ") << width << ' ' << height;

        const int colorType = png_get_color_type(read.png, read.info);
        int bitDepth = png_get_bit_depth(read.png, read.info);
        const bool palette = (colorType & PNG_COLOR_MASK_PALETTE) != 0;
        bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0;
        if (palette) {
            // The palette's transparency becomes an alpha channel when it is expanded to RGB.
            png_color_16p transparentColor = nullptr;
            png_get_tRNS(read.png, read.info, nullptr, nullptr, &transparentColor);
            alpha = transparentColor != nullptr;
        }
        const bool strip16 = bitDepth == 16;
        if (strip16) bitDepth = 8;
        const bool color = (colorType & PNG_COLOR_MASK_COLOR) != 0;
        const bool grayToRgb = !color && alpha;
        const std::int32_t pixelFormat = alpha ? kPixelFormatRGBA8 : color ? kPixelFormatRGB8 : kPixelFormatR8;
        if (!runSetTransforms(read.png, palette, strip16, grayToRgb)) throwLibpngError();
        if (bitDepth != 8) makeErrorStream("only 8-bits per component is allowed");

        image.setImageLayers(pixelFormat, ImageSize{width, height}, 1);
        // Decoded straight into the layer, top row first.
        std::uint8_t* pixels = image.layer(0);
        const std::uint64_t rowBytes = image.rowBytes();
        std::vector<png_bytep> rows(height);
        for (png_uint_32 i = 0; i < height; ++i) rows[i] = pixels + i * rowBytes;
        if (!runReadImage(read.png, rows.data())) throwLibpngError();
    } catch (...) {
        makeErrorStream("png load error: ") << currentExceptionText();
    }
}

}  // namespace Zirk
