// The compositor's main pass through the OpenGL back end: an application's 1440 x 1600 GL texture drawn on a
// PureTexture quad into a render texture shared with Direct3D 11 (locked around the pass, copied to the
// Direct3D texture at the unlock), waited for, as the compositor client does it for each eye; against a bare
// copy of the same bytes. Parts of it are measured alone to show where the time goes: the draw into a plain
// GL render texture of the same size, the lock and unlock of the shared one, and the draw followed by a read
// of the drawn pixels. With --egl-context the application's context is one it made through EGL itself, as a
// Linux application does, instead of one made through the system OpenGL library's WGL functions.

#include "GlBench.h"
#include "PassBench.h"

#include "render/BackendFactory.h"
#include "render/ICamera.h"
#include "render/IEntity.h"
#include "render/IRenderPass.h"
#include "render/IRenderTexture.h"
#include "render/RenderPassFor.h"
#include "render/opengl/GlFunctionTable.h"
#include "render/opengl/GlFunctions.h"
#include "render/opengl/GlObjects.h"
#include "support/ApplicationGlContext.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace benchsummary;

constexpr int kWidth = 1440;
constexpr int kHeight = 1600;
constexpr std::size_t kBytes = std::size_t(kWidth) * kHeight * 4;
constexpr double kGoalRatio = 10.0;

bool eglApplicationContext = false;

struct Eye {
    // First, so that it goes last: the back end's objects are released in it.
    std::unique_ptr<zirktest::ApplicationGlContext> eglContext;
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(kBytes);
    std::vector<std::uint8_t> copy = std::vector<std::uint8_t>(kBytes);
    GLuint applicationTexture = 0;
    std::shared_ptr<Zirk::IRenderingBackend> backend;
    std::shared_ptr<Zirk::IRenderTexture> shared;
    std::shared_ptr<Zirk::IRenderTexture> plain;
    std::shared_ptr<Zirk::ICamera> camera;
    std::shared_ptr<Zirk::IEntity> entity;

    Eye() {
        std::mt19937 random(1);
        for (std::uint8_t& byte : pixels) byte = static_cast<std::uint8_t>(random());

        if (eglApplicationContext) {
            eglContext = std::make_unique<zirktest::ApplicationGlContext>(zirktest::AppGlApi::Egl);
            require(eglContext->error().empty(), "application EGL context");
        } else {
            makeApplicationContextCurrent();
        }
        applicationTexture = benchsummary::applicationTexture(kWidth, kHeight, pixels.data());

        const Zirk_GLTexture record{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, applicationTexture, nullptr};
        backend = Zirk::createBackendForTexture(record.parent);
        require(backend != nullptr, "back end");
        shared = backend->createRenderTexture(kWidth, kHeight, Zirk::SharedTextureAccess::Write);
        plain = backend->createRenderTexture(kWidth, kHeight, Zirk::SharedTextureAccess::None);
        // Top and bottom exchanged, as for every OpenGL texture.
        compositorQuad(*backend, backend->createTextureFromPointer(record.parent), {kWidth, kHeight},
                       {0.0f, 1.0f, 1.0f, 0.0f}, camera, entity);
    }
};

Eye& eye() {
    static Eye instance;
    return instance;
}

void BM_FrameCopy(benchmark::State& state) { frameCopy(state, eye().copy.data(), eye().pixels.data(), kBytes); }

// What the compositor client does for one eye; the execution locks and unlocks the shared texture.
void BM_CompositorPass(benchmark::State& state) {
    Eye& e = eye();
    compositorPasses(state, *e.backend, *e.shared, e.camera, e.entity, kBytes);
}

// The draw alone: the same pass into a plain GL render texture, which has nothing to lock.
void BM_DrawOnly(benchmark::State& state) {
    Eye& e = eye();
    compositorPasses(state, *e.backend, *e.plain, e.camera, e.entity, kBytes);
}

// The interop alone: lock (nothing copied in for a write-only texture) and unlock (the GL image copied to
// the Direct3D texture).
void BM_LockUnlock(benchmark::State& state) {
    Eye& e = eye();
    for (auto _ : state) {
        e.shared->renderTextureLock();
        e.shared->renderTextureUnlock();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}

// The draw into the plain render texture followed by a read of its pixels, as the unlock reads the shared
// one: Mesa's software rasteriser makes a read right after drawing dearer than a read of an idle texture.
void BM_DrawThenReadBack(benchmark::State& state) {
    Eye& e = eye();
    using GetTextureImage = void (*)(GLuint, GLint, GLenum, GLenum, GLsizei, void*);
    const auto getTextureImage =
        reinterpret_cast<GetTextureImage>(Zirk::GL::GlFunctionTable::instance().lookUp("glGetTextureImage"));
    require(getTextureImage != nullptr, "glGetTextureImage");
    const GLuint name = dynamic_cast<Zirk::Texture_OGL&>(*e.plain->texture()).glName();
    e.backend->CacheState();
    for (auto _ : state) {
        Zirk::createRenderPassFor(*e.plain, e.camera, e.entity)->executeAndWait(0);
        getTextureImage(name, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(kBytes), e.copy.data());
        benchmark::ClobberMemory();
    }
    e.backend->RestoreState();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}

BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CompositorPass)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DrawOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LockUnlock)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DrawThenReadBack)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--egl-context") == 0)
            eglApplicationContext = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    std::printf("application context: %s\n", eglApplicationContext ? "made through EGL" : "made through WGL");
    SummaryReporter reporter;
    if (!runWithSummary(argc, argv, reporter)) return 1;
    printRatio(reporter, "compositor pass (one eye)", "BM_CompositorPass", "BM_FrameCopy", kGoalRatio);
    printRatio(reporter, "  of which the draw", "BM_DrawOnly", "BM_FrameCopy", 0);
    printRatio(reporter, "  of which lock and unlock", "BM_LockUnlock", "BM_FrameCopy", 0);
    printRatio(reporter, "  draw, then read back", "BM_DrawThenReadBack", "BM_FrameCopy", 0);
    std::printf("goal: the pass at most %.0fx the bare copy of its %zu bytes\n", kGoalRatio, kBytes);
    return 0;
}
