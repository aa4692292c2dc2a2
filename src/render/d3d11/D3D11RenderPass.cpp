#include "render/d3d11/D3D11RenderPass.h"

#include "render/IRenderTarget.h"
#include "render/d3d11/Backend_D3D.h"

#include <stdexcept>

namespace Zirk {

D3D11RenderPass::D3D11RenderPass(std::shared_ptr<IRenderTarget> target,
                                 win32::ComRef<win32::ID3D11RenderTargetView> view)
    : IRenderPass(target), Base_D3D(d3dBackendOf(*target)), targetView_(std::move(view)) {}
D3D11RenderPass::~D3D11RenderPass() = default;
win32::ComRef<win32::ID3D11RenderTargetView> D3D11RenderPass::renderTargetView() { return targetView_; }
void D3D11RenderPass::drawCommands(std::int32_t) { throw std::logic_error("D3D11RenderPass: not built yet"); }
IRenderPass::TimingFunction D3D11RenderTexturePass::render(std::int32_t, bool) {
    throw std::logic_error("D3D11RenderTexturePass: not built yet");
}

}  // namespace Zirk
