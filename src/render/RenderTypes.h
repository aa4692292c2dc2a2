#pragma once
// Small types every part of the renderer shares: the built-in shaders, the access modes of shared render
// textures and the timing of a finished frame.

#include <cstdint>
#include <string>

namespace Zirk {

enum class Shader : std::int32_t {
    ChromaticAberration = 0,
    Skybox = 1,
    PureTexture = 2,
    PureColor = 3,
    Text = 4,
    Chaperone = 5,
};

enum class SharedTextureAccess : std::int32_t { None = 0, Read = 1, Write = 2, ReadWrite = 3 };

// "Zirk::Shader::<name>", or "Zirk::Shader(<number>)" for a value without a name.
std::string shaderName(Shader shader);
// "Zirk::SharedTextureAccess::<name>", or "Zirk::SharedTextureAccess(<number>)".
std::string sharedTextureAccessName(SharedTextureAccess access);

// The timing of one finished frame of a render pass.
struct VSyncTimingInfo {
    std::int64_t timestamp = 0;  // steady clock, nanoseconds, when the frame was known to be finished
    std::int64_t interval = 0;   // microseconds since the pass's previous frame; 0 for its first; at most 50000
};

// The first argument of a render: clear the whole target to its clear colour before drawing. Any other value
// draws over the target's contents.
constexpr std::int32_t kClearModeClear = 1;

}  // namespace Zirk
