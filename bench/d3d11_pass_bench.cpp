// The compositor's main pass through the Direct3D 11 back end: one PureTexture quad covering a 1440 x 1600
// shared render texture from an application texture of the same size, drawn and waited for as the
// compositor client does it for each eye, against a bare copy of the same bytes.

#include "PassBench.h"

#include "render/ICamera.h"
#include "render/IEntity.h"
#include "render/IRenderPass.h"
#include "render/IRenderTexture.h"
#include "render/d3d11/Backend_D3D.h"
#include "platform/d3d11/D3D11Testing.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

using namespace benchsummary;

constexpr int kWidth = 1440;
constexpr int kHeight = 1600;
constexpr std::size_t kBytes = std::size_t(kWidth) * kHeight * 4;
constexpr double kGoalRatio = 3.0;

struct Eye {
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(kBytes);
    std::vector<std::uint8_t> copy = std::vector<std::uint8_t>(kBytes);
    std::shared_ptr<Zirk::Backend_D3D> backend;
    win32::ComRef<win32::ID3D11Texture2D> applicationTexture;
    std::shared_ptr<Zirk::IRenderTexture> target;
    std::shared_ptr<Zirk::ICamera> camera;
    std::shared_ptr<Zirk::IEntity> entity;

    Eye() {
        std::mt19937 random(1);
        for (std::uint8_t& byte : pixels) byte = static_cast<std::uint8_t>(random());
        backend = std::make_shared<Zirk::Backend_D3D_NoDisplay>(
            Zirk::AdapterId(win32::testing::defaultSoftwareAdapter().luid));
        const win32::D3D11_TEXTURE2D_DESC desc = eyeTextureDesc(kWidth, kHeight);
        const win32::D3D11_SUBRESOURCE_DATA initial{pixels.data(), kWidth * 4, 0};
        backend->d3dDevice()->CreateTexture2D(&desc, &initial, applicationTexture.ReleaseAndGetAddressOf());

        Zirk_DX11Texture record{};
        record.parent.graphicsAPI = Zirk_GraphicsAPI_DirectX;
        record.texture = applicationTexture.Get();
        target = backend->createRenderTexture(kWidth, kHeight, Zirk::SharedTextureAccess::Write);
        compositorQuad(*backend, backend->createTextureFromPointer(record.parent), {kWidth, kHeight},
                       {0.0f, 0.0f, 1.0f, 1.0f}, camera, entity);
    }
};

Eye& eye() {
    static Eye instance;
    return instance;
}

void BM_FrameCopy(benchmark::State& state) { frameCopy(state, eye().copy.data(), eye().pixels.data(), kBytes); }

// What the compositor client does for one eye.
void BM_CompositorPass(benchmark::State& state) {
    Eye& e = eye();
    compositorPasses(state, *e.backend, *e.target, e.camera, e.entity, kBytes);
}

BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CompositorPass)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    SummaryReporter reporter;
    if (!runWithSummary(argc, argv, reporter)) return 1;
    printRatio(reporter, "compositor pass (one eye)", "BM_CompositorPass", "BM_FrameCopy", kGoalRatio);
    std::printf("goal: the pass at most %.0fx the bare copy of its %zu bytes\n", kGoalRatio, kBytes);
    return 0;
}
