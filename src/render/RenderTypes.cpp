/*
 * Turns Shader and SharedTextureAccess values into printable names by looking each value up, by
 * its integer value, in a table of names.
 */
#include "render/RenderTypes.h"

#include <array>

namespace Zirk {
namespace {

template <std::size_t N>
std::string enumName(const char* typeName, const std::array<const char*, N>& names, std::int32_t value) {
    // For example, Shader value 1 gives "Zirk::Shader::Skybox", while 9 or -1 fall outside the
    // table and give "Zirk::Shader(9)" or "Zirk::Shader(-1)".
    if (value >= 0 && static_cast<std::size_t>(value) < N) return std::string(typeName) + "::" + names[value];
    return std::string(typeName) + "(" + std::to_string(value) + ")";
}

constexpr std::array<const char*, 6> kShaderNames = {"ChromaticAberration", "Skybox", "PureTexture",
                                                     "PureColor",           "Text",   "Chaperone"};
constexpr std::array<const char*, 4> kAccessNames = {"None", "Read", "Write", "ReadWrite"};

}  // namespace

std::string shaderName(Shader shader) {
    return enumName("Zirk::Shader", kShaderNames, static_cast<std::int32_t>(shader));
}

std::string sharedTextureAccessName(SharedTextureAccess access) {
    return enumName("Zirk::SharedTextureAccess", kAccessNames, static_cast<std::int32_t>(access));
}

}  // namespace Zirk
