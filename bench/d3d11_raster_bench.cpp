// The software Direct3D 11 device's drawing of the compositor's main pass: one PureTexture quad covering a
// 1440 x 1600 RGBA target from a texture of the same size, against a bare copy of the same bytes. The
// general (triangle) path on the same draw is measured for information.

#include "BenchSummary.h"

#include "swraster/Raster.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

using namespace benchsummary;

constexpr std::uint32_t kWidth = 1440;
constexpr std::uint32_t kHeight = 1600;
constexpr std::size_t kBytes = std::size_t(kWidth) * kHeight * 4;
constexpr double kGoalRatio = 3.0;

// Shared by every benchmark: a random source texture, a target of the same size, and one quad's
// vertex, index and constant data. kBytes is 1440 × 1600 × 4 = 9,216,000 bytes, the amount each
// iteration is credited with.
struct Frame {
    std::vector<std::uint8_t> texture = std::vector<std::uint8_t>(kBytes);
    std::vector<std::uint8_t> target = std::vector<std::uint8_t>(kBytes);
    float vertices[4][10] = {
        {-1, 1, 0, 0, 0, 0, 0, 0, 0, 1},
        {1, 1, 0, 1, 0, 1, 0, 1, 0, 1},
        {-1, -1, 0, 0, 1, 0, 1, 0, 1, 1},
        {1, -1, 0, 1, 1, 1, 1, 1, 1, 1},
    };
    // Two triangles, 0-1-2 and 1-3-2, share the edge between vertices 1 and 2 and together make
    // the quad.
    std::uint32_t indices[6] = {0, 1, 2, 1, 3, 2};
    // 36 floats (144 bytes): two 16-float blocks laid out as 4x4 identities, then four ones.
    float constants[36] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                           1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1};
    swraster::TextureView view;
    // Mutable so BM_QuadCopySwizzled can switch it. call() reads it each time it builds a draw.
    swraster::Format targetFormat = swraster::Format::R8G8B8A8_UNORM;

    // Seed 1 gives the same texture bytes on every run. The target starts zeroed.
    Frame() {
        std::mt19937 random(1);
        for (std::uint8_t& byte : texture) byte = static_cast<std::uint8_t>(random());
        view.format = swraster::Format::R8G8B8A8_UNORM;
        view.faces[0] = swraster::Image{texture.data(), kWidth, kHeight, std::size_t(kWidth) * 4};
    }

    swraster::DrawCall call(unsigned maxThreads) {
        swraster::DrawCall c;
        c.target = swraster::RenderTarget{target.data(), kWidth, kHeight, std::size_t(kWidth) * 4, targetFormat};
        c.viewport = swraster::Viewport{0, 0, float(kWidth), float(kHeight), 0, 0};
        c.vertices = swraster::VertexInput{reinterpret_cast<const std::uint8_t*>(vertices), sizeof vertices, 40, 0};
        c.indices = swraster::IndexInput{indices, 6, 6, 0, 0};
        c.constants = swraster::Constants{reinterpret_cast<const std::uint8_t*>(constants), sizeof constants};
        c.shader = swraster::ShaderId::PureTexture;
        c.texture = &view;
        c.maxThreads = maxThreads;
        return c;
    }
};

// Made on the first benchmark's use, then shared by all of them, along with any state they leave
// behind.
Frame& frame() {
    static Frame instance;
    return instance;
}

void BM_FrameCopy(benchmark::State& state) {
    Frame& f = frame();
    frameCopy(state, f.target.data(), f.texture.data(), kBytes);
}

void quadCopy(benchmark::State& state, unsigned maxThreads) {
    Frame& f = frame();
    // Built once, outside the loop, so building the draw is not timed.
    const swraster::DrawCall call = f.call(maxThreads);
    for (auto _ : state) {
        // A draw that took any other path stops the run with an error, so its time is never
        // reported as the quad copy's.
        if (swraster::draw(call) != swraster::DrawResult::QuadCopy) {
            state.SkipWithError("the quad copy was not taken");
            break;
        }
        // Makes the compiler keep each iteration's writes to the target.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}

void BM_QuadCopy(benchmark::State& state) { quadCopy(state, 1); }
void BM_QuadCopyFourThreads(benchmark::State& state) { quadCopy(state, 4); }

// The same quad into a BGRA target: each texel's red and blue change places.
void BM_QuadCopySwizzled(benchmark::State& state) {
    Frame& f = frame();
    // quadCopy builds its draw after this assignment, so it targets BGRA. Restoring RGBA
    // afterwards keeps the benchmarks that run later on the RGBA target.
    f.targetFormat = swraster::Format::B8G8R8A8_UNORM;
    quadCopy(state, 1);
    f.targetFormat = swraster::Format::R8G8B8A8_UNORM;
}

void BM_GeneralPath(benchmark::State& state) {
    Frame& f = frame();
    const swraster::DrawCall call = f.call(1);
    for (auto _ : state) {
        // The result is not checked here: this path is timed for information only.
        swraster::draw(call, swraster::Paths::GeneralOnly);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}

BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QuadCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QuadCopyFourThreads)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QuadCopySwizzled)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GeneralPath)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    SummaryReporter reporter;
    if (!runWithSummary(argc, argv, reporter)) return 1;
    // Only this row is given kGoalRatio; the rows below pass 0.
    printRatio(reporter, "quad copy (the compositor's pass)", "BM_QuadCopy", "BM_FrameCopy", kGoalRatio);
    printRatio(reporter, "quad copy, four threads", "BM_QuadCopyFourThreads", "BM_FrameCopy", 0);
    printRatio(reporter, "quad copy into BGRA", "BM_QuadCopySwizzled", "BM_FrameCopy", 0);
    printRatio(reporter, "general path", "BM_GeneralPath", "BM_FrameCopy", 0);
    std::printf("goal: the compositor's quad at most %.0fx the bare copy of its %zu bytes\n", kGoalRatio, kBytes);
    return 0;
}
