#pragma once
// D3D11StateBlock: the pipeline state an application has bound on its device context, captured when the
// block is made and bound again when it is destroyed. The renderer draws into the application's own
// context between the application's draws; a block around that drawing leaves the application's pipeline
// as it was. While it exists the block holds a reference to every object it captured, so objects the
// application releases meanwhile are still there to bind back.
//
// Captured: the output merger (8 render targets, depth-stencil view, blend state, factor and mask), all six
// shader stages (shader with its class instances, 14 constant buffers, 128 views, 16 samplers), the
// viewports, the rasterizer state, and the input assembler (layout, 32 vertex buffers, index buffer,
// topology). Vertex buffers are bound back in slot 0 only, the one slot the renderer uses. Not captured:
// scissor rectangles, depth-stencil state, unordered-access views, stream output and predication, none of
// which the renderer changes.

#include "platform/d3d11/ComRef.h"
#include "platform/d3d11/D3D11.h"

namespace Zirk {

class D3D11StateBlock {
public:
    // Captures the state bound on context, which must not be null.
    explicit D3D11StateBlock(win32::ID3D11DeviceContext* context);
    // Binds the captured state again, then releases every reference the block holds. Never throws.
    ~D3D11StateBlock();
    D3D11StateBlock(const D3D11StateBlock&) = delete;
    D3D11StateBlock& operator=(const D3D11StateBlock&) = delete;

    static constexpr win32::UINT kViewports = 16;
    static constexpr win32::UINT kVertexBuffers = 32;
    static constexpr win32::UINT kRenderTargets = 8;
    static constexpr win32::UINT kClassInstances = 256;
    static constexpr win32::UINT kConstantBuffers = 14;
    static constexpr win32::UINT kShaderResources = 128;
    static constexpr win32::UINT kSamplers = 16;

    // The eight calls of one shader stage on the context; one table per stage.
    template <class Shader>
    struct StageCalls {
        void (win32::ID3D11DeviceContext::*getShader)(Shader**, win32::ID3D11ClassInstance**, win32::UINT*);
        void (win32::ID3D11DeviceContext::*getConstantBuffers)(win32::UINT, win32::UINT, win32::ID3D11Buffer**);
        void (win32::ID3D11DeviceContext::*getShaderResources)(win32::UINT, win32::UINT,
                                                                win32::ID3D11ShaderResourceView**);
        void (win32::ID3D11DeviceContext::*getSamplers)(win32::UINT, win32::UINT, win32::ID3D11SamplerState**);
        void (win32::ID3D11DeviceContext::*setShader)(Shader*, win32::ID3D11ClassInstance* const*, win32::UINT);
        void (win32::ID3D11DeviceContext::*setConstantBuffers)(win32::UINT, win32::UINT,
                                                                win32::ID3D11Buffer* const*);
        void (win32::ID3D11DeviceContext::*setShaderResources)(win32::UINT, win32::UINT,
                                                                win32::ID3D11ShaderResourceView* const*);
        void (win32::ID3D11DeviceContext::*setSamplers)(win32::UINT, win32::UINT, win32::ID3D11SamplerState* const*);
    };

private:
    // One shader stage: captured when made, bound again and released when destroyed. Members are
    // released in the reverse of their order here: samplers, views, buffers, class instances, shader,
    // context.
    template <class Shader>
    class ShaderStageState {
    public:
        ShaderStageState(win32::ID3D11DeviceContext* context, const StageCalls<Shader>& calls);
        ~ShaderStageState();
        ShaderStageState(const ShaderStageState&) = delete;
        ShaderStageState& operator=(const ShaderStageState&) = delete;

    private:
        const StageCalls<Shader>& calls_;
        win32::ComRef<win32::ID3D11DeviceContext> context_;
        win32::ComRef<Shader> shader_;
        win32::ComRef<win32::ID3D11ClassInstance> classInstances_[kClassInstances];
        win32::ComRef<win32::ID3D11Buffer> constantBuffers_[kConstantBuffers];
        win32::UINT classInstanceCount_ = kClassInstances;
        win32::ComRef<win32::ID3D11ShaderResourceView> shaderResources_[kShaderResources];
        win32::ComRef<win32::ID3D11SamplerState> samplers_[kSamplers];
    };

    class OutputMergerState {
    public:
        explicit OutputMergerState(win32::ID3D11DeviceContext* context);
        ~OutputMergerState();
        OutputMergerState(const OutputMergerState&) = delete;
        OutputMergerState& operator=(const OutputMergerState&) = delete;

    private:
        win32::ComRef<win32::ID3D11DeviceContext> context_;
        win32::ComRef<win32::ID3D11RenderTargetView> renderTargets_[kRenderTargets];
        win32::ComRef<win32::ID3D11DepthStencilView> depthStencil_;
        win32::ComRef<win32::ID3D11BlendState> blendState_;
        win32::FLOAT blendFactor_[4] = {1, 1, 1, 1};
        win32::UINT sampleMask_ = 0xffffffffu;
    };

    win32::ComRef<win32::ID3D11DeviceContext> context_;
    win32::UINT viewportCount_ = 0;
    win32::D3D11_VIEWPORT viewports_[kViewports]{};
    win32::ComRef<win32::ID3D11RasterizerState> rasterizerState_;
    win32::ComRef<win32::ID3D11InputLayout> inputLayout_;
    win32::ComRef<win32::ID3D11Buffer> vertexBuffers_[kVertexBuffers];
    win32::UINT strides_[kVertexBuffers]{};
    win32::UINT offsets_[kVertexBuffers]{};
    win32::ComRef<win32::ID3D11Buffer> indexBuffer_;
    win32::DXGI_FORMAT indexFormat_{};
    win32::UINT indexOffset_ = 0;
    win32::D3D11_PRIMITIVE_TOPOLOGY topology_{};
    OutputMergerState outputMerger_;
    // Captured in this order, so restored (destroyed) in the reverse: CS, DS, GS, HS, VS, PS.
    ShaderStageState<win32::ID3D11PixelShader> pixelStage_;
    ShaderStageState<win32::ID3D11VertexShader> vertexStage_;
    ShaderStageState<win32::ID3D11HullShader> hullStage_;
    ShaderStageState<win32::ID3D11GeometryShader> geometryStage_;
    ShaderStageState<win32::ID3D11DomainShader> domainStage_;
    ShaderStageState<win32::ID3D11ComputeShader> computeStage_;
};

}  // namespace Zirk
