/*
 * Gives the C API a texture as a record stored inside a TextureRef, and keeps each texture's
 * singly linked list of references. make builds the record, TextureRefOf holds it, the base
 * constructor pushes the reference onto the list head, and the destructor unlinks it unless the
 * texture has already cleared owner_.
 */
#include "render/TextureRef.h"

#include "render/common/Texture.h"

namespace Zirk {
namespace {

// A reference holding its public record after the reference fields.
template <class Record>
class TextureRefOf final : public TextureRef {
public:
    TextureRefOf(Texture& owner, const Record& record)
        : TextureRef(owner, reinterpret_cast<const Zirk_CompositorTexture*>(&record_)), record_(record) {}

private:
    Record record_;
};

}  // namespace

TextureRef::TextureRef(Texture& referred, const Zirk_CompositorTexture* record)
    : texture(record), owner_(&referred), next_(referred.references_) {
    referred.references_ = this;
}

TextureRef::~TextureRef() {
    if (!owner_) return;
    // Walks by the address of each link, so unlinking the head and unlinking a later node are the
    // same single store.
    for (TextureRef** link = &owner_->references_; *link; link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            return;
        }
    }
}

template <>
std::unique_ptr<TextureRef> TextureRef::make<Zirk_DX11Texture>(Texture& referred, void* const& source) {
    Zirk_DX11Texture record{};
    record.parent.graphicsAPI = Zirk_GraphicsAPI_DirectX;
    record.texture = source;
    return std::make_unique<TextureRefOf<Zirk_DX11Texture>>(referred, record);
}

template <>
std::unique_ptr<TextureRef> TextureRef::make<Zirk_GLTexture>(Texture& referred, const Zirk_GLTexture& source) {
    return std::make_unique<TextureRefOf<Zirk_GLTexture>>(referred, source);
}

}  // namespace Zirk
