#pragma once
// The "bytecode" the software device accepts: not compiled code but a 16-byte tag naming one of its
// built-in shaders (docs/platform.md, "Shader bytecode"). Anything else is refused with E_INVALIDARG.
//
//   bytes 0-3   magic "ZSHD"
//   bytes 4-5   version 1, little-endian
//   byte  6     stage: 0 vertex, 1 pixel, 2 geometry, 3 hull, 4 domain, 5 compute
//   byte  7     shader id 0..5
//   bytes 8-15  zero

#include "platform/Win32Types.h"

#include <array>
#include <cstddef>
#include <optional>

namespace win32::d3d11 {

enum class ShaderStage : BYTE { Vertex = 0, Pixel = 1, Geometry = 2, Hull = 3, Domain = 4, Compute = 5 };

constexpr std::size_t kShaderBlobSize = 16;
constexpr BYTE kShaderIdCount = 6;

using ShaderBlob = std::array<BYTE, kShaderBlobSize>;

constexpr ShaderBlob makeShaderBlob(ShaderStage stage, BYTE shaderId) {
    return ShaderBlob{'Z', 'S', 'H', 'D', 1, 0, static_cast<BYTE>(stage), shaderId, 0, 0, 0, 0, 0, 0, 0, 0};
}

struct ShaderTag {
    ShaderStage stage;
    BYTE shaderId;
};

// The tag of a well-formed blob; empty for anything else (null, wrong length, magic, version, stage, id
// or a reserved byte that is not zero).
std::optional<ShaderTag> readShaderBlob(const void* bytecode, std::size_t length);

}  // namespace win32::d3d11
