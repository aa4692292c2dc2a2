// The pipeline state block: what an application bound before the renderer drew is bound again, observed
// through the context's Get calls and the objects' reference counts.
#include "render/d3d11/D3D11StateBlock.h"

#include "D3D11Fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using namespace win32;
using zirktest::makeDevice;
using zirktest::refCount;

// Fixture giving each test its own device and immediate context, plus helpers that make resources
// on that device. The tests bind state on the context, build a Zirk::D3D11StateBlock over it,
// change the bindings, then destroy the block and read the bindings back through Get calls.
class StateBlock : public ::testing::Test {
protected:
    // Takes over what a Create call wrote into *raw (read only after the call, whatever the order in which
    // the arguments are evaluated).
    template <class T>
    ComRef<T> make(HRESULT hr, T** raw) {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void. A failed Create still returns an empty reference, and the type name in
        // the message tells which Create failed.
        EXPECT_EQ(hr, S_OK) << "making a " << typeid(T).name();
        ComRef<T> ref;
        // Adopts the reference the Create call handed out without adding one, so the returned
        // ComRef is its only owner; the reference-count test below depends on this balance.
        ref.Attach(*raw);
        return ref;
    }

    // Each call makes a new 64-byte buffer with only the given bind flags, so constant, vertex and
    // index buffers are distinct objects whose pointers the checks can tell apart.
    ComRef<ID3D11Buffer> buffer(UINT bind) { return zirktest::makeBuffer(device.Get(), 64, bind); }

    // A 4 by 4 texture from the shared fixture description; the first test makes both a shader
    // resource view and a render target view on it.
    ComRef<ID3D11Texture2D> texture() {
        const auto desc = zirktest::textureDesc(4, 4);
        ID3D11Texture2D* raw = nullptr;
        return make(device->CreateTexture2D(&desc, nullptr, &raw), &raw);
    }

    // Declared before device because members are built in declaration order, so context already
    // exists when device's initializer passes its address to makeDevice.
    ComRef<ID3D11DeviceContext> context;  // filled by makeDevice
    ComRef<ID3D11Device> device = makeDevice(&context);
};

// The application's context as the block sees it: every call goes on to the real context, and the names of
// the Set calls are kept in order. It lives on the test's stack; references only count.
class RecordingContext : public ID3D11DeviceContext {
public:
    // real_ is borrowed and gets no AddRef; the context it points to must outlive the recorder,
    // which the fixture's member context does for every test.
    explicit RecordingContext(ID3D11DeviceContext* real) : real_(real) {}

    // Names of Set calls in the order they were made, one entry per call; Get calls add nothing,
    // so the list shows only what was bound.
    std::vector<std::string> sets;

