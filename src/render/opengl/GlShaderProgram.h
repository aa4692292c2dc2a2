#pragma once
// The built-in shader programs of the OpenGL back end. Each shader is built in two variants: one for 2D
// textures and one for rectangle textures, whose coordinates are in pixels (scaled by uTexSize).

#include "render/RenderTypes.h"
#include "render/opengl/GlObjects.h"

#include <string>

namespace Zirk {

// GLSL without a version line, CR LF line ends. TEXRECT marks where the rectangle variant scales a texture
// coordinate.
struct GlShaderSources {
    std::string vertex;
    std::string fragment;
};

// Throws "Unknown shader: <name>" for a value outside the six.
GlShaderSources glShaderSources(Shader shader);

// The texts given to GL for one variant, "#version 130" first.
std::string glVertexSourceFor(const GlShaderSources& sources, bool rectangle);
std::string glFragmentSourceFor(const GlShaderSources& sources, bool rectangle);

class GlShaderProgram {
public:
    struct Variant {
        GlProgramResource program;
        GLint uMvp = -1;
        GLint uTexSize = -1;
        GLint uColor = -1;
        GLint uTex = -1;  // the sampler
    };

    // Compiles and links both variants in one scope. A compile or link failure logs the sources and the
    // compiler's log and throws "Unable to compile shader" or "Unable to link shader program".
    GlShaderProgram(Backend_OGL& backend, Shader shader);
    GlShaderProgram(Backend_OGL& backend, const GlShaderSources& sources);
    ~GlShaderProgram();
    GlShaderProgram(const GlShaderProgram&) = delete;
    GlShaderProgram& operator=(const GlShaderProgram&) = delete;

    // Variant 1 for rectangle textures, 0 otherwise.
    const Variant& variant(bool rectangle) const { return variants_[rectangle ? 1 : 0]; }
    // Forgets the program names without GL: for a back end whose context is gone.
    void abandon() noexcept;

private:
    Variant build(Backend_OGL& backend, const GlShaderSources& sources, bool rectangle);

    Variant variants_[2];
};

}  // namespace Zirk
