#pragma once
// SharedTextureInfo: what another process needs to open a shared render texture. The back end that makes the
// texture writes it (a Direct3D 11 texture: its shared handle in bytes 0 to 7, zeros after); the compositor
// client copies all 128 bytes unchanged into the layer block.

#include <array>
#include <cstdint>

namespace Zirk {

struct SharedTextureInfo {
    std::array<std::uint8_t, 128> bytes{};
};

static_assert(sizeof(SharedTextureInfo) == 128);

}  // namespace Zirk
