#pragma once
// Zirk::Backend_OGL: the OpenGL back end. It owns no context: a platform subclass makes one of its own or
// borrows the application's, and fills the platform operations. Every GL call of the back end and of its
// objects runs inside a GlContext scope, which serialises the back end's GL work and makes its context
// current. The back end keeps a shadow of the context's bindings (boundState) so that binds reach GL only
// when they change anything. A borrowed context is the one current when the back end was made: its objects
// live there, and are never used in another context (OtherContextCurrent).

#include "render/IRenderingBackend.h"
#include "RuntimeCommon/Optional.h"

#include <GL/glcorearb.h>
#include <glm/vec2.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Zirk {

class Backend_OGL;
class GlShaderProgram;
class IBase;
struct DXInteropInfo;

// The kinds of GL object a GlResource (GlObjects.h) owns.
enum class GlResourceKind : std::int32_t {
    Texture = 0,
    Buffer = 1,
    Framebuffer = 2,
    VertexArray = 3,
    Shader = 4,
    Program = 5,
    Sync = 6,
    Sampler = 7,
    Query = 8,
};
template <GlResourceKind Kind>
class GlResource;

constexpr std::uint32_t kindBit(GlResourceKind kind) { return 1u << static_cast<unsigned>(kind); }
// The kinds a context shares with the others of its share group, as GL has them; framebuffers, vertex arrays
// and queries are its own (though some drivers share framebuffers as well).
constexpr std::uint32_t kSharedKinds = kindBit(GlResourceKind::Texture) | kindBit(GlResourceKind::Buffer) |
                                       kindBit(GlResourceKind::Shader) | kindBit(GlResourceKind::Program) |
                                       kindBit(GlResourceKind::Sync) | kindBit(GlResourceKind::Sampler);

// Index into GlState::textures: 2D, cube map (the whole cube), rectangle.
enum class GlTextureType : std::int32_t { Texture2D = 0, CubeMap = 1, Rectangle = 2 };
enum class GlTextureParam : std::int32_t { MagFilter = 0, MinFilter = 1, WrapR = 2, WrapS = 3, WrapT = 4 };
enum class GlTextureParamValue : std::int32_t { Nearest = 0, Linear = 1, ClampToEdge = 2 };
enum class GlEnableKey : std::int32_t { Blend = 0 };

// The switches besides blending that change what a triangle draw writes into a colour attachment. The back
// end draws with every one of them off and gives the application's back (GlState::capabilities, a bit per
// value). Depth and stencil tests are not among them: the back end's targets have neither buffer, so both
// tests pass; nor is GL_FRAMEBUFFER_SRGB, which changes nothing in their linear formats.
enum class GlDrawCapability : std::uint8_t {
    CullFace,
    ScissorTest,  // of viewport 0, the one the back end draws through
    RasterizerDiscard,
    ColorLogicOp,
    PolygonSmooth,
    Dither,
    PrimitiveRestart,
    SampleAlphaToCoverage,
    SampleAlphaToOne,
    SampleCoverage,
    SampleMask,
    SampleShading,
    AlphaTest,       // compatibility profile
    PolygonStipple,  // compatibility profile
    Count
};
enum class GlStringKey : std::int32_t { Extensions = 0, Version = 1 };

// Where a borrowed back end's context is, seen from the calling thread.
enum class GlContextPlace {
    Current,      // current here
    Elsewhere,    // another context is current here; the back end's lives on, or cannot be told gone
    Gone,         // another context is current here, and the back end's no longer exists
    NoneCurrent,  // no context is current here
};

// The GL target of a kind; `face` 0 to 5 picks a face of a cube map, -1 the whole target. Throws "unknown
// texture type <n>" for another kind and "unknown type 1" for a cube-map face outside -1 to 5.
GLenum glTextureTarget(GlTextureType type, std::int32_t face = -1);

