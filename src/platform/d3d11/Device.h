/*
 * Declares the software device and the immediate context it owns by value. The context records
 * bindings in a PipelineState. It queues fence signals, GPU waits and ended queries until a flush,
 * and records each draw for tests. Each object the device makes holds one internal reference
 * through addInternal. The device also caches state objects by kind and description bytes, and
 * each StateImpl leaves that cache in its destructor. The template definitions at the end need
 * DeviceImpl complete, so they follow both classes.
 */
#pragma once
// Internal to the Direct3D 11 stand-in: the device and its immediate context.

#include "d3d11/Objects.h"

namespace win32::d3d11 {

// Only named here: adapter() returns one, while the device itself stores its adapter as a counted
// IDXGIAdapter reference.
class AdapterImpl;

// Immediate context of one device, held by value inside DeviceImpl, so it never outlives the
// device it points back to.
class ContextImpl final : public ID3D11DeviceContext4 {
public:
    explicit ContextImpl(DeviceImpl* device) : device_(device) {}

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    void GetDevice(ID3D11Device** device) override;

// Declares the eight set/get overrides of one shader stage; it is expanded once per stage and
// undefined right after, so the name does not reach files that include this header.
#define ZIRK_D3D11_STAGE_OVERRIDES(Prefix, Shader)                                                             \
    void Prefix##SetShader(Shader* shader, ID3D11ClassInstance* const* classInstances, UINT count) override;   \
    void Prefix##GetShader(Shader** shader, ID3D11ClassInstance** classInstances, UINT* count) override;       \
    void Prefix##SetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) override;            \
    void Prefix##GetConstantBuffers(UINT start, UINT count, ID3D11Buffer** buffers) override;                  \
    void Prefix##SetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) override;  \
    void Prefix##GetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView** views) override;        \
    void Prefix##SetSamplers(UINT start, UINT count, ID3D11SamplerState* const* samplers) override;            \
    void Prefix##GetSamplers(UINT start, UINT count, ID3D11SamplerState** samplers) override;
    ZIRK_D3D11_STAGE_OVERRIDES(VS, ID3D11VertexShader)
    ZIRK_D3D11_STAGE_OVERRIDES(PS, ID3D11PixelShader)
    ZIRK_D3D11_STAGE_OVERRIDES(GS, ID3D11GeometryShader)
    ZIRK_D3D11_STAGE_OVERRIDES(HS, ID3D11HullShader)
    ZIRK_D3D11_STAGE_OVERRIDES(DS, ID3D11DomainShader)
    ZIRK_D3D11_STAGE_OVERRIDES(CS, ID3D11ComputeShader)
#undef ZIRK_D3D11_STAGE_OVERRIDES

    void IASetInputLayout(ID3D11InputLayout* layout) override;
    void IAGetInputLayout(ID3D11InputLayout** layout) override;
    void IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                            const UINT* offsets) override;
    void IAGetVertexBuffers(UINT start, UINT count, ID3D11Buffer** buffers, UINT* strides, UINT* offsets) override;
    void IASetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, UINT offset) override;
    void IAGetIndexBuffer(ID3D11Buffer** buffer, DXGI_FORMAT* format, UINT* offset) override;
    void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) override;
    void IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY* topology) override;

    void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) override;
    void RSGetViewports(UINT* count, D3D11_VIEWPORT* viewports) override;
    void RSSetScissorRects(UINT count, const D3D11_RECT* rects) override;
    void RSGetScissorRects(UINT* count, D3D11_RECT* rects) override;
    void RSSetState(ID3D11RasterizerState* state) override;
    void RSGetState(ID3D11RasterizerState** state) override;

    void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views,
                            ID3D11DepthStencilView* depthStencil) override;
    void OMGetRenderTargets(UINT count, ID3D11RenderTargetView** views, ID3D11DepthStencilView** depthStencil) override;
    void OMSetBlendState(ID3D11BlendState* state, const FLOAT blendFactor[4], UINT sampleMask) override;
    void OMGetBlendState(ID3D11BlendState** state, FLOAT blendFactor[4], UINT* sampleMask) override;
    void OMSetDepthStencilState(ID3D11DepthStencilState* state, UINT stencilRef) override;
    void OMGetDepthStencilState(ID3D11DepthStencilState** state, UINT* stencilRef) override;

    void DrawIndexed(UINT indexCount, UINT startIndex, INT baseVertex) override;

    void UpdateSubresource(ID3D11Resource* destination, UINT subresource, const D3D11_BOX* box, const void* data,
                           UINT rowPitch, UINT depthPitch) override;
    void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override;
    void ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT color[4]) override;
    HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP mapType, UINT mapFlags,
                D3D11_MAPPED_SUBRESOURCE* mapped) override;
    void Unmap(ID3D11Resource* resource, UINT subresource) override;

    void Flush() override;
    void Begin(ID3D11Asynchronous* async) override;
    void End(ID3D11Asynchronous* async) override;
    HRESULT GetData(ID3D11Asynchronous* async, void* data, UINT size, UINT flags) override;
    void ClearState() override;

    HRESULT Signal(ID3D11Fence* fence, UINT64 value) override;
    HRESULT Wait(ID3D11Fence* fence, UINT64 value) override;

    // Called by a fence when a CPU wait is set up on a value whose signal is still queued: the stand-in
    // flushes then, as a driver eventually would, so that the wait ends.
    void flushForFence();
    // ClearState without counting it as the application's call: the device's own unbinding at its end.
    void unbindAll();

    // Returns a copy taken under mutex_, so a test can read the draws while a fence flushes the
    // context from another thread.
    std::vector<testing::RecordedDraw> draws() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return draws_;
    }

