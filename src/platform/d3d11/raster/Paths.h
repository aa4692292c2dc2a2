#pragma once
// The two ways a checked draw reaches its pixels, given its vertices already through the vertex shader (one
// per index, three per triangle).

#include "Geometry.h"
#include "Shaders.h"

#include <vector>

namespace swraster {

// The triangle rasteriser: every triangle clipped, culled, and filled by edge functions with the top-left rule.
void drawTriangles(const DrawCall& call, const ConstantsData& constants, const std::vector<ShadedVertex>& vertices,
                   const PixelBounds& bounds);

// A row copy when the draw is one axis-aligned quad of PureTexture in white, unblended, mapping texels one to
// one onto pixels; false (nothing drawn) for any other shape.
bool tryQuadCopy(const DrawCall& call, const ConstantsData& constants, const std::vector<ShadedVertex>& vertices,
                 const PixelBounds& bounds);

}  // namespace swraster
