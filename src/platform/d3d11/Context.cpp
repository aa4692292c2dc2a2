/*
 * The immediate context of the software D3D11 device: each call is checked, and bad input is
 * reported through recordMisuse rather than failing, while the bound pipeline lives in state_. Set
 * calls first count themselves for injected failures, then check ranges and that every object came
 * from this device, and change state only once all checks pass; get calls AddRef whatever they
 * hand out. DrawIndexed checks the pipeline, records the draw and rasterises it. End, Signal and
 * Wait queue work under mutex_ until flushLocked runs it, which happens from Flush, from GetData,
 * or when a fence wait would otherwise hang; FenceImpl then completes values and wakes its
 * waiters.
 */
#include "d3d11/Device.h"

#include "KernelObjects.h"
#include "platform/Events.h"

#include <algorithm>
#include <cmath>

namespace win32::d3d11 {

using testing::D3D11MisuseKind;

namespace {

void countCall(const char* call) {
    DWORD ignored;
    // Void calls can only be counted: an injected failure of one is used up without effect.
    (void)detail::injectedFailure(call, &ignored);
}

// The sum is taken in std::size_t so a huge start cannot wrap past the check in 32 bits. For
// example, with 16 slots, start 14 and count 3 give 17 > 16, and the misuse text reads "slots 14+3
// past 16".
bool slotRangeFits(const char* call, UINT start, UINT count, std::size_t slots) {
    if (std::size_t{start} + count <= slots) return true;
    recordMisuse(D3D11MisuseKind::InvalidCall, call,
                 "slots " + std::to_string(start) + "+" + std::to_string(count) + " past " + std::to_string(slots));
    return false;
}

}  // namespace

// COM ------------------------------------------------------------------------------------------------------

HRESULT ContextImpl::QueryInterface(REFIID riid, void** object) {
    // A null out pointer gets E_POINTER. Otherwise *object is cleared before any other check, so a
    // caller that gets E_NOINTERFACE reads null.
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // ID3D11DeviceContext4 is handed out only while the device's offersContext4 flag is set; every
    // other interface not listed here is refused.
    if (riid != IID_IUnknown && riid != IID_ID3D11DeviceChild && riid != IID_ID3D11DeviceContext &&
        !(riid == IID_ID3D11DeviceContext4 && device_->offersContext4.load()))
        return E_NOINTERFACE;
    // This AddRef counts on the device, because AddRef below forwards there.
    AddRef();
    *object = static_cast<ID3D11DeviceContext4*>(this);
    return S_OK;
}

// The immediate context has no count of its own: it lives exactly as long as its device.
ULONG ContextImpl::AddRef() { return device_->AddRef(); }
// Dropping the last reference through the context ends the device, and the context with it.
ULONG ContextImpl::Release() { return device_->Release(); }

// A null out pointer is ignored; otherwise the device is returned with one reference added for the
// caller.
void ContextImpl::GetDevice(ID3D11Device** device) {
    if (device == nullptr) return;
    device_->AddRef();
    *device = static_cast<ID3D11Device5*>(device_);
}

// A null object always passes, because null means unbind. The dynamic_cast tells an object of
// another device from an object of another implementation, and each gets its own misuse text.
template <class Object, class Interface>
bool ContextImpl::ours(const char* call, Interface* object) {
    if (object == nullptr) return true;
    auto* impl = dynamic_cast<Object*>(object);
    if (impl != nullptr && impl->device() == device_) return true;
    recordMisuse(D3D11MisuseKind::ForeignObject, call,
                 impl ? "object of another device" : "object not made by this stand-in");
    return false;
}

// This check never blocks the call. It returns true either way and only reports a resource flagged
// as locked by another API.
bool ContextImpl::usable(const char* call, ResourceCore* resource) {
    if (resource == nullptr || !resource->lockedByOtherApi.load(std::memory_order_acquire)) return true;
    recordMisuse(D3D11MisuseKind::LockedResourceUsed, call, "resource held locked by another API");
    return true;  // the hook only reports: the other API's copy decides what the resource holds
}

// Shader stages ----------------------------------------------------------------------------------------------

template <class ShaderImplType, class Shader>
void ContextImpl::setShader(Stage stage, const char* call, Shader* shader, ID3D11ClassInstance* const* instances,
                            UINT count) {
    // The steps run in this order: count the call, check the shader, check the instance count,
    // then check each instance. Any failure returns before the stage is touched.
    countCall(call);
    if (!ours<ShaderImplType>(call, shader)) return;
    // A positive count with a null array is refused, as is a count above
    // D3D11_SHADER_MAX_CLASS_INSTANCES.
    if (count > D3D11_SHADER_MAX_CLASS_INSTANCES || (count > 0 && instances == nullptr)) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, "class instances " + std::to_string(count));
        return;
    }
    for (UINT i = 0; i < count; ++i)
        if (!ours<ClassInstanceImpl>(call, instances[i])) return;
    auto& s = state_.stages[stage];
    // The new list is built first and then swapped in. After the swap, kept holds the old
    // instances, which are released when it goes out of scope at return.
    std::vector<ComRef<ID3D11ClassInstance>> kept;
    kept.reserve(count);
    for (UINT i = 0; i < count; ++i) kept.emplace_back(instances[i]);
    s.shader = ComRef<ID3D11DeviceChild>(shader);
    s.classInstances.swap(kept);
}

