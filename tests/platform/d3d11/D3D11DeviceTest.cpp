// The software Direct3D 11 device and DXGI: adapters, creation checks, COM references, the context's state,
// resources, queries and fences, misuse and the test controls.

#include "D3D11Fixture.h"

#include "platform/Events.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"
#include "platform/d3d11/SoftwareResources.h"
#include "support/ControlsRestored.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

using namespace win32;
using namespace zirktest;
using win32::d3d11::ShaderStage;
using win32::d3d11::makeShaderBlob;
namespace wt = win32::testing;
using win32::testing::D3D11MisuseKind;

namespace {

// LUID has no equality operator, so both halves are compared field by field; the adapter tests set
// a nonzero HighPart to make sure the high half is checked as well.
bool sameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// Fixture for most tests here: each one starts with an empty misuse list and a fresh device with
// its immediate context, so the absolute misuse counts and reference counts the tests expect are
// not disturbed by earlier tests.
class D3D11Test : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before the device is made, so a test's misuseCount checks count only what that
        // test itself triggered.
        wt::clearD3D11Misuses();
        device = makeDevice(&context);
        ASSERT_TRUE(device && context);
    }

    // Wraps makeBuffer from the shared fixture header for this test's device; by default the
    // buffer has DEFAULT usage and no initial data.
    ComRef<ID3D11Buffer> buffer(UINT bytes, UINT bind, D3D11_USAGE usage = D3D11_USAGE_DEFAULT, const void* data = nullptr) {
        return makeBuffer(device.Get(), bytes, bind, usage, data);
    }
    // The result is checked with EXPECT rather than ASSERT because ASSERT cannot be used in a
    // function that returns a value; on failure the test goes on with an empty reference.
    ComRef<ID3D11Texture2D> texture(const D3D11_TEXTURE2D_DESC& d, const D3D11_SUBRESOURCE_DATA* init = nullptr) {
        ComRef<ID3D11Texture2D> t;
        EXPECT_EQ(device->CreateTexture2D(&d, init, t.ReleaseAndGetAddressOf()), S_OK);
        return t;
    }
    // Passes no view description, so the view takes its format from the texture; the view tests
    // below expect this to fail for a typeless texture.
    ComRef<ID3D11RenderTargetView> renderTarget(ID3D11Texture2D* t) {
        ComRef<ID3D11RenderTargetView> v;
        EXPECT_EQ(device->CreateRenderTargetView(t, nullptr, v.ReleaseAndGetAddressOf()), S_OK);
        return v;
    }
    // Wrap addressing, a NEVER comparison and an unbounded MaxLOD form the same description that
    // StateDescriptionsAreChecked expects to be accepted, so only the filter changes between
    // callers.
    ComRef<ID3D11SamplerState> sampler(D3D11_FILTER filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR) {
        D3D11_SAMPLER_DESC d{};
        d.Filter = filter;
        d.AddressU = d.AddressV = d.AddressW = D3D11_TEXTURE_ADDRESS_WRAP;
        d.ComparisonFunc = D3D11_COMPARISON_NEVER;
        d.MaxLOD = D3D11_FLOAT32_MAX;
        ComRef<ID3D11SamplerState> s;
        EXPECT_EQ(device->CreateSamplerState(&d, s.ReleaseAndGetAddressOf()), S_OK);
        return s;
    }

    ComRef<ID3D11Device> device;
    ComRef<ID3D11DeviceContext> context;
};

// Adapters -------------------------------------------------------------------------------------------------

// Puts the one built-in adapter back for the next test of the process.
class D3D11Adapters : public ::testing::Test {
protected:
    // setSoftwareAdapters changes the adapter list for the whole process, so every adapter test
    // puts the single default adapter back, whether it passed or failed.
    void TearDown() override { wt::resetSoftwareAdapters(); }
};

// With the default list there is exactly one adapter, and its LUID matches defaultSoftwareAdapter.
// Index 1 gives DXGI_ERROR_NOT_FOUND, a null out pointer gives DXGI_ERROR_INVALID_CALL, and
// GetDesc with a null description gives E_INVALIDARG.
TEST_F(D3D11Adapters, DefaultListHasOneAdapterThenNotFound) {
    ComRef<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())), S_OK);
    ComRef<IDXGIAdapter> adapter;
    ASSERT_EQ(factory->EnumAdapters(0, adapter.ReleaseAndGetAddressOf()), S_OK);
    DXGI_ADAPTER_DESC desc{};
    ASSERT_EQ(adapter->GetDesc(&desc), S_OK);
    EXPECT_TRUE(sameLuid(desc.AdapterLuid, wt::defaultSoftwareAdapter().luid));
    EXPECT_EQ(factory->EnumAdapters(1, adapter.ReleaseAndGetAddressOf()), DXGI_ERROR_NOT_FOUND);
    EXPECT_EQ(adapter.Get(), nullptr);
    EXPECT_EQ(factory->EnumAdapters(0, nullptr), DXGI_ERROR_INVALID_CALL);
    // The failed enumeration at index 1 left adapter empty, so it is fetched again before GetDesc
    // is called on it.
    ASSERT_EQ(factory->EnumAdapters(0, adapter.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(adapter->GetDesc(nullptr), E_INVALIDARG);
}

TEST_F(D3D11Adapters, FactoryRefusesOtherInterfaces) {
    // The out pointer starts as a non-null placeholder, so the check that follows shows that the
    // refused call wrote null rather than leaving the old value.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateDXGIFactory1(IID_ID3D11Device, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CreateDXGIFactory1(IID_IDXGIFactory, nullptr), E_INVALIDARG);
}

TEST_F(D3D11Adapters, SetListIsEnumeratedAndADeviceReportsItsAdapter) {
    // Two adapters whose LUIDs differ in both halves, so a comparison that looked only at LowPart
    // could not pass.
    wt::setSoftwareAdapters({{u"first", LUID{0x1111, 0}}, {u"second", LUID{0x2222, 7}}});
    ComRef<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())), S_OK);
    const LUID expected[] = {{0x1111, 0}, {0x2222, 7}};
    ComRef<IDXGIAdapter> second;
    for (UINT i = 0; i < 2; ++i) {
        ComRef<IDXGIAdapter> adapter;
        ASSERT_EQ(factory->EnumAdapters(i, adapter.ReleaseAndGetAddressOf()), S_OK);
        DXGI_ADAPTER_DESC desc{};
        ASSERT_EQ(adapter->GetDesc(&desc), S_OK);
        EXPECT_TRUE(sameLuid(desc.AdapterLuid, expected[i])) << i;
        if (i == 1) second = adapter;
    }
    // second is reused as the out pointer for index 2, which is one past the list, and is then
    // fetched again at index 1 for the device cases.
    EXPECT_EQ(factory->EnumAdapters(2, second.ReleaseAndGetAddressOf()) , DXGI_ERROR_NOT_FOUND);
    ASSERT_EQ(factory->EnumAdapters(1, second.ReleaseAndGetAddressOf()), S_OK);

    // A given adapter with driver type UNKNOWN must yield a device on that adapter, which here is
    // the second one. A null adapter with type HARDWARE must yield a device on the first adapter
    // in the list, not on the built-in one.
    struct Case {
        IDXGIAdapter* adapter;
        D3D_DRIVER_TYPE type;
        LUID luid;
    } cases[] = {{second.Get(), D3D_DRIVER_TYPE_UNKNOWN, expected[1]}, {nullptr, D3D_DRIVER_TYPE_HARDWARE, expected[0]}};
    for (const auto& c : cases) {
        ComRef<ID3D11Device> device;
        ASSERT_EQ(D3D11CreateDevice(c.adapter, c.type, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                    device.ReleaseAndGetAddressOf(), nullptr, nullptr),
                  S_OK);
        // The device is asked for IDXGIDevice, and GetAdapter on it gives the adapter whose LUID
        // is then compared with what the case expects.
        auto dxgi = device.As<IDXGIDevice>();
        ASSERT_TRUE(dxgi);
        ComRef<IDXGIAdapter> adapter;
        ASSERT_EQ(dxgi->GetAdapter(adapter.ReleaseAndGetAddressOf()), S_OK);
        DXGI_ADAPTER_DESC desc{};
        ASSERT_EQ(adapter->GetDesc(&desc), S_OK);
        EXPECT_TRUE(sameLuid(desc.AdapterLuid, c.luid));
    }
}

// An empty list still lets the factory be made, but it enumerates nothing, and a device on the
// default adapter is then refused with DXGI_ERROR_UNSUPPORTED instead of E_INVALIDARG.
TEST_F(D3D11Adapters, NoAdapterMeansNoDefaultDevice) {
    wt::setSoftwareAdapters({});
    ComRef<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())), S_OK);
    ComRef<IDXGIAdapter> adapter;
    EXPECT_EQ(factory->EnumAdapters(0, adapter.ReleaseAndGetAddressOf()), DXGI_ERROR_NOT_FOUND);
    ComRef<ID3D11Device> device;
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                device.ReleaseAndGetAddressOf(), nullptr, nullptr),
              DXGI_ERROR_UNSUPPORTED);
}

