/*
 * Recognises a shader blob of exactly kShaderBlobSize bytes and returns its stage and shader id,
 * or nullopt when any byte departs from the expected layout.
 */
#include "platform/d3d11/ShaderBlob.h"

namespace win32::d3d11 {

std::optional<ShaderTag> readShaderBlob(const void* bytecode, std::size_t length) {
    if (bytecode == nullptr || length != kShaderBlobSize) return std::nullopt;
    const auto* b = static_cast<const BYTE*>(bytecode);
    if (b[0] != 'Z' || b[1] != 'S' || b[2] != 'H' || b[3] != 'D' || b[4] != 1 || b[5] != 0) return std::nullopt;
    if (b[6] > static_cast<BYTE>(ShaderStage::Compute) || b[7] >= kShaderIdCount) return std::nullopt;
    // Every byte after the eight header bytes must be zero.
    for (std::size_t i = 8; i < kShaderBlobSize; ++i)
        if (b[i] != 0) return std::nullopt;
    return ShaderTag{static_cast<ShaderStage>(b[6]), b[7]};
}

}  // namespace win32::d3d11