// The shader is returned with a reference added. With a null count, only the shader is returned
// and the instance array is left alone.
template <class Shader>
void ContextImpl::getShader(Stage stage, Shader** shader, ID3D11ClassInstance** instances, UINT* count) {
    const auto& s = state_.stages[stage];
    if (shader) {
        *shader = static_cast<Shader*>(s.shader.Get());
        if (*shader) (*shader)->AddRef();
    }
    if (count == nullptr) return;
    const UINT bound = static_cast<UINT>(s.classInstances.size());
    // Exactly *count entries are written, and positions past the bound instances come back null.
    // For example, with 2 bound and *count 4, the caller gets [a, b, null, null] and *count
    // becomes 2. With no array, *count just reports how many are bound.
    if (instances) {
        for (UINT i = 0; i < *count; ++i) {
            instances[i] = i < bound ? s.classInstances[i].Get() : nullptr;
            if (instances[i]) instances[i]->AddRef();
        }
        *count = std::min(*count, bound);
    } else {
        *count = bound;
    }
}

// The range, the array and every object are all checked before the first slot is written, so a
// refused call leaves every slot as it was.
template <class Object, class Interface, std::size_t N>
void ContextImpl::setSlots(const char* call, std::array<ComRef<Interface>, N>& slots, UINT start, UINT count,
                           Interface* const* objects) {
    countCall(call);
    if (!slotRangeFits(call, start, count, N)) return;
    if (count > 0 && objects == nullptr) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, "null array");
        return;
    }
    for (UINT i = 0; i < count; ++i)
        if (!ours<Object>(call, objects[i])) return;
    // Only slots start to start+count-1 change; slots outside that range keep their bindings.
    for (UINT i = 0; i < count; ++i) slots[start + i] = ComRef<Interface>(objects[i]);
}

// Positions past the array come back null instead of being read out of range. For example, with N
// 14, start 12 and count 4, slots 12 and 13 are read and entries 2 and 3 are null. A null output
// array makes the call do nothing.
template <class Interface, std::size_t N>
void ContextImpl::getSlots(const std::array<ComRef<Interface>, N>& slots, UINT start, UINT count,
                           Interface** objects) {
    if (objects == nullptr) return;
    for (UINT i = 0; i < count; ++i) {
        objects[i] = std::size_t{start} + i < N ? slots[start + i].Get() : nullptr;
        if (objects[i]) objects[i]->AddRef();
    }
}

// Prefix serves twice: as the Stage enumerator that indexes state_.stages, and, when stringized,
// as the start of the call name, so VS gives "VSSetShader" for misuse reports and injected
// failures.
#define ZIRK_D3D11_STAGE_DEFINITIONS(Prefix, Shader)                                                                \
    void ContextImpl::Prefix##SetShader(Shader* shader, ID3D11ClassInstance* const* classInstances, UINT count) {   \
        setShader<ShaderImpl<Shader>>(Prefix, #Prefix "SetShader", shader, classInstances, count);                 \
    }                                                                                                              \
    void ContextImpl::Prefix##GetShader(Shader** shader, ID3D11ClassInstance** classInstances, UINT* count) {       \
        getShader(Prefix, shader, classInstances, count);                                                          \
    }                                                                                                              \
    void ContextImpl::Prefix##SetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) {            \
        setSlots<BufferImpl>(#Prefix "SetConstantBuffers", state_.stages[Prefix].constantBuffers, start, count,    \
                             buffers);                                                                             \
    }                                                                                                              \
    void ContextImpl::Prefix##GetConstantBuffers(UINT start, UINT count, ID3D11Buffer** buffers) {                  \
        getSlots(state_.stages[Prefix].constantBuffers, start, count, buffers);                                    \
    }                                                                                                              \
    void ContextImpl::Prefix##SetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) {  \
        setSlots<ShaderResourceViewImpl>(#Prefix "SetShaderResources", state_.stages[Prefix].resources, start,     \
                                         count, views);                                                            \
    }                                                                                                              \
    void ContextImpl::Prefix##GetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView** views) {        \
        getSlots(state_.stages[Prefix].resources, start, count, views);                                            \
    }                                                                                                              \
    void ContextImpl::Prefix##SetSamplers(UINT start, UINT count, ID3D11SamplerState* const* samplers) {            \
        setSlots<SamplerStateImpl>(#Prefix "SetSamplers", state_.stages[Prefix].samplers, start, count, samplers); \
    }                                                                                                              \
    void ContextImpl::Prefix##GetSamplers(UINT start, UINT count, ID3D11SamplerState** samplers) {                  \
        getSlots(state_.stages[Prefix].samplers, start, count, samplers);                                          \
    }
// There is one expansion per stage, and each Prefix must also be a Stage value.
ZIRK_D3D11_STAGE_DEFINITIONS(VS, ID3D11VertexShader)
ZIRK_D3D11_STAGE_DEFINITIONS(PS, ID3D11PixelShader)
ZIRK_D3D11_STAGE_DEFINITIONS(GS, ID3D11GeometryShader)
ZIRK_D3D11_STAGE_DEFINITIONS(HS, ID3D11HullShader)
ZIRK_D3D11_STAGE_DEFINITIONS(DS, ID3D11DomainShader)
ZIRK_D3D11_STAGE_DEFINITIONS(CS, ID3D11ComputeShader)
#undef ZIRK_D3D11_STAGE_DEFINITIONS

// Input assembler ---------------------------------------------------------------------------------------------

void ContextImpl::IASetInputLayout(ID3D11InputLayout* layout) {
    countCall("IASetInputLayout");
    // A null layout passes the ownership check and clears the binding.
    if (!ours<InputLayoutImpl>("IASetInputLayout", layout)) return;
    state_.inputLayout = ComRef<ID3D11InputLayout>(layout);
}

