#include "render/opengl/Backend_OGL.h"

#include "render/common/CompositorTextureCheck.h"
#include "render/opengl/GlDraw.h"
#include "render/opengl/GlFunctions.h"
#include "render/opengl/GlObjects.h"
#include "render/opengl/GlShaderProgram.h"
#include "render/opengl/RenderTexture_OGL.h"
#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

#include <cstdlib>
#include <string>
#include <utility>

namespace Zirk {

GLenum glTextureTarget(GlTextureType type, std::int32_t face) {
    switch (type) {
        case GlTextureType::Texture2D:
            return GL_TEXTURE_2D;
        case GlTextureType::CubeMap:
            if (face == -1) return GL_TEXTURE_CUBE_MAP;
            if (face < 0 || face > 5) makeErrorStream("unknown type ") << static_cast<std::int32_t>(type);
            return static_cast<GLenum>(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face);
        case GlTextureType::Rectangle:
            return GL_TEXTURE_RECTANGLE;
    }
    makeErrorStream("unknown texture type ") << static_cast<std::int32_t>(type);
    return 0;
}

namespace {

// The filter of the sampler application textures are drawn through, as the Direct3D back end's: a copy at
// the layer's own size reads every texel at its centre and so gives it unchanged; a copy to another size is
// smoothed rather than picked.
constexpr GLint kApplicationTextureFilter = GL_LINEAR;

std::size_t textureIndex(GlTextureType type) {
    glTextureTarget(type);  // refuses an unknown kind
    return static_cast<std::size_t>(type);
}

GLenum textureBindingQuery(GlTextureType type) {
    switch (type) {
        case GlTextureType::Texture2D:
            return GL_TEXTURE_BINDING_2D;
        case GlTextureType::CubeMap:
            return GL_TEXTURE_BINDING_CUBE_MAP;
        case GlTextureType::Rectangle:
            return GL_TEXTURE_BINDING_RECTANGLE;
    }
    makeErrorStream("unknown texture type ") << static_cast<std::int32_t>(type);
    return 0;
}

GLenum enableCap(GlEnableKey key) {
    if (key == GlEnableKey::Blend) return GL_BLEND;
    makeErrorStream("unknown enable key ") << static_cast<std::int32_t>(key);
    return 0;
}

// A query whose answer must be a name: starts at -1 so that a query that writes nothing is refused too.
std::int32_t queryName(GLenum query, const char* what) {
    GLint value = -1;
    GL::glGetIntegerv(query, &value);
    if (value < 0) makeErrorStream(what) << value;
    return value;
}

std::string textOf(const GLubyte* text) { return text ? reinterpret_cast<const char*>(text) : std::string(); }

}  // namespace

bool GlState::operator==(const GlState& other) const {
    return blendEnabled == other.blendEnabled && framebuffer == other.framebuffer &&
           readFramebuffer == other.readFramebuffer && program == other.program &&
           textures == other.textures && viewport == other.viewport && vertexArray == other.vertexArray &&
           blendSrc == other.blendSrc && blendDst == other.blendDst && sampler == other.sampler;
}

std::string glErrorName(GLenum error) {
    switch (error) {
        case GL_NO_ERROR:
            return "GL_NO_ERROR";
        case GL_INVALID_ENUM:
            return "GL_INVALID_ENUM";
        case GL_INVALID_VALUE:
            return "GL_INVALID_VALUE";
        case GL_INVALID_OPERATION:
            return "GL_INVALID_OPERATION";
        case GL_OUT_OF_MEMORY:
            return "GL_OUT_OF_MEMORY";
        case GL_INVALID_FRAMEBUFFER_OPERATION:
            return "GL_INVALID_FRAMEBUFFER_OPERATION";
        default:
            return std::to_string(error);
    }
}

std::pair<std::int32_t, std::int32_t> parseGlVersion(const std::string& version) {
    const auto first = version.find('.');
    if (first == std::string::npos) makeErrorStream("no first period");
    const auto end = version.find_first_of(" .", first + 1);
    if (end == std::string::npos) makeErrorStream("no second period");
    const auto major = std::atoi(version.substr(0, first).c_str());
    const auto minor = std::atoi(version.substr(first + 1, end - first - 1).c_str());
    return {major, minor};
}

bool extensionListHas(const std::string& list, const std::string& name) {
    if (name.empty()) return false;
    for (auto at = list.find(name); at != std::string::npos; at = list.find(name, at + 1)) {
        const bool startsName = at == 0 || list[at - 1] == ' ';
        const auto after = at + name.size();
        const bool endsName = after == list.size() || list[after] == ' ';
        if (startsName && endsName) return true;
    }
    return false;
}

// ---- GlContext

namespace {

// Whether the calling thread has no OpenGL context; a library that cannot tell counts as having one, so that
// the error being reported stays the one the caller sees.
bool noContextCurrent() noexcept {
    try {
        return GL::wglGetCurrentContext() == nullptr;
    } catch (...) {
        return false;
    }
}

// The application's state, which a context that ended or is not current here has none of: said plainly
// rather than by the state query that found it so.
GlState borrowedState(Backend_OGL& backend) {
    try {
        return backend.captureState();
    } catch (...) {
        if (noContextCurrent()) makeErrorStream("No OpenGL context is current");
        throw;
    }
}

}  // namespace

GlContext::GlContext(Backend_OGL& backend) : backend_(backend), lock_(backend.contextMutex_) {
    if (backend_.activeContext_) return;
    backend_.activeContext_ = this;
    try {
        backend_.PlatformMakeCurrent();
        if (backend_.borrowedContext_) backend_.boundState_ = borrowedState(backend_);
    } catch (...) {
        // The scope is not used: no later scope may take it for an open outer one.
        backend_.activeContext_ = nullptr;
        throw;
    }
}

GlContext::~GlContext() {
    try {
        if (backend_.activeContext_ == this) {
            if (!lock_.owns_lock()) makeErrorStream("threading error in gl backend");
            backend_.activeContext_ = nullptr;
            if (!backend_.borrowedContext_) backend_.platformReleaseCurrent();
        }
    } catch (...) {
        LogLine(LogSeverity::Error, "~GlContext: ") << currentExceptionText();
    }
}

// ---- Base_OGL

Base_OGL::Base_OGL(const IBase& object) : backend_(dynamic_cast<Backend_OGL&>(*object.backend.get())) {}

// ---- Backend_OGL

Backend_OGL::Backend_OGL(GlBackendDesc desc)
    : IRenderingBackend(RenderingBackendDesc{Zirk_GraphicsAPI_OpenGL, std::move(desc.window)}),
      borrowedContext_(desc.borrowedContext),
      backbufferWidth_(desc.backbufferWidth),
      backbufferHeight_(desc.backbufferHeight) {}

Backend_OGL::~Backend_OGL() {
    const bool samplerLeft = applicationTextureSampler_ && applicationTextureSampler_->hasName();
    if (!shaderPrograms_.empty() || samplerLeft) {
        LogLine(LogSeverity::Error, "Backend must clear resources");
        // Their names cannot be deleted without the subclass's context: abandoned with it.
        for (auto& entry : shaderPrograms_)
            if (entry.second) entry.second->abandon();
        if (samplerLeft) applicationTextureSampler_->abandon();
    }
    currentProgram_ = nullptr;
    shaderPrograms_.clear();
}

void Backend_OGL::platformFillTextureInfo(Zirk_GLTexture&) {}

AdapterId Backend_OGL::adapterId() {
    makeErrorStream("AdapterId not implemented");
    return AdapterId();
}

void Backend_OGL::initGlContext() {
    GlContext scope(*this);
    if (getConfigBool("OPENGL_ENABLE_DEBUG_OUTPUT")) enableGlDebugOutput();
    const std::string extensions = glString(GlStringKey::Extensions);
    const std::string version = glString(GlStringKey::Version);
    LogLine(LogSeverity::Debug, "GL Version: ") << version << "\n" << extensions;
    samplerObjects_ = parseGlVersion(version) >= std::make_pair(3, 3) ||
                      extensionListHas(extensions, "GL_ARB_sampler_objects");
    if (samplerObjects_) makeApplicationTextureSampler();
    const GlState state = captureState();
    boundState_ = state;
    renderState_ = state;
    renderState_.framebuffer = 0;
    renderState_.sampler = 0;
}

// One level only (a filter without mipmaps), clamped at the edges, whatever the application set on the
// texture or bound on the unit. The level is the texture's base level, which no sampler overrides: level 0
// unless the application chose another. Without sampler objects (a context older than 3.3 without the
// extension) there is none: such a context draws an application's texture through the texture's own
// parameters, which the library does not change, so a texture that is incomplete for them draws black there.
void Backend_OGL::makeApplicationTextureSampler() {
    auto sampler = std::make_unique<GlResource<GlResourceKind::Sampler>>(*this);
    sampler->generate();
    if (!sampler->hasName()) {
        LogLine(LogSeverity::Warning,
                "Unable to make a sampler: application textures are drawn through their own parameters");
        return;
    }
    const GLuint name = sampler->glName();
    GL::glSamplerParameteri(name, GL_TEXTURE_MIN_FILTER, kApplicationTextureFilter);
    GL::glSamplerParameteri(name, GL_TEXTURE_MAG_FILTER, kApplicationTextureFilter);
    for (const GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
        GL::glSamplerParameteri(name, wrap, GL_CLAMP_TO_EDGE);
    applicationTextureSampler_ = std::move(sampler);
}

GLuint Backend_OGL::applicationTextureSampler() const {
    if (!applicationTextureSampler_ || !applicationTextureSampler_->hasName()) return 0;
    return applicationTextureSampler_->glName();
}

void Backend_OGL::enableGlDebugOutput() {
    try {
        if (hasGlExtension("GL_KHR_debug")) {
            GL::glEnable(GL_DEBUG_OUTPUT);
            GL::glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
            GL::glDebugMessageCallback(&Backend_OGL::glDebugCallback, this);
            LogLine(LogSeverity::Debug, "Enabled GL debug output");
        } else {
            LogLine(LogSeverity::Debug, "Not enabling GL debug output because GL_KHR_debug is not supported");
        }
    } catch (...) {
        LogLine(LogSeverity::Error, "Unable to enable gl debug output: ") << currentExceptionText();
    }
}

void APIENTRY Backend_OGL::glDebugCallback(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length,
                                             const GLchar* message, const void* userParam) {
    try {
        LogSeverity level = LogSeverity::Error;
        switch (severity) {
            case GL_DEBUG_SEVERITY_HIGH:
                level = LogSeverity::Error;
                break;
            case GL_DEBUG_SEVERITY_MEDIUM:
                level = LogSeverity::Warning;
                break;
            case GL_DEBUG_SEVERITY_LOW:
            case GL_DEBUG_SEVERITY_NOTIFICATION:
                level = LogSeverity::Debug;
                break;
            default:
                LogLine(LogSeverity::Error, "Uknown gl severity level: ") << static_cast<std::uint32_t>(severity);
        }
        const std::string text = message && length > 0 ? std::string(message, static_cast<std::size_t>(length))
                                                       : std::string();
        LogLine(level, "GL Debug(") << userParam << ", " << static_cast<std::uint32_t>(source) << ", "
                                    << static_cast<std::uint32_t>(type) << ", " << static_cast<std::uint32_t>(id)
                                    << "): " << text;
    } catch (...) {
        // Called from inside the driver: nothing may leave.
    }
}

void Backend_OGL::CacheState() {
    if (cachedState_.engaged()) makeErrorStream("CacheState called with existing cache");
    GlContext scope(*this);
    cachedState_ = captureState();
}

void Backend_OGL::RestoreState() {
    if (!cachedState_.engaged()) makeErrorStream("RestoreState called with no cache");
    const GlState state = *cachedState_;
    cachedState_.reset();
    GlContext scope(*this);
    applyState(state);
}

std::unique_ptr<IFence> Backend_OGL::createFence() {
    return std::make_unique<Fence_OGL>(std::static_pointer_cast<Backend_OGL>(shared_from_this()));
}

std::shared_ptr<ITexture> Backend_OGL::createTexture() {
    return std::make_shared<Texture_OGL>(std::static_pointer_cast<Backend_OGL>(shared_from_this()));
}

std::shared_ptr<ITexture> Backend_OGL::createTextureFromPointer(const Zirk_CompositorTexture& texture) {
    const auto& record = compositorTextureCast<Zirk_GLTexture>(texture);
    auto self = std::static_pointer_cast<Backend_OGL>(shared_from_this());
    GlContext scope(*this);
    if (!GL::glIsTexture(record.textureId)) {
        LogLine(LogSeverity::Error, "Invalid GL texture id: ") << record.textureId;
        return nullptr;
    }
    GlTextureResource resource(*this, record.textureId, true);
    const GlTextureType type = Texture_OGL::detectTextureType(*this, record.textureId);
    bindTexture(type, record.textureId);
    // A cube map is sized on face 0: the level query takes no whole cube-map target (Mesa answers
    // GL_INVALID_ENUM and leaves -1), which would make every valid cube map "GetTextureSize -1 -1".
    const GLenum sizeTarget = glTextureTarget(type, type == GlTextureType::CubeMap ? 0 : -1);
    GLint width = -1;
    GLint height = -1;
    GL::glGetTexLevelParameteriv(sizeTarget, 0, GL_TEXTURE_WIDTH, &width);
    GL::glGetTexLevelParameteriv(sizeTarget, 0, GL_TEXTURE_HEIGHT, &height);
    if (width < 0 || height < 0) makeErrorStream("GetTextureSize ") << width << " " << height;
    return std::make_shared<Texture_OGL>(self, std::move(resource), glm::ivec2(width, height), type);
}

std::shared_ptr<IRenderTexture> Backend_OGL::createRenderTexture(std::int32_t width, std::int32_t height,
                                                                SharedTextureAccess access) {
    auto self = std::static_pointer_cast<Backend_OGL>(shared_from_this());
    GlContext scope(*this);
    return std::make_shared<RenderTexture_OGL>(self, width, height, access);
}

std::shared_ptr<IRenderTexture> Backend_OGL::openSharedRenderTexture(const SharedTextureInfo& info,
                                                                    SharedTextureAccess access) {
    auto self = std::static_pointer_cast<Backend_OGL>(shared_from_this());
    GlContext scope(*this);
    return std::make_shared<RenderTexture_OGL>(self, info, access);
}

std::shared_ptr<IEntity> Backend_OGL::createEntity() { return std::make_shared<GlEntity>(shared_from_this()); }

std::shared_ptr<IMesh> Backend_OGL::createMesh(std::vector<Vertex> vertices, std::vector<std::uint32_t> indices) {
    return std::make_shared<Mesh_OGL>(std::static_pointer_cast<Backend_OGL>(shared_from_this()), vertices, indices);
}

bool Backend_OGL::firstReservedQuery() { return false; }
bool Backend_OGL::secondReservedQuery() { return false; }

std::shared_ptr<IRenderTarget> Backend_OGL::getBackbuffer() {
    if (backbufferWidth_ < 1 || backbufferHeight_ < 1) return nullptr;
    return std::make_shared<GlBackbuffer>(std::static_pointer_cast<Backend_OGL>(shared_from_this()),
                                          glm::ivec2(backbufferWidth_, backbufferHeight_));
}

void Backend_OGL::releaseGlObjects() {
    currentProgram_ = nullptr;
    shaderPrograms_.clear();
    applicationTextureSampler_.reset();
}

// ---- cached binds

void Backend_OGL::bindFramebuffer(GLuint framebuffer) {
    const auto name = static_cast<std::int32_t>(framebuffer);
    if (boundState_.framebuffer == name && boundState_.readFramebuffer == name) return;
    GL::glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    boundState_.framebuffer = name;
    boundState_.readFramebuffer = name;
}

void Backend_OGL::bindReadFramebuffer(GLuint framebuffer) {
    if (boundState_.readFramebuffer == static_cast<std::int32_t>(framebuffer)) return;
    GL::glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    boundState_.readFramebuffer = static_cast<std::int32_t>(framebuffer);
}

void Backend_OGL::bindTexture(GlTextureType type, GLuint texture) {
    const auto index = textureIndex(type);
    if (boundState_.textures[index] == static_cast<std::int32_t>(texture)) return;
    GL::glBindTexture(glTextureTarget(type), texture);
    boundState_.textures[index] = static_cast<std::int32_t>(texture);
}

void Backend_OGL::setTextureParameter(GlTextureType type, GlTextureParam param, GlTextureParamValue value) {
    static constexpr GLenum kParams[] = {GL_TEXTURE_MAG_FILTER, GL_TEXTURE_MIN_FILTER, GL_TEXTURE_WRAP_R,
                                         GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T};
    static constexpr GLint kValues[] = {GL_NEAREST, GL_LINEAR, GL_CLAMP_TO_EDGE};
    const auto paramIndex = static_cast<std::int32_t>(param);
    const auto valueIndex = static_cast<std::int32_t>(value);
    if (paramIndex < 0 || paramIndex >= 5) makeErrorStream("unknown param type type ") << paramIndex;
    if (valueIndex < 0 || valueIndex >= 3) makeErrorStream("unknown texture type ") << valueIndex;
    GL::glTexParameteri(glTextureTarget(type), kParams[paramIndex], kValues[valueIndex]);
}

void Backend_OGL::noteTextureBound(GlTextureType type, GLuint texture) {
    boundState_.textures[textureIndex(type)] = static_cast<std::int32_t>(texture);
}

void Backend_OGL::bindVertexArray(GLuint vertexArray) {
    if (boundState_.vertexArray == static_cast<std::int32_t>(vertexArray)) return;
    GL::glBindVertexArray(vertexArray);
    boundState_.vertexArray = static_cast<std::int32_t>(vertexArray);
}

void Backend_OGL::bindSampler(GLuint sampler) {
    if (boundState_.sampler == static_cast<std::int32_t>(sampler)) return;
    GL::glBindSampler(activeTextureUnit(), sampler);
    boundState_.sampler = static_cast<std::int32_t>(sampler);
}

void Backend_OGL::useProgram(GLuint program) {
    if (boundState_.program == static_cast<std::int32_t>(program)) return;
    GL::glUseProgram(program);
    boundState_.program = static_cast<std::int32_t>(program);
}

void Backend_OGL::setBlendFunc(GLenum source, GLenum destination) {
    if (boundState_.blendSrc == static_cast<std::int32_t>(source) &&
        boundState_.blendDst == static_cast<std::int32_t>(destination))
        return;
    GL::glBlendFunc(source, destination);
    boundState_.blendSrc = static_cast<std::int32_t>(source);
    boundState_.blendDst = static_cast<std::int32_t>(destination);
}

void Backend_OGL::setEnabled(GlEnableKey key, bool enabled) {
    const GLenum cap = enableCap(key);
    if (boundState_.blendEnabled == enabled) return;
    if (enabled)
        GL::glEnable(cap);
    else
        GL::glDisable(cap);
    boundState_.blendEnabled = enabled;
}

void Backend_OGL::setViewport(GLint x, GLint y, GLsizei width, GLsizei height) {
    const std::array<std::int32_t, 4> viewport{x, y, width, height};
    if (boundState_.viewport == viewport) return;
    GL::glViewport(x, y, width, height);
    boundState_.viewport = viewport;
}

// ---- deletes

void Backend_OGL::deleteFramebuffer(GLuint framebuffer) {
    GL::glDeleteFramebuffers(1, &framebuffer);
    for (GlState* state : {&boundState_, &renderState_}) {
        if (state->framebuffer == static_cast<std::int32_t>(framebuffer)) state->framebuffer = 0;
        if (state->readFramebuffer == static_cast<std::int32_t>(framebuffer)) state->readFramebuffer = 0;
    }
}

void Backend_OGL::deleteTexture(GLuint texture) {
    GL::glDeleteTextures(1, &texture);
    for (GlState* state : {&boundState_, &renderState_})
        for (auto& bound : state->textures)
            if (bound == static_cast<std::int32_t>(texture)) bound = 0;
}

void Backend_OGL::deleteVertexArray(GLuint vertexArray) {
    GL::glDeleteVertexArrays(1, &vertexArray);
    for (GlState* state : {&boundState_, &renderState_})
        if (state->vertexArray == static_cast<std::int32_t>(vertexArray)) state->vertexArray = 0;
}

void Backend_OGL::deleteProgram(GLuint program) {
    if (program != 0 && boundState_.program == static_cast<std::int32_t>(program)) {
        GL::glUseProgram(0);
        boundState_.program = 0;
    }
    GL::glDeleteProgram(program);
}

void Backend_OGL::deleteSampler(GLuint sampler) {
    // GL unbinds a deleted sampler from every unit of the current context.
    GL::glDeleteSamplers(1, &sampler);
    for (GlState* state : {&boundState_, &renderState_})
        if (state->sampler == static_cast<std::int32_t>(sampler)) state->sampler = 0;
}

// ---- uniforms

void Backend_OGL::setUniformMatrix(GLint location, const float* matrix) {
    if (location < 0) makeErrorStream("Negative matrix location");
    GL::glUniformMatrix4fv(location, 1, GL_FALSE, matrix);
}

void Backend_OGL::setUniformVec2(GLint location, float x, float y) {
    if (location < 0) makeErrorStream("Invalid vec2 location");
    GL::glUniform2f(location, x, y);
}

void Backend_OGL::setUniformVec4(GLint location, float x, float y, float z, float w) {
    if (location < 0) makeErrorStream("Invalid vec4 location");
    GL::glUniform4f(location, x, y, z, w);
}

// ---- state

GlState Backend_OGL::captureState() {
    GlState state;
    state.blendEnabled = GL::glIsEnabled(GL_BLEND) == GL_TRUE;
    state.framebuffer = queryName(GL_FRAMEBUFFER_BINDING, "GetFramebufferBinding: ");
    state.readFramebuffer = queryName(GL_READ_FRAMEBUFFER_BINDING, "GetFramebufferBinding: ");
    state.program = queryName(GL_CURRENT_PROGRAM, "GetCurrentProgram: ");
    for (auto type : {GlTextureType::Texture2D, GlTextureType::CubeMap, GlTextureType::Rectangle})
        state.textures[textureIndex(type)] = queryName(textureBindingQuery(type), "GetCurrentTexture: ");
    GL::glGetIntegerv(GL_VIEWPORT, state.viewport.data());
    state.vertexArray = queryName(GL_VERTEX_ARRAY_BINDING, "GetCurrentVertexArray: ");
    GLint src = -1;
    GL::glGetIntegerv(GL_BLEND_SRC, &src);
    if (src < 0) makeErrorStream("Unable to get src factor");
    GLint dst = -1;
    GL::glGetIntegerv(GL_BLEND_DST, &dst);
    if (dst < 0) makeErrorStream("Unable to get dst factor");
    state.blendSrc = src;
    state.blendDst = dst;
    if (samplerObjects_) state.sampler = queryName(GL_SAMPLER_BINDING, "GetSamplerBinding: ");
    return state;
}

void Backend_OGL::applyState(const GlState& state) {
    setEnabled(GlEnableKey::Blend, state.blendEnabled);
    bindFramebuffer(static_cast<GLuint>(state.framebuffer));
    bindReadFramebuffer(static_cast<GLuint>(state.readFramebuffer));
    useProgram(static_cast<GLuint>(state.program));
    for (auto type : {GlTextureType::Texture2D, GlTextureType::CubeMap, GlTextureType::Rectangle})
        bindTexture(type, static_cast<GLuint>(state.textures[textureIndex(type)]));
    setViewport(state.viewport[0], state.viewport[1], state.viewport[2], state.viewport[3]);
    bindVertexArray(static_cast<GLuint>(state.vertexArray));
    setBlendFunc(static_cast<GLenum>(state.blendSrc), static_cast<GLenum>(state.blendDst));
    if (samplerObjects_) bindSampler(static_cast<GLuint>(state.sampler));
}

std::string Backend_OGL::glString(GlStringKey key) {
    switch (key) {
        case GlStringKey::Version:
            return textOf(GL::glGetString(GL_VERSION));
        case GlStringKey::Extensions: {
            if (glVersion().first < 3) return textOf(GL::glGetString(GL_EXTENSIONS));
            GLint count = 0;
            GL::glGetIntegerv(GL_NUM_EXTENSIONS, &count);
            if (count < 0) makeErrorStream("invalid number of extensions: ") << count;
            std::string list;
            for (GLint i = 0; i < count; ++i) {
                if (i > 0) list += ' ';
                list += textOf(GL::glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
            }
            return list;
        }
    }
    makeErrorStream("unknown string key ") << static_cast<std::int32_t>(key);
    return std::string();
}

std::pair<std::int32_t, std::int32_t> Backend_OGL::glVersion() { return parseGlVersion(glString(GlStringKey::Version)); }

bool Backend_OGL::hasGlExtension(const std::string& name) {
    return extensionListHas(glString(GlStringKey::Extensions), name);
}

GLuint Backend_OGL::activeTextureUnit() {
    GLint active = GL_TEXTURE0;
    GL::glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    return static_cast<GLuint>(active - GL_TEXTURE0);
}

void Backend_OGL::checkGlErrors() {
    // Bounded at 64: a lost context may answer an error to every glGetError, and this must still return.
    for (int i = 0; i < 64; ++i) {
        const GLenum error = GL::glGetError();
        if (error == GL_NO_ERROR) return;
        LogLine(LogSeverity::Warning, "Unchecked GL error: ") << glErrorName(error);
    }
}

void Backend_OGL::useShaderProgram(Shader shader, bool rectangle) {
    auto& entry = shaderPrograms_[shader];
    if (!entry) entry = std::make_unique<GlShaderProgram>(*this, shader);
    renderState_.program = static_cast<std::int32_t>(entry->variant(rectangle).program.glName());
    currentProgram_ = entry.get();
}

}  // namespace Zirk