// A plain TEST, not one of the fixtures, so it sees whatever adapter list is current; it asserts
// that adapter 0 exists before building its cases.
TEST(D3D11CreateDevice, ArgumentsAreChecked) {
    ComRef<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())), S_OK);
    ComRef<IDXGIAdapter> adapter;
    ASSERT_EQ(factory->EnumAdapters(0, adapter.ReleaseAndGetAddressOf()), S_OK);
    // A list that holds only 11_1 is refused, while a list that includes 11_0 is accepted; every
    // successful case must then report feature level 11_0.
    const D3D_FEATURE_LEVEL only111[] = {D3D_FEATURE_LEVEL_11_1};
    const D3D_FEATURE_LEVEL with110[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    struct Case {
        const char* name;
        IDXGIAdapter* adapter;
        D3D_DRIVER_TYPE type;
        UINT flags;
        const D3D_FEATURE_LEVEL* levels;
        UINT levelCount;
        UINT sdk;
        HRESULT expected;
    } cases[] = {
        {"default adapter", nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 0, D3D11_SDK_VERSION, S_OK},
        {"given adapter", adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, 0, nullptr, 0, D3D11_SDK_VERSION, S_OK},
        {"adapter with hardware type", adapter.Get(), D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 0, D3D11_SDK_VERSION, E_INVALIDARG},
        {"unknown type without adapter", nullptr, D3D_DRIVER_TYPE_UNKNOWN, 0, nullptr, 0, D3D11_SDK_VERSION, E_INVALIDARG},
        {"wrong sdk version", nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 0, 6, E_INVALIDARG},
        {"reference driver", nullptr, D3D_DRIVER_TYPE_REFERENCE, 0, nullptr, 0, D3D11_SDK_VERSION, DXGI_ERROR_UNSUPPORTED},
        {"unknown flag", nullptr, D3D_DRIVER_TYPE_HARDWARE, 0x80000, nullptr, 0, D3D11_SDK_VERSION, E_INVALIDARG},
        {"levels above 11_0 only", nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, only111, 1, D3D11_SDK_VERSION, E_INVALIDARG},
        {"levels with 11_0", nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, with110, 2, D3D11_SDK_VERSION, S_OK},
        {"count without list", nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 2, D3D11_SDK_VERSION, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        ComRef<ID3D11Device> device;
        D3D_FEATURE_LEVEL level{};
        // level is passed so that the out parameter is written, but only the HRESULT and the
        // device are checked for each case.
        EXPECT_EQ(D3D11CreateDevice(c.adapter, c.type, nullptr, c.flags, c.levels, c.levelCount, c.sdk,
                                    device.ReleaseAndGetAddressOf(), &level, nullptr),
                  c.expected)
            << c.name;
        // The device is set exactly when the case expects S_OK; on every refused call the out
        // pointer must be left empty.
        EXPECT_EQ(device.Get() != nullptr, c.expected == S_OK) << c.name;
        if (c.expected == S_OK) {
            EXPECT_EQ(device->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_0) << c.name;
        }
    }
}

// References -----------------------------------------------------------------------------------------------

TEST_F(D3D11Test, EveryGetAddsAReferenceAndSetHoldsOne) {
    // The reference count traced step by step: 1 from the test; binding to slot 3 adds the slot's
    // reference, giving 2; binding the same object again adds nothing; a Get adds one for the
    // caller, giving 3; that one is released; binding null drops the slot's reference, giving 1.
    auto sampler0 = sampler();
    EXPECT_EQ(refCount(sampler0.Get()), 1u);
    ID3D11SamplerState* slot[1] = {sampler0.Get()};
    context->PSSetSamplers(3, 1, slot);
    EXPECT_EQ(refCount(sampler0.Get()), 2u);
    context->PSSetSamplers(3, 1, slot);  // the same object again: still one reference for the slot
    EXPECT_EQ(refCount(sampler0.Get()), 2u);
    ID3D11SamplerState* got[1] = {};
    context->PSGetSamplers(3, 1, got);
    EXPECT_EQ(got[0], sampler0.Get());
    EXPECT_EQ(refCount(sampler0.Get()), 3u);
    got[0]->Release();
    ID3D11SamplerState* none[1] = {nullptr};
    context->PSSetSamplers(3, 1, none);
    EXPECT_EQ(refCount(sampler0.Get()), 1u);
}

// The aggregate sets fill SOLID, cull BACK, DepthClipEnable 1, and leaves every other field at
// zero.
TEST_F(D3D11Test, BoundObjectOutlivesTheApplicationsReference) {
    auto rs = [&] {
        D3D11_RASTERIZER_DESC d{D3D11_FILL_SOLID, D3D11_CULL_BACK, 0, 0, 0, 0, 1, 0, 0, 0};
        ComRef<ID3D11RasterizerState> s;
        EXPECT_EQ(device->CreateRasterizerState(&d, s.ReleaseAndGetAddressOf()), S_OK);
        return s;
    }();
    ID3D11RasterizerState* raw = rs.Get();
    context->RSSetState(raw);
    // After the test's reference is dropped, raw stays valid only because the rasterizer slot
    // holds its own reference to the state.
    rs.Reset();  // the context's reference keeps it
    ComRef<ID3D11RasterizerState> again;
    // RSGetState adds a reference that again now owns, so nothing is released by hand at the end
    // of the test.
    context->RSGetState(again.ReleaseAndGetAddressOf());
    ASSERT_EQ(again.Get(), raw);
    D3D11_RASTERIZER_DESC d{};
    again->GetDesc(&d);
    EXPECT_EQ(d.CullMode, D3D11_CULL_BACK);
}

// While bound, the buffer has two references: the test's and the slot's. Releasing the context and
// then the device must drop the slot's reference, leaving 1.
TEST_F(D3D11Test, ReleasingTheDeviceUnbindsWhatTheContextHeld) {
    auto b = buffer(16, D3D11_BIND_CONSTANT_BUFFER);
    ID3D11Buffer* slots[1] = {b.Get()};
    context->VSSetConstantBuffers(0, 1, slots);
    EXPECT_EQ(refCount(b.Get()), 2u);
    context.Reset();
    device.Reset();
    EXPECT_EQ(refCount(b.Get()), 1u);
    ComRef<ID3D11Device> owner;
    // GetDevice still returns a device after the test released its own device reference, so a
    // child keeps its device alive.
    b->GetDevice(owner.ReleaseAndGetAddressOf());  // the buffer still keeps its device
    EXPECT_TRUE(owner);
}

// Each round leaves a device held by the test's reference and by the query, its only child. The
// two references are then released on two threads at the same moment, so either one may be the
// last.
TEST(D3D11Lifetime, DeviceAndLastChildReleasedOnTwoThreadsEndTheDeviceOnce) {
    // Under the sanitizers a device ended twice, or used after its end, is reported.
    for (int round = 0; round < 200; ++round) {
        ComRef<ID3D11DeviceContext> context;
        auto device = makeDevice(&context);
        ComRef<ID3D11Query> query;
        const D3D11_QUERY_DESC desc{D3D11_QUERY_EVENT, 0};
        ASSERT_EQ(device->CreateQuery(&desc, query.ReleaseAndGetAddressOf()), S_OK);
        // The context is released first so that only the device and the query hold the device when
        // the two threads race.
        context.Reset();
        std::atomic<int> ready{0};
        // A spin barrier: each side increments ready and busy-waits until both have, so the two
        // Reset calls start as close together as the threads allow.
        std::thread other([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            query.Reset();
        });
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        device.Reset();
        other.join();
    }
}

// A texture must report the device that made it, must answer ID3D11Resource and IDXGIResource, and
// must refuse ID3D11Buffer with E_NOINTERFACE and an empty result.
TEST_F(D3D11Test, ChildrenAnswerTheirDeviceAndInterfaces) {
    auto t = texture(textureDesc(4, 4));
    ComRef<ID3D11Device> owner;
    t->GetDevice(owner.ReleaseAndGetAddressOf());
    EXPECT_EQ(owner.Get(), device.Get());
    EXPECT_TRUE(t.As<ID3D11Resource>());
    EXPECT_TRUE(t.As<IDXGIResource>());
    HRESULT hr = S_OK;
    EXPECT_FALSE(t.As<ID3D11Buffer>(&hr));
    EXPECT_EQ(hr, E_NOINTERFACE);
}

// Optional interfaces --------------------------------------------------------------------------------------

TEST_F(D3D11Test, OptionalInterfacesCanBeSwitchedOff) {
    // The fields are in the order device1, device5, context4, as the checks below read them. The
    // cases are: all offered, each one switched off alone, and all switched off.
    const wt::DeviceInterfaces cases[] = {
        {true, true, true}, {false, true, true}, {true, false, true}, {true, true, false}, {false, false, false}};
    for (const auto& offered : cases) {
        // The same device is changed on each pass, so every case replaces the previous one.
        // ID3D11Device and IDXGIDevice must be answered whatever is switched off.
        wt::setDeviceInterfaces(device.Get(), offered);
        HRESULT hr1, hr5, hr4;
        auto d1 = device.As<ID3D11Device1>(&hr1);
        auto d5 = device.As<ID3D11Device5>(&hr5);
        auto c4 = context.As<ID3D11DeviceContext4>(&hr4);
        EXPECT_EQ(hr1, offered.device1 ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(hr5, offered.device5 ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(hr4, offered.context4 ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(bool(d1), offered.device1);
        EXPECT_EQ(bool(d5), offered.device5);
        EXPECT_EQ(bool(c4), offered.context4);
        EXPECT_TRUE(device.As<ID3D11Device>());
        EXPECT_TRUE(device.As<IDXGIDevice>());
    }
}

// Context state round trips ----------------------------------------------------------------------------------

struct StageCalls {
    const char* name;
    // Creates a shader of the stage from a blob with id 2 and binds it, or binds null when the
    // last argument is false, together with the given class instances.
    std::function<void(ID3D11Device*, ID3D11DeviceContext*, ID3D11ClassInstance* const*, UINT, bool)> setShader;
    // Reads back the stage's shader and its class instances, returning whether a shader is bound;
    // the shader reference it gets is released when the lambda returns.
    std::function<bool(ID3D11DeviceContext*, ID3D11ClassInstance**, UINT*)> getShaderIsSet;
    // The remaining members are member-function pointers, so a single loop can call each stage's
    // Set and Get for buffers, views and samplers through ->*.
    void (ID3D11DeviceContext::*setBuffers)(UINT, UINT, ID3D11Buffer* const*);
    void (ID3D11DeviceContext::*getBuffers)(UINT, UINT, ID3D11Buffer**);
    void (ID3D11DeviceContext::*setViews)(UINT, UINT, ID3D11ShaderResourceView* const*);
    void (ID3D11DeviceContext::*getViews)(UINT, UINT, ID3D11ShaderResourceView**);
    void (ID3D11DeviceContext::*setSamplers)(UINT, UINT, ID3D11SamplerState* const*);
    void (ID3D11DeviceContext::*getSamplers)(UINT, UINT, ID3D11SamplerState**);
};

// Builds the StageCalls for one stage: #Prefix gives its name, and Prefix## builds calls such as
// VSSetShader and VSGetConstantBuffers. The shader made inside setShader is released at the end of
// the lambda, so it stays alive only through the context's slot.
#define ZIRK_STAGE(Prefix, Shader, Create, Stage)                                                                \
    StageCalls {                                                                                                 \
        #Prefix,                                                                                                 \
            [](ID3D11Device* d, ID3D11DeviceContext* c, ID3D11ClassInstance* const* inst, UINT n, bool bind) {  \
                ComRef<Shader> s;                                                                                \
                const auto blob = makeShaderBlob(ShaderStage::Stage, 2);                                         \
                ASSERT_EQ(d->Create(blob.data(), blob.size(), nullptr, s.ReleaseAndGetAddressOf()), S_OK);       \
                c->Prefix##SetShader(bind ? s.Get() : nullptr, inst, n);                                         \
            },                                                                                                   \
            [](ID3D11DeviceContext* c, ID3D11ClassInstance** inst, UINT* n) {                                   \
                ComRef<Shader> s;                                                                                \
                c->Prefix##GetShader(s.ReleaseAndGetAddressOf(), inst, n);                                       \
                return bool(s);                                                                                  \
            },                                                                                                   \
            &ID3D11DeviceContext::Prefix##SetConstantBuffers, &ID3D11DeviceContext::Prefix##GetConstantBuffers, \
            &ID3D11DeviceContext::Prefix##SetShaderResources, &ID3D11DeviceContext::Prefix##GetShaderResources, \
            &ID3D11DeviceContext::Prefix##SetSamplers, &ID3D11DeviceContext::Prefix##GetSamplers                \
    }

TEST_F(D3D11Test, EveryStageKeepsItsShaderInstancesBuffersViewsAndSamplers) {
    const StageCalls stages[] = {
        ZIRK_STAGE(VS, ID3D11VertexShader, CreateVertexShader, Vertex),
        ZIRK_STAGE(PS, ID3D11PixelShader, CreatePixelShader, Pixel),
        ZIRK_STAGE(GS, ID3D11GeometryShader, CreateGeometryShader, Geometry),
        ZIRK_STAGE(HS, ID3D11HullShader, CreateHullShader, Hull),
        ZIRK_STAGE(DS, ID3D11DomainShader, CreateDomainShader, Domain),
        ZIRK_STAGE(CS, ID3D11ComputeShader, CreateComputeShader, Compute),
    };
    ComRef<ID3D11ClassLinkage> linkage;
    ASSERT_EQ(device->CreateClassLinkage(linkage.ReleaseAndGetAddressOf()), S_OK);
    ComRef<ID3D11ClassInstance> instances[3];
    // Three instances of the same class; each is bound with the shader of all six stages, which is
    // what the count of seven references checked after the loop comes from.
    for (auto& i : instances) ASSERT_EQ(linkage->CreateClassInstance("Light", 0, 0, 0, 0, i.ReleaseAndGetAddressOf()), S_OK);
    ID3D11ClassInstance* rawInstances[3] = {instances[0].Get(), instances[1].Get(), instances[2].Get()};
    auto cb = buffer(16, D3D11_BIND_CONSTANT_BUFFER);
    auto t = texture(textureDesc(4, 4));
    ComRef<ID3D11ShaderResourceView> view;
    ASSERT_EQ(device->CreateShaderResourceView(t.Get(), nullptr, view.ReleaseAndGetAddressOf()), S_OK);
    auto s = sampler();

    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.name);
        // Cleared at every stage, so the expected three refused calls are counted for the current
        // stage alone.
        wt::clearD3D11Misuses();
        stage.setShader(device.Get(), context.Get(), rawInstances, 3, true);
        // count goes in as the room in got, 256, and must come back as 3; got[3] must stay null,
        // which shows the call wrote no more than it bound.
        ID3D11ClassInstance* got[256] = {};
        UINT count = 256;
        EXPECT_TRUE(stage.getShaderIsSet(context.Get(), got, &count));
        EXPECT_EQ(count, 3u);
        for (UINT i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i], rawInstances[i]);
            // Every instance returned by the Get carries a reference for the caller, so each one
            // is released here to keep the later count checks exact.
            if (got[i]) got[i]->Release();
        }
        EXPECT_EQ(got[3], nullptr);

        // First and last slot of each family; one past the last is refused and listed.
        ID3D11Buffer* b[1] = {cb.Get()};
        ID3D11ShaderResourceView* v[1] = {view.Get()};
        ID3D11SamplerState* sm[1] = {s.Get()};
        // Slots 0 and 13 are the ends of the 14 constant-buffer slots, 0 and 127 the ends of the
        // 128 view slots, and 0 and 15 the ends of the 16 sampler slots. Slots 14, 128 and 16 are
        // each one past the end, giving the three InvalidCall entries.
        for (UINT slot : {0u, 13u}) (context.Get()->*stage.setBuffers)(slot, 1, b);
        for (UINT slot : {0u, 127u}) (context.Get()->*stage.setViews)(slot, 1, v);
        for (UINT slot : {0u, 15u}) (context.Get()->*stage.setSamplers)(slot, 1, sm);
        (context.Get()->*stage.setBuffers)(14, 1, b);
        (context.Get()->*stage.setViews)(128, 1, v);
        (context.Get()->*stage.setSamplers)(16, 1, sm);
        EXPECT_EQ(misuseCount(D3D11MisuseKind::InvalidCall), 3u);

        // Each family is read back across its whole range: only its two end slots may hold the
        // object, and a refused call must not have written into any slot.
        ID3D11Buffer* buffers[14] = {};
        (context.Get()->*stage.getBuffers)(0, 14, buffers);
        ID3D11ShaderResourceView* views[128] = {};
        (context.Get()->*stage.getViews)(0, 128, views);
        ID3D11SamplerState* samplers[16] = {};
        (context.Get()->*stage.getSamplers)(0, 16, samplers);
        for (UINT i = 0; i < 14; ++i) EXPECT_EQ(buffers[i], (i == 0 || i == 13) ? cb.Get() : nullptr) << i;
        for (UINT i = 0; i < 128; ++i) EXPECT_EQ(views[i], (i == 0 || i == 127) ? view.Get() : nullptr) << i;
        for (UINT i = 0; i < 16; ++i) EXPECT_EQ(samplers[i], (i == 0 || i == 15) ? s.Get() : nullptr) << i;
        for (auto* p : buffers) {
            if (p) p->Release();
        }
        for (auto* p : views) {
            if (p) p->Release();
        }
        for (auto* p : samplers) {
            if (p) p->Release();
        }
    }
    // Six stages, two slots each, one context reference per slot.
    EXPECT_EQ(refCount(cb.Get()), 1u + 12u);
    // One reference from the test plus one for each of the six stages whose shader was bound with
    // the instances gives 7. ClearState must then drop every binding made in the loop, bringing
    // each count back to 1.
    EXPECT_EQ(refCount(instances[0].Get()), 1u + 6u);
    context->ClearState();
    EXPECT_EQ(refCount(cb.Get()), 1u);
    EXPECT_EQ(refCount(view.Get()), 1u);
    EXPECT_EQ(refCount(instances[0].Get()), 1u);
}

