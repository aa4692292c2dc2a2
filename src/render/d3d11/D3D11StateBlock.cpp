/*
 * Captures the pipeline state bound on a device context into reference-holding ComRef fields and
 * binds it back when the block is destroyed. One generic capture and restore path serves all six
 * shader stages, driven by a table of context member-function pointers for each stage. The output
 * merger and the stages capture themselves in their own constructors. The block's constructor body
 * then reads the rasterizer and input assembler, and its destructor body binds those back before
 * the member destructors run.
 */
#include "render/d3d11/D3D11StateBlock.h"

#include <type_traits>

namespace Zirk {
namespace {

using win32::ID3D11DeviceContext;
using win32::UINT;

// A ComRef holds exactly one pointer, so an array of them is handed to the context as an array of pointers
// into which Get calls write new references (taken over as they are) and from which Set calls read.
template <class T>
T** slots(win32::ComRef<T>* refs) {
    // Without this guarantee the cast below would hand the context memory that does not line up as
    // one interface pointer per element.
    static_assert(sizeof(win32::ComRef<T>) == sizeof(T*) && std::is_standard_layout_v<win32::ComRef<T>>);
    return reinterpret_cast<T**>(refs);
}

// Only the six specializations below are defined, so asking for the table of any other shader type
// fails at link time.
template <class Shader>
const D3D11StateBlock::StageCalls<Shader>& stageCalls();

// Token pasting turns PS into PSGetShader, PSSetSamplers and so on. The table is a function-local
// static because ShaderStageState keeps only a reference to it, so it must outlive every block.
#define ZIRK_STAGE_CALLS(Prefix, Shader)                                                                          \
    template <>                                                                                               \
    const D3D11StateBlock::StageCalls<win32::Shader>& stageCalls<win32::Shader>() {                            \
        static const D3D11StateBlock::StageCalls<win32::Shader> calls{                                        \
            &ID3D11DeviceContext::Prefix##GetShader,          &ID3D11DeviceContext::Prefix##GetConstantBuffers, \
            &ID3D11DeviceContext::Prefix##GetShaderResources, &ID3D11DeviceContext::Prefix##GetSamplers,        \
            &ID3D11DeviceContext::Prefix##SetShader,          &ID3D11DeviceContext::Prefix##SetConstantBuffers, \
            &ID3D11DeviceContext::Prefix##SetShaderResources, &ID3D11DeviceContext::Prefix##SetSamplers};       \
        return calls;                                                                                         \
    }
ZIRK_STAGE_CALLS(PS, ID3D11PixelShader)
ZIRK_STAGE_CALLS(VS, ID3D11VertexShader)
ZIRK_STAGE_CALLS(HS, ID3D11HullShader)
ZIRK_STAGE_CALLS(GS, ID3D11GeometryShader)
ZIRK_STAGE_CALLS(DS, ID3D11DomainShader)
ZIRK_STAGE_CALLS(CS, ID3D11ComputeShader)
#undef ZIRK_STAGE_CALLS

}  // namespace

template <class Shader>
D3D11StateBlock::ShaderStageState<Shader>::ShaderStageState(ID3D11DeviceContext* context,
                                                            const StageCalls<Shader>& calls)
    : calls_(calls), context_(context) {
    // The count goes in as the array's capacity and comes back as the number of instances the
    // shader has. The clamp below keeps the later Set call within the array.
    classInstanceCount_ = kClassInstances;
    (context->*calls_.getShader)(shader_.ReleaseAndGetAddressOf(), slots(classInstances_), &classInstanceCount_);
    if (classInstanceCount_ > kClassInstances) classInstanceCount_ = kClassInstances;
    (context->*calls_.getConstantBuffers)(0, kConstantBuffers, slots(constantBuffers_));
    (context->*calls_.getShaderResources)(0, kShaderResources, slots(shaderResources_));
    (context->*calls_.getSamplers)(0, kSamplers, slots(samplers_));
}

template <class Shader>
D3D11StateBlock::ShaderStageState<Shader>::~ShaderStageState() {
    ID3D11DeviceContext* context = context_.Get();
    (context->*calls_.setShader)(shader_.Get(), slots(classInstances_), classInstanceCount_);
    (context->*calls_.setConstantBuffers)(0, kConstantBuffers, slots(constantBuffers_));
    (context->*calls_.setShaderResources)(0, kShaderResources, slots(shaderResources_));
    (context->*calls_.setSamplers)(0, kSamplers, slots(samplers_));
}

D3D11StateBlock::OutputMergerState::OutputMergerState(ID3D11DeviceContext* context) : context_(context) {
    // Empty slots come back null, and binding them back later unbinds those slots, so a target
    // slot the application left empty stays empty.
    context->OMGetRenderTargets(kRenderTargets, slots(renderTargets_), depthStencil_.ReleaseAndGetAddressOf());
    // A null blend state captured here is bound back as null, which the context treats as its
    // default blend.
    context->OMGetBlendState(blendState_.ReleaseAndGetAddressOf(), blendFactor_, &sampleMask_);
}

D3D11StateBlock::OutputMergerState::~OutputMergerState() {
    context_->OMSetRenderTargets(kRenderTargets, slots(renderTargets_), depthStencil_.Get());
    context_->OMSetBlendState(blendState_.Get(), blendFactor_, sampleMask_);
}

// Members are built in declaration order, not in the order of this list: the context reference
// first, then the output merger, then the stages from PS to CS. The rasterizer and input assembler
// are read afterwards, in the body.
D3D11StateBlock::D3D11StateBlock(ID3D11DeviceContext* context)
    : context_(context),
      outputMerger_(context),
      pixelStage_(context, stageCalls<win32::ID3D11PixelShader>()),
      vertexStage_(context, stageCalls<win32::ID3D11VertexShader>()),
      hullStage_(context, stageCalls<win32::ID3D11HullShader>()),
      geometryStage_(context, stageCalls<win32::ID3D11GeometryShader>()),
      domainStage_(context, stageCalls<win32::ID3D11DomainShader>()),
      computeStage_(context, stageCalls<win32::ID3D11ComputeShader>()) {
    // The count works the same way as the class instance count: capacity in, number bound out,
    // then clamped to the array.
    viewportCount_ = kViewports;
    context->RSGetViewports(&viewportCount_, viewports_);
    if (viewportCount_ > kViewports) viewportCount_ = kViewports;
    context->RSGetState(rasterizerState_.ReleaseAndGetAddressOf());
    context->IAGetInputLayout(inputLayout_.ReleaseAndGetAddressOf());
    context->IAGetVertexBuffers(0, kVertexBuffers, slots(vertexBuffers_), strides_, offsets_);
    context->IAGetIndexBuffer(indexBuffer_.ReleaseAndGetAddressOf(), &indexFormat_, &indexOffset_);
    context->IAGetPrimitiveTopology(&topology_);
}

D3D11StateBlock::~D3D11StateBlock() {
    // Viewports are bound back with exactly the captured count, so a context that had none bound
    // gets none again.
    context_->RSSetViewports(viewportCount_, viewports_);
    context_->RSSetState(rasterizerState_.Get());
    context_->IASetInputLayout(inputLayout_.Get());
    context_->IASetVertexBuffers(0, 1, slots(vertexBuffers_), strides_, offsets_);
    context_->IASetIndexBuffer(indexBuffer_.Get(), indexFormat_, indexOffset_);
    context_->IASetPrimitiveTopology(topology_);
    // The stages (CS first, PS last) and then the output merger bind and release themselves as they are
    // destroyed; the input assembler's references and the context go last.
}

}  // namespace Zirk
