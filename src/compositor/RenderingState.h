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
#include <vector>

namespace Zirk {

struct ZirkCompositorClient::RenderingState {
    struct EyeTextures {
        std::shared_ptr<IRenderTexture> left;
        std::shared_ptr<IRenderTexture> right;

        std::shared_ptr<IRenderTexture>& of(Zirk_Eye eye) { return eye == Zirk_Eye_Left ? left : right; }
    };
    // Indexed by the block's bufferIndex.
    using LayerTextures = std::array<EyeTextures, 2>;

    // The quad meshes of the bounds submitted last: one per bounds, so that an application with fixed bounds
    // never has one rebuilt, and at most kCapacity, so that one changing its bounds every frame does not
    // make the cache grow. Bounds are compared by their bits: a NaN matches only the same NaN.
    class MeshCache {
    public:
        static constexpr std::size_t kCapacity = 16;

        // The mesh of `bounds`; `make()` makes it when it is not cached, taking the place of the one used
        // least recently when the cache is full.
        template <class Make>
        std::shared_ptr<IMesh> get(const Zirk_TextureBounds& bounds, Make make) {
            const Key key = keyOf(bounds);
            ++uses_;
            for (Entry& entry : entries_) {
                if (entry.key != key) continue;
                entry.lastUse = uses_;
                return entry.mesh;
            }
            std::shared_ptr<IMesh> made = make();
            if (entries_.size() < kCapacity) {
                entries_.push_back({key, made, uses_});
            } else {
                auto oldest = entries_.begin();
                for (auto it = entries_.begin(); it != entries_.end(); ++it)
                    if (it->lastUse < oldest->lastUse) oldest = it;
                *oldest = {key, made, uses_};
            }
            return made;
        }
        void clear() { entries_.clear(); }
        std::size_t size() const { return entries_.size(); }

    private:
        using Key = std::array<std::uint32_t, 4>;
        struct Entry {
            Key key;
            std::shared_ptr<IMesh> mesh;
            std::uint64_t lastUse;
        };
        static Key keyOf(const Zirk_TextureBounds& bounds) {
            const float values[4] = {bounds.left, bounds.top, bounds.right, bounds.bottom};
            Key out{};
            std::memcpy(out.data(), values, sizeof(values));
            return out;
        }

        std::vector<Entry> entries_;
        std::uint64_t uses_ = 0;
    };

    // Empty when the back end came through SetRenderingBackend: the caller owns it then.
    std::shared_ptr<IRenderingBackend> ownedBackend;
    IRenderingBackend* backend = nullptr;
    std::shared_ptr<IEntity> entity;
    std::shared_ptr<ICamera> camera;
    MeshCache meshCache;
    // A deferred fence of the last submission, waited on before its flip runs.
    std::unique_ptr<IFence> pendingFence;
    // Keyed by the layer without keeping it alive; the textures live as long as this state.
    std::map<std::weak_ptr<SZKL_ClientLayerInfo>, LayerTextures, std::owner_less<std::weak_ptr<SZKL_ClientLayerInfo>>>
        layerTextures;
};

}  // namespace Zirk