// The layout comes back with a reference added; null when none is bound.
void ContextImpl::IAGetInputLayout(ID3D11InputLayout** layout) {
    if (layout == nullptr) return;
    *layout = state_.inputLayout.Get();
    if (*layout) (*layout)->AddRef();
}

void ContextImpl::IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                                     const UINT* offsets) {
    const char* call = "IASetVertexBuffers";
    countCall(call);
    if (!slotRangeFits(call, start, count, D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT)) return;
    // When count is positive, all three arrays are required, even for entries that unbind.
    if (count > 0 && (buffers == nullptr || strides == nullptr || offsets == nullptr)) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, "null array");
        return;
    }
    for (UINT i = 0; i < count; ++i) {
        if (!ours<BufferImpl>(call, buffers[i])) return;
        // A null entry is an unbind, so only non-null buffers must carry D3D11_BIND_VERTEX_BUFFER.
        const auto* b = bufferOf(buffers[i]);
        if (b && !(b->bindFlags & D3D11_BIND_VERTEX_BUFFER)) {
            recordMisuse(D3D11MisuseKind::InvalidCall, call, "buffer not made for vertices");
            return;
        }
    }
    // Buffer, stride and offset are written together, and only after every entry has passed.
    for (UINT i = 0; i < count; ++i) {
        state_.vertexBuffers[start + i] = ComRef<ID3D11Buffer>(buffers[i]);
        state_.strides[start + i] = strides[i];
        state_.offsets[start + i] = offsets[i];
    }
}

void ContextImpl::IAGetVertexBuffers(UINT start, UINT count, ID3D11Buffer** buffers, UINT* strides, UINT* offsets) {
    // getSlots skips the buffers when that array is null. Strides and offsets are optional in
    // their own right, and slots past the slot count read as 0.
    getSlots(state_.vertexBuffers, start, count, buffers);
    for (UINT i = 0; i < count; ++i) {
        const std::size_t slot = std::size_t{start} + i;
        const bool inRange = slot < D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT;
        if (strides) strides[i] = inRange ? state_.strides[slot] : 0;
        if (offsets) offsets[i] = inRange ? state_.offsets[slot] : 0;
    }
}

void ContextImpl::IASetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, UINT offset) {
    const char* call = "IASetIndexBuffer";
    countCall(call);
    if (!ours<BufferImpl>(call, buffer)) return;
    // The format is checked only when a buffer is bound; unbinding accepts any format.
    if (buffer && (format != DXGI_FORMAT_R16_UINT && format != DXGI_FORMAT_R32_UINT)) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, "index format " + std::to_string(format));
        return;
    }
    if (buffer && !(bufferOf(buffer)->bindFlags & D3D11_BIND_INDEX_BUFFER)) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, "buffer not made for indices");
        return;
    }
    // The format and offset are kept even when the buffer is null, and IAGetIndexBuffer returns
    // them as set.
    state_.indexBuffer = ComRef<ID3D11Buffer>(buffer);
    state_.indexFormat = format;
    state_.indexOffset = offset;
}

void ContextImpl::IAGetIndexBuffer(ID3D11Buffer** buffer, DXGI_FORMAT* format, UINT* offset) {
    if (buffer) {
        *buffer = state_.indexBuffer.Get();
        if (*buffer) (*buffer)->AddRef();
    }
    if (format) *format = state_.indexFormat;
    if (offset) *offset = state_.indexOffset;
}

void ContextImpl::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) {
    countCall("IASetPrimitiveTopology");
    // Any topology is stored here without a check; DrawIndexed is where every topology but a
    // triangle list is refused.
    state_.topology = topology;
}

void ContextImpl::IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY* topology) {
    if (topology) *topology = state_.topology;
}

// Rasterizer -------------------------------------------------------------------------------------------------

namespace {

// A null count does nothing, and a null output array only reports the bound number. For example,
// with bound 2, *count 4 and N 16, out gets two items and two zeroed entries, and *count becomes
// 2. Writes never go past N.
template <class T, std::size_t N>
void getArray(const std::array<T, N>& items, UINT bound, UINT* count, T* out) {
    if (count == nullptr) return;
    if (out == nullptr) {
        *count = bound;
        return;
    }
    // Entries past the bound ones read as zeros; the count that comes back is the number bound.
    for (UINT i = 0; i < std::min<UINT>(*count, N); ++i) out[i] = i < bound ? items[i] : T{};
    *count = bound;
}

}  // namespace

void ContextImpl::RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) {
    const char* call = "RSSetViewports";
    countCall(call);
    // The whole set is replaced each time: count 0 clears every viewport.
    if (!slotRangeFits(call, 0, count, D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE)) return;
    if (count > 0 && viewports == nullptr) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, "null array");
        return;
    }
    std::copy_n(viewports, count, state_.viewports.begin());
    // Slots past count are zeroed, so no stale viewport stays behind viewportCount.
    std::fill(state_.viewports.begin() + count, state_.viewports.end(), D3D11_VIEWPORT{});
    state_.viewportCount = count;
}

void ContextImpl::RSGetViewports(UINT* count, D3D11_VIEWPORT* viewports) {
    getArray(state_.viewports, state_.viewportCount, count, viewports);
}

void ContextImpl::RSSetScissorRects(UINT count, const D3D11_RECT* rects) {
    const char* call = "RSSetScissorRects";
    countCall(call);
    // Scissors follow the viewport rules, including clearing the whole set when count is 0.
    if (!slotRangeFits(call, 0, count, D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE)) return;
    if (count > 0 && rects == nullptr) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, "null array");
        return;
    }
    std::copy_n(rects, count, state_.scissors.begin());
    std::fill(state_.scissors.begin() + count, state_.scissors.end(), D3D11_RECT{});
    state_.scissorCount = count;
}