private:
    // Helpers behind the per-stage overrides; `call` names the API call for any misuse record.
    template <class ShaderImplType, class Shader>
    void setShader(Stage stage, const char* call, Shader* shader, ID3D11ClassInstance* const* instances, UINT count);
    template <class Shader>
    void getShader(Stage stage, Shader** shader, ID3D11ClassInstance** instances, UINT* count);
    // N is the length of the slot array being written, so one helper serves the constant buffer,
    // shader resource and sampler slots of every stage.
    template <class Object, class Interface, std::size_t N>
    void setSlots(const char* call, std::array<ComRef<Interface>, N>& slots, UINT start, UINT count,
                  Interface* const* objects);
    template <class Interface, std::size_t N>
    void getSlots(const std::array<ComRef<Interface>, N>& slots, UINT start, UINT count, Interface** objects);
    // True when `object` is null or one of this device's objects of type Object; lists misuse otherwise.
    template <class Object, class Interface>
    bool ours(const char* call, Interface* object);
    bool usable(const char* call, ResourceCore* resource);
    void flushLocked();

    // Not counted: the context is a member of the device this points to.
    DeviceImpl* device_;
    mutable std::mutex mutex_;  // the queued work and the draws, which a fence may flush from another thread
    // Every binding is a ComRef, so an object stays alive while bound; this is why unbindAll must
    // run when the application's references end, or bound objects could never go.
    PipelineState state_;
    // A Signal or a GPU Wait held until the next flush; the ComRef keeps the fence alive while it
    // is queued.
    struct QueuedSignal {
        ComRef<FenceImpl> fence;
        UINT64 value;
        bool wait;  // a GPU wait rather than a signal
    };
    // While a signal sits here, its fence's queuedValue says how far the flush will take it.
    std::vector<QueuedSignal> queuedSignals_;
    // Ended queries waiting for a flush, each kept alive by its ComRef.
    std::vector<ComRef<QueryImpl>> queuedQueries_;
    // Copied out through draws().
    std::vector<testing::RecordedDraw> draws_;
};

