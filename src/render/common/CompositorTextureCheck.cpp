/*
 * Reads the record's stored graphics API as an EZKL_GraphicsAPI and throws, naming both values,
 * when it differs from the one the back end expects.
 */
#include "render/common/CompositorTextureCheck.h"

#include "RuntimeCommon/EnumText.h"
#include "RuntimeCommon/ErrorStream.h"

namespace Zirk {

void checkCompositorTexture(const Zirk_CompositorTexture& texture, EZKL_GraphicsAPI expected) {
    const auto given = static_cast<EZKL_GraphicsAPI>(texture.graphicsAPI);
    if (given != expected)
        makeErrorStream("Invalid SZKL_CompositorTexture cast, expected: ") << toString(expected) << " instead of "
                                                                          << toString(given);
}

}  // namespace Zirk
