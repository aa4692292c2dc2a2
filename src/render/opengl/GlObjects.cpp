/*
 * Wraps GL object names in holders that delete them when done, and builds the back end's fences,
 * meshes and textures on those holders. A GlResource keeps the back end, an optional name, a flag
 * for names it does not own and, for most kinds, a shared_ptr that keeps the back end alive. The
 * name is made by generate() and given up by release(), which deletes it inside a GlContext scope,
 * or hands it to the back end when that context is gone or another one is current. Each GL call
 * here runs inside a GlContext scope on the owning back end, and meshes and textures record their
 * objects in the back end's render state rather than binding them directly.
 */
#include "render/opengl/GlObjects.h"

#include "render/Image.h"
#include "render/OtherContextCurrent.h"
#include "render/TextureRef.h"
#include "render/opengl/GlFunctions.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

#include <cstddef>
#include <utility>

namespace Zirk {

// Thin forwarders that let the pixel-store scope read and change GL state through this library's
// entry points; kPixelStoreFunctions below is the one stateless instance they all share.
void GlPixelStoreFunctions::getIntegerv(GLenum name, GLint* value) const { GL::glGetIntegerv(name, value); }
void GlPixelStoreFunctions::pixelStorei(GLenum name, GLint value) const { GL::glPixelStorei(name, value); }
void GlPixelStoreFunctions::bindBuffer(GLenum target, GLuint buffer) const { GL::glBindBuffer(target, buffer); }

namespace {
const GlPixelStoreFunctions kPixelStoreFunctions;
}  // namespace

// A pixel-store scope for the unpack direction, built from the back end's pixel-store features;
// upload() keeps one alive around its image calls, passing whether the data is compressed.
PackedUnpackRows::PackedUnpackRows(const Backend_OGL& backend, bool compressed)
    : scope_(kPixelStoreFunctions, win32::opengl32::PixelDirection::Unpack, backend.features().pixelStore, 1, 0,
             compressed) {}

// ---- GlResource

template <GlResourceKind Kind>
GlResource<Kind>::GlResource(Backend_OGL& backend)
    : backend_(&backend),
      // Programs, samplers and queries belong to the back end itself and must not keep it alive.
      keepAlive_(Kind == GlResourceKind::Program || Kind == GlResourceKind::Sampler || Kind == GlResourceKind::Query
                     ? nullptr
                     : backend.shared_from_this()) {}

// Adopts an existing name. Textures and framebuffers are checked under the context first:
// glIsTexture rejects 0, while framebuffer 0 is accepted as GL's default framebuffer. A failed
// check throws "invalid gl id" before the name is stored, and other kinds are taken unchecked.
template <GlResourceKind Kind>
GlResource<Kind>::GlResource(Backend_OGL& backend, std::uint64_t name, bool notOwned) : GlResource(backend) {
    if constexpr (Kind == GlResourceKind::Texture || Kind == GlResourceKind::Framebuffer) {
        GlContext scope(backend);
        const auto glName = static_cast<GLuint>(name);
        bool valid = false;
        if constexpr (Kind == GlResourceKind::Texture)
            valid = GL::glIsTexture(glName) == GL_TRUE;
        else
            valid = glName == 0 || GL::glIsFramebuffer(glName) == GL_TRUE;
        if (!valid) makeErrorStream("invalid gl id ") << name;
    }
    name_ = name;
    notOwned_ = notOwned;
}

// The Checked overload stores the name without asking GL, for callers that have already validated
// it.
template <GlResourceKind Kind>
GlResource<Kind>::GlResource(Backend_OGL& backend, std::uint64_t name, bool notOwned, Checked) : GlResource(backend) {
    name_ = name;
    notOwned_ = notOwned;
}

// Both objects hold the keep-alive pointer afterwards, but only the new one keeps the name, so the
// name is deleted once.
template <GlResourceKind Kind>
GlResource<Kind>::GlResource(GlResource&& other) noexcept
    : backend_(other.backend_), keepAlive_(other.keepAlive_), name_(other.name_), notOwned_(other.notOwned_) {
    other.name_.reset();
}

template <GlResourceKind Kind>
GlResource<Kind>& GlResource<Kind>::operator=(GlResource&& other) noexcept {
    // Without this guard, release() would delete the very name that is about to be kept.
    if (this == &other) return *this;
    // The current name is released first, so an owned object is deleted rather than leaked when it
    // is overwritten.
    release();
    backend_ = other.backend_;
    keepAlive_ = other.keepAlive_;
    name_ = other.name_;
    notOwned_ = other.notOwned_;
    other.name_.reset();
    return *this;
}

template <GlResourceKind Kind>
void GlResource<Kind>::generate(bool fragmentShader) {
    // Calling it again is a no-op, so callers may generate() unconditionally; fragmentShader
    // matters only for the Shader kind.
    if (name_.engaged()) return;
    GlContext scope(*backend_);
    std::uint64_t made = 0;
    GLuint name = 0;
    switch (Kind) {
        case GlResourceKind::Texture:
            GL::glGenTextures(1, &name);
            break;
        case GlResourceKind::Buffer:
            GL::glGenBuffers(1, &name);
            break;
        case GlResourceKind::Framebuffer:
            GL::glGenFramebuffers(1, &name);
            break;
        case GlResourceKind::VertexArray:
            GL::glGenVertexArrays(1, &name);
            break;
        case GlResourceKind::Shader:
            name = GL::glCreateShader(fragmentShader ? GL_FRAGMENT_SHADER : GL_VERTEX_SHADER);
            break;
        case GlResourceKind::Program:
            name = GL::glCreateProgram();
            break;
        case GlResourceKind::Sync:
            // A sync is a pointer rather than a GLuint, so its address is what gets stored in the
            // 64-bit name.
            made = reinterpret_cast<std::uintptr_t>(GL::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
            break;
        case GlResourceKind::Sampler:
            GL::glGenSamplers(1, &name);
            break;
        case GlResourceKind::Query:
            GL::glGenQueries(1, &name);
            break;
    }
    if (Kind != GlResourceKind::Sync) made = name;
    // GL answers 0 when it could make nothing: the resource stays empty and its use says "null id" rather
    // than handing GL a name it never made (a fence without its sync fails its wait so, not as a wait on
    // sync 0, which GL would answer GL_WAIT_FAILED).
    if (made != 0) name_ = made;
    // Anything made here is owned, so release() will delete it; the flag is cleared even when GL
    // made nothing.
    notOwned_ = false;
}

template <GlResourceKind Kind>
void GlResource<Kind>::release() noexcept {
    if (!name_.engaged()) return;
    const std::uint64_t name = *name_;
    // The name is cleared before deletion is tried, so a failed delete is never retried and the
    // holder ends up empty on every path.
    name_.reset();
    // A name that is not owned is only forgotten, never deleted.
    if (notOwned_) return;
    // A name of a context that is gone went with it (another context may have an object of that name), unless
    // its share group keeps it: left for the back end to delete there.
    if (backend_->contextGone()) {
        backend_->leaveGlObject(Kind, name);
        return;
    }
    try {
        GlContext scope(*backend_);
        backend_->deleteGlObject(Kind, name);
    } catch (const OtherContextCurrent&) {
        // Its context is not current here: the name is deleted there later, never in this one.
        backend_->leaveGlObject(Kind, name);
    } catch (...) {
        // Any other failure is logged and swallowed, because release() is noexcept and runs in
        // destructors.
        LogLine(LogSeverity::Error, "Unable to delete gl object ") << name << ": " << currentExceptionText();
    }
}

template <GlResourceKind Kind>
std::uint64_t GlResource<Kind>::name() const {
    if (!name_.engaged()) makeErrorStream("null id");
    return *name_;
}

template class GlResource<GlResourceKind::Texture>;
template class GlResource<GlResourceKind::Buffer>;
template class GlResource<GlResourceKind::Framebuffer>;
template class GlResource<GlResourceKind::VertexArray>;
template class GlResource<GlResourceKind::Shader>;
template class GlResource<GlResourceKind::Program>;
template class GlResource<GlResourceKind::Sync>;
template class GlResource<GlResourceKind::Sampler>;
template class GlResource<GlResourceKind::Query>;

// ---- Fence_OGL

Fence_OGL::Fence_OGL(const std::shared_ptr<Backend_OGL>& owner)
    : IFence(owner, false), Base_OGL(static_cast<const IFence&>(*this)), sync_(*owner) {
    sync_.generate();
}

Fence_OGL::~Fence_OGL() = default;

// Flushes and waits up to 500000000 ns, i.e. half a second. Returns normally on
// GL_ALREADY_SIGNALED or GL_CONDITION_SATISFIED, throws "Invalid fence result" on a timeout or a
// failed wait, and throws on any other answer. A fence whose generate() made nothing fails
// earlier, at name(), with "null id".
void Fence_OGL::wait() {
    GlContext scope(glBackend());
    const auto sync = reinterpret_cast<GLsync>(static_cast<std::uintptr_t>(sync_.name()));
    const GLenum result = GL::glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 500000000);
    std::int32_t mapped = 0;
    switch (result) {
        case GL_ALREADY_SIGNALED:
            mapped = 0;
            break;
        case GL_TIMEOUT_EXPIRED:
            mapped = 1;
            break;
        case GL_CONDITION_SATISFIED:
            mapped = 2;
            break;
        case GL_WAIT_FAILED:
            mapped = 3;
            break;
        default:
            makeErrorStream("Unknown result from glClientWaitSync: ") << result;
    }
    if (mapped == 1 || mapped == 3) makeErrorStream("Invalid fence result ") << mapped;
}

// ---- Mesh_OGL

namespace {

// One vertex attribute: how many floats it has, and its byte offset within the vertex.
struct AttributeLayout {
    GLint floats;
    std::size_t offset;
};
// Attribute i is bound to location i. The offsets follow from the float counts: 3 floats at 0 end
// at 12, 2 at 12 end at 20, 2 at 20 end at 28, 2 at 28 end at 36, and 1 at 36 ends at 40, the
// stride.
constexpr AttributeLayout kVertexAttributes[] = {{3, 0}, {2, 12}, {2, 20}, {2, 28}, {1, 36}};
constexpr GLsizei kVertexStride = 40;
static_assert(sizeof(Vertex) == kVertexStride, "the attribute table describes a 40-byte vertex");

}  // namespace

Mesh_OGL::Mesh_OGL(const std::shared_ptr<Backend_OGL>& owner, const std::vector<Vertex>& vertices,
                   const std::vector<std::uint32_t>& indices)
    : IMesh(owner),
      Base_OGL(static_cast<const IMesh&>(*this)),
      vertexArray_(*owner),
      vertexBuffer_(*owner),
      indexBuffer_(*owner),
      indexCount_(indices.size()) {
    // With no vertices or no indices, no GL object is made and all three holders stay empty;
    // indexCount_ is still recorded.
    if (vertices.empty() || indices.empty()) return;
    Backend_OGL& gl = *owner;
    GlContext scope(gl);
    // The array-buffer binding is not part of the tracked state: the application's is put back.
    GLint applicationArrayBuffer = 0;
    GL::glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &applicationArrayBuffer);

