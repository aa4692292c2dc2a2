/*
 * Runs the built-in shaders on the CPU. runVertexShader puts the position through mvp into clip
 * space and fills the first varyingCount(shader) varyings. runPixelShader reads the interpolated
 * values from `in` at the same slots. Each shader's slot layout in both functions must match
 * varyingCount and stay within kMaxVaryings. An unknown shader id gives no varyings and a zero
 * colour.
 */
#include "Shaders.h"

#include "Sampling.h"

#include <algorithm>
#include <cmath>

namespace swraster {

namespace {

// Row `row` of a row-by-row matrix times (x, y, z, w).
float dotRow(const float* matrix, int row, float x, float y, float z, float w) {
    // Matrices are row-major, so row r starts at 4r. w = 1 transforms a point; w = 0 transforms a
    // direction, without translation.
    const float* r = matrix + 4 * row;
    return r[0] * x + r[1] * y + r[2] * z + r[3] * w;
}

}  // namespace

int varyingCount(ShaderId shader) {
    switch (shader) {
    case ShaderId::ChromaticAberration: return 7;  // texR, texG, texB, alpha
    case ShaderId::Skybox: return 3;               // direction
    case ShaderId::PureTexture: return 2;          // texR
    case ShaderId::PureColor: return 0;
    case ShaderId::Text: return 5;                 // texR, glyph colour (texG.x, texG.y, texB.x)
    case ShaderId::Chaperone: return 6;            // texR, fade, world position
    }
    return 0;
}

ShadedVertex runVertexShader(ShaderId shader, const ConstantsData& c, const VertexData& v) {
    ShadedVertex out;
    const float x = v.pos[0], y = v.pos[1], z = v.pos[2];
    for (int row = 0; row < 4; ++row) out.clip[row] = dotRow(c.mvp, row, x, y, z, 1);
    double* o = out.varyings;
    switch (shader) {
    case ShaderId::ChromaticAberration:
        o[0] = v.texR[0], o[1] = v.texR[1], o[2] = v.texG[0], o[3] = v.texG[1];
        o[4] = v.texB[0], o[5] = v.texB[1], o[6] = v.alpha;
        break;
    case ShaderId::Skybox:
        // z = w puts every vertex on the far plane.
        out.clip[2] = out.clip[3];
        // The object-space position is the direction the pixel shader samples the cube along.
        o[0] = x, o[1] = y, o[2] = z;
        break;
    case ShaderId::PureTexture:
        o[0] = v.texR[0], o[1] = v.texR[1];
        break;
    case ShaderId::PureColor:
        break;
    case ShaderId::Text:
        // Texture coordinate in slots 0 and 1; texG and texB.x pass the glyph colour through.
        o[0] = v.texR[0], o[1] = v.texR[1], o[2] = v.texG[0], o[3] = v.texG[1], o[4] = v.texB[0];
        break;
    case ShaderId::Chaperone: {
        // World position, plus the model-space normal stored in texG.x, texG.y and texB.x,
        // transformed with w = 0 and normalised.
        const float world[3] = {dotRow(c.model, 0, x, y, z, 1), dotRow(c.model, 1, x, y, z, 1),
                                dotRow(c.model, 2, x, y, z, 1)};
        float n[3] = {dotRow(c.model, 0, v.texG[0], v.texG[1], v.texB[0], 0),
                      dotRow(c.model, 1, v.texG[0], v.texG[1], v.texB[0], 0),
                      dotRow(c.model, 2, v.texG[0], v.texG[1], v.texB[0], 0)};
        const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (float& component : n) component /= length;
        // d is the position's extent along the normal. fade is 0.2 at |d| = 0.2, falls to 0 at |d|
        // = 0.6 and stays 0 beyond; nearer in it rises, to 0.3 at d = 0.
        const float d = world[0] * n[0] + world[1] * n[1] + world[2] * n[2];
        const float fade = 0.2f - 0.2f * std::fmin(2.5f * (std::fabs(d) - 0.2f), 1.0f);
        o[0] = v.texR[0], o[1] = v.texR[1], o[2] = fade, o[3] = world[0], o[4] = world[1], o[5] = world[2];
        break;
    }
    }
    return out;
}

Color runPixelShader(ShaderId shader, const ConstantsData& c, const double* in, const TextureView* texture,
                     const SamplerState& sampler) {
    switch (shader) {
    case ShaderId::ChromaticAberration: {
        const float alpha = static_cast<float>(in[6]);
        // Each channel has its own coordinate pair, so red, green and blue can be offset. Each is
        // scaled by alpha, and the output alpha is 1.
        return Color{sample2D(texture, sampler, in[0], in[1]).r * alpha,
                     sample2D(texture, sampler, in[2], in[3]).g * alpha,
                     sample2D(texture, sampler, in[4], in[5]).b * alpha, 1.0f};
    }
    case ShaderId::Skybox:
        return sampleCube(texture, sampler, in[0], in[1], in[2]);
    case ShaderId::PureTexture: {
        const Color s = sample2D(texture, sampler, in[0], in[1]);
        return Color{s.r * c.color[0], s.g * c.color[1], s.b * c.color[2], s.a * c.color[3]};
    }
    case ShaderId::PureColor:
        return Color{c.color[0], c.color[1], c.color[2], c.color[3]};
    case ShaderId::Text:
        // Colour comes from the vertex; alpha is the texture's red channel times the constant
        // colour's alpha.
        return Color{static_cast<float>(in[2]), static_cast<float>(in[3]), static_cast<float>(in[4]),
                     sample2D(texture, sampler, in[0], in[1]).r * c.color[3]};
    case ShaderId::Chaperone: {
        const Color s = sample2D(texture, sampler, in[0], in[1]);
        const float length = static_cast<float>(std::sqrt(in[3] * in[3] + in[4] * in[4] + in[5] * in[5]));
        // Alpha is 1 at the world origin and reaches 0 at distance 0.8, never dropping below fade:
        // at distance 0.4 it is max(0.5, fade).
        return Color{s.r, s.g, s.b, std::fmax(1.0f - 1.25f * length, static_cast<float>(in[2]))};
    }
    }
    return Color{};
}

}  // namespace swraster
