#pragma once
// Zirk::TextureRef: a texture given to the C API as a public Zirk_DX11Texture or Zirk_GLTexture record. The
// record lives in the reference object and stays valid exactly as long as it. A reference may outlive its
// texture: it then names a texture that no longer exists (owner() is null).

#include "api/ZirkTypes.h"

#include <memory>

namespace Zirk {

class Texture;

// What a reference of each record type is made from.
template <class Record>
struct TextureRefSource;
template <>
struct TextureRefSource<Zirk_DX11Texture> {
    using Type = void*;  // the ID3D11Texture2D, copied without taking a reference on it
};
template <>
struct TextureRefSource<Zirk_GLTexture> {
    using Type = Zirk_GLTexture;  // copied whole
};

class TextureRef {
public:
    // The public record this reference stands for; it points into the reference object itself.
    const Zirk_CompositorTexture* const texture;

    // Leaves the texture's list of references (when the texture still exists).
    virtual ~TextureRef();
    TextureRef(const TextureRef&) = delete;
    TextureRef& operator=(const TextureRef&) = delete;

    // Makes a reference to `referred` and puts it at the front of the texture's references.
    template <class Record>
    static std::unique_ptr<TextureRef> make(Texture& referred, const typename TextureRefSource<Record>::Type& source);

    // The texture referred to; null once it has been destroyed.
    Texture* owner() const { return owner_; }

protected:
    TextureRef(Texture& referred, const Zirk_CompositorTexture* record);

private:
    friend class Texture;

    Texture* owner_;
    TextureRef* next_ = nullptr;
};

template <>
std::unique_ptr<TextureRef> TextureRef::make<Zirk_DX11Texture>(Texture& referred, void* const& source);
template <>
std::unique_ptr<TextureRef> TextureRef::make<Zirk_GLTexture>(Texture& referred, const Zirk_GLTexture& source);

}  // namespace Zirk