// One object implements both the Direct3D device and the DXGI device interfaces; its lifetime
// follows counts_.
class DeviceImpl final : public ID3D11Device5, public IDXGIDevice {
public:
    DeviceImpl(AdapterImpl* adapter, UINT flags);

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                         ID3D11Buffer** buffer) override;
    HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                            ID3D11Texture2D** texture) override;
    HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                     ID3D11ShaderResourceView** view) override;
    HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                   ID3D11RenderTargetView** view) override;
    HRESULT CreateDepthStencilView(ID3D11Resource* resource, const D3D11_DEPTH_STENCIL_VIEW_DESC* desc,
                                   ID3D11DepthStencilView** view) override;
    HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* bytecode,
                              SIZE_T bytecodeLength, ID3D11InputLayout** layout) override;
    HRESULT CreateVertexShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                               ID3D11VertexShader** shader) override;
    HRESULT CreatePixelShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                              ID3D11PixelShader** shader) override;
    HRESULT CreateGeometryShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                 ID3D11GeometryShader** shader) override;
    HRESULT CreateHullShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                             ID3D11HullShader** shader) override;
    HRESULT CreateDomainShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                               ID3D11DomainShader** shader) override;
    HRESULT CreateComputeShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                ID3D11ComputeShader** shader) override;
    HRESULT CreateClassLinkage(ID3D11ClassLinkage** linkage) override;
    HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** state) override;
    HRESULT CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* desc, ID3D11DepthStencilState** state) override;
    HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** state) override;
    HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** state) override;
    HRESULT CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** query) override;
    HRESULT OpenSharedResource(HANDLE handle, REFIID riid, void** resource) override;
    void GetImmediateContext(ID3D11DeviceContext** context) override;
    // Always reports 11_0, whatever level was asked for at creation.
    D3D_FEATURE_LEVEL GetFeatureLevel() override { return D3D_FEATURE_LEVEL_11_0; }
    // The flags given to the constructor, returned unchanged.
    UINT GetCreationFlags() override { return flags_; }

    HRESULT CreateFence(UINT64 initialValue, D3D11_FENCE_FLAG flags, REFIID riid, void** fence) override;
    HRESULT OpenSharedFence(HANDLE handle, REFIID riid, void** fence) override;

    HRESULT GetAdapter(IDXGIAdapter** adapter) override;

    // References held by the objects made from this device.
    void addInternal() { counts_.fetch_add(1, std::memory_order_relaxed); }
    void releaseInternal();

    // Uncounted access for internal use; applications get the context through GetImmediateContext,
    // which hands out a reference.
    ContextImpl& context() { return context_; }

    // State objects by kind and description bytes.
    std::mutex statesMutex;
    // The cache holds raw pointers and no references. A hit must therefore go through tryAddRef,
    // which refuses an object whose count already reached zero while its destructor has not yet
    // removed the entry.
    std::map<std::string, ChildBase*> states;
    // Erases only an entry that still points at `state`, or a null one. Example: object A under
    // key k reaches zero, a new creation finds A ending and stores B under k; A's destructor then
    // calls forgetState(k, A), finds B, and leaves it.
    void forgetState(const std::string& key, ChildBase* state) {
        std::lock_guard<std::mutex> lock(statesMutex);
        auto it = states.find(key);
        if (it != states.end() && (it->second == state || it->second == nullptr)) states.erase(it);
    }
    AdapterImpl* adapter() const;
    // Set through testing::setDeviceInterfaces; they are atomics because a test may change them
    // while other threads use the device.
    std::atomic<bool> offersDevice1{true};
    std::atomic<bool> offersDevice5{true};
    std::atomic<bool> offersContext4{true};

private:
    template <class Impl, class Interface>
    HRESULT createShader(const char* call, ShaderStage stage, const void* bytecode, SIZE_T length,
                         ID3D11ClassLinkage* linkage, Interface** shader);

    // Application references are counted in units of 2^32 and internal ones in units of 1 in the
    // same atomic. The start value kExternal is the one application reference a new device hands
    // out. Example: a new device with two objects made from it holds kExternal + 2.
    static constexpr std::uint64_t kExternal = std::uint64_t{1} << 32;
    std::atomic<std::uint64_t> counts_{kExternal};
    UINT flags_;
    ComRef<IDXGIAdapter> adapter_;
    // Owned by value, so the context needs no count of its own.
    ContextImpl context_;
};

// Callers such as setDeviceInterfaces do nothing when this gives null.
DeviceImpl* deviceOf(ID3D11Device* device);

}  // namespace win32::d3d11

namespace win32::d3d11 {

// Defined here because the AddRef and the cast need the complete DeviceImpl. The static_cast picks
// the ID3D11Device5 base of the multiply inherited device, which then converts to ID3D11Device. A
// null out pointer is ignored without taking a reference.
template <class Interface, class... Bases>
void Child<Interface, Bases...>::GetDevice(ID3D11Device** device) {
    if (device == nullptr) return;
    device_->AddRef();
    *device = static_cast<ID3D11Device5*>(device_);
}

// Runs when the last reference goes; forgetState's pointer check keeps any newer object cached
// under the same key.
template <class Interface, class Desc>
StateImpl<Interface, Desc>::~StateImpl() {
    this->device()->forgetState(key_, this);
}

}  // namespace win32::d3d11
