// The WGL_NV_DX_interop2 functions over the software Direct3D 11 device: the Direct3D texture's bytes are
// copied into the OpenGL texture at a lock and back at an unlock, in the context that registered it.
// One mutex guards the tables; the copies run outside it, on objects marked as changing meanwhile, so that
// back ends on different threads copy at the same time.

#include "ForeignContexts.h"
#include "WglContexts.h"

#include "platform/Forks.h"
#include "platform/Kernel.h"
#include "platform/d3d11/ComRef.h"
#include "platform/d3d11/SoftwareResources.h"
#include "platform/opengl32/GdiDriver.h"
#include "platform/opengl32/Gdi.h"
#include "platform/opengl32/OpenGl32Testing.h"
#include "platform/opengl32/PixelStore.h"
#include "platform/opengl32/Wgl.h"
#include "platform/opengl32/WglDxInterop.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace win32::opengl32 {
namespace {

// The OpenGL functions the copies use, resolved once from Mesa (never a test's replacement).
struct Gl {
    StateQuery<PFNGLGETINTEGERVPROC> getIntegerv;
    StateQuery<PFNGLISTEXTUREPROC> isTexture;
    PFNGLBINDTEXTUREPROC bindTexture;
    PFNGLTEXIMAGE2DPROC texImage2D;
    PFNGLTEXSUBIMAGE2DPROC texSubImage2D;
    StateQuery<PFNGLGETTEXIMAGEPROC> getTexImage;
    StateQuery<PFNGLGETTEXLEVELPARAMETERIVPROC> getTexLevelParameteriv;
    PFNGLPIXELSTOREIPROC pixelStorei;
    PFNGLBINDBUFFERPROC bindBuffer;
    StateQuery<PFNGLGETSTRINGIPROC> getStringi;
    // Direct state access (OpenGL 4.5), used when the context has it.
    PFNGLTEXTURESUBIMAGE2DPROC textureSubImage2D;
    StateQuery<PFNGLGETTEXTUREIMAGEPROC> getTextureImage;
    bool complete;
};

template <class F>
void resolve(F& to, const char* name) {
    to = reinterpret_cast<F>(mesaGlFunction(name));
}

template <class F>
void resolve(StateQuery<F>& to, const char* name) {
    to = reinterpret_cast<F>(mesaGlFunction(name));
}

const Gl& gl() {
    static const Gl functions = [] {
        Gl f{};
        resolve(f.getIntegerv, "glGetIntegerv");
        resolve(f.isTexture, "glIsTexture");
        resolve(f.bindTexture, "glBindTexture");
        resolve(f.texImage2D, "glTexImage2D");
        resolve(f.texSubImage2D, "glTexSubImage2D");
        resolve(f.getTexImage, "glGetTexImage");
        resolve(f.getTexLevelParameteriv, "glGetTexLevelParameteriv");
        resolve(f.pixelStorei, "glPixelStorei");
        resolve(f.bindBuffer, "glBindBuffer");
        resolve(f.getStringi, "glGetStringi");
        resolve(f.textureSubImage2D, "glTextureSubImage2D");
        resolve(f.getTextureImage, "glGetTextureImage");
        f.complete = f.getIntegerv && f.isTexture && f.bindTexture && f.texImage2D && f.texSubImage2D &&
                     f.getTexImage && f.getTexLevelParameteriv && f.pixelStorei && f.bindBuffer && f.getStringi;
        return f;
    }();
    return functions;
}

std::atomic<bool> dsaAllowed{true};  // a test control

// Whether the current context has direct state access, so that copies need not touch any binding.
bool currentContextHasDsa() {
    const Gl& g = gl();
    if (!dsaAllowed.load() || !g.textureSubImage2D || !g.getTextureImage) return false;
    GLint major = 0, minor = 0;
    g.getIntegerv(GL_MAJOR_VERSION, &major);
    g.getIntegerv(GL_MINOR_VERSION, &minor);
    return major > 4 || (major == 4 && minor >= 5);
}

// The GL functions of a copy's pixel-store scope: while the thread holds the context the copy runs in, the
// values found once there (the library and its caller put back what they change) serve every later copy of
// the hold.
class CopyPixelStoreGl {
public:
    CopyPixelStoreGl(const Gl& gl, HGLRC context) : gl_(gl) {
        ContextHold& hold = contextHold();
        if (hold.depth == 0 || context == nullptr || workInCurrentContext() != context) return;
        if (hold.pixelStoreOf != context) {
            hold.pixelStoreOf = context;
            hold.pixelStore.clear();
        }
        found_ = &hold.pixelStore;
    }
    void getIntegerv(GLenum name, GLint* value) const {
        if (found_ == nullptr) return gl_.getIntegerv(name, value);
        for (const auto& entry : *found_)
            if (entry.first == name) {
                *value = entry.second;
                return;
            }
        gl_.getIntegerv(name, value);
        found_->emplace_back(name, *value);
    }
    void pixelStorei(GLenum name, GLint value) const { gl_.pixelStorei(name, value); }
    void bindBuffer(GLenum target, GLuint buffer) const { gl_.bindBuffer(target, buffer); }

private:
    const Gl& gl_;
    std::vector<std::pair<std::uint32_t, std::int32_t>>* found_ = nullptr;
};

using PixelStore = PixelStoreScope<CopyPixelStoreGl>;

// The pixel-store parameters the current context has, for its object's copies.
std::uint32_t currentContextPixelStore() {
    const Gl& g = gl();
    GLint major = 0, minor = 0;
    g.getIntegerv(GL_MAJOR_VERSION, &major);
    g.getIntegerv(GL_MINOR_VERSION, &minor);
    GLint count = 0;
    g.getIntegerv(GL_NUM_EXTENSIONS, &count);
    return pixelStoreParametersOf(major, minor, [&](const char* name) {
        for (GLint i = 0; i < count; ++i) {
            const GLubyte* extension = g.getStringi(GL_EXTENSIONS, static_cast<GLuint>(i));
            if (extension != nullptr && std::strcmp(reinterpret_cast<const char*>(extension), name) == 0) return true;
        }
        return false;
    });
}

// The 2D texture binding of the active unit, for contexts without direct state access: `name` is bound
// while the scope lasts, the caller's texture after.
class TextureBindingScope {
public:
    explicit TextureBindingScope(GLuint name) {
        gl().getIntegerv(GL_TEXTURE_BINDING_2D, &saved_);
        if (static_cast<GLuint>(saved_) != name) gl().bindTexture(GL_TEXTURE_2D, name);
        bound_ = name;
    }
    ~TextureBindingScope() {
        if (static_cast<GLuint>(saved_) != bound_) gl().bindTexture(GL_TEXTURE_2D, static_cast<GLuint>(saved_));
    }
    TextureBindingScope(const TextureBindingScope&) = delete;
    TextureBindingScope& operator=(const TextureBindingScope&) = delete;

private:
    GLint saved_ = 0;
    GLuint bound_ = 0;
};

struct Device {
    ComRef<ID3D11Device> dx;
};

enum class LockState { Unlocked, Changing, Locked };

struct Object {
    HANDLE device;
    std::atomic<HGLRC> context;  // the registering context, which does the copies; null once deleted
    GLuint name;
    GLenum access;
    ComRef<ID3D11Texture2D> texture;
    GLsizei width, height;
    GLenum format;  // GL_RGBA or GL_BGRA, by the Direct3D format's byte order
    GLint rowLength;  // pixels from one row of the Direct3D texture to the next
    bool dsa;
    std::uint32_t pixelStore;  // the parameters its context has (PixelStore.h)
    LockState state = LockState::Unlocked;  // under the tables' mutex
};

struct Tables {
    std::mutex mutex;
    std::map<HANDLE, Device> devices;
    std::map<HANDLE, std::shared_ptr<Object>> objects;
    // Handles are numbers never given twice, so that a stale one is an error rather than another object.
    std::uintptr_t nextHandle = 0x1000;
    HANDLE newHandle() { return reinterpret_cast<HANDLE>(nextHandle += 0x10); }
};

Tables& tables() {
    static auto* t = new Tables;  // never destroyed: handles may be used during exit
    return *t;
}

// Held around calls of the software device and of the driver.
const bool tablesTakePartInForks =
    detail::takePartInForks({detail::ForkOrder::OpenGlInterop, &tables().mutex, true});

template <class R>
R fail(DWORD error, R result) {
    SetLastError(error);
    return result;
}

bool injected(const char* call) {
    DWORD error = 0;
    return detail::openGlInjectedFailure(call, &error);
}

// The OpenGL format that names the Direct3D texture's bytes in their order; GL_NONE for formats not shared.
GLenum glFormatOf(DXGI_FORMAT format) {
    switch (format) {
    case DXGI_FORMAT_R8G8B8A8_TYPELESS: case DXGI_FORMAT_R8G8B8A8_UNORM: case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
        return GL_RGBA;
    case DXGI_FORMAT_B8G8R8A8_TYPELESS: case DXGI_FORMAT_B8G8R8A8_UNORM: case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
        return GL_BGRA;
    default:
        return GL_NONE;
    }
}

// Under the registering context: the Direct3D texture's bytes into the OpenGL texture (lock) or back (unlock),
// read or written in place. False with ERROR_LOCK_FAILED when a peer cut a shared texture short.
bool copyPixels(const Object& o, bool intoGl) {
    const Gl& g = gl();
    const CopyPixelStoreGl pixelStoreGl(g, o.context.load());
    const bool intact = d3d11::accessSoftwareTexturePixels(o.texture.Get(), [&](BYTE* pixels) {
        if (intoGl) {
            PixelStore store(pixelStoreGl, PixelDirection::Unpack, o.pixelStore, 4, o.rowLength);
            if (o.dsa) {
                g.textureSubImage2D(o.name, 0, 0, 0, o.width, o.height, o.format, GL_UNSIGNED_BYTE, pixels);
            } else {
                TextureBindingScope binding(o.name);
                g.texSubImage2D(GL_TEXTURE_2D, 0, 0, 0, o.width, o.height, o.format, GL_UNSIGNED_BYTE, pixels);
            }
        } else {
            PixelStore store(pixelStoreGl, PixelDirection::Pack, o.pixelStore, 4, o.rowLength);
            if (o.dsa) {
                // Bounded: an application that gave the texture other storage meanwhile gets an OpenGL error.
                const auto bytes = static_cast<GLsizei>(static_cast<std::size_t>(o.rowLength) * 4 *
                                                        static_cast<std::size_t>(o.height));
                g.getTextureImage(o.name, 0, o.format, GL_UNSIGNED_BYTE, bytes, pixels);
            } else {
                TextureBindingScope binding(o.name);
                GLint width = 0, height = 0;
                g.getTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
                g.getTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
                if (width == o.width && height == o.height)
                    g.getTexImage(GL_TEXTURE_2D, 0, o.format, GL_UNSIGNED_BYTE, pixels);
            }
        }
    });
    return intact ? true : fail(ERROR_LOCK_FAILED, false);
}

// The objects of one lock or unlock call, marked Changing under the mutex while their copies run.
using Batch = std::vector<std::shared_ptr<Object>>;

// Checks the call and marks its objects Changing; false with the last error set and nothing marked.
bool beginBatch(Tables& t, HANDLE device, GLint count, HANDLE* handles, LockState from, Batch& batch) {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.devices.count(device) == 0) return fail(ERROR_INVALID_HANDLE, false);
    if (count < 0 || (count > 0 && handles == nullptr)) return fail(ERROR_INVALID_PARAMETER, false);
    DWORD error = ERROR_SUCCESS;
    for (GLint i = 0; i < count && error == ERROR_SUCCESS; ++i) {
        const auto it = t.objects.find(handles[i]);
        if (it == t.objects.end() || it->second->device != device)
            error = ERROR_INVALID_DATA;
        else if (it->second->state != from)  // also an object listed twice, marked by its first entry
            error = from == LockState::Unlocked ? ERROR_BUSY : ERROR_NOT_LOCKED;
        else {
            it->second->state = LockState::Changing;
            batch.push_back(it->second);
        }
    }
    if (error == ERROR_SUCCESS) return true;
    for (auto& o : batch) o->state = from;
    batch.clear();
    return fail(error, false);
}

