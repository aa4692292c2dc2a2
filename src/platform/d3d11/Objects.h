#pragma once
// Internal to the Direct3D 11 stand-in: the objects behind the interfaces.
//
// Lifetime. A device counts two kinds of references: the application's (on the device and on its
// immediate context, which shares the device's count) and those of the objects made from it (one each).
// When the application's count reaches zero the context unbinds everything, so that objects bound in it
// can go; the device itself goes when both counts are zero.

#include "platform/d3d11/ComRef.h"
#include "platform/d3d11/D3D11.h"
#include "platform/d3d11/D3D11Testing.h"
#include "platform/d3d11/ShaderBlob.h"

#include "d3d11/Formats.h"

#include "KernelObjects.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace win32 {
struct ViewGuard;
}

namespace win32::d3d11 {

class DeviceImpl;

void recordMisuse(testing::D3D11MisuseKind kind, const char* call, std::string detail);

// Asks the test controls about `call` (counting it); true with *hr set when a failure was injected. Un-armed,
// one relaxed load.
inline bool injectedHresult(const char* call, HRESULT* hr) {
    DWORD error = 0;
    if (!detail::injectedFailure(call, &error)) return false;
    *hr = static_cast<HRESULT>(error);
    return true;
}

// Hands out `object` (already counted) through an out pointer, or answers S_FALSE after releasing it when
// the caller gave none (a call that only checks its arguments).
template <class I, class T>
HRESULT handOut(T* object, I** out) {
    if (out == nullptr) {
        object->Release();
        return S_FALSE;
    }
    *out = object;
    return S_OK;
}

// Reference count, device link and QueryInterface of every object a device makes.
class ChildBase {
public:
    explicit ChildBase(DeviceImpl* device);
    ChildBase(const ChildBase&) = delete;
    ChildBase& operator=(const ChildBase&) = delete;
    virtual ~ChildBase();
    DeviceImpl* device() const { return device_; }

protected:
    DeviceImpl* const device_;
    ULONG addRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

public:
    // A reference on an object found in a cache, unless its count already reached zero (it is ending).
    bool tryAddRef() {
        ULONG refs = refs_.load(std::memory_order_relaxed);
        while (refs != 0)
            if (refs_.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed)) return true;
        return false;
    }

protected:
    ULONG release() {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> refs_{1};
};

template <class Interface, class... Bases>
class Child : public Interface, public ChildBase {
public:
    explicit Child(DeviceImpl* device) : ChildBase(device) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild || riid == iidOf<Interface>() ||
            ((riid == iidOf<Bases>()) || ...)) {
            *object = static_cast<Interface*>(this);
        } else {
            *object = otherInterface(riid);
        }
        if (*object == nullptr) return E_NOINTERFACE;
        addRef();
        return S_OK;
    }
    ULONG AddRef() override { return addRef(); }
    ULONG Release() override { return release(); }
    void GetDevice(ID3D11Device** device) override;

protected:
    virtual void* otherInterface(REFIID) { return nullptr; }
};

// The bytes of a resource: in this process's memory, or in a view of a shared texture's mapping, which a
// peer may cut short (copies then go through the view's guard).
class Storage {
public:
    virtual ~Storage() = default;
    virtual BYTE* data() = 0;
    virtual std::size_t size() const = 0;
    // False when the bytes were lost to a peer that cut the object short.
    virtual bool read(std::size_t offset, void* to, std::size_t bytes) = 0;
    virtual bool write(std::size_t offset, const void* from, std::size_t bytes) = 0;
    // After reading or writing data() in place: false when bytes were lost to a peer meanwhile (or before).
    virtual bool intact() = 0;
};

class MemoryStorage final : public Storage {
public:
    explicit MemoryStorage(std::size_t bytes) : bytes_(bytes) {}
    BYTE* data() override { return bytes_.data(); }
    std::size_t size() const override { return bytes_.size(); }
    bool read(std::size_t offset, void* to, std::size_t bytes) override {
        std::memcpy(to, bytes_.data() + offset, bytes);
        return true;
    }
    bool write(std::size_t offset, const void* from, std::size_t bytes) override {
        std::memcpy(bytes_.data() + offset, from, bytes);
        return true;
    }
    bool intact() override { return true; }

private:
    std::vector<BYTE> bytes_;
};

// What resources share: usage, bind flags, storage, map and lock state.
class ResourceCore {
public:
    virtual ~ResourceCore() = default;
    D3D11_USAGE usage = D3D11_USAGE_DEFAULT;
    UINT bindFlags = 0;
    UINT cpuAccess = 0;
    UINT miscFlags = 0;
    std::unique_ptr<Storage> storage;
    std::vector<bool> mapped;  // per subresource
    std::atomic<bool> lockedByOtherApi{false};
};

