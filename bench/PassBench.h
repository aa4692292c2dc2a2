// What the benchmarks of the compositor's pass share: the compositor client's camera and quad, and the pass
// itself as the compositor client runs it for one eye.
#pragma once

#include "BenchSummary.h"

#include "render/ICamera.h"
#include "render/IEntity.h"
#include "render/IRenderPass.h"
#include "render/IRenderTarget.h"
#include "render/IRenderingBackend.h"
#include "render/QuadMesh.h"
#include "render/RenderPassFor.h"
#include "platform/d3d11/D3D11.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace benchsummary {

// An application's eye texture on the Direct3D 11 device: RGBA, 8 bits per channel, sampled by the pass.
inline win32::D3D11_TEXTURE2D_DESC eyeTextureDesc(int width, int height) {
    win32::D3D11_TEXTURE2D_DESC desc{};
    desc.Width = static_cast<win32::UINT>(width);
    desc.Height = static_cast<win32::UINT>(height);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = win32::DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.Usage = win32::D3D11_USAGE_DEFAULT;
    desc.BindFlags = win32::D3D11_BIND_SHADER_RESOURCE;
    return desc;
}

// The compositor client's camera over a whole target of `size` and its entity: a PureTexture quad of
// `texture` sampling the rectangle `bounds` {left, top, right, bottom}.
inline void compositorQuad(Zirk::IRenderingBackend& backend, const std::shared_ptr<Zirk::ITexture>& texture,
                           glm::ivec2 size, const glm::vec4& bounds, std::shared_ptr<Zirk::ICamera>& camera,
                           std::shared_ptr<Zirk::IEntity>& entity) {
    camera = backend.createCamera(glm::ivec4(0, 0, size.x, size.y), nullptr);
    camera->target = {0.0f, 0.0f, 1.0f};
    camera->updateView();
    entity = backend.createEntity();
    entity->setShader(Zirk::Shader::PureTexture);
    entity->setTexture(texture);
    entity->setMesh(Zirk::createQuadMesh(backend, *camera, bounds));
}

// What the compositor client does for one eye: a pass over the target with the camera and the quad, executed
// without clearing and waited for, then dropped; the application's state saved around all of them.
inline void compositorPasses(benchmark::State& state, Zirk::IRenderingBackend& backend, Zirk::IRenderTarget& target,
                             const std::shared_ptr<Zirk::ICamera>& camera,
                             const std::shared_ptr<Zirk::IEntity>& entity, std::size_t bytes) {
    backend.CacheState();
    for (auto _ : state) {
        Zirk::createRenderPassFor(target, camera, entity)->executeAndWait(0);
        benchmark::ClobberMemory();
    }
    backend.RestoreState();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

}  // namespace benchsummary
