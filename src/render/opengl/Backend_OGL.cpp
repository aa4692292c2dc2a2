#include "render/opengl/Backend_OGL.h"

#include "render/OtherContextCurrent.h"
#include "render/common/CompositorTextureCheck.h"
#include "render/opengl/GlDraw.h"
#include "render/opengl/GlFunctions.h"
#include "render/opengl/GlObjects.h"
#include "render/opengl/GlShaderProgram.h"
#include "render/opengl/RenderTexture_OGL.h"
#include "platform/opengl32/PixelStore.h"
#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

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

// "GL_INVALID_ENUM, GL_INVALID_VALUE" and the like.
std::string errorNames(const std::vector<GLenum>& errors) {
    std::string names;
    for (const GLenum error : errors) names += (names.empty() ? "" : ", ") + glErrorName(error);
    return names;
}

// The GL errors pending, at most 64 of them: a lost context may answer an error to every glGetError, and
// this must still return.
std::vector<GLenum> takePendingGlErrors() {
    std::vector<GLenum> errors;
    for (int i = 0; i < 64; ++i) {
        const GLenum error = GL::glGetError();
        if (error == GL_NO_ERROR) break;
        errors.push_back(error);
    }
    return errors;
}

// Switches of the compatibility profile that the core profile's header leaves out.
constexpr GLenum kGlAlphaTest = 0x0BC0;
constexpr GLenum kGlPolygonStipple = 0x0B42;

using GlVersion = std::pair<std::int32_t, std::int32_t>;

// A GlDrawCapability's switch, and what a context needs to have it: a version or an extension, and for some
// the compatibility profile.
struct DrawCapabilityInfo {
    GlDrawCapability capability;
    GLenum cap;
    GlVersion version;
    const char* extension;
    bool compatibilityOnly;
};

constexpr DrawCapabilityInfo kDrawCapabilities[] = {
    {GlDrawCapability::CullFace, GL_CULL_FACE, {1, 0}, nullptr, false},
    {GlDrawCapability::ScissorTest, GL_SCISSOR_TEST, {1, 0}, nullptr, false},
    {GlDrawCapability::RasterizerDiscard, GL_RASTERIZER_DISCARD, {3, 0}, nullptr, false},
    {GlDrawCapability::ColorLogicOp, GL_COLOR_LOGIC_OP, {1, 1}, nullptr, false},
    {GlDrawCapability::PolygonSmooth, GL_POLYGON_SMOOTH, {1, 0}, nullptr, false},
    {GlDrawCapability::Dither, GL_DITHER, {1, 0}, nullptr, false},
    {GlDrawCapability::PrimitiveRestart, GL_PRIMITIVE_RESTART, {3, 1}, nullptr, false},
    {GlDrawCapability::SampleAlphaToCoverage, GL_SAMPLE_ALPHA_TO_COVERAGE, {1, 3}, nullptr, false},
    {GlDrawCapability::SampleAlphaToOne, GL_SAMPLE_ALPHA_TO_ONE, {1, 3}, nullptr, false},
    {GlDrawCapability::SampleCoverage, GL_SAMPLE_COVERAGE, {1, 3}, nullptr, false},
    {GlDrawCapability::SampleMask, GL_SAMPLE_MASK, {3, 2}, "GL_ARB_texture_multisample", false},
    {GlDrawCapability::SampleShading, GL_SAMPLE_SHADING, {4, 0}, "GL_ARB_sample_shading", false},
    {GlDrawCapability::AlphaTest, kGlAlphaTest, {1, 0}, nullptr, true},
    {GlDrawCapability::PolygonStipple, kGlPolygonStipple, {1, 0}, nullptr, true},
};
static_assert(std::size(kDrawCapabilities) == static_cast<std::size_t>(GlDrawCapability::Count),
              "a row per capability");

constexpr std::uint32_t bitOf(GlDrawCapability capability) { return 1u << static_cast<unsigned>(capability); }

// Clip distances tracked at most: bits of GlState::clipDistances.
constexpr std::uint32_t kMaxClipDistances = 32;

bool hasVersionOrExtension(GlVersion version, const std::string& extensions, GlVersion needed,
                           const char* extension) {
    return version >= needed || (extension != nullptr && extensionListHas(extensions, extension));
}

