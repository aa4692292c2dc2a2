// The Direct3D 11 back end on the software device: where its device comes from, the adapter it reports,
// the fences it makes, and the application's pipeline state around the renderer's drawing.
#include "render/d3d11/Backend_D3D.h"

#include "render/IFence.h"
#include "render/d3d11/Fence_D3D.h"
#include "RuntimeCommon/SystemUtils.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"
#include "support/ControlsRestored.h"
#include "support/Expect.h"
#include "support/LogCapture.h"

#include "D3D11Fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace win32;
using win32::testing::D3D11MisuseKind;
using zirktest::CapturedLine;
using zirktest::finishes;
using zirktest::LogCapture;
using zirktest::makeDevice;
using zirktest::messageOf;
using zirktest::refCount;
using Zirk::AdapterId;
using Zirk::Backend_D3D_NoDisplay;

// The two adapters that D3D11BackendForAdapter installs, in this order. When a lookup falls back,
// the tests expect kFirstAdapter, the one listed first. The LUIDs differ in both parts. In adapter
// texts the high part comes first and both parts are printed in decimal, so kSecondAdapter appears
// as "Adapter(7, 546)".
const win32::testing::SoftwareAdapter kFirstAdapter{u"first adapter", LUID{0x111u, 0}, 0x10, 0x1};
const win32::testing::SoftwareAdapter kSecondAdapter{u"second adapter", LUID{0x222u, 7}, 0x20, 0x2};

// The back end is handed only `parent`, so it has to read the API tag before it treats the record
// as a Direct3D 11 one. A caller can pass another tag here to build a record that must be refused.
Zirk_DX11Texture dx11Record(void* texture, Zirk_GraphicsAPI api = Zirk_GraphicsAPI_DirectX) {
    return Zirk_DX11Texture{Zirk_CompositorTexture{api}, texture};
}

// A 4x4 texture from the shared description. A failed CreateTexture2D is reported through
// EXPECT_EQ, and the returned reference is then empty rather than the helper throwing.
ComRef<ID3D11Texture2D> makeTexture(ID3D11Device* device) {
    const auto desc = zirktest::textureDesc(4, 4);
    ComRef<ID3D11Texture2D> texture;
    EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, texture.ReleaseAndGetAddressOf()), S_OK);
    return texture;
}

// The back end is built the way the compositor client builds it: from the record's parent alone.
// It must find its device through the texture.
std::shared_ptr<Backend_D3D_NoDisplay> backendFor(ID3D11Texture2D* texture) {
    const auto record = dx11Record(texture);
    return std::make_shared<Backend_D3D_NoDisplay>(record.parent);
}

// Keeps captured lines of one severity in the order they were logged, so tests can compare exact
// sequences instead of just counting them.
std::vector<std::string> textsAt(const LogCapture& capture, LogSeverity level) {
    std::vector<std::string> texts;
    for (const auto& line : capture.lines())
        if (line.level == level) texts.push_back(line.text);
    return texts;
}

// Sets the thread's last error before formatting it. The expected text then matches what
// lastErrorText gives after CreateEventW fails with the same code. It overwrites whatever last
// error the thread already had.
std::string lastErrorTextFor(DWORD error) {
    SetLastError(error);
    return lastErrorText();
}

// An application's device, context and texture, the way the compositor client meets them.
class D3D11BackendOnAppDevice : public ::testing::Test {
protected:
    // Misuses recorded by earlier tests are dropped, so any later look at d3d11Misuses sees only
    // this test's.
    void SetUp() override { win32::testing::clearD3D11Misuses(); }

    // Every call builds a fresh back end over the fixture's texture, so tests can make several and
    // watch references come and go.
    std::shared_ptr<Backend_D3D_NoDisplay> backend() { return backendFor(texture.Get()); }

    LogCapture capture;  // no line of the back end reaches the real log
    ComRef<ID3D11DeviceContext> context;  // filled by makeDevice
    // Members are initialised in declaration order. `context` must exist before makeDevice fills
    // it, and `texture` is made on `device`, so these three lines cannot be reordered.
    ComRef<ID3D11Device> device = makeDevice(&context);
    ComRef<ID3D11Texture2D> texture = makeTexture(device.Get());
};

// --- Construction from the application's texture ------------------------------------------------------

struct RefusedRecord {
    const char* name;
    Zirk_GraphicsAPI api;
    void* texture;
    // The exact text the constructor's runtime_error must carry.
    std::string message;
};

