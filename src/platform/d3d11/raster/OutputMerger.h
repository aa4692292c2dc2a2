#pragma once
// The output merger for render target 0: blending with the target's pixel and the write mask.

#include "Formats.h"

namespace swraster {

void writePixel(const RenderTarget& target, const BlendState* blend, std::uint32_t x, std::uint32_t y, Color color);

bool isValidBlend(Blend factor);
bool isValidBlendOp(BlendOp op);

}  // namespace swraster
