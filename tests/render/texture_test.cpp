// The common texture: when an upload may update in place, what loading leaves behind, references given to
// the C API, and the check of an application's texture record.
#include "RenderFakes.h"

#include "RuntimeCommon/TypeName.h"
#include "support/Expect.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using namespace zirktest;
using Zirk::Image;
using Zirk::ImageSize;

// The shape of an image: pixel format, width, height and layer count.
struct ImageShape {
    std::int32_t format;
    std::uint64_t width;
    std::uint64_t height;
    int layers;
};

Image makeImage(const ImageShape& shape) { return Image(shape.format, ImageSize{shape.width, shape.height}, shape.layers); }

// Each test gets a fresh back end and a texture made on it.
class CommonTexture : public ::testing::Test {
protected:
    std::shared_ptr<FakeBackend> backend = makeBackend();
    std::shared_ptr<FakeTexture> texture = std::make_shared<FakeTexture>(backend);
};

// An upload recreates the texture unless format, layers, width and height all equal those of the
// previous successful upload. The first upload always recreates. A failed upload forgets the
// previous shape, so the next successful one recreates again. Only the immediately previous upload
// counts, as "back to the first" shows.
TEST_F(CommonTexture, RecreateUnlessFormatLayersAndSizeMatchThePreviousUpload) {
    const ImageShape rgb4x2{Zirk::kPixelFormatRGB8, 4, 2, 1};
    struct Step {
        ImageShape image;
        bool uploadFails;
        bool expectRecreate;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"same image twice", {{rgb4x2, false, true}, {rgb4x2, false, false}, {rgb4x2, false, false}}},
        {"other width", {{rgb4x2, false, true}, {{Zirk::kPixelFormatRGB8, 5, 2, 1}, false, true}}},
        {"other height", {{rgb4x2, false, true}, {{Zirk::kPixelFormatRGB8, 4, 3, 1}, false, true}}},
        {"other format", {{rgb4x2, false, true}, {{Zirk::kPixelFormatRGBA8, 4, 2, 1}, false, true}}},
        {"other layer count", {{rgb4x2, false, true}, {{Zirk::kPixelFormatRGB8, 4, 2, 6}, false, true}}},
        {"back to the first", {{rgb4x2, false, true}, {{Zirk::kPixelFormatR8, 4, 2, 1}, false, true},
                               {rgb4x2, false, true}}},
        {"failed upload", {{rgb4x2, false, true}, {rgb4x2, true, false}, {rgb4x2, false, true},
                           {rgb4x2, false, false}}},
        {"first upload fails", {{rgb4x2, true, true}, {rgb4x2, false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs once through loadImage and once through takeImage, and both must follow
        // the same rule.
        for (bool take : {false, true}) {
            auto fresh = std::make_shared<FakeTexture>(backend);
            for (const Step& step : c.steps) {
                Image image = makeImage(step.image);
                // The next upload throws this message, but it is still recorded, so every step
                // leaves an entry.
                if (step.uploadFails) fresh->failNextUpload = "device lost";
                const auto load = [&] { take ? fresh->takeImage(image) : fresh->loadImage(image); };
                if (step.uploadFails) {
                    EXPECT_EQ(messageOf<std::runtime_error>(load), "device lost");
                } else {
                    load();
                }
                ASSERT_FALSE(fresh->uploads.empty());
                EXPECT_EQ(fresh->uploads.back().recreate, step.expectRecreate)
                    << "step " << fresh->uploads.size() << (take ? " take" : " load");
                EXPECT_EQ(fresh->uploads.back().take, take);
            }
            EXPECT_EQ(fresh->uploads.size(), c.steps.size());
        }
    }
}

// loadImage leaves the caller's image, pixels included, unchanged. takeImage leaves it with no
// layers, a size of 0 x 0 and pixel format 1.
TEST_F(CommonTexture, TakeEmptiesTheCallersImageAndLoadLeavesIt) {
    Image kept = makeImage({Zirk::kPixelFormatRGBA8, 3, 2, 2});
    kept.layer(1)[5] = 99;
    texture->loadImage(kept);
    EXPECT_EQ(kept.layerCount(), 2);
    EXPECT_EQ(kept.pixelFormat(), Zirk::kPixelFormatRGBA8);
    EXPECT_EQ(kept.size().width, 3u);
    EXPECT_EQ(kept.layer(1)[5], 99);

    Image taken = makeImage({Zirk::kPixelFormatRGBA8, 3, 2, 2});
    texture->takeImage(taken);
    EXPECT_EQ(taken.layerCount(), 0);
    EXPECT_EQ(taken.size().width, 0u);
    EXPECT_EQ(taken.size().height, 0u);
    EXPECT_EQ(taken.pixelFormat(), 1);

    // A failed upload leaves the caller's image as it was, even when taking.
    Image refused = makeImage({Zirk::kPixelFormatR8, 2, 2, 1});
    texture->failNextUpload = "out of memory";
    // The take fails on upload, yet the image keeps its layer, so it is emptied only after a
    // successful upload.
    EXPECT_THROW(texture->takeImage(refused), std::runtime_error);
    EXPECT_EQ(refused.layerCount(), 1);
}

// An image without data is refused before any upload. The count stays at one, the size stays 4 x
// 2, and the next same-shape load still updates in place.
TEST_F(CommonTexture, ImageWithoutDataIsRefusedBeforeAnythingChanges) {
    texture->loadImage(makeImage({Zirk::kPixelFormatRGB8, 4, 2, 1}));
    Image empty;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { texture->loadImage(empty); }), "Invalid image");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { texture->takeImage(empty); }), "Invalid image");
    EXPECT_EQ(texture->uploads.size(), 1u);
    EXPECT_EQ(texture->size(), glm::ivec2(4, 2));
    // Nor did the refusal forget the previous upload.
    texture->loadImage(makeImage({Zirk::kPixelFormatRGB8, 4, 2, 1}));
    EXPECT_FALSE(texture->uploads.back().recreate);
}