TEST_F(D3D11Test, InputAssemblerRoundTrip) {
    auto vb = buffer(64, D3D11_BIND_VERTEX_BUFFER);
    auto ib = buffer(64, D3D11_BIND_INDEX_BUFFER);
    // A vertex blob with id 0 serves as the signature; the layout only needs a vertex-stage blob.
    const auto blob = makeShaderBlob(ShaderStage::Vertex, 0);
    const D3D11_INPUT_ELEMENT_DESC elements[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, D3D11_APPEND_ALIGNED_ELEMENT, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, D3D11_APPEND_ALIGNED_ELEMENT, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    ComRef<ID3D11InputLayout> layout;
    ASSERT_EQ(device->CreateInputLayout(elements, 2, blob.data(), blob.size(), layout.ReleaseAndGetAddressOf()), S_OK);
    context->IASetInputLayout(layout.Get());
    ID3D11Buffer* vbs[1] = {vb.Get()};
    // Slot 0 gets stride 40 and offset 8, and slot 31, the last of 32, gets 12 and 4, so the
    // read-back can tell the two slots apart from each other and from the unbound ones.
    const UINT stride[1] = {40}, offset[1] = {8};
    context->IASetVertexBuffers(0, 1, vbs, stride, offset);
    const UINT stride31[1] = {12}, offset31[1] = {4};
    context->IASetVertexBuffers(31, 1, vbs, stride31, offset31);
    context->IASetIndexBuffer(ib.Get(), DXGI_FORMAT_R16_UINT, 6);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);

    ComRef<ID3D11InputLayout> gotLayout;
    context->IAGetInputLayout(gotLayout.ReleaseAndGetAddressOf());
    EXPECT_EQ(gotLayout.Get(), layout.Get());
    ID3D11Buffer* got[32] = {};
    UINT strides[32], offsets[32];
    // All 32 slots are read. Unbound slots must report a null buffer with stride 0 and offset 0,
    // and each bound buffer comes back with a reference that is released in the loop.
    context->IAGetVertexBuffers(0, 32, got, strides, offsets);
    for (UINT i = 0; i < 32; ++i) {
        const bool bound = i == 0 || i == 31;
        EXPECT_EQ(got[i], bound ? vb.Get() : nullptr) << i;
        EXPECT_EQ(strides[i], i == 0 ? 40u : i == 31 ? 12u : 0u) << i;
        EXPECT_EQ(offsets[i], i == 0 ? 8u : i == 31 ? 4u : 0u) << i;
        if (got[i]) got[i]->Release();
    }
    ComRef<ID3D11Buffer> gotIndex;
    DXGI_FORMAT format{};
    UINT indexOffset = 0;
    context->IAGetIndexBuffer(gotIndex.ReleaseAndGetAddressOf(), &format, &indexOffset);
    EXPECT_EQ(gotIndex.Get(), ib.Get());
    EXPECT_EQ(format, DXGI_FORMAT_R16_UINT);
    EXPECT_EQ(indexOffset, 6u);
    D3D11_PRIMITIVE_TOPOLOGY topology{};
    context->IAGetPrimitiveTopology(&topology);
    EXPECT_EQ(topology, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);

    // An index format other than 16 or 32 bits, and a vertex buffer in the index slot, are refused.
    context->IASetIndexBuffer(ib.Get(), DXGI_FORMAT_R32_FLOAT, 0);
    // A vertex buffer bound as the index buffer is refused as well; after both refusals ib is
    // still bound, and each refusal adds one InvalidCall.
    context->IASetIndexBuffer(vb.Get(), DXGI_FORMAT_R32_UINT, 0);
    context->IAGetIndexBuffer(gotIndex.ReleaseAndGetAddressOf(), &format, &indexOffset);
    EXPECT_EQ(gotIndex.Get(), ib.Get());
    EXPECT_EQ(misuseCount(D3D11MisuseKind::InvalidCall), 2u);
}