void ContextImpl::RSGetScissorRects(UINT* count, D3D11_RECT* rects) {
    getArray(state_.scissors, state_.scissorCount, count, rects);
}

void ContextImpl::RSSetState(ID3D11RasterizerState* state) {
    countCall("RSSetState");
    // A null state passes the check and unbinds the rasterizer state.
    if (!ours<RasterizerStateImpl>("RSSetState", state)) return;
    state_.rasterizerState = ComRef<ID3D11RasterizerState>(state);
}

void ContextImpl::RSGetState(ID3D11RasterizerState** state) {
    if (state == nullptr) return;
    *state = state_.rasterizerState.Get();
    if (*state) (*state)->AddRef();
}

// Output merger ----------------------------------------------------------------------------------------------

void ContextImpl::OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views,
                                     ID3D11DepthStencilView* depthStencil) {
    const char* call = "OMSetRenderTargets";
    countCall(call);
    // Unlike setSlots, every render target slot is rewritten: slots at or past count are unbound,
    // and a null depth stencil view unbinds depth.
    if (!slotRangeFits(call, 0, count, D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT)) return;
    if (count > 0 && views == nullptr) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, "null array");
        return;
    }
    for (UINT i = 0; i < count; ++i)
        if (!ours<RenderTargetViewImpl>(call, views[i])) return;
    if (!ours<DepthStencilViewImpl>(call, depthStencil)) return;
    for (UINT i = 0; i < D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT; ++i)
        state_.renderTargets[i] = ComRef<ID3D11RenderTargetView>(i < count ? views[i] : nullptr);
    state_.depthStencilView = ComRef<ID3D11DepthStencilView>(depthStencil);
}

void ContextImpl::OMGetRenderTargets(UINT count, ID3D11RenderTargetView** views,
                                     ID3D11DepthStencilView** depthStencil) {
    // At most the slot count is read; entries the caller asked for beyond that are set to null on
    // the next line.
    if (views) getSlots(state_.renderTargets, 0, std::min<UINT>(count, D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT), views);
    if (views)
        for (UINT i = D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT; i < count; ++i) views[i] = nullptr;
    if (depthStencil) {
        *depthStencil = state_.depthStencilView.Get();
        if (*depthStencil) (*depthStencil)->AddRef();
    }
}

void ContextImpl::OMSetBlendState(ID3D11BlendState* state, const FLOAT blendFactor[4], UINT sampleMask) {
    countCall("OMSetBlendState");
    if (!ours<BlendStateImpl>("OMSetBlendState", state)) return;
    state_.blendState = ComRef<ID3D11BlendState>(state);
    // A null blend factor stores the default {1, 1, 1, 1} rather than leaving the old factor.
    if (blendFactor)
        std::copy_n(blendFactor, 4, state_.blendFactor.begin());
    else
        state_.blendFactor = {1, 1, 1, 1};
    // The sample mask is stored as given, with no check.
    state_.sampleMask = sampleMask;
}

void ContextImpl::OMGetBlendState(ID3D11BlendState** state, FLOAT blendFactor[4], UINT* sampleMask) {
    if (state) {
        *state = state_.blendState.Get();
        if (*state) (*state)->AddRef();
    }
    // Both output pointers are optional; each is filled only when given.
    if (blendFactor) std::copy_n(state_.blendFactor.begin(), 4, blendFactor);
    if (sampleMask) *sampleMask = state_.sampleMask;
}

void ContextImpl::OMSetDepthStencilState(ID3D11DepthStencilState* state, UINT stencilRef) {
    countCall("OMSetDepthStencilState");
    if (!ours<DepthStencilStateImpl>("OMSetDepthStencilState", state)) return;
    // The stencil reference is stored even when the state is null.
    state_.depthStencilState = ComRef<ID3D11DepthStencilState>(state);
    state_.stencilRef = stencilRef;
}

void ContextImpl::OMGetDepthStencilState(ID3D11DepthStencilState** state, UINT* stencilRef) {
    if (state) {
        *state = state_.depthStencilState.Get();
        if (*state) (*state)->AddRef();
    }
    if (stencilRef) *stencilRef = state_.stencilRef;
}

void ContextImpl::ClearState() {
    // ClearState counts itself as a call and then drops every binding through unbindAll.
    countCall("ClearState");
    unbindAll();
}

void ContextImpl::unbindAll() {
    // Move the state out first: releasing an object may end it, and nothing may see a half-cleared state.
    PipelineState old;
    // old now holds every binding and state_ holds a default PipelineState. Each reference is
    // released when old is destroyed at return.
    std::swap(old, state_);
}

// Draws ------------------------------------------------------------------------------------------------------

