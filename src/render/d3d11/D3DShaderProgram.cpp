/*
 * Maps each Shader value to a pair of static vertex and pixel bytecode blobs, and turns such a
 * pair into device objects. builtInShader range-checks the value and indexes two parallel tables.
 * D3DShaderProgram creates a vertex shader, a pixel shader and an input layout from the pair,
 * throwing on the first one that fails, and SetActive binds all three on the context.
 */
#include "render/d3d11/D3DShaderProgram.h"

#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/SystemUtils.h"
#include "platform/d3d11/ShaderBlob.h"

#include <cstdint>
#include <iterator>

namespace Zirk {

namespace {

using win32::d3d11::ShaderBlob;
using win32::d3d11::ShaderStage;
using win32::d3d11::makeShaderBlob;

// This is the bound that builtInShader checks and the length of both blob tables. The entry at
// index i of one table pairs with index i of the other.
constexpr int kShaderCount = 6;

// Static storage: the back end keys its programs by the vertex blob's address, so it must never move.
constexpr ShaderBlob kVertexBlobs[kShaderCount] = {
    makeShaderBlob(ShaderStage::Vertex, 0), makeShaderBlob(ShaderStage::Vertex, 1),
    makeShaderBlob(ShaderStage::Vertex, 2), makeShaderBlob(ShaderStage::Vertex, 3),
    makeShaderBlob(ShaderStage::Vertex, 4), makeShaderBlob(ShaderStage::Vertex, 5),
};
constexpr ShaderBlob kPixelBlobs[kShaderCount] = {
    makeShaderBlob(ShaderStage::Pixel, 0), makeShaderBlob(ShaderStage::Pixel, 1),
    makeShaderBlob(ShaderStage::Pixel, 2), makeShaderBlob(ShaderStage::Pixel, 3),
    makeShaderBlob(ShaderStage::Pixel, 4), makeShaderBlob(ShaderStage::Pixel, 5),
};

// Vertex, field by field, in input slot 0.
constexpr win32::D3D11_INPUT_ELEMENT_DESC kVertexLayout[] = {
    {"POSITION", 0, win32::DXGI_FORMAT_R32G32B32_FLOAT, 0, win32::D3D11_APPEND_ALIGNED_ELEMENT,
     win32::D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 0, win32::DXGI_FORMAT_R32G32_FLOAT, 0, win32::D3D11_APPEND_ALIGNED_ELEMENT,
     win32::D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 1, win32::DXGI_FORMAT_R32G32_FLOAT, 0, win32::D3D11_APPEND_ALIGNED_ELEMENT,
     win32::D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 2, win32::DXGI_FORMAT_R32G32_FLOAT, 0, win32::D3D11_APPEND_ALIGNED_ELEMENT,
     win32::D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 3, win32::DXGI_FORMAT_R32_FLOAT, 0, win32::D3D11_APPEND_ALIGNED_ELEMENT,
     win32::D3D11_INPUT_PER_VERTEX_DATA, 0},
};

// A call that succeeded but handed out nothing counts as a failure too; the text stays that of what the
// call answered.
bool failed(win32::HRESULT hr, const void* made) { return hr < 0 || made == nullptr; }

}  // namespace

BuiltInShader builtInShader(Shader shader) {
    // The cast comes first so that any out-of-range enum value, negative or too large, is caught:
    // 6 or -1 throws, while 0 to 5 index the tables.
    const auto value = static_cast<std::int32_t>(shader);
    // The number, not the enum's text form.
    if (value < 0 || value >= kShaderCount) makeErrorStream("Invalid shader: ") << value;
    return BuiltInShader{{kVertexBlobs[value].data(), kVertexBlobs[value].size()},
                         {kPixelBlobs[value].data(), kPixelBlobs[value].size()}};
}

D3DShaderProgram::D3DShaderProgram(win32::ID3D11Device* device, win32::ID3D11DeviceContext* context,
                                   const BuiltInShader& code)
    : device_(device), context_(context) {
    auto hr = device_->CreateVertexShader(code.vertex.data, code.vertex.length, nullptr,
                                          vertexShader_.ReleaseAndGetAddressOf());
    // The steps run in order and the first failure throws. If the pixel shader then fails, the
    // vertex shader already made is released by its ComRef as the partly built object is unwound.
    if (failed(hr, vertexShader_.Get())) makeErrorStream("Unable to create vertex shader: ") << hresultText(hr);

    hr = device_->CreatePixelShader(code.pixel.data, code.pixel.length, nullptr, pixelShader_.ReleaseAndGetAddressOf());
    if (failed(hr, pixelShader_.Get())) makeErrorStream("Unable to create pixel shader: ") << hresultText(hr);

    // The layout is checked against the vertex bytecode's input signature. With append-aligned
    // offsets the fields land at byte 0 (POSITION, 12 bytes), at 12, 20 and 28 (the three
    // two-float TEXCOORDs) and at 36 (one float), 40 bytes per vertex.
    hr = device_->CreateInputLayout(kVertexLayout, static_cast<win32::UINT>(std::size(kVertexLayout)), code.vertex.data,
                                    code.vertex.length, inputLayout_.ReleaseAndGetAddressOf());
    if (failed(hr, inputLayout_.Get())) makeErrorStream("Unable to create input layout: ") << hresultText(hr);
}

void D3DShaderProgram::SetActive() {
    if (!vertexShader_ || !pixelShader_ || !inputLayout_) makeErrorStream("SetActive on invalid shader");
    // No class instances are passed: the built-in shaders are bound without dynamic linkage.
    context_->VSSetShader(vertexShader_.Get(), nullptr, 0);
    context_->PSSetShader(pixelShader_.Get(), nullptr, 0);
    context_->IASetInputLayout(inputLayout_.Get());
}

}  // namespace Zirk