// What the back end tracks, saves and restores of a context: the bindings, and every piece of state that
// decides what its draws write into colour attachment 0. Nothing else of the context is tracked. A fresh
// record holds what the back end draws with (blending aside, which each entity chooses).
struct GlState {
    bool blendEnabled = false;  // of draw buffer 0
    std::int32_t framebuffer = 0;  // the draw framebuffer
    // Bound apart from the draw framebuffer only by the application: the back end binds both at once.
    std::int32_t readFramebuffer = 0;
    std::int32_t program = 0;
    std::array<std::int32_t, 3> textures{0, 0, 0};
    // Viewport 0, at the precision the context keeps it (floating point where it has viewport arrays).
    std::array<float, 4> viewport{0.0f, 0.0f, 0.0f, 0.0f};
    std::int32_t vertexArray = 0;
    // Blend factors and equations of draw buffer 0: source and destination of the colour, then of alpha.
    std::int32_t blendSrc = GL_SRC_ALPHA;
    std::int32_t blendDst = GL_ONE_MINUS_SRC_ALPHA;
    std::int32_t blendSrcAlpha = GL_SRC_ALPHA;
    std::int32_t blendDstAlpha = GL_ONE_MINUS_SRC_ALPHA;
    std::int32_t blendEquation = GL_FUNC_ADD;
    std::int32_t blendEquationAlpha = GL_FUNC_ADD;
    // The sampler object bound on the active texture unit, the unit the textures above are bound on; 0
    // on a context without sampler objects.
    std::int32_t sampler = 0;
    // The active texture unit (0 for GL_TEXTURE0): read with the rest, never changed by the back end.
    std::int32_t activeTextureUnit = 0;
    // A bit per GlDrawCapability that is on.
    std::uint32_t capabilities = 0;
    // A bit per clip distance that is on (bit i for GL_CLIP_DISTANCE0 + i).
    std::uint32_t clipDistances = 0;
    // The colour write mask of draw buffer 0: red, green, blue, alpha.
    std::array<bool, 4> colorMask{true, true, true, true};
    // Polygon mode of front and back faces.
    std::array<std::int32_t, 2> polygonMode{GL_FILL, GL_FILL};
    // Clip control: origin and depth mode.
    std::array<std::int32_t, 2> clipControl{GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE};

    bool operator==(const GlState& other) const;
    bool operator!=(const GlState& other) const { return !(*this == other); }
};

// What a context offers of the state in GlState, read once when a back end starts; capture, restore and
// draws read the same flags.
struct GlFeatures {
    bool samplerObjects = false;      // GL 3.3 or GL_ARB_sampler_objects
    bool indexedDrawBuffers = false;  // GL 3.0: a colour mask and a blend switch per draw buffer
    bool indexedBlend = false;        // GL 4.0 or GL_ARB_draw_buffers_blend: blend functions per draw buffer
    bool viewportArrays = false;      // GL 4.1 or GL_ARB_viewport_array: viewports and scissor tests per index
    bool clipControl = false;         // GL 4.5 or GL_ARB_clip_control
    bool transformFeedbackState = false;  // GL 4.0 or GL_ARB_transform_feedback2: whether it is active, paused
    bool conditionalRender = false;   // GL 3.0 or GL_NV_conditional_render
    bool directStateAccess = false;   // GL 4.5 or GL_ARB_direct_state_access: query objects made with a target
    bool anySamplesPassed = false;    // GL 3.3 or GL_ARB_occlusion_query2
    bool conservativeSamplesPassed = false;  // GL 4.3 or GL_ARB_ES3_compatibility
    bool objectLabels = false;        // GL 4.3 or GL_KHR_debug
    std::uint32_t pixelStore = 0;     // a bit per parameter of platform/opengl32/PixelStore.h the context has
    std::uint32_t capabilities = 0;   // a bit per GlDrawCapability the context has
    std::uint32_t clipDistanceCount = 0;
};

// "GL_INVALID_ENUM" and the like; another code as its decimal number.
std::string glErrorName(GLenum error);

// The major and minor number of a GL_VERSION text, of desktop OpenGL or of OpenGL ES ("OpenGL ES 3.2 ...").
// Throws "no first period" or "no second period" (a text of only "<major>.<minor>" is refused).
std::pair<std::int32_t, std::int32_t> parseGlVersion(const std::string& version);

// Whether a GL_VERSION text is one of OpenGL ES, whose contexts the back end does not draw in.
bool isOpenGlEsVersion(const std::string& version);

// True when `name` stands in the space-separated `list` as a whole name.
bool extensionListHas(const std::string& list, const std::string& name);

