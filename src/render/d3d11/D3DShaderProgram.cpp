#include "render/d3d11/D3DShaderProgram.h"

#include <stdexcept>

namespace Zirk {

BuiltInShader builtInShader(Shader) { throw std::logic_error("builtInShader: not built yet"); }

D3DShaderProgram::D3DShaderProgram(win32::ID3D11Device* device, win32::ID3D11DeviceContext* context,
                                   const BuiltInShader&)
    : device_(device), context_(context) {
    throw std::logic_error("D3DShaderProgram: not built yet");
}

void D3DShaderProgram::SetActive() { throw std::logic_error("D3DShaderProgram: not built yet"); }

}  // namespace Zirk
