/*
 * Builds the OpenGL back end's render targets: a GL texture attached to a framebuffer, optionally
 * backed by a Direct3D texture through WGL_NV_DX_interop2. build does all GL and interop work in
 * one GL scope and returns a Made, which the private constructor turns into the base's description
 * and a shared framebuffer handle. Interop textures of one back end share a single DXInteropInfo,
 * found again through the back end's weak reference while any texture holds it.
 * Win32SharedTextureData brackets access with lock and unlock and remembers an unlock that failed,
 * retrying it before the next lock and at destruction.
 */
#include "render/opengl/RenderTexture_OGL.h"

#include "render/BackendFactory.h"
#include "render/ITexture.h"
#include "render/TextureRef.h"
#include "render/common/CompositorTextureCheck.h"
#include "render/opengl/GlDraw.h"
#include "render/opengl/GlFunctions.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/NotNull.h"
#include "RuntimeCommon/SystemUtils.h"

#include "platform/Kernel.h"

#include <utility>

namespace Zirk {

namespace {

// Logs a failed unregistration; nothing leaves.
void unregisterObject(win32::HANDLE device, win32::HANDLE object) noexcept {
    // The catch-all keeps any throw inside the noexcept function; a false return is logged with
    // the last Win32 error text.
    try {
        if (!GL::wglDXUnregisterObjectNV(device, object))
            LogLine(LogSeverity::Error, "wglDXUnregisterObjectNV:") << lastErrorText();
    } catch (...) {
        LogLine(LogSeverity::Error, "wglDXUnregisterObjectNV:") << currentExceptionText();
    }
}

// The interop device of `gl`, opened with a Direct3D back end of its own when no interop render texture of
// the back end lives any more.
std::shared_ptr<DXInteropInfo> interopDevice(Backend_OGL& gl) {
    // Reused while any holder keeps it alive; otherwise GL::resolveDxInterop runs and a new
    // DXInteropInfo is made with a Direct3D back end of its own.
    if (auto existing = gl.interopInfo().lock()) return existing;
    GL::resolveDxInterop();
    auto info = std::make_shared<DXInteropInfo>();
    // An all-zero identity matches no adapter: the Direct3D back end takes the one it takes for an adapter
    // that is not found.
    const AdapterId noAdapter;
    info->d3dBackend =
        NotNull<std::shared_ptr<IRenderingBackend>>::check(createBackend(&noAdapter, kBackendFlagDirect3D));
    void* const d3dDevice = NotNull<void*>::check(info->d3dBackend->device());
    info->device.reset(NotNull<win32::HANDLE>::check(GL::wglDXOpenDeviceNV(d3dDevice)));
    // Published to the back end only after every step above succeeded, so a failure leaves nothing
    // half-made to be reused.
    gl.interopInfo() = info;
    return info;
}

}  // namespace

// Read maps to read-only, Write to write-discard and ReadWrite to read-write; None or any other
// value throws "Unknown access specifier: <n>".
GLenum dxInteropAccess(SharedTextureAccess access) {
    switch (access) {
        case SharedTextureAccess::Read:
            return WGL_ACCESS_READ_ONLY_NV;
        case SharedTextureAccess::Write:
            return WGL_ACCESS_WRITE_DISCARD_NV;
        case SharedTextureAccess::ReadWrite:
            return WGL_ACCESS_READ_WRITE_NV;
        default:
            break;
    }
    makeErrorStream("Unknown access specifier: ") << static_cast<std::int32_t>(access);
    return WGL_ACCESS_READ_ONLY_NV;
}

// A false return or a throw is logged; nothing leaves the noexcept call.
void CloseGLDX::operator()(win32::HANDLE device) const noexcept {
    try {
        if (!GL::wglDXCloseDeviceNV(device)) LogLine(LogSeverity::Error, "wglDXCloseDeviceNV:") << lastErrorText();
    } catch (...) {
        LogLine(LogSeverity::Error, "wglDXCloseDeviceNV:") << currentExceptionText();
    }
}

// ---- Win32SharedTextureData

Win32SharedTextureData::~Win32SharedTextureData() { retryOwedUnlock(); }

// A retry that fails leaves the debt: a texture still locked makes the lock after it fail with the error.
void Win32SharedTextureData::retryOwedUnlock() noexcept {
    // Nothing to do without a debt, or without a registration or device; the debt is cleared only
    // when this unlock succeeds.
    if (!unlockOwed_ || !registration || !info) return;
    try {
        win32::HANDLE object = registration.get();
        if (GL::wglDXUnlockObjectsNV(info->device.get(), 1, &object)) unlockOwed_ = false;
    } catch (...) {
        LogLine(LogSeverity::Error, "wglDXUnlockObjectsNV: ") << currentExceptionText();
    }
}

void Win32SharedTextureData::lock() {
    retryOwedUnlock();
    win32::HANDLE object = registration.get();
    // GetLastError is read right after the failing call, before anything else can change it.
    if (!GL::wglDXLockObjectsNV(info->device.get(), 1, &object)) {
        const win32::DWORD error = win32::GetLastError();
        makeErrorStream("Failed to lock gl d3d texture: ") << error;
    }
    // Locked again, so the failed unlock (if it left the texture unlocked after all) is owed no more.
    unlockOwed_ = false;
}

void Win32SharedTextureData::unlock() {
    win32::HANDLE object = registration.get();
    if (!GL::wglDXUnlockObjectsNV(info->device.get(), 1, &object)) {
        const win32::DWORD error = win32::GetLastError();
        // Recorded before the throw, so the next lock or the destructor tries the unlock again.
        unlockOwed_ = true;
        makeErrorStream("Failed to unlock gl d3d texture: ") << error;
    }
}

// ---- RenderTexture_OGL

RenderTexture_OGL::RenderTexture_OGL(const std::shared_ptr<Backend_OGL>& owner, std::int32_t width,
                                     std::int32_t height, SharedTextureAccess access)
    : RenderTexture_OGL(owner, build(owner, width, height, access, nullptr)) {}

// Width and height are 0 here; build replaces them with the size of the opened Direct3D texture.
RenderTexture_OGL::RenderTexture_OGL(const std::shared_ptr<Backend_OGL>& owner, const SharedTextureInfo& info,
                                     SharedTextureAccess access)
    : RenderTexture_OGL(owner, build(owner, 0, 0, access, &info)) {}

// Base_OGL sees this object as an IRenderTexture; the framebuffer moves into a shared handle that
// render passes also take.
RenderTexture_OGL::RenderTexture_OGL(const std::shared_ptr<Backend_OGL>& owner, Made made)
    : RenderTextureBase(owner, std::move(made.desc)),
      Base_OGL(static_cast<const IRenderTexture&>(*this)),
      framebuffer_(std::make_shared<GlFramebufferResource>(std::move(made.framebuffer))) {}

// Drops this object's reference before the bases are destroyed; a render pass from
// createRenderPass can still keep the framebuffer alive.
RenderTexture_OGL::~RenderTexture_OGL() { framebuffer_.reset(); }

std::unique_ptr<IRenderPass> RenderTexture_OGL::createRenderPass() {
    return std::make_unique<GlRenderPass>(shared_from_this(), framebuffer_, nullptr);
}

RenderTexture_OGL::Made RenderTexture_OGL::build(const std::shared_ptr<Backend_OGL>& owner, std::int32_t width,
                                                 std::int32_t height, SharedTextureAccess access,
                                                 const SharedTextureInfo* info) {
    Backend_OGL& gl = *owner;
    GlContext scope(gl);
    // Declared so that a failure releases them in the order a finished render texture does: framebuffer,
    // interop link (registration, Direct3D texture, device), then the GL texture.
    GlTextureResource texture(gl);
    RenderTextureDesc desc;
    GlFramebufferResource framebuffer(gl);

    if (access != SharedTextureAccess::None) {
        const char* extensions = GL::wglGetExtensionsStringEXT();
        // A null extension string counts as empty, so the check fails with "WGL_NV_DX_interop2
        // extension not supported".
        if (!extensionListHas(extensions ? extensions : "", "WGL_NV_DX_interop2"))
            makeErrorStream("WGL_NV_DX_interop2") << " extension not supported";

        auto shared = std::make_unique<Win32SharedTextureData>();
        shared->info = interopDevice(gl);
        IRenderingBackend& d3d = *shared->info->d3dBackend;
        shared->d3dTexture = NotNull<std::shared_ptr<IRenderTexture>>::check(
            info ? d3d.openSharedRenderTexture(*info, access) : d3d.createRenderTexture(width, height, access));
        const GLenum registrationAccess = dxInteropAccess(access);
        {
            GlContext nested(gl);
            texture.generate();
            gl.bindTexture(GlTextureType::Texture2D, texture.glName());
        }
        void* d3dTexture = nullptr;
        {
            const auto reference = NotNull<std::unique_ptr<TextureRef>>::check(
                shared->d3dTexture->texture()->createTextureRef());
            // The reference ends with this block; only the raw Direct3D texture pointer is kept
            // past it for the registration.
            d3dTexture = compositorTextureCast<Zirk_DX11Texture>(*reference->texture).texture;
        }
        win32::HANDLE const device = shared->info->device.get();
        // Made before the registration exists, so nothing can fail between registering and owning it.
        std::function<void(win32::HANDLE)> unregister = [device](win32::HANDLE object) {
            unregisterObject(device, object);
        };
        shared->registration = Win32SharedTextureData::Registration(
            NotNull<win32::HANDLE>::check(
                GL::wglDXRegisterObjectNV(device, d3dTexture, texture.glName(), GL_TEXTURE_2D, registrationAccess)),
            std::move(unregister));
        // The size now follows the Direct3D texture; lockable below marks the interop case and
        // skips the completeness check.
        const glm::ivec2 size = shared->d3dTexture->size();
        width = size.x;
        height = size.y;
        desc.lockable = true;
        desc.sharedInfo = shared->d3dTexture->sharedInfo();
        desc.interop = std::move(shared);
    }

    if (!texture.hasName()) {
        texture.generate();
        gl.bindTexture(GlTextureType::Texture2D, texture.glName());
        // Unpack state at defaults with no unpack buffer bound makes the null pointer mean no data
        // rather than a buffer offset, so width×height RGBA texels of one byte per channel are
        // allocated unfilled.
        PackedUnpackRows packed(gl);
        GL::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }

    // Applies to the texture the steps above bound to the 2D target, in either path: linear
    // filtering, edges clamped.
    gl.setTextureParameter(GlTextureType::Texture2D, GlTextureParam::MagFilter, GlTextureParamValue::Linear);
    gl.setTextureParameter(GlTextureType::Texture2D, GlTextureParam::MinFilter, GlTextureParamValue::Linear);
    gl.setTextureParameter(GlTextureType::Texture2D, GlTextureParam::WrapS, GlTextureParamValue::ClampToEdge);
    gl.setTextureParameter(GlTextureType::Texture2D, GlTextureParam::WrapT, GlTextureParamValue::ClampToEdge);

    framebuffer.generate();
    gl.bindFramebuffer(framebuffer.glName());
    GL::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.glName(), 0);
    gl.labelFramebuffer(framebuffer.glName());

    // The Direct3D side owns a shared texture's storage; its completeness is not GL's to judge.
    if (!desc.lockable) {
        const GLenum status = GL::glCheckFramebufferStatus(GL_FRAMEBUFFER);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            GLint binding = -1;
            GL::glGetIntegerv(GL_FRAMEBUFFER_BINDING, &binding);
            // A negative binding is reported on its own before the incomplete status is.
            if (binding < 0) makeErrorStream("GetFramebufferBinding: ") << binding;
            makeErrorStream("Incomplete framebuffer: ") << binding << ", " << status;
        }
    }

    // The texture name moves into the Texture_OGL with its final size; from here the description
    // and the framebuffer own everything made above.
    desc.texture = std::make_shared<Texture_OGL>(owner, std::move(texture), glm::ivec2(width, height),
                                                 GlTextureType::Texture2D);
    return Made{std::move(desc), std::move(framebuffer)};
}

}  // namespace Zirk
