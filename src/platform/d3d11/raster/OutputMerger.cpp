/*
 * Merges a pixel shader's colour into render target 0. With no blend state, the colour is stored
 * to every channel. With blending disabled, it is stored through the write mask. Otherwise each
 * channel is computed by combine from the factor of the source and destination, with the colour
 * channels using src/dest/op and alpha using srcAlpha/destAlpha/opAlpha.
 */
#include "OutputMerger.h"

#include <algorithm>

namespace swraster {

namespace {

// v > 0 is false for NaN, so NaN maps to 0.
float clamp01(float v) { return v > 0 ? (v < 1 ? v : 1) : 0; }  // NaN gives 0

// The factor for channel `channel` (0..3 as r, g, b, a).
float factor(Blend blend, int channel, const float* s, const float* d, const float* f) {
    switch (blend) {
    case Blend::Zero: return 0;
    case Blend::One: return 1;
    case Blend::SrcColor: return s[channel];
    case Blend::InvSrcColor: return 1 - s[channel];
    case Blend::SrcAlpha: return s[3];
    case Blend::InvSrcAlpha: return 1 - s[3];
    case Blend::DestAlpha: return d[3];
    case Blend::InvDestAlpha: return 1 - d[3];
    case Blend::DestColor: return d[channel];
    case Blend::InvDestColor: return 1 - d[channel];
    // On alpha this factor is 1. For example, with s.a 0.8 and d.a 0.5, the colour factor is 0.5.
    case Blend::SrcAlphaSat: return channel == 3 ? 1 : std::min(s[3], 1 - d[3]);
    case Blend::BlendFactor: return f[channel];
    case Blend::InvBlendFactor: return 1 - f[channel];
    }
    return 0;
}

float combine(BlendOp op, float s, float fs, float d, float fd) {
    switch (op) {
    case BlendOp::Add: return s * fs + d * fd;
    case BlendOp::Subtract: return s * fs - d * fd;
    case BlendOp::RevSubtract: return d * fd - s * fs;
    // Min and Max ignore both factors.
    case BlendOp::Min: return std::min(s, d);
    case BlendOp::Max: return std::max(s, d);
    }
    return 0;
}

}  // namespace

bool isValidBlend(Blend factor) {
    const auto v = static_cast<std::uint32_t>(factor);
    // Values 12 and 13 are refused, as is anything past 15.
    return (v >= 1 && v <= 11) || v == 14 || v == 15;
}

bool isValidBlendOp(BlendOp op) {
    const auto v = static_cast<std::uint32_t>(op);
    return v >= 1 && v <= 5;
}

void writePixel(const RenderTarget& target, const BlendState* blend, std::uint32_t x, std::uint32_t y, Color color) {
    if (blend == nullptr) {
        storePixel(target, x, y, color, WriteAll);
        return;
    }
    if (blend->enable) {
        // A UNORM target clamps the shader's colour before blending; sRGB targets blend in linear space.
        const float s[4] = {clamp01(color.r), clamp01(color.g), clamp01(color.b), clamp01(color.a)};
        const Color dest = loadPixel(target, x, y);
        const float d[4] = {dest.r, dest.g, dest.b, dest.a};
        float out[4];
        for (int i = 0; i < 4; ++i) {
            const bool alpha = i == 3;
            const Blend src = alpha ? blend->srcAlpha : blend->src;
            const Blend dst = alpha ? blend->destAlpha : blend->dest;
            // For SrcAlpha, InvSrcAlpha and Add, with s.r 1, s.a 0.25 and d.r 0.2, red becomes
            // 0.25 + 0.75*0.2 = 0.4.
            out[i] = combine(alpha ? blend->opAlpha : blend->op, s[i], factor(src, i, s, d, blend->blendFactor), d[i],
                             factor(dst, i, s, d, blend->blendFactor));
        }
        // The blended result may leave [0, 1]. storePixel's encoders clamp it, and map NaN to 0.
        color = Color{out[0], out[1], out[2], out[3]};
    }
    storePixel(target, x, y, color, blend->writeMask);
}

}  // namespace swraster