TEST(D3D11BackendFromTexture, RefusesRecordsItCannotUseBeforeLookingAtThePointer) {
    // A pointer that is no texture: reading through it would crash, so the check must come first.
    void* const notATexture = reinterpret_cast<void*>(std::uintptr_t{0x10});
    // The shared prefix of the cast error. Each case appends the name of the API it actually
    // carried.
    const std::string castError = "Invalid SZKL_CompositorTexture cast, expected: EZKL_GraphicsAPI::DirectX instead of ";
    // The two OpenGL cases differ only in the pointer, which shows the tag is judged alone. Only a
    // DirectX record reaches the null-texture check.
    const RefusedRecord cases[] = {
        {"OpenGL record with a pointer", Zirk_GraphicsAPI_OpenGL, notATexture, castError + "EZKL_GraphicsAPI::OpenGL"},
        {"OpenGL record without one", Zirk_GraphicsAPI_OpenGL, nullptr, castError + "EZKL_GraphicsAPI::OpenGL"},
        {"Metal record", Zirk_GraphicsAPI_Metal, notATexture, castError + "EZKL_GraphicsAPI::Metal"},
        {"Direct3D record without a texture", Zirk_GraphicsAPI_DirectX, nullptr,
         "Null texture passed to Backend_D3D_NoDisplay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = dx11Record(c.texture, c.api);
        // messageOf runs the lambda and returns the message of the std::runtime_error it throws,
        // so a missing or different exception shows up as a wrong string.
        EXPECT_EQ(messageOf<std::runtime_error>([&] { std::make_shared<Backend_D3D_NoDisplay>(record.parent); }),
                  c.message);
    }
}

TEST(D3D11BackendFromTexture, OpenGLTextureRecordIsRefused) {
    // A complete OpenGL record with its own fields, not a DirectX record carrying another tag. Its
    // parent still has to be refused by the tag alone.
    const Zirk_GLTexture record{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, 7u, reinterpret_cast<void*>(0x20)};
    EXPECT_EQ(messageOf<std::runtime_error>([&] { std::make_shared<Backend_D3D_NoDisplay>(record.parent); }),
              "Invalid SZKL_CompositorTexture cast, expected: EZKL_GraphicsAPI::DirectX instead of "
              "EZKL_GraphicsAPI::OpenGL");
}

TEST(D3D11BackendFromDevice, NullDeviceIsRefused) {
    const auto message = messageOf<std::runtime_error>(
        [] { std::make_shared<Zirk::Backend_D3D>(Zirk::RenderingBackendDesc{}, ComRef<ID3D11Device>()); });
    // Only the start of the message is compared: rfind with position 0 matches only at the
    // beginning. The rest names a type, and its spelling is not fixed here.
    EXPECT_EQ(message.rfind("null ptr of type ", 0), 0u) << message;
}

TEST_F(D3D11BackendOnAppDevice, BackEndDrawsWithTheApplicationsDeviceAndHoldsItUntilItDies) {
    // Counting starts from the references the fixture holds. Each later comparison is relative to
    // this value.
    const auto before = refCount(device.Get());
    auto made = backend();
    // device() hands out the same object as d3dDevice(), typed as void*.
    EXPECT_EQ(made->device(), static_cast<void*>(device.Get()));
    EXPECT_EQ(made->d3dDevice(), device.Get());
    EXPECT_EQ(made->d3dContext(), context.Get());
    // makeDevice creates the device on the default software adapter, so that adapter's LUID is
    // what the back end must report.
    EXPECT_EQ(made->adapterId(), AdapterId(win32::testing::defaultSoftwareAdapter().luid));
    // The probes take references of their own too.
    auto fence = made->createFence();
    ASSERT_TRUE(fence);
    fence->wait();
    fence.reset();
    // The fence is gone, yet the count stays above `before`. The references left over belong to
    // the back end itself, among them its interface probes.
    EXPECT_GT(refCount(device.Get()), before);

    // The application lets go of everything; the back end still works on the device.
    ID3D11Device* const raw = device.Get();
    texture.Reset();
    context.Reset();
    device.Reset();
    EXPECT_GE(refCount(raw), 1u);
    // Both the identity and new fences must still work with no application object alive.
    EXPECT_EQ(made->adapterId(), AdapterId(win32::testing::defaultSoftwareAdapter().luid));
    auto later = made->createFence();
    ASSERT_TRUE(later);
    later->wait();
    later.reset();

    // Taken back, the references leave exactly what the application held.
    device = ComRef<ID3D11Device>(raw);
    made.reset();
    EXPECT_EQ(refCount(device.Get()), 1u);
}

TEST_F(D3D11BackendOnAppDevice, BackEndLetsGoOfTheDeviceWhenItDies) {
    const auto before = refCount(device.Get());
    {
        // The back end lives only inside this block, so every reference it made must be gone by
        // the check below.
        auto made = backend();
        auto fence = made->createFence();  // probes both optional interfaces
        ASSERT_TRUE(fence);
        // The fixture's device offers both optional interfaces, so the fence is the deferred kind.
        EXPECT_TRUE(fence->deferred);
        made->CacheState();  // a state block still held at the end
    }
    // Equality with `before` shows that the probes, the fence and the pending state block were all
    // released with the back end.
    EXPECT_EQ(refCount(device.Get()), before);
}

// --- Construction for a GPU adapter --------------------------------------------------------------------

class D3D11BackendForAdapter : public ::testing::Test {
protected:
    // Each test starts with the two adapters in a known order.
    void SetUp() override { win32::testing::setSoftwareAdapters({kFirstAdapter, kSecondAdapter}); }
    // Injected failures and the adapter list are reset so that suites running later see the
    // default environment.
    void TearDown() override {
        win32::testing::clearInjectedFailures();
        win32::testing::resetSoftwareAdapters();
    }

    LogCapture capture;
};

TEST_F(D3D11BackendForAdapter, MakesItsDeviceOnTheAdapterAsked) {
    // The second adapter is asked for first, so a match cannot come from enumeration order or from
    // whichever device was made last.
    for (const auto& adapter : {kSecondAdapter, kFirstAdapter}) {
        SCOPED_TRACE(adapterIdText(AdapterId(adapter.luid)));
        auto made = std::make_shared<Backend_D3D_NoDisplay>(AdapterId(adapter.luid));
        EXPECT_EQ(made->adapterId(), AdapterId(adapter.luid));
        // The device is asked for the adapter it was created on. Comparing that adapter's
        // description proves the device was placed on the adapter, not merely labelled with its
        // id.
        ComRef<IDXGIDevice> dxgi = ComRef<ID3D11Device>(made->d3dDevice()).As<IDXGIDevice>();
        ASSERT_TRUE(dxgi);
        ComRef<IDXGIAdapter> onAdapter;
        ASSERT_EQ(dxgi->GetAdapter(onAdapter.ReleaseAndGetAddressOf()), S_OK);
        DXGI_ADAPTER_DESC desc{};
        ASSERT_EQ(onAdapter->GetDesc(&desc), S_OK);
        EXPECT_EQ(std::u16string(desc.Description), adapter.description);
    }
    // A successful lookup logs nothing at all.
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(D3D11BackendForAdapter, AnAdapterNoOneHasGivesTheDefaultAdapterAfterAWarning) {
    // A default-constructed id, and an id whose parts match neither installed adapter.
    const AdapterId cases[] = {AdapterId{}, AdapterId(0x999u, -3)};
    for (const auto& id : cases) {
        SCOPED_TRACE(adapterIdText(id));
        // The capture is cleared per case, so each case's one warning is counted on its own.
        capture.clear();
        auto made = std::make_shared<Backend_D3D_NoDisplay>(id);
        EXPECT_EQ(textsAt(capture, LogSeverity::Warning),
                  std::vector<std::string>{"Adapter not found: " + adapterIdText(id)});
        EXPECT_EQ(capture.lines().size(), 1u);
        // The fallback is the first adapter in the installed list.
        EXPECT_EQ(made->adapterId(), AdapterId(kFirstAdapter.luid));
        auto fence = made->createFence();
        ASSERT_TRUE(fence);
        fence->wait();
    }
    // The capture now holds only the last case's lines. Its id (0x999u, -3) prints high part first
    // and in decimal: 0x999 is 2457, giving "Adapter(-3, 2457)".
    EXPECT_EQ(textsAt(capture, LogSeverity::Warning).front(), "Adapter not found: Adapter(-3, 2457)");
}

struct DxgiFailure {
    const char* call;
    HRESULT error;  // S_OK: the call answers success with nothing
    std::string reason;  // after the id's text and ": "; a prefix
};

// Each case breaks one DXGI call in the lookup. The back end must log exactly one error and fall
// back to the first adapter. An EnumAdapters answer of S_OK or S_FALSE with no adapter is reported
// as a null pointer.
TEST_F(D3D11BackendForAdapter, DxgiFailuresGiveTheDefaultAdapterAfterAnErrorLine) {
    const DxgiFailure cases[] = {
        {"CreateDXGIFactory1", E_FAIL, "CreateDXGIFactory1: " + hresultText(E_FAIL)},
        {"EnumAdapters", E_OUTOFMEMORY, "EnumAdapters: " + hresultText(E_OUTOFMEMORY)},
        {"EnumAdapters", DXGI_ERROR_DEVICE_REMOVED, "EnumAdapters: " + hresultText(DXGI_ERROR_DEVICE_REMOVED)},
        {"EnumAdapters", S_OK, "null ptr of type "},
        {"EnumAdapters", S_FALSE, "null ptr of type "},
        {"GetDesc", DXGI_ERROR_INVALID_CALL, "adapter GetDesc: " + hresultText(DXGI_ERROR_INVALID_CALL)},
    };
    const AdapterId wanted(kSecondAdapter.luid);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + hresultText(c.error));
        capture.clear();
        // The HRESULT is passed through the DWORD parameter by a cast.
        win32::testing::failNextCalls(c.call, static_cast<DWORD>(c.error));
        auto made = std::make_shared<Backend_D3D_NoDisplay>(wanted);
        const auto errors = textsAt(capture, LogSeverity::Error);
        ASSERT_EQ(errors.size(), 1u);
        // Only a prefix is compared, because the text after the reason comes from hresultText or a
        // type name. 0x222 with high part 7 prints as "Adapter(7, 546)".
        const std::string expected = "Failed to get adapter Adapter(7, 546): " + c.reason;
        EXPECT_EQ(errors[0].substr(0, expected.size()), expected) << errors[0];
        // One line in total: the error is not followed by an "Adapter not found" warning.
        EXPECT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(made->adapterId(), AdapterId(kFirstAdapter.luid));
    }
}

