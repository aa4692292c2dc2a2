#pragma once
// What the back ends build their render textures from: the description a render texture is made from, the
// link to a second graphics API, and the base class that forwards the lock protocol to that link.

#include "render/IRenderTexture.h"
#include "render/SharedTextureInfo.h"
#include "RuntimeCommon/Optional.h"

#include <memory>

namespace Zirk {

// The link of a render texture to a second graphics API.
class RenderTextureInterop {
public:
    virtual ~RenderTextureInterop() = default;
    // Makes the shared texture usable by this library's API.
    virtual void lock() = 0;
    // Hands it back.
    virtual void unlock() = 0;

protected:
    RenderTextureInterop() = default;
    RenderTextureInterop(const RenderTextureInterop&) = delete;
    RenderTextureInterop& operator=(const RenderTextureInterop&) = delete;
};

struct RenderTextureDesc {
    bool lockable = false;
    std::shared_ptr<ITexture> texture;
    Util::Optional<SharedTextureInfo> sharedInfo;
    std::unique_ptr<RenderTextureInterop> interop;  // empty unless shared with a second API
};

class RenderTextureBase : public IRenderTexture {
protected:
    // Takes the whole desc over.
    RenderTextureBase(std::shared_ptr<IRenderingBackend> owner, RenderTextureDesc desc);

    // Lock and unlock through the interop, when there is one.
    void platformLock() override;
    void platformUnlock() override;

    // Null when the texture is not shared with a second API.
    RenderTextureInterop* interop() const { return interop_.get(); }

private:
    std::unique_ptr<RenderTextureInterop> interop_;
};

}  // namespace Zirk