    // Forwards to the real context, so an interface queried through the recorder belongs to the
    // real context and calls made through it are not recorded.
    HRESULT QueryInterface(REFIID riid, void** object) override { return real_->QueryInterface(riid, object); }
    // Only counts: the object never deletes itself at zero because it lives on the test's stack,
    // and the count merely lets the block add and drop references as it would on a real context.
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override { return --references_; }
    void GetDevice(ID3D11Device** device) override { real_->GetDevice(device); }

// Defines the Set/Get pairs for shader, constant buffers, shader resources and samplers of one
// stage; the stringized prefix makes each recorded name, e.g. PS gives "PSSetSamplers", matching
// the names the order test searches for.
#define ZIRK_RECORDED_STAGE(Prefix, Shader)                                                                       \
    void Prefix##SetShader(Shader* shader, ID3D11ClassInstance* const* instances, UINT count) override {           \
        sets.push_back(#Prefix "SetShader");                                                                      \
        real_->Prefix##SetShader(shader, instances, count);                                                       \
    }                                                                                                             \
    void Prefix##GetShader(Shader** shader, ID3D11ClassInstance** instances, UINT* count) override {               \
        real_->Prefix##GetShader(shader, instances, count);                                                       \
    }                                                                                                             \
    void Prefix##SetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) override {               \
        sets.push_back(#Prefix "SetConstantBuffers");                                                             \
        real_->Prefix##SetConstantBuffers(start, count, buffers);                                                 \
    }                                                                                                             \
    void Prefix##GetConstantBuffers(UINT start, UINT count, ID3D11Buffer** buffers) override {                     \
        real_->Prefix##GetConstantBuffers(start, count, buffers);                                                 \
    }                                                                                                             \
    void Prefix##SetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) override {     \
        sets.push_back(#Prefix "SetShaderResources");                                                             \
        real_->Prefix##SetShaderResources(start, count, views);                                                   \
    }                                                                                                             \
    void Prefix##GetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView** views) override {           \
        real_->Prefix##GetShaderResources(start, count, views);                                                   \
    }                                                                                                             \
    void Prefix##SetSamplers(UINT start, UINT count, ID3D11SamplerState* const* samplers) override {               \
        sets.push_back(#Prefix "SetSamplers");                                                                    \
        real_->Prefix##SetSamplers(start, count, samplers);                                                       \
    }                                                                                                             \
    void Prefix##GetSamplers(UINT start, UINT count, ID3D11SamplerState** samplers) override {                     \
        real_->Prefix##GetSamplers(start, count, samplers);                                                       \
    }
    // Six stages are recorded, the same six the order test checks one by one.
    ZIRK_RECORDED_STAGE(VS, ID3D11VertexShader)
    ZIRK_RECORDED_STAGE(PS, ID3D11PixelShader)
    ZIRK_RECORDED_STAGE(GS, ID3D11GeometryShader)
    ZIRK_RECORDED_STAGE(HS, ID3D11HullShader)
    ZIRK_RECORDED_STAGE(DS, ID3D11DomainShader)
    ZIRK_RECORDED_STAGE(CS, ID3D11ComputeShader)
#undef ZIRK_RECORDED_STAGE

    void IASetInputLayout(ID3D11InputLayout* layout) override {
        // Each Set override records its name before forwarding, so the position in sets is the
        // position at which the block issued the call.
        sets.push_back("IASetInputLayout");
        real_->IASetInputLayout(layout);
    }
    // Get overrides forward without recording, so whatever the block reads while capturing leaves
    // no trace in sets.
    void IAGetInputLayout(ID3D11InputLayout** layout) override { real_->IAGetInputLayout(layout); }
    void IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                            const UINT* offsets) override {
        sets.push_back("IASetVertexBuffers");
        real_->IASetVertexBuffers(start, count, buffers, strides, offsets);
    }
    void IAGetVertexBuffers(UINT start, UINT count, ID3D11Buffer** buffers, UINT* strides, UINT* offsets) override {
        real_->IAGetVertexBuffers(start, count, buffers, strides, offsets);
    }
    void IASetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, UINT offset) override {
        sets.push_back("IASetIndexBuffer");
        real_->IASetIndexBuffer(buffer, format, offset);
    }
    void IAGetIndexBuffer(ID3D11Buffer** buffer, DXGI_FORMAT* format, UINT* offset) override {
        real_->IAGetIndexBuffer(buffer, format, offset);
    }
    void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) override {
        sets.push_back("IASetPrimitiveTopology");
        real_->IASetPrimitiveTopology(topology);
    }
    void IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY* topology) override { real_->IAGetPrimitiveTopology(topology); }

    void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) override {
        sets.push_back("RSSetViewports");
        real_->RSSetViewports(count, viewports);
    }
    void RSGetViewports(UINT* count, D3D11_VIEWPORT* viewports) override { real_->RSGetViewports(count, viewports); }
    void RSSetScissorRects(UINT count, const D3D11_RECT* rects) override {
        sets.push_back("RSSetScissorRects");
        real_->RSSetScissorRects(count, rects);
    }
    void RSGetScissorRects(UINT* count, D3D11_RECT* rects) override { real_->RSGetScissorRects(count, rects); }
    void RSSetState(ID3D11RasterizerState* state) override {
        sets.push_back("RSSetState");
        real_->RSSetState(state);
    }
    void RSGetState(ID3D11RasterizerState** state) override { real_->RSGetState(state); }

    void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views,
                            ID3D11DepthStencilView* depthStencil) override {
        sets.push_back("OMSetRenderTargets");
        real_->OMSetRenderTargets(count, views, depthStencil);
    }
    void OMGetRenderTargets(UINT count, ID3D11RenderTargetView** views, ID3D11DepthStencilView** depthStencil) override {
        real_->OMGetRenderTargets(count, views, depthStencil);
    }
    void OMSetBlendState(ID3D11BlendState* state, const FLOAT blendFactor[4], UINT sampleMask) override {
        sets.push_back("OMSetBlendState");
        real_->OMSetBlendState(state, blendFactor, sampleMask);
    }
    void OMGetBlendState(ID3D11BlendState** state, FLOAT blendFactor[4], UINT* sampleMask) override {
        real_->OMGetBlendState(state, blendFactor, sampleMask);
    }
    void OMSetDepthStencilState(ID3D11DepthStencilState* state, UINT stencilRef) override {
        sets.push_back("OMSetDepthStencilState");
        real_->OMSetDepthStencilState(state, stencilRef);
    }
    void OMGetDepthStencilState(ID3D11DepthStencilState** state, UINT* stencilRef) override {
        real_->OMGetDepthStencilState(state, stencilRef);
    }

    // Drawing, copying, mapping and query calls pass straight through unrecorded; they count as
    // neither binding nor restoring.
    void DrawIndexed(UINT indexCount, UINT startIndex, INT baseVertex) override {
        real_->DrawIndexed(indexCount, startIndex, baseVertex);
    }
    void UpdateSubresource(ID3D11Resource* destination, UINT subresource, const D3D11_BOX* box, const void* data,
                           UINT rowPitch, UINT depthPitch) override {
        real_->UpdateSubresource(destination, subresource, box, data, rowPitch, depthPitch);
    }
    void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override {
        real_->CopyResource(destination, source);
    }
    void ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT color[4]) override {
        real_->ClearRenderTargetView(view, color);
    }
    HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP mapType, UINT mapFlags,
                D3D11_MAPPED_SUBRESOURCE* mapped) override {
        return real_->Map(resource, subresource, mapType, mapFlags, mapped);
    }
    void Unmap(ID3D11Resource* resource, UINT subresource) override { real_->Unmap(resource, subresource); }
    void Flush() override { real_->Flush(); }
    void Begin(ID3D11Asynchronous* async) override { real_->Begin(async); }
    void End(ID3D11Asynchronous* async) override { real_->End(async); }
    HRESULT GetData(ID3D11Asynchronous* async, void* data, UINT size, UINT flags) override {
        return real_->GetData(async, data, size, flags);
    }
    // Recorded as well, so a ClearState issued while the block restores would appear in sets next
    // to the Set calls.
    void ClearState() override {
        sets.push_back("ClearState");
        real_->ClearState();
    }

