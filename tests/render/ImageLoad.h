#pragma once
// What loadImage makes of some bytes: the image, or the reader's error text without the wrapper that
// loadImage puts around every failure.

#include "ImageFiles.h"
#include "render/Image.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zirktest {

inline Zirk::Image load(const Bytes& bytes) {
    Zirk::Image image;
    Zirk::loadImage(image, Span<std::uint8_t>(bytes.data(), bytes.size()));
    return image;
}

// The reader's text of a failed load. Checks the wrapper, and that the image given was left a default image.
inline std::string loadError(const Bytes& bytes) {
    Zirk::Image image(Zirk::kPixelFormatRGBA8, Zirk::ImageSize{3, 3}, 2);
    const std::string prefix = "Unable to load image (" + std::to_string(bytes.size()) + " bytes): ";
    try {
        Zirk::loadImage(image, Span<std::uint8_t>(bytes.data(), bytes.size()));
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.substr(0, prefix.size()), prefix);
        EXPECT_EQ(image.layerCount(), 0);
        EXPECT_EQ(image.size().width, 0u);
        EXPECT_EQ(image.size().height, 0u);
        EXPECT_EQ(image.pixelFormat(), Zirk::kPixelFormatRGB8);
        return text.substr(prefix.size());
    }
    ADD_FAILURE() << "the image was loaded";
    return "(loaded)";
}

inline Bytes layerBytes(const Zirk::Image& image, int layer) {
    const std::uint8_t* bytes = image.layer(layer);
    return Bytes(bytes, bytes + image.layerBytes());
}

}  // namespace zirktest