    vertexArray_.generate();
    // The vertex array is bound before the element buffer, because GL records the element-array
    // binding in the bound vertex array.
    gl.bindVertexArray(vertexArray_.glName());
    vertexBuffer_.generate();
    GL::glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_.glName());
    GL::glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(Vertex)), vertices.data(),
                     GL_STATIC_DRAW);
    indexBuffer_.generate();
    GL::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer_.glName());
    GL::glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indices.size() * sizeof(std::uint32_t)),
                     indices.data(), GL_STATIC_DRAW);
    GLuint index = 0;
    for (const auto& attribute : kVertexAttributes) {
        // Each pointer captures the buffer bound to GL_ARRAY_BUFFER at the time of the call, which
        // is the vertex buffer here, so restoring the application's binding afterwards does not
        // disturb it.
        GL::glVertexAttribPointer(index, attribute.floats, GL_FLOAT, GL_FALSE, kVertexStride,
                                  reinterpret_cast<const void*>(attribute.offset));
        GL::glEnableVertexAttribArray(index);
        ++index;
    }
    // A negative binding is not a real buffer, so it is treated as 0.
    GL::glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(applicationArrayBuffer > 0 ? applicationArrayBuffer : 0));
}

// Released in the reverse order of creation.
Mesh_OGL::~Mesh_OGL() {
    indexBuffer_.release();
    vertexBuffer_.release();
    vertexArray_.release();
}

