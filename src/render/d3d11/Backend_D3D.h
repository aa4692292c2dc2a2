#pragma once
// Zirk::Backend_D3D: the Direct3D 11 back end. It draws with one ID3D11Device and that device's immediate
// context, either the application's (made from an application texture) or one of its own (made for a GPU
// adapter). Everything runs on the caller's thread; the back end takes no lock.

#include "render/IRenderingBackend.h"
#include "render/d3d11/D3DCommon.h"
#include "render/d3d11/D3D11StateBlock.h"
#include "platform/d3d11/Dxgi.h"
#include "RuntimeCommon/NotNull.h"

#include <map>
#include <memory>

namespace Zirk {

class D3DShaderProgram;

class Backend_D3D : public IRenderingBackend {
public:
    // Takes the device over; a null device throws the NotNull error.
    Backend_D3D(RenderingBackendDesc desc, win32::ComRef<win32::ID3D11Device> device);
    // Releases the blend states, the context, the shader programs, a state block still held (which puts
    // the application's state back), the probed interfaces and then the device.
    ~Backend_D3D() override;

    void* device() override;
    // Asked of DXGI once; a failure throws and the next call asks again.
    AdapterId adapterId() override;
    void CacheState() override;
    void RestoreState() override;
    // A Fence_D3D_11_4 when the device and context offer it, else a Fence_D3D; empty (after an error line)
    // when no fence could be made.
    std::unique_ptr<IFence> createFence() override;
    std::shared_ptr<ITexture> createTexture() override;
    std::shared_ptr<ITexture> createTextureFromPointer(const Zirk_CompositorTexture& texture) override;
    std::shared_ptr<IRenderTexture> createRenderTexture(std::int32_t width, std::int32_t height,
                                                        SharedTextureAccess access) override;
    std::shared_ptr<IRenderTexture> openSharedRenderTexture(const SharedTextureInfo& info,
                                                            SharedTextureAccess access) override;
    std::shared_ptr<IEntity> createEntity() override;
    std::shared_ptr<IMesh> createMesh(std::vector<Vertex> vertices, std::vector<std::uint32_t> indices) override;
    bool firstReservedQuery() override;
    bool secondReservedQuery() override;
    std::shared_ptr<IRenderTarget> getBackbuffer() override;

    // The optional interfaces, probed once each (a debug line when absent); null when absent. Never throw.
    win32::ID3D11Device5* queryDevice5();
    win32::ID3D11DeviceContext4* queryContext4();

    // Makes the built-in program of `shader` on first use and binds it; a value outside the six throws
    // "Invalid shader: <value>".
    void selectShader(Shader shader);

    // Made by the first entity drawn with alpha blending, then reused.
    win32::ComRef<win32::ID3D11BlendState> alphaBlendState;

    // The state every pass draws with: no culling and no scissor test, so the application's rasterizer
    // state cannot blank or crop what the renderer draws. Made on first use.
    win32::ID3D11RasterizerState* passRasterizerState();

    win32::ID3D11Device* d3dDevice() const { return device_.Get(); }
    win32::ID3D11DeviceContext* d3dContext() const { return context_.Get(); }

private:
    // Never null: checked when the back end is made.
    win32::ComRef<win32::ID3D11Device> device_;
    win32::ComRef<win32::ID3D11DeviceContext> context_;
    std::unique_ptr<D3D11StateBlock> stateBlock_;
    Util::Optional<win32::ComRef<win32::ID3D11Device5>> device5_;
    Util::Optional<win32::ComRef<win32::ID3D11DeviceContext4>> context4_;
    Util::Optional<AdapterId> cachedAdapterId_;
    win32::ComRef<win32::ID3D11RasterizerState> passRasterizerState_;
    // Keyed by the address of the program's vertex-shader bytecode.
    std::map<const void*, std::unique_ptr<D3DShaderProgram>> shaderPrograms_;
};

// The back end the system makes: no window of its own.
class Backend_D3D_NoDisplay : public Backend_D3D {
public:
    // On the device of the application's texture. The record must be a Direct3D one (the compositor-texture
    // cast's error) with a texture ("Null texture passed to Backend_D3D_NoDisplay").
    explicit Backend_D3D_NoDisplay(const Zirk_CompositorTexture& texture);
    // On a device of its own on the adapter with that identity, or on the default adapter (after a warning)
    // when no adapter has it.
    explicit Backend_D3D_NoDisplay(const AdapterId& adapter);
    ~Backend_D3D_NoDisplay() override;
    std::shared_ptr<IRenderTarget> getBackbuffer() override;
};

// The adapter with that identity; null (after a log line) when none has it or DXGI fails.
win32::ComRef<win32::IDXGIAdapter> findAdapterByLuid(const AdapterId& id);
// A device on `adapter`, or on the default adapter when it is null. Throws "D3D11CreateDevice: ...".
win32::ComRef<win32::ID3D11Device> createD3D11Device(win32::IDXGIAdapter* adapter);

}  // namespace Zirk
