#pragma once
// The render textures of the OpenGL back end. A plain one is a GL texture; a shared one is a Direct3D 11
// texture, made on a window-less Direct3D device of the back end's own, registered with GL through
// WGL_NV_DX_interop2 and locked for GL while a pass draws into it or samples it. Either way it is drawn
// into through a framebuffer whose colour attachment is the texture.

#include "render/RenderTypes.h"
#include "render/SharedTextureInfo.h"
#include "render/common/RenderTextureBase.h"
#include "render/opengl/GlObjects.h"

#include "platform/Win32Types.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Zirk {

// The access values of an interop registration.
constexpr GLenum WGL_ACCESS_READ_ONLY_NV = 0x0000;
constexpr GLenum WGL_ACCESS_READ_WRITE_NV = 0x0001;
constexpr GLenum WGL_ACCESS_WRITE_DISCARD_NV = 0x0002;

// The registration access of a shared render texture's access: Read read-only, Write write-discard,
// ReadWrite read-write. Throws "Unknown access specifier: <value>" for any other value, None included.
GLenum dxInteropAccess(SharedTextureAccess access);

// Closes an interop device; a failure is logged ("wglDXCloseDeviceNV:<last error>"), never thrown.
struct CloseGLDX {
    void operator()(win32::HANDLE device) const noexcept;
};

// The Direct3D device the interop render textures of one GL back end share. The back end keeps only a weak
// pointer, so the device lives as long as one of those render textures does. The handle is declared last:
// the device is closed before the back end that owns it goes.
struct DXInteropInfo {
    std::shared_ptr<IRenderingBackend> d3dBackend;
    std::unique_ptr<void, CloseGLDX> device;
};

// The link of a shared render texture to its Direct3D texture. Members go in reverse order: the
// registration is dropped first, then the Direct3D texture, then the shared device record.
class Win32SharedTextureData : public RenderTextureInterop {
public:
    // The handle of wglDXRegisterObjectNV with a deleter that unregisters it (failures logged, never thrown).
    using Registration = std::unique_ptr<void, std::function<void(win32::HANDLE)>>;

    Win32SharedTextureData() = default;
    // Tries an unlock still owed first, so that the registration can go.
    ~Win32SharedTextureData() override;

    // Throw "Failed to lock gl d3d texture: <error>" and "Failed to unlock gl d3d texture: <error>"; no
    // current GL context is needed. An unlock that failed may have left the texture locked for GL, where a
    // lock would find it busy: the next lock tries that unlock again first.
    void lock() override;
    void unlock() override;

    std::shared_ptr<DXInteropInfo> info;
    std::shared_ptr<IRenderTexture> d3dTexture;
    Registration registration;

private:
    void retryOwedUnlock() noexcept;

    bool unlockOwed_ = false;
};

class RenderTexture_OGL : public RenderTextureBase, public Base_OGL {
public:
    // A new texture of that size; shared with Direct3D unless `access` is None. Runs its GL work in a scope
    // of its own; a failure releases whatever was made.
    RenderTexture_OGL(const std::shared_ptr<Backend_OGL>& owner, std::int32_t width, std::int32_t height,
                      SharedTextureAccess access);
    // Over the Direct3D texture another process shared, of that texture's size. With access None the info
    // is not used and a plain texture of 0 by 0 is attempted, which its framebuffer check refuses.
    RenderTexture_OGL(const std::shared_ptr<Backend_OGL>& owner, const SharedTextureInfo& info,
                      SharedTextureAccess access);
    // Releases the framebuffer, then the interop link, then the texture.
    ~RenderTexture_OGL() override;

    // A pass into the framebuffer, with no present step.
    std::unique_ptr<IRenderPass> createRenderPass() override;

    // Null for a plain render texture.
    Win32SharedTextureData* sharedData() const { return static_cast<Win32SharedTextureData*>(interop()); }
    GLuint framebufferName() const { return framebuffer_->glName(); }

private:
    struct Made {
        RenderTextureDesc desc;
        GlFramebufferResource framebuffer;
    };
    RenderTexture_OGL(const std::shared_ptr<Backend_OGL>& owner, Made made);

    static Made build(const std::shared_ptr<Backend_OGL>& owner, std::int32_t width, std::int32_t height,
                      SharedTextureAccess access, const SharedTextureInfo* info);

    std::shared_ptr<GlFramebufferResource> framebuffer_;
};

}  // namespace Zirk