void endBatch(Tables& t, Batch& batch, LockState to) {
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto& o : batch) o->state = to;
}

HANDLE openDevice(void* dxDevice) {
    if (injected("wglDXOpenDeviceNV")) return nullptr;
    ID3D11Device* device = d3d11::softwareDevice(static_cast<IUnknown*>(dxDevice));
    if (device == nullptr) return fail(ERROR_NOT_SUPPORTED, HANDLE{nullptr});
    auto& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    const HANDLE handle = t.newHandle();
    t.devices[handle].dx = ComRef<ID3D11Device>(device);
    return handle;
}

// Asks after the registering contexts of the objects `pick` chooses, outside the tables' lock (the foreign
// records' lock comes first): a context found gone is forgotten, so its objects' context is null from then on.
template <class Pick>
void settleRegisteringContexts(Tables& t, Pick pick) {
    std::vector<HGLRC> contexts;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        for (const auto& entry : t.objects) {
            const HGLRC context = entry.second->context.load();
            if (context != nullptr && pick(entry.first, *entry.second)) contexts.push_back(context);
        }
    }
    std::sort(contexts.begin(), contexts.end());
    contexts.erase(std::unique(contexts.begin(), contexts.end()), contexts.end());
    for (HGLRC context : contexts) foreignContextState(context);
}