TEST_F(D3D11BackendForAdapter, DeviceThatCannotBeMadeThrows) {
    // Creating the device fails after the adapter was found. The failure surfaces as an exception
    // naming the call, and nothing is logged.
    win32::testing::failNextCalls("D3D11CreateDevice", static_cast<DWORD>(E_FAIL));
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { std::make_shared<Backend_D3D_NoDisplay>(AdapterId(kSecondAdapter.luid)); }),
              "D3D11CreateDevice: " + hresultText(E_FAIL));
    EXPECT_TRUE(capture.lines().empty());

    // No adapter at all: none is found, and the default adapter does not exist either.
    win32::testing::setSoftwareAdapters({});
    // With no adapters, the lookup only warns. The fallback is not checked in advance, so
    // D3D11CreateDevice itself is what fails.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { std::make_shared<Backend_D3D_NoDisplay>(AdapterId{}); }),
              "D3D11CreateDevice: " + hresultText(DXGI_ERROR_UNSUPPORTED));
    EXPECT_EQ(textsAt(capture, LogSeverity::Warning), std::vector<std::string>{"Adapter not found: Adapter(0, 0)"});
}

// --- The adapter identity ------------------------------------------------------------------------------

TEST_F(D3D11BackendForAdapter, AdapterIdentityIsAskedOfDxgiOnce) {
    // Construction is done before the counts are read, so any DXGI calls it makes are excluded
    // from the differences below.
    auto made = std::make_shared<Backend_D3D_NoDisplay>(AdapterId(kSecondAdapter.luid));
    const zirktest::CountedCalls counting;
    const auto adapters = win32::testing::callCount("GetAdapter");
    const auto descs = win32::testing::callCount("GetDesc");
    EXPECT_EQ(made->adapterId(), AdapterId(kSecondAdapter.luid));
    EXPECT_EQ(made->adapterId(), AdapterId(kSecondAdapter.luid));
    // Two identity requests cost one GetAdapter and one GetDesc. The first answer is kept and the
    // second request reuses it.
    EXPECT_EQ(win32::testing::callCount("GetAdapter") - adapters, 1u);
    EXPECT_EQ(win32::testing::callCount("GetDesc") - descs, 1u);
}

