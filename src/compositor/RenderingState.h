#pragma once
// The client's GPU objects of frame submission, made by the first submitted eye or SetRenderingBackend.

#include "compositor/ZirkCompositorClient.h"

#include "render/ICamera.h"
#include "render/IEntity.h"
#include "render/IFence.h"
#include "render/IMesh.h"
#include "render/IRenderTexture.h"
#include "render/IRenderingBackend.h"

#include <array>
#include <map>
#include <memory>
#include <tuple>

namespace Zirk {

struct ZirkCompositorClient::RenderingState {
    struct EyeTextures {
        std::shared_ptr<IRenderTexture> left;
        std::shared_ptr<IRenderTexture> right;

        std::shared_ptr<IRenderTexture>& of(Zirk_Eye eye) { return eye == Zirk_Eye_Left ? left : right; }
    };
    // Indexed by the block's bufferIndex.
    using LayerTextures = std::array<EyeTextures, 2>;

    struct BoundsLess {
        bool operator()(const Zirk_TextureBounds& a, const Zirk_TextureBounds& b) const {
            return std::tie(a.left, a.top, a.right, a.bottom) < std::tie(b.left, b.top, b.right, b.bottom);
        }
    };

    // Empty when the back end came through SetRenderingBackend: the caller owns it then.
    std::shared_ptr<IRenderingBackend> ownedBackend;
    IRenderingBackend* backend = nullptr;
    std::shared_ptr<IEntity> entity;
    std::shared_ptr<ICamera> camera;
    std::map<Zirk_TextureBounds, std::shared_ptr<IMesh>, BoundsLess> meshCache;
    // A deferred fence of the last submission, waited on before its flip runs.
    std::unique_ptr<IFence> pendingFence;
    // Keyed by the layer without keeping it alive; the textures live as long as this state.
    std::map<std::weak_ptr<SZKL_ClientLayerInfo>, LayerTextures, std::owner_less<std::weak_ptr<SZKL_ClientLayerInfo>>>
        layerTextures;
};

}  // namespace Zirk
