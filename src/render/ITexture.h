#pragma once
// Zirk::ITexture: an image on the GPU that entities sample.

#include "render/IBase.h"

#include <glm/vec2.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Zirk {

class Image;
class IRenderTarget;
class TextureRef;

class ITexture : public IBase {
public:
    virtual ~ITexture() = default;
    // The texture holds a GPU texture.
    virtual bool isValid() = 0;
    // Gives the texture to the C API as a Zirk_DX11Texture or Zirk_GLTexture record.
    virtual std::unique_ptr<TextureRef> createTextureRef() = 0;
    // (0, 0) when not valid.
    virtual glm::ivec2 size() = 0;
    // The render texture that wraps this texture, null when there is none (or it is gone). Use the pointer
    // only while the render texture is otherwise known to be alive.
    virtual IRenderTarget* owningRenderTarget() = 0;
    // Uploads a copy of a decoded image.
    virtual void loadImage(const Image& image) = 0;
    // Uploads the image and leaves the caller's image empty.
    virtual void takeImage(Image& image) = 0;
    // Decodes a PNG, BMP or DDS image held in memory and uploads it.
    virtual void loadEncodedImage(const std::uint8_t* data, std::size_t length) = 0;

protected:
    explicit ITexture(std::shared_ptr<IRenderingBackend> owner) : IBase(std::move(owner)) {}
};

}  // namespace Zirk
