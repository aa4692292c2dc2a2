#pragma once
// The built-in shader programs of the Direct3D 11 back end: one vertex and pixel shader pair per
// Zirk::Shader value, with the input layout of Vertex. The software device takes tagged blobs as its
// bytecode (platform/d3d11/ShaderBlob.h).

#include "render/RenderTypes.h"
#include "platform/d3d11/ComRef.h"
#include "platform/d3d11/D3D11.h"

#include <cstddef>

namespace Zirk {

struct ShaderBytecode {
    const void* data;
    std::size_t length;
};

struct BuiltInShader {
    ShaderBytecode vertex;
    ShaderBytecode pixel;
};

// The pair of `shader`; throws "Invalid shader: <value>" for a value outside the six. The vertex
// bytecode's address is the same on every call.
BuiltInShader builtInShader(Shader shader);

class D3DShaderProgram {
public:
    // Throws "Unable to create vertex shader: ...", "Unable to create pixel shader: ..." or "Unable to
    // create input layout: ..." with the HRESULT text.
    D3DShaderProgram(win32::ID3D11Device* device, win32::ID3D11DeviceContext* context, const BuiltInShader& code);
    D3DShaderProgram(const D3DShaderProgram&) = delete;
    D3DShaderProgram& operator=(const D3DShaderProgram&) = delete;

    // Binds the vertex shader, the pixel shader and the input layout, in that order. Throws "SetActive on
    // invalid shader" when one is missing.
    void SetActive();

private:
    win32::ComRef<win32::ID3D11VertexShader> vertexShader_;
    win32::ComRef<win32::ID3D11PixelShader> pixelShader_;
    win32::ComRef<win32::ID3D11InputLayout> inputLayout_;
    win32::ID3D11Device* device_;
    win32::ID3D11DeviceContext* context_;
};

}  // namespace Zirk
