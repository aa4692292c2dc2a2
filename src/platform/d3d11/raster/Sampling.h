#pragma once
// Texture sampling of the most detailed level: point or bilinear filtering with wrap, mirror or clamp
// addressing, and cube maps by direction.

#include "Formats.h"

namespace swraster {

// A 2D view at (u, v); an absent view or a cube samples as zero.
Color sample2D(const TextureView* view, const SamplerState& sampler, double u, double v);

// A cube view in direction (x, y, z), each face clamped at its edges; an absent view or a 2D one samples as zero.
Color sampleCube(const TextureView* view, const SamplerState& sampler, double x, double y, double z);

}  // namespace swraster