void ContextImpl::DrawIndexed(UINT indexCount, UINT startIndex, INT baseVertex) {
    const char* call = "DrawIndexed";
    countCall(call);
    // A refused draw is reported as DrawRefused and returns without recording or rasterising. The
    // checks run in a fixed order and only the first failure is reported.
    auto refuse = [&](const std::string& why) { recordMisuse(D3D11MisuseKind::DrawRefused, call, why); };
    const auto& s = state_;
    if (!s.stages[VS].shader) return refuse("no vertex shader");
    if (!s.stages[PS].shader) return refuse("no pixel shader");
    if (!s.inputLayout) return refuse("no input layout");
    if (s.topology != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST) return refuse("topology is not a triangle list");
    // An index count of 0 passes this check.
    if (indexCount % 3 != 0) return refuse("index count not a whole number of triangles");
    if (!s.indexBuffer) return refuse("no index buffer");
    if (!s.vertexBuffers[0] || s.strides[0] == 0) return refuse("no vertex buffer in slot 0");
    if (s.viewportCount == 0) return refuse("no viewport");
    if (!s.renderTargets[0]) return refuse("no render target in slot 0");
    auto* indices = bufferOf(s.indexBuffer.Get());
    // Any format other than R16_UINT is sized as 4 bytes; IASetIndexBuffer lets only R16_UINT and
    // R32_UINT through with a bound buffer.
    const UINT indexSize = s.indexFormat == DXGI_FORMAT_R16_UINT ? 2 : 4;
    // The sum is taken in 64 bits so large counts cannot wrap. For example, offset 8, startIndex 3
    // and indexCount 6 with R16 give 8 + 9 × 2 = 26 bytes, which must not exceed ByteWidth.
    const std::uint64_t end = s.indexOffset + (std::uint64_t{startIndex} + indexCount) * indexSize;
    if (end > indices->desc().ByteWidth) return refuse("indices past the end of the index buffer");
    // These checks only report: the draw goes ahead on a resource locked by another API.
    usable(call, static_cast<RenderTargetViewImpl*>(s.renderTargets[0].Get())->texture());
    for (const auto& view : s.stages[PS].resources)
        if (view) usable(call, static_cast<ShaderResourceViewImpl*>(view.Get())->texture());
    {
        // draws_ is changed only under mutex_, the lock that also guards the queued queries and
        // signals.
        std::lock_guard<std::mutex> lock(mutex_);
        draws_.push_back({indexCount, startIndex, baseVertex});
    }
    // The rasteriser gets the draw arguments together with the current pipeline state s.
    rasteriseDraw(DrawCall{s, indexCount, startIndex, baseVertex});
}

// Resources --------------------------------------------------------------------------------------------------

void ContextImpl::UpdateSubresource(ID3D11Resource* destination, UINT subresource, const D3D11_BOX* box,
                                    const void* data, UINT rowPitch, UINT) {
    const char* call = "UpdateSubresource";
    countCall(call);
    auto* core = resourceCore(destination);
    if (core == nullptr || data == nullptr) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, core ? "no data" : "not a resource of this stand-in");
        return;
    }
    if (!ours<ChildBase>(call, dynamic_cast<ChildBase*>(destination))) return;
    // Only DEFAULT usage may be updated; for example, a DYNAMIC or IMMUTABLE destination is
    // refused here.
    if (core->usage != D3D11_USAGE_DEFAULT) {
        recordMisuse(D3D11MisuseKind::ImmutableUpdated, call, "destination usage " + std::to_string(core->usage));
        return;
    }
    usable(call, core);
    // For a buffer, the box gives the byte range from left up to right. Without a box, the whole
    // buffer is written, and a box on a constant buffer is refused.
    if (auto* buffer = bufferOf(destination)) {
        const UINT width = buffer->desc().ByteWidth;
        UINT left = 0, right = width;
        if (box) {
            if (buffer->bindFlags & D3D11_BIND_CONSTANT_BUFFER) {
                recordMisuse(D3D11MisuseKind::InvalidCall, call, "box on a constant buffer");
                return;
            }
            left = box->left;
            right = box->right;
        }
        // For example, with width 256 and a box from 16 to 48, 32 bytes are written starting at
        // byte 16. An empty range, a range past the width, or a subresource other than 0 is
        // refused.
        if (subresource != 0 || left >= right || right > width) {
            recordMisuse(D3D11MisuseKind::InvalidCall, call, "range outside the buffer");
            return;
        }
        core->storage->write(left, data, right - left);
        return;
    }
    auto* texture = textureOf(destination);
    // Any resource that is not a buffer is handled as a texture, and its subresource index must be
    // within its list.
    if (subresource >= texture->subresources().size()) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, "subresource " + std::to_string(subresource));
        return;
    }
    const Subresource& sub = texture->subresources()[subresource];
    const FormatInfo& format = texture->format();
    // Block formats are addressed in 4×4 blocks, so the box must start on a multiple of 4.
    const UINT blockSize = format.block ? 4 : 1;
    // Without a box, the whole subresource is written, with depth 1 (front 0, back 1); a box must
    // keep that same depth.
    D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, sub.width, sub.height, 1};
    if (b.left >= b.right || b.top >= b.bottom || b.front >= b.back || b.right > sub.width ||
        b.bottom > sub.height || b.front != 0 || b.back != 1 || b.left % blockSize != 0 || b.top % blockSize != 0) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, "box outside the subresource");
        return;
    }
    const UINT rowBytesCopied = rowBytes(format, b.right - b.left);
    const UINT rows = rowCount(format, b.bottom - b.top);
    // A single row needs no pitch. With more rows, each source row must be at least as long as the
    // bytes copied from it.
    if (rows > 1 && rowPitch < rowBytesCopied) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, "row pitch shorter than a row");
        return;
    }
    // For example, with an uncompressed 4-byte format, left 2, top 3, rowPitch 256 and offset 0,
    // the first byte is 3 × 256 + 2 × 4 = 776. In a block format, top 8 becomes block row 2.
    const std::size_t firstByte = sub.offset + std::size_t{b.top / blockSize} * sub.rowPitch +
                                  std::size_t{b.left / blockSize} * format.bytes;
    bool intact = true;
    // Every row is attempted even after a write fails; intact only records whether any write came
    // up short.
    for (UINT row = 0; row < rows; ++row)
        intact &= core->storage->write(firstByte + std::size_t{row} * sub.rowPitch,
                                       static_cast<const BYTE*>(data) + std::size_t{row} * rowPitch, rowBytesCopied);
    if (!intact) recordMisuse(D3D11MisuseKind::InvalidCall, call, "shared texture cut short by a peer");
}

