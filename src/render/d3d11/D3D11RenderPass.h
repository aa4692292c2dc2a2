#pragma once
// The render passes of the Direct3D 11 back end.

#include "render/IRenderPass.h"
#include "render/d3d11/D3DCommon.h"

namespace Zirk {

class D3D11RenderPass : public IRenderPass, public Base_D3D {
public:
    // Takes the view over (it may be null: the pass then asks renderTargetView when drawing).
    D3D11RenderPass(std::shared_ptr<IRenderTarget> target, win32::ComRef<win32::ID3D11RenderTargetView> view);
    ~D3D11RenderPass() override;

    // A new reference to the view drawn into; null when there is none.
    virtual win32::ComRef<win32::ID3D11RenderTargetView> renderTargetView();

    // Binds the view and the pass's rasterizer state, clears when clearMode is 1 and walks the commands.
    // Throws when there is no view to draw into.
    void drawCommands(std::int32_t clearMode);

private:
    win32::ComRef<win32::ID3D11RenderTargetView> targetView_;
};

// The pass of a RenderTexture_D3D.
class D3D11RenderTexturePass : public D3D11RenderPass {
public:
    using D3D11RenderPass::D3D11RenderPass;

    // Draws, then with wantTiming answers a function that waits on a fence made right after the drawing.
    TimingFunction render(std::int32_t clearMode, bool wantTiming) override;
};

}  // namespace Zirk