// The size reads 0 x 0 until the texture is valid. A failed upload keeps the size of the last
// successful one.
TEST_F(CommonTexture, SizeIsThatOfTheLastUploadAndZeroWhileNotValid) {
    FakeTexture sized(backend, {640, 480});
    EXPECT_EQ(sized.size(), glm::ivec2(0, 0));
    sized.valid = true;
    EXPECT_EQ(sized.size(), glm::ivec2(640, 480));

    texture->loadImage(makeImage({Zirk::kPixelFormatRGB8, 4, 2, 1}));
    EXPECT_EQ(texture->size(), glm::ivec2(4, 2));
    texture->failNextUpload = "device lost";
    EXPECT_THROW(texture->loadImage(makeImage({Zirk::kPixelFormatRGB8, 9, 9, 1})), std::runtime_error);
    EXPECT_EQ(texture->size(), glm::ivec2(4, 2));
}

// A 2 x 1 uncompressed 24-bit bitmap: a red pixel, then a blue one.
std::vector<std::uint8_t> tinyBitmap() {
    // A 54-byte header followed by one pixel row of 8 bytes: two 3-byte pixels padded to a
    // multiple of 4.
    std::vector<std::uint8_t> bmp(54 + 8, 0);
    const auto put32 = [&](std::size_t at, std::uint32_t value) { std::memcpy(&bmp[at], &value, 4); };
    const auto put16 = [&](std::size_t at, std::uint16_t value) { std::memcpy(&bmp[at], &value, 2); };
    bmp[0] = 'B';
    bmp[1] = 'M';
    // The header fields are total file size, pixel data offset, info header size (40), width 2,
    // height 1, one plane and 24 bits per pixel.
    put32(2, static_cast<std::uint32_t>(bmp.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, 2);
    put32(22, 1);
    put16(26, 1);
    put16(28, 24);
    const std::uint8_t pixels[] = {0, 0, 255, 255, 0, 0, 0, 0};  // B G R, B G R, padding
    std::memcpy(&bmp[54], pixels, sizeof pixels);
    return bmp;
}

// The bitmap decodes to a 2 x 1 RGB8 image with one layer, which is taken rather than copied and
// recreates the texture. Undecodable bytes are reported with their byte count, and nothing is
// uploaded.
TEST_F(CommonTexture, EncodedImageIsDecodedThenTaken) {
    const auto bmp = tinyBitmap();
    texture->loadEncodedImage(bmp.data(), bmp.size());
    ASSERT_EQ(texture->uploads.size(), 1u);
    const UploadCall& call = texture->uploads[0];
    EXPECT_EQ(call.pixelFormat, Zirk::kPixelFormatRGB8);
    EXPECT_EQ(call.width, 2u);
    EXPECT_EQ(call.height, 1u);
    EXPECT_EQ(call.layerCount, 1);
    EXPECT_TRUE(call.take);
    EXPECT_TRUE(call.recreate);
    EXPECT_EQ(texture->size(), glm::ivec2(2, 1));

    const std::uint8_t garbage[] = {'a', 'b', 'c'};
    EXPECT_EQ(messageOf<std::runtime_error>([&] { texture->loadEncodedImage(garbage, sizeof garbage); }),
              "Unable to load image (3 bytes): Unknown image format");
    EXPECT_EQ(texture->uploads.size(), 1u);
}

// A null pointer fails inside the decoder with its null-pointer message, prefixed like any decode
// failure, and nothing is uploaded.
TEST_F(CommonTexture, EncodedImageFromANullPointerFailsAsTheLoaderDoes) {
    EXPECT_EQ(messageOf<std::runtime_error>([&] { texture->loadEncodedImage(nullptr, 4); }),
              "Unable to load image (4 bytes): null ptr of type " + typeName<const std::uint8_t* const*>());
    EXPECT_TRUE(texture->uploads.empty());
}

// make builds the public record inside the reference. From a raw pointer it fills a DirectX
// record. From a GL record it stores a copy, so the reference does not depend on the caller's
// variable.
TEST_F(CommonTexture, ReferencesCarryTheirPublicRecord) {
    auto dx = Zirk::TextureRef::make<Zirk_DX11Texture>(*texture, reinterpret_cast<void*>(0xABCD));
    Zirk_GLTexture gl{};
    gl.parent.graphicsAPI = Zirk_GraphicsAPI_OpenGL;
    gl.textureId = 17;
    gl.context = reinterpret_cast<void*>(0x5150);
    auto glRef = Zirk::TextureRef::make<Zirk_GLTexture>(*texture, gl);

    ASSERT_NE(dx->texture, nullptr);
    EXPECT_EQ(dx->texture->graphicsAPI, Zirk_GraphicsAPI_DirectX);
    EXPECT_EQ(reinterpret_cast<const Zirk_DX11Texture*>(dx->texture)->texture, reinterpret_cast<void*>(0xABCD));
    const auto* glRecord = reinterpret_cast<const Zirk_GLTexture*>(glRef->texture);
    EXPECT_EQ(glRecord->parent.graphicsAPI, Zirk_GraphicsAPI_OpenGL);
    EXPECT_EQ(glRecord->textureId, 17u);
    EXPECT_EQ(glRecord->context, reinterpret_cast<void*>(0x5150));
    // The record lives in the reference itself, not in the caller's copy.
    EXPECT_NE(static_cast<const void*>(glRecord), static_cast<const void*>(&gl));
    EXPECT_EQ(dx->owner(), texture.get());
    EXPECT_EQ(glRef->owner(), texture.get());
}

// Removing the first, middle or last of three references must leave the other two linked.
// Destroying the texture then clears their owner and logs one error.
TEST_F(CommonTexture, DestroyingOneReferenceLeavesTheOthersListed) {
    // Which of three references (in making order) goes first. The others must still be listed: the
    // texture's destruction then detaches exactly them.
    for (int gone = 0; gone < 3; ++gone) {
        SCOPED_TRACE(gone);
        LogCapture capture;
        auto owner = std::make_shared<FakeTexture>(backend);
        std::vector<std::unique_ptr<Zirk::TextureRef>> refs;
        for (int i = 0; i < 3; ++i) refs.push_back(owner->createTextureRef());
        refs[gone].reset();
        owner.reset();
        for (int i = 0; i < 3; ++i) {
            if (i == gone) continue;
            EXPECT_EQ(refs[i]->owner(), nullptr) << i;
        }
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LogSeverity::Error);
        EXPECT_EQ(lines[0].text, "Texture destructed with outstanding references!");
        refs.clear();
    }
}