void ContextImpl::CopyResource(ID3D11Resource* destination, ID3D11Resource* source) {
    const char* call = "CopyResource";
    countCall(call);
    auto* to = resourceCore(destination);
    auto* from = resourceCore(source);
    // Copying a resource onto itself is refused, and so is a destination or source that is not a
    // resource.
    if (to == nullptr || from == nullptr || to == from) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, to == from && to ? "source is the destination" : "not a resource");
        return;
    }
    if (!ours<ChildBase>(call, dynamic_cast<ChildBase*>(destination)) ||
        !ours<ChildBase>(call, dynamic_cast<ChildBase*>(source)))
        return;
    // Unlike UpdateSubresource, only IMMUTABLE destinations are refused here, so DYNAMIC and
    // STAGING destinations can be copied into.
    if (to->usage == D3D11_USAGE_IMMUTABLE) {
        recordMisuse(D3D11MisuseKind::ImmutableUpdated, call, "immutable destination");
        return;
    }
    usable(call, to);
    usable(call, from);
    auto* toTexture = textureOf(destination);
    auto* fromTexture = textureOf(source);
    bool same;
    if (toTexture && fromTexture) {
        const auto& a = toTexture->desc();
        const auto& b = fromTexture->desc();
        // Two textures match when their width, height, mip count, array size and format family are
        // all equal.
        same = a.Width == b.Width && a.Height == b.Height && a.MipLevels == b.MipLevels && a.ArraySize == b.ArraySize &&
               toTexture->format().family == fromTexture->format().family;
    } else if (!toTexture && !fromTexture) {
        same = bufferOf(destination)->desc().ByteWidth == bufferOf(source)->desc().ByteWidth;
    } else {
        same = false;
    }
    // Even when the descriptions match, both storages must also be the same size.
    if (!same || to->storage->size() != from->storage->size()) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, "resources of different kinds, sizes or formats");
        return;
    }
    // The whole source is read into a temporary buffer first and then written to the destination.
    std::vector<BYTE> bytes(from->storage->size());
    bool intact = from->storage->read(0, bytes.data(), bytes.size());
    intact &= to->storage->write(0, bytes.data(), bytes.size());
    if (!intact) recordMisuse(D3D11MisuseKind::InvalidCall, call, "shared texture cut short by a peer");
}

namespace {

float toSrgb(float linear) {
    // This is the sRGB encoding curve. For example, 0.5 becomes about 0.7354, which unorm8 turns
    // into 188.
    return linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
}

// The value is clamped to 0..1 and rounded to nearest, halves away from zero, so 0.5 gives 128 and
// -1 gives 0.
BYTE unorm8(float v) { return static_cast<BYTE>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// The bytes of one pixel of `format` holding `color`; empty when the device cannot write the format.
std::vector<BYTE> encodePixel(DXGI_FORMAT format, const FLOAT color[4]) {
    // Alpha is never sRGB-encoded, BGRA formats take the channels in B, G, R, A order, and float
    // formats copy the raw floats of the color.
    switch (format) {
    case DXGI_FORMAT_R8G8B8A8_UNORM:
        return {unorm8(color[0]), unorm8(color[1]), unorm8(color[2]), unorm8(color[3])};
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
        return {unorm8(toSrgb(color[0])), unorm8(toSrgb(color[1])), unorm8(toSrgb(color[2])), unorm8(color[3])};
    case DXGI_FORMAT_B8G8R8A8_UNORM:
        return {unorm8(color[2]), unorm8(color[1]), unorm8(color[0]), unorm8(color[3])};
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
        return {unorm8(toSrgb(color[2])), unorm8(toSrgb(color[1])), unorm8(toSrgb(color[0])), unorm8(color[3])};
    case DXGI_FORMAT_R8_UNORM:
        return {unorm8(color[0])};
    case DXGI_FORMAT_R32G32B32A32_FLOAT: {
        std::vector<BYTE> bytes(16);
        std::memcpy(bytes.data(), color, 16);
        return bytes;
    }
    case DXGI_FORMAT_R32_FLOAT: {
        std::vector<BYTE> bytes(4);
        std::memcpy(bytes.data(), color, 4);
        return bytes;
    }
    default:
        return {};
    }
}

}  // namespace

void ContextImpl::ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT color[4]) {
    const char* call = "ClearRenderTargetView";
    countCall(call);
    // A null view or a null color is ignored after being counted, with no misuse recorded.
    if (view == nullptr || color == nullptr || !ours<RenderTargetViewImpl>(call, view)) return;
    auto* rtv = static_cast<RenderTargetViewImpl*>(view);
    TextureImpl* texture = rtv->texture();
    usable(call, texture);
    // When the view's format is not one encodePixel can write, nothing is cleared and a misuse is
    // recorded.
    const auto pixel = encodePixel(rtv->desc().Format, color);
    if (pixel.empty()) {
        recordMisuse(D3D11MisuseKind::InvalidCall, call, "format " + std::to_string(rtv->desc().Format) + " not written");
        return;
    }
    // Only the view's mip slice is cleared.
    const Subresource& sub = texture->subresources()[rtv->desc().Texture2D.MipSlice];
    // The row spans the full row pitch: padding past the last pixel is written as zeros along with
    // the pixels.
    std::vector<BYTE> row(sub.rowPitch);
    for (UINT x = 0; x < sub.width; ++x) std::copy(pixel.begin(), pixel.end(), row.begin() + std::size_t{x} * pixel.size());
    bool intact = true;
    for (UINT y = 0; y < sub.rows; ++y)
        intact &= texture->storage->write(sub.offset + std::size_t{y} * sub.rowPitch, row.data(), row.size());
    if (!intact) recordMisuse(D3D11MisuseKind::InvalidCall, call, "shared texture cut short by a peer");
}