struct AdapterIdFailure {
    const char* call;
    HRESULT error;  // S_OK: the call answers success with nothing
    std::string message;
};

// A failed lookup of the identity is not stored. The next call therefore goes to DXGI again and
// gets the real answer.
TEST_F(D3D11BackendForAdapter, FailedAdapterIdentityIsNotKeptAndTheNextCallAsksAgain) {
    const AdapterIdFailure cases[] = {
        {"GetAdapter", E_FAIL, "GetAdapter: " + hresultText(E_FAIL)},
        {"GetAdapter", S_OK, "null ptr of type "},
        {"GetDesc", DXGI_ERROR_DEVICE_REMOVED, "GetDesc: " + hresultText(DXGI_ERROR_DEVICE_REMOVED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + hresultText(c.error));
        // A fresh back end per case, so no identity cached by an earlier case can answer instead.
        auto made = std::make_shared<Backend_D3D_NoDisplay>(AdapterId(kSecondAdapter.luid));
        const zirktest::CountedCalls counting;
        const zirktest::InjectedFailuresCleared failures;
        const auto before = win32::testing::callCount("GetAdapter");
        win32::testing::failNextCalls(c.call, static_cast<DWORD>(c.error));
        const auto message = messageOf<std::runtime_error>([&] { made->adapterId(); });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        EXPECT_EQ(made->adapterId(), AdapterId(kSecondAdapter.luid));
        // Two GetAdapter calls: the one that failed and the retry. In the GetDesc case, GetAdapter
        // succeeded both times and is still counted twice.
        EXPECT_EQ(win32::testing::callCount("GetAdapter") - before, 2u);
    }
}

// --- Fences ---------------------------------------------------------------------------------------------

struct Interfaces {
    const char* name;
    bool device5;
    bool context4;
    // True when both Device5 and Context4 are offered: only then is the fence the Fence_D3D_11_4
    // kind.
    bool deferred;
    std::vector<std::string> debugLines;  // once per back end
};

TEST_F(D3D11BackendOnAppDevice, FenceKindFollowsTheInterfacesTheDeviceOffers) {
    const std::string device5Missing = "ID3D11Device5 not available " + hresultText(E_NOINTERFACE);
    const std::string context4Missing = "ID3D11DeviceContext4 not available " + hresultText(E_NOINTERFACE);
    // A deferred fence needs both interfaces. Either one missing gives the event-query fence and
    // one debug line naming what was missing.
    const Interfaces cases[] = {
        {"both", true, true, true, {}},
        {"no Device5", false, true, false, {device5Missing}},
        {"no Context4", true, false, false, {context4Missing}},
        // Without Device5 the context is not asked at all.
        {"neither", false, false, false, {device5Missing}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComRef<ID3D11DeviceContext> appContext;
        auto appDevice = makeDevice(&appContext);
        auto appTexture = makeTexture(appDevice.Get());
        // Only the last two flags vary between cases.
        win32::testing::setDeviceInterfaces(appDevice.Get(), {true, c.device5, c.context4});
        capture.clear();
        // Two back ends on the same device. Each probes again and logs its own lines, while the
        // three fences within one back end add none.
        for (int backEnd = 0; backEnd < 2; ++backEnd) {
            auto made = backendFor(appTexture.Get());
            // Three fences per back end. The kind never changes and no extra debug line appears,
            // so the probe result is kept after the first fence.
            for (int i = 0; i < 3; ++i) {
                auto fence = made->createFence();
                ASSERT_TRUE(fence);
                EXPECT_EQ(fence->deferred, c.deferred);
                if (c.deferred)
                    EXPECT_NE(dynamic_cast<Zirk::Fence_D3D_11_4*>(fence.get()), nullptr);
                else
                    EXPECT_NE(dynamic_cast<Zirk::Fence_D3D*>(fence.get()), nullptr);
                fence->wait();
            }
            // queryDevice5 answers from the same probe and, as the line count shows, logs nothing
            // further.
            EXPECT_EQ(made->queryDevice5() != nullptr, c.device5);
            std::vector<std::string> expected;
            // The lines accumulate across back ends. For "no Device5" after the second back end,
            // the expectation is device5Missing twice.
            for (int k = 0; k <= backEnd; ++k) expected.insert(expected.end(), c.debugLines.begin(), c.debugLines.end());
            EXPECT_EQ(textsAt(capture, LogSeverity::Debug), expected) << "back end " << backEnd;
            EXPECT_EQ(capture.lines().size(), expected.size());
        }
    }
}

TEST_F(D3D11BackendOnAppDevice, DeferredFenceIsFlushedBeforeItsWaitAndCanBeWaitedOnTwice) {
    auto made = backend();
    std::shared_ptr<Zirk::IFence> fence = made->createFence();
    ASSERT_TRUE(fence);
    ASSERT_TRUE(fence->deferred);
    // finishes reports whether the lambda returned. A second wait on a fence that has already
    // signalled must return too.
    EXPECT_TRUE(finishes([fence] {
        fence->wait();
        fence->wait();
    })) << "a wait on the fence never returned";
    // No wait on a deferred fence happened before the context was flushed.
    EXPECT_EQ(zirktest::misuseCount(D3D11MisuseKind::FenceWaitNotFlushed), 0u);
    EXPECT_TRUE(win32::testing::d3d11Misuses().empty());
}

TEST_F(D3D11BackendOnAppDevice, EventQueryFenceIsPolledUntilTheGpuAnswers) {
    // With Device5 withheld, the back end falls back to the event-query fence.
    win32::testing::setDeviceInterfaces(device.Get(), {true, false, true});
    auto made = backend();
    auto fence = made->createFence();
    ASSERT_TRUE(fence);
    ASSERT_FALSE(fence->deferred);
    const zirktest::CountedCalls counting;
    const zirktest::InjectedFailuresCleared failures;
    const auto before = win32::testing::callCount("GetData");
    // Three "not ready" answers before the real one. The wait keeps polling, so GetData is called
    // four times in all.
    win32::testing::failNextCalls("GetData", static_cast<DWORD>(S_FALSE), 3);
    fence->wait();
    EXPECT_EQ(win32::testing::callCount("GetData") - before, 4u);

    // Any answer other than ready or not-ready ends the wait with this error instead of polling
    // on.
    win32::testing::failNextCalls("GetData", static_cast<DWORD>(DXGI_ERROR_DEVICE_REMOVED));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { fence->wait(); }),
              "Unknown error from fence: " + hresultText(DXGI_ERROR_DEVICE_REMOVED));
    EXPECT_TRUE(win32::testing::d3d11Misuses().empty());
}