// The scope of GL work on a back end: locks its mutex and, when it is the outermost scope, makes the
// context current and, for a borrowed context, checks that it is the one current and re-reads its state,
// which the application may have changed since the last scope; not while CacheState's copy is held, since
// the context stays current and only the back end draws in it until RestoreState. Throws
// OtherContextCurrent in another context or without one ("No OpenGL context is current ..."); every scope
// throws OtherContextCurrent once the back end's context was found gone. Never copied; made on the stack.
class GlContext {
public:
    explicit GlContext(Backend_OGL& backend);
    ~GlContext();
    GlContext(const GlContext&) = delete;
    GlContext& operator=(const GlContext&) = delete;

    Backend_OGL& backend() const { return backend_; }

private:
    Backend_OGL& backend_;
    std::unique_lock<std::recursive_mutex> lock_;
};

// What the platform subclass passes to Backend_OGL.
struct GlBackendDesc {
    bool borrowedContext = false;
    std::int32_t backbufferWidth = 0;
    std::int32_t backbufferHeight = 0;
    std::unique_ptr<IWindow> window;
};

class Backend_OGL : public IRenderingBackend {
public:
    // Logs "Backend must clear resources" when shader programs or the sampler are left: deleting them needs
    // the platform operations, which are gone by now, so their names are abandoned with the context.
    ~Backend_OGL() override;

    AdapterId adapterId() override;
    void CacheState() override;
    void RestoreState() override;
    std::unique_ptr<IFence> createFence() override;
    std::shared_ptr<ITexture> createTexture() override;
    // Empty (after an error line) when the record's id is not a texture of the current context.
    std::shared_ptr<ITexture> createTextureFromPointer(const Zirk_CompositorTexture& texture) override;
    // A RenderTexture_OGL: a plain GL texture for access None, else a Direct3D 11 texture used from GL
    // through WGL_NV_DX_interop2. Both run the whole construction in one scope.
    std::shared_ptr<IRenderTexture> createRenderTexture(std::int32_t width, std::int32_t height,
                                                        SharedTextureAccess access) override;
    std::shared_ptr<IRenderTexture> openSharedRenderTexture(const SharedTextureInfo& info,
                                                            SharedTextureAccess access) override;
    std::shared_ptr<IEntity> createEntity() override;
    std::shared_ptr<IMesh> createMesh(std::vector<Vertex> vertices, std::vector<std::uint32_t> indices) override;
    bool firstReservedQuery() override;
    bool secondReservedQuery() override;
    // Empty when the window's back buffer has no area.
    std::shared_ptr<IRenderTarget> getBackbuffer() override;

    // The platform: make the context current on this thread; the step after the outermost scope of an own
    // context closes; present the window's back buffer; fill a texture record before a reference is made.
    virtual void PlatformMakeCurrent() = 0;
    virtual void platformReleaseCurrent() = 0;
    virtual void platformSwapBuffers() = 0;
    virtual void platformFillTextureInfo(Zirk_GLTexture& record);
    // Where a borrowed context is; called by scopes that read its state. Current here: a back end on a
    // context of its own, which it makes current itself.
    virtual GlContextPlace platformContextPlace();
    // Names the back end's context and the one current, for the line of OtherContextCurrent.
    virtual std::string platformContextNames();
    // Held from CacheState to RestoreState, while the context stays current and no code of the application's
    // runs on the thread: what the platform found of the context holds meanwhile. Nothing here.
    virtual void platformHoldContext(bool held) noexcept;

    // Deletes the back end's own GL objects (its sampler, its query and its shader programs); a subclass calls
    // it from its destructor while its context still works.
    void releaseGlObjects();