HRESULT ContextImpl::Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP mapType, UINT mapFlags,
                         D3D11_MAPPED_SUBRESOURCE* mapped) {
    HRESULT injected;
    // An injected result returns before any check, and before *mapped is cleared.
    if (injectedHresult("Map", &injected)) return injected;
    // *mapped is cleared first so that every later failure leaves it zeroed.
    if (mapped) *mapped = D3D11_MAPPED_SUBRESOURCE{};
    auto* core = resourceCore(resource);
    // The only map flag accepted is D3D11_MAP_FLAG_DO_NOT_WAIT.
    if (core == nullptr || (mapFlags & ~D3D11_MAP_FLAG_DO_NOT_WAIT) != 0) return E_INVALIDARG;
    if (!ours<ChildBase>("Map", dynamic_cast<ChildBase*>(resource))) return E_INVALIDARG;
    if (subresource >= core->mapped.size()) return E_INVALIDARG;
    const bool reads = mapType == D3D11_MAP_READ || mapType == D3D11_MAP_READ_WRITE;
    // Every map type except D3D11_MAP_READ counts as a write.
    const bool writes = mapType != D3D11_MAP_READ;
    bool allowed = false;
    switch (core->usage) {
    case D3D11_USAGE_STAGING:
        // Staging resources accept READ, WRITE or READ_WRITE, and the resource's CPU access flags
        // must allow each direction the map type needs.
        allowed = mapType >= D3D11_MAP_READ && mapType <= D3D11_MAP_READ_WRITE &&
                  (!reads || (core->cpuAccess & D3D11_CPU_ACCESS_READ)) &&
                  (!writes || (core->cpuAccess & D3D11_CPU_ACCESS_WRITE));
        break;
    case D3D11_USAGE_DYNAMIC:
        // Dynamic resources accept only WRITE_DISCARD and WRITE_NO_OVERWRITE.
        allowed = mapType == D3D11_MAP_WRITE_DISCARD || mapType == D3D11_MAP_WRITE_NO_OVERWRITE;
        break;
    default:
        allowed = false;
    }
    // A subresource that is already mapped cannot be mapped again until Unmap.
    if (!allowed || core->mapped[subresource]) return E_INVALIDARG;
    usable("Map", core);
    core->mapped[subresource] = true;
    if (mapped) {
        if (auto* texture = textureOf(resource)) {
            const Subresource& sub = texture->subresources()[subresource];
            // For a texture, the pointer goes straight into the storage at the subresource offset,
            // and the depth pitch is rowPitch × rows.
            mapped->pData = core->storage->data() + sub.offset;
            mapped->RowPitch = sub.rowPitch;
            mapped->DepthPitch = sub.rowPitch * sub.rows;
        } else {
            // A buffer maps whole, and both pitches equal its byte width.
            mapped->pData = core->storage->data();
            mapped->RowPitch = mapped->DepthPitch = bufferOf(resource)->desc().ByteWidth;
        }
    }
    return S_OK;
}

void ContextImpl::Unmap(ID3D11Resource* resource, UINT subresource) {
    countCall("Unmap");
    auto* core = resourceCore(resource);
    // Unmapping a subresource that is not mapped is reported as a misuse and changes nothing.
    if (core == nullptr || subresource >= core->mapped.size() || !core->mapped[subresource]) {
        recordMisuse(D3D11MisuseKind::InvalidCall, "Unmap", "subresource not mapped");
        return;
    }
    core->mapped[subresource] = false;
}

// Queries and fences -------------------------------------------------------------------------------------------

void ContextImpl::flushLocked() {
    // The caller holds mutex_. Queued queries finish first, then signals and waits run in the
    // order they were queued.
    for (auto& query : queuedQueries_) query->state = QueryImpl::State::Done;
    queuedQueries_.clear();
    auto signals = std::move(queuedSignals_);
    queuedSignals_.clear();
    for (auto& s : signals) {
        if (s.wait) {
            // A wait is only checked here, against the fence's completed value at this point; it
            // never blocks.
            if (s.fence->GetCompletedValue() < s.value)
                recordMisuse(D3D11MisuseKind::InvalidCall, "Wait",
                             "device waits for fence value " + std::to_string(s.value) + " that nothing signalled");
            continue;
        }
        // The queued mark is reset before the value completes, so SetEventOnCompletion no longer
        // sees this value as flushable.
        s.fence->queuedValue.store(0, std::memory_order_relaxed);
        s.fence->complete(s.value);
    }
}

void ContextImpl::Flush() {
    countCall("Flush");
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked();
}

// This is the same flush as Flush, but it is not counted as an API call.
void ContextImpl::flushForFence() {
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked();
}

void ContextImpl::Begin(ID3D11Asynchronous* async) {
    countCall("Begin");
    // A non-null query from this device is always reported, because only event queries exist and
    // they have no Begin.
    if (!ours<QueryImpl>("Begin", async) || async == nullptr) return;
    // An event query has no beginning.
    recordMisuse(D3D11MisuseKind::InvalidCall, "Begin", "Begin on an event query");
}

