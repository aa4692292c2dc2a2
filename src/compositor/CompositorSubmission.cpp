// Frame submission and the internal operations of renderers that draw into the layers' textures.
#include "compositor/ZirkCompositorClient.h"

namespace Zirk {

EZKL_ErrorCode ZirkCompositorClient::SubmitGroup(const Zirk_CompositorLayerSubmitInfo*, std::size_t) {
    return EZKL_ErrorCode::UnknownError;
}

EZKL_ErrorCode ZirkCompositorClient::SetRenderingBackend(IRenderingBackend*) { return EZKL_ErrorCode::UnknownError; }

IRenderTexture* ZirkCompositorClient::GetLayerTexture(std::int32_t, Zirk_Eye) { return nullptr; }

void ZirkCompositorClient::completePendingSubmission() {}

}  // namespace Zirk