    // Cached binds: GL is called only when the value differs from boundState, which then records it.
    // Binds both the draw and the read framebuffer.
    void bindFramebuffer(GLuint framebuffer);
    void bindReadFramebuffer(GLuint framebuffer);
    void bindTexture(GlTextureType type, GLuint texture);
    void bindVertexArray(GLuint vertexArray);
    // On the active texture unit; only on a context with sampler objects.
    void bindSampler(GLuint sampler);
    void useProgram(GLuint program);
    // Colour and alpha alike.
    void setBlendFunc(GLenum source, GLenum destination);
    void setBlendFuncSeparate(GLenum sourceRgb, GLenum destinationRgb, GLenum sourceAlpha, GLenum destinationAlpha);
    void setBlendEquation(GLenum rgb, GLenum alpha);
    void setEnabled(GlEnableKey key, bool enabled);
    // Of viewport 0 only, where the context has several.
    void setViewport(const std::array<float, 4>& viewport);
    // Only the capabilities the context has.
    void setCapabilities(std::uint32_t capabilities);
    void setClipDistances(std::uint32_t clipDistances);
    void setColorMask(const std::array<bool, 4>& mask);
    void setPolygonMode(const std::array<std::int32_t, 2>& mode);
    void setClipControl(const std::array<std::int32_t, 2>& control);
    // Records a bind made straight to GL.
    void noteTextureBound(GlTextureType type, GLuint texture);
    // glTexParameteri on the whole target of `type`. Throws "unknown param type type <n>" and "unknown
    // texture type <n>" for values outside the enumerations.
    void setTextureParameter(GlTextureType type, GlTextureParam param, GlTextureParamValue value);

    // Deletes an object of the back end's in the current context, which must be its own (GlResource::release).
    void deleteGlObject(GlResourceKind kind, std::uint64_t name);
    // An object of the back end's whose context is not current here: deleted there, by the back end's next
    // scope in it or, once the back end goes, by the system OpenGL library; forgotten if the context goes first
    // (but for an object of a kind its share group keeps, where the group has the back end's mark: contextGone).
    void leaveGlObject(GlResourceKind kind, std::uint64_t name);
    // What leaveGlObject left, handed over: to be deleted in the back end's context or, once that is gone, in a
    // context of its share group (groupMarkSampler).
    std::vector<std::pair<GlResourceKind, std::uint64_t>> takeObjectsLeft();

    // Labels a framebuffer the back end made (once bound), so that a context of its share group tells it.
    void labelFramebuffer(GLuint framebuffer);
    // The back end's sampler under its label, which every context of its context's share group holds and no
    // other does (with the label): what tells the group. 0 where the context has no sampler objects or labels.
    GLuint groupMarkSampler() const { return groupMarkSampler_; }
    const std::string& label() const { return label_; }

    // Deletes that clear the bindings of the name in boundState and renderState (never in the cache).
    void deleteFramebuffer(GLuint framebuffer);
    void deleteTexture(GLuint texture);
    void deleteVertexArray(GLuint vertexArray);
    void deleteProgram(GLuint program);
    void deleteSampler(GLuint sampler);

    // Uniforms; a negative location throws.
    void setUniformMatrix(GLint location, const float* matrix);
    void setUniformVec2(GLint location, float x, float y);
    void setUniformVec4(GLint location, float x, float y, float z, float w);

    // The live state of the context, as the record holds it. Throws when a query answers a negative name.
    GlState captureState();
    // Sends `state` through the cached binds.
    void applyState(const GlState& state);
    // Whether CacheState saved a state that RestoreState has not put back yet.
    bool stateCached() const { return cachedState_.engaged(); }
    GlState& renderState() { return renderState_; }
    const GlState& boundState() const { return boundState_; }

    std::string glString(GlStringKey key);
    std::pair<std::int32_t, std::int32_t> glVersion();
    bool hasGlExtension(const std::string& name);
    // The index of the active texture unit (0 for GL_TEXTURE0), where the back end binds its textures, as the
    // last reading of the state found it.
    GLuint activeTextureUnit() const;
    // Logs each pending GL error at level Warning.
    void checkGlErrors();
    // Before a draw in a context of the application: logs the errors it left pending (so that those that follow
    // are the back end's), and throws when the context is in a state the back end cannot draw in and cannot
    // switch off for its draw: an active conditional rendering, or an active transform feedback that is not
    // paused; also when an active conditional rendering cannot be ruled out (the probe cannot be made: an
    // occlusion query of the application's is active on a context without direct state access), and when the
    // application's current program was deleted while in use (the draw would end it). Leaves no GL error of
    // its own.
    void prepareDraw();
    // After a draw: throws "OpenGL error in <what>: <names>" when GL raised an error meanwhile.
    void throwGlErrors(const char* what);

    // Makes the shader's program (on first use) and puts its variant into renderState.
    void useShaderProgram(Shader shader, bool rectangle);
    GlShaderProgram* currentProgram() const { return currentProgram_; }

