#include "d3d11/Objects.h"

#include <swraster/Raster.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace win32::d3d11 {

namespace {

using testing::D3D11MisuseKind;

constexpr const char* kCall = "DrawIndexed";

void refuse(const std::string& why) { recordMisuse(D3D11MisuseKind::DrawRefused, kCall, why); }

template <class Interface>
BYTE shaderIdOf(const ComRef<ID3D11DeviceChild>& shader) {
    // The stage setters accept only this stand-in's shaders of the stage's kind.
    return static_cast<ShaderImpl<Interface>*>(static_cast<Interface*>(shader.Get()))->shaderId();
}

// One subresource's bytes as the rasteriser reads them. A shared texture's bytes are copied out through the
// view's guard (a peer may cut the mapping short), and so is a texture that is also the target, since the
// rasteriser must not read what it writes.
class ImageSource {
public:
    bool load(TextureImpl& texture, UINT subresource, bool copy) {
        const Subresource& sub = texture.subresources()[subresource];
        const std::size_t bytes = std::size_t{sub.rowPitch} * sub.rows;
        image.width = sub.width;
        image.height = sub.height;
        image.rowPitch = sub.rowPitch;
        if (!copy && texture.sharedHandle == nullptr) {
            image.data = texture.storage->data() + sub.offset;
            return true;
        }
        copy_.resize(bytes);
        image.data = copy_.data();
        return texture.storage->read(sub.offset, copy_.data(), bytes);
    }
    swraster::Image image;

private:
    std::vector<BYTE> copy_;
};

swraster::Filter filterOf(D3D11_FILTER filter) {
    // Only the top level is read, so the mip filter does not matter; anisotropic filtering samples linearly.
    // A mix of point and linear minification/magnification is drawn linearly.
    // The minification (0x10) and magnification (0x4) bits; anisotropic filters have both set.
    return (static_cast<UINT>(filter) & 0x14) == 0 ? swraster::Filter::Point : swraster::Filter::Linear;
}

}  // namespace

