#pragma once
// The six built-in shader programs as CPU functions: a vertex shader giving the clip-space position and the
// values to interpolate, and a pixel shader giving the colour from the interpolated values.

#include "Formats.h"

namespace swraster {

struct VertexData {
    float pos[3] = {0, 0, 0};
    float texR[2] = {0, 0};
    float texG[2] = {0, 0};
    float texB[2] = {0, 0};
    float alpha = 0;
};

// Matrices row by row, as the constant buffer stores them.
struct ConstantsData {
    float mvp[16] = {};
    float model[16] = {};
    float color[4] = {};
};

constexpr int kMaxVaryings = 7;

struct ShadedVertex {
    double clip[4] = {0, 0, 0, 0};
    double varyings[kMaxVaryings] = {};
};

int varyingCount(ShaderId shader);
ShadedVertex runVertexShader(ShaderId shader, const ConstantsData& constants, const VertexData& vertex);
Color runPixelShader(ShaderId shader, const ConstantsData& constants, const double* varyings,
                     const TextureView* texture, const SamplerState& sampler);

}  // namespace swraster