// Under the tables' mutex. An object whose registering context is gone can be let go in any state but
// Changing: nothing can copy for it any more, and its Direct3D texture is held by no other API from then on.
bool releasable(const Object& o) {
    return o.state == LockState::Unlocked || (o.state == LockState::Locked && o.context.load() == nullptr);
}

void markLocked(const Object& o, bool locked) { d3d11::setLockedByOtherApi(o.texture.Get(), locked); }

BOOL closeDevice(HANDLE device) {
    if (injected("wglDXCloseDeviceNV")) return 0;
    auto& t = tables();
    settleRegisteringContexts(t, [device](HANDLE, const Object& o) { return o.device == device; });
    ComRef<ID3D11Device> released;  // let go of outside the lock, with the objects' textures
    std::vector<std::shared_ptr<Object>> objects;
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.devices.find(device);
    if (it == t.devices.end()) return fail(ERROR_INVALID_HANDLE, 0);
    // Objects of a context that is gone go with the device; any other object keeps it open.
    for (const auto& entry : t.objects) {
        const Object& o = *entry.second;
        if (o.device == device && (o.context.load() != nullptr || !releasable(o))) return fail(ERROR_BUSY, 0);
    }
    for (auto object = t.objects.begin(); object != t.objects.end();) {
        if (object->second->device != device) {
            ++object;
            continue;
        }
        if (object->second->state == LockState::Locked) markLocked(*object->second, false);
        objects.push_back(std::move(object->second));
        object = t.objects.erase(object);
    }
    released = std::move(it->second.dx);
    t.devices.erase(it);
    return 1;
}