// Every draw that DrawIndexed accepted arrives here, with the context's state checked (shaders, input layout,
// triangle list, index range, vertex buffer 0, a viewport, render target 0). The state is translated into
// the rasteriser's record; what the rasteriser refuses is listed and changes nothing.
void rasteriseDraw(const DrawCall& draw) {
    const PipelineState& s = draw.state;
    swraster::DrawCall call;

    const BYTE vertexShader = shaderIdOf<ID3D11VertexShader>(s.stages[VS].shader);
    const BYTE pixelShader = shaderIdOf<ID3D11PixelShader>(s.stages[PS].shader);
    if (vertexShader != pixelShader) {
        return refuse("vertex shader " + std::to_string(vertexShader) + " with pixel shader " +
                      std::to_string(pixelShader));
    }
    call.shader = static_cast<swraster::ShaderId>(vertexShader);

    // Render target 0, drawn in place, also in a shared texture's view: the view's guard repairs the faults of
    // a peer that cuts the object short under the draw, and the loss is reported after it.
    auto* rtv = static_cast<RenderTargetViewImpl*>(s.renderTargets[0].Get());
    TextureImpl* target = rtv->texture();
    const UINT targetSub = rtv->desc().Texture2D.MipSlice;
    const Subresource& sub = target->subresources()[targetSub];
    call.target.pixels = target->storage->data() + sub.offset;
    call.target.width = sub.width;
    call.target.height = sub.height;
    call.target.rowPitch = sub.rowPitch;
    call.target.format = static_cast<swraster::Format>(rtv->desc().Format);

    const D3D11_VIEWPORT& vp = s.viewports[0];
    call.viewport = {vp.TopLeftX, vp.TopLeftY, vp.Width, vp.Height, vp.MinDepth, vp.MaxDepth};

    // No rasterizer state: solid, back faces culled, clockwise front faces, no scissor.
    if (s.rasterizerState) {
        const auto& r = static_cast<RasterizerStateImpl*>(s.rasterizerState.Get())->desc();
        if (r.FillMode != D3D11_FILL_SOLID) return refuse("fill mode " + std::to_string(r.FillMode) + " not drawn");
        call.rasterizer.cull = static_cast<swraster::CullMode>(r.CullMode);
        call.rasterizer.frontCounterClockwise = r.FrontCounterClockwise != 0;
        call.rasterizer.scissorEnable = r.ScissorEnable != 0;
    }
    const D3D11_RECT& scissor = s.scissors[0];
    call.rasterizer.scissor = {scissor.left, scissor.top, scissor.right, scissor.bottom};

    swraster::BlendState blend;
    if (s.blendState) {
        const auto& b = static_cast<BlendStateImpl*>(s.blendState.Get())->desc().RenderTarget[0];
        blend.enable = b.BlendEnable != 0;
        blend.src = static_cast<swraster::Blend>(b.SrcBlend);
        blend.dest = static_cast<swraster::Blend>(b.DestBlend);
        blend.op = static_cast<swraster::BlendOp>(b.BlendOp);
        blend.srcAlpha = static_cast<swraster::Blend>(b.SrcBlendAlpha);
        blend.destAlpha = static_cast<swraster::Blend>(b.DestBlendAlpha);
        blend.opAlpha = static_cast<swraster::BlendOp>(b.BlendOpAlpha);
        blend.writeMask = b.RenderTargetWriteMask;
        for (int i = 0; i < 4; ++i) blend.blendFactor[i] = s.blendFactor[i];
        call.blend = &blend;
    }

    // Buffers live in this process's memory; only textures are ever shared.
    auto* vertices = bufferOf(s.vertexBuffers[0].Get());
    call.vertices.data = vertices->storage->data();
    call.vertices.size = vertices->storage->size();
    call.vertices.stride = s.strides[0];
    call.vertices.offset = s.offsets[0];

    // Indices from the bound offset, widened to 32 bits (the offset need not be aligned).
    auto* indexBuffer = bufferOf(s.indexBuffer.Get());
    const BYTE* indexBytes = indexBuffer->storage->data() + s.indexOffset;
    const std::size_t indexSize = s.indexFormat == DXGI_FORMAT_R16_UINT ? 2 : 4;
    std::vector<std::uint32_t> indices((indexBuffer->storage->size() - s.indexOffset) / indexSize);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (indexSize == 2) {
            std::uint16_t index;
            std::memcpy(&index, indexBytes + i * 2, 2);
            indices[i] = index;
        } else {
            std::memcpy(&indices[i], indexBytes + i * 4, 4);
        }
    }
    call.indices.data = indices.data();
    call.indices.count = indices.size();
    call.indices.indexCount = draw.indexCount;
    call.indices.startIndex = draw.startIndex;
    call.indices.baseVertex = draw.baseVertex;

    if (const auto& constants = s.stages[VS].constantBuffers[0]) {
        auto* buffer = bufferOf(constants.Get());
        call.constants.data = buffer->storage->data();
        call.constants.size = buffer->storage->size();
    }

    swraster::TextureView texture;
    ImageSource faces[6];
    if (const auto& view = s.stages[PS].resources[0]) {
        auto* srv = static_cast<ShaderResourceViewImpl*>(view.Get());
        TextureImpl* source = srv->texture();
        const auto& d = srv->desc();
        const UINT mips = source->desc().MipLevels;
        UINT mip = 0, firstSlice = 0, slices = 1;
        switch (d.ViewDimension) {
        case D3D11_SRV_DIMENSION_TEXTURECUBE:
            mip = d.TextureCube.MostDetailedMip;
            slices = 6;
            texture.cube = true;
            break;
        case D3D11_SRV_DIMENSION_TEXTURE2DARRAY:
            mip = d.Texture2DArray.MostDetailedMip;
            firstSlice = d.Texture2DArray.FirstArraySlice;
            break;
        default:
            mip = d.Texture2D.MostDetailedMip;
            break;
        }
        texture.format = static_cast<swraster::Format>(d.Format);
        for (UINT face = 0; face < slices; ++face) {
            if (!faces[face].load(*source, (firstSlice + face) * mips + mip, source == target))
                return refuse("shared texture cut short by a peer");
            texture.faces[face] = faces[face].image;
        }
        call.texture = &texture;
    }

    // No sampler: Direct3D's default, linear filtering with clamped addressing.
    if (const auto& sampler = s.stages[PS].samplers[0]) {
        const auto& d = static_cast<SamplerStateImpl*>(sampler.Get())->desc();
        call.sampler.filter = filterOf(d.Filter);
        call.sampler.addressU = static_cast<swraster::AddressMode>(d.AddressU);
        call.sampler.addressV = static_cast<swraster::AddressMode>(d.AddressV);
    }

    if (swraster::draw(call) == swraster::DrawResult::InvalidCall)
        return refuse("state the rasteriser does not draw (formats, modes or shader)");
    if (!target->storage->intact()) refuse("shared texture cut short by a peer");
}

}  // namespace win32::d3d11