// Only records the vertex array in the render state; nothing is bound here.
void Mesh_OGL::select() { glBackend().renderState().vertexArray = static_cast<std::int32_t>(vertexArray_.glName()); }

// Binds nothing itself: it draws indexCount_ 32-bit indices from offset 0 of the element buffer of
// whichever vertex array is bound at the time.
void Mesh_OGL::draw() {
    GlContext scope(glBackend());
    GL::glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(indexCount_), GL_UNSIGNED_INT, nullptr);
}

// ---- Texture_OGL

Texture_OGL::Texture_OGL(const std::shared_ptr<Backend_OGL>& owner)
    : Texture(owner, glm::ivec2(0, 0)), Base_OGL(static_cast<const Texture&>(*this)), texture_(*owner) {}

// Takes over the given resource by move, including whether it owns the name.
Texture_OGL::Texture_OGL(const std::shared_ptr<Backend_OGL>& owner, GlTextureResource texture, glm::ivec2 size,
                         GlTextureType type)
    : Texture(owner, size), Base_OGL(static_cast<const Texture&>(*this)), texture_(std::move(texture)), type_(type) {}

Texture_OGL::~Texture_OGL() { texture_.release(); }

// Valid simply means a name is held; GL is not asked.
bool Texture_OGL::isValid() { return texture_.hasName(); }