HANDLE registerObject(HANDLE device, void* dxObject, GLuint name, GLenum type, GLenum access) {
    if (injected("wglDXRegisterObjectNV")) return nullptr;
    auto& t = tables();
    ID3D11Device* dxDevice = nullptr;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        const auto it = t.devices.find(device);
        if (it == t.devices.end()) return fail(ERROR_INVALID_HANDLE, HANDLE{nullptr});
        dxDevice = it->second.dx.Get();
    }
    const HGLRC context = wglGetCurrentContext();
    if (context == nullptr) return fail(ERROR_INVALID_HANDLE, HANDLE{nullptr});
    if (type != GL_TEXTURE_2D) {
        const bool sharedElsewhere = type == GL_RENDERBUFFER || type == GL_NONE || type == GL_TEXTURE_RECTANGLE ||
                                     type == GL_TEXTURE_3D || type == GL_TEXTURE_CUBE_MAP;
        return fail(sharedElsewhere ? ERROR_NOT_SUPPORTED : ERROR_INVALID_DATA, HANDLE{nullptr});
    }
    if (access > WGL_ACCESS_WRITE_DISCARD_NV) return fail(ERROR_INVALID_DATA, HANDLE{nullptr});
    d3d11::SoftwareTextureInfo info{};
    auto* unknown = static_cast<IUnknown*>(dxObject);
    if (!d3d11::describeSoftwareTexture(unknown, &info) || info.device != dxDevice)
        return fail(ERROR_OPEN_FAILED, HANDLE{nullptr});
    const GLenum format = glFormatOf(info.desc.Format);
    if (format == GL_NONE || info.desc.SampleDesc.Count != 1 || info.rowPitch % 4 != 0)
        return fail(ERROR_NOT_SUPPORTED, HANDLE{nullptr});
    const Gl& g = gl();
    if (!g.complete) return fail(ERROR_GEN_FAILURE, HANDLE{nullptr});
    if (!g.isTexture(name)) return fail(ERROR_INVALID_DATA, HANDLE{nullptr});

    // Copies into an application's context need it told apart from a later one at the same address.
    if (isForeignContext(context) && !markForeignContext(context)) return fail(ERROR_NOT_SUPPORTED, HANDLE{nullptr});

    auto object = std::make_shared<Object>();
    object->device = device;
    object->context = context;
    object->name = name;
    object->access = access;
    object->texture = ComRef<ID3D11Texture2D>(info.texture);
    object->width = static_cast<GLsizei>(info.desc.Width);
    object->height = static_cast<GLsizei>(info.desc.Height);
    object->format = format;
    object->rowLength = static_cast<GLint>(info.rowPitch / 4);
    object->dsa = currentContextHasDsa();
    object->pixelStore = currentContextPixelStore();
    GLint width = 0;
    {
        TextureBindingScope binding(name);
        // A texture of another kind does not bind (the caller's binding stays, with an OpenGL error).
        GLint bound = 0;
        g.getIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        if (static_cast<GLuint>(bound) != name) return fail(ERROR_INVALID_DATA, HANDLE{nullptr});
        // Storage without data: no pixel store is read, but a bound unpack buffer would be.
        PixelStoreScope<Gl> store(g, PixelDirection::Unpack, object->pixelStore, 4, 0);
        g.texImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, object->width, object->height, 0, format, GL_UNSIGNED_BYTE,
                     nullptr);
        g.getTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    }
    if (width != object->width) return fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});

    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.devices.count(device) == 0) return fail(ERROR_INVALID_HANDLE, HANDLE{nullptr});  // closed meanwhile
    const HANDLE handle = t.newHandle();
    t.objects.emplace(handle, std::move(object));
    return handle;
}

