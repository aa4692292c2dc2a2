// One frame's submission through the compositor client: two 1440 x 1600 eye textures of one layer submitted
// with SubmitGroup to the in-process fake compositor, and what the previous frame left pending completed
// (the GPU fence and the buffer flip), through Direct3D 11 and through OpenGL. Against the two compositor
// passes alone (what the client cannot do without) and a bare copy of the same bytes. At the end, the GL calls
// of one OpenGL submit that answer from the context's state (glGet*, glIs*), counted through the renderer's
// function table and by the system OpenGL library for its interop's own: a driver that runs GL on a thread of
// its own makes each of them wait for that thread.

#include "GlBench.h"
#include "PassBench.h"

#include "compositor/ZirkCompositorClient.h"
#include "doubles/FakeCompositor.h"
#include "render/BackendFactory.h"
#include "render/IRenderTexture.h"
#include "render/opengl/Backend_OGL.h"
#include "render/opengl/GlFunctionTable.h"
#include "platform/d3d11/ComRef.h"
#include "platform/d3d11/D3D11.h"
#include "platform/opengl32/OpenGl32Testing.h"
#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace benchsummary;

constexpr int kWidth = 1440;
constexpr int kHeight = 1600;
constexpr std::size_t kEyeBytes = std::size_t(kWidth) * kHeight * 4;
constexpr std::size_t kFrameBytes = 2 * kEyeBytes;
constexpr double kGoalRatio = 1.2;

std::vector<std::uint8_t> randomPixels(unsigned seed) {
    std::vector<std::uint8_t> pixels(kEyeBytes);
    std::mt19937 random(seed);
    for (std::uint8_t& byte : pixels) byte = static_cast<std::uint8_t>(random());
    return pixels;
}

// The two eyes of one application, in one graphics interface, and the two passes the client makes of them.
struct Application {
    std::array<std::vector<std::uint8_t>, 2> pixels{randomPixels(1), randomPixels(2)};
    std::vector<std::uint8_t> copy = std::vector<std::uint8_t>(kFrameBytes);
    // The eye records as the application hands them over.
    Zirk_DX11Texture d3d[2]{};
    Zirk_GLTexture gl[2]{};
    win32::ComRef<win32::ID3D11Device> device;
    win32::ComRef<win32::ID3D11Texture2D> d3dTextures[2];

    // The passes alone, on a back end of their own, into two buffers of two eyes taken in turn as the
    // client's double-buffered layer takes them.
    struct Passes {
        std::shared_ptr<Zirk::IRenderingBackend> backend;
        std::shared_ptr<Zirk::IRenderTexture> targets[2][2];
        std::shared_ptr<Zirk::ICamera> cameras[2];
        std::shared_ptr<Zirk::IEntity> entities[2];
    } d3dPasses, glPasses;

    Application() {
        makeDirect3D();
        makeOpenGL();
    }

    Zirk_CompositorTexture* eye(bool openGl, int index) { return openGl ? &gl[index].parent : &d3d[index].parent; }

    void makeDirect3D() {
        require(win32::D3D11CreateDevice(nullptr, win32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                         win32::D3D11_SDK_VERSION, device.ReleaseAndGetAddressOf(), nullptr,
                                         nullptr) == win32::S_OK,
                "Direct3D 11 device");
        const win32::D3D11_TEXTURE2D_DESC desc = eyeTextureDesc(kWidth, kHeight);
        for (int i = 0; i < 2; ++i) {
            const win32::D3D11_SUBRESOURCE_DATA initial{pixels[i].data(), kWidth * 4, 0};
            require(device->CreateTexture2D(&desc, &initial, d3dTextures[i].ReleaseAndGetAddressOf()) == win32::S_OK,
                    "eye texture");
            d3d[i].parent.graphicsAPI = Zirk_GraphicsAPI_DirectX;
            d3d[i].texture = d3dTextures[i].Get();
        }
        makePasses(d3dPasses, false);
    }

    void makeOpenGL() {
        makeApplicationContextCurrent();
        for (int i = 0; i < 2; ++i)
            gl[i] = Zirk_GLTexture{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL},
                                   applicationTexture(kWidth, kHeight, pixels[i].data()), nullptr};
        makePasses(glPasses, true);
    }

    void makePasses(Passes& passes, bool openGl) {
        passes.backend = Zirk::createBackendForTexture(*eye(openGl, 0));
        require(passes.backend != nullptr, "back end");
        // Top and bottom exchanged for OpenGL, as the client does.
        const glm::vec4 bounds = openGl ? glm::vec4(0, 1, 1, 0) : glm::vec4(0, 0, 1, 1);
        for (int i = 0; i < 2; ++i) {
            for (auto& buffer : passes.targets) {
                buffer[i] = passes.backend->createRenderTexture(kWidth, kHeight, Zirk::SharedTextureAccess::Write);
                require(buffer[i] != nullptr, "shared render texture");
            }
            compositorQuad(*passes.backend, passes.backend->createTextureFromPointer(*eye(openGl, i)),
                           {kWidth, kHeight}, bounds, passes.cameras[i], passes.entities[i]);
        }
    }
};

// A client of the fake compositor with one base layer of the eyes' size.
struct Submitter {
    std::unique_ptr<Zirk::ZirkCompositorClient> client;
    Zirk_CompositorLayerSubmitInfo info{};

