// Every file of the loader's corpus (seeds, and every input that ever broke the fuzzer) either decodes or is
// refused with the loader's error.

#include "render/Image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace {

TEST(ImageCorpus, EveryFileDecodesOrIsRefused) {
    int decoded = 0;
    int refused = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ZIRK_IMAGE_CORPUS)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Zirk::Image image;
        try {
            Zirk::loadImage(image, Span<std::uint8_t>(bytes.data(), bytes.size()));
            EXPECT_GE(image.layerCount(), 1);
            for (int i = 0; i < image.layerCount(); ++i) EXPECT_NE(image.layer(i), nullptr);
            ++decoded;
        } catch (const std::runtime_error& e) {
            const std::string prefix = "Unable to load image (" + std::to_string(bytes.size()) + " bytes): ";
            EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
            EXPECT_EQ(image.layerCount(), 0);
            ++refused;
        }
    }
    // The seeds hold files of both kinds.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