struct FenceFailure {
    const char* name;
    bool device5;  // which kind of fence is being made
    const char* call;
    DWORD error;  // 0 on an HRESULT call: success with nothing made
    std::string message;  // after "Error creating GPU fence: "; a prefix
};

TEST_F(D3D11BackendOnAppDevice, FenceThatCannotBeMadeIsEmptyAfterAnErrorLine) {
    // The event-query kind can only fail at CreateQuery. The Device5 kind can fail at each of its
    // four calls. CreateEventW reports through the thread's last error, so its expected text comes
    // from lastErrorText rather than hresultText.
    const FenceFailure cases[] = {
        {"event query", false, "CreateQuery", static_cast<DWORD>(E_OUTOFMEMORY),
         "Failed to create fence query: " + hresultText(E_OUTOFMEMORY)},
        {"no event query", false, "CreateQuery", 0, "null ptr of type "},
        {"fence", true, "CreateFence", static_cast<DWORD>(E_FAIL), "CreateFence: " + hresultText(E_FAIL)},
        {"no fence", true, "CreateFence", 0, "null ptr of type "},
        {"event", true, "CreateEventW", ERROR_NOT_ENOUGH_MEMORY,
         "Unable to create handle " + lastErrorTextFor(ERROR_NOT_ENOUGH_MEMORY)},
        {"signal", true, "Signal", static_cast<DWORD>(E_INVALIDARG), "Signal: " + hresultText(E_INVALIDARG)},
        {"completion event", true, "SetEventOnCompletion", static_cast<DWORD>(E_FAIL),
         "SetEventOnCompletion: " + hresultText(E_FAIL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComRef<ID3D11DeviceContext> appContext;
        auto appDevice = makeDevice(&appContext);
        auto appTexture = makeTexture(appDevice.Get());
        win32::testing::setDeviceInterfaces(appDevice.Get(), {true, c.device5, true});
        auto made = backendFor(appTexture.Get());
        // The probe runs here, so a missing-Device5 debug line is logged before the capture is
        // cleared and is not counted as part of the failure.
        made->queryDevice5();  // its debug line, when any, comes before
        capture.clear();
        // Open handles are compared before and after. An event already made when a later step
        // fails must not stay open.
        const auto handles = win32::testing::openHandleCount();
        win32::testing::failNextCalls(c.call, c.error);
        // A fence that cannot be made is returned empty after one error line; it does not throw.
        EXPECT_FALSE(made->createFence());
        const auto errors = textsAt(capture, LogSeverity::Error);
        ASSERT_EQ(errors.size(), 1u);
        const std::string expected = "Error creating GPU fence: " + c.message;
        EXPECT_EQ(errors[0].substr(0, expected.size()), expected) << errors[0];
        EXPECT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(win32::testing::openHandleCount(), handles) << "a handle of the abandoned fence is left open";

        // Nothing is left broken: the next fence is made and passes.
        auto next = made->createFence();
        ASSERT_TRUE(next);
        // The failure did not disturb the probe: the next fence is still of the kind the
        // interfaces allow.
        EXPECT_EQ(next->deferred, c.device5);
        next->wait();
        // Cleared per case, so any injected failure that was not used up cannot reach the next
        // case.
        win32::testing::clearInjectedFailures();
    }
}

struct FenceKind {
    const char* name;
    bool device5;
};

TEST_F(D3D11BackendOnAppDevice, FenceKeepsItsBackEndAlive) {
    // Both fence kinds must keep their back end alive on their own.
    for (const FenceKind& c : {FenceKind{"event query", false}, FenceKind{"fence", true}}) {
        SCOPED_TRACE(c.name);
        ComRef<ID3D11DeviceContext> appContext;
        auto appDevice = makeDevice(&appContext);
        auto appTexture = makeTexture(appDevice.Get());
        win32::testing::setDeviceInterfaces(appDevice.Get(), {true, c.device5, true});
        // Taken before the back end exists, so the final check proves the back end and the fence
        // released every reference they added.
        const auto before = refCount(appDevice.Get());
        auto made = backendFor(appTexture.Get());
        std::weak_ptr<Backend_D3D_NoDisplay> watch = made;
        auto fence = made->createFence();
        ASSERT_TRUE(fence);
        made.reset();
        // The fence is now the only owner, and the back end has not been destroyed.
        EXPECT_FALSE(watch.expired());
        fence->wait();
        fence.reset();
        // Dropping the fence ends the back end too.
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(refCount(appDevice.Get()), before);
    }
}

// --- The application's pipeline state --------------------------------------------------------------------

class D3D11BackendAppState : public D3D11BackendOnAppDevice {
protected:
    // Blend states that differ only in their write mask. Distinct descriptions give distinct state
    // objects, so the bound pointer tells which one is bound.
    ComRef<ID3D11BlendState> blend(UINT writeMask) {
        D3D11_BLEND_DESC desc{};
        desc.RenderTarget[0].RenderTargetWriteMask = static_cast<BYTE>(writeMask);
        ComRef<ID3D11BlendState> state;
        EXPECT_EQ(device->CreateBlendState(&desc, state.ReleaseAndGetAddressOf()), S_OK);
        return state;
    }

    // One viewport, a blend factor of ones and an all-samples mask.
    void bind(const D3D11_VIEWPORT& viewport, ID3D11BlendState* state) {
        context->RSSetViewports(1, &viewport);
        const FLOAT factor[4] = {1, 1, 1, 1};
        context->OMSetBlendState(state, factor, 0xFFFFFFFFu);
    }

    // The bound viewport's left edge (one viewport expected) and the bound blend state.
    void expectBound(const D3D11_VIEWPORT& viewport, ID3D11BlendState* state) {
        UINT count = 16;
        D3D11_VIEWPORT bound[16]{};
        context->RSGetViewports(&count, bound);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(bound[0].TopLeftX, viewport.TopLeftX);
        EXPECT_EQ(bound[0].Width, viewport.Width);
        ComRef<ID3D11BlendState> boundState;
        FLOAT factor[4];
        UINT mask = 0;
        context->OMGetBlendState(boundState.ReleaseAndGetAddressOf(), factor, &mask);
        EXPECT_EQ(boundState.Get(), state);
    }

    // The viewports the application binds, the renderer binds, and something binds afterwards.
    const D3D11_VIEWPORT application{1, 2, 30, 40, 0, 1};
    const D3D11_VIEWPORT renderer{5, 6, 70, 80, 0, 1};
    const D3D11_VIEWPORT later{9, 9, 11, 11, 0, 1};
    ComRef<ID3D11BlendState> applicationBlend = blend(0x1);
    ComRef<ID3D11BlendState> rendererBlend = blend(0xF);
    // Built after the base fixture's members, over the fixture's texture. It shares `context` with
    // the binds above.
    std::shared_ptr<Backend_D3D_NoDisplay> made = backend();
};

TEST_F(D3D11BackendAppState, RestoreStatePutsBackWhatTheApplicationHadBound) {
    bind(application, applicationBlend.Get());
    // The application's state is saved before the renderer replaces it.
    made->CacheState();
    bind(renderer, rendererBlend.Get());
    made->RestoreState();
    expectBound(application, applicationBlend.Get());
}

TEST_F(D3D11BackendAppState, SecondCacheStateFailsAndTheFirstSavedStateIsRestored) {
    bind(application, applicationBlend.Get());
    made->CacheState();
    bind(renderer, rendererBlend.Get());
    // A second save is refused. The first saved state stays, as the restore below shows by
    // bringing back `application` and not `renderer`.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { made->CacheState(); }), "CacheState called with existing cache");
    bind(later, nullptr);
    made->RestoreState();
    expectBound(application, applicationBlend.Get());
}

TEST_F(D3D11BackendAppState, RestoreStateWithoutASavedStateFails) {
    // Restoring before anything was saved is refused.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { made->RestoreState(); }), "RestoreState called with no cache");
    bind(application, applicationBlend.Get());
    made->CacheState();
    // A restore uses up the saved state, so the next restore is refused and leaves the renderer's
    // binding in place.
    made->RestoreState();
    bind(renderer, rendererBlend.Get());
    EXPECT_EQ(messageOf<std::runtime_error>([&] { made->RestoreState(); }), "RestoreState called with no cache");
    expectBound(renderer, rendererBlend.Get());
}

TEST_F(D3D11BackendAppState, BackEndDestroyedWhileTheStateIsSavedRestoresIt) {
    bind(application, applicationBlend.Get());
    made->CacheState();
    bind(renderer, rendererBlend.Get());
    // Destroying the back end while a state is saved restores that state.
    made.reset();
    expectBound(application, applicationBlend.Get());
}

// --- The rest of the back end ------------------------------------------------------------------------------

struct Result {
    HRESULT hr;
    const char* call;
};

TEST(D3D11ThrowIfFailed, ReturnsOnSuccessAndNamesTheCallOnFailure) {
    // Every non-negative HRESULT counts as success: S_FALSE and the largest positive value as well
    // as S_OK.
    for (const Result& ok : {Result{S_OK, "CreateTexture2D"}, Result{S_FALSE, "CreateTexture2D"}, Result{0x7FFFFFFF, "x"}})
        EXPECT_NO_THROW(Zirk::throwIfFailed(ok.hr, ok.call)) << ok.hr;
    // Negative HRESULTs fail, including 0x80000000, the smallest one. The message is the call's
    // name, ": ", then the code's text.
    for (const Result& failed : {Result{E_FAIL, "CreateTexture2D"}, Result{DXGI_ERROR_NOT_FOUND, "EnumAdapters"},
                                 Result{static_cast<HRESULT>(0x80000000u), "Signal"}}) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { Zirk::throwIfFailed(failed.hr, failed.call); }),
                  std::string(failed.call) + ": " + hresultText(failed.hr));
    }
    EXPECT_EQ(messageOf<std::runtime_error>([] { Zirk::throwIfFailed(E_FAIL, "CreateTexture2D"); }),
              "CreateTexture2D: " + hresultText(E_FAIL));
}

