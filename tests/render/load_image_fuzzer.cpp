// libFuzzer target of the image loader: any bytes either decode into a whole image or are refused with the
// loader's error and leave a default image. Built and run by scripts/fuzz.sh.

#include "render/Image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "load_image_fuzzer: %s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Zirk::Image image;
    try {
        Zirk::loadImage(image, Span<std::uint8_t>(data, size));
    } catch (const std::runtime_error& e) {
        const std::string prefix = "Unable to load image (" + std::to_string(size) + " bytes): ";
        if (std::strncmp(e.what(), prefix.c_str(), prefix.size()) != 0) fail("unexpected error text", e.what());
        if (image.layerCount() != 0 || image.size().width != 0 || image.size().height != 0)
            fail("refused input left a filled image", e.what());
        return 0;
    }
    const int layers = image.layerCount();
    if (layers < 1) fail("decoded image without layers", "");
    // Touch every byte of every layer, so that a layer shorter than its size shows.
    unsigned sum = 0;
    for (int i = 0; i < layers; ++i) {
        const std::uint8_t* bytes = image.layer(i);
        for (std::uint64_t j = 0; j < image.layerBytes(); ++j) sum += bytes[j];
    }
    volatile unsigned keep = sum;
    (void)keep;
    return 0;
}
