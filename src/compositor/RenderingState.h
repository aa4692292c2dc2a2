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
#include <cstdint>
#include <cstring>

namespace Zirk {

struct ZirkCompositorClient::RenderingState {
    struct EyeTextures {
        std::shared_ptr<IRenderTexture> left;
        std::shared_ptr<IRenderTexture> right;

        std::shared_ptr<IRenderTexture>& of(Zirk_Eye eye) { return eye == Zirk_Eye_Left ? left : right; }
    };
    // Indexed by the block's bufferIndex.
    using LayerTextures = std::array<EyeTextures, 2>;

    // Orders by left, top, right, bottom, each by its bits: a total order even when the application
    // hands over a NaN, which a comparison of the values would make no order at all.
    struct BoundsLess {
        static std::array<std::uint32_t, 4> bits(const Zirk_TextureBounds& bounds) {
            const float values[4] = {bounds.left, bounds.top, bounds.right, bounds.bottom};
            std::array<std::uint32_t, 4> out{};
            std::memcpy(out.data(), values, sizeof(values));
            return out;
        }
        bool operator()(const Zirk_TextureBounds& a, const Zirk_TextureBounds& b) const { return bits(a) < bits(b); }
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