TEST_F(D3D11Test, ViewportsAndScissorsRoundTripWithTheirCounts) {
    D3D11_VIEWPORT viewports[16];
    D3D11_RECT rects[16];
    for (UINT i = 0; i < 16; ++i) {
        // Every viewport and rectangle differs by i, so an entry copied from the wrong position
        // fails the memcmp or the comparison of right edges.
        viewports[i] = {float(i), float(2 * i), 100.0f + i, 50.0f, 0.0f, 1.0f};
        rects[i] = {LONG(i), LONG(i), LONG(10 + i), LONG(20 + i)};
    }
    struct Case {
        UINT set;
        UINT askFor;  // 0: ask for the count only
        UINT expectedCount;
    } cases[] = {{16, 0, 16}, {16, 16, 16}, {3, 16, 3}, {16, 4, 16}, {0, 16, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.set) + " set, room for " + std::to_string(c.askFor));
        context->RSSetViewports(c.set, viewports);
        context->RSSetScissorRects(c.set, rects);
        UINT count = c.askFor;
        D3D11_VIEWPORT got[16];
        // Filled with 0xFF bytes, so an entry the call should have zeroed but left untouched fails
        // the memcmp against the zeroed want.
        std::memset(got, 0xFF, sizeof got);
        context->RSGetViewports(&count, c.askFor ? got : nullptr);
        EXPECT_EQ(count, c.expectedCount);
        for (UINT i = 0; i < c.askFor; ++i) {
            const D3D11_VIEWPORT want = i < c.set ? viewports[i] : D3D11_VIEWPORT{};
            EXPECT_EQ(std::memcmp(&got[i], &want, sizeof want), 0) << i;
        }
        UINT rectCount = c.askFor;
        D3D11_RECT gotRects[16];
        context->RSGetScissorRects(&rectCount, c.askFor ? gotRects : nullptr);
        EXPECT_EQ(rectCount, c.expectedCount);
        for (UINT i = 0; i < std::min(c.askFor, c.set); ++i) EXPECT_EQ(gotRects[i].right, rects[i].right) << i;
    }
    // 17 exceeds the 16 slots, so the call is refused; the last case set zero viewports, and the
    // count must stay 0.
    context->RSSetViewports(17, viewports);  // refused: the count stays
    UINT count = 0;
    context->RSGetViewports(&count, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(misuseCount(D3D11MisuseKind::InvalidCall), 1u);
}