BOOL unregisterObject(HANDLE device, HANDLE handle) {
    if (injected("wglDXUnregisterObjectNV")) return 0;
    auto& t = tables();
    settleRegisteringContexts(t, [handle](HANDLE h, const Object& o) {
        return h == handle && o.state == LockState::Locked;
    });
    std::shared_ptr<Object> released;  // its texture reference goes outside the lock
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.devices.count(device) == 0) return fail(ERROR_INVALID_HANDLE, 0);
    const auto it = t.objects.find(handle);
    if (it == t.objects.end()) return fail(ERROR_INVALID_HANDLE, 0);
    if (it->second->device != device) return fail(ERROR_INVALID_DATA, 0);
    if (!releasable(*it->second)) return fail(ERROR_BUSY, 0);
    if (it->second->state == LockState::Locked) markLocked(*it->second, false);
    released = std::move(it->second);
    t.objects.erase(it);
    return 1;
}

BOOL lockObjects(HANDLE device, GLint count, HANDLE* handles) {
    if (injected("wglDXLockObjectsNV")) return 0;
    auto& t = tables();
    Batch batch;
    if (!beginBatch(t, device, count, handles, LockState::Unlocked, batch)) return 0;
    std::size_t locked = 0;
    for (; locked < batch.size(); ++locked) {
        const Object& o = *batch[locked];
        if (o.access != WGL_ACCESS_WRITE_DISCARD_NV) {
            const bool copied = runInContext(o.context.load(), [&o] { return copyPixels(o, true); });
            if (!copied) break;
        }
        markLocked(o, true);
    }
    if (locked == batch.size()) {
        endBatch(t, batch, LockState::Locked);
        return 1;
    }
    // All or none: the objects locked so far are let go again.
    DWORD error = GetLastError();
    if (error == ERROR_INVALID_HANDLE) error = ERROR_LOCK_FAILED;  // the registering context is gone
    for (std::size_t i = 0; i < locked; ++i) markLocked(*batch[i], false);
    endBatch(t, batch, LockState::Unlocked);
    return fail(error, 0);
}

