#pragma once
// Zirk::Texture: the common implementation of ITexture under each back end's texture. It turns every way of
// loading an image into one call of the back end's upload, remembers the render texture it belongs to and
// keeps the list of its outstanding TextureRefs.

#include "render/ITexture.h"
#include "RuntimeCommon/Optional.h"

#include <cstdint>
#include <memory>

namespace Zirk {

class Texture : public ITexture {
public:
    // Logs "Texture destructed with outstanding references!" when references remain; they then name no
    // texture.
    ~Texture() override;

    glm::ivec2 size() override;
    IRenderTarget* owningRenderTarget() override;
    void loadImage(const Image& image) override;
    void takeImage(Image& image) override;
    void loadEncodedImage(const std::uint8_t* data, std::size_t length) override;

    // Set by the render texture that wraps this texture.
    void setOwner(std::weak_ptr<IRenderTarget> owner) { owner_ = std::move(owner); }

protected:
    Texture(std::shared_ptr<IRenderingBackend> owner, glm::ivec2 initialSize);

    // Makes the GPU texture hold the image and answers its size. With recreate false the back end may
    // update its existing texture in place; with recreate true it must make a new one from the image.
    virtual glm::ivec2 upload(const Image& image, bool take, bool recreate) = 0;

private:
    friend class TextureRef;

    // What the previous upload created.
    struct UploadRecord {
        std::int32_t pixelFormat;
        std::uint64_t layerCount;
    };

    // Uploads the image, in place when it matches the previous upload; take lets the back end have its data.
    void loadIntoTexture(const Image& image, bool take);

    glm::ivec2 size_;
    TextureRef* references_ = nullptr;
    std::weak_ptr<IRenderTarget> owner_;
    Util::Optional<UploadRecord> lastUpload_;
};

}  // namespace Zirk