// Whether the context has the compatibility profile's state (alpha test, polygon stipple, a polygon mode per
// face): every context before 3.1, a 3.1 context with GL_ARB_compatibility, a later one made with that profile.
bool compatibilityProfile(GlVersion version, const std::string& extensions) {
    if (version < GlVersion(3, 1)) return true;
    if (version < GlVersion(3, 2)) return extensionListHas(extensions, "GL_ARB_compatibility");
    GLint mask = 0;
    GL::glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
    return (mask & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT) != 0;
}

GlFeatures detectFeatures(GlVersion version, const std::string& extensions) {
    GlFeatures features;
    const auto has = [&](GlVersion needed, const char* extension) {
        return hasVersionOrExtension(version, extensions, needed, extension);
    };
    features.samplerObjects = has({3, 3}, "GL_ARB_sampler_objects");
    features.indexedDrawBuffers = has({3, 0}, nullptr);
    features.indexedBlend = has({4, 0}, "GL_ARB_draw_buffers_blend");
    features.viewportArrays = has({4, 1}, "GL_ARB_viewport_array");
    features.clipControl = has({4, 5}, "GL_ARB_clip_control");
    features.transformFeedbackState = has({4, 0}, "GL_ARB_transform_feedback2");
    features.conditionalRender = has({3, 0}, "GL_NV_conditional_render");
    features.directStateAccess = has({4, 5}, "GL_ARB_direct_state_access");
    features.anySamplesPassed = has({3, 3}, "GL_ARB_occlusion_query2");
    features.conservativeSamplesPassed = has({4, 3}, "GL_ARB_ES3_compatibility");
    features.objectLabels = has({4, 3}, "GL_KHR_debug");
    features.pixelStore = win32::opengl32::pixelStoreParametersOf(
        version.first, version.second, [&](const char* name) { return extensionListHas(extensions, name); });
    const bool compatibility = compatibilityProfile(version, extensions);
    for (const auto& info : kDrawCapabilities)
        if (has(info.version, info.extension) && (compatibility || !info.compatibilityOnly))
            features.capabilities |= bitOf(info.capability);
    if (has({3, 0}, nullptr)) {
        GLint count = 0;
        GL::glGetIntegerv(GL_MAX_CLIP_DISTANCES, &count);
        features.clipDistanceCount = static_cast<std::uint32_t>(std::clamp<GLint>(count, 0, kMaxClipDistances));
    }
    return features;
}

// What the draws start from in a context whose state reads `state`: its bindings as found, over which each
// draw binds the library's own objects it uses, and everything else that decides what a draw writes as the
// back end draws.
GlState drawStateOver(const GlState& state) {
    const GlState drawn;
    GlState draw = state;
    draw.framebuffer = 0;
    draw.sampler = 0;
    draw.blendSrcAlpha = state.blendSrc;
    draw.blendDstAlpha = state.blendDst;
    draw.blendEquation = drawn.blendEquation;
    draw.blendEquationAlpha = drawn.blendEquationAlpha;
    draw.capabilities = drawn.capabilities;
    draw.clipDistances = drawn.clipDistances;
    draw.colorMask = drawn.colorMask;
    draw.polygonMode = drawn.polygonMode;
    draw.clipControl = drawn.clipControl;
    return draw;
}

}  // namespace