BOOL unlockObjects(HANDLE device, GLint count, HANDLE* handles) {
    if (injected("wglDXUnlockObjectsNV")) return 0;
    auto& t = tables();
    Batch batch;
    if (!beginBatch(t, device, count, handles, LockState::Locked, batch)) return 0;
    DWORD error = ERROR_SUCCESS;
    for (const auto& object : batch) {
        const Object& o = *object;
        if (o.access == WGL_ACCESS_READ_ONLY_NV) continue;
        if (!runInContext(o.context.load(), [&o] { return copyPixels(o, false); })) {
            error = GetLastError();
            if (error == ERROR_BUSY) break;
            if (error == ERROR_INVALID_HANDLE) error = ERROR_LOCK_FAILED;
        }
    }
    if (error == ERROR_BUSY) {
        // Nothing is lost while the context is busy elsewhere: all stay locked, for the caller to try again.
        endBatch(t, batch, LockState::Locked);
        return fail(error, 0);
    }
    for (const auto& object : batch) markLocked(*object, false);
    endBatch(t, batch, LockState::Unlocked);
    return error == ERROR_SUCCESS ? 1 : fail(error, 0);
}

}  // namespace

void forgetInteropContext(HGLRC context) {
    auto& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto& entry : t.objects) {
        HGLRC expected = context;
        entry.second->context.compare_exchange_strong(expected, nullptr);
    }
}

Proc dxInteropFunction(std::string_view name) {
    struct Entry {
        std::string_view name;
        Proc function;
    };
    static const Entry kFunctions[] = {
        {"wglDXOpenDeviceNV", reinterpret_cast<Proc>(static_cast<WglDxOpenDevice>(&openDevice))},
        {"wglDXCloseDeviceNV", reinterpret_cast<Proc>(static_cast<WglDxCloseDevice>(&closeDevice))},
        {"wglDXRegisterObjectNV", reinterpret_cast<Proc>(static_cast<WglDxRegisterObject>(&registerObject))},
        {"wglDXUnregisterObjectNV", reinterpret_cast<Proc>(static_cast<WglDxUnregisterObject>(&unregisterObject))},
        {"wglDXLockObjectsNV", reinterpret_cast<Proc>(static_cast<WglDxLockObjects>(&lockObjects))},
        {"wglDXUnlockObjectsNV", reinterpret_cast<Proc>(static_cast<WglDxUnlockObjects>(&unlockObjects))},
    };
    for (const Entry& e : kFunctions)
        if (e.name == name) return e.function;
    return nullptr;
}

}  // namespace win32::opengl32

void win32::testing::setDxInteropDirectStateAccess(bool used) { opengl32::dsaAllowed.store(used); }
