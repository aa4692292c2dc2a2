#pragma once
// The GPU objects of the OpenGL back end: GlResource owns one GL name; Fence_OGL, Mesh_OGL and Texture_OGL
// are the back end's fence, mesh and texture. All their GL work runs in scopes of the owning back end.

#include "render/IFence.h"
#include "render/IMesh.h"
#include "render/Vertex.h"
#include "render/common/Texture.h"
#include "render/opengl/Backend_OGL.h"
#include "platform/opengl32/PixelStore.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Zirk {

// The GL functions the pixel-store scope of the back end's uploads calls.
struct GlPixelStoreFunctions {
    void getIntegerv(GLenum name, GLint* value) const;
    void pixelStorei(GLenum name, GLint value) const;
    void bindBuffer(GLenum target, GLuint buffer) const;
};

// Packed rows (alignment 1, every other unpack parameter the context has at its default, no unpack buffer)
// for the scope's uploads, whatever the application left set; the application's values are put back after.
class PackedUnpackRows {
public:
    // `compressed` for uploads of compressed images, which also read the compressed-block parameters.
    explicit PackedUnpackRows(const Backend_OGL& backend, bool compressed = false);
    PackedUnpackRows(const PackedUnpackRows&) = delete;
    PackedUnpackRows& operator=(const PackedUnpackRows&) = delete;

private:
    win32::opengl32::PixelStoreScope<GlPixelStoreFunctions> scope_;
};

// One GL name of `Kind`, deleted at the end of its life unless it belongs to someone else. Holds the back
// end alive, except for programs, samplers and queries, which the back end itself owns.
template <GlResourceKind Kind>
class GlResource {
public:
    // Empty.
    explicit GlResource(Backend_OGL& backend);
    // Over an existing name; a texture must pass glIsTexture and a framebuffer be 0 or pass
    // glIsFramebuffer, else "invalid gl id <name>".
    GlResource(Backend_OGL& backend, std::uint64_t name, bool notOwned);
    // Over a name the caller found to be one of that kind in this scope: asked of GL no second time.
    struct Checked {};
    GlResource(Backend_OGL& backend, std::uint64_t name, bool notOwned, Checked);
    GlResource(GlResource&& other) noexcept;
    GlResource& operator=(GlResource&& other) noexcept;
    GlResource(const GlResource&) = delete;
    GlResource& operator=(const GlResource&) = delete;
    ~GlResource() { release(); }

    // Makes a name when there is none (for a shader: of the given stage, fragment when true).
    void generate(bool fragmentShader = false);
    // Deletes an owned name, or forgets it when its context is gone; never throws (a failure is logged).
    void release() noexcept;
    // Forgets the name without GL.
    void abandon() noexcept { name_.reset(); }
    bool hasName() const { return name_.engaged(); }
    // Throws "null id" when empty.
    std::uint64_t name() const;
    GLuint glName() const { return static_cast<GLuint>(name()); }
    bool notOwned() const { return notOwned_; }

private:
    Backend_OGL* backend_;
    std::shared_ptr<IRenderingBackend> keepAlive_;
    Util::Optional<std::uint64_t> name_;
    bool notOwned_ = false;
};

using GlTextureResource = GlResource<GlResourceKind::Texture>;
using GlFramebufferResource = GlResource<GlResourceKind::Framebuffer>;
using GlProgramResource = GlResource<GlResourceKind::Program>;
using GlSamplerResource = GlResource<GlResourceKind::Sampler>;

class Fence_OGL : public IFence, public Base_OGL {
public:
    // Covers the GL commands sent before it.
    explicit Fence_OGL(const std::shared_ptr<Backend_OGL>& owner);
    ~Fence_OGL() override;
    // Waits at most 0.5 s: a time-out throws "Invalid fence result 1", a failure "Invalid fence result 3".
    void wait() override;

private:
    GlResource<GlResourceKind::Sync> sync_;
};

class Mesh_OGL : public IMesh, public Base_OGL {
public:
    // Makes no GL object when either list is empty. The context's array-buffer binding is kept.
    Mesh_OGL(const std::shared_ptr<Backend_OGL>& owner, const std::vector<Vertex>& vertices,
             const std::vector<std::uint32_t>& indices);
    ~Mesh_OGL() override;

    // Puts the vertex array into renderState; "null id" without one.
    void select();
    void draw();
    std::uint64_t indexCount() const { return indexCount_; }

private:
    GlResource<GlResourceKind::VertexArray> vertexArray_;
    GlResource<GlResourceKind::Buffer> vertexBuffer_;
    GlResource<GlResourceKind::Buffer> indexBuffer_;
    std::uint64_t indexCount_ = 0;
};

class Texture_OGL : public Texture, public Base_OGL {
public:
    // No name until the first upload.
    explicit Texture_OGL(const std::shared_ptr<Backend_OGL>& owner);
    // Over a name made elsewhere.
    Texture_OGL(const std::shared_ptr<Backend_OGL>& owner, GlTextureResource texture, glm::ivec2 size,
                GlTextureType type);
    ~Texture_OGL() override;

    bool isValid() override;
    std::unique_ptr<TextureRef> createTextureRef() override;

    // Puts the name into renderState for its kind, with the sampler it is drawn through; "null id" without
    // one.
    void select();
    GlTextureType type() const { return type_; }
    GLuint glName() const { return texture_.glName(); }

    // The kind of a name that is a texture (glIsTexture), known from the last reading of the bindings or probed
    // by binding it on each target.
    static GlTextureType detectTextureType(Backend_OGL& backend, GLuint name);

protected:
    glm::ivec2 upload(const Image& image, bool take, bool recreate) override;

private:
    GlTextureResource texture_;
    GlTextureType type_ = GlTextureType::Texture2D;
};

}  // namespace Zirk