void ContextImpl::End(ID3D11Asynchronous* async) {
    countCall("End");
    if (async == nullptr || !ours<QueryImpl>("End", async)) return;
    auto* query = static_cast<QueryImpl*>(async);
    std::lock_guard<std::mutex> lock(mutex_);
    // The query stays Queued until the next flush marks it Done.
    query->state = QueryImpl::State::Queued;
    queuedQueries_.emplace_back(query);
}

HRESULT ContextImpl::GetData(ID3D11Asynchronous* async, void* data, UINT size, UINT flags) {
    HRESULT injected;
    if (injectedHresult("GetData", &injected)) return injected;
    if (async == nullptr || (flags & ~D3D11_ASYNC_GETDATA_DONOTFLUSH) != 0) return E_INVALIDARG;
    if (!ours<QueryImpl>("GetData", async)) return E_INVALIDARG;
    // The data size must be sizeof(BOOL), and a null data pointer needs size 0.
    if (data != nullptr && size != sizeof(BOOL)) return E_INVALIDARG;
    if (data == nullptr && size != 0) return E_INVALIDARG;
    auto* query = static_cast<QueryImpl*>(async);
    std::lock_guard<std::mutex> lock(mutex_);
    // A query that was never ended gets DXGI_ERROR_INVALID_CALL, not S_FALSE.
    if (query->state == QueryImpl::State::NeverEnded) return DXGI_ERROR_INVALID_CALL;
    // With D3D11_ASYNC_GETDATA_DONOTFLUSH set, a queued query stays queued and the call returns
    // S_FALSE.
    if (query->state == QueryImpl::State::Queued && !(flags & D3D11_ASYNC_GETDATA_DONOTFLUSH)) flushLocked();
    if (query->state != QueryImpl::State::Done) return S_FALSE;
    // A finished event query always reports TRUE.
    if (data) *static_cast<BOOL*>(data) = 1;
    return S_OK;
}

HRESULT ContextImpl::Signal(ID3D11Fence* fence, UINT64 value) {
    HRESULT injected;
    if (injectedHresult("Signal", &injected)) return injected;
    if (fence == nullptr || !ours<FenceImpl>("Signal", fence)) return E_INVALIDARG;
    auto* impl = static_cast<FenceImpl*>(fence);
    std::lock_guard<std::mutex> lock(mutex_);
    // The signal runs only at the next flush. queuedValue keeps the highest value queued, which
    // SetEventOnCompletion uses to find waits that would hang on work not yet flushed.
    queuedSignals_.push_back({ComRef<FenceImpl>(impl), value, false});
    UINT64 queued = impl->queuedValue.load(std::memory_order_relaxed);
    impl->queuedValue.store(std::max(queued, value), std::memory_order_relaxed);
    return S_OK;
}

HRESULT ContextImpl::Wait(ID3D11Fence* fence, UINT64 value) {
    HRESULT injected;
    if (injectedHresult("Wait", &injected)) return injected;
    if (fence == nullptr || !ours<FenceImpl>("Wait", fence)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    // The wait is queued like a signal and checked at flush time against the fence's completed
    // value.
    queuedSignals_.push_back({ComRef<FenceImpl>(static_cast<FenceImpl*>(fence)), value, true});
    return S_OK;
}

HRESULT FenceImpl::SetEventOnCompletion(UINT64 value, HANDLE event) {
    HRESULT injected;
    if (injectedHresult("SetEventOnCompletion", &injected)) return injected;
    if (event == nullptr) {
        // No event: the caller waits here until the fence reaches the value, as on Windows.
        if (queuedValue.load(std::memory_order_relaxed) >= value && GetCompletedValue() < value) {
            recordMisuse(D3D11MisuseKind::FenceWaitNotFlushed, "SetEventOnCompletion",
                         "value " + std::to_string(value) + " only signalled by work not yet flushed");
            device()->context().flushForFence();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // The call blocks on reached_ until complete sets completed_ to at least value.
        reached_.wait(lock, [&] { return completed_ >= value; });
        return S_OK;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (completed_ >= value) {
            // If the value is already reached, the event is set at once; a failed SetEvent returns
            // E_INVALIDARG.
            if (!win32::SetEvent(event)) return E_INVALIDARG;
            return S_OK;
        }
        // The pair is stored until complete reaches the value and sets the event.
        waiting_.emplace_back(value, event);
    }
    // The flush runs outside the lock block above, since complete locks mutex_ again and sets the
    // newly stored event.
    if (queuedValue.load(std::memory_order_relaxed) >= value) {
        recordMisuse(D3D11MisuseKind::FenceWaitNotFlushed, "SetEventOnCompletion",
                     "value " + std::to_string(value) + " only signalled by work not yet flushed");
        device()->context().flushForFence();
    }
    return S_OK;
}

UINT64 FenceImpl::GetCompletedValue() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

void FenceImpl::complete(UINT64 value) {
    std::vector<HANDLE> ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        completed_ = value;
        // partition moves the waiters still above value to the front; those from it to the end are
        // due and are taken out.
        auto it = std::partition(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first > value; });
        for (auto r = it; r != waiting_.end(); ++r) ready.push_back(r->second);
        waiting_.erase(it, waiting_.end());
    }
    // Waiters are notified and events set only after the lock is released.
    reached_.notify_all();
    for (HANDLE event : ready) win32::SetEvent(event);
}

}  // namespace win32::d3d11

namespace win32::testing {

std::vector<RecordedDraw> recordedDraws(ID3D11DeviceContext* context) {
    auto* impl = context ? dynamic_cast<d3d11::ContextImpl*>(context) : nullptr;
    return impl ? impl->draws() : std::vector<RecordedDraw>{};
}

}  // namespace win32::testing