TEST_F(D3D11BackendOnAppDevice, BackEndHasNoWindowNoBackBufferAndNoReservedFeatures) {
    // Both construction paths are checked: from the application's texture and for an adapter.
    win32::testing::setSoftwareAdapters({kFirstAdapter, kSecondAdapter});
    const std::shared_ptr<Zirk::IRenderingBackend> backEnds[] = {
        backend(), std::make_shared<Backend_D3D_NoDisplay>(AdapterId(kSecondAdapter.luid))};
    for (const auto& made : backEnds) {
        // Neither path has a window, a back buffer or either reserved query, and both report a
        // graphicsApi of 0.
        EXPECT_EQ(made->graphicsApi, 0);
        EXPECT_EQ(made->window(), nullptr);
        EXPECT_FALSE(made->getBackbuffer());
        EXPECT_FALSE(made->firstReservedQuery());
        EXPECT_FALSE(made->secondReservedQuery());
    }
    // This fixture's TearDown does not restore the adapter list, so the test restores it itself.
    win32::testing::resetSoftwareAdapters();
}

TEST_F(D3D11BackendOnAppDevice, PassRasterizerStateCullsAndCropsNothingAndIsMadeOnce) {
    auto made = backend();
    const zirktest::CountedCalls counting;
    const zirktest::InjectedFailuresCleared failures;
    const auto before = win32::testing::callCount("CreateRasterizerState");
    // The first creation fails. The error reaches the caller, and nothing is kept in its place.
    win32::testing::failNextCalls("CreateRasterizerState", static_cast<DWORD>(E_OUTOFMEMORY));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { made->passRasterizerState(); }),
              "CreateRasterizerState: " + hresultText(E_OUTOFMEMORY));

    // The next call creates the state and later calls reuse it, so CreateRasterizerState runs
    // twice in all: once failed, once successful.
    auto* state = made->passRasterizerState();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(made->passRasterizerState(), state);
    EXPECT_EQ(win32::testing::callCount("CreateRasterizerState") - before, 2u);
    D3D11_RASTERIZER_DESC desc{};
    state->GetDesc(&desc);
    // A solid fill with no culling and no scissor, so a pass draws whatever the application had
    // bound.
    EXPECT_EQ(desc.FillMode, D3D11_FILL_SOLID);
    EXPECT_EQ(desc.CullMode, D3D11_CULL_NONE);
    EXPECT_EQ(desc.ScissorEnable, 0);
}

}  // namespace