std::unique_ptr<TextureRef> Texture_OGL::createTextureRef() {
    // The record is filled in by the back end while its context is current, and is then wrapped
    // into a TextureRef for this texture.
    Zirk_GLTexture record{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, texture_.glName(), nullptr};
    {
        GlContext scope(glBackend());
        glBackend().platformFillTextureInfo(record);
    }
    return TextureRef::make<Zirk_GLTexture>(*this, record);
}

void Texture_OGL::select() {
    const GLuint name = texture_.glName();
    // Called only for its check: a type with no GL target throws here before any state changes.
    glTextureTarget(type_);  // refuses an unknown kind
    GlState& state = glBackend().renderState();
    state.textures[static_cast<std::size_t>(type_)] = static_cast<std::int32_t>(name);
    // The library's own textures are sampled through the parameters it gave them; none of the application's
    // sampler objects is used.
    state.sampler = static_cast<std::int32_t>(texture_.notOwned() ? glBackend().applicationTextureSampler() : 0);
}

// A texture that the tracked state already shows bound needs no GL call. Otherwise any pending
// errors are drained and binds are tried in the order 2D, cube map, rectangle; the first bind that
// succeeds is recorded in the back end and its type returned. If every bind fails, it throws.
GlTextureType Texture_OGL::detectTextureType(Backend_OGL& backend, GLuint name) {
    constexpr GlTextureType kTypes[] = {GlTextureType::Texture2D, GlTextureType::CubeMap, GlTextureType::Rectangle};
    GlContext scope(backend);
    for (auto type : kTypes)
        if (backend.boundState().textures[static_cast<std::size_t>(type)] == static_cast<std::int32_t>(name))
            return type;
    // So that the errors that follow are the probe's.
    backend.checkGlErrors();
    for (auto type : kTypes) {
        // A name made for another target refuses the bind; the error is the answer, not a fault.
        GL::glBindTexture(glTextureTarget(type), name);
        if (GL::glGetError() == GL_NO_ERROR) {
            backend.noteTextureBound(type, name);
            return type;
        }
    }
    makeErrorStream("Unable to determine type of texture: ") << name;
    return GlTextureType::Texture2D;
}

