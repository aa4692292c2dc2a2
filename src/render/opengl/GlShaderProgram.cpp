/*
 * Supplies the GLSL text of each built-in shader and turns it into linked GL programs.
 * glShaderSources picks a vertex and fragment pair, and glVertexSourceFor and glFragmentSourceFor
 * fit that pair to a 2D or rectangle texture and put the version line first.
 * GlShaderProgram::build then compiles both stages, fixes attribute and output locations, links,
 * and reads the uniform locations into a Variant. Each GlShaderProgram builds the 2D variant first
 * and then the rectangle variant. A failure at any step logs the text and throws, and the
 * ShaderObject wrappers delete the shader objects on every path.
 */
#include "render/opengl/GlShaderProgram.h"

#include "render/opengl/GlFunctions.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"

#include <vector>

namespace Zirk {

namespace {

// Sources are kept as written, with CR LF line ends and tab indentation.
const char* const kChromaticAberrationVertex =
    "uniform mat4 uMvp;\r\n"
    "in vec3 pos;\r\n"
    "in vec2 texR;\r\n"
    "in vec2 texG;\r\n"
    "in vec2 texB;\r\n"
    "in float alpha;\r\n"
    "out vec2 fTexR;\r\n"
    "out vec2 fTexG;\r\n"
    "out vec2 fTexB;\r\n"
    "out float fAlpha;\r\n"
    "void main() {\r\n"
    "\tgl_Position = uMvp * vec4(pos, 1.0);\r\n"
    "\tfTexR = vec2(texR.x, 1.0 - texR.y) TEXRECT;\r\n"
    "\tfTexG = vec2(texG.x, 1.0 - texG.y) TEXRECT;\r\n"
    "\tfTexB = vec2(texB.x, 1.0 - texB.y) TEXRECT;\r\n"
    "\tfAlpha = alpha;\r\n"
    "}\r\n";

const char* const kChromaticAberrationFragment =
    "uniform sampler2D tex;\r\n"
    "in vec2 fTexR;\r\n"
    "in vec2 fTexG;\r\n"
    "in vec2 fTexB;\r\n"
    "in float fAlpha;\r\n"
    "out vec4 color;\r\n"
    "void main() {\r\n"
    "\tfloat r = texture(tex, fTexR).r;\r\n"
    "\tfloat g = texture(tex, fTexG).g;\r\n"
    "\tfloat b = texture(tex, fTexB).b;\r\n"
    "\tcolor = vec4(vec3(r, g, b) * fAlpha, 1.0);\r\n"
    "}\r\n";

const char* const kSkyboxVertex =
    "uniform mat4 uMvp;\r\n"
    "in vec3 pos;\r\n"
    "out vec3 texc;\r\n"
    "void main() {\r\n"
    "\tgl_Position = uMvp * vec4(pos, 1.0);\r\n"
    "\ttexc = pos;\r\n"
    "}\r\n";

const char* const kSkyboxFragment =
    "uniform samplerCube tex;\r\n"
    "in vec3 texc;\r\n"
    "out vec4 color;\r\n"
    "void main() {\r\n"
    "\tcolor = texture(tex, texc);\r\n"
    "}\r\n";

const char* const kPureTextureVertex =
    "uniform mat4 uMvp;\r\n"
    "in vec3 pos;\r\n"
    "in vec2 texR;\r\n"
    "out vec2 fTexc;\r\n"
    "void main() {\r\n"
    "\tgl_Position = uMvp * vec4(pos, 1.0);\r\n"
    "\tfTexc = vec2(texR.x, 1.0 - texR.y) TEXRECT;\r\n"
    "}\r\n";

const char* const kPureTextureFragment =
    "uniform sampler2D tex;\r\n"
    "in vec2 fTexc;\r\n"
    "out vec4 color;\r\n"
    "void main() {\r\n"
    "\tcolor = texture(tex, fTexc);\r\n"
    "}\r\n";

const char* const kPureColorVertex =
    "uniform mat4 uMvp;\r\n"
    "in vec3 pos;\r\n"
    "void main() {\r\n"
    "\tgl_Position = uMvp * vec4(pos, 1.0);\r\n"
    "}\r\n";

const char* const kPureColorFragment =
    "uniform vec4 uColor;\r\n"
    "out vec4 color;\r\n"
    "void main() {\r\n"
    "\tcolor = uColor;\r\n"
    "}\r\n";

const char* const kTextVertex =
    "uniform mat4 uMvp;\r\n"
    "in vec3 pos;\r\n"
    "in vec2 texR;\r\n"
    "in vec2 texG;\r\n"
    "in vec2 texB;\r\n"
    "out vec2 fTexc;\r\n"
    "out vec3 fColor;\r\n"
    "void main() {\r\n"
    "\tgl_Position = uMvp * vec4(pos, 1.0);\r\n"
    "\tfTexc = vec2(texR.x, 1.0 - texR.y);\r\n"
    "\tfColor = vec3(texG.x, texG.y, texB.x);\r\n"
    "}\r\n";

const char* const kTextFragment =
    "uniform sampler2D tex;\r\n"
    "in vec2 fTexc;\r\n"
    "in vec3 fColor;\r\n"
    "out vec4 color;\r\n"
    "void main() {\r\n"
    "\tcolor = vec4(fColor, texture(tex, fTexc).r);\r\n"
    "}\r\n";

// Replaces occurrences left to right, resuming the search just past the inserted text so that text
// is never rescanned; e.g. turning "TEXRECT" into "* uTexSize" resumes ten characters after the
// match start.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Size in GLchars of the one buffer that the shader source and the info logs are read into; longer
// text is cut to fit.
constexpr GLsizei kLogBufferSize = 130048;

// A shader object, deleted unless handed on.
class ShaderObject {
public:
    // glCreateShader gives 0 on failure, which the destructor skips; copying is deleted so each
    // name is deleted once.
    explicit ShaderObject(GLenum stage) : name_(GL::glCreateShader(stage)) {}
    ~ShaderObject() {
        if (name_) GL::glDeleteShader(name_);
    }
    ShaderObject(const ShaderObject&) = delete;
    ShaderObject& operator=(const ShaderObject&) = delete;
    GLuint name() const { return name_; }

private:
    GLuint name_;
};

// Returns only when GL reports status 1; otherwise logs the source as GL holds it, a blank line
// and the compiler log as one error line, then throws.
void compileShader(const ShaderObject& shader, const std::string& source) {
    const GLchar* text = source.c_str();
    GL::glShaderSource(shader.name(), 1, &text, nullptr);
    GL::glCompileShader(shader.name());
    GLint status = 0;
    GL::glGetShaderiv(shader.name(), GL_COMPILE_STATUS, &status);
    if (status == 1) return;

    std::vector<GLchar> buffer(kLogBufferSize);
    GLsizei length = 0;
    GL::glGetShaderSource(shader.name(), kLogBufferSize, &length, buffer.data());
    // A negative length is taken as zero, so a failed read yields an empty string.
    const std::string given(buffer.data(), static_cast<std::size_t>(length > 0 ? length : 0));
    length = 0;
    GL::glGetShaderInfoLog(shader.name(), kLogBufferSize, &length, buffer.data());
    const std::string log(buffer.data(), static_cast<std::size_t>(length > 0 ? length : 0));
    std::string text2 = given;
    // The blank separator is added only when a source was read, so a lone log is not preceded by
    // empty lines.
    if (!given.empty()) text2 += "\n\n";
    text2 += log;
    LogLine(LogSeverity::Error, text2);
    makeErrorStream("Unable to compile shader");
}

}  // namespace

// Chaperone shares the pure-texture pair. There is no default case, so a value matching no case
// leaves the switch and reaches the throw below.
GlShaderSources glShaderSources(Shader shader) {
    switch (shader) {
        case Shader::ChromaticAberration:
            return {kChromaticAberrationVertex, kChromaticAberrationFragment};
        case Shader::Skybox:
            return {kSkyboxVertex, kSkyboxFragment};
        case Shader::PureTexture:
        case Shader::Chaperone:
            return {kPureTextureVertex, kPureTextureFragment};
        case Shader::PureColor:
            return {kPureColorVertex, kPureColorFragment};
        case Shader::Text:
            return {kTextVertex, kTextFragment};
    }
    makeErrorStream("Unknown shader: ") << shaderName(shader);
    return {};
}

// The rectangle variant declares uTexSize and multiplies each marked coordinate by it: texR (0.5,
// 0.25) flips to (0.5, 0.75) and, with uTexSize (640, 480), becomes (320, 360) in pixels. The 2D
// variant drops the marker. The version line is added last so it stays ahead of the inserted
// uniform.
std::string glVertexSourceFor(const GlShaderSources& sources, bool rectangle) {
    std::string text = sources.vertex;
    if (rectangle) {
        text = "uniform vec2 uTexSize;\n" + text;
        replaceAll(text, "TEXRECT", "* uTexSize");
    } else {
        replaceAll(text, "TEXRECT", "");
    }
    return "#version 130\n" + text;
}

std::string glFragmentSourceFor(const GlShaderSources& sources, bool rectangle) {
    std::string text = sources.fragment;
    // Every sampler2D becomes sampler2DRect; the skybox's cube sampler and the sampler-free
    // pure-color shader come through unchanged.
    if (rectangle) replaceAll(text, "sampler2D", "sampler2DRect");
    return "#version 130\n" + text;
}

GlShaderProgram::GlShaderProgram(Backend_OGL& backend, Shader shader)
    : GlShaderProgram(backend, glShaderSources(shader)) {}

// variants_[0] is built before variants_[1]; if the rectangle build throws, the finished 2D
// variant is destroyed and its GlResource releases the program.
GlShaderProgram::GlShaderProgram(Backend_OGL& backend, const GlShaderSources& sources)
    : variants_{build(backend, sources, false), build(backend, sources, true)} {}

GlShaderProgram::~GlShaderProgram() = default;

// After this, destroying the variants deletes nothing.
void GlShaderProgram::abandon() noexcept {
    for (auto& variant : variants_) variant.program.abandon();
}

GlShaderProgram::Variant GlShaderProgram::build(Backend_OGL& backend, const GlShaderSources& sources, bool rectangle) {
    // Declared first so that it outlives the shader objects below: their deletion also runs inside
    // the scope.
    GlContext scope(backend);
    const std::string vertexSource = glVertexSourceFor(sources, rectangle);
    const std::string fragmentSource = glFragmentSourceFor(sources, rectangle);
    // Declared in this order so that the fragment shader is deleted first.
    ShaderObject vertex(GL_VERTEX_SHADER);
    compileShader(vertex, vertexSource);
    ShaderObject fragment(GL_FRAGMENT_SHADER);
    compileShader(fragment, fragmentSource);

    Variant variant{GlProgramResource(backend)};
    variant.program.generate();
    const GLuint program = variant.program.glName();
    // The shaders deleted at the end of this function are still attached, so GL only flags them
    // and frees them with the program.
    GL::glAttachShader(program, vertex.name());
    GL::glAttachShader(program, fragment.name());
    const char* const attributes[] = {"pos", "texR", "texG", "texB", "alpha"};
    // Locations 0 to 4 follow the order of `attributes` and take effect only at the link below; a
    // name that a stage does not declare is ignored.
    for (GLuint i = 0; i < 5; ++i) GL::glBindAttribLocation(program, i, attributes[i]);
    GL::glBindFragDataLocation(program, 0, "color");
    // Errors left by the application must not be read as the link's.
    GL::glLinkProgram(program);
    // A program that did not link is reported like a failed compile: both sources, then the linker's log.
    GLint linked = 0;
    GL::glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked != 1) {
        std::vector<GLchar> buffer(kLogBufferSize);
        GLsizei length = 0;
        GL::glGetProgramInfoLog(program, kLogBufferSize, &length, buffer.data());
        LogLine(LogSeverity::Error, vertexSource)
            << "\n\n" << fragmentSource << "\n\n" << std::string(buffer.data(), static_cast<std::size_t>(length > 0 ? length : 0));
        makeErrorStream("Unable to link shader program");
    }
    // A uniform the linked stages do not use reads as -1, e.g. uTexSize in the 2D variant or
    // uColor outside the pure-color shader.
    variant.uMvp = GL::glGetUniformLocation(program, "uMvp");
    variant.uTexSize = GL::glGetUniformLocation(program, "uTexSize");
    variant.uColor = GL::glGetUniformLocation(program, "uColor");
    variant.uTex = GL::glGetUniformLocation(program, "tex");
    return variant;
}

}  // namespace Zirk
