#pragma once
// The check a back end makes on a Zirk_CompositorTexture handed in by the application: its graphics API
// must be the one the back end expects, before the record is read as a Direct3D or OpenGL record.

#include "api/ZirkTypes.h"
#include "RuntimeCommon/Enums.h"

namespace Zirk {

// Throws "Invalid SZKL_CompositorTexture cast, expected: <expected> instead of <given>", the graphics APIs
// named as in "EZKL_GraphicsAPI::DirectX".
void checkCompositorTexture(const Zirk_CompositorTexture& texture, EZKL_GraphicsAPI expected);

template <class Record>
struct CompositorTextureApi;
template <>
struct CompositorTextureApi<Zirk_DX11Texture> {
    static constexpr EZKL_GraphicsAPI value = EZKL_GraphicsAPI::DirectX;
};
template <>
struct CompositorTextureApi<Zirk_GLTexture> {
    static constexpr EZKL_GraphicsAPI value = EZKL_GraphicsAPI::OpenGL;
};

// The whole record of which `texture` is the head, once checked.
template <class Record>
const Record& compositorTextureCast(const Zirk_CompositorTexture& texture) {
    checkCompositorTexture(texture, CompositorTextureApi<Record>::value);
    // The head is the record's first member.
    return *reinterpret_cast<const Record*>(&texture);
}

}  // namespace Zirk