private:
    ID3D11DeviceContext* real_;
    // Starts at one for the stack object itself, so the count goes back to one once the block has
    // released every reference it took.
    ULONG references_ = 1;
};

// Two viewports with different values, and B with a depth range of 0.25 to 0.5, so a restored
// second viewport cannot be mistaken for a zeroed one.
const D3D11_VIEWPORT kViewportA{1, 2, 30, 40, 0, 1};
const D3D11_VIEWPORT kViewportB{5, 6, 70, 80, 0.25f, 0.5f};

// Binds one object or value of every kind the block restores, clears the whole pipeline between
// capture and restore, and checks each binding came back.
TEST_F(StateBlock, BindsTheApplicationsStateAgainAfterTheRendererChangedIt) {
    // The application's state.
    const auto vsBlob = d3d11::makeShaderBlob(d3d11::ShaderStage::Vertex, 2);
    const auto psBlob = d3d11::makeShaderBlob(d3d11::ShaderStage::Pixel, 2);
    ID3D11VertexShader* vsRaw = nullptr;
    // The Create call runs first and fills vsRaw, then make adopts it; the same pattern repeats
    // for every object below.
    auto vs = make(device->CreateVertexShader(vsBlob.data(), vsBlob.size(), nullptr, &vsRaw), &vsRaw);
    ID3D11PixelShader* psRaw = nullptr;
    auto ps = make(device->CreatePixelShader(psBlob.data(), psBlob.size(), nullptr, &psRaw), &psRaw);
    const D3D11_INPUT_ELEMENT_DESC element{"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0,
                                           D3D11_INPUT_PER_VERTEX_DATA, 0};
    ID3D11InputLayout* layoutRaw = nullptr;
    // The layout is checked against the vertex shader blob's input signature, so it is made from
    // the same blob as the shader.
    auto layout = make(device->CreateInputLayout(&element, 1, vsBlob.data(), vsBlob.size(), &layoutRaw), &layoutRaw);
    auto constants = buffer(D3D11_BIND_CONSTANT_BUFFER);
    auto vertices = buffer(D3D11_BIND_VERTEX_BUFFER);
    auto indices = buffer(D3D11_BIND_INDEX_BUFFER);
    auto tex = texture();
    ID3D11ShaderResourceView* srvRaw = nullptr;
    auto srv = make(device->CreateShaderResourceView(tex.Get(), nullptr, &srvRaw), &srvRaw);
    ID3D11RenderTargetView* rtvRaw = nullptr;
    auto rtv = make(device->CreateRenderTargetView(tex.Get(), nullptr, &rtvRaw), &rtvRaw);
    D3D11_SAMPLER_DESC samplerDesc{};
    samplerDesc.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    samplerDesc.AddressU = samplerDesc.AddressV = samplerDesc.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    samplerDesc.MaxLOD = 1;
    ID3D11SamplerState* samplerRaw = nullptr;
    auto sampler = make(device->CreateSamplerState(&samplerDesc, &samplerRaw), &samplerRaw);
    D3D11_BLEND_DESC blendDesc{};
    blendDesc.RenderTarget[0].RenderTargetWriteMask = 0x1;  // red only
    ID3D11BlendState* blendRaw = nullptr;
    auto blend = make(device->CreateBlendState(&blendDesc, &blendRaw), &blendRaw);
    D3D11_RASTERIZER_DESC rasterDesc{};
    rasterDesc.FillMode = D3D11_FILL_SOLID;
    rasterDesc.CullMode = D3D11_CULL_FRONT;
    rasterDesc.ScissorEnable = 1;
    ID3D11RasterizerState* rasterRaw = nullptr;
    auto raster = make(device->CreateRasterizerState(&rasterDesc, &rasterRaw), &rasterRaw);

    ID3D11Buffer* cb = constants.Get();
    context->VSSetShader(vs.Get(), nullptr, 0);
    // Slot 13 is the last of the 14 constant buffer slots D3D11 gives a stage, so the block must
    // save the whole slot range, not only slot 0.
    context->VSSetConstantBuffers(13, 1, &cb);
    context->PSSetShader(ps.Get(), nullptr, 0);
    ID3D11ShaderResourceView* srvs[] = {srv.Get()};
    // Slot 127 is the last of the 128 shader resource slots, read back at the same slot below.
    context->PSSetShaderResources(127, 1, srvs);
    ID3D11SamplerState* samplers[] = {sampler.Get()};
    // Slot 15 is the last of the 16 sampler slots, on the compute stage, so stages other than
    // vertex and pixel are covered too.
    context->CSSetSamplers(15, 1, samplers);
    context->IASetInputLayout(layout.Get());
    ID3D11Buffer* vb = vertices.Get();
    // Stride 40 and offset 8 differ from the zero a cleared slot reports, so reading back 40 and 8
    // shows they were restored rather than left at defaults.
    const UINT stride = 40, offset = 8;
    context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    // Index format R32_UINT with offset 4; after ClearState the index buffer slot is empty, so
    // matching values can only come from the restore.
    context->IASetIndexBuffer(indices.Get(), DXGI_FORMAT_R32_UINT, 4);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    const D3D11_VIEWPORT viewports[] = {kViewportA, kViewportB};
    // Two viewports so the restore must keep the count, not just the first viewport.
    context->RSSetViewports(2, viewports);
    context->RSSetState(raster.Get());
    ID3D11RenderTargetView* rtvs[] = {rtv.Get()};
    // No depth stencil view is bound; the check below expects it to stay empty after the restore.
    context->OMSetRenderTargets(1, rtvs, nullptr);
    const FLOAT factor[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    // Blend factor and sample mask are non-default values, so the restore must carry them along
    // with the blend state object.
    context->OMSetBlendState(blend.Get(), factor, 0x0f0f0f0fu);

    // The renderer's drawing, here everything unbound.
    auto block = std::make_unique<Zirk::D3D11StateBlock>(context.Get());
    // Unbinds everything between capture and restore, so every binding found afterwards was set
    // again by the block.
    context->ClearState();
    // Destroying the block is what rebinds the captured state; nothing else calls into it.
    block.reset();

    ComRef<ID3D11VertexShader> gotVs;
    UINT count = 0;
    // D3D11 Get calls add a reference to each object returned; ReleaseAndGetAddressOf lets the
    // ComRef take and later release it. count receives the number of class instances, none being
    // bound here.
    context->VSGetShader(gotVs.ReleaseAndGetAddressOf(), nullptr, &count);
    EXPECT_EQ(gotVs.Get(), vs.Get());
    ComRef<ID3D11Buffer> gotCb;
    context->VSGetConstantBuffers(13, 1, gotCb.ReleaseAndGetAddressOf());
    EXPECT_EQ(gotCb.Get(), constants.Get());
    ComRef<ID3D11PixelShader> gotPs;
    context->PSGetShader(gotPs.ReleaseAndGetAddressOf(), nullptr, &count);
    EXPECT_EQ(gotPs.Get(), ps.Get());
    ComRef<ID3D11ShaderResourceView> gotSrv;
    context->PSGetShaderResources(127, 1, gotSrv.ReleaseAndGetAddressOf());
    EXPECT_EQ(gotSrv.Get(), srv.Get());
    ComRef<ID3D11SamplerState> gotSampler;
    context->CSGetSamplers(15, 1, gotSampler.ReleaseAndGetAddressOf());
    EXPECT_EQ(gotSampler.Get(), sampler.Get());
    ComRef<ID3D11InputLayout> gotLayout;
    context->IAGetInputLayout(gotLayout.ReleaseAndGetAddressOf());
    EXPECT_EQ(gotLayout.Get(), layout.Get());
    ComRef<ID3D11Buffer> gotVb;
    UINT gotStride = 0, gotOffset = 0;
    context->IAGetVertexBuffers(0, 1, gotVb.ReleaseAndGetAddressOf(), &gotStride, &gotOffset);
    EXPECT_EQ(gotVb.Get(), vertices.Get());
    EXPECT_EQ(gotStride, stride);
    EXPECT_EQ(gotOffset, offset);
    ComRef<ID3D11Buffer> gotIb;
    DXGI_FORMAT format{};
    UINT ibOffset = 0;
    context->IAGetIndexBuffer(gotIb.ReleaseAndGetAddressOf(), &format, &ibOffset);
    EXPECT_EQ(gotIb.Get(), indices.Get());
    EXPECT_EQ(format, DXGI_FORMAT_R32_UINT);
    EXPECT_EQ(ibOffset, 4u);
    D3D11_PRIMITIVE_TOPOLOGY topology{};
    context->IAGetPrimitiveTopology(&topology);
    EXPECT_EQ(topology, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    // In and out: 16 is the capacity passed in, and the call writes the number of viewports bound.
    UINT viewportCount = 16;
    D3D11_VIEWPORT gotViewports[16]{};
    context->RSGetViewports(&viewportCount, gotViewports);
    // ASSERT so the reads of index 1 below only run when two viewports came back.
    ASSERT_EQ(viewportCount, 2u);
    EXPECT_EQ(gotViewports[1].TopLeftX, kViewportB.TopLeftX);
    EXPECT_EQ(gotViewports[1].MaxDepth, kViewportB.MaxDepth);
    ComRef<ID3D11RasterizerState> gotRaster;
    context->RSGetState(gotRaster.ReleaseAndGetAddressOf());
    EXPECT_EQ(gotRaster.Get(), raster.Get());
    ComRef<ID3D11RenderTargetView> gotRtv;
    ComRef<ID3D11DepthStencilView> gotDsv;
    context->OMGetRenderTargets(1, gotRtv.ReleaseAndGetAddressOf(), gotDsv.ReleaseAndGetAddressOf());
    EXPECT_EQ(gotRtv.Get(), rtv.Get());
    EXPECT_FALSE(gotDsv);
    ComRef<ID3D11BlendState> gotBlend;
    FLOAT gotFactor[4] = {};
    UINT mask = 0;
    context->OMGetBlendState(gotBlend.ReleaseAndGetAddressOf(), gotFactor, &mask);
    EXPECT_EQ(gotBlend.Get(), blend.Get());
    // Only the last of the four blend factor components is compared.
    EXPECT_EQ(gotFactor[3], factor[3]);
    EXPECT_EQ(mask, 0x0f0f0f0fu);
}

// Checks the block holds its own reference to what it captured, so an object the application
// releases during the renderer's drawing survives until it is bound again, and that the block
// gives its reference up afterwards.
TEST_F(StateBlock, KeepsObjectsTheApplicationReleasedAndFreesThemAfterBindingThemAgain) {
    auto constants = buffer(D3D11_BIND_CONSTANT_BUFFER);
    ID3D11Buffer* cb = constants.Get();
    context->PSSetConstantBuffers(0, 1, &cb);
    const ULONG bound = refCount(cb);  // ours and the context's

    auto block = std::make_unique<Zirk::D3D11StateBlock>(context.Get());
    // Capture added exactly one reference, the block's own.
    EXPECT_EQ(refCount(cb), bound + 1);
    context->ClearState();
    constants.Detach()->Release();  // the application lets go of its own reference
    EXPECT_EQ(refCount(cb), 1u);    // the block's
    // Restoring binds the buffer again, which adds the context's reference, and the block drops
    // its own, so the count stays at one.
    block.reset();
    EXPECT_EQ(refCount(cb), 1u);  // the context's again
    ComRef<ID3D11Buffer> got;
    context->PSGetConstantBuffers(0, 1, got.ReleaseAndGetAddressOf());
    EXPECT_EQ(got.Get(), cb);
    // Drops the reference the Get call added, leaving the context's as the only one.
    got.Reset();
    context->ClearState();  // the last reference goes; the buffer is freed
}

// Checks the pixel shader comes back with exactly its three class instances, and that a viewport
// set after capture is cleared again when none were bound at capture.
TEST_F(StateBlock, RestoresExactlyTheClassInstanceCountAndNoViewportsWhenNoneWereBound) {
    ID3D11ClassLinkage* linkageRaw = nullptr;
    auto linkage = make(device->CreateClassLinkage(&linkageRaw), &linkageRaw);
    ComRef<ID3D11ClassInstance> instances[3];
    for (auto& instance : instances)
        ASSERT_EQ(linkage->CreateClassInstance("Light", 0, 0, 0, 0, instance.ReleaseAndGetAddressOf()), S_OK);
    const auto psBlob = d3d11::makeShaderBlob(d3d11::ShaderStage::Pixel, 3);
    ID3D11PixelShader* psRaw = nullptr;
    auto ps = make(device->CreatePixelShader(psBlob.data(), psBlob.size(), nullptr, &psRaw), &psRaw);
    ID3D11ClassInstance* raw[] = {instances[0].Get(), instances[1].Get(), instances[2].Get()};
    // The shader is bound with all three instances; count 3 is what the restore has to reproduce.
    context->PSSetShader(ps.Get(), raw, 3);

    auto block = std::make_unique<Zirk::D3D11StateBlock>(context.Get());
    context->ClearState();
    const D3D11_VIEWPORT one[] = {kViewportA};
    // One viewport set after capture while none were bound when the block captured; the restore
    // must leave zero.
    context->RSSetViewports(1, one);
    block.reset();

    ComRef<ID3D11PixelShader> gotPs;
    // Room for 256 instances so the count written back reflects what is bound, not the size of the
    // array.
    ComRef<ID3D11ClassInstance> gotInstances[256];
    UINT count = 256;
    // The cast makes the Get write raw pointers straight into the ComRef array, which relies on a
    // ComRef being laid out as a single pointer; each element then owns the reference the Get
    // added.
    context->PSGetShader(gotPs.ReleaseAndGetAddressOf(), reinterpret_cast<ID3D11ClassInstance**>(gotInstances),
                         &count);
    // Exactly 3, not the 256 capacity passed in.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(gotInstances[2].Get(), instances[2].Get());
    UINT viewportCount = 16;
    D3D11_VIEWPORT viewports[16]{};
    context->RSGetViewports(&viewportCount, viewports);
    EXPECT_EQ(viewportCount, 0u);
}

// The scissor rectangle and depth stencil state set after capture must survive the restore, and a
// vertex buffer in slot 3 bound before capture must still be there afterwards.
TEST_F(StateBlock, LeavesScissorsDepthStencilStateAndOtherVertexSlotsAsTheyAreAtRestore) {
    auto vertices = buffer(D3D11_BIND_VERTEX_BUFFER);
    ID3D11Buffer* vbs[] = {vertices.Get(), vertices.Get()};
    const UINT strides[] = {40, 40}, offsets[] = {0, 0};
    // Binds the buffer into slots 2 and 3, starting at slot 2, with stride 40 and offset 0 each.
    context->IASetVertexBuffers(2, 2, vbs, strides, offsets);
    D3D11_DEPTH_STENCIL_DESC dsDesc{};
    dsDesc.DepthFunc = D3D11_COMPARISON_LESS;
    dsDesc.StencilReadMask = dsDesc.StencilWriteMask = 0xff;
    dsDesc.FrontFace = dsDesc.BackFace = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                          D3D11_COMPARISON_ALWAYS};
    ID3D11DepthStencilState* dsRaw = nullptr;
    auto depthStencil = make(device->CreateDepthStencilState(&dsDesc, &dsRaw), &dsRaw);

    auto block = std::make_unique<Zirk::D3D11StateBlock>(context.Get());
    const D3D11_RECT scissor{1, 2, 3, 4};
    // Set only after capture: one rectangle, expected to still be bound once the block is gone.
    context->RSSetScissorRects(1, &scissor);
    // Also set after capture, with stencil reference 7; both the state and the 7 are checked after
    // the restore.
    context->OMSetDepthStencilState(depthStencil.Get(), 7);
    block.reset();

    UINT scissorCount = 16;
    D3D11_RECT scissors[16]{};
    context->RSGetScissorRects(&scissorCount, scissors);
    EXPECT_EQ(scissorCount, 1u);
    ComRef<ID3D11DepthStencilState> gotDs;
    UINT ref = 0;
    context->OMGetDepthStencilState(gotDs.ReleaseAndGetAddressOf(), &ref);
    EXPECT_EQ(gotDs.Get(), depthStencil.Get());
    EXPECT_EQ(ref, 7u);
    ComRef<ID3D11Buffer> slot3;
    UINT stride = 0, offset = 0;
    // Reads slot 3 alone; it still holds the buffer after the restore.
    context->IAGetVertexBuffers(3, 1, slot3.ReleaseAndGetAddressOf(), &stride, &offset);
    EXPECT_EQ(slot3.Get(), vertices.Get());
}

// A real driver takes a resource off every shader stage that reads it when the resource is bound as a
// render target. The renderer's stages read what the application drew into its own render targets, so the
// stages are bound back first: the application's render targets then go back onto a pipeline that no longer
// reads them.
TEST_F(StateBlock, BindsTheShaderStagesBackBeforeTheOutputMerger) {
    // Wraps the fixture's context so the block's calls reach the real device while their names are
    // recorded.
    RecordingContext recording(context.Get());
    auto block = std::make_unique<Zirk::D3D11StateBlock>(&recording);
    // Drops any Set calls made while the block captured, so sets holds only the calls the restore
    // makes.
    recording.sets.clear();
    block.reset();

    const auto& sets = recording.sets;
    // Index of the first occurrence of call, or sets.size() when it was never made, which the
    // ASSERT_LT checks below catch.
    const auto at = [&](const std::string& call) {
        return static_cast<std::size_t>(std::find(sets.begin(), sets.end(), call) - sets.begin());
    };
    const std::size_t renderTargets = at("OMSetRenderTargets");
    ASSERT_LT(renderTargets, sets.size());
    // Six stages times four Set calls: each of the 24 must occur, and before OMSetRenderTargets.
    for (const char* stage : {"VS", "PS", "GS", "HS", "DS", "CS"}) {
        SCOPED_TRACE(stage);
        for (const char* call : {"SetShader", "SetConstantBuffers", "SetShaderResources", "SetSamplers"}) {
            const std::size_t index = at(std::string(stage) + call);
            ASSERT_LT(index, sets.size()) << call << " not called";
            EXPECT_LT(index, renderTargets) << call << " after OMSetRenderTargets";
        }
    }
}

}  // namespace