// One error is logged however many references remain. Each orphaned reference keeps its public
// record readable, with owner() null.
TEST_F(CommonTexture, TextureGoneBeforeItsReferences) {
    LogCapture capture;
    auto first = texture->createTextureRef();
    auto second = texture->createTextureRef();
    texture.reset();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);  // once, however many references remain
    EXPECT_EQ(lines[0].text, "Texture destructed with outstanding references!");
    for (const auto* ref : {first.get(), second.get()}) {
        EXPECT_EQ(ref->owner(), nullptr);
        EXPECT_EQ(reinterpret_cast<const Zirk_DX11Texture*>(ref->texture)->texture, reinterpret_cast<void*>(0x1234));
    }
    first.reset();
    second.reset();

    // With every reference gone first, nothing is said.
    capture.clear();
    auto quiet = std::make_shared<FakeTexture>(backend);
    quiet->createTextureRef().reset();
    quiet.reset();
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(CommonTexture, PlainTextureHasNoOwningRenderTarget) { EXPECT_EQ(texture->owningRenderTarget(), nullptr); }

// The record's API number must match the expected one. The message names the expected API first
// and then the given one, and an unknown number prints as EZKL_GraphicsAPI(7).
TEST(CompositorTextureCheck, RecordOfAnotherGraphicsApiIsRefused) {
    const std::string prefix = "Invalid SZKL_CompositorTexture cast, expected: ";
    const struct {
        EZKL_GraphicsAPI expected;
        std::int32_t given;
        std::string message;  // empty: accepted
    } cases[] = {
        {EZKL_GraphicsAPI::DirectX, 0, ""},
        {EZKL_GraphicsAPI::OpenGL, 1, ""},
        {EZKL_GraphicsAPI::DirectX, 1, prefix + "EZKL_GraphicsAPI::DirectX instead of EZKL_GraphicsAPI::OpenGL"},
        {EZKL_GraphicsAPI::OpenGL, 0, prefix + "EZKL_GraphicsAPI::OpenGL instead of EZKL_GraphicsAPI::DirectX"},
        {EZKL_GraphicsAPI::OpenGL, 2, prefix + "EZKL_GraphicsAPI::OpenGL instead of EZKL_GraphicsAPI::Metal"},
        {EZKL_GraphicsAPI::DirectX, 7, prefix + "EZKL_GraphicsAPI::DirectX instead of EZKL_GraphicsAPI(7)"},
    };
    for (const auto& c : cases) {
        const Zirk_CompositorTexture record{c.given};
        if (c.message.empty()) {
            EXPECT_NO_THROW(Zirk::checkCompositorTexture(record, c.expected));
        } else {
            EXPECT_EQ(messageOf<std::runtime_error>([&] { Zirk::checkCompositorTexture(record, c.expected); }),
                      c.message);
        }
    }
}

// After the check, the cast returns the enclosing record at the same address as the caller's
// struct. A mismatch throws the same message as the check.
TEST(CompositorTextureCheck, CastGivesTheWholeRecordOnceChecked) {
    Zirk_GLTexture gl{};
    gl.parent.graphicsAPI = Zirk_GraphicsAPI_OpenGL;
    gl.textureId = 3;
    const Zirk_GLTexture& cast = Zirk::compositorTextureCast<Zirk_GLTexture>(gl.parent);
    EXPECT_EQ(&cast, &gl);
    EXPECT_EQ(cast.textureId, 3u);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { Zirk::compositorTextureCast<Zirk_DX11Texture>(gl.parent); }),
              "Invalid SZKL_CompositorTexture cast, expected: EZKL_GraphicsAPI::DirectX instead of "
              "EZKL_GraphicsAPI::OpenGL");

    // A back end refuses a record of the other API before it makes anything.
    auto direct3d = makeBackend(Zirk_GraphicsAPI_DirectX);
    // A DirectX back end refuses an OpenGL record with a runtime_error.
    EXPECT_THROW(direct3d->createTextureFromPointer(gl.parent), std::runtime_error);
}

}  // namespace
