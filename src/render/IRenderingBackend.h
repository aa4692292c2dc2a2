#pragma once
// Zirk::IRenderingBackend: one GPU device or GL context. It makes the textures, render textures, meshes,
// entities, cameras and fences drawn through it; each of them keeps it alive. A back end must be owned by a
// std::shared_ptr before it makes anything (the objects hold it through shared_from_this).
//
// The order of the virtual operations is an external interface: a C++ caller may hand its own back end to
// the compositor client. Never reorder, insert or remove one.

#include "api/ZirkTypes.h"
#include "render/AdapterId.h"
#include "render/IWindow.h"
#include "render/RenderTypes.h"
#include "render/Vertex.h"
#include "RuntimeCommon/Optional.h"

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace Zirk {

class ICamera;
class IEntity;
class IFence;
class IMesh;
class IRenderTarget;
class IRenderTexture;
class ITexture;
struct SharedTextureInfo;

// What a back end passes to the base when it is made.
struct RenderingBackendDesc {
    std::int32_t graphicsApi = Zirk_GraphicsAPI_DirectX;
    std::unique_ptr<IWindow> window;
};

class IRenderingBackend : public std::enable_shared_from_this<IRenderingBackend> {
public:
    // 0 for the Direct3D 11 back ends, 1 for the OpenGL ones (whose texture rows run bottom-up).
    const std::int32_t graphicsApi;

    // Destroys the owned window.
    virtual ~IRenderingBackend();
    // The native device (ID3D11Device* for Direct3D); null here.
    virtual void* device();
    // The GPU adapter of the device. Only back ends whose graphicsApi is 0 have one.
    virtual AdapterId adapterId() = 0;
    // Saves the application's pipeline state so the renderer's drawing does not disturb it; twice without
    // RestoreState throws "CacheState called with existing cache". Until RestoreState only the renderer may
    // change that state: the OpenGL back end reads it here once and not again before it puts it back.
    virtual void CacheState() = 0;
    // Puts the saved state back and drops it; without one throws "RestoreState called with no cache".
    virtual void RestoreState() = 0;
    // Signalled when the GPU has finished the work submitted so far; empty when no fence could be made.
    virtual std::unique_ptr<IFence> createFence() = 0;
    // An empty texture, valid once an image has been loaded.
    virtual std::shared_ptr<ITexture> createTexture() = 0;
    // The application's texture, wrapped without copying; the record's graphics API must be this back end's.
    virtual std::shared_ptr<ITexture> createTextureFromPointer(const Zirk_CompositorTexture& texture) = 0;
    // RGBA, 8 bits per channel; with an access other than None it can be opened by other processes and
    // carries its SharedTextureInfo.
    virtual std::shared_ptr<IRenderTexture> createRenderTexture(std::int32_t width, std::int32_t height,
                                                                SharedTextureAccess access) = 0;
    // A render texture that another process shared.
    virtual std::shared_ptr<IRenderTexture> openSharedRenderTexture(const SharedTextureInfo& info,
                                                                    SharedTextureAccess access) = 0;
    virtual std::shared_ptr<IEntity> createEntity() = 0;
    // Takes both lists over; draws them as an indexed triangle list.
    virtual std::shared_ptr<IMesh> createMesh(std::vector<Vertex> vertices, std::vector<std::uint32_t> indices) = 0;
    // One implementation for every back end: an empty viewport means the whole target; a null projection
    // means the camera's own perspective.
    virtual std::shared_ptr<ICamera> createCamera(Util::Optional<glm::ivec4> viewport, const glm::mat4* projection);
    // Reserved; every back end answers false.
    virtual bool firstReservedQuery();
    virtual bool secondReservedQuery();
    // The owned window (still owned by the back end); null when there is none.
    virtual IWindow* window();
    // Draws into the window's back buffer; empty here.
    virtual std::shared_ptr<IRenderTarget> getBackbuffer();

protected:
    explicit IRenderingBackend(RenderingBackendDesc desc);
    IRenderingBackend(const IRenderingBackend&) = delete;
    IRenderingBackend& operator=(const IRenderingBackend&) = delete;

private:
    std::unique_ptr<IWindow> window_;
};

}  // namespace Zirk