    bool borrowedContext() const { return borrowedContext_; }
    // The borrowed context was found gone: the names of the back end's objects went with it, and are
    // forgotten rather than deleted; except those of the kinds its share group may hold (framebuffers among
    // them: some drivers share them), where the group has the back end's mark: they are left to be deleted
    // in a context of that group (leaveGlObject).
    bool contextGone() const { return contextGone_; }

    // Whether the context has sampler objects (GL 3.3, or GL_ARB_sampler_objects); detected once when the
    // back end starts, and read alike by capture, restore and draws.
    bool hasSamplerObjects() const { return features_.samplerObjects; }
    const GlFeatures& features() const { return features_; }
    // The sampler an application's texture is drawn through: its level 0, whatever the texture's own
    // filter and mipmaps, without touching any parameter of the texture. 0 (the texture's own parameters)
    // on a context without sampler objects.
    GLuint applicationTextureSampler() const;

    // The Direct3D device of the interop render textures while one of them lives. Read and written only
    // inside a scope.
    std::weak_ptr<DXInteropInfo>& interopInfo() { return interopInfo_; }

    // Logs a GL debug message at the level of its severity; never throws.
    static void APIENTRY glDebugCallback(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length,
                                           const GLchar* message, const void* userParam);

protected:
    explicit Backend_OGL(GlBackendDesc desc);

    // Run by the subclass once its context exists: debug output when configured, the version log line and
    // the first reading of the bindings.
    void initGlContext();

private:
    friend class GlContext;

    void enableGlDebugOutput();

    void makeApplicationTextureSampler();
    // Makes the probe, or throws when it cannot be made (then a conditional rendering cannot be ruled out).
    void makeConditionalRenderProbe();
    // Throws OtherContextCurrent unless the borrowed context is current.
    void checkContextIsCurrent();

    // Deletes what leaveGlObject left, in the back end's context, current here.
    void deleteObjectsLeft() noexcept;

    const bool borrowedContext_;
    // The label of the back end's sampler and framebuffers, which tells them in a context of its share group.
    const std::string label_;
    std::vector<std::pair<GlResourceKind, std::uint64_t>> objectsLeft_;
    // Whether initGlContext has read the context's features: scopes before that read no state.
    bool started_ = false;
    bool contextGone_ = false;
    // A bit per GlResourceKind whose objects are left for the share group once the context was found gone.
    std::uint32_t objectsKeptByTheGroup_ = 0;
    GLuint groupMarkSampler_ = 0;
    const std::int32_t backbufferWidth_;
    const std::int32_t backbufferHeight_;
    std::weak_ptr<DXInteropInfo> interopInfo_;
    std::recursive_mutex contextMutex_;
    GlContext* activeContext_ = nullptr;
    GlState boundState_;
    GlState renderState_;
    Util::Optional<GlState> cachedState_;
    std::map<Shader, std::unique_ptr<GlShaderProgram>> shaderPrograms_;
    GlShaderProgram* currentProgram_ = nullptr;
    GlFeatures features_;
    std::unique_ptr<GlResource<GlResourceKind::Sampler>> applicationTextureSampler_;
    // A query object of an occlusion target that exists (made with its target, or begun and ended once), with
    // which a conditional rendering can be begun: beginning one refused tells that the application's is
    // active, a state GL has no query for. Made at the first draw that finds a way to make it; a draw before
    // that fails.
    std::unique_ptr<GlResource<GlResourceKind::Query>> conditionalRenderProbe_;
    // What draws found of the context between CacheState and RestoreState, when nothing but the back end
    // changes it: asked once there.
    struct FoundWhileCached {
        bool fitToDraw = false;  // no transform feedback unpaused, no conditional rendering active
        GLuint texture = 0;      // the application's texture asked about last, and what it is
        GlTextureType textureType = GlTextureType::Texture2D;
        glm::ivec2 textureSize{0, 0};
    } foundWhileCached_;
};

// The part of every object of the OpenGL back end that reaches its back end and opens scopes on it.
class Base_OGL {
protected:
    // Throws std::bad_cast when the object's back end is not an OpenGL one.
    explicit Base_OGL(const IBase& object);
    ~Base_OGL() = default;
    Base_OGL(const Base_OGL&) = delete;
    Base_OGL& operator=(const Base_OGL&) = delete;

public:
    Backend_OGL& glBackend() const { return backend_; }

private:
    Backend_OGL& backend_;
};

}  // namespace Zirk