struct Subresource {
    std::size_t offset;
    UINT width, height;
    UINT rowPitch;  // bytes of one row of pixels (or of 4x4 blocks)
    UINT rows;
};

class TextureImpl final : public Child<ID3D11Texture2D, ID3D11Resource>,
                          public IDXGIResource1,
                          public ResourceCore {
public:
    TextureImpl(DeviceImpl* device, const D3D11_TEXTURE2D_DESC& desc);

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return Child::QueryInterface(riid, object);
    }
    ULONG AddRef() override { return addRef(); }
    ULONG Release() override { return release(); }
    void GetType(D3D11_RESOURCE_DIMENSION* dimension) override { *dimension = D3D11_RESOURCE_DIMENSION_TEXTURE2D; }
    void GetDesc(D3D11_TEXTURE2D_DESC* desc) override { *desc = desc_; }
    HRESULT GetSharedHandle(HANDLE* sharedHandle) override;

    const D3D11_TEXTURE2D_DESC& desc() const { return desc_; }
    const FormatInfo& format() const { return *format_; }
    const std::vector<Subresource>& subresources() const { return subresources_; }
    // Sizes the subresources and gives the bytes they need.
    std::size_t layOut();

    // Set for a texture that lives in a shared mapping.
    HANDLE sharedHandle = nullptr;

private:
    void* otherInterface(REFIID riid) override {
        if (riid == IID_IDXGIResource || riid == IID_IDXGIResource1) return static_cast<IDXGIResource1*>(this);
        return nullptr;
    }

    D3D11_TEXTURE2D_DESC desc_;
    const FormatInfo* format_;
    std::vector<Subresource> subresources_;
};

class BufferImpl final : public Child<ID3D11Buffer, ID3D11Resource>, public ResourceCore {
public:
    BufferImpl(DeviceImpl* device, const D3D11_BUFFER_DESC& desc);
    void GetType(D3D11_RESOURCE_DIMENSION* dimension) override { *dimension = D3D11_RESOURCE_DIMENSION_BUFFER; }
    void GetDesc(D3D11_BUFFER_DESC* desc) override { *desc = desc_; }
    const D3D11_BUFFER_DESC& desc() const { return desc_; }

private:
    D3D11_BUFFER_DESC desc_;
};

// The implementation behind any resource interface of this stand-in; null for anything else.
ResourceCore* resourceCore(ID3D11Resource* resource);
TextureImpl* textureOf(ID3D11Resource* resource);
BufferImpl* bufferOf(ID3D11Resource* resource);

template <class Interface, class Desc>
class ViewImpl final : public Child<Interface, ID3D11View> {
public:
    ViewImpl(DeviceImpl* device, TextureImpl* texture, const Desc& desc)
        : Child<Interface, ID3D11View>(device), texture_(texture), desc_(desc) {}
    void GetResource(ID3D11Resource** resource) override {
        texture_->AddRef();
        *resource = static_cast<ID3D11Texture2D*>(texture_.Get());
    }
    void GetDesc(Desc* desc) override { *desc = desc_; }
    TextureImpl* texture() const { return texture_.Get(); }
    const Desc& desc() const { return desc_; }

private:
    ComRef<TextureImpl> texture_;
    Desc desc_;
};

using ShaderResourceViewImpl = ViewImpl<ID3D11ShaderResourceView, D3D11_SHADER_RESOURCE_VIEW_DESC>;
using RenderTargetViewImpl = ViewImpl<ID3D11RenderTargetView, D3D11_RENDER_TARGET_VIEW_DESC>;
using DepthStencilViewImpl = ViewImpl<ID3D11DepthStencilView, D3D11_DEPTH_STENCIL_VIEW_DESC>;

// A state object. As on Windows, a device hands out one object per distinct description (its key in the
// device's cache, which the object leaves when it ends).
template <class Interface, class Desc>
class StateImpl final : public Child<Interface> {
public:
    StateImpl(DeviceImpl* device, const Desc& desc, std::string key)
        : Child<Interface>(device), desc_(desc), key_(std::move(key)) {}
    ~StateImpl() override;
    void GetDesc(Desc* desc) override { *desc = desc_; }
    const Desc& desc() const { return desc_; }

private:
    Desc desc_;
    std::string key_;
};

using SamplerStateImpl = StateImpl<ID3D11SamplerState, D3D11_SAMPLER_DESC>;
using BlendStateImpl = StateImpl<ID3D11BlendState, D3D11_BLEND_DESC>;
using RasterizerStateImpl = StateImpl<ID3D11RasterizerState, D3D11_RASTERIZER_DESC>;
using DepthStencilStateImpl = StateImpl<ID3D11DepthStencilState, D3D11_DEPTH_STENCIL_DESC>;