TEST_F(D3D11Test, OutputMergerRoundTrip) {
    ComRef<ID3D11Texture2D> targets[8];
    ComRef<ID3D11RenderTargetView> views[8];
    ID3D11RenderTargetView* raw[8];
    for (UINT i = 0; i < 8; ++i) {
        targets[i] = texture(textureDesc(4, 4));
        views[i] = renderTarget(targets[i].Get());
        raw[i] = views[i].Get();
    }
    auto depthDesc = textureDesc(4, 4, DXGI_FORMAT_D24_UNORM_S8_UINT);
    depthDesc.BindFlags = D3D11_BIND_DEPTH_STENCIL;
    auto depth = texture(depthDesc);
    ComRef<ID3D11DepthStencilView> dsv;
    ASSERT_EQ(device->CreateDepthStencilView(depth.Get(), nullptr, dsv.ReleaseAndGetAddressOf()), S_OK);
    // All eight render-target slots and the depth view are bound together, then read back through
    // a single call.
    context->OMSetRenderTargets(8, raw, dsv.Get());
    ID3D11RenderTargetView* got[8] = {};
    ComRef<ID3D11DepthStencilView> gotDsv;
    context->OMGetRenderTargets(8, got, gotDsv.ReleaseAndGetAddressOf());
    for (UINT i = 0; i < 8; ++i) {
        EXPECT_EQ(got[i], raw[i]) << i;
        if (got[i]) got[i]->Release();
    }
    EXPECT_EQ(gotDsv.Get(), dsv.Get());
    // Setting fewer targets unbinds the rest.
    context->OMSetRenderTargets(1, raw, nullptr);
    context->OMGetRenderTargets(8, got, gotDsv.ReleaseAndGetAddressOf());
    EXPECT_EQ(got[0], raw[0]);
    got[0]->Release();
    for (UINT i = 1; i < 8; ++i) EXPECT_EQ(got[i], nullptr) << i;
    EXPECT_FALSE(gotDsv);

    D3D11_BLEND_DESC blendDesc{};
    // Blending is enabled with SRC_ALPHA and INV_SRC_ALPHA for colour and ONE and ONE with MAX for
    // alpha, writing every channel; the fields only need to form a description the device accepts.
    blendDesc.RenderTarget[0] = {1, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD,
                                 D3D11_BLEND_ONE, D3D11_BLEND_ONE, D3D11_BLEND_OP_MAX, D3D11_COLOR_WRITE_ENABLE_ALL};
    ComRef<ID3D11BlendState> blend;
    ASSERT_EQ(device->CreateBlendState(&blendDesc, blend.ReleaseAndGetAddressOf()), S_OK);
    const FLOAT factor[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    struct Case {
        ID3D11BlendState* state;
        const FLOAT* factor;
        UINT mask;
        FLOAT expectedFactor[4];
    } cases[] = {{blend.Get(), factor, 0x0F, {0.25f, 0.5f, 0.75f, 1.0f}}, {nullptr, nullptr, 0xFFFFFFFF, {1, 1, 1, 1}}};
    for (const auto& c : cases) {
        context->OMSetBlendState(c.state, c.factor, c.mask);
        ComRef<ID3D11BlendState> gotBlend;
        FLOAT gotFactor[4] = {};
        UINT mask = 0;
        context->OMGetBlendState(gotBlend.ReleaseAndGetAddressOf(), gotFactor, &mask);
        EXPECT_EQ(gotBlend.Get(), c.state);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(gotFactor[i], c.expectedFactor[i]);
        EXPECT_EQ(mask, c.mask);
    }

    D3D11_DEPTH_STENCIL_DESC dsDesc{};
    dsDesc.DepthEnable = 1;
    dsDesc.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
    dsDesc.DepthFunc = D3D11_COMPARISON_LESS;
    ComRef<ID3D11DepthStencilState> ds;
    ASSERT_EQ(device->CreateDepthStencilState(&dsDesc, ds.ReleaseAndGetAddressOf()), S_OK);
    // The stencil reference 7 must come back unchanged with the state.
    context->OMSetDepthStencilState(ds.Get(), 7);
    ComRef<ID3D11DepthStencilState> gotDs;
    UINT ref = 0;
    context->OMGetDepthStencilState(gotDs.ReleaseAndGetAddressOf(), &ref);
    EXPECT_EQ(gotDs.Get(), ds.Get());
    EXPECT_EQ(ref, 7u);
}

// A sampler made by another device is not bound, so the slot reads back null, and this is listed
// once as ForeignObject. A render-target view of another device's texture is refused with
// E_INVALIDARG and listed a second time.
TEST_F(D3D11Test, ObjectsOfAnotherDeviceAreRefusedAndListed) {
    ComRef<ID3D11DeviceContext> otherContext;
    auto other = makeDevice(&otherContext);
    ComRef<ID3D11SamplerState> foreign;
    D3D11_SAMPLER_DESC d{};
    d.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
    d.AddressU = d.AddressV = d.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    d.MaxLOD = 1;
    ASSERT_EQ(other->CreateSamplerState(&d, foreign.ReleaseAndGetAddressOf()), S_OK);
    ID3D11SamplerState* slot[1] = {foreign.Get()};
    context->PSSetSamplers(0, 1, slot);
    ID3D11SamplerState* got[1] = {};
    context->PSGetSamplers(0, 1, got);
    EXPECT_EQ(got[0], nullptr);
    EXPECT_EQ(misuseCount(D3D11MisuseKind::ForeignObject), 1u);
    auto t = [&] {
        ComRef<ID3D11Texture2D> tex;
        const auto desc = textureDesc(4, 4);
        EXPECT_EQ(other->CreateTexture2D(&desc, nullptr, tex.ReleaseAndGetAddressOf()), S_OK);
        return tex;
    }();
    ComRef<ID3D11RenderTargetView> view;
    EXPECT_EQ(device->CreateRenderTargetView(t.Get(), nullptr, view.ReleaseAndGetAddressOf()), E_INVALIDARG);
    EXPECT_EQ(misuseCount(D3D11MisuseKind::ForeignObject), 2u);
}

// Creation checks ------------------------------------------------------------------------------------------

TEST_F(D3D11Test, TextureDescriptionsAreChecked) {
    // 16 zeroed pixels with a 16-byte row pitch, which is four 4-byte pixels per row, enough for
    // the 4x4 textures that the cases with data create.
    const std::uint32_t pixels[16] = {};
    const D3D11_SUBRESOURCE_DATA init{pixels, 16, 0};
    struct Case {
        const char* name;
        std::function<void(D3D11_TEXTURE2D_DESC&)> change;
        bool withData;
        HRESULT expected;
    } cases[] = {
        {"plain", [](auto&) {}, false, S_OK},
        {"zero width", [](auto& d) { d.Width = 0; }, false, E_INVALIDARG},
        {"too high", [](auto& d) { d.Height = 16385; }, false, E_INVALIDARG},
        {"unknown format", [](auto& d) { d.Format = DXGI_FORMAT(200); }, false, E_INVALIDARG},
        {"multisampled", [](auto& d) { d.SampleDesc.Count = 4; }, false, E_INVALIDARG},
        {"too many mips", [](auto& d) { d.MipLevels = 4; }, false, E_INVALIDARG},
        {"full mip chain", [](auto& d) { d.MipLevels = 0; }, false, S_OK},
        {"immutable without data", [](auto& d) { d.Usage = D3D11_USAGE_IMMUTABLE; d.BindFlags = D3D11_BIND_SHADER_RESOURCE; }, false, E_INVALIDARG},
        {"immutable with data", [](auto& d) { d.Usage = D3D11_USAGE_IMMUTABLE; d.BindFlags = D3D11_BIND_SHADER_RESOURCE; }, true, S_OK},
        {"default with cpu access", [](auto& d) { d.CPUAccessFlags = D3D11_CPU_ACCESS_READ; }, false, E_INVALIDARG},
        {"staging bound", [](auto& d) { d.Usage = D3D11_USAGE_STAGING; d.CPUAccessFlags = D3D11_CPU_ACCESS_READ; }, false, E_INVALIDARG},
        {"staging without cpu access", [](auto& d) { d.Usage = D3D11_USAGE_STAGING; d.BindFlags = 0; }, false, E_INVALIDARG},
        {"staging", [](auto& d) { d.Usage = D3D11_USAGE_STAGING; d.BindFlags = 0; d.CPUAccessFlags = D3D11_CPU_ACCESS_READ; }, false, S_OK},
        {"block format render target", [](auto& d) { d.Format = DXGI_FORMAT_BC1_UNORM; }, false, E_INVALIDARG},
        {"block format sampled", [](auto& d) { d.Format = DXGI_FORMAT_BC1_UNORM; d.BindFlags = D3D11_BIND_SHADER_RESOURCE; }, false, S_OK},
        {"block format of part blocks", [](auto& d) { d.Format = DXGI_FORMAT_BC1_UNORM; d.BindFlags = D3D11_BIND_SHADER_RESOURCE; d.Width = 6; d.MipLevels = 0; }, false, E_INVALIDARG},
        {"depth format sampled", [](auto& d) { d.Format = DXGI_FORMAT_D32_FLOAT; }, false, E_INVALIDARG},
        {"cube of one layer", [](auto& d) { d.MiscFlags = D3D11_RESOURCE_MISC_TEXTURECUBE; }, false, E_INVALIDARG},
        {"cube of six layers", [](auto& d) { d.MiscFlags = D3D11_RESOURCE_MISC_TEXTURECUBE; d.ArraySize = 6; }, false, S_OK},
        {"shared", [](auto& d) { d.MiscFlags = D3D11_RESOURCE_MISC_SHARED; }, false, S_OK},
        {"shared array", [](auto& d) { d.MiscFlags = D3D11_RESOURCE_MISC_SHARED; d.ArraySize = 2; }, false, E_INVALIDARG},
        {"shared staging", [](auto& d) { d.MiscFlags = D3D11_RESOURCE_MISC_SHARED; d.Usage = D3D11_USAGE_STAGING; d.BindFlags = 0; d.CPUAccessFlags = D3D11_CPU_ACCESS_READ; }, false, E_INVALIDARG},
        {"unknown misc flag", [](auto& d) { d.MiscFlags = 0x40000000; }, false, E_INVALIDARG},
        {"unknown bind flag", [](auto& d) { d.BindFlags |= 0x1000; }, false, E_INVALIDARG},
    };
    // Each case starts from a 4x4 textureDesc and changes only what its name says. For example,
    // MipLevels 4 is refused because a 4x4 texture has only three levels (4, 2, 1), MipLevels 0
    // asks for that full chain, and a height of 16385 is one past 16384.
    for (const auto& c : cases) {
        auto d = textureDesc(4, 4);
        c.change(d);
        ComRef<ID3D11Texture2D> t;
        EXPECT_EQ(device->CreateTexture2D(&d, c.withData ? &init : nullptr, t.ReleaseAndGetAddressOf()), c.expected) << c.name;
        EXPECT_EQ(bool(t), c.expected == S_OK) << c.name;
        // Without an out pointer the call only checks.
        EXPECT_EQ(device->CreateTexture2D(&d, c.withData ? &init : nullptr, nullptr), c.expected == S_OK ? S_FALSE : c.expected) << c.name;
    }
    EXPECT_EQ(device->CreateTexture2D(nullptr, nullptr, nullptr), E_INVALIDARG);
}

// Constant buffers must be a multiple of 16 bytes and no larger than 65536: 144 is 9 x 16, 100 is
// not a multiple, and 65552 is 65536 + 16. A constant buffer may not carry another bind flag.
// Immutable buffers need data, dynamic ones need write access only, and staging ones may not be
// bound.
TEST_F(D3D11Test, BufferDescriptionsAreChecked) {
    const std::uint8_t bytes[256] = {};
    struct Case {
        const char* name;
        D3D11_BUFFER_DESC desc;
        bool withData;
        HRESULT expected;
    } cases[] = {
        {"constant 144", {144, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0}, false, S_OK},
        {"constant not a multiple of 16", {100, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0}, false, E_INVALIDARG},
        {"constant too large", {65552, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0}, false, E_INVALIDARG},
        {"constant also vertex", {144, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER | D3D11_BIND_VERTEX_BUFFER, 0, 0, 0}, false, E_INVALIDARG},
        {"empty", {0, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0}, false, E_INVALIDARG},
        {"immutable with data", {40, D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0}, true, S_OK},
        {"immutable without data", {40, D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0}, false, E_INVALIDARG},
        {"dynamic with write", {64, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0}, false, S_OK},
        {"dynamic without write", {64, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0}, false, E_INVALIDARG},
        {"dynamic with read", {64, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_READ, 0, 0}, false, E_INVALIDARG},
        {"staging bound", {64, D3D11_USAGE_STAGING, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_READ, 0, 0}, false, E_INVALIDARG},
        {"misc flags", {64, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0x2, 0}, false, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        // For buffers the pitches in the initial data are 0; only pSysMem is given, and the 256
        // bytes cover every size in the cases that pass data.
        D3D11_SUBRESOURCE_DATA init{bytes, 0, 0};
        ComRef<ID3D11Buffer> b;
        EXPECT_EQ(device->CreateBuffer(&c.desc, c.withData ? &init : nullptr, b.ReleaseAndGetAddressOf()), c.expected) << c.name;
        EXPECT_EQ(bool(b), c.expected == S_OK) << c.name;
    }
}

TEST_F(D3D11Test, ViewsMustFitTheirTexture) {
    // A typeless texture needs a typed view description, so the null description case is refused,
    // while an R8G8B8A8_UNORM view of it is accepted.
    auto typeless = textureDesc(4, 4, DXGI_FORMAT_R8G8B8A8_TYPELESS);
    auto t = texture(typeless);
    auto sampledOnly = textureDesc(4, 4);
    sampledOnly.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    auto s = texture(sampledOnly);
    D3D11_SHADER_RESOURCE_VIEW_DESC unorm{};
    unorm.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    unorm.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    // Texture2D is {MostDetailedMip, MipLevels}: {0, 1} views the first level, and pastMips starts
    // at level 1, which the test expects to lie past the texture's levels.
    unorm.Texture2D = {0, 1};
    auto otherFamily = unorm;
    otherFamily.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    auto pastMips = unorm;
    pastMips.Texture2D = {1, 1};
    auto cube = unorm;
    cube.ViewDimension = D3D11_SRV_DIMENSION_TEXTURECUBE;
    struct Case {
        const char* name;
        ID3D11Resource* resource;
        const D3D11_SHADER_RESOURCE_VIEW_DESC* desc;
        HRESULT expected;
    } cases[] = {
        {"typed view of typeless texture", t.Get(), &unorm, S_OK},
        {"no description of typeless texture", t.Get(), nullptr, E_INVALIDARG},
        {"format of another family", t.Get(), &otherFamily, E_INVALIDARG},
        {"mip past the texture", t.Get(), &pastMips, E_INVALIDARG},
        {"cube view of a plain texture", t.Get(), &cube, E_INVALIDARG},
        {"null resource", nullptr, &unorm, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        ComRef<ID3D11ShaderResourceView> v;
        EXPECT_EQ(device->CreateShaderResourceView(c.resource, c.desc, v.ReleaseAndGetAddressOf()), c.expected) << c.name;
    }
    ComRef<ID3D11RenderTargetView> rtv;
    // s is bound only as a shader resource, so both a render-target view and a depth-stencil view
    // of it are refused.
    EXPECT_EQ(device->CreateRenderTargetView(s.Get(), nullptr, rtv.ReleaseAndGetAddressOf()), E_INVALIDARG)
        << "texture not bound as a render target";
    ComRef<ID3D11DepthStencilView> dsv;
    EXPECT_EQ(device->CreateDepthStencilView(s.Get(), nullptr, dsv.ReleaseAndGetAddressOf()), E_INVALIDARG);
}

TEST_F(D3D11Test, StateDescriptionsAreChecked) {
    D3D11_SAMPLER_DESC goodSampler{};
    goodSampler.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    goodSampler.AddressU = goodSampler.AddressV = goodSampler.AddressW = D3D11_TEXTURE_ADDRESS_WRAP;
    goodSampler.ComparisonFunc = D3D11_COMPARISON_NEVER;
    goodSampler.MaxLOD = D3D11_FLOAT32_MAX;
    auto badAddress = goodSampler;
    badAddress.AddressV = D3D11_TEXTURE_ADDRESS_MODE(0);
    auto badAniso = goodSampler;
    badAniso.MaxAnisotropy = 17;
    auto badLod = goodSampler;
    badLod.MinLOD = 2;
    badLod.MaxLOD = 1;
    // Each sampler description is paired with its expected result, and the pairs are unpacked with
    // a structured binding. An address mode of 0, an anisotropy of 17, and a MinLOD above MaxLOD
    // are each refused.
    for (const auto& [desc, expected] : {std::pair{&goodSampler, S_OK}, std::pair{&badAddress, E_INVALIDARG},
                                         std::pair{&badAniso, E_INVALIDARG}, std::pair{&badLod, E_INVALIDARG}}) {
        ComRef<ID3D11SamplerState> s;
        EXPECT_EQ(device->CreateSamplerState(desc, s.ReleaseAndGetAddressOf()), expected);
    }
    D3D11_BLEND_DESC blend{};
    // The source blend factor is set to a value the test expects to be refused; changing only that
    // field to ONE makes the same description acceptable.
    blend.RenderTarget[0] = {1, D3D11_BLEND(12), D3D11_BLEND_ONE, D3D11_BLEND_OP_ADD, D3D11_BLEND_ONE, D3D11_BLEND_ONE,
                             D3D11_BLEND_OP_ADD, 0xF};
    ComRef<ID3D11BlendState> b;
    EXPECT_EQ(device->CreateBlendState(&blend, b.ReleaseAndGetAddressOf()), E_INVALIDARG);
    blend.RenderTarget[0].SrcBlend = D3D11_BLEND_ONE;
    EXPECT_EQ(device->CreateBlendState(&blend, b.ReleaseAndGetAddressOf()), S_OK);
    // Fill mode 1 is expected to be refused; the comparison function 9 and the occlusion query
    // that follow are expected to be refused in the same way.
    D3D11_RASTERIZER_DESC raster{D3D11_FILL_MODE(1), D3D11_CULL_NONE, 0, 0, 0, 0, 1, 0, 0, 0};
    ComRef<ID3D11RasterizerState> r;
    EXPECT_EQ(device->CreateRasterizerState(&raster, r.ReleaseAndGetAddressOf()), E_INVALIDARG);
    D3D11_DEPTH_STENCIL_DESC depth{};
    depth.DepthEnable = 1;
    depth.DepthFunc = D3D11_COMPARISON_FUNC(9);
    ComRef<ID3D11DepthStencilState> ds;
    EXPECT_EQ(device->CreateDepthStencilState(&depth, ds.ReleaseAndGetAddressOf()), E_INVALIDARG);
    D3D11_QUERY_DESC occlusion{D3D11_QUERY_OCCLUSION, 0};
    ComRef<ID3D11Query> q;
    EXPECT_EQ(device->CreateQuery(&occlusion, q.ReleaseAndGetAddressOf()), E_INVALIDARG);
}

// Two equal rasterizer descriptions give the same object, which then holds two references, while a
// different fill mode gives another object.
TEST_F(D3D11Test, EqualStateDescriptionsGiveTheSameObject) {
    D3D11_RASTERIZER_DESC solid{};
    solid.FillMode = D3D11_FILL_SOLID;
    solid.CullMode = D3D11_CULL_NONE;
    auto wire = solid;
    wire.FillMode = D3D11_FILL_WIREFRAME;
    ComRef<ID3D11RasterizerState> a, b, c;
    ASSERT_EQ(device->CreateRasterizerState(&solid, a.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(device->CreateRasterizerState(&solid, b.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(device->CreateRasterizerState(&wire, c.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_NE(a.Get(), c.Get());
    EXPECT_EQ(refCount(a.Get()), 2u);
    // Once every reference is gone, an equal description makes a new object that works.
    a.Reset();
    b.Reset();
    // After both references are gone, an equal description must make a working object with a count
    // of 1 rather than hand back the released one.
    ASSERT_EQ(device->CreateRasterizerState(&solid, a.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(refCount(a.Get()), 1u);
    D3D11_RASTERIZER_DESC got{};
    a->GetDesc(&got);
    EXPECT_EQ(got.FillMode, D3D11_FILL_SOLID);
    // Another device has objects of its own.
    auto other = makeDevice();
    ComRef<ID3D11RasterizerState> d;
    ASSERT_EQ(other->CreateRasterizerState(&solid, d.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_NE(a.Get(), d.Get());
}

// Each case changes one thing in an otherwise valid vertex blob. A pixel blob, id 6, a changed
// first byte, a nonzero byte 15, a length of 15 and a null pointer are each refused, while id 5 is
// accepted.
TEST_F(D3D11Test, ShaderBlobsAreTaggedByStageAndId) {
    auto vertex = makeShaderBlob(ShaderStage::Vertex, 5);
    auto pixel = makeShaderBlob(ShaderStage::Pixel, 0);
    auto badId = makeShaderBlob(ShaderStage::Vertex, 6);
    auto badMagic = vertex;
    badMagic[0] = 'X';
    auto badReserved = vertex;
    badReserved[15] = 1;
    struct Case {
        const char* name;
        const void* data;
        SIZE_T length;
        HRESULT expected;
    } cases[] = {
        {"vertex blob", vertex.data(), vertex.size(), S_OK},
        {"pixel blob for a vertex shader", pixel.data(), pixel.size(), E_INVALIDARG},
        {"shader id 6", badId.data(), badId.size(), E_INVALIDARG},
        {"wrong magic", badMagic.data(), badMagic.size(), E_INVALIDARG},
        {"reserved byte set", badReserved.data(), badReserved.size(), E_INVALIDARG},
        {"short", vertex.data(), 15, E_INVALIDARG},
        {"null", nullptr, 16, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        ComRef<ID3D11VertexShader> s;
        EXPECT_EQ(device->CreateVertexShader(c.data, c.length, nullptr, s.ReleaseAndGetAddressOf()), c.expected) << c.name;
    }
    // Two elements with the same semantic name and index are refused. A single element is refused
    // with a pixel blob and accepted with a vertex blob.
    const D3D11_INPUT_ELEMENT_DESC duplicated[] = {
        {"TEXCOORD", 1, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 1, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    ComRef<ID3D11InputLayout> layout;
    EXPECT_EQ(device->CreateInputLayout(duplicated, 2, vertex.data(), vertex.size(), layout.ReleaseAndGetAddressOf()),
              E_INVALIDARG);
    EXPECT_EQ(device->CreateInputLayout(duplicated, 1, pixel.data(), pixel.size(), layout.ReleaseAndGetAddressOf()),
              E_INVALIDARG);
    EXPECT_EQ(device->CreateInputLayout(duplicated, 1, vertex.data(), vertex.size(), layout.ReleaseAndGetAddressOf()), S_OK);
}

// Resources ---------------------------------------------------------------------------------------------------

TEST_F(D3D11Test, UpdateCopyAndMapReadBackThePixels) {
    auto t = texture(textureDesc(4, 2));
    const std::uint32_t rows[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    // The row pitch is 16 bytes, four pixels, so the two rows fill the 4x2 texture in order.
    context->UpdateSubresource(t.Get(), 0, nullptr, rows, sizeof rows[0], 0);
    EXPECT_EQ(readPixels(device.Get(), context.Get(), t.Get()), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // A box writes only inside it, with the caller's row pitch.
    const std::uint32_t patch[2][8] = {{90, 91}, {92, 93}};
    // The box is {left 1, top 0, front 0, right 3, bottom 2, back 1}, covering columns 1 and 2 of
    // both rows. The source pitch is 32 bytes, eight pixels, so row 1 is read from patch[1],
    // giving 1, 90, 91, 4 / 5, 92, 93, 8.
    const D3D11_BOX box{1, 0, 0, 3, 2, 1};
    context->UpdateSubresource(t.Get(), 0, &box, patch, sizeof patch[0], 0);
    EXPECT_EQ(readPixels(device.Get(), context.Get(), t.Get()), (std::vector<std::uint32_t>{1, 90, 91, 4, 5, 92, 93, 8}));
    EXPECT_TRUE(wt::d3d11Misuses().empty());
}

TEST_F(D3D11Test, InitialDataHonoursTheRowPitch) {
    // Rows are six pixels (24 bytes) apart; the two 0xEE padding pixels at the end of each row
    // must not reach the texture.
    std::uint32_t padded[2][6] = {{1, 2, 3, 4, 0xEE, 0xEE}, {5, 6, 7, 8, 0xEE, 0xEE}};
    const D3D11_SUBRESOURCE_DATA init{padded, sizeof padded[0], 0};
    auto t = texture(textureDesc(4, 2), &init);
    EXPECT_EQ(readPixels(device.Get(), context.Get(), t.Get()), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(D3D11Test, ForbiddenWritesChangeNothingAndAreListed) {
    const std::uint32_t original[4] = {1, 2, 3, 4};
    // A pitch of 8 bytes is two pixels per row for the 2x2 immutable texture.
    const D3D11_SUBRESOURCE_DATA init{original, 8, 0};
    auto immutableDesc = textureDesc(2, 2);
    immutableDesc.Usage = D3D11_USAGE_IMMUTABLE;
    immutableDesc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    auto immutable = texture(immutableDesc, &init);
    auto immutableBuffer = buffer(16, D3D11_BIND_VERTEX_BUFFER, D3D11_USAGE_IMMUTABLE, original);
    auto other = texture(textureDesc(2, 2));
    auto smaller = texture(textureDesc(1, 2));
    const std::uint32_t fresh[4] = {9, 9, 9, 9};
    // outside reaches column 3 of a texture two pixels wide; partial covers 8 of the constant
    // buffer's 16 bytes, and a box on a constant buffer is refused outright.
    const D3D11_BOX outside{1, 0, 0, 3, 1, 1};
    auto cb = buffer(16, D3D11_BIND_CONSTANT_BUFFER);
    const D3D11_BOX partial{0, 0, 0, 8, 1, 1};
    struct Case {
        const char* name;
        std::function<void()> call;
        D3D11MisuseKind kind;
    } cases[] = {
        {"update immutable texture", [&] { context->UpdateSubresource(immutable.Get(), 0, nullptr, fresh, 8, 0); }, D3D11MisuseKind::ImmutableUpdated},
        {"update immutable buffer", [&] { context->UpdateSubresource(immutableBuffer.Get(), 0, nullptr, fresh, 0, 0); }, D3D11MisuseKind::ImmutableUpdated},
        {"copy into immutable", [&] { context->CopyResource(immutable.Get(), other.Get()); }, D3D11MisuseKind::ImmutableUpdated},
        {"box outside", [&] { context->UpdateSubresource(other.Get(), 0, &outside, fresh, 8, 0); }, D3D11MisuseKind::InvalidCall},
        {"box on a constant buffer", [&] { context->UpdateSubresource(cb.Get(), 0, &partial, fresh, 0, 0); }, D3D11MisuseKind::InvalidCall},
        {"copy of another size", [&] { context->CopyResource(smaller.Get(), other.Get()); }, D3D11MisuseKind::InvalidCall},
        {"copy onto itself", [&] { context->CopyResource(other.Get(), other.Get()); }, D3D11MisuseKind::InvalidCall},
        {"subresource past the end", [&] { context->UpdateSubresource(other.Get(), 1, nullptr, fresh, 8, 0); }, D3D11MisuseKind::InvalidCall},
    };
    // Each call must add exactly one misuse of the expected kind, and because the misuse list is
    // cleared each time, no case is counted by the one after it.
    for (const auto& c : cases) {
        wt::clearD3D11Misuses();
        c.call();
        const auto misuses = wt::d3d11Misuses();
        ASSERT_EQ(misuses.size(), 1u) << c.name;
        EXPECT_EQ(misuses[0].kind, c.kind) << c.name;
    }
    auto copy = texture(textureDesc(2, 2));
    // The immutable texture is still readable as a copy source, and it still holds {1, 2, 3, 4},
    // so none of the refused writes above changed it.
    context->CopyResource(copy.Get(), immutable.Get());
    EXPECT_EQ(readPixels(device.Get(), context.Get(), copy.Get()), (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

// stagingDesc is expected to give read access, which writeDesc replaces with write access. A
// DEFAULT texture cannot be mapped, a dynamic buffer takes WRITE_DISCARD but not READ, and
// subresource 1 is past a one-level texture.
TEST_F(D3D11Test, MapFollowsUsageAndAccess) {
    auto readOnly = texture(stagingDesc(2, 2));
    auto writeDesc = stagingDesc(2, 2);
    writeDesc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    auto writeOnly = texture(writeDesc);
    auto gpuOnly = texture(textureDesc(2, 2));
    auto dynamic = buffer(64, D3D11_BIND_CONSTANT_BUFFER, D3D11_USAGE_DYNAMIC);
    struct Case {
        const char* name;
        ID3D11Resource* resource;
        UINT subresource;
        D3D11_MAP type;
        HRESULT expected;
    } cases[] = {
        {"read staging", readOnly.Get(), 0, D3D11_MAP_READ, S_OK},
        {"write read-only staging", readOnly.Get(), 0, D3D11_MAP_WRITE, E_INVALIDARG},
        {"write staging", writeOnly.Get(), 0, D3D11_MAP_WRITE, S_OK},
        {"read write-only staging", writeOnly.Get(), 0, D3D11_MAP_READ, E_INVALIDARG},
        {"default texture", gpuOnly.Get(), 0, D3D11_MAP_READ, E_INVALIDARG},
        {"dynamic discard", dynamic.Get(), 0, D3D11_MAP_WRITE_DISCARD, S_OK},
        {"dynamic read", dynamic.Get(), 0, D3D11_MAP_READ, E_INVALIDARG},
        {"subresource past the end", readOnly.Get(), 1, D3D11_MAP_READ, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        D3D11_MAPPED_SUBRESOURCE mapped{};
        EXPECT_EQ(context->Map(c.resource, c.subresource, c.type, 0, &mapped), c.expected) << c.name;
        // mapped starts zeroed, so a failed Map must leave pData null, and every successful one
        // must set it.
        EXPECT_EQ(mapped.pData != nullptr, c.expected == S_OK) << c.name;
        if (c.expected == S_OK) {
            // A second map of a mapped subresource is refused.
            EXPECT_EQ(context->Map(c.resource, c.subresource, c.type, 0, &mapped), E_INVALIDARG) << c.name;
            context->Unmap(c.resource, c.subresource);
        }
    }
    D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(context->Map(readOnly.Get(), 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    // Two 4-byte pixels per row give a row pitch of 8 bytes, so the mapping is expected to have no
    // padding at the end of each row.
    EXPECT_EQ(mapped.RowPitch, 8u);
    context->Unmap(readOnly.Get(), 0);
}

TEST_F(D3D11Test, ClearWritesTheColourInTheViewsFormat) {
    const FLOAT colour[4] = {1.0f, 0.5f, 0.0f, 0.25f};
    struct Case {
        DXGI_FORMAT format;
        std::uint32_t expected;
    } cases[] = {
        {DXGI_FORMAT_R8G8B8A8_UNORM, 0x4000'80FFu},
        {DXGI_FORMAT_B8G8R8A8_UNORM, 0x40FF'8000u},
        {DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 0x4000'BCFFu},
    };
    for (const auto& c : cases) {
        auto t = texture(textureDesc(3, 2, c.format));
        auto v = renderTarget(t.Get());
        context->ClearRenderTargetView(v.Get(), colour);
        EXPECT_EQ(readPixels(device.Get(), context.Get(), t.Get()), std::vector<std::uint32_t>(6, c.expected)) << c.format;
    }
}

// Draws ------------------------------------------------------------------------------------------------------

TEST_F(D3D11Test, DrawIndexedChecksItsStateAndRecordsAcceptedDraws) {
    const auto vsBlob = makeShaderBlob(ShaderStage::Vertex, 3);
    const auto psBlob = makeShaderBlob(ShaderStage::Pixel, 3);
    ComRef<ID3D11VertexShader> vs;
    ComRef<ID3D11PixelShader> ps;
    ASSERT_EQ(device->CreateVertexShader(vsBlob.data(), vsBlob.size(), nullptr, vs.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(device->CreatePixelShader(psBlob.data(), psBlob.size(), nullptr, ps.ReleaseAndGetAddressOf()), S_OK);
    const D3D11_INPUT_ELEMENT_DESC position{"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0};
    ComRef<ID3D11InputLayout> layout;
    ASSERT_EQ(device->CreateInputLayout(&position, 1, vsBlob.data(), vsBlob.size(), layout.ReleaseAndGetAddressOf()), S_OK);
    // Nine floats are three vertices of 12 bytes, matching the stride and the R32G32B32 position
    // element. The six 32-bit indices use only vertices 0 to 2.
    const float vertices[9] = {};
    const std::uint32_t indices[6] = {0, 1, 2, 0, 2, 1};
    auto vb = buffer(sizeof vertices, D3D11_BIND_VERTEX_BUFFER, D3D11_USAGE_IMMUTABLE, vertices);
    auto ib = buffer(sizeof indices, D3D11_BIND_INDEX_BUFFER, D3D11_USAGE_IMMUTABLE, indices);
    auto target = texture(textureDesc(4, 4));
    auto rtv = renderTarget(target.Get());
    const D3D11_VIEWPORT viewport{0, 0, 4, 4, 0, 1};

    // Each step adds one more piece of state; every draw before the last is refused.
    const UINT stride = 12, offset = 0;
    ID3D11Buffer* vbs[1] = {vb.Get()};
    ID3D11RenderTargetView* rtvs[1] = {rtv.Get()};
    const std::function<void()> steps[] = {
        [&] { context->VSSetShader(vs.Get(), nullptr, 0); },
        [&] { context->PSSetShader(ps.Get(), nullptr, 0); },
        [&] { context->IASetInputLayout(layout.Get()); },
        [&] { context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST); },
        [&] { context->IASetIndexBuffer(ib.Get(), DXGI_FORMAT_R32_UINT, 0); },
        [&] { context->IASetVertexBuffers(0, 1, vbs, &stride, &offset); },
        [&] { context->RSSetViewports(1, &viewport); },
        [&] { context->OMSetRenderTargets(1, rtvs, nullptr); },
    };
    std::size_t refused = 0;
    // A draw is made before each step, so the first draw has no state at all and the last draw in
    // the loop lacks only the render target. That gives eight refused draws, and none is recorded.
    for (const auto& step : steps) {
        context->DrawIndexed(6, 0, 0);
        EXPECT_EQ(misuseCount(D3D11MisuseKind::DrawRefused), ++refused);
        step();
    }
    EXPECT_TRUE(wt::recordedDraws(context.Get()).empty());
    // A sampled texture or the target held locked by another API is listed, and the draw still goes.
    auto sampled = texture(textureDesc(2, 2));
    ComRef<ID3D11ShaderResourceView> srv;
    ASSERT_EQ(device->CreateShaderResourceView(sampled.Get(), nullptr, srv.ReleaseAndGetAddressOf()), S_OK);
    ID3D11ShaderResourceView* srvs[1] = {srv.Get()};
    context->PSSetShaderResources(5, 1, srvs);
    // The sampled texture bound at slot 5, and then the render target, are each marked as locked
    // by another API for a single draw. Each of those draws is listed as LockedResourceUsed but
    // still recorded.
    for (ID3D11Texture2D* locked : {sampled.Get(), target.Get()}) {
        ASSERT_TRUE(win32::d3d11::setLockedByOtherApi(locked, true));
        context->DrawIndexed(6, 0, 0);
        ASSERT_TRUE(win32::d3d11::setLockedByOtherApi(locked, false));
    }
    EXPECT_EQ(misuseCount(D3D11MisuseKind::LockedResourceUsed), 2u);
    EXPECT_EQ(wt::recordedDraws(context.Get()).size(), 2u);
    // Two more draws are accepted: 6 indices from 0, and 3 indices from index 3 with base vertex
    // 1. The next two are refused: reading indices 4 to 6 runs past the six in the buffer, and 4
    // is not a whole number of triangles.
    context->DrawIndexed(6, 0, 0);
    context->DrawIndexed(3, 3, 1);
    context->DrawIndexed(3, 4, 0);  // indices 4..6: past the buffer's six
    context->DrawIndexed(4, 0, 0);  // not whole triangles
    EXPECT_EQ(misuseCount(D3D11MisuseKind::DrawRefused), refused + 2);
    const auto draws = wt::recordedDraws(context.Get());
    ASSERT_EQ(draws.size(), 4u);
    EXPECT_EQ(draws[2].indexCount, 6u);
    EXPECT_EQ(draws[3].startIndex, 3u);
    EXPECT_EQ(draws[3].baseVertex, 1);
}

// Queries and fences ------------------------------------------------------------------------------------------

TEST_F(D3D11Test, EventQueryCompletesWhenFlushed) {
    // GetData before any End is an invalid call. After End, a DONOTFLUSH poll reports S_FALSE. A
    // data size of 2, which is not the size of a BOOL, is refused. A GetData that may flush
    // completes the query and writes TRUE. After an explicit Flush, even a DONOTFLUSH poll reports
    // S_OK.
    const D3D11_QUERY_DESC desc{D3D11_QUERY_EVENT, 0};
    ComRef<ID3D11Query> query;
    ASSERT_EQ(device->CreateQuery(&desc, query.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(context->GetData(query.Get(), nullptr, 0, 0), DXGI_ERROR_INVALID_CALL);
    context->End(query.Get());
    EXPECT_EQ(context->GetData(query.Get(), nullptr, 0, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_FALSE);
    BOOL done = 0;
    EXPECT_EQ(context->GetData(query.Get(), &done, 2, 0), E_INVALIDARG);
    EXPECT_EQ(context->GetData(query.Get(), &done, sizeof done, 0), S_OK);  // flushes, as on Windows
    EXPECT_EQ(done, 1);
    context->End(query.Get());
    context->Flush();
    EXPECT_EQ(context->GetData(query.Get(), nullptr, 0, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_OK);
}

// Fence tests need ID3D11Device5 and ID3D11DeviceContext4, which the device offers unless switched
// off. They start from a fence at value 0 and an unsignalled auto-reset event.
class D3D11FenceTest : public D3D11Test {
protected:
    void SetUp() override {
        D3D11Test::SetUp();
        device5 = device.As<ID3D11Device5>();
        context4 = context.As<ID3D11DeviceContext4>();
        ASSERT_TRUE(device5 && context4);
        ASSERT_EQ(device5->CreateFence(0, D3D11_FENCE_FLAG_NONE, IID_ID3D11Fence,
                                       reinterpret_cast<void**>(fence.ReleaseAndGetAddressOf())),
                  S_OK);
        event = CreateEventW(nullptr, 0, 0, nullptr);
        ASSERT_NE(event, nullptr);
    }
    // The event is closed here, while the fence and the interfaces are released by their ComRef
    // members.
    void TearDown() override { CloseHandle(event); }

    // Polls with a zero timeout. Because the event is auto-reset, a poll that finds it set also
    // resets it, so each set must be observed only once.
    bool eventSet() { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

    ComRef<ID3D11Device5> device5;
    ComRef<ID3D11DeviceContext4> context4;
    ComRef<ID3D11Fence> fence;
    HANDLE event = nullptr;
};

TEST_F(D3D11FenceTest, SignalCompletesAtFlushAndSetsTheWaitingEvent) {
    ASSERT_EQ(fence->SetEventOnCompletion(1, event), S_OK);
    // A signal only queues the value: until Flush, the completed value stays 0 and the event stays
    // unset.
    ASSERT_EQ(context4->Signal(fence.Get(), 1), S_OK);
    EXPECT_EQ(fence->GetCompletedValue(), 0u);
    EXPECT_FALSE(eventSet());
    context->Flush();
    EXPECT_EQ(fence->GetCompletedValue(), 1u);
    EXPECT_TRUE(eventSet());
    // A value already reached sets the event at once.
    ASSERT_EQ(fence->SetEventOnCompletion(1, event), S_OK);
    EXPECT_TRUE(eventSet());
    EXPECT_TRUE(wt::d3d11Misuses().empty());
}

// The wait on the event returns even though the signal was never flushed, the fence then reports
// 1, and the wait is listed once as FenceWaitNotFlushed.
TEST_F(D3D11FenceTest, WaitingOnAnUnflushedSignalIsListedAndStillEnds) {
    ASSERT_EQ(context4->Signal(fence.Get(), 1), S_OK);
    ASSERT_EQ(fence->SetEventOnCompletion(1, event), S_OK);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(fence->GetCompletedValue(), 1u);
    EXPECT_EQ(misuseCount(D3D11MisuseKind::FenceWaitNotFlushed), 1u);
}

TEST_F(D3D11FenceTest, WithoutAnEventTheCallerWaitsUntilTheValueIsReached) {
    // With a null event, SetEventOnCompletion blocks the caller until the value is reached, so
    // value 0 returns at once.
    EXPECT_EQ(fence->SetEventOnCompletion(0, nullptr), S_OK);  // reached already
    std::thread signaller([&] {
        EXPECT_EQ(context4->Signal(fence.Get(), 2), S_OK);
        context->Flush();
    });
    // This call blocks until the other thread's signal of 2 is flushed; GE rather than EQ allows
    // for any value above 2.
    EXPECT_EQ(fence->SetEventOnCompletion(2, nullptr), S_OK);
    EXPECT_GE(fence->GetCompletedValue(), 2u);
    signaller.join();
}

TEST_F(D3D11FenceTest, FenceArgumentsAreChecked) {
    ComRef<ID3D11Fence> other;
    // A shared fence is refused, an IID other than ID3D11Fence gives E_NOINTERFACE, and a fence
    // made with initial value 5 reports 5 as completed.
    EXPECT_EQ(device5->CreateFence(0, D3D11_FENCE_FLAG_SHARED, IID_ID3D11Fence,
                                   reinterpret_cast<void**>(other.ReleaseAndGetAddressOf())),
              E_INVALIDARG);
    EXPECT_EQ(device5->CreateFence(0, D3D11_FENCE_FLAG_NONE, IID_ID3D11Buffer,
                                   reinterpret_cast<void**>(other.ReleaseAndGetAddressOf())),
              E_NOINTERFACE);
    EXPECT_EQ(device5->CreateFence(5, D3D11_FENCE_FLAG_NONE, IID_ID3D11Fence,
                                   reinterpret_cast<void**>(other.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(other->GetCompletedValue(), 5u);
    EXPECT_EQ(context4->Signal(nullptr, 1), E_INVALIDARG);
    // Opening a shared fence from an arbitrary handle is refused, since no shared fence can be
    // created on this device.
    EXPECT_EQ(device5->OpenSharedFence(reinterpret_cast<HANDLE>(0x40), IID_ID3D11Fence,
                                       reinterpret_cast<void**>(other.ReleaseAndGetAddressOf())),
              E_INVALIDARG);
    // A fence of another device.
    auto otherDevice = makeDevice().As<ID3D11Device5>();
    ASSERT_EQ(otherDevice->CreateFence(0, D3D11_FENCE_FLAG_NONE, IID_ID3D11Fence,
                                       reinterpret_cast<void**>(other.ReleaseAndGetAddressOf())),
              S_OK);
    // Signalling another device's fence is refused and listed once as ForeignObject.
    EXPECT_EQ(context4->Signal(other.Get(), 1), E_INVALIDARG);
    EXPECT_EQ(misuseCount(D3D11MisuseKind::ForeignObject), 1u);
}

// Test controls and the lock hook ----------------------------------------------------------------------------

TEST_F(D3D11Test, InjectedFailuresAndCounts) {
    // These guards hold the test's control state for its scope: counted gives the number of calls
    // made under a name, and cleared removes injected failures when the test ends.
    const CountedCalls counted;
    const InjectedFailuresCleared cleared;
    // Only the first CreateTexture2D after this fails, with the given code, and the next call
    // succeeds. The count of 2 shows that the failed call is counted as well.
    wt::failNextCalls("CreateTexture2D", static_cast<DWORD>(E_OUTOFMEMORY));
    const auto d = textureDesc(2, 2);
    ComRef<ID3D11Texture2D> t;
    EXPECT_EQ(device->CreateTexture2D(&d, nullptr, t.ReleaseAndGetAddressOf()), E_OUTOFMEMORY);
    EXPECT_EQ(device->CreateTexture2D(&d, nullptr, t.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(counted("CreateTexture2D"), 2u);
    // Device creation can be made to fail in the same way, and the error given here is what the
    // caller receives.
    wt::failNextCalls("D3D11CreateDevice", static_cast<DWORD>(DXGI_ERROR_UNSUPPORTED));
    ComRef<ID3D11Device> second;
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                second.ReleaseAndGetAddressOf(), nullptr, nullptr),
              DXGI_ERROR_UNSUPPORTED);
    // Neither draw has any state bound, so both are refused, yet both are counted, so the count
    // includes refused calls.
    context->DrawIndexed(3, 0, 0);
    context->DrawIndexed(3, 0, 0);
    EXPECT_EQ(counted("DrawIndexed"), 2u);
}

TEST_F(D3D11Test, UseOfAResourceLockedByAnotherApiIsListed) {
    auto t = texture(textureDesc(2, 2));
    auto copy = texture(textureDesc(2, 2));
    ASSERT_TRUE(win32::d3d11::setLockedByOtherApi(t.Get(), true));
    // Copying from a locked source is listed once. After the lock is lifted, the same copy adds
    // nothing, and a null resource makes setLockedByOtherApi return false.
    context->CopyResource(copy.Get(), t.Get());
    EXPECT_EQ(misuseCount(D3D11MisuseKind::LockedResourceUsed), 1u);
    ASSERT_TRUE(win32::d3d11::setLockedByOtherApi(t.Get(), false));
    context->CopyResource(copy.Get(), t.Get());
    EXPECT_EQ(misuseCount(D3D11MisuseKind::LockedResourceUsed), 1u);
    EXPECT_FALSE(win32::d3d11::setLockedByOtherApi(nullptr, true));
}

}  // namespace