    Submitter(Application& application, bool openGl) {
        client = std::make_unique<Zirk::ZirkCompositorClient>();
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (bool ready = false; !ready; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
            require(std::chrono::steady_clock::now() < giveUp, "connection to the fake compositor");
            client->IsReady(&ready);
        }
        const Zirk_CompositorLayerCreateInfo create{Zirk_CompositorLayerType_Base, false, Zirk_AlphaMode_Auto, false,
                                                    false};
        Zirk_CompositorLayer layer{};
        require(client->CreateLayer(&create, &layer) == EZKL_ErrorCode::None, "layer");
        info.layerId = layer.layerId;
        info.pose.orientation.w = 1;
        info.left = Zirk_CompositorLayerEyeSubmitInfo{application.eye(openGl, 0), {0, 0, 1, 1}};
        info.right = Zirk_CompositorLayerEyeSubmitInfo{application.eye(openGl, 1), {0, 0, 1, 1}};
    }

    bool submit() {
        const EZKL_ErrorCode result = client->SubmitGroup(&info, 1);
        client->completePendingSubmission();
        return result == EZKL_ErrorCode::None;
    }

    void frame(benchmark::State& state) {
        if (!submit()) state.SkipWithError("SubmitGroup failed");
    }
};

struct World {
    zirktest::ProgramDataFolder folder;
    zirktest::FakeCompositor compositor;
    Application application;
    std::unique_ptr<Submitter> d3d, gl;

    World() {
        compositor.setLayerSize(kWidth, kHeight);
        folder.writeConfig("COMPOSITOR_CLIENT_PORT=" + std::to_string(compositor.port()) + "\n");
        d3d = std::make_unique<Submitter>(application, false);
        gl = std::make_unique<Submitter>(application, true);
    }
};

World& world() {
    static World instance;
    return instance;
}

void BM_FrameCopy(benchmark::State& state) {
    Application& a = world().application;
    for (auto _ : state) {
        std::memcpy(a.copy.data(), a.pixels[0].data(), kEyeBytes);
        std::memcpy(a.copy.data() + kEyeBytes, a.pixels[1].data(), kEyeBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
}

void twoPasses(benchmark::State& state, Application::Passes& p) {
    p.backend->CacheState();
    int buffer = 0;
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i)
            Zirk::createRenderPassFor(*p.targets[buffer][i], p.cameras[i], p.entities[i])->executeAndWait(0);
        buffer = 1 - buffer;
        benchmark::ClobberMemory();
    }
    p.backend->RestoreState();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
}

void submitFrames(benchmark::State& state, Submitter& submitter) {
    for (auto _ : state) {
        submitter.frame(state);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
}

// The state queries of one OpenGL submit (of a layer whose buffers exist), and of one reading of the record
// of the application's state, by the passes' back end on the same context.
void printStateQueries() {
    World& w = world();
    Zirk::GL::GlFunctionTable& table = Zirk::GL::GlFunctionTable::instance();
    for (int buffer = 0; buffer < 2; ++buffer) require(w.gl->submit(), "OpenGL submit");
    table.countCalls(true);
    win32::testing::countOwnGlStateQueries(true);
    const bool submitted = w.gl->submit();
    table.countCalls(false);
    win32::testing::countOwnGlStateQueries(false);
    require(submitted, "OpenGL submit");
    const std::uint64_t renderer = table.stateQueries();
    const std::uint64_t interop = win32::testing::ownGlStateQueries();
    table.countCalls(true);
    dynamic_cast<Zirk::Backend_OGL&>(*w.application.glPasses.backend).captureState();
    table.countCalls(false);
    std::printf("OpenGL: %llu GL state queries (glGet*, glIs*) in one submit: %llu of the renderer's, %llu of them "
                "one reading of the application's state, and %llu of the interop's (its look at the context, the "
                "pixel-store state and each eye's copy back)\n",
                static_cast<unsigned long long>(renderer + interop), static_cast<unsigned long long>(renderer),
                static_cast<unsigned long long>(table.stateQueries()), static_cast<unsigned long long>(interop));
}

void BM_D3D11_TwoPasses(benchmark::State& state) { twoPasses(state, world().application.d3dPasses); }
void BM_D3D11_Submit(benchmark::State& state) { submitFrames(state, *world().d3d); }
void BM_OpenGL_TwoPasses(benchmark::State& state) { twoPasses(state, world().application.glPasses); }
void BM_OpenGL_Submit(benchmark::State& state) { submitFrames(state, *world().gl); }

BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_D3D11_TwoPasses)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_D3D11_Submit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenGL_TwoPasses)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenGL_Submit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    SummaryReporter reporter;
    if (!runWithSummary(argc, argv, reporter)) return 1;
    printRatio(reporter, "Direct3D 11: two passes", "BM_D3D11_TwoPasses", "BM_FrameCopy", 0);
    printRatio(reporter, "Direct3D 11: submission", "BM_D3D11_Submit", "BM_FrameCopy", 0);
    printRatio(reporter, "Direct3D 11: submission/passes", "BM_D3D11_Submit", "BM_D3D11_TwoPasses", kGoalRatio);
    printRatio(reporter, "OpenGL: two passes", "BM_OpenGL_TwoPasses", "BM_FrameCopy", 0);
    printRatio(reporter, "OpenGL: submission", "BM_OpenGL_Submit", "BM_FrameCopy", 0);
    printRatio(reporter, "OpenGL: submission/passes", "BM_OpenGL_Submit", "BM_OpenGL_TwoPasses", kGoalRatio);
    std::printf("goal: one frame's submission at most %.1fx the two passes alone (%zu bytes a frame)\n", kGoalRatio,
                kFrameBytes);
    printStateQueries();
    return 0;
}