template <class Interface>
class ShaderImpl final : public Child<Interface> {
public:
    ShaderImpl(DeviceImpl* device, BYTE shaderId) : Child<Interface>(device), shaderId_(shaderId) {}
    BYTE shaderId() const { return shaderId_; }

private:
    BYTE shaderId_;
};

class InputLayoutImpl final : public Child<ID3D11InputLayout> {
public:
    struct Element {
        std::string semanticName;
        UINT semanticIndex;
        DXGI_FORMAT format;
        UINT inputSlot;
        UINT offset;  // resolved from D3D11_APPEND_ALIGNED_ELEMENT
    };
    InputLayoutImpl(DeviceImpl* device, std::vector<Element> elements)
        : Child(device), elements_(std::move(elements)) {}
    const std::vector<Element>& elements() const { return elements_; }

private:
    std::vector<Element> elements_;
};

class ClassInstanceImpl final : public Child<ID3D11ClassInstance> {
public:
    ClassInstanceImpl(DeviceImpl* device, std::string typeName) : Child(device), typeName_(std::move(typeName)) {}

private:
    std::string typeName_;
};

class ClassLinkageImpl final : public Child<ID3D11ClassLinkage> {
public:
    using Child::Child;
    HRESULT CreateClassInstance(LPCSTR classTypeName, UINT constantBufferOffset, UINT constantVectorOffset,
                                UINT textureOffset, UINT samplerOffset, ID3D11ClassInstance** instance) override;
};

class QueryImpl final : public Child<ID3D11Query, ID3D11Asynchronous> {
public:
    QueryImpl(DeviceImpl* device, const D3D11_QUERY_DESC& desc) : Child(device), desc_(desc) {}
    UINT GetDataSize() override { return sizeof(BOOL); }
    void GetDesc(D3D11_QUERY_DESC* desc) override { *desc = desc_; }

    enum class State { NeverEnded, Queued, Done };
    State state = State::NeverEnded;

private:
    D3D11_QUERY_DESC desc_;
};

class FenceImpl final : public Child<ID3D11Fence> {
public:
    FenceImpl(DeviceImpl* device, UINT64 initialValue) : Child(device), completed_(initialValue) {}
    HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) override;
    UINT64 GetCompletedValue() override;

    // Carried out by a flush of the context: the fence reaches `value` and the events waiting for it are set.
    void complete(UINT64 value);
    // The highest value a signal still queued in the context will give (0 when none).
    std::atomic<UINT64> queuedValue{0};

private:
    std::mutex mutex_;
    std::condition_variable reached_;  // for callers waiting without an event
    UINT64 completed_;
    std::vector<std::pair<UINT64, HANDLE>> waiting_;
};

// The state of one shader stage.
struct StageState {
    ComRef<ID3D11DeviceChild> shader;
    std::vector<ComRef<ID3D11ClassInstance>> classInstances;
    std::array<ComRef<ID3D11Buffer>, D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT> constantBuffers;
    std::array<ComRef<ID3D11ShaderResourceView>, D3D11_COMMONSHADER_INPUT_RESOURCE_SLOT_COUNT> resources;
    std::array<ComRef<ID3D11SamplerState>, D3D11_COMMONSHADER_SAMPLER_SLOT_COUNT> samplers;
};

enum Stage { VS = 0, PS, GS, HS, DS, CS, StageCount };

struct PipelineState {
    std::array<StageState, StageCount> stages;
    ComRef<ID3D11InputLayout> inputLayout;
    std::array<ComRef<ID3D11Buffer>, D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT> vertexBuffers;
    std::array<UINT, D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT> strides{};
    std::array<UINT, D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT> offsets{};
    ComRef<ID3D11Buffer> indexBuffer;
    DXGI_FORMAT indexFormat = DXGI_FORMAT_UNKNOWN;
    UINT indexOffset = 0;
    D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
    UINT viewportCount = 0;
    std::array<D3D11_VIEWPORT, D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE> viewports{};
    UINT scissorCount = 0;
    std::array<D3D11_RECT, D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE> scissors{};
    ComRef<ID3D11RasterizerState> rasterizerState;
    std::array<ComRef<ID3D11RenderTargetView>, D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT> renderTargets;
    ComRef<ID3D11DepthStencilView> depthStencilView;
    ComRef<ID3D11BlendState> blendState;
    std::array<FLOAT, 4> blendFactor{1, 1, 1, 1};
    UINT sampleMask = D3D11_DEFAULT_SAMPLE_MASK;
    ComRef<ID3D11DepthStencilState> depthStencilState;
    UINT stencilRef = 0;
};

// What a draw hands to the rasteriser: the context's state at the draw and the draw's arguments.
struct DrawCall {
    const PipelineState& state;
    UINT indexCount;
    UINT startIndex;
    INT baseVertex;
};

// The one place where draws reach the rasteriser (RasterHook.cpp).
void rasteriseDraw(const DrawCall& draw);

}  // namespace win32::d3d11
