#pragma once
// Zirk::IFence: signalled when the GPU has finished the work submitted before it was made.

#include "render/IBase.h"

namespace Zirk {

class IFence : public IBase {
public:
    // True when the wait may be put off until a later frame: the owner then keeps the fence and waits on it
    // before the next frame instead of at once.
    const bool deferred;

    virtual ~IFence() = default;
    // Blocks the calling thread until the GPU has passed the fence.
    virtual void wait() = 0;

protected:
    IFence(std::shared_ptr<IRenderingBackend> owner, bool canDefer) : IBase(std::move(owner)), deferred(canDefer) {}
};

}  // namespace Zirk