bool GlState::operator==(const GlState& other) const {
    return blendEnabled == other.blendEnabled && framebuffer == other.framebuffer &&
           readFramebuffer == other.readFramebuffer && program == other.program &&
           textures == other.textures && viewport == other.viewport && vertexArray == other.vertexArray &&
           blendSrc == other.blendSrc && blendDst == other.blendDst && blendSrcAlpha == other.blendSrcAlpha &&
           blendDstAlpha == other.blendDstAlpha && blendEquation == other.blendEquation &&
           blendEquationAlpha == other.blendEquationAlpha && sampler == other.sampler &&
           activeTextureUnit == other.activeTextureUnit &&
           capabilities == other.capabilities && clipDistances == other.clipDistances &&
           colorMask == other.colorMask && polygonMode == other.polygonMode && clipControl == other.clipControl;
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

namespace {

// What an OpenGL ES version text has before its number: "OpenGL ES " from 2.0 on, "OpenGL ES-CM " or
// "OpenGL ES-CL " before.
constexpr char kOpenGlEsPrefix[] = "OpenGL ES";

}  // namespace

bool isOpenGlEsVersion(const std::string& version) { return version.rfind(kOpenGlEsPrefix, 0) == 0; }

std::pair<std::int32_t, std::int32_t> parseGlVersion(const std::string& text) {
    std::string version = text;
    if (isOpenGlEsVersion(version)) {
        const auto number = version.find(' ', sizeof kOpenGlEsPrefix - 1);
        version = number == std::string::npos ? std::string() : version.substr(number + 1);
    }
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
        if (backend_.contextGone_)
            throw OtherContextCurrent("The OpenGL context of the back end is gone", true);
        if (backend_.borrowedContext_ && backend_.started_ && !backend_.cachedState_.engaged()) {
            backend_.checkContextIsCurrent();
            backend_.boundState_ = borrowedState(backend_);
            // Nothing of the application's is kept from an earlier reading: it may have deleted what it had
            // bound then.
            backend_.renderState_ = drawStateOver(backend_.boundState_);
            backend_.deleteObjectsLeft();
        }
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

namespace {

constexpr char kLabelPrefix[] = "zirk back end ";

// A label no other back end of the process has.
std::string newBackEndLabel() {
    static std::atomic<std::uint64_t> last{0};
    return kLabelPrefix + std::to_string(++last);
}

}  // namespace

Backend_OGL::Backend_OGL(GlBackendDesc desc)
    : IRenderingBackend(RenderingBackendDesc{Zirk_GraphicsAPI_OpenGL, std::move(desc.window)}),
      borrowedContext_(desc.borrowedContext),
      label_(newBackEndLabel()),
      backbufferWidth_(desc.backbufferWidth),
      backbufferHeight_(desc.backbufferHeight) {}

Backend_OGL::~Backend_OGL() {
    const bool samplerLeft = applicationTextureSampler_ && applicationTextureSampler_->hasName();
    const bool probeLeft = conditionalRenderProbe_ && conditionalRenderProbe_->hasName();
    if (!shaderPrograms_.empty() || samplerLeft || probeLeft) {
        LogLine(LogSeverity::Error, "Backend must clear resources");
        // Their names cannot be deleted without the subclass's context: abandoned with it.
        for (auto& entry : shaderPrograms_)
            if (entry.second) entry.second->abandon();
        if (samplerLeft) applicationTextureSampler_->abandon();
        if (probeLeft) conditionalRenderProbe_->abandon();
    }
    currentProgram_ = nullptr;
    shaderPrograms_.clear();
}

void Backend_OGL::platformFillTextureInfo(Zirk_GLTexture&) {}

GlContextPlace Backend_OGL::platformContextPlace() { return GlContextPlace::Current; }

std::string Backend_OGL::platformContextNames() { return std::string(); }

void Backend_OGL::platformHoldContext(bool) noexcept {}

void Backend_OGL::checkContextIsCurrent() {
    switch (platformContextPlace()) {
        case GlContextPlace::Current:
            return;
        case GlContextPlace::NoneCurrent:
            // As at the first submit, which finds no context to make a back end in.
            throw OtherContextCurrent("No OpenGL context is current" + platformContextNames(), false);
        case GlContextPlace::Gone: {
            contextGone_ = true;
            // What the context alone held went with it; what its share group holds stays while a context of
            // the group lives, which the group's mark tells, whichever context is current here. Some drivers
            // share framebuffers too: their label tells. Without a mark nothing can be told, and is forgotten.
            objectsKeptByTheGroup_ =
                groupMarkSampler_ != 0 ? kSharedKinds | kindBit(GlResourceKind::Framebuffer) : 0;
            auto left = std::exchange(objectsLeft_, {});
            for (const auto& [kind, name] : left) leaveGlObject(kind, name);
            throw OtherContextCurrent("The OpenGL context of the back end is gone" + platformContextNames(), true);
        }
        case GlContextPlace::Elsewhere:
            break;
    }
    throw OtherContextCurrent("Another OpenGL context is current than the one of the back end" +
                                  platformContextNames(),
                              false);
}

AdapterId Backend_OGL::adapterId() {
    makeErrorStream("AdapterId not implemented");
    return AdapterId();
}

void Backend_OGL::initGlContext() {
    GlContext scope(*this);
    const std::string version = glString(GlStringKey::Version);
    if (version.empty() && borrowedContext_ && noContextCurrent()) makeErrorStream("No OpenGL context is current");
    // Its shaders, texture targets and state differ from desktop OpenGL's: refused before anything of it is
    // read, so that no query leaves an error in the application's context.
    if (isOpenGlEsVersion(version)) makeErrorStream("OpenGL ES contexts are not supported: ") << version;
    if (getConfigBool("OPENGL_ENABLE_DEBUG_OUTPUT")) enableGlDebugOutput();
    const std::string extensions = glString(GlStringKey::Extensions);
    LogLine(LogSeverity::Debug, "GL Version: ") << version << "\n" << extensions;
    features_ = detectFeatures(parseGlVersion(version), extensions);
    if (features_.samplerObjects) makeApplicationTextureSampler();
    const GlState state = captureState();
    started_ = true;
    boundState_ = state;
    renderState_ = drawStateOver(state);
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
    if (features_.objectLabels) {
        GL::glObjectLabel(GL_SAMPLER, name, -1, label_.c_str());
        groupMarkSampler_ = name;
    }
    applicationTextureSampler_ = std::move(sampler);
}

void Backend_OGL::labelFramebuffer(GLuint framebuffer) {
    if (features_.objectLabels) GL::glObjectLabel(GL_FRAMEBUFFER, framebuffer, -1, label_.c_str());
}

// A query object made with its target exists before it was ever begun, whatever the application has active.
// Without that (before GL 4.5), one exists only once begun, which GL refuses while any occlusion query of the
// application's is active (the occlusion targets are active one at a time). GL has no query for an active
// conditional rendering, and what one drops depends on a result it may not wait for, region by region: a
// draw without the probe could be dropped unseen, so none is made.
void Backend_OGL::makeConditionalRenderProbe() {
    GLuint name = 0;
    if (features_.directStateAccess) {
        GL::glCreateQueries(GL_SAMPLES_PASSED, 1, &name);
    } else {
        std::vector<GLenum> targets{GL_SAMPLES_PASSED};
        if (features_.anySamplesPassed) targets.push_back(GL_ANY_SAMPLES_PASSED);
        if (features_.conservativeSamplesPassed) targets.push_back(GL_ANY_SAMPLES_PASSED_CONSERVATIVE);
        for (const GLenum target : targets) {
            GLint current = -1;
            GL::glGetQueryiv(target, GL_CURRENT_QUERY, &current);
            if (current != 0)
                makeErrorStream("An occlusion query of the program's is active (glBeginQuery without glEndQuery): "
                                "on an OpenGL context without GL_ARB_direct_state_access it keeps the library from "
                                "checking for an active conditional rendering, which would drop what the library "
                                "draws; end the query before the submit");
        }
        GL::glGenQueries(1, &name);
        if (name != 0) {
            GL::glBeginQuery(GL_SAMPLES_PASSED, name);
            GL::glEndQuery(GL_SAMPLES_PASSED);
        }
    }
    const std::vector<GLenum> errors = takePendingGlErrors();
    if (name == 0 || !errors.empty()) {
        if (name != 0) GL::glDeleteQueries(1, &name);
        makeErrorStream("Unable to make the query that checks for a conditional rendering, which would drop "
                        "what the library draws: ")
            << (errors.empty() ? std::string("no name") : errorNames(errors));
    }
    conditionalRenderProbe_ = std::make_unique<GlResource<GlResourceKind::Query>>(*this, name, false);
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

// The scope reads a borrowed context's state (unless an enclosing one did and the back end has changed it only
// through its cached binds since); an own context has no state but the back end's.
void Backend_OGL::CacheState() {
    if (cachedState_.engaged()) makeErrorStream("CacheState called with existing cache");
    // Before the scope, whose look at the context then counts for the whole hold.
    platformHoldContext(true);
    try {
        GlContext scope(*this);
        cachedState_ = boundState_;
        foundWhileCached_ = FoundWhileCached{};
    } catch (...) {
        platformHoldContext(false);
        throw;
    }
}

void Backend_OGL::RestoreState() {
    if (!cachedState_.engaged()) makeErrorStream("RestoreState called with no cache");
    struct LetGo {
        Backend_OGL& backend;
        ~LetGo() { backend.platformHoldContext(false); }
    } letGo{*this};
    const GlState state = *cachedState_;
    try {
        // Opened while the copy is held, so that it reads nothing.
        GlContext scope(*this);
        cachedState_.reset();
        applyState(state);
    } catch (...) {
        cachedState_.reset();
        throw;
    }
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
    FoundWhileCached& found = foundWhileCached_;
    // Both eyes of a frame are often one texture.
    if (stateCached() && found.texture != 0 && found.texture == record.textureId)
        return std::make_shared<Texture_OGL>(
            self, GlTextureResource(*this, record.textureId, true, GlTextureResource::Checked{}), found.textureSize,
            found.textureType);
    if (!GL::glIsTexture(record.textureId)) {
        LogLine(LogSeverity::Error, "Invalid GL texture id: ") << record.textureId;
        return nullptr;
    }
    GlTextureResource resource(*this, record.textureId, true, GlTextureResource::Checked{});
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
    if (stateCached()) found = FoundWhileCached{found.fitToDraw, record.textureId, type, glm::ivec2(width, height)};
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
    conditionalRenderProbe_.reset();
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
    setBlendFuncSeparate(source, destination, source, destination);
}

// Draw buffer 0 alone where the context keeps blending per draw buffer: the non-indexed calls would set every
// draw buffer of the application's to the back end's values, and restoring them so would lose its others.
void Backend_OGL::setBlendFuncSeparate(GLenum sourceRgb, GLenum destinationRgb, GLenum sourceAlpha,
                                       GLenum destinationAlpha) {
    const std::array<std::int32_t, 4> wanted{static_cast<std::int32_t>(sourceRgb),
                                             static_cast<std::int32_t>(destinationRgb),
                                             static_cast<std::int32_t>(sourceAlpha),
                                             static_cast<std::int32_t>(destinationAlpha)};
    GlState& bound = boundState_;
    if (std::array<std::int32_t, 4>{bound.blendSrc, bound.blendDst, bound.blendSrcAlpha, bound.blendDstAlpha} ==
        wanted)
        return;
    if (features_.indexedBlend)
        GL::glBlendFuncSeparatei(0, sourceRgb, destinationRgb, sourceAlpha, destinationAlpha);
    else
        GL::glBlendFuncSeparate(sourceRgb, destinationRgb, sourceAlpha, destinationAlpha);
    bound.blendSrc = wanted[0];
    bound.blendDst = wanted[1];
    bound.blendSrcAlpha = wanted[2];
    bound.blendDstAlpha = wanted[3];
}

void Backend_OGL::setBlendEquation(GLenum rgb, GLenum alpha) {
    if (boundState_.blendEquation == static_cast<std::int32_t>(rgb) &&
        boundState_.blendEquationAlpha == static_cast<std::int32_t>(alpha))
        return;
    // The separate calls refuse the advanced equations (GL_KHR_blend_equation_advanced), which set both.
    if (rgb == alpha)
        features_.indexedBlend ? GL::glBlendEquationi(0, rgb) : GL::glBlendEquation(rgb);
    else if (features_.indexedBlend)
        GL::glBlendEquationSeparatei(0, rgb, alpha);
    else
        GL::glBlendEquationSeparate(rgb, alpha);
    boundState_.blendEquation = static_cast<std::int32_t>(rgb);
    boundState_.blendEquationAlpha = static_cast<std::int32_t>(alpha);
}

namespace {

// A switch of draw buffer or viewport 0 alone where the context has them per index (`indexed`).
void switchCap(GLenum cap, bool on, bool indexed) {
    if (indexed)
        on ? GL::glEnablei(cap, 0) : GL::glDisablei(cap, 0);
    else
        on ? GL::glEnable(cap) : GL::glDisable(cap);
}

bool capIsOn(GLenum cap, bool indexed) {
    return (indexed ? GL::glIsEnabledi(cap, 0) : GL::glIsEnabled(cap)) == GL_TRUE;
}

}  // namespace

void Backend_OGL::setEnabled(GlEnableKey key, bool enabled) {
    const GLenum cap = enableCap(key);
    if (boundState_.blendEnabled == enabled) return;
    switchCap(cap, enabled, features_.indexedDrawBuffers);
    boundState_.blendEnabled = enabled;
}

void Backend_OGL::setViewport(const std::array<float, 4>& viewport) {
    if (boundState_.viewport == viewport) return;
    // glViewport would set every viewport of the application's to this one; without viewport arrays a viewport
    // is whole numbers.
    if (features_.viewportArrays)
        GL::glViewportIndexedf(0, viewport[0], viewport[1], viewport[2], viewport[3]);
    else
        GL::glViewport(static_cast<GLint>(viewport[0]), static_cast<GLint>(viewport[1]),
                       static_cast<GLsizei>(viewport[2]), static_cast<GLsizei>(viewport[3]));
    boundState_.viewport = viewport;
}

void Backend_OGL::setCapabilities(std::uint32_t capabilities) {
    const std::uint32_t changed = (capabilities ^ boundState_.capabilities) & features_.capabilities;
    if (changed == 0) return;
    for (const auto& info : kDrawCapabilities) {
        const std::uint32_t bit = bitOf(info.capability);
        if ((changed & bit) == 0) continue;
        const bool indexed = info.capability == GlDrawCapability::ScissorTest && features_.viewportArrays;
        switchCap(info.cap, (capabilities & bit) != 0, indexed);
    }
    boundState_.capabilities ^= changed;
}

void Backend_OGL::setClipDistances(std::uint32_t clipDistances) {
    const std::uint32_t changed = clipDistances ^ boundState_.clipDistances;
    if (changed == 0) return;
    for (std::uint32_t i = 0; i < features_.clipDistanceCount; ++i)
        if ((changed >> i) & 1u) switchCap(GL_CLIP_DISTANCE0 + i, ((clipDistances >> i) & 1u) != 0, false);
    boundState_.clipDistances = clipDistances;
}

void Backend_OGL::setColorMask(const std::array<bool, 4>& mask) {
    if (boundState_.colorMask == mask) return;
    // glColorMask would set the mask of every draw buffer.
    if (features_.indexedDrawBuffers)
        GL::glColorMaski(0, mask[0], mask[1], mask[2], mask[3]);
    else
        GL::glColorMask(mask[0], mask[1], mask[2], mask[3]);
    boundState_.colorMask = mask;
}

void Backend_OGL::setPolygonMode(const std::array<std::int32_t, 2>& mode) {
    if (boundState_.polygonMode == mode) return;
    // Faces apart only in the compatibility profile, the only one where they can differ.
    if (mode[0] == mode[1]) {
        GL::glPolygonMode(GL_FRONT_AND_BACK, static_cast<GLenum>(mode[0]));
    } else {
        GL::glPolygonMode(GL_FRONT, static_cast<GLenum>(mode[0]));
        GL::glPolygonMode(GL_BACK, static_cast<GLenum>(mode[1]));
    }
    boundState_.polygonMode = mode;
}

void Backend_OGL::setClipControl(const std::array<std::int32_t, 2>& control) {
    if (!features_.clipControl || boundState_.clipControl == control) return;
    GL::glClipControl(static_cast<GLenum>(control[0]), static_cast<GLenum>(control[1]));
    boundState_.clipControl = control;
}

// ---- deletes

void Backend_OGL::deleteGlObject(GlResourceKind kind, std::uint64_t name) {
    const auto glName = static_cast<GLuint>(name);
    switch (kind) {
        case GlResourceKind::Texture:
            deleteTexture(glName);
            break;
        case GlResourceKind::Buffer:
            GL::glDeleteBuffers(1, &glName);
            break;
        case GlResourceKind::Framebuffer:
            deleteFramebuffer(glName);
            break;
        case GlResourceKind::VertexArray:
            deleteVertexArray(glName);
            break;
        case GlResourceKind::Shader:
            GL::glDeleteShader(glName);
            break;
        case GlResourceKind::Program:
            deleteProgram(glName);
            break;
        case GlResourceKind::Sync:
            GL::glDeleteSync(reinterpret_cast<GLsync>(static_cast<std::uintptr_t>(name)));
            break;
        case GlResourceKind::Sampler:
            deleteSampler(glName);
            break;
        case GlResourceKind::Query:
            GL::glDeleteQueries(1, &glName);
            break;
    }
}

void Backend_OGL::leaveGlObject(GlResourceKind kind, std::uint64_t name) {
    std::lock_guard<std::recursive_mutex> lock(contextMutex_);
    if (!contextGone_ || (objectsKeptByTheGroup_ & kindBit(kind)) != 0) objectsLeft_.emplace_back(kind, name);
}

std::vector<std::pair<GlResourceKind, std::uint64_t>> Backend_OGL::takeObjectsLeft() {
    std::lock_guard<std::recursive_mutex> lock(contextMutex_);
    return std::exchange(objectsLeft_, {});
}

void Backend_OGL::deleteObjectsLeft() noexcept {
    for (const auto& [kind, name] : std::exchange(objectsLeft_, {})) {
        try {
            deleteGlObject(kind, name);
        } catch (...) {
            LogLine(LogSeverity::Error, "Unable to delete gl object ") << name << ": " << currentExceptionText();
        }
    }
}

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
    if (features_.viewportArrays) {
        GL::glGetFloati_v(GL_VIEWPORT, 0, state.viewport.data());
    } else {
        GLint viewport[4] = {0, 0, 0, 0};
        GL::glGetIntegerv(GL_VIEWPORT, viewport);
        for (std::size_t i = 0; i < 4; ++i) state.viewport[i] = static_cast<float>(viewport[i]);
    }
    state.vertexArray = queryName(GL_VERTEX_ARRAY_BINDING, "GetCurrentVertexArray: ");
    const auto blendValue = [this](GLenum name, const char* what) {
        GLint value = -1;
        if (features_.indexedBlend)
            GL::glGetIntegeri_v(name, 0, &value);
        else
            GL::glGetIntegerv(name, &value);
        if (value < 0) makeErrorStream(what);
        return value;
    };
    state.blendSrc = blendValue(GL_BLEND_SRC_RGB, "Unable to get src factor");
    state.blendDst = blendValue(GL_BLEND_DST_RGB, "Unable to get dst factor");
    state.blendSrcAlpha = blendValue(GL_BLEND_SRC_ALPHA, "Unable to get src factor");
    state.blendDstAlpha = blendValue(GL_BLEND_DST_ALPHA, "Unable to get dst factor");
    state.blendEquation = blendValue(GL_BLEND_EQUATION_RGB, "Unable to get blend equation");
    state.blendEquationAlpha = blendValue(GL_BLEND_EQUATION_ALPHA, "Unable to get blend equation");
    if (features_.samplerObjects) state.sampler = queryName(GL_SAMPLER_BINDING, "GetSamplerBinding: ");
    GLint activeTexture = GL_TEXTURE0;
    GL::glGetIntegerv(GL_ACTIVE_TEXTURE, &activeTexture);
    state.activeTextureUnit = activeTexture - GL_TEXTURE0;

    state.capabilities = 0;
    for (const auto& info : kDrawCapabilities) {
        const std::uint32_t bit = bitOf(info.capability);
        if ((features_.capabilities & bit) == 0) continue;
        const bool indexed = info.capability == GlDrawCapability::ScissorTest && features_.viewportArrays;
        if (capIsOn(info.cap, indexed)) state.capabilities |= bit;
    }
    state.clipDistances = 0;
    for (std::uint32_t i = 0; i < features_.clipDistanceCount; ++i)
        if (GL::glIsEnabled(GL_CLIP_DISTANCE0 + i) == GL_TRUE) state.clipDistances |= 1u << i;
    GLboolean mask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
    if (features_.indexedDrawBuffers)
        GL::glGetBooleani_v(GL_COLOR_WRITEMASK, 0, mask);
    else
        GL::glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    for (std::size_t i = 0; i < 4; ++i) state.colorMask[i] = mask[i] == GL_TRUE;
    // Front and back in the compatibility profile; the core profile has one mode for both.
    GLint polygonMode[2] = {-1, -1};
    GL::glGetIntegerv(GL_POLYGON_MODE, polygonMode);
    if (polygonMode[0] < 0) makeErrorStream("Unable to get polygon mode");
    state.polygonMode = {polygonMode[0], polygonMode[1] < 0 ? polygonMode[0] : polygonMode[1]};
    if (features_.clipControl) {
        GL::glGetIntegerv(GL_CLIP_ORIGIN, &state.clipControl[0]);
        GL::glGetIntegerv(GL_CLIP_DEPTH_MODE, &state.clipControl[1]);
    }
    return state;
}

void Backend_OGL::applyState(const GlState& state) {
    setEnabled(GlEnableKey::Blend, state.blendEnabled);
    bindFramebuffer(static_cast<GLuint>(state.framebuffer));
    bindReadFramebuffer(static_cast<GLuint>(state.readFramebuffer));
    useProgram(static_cast<GLuint>(state.program));
    for (auto type : {GlTextureType::Texture2D, GlTextureType::CubeMap, GlTextureType::Rectangle})
        bindTexture(type, static_cast<GLuint>(state.textures[textureIndex(type)]));
    setViewport(state.viewport);
    bindVertexArray(static_cast<GLuint>(state.vertexArray));
    setBlendFuncSeparate(static_cast<GLenum>(state.blendSrc), static_cast<GLenum>(state.blendDst),
                         static_cast<GLenum>(state.blendSrcAlpha), static_cast<GLenum>(state.blendDstAlpha));
    setBlendEquation(static_cast<GLenum>(state.blendEquation), static_cast<GLenum>(state.blendEquationAlpha));
    if (features_.samplerObjects) bindSampler(static_cast<GLuint>(state.sampler));
    setCapabilities(state.capabilities);
    setClipDistances(state.clipDistances);
    setColorMask(state.colorMask);
    setPolygonMode(state.polygonMode);
    setClipControl(state.clipControl);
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

GLuint Backend_OGL::activeTextureUnit() const { return static_cast<GLuint>(boundState_.activeTextureUnit); }

void Backend_OGL::checkGlErrors() {
    for (const GLenum error : takePendingGlErrors())
        LogLine(LogSeverity::Warning, "Unchecked GL error: ") << glErrorName(error);
}

void Backend_OGL::prepareDraw() {
    checkGlErrors();
    if (stateCached() && foundWhileCached_.fitToDraw) return;
    // A program deleted while current stays current until it is taken out of use, and GL then deletes it for
    // good: the draw's own program would take it from the application, and its restore fail.
    const GlState& application = stateCached() ? *cachedState_ : boundState_;
    if (borrowedContext_ && application.program != 0) {
        GLint deleted = GL_FALSE;
        GL::glGetProgramiv(static_cast<GLuint>(application.program), GL_DELETE_STATUS, &deleted);
        if (deleted == GL_TRUE)
            makeErrorStream("The program current in the OpenGL context (")
                << application.program
                << ") was deleted while in use (glDeleteProgram while it is current): the library's draw would take "
                   "it out of use, and GL would then delete it for good. Use another program, or 0, before the "
                   "submit";
    }
    if (features_.transformFeedbackState) {
        GLboolean active = GL_FALSE;
        GLboolean paused = GL_FALSE;
        GL::glGetBooleanv(GL_TRANSFORM_FEEDBACK_ACTIVE, &active);
        GL::glGetBooleanv(GL_TRANSFORM_FEEDBACK_PAUSED, &paused);
        if (active == GL_TRUE && paused != GL_TRUE)
            makeErrorStream("Transform feedback is active in the OpenGL context (glBeginTransformFeedback without "
                            "glEndTransformFeedback or glPauseTransformFeedback): nothing can be drawn in it");
    }
    if (features_.conditionalRender) {
        if (!conditionalRenderProbe_) makeConditionalRenderProbe();
        // Beginning a conditional rendering is refused only while one is active.
        GL::glBeginConditionalRender(conditionalRenderProbe_->glName(), GL_QUERY_NO_WAIT);
        const GLenum error = GL::glGetError();
        if (error == GL_INVALID_OPERATION)
            makeErrorStream("Conditional rendering is active in the OpenGL context (glBeginConditionalRender "
                            "without glEndConditionalRender): what is drawn in it may be dropped");
        if (error != GL_NO_ERROR)
            makeErrorStream("Unable to check for an active conditional rendering, which would drop what the "
                            "library draws: ")
                << glErrorName(error);
        GL::glEndConditionalRender();
    }
    foundWhileCached_.fitToDraw = stateCached();
}

void Backend_OGL::throwGlErrors(const char* what) {
    const std::vector<GLenum> errors = takePendingGlErrors();
    if (errors.empty()) return;
    makeErrorStream("OpenGL error in ") << what << ": " << errorNames(errors);
}

void Backend_OGL::useShaderProgram(Shader shader, bool rectangle) {
    auto& entry = shaderPrograms_[shader];
    if (!entry) entry = std::make_unique<GlShaderProgram>(*this, shader);
    renderState_.program = static_cast<std::int32_t>(entry->variant(rectangle).program.glName());
    currentProgram_ = entry.get();
}

}  // namespace Zirk