namespace {

// Uploads mip level 0 of one layer to the given target. R8 and RGBA8 go up uncompressed, DXT1 goes
// up compressed with a size of rowBytes times the height, and every other format is sent as 8-bit
// RGB.
void uploadLayer(GLenum target, const Image& image, int layer) {
    const auto width = static_cast<GLsizei>(image.size().width);
    const auto height = static_cast<GLsizei>(image.size().height);
    const std::uint8_t* pixels = image.layer(layer);
    switch (image.pixelFormat()) {
        case kPixelFormatR8:
            GL::glTexImage2D(target, 0, GL_RED, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
            break;
        case kPixelFormatRGBA8:
            GL::glTexImage2D(target, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
            break;
        case kPixelFormatDXT1:
            GL::glCompressedTexImage2D(target, 0, 0x83F0, width, height, 0,
                                       static_cast<GLsizei>(image.rowBytes() * image.size().height), pixels);
            break;
        default:
            GL::glTexImage2D(target, 0, GL_RGB, width, height, 0, GL_RGB, GL_UNSIGNED_BYTE, pixels);
            break;
    }
}

}  // namespace

// With take set, the caller's image is flipped in place through a const_cast; without it, a copy
// is flipped, so the source is left unchanged.
glm::ivec2 Texture_OGL::upload(const Image& source, bool take, bool recreate) {
    Image copy;
    Image* image = const_cast<Image*>(&source);
    if (!take) {
        copy = source;
        image = &copy;
    }
    // GL's rows run bottom-up.
    if (image->pixelFormat() != kPixelFormatDXT1) image->flipRows();
    const glm::ivec2 size(static_cast<int>(image->size().width), static_cast<int>(image->size().height));

    Backend_OGL& gl = glBackend();
    GlContext scope(gl);
    GlTextureType type = type_;
    // Reuses the existing texture and its type. The layer count is not checked on this path, so
    // the image must match the texture it is replacing.
    if (texture_.hasName() && !recreate) {
        gl.bindTexture(type, texture_.glName());
    } else {
        if (texture_.hasName()) texture_.release();
        const int layers = image->layerCount();
        // Only 1 layer, making a 2D texture, or 6 layers, making a cube map, is accepted; for
        // example, 3 layers throws before anything is generated.
        if (layers != 1 && layers != 6) makeErrorStream("Invalid number of layers for a texture ") << layers;
        type = layers == 6 ? GlTextureType::CubeMap : GlTextureType::Texture2D;
        texture_.generate();
        gl.bindTexture(type, texture_.glName());
        gl.setTextureParameter(type, GlTextureParam::MagFilter, GlTextureParamValue::Linear);
        gl.setTextureParameter(type, GlTextureParam::MinFilter, GlTextureParamValue::Linear);
        if (type == GlTextureType::CubeMap) {
            gl.setTextureParameter(type, GlTextureParam::WrapS, GlTextureParamValue::ClampToEdge);
            gl.setTextureParameter(type, GlTextureParam::WrapT, GlTextureParamValue::ClampToEdge);
            gl.setTextureParameter(type, GlTextureParam::WrapR, GlTextureParamValue::ClampToEdge);
        }
    }
    {
        PackedUnpackRows packed(gl, image->pixelFormat() == kPixelFormatDXT1);
        for (int i = 0; i < image->layerCount(); ++i)
            uploadLayer(glTextureTarget(type, type == GlTextureType::CubeMap ? i : -1), *image, i);
    }
    // type_ is updated only after every layer has gone up, so a throw earlier leaves the old type
    // in place.
    type_ = type;
    return size;
}

}  // namespace Zirk
