/*
 * Implements the Direct3D 11 back end on one device and that device's immediate context. The
 * no-display constructors get the device either from the application's texture or by adapter
 * identity, and every factory hands its object a shared pointer to the back end. Optional
 * interfaces, the adapter identity, the rasterizer state and each shader program are made lazily
 * and then cached. CacheState and RestoreState must alternate, saving the application's pipeline
 * state around the library's drawing and binding it back afterwards.
 */
#include "render/d3d11/Backend_D3D.h"

#include "render/common/CompositorTextureCheck.h"
#include "render/d3d11/D3D11RenderPass.h"
#include "render/d3d11/D3DShaderProgram.h"
#include "render/d3d11/Entity_D3D.h"
#include "render/d3d11/Fence_D3D.h"
#include "render/d3d11/Texture_D3D.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

#include <utility>

namespace Zirk {

// An HRESULT below zero is a failure. The error names the call, followed by the decoded result.
void throwIfFailed(std::int32_t hr, const char* call) {
    if (hr < 0) makeErrorStream(call) << ": " << hresultText(hr);
}

Base_D3D::Base_D3D(const Backend_D3D& backend) : d3dDevice(backend.d3dDevice()), d3dContext(backend.d3dContext()) {}

Backend_D3D& Base_D3D::d3dBackendOf(const IBase& object) {
    // Every object with a Base_D3D part is made by a Backend_D3D, through a constructor that takes one.
    return static_cast<Backend_D3D&>(*object.backend.get());
}

namespace {

// GetImmediateContext adds a reference, which the ComRef takes over. The null test keeps a null
// device from being called.
win32::ComRef<win32::ID3D11DeviceContext> immediateContextOf(const win32::ComRef<win32::ID3D11Device>& device) {
    win32::ComRef<win32::ID3D11DeviceContext> context;
    if (device) device->GetImmediateContext(context.ReleaseAndGetAddressOf());
    return context;
}

// First checks that the record is a Direct3D one, then asks the application's texture for its
// device. GetDevice returns an added reference, so the back end holds its own reference to the
// application's device.
win32::ComRef<win32::ID3D11Device> deviceOfTexture(const Zirk_CompositorTexture& record) {
    const auto& texture = compositorTextureCast<Zirk_DX11Texture>(record);
    if (!texture.texture) makeErrorStream("Null texture passed to Backend_D3D_NoDisplay");
    win32::ComRef<win32::ID3D11Device> device;
    static_cast<win32::ID3D11Texture2D*>(texture.texture)->GetDevice(device.ReleaseAndGetAddressOf());
    return device;
}

// When no adapter matches, findAdapterByLuid answers null and createD3D11Device falls back to the
// default hardware adapter.
win32::ComRef<win32::ID3D11Device> deviceOnAdapter(const AdapterId& id) {
    const auto adapter = findAdapterByLuid(id);
    return createD3D11Device(adapter.Get());
}

RenderingBackendDesc noWindow() { return RenderingBackendDesc{Zirk_GraphicsAPI_DirectX, nullptr}; }

}  // namespace

// device_ is declared before context_, so the device is checked for null before its immediate
// context is asked for.
Backend_D3D::Backend_D3D(RenderingBackendDesc desc, win32::ComRef<win32::ID3D11Device> device)
    : IRenderingBackend(std::move(desc)),
      device_(NotNull<win32::ComRef<win32::ID3D11Device>>::check(std::move(device))),
      context_(NotNull<win32::ComRef<win32::ID3D11DeviceContext>>::check(immediateContextOf(device_))) {}

Backend_D3D::~Backend_D3D() {
    alphaBlendState.Reset();
    passRasterizerState_.Reset();
    // The state block holds a context reference of its own, to bind the application's state back.
    context_.Reset();
    shaderPrograms_.clear();
    stateBlock_.reset();
    context4_.reset();
    device5_.reset();
}

void* Backend_D3D::device() { return d3dDevice(); }

AdapterId Backend_D3D::adapterId() {
    if (cachedAdapterId_.engaged()) return *cachedAdapterId_;
    win32::HRESULT hr = win32::S_OK;
    auto dxgiDevice = device_.As<win32::IDXGIDevice>(&hr);
    throwIfFailed(hr, "QueryInterface");
    NotNull<win32::ComRef<win32::IDXGIDevice>> checkedDevice(std::move(dxgiDevice));
    win32::ComRef<win32::IDXGIAdapter> adapter;
    throwIfFailed(checkedDevice->GetAdapter(adapter.ReleaseAndGetAddressOf()), "GetAdapter");
    NotNull<win32::ComRef<win32::IDXGIAdapter>> checkedAdapter(std::move(adapter));
    win32::DXGI_ADAPTER_DESC desc{};
    throwIfFailed(checkedAdapter->GetDesc(&desc), "GetDesc");
    cachedAdapterId_ = AdapterId(desc.AdapterLuid);
    return *cachedAdapterId_;
}

void Backend_D3D::CacheState() {
    // Captures the context's current state. Blocks never nest: a second CacheState without a
    // RestoreState in between throws.
    if (stateBlock_) makeErrorStream("CacheState called with existing cache");
    stateBlock_ = std::make_unique<D3D11StateBlock>(d3dContext());
}

void Backend_D3D::RestoreState() {
    if (!stateBlock_) makeErrorStream("RestoreState called with no cache");
    // Destroying the block binds the captured state again.
    auto block = std::move(stateBlock_);
    block.reset();
}

win32::ID3D11Device5* Backend_D3D::queryDevice5() {
    // The Optional records that the probe happened; it holds an empty ComRef when the interface is
    // missing, so a device without it is asked only once.
    if (!device5_.engaged()) {
        win32::HRESULT hr = win32::S_OK;
        auto device5 = device_.As<win32::ID3D11Device5>(&hr);
        if (hr < 0 || !device5) {
            LogLine(LogSeverity::Debug, "ID3D11Device5 not available ") << hresultText(hr);
            device5.Reset();
        }
        device5_ = std::move(device5);
    }
    // Get on the empty ComRef gives the null that means absent.
    return device5_->Get();
}

win32::ID3D11DeviceContext4* Backend_D3D::queryContext4() {
    if (!context4_.engaged()) {
        win32::HRESULT hr = win32::S_OK;
        auto context4 = context_.As<win32::ID3D11DeviceContext4>(&hr);
        if (hr < 0 || !context4) {
            LogLine(LogSeverity::Debug, "ID3D11DeviceContext4 not available ") << hresultText(hr);
            context4.Reset();
        }
        context4_ = std::move(context4);
    }
    return context4_->Get();
}

std::unique_ptr<IFence> Backend_D3D::createFence() {
    try {
        auto self = std::static_pointer_cast<Backend_D3D>(shared_from_this());
        // The Direct3D 11.4 fence needs both ID3D11Device5 and ID3D11DeviceContext4; lacking
        // either falls back to Fence_D3D.
        if (auto* device5 = queryDevice5()) {
            if (auto* context4 = queryContext4()) return std::unique_ptr<IFence>(new Fence_D3D_11_4(self, device5, context4));
        }
        return std::unique_ptr<IFence>(new Fence_D3D(self));
    } catch (...) {
        LogLine(LogSeverity::Error, "Error creating GPU fence: ") << currentExceptionText();
        return nullptr;
    }
}

std::shared_ptr<ITexture> Backend_D3D::createTexture() {
    // No application texture is wrapped here; the null second argument is what sets this apart
    // from createTextureFromPointer.
    return std::make_shared<Texture_D3D>(std::static_pointer_cast<Backend_D3D>(shared_from_this()), nullptr);
}

std::shared_ptr<ITexture> Backend_D3D::createTextureFromPointer(const Zirk_CompositorTexture& record) {
    // The record must be a Direct3D record with a texture. Its void pointer is then taken as an
    // ID3D11Texture2D with no further check.
    const auto& texture = compositorTextureCast<Zirk_DX11Texture>(record);
    if (!texture.texture) makeErrorStream("D3D createTextureFromPointer will null ptr");
    return std::make_shared<Texture_D3D>(std::static_pointer_cast<Backend_D3D>(shared_from_this()),
                                         static_cast<win32::ID3D11Texture2D*>(texture.texture));
}

std::shared_ptr<IRenderTexture> Backend_D3D::createRenderTexture(std::int32_t width, std::int32_t height,
                                                                 SharedTextureAccess access) {
    return std::make_shared<RenderTexture_D3D>(std::static_pointer_cast<Backend_D3D>(shared_from_this()), width,
                                               height, access);
}

// Opens, on this back end's device, the texture whose shared handle is in info, instead of making
// a new one at a given width and height.
std::shared_ptr<IRenderTexture> Backend_D3D::openSharedRenderTexture(const SharedTextureInfo& info,
                                                                     SharedTextureAccess access) {
    return std::make_shared<RenderTexture_D3D>(std::static_pointer_cast<Backend_D3D>(shared_from_this()), info,
                                               access);
}

std::shared_ptr<IEntity> Backend_D3D::createEntity() {
    return std::make_shared<Entity_D3D>(std::static_pointer_cast<Backend_D3D>(shared_from_this()));
}

std::shared_ptr<IMesh> Backend_D3D::createMesh(std::vector<Vertex> vertices, std::vector<std::uint32_t> indices) {
    return std::make_shared<Mesh_D3D>(std::static_pointer_cast<Backend_D3D>(shared_from_this()),
                                      std::move(vertices), std::move(indices));
}

bool Backend_D3D::firstReservedQuery() { return false; }

bool Backend_D3D::secondReservedQuery() { return false; }

// This back end offers no backbuffer, so callers get null.
std::shared_ptr<IRenderTarget> Backend_D3D::getBackbuffer() { return nullptr; }

void Backend_D3D::selectShader(Shader shader) {
    // Programs are cached by the address of their vertex bytecode, so Shader values sharing that
    // bytecode share one program.
    const BuiltInShader code = builtInShader(shader);
    auto found = shaderPrograms_.find(code.vertex.data);
    if (found == shaderPrograms_.end()) {
        auto program = std::make_unique<D3DShaderProgram>(d3dDevice(), d3dContext(), code);
        found = shaderPrograms_.emplace(code.vertex.data, std::move(program)).first;
    }
    found->second->SetActive();
}

win32::ID3D11RasterizerState* Backend_D3D::passRasterizerState() {
    if (!passRasterizerState_) {
        win32::D3D11_RASTERIZER_DESC desc{};
        desc.FillMode = win32::D3D11_FILL_SOLID;
        desc.CullMode = win32::D3D11_CULL_NONE;
        // FrontCounterClockwise 0 makes clockwise triangles front-facing. With CullMode none, no
        // triangle is dropped either way.
        desc.FrontCounterClockwise = 0;
        // Depth clipping stays on, so geometry beyond the near and far planes is cut.
        desc.DepthClipEnable = 1;
        desc.ScissorEnable = 0;
        throwIfFailed(d3dDevice()->CreateRasterizerState(&desc, passRasterizerState_.ReleaseAndGetAddressOf()),
                      "CreateRasterizerState");
    }
    return passRasterizerState_.Get();
}

// The device comes from deviceOfTexture before the base constructor runs, so a bad record throws
// before anything is built.
Backend_D3D_NoDisplay::Backend_D3D_NoDisplay(const Zirk_CompositorTexture& texture)
    : Backend_D3D(noWindow(), deviceOfTexture(texture)) {}

Backend_D3D_NoDisplay::Backend_D3D_NoDisplay(const AdapterId& adapter)
    : Backend_D3D(noWindow(), deviceOnAdapter(adapter)) {}

Backend_D3D_NoDisplay::~Backend_D3D_NoDisplay() = default;

std::shared_ptr<IRenderTarget> Backend_D3D_NoDisplay::getBackbuffer() { return nullptr; }

win32::ComRef<win32::IDXGIAdapter> findAdapterByLuid(const AdapterId& id) {
    try {
        win32::ComRef<win32::IDXGIFactory1> factory;
        throwIfFailed(win32::CreateDXGIFactory1(win32::iidOf<win32::IDXGIFactory1>(),
                                                reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
                      "CreateDXGIFactory1");
        // Enumerates adapters by index until DXGI answers DXGI_ERROR_NOT_FOUND, which ends the
        // list, and returns the first adapter whose LUID matches.
        for (win32::UINT i = 0;; ++i) {
            win32::ComRef<win32::IDXGIAdapter> adapter;
            const auto hr = factory->EnumAdapters(i, adapter.ReleaseAndGetAddressOf());
            if (hr == win32::DXGI_ERROR_NOT_FOUND) {
                LogLine(LogSeverity::Warning, "Adapter not found: ") << id;
                return nullptr;
            }
            throwIfFailed(hr, "EnumAdapters");
            // A success that hands out no adapter is a failure like any other, not a crash.
            NotNull<win32::ComRef<win32::IDXGIAdapter>>::check(adapter);
            win32::DXGI_ADAPTER_DESC desc{};
            throwIfFailed(adapter->GetDesc(&desc), "adapter GetDesc");
            if (AdapterId(desc.AdapterLuid) == id) return adapter;
        }
    } catch (...) {
        LogLine(LogSeverity::Error, "Failed to get adapter ") << id << ": " << currentExceptionText();
        return nullptr;
    }
}

win32::ComRef<win32::ID3D11Device> createD3D11Device(win32::IDXGIAdapter* adapter) {
    win32::ComRef<win32::ID3D11Device> device;
    // D3D11CreateDevice needs driver type UNKNOWN when an adapter is given and HARDWARE when none
    // is. No flags and no feature levels are asked for, so the runtime's defaults apply.
    throwIfFailed(win32::D3D11CreateDevice(adapter, adapter ? win32::D3D_DRIVER_TYPE_UNKNOWN : win32::D3D_DRIVER_TYPE_HARDWARE,
                                           nullptr, 0, nullptr, 0, win32::D3D11_SDK_VERSION,
                                           device.ReleaseAndGetAddressOf(), nullptr, nullptr),
                  "D3D11CreateDevice");
    return device;
}

}  // namespace Zirk
