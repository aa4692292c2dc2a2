/*
 * Forwards platform lock and unlock to the interop object, when there is one. The base is built
 * from desc before interop_ is moved out of it.
 */
#include "render/common/RenderTextureBase.h"

#include "render/ITexture.h"

namespace Zirk {

RenderTextureBase::RenderTextureBase(std::shared_ptr<IRenderingBackend> owner, RenderTextureDesc desc)
    : IRenderTexture(std::move(owner), desc), interop_(std::move(desc.interop)) {}

void RenderTextureBase::platformLock() {
    if (interop_) interop_->lock();
}

void RenderTextureBase::platformUnlock() {
    if (interop_) interop_->unlock();
}

}  // namespace Zirk
