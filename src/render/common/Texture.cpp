/*
 * Funnels every way of loading an image into one back-end upload and decides whether that upload
 * may reuse the existing GPU texture. It also tracks the owning render texture through a weak
 * pointer and detaches any outstanding TextureRefs when the texture is destroyed.
 */
#include "render/common/Texture.h"

#include "render/IRenderTarget.h"
#include "render/Image.h"
#include "render/TextureRef.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"

namespace Zirk {

Texture::Texture(std::shared_ptr<IRenderingBackend> owner, glm::ivec2 initialSize)
    : ITexture(std::move(owner)), size_(initialSize) {}

Texture::~Texture() {
    if (!references_) return;
    LogLine(LogSeverity::Error, "Texture destructed with outstanding references!");
    // Clearing owner_ makes each reference's destructor skip unlinking from a list that no longer
    // exists.
    for (TextureRef* ref = references_; ref; ref = ref->next_) ref->owner_ = nullptr;
}

glm::ivec2 Texture::size() { return isValid() ? size_ : glm::ivec2(0, 0); }

IRenderTarget* Texture::owningRenderTarget() { return owner_.lock().get(); }

void Texture::loadImage(const Image& image) { loadIntoTexture(image, false); }

void Texture::takeImage(Image& image) {
    loadIntoTexture(image, true);
    image.reset();
}

void Texture::loadEncodedImage(const std::uint8_t* data, std::size_t length) {
    Image decoded;
    Zirk::loadImage(decoded, data, length);
    takeImage(decoded);
}

void Texture::loadIntoTexture(const Image& image, bool take) {
    const int layerCount = image.layerCount();
    if (layerCount == 0) makeErrorStream("Invalid image");
    const std::int32_t pixelFormat = image.pixelFormat();
    const bool sameSize = size_.x >= 0 && size_.y >= 0 && static_cast<std::uint64_t>(size_.x) == image.size().width &&
                          static_cast<std::uint64_t>(size_.y) == image.size().height;
    // Reuse needs the same pixel format, layer count and size as the last upload. A 256x256
    // one-layer image after another one matches; a 512x512 image recreates the texture; a negative
    // stored size never matches.
    const bool recreate = !(lastUpload_ && lastUpload_->pixelFormat == pixelFormat &&
                            lastUpload_->layerCount == static_cast<std::uint64_t>(layerCount) && sameSize);
    // Cleared first, so that a failed upload makes the next load recreate.
    lastUpload_.reset();
    size_ = upload(image, take, recreate);
    lastUpload_.emplace(UploadRecord{pixelFormat, static_cast<std::uint64_t>(layerCount)});
}

}  // namespace Zirk
